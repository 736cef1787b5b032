// Tables of the terms whose columns come from a table: external covariate
// tables supplied with the model frame, and the spline, polynomial, Legendre
// and factor-type tables built from the data.
#include <algorithm>
#include <cstdio>
#include <string>

#include "boundary/boundary.h"
#include "equations/equations.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// 1, 2, 3, 4, 5 for the table codes -3, -5, -7, -13, -24; 0 otherwise.
int is_spl(int c) {
  // Callers here test only zero against non-zero: mbfStruc counts the terms with a positive result
  // and t4dsum skips those with 0.
  switch (c) {
    case code(TermCode::Spline): return 1;
    case code(TermCode::FactorTable): return 2;
    case code(TermCode::Polynomial): return 3;
    case code(TermCode::Legendre): return 4;
    case code(TermCode::External): return 5;
    default: return 0;
  }
}

// The 4-word record of P_ibv / P_jbv whose word 3 equals `w`, else `own`.
const int* find_bv(const int* recs, int n, int w, const int* own) {
  // The first match wins. Without a table or a match the caller gets its own term words back,
  // which t4dsum recognises by comparing the pointer with term.
  if (recs == nullptr) return own;
  for (int k = 0; k < n; ++k)
    if (recs[4 * k + 2] == w) return recs + 4 * k;
  return own;
}

}  // namespace

// Names cut or blank-filled to a fixed width. With n >= 0 the result is name n plus one blank, and
// an n past the end gives blanks only. With n < 0 all names are joined in slots of equal width,
// again with one blank behind. For width 4 and the names ab and cdefg, n = 1 gives 'cdef ' and n =
// -1 gives 'ab  cdef '.
std::string ftn_facnam(const std::vector<std::string>& names, int width, int n) {
  if (n >= 0) {
    std::string s = n < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(n)] : "";
    s = s.substr(0, static_cast<std::size_t>(width));
    s.resize(static_cast<std::size_t>(width), ' ');
    return s + " ";
  }
  std::string s(static_cast<std::size_t>(width) * names.size() + 1, ' ');
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string nm = names[k].substr(0, static_cast<std::size_t>(width));
    s.replace(k * static_cast<std::size_t>(width), nm.size(), nm);
  }
  return s;
}

// Sizes the table directory kzbkey, one entry per table term, and reads the external tables, which
// take its leading entries. t4dsum finds its next free entry through the ncspln set here, so it
// must run afterwards.
void mbfStruc(WORK& tmp, MODEL& inter, SEXP& model_frame) {
  SEXP env = r_safe([&] { return Rf_getAttrib(model_frame, Rf_install("mbf.env")); });
  if (TYPEOF(env) != ENVSXP)
    throw RInputError(std::string("Expecting an environment for mbf tables (the model frame's attribute "
                                  "'mbf.env' is ") +
                      (env == R_NilValue ? std::string("missing") : std::string("of type ") +
                                                                       Rf_type2char(TYPEOF(env))) +
                      "; it must be an environment holding 'mbfAttr' and 'mbFrames')\n");
  // An unbound name becomes R's NULL, so a missing object meets the same need_list check as one of
  // the wrong type.
  auto var = [&](const char* name) {
    SEXP v = r_safe([&] { return Rf_findVarInFrame(env, Rf_install(name)); });
    if (v == R_UnboundValue) v = R_NilValue;
    return v;
  };
  tmp.mxsplne = 0;
  tmp.ncspln = 0;
  for (int i = 0; i < inter.nfact; ++i) {
    const int code = term_word(inter.P_inter, i + 1, TermWord::Code);
    tmp.mxsplne += is_spl(code) > 0 ? 1 : 0;
    if (code == TermCode::External) ++tmp.ncspln;
  }
  // Keeps one entry even for a model without table terms, so kzbkey is not empty.
  tmp.mxsplne = std::max(tmp.mxsplne, 1);
  tmp.kyxz = 0;
  tmp.kzbkey.assign(static_cast<std::size_t>(_kzbkey) * tmp.mxsplne, 0);
  tmp.P_mbfX.clear();
  tmp.mbfX_v.clear();
  // The environment is required even in this case, but its two objects are looked up only when the
  // model has an external table.
  if (tmp.ncspln == 0) return;

  SEXP attrs = var("mbfAttr"), frames = var("mbFrames");
  const std::string w = "mbf.env";
  need_list(attrs, w + ": 'mbfAttr'");
  need_list(frames, w + ": 'mbFrames'");
  if (Rf_xlength(attrs) < tmp.ncspln || Rf_xlength(frames) < tmp.ncspln)
    throw RInputError(w + ": the model has " + std::to_string(tmp.ncspln) +
                      " external covariate tables but 'mbfAttr' or 'mbFrames' holds fewer");
  // Running length of the tables laid end to end, in doubles; it is 64-bit so that the limit below
  // is tested before anything is narrowed to int.
  long long kyxz = 0;
  for (int t = 0; t < tmp.ncspln; ++t) {
    const std::string tw = w + " table " + std::to_string(t + 1);
    SEXP a = need_list(VECTOR_ELT(attrs, t), tw + " of 'mbfAttr'");
    const int nux = first_int(need_elem(a, "nux", (tw + " of 'mbfAttr'").c_str()), tw + ": 'nux'");
    const int ncz = first_int(need_elem(a, "ncz", (tw + " of 'mbfAttr'").c_str()), tw + ": 'ncz'");
    if (nux < 1 || ncz < 1) throw RInputError(tw + ": 'nux' and 'ncz' must be positive");
    // The table's values, key column first, column after column.
    SEXP f = VECTOR_ELT(frames, t);
    std::vector<double> values;
    if (TYPEOF(f) == VECSXP) {
      if (Rf_xlength(f) != ncz + 1)
        throw RInputError(tw + ": the data frame must have ncz + 1 columns (the key and the covariates)");
      for (R_xlen_t j = 0; j < Rf_xlength(f); ++j) {
        auto col = real_values(VECTOR_ELT(f, j), tw + " column " + std::to_string(j + 1));
        if (static_cast<int>(col.size()) != nux)
          throw RInputError(tw + ": every column must hold nux values");
        values.insert(values.end(), col.begin(), col.end());
      }
    } else {
      values = real_values(f, tw);
      if (static_cast<long long>(values.size()) != static_cast<long long>(nux) * (ncz + 1))
        throw RInputError(tw + ": the table must hold nux x (ncz + 1) values");
    }
    // The negated comparison rejects equal keys as well as descending ones, so a key names exactly
    // one row.
    for (int k = 0; k < nux; ++k) {
      const double v = values[static_cast<std::size_t>(k)];
      if (ISNAN(v) || (k > 0 && !(v > values[static_cast<std::size_t>(k - 1)])))
        throw RInputError(tw + ": the keys (first column) must be ascending and not missing");
    }
    // This has to follow the key check: once replaced by dpmv, a missing key would no longer show
    // as NaN. Only covariates can change here.
    for (double& v : values)
      if (ISNAN(v)) v = tmp.dpmv;
    tmp.mbfX_v.push_back(std::move(values));
    const std::size_t p = static_cast<std::size_t>(_kzbkey) * static_cast<std::size_t>(t);
    // t4dsum stores 2 * kyxz as an int, and twice this bound, 2147483646, still fits.
    if (kyxz + static_cast<long long>(nux) * (ncz + 1) > 1073741823LL)
      throw RInputError(tw + ": the external covariate tables are too large");
    // The three words are the start of the keys, the start of the covariates and the number of
    // keys, with starts counted from 0 over all tables. With nux = 5 and ncz = 2 the first table
    // gets 0, 5, 5 and takes 15 values, so the second starts at 15.
    tmp.kzbkey[p] = static_cast<int>(kyxz);
    tmp.kzbkey[p + 1] = static_cast<int>(kyxz + nux);
    tmp.kzbkey[p + 2] = nux;
    kyxz += static_cast<long long>(nux) * (ncz + 1);
  }
  // The pointers refer to storage owned by mbfX_v and hold only while its vectors are neither
  // resized nor replaced.
  for (auto& v : tmp.mbfX_v) tmp.P_mbfX.push_back(v.data());
  tmp.kyxz = static_cast<int>(kyxz);
}

// Walks the table terms in model order. A term gets its table from mbfzed_ or spline_, then a map
// from record to design point behind it, and then later interactions get their new level counts.
// kyxz is the next free place in doubles, while m and lenx count integers, two to a double. kyxz
// moves on after each term, so the order of the terms fixes the layout.
void t4dsum(FIXED& /*known*/, DATA& rdata, MODEL& inter, OPTIONS& control, WORK& tmp) {
  const int nrow = rdata.nrow(), ncol = rdata.ncol();
  const long long lenx = static_cast<long long>(tmp.lenx);
  const bool dbg = control.debug != 0;
  auto no_room = [&] {
    throw RInputError(with_advice("Insufficient workspace for the spline and covariate tables; set workspace "
                                  "option",
                                  tmp.lenx, 4 * (static_cast<std::int64_t>(tmp.kyxz) + 2LL * nrow),
                                  "the tables do not fit"));
  };
  // The engine routines use the first 2 nrow integers of the column view.
  if (2LL * nrow > lenx) no_room();
  for (int i = 0; i < inter.nfact; ++i) {
    int* term = &term_word(inter.P_inter, i + 1, TermWord::Code);
    const int code = term_word(term, TermWord::Code);
    if (is_spl(code) == 0) continue;
    const int d = term_word(term, TermWord::Column);
    // The column word counts from 0, so lk is the data column counted from 1. With P_nlev of 0 a
    // negative lk points to a trait factor instead: a word of -3 gives lk = -2, and lk then
    // becomes minus the level count in P_flevel[2].
    int lk = d + 1;
    if (inter.P_nlev[i] == 0) {
      if (lk >= 0) continue;
      if (-lk >= inter.nfact) throw RInputError(text("Factor %d: the trait factor of the table term is not a factor\n", i + 1));
      lk = -inter.P_flevel[-lk];
      if (dbg) Rprintf("SPline-Trait %d\n", i + 1);
    } else if (dbg) {
      Rprintf("Spline %d %d %d %d %d", i + 1, lk, ncol, nrow, tmp.kyxz);
      for (int k = 0; k < 4; ++k) Rprintf(" %d", term[k]);
      Rprintf("\n");
    }
    if (lk >= 1 && lk > ncol)
      throw RInputError(text("Factor %d: the data column of the table term does not exist\n", i + 1));
    // Coordinates per design point: 2 for a factor table with a second data column, otherwise 1. A
    // fourth word of 0 or below gives max(word + 1, 1), which is 1.
    int nwv = 1;
    if (code == TermCode::FactorTable)
      nwv = term_word(term, TermWord::Fourth) < 1
                ? std::max(term_word(term, TermWord::Fourth) + 1, 1)
                : 2;
    if (code == TermCode::FactorTable && term_word(term, TermWord::Fourth) > ncol)
      throw RInputError(text("Factor %d: the second data column of the table term does not exist\n", i + 1));
    const int* ibv = find_bv(inter.P_ibv, inter.lenIbv, term_word(term, TermWord::Column), term);
    const int* jbv = find_bv(inter.P_jbv, inter.lenJbv, term_word(term, TermWord::Fourth), term);
    if (control.debug == 1) Rprintf("%d %d\n%d %d\n", ibv[0], ibv[1], jbv[0], jbv[1]);
    // The second block of nrow integers is the one read back below as the point of each record.
    int32_t* pmap = tmp.P_ldta + nrow;
    int32_t ncz = 0, nux = 0;
    const double mv = rdata.mv_ind();
    long long m;
    if (code == TermCode::External) {
      const int t = term_word(term, TermWord::Second);
      if (t < 1 || t > tmp.ncspln)
        throw RInputError(text("Factor %d must be predefined with mbf\n", i + 1));
      // For a first table of 5 keys and 2 covariates the check below finds 15 / (5 - 0) - 1 = 2
      // covariates.
      int* triple = &tmp.kzbkey[static_cast<std::size_t>(_kzbkey) * static_cast<std::size_t>(t - 1)];
      // Its rows: word 3 of the triple holds them until a term on the table
      // turns it into the position of its point map.
      const long long cols = static_cast<long long>(tmp.mbfX_v[static_cast<std::size_t>(t - 1)].size()) /
                                 std::max(triple[1] - triple[0], 1) - 1;
      if (lk < 1 || term_word(term, TermWord::Fourth) < 1 ||
          term_word(term, TermWord::Fourth) > cols)
        throw RInputError(text("Factor %d: its data column or its number of covariates does "
                               "not match its external covariate table\n", i + 1));
      // The table itself is already counted in kyxz, so only the point map is added, at the first
      // free integer. Another term on the same table overwrites this word with the place of its
      // own map.
      triple[2] = 2 * tmp.kyxz;
      ncz = term_word(term, TermWord::Fourth);
      nux = triple[1] - triple[0];
      int32_t unmatched = 0, half = static_cast<int32_t>(lenx / 2), nrow32 = nrow, lbin = ncol;
      const std::string name = ftn_facnam(inter.factor_names, _facwdth, i);
      mbfzed_(tmp.dvec.data(), nwv, lk, lbin, pmap, tmp.P_ldta, nullptr, nrow32,
              tmp.x.data() + triple[0], half, ncz, nux, term, ibv, mv, rdata.points(),
              name.c_str(), 6, unmatched, _facwdth);
      // The fourth word changes meaning here: it held the number of covariates up to the call and
      // holds the number of points from now on. The covariate count moves to P_flevel.
      term_word(term, TermWord::Fourth) = nux;
      inter.P_flevel[i] = ncz;
      m = 2LL * tmp.kyxz;
    } else {
      // User points must lie within the points of the model frame.
      const int npts = rdata.lenPoints;
      if ((term_word(term, TermWord::Second) > 0 && term_word(term, TermWord::Fourth) > 0 &&
           rdata.points() != nullptr &&
           static_cast<long long>(term_word(term, TermWord::Second)) +
                   term_word(term, TermWord::Fourth) >
               npts) ||
          (ibv != term && ibv[0] == 1 && ibv[1] > 0 && ibv[3] > 0 && rdata.points() != nullptr &&
           static_cast<long long>(ibv[1]) - 1 + ibv[3] > npts))
        throw RInputError(text("Factor %d: its design points lie beyond the points of the model frame\n", i + 1));
      // Kept because, for a factor table, the fourth word is the second data column before the
      // call and the number of points after it.
      const int w4 = term_word(term, TermWord::Fourth);
      const long long room = lenx / 2 - tmp.kyxz;
      if (room < 1) no_room();
      const std::string name = ftn_facnam(inter.factor_names, 32, i);
      int32_t room32 = static_cast<int32_t>(std::min(room, 2147483647LL)), nrow32 = nrow, lbin = ncol;
      int32_t gk = control.gkrige;
      spline_(tmp.dvec.data(), nwv, lk, lbin, pmap, tmp.P_ldta, nullptr, nrow32,
              tmp.x.data() + tmp.kyxz, room32, ncz, nux, term, ibv, jbv, control.splstp.data(), mv,
              control.knots, control.nsppoints, control.splscale, 0, gk, rdata.points(),
              name.c_str(), 6, nullptr, 0, 32);
      control.gkrige = gk;
      // A negative nux is taken as the sign that the table did not fit in room32 doubles.
      if (nux < 0) no_room();
      if (dbg)
        Rprintf("Exit Spline %d ncz %d nux %d inter %d %d %d %d\n kzbase %d\n", i + 1, ncz, nux,
                term_word(term, TermWord::Code), term_word(term, TermWord::Second),
                term_word(term, TermWord::Column), term_word(term, TermWord::Fourth), tmp.kyxz);
      // The points come first, nwv coordinates for each, and the table of ncz columns follows at
      // kzbase. With kyxz = 100, nwv = 1, 10 points and ncz = 4, kzbase is 110 and m is 2 * (110 +
      // 4 * 10) = 300. This step needs the old nwv; the next one turns it into the number of
      // points.
      const long long kzbase =
          tmp.kyxz + static_cast<long long>(nwv) * term_word(term, TermWord::Fourth);
      nwv = term_word(term, TermWord::Fourth);
      if (code == TermCode::FactorTable) {
        inter.P_flevel[i] = nux;
        if (w4 > 0) {
          // Saves the second data column, whose word in the term now holds the point count; terms
          // without one stay 0.
          inter.coord2.resize(static_cast<std::size_t>(inter.nfact), 0);
          inter.coord2[static_cast<std::size_t>(i)] = w4;
        }
        if (w4 > 0 && dbg)
          Rprintf("FAC(A,B) %d %d %d %d %d %d %d\n", i + 1, w4, term_word(term, TermWord::Code),
                  term_word(term, TermWord::Second), term_word(term, TermWord::Column),
                  term_word(term, TermWord::Fourth), nux);
      } else {
        if (ncz < 1)
          throw RInputError("Insufficient points for spline: " + inter.factor_names[static_cast<std::size_t>(i)] + "\n");
        inter.P_flevel[i] = ncz;
      }
      inter.P_nlev[i] = 0;
      // External tables hold the first entries and built ones follow: with 2 external tables the
      // first built table takes entry 2, counted from 0, and its term's second word becomes 3.
      // mxsplne counted both kinds in mbfStruc, so it bounds the entries.
      if (tmp.ncspln >= tmp.mxsplne)
        throw RInputError(text("Too many splines attempted, max is %d\n", tmp.mxsplne));
      int* triple = &tmp.kzbkey[static_cast<std::size_t>(_kzbkey) * static_cast<std::size_t>(tmp.ncspln)];
      m = 2 * (kzbase + static_cast<long long>(ncz) * nwv);
      triple[0] = tmp.kyxz;
      triple[1] = static_cast<int>(kzbase);
      triple[2] = static_cast<int>(m);
      ++tmp.ncspln;
      term_word(term, TermWord::Second) = tmp.ncspln;
    }
    // Point map of every record behind the table.
    if (m + nrow > lenx) no_room();
    // The map is read back to front: for nrow = 3 the records 1, 2, 3 take P_ldta[5], P_ldta[4]
    // and P_ldta[3]. A trait term has no data column to look up and gets -1 throughout.
    for (int r = 1; r <= nrow; ++r)
      tmp.P_kdta[m + r - 1] = lk < 0 ? -1 : tmp.P_ldta[2LL * nrow - r];
    // Rounds up to a whole double so that the next table cannot overlap the map: m = 300 with nrow
    // = 7 gives 154, and the map ends within double 153.
    tmp.kyxz = tmp.lyxz = static_cast<int>((m + nrow + 1) / 2);

    // Level counts of the interactions built on this term.
    for (int j = i + 1; j < inter.nfact; ++j) {
      // Terms after i are visited in rising order, so an interaction built on an earlier
      // interaction picks up that one's new count in the same pass.
      if (inter.P_nlev[j] != 0) continue;
      int* u = &term_word(inter.P_inter, j + 1, TermWord::Code);
      int& L = inter.P_flevel[j];
      auto lev = [&](int f) { return f >= 1 && f <= inter.nfact ? inter.P_flevel[f - 1] : 0; };
      // An interaction of two factors, recognised by its level count being the product of its two
      // words: both counts are read afresh. With 3 levels against a table that grew from 5 to 8, L
      // goes from 15 to 24.
      if (L == term_word(u, TermWord::Column) * term_word(u, TermWord::Fourth) &&
          term_word(u, TermWord::Second) > 0 && term_word(u, TermWord::Code) > 0) {
        term_word(u, TermWord::Column) = lev(term_word(u, TermWord::Code));
        term_word(u, TermWord::Fourth) = lev(term_word(u, TermWord::Second));
        L = term_word(u, TermWord::Column) * term_word(u, TermWord::Fourth);
      } else if (term_word(u, TermWord::Second) == i + 1) {
        // Here the second factor is term i. A positive column word is the first factor's count and
        // is kept; with a negative one the levels of term i alone are the count.
        if (term_word(u, TermWord::Column) > 0) {
          term_word(u, TermWord::Fourth) = inter.P_flevel[i];
          L = term_word(u, TermWord::Column) * term_word(u, TermWord::Fourth);
        } else if (term_word(u, TermWord::Column) < 0 && L == term_word(u, TermWord::Fourth)) {
          term_word(u, TermWord::Fourth) = L = inter.P_flevel[i];
        }
      }
    }
  }
}

}  // namespace tamzel_r

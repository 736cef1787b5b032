// The steps of knownStruc for everything but the user's matrices: the record
// and section weights, the weights of generalised-model families, the blocks
// of user-defined structures, the coordinates of spatial structures and the
// columns of a nested residual; each counted in the sizing pass and stored
// in the filling pass, every write checked against the counted sizes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "boundary/boundary.h"
#include "services/services.h"
#include "setup/known_structures_detail.h"

namespace tamzel_r {

void KnownTables::need_a(long long p, long long count, const char* what) const {
  if (p < 0 || count < 0 || p + count > static_cast<long long>(k.ainv.size()))
    throw RInputError(std::string("Internal error: known-matrix value table too small for ") + what);
}

void KnownTables::need_l(long long q, long long count, const char* what) const {
  if (q < 0 || count < 0 || q + count > static_cast<long long>(k.llainv.size()))
    throw RInputError(std::string("Internal error: known-matrix integer table too small for ") + what);
}

void KnownTables::record(int r, int w1, int w2, long long w3, long long w4, int w5,
                         const std::string& src, const std::string& trm) const {
  if (r < 0 || r >= k.nainv) throw RInputError("Internal error: too many known-matrix records");
  if (w3 > std::numeric_limits<int>::max() || w4 > std::numeric_limits<int>::max())
    throw RInputError("Known-matrix tables exceed 2147483647 values");
  int* L = &known_word(k.locainv.data(), r + 1, KnownWord::Order);
  known_word(L, KnownWord::Order) = w1;
  known_word(L, KnownWord::Type) = w2;
  known_word(L, KnownWord::Start) = static_cast<int>(w3);
  known_word(L, KnownWord::Side) = static_cast<int>(w4);
  known_word(L, KnownWord::Rank) = w5;
  k.ainv_src[static_cast<std::size_t>(r)] = src;
  k.ainv_trm[static_cast<std::size_t>(r)] = trm;
}

namespace {

// `Vars` elements of component `which` of the model.terms attribute.
SEXP vars_of(SEXP model_terms, const char* which) {
  if (model_terms == R_NilValue) return R_NilValue;
  SEXP c = elem(model_terms, which);
  SEXP v = c == R_NilValue ? R_NilValue : elem(c, "Vars");
  if (v != R_NilValue && TYPEOF(v) != VECSXP)
    throw RInputError(text("model frame attribute 'model.terms': element '%s' element 'Vars' must be a list "
                           "(one element per term), not of type %s",
                           which, Rf_type2char(TYPEOF(v))));
  return v;
}

std::vector<int> struc_of(SEXP v, const char* name, const std::string& what) {
  auto s = int_values(need_elem(v, name, what.c_str()), what + " element '" + name + "'");
  if (s.size() < 9) throw RInputError(what + ": element '" + name + "' needs at least 9 values");
  return s;
}

std::string text_of(SEXP x, const std::string& what) {
  auto s = string_values(x, what);
  if (s.empty()) throw RInputError(what + " has no value");
  return s[0];
}

// The FacNam of a model.terms element.
std::string facnam_of(SEXP v) {
  return text_of(need_elem(v, "FacNam", "model.terms"), "model.terms FacNam");
}

// Rows and columns of a coordinate matrix, and its values by columns.
void coords_of(SEXP c, int& rows, int& cols, std::vector<double>& vals, const std::string& what) {
  int nr = 0, nc = 0;
  SEXP dim = Rf_getAttrib(c, R_DimSymbol);
  if (c == R_NilValue || dim == R_NilValue || Rf_xlength(dim) != 2)
    throw RInputError(what + ": coordinates must be a numeric matrix");
  nr = INTEGER(dim)[0];
  nc = INTEGER(dim)[1];
  vals = real_values(c, what + " coordinates");
  for (std::size_t k = 0; k < vals.size(); ++k)
    if (!std::isfinite(vals[k]))
      throw RInputError(what + ": coordinate " + std::to_string(k % std::max(nr, 1) + 1) + " of point " +
                        std::to_string(k / std::max(nr, 1) + 1) + " is not a finite number");
  rows = nr;
  cols = nc;
}

// One data column of the model frame as doubles (1-based column number).
std::vector<double> data_column(DATA& rdata, int col, const std::string& what) {
  if (col < 1 || col > rdata.ncol())
    throw RInputError(what + ": data column " + std::to_string(col) + " does not exist");
  return real_values(VECTOR_ELT(rdata.D, col - 1), what);
}

bool own_vars(SEXP v) {
  SEXP f = elem(v, "Fun");
  return f != R_NilValue && TYPEOF(f) == STRSXP && Rf_xlength(f) > 0 &&
         std::strcmp(R_CHAR(STRING_ELT(f, 0)), "own") == 0;
}

// Whether residual section s has weights of its own (it is not simple).
bool section_weighted(const KnownState& s, R_xlen_t sec) {
  return is_simple(VECTOR_ELT(s.Rparam, sec), "Rparam section " + std::to_string(sec + 1)) == 0;
}

// The name of residual section `sec`, or "" when the sections are unnamed.
std::string section_name(const KnownState& s, R_xlen_t sec) {
  return static_cast<std::size_t>(sec) < s.sec_names.size() ? s.sec_names[static_cast<std::size_t>(sec)] : "";
}

// The `total` columns of the families (a column of ones where a family has
// none), and the name of the first family's column ("NULL" without one).
std::vector<std::vector<double>> family_totals(KnownState& s, std::string& name) {
  const R_xlen_t K = Rf_xlength(s.fam);
  const long long N = s.N;
  std::vector<std::vector<double>> totals;
  name = "NULL";
  for (R_xlen_t f = 0; f < K; ++f) {
    const std::string fw = "model frame family " + std::to_string(f + 1);
    SEXP tot = elem(VECTOR_ELT(s.fam, f), "total");
    // No total (NULL, empty, or the empty string): a column of ones.
    const bool none = tot == R_NilValue || Rf_xlength(tot) == 0 ||
                      (TYPEOF(tot) == STRSXP && Rf_xlength(tot) == 1 &&
                       (STRING_ELT(tot, 0) == NA_STRING || CHAR(STRING_ELT(tot, 0))[0] == '\0'));
    if (none) {
      totals.emplace_back(static_cast<std::size_t>(N), 1.0);
    } else {
      const std::string col = text_of(tot, fw + " element 'total'");
      if (f == 0) name = col;
      const auto& cols = s.rdata.variates;
      if (std::find(cols.begin(), cols.end(), col) == cols.end()) {
        std::string have;
        for (const auto& c : cols) have += (have.empty() ? "" : ", ") + c;
        throw RInputError(text("%s: element 'total' names the column %s, which is not in the data (its "
                               "columns: %s)",
                               fw.c_str(), col.c_str(), have.c_str()));
      }
      totals.push_back(data_column(s.rdata, s.rdata.which(col) + 1, fw + " total column"));
    }
  }
  return totals;
}

// Coordinates into the value table from p, and the spatial model code and
// the coordinates per point into the integer table at q.
void put_coords(KnownState& s, SEXP coords, int code, const std::string& what, int& rows, int& cols) {
  std::vector<double> v;
  coords_of(coords, rows, cols, v, what);
  s.t.need_a(s.p, static_cast<long long>(v.size()), "coordinates");
  std::copy(v.begin(), v.end(), s.known.ainv.begin() + s.p);
  s.t.need_l(s.q, 2, "coordinates");
  s.known.llainv[static_cast<std::size_t>(s.q)] = code;
  s.known.llainv[static_cast<std::size_t>(s.q + 1)] = rows;
}

// The (group, first record of its run) pairs of the nested residual from
// integer word `at`, the group read from data column c of every record.
void nested_pairs(KnownState& s, int c, long long at, std::vector<double>& rec) {
  const long long N = s.N;
  s.t.need_l(at, 2 * N, "nested residual");
  int prev_g = 0, prev_f = 0;
  for (long long k = 0; k < N; ++k) {
    s.rdata.record(static_cast<int>(k), rec.data());
    const int g = static_cast<int>(rec[static_cast<std::size_t>(c - 1)]);
    const int f = k > 0 && g == prev_g ? prev_f : static_cast<int>(k + 1);
    s.known.llainv[static_cast<std::size_t>(at + 2 * k)] = g;
    s.known.llainv[static_cast<std::size_t>(at + 2 * k + 1)] = f;
    prev_g = g;
    prev_f = f;
  }
}

}  // namespace

// The matrices of ginverse, the marker-effect request, and the model-frame
// attributes that name the other known matrices.
void read_known_inputs(KnownState& s, SEXP model_frame, SEXP ginverse) {
  need_list(ginverse, "ginverse");
  s.obj = elem(ginverse, "obj");
  s.info = elem(ginverse, "info");
  SEXP mef = elem(ginverse, "mef");
  s.nobj = s.obj == R_NilValue ? 0 : Rf_xlength(need_list(s.obj, "ginverse element 'obj'"));
  if (s.nobj > 0 && (s.info == R_NilValue || Rf_xlength(need_list(s.info, "ginverse element 'info'")) < s.nobj))
    throw RInputError("ginverse: element 'info' must hold one entry per matrix of 'obj'");
  s.obj_names = s.obj == R_NilValue ? std::vector<std::string>() : names_of(s.obj);
  s.info_names = s.info == R_NilValue ? std::vector<std::string>() : names_of(s.info);
  if (static_cast<R_xlen_t>(s.obj_names.size()) < s.nobj)
    throw RInputError("ginverse: the matrices of 'obj' must be named");
  if (mef != R_NilValue && Rf_xlength(mef) > 0) mefOptions(s.known, mef);

  SEXP mterms = r_safe([&] { return Rf_getAttrib(model_frame, Rf_install("model.terms")); });
  s.mixed = vars_of(mterms, "mixed");
  s.resid = vars_of(mterms, "residual");
  s.fam = r_safe([&] { return Rf_getAttrib(model_frame, Rf_install("family")); });
}

// Record weights (not for a generalised model): one record of N values, and
// with a single residual component one per weighted section.
void size_record_weights(KnownState& s) {
  s.weights = s.rdata.weights() > 0 && !s.rdata.is_glm();
  SEXP first_sec = s.nsec > 0 ? VECTOR_ELT(s.Rparam, 0) : R_NilValue;
  s.one_comp = s.nsec > 0 && Rf_xlength(first_sec) == 2;
  if (!s.weights) return;
  ++s.nrec;
  s.na += s.N;
  if (s.one_comp)
    for (R_xlen_t sec = 0; sec < s.nsec; ++sec)
      if (section_weighted(s, sec)) {
        ++s.nrec;
        s.na += s.sizes[static_cast<std::size_t>(sec)] + 1;
      }
}

// One record per generalised-model family; the weights of the families are
// filled for every family once one needs them (two values per record for
// the multinomial).
void size_family_weights(KnownState& s) {
  if (s.fam != R_NilValue && TYPEOF(s.fam) == VECSXP)
    for (R_xlen_t f = 0; f < Rf_xlength(s.fam); ++f) {
      const auto id = s.rdata.distbn.at(static_cast<std::size_t>(f));
      const auto link = s.rdata.link_fun.at(static_cast<std::size_t>(f));
      if (link > 1 || id > 1) {
        ++s.nrec;
        ++s.nfam;
      }
    }
  if (s.nfam > 0) {
    s.multinomial = s.rdata.distbn.at(0) == 9;
    s.na += s.multinomial ? 2 * s.N : static_cast<long long>(Rf_xlength(s.fam)) * s.N;
  }
}

// User-defined structures of the random terms, then of the residual.
void size_own_structures(KnownState& s) {
  for (SEXP vars : {s.mixed, s.resid}) {
    if (vars == R_NilValue) continue;
    for (R_xlen_t e = 0; e < Rf_xlength(vars); ++e) {
      SEXP v = VECTOR_ELT(vars, e);
      if (!own_vars(v)) continue;
      auto st = struc_of(v, "Struc", "model.terms: an 'own' term");
      if (st[0] < 1 || st[1] < 0)
        throw RInputError("model.terms: an 'own' term needs a positive order and a parameter count");
      s.owns.push_back({v, st[0], st[1]});
      ++s.nrec;
      s.na += (static_cast<long long>(st[1]) + 1) * st[0] * (st[0] + 1LL) / 2;
      s.nl += 2;
    }
  }
}

// Spatial random terms, then spatial residual components; their coordinates
// are checked against the order of the structure.
void size_spatial_structures(KnownState& s) {
  if (s.mixed != R_NilValue)
    for (R_xlen_t e = 0; e < Rf_xlength(s.mixed); ++e) {
      SEXP v = VECTOR_ELT(s.mixed, e);
      auto st = struc_of(v, "Struc", "model.terms: a random term");
      if (st[2] != 6) continue;
      const auto fn = facnam_of(v);
      s.spatial.push_back({elem(v, "Coords"), st[5], fn, fn, st[0]});
    }
  s.sec_names = names_of(s.Rparam);
  for (R_xlen_t sidx = 0; sidx < s.nsec; ++sidx) {
    SEXP sec = VECTOR_ELT(s.Rparam, sidx);
    const auto comp_names = names_of(sec);
    for (R_xlen_t c = 1; c < Rf_xlength(sec); ++c) {
      SEXP comp = VECTOR_ELT(sec, c);
      auto st = struc_of(comp, "struc", "Rparam component");
      if (st[2] != 6 || st[8] < 0) continue;
      const auto fn = text_of(need_elem(comp, "facnam", "Rparam component"), "Rparam component facnam");
      const std::string sn = section_name(s, sidx);
      s.spatial.push_back({elem(comp, "coords"), st[5], fn + "|" + sn, fn, st[0]});
    }
  }
  for (auto& sp : s.spatial) {
    int rows = 0, cols = 0;
    std::vector<double> v;
    coords_of(sp.coords, rows, cols, v, "Spatial structure " + sp.trm);
    // One column of coordinates per level of the structure.
    if (cols != sp.order)
      throw RInputError(text("Spatial structure %s: the coordinates give %d points; the structure "
                             "has order %d", sp.trm.c_str(), cols, sp.order));
    ++s.nrec;
    s.na += static_cast<long long>(rows) * cols;
    s.nl += 6;
  }
}

// A nested residual (its first element with negative sort and nesting
// columns): coordinates when its call's first term is spatial, else a
// value per record; a pair of integers per record either way.
void size_nested_residual(KnownState& s) {
  if (s.resid == R_NilValue || Rf_xlength(s.resid) == 0) return;
  s.nest_v = VECTOR_ELT(s.resid, 0);
  s.nest_s = struc_of(s.nest_v, "Struc", "model.terms: the residual term");
  if (!(s.nest_s[6] < 0 && s.nest_s[8] < 0)) return;
  s.nested = true;
  ++s.nrec;
  SEXP call = elem(s.nest_v, "Call");
  SEXP cmt = call == R_NilValue ? R_NilValue
                                : r_safe([&] { return Rf_getAttrib(call, Rf_install("model.terms")); });
  SEXP cvars = cmt == R_NilValue ? R_NilValue : elem(cmt, "Vars");
  if (cvars != R_NilValue && TYPEOF(cvars) != VECSXP)
    throw RInputError("model.terms: element 'Vars' of the nested residual's call must be a list");
  if (cvars != R_NilValue && Rf_xlength(cvars) > 0) {
    SEXP v0 = VECTOR_ELT(cvars, 0);
    auto s0 = struc_of(v0, "Struc", "model.terms: the nested residual's call");
    if (s0[2] == 6) {
      s.nested_spatial = true;
      s.nest_sp = v0;
    }
  }
  if (s.nested_spatial) {
    int rows = 0, cols = 0;
    std::vector<double> v;
    coords_of(elem(s.nest_sp, "Coords"), rows, cols, v, "Nested residual");
    s.na += static_cast<long long>(rows) * cols;
    s.nl += 2 * (s.N + Rf_xlength(elem(s.nest_v, "Lvls")) + 2);
  } else {
    s.na += s.N;
    s.nl += 2 * s.N;
  }
}

// The tables at their counted sizes (zeroed); false when there are no
// records (the tables then hold their minimal zeros).
bool allocate_known_tables(KnownState& s) {
  FIXED& known = s.known;
  const int nrec = s.nrec;
  if (s.na + 1 > std::numeric_limits<int>::max() || s.nl + 3 > std::numeric_limits<int>::max())
    throw RInputError("Known-matrix tables exceed 2147483647 values");
  known.nainv = nrec;
  known.ainv_src.assign(static_cast<std::size_t>(nrec), "");
  known.ainv_trm.assign(static_cast<std::size_t>(nrec), "");
  if (nrec == 0) {
    known.locainv.assign(_locainv, 0);
    known.ainv.assign(1, 0.0);
    known.llainv.assign(2, 0);
    return false;
  }
  known.locainv.assign(static_cast<std::size_t>(_locainv) * nrec, 0);
  known.ainv.assign(static_cast<std::size_t>(s.na + 1), 0.0);
  known.llainv.assign(static_cast<std::size_t>(s.nl + 3), 0);
  return true;
}

// The weights column from value 2 (repeated per trait of a multivariate
// record), then each weighted section's slice of it.
void fill_record_weights(KnownState& s) {
  if (!s.weights) return;
  FIXED& known = s.known;
  const long long N = s.N;
  long long& p = s.p;
  const int ntrt = s.inter.ntrt > 1 && s.rdata.nlhm() > 1 ? s.inter.ntrt : 1;
  std::vector<double> w = data_column(s.rdata, s.rdata.weights(), "Weights column");
  // A missing weight is a weight of 0: the record carries no information
  // (the model terms have refused NaN and infinite weights already); so is
  // a negative weight, which no variance can have.  The model terms counted
  // both for the warnings after the fit.
  for (double& v : w)
    if (ISNAN(v) || v < 0.0) v = 0.0;
  s.t.need_a(1, N, "record weights");
  for (long long k = 0; k < N; ++k) {
    const long long rec = k / ntrt;
    if (rec >= static_cast<long long>(w.size()))
      throw RInputError("Weights column has " + std::to_string(w.size()) +
                        " values; the residual sections need " + std::to_string((N + ntrt - 1) / ntrt));
    known.ainv[static_cast<std::size_t>(1 + k)] = w[static_cast<std::size_t>(rec)];
  }
  s.t.record(s.r++, static_cast<int>(N), code(Storage::Diagonal), 2, 0, 0, "weights", "weights");
  place_record_weights(known, AinvOffset{1});
  p = N + 1;
  if (!s.one_comp) return;
  long long off = 0;
  for (R_xlen_t sec = 0; sec < s.nsec; ++sec) {
    const long long size = s.sizes[static_cast<std::size_t>(sec)];
    if (section_weighted(s, sec)) {
      if (off + size > N) throw RInputError("Residual sections are longer than the weights");
      s.t.need_a(p + 1, size, "section weights");
      for (long long k = 0; k < size; ++k)
        known.ainv[static_cast<std::size_t>(p + 1 + k)] = known.ainv[static_cast<std::size_t>(1 + off + k)];
      s.t.record(s.r++, static_cast<int>(size), code(Storage::Diagonal), p + 2, 0, 0, "weights",
                 section_name(s, sec));
      p += size + 1;
    }
    off += size;
  }
}

// The totals of the generalised-model families in one record: a (0, total)
// pair per record for the multinomial, else record-major values of every
// family.  One record per family is counted; the others stay empty.
void fill_family_weights(KnownState& s) {
  if (s.nfam <= 0) return;
  FIXED& known = s.known;
  const long long N = s.N;
  long long& p = s.p;
  const R_xlen_t K = Rf_xlength(s.fam);
  std::string name;
  const std::vector<std::vector<double>> totals = family_totals(s, name);
  auto total = [&](std::size_t f, long long k) {
    const auto& v = totals[f];
    return k < static_cast<long long>(v.size()) ? v[static_cast<std::size_t>(k)] : 0.0;
  };
  if (s.multinomial) {
    s.t.need_a(p, 2 * N, "multinomial weights");
    // One pair per residual unit; when the units are the design rows of
    // the records (one per threshold), a record's rows share its total.
    const long long nrec = static_cast<long long>(totals[0].size());
    const long long per = nrec > 0 && N > nrec && N % nrec == 0 ? N / nrec : 1;
    for (long long k = 0; k < N; ++k) {
      known.ainv[static_cast<std::size_t>(p + 2 * k)] = 0.0;
      known.ainv[static_cast<std::size_t>(p + 2 * k + 1)] = total(0, k / per);
    }
    const std::string src = "multinomial weights (" + name + ")";
    s.t.record(s.r, static_cast<int>(N), code(Storage::Pairs), p + 1, 2, s.inter.thrlevels, src,
               src);
    place_record_weights(known, AinvOffset{p});
    p += 2 * N;
  } else {
    s.t.need_a(p, K * N, "generalised-model weights");
    for (long long k = 0; k < N; ++k)
      for (R_xlen_t f = 0; f < K; ++f)
        known.ainv[static_cast<std::size_t>(p + k * K + f)] = total(static_cast<std::size_t>(f), k);
    const std::string src = "glm weights (" + name + ")";
    if (K * N > std::numeric_limits<int>::max()) throw RInputError("Too many generalised-model weights");
    s.t.record(s.r, static_cast<int>(K * N), code(Storage::Diagonal), p + 1, 0, 0, src, src);
    place_record_weights(known, AinvOffset{p});
    p += K * N;
  }
  s.r += s.nfam;
}

// The records of user-defined structures: their matrices are filled before
// every pass; here the room for them and their source (the OWN attribute of
// the call).
void fill_own_structures(KnownState& s) {
  FIXED& known = s.known;
  for (const KnownState::Own& o : s.owns) {
    SEXP call = elem(o.v, "Call");
    SEXP own = call == R_NilValue ? R_NilValue : r_safe([&] { return Rf_getAttrib(call, Rf_install("OWN")); });
    if (own == R_NilValue || TYPEOF(own) != STRSXP || Rf_xlength(own) < 1)
      throw RInputError("Nested 'own' not allowed; missing call attribute 'OWN'\n");
    const std::string src = R_CHAR(STRING_ELT(own, 0));
    const std::string trm = facnam_of(o.v);
    s.t.need_l(s.q, 2, "user-defined structure");
    known.llainv[static_cast<std::size_t>(s.q)] = 0;
    known.llainv[static_cast<std::size_t>(s.q + 1)] = 0;
    s.t.record(s.r++, o.n, code(Storage::OwnMatrix), s.p + 1, s.q + 1, 0, src, trm);
    s.q += 2;
    s.p += (static_cast<long long>(o.np) + 1) * o.n * (o.n + 1LL) / 2;
  }
}

// The coordinates of the spatial terms and residual components.
void fill_spatial_structures(KnownState& s) {
  for (const KnownState::Spatial& sp : s.spatial) {
    int rows = 0, cols = 0;
    const long long p0 = s.p, q0 = s.q;
    put_coords(s, sp.coords, sp.code, "Spatial structure " + sp.trm, rows, cols);
    s.t.record(s.r++, cols, code(Storage::Coordinates), p0 + 1, q0 + 1, 1, sp.src, sp.trm);
    s.q += 6;
    s.p += static_cast<long long>(rows) * cols;
  }
}

// The nested residual: its sort column and the (group, first record) pairs,
// or with a spatial nesting structure its coordinates and the pairs.
void fill_nested_residual(KnownState& s) {
  if (!s.nested) return;
  FIXED& known = s.known;
  DATA& rdata = s.rdata;
  const long long N = s.N;
  long long& p = s.p;
  long long& q = s.q;
  const int c = -s.nest_s[8], v = -s.nest_s[6];
  if (N > rdata.nrow())
    throw RInputError("Nested residual: more residual units than data records");
  if (c < 1 || c > rdata.ncol())
    throw RInputError("Nested residual: data column " + std::to_string(c) + " does not exist");
  std::vector<double> rec(static_cast<std::size_t>(rdata.ncol()));
  if (s.nested_spatial) {
    auto s0 = struc_of(s.nest_sp, "Struc", "model.terms: the nested residual's call");
    const auto fn = facnam_of(s.nest_sp);
    int rows = 0, cols = 0;
    const long long p0 = p, q0 = q;
    put_coords(s, elem(s.nest_sp, "Coords"), s0[5], "Nested residual", rows, cols);
    s.t.need_l(q, 4, "nested residual");
    known.llainv[static_cast<std::size_t>(q + 2)] = c;
    known.llainv[static_cast<std::size_t>(q + 3)] = static_cast<int>(Rf_xlength(elem(s.nest_v, "Lvls")));
    nested_pairs(s, c, q + 4, rec);
    s.t.record(s.r++, cols, code(Storage::Coordinates), p0 + 1, q0 + 1,
               static_cast<int>(q0 + 2 * N + 5), fn, fn);
    p += static_cast<long long>(rows) * cols;
    q += 2 * (N + Rf_xlength(elem(s.nest_v, "Lvls")) + 2);
  } else {
    if (v < 1 || v > rdata.ncol())
      throw RInputError("Nested residual: data column " + std::to_string(v) + " does not exist");
    const auto fn = facnam_of(s.nest_v);
    s.t.need_a(p, N, "nested residual");
    for (long long k = 0; k < N; ++k) {
      rdata.record(static_cast<int>(k), rec.data());
      known.ainv[static_cast<std::size_t>(p + k)] = rec[static_cast<std::size_t>(v - 1)];
    }
    nested_pairs(s, c, q, rec);
    s.t.record(s.r++, static_cast<int>(N), code(Storage::RunList), p + 1, q + 1, 0, fn, fn);
    p += N;
    q += 2 * N;
  }
}

}  // namespace tamzel_r

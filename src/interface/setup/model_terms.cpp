// Reading the model-term list into MODEL, and the generalized-model settings.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

const std::string kTerms = "tamInter";


std::string w(const char* name, const std::string& where = kTerms) {
  return where + " element '" + name + "'";
}

// An integer vector of `tamInter` copied into `store`, at least `min_len` long.
int* copy_ints(std::vector<int>& store, SEXP list, const char* name, std::size_t min_len,
               const std::string& where = kTerms) {
  store = int_values(need_elem(list, name, where.c_str()), w(name, where));
  if (store.size() < min_len)
    throw RInputError(w(name, where) + " has " + std::to_string(store.size()) +
                      " values; at least " + std::to_string(min_len) + " are needed");
  if (store.empty()) store.push_back(0);  // keep the pointer valid for an empty list
  return store.data();
}

void check_factor_numbers(const std::vector<int>& v, std::size_t n, int nfact, const char* name) {
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] < 1 || v[i] > nfact)
      throw RInputError(w(name) + " holds " + std::to_string(v[i]) +
                        ", which is not a factor number (1 to " + std::to_string(nfact) + ")");
}

// Rows of an integer matrix with row names into `equations` (first entry kept).
void add_equations(std::map<std::string, EQN_ADRS>& eq, SEXP m, const std::string& what) {
  if (!is_number_vector(m)) throw RInputError(what + " must be an integer matrix");
  R_xlen_t len = Rf_xlength(m);
  if (len == 0) return;
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  if (dim == R_NilValue || Rf_xlength(dim) != 2) throw RInputError(what + " must be a matrix");
  int nr = INTEGER(dim)[0], nc = INTEGER(dim)[1];
  if (nr == 0) return;
  if (nc < 2) throw RInputError(what + " must have two columns");
  SEXP dn = Rf_getAttrib(m, R_DimNamesSymbol);
  SEXP rn = dn == R_NilValue ? R_NilValue : VECTOR_ELT(dn, 0);
  if (rn == R_NilValue || TYPEOF(rn) != STRSXP || Rf_xlength(rn) != nr)
    throw RInputError(what + " must have row names");
  std::vector<int> v = int_values(m, what);
  for (int r = 0; r < nr; ++r) {
    std::string k = R_CHAR(STRING_ELT(rn, r));
    if (eq.count(k)) continue;
    eq[k] = EQN_ADRS{v[static_cast<std::size_t>(r)] - 1, v[static_cast<std::size_t>(r + nr)]};
  }
}

// Every term record checked against its kind before anything reads it: an
// interaction names two other model factors (the second may be 0 or negative
// only for a conditional term), a factor or covariate carries no factor number
// in word 2 (0, or -1 for a pedigree-coded factor), a term that stands for
// another term names a model factor, and interaction chains end.
void check_term_records(const MODEL& inter) {
  const int nf = inter.nfact;
  auto word = [&](int f, TermWord w) { return term_word(inter.P_inter, f, w); };
  auto is_factor = [&](int g) { return g >= 1 && g <= nf; };
  auto fail = [&](int f, const std::string& why) {
    throw RInputError(kTerms + " element 'inter': term " + std::to_string(f) + " (" +
                      inter.factor_names[static_cast<std::size_t>(f - 1)] + ") " + why);
  };
  auto range = " (1 to " + std::to_string(nf) + ")";
  // Word 3 is a data column, a term number or minus a level: never beyond all of them.
  long long w3max = static_cast<long long>(inter.lbin) + nf;
  for (int f = 1; f <= nf; ++f) w3max = std::max<long long>(w3max, inter.P_flevel[f - 1] + 1LL);
  for (int f = 1; f <= nf; ++f) {
    const int w1 = word(f, TermWord::Code), w2 = word(f, TermWord::Second),
              w3 = word(f, TermWord::Column);
    const int nl = inter.P_nlev[f - 1];
    if (w3 > w3max || w3 < -w3max)
      fail(f, "has word 3 = " + std::to_string(w3) + ", beyond every data column, term and level");
    if (w1 >= 1 && nl == 0) {
      if (!is_factor(w1) || w1 == f)
        fail(f, "is an interaction whose word 1 holds " + std::to_string(w1) +
                    ", which is not another factor number" + range);
      if (w3 >= 0 ? (!is_factor(w2) || w2 == f) : (w2 > nf || w2 == f))
        fail(f, "is an interaction whose word 2 holds " + std::to_string(w2) +
                    ", which is not another factor number" + range);
    } else if (w1 >= 0) {
      if (w2 != 0 && w2 != -1)
        fail(f, "is a factor or covariate: word 2 must be 0 or -1, not " + std::to_string(w2));
    } else if (w1 == TermCode::AddedCoding && !is_factor(w2)) {
      fail(f, "adds to the equations of term " + std::to_string(w2) +
                  ", which is not a factor number" + range);
    } else if (w1 == TermCode::Placeholder && (w3 < 0 || w3 > nf)) {
      fail(f, "stands for term " + std::to_string(w3) + ", which is not a factor number" + range);
    }
  }
  // Interaction chains must end: a depth-first walk over the components
  // that meets a term still open on its path has found a cycle.
  auto is_interaction = [&](int g) {
    return is_factor(g) && word(g, TermWord::Code) >= 1 && inter.P_nlev[g - 1] == 0;
  };
  std::vector<char> state(static_cast<std::size_t>(nf) + 1, 0);  // 0 new, 1 open, 2 done
  for (int f = 1; f <= nf; ++f) {
    if (state[static_cast<std::size_t>(f)] != 0 || !is_interaction(f)) continue;
    std::vector<std::pair<int, int>> path{{f, 0}};  // (term, components visited)
    state[static_cast<std::size_t>(f)] = 1;
    while (!path.empty()) {
      auto& top = path.back();
      if (top.second == 2) {
        state[static_cast<std::size_t>(top.first)] = 2;
        path.pop_back();
        continue;
      }
      ++top.second;
      const int g = word(top.first, top.second == 1 ? TermWord::Code : TermWord::Second);
      if (!is_interaction(g)) continue;
      if (state[static_cast<std::size_t>(g)] == 1) fail(f, "is an interaction that refers back to itself");
      if (state[static_cast<std::size_t>(g)] == 0) {
        state[static_cast<std::size_t>(g)] = 1;
        path.emplace_back(g, 0);
      }
    }
  }
  for (int f : inter.plusnn) {
    if (f == 0) break;
    const int w3 = word(f, TermWord::Column);
    if (w3 < 0 || w3 >= inter.lbin)
      fail(f, "is a response whose word 3 holds " + std::to_string(w3) +
                  ", which is not a data column (0 to " + std::to_string(inter.lbin - 1) + ")");
  }
}

// The 0-based data columns that hold the responses: one per response term,
// or one per level of a response term that spans several columns.
std::vector<int> response_columns(const MODEL& inter) {
  std::vector<int> cols;
  for (int f : inter.plusnn) {
    if (f == 0) break;
    const int g = term_word(inter.P_inter, f, TermWord::Column);
    const int n = inter.P_nlev[f - 1] == 1 ? 1 : inter.P_flevel[f - 1];
    for (int k = 0; k < n && g + k < inter.lbin; ++k) cols.push_back(g + k);
  }
  return cols;
}

// A response is a finite number or the missing-value code, and a missing
// response of a normal model needs a missing-value term to give it its own
// equation (a generalized model's own step reads its missing responses, and
// a model of several traits serves each unit through the inverse of the
// traits it observes).
void check_response(const MODEL& inter, const std::vector<int>& ycols,
                    const std::vector<double>& rec, int r, double mv, bool glm) {
  for (int c : ycols) {
    const double y = rec[static_cast<std::size_t>(c)];
    if (y == mv) {
      if (inter.mvmeth < 1 && !glm && inter.ntrt < 2)
        throw RInputError(text("Data record %d has a missing response (column %d, %s), and the "
                               "model has no missing-value term",
                               r + 1, c + 1, inter.data_names[static_cast<std::size_t>(c)].c_str()));
    } else if (!std::isfinite(y)) {
      throw RInputError(text("Data record %d has the response %s (column %d, %s); a response "
                             "must be a finite number or NA",
                             r + 1, std::isnan(y) ? "NaN" : y > 0 ? "Inf" : "-Inf", c + 1, inter.data_names[static_cast<std::size_t>(c)].c_str()));
    }
  }
}

// A normal model fits its response minus the offset.  The offset of every
// record must be a finite number; it is taken from one plain response column
// only (several traits or a transformed response are refused, never fitted
// without their offset).
void take_offset(const MODEL& inter, DATA& rdata, const std::vector<int>& ycols) {
  rdata.offset_targets.clear();
  const int oc = rdata.offset();
  if (oc < 1 || rdata.is_glm()) return;
  const std::string name = rdata.variates.at(static_cast<std::size_t>(oc - 1));
  const int f = inter.plusnn.empty() ? 0 : inter.plusnn[0];
  if (inter.ntrt != 1 || ycols.size() != 1)
    throw RInputError(text("Offset column %d (%s): an offset of a normal model needs one "
                           "untransformed response; this model has %d traits",
                           oc, name.c_str(), inter.ntrt));
  if (f < 1 || term_word(inter.P_inter, f, TermWord::Code) != 0)
    throw RInputError(
        text("Offset column %d (%s): an offset of a normal model needs one "
             "untransformed response; this response has the term code %d",
             oc, name.c_str(), f < 1 ? 0 : term_word(inter.P_inter, f, TermWord::Code)));
  if (ycols[0] == oc - 1)
    throw RInputError(text("Offset column %d (%s) is the response column", oc, name.c_str()));
  const double mv = rdata.mv_ind();
  std::vector<double> rec(static_cast<std::size_t>(rdata.ncol()));
  for (int r = 0; r < rdata.nrow(); ++r) {
    rdata.record(r, rec.data());
    const double o = rec[static_cast<std::size_t>(oc - 1)];
    if (o == mv || !std::isfinite(o))
      throw RInputError(text("Data record %d has the offset %s (column %d, %s); an offset must "
                             "be a finite number",
                             r + 1, o == mv || std::isnan(o) ? "NA" : o > 0 ? "Inf" : "-Inf", oc,
                             name.c_str()));
  }
  rdata.offset_targets = ycols;
}

// The 0-based data columns whose values enter the design as they are: the
// columns of plain factors and covariates (code 0, not interactions).
std::vector<int> value_columns(const MODEL& inter) {
  std::vector<int> cols;
  for (int f = 1; f <= inter.nfact; ++f) {
    const int code = term_word(inter.P_inter, f, TermWord::Code),
              col = term_word(inter.P_inter, f, TermWord::Column);
    if (code == 0 && inter.P_nlev[f - 1] != 0 && col >= 0 && col < inter.lbin &&
        std::find(cols.begin(), cols.end(), col) == cols.end())
      cols.push_back(col);
  }
  return cols;
}

// Such a value is a finite number or R's NA: NaN and infinities would reach
// the equations.
void check_values(const MODEL& inter, const std::vector<int>& cols, const std::vector<double>& rec,
                  int r, double mv) {
  for (int c : cols) {
    const double v = rec[static_cast<std::size_t>(c)];
    if (v != mv && !std::isfinite(v))
      throw RInputError(text("Data record %d has the value %s in column %d (%s), which a model "
                             "term reads; data values must be finite numbers or NA",
                             r + 1, std::isnan(v) ? "NaN" : v > 0 ? "Inf" : "-Inf", c + 1,
                             inter.data_names[static_cast<std::size_t>(c)].c_str()));
  }
}

// The 0-based data columns of plain covariates (one level, not a response).
std::vector<int> covariate_columns(const MODEL& inter, const std::vector<int>& ycols) {
  std::vector<int> cols;
  for (int f = 1; f <= inter.nfact; ++f) {
    const int code = term_word(inter.P_inter, f, TermWord::Code),
              col = term_word(inter.P_inter, f, TermWord::Column);
    if (code == 0 && inter.P_nlev[f - 1] != 0 && inter.P_flevel[f - 1] == 1 && col >= 0 &&
        col < inter.lbin && std::find(ycols.begin(), ycols.end(), col) == ycols.end() &&
        std::find(cols.begin(), cols.end(), col) == cols.end())
      cols.push_back(col);
  }
  return cols;
}

// A covariate's sum of squares enters the equations: when it overflows, the
// equations hold infinities and the fit cannot be formed.  `sumsq` carries
// the running sums, one per column of `cols`.
void check_covariate_squares(const MODEL& inter, const std::vector<int>& cols,
                             const std::vector<double>& rec, int r, double mv,
                             std::vector<double>& sumsq) {
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const int c = cols[k];
    const double v = rec[static_cast<std::size_t>(c)];
    if (v == mv) continue;
    sumsq[k] += v * v;
    if (!std::isfinite(sumsq[k]))
      throw RInputError(text("Data record %d has the value %g in column %d (%s), a covariate whose "
                             "sum of squares overflows; rescale the covariate",
                             r + 1, v, c + 1, inter.data_names[static_cast<std::size_t>(c)].c_str()));
  }
}

// A covariate whose variance is below 1e-9 of its squared mean (the
// relative pivot tolerance of the first pass) is nearly a multiple of the
// constant column in the equations: its pivot after the constant (or after
// the levels of a fixed factor, which sum to it) falls below the tolerance,
// and the elimination takes a fixed effect as aliased, so that the fit would
// report a smaller model than the one asked.  `spread` holds per column of
// `cols` the first value, the sums of the differences from it and of their
// squares (free of the cancellation of the raw sums).
void check_covariate_spread(const MODEL& inter, const std::vector<int>& cols,
                            const std::vector<std::array<double, 3>>& spread) {
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const int c = cols[k];
    const double* s = &inter.summry[_summry * static_cast<std::size_t>(c)];
    const double n = s[3];
    if (n < 2.0) continue;
    const double m1 = spread[k][1] / n, var = std::max(spread[k][2] / n - m1 * m1, 0.0);
    const double mean = s[1];
    if (!(s[2] > s[0]) || !(var < 1e-9 * mean * mean)) continue;
    throw RInputError(text("The covariate %s (data column %d) has the standard deviation %g about its "
                           "mean %g (its values lie between %.10g and %.10g): in the equations it is "
                           "nearly a multiple of the constant, which the elimination cannot tell apart "
                           "from it, and the fit would drop a fixed effect; centre the covariate "
                           "(subtract a value near %.6g) or rescale it",
                           inter.data_names[static_cast<std::size_t>(c)].c_str(), c + 1, std::sqrt(var),
                           mean, s[0], s[2], mean));
  }
}

// A record's weight (the column of the model frame attribute 'Weights.col')
// is a finite number or NA; `weighted` counts the positive ones.  Negative
// and missing weights are fitted as 0 and counted for the warnings after
// the fit.
void check_weight(MODEL& inter, int c, const std::vector<double>& rec, int r, double mv,
                  int& weighted) {
  const double v = rec[static_cast<std::size_t>(c)];
  if (v == mv) {
    ++inter.missing_weights;
    return;
  }
  if (!std::isfinite(v))
    throw RInputError(text("Data record %d has the weight %s in column %d (%s), the weights column "
                           "(model frame attribute 'Weights.col'); weights must be finite numbers or NA",
                           r + 1, std::isnan(v) ? "NaN" : v > 0 ? "Inf" : "-Inf", c + 1,
                           inter.data_names[static_cast<std::size_t>(c)].c_str()));
  if (v > 0) ++weighted;
  if (v < 0) ++inter.negative_weights;
}

}  // namespace

namespace {

// The term tables of tamInter: level counts, the term order (neword and
// neword.ne12), the equation counts and submodel, the 4-word term records,
// the dense terms of the Wald table; the data frame's sizes.  Returns the
// neword element, whose names mark the random terms.
SEXP term_tables(MODEL& inter, SEXP tamInter, DATA& rdata) {
  need_list(tamInter, kTerms);
  inter.vlev = need_elem(tamInter, "varLevels", kTerms.c_str());
  inter.lbin = rdata.ncol();
  inter.nrow = rdata.nrow();
  if (inter.nrow < 1)
    throw RInputError("The model frame holds no records (0 rows): a fit needs records with a response");

  inter.P_flevel = copy_ints(inter.flevel_v, tamInter, "flev", 1);
  inter.nfact = static_cast<int>(Rf_xlength(need_elem(tamInter, "flev", kTerms.c_str())));
  const auto nf = static_cast<std::size_t>(inter.nfact);
  for (int l : inter.flevel_v)
    if (l < 0) throw RInputError(w("flev") + " holds a negative number of levels");
  SEXP neword = need_elem(tamInter, "neword", kTerms.c_str());
  inter.P_neword = copy_ints(inter.neword_v, tamInter, "neword", 0);
  inter.nfactp = static_cast<int>(Rf_xlength(neword));
  const auto np = static_cast<std::size_t>(inter.nfactp);
  check_factor_numbers(inter.neword_v, np, inter.nfact, "neword");
  inter.P_ne12 = copy_ints(inter.ne12_v, tamInter, "neword.ne12", 0);
  inter.nfact_ne12 = static_cast<int>(Rf_xlength(need_elem(tamInter, "neword.ne12", kTerms.c_str())));
  check_factor_numbers(inter.ne12_v, static_cast<std::size_t>(inter.nfact_ne12), inter.nfact,
                       "neword.ne12");

  inter.neq = first_int(need_elem(tamInter, "neq", kTerms.c_str()), w("neq"));
  inter.neqd = first_int(need_elem(tamInter, "neqd", kTerms.c_str()), w("neqd"));
  inter.submod = first_int(need_elem(tamInter, "submod", kTerms.c_str()), w("submod"));
  if (inter.neq < 1 || inter.neqd < 1 || inter.neqd > inter.neq)
    throw RInputError(kTerms + ": 'neq' and 'neqd' must satisfy 1 <= neqd <= neq");
  inter.ntrt = rdata.ntrt();

  inter.P_inter = copy_ints(inter.inter_v, tamInter, "inter", _inter * nf);
  inter.nyfac = 1;
  inter.keep = rdata.y_keep();
  rdata.ijbv(inter.P_ibv, inter.lenIbv, inter.P_jbv, inter.lenJbv);

  SEXP aov = need_list(need_elem(tamInter, "aov", kTerms.c_str()), w("aov"));
  const std::string aw = kTerms + " element 'aov'";
  inter.nfactd = first_int(need_elem(aov, "nfactd", aw.c_str()), w("nfactd", aw));
  inter.nfactdsub = first_int(need_elem(aov, "nfactdsub", aw.c_str()), w("nfactdsub", aw));
  if (inter.nfactd < 0 || inter.nfactdsub < 0)
    throw RInputError(aw + ": 'nfactd' and 'nfactdsub' must not be negative");
  inter.P_factd = copy_ints(inter.factd_v, aov, "factd", 0, aw);
  inter.P_factdsub = copy_ints(inter.factdsub_v, aov, "factdsub", 0, aw);
  inter.P_whichTrm = copy_ints(inter.whichTrm_v, aov, "whichTrm", np, aw);
  return neword;
}

// Residual units: the size of every residual section of Rparam, into N_yxz.
void residual_units(MODEL& inter, SEXP Rparam) {
  need_list(Rparam, "Rparam");
  long long nyxz = 0;
  for (R_xlen_t s = 0; s < Rf_xlength(Rparam); ++s) {
    const std::string sw = "Rparam section " + std::to_string(s + 1);
    SEXP sec = need_list(VECTOR_ELT(Rparam, s), sw);
    SEXP var = need_list(ielem(sec, 0), sw + " element 1");
    SEXP size = elem(var, "size");
    if (size == R_NilValue) throw RInputError(sw + ": element 'size' is missing");
    int sz = first_int(size, sw + " element 'size'");
    if (sz < 0) throw RInputError(sw + ": 'size' must not be negative");
    nyxz += sz;
  }
  if (nyxz > 2147483647LL) throw RInputError("Rparam: the section sizes add up to more than 2147483647");
  inter.N_yxz = static_cast<int>(nyxz);
}

// The multivariate term, the levels of the terms in neword order, the
// response terms, and the tables tamInter keeps per factor: CfacNum, nlev,
// submds, faconst.
void factor_tables(MODEL& inter, SEXP tamInter, DATA& rdata) {
  const auto nf = static_cast<std::size_t>(inter.nfact);
  const auto np = static_cast<std::size_t>(inter.nfactp);
  inter.mvmeth = -1;
  for (int i = 0; i < inter.nfact; ++i)
    if (term_word(inter.P_inter, i + 1, TermWord::Code) == TermCode::MissingValue)
      inter.mvmeth = i + 1;
  inter.mvinclude = 0;

  inter.rlevel.assign(np, 0);
  for (std::size_t i = 0; i < np; ++i) inter.rlevel[i] = inter.P_flevel[inter.P_neword[i] - 1];

  if (rdata.nlhm() > inter.nfact)
    throw RInputError(kTerms + ": there are more response names than model factors");
  inter.plusnn.assign(nf, 0);
  for (int i = 0; i < rdata.nlhm(); ++i) inter.plusnn[static_cast<std::size_t>(i)] = i + 1;

  inter.cfacnum = int_values(need_elem(tamInter, "CfacNum", kTerms.c_str()), w("CfacNum"));
  if (inter.cfacnum.empty()) throw RInputError(w("CfacNum") + " has no value");

  inter.P_nlev = copy_ints(inter.nlev_v, tamInter, "nlev", nf);
  inter.P_submds = copy_ints(inter.submds_v, tamInter, "submds", np);
  inter.faconst_v = real_values(need_elem(tamInter, "faconst", kTerms.c_str()), w("faconst"));
  if (inter.faconst_v.size() < nf)
    throw RInputError(w("faconst") + " must hold one value per model factor");
  if (inter.faconst_v.empty()) inter.faconst_v.push_back(0.0);
  inter.P_faconst = inter.faconst_v.data();
}

// The names: factor names against the response names of the model frame,
// the data columns, the marks of the random terms; then the term records
// checked and the response column.
void term_names(MODEL& inter, SEXP tamInter, DATA& rdata, SEXP neword) {
  const auto nf = static_cast<std::size_t>(inter.nfact);
  const auto np = static_cast<std::size_t>(inter.nfactp);
  inter.factor_names = string_values(need_elem(tamInter, "facnam", kTerms.c_str()), w("facnam"));
  if (inter.factor_names.size() != nf)
    throw RInputError(w("facnam") + " must hold one name per model factor");
  // The response names of the model frame are the first model terms, one
  // per trait, in order.
  const std::string lw = "model frame attribute 'traits' element 'lhs'";
  if (rdata.nlhm() < 1)
    throw RInputError(lw + " is empty: it names the response, one name per trait, and the model has none");
  for (int i = 0; i < rdata.nlhm(); ++i) {
    const std::string& y = rdata.lhs[static_cast<std::size_t>(i)];
    const std::string& f = inter.factor_names[static_cast<std::size_t>(i)];
    if (y != f)
      throw RInputError(text("%s: name %d is %s, but model term %d is %s; the response names are the "
                             "first model terms, each trait once",
                             lw.c_str(), i + 1, y.c_str(), i + 1, f.c_str()));
  }
  inter.data_names = rdata.variate_names();
  inter.neword_names = names_of(neword);
  if (inter.neword_names.size() != np)
    throw RInputError(w("neword") + " must carry one name per term");
  // A random term is marked "random" or "random.d"; any other mark makes it
  // a fixed term, so a mark that spells one of them in another way (letter
  // case, blanks, punctuation) is refused rather than fitted as fixed.
  for (std::size_t k = 0; k < np; ++k) {
    const std::string& mark = inter.neword_names[k];
    std::string letters;
    for (unsigned char ch : mark)
      if (std::isalpha(ch)) letters += static_cast<char>(std::tolower(ch));
    if ((letters == "random" || letters == "randomd") && mark != "random" && mark != "random.d")
      throw RInputError(text("%s: the name of term %d is \"%s\"; a random term is named \"random\" or "
                             "\"random.d\" (written exactly so; any other name makes it a fixed term)",
                             w("neword").c_str(), static_cast<int>(k) + 1, mark.c_str()));
  }
  inter.str_group = string_values(need_elem(tamInter, "str.group", kTerms.c_str()), w("str.group"));
  check_term_records(inter);
  // The 1-based column of the first response: word 3 of term 1, a data column
  // once the records are checked (formed in 64 bits, as no check holds the
  // word when the model has no response).
  inter.nycol = static_cast<int>(std::min<long long>(
      term_word(inter.P_inter, 1, TermWord::Column) + 1LL, std::numeric_limits<int>::max()));
}

// Sizes checked against each other before anything is sized by them.
void check_sizes(const MODEL& inter) {
  const auto np = static_cast<std::size_t>(inter.nfactp);
  // The equations: the response and the levels of the terms, where a term that
  // adds to another term's equations, is skipped or is an empty placeholder
  // may own none.
  long long eq_hi = 1, eq_lo = 1;
  for (std::size_t i = 0; i < np; ++i) {
    const int f = inter.P_neword[i];
    const int c = term_word(inter.P_inter, f, TermWord::Code);
    eq_hi += inter.rlevel[i];
    if (!(c == TermCode::AddedCoding ||
          (c == TermCode::Placeholder && term_word(inter.P_inter, f, TermWord::Column) == 0) ||
          inter.P_nlev[f - 1] == -1))
      eq_lo += inter.rlevel[i];
  }
  if (inter.neq < eq_lo || inter.neq > eq_hi)
    throw RInputError(
        kTerms + ": 'neq' is " + std::to_string(inter.neq) + ", but the response and the terms have " +
        (eq_lo == eq_hi ? std::to_string(eq_hi) : std::to_string(eq_lo) + " to " + std::to_string(eq_hi)) +
        " equations");
  const long long units = static_cast<long long>(inter.nrow) * std::max(inter.ntrt, 1);
  if (inter.N_yxz > units)
    throw RInputError("Rparam: the residual sections hold " + std::to_string(inter.N_yxz) +
                      " units, more than the " + std::to_string(units) +
                      " the data give (records x traits)");
}

// Equations ordered last: up to three (term, levels) pairs.
void equations_last(MODEL& inter, SEXP tamInter) {
  inter.eqhigh.assign(6, 0);
  SEXP last = need_elem(tamInter, "last", kTerms.c_str());
  if (Rf_xlength(last) > 0) {
    need_list(last, w("last"));
    if (Rf_xlength(last) > 3)
      throw RInputError("At most three terms can be ordered last; 'last' names " +
                        std::to_string(Rf_xlength(last)) + ".");
    auto lnames = names_of(last);
    if (static_cast<R_xlen_t>(lnames.size()) != Rf_xlength(last))
      throw RInputError(w("last") + " must be a named list");
    for (std::size_t i = 0; i < lnames.size(); ++i) {
      auto it = std::find(inter.factor_names.begin(), inter.factor_names.end(), lnames[i]);
      if (it == inter.factor_names.end()) {
        char buf[300];
        std::snprintf(buf, sizeof buf, "Component %s of last not found in factor names.",
                      lnames[i].c_str());
        throw RInputError(buf);
      }
      inter.eqhigh[2 * i] = static_cast<int>(it - inter.factor_names.begin()) + 1;
      inter.eqhigh[2 * i + 1] = first_int(VECTOR_ELT(last, static_cast<R_xlen_t>(i)),
                                          "Component " + lnames[i] + " of last");
    }
  }
}

// Minimum, mean, maximum and count of every data column, with the checks
// of the responses, values, covariates and weights of every record.
void data_summary(MODEL& inter, DATA& rdata) {
  const auto lb = static_cast<std::size_t>(inter.lbin);
  inter.summry.assign(_summry * lb, 0.0);
  for (std::size_t j = 0; j < lb; ++j) {
    inter.summry[_summry * j] = 1e37;
    inter.summry[_summry * j + 2] = -1e37;
  }
  std::vector<double> rec(lb);
  const double mv = rdata.mv_ind();
  const std::vector<int> ycols = response_columns(inter);
  check_term_columns(inter, rdata, ycols);
  take_offset(inter, rdata, ycols);
  check_offset_column(inter, rdata);
  const std::vector<int> vcols = value_columns(inter), ccols = covariate_columns(inter, ycols);
  std::vector<double> sumsq(ccols.size(), 0.0);
  std::vector<std::array<double, 3>> spread(ccols.size(), {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});
  const int wcol = rdata.weights() - 1;
  int weighted = 0;
  inter.negative_weights = inter.missing_weights = 0;
  for (int r = 0; r < inter.nrow; ++r) {
    rdata.record(r, rec.data());
    check_response(inter, ycols, rec, r, mv, rdata.is_glm());
    check_values(inter, vcols, rec, r, mv);
    check_covariate_squares(inter, ccols, rec, r, mv, sumsq);
    for (std::size_t k = 0; k < ccols.size(); ++k) {
      const double v = rec[static_cast<std::size_t>(ccols[k])];
      if (ISNAN(v) || v == mv) continue;
      std::array<double, 3>& a = spread[k];
      if (a[0] != a[0]) a[0] = v;  // the first value
      const double d = v - a[0];
      a[1] += d;
      a[2] += d * d;
    }
    if (wcol >= 0) check_weight(inter, wcol, rec, r, mv, weighted);
    for (std::size_t j = 0; j < lb; ++j) {
      double v = rec[j];
      if (ISNAN(v) || v == mv) continue;
      double* s = &inter.summry[_summry * j];
      s[0] = std::min(s[0], v);
      s[1] += v;
      s[2] = std::max(s[2], v);
      s[3] += 1.0;
    }
  }
  if (wcol >= 0 && weighted == 0)
    throw RInputError(text("No record has a positive weight in column %d (%s), the weights column "
                           "(model frame attribute 'Weights.col'): with every weight 0 or missing no "
                           "record carries information",
                           wcol + 1, inter.data_names[static_cast<std::size_t>(wcol)].c_str()));
  for (std::size_t j = 0; j < lb; ++j) {
    double* s = &inter.summry[_summry * j];
    s[1] = s[3] > 0.0 ? s[1] / s[3] : mv;
  }
  check_covariate_spread(inter, ccols, spread);
}

// Solution addresses of the terms.
void solution_addresses(MODEL& inter, SEXP tamInter) {
  SEXP eqs = need_list(need_elem(tamInter, "equations", kTerms.c_str()), w("equations"));
  const std::string ew = kTerms + " element 'equations'";
  inter.equations.clear();
  SEXP hidden = need_list(need_elem(eqs, "hidden", ew.c_str()), w("hidden", ew));
  for (R_xlen_t h = 0; h < Rf_xlength(hidden); ++h)
    add_equations(inter.equations, VECTOR_ELT(hidden, h), w("hidden", ew));
  for (const char* nm : {"fixed", "random", "sparse"})
    add_equations(inter.equations, need_elem(eqs, nm, ew.c_str()), w(nm, ew));
  SEXP dense = need_elem(eqs, "dense", ew.c_str());
  std::map<std::string, EQN_ADRS> dummy;
  add_equations(dummy, dense, w("dense", ew));  // checks the shape
  inter.gdense.assign(2, 0);
  if (Rf_xlength(dense) > 0) {
    SEXP dim = Rf_getAttrib(dense, R_DimSymbol);
    int nr = INTEGER(dim)[0];
    std::vector<int> v = int_values(dense, w("dense", ew));
    inter.gdense[0] = nr;
    for (int r = 0; r < nr; ++r) inter.gdense[1] += v[static_cast<std::size_t>(nr + r)];
  }
}

}  // namespace

// Reads: tamInter (term tables, names, equations ordered last, solution
// addresses), the section sizes of Rparam, the model frame through rdata.
// Writes: the term members of `inter` and the data summary; takes the
// offset out of the responses (rdata).  Faults: an R error naming the
// element of tamInter, Rparam or the data column that is wrong.
void modelTerms(MODEL& inter, SEXP tamInter, SEXP Rparam, DATA& rdata) {
  SEXP neword = term_tables(inter, tamInter, rdata);
  residual_units(inter, Rparam);
  factor_tables(inter, tamInter, rdata);
  term_names(inter, tamInter, rdata, neword);
  check_sizes(inter);
  equations_last(inter, tamInter);
  data_summary(inter, rdata);
  solution_addresses(inter, tamInter);
}

void glmStruc(MODEL& inter, DATA& rdata) {
  inter.distbn = rdata.distbn.at(0);
  inter.link = rdata.link_fun.at(0);
  inter.kwtcol = inter.distbn == 9 ? 2 : 1;
  inter.wtcol = rdata.weights();
  inter.offsetcol = rdata.offset();
  inter.dispersion = rdata.dispersion.at(0);
  inter.glmphi = rdata.phi.at(0);
  inter.thrlevels = rdata.thresholds();
  inter.trues2 = ISNAN(inter.dispersion) ? 0.0 : inter.dispersion;
  inter.btotal = 0;
  inter.marglm = inter.neq;
}

void print_model(const MODEL& inter) {
  Rprintf("INTER++++++++++++++++++++\n");
  const char* h[] = {"ntrt", "nycol", "nyfac", "keep", "distbn", "link", "lbin",
                     "nfact", "nfactp", "neq", "neqd", "N_yxz"};
  const int v[] = {inter.ntrt, inter.nycol, inter.nyfac, inter.keep, inter.distbn, inter.link,
                   inter.lbin, inter.nfact, inter.nfactp, inter.neq, inter.neqd, inter.N_yxz};
  for (const char* s : h) Rprintf("%5s", s);
  Rprintf("\n");
  for (int x : v) Rprintf("%5d", x);
  Rprintf("\n");
  Rprintf("thrlevels: %d\n", inter.thrlevels);
  Rprintf("plusnn:");
  for (int p : inter.plusnn) Rprintf(" %d", p);
  Rprintf("\n");
  Rprintf("%50s %5s %5s\n", "inter[1:4]", "flev", "nlev");
  for (int i = 0; i < inter.nfact; ++i) {
    const int* t = &term_word(inter.P_inter, i + 1, TermWord::Code);
    Rprintf("%3d %-26s %5d %5d %5d %5d %5d %5d\n", i + 1,
            inter.factor_names[static_cast<std::size_t>(i)].c_str(), t[0], t[1], t[2], t[3],
            inter.P_flevel[i], inter.P_nlev[i]);
  }
  for (int i = 0; i < inter.nfactp; ++i)
    Rprintf("%5d %5d %8.2f\n", inter.P_neword[i], inter.P_submds[i],
            inter.P_faconst[inter.P_neword[i] - 1]);
  Rprintf("Eqhigh:");
  for (int e : inter.eqhigh) Rprintf(" %d", e);
  Rprintf("\n");
  Rprintf("Data summary (min, mean, max, nnmiss):\n");
  for (int j = 0; j < inter.lbin; ++j) {
    const double* s = &inter.summry[static_cast<std::size_t>(_summry * j)];
    Rprintf("%20s%8.2f%8.2f%8.2f%8.2f\n", inter.data_names[static_cast<std::size_t>(j)].c_str(),
            s[0], s[1], s[2], s[3]);
  }
}

}  // namespace tamzel_r

// Completing the result list after the fit: the solution labels, the dense
// and sparse blocks of the inverse coefficient matrix, the trace matrix, the
// final parameters and their codes, the linear predictors, the names of the
// components, and the record vectors spread back over all records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "fit/fit.h"
#include "predict/predict.h"
#include "results/results.h"
#include "services/large_buffer.h"
#include "services/services.h"
#include "setup/setup.h"
#include "workspace_views.h"

namespace tamzel_r {

std::string implode(const std::vector<std::string>& texts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

std::vector<std::vector<int>> cartesian(const std::vector<int>& levels) {
  std::vector<std::vector<int>> out;
  std::vector<int> idx(levels.size(), 0);
  for (int l : levels)
    if (l < 1) return out;
  for (;;) {
    out.push_back(idx);
    int k = static_cast<int>(levels.size()) - 1;
    while (k >= 0 && ++idx[static_cast<std::size_t>(k)] >= levels[static_cast<std::size_t>(k)]) {
      idx[static_cast<std::size_t>(k)] = 0;
      --k;
    }
    if (k < 0) break;
  }
  return out;
}

void isMain(const int* inter_words, const int* nlev, int trm, std::vector<int>& fac, int nfact) {
  for (int guard = 0; guard <= nfact && trm >= 1 && trm <= nfact; ++guard) {
    const int w1 = term_word(inter_words, trm, TermWord::Code);
    const int w2 = term_word(inter_words, trm, TermWord::Second);
    if (!(w2 != 0 || nlev[trm - 1] < 1)) break;
    if (w1 < 0) break;
    isMain(inter_words, nlev, w1, fac, nfact);
    trm = w2;
  }
  if (trm >= 1 && trm <= nfact) fac.push_back(trm);  // a conditional term may end on 0
}

namespace {

// The labels of the equations, in a vector of the given type.
template <class Labels>
Labels equation_labels(MODEL& inter) {
  Labels lab(static_cast<std::size_t>(std::max(inter.neq, 0)));
  if (inter.neq <= 0) return lab;
  // Level names of a factor from the model's level list, read where they
  // stand (a factor may have a million levels): the list's names, or the
  // factor's own name when the list has none.
  struct Levels {
    SEXP v = R_NilValue;
    std::string name;
    std::size_t size() const { return v != R_NilValue ? static_cast<std::size_t>(Rf_xlength(v)) : 1; }
    std::string operator[](std::size_t i) const {
      return v != R_NilValue ? std::string(CHAR(STRING_ELT(v, static_cast<R_xlen_t>(i)))) : name;
    }
  };
  auto levels_of = [&](int f) {
    Levels out;
    out.name = inter.factor_names[static_cast<std::size_t>(f - 1)];
    SEXP v = inter.vlev == R_NilValue ? R_NilValue : elem(inter.vlev, out.name.c_str());
    if (v != R_NilValue && TYPEOF(v) == STRSXP && Rf_xlength(v) > 0) out.v = v;
    return out;
  };
  for (int k = 0; k < inter.nfact_ne12; ++k) {
    const int f = inter.P_ne12[k];
    if (f < 1 || f > inter.nfact) continue;
    int first = 1, u = 0;
    for (; u < inter.nfactp && inter.P_neword[u] != f; ++u) first += inter.rlevel[static_cast<std::size_t>(u)];
    if (u == inter.nfactp) continue;
    std::vector<int> fac;
    isMain(inter.P_inter, inter.P_nlev, f, fac, inter.nfact);
    std::vector<Levels> names;
    std::vector<int> counts;
    for (int g : fac) {
      names.push_back(levels_of(g));
      counts.push_back(static_cast<int>(names.back().size()));
    }
    // The level combinations in the order of cartesian(counts), the last
    // factor fastest, taken one at a time: a factor of a million levels
    // would otherwise hold a million small vectors at once.
    const int nl = inter.rlevel[static_cast<std::size_t>(u)];
    std::vector<int> combo(counts.size(), 0);
    bool more = std::all_of(counts.begin(), counts.end(), [](int c) { return c >= 1; });
    for (std::size_t j = 0; more && static_cast<int>(j) < nl; ++j) {
      std::vector<std::string> parts;
      for (std::size_t q = 0; q < fac.size(); ++q) {
        const std::string& fname = inter.factor_names[static_cast<std::size_t>(fac[q] - 1)];
        parts.push_back(counts[q] == 1 ? fname
                                       : fname + "_" + names[q][static_cast<std::size_t>(combo[q])]);
      }
      const std::size_t pos = static_cast<std::size_t>(first) + j;
      if (pos < lab.size()) lab[pos] = implode(parts, ":");
      int k = static_cast<int>(combo.size()) - 1;
      while (k >= 0 && ++combo[static_cast<std::size_t>(k)] >= counts[static_cast<std::size_t>(k)]) {
        combo[static_cast<std::size_t>(k)] = 0;
        --k;
      }
      more = k >= 0;
    }
  }
  return lab;
}

}  // namespace

std::vector<std::string> labSoln(MODEL& inter) {
  return equation_labels<std::vector<std::string>>(inter);
}

void Cxx(FIT& reml, OPTIONS& control, MODEL& inter, WORK& tmp) {
  const double s2 = *reml.P_sigma2;
  const double* X = tmp.x.data() + tmp.lxbase - 1;  // engine x(1)
  const int neqd = std::max(inter.neqd, 1);
  if (control.Cfixed != 0) {
    int64_t k = 0;
    for (int r = 2; r <= neqd; ++r)
      for (int c = 2; c <= r; ++c) reml.P_cfixed[k++] = s2 * X[int64_t(r) * (r - 1) / 2 + c - 1];
  }
  tmp.csparse.clear();
  if (inter.cfacnum.empty() || inter.cfacnum[0] < 1 || control.opt(Opt::InverseCells) <= 0) return;
  const InverseRows C(X, int32_view(X + control.opt(Opt::InverseCells)), neqd,
                      control.opt(Opt::InverseHeads));
  for (int t : inter.cfacnum) {
    int s = 2, u = 0;
    for (; u < inter.nfactp && inter.P_neword[u] != t; ++u) s += inter.rlevel[static_cast<std::size_t>(u)];
    if (u == inter.nfactp) continue;
    const int e = s + inter.rlevel[static_cast<std::size_t>(u)] - 1;
    if (s <= neqd) continue;
    for (int q = s; q <= e; ++q)
      C.walk(q, [&](int32_t j, double v) {
        if (j >= s && v != 0.0)
          tmp.csparse.insert(tmp.csparse.end(), {double(t), double(q - s + 1), double(j - s + 1), s2 * v});
      });
  }
}

void C_row(double* crow, int icr, int ist, int neqd, WORK& tmp, OPTIONS& control, double sigma2) {
  const double* X = tmp.x.data() + tmp.lxbase - 1;  // engine x(1)
  const int64_t R = int64_t(ist) + icr;
  if (R <= std::max(neqd, 1)) {
    for (int k = 0; k <= icr; ++k) crow[k] = sigma2 * X[R * (R - 1) / 2 + ist + k - 1];
    return;
  }
  std::fill(crow, crow + icr + 1, 0.0);
  if (control.opt(Opt::InverseCells) <= 0) return;
  const InverseRows C(X, int32_view(X + control.opt(Opt::InverseCells)), neqd,
                      control.opt(Opt::InverseHeads));
  C.walk(R, [&](int32_t j, double v) {
    if (j >= ist && v != 0.0) crow[j - ist] = sigma2 * v;
  });
}

namespace {

// The stored part of row i of a packed lower triangle (columns 0..i), one
// element below it, and the full row.
void lgrow(double* gvec, const double* giv, int64_t i) {
  std::copy(giv + i * (i + 1) / 2, giv + i * (i + 1) / 2 + i + 1, gvec);
}
double gij(const double* giv, int64_t i, int64_t j) { return giv[i * (i + 1) / 2 + j]; }  // j <= i
void grow(double* gvec, const double* giv, int64_t i, int64_t n) {
  lgrow(gvec, giv, i);
  for (int64_t k = i + 1; k < n; ++k) gvec[k] = gij(giv, k, i);
}

}  // namespace

void G_row(double* gvec, const double* giv, int irow, int nrow) { grow(gvec, giv, irow, nrow); }

void restoreMV(DATA& rdata, double* vec, int ncv, int per) {
  // Columns hold lenKeep() records of `per` rows each; the fit filled the
  // first nrow() records in data order, kept entry i being record recKeep(i).
  const int64_t P = std::max(per, 1), L = rdata.lenKeep(), N = rdata.nrow(), S = L * P;
  auto set_na = [&](int64_t rec) {
    for (int64_t c = 0; c < ncv; ++c) std::fill_n(vec + c * S + rec * P, P, NA_REAL);
  };
  if (N < L) {
    for (int64_t c = ncv - 1; c >= 0; --c)
      for (int64_t i = N - 1; i >= 0; --i) {
        const int64_t k = rdata.recKeep(static_cast<int>(i));
        if (k >= 0 && k < L) std::copy_n(vec + c * S + i * P, P, vec + c * S + k * P);
      }
    for (int64_t i = 0; i < L; ++i)
      if (!rdata.is_keep(static_cast<int>(i))) set_na(i);
  }
  const std::vector<int> mv = rdata.mvrec();
  if (!mv.empty() && mv[0] >= 0)
    for (int i : mv)
      if (i >= 0 && i < L) set_na(i);
}

namespace {

// A character vector of the texts, allocated and filled in one guarded
// call: a result names a million records or equations, and guarding every
// string on its own would cost more than making it.
template <class Texts>
SEXP strings(const Texts& v) {
  return r_safe([&] {
    SEXP s = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
      SET_STRING_ELT(s, static_cast<R_xlen_t>(i), Rf_mkChar(v[i].c_str()));
    Rf_unprotect(1);
    return s;
  });
}

// The texts "1" to "n", as R's as.character(seq_len(n)): R makes each text
// only when it is read, where making a million of them here would take a
// good part of a second of every fit.
SEXP numbered(int n) {
  return r_safe([&] {
    SEXP count = Rf_protect(Rf_ScalarInteger(std::max(n, 0)));
    SEXP call = Rf_protect(Rf_lang2(Rf_install("seq_len"), count));
    SEXP seq = Rf_protect(Rf_eval(call, R_BaseEnv));
    SEXP s = Rf_coerceVector(seq, STRSXP);
    Rf_unprotect(3);
    return s;
  });
}

void set_names(SEXP x, SEXP names) {
  Protector p;
  p(names);
  r_safe([&] {
    Rf_setAttrib(x, R_NamesSymbol, names);
    return R_NilValue;
  });
}

void set_names(SEXP x, const std::vector<std::string>& names) { set_names(x, strings(names)); }

// dim and dimnames of a matrix from its row and column names.
void matlab(SEXP x, SEXP rows, SEXP cols) {
  Protector p;
  p(rows);
  p(cols);
  SEXP dim = p(r_alloc(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(Rf_xlength(rows));
  INTEGER(dim)[1] = static_cast<int>(Rf_xlength(cols));
  SEXP dn = p(r_alloc(VECSXP, 2));
  SET_VECTOR_ELT(dn, 0, rows);
  SET_VECTOR_ELT(dn, 1, cols);
  r_safe([&] {
    Rf_setAttrib(x, R_DimSymbol, dim);
    Rf_setAttrib(x, R_DimNamesSymbol, dn);
    return R_NilValue;
  });
}

}  // namespace

// dim and dimnames of a matrix from its row and column names.
void matlab(SEXP x, const std::vector<std::string>& rows, const std::vector<std::string>& cols) {
  Protector p;
  SEXP r = p(strings(rows));
  matlab(x, r, strings(cols));
}

namespace {

// The outlier statistics as R sees them: the engine writes the record
// columns with the design rows as leading dimension, which become columns of
// the kept records, and marks statistics it could not form with the
// missing-value code, which become NA.
void outlier_columns(FIT& reml, DATA& rdata, const MODEL& inter, const OPTIONS& control,
                     const WORK& tmp) {
  // Rows of the result: the kept records times the traits (or thresholds).
  const int64_t L = int64_t(rdata.lenKeep()) * record_rows(inter), N = tmp.nrow_yxz,
                ncol = 3 * int64_t(control.aom) + 1;
  double* r = reml.P_resid;
  if (N < L)
    for (int64_t c = ncol - 1; c >= 1; --c)
      for (int64_t i = N - 1; i >= 0; --i) r[c * L + i] = r[c * N + i];
  for (int64_t k = L; k < ncol * L; ++k)
    if (r[k] == tmp.dpmv) r[k] = NA_REAL;
  for (int64_t k = inter.neq; k < (2 * int64_t(control.aom) + 1) * inter.neq; ++k)
    if (reml.P_soln[k] == tmp.dpmv) reml.P_soln[k] = NA_REAL;
}

}  // namespace

namespace {

using tamzel_r::matlab;

// What the steps of solution share: the fit's records, the result list
// and its component positions, the parameter names.
struct SolutionRun {
  FIT& reml;
  DATA& rdata;
  MODEL& inter;
  VSTRUCT& struc;
  OPTIONS& control;
  WORK& tmp;
  FIXED& known;
  SEXP result;
  const std::map<std::string, int> map;
  const int ng, nf;                 // parameters; the first traced one
  std::vector<std::string> gnames;  // the parameters' names, ng of them
};

// The iteration trace: one column per counted pass.
void trace_component(SolutionRun& run) {
  WORK& tmp = run.tmp;
  SEXP result = run.result;
  const auto& map = run.map;
  const std::vector<std::string>& gnames = run.gnames;
  const int ng = run.ng;
  const int nf = run.nf;
  Protector protect;
  int m = 0;
  for (const auto& row : tmp.trace) {
    if (row.empty() || row[0] == -1e-37) break;
    ++m;
  }
  const int n = tmp.trace.empty() ? 0 : static_cast<int>(tmp.trace[0].size());
  SEXP tr = protect(r_alloc(REALSXP, static_cast<R_xlen_t>(n) * m));
  for (int j = 0; j < m; ++j)
    std::copy(tmp.trace[static_cast<std::size_t>(j)].begin(), tmp.trace[static_cast<std::size_t>(j)].end(),
              REAL(tr) + static_cast<R_xlen_t>(j) * n);
  std::vector<std::string> rows = {"LogLik", "Sigma2", "DF", "stepsz"};
  for (int i = nf; i <= ng; ++i) rows.push_back(gnames[static_cast<std::size_t>(i - 1)]);
  rows.resize(static_cast<std::size_t>(n));
  Protector p;
  SEXP r = p(strings(rows));
  matlab(tr, r, numbered(m));
  SET_VECTOR_ELT(result, map.at("trace"), tr);
}

// Final parameters, their last change in per cent, types and constraint
// codes.  A fit whose parameters (other than rotated loadings) still move
// by more than 1 % has not converged.
void final_parameters(SolutionRun& run) {
  FIT& reml = run.reml;
  VSTRUCT& struc = run.struc;
  SEXP result = run.result;
  const auto& map = run.map;
  const std::vector<std::string>& gnames = run.gnames;
  const int ng = run.ng;
  const int nf = run.nf;
  if (largest_settling_change(struc, reml.P_prvgam, struc.gammas.data()) > 1) *reml.P_converge = 0;
  double largest = -1.0;
  for (int i = nf; i <= ng; ++i) {
    double& g = reml.P_prvgam[i - 1];
    const double nx = struc.gammas[static_cast<std::size_t>(i - 1)];
    if (std::fabs(g) > 1e-7) {
      reml.P_gampc[i - 1] = std::fabs((nx - g) / g) * 100;
      largest = std::max(largest, reml.P_gampc[i - 1]);
    } else {
      reml.P_gampc[i - 1] = NA_REAL;
    }
    g = nx;
  }
  if (largest > 1) r_warning("Some components changed by more than 1% on the last iteration.");
  for (int i = 0; i < ng; ++i) {
    reml.P_tgamma[i] = struc.tgamma[static_cast<std::size_t>(i)];
    reml.P_gcstr[i] = struc.rgmstr[static_cast<std::size_t>(i)];
  }
  for (const char* c : {"gammas", "gammas.type", "gammas.con", "gammas.pc"})
    set_names(VECTOR_ELT(result, map.at(c)), gnames);
}

// The scores (option `score`) and the final AI matrix.
void scores_and_ai(SolutionRun& run) {
  FIT& reml = run.reml;
  OPTIONS& control = run.control;
  WORK& tmp = run.tmp;
  FIXED& known = run.known;
  SEXP result = run.result;
  const auto& map = run.map;
  const std::vector<std::string>& gnames = run.gnames;
  const int ng = run.ng;
  const int nf = run.nf;
  Protector protect;
  if (control.opt(Opt::ScoreRequest) < 1) {
    SET_VECTOR_ELT(result, map.at("score"), R_NilValue);
  } else {
    const TableArea<const double> scores = score_area(known, control);
    const int d = control.opt(Opt::DroppedParam);
    std::vector<double> v;
    std::vector<std::string> nm;
    // One score per row of the AI matrix, named after the parameters from
    // the first traced one on.
    const int nwv = *reml.P_nwv;
    for (int j = 0; d + j < scores.words && j < nwv; ++j) {
      const double a = scores[d + j];
      if (a == tmp.dpmv) break;
      v.push_back(a);
      nm.push_back(nf - 1 + j < ng ? gnames[static_cast<std::size_t>(nf - 1 + j)] : "");
    }
    SEXP sc = protect(r_alloc(REALSXP, static_cast<R_xlen_t>(v.size())));
    std::copy(v.begin(), v.end(), REAL(sc));
    set_names(sc, nm);
    SET_VECTOR_ELT(result, map.at("score"), sc);
  }
  {
    // Only the final AI matrix (nwv rows, packed) stays: the words behind it
    // hold an earlier, larger matrix (the scale row of several residual
    // sections is taken out after the matrix is formed).
    const R_xlen_t n = std::max(*reml.P_nwv, 0);
    SEXP a = VECTOR_ELT(result, map.at("ai"));
    for (R_xlen_t k = n * (n + 1) / 2; k < Rf_xlength(a); ++k) REAL(a)[k] = NA_REAL;
  }
}

// Linear predictors: the response less the residual, the offset added
// back; missing traits have neither.
void linear_predictors(SolutionRun& run) {
  FIT& reml = run.reml;
  DATA& rdata = run.rdata;
  MODEL& inter = run.inter;
  WORK& tmp = run.tmp;
  SEXP result = run.result;
  const auto& map = run.map;
  const int nk = static_cast<int>(Rf_xlength(VECTOR_ELT(result, map.at("linear.predictors"))));
  for (int i = 0; i < nk && i < tmp.nrow_yxz; ++i) {
    const double r = reml.P_resid[i];
    reml.P_linpred[i] =
        r == tmp.dpmv ? tmp.dpmv : tmp.x[static_cast<std::size_t>(tmp.kyxz + tmp.P_kdta[tmp.key + i])] - r;
  }
  // A normal model with an offset was fitted to response - offset (one row
  // per record): its linear predictors carry the offset again.
  if (!rdata.offset_targets.empty() && tmp.nrow_yxz == rdata.nrow()) {
    std::vector<double> rec(static_cast<std::size_t>(rdata.ncol()));
    for (int i = 0; i < nk && i < tmp.nrow_yxz; ++i) {
      if (reml.P_linpred[i] == tmp.dpmv) continue;
      rdata.record(i, rec.data());
      reml.P_linpred[i] += rec[static_cast<std::size_t>(rdata.offset() - 1)];
    }
  }
  // With several traits a missing trait value has neither a residual nor a
  // linear predictor.
  if (inter.ntrt >= 2)
    for (int i = 0; i < nk && i < tmp.nrow_yxz; ++i)
      if (reml.P_resid[i] == tmp.dpmv) reml.P_resid[i] = reml.P_linpred[i] = NA_REAL;
}

// The incremental sums of squares and effect counts of the terms.
void term_sums(SolutionRun& run) {
  FIT& reml = run.reml;
  MODEL& inter = run.inter;
  SEXP result = run.result;
  const auto& map = run.map;
  std::vector<std::string> terms;
  for (int i = 0; i < inter.nfactp; ++i) {
    if (inter.P_whichTrm != nullptr && inter.P_whichTrm[i] == 0) {
      reml.P_yssqu[i] = NA_REAL;
      reml.P_noeff[i] = NA_INTEGER;
    }
    terms.push_back(inter.factor_names[static_cast<std::size_t>(inter.P_neword[i] - 1)]);
  }
  set_names(VECTOR_ELT(result, map.at("yssqu")), terms);
  set_names(VECTOR_ELT(result, map.at("noeff")), terms);
}

// The Wald table: one row per dense term with effects.
void wald_component(SolutionRun& run) {
  MODEL& inter = run.inter;
  SEXP result = run.result;
  const auto& map = run.map;
  SEXP aov = VECTOR_ELT(result, map.at("aov"));
  const int32_t m = _aov, n = inter.nfactdsub;
  if (n >= 1 && Rf_xlength(aov) == static_cast<R_xlen_t>(m) * n) {
    int32_t iok = 0;
    const int32_t mn = m * n;
    trans_(REAL(aov), m, n, mn, iok);
    if (iok != 0) throw RInputError("Error in trans: " + std::to_string(iok) + "\n");
    // A term without effects (aliased with the terms fitted before it) has
    // no row: the rows are written first to last, and the unwritten rest
    // (term number 0) would read as a test of F 0 with probability 0.
    int k = 0;
    while (k < n && REAL(aov)[k] >= 1) ++k;
    if (k < n) {
      Protector p;
      SEXP kept = p(r_alloc(REALSXP, static_cast<R_xlen_t>(k) * m));
      for (int c = 0; c < m; ++c)
        for (int r = 0; r < k; ++r)
          REAL(kept)[static_cast<R_xlen_t>(c) * k + r] = REAL(aov)[static_cast<R_xlen_t>(c) * n + r];
      SET_VECTOR_ELT(result, map.at("aov"), kept);
      aov = kept;
    }
    std::vector<std::string> rows;
    for (int r = 0; r < k; ++r) {
      const int t = static_cast<int>(REAL(aov)[r]);
      rows.push_back(t >= 1 && t <= inter.nfact ? inter.factor_names[static_cast<std::size_t>(t - 1)]
                                                : "<NA>");
    }
    matlab(aov, rows, {"id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"});
  }
}

// Record vectors back over all records, with the outlier columns.
void record_vectors(SolutionRun& run) {
  FIT& reml = run.reml;
  DATA& rdata = run.rdata;
  MODEL& inter = run.inter;
  OPTIONS& control = run.control;
  WORK& tmp = run.tmp;
  SEXP result = run.result;
  const auto& map = run.map;
  const int per = record_rows(inter);
  restoreMV(rdata, reml.P_linpred, 1, per);
  restoreMV(rdata, reml.P_hat, 1, per);
  if (control.aom > 0) outlier_columns(reml, rdata, inter, control, tmp);
  restoreMV(rdata, reml.P_resid, 3 * control.aom + 1, per);
  {
    SEXP r = VECTOR_ELT(result, map.at("residuals"));
    const int ncol = 3 * control.aom + 1;
    const int nr = static_cast<int>(Rf_xlength(r) / std::max(ncol, 1));
    std::vector<std::string> cols = {"e", "rinvE", "stdCondRes"};
    while (static_cast<int>(cols.size()) < ncol) cols.push_back("?");
    cols.resize(static_cast<std::size_t>(ncol));
    Protector p;
    SEXP rn = p(numbered(nr));
    matlab(r, rn, strings(cols));
  }
}

// The sparse inverse blocks asked for (CfacNum).
void sparse_inverse_blocks(SolutionRun& run) {
  MODEL& inter = run.inter;
  WORK& tmp = run.tmp;
  SEXP result = run.result;
  const auto& map = run.map;
  Protector protect;
  if (!inter.cfacnum.empty() && inter.cfacnum[0] >= 1) {
    const int n = static_cast<int>(tmp.csparse.size() / 4);
    SEXP cs = protect(r_alloc(REALSXP, static_cast<R_xlen_t>(n) * 3));
    std::vector<std::string> rows;
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < 3; ++c) REAL(cs)[r + static_cast<R_xlen_t>(c) * n] = tmp.csparse[4 * r + 1 + c];
      const int t = static_cast<int>(tmp.csparse[4 * r]);
      rows.push_back(t >= 1 && t <= inter.nfact ? inter.factor_names[static_cast<std::size_t>(t - 1)] : "");
    }
    matlab(cs, rows, {"row", "column", "Cij"});
    SET_VECTOR_ELT(result, map.at("Csparse"), cs);
    tmp.csparse.clear();
  }
}

// Labels of the coefficients and of the variances of the solutions.
void coefficient_labels(SolutionRun& run) {
  MODEL& inter = run.inter;
  OPTIONS& control = run.control;
  SEXP result = run.result;
  const auto& map = run.map;
  SEXP co = VECTOR_ELT(result, map.at("coefficients"));
  std::vector<std::string> cols = {"bu", "ginvU", "stdCondBlup"};
  cols.resize(static_cast<std::size_t>(2 * control.aom + 1));
  // One vector of labels names the rows of the coefficients and the
  // variances of the solutions.
  Protector p;
  // One label per equation: tens of megabytes at a million equations, taken
  // from the blocks the fit's passes gave back rather than from fresh pages.
  SEXP labels = p(strings(equation_labels<HugePageVector<std::string>>(inter)));
  SEXP c = p(strings(cols));
  matlab(co, labels, c);
  set_names(VECTOR_ELT(result, map.at("vcoeff")), labels);
}

// Stratum variance table: a matrix when it was formed, else one NA.
void stratum_variances(SolutionRun& run) {
  FIT& reml = run.reml;
  WORK& tmp = run.tmp;
  SEXP result = run.result;
  const auto& map = run.map;
  const std::vector<std::string>& gnames = run.gnames;
  const int ng = run.ng;
  Protector protect;
  const int n = *reml.P_nwv;
  const auto& a = tmp.appstvar;
  const bool formed = n >= 1 && a.size() == static_cast<std::size_t>(n) * (n + 3) &&
                      std::any_of(a.begin(), a.end(), [](double v) { return v != 0.0; });
  SEXP st = R_NilValue;
  if (formed) {
    st = protect(r_alloc_matrix(REALSXP, n, n + 3));
    std::copy(a.begin(), a.end(), REAL(st));
    std::vector<std::string> rows, cols = {"Term", "df", "Variance"};
    for (int k = 0; k < n; ++k) {
      const int t = static_cast<int>(a[static_cast<std::size_t>(k)]);
      rows.push_back(t >= 1 && t <= ng ? gnames[static_cast<std::size_t>(t - 1)] : "");
    }
    for (const auto& r : rows) cols.push_back(r);
    matlab(st, rows, cols);
  } else {
    st = protect(r_alloc(REALSXP, 1));
    REAL(st)[0] = NA_REAL;
  }
  SET_VECTOR_ELT(result, map.at("appstvar"), st);
}

}  // namespace

// Reads: the fit's records after the loop (parameters, trace, scores,
// residuals, the Wald table, the sparse inverse, the stratum variances).
// Writes: the components of `result` that the engine did not fill, their
// names and dimensions, the record vectors spread back over all records.
// Faults: an R error when the Wald table cannot be transposed.
void solution(FIT& reml, DATA& rdata, MODEL& inter, VSTRUCT& struc, OPTIONS& control, WORK& tmp,
              FIXED& known, SEXP result) {
  SolutionRun r{reml, rdata, inter, struc, control, tmp, known, result, sexpfit_map(), struc.ngamma,
                struc.nfrstg, struc.gnames};
  r.gnames.resize(static_cast<std::size_t>(std::max(r.ng, 0)));
  trace_component(r);
  final_parameters(r);
  scores_and_ai(r);
  linear_predictors(r);
  term_sums(r);
  wald_component(r);
  record_vectors(r);
  sparse_inverse_blocks(r);
  coefficient_labels(r);
  stratum_variances(r);
}

}  // namespace tamzel_r

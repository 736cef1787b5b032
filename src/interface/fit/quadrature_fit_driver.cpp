#include "fit/quadrature_fit_driver.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "constants.h"
#include "fit/glm_passes.h"
#include "hooks.h"
#include "iteration/quadrature_fit.h"
#include "predict/predict.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

std::string refusal(const OPTIONS& control) {
  return "aiOptions: key 'ghq' (factor '" + control.ghq_factor + "', " +
         std::to_string(control.ghq_points) + " points): ";
}

}  // namespace

int quadrature_term(const MODEL& inter, const VSTRUCT& struc, const OPTIONS& control) {
  if (control.ghq_points == 0) return -1;
  const std::string why = refusal(control);
  if (!is_generalized(inter) || (inter.distbn != 2 && inter.distbn != 3))
    throw RInputError(why + "quadrature takes a binomial or Poisson model");
  if (inter.ntrt != 1) throw RInputError(why + "quadrature takes a model of one trait");
  int term = -1;
  for (int k = 0; k < inter.nfactp; ++k) {
    const int f = inter.P_neword[k];
    if (f >= 1 && f <= static_cast<int>(inter.factor_names.size()) &&
        inter.factor_names[static_cast<std::size_t>(f - 1)] == control.ghq_factor)
      term = k;
  }
  if (term < 0) throw RInputError(why + "the grouping factor is not a term of the model");
  auto code = [&](int k) {
    return static_cast<std::size_t>(k) < struc.tyfact.size() ? struc.tyfact[static_cast<std::size_t>(k)] : 0;
  };
  const int c = code(term);
  if (c == 0) throw RInputError(why + "the grouping factor is a fixed term, not a random intercept");
  if (c < 0 || c >= _tyfact || c > struc.ngamma)
    throw RInputError(why + "the grouping factor has a structured variance model; quadrature takes a "
                      "random intercept with one variance (a scaled identity)");
  // The quadrature integrates records that are independent given the
  // random term: a residual structure that correlates them (or gives them
  // parameters of their own) would be fitted by the PQL passes alone while
  // the quadrature ignored it.
  int first_residual = struc.nstruc + 1;
  for (int j = 0; j < struc.nsect; ++j)
    if (static_cast<std::size_t>(3 * j + 2) < struc.nrsect.size() &&
        section_word(struc.nrsect.data(), j + 1, SectionWord::FirstStruc) >= 1)
      first_residual = std::min(first_residual,
                                section_word(struc.nrsect.data(), j + 1, SectionWord::FirstStruc));
  for (int k = first_residual - 1; k < struc.nstruc; ++k) {
    const std::vector<int> rec(struc.struc.begin() + static_cast<std::ptrdiff_t>(_struc) * k,
                               struc.struc.begin() + static_cast<std::ptrdiff_t>(_struc) * (k + 1));
    if (word(rec, Word::Class) < 1) continue;
    throw RInputError(why + "the quadrature integrates records that are independent given the "
                      "random term; the residual has the " + structure_label(rec) + " structure " +
                      struc.snames[static_cast<std::size_t>(k)] +
                      ", which it cannot take (fit a structured residual without 'ghq')");
  }
  for (int k = 0; k < inter.nfactp; ++k) {
    if (k == term || code(k) == 0) continue;
    const int f = inter.P_neword[k];
    const std::string name = f >= 1 && f <= static_cast<int>(inter.factor_names.size())
                                 ? inter.factor_names[static_cast<std::size_t>(f - 1)]
                                 : std::to_string(f);
    throw RInputError(why + "quadrature integrates over one random term; the model has a second "
                      "random term '" + name + "'");
  }
  return term;
}

namespace {

// The quadrature of one fit: its term, the prediction area as it stood
// before the loop (the final pass consumes the prediction design), the model
// of the records, the quadrature estimates, and what the pass at those
// estimates sets aside.  One per module, started afresh by every fit.
struct QuadratureRun {
  enum class Stage { kOff, kMaximise, kPass };
  Stage stage = Stage::kOff;
  int term = -1;
  std::vector<double> xp;
  int lenpd = 0;  // option slot 21: prediction design cells in use
  int first = 0, levels = 0;  // the group effects' equations
  std::size_t gi = 0;         // the group variance in gammas
  double gamma = 0.0;         // its quadrature value
  std::vector<int> fixed;     // the fixed equations that the rows use
  std::vector<int> kept;      // those estimated, one per column of the model
  QuadModel m;
  QuadFit fit;
  // The parameters of the pass, their codes and the step size before it.
  std::vector<double> held;
  std::vector<int32_t> codes;
  double stepsz = 1.0;
};
QuadratureRun run;

// The model of the records: response, total, offset, group and the design
// values of the fixed equations that the fit found estimable (nonzero
// solution variance), checked once more for dependence in equation order.
void quadrature_model(const FIT& reml, const MODEL& inter, const OPTIONS& control, WORK& tmp) {
  const std::string why = refusal(control);
  const int neq = inter.neq;
  run.first = 2;
  for (int k = 0; k < run.term; ++k) run.first += inter.rlevel[static_cast<std::size_t>(k)];
  run.levels = inter.rlevel[static_cast<std::size_t>(run.term)];
  const int first = run.first, last = first + run.levels - 1;
  const double* yxz = tmp.x.data() + tmp.kyxz;
  const int32_t* cols = tmp.P_kdta + tmp.kfbase;
  const int32_t* keyd = tmp.P_kdta + tmp.key;
  const int32_t* keyn = tmp.P_kdta + tmp.keyn;
  const int nrow = tmp.nrow_yxz;
  // The fixed equations that the rows use, in equation order.
  std::vector<int> col_of(static_cast<std::size_t>(neq) + 1, -1);
  for (int r = 0; r < nrow; ++r)
    for (std::int64_t i = static_cast<std::int64_t>(keyd[r]) + 1;; ++i) {
      const int e = cols[i];
      if (e <= 1 || e > neq) break;
      if (e < first || e > last) col_of[static_cast<std::size_t>(e)] = 0;
    }
  run.fixed.clear();
  for (int e = 2; e <= neq; ++e)
    if (col_of[static_cast<std::size_t>(e)] == 0) {
      col_of[static_cast<std::size_t>(e)] = static_cast<int>(run.fixed.size());
      run.fixed.push_back(e);
    }
  const int p = static_cast<int>(run.fixed.size());
  QuadModel m;
  m.family = inter.distbn;
  m.link = inter.link;
  m.n = nrow;
  m.p = p;
  m.groups = run.levels;
  m.y.assign(static_cast<std::size_t>(nrow), 0.0);
  m.N.assign(static_cast<std::size_t>(nrow), 0.0);
  m.offset.assign(static_cast<std::size_t>(nrow), 0.0);
  m.group.assign(static_cast<std::size_t>(nrow), 0);
  m.X.assign(static_cast<std::size_t>(nrow) * static_cast<std::size_t>(p), 0.0);
  constexpr double kMissing = -1e-37;
  double* dvec = tmp.dvec.data();
  for (int r = 0; r < nrow; ++r) {
    const std::size_t ri = static_cast<std::size_t>(r);
    int32_t rec = keyn[r], lb = inter.lbin;
    rstore_(tmp.x.data(), lb, dvec + 1, rec);
    double y = dvec[inter.nycol];
    double N = inter.wtcol > 0 ? dvec[inter.wtcol] : 1.0;
    if (N == kMissing || N < 0.0) N = 0.0;  // a missing or negative weight is 0
    if (y == kMissing) N = 0.0, y = 0.0;
    if (inter.btotal == -1 && N > 0.0) y /= N;
    m.y[ri] = y;
    m.N[ri] = N;
    m.offset[ri] = inter.offsetcol > 0 ? dvec[inter.offsetcol] : 0.0;
    int ngroup = 0;
    for (std::int64_t i = static_cast<std::int64_t>(keyd[r]) + 1;; ++i) {
      const int e = cols[i];
      if (e <= 1 || e > neq) break;
      if (e >= first && e <= last) {
        if (yxz[i] != 1.0) throw RInputError(why + "the grouping factor must enter the design as a random intercept");
        m.group[ri] = e - first;
        ++ngroup;
      } else {
        m.X[ri * static_cast<std::size_t>(p) + static_cast<std::size_t>(col_of[static_cast<std::size_t>(e)])] += yxz[i];
      }
    }
    if (ngroup != 1 && N > 0.0)
      throw RInputError(why + text("record %d does not fall in exactly one level of the grouping factor", rec));
  }
  // The equations the fit found aliased stay at zero, so that the estimates
  // are those of the fit's own parameterisation; a column that depends on
  // earlier ones all the same (Cholesky of X'X in equation order, a
  // vanishing pivot) stays at zero too.
  std::vector<double> A(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), 0.0);
  for (int r = 0; r < nrow; ++r) {
    if (m.N[static_cast<std::size_t>(r)] <= 0.0) continue;
    const double* xr = m.X.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(p);
    for (int i = 0; i < p; ++i)
      if (xr[i] != 0.0)
        for (int j = 0; j <= i; ++j) A[static_cast<std::size_t>(i * p + j)] += xr[i] * xr[j];
  }
  std::vector<int> keep;
  {
    std::vector<double> L(A.size(), 0.0);
    for (int j = 0; j < p; ++j) {
      if (reml.P_vsoln[run.fixed[static_cast<std::size_t>(j)] - 1] == 0.0) continue;
      const double diag = A[static_cast<std::size_t>(j * p + j)];
      double s = diag;
      for (int k : keep) s -= L[static_cast<std::size_t>(j * p + k)] * L[static_cast<std::size_t>(j * p + k)];
      if (!(s > 1e-9 * diag) || diag <= 0.0) continue;
      const double l = std::sqrt(s);
      L[static_cast<std::size_t>(j * p + j)] = l;
      for (int i = j + 1; i < p; ++i) {
        double v = A[static_cast<std::size_t>(i * p + j)];
        for (int k : keep) v -= L[static_cast<std::size_t>(i * p + k)] * L[static_cast<std::size_t>(j * p + k)];
        L[static_cast<std::size_t>(i * p + j)] = v / l;
      }
      keep.push_back(j);
    }
  }
  run.kept.clear();
  for (int j : keep) run.kept.push_back(run.fixed[static_cast<std::size_t>(j)]);
  run.m = m;
  run.m.p = static_cast<int>(keep.size());
  run.m.X.assign(static_cast<std::size_t>(nrow) * keep.size(), 0.0);
  for (int r = 0; r < nrow; ++r)
    for (std::size_t j = 0; j < keep.size(); ++j)
      run.m.X[static_cast<std::size_t>(r) * keep.size() + j] =
          m.X[static_cast<std::size_t>(r) * static_cast<std::size_t>(p) + static_cast<std::size_t>(keep[j])];
}

// Maximises the quadrature log-likelihood from the fit's estimates.
void quadrature_maximise(const FIT& reml, const VSTRUCT& struc, const OPTIONS& control) {
  run.gi = static_cast<std::size_t>(struc.tyfact[static_cast<std::size_t>(run.term)] - 1);
  // The group variance is a ratio to the residual variance or a variance.
  const double scale = struc.tgamma[run.gi] == Type::Ratio ? *reml.P_sigma2 : 1.0;
  run.fit = QuadFit();
  for (int e : run.kept) run.fit.beta.push_back(reml.P_soln[e - 1]);
  run.fit.sd = std::sqrt(std::max(struc.gammas[run.gi] * scale, 0.0));
  const std::string fault = aiqfit_(run.m, control.ghq_points, 200, run.fit);
  if (!fault.empty()) throw RInputError(refusal(control) + fault);
  notice("Adaptive Gauss-Hermite quadrature of %d point%s over %s: log-likelihood %.4f after %d "
         "Newton steps\n",
         control.ghq_points, control.ghq_points == 1 ? " (Laplace)" : "s", control.ghq_factor.c_str(),
         run.fit.loglik, run.fit.iterations);
  run.gamma = run.fit.sd * run.fit.sd / scale;
}

// The solutions at the quadrature estimates: the fixed effects (zero where
// aliased) and the conditional modes of the group effects.
void put_solutions(FIT& reml) {
  for (int e : run.fixed) reml.P_soln[e - 1] = 0.0;
  for (std::size_t j = 0; j < run.kept.size(); ++j) reml.P_soln[run.kept[j] - 1] = run.fit.beta[j];
  for (int g = 0; g < run.levels; ++g)
    reml.P_soln[run.first + g - 1] = run.fit.mode[static_cast<std::size_t>(g)];
}

// The pass at the quadrature estimates: the group variance at its quadrature
// value, the solutions at the quadrature estimates (from which the GLM step
// forms the working variates and weights), one GLM pass, and the prediction
// area as it was before the loop.  The pass forms the AI matrix and the
// inverse at the parameters as they are; its update of them is set aside
// afterwards (holding them by code F would take them out of the AI matrix).
void set_up_pass(FIT& reml, VSTRUCT& struc, OPTIONS& control, PREDICT& xtab, WORK& tmp) {
  put_solutions(reml);
  struc.gammas[run.gi] = run.gamma;
  run.held = struc.gammas;
  run.codes = struc.rgmstr;
  run.stepsz = control.stepsz;
  tmp.iloop = 1;
  if (!run.xp.empty() && run.xp.size() <= xtab.xp.size()) {
    std::copy(run.xp.begin(), run.xp.end(), xtab.xp.begin());
    control.opt(Opt::Lenpd) = run.lenpd;
  }
}

// Incremental sums of squares of the terms of the dense block at solutions
// b, from the block's inverse C left by the final pass: with M = C^-1 over the
// estimable equations, eliminated from the last to the first as the
// absorption does (pivot d, multipliers l of the earlier equations), equation
// R adds d (b_R + sum l b)^2 to its term.
void dense_sums_of_squares(FIT& reml, const MODEL& inter, const WORK& tmp) {
  const int neqd = inter.neqd;
  const double* X = tmp.x.data() + tmp.lxbase - 1;  // engine x(1)
  auto C = [&](int f, int g) { return X[static_cast<std::int64_t>(f) * (f - 1) / 2 + g - 1]; };
  std::vector<int> eq;
  for (int e = 2; e <= neqd; ++e)
    if (reml.P_vsoln[e - 1] != 0.0) eq.push_back(e);
  const std::size_t n = eq.size();
  // The term of each dense equation (terms in equation order from 2).
  std::vector<int> term_of(static_cast<std::size_t>(std::max(neqd, 1)) + 1, -1);
  std::vector<bool> dense_term(static_cast<std::size_t>(inter.nfactp), false);
  for (int k = 0, e = 2; k < inter.nfactp; ++k) {
    const int rl = inter.rlevel[static_cast<std::size_t>(k)];
    if (rl > 0 && e + rl - 1 <= neqd) {
      dense_term[static_cast<std::size_t>(k)] = true;
      for (int q = e; q < e + rl; ++q) term_of[static_cast<std::size_t>(q)] = k;
    }
    e += rl;
  }
  // M = C^-1 (Cholesky of C, then the inverse of the factor).
  std::vector<double> L(n * n, 0.0), M(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double s = C(eq[j], eq[j]);
    for (std::size_t k = 0; k < j; ++k) s -= L[j * n + k] * L[j * n + k];
    if (!(s > 0.0)) return;  // not positive definite: the pass's sums stand
    L[j * n + j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = C(eq[i], eq[j]);
      for (std::size_t k = 0; k < j; ++k) v -= L[i * n + k] * L[j * n + k];
      L[i * n + j] = v / L[j * n + j];
    }
  }
  std::vector<double> Li(n * n, 0.0);  // L^-1, lower triangular
  for (std::size_t j = 0; j < n; ++j) {
    Li[j * n + j] = 1.0 / L[j * n + j];
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = 0.0;
      for (std::size_t k = j; k < i; ++k) v -= L[i * n + k] * Li[k * n + j];
      Li[i * n + j] = v / L[i * n + i];
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0.0;
      for (std::size_t k = i; k < n; ++k) v += Li[k * n + i] * Li[k * n + j];
      M[i * n + j] = M[j * n + i] = v;
    }
  for (int k = 0; k < inter.nfactp; ++k)
    if (dense_term[static_cast<std::size_t>(k)]) reml.P_yssqu[k] = 0.0;
  for (std::size_t R = n; R-- > 0;) {
    const double d = M[R * n + R];
    if (!(d > 0.0)) continue;
    double s = reml.P_soln[eq[R] - 1];
    for (std::size_t m = 0; m < R; ++m) s += M[R * n + m] / d * reml.P_soln[eq[m] - 1];
    const int t = term_of[static_cast<std::size_t>(eq[R])];
    if (t >= 0) reml.P_yssqu[t] += d * s * s;
    for (std::size_t a = 0; a < R; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        M[a * n + b] -= M[R * n + a] * M[R * n + b] / d;
        M[b * n + a] = M[a * n + b];
      }
  }
}

// The predicted values p'b at the result's solutions, from the prediction
// design as it stood before the pass (one list of (value, coefficient) cells
// per equation); their variances stay those of the pass.
void predicted_values(const FIT& reml, const MODEL& inter, PREDICT& xtab) {
  if (run.xp.empty() || xtab.npvals <= 0) return;
  // The values and the design cells (two words each) must lie inside the
  // prediction area and its copy.
  if (xtab.lxbvrb < 1 ||
      static_cast<std::size_t>(xtab.lxbvrb - 1) + static_cast<std::size_t>(xtab.npvals) > xtab.xp.size() ||
      xtab.lpdbase < 0 || run.lenpd < 0 ||
      static_cast<std::size_t>(xtab.lpdbase) + 2 * static_cast<std::size_t>(run.lenpd) > run.xp.size())
    return;
  double* values = xtab.xp.data() + xtab.lxbvrb - 1;
  if (values[0] == kPredictionPending || values[0] == kPredictionFailed) return;
  int32_t lenpd = run.lenpd, eqwk = 0;
  const DesignStore store{run.xp.data() + xtab.lpdbase, &eqwk, lenpd, xtab.mxlenpd};
  std::fill(values, values + xtab.npvals, 0.0);
  for (int e = 2; e <= inter.neq; ++e) {
    const double b = reml.P_soln[e - 1];
    for (std::int64_t c = e, walked = 0; c >= 1 && c <= lenpd && walked <= lenpd; ++walked) {
      const int32_t k = store.value(c);
      if (k < 1 || k > xtab.npvals) break;
      values[k - 1] += store.coef(c) * b;
      c = store.next(c);
    }
  }
}

// After the pass: the incremental sums of squares and the predicted values
// at the quadrature solutions, then the result's fixed effects and their
// variances, the conditional modes and their variances, the group variance,
// the log-likelihood, the residuals against the quadrature linear predictors
// and the parameters, their codes and the step size as before the pass.
void write_back(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control, PREDICT& xtab,
                WORK& tmp) {
  put_solutions(reml);
  dense_sums_of_squares(reml, inter, tmp);
  predicted_values(reml, inter, xtab);
  for (std::size_t j = 0; j < run.kept.size(); ++j)
    reml.P_vsoln[run.kept[j] - 1] = run.fit.cov[j * (j + 1) / 2 + j];
  for (int g = 0; g < run.levels; ++g)
    reml.P_vsoln[run.first + g - 1] = run.fit.cvar[static_cast<std::size_t>(g)];
  struc.rgmstr = run.codes;
  struc.gammas = run.held;
  std::copy(run.held.begin(),
            run.held.begin() + std::min<std::ptrdiff_t>(struc.ngamma, static_cast<std::ptrdiff_t>(run.held.size())),
            reml.P_prvgam);
  control.stepsz = run.stepsz;
  *reml.P_loglik = run.fit.loglik;
  // Residuals against the quadrature linear predictors (the linear
  // predictors of the result are the working variates less the residuals).
  const double* yxz = tmp.x.data() + tmp.kyxz;
  const int32_t* keyd = tmp.P_kdta + tmp.key;
  const std::size_t p = run.kept.size();
  for (int r = 0; r < tmp.nrow_yxz; ++r) {
    if (reml.P_resid[r] == tmp.dpmv) continue;
    const std::size_t ri = static_cast<std::size_t>(r);
    double eta = run.fit.mode[static_cast<std::size_t>(run.m.group[ri])];
    for (std::size_t j = 0; j < p; ++j) eta += run.m.X[ri * p + j] * run.fit.beta[j];
    reml.P_resid[r] = yxz[keyd[r]] - eta;
  }
}

}  // namespace

void quadrature_begin(int term, OPTIONS& control, const PREDICT& xtab) {
  run = QuadratureRun();
  if (term < 0) return;
  run.term = term;
  run.stage = QuadratureRun::Stage::kMaximise;
  if (xtab.npvals > 0 && xtab.lxpbase > 0 &&
      static_cast<std::size_t>(xtab.lxpbase) <= xtab.xp.size()) {
    run.xp.assign(xtab.xp.begin(), xtab.xp.begin() + xtab.lxpbase);
    run.lenpd = control.opt(Opt::Lenpd);
  }
}

bool quadrature_after_loop(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control,
                           PREDICT& xtab, WORK& tmp) {
  using Stage = QuadratureRun::Stage;
  if (run.stage == Stage::kMaximise && control.aodev == 0) {
    quadrature_model(reml, inter, control, tmp);
    quadrature_maximise(reml, struc, control);
    set_up_pass(reml, struc, control, xtab, tmp);
    run.stage = Stage::kPass;
    return true;
  }
  if (run.stage == Stage::kPass) {
    write_back(reml, inter, struc, control, xtab, tmp);
    run = QuadratureRun();
  }
  return false;
}

}  // namespace tamzel_r

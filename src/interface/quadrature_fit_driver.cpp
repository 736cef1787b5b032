/*
 * Replaces the estimates of a generalized fit that has one random intercept with those of adaptive
 * Gauss-Hermite quadrature. quadrature_term vets the model and yields the position of the grouping
 * term. quadrature_refit uses that position as an index without checking it, so it must not be
 * given the -1 that means quadrature is off. The refit rebuilds a dense model from the sparse rows
 * in the work area, drops aliased fixed columns, runs aiqfit_ from the current estimates and
 * writes the outcome back into reml and struc.
 */
#include "quadrature_fit_driver.h"

#include <cmath>
#include <string>
#include <vector>

#include "constants.h"
#include "glm_passes.h"
#include "hooks.h"
#include "input_readers.h"
#include "iteration/quadrature_fit.h"
#include "rboundary.h"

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
    // Entries of P_neword are 1-based positions in factor_names; values outside that range are
    // passed over here. If several terms match the name, the last one wins.
    if (f >= 1 && f <= static_cast<int>(inter.factor_names.size()) &&
        inter.factor_names[static_cast<std::size_t>(f - 1)] == control.ghq_factor)
      term = k;
  }
  if (term < 0) throw RInputError(why + "the grouping factor is not a term of the model");
  // A term beyond the end of tyfact reads as 0, which counts as fixed.
  auto code = [&](int k) {
    return static_cast<std::size_t>(k) < struc.tyfact.size() ? struc.tyfact[static_cast<std::size_t>(k)] : 0;
  };
  const int c = code(term);
  if (c == 0) throw RInputError(why + "the grouping factor is a fixed term, not a random intercept");
  // A code that passes is a 1-based index into the variance parameters; quadrature_refit subtracts
  // 1 from it to reach gammas and tgamma.
  if (c < 0 || c >= _tyfact || c > struc.ngamma)
    throw RInputError(why + "the grouping factor has a structured variance model; quadrature takes a "
                      "random intercept with one variance (a scaled identity)");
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

void quadrature_refit(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control, WORK& tmp,
                      int term) {
  const std::string why = refusal(control);
  const int neq = inter.neq;
  // Equation numbers start at 2 because a number of 1 or less ends a row's list. If the terms
  // before this one have 1 and 3 levels, first is 2 + 1 + 3 = 6, and with 4 levels of its own last
  // is 9.
  int first = 2;
  for (int k = 0; k < term; ++k) first += inter.rlevel[static_cast<std::size_t>(k)];
  const int levels = inter.rlevel[static_cast<std::size_t>(term)];
  const int last = first + levels - 1;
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
      // The 0 only marks the equation as used; the next loop replaces it with the column number in
      // X. Equations no row uses stay at -1 and get no column.
      if (e < first || e > last) col_of[static_cast<std::size_t>(e)] = 0;
    }
  std::vector<int> eq_of;
  for (int e = 2; e <= neq; ++e)
    if (col_of[static_cast<std::size_t>(e)] == 0) {
      col_of[static_cast<std::size_t>(e)] = static_cast<int>(eq_of.size());
      eq_of.push_back(e);
    }
  const int p = static_cast<int>(eq_of.size());
  QuadModel m;
  m.family = inter.distbn;
  m.link = inter.link;
  m.n = nrow;
  m.p = p;
  m.groups = levels;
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
    if (N == kMissing) N = 0.0;
    // A record with a missing response or weight keeps its row, so that row numbers still match
    // keyd and P_resid, but its zero N takes it out of the checks and of X'X.
    if (y == kMissing) N = 0.0, y = 0.0;
    // With btotal at -1 the response is a count and becomes a proportion: 3 out of N = 10 gives
    // 0.3. The guard avoids dividing by a zero N.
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
    // Rows with zero N may lack a level; they then keep group 0 from the initial fill.
    if (ngroup != 1 && N > 0.0)
      throw RInputError(why + text("record %d does not fall in exactly one level of the grouping factor", rec));
  }
  // Fixed equations aliased with earlier ones are left at zero: Cholesky
  // of X'X in equation order, dropping columns whose pivot vanishes.
  std::vector<double> A(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), 0.0);
  for (int r = 0; r < nrow; ++r) {
    if (m.N[static_cast<std::size_t>(r)] <= 0.0) continue;
    const double* xr = m.X.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(p);
    // Only the lower triangle of X'X is filled, which is all the factorization below reads.
    for (int i = 0; i < p; ++i)
      if (xr[i] != 0.0)
        for (int j = 0; j <= i; ++j) A[static_cast<std::size_t>(i * p + j)] += xr[i] * xr[j];
  }
  std::vector<int> keep;
  {
    std::vector<double> L(A.size(), 0.0);
    for (int j = 0; j < p; ++j) {
      const double diag = A[static_cast<std::size_t>(j * p + j)];
      double s = diag;
      for (int k : keep) s -= L[static_cast<std::size_t>(j * p + k)] * L[static_cast<std::size_t>(j * p + k)];
      // The test is relative to the column's own diagonal, so its scale does not matter, and the
      // negated form also drops a NaN pivot. Two equal columns (1, 1) give X'X entries of 2: the
      // first pivot is 2, the second is 2 - 2 = 0, so the second column is dropped.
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
  QuadModel mk = m;
  mk.p = static_cast<int>(keep.size());
  mk.X.assign(static_cast<std::size_t>(nrow) * keep.size(), 0.0);
  for (int r = 0; r < nrow; ++r)
    for (std::size_t j = 0; j < keep.size(); ++j)
      mk.X[static_cast<std::size_t>(r) * keep.size() + j] =
          m.X[static_cast<std::size_t>(r) * static_cast<std::size_t>(p) + static_cast<std::size_t>(keep[j])];
  // Start from the fit's estimates.
  const int gi = struc.tyfact[static_cast<std::size_t>(term)] - 1;
  // Where tgamma is 2 the parameter is a ratio to the residual variance, so it is scaled to a
  // variance here and divided back after the fit. A gamma of 0.5 with sigma2 of 2 starts at
  // variance 1, sd 1.
  const double scale = struc.tgamma[static_cast<std::size_t>(gi)] == 2 ? *reml.P_sigma2 : 1.0;
  QuadFit fit;
  for (int j : keep) fit.beta.push_back(reml.P_soln[eq_of[static_cast<std::size_t>(j)] - 1]);
  fit.sd = std::sqrt(std::max(struc.gammas[static_cast<std::size_t>(gi)] * scale, 0.0));
  // fit carries the starting values in and the estimates out. Nothing in reml or struc has been
  // changed yet, so a fault leaves the earlier estimates as they were.
  const std::string fault = aiqfit_(mk, control.ghq_points, 200, fit);
  if (!fault.empty()) throw RInputError(why + fault);
  notice("Adaptive Gauss-Hermite quadrature of %d point%s over %s: log-likelihood %.4f after %d "
         "Newton steps\n",
         control.ghq_points, control.ghq_points == 1 ? " (Laplace)" : "s", control.ghq_factor.c_str(),
         fit.loglik, fit.iterations);
  // The result: fixed effects and their variances, the conditional modes and
  // variances of the group effects, the group variance, the log-likelihood.
  for (int e : eq_of) reml.P_soln[e - 1] = 0.0;
  for (std::size_t j = 0; j < keep.size(); ++j) {
    const int e = eq_of[static_cast<std::size_t>(keep[j])];
    reml.P_soln[e - 1] = fit.beta[j];
    // cov is a packed lower triangle stored by rows, so the diagonal elements sit at 0, 2, 5 and
    // so on.
    reml.P_vsoln[e - 1] = fit.cov[j * (j + 1) / 2 + j];
  }
  for (int g = 0; g < levels; ++g) {
    reml.P_soln[first + g - 1] = fit.mode[static_cast<std::size_t>(g)];
    reml.P_vsoln[first + g - 1] = fit.cvar[static_cast<std::size_t>(g)];
  }
  const double gamma = fit.sd * fit.sd / scale;
  struc.gammas[static_cast<std::size_t>(gi)] = gamma;
  reml.P_prvgam[gi] = gamma;
  *reml.P_loglik = fit.loglik;
  // Residuals against the new linear predictors (the linear predictors of
  // the result are the working variates less the residuals).
  for (int r = 0; r < nrow; ++r) {
    // Residuals equal to the dpmv marker are left as they are.
    if (reml.P_resid[r] == tmp.dpmv) continue;
    double eta = fit.mode[static_cast<std::size_t>(m.group[static_cast<std::size_t>(r)])];
    for (std::size_t j = 0; j < keep.size(); ++j)
      eta += mk.X[static_cast<std::size_t>(r) * keep.size() + j] * fit.beta[j];
    // The entry at keyd[r] itself holds the working variate, which is why the walks over a row's
    // equations start one place later.
    reml.P_resid[r] = yxz[keyd[r]] - eta;
  }
}

}  // namespace tamzel_r

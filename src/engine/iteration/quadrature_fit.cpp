// Adaptive Gauss-Hermite quadrature of a generalized mixed model with one
// random intercept (see quadrature_fit.h).
#include "iteration/quadrature_fit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "iteration/iteration.h"

// Fills nodes and weights, each with room for k values, with the k-point rule for the standard
// normal density. Nodes come out ascending. A k outside 1 to kQuadMaxPoints returns false with
// nothing written. For k = 1 the rule is node 0 with weight 1.
bool ghrule_(const int32_t& k, double* nodes, double* weights) {
  if (k < 1 || k > kQuadMaxPoints) return false;
  // These two rules are copied from quadaw_, which stores both node sets before both weight sets,
  // hence offsets 0 and 10 for the nodes and 30 and 40 for the weights.
  if (k == 10 || k == 20) {
    const double* x = quadaw_ + (k == 10 ? 0 : 10);
    const double* w = quadaw_ + (k == 10 ? 30 : 40);
    std::copy(x, x + k, nodes);
    std::copy(w, w + k, weights);
    return true;
  }
  // Roots of the orthonormal Hermite polynomial of degree k (weight
  // exp(-x^2)) by Newton's method from the usual asymptotic starts; the
  // standard normal rule is sqrt(2) x with weights divided by sqrt(pi).
  const double pim4 = 0.7511255444649425;  // pi^(-1/4)
  // The roots are symmetric about 0, so half of them are enough: k = 4 needs 2 and k = 5 needs 3,
  // the last of which is the middle root.
  const int32_t half = (k + 1) / 2;
  std::vector<double> x(static_cast<std::size_t>(k)), w(static_cast<std::size_t>(k));
  double z = 0.0;
  // Roots are found from the largest downwards. The order matters because z carries the previous
  // root into the next start, and the later starts also extrapolate from roots already stored in
  // x.
  for (int32_t i = 0; i < half; ++i) {
    if (i == 0)
      z = std::sqrt(2.0 * k + 1.0) - 1.85575 * std::pow(2.0 * k + 1.0, -0.16667);
    else if (i == 1)
      z -= 1.14 * std::pow(static_cast<double>(k), 0.426) / z;
    else if (i == 2)
      z = 1.86 * z - 0.86 * x[0];
    else if (i == 3)
      z = 1.91 * z - 0.91 * x[1];
    else
      z = 2.0 * z - x[static_cast<std::size_t>(i - 2)];
    double pp = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p1 = pim4, p2 = 0.0;
      // Three-term recurrence in the degree. When the loop ends, p1 is the polynomial of degree k
      // at z and p2 the one of degree k - 1, which line up for the derivative formula that
      // follows.
      for (int32_t j = 1; j <= k; ++j) {
        const double p3 = p2;
        p2 = p1;
        p1 = z * std::sqrt(2.0 / j) * p2 - std::sqrt(static_cast<double>(j - 1) / j) * p3;
      }
      // The derivative of the orthonormal polynomial of degree k is sqrt(2k) times the one of
      // degree k - 1. It serves both the Newton step and, after the last pass, the weight 2 /
      // pp^2.
      pp = std::sqrt(2.0 * k) * p2;
      const double z1 = z;
      z = z1 - p1 / pp;
      if (std::fabs(z - z1) <= 1e-15 * std::max(1.0, std::fabs(z))) break;
    }
    x[static_cast<std::size_t>(i)] = z;
    w[static_cast<std::size_t>(i)] = 2.0 / (pp * pp);
  }
  const double rpi = std::sqrt(M_PI), r2 = std::sqrt(2.0);
  for (int32_t i = 0; i < half; ++i) {
    // x[i] descending from the largest root: node k-1-i is +, node i is -.
    const double node = r2 * x[static_cast<std::size_t>(i)];
    const double weight = w[static_cast<std::size_t>(i)] / rpi;
    nodes[k - 1 - i] = node;
    nodes[i] = -node;
    weights[k - 1 - i] = weights[i] = weight;
  }
  // For odd k the two writes of the last pass hit the same element, e.g. index 2 for k = 5,
  // leaving a root that may be off by rounding. An exact 0 lets aiqloglik_ recognise the centre
  // node and reuse its value at the mode.
  if (k % 2 == 1) nodes[k / 2] = 0.0;
  return true;
}

namespace {

// Mean and its derivative of the link; the binomial mean is kept within
// machine precision of 0 and 1.
void mean_of(int32_t family, int32_t link, double eta, double& mu, double& dmu) {
  // The exponent is capped at 700 because exp overflows a double a little above 709. Any link
  // other than 2, 3 or 4 is taken as the log, so the caller must have passed aiqcheck_ first.
  switch (link) {
    case 2: {  // logit
      mu = 1.0 / (1.0 + std::exp(-eta));
      dmu = mu * (1.0 - mu);
      break;
    }
    case 3: {  // probit
      mu = 0.5 * std::erfc(-eta / std::sqrt(2.0));
      dmu = std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * M_PI);
      break;
    }
    case 4: {  // complementary log-log
      // The mean is 1 - exp(-e). Using expm1 keeps its digits when e is tiny, where the plain
      // subtraction would round to 0.
      const double e = std::exp(std::min(eta, 700.0));
      mu = -std::expm1(-e);
      dmu = std::exp(std::min(eta, 700.0) - e);
      break;
    }
    default: {  // log
      mu = std::exp(std::min(eta, 700.0));
      dmu = mu;
      break;
    }
  }
  // The bounds keep log(mu) and log1p(-mu) finite and the variance above 0, since the scoring in
  // aiqloglik_ divides by it. A logit predictor of -50 gives about 2e-22 and is raised to about
  // 2.2e-16.
  if (family == 2) {
    mu = std::min(std::max(mu, DBL_EPSILON), 1.0 - DBL_EPSILON);
    dmu = std::max(dmu, DBL_EPSILON);
  } else {
    mu = std::max(mu, DBL_MIN);
    dmu = std::max(dmu, DBL_MIN);
  }
}

// Log-likelihood of a record at mean mu, without its constant.
double loglik_of(int32_t family, double y, double N, double mu) {
  // y is a proportion and N its total, so N = 10 and y = 0.3 give 3 log(mu) + 7 log(1 - mu). For
  // the Poisson family N multiplies the whole term as a weight.
  if (family == 2) return N * (y * std::log(mu) + (1.0 - y) * std::log1p(-mu));
  return N * (y * std::log(mu) - mu);
}

// The constant of a record's log-likelihood.
double constant_of(int32_t family, double y, double N) {
  // The log binomial coefficient: N = 10 and y = 0.3 give s = 3 and log(120). It depends on no
  // parameter, so aiqloglik_ adds it once per record and not at every node.
  if (family == 2) {
    const double s = N * y;
    return std::lgamma(N + 1.0) - std::lgamma(s + 1.0) - std::lgamma(N - s + 1.0);
  }
  return -N * std::lgamma(y + 1.0);
}

// Records by group: start of each group in `order`.
void by_group(const QuadModel& m, std::vector<int32_t>& start, std::vector<int32_t>& order) {
  // A counting sort that keeps record order within a group and drops records of zero weight.
  // Counts go one place up so that the running sum turns them into starts. Three weighted records
  // in groups 1, 0, 1 give start = 0, 1, 3 and order = 1, 0, 2. A group without records has equal
  // start and end.
  start.assign(static_cast<std::size_t>(m.groups) + 1, 0);
  for (int32_t r = 0; r < m.n; ++r)
    if (m.N[static_cast<std::size_t>(r)] > 0.0) ++start[static_cast<std::size_t>(m.group[static_cast<std::size_t>(r)]) + 1];
  for (int32_t g = 0; g < m.groups; ++g) start[static_cast<std::size_t>(g) + 1] += start[static_cast<std::size_t>(g)];
  order.assign(static_cast<std::size_t>(start.back()), 0);
  // A moving copy of the starts, because start itself must stay intact for the caller.
  std::vector<int32_t> at(start.begin(), start.end() - 1);
  for (int32_t r = 0; r < m.n; ++r)
    if (m.N[static_cast<std::size_t>(r)] > 0.0)
      order[static_cast<std::size_t>(at[static_cast<std::size_t>(m.group[static_cast<std::size_t>(r)])]++)] = r;
}

}  // namespace

// Returns an empty string when the model can be fitted, otherwise the reason. The other functions
// index the vectors without further checks and rely on the sizes and group numbers tested here.
std::string aiqcheck_(const QuadModel& m) {
  if (m.family != 2 && m.family != 3)
    return "quadrature takes a binomial or Poisson model";
  const bool link_ok = m.family == 2 ? (m.link == 2 || m.link == 3 || m.link == 4) : m.link == 5;
  if (!link_ok)
    return m.family == 2 ? "quadrature of a binomial model takes the logit, probit or complementary log-log link"
                         : "quadrature of a Poisson model takes the log link";
  const auto n = static_cast<std::size_t>(m.n);
  // The lengths are tested before the loops below index the vectors.
  if (m.n < 1 || m.p < 0 || m.groups < 1 || m.y.size() != n || m.N.size() != n ||
      m.offset.size() != n || m.group.size() != n || m.X.size() != n * static_cast<std::size_t>(m.p))
    return "quadrature: the records are not complete";
  for (std::size_t r = 0; r < n; ++r) {
    if (m.group[r] < 0 || m.group[r] >= m.groups) return "quadrature: a record has no group";
    // Even records of zero weight must hold finite numbers. The range test that follows depends on
    // this one, as a NaN would compare false and slip through it.
    if (!std::isfinite(m.y[r]) || !std::isfinite(m.N[r]) || !std::isfinite(m.offset[r]) || m.N[r] < 0.0)
      return "quadrature: a response, total or offset is not a finite number";
    if (m.N[r] > 0.0 && (m.y[r] < 0.0 || (m.family == 2 && m.y[r] > 1.0)))
      return "quadrature: a response is outside the range of the family";
  }
  for (double v : m.X)
    if (!std::isfinite(v)) return "quadrature: a design value is not a finite number";
  return "";
}

// Marginal log-likelihood with the random intercept written as sd * b, b standard normal. Each
// group's integral over b is taken with the rule moved to the group's conditional mode and scaled
// by its curvature. mode and scale may be null; otherwise they receive values for b, not for sd *
// b. A group without records has mode 0 and scale 1 and adds log of the weights' sum, about 0.
double aiqloglik_(const QuadModel& m, const double* beta, const double& sd, const int32_t& k,
                  const double* z, const double* w, double* mode, double* scale) {
  std::vector<int32_t> start, order;
  by_group(m, start, order);
  std::vector<double> eta(static_cast<std::size_t>(m.n));
  double total = 0.0;
  for (int32_t r = 0; r < m.n; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    double e = m.offset[i];
    for (int32_t j = 0; j < m.p; ++j) e += m.X[i * static_cast<std::size_t>(m.p) + static_cast<std::size_t>(j)] * beta[j];
    eta[i] = e;
    if (m.N[i] > 0.0) total += constant_of(m.family, m.y[i], m.N[i]);
  }
  std::vector<double> hq(static_cast<std::size_t>(k));
  for (int32_t g = 0; g < m.groups; ++g) {
    const int32_t* rec = order.data() + start[static_cast<std::size_t>(g)];
    const int32_t nr = start[static_cast<std::size_t>(g) + 1] - start[static_cast<std::size_t>(g)];
    // h(b): the group's conditional log-likelihood minus b^2 / 2; with the
    // score and expected information of b.
    auto h = [&](double b, double* score, double* info) {
      // The term -b^2 / 2 is the standard normal log density without its constant, which cancels
      // against the one in the rule.
      double v = -0.5 * b * b, s = 0.0, I = 0.0;
      for (int32_t t = 0; t < nr; ++t) {
        const std::size_t i = static_cast<std::size_t>(rec[t]);
        double mu, dmu;
        mean_of(m.family, m.link, eta[i] + sd * b, mu, dmu);
        v += loglik_of(m.family, m.y[i], m.N[i], mu);
        const double var = m.family == 2 ? mu * (1.0 - mu) : mu;
        s += m.N[i] * (m.y[i] - mu) * dmu / var;
        I += m.N[i] * dmu * dmu / var;
      }
      // The chain rule brings in sd, and the normal density of b adds -b to the score and 1 to the
      // information. The information is therefore at least 1, so the division in the scoring step
      // and the scale are defined even for a group without records.
      if (score) *score = sd * s - b;
      if (info) *info = sd * sd * I + 1.0;
      return v;
    };
    // The conditional mode by Fisher scoring, halving steps that lower h.
    double b = 0.0, score = 0.0, info = 1.0;
    // The search starts at b = 0, the mean of the random effect.
    double hb = h(b, &score, &info);
    for (int it = 0; it < 200; ++it) {
      double step = score / info, bn = b + step, sn = 0.0, in = 1.0;
      double hn = h(bn, &sn, &in);
      // The negated comparison also treats a NaN as a fall and halves the step. The small slack
      // lets rounding noise near the mode pass.
      for (int half = 0; half < 50 && !(hn >= hb - 1e-12 * std::fabs(hb)); ++half) {
        step *= 0.5;
        bn = b + step;
        hn = h(bn, &sn, &in);
      }
      // Score and information already belong to the new b, so the next pass needs no further
      // evaluation.
      b = bn, hb = hn, score = sn, info = in;
      if (std::fabs(step) < 1e-11 * (1.0 + std::fabs(b))) break;
    }
    const double s = 1.0 / std::sqrt(info);
    double top = -HUGE_VAL;
    for (int32_t q = 0; q < k; ++q) {
      // With b = mode + s * z, the integral becomes s times the sum of w * exp(h + z^2 / 2). The
      // added z^2 / 2 takes out the normal density that the weights already contain.
      hq[static_cast<std::size_t>(q)] = (z[q] == 0.0 ? hb : h(b + s * z[q], nullptr, nullptr)) + 0.5 * z[q] * z[q];
      top = std::max(top, hq[static_cast<std::size_t>(q)]);
    }
    double sum = 0.0;
    // Taking out the largest exponent prevents underflow: exponents of -2000 and -2001 would both
    // give 0, but relative to top they give 1 and 0.37. top is added back on the log scale.
    for (int32_t q = 0; q < k; ++q) sum += w[q] * std::exp(hq[static_cast<std::size_t>(q)] - top);
    total += std::log(s) + top + std::log(sum);
    if (mode) mode[g] = b;
    if (scale) scale[g] = s;
  }
  return total;
}

namespace {

// Cholesky factor of a symmetric positive definite d x d matrix (full, by
// rows) in place; false when it is not positive definite.
bool cholesky(std::vector<double>& a, int d) {
  // Reads and writes the lower triangle and leaves the strict upper one as it was. On failure the
  // matrix is partly overwritten, so a caller that tries again must refill it. The matrix (4, 2;
  // 2, 5) gives the factor 2, 1, 2.
  for (int j = 0; j < d; ++j) {
    double s = a[static_cast<std::size_t>(j * d + j)];
    for (int t = 0; t < j; ++t) s -= a[static_cast<std::size_t>(j * d + t)] * a[static_cast<std::size_t>(j * d + t)];
    // Written as a negation so that a NaN pivot fails too.
    if (!(s > 0.0)) return false;
    const double l = std::sqrt(s);
    a[static_cast<std::size_t>(j * d + j)] = l;
    for (int i = j + 1; i < d; ++i) {
      double v = a[static_cast<std::size_t>(i * d + j)];
      for (int t = 0; t < j; ++t) v -= a[static_cast<std::size_t>(i * d + t)] * a[static_cast<std::size_t>(j * d + t)];
      a[static_cast<std::size_t>(i * d + j)] = v / l;
    }
  }
  return true;
}

// Solves L L' x = b with the factor of cholesky().
std::vector<double> solve(const std::vector<double>& L, int d, std::vector<double> b) {
  // Forward substitution with L, then back substitution with L' read from the same lower triangle.
  // b is passed by value and serves as workspace. For the factor 2, 1, 2 and b = (8, 12) the first
  // pass gives (4, 4) and the second x = (1, 2).
  for (int i = 0; i < d; ++i) {
    for (int t = 0; t < i; ++t) b[static_cast<std::size_t>(i)] -= L[static_cast<std::size_t>(i * d + t)] * b[static_cast<std::size_t>(t)];
    b[static_cast<std::size_t>(i)] /= L[static_cast<std::size_t>(i * d + i)];
  }
  for (int i = d - 1; i >= 0; --i) {
    for (int t = i + 1; t < d; ++t) b[static_cast<std::size_t>(i)] -= L[static_cast<std::size_t>(t * d + i)] * b[static_cast<std::size_t>(t)];
    b[static_cast<std::size_t>(i)] /= L[static_cast<std::size_t>(i * d + i)];
  }
  return b;
}

}  // namespace

namespace {

// Declared ahead because aiqfit_ calls it before its definition.
std::string maximise(const QuadModel& m, const int32_t& k, const int32_t& maxit, QuadFit& fit);

// The design of the fixed effects in a well-conditioned basis: with
// X'X = L L' over the records in use and s^2 their number, the columns of
// X T, T = s L^-T, are orthogonal with unit mean square, and X beta =
// (X T) gamma with gamma = T^-1 beta.  Covariates far from 0 (or of very
// different scales) otherwise make the central differences of the Newton
// steps move the linear predictors by far more than the fit can follow.
// T (upper triangular, by rows) is returned; empty when X'X is not
// positive definite (the design is then used as it is).
std::vector<double> conditioning(const QuadModel& m) {
  const int p = m.p;
  if (p < 1) return {};
  std::vector<double> A(static_cast<std::size_t>(p * p), 0.0);
  double used = 0.0;
  for (int32_t r = 0; r < m.n; ++r) {
    // Records of zero weight do not enter the likelihood, so they must not shape the basis either.
    if (!(m.N[static_cast<std::size_t>(r)] > 0.0)) continue;
    used += 1.0;
    const double* xr = m.X.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(p);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) A[static_cast<std::size_t>(i * p + j)] += xr[i] * xr[j];
  }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < i; ++j) A[static_cast<std::size_t>(j * p + i)] = A[static_cast<std::size_t>(i * p + j)];
  if (!cholesky(A, p)) return {};
  // T = s L^-T: solve L' T = s I column by column (T upper triangular).
  std::vector<double> T(static_cast<std::size_t>(p * p), 0.0);
  // With one covariate taking the values 3 and 4, X'X = 25, L = 5 and T = sqrt(2) / 5 = 0.283. The
  // scaled values 0.85 and 1.13 then have mean square 1.
  const double sc = std::sqrt(used);
  for (int c = 0; c < p; ++c)
    for (int i = c; i >= 0; --i) {
      // Row i needs the entries of column c below it, hence the downward loop.
      double v = i == c ? sc : 0.0;
      for (int t = i + 1; t <= c; ++t) v -= A[static_cast<std::size_t>(t * p + i)] * T[static_cast<std::size_t>(t * p + c)];
      T[static_cast<std::size_t>(i * p + c)] = v / A[static_cast<std::size_t>(i * p + i)];
    }
  // A nearly singular design can pass the factorisation and still overflow here; it then falls
  // back to the given basis.
  for (double v : T)
    if (!std::isfinite(v)) return {};
  return T;
}

}  // namespace

// On entry fit.beta and fit.sd hold the start values on the caller's scale. The model is checked,
// fitted in the conditioned basis by maximise, and the results are turned back. If a check fails,
// fit is left untouched.
std::string aiqfit_(const QuadModel& m, const int32_t& k, const int32_t& maxit, QuadFit& fit) {
  const std::string bad = aiqcheck_(m);
  if (!bad.empty()) return bad;
  if (static_cast<int>(fit.beta.size()) != m.p) return "quadrature: the start values are not complete";
  const std::vector<double> T = conditioning(m);
  if (T.empty()) return maximise(m, k, maxit, fit);
  const int p = m.p;
  const auto at = [p](int i, int j) { return static_cast<std::size_t>(i * p + j); };
  // The model in the new basis, and the start gamma = T^-1 beta (back
  // substitution, T upper triangular).
  QuadModel mt = m;
  // All records are transformed, and the upper triangular T limits the sum to i <= c.
  for (int32_t r = 0; r < m.n; ++r) {
    const double* xr = m.X.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(p);
    double* yr = mt.X.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(p);
    for (int c = 0; c < p; ++c) {
      double v = 0.0;
      for (int i = 0; i <= c; ++i) v += xr[i] * T[at(i, c)];
      yr[c] = v;
    }
  }
  QuadFit ft = fit;
  // Runs from the last coefficient up, as row i uses the gammas after it, while the original
  // values are read from fit.beta.
  for (int i = p - 1; i >= 0; --i) {
    double v = fit.beta[static_cast<std::size_t>(i)];
    for (int t = i + 1; t < p; ++t) v -= T[at(i, t)] * ft.beta[static_cast<std::size_t>(t)];
    ft.beta[static_cast<std::size_t>(i)] = v / T[at(i, i)];
  }
  // A fault does not stop the conversion below. Without convergence maximise still stores its last
  // estimates, and on an early return ft.beta holds the start gamma, which converts back to the
  // given start values up to rounding.
  const std::string fault = maximise(mt, k, maxit, ft);
  if (ft.beta.size() != static_cast<std::size_t>(p)) return fault;
  // Back to beta = T gamma, and the covariance of (beta, log sd) = J C J'
  // with J = diag(T, 1).
  fit = ft;
  // Only beta depends on the basis. The linear predictors are the same in both, so sd,
  // log-likelihood, modes and their variances carry over unchanged.
  for (int i = 0; i < p; ++i) {
    double v = 0.0;
    for (int t = i; t < p; ++t) v += T[at(i, t)] * ft.beta[static_cast<std::size_t>(t)];
    fit.beta[static_cast<std::size_t>(i)] = v;
  }
  const int d = p + 1;
  if (ft.cov.size() == static_cast<std::size_t>(d * (d + 1) / 2)) {
    // Reads either triangle of the packed covariance: with p = 2 there are 6 values and (1, 2) is
    // found as (2, 1) at 3 + 1 = 4. It reads ft.cov, so writing fit.cov in the loop does not
    // disturb later sums.
    auto C = [&](int i, int j) {
      if (j > i) std::swap(i, j);
      return ft.cov[static_cast<std::size_t>(i * (i + 1) / 2 + j)];
    };
    auto J = [&](int i, int j) { return i < p && j < p ? (j >= i ? T[at(i, j)] : 0.0) : (i == j ? 1.0 : 0.0); };
    for (int i = 0; i < d; ++i)
      for (int j = 0; j <= i; ++j) {
        double v = 0.0;
        for (int a = 0; a < d; ++a) {
          const double ja = J(i, a);
          if (ja == 0.0) continue;
          for (int b = 0; b < d; ++b) v += ja * C(a, b) * J(j, b);
        }
        fit.cov[static_cast<std::size_t>(i * (i + 1) / 2 + j)] = v;
      }
  }
  return fault;
}

namespace {

// Newton's method on beta and log sd, with gradient and Hessian from central differences of
// aiqloglik_. Returns an empty string on convergence. The results are also stored when the
// iterations run out or no step helps, with converged left false.
std::string maximise(const QuadModel& m, const int32_t& k, const int32_t& maxit, QuadFit& fit) {
  // At least one element is allocated because k has not been checked yet; a negative k cast to an
  // unsigned size would ask for a huge vector.
  std::vector<double> z(static_cast<std::size_t>(std::max(k, 1))), w(z.size());
  if (!ghrule_(k, z.data(), w.data()))
    return "quadrature: the number of points must lie between 1 and " + std::to_string(kQuadMaxPoints);
  const int d = m.p + 1;
  if (static_cast<int>(fit.beta.size()) != m.p) return "quadrature: the start values are not complete";
  // The negated test also replaces a NaN start by 0.5. The floor on the next line matters because
  // the likelihood is almost flat in log sd when sd is near 0.
  if (!(fit.sd > 0.0) || !std::isfinite(fit.sd)) fit.sd = 0.5;
  fit.sd = std::max(fit.sd, 1e-3);
  // Parameters (beta, log sd).
  std::vector<double> par(fit.beta);
  // Working with log sd keeps sd positive without a constraint on the step.
  par.push_back(std::log(fit.sd));
  auto f = [&](const std::vector<double>& v) {
    return aiqloglik_(m, v.data(), std::exp(v[static_cast<std::size_t>(m.p)]), k, z.data(), w.data(), nullptr, nullptr);
  };
  auto derivatives = [&](const std::vector<double>& v, double f0, std::vector<double>& g, std::vector<double>& H) {
    g.assign(static_cast<std::size_t>(d), 0.0);
    H.assign(static_cast<std::size_t>(d * d), 0.0);
    std::vector<double> hstep(static_cast<std::size_t>(d));
    // Steps are relative for large parameters and absolute for small ones: 50 moves by 0.005, 0.2
    // by 0.0001.
    for (int i = 0; i < d; ++i) hstep[static_cast<std::size_t>(i)] = 1e-4 * std::max(1.0, std::fabs(v[static_cast<std::size_t>(i)]));
    std::vector<double> u(v), fp(static_cast<std::size_t>(d)), fm(static_cast<std::size_t>(d));
    for (int i = 0; i < d; ++i) {
      const double hi = hstep[static_cast<std::size_t>(i)];
      u[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)] + hi;
      fp[static_cast<std::size_t>(i)] = f(u);
      u[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)] - hi;
      fm[static_cast<std::size_t>(i)] = f(u);
      u[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)];
      g[static_cast<std::size_t>(i)] = (fp[static_cast<std::size_t>(i)] - fm[static_cast<std::size_t>(i)]) / (2 * hi);
      // The second difference uses f0, which must be the value at v itself. A full call costs 2d
      // evaluations here and 4 for each pair below, so 18 for d = 3.
      H[static_cast<std::size_t>(i * d + i)] = (fp[static_cast<std::size_t>(i)] - 2 * f0 + fm[static_cast<std::size_t>(i)]) / (hi * hi);
    }
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < i; ++j) {
        const double hi = hstep[static_cast<std::size_t>(i)], hj = hstep[static_cast<std::size_t>(j)];
        double s = 0.0;
        for (int a = -1; a <= 1; a += 2)
          for (int c = -1; c <= 1; c += 2) {
            u[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)] + a * hi;
            u[static_cast<std::size_t>(j)] = v[static_cast<std::size_t>(j)] + c * hj;
            // The signs give f(+,+) - f(+,-) - f(-,+) + f(-,-), the mixed difference divided by 4
            // hi hj afterwards.
            s += a * c * f(u);
          }
        // Restored by assignment, not by subtracting the step, so no rounding builds up in u.
        u[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)];
        u[static_cast<std::size_t>(j)] = v[static_cast<std::size_t>(j)];
        H[static_cast<std::size_t>(i * d + j)] = H[static_cast<std::size_t>(j * d + i)] = s / (4 * hi * hj);
      }
  };
  double fx = f(par);
  if (!std::isfinite(fx)) return "quadrature: the log-likelihood at the start values is not finite";
  std::vector<double> g, H, L;
  fit.converged = false;
  fit.iterations = 0;
  for (int it = 0; it < maxit; ++it) {
    derivatives(par, fx, g, H);
    // Newton step on the negative Hessian, made positive definite by a
    // ridge when it is not.
    double ridge = 0.0;
    std::vector<double> step;
    // The ridge runs through 0, 1e-6, 1e-5 and so on. L is refilled on each try because a failed
    // factorisation has overwritten part of it.
    for (int tries = 0; tries < 60; ++tries) {
      L.assign(static_cast<std::size_t>(d * d), 0.0);
      for (int i = 0; i < d * d; ++i) L[static_cast<std::size_t>(i)] = -H[static_cast<std::size_t>(i)];
      for (int i = 0; i < d; ++i) L[static_cast<std::size_t>(i * d + i)] += ridge;
      if (cholesky(L, d)) {
        step = solve(L, d, g);
        break;
      }
      ridge = ridge == 0.0 ? 1e-6 : ridge * 10.0;
    }
    // Happens when no ridge helps, for instance when a Hessian entry is NaN.
    if (step.empty()) return "quadrature: the Newton step could not be formed";
    double decrement = 0.0;
    for (int i = 0; i < d; ++i) decrement += g[static_cast<std::size_t>(i)] * step[static_cast<std::size_t>(i)];
    ++fit.iterations;
    // The decrement is about twice the rise still to be gained. It counts only without a ridge,
    // since a ridge shortens the step and could make it small away from a maximum.
    if (ridge == 0.0 && decrement < 1e-9) {
      fit.converged = true;
      break;
    }
    // Halve the step until the log-likelihood does not fall.
    double t = 1.0;
    std::vector<double> next(par);
    double fn = -HUGE_VAL;
    for (int half = 0; half < 40; ++half) {
      for (int i = 0; i < d; ++i) next[static_cast<std::size_t>(i)] = par[static_cast<std::size_t>(i)] + t * step[static_cast<std::size_t>(i)];
      // The standard deviation stays within a sensible range.
      next[static_cast<std::size_t>(m.p)] = std::min(std::max(next[static_cast<std::size_t>(m.p)], std::log(1e-8)), std::log(1e4));
      fn = f(next);
      // Accepts a tiny fall relative to fx, as rounding near the maximum could otherwise reject
      // every step.
      if (std::isfinite(fn) && fn >= fx - 1e-10 * std::fabs(fx)) break;
      t *= 0.5;
    }
    // No halving gave an acceptable value: par keeps the last good point and the loop ends
    // unconverged.
    if (!(std::isfinite(fn) && fn >= fx - 1e-10 * std::fabs(fx))) break;
    par = next;
    // Must be computed before fx takes the new value.
    const bool small = std::fabs(fn - fx) < 1e-12 * (1.0 + std::fabs(fx));
    fx = fn;
    if (small && ridge == 0.0) {
      fit.converged = true;
      derivatives(par, fx, g, H);
      break;
    }
  }
  fit.beta.assign(par.begin(), par.begin() + m.p);
  fit.sd = std::exp(par[static_cast<std::size_t>(m.p)]);
  fit.mode.assign(static_cast<std::size_t>(m.groups), 0.0);
  fit.cvar.assign(static_cast<std::size_t>(m.groups), 0.0);
  // cvar receives the scales of b for the moment. The loop below turns them into variances of the
  // intercept and the modes into intercepts: sd = 2, scale 0.5 and mode 0.3 become variance 1 and
  // intercept 0.6.
  fit.loglik = aiqloglik_(m, fit.beta.data(), fit.sd, k, z.data(), w.data(), fit.mode.data(), fit.cvar.data());
  for (int32_t gi = 0; gi < m.groups; ++gi) {
    const std::size_t i = static_cast<std::size_t>(gi);
    fit.cvar[i] = fit.sd * fit.sd * fit.cvar[i] * fit.cvar[i];
    fit.mode[i] *= fit.sd;
  }
  // Inverse of the negative Hessian at the estimates, packed by rows.
  fit.cov.assign(static_cast<std::size_t>(d * (d + 1) / 2), 0.0);
  derivatives(par, fx, g, H);
  L.assign(static_cast<std::size_t>(d * d), 0.0);
  for (int i = 0; i < d * d; ++i) L[static_cast<std::size_t>(i)] = -H[static_cast<std::size_t>(i)];
  // If the negative Hessian is not positive definite, the covariance stays all zero at its full
  // size.
  if (cholesky(L, d)) {
    // Column j of the inverse is the solution for the unit vector j; the part from the diagonal
    // down is enough for the packed form.
    for (int j = 0; j < d; ++j) {
      std::vector<double> e(static_cast<std::size_t>(d), 0.0);
      e[static_cast<std::size_t>(j)] = 1.0;
      const std::vector<double> col = solve(L, d, e);
      for (int i = j; i < d; ++i) fit.cov[static_cast<std::size_t>(i * (i + 1) / 2 + j)] = col[static_cast<std::size_t>(i)];
    }
  }
  return fit.converged ? "" : "quadrature: the maximisation of the log-likelihood did not converge";
}

}  // namespace

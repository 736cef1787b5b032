// Adaptive Gauss-Hermite quadrature of a generalized mixed model with one
// random intercept: the rule of k points, the marginal log-likelihood with
// the conditional modes of the group effects, and its maximisation over the
// fixed effects and the standard deviation of the group effect.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Largest number of points per rule.
constexpr int32_t kQuadMaxPoints = 25;

// The Gauss-Hermite rule of k points (1 to kQuadMaxPoints) for the standard
// normal density, nodes ascending, weights summing to 1: the rounded table
// values for 10 and 20 points, otherwise the roots of the Hermite polynomial
// found by Newton's method.  False, nothing written, for any other k.
bool ghrule_(const int32_t& k, double* nodes, double* weights);

// The records of a binomial (family 2) or Poisson (family 3) model with one
// random intercept, in any order: response y (a proportion for the binomial),
// total or prior weight N (0 leaves the record out), offset, group (0-based),
// and the p fixed design values of each record (row by row).
struct QuadModel {
  int32_t family = 0, link = 0, n = 0, p = 0, groups = 0;
  std::vector<double> y, N, offset, X;
  std::vector<int32_t> group;
};

// Outcome of a fit: the fixed effects, the standard deviation of the group
// effect, the log-likelihood, per group the conditional mode of the group
// effect (on its own scale) and its conditional variance, and the inverse of
// the negative Hessian of the log-likelihood over (beta, log sd), packed by
// rows of the lower triangle.
struct QuadFit {
  std::vector<double> beta, mode, cvar, cov;
  double sd = 0.0, loglik = 0.0;
  int32_t iterations = 0;
  bool converged = false;
};

// Checks the model (family, link, sizes, groups, finite values) and sets up
// what the evaluations need; the message of a fault, or an empty string.
std::string aiqcheck_(const QuadModel& m);

// The log-likelihood by adaptive quadrature of k points (nodes z, weights w
// of ghrule_) at fixed effects beta and standard deviation sd: per group the
// conditional mode of the spherical group effect b (sd * b the group effect)
// by Fisher scoring, the scale s = (sd^2 I + 1)^(-1/2) with I the expected
// information at the mode, and log s + log sum_q w_q exp(h(b + s z_q) + z_q^2/2),
// h the conditional log-likelihood plus log of the standard normal density
// without its constant.  One point is the Laplace approximation.  mode and
// scale (groups each) may be null.
double aiqloglik_(const QuadModel& m, const double* beta, const double& sd, const int32_t& k,
                  const double* z, const double* w, double* mode, double* scale);

// Maximises the log-likelihood of k points over beta and log sd by Newton's
// method on central differences, starting from `fit.beta` and `fit.sd`, at
// most maxit steps; fills the rest of `fit`.  The message of a fault, or an
// empty string.
std::string aiqfit_(const QuadModel& m, const int32_t& k, const int32_t& maxit, QuadFit& fit);

// Gauss-Hermite quadrature for a generalized mixed model over one grouping
// factor: the rule table, the set-up of the nodes, weights and quadrature
// design values, the posterior weights of the points within a group, and
// the step, whose working variates are not settled (it refuses every call).
#include <cmath>
#include <cstdint>

#include "hooks.h"
#include "iteration/iteration.h"
#include "services/services.h"

// Rules of 10 and 20 points for the standard normal density: nodes of the
// 10-point rule (1-10), of the 20-point rule (11-30), weights of the 10-point
// rule (31-40), of the 20-point rule (41-60); the weights of a rule sum to 1.
const double quadaw_[60] = {
    -4.85946, -3.58182, -2.48433, -1.46599, -0.48494, 0.48494, 1.46599, 2.48433, 3.58182, 4.85946,
    -7.6190485, -6.5105902, -5.5787388, -4.7345813, -3.9439674, -3.1890148, -2.4586636,
    -1.7452473, -1.0429453, -0.3469642, 0.3469642, 1.0429453, 1.7452473, 2.4586636, 3.1890148,
    3.9439674, 4.7345813, 5.5787388, 6.5105902, 7.6190485,
    4.31065e-06, 7.58071e-04, 1.91116e-02, 0.13548, 0.34464, 0.34464, 0.13548, 1.91116e-02,
    7.58071e-04, 4.31065e-06,
    1.257801e-13, 2.482062e-10, 6.127490e-08, 4.402121e-06, 1.288263e-04, 1.830103e-03,
    1.399784e-02, 6.150637e-02, 0.1617393, 0.2607931, 0.2607931, 0.1617393, 6.150637e-02,
    1.399784e-02, 1.830103e-03, 1.288263e-04, 4.402121e-06, 6.127490e-08, 2.482062e-10,
    1.257801e-13};

bool quinit_(const int32_t& zcol, const int32_t& actrow, double* zval, const double* yxz,
             const int32_t* ldta, const int32_t* keyd, double* zqa, double* zqw,
             const int32_t& nqp, const int32_t& qpoint) {
  // The rule, and the product rule of two or three dimensions: checked before
  // anything is written, zval holding zcol values a row and zqa, zqw nqp points.
  if (qpoint != 10 && qpoint != 20) return false;
  if (zcol < 1 || zcol > 3) return false;
  const int32_t want = zcol == 1 ? qpoint : zcol == 2 ? qpoint * qpoint : qpoint * qpoint * qpoint;
  if (nqp != want) return false;
  // The quadrature design values: the pair after the response of every row
  // must be equation j + 1 for dimension j.
  int32_t holes = 0;
  for (int32_t r = 1; r <= actrow; ++r) {
    const int64_t s = keyd[r - 1];
    for (int32_t j = 1; j <= zcol; ++j) {
      const int64_t p = s + j;
      double& v = zval[int64_t(r - 1) * zcol + j - 1];
      if (ldta[p] == j + 1) {
        v = yxz[p];
      } else {
        v = 0.0;
        ++holes;
      }
    }
  }
  if (holes > 0) vprt_("%d Quadrature holes in design to fix\n", holes);
  const double* nodes = quadaw_ + (qpoint == 10 ? 0 : 10);
  const double* weights = quadaw_ + (qpoint == 10 ? 30 : 40);
  for (int32_t q = 0; q < nqp; ++q) {
    int32_t rest = q;
    double w = 1.0;
    for (int32_t j = 0; j < zcol; ++j) {  // first dimension fastest
      const int32_t i = rest % qpoint;
      rest /= qpoint;
      zqa[int64_t(q) * zcol + j] = nodes[i];
      w *= weights[i];
    }
    zqw[q] = w;
  }
  vprt_("W ");
  for (int32_t q = 0; q < 8 && q < nqp; ++q) vprt_(" %f", zqw[q]);
  vprt_("\n");
  return true;
}

void quiniw_(const int32_t& zcol, const int32_t& actrow, double* zval, const double* yxz,
             const int32_t* ldta, const int32_t* keyd, double* zqa, double* zqw,
             const int32_t& nqp, const int32_t& qpoint, int32_t& ifail) {
  ifail = quinit_(zcol, actrow, zval, yxz, ldta, keyd, zqa, zqw, nqp, qpoint) ? 0 : 1;
}

bool aiqpost_(const int32_t& family, const int32_t& nrec, const double* y, const double* total,
              const double* eta, const double* z, const int32_t& zcol, const double* L,
              const double* zqa, const double* zqw, const int32_t& nqp, double* post) {
  // The group effect has at most three dimensions (u below); a rule has points.
  if (zcol < 1 || zcol > 3 || nqp < 1) return false;
  double sum = 0.0;
  for (int32_t q = 0; q < nqp; ++q) {
    // The group effect at the point: the lower-triangular factor (packed by
    // rows) applied to the point's node vector.
    double u[3] = {0.0, 0.0, 0.0};
    for (int32_t i = 0; i < zcol; ++i)
      for (int32_t j = 0; j <= i; ++j) u[i] += L[i * (i + 1) / 2 + j] * zqa[int64_t(q) * zcol + j];
    double logw = std::log(zqw[q]);
    for (int32_t r = 0; r < nrec; ++r) {
      double e = eta[r];
      for (int32_t i = 0; i < zcol; ++i) e += u[i] * z[int64_t(r) * zcol + i];
      if (family == 2) {
        const double mu = std::fmin(std::fmax(1.0 / (1.0 + std::exp(-e)), 1e-6), 0.999999);
        logw += total[r] * (y[r] * std::log(mu) + (1.0 - y[r]) * std::log(1.0 - mu));
      } else {
        const double mu = std::exp(std::fmin(std::fmax(e, -15.0), 15.0));
        logw += total[r] * (y[r] * std::log(mu) - mu);
      }
    }
    post[q] = logw;
  }
  double top = post[0];
  for (int32_t q = 1; q < nqp; ++q) top = std::fmax(top, post[q]);
  for (int32_t q = 0; q < nqp; ++q) sum += (post[q] = std::exp(post[q] - top));
  for (int32_t q = 0; q < nqp; ++q) post[q] /= sum;
  return true;
}

void aiquad_(const int32_t& family, int32_t& ifault) {
  const char* text = nullptr;
  switch (family) {
    case 1: text = "LogNormal Quadrature not enabled"; break;
    case 4: text = "Gamma Quadrature not enabled"; break;
    case 5: text = "Negative Quadrature not enabled"; break;
    case 9: text = "Threshold Quadrature not enabled"; break;
    default: text = "Quadrature working variates and weights are not built"; break;
  }
  vprt_("%s\n", text);
  k7vflt_(ifault, 1099);
}

// Approximate stratum variance table: the information matrix of the
// variance components, factored as L D L', read as strata whose variances
// are combinations of the components and whose degrees of freedom are those
// of a variance estimate with the stratum's precision.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "services/services.h"
#include "wald/wald.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

}  // namespace

void k7vkst_(const double* ai, const int32_t& nwv, const int32_t* param, const double* gamma,
             const double& sigma2, const int32_t& residual, const int32_t& nfactp,
             const int32_t* submds, const int32_t& submod, double* appstvar) {
  const int32_t n = nwv;
  if (n < 1) return;
  // Rows in parameter order, the residual scale last.
  std::vector<int32_t> ord(static_cast<std::size_t>(n));
  std::iota(ord.begin(), ord.end(), 0);
  std::stable_sort(ord.begin(), ord.end(), [&](int32_t a, int32_t b) {
    if ((a == residual) != (b == residual)) return b == residual;
    return param[a] < param[b];
  });
  // Covariance of the components on the variance scale, x = gamma sigma2.
  // The ratios are relative to the scale and the scale's own rows relative
  // to sigma2: component i is sigma2 (gamma_i rho) with rho the scale's
  // parameter at 1.
  const int64_t np = int64_t(n) * (n + 1) / 2;
  std::vector<double> J(static_cast<std::size_t>(np + int64_t(n) * n + 2 * int64_t(n) + 2), 0.0);
  std::vector<double> x(static_cast<std::size_t>(n)), g(static_cast<std::size_t>(n));
  auto w = [&](int32_t a, int32_t b) { return ai[pk(a + 1, b + 1)]; };
  const double s4 = residual >= 0 ? sigma2 * sigma2 : 1.0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = param[ord[static_cast<std::size_t>(i)]];
    g[static_cast<std::size_t>(i)] = p >= 1 ? gamma[p - 1] : 0.0;
    x[static_cast<std::size_t>(i)] = g[static_cast<std::size_t>(i)] * sigma2;
  }
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t a = ord[static_cast<std::size_t>(i - 1)];
    const double gi = a == residual ? 0.0 : g[static_cast<std::size_t>(i - 1)];
    for (int32_t j = 1; j <= i; ++j) {
      const int32_t b = ord[static_cast<std::size_t>(j - 1)];
      const double gj = b == residual ? 0.0 : g[static_cast<std::size_t>(j - 1)];
      double v = w(a, b);
      if (residual >= 0) v += gi * w(residual, b) + gj * w(a, residual) + gi * gj * w(residual, residual);
      J[static_cast<std::size_t>(pk(i, j))] = v * s4;
    }
  }
  double scale = 0.0;
  for (int32_t i = 1; i <= n; ++i) scale = std::max(scale, J[static_cast<std::size_t>(pk(i, i))]);
  const bool scaled = scale > 1000.0;
  if (scaled)
    for (int64_t k = 0; k < np; ++k) J[static_cast<std::size_t>(k)] /= scale;

  // Information matrix, then its L D L' factor in the routine's row order.
  std::vector<int32_t> p1(static_cast<std::size_t>(n) + 1), p2(static_cast<std::size_t>(n) + 1);
  double logdet = 0.0;
  int32_t mode = -100, order = n, nneg = 0;
  k7vsmi_(J.data(), 0, static_cast<int32_t>(np), logdet, p1.data(), p2.data(), mode, order, nneg);
  mode = -98;
  order = n;
  k7vsmi_(J.data(), 0, static_cast<int32_t>(np), logdet, p1.data(), p2.data(), mode, order, nneg);
  const int32_t rank = order;
  // R(i, k) = L(i, k) sqrt|D_k|, R(i, i) = sqrt|D_i|; rows beyond the rank are 0.
  auto P = [&](int32_t i, int32_t k) -> double& { return J[static_cast<std::size_t>(pk(i, k))]; };
  std::vector<double> R(static_cast<std::size_t>(n) * n, 0.0);
  auto Rm = [&](int32_t i, int32_t k) -> double& { return R[static_cast<std::size_t>((i - 1) + (k - 1) * n)]; };
  for (int32_t i = 1; i <= rank; ++i) {
    for (int32_t k = 1; k < i; ++k) Rm(i, k) = P(i, k) * std::sqrt(std::fabs(P(k, k)));
    Rm(i, i) = std::sqrt(std::fabs(P(i, i)));
  }
  // Values in the factor's row order.
  std::vector<double> xr(static_cast<std::size_t>(n), 0.0);
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t src = p1[static_cast<std::size_t>(i - 1)];
    if (src >= 1 && src <= n) xr[static_cast<std::size_t>(i - 1)] = x[static_cast<std::size_t>(src - 1)];
  }
  const int32_t last = rank;
  auto col = [&](int32_t c) { return appstvar + int64_t(c - 1) * n; };
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t src = p1[static_cast<std::size_t>(k - 1)];
    const int32_t row = src >= 1 && src <= n ? ord[static_cast<std::size_t>(src - 1)] : ord[static_cast<std::size_t>(k - 1)];
    // Term: the parameter's position, moved past reserved positions without
    // a variance in the current sub-model.
    int32_t pos = param[row];
    while (pos <= nfactp && pos >= 1 &&
           (gamma[pos - 1] == 0.0 || (submds[pos - 1] > 0 && submds[pos - 1] != submod)))
      ++pos;
    col(1)[k - 1] = pos;
    if (k > rank || last < 1) continue;
    const double rnk = Rm(last, k);
    const double r = rnk > 0.0 ? 1.0 / rnk : 0.0;
    if (r == 0.0) continue;
    double v = 0.0;
    for (int32_t j = k; j <= rank; ++j) v += Rm(j, k) * r * xr[static_cast<std::size_t>(j - 1)];
    double df = 2.0 * (v * rnk) * (v * rnk);
    if (scaled) df /= scale;
    col(2)[k - 1] = df;
    col(3)[k - 1] = v;
    for (int32_t j = k; j <= rank; ++j) col(3 + j)[k - 1] = Rm(j, k) * r;
  }
}

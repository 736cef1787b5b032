// Factor-analytic approximation of an unstructured covariance matrix, as
// starting values of a factor-analytic structure: each factor is the rank-one
// fit to the logarithms of the absolute residual correlations, removed before
// the next factor is fitted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "entries.h"

using namespace tamzel_r;

namespace {

// |x| with the sign of y (positive for y >= 0, a negative zero included).
double sign(double x, double y) { return y >= 0 ? std::fabs(x) : -std::fabs(x); }

// Packed lower triangle by rows, counted from 0: (k, i), i <= k.
struct Packed0 {
  std::vector<double> a;
  explicit Packed0(int n) : a(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0) {}
  double& operator()(int k, int i) {
    return k >= i ? a[static_cast<std::size_t>(k) * (k + 1) / 2 + i]
                  : a[static_cast<std::size_t>(i) * (i + 1) / 2 + k];
  }
};

// Specific variances (meth != 0) or variances (meth = 0), then the loadings of
// each factor in turn.  V is the n x n matrix by columns; its lower triangle
// is read.
std::vector<double> fa_approximation(const std::vector<double>& V, int n, int q, int meth) {
  auto v = [&](int k, int i) { return V[static_cast<std::size_t>(i) * n + k]; };
  std::vector<double> s(static_cast<std::size_t>(n)), L(static_cast<std::size_t>(n)),
      lam(static_cast<std::size_t>(n));
  Packed0 r(n);
  for (int k = 0; k < n; ++k) {
    if (!(v(k, k) > 0))
      throw RInputError(text("Diagonal elements must be positive. (us2fa: vcov[%d, %d] is %g)", k + 1,
                             k + 1, v(k, k)));
    s[static_cast<std::size_t>(k)] = std::sqrt(v(k, k));
  }
  for (int k = 0; k < n; ++k)
    for (int i = 0; i <= k; ++i)
      r(k, i) = v(k, i) / (s[static_cast<std::size_t>(k)] * s[static_cast<std::size_t>(i)]);

  std::vector<double> out(static_cast<std::size_t>(n) * (q + 1), 0.0);
  for (int l = 1; l <= q; ++l) {
    double total = 0.0;
    for (int k = 0; k < n; ++k) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i)
        if (i != k) sum += std::log(std::max(0.001, std::fabs(r(k, i))));
      L[static_cast<std::size_t>(k)] = sum;
      total += sum;
    }
    const double T = total / (2.0 * (n - 1));
    int m = 0;
    for (int k = 0; k < n; ++k) {
      double lk = std::exp((L[static_cast<std::size_t>(k)] - T) / (n - 2));
      if (lk * lk > r(k, k)) lk = 0.99 * std::sqrt(r(k, k));
      lam[static_cast<std::size_t>(k)] = lk;
      if (lk > lam[static_cast<std::size_t>(m)]) m = k;
    }
    std::vector<double> load(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
      load[static_cast<std::size_t>(k)] = sign(std::min(0.99, lam[static_cast<std::size_t>(k)]), r(k, m));
    for (int k = 0; k < n; ++k)
      for (int i = 0; i <= k; ++i)
        r(k, i) -= load[static_cast<std::size_t>(k)] * load[static_cast<std::size_t>(i)];
    for (int k = 0; k < n; ++k)
      out[static_cast<std::size_t>(l) * n + k] =
          meth != 0 ? load[static_cast<std::size_t>(k)] * s[static_cast<std::size_t>(k)]
                    : load[static_cast<std::size_t>(k)];
  }
  for (int k = 0; k < n; ++k) {
    const double s2 = s[static_cast<std::size_t>(k)] * s[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(k)] = meth != 0 ? s2 * r(k, k) : s2;
  }
  return out;
}

}  // namespace

extern "C" SEXP us2fa(SEXP vcov, SEXP qr, SEXP meth) {
  return call_entry("us2fa", [&]() -> SEXP {
    SEXP dim = Rf_getAttrib(vcov, R_DimSymbol);
    if (!is_number_vector(vcov) || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
        INTEGER(dim)[0] != INTEGER(dim)[1] || INTEGER(dim)[0] < 1) {
      const std::string given =
          Rf_isFrame(vcov) ? "; it is a data frame (give as.matrix)"
          : is_number_vector(vcov) && TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2
              ? text("; it is %d x %d", INTEGER(dim)[0], INTEGER(dim)[1])
          : is_number_vector(vcov) ? "; it is not a matrix" : "; it is not numeric";
      throw RInputError("us2fa: vcov must be a square numeric matrix" + given);
    }
    const int n = INTEGER(dim)[0];
    const int q = single_int(qr, "us2fa: qr (the number of factors)");
    const int m = single_int(meth, "us2fa: meth");
    if (q < 1) throw RInputError("us2fa: qr (the number of factors) must be at least 1");
    // More parameters than distinct elements: no approximation.
    if (static_cast<long long>(n) * (q + 1LL) > static_cast<long long>(n) * (n + 1) / 2)
      return R_NilValue;
    const std::vector<double> V = real_values(vcov, "us2fa: vcov");
    for (int k = 0; k < n; ++k)
      for (int i = 0; i <= k; ++i)
        if (!std::isfinite(V[static_cast<std::size_t>(i) * n + k]))
          throw RInputError("us2fa: vcov holds missing or infinite values");
    const std::vector<double> out = fa_approximation(V, n, q, m);
    Protector protect;
    SEXP res = protect(r_alloc(REALSXP, static_cast<R_xlen_t>(out.size())));
    std::copy(out.begin(), out.end(), REAL(res));
    return res;
  });
}

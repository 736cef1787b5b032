// Rescaling of the covariance matrix of variance parameters fitted as ratios
// to the residual variance: with s_i the parameters on the variance scale and
// J the Jacobian of s with respect to (gamma, sigma2), returns J V J' packed.
// A variance (odd type code) and sigma2 itself are kept; a ratio (even code)
// scales by sigma2 and a factor-analytic loading (code 6) by sigma.
#include <cmath>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "entries.h"

using namespace tamzel_r;

namespace {

constexpr int kLoading = 6;

// Values and type codes of the parameters of a fitted object: the fit's own
// "gammas" and "gammas.type", or "vparameters" and "vparameters.type".
void read_parameters(SEXP tam, std::vector<double>& gamma, std::vector<int>& type) {
  if (TYPEOF(tam) != VECSXP) throw RInputError("aimatrix: tam must be the list of a fit");
  const char* names[2][2] = {{"gammas", "gammas.type"}, {"vparameters", "vparameters.type"}};
  for (auto& nm : names) {
    SEXP g = elem(tam, nm[0]);
    if (g == R_NilValue) continue;
    const std::string gw = std::string("aimatrix: tam element '") + nm[0] + "'";
    const std::string tw = std::string("aimatrix: tam element '") + nm[1] + "'";
    need_plain_numbers(g, gw);
    gamma = real_values(g, gw);
    for (std::size_t i = 0; i < gamma.size(); ++i)
      if (!std::isfinite(gamma[i]))
        throw RInputError(text("%s must hold finite numbers; value %lld is %s", gw.c_str(),
                               static_cast<long long>(i + 1), std::isnan(gamma[i]) ? "NA or NaN" : "infinite"));
    SEXP t = need_elem(tam, nm[1], "aimatrix: tam");
    need_plain_numbers(t, tw);
    type = int_values(t, tw);
    if (type.size() != gamma.size())
      throw RInputError(std::string("aimatrix: tam elements '") + nm[0] + "' and '" + nm[1] +
                        "' differ in length");
    return;
  }
  throw RInputError(
      "aimatrix: tam holds no variance parameters (element 'gammas' or 'vparameters')");
}

}  // namespace

extern "C" SEXP aimatrix(SEXP tam, SEXP aivec, SEXP locs2) {
  return call_entry("aimatrix", [&]() -> SEXP {
    std::vector<double> gamma;
    std::vector<int> type;
    read_parameters(tam, gamma, type);
    const double s2 = single_real(need_elem(tam, "sigma2", "aimatrix: tam"), "aimatrix: tam element 'sigma2'");
    if (!std::isfinite(s2)) throw RInputError("aimatrix: sigma2 must be a finite number");
    const long long k = static_cast<long long>(gamma.size());
    if (!is_number_vector(aivec) || Rf_isFactor(aivec))
      throw RInputError(std::string("aimatrix: aivec must be a numeric vector") + (Rf_isFactor(aivec) ? ", not a factor" : ""));
    const std::vector<double> V = real_values(aivec, "aimatrix: aivec");
    const long long len = k * (k + 1) / 2;
    if (static_cast<long long>(V.size()) < len)
      throw RInputError(text("aimatrix: aivec holds %lld values; %lld parameters need %lld",
                             static_cast<long long>(V.size()), k, len));
    for (long long i = 0; i < len; ++i)
      if (!std::isfinite(V[static_cast<std::size_t>(i)]))
        throw RInputError(text("aimatrix: aivec must hold finite numbers; value %lld is %s", i + 1,
                               std::isnan(V[static_cast<std::size_t>(i)]) ? "NA or NaN" : "infinite"));
    const int b = single_int(locs2, "aimatrix: locs2");
    if (b < 1 || b > k)
      throw RInputError(text("aimatrix: locs2 (%d) must name a parameter from 1 to %lld", b, k));

    // Row i of J: a(i) on the diagonal and c(i) in the column of sigma2.
    std::vector<double> a(static_cast<std::size_t>(k) + 1, 1.0), c(static_cast<std::size_t>(k) + 1, 0.0);
    for (long long i = 1; i <= k; ++i) {
      if (i == b) continue;
      const int t = type[static_cast<std::size_t>(i - 1)];
      const double g = gamma[static_cast<std::size_t>(i - 1)];
      if (t == kLoading) {
        if (!(s2 > 0)) throw RInputError("aimatrix: sigma2 must be positive to rescale loadings");
        const double s = std::sqrt(s2);
        a[static_cast<std::size_t>(i)] = s;
        c[static_cast<std::size_t>(i)] = g / (2.0 * s);
      } else if (t % 2 == 0) {
        a[static_cast<std::size_t>(i)] = s2;
        c[static_cast<std::size_t>(i)] = g;
      }
    }
    auto v = [&](long long r, long long col) {
      return r >= col ? V[static_cast<std::size_t>(r * (r - 1) / 2 + col - 1)]
                      : V[static_cast<std::size_t>(col * (col - 1) / 2 + r - 1)];
    };
    Protector protect;
    SEXP res = protect(r_alloc(REALSXP, static_cast<R_xlen_t>(V.size())));
    double* out = REAL(res);
    for (std::size_t p = 0; p < V.size(); ++p) out[p] = 0.0;
    for (long long i = 1; i <= k; ++i)
      for (long long j = 1; j <= i; ++j) {
        const double ai = a[static_cast<std::size_t>(i)], ci = c[static_cast<std::size_t>(i)];
        const double aj = a[static_cast<std::size_t>(j)], cj = c[static_cast<std::size_t>(j)];
        // (a_i e_i + c_i e_b)' V (a_j e_j + c_j e_b); c is 0 for sigma2 itself.
        double x = ai * aj * v(i, j);
        if (cj != 0.0) x += ai * cj * v(i, b);
        if (ci != 0.0) x += ci * aj * v(b, j);
        if (ci != 0.0 && cj != 0.0) x += ci * cj * v(b, b);
        // Finite parameters whose product with sigma2 overflows.
        if (!std::isfinite(x) && std::isfinite(v(i, j)) && std::isfinite(v(i, b)) &&
            std::isfinite(v(b, j)) && std::isfinite(v(b, b)))
          throw RInputError(text("aimatrix: element (%lld, %lld) of the rescaled matrix overflows: sigma2 (%g) "
                                 "and the parameter values (vparameters) must be small enough for their "
                                 "products with aivec to be finite",
                                 i, j, s2));
        out[i * (i - 1) / 2 + j - 1] = x;
      }
    return res;
  });
}

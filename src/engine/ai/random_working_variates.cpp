// G-side dispatcher of the working variates: the coefficient lists of the
// random terms' equations and their log-determinant terms.
#include <cmath>
#include <cstring>

#include "ai/ai.h"
#include "services/services.h"

namespace {

constexpr char kNoDirectProduct[] =
    "Working variates of direct-product random terms are not available";

}  // namespace

int32_t k7vwvg_(WvCell* pool, int32_t& used, const int32_t& capacity, const int32_t* wvmap,
                const int32_t& /*nwv*/, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* submds, const int32_t& submod, const double* gamma,
                const int32_t* tyfact, double* soln, const int32_t& neq, const int32_t* struc,
                const int32_t& lstruc, const int32_t& /*nstruc*/, double& loglik,
                const int32_t* noeff, const double* sdet, const int32_t* lcainv,
                const int32_t& /*zeropsi*/, int32_t& ifault) {
  auto S = [&](int32_t w, int32_t s) { return struc[(s - 1) * lstruc + w - 1]; };
  used = neq;
  int32_t W = 1;
  for (int32_t V = 1; V <= nfact; ++V) {
    const int32_t code = tyfact[V - 1], nl = nlfact[V - 1];
    const bool skip = code < 1 || (submds[V - 1] > 0 && submds[V - 1] != submod);
    if (!skip && code <= 10000) {
      const double g = gamma[code - 1];
      if (g != 0.0) {
        if (static_cast<int64_t>(used) + nl > capacity) return k7vflt_(ifault, 6);
        const int32_t k = wvmap[2 * (code - 1)];
        int32_t cursor = 0;
        for (int32_t i = 1; i <= nl; ++i) {
          const double u = soln[W + i - 1];
          if (u != 0.0 && k > 0) k7vwvs_(pool, used, cursor, capacity, W + i, k, u / g);
        }
        loglik += noeff[V - 1] * std::log(std::fabs(g));
      }
    } else if (!skip) {
      const int32_t d = code / 10000, s = code % 10000;
      int64_t nlev = 1;
      for (int32_t j = s; j < s + d; ++j) nlev *= S(1, j);
      // The last known matrix of the term that lacks dimensions.
      int32_t k = 0, e = 0;
      for (int32_t j = s; j < s + d; ++j) {
        const int32_t cls = S(3, j);
        if (cls < 0 && lcainv[5 * (-cls - 1) + 4] > 0) {
          k = j;
          e = lcainv[5 * (-cls - 1) + 4];
        }
      }
      if (k == 0) {
        for (int32_t j = s; j < s + d; ++j) loglik += static_cast<double>(nlev / S(1, j)) * sdet[j - 1];
      } else if (d == 1) {
        loglik += sdet[s - 1];
      } else {
        const int64_t nk = nlev / S(1, k);
        loglik += static_cast<double>(nk) * sdet[k - 1];
        for (int32_t j = s; j < s + d; ++j)
          if (j != k) loglik += static_cast<double>((nk * (S(1, k) - e)) / S(1, j)) * sdet[j - 1];
      }
      // The coefficient lists of direct-product terms come with their own
      // routines; until they are present such a term cannot be fitted.
      k7verror_(kNoDirectProduct, 3, static_cast<int>(std::strlen(kNoDirectProduct)));
      return k7vflt_(ifault, 2097);
    }
    W += nl;
  }
  return 0;
}

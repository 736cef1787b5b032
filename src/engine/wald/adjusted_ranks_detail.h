// The rank sweep shared by the two routines of adjusted term ranks
// (adjusted_ranks.cpp, adjusted_ranks_copy.cpp).  Not for other folders.
#ifndef AIREML_WALD_ADJUSTED_RANKS_DETAIL_H
#define AIREML_WALD_ADJUSTED_RANKS_DETAIL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace adjusted_ranks {

// Packed lower triangle, 1-based: element (i, j) of either order.
inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

// Rank of the diagonal block of the c equations from f of a packed block,
// by a sweep from its last equation with the per-equation tolerances V.
inline int32_t block_rank(const double* x, int32_t f, int32_t c, const double* V, std::vector<double>& a) {
  if (c <= 0) return 0;
  a.assign(static_cast<std::size_t>(int64_t(c) * (c + 1) / 2), 0.0);
  for (int32_t i = 1; i <= c; ++i)
    for (int32_t j = 1; j <= i; ++j) a[static_cast<std::size_t>(pk(i, j))] = x[pk(f + i - 1, f + j - 1)];
  int32_t rank = 0;
  for (int32_t k = c; k >= 2; --k) {
    const double d = a[static_cast<std::size_t>(pk(k, k))];
    if (!(std::fabs(d) > V[f + k - 2])) continue;
    ++rank;
    for (int32_t i = 1; i < k; ++i) {
      const double aki = a[static_cast<std::size_t>(pk(k, i))];
      if (aki == 0.0) continue;
      for (int32_t j = 1; j <= i; ++j)
        a[static_cast<std::size_t>(pk(i, j))] -= aki * a[static_cast<std::size_t>(pk(k, j))] / d;
    }
  }
  if (a[0] > V[f - 1]) ++rank;
  return rank;
}

}  // namespace adjusted_ranks

#endif

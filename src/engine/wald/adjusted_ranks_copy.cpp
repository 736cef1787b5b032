// The adjusted term ranks of the dense block from a copy of it, in one call
// (the same counts as the absorption's marked mode records term by term;
// no fit calls it).  Kept apart from k7vkam2_ so that it links on its own.
#include <cmath>
#include <vector>

#include "wald/adjusted_ranks_detail.h"
#include "wald/wald.h"

using adjusted_ranks::block_rank;
using adjusted_ranks::pk;

void k7vkam_(const double* values, int32_t* marker, const int32_t& neqd, const int32_t* nlfact,
             const int32_t& nfact, const double* vsoln) {
  // s: the leading terms whose equations lie in the dense block.
  int64_t rem = 1;
  int32_t s = 0;
  for (int32_t g = 1; g <= nfact; ++g) {
    if (rem + nlfact[g - 1] > neqd) break;
    rem += nlfact[g - 1];
    s = g;
  }
  if (s < 1) return;
  for (int64_t k = 0; k < int64_t(s) * s; ++k) marker[k] = 0;
  marker[1] = s;
  // The terms are absorbed from the last: before term g goes, the ranks of
  // the earlier terms; as it goes, its own count.
  std::vector<double> x(values, values + int64_t(neqd) * (neqd + 1) / 2), a;
  std::vector<int32_t> first(static_cast<std::size_t>(s) + 2, 2);
  for (int32_t g = 1; g <= s; ++g) first[static_cast<std::size_t>(g + 1)] = first[static_cast<std::size_t>(g)] + nlfact[g - 1];
  for (int32_t g = s; g >= 1; --g) {
    for (int32_t t = 1; t < g; ++t)
      marker[int64_t(g - 1) * s + (t - 1)] = block_rank(x.data(), first[static_cast<std::size_t>(t)], nlfact[t - 1], vsoln, a);
    int32_t count = 0;
    const int32_t f = first[static_cast<std::size_t>(g)];
    for (int32_t e = f + nlfact[g - 1] - 1; e >= f; --e) {
      const double d = x[static_cast<std::size_t>(pk(e, e))];
      if (!(std::fabs(d) > vsoln[e - 1])) continue;
      ++count;
      for (int32_t i = 2; i < e; ++i) {
        const double m = x[static_cast<std::size_t>(pk(e, i))] / d;
        if (m == 0.0) continue;
        for (int32_t j = 2; j <= i; ++j) x[static_cast<std::size_t>(pk(i, j))] -= m * x[static_cast<std::size_t>(pk(e, j))];
      }
    }
    marker[int64_t(g - 1) * s + (g - 1)] = count;
  }
}

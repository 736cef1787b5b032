// Ranks of the dense fixed terms adjusted for the terms after them, recorded
// while the dense block is eliminated (from the last term to the first):
// Mf(a, a) the degrees of freedom of term a given all terms after it, and
// Mf(a, b), b < a, the rank of term b given the terms after term a.  Mf is
// the s x s block of 32-bit words from the marker, row a at (a - 1) s.
#include <vector>

#include "wald/adjusted_ranks_detail.h"
#include "wald/wald.h"

using adjusted_ranks::block_rank;

void k7vkam2_(double* values, int32_t* marker, double* /*nodevalues*/, const int32_t& neqd,
              int32_t& boundary, int32_t& term, double& /*det*/, const int32_t* nlfact,
              const int64_t& /*LSSP*/, double* vsoln) {
  const int32_t s = marker[1];
  auto Mf = [&](int32_t a, int32_t b) -> int32_t& { return marker[int64_t(a - 1) * s + (b - 1)]; };
  const int32_t g = term;
  // 1. The terms after equation `boundary` are wholly absorbed.
  if (g < s && g >= 0) {
    int32_t count = 0;
    for (int32_t e = boundary + 1; e <= boundary + nlfact[g] && e <= neqd; ++e)
      if (vsoln[e - 1] != 0.0) ++count;
    Mf(g + 1, g + 1) = count;
  }
  // 2. The last call.
  if (boundary <= 1) {
    boundary = 0;
    return;
  }
  // 3. The next boundary.
  term = g - 1;
  boundary -= nlfact[g - 1];
  // 4. The ranks of the earlier terms given the terms after term g.
  std::vector<double> a;
  int32_t f = 2;
  for (int32_t t = 1; t < g && t <= s; ++t) {
    const int32_t c = nlfact[t - 1];
    Mf(g, t) = block_rank(values, f, c, vsoln, a);
    f += c;
  }
}

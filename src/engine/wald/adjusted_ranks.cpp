// Ranks of the dense fixed terms adjusted for the terms after them, recorded
// while the dense block is eliminated (from the last term to the first):
// Mf(a, a) the degrees of freedom of term a given all terms after it, and
// Mf(a, b), b < a, the rank of term b given the terms after term a.  Mf is
// the s x s block of 32-bit words from the marker, row a at (a - 1) s.
#include <cmath>
#include <vector>

#include "wald/wald.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

// Rank of the diagonal block of the c equations from f of a packed block,
// by a sweep from its last equation with the per-equation tolerances V.
int32_t block_rank(const double* x, int32_t f, int32_t c, const double* V, std::vector<double>& a) {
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

}  // namespace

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

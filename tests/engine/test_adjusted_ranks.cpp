// Adjusted term ranks of the dense block from a copy of it (k7vkam_), against
// ranks of the design columns found by a dense QR with column pivoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "dense_ranks.h"
#include "wald/wald.h"

namespace {

using dense_ranks::Design;
using dense_ranks::indicator;

Design example() {
  // 12 records: A (3 levels), B (2 levels, crossed with A), x, the intercept,
  // z = 2x + 1 (inside the span of x and the intercept), and a level of C
  // that no record has.
  const std::vector<int> A{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}, B{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 2, 2},
      C{1, 1, 2, 2, 1, 1, 2, 2, 1, 2, 1, 2};
  const std::vector<double> x{0.3, 1.2, -0.7, 2.2, 0.9, -1.4, 0.1, 1.7, -0.2, 0.8, 1.1, -0.9};
  Design d;
  for (std::size_t r = 0; r < x.size(); ++r) d.y.push_back(5.0 + A[r] + 0.5 * x[r] + 0.1 * ((r * 7) % 5));
  std::vector<double> one(x.size(), 1.0), z;
  for (double v : x) z.push_back(2.0 * v + 1.0);
  d.terms.push_back({one});                                              // 1: intercept
  d.terms.push_back({indicator(A, 1), indicator(A, 2), indicator(A, 3)});  // 2: A
  d.terms.push_back({x});                                                // 3: x
  d.terms.push_back({indicator(B, 1), indicator(B, 2)});                 // 4: B
  d.terms.push_back({z});                                                // 5: z
  d.terms.push_back({indicator(C, 1), indicator(C, 2), indicator(C, 3)});  // 6: C, level 3 empty
  return d;
}

struct Ranks {
  int32_t s;
  std::vector<int32_t> marker;
};

Ranks ranks_of(const Design& d, int32_t nfact, const std::vector<int32_t>& extra_levels = {}) {
  const int32_t neqd = d.neqd();
  std::vector<double> values = d.packed();
  std::vector<int32_t> nlfact;
  for (const auto& t : d.terms) nlfact.push_back(static_cast<int32_t>(t.size()));
  nlfact.insert(nlfact.end(), extra_levels.begin(), extra_levels.end());
  std::vector<double> V(static_cast<std::size_t>(neqd), 1e-8);
  Ranks r{0, std::vector<int32_t>(64, -9)};
  k7vkam_(values.data(), r.marker.data(), neqd, nlfact.data(), nfact, V.data());
  r.s = r.marker[1];
  return r;
}

}  // namespace

TEST(AdjustedRanksOfACopy, EveryCountIsTheRankOfTheTermGivenTheTermsAfter) {
  const Design d = example();
  const int32_t s = static_cast<int32_t>(d.terms.size());
  // A sparse term after the dense ones does not count.
  const Ranks r = ranks_of(d, s + 1, {40});
  ASSERT_EQ(r.s, s);
  auto Mf = [&](int a, int b) { return r.marker[static_cast<std::size_t>((a - 1) * s + (b - 1))]; };
  for (int a = 1; a <= s; ++a) {
    // Diagonal: term a given the terms after it.
    EXPECT_EQ(Mf(a, a), d.adjusted(static_cast<std::size_t>(a), static_cast<std::size_t>(a) + 1)) << "Mf(" << a << ", " << a << ")";
    // Below: term b given the terms after term a.
    for (int b = 1; b < a; ++b)
      EXPECT_EQ(Mf(a, b), d.adjusted(static_cast<std::size_t>(b), static_cast<std::size_t>(a) + 1))
          << "Mf(" << a << ", " << b << ")";
    // Above the diagonal nothing is written but Mf(1, 2), which keeps s.
    for (int b = a + 1; b <= s; ++b) EXPECT_EQ(Mf(a, b), a == 1 && b == 2 ? s : 0) << "Mf(" << a << ", " << b << ")";
  }
  // The cases the example is built for: C has an empty level (2 of 3), z is
  // aliased with x and the intercept when they come after it, and the
  // intercept is aliased with A.
  EXPECT_EQ(Mf(6, 6), 2);
  EXPECT_EQ(Mf(5, 5), 1);
  EXPECT_EQ(Mf(3, 3), 0);
  EXPECT_EQ(Mf(1, 1), 0);
  EXPECT_EQ(Mf(2, 2), 2);
  EXPECT_EQ(Mf(6, 2), 3);
}

TEST(AdjustedRanksOfACopy, DenseTermsEndWhereTheDenseBlockEnds) {
  const Design d = example();
  // Only the terms whose equations fit in the dense block count: with the
  // level counts of the first two terms raised past it, none.
  std::vector<int32_t> marker(8, -9);
  std::vector<double> values = d.packed();
  const int32_t neqd = d.neqd();
  std::vector<double> V(static_cast<std::size_t>(neqd), 1e-8);
  const std::vector<int32_t> wide{neqd, 1};
  k7vkam_(values.data(), marker.data(), neqd, wide.data(), 2, V.data());
  for (int32_t m : marker) EXPECT_EQ(m, -9);  // nothing written
  // One term: s = 1, its count in Mf(1, 1).
  const std::vector<int32_t> one{1, neqd};
  k7vkam_(values.data(), marker.data(), neqd, one.data(), 2, V.data());
  EXPECT_EQ(marker[0], 1);
  EXPECT_EQ(marker[1], 1);
}

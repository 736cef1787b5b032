// Adjusted term ranks of the dense block from a copy of it (k7vkam_), against
// ranks of the design columns found by a dense QR with column pivoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "wald/wald.h"

namespace {

using Columns = std::vector<std::vector<double>>;

// Rank of a set of columns: modified Gram-Schmidt, taking at each step the
// remaining column of largest norm, a column counting while its norm
// stays above tol times the largest norm of the set.
int rank_of(Columns cols, double tol = 1e-9) {
  double scale = 0.0;
  for (const auto& c : cols) scale = std::max(scale, std::sqrt(std::inner_product(c.begin(), c.end(), c.begin(), 0.0)));
  int rank = 0;
  while (!cols.empty()) {
    std::size_t best = 0;
    double bn = -1.0;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const double n = std::sqrt(std::inner_product(cols[k].begin(), cols[k].end(), cols[k].begin(), 0.0));
      if (n > bn) { bn = n; best = k; }
    }
    if (!(bn > tol * scale)) break;
    std::vector<double> q = cols[best];
    for (double& v : q) v /= bn;
    cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(best));
    for (auto& c : cols) {
      const double r = std::inner_product(q.begin(), q.end(), c.begin(), 0.0);
      for (std::size_t i = 0; i < c.size(); ++i) c[i] -= r * q[i];
    }
    ++rank;
  }
  return rank;
}

// A small design: each term is a block of columns in equation order from
// equation 2 (equation 1 the response).
struct Design {
  std::vector<double> y;
  std::vector<Columns> terms;
  int32_t neqd() const {
    int32_t n = 1;
    for (const auto& t : terms) n += static_cast<int32_t>(t.size());
    return n;
  }
  Columns all() const {
    Columns c{y};
    for (const auto& t : terms) c.insert(c.end(), t.begin(), t.end());
    return c;
  }
  // [y X]'[y X] packed by rows of the lower triangle.
  std::vector<double> packed() const {
    const Columns c = all();
    std::vector<double> p;
    for (std::size_t i = 0; i < c.size(); ++i)
      for (std::size_t j = 0; j <= i; ++j) p.push_back(std::inner_product(c[i].begin(), c[i].end(), c[j].begin(), 0.0));
    return p;
  }
  // Rank of term t adjusted for the terms from `from` on (terms from 1).
  int adjusted(std::size_t t, std::size_t from) const {
    Columns after, with;
    for (std::size_t u = from; u <= terms.size(); ++u) after.insert(after.end(), terms[u - 1].begin(), terms[u - 1].end());
    with = after;
    with.insert(with.end(), terms[t - 1].begin(), terms[t - 1].end());
    return rank_of(with) - rank_of(after);
  }
};

std::vector<double> indicator(const std::vector<int>& level, int l) {
  std::vector<double> c;
  for (int v : level) c.push_back(v == l ? 1.0 : 0.0);
  return c;
}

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

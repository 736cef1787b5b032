// The absorption's marked mode with the adjusted-rank routine itself
// (k7vkam2_), not the recording stand-in that the main test executable
// links: the matrix of adjusted term ranks that the absorption leaves in the
// marker block, against ranks of the design columns found by a dense
// Gram-Schmidt with column pivoting.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "dense_ranks.h"
#include "equation_model.h"
#include "services/vocabulary.h"
#include "wald/wald.h"

namespace {

using dense_ranks::Columns;
using dense_ranks::Design;
using dense_ranks::indicator;

// A reference to the routine itself, so that the linker takes it from the
// engine's archive (the absorption's own reference to it is weak).
void (*volatile const kRanks)(double*, int32_t*, double*, const int32_t&, int32_t&, int32_t&,
                              double&, const int32_t*, const int64_t&, double*) = &k7vkam2_;

// 16 records; dense terms in equation order: the intercept, z = 2x + 1 (in
// the span of the intercept and x), A (3 levels), x and D, a factor of 2
// levels that no record has (its equations are all 0); then the random
// term R (4 levels), whose equations are sparse.
struct Example {
  Design dense;
  Columns random;
  double ratio = 0.5;  // variance ratio of R
};

Example example() {
  const std::vector<int> A{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3},
      R{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  const std::vector<double> x{0.3, 1.2, -0.7, 2.2, 0.9, -1.4, 0.1, 1.7, -0.2, 0.8, 1.1, -0.9, 0.4, -0.3, 1.6, 0.6};
  Example e;
  Design& d = e.dense;
  for (std::size_t r = 0; r < x.size(); ++r)
    d.y.push_back(5.0 + A[r] + 0.5 * x[r] + 0.3 * R[r] + 0.1 * double((r * 7) % 5));
  std::vector<double> one(x.size(), 1.0), z, zero(x.size(), 0.0);
  for (double v : x) z.push_back(2.0 * v + 1.0);
  d.terms.push_back({one});                                              // 1: intercept
  d.terms.push_back({z});                                                // 2: z
  d.terms.push_back({indicator(A, 1), indicator(A, 2), indicator(A, 3)});  // 3: A
  d.terms.push_back({x});                                                // 4: x
  d.terms.push_back({zero, zero});                                       // 5: D, no records
  for (int l = 1; l <= 4; ++l) e.random.push_back(indicator(R, l));
  return e;
}

// The mixed-model equations of the example, [y X Z]'[y X Z] with 1/ratio
// added to the diagonal of R's equations, as a case of the equation
// support: the dense part is y and X.
eqtest::Case equations(const Example& e) {
  Columns all = e.dense.all();
  all.insert(all.end(), e.random.begin(), e.random.end());
  const std::size_t neqd = static_cast<std::size_t>(e.dense.neqd());
  eqtest::Case c;
  c.name = "marked";
  std::vector<double>& m = c.v["m"];
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = std::inner_product(all[i].begin(), all[i].end(), all[j].begin(), 0.0);
      if (i == j && i >= neqd) v += 1.0 / e.ratio;
      m.push_back(v);
    }
  c.v["neqd"] = {double(neqd)};
  for (const Columns& t : e.dense.terms) c.v["nlfact"].push_back(double(t.size()));
  c.v["nlfact"].push_back(double(e.random.size()));
  return c;
}

}  // namespace

TEST(MarkedAbsorption, AdjustedRanksOfTheDenseTermsAreThoseOfTheDesign) {
  ASSERT_NE(kRanks, nullptr);
  const Example e = example();
  const Design& d = e.dense;
  const int32_t s = static_cast<int32_t>(d.terms.size());
  eqtest::System sys = eqtest::exchange_system(equations(e));
  ASSERT_EQ(sys.neqd, d.neqd());
  // The marker block: its first word asks for the marked mode; words past
  // the s x s matrix are left alone.
  std::vector<int32_t> marker(static_cast<std::size_t>(s * s) + 4, -9);
  marker[0] = kMarkerBlock;
  sys.absorb(1, false, 1, marker.data());
  ASSERT_EQ(sys.ifault, 0);
  ASSERT_EQ(marker[1], s) << "the dense terms: the random term's equations are sparse";
  auto Mf = [&](int a, int b) { return marker[static_cast<std::size_t>((a - 1) * s + (b - 1))]; };
  // Absorbing R first leaves X'(I + ratio ZZ')^-1 X in the dense block, whose
  // null space is that of X: the ranks are those of the design's columns.
  for (int a = 1; a <= s; ++a) {
    // Diagonal: term a given the terms after it.
    EXPECT_EQ(Mf(a, a), d.adjusted(static_cast<std::size_t>(a), static_cast<std::size_t>(a) + 1))
        << "Mf(" << a << ", " << a << ")";
    // Below: term b given the terms after term a.
    for (int b = 1; b < a; ++b)
      EXPECT_EQ(Mf(a, b), d.adjusted(static_cast<std::size_t>(b), static_cast<std::size_t>(a) + 1))
          << "Mf(" << a << ", " << b << ")";
    // Above the diagonal nothing is written but Mf(1, 2), which keeps s.
    for (int b = a + 1; b <= s; ++b) EXPECT_EQ(Mf(a, b), a == 1 && b == 2 ? s : 0) << "Mf(" << a << ", " << b << ")";
  }
  for (std::size_t w = static_cast<std::size_t>(s * s); w < marker.size(); ++w) EXPECT_EQ(marker[w], -9);
  // The cases the example is built for: D's equations are all singular, z
  // is aliased with the intercept and x after it, the intercept with A.
  EXPECT_EQ(Mf(5, 5), 0);
  EXPECT_EQ(Mf(4, 4), 1);
  EXPECT_EQ(Mf(3, 3), 3);
  EXPECT_EQ(Mf(2, 2), 0);
  EXPECT_EQ(Mf(1, 1), 0);
  EXPECT_EQ(Mf(3, 2), 1);  // z given x and D: the intercept is missing
  EXPECT_EQ(Mf(2, 1), 0);  // the intercept given A, x and D
  EXPECT_EQ(sys.nsing, 4) << "D's two equations, z and the intercept";
}

/*
 * Checks the sparse design entries that aixfac_ and aihelm_ build for one factor level, and the
 * table lookups subsetfac_ and groupfac_. The run helpers call the first two on fresh buffers and
 * turn the first ly slots into column and value pairs. The tests compare these lists exactly, so
 * entry order counts as well as the values.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "equations/equations.h"

namespace {

using Entries = std::vector<std::pair<int32_t, double>>;

Entries run_aixfac(int32_t level, int32_t L, int32_t npos, int32_t mode, double coef = 1.0) {
  std::vector<double> x(64, 0.0);
  std::vector<int32_t> c(64, 0);
  int32_t ly = 0;
  const int32_t base = 10;
  // The non-zero base offsets the stored columns; subtracting it below leaves numbering from 1.
  aixfac_(x.data(), c.data(), ly, npos, mode, level, L, coef, base);
  Entries e;
  for (int32_t p = 0; p < ly; ++p) e.push_back({c[p] - base, x[p]});
  return e;
}

Entries run_aihelm(int32_t level, int32_t L) {
  std::vector<double> x(64, 0.0);
  std::vector<int32_t> c(64, 0);
  int32_t ly = 0;
  const int32_t base = 0;
  aihelm_(x.data(), c.data(), ly, level, L, 1.0, base);
  Entries e;
  for (int32_t p = 0; p < ly; ++p) e.push_back({c[p], x[p]});
  return e;
}

TEST(FactorCoding, AixfacLevelsOfAFactor) {
  struct Case { int32_t level, L, npos, mode; Entries want; };
  // Columns come in blocks of L: level 2 in block 2 with L 3 is column 2 + (2 - 1) * 3 = 5. A
  // level above L fills all L columns of its block.
  const std::vector<Case> cases = {
      {2, 3, 1, -1, {{2, 1.0}}},
      {4, 3, 1, -1, {{1, -1.0}, {2, -1.0}, {3, -1.0}}},
      {0, 3, 1, -1, {}},
      {-2, 3, 1, -1, {}},
      {2, 3, 2, -1, {}},                       // npos + mode != 0
      {4, 2, 3, 1, {{1, 1.0}, {2, 1.0}}},      // 0 <= mode < npos, level above L
      {2, 3, 3, 2, {{2, -1.0}, {5, -1.0}}},    // 0 <= mode < npos, level in range
      {2, 3, 2, 2, {{5, 1.0}}},                // mode >= npos: block npos
      {4, 2, 2, 5, {{3, -1.0}, {4, -1.0}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_aixfac(c.level, c.L, c.npos, c.mode), c.want)
        << "level " << c.level << " L " << c.L << " npos " << c.npos << " mode " << c.mode;
  EXPECT_TRUE(run_aixfac(2, 3, 1, -1, 0.0).empty());  // coefficient 0: nothing
}

TEST(FactorCoding, HelmertContrasts) {
  EXPECT_EQ(run_aihelm(1, 3), (Entries{{1, -1.0}, {2, -1.0}, {3, -1.0}}));
  EXPECT_EQ(run_aihelm(2, 3), (Entries{{1, 1.0}, {2, -1.0}, {3, -1.0}}));
  // Level 4 puts 4 - 1 = 3 in column 3, and no column is left after it for a -1.
  EXPECT_EQ(run_aihelm(4, 3), (Entries{{3, 3.0}}));
  EXPECT_TRUE(run_aihelm(0, 3).empty());
}

TEST(FactorCoding, SubsetAndGroupLookups) {
  std::vector<double> odd;
  for (int k = 0; k < 20; ++k) odd.push_back(1 + 2 * k);
  const int32_t n20 = 20;
  // Matching allows a small difference: 21 = 1 + 2 * 10 is entry 11.
  EXPECT_EQ(subsetfac_(21.00000005, odd.data(), n20), 11);
  EXPECT_EQ(subsetfac_(22.0, odd.data(), n20), 0);
  EXPECT_EQ(subsetfac_(0.5, odd.data(), n20), 0);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(subsetfac_(odd[k], odd.data(), n20), k + 1);
  EXPECT_EQ(subsetfac_(39.0, odd.data(), n20), 20);
  const std::vector<double> unsorted = {7, 2, 4};
  EXPECT_EQ(subsetfac_(4.0, unsorted.data(), 3), 3);
  EXPECT_EQ(subsetfac_(5.0, unsorted.data(), 3), 0);
  EXPECT_EQ(subsetfac_(5.0, unsorted.data(), 0), 0);

  const std::vector<double> map = {1.5, -2.5, 3};
  // The value is truncated to a position and the entry there is rounded, halves away from zero:
  // 2.9 picks entry 2, and -2.5 gives -3.
  EXPECT_EQ(groupfac_(1.0, map.data(), 3), 2);
  EXPECT_EQ(groupfac_(2.9, map.data(), 3), -3);
  EXPECT_EQ(groupfac_(3.0, map.data(), 3), 3);
  EXPECT_EQ(groupfac_(4.0, map.data(), 3), 0);
  EXPECT_EQ(groupfac_(0.5, map.data(), 3), 0);
}

}  // namespace

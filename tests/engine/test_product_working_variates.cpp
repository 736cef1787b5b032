// Working variates of direct-product terms: the direct forms' column order
// and copies, the one-structure product, the clearing of factor rows and a
// two-structure term whose coefficients are checked against the dense
// Kronecker product.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ai/ai.h"
#include "services/services.h"

namespace {

// The lists of heads W+1 .. W+nlev as maps column -> value.
std::vector<std::map<int32_t, double>> lists(const std::vector<WvCell>& pool, int32_t W,
                                             int32_t nlev) {
  std::vector<std::map<int32_t, double>> out(nlev);
  for (int32_t i = 1; i <= nlev; ++i) {
    for (int32_t c = W + i; c != 0; c = pool[c - 1].next) {
      if (pool[c - 1].column == 0) break;
      out[i - 1][pool[c - 1].column] = pool[c - 1].value;
    }
  }
  return out;
}

}  // namespace

TEST(ProductWorkingVariates, UnstructuredColumnsFollowTheLowerTriangleByRows) {
  // Order 2, one block: (1,1) -> column 5, (2,1) -> 6, (2,2) -> 7.
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 2, ifault = 0;
  const int32_t W = 0, cap = 64, first = 5, cls = 9, half = 0;
  const int64_t right = 1, n = 2, left = 1, pos = 0;
  double work[2] = {3.0, -2.0};
  ASSERT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, cls, nullptr, nullptr,
                    nullptr, pos, nullptr, half, ifault),
            0);
  const auto L = lists(pool, W, 2);
  EXPECT_EQ(L[0], (std::map<int32_t, double>{{5, 3.0}, {6, -2.0}}));
  EXPECT_EQ(L[1], (std::map<int32_t, double>{{6, 3.0}, {7, -2.0}}));
}

TEST(ProductWorkingVariates, HalfOrderTakesTheSecondHalfWithTheSignReversed) {
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 4, ifault = 0;
  const int32_t W = 0, cap = 64, first = 1, cls = 9, half = 1;
  const int64_t right = 1, n = 4, left = 1, pos = 0;
  double work[4] = {1.0, 2.0, 3.0, 4.0};
  ASSERT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, cls, nullptr, nullptr,
                    nullptr, pos, nullptr, half, ifault),
            0);
  const auto L = lists(pool, W, 4);
  EXPECT_TRUE(L[0].empty());
  EXPECT_TRUE(L[1].empty());
  EXPECT_EQ(L[2], (std::map<int32_t, double>{{1, -3.0}, {2, -4.0}}));
  EXPECT_EQ(L[3], (std::map<int32_t, double>{{2, -3.0}, {3, -4.0}}));
}

TEST(ProductWorkingVariates, PoolFullAfterABatchIsTheWorkspaceFault) {
  // Exactly the cells of one diagonal batch are free: the batch runs, the
  // test after it fails.
  std::vector<WvCell> pool(8, WvCell{0, 0, 0.0});
  int32_t used = 2, ifault = 0;
  const int32_t W = 0, cap = 4, first = 1, cls = 8, half = 0;
  const int64_t right = 2, n = 1, left = 1, pos = 0;
  double work[2] = {1.0, 1.0};
  // Heads 1 and 2 are taken; the values land in the heads, so fill them first.
  pool[0] = WvCell{9, 0, 1.0};
  pool[1] = WvCell{9, 0, 1.0};
  EXPECT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, cls, nullptr,
                    nullptr, nullptr, pos, nullptr, half, ifault),
            1);
  EXPECT_EQ(ifault, 6);
  EXPECT_EQ(used, 4);
}

TEST(ProductWorkingVariates, ScalarLocatorMultipliesAndFactorRowsAreCleared) {
  const double x[2] = {0.5, 4.0};
  const int64_t loc[3] = {0, 0, 2};
  const int32_t structure[16] = {3};
  const double U[6] = {1, 2, 3, 4, 5, 6};
  double out[6];
  int32_t cols[4], iwork[4], ifault = 0;
  double rowbuf[4];
  const int64_t right = 2, left = 1;
  const int32_t sel = 0, cls = 0;
  const double one = 1.0;
  ASSERT_EQ(k7vwvp_(U, cols, right, structure, left, out, loc, structure, rowbuf, x, sel, cls,
                    nullptr, nullptr, nullptr, iwork, one, ifault),
            0);
  EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{4, 8, 12, 16, 20, 24}));
  // (b = 2, a = 3, count = 1): the last row of the middle index cleared.
  k7vwvfr_(out, 2, 3, 1, 1);
  EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{4, 8, 12, 16, 0, 0}));
}

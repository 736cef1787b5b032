// The PRESENT count tables: the sorted list with gaps, closing its gaps, the
// split of a global cell into group indexes and the reordering of user
// weights into cell order.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "predict/predict.h"

namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

Pairs entries(const std::vector<int32_t>& list, int32_t n) {
  Pairs out;
  for (int32_t i = 0; i < n; ++i) out.push_back({list[2 * i], list[2 * i + 1]});
  return out;
}

TEST(PresentList, CountsKeysInOrderAndAddsToAStoredKey) {
  std::vector<int32_t> list(200, 0);
  int32_t n = 0, g = 0;
  const int32_t cap = 100, inc = 1;
  for (int32_t key : {5, 9, 7}) ASSERT_EQ(k7vprds_(list.data(), nullptr, n, key, inc, cap, g), 0);
  EXPECT_EQ(entries(list, n), (Pairs{{5, 1}, {7, 1}, {9, 1}}));
  EXPECT_EQ(g, 0);
  const int32_t key = 7;
  ASSERT_EQ(k7vprds_(list.data(), nullptr, n, key, inc, cap, g), 0);
  EXPECT_EQ(entries(list, n), (Pairs{{5, 1}, {7, 2}, {9, 1}}));
}

TEST(PresentList, AKeyBelowEveryIndexSpreadsTheListAndLaterInsertionsFillTheGaps) {
  std::vector<int32_t> list(200, 0);
  int32_t n = 0, g = 0;
  const int32_t cap = 100, inc = 1;
  for (int32_t key : {3, 4, 1}) ASSERT_EQ(k7vprds_(list.data(), nullptr, n, key, inc, cap, g), 0);
  EXPECT_EQ(entries(list, n), (Pairs{{1, 1}, {3, 1}, {0, 0}, {4, 1}}));
  EXPECT_EQ(g, 1);
  EXPECT_EQ(list[2 * n], 0);
  // 2 goes between 1 and 3: the next gap takes the shifted entries.
  const int32_t two = 2;
  ASSERT_EQ(k7vprds_(list.data(), nullptr, n, two, inc, cap, g), 0);
  EXPECT_EQ(entries(list, n), (Pairs{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  EXPECT_EQ(g, 0);
  // Many keys in random order: counted as a map would count them.
  std::vector<int32_t> big(2 * 400, 0);
  int32_t bn = 0, bg = 0;
  std::vector<int32_t> ref(300, 0);
  uint32_t s = 12345;
  for (int i = 0; i < 2000; ++i) {
    s = s * 1103515245u + 12345u;
    const int32_t key = 1 + static_cast<int32_t>((s >> 16) % 150);
    ++ref[key];
    ASSERT_EQ(k7vprds_(big.data(), nullptr, bn, key, inc, 400, bg), 0);
  }
  k7vprdt_(big.data(), bn, bg);
  Pairs want;
  for (int32_t k = 1; k < 300; ++k)
    if (ref[k] > 0) want.push_back({k, ref[k]});
  EXPECT_EQ(entries(big, bn), want);
  EXPECT_EQ(bg, 0);
}

TEST(PresentList, DenseTablesAndAFullList) {
  std::vector<int32_t> list(20, 0);
  int32_t n = 10, g = 0;
  const int32_t cap = 10, inc = 3, key = 4;
  ASSERT_EQ(k7vprds_(list.data(), nullptr, n, key, inc, cap, g), 0);
  EXPECT_EQ(list[2 * 3], 3);
  EXPECT_EQ(n, 10);
  // A sparse list of capacity 3 holds two entries; the third does not fit.
  std::vector<int32_t> small(6, 0);
  int32_t sn = 0, sg = 0;
  const int32_t scap = 3, one = 1;
  for (int32_t k : {1, 2}) ASSERT_EQ(k7vprds_(small.data(), nullptr, sn, k, one, scap, sg), 0);
  const int32_t three = 3;
  EXPECT_EQ(k7vprds_(small.data(), nullptr, sn, three, one, scap, sg), 1);
  EXPECT_EQ(entries(small, sn), (Pairs{{1, 1}, {2, 1}}));
}

TEST(PresentList, GroupIndexesOfAGlobalCell) {
  // Levels (2, 3), codes (-1, -101): cell 6 is level 1 of the first and 2
  // of the second (from 0).
  const int32_t desc[10] = {2, 0, 0, 0, -1, 3, 0, 0, 0, -101};
  int32_t ia = -1, ib = -1;
  const int32_t count = 2, cell = 6;
  k7vprdp_(desc, count, cell, ia, ib);
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  const int32_t none = 0;
  k7vprdp_(desc, none, cell, ia, ib);
  EXPECT_EQ(ia, 0);
  EXPECT_EQ(ib, 0);
}

TEST(PresentList, UserWeightsInReverseFactorOrderEndInCellOrder) {
  const int32_t k = 2, order[2] = {2, 1}, levels[2] = {2, 3};
  int32_t digits[2];
  double w[6] = {1, 2, 3, 4, 5, 6}, wcopy[6];
  k7vprdtr_(k, order, levels, digits, w, wcopy);
  EXPECT_EQ(std::vector<double>(w, w + 6), (std::vector<double>{1, 3, 5, 2, 4, 6}));
}

}  // namespace

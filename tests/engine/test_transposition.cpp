/*
 * Checks trans_, which transposes a column-stored matrix in place, against a plain copy that
 * serves as the reference. Chosen and exhaustive shapes are filled with distinct values,
 * transposed and compared exactly. Literal cases then fix the storage order and the status for a
 * wrong element count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "services/services.h"

namespace {

// Out-of-place transpose of an m x n matrix stored by columns.
std::vector<double> transposed(const std::vector<double>& a, int m, int n) {
  std::vector<double> t(a.size());
  // Element (i, j) moves from i + j*m to j + i*n: in a 2 x 3 matrix (0, 1) goes from index 2 to
  // index 1.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) t[j + static_cast<std::size_t>(i) * n] = a[i + static_cast<std::size_t>(j) * m];
  return t;
}

TEST(Transposition, MatchesOutOfPlaceTranspose) {
  const std::pair<int, int> shapes[] = {
      {2, 3},   {3, 2},   {1, 5},   {5, 1},    {1, 1},   {2, 2},   {3, 3},    {10, 10},
      {4, 6},   {6, 4},   {7, 13},  {13, 7},   {16, 9},  {9, 16},  {2, 1000}, {1000, 3},
      {64, 63}, {63, 64}, {100, 37}, {37, 100}, {12, 12 * 5}, {31, 33}, {250, 199}, {5, 2}};
  for (const auto& [m, n] : shapes) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    std::vector<double> a(static_cast<std::size_t>(m) * n);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<double>(k + 1);
    const auto expected = transposed(a, m, n);
    // Starts at a value that is neither 0 nor -1, so a call that leaves the status unset fails.
    int32_t iok = 99;
    trans_(a.data(), m, n, m * n, iok);
    EXPECT_EQ(iok, 0);
    EXPECT_EQ(a, expected);
    // The array now holds an n x m matrix, so the dimensions swap while the element count stays
    // the same.
    trans_(a.data(), n, m, m * n, iok);  // and back
    EXPECT_EQ(iok, 0);
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], static_cast<double>(k + 1));
  }
}

// Every shape up to 40 x 40: the cycle bookkeeping (complementary and
// self-complementary cycles, markers, early stop) never fails.
TEST(Transposition, AllSmallShapes) {
  for (int m = 1; m <= 40; ++m)
    for (int n = 1; n <= 40; ++n) {
      std::vector<double> a(static_cast<std::size_t>(m) * n);
      for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<double>(k);
      const auto expected = transposed(a, m, n);
      int32_t iok = 99;
      trans_(a.data(), m, n, m * n, iok);
      ASSERT_EQ(iok, 0) << m << " x " << n;
      ASSERT_EQ(a, expected) << m << " x " << n;
    }
}

TEST(Transposition, SmallCasesAndWrongSize) {
  std::vector<double> a = {1, 2, 3, 4, 5, 6};
  int32_t iok = 5;
  trans_(a.data(), 2, 3, 6, iok);
  EXPECT_EQ(iok, 0);
  EXPECT_EQ(a, (std::vector<double>{1, 3, 5, 2, 4, 6}));

  std::vector<double> b = {1, 2, 3, 4, 5, 6, 7};
  trans_(b.data(), 2, 3, 7, iok);  // MN = M N + 1
  EXPECT_EQ(iok, -1);
  // A rejected call must leave the data untouched.
  EXPECT_EQ(b, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));

  // A single row is stored in the same order as its transpose, so nothing moves.
  std::vector<double> row = {1, 2, 3};
  trans_(row.data(), 1, 3, 3, iok);
  EXPECT_EQ(iok, 0);
  EXPECT_EQ(row, (std::vector<double>{1, 2, 3}));
}

}  // namespace

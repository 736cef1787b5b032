// The packed cross-products of two column-major matrices of the derivative
// blocks against their plain sums.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wald/wald.h"

namespace {

int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1; }

}  // namespace

// out(r, c) = sum_k A(r, k) B(c, k) for 2 <= c <= r <= n, packed; row and
// column 1 untouched; nothing for n < 2.
TEST(PackedCrossProducts, PackedCrossProductsLeaveTheFirstRowAndColumn) {
  const int32_t n = 4, m = 3;
  std::vector<double> A(static_cast<std::size_t>(n * m)), B(static_cast<std::size_t>(n * m));
  for (int k = 0; k < n * m; ++k) {
    A[static_cast<std::size_t>(k)] = 0.5 * k - 2.0;
    B[static_cast<std::size_t>(k)] = std::cos(1.0 + k);
  }
  std::vector<double> out(static_cast<std::size_t>(n * (n + 1) / 2), -9.0);
  k7vkaxp_(out.data(), A.data(), B.data(), n, m);
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= r; ++c) {
      double want = -9.0;
      if (c >= 2) {
        want = 0.0;
        for (int k = 0; k < m; ++k)
          want += A[static_cast<std::size_t>(r - 1 + k * n)] * B[static_cast<std::size_t>(c - 1 + k * n)];
      }
      EXPECT_DOUBLE_EQ(out[static_cast<std::size_t>(pk(r, c))], want) << r << ", " << c;
    }
  std::vector<double> one(1, -9.0);
  const int32_t n1 = 1;
  k7vkaxp_(one.data(), A.data(), B.data(), n1, m);
  EXPECT_EQ(one[0], -9.0);
}

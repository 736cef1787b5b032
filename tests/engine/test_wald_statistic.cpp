// Wald statistic of one term, absorption of terms out of the dense inverse,
// and the rebuild of the inverse from the factored dense block, against
// dense linear algebra on small matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wald/wald.h"

namespace {

using Mat = std::vector<std::vector<double>>;

int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1; }

// Inverse of a small symmetric positive definite matrix by Gauss-Jordan.
Mat inverse(Mat a) {
  const std::size_t n = a.size();
  Mat inv(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a[c][c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c][j] /= p;
      inv[c][j] /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

// A positive definite matrix of order n (equations 2..n+1 of a block).
Mat spd(int n) {
  Mat m(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i][j] = 1.0 / (1 + i + j) + (i == j ? 1.0 + 0.3 * i : 0.0);
  return m;
}

// The packed block of order n + 1: scale s, solutions b, inverse Ci.
std::vector<double> block(double s, const std::vector<double>& b, const Mat& Ci) {
  const int n = static_cast<int>(b.size()) + 1;
  std::vector<double> A(static_cast<std::size_t>(n * (n + 1) / 2 + n), 0.0);
  A[0] = s;
  for (int i = 2; i <= n; ++i) {
    A[pk(i, 1)] = b[i - 2];
    for (int j = 2; j <= i; ++j) A[pk(i, j)] = Ci[i - 2][j - 2];
  }
  return A;
}

TEST(WaldStatistic, TermStatisticIsTheQuadraticFormOverDegreesOfFreedom) {
  const Mat Ci = inverse(spd(5));
  const std::vector<double> b = {0.4, -1.2, 0.7, 2.0, -0.3};
  const double s = 2.5;
  struct Case {
    int q, c, d;
  } cases[] = {{2, 1, 1}, {3, 2, 2}, {2, 4, 4}};
  for (const Case& k : cases) {
    std::vector<double> A = block(s, b, Ci);
    Mat V(k.c, std::vector<double>(k.c));
    for (int i = 0; i < k.c; ++i)
      for (int j = 0; j < k.c; ++j) V[i][j] = Ci[k.q - 2 + i][k.q - 2 + j];
    const Mat Vi = inverse(V);
    double Q = 0.0;
    for (int i = 0; i < k.c; ++i)
      for (int j = 0; j < k.c; ++j) Q += b[k.q - 2 + i] * Vi[i][j] * b[k.q - 2 + j];
    EXPECT_NEAR(aotss_(A.data(), k.q, k.c, k.d, nullptr, nullptr), Q / s / k.d, 1e-12)
        << "term from " << k.q << " with " << k.c << " equations";
  }
}

TEST(WaldStatistic, AliasingThatDoesNotMatchTheDegreesOfFreedomGivesZero) {
  const Mat Ci = inverse(spd(4));
  // A two-level term with one aliased level: the remaining equation alone.
  std::vector<double> b = {0.0, 1.5, 0.2, -0.4};
  std::vector<double> A = block(1.0, b, Ci);
  EXPECT_NEAR(aotss_(A.data(), 2, 2, 1, nullptr, nullptr), 1.5 * 1.5 / Ci[1][1], 1e-12);
  // More non-zero solutions than degrees of freedom: refused, nothing
  // written past the selected equations.
  b = {0.3, 1.5, 0.2, -0.4};
  A = block(1.0, b, Ci);
  EXPECT_EQ(aotss_(A.data(), 2, 4, 2, nullptr, nullptr), 0.0);
  // All solutions zero, or no scale.
  A = block(1.0, {0, 0, 0, 0}, Ci);
  EXPECT_EQ(aotss_(A.data(), 2, 2, 2, nullptr, nullptr), 0.0);
  A = block(0.0, {1, 2, 3, 4}, Ci);
  EXPECT_EQ(aotss_(A.data(), 2, 2, 2, nullptr, nullptr), 0.0);
}

TEST(WaldStatistic, AbsorbingEquationsGivesTheInverseOfTheSmallerModel) {
  // With M the coefficient matrix and r its right-hand side, absorbing
  // equations out of (M^-1, M^-1 r) gives the inverse and solutions of the
  // model without them.
  const Mat M = spd(5);
  const std::vector<double> r = {1.0, -0.5, 2.0, 0.3, 0.8};
  const Mat Ci = inverse(M);
  std::vector<double> b(5, 0.0);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) b[i] += Ci[i][j] * r[j];
  std::vector<double> A = block(3.0, b, Ci);
  const int64_t lssp = 6 * 7 / 2;
  k7vkdr_(A.data(), lssp, 6, 3, 4);  // equations 3 and 4: rows 1 and 2 of M
  const std::vector<int> keep = {0, 3, 4};
  Mat Ms(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Ms[i][j] = M[keep[i]][keep[j]];
  const Mat Si = inverse(Ms);
  for (int i = 0; i < 3; ++i) {
    double bi = 0.0;
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(A[pk(keep[i] + 2, keep[j] + 2)], Si[i][j], 1e-12);
      bi += Si[i][j] * r[keep[j]];
    }
    EXPECT_NEAR(A[pk(keep[i] + 2, 1)], bi, 1e-12);
  }
  for (int e : {3, 4})
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(A[pk(e, k)], 0.0);
  EXPECT_EQ(A[0], 3.0) << "the scale survives";
  // An equation whose diagonal is already 0 is skipped.
  std::vector<double> A2 = A;
  k7vkdr_(A2.data(), lssp, 6, 3, 3);
  for (int64_t k = 0; k < lssp; ++k) EXPECT_EQ(A2[k], A[k]);
}

TEST(WaldStatistic, InverseRebuiltFromTheFactoredDenseBlock) {
  // Eliminate from the last equation to the first, keeping each row as it
  // stood when eliminated; the rebuild gives the inverse.
  const int n = 5, order = n + 1;
  const Mat M = spd(n);
  std::vector<double> F(static_cast<std::size_t>(order * (order + 1) / 2), 0.0);
  for (int i = 2; i <= order; ++i)
    for (int j = 2; j <= i; ++j) F[pk(i, j)] = M[i - 2][j - 2];
  for (int p = order; p >= 3; --p) {
    const double d = F[pk(p, p)];
    for (int i = 2; i < p; ++i)
      for (int j = 2; j <= i; ++j) F[pk(i, j)] -= F[pk(p, i)] * F[pk(p, j)] / d;
  }
  std::vector<double> C(F.size(), 1.0);  // no equation aliased
  k7vkrb_(F.data(), C.data(), order);
  const Mat Mi = inverse(M);
  for (int i = 2; i <= order; ++i)
    for (int j = 2; j <= i; ++j) EXPECT_NEAR(F[pk(i, j)], Mi[i - 2][j - 2], 1e-12);
}

}  // namespace

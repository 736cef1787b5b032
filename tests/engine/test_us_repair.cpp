// The symmetric eigen solver and the repairs of unstructured matrices:
// eigenpairs of matrices built from known eigenvectors, the bending of an
// indefinite matrix (also one with a column that is zero below the diagonal)
// and the shrinking of covariances.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "structures/structures.h"

namespace {

// Smallest eigenvalue of a packed matrix of order n by the solver itself on
// a copy (eigenvalues only).
double smallest_eigenvalue(const std::vector<double>& P, int n) {
  std::vector<double> A(n * n), w(n), z(n * n), d(n), e(n + 1), p1(n), p2(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) A[j * n + i] = A[i * n + j] = P[i * (i + 1) / 2 + j];
  int32_t ierr = 0;
  const int32_t nn = n, m = 0;
  k7vvev_(nn, nn, m, A.data(), w.data(), z.data(), d.data(), e.data(), p1.data(), p2.data(), ierr);
  EXPECT_EQ(ierr, 0);
  return w[n - 1];
}

}  // namespace

TEST(UsRepair, EigenpairsOfAReflectedDiagonal) {
  // A = H diag(5, 3, 2, 1) H with H = I - 2 v v' / v'v: eigenvectors are the
  // columns of H.
  const int n = 4;
  const double v[4] = {1, 2, -1, 0.5}, lam[4] = {5, 3, 2, 1};
  double vv = 0;
  for (double a : v) vv += a * a;
  std::vector<double> H(n * n), A(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H[j * n + i] = (i == j) - 2 * v[i] * v[j] / vv;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) A[j * n + i] += H[k * n + i] * lam[k] * H[k * n + j];
  std::vector<double> w(n), z(n * n), d(n), e(n + 1), p1(n), p2(n);
  int32_t ierr = -1;
  const int32_t nn = n, m = n;
  k7vvev_(nn, nn, m, A.data(), w.data(), z.data(), d.data(), e.data(), p1.data(), p2.data(), ierr);
  ASSERT_EQ(ierr, 0);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(w[k], lam[k], 1e-5 * lam[0]);
    // Column k of A is +- column k of H; z is that vector times sqrt(lambda).
    double dot = 0;
    for (int i = 0; i < n; ++i) dot += A[k * n + i] * H[k * n + i];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-5);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(z[k * n + i], A[k * n + i] * std::sqrt(w[k]), 1e-12);
  }
}

TEST(UsRepair, AscendingOrderAndDiagonalMatrices) {
  // A diagonal matrix has zero columns below the diagonal: its eigenvalues
  // are still found, smallest first for m < 0.
  const int n = 3;
  std::vector<double> A = {2, 0, 0, 0, 7, 0, 0, 0, 4}, w(n), z(n * n), d(n), e(n + 1), p1(n),
                      p2(n);
  int32_t ierr = -1;
  const int32_t nn = n, m = -2;
  k7vvev_(nn, nn, m, A.data(), w.data(), z.data(), d.data(), e.data(), p1.data(), p2.data(), ierr);
  ASSERT_EQ(ierr, 0);
  EXPECT_NEAR(w[0], 2, 1e-5);
  EXPECT_NEAR(w[1], 4, 1e-5);
  EXPECT_NEAR(w[2], 7, 1e-5);
  EXPECT_NEAR(std::fabs(A[0]), 1.0, 1e-6);      // eigenvector of 2 is e1
  EXPECT_NEAR(std::fabs(A[n + 2]), 1.0, 1e-6);  // eigenvector of 4 is e3
}

TEST(UsRepair, BendingMakesIndefiniteMatricesPositiveDefinite) {
  // A plain indefinite matrix, and block-diagonal ones whose first column is
  // zero below the diagonal (the Householder step has nothing to reduce).
  const std::vector<std::vector<double>> cases = {
      {4, 3.9, 1, 2, 1.5, 1, 1.5, 1, 2, 1, 2, 2, 2},                 // order 3 packed + pad
      {1, 0, 2, 0, 2.9, 2},                                          // diag(1) + [[2,2.9],[2.9,2]]
      {3, 0, 1, 0, 0, 1, 0, 0, 1.5, 1}};                             // blocks 1, 1, 2
  const int orders[3] = {3, 3, 4};
  for (int c = 0; c < 3; ++c) {
    const int n = orders[c];
    std::vector<double> G(cases[c].begin(), cases[c].begin() + n * (n + 1) / 2);
    ASSERT_LT(smallest_eigenvalue(G, n), 0.0) << c;
    std::vector<double> work(2 * n * n + 6 * n + 2);
    int32_t r = 0, count = 0;
    const int32_t nn = n, b = 0;
    const double u = 0.99;
    k7vvus_(G.data(), work.data(), nn, r, b, u, count);
    EXPECT_EQ(r, 1) << c;
    EXPECT_EQ(count, 1) << c;
    EXPECT_GT(smallest_eigenvalue(G, n), 0.0) << c;
  }
}

TEST(UsRepair, WellConditionedMatricesAreLeftAlone) {
  std::vector<double> G = {2, 0.5, 1, 0.2, 0.1, 3};
  const std::vector<double> before = G;
  std::vector<double> work(2 * 9 + 18 + 2);
  int32_t out = -5;
  const int32_t n = 3, mode = 0;
  k7vvpd_(G.data(), work.data(), n, out, mode, 0.99);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(G, before);
  // A variance below 1e-8 stops at once.
  G[5] = 0.0;
  k7vvpd_(G.data(), work.data(), n, out, mode, 0.99);
  EXPECT_EQ(out, -1);
}

TEST(UsRepair, ShrinkingTwoRows) {
  // Rows 1 and 3: the element joining them is multiplied by f twice.
  std::vector<double> G = {1, 0.5, 1, 0.9, 0.4, 1};
  std::vector<double> work(16);
  int32_t r = 3, count = 0;
  const int32_t n = 3, b = 1;
  k7vvus_(G.data(), work.data(), n, r, b, 0.99, count);
  const double f = 0.9990000128746033 * 1.0 / 0.9;
  EXPECT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(G[1], 0.5 * f);
  EXPECT_DOUBLE_EQ(G[3], 0.9 * f * f);
  EXPECT_DOUBLE_EQ(G[4], 0.4 * f);
  EXPECT_EQ(G[0], 1.0);
}

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "dense_reference.h"
#include "services/services.h"

namespace {

constexpr double kGuard = -777.0;

// One call of k7vsmi_ on a packed matrix placed after an offset, with its work
// area behind it and guard words around both.
struct Smi {
  int n = 0;
  int32_t ioff = 3, iwoff = 0;
  std::vector<double> buf;
  std::vector<int32_t> perm, perm2;
  double logdet = 99.0;
  int32_t mode = 0, rank = 0, nneg = 0;

  Smi(const std::vector<double>& packed, int order, int32_t entry_mode) : n(order) {
    const int len = n * (n + 1) / 2;
    iwoff = ioff + len + 2;
    const int work = std::max(2 * n, n * n);
    buf.assign(static_cast<std::size_t>(iwoff + work + 2), kGuard);
    std::copy(packed.begin(), packed.end(), buf.begin() + ioff);
    perm.assign(static_cast<std::size_t>(n) + 1, -5);
    perm2.assign(static_cast<std::size_t>(n) + 1, -5);
    mode = entry_mode;
    rank = n;
    k7vsmi_(buf.data(), ioff, iwoff, logdet, perm.data(), perm2.data(), mode, rank, nneg);
  }
  const double* matrix() const { return buf.data() + ioff; }
  double work(int k) const { return buf[static_cast<std::size_t>(iwoff + k - 1)]; }
  bool guards_intact() const {
    return buf[0] == kGuard && buf[2] == kGuard && buf[ioff + n * (n + 1) / 2] == kGuard &&
           buf.back() == kGuard && perm[n] == -5;
  }
};

// Full-rank reference cases: modes 0 and -100 give R's solve() and log|det|.
TEST(PackedInverse, AgreesWithSolveOnRegularMatrices) {
  for (const auto& c : dense::reference_cases()) {
    if (c.rank != c.n) continue;
    for (int32_t mode : {0, -100, 5}) {
      SCOPED_TRACE(c.name + " mode " + std::to_string(mode));
      Smi s(dense::pack(c.a, c.n), c.n, mode);
      EXPECT_EQ(s.mode, 0);
      EXPECT_EQ(s.rank, c.n);
      const auto g = dense::unpack(s.matrix(), c.n);
      EXPECT_LE(dense::max_diff(g, c.inv), 1e-9 * dense::max_abs(c.inv));
      EXPECT_NEAR(s.logdet, c.logabsdet, 1e-10 * std::max(1.0, std::fabs(c.logabsdet)));
      // The sign of the determinant follows from the count of negative pivots.
      const bool exchanged = s.nneg < 0;
      const int negatives = exchanged ? -s.nneg - 1 : s.nneg;
      EXPECT_EQ(negatives, c.negatives);
      EXPECT_EQ(exchanged, c.name == "zero_lead3");
      for (int k = 0; k < c.n; ++k) EXPECT_EQ(s.perm[k], k + 1);
      EXPECT_TRUE(s.guards_intact());
    }
  }
}

// Rank-deficient cases: mode -100 is a generalised inverse in input order; the
// work area expresses every row left out through the kept rows.
TEST(PackedInverse, SingularMatricesGiveGeneralisedInverseAndDependencies) {
  for (const auto& c : dense::reference_cases()) {
    if (c.rank == c.n) continue;
    SCOPED_TRACE(c.name);
    Smi s(dense::pack(c.a, c.n), c.n, -100);
    const int left_out = c.n - c.rank;
    EXPECT_EQ(s.mode, left_out);
    EXPECT_EQ(s.rank, c.n);  // unchanged in mode -100
    const auto g = dense::unpack(s.matrix(), c.n);
    EXPECT_LT(dense::ginverse_residual(c.a, g, c.n), 1e-8);
    for (int k = 0; k < c.n; ++k) EXPECT_EQ(s.perm[k], k + 1);
    // perm2: rows left out, then the kept rows in pivot order.
    std::vector<int32_t> all(s.perm2.begin(), s.perm2.begin() + c.n);
    std::sort(all.begin(), all.end());
    for (int k = 0; k < c.n; ++k) EXPECT_EQ(all[k], k + 1);
    for (int q = 1; q <= left_out; ++q) {
      const int dep = s.perm2[q - 1];
      for (int i = 0; i < c.n; ++i) {  // row dep of A = sum of coefficient x kept row
        double sum = 0.0;
        for (int k = 1; k <= c.rank; ++k)
          sum += s.work((q - 1) * c.rank + k) * c.at(s.perm2[left_out + k - 1], i + 1);
        EXPECT_NEAR(sum, c.at(dep, i + 1), 1e-7 * dense::max_abs(c.a));
      }
      for (int i = 1; i <= c.n; ++i) EXPECT_EQ(g[(dep - 1) * c.n + i - 1], 0.0);
    }
    EXPECT_TRUE(s.guards_intact());

    // Mode 0: the inverse of the kept rows in the leading block, in ascending
    // input order, zero rows behind it.
    Smi z(dense::pack(c.a, c.n), c.n, 0);
    EXPECT_EQ(z.rank, c.rank);
    EXPECT_EQ(z.mode, left_out);
    std::vector<double> kept(static_cast<std::size_t>(c.rank * c.rank));
    for (int i = 0; i < c.rank; ++i) {
      if (i > 0) {
        EXPECT_LT(z.perm[i - 1], z.perm[i]);
      }
      for (int j = 0; j < c.rank; ++j) kept[i * c.rank + j] = c.at(z.perm[i], z.perm[j]);
    }
    const auto inv = dense::unpack(z.matrix(), c.rank);
    const auto product = dense::multiply(kept, inv, c.rank);
    for (int i = 0; i < c.rank; ++i)
      for (int j = 0; j < c.rank; ++j)
        EXPECT_NEAR(product[i * c.rank + j], i == j ? 1.0 : 0.0, 1e-6);
    for (int i = c.rank + 1; i <= c.n; ++i)
      for (int j = 1; j <= i; ++j) EXPECT_EQ(z.matrix()[i * (i - 1) / 2 + j - 1], 0.0);
  }
}

// Modes -98 and -99 stop after the factors and after their inversion.
TEST(PackedInverse, FactorisationModes) {
  for (const auto& c : dense::reference_cases()) {
    if (c.rank != c.n || c.name == "zero_lead3") continue;
    SCOPED_TRACE(c.name);
    const int n = c.n;
    Smi f(dense::pack(c.a, n), n, -98);
    Smi v(dense::pack(c.a, n), n, -99);
    EXPECT_EQ(f.rank, n);
    EXPECT_EQ(v.perm2[0], 1);
    auto P = [](const Smi& s, int i, int j) { return s.matrix()[i * (i - 1) / 2 + j - 1]; };
    auto L = [&](int i, int j) { return i == j ? 1.0 : (j < i ? P(f, i, j) : 0.0); };
    auto Minv = [&](int i, int j) { return i == j ? 1.0 : (j < i ? P(v, i, j) : 0.0); };
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        double ldl = 0.0, ml = 0.0;
        for (int k = 1; k <= j; ++k) ldl += L(i, k) * P(f, k, k) * L(j, k);
        for (int k = j; k <= i; ++k) ml += Minv(i, k) * L(k, j);
        EXPECT_NEAR(ldl, c.at(i, j), 1e-10 * dense::max_abs(c.a));
        EXPECT_NEAR(ml, i == j ? 1.0 : 0.0, 1e-9);
      }
    for (int i = 1; i <= n; ++i) EXPECT_NEAR(P(v, i, i) * P(f, i, i), 1.0, 1e-12);
  }
}

TEST(PackedInverse, SmallCases) {
  {  // Negative diagonal: accepted, counted.
    Smi s({-2.0, 0.0, 3.0}, 2, 0);
    EXPECT_EQ(s.nneg, 1);
    EXPECT_NEAR(s.logdet, std::log(6.0), 1e-15);
    EXPECT_DOUBLE_EQ(s.matrix()[0], -0.5);
    EXPECT_DOUBLE_EQ(s.matrix()[2], 1.0 / 3.0);
  }
  {  // All ones: row 2 left out.
    Smi s({1.0, 1.0, 1.0}, 2, -100);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.rank, 2);
    EXPECT_EQ(s.matrix()[0], 1.0);
    EXPECT_EQ(s.matrix()[1], 0.0);
    EXPECT_EQ(s.matrix()[2], 0.0);
    EXPECT_EQ(s.perm2[0], 2);
    EXPECT_EQ(s.perm2[1], 1);
    EXPECT_EQ(s.work(1), 1.0);
    EXPECT_EQ(s.logdet, 0.0);
  }
  {  // Rows 1-3 equal, row 4 apart: position 2 tries row 3, then row 4.
    Smi s({1, 1, 1, 1, 1, 1, 0, 0, 0, 1}, 4, 0);
    EXPECT_EQ(s.rank, 2);
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(s.nneg, -1);  // exchanged, no negative pivot
    EXPECT_EQ(s.perm[0], 1);
    EXPECT_EQ(s.perm[1], 4);
    EXPECT_EQ(s.perm[2] + s.perm[3], 5);  // rows 2 and 3 left out
    EXPECT_EQ(s.matrix()[0], 1.0);        // inverse of diag(1, 1)
    EXPECT_EQ(s.matrix()[1], 0.0);
    EXPECT_EQ(s.matrix()[2], 1.0);
  }
  {  // Order 0.
    Smi s({}, 0, 0);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.nneg, 0);
    EXPECT_EQ(s.logdet, 0.0);
  }
}

// The tolerance is 1e-7 times the smallest diagonal above 1e-7 (at most 1); a
// pivot equal to it is not accepted.
TEST(PackedInverse, PivotTolerance) {
  struct Case {
    double d1, d2, d3;
    int rank;
  };
  const double t_small = 1e-7 * 1e-3;
  const Case cases[] = {
      {1e-3, 5.0, t_small, 2},        // tolerance 1e-10: equal pivot refused
      {1e-3, 5.0, 2 * t_small, 3},    // above it: accepted
      {20.0, 50.0, 1e-7, 2},          // tolerance 1e-7 (capped at 1)
      {20.0, 50.0, 1.5e-7, 3},
  };
  for (const auto& c : cases) {
    Smi s({c.d1, 0.0, c.d2, 0.0, 0.0, c.d3}, 3, 0);
    EXPECT_EQ(s.rank, c.rank) << c.d1 << " " << c.d3;
  }
}

TEST(PackedInverse, RowColumnExchange) {
  // 3 x 3 with element (i, j) = 10 i + j; exchanging 1 and 3 reverses the order.
  std::vector<double> a = {11, 21, 22, 31, 32, 33};
  k7vsmp_(a.data(), 0, 1, 3, 3);
  const std::vector<double> expected = {33, 32, 22, 31, 21, 11};
  EXPECT_EQ(a, expected);
  k7vsmp_(a.data(), 0, 2, 2, 3);
  EXPECT_EQ(a, expected);
}

}  // namespace

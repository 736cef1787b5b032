#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "iteration/iteration.h"

namespace {

constexpr double kGuard = -555.0;

struct Case {
  const char* name;
  int m, n;
  std::vector<double> M;       // m x n by rows (M' by columns)
  std::vector<double> gamma;   // all parameters
  std::vector<int32_t> pos;    // 1-based positions of the m constrained ones
  int flag;                    // 0, or -1 for "positive"
  int rank;
  std::vector<double> fitted;  // gamma after the call (when flag is 0)
  std::vector<double> P;       // (M'M)^-1 M' by columns, n x m (when flag is 0)
};

const std::vector<Case> kCases = {
    {"two rows on one column", 2, 1, {1, 1}, {1, 3}, {1, 2}, 0, 1, {2, 2}, {0.5, 0.5}},
    {"identity keeps the values", 2, 2, {1, 0, 0, 1}, {1.5, 2.5}, {1, 2}, 0, 2, {1.5, 2.5},
     {1, 0, 0, 1}},
    {"values in the column space stay", 3, 2, {1, 0, 0, 1, 1, 1}, {1, 2, 3}, {1, 2, 3}, 0, 2,
     {1, 2, 3}, {2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3, 1.0 / 3, 1.0 / 3}},
    {"scattered positions", 2, 1, {1, 2}, {9, 1, 9, 3, 9}, {2, 4}, 0, 1, {9, 1.4, 9, 2.8, 9},
     {0.2, 0.4}},
    {"identical columns", 3, 2, {1, 1, 1, 1, 1, 1}, {1, 2, 3}, {1, 2, 3}, -1, 1, {}, {}},
    {"more columns than rows", 2, 3, {1, 0, 1, 0, 1, 1}, {1, 2}, {1, 2}, -1, 2, {}, {}},
};

TEST(LeastSquaresConstraint, FitsProjectsAndFlags) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int n = c.n, m = c.m;
    // M' by columns is M by rows; P and the work area each end in a guard.
    std::vector<double> P(static_cast<std::size_t>(n * m) + 1, kGuard);
    const int wlen = n * (n + 1) / 2 + 5 * std::max(n, m);
    std::vector<double> W(static_cast<std::size_t>(wlen) + 1, kGuard);
    std::vector<double> gamma = c.gamma;
    int32_t nn = n, flag = -9;
    const int32_t mm = m;
    xxxxe_(c.M.data(), P.data(), nn, mm, W.data(), gamma.data(), c.pos.data(), flag);
    EXPECT_EQ(P.back(), kGuard);
    EXPECT_EQ(W.back(), kGuard);
    EXPECT_EQ(nn, c.rank);
    if (c.flag == 0) {
      EXPECT_EQ(flag, 0);
      for (std::size_t i = 0; i < gamma.size(); ++i) EXPECT_NEAR(gamma[i], c.fitted[i], 1e-14);
      for (std::size_t i = 0; i < c.P.size(); ++i) EXPECT_NEAR(P[i], c.P[i], 1e-14);
    } else {
      EXPECT_GT(flag, 0);
    }
  }
}

}  // namespace

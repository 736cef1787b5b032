// Products and traces of packed matrices: G^-1 dG G^-1, tr(G^-1 dG) and
// G^-1 dG of a heterogeneous-variance matrix against R, and the edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structures/structures.h"
#include "structures_fixture.h"

namespace {

using namespace structures_test;

// Packed lower triangle of a dense matrix given by rows.
std::vector<double> pack(const std::vector<double>& m, int n) {
  std::vector<double> p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(m[i * n + j]);
  return p;
}

TEST(PackedProducts, SandwichTraceAndProductAgainstR) {
  const int32_t n = 4;
  const std::vector<double> gi = pack(ref("het", "Ginv"), n);
  for (int p = 1; p <= n; ++p) {
    SCOPED_TRACE(p);
    const std::string k = std::to_string(p);
    // dG is symmetric up to the finite differences: take its lower triangle.
    const std::vector<double> dg = pack(ref("het", "dG" + k), n);
    std::vector<double> C(n * (n + 1) / 2, -1.0), W(n * n, -1.0);
    k7vvaa_(C.data(), gi.data(), dg.data(), W.data(), n);
    expect_near_all(C, pack(ref("het", "GidGGi" + k), n), 1e-8, "C");
    // W holds G^-1 dG by columns.
    const auto& gd = ref("het", "GidG" + k);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(W[j * n + i], gd[i * n + j], 1e-8);
    EXPECT_NEAR(k7vvtr_(gi.data(), dg.data(), n), ref("het", "trace" + k)[0], 1e-8);
    // Scaled accumulation: C + 2 (G^-1 dG) G^-1.
    std::vector<double> acc = C;
    k7vvast_(acc.data(), 2.0, gi.data(), W.data(), n);
    expect_near_all(acc, scaled(C, 3.0), 1e-12, "accumulated");
  }
}

TEST(PackedProducts, EdgeCases) {
  const int32_t n = 3, zero = 0;
  const std::vector<double> B = {4, 1, 5, 2, 3, 6};
  const std::vector<double> I = {1, 0, 1, 0, 0, 1};
  std::vector<double> C(6, -1.0), W(9, -1.0);
  EXPECT_EQ(k7vvtr_(I.data(), B.data(), zero), 0.0);
  k7vvaa_(C.data(), I.data(), B.data(), W.data(), zero);
  EXPECT_EQ(C, std::vector<double>(6, -1.0));
  // A = I: C = B, tr = sum of B's diagonal.
  k7vvaa_(C.data(), I.data(), B.data(), W.data(), n);
  EXPECT_EQ(C, B);
  EXPECT_EQ(k7vvtr_(I.data(), B.data(), n), 15.0);
  // A below 1e-12 everywhere: C = 0.
  const std::vector<double> tiny(6, 5e-13);
  k7vvaa_(C.data(), tiny.data(), B.data(), W.data(), n);
  EXPECT_EQ(C, std::vector<double>(6, 0.0));
  // A diagonal: C(i, j) = A(i, i) B(i, j) A(j, j).
  const std::vector<double> D = {2, 0, 3, 0, 0, 0.5};
  const double d[3] = {2, 3, 0.5};
  k7vvaa_(C.data(), D.data(), B.data(), W.data(), n);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) {
      const int k = i * (i - 1) / 2 + j - 1;
      EXPECT_DOUBLE_EQ(C[k], d[i - 1] * B[k] * d[j - 1]);
    }
}

}  // namespace

// Debug listings of the derivative blocks: the data part with the sparse
// equations eliminated (against a dense Schur complement), the order of its
// copy and the block table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "services/output_units.h"
#include "services/vocabulary.h"
#include "test_hooks.h"
#include "wald/wald.h"

namespace {

int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1; }

// Dense solve of A x = B (A m x m, B m x k, both row-major), by Gauss-Jordan.
std::vector<double> solve(std::vector<double> A, std::vector<double> B, int m, int k) {
  for (int c = 0; c < m; ++c) {
    int piv = c;
    for (int r = c + 1; r < m; ++r)
      if (std::fabs(A[r * m + c]) > std::fabs(A[piv * m + c])) piv = r;
    for (int j = 0; j < m; ++j) std::swap(A[c * m + j], A[piv * m + j]);
    for (int j = 0; j < k; ++j) std::swap(B[c * k + j], B[piv * k + j]);
    for (int r = 0; r < m; ++r) {
      if (r == c) continue;
      const double f = A[r * m + c] / A[c * m + c];
      for (int j = 0; j < m; ++j) A[r * m + j] -= f * A[c * m + j];
      for (int j = 0; j < k; ++j) B[r * k + j] -= f * B[c * k + j];
    }
  }
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < k; ++j) B[r * k + j] /= A[r * m + r];
  return B;
}

// Order 6 equations (response, two dense, three sparse) and two data rows.
struct Case {
  int32_t neq = 6, neqd = 3, n = 8;
  std::vector<double> W, C;
  Case() {
    W.assign(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        if (i > neq && j > neq) continue;  // data rows meet only the equations
        W[pk(i, j)] = std::sin(1.3 * i + 0.7 * j) + (i == j ? 4.0 : 0.0);
      }
    C.assign(static_cast<std::size_t>(neq) * (neq + 1) / 2, 0.0);
    for (int i = 1; i <= neq; ++i)
      for (int j = 1; j <= i; ++j) C[pk(i, j)] = W[pk(i, j)] + (i == j && i > neqd ? 2.5 : 0.0);
  }
  double w(int i, int j) const { return W[pk(i, j)]; }
  double c(int i, int j) const { return C[pk(i, j)]; }
};

}  // namespace

TEST(DerivativeBlocksListing, EliminatedCopyIsTheSchurComplementOverTheSparseEquations) {
  // Sparse equations 4..6 eliminated in the order 5, 6, 4 (positions 6, 5,
  // 4); row and column 1 (the response) keep their values.  With position 5
  // found singular (vsoln 0) its equation is passed over.
  for (int skip : {0, 5}) {
    Case k;
    const int32_t eqtable[12] = {1, 1, 1, 2, 1, 3, 1, 4, 1, 6, 1, 5};
    std::vector<double> vsoln(6, 1.0);
    std::vector<int> S = {4, 5, 6};
    if (skip == 5) {
      vsoln[4] = 0.0;  // position 5 holds equation 6
      S = {4, 5};
    }
    const int m = static_cast<int>(S.size());
    std::vector<double> Css(m * m), WS(m * k.n);
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b) Css[a * m + b] = k.c(S[a], S[b]);
      for (int j = 1; j <= k.n; ++j) WS[a * k.n + j - 1] = k.w(S[a], j);
    }
    const std::vector<double> X = solve(Css, WS, m, k.n);
    Case before;
    test_hooks::reset();
    units_set_file_output(false);
    k7vkel_(k.W.data(), k.C.data(), k.n, k.neq, k.neqd, eqtable, vsoln.data(), 1, 19);
    for (int i = 1; i <= k.n; ++i)
      for (int j = 1; j <= i; ++j) {
        double want = before.w(i, j);
        if (i >= 2 && j >= 2)
          for (int a = 0; a < m; ++a) want -= before.w(i, S[a]) * X[a * k.n + j - 1];
        EXPECT_NEAR(k.w(i, j), want, 1e-10) << "skip " << skip << " at " << i << "," << j;
      }
    // One line per eliminated row, from the last position up, then the
    // pattern of the order-8 result.
    const std::string out = test_hooks::console();
    EXPECT_EQ(out.rfind(" Eliminated row 6 pivot ", 0), 0u) << out;
    EXPECT_EQ(out.find(" Eliminated row 5 ") != std::string::npos, skip == 0);
    EXPECT_NE(out.find(" Eliminated row 4 "), std::string::npos);
    EXPECT_NE(out.find("\n    8 "), std::string::npos);
    // The first row eliminated is equation 5's column of W as formed.
    char first[64];
    std::snprintf(first, sizeof first, " Eliminated row 6 pivot %g: 2 %g", before.c(5, 5), before.w(5, 2));
    EXPECT_EQ(out.rfind(first, 0), 0u) << out;
  }
  // Without debug nothing but the pattern.
  Case k;
  const int32_t eqtable[12] = {1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6};
  const std::vector<double> vsoln(6, 1.0);
  test_hooks::reset();
  k7vkel_(k.W.data(), k.C.data(), k.n, k.neq, k.neqd, eqtable, vsoln.data(), 0, 19);
  EXPECT_EQ(test_hooks::console().find("Eliminated"), std::string::npos);
  EXPECT_EQ(test_hooks::console().rfind("    1 +", 0), 0u);
  output_units().reset();
}

TEST(DerivativeBlocksListing, CopyOrderTakesTheDataRowsWhenTheResidualEnters) {
  struct Row { int32_t nsect, nspat; bool first; int32_t n; };
  const Row rows[] = {{1, 1, false, 50}, {1, 1, true, 250}, {1, 2, false, 250},
                      {2, 1, false, 250}, {0, 1, false, 50}};
  for (const Row& r : rows)
    EXPECT_EQ(k7vkcn_(50, 200, r.nsect, r.nspat, r.first), r.n)
        << r.nsect << " " << r.nspat << " " << r.first;
  EXPECT_EQ(kDdfCopyLimit, 10000);
}

TEST(DerivativeBlocksListing, BlockTableOfTermsAndSections) {
  // Terms: a fixed term of 3 equations, a scaled identity of 4 (ratio at
  // gamma 1), a direct product of an identity and an AR(1) of order 2
  // (parameter 2) with 6 equations, a scaled identity at zero (gamma 3);
  // one residual section of 20 rows with the variance 4 (at 1.0) and a
  // structure of parameter 5, held at code 4 in the second case.
  const int32_t nfact = 4, nlfact[nfact] = {3, 4, 6, 2};
  const int32_t tyfact[nfact] = {0, 1, 2 * kTyfactStructured + 1, 3};
  const double gamma[5] = {0.5, 0.3, 0.0, 1.0, 0.4};
  std::vector<int32_t> struc(3 * kStrucWords, 0);
  auto set = [&struc](int j, Word w, int32_t v) { struc[(j - 1) * kStrucWords + static_cast<int>(w) - 1] = v; };
  set(1, Word::Order, 3);
  set(2, Word::Order, 2);
  set(2, Word::Params, 1);
  set(2, Word::First, 2);
  set(3, Word::Order, 20);
  set(3, Word::Params, 1);
  set(3, Word::First, 5);
  const int32_t nrsect[3] = {20, 4, 3};
  // Working-variate columns: parameters 1, 2, 4, 5 in columns 1..4.
  const int32_t wvmap[10] = {1, 0, 2, 0, 0, 0, 4, 0, 3, 0};
  for (int32_t code5 : {1, 4}) {
    const int32_t rgmstr[5] = {1, 1, 1, 1, code5};
    BlockTableInputs in;
    in.nfact = nfact;
    in.neq = 16;
    in.neqd = 4;
    in.n = 36;
    in.ngamma = 5;
    in.nwv = 4;
    in.nlfact = nlfact;
    in.tyfact = tyfact;
    in.rgmstr = rgmstr;
    in.gamma = gamma;
    in.struc = struc.data();
    in.lstruc = kStrucWords;
    in.nstruc = 3;
    in.nsect = 1;
    in.nspat = 1;
    in.nrsect = nrsect;
    in.wvmap = wvmap;
    std::vector<int64_t> t;
    k7vkbt_(in, t);
    ASSERT_EQ(t.size(), 15u);
    // Block 0: the identity, after the response and the fixed term.
    EXPECT_EQ((std::vector<int64_t>(t.begin(), t.begin() + 3)), (std::vector<int64_t>{4, 4, -1}));
    // Block 1: the AR(1), after 8; its product follows the term's rows T.
    EXPECT_EQ((std::vector<int64_t>(t.begin() + 3, t.begin() + 6)), (std::vector<int64_t>{8, 6, 1 + 4 * 6}));
    // Block 3: the section variance (rows serve, at 1.0 no product).
    EXPECT_EQ((std::vector<int64_t>(t.begin() + 9, t.begin() + 12)), (std::vector<int64_t>{16, 20, -1}));
    // Block 2: the section structure's parameter, after T of the term, its
    // product, T_s; none when it is held.
    const std::vector<int64_t> b2(t.begin() + 6, t.begin() + 9);
    if (code5 == 1)
      EXPECT_EQ(b2, (std::vector<int64_t>{16, 20, 1 + 4 * 6 + 4 * 6 + 4 * 20}));
    else
      EXPECT_EQ(b2, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ((std::vector<int64_t>(t.begin() + 12, t.end())), (std::vector<int64_t>{0, 0, 0}));
  }
  test_hooks::reset();
  k7vkbp_(std::vector<int64_t>{4, 4, -1}, 6);
  EXPECT_EQ(test_hooks::console(), "    0          4          4           -1\n");
}

// Score corrections of extended factor-analytic terms with zero specific
// variances on a small stored inverse: the rewrite of the zero-psi rows and of
// vsoln, and the trait-factor elements of the accumulation matrix, against
// the same sums formed from the dense matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ai/ai.h"
#include "services/message_queue.h"

namespace {

// A symmetric 7 x 7 inverse held as stored rows of equations 2 ... 7 (every
// element of the lower triangle, the response column 1 included), neqd = 1.
struct StoredInverse {
  static constexpr int N = 7;
  double C[N + 1][N + 1] = {};
  std::vector<double> x;
  std::vector<int32_t> cells;
  int64_t lssp = 1, rowhead = 0;
  int32_t neqd = 1;
  std::vector<int32_t> eqtable = std::vector<int32_t>(2 * N, 1);
  std::vector<double> vsoln = std::vector<double>(N, 0.0);

  StoredInverse() {
    for (int i = 1; i <= N; ++i)
      for (int j = 1; j <= i; ++j) C[i][j] = C[j][i] = i == j ? 2.0 + 0.3 * i : 0.1 * (i + 2 * j) - 0.45;
    eqtable[0] = 0;  // the response
    // Cells: row e holds columns 1 ... e, diagonal lowest, row start highest.
    const int64_t F = 0;  // no free cells below the rows
    int64_t top = F;
    std::vector<int64_t> start(N + 1, 0);
    start[1] = F;
    std::vector<std::pair<int32_t, double>> stored;
    for (int e = 2; e <= N; ++e) {
      for (int col = e; col >= 1; --col) {
        ++top;
        stored.push_back({col, C[e][col]});
      }
      start[e] = top;
    }
    rowhead = top;  // the head cells follow the stored rows
    cells.assign(2 * (rowhead + N + 1), 0);
    x.assign(lssp + rowhead + N + 1, 0.0);
    for (int64_t q = 1; q <= top; ++q) {
      cells[2 * (q - 1)] = stored[q - 1].first;
      x[lssp + q - 1] = stored[q - 1].second;
    }
    for (int e = 1; e <= N; ++e) cells[2 * (rowhead + e - 1) + 1] = static_cast<int32_t>(start[e]);
    for (int e = 1; e <= N; ++e) vsoln[e - 1] = C[e][e];
  }
  // Element (a, b) as the store now holds it.
  double held(int a, int b) const {
    if (a < b) std::swap(a, b);
    const int64_t first = cells[2 * (rowhead + a - 1) + 1];
    const int64_t last = cells[2 * (rowhead + a - 2) + 1] + 1;
    for (int64_t q = first; q >= last; --q)
      if (cells[2 * (q - 1)] == b) return x[lssp + q - 1];
    return NAN;
  }
};

// XFA structure with p = 2 traits and k = 1 factor: psi = (0.5, 0), loadings
// (0.8, 1.3).
const double kPsi[4] = {0.5, 0.0, 0.8, 1.3};

TEST(XfaScoreCorrections, StoredInverseOfZeroPsiEquations) {
  for (int mode : {1, 2}) {
    StoredInverse s;
    const int32_t c = 2, n = 3, off = 0, p = 2, k = 1, neq = 7;
    // Level L at other level i.
    auto eq = [&](int L, int i) { return mode == 1 ? off + 1 + (L - 1) * c + i : off + 1 + (i - 1) * n + L; };
    k7vscy_(mode, c, n, off, s.x.data(), s.cells.data(), s.rowhead, s.neqd, s.lssp, 0, kPsi, p, k,
            s.vsoln.data(), neq);
    // T maps each zero-psi equation to its loading times the factor
    // equation of the same other level; the rewritten inverse is T C T'.
    double T[8][8] = {};
    for (int e = 1; e <= 7; ++e) T[e][e] = 1.0;
    for (int i = 1; i <= c; ++i) {
      const int u = eq(2, i), uf = eq(3, i);
      T[u][u] = 0.0;
      T[u][uf] = 1.3;
    }
    for (int a = 2; a <= 7; ++a)
      for (int b = 1; b <= a; ++b) {
        double want = 0.0;
        for (int i = 1; i <= 7; ++i)
          for (int j = 1; j <= 7; ++j) want += T[a][i] * s.C[i][j] * T[b][j];
        EXPECT_NEAR(s.held(a, b), want, 1e-12) << "mode " << mode << " (" << a << "," << b << ")";
      }
    for (int i = 1; i <= c; ++i) {
      const int u = eq(2, i), uf = eq(3, i);
      EXPECT_NEAR(s.vsoln[u - 1], 1.3 * 1.3 * s.C[uf][uf], 1e-12);
      EXPECT_EQ(s.vsoln[uf - 1], s.C[uf][uf]);
    }
  }
}

TEST(XfaScoreCorrections, AccumulationMatrixOfZeroPsiTraits) {
  for (int mode : {1, 2}) {
    StoredInverse s;
    const int32_t c = 2, n = 3, off = 0, p = 2, neq = 7, zero = 0;
    auto eq = [&](int L, int i) { return mode == 1 ? off + 1 + (L - 1) * c + i : off + 1 + (i - 1) * n + L; };
    auto trait = [&](int e) { return mode == 1 ? (e - off - 2) / c + 1 : (e - off - 2) % n + 1; };
    std::vector<double> W(6, 7.0);  // packed order 3; W(3, 2) is element 5
    int32_t ifault = 0;
    const int64_t cap = 0;
    k7vscx_(zero, mode, c, n, off, W.data(), s.x.data(), s.neqd, s.lssp, cap, nullptr, 16,
            s.eqtable.data(), kPsi, p, neq, nullptr, nullptr, nullptr, s.rowhead, s.cells.data(),
            ifault, zero);
    ASSERT_EQ(ifault, 0);
    double want = 0.0;
    for (int i = 1; i <= c; ++i) {
      const int u = eq(2, i), uf = eq(3, i);
      for (int e = 2; e < u; ++e) {
        // Mode 1 takes the columns of earlier traits with a variance only.
        if (mode == 1 && trait(e) == 2) continue;
        want -= s.C[u][e] * s.C[uf][e];
      }
      for (int e = u + 1; e <= 7; ++e)
        if (trait(e) != 2) want -= s.C[e][u] * s.C[e][uf];
    }
    EXPECT_NEAR(W[4], want, 1e-12) << "mode " << mode;
    for (int q : {0, 1, 2, 3, 5}) EXPECT_EQ(W[q], 7.0) << "mode " << mode << " " << q;
  }
  // No zero variance: nothing changes; a mode other than 1 or 2 is fault 3015.
  StoredInverse s;
  const double psi[4] = {0.5, 1e-300, 0.8, 1.3};
  std::vector<double> W(6, 7.0);
  int32_t ifault = 0;
  const int32_t zero = 0, c = 2, n = 3, off = 0, p = 2, neq = 7, k = 1;
  const int64_t cap = 0;
  k7vscx_(zero, 1, c, n, off, W.data(), s.x.data(), s.neqd, s.lssp, cap, nullptr, 16,
          s.eqtable.data(), psi, p, neq, nullptr, nullptr, nullptr, s.rowhead, s.cells.data(),
          ifault, zero);
  EXPECT_EQ(W, std::vector<double>(6, 7.0));
  const std::vector<double> before = s.x;
  k7vscy_(1, c, n, off, s.x.data(), s.cells.data(), s.rowhead, s.neqd, s.lssp, cap, psi, p, k,
          s.vsoln.data(), neq);
  EXPECT_EQ(s.x, before);
  EXPECT_EQ(k7vscx_(zero, 3, c, n, off, W.data(), s.x.data(), s.neqd, s.lssp, cap, nullptr, 16,
                    s.eqtable.data(), kPsi, p, neq, nullptr, nullptr, nullptr, s.rowhead,
                    s.cells.data(), ifault, zero),
            1);
  EXPECT_EQ(ifault, 3015);
}

TEST(XfaScoreCorrections, ClosedColumnsOfZeroPsiRows) {
  // The closed row of a zero-psi equation u still holds its coefficients; its
  // closed columns (the diagonal, and the other zero-psi equations) stand for
  // 1.3 times their factor equations, so W(3, 2) loses
  // C(u, c) x 1.3 x C(factor of c, factor of u) for each of them.
  for (int mode : {1, 2}) {
    StoredInverse s;
    const int32_t c = 2, n = 3, off = 0, p = 2, neq = 7;
    auto eq = [&](int L, int i) { return mode == 1 ? off + 1 + (L - 1) * c + i : off + 1 + (i - 1) * n + L; };
    std::vector<double> W(6, 7.0);
    zero_psi_closed_columns_(mode, c, n, off, W.data(), s.x.data(), s.neqd, s.lssp,
                             s.eqtable.data(), kPsi, p, neq, s.rowhead, s.cells.data());
    double want = 7.0;
    for (int i = 1; i <= c; ++i) {
      const int u = eq(2, i), uf = eq(3, i);
      for (int j = 1; j <= c; ++j) {
        const int cl = eq(2, j);
        if (cl > u) continue;
        double v = 1.3 * s.C[eq(3, j)][uf];
        if (mode == 2 && cl < u) v -= s.C[uf][cl];  // taken by k7vscx_ in mode 2
        want -= s.C[u][cl] * v;
      }
    }
    EXPECT_NEAR(W[4], want, 1e-12) << "mode " << mode;
    for (int q : {0, 1, 2, 3, 5}) EXPECT_EQ(W[q], 7.0) << "mode " << mode << " " << q;
  }
  // No zero variance: W stays.
  StoredInverse s;
  const double psi[4] = {0.5, 1e-300, 0.8, 1.3};
  std::vector<double> W(6, 7.0);
  zero_psi_closed_columns_(1, 2, 3, 0, W.data(), s.x.data(), s.neqd, s.lssp, s.eqtable.data(),
                           psi, 2, 7, s.rowhead, s.cells.data());
  EXPECT_EQ(W, std::vector<double>(6, 7.0));
}

}  // namespace

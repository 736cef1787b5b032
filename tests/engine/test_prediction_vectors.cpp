// Prediction vectors carried through an absorbed dense block, checked
// against p'C^-1 r and p'C^-1 q from a dense solve of the same equations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "predict/predict.h"

namespace {

constexpr int kN = 6;  // equations: 1 the response, 2..6 the model

struct Case {
  std::vector<double> C;    // full symmetric (kN x kN), column 1 the right-hand side
  std::vector<double> ssp;  // packed lower triangle after the elimination
  std::vector<double> vsoln;
  std::vector<int32_t> eqtable;

  Case() : C(kN * kN), ssp(kN * (kN + 1) / 2), vsoln(kN, 0.0), eqtable(2 * kN) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> B(kN * kN);
    for (double& b : B) b = u(gen);
    for (int i = 0; i < kN; ++i)
      for (int j = 0; j < kN; ++j) {
        double s = i == j ? 2.0 : 0.0;
        for (int k = 0; k < kN; ++k) s += B[i * kN + k] * B[j * kN + k];
        C[i * kN + j] = s;
      }
    auto P = [&](int i, int j) -> double& { return ssp[i * (i - 1) / 2 + j - 1]; };
    for (int i = 1; i <= kN; ++i)
      for (int j = 1; j <= i; ++j) P(i, j) = C[(i - 1) * kN + j - 1];
    // Elimination from the last position down to 2, as the absorption does.
    for (int p = kN; p >= 2; --p) {
      const double d = P(p, p);
      vsoln[p - 1] = 1.0 / d;
      for (int i = 2; i < p; ++i) {
        const double m = P(p, i) / d;
        for (int j = 1; j <= i; ++j) P(i, j) -= m * P(p, j);
      }
    }
    for (int e = 1; e <= kN; ++e) {
      eqtable[2 * (e - 1)] = 1;      // its term
      eqtable[2 * (e - 1) + 1] = e;  // equation at position e
    }
  }

  // x = C22^-1 b over equations 2..kN (Gaussian elimination).
  std::vector<double> solve(std::vector<double> b) const {
    const int n = kN - 1;
    std::vector<double> A(n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) A[i * n + j] = C[(i + 1) * kN + j + 1];
    for (int k = 0; k < n; ++k)
      for (int i = k + 1; i < n; ++i) {
        const double m = A[i * n + k] / A[k * n + k];
        for (int j = k; j < n; ++j) A[i * n + j] -= m * A[k * n + j];
        b[i] -= m * b[k];
      }
    for (int i = n - 1; i >= 0; --i) {
      for (int j = i + 1; j < n; ++j) b[i] -= A[i * n + j] * b[j];
      b[i] /= A[i * n + i];
    }
    return b;
  }
};

struct Design {
  std::vector<double> store;
  std::vector<int32_t> eqwk;
  int32_t lenpd = 0, mxlenpd;
  explicit Design(int32_t cap) : store(2 * cap), eqwk(2 * kN), mxlenpd(cap) {
    DesignStore s{store.data(), eqwk.data(), lenpd, mxlenpd};
    s.reset(kN);
  }
  void add(int32_t v, int32_t e, double c) {
    DesignStore s{store.data(), eqwk.data(), lenpd, mxlenpd};
    ASSERT_TRUE(s.savecol(c, e, v));
  }
};

// Prediction vectors over equations 2..kN (index 0 is equation 2).
const std::vector<std::vector<double>> kVectors = {
    {1.0, 0.5, 0.0, 0.0, 0.25}, {1.0, 0.0, 0.5, 0.0, 0.25}, {0.0, 0.0, 0.0, 1.0, -1.0}};

void run(const Case& c, Design& d, std::vector<int32_t>& pcode, std::vector<double>& prdval,
         int32_t npvals, int32_t lenprc, int32_t& ifault) {
  std::vector<int32_t> links(8, 0);
  const int32_t neqd = kN, neq = kN, nfact = 1, lstruc = 16, trace = 0, unit = 19;
  const int64_t LSSP = kN * (kN + 1) / 2, rowhead = 0;
  const int32_t nlfact[1] = {kN}, struc[16] = {0}, tyfact[1] = {0};
  const double gamma[1] = {1.0};
  k7vpra_(c.ssp.data(), links.data(), d.store.data(), d.lenpd, d.mxlenpd, npvals, pcode.data(),
          prdval.data(), prdval.data() + npvals, lenprc, neqd, LSSP, neq, c.eqtable.data(),
          rowhead, c.vsoln.data(), nfact, nlfact, struc, lstruc, tyfact, gamma, trace, ifault,
          unit);
}

TEST(PredictionVectors, ValuesAndVariancesOfATableEqualADenseSolve) {
  const Case c;
  Design d(200);
  const int32_t n = static_cast<int32_t>(kVectors.size());
  for (int32_t k = 1; k <= n; ++k)
    for (int e = 2; e <= kN; ++e)
      if (kVectors[k - 1][e - 2] != 0.0) d.add(k, e, kVectors[k - 1][e - 2]);
  std::vector<int32_t> pcode(2 * n, 0);
  for (int32_t k = 1; k <= n; ++k) pcode[2 * (k - 1) + 1] = 1;  // one table from value 1
  const int32_t lenprc = n * (n + 1) / 2;
  std::vector<double> prdval(n + lenprc, 0.0);
  prdval[0] = kPredictionPending;
  int32_t ifault = 0;
  run(c, d, pcode, prdval, n, lenprc, ifault);
  ASSERT_EQ(ifault, 0);

  std::vector<double> r(kN - 1);
  for (int i = 0; i < kN - 1; ++i) r[i] = c.C[(i + 1) * kN];
  const std::vector<double> b = c.solve(r);
  for (int32_t k = 1; k <= n; ++k) {
    double value = 0.0;
    for (int i = 0; i < kN - 1; ++i) value += kVectors[k - 1][i] * b[i];
    EXPECT_NEAR(prdval[k - 1], value, 1e-10) << "value " << k;
    const std::vector<double> ck = c.solve(kVectors[k - 1]);
    for (int32_t l = 1; l <= k; ++l) {
      double v = 0.0;
      for (int i = 0; i < kN - 1; ++i) v += kVectors[l - 1][i] * ck[i];
      const int32_t at = pcode[2 * (k - 1)] + l;  // V(k, l), 1-based
      EXPECT_NEAR(prdval[n + at - 1], v, 1e-10) << "V(" << k << ", " << l << ")";
    }
  }

  // A second call finds no pending mark and changes nothing.
  const std::vector<double> before = prdval;
  run(c, d, pcode, prdval, n, lenprc, ifault);
  EXPECT_EQ(prdval, before);
  EXPECT_EQ(ifault, 0);
}

TEST(PredictionVectors, AValueOnAnEquationOfALeftOutTermIsAliased) {
  Case c;
  c.eqtable[2 * (4 - 1)] = -1;  // equation 4 belongs to a term found singular
  Design d(200);
  d.add(1, 2, 1.0);  // equation 2 only: nothing reaches 4 from it
  d.add(2, 4, 1.0);
  std::vector<int32_t> pcode = {0, 1, 0, 2};  // each value its own block
  std::vector<double> prdval(2 + 2, 0.0);
  prdval[0] = kPredictionPending;
  int32_t ifault = 0;
  run(c, d, pcode, prdval, 2, 2, ifault);
  ASSERT_EQ(ifault, 0);
  EXPECT_GT(pcode[1], 0);
  EXPECT_LT(pcode[3], 0);
  EXPECT_EQ(prdval[2 + 1], 0.0);  // no variance for the aliased value
}

TEST(PredictionVectors, AStoreWithoutRoomForTheFillEndsWithFault6) {
  const Case c;
  Design d(kN + 2);  // the heads and two more cells
  d.add(1, kN, 1.0);
  d.add(2, kN, 1.0);
  std::vector<int32_t> pcode = {0, 1, 0, 1};
  std::vector<double> prdval(2 + 3, 0.0);
  prdval[0] = kPredictionPending;
  int32_t ifault = 0;
  run(c, d, pcode, prdval, 2, 3, ifault);
  EXPECT_EQ(ifault, 6);
  EXPECT_LE(d.lenpd, d.mxlenpd);
}

}  // namespace

// An empty design store of neq equations and mxlenpd cells.
struct EmptyStore {
  std::vector<double> store;
  std::vector<int32_t> eqwk;
  int32_t lenpd = 0;
  DesignStore s;
  EmptyStore(int32_t neq, int32_t mxlenpd)
      : store(2 * static_cast<std::size_t>(mxlenpd), 0.0), eqwk(2 * static_cast<std::size_t>(neq), 0),
        s{store.data(), eqwk.data(), lenpd, mxlenpd} {
    EXPECT_TRUE(s.reset(neq));
  }
};

// An extended factor-analytic term of 2 variables and 1 factor at 2 levels
// (equations 2..7, e0 = 1): variable 1 has psi 0, so its coefficients move
// onto the factor's equation of the same level times its loading.
TEST(XfaReexpression, MovesZeroPsiCoefficientsOntoTheFactorInBothModes) {
  struct Mode {
    int32_t mode;
    int32_t src[2], tgt[2];  // equations of variable 1 and of the factor at levels 1, 2
  };
  for (const Mode m : {Mode{1, {2, 3}, {6, 7}}, Mode{2, {2, 5}, {4, 7}}}) {
    const int32_t mxlenpd = 40;
    EmptyStore es(7, mxlenpd);
    DesignStore& s = es.s;
    int32_t& lenpd = es.lenpd;
    std::vector<double>& store = es.store;
    // Level 1: values 1 and 3 on variable 1, value 2 already on the factor.
    ASSERT_TRUE(s.savecol(0.5, m.src[0], 1));
    ASSERT_TRUE(s.savecol(2.0, m.tgt[0], 2));
    ASSERT_TRUE(s.savecol(-1.0, m.src[0], 3));
    // Level 2: value 1 on variable 1 and on the factor.
    ASSERT_TRUE(s.savecol(1.0, m.src[1], 1));
    ASSERT_TRUE(s.savecol(0.25, m.tgt[1], 1));
    const double params[4] = {0.0, 0.3, 1.5, 0.7};  // psi, then the loadings
    const int32_t e0 = 1, n = 3, o = 2, k = 1, p = 2;
    const int32_t d5 = m.mode == 1 ? n : o, d6 = m.mode == 1 ? o : n;
    ASSERT_EQ(k7vprb_(store.data(), lenpd, mxlenpd, e0, d5, d6, m.mode, k, params, p), 0);
    auto list = [&](int32_t e) {
      std::vector<std::pair<int32_t, double>> out;
      for (int64_t c = e; c != 0 && s.value(c) != 0; c = s.next(c)) out.push_back({s.value(c), s.coef(c)});
      return out;
    };
    using L = std::vector<std::pair<int32_t, double>>;
    EXPECT_EQ(list(m.tgt[0]), (L{{1, 0.75}, {2, 2.0}, {3, -1.5}})) << "mode " << m.mode;
    EXPECT_EQ(list(m.tgt[1]), (L{{1, 1.75}})) << "mode " << m.mode;
    EXPECT_EQ(list(m.src[0]), (L{{1, 0.0}, {3, 0.0}})) << "mode " << m.mode;
    EXPECT_EQ(list(m.src[1]), (L{{1, 0.0}})) << "mode " << m.mode;
  }
}

TEST(XfaReexpression, AFullStoreEndsWithTheFault) {
  const int32_t mxlenpd = 5;
  EmptyStore es(4, mxlenpd);
  DesignStore& s = es.s;
  int32_t& lenpd = es.lenpd;
  std::vector<double>& store = es.store;
  ASSERT_TRUE(s.savecol(1.0, 2, 1));
  ASSERT_TRUE(s.savecol(1.0, 2, 2));
  ASSERT_TRUE(s.savecol(1.0, 4, 3));  // the factor's list starts beyond both
  ASSERT_EQ(lenpd, 5);
  const double params[2] = {0.0, 1.0};
  const int32_t e0 = 1, n = 2, o = 1, mode = 1, k = 1, p = 1;
  // p = 1 variable and one factor over 1 level: equations 2 (variable), 3
  // (factor).  Moving two values onto equation 3 needs a cell: none is left.
  ASSERT_TRUE(s.savecol(1.0, 3, 9));
  EXPECT_EQ(k7vprb_(store.data(), lenpd, mxlenpd, e0, n, o, mode, k, params, p), 1);
  EXPECT_LE(lenpd, mxlenpd);
}

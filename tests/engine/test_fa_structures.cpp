// Factor-analytic and extended factor-analytic structures against dense
// linear algebra in R (data/spatial_reference.R): the matrices, inverses,
// log-determinants, traces and served derivative rows; the layout of the
// parameter block for every number of factors; the rotation of XFA loadings,
// the approximation of an unstructured matrix by factors and the eigen report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "structures/structures.h"
#include "structures_fixture.h"
#include "test_hooks.h"
#include "workspace_views.h"

namespace {

using namespace structures_test;

const std::vector<double>& sref(const std::string& c, const std::string& item) {
  return ref(c, item, "spatial_reference.txt");
}

constexpr int64_t kTop = 20000;
constexpr double kSentinel = -12345.0;

// One call of k7vvfa_ with the parameter block `par` and slots 2, 6 and 8.
struct Fa {
  int32_t n, cls;
  std::vector<double> par;
  std::vector<int32_t> row = std::vector<int32_t>(16, 0), tg, rg;
  std::vector<double> x = std::vector<double>(kTop + 64, kSentinel);
  int64_t ktop = kTop, a1 = -1, a2 = -1;
  std::vector<int64_t> lbri, strucm = std::vector<int64_t>(6, 0);
  std::vector<double> ptrace;
  double sdet = 0.0;
  int32_t nrotate = 0, ifault = 0;

  Fa(int32_t order, int32_t c, std::vector<double> p, int32_t k, int32_t slot8)
      : n(order), cls(c), par(std::move(p)) {
    const int32_t np = static_cast<int32_t>(par.size());
    row[0] = n;
    row[1] = np;
    row[2] = cls;
    row[5] = k;
    row[7] = slot8;
    row[14] = 1;
    tg.assign(np, 2);
    rg.assign(np, 1);
    lbri.assign(6 * np, 0);
    ptrace.assign(np, 0.0);
  }
  int32_t run(int32_t nit) {
    const int32_t zero = 0;
    return k7vvfa_(par.data(), n, x.data(), nullptr, a1, a2, ktop, row.data(), zero,
                   strucm.data(), tg.data(), rg.data(), sdet, ptrace.data(), lbri.data(), nit,
                   nrotate, zero, ifault, zero);
  }
  std::vector<double> serve(const int64_t* loc, int32_t ivsel = 0) {
    Server s;
    s.n = n;
    s.strucr = row;
    s.x = x.data();
    s.iclass = cls;
    const Served got = serve_all(s, loc, ivsel);
    EXPECT_EQ(got.fault, 0);
    return got.dense;
  }
  bool above_top_untouched() const {
    return std::all_of(x.begin() + kTop, x.end(), [](double v) { return v == kSentinel; });
  }
};

TEST(FaStructures, CovarianceFormAgainstDenseAlgebra) {
  Fa f(5, 13, sref("fa13", "par"), 2, 1);
  ASSERT_EQ(f.run(2), 0) << f.ifault;
  EXPECT_EQ(f.nrotate, 1);
  expect_near_all(f.serve(f.strucm.data()), sref("fa13", "G"), 1e-12, "G");
  expect_near_all(f.serve(f.strucm.data() + 3), sref("fa13", "Ginv"), 1e-10, "Ginv");
  EXPECT_NEAR(f.sdet, sref("fa13", "logdet")[0], 1e-10);
  expect_near_all(f.ptrace, sref("fa13", "traces"), 1e-10, "traces");
  // Loading (2, 2) is block position 7.
  expect_near_all(f.serve(f.lbri.data() + 6 * 6), sref("fa13", "dG7"), 1e-12, "dG7");
  expect_near_all(f.serve(f.lbri.data() + 6 * 6 + 3), sref("fa13", "GidGGi7"), 1e-10, "GidGGi7");
  EXPECT_TRUE(f.above_top_untouched());
}

TEST(FaStructures, CorrelationFormThroughTheEvaluation) {
  // Class 10 is completed by the structure evaluation: the row variances are
  // scale parameters with log|G| = log|C| + sum log psi.
  const std::vector<double> par = sref("fa10", "par");
  std::vector<int32_t> struc(16, 0);
  struc[0] = 5;
  struc[1] = static_cast<int32_t>(par.size());
  struc[2] = 10;
  struc[3] = 2;
  struc[5] = 2;
  struc[7] = 1;
  struc[14] = 1;
  std::vector<double> gammas = {0.0};
  gammas.insert(gammas.end(), par.begin(), par.end());
  const int32_t ngamma = static_cast<int32_t>(gammas.size());
  std::vector<int32_t> rgmstr(ngamma, 1), tgamma(ngamma, 2), gequal(ngamma, 0);
  std::vector<double> x(20000, 0.0), pgamma = gammas, lower(ngamma, 0.0), scratch(10, 0.0);
  std::vector<double> sdet(1), ptrace(ngamma), kdet(1);
  std::vector<int64_t> lbri(6 * ngamma), strucm(20), pattab(5, 0);
  std::vector<int32_t> lcainv(5, 0), llainv(2, 0);
  std::vector<double> ainv(1, 0.0);
  int64_t ktop = 20000;
  int32_t nrotate = 0, reorder = 0, nus = 0, ifault = 0, aiopt38[2] = {0, 0};
  const int32_t zero = 0, nstruc = 1, lstruc = 16, nit = 2, unit = 19, ntrt = 1, nsect = 1;
  const double dzero = 0.0, dpmv = -1e-37;
  const int64_t lzero = 0;
  const bool no = false;
  k7vvsf_(nstruc, struc.data(), lstruc, gammas.data(), pgamma.data(), ngamma, x.data(),
          int32_view(x.data()), ktop, lbri.data(), strucm.data(), zero, lcainv.data(),
          kdet.data(), ainv.data(), llainv.data(), rgmstr.data(), tgamma.data(), gequal.data(),
          sdet.data(), ptrace.data(), pattab.data(), zero, zero, dzero, lzero, nullptr, ntrt,
          scratch.data(), lower.data(), nstruc, nsect, aiopt38[0], zero, dzero, dzero, nrotate,
          reorder, nit, dpmv, no, no, nus, ifault, unit);
  ASSERT_EQ(ifault, 0);
  EXPECT_NEAR(sdet[0], sref("fa10", "logdet")[0], 1e-10);
  EXPECT_EQ(struc[4], 10);  // n k parameters besides the variances
  Server s;
  s.n = 5;
  s.strucr = struc;
  s.x = x.data();
  s.iclass = 10;
  const std::vector<double> C = sref("fa10", "C");
  const std::vector<double> G = serve_all(s, strucm.data(), 0).dense;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      EXPECT_NEAR(G[i * 5 + j], std::sqrt(par[10 + i] * par[10 + j]) * C[i * 5 + j], 1e-12);
  // Trace of a row variance: 1/psi.
  EXPECT_NEAR(ptrace[1 + 10], 1.0 / par[10], 1e-14);
}

TEST(FaStructures, EveryAllowedNumberOfFactorsKeepsItsBlock) {
  // An arranged block may have up to n - 1 factors: n(k + 1) = 25 values
  // follow the 15 of the matrix.  Nothing above the top is written and the
  // loadings are served from the copy.
  const int32_t n = 5;
  for (int32_t k = 1; k <= n - 1; ++k) {
    std::vector<double> par;
    for (int32_t j = 1; j <= k; ++j)
      for (int32_t i = 1; i <= n; ++i) par.push_back(0.1 * i - 0.05 * j + 0.2);
    for (int32_t i = 1; i <= n; ++i) par.push_back(0.5 + 0.1 * i);
    Fa f(n, 13, par, k, 1);
    ASSERT_EQ(f.run(1), 0) << k << " fault " << f.ifault;
    EXPECT_EQ(f.row[5], k);
    EXPECT_TRUE(f.above_top_untouched()) << k;
    // d G / d loading (3, k) = e_3 l_k' + l_k e_3'.
    const int64_t q = int64_t(k - 1) * n + 3;
    const std::vector<double> D = f.serve(f.lbri.data() + 6 * (q - 1));
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        const double li = par[(k - 1) * n + i - 1], lj = par[(k - 1) * n + j - 1];
        const double want = (i == 3 ? lj : 0.0) + (j == 3 ? li : 0.0);
        EXPECT_NEAR(D[(i - 1) * n + j - 1], want, 1e-14) << k << " " << i << "," << j;
      }
  }
  // An unarranged block limits k to (n - 1)/2.
  std::vector<double> us = sref("fastart", "G0");
  Fa clamp(4, 13, us, 3, 0);
  ASSERT_EQ(clamp.run(1), 0);
  EXPECT_EQ(clamp.row[5], 1);
  EXPECT_EQ(clamp.row[1], 8);
  // A block too short for the factors it asks for is refused before it is
  // written past.
  std::vector<double> short_block(15, 0.3);
  Fa bad(5, 13, short_block, 4, 1);
  EXPECT_EQ(bad.run(1), 1);
  EXPECT_EQ(bad.ifault, 1010);
  EXPECT_TRUE(std::all_of(bad.par.begin(), bad.par.end(), [](double v) { return v == 0.3; }));
}

TEST(FaStructures, StartingValuesFromAnUnstructuredMatrix) {
  const std::vector<double> g0 = sref("fastart", "G0");
  Fa f(4, 13, g0, 1, 0);
  ASSERT_EQ(f.run(1), 0);
  // One factor: each row's loading squared plus its specific variance gives
  // back the diagonal of G0; the loadings stay below 0.99 on the correlation
  // scale and are positive for a positive matrix.
  for (int i = 1; i <= 4; ++i) {
    const double gii = g0[i * (i + 1) / 2 - 1], l = f.par[i - 1], psi = f.par[4 + i - 1];
    EXPECT_NEAR(l * l + psi, gii, 1e-12) << i;
    EXPECT_GT(l, 0.0);
    EXPECT_LE(std::fabs(l) / std::sqrt(gii), 0.9900000095367432);
    EXPECT_EQ(f.tg[i - 1], 6);
    EXPECT_EQ(f.tg[4 + i - 1], 1);
  }
  // Positions after n(k + 1) are zero and fixed.
  for (int p = 9; p <= 10; ++p) {
    EXPECT_EQ(f.par[p - 1], 0.0);
    EXPECT_EQ(f.rg[p - 1], 4);
  }
  // A zero-padded block with fewer loadings than factors: the last non-zero
  // block becomes the variances and the skipped factor starts at 0.01.
  std::vector<double> padded(15, 0.0);
  for (int i = 0; i < 5; ++i) padded[i] = 0.4 + 0.1 * i;      // factor 1
  for (int i = 0; i < 5; ++i) padded[5 + i] = 1.0 + 0.1 * i;  // variances
  Fa z(5, 13, padded, 2, 0);
  ASSERT_EQ(z.run(1), 0);
  EXPECT_EQ(z.row[7], 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(z.par[10 + i], 1.0 + 0.1 * i);
    EXPECT_DOUBLE_EQ(z.par[5 + i], 0.009999999776482582);
  }
}

// One call of k7vvxf_.
struct Xfa {
  int32_t n, p, k;
  std::vector<double> par, pgam;
  std::vector<int32_t> row = std::vector<int32_t>(16, 0), tg, rg, gequal;
  std::vector<double> x = std::vector<double>(4000, 0.0);
  int64_t ktop = 4000, a1 = -1, a2 = -1;
  std::vector<int64_t> lbri, strucm = std::vector<int64_t>(6, 0);
  std::vector<double> ptrace;
  double sdet = 0.0;
  int32_t opts[2] = {0, 0};
  int32_t nrotate = 0, reorder = 0, ifault = 0;

  Xfa(int32_t pp, int32_t kk, std::vector<double> v) : n(pp + kk), p(pp), k(kk), par(std::move(v)) {
    const int32_t np = static_cast<int32_t>(par.size());
    pgam = par;
    row[0] = n;
    row[1] = np;
    row[2] = 15;
    row[4] = np;
    row[5] = k;
    row[14] = 1;
    tg.assign(np, 0);
    rg.assign(np, 1);
    gequal.assign(np, 0);
    lbri.assign(6 * np, 0);
    ptrace.assign(np, -1.0);
  }
  int32_t run(int32_t nit, double dL = 0.0) {
    const int32_t zero = 0, gbase = 0, ng = static_cast<int32_t>(par.size());
    return k7vvxf_(pgam.data(), par.data(), n, x.data(), nullptr, a1, a2, ktop, row.data(), zero,
                   strucm.data(), tg.data(), rg.data(), gequal.data(), gbase, sdet,
                   ptrace.data(), lbri.data(), opts, zero, dL, nrotate, reorder, ng, nit, zero,
                   ifault, zero);
  }
  std::vector<double> serve(const int64_t* loc) {
    Server s;
    s.n = n;
    s.strucr = row;
    s.x = x.data();
    s.iclass = 15;
    const Served got = serve_all(s, loc, 0);
    EXPECT_EQ(got.fault, 0);
    return got.dense;
  }
};

TEST(XfaStructures, ClosedFormInverseAndLogDeterminant) {
  Xfa f(4, 2, sref("xfa", "par"));
  f.rg[4] = 2;  // a structural zero loading: no rotation
  f.par[4] = 0.0;
  ASSERT_EQ(f.run(1), 0) << f.ifault;
  EXPECT_EQ(f.row[11], 0);
  EXPECT_EQ(f.rg[4], 4);
  f.par = sref("xfa", "par");  // back to the reference values, loading 1 now fixed
  ASSERT_EQ(f.run(2), 0);
  expect_near_all(f.serve(f.strucm.data()), sref("xfa", "G"), 1e-12, "G*");
  expect_near_all(f.serve(f.strucm.data() + 3), sref("xfa", "Ginv"), 1e-10, "G*inv");
  EXPECT_NEAR(f.sdet, sref("xfa", "logdet")[0], 1e-10);
  EXPECT_EQ(f.row[6], 0);
  EXPECT_NEAR(f.ptrace[0], 1.0 / f.par[0], 1e-14);
  EXPECT_EQ(f.ptrace[5], 0.0);
  EXPECT_EQ(f.lbri[6 * 4], -1);  // the fixed loading
}

TEST(XfaStructures, ZeroSpecificVariance) {
  std::vector<double> par = sref("xfa", "par");
  par[1] = 0.0;
  Xfa f(4, 1, {par[0], par[1], par[2], par[3], par[4], par[5], par[6], par[7]});
  ASSERT_EQ(f.run(2), 0);
  EXPECT_EQ(f.row[6], 1);
  const std::vector<double> Gi = f.serve(f.strucm.data() + 3);
  for (int j = 0; j < 5; ++j) {
    if (j == 4) continue;
    EXPECT_EQ(Gi[1 * 5 + j], 0.0) << j;
  }
  // Log-determinant without the zero variance; a zero-derivative locator for
  // it and negated aux words for the loading of its row.
  EXPECT_NEAR(f.sdet, std::log(par[0]) + std::log(par[2]) + std::log(par[3]), 1e-14);
  EXPECT_EQ(f.lbri[6 * 1], -1);
  EXPECT_EQ(f.lbri[6 * 5 + 1], -4);
  EXPECT_EQ(f.lbri[6 * 4 + 1], 4);
}

TEST(XfaStructures, RotationToPrincipalAxes) {
  const std::vector<double> par = sref("xfa", "par");
  std::vector<double> psi(par.begin(), par.begin() + 4), lam(par.begin() + 4, par.end());
  const std::vector<double> before = lam;
  std::vector<double> w(2 * 4 * 4 + 6 * 4 + 64);
  k7vvxfar_(psi.data(), lam.data(), 4, 2, w.data(), 1);
  // L L' is unchanged, L'L is diagonal with the larger root first.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double a = before[i] * before[j] + before[4 + i] * before[4 + j];
      const double b = lam[i] * lam[j] + lam[4 + i] * lam[4 + j];
      EXPECT_NEAR(a, b, 1e-6) << i << "," << j;
    }
  double m11 = 0, m12 = 0, m22 = 0;
  for (int i = 0; i < 4; ++i) {
    m11 += lam[i] * lam[i];
    m12 += lam[i] * lam[4 + i];
    m22 += lam[4 + i] * lam[4 + i];
  }
  EXPECT_NEAR(m12, 0.0, 1e-6);
  EXPECT_GT(m11, m22);
  // Each column has at least p/2 positive loadings.
  for (int j = 0; j < 2; ++j) {
    int pos = 0;
    for (int i = 0; i < 4; ++i) pos += lam[4 * j + i] > 0.0;
    EXPECT_GE(pos, 2) << j;
  }
}

TEST(XfaStructures, UnstructuredToFactorsAgreesWithEigen) {
  const std::vector<double> g = sref("us2xfa", "G");
  const std::vector<double> vec = sref("us2xfa", "vectors"), val = sref("us2xfa", "values");
  std::vector<double> w(4 * (2 * 4 + 6)), out(12, 0.0);
  us2xfa_(g.data(), 4, w.data(), out.data(), 2);
  for (int j = 1; j <= 2; ++j) {
    // Loadings are the eigenvectors times the root of their eigenvalues (up
    // to the sign of the vector), as far as the solver's bisection (1e-6
    // relative) resolves them.
    const double sgn = out[j * 4] * vec[0 * 4 + j - 1] > 0 ? 1.0 : -1.0;
    for (int i = 1; i <= 4; ++i)
      EXPECT_NEAR(out[j * 4 + i - 1], sgn * vec[(i - 1) * 4 + j - 1] * std::sqrt(val[j - 1]), 1e-5);
  }
  for (int i = 1; i <= 4; ++i) {
    const double gii = g[i * (i + 1) / 2 - 1];
    EXPECT_NEAR(out[i - 1], gii - out[4 + i - 1] * out[4 + i - 1] - out[8 + i - 1] * out[8 + i - 1],
                1e-12);
  }
  // A matrix of rank one is reproduced with zero specific variances.
  const std::vector<double> g1 = sref("us2xfa1", "G"), v1 = sref("us2xfa1", "v");
  std::vector<double> o1(8, 0.0);
  us2xfa_(g1.data(), 4, w.data(), o1.data(), 1);
  const double s1 = o1[4] * v1[0] > 0 ? 1.0 : -1.0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(o1[4 + i], s1 * v1[i], 1e-6);
    EXPECT_NEAR(o1[i], 0.0, 1e-6);
  }
  // Above order 20 nothing is written.
  std::vector<double> big(21 * 22 / 2, 1.0), wb(21 * (2 * 21 + 6)), ob(42, -3.0);
  us2xfa_(big.data(), 21, wb.data(), ob.data(), 1);
  EXPECT_TRUE(std::all_of(ob.begin(), ob.end(), [](double v) { return v == -3.0; }));
}

TEST(XfaStructures, EigenReportOfTheTraitBlock) {
  test_hooks::reset();
  const std::vector<double> g = sref("us2xfa", "G");
  std::vector<double> w(4 * (2 * 4 + 6));
  const double one = 1.0;
  k7veig_(g.data(), 4, w.data(), 6, "XFA         ", "Site:xfa(Geno,3)    ", one, 12, 20);
  const std::string& out = test_hooks::console();
  EXPECT_NE(out.find("Eigen Analysis of XFA matrix for Site:xfa(Geno,3)"), std::string::npos);
  // Only the first trait row is analysed: one row of the eigenvector listing.
  EXPECT_NE(out.find("   1"), std::string::npos);
  EXPECT_EQ(out.find("   2 "), std::string::npos);
  EXPECT_NE(out.find("Eigen values"), std::string::npos);
}

TEST(XfaStructures, EigenReportAgreesWithEigen) {
  test_hooks::reset();
  const std::vector<double> g = sref("us2xfa", "G");
  const std::vector<double> vec = sref("us2xfa", "vectors"), val = sref("us2xfa", "values");
  std::vector<double> w(4 * (2 * 4 + 6));
  const double one = 1.0;
  k7veig_(g.data(), 4, w.data(), 6, "US          ", "Site:us(Geno)       ", one, 12, 20);
  const std::string& out = test_hooks::console();
  // The numbers after a label, up to the end of its line.
  auto numbers = [&out](const std::string& label) {
    std::vector<double> v;
    const size_t at = out.find(label);
    if (at == std::string::npos) return v;
    const size_t end = out.find('\n', at);
    std::istringstream line(out.substr(at + label.size(), end - at - label.size()));
    for (double x; line >> x;) v.push_back(x);
    return v;
  };
  const std::vector<double> values = numbers("Eigen values"), pct = numbers("Percentage");
  double trace = 0.0;
  for (int i = 1; i <= 4; ++i) trace += g[i * (i + 1) / 2 - 1];
  ASSERT_EQ(values.size(), 4u);
  ASSERT_EQ(pct.size(), 4u);
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(values[j], val[j], 1e-4 * val[j]);
    EXPECT_NEAR(pct[j], 100.0 * val[j] / trace, 0.006);
  }
  // One row per trait after the percentages: the eigenvectors up to sign.
  std::istringstream rows(out.substr(out.find('\n', out.find("Percentage")) + 1));
  for (int i = 1; i <= 4; ++i) {
    int row = 0;
    ASSERT_TRUE(static_cast<bool>(rows >> row));
    EXPECT_EQ(row, i);
    for (int j = 1; j <= 4; ++j) {
      double e = 0.0;
      ASSERT_TRUE(static_cast<bool>(rows >> e));
      EXPECT_NEAR(std::fabs(e), std::fabs(vec[(i - 1) * 4 + j - 1]), 1e-4);
    }
  }
}

}  // namespace

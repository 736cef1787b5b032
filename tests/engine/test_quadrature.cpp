#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "iteration/iteration.h"
#include "test_hooks.h"

namespace {

// The rule against its moments: weights summing to 1, odd moments 0, the
// second moment 1 and the fourth 3 (exact for these rules up to rounding).
TEST(Quadrature, RulesIntegrateNormalMoments) {
  for (int rule = 0; rule < 2; ++rule) {
    const int n = rule == 0 ? 10 : 20;
    const double* x = quadaw_ + (rule == 0 ? 0 : 10);
    const double* w = quadaw_ + (rule == 0 ? 30 : 40);
    double m0 = 0, m1 = 0, m2 = 0, m4 = 0;
    for (int i = 0; i < n; ++i) {
      m0 += w[i];
      m1 += w[i] * x[i];
      m2 += w[i] * x[i] * x[i];
      m4 += w[i] * std::pow(x[i], 4);
    }
    const double tol = rule == 0 ? 2e-5 : 2e-7;
    EXPECT_NEAR(m0, 1.0, tol) << n;
    EXPECT_NEAR(m1, 0.0, tol) << n;
    EXPECT_NEAR(m2, 1.0, 10 * tol) << n;
    EXPECT_NEAR(m4, 3.0, 100 * tol) << n;
  }
  EXPECT_EQ(quadaw_[10], -7.6190485);
  EXPECT_EQ(quadaw_[29], 7.6190485);
  EXPECT_EQ(quadaw_[40], 1.257801e-13);
  EXPECT_EQ(quadaw_[49], 0.2607931);
}

// Set-up: the quadrature design values from the rows, the product rule, and
// the counts that fail.
TEST(Quadrature, SetUpAndItsFailures) {
  // Two rows: the first has equation 2 after the response, the second not.
  // Zeros behind the rows: a set-up of up to four dimensions reads four
  // pairs after each response.
  const std::vector<double> yxz = {1.0, 0.7, 1.0, 2.0, 1.0, 0.0, 0.0, 0.0, 0.0};
  const std::vector<int32_t> ldta = {1, 2, 3, 1, 3, 0, 0, 0, 0};
  const std::vector<int32_t> keyd = {0, 3};
  struct Case {
    int zcol, nqp, qpoint;
    bool ok;
  };
  const Case cases[] = {{1, 20, 20, true}, {2, 100, 10, true}, {2, 20, 10, false},
                        {1, 15, 15, false}, {4, 10, 10, false}, {3, 1000, 10, true}};
  for (const Case& c : cases) {
    test_hooks::reset();
    std::vector<double> zval(2 * c.zcol), zqa(c.zcol * std::max(c.nqp, 1)), zqw(std::max(c.nqp, 1));
    int32_t ifail = -1;
    quiniw_(c.zcol, 2, zval.data(), yxz.data(), ldta.data(), keyd.data(), zqa.data(), zqw.data(),
            c.nqp, c.qpoint, ifail);
    EXPECT_EQ(ifail, c.ok ? 0 : 1) << c.zcol << " " << c.nqp << " " << c.qpoint;
    if (!c.ok) {
      // A refused set-up writes nothing.
      for (double v : zval) EXPECT_EQ(v, 0.0) << c.zcol << " " << c.nqp << " " << c.qpoint;
      EXPECT_EQ(test_hooks::console().find("Quadrature holes"), std::string::npos);
      continue;
    }
    EXPECT_EQ(zval[0], 0.7);
    EXPECT_EQ(zval[c.zcol], 0.0);  // a hole
    EXPECT_NE(test_hooks::console().find("Quadrature holes in design to fix"), std::string::npos);
    double sum = 0;
    for (double w : zqw) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-4);
    if (c.zcol == 2) {
      // First dimension fastest: point 2 = (node 2, node 1).
      EXPECT_EQ(zqa[2], quadaw_[1]);
      EXPECT_EQ(zqa[3], quadaw_[0]);
      EXPECT_EQ(zqw[1], quadaw_[31] * quadaw_[30]);
    }
  }
}

// Posterior weights of a group: without records the rule itself; with
// Poisson records their normalised product with the likelihood.
TEST(Quadrature, PosteriorWeightsOfAGroup) {
  const double* x = quadaw_;
  const double* w = quadaw_ + 30;
  const double L = 0.8;
  std::vector<double> post(10);
  aiqpost_(3, 0, nullptr, nullptr, nullptr, nullptr, 1, &L, x, w, 10, post.data());
  for (int q = 0; q < 10; ++q) EXPECT_NEAR(post[q], w[q] / 1.0000000, 1e-5);
  const double y[2] = {3, 1}, n[2] = {1, 1}, eta[2] = {0.2, -0.1}, z[2] = {1, 1};
  aiqpost_(3, 2, y, n, eta, z, 1, &L, x, w, 10, post.data());
  std::vector<double> want(10);
  double s = 0;
  for (int q = 0; q < 10; ++q) {
    double lik = w[q];
    for (int r = 0; r < 2; ++r) {
      const double mu = std::exp(eta[r] + L * x[q]);
      lik *= std::pow(mu, y[r]) * std::exp(-mu);
    }
    s += want[q] = lik;
  }
  for (int q = 0; q < 10; ++q) EXPECT_NEAR(post[q], want[q] / s, 1e-12);
  // More than three dimensions, or no points: refused, post untouched.
  const double L4[10] = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1}, z4[4] = {1, 1, 1, 1};
  std::vector<double> post4(10, -1.0);
  EXPECT_FALSE(aiqpost_(3, 1, y, n, eta, z4, 4, L4, x, w, 10, post4.data()));
  EXPECT_FALSE(aiqpost_(3, 1, y, n, eta, z, 1, &L, x, w, 0, post4.data()));
  for (double p : post4) EXPECT_EQ(p, -1.0);
}

TEST(Quadrature, StepNamesWhatItCannotDo) {
  const struct {
    int family;
    const char* text;
  } cases[] = {{1, "LogNormal Quadrature not enabled"}, {4, "Gamma Quadrature not enabled"},
               {5, "Negative Quadrature not enabled"}, {9, "Threshold Quadrature not enabled"},
               {2, "Quadrature working variates and weights are not built"}};
  for (const auto& c : cases) {
    test_hooks::reset();
    int32_t ifault = 0;
    aiquad_(c.family, ifault);
    EXPECT_NE(ifault, 0);
    EXPECT_NE(test_hooks::console().find(c.text), std::string::npos) << c.family;
  }
}

}  // namespace

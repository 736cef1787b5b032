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
  double half = 0;
  aiqpost_(3, 5, 0, nullptr, nullptr, nullptr, nullptr, 1, &L, x, w, 10, post.data(), half);
  for (int q = 0; q < 10; ++q) EXPECT_NEAR(post[q], w[q] / 1.0000000, 1e-5);
  const double y[2] = {3, 1}, n[2] = {1, 1}, eta[2] = {0.2, -0.1}, z[2] = {1, 1};
  aiqpost_(3, 5, 2, y, n, eta, z, 1, &L, x, w, 10, post.data(), half);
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
  EXPECT_FALSE(aiqpost_(3, 5, 1, y, n, eta, z4, 4, L4, x, w, 10, post4.data(), half));
  EXPECT_FALSE(aiqpost_(3, 5, 1, y, n, eta, z, 1, &L, x, w, 0, post4.data(), half));
  for (double p : post4) EXPECT_EQ(p, -1.0);
}

// The quadrature step on a Poisson response at its first GLM iteration: the
// start-up announces the points, each group's posterior point weights come
// from the rule and the records' likelihood, and minus twice the posterior
// mean of the half deviance is the deviance; the step then names what it
// cannot do.  Grouping and response faults end it as well.
struct QuadStep {
  std::vector<double> dvec = std::vector<double>(3, 0.0), post = std::vector<double>(10, 0.0);
  std::vector<double> zval = std::vector<double>(4, 1.0);
  std::vector<int32_t> keyn = {1, 2, 3, 4}, keyd = {0, 0, 0, 0}, kyxz = {1, 0};
  double yxz[2] = {0, 0}, soln[2] = {0, 0}, x[2] = {0, 0}, L = 0.5;
  // Per data column: minimum, mean, maximum, count.
  double summry[8] = {1, 1.5, 2, 4, 0, 1.5, 3, 4};
  int32_t nerr = 0, ifault = 0, btotal = 0;
  double deviance = 0, phi = 1;
  void run(int family, int zcol, int levels) {
    const int32_t lbin = 2, nycol = 2, nrow = 4, ntrt = 1, wtcol = 0, offsetcol = 0, neq = 1;
    const int32_t counter = 1, link = 5, gcol = 1, nqp = 10, qpoint = 10;
    ifault = 0;
    aiquad_reset_();
    aiquad_(x, dvec.data(), lbin, nycol, nrow, ntrt, wtcol, yxz, kyxz.data(), keyd.data(),
            keyn.data(), offsetcol, soln, neq, counter, family, link, deviance, phi, btotal,
            summry, gcol, levels, zcol, nqp, qpoint, quadaw_, quadaw_ + 30, zval.data(), &L,
            post.data(), nerr, ifault);
  }
};

TEST(Quadrature, StepPosteriorDevianceOfAPoissonResponse) {
  test_hooks::reset();
  test_hooks::records() = {{1, 2}, {1, 0}, {2, 3}, {2, 1}};
  QuadStep s;
  s.run(3, 1, 2);
  EXPECT_EQ(s.ifault, 1099);
  EXPECT_EQ(s.nerr, 0);
  const std::string& out = test_hooks::console();
  EXPECT_NE(out.find("Using 10 point Quadrature"), std::string::npos) << out;
  EXPECT_NE(out.find("Quadrature working variates and weights are not built"), std::string::npos);
  // The same from the definitions: eta = log(mean) + L x_q for every record.
  const double ys[2][2] = {{2, 0}, {3, 1}};
  double half = 0;
  for (const auto& grp : ys) {
    double w[10], d[10], sum = 0;
    for (int q = 0; q < 10; ++q) {
      d[q] = 0;
      w[q] = quadaw_[30 + q];
      for (double y : grp) {
        const double mu = 1.5 * std::exp(0.5 * quadaw_[q]);
        const double h = (mu - y) + (y > 0 ? y * std::log(y / mu) : 0.0);
        d[q] += h;
        w[q] *= std::exp(-h);
      }
      sum += w[q];
    }
    for (int q = 0; q < 10; ++q) half += w[q] / sum * d[q];
  }
  EXPECT_NEAR(s.deviance, -2 * half, 1e-12);
}

TEST(Quadrature, StepFaults) {
  const struct {
    int family, zcol, levels;
    double y2;
    const char* text;
  } cases[] = {{1, 1, 2, 0, "LogNormal Quadrature not enabled"},
               {4, 1, 2, 0, "Gamma Quadrature not enabled"},
               {5, 1, 2, 0, "Negative Quadrature not enabled"},
               {9, 1, 2, 0, "Threshold Quadrature not enabled"},
               {7, 1, 2, 0, "Quadrature not enabled for this family"},
               {3, 0, 2, 0, "Quadrature layout invalid"},
               {3, 4, 2, 0, "Quadrature layout invalid"},
               {3, 1, 1, 0, "Quadrature grouping factor invalid"},
               {3, 1, 2, -1, " Invalid Poisson count -1.000000 in record 2"}};
  for (const auto& c : cases) {
    test_hooks::reset();
    test_hooks::records() = {{1, 2}, {1, c.y2}, {2, 3}, {2, 1}};
    QuadStep s;
    s.run(c.family, c.zcol, c.levels);
    EXPECT_EQ(s.ifault, 1099) << c.text;
    EXPECT_NE(test_hooks::console().find(c.text), std::string::npos) << c.text;
    if (c.y2 < 0) {
      EXPECT_EQ(s.nerr, 1);
      EXPECT_NE(test_hooks::console().find(" INVALID data values for GLMM 1"), std::string::npos);
    }
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "iteration/iteration.h"
#include "iteration/quadrature_fit.h"

namespace {

// Rules of k points: the closed forms of 1 to 3 points, the table of 10 and
// 20 points unchanged, the moments of the standard normal density (exact up
// to degree 2k - 1) for the others, and the counts that are refused.
TEST(QuadratureFit, GaussHermiteRules) {
  struct Case {
    int k;
    std::vector<double> nodes, weights;  // empty: checked by moments
  };
  const double r3 = std::sqrt(3.0);
  const Case cases[] = {{1, {0.0}, {1.0}},
                        {2, {-1.0, 1.0}, {0.5, 0.5}},
                        {3, {-r3, 0.0, r3}, {1.0 / 6, 2.0 / 3, 1.0 / 6}},
                        {4, {}, {}},
                        {7, {}, {}},
                        {13, {}, {}},
                        {25, {}, {}}};
  for (const Case& c : cases) {
    std::vector<double> z(c.k), w(c.k);
    ASSERT_TRUE(ghrule_(c.k, z.data(), w.data())) << c.k;
    for (int i = 1; i < c.k; ++i) EXPECT_LT(z[i - 1], z[i]) << c.k;
    if (!c.nodes.empty()) {
      for (int i = 0; i < c.k; ++i) {
        EXPECT_NEAR(z[i], c.nodes[i], 1e-14) << c.k;
        EXPECT_NEAR(w[i], c.weights[i], 1e-14) << c.k;
      }
      continue;
    }
    // E z^(2j) = (2j - 1)!!, odd moments 0, up to degree 2k - 1.
    double want = 1.0;
    for (int deg = 0; deg <= 2 * c.k - 1 && deg <= 24; ++deg) {
      double m = 0.0;
      for (int i = 0; i < c.k; ++i) m += w[i] * std::pow(z[i], deg);
      const double expect = deg % 2 == 1 ? 0.0 : want;
      // Odd moments cancel terms of the size of the even ones around them.
      const double scale = deg % 2 == 1 ? want * deg : expect;
      EXPECT_NEAR(m, expect, 1e-11 * std::max(1.0, scale)) << c.k << " degree " << deg;
      if (deg % 2 == 1) want *= deg;  // (deg)!! from (deg - 2)!!
    }
  }
  // The rules of the table keep its rounded values.
  for (int k : {10, 20}) {
    std::vector<double> z(k), w(k);
    ASSERT_TRUE(ghrule_(k, z.data(), w.data()));
    const double* x = quadaw_ + (k == 10 ? 0 : 10);
    const double* v = quadaw_ + (k == 10 ? 30 : 40);
    for (int i = 0; i < k; ++i) {
      EXPECT_EQ(z[i], x[i]);
      EXPECT_EQ(w[i], v[i]);
    }
  }
  for (int k : {0, -1, kQuadMaxPoints + 1}) {
    double z[1] = {-9.0}, w[1] = {-9.0};
    EXPECT_FALSE(ghrule_(k, z, w)) << k;
    EXPECT_EQ(z[0], -9.0);
    EXPECT_EQ(w[0], -9.0);
  }
}

// Poisson records in three groups (the last without records): the
// log-likelihood against the integral over the group effect by the
// trapezoid rule on a fine grid.
QuadModel poisson_groups() {
  QuadModel m;
  m.family = 3;
  m.link = 5;
  m.groups = 3;
  m.p = 2;
  const double y[] = {0, 3, 1, 7, 2, 4};
  const double x[] = {0.2, -0.5, 1.1, 0.4, -1.3, 0.0};
  const int g[] = {0, 0, 0, 1, 1, 1};
  for (int r = 0; r < 6; ++r) {
    m.y.push_back(y[r]);
    m.N.push_back(r == 5 ? 0.0 : 1.0);  // a record left out
    m.offset.push_back(r == 2 ? 0.3 : 0.0);
    m.group.push_back(g[r]);
    m.X.push_back(1.0);
    m.X.push_back(x[r]);
  }
  m.n = 6;
  return m;
}

double integral_loglik(const QuadModel& m, const double* beta, double sd) {
  double total = 0.0;
  for (int g = 0; g < m.groups; ++g) {
    const double lo = -12.0, hi = 12.0;
    const int n = 200000;
    const double hstep = (hi - lo) / n;
    double s = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double b = lo + i * hstep;
      double l = -0.5 * b * b - 0.5 * std::log(2 * M_PI);
      for (int r = 0; r < m.n; ++r) {
        if (m.group[r] != g || m.N[r] == 0.0) continue;
        const double mu = std::exp(m.offset[r] + beta[0] + beta[1] * m.X[2 * r + 1] + sd * b);
        l += m.y[r] * std::log(mu) - mu - std::lgamma(m.y[r] + 1.0);
      }
      s += (i == 0 || i == n ? 0.5 : 1.0) * std::exp(l);
    }
    total += std::log(s * hstep);
  }
  return total;
}

TEST(QuadratureFit, LogLikelihoodAgainstTheIntegral) {
  const QuadModel m = poisson_groups();
  ASSERT_EQ(aiqcheck_(m), "");
  const double beta[2] = {0.4, 0.3};
  struct Case {
    int k;
    double sd, tol;
  };
  // Adaptive rules converge fast; the 20-point table is held to 8 digits.
  const Case cases[] = {{25, 0.8, 1e-9}, {20, 0.8, 1e-6}, {15, 1.5, 1e-6}, {7, 0.8, 1e-4}};
  for (const Case& c : cases) {
    std::vector<double> z(c.k), w(c.k), mode(3), scale(3);
    ASSERT_TRUE(ghrule_(c.k, z.data(), w.data()));
    const double got = aiqloglik_(m, beta, c.sd, c.k, z.data(), w.data(), mode.data(), scale.data());
    EXPECT_NEAR(got, integral_loglik(m, beta, c.sd), c.tol) << c.k;
    // The group without records: mode 0, scale 1.
    EXPECT_EQ(mode[2], 0.0);
    EXPECT_EQ(scale[2], 1.0);
  }
}

// What the fit refuses, by its reason.
TEST(QuadratureFit, RefusedModels) {
  struct Case {
    const char* what;
    void (*edit)(QuadModel&);
    const char* text;
  };
  const Case cases[] = {
      {"normal family", [](QuadModel& m) { m.family = 1; }, "binomial or Poisson"},
      {"Poisson logit", [](QuadModel& m) { m.link = 2; }, "log link"},
      {"binomial log", [](QuadModel& m) { m.family = 2, m.link = 5, m.y.assign(6, 0.5); }, "logit, probit"},
      {"group out of range", [](QuadModel& m) { m.group[1] = 3; }, "no group"},
      {"short design", [](QuadModel& m) { m.X.pop_back(); }, "not complete"},
      {"negative count", [](QuadModel& m) { m.y[0] = -1; }, "outside the range"},
      {"proportion above 1", [](QuadModel& m) { m.family = 2, m.link = 2, m.y.assign(6, 0.5), m.y[3] = 1.5; },
       "outside the range"},
      {"infinite design value", [](QuadModel& m) { m.X[3] = INFINITY; }, "not a finite number"}};
  for (const Case& c : cases) {
    QuadModel m = poisson_groups();
    c.edit(m);
    QuadFit fit;
    fit.beta = {0.0, 0.0};
    fit.sd = 1.0;
    const std::string t = aiqfit_(m, 7, 50, fit);
    EXPECT_NE(t.find(c.text), std::string::npos) << c.what << ": " << t;
  }
  // A rule the fit cannot have.
  QuadFit fit;
  fit.beta = {0.0, 0.0};
  EXPECT_NE(aiqfit_(poisson_groups(), 0, 50, fit).find("between 1 and 25"), std::string::npos);
}

}  // namespace

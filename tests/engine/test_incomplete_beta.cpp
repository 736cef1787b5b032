#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "ref_table.h"
#include "services/services.h"

namespace {

using inc_beta::bratio;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// I_x(a, b) and its complement against R's pbeta on a grid of tiny to large
// shapes and x from 1e-300 to 1 - 1e-10 (every method of the ratio).
TEST(IncompleteBeta, MatchesPbetaBothTails) {
  const RefTable t = read_ref_table("beta_ratio.tsv");
  int bad = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double a = t.num(i, "a"), b = t.num(i, "b"), x = t.num(i, "x");
    const double lower = t.num(i, "lower"), upper = t.num(i, "upper");
    double w = -1, w1 = -1;
    int32_t status = -1;
    bratio(a, b, x, 1.0 - x, w, w1, status);
    // Beyond 1e-100 the expansion for large a and small b carries about
    // 1e-13 of its own; R's value differs from the exact one by 8e-14 there.
    auto tol = [](double ref) { return std::abs(ref) < 1e-100 ? 3e-13 : 1e-13; };
    // Status 9 only where a tail lies below the smallest double: the leading
    // factor of the large-a expansion underflows and the ratio says so.
    const bool status_ok = status == 0 || (status == 9 && (lower == 0.0 || upper == 0.0));
    const bool ok = status_ok && rel_close(w, lower, tol(lower)) &&
                    rel_close(w1, upper, tol(upper));
    EXPECT_TRUE(ok) << "a=" << a << " b=" << b << " x=" << x << ": status " << status
                    << ", w=" << w << " (R " << lower << "), w1=" << w1 << " (R "
                    << upper << ")";
    if (!ok && ++bad > 20) break;
  }
}

TEST(IncompleteBeta, InputErrorsSetStatusAndZeros) {
  struct Case { double a, b, x, y; int32_t status; };
  const Case cases[] = {
      {-1.0, 2.0, 0.5, 0.5, 1},   {2.0, -0.5, 0.5, 0.5, 1},  {kNaN, 2.0, 0.5, 0.5, 1},
      {0.0, 0.0, 0.5, 0.5, 2},    {2.0, 3.0, -0.1, 1.1, 3},  {2.0, 3.0, kNaN, 0.5, 3},
      {2.0, 3.0, 0.5, 1.5, 4},    {2.0, 3.0, 0.5, 0.6, 5},   {0.0, 3.0, 0.0, 1.0, 6},
      {2.0, 0.0, 1.0, 0.0, 7},
  };
  for (const Case& c : cases) {
    double w = 7, w1 = 7;
    int32_t status = -1;
    bratio(c.a, c.b, c.x, c.y, w, w1, status);
    EXPECT_EQ(status, c.status) << c.a << " " << c.b << " " << c.x << " " << c.y;
    EXPECT_EQ(w, 0.0);
    EXPECT_EQ(w1, 0.0);
  }
}

TEST(IncompleteBeta, EndPointsAndClosedForms) {
  struct Case { double a, b, x, w, w1; };
  const Case cases[] = {
      {2.0, 3.0, 0.0, 0.0, 1.0},       // x = 0
      {2.0, 3.0, 1.0, 1.0, 0.0},       // y = 0
      {0.0, 3.0, 0.4, 1.0, 0.0},       // a = 0: all mass at 0
      {2.0, 0.0, 0.4, 0.0, 1.0},       // b = 0: all mass at 1
      {1e-19, 3e-19, 0.4, 0.75, 0.25}, // both below 1e-18: b/(a + b)
      {1.0, 1.0, 0.3, 0.3, 0.7},       // uniform
  };
  for (const Case& c : cases) {
    double w = -1, w1 = -1;
    int32_t status = -1;
    bratio(c.a, c.b, c.x, 1.0 - c.x, w, w1, status);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(w, c.w, 1e-15) << c.a << " " << c.b << " " << c.x;
    EXPECT_NEAR(w1, c.w1, 1e-15) << c.a << " " << c.b << " " << c.x;
  }
  // x + y may miss 1 by up to three units of 2^-52.
  double w, w1;
  int32_t status;
  bratio(2.0, 3.0, 0.25, 0.75 + 4e-16, w, w1, status);
  EXPECT_EQ(status, 0);
  bratio(2.0, 3.0, 0.25, 0.75 + 1e-15, w, w1, status);
  EXPECT_EQ(status, 5);
}

// The large-a expansion cannot start when b z = 0: status 9, w untouched.
TEST(IncompleteBeta, ExpansionFailureKeepsSum) {
  double w = 0.25;
  int32_t status = 0;
  inc_beta::bgrat(20.0, 0.0, 0.5, 0.5, w, 1e-15, status);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(w, 0.25);
}

// Helpers of the ratio against R's gamma, lgamma, lbeta, log1p, expm1, pnorm,
// digamma and pgamma.
TEST(IncompleteBeta, HelpersMatchR) {
  namespace ib = inc_beta;
  const RefTable t = read_ref_table("beta_helpers.tsv");
  const std::map<std::string, double (*)(double, double)> fns = {
      {"gam1", [](double a, double) { return ib::gam1(a); }},
      {"gamln1", [](double a, double) { return ib::gamln1(a); }},
      {"gamln", [](double a, double) { return ib::gamln(a); }},
      {"betaln", [](double a, double b) { return ib::betaln(a, b); }},
      {"algdiv", [](double a, double b) { return ib::algdiv(a, b); }},
      {"alnrel", [](double a, double) { return ib::alnrel(a); }},
      {"rlog1", [](double a, double) { return ib::rlog1(a); }},
      {"rexp", [](double a, double) { return ib::rexp(a); }},
      {"erf", [](double a, double) { return ib::erf(a); }},
      {"erfc", [](double a, double) { return ib::erfc1(0, a); }},
      {"erfcx", [](double a, double) { return ib::erfc1(1, a); }},
      {"psi", [](double a, double) { return ib::psi(a); }},
      {"grat1_p", [](double a, double x) {
         double p = -1;
         ib::grat1(a, x, std::exp(-x + a * std::log(x) - std::lgamma(a)), &p, nullptr, 1e-15);
         return p;
       }},
      {"grat1_q", [](double a, double x) {
         double q = -1;
         ib::grat1(a, x, std::exp(-x + a * std::log(x) - std::lgamma(a)), nullptr, &q, 1e-15);
         return q;
       }},
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string& fn = t.text(i, "fn");
    const double x1 = t.num(i, "x1"), x2 = t.num(i, "x2"), ref = t.num(i, "value");
    auto it = fns.find(fn);
    ASSERT_NE(it, fns.end()) << fn;
    const double v = it->second(x1, x2);
    EXPECT_TRUE(rel_close(v, ref, 1e-13)) << fn << "(" << x1 << ", " << x2 << ") = " << v
                                          << ", R " << ref;
  }
  // Special values: psi at its pole and at 0, erfc beyond its range, rexp far left.
  EXPECT_EQ(ib::psi(0.0), 0.0);
  EXPECT_EQ(ib::psi(-3.0), 0.0);
  EXPECT_EQ(ib::erfc1(0, 30.0), 0.0);
  EXPECT_EQ(ib::erfc1(0, -6.0), 2.0);
  EXPECT_EQ(ib::rexp(-37.0), -1.0);
  EXPECT_EQ(ib::gam1(0.0), 0.0);
  EXPECT_EQ(ib::gam1(1.0), 0.0);
  // exp(mu + x) without overflow or underflow of either part.
  EXPECT_NEAR(ib::esum(0, 1.5) / std::exp(1.5), 1.0, 1e-15);
  EXPECT_NEAR(ib::esum(-700, 710.0) / std::exp(10.0), 1.0, 1e-13);
  EXPECT_NEAR(ib::esum(708, -800.0) / std::exp(-92.0), 1.0, 1e-13);
  EXPECT_NEAR(ib::esum(708, 1.0) / std::exp(709.0), 1.0, 1e-13);
  // grat1 with a x = 0, and only the requested output written.
  double p = 5, q = 5;
  ib::grat1(0.5, 0.0, 0.0, &p, &q, 1e-15);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  ib::grat1(0.0, 0.5, 0.0, &p, &q, 1e-15);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  q = 5;
  ib::grat1(0.3, 2.0, 0.1, nullptr, &q, 1e-15);
  EXPECT_NE(q, 5.0);
}

}  // namespace

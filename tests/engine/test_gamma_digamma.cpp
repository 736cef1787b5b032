// Gamma, digamma and their helpers against R's gamma and digamma, with the
// messages each queues at its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "queue_view.h"
#include "ref_table.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

using Queue = std::vector<std::pair<int, std::string>>;

// Runs the gamma and digamma routines against reference values and known limits, reading results
// through return values and messages through a shared queue. SetUp empties that queue, makes first
// calls to the routines named there and then resets the hooks, so a message found in a test body
// comes from that test's own calls. Accuracy tests end by requiring an empty queue; the last test
// instead compares the queue's full content.
class GammaDigamma : public ::testing::Test {
 protected:
  void SetUp() override {
    // First calls fix the series lengths and limits; none of them may queue.
    clear_queue();
    dgamma_(1.5);
    psi_(1.5);
    dpsi_(1.5);
    k7vgamzz_(1.5);
    EXPECT_TRUE(queued().empty());
    test_hooks::reset();
  }
};

struct Ref {
  double x, value;
};

// Reads the table afresh on each call and keeps the rows whose fn column equals the argument, in
// table order. A name with no rows gives an empty vector, not an error.
std::vector<Ref> reference(const std::string& fn) {
  const RefTable t = read_ref_table("gamma_digamma.tsv");
  std::vector<Ref> out;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t.text(i, "fn") == fn) out.push_back({t.num(i, "x"), t.num(i, "value")});
  return out;
}

// Relative error, so want must be finite and not zero. The digamma tests do without it because
// digamma crosses zero near x = 1.46.
double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

TEST_F(GammaDigamma, DoubleGammaEqualsR) {
  const auto refs = reference("gamma");
  // Stops the test here if the table yields too few rows, since a loop over none would pass
  // without checking anything.
  ASSERT_GT(refs.size(), 30u);
  for (const auto& r : refs) {
    // Double accuracy; large negative arguments lose a few digits in the
    // reflection's sin(pi x), as in R.
    const double tol = r.x > -10.0 ? 2e-15 : 2e-13;
    EXPECT_LE(rel(dgamma_(r.x), r.value), tol) << "x = " << r.x;
    // Exact equality: both entry points must return the same double, not merely agree within tol.
    EXPECT_EQ(k7vgam_(r.x), dgamma_(r.x));
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(GammaDigamma, RationalGammaEqualsRAboveFormerLimit) {
  for (const auto& r : reference("gamma")) {
    if (r.x < -170.0 || std::fabs(r.x) < 1e-30) continue;  // below the published reciprocal floor
    // exp of a sum near 700 limits the relative accuracy at the top.
    EXPECT_LE(rel(dgammazz_(r.x), r.value), 2e-13) << "x = " << r.x;
  }
  // Poles give the large value; above the double range +infinity.
  EXPECT_EQ(dgammazz_(0.0), 1.7014e38);
  // Unlike dgamma_, which returns an infinity and queues messages at its poles, this routine gives
  // a finite marker and stays silent.
  EXPECT_EQ(dgammazz_(-3.0), 1.7014e38);
  EXPECT_EQ(dgammazz_(5.0), 24.0);
  // 34! is about 2.95e38, above the 1.7014e38 given at poles, so that value must not act as a
  // ceiling on ordinary results.
  EXPECT_NEAR(dgammazz_(35.0) / 2.9523279903960414e38, 1.0, 5e-14);
  // Gamma(172) is 171!, about 1.24e309, past the largest double of about 1.8e308.
  EXPECT_EQ(dgammazz_(172.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(queued().empty());
}

TEST_F(GammaDigamma, SinglePrecisionSetEqualsRToItsAccuracy) {
  for (const auto& r : reference("gamma")) {
    // Staying within 30 also keeps clear of the range limits near -33.96 and 35.03, beyond which
    // k7vgamzz_ queues a message.
    if (std::fabs(r.x) > 30.0 || std::fabs(r.x) < 1e-20) continue;  // single-precision range
    EXPECT_LE(rel(k7vgamzz_(r.x), r.value), 5e-8) << "x = " << r.x;
  }
  for (const auto& r : reference("digamma")) {
    const double err = std::fabs(psi_(r.x) - r.value);
    // The bound is absolute for values up to 1 in size and relative above: 1e-8 for a value of
    // -0.03, but 1e-6 for -100.
    EXPECT_LE(err, 1e-8 * std::max(1.0, std::fabs(r.value))) << "x = " << r.x;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(GammaDigamma, DoubleDigammaEqualsR) {
  for (const auto& r : reference("digamma")) {
    const double err = std::fabs(dpsi_(r.x) - r.value);
    EXPECT_LE(err, 4e-15 * std::max(1.0, std::fabs(r.value))) << "x = " << r.x;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(GammaDigamma, NamedValues) {
  EXPECT_NEAR(k7vgam_(0.5), 1.7724538509055159, 4e-16);
  EXPECT_EQ(dgamma_(1.0), 1.0);
  EXPECT_EQ(dgamma_(5.0), 24.0);
  EXPECT_NEAR(psi_(1.0), -0.5772156649, 1e-8);
  EXPECT_NEAR(psi_(0.5), -1.9635100260, 1e-8);
  EXPECT_NEAR(psi_(-2.5), 1.1031566406, 1e-8);
  // Doubles near 0.577 are about 1.1e-16 apart, so this tolerance accepts only the very same
  // double.
  EXPECT_NEAR(dpsi_(1.0), -0.5772156649015329, 1e-16);
  // Beyond 4096 no series correction: exactly ln x - 1/(2x).
  EXPECT_EQ(psi_(5000.0), std::log(5000.0) - 0.5 / 5000.0);
  EXPECT_NEAR(k7vgamzz_(0.5), 1.7724538509055159, 1e-7);
  EXPECT_NEAR(dcot_(1.0), 1.0 / std::tan(1.0), 1e-15);
  EXPECT_NEAR(dcot_(-2.0), 1.0 / std::tan(-2.0), 1e-15);
  // 100.3 lies close to the pole at 32 pi, about 100.53, where an error in the reduced argument
  // grows by 1/sin^2 x, roughly 19 times.
  EXPECT_NEAR(dcot_(100.3), 1.0 / std::tan(100.3), 1e-12);
  // Truncation is towards zero; rounding down would give -3.
  EXPECT_EQ(dint_(-2.7), -2.0);
  EXPECT_EQ(dint_(3.0), 3.0);
  // The integer part exceeds 2^31, so the result cannot pass through a 32-bit integer.
  EXPECT_EQ(dint_(12345678901.75), 12345678901.0);
  EXPECT_EQ(dint_(-9007199254.5), -9007199254.0);
  // The expected value is what Stirling's (x - 0.5) ln x - x + ln sqrt(2 pi) leaves of ln
  // Gamma(x), about 0.0083 here. It is a small difference of terms near 13 and 22, so their
  // rounding sets the tolerance.
  EXPECT_NEAR(d9lgmc_(10.0), std::lgamma(10.0) - (9.5 * std::log(10.0) - 10.0 + 0.9189385332046727), 4e-15);
  EXPECT_TRUE(queued().empty());
}

TEST_F(GammaDigamma, LimitsOfTheGammaRange) {
  double xmin = 0, xmax = 0;
  dgamlm_(xmin, xmax);
  EXPECT_NEAR(xmax, 171.61, 0.02);
  EXPECT_NEAR(xmin, -170.56, 0.02);
  // The limit itself must still be a usable argument, not the first one that overflows.
  EXPECT_TRUE(std::isfinite(std::tgamma(xmax)));
  gamlim_(xmin, xmax);
  EXPECT_NEAR(xmax, 35.03, 0.02);
  // The bound is the largest float: gamlm's range is that of single precision, although the
  // arguments are doubles.
  EXPECT_LT(std::tgamma(xmax), 3.4028234663852886e38);
  EXPECT_NEAR(xmin, -33.96, 0.02);
  EXPECT_TRUE(queued().empty());
}

// One case: a call, its result check and the queue it leaves behind.
struct MessageCase {
  const char* name;
  double (*fn)(const double&);
  double x;
  // Read only when expect_inf is 0; in other rows the number is a filler.
  double expect;  // NaN: only the sign of infinity is checked via expect_inf
  int expect_inf; // +1/-1: result is that infinity; 0: compare with expect
  // Compared whole, so severity, text and order must all match.
  Queue queue;
};

TEST_F(GammaDigamma, MessagesAtTheLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  // Arguments such as 200, -200.5, 40 and -40.5 lie outside the limits checked in the previous
  // test. Rows with two messages show that a routine carries on after its warning and can queue a
  // further notice in the same call.
  const std::vector<MessageCase> cases = {
      {"dgamma 0", dgamma_, 0.0, inf, 1, {{kWarning, "Matern:DGAMMA  X IS 0"}}},
      {"dgamma -1", dgamma_, -1.0, 0, 2,
       {{kWarning, "Matern:DGAMMA  X IS A NEGATIVE INTEGER"},
        {kNotice, "Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"}}},
      {"dgamma near -3", dgamma_, -3.0 + 1e-12, 0, 3,
       {{kNotice, "Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"}}},
      {"dgamma 200", dgamma_, 200.0, inf, 1, {{kWarning, "Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS"}}},
      {"dgamma -200.5", dgamma_, -200.5, 0.0, 0,
       {{kNotice, "Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS"}}},
      {"dgamma near -20", dgamma_, -20.0 + 1e-13, 0, 3,
       {{kNotice, "Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER"}}},
      {"psi 0", psi_, 0.0, -inf, -1, {{kWarning, "Matern:PSI     X IS 0"}}},
      {"psi -1", psi_, -1.0, 0, 2,
       {{kWarning, "Matern:PSI     X IS A NEGATIVE INTEGER"},
        {kNotice, "Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"}}},
      {"dpsi 0", dpsi_, 0.0, -inf, -1, {{kWarning, "Matern:DPSI    X IS 0"}}},
      {"dpsi -4", dpsi_, -4.0, 0, 2,
       {{kWarning, "Matern:DPSI    X IS A NEGATIVE INTEGER"},
        {kNotice, "Matern:DPSI    ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"}}},
      {"gamma 0", k7vgamzz_, 0.0, inf, 1, {{kWarning, "Matern:GAMMA   X IS 0"}}},
      {"gamma 40", k7vgamzz_, 40.0, 0, 3, {{kWarning, "Matern:GAMMA   X SO BIG GAMMA OVERFLOWS"}}},
      {"gamma -40.5", k7vgamzz_, -40.5, 0.0, 0,
       {{kNotice, "Matern:GAMMA   X SO SMALL GAMMA UNDERFLOWS"}}},
      {"d9lgmc 5", d9lgmc_, 5.0, 0, 3,
       {{kWarning, "Matern:D9LGMC  X MUST BE GE 10"}, {kNotice, "Matern:DCSEVL  X OUTSIDE (-1,+1)"}}},
      {"d9lgmc huge", d9lgmc_, 1e307, 0.0, 0, {{kNotice, "Matern:D9LGMC  X SO BIG D9LGMC UNDERFLOWS"}}},
      {"r9lgmc 5", r9lgmc_, 5.0, 0, 3,
       {{kWarning, "Matern:R9LGMC  X MUST BE GE 10"}, {kNotice, "Matern:CSEVL   X OUTSIDE (-1,+1)"}}},
      {"r9lgmc huge", r9lgmc_, 1e38, 0.0, 0, {{kNotice, "Matern:R9LGMC  X SO BIG R9LGMC UNDERFLOWS"}}},
      {"dcot 0", dcot_, 0.0, inf, 1,
       {{kWarning, "Matern:DCOT    DABS(X) IS ZERO OR SO SMALL DCOT OVERFLOWS"}}},
      {"dcot big", dcot_, 1e17, 0, 3,
       {{kWarning, "Matern:DCOT    NO PRECISION BECAUSE DABS(X) IS BIG"},
        {kNotice, "Matern:DCOT    ANSWER < HALF PRECISION, ABS(X) TOO BIG OR X NEAR N*PI (N.NE.0)"}}},
      {"dint big", dint_, 1e300, 1e300, 0,
       {{kNotice, "Matern:DINT    DABS(X) MAY BE TOO BIG TO BE REPRESENTED AS AN EXACT INTEGER"}}},
  };
  // expect_inf: 1 +inf, -1 -inf, 2 any infinity, 3 no check, 0 equal to expect.
  for (const auto& c : cases) {
    // Some rows share a text, such as those at -1 and near -3. As a text is queued only once, a
    // leftover entry would hide whether the later row queued it.
    clear_queue();
    const double v = c.fn(c.x);
    switch (c.expect_inf) {
      case 0: EXPECT_EQ(v, c.expect) << c.name; break;
      case 1: EXPECT_EQ(v, inf) << c.name; break;
      case -1: EXPECT_EQ(v, -inf) << c.name; break;
      // Gamma and digamma change sign across these poles, so either infinity is accepted.
      case 2: EXPECT_TRUE(std::isinf(v)) << c.name << " " << v; break;
      default: break;
    }
    EXPECT_EQ(queued(), c.queue) << c.name;
    // The same text is queued once however often the condition arises.
    c.fn(c.x);
    EXPECT_EQ(queued(), c.queue) << c.name;
  }
  // Messages must stay in the queue; none of the calls may print.
  EXPECT_EQ(test_hooks::console(), "");
}

}  // namespace

// Chebyshev series evaluation and series lengths of the special-function
// library, with their messages and the one diagnostic line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "queue_view.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

using Queue = std::vector<std::pair<int, std::string>>;

// sum' c_k T_k(x) with c = (2, 1, 0.5, 0.25): 1 + x + 0.5 (2x^2 - 1) + 0.25 (4x^3 - 3x).
const double kSeries[4] = {2.0, 1.0, 0.5, 0.25};
// The same series as plain polynomials, the first coefficient entering at half: 2 gives the
// constant 1. At x = 0.7 the terms are 1 + 0.7 - 0.01 - 0.182 = 1.508.
double direct(double x) { return 1.0 + x + 0.5 * (2 * x * x - 1) + 0.25 * (4 * x * x * x - 3 * x); }

class ChebyshevSeries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests compare the whole queue and the console text, so anything left by an earlier test
    // would fail them.
    clear_queue();
    test_hooks::reset();
  }
};

TEST_F(ChebyshevSeries, EvaluatesTheSeries) {
  for (double x : {-1.0, -0.3, 0.0, 0.7, 1.0}) {
    EXPECT_NEAR(dcsevl_(x, kSeries, 4), direct(x), 1e-15) << x;
    EXPECT_NEAR(csevl_(x, kSeries, 4), direct(x), 1e-15) << x;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(ChebyshevSeries, CountAndRangeMessages) {
  EXPECT_EQ(dcsevl_(0.5, kSeries, 0), 0.0);
  EXPECT_EQ(dcsevl_(0.5, kSeries, 1001), 0.0);  // not read beyond the table
  EXPECT_NEAR(dcsevl_(1.5, kSeries, 4), direct(1.5), 1e-14);  // reported, still evaluated
  EXPECT_EQ(csevl_(0.5, kSeries, -2), 0.0);
  EXPECT_EQ(csevl_(0.5, kSeries, 2000), 0.0);
  csevl_(-1.01, kSeries, 4);
  // The full queue is compared in call order: each rejected count leaves one warning and each x
  // outside the interval one notice.
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:DCSEVL  NUMBER OF TERMS LE 0"},
                             {kWarning, "Matern:DCSEVL  NUMBER OF TERMS GT 1000"},
                             {kNotice, "Matern:DCSEVL  X OUTSIDE (-1,+1)"},
                             {kWarning, "Matern:CSEVL   NUMBER OF TERMS LE 0"},
                             {kWarning, "Matern:CSEVL   NUMBER OF TERMS GT 1000"},
                             {kNotice, "Matern:CSEVL   X OUTSIDE (-1,+1)"}}));
}

TEST_F(ChebyshevSeries, SeriesLength) {
  const double tail[6] = {1.0, 0.5, 1e-3, 1e-6, 1e-9, 1e-12};
  // Terms kept until the neglected tail exceeds eta.
  EXPECT_EQ(initds_(tail, 6, 1e-8f), 4);
  EXPECT_EQ(inits_(tail, 6, 1e-8), 4);
  // Summed from the end, the tail reaches about 1.001e-3 at the third coefficient, still under
  // 2e-3; adding 0.5 exceeds it, so two terms stay.
  EXPECT_EQ(initds_(tail, 6, 2e-3f), 2);
  // The whole sum, about 1.501, never exceeds 10; the length stops at 1 and no message is queued.
  EXPECT_EQ(inits_(tail, 6, 10.0), 1);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(test_hooks::console(), "");
}

TEST_F(ChebyshevSeries, TooShortSeries) {
  const double tail[3] = {1.0, 0.5, 1e-3};
  // The last coefficient, 1e-3, already exceeds eta, so the full length comes back with a warning.
  EXPECT_EQ(initds_(tail, 3, 1e-8f), 3);
  EXPECT_EQ(inits_(tail, 3, 1e-8), 3);
  EXPECT_EQ(initds_(tail, 0, 1e-8f), 0);
  EXPECT_EQ(inits_(tail, -1, 1e-8), 0);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:INITDS  ETA MAY BE TOO SMALL"},
                             {kWarning, "Matern:INITS   ETA MAY BE TOO SMALL"},
                             {kWarning, "Matern:INITDS  NUMBER OF COEFFICIENTS LT 1"},
                             {kWarning, "Matern:INITS   NUMBER OF COEFFICIENTS LT 1"}}));
  // Only the double-precision set prints its line: count, length, eta, error.
  const std::string out = test_hooks::console();
  EXPECT_EQ(out.find(" INITDS: "), 0u) << out;
  EXPECT_NE(out.find(" 3 "), std::string::npos) << out;
  // The digits are those of 1e-8 and 1e-3 rounded to single precision.
  EXPECT_NE(out.find("9.99999994E-09"), std::string::npos) << out;
  EXPECT_NE(out.find("1.00000005E-03"), std::string::npos) << out;
  // The search starts past the first label, which begins at position 1, so a match would mean a
  // second line.
  EXPECT_EQ(out.find("INITDS", 2), std::string::npos) << out;  // one line
}

}  // namespace

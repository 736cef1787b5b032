#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ref_table.h"
#include "services/services.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both tails against R's pf on the grid of the Wald tables' degrees of freedom
// (half-integral and very large ones included) and statistics from 0 to inf.
TEST(FProbability, MatchesPfOnGrid) {
  const RefTable t = read_ref_table("f_probability.tsv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double df1 = t.num(i, "df1"), df2 = t.num(i, "df2"), F = t.num(i, "F");
    const double lower = t.num(i, "lower"), upper = t.num(i, "upper");
    double cdf = -1, up = -1;
    int32_t status = -1;
    fprob_(df1, df2, F, cdf, up, status);
    // With df2 = 1e5 and F = 1e4 the upper tail lies below the smallest double
    // when df1 is small: the expansion for a large and b small finds its
    // leading factor 0 and says so with status 9; the values are still right.
    const bool underflow = df2 == 1e5 && F == 1e4 && df1 <= 3.5;
    EXPECT_EQ(status, underflow ? 9 : 0) << df1 << " " << df2 << " " << F;
    EXPECT_TRUE(rel_close(cdf, lower, 1e-13))
        << "df1=" << df1 << " df2=" << df2 << " F=" << F << ": cdf " << cdf << ", R " << lower;
    EXPECT_TRUE(rel_close(up, upper, 1e-13))
        << "df1=" << df1 << " df2=" << df2 << " F=" << F << ": upper " << up << ", R " << upper;
  }
}

// Invalid arguments: status 1 or 2 and NaN in both outputs, whatever they held.
TEST(FProbability, InvalidArgumentsGiveNaN) {
  struct Case { double df1, df2, F; int32_t status; };
  const Case cases[] = {
      {0.0, 5.0, 2.0, 1},  {3.0, -1.0, 2.0, 1}, {kNaN, 5.0, 2.0, 1}, {-2.0, -2.0, -1.0, 1},
      {3.0, 5.0, -0.5, 2}, {3.0, 5.0, kNaN, 2}, {3.0, 5.0, -kInf, 2},
  };
  for (const Case& c : cases) {
    double cdf = 0.3, upper = 0.7;
    int32_t status = 0;
    fprob_(c.df1, c.df2, c.F, cdf, upper, status);
    EXPECT_EQ(status, c.status) << c.df1 << " " << c.df2 << " " << c.F;
    EXPECT_TRUE(std::isnan(cdf));
    EXPECT_TRUE(std::isnan(upper));
  }
}

TEST(FProbability, ClosedForms) {
  double cdf, upper;
  int32_t status;
  // F = 0 and F = inf.
  fprob_(3.0, 7.0, 0.0, cdf, upper, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(upper, 1.0);
  EXPECT_EQ(cdf, 0.0);
  fprob_(3.0, 7.0, kInf, cdf, upper, status);
  EXPECT_EQ(upper, 0.0);
  EXPECT_EQ(cdf, 1.0);
  // Equal degrees of freedom: the median is 1.
  for (double df : {1.0, 3.5, 7.0, 250.0, 1e5}) {
    fprob_(df, df, 1.0, cdf, upper, status);
    EXPECT_NEAR(upper, 0.5, 1e-15) << df;
    EXPECT_NEAR(cdf, 0.5, 1e-15) << df;
  }
  // df1 = 2: upper = (df2 / (df2 + 2F))^(df2/2).
  for (double df2 : {2.0, 5.0, 40.5}) {
    for (double F : {0.1, 3.0, 20.0}) {
      fprob_(2.0, df2, F, cdf, upper, status);
      const double expected = std::pow(df2 / (df2 + 2.0 * F), df2 / 2.0);
      EXPECT_NEAR(upper / expected, 1.0, 1e-13) << df2 << " " << F;
    }
  }
  fprob_(2.0, 2.0, 3.0, cdf, upper, status);
  EXPECT_NEAR(upper, 0.25, 1e-16);
}

}  // namespace

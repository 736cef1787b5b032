#include <gtest/gtest.h>

#include <cmath>

#include "ref_table.h"
#include "services/services.h"

namespace {

// P(F' <= f) against R's pf.  The tolerance follows the evaluation the
// degrees of freedom select (column kind of the table):
//   1 finite sums                              1e-14 absolute
//   2 arc form, 2/pi held in single precision  2e-7 absolute
//   3 non-whole degrees of freedom, through the incomplete beta ratio
//                                              1e-13 relative
//   4 normal approximation (df >= 10 here)     5e-4 absolute
TEST(FDistribution, MatchesPf) {
  const RefTable t = read_ref_table("f_distribution.tsv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double f = t.num(i, "f"), df1 = t.num(i, "df1"), df2 = t.num(i, "df2");
    const double ref = t.num(i, "lower");
    const int kind = static_cast<int>(t.num(i, "kind"));
    const double v = fish_(f, df1, df2);
    const char* what = "";
    bool ok = false;
    switch (kind) {
      case 1: ok = std::abs(v - ref) <= 1e-14; what = "finite sum"; break;
      case 2: ok = std::abs(v - ref) <= 2e-7; what = "arc form"; break;
      case 3: ok = rel_close(v, ref, 1e-13); what = "beta ratio"; break;
      case 4: ok = std::abs(v - ref) <= 5e-4; what = "approximation"; break;
    }
    EXPECT_TRUE(ok) << what << ": fish_(" << f << ", " << df1 << ", " << df2 << ") = " << v
                    << ", R " << ref;
  }
}

TEST(FDistribution, CutOffsAndClosedForm) {
  EXPECT_EQ(fish_(1e-6, 3.0, 5.0), 0.0);
  EXPECT_EQ(fish_(200.0, 3.0, 15.0), 1.0);
  EXPECT_EQ(fish_(60.0, 5.0, 25.0), 1.0);
  EXPECT_LT(fish_(25.0, 2.0, 25.0), 1.0);  // m1 <= 4 and f <= 50: still summed
  EXPECT_EQ(fish_(2.0, 0.0, 1.0), 0.0);    // df1 + df2 <= 1
  for (double f : {0.01, 0.7, 3.0, 15.0}) {
    const double x = 4.0 / (4.0 + 2.0 * f);
    EXPECT_NEAR(fish_(f, 2.0, 4.0), 1.0 - x * x, 1e-15) << f;
  }
}

// Non-whole degrees of freedom are not rounded: 3.5 and 4.2 give the value of
// (3.5, 4.2), not of (4, 4).
TEST(FDistribution, FractionalDegreesOfFreedomAreNotRounded) {
  const double v = fish_(1.5, 3.5, 4.2);
  EXPECT_NEAR(v, 0.65698335243539396, 1e-13);  // pf(1.5, 3.5, 4.2)
  EXPECT_GT(std::abs(v - fish_(1.5, 4.0, 4.0)), 1e-3);
  // Positive degrees of freedom summing to at most 1 are computed too.
  EXPECT_GT(fish_(2.0, 0.3, 0.5), 0.0);
}

// At f = 1 the approximation's root statistic is 0/0; its limit is used, and
// the value joins its neighbours smoothly.
TEST(FDistribution, ApproximationIsContinuousAtOne) {
  for (auto df : {std::pair<double, double>{45.0, 60.0}, {100.0, 100.0}, {31.0, 10.0},
                  {12.0, 25.5}}) {
    const double at = fish_(1.0, df.first, df.second);
    EXPECT_TRUE(std::isfinite(at));
    for (double h : {1e-12, 1e-9, 1e-6}) {
      EXPECT_NEAR(fish_(1.0 + h, df.first, df.second), at, 1e-5);
      EXPECT_NEAR(fish_(1.0 - h, df.first, df.second), at, 1e-5);
    }
  }
  EXPECT_NEAR(fish_(1.0, 100.0, 100.0), 0.5, 1e-12);
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>

#include "ref_table.h"
#include "services/services.h"

namespace {

// Both tails against R's pnorm for |x| <= 14.66; the coefficients are single
// precision, so 1e-7 relative is the accuracy to expect.
TEST(NormalTail, MatchesPnormBothTails) {
  const RefTable t = read_ref_table("normal_tail.tsv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double x = t.num(i, "x");
    const double up = alnorm_(x, 1), low = alnorm_(x, 0);
    EXPECT_TRUE(rel_close(up, t.num(i, "upper"), 1e-7)) << "x=" << x << " upper " << up;
    EXPECT_TRUE(rel_close(low, t.num(i, "lower"), 1e-7)) << "x=" << x << " lower " << low;
    EXPECT_GE(up, 0.0);
    EXPECT_GE(low, 0.0);
  }
}

TEST(NormalTail, CutOffs) {
  // Beyond 14.66 the far tail is 0 and its complement 1.
  EXPECT_EQ(alnorm_(15.0, 1), 0.0);
  EXPECT_EQ(alnorm_(15.0, 0), 1.0);
  EXPECT_EQ(alnorm_(-15.0, 0), 0.0);
  EXPECT_EQ(alnorm_(-15.0, 1), 1.0);
  EXPECT_EQ(alnorm_(14.67, 1), 0.0);
  EXPECT_GT(alnorm_(14.66, 1), 0.0);
  EXPECT_GT(alnorm_(-14.66, 0), 0.0);
  // Beyond 7 the near side is exactly 1; the far side is still computed.
  EXPECT_EQ(alnorm_(7.01, 0), 1.0);
  EXPECT_EQ(alnorm_(-7.01, 1), 1.0);
  EXPECT_LT(alnorm_(6.99, 0), 1.0);
  const double far = alnorm_(10.0, 1);
  EXPECT_GT(far, 0.0);
  EXPECT_NEAR(far / 7.619853024160527e-24, 1.0, 1e-7);
  EXPECT_EQ(alnorm_(-10.0, 0), far);
}

TEST(NormalTail, TailSwitchUsesTheLowestBit) {
  EXPECT_EQ(alnorm_(0.0, 1), 0.5);
  EXPECT_EQ(alnorm_(0.0, 0), 0.5);
  EXPECT_NEAR(alnorm_(1.96, 1), 0.025, 1e-4);
  EXPECT_EQ(alnorm_(-1.96, 0), alnorm_(1.96, 1));
  // Only bit 0 counts: 2 asks for the lower tail, 3 and -1 for the upper.
  EXPECT_EQ(alnorm_(1.0, 2), alnorm_(1.0, 0));
  EXPECT_EQ(alnorm_(1.0, 3), alnorm_(1.0, 1));
  EXPECT_EQ(alnorm_(1.0, -1), alnorm_(1.0, 1));
  EXPECT_LT(alnorm_(1.0, 1), 0.5);
}

}  // namespace

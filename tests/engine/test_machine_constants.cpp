// Machine-constant tables of the special-function library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "queue_view.h"
#include "services/services.h"

namespace {

TEST(MachineConstants, DoubleTableHoldsTheDecimalValues) {
  clear_queue();
  EXPECT_EQ(d1mach_(1), 2.225073858507202e-308);
  // The 16-digit decimal rounds to the double just above the smallest normal one, so neither
  // DBL_MIN nor a power of two may replace it.
  EXPECT_EQ(d1mach_(1), std::nextafter(2.2250738585072014e-308, 1.0));  // one unit above
  EXPECT_EQ(d1mach_(2), 1.797693134862315e308);
  EXPECT_LT(d1mach_(2), 1.7976931348623157e308);
  EXPECT_EQ(d1mach_(3), 1.110223024625157e-16);
  // Sixteen digits miss 2^-53 slightly, while the entry below does round to exactly 2^-52.
  EXPECT_NE(d1mach_(3), std::ldexp(1.0, -53));
  EXPECT_EQ(d1mach_(4), std::ldexp(1.0, -52));
  EXPECT_EQ(d1mach_(5), 0.3010299956639812);
  EXPECT_TRUE(queued().empty());
}

TEST(MachineConstants, SingleTableIsIeeeSingle) {
  clear_queue();
  EXPECT_EQ(r1mach_(1), std::ldexp(1.0, -126));
  EXPECT_EQ(r1mach_(2), (2.0 - std::ldexp(1.0, -23)) * std::ldexp(1.0, 127));
  EXPECT_EQ(r1mach_(3), std::ldexp(1.0, -24));
  EXPECT_EQ(r1mach_(4), std::ldexp(1.0, -23));
  // log10(2) is rounded to single and widened again; the unrounded double would not compare equal.
  EXPECT_EQ(r1mach_(5), static_cast<double>(static_cast<float>(std::log10(2.0))));
  EXPECT_TRUE(queued().empty());
}

TEST(MachineConstants, IntegerTables) {
  // Entries 12 and 13 bound the exponent for a fraction in [0.5, 1): the smallest single is 0.5 *
  // 2^-125 = 2^-126, as r1mach_(1) gives.
  const int32_t expect[16] = {5, 6, 6, 0, 32, 4, 2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  for (int32_t i = 1; i <= 16; ++i) {
    EXPECT_EQ(i1mach_(i), expect[i - 1]) << i;
    EXPECT_EQ(i1machzz_(i), expect[i - 1]) << i;
  }
  EXPECT_EQ(i1machzz_(9), 2147483647);
  EXPECT_EQ(i1mach_(17), 0);  // no check, no read outside the table
  EXPECT_EQ(i1machzz_(0), 0);
}

TEST(MachineConstants, IndexOutOfBoundsIsReported) {
  clear_queue();
  // Indices 6 and 0 lie just past either end of the five entries.
  EXPECT_EQ(d1mach_(6), 0.0);
  EXPECT_EQ(r1mach_(0), 0.0);
  const std::vector<std::pair<int, std::string>> expect = {
      {kWarning, "Matern:D1MACH -- I OUT OF BOUNDS"}, {kWarning, "Matern:R1MACH -- I OUT OF BOUNDS"}};
  EXPECT_EQ(queued(), expect);
}

}  // namespace

/*
 * Checks the machine constants, selected by index, against the standard library's numeric limits,
 * and then the logarithms derived from those limits. Selectors outside the table are expected to
 * give zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/services.h"

namespace {

using namespace constants_nswc;

TEST(ConstantsNswc, IntegerAndExponentLimits) {
  // Base, digits and largest value of the 32-bit integer, then the floating base, then digits,
  // lowest and highest exponent for float and for double.
  const int32_t expected[10] = {2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  for (int32_t i = 1; i <= 10; ++i) EXPECT_EQ(ipmpar(i), expected[i - 1]) << i;
  EXPECT_EQ(ipmpar(3), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ipmpar(0), 0);
  EXPECT_EQ(ipmpar(11), 0);
}

TEST(ConstantsNswc, FloatingLimitsAreIeee) {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  EXPECT_EQ(spmpar(1), F::epsilon());
  EXPECT_EQ(spmpar(2), F::min());
  EXPECT_EQ(spmpar(3), F::max());
  EXPECT_EQ(spmpar(4), 0.0f);
  EXPECT_EQ(dpmpar(1), D::epsilon());
  EXPECT_EQ(dpmpar(2), D::min());
  EXPECT_EQ(dpmpar(3), D::max());
  EXPECT_EQ(dpmpar(0), 0.0);
}

TEST(ConstantsNswc, LogarithmsOfTheLimits) {
  // The logarithm is taken in double and rounded once to float, which lets the comparison be
  // exact; the double versions below need a tolerance.
  EXPECT_EQ(epsln(), static_cast<float>(std::log(std::ldexp(1.0, -23))));
  EXPECT_EQ(exparg(0), static_cast<float>(std::log(static_cast<double>(std::numeric_limits<float>::max()))));
  EXPECT_EQ(exparg(1), static_cast<float>(std::log(std::ldexp(1.0, -126))));
  EXPECT_NEAR(depsln(), std::log(std::ldexp(1.0, -52)), 1e-14);
  EXPECT_NEAR(dxparg(0), std::log(std::numeric_limits<double>::max()), 1e-12);
  EXPECT_NEAR(dxparg(1), std::log(std::ldexp(1.0, -1022)), 1e-12);
  // Pure functions: any non-zero selector gives the lower limit.
  EXPECT_EQ(dxparg(5), dxparg(1));
}

}  // namespace

// Machine constants of the special-function library and the integral part of
// a double built on them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "services/services.h"
#include "services/special_function_messages.h"

namespace {

// Smallest normal, largest, half and full relative spacing, log10(2).  The
// first three are the doubles nearest their 16-digit decimal forms, as the
// library has always used them.
constexpr double kDoubleConstants[5] = {2.225073858507202e-308, 1.797693134862315e308,
                                        1.110223024625157e-16, 2.220446049250313e-16,
                                        0.3010299956639812};

// The same for IEEE single precision (values held as floats).
constexpr float kSingleConstants[5] = {FLT_MIN, FLT_MAX, FLT_EPSILON / 2, FLT_EPSILON,
                                       0.30103001f};

// Units (input, output, punch, error), integer bits, characters per integer,
// integer base and digits, largest integer, floating base, single digits and
// exponent range, double digits and exponent range.
constexpr int32_t kIntegerConstants[16] = {5,  6,   6,    0,  32,   4,    2,   31,
                                           2147483647, 2, 24, -125, 128, 53, -1021, 1024};

}  // namespace

double d1mach_(const int32_t& i) {
  if (i < 1 || i > 5) {
    special_function_message("Matern:D1MACH -- I OUT OF BOUNDS", 2);
    return 0.0;
  }
  return kDoubleConstants[i - 1];
}

double r1mach_(const int32_t& i) {
  if (i < 1 || i > 5) {
    special_function_message("Matern:R1MACH -- I OUT OF BOUNDS", 2);
    return 0.0;
  }
  return static_cast<double>(kSingleConstants[i - 1]);
}

int32_t i1mach_(const int32_t& i) {
  if (i < 1 || i > 16) return 0;
  return kIntegerConstants[i - 1];
}

int32_t i1machzz_(const int32_t& i) { return i1mach_(i); }

double dint_(const double& x) {
  // Below xbig a 32-bit integer conversion is exact; between xbig and xmax the
  // value is rebuilt from npart integer chunks of ndigi binary digits; above
  // xmax every double is already an integer.
  static const struct Limits {
    double xmax, scale;
    float xbig;
    int npart;
  } lim = [] {
    Limits l{};
    const int32_t ibase = i1mach_(10);
    l.xmax = 1.0 / d1mach_(4);
    l.xbig = std::fmin(static_cast<float>(i1mach_(9)), 1.0f / static_cast<float>(r1mach_(4)));
    if (ibase != i1mach_(7))
      special_function_message("Matern:DINT   ALGORITHM ERROR. INTEGER BASE NE REAL BASE", 2);
    const int32_t ndigd = i1mach_(14);
    const int32_t ndigi = std::min(i1mach_(8), i1mach_(11)) - 1;
    l.npart = (ndigd + ndigi - 1) / ndigi;
    l.scale = std::pow(static_cast<double>(ibase), ndigi);
    return l;
  }();

  if (std::isnan(x)) return x;
  if (x >= -lim.xbig && x <= lim.xbig) return static_cast<double>(static_cast<int32_t>(x));
  double xscl = std::fabs(x);
  if (xscl > lim.xmax) {
    special_function_message(
        "Matern:DINT    DABS(X) MAY BE TOO BIG TO BE REPRESENTED AS AN EXACT INTEGER", 1);
    return x;
  }
  for (int i = 0; i < lim.npart; ++i) xscl /= lim.scale;
  double result = 0.0;
  for (int i = 0; i < lim.npart; ++i) {
    xscl *= lim.scale;
    const double part = static_cast<double>(static_cast<int32_t>(xscl));
    xscl -= part;
    result = result * lim.scale + part;
  }
  return x < 0.0 ? -result : result;
}

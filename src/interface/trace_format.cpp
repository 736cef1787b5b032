/*
 * Builds printf formats of width 13 that show more decimals for smaller magnitudes; the values
 * given to format only choose the conversions and are not printed.
 */
#include "trace_format.h"

#include <cmath>
#include <cstdio>

namespace tamzel_r {

std::string xfmt(double x) {
  const double v = std::fabs(x);
  if (!(v < 1000000) || v < 0.001) return "%13.6g";
  if (std::fabs(1 - v) < 1e-5) return "%13.1f";
  const double limits[] = {100000, 10000, 100, 10, 1, 0.1, 0.01, 0.001};
  for (int k = 0; k < 8; ++k) {
    // 250 first exceeds 100, at k = 2, giving "%13.3f".
    if (v > limits[k]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%%13.%df", k + 1);
      return buf;
    }
  }
  return "%13.6g";
}

std::string format(double a, double b) {
  return std::string("%2d ") + xfmt(a) + " " + xfmt(b) + " %6d %s %6.1f";
}

}  // namespace tamzel_r

// Tail areas of the standard normal distribution (AS 66, Hill 1973), with the
// coefficients held in single precision and the arithmetic in double.
#include <cmath>

#include "services/output_units.h"
#include "services/services.h"

double alnorm_(const double& x, const int32_t& upper) {
  constexpr double kLowerCut = 7.0;    // beyond it the lower tail of |x| is 1
  constexpr double kUpperCut = 14.66;  // beyond it the upper tail of |x| is 0
  constexpr double kSwitch = 1.28;     // between the two approximations
  constexpr float p = 0.398942280444f, q = 0.39990348504f, r = 0.398942280385f;
  constexpr float a1 = 5.75885480458f, a2 = 2.62433121679f, a3 = 5.92885724438f;
  constexpr float b1 = -29.8213557807f, b2 = 48.6959930692f;
  constexpr float c1 = -3.8052e-8f, c2 = 3.98064794e-4f, c3 = -0.151679116635f,
                  c4 = 4.8385912808f, c5 = 0.742380924027f, c6 = 3.99019417011f;
  constexpr float d1 = 1.00000615302f, d2 = 1.98615381364f, d3 = 5.29330324926f,
                  d4 = -15.1508972451f, d5 = 30.789933034f;

  // up: the upper tail of z = |x| is wanted.
  bool up = (upper & 1) != 0;
  double z = x;
  if (z < 0.0) {
    up = !up;
    z = -z;
  }
  double tail;
  if (z > kLowerCut && !(up && z <= kUpperCut)) {
    tail = 0.0;
  } else {
    const double y = 0.5 * z * z;
    if (z > kSwitch) {
      tail = r * std::exp(-y) /
             (z + c1 + d1 / (z + c2 + d2 / (z + c3 + d3 / (z + c4 + d4 / (z + c5 + d5 / (z + c6))))));
    } else {
      tail = 0.5 - z * (p - q * y / (y + a1 + b1 / (y + a2 + b2 / (y + a3))));
    }
    if (tail < 0.0) {
      unit_write(1, " ALNORM ERROR %.15g\n", tail);
      tail = 0.0;
    }
  }
  return up ? tail : 1.0 - tail;
}

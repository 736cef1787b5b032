// Upper tail probability of the F distribution through the incomplete beta
// ratio, for the Wald tables.
#include <cmath>
#include <limits>

#include "services/services.h"

void fprob_(const double& df1, const double& df2, const double& F, double& cdf,
            double& upper, int32_t& status) {
  // Invalid arguments leave NaN in both outputs, so that no caller can pick up
  // a probability of an earlier call.  NaN arguments count as invalid.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!(df1 > 0.0) || !(df2 > 0.0)) {
    status = 1;
    cdf = upper = kNaN;
    return;
  }
  if (!(F >= 0.0)) {
    status = 2;
    cdf = upper = kNaN;
    return;
  }
  status = 0;
  // x = df2 / (df1 F + df2) and y = 1 - x, both formed as ratios so that the
  // smaller one keeps its relative accuracy (and df1 F = inf gives x = 0).
  const double t = df1 * F;
  double x, y;
  if (t > df2) {
    const double r = df2 / t;
    x = r / (1.0 + r);
    y = 1.0 / (1.0 + r);
  } else {
    const double r = t / df2;
    x = 1.0 / (1.0 + r);
    y = r / (1.0 + r);
  }
  const double a = df2 / 2.0;
  const double b = df1 / 2.0;
  inc_beta::bratio(a, b, x, y, upper, cdf, status);
}

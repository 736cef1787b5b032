// Distribution function of the F distribution: exact finite sums for whole
// degrees of freedom, a normal approximation for large or non-whole ones.
#include <algorithm>
#include <cmath>

#include "services/services.h"

namespace {

bool is_whole(double v) { return v == std::round(v); }
bool is_even(double m) { return std::fmod(m, 2.0) == 0.0; }

// Lower normal tail of the F statistic's signed-root approximation,
// z = r - ln(r/u)/r.  r^2 is formed from x - ln(1 + x) so that it keeps its
// accuracy near f = 1, where r and u vanish together and z tends to
// -(df1 - df2) / (3 (df1 + df2) sigma) with sigma = sqrt(df1 df2 / (2 (df1 + df2))).
double approximation(double f, double df1, double df2) {
  const double s = df1 + df2;
  const double e = f - 1.0;
  const double r2 = df1 * inc_beta::rlog1(e) - s * inc_beta::rlog1(df1 * e / s);
  const double r = std::copysign(std::sqrt(std::max(r2, 0.0)), e);
  const double sigma = std::sqrt(df1 * df2 / (2.0 * s));
  double z;
  if (std::fabs(r) < 1e-7) {
    z = r - (df1 - df2) / (3.0 * s * sigma);
  } else {
    const double u = (e / (df1 * f + df2)) * std::sqrt(df1 * df2 * s / 2.0);
    z = r - std::log(r / u) / r;
  }
  return alnorm_(z, 0);
}

// Sum of the first m/2 terms of the binomial-type series
// y^(n/2) sum_k (n/2)_k / k! (1 - y)^k, which is I_y(n/2, m/2) for even m.
double even_sum(double n, double m, double y, double one_minus_y) {
  double term = std::exp(std::max(-1e35, (n / 2.0) * std::log(y)));
  double sum = term;
  double np = n;
  for (double i = 2.0; i <= m - 2.0; i += 2.0) {
    term *= np * one_minus_y / i;
    sum += term;
    np += 2.0;
  }
  return sum;
}

}  // namespace

double fish_(const double& f, const double& df1, const double& df2) {
  if (f <= 1e-5) return 0.0;
  const bool positive = df1 > 0.0 && df2 > 0.0;
  if (df1 + df2 <= 1.0 && !positive) return 0.0;

  const bool df2_quarter_whole = std::round(4.0 * df2) == 4.0 * std::round(df2);
  if (df1 > 30.0 || df2 > 60.0 || (df1 > 2.0 && df2 > 10.0 && !df2_quarter_whole))
    return approximation(f, df1, df2);

  // The finite sums below hold for whole degrees of freedom only; others go
  // through the incomplete beta ratio.
  if (positive && !(is_whole(df1) && is_whole(df2))) {
    double cdf = 0.0, upper = 0.0;
    int32_t status = 0;
    fprob_(df1, df2, f, cdf, upper, status);
    return cdf;
  }

  const double m1 = std::round(df1);
  const double m2 = std::round(df2);
  if (f >= 20.0) {
    if (m2 >= 20.0 && (f > 50.0 || m1 > 4.0)) return 1.0;
    if (m2 >= 5.0 && m2 <= 19.0 && (f > 150.0 || (m2 - 9.0) * (m1 - 2.0) > 4.0)) return 1.0;
  }
  // x = cos^2 theta, y = sin^2 theta with tan^2 theta = m1 f / m2.
  const double g = m1 * f + m2;
  const double x = m2 / g;
  const double y = (m1 * f) / g;

  if (is_even(m1) || is_even(m2)) {
    // P(F' > f) = I_x(m2/2, m1/2) is a finite sum when m1 is even, and
    // P(F' <= f) = I_y(m1/2, m2/2) when m2 is even; take the shorter one.
    if (is_even(m2) && (!is_even(m1) || m1 > m2)) return even_sum(m1, m2, y, x);
    return 1.0 - even_sum(m2, m1, x, y);
  }

  // Both odd: P(F' <= f) = A(m2) - B(m1, m2) with
  //   A = 2/pi (theta + sin cos [1 + 2/3 x + 2.4/(3.5) x^2 + ...]),
  //   B = 2/pi sin cos x^((m2-1)/2) prod_{j odd < m2} (j+1)/j [1 + (m2+1)/3 y + ...].
  constexpr float kTwoOverPi = 0.6366197f;
  const double theta = std::atan2(std::sqrt(y), std::sqrt(x));
  const double sc = std::sqrt(x * y);
  double series = 0.0, term = 1.0, lead = 1.0;
  for (double k = 1.0; 2.0 * k + 1.0 <= m2; k += 1.0) {
    series += term;
    term *= (2.0 * k) / (2.0 * k + 1.0) * x;
    lead *= (2.0 * k) / (2.0 * k - 1.0) * x;
  }
  double cdf = kTwoOverPi * (theta + sc * series);
  if (m1 >= 3.0) {
    double sum = 0.0;
    term = 1.0;
    for (double k = 1.0; 2.0 * k + 1.0 <= m1; k += 1.0) {
      sum += term;
      term *= (m2 + 2.0 * k - 1.0) / (2.0 * k + 1.0) * y;
    }
    cdf -= kTwoOverPi * sc * lead * sum;
  }
  return cdf;
}

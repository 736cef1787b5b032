// Chebyshev series of the special-function library: evaluation of a truncated
// series and the choice of its length for a wanted accuracy, in a
// double-precision set and a set whose accuracy targets are single precision.
#include <cmath>
#include <cstdint>

#include "services/services.h"
#include "services/special_function_messages.h"
#include "services/output_units.h"

namespace {

struct SeriesTexts {
  const char* too_few;
  const char* too_many;
  const char* outside;
};

// Clenshaw recurrence for sum' cs(k) T_k(x), the first coefficient halved.
// Counts outside 1..1000 are reported and give 0 without reading the table.
double chebyshev_value(double x, const double* cs, int32_t n, const SeriesTexts& t) {
  if (n < 1) special_function_message(t.too_few, 2);
  if (n > 1000) special_function_message(t.too_many, 2);
  if (x < -1.0 || x > 1.0) special_function_message(t.outside, 1);
  if (n < 1 || n > 1000) return 0.0;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  const double twox = 2.0 * x;
  for (int32_t i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + cs[i - 1];
  }
  return 0.5 * (b0 - b2);
}

// Number of leading terms whose neglected tail stays within eta; the tail sum
// is kept in the precision `Real` of the series' accuracy target.  Returns
// nos, with the `short_text` message, when even the last term exceeds eta.
template <class Real>
int32_t series_length(const double* os, int32_t nos, Real eta, const char* few_text,
                      const char* short_text, Real& err) {
  err = 0;
  if (nos < 1) {
    special_function_message(few_text, 2);
    return 0;
  }
  int32_t i = 1;
  for (int32_t ii = 1; ii <= nos; ++ii) {
    i = nos + 1 - ii;
    err += std::fabs(static_cast<Real>(os[i - 1]));
    if (err > eta) break;
  }
  if (i == nos) special_function_message(short_text, 2);
  return i;
}

}  // namespace

double dcsevl_(const double& x, const double* cs, const int32_t& n) {
  static const SeriesTexts texts{"Matern:DCSEVL  NUMBER OF TERMS LE 0",
                                 "Matern:DCSEVL  NUMBER OF TERMS GT 1000",
                                 "Matern:DCSEVL  X OUTSIDE (-1,+1)"};
  return chebyshev_value(x, cs, n, texts);
}

double csevl_(const double& x, const double* cs, const int32_t& n) {
  static const SeriesTexts texts{"Matern:CSEVL   NUMBER OF TERMS LE 0",
                                 "Matern:CSEVL   NUMBER OF TERMS GT 1000",
                                 "Matern:CSEVL   X OUTSIDE (-1,+1)"};
  return chebyshev_value(x, cs, n, texts);
}

int32_t initds_(const double* os, const int32_t& nos, const float& eta) {
  float err = 0.0f;
  const int32_t i = series_length<float>(os, nos, eta, "Matern:INITDS  NUMBER OF COEFFICIENTS LT 1",
                                         "Matern:INITDS  ETA MAY BE TOO SMALL", err);
  if (nos >= 1 && i == nos)
    unit_write(6, " INITDS: %11d %11d %15.8E %15.8E\n", i, nos, static_cast<double>(eta),
               static_cast<double>(err));
  return i;
}

int32_t inits_(const double* os, const int32_t& nos, const double& eta) {
  double err = 0.0;
  return series_length<double>(os, nos, eta, "Matern:INITS   NUMBER OF COEFFICIENTS LT 1",
                               "Matern:INITS   ETA MAY BE TOO SMALL", err);
}

// Gamma and digamma functions of the special-function library: the
// double-precision gamma (Chebyshev series on (1, 2), recurrence, Stirling form
// with a series correction) and its limits, the digamma in single- and
// double-precision accuracy, the cotangent the latter uses, the gamma of the
// single-precision set, and a rational-approximation gamma.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "services/services.h"
#include "services/special_function_messages.h"

namespace {

constexpr double kPi = 3.14159265358979323846264338327950;
// The constant term of Stirling's form. fnlib_gamma and dgammazz_ add it to the logarithm before
// the single call of exp.
constexpr double kLnSqrt2Pi = 0.91893853320467274178032973640562;

// Chebyshev coefficients (first term halved) of the published series.  Each
// table is the expansion of the function named, in t on [-1, 1]:
// Gamma(1 + y) - 0.9375, y = (t + 1)/2.
constexpr double kGamcs[42] = {
    8.5711955909893314e-3, 4.4153813248410068e-3, 5.6850436815993634e-2,
    -4.2198353964185605e-3, 1.3268081812124602e-3, -1.8930245297988804e-4,
    3.6069253274412453e-5, -6.0567619044608642e-6, 1.0558295463022833e-6,
    -1.811967365542384e-7, 3.1177249647153223e-8, -5.3542196390196871e-9,
    9.1932755198595889e-10, -1.5779412802883398e-10, 2.7079806229349545e-11,
    -4.6468186538257301e-12, 7.9733501920074197e-13, -1.368078209830916e-13,
    2.3473194865638007e-14, -4.0274326149490669e-15, 6.9100517473721009e-16,
    -1.1855845002219929e-16, 2.034148542496374e-17, -3.4900543417174058e-18,
    5.9879938564853056e-19, -1.0273780578722281e-19, 1.7627028160605298e-20,
    -3.0243206537353063e-21, 5.1889146602183978e-22, -8.9027708424565767e-23,
    1.5274740684933426e-23, -2.620731256187363e-24, 4.4964640478305358e-25,
    -7.7147127313369087e-26, 1.3236354531260443e-26, -2.2709994129427483e-27,
    3.8964189980016513e-28, -6.6851981151096377e-29, 1.1469986630894358e-29,
    -1.9679385862325896e-30, 3.3764488164843627e-31, -5.7930703167801231e-32,
};
// x (ln Gamma(x) - (x - 1/2) ln x + x - ln sqrt(2 pi)), u = 1/x^2 = (t + 1)/200.
constexpr double kAlgmcs[15] = {
    1.6663894804518632e-1, -1.3849481760675638e-5, 9.8108256469247294e-9,
    -1.8091294755724942e-11, 6.2210980418926052e-14, -3.3996150054177219e-16,
    2.6831819984826987e-18, -2.8680424353346433e-20, 3.9628370610464349e-22,
    -6.831888753985773e-24, 1.4292273559424001e-25, -3.5475981581006874e-27,
    1.0256800579247236e-28, -3.40110223519101e-30, 1.276642119142403e-31,
};
// psi(1 + y), y = (t + 1)/2.
constexpr double kPsics[42] = {
    -3.8057080835217922e-2, 4.9141539302938713e-1, -5.681574782124473e-2,
    8.3578212259143131e-3, -1.3332328579943426e-3, 2.2031328706930825e-4,
    -3.7040238178456884e-5, 6.2837936548549899e-6, -1.071263908506185e-6,
    1.8312839465484166e-7, -3.135350936180851e-8, 5.3728087762007766e-9,
    -9.2116814159784276e-10, 1.5798126521481823e-10, -2.7098646132380443e-11,
    4.6487228599096835e-12, -7.975272563830369e-13, 1.3682723857476992e-13,
    -2.3475156060658973e-14, 4.0276307155603541e-15, -6.9102518531179038e-16,
    1.185604713886335e-16, -2.0341689616261559e-17, 3.4900749686463044e-18,
    -5.9880146934976711e-19, 1.0273801628080588e-19, -1.7627049424561071e-20,
    3.024322801815692e-21, -5.1889168302092314e-22, 8.9027730345845714e-23,
    -1.5274742899426728e-23, 2.6207314798962083e-24, -4.4964642738220698e-25,
    7.7147129596345091e-26, -1.3236354761887703e-26, 2.2709994362408219e-27,
    -3.8964190215374774e-28, 6.6851981388856447e-29, -1.1469986654912999e-29,
    1.9679385886589648e-30, -3.3764488189354992e-31, 5.7930703192562736e-32,
};
// psi(x) - ln x + 1/(2x), u = 1/x^2 = (t + 1)/200.
constexpr double kApsicsDouble[16] = {
    -8.3271079106929076e-4, -4.1625184219273935e-4, 1.0343156097874129e-7,
    -1.2146818413590415e-10, 3.1136943199835616e-13, -1.3646133719317704e-15,
    9.0205175131541657e-18, -8.3154299742159146e-20, 1.0122425707390725e-21,
    -1.5627024943562251e-23, 2.965427168089039e-25, -6.7468688676570152e-27,
    1.8034531169718486e-28, -5.5690161824485176e-30, 1.9586792261075127e-31,
    -7.7519589214980011e-33,
};
// psi(x) - ln x + 1/(2x), u = 1/x^2 = (t + 1)/8.
constexpr double kApsicsSingle[16] = {
    -2.0474904467818467e-2, -1.0180127153485878e-2, 5.5971872538757899e-5,
    -1.2917176570869153e-6, 5.728586068743287e-8, -3.8213539514203861e-9,
    3.3974342402722174e-10, -3.7483843796129766e-11, 4.8990707910684597e-12,
    -7.3445500568640219e-13, 1.2338025506527893e-13, -2.2820742143332375e-14,
    4.5848977094911717e-15, -9.8990677485814216e-16, 2.2770820507307765e-16,
    -5.5413765768759827e-17,
};
// y cot(pi y / 2) - 1/2, y^2 = (t + 1)/32.
constexpr double kCotcs[15] = {
    2.402591609829563e-1, -1.6533031601500228e-2, -4.2998391931724019e-5,
    -1.5928322332754105e-7, -6.1910931351293487e-10, -2.430197415072646e-12,
    -9.560936758800081e-15, -3.7635379819458058e-17, -1.4816657464674658e-19,
    -5.8333565890366658e-22, -2.2966264696464577e-24, -9.0419705730748356e-27,
    -3.5598855192059543e-29, -1.4015513982552859e-31, -5.5180043644446187e-34,
};

using SeriesFn = double (*)(const double&, const double*, const int32_t&);

// ---------------------------------------------------------------- limits

struct LimitSearch {
  // The callers fill this struct by position, so the order of the fields must match the
  // initialiser lists in dgamlm_ and gamlim_.
  double tiny, huge;        // smallest and largest floating value of the set
  double c_min, c_max;      // constants of the two Newton iterations
  double tol, shift;        // step tolerance and final shift
  const char* no_min;
  const char* no_max;
};

// Arguments between which Gamma neither underflows nor overflows: Newton's
// method on the Stirling form of ln |Gamma| at ln(tiny) and ln(huge).
void gamma_limits(const LimitSearch& c, double& xmin, double& xmax) {
  const double alnsml = std::log(c.tiny);
  // The iteration works on the magnitude of the negative limit, and the sign is put back only
  // after the loop. The start is far outside the root: with tiny near 2.2e-308 it begins at about
  // 708 and settles near 170.6.
  xmin = -alnsml;
  bool found = false;
  for (int i = 0; i < 10 && !found; ++i) {
    const double xold = xmin, xln = std::log(xmin);
    // A Newton step for g(v) = (v + 1/2) ln v - v - c_min + ln(tiny). Its derivative is ln v +
    // 1/(2v); numerator and denominator are both multiplied by v, which gives v ln v + 1/2 below
    // and the leading factor xmin above.
    xmin -= xmin * ((xmin + 0.5) * xln - xmin - c.c_min + alnsml) / (xmin * xln + 0.5);
    found = std::fabs(xmin - xold) < c.tol;
  }
  if (!found) special_function_message(c.no_min, 2);
  // The shift moves the limit towards zero, so the accepted range ends slightly inside the
  // computed root. The upper limit is moved inwards by the same amount further down.
  xmin = -xmin + c.shift;

  const double alnbig = std::log(c.huge);
  xmax = alnbig;
  found = false;
  for (int i = 0; i < 10 && !found; ++i) {
    const double xold = xmax, xln = std::log(xmax);
    // The same Newton step for g(v) = (v - 1/2) ln v - v + c_max - ln(huge), whose derivative
    // times v is v ln v - 1/2. With huge near 1.8e308 the root lies near 171.6.
    xmax -= xmax * ((xmax - 0.5) * xln - xmax + c.c_max - alnbig) / (xmax * xln - 0.5);
    found = std::fabs(xmax - xold) < c.tol;
  }
  if (!found) special_function_message(c.no_max, 2);
  xmax -= c.shift;
  // For negative x, fnlib_gamma first evaluates Gamma(|x|) and then reflects it. This bound keeps
  // |x| at or below xmax - 1, so that intermediate value stays within the range found for positive
  // arguments.
  xmin = std::max(xmin, -xmax + 1.0);
}

// ------------------------------------------------- log-gamma correction

struct LgmcSet {
  const double* cs;
  // Number of leading coefficients to sum. The function-local statics start it at 0 and then set
  // it from the accuracy target, so a set must not be used before its initialiser has finished.
  int32_t nterms;
  SeriesFn series;
  // From xbig on, the first Stirling term 1/(12x) replaces the series; from xmax on, the
  // correction is returned as 0.
  double xbig, xmax;
  const char* too_small;
  const char* underflows;
};

// ln Gamma(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)) for x >= 10.
double lgamma_correction(double x, const LgmcSet& s) {
  if (x < 10.0) special_function_message(s.too_small, 2);
  if (x >= s.xmax) {
    special_function_message(s.underflows, 1);
    return 0.0;
  }
  if (x < s.xbig) {
    // The table is a series in t with 1/x^2 = (t + 1)/200, hence t = 2 (10/x)^2 - 1. For x = 10
    // this gives t = 1, for x = 20 it gives -0.5, and it tends to -1 as x grows. An x below 10
    // would put t outside [-1, 1]. The series yields x times the correction, hence the division by
    // x.
    const double r = 10.0 / x;
    return s.series(2.0 * r * r - 1.0, s.cs, s.nterms) / x;
  }
  return 1.0 / (12.0 * x);
}

// ----------------------------------------------------------------- gamma

struct GammaSet {
  const double* cs;
  int32_t nterms;
  SeriesFn series;
  // The log-gamma correction of the same accuracy set. fnlib_gamma calls it only with |x| > 10,
  // which meets its lower limit of 10.
  double (*lgmc)(const double&);
  // dxrel is a relative distance from the nearest negative integer; closer arguments are reported
  // as having lost about half their digits.
  double xmin, xmax, dxrel;
  const char* is_zero;
  const char* negative_integer;
  const char* near_negative_integer;
  const char* overflows;
  const char* underflows;
  const char* near_negative_integer_big;
};

// Gamma(x): for |x| <= 10 the series for Gamma(1 + y), y the fractional
// part, then the recurrence up or down; beyond, Stirling's form with the
// series correction and, for negative x, the reflection formula.
double fnlib_gamma(double x, const GammaSet& g) {
  double y = std::fabs(x);
  if (y <= 10.0) {
    // The cast truncates towards zero, so negative x needs one more step down to leave y = x - n
    // in (0, 1]. After the second decrement n counts recurrence steps: x = 3.5 gives y = 0.5 and n
    // = 2, while x = -2.5 gives y = 0.5 and n = -4.
    int32_t n = static_cast<int32_t>(x);
    if (x < 0.0) --n;
    y = x - n;
    --n;
    // The table holds Gamma(1 + y) - 0.9375 on [0, 1], and 2y - 1 maps that interval to [-1, 1].
    // For x in [1, 2) this is already the result, since n is then 0.
    double value = 0.9375 + g.series(2.0 * y - 1.0, g.cs, g.nterms);
    if (n == 0) return value;
    if (n > 0) {
      // Climbs by Gamma(v + 1) = v Gamma(v). For x = 3.5 the start Gamma(1.5) is multiplied by 1.5
      // and then 2.5.
      for (int32_t i = 1; i <= n; ++i) value *= y + i;
      return value;
    }
    n = -n;
    if (x == 0.0) special_function_message(g.is_zero, 2);
    // Here n is 2 minus the truncated x, so x + n - 2 is the fractional part of x and vanishes
    // exactly at the integers. For x = -3, n is 5 and the sum is 0.
    if (x < 0.0 && x + n - 2 == 0.0) special_function_message(g.negative_integer, 2);
    // For negative x, trunc(x - 0.5) is the nearest integer: -2.9 becomes trunc(-3.4) = -3, a
    // distance of 0.1. Dividing by x makes the distance relative.
    if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < g.dxrel)
      special_function_message(g.near_negative_integer, 1);
    // Descends by Gamma(v) = Gamma(v + 1)/v. For x = -2.5 the value Gamma(1.5) is divided by -2.5,
    // -1.5, -0.5 and 0.5. For 0 < x < 1 there is a single division by x.
    for (int32_t i = 1; i <= n; ++i) value /= x + (i - 1);
    return value;
  }

  if (x > g.xmax) special_function_message(g.overflows, 2);
  if (x < g.xmin) {
    special_function_message(g.underflows, 1);
    return 0.0;
  }
  // Stirling's form is evaluated at |x| for both signs; a negative x is handled by reflecting this
  // value below.
  const double value = std::exp((y - 0.5) * std::log(y) - y + kLnSqrt2Pi + g.lgmc(y));
  if (x > 0.0) return value;
  if (std::fabs((x - std::trunc(x - 0.5)) / x) < g.dxrel)
    special_function_message(g.near_negative_integer_big, 1);
  const double sinpiy = std::sin(kPi * y);
  if (sinpiy == 0.0) special_function_message(g.negative_integer, 2);
  // Reflection with y = -x: Gamma(x) = -pi / (y sin(pi y) Gamma(y)). The sine supplies the
  // alternating sign between poles: at x = -10.5 it is +1, so the result is negative.
  return -kPi / (y * sinpiy * value);
}

// --------------------------------------------------------------- digamma

struct PsiTexts {
  const char* is_zero;
  const char* negative_integer;
  const char* near_negative_integer;
};

// psi(x) near the origin: the series for psi(1 + y) at the fractional part,
// then the recurrence psi(x + 1) = psi(x) + 1/x up or down.
double psi_by_recurrence(double x, const double* cs, int32_t nterms, SeriesFn series,
                         double dxrel, const PsiTexts& t) {
  // The same reduction as in fnlib_gamma, leaving y in [0, 1] and n as the signed number of steps.
  // The callers bound |x| by 10 or 2, so the cast cannot overflow and the loops stay short.
  int32_t n = static_cast<int32_t>(x);
  if (x < 0.0) --n;
  const double y = x - n;
  --n;
  double value = series(2.0 * y - 1.0, cs, nterms);
  if (n == 0) return value;
  if (n > 0) {
    // Each step up adds the reciprocal of the argument just left: x = 3.5 starts from psi(1.5) and
    // adds 1/1.5 and 1/2.5.
    for (int32_t i = 1; i <= n; ++i) value += 1.0 / (y + i);
    return value;
  }
  n = -n;
  if (x == 0.0) special_function_message(t.is_zero, 2);
  if (x < 0.0 && x + n - 2 == 0.0) special_function_message(t.negative_integer, 2);
  if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < dxrel)
    special_function_message(t.near_negative_integer, 1);
  // The way down subtracts reciprocals, starting at x itself. For x = -2.5 these are 1/-2.5,
  // 1/-1.5, 1/-0.5 and 1/0.5, which links psi(1.5) to psi(-2.5).
  for (int32_t i = 1; i <= n; ++i) value -= 1.0 / (x + (i - 1));
  return value;
}

}  // namespace

// ===================================================== double-precision set

void dgamlm_(double& xmin, double& xmax) {
  const LimitSearch c{d1mach_(1), d1mach_(2), 0.2258, 0.9189, 0.005, 0.01,
                      "Matern:DGAMLM  UNABLE TO FIND XMIN", "Matern:DGAMLM  UNABLE TO FIND XMAX"};
  gamma_limits(c, xmin, xmax);
}

double d9lgmc_(const double& x) {
  // The lambda runs once, on the first call, and later calls reuse the constants. A function-local
  // static also avoids depending on the initialisation order of other source files.
  static const LgmcSet set = [] {
    LgmcSet s{kAlgmcs, 0, dcsevl_, 0.0, 0.0, "Matern:D9LGMC  X MUST BE GE 10",
              "Matern:D9LGMC  X SO BIG D9LGMC UNDERFLOWS"};
    // initds_ sums coefficient magnitudes from the end until they exceed the target. With a target
    // near 1.1e-16 the sum passes it at the sixth coefficient, 3.4e-16, so six terms are kept.
    s.nterms = initds_(kAlgmcs, 15, static_cast<float>(d1mach_(3)));
    s.xbig = 1.0 / std::sqrt(d1mach_(3));
    // This is the smaller of huge/12, which keeps 12x finite, and 1/(12 tiny), which keeps 1/(12x)
    // from underflowing.
    s.xmax = std::exp(std::min(std::log(d1mach_(2) / 12.0), -std::log(12.0 * d1mach_(1))));
    return s;
  }();
  return lgamma_correction(x, set);
}

double dgamma_(const double& x) {
  static const GammaSet set = [] {
    GammaSet g{kGamcs, 0, dcsevl_, d9lgmc_, 0.0, 0.0, 0.0,
               "Matern:DGAMMA  X IS 0",
               "Matern:DGAMMA  X IS A NEGATIVE INTEGER",
               "Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER",
               "Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS",
               "Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS",
               "Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER"};
    // The target is a tenth of d1mach_(3), so the dropped tail stays well below the rounding
    // level. initds_ takes its target as a float, hence the cast.
    g.nterms = initds_(kGamcs, 42, 0.1f * static_cast<float>(d1mach_(3)));
    dgamlm_(g.xmin, g.xmax);
    g.dxrel = std::sqrt(d1mach_(4));
    return g;
  }();
  return fnlib_gamma(x, set);
}

double k7vgam_(const double& x) { return dgamma_(x); }

double dcot_(const double& x) {
  static const struct {
    int32_t nterms;
    double xmax, xsml, xmin, sqeps;
  } c = [] {
    // The struct has no name, so the lambda takes its type from the variable being initialised;
    // removing const allows the fields to be assigned one by one.
    std::remove_const_t<decltype(c)> v{};
    v.nterms = initds_(kCotcs, 15, 0.1f * static_cast<float>(d1mach_(3)));
    v.xmax = 1.0 / d1mach_(4);
    // From cot x = 1/x - x/3 - ..., the second term changes the result by the relative amount
    // x^2/3, which is below d1mach_(3) for x under this bound.
    v.xsml = std::sqrt(3.0 * d1mach_(3));
    // The larger of tiny and 1/huge, raised by a factor exp(0.01), so that 1/x is still finite at
    // the bound.
    v.xmin = std::exp(std::max(std::log(d1mach_(1)), -std::log(d1mach_(2))) + 0.01);
    v.sqeps = std::sqrt(d1mach_(4));
    return v;
  }();
  constexpr double kTwoOverPiLess = 0.011619772367581343075535053490057;  // 2/pi - 0.625

  double y = std::fabs(x);
  if (y < c.xmin)
    special_function_message("Matern:DCOT    DABS(X) IS ZERO OR SO SMALL DCOT OVERFLOWS", 2);
  if (y > c.xmax) special_function_message("Matern:DCOT    NO PRECISION BECAUSE DABS(X) IS BIG", 2);

  // y (2/pi) = int(0.625 y) + z, z = rem(0.625 y) + y (2/pi - 0.625), split
  // carefully; y becomes the fraction of a quarter turn and ainty the count.
  double ainty = std::trunc(y);
  const double yrem = y - ainty;
  // 0.625 is 5/8 and exact in binary, so for a whole number of moderate size the product and its
  // fraction carry no rounding error. Only the small remainder 2/pi - 0.625 is multiplied
  // inexactly. For x = 2 the product is 1.25, leaving 0.25 + 0.02324 = 0.27324 and a count of 1.
  const double prodbg = 0.625 * ainty;
  ainty = std::trunc(prodbg);
  y = (prodbg - ainty) + 0.625 * yrem + kTwoOverPiLess * y;
  // The three parts can add up to 1 or more, so a second whole part is split off and added to the
  // quarter-turn count.
  const double ainty2 = std::trunc(y);
  ainty += ainty2;
  y -= ainty2;
  const bool odd = std::fmod(ainty, 2.0) == 1.0;
  // In an odd quarter turn cot(pi/2 (n + y)) = -cot(pi/2 (1 - y)), so y is mirrored here and the
  // sign is flipped at the end. For x = 2, y becomes 0.72676 and the result is -0.4577.
  if (odd) y = 1.0 - y;
  // After the mirroring, a small y means that x is close to a multiple of pi, where the reduction
  // has cancelled leading digits. The test |x| > 0.5 leaves out the pole at the origin, where
  // nothing cancels.
  if (std::fabs(x) > 0.5 && y < std::fabs(x) * c.sqeps)
    special_function_message(
        "Matern:DCOT    ANSWER < HALF PRECISION, ABS(X) TOO BIG OR X NEAR N*PI (N.NE.0)", 1);

  double result;
  if (y <= 0.25) {
    result = 1.0 / x;
    if (y > c.xsml) result = (0.5 + dcsevl_(32.0 * y * y - 1.0, kCotcs, c.nterms)) / y;
  } else if (y <= 0.5) {
    // The table covers only arguments up to 0.25, so it is read at y/2, which gives cot(pi y/4).
    // The next line doubles the angle with cot 2a = (cot^2 a - 1)/(2 cot a).
    result = (0.5 + dcsevl_(8.0 * y * y - 1.0, kCotcs, c.nterms)) / (0.5 * y);
    result = (result * result - 1.0) * 0.5 / result;
  } else {
    // For y up to 1 the table is read at y/4, giving cot(pi y/8), and two angle doublings follow.
    result = (0.5 + dcsevl_(2.0 * y * y - 1.0, kCotcs, c.nterms)) / (0.25 * y);
    result = (result * result - 1.0) * 0.5 / result;
    result = (result * result - 1.0) * 0.5 / result;
  }
  // The reduction used |x|, and the cotangent is odd. copysign sets the sign outright, so the
  // branch that formed 1/x, already signed, is not negated twice.
  if (x != 0.0) result = std::copysign(result, x);
  if (odd) result = -result;
  return result;
}

double dpsi_(const double& x) {
  static const struct {
    int32_t ntpsi, ntapsi;
    double xbig, dxrel;
  } c = [] {
    std::remove_const_t<decltype(c)> v{};
    const float eta = 0.1f * static_cast<float>(d1mach_(3));
    v.ntpsi = initds_(kPsics, 42, eta);
    v.ntapsi = initds_(kApsicsDouble, 16, eta);
    // Beyond this bound the series part, about -1/(12 x^2), is below the rounding level and aux is
    // left at 0.
    v.xbig = 1.0 / std::sqrt(d1mach_(3));
    v.dxrel = std::sqrt(d1mach_(4));
    return v;
  }();
  static const PsiTexts texts{
      "Matern:DPSI    X IS 0", "Matern:DPSI    X IS A NEGATIVE INTEGER",
      "Matern:DPSI    ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"};

  const double y = std::fabs(x);
  if (y <= 10.0) return psi_by_recurrence(x, kPsics, c.ntpsi, dcsevl_, c.dxrel, texts);
  double aux = 0.0;
  if (y < c.xbig) {
    const double r = 10.0 / y;
    aux = dcsevl_(2.0 * r * r - 1.0, kApsicsDouble, c.ntapsi);
  }
  if (x < 0.0) {
    const double pix = kPi * x;
    // Reflection gives psi(x) = psi(|x|) + 1/|x| - pi cot(pi x). Adding 1/|x| to the -1/(2|x|) of
    // the asymptotic form leaves +1/(2|x|), which is -0.5/x for negative x, so both signs share
    // that term.
    return std::log(std::fabs(x)) - 0.5 / x + aux - kPi * dcot_(pix);
  }
  return std::log(x) - 0.5 / x + aux;
}

// ================================================ single-precision accuracy

double psi_(const double& x) {
  static const struct {
    int32_t ntpsi, ntapsi;
    double xbig, dxrel;
  } c = [] {
    std::remove_const_t<decltype(c)> v{};
    const double eta = 0.1 * r1mach_(3);
    // Only the first 23 of the 42 coefficients are offered to inits_; the lower accuracy target
    // needs no more.
    v.ntpsi = inits_(kPsics, 23, eta);
    v.ntapsi = inits_(kApsicsSingle, 16, eta);
    v.xbig = 1.0 / std::sqrt(r1mach_(3));
    v.dxrel = std::sqrt(r1mach_(4));
    return v;
  }();
  static const PsiTexts texts{
      "Matern:PSI     X IS 0", "Matern:PSI     X IS A NEGATIVE INTEGER",
      "Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER"};

  const double y = std::fabs(x);
  // The switch at 2 matches the table for larger arguments, where t = 8/x^2 - 1: x = 2 gives t = 1
  // and x = 4 gives -0.5. A smaller |x| would leave [-1, 1].
  if (y < 2.0) return psi_by_recurrence(x, kPsics, c.ntpsi, csevl_, c.dxrel, texts);
  double aux = 0.0;
  if (y < c.xbig) aux = csevl_(8.0 / (y * y) - 1.0, kApsicsSingle, c.ntapsi);
  if (x < 0.0)
    return std::log(std::fabs(x)) - 0.5 / x + aux -
           kPi * std::cos(kPi * x) / std::sin(kPi * x);
  return std::log(x) - 0.5 / x + aux;
}

void gamlim_(double& xmin, double& xmax) {
  // The iteration constants are those of the single-precision routine.
  const LimitSearch c{r1mach_(1), r1mach_(2), 0.2258f, 0.9189f, 0.005f, 0.01f,
                      "Matern:GAMLIM  UNABLE TO FIND XMIN", "Matern:GAMLIM  UNABLE TO FIND XMAX"};
  // The search runs in double arithmetic, but the limits follow r1mach_, so k7vgamzz_ reports
  // overflow and underflow by the range of that set.
  gamma_limits(c, xmin, xmax);
}

double r9lgmc_(const double& x) {
  static const LgmcSet set = [] {
    LgmcSet s{kAlgmcs, 0, csevl_, 0.0, 0.0, "Matern:R9LGMC  X MUST BE GE 10",
              "Matern:R9LGMC  X SO BIG R9LGMC UNDERFLOWS"};
    // Shares the table of d9lgmc_ but offers only its first six coefficients.
    s.nterms = inits_(kAlgmcs, 6, r1mach_(3));
    s.xbig = 1.0 / std::sqrt(r1mach_(3));
    s.xmax = std::exp(std::min(std::log(r1mach_(2) / 12.0), -std::log(12.0 * r1mach_(1))));
    return s;
  }();
  return lgamma_correction(x, set);
}

double k7vgamzz_(const double& x) {
  // The same algorithm as dgamma_; only the series length, limits, correction function and message
  // texts differ.
  static const GammaSet set = [] {
    GammaSet g{kGamcs, 0, csevl_, r9lgmc_, 0.0, 0.0, 0.0,
               "Matern:GAMMA   X IS 0",
               "Matern:GAMMA   X IS A NEGATIVE INTEGER",
               "Matern:GAMMA   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER",
               "Matern:GAMMA   X SO BIG GAMMA OVERFLOWS",
               "Matern:GAMMA   X SO SMALL GAMMA UNDERFLOWS",
               "Matern:GAMMA   ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER"};
    g.nterms = inits_(kGamcs, 23, 0.1 * r1mach_(3));
    gamlim_(g.xmin, g.xmax);
    g.dxrel = std::sqrt(r1mach_(4));
    return g;
  }();
  return fnlib_gamma(x, set);
}

// ====================================================== rational approximation

// Gamma(x) by Cody's rational approximation on (1, 2), the recurrence below
// 12, Stirling's series above and the reflection formula for x <= 0.  Poles
// and arguments below the smallest reciprocal give the large value 1.7014e38.
// Above 171.624 Gamma overflows a double and the result is +infinity.
double dgammazz_(const double& x) {
  constexpr double kP[8] = {-1.71618513886549492533811e+0, 2.47656508055759199108314e+1,
                            -3.79804256470945635097577e+2, 6.29331155312818442661052e+2,
                            8.66966202790413211295064e+2,  -3.14512729688483675254357e+4,
                            -3.61444134186911729807069e+4, 6.64561438202405440627855e+4};
  constexpr double kQ[8] = {-3.08402300119738975254353e+1, 3.15350626979604161529144e+2,
                            -1.01515636749021914166146e+3, -3.10777167157231109440444e+3,
                            2.25381184209801510330112e+4,  4.75584627752788110767815e+3,
                            -1.34659959864969306392456e+5, -1.15132259675553483497211e+5};
  constexpr double kC[7] = {-1.910444077728e-03,          8.4171387781295e-04,
                            -5.952379913043012e-04,       7.93650793500350248e-04,
                            -2.777777777777681622553e-03, 8.333333333333333331554247e-02,
                            5.7083835261e-03};
  constexpr double kXbig = 171.624, kXminin = 5.883e-39, kEps = 1.388e-16, kXinf = 1.7014e38;

  // A NaN fails every comparison below and would otherwise end in the last branch as infinity.
  if (std::isnan(x)) return x;
  bool parity = false;
  double fact = 1.0, y = x;
  if (y <= 0.0) {
    y = -x;
    const double y1 = std::trunc(y);
    const double res = y - y1;
    if (res == 0.0) return kXinf;
    // With y = -x = y1 + res, sin(pi x) equals -(-1)^y1 sin(pi res). The sine is taken of the
    // fraction only, which keeps its accuracy for large |x|, and parity records the sign for odd
    // y1.
    if (y1 != std::trunc(y1 * 0.5) * 2.0) parity = true;
    fact = -kPi / std::sin(kPi * res);
    // The branches below now compute Gamma(1 - x). For x = -2.5, fact is -pi and y is 3.5, so the
    // result is -pi/3.3234 = -0.9453.
    y += 1.0;
  }

  double res;
  if (y < kEps) {
    // Only small positive x arrives here, since reflected arguments are at least 1. The reciprocal
    // of the bound is about 1.7e38, close to the value returned below it.
    if (y < kXminin) return kXinf;
    res = 1.0 / y;
  } else if (y < 12.0) {
    const double y1 = y;
    int n = 0;
    double z;
    if (y < 1.0) {
      z = y;
      y += 1.0;
    } else {
      // Reduces y to [1, 2) and keeps the number of steps: y = 3.5 gives n = 2, y = 1.5 and z =
      // 0.5.
      n = static_cast<int>(y) - 1;
      y -= n;
      z = y - 1.0;
    }
    double xnum = 0.0, xden = 1.0;
    for (int i = 0; i < 8; ++i) {
      // Multiplying by z last leaves a factor z in the numerator, so z = 0 gives exactly 1. Whole
      // arguments then need only the products below: y = 5 gives 1 * 1 * 2 * 3 * 4 = 24.
      xnum = (xnum + kP[i]) * z;
      xden = xden * z + kQ[i];
    }
    res = xnum / xden + 1.0;
    // y1 is below y only when 1 was added above, so Gamma(y + 1) is divided by the original y. In
    // [1, 2) the two are equal and no step is needed.
    if (y1 < y) {
      res /= y1;
    } else if (y1 > y) {
      for (int i = 0; i < n; ++i) {
        res *= y;
        y += 1.0;
      }
    }
  } else if (y <= kXbig) {
    const double ysq = y * y;
    double sum = kC[6];
    // Horner's scheme in 1/y^2, ending with the coefficient of 1/y. The division by y follows in
    // the next statement.
    for (int i = 0; i < 6; ++i) sum = sum / ysq + kC[i];
    sum = sum / y - y + kLnSqrt2Pi + (y - 0.5) * std::log(y);
    res = std::exp(sum);
  } else {
    // For reflected arguments, x below about -170.6, the final division turns this infinity into a
    // zero.
    res = HUGE_VAL;
  }
  if (parity) res = -res;
  // fact is still 1 only if no reflection took place, because a reflected fact has magnitude of at
  // least pi. The parity sign must be applied before this division or not at all.
  if (fact != 1.0) res = fact / res;
  return res;
}

// Sequences of modified Bessel functions of the second kind K_nu(x) for
// orders nu, nu + 1, ... (or downwards) from the special-function library: the
// first two orders by a series (x <= 2) or a rational approximation of the
// confluent hypergeometric form (x > 2), the rest by recurrence.  A
// double-precision set and a set with single-precision accuracy targets.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "services/services.h"
#include "services/special_function_messages.h"
#include "services/output_units.h"

namespace {

// Chebyshev coefficients (first term halved):
// (Gamma(1 + v) - Gamma(1 - v))/(2v) + 3/4, v^2 = (t + 1)/8.
constexpr double kC0kcs[29] = {
    6.0183057242626108e-2, -1.5364871433017286e-1, -1.1751176008210492e-2,
    -8.524878889197951e-4, -6.1329838767496792e-5, -4.4052281245510445e-6,
    -3.1631246728384488e-7, -2.2710719382899588e-8, -1.630564460807761e-9,
    -1.1706939299414777e-10, -8.4052063786464437e-12, -6.0346670118979991e-13,
    -4.3326960335681372e-14, -3.1107358030203546e-15, -2.2334078226736982e-16,
    -1.6035146716864226e-17, -1.1512717363666556e-18, -8.2657591746836959e-20,
    -5.9345480806383948e-21, -4.2608138196467144e-22, -3.0591266864812876e-23,
    -2.1963541426734575e-24, -1.5769113261495836e-25, -1.1321713935950321e-26,
    -8.1286248834598404e-28, -5.8360900893453227e-29, -4.1901241623610923e-30,
    -3.0083737960206435e-31, -2.1599152067808648e-32,
};
// (exp(w) - 1)/w - 3/4, w = 0.35 (t - 1).
constexpr double kZnu1cs[20] = {
    2.0330675699419173e-1, 1.4007793341321977e-1, 7.9167969610016135e-3,
    3.3980118253210405e-4, 1.1741975688989337e-5, 3.3935757061226168e-7,
    8.4259417697621991e-9, 1.8333667702485009e-10, 3.5496984470441631e-12,
    6.1903249646988733e-14, 9.8196453568043942e-16, 1.4285131439649047e-17,
    1.918949218878253e-19, 2.3943097973949891e-21, 2.7889024681534735e-23,
    3.0460665063303344e-25, 3.1317323704219182e-27, 3.0413309898785495e-29,
    2.7984038463683308e-31, 2.446371862744976e-33,
};

using SeriesFn = double (*)(const double&, const double*, const int32_t&);

// The constants and helper functions that set the accuracy of scaled_k_pair. d9knus_ and r9knus_
// each fill one set, so both precisions run the same algorithm and differ only in these values.
struct KnusSet {
  int32_t nc0k, nznu1;  // series lengths
  SeriesFn series;
  double (*gamma)(const double&);
  // Below xnusml the square of the order is dropped. Below xsml the series variable z is taken as
  // 0, and above 1/xsml the leading large-x term is enough. alnsml and alnbig are logarithms of
  // the range limits, so overflow is tested before a value is formed.
  double xnusml, xsml, alnsml, alnbig;
  float alneps;
  double eul, sqpi2, aln2;          // Euler's constant, sqrt(pi/2), ln 2
  int32_t max_terms;                // length of the work arrays
  double an0, an1, bn0, bn1;        // term count an0 + an1/x + (bn0 + bn1/x) ln eps
  const char* bad_order;
  const char* bad_x;
  const char* overflows;
};

// Size of the local work arrays in scaled_k_pair. max_terms of a KnusSet must not exceed it,
// because the term counts are clipped to max_terms alone.
constexpr int32_t kWork = 32;

// exp(x) K_xnu(x) and exp(x) K_{xnu+1}(x) for 0 <= xnu < 1, x > 0.  iswtch is
// 1 (and the second value +infinity) when K_{xnu+1} overflows.
void scaled_k_pair(double xnu, double x, double& bknu, double& bknu1, int32_t& iswtch,
                   const KnusSet& s) {
  if (xnu < 0.0 || xnu >= 1.0) special_function_message(s.bad_order, 2);
  if (x <= 0.0) special_function_message(s.bad_x, 2);
  iswtch = 0;
  std::array<double, kWork> alpha{}, beta{}, a{};

  if (!(x > 2.0)) {
    // Series in z = x^2/4 for K_v and its derivative, v = min(xnu, 1 - xnu).
    const double v = xnu > 0.5 ? 1.0 - xnu : xnu;
    // This is ln(x^2/4), which is at most 0 in this branch since x <= 2.
    const double alnz = 2.0 * (std::log(x) - s.aln2);
    // Small-x estimate of ln K_xnu. The test x <= xnu comes first and, with x > 0, keeps log(xnu)
    // away from xnu = 0.
    if (!(x > xnu) && -0.5 * xnu * alnz - s.aln2 - std::log(xnu) > s.alnbig)
      special_function_message(s.overflows, 2);
    // x2tov is (x/2)^v and ztov is its square, z^v. The square is replaced by 0 when its logarithm
    // lies below alnsml.
    const double vlnz = v * alnz;
    const double x2tov = std::exp(0.5 * vlnz);
    const double ztov = vlnz > s.alnsml ? x2tov * x2tov : 0.0;

    // The leading coefficients are half of Gamma(1 + v) and Gamma(1 - v). c0 stands for their
    // difference divided by v, whose limit at v = 0 is minus Euler's constant.
    double a0 = 0.5 * s.gamma(1.0 + v);
    double b0 = 0.5 * s.gamma(1.0 - v);
    double c0 = -s.eul;
    // The Chebyshev argument 8v^2 - 1 runs from -1 to 1 as v goes from 0 to 0.5.
    if (ztov > 0.5 && v > s.xnusml) c0 = -0.75 + s.series((8.0 * v) * v - 1.0, kC0kcs, s.nc0k);
    // Two forms of (a0 - ztov b0)/v. The direct one serves ztov <= 0.5, where v cannot be 0.
    // Nearer to 1 the subtraction would lose digits, and v = 0 would give 0/0, so the quotient is
    // split into c0 and a series for (exp(w) - 1)/w with w = vlnz.
    if (ztov <= 0.5)
      alpha[0] = (a0 - ztov * b0) / v;
    else
      alpha[0] = c0 - alnz * (0.75 + s.series(vlnz / 0.35 + 1.0, kZnu1cs, s.nznu1)) * b0;
    beta[0] = -0.5 * (a0 + ztov * b0);

    const double z = x > s.xsml ? 0.25 * x * x : 0.0;
    // The term count grows with x and with the accuracy asked for. With alneps near -39 and x = 2,
    // falnz is 0 and nt is 11 + 13.8/4.28, about 14.2, so 14 terms are used.
    const float falnz = static_cast<float>(alnz);
    const float nt = std::max(2.0f, 11.0f + (8.0f * falnz - 25.19f - s.alneps) / (4.28f - falnz));
    const int32_t nterms = std::min(static_cast<int32_t>(nt), s.max_terms);
    // a0 and b0 become the next series coefficients by division. Since v <= 0.5 and xi >= 1, xi -
    // v never reaches 0. The new alpha needs the updated a0, and the new beta needs both the new
    // alpha and the updated b0.
    for (int32_t i = 2; i <= nterms; ++i) {
      const double xi = i - 1;
      a0 /= xi * (xi - v);
      b0 /= xi * (xi + v);
      alpha[i - 1] = (alpha[i - 2] + 2.0 * xi * a0) / (xi * (xi + v));
      beta[i - 1] = (xi - 0.5 * v) * alpha[i - 1] - ztov * b0;
    }
    bknu = alpha[nterms - 1];
    double bknud = beta[nterms - 1];
    // Horner evaluation in z, from the highest term down, of the function and derivative series
    // together.
    for (int32_t i = nterms - 1; i >= 1; --i) {
      bknu = alpha[i - 1] + bknu * z;
      bknud = beta[i - 1] + bknud * z;
    }
    const double expx = std::exp(x);
    bknu = expx * bknu / x2tov;
    // Estimate of ln K_{xnu+1}. It must precede the scaling of bknud, whose division by x2tov * x
    // could overflow for tiny x.
    if (-0.5 * (xnu + 1.0) * alnz - 2.0 * s.aln2 > s.alnbig) {
      iswtch = 1;
      bknu1 = HUGE_VAL;
      return;
    }
    bknud = expx * bknud * 2.0 / (x2tov * x);
    // Here v equals xnu, and K_{v+1} = (v/x) K_v - K_v' gives the second value; bknud holds the
    // scaled derivative.
    if (xnu <= 0.5) {
      bknu1 = v * bknu / x - bknud;
      return;
    }
    // Here v = 1 - xnu, so the series gave the wrong order and two steps lead back. For xnu = 0.7
    // it gave K_0.3; the derivative relation turns that into K_0.7, and the recurrence then needs
    // the saved K_0.3 to form K_1.7.
    const double bknu0 = bknu;
    bknu = -v * bknu / x - bknud;
    bknu1 = 2.0 * xnu * bknu / x + bknu0;
    return;
  }

  // Large x: rational approximation in 1/x of sqrt(2x/pi) exp(x) K_mu(x),
  // one pass for xnu and one for xnu + 1.
  const double sqrtx = std::sqrt(x);
  // So far out the correction in 1/x is below the accuracy target, and both orders share the
  // leading term sqrt(pi/(2x)).
  if (x > 1.0 / s.xsml) {
    bknu = s.sqpi2 / sqrtx;
    bknu1 = bknu;
    return;
  }
  // alneps and bn are both negative, so their product adds terms. With alneps near -39 and x = 10,
  // an is -0.702 and bn is -0.323 in the double set, which gives 11 terms. The minimum of 3
  // matches the three starting values below.
  const double an = s.an0 + s.an1 / x;
  const double bn = s.bn0 + s.bn1 / x;
  const int32_t nterms =
      static_cast<int32_t>(std::min<double>(s.max_terms, std::max(3.0, an + bn * s.alneps)));
  for (int inu = 1; inu <= 2; ++inu) {
    // xmu is four times the squared order, the form in which the order enters the coefficients.
    double xmu = 0.0;
    if (inu == 1 && xnu > s.xnusml) xmu = (4.0 * xnu) * xnu;
    if (inu == 2) xmu = 4.0 * (std::fabs(xnu) + 1.0) * (std::fabs(xnu) + 1.0);
    a[0] = 1.0 - xmu;
    a[1] = 9.0 - xmu;
    a[2] = 25.0 - xmu;
    double result;
    // This happens at order 1.5, where xmu = 9 and the divisions by a[1] would fail. The expansion
    // ends there: (16x + 16)/(16x) is 1 + 1/x, the closed form of K_1.5.
    if (a[1] == 0.0) {
      result = s.sqpi2 * (16.0 * x + xmu + 7.0) / (16.0 * x * sqrtx);
    } else {
      alpha[0] = 1.0;
      alpha[1] = (16.0 * x + a[1]) / a[1];
      alpha[2] = ((768.0 * x + 48.0 * a[2]) * x + a[1] * a[2]) / (a[1] * a[2]);
      beta[0] = 1.0;
      beta[1] = (16.0 * x + (xmu + 7.0)) / a[1];
      beta[2] = ((768.0 * x + 48.0 * (xmu + 23.0)) * x + ((xmu + 62.0) * xmu + 129.0)) /
                (a[1] * a[2]);
      // Denominators alpha and numerators beta follow the same recurrence over the three entries
      // before. The first step, i = 4, has n = 3, x2n = 5 and a[3] = 49 - xmu. Orders stay below
      // 2, so xmu < 16 and no later a[i - 1] is 0.
      for (int32_t i = 4; i <= nterms; ++i) {
        const int32_t n = i - 1;
        const double x2n = 2 * n - 1;
        a[i - 1] = (x2n + 2.0) * (x2n + 2.0) - xmu;
        const double qq = 16.0 * x2n / a[i - 1];
        const double p1 =
            -x2n * (static_cast<double>(12 * n * n - 20 * n) - a[0]) / ((x2n - 2.0) * a[i - 1]) -
            qq * x;
        const double p2 = (static_cast<double>(12 * n * n - 28 * n + 8) - a[0]) / a[i - 1] - qq * x;
        const double p3 = -x2n * a[i - 4] / ((x2n - 2.0) * a[i - 1]);
        alpha[i - 1] = -p1 * alpha[i - 2] - p2 * alpha[i - 3] - p3 * alpha[i - 4];
        beta[i - 1] = -p1 * beta[i - 2] - p2 * beta[i - 3] - p3 * beta[i - 4];
      }
      result = s.sqpi2 * beta[nterms - 1] / (sqrtx * alpha[nterms - 1]);
    }
    (inu == 1 ? bknu : bknu1) = result;
  }
}

// The counterpart of KnusSet for scaled_k_sequence: the pair routine of one precision, its
// overflow limit and its message texts.
struct SequenceSet {
  void (*pair)(const double&, const double&, double&, double&, int32_t&);
  double alnbig;
  const char* bad_order;
  const char* bad_x;
  const char* empty;
  const char* next_overflows;
  const char* last_overflows;
};

// exp(x) K for the orders xnu, xnu + 1, ... (nin > 0) or xnu, xnu - 1, ...
// (nin < 0), |xnu| < 1: the first two orders from the pair routine, the others
// by recurrence.  nin = 0 writes nothing.
void scaled_k_sequence(double xnu, double x, int32_t nin, double* bke, const SequenceSet& s) {
  // K is even in its order, so the pair routine can be given the absolute value.
  const double v = std::fabs(xnu);
  const int32_t n = std::abs(nin);
  if (v >= 1.0) special_function_message(s.bad_order, 2);
  if (x <= 0.0) special_function_message(s.bad_x, 2);
  if (n == 0) {
    special_function_message(s.empty, 2);
    return;
  }
  double first = 0.0, second = 0.0;
  int32_t iswtch = 0;
  s.pair(v, x, first, second, iswtch);
  bke[0] = first;
  if (n == 1) return;

  const double vincr = nin > 0 ? 1.0 : -1.0;
  // direct is positive when the second order is larger in absolute value than the first, so that
  // the pair's second value is the one wanted. For xnu = -0.3 going up, the next order is 0.7, not
  // 1.3, and direct is -1.
  double direct = vincr;
  if (xnu != 0.0) direct = vincr * std::copysign(1.0, xnu);
  if (iswtch == 1 && direct > 0.0) special_function_message(s.next_overflows, 2);
  bke[1] = second;
  if (direct < 0.0) {
    // The order moves towards and past zero, so the second element comes from a new pair call, as
    // K_0.7 in the example above.
    double unused = 0.0;
    s.pair(std::fabs(xnu + vincr), x, bke[1], unused, iswtch);
  }
  if (n == 2) return;

  // vend is the absolute value of the last order: xnu = 0.3 and nin = 5 end at 4.3. With at least
  // three elements it exceeds 1, so its logarithm is defined. The last value is the largest, so
  // testing it covers the recurrence.
  const double vend = std::fabs(xnu + nin) - 1.0;
  if ((vend - 0.5) * std::log(vend) + 0.27 - vend * (std::log(x) - 0.694) > s.alnbig)
    special_function_message(s.last_overflows, 2);
  // K_{u+d} = K_{u-d} + d (2u/x) K_u, d = +-1, u the order of the element before.
  double u = xnu;
  // The factor exp(x) is common to all orders, so the recurrence holds for scaled values. u has
  // the sign of vincr, so both terms are positive and nothing cancels. For xnu = 0.3 and nin = -3,
  // u is -0.7 and the third element is (1.4/x) K_0.7 + K_0.3.
  for (int32_t i = 3; i <= n; ++i) {
    u += vincr;
    bke[i - 1] = vincr * 2.0 * u * bke[i - 2] / x + bke[i - 3];
  }
}

}  // namespace

// ===================================================== double-precision set

void d9knus_(const double& xnu, const double& x, double& bknu, double& bknu1, int32_t& iswtch) {
  // Built once, on the first call, and then shared by later calls. initds_ finds how many
  // coefficients of each table are needed to reach eta.
  static const KnusSet set = [] {
    KnusSet s{};
    const float eta = 0.1f * static_cast<float>(d1mach_(3));
    s.nc0k = initds_(kC0kcs, 29, eta);
    s.nznu1 = initds_(kZnu1cs, 20, eta);
    s.series = dcsevl_;
    s.gamma = dgamma_;
    s.xnusml = std::sqrt(d1mach_(3) / 8.0);
    s.xsml = 0.1 * d1mach_(3);
    s.alnsml = std::log(d1mach_(1));
    s.alnbig = std::log(d1mach_(2));
    s.alneps = static_cast<float>(std::log(0.1 * d1mach_(3)));
    s.eul = 0.57721566490153286060651209008240;
    s.sqpi2 = 1.2533141373155002512078826424055;
    s.aln2 = 0.69314718055994530941723212145818;
    // Equal to kWork, so raising it means enlarging the work arrays too.
    s.max_terms = 32;
    s.an0 = -0.60;
    s.an1 = -1.02;
    s.bn0 = -0.27;
    s.bn1 = -0.53;
    s.bad_order = "Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1";
    s.bad_x = "Matern:D9KNUS  X MUST BE GT 0";
    s.overflows = "Matern:D9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS";
    return s;
  }();
  scaled_k_pair(xnu, x, bknu, bknu1, iswtch, set);
}

// bke must have room for |nin| values; the sign of nin only sets the direction of the orders.
void dbskes_(const double& xnu, const double& x, const int32_t& nin, double* bke) {
  static const SequenceSet set{d9knus_,
                               std::log(d1mach_(2)),
                               "Matern:DBSKES  ABS(XNU) MUST BE LT 1",
                               "Matern:DBSKES  X IS LE 0",
                               "Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0",
                               "Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS",
                               "Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS"};
  scaled_k_sequence(xnu, x, nin, bke, set);
}

void dbesks_(const double& xnu, const double& x, const int32_t& nin, double* bk,
             const int32_t& ize) {
  // K falls off like exp(-x), so beyond this x the unscaled value drops below the smallest normal
  // number.
  static const double xmax = -std::log(d1mach_(1));
  if (x > xmax) {
    special_function_message("Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS", 2);
    unit_write(6, " DBESKS %24.16E %24.16E\n", x, xmax);
  }
  dbskes_(xnu, x, nin, bk);
  // Only ize = 1 asks for the unscaled function; any other value leaves the exp(x) scaled sequence
  // in bk.
  if (ize != 1) return;
  const double expxi = std::exp(-x);
  const int32_t n = std::abs(nin);
  for (int32_t i = 0; i < n; ++i) bk[i] *= expxi;
}

// ================================================ single-precision accuracy

void r9knus_(const double& xnu, const double& x, double& bknu, double& bknu1, int32_t& iswtch) {
  // The arithmetic stays in double. Only the targets from r1mach_, the shorter table prefixes and
  // the smaller term limit differ from d9knus_.
  static const KnusSet set = [] {
    KnusSet s{};
    const double eta = 0.1 * r1mach_(3);
    s.nc0k = inits_(kC0kcs, 16, eta);
    s.nznu1 = inits_(kZnu1cs, 12, eta);
    s.series = csevl_;
    s.gamma = k7vgam_;
    s.xnusml = std::sqrt(r1mach_(3) / 8.0);
    s.xsml = 0.1 * r1mach_(3);
    s.alnsml = std::log(r1mach_(1));
    s.alnbig = std::log(r1mach_(2));
    s.alneps = static_cast<float>(std::log(0.1 * r1mach_(3)));
    s.eul = 0.57721566490153286f;
    s.sqpi2 = 1.2533141373155003f;
    s.aln2 = 0.69314718055994531f;
    s.max_terms = 15;
    s.an0 = -1.56f;
    s.an1 = 4.0f;
    s.bn0 = -0.29f;
    s.bn1 = -0.22f;
    s.bad_order = "Matern:R9KNUS  XNU MUST BE GE 0 AND LT 1";
    s.bad_x = "Matern:R9KNUS  X MUST BE GT 0";
    s.overflows = "Matern:R9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS";
    return s;
  }();
  scaled_k_pair(xnu, x, bknu, bknu1, iswtch, set);
}

void beskes_(const double& xnu, const double& x, const int32_t& nin, double* bke) {
  static const SequenceSet set{r9knus_,
                               std::log(r1mach_(2)),
                               "Matern:BESKES  ABS(XNU) MUST BE LT 1",
                               "Matern:BESKES  X IS LE 0",
                               "Matern:BESKES  N THE NUMBER IN THE SEQUENCE IS 0",
                               "Matern:BESKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS",
                               "Matern:BESKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS"};
  scaled_k_sequence(xnu, x, nin, bke, set);
}

// Unscaled K of the single-precision set: the scaled values times exp(-x).
void besks_(const double& xnu, const double& x, const int32_t& nin, double* bk) {
  // bk first holds the scaled sequence and is then rescaled in place; unlike dbesks_, there is no
  // switch to keep the scaled values.
  beskes_(xnu, x, nin, bk);
  const double expxi = std::exp(-x);
  const int32_t n = std::abs(nin);
  for (int32_t i = 0; i < n; ++i) bk[i] *= expxi;
}

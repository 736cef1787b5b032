// Modified Bessel functions of real order as sequences of consecutive orders:
// I by backward recurrence normalised with the sum formula (two-term series
// for small arguments), K by series, continued fractions and forward
// recurrence, both after Cody's published methods.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "services/services.h"

namespace {

// 1-based view of a result array.
struct Vec1 {
  double* p;
  double& operator()(int32_t k) const { return p[k - 1]; }
};

// Constants of the I routine.  Its significance tests are those of a 17-digit
// machine and its range limits those of single-precision exponents.
constexpr int32_t kNsig = 17;
constexpr double kEnsig = 1e17;
constexpr double kRtnsig = 1e-4;
constexpr double kEnmten = 1.2e-37;
constexpr double kEnten = 1e38;
constexpr double kXlarge = 1e4;
constexpr double kExparx = 88.0;
constexpr double kConst = 1.585;
// Rescaling step of the backward recurrence before anything is stored.
constexpr double kRescale = 0x1p500;  // a power of two: rescaling is exact

// Shared state of the I routine's ratio and backward recurrences.
struct IRecurrence {
  double x, alpha;
  int32_t nb;
  int32_t n;  // current order index
  double en;  // 2(n + alpha)
  double p, plast, pold;
  double test;
  // One step of the ratio recurrence p(n+1) = (2(n + alpha)/x) p(n) + p(n-1).
  void advance() {
    ++n;
    en += 2.0;
    pold = plast;
    plast = p;
    p = en * plast / x + pold;
  }
};

// x < 1e-4: two-term ascending series I_v(x) ~ (x/2)^v / Gamma(v + 1)
// (1 + (x/2)^2/(v + 1)).  Writes b(1..nb); lowers ncalc where terms underflow.
void ribesl_small_series(double x, double alpha, int32_t nb, int32_t ize, const Vec1& b,
                         int32_t& ncalc) {
  double tempa = 1.0;
  double empal = 1.0 + alpha;
  const double halfx = x > kEnmten ? 0.5 * x : 0.0;
  if (alpha != 0.0) tempa = std::pow(halfx, alpha) / dgamma_(empal);
  if (ize == 2) tempa *= std::exp(-x);
  const double tempb = (x + 1.0) > 1.0 ? halfx * halfx : 0.0;
  b(1) = tempa + tempa * tempb / empal;
  if (x != 0.0 && b(1) == 0.0) ncalc = 0;
  if (nb > 1) {
    if (x == 0.0) {
      for (int32_t n = 2; n <= nb; ++n) b(n) = 0.0;
    } else {
      // Leading terms that fall below the underflow guard are set to 0.
      const double tempc = halfx;
      const double tover = tempb != 0.0 ? kEnmten / tempb : (kEnmten + kEnmten) / x;
      for (int32_t n = 2; n <= nb; ++n) {
        tempa /= empal;
        empal += 1.0;
        tempa *= tempc;
        if (tempa <= tover * empal) tempa = 0.0;
        b(n) = tempa + tempa * tempb / empal;
        if (b(n) == 0.0 && ncalc > n) ncalc = n - 1;
      }
    }
  }
}

// Forward sweep of the ratio recurrence until the significance test lets the
// backward recurrence start.  Sets r.n, r.en, r.p (start of the backward
// recurrence); lowers ncalc when the overflow branch limits the orders.
void ribesl_find_start(IRecurrence& r, int32_t& ncalc) {
  const double x = r.x;
  const int32_t nb = r.nb;
  // The integral part of x, taken after rounding x to single precision.
  const int32_t magx = static_cast<int32_t>(static_cast<float>(x));
  const int32_t nbmx = nb - magx;
  r.n = magx + 1;
  r.en = static_cast<double>(r.n + r.n) + (r.alpha + r.alpha);
  r.plast = 1.0;
  r.pold = 0.0;
  r.p = r.en / x;

  r.test = kEnsig + kEnsig;
  if (2 * magx > 5 * kNsig)
    r.test = std::sqrt(r.test * r.p);
  else
    r.test /= std::pow(kConst, magx);

  if (nbmx >= 3) {
    double tover = kEnten / kEnsig;
    int32_t nstart = magx + 2;
    int32_t nend = nb - 1;
    for (int32_t k = nstart; k <= nend; ++k) {
      r.advance();  // n = k
      if (r.p > tover) {
        // Rescale to avoid overflow; continue until |p| > 1, then find the
        // highest order that the backward test lets through.
        tover = kEnten;
        r.p /= tover;
        r.plast /= tover;
        double psave = r.p, psavel = r.plast;
        nstart = r.n + 1;
        do r.advance(); while (r.p <= 1.0);
        const double tempb = r.en / x;
        r.test = r.pold * r.plast / kEnsig;
        r.test *= 0.5 - 0.5 / (tempb * tempb);
        r.p = r.plast * tover;
        --r.n;
        r.en -= 2.0;
        nend = std::min(nb, r.n);
        int32_t l = nstart;
        for (; l <= nend; ++l) {
          r.pold = psavel;
          psavel = psave;
          psave = r.en * psavel / x + r.pold;
          if (psave * psavel > r.test) break;
        }
        ncalc = l - 1;
        return;
      }
    }
    r.n = nend;
    r.en = static_cast<double>(r.n + r.n) + (r.alpha + r.alpha);
    r.test = std::max(r.test, std::sqrt(r.plast * kEnsig) * std::sqrt(r.p + r.p));
  }
  do r.advance(); while (r.p < r.test);
}

// Backward recurrence from order r.n + 1 down to 1, storing b(1..nb)
// unnormalised.  Returns the normalising sum
// sum = I_alpha + 2 sum_k (alpha + k) Gamma(2 alpha + k)/(k! Gamma(1 + 2 alpha)) I_{alpha+k}
// (the weights kept as running products).
double ribesl_backward(IRecurrence& r, const Vec1& b) {
  const double x = r.x, alpha = r.alpha;
  const int32_t nb = r.nb;
  int32_t n = r.n + 1;
  double en = r.en + 2.0;
  double tempb = 0.0;
  double tempa = 1.0 / r.p;
  double em = static_cast<double>(n) - 1.0;
  double empal = em + alpha;
  double emp2al = (em - 1.0) + (alpha + alpha);
  double sum = tempa * empal * emp2al / em;
  const int32_t nend = n - nb;
  if (nend < 0) {
    // n < nb: store B(n) and set the higher orders to zero.
    b(n) = tempa;
    for (int32_t l = 1; l <= -nend; ++l) b(n + l) = 0.0;
  } else {
    for (int32_t l = 1; l <= nend; ++l) {
      --n;
      en -= 2.0;
      // Nothing is stored yet: keep the unnormalised values finite, which
      // for large x (I_0/I_n up to exp(x)) they would not be otherwise.
      if (tempa > kRescale) {
        tempa /= kRescale;
        tempb /= kRescale;
        sum /= kRescale;
      }
      const double tempc = tempb;
      tempb = tempa;
      tempa = en * tempb / x + tempc;
      em -= 1.0;
      emp2al -= 1.0;
      if (n == 1) break;
      if (n == 2) emp2al = 1.0;
      empal -= 1.0;
      sum = (sum + tempa * empal) * emp2al / em;
    }
    b(n) = tempa;  // B(nb)
    if (nb <= 1) return (sum + sum) + tempa;  // only B(1) wanted
    --n;
    en -= 2.0;
    b(n) = en * tempa / x + tempb;  // B(nb - 1)
    if (n == 1) return (sum + sum) + b(1);
    em -= 1.0;
    emp2al -= 1.0;
    if (n == 2) emp2al = 1.0;
    empal -= 1.0;
    sum = (sum + b(n) * empal) * emp2al / em;
  }
  const int32_t steps = n - 2;
  for (int32_t l = 1; l <= steps; ++l) {
    --n;
    en -= 2.0;
    b(n) = en * b(n + 1) / x + b(n + 2);
    em -= 1.0;
    emp2al -= 1.0;
    if (n == 2) emp2al = 1.0;
    empal -= 1.0;
    sum = (sum + b(n) * empal) * emp2al / em;
  }
  b(1) = 2.0 * empal * b(2) / x + b(3);
  return (sum + sum) + b(1);
}

// Divides b(1..nb) by the normalising sum (scaled by Gamma(1 + alpha)
// (x/2)^-alpha and, unless ize == 2, exp(-x)); values below the underflow
// guard become 0.
void ribesl_normalise(double x, double alpha, int32_t nb, int32_t ize, double sum,
                      const Vec1& b) {
  if (alpha != 0.0) sum *= dgamma_(1.0 + alpha) * std::pow(x * 0.5, -alpha);
  if (ize == 1) sum *= std::exp(-x);
  double floor_value = kEnmten;
  if (sum > 1.0) floor_value *= sum;
  for (int32_t k = 1; k <= nb; ++k) {
    if (b(k) < floor_value) b(k) = 0.0;
    b(k) /= sum;
  }
}

}  // namespace

void ribesl_(const double& x, const double& alpha, const int32_t& nb, const int32_t& ize,
             double* bp, int32_t& ncalc) {
  const bool valid = nb > 0 && x >= 0.0 && alpha >= 0.0 && alpha < 1.0 && (ize == 1 || ize == 2) &&
                     ((ize == 1 && x <= kExparx) || (ize == 2 && x <= kXlarge));
  if (!valid) {
    ncalc = std::min(nb, 0) - 1;
    return;
  }
  const Vec1 b{bp};
  ncalc = nb;
  if (x < kRtnsig) {
    ribesl_small_series(x, alpha, nb, ize, b, ncalc);
    return;
  }
  IRecurrence r{x, alpha, nb, 0, 0.0, 0.0, 0.0, 0.0, 0.0};
  ribesl_find_start(r, ncalc);
  const double sum = ribesl_backward(r, b);
  ribesl_normalise(x, alpha, nb, ize, sum, b);
}

namespace {

// Constants of the K routine: IEEE double precision.
constexpr double kEps = 2.22e-16;
constexpr double kSqxmin = 1.49e-154;
constexpr double kXinf = 1.79e308;
constexpr double kXmin = 2.23e-308;
constexpr double kXmaxK = 705.342;
constexpr double kTinyx = 1e-10;
constexpr double kA = 0.11593151565841244881;  // ln 2 - Euler's constant
constexpr double kD = 0.797884560802865364;    // sqrt(2/pi)

// ln(Gamma(1 + a))/a + Euler's constant, rational in a^2 (coefficients after Cody).
constexpr double kP[8] = {0.805629875690432845,  0.204045500205365151e2, 0.157705605106676174e3,
                          0.536671116469207504e3, 0.900382759291288778e3, 0.730923886650660393e3,
                          0.229299301509425145e3, 0.822467033424113231};
constexpr double kQ[7] = {0.294601986247850434e2, 0.277577868510221208e3, 0.120670325591027438e4,
                          0.276291444159791519e4, 0.344374050506564618e4, 0.221063190113378647e4,
                          0.572267338359892221e3};
// (1 - a pi / sin(a pi)) / (2a), rational in a^2.
constexpr double kR[5] = {-0.48672575865218401848, 0.13079485869097804016e2,
                          -0.10196490580880537526e3, 0.34765409106507813131e3,
                          0.34958981245219347820e-3};
constexpr double kS[4] = {-0.25579105509976461286e2, 0.21257260432226544008e3,
                          -0.61069018684944109624e3, 0.42269668805777760407e3};
// sinh(y)/y, polynomial in y^2.
constexpr double kT[6] = {0.16125990452916363814e-9, 0.25051878502858255354e-7,
                          0.27557319615147964774e-5, 0.19841269840928373686e-3,
                          0.83333333333334751799e-2, 0.16666666666666666446};
// Linear estimates of the recurrence lengths and of the reach of the forward
// recurrence before overflow.
constexpr double kEstm[6] = {52.0583, 5.7607, 2.7782, 14.4303, 185.3004, 9.3715};
constexpr double kEstf[7] = {41.8341, 7.1075, 6.4306, 42.511, 1.35633, 84.5096, 20.0};

// bk(ncalc) is a value and bk(ncalc+1..nb) are ratios of consecutive orders:
// turn the ratios into values while the products stay finite; ncalc ends at
// the last value formed.
void ratios_to_values(const Vec1& bk, int32_t nb, int32_t& ncalc) {
  for (int32_t i = ncalc + 1; i <= nb; ++i) {
    if (bk(ncalc) >= kXinf / bk(i)) return;
    bk(i) *= bk(ncalc);
    ncalc = i;
  }
}

// Shared state of the K routine between its phases.
struct KState {
  double ex;     // argument x
  double enu;    // reduced order, |enu| <= 1/2
  int32_t k;     // 1 when the sequence starts one order below enu + 1
  double twonu;  // 2 times the order of the current recurrence step
  double c;      // enu^2
  double d3;     // -enu^2
  double bk1, bk2;  // K of orders enu and enu + 1 (scaled as ize asks)
  double ratio;
  double wminf;  // estimated reach of the forward recurrence before overflow
};

// x <= 1: p0 = Gamma(1 + enu) (2/x)^enu, q0 = Gamma(1 - enu) (x/2)^enu and
// f0, the first term of the series for K_enu.  Reads s.ex, s.enu, s.c.
void rkbesl_series_start(const KState& s, double& p0, double& q0, double& f0) {
  const double ex = s.ex, enu = s.enu, c = s.c;
  double d1 = 0.0;
  double d2 = kP[0];
  double t1 = 1.0;
  double t2 = kQ[0];
  for (int i = 1; i < 7; i += 2) {
    d1 = c * d1 + kP[i];
    d2 = c * d2 + kP[i + 1];
    t1 = c * t1 + kQ[i];
    t2 = c * t2 + kQ[i + 1];
  }
  d1 *= enu;
  t1 *= enu;
  double f1 = std::log(ex);
  f0 = kA + enu * (kP[7] - enu * (d1 + d2) / (t1 + t2)) - f1;
  q0 = std::exp(-enu * (kA - enu * (kP[7] + enu * (d1 - d2) / (t1 - t2)) - f1));
  f1 = enu * f0;
  p0 = std::exp(f1);
  d1 = kR[4];
  t1 = 1.0;
  for (int i = 0; i < 4; ++i) {
    d1 = c * d1 + kR[i];
    t1 = c * t1 + kS[i];
  }
  if (std::fabs(f1) <= 0.5) {
    f1 *= f1;
    d2 = 0.0;
    for (int i = 0; i < 6; ++i) d2 = f1 * d2 + kT[i];
    d2 = f0 + f0 * f1 * d2;
  } else {
    d2 = std::sinh(f1) / enu;
  }
  f0 = d2 - enu * d1 / (t1 * p0);
}

// x <= 1e-10: K_alpha(x) and the ratios x K_{alpha+1}/K_alpha, turned into
// values while finite.  Writes bk(1..nb) and ncalc (the whole result).
void rkbesl_tiny_x(KState& s, int32_t nb, int32_t ize, double p0, double f0, const Vec1& bk,
                   int32_t& ncalc) {
  const double ex = s.ex;
  bk(1) = f0 + ex * f0;
  if (ize == 1) bk(1) -= ex * bk(1);
  double ratio = p0 / f0;
  const double c = ex * kXinf;
  if (s.k != 0) {
    ncalc = -1;
    if (bk(1) >= c / ratio) return;
    bk(1) = ratio * bk(1) / ex;
    s.twonu += 2.0;
    ratio = s.twonu;
  }
  ncalc = 1;
  if (nb == 1) return;
  ncalc = -1;
  for (int32_t i = 2; i <= nb; ++i) {
    if (ratio >= c) return;
    bk(i) = ratio / ex;
    s.twonu += 2.0;
    ratio = s.twonu;
  }
  ncalc = 1;
  ratios_to_values(bk, nb, ncalc);
}

// 1e-10 < x <= 1: power series for K_enu and K_{enu+1}.  Writes s.bk1,
// s.bk2, s.wminf.
void rkbesl_series(KState& s, int32_t ize, double p0, double q0, double f0) {
  const double ex = s.ex, enu = s.enu;
  double c = 1.0;
  const double x2by4 = ex * ex / 4.0;
  p0 *= 0.5;
  q0 *= 0.5;
  double d1 = -1.0;
  double d2 = 0.0;
  double d3 = s.d3;
  double bk1 = 0.0;
  double bk2 = 0.0;
  const double f1 = f0;
  const double f2 = p0;
  double t1, t2;
  do {
    d1 += 2.0;
    d2 += 1.0;
    d3 = d1 + d3;
    c = x2by4 * c / d2;
    f0 = (d2 * f0 + p0 + q0) / d3;
    p0 /= d2 - enu;
    q0 /= d2 + enu;
    t1 = c * f0;
    t2 = c * (p0 - d2 * f0);
    bk1 += t1;
    bk2 += t2;
  } while (std::fabs(t1 / (f1 + bk1)) > kEps || std::fabs(t2 / (f2 + bk2)) > kEps);
  bk1 = f1 + bk1;
  bk2 = 2.0 * (f2 + bk2) / ex;
  if (ize == 2) {
    d1 = std::exp(ex);
    bk1 *= d1;
    bk2 *= d1;
  }
  s.bk1 = bk1;
  s.bk2 = bk2;
  s.wminf = kEstf[0] * ex + kEstf[1];
}

// 1 < x <= 4: K_{enu+1}/K_enu by a backward-evaluated continued fraction,
// I_|enu| and I_|enu|+1 by backward recurrence, K_enu from the Wronskian.
// Writes s.ratio, s.bk1, s.wminf.
void rkbesl_wronskian(KState& s, int32_t ize) {
  const double ex = s.ex;
  const double twox = ex + ex;
  double blpha = 0.0;
  double ratio = 0.0;
  double d2 = std::trunc(kEstm[0] / ex + kEstm[1]);
  int32_t m = static_cast<int32_t>(d2);
  double d1 = d2 + d2;
  d2 -= 0.5;
  d2 *= d2;
  for (int32_t i = 2; i <= m; ++i) {
    d1 -= 2.0;
    d2 -= d1;
    ratio = (s.d3 + d2) / (twox + d1 - ratio);
  }
  d2 = std::trunc(kEstm[2] * ex + kEstm[3]);
  m = static_cast<int32_t>(d2);
  const double c = std::fabs(s.enu);
  const double d3 = c + c;
  d1 = d3 - 1.0;
  double f1 = kXmin;
  double f0 = (2.0 * (c + d2) / ex + 0.5 * ex / (c + d2 + 1.0)) * kXmin;
  double f2;
  for (int32_t i = 3; i <= m; ++i) {
    d2 -= 1.0;
    f2 = (d3 + d2 + d2) * f0;
    blpha = (1.0 + d1 / d2) * (f2 + blpha);
    f2 = f2 / ex + f1;
    f1 = f0;
    f0 = f2;
  }
  f1 = (d3 + 2.0) * f0 / ex + f1;
  d1 = 0.0;
  double t1 = 1.0;
  for (int i = 0; i < 7; ++i) {
    d1 = c * d1 + kP[i];
    t1 = c * t1 + kQ[i];
  }
  const double p0 = std::exp(c * (kA + c * (kP[7] - c * d1 / t1) - std::log(ex))) / ex;
  f2 = (c + 0.5 - ratio) * f1 / ex;
  double bk1 = p0 + (d3 * f0 - f2 + f0 + blpha) / (f2 + f1 + f0) * p0;
  if (ize == 1) bk1 *= std::exp(-ex);
  s.ratio = ratio;
  s.bk1 = bk1;
  s.wminf = kEstf[2] * ex + kEstf[3];
}

// 4 < x <= 1/eps: K_enu and K_{enu+1}/K_enu by backward recurrence of the
// continued fraction.  Writes s.ratio, s.bk1, s.wminf.
void rkbesl_continued_fraction(KState& s, int32_t ize) {
  const double ex = s.ex;
  const double twox = ex + ex;
  double blpha = 0.0;
  double ratio = 0.0;
  double dm = std::trunc(kEstm[4] / ex + kEstm[5]);
  const int32_t m = static_cast<int32_t>(dm);
  double d2 = dm - 0.5;
  d2 *= d2;
  double d1 = dm + dm;
  for (int32_t i = 2; i <= m; ++i) {
    dm -= 1.0;
    d1 -= 2.0;
    d2 -= d1;
    ratio = (s.d3 + d2) / (twox + d1 - ratio);
    blpha = (ratio + ratio * blpha) / dm;
  }
  double bk1 = 1.0 / ((kD + kD * blpha) * std::sqrt(ex));
  if (ize == 1) bk1 *= std::exp(-ex);
  s.ratio = ratio;
  s.bk1 = bk1;
  s.wminf = kEstf[4] * (ex - std::fabs(ex - kEstf[6])) + kEstf[5];
}

// Forward recurrence K_{v+1} = (2v/x) K_v + K_{v-1} from s.bk1, s.bk2 while
// it stays finite; beyond that only the ratios K_{v+1}/K_v are stored and
// then turned into values while finite.  Writes bk(1..nb) and ncalc.
void rkbesl_forward(KState& s, int32_t nb, const Vec1& bk, int32_t& ncalc) {
  const double ex = s.ex;
  const int32_t k = s.k;
  const int32_t iend = nb + k - 1;
  double bk1 = s.bk1, bk2 = s.bk2;
  ncalc = nb;
  bk(1) = bk1;
  if (iend == 0) return;
  int32_t j = 2 - k;
  if (j > 0) bk(j) = bk2;
  if (iend == 1) return;
  int32_t m = std::min(static_cast<int32_t>(s.wminf - s.enu), iend);
  int32_t itemp = 1;
  for (int32_t i = 2; i <= m; ++i) {
    const double t1 = bk1;
    bk1 = bk2;
    s.twonu += 2.0;
    if (ex < 1.0) {
      if (bk1 >= (kXinf / s.twonu) * ex) break;
    } else {
      if (bk1 / ex >= kXinf / s.twonu) break;
    }
    bk2 = s.twonu / ex * bk1 + t1;
    itemp = i;
    ++j;
    if (j > 0) bk(j) = bk2;
  }
  m = itemp;
  if (m == iend) return;
  double ratio = bk2 / bk1;
  const int32_t mplus1 = m + 1;
  ncalc = -1;
  for (int32_t i = mplus1; i <= iend; ++i) {
    s.twonu += 2.0;
    ratio = s.twonu / ex + 1.0 / ratio;
    ++j;
    if (j > 1) {
      bk(j) = ratio;
    } else {
      if (bk2 >= kXinf / ratio) return;
      bk2 *= ratio;
    }
  }
  ncalc = std::max(mplus1 - k, 1);
  if (ncalc == 1) bk(1) = bk2;
  if (nb == 1) return;
  ratios_to_values(bk, nb, ncalc);
}

}  // namespace

void rkbesl_(const double& x, const double& alpha, const int32_t& nb, const int32_t& ize,
             double* bkp, int32_t& ncalc) {
  ncalc = std::min(nb, 0) - 2;
  if (!(nb > 0 && alpha >= 0.0 && alpha < 1.0 && (ize == 1 || ize == 2) &&
        (ize != 1 || x <= kXmaxK) && x > 0.0))
    return;
  const Vec1 bk{bkp};

  // Work with |enu| <= 1/2: for alpha > 1/2 start one order lower.
  KState s{};
  s.ex = x;
  s.enu = alpha;
  if (s.enu < kSqxmin) s.enu = 0.0;
  if (s.enu > 0.5) {
    s.k = 1;
    s.enu -= 1.0;
  }
  s.twonu = s.enu + s.enu;
  s.c = s.enu * s.enu;
  s.d3 = -s.c;

  if (x <= 1.0) {
    double p0, q0, f0;
    rkbesl_series_start(s, p0, q0, f0);
    if (x <= kTinyx) {
      rkbesl_tiny_x(s, nb, ize, p0, f0, bk, ncalc);
      return;
    }
    rkbesl_series(s, ize, p0, q0, f0);
  } else if (kEps * x > 1.0) {
    // x > 1/eps: K_nu(x) exp(x) = sqrt(pi/(2x)) for every order.
    ncalc = nb;
    const double value = 1.0 / (kD * std::sqrt(x));
    for (int32_t i = 1; i <= nb; ++i) bk(i) = value;
    return;
  } else {
    if (x <= 4.0)
      rkbesl_wronskian(s, ize);
    else
      rkbesl_continued_fraction(s, ize);
    // K_{enu+1} from K_enu and the ratio.
    s.bk2 = s.bk1 + s.bk1 * (s.enu + 0.5 - s.ratio) / x;
  }
  rkbesl_forward(s, nb, bk, ncalc);
}

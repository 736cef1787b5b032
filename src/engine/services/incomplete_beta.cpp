// Incomplete beta function ratio I_x(a, b) in double precision after ACM TOMS
// Algorithm 708 (Didonato and Morris, significant digit computation of the
// incomplete beta function ratios), with its auxiliary functions.  Inputs are
// never changed; every loop stops on NaN.
#include <algorithm>
#include <cmath>

#include "services/services.h"
#include "unfused_arithmetic.h"

namespace inc_beta {

using constants_nswc::dpmpar;
using constants_nswc::dxparg;
using constants_nswc::ipmpar;

namespace {

// Series work arrays of the two asymptotic expansions; rewritten on every call
// before they are read.
struct ExpansionWork {
  // bgrat fills slot n - 1 for n = 1 to 30, so these sizes and its loop limit go together.
  double c[30], d[30];                     // bgrat
  // basym works on n and n + 1 in one pass, up to n = 20, so its highest index is 20 and it needs
  // 21 slots. Raising kNum there means enlarging these.
  double a0[21], b0[21], c21[21], d21[21];  // basym
};
ExpansionWork work;

// Coefficients of the Stirling correction shared by gamln, algdiv and bcorr.
constexpr double kC0 = .833333333333333e-01, kC1 = -.277777777760991e-02,
                 kC2 = .793650666825390e-03, kC3 = -.595202931351870e-03,
                 kC4 = .837308034031215e-03, kC5 = -.165322962780713e-02;

// DEL(b) - DEL(a + b) for the Stirling remainder DEL, with h = a/b or b/a.
// x, c as set up by the callers; b the larger of the arguments seen by the
// series (s_n = (1 - x^n)/(1 - x)).
double del_difference(double x, double c, double b) {
  // Each sum is nested in the next one: s5 = 1 + x + x^2 s3 and so on, which avoids dividing by 1
  // - x. With x = 0.5, s3 = 1.75 and s5 = 1.9375, the same as (1 - 1/32) / 0.5.
  const double x2 = x * x;
  const double s3 = 1.0 + (x + x2);
  const double s5 = 1.0 + (x + x2 * s3);
  const double s7 = 1.0 + (x + x2 * s5);
  const double s9 = 1.0 + (x + x2 * s7);
  const double s11 = 1.0 + (x + x2 * s9);
  // The reciprocal is squared rather than b, so a huge b cannot overflow; t then merely goes to 0
  // and w to kC0.
  const double t = (1.0 / b) * (1.0 / b);
  double w = ((((kC5 * s11 * t + kC4 * s9) * t + kC3 * s7) * t + kC2 * s5) * t +
              kC1 * s3) * t + kC0;
  // The callers pass x = b/(a + b) and c = a/(a + b) = 1 - x, so c/b is 1/b - 1/(a + b), the
  // common factor of all the terms. For a = 2, b = 8 it is 0.2/8 = 0.025 = 1/8 - 1/10.
  return w * (c / b);
}

// ln x and ln y, y = 1 - x, choosing the accurate form near either end.
void log_pair(double x, double y, double& lnx, double& lny) {
  // With x small, y is so near 1 that its stored value has lost digits of x. For x = 1e-20, y may
  // be exactly 1 and log(y) 0, while alnrel(-x) still gives -1e-20.
  if (x <= 0.375) {
    lnx = std::log(x);
    lny = alnrel(-x);
  } else if (y <= 0.375) {
    lnx = alnrel(-y);
    lny = std::log(y);
  } else {
    lnx = std::log(x);
    lny = std::log(y);
  }
}

// (a + b) / Gamma(a + b + 1) = 1 / Gamma(a + b), from gam1 for a + b <= 2.
double apb_factor(double a, double b) {
  const double apb = a + b;
  // gam1 gives 1/Gamma(s + 1) - 1 but only takes arguments up to 1.5. Above 1 it is therefore
  // called one lower, and the division by apb makes up for the shift, so both branches yield
  // 1/Gamma(apb + 1). At apb = 2, gam1(1) = 0 and the result is 0.5 = 1/Gamma(3).
  if (apb > 1.0) return (1.0 + gam1(apb - 1.0)) / apb;
  return 1.0 + gam1(apb);
}

// For a0 < 1 < b0 < 8: 1 / Beta(a0, b0) = a0 exp(-u) factor, with b0 brought
// down into (0, 1] by the recurrence of the gamma function.
struct SmallAModerateB {
  // The caller still has to multiply by a0; u stays a logarithm so that it can be joined with the
  // caller's own exponent before exp is taken.
  double u, factor;
};
SmallAModerateB reduce_b(double a0, double b0) {
  double u = gamln1(a0);
  const int n = static_cast<int>(b0 - 1.0);
  if (n >= 1) {
    double c = 1.0;
    // Each step lowers b0 by one and collects b0/(a0 + b0), the factor by which Beta changes. For
    // b0 = 3.5, n = 2 and c = 2.5/(a0 + 2.5) * 1.5/(a0 + 1.5), leaving b0 = 1.5.
    for (int i = 1; i <= n; ++i) {
      b0 -= 1.0;
      c *= b0 / (a0 + b0);
    }
    u = std::log(c) + u;
  }
  // The loop leaves b0 in [1, 2), so this puts it in [0, 1). That is inside the range of gam1 and,
  // as a0 < 1, keeps a0 + b0 below 2 for apb_factor.
  b0 -= 1.0;
  return {u, (1.0 + gam1(b0)) / apb_factor(a0, b0)};
}

// Common core of brcomp (mu = 0, plain exp) and brcmp1 (exp(mu + z)).
double brcomp_core(bool scaled, int32_t mu, double a, double b, double x, double y) {
  auto ex = [&](double z) { return scaled ? esum(mu, z) : std::exp(z); };
  constexpr double kConst = .398942280401433;  // 1/sqrt(2 pi)
  const double a0 = std::min(a, b);
  if (a0 < 8.0) {
    double lnx, lny;
    log_pair(x, y, lnx, lny);
    double z = a * lnx + b * lny;
    // The power product and Beta may each be out of range while their quotient is not, so they are
    // combined as logarithms and exp is taken once.
    if (a0 >= 1.0) return ex(z - betaln(a, b));
    const double b0 = std::max(a, b);
    if (b0 >= 8.0) {
      // u is ln(a0 Beta(a0, b0)). Keeping a0 outside as a plain factor avoids the large logarithm
      // that a tiny a0 would bring into the exponent.
      const double u = gamln1(a0) + algdiv(a0, b0);
      return a0 * ex(z - u);
    }
    if (b0 > 1.0) {
      const SmallAModerateB r = reduce_b(a0, b0);
      return a0 * ex(z - r.u) * r.factor;
    }
    // Both arguments at most 1.
    const double r = ex(z);
    if (r == 0.0) return 0.0;
    const double c = (1.0 + gam1(a)) * (1.0 + gam1(b)) / apb_factor(a, b);
    // c is Gamma(a + b + 1) / (Gamma(a + 1) Gamma(b + 1)), so 1/Beta is c a b/(a + b), written
    // here as a0 c/(1 + a0/b0). For a = b = 1, c = 2 and the factor is 2/2 = 1.
    return r * (a0 * c) / (1.0 + a0 / b0);
  }
  // a >= 8 and b >= 8.
  double h, x0, y0, lambda;
  // x0 = a/(a + b) and y0 = b/(a + b) are where the integrand's power product peaks, and lambda =
  // (a + b)(x0 - x) measures the distance from there. Dividing by the larger argument keeps h at
  // most 1. For a = 10, b = 30, x = 0.2: x0 = 0.25 and lambda = 2.
  if (a <= b) {
    h = a / b;
    x0 = h / (1.0 + h);
    y0 = 1.0 / (1.0 + h);
    lambda = a - (a + b) * x;
  } else {
    h = b / a;
    x0 = 1.0 / (1.0 + h);
    y0 = h / (1.0 + h);
    lambda = (a + b) * y - b;
  }
  // With e = -lambda/a, 1 + e equals x/x0, so both forms of u are e - ln(1 + e). rlog1 serves the
  // smaller e, where the subtraction would cancel; the second pair does the same for y/y0 with
  // lambda/b.
  double e = -lambda / a;
  const double u = std::fabs(e) > 0.6 ? e - std::log(x / x0) : rlog1(e);
  e = lambda / b;
  const double v = std::fabs(e) > 0.6 ? e - std::log(y / y0) : rlog1(e);
  const double z = ex(-(a * u + b * v));
  // This is the Stirling form of 1/Beta: b x0 is a b/(a + b), and bcorr supplies what the leading
  // Stirling terms leave out.
  return kConst * std::sqrt(b * x0) * z * std::exp(-bcorr(a, b));
}

}  // namespace

// ---------------------------------------------------------------------------
// The ratio.

void bratio(const double& a, const double& b, const double& x, const double& y,
            double& w, double& w1, int32_t& ierr) {
  double eps = dpmpar(1);
  // Both results are zeroed before the checks, so a return with ierr from 1 to 7 leaves w = w1 =
  // 0.
  w = 0.0;
  w1 = 0.0;
  // Negated tests so that NaN arguments are input errors.
  if (!(a >= 0.0 && b >= 0.0)) { ierr = 1; return; }
  if (a == 0.0 && b == 0.0) { ierr = 2; return; }
  if (!(x >= 0.0 && x <= 1.0)) { ierr = 3; return; }
  if (!(y >= 0.0 && y <= 1.0)) { ierr = 4; return; }
  // The caller passes both x and y so that the smaller one keeps its full precision; they must add
  // up to 1 within 3 eps. Taking away 1 in two halves is the style used throughout for differences
  // from 1.
  const double z = ((x + y) - 0.5) - 0.5;
  if (std::fabs(z) > 3.0 * eps) { ierr = 5; return; }

  ierr = 0;
  // At an end point the ratio is 0 or 1 whatever the parameters, unless the parameter belonging to
  // that end is 0 too; then it is undefined and ierr becomes 6 or 7.
  if (x == 0.0) {
    if (a == 0.0) { ierr = 6; return; }
    w = 0.0; w1 = 1.0;
    return;
  }
  if (y == 0.0) {
    if (b == 0.0) { ierr = 7; return; }
    w = 1.0; w1 = 0.0;
    return;
  }
  // By now 0 < x < 1 and a and b are not both 0. With a = 0 the whole mass sits at 0 and w is 1;
  // with b = 0 it sits at 1 and w is 0.
  if (a == 0.0) { w = 1.0; w1 = 0.0; return; }
  if (b == 0.0) { w = 0.0; w1 = 1.0; return; }

  eps = std::max(eps, 1e-15);
  // For two tiny parameters the mass splits between the ends in proportion b : a and x no longer
  // matters. With a = 1e-19 and b = 3e-19, w = 0.75.
  if (std::max(a, b) < 1e-3 * eps) {
    w = b / (a + b);
    w1 = a / (a + b);
    return;
  }

  enum class Method { Fpser, Apser, Bpser, BpserSwap, Bfrac, BupBgrat, Bgrat,
                      BupSeries, Basym };
  Method method;
  bool swapped = false;
  double a0 = a, b0 = b, x0 = x, y0 = y, lambda = 0.0;
  int32_t n = 0;
  // Uses I_x(a, b) = 1 - I_y(b, a). From here on w stands for the ratio of the swapped problem,
  // and the exchange at the end of the function undoes it. The assignments read the untouched
  // inputs a, b, x, y, so their order does not matter.
  auto swap_roles = [&] {
    swapped = true;
    a0 = b; b0 = a; x0 = y; y0 = x;
  };

  if (std::min(a0, b0) <= 1.0) {
    // a0 <= 1 or b0 <= 1.
    if (x > 0.5) swap_roles();
    // The order of these tests matters: the first two take the cases where one parameter is
    // negligible beside the other, before the series further down are considered. x0 is at most
    // about 0.5 here.
    if (b0 < std::min(eps, eps * a0)) {
      method = Method::Fpser;
    } else if (a0 < std::min(eps, eps * b0) && b0 * x0 <= 1.0) {
      method = Method::Apser;
    } else if (std::max(a0, b0) <= 1.0) {
      // A small x0^a0 means the direct series is used; close to 1, the complement is formed
      // instead. With a0 = 0.1, b0 = 0.5: x0 = 0.2 gives 0.851 and Bpser, while x0 = 0.4 gives
      // 0.912 and, as x0 >= 0.3, BpserSwap.
      if (a0 >= std::min(0.2, b0) || std::pow(x0, a0) <= 0.9) method = Method::Bpser;
      else if (x0 >= 0.3) method = Method::BpserSwap;
      else { n = 20; method = Method::BupBgrat; }
    } else {
      // b0 <= 1 meets the condition of bpser at once. Further down, bgrat needs its first
      // argument, here b0, to be at least 15: above 15 it is used directly, otherwise bup first
      // raises b0 by n = 20.
      if (b0 <= 1.0) method = Method::Bpser;
      else if (x0 >= 0.3) method = Method::BpserSwap;
      else if (x0 < 0.1 && std::pow(x0 * b0, a0) <= 0.7) method = Method::Bpser;
      else if (b0 > 15.0) method = Method::Bgrat;
      else { n = 20; method = Method::BupBgrat; }
    }
  } else {
    // a0 > 1 and b0 > 1.
    lambda = a > b ? (a + b) * y - b : a - (a + b) * x;
    // A negative lambda means x lies above a/(a + b). Exchanging the roles flips its sign, so
    // afterwards lambda is not negative, as bfrac and basym expect.
    if (lambda < 0.0) {
      swap_roles();
      lambda = std::fabs(lambda);
    }
    // From b0 = 40 on, the smaller parameter decides: at most 100, or lambda above 3 percent of
    // it, selects the continued fraction, otherwise the asymptotic expansion. For a = 200, b =
    // 150, x = 0.57, lambda is 0.5 against a limit of 4.5, so Basym is chosen.
    if (b0 < 40.0 && b0 * x0 <= 0.7) method = Method::Bpser;
    else if (b0 < 40.0) method = Method::BupSeries;
    else if (a0 > b0) method = (b0 <= 100.0 || lambda > 0.03 * b0) ? Method::Bfrac : Method::Basym;
    else method = (a0 <= 100.0 || lambda > 0.03 * a0) ? Method::Bfrac : Method::Basym;
  }

  // Each method forms one of the two ratios (the smaller as a rule); the other
  // is its complement.
  bool formed_w = true;
  switch (method) {
    case Method::Fpser:
      w = fpser(a0, b0, x0, eps);
      break;
    case Method::Apser:
      w1 = apser(a0, b0, x0, eps);
      formed_w = false;
      break;
    case Method::Bpser:
      w = bpser(a0, b0, x0, eps);
      break;
    case Method::BpserSwap:
      w1 = bpser(b0, a0, y0, eps);
      formed_w = false;
      break;
    case Method::Bfrac:
      w = bfrac(a0, b0, x0, y0, lambda, 15.0 * eps);
      break;
    case Method::BupBgrat:
    case Method::Bgrat:
      if (method == Method::BupBgrat) {
        // bup gives the drop from I_y0(b0, a0) to I_y0(b0 + 20, a0), and bgrat then adds the
        // latter ratio to w1. b0 must therefore be raised between the two calls.
        w1 = bup(b0, a0, y0, x0, n, eps);
        b0 += n;
      }
      // bgrat adds to w1 instead of setting it. For plain Bgrat it relies on the 0 stored at the
      // start of the function. Its ierr goes straight to the caller.
      bgrat(b0, a0, y0, x0, w1, eps, ierr);
      formed_w = false;
      break;
    case Method::BupSeries: {
      // Splits b0 into n whole steps and a rest in (0, 1]. 5.3 becomes n = 5 and 0.3; 5 would
      // leave a rest of 0, which is no usable parameter, so it becomes n = 4 and 1.
      n = static_cast<int32_t>(b0);
      b0 -= n;
      if (b0 == 0.0) {
        n -= 1;
        b0 = 1.0;
      }
      // With b0 now the rest, this is I_x0(a0, b0 + n) - I_x0(a0, b0), by the symmetry of the
      // ratio. What follows adds I_x0(a0, b0), either from the series or through bgrat.
      w = bup(b0, a0, y0, x0, n, eps);
      if (x0 <= 0.7) {
        w += bpser(a0, b0, x0, eps);
      } else {
        // bgrat needs a0 of at least 15, so a smaller a0 is raised by 20 and the difference this
        // makes is added to w first.
        if (a0 <= 15.0) {
          n = 20;
          w += bup(a0, b0, x0, y0, n, eps);
          a0 += n;
        }
        bgrat(a0, b0, x0, y0, w, eps, ierr);
      }
      break;
    }
    case Method::Basym:
      w = basym(a0, b0, lambda, 100.0 * eps);
      break;
  }
  // The complement is taken before the swap is undone, so w and w1 are both in terms of a0, b0, x0
  // up to here.
  if (formed_w) w1 = 0.5 + (0.5 - w);
  else w = 0.5 + (0.5 - w1);
  if (swapped) std::swap(w, w1);
}

// ---------------------------------------------------------------------------
// Series, continued fraction and expansions.

double fpser(const double& a, const double& b, const double& x, const double& eps) {
  // I_x(a, b) for b < min(eps, eps a) and x <= 0.5.
  double result = 1.0;
  // For smaller a, x^a is 1 to working precision and the factor stays at 1. Otherwise exponents
  // below dxparg(1) return 0 instead of calling exp.
  if (a > 1e-3 * eps) {
    const double t = a * std::log(x);
    if (t < dxparg(1)) return 0.0;
    result = std::exp(t);
  }
  // 1/Beta(a, b) = b here.
  result = (b / a) * result;
  // The sum is multiplied by a at the end, so a term counts only while a times it exceeds eps.
  const double tol = eps / a;
  double an = a + 1.0;
  double t = x;
  double s = t / an;
  double c;
  do {
    an += 1.0;
    t *= x;
    c = t / an;
    s += c;
  } while (std::fabs(c) > tol);
  return result * (1.0 + a * s);
}

double apser(const double& a, const double& b, const double& x, const double& eps) {
  // I_{1-x}(b, a) for a <= min(eps, eps b), b x <= 1 and x <= 0.5.
  constexpr double g = .577215664901533;  // Euler's constant
  const double bx = b * x;
  double t = x - bx;
  // For large b, psi(b) is ln b to working precision, so ln x + psi(b) merges into ln(b x). With
  // eps = 1e-15 the change comes at b = 2e13.
  const double c = b * eps <= 2e-2 ? std::log(x) + psi(b) + g + t
                                   : std::log(bx) + g + t;
  const double tol = 5.0 * eps * std::fabs(c);
  double j = 1.0, s = 0.0, aj;
  do {
    j += 1.0;
    t *= x - bx / j;
    aj = t / j;
    s += aj;
  } while (std::fabs(aj) > tol);
  return -a * (c + s);
}

double bpser(const double& a, const double& b, const double& x, const double& eps) {
  // Power series for I_x(a, b) when b <= 1 or b x <= 0.7.
  if (x == 0.0) return 0.0;
  double result;
  const double a0 = std::min(a, b);
  if (a0 >= 1.0) {
    // In all the branches, result becomes x^a / (a Beta(a, b)), the leading term of the series;
    // they differ only in how Beta is obtained without overflow or cancellation.
    result = std::exp(a * std::log(x) - betaln(a, b)) / a;
  } else {
    const double b0 = std::max(a, b);
    if (b0 >= 8.0) {
      const double u = gamln1(a0) + algdiv(a0, b0);
      // exp(-u) is 1/(a0 Beta), with a0 the smaller parameter. The factor a0/a turns it into 1/(a
      // Beta), and is 1 when a is the smaller one.
      result = (a0 / a) * std::exp(a * std::log(x) - u);
    } else if (b0 > 1.0) {
      const SmallAModerateB r = reduce_b(a0, b0);
      result = std::exp(a * std::log(x) - r.u) * (a0 / a) * r.factor;
    } else {
      result = std::pow(x, a);
      if (result == 0.0) return 0.0;
      const double c = (1.0 + gam1(a)) * (1.0 + gam1(b)) / apb_factor(a, b);
      result *= c * (b / (a + b));
    }
  }
  if (result == 0.0 || a <= 0.1 * eps) return result;

  double sum = 0.0, n = 0.0, c = 1.0, w;
  const double tol = eps / a;
  do {
    n += 1.0;
    // c carries the product of (1 - b/i) x for i up to n. For b = 1 the first factor is 0, the
    // loop ends after one pass and the result is x^a, the exact ratio.
    c *= (0.5 + (0.5 - b / n)) * x;
    w = c / (a + n);
    sum += w;
  } while (std::fabs(w) > tol);
  return result * (1.0 + a * sum);
}

double bup(const double& a, const double& b, const double& x, const double& y,
           const int32_t& n, const double& eps) {
  // I_x(a, b) - I_x(a + n, b) for a positive integer n.
  const double apb = a + b;
  const double ap1 = a + 1.0;
  int32_t mu = 0;
  double d = 1.0;
  // brcmp1 multiplies its result by exp(mu), and d, the first term of the sum, starts at exp(-mu).
  // The two cancel in the final product; changing only one of them would scale the result.
  if (n != 1 && a >= 1.0 && apb >= 1.1 * ap1) {
    // Scale by exp(-mu) so that the leading factor cannot underflow.
    mu = std::min(static_cast<int32_t>(std::fabs(dxparg(1))),
                  static_cast<int32_t>(dxparg(0)));
    d = std::exp(-static_cast<double>(mu));
  }
  double result = brcmp1(mu, a, b, x, y) / a;
  if (n == 1 || result == 0.0) return result;

  const int32_t nm1 = n - 1;
  double w = d;
  // k: index of the largest term.
  int32_t k = 0;
  if (b > 1.0) {
    if (y <= 1e-4) {
      k = nm1;
    } else {
      // Term i is at least as large as the one before it while i <= r. With a = 2, b = 11 and x =
      // y = 0.5, r = 8: the factor at i = 8 is 20/10 * 0.5 = 1, and at i = 9 it is 21/11 * 0.5,
      // below 1. The branch for tiny y avoids this division.
      const double r = (b - 1.0) * x / y - a;
      // r is compared with nm1 before the conversion, so a huge r never reaches the cast to int.
      if (r >= 1.0) k = r < nm1 ? static_cast<int32_t>(r) : nm1;
    }
  }
  // The increasing terms.
  for (int32_t i = 1; i <= k; ++i) {
    const double l = i - 1;
    d = ((apb + l) / (ap1 + l)) * x * d;
    w += d;
  }
  // The remaining terms, until they no longer count.
  for (int32_t i = k + 1; i <= nm1; ++i) {
    const double l = i - 1;
    d = ((apb + l) / (ap1 + l)) * x * d;
    w += d;
    // The stopping test is used only here, past the largest term. Among rising terms a small early
    // one could end the sum before the terms that matter.
    if (d <= eps * w) break;
  }
  return result * w;
}

double bfrac(const double& a, const double& b, const double& x, const double& y,
             const double& lambda, const double& eps) {
  // Continued fraction for I_x(a, b), a, b > 1, lambda = (a + b) y - b.
  double result = brcomp(a, b, x, y);
  if (result == 0.0) return 0.0;
  const double c = 1.0 + lambda;
  const double c0 = b / a;
  const double c1 = 1.0 + 1.0 / a;
  const double yp1 = y + 1.0;
  double n = 0.0, p = 1.0, s = a + 1.0;
  double an = 0.0, bn = 1.0, anp1 = 1.0, bnp1 = c / c1;
  // an/bn and anp1/bnp1 are two successive convergents, and r starts as the current one, anp1/bnp1
  // = c1/c.
  double r = c1 / c;
  for (;;) {
    n += 1.0;
    double t = n / a;
    const double w = n * (b - n) * x;
    double e = a / s;
    const double alpha = (p * (p + c0) * e * e) * (w * x);
    e = (1.0 + t) / (c1 + t + t);
    const double beta = n + w / s + e * (c + n * yp1);
    p = 1.0 + t;
    s += 2.0;
    t = alpha * an + beta * anp1;
    an = anp1;
    anp1 = t;
    t = alpha * bn + beta * bnp1;
    bn = bnp1;
    bnp1 = t;
    const double r0 = r;
    r = anp1 / bnp1;
    // Written as a negation so that a NaN ends the loop too.
    if (!(std::fabs(r - r0) > eps * r)) break;
    // Rescale.
    an /= bnp1;
    bn /= bnp1;
    // Numerators and denominators are divided by the same bnp1, which leaves the convergents as
    // they are and keeps the numbers from growing. an and bn have to come first, while bnp1 still
    // holds the old denominator; anp1/bnp1 is already in r.
    anp1 = r;
    bnp1 = 1.0;
  }
  return result * r;
}

void bgrat(const double& a, const double& b, const double& x, const double& y,
           double& w, const double& eps, int32_t& ierr) {
  // Asymptotic expansion of I_x(a, b) for a >= 15 and b <= 1, added to w.
  const double bm1 = (b - 0.5) - 0.5;
  const double nu = a + 0.5 * bm1;
  const double lnx = y <= 0.375 ? alnrel(-y) : std::log(x);
  const double z = -nu * lnx;
  // Every error return comes before the addition at the end, so w keeps the value it was passed
  // with.
  if (b * z == 0.0) { ierr = 9; return; }

  // r = exp(-z) z^b / Gamma(b)
  double r = b * (1.0 + gam1(b)) * std::exp(b * std::log(z));
  // The two exponentials together are exp(nu ln x) = exp(-z).
  r = r * std::exp(a * lnx) * std::exp(0.5 * bm1 * lnx);
  double u = algdiv(b, a) + b * std::log(nu);
  // Turns r into Gamma(a + b) / (Gamma(a) nu^b) times itself, the common factor of the expansion.
  // algdiv gives the logarithm of the inverse gamma ratio.
  u = r * std::exp(-u);
  if (u == 0.0) { ierr = 9; return; }
  double q = 0.0;
  grat1(b, z, r, nullptr, &q, eps);

  const double v = 0.25 * (1.0 / nu) * (1.0 / nu);
  const double t2 = 0.25 * lnx * lnx;
  // The part of the ratio already in w, in units of u. It lets the loop stop once a term is small
  // against the final total and not just against this sum.
  const double l = w / u;
  double j = q / r;
  double sum = j;
  double t = 1.0, cn = 1.0, n2 = 0.0;
  double* c = work.c;
  double* d = work.d;
  for (int n = 1; n <= 30; ++n) {
    const double bp2n = b + n2;
    j = (bp2n * (bp2n + 1.0) * j + (z + bp2n + 1.0) * t) * v;
    n2 += 2.0;
    t *= t2;
    // cn becomes 1/(2n + 1)!: 1/6 for n = 1, then 1/6 / (4 * 5) = 1/120 for n = 2.
    cn /= n2 * (n2 + 1.0);
    c[n - 1] = cn;
    double s = 0.0;
    // coef runs through i b - n for i = 1, 2 and so on, so d of order n is built from all the
    // earlier c and d. None of these slots can be skipped or filled out of order.
    double coef = b - n;
    for (int i = 1; i <= n - 1; ++i) {
      s += coef * c[i - 1] * d[n - i - 1];
      coef += b;
    }
    d[n - 1] = bm1 * cn + s / n;
    const double dj = d[n - 1] * j;
    sum += dj;
    if (!(sum > 0.0)) { ierr = 9; return; }
    if (std::fabs(dj) <= 15.0 * eps * (sum + l)) break;
  }
  ierr = 0;
  w += u * sum;
}

double basym(const double& a, const double& b, const double& lambda, const double& eps) {
  // Asymptotic expansion of I_x(a, b) for large a and b, lambda >= 0.
  constexpr int kNum = 20;                       // must be even
  constexpr double e0 = 1.12837916709551;        // 2/sqrt(pi)
  constexpr double e1 = .353553390593274;        // 2^(-3/2)
  double* a0 = work.a0;
  double* b0 = work.b0;
  double* c = work.c21;
  double* d = work.d21;

  double h, r0, r1, w0;
  if (a < b) {
    h = a / b;
    r0 = 1.0 / (1.0 + h);
    r1 = (b - a) / b;
    w0 = 1.0 / std::sqrt(a * (1.0 + h));
  } else {
    h = b / a;
    r0 = 1.0 / (1.0 + h);
    r1 = (b - a) / a;
    w0 = 1.0 / std::sqrt(b * (1.0 + h));
  }
  // f is 0 at lambda = 0 and grows with the distance from the peak; exp(-f) is the main decay, and
  // when it underflows the ratio is 0.
  const double f = a * rlog1(-lambda / a) + b * rlog1(lambda / b);
  const double t = std::exp(-f);
  if (t == 0.0) return 0.0;
  const double z0 = std::sqrt(f);
  // z equals sqrt(2 f) and z2 is its square, so znm1 and zn gain two powers of z in each pass of
  // the main loop.
  const double z = 0.5 * (z0 / e1);
  const double z2 = f + f;

  a0[0] = (2.0 / 3.0) * r1;
  c[0] = -0.5 * a0[0];
  d[0] = -c[0];
  // erfc1 is asked for the scaled form exp(f) erfc(sqrt(f)) because exp(-f) is applied once, as t,
  // in the return value.
  double j0 = (0.5 / e0) * erfc1(1, z0);
  double j1 = e1;
  double sum = j0 + d[0] * w0 * j1;

  double s = 1.0, h2 = h * h, hn = 1.0, w = w0, znm1 = z, zn = z2;
  for (int n = 2; n <= kNum; n += 2) {
    hn *= h2;
    a0[n - 1] = 2.0 * r0 * (1.0 + h * hn) / (n + 2.0);
    const int np1 = n + 1;
    s += hn;
    // Both coefficients of the pair must be set before the inner loop, as its second round, i = n
    // + 1, reads this one.
    a0[np1 - 1] = 2.0 * r1 * s / (n + 3.0);

    for (int i = n; i <= np1; ++i) {
      const double r = -0.5 * (i + 1.0);
      b0[0] = r * a0[0];
      for (int m = 2; m <= i; ++m) {
        double bsum = 0.0;
        for (int jj = 1; jj <= m - 1; ++jj) {
          const int mmj = m - jj;
          bsum += (jj * r - mmj) * a0[jj - 1] * b0[mmj - 1];
        }
        b0[m - 1] = r * a0[m - 1] + bsum / m;
      }
      c[i - 1] = b0[i - 1] / (i + 1.0);
      double dsum = 0.0;
      for (int jj = 1; jj <= i - 1; ++jj) dsum += d[i - jj - 1] * c[jj - 1];
      d[i - 1] = -(dsum + c[i - 1]);
    }

    // j0 and j1 step over two orders at a time, one for even and one for odd terms, and use znm1
    // and zn before these are advanced.
    j0 = e1 * znm1 + (n - 1.0) * j0;
    j1 = e1 * zn + n * j1;
    znm1 *= z2;
    zn *= z2;
    w *= w0;
    const double t0 = d[n - 1] * w * j0;
    // w gains one more factor w0 before each term, so d of index n is paired with w0^n and the
    // next with w0^(n + 1).
    w *= w0;
    const double t1 = d[np1 - 1] * w * j1;
    sum += t0 + t1;
    if (std::fabs(t0) + std::fabs(t1) <= eps * sum) break;
  }
  const double u = std::exp(-bcorr(a, b));
  return e0 * t * u * sum;
}

double brcomp(const double& a, const double& b, const double& x, const double& y) {
  // x^a y^b / Beta(a, b)
  if (x == 0.0 || y == 0.0) return 0.0;
  return brcomp_core(false, 0, a, b, x, y);
}

double brcmp1(const int32_t& mu, const double& a, const double& b, const double& x,
              const double& y) {
  // exp(mu) x^a y^b / Beta(a, b)
  return brcomp_core(true, mu, a, b, x, y);
}

// ---------------------------------------------------------------------------
// Incomplete gamma ratio for small a.

void grat1(const double& a, const double& x, const double& r, double* p, double* q,
           const double& eps) {
  // Either output pointer may be null; bgrat asks for q only.
  auto put = [&](double pv, double qv) {
    if (p) *p = pv;
    if (q) *q = qv;
  };
  if (a * x == 0.0) {
    if (x <= a) put(0.0, 1.0);
    else put(1.0, 0.0);
    return;
  }
  // For a = 1/2 the ratio P is erf(sqrt(x)). The smaller of P and Q is computed directly, so its
  // digits do not vanish in a subtraction from 1.
  if (a == 0.5) {
    if (x < 0.25) {
      const double pv = erf(std::sqrt(x));
      put(pv, 0.5 + (0.5 - pv));
    } else {
      const double qv = erfc1(0, std::sqrt(x));
      put(0.5 + (0.5 - qv), qv);
    }
    return;
  }
  if (x < 1.1) {
    // Taylor series for P(a, x)/x^a.
    double an = 3.0, c = x, sum = x / (a + 3.0), t;
    const double tol = 3.0 * eps / (a + 1.0);
    do {
      an += 1.0;
      c = -c * (x / an);
      t = c / (a + an);
      sum += t;
    } while (std::fabs(t) > tol);
    // The first two terms of the series are written out here; sum holds the rest, scaled by 6. P
    // is then x^a g (1 - j) with g = 1/Gamma(a + 1).
    const double j = a * x * ((sum / 6.0 - 0.5 / (a + 2.0)) * x + 1.0 / (a + 1.0));
    const double z = a * std::log(x);
    const double h = gam1(a);
    const double g = 1.0 + h;
    const bool direct = x < 0.25 ? z <= -.13394 : a >= x / 2.59;
    if (direct) {
      const double w = std::exp(z);
      const double pv = w * g * (0.5 + (0.5 - j));
      put(pv, 0.5 + (0.5 - pv));
      return;
    }
    // Q = 1 - x^a g (1 - j), rearranged with x^a = 1 + l and g = 1 + h so that the ones cancel
    // algebraically. rexp and gam1 deliver l and h without the loss a direct subtraction would
    // bring.
    const double l = rexp(z);
    const double w = 0.5 + (0.5 + l);
    const double qv = (w * j - l) * g - h;
    // Rounding can push a tiny Q below 0; it is then set to 0 and P to 1.
    if (qv < 0.0) put(1.0, 0.0);
    else put(0.5 + (0.5 - qv), qv);
    return;
  }
  // Continued fraction.
  double a2nm1 = 1.0, a2n = 1.0, b2nm1 = x, b2n = x + (1.0 - a), c = 1.0;
  double am0, an0;
  do {
    // The odd and even convergents am0 and an0 are formed in turn, and the loop ends when they
    // agree. r, the caller's exp(-x) x^a / Gamma(a), is used on this path only.
    a2nm1 = x * a2n + c * a2nm1;
    b2nm1 = x * b2n + c * b2nm1;
    am0 = a2nm1 / b2nm1;
    c += 1.0;
    const double cma = c - a;
    a2n = a2nm1 + cma * a2n;
    b2n = b2nm1 + cma * b2n;
    an0 = a2n / b2n;
  } while (std::fabs(an0 - am0) >= 8.0 * eps * an0);
  const double qv = r * an0;
  put(0.5 + (0.5 - qv), qv);
}

// ---------------------------------------------------------------------------
// Elementary helpers.

double rlog1(const double& x) {
  // x - ln(1 + x)
  constexpr double a = .566749439387324e-01, b = .456512608815524e-01;
  constexpr double p0 = .333333333333333e+00, p1 = -.224696413112536e+00,
                   p2 = .620886815375787e-02;
  constexpr double q1 = -.127408923933623e+01, q2 = .354508718369557e+00;
  if (x < -0.39 || x > 0.57) {
    const double w = (x + 0.5) + 0.5;
    return x - std::log(w);
  }
  double h, w1;
  // The middle range is reached by shifting: 1 + x = 0.7 (1 + h) here and 1 + h = 0.75 (1 + x) in
  // the next branch, with w1 making up the difference. x = -0.3 gives h = 0, and x = 0.5 gives h =
  // 0.125.
  if (x < -0.18) {
    h = (x + 0.3) / 0.7;
    w1 = a - h * 0.3;
  } else if (x > 0.18) {
    h = 0.75 * x - 0.25;
    w1 = b + h / 3.0;
  } else {
    h = x;
    w1 = 0.0;
  }
  const double r = h / (h + 2.0);
  const double t = r * r;
  const double w = ((p2 * t + p1) * t + p0) / ((q2 * t + q1) * t + 1.0);
  return 2.0 * t * (1.0 / (1.0 - r) - r * w) + w1;
}

double gam1(const double& a) {
  // 1/Gamma(a + 1) - 1 for -0.5 <= a <= 1.5
  static constexpr double p[7] = {.577215664901533e+00, -.409078193005776e+00,
                                  -.230975380857675e+00, .597275330452234e-01,
                                  .766968181649490e-02, -.514889771323592e-02,
                                  .589597428611429e-03};
  static constexpr double q[5] = {.100000000000000e+01, .427569613095214e+00,
                                  .158451672430138e+00, .261132021441447e-01,
                                  .423244297896961e-02};
  static constexpr double r[9] = {-.422784335098468e+00, -.771330383816272e+00,
                                  -.244757765222226e+00, .118378989872749e+00,
                                  .930357293360349e-03,  -.118290993445146e-01,
                                  .223047661158249e-02,  .266505979058923e-03,
                                  -.132674909766242e-03};
  constexpr double s1 = .273076135303957e+00, s2 = .559398236957378e-01;
  double t = a;
  const double d = a - 0.5;
  // Above 0.5 the polynomials work on t = a - 1, so t stays within -0.5 to 0.5, and the division
  // by a below undoes the shift. For a = 1.2, t = 0.2. The result is exactly 0 at a = 0 and a = 1.
  if (d > 0.0) t = d - 0.5;
  if (t == 0.0) return 0.0;
  if (t > 0.0) {
    const double top = (((((p[6] * t + p[5]) * t + p[4]) * t + p[3]) * t + p[2]) * t +
                        p[1]) * t + p[0];
    const double bot = (((q[4] * t + q[3]) * t + q[2]) * t + q[1]) * t + 1.0;
    const double w = top / bot;
    if (d > 0.0) return (t / a) * ((w - 0.5) - 0.5);
    return a * w;
  }
  const double top = (((((((r[8] * t + r[7]) * t + r[6]) * t + r[5]) * t + r[4]) * t +
                        r[3]) * t + r[2]) * t + r[1]) * t + r[0];
  const double bot = (s2 * t + s1) * t + 1.0;
  const double w = top / bot;
  if (d > 0.0) return t * w / a;
  return a * ((w + 0.5) + 0.5);
}

double gamln1(const double& a) {
  // ln Gamma(1 + a) for -0.2 <= a <= 1.25
  constexpr double p0 = .577215664901533e+00, p1 = .844203922187225e+00,
                   p2 = -.168860593646662e+00, p3 = -.780427615533591e+00,
                   p4 = -.402055799310489e+00, p5 = -.673562214325671e-01,
                   p6 = -.271935708322958e-02;
  constexpr double q1 = .288743195473681e+01, q2 = .312755088914843e+01,
                   q3 = .156875193295039e+01, q4 = .361951990101499e+00,
                   q5 = .325038868253937e-01, q6 = .667465618796164e-03;
  constexpr double r0 = .422784335098467e+00, r1 = .848044614534529e+00,
                   r2 = .565221050691933e+00, r3 = .156513060486551e+00,
                   r4 = .170502484022650e-01, r5 = .497958207639485e-03;
  constexpr double s1 = .124313399877507e+01, s2 = .548042109832463e+00,
                   s3 = .101552187439830e+00, s4 = .713309612391000e-02,
                   s5 = .116165475989616e-03;
  // Each branch factors out a zero of ln Gamma(1 + a), at a = 0 or at a = 1, so results near these
  // points keep their relative precision.
  if (a < 0.6) {
    const double w = ((((((p6 * a + p5) * a + p4) * a + p3) * a + p2) * a + p1) * a + p0) /
                     ((((((q6 * a + q5) * a + q4) * a + q3) * a + q2) * a + q1) * a + 1.0);
    return -a * w;
  }
  const double x = (a - 0.5) - 0.5;
  const double w = (((((r5 * x + r4) * x + r3) * x + r2) * x + r1) * x + r0) /
                   (((((s5 * x + s4) * x + s3) * x + s2) * x + s1) * x + 1.0);
  return x * w;
}

double gamln(const double& a) {
  // ln Gamma(a) for a > 0
  constexpr double d = .418938533204673;  // 0.5 (ln(2 pi) - 1)
  if (a <= 0.8) return gamln1(a) - std::log(a);
  if (a <= 2.25) return gamln1((a - 0.5) - 0.5);
  if (a < 10.0) {
    // Steps down until t - 1 fits gamln1. For a = 5.5, n = 4, w = 4.5 * 3.5 * 2.5 * 1.5 and t ends
    // at 1.5, so gamln1(0.5) completes the logarithm.
    const int n = static_cast<int>(a - 1.25);
    double t = a, w = 1.0;
    for (int i = 1; i <= n; ++i) {
      t -= 1.0;
      w *= t;
    }
    return gamln1(t - 1.0) + std::log(w);
  }
  const double t = (1.0 / a) * (1.0 / a);
  const double w = (((((kC5 * t + kC4) * t + kC3) * t + kC2) * t + kC1) * t + kC0) / a;
  return (d + w) + (a - 0.5) * (std::log(a) - 1.0);
}

double gsumln(const double& a, const double& b) {
  // ln Gamma(a + b) for 1 <= a <= 2 and 1 <= b <= 2
  const double x = a + b - 2.0;
  // The sum is Gamma(x + 2) with x in [0, 2], brought into the range of gamln1 by none, one or two
  // recurrence steps. For a = b = 1.5, x = 1 and gamln1(1) + ln 2 = ln Gamma(3).
  if (x <= 0.25) return gamln1(1.0 + x);
  if (x <= 1.25) return gamln1(x) + alnrel(x);
  return gamln1(x - 1.0) + std::log(x * (1.0 + x));
}

double betaln(const double& a0, const double& b0) {
  // ln Beta(a0, b0)
  constexpr double e = .918938533204673;  // 0.5 ln(2 pi)
  double a = std::min(a0, b0);
  double b = std::max(a0, b0);
  if (a >= 8.0) {
    const double w = bcorr(a, b);
    const double h = a / b;
    const double c = h / (1.0 + h);
    const double u = -(a - 0.5) * std::log(c);
    const double v = b * alnrel(h);
    // The smaller of u and v is subtracted first, so less is lost to rounding; algdiv does the
    // same.
    if (u > v) return (((-0.5 * std::log(b) + e) + w) - v) - u;
    return (((-0.5 * std::log(b) + e) + w) - u) - v;
  }
  if (a < 1.0) {
    if (b < 8.0) return gamln(a) + (gamln(b) - gamln(a + b));
    return gamln(a) + algdiv(a, b);
  }
  // 1 <= a < 8
  double w = 0.0;
  if (a <= 2.0) {
    if (b <= 2.0) return gamln(a) + gamln(b) - gsumln(a, b);
    if (b >= 8.0) return gamln(a) + algdiv(a, b);
  } else if (b > 1000.0) {
    // Reduction of a when b > 1000.
    const int n = static_cast<int>(a - 1.0);
    w = 1.0;
    for (int i = 1; i <= n; ++i) {
      a -= 1.0;
      // b is left out of each factor, which would otherwise be about a/b, and returns as n ln b
      // below. For a = 3.5, n = 2 and a ends at 1.5.
      w *= a / (1.0 + a / b);
    }
    return (std::log(w) - n * std::log(b)) + (gamln(a) + algdiv(a, b));
  } else {
    // Reduction of a when b <= 1000.
    const int n = static_cast<int>(a - 1.0);
    w = 1.0;
    for (int i = 1; i <= n; ++i) {
      a -= 1.0;
      const double h = a / b;
      w *= h / (1.0 + h);
    }
    // w becomes a logarithm here; on the path with a <= 2 it is still the initial 0, so the last
    // return can add it in both cases.
    w = std::log(w);
    if (b >= 8.0) return w + gamln(a) + algdiv(a, b);
  }
  // Reduction of b when b < 8.
  const int n = static_cast<int>(b - 1.0);
  // Brings b into [1, 2), the range gsumln requires; a is already within [1, 2].
  double z = 1.0;
  for (int i = 1; i <= n; ++i) {
    b -= 1.0;
    z *= b / (a + b);
  }
  return w + std::log(z) + (gamln(a) + (gamln(b) - gsumln(a, b)));
}

double algdiv(const double& a, const double& b) {
  // ln(Gamma(b) / Gamma(a + b)) for b >= 8
  double h, c, x, d;
  // Both branches give c = a/(a + b), x = b/(a + b) and d = a + b - 0.5. Only the order of the
  // operations differs, so that h never exceeds 1.
  if (a > b) {
    h = b / a;
    c = 1.0 / (1.0 + h);
    x = h / (1.0 + h);
    d = a + (b - 0.5);
  } else {
    h = a / b;
    c = h / (1.0 + h);
    x = 1.0 / (1.0 + h);
    d = b + (a - 0.5);
  }
  const double w = del_difference(x, c, b);
  const double u = d * alnrel(a / b);
  const double v = a * (std::log(b) - 1.0);
  if (u > v) return (w - v) - u;
  return (w - u) - v;
}

double bcorr(const double& a0, const double& b0) {
  // DEL(a0) + DEL(b0) - DEL(a0 + b0) for a0, b0 >= 8, DEL the Stirling remainder
  const double a = std::min(a0, b0);
  const double b = std::max(a0, b0);
  const double h = a / b;
  const double c = h / (1.0 + h);
  const double x = 1.0 / (1.0 + h);
  // Covers the larger argument and the sum; the Stirling remainder of the smaller argument is
  // added in the return.
  const double w = del_difference(x, c, b);
  const double t = (1.0 / a) * (1.0 / a);
  return (((((kC5 * t + kC4) * t + kC3) * t + kC2) * t + kC1) * t + kC0) / a + w;
}

double alnrel(const double& a) {
  // ln(1 + a)
  constexpr double p1 = -.129418923021993e+01, p2 = .405303492862024e+00,
                   p3 = -.178874546012214e-01;
  constexpr double q1 = -.162752256355323e+01, q2 = .747811014037616e+00,
                   q3 = -.845104217945565e-01;
  if (std::fabs(a) > 0.375) return std::log(1.0 + a);
  // With this t, 1 + a = (1 + t)/(1 - t), so the logarithm is an odd series in t, and w is its
  // rational fit in t^2.
  const double t = a / (a + 2.0);
  const double t2 = t * t;
  const double w = (((p3 * t2 + p2) * t2 + p1) * t2 + 1.0) /
                   (((q3 * t2 + q2) * t2 + q1) * t2 + 1.0);
  return 2.0 * t * w;
}

double esum(const int32_t& mu, const double& x) {
  // exp(mu + x), summing first where that cannot overflow or underflow
  if (x > 0.0) {
    if (mu <= 0) {
      // The exponents are added only when their signs differ and the sum keeps the sign of x. For
      // mu = -700 and x = 710 this gives exp(10), where exp(710) alone would overflow.
      const double w = mu + x;
      if (w >= 0.0) return std::exp(w);
    }
  } else if (mu >= 0) {
    const double w = mu + x;
    if (w <= 0.0) return std::exp(w);
  }
  return std::exp(static_cast<double>(mu)) * std::exp(x);
}

double rexp(const double& x) {
  // exp(x) - 1
  constexpr double p1 = .914041914819518e-09, p2 = .238082361044469e-01,
                   q1 = -.499999999085958e+00, q2 = .107141568980644e+00,
                   q3 = -.119041179760821e-01, q4 = .595130811860248e-03;
  if (std::fabs(x) <= 0.15) {
    return x * (((p2 * x + p1) * x + 1.0) /
                ((((q4 * x + q3) * x + q2) * x + q1) * x + 1.0));
  }
  if (x < 0.0) {
    // exp(-37) is about 8.5e-17, less than the spacing of doubles just below 1.
    if (x <= -37.0) return -1.0;
    return (std::exp(x) - 0.5) - 0.5;
  }
  const double w = std::exp(x);
  return w * (0.5 + (0.5 - 1.0 / w));
}

namespace {
// Rational approximations of the error function (shared by erf and erfc1).
constexpr double kErfC = .564189583547756;  // 1/sqrt(pi)
// These error function tables hold the highest power first, whereas gam1 stores its constant term
// first. The trailing 1 of the B and S denominators is added in the code.
constexpr double kErfA[5] = {.771058495001320e-04, -.133733772997339e-02,
                             .323076579225834e-01, .479137145607681e-01,
                             .128379167095513e+00};
constexpr double kErfB[3] = {.301048631703895e-02, .538971687740286e-01,
                             .375795757275549e+00};
constexpr double kErfP[8] = {-1.36864857382717e-07, 5.64195517478974e-01,
                             7.21175825088309e+00,  4.31622272220567e+01,
                             1.52989285046940e+02,  3.39320816734344e+02,
                             4.51918953711873e+02,  3.00459261020162e+02};
constexpr double kErfQ[8] = {1.00000000000000e+00, 1.27827273196294e+01,
                             7.70001529352295e+01, 2.77585444743988e+02,
                             6.38980264465631e+02, 9.31354094850610e+02,
                             7.90950925327898e+02, 3.00459260956983e+02};
constexpr double kErfR[5] = {2.10144126479064e+00, 2.62370141675169e+01,
                             2.13688200555087e+01, 4.65807828718470e+00,
                             2.82094791773523e-01};
constexpr double kErfS[4] = {9.41537750555460e+01, 1.87114811799590e+02,
                             9.90191814623914e+01, 1.80124575948747e+01};

// erf(x)/x for |x| <= 0.5, with t = x^2
double erf_small(double t) {
  const double top = (((kErfA[0] * t + kErfA[1]) * t + kErfA[2]) * t + kErfA[3]) * t +
                     kErfA[4] + 1.0;
  const double bot = ((kErfB[0] * t + kErfB[1]) * t + kErfB[2]) * t + 1.0;
  return top / bot;
}
// exp(x^2) erfc(x) for 0.5 < x <= 4
double erfc_mid(double ax) {
  double top = kErfP[0], bot = kErfQ[0];
  for (int i = 1; i < 8; ++i) {
    top = top * ax + kErfP[i];
    bot = bot * ax + kErfQ[i];
  }
  return top / bot;
}
// The large-argument rational part in t = 1/x^2.
double erfc_large_ratio(double t) {
  const double top = (((kErfR[0] * t + kErfR[1]) * t + kErfR[2]) * t + kErfR[3]) * t +
                     kErfR[4];
  const double bot = (((kErfS[0] * t + kErfS[1]) * t + kErfS[2]) * t + kErfS[3]) * t + 1.0;
  return top / bot;
}
}  // namespace

double erf(const double& x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) return x * erf_small(x * x);
  double r;
  if (ax <= 4.0) {
    r = 0.5 + (0.5 - std::exp(-x * x) * erfc_mid(ax));
  } else if (ax < 5.8) {
    const double x2 = x * x;
    const double t = 1.0 / x2;
    r = (kErfC - erfc_large_ratio(t) / x2) / ax;
    r = 0.5 + (0.5 - std::exp(-x2) * r);
  } else {
    r = 1.0;
  }
  // r was computed from the absolute value in each branch; erf is odd, so the sign is restored
  // here.
  return x < 0.0 ? -r : r;
}

double erfc1(const int32_t& ind, const double& x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) {
    const double t = x * x;
    double r = 0.5 + (0.5 - x * erf_small(t));
    // ind = 0 asks for erfc(x), anything else for exp(x^2) erfc(x). The small range yields the
    // plain value and is scaled up, while the other ranges start from the scaled one.
    if (ind != 0) r *= std::exp(t);
    return r;
  }
  double r;
  if (ax <= 4.0) {
    r = erfc_mid(ax);
  } else {
    if (x <= -5.6) return ind != 0 ? 2.0 * std::exp(x * x) : 2.0;
    // Only the unscaled form can underflow, so the scaled one goes on to the expansion for large
    // x.
    if (ind == 0 && (x > 100.0 || x * x > -dxparg(1))) return 0.0;
    const double t = (1.0 / x) * (1.0 / x);
    r = (kErfC - t * erfc_large_ratio(t)) / ax;
  }
  // r = exp(x^2) erfc(|x|)
  if (ind != 0) {
    // Uses erfc(x) = 2 - erfc(-x), multiplied through by exp(x^2); the unscaled form below applies
    // it after removing the scale.
    if (x < 0.0) r = 2.0 * std::exp(x * x) - r;
    return r;
  }
  r = std::exp(-x * x) * r;
  if (x < 0.0) r = 2.0 - r;
  return r;
}

double psi(const double& xx) {
  // Digamma; 0 for x = 0 and for arguments it cannot evaluate.
  constexpr double piov4 = .785398163397448;
  constexpr double dx0 = 1.461632144968362341262659542325721325;  // zero of psi
  static constexpr double p1[7] = {.895385022981970e-02, .477762828042627e+01,
                                   .142441585084029e+03, .118645200713425e+04,
                                   .363351846806499e+04, .413810161269013e+04,
                                   .130560269827897e+04};
  static constexpr double q1[6] = {.448452573429826e+02, .520752771467162e+03,
                                   .221000799247830e+04, .364127349079381e+04,
                                   .190831076596300e+04, .691091682714533e-05};
  static constexpr double p2[4] = {-.212940445131011e+01, -.701677227766759e+01,
                                   -.448616543918019e+01, -.648157123766197e+00};
  static constexpr double q2[4] = {.322703493791143e+02, .892920700481861e+02,
                                   .546117738103215e+02, .777788548522962e+01};
  // Limits the argument so that the cast to int in the reflection fits. From this size on, the
  // correction to ln x is dropped as well.
  const double xmax1 = std::min(static_cast<double>(ipmpar(3)), 1.0 / dpmpar(1));
  constexpr double xsmall = 1e-9;

  double x = xx;
  double aug = 0.0;
  if (!(x == x)) return 0.0;
  if (x < 0.5) {
    // Reflection: psi(1 - x) = psi(x) + pi cot(pi x).
    if (std::fabs(x) <= xsmall) {
      if (x == 0.0) return 0.0;
      aug = -1.0 / x;  // 1/x stands in for pi cot(pi x)
    } else {
      double w = -x;
      double sgn = piov4;
      if (w <= 0.0) {
        w = -w;
        sgn = -sgn;
      }
      if (w >= xmax1) return 0.0;
      int nq = static_cast<int>(w);
      w -= nq;
      // For x = -0.3, nq = 1 and w becomes 0.2, then 0.8 as nq is odd. The tangent branch follows,
      // and aug = pi tan(0.2 pi), about 2.28, which is -pi cot(pi x).
      nq = static_cast<int>(w * 4.0);
      w = 4.0 * (w - nq * .25);
      // w is now the fractional part of 4|x|: fold into the first quadrant.
      int n = nq / 2;
      if (n + n != nq) w = 1.0 - w;
      const double z = piov4 * w;
      int m = n / 2;
      if (m + m != n) sgn = -sgn;
      n = (nq + 1) / 2;
      m = n / 2;
      m += m;
      if (m == n) {
        if (z == 0.0) return 0.0;  // pole
        aug = sgn * ((std::cos(z) / std::sin(z)) * 4.0);
      } else {
        aug = sgn * ((std::sin(z) / std::cos(z)) * 4.0);
      }
    }
    // aug now holds the reflection term and x is above 0.5, so the two ranges below evaluate psi
    // at the reflected point and add aug.
    x = 1.0 - x;
  }
  if (x <= 3.0) {
    double den = x, upper = p1[0] * x;
    for (int i = 1; i <= 5; ++i) {
      den = (den + q1[i - 1]) * x;
      upper = (upper + p1[i]) * x;
    }
    den = (upper + p1[6]) / (den + q1[5]);
    // The zero of psi is factored out, so values close to it keep their relative precision.
    return den * (x - dx0) + aug;
  }
  if (x < xmax1) {
    const double w = 1.0 / (x * x);
    double den = w, upper = p2[0] * w;
    for (int i = 1; i <= 3; ++i) {
      den = (den + q2[i - 1]) * w;
      upper = (upper + p2[i]) * w;
    }
    // The expansion in 1/x^2 together with -1/(2x) corrects ln x, which the return adds.
    aug = upper / (den + q2[3]) - 0.5 / x + aug;
  }
  return aug + std::log(x);
}

}  // namespace inc_beta

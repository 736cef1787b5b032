// The Matern correlation with geometric anisotropy and a power distance, and
// its derivatives with respect to the range, the smoothness and the two
// anisotropy parameters, for one block of a coordinate-based structure; with
// the wrappers of the modified Bessel functions it rests on.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "services/message_queue.h"
#include "services/services.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

namespace {

constexpr double kPi = 3.141592654;
constexpr double kTwoOverPi = 0.6366197722844561;
constexpr double kStep = 9.999999747378752e-06;     // 1e-5 in single precision
constexpr double kNearInteger = 9.999999974752427e-07;  // 1e-6 in single precision
constexpr double kSmallR = 9.999999747378752e-05;   // 1e-4 in single precision
constexpr int kSeq = 1001;

// Bessel sequences, one per caller, so that no call overwrites another's.
struct MaternScratch {
  double matern[kSeq];
  double integer_orders[kSeq];
  double first_kind[kSeq];
  double first_kind_k[kSeq];
  double exposed[kSeq];
};
MaternScratch& scratch() {
  static MaternScratch s;
  return s;
}

int32_t capped_floor(double c) {
  return static_cast<int32_t>(std::min(std::floor(c), 1000.0));
}

}  // namespace

double k7vbek_(const double& x, const double& nu, double& Km1, double* seq, const int32_t& ize,
               const int32_t& mode) {
  const double b = std::fabs(x);
  if (b > 700.0) {
    Km1 = 0.0;
    return 0.0;
  }
  if (b <= 1e-12) {
    Km1 = 0.0;
    return 1e300;
  }
  const double c = std::fabs(nu);
  const int32_t k0 = capped_floor(c);
  const int32_t nb = k0 + 1;
  double result;
  if (mode == 1) {
    int32_t ncalc = 0;
    rkbesl_(b, c - k0, nb, ize, seq, ncalc);
    if (ncalc != nb) {
      static const char text[] = "In matern: RKBESL CALC ERROR";
      k7vcormsg_(text, 3, static_cast<int>(sizeof text - 1));
    }
    result = seq[k0];
    if (k0 > 0) {
      Km1 = seq[k0 - 1];
    } else {
      rkbesl_(b, 1.0 - c, 1, ize, seq, ncalc);
      Km1 = seq[0];
    }
  } else {
    dbesks_(nu - k0, b, nb, seq, ize);
    result = seq[k0];
    if (k0 > 0) {
      Km1 = seq[k0 - 1];
    } else {
      dbesks_(c - 1.0, b, 1, seq, ize);
      Km1 = seq[0];
    }
  }
  return result;
}

double k7vbei_(const double& x, const double& nu, const int32_t& ize) {
  const double a = std::fabs(x), c = std::fabs(nu);
  if (a <= 1e-12) return c < 1e-10 ? 1.0 : 0.0;
  const int32_t k0 = capped_floor(c);
  double* seq = scratch().first_kind;
  int32_t ncalc = 0;
  ribesl_(a, c - k0, k0 + 1, ize, seq, ncalc);
  const double I = seq[k0];
  if (nu >= 0.0 || std::fabs(c - std::round(c)) < 1e-10) return I;
  double km1 = 0.0;
  const int32_t one = 1;
  const double K = k7vbek_(a, c, km1, scratch().first_kind_k, ize, one);
  return I + kTwoOverPi * std::sin(c * kPi) * K;
}

double k7vnus_(const double& x, const double& a) {
  const int32_t K = static_cast<int32_t>(std::min(std::round(2.0 * x + 20.0), 100.0));
  if (K < 0) return 0.0;
  auto psi_over_gamma = [](double b) { return psi_(b) / k7vgam_(b); };
  double sum = 0.0, factor = 1.0;  // x^k / k!
  for (int32_t k = 0; k <= K; ++k) {
    if (k > 0) factor *= x / k;
    const double b = a + k;
    double term;
    if (b > 0.0 || std::fabs(b - std::round(b)) > 9.99999993922529e-09)
      term = psi_over_gamma(b);
    else
      term = 0.5 * (psi_over_gamma(b - kStep) + psi_over_gamma(b + kStep));
    sum += factor * term;
  }
  return sum;
}

void k7vbesk_(double& result, const double& x, const double& nu, double& Km1, double* seq,
              const int32_t& ize, const int32_t& mode) {
  double* own = scratch().exposed;
  result = k7vbek_(x, nu, Km1, own, ize, mode);
  const int32_t count =
      std::min(static_cast<int32_t>(std::fabs(nu) + 1.100000023841858), kSeq);
  std::copy(own, own + count, seq);
}

void k7vbesi_(double& result, const double& x, const double& nu, const int32_t& ize) {
  result = k7vbei_(x, nu, ize);
}

void k7vmat_(const double* coords, const int32_t& d, const int32_t& n, double* R,
             const int64_t& m, const int32_t& V, const int32_t* constraints, const double& phi,
             const double& nu, const double& delta, const double& alpha, const double& lambda,
             const int32_t& ize, const int32_t& mode, int32_t& ifault) {
  ifault = 0;
  // Only the messages that this call's own special-function evaluations raise
  // decide its outcome, not whatever an earlier routine left in the queue.
  const int32_t error_level = 4, warning_level = 3;
  const int64_t errors0 = k7vmsgraised_(error_level);
  const int64_t warnings0 = k7vmsgraised_(warning_level);

  const double C = 1.0 / (std::pow(2.0, nu - 1.0) * k7vgam_(nu));
  const double nu2 = nu + kStep;
  const double C2 = 1.0 / (std::pow(2.0, nu2 - 1.0) * k7vgam_(nu2));
  const double cosa = std::cos(alpha), sina = std::sin(alpha);
  const int64_t nn = n;
  auto pos = [](int64_t i, int64_t j) { return structures_detail::packed_pos(i, j) - 1; };

  // Derivative flags; every derivative matrix of the block is cleared first,
  // so that a held parameter's matrix is exactly zero (its trace, product and
  // rows then add nothing to the AI matrix or the scores).
  const int32_t nder = std::min(std::max(V, 0), 5);
  bool flag[5] = {false, false, false, false, false};
  for (int32_t p = 1; p <= nder; ++p) {
    const int32_t c = constraints[p - 1];
    flag[p - 1] = p <= 4 && (c <= 3 || c == 5);
    std::fill(R + p * m, R + p * m + nn * (nn + 1) / 2, 0.0);
  }
  double* seq = scratch().matern;

  for (int64_t i = 1; i <= nn; ++i) {
    const double* xi = coords + (i - 1) * d;
    for (int64_t j = 1; j < i; ++j) {
      const double* xj = coords + (j - 1) * d;
      const int64_t e = pos(i, j);
      double dist, u = 0.0, w = 0.0, S = 0.0;
      if (d == 1) {
        dist = std::fabs(xi[0] - xj[0]);
      } else {
        const double dx = xi[0] - xj[0], dy = xi[1] - xj[1];
        u = dx * cosa + dy * sina;
        w = -dx * sina + dy * cosa;
        S = delta * std::pow(std::fabs(u), lambda) + std::pow(std::fabs(w), lambda) / delta;
        dist = std::pow(S, 1.0 / lambda);
      }
      const double t = dist / phi;
      if (t <= 1e-12) {
        // Points at the same place (or closer than the Bessel functions can
        // resolve): the correlation's limit 1, with flat derivatives.
        R[e] = 1.0;
        continue;
      }
      double K1 = 0.0;
      const double K = k7vbek_(t, nu, K1, seq, ize, mode);
      const double tn = std::pow(t, nu);
      const double r = C * K * tn;
      R[e] = r;
      const double A = C * K1 * std::pow(t, nu + 1.0);
      if (flag[0]) R[m + e] = A / phi;
      if (flag[1]) {
        double dnu = 0.0;
        const double nearest = std::round(nu);
        if (t < 1e-6) {
          dnu = 0.0;
        } else if (std::fabs(nu - nearest) < kNearInteger) {
          const int32_t ni = static_cast<int32_t>(nearest);
          const double h = t / 2.0;
          // K_0 ... K_(n-1) at t (K_0 alone when n is 0 or 1).
          double* kk = scratch().integer_orders;
          const int32_t count = std::min(std::max(ni, 1), kSeq);
          int32_t ncalc = 0;
          const double zero = 0.0;
          rkbesl_(t, zero, count, ize, kk, ncalc);
          if (ncalc != count) {
            static const char text[] = "In matern: RKBESL CALC ERROR";
            k7vcormsg_(text, 3, static_cast<int>(sizeof text - 1));
          }
          double sum = 0.0, hk = 1.0, fact = 1.0;
          for (int32_t k = 0; k < count; ++k) {
            if (k > 0) {
              hk *= h;
              fact *= k;
            }
            sum += hk * kk[k] / (fact * (nu - k));
          }
          double nfact = 1.0;
          for (int32_t k = 2; k <= ni; ++k) nfact *= k;
          const double D = 0.5 * nfact * std::pow(h, -nu) * sum;
          dnu = -C * tn * (K * (psi_(nu) - std::log(h)) - D);
        } else if (std::fabs(r) < kSmallR || tn + 1.0 / tn > 5.0) {
          // Small correlations have derivatives too: left out, the scores
          // of nu and its AI row are not those of the likelihood, and the
          // fit stops away from its optimum.  They take the difference
          // quotient, which stays accurate where the series of the
          // analytic form cancel (large t).
          double k1b = 0.0;
          const double K2 = k7vbek_(t, nu2, k1b, seq, ize, mode);
          dnu = (C2 * K2 * std::pow(t, nu2) - r) / kStep;
        } else {
          const double h = t / 2.0, h2 = h * h, s = std::sin(nu * kPi);
          const double series =
              -0.5 * (std::pow(h, -nu) * k7vnus_(h2, 1.0 - nu) + std::pow(h, nu) * k7vnus_(h2, 1.0 + nu));
          const double bracket = series + K * (s * psi_(nu) / kPi + std::cos(nu * kPi)) +
                                 std::log(h) * k7vbei_(t, nu, ize);
          dnu = -(C * kPi * tn / s) * bracket;
        }
        R[2 * m + e] = dnu;
      }
      if (d >= 2) {
        if (flag[2])
          R[3 * m + e] = -A * (delta * std::pow(std::fabs(u), lambda) -
                               std::pow(std::fabs(w), lambda) / delta) /
                         (S * lambda * delta);
        if (flag[3] && std::fabs(u * w) >= 1e-10)
          R[4 * m + e] = -u * w * A *
                         (delta * std::pow(std::fabs(u), lambda - 2.0) -
                          std::pow(std::fabs(w), lambda - 2.0) / delta) /
                         S;
      }
    }
    R[pos(i, i)] = 1.0;
    if (k7vmsgraised_(error_level) > errors0) {
      ifault = 1010;
      return;
    }
  }
  if (k7vmsgraised_(warning_level) > warnings0) ifault = -1010;
}

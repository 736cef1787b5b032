// GLM families and links: the start-up of a trait (link check, start value of
// the linear predictor, the description printed for the user) and, for one
// linear predictor of one record, the mean, its derivative, the iterative
// weight and the half deviance, with the clamps that keep the inverse links
// finite.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "hooks.h"
#include "iteration/iteration.h"
#include "services/services.h"

// Turns a family number and a link number into the quantities that an iteratively reweighted fit
// needs. A start-up call settles the link, the start value and the description. Then aiglms_ works
// on one level at a time: it takes the response and its total from yOBS and WT in glmmcm_, leaves
// the mean and derivative in mu and DMUD, and adds to the caller's deviance and weights. The
// start-up may rewrite the link, so it has to run first. The multinomial levels of a record must
// come in order 1 to K, because they hand partial results on through glmmcm_ and the weight rows.
GlmmCommon glmmcm_;

namespace {

// Compared with == and never by range, so it must stay bit for bit the same constant as the one
// that marks a missing response in glm_step.cpp.
constexpr double kMissing = -1e-37;
constexpr double kInvSqrt2Pi = 0.3989422917366028;

// Texts of the last start-up call (family, link and mean; variance note).
struct StartupTexts {
  // Each start-up replaces both texts, even when it prints nothing, so the last trait started is
  // the one described.
  std::string desc, desv;
};
StartupTexts startup;

std::string trimmed(const std::string& s) {
  const auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

double logit(double s) { return std::log(s / (1.0 - s)); }

// The links of a probability (identity, probit, complementary log-log and,
// the default, logit): the start value taken to the link scale, and the
// description, `family` then the link and its mean function (`mu` prefixes
// the mean's name).
void probability_link(int32_t& link, double& start, const std::string& family, const char* mu) {
  // An identity link leaves the start on the probability scale; the other links need it strictly
  // between 0 and 1, or the logarithms are not finite.
  const std::string head = family + "; ";
  if (link == 1) {
    startup.desc = head + "Identity " + mu + "P=XB";
  } else if (link == 3) {
    // A scaled logit stands in for the normal quantile, which is enough for a start value: 0.5
    // gives 0 and 0.8 gives 1.386 / 3.3 = 0.42.
    start = logit(start) / 3.3;
    startup.desc = head + "Probit " + mu + "P=Normal Integral(XB)";
  } else if (link == 4) {
    start = std::log(-std::log(1.0 - start));
    startup.desc = head + "Compl Log Log  " + mu + "P = 1-exp(-exp(XB))";
  } else {
    // The number is written back because threshold() tests for 2 explicitly and would treat an
    // unknown link as the identity.
    link = 2;
    start = logit(start);
    startup.desc = head + "Logit  " + mu + "P=1/(1+exp(-XB))";
  }
}

// The start-up of one trait.  `legacy` selects the older form: no count
// form, the negative binomial defaults to the log link.
void start_up(const int32_t& family, int32_t& link, const double& mean, const double& total,
              double& start, double& dispersion, double& phi, int32_t* countflag, bool legacy) {
  // This text, with start equal to the mean and the link untouched, is the result for a family
  // that has no case below.
  startup.desc = "Normal; Identity";
  startup.desv.clear();
  start = mean;
  double m = mean;
  switch (family) {
    case 1:
      // A mean near 0 has no usable logarithm or reciprocal, so 0.1 replaces it; the log link then
      // starts at -2.30. The variable m stays on the response scale while start moves to the link
      // scale.
      if (mean < 0.01) m = start = 0.1;
      if (phi <= 0.0) phi = 1.0;
      if (link == 1) {
        startup.desc = "Normal; Identity  Mu=XB, V=S2";
      } else if (link == 7) {
        start = 1.0 / m;
        startup.desc = "Normal; Inverse   Mu=1/XB, V=S2";
      } else if (link == 8) {
        startup.desc = "Normal; Censored";
      } else {
        link = 5;
        start = std::log(start);
        startup.desc = "Normal; Log   Mu=exp(XB), V=S2";
      }
      break;
    case 2:
      // Such a mean is read as a count. A mean of 6 with total 10 sets the flag to -1 and m to
      // 0.6, and the logit start is then logit(0.56) = 0.24.
      if (mean > 0.99 && !legacy) {
        if (countflag) *countflag = -1;
        m = mean / total;
      }
      // Pulls a proportion from [0, 1] into [0.2, 0.8], so that no link returns an infinite start.
      start = 0.6 * m + 0.2;
      startup.desv = "                 V=Mu(1-Mu)/N";
      probability_link(link, start, "Binomial", "Mu=");
      break;
    case 3:
      if (mean < 0.01) m = start = 0.1;
      if (link == 1) {
        startup.desc = "Poisson; Identity  Mu=XB  V=Mu";
      } else if (link == 6) {
        start = std::sqrt(m);
        startup.desc = "Poisson; Square root   Mu=(XB)^2   V=Mu";
      } else {
        link = 5;
        start = std::log(start);
        startup.desc = "Poisson; Log   Mu=exp(XB) V=Mu";
      }
      break;
    case 4:
      startup.desv = "                 V=Mu^2/PHI/N=PHI/N/Gamma^2";
      if (phi <= 0.0) phi = 1.0;
      if (start < 0.01) start = 0.1;
      if (link == 1) {
        startup.desc = "Gamma; Identity  Mu=XB=PHI/GAMMA";
      } else if (link == 5) {
        start = std::log(start);
        startup.desc = "Gamma; Log  Mu=exp(XB)=PHI/GAMMA";
      } else {
        link = 7;
        start = 1.0 / start;
        startup.desc = "Gamma; Inverse   Mu=1/XB=PHI/GAMMA";
      }
      break;
    case 5:
      startup.desv = "                 V=Mu(1+Mu/PHI)=PHI(1-P)/P^2";
      if (mean < 0.01) m = start = 0.1;
      if (phi <= 0.0) phi = 1.0;
      if (link == 1) {
        startup.desc = "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P";
      } else if (link == 5) {
        start = std::log(start);
        startup.desc = "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P";
      } else if (link == 7) {
        start = 1.0 / start;
        startup.desc = "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P";
      } else if (link == 15) {
        // This equals log(m / (1 + m)), the inverse of the mean function in aiglms_: mean 1 gives
        // log(0.5), which maps back to 0.5 / 0.5 = 1.
        start = -std::log((m + 1.0) / m);
        startup.desc = "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P";
        if (legacy) link = 6;
      } else if (legacy) {
        link = 5;
        start = std::log(start);
        startup.desc = "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P";
      } else {
        link = 17;
        // Mean 3 starts at 0.25, and aiglms_ returns 1 / 0.25 - 1 = 3.
        start = 1.0 / (start + 1.0);
        startup.desc = "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P";
      }
      break;
    case 9:
      // A cumulative proportion of 1 would make the logit infinite.
      if (mean > 0.99) start = 0.5;  // the start is the mean here
      probability_link(link, start, "Cum. Multinomial", "");
      break;
    default:
      break;
  }
  (void)dispersion;
}

// The description and notes of the start-up as one text.
std::string describe(const int32_t& points, double& dispersion) {
  std::string t = trimmed(startup.desc) + "; " + trimmed(startup.desv) + "\n";
  char buf[96];
  if (points >= 1) {
    std::snprintf(buf, sizeof buf, "Using %d point Quadrature\n", points);
    t += buf;
  }
  // The raised value goes back to the caller, but only on a printing call; a quiet start-up leaves
  // the dispersion as given.
  if (dispersion < 0.1) dispersion = 0.1;
  // Rounding to thousandths hides trivial departures from 1: 1.0004 prints no line, 1.002 does.
  if (std::lround(dispersion * 1000.0) != 1000) {
    std::snprintf(buf, sizeof buf, "Using Overdispersion factor of %f\n", dispersion);
    t += buf;
  }
  return t + "Note: The LogLik value is unsuitable for comparing GLM models\n\n";
}

}  // namespace

void initql_(const int32_t& family, int32_t& link, const double& mean, const double& total,
             double& start, const int32_t& print, double& dispersion, double& phi,
             const int32_t& points, int32_t& countflag) {
  start_up(family, link, mean, total, start, dispersion, phi, &countflag, false);
  if (print != 1) return;
  vprt_("%s", describe(points, dispersion).c_str());
}

void initgl_(const int32_t& family, int32_t& link, const double& mean, const double& total,
             double& start, const int32_t& print, double& dispersion, double& phi,
             const int32_t& points) {
  start_up(family, link, mean, total, start, dispersion, phi, nullptr, true);
  if (print != 1) return;
  const std::string t = describe(points, dispersion);
  unit_write(6, "%s", t.c_str());
  unit_write(7, "%s", t.c_str());
}

// The pointer refers to the shared text and holds only until the next start-up changes it.
const char* initql_description_() { return startup.desc.c_str(); }

// Clears only the out-of-bounds tallies; MUFLOOR must survive because it is set once, before the
// passes. A restarted pass calls this again, so that the abandoned records are not counted twice.
void GlmmCommon::reset_pass() {
  SUMLOW = SUMHIGH = 0.0;
  NLOW = NHIGH = 0;
}

namespace {

// Callers pass eta before it is limited, so SUMLOW / NLOW is the average offending value and not
// the bound.
void count_low(double eta) {
  glmmcm_.SUMLOW += eta;
  glmmcm_.NLOW += 1;
}
void count_high(double eta) {
  glmmcm_.SUMHIGH += eta;
  glmmcm_.NHIGH += 1;
}

// Limits eta to [lo, hi] (written back), counting the values that leave it.
void clamp_counted(double& eta, double lo, double hi) {
  if (eta < lo) {
    count_low(eta);
    eta = lo;
  } else if (eta > hi) {
    count_high(eta);
    eta = hi;
  }
}

// log(y/m) for y, m > 0; a ratio that underflows or overflows (a response
// near the smallest or largest double) is taken as a difference of logs.
double log_ratio(double y, double m) {
  // With y = 1e-300 and m = 1e300 the ratio underflows to 0, yet the difference of logs gives
  // about -1381.6.
  const double r = y / m;
  return r > 0.0 && std::isfinite(r) ? std::log(r) : std::log(y) - std::log(m);
}

// Uses the limit 0 at y = 0, where the plain product would be NaN.
double xlogy_ratio(double y, double m) { return y > 0.0 ? y * log_ratio(y, m) : 0.0; }

// Cumulative multinomial, threshold k of K.
void threshold(const int32_t& link, double& eta, double* wt, const int32_t& kwtcol,
               const int32_t& k, const int32_t& K, const double& dispersion, double& deviance,
               const int32_t& debug) {
  // Until the last level, each row holds its cumulative probability and derivative, and the second
  // slot of row K carries the probability not yet observed. The rows therefore need at least two
  // columns, and wt must point at the record's first row.
  GlmmCommon& g = glmmcm_;
  auto first = [&](int32_t j) -> double& { return wt[int64_t(j - 1) * kwtcol]; };
  auto second = [&](int32_t j) -> double& { return wt[int64_t(j - 1) * kwtcol + 1]; };
  // Keeps the thresholds increasing: after 0.50, a value of 0.30 is raised to 0.51. Level 1 skips
  // the test because ETAPREV still belongs to the previous record.
  if (k > 1 && eta < g.ETAPREV) eta = g.ETAPREV;
  g.ETAPREV = eta + 0.01;
  double P = eta, D = 1.0;
  if (link == 2) {
    // The bound widens with k (9.25, then 9.5), so two successive thresholds above it still get
    // different probabilities.
    const double b = (k + 36) / 4.0;
    if (std::fabs(eta) > b) eta = std::copysign(b, eta);
    P = 1.0 / (1.0 + std::exp(-eta));
    D = P * (1.0 - P);
  } else if (link == 3) {
    const double b = 4.5 + k / 10.0;
    if (std::fabs(eta) > b) eta = std::copysign(b, eta);
    P = alnorm_(eta, 0);
    D = kInvSqrt2Pi * std::exp(-eta * eta / 2.0);
  } else if (link == 4) {
    if (std::fabs(eta) > 10.0) eta = std::copysign(10.0, eta);
    P = 1.0 - std::exp(-std::exp(eta));
    D = std::exp(eta) * (1.0 - P);
  }
  g.mu = P;
  g.DMUD = D;
  double R = k == 1 ? 1.0 : second(K);
  const double y = g.yOBS;
  if (y > 0.0) {
    R -= y;
    const double p = k == 1 ? P : P - first(k - 1);
    deviance += g.WT * y * log_ratio(y, p);
  }
  // What remains after level K belongs to category K + 1, whose probability is 1 - P.
  if (k == K && R > 0.0) deviance += R * g.WT * std::log(R / (1.0 - P));
  // Must precede the next store: at k = K both use the same slot, and the derivative has to win.
  second(K) = R;
  second(k) = D;
  // The caller subtracts the cumulative mean, so the response becomes cumulative too: proportions
  // 0.2 and 0.3 give 0.5 at level 2.
  g.yOBS = 1.0 - R;
  first(k) = P;
  if (k != K) return;
  // The record's tridiagonal weight matrix from the cumulative probabilities.
  const double sw = std::sqrt(g.WT);
  // Holds the previous cumulative probability, since the loop has already overwritten that row
  // with its weight.
  double Pprev = 0.0;
  for (int32_t j = 1; j <= K; ++j) {
    const double Pj = first(j), Dj = second(j);
    const double Pn = j < K ? first(j + 1) : 1.0;
    const double pj = Pj - Pprev, pn = Pn - Pj;
    const double dj = Dj * sw;
    // With P = 0.2 and 0.5, derivatives 0.16 and 0.25, and unit weight and dispersion, row 1 gets
    // 0.0256 * 0.5 / 0.06 = 0.213 and the off-diagonal -0.04 / 0.3 = -0.133.
    first(j) = dj * dj * (pj + pn) / (pj * pn) / dispersion;
    if (j < K) {
      const double dn = second(j + 1) * sw;
      second(j) = -dj * dn / pn / dispersion;
    } else {
      second(j) = 0.0;
    }
    Pprev = Pj;
  }
  if (debug % 2 == 1)
    for (int32_t j = 1; j <= K; ++j)
      unit_write(19, "%6d %4d %14.6g %14.6g\n", g.IROW, j, first(j), second(j));
}

}  // namespace

void aiglms_(const int32_t& family, const int32_t& link, double& eta, double* wt,
             const int32_t& kwtcol, const int32_t& k, const int32_t& K, const double& dispersion,
             double& deviance, const double& phi, const double& censor, const int32_t& debug) {
  GlmmCommon& g = glmmcm_;
  // Identity defaults: branches that set only the mean, or nothing, rely on them.
  g.mu = eta;
  g.DMUD = 1.0;
  double& weight = wt[int64_t(k - 1) * kwtcol];
  const double N = g.WT;
  const double y = g.yOBS;
  // A missing response still gets a mean and a weight; only the deviance is skipped.
  const bool observed = y != kMissing;
  switch (family) {
    case 1: {
      if (link == 8) {
        // Censored normal: c = 0 marks an uncensored record.
        const double c = censor, s = phi;
        if (c == 0.0) {
          weight = 1.0;
        } else if (s == 1.0) {
          weight = 0.5;
        } else {
          const double t = std::min(std::max((y - eta) / s, -5.0), 5.0);
          const double lambda =
              c * t > 12.0 ? c * t + c / t : kInvSqrt2Pi * std::exp(-t * t / 2.0) / alnorm_(-c * t, 0);
          // For c = 1 and y = eta, t is 0 and lambda about 0.798, so the mean is y - 0.798 s and
          // the weight about 0.637.
          g.mu = y + s * (t - c * lambda);
          weight = (lambda - c * t) * lambda;
        }
        if (observed) deviance += N * (y - g.mu) * (y - g.mu) / 2.0;
        return;
      }
      if (link >= 2 && link <= 5) {
        g.mu = std::exp(eta);
        g.DMUD = g.mu;
      } else if (link != 1) {
        // Written back, so that the caller builds the working variate from the limited value; the
        // mean cannot exceed 10000.
        eta = std::max(eta, 1e-4);
        g.mu = 1.0 / eta;
        g.DMUD = -g.mu * g.mu;
      }
      weight = N * g.DMUD * g.DMUD / dispersion;
      if (observed) deviance += N * (y - g.mu) * (y - g.mu) / 2.0;
      return;
    }
    case 2: {
      if (link == 1) {
        clamp_counted(eta, 5e-5, 0.99995);
        g.mu = eta;
      } else if (link == 3) {
        if (eta < -5.0) {
          count_low(eta);
          eta = -5.0;
          // Response and mean are made equal, so the residual is 0 and the working variate rests
          // on the bound.
          g.mu = g.yOBS = 1e-4;
        } else if (eta > 5.0) {
          count_high(eta);
          eta = 5.0;
          g.mu = g.yOBS = 0.9999;
        } else {
          g.mu = std::min(std::max(alnorm_(eta, 0), 1e-4), 0.9999);
        }
        g.DMUD = kInvSqrt2Pi * std::exp(-eta * eta / 2.0);
      } else if (link == 4) {
        // The upper limit is tighter because the mean nears 1 very fast: at 2.3, 1 - mu is already
        // about 4.7e-5.
        eta = std::min(std::max(eta, -10.0), 2.3);
        g.mu = 1.0 - std::exp(-std::exp(eta));
        g.DMUD = std::exp(eta) * (1.0 - g.mu);
      } else {
        if (std::fabs(eta) > 10.0) eta = std::copysign(10.0, eta);
        g.mu = std::min(std::max(1.0 / (1.0 + std::exp(-eta)), 5e-5), 0.99995);
        g.DMUD = g.mu * (1.0 - g.mu);
      }
      // Read again from the common block, because the probit bounds may have replaced the
      // response.
      const double mu = g.mu, yy = g.yOBS;
      weight = N * g.DMUD * g.DMUD / (mu * (1.0 - mu)) / dispersion;
      if (observed) {
        if (yy > 0.0) deviance += N * yy * log_ratio(yy, mu);
        if (yy < 1.0) deviance += N * (1.0 - yy) * std::log((1.0 - yy) / (1.0 - mu));
      }
      return;
    }
    case 3: {
      if (link == 1) {
        // MUFLOOR must be positive, since the weight divides by the mean. Here eta itself stays as
        // it was.
        if (eta < g.MUFLOOR) {
          count_low(eta);
          g.mu = g.MUFLOOR;
        } else {
          g.mu = eta;
        }
      } else if (link >= 2 && link <= 5) {
        if (eta < -15.0) {
          count_low(eta);
          g.mu = g.MUFLOOR;
        } else if (eta > 15.0) {
          // The working variate is taken at the bound, where the mean is:
          // from eta itself it would step back by less than 1 a pass.
          count_high(eta);
          eta = 15.0;
          g.mu = 3269017.3724721107;
        } else {
          g.mu = std::exp(eta);
        }
        g.DMUD = g.mu;
      } else {
        // The floor on the root scale: MUFLOOR 0.01 gives r = 0.1 and derivative 0.2. It also
        // catches a negative eta, whose square would look like a valid mean.
        const double r = std::sqrt(g.MUFLOOR);
        if (eta < r) {
          count_low(eta);
          g.mu = g.MUFLOOR;
          g.DMUD = 2.0 * r;
        } else {
          g.mu = eta * eta;
          g.DMUD = 2.0 * eta;
        }
      }
      weight = N * g.DMUD * g.DMUD / g.mu / dispersion;
      if (observed) deviance += N * (g.mu - y + xlogy_ratio(y, g.mu));
      return;
    }
    case 4: {
      if (link >= 2 && link <= 5) {
        g.mu = std::exp(eta);
        g.DMUD = g.mu;
      } else if (link >= 6) {
        if (eta < 1e-4) {
          count_low(eta);
          // Equals 1 / 1e-4, so the mean does not jump at the bound.
          g.mu = 10000.0;
        } else {
          g.mu = 1.0 / eta;
        }
        g.DMUD = -g.mu * g.mu;
      }
      weight = N * g.DMUD * g.DMUD * phi / (g.mu * g.mu) / dispersion;
      // An identity link can give a mean of 0 or less, which has no logarithm. A zero response
      // drops only its log term.
      if (observed && g.mu > 0.0) {
        deviance += phi * N * (y - g.mu) / g.mu;
        if (y > 0.0) deviance -= phi * N * log_ratio(y, g.mu);
      }
      if (debug % 2 == 1 && g.mu < 0.001)
        unit_write(6, "%6d %14.6g %14.6g %14.6g %14.6g\n", g.IROW, g.mu, g.DMUD, y, N);
      return;
    }
    case 5: {
      if (link >= 2 && link <= 5) {
        g.mu = std::exp(eta);
        g.DMUD = g.mu;
      } else if (link == 6 || link == 7) {
        eta = std::max(eta, 1e-4);
        g.mu = 1.0 / eta;
        g.DMUD = -g.mu * g.mu;
      } else if (link == 15) {
        // Means kept within [1e-4, 1e6]: eta = log(mu / (1 + mu)).
        clamp_counted(eta, std::log(1e-4 / (1.0 + 1e-4)), std::log(1e6 / (1.0 + 1e6)));
        const double e = std::exp(eta);
        g.mu = e / (1.0 - e);
        // The derivative e / (1 - e)^2 written through mu: for e = 0.5 the mean is 1 and the
        // derivative 2.
        g.DMUD = g.mu / (1.0 - e);
      } else if (link >= 8) {
        // Means kept within [1e-4, 1e4]: eta = 1 / (1 + mu).
        clamp_counted(eta, 1.0 / (1.0 + 1e4), 1.0 / (1.0 + 1e-4));
        // Here eta falls as the mean grows, so the values counted as low are the largest means.
        g.mu = 1.0 / eta - 1.0;
        g.DMUD = -1.0 / (eta * eta);
      }
      // The variance is mu (mu + phi) / phi: for mu = 2 and phi = 4 it is 3.
      weight = N * g.DMUD * g.DMUD * phi / (g.mu * (g.mu + phi)) / dispersion;
      if (observed)
        deviance += N * (xlogy_ratio(y, g.mu) + (y + phi) * std::log((g.mu + phi) / (y + phi)));
      return;
    }
    case 9:
      threshold(link, eta, wt, kwtcol, k, K, dispersion, deviance, debug);
      return;
    default:
      return;
  }
}

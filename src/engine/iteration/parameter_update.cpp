// The parameter update of one AI-REML iteration: the Newton step from the AI
// matrix and the scores, with step and damping control, equality links,
// singular parameters, the per-type acceptance rules that keep every
// parameter in its space, the restraint of steps that leave it, oscillation
// centring and the step size of the next iteration.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iteration.h"
#include "services/message_queue.h"
#include "services/output_units.h"

namespace {

// State kept from one call to the next within a fit.
struct UpdateState {
  double prevstepsz = 0.0;  // step size when the previous call finished
  double prevmaxif = 0.0;   // loadings factor of the previous call
  void reset() { *this = UpdateState(); }
};
UpdateState state;

constexpr double kRoot250 = static_cast<double>(15.811388f);
constexpr double kMissing = -1e-37;

inline double f32(float v) { return static_cast<double>(v); }

// Packed symmetric matrix of order n, 1-based: element (i, j) for any i, j.
struct Sym {
  double* a;
  double& operator()(int64_t i, int64_t j) const {
    if (j > i) std::swap(i, j);
    return a[i * (i - 1) / 2 + j - 1];
  }
};

inline int32_t nint(double v) { return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5); }

}  // namespace

void k7vupd_reset_() { state.reset(); }

double k7vupd_prevstepsz_() { return state.prevstepsz; }

StepDecision k7vacc_(const double& gamma, const double& delta, const double& se,
                     const double& a_in, const double& prev_in, const double& pgam,
                     const int32_t& t, const int32_t& c, const int32_t& link,
                     const double* gbound, double& stepsz, double& rmax) {
  StepDecision d;
  const double x = gamma + delta;
  d.value = x;
  d.code = c;
  if (link < 0) return d;  // a parameter of a linear constraint takes x
  if (t == 3) {
    const bool loose = link >= 99991;
    const double a = loose ? gamma : a_in;
    if (loose && gamma == 0.0) {
      d.value = gamma + std::copysign(std::min(std::fabs(delta), 0.3), delta);
      return d;
    }
    double y = gamma + std::copysign(std::min(std::fabs(delta), 0.3), delta);
    if (!loose && std::fabs(y) < f32(1e-5f)) y = f32(0.1f) * a;
    if (y / a < -0.5) {
      stepsz = state.prevstepsz;
      d.value = -a;
    } else if (!loose && std::fabs(y) > std::fabs(a) && f32(0.994f) <= std::fabs(prev_in) &&
               std::fabs(prev_in) <= std::fabs(a)) {
      d.value = a;
      d.code = 7;
    } else if (std::fabs(y) > (std::fabs(a) + 2.0) / 3.0) {
      d.value = y >= 0 ? (a + 2.0) / 3.0 : (a - 2.0) / 3.0;
    } else {
      d.value = y;
    }
    return d;
  }
  if (t == 5) {
    const double a = a_in;
    if (x > 0.999) {
      d.value = f32(0.1f) * a + 0.89990997616;
      if (a > 0.999) d.code = 7;
    } else if (x < 0.0) {
      d.value = f32(0.1f) * a;
      if (a < 2e-7) d.code = 7;
    }
    return d;
  }
  if (t == 6) {
    rmax = std::max(rmax, std::fabs(delta) / std::max(f32(0.3f) * se, std::fabs(gamma)));
    return d;
  }
  if (t == 8) {
    // A positive bound keeps a range above the smallest distance; a negative
    // bound -u keeps a slope (the reciprocal of a range) in (0, u].
    if (gbound != nullptr && *gbound > 0.0 && *gbound > x) {
      d.value = (2.0 * *gbound + gamma) / 3.0;
    } else if (gbound != nullptr && *gbound < 0.0) {
      const double u = -*gbound;
      if (x > u)
        d.value = (2.0 * u + gamma) / 3.0;
      else if (x <= 0.0)
        d.value = 0.5 * gamma;
    }
    return d;
  }
  // Variances, ratios, covariances, parameters that may change sign.
  const double a = a_in;
  if (gamma < 0.0) {
    if (t > 3) {
      d.value = delta < 0 ? gamma + std::max(delta, 100.0 * gamma)
                          : gamma + std::min(delta, -100.0 * gamma);
    } else if (gamma <= -0.99 && delta < 0) {
      d.value = std::max(gamma + f32(0.7f) * delta, 10.0 * gamma);
    } else if (gamma <= -0.99) {
      d.value = x;
    } else if (delta > gamma) {
      d.value = x;
    } else if (x < -0.99 && gamma > -0.99) {
      d.value = std::max(gamma + 0.5 * delta, -0.99);
    } else {
      d.value = std::max(gamma + 0.5 * delta, 10.0 * gamma);
    }
  } else if (gamma > 0.0) {
    if (delta > 0) {
      d.value = std::min(x, kRoot250 * gamma);
    } else if (x > 0) {
      d.value = std::max(x, gamma / kRoot250);
    } else if (t == 4) {
      d.value = std::max(x, -f32(0.3f) * gamma);
    } else if (gamma > f32(0.1f) * se || (gamma > f32(1e-4f) && stepsz < f32(0.99f))) {
      d.value = gamma / kRoot250;
    } else if (gamma < se && (t == 7 || c == 3)) {
      d.value = -gamma * stepsz;
    } else if (c > 2 || t >= 3) {
      d.value = gamma + f32(0.2f) * std::max(delta, -0.5);
    } else {
      double v = gamma;
      if (a > 1e-9) v = gamma / kRoot250;
      const int32_t q = nint(10000.0 * (pgam / kRoot250 - a) / se);
      if (a < 1e-6 || (q == 0 && a < f32(1e-4f) * se) || (c == 2 && a < f32(1e-5f))) {
        d.code = 7;
        d.hold_start = true;
      } else {
        d.code = 77;
      }
      d.value = v;
    }
  } else {
    d.value = delta / 3.0;
  }
  return d;
}

void k7vupd_(double* gamma, const int32_t& ngamma, const int32_t* airow, const int32_t& nwv,
             double* ai, double* aiin, double* score2, double* aiwork, double* aisave,
             double* swork, double* scores, double* score1, const int32_t& nstruc,
             const int32_t* struc, const int32_t& lstruc, const int32_t& /*unused16*/,
             int32_t& slot10, const int32_t& pxem, int32_t* slot36, const double& dL,
             double* strwork, const int32_t& /*nsect*/, const int32_t* /*nrsect*/,
             const int32_t& /*nspat*/, const int32_t& /*word25*/, const double* /*soln*/,
             double* /*uswork*/, double* /*smat*/, int32_t* /*smati*/, const int32_t& /*word30*/,
             const int32_t& /*word31*/, const int32_t* /*nlfact*/, const int32_t& /*nfact*/,
             const int32_t* /*tyfact*/, double& parcount, const int32_t& nvsfcnt, double* gstart,
             double* gentry, double* tolwork, const double& /*sigma2*/, double* pgamma,
             const int32_t* tgamma, int32_t* rgmstr, const int32_t* gequal, const double* gmcon,
             const int32_t& /*lgmcon*/, const int32_t& /*ngmcon*/, const double* gbound,
             const int32_t& SLOW, double& stepsz, const int32_t& slot62,
             const int32_t& /*unused52*/, int32_t& pcmax, const int32_t& iexcl, int32_t& nrestr,
             const int32_t& nit, int32_t& ifault, const int32_t& ldebug, const int32_t& iunit) {
  (void)pxem;
  const int32_t n = nwv;
  const bool debug = (ldebug % 2) != 0;
  auto G = [&](int32_t p) -> double& { return gamma[p - 1]; };
  auto code = [&](int32_t p) -> int32_t& { return rgmstr[p - 1]; };
  auto par = [&](int32_t k) { return airow[2 * (k - 1) + 1]; };   // parameter of AI row k
  auto rowof = [&](int32_t p) { return airow[2 * (p - 1)]; };     // AI row of parameter p
  auto is_free = [&](int32_t k) {
    const int32_t p = par(k);
    return p >= 1 && p <= ngamma && code(p) < 4;
  };
  int32_t& s36 = slot36[0];
  int32_t& s37 = slot36[1];
  int32_t& s38 = slot36[2];
  int32_t& ifpc = slot36[3];  // IF%, option slot 39
  const int64_t np = int64_t(n) * (n + 1) / 2;

  // 1. Step and damping control.
  const int32_t ifpc_in = ifpc;
  if (nit == 1) {
    state.prevstepsz = stepsz;
  } else if (nit >= 2) {
    if (dL < -5) {
      stepsz = std::min(f32(0.6f) * stepsz, 0.5);
      ifpc = std::min(ifpc + 5, 50);
    } else if (dL < -0.5) {
      stepsz = std::min(f32(0.6f) * stepsz, 0.5);
      ifpc = ifpc + 3 <= 10 ? ifpc + 3 : ifpc + 2;
    } else if (dL <= 0) {
      ifpc += 7;
    } else if (dL <= 5) {
      ifpc = (ifpc + 1) / 2;
    } else {
      ifpc = (3 * ifpc + 1) / 4;
    }
  }
  double F;
  if (ifpc <= 0) {
    F = 1.0;
  } else if (ifpc == ifpc_in && ifpc == 1) {
    F = state.prevmaxif > f32(1.002f) ? (state.prevmaxif + f32(1.001f)) / 2
                                      : (state.prevmaxif + f32(1.0001f)) / 2;
  } else {
    F = f32(1.0f + 0.01f * static_cast<float>(ifpc));
  }
  if (debug)
    unit_write(iunit, "StepSz %g; SLOW(Update)= %d Loadings IF%% %d %g\n", stepsz, SLOW, ifpc, F);

  // 2. Copies and first codes.
  std::copy(ai, ai + np, aiwork);
  std::copy(ai, ai + np, aisave);
  std::copy(ai, ai + np, aiin);
  for (int32_t i = 1; i <= ngamma; ++i) {
    if (code(i) == 1 && nit >= 2 && std::fabs(G(i)) < 1e-9) code(i) = 7;
    gentry[i - 1] = G(i);
    if (pgamma[i - 1] == 0.0 && G(i) != 0.0) pgamma[i - 1] = f32(0.975f) * G(i);
    gstart[i - 1] = G(i);
  }

  // 3. Loadings iteration.
  int32_t release = s38 < 6 ? (s38 == 0 ? 1 : s38) : s38;
  if (s38 >= 6 && s38 == nit && dL > 1) {
    s38 += 1;
    release = s38;
  }
  s36 = 0;
  s37 = 1000;

  Sym A{aiwork}, S{aisave}, AI{ai};
  auto tol = [&](int32_t k) -> double& { return tolwork[k - 1]; };
  std::vector<char> pivot_ok(static_cast<std::size_t>(n) + 1, 0);
  std::vector<double> rowcopy(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<double> delta(static_cast<std::size_t>(n) + 1, 0.0);

  // Inverse of the factored matrix (A = M' D M, M unit lower triangular with
  // M(k, j) = A(k, j) / A(k, k)), row by row from the first, in place.
  auto invert_factored = [&](Sym& B) {
    for (int32_t k = 1; k <= n; ++k) {
      if (!pivot_ok[k]) {
        for (int32_t j = 1; j <= n; ++j) B(k, j) = 0.0;
        continue;
      }
      const double d = B(k, k);
      for (int32_t l = 1; l < k; ++l) rowcopy[l] = B(k, l) / d;
      double diag = 1.0 / d;
      for (int32_t j = 1; j < k; ++j) {
        double v = 0.0;
        for (int32_t l = 1; l < k; ++l) v -= rowcopy[l] * B(l, j);
        B(k, j) = v;
      }
      for (int32_t l = 1; l < k; ++l) diag -= rowcopy[l] * B(k, l);
      B(k, k) = diag;
    }
  };

  int32_t R = 0;            // restrained parameters of earlier attempts
  bool ridge_done = false;  // the ridge runs at most once per call
  bool linked = false;      // the equality links are reduced once per call
  bool last_restrained = false;
  double rmax = 0.0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) {
      for (int32_t i = 1; i <= ngamma; ++i) G(i) = gstart[i - 1];
      std::copy(aisave, aisave + np, aiwork);
    }
    rmax = 0.0;
    bool restart = false;
    std::copy(scores, scores + n, swork);

    // 5. Equality links.
    if (R == 0 && !linked) {
      linked = true;
      bool any = false;
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t p = par(i);
        if (p < 1 || p > ngamma) continue;
        if (code(p) == 4) swork[i - 1] = 0.0;
        const int32_t m = gequal[p - 1];
        if (m < 1 || m == p || m > ngamma) continue;
        if (nit == 1 && tgamma[p - 1] != tgamma[m - 1]) {
          const char* msg = "Parameter constraints link parameters of different types!";
          k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
        }
        if (code(p) < 4) code(p) = 5;
        const int32_t r = rowof(m);
        if (r < 1 || r > n || r == i) continue;
        const double s = gmcon[p - 1];
        swork[r - 1] += s * swork[i - 1];
        const double arr = A(r, r), aii = A(i, i), air = A(i, r);
        for (int32_t j = 1; j <= n; ++j)
          if (j != r && j != i) A(r, j) += s * A(i, j);
        A(r, r) = arr + s * s * aii + 2.0 * s * air;
        for (int32_t j = 1; j <= n; ++j) A(i, j) = 0.0;
        any = true;
      }
      if (any) {
        std::copy(swork, swork + n, scores);
        std::copy(aiwork, aiwork + np, aisave);
      }
    } else {
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t p = par(i);
        if (p >= 1 && p <= ngamma && code(p) == 4) swork[i - 1] = 0.0;
      }
    }

    // 6. Score areas.
    if (R == 0 && slot62 >= 1) {
      if (score1 != nullptr) {
        std::copy(swork, swork + n, score1);
        std::copy(gamma, gamma + ngamma, score1 + n);
      }
      if (score2 != nullptr) std::copy(aisave, aisave + np, score2);
    }

    // 7. Step factor.
    state.prevmaxif = F;
    const double m = std::min(stepsz, 1.0 / stepsz);
    if (m < 1.0) {
      for (int32_t k = 0; k < n; ++k) swork[k] *= m;
      s37 = static_cast<int32_t>(1000.0 * m);
    }
    if (debug) unit_write(iunit, " dL %g step %g F %g IF%% %d\n", dL, m, F, ifpc);

    // 8. Tolerances and singular parameters.
    for (int32_t k = 1; k <= n; ++k) {
      tol(k) = 1e-9 * (std::fabs(A(k, k)) + 1e-9);
      tol(n + k) = A(k, k);
      if (is_free(k) && std::fabs(A(k, k)) < 1e-18) code(par(k)) = 6;
    }
    for (int32_t i = 2; i <= n; ++i) {
      if (!is_free(i)) continue;
      for (int32_t j = 1; j < i; ++j) {
        if (!is_free(j) || !is_free(i)) continue;
        const double den = A(i, i) * A(j, j);
        if (den != 0.0 && std::fabs(A(i, j) * A(i, j) / den) > 0.999999999) {
          --ifault;
          code(par(i)) = 6;
          if (debug) unit_write(iunit, " Aliased AI rows %d %d\n", j, i);
        }
      }
    }

    // 9. Factorisation from the last row to the first.
    for (int32_t k = n; k >= 1; --k) {
      pivot_ok[k] = 0;
      if (!is_free(k)) {
        for (int32_t j = 1; j < k; ++j) A(k, j) = 0.0;
        continue;
      }
      if (std::fabs(A(k, k)) < tol(k)) continue;
      if (tgamma[par(k) - 1] == 6) A(k, k) *= F;
      pivot_ok[k] = 1;
      const double akk = A(k, k);
      for (int32_t j = 1; j < k; ++j) {
        if (!is_free(j)) {
          A(k, j) = 0.0;
          continue;
        }
        const double q = A(k, j) / akk;
        if (q == 0.0) continue;
        for (int32_t c = 1; c <= j; ++c) A(j, c) -= q * A(k, c);
        swork[j - 1] -= q * swork[k - 1];
      }
    }

    // 10. Inverse (first attempt only).
    if (attempt == 0) {
      std::copy(aiwork, aiwork + np, ai);
      for (int32_t k = 1; k <= n; ++k) {
        if (is_free(k) && !pivot_ok[k]) {
          --ifault;
          code(par(k)) = 6;
        }
      }
      invert_factored(AI);
    }

    // 11. Parameter count.
    parcount = -static_cast<double>(nvsfcnt);
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t p = par(k);
      if (p < 1 || p > ngamma) continue;
      if (G(p) != 0.0 && code(p) != 5 && !(code(p) == 4 && (tgamma[p - 1] == 6 || G(p) == 1.0)))
        parcount += 1.0;
    }

    // 12. Solve and acceptance.
    pcmax = 0;
    nrestr = R;
    for (int32_t k = 1; k <= n; ++k) {
      delta[k] = 0.0;
      if (is_free(k) && !pivot_ok[k]) {
        if (attempt > 0) --ifault;
        code(par(k)) = 6;
      }
      if (!is_free(k) || !pivot_ok[k]) continue;
      double v = swork[k - 1];
      for (int32_t j = 1; j < k; ++j) v -= delta[j] * A(k, j);
      delta[k] = v / A(k, k);
    }
    invert_factored(A);
    bool restrained_now = false;
    int32_t count = 0;
    for (int32_t k = 1; k <= n && !restart; ++k) {
      if (!is_free(k) || !pivot_ok[k]) continue;
      const int32_t p = par(k);
      if (p == iexcl) continue;
      const double se = std::sqrt(std::fabs(A(k, k)));
      const double gam = G(p);
      const double x = gam + delta[k];
      const bool linkless = gequal[p - 1] == 0;
      const double a = linkless ? gstart[p - 1] : gam;
      const double prev = linkless ? pgamma[p - 1] : f32(0.8f) * gam;
      const StepDecision d = k7vacc_(gam, delta[k], se, a, prev, pgamma[p - 1], tgamma[p - 1],
                                     code(p), gequal[p - 1],
                                     gbound != nullptr ? gbound + (p - 1) : nullptr, stepsz, rmax);
      G(p) = d.value;
      code(p) = d.code;
      if (d.hold_start) gstart[p - 1] = d.value;
      if (debug)
        unit_write(iunit, "%4d %4d %4d %4d %13.5g %13.5g %13.5g %13.5g\n", k, p, tgamma[p - 1],
                   code(p), gam, delta[k], G(p), se);
      if (std::fabs(d.value - x) <= 1e-10) continue;
      ++count;
      restrained_now = true;
      const double u = tol(n + k) * A(k, k);
      if (!ridge_done && u > 1000.0) {
        ridge_done = true;
        if (debug) unit_write(iunit, "XFA Condition %d %g\n", nit, 1.0 + 1.0 / u);
        for (int32_t j = 1; j <= n; ++j) S(j, j) *= 1.0 + 1.0 / u;
        for (int32_t i = 1; i <= ngamma; ++i)
          if (code(i) >= 50 && code(i) <= 59) code(i) %= 10;
        count = 0;
        R = 0;
        stepsz *= f32(0.6f);
        restart = true;
        break;
      }
      if (code(p) < 4) code(p) += 50;
    }
    if (restart) continue;
    last_restrained = restrained_now;

    // Restraint handling after the first restrained attempt.
    if (restrained_now && R == 0) {
      if (nit == 1 && 5.0 * stepsz < rmax) {
        ifpc = ifpc >= 30 ? ifpc + 10 : 40;
        F = f32(1.0f + static_cast<float>(ifpc) / 100.0f);
        stepsz *= f32(0.3f);
      }
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t p = par(i);
        if (p < 1 || p > ngamma || code(p) < 51) continue;
        const double dd = G(p) - gstart[p - 1];
        gstart[p - 1] = G(p);
        for (int32_t j = 1; j <= n; ++j) {
          const int32_t q = par(j);
          if (j == i || q < 1 || q > ngamma || code(q) >= 10) continue;
          scores[j - 1] -= dd * S(i, j);
        }
      }
      if (rmax > 3 && ifpc >= 1) {
        F = std::max(F, 1.1);
        stepsz = std::min(stepsz, 0.75);
      }
      if (count >= 3 && dL > 1) stepsz = std::min(stepsz, 0.74);
      R = count;
      continue;
    }

    // Structure pass: only its closing oscillation centring applies to the
    // structures handled here.
    for (int32_t s = 0; s < nstruc; ++s) strwork[s] = 0.0;
    bool any_us = false;
    for (int32_t s = 0; s < nstruc; ++s)
      if (struc[int64_t(s) * lstruc + 2] == 9) any_us = true;
    pcmax = 0;
    if (!any_us && stepsz == 1.0 && state.prevstepsz == 1.0 && nit % 2 == 0) {
      int32_t centred = 0, reversed = 0;
      for (int32_t k = 1; k <= n; ++k) {
        const int32_t p = par(k);
        if (p < 1 || p > ngamma) continue;
        const double c = gstart[p - 1];
        if (!(c > 0)) continue;
        if (gequal[p - 1] != 0) break;
        const double P = pgamma[p - 1], X = G(p);
        bool centre = false;
        if (c < P && f32(1.01f) * c < X) {
          ++reversed;
          centre = P - c < X - c;
        } else if (c > P && f32(0.99f) * c > X) {
          ++reversed;
          centre = c - P < c - X;
        }
        if (centre) {
          ++centred;
          if (centred == 1)
            unit_write(19, "Oscillating and diverging variance parameters centred\n");
          unit_write(19, "%d %d %g %g %g\n", p, tgamma[p - 1], P, c, X);
          G(p) = (c + X) / 2.0;
        }
      }
      if (centred >= 2) {
        if (R == 0) {
          stepsz = 0.5;
          continue;
        }
        if (centred < reversed) stepsz = 0.25;
      }
    }
    break;
  }

  // 14. Bookkeeping.
  state.prevstepsz = stepsz;
  pcmax = last_restrained ? 150 : 0;
  for (int32_t i = 1; i <= ngamma; ++i) {
    const double g0 = gstart[i - 1];
    if (g0 != 0.0 && g0 != kMissing) {
      const int32_t r = rowof(i);
      const double v = (r >= 1 && r <= n) ? A(r, r) : 0.0;
      double c = -1.0;
      if (v > 0 && G(i) / std::sqrt(v) > f32(0.9f))
        c = std::fabs(100.0 * (g0 - G(i)) / std::sqrt(v));
      else if (v <= 0)
        c = std::fabs(100.0 * (g0 - G(i)) / g0);
      if (c >= 0) pcmax = std::max(pcmax, nint(std::min(c, 10000.0)));
    }
    pgamma[i - 1] = gentry[i - 1];
    const int32_t m = gequal[i - 1];
    // The leader of a link group keeps its value.
    if (m >= 1 && m != i && m <= ngamma) G(i) = G(m) * gmcon[i - 1];
    if (code(i) == 2) {
      code(i) = 1;
    } else if (code(i) == 77) {
      code(i) = 2;
      pcmax = std::max(pcmax, 100);
    }
  }
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t p = par(k);
    if (p < 1 || p > ngamma) continue;
    swork[k - 1] = G(p) - pgamma[p - 1];
    if (code(p) == 6) ++s36;
    const int32_t m = gequal[p - 1];
    if (m >= 1 && m != p && m <= ngamma) {
      const int32_t rm = rowof(m);
      if (rm < 1 || rm > n) continue;
      const double s = gmcon[p - 1];
      for (int32_t c = 1; c <= n; ++c)
        if (c != k) AI(k, c) = s * AI(rm, c);
      AI(k, k) = s * s * AI(rm, rm);
    }
  }
  bool released = false;
  if (release == nit)
    for (int32_t i = 1; i <= ngamma; ++i)
      if (code(i) == 11) {
        code(i) = 1;
        released = true;
      }
  if (released) {
    const char* msg = "XFA model; all loadings now updated each iteration.";
    k7vcormsg_(msg, 1, static_cast<int>(std::strlen(msg)));
  }
  const double m = std::min(stepsz, 1.0 / stepsz);
  double next;
  if (SLOW >= 1) {
    next = std::min(m + f32(0.1f / static_cast<float>(SLOW)), 1.0);
  } else if (m > f32(0.7f) || (m >= f32(0.51f) && nrestr <= 1 && pcmax <= 100)) {
    next = 1.0;
  } else {
    next = std::sqrt(m);
  }
  stepsz = stepsz > 1.0 ? 1.0 / next : next;
  (void)slot10;
}

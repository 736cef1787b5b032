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
  int32_t last_nit = 0;     // iteration number of the previous call
  std::vector<double> rangestep;  // last full step proposed for each range parameter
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

// The step of a range parameter of a finite-range correlation.  The
// average information leaves out the second derivative of the correlation in
// its range, which for these models can be several times the information
// itself, so that full steps overshoot the optimum and swing about it.  When
// the proposed step reverses the previous proposal, the optimum lies between
// the previous and the current value: the step goes to the secant root of
// the two proposals instead.
double range_secant_step(double gam, double prevgam, double step, double prevstep) {
  const double moved = gam - prevgam;
  if (prevstep == 0.0 || step == 0.0 || moved == 0.0) return step;
  if ((step > 0.0) == (prevstep > 0.0) || (moved > 0.0) != (prevstep > 0.0)) return step;
  return -step * moved / (step - prevstep);
}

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
             double* strwork, const int32_t& nsect, const int32_t* nrsect,
             const int32_t& nspat, const int32_t& /*word25*/, const double* soln,
             double* /*uswork*/, double* /*smat*/, int32_t* /*smati*/, const int32_t& /*word30*/,
             const int32_t& /*word31*/, const int32_t* nlfact, const int32_t& nfact,
             const int32_t* tyfact, double& parcount, const int32_t& nvsfcnt, double* gstart,
             double* gentry, double* tolwork, const double& sigma2, double* pgamma,
             const int32_t* tgamma, int32_t* rgmstr, const int32_t* gequal, const double* gmcon,
             const int32_t& lgmcon, const int32_t& /*ngmcon*/, const double* gbound,
             const int32_t& SLOW, double& stepsz, const int32_t& slot62,
             const int32_t& /*unused52*/, int32_t& pcmax, const int32_t& iexcl, int32_t& nrestr,
             const int32_t& nit, int32_t& ifault, const int32_t& ldebug, const int32_t& iunit,
             const InverseReader& cinv) {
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
  // pxem: tens digit T (EM forced while nit <= T), units digit U (the EM
  // variant; 0 the single step from the scores at iterations 1 and 2).  A
  // pass repeated with the same iteration number follows a fall of the
  // log-likelihood, and starts from values moved back towards the pass
  // before: forcing the EM again from there would repeat the jump that
  // failed, so the repeated pass takes the usual checks only.
  const bool repeated = nit >= 1 && nit == state.last_nit;
  state.last_nit = nit;
  const bool em_forced = pxem > 0 && pxem / 10 >= nit && !repeated;
  const int32_t pxU = pxem > 0 ? pxem % 10 : 0;
  // Parameter types as the step sees them: a parameter of a linear
  // constraint takes the type of its loadings while the problem is reduced.
  std::vector<int32_t> tg(tgamma, tgamma + ngamma);
  auto Sw = [&](int32_t w, int32_t s) { return struc[int64_t(s - 1) * lstruc + w - 1]; };

  // The linear constraint block: header n x 1000 + m right after the link
  // factors (position lgmcon + 1), then M' (n x m by columns), then the
  // least-squares operator P in the same layout.
  int32_t vn = 0, vm = 0;
  const double* vMt = nullptr;
  std::vector<double> vP;
  for (int32_t i = 1; i <= ngamma && vm == 0; ++i)
    if (gequal[i - 1] < 0) {
      const double h = gmcon[lgmcon];
      vn = static_cast<int32_t>(h / 1000.0);
      vm = static_cast<int32_t>(h - 1000.0 * vn);
      if (vn < 1 || vm < vn) {
        vn = vm = 0;
        break;
      }
      vMt = gmcon + lgmcon + 1;
      vP.assign(vMt + int64_t(vn) * vm, vMt + 2 * int64_t(vn) * vm);
      for (double& v : vP)
        if (std::fabs(v) < 1e-12) v = 0.0;
    }
  auto MT = [&](int32_t j, int32_t k) { return vMt[int64_t(k - 1) * vn + j - 1]; };  // M(k, j)
  auto PV = [&](int32_t j, int32_t k) { return vP[static_cast<std::size_t>(int64_t(k - 1) * vn + j - 1)]; };
  std::vector<int32_t> vpar(static_cast<std::size_t>(vm) + 1), vrow(vpar.size());
  bool vcm_reduced = false;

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

  // Reduction of a linear constraint sigma_m = M sigma_n: values, previous
  // values, scores and AI matrix rewritten so that the first n modelled
  // parameters carry sigma_n and the others drop out (value 0, code 5).
  auto vcmcs = [&]() {
    int32_t found = 0;
    for (int32_t p = 1; p <= ngamma && found < vm; ++p)
      if (gequal[p - 1] < 0) {
        ++found;
        vpar[found] = p;
        vrow[found] = rowof(p);
      }
    if (found < vm) return;
    vcm_reduced = true;
    int32_t mixed = 0;
    for (int32_t j = 1; j <= vn; ++j) {
      int32_t first_type = 0;
      bool have = false;
      for (int32_t k = 1; k <= vm; ++k) {
        if (MT(j, k) == 0.0) continue;
        const int32_t t = tgamma[vpar[k] - 1];
        if (!have) {
          have = true;
          first_type = t;
        } else if (t != first_type) {
          ++mixed;
        }
      }
      if (have) tg[vpar[j] - 1] = first_type;
    }
    if (nit == 1 && mixed >= 1) {
      const char* msg = "VCM constraints link parameters of different types!";
      k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
    }
    if (debug) unit_write(iunit, "In VCMCS %d %d %d\n", vn, vm, n);
    auto project = [&](double* v) {
      std::vector<double> w(static_cast<std::size_t>(vn) + 1, 0.0);
      for (int32_t j = 1; j <= vn; ++j)
        for (int32_t k = 1; k <= vm; ++k) w[j] += PV(j, k) * v[vpar[k] - 1];
      for (int32_t k = 1; k <= vm; ++k) v[vpar[k] - 1] = k <= vn ? w[k] : 0.0;
    };
    project(gamma);
    for (int32_t k = vn + 1; k <= vm; ++k) code(vpar[k]) = 5;
    for (int32_t k = 1; k <= vm; ++k) gstart[vpar[k] - 1] = G(vpar[k]);
    project(pgamma);
    // Scores by the chain rule: M' s_m.
    auto srow = [&](int32_t k) { return vrow[k] >= 1 && vrow[k] <= n ? vrow[k] : 0; };
    {
      std::vector<double> w(static_cast<std::size_t>(vn) + 1, 0.0);
      for (int32_t j = 1; j <= vn; ++j)
        for (int32_t k = 1; k <= vm; ++k)
          if (srow(k)) w[j] += MT(j, k) * swork[srow(k) - 1];
      for (int32_t k = 1; k <= vm; ++k)
        if (srow(k)) {
          swork[srow(k) - 1] = k <= vn ? w[k] : 0.0;
          scores[srow(k) - 1] = swork[srow(k) - 1];
        }
    }
    // AI matrix: M'A_mm M in the constraint rows, M'A_mo against the others.
    std::vector<double> Z(static_cast<std::size_t>(vn) * (n + 1), 0.0);
    auto z = [&](int32_t j, int32_t c) -> double& { return Z[static_cast<std::size_t>(j - 1) * (n + 1) + c]; };
    for (int32_t j = 1; j <= vn; ++j)
      for (int32_t c = 1; c <= n; ++c)
        for (int32_t k = 1; k <= vm; ++k)
          if (srow(k)) z(j, c) += MT(j, k) * A(c, srow(k));
    std::vector<double> w(static_cast<std::size_t>(vm) + 1);
    for (int32_t j = 1; j <= vn; ++j) {
      for (int32_t l = 1; l <= vm; ++l) {
        w[l] = 0.0;
        if (l > vn) continue;
        for (int32_t k = 1; k <= vm; ++k)
          if (srow(k)) w[l] += z(j, srow(k)) * MT(l, k);
      }
      for (int32_t l = 1; l <= vm; ++l)
        if (srow(l)) z(j, srow(l)) = w[l];
    }
    for (int32_t j = 1; j <= vn; ++j)
      if (srow(j))
        for (int32_t c = 1; c <= n; ++c) A(srow(j), c) = z(j, c);
    for (int32_t k = vn + 1; k <= vm; ++k)
      if (srow(k))
        for (int32_t c = 1; c <= n; ++c) A(srow(k), c) = 0.0;
  };

  // Back-mapping sigma_m = M sigma_n of the values, the steps and the
  // inverse AI matrix, and the types as before the reduction.
  auto vcminv = [&]() {
    auto srow = [&](int32_t k) { return vrow[k] >= 1 && vrow[k] <= n ? vrow[k] : 0; };
    std::vector<double> v(static_cast<std::size_t>(vm) + 1);
    for (int32_t k = 1; k <= vm; ++k) {
      v[k] = 0.0;
      for (int32_t j = 1; j <= vn; ++j) v[k] += MT(j, k) * G(vpar[j]);
    }
    for (int32_t k = 1; k <= vm; ++k) G(vpar[k]) = gstart[vpar[k] - 1] = v[k];
    for (int32_t k = 1; k <= vm; ++k) {
      v[k] = 0.0;
      for (int32_t j = 1; j <= vn; ++j)
        if (srow(j)) v[k] += MT(j, k) * swork[srow(j) - 1];
    }
    for (int32_t k = 1; k <= vm; ++k)
      if (srow(k)) scores[srow(k) - 1] = swork[srow(k) - 1] = v[k];
    // A_om = A_on M' for the other rows o, A_mm = M A_nn M'.
    std::vector<double> old(ai, ai + np);
    Sym O{old.data()};
    std::vector<char> modelled(static_cast<std::size_t>(n) + 1, 0);
    for (int32_t k = 1; k <= vm; ++k)
      if (srow(k)) modelled[srow(k)] = 1;
    for (int32_t k = 1; k <= vm; ++k) {
      if (!srow(k)) continue;
      for (int32_t o = 1; o <= n; ++o) {
        if (modelled[o]) continue;
        double t = 0.0;
        for (int32_t j = 1; j <= vn; ++j)
          if (srow(j)) t += O(o, srow(j)) * MT(j, k);
        AI(o, srow(k)) = t;
      }
      for (int32_t l = 1; l <= k; ++l) {
        if (!srow(l)) continue;
        double t = 0.0;
        for (int32_t j = 1; j <= vn; ++j)
          for (int32_t jj = 1; jj <= vn; ++jj)
            if (srow(j) && srow(jj)) t += MT(j, k) * O(srow(j), srow(jj)) * MT(jj, l);
        AI(srow(k), srow(l)) = t;
      }
    }
    for (int32_t j = 1; j <= vn; ++j) tg[vpar[j] - 1] = tgamma[vpar[j] - 1];
  };

  // Unstructured structures: the one whose parameters hold p (0 none), the
  // order of its matrix, and the divisor of its single EM step, the number
  // of levels of the term (or units of the residual section) it models; 0
  // when nothing names it.
  auto us_of = [&](int32_t p) -> int32_t {
    for (int32_t s = 1; s <= nstruc; ++s)
      if (Sw(3, s) == 9 && Sw(4, s) >= 1 && p >= Sw(4, s) && p < Sw(4, s) + Sw(2, s)) return s;
    return 0;
  };
  auto us_order = [&](int32_t s) { return us_matrix_order(struc + int64_t(s - 1) * lstruc); };
  auto us_levels = [&](int32_t s) -> int32_t {
    for (int32_t f = 1; f <= nfact && tyfact != nullptr; ++f) {
      const int32_t t = tyfact[f - 1] >= 20000 ? tyfact[f - 1] % 10000 : 0;
      if (t < 1 || t + 1 > nstruc) continue;
      if (t == s && Sw(3, t) == 9) return Sw(1, t + 1);
      if (t + 1 == s && Sw(3, t) != 9 && Sw(3, s) == 9) return Sw(1, t);
    }
    for (int32_t sec = 1; nspat == 2 && nrsect != nullptr && sec <= nsect; ++sec) {
      const int32_t f = nrsect[3 * (sec - 1) + 2];
      if (f + 1 == s && f >= 1 && Sw(3, f) == 0) return Sw(1, f);
    }
    return 0;
  };
  auto us_values_ok = [&](const double* v, int32_t s, int32_t& Sg, int32_t& Ng, double& inv11) {
    const int32_t q = us_order(s);
    us_definiteness(v, q, Sg, Ng, inv11);
  };
  int32_t emcount = -1;
  auto call_emu = [&](int32_t target) {
    int32_t pc = 0;
    k7vemu_(pxU, emcount, target, struc, lstruc, nstruc, rgmstr, soln, n, nsect, nspat, nrsect,
            airow, pc, aisave, scores, nfact, nlfact, sigma2, gstart, gentry, tyfact, cinv,
            ldebug, iunit);
    pcmax += pc;
  };
  // First-order correction of the scores of the free rows other than r for
  // a change dd of the parameter of AI row r.
  auto shift_scores = [&](int32_t r, double dd) {
    for (int32_t j = 1; j <= n; ++j) {
      const int32_t q = par(j);
      if (j == r || q < 1 || q > ngamma || code(q) >= 10) continue;
      scores[j - 1] -= dd * S(r, j);
    }
  };
  std::vector<char> em_done(static_cast<std::size_t>(nstruc) + 1, 0);
  bool F_raised = false;  // the loadings damping is raised once per call

  int32_t R = 0;            // restrained parameters of earlier attempts
  state.rangestep.resize(static_cast<std::size_t>(ngamma) + 1, 0.0);
  std::vector<double> rangestep(state.rangestep.size(), 0.0);
  bool ridge_done = false;  // the ridge runs at most once per call
  bool linked = false;      // the equality links are reduced once per call
  bool last_restrained = false;
  double rmax = 0.0;
  // A new attempt after large loading steps (r_max > 3) with the loadings
  // damped takes at least 10 % damping and a step of at most 0.75.
  auto damp_large_loading_steps = [&]() {
    if (rmax > 3 && ifpc >= 1) {
      F = std::max(F, 1.1);
      stepsz = std::min(stepsz, 0.75);
    }
  };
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
        if (vm >= 1 && gequal[p - 1] == -p) {
          vcmcs();
          any = true;
        }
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
      if (tg[par(k) - 1] == 6) A(k, k) *= F;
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
      if (tg[p - 1] == 8) {
        rangestep[p] = delta[k] / m;
        delta[k] = m * range_secant_step(gam, pgamma[p - 1], rangestep[p], state.rangestep[p]);
      }
      const double x = gam + delta[k];
      const bool linkless = gequal[p - 1] == 0;
      const double a = linkless ? gstart[p - 1] : gam;
      const double prev = linkless ? pgamma[p - 1] : f32(0.8f) * gam;
      const StepDecision d = k7vacc_(gam, delta[k], se, a, prev, pgamma[p - 1], tg[p - 1],
                                     code(p), gequal[p - 1],
                                     gbound != nullptr ? gbound + (p - 1) : nullptr, stepsz, rmax);
      G(p) = d.value;
      code(p) = d.code;
      if (d.hold_start) gstart[p - 1] = d.value;
      if (debug)
        unit_write(iunit, "%4d %4d %4d %4d %13.5g %13.5g %13.5g %13.5g\n", k, p, tg[p - 1],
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
      // Unstructured matrices that a restrained step left indefinite: a
      // smaller step first, then a move back or an EM update.
      bool halved = false, em_applied = false;
      std::vector<char> seen(static_cast<std::size_t>(nstruc) + 1, 0);
      for (int32_t k = 1; k <= n && !halved; ++k) {
        const int32_t p = par(k);
        if (p < 1 || p > ngamma) continue;
        const int32_t c = code(p);
        const bool looked = c == 51 || c == 52 || c == 53 || c == 77 || em_forced;
        if (!looked || !(pxem != 0 || c >= 51)) continue;
        const int32_t s = us_of(p);
        if (s == 0 || seen[s]) continue;
        seen[s] = 1;
        const int32_t pos = Sw(4, s), npar = Sw(2, s);
        if (code(pos) % 10 != 1) continue;
        bool constrained = false;
        for (int32_t j = pos; j < pos + npar; ++j) constrained = constrained || (code(j) != 1 && code(j) < 10);
        if (constrained) {
          const char* msg = "No EM update of constrained US structure";
          k7verror_(msg, 1, static_cast<int>(std::strlen(msg)));
          continue;
        }
        int32_t Sg = 0, Ng = 0;
        double inv11 = 0.0;
        us_values_ok(&G(pos), s, Sg, Ng, inv11);
        const double prod = inv11 * G(pos);
        if (debug) unit_write(iunit, " Check %d %d %d %d %d %d %g %g\n", 0, nit, pos, Sg, Ng, us_order(s), G(pos), prod);
        const bool need = (Sg + Ng > 0 || (pxem != 0 && prod >= 1000.0)) && (Ng > 0 || Sw(15, s) != 2);
        if (!need) continue;
        if (stepsz > f32(0.8f)) {
          stepsz *= 0.5;
          halved = true;
          break;
        }
        bool held = false;
        for (int32_t j = pos; j < pos + npar; ++j) held = held || code(j) % 10 >= 4;
        if (held) {
          for (int32_t j = pos; j < pos + npar; ++j) {
            G(j) = (2.0 * pgamma[j - 1] + G(j)) / 3.0;
            if (code(j) < 10) code(j) += 50;
          }
        } else {
          if (debug) unit_write(iunit, "Calling EMU-A %d %g %g\n", pos, gstart[pos - 1], G(pos));
          emcount = std::max(emcount, 0);
          call_emu(p);
          ++slot10;
          em_applied = true;
          em_done[s] = 1;
        }
      }
      if (halved || em_applied) {
        if (em_applied) damp_large_loading_steps();
        R = count;
        continue;
      }
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t p = par(i);
        if (p < 1 || p > ngamma || code(p) < 51) continue;
        const double dd = G(p) - gstart[p - 1];
        gstart[p - 1] = G(p);
        shift_scores(i, dd);
      }
      damp_large_loading_steps();
      if (count >= 3 && dL > 1) stepsz = std::min(stepsz, 0.74);
      R = count;
      continue;
    }

    // Structure pass: loadings damping of extended factor-analytic
    // structures, definiteness of unstructured matrices with their EM
    // remedies, then the oscillation centring.
    for (int32_t s = 0; s < nstruc; ++s) strwork[s] = 0.0;
    bool any_us = false;
    for (int32_t s = 0; s < nstruc; ++s)
      if (struc[int64_t(s) * lstruc + 2] == 9) any_us = true;
    pcmax = 0;
    bool pass_restart = false, pass_ended = false;
    for (int32_t s = 1; s <= nstruc && !pass_restart && !pass_ended; ++s) {
      const int32_t cls = Sw(3, s), pos = Sw(4, s), npar = Sw(2, s), ord = Sw(1, s);
      if (pos < 1 || npar < 1 || pos + npar - 1 > ngamma) continue;
      if (cls == 15 && F > 1.0 && ord >= 1) {
        int32_t kf = 1;
        while (kf < ord && kf * (ord - kf) < npar - ord + kf) ++kf;
        double sd = 0.0, sa = 0.0;
        for (int32_t j = pos + ord - kf; j < pos + ord - kf + (ord - kf) && j < pos + npar; ++j) {
          const int32_t r = rowof(j);
          if (r >= 1 && r <= n) sd += std::fabs(delta[r]);
          sa += std::fabs(gstart[j - 1]);
        }
        if ((rmax > 1 || sd > sa) && !F_raised) {
          ifpc = ifpc < 1 ? 15 : static_cast<int32_t>((F - 1.0) * f32(100.1f) + 10.0);
          F = f32(static_cast<float>(ifpc + 100) * 0.01f);
          pcmax += 1;
          F_raised = true;
          if (debug) unit_write(19, " XFA loadings damped %g %g\n", F, rmax);
        }
        continue;
      }
      if (cls != 9) continue;
      const int32_t q = us_order(s);
      const int32_t r1 = rowof(pos), rl = rowof(pos + npar - 1);
      if (nit == 1 && r1 >= 1 && rl >= r1 && rl <= n) k7vsct_(strwork[s - 1], scores, aiwork, r1, rl);
      if (!(code(pos) < 61 && code(pos) % 10 == 1 && q >= 2)) continue;
      // A matrix with a fixed or linked parameter is never updated here,
      // not even when the EM is forced: the EM would move the held values.
      bool fixed = false;
      for (int32_t j = pos; j < pos + npar; ++j) fixed = fixed || code(j) == 4 || code(j) == 5;
      if (fixed) continue;
      bool accepted = true;
      if (!em_forced) {
        int32_t Sg = 0, Ng = 0;
        double inv11 = 0.0;
        us_values_ok(&G(pos), s, Sg, Ng, inv11);
        if (debug) unit_write(iunit, "Check %d %d %d %d %d %g\n", nit, pos, Sg, Ng, q, G(pos));
        accepted = Sg + Ng == 0 || (Ng == 0 && Sw(15, s) == 2);
        if (!accepted) {
          if (debug) unit_write(iunit, "%d %d negative roots %d\n", Sg, Ng, pos);
          ++slot10;
          bool held = false;
          for (int32_t j = pos; j < pos + npar; ++j) held = held || (code(j) >= 4 && code(j) <= 7);
          if (held) {
            for (int32_t j = pos; j < pos + npar; ++j) G(j) = (2.0 * pgamma[j - 1] + G(j)) / 3.0;
            if (debug) unit_write(iunit, " US regressed back\n");
            pass_ended = true;
            break;
          }
        }
      }
      if (accepted && !em_forced) continue;
      if (em_done[s]) continue;  // one EM update per matrix and call
      em_done[s] = 1;
      if (pxU == 0 && nit < 3) {
        // Single EM step from the scores: G + G S G / L, S the packed
        // scores with the diagonal doubled, L the levels the matrix models.
        const int32_t L = us_levels(s);
        if (L < 1) continue;
        const int64_t t = int64_t(q) * (q + 1) / 2;
        if (t != npar) continue;
        std::vector<double> Sm(static_cast<std::size_t>(t)), v(Sm.size());
        us_em_step(gstart + pos - 1, scores, airow, n, pos, q, L, v.data(), Sm.data());
        if (debug) unit_write(iunit, "Single step EM Update using Score %d %d %d\n", L, r1, pos);
        for (int32_t h = 0; h < 4; ++h) {
          int32_t Sg = 0, Ng = 0;
          double inv11 = 0.0;
          us_values_ok(v.data(), s, Sg, Ng, inv11);
          if (Sg + Ng < 1) break;
          if (debug) unit_write(iunit, "Regress back\n");
          for (int64_t e = 0; e < t; ++e) v[e] = 0.5 * (v[e] + gentry[pos - 1 + e]);
        }
        for (int32_t j = pos; j < pos + npar; ++j)
          if (code(j) < 10) code(j) += 50;
        for (int32_t j = pos; j < pos + npar; ++j) {
          const double dd = v[j - pos] - gstart[j - 1];
          const int32_t r = rowof(j);
          if (r >= 1 && r <= n && dd != 0.0) shift_scores(r, dd);
        }
        pcmax += npar;
        for (int32_t j = pos; j < pos + npar; ++j) G(j) = gstart[j - 1] = v[j - pos];
      } else {
        for (int32_t j = pos; j < pos + npar; ++j)
          if (code(j) == 77) code(j) = 51;
        if (debug) unit_write(iunit, "CALLING EMU-B %d %g %g\n", pos, gstart[pos - 1], G(pos));
        emcount = 0;
        call_emu(pos);
        // The EM values stand even when no new attempt follows.
        for (int32_t s2 = 1; s2 <= nstruc; ++s2)
          if (Sw(3, s2) == 9 && Sw(4, s2) >= 1)
            for (int32_t j = Sw(4, s2); j < Sw(4, s2) + Sw(2, s2); ++j)
              if (code(j) >= 61 || code(j) == 8) G(j) = gstart[j - 1];
        if (emcount >= 1 && pxem < 11) {
          damp_large_loading_steps();
          pass_restart = true;
        }
      }
    }
    if (pass_restart) continue;
    if (!pass_ended && R == 0 && pcmax >= 1) continue;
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
          // A debug listing: ordinary fits print nothing here.
          if (debug) {
            if (centred == 1)
              unit_write(19, "Oscillating and diverging variance parameters centred\n"
                             "Previous Current Next  \n");
            unit_write(19, "%d %d %g %g %g\n", p, tgamma[p - 1], P, c, X);
          }
          G(p) = (c + X) / 2.0;
        }
      }
      if (debug && centred >= 1) unit_write(19, "%d %d %d\n", centred, reversed, n);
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
  state.rangestep = rangestep;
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
  if (vcm_reduced) {
    vcminv();
    // Each modelled parameter stays in its space; a large move of the set is
    // halved instead.
    bool large = false;
    for (int32_t k = 1; k <= vm; ++k) {
      const double old = pgamma[vpar[k] - 1];
      if (old != 0.0 && std::fabs(G(vpar[k]) / old) > 10.0) large = true;
    }
    int32_t restrained = 0;
    for (int32_t k = 1; k <= vm; ++k) {
      const int32_t p = vpar[k];
      const double old = pgamma[p - 1], proposed = G(p);
      if (old == 0.0) continue;
      double v = proposed;
      const int32_t t = tgamma[p - 1];
      if (t == 3) {
        const double lim = std::min(std::fabs(old) + 0.25, 0.999);
        if (v / old < 0)
          v = -0.5 * old;
        else if (std::fabs(v) > lim)
          v = std::copysign(std::min(std::fabs(old) + 0.25, (std::fabs(old) + 2.0) / 3.0), v);
      } else if (t == 1 && v < 0 && old > 0) {
        v = 0.5 * std::fabs(old);
      } else if (std::fabs(v / old) > 5.0) {
        v = std::copysign(5.0 * std::fabs(old), v);
      }
      if (large && v == proposed) {
        G(p) = (proposed + old) / 2.0;
      } else if (v != proposed) {
        G(p) = v;
        ++restrained;
        const char* msg = "VCM constrained parameters restrained to parameter space.";
        k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
        if (iunit == 19 && debug)
          unit_write(iunit, " VCM restrained %d %d %g %g %g\n", p, t, old, proposed, v);
      }
    }
    if (restrained >= 1) {
      // Back onto the column space of M, then freeze the set when it no
      // longer moves.
      std::vector<double> sn(static_cast<std::size_t>(vn) + 1, 0.0);
      for (int32_t j = 1; j <= vn; ++j)
        for (int32_t k = 1; k <= vm; ++k) sn[j] += PV(j, k) * G(vpar[k]);
      for (int32_t k = 1; k <= vm; ++k) {
        double v = 0.0;
        for (int32_t j = 1; j <= vn; ++j) v += MT(j, k) * sn[j];
        G(vpar[k]) = v;
      }
      double sum = 0.0;
      int32_t rows = 0;
      for (int32_t k = 1; k <= vm; ++k) {
        const int32_t p = vpar[k], r = rowof(p);
        if (r < 1 || r > n) continue;
        const double change = G(p) - pgamma[p - 1];
        if (pgamma[p - 1] != 0.0) sum += std::fabs(change / pgamma[p - 1]);
        ++rows;
      }
      if (rows >= 1 && sum / rows < static_cast<double>(0.005f)) {
        for (int32_t k = 1; k <= vm; ++k) code(vpar[k]) = 7;
        static const char* const kFrozen[] = {
            "Modelled parameters, sigma_m, derived from the VCM parameters",
            "using sigma_m = M sigma_n, are restrained to their parameter space",
            "and the VCM parameters, sigma_n, are therefore now fixed;",
            "but they and related parameters are probably not at optimum values.",
            "The VCM model should be reparametrized using the restrained",
            "parameters and fixing these.",
            "Refit with the restrained parameters fixed at their current values."};
        for (const char* msg : kFrozen) k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
      }
      nrestr += restrained;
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
}

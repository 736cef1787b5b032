// Acceptance of the steps of the parameter update: the rules by parameter
// type that keep every parameter in its space, and the restraint of a step
// that leaves it, with the ridge for a restrained parameter that is nearly
// aliased with others.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "parameter_update_detail.h"
#include "services/output_units.h"

using parameter_update::f32;
using parameter_update::kRoot250;
using parameter_update::nint;

StepDecision k7vacc_(const double& gamma, const double& delta, const double& se,
                     const double& a_in, const double& prev_in, const double& pgam,
                     const int32_t& t, const int32_t& c, const int32_t& link,
                     const double* gbound, double& stepsz, double& rmax) {
  StepDecision d;
  const double x = gamma + delta;
  d.value = x;
  d.code = c;
  if (link < 0) return d;  // a parameter of a linear constraint takes x
  if (t == Type::Correlation) {
    const bool loose = link >= 99991;
    const double a = loose ? gamma : a_in;
    if (loose && gamma == 0.0) {
      d.value = gamma + std::copysign(std::min(std::fabs(delta), 0.3), delta);
      return d;
    }
    double y = gamma + std::copysign(std::min(std::fabs(delta), 0.3), delta);
    if (!loose && std::fabs(y) < f32(1e-5f)) y = f32(0.1f) * a;
    if (y / a < -0.5) {
      stepsz = parameter_update::kept().prevstepsz;
      d.value = -a;
    } else if (!loose && std::fabs(y) > std::fabs(a) && f32(0.994f) <= std::fabs(prev_in) &&
               std::fabs(prev_in) <= std::fabs(a)) {
      d.value = a;
      d.code = code(Con::Boundary);
    } else if (std::fabs(y) > (std::fabs(a) + 2.0) / 3.0) {
      d.value = y >= 0 ? (a + 2.0) / 3.0 : (a - 2.0) / 3.0;
    } else {
      d.value = y;
    }
    return d;
  }
  if (t == Type::Inside01) {
    const double a = a_in;
    if (x > 0.999) {
      d.value = f32(0.1f) * a + 0.89990997616;
      if (a > 0.999) d.code = code(Con::Boundary);
    } else if (x < 0.0) {
      d.value = f32(0.1f) * a;
      if (a < 2e-7) d.code = code(Con::Boundary);
    }
    return d;
  }
  if (t == Type::Loading) {
    rmax = std::max(rmax, std::fabs(delta) / std::max(f32(0.3f) * se, std::fabs(gamma)));
    return d;
  }
  if (t == Type::BoundedBelow) {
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
    if (t > Type::Correlation) {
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
    } else if (t == Type::Covariance) {
      d.value = std::max(x, -f32(0.3f) * gamma);
    } else if (gamma > f32(0.1f) * se || (gamma > f32(1e-4f) && stepsz < f32(0.99f))) {
      d.value = gamma / kRoot250;
    } else if (gamma < se && (t == Type::Signed || c == Con::Unconstrained)) {
      d.value = -gamma * stepsz;
    } else if (c > Con::StructuralZero || t >= Type::Correlation) {
      d.value = gamma + f32(0.2f) * std::max(delta, -0.5);
    } else {
      double v = gamma;
      if (a > 1e-9) v = gamma / kRoot250;
      const int32_t q = nint(10000.0 * (pgam / kRoot250 - a) / se);
      if (a < 1e-6 || (q == 0 && a < f32(1e-4f) * se) ||
          (c == Con::StructuralZero && a < f32(1e-5f))) {
        d.code = code(Con::Boundary);
        d.hold_start = true;
      } else {
        d.code = parameter_update::kTowardZero;
      }
      d.value = v;
    }
  } else {
    d.value = delta / 3.0;
  }
  return d;
}

namespace parameter_update {

namespace {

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

// A restrained parameter whose variance inflation u (AI diagonal before
// factorisation times the inverse's diagonal) passes 1000: the saved AI
// matrix gets the ridge 1 + 1/u on its diagonal, the restraint codes of the
// attempt are undone, the step shrinks and the attempts start afresh.
void apply_ridge(UpdateCall& u, double infl) {
  u.ridge_done = true;
  if (u.debug) unit_write(u.iunit, "XFA Condition %d %g\n", u.nit, 1.0 + 1.0 / infl);
  const Sym S = u.S();
  for (int32_t j = 1; j <= u.n; ++j) S(j, j) *= 1.0 + 1.0 / infl;
  for (int32_t i = 1; i <= u.ngamma; ++i)
    if (u.code(i) >= kRestrained && u.code(i) < kRestrained + kConModulus) u.code(i) %= kConModulus;
  u.count = 0;
  u.R = 0;
  u.stepsz *= f32(0.6f);
}

}  // namespace

// Every free parameter other than iexcl through the acceptance rules, in
// AI-row order; a step that the rules change is restrained (code + 50).
// True when the ridge restarts the attempts.
bool accept_steps(UpdateCall& u) {
  const int32_t n = u.n;
  const Sym A = u.A();
  KeptState& state = kept();
  u.restrained_now = false;
  u.count = 0;
  for (int32_t k = 1; k <= n; ++k) {
    if (!u.is_free(k) || !u.pivot_ok[k]) continue;
    const int32_t p = u.par(k);
    if (p == u.iexcl) continue;
    const double se = std::sqrt(std::fabs(A(k, k)));
    const double gam = u.G(p);
    if (u.tg[p - 1] == Type::BoundedBelow) {
      u.rangestep[p] = u.delta[k] / u.m;
      u.delta[k] = u.m * range_secant_step(gam, u.pgamma[p - 1], u.rangestep[p], state.rangestep[p]);
    }
    const double x = gam + u.delta[k];
    const bool linkless = u.gequal[p - 1] == 0;
    const double a = linkless ? u.gstart[p - 1] : gam;
    const double prev = linkless ? u.pgamma[p - 1] : f32(0.8f) * gam;
    const StepDecision d = k7vacc_(gam, u.delta[k], se, a, prev, u.pgamma[p - 1], u.tg[p - 1],
                                   u.code(p), u.gequal[p - 1],
                                   u.gbound != nullptr ? u.gbound + (p - 1) : nullptr, u.stepsz,
                                   u.rmax);
    u.G(p) = d.value;
    u.code(p) = d.code;
    if (d.hold_start) u.gstart[p - 1] = d.value;
    if (u.debug)
      unit_write(u.iunit, "%4d %4d %4d %4d %13.5g %13.5g %13.5g %13.5g\n", k, p, u.tg[p - 1],
                 u.code(p), gam, u.delta[k], u.G(p), se);
    if (std::fabs(d.value - x) <= 1e-10) continue;
    ++u.count;
    u.restrained_now = true;
    const double infl = u.tol(n + k) * A(k, k);
    if (!u.ridge_done && infl > 1000.0) {
      apply_ridge(u, infl);
      return true;
    }
    if (u.code(p) < Con::Fixed) u.code(p) += kRestrained;
  }
  return false;
}

}  // namespace parameter_update

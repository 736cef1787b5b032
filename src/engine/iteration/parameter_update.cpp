// The parameter update of one AI-REML iteration: the Newton step from the AI
// matrix and the scores, with step and damping control, equality links,
// singular parameters, the per-type acceptance rules that keep every
// parameter in its space, the restraint of steps that leave it, oscillation
// centring and the step size of the next iteration.  k7vupd_ is the driver;
// its steps live here and in the parameter_update_*.cpp files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iteration.h"
#include "parameter_update_detail.h"
#include "services/message_queue.h"
#include "services/output_units.h"

namespace parameter_update {

KeptState& kept() {
  static KeptState state;
  return state;
}

namespace {

// The call's derived sizes and switches.  pxem: tens digit T (EM forced
// while nit <= T), units digit U (the EM variant; 0 the single step from the
// scores at iterations 1 and 2).  A pass repeated with the same iteration
// number follows a fall of the log-likelihood, and starts from values moved
// back towards the pass before: forcing the EM again from there would repeat
// the jump that failed, so the repeated pass takes the usual checks only.
void open_call(UpdateCall& u) {
  KeptState& state = kept();
  u.n = u.nwv;
  u.debug = (u.ldebug % 2) != 0;
  u.np = int64_t(u.n) * (u.n + 1) / 2;
  const bool repeated = u.nit >= 1 && u.nit == state.last_nit;
  state.last_nit = u.nit;
  u.em_forced = u.pxem > 0 && u.pxem / 10 >= u.nit && !repeated;
  u.pxU = u.pxem > 0 ? u.pxem % 10 : 0;
  u.tg.assign(u.tgamma, u.tgamma + u.ngamma);
}

// Step size and loadings damping (IF%) by the change of the log-likelihood,
// and the loadings factor F.
void control_step_and_damping(UpdateCall& u) {
  KeptState& state = kept();
  double& stepsz = u.stepsz;
  int32_t& ifpc = u.ifpc();
  const double& dL = u.dL;
  u.ifpc_in = ifpc;
  if (u.nit == 1) {
    state.prevstepsz = stepsz;
  } else if (u.nit >= 2) {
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
  } else if (ifpc == u.ifpc_in && ifpc == 1) {
    F = state.prevmaxif > f32(1.002f) ? (state.prevmaxif + f32(1.001f)) / 2
                                      : (state.prevmaxif + f32(1.0001f)) / 2;
  } else {
    F = f32(1.0f + 0.01f * static_cast<float>(ifpc));
  }
  u.F = F;
  if (u.debug)
    unit_write(u.iunit, "StepSz %g; SLOW(Update)= %d Loadings IF%% %d %g\n", stepsz, u.SLOW,
               ifpc, F);
}

// Copies of the AI matrix, values at entry and start values; a positive
// parameter already at zero goes to its boundary.
void copy_and_set_first_codes(UpdateCall& u) {
  std::copy(u.ai, u.ai + u.np, u.aiwork);
  std::copy(u.ai, u.ai + u.np, u.aisave);
  std::copy(u.ai, u.ai + u.np, u.aiin);
  for (int32_t i = 1; i <= u.ngamma; ++i) {
    if (u.code(i) == Con::Positive && u.nit >= 2 && std::fabs(u.G(i)) < 1e-9)
      u.code(i) = code(Con::Boundary);
    u.gentry[i - 1] = u.G(i);
    if (u.pgamma[i - 1] == 0.0 && u.G(i) != 0.0) u.pgamma[i - 1] = f32(0.975f) * u.G(i);
    u.gstart[i - 1] = u.G(i);
  }
}

// The iteration at which held loadings are released (postponed while the
// log-likelihood still rises by more than 1).
void set_loadings_iteration(UpdateCall& u) {
  int32_t& s38 = u.s38();
  u.release = s38 < 6 ? (s38 == 0 ? 1 : s38) : s38;
  if (s38 >= 6 && s38 == u.nit && u.dL > 1) {
    s38 += 1;
    u.release = s38;
  }
  u.s36() = 0;
  u.s37() = 1000;
}

// Work vectors of the attempts.
void prepare_attempts(UpdateCall& u) {
  u.pivot_ok.assign(static_cast<std::size_t>(u.n) + 1, 0);
  u.rowcopy.assign(static_cast<std::size_t>(u.n) + 1, 0.0);
  u.delta.assign(static_cast<std::size_t>(u.n) + 1, 0.0);
  u.em_done.assign(static_cast<std::size_t>(u.nstruc) + 1, 0);
  kept().rangestep.resize(static_cast<std::size_t>(u.ngamma) + 1, 0.0);
  u.rangestep.assign(kept().rangestep.size(), 0.0);
}

// A later attempt starts again from gstart (which holds restrained values)
// and the saved AI matrix; every attempt from the scores.
void start_attempt(UpdateCall& u) {
  if (u.attempt > 0) {
    for (int32_t i = 1; i <= u.ngamma; ++i) u.G(i) = u.gstart[i - 1];
    std::copy(u.aisave, u.aisave + u.np, u.aiwork);
  }
  u.rmax = 0.0;
  std::copy(u.scores, u.scores + u.n, u.swork);
}

// Scores of fixed parameters are zero (the links were reduced by an
// earlier attempt).
void zero_fixed_scores(UpdateCall& u) {
  for (int32_t i = 1; i <= u.n; ++i) {
    const int32_t p = u.par(i);
    if (p >= 1 && p <= u.ngamma && u.code(p) == Con::Fixed) u.swork[i - 1] = 0.0;
  }
}

// The reduced scores and values, and the reduced AI matrix, before any step
// scaling (option score).
void store_score_areas(UpdateCall& u) {
  if (u.score1 != nullptr) {
    std::copy(u.swork, u.swork + u.n, u.score1);
    std::copy(u.gamma, u.gamma + u.ngamma, u.score1 + u.n);
  }
  if (u.score2 != nullptr) std::copy(u.aisave, u.aisave + u.np, u.score2);
}

// Step factor m = min(stepsz, 1/stepsz) applied to the scores.
void apply_step_factor(UpdateCall& u) {
  kept().prevmaxif = u.F;
  const double m = std::min(u.stepsz, 1.0 / u.stepsz);
  u.m = m;
  if (m < 1.0) {
    for (int32_t k = 0; k < u.n; ++k) u.swork[k] *= m;
    u.s37() = static_cast<int32_t>(1000.0 * m);
  }
  if (u.debug) unit_write(u.iunit, " dL %g step %g F %g IF%% %d\n", u.dL, m, u.F, u.ifpc());
}

// Parameters the fit counts: non-zero, not linked, not fixed at 1 or as a
// loading.
void count_parameters(UpdateCall& u) {
  u.parcount = -static_cast<double>(u.nvsfcnt);
  for (int32_t k = 1; k <= u.n; ++k) {
    const int32_t p = u.par(k);
    if (p < 1 || p > u.ngamma) continue;
    if (u.G(p) != 0.0 && u.code(p) != Con::Constrained &&
        !(u.code(p) == Con::Fixed && (u.tgamma[p - 1] == Type::Loading || u.G(p) == 1.0)))
      u.parcount += 1.0;
  }
}

// The attempt loop: each attempt reduces, factorises and solves, accepts the
// steps, then either restarts (restraint, ridge, structure remedies,
// oscillation) or finishes the call.
void run_attempts(UpdateCall& u) {
  for (u.attempt = 0; u.attempt < 100; ++u.attempt) {
    start_attempt(u);
    if (u.R == 0 && !u.linked)
      reduce_equality_links(u);
    else
      zero_fixed_scores(u);
    if (u.R == 0 && u.slot62 >= 1) store_score_areas(u);
    apply_step_factor(u);
    set_tolerances_and_singular_parameters(u);
    factorise(u);
    if (u.attempt == 0) store_inverse(u);
    count_parameters(u);
    solve_steps(u);
    if (accept_steps(u)) continue;  // the ridge restarts
    u.last_restrained = u.restrained_now;
    if (u.restrained_now && u.R == 0) {
      handle_restraint(u);
      continue;
    }
    const PassEnd pass = structure_pass(u);
    if (pass == PassEnd::restart) continue;
    if (pass == PassEnd::finished && u.R == 0 && u.pcmax >= 1) continue;
    u.pcmax = 0;
    if (centre_oscillation(u)) continue;
    break;
  }
}

// The largest change against its standard error (pcmax), the values at
// entry into pgamma, linked parameters from their masters, and the codes
// held near zero moved on.
void record_changes_and_codes(UpdateCall& u) {
  const Sym A = u.A();
  int32_t& pcmax = u.pcmax;
  pcmax = u.last_restrained ? 150 : 0;
  for (int32_t i = 1; i <= u.ngamma; ++i) {
    const double g0 = u.gstart[i - 1];
    if (g0 != 0.0 && g0 != kMissing) {
      const int32_t r = u.rowof(i);
      const double v = (r >= 1 && r <= u.n) ? A(r, r) : 0.0;
      double c = -1.0;
      if (v > 0 && u.G(i) / std::sqrt(v) > f32(0.9f))
        c = std::fabs(100.0 * (g0 - u.G(i)) / std::sqrt(v));
      else if (v <= 0)
        c = std::fabs(100.0 * (g0 - u.G(i)) / g0);
      if (c >= 0) pcmax = std::max(pcmax, nint(std::min(c, 10000.0)));
    }
    u.pgamma[i - 1] = u.gentry[i - 1];
    const int32_t m = u.gequal[i - 1];
    // The leader of a link group keeps its value.
    if (m >= 1 && m != i && m <= u.ngamma) u.G(i) = u.G(m) * u.gmcon[i - 1];
    if (u.code(i) == Con::StructuralZero) {
      u.code(i) = code(Con::Positive);
    } else if (u.code(i) == kTowardZero) {
      u.code(i) = code(Con::StructuralZero);
      pcmax = std::max(pcmax, 100);
    }
  }
}

// Each row's change into swork, singular parameters counted, and the
// inverse's rows of a linked parameter filled from its master's.
void record_steps_and_linked_rows(UpdateCall& u) {
  const Sym inv = u.inverse();
  const int32_t n = u.n;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t p = u.par(k);
    if (p < 1 || p > u.ngamma) continue;
    u.swork[k - 1] = u.G(p) - u.pgamma[p - 1];
    if (u.code(p) == Con::Singular) ++u.s36();
    const int32_t m = u.gequal[p - 1];
    if (m >= 1 && m != p && m <= u.ngamma) {
      const int32_t rm = u.rowof(m);
      if (rm < 1 || rm > n) continue;
      const double s = u.gmcon[p - 1];
      for (int32_t c = 1; c <= n; ++c)
        if (c != k) inv(k, c) = s * inv(rm, c);
      inv(k, k) = s * s * inv(rm, rm);
    }
  }
}

// Held loadings (code 11) are freed at the release iteration.
void release_loadings(UpdateCall& u) {
  bool released = false;
  if (u.release == u.nit)
    for (int32_t i = 1; i <= u.ngamma; ++i)
      if (u.code(i) == Con::Held) {
        u.code(i) = code(Con::Positive);
        released = true;
      }
  if (released) {
    const char* msg = "XFA model; all loadings now updated each iteration.";
    k7vcormsg_(msg, 1, static_cast<int>(std::strlen(msg)));
  }
}

// What the next call starts from: the step size in force and the range
// steps proposed.
void keep_for_next_call(const UpdateCall& u) {
  kept().prevstepsz = u.stepsz;
  kept().rangestep = u.rangestep;
}

// The step size of the next iteration.
void set_next_step_size(UpdateCall& u) {
  double& stepsz = u.stepsz;
  const double m = std::min(stepsz, 1.0 / stepsz);
  double next;
  if (u.SLOW >= 1) {
    next = std::min(m + f32(0.1f / static_cast<float>(u.SLOW)), 1.0);
  } else if (m > f32(0.7f) || (m >= f32(0.51f) && u.nrestr <= 1 && u.pcmax <= 100)) {
    next = 1.0;
  } else {
    next = std::sqrt(m);
  }
  stepsz = stepsz > 1.0 ? 1.0 / next : next;
}

}  // namespace

}  // namespace parameter_update

using namespace parameter_update;

void k7vupd_reset_() { kept().reset(); }

double k7vupd_prevstepsz_() { return kept().prevstepsz; }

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
  UpdateCall u(UpdateArgs{gamma, ngamma, airow, nwv, ai, aiin, score2, aiwork, aisave, swork,
                          scores, score1, nstruc, struc, lstruc, slot10, pxem, slot36, dL,
                          strwork, nsect, nrsect, nspat, soln, nlfact, nfact, tyfact, parcount,
                          nvsfcnt, gstart, gentry, tolwork, sigma2, pgamma, tgamma, rgmstr,
                          gequal, gmcon, lgmcon, gbound, SLOW, stepsz, slot62, pcmax, iexcl,
                          nrestr, nit, ifault, ldebug, iunit, cinv});
  open_call(u);
  decode_vcm_block(u);
  control_step_and_damping(u);
  copy_and_set_first_codes(u);
  set_loadings_iteration(u);
  prepare_attempts(u);
  run_attempts(u);

  // Bookkeeping at exit.
  keep_for_next_call(u);
  record_changes_and_codes(u);
  if (u.vcm_reduced) {
    map_back_vcm_constraint(u);
    restrain_vcm_parameters(u);
  }
  record_steps_and_linked_rows(u);
  release_loadings(u);
  set_next_step_size(u);
}

// Safeguards of the parameter update that look at whole variance
// structures: the handling of an attempt whose steps were restrained, the
// definiteness of unstructured matrices with their remedies (a smaller step,
// a move back, an EM update), the damping of extended factor-analytic
// loadings, and the centring of oscillating parameters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "parameter_update_detail.h"
#include "services/message_queue.h"
#include "services/output_units.h"

namespace parameter_update {

namespace {

// Unstructured structures: the one whose parameters hold p (0 none), the
// order of its matrix, and the divisor of its single EM step, the number
// of levels of the term (or units of the residual section) it models; 0
// when nothing names it.
int32_t us_of(const UpdateCall& u, int32_t p) {
  for (int32_t s = 1; s <= u.nstruc; ++s)
    if (u.Sw(Word::Class, s) == Class::Unstructured && u.Sw(Word::First, s) >= 1 &&
        p >= u.Sw(Word::First, s) && p < u.Sw(Word::First, s) + u.Sw(Word::Params, s))
      return s;
  return 0;
}

int32_t us_order(const UpdateCall& u, int32_t s) {
  return us_matrix_order(u.struc + int64_t(s - 1) * u.lstruc);
}

int32_t us_levels(const UpdateCall& u, int32_t s) {
  for (int32_t f = 1; f <= u.nfact && u.tyfact != nullptr; ++f) {
    // The first of the two structures of a term.
    const int32_t t =
        u.tyfact[f - 1] >= 2 * kTyfactStructured ? u.tyfact[f - 1] % kTyfactStructured : 0;
    if (t < 1 || t + 1 > u.nstruc) continue;
    if (t == s && u.Sw(Word::Class, t) == Class::Unstructured) return u.Sw(Word::Order, t + 1);
    if (t + 1 == s && u.Sw(Word::Class, t) != Class::Unstructured &&
        u.Sw(Word::Class, s) == Class::Unstructured)
      return u.Sw(Word::Order, t);
  }
  for (int32_t sec = 1; u.nspat == 2 && u.nrsect != nullptr && sec <= u.nsect; ++sec) {
    const int32_t f = section_word(u.nrsect, sec, SectionWord::FirstStruc);
    if (f + 1 == s && f >= 1 && u.Sw(Word::Class, f) == Class::Identity)
      return u.Sw(Word::Order, f);
  }
  return 0;
}

void us_values_ok(const UpdateCall& u, const double* v, int32_t s, int32_t& Sg, int32_t& Ng,
                  double& inv11) {
  const int32_t q = us_order(u, s);
  us_definiteness(v, q, Sg, Ng, inv11);
}

// The EM update of the unstructured matrix holding parameter target.
void call_emu(UpdateCall& u, int32_t target) {
  int32_t pc = 0;
  k7vemu_(u.pxU, u.emcount, target, u.struc, u.lstruc, u.nstruc, u.rgmstr, u.soln, u.n, u.nsect,
          u.nspat, u.nrsect, u.airow, pc, u.aisave, u.scores, u.nfact, u.nlfact, u.sigma2,
          u.gstart, u.gentry, u.tyfact, u.cinv, u.ldebug, u.iunit);
  u.pcmax += pc;
}

// First-order correction of the scores of the free rows other than r for
// a change dd of the parameter of AI row r.
void shift_scores(UpdateCall& u, int32_t r, double dd) {
  const Sym S = u.S();
  for (int32_t j = 1; j <= u.n; ++j) {
    const int32_t q = u.par(j);
    if (j == r || q < 1 || q > u.ngamma || u.code(q) >= 10) continue;
    u.scores[j - 1] -= dd * S(r, j);
  }
}

// A new attempt after large loading steps (r_max > 3) with the loadings
// damped takes at least 10 % damping and a step of at most 0.75.
void damp_large_loading_steps(UpdateCall& u) {
  if (u.rmax > 3 && u.ifpc() >= 1) {
    u.F = std::max(u.F, 1.1);
    u.stepsz = std::min(u.stepsz, 0.75);
  }
}

// Unstructured matrices that a restrained step left indefinite: a smaller
// step first, then a move back or an EM update.
void check_us_after_restraint(UpdateCall& u, bool& halved, bool& em_applied) {
  std::vector<char> seen(static_cast<std::size_t>(u.nstruc) + 1, 0);
  for (int32_t k = 1; k <= u.n && !halved; ++k) {
    const int32_t p = u.par(k);
    if (p < 1 || p > u.ngamma) continue;
    const int32_t c = u.code(p);
    const bool looked = (c > kRestrained && c <= kRestrained + code(Con::Unconstrained)) ||
                        c == kTowardZero || u.em_forced;
    if (!looked || !(u.pxem != 0 || c > kRestrained)) continue;
    const int32_t s = us_of(u, p);
    if (s == 0 || seen[s]) continue;
    seen[s] = 1;
    const int32_t pos = u.Sw(Word::First, s), npar = u.Sw(Word::Params, s);
    if (u.code(pos) % kConModulus != Con::Positive) continue;
    bool constrained = false;
    for (int32_t j = pos; j < pos + npar; ++j)
      constrained = constrained || (u.code(j) != Con::Positive && u.code(j) < kConModulus);
    if (constrained) {
      const char* msg = "No EM update of constrained US structure";
      k7verror_(msg, 1, static_cast<int>(std::strlen(msg)));
      continue;
    }
    int32_t Sg = 0, Ng = 0;
    double inv11 = 0.0;
    us_values_ok(u, &u.G(pos), s, Sg, Ng, inv11);
    const double prod = inv11 * u.G(pos);
    if (u.debug)
      unit_write(u.iunit, " Check %d %d %d %d %d %d %g %g\n", 0, u.nit, pos, Sg, Ng,
                 us_order(u, s), u.G(pos), prod);
    const bool need = (Sg + Ng > 0 || (u.pxem != 0 && prod >= 1000.0)) &&
                      (Ng > 0 || u.Sw(Word::Half, s) != kHalfOrder);
    if (!need) continue;
    if (u.stepsz > f32(0.8f)) {
      u.stepsz *= 0.5;
      halved = true;
      break;
    }
    bool held = false;
    for (int32_t j = pos; j < pos + npar; ++j) held = held || u.code(j) % kConModulus >= Con::Fixed;
    if (held) {
      for (int32_t j = pos; j < pos + npar; ++j) {
        u.G(j) = (2.0 * u.pgamma[j - 1] + u.G(j)) / 3.0;
        if (u.code(j) < kConModulus) u.code(j) += kRestrained;
      }
    } else {
      if (u.debug) unit_write(u.iunit, "Calling EMU-A %d %g %g\n", pos, u.gstart[pos - 1], u.G(pos));
      u.emcount = std::max(u.emcount, 0);
      call_emu(u, p);
      ++u.slot10;
      em_applied = true;
      u.em_done[s] = 1;
    }
  }
}

// The restrained values become the start values of the next attempt, and
// the scores of the free rows are corrected for their changes.
void carry_restrained_values(UpdateCall& u) {
  for (int32_t i = 1; i <= u.n; ++i) {
    const int32_t p = u.par(i);
    if (p < 1 || p > u.ngamma || u.code(p) < 51) continue;
    const double dd = u.G(p) - u.gstart[p - 1];
    u.gstart[p - 1] = u.G(p);
    shift_scores(u, i, dd);
  }
}

// Extended factor-analytic structure s: the loadings damping is raised
// when the loadings moved further than their size.
void damp_xfa_loadings(UpdateCall& u, int32_t s) {
  const int32_t pos = u.Sw(Word::First, s), npar = u.Sw(Word::Params, s),
                ord = u.Sw(Word::Order, s);
  int32_t kf = 1;
  while (kf < ord && kf * (ord - kf) < npar - ord + kf) ++kf;
  double sd = 0.0, sa = 0.0;
  for (int32_t j = pos + ord - kf; j < pos + ord - kf + (ord - kf) && j < pos + npar; ++j) {
    const int32_t r = u.rowof(j);
    if (r >= 1 && r <= u.n) sd += std::fabs(u.delta[r]);
    sa += std::fabs(u.gstart[j - 1]);
  }
  if ((u.rmax > 1 || sd > sa) && !u.F_raised) {
    u.ifpc() = u.ifpc() < 1 ? 15 : static_cast<int32_t>((u.F - 1.0) * f32(100.1f) + 10.0);
    u.F = f32(static_cast<float>(u.ifpc() + 100) * 0.01f);
    u.pcmax += 1;
    u.F_raised = true;
    if (u.debug) unit_write(19, " XFA loadings damped %g %g\n", u.F, u.rmax);
  }
}

// Single EM step from the scores: G + G S G / L, S the packed scores with
// the diagonal doubled, L the levels the matrix models; moved back towards
// the values at entry while indefinite, at most four times.
void single_step_em(UpdateCall& u, int32_t s) {
  const int32_t pos = u.Sw(Word::First, s), npar = u.Sw(Word::Params, s);
  const int32_t q = us_order(u, s);
  const int32_t r1 = u.rowof(pos);
  const int32_t L = us_levels(u, s);
  if (L < 1) return;
  const int64_t t = int64_t(q) * (q + 1) / 2;
  if (t != npar) return;
  std::vector<double> Sm(static_cast<std::size_t>(t)), v(Sm.size());
  us_em_step(u.gstart + pos - 1, u.scores, u.airow, u.n, pos, q, L, v.data(), Sm.data());
  if (u.debug) unit_write(u.iunit, "Single step EM Update using Score %d %d %d\n", L, r1, pos);
  for (int32_t h = 0; h < 4; ++h) {
    int32_t Sg = 0, Ng = 0;
    double inv11 = 0.0;
    us_values_ok(u, v.data(), s, Sg, Ng, inv11);
    if (Sg + Ng < 1) break;
    if (u.debug) unit_write(u.iunit, "Regress back\n");
    for (int64_t e = 0; e < t; ++e) v[e] = 0.5 * (v[e] + u.gentry[pos - 1 + e]);
  }
  for (int32_t j = pos; j < pos + npar; ++j)
    if (u.code(j) < 10) u.code(j) += 50;
  for (int32_t j = pos; j < pos + npar; ++j) {
    const double dd = v[j - pos] - u.gstart[j - 1];
    const int32_t r = u.rowof(j);
    if (r >= 1 && r <= u.n && dd != 0.0) shift_scores(u, r, dd);
  }
  u.pcmax += npar;
  for (int32_t j = pos; j < pos + npar; ++j) u.G(j) = u.gstart[j - 1] = v[j - pos];
}

// The iterated EM (or PX-EM) update of structure s; true when it changed a
// matrix and the attempts restart.
bool iterated_em(UpdateCall& u, int32_t s) {
  const int32_t pos = u.Sw(Word::First, s), npar = u.Sw(Word::Params, s);
  for (int32_t j = pos; j < pos + npar; ++j)
    if (u.code(j) == kTowardZero) u.code(j) = kRestrained + code(Con::Positive);
  if (u.debug) unit_write(u.iunit, "CALLING EMU-B %d %g %g\n", pos, u.gstart[pos - 1], u.G(pos));
  u.emcount = 0;
  call_emu(u, pos);
  // The EM values stand even when no new attempt follows.
  for (int32_t s2 = 1; s2 <= u.nstruc; ++s2)
    if (u.Sw(Word::Class, s2) == Class::Unstructured && u.Sw(Word::First, s2) >= 1)
      for (int32_t j = u.Sw(Word::First, s2); j < u.Sw(Word::First, s2) + u.Sw(Word::Params, s2);
           ++j)
        if (u.code(j) > kEmUpdated || u.code(j) == kEmHeld) u.G(j) = u.gstart[j - 1];
  if (u.emcount >= 1 && u.pxem < 11) {
    damp_large_loading_steps(u);
    return true;
  }
  return false;
}

enum class UsOutcome { next, ended, restart };

// Unstructured structure s: its definiteness after the step, and the move
// back or EM update that an indefinite (or EM-forced) matrix takes.
UsOutcome check_us_structure(UpdateCall& u, int32_t s) {
  const int32_t pos = u.Sw(Word::First, s), npar = u.Sw(Word::Params, s);
  const int32_t q = us_order(u, s);
  const int32_t r1 = u.rowof(pos), rl = u.rowof(pos + npar - 1);
  if (u.nit == 1 && r1 >= 1 && rl >= r1 && rl <= u.n)
    k7vsct_(u.strwork[s - 1], u.scores, u.aiwork, r1, rl);
  if (!(u.code(pos) <= kEmUpdated && u.code(pos) % kConModulus == Con::Positive && q >= 2))
    return UsOutcome::next;
  // A matrix with a fixed or linked parameter is never updated here,
  // not even when the EM is forced: the EM would move the held values.
  bool fixed = false;
  for (int32_t j = pos; j < pos + npar; ++j)
    fixed = fixed || u.code(j) == Con::Fixed || u.code(j) == Con::Constrained;
  if (fixed) return UsOutcome::next;
  bool accepted = true;
  if (!u.em_forced) {
    int32_t Sg = 0, Ng = 0;
    double inv11 = 0.0;
    us_values_ok(u, &u.G(pos), s, Sg, Ng, inv11);
    if (u.debug) unit_write(u.iunit, "Check %d %d %d %d %d %g\n", u.nit, pos, Sg, Ng, q, u.G(pos));
    accepted = Sg + Ng == 0 || (Ng == 0 && u.Sw(Word::Half, s) == kHalfOrder);
    if (!accepted) {
      if (u.debug) unit_write(u.iunit, "%d %d negative roots %d\n", Sg, Ng, pos);
      ++u.slot10;
      bool held = false;
      for (int32_t j = pos; j < pos + npar; ++j)
        held = held || (u.code(j) >= Con::Fixed && u.code(j) <= Con::Boundary);
      if (held) {
        for (int32_t j = pos; j < pos + npar; ++j) u.G(j) = (2.0 * u.pgamma[j - 1] + u.G(j)) / 3.0;
        if (u.debug) unit_write(u.iunit, " US regressed back\n");
        return UsOutcome::ended;
      }
    }
  }
  if (accepted && !u.em_forced) return UsOutcome::next;
  if (u.em_done[s]) return UsOutcome::next;  // one EM update per matrix and call
  u.em_done[s] = 1;
  if (u.pxU == 0 && u.nit < 3) {
    single_step_em(u, s);
    return UsOutcome::next;
  }
  return iterated_em(u, s) ? UsOutcome::restart : UsOutcome::next;
}

}  // namespace

// After the first attempt that restrained a step: more loadings damping at
// iteration 1, the checks of unstructured matrices, then the restrained
// values carried into the next attempt, which solves for the others.
void handle_restraint(UpdateCall& u) {
  if (u.nit == 1 && 5.0 * u.stepsz < u.rmax) {
    u.ifpc() = u.ifpc() >= 30 ? u.ifpc() + 10 : 40;
    u.F = f32(1.0f + static_cast<float>(u.ifpc()) / 100.0f);
    u.stepsz *= f32(0.3f);
  }
  bool halved = false, em_applied = false;
  check_us_after_restraint(u, halved, em_applied);
  if (halved || em_applied) {
    if (em_applied) damp_large_loading_steps(u);
    u.R = u.count;
    return;
  }
  carry_restrained_values(u);
  damp_large_loading_steps(u);
  if (u.count >= 3 && u.dL > 1) u.stepsz = std::min(u.stepsz, 0.74);
  u.R = u.count;
}

// Structure pass: loadings damping of extended factor-analytic
// structures, definiteness of unstructured matrices with their EM
// remedies.
PassEnd structure_pass(UpdateCall& u) {
  for (int32_t s = 0; s < u.nstruc; ++s) u.strwork[s] = 0.0;
  u.pcmax = 0;
  for (int32_t s = 1; s <= u.nstruc; ++s) {
    const int32_t cls = u.Sw(Word::Class, s), pos = u.Sw(Word::First, s),
                  npar = u.Sw(Word::Params, s), ord = u.Sw(Word::Order, s);
    if (pos < 1 || npar < 1 || pos + npar - 1 > u.ngamma) continue;
    if (cls == Class::Xfa && u.F > 1.0 && ord >= 1) {
      damp_xfa_loadings(u, s);
      continue;
    }
    if (cls != Class::Unstructured) continue;
    const UsOutcome o = check_us_structure(u, s);
    if (o == UsOutcome::ended) return PassEnd::ended_early;
    if (o == UsOutcome::restart) return PassEnd::restart;
  }
  return PassEnd::finished;
}

// Oscillation centring (models without unstructured matrices, at even
// iterations with full steps): a parameter that reversed and diverged goes
// halfway back; two or more centred restart at half step.  True when the
// attempts restart.  A negative correlation is watched too, on its mirror
// image, so that one that alternates is centred as a positive variance is
// (the sign of a loading or covariance is no part of its size, and they
// keep the rule of positive starts).
bool centre_oscillation(UpdateCall& u) {
  bool any_us = false;
  for (int32_t s = 0; s < u.nstruc; ++s)
    if (u.Sw(Word::Class, s + 1) == Class::Unstructured) any_us = true;
  if (!(!any_us && u.stepsz == 1.0 && kept().prevstepsz == 1.0 && u.nit % 2 == 0)) return false;
  int32_t centred = 0, reversed = 0;
  for (int32_t k = 1; k <= u.n; ++k) {
    const int32_t p = u.par(k);
    if (p < 1 || p > u.ngamma) continue;
    const double c0 = u.gstart[p - 1];
    if (!(c0 > 0) && !(c0 < 0 && u.tgamma[p - 1] == Type::Correlation)) continue;
    if (u.gequal[p - 1] != 0) break;
    // The tests below are written for a positive start; s mirrors a
    // negative one.
    const double s = c0 > 0 ? 1.0 : -1.0;
    const double c = s * c0, P = s * u.pgamma[p - 1], X = s * u.G(p);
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
      if (u.debug) {
        if (centred == 1)
          unit_write(19, "Oscillating and diverging variance parameters centred\n"
                         "Previous Current Next  \n");
        unit_write(19, "%d %d %g %g %g\n", p, u.tgamma[p - 1], s * P, c0, s * X);
      }
      u.G(p) = s * ((c + X) / 2.0);
    }
  }
  if (u.debug && centred >= 1) unit_write(19, "%d %d %d\n", centred, reversed, u.n);
  if (centred >= 2) {
    if (u.R == 0) {
      u.stepsz = 0.5;
      return true;
    }
    if (centred < reversed) u.stepsz = 0.25;
  }
  return false;
}

}  // namespace parameter_update

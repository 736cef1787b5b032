// Constraints among the variance parameters in the parameter update: the
// equality links reduced into their masters' rows, and a linear constraint
// sigma_m = M sigma_n reduced to its n free parameters before the step,
// mapped back after it and kept in the parameters' space.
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

// AI row of the k-th modelled parameter, 0 when it has none.
int32_t vcm_row(const UpdateCall& u, int32_t k) {
  return u.vrow[k] >= 1 && u.vrow[k] <= u.n ? u.vrow[k] : 0;
}

// v_m := M P v_m restricted to the first n: sigma_n = P v_m into the first n
// modelled positions, zero into the others.
void project_onto_vcm(const UpdateCall& u, double* v) {
  std::vector<double> w(static_cast<std::size_t>(u.vn) + 1, 0.0);
  for (int32_t j = 1; j <= u.vn; ++j)
    for (int32_t k = 1; k <= u.vm; ++k) w[j] += u.PV(j, k) * v[u.vpar[k] - 1];
  for (int32_t k = 1; k <= u.vm; ++k) v[u.vpar[k] - 1] = k <= u.vn ? w[k] : 0.0;
}

// The type each constraint parameter takes while the problem is reduced:
// that of the modelled parameters loading on it (the first non-zero loading
// decides); mixed types are reported at iteration 1.
void adopt_loading_types(UpdateCall& u) {
  int32_t mixed = 0;
  for (int32_t j = 1; j <= u.vn; ++j) {
    int32_t first_type = 0;
    bool have = false;
    for (int32_t k = 1; k <= u.vm; ++k) {
      if (u.MT(j, k) == 0.0) continue;
      const int32_t t = u.tgamma[u.vpar[k] - 1];
      if (!have) {
        have = true;
        first_type = t;
      } else if (t != first_type) {
        ++mixed;
      }
    }
    if (have) u.tg[u.vpar[j] - 1] = first_type;
  }
  if (u.nit == 1 && mixed >= 1) {
    const char* msg = "VCM constraints link parameters of different types!";
    k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
  }
}

// AI matrix: M'A_mm M in the constraint rows, M'A_mo against the others.
void reduce_vcm_ai(UpdateCall& u) {
  const int32_t n = u.n, vn = u.vn, vm = u.vm;
  const Sym A = u.A();
  auto srow = [&u](int32_t k) { return vcm_row(u, k); };
  std::vector<double> Z(static_cast<std::size_t>(vn) * (n + 1), 0.0);
  auto z = [&](int32_t j, int32_t c) -> double& { return Z[static_cast<std::size_t>(j - 1) * (n + 1) + c]; };
  for (int32_t j = 1; j <= vn; ++j)
    for (int32_t c = 1; c <= n; ++c)
      for (int32_t k = 1; k <= vm; ++k)
        if (srow(k)) z(j, c) += u.MT(j, k) * A(c, srow(k));
  std::vector<double> w(static_cast<std::size_t>(vm) + 1);
  for (int32_t j = 1; j <= vn; ++j) {
    for (int32_t l = 1; l <= vm; ++l) {
      w[l] = 0.0;
      if (l > vn) continue;
      for (int32_t k = 1; k <= vm; ++k)
        if (srow(k)) w[l] += z(j, srow(k)) * u.MT(l, k);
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
}

// Reduction of a linear constraint sigma_m = M sigma_n: values, previous
// values, scores and AI matrix rewritten so that the first n modelled
// parameters carry sigma_n and the others drop out (value 0, code 5).
void reduce_vcm_constraint(UpdateCall& u) {
  int32_t found = 0;
  for (int32_t p = 1; p <= u.ngamma && found < u.vm; ++p)
    if (u.gequal[p - 1] < 0) {
      ++found;
      u.vpar[found] = p;
      u.vrow[found] = u.rowof(p);
    }
  if (found < u.vm) return;
  u.vcm_reduced = true;
  adopt_loading_types(u);
  if (u.debug) unit_write(u.iunit, "In VCMCS %d %d %d\n", u.vn, u.vm, u.n);
  project_onto_vcm(u, u.gamma);
  for (int32_t k = u.vn + 1; k <= u.vm; ++k) u.code(u.vpar[k]) = code(Con::Constrained);
  for (int32_t k = 1; k <= u.vm; ++k) u.gstart[u.vpar[k] - 1] = u.G(u.vpar[k]);
  project_onto_vcm(u, u.pgamma);
  // Scores by the chain rule: M' s_m.
  {
    std::vector<double> w(static_cast<std::size_t>(u.vn) + 1, 0.0);
    for (int32_t j = 1; j <= u.vn; ++j)
      for (int32_t k = 1; k <= u.vm; ++k)
        if (vcm_row(u, k)) w[j] += u.MT(j, k) * u.swork[vcm_row(u, k) - 1];
    for (int32_t k = 1; k <= u.vm; ++k)
      if (vcm_row(u, k)) {
        u.swork[vcm_row(u, k) - 1] = k <= u.vn ? w[k] : 0.0;
        u.scores[vcm_row(u, k) - 1] = u.swork[vcm_row(u, k) - 1];
      }
  }
  reduce_vcm_ai(u);
}

}  // namespace

// The linear constraint block: header n x 1000 + m right after the link
// factors (position lgmcon + 1), then M' (n x m by columns), then the
// least-squares operator P in the same layout.
void decode_vcm_block(UpdateCall& u) {
  for (int32_t i = 1; i <= u.ngamma && u.vm == 0; ++i)
    if (u.gequal[i - 1] < 0) {
      const double h = u.gmcon[u.lgmcon];
      u.vn = static_cast<int32_t>(h / 1000.0);
      u.vm = static_cast<int32_t>(h - 1000.0 * u.vn);
      if (u.vn < 1 || u.vm < u.vn) {
        u.vn = u.vm = 0;
        break;
      }
      u.vMt = u.gmcon + u.lgmcon + 1;
      u.vP.assign(u.vMt + int64_t(u.vn) * u.vm, u.vMt + 2 * int64_t(u.vn) * u.vm);
      for (double& v : u.vP)
        if (std::fabs(v) < 1e-12) v = 0.0;
    }
  u.vpar.assign(static_cast<std::size_t>(u.vm) + 1, 0);
  u.vrow.assign(u.vpar.size(), 0);
}

// Equality links: the scores and AI rows of a linked parameter added into
// its master's (p = s x m), the constraint block reduced at the row of its
// first modelled parameter, fixed parameters' scores zeroed.
void reduce_equality_links(UpdateCall& u) {
  const int32_t n = u.n;
  const Sym A = u.A();
  u.linked = true;
  bool any = false;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t p = u.par(i);
    if (p < 1 || p > u.ngamma) continue;
    if (u.code(p) == Con::Fixed) u.swork[i - 1] = 0.0;
    if (u.vm >= 1 && u.gequal[p - 1] == -p) {
      reduce_vcm_constraint(u);
      any = true;
    }
    const int32_t m = u.gequal[p - 1];
    if (m < 1 || m == p || m > u.ngamma) continue;
    if (u.nit == 1 && u.tgamma[p - 1] != u.tgamma[m - 1]) {
      const char* msg = "Parameter constraints link parameters of different types!";
      k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
    }
    if (u.code(p) < Con::Fixed) u.code(p) = code(Con::Constrained);
    const int32_t r = u.rowof(m);
    if (r < 1 || r > n || r == i) continue;
    const double s = u.gmcon[p - 1];
    u.swork[r - 1] += s * u.swork[i - 1];
    const double arr = A(r, r), aii = A(i, i), air = A(i, r);
    for (int32_t j = 1; j <= n; ++j)
      if (j != r && j != i) A(r, j) += s * A(i, j);
    A(r, r) = arr + s * s * aii + 2.0 * s * air;
    for (int32_t j = 1; j <= n; ++j) A(i, j) = 0.0;
    any = true;
  }
  if (any) {
    std::copy(u.swork, u.swork + n, u.scores);
    std::copy(u.aiwork, u.aiwork + u.np, u.aisave);
  }
}

// Back-mapping sigma_m = M sigma_n of the values, the steps and the
// inverse AI matrix, and the types as before the reduction.
void map_back_vcm_constraint(UpdateCall& u) {
  const int32_t n = u.n, vn = u.vn, vm = u.vm;
  const Sym AI = u.AI();
  auto srow = [&u](int32_t k) { return vcm_row(u, k); };
  std::vector<double> v(static_cast<std::size_t>(vm) + 1);
  for (int32_t k = 1; k <= vm; ++k) {
    v[k] = 0.0;
    for (int32_t j = 1; j <= vn; ++j) v[k] += u.MT(j, k) * u.G(u.vpar[j]);
  }
  for (int32_t k = 1; k <= vm; ++k) u.G(u.vpar[k]) = u.gstart[u.vpar[k] - 1] = v[k];
  for (int32_t k = 1; k <= vm; ++k) {
    v[k] = 0.0;
    for (int32_t j = 1; j <= vn; ++j)
      if (srow(j)) v[k] += u.MT(j, k) * u.swork[srow(j) - 1];
  }
  for (int32_t k = 1; k <= vm; ++k)
    if (srow(k)) u.scores[srow(k) - 1] = u.swork[srow(k) - 1] = v[k];
  // A_om = A_on M' for the other rows o, A_mm = M A_nn M'.
  std::vector<double> old(u.ai, u.ai + u.np);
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
        if (srow(j)) t += O(o, srow(j)) * u.MT(j, k);
      AI(o, srow(k)) = t;
    }
    for (int32_t l = 1; l <= k; ++l) {
      if (!srow(l)) continue;
      double t = 0.0;
      for (int32_t j = 1; j <= vn; ++j)
        for (int32_t jj = 1; jj <= vn; ++jj)
          if (srow(j) && srow(jj)) t += u.MT(j, k) * O(srow(j), srow(jj)) * u.MT(jj, l);
      AI(srow(k), srow(l)) = t;
    }
  }
  for (int32_t j = 1; j <= vn; ++j) u.tg[u.vpar[j] - 1] = u.tgamma[u.vpar[j] - 1];
}

namespace {

// Back onto the column space of M, then freeze the set when it no longer
// moves.
void project_and_freeze(UpdateCall& u) {
  const int32_t vn = u.vn, vm = u.vm;
  std::vector<double> sn(static_cast<std::size_t>(vn) + 1, 0.0);
  for (int32_t j = 1; j <= vn; ++j)
    for (int32_t k = 1; k <= vm; ++k) sn[j] += u.PV(j, k) * u.G(u.vpar[k]);
  for (int32_t k = 1; k <= vm; ++k) {
    double v = 0.0;
    for (int32_t j = 1; j <= vn; ++j) v += u.MT(j, k) * sn[j];
    u.G(u.vpar[k]) = v;
  }
  double sum = 0.0;
  int32_t rows = 0;
  for (int32_t k = 1; k <= vm; ++k) {
    const int32_t p = u.vpar[k], r = u.rowof(p);
    if (r < 1 || r > u.n) continue;
    const double change = u.G(p) - u.pgamma[p - 1];
    if (u.pgamma[p - 1] != 0.0) sum += std::fabs(change / u.pgamma[p - 1]);
    ++rows;
  }
  if (rows >= 1 && sum / rows < static_cast<double>(0.005f)) {
    for (int32_t k = 1; k <= vm; ++k) u.code(u.vpar[k]) = code(Con::Boundary);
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
}

}  // namespace

// Each modelled parameter stays in its space; a large move of the set is
// halved instead.  Restrained sets go back onto the column space of M.
void restrain_vcm_parameters(UpdateCall& u) {
  const int32_t vm = u.vm;
  bool large = false;
  for (int32_t k = 1; k <= vm; ++k) {
    const double old = u.pgamma[u.vpar[k] - 1];
    if (old != 0.0 && std::fabs(u.G(u.vpar[k]) / old) > 10.0) large = true;
  }
  int32_t restrained = 0;
  for (int32_t k = 1; k <= vm; ++k) {
    const int32_t p = u.vpar[k];
    const double old = u.pgamma[p - 1], proposed = u.G(p);
    if (old == 0.0) continue;
    double v = proposed;
    const int32_t t = u.tgamma[p - 1];
    if (t == Type::Correlation) {
      const double lim = std::min(std::fabs(old) + 0.25, 0.999);
      if (v / old < 0)
        v = -0.5 * old;
      else if (std::fabs(v) > lim)
        v = std::copysign(std::min(std::fabs(old) + 0.25, (std::fabs(old) + 2.0) / 3.0), v);
    } else if (t == Type::Variance && v < 0 && old > 0) {
      v = 0.5 * std::fabs(old);
    } else if (std::fabs(v / old) > 5.0) {
      v = std::copysign(5.0 * std::fabs(old), v);
    }
    if (large && v == proposed) {
      u.G(p) = (proposed + old) / 2.0;
    } else if (v != proposed) {
      u.G(p) = v;
      ++restrained;
      const char* msg = "VCM constrained parameters restrained to parameter space.";
      k7verror_(msg, 2, static_cast<int>(std::strlen(msg)));
      if (u.iunit == 19 && u.debug)
        unit_write(u.iunit, " VCM restrained %d %d %g %g %g\n", p, t, old, proposed, v);
    }
  }
  if (restrained >= 1) {
    project_and_freeze(u);
    u.nrestr += restrained;
  }
}

}  // namespace parameter_update

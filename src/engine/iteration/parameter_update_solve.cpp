// The Newton step of the parameter update: pivot tolerances and singular
// parameters, the factorisation of the AI matrix from its last row, its
// inverse, and the steps of the free parameters.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "parameter_update_detail.h"
#include "services/output_units.h"

namespace parameter_update {

namespace {

// Inverse of the factored matrix (A = M' D M, M unit lower triangular with
// M(k, j) = A(k, j) / A(k, k)), row by row from the first, in place.
void invert_factored(UpdateCall& u, const Sym& B) {
  const int32_t n = u.n;
  for (int32_t k = 1; k <= n; ++k) {
    if (!u.pivot_ok[k]) {
      for (int32_t j = 1; j <= n; ++j) B(k, j) = 0.0;
      continue;
    }
    const double d = B(k, k);
    for (int32_t l = 1; l < k; ++l) u.rowcopy[l] = B(k, l) / d;
    double diag = 1.0 / d;
    for (int32_t j = 1; j < k; ++j) {
      double v = 0.0;
      for (int32_t l = 1; l < k; ++l) v -= u.rowcopy[l] * B(l, j);
      B(k, j) = v;
    }
    for (int32_t l = 1; l < k; ++l) diag -= u.rowcopy[l] * B(k, l);
    B(k, k) = diag;
  }
}

}  // namespace

// Pivot tolerance of each row and its diagonal before factorisation; a free
// parameter with a vanishing diagonal, or whose row is collinear with an
// earlier free row, is singular (code 6).
void set_tolerances_and_singular_parameters(UpdateCall& u) {
  const int32_t n = u.n;
  const Sym A = u.A();
  for (int32_t k = 1; k <= n; ++k) {
    u.tol(k) = 1e-9 * (std::fabs(A(k, k)) + 1e-9);
    u.tol(n + k) = A(k, k);
    if (u.is_free(k) && std::fabs(A(k, k)) < 1e-18) u.code(u.par(k)) = 6;
  }
  for (int32_t i = 2; i <= n; ++i) {
    if (!u.is_free(i)) continue;
    for (int32_t j = 1; j < i; ++j) {
      if (!u.is_free(j) || !u.is_free(i)) continue;
      const double den = A(i, i) * A(j, j);
      if (den != 0.0 && std::fabs(A(i, j) * A(i, j) / den) > 0.999999999) {
        --u.ifault;
        u.code(u.par(i)) = 6;
        if (u.debug) unit_write(u.iunit, " Aliased AI rows %d %d\n", j, i);
      }
    }
  }
}

// Factorisation from the last row to the first; loadings' pivots inflated
// by the loadings factor.
void factorise(UpdateCall& u) {
  const int32_t n = u.n;
  const Sym A = u.A();
  for (int32_t k = n; k >= 1; --k) {
    u.pivot_ok[k] = 0;
    if (!u.is_free(k)) {
      for (int32_t j = 1; j < k; ++j) A(k, j) = 0.0;
      continue;
    }
    if (std::fabs(A(k, k)) < u.tol(k)) continue;
    if (u.tg[u.par(k) - 1] == Type::Loading) A(k, k) *= u.F;
    u.pivot_ok[k] = 1;
    const double akk = A(k, k);
    for (int32_t j = 1; j < k; ++j) {
      if (!u.is_free(j)) {
        A(k, j) = 0.0;
        continue;
      }
      const double q = A(k, j) / akk;
      if (q == 0.0) continue;
      for (int32_t c = 1; c <= j; ++c) A(j, c) -= q * A(k, c);
      u.swork[j - 1] -= q * u.swork[k - 1];
    }
  }
}

// The inverse over the free parameters into ai (first attempt of a call):
// the factor is copied over the AI matrix and inverted in place.
void store_inverse(UpdateCall& u) {
  std::copy(u.aiwork, u.aiwork + u.np, u.ai);
  for (int32_t k = 1; k <= u.n; ++k) {
    if (u.is_free(k) && !u.pivot_ok[k]) {
      --u.ifault;
      u.code(u.par(k)) = 6;
    }
  }
  invert_factored(u, u.inverse());
}

// Steps of the free rows by forward substitution, then the inverse of the
// factored matrix in aiwork.  The restrained count starts from the earlier
// attempts'.
void solve_steps(UpdateCall& u) {
  const int32_t n = u.n;
  const Sym A = u.A();
  u.pcmax = 0;
  u.nrestr = u.R;
  for (int32_t k = 1; k <= n; ++k) {
    u.delta[k] = 0.0;
    if (u.is_free(k) && !u.pivot_ok[k]) {
      if (u.attempt > 0) --u.ifault;
      u.code(u.par(k)) = 6;
    }
    if (!u.is_free(k) || !u.pivot_ok[k]) continue;
    double v = u.swork[k - 1];
    for (int32_t j = 1; j < k; ++j) v -= u.delta[j] * A(k, j);
    u.delta[k] = v / A(k, k);
  }
  invert_factored(u, A);
}

}  // namespace parameter_update

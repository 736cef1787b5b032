// Dense symmetric inverse by pivoted L D L' factorisation of a packed lower
// triangle, with the rank reached and the rows left out when it is singular.
#include <algorithm>
#include <cmath>
#include <utility>

#include "services/packed_views.h"
#include "services/services.h"

using services_views::OneBased;
using services_views::Packed;

void k7vsmp_(double* A, const int32_t& ioff, const int32_t& i, const int32_t& j,
             const int32_t& n) {
  if (i == j) return;
  const int32_t lo = std::min(i, j), hi = std::max(i, j);
  if (lo < 1 || hi > n) return;
  Packed P{A + ioff};
  std::swap(P(lo, lo), P(hi, hi));
  for (int32_t k = 1; k < lo; ++k) std::swap(P(lo, k), P(hi, k));
  for (int32_t k = lo + 1; k < hi; ++k) std::swap(P(k, lo), P(hi, k));
  for (int32_t k = hi + 1; k <= n; ++k) std::swap(P(k, lo), P(k, hi));
}

void k7vsmi_(double* A, const int32_t& ioff, const int32_t& iwoff, double& logdet,
             int32_t* iperm, int32_t* iperm2, int32_t& mode, int32_t& n, int32_t& nneg) {
  const int32_t entry_mode = mode;
  logdet = 0.0;
  mode = 0;
  nneg = 0;
  if (n <= 0) return;
  const int32_t order = n;
  Packed P{A + ioff};
  OneBased<double> W{A + iwoff};
  OneBased<int32_t> perm{iperm}, perm2{iperm2};

  for (int32_t k = 1; k <= order; ++k) perm(k) = k;

  // Tolerance: 1e-7 times the smallest diagonal above 1e-7 in magnitude, capped at 1.
  double smallest = 1.0;
  for (int32_t i = 1; i <= order; ++i) {
    const double d = std::fabs(P(i, i));
    if (d > 1e-7) smallest = std::min(smallest, d);
  }
  const double tol = 1e-7 * smallest;

  // Factorise row by row.  The work area holds the forward-substitution values
  // u(1..i-1) at W(1..i-1) and the factor values L(i, 1..i-1) at W(i..2i-2);
  // the row is written back only once its pivot is accepted, so that an
  // exchange still finds the input values.
  bool exchanged = false;
  int32_t negatives = 0;
  int32_t rank = order;
  for (int32_t i = 1; i <= order; ++i) {
    int32_t tried = i;  // last row tried for this position
    double d = 0.0;
    for (;;) {
      d = P(i, i);
      for (int32_t k = 1; k < i; ++k) {
        double u = P(i, k);
        for (int32_t j = 1; j < k; ++j) u -= P(k, j) * W(j);
        W(k) = u;
        const double l = u / P(k, k);
        W(i - 1 + k) = l;
        d -= u * l;
      }
      if (std::fabs(d) > tol) break;
      int32_t j = tried + 1;
      while (j <= order && !(std::fabs(P(j, j)) > tol)) ++j;
      if (j > order) break;
      k7vsmp_(A, ioff, i, j, order);
      std::swap(perm(i), perm(j));
      exchanged = true;
      tried = j;
    }
    if (!(std::fabs(d) > tol)) {
      rank = i - 1;
      break;
    }
    for (int32_t k = 1; k < i; ++k) P(i, k) = W(i - 1 + k);
    P(i, i) = d;
    logdet += std::log(std::fabs(d));
    if (d < 0.0) ++negatives;
  }
  const int32_t left_out = order - rank;
  nneg = exchanged ? -(negatives + 1) : negatives;
  mode = left_out;
  n = rank;
  if (entry_mode == -98) return;

  // Invert the factors: D^-1 on the diagonal, M = L^-1 below it.  Row k of M
  // is -L(k, .) less the rows of L above it weighted by the elements of M(k, .)
  // already final; rows are taken from the last so that the rows above still
  // hold L, and every access runs along a packed row.
  for (int32_t i = 1; i <= rank; ++i) P(i, i) = 1.0 / P(i, i);
  for (int32_t k = rank; k >= 2; --k) {
    for (int32_t j = k - 1; j >= 1; --j) {
      const double m = -P(k, j);
      P(k, j) = m;
      for (int32_t i = 1; i < j; ++i) P(k, i) += m * P(j, i);
    }
  }
  for (int32_t k = 1; k <= rank; ++k) perm2(left_out + k) = perm(k);
  if (entry_mode == -99) return;

  // Inverse = M' D^-1 M.  Row i sums the rows k >= i of M weighted by
  // M(k, i)/d_k into W(1..i); the rows below i still hold M.
  for (int32_t i = 1; i <= rank; ++i) {
    const double di = P(i, i);
    for (int32_t j = 1; j < i; ++j) W(j) = di * P(i, j);
    W(i) = di;
    for (int32_t k = i + 1; k <= rank; ++k) {
      const double c = P(k, i) * P(k, k);
      if (c == 0.0) continue;
      for (int32_t j = 1; j <= i; ++j) W(j) += c * P(k, j);
    }
    for (int32_t j = 1; j <= i; ++j) P(i, j) = W(j);
  }

  // Rows left out: the coefficients that express each through the kept rows,
  // then the row is cleared.
  for (int32_t q = 1; q <= left_out; ++q) {
    const int32_t row = rank + q;
    const int64_t base = static_cast<int64_t>(q - 1) * rank;
    for (int32_t i = 1; i <= rank; ++i) {
      double s = 0.0;
      for (int32_t k = 1; k <= rank; ++k)
        s += (k <= i ? P(i, k) : P(k, i)) * P(row, k);
      W(base + i) = s;
    }
    perm2(q) = perm(row);
    for (int32_t k = 1; k <= row; ++k) P(row, k) = 0.0;
  }

  if (entry_mode == -100) n = order;

  // Back to ascending input order by adjacent exchanges.
  for (int32_t k = 2; k <= n; ++k) {
    for (int32_t m = k; m > 1 && perm(m - 1) > perm(m); --m) {
      const int32_t a = m - 1;
      k7vsmp_(A, ioff, a, m, n);
      std::swap(perm(a), perm(m));
    }
  }
}

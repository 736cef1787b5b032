// Repair of unstructured covariance matrices that are not positive definite
// (bending the eigenvalues of the correlation matrix, or shrinking the
// covariances of one or two rows) and the symmetric eigen solver they use:
// Householder tridiagonalisation, Sturm-sequence bisection, one step of
// inverse iteration per eigenvector.
#include <algorithm>
#include <cmath>
#include <vector>

#include "structures/packed_view.h"
#include "structures/structures.h"

namespace {

// Column-major view with leading dimension ld, 1-based.
struct Full {
  double* a;
  int64_t ld;
  double& operator()(int64_t i, int64_t j) const { return a[(j - 1) * ld + i - 1]; }
};

using structures_detail::packed_pos;

// Number of Sturm-sequence terms that agree in sign with their predecessor:
// the count of eigenvalues of the tridiagonal (d, e) above x.
int64_t sturm_above(const double* d, const double* e, int64_t n, double x) {
  int64_t agree = 0;
  double q2 = 1.0;          // q_{i-2}
  double q1 = d[0] - x;     // q_{i-1}
  double sprev = 1.0;       // sign of q0
  auto sgn = [](double v, double prev) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : prev); };
  double s1 = sgn(q1, sprev);
  if (s1 == sprev) ++agree;
  bool restarted = false;
  for (int64_t i = 2; i <= n; ++i) {
    const double ei = e[i - 1];
    double qi;
    if (ei == 0.0) {
      qi = (d[i - 1] - x) * s1;
      q2 = s1;
      restarted = true;
    } else {
      if (!restarted && std::fabs(q1) + std::fabs(q2) < 1e-15) {
        q1 *= 1e15;
        q2 *= 1e15;
      }
      restarted = false;
      qi = (d[i - 1] - x) * q1 - ei * ei * q2;
      q2 = q1;
    }
    const double si = sgn(qi, s1);
    if (si == s1) ++agree;
    q1 = qi;
    s1 = si;
  }
  return agree;
}

// Householder reduction of the symmetric A (lower triangle) to tridiagonal
// form: writes d (diagonal), e (e[i-1] = T(i, i-1), e[0] = 0) and leaves in
// column k of A the reflection vector v (|v|^2 = 2, or 0 when the column is
// already reduced).
void householder_tridiagonalise(int64_t n, const Full& a, double* d, double* e) {
  for (int64_t i = 1; i <= n; ++i) d[i - 1] = a(i, i);
  e[0] = 0.0;
  std::vector<double> u(static_cast<std::size_t>(n) + 1);
  for (int64_t k = 1; k + 2 <= n; ++k) {
    double sigma = 0.0;
    for (int64_t i = k + 1; i <= n; ++i) sigma += a(i, k) * a(i, k);
    if (sigma == 0.0) {
      // Nothing to annihilate: the identity reflection (v = 0).
      e[k] = 0.0;
      continue;
    }
    const double s = std::sqrt(sigma);
    const double x1 = a(k + 1, k);
    const double sg = x1 >= 0.0 ? 1.0 : -1.0;
    e[k] = -sg * s;  // the first element of H x
    const double v1 = std::sqrt(1.0 + std::fabs(x1) / s);
    a(k + 1, k) = v1;
    for (int64_t i = k + 2; i <= n; ++i) a(i, k) = sg * a(i, k) / (s * v1);
    // Trailing block B := H B H with H = I - v v'.
    for (int64_t i = k + 1; i <= n; ++i) {
      double t = 0.0;
      for (int64_t j = k + 1; j <= n; ++j) t += a(std::max(i, j), std::min(i, j)) * a(j, k);
      u[i] = t;  // B v (lower triangle used)
    }
    double vbv = 0.0;
    for (int64_t i = k + 1; i <= n; ++i) vbv += a(i, k) * u[i];
    for (int64_t i = k + 1; i <= n; ++i) u[i] -= 0.5 * vbv * a(i, k);
    for (int64_t i = k + 1; i <= n; ++i)
      for (int64_t j = k + 1; j <= i; ++j) a(i, j) -= a(i, k) * u[j] + u[i] * a(j, k);
    for (int64_t i = k + 1; i <= n; ++i)
      for (int64_t j = i + 1; j <= n; ++j) a(i, j) = a(j, i);
  }
  for (int64_t i = 1; i <= n; ++i) d[i - 1] = a(i, i);
  e[n - 1] = a(n, n - 1);
}

// Scaled Sturm-sequence bisection of every eigenvalue of the tridiagonal
// (d, e): writes the estimates, in the order found, to est; uses w and
// p2 as the lower and upper brackets.  d and e end as they came in.
void bisect_eigenvalues(int64_t n, double* d, double* e, double* w, double* p2, double* est) {
  double sc = std::fabs(d[0]);
  for (int64_t i = 2; i <= n; ++i) sc = std::max(sc, std::fabs(d[i - 1]) + e[i - 1] * e[i - 1]);
  sc += 1.0;
  for (int64_t i = 0; i < n; ++i) {
    d[i] /= sc;
    e[i] /= sc;
    w[i] = -1.0;
    p2[i] = 1.0;
  }
  for (int64_t k = 1; k <= n; ++k) {
    double& L = w[k - 1];
    double& U = p2[k - 1];
    for (int guard = 0;
         guard < 400 && (U - L) / std::max({std::fabs(U), std::fabs(L), 1e-9}) > 1e-6; ++guard) {
      const double x = 0.5 * (L + U);
      const int64_t r = n - sturm_above(d, e, n, x);
      if (r >= k)
        for (int64_t j = k; j <= r; ++j) p2[j - 1] = x;
      for (int64_t j = r + 1; j <= n; ++j) {
        if (w[j - 1] >= x) break;
        w[j - 1] = x;
      }
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    d[i] *= sc;
    e[i] *= sc;
    est[i] = 0.5 * (w[i] + p2[i]) * sc;
  }
}

// Writes to w the estimates est in descending order (ascending when m < 0),
// by repeated selection.
void sort_eigenvalues(int64_t n, int32_t m, const double* est_in, double* w) {
  std::vector<double> est(est_in, est_in + n);
  std::vector<bool> taken(static_cast<std::size_t>(n), false);
  for (int64_t k = 0; k < n; ++k) {
    int64_t best = -1;
    for (int64_t i = 0; i < n; ++i)
      if (!taken[i] && (best < 0 || est[i] > est[best])) best = i;
    taken[best] = true;
    w[k] = est[best];
  }
  if (m < 0) std::reverse(w, w + n);
}

// One step of inverse iteration on T - lam I (T the tridiagonal (d, e)) with
// row interchanges, from a right-hand side of ones: writes y[1..n], the
// unit-length solution (entries clipped to +-1e10 before normalising).
void inverse_iteration(int64_t n, const double* d, const double* e, double lam,
                       std::vector<double>& y) {
  // Rows held as (diag, super, super2) after elimination.
  std::vector<double> dg(n + 1), up(n + 1, 0.0), up2(n + 1, 0.0);
  double cd = d[0] - lam, cu = n > 1 ? e[1] : 0.0, cu2 = 0.0;
  for (int64_t i = 1; i <= n; ++i) {
    if (i == n) {
      dg[i] = cd;
      up[i] = 0.0;
      up2[i] = 0.0;
      break;
    }
    const double sub = e[i];  // T(i+1, i)
    const double nd = d[i] - lam, nu = i + 1 < n ? e[i + 1] : 0.0;
    // The pivot row (piv, pu, pu2) eliminates the other row (o, ou, ou2):
    // rows i and i+1 are interchanged when the subdiagonal is the larger;
    // a pivot of the row kept in place is kept off 0.
    const bool swap = std::fabs(cd) < std::fabs(sub);
    double piv = swap ? sub : cd;
    if (!swap && std::fabs(piv) < 1e-10) piv = piv < 0.0 ? -1e-10 : 1e-10;
    const double pu = swap ? nd : cu, pu2 = swap ? nu : cu2;
    const double o = swap ? cd : sub, ou = swap ? cu : nd, ou2 = swap ? cu2 : nu;
    dg[i] = piv;
    up[i] = pu;
    up2[i] = pu2;
    const double f = o / piv;
    cd = ou - f * pu;
    cu = ou2 - f * pu2;
    cu2 = 0.0;
  }
  for (int64_t i = 1; i <= n; ++i)
    if (std::fabs(dg[i]) < 1e-10) dg[i] = dg[i] < 0.0 ? -1e-10 : 1e-10;
  y.assign(n + 2, 0.0);
  for (int64_t i = n; i >= 1; --i) {
    double v = 1.0;
    if (i + 1 <= n) v -= up[i] * y[i + 1];
    if (i + 2 <= n) v -= up2[i] * y[i + 2];
    v /= dg[i];
    y[i] = std::min(1e10, std::max(-1e10, v));
  }
  double nrm = 0.0;
  for (int64_t i = 1; i <= n; ++i) nrm += y[i] * y[i];
  nrm = std::sqrt(nrm);
  for (int64_t i = 1; i <= n; ++i) y[i] /= nrm;
}

// Applies the reflections kept in the columns of A to y[1..n] (the last
// first), then fixes the sign so that more than half the entries are >= 0.
void back_transform(int64_t n, const Full& a, std::vector<double>& y) {
  for (int64_t kk = n - 2; kk >= 1; --kk) {
    double t = 0.0;
    for (int64_t i = kk + 1; i <= n; ++i) t += a(i, kk) * y[i];
    if (t == 0.0) continue;
    for (int64_t i = kk + 1; i <= n; ++i) y[i] -= a(i, kk) * t;
  }
  int64_t nonneg = 0;
  for (int64_t i = 1; i <= n; ++i) nonneg += y[i] >= 0.0;
  if (nonneg <= n / 2)
    for (int64_t i = 1; i <= n; ++i) y[i] = -y[i];
}

}  // namespace

// Eigenvalues w (descending; ascending when m < 0) of the symmetric n x n A
// and, for the first |m| of them, unit eigenvectors (returned in A) and the
// eigenvectors scaled by sqrt|w| (in z).  d, e, p1, p2 are work vectors.
void k7vvev_(const int32_t& n32, const int32_t& nm, const int32_t& m, double* A, double* w,
             double* z, double* d, double* e, double* p1, double* p2, int32_t& ierr) {
  const int64_t n = n32;
  const Full a{A, nm}, Z{z, nm};
  ierr = 0;
  if (n < 1) return;
  if (n == 1) {
    w[0] = a(1, 1);
    Z(1, 1) = a(1, 1);
    a(1, 1) = 1.0;
    return;
  }
  householder_tridiagonalise(n, a, d, e);
  bisect_eigenvalues(n, d, e, w, p2, p1);
  sort_eigenvalues(n, m, p1, w);
  const int64_t nv = std::abs(m);
  if (nv == 0) return;
  std::vector<double> y;
  for (int64_t k = 1; k <= nv; ++k) {
    inverse_iteration(n, d, e, w[k - 1], y);
    back_transform(n, a, y);
    for (int64_t i = 1; i <= n; ++i) Z(i, k) = y[i];
  }
  for (int64_t k = 1; k <= nv; ++k) {
    const double r = std::sqrt(std::fabs(w[k - 1]));
    for (int64_t i = 1; i <= n; ++i) {
      a(i, k) = Z(i, k);
      Z(i, k) *= r;
    }
  }
}

void k7vvpd_(double* G, double* work, const int32_t& n32, int32_t& out, const int32_t& mode,
             const double& u) {
  const int64_t n = n32, n2 = n * n;
  out = -1;
  double* C = work;
  double* lam = work + n2;
  double* z = work + n2 + n;
  double* d = work + 2 * n2 + n;
  double* e = d + n;
  double* q1 = e + n + 1;
  double* q2 = q1 + n;
  double* sd = work + 2 * n2 + 5 * n + 2;
  const Full c{C, n};
  for (int64_t i = 1; i <= n; ++i) {
    const double g = G[packed_pos(i, i) - 1];
    if (g < 1e-8) return;
    sd[i - 1] = std::sqrt(g);
    for (int64_t j = 1; j < i; ++j)
      c(i, j) = c(j, i) = G[packed_pos(i, j) - 1] / (sd[i - 1] * sd[j - 1]);
    c(i, i) = 1.0;
  }
  int32_t ierr = 0;
  k7vvev_(n32, n32, n32, C, lam, z, d, e, q1, q2, ierr);
  if (ierr > 0) {
    out = -ierr;
    return;
  }
  if (lam[n - 1] > 9.999999747378752e-06 * lam[0] / static_cast<double>(n)) {
    out = 0;
    return;
  }
  if (mode > 1) {
    out = mode;
    return;
  }
  out = 1;
  double mean = 0.0;
  for (int64_t k = 0; k < n; ++k) mean += lam[k];
  mean /= static_cast<double>(n);
  const double cc = std::min(std::fabs(u), 0.999);
  const double lmin = lam[n - 1];
  for (int64_t k = 0; k < n; ++k) lam[k] = mean + (lam[k] - mean) * cc * mean / (mean - lmin);
  const Full V{C, n};
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int64_t k = 1; k <= n; ++k) s += V(i, k) * lam[k - 1] * V(j, k);
      G[packed_pos(i, j) - 1] = sd[i - 1] * sd[j - 1] * s;
    }
}

void k7vvus_(double* G, double* work, const int32_t& n32, int32_t& r, const int32_t& b,
             const double& u, int32_t& count) {
  const int64_t n = n32;
  if (r <= 0) {
    const int32_t mode = r;
    k7vvpd_(G, work, n32, r, mode, u);
    count += std::max(r, 0);
    return;
  }
  int64_t rows[2] = {0, 0};
  double f;
  if (b != 0) {
    const int64_t i = std::min(r, b), j = std::max(r, b);
    rows[0] = i;
    rows[1] = j;
    f = 0.9990000128746033 * std::sqrt(G[packed_pos(i, i) - 1] * G[packed_pos(j, j) - 1]) /
        G[packed_pos(j, i) - 1];
  } else {
    int64_t best = 1;
    for (int64_t i = 1; i <= n; ++i) {
      work[i - 1] = 1.0 / (work[packed_pos(i, i) - 1] * G[packed_pos(i, i) - 1]);
      if (work[i - 1] < work[best - 1]) best = i;
    }
    rows[0] = best;
    f = 0.9900000095367432 / (1.0 + std::fabs(work[best - 1]));
    f = std::min(0.95, std::max(0.05, f));
  }
  ++count;
  auto chosen = [&](int64_t i) { return i == rows[0] || i == rows[1]; };
  for (int64_t p = 2; p <= n; ++p)
    for (int64_t q = 1; q < p; ++q) {
      double& g = G[packed_pos(p, q) - 1];
      if (chosen(p)) g *= f;
      if (chosen(q)) g *= f;
    }
}

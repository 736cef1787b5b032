// EM and parameter-expanded EM updates of unstructured variance matrices,
// with the small packed-matrix routines they are built from.  The update
// calls them in place of, or after, its Newton step when an unstructured
// matrix leaves the positive-definite region, or on request in the first
// iterations.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iteration.h"
#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {  // 0-based position of (i, j) packed
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

void queue(const char* text, int32_t level) {
  k7verror_(text, level, static_cast<int>(std::strlen(text)));
}

// Generalised inverse of a packed matrix of order q in place, with the counts
// of singular and negative pivots and the log-determinant.
struct PackedInverse {
  std::vector<double> a;
  std::vector<int32_t> list;
  int32_t nsing = 0, nneg = 0;
  double logdet = 0.0;
  void run(const double* values, int32_t q) {
    const int64_t t = int64_t(q) * (q + 1) / 2;
    a.assign(static_cast<std::size_t>(t + 2 * int64_t(q) + 2), 0.0);
    list.assign(static_cast<std::size_t>(q) + 1, 0);
    std::copy(values, values + t, a.begin());
    const int32_t ioff = 0, iwoff = static_cast<int32_t>(t);
    k7vsmige_(a.data(), ioff, iwoff, logdet, list.data(), nsing, q, nneg);
  }
  bool bad() const { return nsing + nneg > 0; }
};

}  // namespace

void us_definiteness(const double* values, const int32_t& q, int32_t& nsing, int32_t& nneg,
                     double& inv11) {
  PackedInverse g;
  g.run(values, q);
  nsing = g.nsing;
  nneg = g.nneg;
  inv11 = q >= 1 ? g.a[0] : 0.0;
}

void us_em_step(const double* G, const double* scores, const int32_t* airow, const int32_t& nwv,
                const int32_t& pos, const int32_t& q, const double& divisor, double* out,
                double* smat) {
  const int64_t np = int64_t(q) * (q + 1) / 2;
  for (int64_t i = 1; i <= q; ++i)
    for (int64_t j = 1; j <= i; ++j) {
      const int64_t e = pk(i, j);
      const int32_t r = airow[2 * (pos + e - 1)];  // AI row of parameter pos + e
      const double s = r >= 1 && r <= nwv ? scores[r - 1] : 0.0;
      smat[e] = i == j ? 2.0 * s : s;
    }
  std::vector<double> P(static_cast<std::size_t>(np)), w(static_cast<std::size_t>(q));
  k7vemp_(P.data(), G, smat, w.data(), q);
  for (int64_t e = 0; e < np; ++e) out[e] = G[e] + P[e] / divisor;
}

void k7vems_(const double* A, const double* x, double* y, const int32_t& n) {
  for (int64_t i = 1; i <= n; ++i) {
    double s = 0.0;
    for (int64_t j = 1; j <= n; ++j) s += A[pk(i, j)] * x[j - 1];
    y[i - 1] = s;
  }
}

void k7vemp_(double* P, const double* A, const double* B, double* w, const int32_t& n) {
  // Column j of B A into w, then row i of A times it, for j <= i.
  std::vector<double> BA(static_cast<std::size_t>(n) * n);
  for (int64_t j = 1; j <= n; ++j) {
    for (int64_t k = 1; k <= n; ++k) {
      double s = 0.0;
      for (int64_t l = 1; l <= n; ++l) s += B[pk(k, l)] * A[pk(l, j)];
      w[k - 1] = s;
    }
    std::copy(w, w + n, BA.begin() + (j - 1) * n);
  }
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int64_t k = 1; k <= n; ++k) s += A[pk(i, k)] * BA[(j - 1) * n + k - 1];
      P[pk(i, j)] = s;
    }
}

void k7vemm_(const double* A, double* P, double* w, double* T, const int32_t& n) {
  // T := A P A' with A full by columns; then P := T.
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t k = 1; k <= n; ++k) {
      double s = 0.0;
      for (int64_t l = 1; l <= n; ++l) s += A[(l - 1) * n + i - 1] * P[pk(l, k)];
      w[k - 1] = s;  // row i of A P
    }
    for (int64_t j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int64_t k = 1; k <= n; ++k) s += w[k - 1] * A[(k - 1) * n + j - 1];
      T[pk(i, j)] = s;
    }
  }
  std::copy(T, T + int64_t(n) * (n + 1) / 2, P);
}

void k7vemb_(double* b, double* A, const int32_t& n) {
  auto a = [&](int64_t i, int64_t j) -> double& { return A[pk(i, j)]; };
  if (n < 2) {
    if (n == 1) b[0] /= a(1, 1);
    return;
  }
  for (int64_t k = n; k >= 2; --k) {
    const double p = a(k, k);
    if (!(p > 1e-8)) continue;
    for (int64_t j = 1; j < k; ++j) {
      const double f = a(k, j) / p;
      if (f == 0.0) continue;
      for (int64_t l = 1; l <= j; ++l) a(j, l) -= f * a(k, l);
      b[j - 1] -= f * b[k - 1];
    }
  }
  b[0] /= a(1, 1);
  for (int64_t k = 2; k <= n; ++k) {
    double s = b[k - 1];
    for (int64_t j = 1; j < k; ++j) s -= a(k, j) * b[j - 1];
    b[k - 1] = s / a(k, k);
  }
}

void k7vsct_(double& s, const double* x, const double* B, const int32_t& first,
             const int32_t& last) {
  s = 0.0;
  if (last < first) return;
  for (int64_t i = first; i <= last; ++i)
    for (int64_t j = first; j <= last; ++j) s += x[i - 1] * B[pk(i, j)] * x[j - 1];
  s *= 0.5;
}

void k7vemu_(const int32_t& code_in, int32_t& emcount, const int32_t& target,
             const int32_t* struc, const int32_t& lstruc, const int32_t& nstruc,
             int32_t* rgmstr, const double* soln, const int32_t& nwv, const int32_t& nsect,
             const int32_t& nspat, const int32_t* nrsect, const int32_t* airow, int32_t& pcmax,
             const double* aisave, double* scores, const int32_t& nfact,
             const int32_t* nlfact, const double& sigma2, double* gstart,
             const double* gentry, const int32_t* tyfact, const InverseReader& cinv,
             const int32_t& debug, const int32_t& unit) {
  const int32_t c = code_in <= 0 || code_in > 9 ? 5 : code_in;
  const bool px = c > 1 && c % 2 == 0;
  const int32_t maxit = c / 3 == 2 ? 1 : std::max(c, 10);
  const int32_t tgt = (c == 3 || c == 4) ? 0 : target;
  const bool dbg = debug % 2 != 0;
  auto S = [&](int32_t w, int32_t s) { return struc[int64_t(s - 1) * lstruc + w - 1]; };
  auto rowof = [&](int32_t p) { return airow[2 * (p - 1)]; };
  auto contains = [&](int32_t pos, int32_t np) { return tgt == 0 || (tgt >= pos && tgt < pos + np); };
  // A matrix with a fixed or linked parameter keeps its values.
  auto held = [&](int32_t pos, int32_t np) {
    for (int32_t j = pos; j < pos + np; ++j)
      if (rgmstr[j - 1] == 4 || rgmstr[j - 1] == 5) return true;
    return false;
  };

  // First-order correction of the other scores for the change of the matrix
  // just processed, and its marks.  An almost singular result holds the
  // matrix (code 8); otherwise its parameters carry the EM mark.
  auto adjscr = [&](int32_t pos, int32_t np, int32_t mark) {
    int32_t marked = 0;
    for (int32_t j = pos; j < pos + np; ++j) marked += rgmstr[j - 1] >= 51;
    pcmax += np - marked;
    for (int32_t j = pos; j < pos + np; ++j) {
      int32_t& cd = rgmstr[j - 1];
      if (mark == 8) {
        if (cd % 10 < 4 || cd >= 50) cd = 8;
      } else if (cd < 10) {
        cd += 60;
      } else if (cd >= 50) {
        cd = cd % 10 + 60;
      }
    }
    for (int32_t j = pos; j < pos + np; ++j) {
      const int32_t rj = rowof(j);
      if (rj < 1 || rj > nwv) continue;
      const double d = gstart[j - 1] - gentry[j - 1];
      if (d == 0.0) continue;
      for (int32_t i = 1; i <= nwv; ++i) {
        if (i == rj) continue;
        const int32_t p = airow[2 * (i - 1) + 1];
        if (p < 1 || rgmstr[p - 1] >= 10) continue;
        scores[i - 1] -= aisave[pk(i, rj)] * d;
      }
    }
  };

  // Single step G + G S G / L into gstart, S the packed scores with the
  // diagonal doubled.
  auto single_step = [&](int32_t pos, int32_t q, double L) {
    const int32_t np = q * (q + 1) / 2;
    std::vector<double> Sm(static_cast<std::size_t>(np));
    us_em_step(gentry + pos - 1, scores, airow, nwv, pos, q, L, gstart + pos - 1, Sm.data());
    ++emcount;
    if (dbg) {
      k7vplt_(" USScore", Sm.data(), np, unit, 8);
      k7vplt_(" USem00 ", gstart + pos - 1, np, unit, 8);
    }
  };

  // Residual sections of two structures: (scaled identity, unstructured).
  if (nspat == 2) {
    for (int32_t sec = 1; sec <= nsect; ++sec) {
      const int32_t f = nrsect[3 * (sec - 1) + 2];
      if (f < 1 || f + 1 > nstruc || S(3, f) != 0 || S(3, f + 1) != 9) continue;
      const int32_t u = f + 1, pos = S(4, u), np = S(2, u);
      const int32_t q = us_matrix_order(struc + int64_t(u - 1) * lstruc);
      if (pos < 1 || np != q * (q + 1) / 2 || !contains(pos, np) || S(1, f) < 1 || held(pos, np))
        continue;
      single_step(pos, q, S(1, f));
      if (dbg)
        unit_write(unit, "Single step EM update of R structure done;\n"
                         "Iterated (PX)EM is not available for R structures\n");
      adjscr(pos, np, 61);
      if (tgt != 0) return;
    }
  }

  // Random terms whose first or second structure is unstructured.
  int64_t off = 0;  // equations of the earlier terms
  for (int32_t term = 1; term <= nfact; off += nlfact[term - 1], ++term) {
    const int32_t code = tyfact[term - 1];
    if (code < 20000) continue;
    const int32_t s = code % 10000;
    if (s < 1 || s + 1 > nstruc) continue;
    int32_t us = 0, lev = 0;
    if (S(3, s) == 9) {
      us = s;
      lev = s + 1;
    } else if (S(3, s + 1) == 9) {
      us = s + 1;
      lev = s;
    } else {
      continue;
    }
    const int32_t pos = S(4, us), np = S(2, us);
    const int32_t q = us_matrix_order(struc + int64_t(us - 1) * lstruc);
    const int32_t L = S(1, lev);
    if (pos < 1 || q < 1 || np != q * (q + 1) / 2 || L < 1 || !contains(pos, np) || held(pos, np))
      continue;
    int64_t nlev = nlfact[term - 1];
    for (int32_t f = term + 1; f <= nfact && tyfact[f - 1] < 0; ++f) nlev += nlfact[f - 1];

    // 1. The single step.
    single_step(pos, q, L);
    if (c == 5 || S(3, lev) != 0 || nlev != int64_t(q) * L || soln == nullptr ||
        cinv.element == nullptr) {
      adjscr(pos, np, 61);
      if (tgt != 0) return;
      continue;
    }
    int32_t mark = 61;
    // 2. Inverse of the starting matrix.
    PackedInverse g0;
    g0.run(gentry + pos - 1, q);
    if (g0.bad()) {
      queue("NonPosDef US matrix: EM update aborted", 2);
      if (dbg) unit_write(unit, " US start %d %d\n", g0.nsing, g0.nneg);
      adjscr(pos, np, mark);
      if (tgt != 0) return;
      continue;
    }
    // 3. Per level: b = C^-1 u and D = C^-1 - G0^-1.
    const int64_t t = np;
    auto eq = [&](int32_t i, int32_t l) -> int32_t {
      return static_cast<int32_t>(off + 1 + (us == s ? int64_t(i - 1) * L + l : int64_t(l - 1) * q + i));
    };
    std::vector<double> b(static_cast<std::size_t>(L) * q), D(static_cast<std::size_t>(L) * t);
    const double rs = std::sqrt(std::fabs(sigma2) > 0 ? std::fabs(sigma2) : 1.0);
    bool singular = false;
    std::vector<double> Cl(static_cast<std::size_t>(t)), ul(static_cast<std::size_t>(q));
    PackedInverse ci;  // reused by every level
    for (int32_t l = 1; l <= L && !singular; ++l) {
      for (int32_t i = 1; i <= q; ++i) {
        ul[i - 1] = soln[eq(i, l) - 1] / rs;
        for (int32_t j = 1; j <= i; ++j) {
          int32_t fault = 0;
          Cl[static_cast<std::size_t>(pk(i, j))] = cinv.element(cinv.context, eq(i, l), eq(j, l), fault);
          if (fault != 0) singular = true;
        }
      }
      ci.run(Cl.data(), q);
      if (ci.bad() || singular) {
        if (dbg) unit_write(unit, " SINGULARITY CII %d %d %d\n", ci.nsing, ci.nneg, target);
        singular = true;
        break;
      }
      k7vems_(ci.a.data(), ul.data(), b.data() + int64_t(l - 1) * q, q);
      for (int64_t k = 0; k < t; ++k) D[(l - 1) * t + k] = ci.a[k] - g0.a[k];
    }
    double* G = gstart + pos - 1;
    if (!singular) {
      if (c == 6) std::copy(gentry + pos - 1, gentry + pos - 1 + np, G);
      const int32_t q2 = q * q;
      std::vector<double> prev(static_cast<std::size_t>(np)), T(prev.size()), Ck(prev.size()),
          uk(static_cast<std::size_t>(q)), K, rhs, alpha, w(static_cast<std::size_t>(q)),
          Tw(prev.size());
      if (px) {
        K.assign(static_cast<std::size_t>(q2) * (q2 + 1) / 2, 0.0);
        rhs.assign(static_cast<std::size_t>(q2), 0.0);
      }
      if (px && dbg) unit_write(unit, "PXEM %d %d\n", q, q2);
      PackedInverse ck;  // reused by every level and iteration
      for (int32_t k = 1; k <= maxit; ++k) {
        PackedInverse gk;
        gk.run(G, q);
        if (k >= 3 && gk.a[0] * G[0] > 1e7) break;
        if (gk.bad()) {
          if (k > 1) std::copy(prev.begin(), prev.end(), G);
          mark = 8;
          break;
        }
        std::copy(G, G + np, prev.begin());
        std::fill(T.begin(), T.end(), 0.0);
        if (px) {
          std::fill(K.begin(), K.end(), 0.0);
          std::fill(rhs.begin(), rhs.end(), 0.0);
        }
        double lambda = L * gk.logdet;
        for (int32_t l = 1; l <= L; ++l) {
          const double* Dl = D.data() + int64_t(l - 1) * t;
          const double* bl = b.data() + int64_t(l - 1) * q;
          for (int64_t e = 0; e < t; ++e) Ck[e] = Dl[e] + gk.a[e];
          ck.run(Ck.data(), q);
          k7vems_(ck.a.data(), bl, uk.data(), q);
          double bu = 0.0;
          for (int32_t i = 0; i < q; ++i) bu += bl[i] * uk[i];
          lambda += ck.logdet - bu;
          for (int32_t i = 1; i <= q; ++i)
            for (int32_t j = 1; j <= i; ++j) {
              const double m = uk[i - 1] * uk[j - 1] + ck.a[pk(i, j)];
              T[pk(i, j)] += m;
            }
          if (px) {
            // (M kron D) over vec(alpha) by columns, M = u u' + C.
            for (int32_t a = 1; a <= q; ++a)
              for (int32_t i = 1; i <= q; ++i) {
                const int32_t r = (a - 1) * q + i;
                for (int32_t bb = 1; bb <= q; ++bb)
                  for (int32_t j = 1; j <= q; ++j) {
                    const int32_t cc = (bb - 1) * q + j;
                    if (cc > r) continue;
                    const double m = uk[a - 1] * uk[bb - 1] + ck.a[pk(a, bb)];
                    K[pk(r, cc)] += m * Dl[pk(i, j)];
                  }
                rhs[r - 1] += bl[i - 1] * uk[a - 1];
              }
          }
        }
        for (int64_t e = 0; e < t; ++e) G[e] = T[e] / L;
        if (px) {
          alpha = rhs;
          k7vemb_(alpha.data(), K.data(), q2);
          bool finite = true;
          for (double v : alpha) finite = finite && std::isfinite(v);
          if (finite) k7vemm_(alpha.data(), G, w.data(), Tw.data(), q);
        }
        ++emcount;
        if (dbg) unit_write(unit, " EM iteration %d EMLOGL= %g\n", k, -0.5 * lambda);
      }
      if (mark != 8) {
        PackedInverse gf;
        gf.run(G, q);
        if (gf.bad() || G[0] * gf.a[0] > 1e8) {
          queue("US structure fixed; almost SINGULAR", 1);
          mark = 8;
        }
      }
    }
    adjscr(pos, np, mark);
    if (tgt != 0) return;
  }
}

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
#include "parameter_update_detail.h"
#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"

namespace {

using parameter_update::kEmHeld;
using parameter_update::kEmUpdated;
using parameter_update::kRestrained;

// The mark of a matrix the EM step updated (its parameters take kEmUpdated).
constexpr int32_t kEmMark = kEmUpdated + code(Con::Positive);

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

namespace {

// The arguments of k7vemu_ that its steps use and the call's switches.
struct EmCall {
  int32_t& emcount;
  int32_t target;
  const int32_t* struc;
  int32_t lstruc, nstruc;
  int32_t* rgmstr;
  const double* soln;
  int32_t nwv, nsect, nspat;
  const int32_t* nrsect;
  const int32_t* airow;
  int32_t& pcmax;
  const double* aisave;
  double* scores;
  int32_t nfact;
  const int32_t* nlfact;
  double sigma2;
  double* gstart;
  const double* gentry;
  const int32_t* tyfact;
  const InverseReader& cinv;
  int32_t unit;

  int32_t c = 5;       // the EM variant (1 to 9)
  bool px = false;     // parameter-expanded
  int32_t maxit = 10;  // EM iterations per matrix
  int32_t tgt = 0;     // the one parameter whose matrix is updated (0: all)
  bool dbg = false;

  int32_t S(Word w, int32_t s) const { return word(struc, lstruc, s, w); }
  int32_t rowof(int32_t p) const { return airow[2 * (p - 1)]; }
  bool contains(int32_t pos, int32_t np) const {
    return tgt == 0 || (tgt >= pos && tgt < pos + np);
  }
  // A matrix with a fixed or linked parameter keeps its values.
  bool held(int32_t pos, int32_t np) const {
    for (int32_t j = pos; j < pos + np; ++j)
      if (rgmstr[j - 1] == Con::Fixed || rgmstr[j - 1] == Con::Constrained) return true;
    return false;
  }
};

// First-order correction of the other scores for the change of the matrix
// just processed, and its marks.  An almost singular result holds the
// matrix (kEmHeld); otherwise its parameters carry the EM mark (+ kEmUpdated).
void adjust_scores(EmCall& e, int32_t pos, int32_t np, int32_t mark) {
  int32_t* rgmstr = e.rgmstr;
  int32_t marked = 0;
  for (int32_t j = pos; j < pos + np; ++j) marked += rgmstr[j - 1] > kRestrained;
  e.pcmax += np - marked;
  for (int32_t j = pos; j < pos + np; ++j) {
    int32_t& cd = rgmstr[j - 1];
    if (mark == kEmHeld) {
      if (cd % kConModulus < Con::Fixed || cd >= kRestrained) cd = kEmHeld;
    } else if (cd < kConModulus) {
      cd += kEmUpdated;
    } else if (cd >= kRestrained) {
      cd = cd % kConModulus + kEmUpdated;
    }
  }
  for (int32_t j = pos; j < pos + np; ++j) {
    const int32_t rj = e.rowof(j);
    if (rj < 1 || rj > e.nwv) continue;
    const double d = e.gstart[j - 1] - e.gentry[j - 1];
    if (d == 0.0) continue;
    for (int32_t i = 1; i <= e.nwv; ++i) {
      if (i == rj) continue;
      const int32_t p = e.airow[2 * (i - 1) + 1];
      if (p < 1 || rgmstr[p - 1] >= kConModulus) continue;
      e.scores[i - 1] -= e.aisave[pk(i, rj)] * d;
    }
  }
}

// Single step G + G S G / L into gstart, S the packed scores with the
// diagonal doubled.
void single_step(EmCall& e, int32_t pos, int32_t q, double L) {
  const int32_t np = q * (q + 1) / 2;
  std::vector<double> Sm(static_cast<std::size_t>(np));
  us_em_step(e.gentry + pos - 1, e.scores, e.airow, e.nwv, pos, q, L, e.gstart + pos - 1,
             Sm.data());
  ++e.emcount;
  if (e.dbg) {
    k7vplt_(" USScore", Sm.data(), np, e.unit, 8);
    k7vplt_(" USem00 ", e.gstart + pos - 1, np, e.unit, 8);
  }
}

// Residual sections of two structures (scaled identity, unstructured): the
// single step only.  True when the target's matrix is done.
bool residual_sections(EmCall& e) {
  for (int32_t sec = 1; sec <= e.nsect; ++sec) {
    const int32_t f = section_word(e.nrsect, sec, SectionWord::FirstStruc);
    if (f < 1 || f + 1 > e.nstruc || e.S(Word::Class, f) != Class::Identity ||
        e.S(Word::Class, f + 1) != Class::Unstructured)
      continue;
    const int32_t u = f + 1, pos = e.S(Word::First, u), np = e.S(Word::Params, u);
    const int32_t q = us_matrix_order(e.struc + int64_t(u - 1) * e.lstruc);
    if (pos < 1 || np != q * (q + 1) / 2 || !e.contains(pos, np) || e.S(Word::Order, f) < 1 ||
        e.held(pos, np))
      continue;
    single_step(e, pos, q, e.S(Word::Order, f));
    if (e.dbg)
      unit_write(e.unit, "Single step EM update of R structure done;\n"
                         "Iterated (PX)EM is not available for R structures\n");
    adjust_scores(e, pos, np, kEmMark);
    if (e.tgt != 0) return true;
  }
  return false;
}

// One random term with an unstructured matrix (order q, parameters at pos)
// and a second structure of L levels.
struct UsTerm {
  int32_t pos, np, q, L;
  int64_t off;        // equations of the earlier terms
  bool us_first;      // the unstructured matrix is the term's first structure
  int32_t eq(int32_t i, int32_t l) const {  // equation of trait i at level l
    return static_cast<int32_t>(off + 1 + (us_first ? int64_t(i - 1) * L + l
                                                    : int64_t(l - 1) * q + i));
  }
};

// Per level l: b_l = C_l^-1 u_l and D_l = C_l^-1 - G0^-1, from the term's
// solutions and its diagonal blocks of the inverse coefficient matrix.
// False when a block is singular or cannot be read.
bool level_blocks(EmCall& e, const UsTerm& u, const PackedInverse& g0, std::vector<double>& b,
                  std::vector<double>& D) {
  const int32_t q = u.q, L = u.L;
  const int64_t t = u.np;
  const double rs = std::sqrt(std::fabs(e.sigma2) > 0 ? std::fabs(e.sigma2) : 1.0);
  bool singular = false;
  std::vector<double> Cl(static_cast<std::size_t>(t)), ul(static_cast<std::size_t>(q));
  PackedInverse ci;  // reused by every level
  for (int32_t l = 1; l <= L && !singular; ++l) {
    for (int32_t i = 1; i <= q; ++i) {
      ul[i - 1] = e.soln[u.eq(i, l) - 1] / rs;
      for (int32_t j = 1; j <= i; ++j) {
        int32_t fault = 0;
        Cl[static_cast<std::size_t>(pk(i, j))] =
            e.cinv.element(e.cinv.context, u.eq(i, l), u.eq(j, l), fault);
        if (fault != 0) singular = true;
      }
    }
    ci.run(Cl.data(), q);
    if (ci.bad() || singular) {
      if (e.dbg) unit_write(e.unit, " SINGULARITY CII %d %d %d\n", ci.nsing, ci.nneg, e.target);
      singular = true;
      break;
    }
    k7vems_(ci.a.data(), ul.data(), b.data() + int64_t(l - 1) * q, q);
    for (int64_t k = 0; k < t; ++k) D[(l - 1) * t + k] = ci.a[k] - g0.a[k];
  }
  return !singular;
}

// The work areas of the EM iterations of one matrix.
struct EmWork {
  std::vector<double> prev, T, Ck, uk, K, rhs, alpha, w, Tw;
  PackedInverse ck;  // reused by every level and iteration
  EmWork(int32_t q, int32_t np, bool px)
      : prev(static_cast<std::size_t>(np)), T(prev.size()), Ck(prev.size()),
        uk(static_cast<std::size_t>(q)), w(static_cast<std::size_t>(q)), Tw(prev.size()) {
    const int32_t q2 = q * q;
    if (px) {
      K.assign(static_cast<std::size_t>(q2) * (q2 + 1) / 2, 0.0);
      rhs.assign(static_cast<std::size_t>(q2), 0.0);
    }
  }
};

// Level l's share of one EM iteration: its conditional moments M = u u' + C
// into T, with the parameter-expanded system (M kron D) over vec(alpha)
// when px; returns its term of the log-likelihood.
double add_level(EmCall& e, const UsTerm& u, const PackedInverse& gk, const double* Dl,
                 const double* bl, EmWork& w) {
  const int32_t q = u.q;
  const int64_t t = u.np;
  for (int64_t k = 0; k < t; ++k) w.Ck[k] = Dl[k] + gk.a[k];
  w.ck.run(w.Ck.data(), q);
  const PackedInverse& ck = w.ck;
  const std::vector<double>& uk = w.uk;
  k7vems_(ck.a.data(), bl, w.uk.data(), q);
  double bu = 0.0;
  for (int32_t i = 0; i < q; ++i) bu += bl[i] * uk[i];
  const double term = ck.logdet - bu;
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      const double m = uk[i - 1] * uk[j - 1] + ck.a[pk(i, j)];
      w.T[pk(i, j)] += m;
    }
  if (e.px) {
    // (M kron D) over vec(alpha) by columns, M = u u' + C.
    for (int32_t a = 1; a <= q; ++a)
      for (int32_t i = 1; i <= q; ++i) {
        const int32_t r = (a - 1) * q + i;
        for (int32_t bb = 1; bb <= q; ++bb)
          for (int32_t j = 1; j <= q; ++j) {
            const int32_t cc = (bb - 1) * q + j;
            if (cc > r) continue;
            const double m = uk[a - 1] * uk[bb - 1] + ck.a[pk(a, bb)];
            w.K[pk(r, cc)] += m * Dl[pk(i, j)];
          }
        w.rhs[r - 1] += bl[i - 1] * uk[a - 1];
      }
  }
  return term;
}

// The iterated (PX-)EM of one matrix from gstart: G := sum of the levels'
// moments / L, expanded by alpha when px.  Returns the mark (8 when the
// matrix became singular).
int32_t iterate_em(EmCall& e, const UsTerm& u, const std::vector<double>& b,
                   const std::vector<double>& D) {
  const int32_t q = u.q, L = u.L, np = u.np;
  const int64_t t = np;
  int32_t mark = kEmMark;
  double* G = e.gstart + u.pos - 1;
  if (e.c == 6) std::copy(e.gentry + u.pos - 1, e.gentry + u.pos - 1 + np, G);
  const int32_t q2 = q * q;
  EmWork w(q, np, e.px);
  if (e.px && e.dbg) unit_write(e.unit, "PXEM %d %d\n", q, q2);
  for (int32_t k = 1; k <= e.maxit; ++k) {
    PackedInverse gk;
    gk.run(G, q);
    if (k >= 3 && gk.a[0] * G[0] > 1e7) break;
    if (gk.bad()) {
      if (k > 1) std::copy(w.prev.begin(), w.prev.end(), G);
      mark = kEmHeld;
      break;
    }
    std::copy(G, G + np, w.prev.begin());
    std::fill(w.T.begin(), w.T.end(), 0.0);
    if (e.px) {
      std::fill(w.K.begin(), w.K.end(), 0.0);
      std::fill(w.rhs.begin(), w.rhs.end(), 0.0);
    }
    double lambda = L * gk.logdet;
    for (int32_t l = 1; l <= L; ++l)
      lambda += add_level(e, u, gk, D.data() + int64_t(l - 1) * t, b.data() + int64_t(l - 1) * q,
                          w);
    for (int64_t k2 = 0; k2 < t; ++k2) G[k2] = w.T[k2] / L;
    if (e.px) {
      w.alpha = w.rhs;
      k7vemb_(w.alpha.data(), w.K.data(), q2);
      bool finite = true;
      for (double v : w.alpha) finite = finite && std::isfinite(v);
      if (finite) k7vemm_(w.alpha.data(), G, w.w.data(), w.Tw.data(), q);
    }
    ++e.emcount;
    if (e.dbg) unit_write(e.unit, " EM iteration %d EMLOGL= %g\n", k, -0.5 * lambda);
  }
  if (mark != kEmHeld) {
    PackedInverse gf;
    gf.run(G, q);
    if (gf.bad() || G[0] * gf.a[0] > 1e8) {
      queue("US structure fixed; almost SINGULAR", 1);
      mark = kEmHeld;
    }
  }
  return mark;
}

// The single step of one term's matrix, then, when the variant, the second
// structure and the term's equations allow it, the iterated (PX-)EM from
// the inverse coefficient matrix.  True when the target's matrix is done.
bool update_term(EmCall& e, const UsTerm& u, int32_t lev, int64_t nlev) {
  single_step(e, u.pos, u.q, u.L);
  if (e.c == 5 || e.S(Word::Class, lev) != 0 || nlev != int64_t(u.q) * u.L || e.soln == nullptr ||
      e.cinv.element == nullptr) {
    adjust_scores(e, u.pos, u.np, kEmMark);
    return e.tgt != 0;
  }
  int32_t mark = kEmMark;
  PackedInverse g0;
  g0.run(e.gentry + u.pos - 1, u.q);
  if (g0.bad()) {
    queue("NonPosDef US matrix: EM update aborted", 2);
    if (e.dbg) unit_write(e.unit, " US start %d %d\n", g0.nsing, g0.nneg);
    adjust_scores(e, u.pos, u.np, mark);
    return e.tgt != 0;
  }
  std::vector<double> b(static_cast<std::size_t>(u.L) * u.q),
      D(static_cast<std::size_t>(u.L) * u.np);
  if (level_blocks(e, u, g0, b, D)) mark = iterate_em(e, u, b, D);
  adjust_scores(e, u.pos, u.np, mark);
  return e.tgt != 0;
}

// Random terms whose first or second structure is unstructured.
void random_terms(EmCall& e) {
  int64_t off = 0;  // equations of the earlier terms
  for (int32_t term = 1; term <= e.nfact; off += e.nlfact[term - 1], ++term) {
    const int32_t code = e.tyfact[term - 1];
    if (code < 2 * kTyfactStructured) continue;  // a term of two structures or more
    const int32_t s = code % kTyfactStructured;
    if (s < 1 || s + 1 > e.nstruc) continue;
    int32_t us = 0, lev = 0;
    if (e.S(Word::Class, s) == Class::Unstructured) {
      us = s;
      lev = s + 1;
    } else if (e.S(Word::Class, s + 1) == Class::Unstructured) {
      us = s + 1;
      lev = s;
    } else {
      continue;
    }
    const int32_t pos = e.S(Word::First, us), np = e.S(Word::Params, us);
    const int32_t q = us_matrix_order(e.struc + int64_t(us - 1) * e.lstruc);
    const int32_t L = e.S(Word::Order, lev);
    if (pos < 1 || q < 1 || np != q * (q + 1) / 2 || L < 1 || !e.contains(pos, np) ||
        e.held(pos, np))
      continue;
    int64_t nlev = e.nlfact[term - 1];
    for (int32_t f = term + 1; f <= e.nfact && e.tyfact[f - 1] < 0; ++f) nlev += e.nlfact[f - 1];
    if (update_term(e, UsTerm{pos, np, q, L, off, us == s}, lev, nlev)) return;
  }
}

}  // namespace

// EM updates of the unstructured matrices: the single step G + G S G / L of
// each (or only the target's) matrix, iterated EM or PX-EM from the inverse
// coefficient matrix where the variant and the term allow it, then the
// first-order correction of the other scores.
// Reads: struc, the scores and the saved AI matrix, the values at entry,
// the solutions and the inverse coefficient matrix (cinv).  Writes: gstart
// (the updated matrices), scores, rgmstr (EM marks + kEmUpdated, or kEmHeld for a matrix
// held almost singular), pcmax and emcount.
// Faults: none; a matrix that is not positive definite queues a warning and
// keeps its single step or is held.
void k7vemu_(const int32_t& code_in, int32_t& emcount, const int32_t& target,
             const int32_t* struc, const int32_t& lstruc, const int32_t& nstruc,
             int32_t* rgmstr, const double* soln, const int32_t& nwv, const int32_t& nsect,
             const int32_t& nspat, const int32_t* nrsect, const int32_t* airow, int32_t& pcmax,
             const double* aisave, double* scores, const int32_t& nfact,
             const int32_t* nlfact, const double& sigma2, double* gstart,
             const double* gentry, const int32_t* tyfact, const InverseReader& cinv,
             const int32_t& debug, const int32_t& unit) {
  EmCall e{emcount, target, struc,  lstruc, nstruc, rgmstr, soln,   nwv,    nsect,
           nspat,   nrsect, airow,  pcmax,  aisave, scores, nfact,  nlfact, sigma2,
           gstart,  gentry, tyfact, cinv,   unit};
  const int32_t c = code_in <= 0 || code_in > 9 ? 5 : code_in;
  e.c = c;
  e.px = c > 1 && c % 2 == 0;
  e.maxit = c / 3 == 2 ? 1 : std::max(c, 10);
  e.tgt = (c == 3 || c == 4) ? 0 : target;
  e.dbg = debug % 2 != 0;
  if (nspat == 2 && residual_sections(e)) return;
  random_terms(e);
}

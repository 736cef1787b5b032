// Score corrections of an extended factor-analytic term whose structure has
// specific variances that are exactly zero: the effects of such a trait are
// its loadings times the factor effects, so its elements of the accumulation
// matrix W and of the stored inverse of the absorbed equations are rewritten
// from those of the factor equations before the score elements are formed.
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "services/message_queue.h"

namespace {

// The stored inverse: the row of equation e (above neqd) is the cells
// start(e-1)+1 ... start(e), its diagonal at the lowest cell and the columns
// decreasing upward, so the row start holds its smallest column.
struct Store {
  double* values;        // value of cell q at values[q - 1]
  const int32_t* cells;  // (column, next) pairs
  int64_t rowhead;
  int32_t neqd;

  int64_t start(int64_t e) const { return cells[2 * (rowhead + e - 1) + 1]; }
  int32_t col(int64_t q) const { return cells[2 * (q - 1)]; }
  double& val(int64_t q) const { return values[q - 1]; }
  // Cells of row e from its smallest column to its diagonal.
  int64_t first(int64_t e) const { return start(e); }
  int64_t last(int64_t e) const { return start(e - 1) + 1; }
  bool stored(int64_t e) const { return e > neqd; }
  // Element (e, column) of the stored row e, 0 when the row does not hold it.
  double at(int64_t e, int64_t column) const {
    if (!stored(e)) return 0.0;
    for (int64_t q = first(e); q >= last(e); --q) {
      const int32_t c = col(q);
      if (c == column) return val(q);
      if (c > column) break;
    }
    return 0.0;
  }
  // Element (a, b) of the symmetric inverse from the row of the larger one.
  double sym(int64_t a, int64_t b) const { return a >= b ? at(a, b) : at(b, a); }
};

// The levels of an XFA term: trait (or factor) level L of the structure and
// other level i of equation e, and the equation of level L at other level i.
struct Term {
  int32_t mode, c, n, off, p;
  bool inside(int64_t e) const { return e > off + 1 && e <= off + 1 + int64_t(c) * n; }
  int32_t level(int64_t e) const {
    const int64_t r = e - off - 2;
    return static_cast<int32_t>(mode == 1 ? r / c + 1 : r % n + 1);
  }
  int64_t equation_of(int64_t e, int32_t L) const {
    return mode == 1 ? e + int64_t(L - level(e)) * c : e + (L - level(e));
  }
};

// The closed traits of a term, those whose specific variance is exactly
// zero, and the loadings that stand for them (psi: the p specific
// variances, then the loadings factor by factor).
struct ClosedTraits {
  const double* psi;
  int32_t p;
  std::vector<bool> zero;  // zero[L]: trait L is closed
  bool any = false;
  ClosedTraits(const double* psi_, int32_t p_)
      : psi(psi_), p(p_), zero(static_cast<size_t>(p_) + 1, false) {
    for (int32_t L = 1; L <= p; ++L)
      if (psi[L - 1] == 0.0) zero[L] = any = true;
  }
  // Equation e is one of the term's equations of a closed trait.
  bool holds(const Term& T, int64_t e) const {
    return T.inside(e) && T.level(e) <= p && zero[T.level(e)];
  }
  // Loading of trait L on factor f (1 to the number of factors).
  double loading(int32_t L, int32_t f) const { return psi[p + int64_t(f - 1) * p + L - 1]; }
};

}  // namespace

int32_t k7vscx_(const int32_t& /*code*/, const int32_t& mode, const int32_t& c, const int32_t& n,
                const int32_t& off, double* W, double* x, const int32_t& neqd,
                const int64_t& lssp, const int64_t& /*capacity*/, const int32_t* /*struc*/,
                const int32_t& /*lstruc*/, const int32_t* eqtable, const double* psi,
                const int32_t& p, const int32_t& neq, const int32_t* /*lcainv*/,
                const int32_t* /*llainv*/, const double* /*ainv*/, const int64_t& rowhead,
                const int32_t* cells, int32_t& ifault, const int32_t& /*unit*/) {
  if (mode != 1 && mode != 2) return k7vflt_(ifault, 3015);
  auto Wf = [W](int64_t f, int64_t L) -> double& { return W[f * (f - 1) / 2 + L - 1]; };
  const ClosedTraits Z(psi, p);
  if (!Z.any) return 0;
  for (int32_t L = 1; L <= p; ++L)
    if (Z.zero[L])
      for (int32_t f = p + 1; f <= n; ++f) Wf(f, L) = 0.0;
  const Store S{x + lssp, cells, rowhead, neqd};
  const Term T{mode, c, n, off, p};
  auto zero_psi = [&](int64_t e) { return Z.holds(T, e); };

  for (int64_t e = off + 2; e <= neq; ++e) {
    if (!S.stored(e)) continue;
    if (zero_psi(e)) {
      const int32_t L = T.level(e);
      const int64_t block_start = off + 2 + int64_t(L - 1) * c;  // mode 1: trait L's first equation
      for (int32_t f = p + 1; f <= n; ++f) {
        const int64_t ef = T.equation_of(e, f);
        if (!S.stored(ef)) continue;
        // Rows e and e_f scanned in step from the cell after their row starts.
        int64_t qf = S.first(ef) - 1;
        double sum = 0.0;
        for (int64_t q = S.first(e) - 1; q > S.last(e); --q) {
          const int32_t col = S.col(q);
          if (col >= e) break;
          if (eqtable[2 * (col - 1)] == 0) continue;  // the response
          if (mode == 1 && T.inside(col)) {
            if (col >= block_start) break;
            const int32_t Lc = T.level(col);
            if (Lc > p || Z.zero[Lc]) continue;
          }
          while (qf >= S.last(ef) && S.col(qf) < col) --qf;
          if (qf >= S.last(ef) && S.col(qf) == col) sum += S.val(q) * S.val(qf);
        }
        Wf(f, L) -= sum;
      }
      continue;
    }
    if (eqtable[2 * (e - 1)] == 0) continue;
    for (int64_t q = S.first(e); q >= S.last(e); --q) {
      const int32_t col = S.col(q);
      if (col > off + 1 + int64_t(c) * n) break;
      if (!zero_psi(col)) continue;
      const int32_t Lc = T.level(col);
      for (int32_t f = p + 1; f <= n; ++f) {
        const int64_t cf = T.equation_of(col, f);
        Wf(f, Lc) -= S.val(q) * S.sym(e, cf);
      }
    }
  }
  return 0;
}

void zero_psi_closed_columns_(const int32_t& mode, const int32_t& c, const int32_t& n,
                              const int32_t& off, double* W, double* x, const int32_t& neqd,
                              const int64_t& lssp, const int32_t* eqtable, const double* psi,
                              const int32_t& p, const int32_t& neq, const int64_t& rowhead,
                              const int32_t* cells) {
  auto Wf = [W](int64_t f, int64_t L) -> double& { return W[f * (f - 1) / 2 + L - 1]; };
  const ClosedTraits Z(psi, p);
  if (!Z.any) return;
  const Store S{x + lssp, cells, rowhead, neqd};
  const Term T{mode, c, n, off, p};
  auto zero_psi = [&](int64_t e) { return Z.holds(T, e); };
  // Element (closed equation, equation b) of the inverse: the closed
  // equation's loadings times the elements of its factor equations.
  auto closed_inverse = [&](int64_t closed, int64_t b) {
    const int32_t Lc = T.level(closed);
    double v = 0.0;
    for (int32_t f = p + 1; f <= n; ++f)
      v += Z.loading(Lc, f - p) * S.sym(T.equation_of(closed, f), b);
    return v;
  };
  for (int64_t e = off + 2; e <= neq; ++e) {
    if (!S.stored(e) || !zero_psi(e)) continue;
    const int32_t L = T.level(e);
    for (int32_t f = p + 1; f <= n; ++f) {
      const int64_t ef = T.equation_of(e, f);
      double sum = 0.0;
      for (int64_t q = S.first(e) - 1; q >= S.last(e); --q) {
        const int32_t col = S.col(q);
        if (col > e) break;
        if (!zero_psi(col)) continue;
        // Mode 2 has taken a closed column below the diagonal that the
        // equation table lists, as the factor row holds it; its loadings'
        // elements stand in its place.
        double v = closed_inverse(col, ef);
        if (mode == 2 && col < e && eqtable[2 * (col - 1)] != 0) v -= S.sym(ef, col);
        sum += S.val(q) * v;
      }
      Wf(f, L) -= sum;
    }
  }
}

int32_t k7vscy_(const int32_t& mode, const int32_t& c, const int32_t& n, const int32_t& off,
                double* x, const int32_t* cells, const int64_t& rowhead, const int32_t& neqd,
                const int64_t& lssp, const int64_t& /*capacity*/, const double* psi,
                const int32_t& p, const int32_t& /*k*/, double* vsoln, const int32_t& neq) {
  const ClosedTraits Z(psi, p);
  if (!Z.any) return 0;
  const int32_t nf = n - p;
  const Store S{x + lssp, cells, rowhead, neqd};
  const Term T{mode, c, n, off, p};
  auto zero_psi = [&](int64_t e) { return Z.holds(T, e); };

  for (int64_t e = neq; e >= off + 2; --e) {
    if (!S.stored(e)) continue;
    if (zero_psi(e)) {
      const int32_t L = T.level(e);
      for (int64_t q = S.first(e); q >= S.last(e); --q) S.val(q) = 0.0;
      for (int32_t f = 1; f <= nf; ++f) {
        const int64_t ef = T.equation_of(e, p + f);
        const double l = Z.loading(L, f);
        if (!S.stored(ef) || l == 0.0) continue;
        int64_t qf = S.first(ef);
        for (int64_t q = S.first(e); q >= S.last(e); --q) {
          const int32_t col = S.col(q);
          while (qf >= S.last(ef) && S.col(qf) < col) --qf;
          if (qf >= S.last(ef) && S.col(qf) == col) S.val(q) += l * S.val(qf);
        }
      }
      vsoln[e - 1] = S.val(S.last(e));
      continue;
    }
    for (int64_t q = S.last(e); q <= S.first(e); ++q) {
      const int32_t col = S.col(q);
      if (col <= off + 1) break;
      if (!zero_psi(col)) continue;
      const int32_t Lc = T.level(col);
      double v = 0.0;
      for (int32_t f = 1; f <= nf; ++f) v += Z.loading(Lc, f) * S.sym(e, T.equation_of(col, p + f));
      S.val(q) = v;
    }
  }
  return 0;
}

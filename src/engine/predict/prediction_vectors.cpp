// Predicted values and their variances from the prediction design, carried
// through the factor the absorption left: one pass over the pivot rows from
// the last position down, each position's coefficients scaled by its
// reciprocal pivot and propagated to the positions below along its row, so
// that p'b = sum_R r_R w_R / d_R and p'C^-1 q = sum_R w_R(p) w_R(q) / d_R
// without a solve or an inverse.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hooks.h"
#include "predict/predict.h"
#include "services/output_units.h"
#include "structures/structures.h"

extern "C" {
int32_t comcount_[5] = {0, 0, 0, 0, 0};
}

namespace {


// The design store's cells seen as linked lists with a free list of
// consumed cells; every new cell is checked against the capacity.
struct Lists {
  DesignStore cells;  // the cells' accessors
  std::vector<int32_t> free_cells;

  int32_t value(int64_t c) const { return cells.value(c); }
  int32_t next(int64_t c) const { return cells.next(c); }
  double coef(int64_t c) const { return cells.coef(c); }
  void set(int64_t c, int32_t v, int32_t n, double w) { cells.set(c, v, n, w); }
  // A cell for a new entry, 0 when the store is full.
  int32_t take() {
    if (!free_cells.empty()) {
      const int32_t c = free_cells.back();
      free_cells.pop_back();
      return c;
    }
    if (cells.lenpd >= cells.mxlenpd) return 0;
    return ++cells.lenpd;
  }
  // Gives the cells of the list headed by `head` back (the head included).
  void release(int32_t head) {
    int32_t c = head;
    int64_t guard = 0;
    while (c != 0 && ++guard <= static_cast<int64_t>(cells.mxlenpd) + 1) {
      const int32_t n = next(c);
      set(c, 0, 0, 0.0);
      free_cells.push_back(c);
      c = n;
    }
  }
  // Adds scale * e(i) for value g(i), i = 1..n, into the ascending list
  // headed by `head`; false when a cell is needed and none is left.
  bool add(int32_t head, double scale, const double* e, const int32_t* g, int64_t n) {
    int32_t cur = head;
    for (int64_t i = 0; i < n; ++i) {
      if (e[i] == 0.0) continue;
      const int32_t v = g[i];
      const double c = scale * e[i];
      if (value(cur) == 0) {
        set(cur, v, 0, c);
        continue;
      }
      if (value(cur) > v) {
        // Only at the head: the head's entry moves on to a new cell.
        const int32_t fresh = take();
        if (fresh == 0) return false;
        set(fresh, value(cur), next(cur), coef(cur));
        set(cur, v, fresh, c);
        continue;
      }
      while (next(cur) != 0 && value(next(cur)) <= v) cur = next(cur);
      if (value(cur) == v) {
        set(cur, v, next(cur), coef(cur) + c);
        continue;
      }
      const int32_t fresh = take();
      if (fresh == 0) return false;
      set(fresh, v, next(cur), c);
      set(cur, value(cur), fresh, coef(cur));
      cur = fresh;
    }
    return true;
  }
};

}  // namespace

int32_t k7vprb_(double* store, int32_t& lenpd, const int32_t& mxlenpd, const int32_t& e0,
                const int32_t& dim5, const int32_t& dim6, const int32_t& mode, const int32_t& k,
                const double* params, const int32_t& p) {
  const int64_t n = mode == 1 ? dim5 : dim6, o = mode == 1 ? dim6 : dim5;
  if (p < 1 || k < 1 || n != p + k || o < 1) return 0;
  Lists L{DesignStore{store, nullptr, lenpd, mxlenpd}, {}};
  // Equation of XFA row x (variables 1..p, then the factors) at level c.
  auto eq = [&](int64_t x, int64_t c) -> int32_t {
    return static_cast<int32_t>(mode == 1 ? e0 + (x - 1) * o + c : e0 + (c - 1) * n + x);
  };
  std::vector<double> w;
  std::vector<int32_t> v;
  for (int32_t j = 1; j <= p; ++j) {
    if (params[j - 1] != 0.0) continue;
    for (int64_t c = 1; c <= o; ++c) {
      const int32_t source = eq(j, c);
      if (L.value(source) == 0) continue;
      w.clear();
      v.clear();
      for (int32_t cell = source; cell != 0; cell = L.next(cell)) {
        v.push_back(L.value(cell));
        w.push_back(L.coef(cell));
      }
      for (int32_t l = 1; l <= k; ++l) {
        const double lambda = params[p + static_cast<int64_t>(l - 1) * p + j - 1];
        if (!L.add(eq(p + l, c), lambda, w.data(), v.data(), static_cast<int64_t>(v.size())))
          return 1;
      }
      for (int32_t cell = source; cell != 0; cell = L.next(cell))
        L.set(cell, L.value(cell), L.next(cell), 0.0);
    }
  }
  return 0;
}

namespace {

// What the steps of k7vpra_ share: the absorbed equations, the prediction
// codes and results, and the coefficient lists of the design store.
struct PredictionRun {
  const double* ssp;
  const int32_t* links;
  int64_t LSSP;
  int32_t neqd, neq;
  const int32_t* eqtable;
  int64_t rowhead;
  const double* vsoln;
  int32_t npvals;
  int32_t* pcode;
  double* prdval;
  double* prdvar;
  int32_t lenprc;
  int32_t& lenpd;
  bool debug;
  int32_t unit;
  int32_t& ifault;
  Lists L;
  double limit;  // the store's fill at which the pass gives up
  // The current pivot row's values (g), their scaled coefficients (e) and
  // their coefficients (w).
  std::vector<double> e{};
  std::vector<int32_t> g{};
  std::vector<double> w{};

  int32_t& t(int64_t k) { return pcode[2 * (k - 1) + 1]; }
  int32_t& o(int64_t k) { return pcode[2 * (k - 1)]; }
  int32_t eq_at(int64_t p) const { return eqtable[2 * (p - 1) + 1]; }
  int32_t term_of(int64_t eq) const { return eqtable[2 * (eq - 1)]; }
  int64_t rowstart(int64_t p) const { return links[2 * (rowhead + p - 1) + 1]; }
  int32_t col(int64_t c) const { return links[2 * (c - 1)]; }
  double val(int64_t c) const { return ssp[LSSP + c - 1]; }
  double dense(int64_t i, int64_t j) const { return ssp[i * (i - 1) / 2 + j - 1]; }
  bool fault() {
    ifault = 6;
    return false;
  }
  // -a times the row's coefficients into the list of equation target.
  bool add_row(int32_t target, double a) {
    if (!L.add(target, -a, e.data(), g.data(), static_cast<int64_t>(g.size())) ||
        npvals + lenpd >= limit)
      return fault();
    return true;
  }
};

// Row offsets of the packed variance blocks into o(k); false when they do
// not fit prdvar.
bool variance_block_offsets(PredictionRun& p) {
  int64_t N = 0;
  for (int32_t k = 1; k <= p.npvals; ++k) {
    p.o(k) = static_cast<int32_t>(N - p.t(k) + 1);
    N += (p.t(k) > 0 && p.t(k) < k) ? 1 + (k - p.t(k)) : 1;
  }
  return N <= p.lenprc;
}

// Extended factor-analytic terms: a coefficient on a variable whose
// specific variance is 0 moves onto the term's factor equations through
// the loadings, as the absorption moved that variable's rows: under the
// same condition (the last pivot row empty) and for the same structure of
// the term (the first of several when it is extended factor-analytic,
// else the last).  False when the store is full.
bool move_zero_psi_coefficients(const PredictionRun& p, double* prddes, int32_t mxlenpd,
                                int32_t nfact, const int32_t* nlfact, const int32_t* struc,
                                int32_t lstruc, const int32_t* tyfact, const double* gamma) {
  const int64_t last_row = p.neq > p.neqd ? p.links[2 * (p.rowhead + p.neq - 1) + 1] : 0;
  if (last_row < 1 || p.links[2 * (last_row - 1)] != 0) return true;
  int64_t first = 1;
  for (int32_t f = 1; f <= nfact; ++f) {
    const int32_t e0 = static_cast<int32_t>(first);
    first += nlfact[f - 1];
    int32_t mode = 0;
    int64_t S = 1;
    const int32_t x = xfa_term_structure(tyfact[f - 1], struc, lstruc, mode, S);
    if (x == 0) continue;
    const int32_t* xc = struc + static_cast<int64_t>(x - 1) * lstruc;
    const int32_t n = word(xc, Word::Order), o = static_cast<int32_t>(S / std::max(n, 1)),
                  k = word(xc, Word::Factors);
    if (n < 1 || word(xc, Word::First) < 1 || S != static_cast<int64_t>(n) * o || e0 + S > p.neq)
      continue;
    const int32_t dim5 = mode == 1 ? n : o, dim6 = mode == 1 ? o : n, pv = n - k;
    if (k7vprb_(prddes, p.lenpd, mxlenpd, e0, dim5, dim6, mode, k,
                gamma + word(xc, Word::First) - 1, pv) != 0)
      return false;
  }
  return true;
}

// An equation of a term left out or found singular: every value with a
// coefficient on it is not estimable (its code made negative).
void mark_not_estimable(PredictionRun& p, int32_t head) {
  Lists& L = p.L;
  for (int32_t c = head; c != 0; c = L.next(c)) {
    const int32_t k = L.value(c);
    if (k > p.npvals) {
      unit_write(27, " K7VPRV ALIASED %d %d %g\n", c, k, L.coef(c));
      break;
    }
    if (std::fabs(L.coef(c)) > 1e-5) {
      p.t(k) = -std::abs(p.t(k));
      if (p.debug) unit_write(p.unit, " K7VPRV ALIASED %d %d\n", c, k);
    }
  }
  L.release(head);
}

// The coefficients of pivot row R (list head) scaled by its reciprocal
// pivot D, with their products added into the variance blocks; the list is
// then released.  False after the workspace fault.
bool take_row(PredictionRun& p, int32_t head, double D) {
  Lists& L = p.L;
  p.e.clear();
  p.g.clear();
  p.w.clear();
  for (int32_t c = head; c != 0; c = L.next(c)) {
    const int32_t k = L.value(c);
    if (k < 1 || k > p.npvals) {
      if (p.debug) unit_write(p.unit, "PRA 100 %d %d %d\n", k, p.npvals, p.lenpd);
      return p.fault();
    }
    const double wk = L.coef(c), ck = wk * D;
    p.g.push_back(k);
    p.e.push_back(ck);
    p.w.push_back(wk);
    if (std::fabs(ck) >= 1e-9 && p.t(k) != 0) {
      const int32_t lo = std::abs(p.t(k));
      for (std::size_t i = 0; i < p.g.size(); ++i) {
        const int32_t l = p.g[i];
        if (l < lo || l > k || p.t(l) <= 0) continue;
        const int64_t at = static_cast<int64_t>(p.o(k)) + l;
        if (at < 1 || at > p.lenprc) return p.fault();
        p.prdvar[at - 1] += ck * p.w[i];
      }
    }
  }
  L.release(head);
  return true;
}

// The right-hand side r of the pivot row into the predicted values.
void add_right_hand_side(PredictionRun& p, double r) {
  for (std::size_t i = 0; i < p.g.size(); ++i) p.prdval[p.g[i] - 1] += r * p.e[i];
}

// The row's coefficients carried to the positions below along the pivot
// row R (dense or linked).  False after the workspace fault.
bool propagate_row(PredictionRun& p, int32_t R) {
  if (R <= p.neqd) {
    add_right_hand_side(p, p.dense(R, 1));
    for (int32_t m = 2; m < R; ++m) {
      const double a = p.dense(R, m);
      if (a == 0.0) continue;
      if (!p.add_row(p.eq_at(m), a)) return false;
    }
    return true;
  }
  const int64_t top = p.rowstart(R), bottom = p.rowstart(R - 1);
  if (top <= bottom || p.col(top) == 0) return true;
  int64_t c = top;
  if (p.col(top) == 1) {
    add_right_hand_side(p, p.val(top));
    --c;
  }
  for (; c >= bottom + 2; --c) {
    const int32_t m = p.col(c);
    if (m <= 1 || (m > p.neqd && m >= R)) continue;
    const double a = p.val(c);
    if (a == 0.0) continue;
    const int32_t target = m <= p.neqd ? m : p.eq_at(m);
    if (target < 1 || target > p.neq) return p.fault();
    if (!p.add_row(target, a)) return false;
  }
  return true;
}

}  // namespace

// Predicted values and their variances carried through the absorbed
// equations: one pass over the pivot rows from the last position down.
// Reads: the factor (ssp, links, eqtable, vsoln), the prediction design's
// coefficient lists in prddes, pcode (the variance blocks wanted), the XFA
// terms' loadings.  Writes: prdval, prdvar, pcode (offsets, and negative
// codes for values not estimable), prddes and lenpd, comcount_.
// Faults: 6 (the variance blocks or the design store do not fit, a value
// or equation out of range).
void k7vpra_(const double* ssp, const int32_t* links, double* prddes, int32_t& lenpd,
             const int32_t& mxlenpd, const int32_t& npvals, int32_t* pcode, double* prdval,
             double* prdvar, const int32_t& lenprc, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t* eqtable, const int64_t& rowhead,
             const double* vsoln, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* struc, const int32_t& lstruc, const int32_t* tyfact,
             const double* gamma, const int32_t& trace, int32_t& ifault,
             const int32_t& unit) {
  if (npvals < 1 || prdval[0] != kPredictionPending) return;
  std::fill(prdvar, prdvar + std::max(lenprc, 0), 0.0);
  std::fill(prdval, prdval + npvals, 0.0);
  const bool debug = (trace & 1) != 0;
  if (debug) {
    unit_write(unit, "PCODE2 ");
    for (int32_t k = 1; k <= std::min(npvals, 20); ++k) unit_write(unit, " %d", pcode[2 * k - 1]);
    unit_write(unit, "\n");
  }
  PredictionRun p{ssp,    links,  LSSP,   neqd,   neq,  eqtable, rowhead, vsoln,
                  npvals, pcode,  prdval, prdvar, lenprc, lenpd, debug,   unit,
                  ifault, Lists{DesignStore{prddes, nullptr, lenpd, mxlenpd}, {}},
                  static_cast<double>(static_cast<float>(0.995 * mxlenpd))};
  if (!variance_block_offsets(p) ||
      !move_zero_psi_coefficients(p, prddes, mxlenpd, nfact, nlfact, struc, lstruc, tyfact,
                                  gamma)) {
    ifault = 6;
    return;
  }
  std::fill(comcount_, comcount_ + 5, 0);
  for (int32_t R = neq; R >= 2; --R) {
    const int32_t eq = p.eq_at(R);
    if (eq < 1 || eq > neq) continue;
    const int32_t head = eq;
    if (p.L.value(head) == 0) continue;
    if (p.term_of(eq) < 0) {
      mark_not_estimable(p, head);
      continue;
    }
    if (!take_row(p, head, vsoln[R - 1]) || !propagate_row(p, R)) return;
  }
  if (debug) {
    unit_write(unit, "LCOUNT");
    for (int32_t k = 0; k < 5; ++k) unit_write(unit, " %d", comcount_[k]);
    unit_write(unit, "\n");
  }
}

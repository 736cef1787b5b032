// Absorption of the working-variate rows W'R^-1 WV through the factored
// mixed-model equations: AI := WV'R^-1 WV - (W'R^-1 WV)' C^-1 (W'R^-1 WV).
#include <cmath>
#include <cstdlib>
#include <vector>
#include <algorithm>

#include "ai/ai.h"
#include "ai/ai_detail.h"
#include "equations/equations.h"
#include "services/services.h"
#include "structures/structures.h"
#include "workspace_views.h"

int32_t k7vwvc_(const WvCell* coef, WvStore& st, const int32_t* eqtable, WvSpill& sp,
                const int32_t& nwv, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* submds, const int32_t& submod, const int32_t* tyfact,
                const int32_t& neq, const int32_t* struc, const int32_t& lstruc,
                double* w, const int32_t& neqd, const int32_t& debug, int32_t& ifault,
                const int32_t& unit) {
  auto S = [&](Word w, int32_t s) { return word(struc, lstruc, s, w); };
  for (int32_t k = 0; k < nwv; ++k) w[k] = 0.0;
  int32_t off = 1;
  sp.mode = 0;
  for (int32_t f = 1; f <= nfact; ++f) {
    const int32_t code = tyfact[f - 1];
    if (code >= kTyfactStructured && (submds[f - 1] < 1 || submds[f - 1] == submod)) {
      const int32_t d = code / kTyfactStructured, s = code % kTyfactStructured;
      int64_t half = 1, ntot = 1;
      for (int32_t j = s; j < s + d; ++j) {
        half *= S(Word::Half, j);
        ntot *= S(Word::Order, j);
      }
      if (half != 1) {
        if (debug)
          unit_write(unit, "K7VWVC IFN %d %d %lld %d %d\n", f, off, static_cast<long long>(half),
                     nlfact[f - 1], neq);
        for (int64_t e = off + 1; e <= off + ntot && e <= neq; ++e) {
          if (coef[e - 1].column == 0) continue;
          for (int32_t c = static_cast<int32_t>(e); c != 0; c = coef[c - 1].next)
            w[coef[c - 1].column - 1] = coef[c - 1].value;
          const double one = 1.0;
          const int32_t ee = static_cast<int32_t>(e);
          if (st.dense != nullptr)
            st.dense->add(st, ee, one, w);
          else
            k7vwvv_(st, ee, one, w, nwv, neqd, neq, eqtable, sp, 0);
          if (st.freecount < 0) return k7vflt_(ifault, 6);
          for (int32_t c = static_cast<int32_t>(e); c != 0; c = coef[c - 1].next)
            w[coef[c - 1].column - 1] = 0.0;
        }
      }
    }
    off += nlfact[f - 1];
  }
  return 0;
}

namespace {

// Reads a spilled row back into w (column 1 from the marker), with the
// checks of the marker and of the row's extent on the debug unit. False when
// the row cannot be read back.
bool read_spilled(WvSpill& sp, const WvCell& head, int32_t k, int32_t eq, double* w,
                  int32_t nwv, int32_t debug, int32_t unit) {
  const int64_t code = -static_cast<int64_t>(head.column) - 1;
  const int32_t R = static_cast<int32_t>(code / sp.L);
  const int32_t p = static_cast<int32_t>(code % sp.L) + 1;
  const int32_t n = static_cast<int32_t>(head.value);
  if (!wv_read_spilled_row(sp, head, w, nwv)) {
    unit_write(19, "K7VWVA record %d cannot be read\n", R + 1);
    return false;
  }
  if (!debug) return true;
  const int32_t marker = sp.rcol[p - 1];
  if (marker != -eq && marker != -k)
    unit_write(unit, "K7VWVA 554 Error EQN %d %d %d %d %d\n", k, R + 1, p, marker, eq);
  if (p + n - 1 > sp.L) unit_write(unit, "K7VWVA 562 overflow %d %d\n", p, n);
  else if (p + n - 1 < sp.L && sp.rcol[p + n - 1] > 0) unit_write(unit, "WVAerr %d\n", n);
  return true;
}

// The working-variate rows of positions 2..neq as dense rows (row k at
// k * nwv), when the row store can be read that way without a change of
// any value: no row spilled, every row's cells in strictly increasing
// columns 1..nwv, and room enough that the rows as lists would never spill
// during the absorption either (a row holds at most nwv cells).  Each
// element is the head's value, then the chain's values added in order, as
// a row is read.  False otherwise.
bool dense_rows(const WvStore& st, int32_t nwv, int32_t neq, WvDenseRows& rows) {
  if (nwv < 1 || neq < 2 || !wv_rows_never_spill(st, nwv, neq)) return false;
  if (!rows.start(nwv, neq)) return false;
  for (int32_t k = 2; k <= neq; ++k) {
    const WvCell& head = st.cell(k);
    if (head.column == 0) continue;
    if (head.column < 0 || head.column > nwv) return false;
    rows.held[k] = 1;
    double* w = rows.row(k);
    char* has = rows.cells(k);
    w[head.column - 1] = head.value;
    has[head.column - 1] = 1;
    int32_t prev = head.column;
    for (int64_t c = head.next; c > 0; c = st.cell(c).next) {
      if (c > st.capacity) return false;
      const WvCell& cell = st.cell(c);
      if (cell.column <= prev || cell.column > nwv) return false;
      w[cell.column - 1] += cell.value;
      has[cell.column - 1] = 1;
      prev = cell.column;
    }
  }
  return true;
}

// The AI matrix less the products of an absorbed row w (scaled by the
// pivot's inverse D as it goes, which leaves w scaled for the rows below).
void subtract_row_products(double* ai, double* w, int32_t nwv, double D) {
  for (int64_t i = 1; i <= nwv; ++i) {
    const double v = w[i - 1];
    if (v == 0.0) continue;
    w[i - 1] = v * D;
    double* row = ai + i * (i - 1) / 2;
    for (int64_t j = 1; j <= i; ++j) row[j - 1] -= v * w[j - 1];
  }
}

// k7vwvv_ on the dense rows during the absorption, where only `held` is
// read after: row e takes coef * w, each product of size above the row
// store's threshold added to its element.
inline void add_to_row(WvDenseRows& rows, int32_t e, double coef, const double* w) {
  rows.add_products_marking_held(e, coef, w);
}

}  // namespace

int32_t k7vwvb_(WvStore& st, const int32_t& offset, const int32_t& L, const int32_t& mode,
                const int32_t& k, const double* lambda, const int32_t& p, const int32_t& nwv,
                const int32_t& lowest, const int32_t& neq, const int32_t* eqtable, WvSpill& sp) {
  const int32_t n = p + k;
  std::vector<double> w(static_cast<size_t>(nwv));
  for (int32_t i = 1; i <= p; ++i) {
    if (lambda[i - 1] != 0.0) continue;
    for (int32_t j = 1; j <= L; ++j) {
      const int32_t src = mode == 1 ? offset + (i - 1) * L + j : offset + (j - 1) * n + i;
      if (src < 1 || src > neq) continue;
      if (st.dense != nullptr) {
        if (!st.dense->held[src]) continue;
        std::copy_n(st.dense->row(src), nwv, w.begin());
      } else {
        const WvCell& h = st.cell(src);
        if (h.column == 0) continue;
        std::fill(w.begin(), w.end(), 0.0);
        if (h.column > 0)
          w[h.column - 1] = h.value;
        else if (!wv_read_spilled_row(sp, h, w.data(), nwv))
          return 1;
        for (int64_t c = h.next; c > 0; c = st.cell(c).next) w[st.cell(c).column - 1] += st.cell(c).value;
      }
      for (int32_t f = 1; f <= k; ++f) {
        const int32_t tgt = mode == 1 ? offset + (p + f - 1) * L + j : offset + (j - 1) * n + p + f;
        const double lam = lambda[f * p + i - 1];
        if (tgt < 1 || tgt > neq) continue;
        if (st.dense != nullptr)
          st.dense->add(st, tgt, lam, w.data());
        else
          k7vwvv_(st, tgt, lam, w.data(), nwv, lowest, neq, eqtable, sp, 0);
        if (st.freecount < 0) return 1;
      }
    }
  }
  return 0;
}

namespace {

// What the steps of k7vwva_ share: the store of the absorbed equations, the
// coefficient lists of the working variates and the AI matrix.
struct AbsorbAi {
  aidetail::Store& store;
  WvStore& st;
  WvSpill& sp;
  int32_t nwv;
  double* ai;
  int32_t neqd, neq;
  int32_t* eqtable;
  double* w;
  double* vsoln;
  int32_t debug, unit;
  int32_t& ifault;
  int32_t* dpos = nullptr;  // dense position of a dense equation
};

// Extended factor-analytic terms with zero specific variances: their
// factor equations' rows collect the rows of the zero-psi traits first.
// False after the workspace fault.
bool collect_zero_psi_rows(AbsorbAi& r, int32_t nfact, const int32_t* nlfact,
                           const int32_t* struc, int32_t lstruc, const int32_t* tyfact,
                           const double* gamma) {
  auto S = [&](Word w, int32_t s) { return word(struc, lstruc, s, w); };
  int32_t off = 1;
  for (int32_t f = 1; f <= nfact; off += nlfact[f - 1], ++f) {
    int32_t mode = 0;
    int64_t nlev = 1;
    const int32_t x = xfa_term_structure(tyfact[f - 1], struc, lstruc, mode, nlev);
    if (x == 0) continue;
    if (r.st.used >= r.st.capacity) {
      k7vflt_(r.ifault, 6);
      return false;
    }
    const int32_t k = S(Word::Factors, x), p = S(Word::Order, x) - k;
    const int32_t L = static_cast<int32_t>(nlev / S(Word::Order, x));
    if (k7vwvb_(r.st, off, L, mode, k, gamma + S(Word::First, x) - 1, p, r.nwv, r.neqd, r.neq,
                r.eqtable, r.sp) != 0) {
      k7vflt_(r.ifault, 6);
      return false;
    }
  }
  return true;
}

// Permutation of the row heads into absorption order: head k takes the
// row of the equation at position k, following every cycle, the dense
// exchanges included.  Dense rows move alike (row 0 holding the saved
// row), their heads being empty.  flags marks the positions done.
void permute_row_heads(AbsorbAi& r, WvDenseRows* produced, int32_t* flags) {
  WvStore& st = r.st;
  const int32_t neq = r.neq;
  for (int32_t e = 1; e <= neq; ++e) flags[e] = 0;
  for (int32_t e = 1; e <= neq; ++e) {
    if (flags[e] != 0 || r.store.eq_at(e) == e) continue;
    const WvCell saved = st.cell(e);
    if (produced) produced->move_row(0, e);
    int32_t k = e;
    for (;;) {
      flags[k] = 1;
      const int32_t from = r.store.eq_at(k);
      if (from == e) {
        st.cell(k) = saved;
        if (produced) produced->move_row(k, 0);
        break;
      }
      st.cell(k) = st.cell(from);
      if (produced) produced->move_row(k, from);
      k = from;
    }
  }
}

// An absorbed row's chain goes to the free list and its head is marked.
void release(WvStore& st, WvCell& head) {
  int64_t len = 0, tail = 0;
  for (int64_t c = head.next; c > 0; c = st.cell(c).next) {
    ++len;
    tail = c;
  }
  if (len > 0) {
    st.cell(tail).next = static_cast<int32_t>(st.freehead);
    st.freehead = head.next;
    st.freecount += len;
  }
  head.next = -1;
}

// Row k's multiples of w go into the rows of its columns: add(target,
// coef) for each, false when it fails (the fault set).
template <class Add>
bool into_lower_rows(const AbsorbAi& r, int32_t k, Add&& add) {
  const aidetail::Store& store = r.store;
  if (k > r.neqd) {
    const int64_t top = store.rowstart(k), bottom = store.rowstart(k - 1) + 2;
    if (store.col(top) == 0 || top < bottom) return true;
    for (int64_t j = top; j >= bottom; --j) {
      const int32_t m = store.col(j);
      if (m == 0) {
        if (r.debug)
          unit_write(19, "aiwva WVA line 631 calling VWVV %d %lld\n", k, static_cast<long long>(j));
        continue;
      }
      if (!add(m <= r.neqd ? r.dpos[m] : m, -store.val(j))) return false;
    }
    return true;
  }
  for (int32_t m = 2; m < k; ++m) {
    const double l = store.dense(k, m);
    if (l != 0.0 && !add(m, -l)) return false;
  }
  return true;
}

// Absorption of the AI matrix with the rows held as dense rows, from the
// last equation up.  False after a fault.
bool absorb_dense_rows(AbsorbAi& r, WvDenseRows& rows) {
  const int32_t nwv = r.nwv, neq = r.neq;
  for (int32_t k = neq; k >= 2; --k) {
    if (r.store.no_part(r.store.eq_at(k)) || !rows.held[k]) continue;
    std::copy_n(rows.row(k), nwv, r.w);
    subtract_row_products(r.ai, r.w, nwv, r.vsoln[k - 1]);
    const bool added = into_lower_rows(r, k, [&](int32_t target, double coef) {
      if (target < 1 || target > neq) {
        k7vflt_(r.ifault, 6);
        return false;
      }
      add_to_row(rows, target, coef, r.w);
      return true;
    });
    if (!added) return false;
  }
  return true;
}

// Absorption of the AI matrix with the rows held as linked lists (spilled
// heads read back), each row's chain released once absorbed unless a dense
// block still needs it.  False after a fault.
bool absorb_linked_rows(AbsorbAi& r, bool hold) {
  WvStore& st = r.st;
  const int32_t nwv = r.nwv, neq = r.neq;
  double* w = r.w;
  for (int32_t k = neq; k >= 2; --k) {
    const int32_t eq = r.store.eq_at(k);
    WvCell& head = st.cell(k);
    if (r.store.no_part(eq) || head.column == 0) continue;
    for (int32_t i = 0; i < nwv; ++i) w[i] = 0.0;
    if (head.column > 0)
      w[head.column - 1] = head.value;
    else if (!read_spilled(r.sp, head, k, eq, w, nwv, r.debug, r.unit)) {
      k7vflt_(r.ifault, 6);
      return false;
    }
    for (int64_t c = head.next; c > 0; c = st.cell(c).next) w[st.cell(c).column - 1] += st.cell(c).value;
    if (!hold || k > r.neqd) release(st, head);
    subtract_row_products(r.ai, w, nwv, r.vsoln[k - 1]);
    const bool added = into_lower_rows(r, k, [&](int32_t target, double coef) {
      k7vwvv_(st, target, coef, w, nwv, r.neqd, neq, r.eqtable, r.sp, 0);
      if (st.freecount >= 0) return true;
      k7vflt_(r.ifault, 6);
      return false;
    });
    if (!added) return false;
  }
  return true;
}

// The dense AI block from the held rows, in the store's free end (a cell
// holds two doubles) with a row of scratch, or no block when it does not
// fit; then the held rows go to the free list like every absorbed row.
void form_dense_block(AbsorbAi& r, double* ssp, int64_t LSSP, const DenseAiBlock& block) {
  WvStore& st = r.st;
  const int32_t nwv = r.nwv, neqd = r.neqd, neq = r.neq;
  const int64_t t = nwv + std::min(neqd, neq) - 1;
  if (st.used + t * (t + 1) / 2 > st.capacity) {
    *block.slot3 = 0;
  } else {
    double* work = double_view(reinterpret_cast<int32_t*>(&st.cell(st.used + 1)));
    k7vwvk_(block.target, ssp, st, nwv, r.ai, work, neqd, LSSP, neq, r.eqtable, r.vsoln, r.debug,
            r.unit);
  }
  for (int32_t k = 2; k <= std::min(neqd, neq); ++k)
    if (!r.store.no_part(r.store.eq_at(k)) && st.cell(k).column != 0) release(st, st.cell(k));
}

}  // namespace

// Absorbs the working variates' coefficient lists through the factored
// equations into the AI matrix, then turns the factored equations into
// their selected inverse.
// Reads: the factored equations (ssp, links, eqtable), the coefficient
// lists in st (and spilled heads in sp), vsoln, the terms' structures.
// Writes: ai (less the absorbed products), the dense AI block when asked
// for (or block.slot3 = 0), st's lists and free list, flags, vsoln and the
// equations (now the selected inverse).
// Faults: 6 (the coefficient store is full or a row cannot be read back),
// those of the selected inverse, and 2020 when the inverse cannot be laid
// out again.
void k7vwva_(double* ssp, int32_t* links, const int64_t& NCAP, WvStore& st,
             const int32_t& nwv, double* ai, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, int32_t* eqtable, const int64_t& rowhead, double* w,
             int32_t* flags, double* vsoln, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* struc, const int32_t& lstruc, const int32_t* tyfact,
             const double* gamma, WvSpill& sp, const int32_t& nswap,
             const int32_t& debug, int32_t& ifault, const int32_t& unit,
             const DenseAiBlock& block) {
  aidetail::Store store{ssp, links, LSSP, rowhead, neqd, neq, eqtable};
  AbsorbAi r{store, st, sp, nwv, ai, neqd, neq, eqtable, w, vsoln, debug, unit, ifault};
  // A dense AI block needs the rows of the dense positions as they are
  // absorbed: their chains stay linked until it is formed.
  bool hold = block.slot3 != nullptr && *block.slot3 > 0;
  if (hold && (block.target == nullptr || block.room < LSSP)) {
    *block.slot3 = 0;
    hold = false;
  }
  if (hold && st.dense != nullptr) wv_lists_from_dense(st, neq);
  sp.mode = 0;
  if (neq > neqd && store.col(store.rowstart(neq)) == 0 &&
      !collect_zero_psi_rows(r, nfact, nlfact, struc, lstruc, tyfact, gamma))
    return;
  WvDenseRows* produced = st.dense;  // the producers' dense rows
  permute_row_heads(r, produced, flags);
  // Dense position of a dense equation (sparse rows name dense columns by
  // equation).
  r.dpos = flags;
  for (int32_t p = 1; p <= neqd && p <= neq; ++p) r.dpos[store.eq_at(p)] = p;
  if (debug)
    unit_write(unit, "WVA 50 done %d %lld %lld\n", neq, static_cast<long long>(st.used),
               static_cast<long long>(st.capacity));

  sp.mode = 1;
  // The rows as dense rows: those the producers held, or the linked rows
  // read into dense rows when that gives the same values (see dense_rows);
  // else as linked rows.
  WvDenseRows listed;
  WvDenseRows* rows = produced;
  if (rows == nullptr && !hold && dense_rows(st, nwv, neq, listed)) rows = &listed;
  if (rows != nullptr ? !absorb_dense_rows(r, *rows) : !absorb_linked_rows(r, hold)) return;
  if (hold) form_dense_block(r, ssp, LSSP, block);
  if (debug) {
    const int32_t u = unit;
    k7vtme_(u, " AI formed", 10);
  }
  // The factored equations become their selected inverse.
  if (aidetail::selected_inverse(store, vsoln, w, ifault) != 0) return;
  k7vxxi_(vsoln, w, eqtable, neq);
  if (k7vwvi_(ssp, links, NCAP, neqd, LSSP, neq, eqtable, rowhead, vsoln, nswap, flags, debug,
              ifault, unit) != 0)
    k7vflt_(ifault, 2020);
}

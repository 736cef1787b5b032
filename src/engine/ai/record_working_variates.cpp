// Per-record working variates: the G-side part of a record from the
// coefficient lists of its equations, the record's products added into the AI
// matrix, and W'R^-1 WV added into the row store.
#include <algorithm>

#include "ai/ai.h"
#include "equations/equations.h"
#include "services/services.h"

namespace {

// Adds the record's scaled working variates into the rows of its equations,
// from the response entry on.  1 when the store is full.
int32_t add_rows(const double* yxz, const int32_t* kyxz, int64_t position, const double* wvs,
                 int32_t nwv, WvStore& st, WvSpill& sp, int32_t lowest, int32_t neq,
                 const int32_t* eqtable, int32_t& ifault, const char* where) {
  const int32_t trace = 0;
  int64_t i = position;
  for (;;) {
    const int32_t e = kyxz[i - 1];
    const double x = yxz[i - 1];
    // A zero equation number is logged on unit 19 and the walk goes on; the number before it is
    // printed only if the record has one.
    if (e == 0) {
      unit_write(19, "%s %lld %lld %d\n", where, static_cast<long long>(position),
                 static_cast<long long>(i), i > position ? kyxz[i - 2] : 0);
    } else if (e >= 1 && e <= neq && eqtable[2 * (e - 1)] >= 0) {
      // Only equations in 1..neq with a non-negative table entry get here. A dense store, when
      // there is one, takes the values without the spill area.
      if (st.dense != nullptr)
        st.dense->add(st, e, x, wvs);
      else
        k7vwvv_(st, e, x, wvs, nwv, lowest, neq, eqtable, sp, trace);
      // The count is tested after each addition, so the walk stops with fault 6 as soon as it is
      // negative; rows already added stay added.
      if (st.freecount < 0) return k7vflt_(ifault, 6);
    }
    // Equation numbers ascend within a record, so a next number that is not larger starts another
    // record: with 1, 5, 9, 1 the walk ends after 9. The array needs a readable element after the
    // last record for this test.
    if (kyxz[i] <= e) break;
    ++i;
  }
  return 0;
}

}  // namespace

// Walks the elements after the response entry and hands x times each listed coefficient, with its
// column, to k7vwvs_. The list of equation e starts in cell e itself; next holds cell numbers
// counted from 1, and 0 ends the list.
void k7vwvz_(WvCell* pool, const int32_t& head, int32_t& cursor, int32_t& used,
             const double* yxz, const int32_t* kyxz, const WvCell* coef,
             const int64_t& position) {
  const int32_t spare = 0;
  for (int64_t i = position + 1; kyxz[i - 1] > 1; ++i) {
    const int32_t e = kyxz[i - 1];
    const double x = yxz[i - 1];
    // Column 0 in the first cell marks an empty list; without this test the inner loop would pass
    // on column 0.
    if (coef[e - 1].column == 0) continue;
    for (int32_t c = e; c != 0; c = coef[c - 1].next) {
      const double v = x * coef[c - 1].value;
      k7vwvs_(pool, used, cursor, spare, head, coef[c - 1].column, v);
    }
    if (kyxz[i] <= e) break;
  }
}

// Serves a record whose part of R^-1 is the single factor scale. The coefficient lists are added
// to what wv already holds, so the caller's contents count as part of the record's variates.
int32_t k7vwv1_(double* wv, const double* yxz, const int32_t* kyxz, const WvCell* coef,
                const int64_t& position, const int32_t& nwv, double* ai, WvStore& st,
                double* wvs, const double& scale, WvSpill& sp, const int32_t& lowest,
                const int32_t& neq, const int32_t* eqtable, int32_t& ifault) {
  for (int64_t i = position + 1; kyxz[i - 1] > 1; ++i) {
    const int32_t e = kyxz[i - 1];
    const double x = yxz[i - 1];
    if (e <= neq && coef[e - 1].column != 0)
      for (int32_t c = e; c != 0; c = coef[c - 1].next)
        wv[coef[c - 1].column - 1] += x * coef[c - 1].value;
    if (kyxz[i] <= e) break;
  }
  for (int32_t k = 0; k < nwv; ++k) wvs[k] = wv[k] * scale;
  // The lower triangle is packed by rows, row i starting at offset i(i-1)/2. With wv = (2, 0, 3)
  // and scale 0.5, wvs is (1, 0, 1.5): row 1 gains 2, row 2 is skipped and row 3, at offset 3,
  // gains 3, 0, 4.5.
  for (int64_t i = 1; i <= nwv; ++i) {
    const double v = wv[i - 1];
    if (v == 0.0) continue;
    double* row = ai + i * (i - 1) / 2;
    for (int64_t j = 1; j <= i; ++j) row[j - 1] += v * wvs[j - 1];
  }
  return add_rows(yxz, kyxz, position, wvs, nwv, st, sp, lowest, neq, eqtable, ifault,
                  "aiwva WV1 line 86 calling VWVV");
}

// For each record, rw is filled with its row of R^-1 times the working variates, and update then
// adds the products. The row comes from pattern inverses when necode is positive, from a single
// factor for a one-component diagonal R, and otherwise from k7vxxr_. The number s is that of the
// section's first structure, counted from 1.
int32_t k7vwvx_(const double* yxz, const int32_t* kyxz, const WvCell* rec, const int32_t& off,
                const int32_t& nwv, double* ai, WvStore& st, const int32_t* keyd,
                const int32_t& n, const int32_t& s, const int32_t& nspat, int32_t* struc,
                const int64_t* strucm, const int64_t* lbri, const int32_t& lstruc,
                const double* gamma, double* x, double* rw, WorkSpan<double> qrow,
                WorkSpan<int32_t> qcol, WorkSpan<double> xwork, const double& scale, const int32_t& necode,
                const int32_t& ntrt, const int64_t* patterns, const int32_t* patno,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv, int32_t* icur,
                const int64_t& wpos, const int64_t& recoff, WvSpill& sp, const int32_t& lowest,
                const int32_t& neq, const int32_t* eqtable, double* resid, const int32_t& nrow,
                const int32_t& outlier, const double& dpmv, int32_t& ifault) {
  int32_t* srow = struc + static_cast<int64_t>(s - 1) * lstruc;
  // W returns a reference into struc, so an assignment through it changes the caller's table.
  auto W = [&](Word w) -> int32_t& { return word(srow, w); };
  auto head = [&](int32_t r) -> const WvCell& { return rec[off + r - 1]; };
  // Whether the closing pass's outlier table is filled.
  const bool table = outlier > 3 && resid != nullptr;
  auto list_into = [&](int32_t r, double f) {
    if (head(r).column == 0) return;
    for (int32_t c = off + r; c != 0; c = rec[c - 1].next) rw[rec[c - 1].column - 1] += f * rec[c - 1].value;
  };
  // Multiplies the record's own variates by the finished rw. One record's product is not symmetric
  // in general; only the sum over records is, which is why keeping just j <= i is enough.
  auto update = [&](int32_t r, const char* where) -> int32_t {
    if (head(r).column == 0) return 0;
    for (int32_t c = off + r; c != 0; c = rec[c - 1].next) {
      const int64_t i = rec[c - 1].column;
      const double v = rec[c - 1].value;
      double* row = ai + i * (i - 1) / 2;
      for (int64_t j = 1; j <= i; ++j) row[j - 1] += v * rw[j - 1];
    }
    // keyd holds an offset counted from 0, while add_rows takes a position counted from 1.
    const int64_t position = keyd[r - 1] + 1;
    return add_rows(yxz, kyxz, position, rw, nwv, st, sp, lowest, neq, eqtable, ifault, where);
  };
  if (necode > 0) {
    // Units of ntrt records with the inverse of their missing-trait pattern.
    if (W(Word::Class) > 0) return k7vflt_(ifault, 2000 + s);
    const int32_t t = std::max(ntrt, 1), units = n / t;
    // The units' factor of R^-1 as the forming applies it: the section's
    // scale, and the identity's own parameter (a known matrix: the parameter
    // at position 1).
    double f = scale != 1.0 ? 1.0 / scale : 1.0;
    const bool own = W(Word::Class) == Class::Identity ? W(Word::Params) == 1 && W(Word::First) >= 1
                                                       : W(Word::First) == 1;
    if (own) f /= gamma[W(Word::First) - 1];
    // When none of these holds, the factor is exactly 1 and the multiplication of rw can be left
    // out.
    const bool apply = scale != 1.0 || W(Word::Class) < 0 || own;
    const double* kd = W(Word::Class) < 0 && known_word(lcainv, -W(Word::Class), KnownWord::Type) ==
                                                 Storage::Diagonal
                           ? ainv + known_word(lcainv, -W(Word::Class), KnownWord::Start) - 1
                           : nullptr;
    // One k7vxxm_ call serves row tr for all units, so the trait loop is the outer one. Records
    // run unit by unit: with t = 3, trait 1 of unit 2 is record 4.
    for (int32_t tr = 1; tr <= t; ++tr) {
      // qrow holds units x t doubles: row tr of each unit's inverse.
      const int32_t sixth = 0;
      if (k7vxxm_(qrow, qcol, tr, units, t, sixth, patterns, patno, srow, x, wpos, recoff,
                  lcainv, ainv, llainv, icur, ifault) != 0)
        return 1;
      for (int32_t u = 1; u <= units; ++u) {
        const int32_t r = (u - 1) * t + tr;
        // A record with a missing response adds nothing, and its outlier entries stay as they
        // were.
        if (yxz[keyd[r - 1]] == dpmv) continue;
        std::fill(rw, rw + nwv, 0.0);
        const double* row = &qrow[static_cast<int64_t>(u - 1) * t];
        const double fu = kd ? f * kd[u - 1] : f;
        double out2 = 0.0;
        for (int32_t b = 1; b <= t; ++b) {
          if (row[b - 1] == 0.0) continue;
          list_into((u - 1) * t + b, row[b - 1]);
          if (table) out2 += resid[recoff + (u - 1) * t + b - 1] * row[b - 1];
        }
        if (apply)
          for (int32_t k = 0; k < nwv; ++k) rw[k] *= fu;
        // Outlier table of the closing pass: R^-1 e and R^-1(r, r) of the
        // unit, both with the unit's factor, and the section's scale.
        if (table) {
          const int64_t at = recoff + r - 1;
          // resid is laid out in columns of nrow values. The residuals are read from the first and
          // results go to the next three, so later records still see unchanged residuals.
          resid[nrow + at] = fu * out2;
          resid[2 * int64_t(nrow) + at] = fu * row[tr - 1];
          resid[3 * int64_t(nrow) + at] = scale;
        }
        if (update(r, "aiwva WVX line379 calling VWVV") != 0) return 1;
      }
    }
    return 0;
  }
  // Diagonal shortcuts of one component.
  if (nspat == 1 && (W(Word::Class) == Class::Identity ||
                     (W(Word::Class) < 0 &&
                      known_word(lcainv, -W(Word::Class), KnownWord::Type) == Storage::Diagonal))) {
    // A diagonal R^-1 needs only the record's own variates. With scale 2 and parameter 4, d0 is
    // 1/8, multiplied by the record's own value when the matrix is known.
    double d0 = 1.0 / scale;
    if (W(Word::Class) == Class::Identity && W(Word::First) != 0) d0 /= gamma[W(Word::First) - 1];
    if (W(Word::Class) < 0 && W(Word::First) > 0) d0 /= gamma[W(Word::First) - 1];
    const double* kd = W(Word::Class) < 0
                           ? ainv + known_word(lcainv, -W(Word::Class), KnownWord::Start) - 1
                           : nullptr;
    for (int32_t r = 1; r <= n; ++r) {
      // Here rw would be all zero, as no other record contributes to it.
      if (head(r).column == 0) continue;
      std::fill(rw, rw + nwv, 0.0);
      list_into(r, kd ? d0 * kd[r - 1] : d0);
      if (update(r, "aiwva WVX line 281 calling VWVV") != 0) return 1;
    }
    return 0;
  }
  // A leading identity of several components takes the order the block
  // leaves it, for this call only.
  const int32_t saved = W(Word::Order);
  if (nspat > 1 && W(Word::Class) == Class::Identity) {
    int32_t order = n;
    // With n = 120 and later components of orders 4 and 5, the identity gets order 120 / 4 / 5 =
    // 6.
    for (int32_t k = 2; k <= nspat; ++k) order /= word(struc, lstruc, s + k - 1, Word::Order);
    W(Word::Order) = order;
  }
  // Faults leave the loop through result instead of returning, so that the saved order is put back
  // on every path.
  int32_t result = 0;
  for (int32_t r = 1; r <= n && result == 0; ++r) {
    int32_t count = 0;
    const int32_t zero = 0;
    // The two zeros after the scale ask for the row of R^-1 itself, not for that of a parameter's
    // derivative.
    if (k7vxxr_(r, nspat, srow, lstruc, qrow, qcol, count, zero, xwork, x, scale, zero, zero,
                strucm + 6 * static_cast<int64_t>(s - 1), lbri, wpos, recoff, lcainv, ainv,
                llainv, icur, ifault) != 0) {
      result = 1;
      break;
    }
    std::fill(rw, rw + nwv, 0.0);
    double out2 = 0.0;
    // The test looks at the very first residual of the array, not at the record's own; if it is
    // the missing value, out2 stays 0.
    const bool sums = table && resid[0] != dpmv;
    for (int32_t q = 0; q < count; ++q) {
      const int32_t r2 = qcol[q];
      // qcol is a compact list of count columns, but qrow is indexed by the column number itself,
      // not by q.
      list_into(r2, qrow.at1(r2));
      if (sums) out2 += resid[recoff + r2 - 1] * qrow.at1(r2);
    }
    if (table) {
      // The row from k7vxxr_ is already divided by the scale.
      double diag = 0.0;
      // The diagonal is taken only if the row names column r; otherwise it stays 0.
      for (int32_t q = 0; q < count; ++q)
        if (qcol[q] == r) diag = qrow.at1(r);
      const int64_t at = recoff + r - 1;
      resid[nrow + at] = out2;
      resid[2 * int64_t(nrow) + at] = diag;
      resid[3 * int64_t(nrow) + at] = scale;
    }
    result = update(r, "aiwva WVX line 281 calling VWVV");
  }
  W(Word::Order) = saved;
  return result;
}

// Per-record working variates: the G-side part of a record from the
// coefficient lists of its equations, the record's products added into the AI
// matrix, and W'R^-1 WV added into the row store.
#include "ai/ai.h"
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
    if (e == 0) {
      unit_write(19, "%s %lld %lld %d\n", where, static_cast<long long>(position),
                 static_cast<long long>(i), i > position ? kyxz[i - 2] : 0);
    } else if (e >= 1 && e <= neq && eqtable[2 * (e - 1)] >= 0) {
      k7vwvv_(st, e, x, wvs, nwv, lowest, neq, eqtable, sp, trace);
      if (st.freecount < 0) return k7vflt_(ifault, 6);
    }
    if (kyxz[i] <= e) break;
    ++i;
  }
  return 0;
}

}  // namespace

void k7vwvz_(WvCell* pool, const int32_t& head, int32_t& cursor, int32_t& used,
             const double* yxz, const int32_t* kyxz, const WvCell* coef,
             const int64_t& position) {
  const int32_t spare = 0;
  for (int64_t i = position + 1; kyxz[i - 1] > 1; ++i) {
    const int32_t e = kyxz[i - 1];
    const double x = yxz[i - 1];
    if (coef[e - 1].column == 0) continue;
    for (int32_t c = e; c != 0; c = coef[c - 1].next) {
      const double v = x * coef[c - 1].value;
      k7vwvs_(pool, used, cursor, spare, head, coef[c - 1].column, v);
    }
    if (kyxz[i] <= e) break;
  }
}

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
  for (int64_t i = 1; i <= nwv; ++i) {
    const double v = wv[i - 1];
    if (v == 0.0) continue;
    double* row = ai + i * (i - 1) / 2;
    for (int64_t j = 1; j <= i; ++j) row[j - 1] += v * wvs[j - 1];
  }
  return add_rows(yxz, kyxz, position, wvs, nwv, st, sp, lowest, neq, eqtable, ifault,
                  "aiwva WV1 line 86 calling VWVV");
}

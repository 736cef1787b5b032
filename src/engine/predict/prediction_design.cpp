// The prediction design's accumulators: the sparse row of one prediction
// cell and the store that keeps, per equation, the coefficients of every
// predicted value on it.
#include <algorithm>
#include <cstring>

#include "predict.h"

// ---- The row of one cell ------------------------------------------------------

void PredictionRow::saveval(double c, int32_t k) {
  const int32_t e = base + k;
  // Position of the first entry at or above e (0-based), searching from the end
  // since terms add their equations in ascending order.
  int32_t pos = n;
  while (pos > 0 && ccol[pos - 1] >= e) --pos;
  if (pos < n && ccol[pos] == e) {
    cval[pos] += c;
    return;
  }
  if (n >= capacity) {
    overflow = true;
    return;
  }
  for (int32_t i = n; i > pos; --i) {
    ccol[i] = ccol[i - 1];
    cval[i] = cval[i - 1];
  }
  ccol[pos] = e;
  cval[pos] = c;
  ++n;
}

void PredictionRow::savevec(double c, int32_t m) {
  for (int32_t k = 1; k <= m; ++k) saveval(c, k);
}

void PredictionRow::savewts(const double* w, int32_t m) {
  for (int32_t i = 1; i <= m; ++i)
    if (w[i - 1] != 0.0) saveval(w[i - 1], i);
}

int32_t PredictionRow::whereis(int32_t v) const {
  if (n <= 0) return 1;
  const int32_t pos = static_cast<int32_t>(std::lower_bound(ccol, ccol + n, v) - ccol) + 1;
  return std::min(pos, n);
}

// ---- The design store ---------------------------------------------------------
// A cell's two integers share the first word; they are read and written
// through memcpy so that no double is accessed through an integer pointer.

namespace {
double* cell(double* store, int64_t c) { return store + 2 * (c - 1); }
}  // namespace

int32_t DesignStore::value(int64_t c) const {
  int32_t v;
  std::memcpy(&v, cell(store, c), sizeof v);
  return v;
}

int32_t DesignStore::next(int64_t c) const {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(cell(store, c)) + sizeof(int32_t), sizeof v);
  return v;
}

double DesignStore::coef(int64_t c) const { return cell(store, c)[1]; }

void DesignStore::set(int64_t c, int32_t value, int32_t next, double coef) {
  double* w = cell(store, c);
  std::memcpy(w, &value, sizeof value);
  std::memcpy(reinterpret_cast<char*>(w) + sizeof(int32_t), &next, sizeof next);
  w[1] = coef;
}

bool DesignStore::reset(int32_t neq) {
  if (neq < 0 || neq > mxlenpd) return false;
  for (int32_t e = 1; e <= neq; ++e) {
    set(e, 0, 0, 0.0);
    eqwk[e - 1] = e;
  }
  lenpd = neq;
  return true;
}

bool DesignStore::savecol(double c, int32_t e, int32_t v) {
  if (value(e) == 0) {  // empty list: the head takes the value
    set(e, v, 0, c);
    eqwk[e - 1] = e;
    return true;
  }
  int32_t p = eqwk[e - 1];
  if (value(p) > v) p = e;
  for (;;) {
    if (value(p) == v) {
      set(p, v, next(p), coef(p) + c);
      eqwk[e - 1] = p;
      return true;
    }
    if (value(p) > v || next(p) == 0) break;
    p = next(p);
  }
  if (lenpd >= mxlenpd) return false;
  const int32_t fresh = ++lenpd;
  if (value(p) > v) {
    // Keep the list ascending (and the head smallest): p's cell moves on.
    set(fresh, value(p), next(p), coef(p));
    set(p, v, fresh, c);
    eqwk[e - 1] = p;
  } else {
    set(fresh, v, 0, c);
    set(p, value(p), fresh, coef(p));
    eqwk[e - 1] = fresh;
  }
  return true;
}

// Log-determinants of the known matrices (relationship matrices and other
// user-given inverses): the cache kept per known record, the packed
// factorisation of a dense inverse and the sparse elimination of an inverse
// held as lower rows.
#include <algorithm>
#include <cmath>

#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace {

using structures_detail::queue;

constexpr double kPivotTol = 1e-7;
constexpr int32_t kListOrderFault = 109;
constexpr int64_t kInt32Max = 2147483647;

// Number of stored elements of sparse lower rows: the row starts give every
// row but the last, whose end is its diagonal.
int64_t stored_count(int32_t n, const int32_t* rowstart, const int32_t* columns) {
  int64_t e = rowstart[n - 1];
  while (columns[e] < n) {
    if (e > rowstart[n - 1] && columns[e] < columns[e - 1]) break;
    ++e;
  }
  return e + 1;
}

// Row lists of a symmetric sparse matrix in a pool of cells: cells 1 ... n are
// the row heads (column 0), element cells follow.  Cell c has its value at
// val[c-1] and (column, next) at link[2(c-1)], link[2(c-1)+1].
struct CellLists {
  double* val;
  ws_int32* link;
  int64_t cap;   // cells available
  int64_t used;  // highest cell taken so far
  int64_t free_head = 0;
  int32_t n;

  int32_t& col(int64_t c) { return link[2 * (c - 1)]; }
  int32_t& next(int64_t c) { return link[2 * (c - 1) + 1]; }

  // A new cell; 0 when the pool is exhausted.
  int64_t take() {
    if (free_head != 0) {
      const int64_t c = free_head;
      free_head = next(c);
      return c;
    }
    if (used >= cap) return 0;
    return ++used;
  }

  // Inserts (column, value) after cell `after`.  False when out of cells.
  bool insert_after(int64_t after, int32_t column, double value) {
    const int64_t c = take();
    if (c == 0) return false;
    col(c) = column;
    val[c - 1] = value;
    next(c) = next(after);
    next(after) = static_cast<int32_t>(c);
    return true;
  }
};

// Builds the full symmetric row lists from stored lower rows; tail holds n
// integers of scratch and count receives the length of every row.  Returns 0,
// 6 when the cells run out, or the list-order fault for a column outside the
// lower triangle.
int32_t build_lists(CellLists& L, const double* values, const int32_t* rowstart,
                 const int32_t* columns, int64_t nnz, int32_t* tail, int32_t* count) {
  const int32_t n = L.n;
  if (L.cap < n) return 6;
  L.used = n;
  for (int64_t i = 1; i <= n; ++i) {
    L.col(i) = 0;
    L.next(i) = 0;
    tail[i - 1] = static_cast<int32_t>(i);
    count[i - 1] = 1;
  }
  for (int32_t k = 1; k <= n; ++k) {
    const int64_t end = k < n ? rowstart[k] : nnz;
    for (int64_t e = rowstart[k - 1]; e < end; ++e) {
      const int32_t j = columns[e];
      if (j < 1 || j > k) return kListOrderFault;
      const double v = values[e];
      if (!L.insert_after(tail[k - 1], j, v)) return 6;
      tail[k - 1] = L.next(tail[k - 1]);
      if (j < k) {
        if (!L.insert_after(tail[j - 1], k, v)) return 6;
        tail[j - 1] = L.next(tail[j - 1]);
        ++count[k - 1];
        ++count[j - 1];
      }
    }
  }
  return 0;
}

enum class Step { Ok, OutOfCells, OutOfOrder };

// Eliminates pivot row p: drops small off-diagonal cells, adds ln|pivot| or
// counts a singular pivot, and updates the rows that row p touches.  Fill-in
// below fill_tol in magnitude is not created.
Step eliminate(CellLists& L, int32_t p, double fill_tol, double& logdet, int32_t& nsing,
               int32_t& nneg, int32_t step, const int32_t* count) {
  // Walk row p.
  double G = 0.0;
  bool has_diag = false;
  int32_t prev_col = 0;
  for (int64_t prev = p, c = L.next(p); c != 0;) {
    const int32_t k = L.col(c);
    if (k < prev_col) {
      unit_write(6, " Row list out of order: step %d row %d column %d after cell %lld column %d\n",
                 step, p, k, static_cast<long long>(prev), prev_col);
      for (int64_t d = L.next(p); d != 0; d = L.next(d))
        unit_write(6, " %d %.10g\n", L.col(d), L.val[d - 1]);
      return Step::OutOfOrder;
    }
    prev_col = k;
    const int64_t nx = L.next(c);
    if (k != p && std::fabs(L.val[c - 1]) < kPivotTol) {
      L.next(prev) = static_cast<int32_t>(nx);
      L.next(c) = static_cast<int32_t>(L.free_head);
      L.free_head = c;
      c = nx;
      continue;
    }
    if (k == p) {
      G = L.val[c - 1];
      has_diag = true;
    }
    prev = c;
    c = nx;
  }
  if (!has_diag || std::fabs(G) < kPivotTol) {
    ++nsing;
    return Step::Ok;
  }
  if (G < 0.0) ++nneg;
  logdet += std::log(std::fabs(G));

  for (int64_t cj = L.next(p); cj != 0; cj = L.next(cj)) {
    const int32_t j = L.col(cj);
    if (j == p) continue;
    const double l = L.val[cj - 1] / G;
    int64_t cursor = j;  // row j is scanned forward as k rises
    for (int64_t ck = L.next(p); ck != 0; ck = L.next(ck)) {
      const int32_t k = L.col(ck);
      int64_t c = L.next(cursor);
      while (c != 0 && L.col(c) < k) {
        cursor = c;
        c = L.next(c);
      }
      const bool present = c != 0 && L.col(c) == k;
      if (k == p) {
        if (present)
          L.val[c - 1] = 0.0;
        else
          unit_write(6, " Drop Error %d %d\n", p, count[p - 1]);
        continue;
      }
      const double d = l * L.val[ck - 1];
      if (present) {
        L.val[c - 1] -= d;
      } else if (std::fabs(d) > fill_tol) {
        if (!L.insert_after(cursor, k, -d)) return Step::OutOfCells;
      }
    }
  }
  // Row p's cells join the free list.
  int64_t last = p;
  while (L.next(last) != 0) last = L.next(last);
  if (last != p) {
    L.next(last) = static_cast<int32_t>(L.free_head);
    L.free_head = L.next(p);
    L.next(p) = 0;
  }
  return Step::Ok;
}

// Packed factorisation (no inversion) of the matrix at x(ioff+1 ...), work
// area from x(iwoff+1), integer lists of n entries at iperm and iperm2.
void packed_factor_logdet(double* x, int64_t ioff, int64_t iwoff, int32_t n, int32_t* iperm,
                          int32_t* iperm2, double& logdet, int32_t& nsing, int32_t& nneg) {
  int32_t io = static_cast<int32_t>(ioff), iw = static_cast<int32_t>(iwoff);
  int32_t mode = -98, order = n, neg = 0;
  logdet = 0.0;
  k7vsmi_(x, io, iw, logdet, iperm, iperm2, mode, order, neg);
  nsing = mode;
  nneg = neg >= 0 ? neg : -neg - 1;
}

void negative_pivots_warning(int32_t nneg) {
  if (nneg >= 1) queue("GIV matrix not positive definite: Negative pivots ", 2);
}

}  // namespace

int32_t k7vvsd_(const int32_t& n, const double* values, const int32_t* rowstart,
                const int32_t* columns, double* x, int32_t* ix, const int64_t& top,
                const int32_t& type, double& logdet, int32_t& nsing, const int32_t& unit) {
  nsing = 0;
  if (n < 1 || (type != 9 && type != 7)) return 0;
  const int64_t nn = n;
  int32_t nneg = 0;
  if (type == 9) {
    const int64_t len = nn * (nn + 1) / 2;
    if (nn + len + 2 * nn > top || nn + len + 2 * nn > kInt32Max) return 6;
    std::copy(values, values + len, x + nn);
    packed_factor_logdet(x, nn, nn + len, n, ix, ix + n, logdet, nsing, nneg);
    negative_pivots_warning(nneg);
    return 0;
  }
  // Sparse lower rows: elimination from the last row up, fill-in above 1e-9
  // only.  Cell values in x(1 ... cap), their links in the words above.
  const int64_t nnz = stored_count(n, rowstart, columns);
  const int64_t ints = (2 * nn + 1) / 2 + 1;  // words for the n-integer scratch lists
  const int64_t cap = std::min((top - ints) / 2, kInt32Max);
  if (cap < nn + 2 * nnz - nn) return 6;
  ws_int32* scratch = int32_view(x + 2 * cap);
  CellLists L{x, int32_view(x + cap), cap, 0, 0, n};
  if (const int32_t r = build_lists(L, values, rowstart, columns, nnz, scratch, scratch + n))
    return r;
  double ld = 0.0;
  for (int32_t p = n; p >= 1; --p) {
    const Step s = eliminate(L, p, 1e-9, ld, nsing, nneg, n - p + 1, scratch + n);
    if (s == Step::OutOfCells) return 6;
    if (s == Step::OutOfOrder) return kListOrderFault;
  }
  logdet += ld;
  if (unit == 19)
    unit_write(unit, "VSD %d %d %lld\n", nneg, nsing, static_cast<long long>(L.used));
  negative_pivots_warning(nneg);
  return 0;
}

int32_t k7vld7_(const int32_t& n, const double* values, const int32_t* rowstart,
                const int32_t* columns, double* x, const int64_t& w, int32_t* count,
                int32_t* order, int32_t* cells, double& logdet, int32_t& nsing,
                const int32_t& unit) {
  logdet = 0.0;
  nsing = 0;
  if (n < 1) return 0;
  const int64_t nn = n;
  for (int32_t i = 0; i < n; ++i) count[i] = 1;
  const int64_t nnz = stored_count(n, rowstart, columns);

  if (nnz > nn * (nn / 3)) {
    // Too full for the lists: a packed copy in x(1 ...), its work area after
    // it (into the words of count and order, unused here), the integer lists
    // in the cell area.  Without room this is the workspace fault: a made-up
    // log-determinant would give a wrong likelihood.
    const int64_t len = nn * (nn + 1) / 2;
    if (w / nn <= nn / 2 || len + 2 * nn > w - 1 + 2 * nn || w - 1 < nn ||
        len + 2 * nn > kInt32Max)
      return 6;
    std::fill(x, x + len, 0.0);
    for (int32_t i = 1; i <= n; ++i) {
      const int64_t end = i < n ? rowstart[i] : nnz;
      for (int64_t e = rowstart[i - 1]; e < end; ++e) {
        const int32_t j = columns[e];
        if (j < 1 || j > i) return kListOrderFault;
        x[static_cast<int64_t>(i) * (i - 1) / 2 + j - 1] = values[e];
      }
    }
    int32_t nneg = 0;
    packed_factor_logdet(x, 0, len, n, cells, cells + n, logdet, nsing, nneg);
    return 0;
  }

  CellLists L{x, cells, std::min(w - 1, kInt32Max), 0, 0, n};
  if (const int32_t r = build_lists(L, values, rowstart, columns, nnz, order, count)) return r;
  if (unit == 19) unit_write(unit, " K7VLD7 %d %lld\n", n, static_cast<long long>(L.used));
  sortix_(n, count, order);
  int32_t nneg = 0;
  for (int32_t s = 1; s <= n; ++s) {
    const Step r = eliminate(L, order[s - 1], 0.0, logdet, nsing, nneg, s, count);
    if (r == Step::OutOfCells) return 6;
    if (r == Step::OutOfOrder) return kListOrderFault;
  }
  if (unit == 19)
    unit_write(unit, "Exit K7VLD7 %lld %.10g\n", static_cast<long long>(L.used), logdet);
  return 0;
}

int32_t structures_detail::update_known_logdets(int32_t nainv, const int32_t* lcainv,
                                                double* kdet, double* ainv,
                                                const int32_t* llainv, double* x, int64_t ktop,
                                                int32_t nit, double dpmv, bool debug,
                                                int32_t unit, int32_t& ifault) {
  if (nit <= 1) std::fill(kdet, kdet + std::max(nainv, 0), 0.0);
  bool large = false;  // a matrix of order above 800 was factorised
  // The factorisations write their trace lines only when debugging.
  const int32_t fact_unit = debug ? unit : 0;
  for (int32_t k = 1; k <= nainv; ++k) {
    const int32_t* rec = lcainv + kKnownWords * (k - 1);
    const int64_t n = known_word(rec, KnownWord::Order);
    if (n <= 0) continue;
    const int32_t stored = known_word(rec, KnownWord::Type);
    const bool offset = stored > Storage::OffsetForm && stored <= 2 * code(Storage::OffsetForm);
    const int32_t type = offset ? stored - code(Storage::OffsetForm) : stored;
    if (type == 10) continue;
    const int64_t cache = known_word(rec, KnownWord::Start) - 1 +
                          (offset ? n : 0);  // 1-based position of the cache word
    double& v = ainv[cache - 1];
    const double* vals = ainv + cache;  // first value
    double& kd = kdet[k - 1];
    if (v != 0.0 && kd == v) continue;
    const int32_t allowed = known_word(rec, KnownWord::Rank);
    double logdet = 0.0;
    int32_t nsing = 0, r = 0;
    bool computed = false;
    switch (type) {
      case ::code(Storage::Pairs): {
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          const double a = ainv[cache - 1 + 2 * i], b = ainv[cache + 2 * i];
          const double d = std::fabs(b - a * a);
          if (d > 1e-12) sum += std::log(d);
        }
        kd = -sum;
        break;
      }
      case ::code(Storage::Diagonal): {
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i)
          if (vals[i] != 0.0) sum += std::log(std::fabs(vals[i]));
        kd = -sum;
        if (k > 1) v = kd;
        break;
      }
      case ::code(Storage::Dense):
        if (known_word(rec, KnownWord::Side) != 0 && v != dpmv && v != 0.0) {
          kd = v;
          break;
        }
        kd = 0.0;
        if (ktop < n) return k7vflt_(ifault, 6);
        computed = true;
        r = k7vvsd_(known_word(rec, KnownWord::Order), vals, nullptr, nullptr, x + n, int32_view(x),
                    ktop - n, 9, logdet, nsing, fact_unit);
        break;
      case ::code(Storage::Sparse): {
        // A cached word of 0.0 means that no log-determinant was given.
        if (v != 0.0 && std::fabs(v) < 5.0 * static_cast<double>(n) && v != dpmv) {
          kd = v;
          break;
        }
        // Three integer tables of n words sit in the middle of the free area,
        // the cells' values below them and their links above them.
        const int64_t w = ktop / 2 - n;
        if (w < n + 2) return k7vflt_(ifault, 6);
        const int32_t* rows = llainv + (known_word(rec, KnownWord::Side) - 1);
        computed = true;
        r = k7vld7_(known_word(rec, KnownWord::Order), vals, rows, rows + n, x, w,
                    int32_view(x + w - 1), int32_view(x + w + n - 1), int32_view(x + w + 2 * n - 1),
                    logdet, nsing, fact_unit);
        break;
      }
      default:
        kd = 0.0;
        break;
    }
    if (r != 0) return k7vflt_(ifault, r);
    if (computed) {
      large = large || n > 800;
      if (nsing > allowed) queue("GIV matrix not positive definite: Singular pivots ", 1);
      kd = -logdet;
      v = kd;
    }
    if (debug)
      unit_write(unit, " Known record %d: %d %d %d %d %d logdet %.10g\n", k,
                 known_word(rec, KnownWord::Order), known_word(rec, KnownWord::Type),
                 known_word(rec, KnownWord::Start), known_word(rec, KnownWord::Side),
                 known_word(rec, KnownWord::Rank), kd);
  }
  if (debug && large) k7vtme_(unit, " pre loop", 9);
  return 0;
}

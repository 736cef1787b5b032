// Hat values of the design rows from the inverse of the absorbed equations,
// and the listing of one term's block of the sparse part of that inverse.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "equations/equations.h"
#include "services/large_buffer.h"
#include "predict/predict.h"

namespace {

// The cell of a stored row, among cells lo+1..c (columns increasing as the
// cell number falls), that holds the first column at or above q, or lo when
// every column there lies below q: a binary search, as long rows (those of
// equations eliminated late) would otherwise be walked cell by cell for
// every record.
int64_t seek_column(const InverseRows& C, int64_t lo, int64_t c, int32_t q) {
  if (C.col(c) >= q) return c;
  int64_t above = lo, below = c;  // col(below) < q; col(above) >= q or above == lo
  while (below - above > 1) {
    const int64_t mid = above + (below - above) / 2;
    if (C.col(mid) >= q)
      above = mid;
    else
      below = mid;
  }
  return above;
}

// Where seek_column lands in the long stored rows, by table instead of by
// bisection: the rows of the equations eliminated last hold a thousand
// cells and more, and the records read them in no order, so that every
// step of a bisection would be a read from memory.  For a row of strictly
// increasing columns (from the head down) over a span of columns not much
// wider than the row, entry q - first of its table is the cell (counted
// from lo) of the first column at or above q.  Rows without a table are
// searched as before.
class ColumnTables {
 public:
  // At most `most` entries in all: a table pays for itself only when the
  // records read its row often enough.  The tables take one block, on huge
  // pages when it is large (fresh small pages cost more than the writes).
  ColumnTables(const InverseRows& C, int32_t nd, int32_t neq, int64_t most) : nd_(nd) {
    most = std::min(most, kMostEntries);
    at_.assign(static_cast<std::size_t>(std::max(neq - nd, 0)) + 1, Entry{});
    // The span of columns of row e's table (lo, hi its cells), or 0 when
    // the row is too short or its columns too scattered for one.
    auto span_of = [&](int32_t e, int64_t& lo, int64_t& hi) -> int64_t {
      lo = C.head(e - 1);
      hi = C.head(e);
      const int64_t len = hi - lo;
      if (len < kLongRow || lo < 0) return 0;
      const int64_t span = int64_t(C.col(lo + 1)) - C.col(hi) + 1;
      return span < len || span > kWidest * len ? 0 : span;
    };
    // Room for every table at once, so that they are written into one block.
    int64_t room = 0, lo = 0, hi = 0;
    for (int32_t e = nd + 1; e <= neq; ++e) {
      const int64_t span = span_of(e, lo, hi);
      if (span > 0 && room + span <= most) room += span;
    }
    table_.reserve(static_cast<std::size_t>(room));
    for (int32_t e = nd + 1; e <= neq; ++e) {
      const int64_t span = span_of(e, lo, hi);
      if (span == 0 || static_cast<int64_t>(table_.size()) + span > most) continue;
      const int32_t first = C.col(hi), last = C.col(lo + 1);
      const std::size_t base = table_.size();
      table_.resize(base + static_cast<std::size_t>(span), 0);
      bool strict = true;
      for (int64_t c = hi; c > lo; --c) {
        const int32_t q = C.col(c);
        if ((c < hi && q <= C.col(c + 1)) || q > last) {  // out of order: no table
          strict = false;
          break;
        }
        table_[base + static_cast<std::size_t>(q - first)] = static_cast<int32_t>(c - lo);
      }
      if (!strict) {
        table_.resize(base);
        continue;
      }
      // A column missing from the row lands on the next one above it.
      for (int64_t k = span - 2; k >= 0; --k) {
        int32_t& t = table_[base + static_cast<std::size_t>(k)];
        if (t == 0) t = table_[base + static_cast<std::size_t>(k) + 1];
      }
      at_[static_cast<std::size_t>(e - nd)] = Entry{static_cast<int64_t>(base), first};
    }
  }

  // The table of row f, or null.
  const int32_t* table(int32_t f, int32_t& first) const {
    const Entry& a = at_[static_cast<std::size_t>(f - nd_)];
    if (a.base < 0) return nullptr;
    first = a.first;
    return table_.data() + a.base;
  }

 private:
  static constexpr int64_t kLongRow = 64;
  static constexpr int64_t kWidest = 8;
  static constexpr int64_t kMostEntries = int64_t(1) << 24;
  struct Entry {
    int64_t base = -1;  // start of the row's table, -1 when it has none
    int32_t first = 0;  // the column of its entry 0
  };
  int32_t nd_;
  HugePageVector<Entry> at_;  // per sparse equation (from the blocks the passes kept)
  HugePageVector<int32_t> table_;
};

// seek_column through the table t of a row whose first column is `first`:
// the same cell for every q.
int64_t seek_column(const InverseRows& C, int64_t lo, int64_t c, int32_t q, const int32_t* t,
                    int32_t first, int32_t last) {
  if (C.col(c) >= q) return c;
  if (q > last) return lo;
  return lo + t[q - first];
}

// Records ahead of the one summed whose table entries are asked for, and
// the most entries of a record looked at for that.
constexpr std::size_t kRecordsAhead = 6;
constexpr int64_t kMostAsked = 16;

}  // namespace

void airhat_(const int32_t& neq, const int32_t& nrow, const int64_t& lyxz, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t& /*nspat*/,
             const int32_t& neqd, const int32_t& /*ntrt*/, const double* vsoln, double* resid,
             double* hat, const double& scale, const double& dpmv, const int32_t& /*slot17*/,
             const double* values, const int32_t* cells, const int32_t& rowhead,
             int32_t& /*ifault*/) {
  const int32_t nd = std::max(neqd, 1);
  const InverseRows C(values, cells, nd, rowhead);
  // Up to 64 table entries a record: writing an entry in order costs a
  // small part of one bisection of a long row read from memory, and each
  // record seeks in several long rows.
  const ColumnTables tables(C, nd, neq, 64 * int64_t(std::max(nrow, 0)));
  // Rows grouped by their rarest equation, so that consecutive rows read the
  // same rows of the inverse (each hat value is the row's own sum).
  RecordVisit scratch;
  const RecordVisit& visit = kept_record_visit_order(kyxz, lyxz, keyd, nrow, neqd, neq, scratch);
  // The hat values run once, at the end of the fit: they use the passes'
  // copy of the rows when there is one but make none of their own.
  const VisitRows rows = visit_rows(visit, yxz, kyxz, lyxz, false);
  // The table entries a record will read, asked for a few records ahead.
  auto ask_ahead = [&](std::size_t v) {
    const int64_t k = rows.offset[v];
    if (k < 0 || k >= rows.lyxz) return;
    const int64_t first = k + 1;
    for (int64_t j = first; j < rows.lyxz && j < first + kMostAsked; ++j) {
      const int32_t f = rows.kyxz[j];
      if (f < 2 || f > neq) break;
      int32_t tfirst = 0;
      const int32_t* t = f > nd ? tables.table(f, tfirst) : nullptr;
      if (t == nullptr) continue;
      const int32_t tlast = C.col(C.head(f - 1) + 1);
      for (int64_t g = first; g < j; ++g) {
        const int32_t q = rows.kyxz[g];
        if (q >= tfirst && q <= tlast) __builtin_prefetch(t + (q - tfirst));
      }
    }
  };
  for (std::size_t v = 0; v < visit.record.size(); ++v) {
    prefetch_records(visit, rows, v, hat);
    if (v + kRecordsAhead < visit.record.size()) ask_ahead(v + kRecordsAhead);
    const int32_t i = visit.record[v] - 1;
    const int64_t k = rows.offset[v];  // 0-based position of the response
    if (k < 0 || k >= rows.lyxz) continue;
    if (rows.yxz[k] == dpmv) {
      hat[i] = dpmv;
      resid[i] = dpmv;
      continue;
    }
    // The row's pairs: positions k+1 .. end, ascending columns from 2.
    int64_t end = k + 1;
    while (end < rows.lyxz && rows.kyxz[end] >= 2 && rows.kyxz[end] <= neq) ++end;
    const int64_t first = k + 1;
    double h = 0.0;
    for (int64_t j = first; j < end; ++j) {
      const int32_t f = rows.kyxz[j];
      const double xf = rows.yxz[j];
      if (vsoln[f - 1] == 0.0) continue;
      if (f <= nd) {
        double cross = 0.0;
        for (int64_t g = first; g < j; ++g) cross += rows.yxz[g] * C.dense(f, rows.kyxz[g]);
        h += xf * xf * C.dense(f, f) + 2.0 * xf * cross;
        continue;
      }
      // Merge the stored row of f (increasing columns from its head down)
      // with the pairs up to j.
      const int64_t lo = C.head(f - 1);
      int64_t c = C.head(f);
      int32_t tfirst = 0;
      if (const int32_t* t = tables.table(f, tfirst)) {
        const int32_t tlast = C.col(lo + 1);
        for (int64_t g = first; g <= j && c > lo; ++g) {
          const int32_t q = rows.kyxz[g];
          c = seek_column(C, lo, c, q, t, tfirst, tlast);
          if (c > lo && C.col(c) == q) h += (g < j ? 2.0 : 1.0) * xf * rows.yxz[g] * C.val(c);
        }
        continue;
      }
      for (int64_t g = first; g <= j && c > lo; ++g) {
        const int32_t q = rows.kyxz[g];
        c = seek_column(C, lo, c, q);
        if (c > lo && C.col(c) == q) h += (g < j ? 2.0 : 1.0) * xf * rows.yxz[g] * C.val(c);
      }
    }
    hat[i] = scale * h;
  }
}

void aircinv_(const int32_t& neq, const int32_t& neqd, const int32_t& nterms,
              const int32_t* neqterm, const int32_t& t, const double& scale,
              const int32_t& /*unused7*/, const double* values, const int32_t* cells,
              const int32_t& rowhead, const int32_t& /*unused11*/, const int32_t& capacity,
              double* out, int32_t& nout) {
  if (t < 1 || t > nterms) return;
  int64_t a = neqd + 1, b = neq;
  if (t > 1) {
    int64_t before = 0;
    for (int32_t k = 0; k < t - 1; ++k) before += neqterm[k];
    a = 2 + before;
    b = 1 + before + neqterm[t - 1];
  }
  if (a <= neqd) return;
  const int32_t nd = std::max(neqd, 1);
  const InverseRows C(values, cells, nd, rowhead);
  int64_t n = 0;
  for (int64_t j = a; j <= b && j <= neq; ++j) {
    C.walk(j, [&](int32_t q, double v) {
      if (q < a || (t == 1 && v == 0.0)) return;
      if (n < capacity) {
        double* g = out + 4 * n;
        g[0] = t;
        g[1] = double(j - a + 1);
        g[2] = double(q - a + 1);
        g[3] = v * scale;
      }
      ++n;
    });
  }
  nout = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

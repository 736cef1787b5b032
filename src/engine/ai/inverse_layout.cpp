// The layout of the selected inverse's rows by equation, kept over the
// passes of one fit.  k7vwvi_ turns the rows stored by position into rows by
// equation: every stored cell becomes the element (larger, smaller equation),
// each row in increasing columns with its diagonal last, equal columns summed
// in the order they came and the diagonal summed from 0.  Where each output
// cell takes its values from depends only on the pattern of the stored rows
// and on the equation table, which stay the same from pass to pass while the
// order does; so the first pass notes, for every output cell, its column and
// its source cells, and the passes after it only gather values.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_detail.h"
#include "equations/equations.h"
#include "services/large_buffer.h"
#include "services/shared_copies.h"
#include "services/services.h"

namespace {

// Layouts above this many stored cells are not kept: a layout keeps at most
// 13 bytes a cell over the fit and takes 8 more while it is made.
constexpr int64_t kKeptCells = int64_t{1} << 24;
// Most source cells of one output cell.
constexpr int32_t kMostSources = 255;
// Sources read ahead of the gather.
constexpr int64_t kGatherAhead = 96;

struct InverseLayout {
  bool kept = false;     // a layout is held
  bool refused = false;  // this fit's pattern has none (see build)
  int64_t NCAP = 0, LSSP = 0, rowhead = 0, base = 0;
  int32_t neqd = 0, neq = 0;
  // What the layout was made from: the stored rows' starts (positions neqd
  // .. neq), every stored cell's column from base + 1 up, the equation at
  // each position and which equations take no part.  The columns are held
  // as a head and a tail, the tail shared with the plan of the selected
  // inverse's walks where that plan keeps the same columns up to the last
  // (it is made first in a pass, from the same stored rows).
  HugePageVector<int32_t> starts, places;
  SharedInts cols_head, cols_tail;
  HugePageVector<uint8_t> parts;
  // Per output cell in the order written (rows from equation neq down):
  // its column, its number of sources, and the sources one after another
  // (cell - base, or 0 for a cell read as 0).  length: per row, its cells.
  HugePageVector<int32_t> column, length;
  HugePageVector<uint8_t> sources;
  HugePageVector<uint32_t> from;

  void clear() { *this = InverseLayout(); }
  bool same(const aidetail::Store& s, int64_t ncap) const;
  bool build(const aidetail::Store& s, int64_t ncap);
  int32_t apply(const aidetail::Store& s, const double* vsoln, int32_t debug, int32_t unit,
                int64_t& TOP) const;
};

InverseLayout g_layout;
int64_t g_made = 0;  // layouts made since the library was loaded

bool InverseLayout::same(const aidetail::Store& s, int64_t ncap) const {
  if (!kept || ncap != NCAP || s.LSSP != LSSP || s.rowhead != rowhead || s.neqd != neqd ||
      s.neq != neq)
    return false;
  for (int32_t p = 1; p <= neq; ++p)
    if (s.eq_at(p) != places[static_cast<size_t>(p - 1)]) return false;
  for (int32_t e = 1; e <= neq; ++e)
    if (uint8_t(s.no_part(e)) != parts[static_cast<size_t>(e - 1)]) return false;
  for (int32_t p = neqd; p <= neq; ++p)
    if (s.rowstart(p) != starts[static_cast<size_t>(p - neqd)]) return false;
  const int64_t nh = static_cast<int64_t>(copy_size(cols_head));
  const int64_t nt = static_cast<int64_t>(copy_size(cols_tail));
  if (nh + nt != s.rowstart(neq) - base) return false;
  const int32_t* h = copy_data(cols_head);
  for (int64_t k = 1; k <= nh; ++k)
    if (s.col(base + k) != h[k - 1]) return false;
  const int32_t* t = copy_data(cols_tail);
  for (int64_t k = 1; k <= nt; ++k)
    if (s.col(base + nh + k) != t[k - 1]) return false;
  return true;
}

// Notes the layout of the stored rows as they are.  False (nothing kept)
// when the rows are not laid out as k7vwvi_ expects them or the layout
// would be too large: k7vwvi_ then lays them out itself.
bool InverseLayout::build(const aidetail::Store& s, int64_t ncap) {
  clear();
  const int32_t nd = s.neqd, n = s.neq;
  const int64_t lowest = s.rowstart(nd) + 1, top = s.rowstart(n);
  const int64_t cells = top - lowest + 1;
  // The rows are written from ncap down over the cells they came from: ncap
  // must lie at or above them.
  if (nd < 1 || n <= nd || lowest < 1 || cells < 0 || cells > kKeptCells || ncap < top)
    return false;
  for (int32_t p = nd + 1; p <= n; ++p)
    if (s.rowstart(p) < s.rowstart(p - 1)) return false;
  const int64_t S = n - nd;
  try {
    // The cells in the order the stored rows are read (from the highest
    // position down, each row from its start down), counted by row (the
    // larger equation of the cell's two).
    // f(ep, ec, c) for every cell c, ep and ec its two equations; false as
    // soon as f refuses a cell.
    auto cell_rows = [&](auto&& f) {
      for (int32_t p = n; p > nd; --p) {
        const int32_t ep = s.eq_at(p);
        for (int64_t c = s.rowstart(p); c > s.rowstart(p - 1); --c)
          if (!f(ep, s.col(c) > n ? 0 : s.column_equation(s.col(c)), c)) return false;
      }
      return true;
    };
    // Cells per row (`at`, the larger equation of the cell's two) and per
    // column (`by`, the smaller).  These counts and the other arrays over
    // the equations here hold at most kKeptCells: 32 bits each, which keeps
    // them off the huge blocks that would stay held, unread, over the fit.
    std::vector<uint32_t> at(static_cast<size_t>(n) + 2, 0), by(static_cast<size_t>(n) + 2, 0);
    int64_t offdiagonal = 0;
    const bool fits = cell_rows([&](int32_t ep, int32_t ec, int64_t) {
      if (ep <= nd || ep > n || ec < 1 || ec > n) return false;
      ++at[static_cast<size_t>(std::max(ep, ec))];
      ++by[static_cast<size_t>(std::min(ep, ec))];
      offdiagonal += ep != ec;
      return true;
    });
    // k7vwvi_ gathers a cell per off-diagonal cell and one per row below the
    // stored rows first, and fails when they do not fit there; so does the
    // layout's gather, which needs fewer.
    if (!fits || offdiagonal + S >= lowest) return false;
    for (int32_t e = 1; e <= n + 1; ++e) {
      at[e] += at[e - 1];
      by[e] += by[e - 1];
    }
    // The output order: rows from equation neq down (rows at or below neqd
    // have no cells), each row in increasing columns with equal columns in
    // the order they came, its diagonal cells last.  The cells are first laid
    // out by column in the order they come, then dealt to their places in
    // the output column by column, which keeps that order within a row.  The
    // sources are written where the gather reads them; the columns of the
    // places, only to be read once below.
    // Every element of these is written before it is read.
    std::vector<uint32_t> place(static_cast<size_t>(n) + 1, 0);
    size_t offset = 0;
    for (int32_t e = n; e > nd; --e) {
      place[static_cast<size_t>(e)] = static_cast<uint32_t>(offset);
      offset += at[static_cast<size_t>(e)] - at[static_cast<size_t>(e - 1)];
    }
    from.resize(static_cast<size_t>(cells));
    // The columns of the places lie in the column array past its first S
    // values, where the rows' columns are then written over them from the
    // start (see below).
    column.resize(static_cast<size_t>(cells + S));
    const int32_t* const column_at = column.data() + S;
    {
      // By column in the order they come: first each cell's row, then, in
      // the same place, the output place it is dealt to (below 2^24), which
      // a second reading of the cells in the same order fills with its
      // source.  One 32-bit value a cell instead of the row and the source
      // side by side.
      LargeBuffer<uint32_t> in_columns(static_cast<size_t>(cells));
      std::vector<uint32_t> next(by.begin(), by.end() - 1);
      cell_rows([&](int32_t ep, int32_t ec, int64_t) {
        in_columns[next[static_cast<size_t>(std::min(ep, ec) - 1)]++] =
            static_cast<uint32_t>(std::max(ep, ec));
        return true;
      });
      for (int32_t q = 1; q <= n; ++q)
        for (size_t k = by[static_cast<size_t>(q - 1)]; k < by[static_cast<size_t>(q)]; ++k) {
          const size_t j = place[static_cast<size_t>(in_columns[k])]++;
          column[static_cast<size_t>(S) + j] = q;
          in_columns[k] = static_cast<uint32_t>(j);
        }
      std::copy(by.begin(), by.end() - 1, next.begin());
      cell_rows([&](int32_t ep, int32_t ec, int64_t c) {
        const uint32_t source =
            s.no_part(ep) || s.no_part(ec) ? 0u : static_cast<uint32_t>(c - lowest + 1);
        from[in_columns[next[static_cast<size_t>(std::min(ep, ec) - 1)]++]] = source;
        return true;
      });
    }
    // Per row, the off-diagonal columns, each with its number of sources,
    // then the diagonal (summed from 0; a row without one gets a 0).  Output
    // place `out` is written over column_at[out - S] only once the places
    // up to k were read: before the r-th row (from 0), out <= k + r, and each
    // output of a row comes after at least one place read or is its last,
    // so out < S + k whenever it is written, r being below S.
    sources.resize(static_cast<size_t>(cells + S));
    length.assign(static_cast<size_t>(S), 0);
    size_t out = 0;
    auto emit = [&](int32_t c, size_t count) {
      if (count > static_cast<size_t>(kMostSources)) return false;
      column[out] = c;
      sources[out] = static_cast<uint8_t>(count);
      ++out;
      return true;
    };
    size_t k = 0;
    for (int32_t e = n; e > nd; --e) {
      const size_t stop = k + (at[static_cast<size_t>(e)] - at[static_cast<size_t>(e - 1)]);
      const size_t first_out = out;
      while (k < stop && column_at[k] < e) {
        const int32_t c = column_at[k];
        size_t j = k + 1;
        while (j < stop && column_at[j] == c) ++j;
        if (!emit(c, j - k)) return false;
        k = j;
      }
      if (!emit(e, stop - k)) return false;  // the diagonal cells are the rest
      k = stop;
      length[static_cast<size_t>(n - e)] = static_cast<int32_t>(out - first_out);
    }
    column.resize(out);
    sources.resize(out);
    starts.resize(static_cast<size_t>(S) + 1);
    for (int32_t p = nd; p <= n; ++p) starts[static_cast<size_t>(p - nd)] = s.rowstart(p);
    if (cells > 0) {
      cols_tail = held_tail(&s.col(lowest), static_cast<size_t>(cells), 2);
      const size_t head = static_cast<size_t>(cells) - copy_size(cols_tail);
      if (head > 0) cols_head = shared_copy(&s.col(lowest), head, 2);
    }
    places.resize(static_cast<size_t>(n));
    parts.resize(static_cast<size_t>(n));
    for (int32_t p = 1; p <= n; ++p) places[static_cast<size_t>(p - 1)] = s.eq_at(p);
    for (int32_t e = 1; e <= n; ++e) parts[static_cast<size_t>(e - 1)] = s.no_part(e);
  } catch (const std::bad_alloc&) {
    clear();
    return false;
  }
  NCAP = ncap;
  LSSP = s.LSSP;
  rowhead = s.rowhead;
  base = lowest - 1;
  neqd = nd;
  neq = n;
  kept = true;
  ++g_made;
  return true;
}

// The rows by equation from the kept layout: the values are gathered into
// the cells 1.. below the stored rows (the last row's highest), then written
// with their columns from ncap down.  Returns 1 when a diagonal differs from
// vsoln (as k7vwvi_ does), else 0; TOP is the cell below the last written.
int32_t InverseLayout::apply(const aidetail::Store& s, const double* vsoln, int32_t debug,
                             int32_t unit, int64_t& TOP) const {
  const int64_t total = static_cast<int64_t>(column.size());
  const uint32_t* f = from.data();
  const uint32_t* const f_end = f + from.size();
  int64_t out = total;  // gathered cell of the next output
  size_t i = 0;
  for (int32_t e = neq; e > neqd; --e) {
    const int32_t m = length[static_cast<size_t>(neq - e)];
    for (int32_t j = 0; j < m; ++j, ++i, --out) {
      // The sources lie far apart: those of the cells a little ahead are
      // asked for now.
      if (f + kGatherAhead < f_end) __builtin_prefetch(&s.val(base + f[kGatherAhead]));
      const int32_t k = sources[i];
      double z;
      int32_t t = 0;
      if (j == m - 1) {
        z = 0.0;  // the diagonal is summed from 0
      } else {
        z = f[0] != 0 ? s.val(base + f[0]) : 0.0;
        t = 1;
      }
      for (; t < k; ++t) z += f[t] != 0 ? s.val(base + f[t]) : 0.0;
      f += k;
      s.val(out) = z;
    }
  }
  TOP = NCAP;
  out = total;
  i = 0;
  for (int32_t e = neq; e > neqd; --e) {
    s.rowstart(e) = static_cast<int32_t>(TOP);
    const int32_t m = length[static_cast<size_t>(neq - e)];
    for (int32_t j = 0; j < m; ++j, ++i, --out, --TOP) {
      s.col(TOP) = column[i];
      s.val(TOP) = s.val(out);
    }
    const double diag = s.val(TOP + 1);
    if (diag != vsoln[e - 1]) {
      if (debug) unit_write(unit, " Error in K7VWVI %d %g %g\n", -e, vsoln[e - 1], diag);
      if (e != 2) return 1;
    }
  }
  return 0;
}

}  // namespace

void release_inverse_layout() { g_layout.clear(); }

namespace aidetail {

InverseLayoutStatus inverse_layout_status() {
  const int64_t head = static_cast<int64_t>(copy_size(g_layout.cols_head));
  const int64_t tail = static_cast<int64_t>(copy_size(g_layout.cols_tail));
  return {g_layout.kept, g_made, head + tail, tail};
}

int32_t kept_inverse_layout(const Store& s, int64_t NCAP, const double* vsoln, int32_t debug,
                            int32_t unit, int64_t& TOP) {
  InverseLayout& L = g_layout;
  if (!passes_kept()) {
    if (L.kept || L.refused) L.clear();
    return -1;
  }
  if (!L.same(s, NCAP)) {
    if (L.refused) return -1;
    if (!L.build(s, NCAP)) {
      L.clear();
      L.refused = true;
      return -1;
    }
  }
  return L.apply(s, vsoln, debug, unit, TOP);
}

}  // namespace aidetail

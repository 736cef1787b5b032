// Inverse numerator relationship matrix of a pedigree by Henderson's rules,
// with inbreeding from the Meuwissen-Luo ancestor list.  Options: genetic
// groups, sex-linked (X-chromosome) relationships, sire and maternal-grandsire
// pedigrees, partial selfing, inbred lines, and base inbreeding given per row
// or as generations of selfing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pedigree/pedigree.h"
#include "services/large_buffer.h"
#include "hooks.h"
#include "services/services.h"

namespace {

// 1-based view of an array.
template <class T>
struct Vec1 {
  T* p;
  T& operator()(int64_t i) const { return p[i - 1]; }
};

// The row-linked cell store.
struct CellStore {
  int32_t* cells;
  double* values;
  int32_t& col(int64_t c) const { return cells[2 * (c - 1)]; }
  int32_t& next(int64_t c) const { return cells[2 * (c - 1) + 1]; }
  double& val(int64_t c) const { return values[c - 1]; }

  // Adds v to element (row, j), j <= row, walking the row from cell `from`
  // (its head, or any cell of the row whose column is at most j).  A missing
  // column is inserted by copying the cell at the insertion point forward into
  // a new cell, so the head of a row always holds its smallest column.
  // Returns the cell that holds column j, or 0 when the store is full (the
  // cell is then counted, not written).
  int64_t add_from(int64_t from, int32_t j, double v, int64_t lenai, int64_t& ncell) const {
    int64_t c = from;
    for (;;) {
      if (col(c) == j) {
        val(c) += v;
        return c;
      }
      if (col(c) > j) break;
      c = next(c);  // the diagonal closes every row and j <= row: never 0
    }
    if (++ncell > lenai) return 0;
    const int64_t n = ncell;
    col(n) = col(c);
    next(n) = next(c);
    val(n) = val(c);
    col(c) = j;
    next(c) = static_cast<int32_t>(n);
    val(c) = v;
    return c;
  }

  void add(int32_t row, int32_t j, double v, int64_t lenai, int64_t& ncell) const {
    add_from(row, j, v, lenai, ncell);
  }
};

// The cell store with two cursors per row, so that an addition seldom walks
// the row: the cell of the diagonal (always the last of its row) and the cell
// last added to off the diagonal.  Parents of many offspring have long rows;
// offspring that come in order of their other parent add to neighbouring
// columns.  The cells, their order and their numbering are those of
// CellStore::add.
struct CursorStore {
  CellStore store;
  int32_t* diag_at;  // diag_at[row - 1]: cell of (row, row)
  int32_t* last_at;  // last_at[row - 1]: cell last added to off the diagonal, 0 none

  int32_t& diag(int32_t row) const { return diag_at[row - 1]; }
  int32_t& last(int32_t row) const { return last_at[row - 1]; }
  void start_row(int32_t row) const {
    store.col(row) = row;
    store.next(row) = 0;
    store.val(row) = 0.0;
    diag(row) = row;
    last(row) = 0;
  }
  double& val(int64_t c) const { return store.val(c); }

  void add(int32_t row, int32_t j, double v, int64_t lenai, int64_t& ncell) const {
    if (j == row) {
      store.val(diag(row)) += v;
      return;
    }
    const int32_t hint = last(row);
    const int64_t from = hint != 0 && store.col(hint) <= j ? hint : row;
    const int64_t before = ncell;
    const int64_t c = store.add_from(from, j, v, lenai, ncell);
    if (c == 0) return;
    // An insertion at the diagonal moved the diagonal into the new cell.
    if (ncell != before && c == diag(row)) diag(row) = static_cast<int32_t>(ncell);
    last(row) = static_cast<int32_t>(c);
  }
};

// Henderson's contributions of individual i with weight w = 1/d through a
// store (CellStore or CursorStore); row i holds its diagonal cell alone.
template <class Store>
void add_henderson(const Store& store, int64_t lenai, int64_t& ncell, int32_t i, int32_t p1,
                   int32_t p2, const double* PR, double w, int32_t mgs) {
  const double a = PR[0], b = PR[1];
  store.val(i) = w;
  if (p1 <= 0 && p2 <= 0) return;
  if (p1 <= 0) {
    store.add(p2, p2, w * b * b, lenai, ncell);
    store.add(i, p2, -w * b, lenai, ncell);
  } else if (p2 <= 0) {
    store.add(p1, p1, w * a * a, lenai, ncell);
    store.add(i, p1, -w * a, lenai, ncell);
  } else if (p1 != p2) {
    // The smaller parent's entries first.
    const bool first_is_p1 = p1 < p2;
    const int32_t lo = first_is_p1 ? p1 : p2, hi = first_is_p1 ? p2 : p1;
    const double clo = first_is_p1 ? a : b, chi = first_is_p1 ? b : a;
    store.add(lo, lo, w * clo * clo, lenai, ncell);
    store.add(hi, hi, w * chi * chi, lenai, ncell);
    store.add(hi, lo, w * a * b, lenai, ncell);
    store.add(i, lo, -w * clo, lenai, ncell);
    store.add(i, hi, -w * chi, lenai, ncell);
  } else {
    const double c = mgs == 1 ? a + b : 1.0;
    store.add(p1, p1, w * c * c, lenai, ncell);
    store.add(i, p1, -w * c, lenai, ncell);
  }
}

// Coancestry of two inbred lines a < b, every line's self-coancestry being 1:
// S(u, v) = (S(u, q1) + S(u, q2)) / 2 for u < v with q1, q2 the parents of v,
// and 0 against an unknown line.  The recursion runs on an explicit stack of
// pairs whose larger member falls strictly at every level, so its depth stays
// below the larger line number; the stack is still checked against its
// capacity.  Results of pairs are kept in `memo`, so that no pair is walked
// twice.
class LineCoancestry {
 public:
  LineCoancestry(const int32_t* pmat, int32_t nan, int32_t ngrp, int32_t* su, int32_t* sv,
                 int32_t* phase, double* acc)
      : pmat_(pmat), nan_(nan), ngrp_(ngrp), su_(su), sv_(sv), phase_(phase), acc_(acc) {}

  // Returns false when the stack would overflow.
  bool compute(int32_t a, int32_t b, double& s) {
    int64_t top = 0;
    double delivered = 0.0;
    if (!push(top, a, b)) return false;
    while (top > 0) {
      const int32_t u = su_[top - 1], v = sv_[top - 1];
      int32_t q1 = parent(v, 0), q2 = parent(v, 1);
      if (q1 > q2) std::swap(q1, q2);
      int32_t& ph = phase_[top - 1];
      double value = 0.0;
      if (ph == 0) {
        if (!trivial(u, v, value)) {
          ph = 1;
          acc_[top - 1] = 0.0;
          if (!push(top, std::min(u, q2), std::max(u, q2))) return false;
          continue;
        }
      } else {
        acc_[top - 1] += delivered;
        if (ph == 1 && q1 > 0) {
          ph = 2;
          if (!push(top, std::min(u, q1), std::max(u, q1))) return false;
          continue;
        }
        value = 0.5 * acc_[top - 1];
        remember(u, v, value);
      }
      --top;
      delivered = value;
    }
    s = delivered;
    return true;
  }

 private:
  static constexpr std::size_t kMemoLimit = std::size_t(1) << 22;

  // Parents of line k; genetic groups have none.
  int32_t parent(int32_t k, int which) const {
    return k <= ngrp_ ? 0 : pmat_[2 * (k - 1) + which];
  }
  uint64_t key(int32_t u, int32_t v) const {
    return static_cast<uint64_t>(u) * (static_cast<uint64_t>(nan_) + 1) + static_cast<uint64_t>(v);
  }

  // Pairs whose value is known without descending: equal lines, a line
  // without known parents, or a remembered pair.
  bool trivial(int32_t u, int32_t v, double& value) const {
    if (u == v) {
      value = 1.0;
      return true;
    }
    if (parent(v, 0) <= 0 && parent(v, 1) <= 0) {
      value = 0.0;
      return true;
    }
    auto it = memo_.find(key(u, v));
    if (it == memo_.end()) return false;
    value = it->second;
    return true;
  }

  void remember(int32_t u, int32_t v, double value) {
    if (memo_.size() >= std::max<std::size_t>(kMemoLimit, 4 * static_cast<std::size_t>(nan_)))
      memo_.clear();  // bounded memory: an evicted pair is merely walked again
    memo_.emplace(key(u, v), value);
  }

  bool push(int64_t& top, int32_t u, int32_t v) {
    if (top >= nan_) return false;
    su_[top] = u;
    sv_[top] = v;
    phase_[top] = 0;
    ++top;
    return true;
  }

  const int32_t* pmat_;
  int32_t nan_, ngrp_;
  int32_t *su_, *sv_, *phase_;
  double* acc_;
  std::unordered_map<uint64_t, double> memo_;
};

// What the ancestor pass keeps of row k, in one cache line: the parents (none
// for genetic groups), the Mendelian sampling variance d (0 for groups) and
// the coefficient x of the pass under way.
struct alignas(32) PassRow {
  int32_t a, b;
  double d;
  double x;
};

// Rows waiting in a walk down the pedigree, taken out largest first: bits of
// a bitmap over the rows with a summary bitmap over its words (bit w says
// that word w is not empty).  Every row entered while a walk runs is below
// the row last taken (parents come first), so a cursor on the summary only
// ever moves down: one walk scans at most one summary word per 4096 rows.
// The walks keep the two arrays in locals (View): the build does not assume
// strict aliasing, so members would be reloaded after every store.
class RowBitmap {
 public:
  explicit RowBitmap(int64_t nrows)
      : bits_(static_cast<std::size_t>(nrows / 64 + 1), 0),
        summary_(static_cast<std::size_t>(nrows / 4096 + 1), 0) {}

  struct View {
    uint64_t* bits;
    uint64_t* summary;

    bool has(int32_t j) const { return (bits[j >> 6] >> (j & 63)) & 1; }
    void enter(int32_t j) const {
      summary[j >> 12] |= uint64_t(1) << ((j >> 6) & 63);  // set or already set
      bits[j >> 6] |= uint64_t(1) << (j & 63);
    }
    // Takes the largest waiting row out (there must be one); `cursor` is the
    // summary word of the last row taken, or of any row above the largest.
    int32_t take(std::size_t& cursor) const {
      while (summary[cursor] == 0) --cursor;
      const std::size_t word = cursor * 64 + highest_bit(summary[cursor]);
      const uint64_t left = bits[word];
      const int32_t k = static_cast<int32_t>(word * 64 + highest_bit(left));
      const uint64_t rest = left & ~(uint64_t(1) << (k & 63));
      bits[word] = rest;
      summary[cursor] &= ~(static_cast<uint64_t>(rest == 0) << (word & 63));
      return k;
    }
  };
  View view() { return View{bits_.data(), summary_.data()}; }
  static std::size_t cursor_of(int32_t j) { return static_cast<std::size_t>(j) >> 12; }

 private:
  static int highest_bit(uint64_t w) { return 63 - __builtin_clzll(w); }
  std::vector<uint64_t> bits_, summary_;
};

// The Meuwissen-Luo ancestor pass: F(i) = start + sum over i and its
// ancestors k of x(k)^2 d(k), x(k) the contribution of k to i.  Ancestors are
// expanded in descending order, each once, after all its descendants have
// passed their share on.
//
// The waiting ancestors are a RowBitmap: the next row to expand is the
// largest waiting one.  The bitmap also says whether an ancestor is new to
// the pass: its x is then written, not added to, so nothing is cleared
// between passes and the first contribution does not wait for the row to
// come from memory; the write brings the row into the cache in time for its
// expansion, and the reads of many ancestors
// overlap.  The contributions to one ancestor are summed in the order they
// are passed on.
class AncestorPass {
 public:
  struct Model {
    PassRow* rows;
    const int32_t* sex;    // sex code of row k at sex[k - 1] (sex-linked model)
    const double* pr;      // contributions (parent 1, parent 2)
    double PX[2][2];       // sex-linked contributions by sex of the ancestor
    double c2;             // contribution of the one known parent (partial selfing)
    bool xlink, mgs;
  };

  explicit AncestorPass(int64_t nrows) : waiting_(nrows) {}

  double run(int32_t i, double start, const Model& m) {
    return m.xlink ? run_model<true>(i, start, m) : run_model<false>(i, start, m);
  }

 private:
  template <bool kXlink>
  double run_model(int32_t i, double start, const Model& m) {
    // Locals only in the loop: the build does not assume strict aliasing, so
    // members and the model would be reloaded after every store.
    const RowBitmap::View queue = waiting_.view();
    PassRow* const rows = m.rows;
    const int32_t* const sex = m.sex;
    const double pr0 = m.pr[0], pr1 = m.pr[1], c2 = m.c2;
    const double px[2][2] = {{m.PX[0][0], m.PX[0][1]}, {m.PX[1][0], m.PX[1][1]}};
    const bool mgs = m.mgs;
    int64_t waiting = 0;

    // Adds v to x(j), entering j among the waiting rows if it is new.
    auto add = [&](int32_t j, double v) __attribute__((always_inline)) {
      if (queue.has(j)) {
        rows[j].x += v;
        return;
      }
      rows[j].x = v;
      if (kXlink) __builtin_prefetch(&sex[j - 1]);
      queue.enter(j);
      ++waiting;
    };
    std::size_t cursor = RowBitmap::cursor_of(i);

    double sum = start;
    add(i, 1.0);
    while (waiting != 0) {
      const int32_t k = queue.take(cursor);
      --waiting;
      const PassRow& rk = rows[k];
      const int32_t a = rk.a, b = rk.b;
      const double xk = rk.x;
      const double dk = rk.d;
      if (a > 0 || b > 0) {  // groups and founders pass nothing on
        double R0, R1;
        if (kXlink) {
          const int sx = sex[k - 1] - 1;  // checked when row k was processed
          R0 = xk * px[sx][0];
          R1 = xk * px[sx][1];
        } else {
          R0 = xk * pr0;
          R1 = xk * pr1;
          if (b == 0) R0 = c2 * xk;  // one known parent: partial selfing
        }
        if (a > 0 && !mgs && b == a) {
          add(a, xk);  // selfed: both gametes from one parent
        } else {
          if (a > 0) add(a, R0);
          if (b > 0) add(b, R1);
        }
      }
      sum += xk * xk * dk;
    }
    return sum;
  }

  RowBitmap waiting_;
};

// Relationships of a block of sires with their mates at once, by the
// indirect method on A = T D T': row k of T is e_k + r0 T(a) + r1 T(b), a and
// b the parents of k with the coefficients of the ancestor pass, and D holds
// the variances d.  Only the rows that can matter take part: the sires, the
// mates and their ancestors, gathered once in descending order.  For each
// sire s (one lane) y = T' e_s is passed down that list (descending rows),
// scaled by D, and z = T D y is built up again (ascending rows) in the same
// storage: z(j) = A(j, s) for every listed row j.  A block costs a few steps
// per listed row, shared by its lanes: the ancestors common to many mates and
// sires are visited once, not once per offspring.
//
// Only rows that are parents of some row can be gathered (the sires and the
// mates are parents of the rows waiting); they are numbered apart, in row
// order, with their parents and founder marks in 16 bytes each (d apart), so
// that the walks read a dense array of a fraction of the pedigree's size.  y
// is 0 but on the sires and their ancestors, so only these pass y on, and a
// founder that is none of them (z = d y = 0) is not gathered unless it is a
// sire or a mate.
//
// More generally z(j) = 0 for every row j without a common ancestor with the
// block's sires: z(j) sums products of non-negative coefficients over the
// sires' ancestors among j's.  Such a row shares no founder (row without
// known parents) with the sires.  Every row keeps marks of its founders while
// they are few; a row none of whose marks is a mark of a founder of the
// sires is left out with its ancestors (A(sire, j) = 0), which drops the many
// old rows of the mates' ancestry that are unrelated to the block's sires.
// Only terms that are exactly 0 are left out: no value changes.  Marking the
// sires' founders walks their ancestors once more; in pedigrees where nearly
// every row has many founders (deep ones) that walk cannot pay, so a block
// marks them only when the last block met more rows with listed marks off
// the sires' ancestry than it had sires and ancestors.
class SireBlocks {
 public:
  static constexpr int kLanes = 8;

  SireBlocks(double pr0, double pr1, double c2, bool mgs) : pr0_(pr0), pr1_(pr1), c2_(c2), mgs_(mgs) {}

  // Numbers the parent rows of a pedigree of nan rows (groups 1..ngrp have
  // no parents); every d starts at 0.  Codes out of order are passed over
  // here: the row that holds one stops the routine before any block runs.
  void prepare(const int32_t* pmat, int32_t nan, int32_t ngrp) {
    const std::size_t nrows = static_cast<std::size_t>(nan) + 1;
    index_.reset(nrows);
    std::fill_n(index_.get(), nrows, 0);
    auto parent = [&](int32_t k, int w) {
      const int32_t p = k > ngrp ? pmat[2 * (static_cast<int64_t>(k) - 1) + w] : 0;
      return p > 0 && p < k ? p : 0;
    };
    for (int32_t k = ngrp + 1; k <= nan; ++k)
      for (int w = 0; w < 2; ++w)
        if (parent(k, w) > 0) index_[parent(k, w)] = 1;
    int32_t count = 0;
    for (std::size_t k = 1; k < nrows; ++k)
      if (index_[k] != 0) index_[k] = ++count;
    nodes_.reset(static_cast<std::size_t>(count) + 1);
    nodes_[0] = Node{};
    dvar_.reset(static_cast<std::size_t>(count) + 1);
    std::fill_n(dvar_.get(), count + 1, 0.0);
    for (int32_t k = 1; k <= nan; ++k) {
      const int32_t c = index_[k];
      if (c == 0) continue;
      const int32_t a = parent(k, 0), b = parent(k, 1);
      nodes_[c] = Node{a > 0 ? index_[a] : 0, b > 0 ? index_[b] : 0, {}};
      list_marks(c);
    }
    nnodes_ = static_cast<std::size_t>(count) + 1;
    founder_.assign(nnodes_ / 64 + 1, 0);
    for (std::size_t c = 1; c < nnodes_; ++c)
      if (nodes_[c].a == 0 && nodes_[c].b == 0) founder_[c >> 6] |= uint64_t(1) << (c & 63);
  }

  // d of row k, when the blocks can gather it.
  void set_d(int32_t k, double d) {
    const int32_t c = index_[k];
    if (c != 0) dvar_[c] = d;
  }

  // A(sire[l], j) for l < nsire <= kLanes and the rows j among `mates`
  // (and the sires), at at(j, l).
  void compute(const int32_t* sire, int nsire, const int32_t* mates, std::size_t nmates) {
    if (pos_.size() == 0) {  // sized on first use
      waiting_.reset(new RowBitmap(static_cast<int64_t>(nnodes_)));
      up_.assign(nnodes_ / 64 + 1, 0);
      pos_.reset(nnodes_);
      std::fill_n(pos_.get(), nnodes_, kNone);
      links_.reset(nnodes_);
      lanes_.reset(nnodes_ * kLanes);
    }
    // Founders of the last block are out of the list again.
    for (const int32_t c : founders_) pos_[c] = kNone;
    founders_.clear();
    use_marks_ = listed_ > ups_.size();
    if (use_marks_) mark_sire_founders(sire, nsire);
    const std::size_t n = gather(sire, nsire, mates, nmates);
    // The parents' rows become list positions (after the row's own: parents
    // come before their offspring in the pedigree).
    for (std::size_t m = 0; m < n; ++m) {
      Link& L = links_[m];
      L.pa = L.pa > 0 ? pos_[L.pa] : kNone;
      L.pb = L.pb > 0 ? pos_[L.pb] : kNone;
    }
    double* const v = lanes_.get();
    // y = T' e_s is 0 but on the sires and their ancestors (ups_, ascending
    // positions): only these rows are cleared and pass their share on.
    for (const int32_t m : ups_) std::fill_n(v + static_cast<std::size_t>(m) * kLanes, kLanes, 0.0);
    for (int l = 0; l < nsire; ++l) v[static_cast<std::size_t>(pos_[index_[sire[l]]]) * kLanes + l] = 1.0;
    // The lanes of a row are copied into locals before they are combined, so
    // that the compiler knows the rows apart and works on all lanes at once.
    for (const int32_t m : ups_) {
      const Link& L = links_[m];
      double ym[kLanes];
      std::copy_n(v + static_cast<std::size_t>(m) * kLanes, kLanes, ym);
      const double r0 = L.r0, r1 = L.r1;
      if (L.pa != kNone) {
        double* ya = v + static_cast<std::size_t>(L.pa) * kLanes;
        for (int l = 0; l < kLanes; ++l) ya[l] += r0 * ym[l];
      }
      if (L.pb != kNone) {
        double* yb = v + static_cast<std::size_t>(L.pb) * kLanes;
        for (int l = 0; l < kLanes; ++l) yb[l] += r1 * ym[l];
      }
    }
    // z = T D y: every row takes its parents' values, in place of y.
    std::size_t u = ups_.size();
    for (std::size_t m = n; m-- > 0;) {
      const Link& L = links_[m];
      double* zm = v + m * kLanes;
      double z[kLanes];
      if (u > 0 && static_cast<std::size_t>(ups_[u - 1]) == m) {
        --u;
        for (int l = 0; l < kLanes; ++l) z[l] = L.d * zm[l];
      } else {
        std::fill_n(z, kLanes, 0.0);
      }
      if (L.pa != kNone) {
        const double* za = v + static_cast<std::size_t>(L.pa) * kLanes;
        for (int l = 0; l < kLanes; ++l) z[l] += L.r0 * za[l];
      }
      if (L.pb != kNone) {
        const double* zb = v + static_cast<std::size_t>(L.pb) * kLanes;
        for (int l = 0; l < kLanes; ++l) z[l] += L.r1 * zb[l];
      }
      std::copy_n(z, kLanes, zm);
    }
  }

  // j must be a sire or a mate of the last compute().
  double at(int32_t j, int l) const {
    const int32_t m = pos_[index_[j]];
    return m == kNone ? 0.0 : lanes_[static_cast<std::size_t>(m) * kLanes + l];  // unrelated: 0
  }

  void release() {
    waiting_.reset();
    std::vector<uint64_t>().swap(up_);
    std::vector<int32_t>().swap(ups_);
    std::vector<uint64_t>().swap(founder_);
    std::vector<int32_t>().swap(founders_);
    std::vector<uint16_t>().swap(sire_mark_list_);
    lanes_.reset(0);
    links_.reset(0);
    pos_.reset(0);
    nodes_.reset(0);
    dvar_.reset(0);
    index_.reset(0);
  }

  // Parents a, b (codes, 0 unknown) of a row and their coefficients, as the
  // ancestor pass takes them; false for rows without known parents (founders
  // and genetic groups).
  bool links(int32_t& a, int32_t& b, double& r0, double& r1) const {
    if (a <= 0 && b <= 0) return false;
    if (a > 0 && b == a && !mgs_) {  // selfed: both gametes from one parent
      r0 = 1.0;
      r1 = 0.0;
      b = 0;
      return true;
    }
    r0 = b == 0 ? c2_ : pr0_;
    r1 = pr1_;
    return true;
  }

 private:
  static constexpr int32_t kNone = -1;
  bool is_founder(int32_t c) const { return (founder_[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1; }
  // A number's parents and the marks of its founders, ascending, the last
  // repeated in the slots left over; kMany in the first slot when there are
  // more than kFew.  A founder's mark is a 15-bit hash of its number.
  static constexpr int kFew = 4;
  static constexpr uint16_t kMany = 0x8000;
  struct Node {
    int32_t a, b;  // numbers of the parents, 0 unknown
    uint16_t mark[kFew];
  };
  static uint16_t mark_of(int32_t c) {
    return static_cast<uint16_t>((static_cast<uint32_t>(c) * 2654435761u) >> 17);
  }

  // The marks of number c from those of its parents (numbered before it).
  void list_marks(int32_t c) {
    Node& node = nodes_[c];
    if (node.a == 0 && node.b == 0) {
      std::fill_n(node.mark, kFew, mark_of(c));
      return;
    }
    const uint16_t* ma = nodes_[node.a > 0 ? node.a : node.b].mark;
    const uint16_t* mb = nodes_[node.b > 0 ? node.b : node.a].mark;
    if (ma[0] == kMany || mb[0] == kMany) {
      node.mark[0] = kMany;
      return;
    }
    uint16_t all[2 * kFew];
    std::merge(ma, ma + kFew, mb, mb + kFew, all);
    const int n = static_cast<int>(std::unique(all, all + 2 * kFew) - all);
    if (n > kFew) {
      node.mark[0] = kMany;
      return;
    }
    for (int k = 0; k < kFew; ++k) node.mark[k] = all[std::min(k, n - 1)];
  }

  // A walk up the numbers in descending order, each once: the numbers
  // entered wait in the bitmap, their nodes are fetched ahead.
  struct Descent {
    RowBitmap::View queue;
    const Node* nodes;
    std::size_t waiting = 0, cursor = 0;

    void enter(int32_t c) {
      if (queue.has(c)) return;
      __builtin_prefetch(&nodes[c]);  // read when its turn comes
      queue.enter(c);
      ++waiting;
      cursor = std::max(cursor, RowBitmap::cursor_of(c));
    }
    bool more() const { return waiting != 0; }
    int32_t take() {
      --waiting;
      return queue.take(cursor);
    }
  };

  // Sets the marks of the founders of the sires and their ancestors in
  // sire_marks_, after clearing those of the last block.
  void mark_sire_founders(const int32_t* sire, int nsire) {
    for (const uint16_t m : sire_mark_list_) sire_marks_[m >> 6] = 0;
    sire_mark_list_.clear();
    const Node* const nodes = nodes_.get();
    Descent walk{waiting_->view(), nodes};
    for (int l = 0; l < nsire; ++l) walk.enter(index_[sire[l]]);
    while (walk.more()) {
      const int32_t c = walk.take();
      int32_t a = nodes[c].a, b = nodes[c].b;
      double r0, r1;
      if (links(a, b, r0, r1)) {
        if (a > 0) walk.enter(a);
        if (b > 0) walk.enter(b);
      } else {
        const uint16_t m = mark_of(c);
        sire_marks_[m >> 6] |= uint64_t(1) << (m & 63);
        sire_mark_list_.push_back(m);
      }
    }
  }

  // Whether the marks of `node` say that it may share a founder with the
  // sires (always, when it has too many founders to list).
  bool related(const Node& node) const {
    if (node.mark[0] == kMany) return true;
    bool any = false;
    for (const uint16_t m : node.mark) any |= (sire_marks_[m >> 6] >> (m & 63)) & 1;
    return any;
  }
  struct Link {
    int32_t pa, pb;  // parents: numbers while gathering, then list positions (kNone unknown)
    double r0, r1, d;
  };

  // The sires, the mates and their ancestors, in descending order, into
  // links_ (with their parents and coefficients), with pos_[number] = the
  // position there and ups_ = the positions of the sires and their
  // ancestors; returns their number.
  std::size_t gather(const int32_t* sire, int nsire, const int32_t* mates, std::size_t nmates) {
    const Node* const nodes = nodes_.get();
    const double* const dvar = dvar_.get();
    uint64_t* const up = up_.data();  // bit c: c is a sire or an ancestor of one
    auto mark_up = [&](int32_t c) {
      __builtin_prefetch(&dvar[c]);  // read when its turn comes
      up[c >> 6] |= uint64_t(1) << (c & 63);
    };
    Descent walk{waiting_->view(), nodes};
    std::size_t n = 0, listed = 0;
    ups_.clear();
    for (int l = 0; l < nsire; ++l) {
      walk.enter(index_[sire[l]]);
      mark_up(index_[sire[l]]);
    }
    for (std::size_t m = 0; m < nmates; ++m) walk.enter(index_[mates[m]]);
    while (walk.more()) {
      const int32_t c = walk.take();
      const Node& node = nodes[c];
      uint64_t& up_word = up[c >> 6];
      const uint64_t up_bit = uint64_t(1) << (c & 63);
      const bool ancestor = (up_word & up_bit) != 0;
      if (!ancestor && node.mark[0] != kMany) {
        ++listed;
        if (use_marks_ && !related(node)) {  // z = 0 here and above: left out
          pos_[c] = kNone;
          continue;
        }
      }
      pos_[c] = static_cast<int32_t>(n);
      if (is_founder(c)) founders_.push_back(c);
      // Only the sires and their ancestors use d (z = d y + ...).
      Link L{node.a, node.b, 0.0, 0.0, ancestor ? dvar[c] : 0.0};
      if (ancestor) {
        up_word &= ~up_bit;
        ups_.push_back(static_cast<int32_t>(n));
      }
      if (links(L.pa, L.pb, L.r0, L.r1)) {
        // A founder that is no sire's ancestor has y = 0 and so z = 0: it
        // is left out (its position stays kNone), unless another row brings
        // it in as an ancestor of a sire.
        if (L.pa > 0 && (ancestor || !is_founder(L.pa))) {
          walk.enter(L.pa);
          if (ancestor) mark_up(L.pa);
        }
        if (L.pb > 0 && (ancestor || !is_founder(L.pb))) {
          walk.enter(L.pb);
          if (ancestor) mark_up(L.pb);
        }
      } else {
        L.pa = L.pb = 0;
      }
      links_[n++] = L;
    }
    listed_ = listed;
    return n;
  }

  double pr0_, pr1_, c2_;
  bool mgs_;
  LargeBuffer<int32_t> index_;  // number of row k among the parent rows, 0 none
  LargeBuffer<Node> nodes_;     // by number (0: none)
  LargeBuffer<double> dvar_;    // d by number
  std::size_t nnodes_ = 0;
  std::unique_ptr<RowBitmap> waiting_;
  std::vector<uint64_t> up_;    // while gathering: bit c for a sire or an ancestor of one
  std::vector<int32_t> ups_;    // list positions of the sires and their ancestors, ascending
  std::vector<uint64_t> founder_;  // bit c: number c has no known parents
  std::vector<int32_t> founders_;  // the founders in the list, by number
  uint64_t sire_marks_[32768 / 64] = {};  // bit m: m marks a founder of the block's sires
  bool use_marks_ = false;   // whether the block under way marked them
  std::size_t listed_ = 1;   // rows off the sires' ancestry with listed marks in the last block
  std::vector<uint16_t> sire_mark_list_;  // the marks set there
  LargeBuffer<int32_t> pos_;   // list position by number
  LargeBuffer<Link> links_;    // the list
  LargeBuffer<double> lanes_;  // kLanes values by list position: y, then z
};

// ---- k7vaig_ as named steps ----

// What the steps of k7vaig_ share: the call's options and their contribution
// tables, the cell store with its row cursors, F, the ancestor pass (or, when
// F is deferred, the sire blocks and the rows waiting for them), and the
// running cell count.  det and ifault are the caller's.
struct AinvRun {
  AinvRun(int32_t* llainv, double* ainv, int64_t lenai_, int32_t nan_, double& det_,
          double pself, int32_t mgs_, int32_t ibl_, double dib_, int32_t xlink_,
          int32_t fmode_, const int32_t* pmat_, int32_t ngrp_, double grpOffset_,
          const double* fgsx, double* work1, double* inbreeding, int32_t* iwork,
          int32_t* stack1, int32_t* stack2, const int32_t* sex_, int32_t& ifault_)
      : pmat(pmat_), nan(nan_), ngrp(ngrp_), mgs(mgs_), ibl(ibl_), xlink(xlink_),
        fmode(fmode_), lenai(lenai_), dib(dib_), grpOffset(grpOffset_), g_in{fgsx},
        sex(sex_), sexv{sex_}, F(inbreeding), det(det_), ifault(ifault_),
        base_pr{0.5, mgs_ == 1 ? 0.25 : 0.5}, s(pself), c1((s * s + 1.0) / 4.0),
        c2((1.0 + s) / 2.0), deferred(ibl_ != 1 && xlink_ <= 0 && fmode_ <= 0),
        store{llainv, ainv},
        own_cursors(ibl_ == 1 ? new int32_t[2 * static_cast<std::size_t>(nan_)] : nullptr),
        cursors{store, ibl_ == 1 ? own_cursors.get() : iwork,
                (ibl_ == 1 ? own_cursors.get() : iwork) + nan_},
        ncell(nan_),
        rows(deferred ? 0 : static_cast<std::size_t>(nan_) + 1),
        pass(deferred ? 0 : nan_),
        model{rows.get(), sex_, base_pr, {{PX[0][0], PX[0][1]}, {PX[1][0], PX[1][1]}}, c2,
              xlink_ > 0, mgs_ != 0},
        lines(pmat_, nan_, ngrp_, stack1, stack2, iwork + 2 * static_cast<int64_t>(nan_), work1),
        blocks(base_pr[0], base_pr[1], c2, mgs_ != 0) {
    if (fmode > 0)
      for (int k = 1; k <= 10; ++k) FGENI[k] = std::ldexp(1.0, -k);
  }

  int32_t par1(int64_t k) const { return pmat[2 * (k - 1)]; }
  int32_t par2(int64_t k) const { return pmat[2 * (k - 1) + 1]; }

  // The call's options.
  const int32_t* const pmat;
  const int32_t nan, ngrp, mgs, ibl, xlink, fmode;
  const int64_t lenai;
  const double dib, grpOffset;
  const Vec1<const double> g_in;
  const int32_t* const sex;
  const Vec1<const int32_t> sexv;
  double* const F;  // F[0..nan]
  double& det;
  int32_t& ifault;

  // Sex-linked contributions of (sire, dam) by the offspring's sex (1 male,
  // 2 female); the base contributions of the ordinary model; 0.5^k; the
  // partial-selfing coefficients of the selfing rate s.
  const double PX[2][2] = {{0.0, 0.5}, {1.0, 0.5}};
  const double base_pr[2];
  double FGENI[11] = {};
  const double s, c1, c2;

  // Without inbred lines, sex linkage or base inbreeding, F of an offspring
  // of two different known parents waits until a later row needs it (as a
  // parent) or the pedigree ends; the waiting rows are then done together,
  // by blocks of sires (SireBlocks) from A(sire, dam):
  //   F(i) = A(i, i) - 1,  A(i, i) = d(i) + r0^2 A(s, s) + r1^2 A(d, d) + 2 r0 r1 A(s, d),
  // with A(k, k) kept for every row by the same recursion, which also gives F
  // of a selfed row.  No ancestor pass runs then, and the rows keep only d.
  const bool deferred;

  // The cell store; the row cursors take the first two thirds of iwork
  // unless the inbred-line walk needs it.  Every row is started before it is
  // used, so they need no clearing.
  const CellStore store;
  const std::unique_ptr<int32_t[]> own_cursors;
  const CursorStore cursors;
  int64_t ncell;

  // The ancestor pass (F not deferred) with its rows, written once by
  // prepare_rows without clearing first; the inbred-line walk.
  const LargeBuffer<PassRow> rows;
  AncestorPass pass;
  const AncestorPass::Model model;
  LineCoancestry lines;

  // Deferred F.
  LargeBuffer<double> dvar;      // d by row
  LargeBuffer<double> adiag;     // A(k, k) by row (0 for groups)
  std::vector<uint8_t> waits;    // 1: F waits; 2: waits to copy F of row k - 1
  std::vector<int32_t> waiting;  // the waiting rows, ascending
  SireBlocks blocks;
  bool interrupted = false;      // a stop asked for while the waiting rows were settled
};

// What the model of row i gives: the contributions of its parents, its d and
// F and, with F deferred, whether F waits and A(i, i) when already known.
struct RowValues {
  // Each individual starts from the contributions of its own model, never
  // from those of the row before.
  double PR[2];
  double di = 0.0, Fi = 0.0;
  uint8_t wait = 0;  // deferred: F of row i waits (1) or copies row i - 1 (2)
  double Ai = 0.0;   // deferred: A(i, i) when the pass or a full sib gave it
  bool have_Ai = false;
};

// Genetic groups: F = -1, the row alone on its diagonal (grpOffset when
// positive, else 0), and their share of the log-determinant.
void start_groups(AinvRun& run) {
  run.F[0] = -1.0;  // F(k) is written at row k
  for (int32_t g = 1; g <= run.ngrp; ++g) {
    run.F[g] = -1.0;
    run.cursors.start_row(g);
    run.store.val(g) = run.grpOffset > 0.0 ? run.grpOffset : 0.0;
  }
  if (run.grpOffset > 0.0) run.det = -run.ngrp * std::log(run.grpOffset);
}

// The parents of every row for the ancestor pass, or the areas of deferred F
// and the numbering of the sire blocks.
void prepare_rows(AinvRun& run) {
  const int32_t nan = run.nan, ngrp = run.ngrp;
  if (!run.deferred) {
    for (int32_t k = 0; k <= nan; ++k) {
      const bool parents = k > ngrp;
      run.rows[k] = PassRow{parents ? run.par1(k) : 0, parents ? run.par2(k) : 0, 0.0, 0.0};
    }
    return;
  }
  run.blocks.prepare(run.pmat, nan, ngrp);
  run.dvar.reset(static_cast<std::size_t>(nan) + 1);
  run.adiag.reset(static_cast<std::size_t>(nan) + 1);
  std::fill_n(run.adiag.get(), ngrp + 1, 0.0);
  run.waits.assign(static_cast<std::size_t>(nan) + 1, 0);
}

// A(k, k) of a row with its own d, given A(a, b) of its two parents.
inline double diag_of(const AinvRun& run, int32_t k, double Aab) {
  const double* const adiag = run.adiag.get();
  double v = run.dvar[k], r0 = 0.0, r1 = 0.0;
  int32_t a = run.par1(k), b = run.par2(k);
  if (run.blocks.links(a, b, r0, r1)) {
    if (a > 0) v += r0 * r0 * adiag[a];
    if (b > 0) v += r1 * r1 * adiag[b];
    if (a > 0 && b > 0) v += 2.0 * r0 * r1 * (a == b ? adiag[a] : Aab);
  }
  return v;
}

// F and A(i, i) of the waiting rows, by blocks of kLanes sires (lane l takes
// the rows first[l] .. first[l + 1] - 1 of its sire); rows that copy their
// full sib before them follow.  A stop asked for between blocks leaves
// run.interrupted set.
__attribute__((noinline)) void settle_waiting(AinvRun& run) {
  if (run.waiting.empty()) return;
  double* const F = run.F;
  double* const adiag = run.adiag.get();
  std::vector<uint8_t>& waits = run.waits;
  // The rows of their own, by sire.
  struct Own {
    int32_t sire, row;
  };
  std::vector<Own> own;
  for (int32_t i : run.waiting)
    if (waits[i] == 1) own.push_back(Own{run.par1(i), i});
  // Offspring files usually come sorted by sire already.
  auto by_sire = [](const Own& x, const Own& y) { return x.sire != y.sire ? x.sire < y.sire : x.row < y.row; };
  if (!std::is_sorted(own.begin(), own.end(), by_sire)) std::sort(own.begin(), own.end(), by_sire);
  std::vector<int32_t> mates;
  std::size_t n = 0;
  while (n < own.size()) {
    if (k7vintr_() != 0) {
      run.interrupted = true;
      return;
    }
    int32_t sire[SireBlocks::kLanes];
    std::size_t first[SireBlocks::kLanes + 1];
    int lanes = 0;
    mates.clear();
    while (n < own.size() && lanes < SireBlocks::kLanes) {
      sire[lanes] = own[n].sire;
      first[lanes] = n;
      for (; n < own.size() && own[n].sire == sire[lanes]; ++n) mates.push_back(run.par2(own[n].row));
      ++lanes;
    }
    first[lanes] = n;
    run.blocks.compute(sire, lanes, mates.data(), mates.size());
    for (int l = 0; l < lanes; ++l) {
      for (std::size_t m = first[l]; m < first[l + 1]; ++m) {
        const int32_t i = own[m].row;
        adiag[i] = diag_of(run, i, run.blocks.at(run.par2(i), l));
        F[i] = std::min(adiag[i] - 1.0, 0.99999);
      }
    }
  }
  for (int32_t i : run.waiting) {
    if (waits[i] == 2) {
      F[i] = F[i - 1];
      adiag[i] = adiag[i - 1];
    }
    waits[i] = 0;
  }
  run.waiting.clear();
}

// The parents of later rows are scattered over the pedigree: what row i + 16
// will read of them is fetched ahead, and the cells of the parents of row
// i + 8 once their cell numbers have arrived.  Only parents already started
// (below i) are looked at.
inline void fetch_ahead(const AinvRun& run, int32_t i) {
  constexpr int32_t kFar = 16, kNear = 8;
  const int32_t nan = run.nan;
  const CursorStore& cursors = run.cursors;
  if (i + kFar <= nan) {
    for (int32_t q : {run.par1(i + kFar), run.par2(i + kFar)}) {
      if (q <= 0 || q >= i) continue;
      __builtin_prefetch(&run.F[q]);
      __builtin_prefetch(run.deferred ? static_cast<const void*>(&run.adiag[q]) : &run.rows[q]);
      __builtin_prefetch(&cursors.diag(q));
      __builtin_prefetch(&cursors.last(q));
    }
  }
  if (i + kNear <= nan) {
    for (int32_t q : {run.par1(i + kNear), run.par2(i + kNear)}) {
      if (q <= 0 || q >= i) continue;
      __builtin_prefetch(&run.store.val(cursors.diag(q)));
      if (cursors.last(q) > 0) __builtin_prefetch(&run.store.col(cursors.last(q)));
    }
  }
}

// Inbred lines: d from the coancestry of the two parent lines, F = dib.
// False (the fault stored) for a line whose parents are one known line, or
// when the pair stack would overflow.
inline bool inbred_line_row(AinvRun& run, int32_t i, int32_t p1, int32_t p2, RowValues& r) {
  if (p1 == p2 && p1 > 0) {
    k7vflt_(run.ifault, i);
    return false;
  }
  r.PR[0] = r.PR[1] = 0.5;
  if (p1 == 0 && p2 == 0) {
    r.di = 2.0;
  } else if (p1 == 0 || p2 == 0) {
    r.di = 1.5;
  } else {
    double S = 0.0;
    if (!run.lines.compute(std::min(p1, p2), std::max(p1, p2), S)) {
      k7vflt_(run.ifault, i);
      return false;
    }
    r.di = 1.0 - S;
  }
  r.Fi = run.dib;
  return true;
}

// Sex-linked relationships: the contributions of the row's sex, d by which
// parents are known, F from the ancestor pass when both are.  False (the
// fault stored) for a sex code other than 1 or 2 or a parent of the wrong
// sex.
inline bool sex_linked_row(AinvRun& run, int32_t i, int32_t p1, int32_t p2, RowValues& r) {
  const int32_t sx = run.sexv(i);
  if (sx != 1 && sx != 2) {
    k7vflt_(run.ifault, i);
    return false;
  }
  r.PR[0] = run.PX[sx - 1][0];
  r.PR[1] = run.PX[sx - 1][1];
  if ((p1 > 0 && run.sexv(p1) != 1) || (p2 > 0 && run.sexv(p2) != 2)) {
    k7vflt_(run.ifault, i);
    return false;
  }
  const double F2 = run.F[p2];
  if (p1 == 0 && p2 == 0) {
    r.di = sx == 1 ? 0.5 : 1.0;
  } else if (p2 == 0) {
    r.di = 0.5;
  } else if (p1 == 0) {
    r.di = sx == 2 ? (3.0 - F2) / 4.0 : (1.0 - F2) / 4.0;
  } else {
    r.di = (1.0 - F2) / 4.0;
    run.rows[i].d = r.di;
    r.Fi = run.pass.run(i, sx == 1 ? -0.5 : -1.0, run.model);
  }
  return true;
}

// Base individual of the ordinary model: F from its base inbreeding, given
// as a value in (0, 1] or as generations of selfing.
inline void base_row(const AinvRun& run, int32_t i, RowValues& r) {
  const double g = run.fmode > 0 ? run.g_in(i) : 0.0;
  if (g > 0.0) {
    if (g <= 1.0)
      r.Fi = g;
    else if (g <= 10.0)
      r.Fi = 1.0 - run.FGENI[static_cast<int>(g)];
    else
      r.Fi = 1.0 - run.FGENI[10];
  }
  r.di = 1.0 + r.Fi;
}

// Both parents known, ordinary model: F of the full sib just before, F
// deferred, A(i, i) of a selfed row from its parent, or the ancestor pass
// (raised by the row's own base inbreeding when fmode > 0).
inline void related_parents_row(AinvRun& run, int32_t i, int32_t p1, int32_t p2, RowValues& r) {
  if (run.fmode == 0 && i - 1 > run.ngrp && run.par1(i - 1) == p1 && run.par2(i - 1) == p2) {
    r.Fi = run.F[i - 1];  // consecutive full sibs
    if (run.deferred) {
      if (run.waits[i - 1] != 0)
        r.wait = 2;
      else
        r.Ai = run.adiag[i - 1], r.have_Ai = true;
    }
  } else if (run.deferred && p1 != p2) {
    r.wait = 1;
  } else if (run.deferred) {  // selfed
    run.dvar[i] = r.di;
    r.Ai = diag_of(run, i, 0.0), r.have_Ai = true;
    r.Fi = r.Ai - 1.0;
  } else {
    run.rows[i].d = r.di;
    const double sum = run.pass.run(i, -1.0, run.model);
    r.Ai = sum + 1.0, r.have_Ai = true;
    r.Fi = sum;
    if (run.fmode > 0) {
      const double g = run.g_in(i);
      const double tg = std::trunc(g);
      if (tg <= 0.0) {
        r.Fi = std::max(sum, g);
      } else {
        // Beyond 64 halvings F no longer changes in double precision.
        const double steps = std::min(tg, 64.0);
        for (double k = 0; k < steps; ++k) r.Fi = (r.Fi + 1.0) / 2.0;
      }
      r.di += r.Fi - sum;
    }
  }
}

// The ordinary (autosomal) model: base individuals, partial selfing, and
// otherwise d from the parents' F (sire and maternal grandsire when mgs is
// 1), with F given for a row with one known parent.
inline void ordinary_row(AinvRun& run, int32_t i, int32_t p1, int32_t p2, RowValues& r) {
  const double F1 = run.F[p1], F2 = run.F[p2];
  if (p1 == 0 && p2 == 0) {
    base_row(run, i, r);
  } else if (p2 == 0 && p1 > 0 && run.s > 0.0) {
    // Partial selfing: the individual is selfed with probability s.
    r.PR[0] = run.c2;
    r.di = 1.0 - run.c1 * (1.0 + F1);
    r.Fi = run.s * (1.0 + F1) / 2.0;
  } else {
    r.di = run.mgs == 1 ? (11.0 - 4.0 * F1 - F2) / 16.0 : 0.5 - (F1 + F2) / 4.0;
    if (p1 == 0 || p2 == 0) {
      if (run.fmode > 0) {
        const double g = run.g_in(i);
        const double add = g >= 1.0 ? 1.0 - std::pow(0.5, std::trunc(g)) : g;
        r.Fi = add;
        r.di += add;
      } else {
        r.Fi = run.dib;
      }
    } else {
      related_parents_row(run, i, p1, p2, r);
    }
  }
}

// Stores d (unclamped, for later rows) and F, A(i, i) or the wait of a
// deferred row, adds log d to the log-determinant and Henderson's
// contributions to the store.  False (the fault stored) when the store is
// full: the cell that did not fit was not written.
inline bool record_row(AinvRun& run, int32_t i, int32_t p1, int32_t p2, const RowValues& r) {
  if (run.deferred) {
    run.dvar[i] = r.di;
    run.blocks.set_d(i, r.di);
  } else {
    run.rows[i].d = r.di;
  }
  const double dc = std::max(r.di, 5e-6);
  run.F[i] = std::min(r.Fi, 0.99999);
  if (run.deferred) {
    if (r.wait != 0) {
      run.waits[i] = r.wait;
      run.waiting.push_back(i);
    } else if (r.have_Ai) {
      run.adiag[i] = r.Ai;
    } else {
      run.adiag[i] = diag_of(run, i, 0.0);
    }
  }
  run.det += std::log(dc);
  add_henderson(run.cursors, run.lenai, run.ncell, i, p1, p2, r.PR, 1.0 / dc, run.mgs);
  if (run.ncell > run.lenai) {
    k7vflt_(run.ifault, i);
    return false;
  }
  return true;
}

// Row i of the pedigree: its parents checked, the waiting rows settled when
// a parent waits, d and F by its model, and the row recorded.  False (the
// fault stored) when the call stops at row i.
inline __attribute__((always_inline)) bool pedigree_row(AinvRun& run, int32_t i) {
  fetch_ahead(run, i);
  const int32_t p1 = run.par1(i), p2 = run.par2(i);
  if (p1 < 0 || p1 >= i || p2 < 0 || p2 >= i) {  // parents first, codes in range
    k7vflt_(run.ifault, i);
    return false;
  }
  run.cursors.start_row(i);
  if (run.ngrp > 0 && p1 == 0) {
    k7vflt_(run.ifault, i);
    return false;
  }
  if (run.deferred && (run.waits[p1] != 0 || run.waits[p2] != 0)) settle_waiting(run);
  if (run.interrupted && k7vflt_(run.ifault, kInterruptFault)) return false;

  RowValues r{{run.base_pr[0], run.base_pr[1]}};
  if (run.ibl == 1) {
    if (!inbred_line_row(run, i, p1, p2, r)) return false;
  } else if (run.xlink > 0) {
    if (!sex_linked_row(run, i, p1, p2, r)) return false;
  } else {
    ordinary_row(run, i, p1, p2, r);
  }
  return record_row(run, i, p1, p2, r);
}

// Groups without a diagonal offset: report groups that are parents together,
// and turn empty groups into constraints on the groups before them.  False
// (the fault stored) when the store has no room for a constraint.
bool group_constraints(AinvRun& run) {
  const CellStore& store = run.store;
  int32_t last = 0;
  for (int32_t g = 1; g <= run.ngrp; ++g) {
    if (store.col(g) != g) {
      const char* t = "Possible error in genetic group pedigree.";
      k7verror_(t, 1, static_cast<int>(std::char_traits<char>::length(t)));
      unit_write(7, "%7ld direct progeny of groups %d and %d\n",
                 std::lround(4.0 * store.val(g)), store.col(g), g);
    } else if (store.val(g) == 0.0 && run.grpOffset == 0.0) {
      char text[64];
      if (g > last + 2) {
        const int64_t extra = g - 1 - last;
        if (run.ncell + extra > run.lenai) {
          k7vflt_(run.ifault, g);
          return false;
        }
        // Row g becomes ones at groups last+1 .. g-1 and a zero diagonal.
        int64_t c = g;
        for (int32_t j = last + 1; j <= g - 1; ++j) {
          store.col(c) = j;
          store.val(c) = 1.0;
          const int64_t n = ++run.ncell;
          store.next(c) = static_cast<int32_t>(n);
          c = n;
        }
        store.col(c) = g;
        store.val(c) = 0.0;
        store.next(c) = 0;
        int n = std::snprintf(text, sizeof text, " Empty Genetic Group %02d generated a Constraint", g);
        k7verror_(text, 1, n);
        last = g;
      } else {
        int n = std::snprintf(text, sizeof text, " Empty Genetic Group %02d", g);
        k7vcormsg_(text, 1, n);
      }
    }
  }
  return true;
}

}  // namespace

void k7vllin_(double* values, int32_t* cells, const int64_t& lenai, int64_t& ncell,
              const int32_t& i, const int32_t& p1, const int32_t& p2, const double* PR,
              const double& w, const int32_t& mgs) {
  add_henderson(CellStore{cells, values}, lenai, ncell, i, p1, p2, PR, w, mgs);
}

void k7vaig_(int32_t* llainv, double* ainv, const int64_t& lenai, const int32_t& nan,
             int32_t& linv, double& det, const double& pself, const int32_t& mgs,
             const int32_t& ibl, const double& dib, const int32_t& xlink, const int32_t& fmode,
             const int32_t& method, const int32_t* pmat, const int32_t& ngrp,
             const double& grpOffset, const double* fgsx, double* work1, double* inbreeding,
             double* x, double* d, int32_t* iwork, int32_t* stack1, int32_t* stack2,
             const int32_t* sex, const int32_t& debug, int32_t& ifault) {
  ifault = 0;
  linv = 0;
  det = 0.0;
  // The ancestor pass keeps the coefficients x and the variances d with the
  // parents of each row (PassRow), so the caller's x and d are not used.
  (void)x;
  (void)d;
  if (nan < 0 || ngrp < 0 || ngrp > nan) {
    k7vflt_(ifault, 1);
    return;
  }
  if (nan > 0 && lenai < nan) {
    k7vflt_(ifault, 1);
    return;
  }

  AinvRun run(llainv, ainv, lenai, nan, det, pself, mgs, ibl, dib, xlink, fmode, pmat, ngrp,
              grpOffset, fgsx, work1, inbreeding, iwork, stack1, stack2, sex, ifault);
  start_groups(run);
  if (debug % 2 != 0)
    unit_write(19, " K7VAIG %lld #IDs= %d %g %d %d %g %d Group= %d  Xlink= %d\n",
               static_cast<long long>(lenai), nan, pself, mgs, ibl, dib, 2 - method, ngrp,
               xlink);
  prepare_rows(run);

  for (int32_t i = ngrp + 1; i <= nan; ++i) {
    if ((i & 15) == 0 && k7vintr_() != 0 && k7vflt_(ifault, kInterruptFault)) return;
    if (!pedigree_row(run, i)) return;
  }
  if (run.deferred) {
    settle_waiting(run);
    run.blocks.release();
    if (run.interrupted && k7vflt_(ifault, kInterruptFault)) return;
  }
  if (grpOffset <= 0.0 && !group_constraints(run)) return;
  linv = static_cast<int32_t>(run.ncell);
  ifault = 0;
}

// Absorption of the mixed-model equations by sparse Gaussian elimination from
// the last position down to position 2, with singularity detection and
// back-substitution.  The eliminated rows stay on the pivot-row stack.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "equations/equations.h"
#include "equations/store.h"
#include "hooks.h"
#include "services/services.h"
#include "unfused_arithmetic.h"

// The adjusted-rank record of the Wald folder (always built into the
// library).  Declared weak so that the engine tests can put a recorder of
// the calls in its place; without any definition no snapshot is taken.
void k7vkam2_(double* values, int32_t* marker, double* nodevalues, const int32_t& neqd,
              int32_t& boundary, int32_t& term, double& det, const int32_t* nlfact,
              const int64_t& LSSP, double* vsoln) __attribute__((weak));

namespace {

using eqstore::Links;
using eqstore::Values;

constexpr char kTooLarge[] = "MME too large for workspace allocated";
constexpr char kNewSingularity[] = " Unexpected new singularity in model";
constexpr char kLagrangian[] = " Lagrangian/Group equation error absorbing SSP";

// What the passes of one fit keep (see AbsorptionScope).  A dense block
// larger than kKeptDense doubles (256 MB) is not kept: its arithmetic
// outweighs taking its pages afresh.
constexpr size_t kKeptDense = size_t(1) << 25;
struct PassKeep {
  int depth = 0;
  std::vector<double> dense;
  // The row counts of the factor and the pattern they were counted on.
  uint64_t pattern = 0;
  int32_t neqd = 0, neq = 0;
  std::vector<int64_t> counts;
};
PassKeep g_keep;

// Tolerance of the pivot of an equation whose diagonal before the
// elimination is `diagonal`: relative to the equation's own size, so that a
// column scaled by any factor is found dependent exactly when the unscaled one
// is.  An equation without diagonal (a constraint) has no size of its own and
// takes the base tolerance.
double pivot_tolerance(double tau, double diagonal) {
  return diagonal != 0.0 ? tau * std::fabs(diagonal) : tau;
}

// Base tolerance of a pivot; the powers are taken in single precision.
double base_tolerance(const int32_t* tolopt, int32_t nit) {
  double tau = 1e-9 * static_cast<double>(std::pow(10.0f, static_cast<float>(tolopt[0])));
  if (nit > 1) tau *= static_cast<double>(std::pow(10.0f, static_cast<float>(tolopt[1] - 1)));
  return tau;
}

// The first half of into_elimination_order's last step, for both of its
// rebuilds: the chain behind every row's header is detached (the row's last
// node, tail[2(p-1)], is its header) and each node, holding its target row in
// its column word, is handed to take(g, col) with its new column; take may
// reuse the node's link.  Returns 0, or 489 for a malformed row or more
// nodes than `nodes`.
template <class Take>
int32_t detach_rows(Links& l, int32_t* tail, int32_t neqd, int32_t neq, size_t nodes,
                    Take take) {
  size_t met = 0;
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int64_t h = p - neqd;
    tail[2 * static_cast<int64_t>(p - 1)] = static_cast<int32_t>(h);
    if (l.next(h) <= 0) continue;
    int32_t g = l.next(h);
    l.next(h) = 0;
    while (g > 0) {
      const int32_t nx = l.next(g);
      const int32_t c = l.col(g);
      const int32_t row = c > p ? c : p, col = c > p ? p : c;
      if (col < 1 || met++ >= nodes) return 489;
      l.col(g) = row;
      take(g, col);
      g = nx;
    }
  }
  return 0;
}

// The rebuild of into_elimination_order's last step without room of its
// own, for when the arrays of its counting sort cannot be had: each node is
// pushed on a linked bucket of its new column (holding its target row
// meanwhile), then the buckets are appended to their rows column by column,
// last in first out, which gives the same rows.  head and tail: the scratch
// pairs' words (column c's bucket at head[2(c-1)], row p's last node at
// tail[2(p-1)]), zero on entry.  Returns 0, or 489 for a malformed row.
int32_t linked_buckets(Links& l, int32_t* head, int32_t* tail, int32_t neqd, int32_t neq,
                       size_t nodes) {
  auto H = [&](int32_t c) -> int32_t& { return head[2 * static_cast<int64_t>(c - 1)]; };
  auto T = [&](int32_t p) -> int32_t& { return tail[2 * static_cast<int64_t>(p - 1)]; };
  if (detach_rows(l, tail, neqd, neq, nodes, [&](int32_t g, int32_t col) {
        l.next(g) = H(col);
        H(col) = g;
      }) != 0)
    return 489;
  for (int32_t c = 1; c <= neq; ++c) {
    for (int32_t g = H(c); g > 0;) {
      const int32_t nx = l.next(g);
      const int32_t row = l.col(g);
      l.col(g) = c;
      l.next(g) = 0;
      l.next(T(row)) = g;
      T(row) = g;
      g = nx;
    }
  }
  return 0;
}

// Puts the sparse rows into the elimination order: position p takes the row
// of model equation word 2 of pair p of the equation table, columns are
// renumbered to positions, and every row is rebuilt in ascending column
// order, elements whose new column exceeds their row moving to the
// transposed place.  Uses pairs LX+1..LX+neq as scratch.  Returns 0, 489
// when the order is not a permutation of the sparse positions or a row is
// malformed.
int32_t into_elimination_order(double* values, int32_t* links, int64_t LX, int32_t neqd,
                            int32_t neq, const int32_t* eqtable) {
  Values v{values};
  Links l{links};
  Links eqt{const_cast<int32_t*>(eqtable)};
  Links sc{links + 2 * LX};  // sc pair k is store pair LX + k
  const int64_t nh = neq - neqd;
  for (int32_t k = 1; k <= neq; ++k) sc.word(1, k) = sc.word(2, k) = 0;

  // 1. Where each model equation goes; a repeated or foreign equation means
  //    the table is not a permutation.
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int32_t q = eqt.word(2, p);
    if (q <= neqd || q > neq || sc.word(1, q) != 0) return 489;
    sc.word(1, q) = p;
  }
  // 2. Permute the header nodes cycle by cycle: new(p) = old(word2(p)).
  for (int32_t p0 = neqd + 1; p0 <= neq; ++p0) {
    if (sc.word(2, p0) != 0) continue;
    const int64_t h0 = p0 - neqd;
    const int32_t c0 = l.col(h0), n0 = l.next(h0);
    const double v0 = v(h0);
    int32_t p = p0;
    for (;;) {
      sc.word(2, p) = 1;
      const int32_t q = eqt.word(2, p);
      const int64_t hp = p - neqd, hq = q - neqd;
      if (q == p0) {
        l.col(hp) = c0;
        l.next(hp) = n0;
        v(hp) = v0;
        break;
      }
      l.col(hp) = l.col(hq);
      l.next(hp) = l.next(hq);
      v(hp) = v(hq);
      p = q;
    }
  }
  // 3. Renumber the sparse columns of every node to positions.
  for (int64_t k = nh + 1; k <= LX; ++k)
    if (l.col(k) > neqd) l.col(k) = sc.word(1, l.col(k));

  // 4. Rebuild the rows: each node is bucketed by its new column (holding
  //    its target row meanwhile), then appended to its row column by column,
  //    a bucket's nodes last in first out.  The buckets are arrays filled by
  //    a counting sort, so that appending reads no chain of links.
  int32_t* count = &sc.word(1, 1);  // nodes of column c: count[2(c-1)]
  int32_t* tail = &sc.word(2, 1);   // last node of row p: tail[2(p-1)]
  auto N = [&](int32_t c) -> int32_t& { return count[2 * static_cast<int64_t>(c - 1)]; };
  auto T = [&](int32_t p) -> int32_t& { return tail[2 * static_cast<int64_t>(p - 1)]; };
  for (int32_t k = 1; k <= neq; ++k) N(k) = T(k) = 0;
  const size_t nodes = static_cast<size_t>(std::max<int64_t>(LX - nh, 0));
  std::vector<int32_t> order, bucketed;  // nodes as met; nodes by column
  try {
    order.reserve(nodes);
    bucketed.reserve(nodes);
  } catch (const std::bad_alloc&) {
    return linked_buckets(l, count, tail, neqd, neq, nodes);
  }
  if (detach_rows(l, tail, neqd, neq, nodes, [&](int32_t g, int32_t col) {
        l.next(g) = col;  // until the node is bucketed
        ++N(col);
        order.push_back(g);  // within the room reserved
      }) != 0)
    return 489;
  bucketed.resize(order.size());  // within the room reserved
  int32_t at = 0;  // N(c) becomes the start of column c's bucket
  for (int32_t c = 1; c <= neq; ++c) {
    const int32_t n = N(c);
    N(c) = at;
    at += n;
  }
  for (size_t k = order.size(); k-- > 0;) {
    const int32_t g = order[k];
    bucketed[N(l.next(g))++] = g;
  }
  for (int32_t g : bucketed) {
    const int32_t row = l.col(g);
    l.col(g) = l.next(g);
    l.next(g) = 0;
    l.next(T(row)) = g;
    T(row) = g;
  }
  return 0;
}

// to(1..n) -= m * x(1..n): the inner loop of the dense elimination, on rows
// that do not overlap.  Vectorised where the compiler would not do it at the
// package's default optimisation.
VECTOR_KERNEL
void subtract_multiple(double* __restrict to, const double* __restrict x, double m, int32_t n) {
  for (int32_t k = 0; k < n; ++k) to[k] -= m * x[k];
}

// to(1..n) -= m1 * x1(1..n), then m2 * x2, m3 * x3, m4 * x4: four pivot rows
// in one pass over the row they update, each element taking the four
// subtractions in that order.
VECTOR_KERNEL
void subtract_multiples(double* __restrict to, const double* __restrict x1,
                        const double* __restrict x2, const double* __restrict x3,
                        const double* __restrict x4, const double* m, int32_t n) {
  const double m1 = m[0], m2 = m[1], m3 = m[2], m4 = m[3];
  for (int32_t k = 0; k < n; ++k) {
    double t = to[k];
    t -= m1 * x1[k];
    t -= m2 * x2[k];
    t -= m3 * x3[k];
    t -= m4 * x4[k];
    to[k] = t;
  }
}

// Limits of the dense elimination of the trailing rows (see DenseTail).
struct DenseTailLimits {
  int32_t min_rows = 64;       // smallest trailing block worth it
  double final_density = 0.5;  // share of its lower triangle it will hold
  int32_t max_rows = 16384;   // largest block: 1 GB of values, 32 MB of structure
};
DenseTailLimits dense_limits;

// The trailing rows of the factor, positions neqd+1..top, eliminated densely.
// Once the rows still to be eliminated are mostly full, walking their linked
// lists costs far more than the arithmetic, so they are held as packed rows
// (columns 1..r of row r) with their structure as bit sets and eliminated with
// contiguous loops.  The structure follows the linked-list elimination
// exactly (fill-in only where that elimination makes a node), so every pivot
// row goes onto the stack with the same elements; elements outside the
// structure stay exact zeros and add nothing to the arithmetic.
class DenseTail {
 public:
  bool active = false;
  int32_t neqd = 0, top = 0;

  // a_ may point at own_: neither copied nor moved.
  DenseTail() = default;
  DenseTail(const DenseTail&) = delete;
  DenseTail& operator=(const DenseTail&) = delete;

  // Row r's elements: row(r)[c - 1] is element (r, c), c <= r.
  double* row(int32_t r) { return a_->data() + offset(r); }
  uint64_t* bits(int32_t r) { return bits_.data() + (r - neqd - 1) * words_; }
  int64_t words() const { return words_; }
  bool has(int32_t r, int32_t c) {
    return (bits(r)[(c - 1) >> 6] >> ((c - 1) & 63)) & 1u;
  }
  void set(int32_t r, int32_t c) { bits(r)[(c - 1) >> 6] |= uint64_t(1) << ((c - 1) & 63); }
  int64_t count(int32_t r) {
    int64_t n = 0;
    const uint64_t* b = bits(r);
    for (int64_t w = 0; w < words_; ++w) n += __builtin_popcountll(b[w]);
    return n;
  }
  // Calls f(c) for each column of row r's structure, ascending.
  template <class F>
  void each(int32_t r, F&& f) {
    const uint64_t* b = bits(r);
    for (int64_t w = 0; w < words_; ++w)
      for (uint64_t x = b[w]; x != 0; x &= x - 1)
        f(static_cast<int32_t>(64 * w + __builtin_ctzll(x) + 1));
  }
  // Row c takes the structure of row p in columns 1..c.
  void merge(int32_t c, int32_t p) {
    uint64_t* to = bits(c);
    const uint64_t* from = bits(p);
    const int64_t full = c >> 6;  // words wholly at or below column c
    for (int64_t w = 0; w < full; ++w) to[w] |= from[w];
    if (const int rest = c & 63) to[full] |= from[full] & ((uint64_t(1) << rest) - 1);
  }
  // Copies rows neqd+1..p of the node store into the block.  False (nothing
  // changed) when a row carries a closed column (0) or does not end with its
  // diagonal, or when the block cannot be held.
  bool take(const Values& v, const Links& l, int32_t nq, int32_t p, int64_t room, int64_t nh);
  void release() {
    active = false;
    a_ = &own_;
    std::vector<double>().swap(own_);
    std::vector<uint64_t>().swap(bits_);
  }

 private:
  int64_t offset(int32_t r) const {
    return (int64_t(r) * (r - 1) - int64_t(neqd) * (neqd + 1)) / 2;
  }
  int64_t words_ = 0;
  std::vector<double> own_;
  std::vector<double>* a_ = &own_;  // own_ or the storage kept over the passes
  std::vector<uint64_t> bits_;
};

bool DenseTail::take(const Values& v, const Links& l, int32_t nq, int32_t p, int64_t room,
                     int64_t nh) {
  const int64_t m = p - nq;
  if (m < dense_limits.min_rows || m > dense_limits.max_rows) return false;
  const int64_t cells = (int64_t(p) * (p + 1) - int64_t(nq) * (nq + 1)) / 2;
  // The block takes at most half the bytes of the free node space whose
  // fill-in it stands for.
  if (cells > room - nh) return false;
  for (int32_t r = nq + 1; r <= p; ++r) {
    const int64_t h = r - nq;
    if (l.next(h) == -1) continue;
    int32_t last = 0;
    for (int64_t g = h; g > 0; g = l.next(g)) {
      last = l.col(g);
      if (last < 1 || last > r) return false;
    }
    if (last != r) return false;  // a row that does not end with its diagonal
  }
  neqd = nq;
  top = p;
  words_ = (int64_t(p) + 63) / 64;
  try {
    a_ = &dense_block_storage(own_, static_cast<size_t>(cells));
    a_->assign(static_cast<size_t>(cells), 0.0);
    bits_.assign(static_cast<size_t>(m * words_), 0);
  } catch (const std::bad_alloc&) {
    release();
    return false;
  }
  for (int32_t r = nq + 1; r <= p; ++r) {
    const int64_t h = r - nq;
    if (l.next(h) == -1) continue;
    double* x = row(r);
    for (int64_t g = h; g > 0; g = l.next(g)) {
      x[l.col(g) - 1] = v(g);
      set(r, l.col(g));
    }
  }
  active = true;
  return true;
}

// Number of sparse columns (neqd < c < p) each pivot row p will hold once the
// elimination from position neq down is done, from the rows as they stand:
// the elimination tree (each row's parent is its highest sparse column) and,
// for every element (p, c), the path from p up the tree to c, every row on it
// gaining column c.  Costs about one step per element of the factor.
std::vector<int64_t> factor_row_counts(const Links& l, int32_t neqd, int32_t neq) {
  const size_t n = static_cast<size_t>(neq) + 1;
  std::vector<int64_t> count(n, 0);
  // Elements by column: the rows p > c whose row holds column c.
  std::vector<int64_t> first(n + 1, 0);
  auto each_element = [&](auto&& f) {
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      const int64_t h = p - neqd;
      if (l.next(h) == -1) continue;
      for (int64_t g = h; g > 0; g = l.next(g)) {
        const int32_t c = l.col(g);
        if (c > neqd && c < p) f(p, c);
      }
    }
  };
  // The pattern's fingerprint: when it is the one counted in the last pass
  // the counts kept then are returned.  A different pattern mistaken for it
  // can only choose a poorer trailing block (DenseTail::take still checks
  // its rows), never change a result.
  uint64_t pattern = 1469598103934665603u;
  each_element([&](int32_t p, int32_t c) {
    ++first[c + 1];
    pattern = (pattern ^ (uint64_t(uint32_t(p)) << 32 | uint32_t(c))) * 1099511628211u;
  });
  if (g_keep.depth > 0 && g_keep.pattern == pattern && g_keep.neqd == neqd &&
      g_keep.neq == neq && g_keep.counts.size() == n)
    return g_keep.counts;
  for (size_t c = 1; c <= n; ++c) first[c] += first[c - 1];
  std::vector<int32_t> rows(static_cast<size_t>(first[n]));
  std::vector<int64_t> fill(first.begin(), first.end() - 1);
  each_element([&](int32_t p, int32_t c) { rows[fill[c]++] = p; });
  // Elimination tree, columns taken in the order of elimination.
  std::vector<int32_t> parent(n, 0), ancestor(n, 0), mark(n, 0);
  for (int32_t c = neq; c > neqd; --c) {
    for (int64_t k = first[c]; k < first[c + 1]; ++k) {
      int32_t r = rows[k];
      while (ancestor[r] != 0 && ancestor[r] != c) {
        const int32_t t = ancestor[r];
        ancestor[r] = c;
        r = t;
      }
      if (ancestor[r] == 0) {
        ancestor[r] = c;
        parent[r] = c;
      }
    }
  }
  for (int32_t c = neq; c > neqd; --c) {
    for (int64_t k = first[c]; k < first[c + 1]; ++k) {
      for (int32_t j = rows[k]; j != c && j != 0 && mark[j] != c; j = parent[j]) {
        ++count[j];
        mark[j] = c;
      }
    }
  }
  if (g_keep.depth > 0) {
    try {
      g_keep.counts = count;
      g_keep.pattern = pattern;
      g_keep.neqd = neqd;
      g_keep.neq = neq;
    } catch (const std::bad_alloc&) {
      g_keep.counts.clear();  // nothing kept
    }
  }
  return count;
}

// The largest trailing block neqd+1..P whose rows will end at least half
// full (so that eliminating it densely wastes at most half its arithmetic),
// or 0 when there is none of at least min_rows rows.
int32_t dense_tail_top(const Links& l, int32_t neqd, int32_t neq) {
  if (neq - neqd < dense_limits.min_rows) return 0;
  std::vector<int64_t> count;
  try {
    count = factor_row_counts(l, neqd, neq);
  } catch (const std::bad_alloc&) {
    return 0;  // the linked rows do without
  }
  int32_t top = 0;
  double held = 0.0;
  const int64_t last = std::min<int64_t>(neq, int64_t(neqd) + dense_limits.max_rows);
  for (int32_t P = neqd + 1; P <= last; ++P) {
    held += static_cast<double>(count[P]);
    const double m = P - neqd;
    if (m >= dense_limits.min_rows && held >= dense_limits.final_density * m * (m - 1) / 2)
      top = P;
  }
  return top;
}

}  // namespace

AbsorptionScope::AbsorptionScope() { ++g_keep.depth; }

AbsorptionScope::~AbsorptionScope() {
  if (--g_keep.depth == 0) {
    std::vector<double>().swap(g_keep.dense);
    std::vector<int64_t>().swap(g_keep.counts);
  }
}

std::vector<double>& dense_block_storage(std::vector<double>& own, size_t n) {
  if (g_keep.depth == 0 || n > kKeptDense) return own;
  // A block larger than the kept storage: the old goes before the new is had,
  // so that the two are never held at once.
  if (n > g_keep.dense.capacity()) std::vector<double>().swap(g_keep.dense);
  return g_keep.dense;
}

namespace {

// One row of the back-substitution: the row's right-hand side (rhs true) or
// 0, less the products of the row's cells left of the pivot with the solved
// values x, in the row's own order.  Dense rows read the packed block; the
// dense columns of a sparse row are model equations, placed through
// dposition; a sparse row without a response cell gives 0.
struct BackRow {
  const double* ssp;
  Values v;
  Links l;
  int64_t rsbase;
  int32_t neqd;
  int64_t top;
  const double* dposition;

  double operator()(int32_t p, const double* x, bool rhs) const {
    double s = 0.0;
    if (p <= neqd) {
      if (rhs) s = ssp[eqstore::packed(p, 1) - 1];
      for (int32_t j = 2; j < p; ++j) s -= ssp[eqstore::packed(p, j) - 1] * x[j - 1];
      return s;
    }
    int64_t pos = l.next(rsbase + p);
    if (l.col(pos) != 1) return s;
    if (rhs) s = v(pos);
    for (--pos; pos > top && l.col(pos) < p; --pos) {
      const int32_t j = l.col(pos);
      const int32_t at = j <= neqd ? static_cast<int32_t>(dposition[j - 1]) : j;
      s -= v(pos) * x[at - 1];
    }
    return s;
  }
};

}  // namespace

void k7vxxi_(double* A, double* W, const int32_t* eqtable, const int32_t& neq) {
  Links eqt{const_cast<int32_t*>(eqtable)};
  for (int32_t p = 2; p <= neq; ++p) W[p - 1] = A[p - 1];
  for (int32_t p = 2; p <= neq; ++p) A[eqt.word(2, p) - 1] = W[p - 1];
}

void set_dense_tail_limits(int32_t min_rows, double final_density) {
  dense_limits.min_rows = std::max<int32_t>(min_rows, 1);
  dense_limits.final_density = final_density;
}

void k7vxxa_(double* ssp, int32_t* links, const int64_t& NCAP, int64_t& LX,
             const int32_t& neqd, const int64_t& LSSP, const int32_t& neq,
             const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int64_t& rsbase, double& det, double* yssqu, int32_t* noeff,
             int32_t& nsing, double* soln, double* scratch, double* vsoln,
             const double& sigma2, const int32_t* draw, int32_t* marker,
             const int32_t& nit, const int32_t* tolopt, const int32_t& variant,
             int32_t& nswap, const int32_t& reorder, int32_t& ifault,
             const int32_t& debug, const int32_t& unit) {
  double* values = ssp + LSSP;
  Values v{values};
  Links l{links};
  Links eqt{eqtable};
  auto A = [&](int64_t i, int64_t j) -> double& { return ssp[eqstore::packed(i, j) - 1]; };
  auto rowstart = [&](int64_t p) -> int32_t& { return l.next(rsbase + p); };
  auto term = [&](int32_t t) { return std::abs(t) <= nfact ? std::abs(t) : 0; };

  nsing = 0;
  // The per-equation tables at the top of the store and the scratch above LX
  // must fit before anything is written.
  if (!equation_store_fits(NCAP, neq, neqd) || LX + neq > NCAP - neq || rsbase != NCAP - neq) {
    k7verror_(kTooLarge, 3, sizeof(kTooLarge) - 1);
    k7vflt_(ifault, 6);
    return;
  }
  const double tau = base_tolerance(tolopt, nit);
  // A dense row i is left alone by the pivot row p when its multiplier m is
  // at most tau and the change it would make to the row, m a_pi on the
  // diagonal, is at most tau times the row's tolerance (tau^2 |a_ii|): small
  // both absolutely and relative to the row's own size, so that a row of a
  // small-scale column still takes its update.
  auto negligible = [tau](double m, double api, double rowtol) {
    return std::fabs(m) <= tau && std::fabs(m * api) <= tau * rowtol;
  };

  // Snapshot mode: the marker block asks for the partly absorbed dense block
  // at the end of each dense term, from the last term wholly in the block.
  int32_t boundary = 0, snapterm = 0;
  const bool snapshots = marker != nullptr && marker[0] == -113 && k7vkam2_ != nullptr;
  if (snapshots) {
    int64_t count = neq;
    int32_t t = nfact;
    while (t >= 1 && count > neqd) count -= nlfact[--t];
    int32_t k = t;
    if (k >= 1 && nlfact[k - 1] == 0) --k;
    for (int64_t w = 0; w < int64_t(k) * k; ++w) marker[w] = 0;
    marker[1] = k;
    boundary = static_cast<int32_t>(count);
    snapterm = k;
  }
  auto snapshot = [&](int32_t p) {
    if (snapshots && boundary >= 1 && p == boundary)
      k7vkam2_(ssp, marker, values, neqd, boundary, snapterm, det, nlfact, LSSP, vsoln);
  };

  if (neq > neqd) {
    if (const int32_t fault = into_elimination_order(values, links, LX, neqd, neq, eqtable)) {
      k7vflt_(ifault, fault);
      return;
    }
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      double d = 0.0;
      const int64_t h = p - neqd;
      if (l.next(h) > 0) {
        int64_t g = h;
        while (l.next(g) > 0) g = l.next(g);
        if (l.col(g) == p) d = v(g);
      }
      vsoln[p - 1] = pivot_tolerance(tau, d);
    }
    if (debug && LX / neq > 50) unit_write(unit, " SSP reordered\n");
  }
  for (int32_t p = 2; p <= neqd && p <= neq; ++p)
    vsoln[p - 1] = pivot_tolerance(tau, A(p, p));
  det = 0.0;
  for (int32_t t = 0; t < nfact; ++t) {
    yssqu[t] = 0.0;
    noeff[t] = 0;
  }
  nswap = 0;
  int64_t TOP = NCAP;

  // Exchanges dense positions p and k < p: rows and columns of the packed
  // block up to p, and their tolerances.  The rows above p, already
  // eliminated, exchange their columns p and k too, so that every stored
  // pivot row names its columns by the positions the equations end in (the
  // back-substitution and every later reader of the factor rely on it).
  auto denswap = [&](int32_t p, int32_t k) {
    for (int32_t j = 1; j < k; ++j) std::swap(A(p, j), A(k, j));
    for (int32_t j = k + 1; j < p; ++j) std::swap(A(p, j), A(j, k));
    std::swap(A(p, p), A(k, k));
    for (int32_t i = p + 1; i <= neqd && i <= neq; ++i) std::swap(A(i, p), A(i, k));
    std::swap(vsoln[p - 1], vsoln[k - 1]);
    const int32_t tp = eqt.word(1, eqt.word(2, p)), tk = eqt.word(1, eqt.word(2, k));
    if (std::abs(tp) != std::abs(tk))
      unit_write(7, " Notice: Unlikely swap of equations %d %d %g %g\n", p, k, A(p, p), A(k, k));
  };

  // The trailing block when it is eliminated densely.
  DenseTail tail;
  const int64_t nh = neq > neqd ? neq - neqd : 0;
  auto tail_diagonal = [&](int32_t k) { return tail.has(k, k) ? tail.row(k)[k - 1] : 0.0; };
  // Puts rows neqd+1..p of the dense block back into the node store (for an
  // equation move, which works on linked rows).  False when they do not fit.
  auto tail_to_nodes = [&](int32_t p) -> bool {
    int64_t total = 0;
    for (int32_t r = neqd + 1; r <= p; ++r) total += tail.count(r);
    const int64_t room = std::min<int64_t>(TOP, NCAP - neq);
    if (LX + total >= room &&
        k7vllp_(values, links, LX, neqd, neq, room - total, debug, unit) != 0)
      return false;
    for (int32_t r = neqd + 1; r <= p; ++r) {
      const int64_t h = r - neqd;
      const double* x = tail.row(r);
      int64_t last = 0;
      tail.each(r, [&](int32_t c) {
        if (last == 0) {
          l.col(h) = c;
          v(h) = x[c - 1];
          l.next(h) = 0;
          last = h;
        } else {
          k7vlld_(values, links, LX, last, c, x[c - 1]);
          last = LX;
        }
      });
      if (last == 0) l.next(h) = -1;
    }
    return true;
  };

  // Pivots of the dense block whose updates the rows below them have not
  // yet taken (with their pivots), highest first.  Each row takes them in
  // that order, as it would have one by one, four rows at a time in one pass.
  constexpr size_t kPendingBlock = 32;
  std::vector<int32_t> pending;
  std::vector<double> pending_pivot;
  auto bring_up_to_date = [&](int32_t c) {
    double* to = tail.row(c);
    const double* x[4];
    double m[4];
    int n = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      const int32_t q = pending[i];
      const double mq = tail.row(q)[c - 1] / pending_pivot[i];
      if (std::fabs(mq) < 1e-18) continue;
      tail.merge(c, q);
      x[n] = tail.row(q);
      m[n] = mq;
      if (++n == 4) {
        subtract_multiples(to, x[0], x[1], x[2], x[3], m, c);
        n = 0;
      }
    }
    for (int i = 0; i < n; ++i) subtract_multiple(to, x[i], m[i], c);
  };
  auto flush_pending = [&](int32_t from) {
    if (pending.empty()) return;
    for (int32_t c = from; c > neqd; --c) bring_up_to_date(c);
    pending.clear();
    pending_pivot.clear();
  };

  // Diagonal of the row at a position not yet eliminated (0 when it has none).
  auto diagonal = [&](int32_t k) {
    if (tail.active && k <= tail.top) return tail_diagonal(k);
    int64_t g = k - neqd;
    if (l.next(g) == -1) return 0.0;
    while (l.next(g) > 0) g = l.next(g);
    return l.col(g) == k ? v(g) : 0.0;
  };
  // Where an equation whose pivot is (nearly) zero can go instead: a lower
  // position whose row carries its large element, or any lower row with a
  // large diagonal; 0 when it is singular.  `elements(f)` calls f(column,
  // value) along the row from its diagonal towards its start until f
  // returns true; `count` is the number of elements.
  auto partner_search = [&](int32_t p, int64_t count, auto&& elements) -> int32_t {
    if (count <= 1) return 0;
    const double big = 100.0 * tau;
    bool large = false;
    int32_t found = -1;
    elements([&](int32_t c, double a) {
      if (c >= p || std::fabs(a) <= big) return false;
      if (c <= neqd) {
        found = 0;
      } else if (std::fabs(diagonal(c)) >= tau) {
        found = c;
      } else {
        large = true;
        return false;
      }
      return true;
    });
    if (found >= 0) return found;
    if (!large) return 0;
    const int32_t k0 = (neqd + 2 * p) / 3;
    for (int32_t k = k0; k > neqd; --k)
      if (k < p && std::fabs(diagonal(k)) > big) return k;
    for (int32_t k = k0 + 1; k < p; ++k)
      if (std::fabs(diagonal(k)) > big) return k;
    k7verror_(kLagrangian, 2, sizeof(kLagrangian) - 1);
    return 0;
  };
  // The pushed row of p at stack cells top+1 (diagonal) .. start.
  auto partner = [&](int32_t p, int64_t start, int64_t top) {
    return partner_search(p, start - top, [&](auto&& f) {
      for (int64_t k = top + 1; k <= start; ++k)
        if (f(l.col(k), v(k))) return;
    });
  };
  // Row p of the dense block.
  auto tail_partner = [&](int32_t p, int64_t count) {
    const double* R = tail.row(p);
    return partner_search(p, count, [&](auto&& f) {
      for (int32_t c = p - 1; c >= 1; --c)
        if (tail.has(p, c) && f(c, R[c - 1])) return;
    });
  };
  int32_t moves = 0;
  int64_t progress = 3 * std::max<int64_t>(100000, NCAP / 20);

  // When the rows at the end of the order will fill in to a mostly full
  // block, that block is dense from the start: the rows eliminated before it
  // update its rows in place instead of walking them.  Its rows leave the
  // node store: their nodes are freed for the compaction and their headers
  // lead nowhere.
  if (neq > neqd) {
    const int32_t P = dense_tail_top(l, neqd, neq);
    if (P > 0 && tail.take(v, l, neqd, P, std::min<int64_t>(TOP, NCAP - neq), nh)) {
      for (int32_t r = neqd + 1; r <= P; ++r) {
        const int64_t h = r - neqd;
        for (int64_t g = l.next(h); g > 0;) {
          const int64_t nx = l.next(g);
          l.col(g) = 0;
          g = nx;
        }
        l.next(h) = 0;
      }
      while (LX > nh && l.col(LX) == 0) --LX;
    }
  }

  for (int32_t p = neq; p >= 2; --p) {
    if ((p & 15) == 0 && k7vintr_() != 0 && k7vflt_(ifault, kInterruptFault)) return;
    if (debug && LX > progress) {
      char line[96];
      const int len = std::snprintf(line, sizeof line, "XXA absorbing: EQN,NEQ,%%LEX %d %d %lld",
                                    p, neq, (long long)(100 * LX / NCAP));
      k7vtme_(unit, line, len);
      progress += std::max<int64_t>(200000, NCAP / 10);
    }
    const int32_t e = eqt.word(2, p);
    const int32_t t = eqt.word(1, e);
    const double a11 = A(1, 1);
    bool singular = t < 0;
    bool fresh = false;  // a singularity first found now
    double d = 0.0;

    if (p > neqd && tail.active && p <= tail.top) {
      if (!pending.empty()) bring_up_to_date(p);
      const int32_t start = static_cast<int32_t>(TOP);
      const double* R = tail.row(p);
      const int64_t count = tail.count(p);
      int32_t last = 0;  // the row's last column: its pivot, as pushed
      tail.each(p, [&](int32_t c) { last = c; });
      if (last > 0) d = R[last - 1];
      if (!singular && std::fabs(d) < tau && moves < neq) flush_pending(p - 1);
      if (!singular && std::fabs(d) < tau && moves < neq && tail_partner(p, count) > 0) {
        // The equation has to move: back to linked rows for the rest.
        if (!tail_to_nodes(p)) {
          k7vflt_(ifault, 495);
          return;
        }
        tail.release();
        ++p;
        continue;
      }
      // Room on the stack as for a linked row (k7vxil_): the row holds at
      // most p elements.
      if (LX > TOP) {
        k7vflt_(ifault, 666 + 497);
        return;
      }
      if (LX > TOP - p && k7vllp_(values, links, LX, neqd, neq, TOP - p, debug, unit) != 0) {
        k7vflt_(ifault, 667 + 497);
        return;
      }
      tail.each(p, [&](int32_t c) {
        l.col(TOP) = c;
        v(TOP) = R[c - 1];
        --TOP;
      });
      rowstart(p) = start;
      if (!singular && std::fabs(d) <= vsoln[p - 1]) fresh = true;
      if (!singular && !fresh) {
        det += std::log(std::fabs(d));
        if (term(t)) ++noeff[term(t) - 1];
        vsoln[p - 1] = 1.0 / d;
        // Rows of the dense block take the update now; rows of the block
        // below take it with the next pivots, in blocks (flush_pending).
        bool short_row = false;
        tail.each(p, [&](int32_t c) {
          if (c >= p || short_row) return;
          const double m = R[c - 1] / d;
          if (std::fabs(m) < 1e-18) return;
          if (c <= neqd)
            subtract_multiple(&A(c, 1), R, m, c);
          else if (!tail.has(c, c))
            short_row = true;
        });
        if (short_row) {
          k7vflt_(ifault, 496);
          return;
        }
        pending.push_back(p);
        pending_pivot.push_back(d);
        if (pending.size() >= kPendingBlock || p - 1 == neqd) flush_pending(p - 1);
        if (term(t)) yssqu[term(t) - 1] += a11 - A(1, 1);
        continue;
      }
    } else if (p > neqd) {
      int32_t start = 0, fault = 0;
      d = k7vxil_(values, links, LX, TOP, neqd, neq, start, p, debug, fault, unit);
      rowstart(p) = start;
      if (fault != 0) {
        k7vflt_(ifault, fault + 497);
        return;
      }
      if (!singular && std::fabs(d) < tau && moves < neq) {
        // A small pivot: move the equation below a partner and eliminate
        // the equation that now stands at p instead.
        const int32_t to = partner(p, start, TOP);
        if (to > 0 && tail.active) {  // moves work on linked rows only
          if (!tail_to_nodes(tail.top)) {
            k7vflt_(ifault, 495);
            return;
          }
          tail.release();
        }
        if (to > 0) {
          const int64_t len = start - TOP;
          const int64_t room = std::min<int64_t>(start, NCAP - neq);
          if (LX + len >= room &&
              k7vllp_(values, links, LX, neqd, neq, room - len, debug, unit) != 0) {
            k7vflt_(ifault, 495);
            return;
          }
          int32_t fault = 0;
          k7vxmp_(values, links, LX, TOP, neqd, start, p, to, NCAP, eqtable, vsoln, debug,
                  fault, unit);
          if (fault != 0) {
            k7vflt_(ifault, fault);
            return;
          }
          if (debug && moves <= 50)
            unit_write(unit, " Equation %d [position %d] moved to %d\n", e, p, to);
          ++moves;
          ++p;
          continue;
        }
      }
      if (!singular && std::fabs(d) <= vsoln[p - 1]) fresh = true;
      if (!singular && !fresh && l.col(start) == 0) {  // dropped equation
        eqt.word(1, e) = 0;
        soln[p - 1] = 0.0;
        vsoln[p - 1] = 0.0;
        continue;
      }
      if (!singular && !fresh) {
        det += std::log(std::fabs(d));
        if (term(t)) ++noeff[term(t) - 1];
        vsoln[p - 1] = 1.0 / d;
        const int64_t len = start - TOP;  // the diagonal is element len - 1
        for (int64_t j = 0; j + 1 < len; ++j) {
          const int64_t pos = start - j;
          const int32_t c = l.col(pos);
          const double m = v(pos) / d;
          if (std::fabs(m) < 1e-18) continue;
          if (c <= neqd) {
            for (int64_t k = 0; k <= j; ++k) A(c, l.col(start - k)) -= m * v(start - k);
            continue;
          }
          if (tail.active && c <= tail.top) {  // a row of the dense block
            if (!tail.has(c, c)) {
              k7vflt_(ifault, 496);
              return;
            }
            double* to = tail.row(c);
            for (int64_t k = 0; k <= j; ++k) {
              const int32_t col = l.col(start - k);
              to[col - 1] -= m * v(start - k);
              tail.set(c, col);
            }
            continue;
          }
          // Fill-in stays below the stack and below the per-equation tables.
          const int64_t room = TOP < NCAP - neq ? TOP : NCAP - neq;
          if (LX + j >= room) {
            const int64_t limit = room - j - 1;
            if (k7vllp_(values, links, LX, neqd, neq, limit, debug, unit) != 0) {
              k7vflt_(ifault, 495);
              return;
            }
          }
          int32_t count = static_cast<int32_t>(LX);
          int32_t cursor = c - neqd;
          k7vllrs_(values, links, count, cursor, &v(pos), &l.col(pos), -m,
                   static_cast<int32_t>(j));
          LX = count;
          if (cursor == -99) {
            k7vflt_(ifault, 496);
            return;
          }
        }
        if (LX >= NCAP) {
          k7vflt_(ifault, 100000 + p);
          return;
        }
        if (term(t)) yssqu[term(t) - 1] += a11 - A(1, 1);
        continue;
      }
    } else if (!singular) {
      // A dense exchange made in an earlier iteration is repeated, and its
      // pivot is tested like any other.
      if (e < p) {
        denswap(p, e);
        ++nswap;
      }
      d = A(p, p);
      int32_t k = p - 1;
      while (std::fabs(d) <= vsoln[p - 1]) {
        int32_t partner = 0;
        if (p > neqd / 2) {
          for (; k >= neqd / 2 && k >= 2; --k) {
            const double apk = std::fabs(A(p, k));
            if (apk > vsoln[k - 1] && apk > static_cast<double>(0.001f) && A(k, k) > tau) {
              partner = k--;
              break;
            }
          }
        }
        if (partner == 0) {
          fresh = true;
          break;
        }
        denswap(p, partner);
        std::swap(eqt.word(2, p), eqt.word(2, partner));
        ++nswap;
        d = A(p, p);
      }
      if (!fresh) {
        const int32_t te = eqt.word(1, eqt.word(2, p));
        det += std::log(std::fabs(d));
        if (term(te)) ++noeff[term(te) - 1];
        vsoln[p - 1] = 1.0 / d;
        snapshot(p);
        const double ap1 = A(p, 1);
        A(1, 1) -= ap1 * ap1 / d;
        if (variant >= 2) {
          // Rows already at or below their tolerance are cleared first.
          for (int32_t i = p - 1; i >= 2; --i) {
            if (eqt.word(1, eqt.word(2, i)) == 0 || A(i, i) > vsoln[i - 1]) break;
            for (int32_t j = 1; j < i; ++j) A(i, j) = 0.0;
          }
        }
        for (int32_t i = 2; i < p; ++i) {
          const double m = A(p, i) / d;
          if (negligible(m, A(p, i), vsoln[i - 1])) continue;
          for (int32_t j = 1; j <= i; ++j) A(i, j) -= m * A(p, j);
        }
        if (term(te)) yssqu[term(te) - 1] += a11 - A(1, 1);
        continue;
      }
    }

    if (fresh) {
      const int32_t es = eqt.word(2, p);
      if (eqt.word(1, es) > 0) eqt.word(1, es) = -eqt.word(1, es);
      if (nit > 1 && !reorder)
        k7verror_(kNewSingularity, 2, sizeof(kNewSingularity) - 1);
      if (debug && d != 0.0)
        unit_write(19, "K7VXXA Extra singularity %d %d %g %g %g\n", es, p, d, vsoln[p - 1], tau);
    }
    ++nsing;
    soln[p - 1] = 0.0;
    vsoln[p - 1] = 0.0;
    snapshot(p);
  }
  if (boundary == 1) snapshot(1);

  if (debug && moves > 0) unit_write(unit, " %d equations reordered\n", moves);

  // Back-substitution in position order.  Dense columns of the sparse rows
  // are model equations; dposition gives their current dense position.
  if (neqd >= 1 && neqd <= neq) rowstart(neqd) = static_cast<int32_t>(TOP);
  double* dposition = scratch;
  for (int32_t q = 1; q <= neqd && q <= neq; ++q) dposition[eqt.word(2, q) - 1] = q;
  const BackRow back_row{ssp, v, l, rsbase, neqd, TOP, dposition};
  // Random-draw mode: alongside the solutions, draws of the equations of
  // model numbers draw[0]+1 .. draw[1] in soln(neq+1..).
  const bool drawing = draw[0] >= 1;
  double* drawn = soln + neq;
  if (drawing)
    for (int32_t p = 1; p <= neq; ++p) drawn[p - 1] = 0.0;
  for (int32_t p = 2; p <= neq; ++p) {
    if (vsoln[p - 1] == 0.0) {
      soln[p - 1] = 0.0;
      continue;
    }
    const double s = back_row(p, soln, true);
    const double r = drawing ? back_row(p, drawn, false) : 0.0;
    soln[p - 1] = s * vsoln[p - 1];
    const int32_t e = eqt.word(2, p);
    if (drawing && e > draw[0] && e <= draw[1]) {
      const double var = vsoln[p - 1];
      drawn[p - 1] = r * var + (var > 0.0 ? k7vnrv_(sigma2) * std::sqrt(var) : 0.0);
      if (debug && (e == draw[0] + 1 || e == draw[1]))
        unit_write(19, " IMPxdwx %d %d %g\n", e, p, drawn[p - 1]);
    }
  }
  k7vxxi_(soln, scratch, eqtable, neq);
  if (drawing) k7vxxi_(drawn, scratch, eqtable, neq);
}

bool remove_response_shift(double* ssp, int32_t* links, int64_t NCAP, int32_t neqd, int64_t LSSP,
                           int32_t neq, int32_t nfact, const int32_t* eqtable,
                           const double* vsoln, double* yssqu, double* soln, double* scratch,
                           int32_t q, double c) {
  Values v{ssp + LSSP};
  Links l{links};
  Links eqt{const_cast<int32_t*>(eqtable)};
  const int64_t rsbase = NCAP - neq;
  auto A = [&](int64_t i, int64_t j) -> double& { return ssp[eqstore::packed(i, j) - 1]; };
  auto rowstart = [&](int64_t p) -> int32_t& { return l.next(rsbase + p); };
  auto term = [&](int32_t t) { return std::abs(t) <= nfact ? std::abs(t) : 0; };
  if (q < 2 || q > neqd || q > neq) return false;
  int32_t pq = 0;
  for (int32_t p = 2; p <= neqd && p <= neq; ++p)
    if (eqt.word(2, p) == q) pq = p;
  if (pq == 0) return false;
  const bool q_taken = vsoln[pq - 1] != 0.0;
  if (!q_taken && pq != 2) return false;
  // A sparse row's cells: the pivot cell (column p) at rowstart(p-1)+1 up to
  // its start at rowstart(p), the response cell (column 1) there when it has
  // one; dense columns are named by their model equation.
  auto sparse_cells = [&](int32_t p, int64_t& resp, int64_t& colq) {
    resp = colq = 0;
    const int64_t top = rowstart(p), bottom = rowstart(p - 1);
    if (top <= bottom || l.col(top) == 0) return;
    if (l.col(top) == 1) resp = top;
    for (int64_t k = top; k > bottom; --k)
      if (l.col(k) == q) colq = k;
  };
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    int64_t resp = 0, colq = 0;
    sparse_cells(p, resp, colq);
    if (colq > 0 && v(colq) != 0.0 && resp == 0) return false;
  }
  auto put = [&](int32_t p, double& r, double add) {
    const double old = r;
    r += add;
    const int32_t t = term(eqt.word(1, eqt.word(2, p)));
    if (t >= 1 && vsoln[p - 1] != 0.0) yssqu[t - 1] += (r * r - old * old) * vsoln[p - 1];
  };
  if (q_taken) put(pq, A(pq, 1), c * A(pq, pq));
  for (int32_t p = pq + 1; p <= neqd && p <= neq; ++p) put(p, A(p, 1), c * A(p, pq));
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    int64_t resp = 0, colq = 0;
    sparse_cells(p, resp, colq);
    if (colq > 0 && resp > 0) put(p, v(resp), c * v(colq));
  }

  // Back-substitution again, now with the response of y.
  double* dposition = scratch;
  for (int32_t k = 1; k <= neqd && k <= neq; ++k) dposition[eqt.word(2, k) - 1] = k;
  const BackRow back_row{ssp, v, l, rsbase, neqd, rowstart(neqd), dposition};
  for (int32_t p = 2; p <= neq; ++p) {
    if (vsoln[p - 1] == 0.0) {
      soln[p - 1] = 0.0;
      continue;
    }
    soln[p - 1] = back_row(p, soln, true) * vsoln[p - 1];
  }
  k7vxxi_(soln, scratch, eqtable, neq);
  return true;
}

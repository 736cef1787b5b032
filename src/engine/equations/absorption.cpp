// Absorption of the mixed-model equations by sparse Gaussian elimination from
// the last position down to position 2, with singularity detection and
// back-substitution.  The eliminated rows stay on the pivot-row stack.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "equations/absorption_detail.h"
#include "equations/equations.h"
#include "equations/store.h"
#include "hooks.h"
#include "services/large_buffer.h"
#include "services/scratch_arrays.h"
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
  HugePageVector<double> dense;
  // The row counts of the factor and the pattern they were counted on, and
  // the name of the kept ordering's links they were counted on (0: none).
  uint64_t pattern = 0;
  uint64_t links = 0;
  int32_t neqd = 0, neq = 0;
  std::vector<int64_t> counts;
  // The trailing block's nodes, rows neqd+1..top (see TailNodes), listed on
  // the links of that name (0: none).
  uint64_t tail_links = 0;
  int32_t tail_neqd = 0, tail_top = 0;
  std::vector<int32_t> tail_nodes;
  std::vector<int64_t> tail_ends;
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

// to(1..n) -= m[0] * x[0](1..n), then m[1] * x[1], .., m[K-1] * x[K-1]:
// K pivot rows (1 <= K <= 8) in one pass over the row they update, each
// element taking the subtractions in that order; the inner loop of the dense
// elimination, on rows that do not overlap.  Vectorised where the compiler
// would not do it at the package's default optimisation, and for the wider
// vector units.
template <int K>
KERNEL_BODY void subtract_rows_body(double* __restrict to, const double* const* x,
                                    const double* m, int32_t n) {
  const double* y[K];
  double a[K];
  for (int i = 0; i < K; ++i) {
    y[i] = x[i];
    a[i] = m[i];
  }
  for (int32_t k = 0; k < n; ++k) {
    double t = to[k];
    for (int i = 0; i < K; ++i) t -= a[i] * y[i][k];
    to[k] = t;
  }
}
template <int K>
VECTOR_KERNEL void subtract_rows_plain(double* __restrict to, const double* const* x,
                                       const double* m, int32_t n) {
  subtract_rows_body<K>(to, x, m, n);
}
#if AIREML_WIDE_KERNELS
template <int K>
WIDE_KERNEL void subtract_rows_wide(double* __restrict to, const double* const* x,
                                    const double* m, int32_t n) {
  subtract_rows_body<K>(to, x, m, n);
}
template <int K>
WIDEST_KERNEL void subtract_rows_widest(double* __restrict to, const double* const* x,
                                        const double* m, int32_t n) {
  subtract_rows_body<K>(to, x, m, n);
}
#endif

// Row to(1..n) takes K pivot rows (1 <= K <= 8) in one pass.
template <int K>
inline void subtract_rows(double* to, const double* const* x, const double* m, int32_t n) {
  static_assert(K >= 1 && K <= 8, "groups of one to eight");
#if AIREML_WIDE_KERNELS
  if (vector_units::widest()) return subtract_rows_widest<K>(to, x, m, n);
  if (vector_units::wide()) return subtract_rows_wide<K>(to, x, m, n);
#endif
  subtract_rows_plain<K>(to, x, m, n);
}

// f(std::integral_constant<int, K>()) for the K = k of 1..7: a group of
// pivot rows that did not reach eight, taken in one pass by a kernel made
// for its size.
template <class F>
inline void with_group_size(int k, F&& f) {
  switch (k) {
    case 1: return f(std::integral_constant<int, 1>());
    case 2: return f(std::integral_constant<int, 2>());
    case 3: return f(std::integral_constant<int, 3>());
    case 4: return f(std::integral_constant<int, 4>());
    case 5: return f(std::integral_constant<int, 5>());
    case 6: return f(std::integral_constant<int, 6>());
    case 7: return f(std::integral_constant<int, 7>());
    default: return;
  }
}

// subtract_rows<K> for two rows, to_a (n_a elements) and to_b (n_b), with
// the same K pivot rows and each its own multipliers: each element of the
// pivot rows is read once for both rows, and every element of either row
// takes the subtractions of subtract_rows<K>, in the same order.  The
// elements beyond the shorter row are done for the longer row alone.
template <int K>
KERNEL_BODY void subtract_rows_two_body(double* __restrict to_a, double* __restrict to_b,
                                        const double* const* x, const double* m_a,
                                        const double* m_b, int32_t n_a, int32_t n_b) {
  const double* y[K];
  double a[K], b[K];
  for (int i = 0; i < K; ++i) {
    y[i] = x[i];
    a[i] = m_a[i];
    b[i] = m_b[i];
  }
  const int32_t n = std::min(n_a, n_b);
  for (int32_t k = 0; k < n; ++k) {
    double s = to_a[k], t = to_b[k];
    for (int i = 0; i < K; ++i) {
      const double v = y[i][k];
      s -= a[i] * v;
      t -= b[i] * v;
    }
    to_a[k] = s;
    to_b[k] = t;
  }
  double* const to = n_a > n ? to_a : to_b;
  const double* const m = n_a > n ? a : b;
  const int32_t longer = std::max(n_a, n_b);
  for (int32_t k = n; k < longer; ++k) {
    double s = to[k];
    for (int i = 0; i < K; ++i) s -= m[i] * y[i][k];
    to[k] = s;
  }
}

#if AIREML_WIDE_KERNELS
template <int K>
WIDE_KERNEL void subtract_rows_two_wide(double* __restrict to_a, double* __restrict to_b,
                                        const double* const* x, const double* m_a,
                                        const double* m_b, int32_t n_a, int32_t n_b) {
  subtract_rows_two_body<K>(to_a, to_b, x, m_a, m_b, n_a, n_b);
}

template <int K>
WIDEST_KERNEL void subtract_rows_two_widest(double* __restrict to_a, double* __restrict to_b,
                                            const double* const* x, const double* m_a,
                                            const double* m_b, int32_t n_a, int32_t n_b) {
  subtract_rows_two_body<K>(to_a, to_b, x, m_a, m_b, n_a, n_b);
}
#endif

// Two rows taking the same K pivot rows, each as subtract_rows<K> alone: in
// one pass on the wider units, one row after the other on the two-wide ones
// (whose sixteen registers do not hold both rows' multipliers).
template <int K>
inline void subtract_rows_two(double* __restrict to_a, double* __restrict to_b,
                              const double* const* x, const double* m_a, const double* m_b,
                              int32_t n_a, int32_t n_b) {
#if AIREML_WIDE_KERNELS
  if (vector_units::widest()) return subtract_rows_two_widest<K>(to_a, to_b, x, m_a, m_b, n_a, n_b);
  if (vector_units::wide()) return subtract_rows_two_wide<K>(to_a, to_b, x, m_a, m_b, n_a, n_b);
#endif
  subtract_rows<K>(to_a, x, m_a, n_a);
  subtract_rows<K>(to_b, x, m_b, n_b);
}

// a(i) /= d(i) and b(i) /= d(i), i < n: the multipliers of two rows, each
// division exactly the scalar one.
KERNEL_BODY void divide_two_body(double* __restrict a, double* __restrict b,
                                 const double* __restrict d, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    a[i] /= d[i];
    b[i] /= d[i];
  }
}
PLAIN_AND_WIDE(void, divide_two,
               (double* __restrict a, double* __restrict b, const double* __restrict d,
                int32_t n),
               (a, b, d, n))

// Pivots of the dense rows whose updates wait to be taken together.
constexpr size_t kPendingBlock = 64;
// The pending pivots a row takes, bit i for pivot i.
typedef uint64_t PivotBits;
static_assert(kPendingBlock <= 64, "the pivots a row takes are bits of one 64-bit word");

// Pivot rows and their multipliers gathered for one row of n elements and
// subtracted from it in the order they come: eight rows per pass, the rest
// of an incomplete group in one more.
class PivotRows {
 public:
  PivotRows(double* to, int32_t n) : to_(to), n_(n) {}
  void add(const double* x, double m) {
    x_[k_] = x;
    m_[k_] = m;
    if (++k_ == 8) {
      subtract_rows<8>(to_, x_, m_, n_);
      k_ = 0;
    }
  }
  void finish() {
    with_group_size(k_, [&](auto K) { subtract_rows<K()>(to_, x_, m_, n_); });
    k_ = 0;
  }

 private:
  double* to_;
  int32_t n_;
  const double* x_[8];
  double m_[8];
  int k_ = 0;
};

// PivotRows for two rows that take the same pivot rows, each with its own
// multipliers: each pass over a group of pivot rows serves both rows.
class PivotRowPair {
 public:
  PivotRowPair(double* a, int32_t n_a, double* b, int32_t n_b)
      : a_(a), b_(b), n_a_(n_a), n_b_(n_b) {}
  void add(const double* x, double m_a, double m_b) {
    x_[k_] = x;
    m_a_[k_] = m_a;
    m_b_[k_] = m_b;
    if (++k_ == 8) {
      subtract_rows_two<8>(a_, b_, x_, m_a_, m_b_, n_a_, n_b_);
      k_ = 0;
    }
  }
  void finish() {
    with_group_size(k_, [&](auto K) {
      subtract_rows_two<K()>(a_, b_, x_, m_a_, m_b_, n_a_, n_b_);
    });
    k_ = 0;
  }

 private:
  double* a_;
  double* b_;
  int32_t n_a_, n_b_;
  const double* x_[8];
  double m_a_[8], m_b_[8];
  int k_ = 0;
};

#if AIREML_WIDE_KERNELS
// Eight doubles as one value: element-wise arithmetic, each lane exactly the
// scalar operation.  Loaded and stored by memcpy inside the kernels only, so
// that no value of it crosses a call.
typedef double Oct __attribute__((vector_size(64)));

// V stretches of eight elements of each of the four rows to[0..3] from
// element k, held in registers while they take the K pivot rows x[i] with
// the multipliers m[i][0..3] in their order: to[r][j] -= m[i][r] * x[i][j]
// for i = 0..K-1, two roundings each.
// With `ahead`, each pivot row's stretch from element `after` on (the one
// taken next) is asked for from the second-level cache while this one is
// taken: a hint only, nothing is read or written by it.
template <int V, bool ahead = false>
KERNEL_BODY void stretch_four(double* const* to, const double* const* x, const double (*m)[4],
                              int K, int32_t k, int32_t after = 0) {
  Oct a[4][V];
  for (int r = 0; r < 4; ++r)
    for (int v = 0; v < V; ++v) std::memcpy(&a[r][v], to[r] + k + 8 * v, sizeof(Oct));
  for (int i = 0; i < K; ++i) {
    if (ahead)
      for (int v = 0; v < V; ++v) __builtin_prefetch(x[i] + after + 8 * v);
    Oct y[V];
    for (int v = 0; v < V; ++v) std::memcpy(&y[v], x[i] + k + 8 * v, sizeof(Oct));
    for (int r = 0; r < 4; ++r) {
      const Oct mr = m[i][r] - Oct{};  // m[i][r] in every lane, exactly
      for (int v = 0; v < V; ++v) a[r][v] -= mr * y[v];
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int v = 0; v < V; ++v) std::memcpy(to[r] + k + 8 * v, &a[r][v], sizeof(Oct));
}

// subtract_rows<K> for the elements k0..k1-1 of four rows to[0..3], the same
// K pivot rows (1 <= K <= kPendingBlock) and each row its own multipliers
// m[i][r], on the widest units: each stretch of the rows stays in registers
// while it takes all K pivot rows, so the rows are read and written once and
// each element of the pivot rows read once for the four.  Every element
// takes the subtractions of subtract_rows<K> alone, in the same order.
// `next` (or null): the four rows the next call will update from element k0
// on (n_next elements and more); their stretches are asked for while these
// are taken, as the processor cannot foresee the jump to them.  Hints only:
// the arithmetic is the same with or without them.
WIDEST_KERNEL void subtract_many_four(double* const* to, const double* const* x,
                                      const double (*m)[4], int K, int32_t k0, int32_t k1,
                                      double* const* next = nullptr, int32_t n_next = 0) {
  int32_t k = k0;
  for (; k + 32 <= k1; k += 32) {
    if (next != nullptr && k + 32 <= n_next)
      for (int r = 0; r < 4; ++r)
        for (int v = 0; v < 4; ++v) __builtin_prefetch(next[r] + k + 8 * v, 1);
    // The pivot rows' next stretch: the following one, or after the last
    // their first again, for the next rows (often the same pivot rows; a
    // wrong guess costs only the hint).
    if (k + 64 <= k1)
      stretch_four<4, true>(to, x, m, K, k, k + 32);
    else if (next != nullptr && k0 + 32 <= n_next)
      stretch_four<4, true>(to, x, m, K, k, k0);
    else
      stretch_four<4>(to, x, m, K, k);
  }
  for (; k + 8 <= k1; k += 8) stretch_four<1>(to, x, m, K, k);
  for (; k < k1; ++k)
    for (int r = 0; r < 4; ++r) {
      double s = to[r][k];
      for (int i = 0; i < K; ++i) s -= m[i][r] * x[i][k];
      to[r][k] = s;
    }
}

// Four neighbouring rows of a packed block (to[0..3]: n_a elements and one
// more in each next row) that take the same K pivot rows x[i], row r with
// the multipliers m[i][r].
struct QuadUpdate {
  double* to[4];
  int32_t n_a;
  int K;
  const double* x[kPendingBlock];
  double m[kPendingBlock][4];
};

// Column stretch of the batched updates: the stretches of the pivot rows
// (kPendingBlock of 2 kB) stay in the second-level cache while every row of
// the batch takes them.
constexpr int32_t kUpdateColumns = 256;

// The updates of the rows of one flush, gathered and then taken column
// stretch by column stretch over all their rows.  Each element takes its
// subtractions as one row alone would, in the same order; the rows of a
// flush are neither read nor written by anything else until it ends.
class QuadBatch {
 public:
  // Takes the update now when it cannot be held.
  void add(double* const* to, int32_t n_a, const double* const* x, const double (*m)[4], int K) {
    QuadUpdate* q = nullptr;
    try {
      jobs_.emplace_back();
      q = &jobs_.back();
    } catch (const std::bad_alloc&) {
      q = &alone_;
    }
    for (int r = 0; r < 4; ++r) q->to[r] = to[r];
    q->n_a = n_a;
    q->K = K;
    for (int i = 0; i < K; ++i) {
      q->x[i] = x[i];
      for (int r = 0; r < 4; ++r) q->m[i][r] = m[i][r];
    }
    if (q == &alone_) {
      take(*q, 0, n_a);
      ends(*q);
      return;
    }
    longest_ = std::max(longest_, n_a);
  }
  void run() {
    const size_t n = jobs_.size();
    for (int32_t j0 = 0; j0 < longest_; j0 += kUpdateColumns)
      for (size_t u = 0; u < n; ++u) {
        QuadUpdate& q = jobs_[u];
        if (q.n_a <= j0) continue;
        const QuadUpdate* next = u + 1 < n ? &jobs_[u + 1] : nullptr;
        subtract_many_four(q.to, q.x, q.m, q.K, j0, std::min(q.n_a, j0 + kUpdateColumns),
                           next != nullptr ? next->to : nullptr,
                           next != nullptr ? std::min(next->n_a, j0 + kUpdateColumns) : 0);
      }
    for (QuadUpdate& q : jobs_) ends(q);
    jobs_.clear();
    longest_ = 0;
  }
  // The held updates' storage goes when the outermost scope ends.
  void release() { std::vector<QuadUpdate>().swap(jobs_); }

 private:
  static void take(QuadUpdate& q, int32_t k0, int32_t k1) {
    subtract_many_four(q.to, q.x, q.m, q.K, k0, k1);
  }
  // Row b's last element, row c's last two and row d's last three.
  static void ends(QuadUpdate& q) {
    for (int r = 1; r < 4; ++r)
      for (int32_t j = q.n_a; j < q.n_a + r; ++j) {
        double s = q.to[r][j];
        for (int i = 0; i < q.K; ++i) s -= q.m[i][r] * q.x[i][j];
        q.to[r][j] = s;
      }
  }
  std::vector<QuadUpdate> jobs_;
  QuadUpdate alone_;
  int32_t longest_ = 0;
};
QuadBatch g_quads;

// PivotRows for four neighbouring rows of a packed block that take the same
// pivot rows (at most kPendingBlock), each with its own multipliers, on the
// widest units: gathered, then handed to the flush's batch (g_quads), which
// the flush runs before it ends.
class PivotRowQuad {
 public:
  // Rows to[0..3] of n, n + 1, n + 2 and n + 3 elements.
  PivotRowQuad(double* const* to, int32_t n) : n_(n) {
    for (int r = 0; r < 4; ++r) to_[r] = to[r];
  }
  void add(const double* x, const double* m) {
    x_[k_] = x;
    for (int r = 0; r < 4; ++r) m_[k_][r] = m[r];
    ++k_;
  }
  void finish() {
    if (k_ > 0) g_quads.add(to_, n_, x_, m_, k_);
    k_ = 0;
  }

 private:
  double* to_[4];
  int32_t n_;
  const double* x_[kPendingBlock];
  double m_[kPendingBlock][4];
  int k_ = 0;
};

// Takes the updates the flush batched.
inline void run_batched_updates() { g_quads.run(); }
void release_batched_updates();
#else
inline void run_batched_updates() {}
inline void release_batched_updates() {}
#endif

// f(i) for each bit i set in bits, ascending.
template <class F>
inline void each_bit(PivotBits bits, F&& f) {
  for (; bits != 0; bits &= bits - 1) f(__builtin_ctzll(bits));
}

// Rows a (n_a elements) and b (n_b) take the pivot rows x[i] whose bit i is
// set in take_a (take_b), in their order, row a with multipliers m_a and row
// b with m_b.  When both rows take the same pivots they share each pass over
// the pivot rows; otherwise each is done alone.
void pivots_to_two_rows(double* a, int32_t n_a, double* b, int32_t n_b, const double* const* x,
                        const double* m_a, const double* m_b, PivotBits take_a, PivotBits take_b) {
  if (take_a == take_b) {
    PivotRowPair to(a, n_a, b, n_b);
    each_bit(take_a, [&](int i) { to.add(x[i], m_a[i], m_b[i]); });
    to.finish();
    return;
  }
  PivotRows to_a(a, n_a), to_b(b, n_b);
  each_bit(take_a, [&](int i) { to_a.add(x[i], m_a[i]); });
  each_bit(take_b, [&](int i) { to_b.add(x[i], m_b[i]); });
  to_a.finish();
  to_b.finish();
}

// to(0..n-1) |= from(0..n-1): structure bits.
VECTOR_KERNEL
void or_words(uint64_t* __restrict to, const uint64_t* __restrict from, int64_t n) {
  for (int64_t w = 0; w < n; ++w) to[w] |= from[w];
}

// or_words into two rows at once, each word of `from` read once.
VECTOR_KERNEL
void or_words_two(uint64_t* __restrict a, uint64_t* __restrict b, const uint64_t* __restrict from,
                  int64_t n) {
  for (int64_t w = 0; w < n; ++w) {
    const uint64_t f = from[w];
    a[w] |= f;
    b[w] |= f;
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
  // The last column of row r's structure (0 when it is empty).
  int32_t last(int32_t r) {
    const uint64_t* b = bits(r);
    for (int64_t w = words_ - 1; w >= 0; --w)
      if (b[w] != 0) return static_cast<int32_t>(64 * w + 64 - __builtin_clzll(b[w]));
    return 0;
  }
  // Row c takes the structure of row p in columns 1..c.
  void merge(int32_t c, int32_t p) {
    uint64_t* to = bits(c);
    const uint64_t* from = bits(p);
    const int64_t full = c >> 6;  // words wholly at or below column c
    or_words(to, from, full);
    if (const int rest = c & 63) to[full] |= from[full] & ((uint64_t(1) << rest) - 1);
  }
  // merge(c, p) and merge(c + 1, p) in one pass over row p's structure.
  void merge_two(int32_t c, int32_t p) {
    uint64_t* a = bits(c);
    uint64_t* b = bits(c + 1);
    const uint64_t* from = bits(p);
    const int64_t full = c >> 6;  // words wholly at or below column c
    or_words_two(a, b, from, full);
    // Word `full` holds columns up to c + 1 (c < top - 1: it is in the row).
    const int rest = c & 63;
    a[full] |= from[full] & ((uint64_t(1) << rest) - 1);
    b[full] |= from[full] & ((uint64_t(2) << rest) - 1);  // all 64 bits when rest is 63
  }
  // The rows of the block that hold no elements, so no diagonal (ascending).
  const std::vector<int32_t>& empty_rows() const { return empty_; }
  // Moves rows neqd+1..p of the node store into the block: their elements
  // are copied, their nodes freed (column 0) and their headers lead nowhere.
  // False (nothing changed) when a row carries a closed column (0) or does
  // not end with its diagonal, or when the block cannot be held.
  // links_name: the kept ordering's name of the links (0 when not kept).
  bool take(const Values& v, const Links& l, int32_t nq, int32_t p, int64_t room, int64_t nh,
            uint64_t links_name);
  void release() {
    active = false;
    a_ = &own_;
    HugePageVector<double>().swap(own_);
    std::vector<uint64_t>().swap(bits_);
    std::vector<int32_t>().swap(empty_);
  }

 private:
  int64_t offset(int32_t r) const {
    return (int64_t(r) * (r - 1) - int64_t(neqd) * (neqd + 1)) / 2;
  }
  int64_t words_ = 0;
  HugePageVector<double> own_;
  HugePageVector<double>* a_ = &own_;  // own_ or the storage kept over the passes
  std::vector<uint64_t> bits_;
  std::vector<int32_t> empty_;
};

// The nodes of rows nq+1..p, each row's from its header on, as one list:
// row r's end at ends[r-nq-1].  False when a row carries a closed column (0)
// or does not end with its diagonal.
bool list_tail_nodes(const Links& l, int32_t nq, int32_t p, std::vector<int32_t>& nodes,
                     std::vector<int64_t>& ends) {
  nodes.clear();
  ends.assign(static_cast<size_t>(p - nq), 0);
  for (int32_t r = nq + 1; r <= p; ++r) {
    const int64_t h = r - nq;
    if (l.next(h) != -1) {
      int32_t last = 0;
      for (int64_t g = h; g > 0; g = l.next(g)) {
        last = l.col(g);
        if (last < 1 || last > r) return false;
        nodes.push_back(static_cast<int32_t>(g));
      }
      if (last != r) return false;  // a row that does not end with its diagonal
    }
    ends[h - 1] = static_cast<int64_t>(nodes.size());
  }
  return true;
}

bool DenseTail::take(const Values& v, const Links& l, int32_t nq, int32_t p, int64_t room,
                     int64_t nh, uint64_t links_name) {
  const int64_t m = p - nq;
  if (m < dense_limits.min_rows || m > dense_limits.max_rows) return false;
  const int64_t cells = (int64_t(p) * (p + 1) - int64_t(nq) * (nq + 1)) / 2;
  // The block takes at most half the bytes of the free node space whose
  // fill-in it stands for.
  if (cells > room - nh) return false;
  // The rows' nodes are listed in one walk of their links (none when the
  // same links were listed in an earlier pass); the copy and the freeing
  // then read the list, whose scattered nodes the processor can fetch side
  // by side.
  std::vector<int32_t> own_nodes;
  std::vector<int64_t> own_ends;
  const bool keep = g_keep.depth > 0 && links_name != 0;
  std::vector<int32_t>& nodes = keep ? g_keep.tail_nodes : own_nodes;
  std::vector<int64_t>& ends = keep ? g_keep.tail_ends : own_ends;
  if (!keep || g_keep.tail_links != links_name || g_keep.tail_neqd != nq ||
      g_keep.tail_top != p) {
    if (keep) g_keep.tail_links = 0;
    bool listed = false;
    try {
      listed = list_tail_nodes(l, nq, p, nodes, ends);
    } catch (const std::bad_alloc&) {
    }
    if (!listed) return false;
    if (keep) {
      g_keep.tail_links = links_name;
      g_keep.tail_neqd = nq;
      g_keep.tail_top = p;
    }
  }
  neqd = nq;
  top = p;
  words_ = (int64_t(p) + 63) / 64;
  try {
    a_ = &dense_block_storage(own_, static_cast<size_t>(cells));
    assign_zeros(*a_, static_cast<size_t>(cells));
    bits_.assign(static_cast<size_t>(m * words_), 0);
    empty_.clear();
    for (int32_t r = nq + 1; r <= p; ++r)
      if (l.next(r - nq) == -1) empty_.push_back(r);
  } catch (const std::bad_alloc&) {
    release();
    return false;
  }
  int64_t k = 0;
  for (int32_t r = nq + 1; r <= p; ++r) {
    const int64_t h = r - nq;
    double* x = row(r);
    for (const int64_t end = ends[h - 1]; k < end; ++k) {
      const int32_t g = nodes[static_cast<size_t>(k)];
      const int32_t c = l.col(g);
      x[c - 1] = v(g);
      set(r, c);
      if (g != h) l.col(g) = 0;
    }
    l.next(h) = 0;
  }
  active = true;
  return true;
}

// Number of sparse columns (neqd < c < p) each pivot row p will hold once the
// elimination from position neq down is done, from the rows as they stand:
// the elimination tree (each row's parent is its highest sparse column) and,
// for every element (p, c), the path from p up the tree to c, every row on it
// gaining column c.  Costs about one step per element of the factor.
// links_name: the kept ordering's name of the links (0 when not kept); the
// links named as the counts kept were counted on need no walk.  The counts
// are the kept ones, or `count` when none are kept (no copy of the kept
// ones is made).
const std::vector<int64_t>& factor_row_counts(const Links& l, int32_t neqd, int32_t neq,
                                              uint64_t links_name, std::vector<int64_t>& count) {
  const size_t n = static_cast<size_t>(neq) + 1;
  if (g_keep.depth > 0 && links_name != 0 && g_keep.links == links_name && g_keep.neqd == neqd &&
      g_keep.neq == neq && g_keep.counts.size() == n)
    return g_keep.counts;
  count.assign(n, 0);
  // Elements by column: the rows p > c whose row holds column c.
  Scratch<int64_t> first(n + 1);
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
      g_keep.neq == neq && g_keep.counts.size() == n) {
    g_keep.links = links_name;
    return g_keep.counts;
  }
  for (size_t c = 1; c <= n; ++c) first[c] += first[c - 1];
  Scratch<int32_t> rows(static_cast<size_t>(first[n]));
  Scratch<int64_t> fill(n);
  std::copy(first.begin(), first.begin() + n, fill.begin());
  each_element([&](int32_t p, int32_t c) { rows[fill[c]++] = p; });
  // Elimination tree, columns taken in the order of elimination.
  Scratch<int32_t> parent(n), ancestor(n), mark(n);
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
    g_keep.counts.swap(count);
    g_keep.pattern = pattern;
    g_keep.links = links_name;
    g_keep.neqd = neqd;
    g_keep.neq = neq;
    return g_keep.counts;
  }
  return count;
}

// The largest trailing block neqd+1..P whose rows will end at least half
// full (so that eliminating it densely wastes at most half its arithmetic),
// or 0 when there is none of at least min_rows rows.
int32_t dense_tail_top(const Links& l, int32_t neqd, int32_t neq, uint64_t links_name) {
  if (neq - neqd < dense_limits.min_rows) return 0;
  std::vector<int64_t> own;
  const std::vector<int64_t>* counted = nullptr;
  try {
    counted = &factor_row_counts(l, neqd, neq, links_name, own);
  } catch (const std::bad_alloc&) {
    return 0;  // the linked rows do without
  }
  const std::vector<int64_t>& count = *counted;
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

#if AIREML_WIDE_KERNELS
namespace {
// The batch's storage is held over the passes of a fit, else let go.
void release_batched_updates() {
  if (g_keep.depth == 0) g_quads.release();
}
}  // namespace
#endif

AbsorptionScope::~AbsorptionScope() {
  if (--g_keep.depth == 0) {
#if AIREML_WIDE_KERNELS
    g_quads.release();
#endif
    HugePageVector<double>().swap(g_keep.dense);
    std::vector<int64_t>().swap(g_keep.counts);
    g_keep.links = 0;
    g_keep.tail_links = 0;
    std::vector<int32_t>().swap(g_keep.tail_nodes);
    std::vector<int64_t>().swap(g_keep.tail_ends);
    release_kept_order();
    release_inverse_layout();
    release_selected_inverse_walks();
    release_kept_wv_rows();
  }
}

bool passes_kept() { return g_keep.depth > 0; }

HugePageVector<double>& dense_block_storage(HugePageVector<double>& own, size_t n) {
  return g_keep.depth == 0 || n > kKeptDense ? own : g_keep.dense;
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

namespace {

// What the steps of one absorption share: its arguments (see k7vxxa_), the
// store's views, the base tolerance, the snapshot mode, the top of the
// pivot-row stack and the dense trailing block.
// Sparse pivot rows whose updates of the dense block are held back at most.
constexpr int32_t kHeldRows = 4;

struct Absorption {
  double* ssp;
  int32_t* links;
  int64_t NCAP;
  int64_t& LX;
  int32_t neqd;
  int64_t LSSP;
  int32_t neq, nfact;
  const int32_t* nlfact;
  int32_t* eqtable;
  int64_t rsbase;
  double& det;
  double* yssqu;
  int32_t* noeff;
  int32_t& nsing;
  double* soln;
  double* scratch;
  double* vsoln;
  double sigma2;
  const int32_t* draw;
  int32_t* marker;
  int32_t nit, variant;
  int32_t& nswap;
  int32_t reorder;
  int32_t& ifault;
  int32_t debug, unit;

  double* values;  // the node values, ssp + LSSP
  Values v;
  Links l;
  Links eqt;

  double tau = 0.0;  // base tolerance of a pivot
  // Snapshot mode: the position whose elimination takes the next snapshot
  // and its term.
  bool snapshots = false;
  int32_t boundary = 0, snapterm = 0;
  int64_t TOP = 0;  // top of the pivot-row stack
  DenseTail tail{};  // the trailing block when it is eliminated densely
  uint64_t links_name = 0;  // the kept ordering's name of the links (0: not kept)
  // Pivots of the dense block whose updates the rows below them have not
  // yet taken (with their pivots), highest first.
  std::vector<int32_t> pending{};
  std::vector<double> pending_pivot{};
  // Pivots of the dense block whose updates the dense rows 2..neqd have not
  // yet taken (with their pivots), highest first; their rows stay in the
  // block while it is held.
  std::vector<int32_t> dense_pending{};
  std::vector<double> dense_pending_pivot{};
  // Pivots of the dense rows whose updates the dense rows 2..stale have not
  // yet taken (with their pivots), highest first.
  std::vector<int32_t> pivots{};
  std::vector<double> pivot_values{};
  int32_t stale = 0;
  int32_t moves = 0;     // equations moved below a partner
  // The sparse pivot rows whose updates of the dense block are held back
  // (see apply_held_rows), oldest first: each one's len stack cells end at
  // start, its pivot is d.
  struct HeldRow {
    int64_t start, len;
    double d;
  };
  HeldRow held[kHeldRows];
  int32_t nheld = 0, firstheld = 0;
  int64_t progress = 0;  // LX at which the next progress line is written

  double& A(int64_t i, int64_t j) const { return ssp[eqstore::packed(i, j) - 1]; }
  int32_t& rowstart(int64_t p) const { return l.next(rsbase + p); }
  int32_t term(int32_t t) const { return std::abs(t) <= nfact ? std::abs(t) : 0; }
};

void apply_held_rows(Absorption& s, int64_t pushed = 0);

// Pending pivots (of the dense block, for its rows and for the dense rows,
// and of the dense rows) are applied in blocks of this many.

void flush_dense_pending(Absorption& s);
void flush_pivots(Absorption& s);

// The dense rows take every pending update: before they are read in another
// order, and when the elimination ends or stops.
void flush_dense_rows(Absorption& s) {
  flush_dense_pending(s);
  flush_pivots(s);
}

// The position being eliminated: its model equation e and term t, element
// (1, 1) before the step, and how its pivot d came out.
struct Pivot {
  int32_t p, e, t;
  double a11;
  bool singular;       // marked singular in an earlier iteration
  bool fresh = false;  // a singularity first found now
  double d = 0.0;
};

// What the elimination does after a step of position p.
enum class Next {
  proceed,   // the step goes on with p
  position,  // p is done: on to p - 1
  again,     // another equation now stands at p: eliminate p again
  singular,  // p is singular
  stop       // a fault: the call ends
};

// A dense row i is left alone by the pivot row p when its multiplier m is
// at most tau and the change it would make to the row, m a_pi on the
// diagonal, is at most tau times the row's tolerance (tau^2 |a_ii|): small
// both absolutely and relative to the row's own size, so that a row of a
// small-scale column still takes its update.
inline bool negligible(double tau, double m, double api, double rowtol) {
  return std::fabs(m) <= tau && std::fabs(m * api) <= tau * rowtol;
}

// Snapshot mode: the marker block asks for the partly absorbed dense block
// at the end of each dense term, from the last term wholly in the block.
void set_up_snapshots(Absorption& s) {
  s.snapshots = s.marker != nullptr && s.marker[0] == kMarkerBlock && k7vkam2_ != nullptr;
  if (!s.snapshots) return;
  int64_t count = s.neq;
  int32_t t = s.nfact;
  while (t >= 1 && count > s.neqd) count -= s.nlfact[--t];
  int32_t k = t;
  if (k >= 1 && s.nlfact[k - 1] == 0) --k;
  for (int64_t w = 0; w < int64_t(k) * k; ++w) s.marker[w] = 0;
  s.marker[1] = k;
  s.boundary = static_cast<int32_t>(count);
  s.snapterm = k;
}

inline void snapshot(Absorption& s, int32_t p) {
  if (!(s.snapshots && s.boundary >= 1 && p == s.boundary)) return;
  flush_dense_rows(s);
  k7vkam2_(s.ssp, s.marker, s.values, s.neqd, s.boundary, s.snapterm, s.det, s.nlfact, s.LSSP,
             s.vsoln);
}

// The sparse rows into the elimination order, and every position's
// tolerance from its diagonal.  False on a fault.
bool into_order_with_tolerances(Absorption& s) {
  const Values v = s.v;
  const Links l = s.l;
  if (s.neq > s.neqd) {
    if (const int32_t fault =
            into_elimination_order(s.values, s.links, s.LX, s.neqd, s.neq, s.eqtable,
                                   g_keep.depth > 0, &s.links_name)) {
      k7vflt_(s.ifault, fault);
      return false;
    }
    // A row's diagonal is its last node, which the ordering leaves listed.
    const int32_t* last = s.links + 2 * s.LX + 1;  // last node of row p: last[2(p-1)]
    for (int32_t p = s.neqd + 1; p <= s.neq; ++p) {
      double d = 0.0;
      const int64_t h = p - s.neqd;
      if (l.next(h) > 0) {
        const int64_t g = last[2 * int64_t(p - 1)];
        if (l.col(g) == p) d = v(g);
      }
      s.vsoln[p - 1] = pivot_tolerance(s.tau, d);
    }
    if (s.debug && s.LX / s.neq > 50) unit_write(s.unit, " SSP reordered\n");
  }
  for (int32_t p = 2; p <= s.neqd && p <= s.neq; ++p)
    s.vsoln[p - 1] = pivot_tolerance(s.tau, s.A(p, p));
  return true;
}

void clear_totals(Absorption& s) {
  s.det = 0.0;
  for (int32_t t = 0; t < s.nfact; ++t) {
    s.yssqu[t] = 0.0;
    s.noeff[t] = 0;
  }
  s.nswap = 0;
  s.TOP = s.NCAP;
}

// When the rows at the end of the order will fill in to a mostly full
// block, that block is dense from the start: the rows eliminated before it
// update its rows in place instead of walking them.  Its rows leave the
// node store: their nodes are freed for the compaction and their headers
// lead nowhere.
void take_dense_tail(Absorption& s) {
  if (s.neq <= s.neqd) return;
  const Links l = s.l;
  const int32_t neqd = s.neqd;
  const int64_t nh = s.neq - neqd;
  const int32_t P = dense_tail_top(l, neqd, s.neq, s.links_name);
  if (P > 0 &&
      s.tail.take(s.v, l, neqd, P, std::min<int64_t>(s.TOP, s.NCAP - s.neq), nh, s.links_name))
    while (s.LX > nh && l.col(s.LX) == 0) --s.LX;
}

// Exchanges dense positions p and k < p: rows and columns of the packed
// block up to p, and their tolerances.  The rows above p, already
// eliminated, exchange their columns p and k too, so that every stored
// pivot row names its columns by the positions the equations end in (the
// back-substitution and every later reader of the factor rely on it).
void denswap(Absorption& s, int32_t p, int32_t k) {
  for (int32_t j = 1; j < k; ++j) std::swap(s.A(p, j), s.A(k, j));
  for (int32_t j = k + 1; j < p; ++j) std::swap(s.A(p, j), s.A(j, k));
  std::swap(s.A(p, p), s.A(k, k));
  for (int32_t i = p + 1; i <= s.neqd && i <= s.neq; ++i) std::swap(s.A(i, p), s.A(i, k));
  std::swap(s.vsoln[p - 1], s.vsoln[k - 1]);
  const int32_t tp = s.eqt.word(1, s.eqt.word(2, p)), tk = s.eqt.word(1, s.eqt.word(2, k));
  if (std::abs(tp) != std::abs(tk))
    unit_write(7, " Notice: Unlikely swap of equations %d %d %g %g\n", p, k, s.A(p, p),
               s.A(k, k));
}

// Puts rows neqd+1..p of the dense block back into the node store (for an
// equation move, which works on linked rows).  False when they do not fit.
bool tail_to_nodes(Absorption& s, int32_t p) {
  apply_held_rows(s);
  DenseTail& tail = s.tail;
  const Values v = s.v;
  const Links l = s.l;
  const int32_t neqd = s.neqd;
  int64_t total = 0;
  for (int32_t r = neqd + 1; r <= p; ++r) total += tail.count(r);
  const int64_t room = std::min<int64_t>(s.TOP, s.NCAP - s.neq);
  if (s.LX + total >= room &&
      k7vllp_(s.values, s.links, s.LX, neqd, s.neq, room - total, s.debug, s.unit) != 0)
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
        k7vlld_(s.values, s.links, s.LX, last, c, x[c - 1]);
        last = s.LX;
      }
    });
    if (last == 0) l.next(h) = -1;
  }
  return true;
}

// Row c of the dense block takes the updates of the pending pivots, in
// their order as it would have one by one, eight rows at a time in one pass.
void bring_up_to_date(DenseTail& tail, const std::vector<int32_t>& pending,
                      const std::vector<double>& pending_pivot, int32_t c) {
  PivotRows to(tail.row(c), c);
  for (size_t i = 0; i < pending.size(); ++i) {
    const int32_t q = pending[i];
    const double mq = tail.row(q)[c - 1] / pending_pivot[i];
    if (std::fabs(mq) < 1e-18) continue;
    tail.merge(c, q);
    to.add(tail.row(q), mq);
  }
  to.finish();
}

// What rows c..c + R - 1 of the dense block (R even) take of the pending
// pivots (at most kPendingBlock): the pivot rows, each row's multipliers
// (gathered first, then divided side by side, so that the divisions do not
// wait on the tests), the pivots each takes as bits (those whose multiplier
// is not negligible), and the structure of those pivots merged into each
// row, two neighbouring rows at a time.
template <int R>
struct TakenPivots {
  const double* x[kPendingBlock];
  double m[R][kPendingBlock];
  PivotBits take[R] = {};

  TakenPivots(DenseTail& tail, const std::vector<int32_t>& pending,
              const std::vector<double>& pending_pivot, int32_t c) {
    static_assert(R % 2 == 0, "rows in pairs");
    const size_t count = pending.size();
    for (size_t i = 0; i < count; ++i) {
      const double* row = tail.row(pending[i]);  // above c + R - 1: holds columns c..c + R - 1
      x[i] = row;
      for (int r = 0; r < R; ++r) m[r][i] = row[c - 1 + r];
    }
    for (int r = 0; r < R; r += 2)
      divide_two(m[r], m[r + 1], pending_pivot.data(), static_cast<int32_t>(count));
    for (size_t i = 0; i < count; ++i)
      for (int r = 0; r < R; ++r) take[r] |= PivotBits(!(std::fabs(m[r][i]) < 1e-18)) << i;
    for (int r = 0; r < R; r += 2) {
      const PivotBits both = take[r] & take[r + 1];
      each_bit(both, [&](int i) { tail.merge_two(c + r, pending[i]); });
      each_bit(take[r] & ~both, [&](int i) { tail.merge(c + r, pending[i]); });
      each_bit(take[r + 1] & ~both, [&](int i) { tail.merge(c + r + 1, pending[i]); });
    }
  }
};

// Rows c and c + 1 of the dense block take the updates of the pending
// pivots, each as bring_up_to_date alone, sharing the passes over the pivot
// rows when both take the same pivots.
void bring_two_up_to_date(DenseTail& tail, const std::vector<int32_t>& pending,
                          const std::vector<double>& pending_pivot, int32_t c) {
  if (pending.size() > kPendingBlock) {
    bring_up_to_date(tail, pending, pending_pivot, c);
    bring_up_to_date(tail, pending, pending_pivot, c + 1);
    return;
  }
  const TakenPivots<2> t(tail, pending, pending_pivot, c);
  pivots_to_two_rows(tail.row(c), c, tail.row(c + 1), c + 1, t.x, t.m[0], t.m[1], t.take[0],
                     t.take[1]);
}

// Rows c..c + 3 of the dense block take the updates of the pending pivots,
// each as bring_up_to_date alone: on the widest units the four rows share
// the passes over the pivot rows when they all take the same pivots;
// otherwise each two neighbouring rows share them when both take the same
// pivots.
void bring_four_up_to_date(DenseTail& tail, const std::vector<int32_t>& pending,
                           const std::vector<double>& pending_pivot, int32_t c) {
  if (pending.size() > kPendingBlock) {
    for (int32_t r = c; r < c + 4; ++r) bring_up_to_date(tail, pending, pending_pivot, r);
    return;
  }
  const TakenPivots<4> t(tail, pending, pending_pivot, c);
  const double* const* x = t.x;
  const auto& m = t.m;
  const PivotBits* take = t.take;
#if AIREML_WIDE_KERNELS
  if (vector_units::widest() && take[0] == take[1] && take[0] == take[2] &&
      take[0] == take[3]) {
    double* const to[4] = {tail.row(c), tail.row(c + 1), tail.row(c + 2), tail.row(c + 3)};
    PivotRowQuad rows(to, c);
    each_bit(take[0], [&](int i) {
      const double mi[4] = {m[0][i], m[1][i], m[2][i], m[3][i]};
      rows.add(x[i], mi);
    });
    rows.finish();
    return;
  }
#endif
  for (int r = 0; r < 4; r += 2)
    pivots_to_two_rows(tail.row(c + r), c + r, tail.row(c + r + 1), c + r + 1, x, m[r],
                       m[r + 1], take[r], take[r + 1]);
}

// Rows neqd+1..from of the dense block take the pending pivots' updates
// (in the order they lie in memory: each row's updates are its own), four
// neighbouring rows at a time, then two, then one.
void flush_pending(Absorption& s, int32_t from) {
  if (s.pending.empty()) return;
  int32_t c = s.neqd + 1;
  for (; c + 3 <= from; c += 4) bring_four_up_to_date(s.tail, s.pending, s.pending_pivot, c);
  for (; c < from; c += 2) bring_two_up_to_date(s.tail, s.pending, s.pending_pivot, c);
  if (c == from) bring_up_to_date(s.tail, s.pending, s.pending_pivot, c);
  run_batched_updates();
  s.pending.clear();
  s.pending_pivot.clear();
}

// The multiplier of dense row c for the pending pivot q of the dense block
// (its pivot d): 0 when the row passes it by, as its row lacks column c or
// the multiplier is negligible.
inline double dense_multiplier(DenseTail& tail, int32_t q, double d, int32_t c) {
  if (!tail.has(q, c)) return 0.0;
  const double mq = tail.row(q)[c - 1] / d;
  return std::fabs(mq) < 1e-18 ? 0.0 : mq;
}

// Dense row c takes the updates of the pending pivots of the dense block, in
// their order as it would have one by one, eight pivot rows at a time in one
// pass.
void dense_pending_to_row(Absorption& s, int32_t c) {
  const std::vector<int32_t>& pending = s.dense_pending;
  PivotRows to(&s.A(c, 1), c);
  for (size_t i = 0; i < pending.size(); ++i) {
    const double mq = dense_multiplier(s.tail, pending[i], s.dense_pending_pivot[i], c);
    if (mq != 0.0) to.add(s.tail.row(pending[i]), mq);
  }
  to.finish();
}

// Dense rows c and c + 1 take the same updates, each as
// dense_pending_to_row alone, sharing the passes over the pivot rows when
// both take the same pivots.
void dense_pending_to_two_rows(Absorption& s, int32_t c) {
  const std::vector<int32_t>& pending = s.dense_pending;
  const size_t count = pending.size();
  if (count > kPendingBlock) {
    dense_pending_to_row(s, c);
    dense_pending_to_row(s, c + 1);
    return;
  }
  const double* x[kPendingBlock];
  double m_a[kPendingBlock], m_b[kPendingBlock];
  PivotBits take_a = 0, take_b = 0;
  for (size_t i = 0; i < count; ++i) {
    x[i] = s.tail.row(pending[i]);
    m_a[i] = dense_multiplier(s.tail, pending[i], s.dense_pending_pivot[i], c);
    m_b[i] = dense_multiplier(s.tail, pending[i], s.dense_pending_pivot[i], c + 1);
    take_a |= PivotBits(m_a[i] != 0.0) << i;
    take_b |= PivotBits(m_b[i] != 0.0) << i;
  }
  pivots_to_two_rows(&s.A(c, 1), c, &s.A(c + 1, 1), c + 1, x, m_a, m_b, take_a, take_b);
}

// Four neighbouring rows c..c + 3 of a packed block take up to
// kPendingBlock pivot rows x[i], row r with the multipliers m[r][i] of the
// pivots whose bit i is set in take[r], each row as it would alone: on the
// widest units the four rows share the passes over the pivot rows when they
// all take the same pivots; otherwise each two neighbouring rows share them
// when both take the same pivots.  to[r]: row c + r (c + r elements).
void pivots_to_four_rows(double* const to[4], int32_t c, const double* const* x,
                         const double (*m)[kPendingBlock], const PivotBits* take) {
#if AIREML_WIDE_KERNELS
  if (vector_units::widest() && take[0] == take[1] && take[0] == take[2] &&
      take[0] == take[3]) {
    PivotRowQuad rows(to, c);
    each_bit(take[0], [&](int i) {
      const double mi[4] = {m[0][i], m[1][i], m[2][i], m[3][i]};
      rows.add(x[i], mi);
    });
    rows.finish();
    return;
  }
#endif
  for (int r = 0; r < 4; r += 2)
    pivots_to_two_rows(to[r], c + r, to[r + 1], c + r + 1, x, m[r], m[r + 1], take[r],
                       take[r + 1]);
}

// Dense rows c..c + 3 take the same updates, each as dense_pending_to_row
// alone.
void dense_pending_to_four_rows(Absorption& s, int32_t c) {
  const std::vector<int32_t>& pending = s.dense_pending;
  const size_t count = pending.size();
  if (count > kPendingBlock) {
    for (int32_t r = c; r < c + 4; ++r) dense_pending_to_row(s, r);
    return;
  }
  const double* x[kPendingBlock];
  double m[4][kPendingBlock];
  PivotBits take[4] = {};
  for (size_t i = 0; i < count; ++i) {
    x[i] = s.tail.row(pending[i]);
    for (int r = 0; r < 4; ++r) {
      m[r][i] = dense_multiplier(s.tail, pending[i], s.dense_pending_pivot[i], c + r);
      take[r] |= PivotBits(m[r][i] != 0.0) << i;
    }
  }
  double* const to[4] = {&s.A(c, 1), &s.A(c + 1, 1), &s.A(c + 2, 1), &s.A(c + 3, 1)};
  pivots_to_four_rows(to, c, x, m, take);
}

// Dense rows 2..neqd take the updates of the pending pivots of the dense
// block (those whose row holds the dense row's column and whose multiplier
// is not negligible), four neighbouring rows at a time, then two.  Done
// before anything else reads or writes the dense rows, and before the block
// is let go.
void flush_dense_pending(Absorption& s) {
  if (s.dense_pending.empty()) return;
  const int32_t last = std::min(s.neqd, s.neq);
  int32_t c = 2;
  for (; c + 3 <= last; c += 4) dense_pending_to_four_rows(s, c);
  for (; c < last; c += 2) dense_pending_to_two_rows(s, c);
  if (c == last) dense_pending_to_row(s, c);
  run_batched_updates();
  s.dense_pending.clear();
  s.dense_pending_pivot.clear();
}

// Diagonal of the row at a position not yet eliminated (0 when it has none).
double diagonal(Absorption& s, int32_t k) {
  if (s.tail.active && k <= s.tail.top) {
    apply_held_rows(s);
    return s.tail.has(k, k) ? s.tail.row(k)[k - 1] : 0.0;
  }
  int64_t g = k - s.neqd;
  if (s.l.next(g) == -1) return 0.0;
  while (s.l.next(g) > 0) g = s.l.next(g);
  return s.l.col(g) == k ? s.v(g) : 0.0;
}

// Where an equation whose pivot is (nearly) zero can go instead: a lower
// position whose row carries its large element, or any lower row with a
// large diagonal; 0 when it is singular.  `elements(f)` calls f(column,
// value) along the row from its diagonal towards its start until f
// returns true; `count` is the number of elements.
template <class Elements>
int32_t partner_search(Absorption& s, int32_t p, int64_t count, Elements&& elements) {
  if (count <= 1) return 0;
  const int32_t neqd = s.neqd;
  const double tau = s.tau;
  const double big = 100.0 * tau;
  bool large = false;
  int32_t found = -1;
  elements([&](int32_t c, double a) {
    if (c >= p || std::fabs(a) <= big) return false;
    if (c <= neqd) {
      found = 0;
    } else if (std::fabs(diagonal(s, c)) >= tau) {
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
    if (k < p && std::fabs(diagonal(s, k)) > big) return k;
  for (int32_t k = k0 + 1; k < p; ++k)
    if (std::fabs(diagonal(s, k)) > big) return k;
  k7verror_(kLagrangian, 2, sizeof(kLagrangian) - 1);
  return 0;
}

// The partner of p from its pushed row at stack cells top+1 (diagonal) ..
// start.
int32_t partner(Absorption& s, int32_t p, int64_t start, int64_t top) {
  const Values v = s.v;
  const Links l = s.l;
  return partner_search(s, p, start - top, [&](auto&& f) {
    for (int64_t k = top + 1; k <= start; ++k)
      if (f(l.col(k), v(k))) return;
  });
}

// The partner of p from its row of the dense block.
int32_t tail_partner(Absorption& s, int32_t p, int64_t count) {
  DenseTail& tail = s.tail;
  const double* R = tail.row(p);
  return partner_search(s, p, count, [&](auto&& f) {
    for (int32_t c = p - 1; c >= 1; --c)
      if (tail.has(p, c) && f(c, R[c - 1])) return;
  });
}

// The accepted pivot d of position p, of term t.
inline void accept_pivot(Absorption& s, int32_t p, int32_t t, double d) {
  s.det += std::log(std::fabs(d));
  if (s.term(t)) ++s.noeff[s.term(t) - 1];
  s.vsoln[p - 1] = 1.0 / d;
}

// The sum of squares a pivot of term t removed from element (1, 1), a11
// before it.
inline void add_sum_of_squares(Absorption& s, int32_t t, double a11) {
  if (s.term(t)) s.yssqu[s.term(t) - 1] += a11 - s.A(1, 1);
}

// With debug on, a progress line each time LX passes the next threshold.
inline void report_progress(Absorption& s, int32_t p) {
  if (s.debug && s.LX > s.progress) {
    char line[96];
    const int len = std::snprintf(line, sizeof line, "XXA absorbing: EQN,NEQ,%%LEX %d %d %lld",
                                  p, s.neq, (long long)(100 * s.LX / s.NCAP));
    k7vtme_(s.unit, line, len);
    s.progress += std::max<int64_t>(200000, s.NCAP / 10);
  }
}

// Dense block rows below the pivot row p of the block (held in R, pivot d)
// take its update: element (1, 1) now, dense rows 2..neqd and rows of the
// block with the next pivots, in blocks (flush_dense_pending,
// flush_pending).  False (fault 496) when a row of the block lacks its
// diagonal.
bool update_from_tail_row(Absorption& s, int32_t p, const double* R, double d) {
  DenseTail& tail = s.tail;
  const int32_t neqd = s.neqd;
  if (neqd >= 1 && tail.has(p, 1)) {
    const double m = R[0] / d;
    if (std::fabs(m) >= 1e-18) s.A(1, 1) -= m * R[0];
  }
  // Only a row of the block that was empty can lack its diagonal.
  bool short_row = false;
  for (const int32_t c : tail.empty_rows()) {
    if (c >= p) break;
    if (c <= neqd || !tail.has(p, c)) continue;
    if (std::fabs(R[c - 1] / d) >= 1e-18 && !tail.has(c, c)) {
      short_row = true;
      break;
    }
  }
  if (short_row) {
    k7vflt_(s.ifault, 496);
    return false;
  }
  if (neqd >= 2) {
    s.dense_pending.push_back(p);
    s.dense_pending_pivot.push_back(d);
  }
  s.pending.push_back(p);
  s.pending_pivot.push_back(d);
  if (s.dense_pending.size() >= kPendingBlock || p - 1 == neqd) flush_dense_pending(s);
  if (s.pending.size() >= kPendingBlock || p - 1 == neqd) flush_pending(s, p - 1);
  return true;
}

// A position of the dense trailing block: its row, brought up to date, is
// pushed onto the stack from the block; a small pivot moves the equation,
// the block going back to linked rows for the rest.
Next eliminate_tail_row(Absorption& s, Pivot& x) {
  apply_held_rows(s);
  DenseTail& tail = s.tail;
  const int32_t p = x.p;
  if (!s.pending.empty()) bring_up_to_date(tail, s.pending, s.pending_pivot, p);
  const int32_t start = static_cast<int32_t>(s.TOP);
  const double* R = tail.row(p);
  const int64_t count = tail.count(p);
  const int32_t last = tail.last(p);  // the row's last column: its pivot, as pushed
  if (last > 0) x.d = R[last - 1];
  const double d = x.d;
  if (!x.singular && std::fabs(d) < s.tau && s.moves < s.neq) flush_pending(s, p - 1);
  if (!x.singular && std::fabs(d) < s.tau && s.moves < s.neq && tail_partner(s, p, count) > 0) {
    // The equation has to move: back to linked rows for the rest.
    flush_dense_pending(s);
    if (!tail_to_nodes(s, p)) {
      k7vflt_(s.ifault, 495);
      return Next::stop;
    }
    tail.release();
    return Next::again;
  }
  // Room on the stack as for a linked row (k7vxil_): the row holds at most p
  // elements.
  if (s.LX > s.TOP) {
    k7vflt_(s.ifault, 666 + 497);
    return Next::stop;
  }
  if (s.LX > s.TOP - p &&
      k7vllp_(s.values, s.links, s.LX, s.neqd, s.neq, s.TOP - p, s.debug, s.unit) != 0) {
    k7vflt_(s.ifault, 667 + 497);
    return Next::stop;
  }
  const Values v = s.v;
  const Links l = s.l;
  int64_t TOP = s.TOP;
  const uint64_t* b = tail.bits(p);
  for (int64_t w = 0; w < tail.words(); ++w) {
    const int32_t c0 = static_cast<int32_t>(64 * w + 1);
    if (b[w] == ~uint64_t(0)) {  // 64 columns in a row
      for (int32_t i = 0; i < 64; ++i) {
        l.col(TOP - i) = c0 + i;
        v(TOP - i) = R[c0 - 1 + i];
      }
      TOP -= 64;
      continue;
    }
    for (uint64_t y = b[w]; y != 0; y &= y - 1) {
      const int32_t c = c0 + __builtin_ctzll(y);
      l.col(TOP) = c;
      v(TOP) = R[c - 1];
      --TOP;
    }
  }
  s.TOP = TOP;
  s.rowstart(p) = start;
  if (!x.singular && std::fabs(d) <= s.vsoln[p - 1]) x.fresh = true;
  if (x.singular || x.fresh) return Next::singular;
  accept_pivot(s, p, x.t, d);
  if (!update_from_tail_row(s, p, R, d)) return Next::stop;
  add_sum_of_squares(s, x.t, x.a11);
  return Next::position;
}

// A small pivot of a linked row pushed at stack cells TOP+1..start: the
// equation moves below a partner and the equation that now stands at p is
// eliminated instead.  Next::proceed when there is no partner.
Next move_equation(Absorption& s, const Pivot& x, int32_t start) {
  const int32_t p = x.p;
  const int32_t to = partner(s, p, start, s.TOP);
  if (to > 0 && s.tail.active) {  // moves work on linked rows only
    flush_dense_pending(s);
    if (!tail_to_nodes(s, s.tail.top)) {
      k7vflt_(s.ifault, 495);
      return Next::stop;
    }
    s.tail.release();
  }
  if (to <= 0) return Next::proceed;
  const int64_t len = start - s.TOP;
  const int64_t room = std::min<int64_t>(start, s.NCAP - s.neq);
  if (s.LX + len >= room &&
      k7vllp_(s.values, s.links, s.LX, s.neqd, s.neq, room - len, s.debug, s.unit) != 0) {
    k7vflt_(s.ifault, 495);
    return Next::stop;
  }
  int32_t fault = 0;
  k7vxmp_(s.values, s.links, s.LX, s.TOP, s.neqd, start, p, to, s.NCAP, s.eqtable, s.vsoln,
          s.debug, fault, s.unit);
  if (fault != 0) {
    k7vflt_(s.ifault, fault);
    return Next::stop;
  }
  if (s.debug && s.moves <= 50)
    unit_write(s.unit, " Equation %d [position %d] moved to %d\n", x.e, p, to);
  ++s.moves;
  return Next::again;
}

// The held sparse pivot rows' updates of the dense block.  A sparse row
// updates the block's elements only once the next kHeldRows rows are pushed:
// the elements a pushed row (stack cells ..pushed; 0: none) will update,
// scattered through the block, are asked for first, so that they arrive
// while the rows before it are applied and pivoted.  Rows are applied in
// their order, so each element takes their updates in that order.  With a
// row pushed, the oldest row is applied when kHeldRows are held; without,
// all are: whatever reads the block's elements, or eliminates its rows,
// does that first.
void apply_held_rows(Absorption& s, int64_t pushed) {
  DenseTail& tail = s.tail;
  const Values v = s.v;
  const Links l = s.l;
  if (pushed > 0 && tail.active) {
    for (int64_t j = 0, len = pushed - s.TOP; j + 1 < len; ++j) {
      const int32_t c = l.col(pushed - j);
      if (c <= s.neqd || c > tail.top) continue;
      const double* to = tail.row(c);
      for (int64_t k = 0; k <= j; ++k) __builtin_prefetch(to + l.col(pushed - k) - 1, 1);
    }
  }
  const int32_t keep = pushed > 0 ? kHeldRows - 1 : 0;
  while (s.nheld > keep) {
    const Absorption::HeldRow r = s.held[s.firstheld];
    s.firstheld = (s.firstheld + 1) % kHeldRows;
    --s.nheld;
    for (int64_t j = 0; j + 1 < r.len; ++j) {
      const int64_t pos = r.start - j;
      const int32_t c = l.col(pos);
      if (c <= s.neqd || c > tail.top) continue;
      const double m = v(pos) / r.d;
      if (std::fabs(m) < 1e-18) continue;
      double* to = tail.row(c);
      for (int64_t k = 0; k <= j; ++k) to[l.col(r.start - k) - 1] -= m * v(r.start - k);
    }
  }
}

// The rows of the columns of the pivot row pushed at stack cells
// TOP+1..start (pivot d) take its update: dense rows, rows of the dense
// block (held, see apply_held_rows), and linked rows with fill-in.  False on
// a fault.
bool update_from_sparse_row(Absorption& s, int64_t start, double d) {
  double* const ssp = s.ssp;
  double* const values = s.values;
  int32_t* const links = s.links;
  const Values v = s.v;
  const Links l = s.l;
  const int32_t neqd = s.neqd, neq = s.neq;
  const int64_t TOP = s.TOP, NCAP = s.NCAP;
  int64_t& LX = s.LX;
  DenseTail& tail = s.tail;
  auto A = [ssp](int64_t i, int64_t j) -> double& { return ssp[eqstore::packed(i, j) - 1]; };
  const int64_t len = start - TOP;  // the diagonal is element len - 1
  // The linked rows to be updated are scattered through memory: their first
  // elements are asked for at once, before the updates walk them one by one.
  for (int64_t j = 0; j + 1 < len; ++j) {
    const int32_t c = l.col(start - j);
    if (c <= neqd || (tail.active && c <= tail.top)) continue;
    __builtin_prefetch(&l.col(c - neqd), 1);
    __builtin_prefetch(&v(c - neqd), 1);
  }
  bool held = false;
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
        k7vflt_(s.ifault, 496);
        return false;
      }
      for (int64_t k = 0; k <= j; ++k) tail.set(c, l.col(start - k));
      held = true;
      continue;
    }
    // Fill-in stays below the stack and below the per-equation tables.
    const int64_t room = TOP < NCAP - neq ? TOP : NCAP - neq;
    if (LX + j >= room) {
      const int64_t limit = room - j - 1;
      if (k7vllp_(values, links, LX, neqd, neq, limit, s.debug, s.unit) != 0) {
        k7vflt_(s.ifault, 495);
        return false;
      }
    }
    int32_t count = static_cast<int32_t>(LX);
    int32_t cursor = c - neqd;
    k7vllrs_(values, links, count, cursor, &v(pos), &l.col(pos), -m, static_cast<int32_t>(j));
    LX = count;
    if (cursor == -99) {
      k7vflt_(s.ifault, 496);
      return false;
    }
  }
  if (held) {
    if (s.nheld >= kHeldRows) apply_held_rows(s);  // room is made as the row is pushed
    s.held[(s.firstheld + s.nheld) % kHeldRows] = {start, len, d};
    ++s.nheld;
  }
  return true;
}

// A sparse position: its linked row is pushed onto the stack; a small pivot
// moves the equation, a row closed at its start is dropped, an accepted
// pivot updates the rows of its columns.
Next eliminate_sparse_row(Absorption& s, Pivot& x) {
  const int32_t p = x.p;
  int32_t start = 0, fault = 0;
  x.d = k7vxil_(s.values, s.links, s.LX, s.TOP, s.neqd, s.neq, start, p, s.debug, fault, s.unit);
  const double d = x.d;
  s.rowstart(p) = start;
  if (fault != 0) {
    k7vflt_(s.ifault, fault + 497);
    return Next::stop;
  }
  apply_held_rows(s, start);
  if (!x.singular && std::fabs(d) < s.tau && s.moves < s.neq) {
    const Next moved = move_equation(s, x, start);
    if (moved != Next::proceed) return moved;
  }
  if (!x.singular && std::fabs(d) <= s.vsoln[p - 1]) x.fresh = true;
  if (x.singular || x.fresh) return Next::singular;
  if (s.l.col(start) == 0) {  // dropped equation
    s.eqt.word(1, x.e) = 0;
    s.soln[p - 1] = 0.0;
    s.vsoln[p - 1] = 0.0;
    return Next::position;
  }
  accept_pivot(s, p, x.t, d);
  if (!update_from_sparse_row(s, start, d)) return Next::stop;
  if (s.LX >= s.NCAP) {
    k7vflt_(s.ifault, 100000 + p);
    return Next::stop;
  }
  add_sum_of_squares(s, x.t, x.a11);
  return Next::position;
}

// A partner for the small pivot of dense position p: a lower position from
// k down to neqd/2 with a large element in row p and a sound diagonal; 0
// when there is none.  k moves past the partner.
int32_t dense_partner(const Absorption& s, int32_t p, int32_t& k) {
  if (p <= s.neqd / 2) return 0;
  for (; k >= s.neqd / 2 && k >= 2; --k) {
    const double apk = std::fabs(s.A(p, k));
    if (apk > s.vsoln[k - 1] && apk > static_cast<double>(0.001f) && s.A(k, k) > s.tau)
      return k--;
  }
  return 0;
}

// Dense rows 2..p-1 take the update of the pivot row p (pivot d) at once.
void update_dense_rows(Absorption& s, int32_t p, double d) {
  double* const ssp = s.ssp;
  const double* const vsoln = s.vsoln;
  const double tau = s.tau;
  auto A = [ssp](int64_t i, int64_t j) -> double& { return ssp[eqstore::packed(i, j) - 1]; };
  if (s.variant >= 2) {
    // Rows already at or below their tolerance are cleared first.
    for (int32_t i = p - 1; i >= 2; --i) {
      if (s.eqt.word(1, s.eqt.word(2, i)) == 0 || A(i, i) > vsoln[i - 1]) break;
      for (int32_t j = 1; j < i; ++j) A(i, j) = 0.0;
    }
  }
  for (int32_t i = 2; i < p; ++i) {
    const double m = A(p, i) / d;
    if (negligible(tau, m, A(p, i), vsoln[i - 1])) continue;
    for (int32_t j = 1; j <= i; ++j) A(i, j) -= m * A(p, j);
  }
}

// Dense row i takes the updates of the pending pivots of the dense rows, in
// their order as it would have one by one (those not negligible for it),
// eight pivot rows at a time in one pass.
void pivots_to_row(Absorption& s, int32_t i) {
  double* const ssp = s.ssp;
  const double tau = s.tau;
  const double rowtol = s.vsoln[i - 1];
  PivotRows to(&ssp[eqstore::packed(i, 1) - 1], i);
  for (size_t k = 0; k < s.pivots.size(); ++k) {
    const double* R = &ssp[eqstore::packed(s.pivots[k], 1) - 1];
    const double mq = R[i - 1] / s.pivot_values[k];
    if (negligible(tau, mq, R[i - 1], rowtol)) continue;
    to.add(R, mq);
  }
  to.finish();
}

// Dense row p, about to be the pivot row, takes the pending pivots' updates.
void pivots_to_pivot_row(Absorption& s, int32_t p) {
  if (s.pivots.empty() || p > s.stale) return;
  pivots_to_row(s, p);
  s.stale = p - 1;
}

// Dense rows i..i + 3 take the pending pivots' updates, each as
// pivots_to_row alone, sharing the passes over the pivot rows.
void pivots_to_four_rows(Absorption& s, int32_t i) {
  const size_t count = s.pivots.size();
  if (count > kPendingBlock) {
    for (int32_t r = i; r < i + 4; ++r) pivots_to_row(s, r);
    return;
  }
  double* const ssp = s.ssp;
  const double tau = s.tau;
  const double* x[kPendingBlock];
  double m[4][kPendingBlock];
  PivotBits take[4] = {};
  for (size_t k = 0; k < count; ++k) {
    const double* R = &ssp[eqstore::packed(s.pivots[k], 1) - 1];
    x[k] = R;
    for (int r = 0; r < 4; ++r) {
      m[r][k] = R[i - 1 + r] / s.pivot_values[k];
      if (!negligible(tau, m[r][k], R[i - 1 + r], s.vsoln[i - 1 + r])) take[r] |= PivotBits(1) << k;
    }
  }
  double* const to[4] = {&ssp[eqstore::packed(i, 1) - 1], &ssp[eqstore::packed(i + 1, 1) - 1],
                         &ssp[eqstore::packed(i + 2, 1) - 1], &ssp[eqstore::packed(i + 3, 1) - 1]};
  pivots_to_four_rows(to, i, x, m, take);
}

// Dense rows 2..stale take the pending pivots' updates, in one pass, four
// neighbouring rows at a time.  Done before anything reads or writes the
// rows in another order.
void flush_pivots(Absorption& s) {
  if (s.pivots.empty()) return;
  int32_t i = 2;
  for (; i + 3 <= s.stale; i += 4) pivots_to_four_rows(s, i);
  for (; i <= s.stale; ++i) pivots_to_row(s, i);
  run_batched_updates();
  s.pivots.clear();
  s.pivot_values.clear();
  s.stale = 0;
}

// Dense rows 2..p-1 take the update of the pivot row p (pivot d): with the
// next pivots, in blocks, unless rows are cleared first (variant >= 2).
void update_or_delay(Absorption& s, int32_t p, double d) {
  if (s.variant >= 2) {
    update_dense_rows(s, p, d);
    return;
  }
  s.pivots.push_back(p);
  s.pivot_values.push_back(d);
  s.stale = p - 1;
  if (s.pivots.size() >= kPendingBlock) flush_pivots(s);
}

// A dense position not marked singular.  A dense exchange made in an
// earlier iteration is repeated, and its pivot is tested like any other; a
// small pivot is exchanged with a partner's.
Next eliminate_dense_row(Absorption& s, Pivot& x) {
  const int32_t p = x.p;
  if (x.e < p) {
    flush_pivots(s);
    denswap(s, p, x.e);
    ++s.nswap;
  } else {
    pivots_to_pivot_row(s, p);
  }
  double d = s.A(p, p);
  int32_t k = p - 1;
  while (std::fabs(d) <= s.vsoln[p - 1]) {
    flush_pivots(s);  // the partner search and the exchange read the rows below
    const int32_t partner = dense_partner(s, p, k);
    if (partner == 0) {
      x.fresh = true;
      break;
    }
    denswap(s, p, partner);
    std::swap(s.eqt.word(2, p), s.eqt.word(2, partner));
    ++s.nswap;
    d = s.A(p, p);
  }
  x.d = d;
  if (x.fresh) return Next::singular;
  const int32_t te = s.eqt.word(1, s.eqt.word(2, p));
  accept_pivot(s, p, te, d);
  snapshot(s, p);
  const double ap1 = s.A(p, 1);
  s.A(1, 1) -= ap1 * ap1 / d;
  update_or_delay(s, p, d);
  add_sum_of_squares(s, te, x.a11);
  return Next::position;
}

// A singular position: a singularity found now marks its equation (with a
// warning from the second iteration on unless the order was rebuilt).
void mark_singular(Absorption& s, const Pivot& x) {
  const int32_t p = x.p;
  flush_pivots(s);
  if (x.fresh) {
    const int32_t es = s.eqt.word(2, p);
    if (s.eqt.word(1, es) > 0) s.eqt.word(1, es) = -s.eqt.word(1, es);
    if (s.nit > 1 && !s.reorder) k7verror_(kNewSingularity, 2, sizeof(kNewSingularity) - 1);
    if (s.debug && x.d != 0.0)
      unit_write(19, "K7VXXA Extra singularity %d %d %g %g %g\n", es, p, x.d, s.vsoln[p - 1],
                 s.tau);
  }
  ++s.nsing;
  s.soln[p - 1] = 0.0;
  s.vsoln[p - 1] = 0.0;
  snapshot(s, p);
}

// Eliminates positions neq down to 2.  False on a fault.
bool eliminate(Absorption& s) {
  for (int32_t p = s.neq; p >= 2; --p) {
    if ((p & 15) == 0 && k7vintr_() != 0 && k7vflt_(s.ifault, kInterruptFault)) {
      flush_dense_rows(s);
      return false;
    }
    report_progress(s, p);
    const int32_t e = s.eqt.word(2, p);
    const int32_t t = s.eqt.word(1, e);
    Pivot x{p, e, t, s.A(1, 1), t < 0};
    Next next = Next::singular;
    const bool tail_row = p > s.neqd && s.tail.active && p <= s.tail.top;
    if (!tail_row) flush_dense_pending(s);  // past the block: the dense rows are read
    if (tail_row)
      next = eliminate_tail_row(s, x);
    else if (p > s.neqd)
      next = eliminate_sparse_row(s, x);
    else if (!x.singular)
      next = eliminate_dense_row(s, x);
    if (next == Next::stop) {
      flush_dense_rows(s);
      return false;
    }
    if (next == Next::again) ++p;
    if (next == Next::singular) mark_singular(s, x);
  }
  flush_dense_rows(s);
  if (s.boundary == 1) snapshot(s, 1);
  if (s.debug && s.moves > 0) unit_write(s.unit, " %d equations reordered\n", s.moves);
  return true;
}

// Back-substitution in position order.  Dense columns of the sparse rows
// are model equations; dposition gives their current dense position.
// Random-draw mode: alongside the solutions, draws of the equations of model
// numbers draw[0]+1 .. draw[1] in soln(neq+1..).
void back_substitute(Absorption& s) {
  const int32_t neqd = s.neqd, neq = s.neq;
  double* const soln = s.soln;
  const double* const vsoln = s.vsoln;
  if (neqd >= 1 && neqd <= neq) s.rowstart(neqd) = static_cast<int32_t>(s.TOP);
  double* dposition = s.scratch;
  for (int32_t q = 1; q <= neqd && q <= neq; ++q) dposition[s.eqt.word(2, q) - 1] = q;
  const BackRow back_row{s.ssp, s.v, s.l, s.rsbase, neqd, s.TOP, dposition};
  const bool drawing = s.draw[0] >= 1;
  double* drawn = soln + neq;
  if (drawing)
    for (int32_t p = 1; p <= neq; ++p) drawn[p - 1] = 0.0;
  for (int32_t p = 2; p <= neq; ++p) {
    if (vsoln[p - 1] == 0.0) {
      soln[p - 1] = 0.0;
      continue;
    }
    const double r0 = back_row(p, soln, true);
    const double r = drawing ? back_row(p, drawn, false) : 0.0;
    soln[p - 1] = r0 * vsoln[p - 1];
    const int32_t e = s.eqt.word(2, p);
    if (drawing && e > s.draw[0] && e <= s.draw[1]) {
      const double var = vsoln[p - 1];
      drawn[p - 1] = r * var + (var > 0.0 ? k7vnrv_(s.sigma2) * std::sqrt(var) : 0.0);
      if (s.debug && (e == s.draw[0] + 1 || e == s.draw[1]))
        unit_write(19, " IMPxdwx %d %d %g\n", e, p, drawn[p - 1]);
    }
  }
}

}  // namespace

void k7vxxa_(double* ssp, int32_t* links, const int64_t& NCAP, int64_t& LX,
             const int32_t& neqd, const int64_t& LSSP, const int32_t& neq,
             const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int64_t& rsbase, double& det, double* yssqu, int32_t* noeff,
             int32_t& nsing, double* soln, double* scratch, double* vsoln,
             const double& sigma2, const int32_t* draw, int32_t* marker,
             const int32_t& nit, const int32_t* tolopt, const int32_t& variant,
             int32_t& nswap, const int32_t& reorder, int32_t& ifault,
             const int32_t& debug, const int32_t& unit) {
  nsing = 0;
  // The per-equation tables at the top of the store and the scratch above LX
  // must fit before anything is written.
  if (!equation_store_fits(NCAP, neq, neqd) || LX + neq > NCAP - neq || rsbase != NCAP - neq) {
    k7verror_(kTooLarge, 3, sizeof(kTooLarge) - 1);
    k7vflt_(ifault, 6);
    return;
  }
  Absorption s{ssp,    links,  NCAP,  LX,     neqd,   LSSP,   neq,     nfact,
               nlfact, eqtable, rsbase, det,  yssqu,  noeff,  nsing,   soln,
               scratch, vsoln, sigma2, draw,  marker, nit,    variant, nswap,
               reorder, ifault, debug, unit,  ssp + LSSP, Values{ssp + LSSP}, Links{links},
               Links{eqtable}};
  s.tau = base_tolerance(tolopt, nit);
  set_up_snapshots(s);
  if (!into_order_with_tolerances(s)) return;
  clear_totals(s);
  s.progress = 3 * std::max<int64_t>(100000, NCAP / 20);
  take_dense_tail(s);
  const bool done = eliminate(s);
  release_batched_updates();
  if (!done) return;
  back_substitute(s);
  k7vxxi_(soln, scratch, eqtable, neq);
  if (s.draw[0] >= 1) k7vxxi_(soln + neq, scratch, eqtable, neq);
}

bool remove_response_shift(double* ssp, int32_t* links, int64_t NCAP, int32_t neqd, int64_t LSSP,
                           int32_t neq, int32_t nfact, const int32_t* eqtable,
                           const double* vsoln, double* yssqu, double* soln, double* scratch,
                           int32_t q, double c) {
  return remove_response_shifts(ssp, links, NCAP, neqd, LSSP, neq, nfact, eqtable, vsoln, yssqu,
                                soln, scratch, &q, &c, 1);
}

bool remove_response_shifts(double* ssp, int32_t* links, int64_t NCAP, int32_t neqd, int64_t LSSP,
                            int32_t neq, int32_t nfact, const int32_t* eqtable,
                            const double* vsoln, double* yssqu, double* soln, double* scratch,
                            const int32_t* qs, const double* cs, int32_t nq) {
  Values v{ssp + LSSP};
  Links l{links};
  Links eqt{const_cast<int32_t*>(eqtable)};
  const int64_t rsbase = NCAP - neq;
  auto A = [&](int64_t i, int64_t j) -> double& { return ssp[eqstore::packed(i, j) - 1]; };
  auto rowstart = [&](int64_t p) -> int32_t& { return l.next(rsbase + p); };
  auto term = [&](int32_t t) { return std::abs(t) <= nfact ? std::abs(t) : 0; };
  // Each equation's position in the dense elimination order, checked for
  // all of them before anything changes.
  std::vector<int32_t> pqs(static_cast<std::size_t>(std::max(nq, 0)), 0);
  std::vector<char> taken(pqs.size(), 0);
  for (int32_t k = 0; k < nq; ++k) {
    const int32_t q = qs[k];
    if (q < 2 || q > neqd || q > neq) return false;
    int32_t pq = 0;
    for (int32_t p = 2; p <= neqd && p <= neq; ++p)
      if (eqt.word(2, p) == q) pq = p;
    if (pq == 0) return false;
    taken[static_cast<std::size_t>(k)] = vsoln[pq - 1] != 0.0;
    if (!taken[static_cast<std::size_t>(k)] && pq != 2) return false;
    pqs[static_cast<std::size_t>(k)] = pq;
  }
  // A sparse row's cells: the pivot cell (column p) at rowstart(p-1)+1 up to
  // its start at rowstart(p), the response cell (column 1) there when it has
  // one; dense columns are named by their model equation.
  auto sparse_cells = [&](int32_t p, int32_t q, int64_t& resp, int64_t& colq) {
    resp = colq = 0;
    const int64_t top = rowstart(p), bottom = rowstart(p - 1);
    if (top <= bottom || l.col(top) == 0) return;
    if (l.col(top) == 1) resp = top;
    for (int64_t k = top; k > bottom; --k)
      if (l.col(k) == q) colq = k;
  };
  for (int32_t k = 0; k < nq; ++k)
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      int64_t resp = 0, colq = 0;
      sparse_cells(p, qs[k], resp, colq);
      if (colq > 0 && v(colq) != 0.0 && resp == 0) return false;
    }
  auto put = [&](int32_t p, double& r, double add) {
    const double old = r;
    r += add;
    const int32_t t = term(eqt.word(1, eqt.word(2, p)));
    if (t >= 1 && vsoln[p - 1] != 0.0) yssqu[t - 1] += (r * r - old * old) * vsoln[p - 1];
  };
  for (int32_t k = 0; k < nq; ++k) {
    const int32_t q = qs[k], pq = pqs[static_cast<std::size_t>(k)];
    const double c = cs[k];
    if (c == 0.0) continue;
    if (taken[static_cast<std::size_t>(k)]) put(pq, A(pq, 1), c * A(pq, pq));
    for (int32_t p = pq + 1; p <= neqd && p <= neq; ++p) put(p, A(p, 1), c * A(p, pq));
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      int64_t resp = 0, colq = 0;
      sparse_cells(p, q, resp, colq);
      if (colq > 0 && resp > 0) put(p, v(resp), c * v(colq));
    }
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

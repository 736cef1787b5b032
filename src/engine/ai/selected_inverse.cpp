// Inverse of the absorbed equations on the pattern of their factor (selected
// inversion), and the re-indexing of its sparse rows by equation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_detail.h"
#include "equations/equations.h"
#include "services/large_buffer.h"
#include "services/scratch_arrays.h"
#include "services/shared_copies.h"
#include "services/services.h"
#include "unfused_arithmetic.h"
#if AIREML_WIDE_KERNELS
#include <immintrin.h>
#endif

namespace aidetail {

int64_t leading_block_limit = 5792;
int64_t leading_group_order = 2048;
int64_t leading_span_elements = 256;
int64_t dense_sums_span = 1024;

namespace {
// The square copy of the dense block's inverse: from this order, and up to
// this many doubles (1 Gb).
constexpr int32_t kSquareMin = 32;
constexpr int64_t kSquareMax = int64_t{1} << 27;
// Doubles in a cache line: the leading copy's rows and the work vectors of
// its groups start on one, so that the kernels' vectors, which step through
// them from element 0 together, each lie on a single line.
constexpr int64_t kLine = 8;
}  // namespace

namespace {

constexpr double kSmall = 1.000000013351432e-10;

// The inverse over the dense equations 2..neqd and the leading sparse
// positions p0..last, as a lower triangle by rows, each row from the start
// of a cache line (row_offset).  On crossed designs the rows eliminated last
// (the lowest sparse positions) are nearly complete: there the inverse is
// formed on this dense copy with contiguous loops and written back into the
// rows' cells, and the positions above read it by index instead of walking
// the long rows.  Elements a row does not hold are 0 in the copy (the ends
// of the rows' lines too), as they contribute nothing when read from the
// rows.
struct LeadingBlock {
  int32_t neqd = 0, nd = 0, p0 = 0, last = 0;  // last < p0: no block
  HugePageVector<double> own;  // the copy when not in the storage kept over the passes
  double* z = nullptr;      // the copy

  bool holds(int32_t m) const { return m >= p0 && m <= last; }
  // Index in the copy of a column 2..neqd (dense, by equation) or p0..last.
  int64_t index(int32_t c) const { return c <= neqd ? c - 2 : int64_t(nd) + (c - p0); }
  double* row(int64_t i) const { return z + row_offset(i); }
  // Row i's place: rows 8q .. 8q + 7 take 8(q + 1) doubles each.
  static int64_t row_offset(int64_t i) {
    const int64_t q = i / kLine, r = i % kLine;
    return kLine * (q + 1) * (kLine / 2 * q + r);
  }

  // z points into `own` or the kept storage: a copy would share the original's.
  LeadingBlock() = default;
  LeadingBlock(LeadingBlock&&) = default;
  LeadingBlock& operator=(LeadingBlock&&) = default;
  LeadingBlock(const LeadingBlock&) = delete;
  LeadingBlock& operator=(const LeadingBlock&) = delete;
};

// The first element from p on that starts a cache line (p holds doubles, so
// at most kLine - 1 on).
inline double* on_line(double* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p) / sizeof(double);
  return p + (kLine - static_cast<int64_t>(at % kLine)) % kLine;
}

// Off-diagonal cells of the stored row of sparse position k when the row has
// the regular shape (an optional response cell at the row start, then
// strictly increasing columns 2..k-1, the pivot cell with column k); -1
// otherwise.
int64_t regular_row(const Store& s, int32_t k) {
  const int64_t top = s.rowstart(k), pivot = s.rowstart(k - 1) + 1;
  if (top <= 0 || pivot < 1 || top < pivot || s.col(pivot) != k) return -1;
  const int64_t first = s.col(top) == 1 ? top - 1 : top;
  int32_t prev = 1;
  for (int64_t c = first; c > pivot; --c) {
    const int32_t q = s.col(c);
    if (q <= prev || q >= k) return -1;
    prev = q;
  }
  return first - pivot;
}

// Chooses the leading positions whose rows are nearly complete (a row at
// least half full, the rows so far at least four fifths full), bounded by
// leading_block_limit, and allocates their copy.  No block when the rows are
// sparse from the start, a row is irregular, or the copy cannot be had.
LeadingBlock leading_block(const Store& s, int32_t p0) {
  LeadingBlock b;
  b.neqd = s.neqd;
  b.nd = std::max(s.neqd - 1, 0);
  b.p0 = p0;
  b.last = p0 - 1;
  if (b.nd >= leading_block_limit) return b;
  int64_t cells = 0, possible = 0;
  for (int32_t k = p0; k <= s.neq && b.nd + (k - p0) < leading_block_limit; ++k) {
    const int64_t n = regular_row(s, k);
    if (n < 0) break;
    const int64_t full = int64_t(b.nd) + (k - p0);
    cells += n;
    possible += full;
    if (2 * cells < possible) break;
    if (2 * n >= full && 5 * cells >= 4 * possible) b.last = k;
  }
  if (b.last < p0) return b;
  const int64_t n = int64_t(b.nd) + (b.last - p0 + 1);
  try {
    // Room for the rows and for the start of the first on a line.
    const size_t cells = static_cast<size_t>(LeadingBlock::row_offset(n) + kLine);
    HugePageVector<double>& z = dense_block_storage(b.own, cells);
    assign_zeros(z, cells);
    b.z = on_line(z.data());
  } catch (const std::bad_alloc&) {
    b.last = p0 - 1;
    return b;
  }
  return b;
}

// y(0..l-1) += wl r(0..l-1) and returns the sum of w(j) r(j), j < l.
KERNEL_BODY double axpy_dot_body(double* __restrict y, const double* __restrict r,
                                 const double* __restrict w, double wl, int64_t l) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  int64_t j = 0;
  for (; j + 4 <= l; j += 4) {
    y[j] += wl * r[j];
    y[j + 1] += wl * r[j + 1];
    y[j + 2] += wl * r[j + 2];
    y[j + 3] += wl * r[j + 3];
    a0 += w[j] * r[j];
    a1 += w[j + 1] * r[j + 1];
    a2 += w[j + 2] * r[j + 2];
    a3 += w[j + 3] * r[j + 3];
  }
  for (; j < l; ++j) {
    y[j] += wl * r[j];
    a0 += w[j] * r[j];
  }
  return (a0 + a1) + (a2 + a3);
}
PLAIN_AND_WIDE(double, axpy_dot, (double* __restrict y, const double* __restrict r,
                                   const double* __restrict w, double wl, int64_t l),
               (y, r, w, wl, l))

// Two consecutive doubles as one value: element-wise arithmetic, each lane
// exactly as the scalar operation.  Loaded and stored by memcpy (any
// alignment) inside the kernel only, so that no value of it crosses a call.
typedef double Pair __attribute__((vector_size(16)));

// The elements of take_four's rows from J on, each row alone, from the
// partial sums (elements j = 0, 1, 2, 3 mod 4) of its product below J.
KERNEL_BODY void finish_four(double* __restrict y, const double* __restrict w,
                             const double* const r[4], const int64_t* l, const double* wl,
                             int64_t J, const double (&sums)[4][4]) {
  for (int k = 0; k < 4; ++k) {
    const double* rk = r[k];
    const double wk = wl[k];
    double s[4] = {sums[k][0], sums[k][1], sums[k][2], sums[k][3]};
    int64_t j = J;
    for (; j + 4 <= l[k]; j += 4)
      for (int t = 0; t < 4; ++t) {
        y[j + t] += wk * rk[j + t];
        s[t] += w[j + t] * rk[j + t];
      }
    for (; j < l[k]; ++j) {
      y[j] += wk * rk[j];
      s[0] += w[j] * rk[j];
    }
    y[l[k]] += ((s[0] + s[1]) + (s[2] + s[3])) + wk * rk[l[k]];
  }
}

// Four rows l(0) < .. < l(3) of the copy, r(0..3), taken one after the
// other as axpy_dot would take them, y(l(k)) += w'r(k) + wl(k) r(k)(l(k)),
// in one pass over the elements below l(0): each element of y is read and
// written once for the four, with the same operations in the same order
// (the four partial sums of a product hold the elements j = 0, 1, 2, 3
// mod 4, as in axpy_dot: lanes 0 and 1 of lo(k), lanes 0 and 1 of hi(k)).
VECTOR_KERNEL
void take_four_pairs(double* __restrict y, const double* __restrict w, const double* const r[4],
                     const int64_t* l) {
  const double wl[4] = {w[l[0]], w[l[1]], w[l[2]], w[l[3]]};
  const Pair W0 = {wl[0], wl[0]}, W1 = {wl[1], wl[1]}, W2 = {wl[2], wl[2]},
             W3 = {wl[3], wl[3]};
  const double *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3];
  Pair lo0 = {0.0, 0.0}, lo1 = lo0, lo2 = lo0, lo3 = lo0;
  Pair hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
  const int64_t J = l[0] & ~int64_t(3);
  for (int64_t j = 0; j < J; j += 4) {
    Pair v, u, x;
    std::memcpy(&u, w + j, sizeof u);
    std::memcpy(&v, y + j, sizeof v);
    std::memcpy(&x, r0 + j, sizeof x);
    v += W0 * x;
    lo0 += u * x;
    std::memcpy(&x, r1 + j, sizeof x);
    v += W1 * x;
    lo1 += u * x;
    std::memcpy(&x, r2 + j, sizeof x);
    v += W2 * x;
    lo2 += u * x;
    std::memcpy(&x, r3 + j, sizeof x);
    v += W3 * x;
    lo3 += u * x;
    std::memcpy(y + j, &v, sizeof v);
    std::memcpy(&u, w + j + 2, sizeof u);
    std::memcpy(&v, y + j + 2, sizeof v);
    std::memcpy(&x, r0 + j + 2, sizeof x);
    v += W0 * x;
    hi0 += u * x;
    std::memcpy(&x, r1 + j + 2, sizeof x);
    v += W1 * x;
    hi1 += u * x;
    std::memcpy(&x, r2 + j + 2, sizeof x);
    v += W2 * x;
    hi2 += u * x;
    std::memcpy(&x, r3 + j + 2, sizeof x);
    v += W3 * x;
    hi3 += u * x;
    std::memcpy(y + j + 2, &v, sizeof v);
  }
  const Pair lo[4] = {lo0, lo1, lo2, lo3}, hi[4] = {hi0, hi1, hi2, hi3};
  double sums[4][4];
  for (int k = 0; k < 4; ++k) {
    sums[k][0] = lo[k][0];
    sums[k][1] = lo[k][1];
    sums[k][2] = hi[k][0];
    sums[k][3] = hi[k][1];
  }
  finish_four(y, w, r, l, wl, J, sums);
}

#if AIREML_WIDE_KERNELS
typedef double Quad __attribute__((vector_size(32)));

// x in every lane.
template <class V>
KERNEL_BODY V splat(double x) {
  V v;
  for (int t = 0; t < int(sizeof(V) / sizeof(double)); ++t) v[t] = x;
  return v;
}

// finish_four from the four-wide sums of the elements below J (lane t: the
// elements j = t mod 4, J a multiple of 4): each row's elements from J on in
// four-wide steps while four remain, the last ones (fewer than four) into
// lane 0, as finish_four takes them.
KERNEL_BODY void finish_four(double* __restrict y, const double* __restrict w,
                             const double* const r[4], const int64_t* l, const double* wl,
                             int64_t J, const Quad (&a)[4]) {
  for (int k = 0; k < 4; ++k) {
    const double* rk = r[k];
    const double wk = wl[k];
    const Quad W = splat<Quad>(wk);
    Quad sum = a[k];
    int64_t j = J;
    for (; j + 4 <= l[k]; j += 4) {
      Quad yj, x, u;
      std::memcpy(&yj, y + j, sizeof yj);
      std::memcpy(&x, rk + j, sizeof x);
      std::memcpy(&u, w + j, sizeof u);
      yj += W * x;
      sum += u * x;
      std::memcpy(y + j, &yj, sizeof yj);
    }
    double s0 = sum[0];
    for (; j < l[k]; ++j) {
      y[j] += wk * rk[j];
      s0 += w[j] * rk[j];
    }
    y[l[k]] += ((s0 + sum[1]) + (sum[2] + sum[3])) + wk * rk[l[k]];
  }
}

// take_four on the wider vector units: one four-wide sum per row holds the
// elements j = 0, 1, 2, 3 mod 4 in its lanes, as lo and hi do above.
WIDE_KERNEL
void take_four_quads(double* __restrict y, const double* __restrict w, const double* const r[4],
                     const int64_t* l) {
  const double wl[4] = {w[l[0]], w[l[1]], w[l[2]], w[l[3]]};
  const Quad W0 = {wl[0], wl[0], wl[0], wl[0]}, W1 = {wl[1], wl[1], wl[1], wl[1]},
             W2 = {wl[2], wl[2], wl[2], wl[2]}, W3 = {wl[3], wl[3], wl[3], wl[3]};
  const double *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3];
  Quad a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
  const int64_t J = l[0] & ~int64_t(3);
  for (int64_t j = 0; j < J; j += 4) {
    Quad v, u, x;
    std::memcpy(&u, w + j, sizeof u);
    std::memcpy(&v, y + j, sizeof v);
    std::memcpy(&x, r0 + j, sizeof x);
    v += W0 * x;
    a0 += u * x;
    std::memcpy(&x, r1 + j, sizeof x);
    v += W1 * x;
    a1 += u * x;
    std::memcpy(&x, r2 + j, sizeof x);
    v += W2 * x;
    a2 += u * x;
    std::memcpy(&x, r3 + j, sizeof x);
    v += W3 * x;
    a3 += u * x;
    std::memcpy(y + j, &v, sizeof v);
  }
  const Quad a[4] = {a0, a1, a2, a3};
  finish_four(y, w, r, l, wl, J, a);
}
#endif

inline void take_four(double* __restrict y, const double* __restrict w, const double* const r[4],
                      const int64_t* l) {
#if AIREML_WIDE_KERNELS
  if (vector_units::wide()) return take_four_quads(y, w, r, l);
#endif
  take_four_pairs(y, w, r, l);
}

#if AIREML_WIDE_KERNELS
typedef double Oct __attribute__((vector_size(64)));

// sum += p, four elements.
KERNEL_BODY void add_into(Quad& sum, const Quad& p) { sum += p; }

// sum += the two halves of p, the lower first: as two steps of four add them.
KERNEL_BODY void add_into(Quad& sum, const Oct& p) {
  Quad lo, hi;
  std::memcpy(&lo, &p, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&p) + sizeof lo, sizeof hi);
  sum += lo;
  sum += hi;
}

// One step of the elements j.. (a vector V of them) of a row of the group
// (y, w) over the four rows of the copy (their elements x): y += W(k) x(k)
// and a(k) += w x(k), k in order, as take_four_quads takes them.
template <class V>
KERNEL_BODY void row_step(double* __restrict y, const double* __restrict w, int64_t j,
                          const V (&W)[4], const V (&x)[4], Quad (&a)[4]) {
  V wj, yj;
  std::memcpy(&wj, w + j, sizeof wj);
  std::memcpy(&yj, y + j, sizeof yj);
  for (int k = 0; k < 4; ++k) {
    yj += W[k] * x[k];
    add_into(a[k], wj * x[k]);
  }
  std::memcpy(y + j, &yj, sizeof yj);
}

// take_four for two rows of the group, (y, w) and (v, u), with the same four
// rows of the copy, in steps of vectors V: each row's elements and sums take
// the operations of take_four alone, in the same order, while each element
// of the copy's rows is read once for both.  The elements from the last
// whole step on are finished four at a time, as take_four_quads finishes its
// last ones.
template <class V>
KERNEL_BODY void take_four_two_body(double* __restrict y, const double* __restrict w,
                                    double* __restrict v, const double* __restrict u,
                                    const double* const r[4], const int64_t* l) {
  constexpr int64_t L = sizeof(V) / sizeof(double);
  const double wl[4] = {w[l[0]], w[l[1]], w[l[2]], w[l[3]]};
  const double ul[4] = {u[l[0]], u[l[1]], u[l[2]], u[l[3]]};
  const V W[4] = {splat<V>(wl[0]), splat<V>(wl[1]), splat<V>(wl[2]), splat<V>(wl[3])};
  const V U[4] = {splat<V>(ul[0]), splat<V>(ul[1]), splat<V>(ul[2]), splat<V>(ul[3])};
  // The rows' addresses in registers: read through r, they would be read
  // again at every step.
  const double* const rk[4] = {r[0], r[1], r[2], r[3]};
  Quad a[4] = {}, b[4] = {};
  const int64_t J = l[0] & ~(L - 1);
  for (int64_t j = 0; j < J; j += L) {
    V x[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&x[k], rk[k] + j, sizeof x[k]);
    row_step(y, w, j, W, x, a);
    row_step(v, u, j, U, x, b);
  }
  finish_four(y, w, rk, l, wl, J, a);
  finish_four(v, u, rk, l, ul, J, b);
}

WIDE_KERNEL
void take_four_two_quads(double* __restrict y, const double* __restrict w, double* __restrict v,
                         const double* __restrict u, const double* const r[4], const int64_t* l) {
  take_four_two_body<Quad>(y, w, v, u, r, l);
}

WIDEST_KERNEL
void take_four_two_octs(double* __restrict y, const double* __restrict w, double* __restrict v,
                        const double* __restrict u, const double* const r[4], const int64_t* l) {
  take_four_two_body<Oct>(y, w, v, u, r, l);
}
#endif

// Two rows of the group taking the same four rows of the copy, each as
// take_four alone.
inline void take_four_two(double* __restrict y, const double* __restrict w, double* __restrict v,
                          const double* __restrict u, const double* const r[4],
                          const int64_t* l) {
#if AIREML_WIDE_KERNELS
  if (vector_units::widest()) return take_four_two_octs(y, w, v, u, r, l);
  if (vector_units::wide()) return take_four_two_quads(y, w, v, u, r, l);
#endif
  take_four_pairs(y, w, r, l);
  take_four_pairs(v, u, r, l);
}

#if AIREML_WIDE_KERNELS
// take_four for four rows of the group, (y(g), w(g)), with the same four rows
// of the copy, in steps of eight elements: each row's elements and sums take
// the operations of take_four alone, in the same order, while each element
// of the copy's rows is read once for the four rows.  A row's four-wide sums
// with two rows of the copy side by side, sum(g)(h) = (a(2h), a(2h + 1)):
// the products of the first four elements of a step with the two rows of the
// copy are added to them, then those of the last four, as add_into adds an
// eight-wide product's halves to one four-wide sum.  four_four_span takes
// the steps of the elements j0..j1-1 (multiples of 8, j1 <= l(0)) into the
// sums it is given; four_four_finish the elements from J = j1 on.
typedef Oct FourSums[4][2];

WIDEST_KERNEL
void four_four_span(double* const y[4], const double* const w[4], const double* const r[4],
                    const int64_t* l, int64_t j0, int64_t j1, FourSums& sums) {
  Oct W[4][4];
  double* yg[4];
  const double* wg[4];
  for (int g = 0; g < 4; ++g) {
    yg[g] = y[g];
    wg[g] = w[g];
    // One broadcast each (the element-wise splat compiles to a chain of
    // masked inserts here, paid again at every call).
    for (int k = 0; k < 4; ++k) W[g][k] = Oct(_mm512_set1_pd(wg[g][l[k]]));
  }
  const double* const rk[4] = {r[0], r[1], r[2], r[3]};
  Oct sum[4][2];
  for (int g = 0; g < 4; ++g) {
    sum[g][0] = sums[g][0];
    sum[g][1] = sums[g][1];
  }
  for (int64_t j = j0; j < j1; j += 8) {
    Oct x[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&x[k], rk[k] + j, sizeof x[k]);
    for (int g = 0; g < 4; ++g) {
      Oct yj;
      std::memcpy(&yj, yg[g] + j, sizeof yj);
      for (int k = 0; k < 4; ++k) yj += W[g][k] * x[k];
      std::memcpy(yg[g] + j, &yj, sizeof yj);
    }
    // (x(0), x(1)) and (x(2), x(3)) on the first four elements, then on the
    // last four.
    const Oct lo01 = __builtin_shufflevector(x[0], x[1], 0, 1, 2, 3, 8, 9, 10, 11);
    const Oct lo23 = __builtin_shufflevector(x[2], x[3], 0, 1, 2, 3, 8, 9, 10, 11);
    const Oct hi01 = __builtin_shufflevector(x[0], x[1], 4, 5, 6, 7, 12, 13, 14, 15);
    const Oct hi23 = __builtin_shufflevector(x[2], x[3], 4, 5, 6, 7, 12, 13, 14, 15);
    for (int g = 0; g < 4; ++g) {
      // Each half of w's step in both halves of a vector, loaded so (a
      // broadcast from memory takes a load, where a shuffle of registers
      // would take the arithmetic's units).
      const Oct wlo = Oct(_mm512_broadcast_f64x4(_mm256_loadu_pd(wg[g] + j)));
      const Oct whi = Oct(_mm512_broadcast_f64x4(_mm256_loadu_pd(wg[g] + j + 4)));
      sum[g][0] += wlo * lo01;
      sum[g][1] += wlo * lo23;
      sum[g][0] += whi * hi01;
      sum[g][1] += whi * hi23;
    }
  }
  for (int g = 0; g < 4; ++g) {
    sums[g][0] = sum[g][0];
    sums[g][1] = sum[g][1];
  }
}

WIDEST_KERNEL
void four_four_finish(double* const y[4], const double* const w[4], const double* const r[4],
                      const int64_t* l, int64_t J, const FourSums& sums) {
  for (int g = 0; g < 4; ++g) {
    const double wl[4] = {w[g][l[0]], w[g][l[1]], w[g][l[2]], w[g][l[3]]};
    Quad a[4];
    for (int k = 0; k < 4; ++k)
      std::memcpy(&a[k], reinterpret_cast<const char*>(&sums[g][k / 2]) + (k % 2) * sizeof(Quad),
                  sizeof(Quad));
    finish_four(y[g], w[g], r, l, wl, J, a);
  }
}

WIDEST_KERNEL
void take_four_four_octs(double* const y[4], const double* const w[4], const double* const r[4],
                         const int64_t* l) {
  FourSums sums = {};
  const int64_t J = l[0] & ~int64_t(7);
  four_four_span(y, w, r, l, 0, J, sums);
  four_four_finish(y, w, r, l, J, sums);
}
#endif

// Four rows of the group taking the same four rows of the copy, each as
// take_four alone.
inline void take_four_four(double* const y[4], const double* const w[4], const double* const r[4],
                           const int64_t* l) {
#if AIREML_WIDE_KERNELS
  if (vector_units::widest()) return take_four_four_octs(y, w, r, l);
#endif
  take_four_two(y[0], w[0], y[1], w[1], r, l);
  take_four_two(y[2], w[2], y[3], w[3], r, l);
}

// Rows of the leading block taken together: the rows of the copy already
// inverted are read once for all of them while they are in cache, instead of
// once for each.  Each row's products are formed in the order of its own
// cells (increasing columns), as one row alone would form them; a row of the
// group joins the products of the later ones as soon as it is inverted.
// A copy larger than the caches is read from memory once per group, so its
// groups are larger: kGroupRows rows, kSmallGroup while the copy's order is
// at most leading_group_order.
constexpr int32_t kGroupRows = 32;
constexpr int32_t kSmallGroup = 8;

struct BlockGroup {
  int64_t n = 0;              // length of the work vectors (the copy's order)
  int64_t stride = 0;         // n rounded up to whole cache lines
  std::vector<double> wk, y;  // a vector of length n for each row of the group
  double *w0 = nullptr, *y0 = nullptr;  // their first lines
  // holders[l]: the rows of the group taking part that hold index l of the
  // copy, bit g for row g; indices up to the group's last row.
  std::vector<uint32_t> holders;
  double* w(int32_t g) { return w0 + g * stride; }
  double* yv(int32_t g) { return y0 + g * stride; }
  void size(int32_t rows, int64_t order) {
    n = order;
    stride = (order + kLine - 1) / kLine * kLine;
    const size_t cells = static_cast<size_t>(rows * stride + kLine);
    wk.resize(cells);
    y.resize(cells);
    w0 = on_line(wk.data());
    y0 = on_line(y.data());
  }
};
static_assert(kGroupRows <= 32, "a row of the group is a bit of 32");

// Row g of the group takes row l of the copy: y(0..l-1) += w(l) r and
// y(l) += w'r + w(l) r(l).
inline void take_row(BlockGroup& G, int32_t g, const double* r, int64_t l) {
  double* y = G.yv(g);
  const double* wk = G.w(g);
  y[l] += axpy_dot(y, r, wk, wk[l], l) + wk[l] * r[l];
}

// Up to four rows l(0) < .. < l(nl - 1) of the copy that rows of a group take
// together.
struct CopyRun {
  int64_t ls[4];
  int32_t nl;
};

// Runs taken together by take_runs.  In a stretch of leading_span_elements
// elements, four rows of the group take all the runs before the next four:
// their elements stay in the first-level cache meanwhile, those of the runs
// in the second-level cache.
constexpr int32_t kSpanRuns = 8;

// Whether take_runs can be used here.
inline bool span_kernels() {
#if AIREML_WIDE_KERNELS
  return vector_units::widest();
#else
  return false;
#endif
}

// The runs u(0..n-1) of four rows of the copy (in increasing order), each
// held by exactly the rows `held` of the group, taken by those rows: the
// elements below the first run's first row stretch by stretch, each stretch
// taking all the runs in order, then each run's remaining elements and its
// end as take_four_four takes them.  Every row of the group takes each row
// of the copy as take_four alone does, in increasing order of the copy's
// rows, so each element of y takes the same operations in the same order.
void take_runs(const LeadingBlock& b, BlockGroup& G, const CopyRun* u, int32_t n,
               uint32_t held) {
#if AIREML_WIDE_KERNELS
  int32_t gs[kGroupRows];
  int32_t ng = 0;
  for (uint32_t rest = held; rest != 0; rest &= rest - 1) gs[ng++] = __builtin_ctz(rest);
  const int32_t nq = ng / 4;
  // The rows of the group beyond the last four: each run alone.
  const int32_t g0 = 4 * nq, left = ng - g0;
  for (int32_t k = 0; k < n && left > 0; ++k) {
    const int64_t* ls = u[k].ls;
    const double* r4[4] = {b.row(ls[0]), b.row(ls[1]), b.row(ls[2]), b.row(ls[3])};
    if (left >= 2)
      take_four_two(G.yv(gs[g0]), G.w(gs[g0]), G.yv(gs[g0 + 1]), G.w(gs[g0 + 1]), r4, ls);
    if (left % 2 == 1) take_four(G.yv(gs[ng - 1]), G.w(gs[ng - 1]), r4, ls);
  }
  if (nq == 0) return;
  FourSums sums[kSpanRuns][kGroupRows / 4] = {};
  double* ys[kGroupRows / 4][4];
  const double* ws[kGroupRows / 4][4];
  for (int32_t q = 0; q < nq; ++q)
    for (int t = 0; t < 4; ++t) {
      ys[q][t] = G.yv(gs[4 * q + t]);
      ws[q][t] = G.w(gs[4 * q + t]);
    }
  const double* r4[kSpanRuns][4];
  for (int32_t k = 0; k < n; ++k)
    for (int t = 0; t < 4; ++t) r4[k][t] = b.row(u[k].ls[t]);
  const int64_t J0 = u[0].ls[0] & ~int64_t(7);
  const int64_t span = std::max(leading_span_elements & ~int64_t(7), int64_t(8));
  for (int64_t j0 = 0; j0 < J0; j0 += span) {
    const int64_t j1 = std::min(j0 + span, J0);
    for (int32_t q = 0; q < nq; ++q)
      for (int32_t k = 0; k < n; ++k)
        four_four_span(ys[q], ws[q], r4[k], u[k].ls, j0, j1, sums[k][q]);
  }
  for (int32_t k = 0; k < n; ++k) {
    const int64_t J = u[k].ls[0] & ~int64_t(7);
    for (int32_t q = 0; q < nq; ++q) {
      four_four_span(ys[q], ws[q], r4[k], u[k].ls, J0, J, sums[k][q]);
      four_four_finish(ys[q], ws[q], r4[k], u[k].ls, J, sums[k][q]);
    }
  }
#else
  (void)b, (void)G, (void)u, (void)n, (void)held;
#endif
}

// Positions k0..k1 of the leading block: their inverse rows on the dense
// copy, then written back into their cells and vsoln.  A position whose
// equation takes no part keeps its cells; the copy gets them as they are, as
// the positions above read them.
void block_rows(const Store& s, LeadingBlock& b, int32_t k0, int32_t k1, double* vsoln,
                BlockGroup& G) {
  const int32_t m = k1 - k0 + 1;
  const int64_t i0 = b.index(k0);
  G.holders.assign(static_cast<size_t>(b.index(k1) + 1), 0);
  WorkSpan<uint32_t> holders(G.holders, "rows of the group holding each row of the copy");
  bool part[kGroupRows];
  for (int32_t g = 0; g < m; ++g) {
    const int32_t k = k0 + g;
    const int64_t i = b.index(k);
    const int64_t top = s.rowstart(k), pivot = s.rowstart(k - 1) + 1;
    int64_t first = top;
    part[g] = !s.no_part(s.eq_at(k));
    if (s.col(top) == 1) {
      if (part[g]) s.val(top) = 0.0;
      --first;
    }
    if (!part[g]) continue;
    const double D = vsoln[k - 1];
    double* w = G.w(g);
    std::fill(w, w + i, 0.0);
    std::fill(G.yv(g), G.yv(g) + i, 0.0);
    // A regular row's columns lie below its own, so each l < i.
    for (int64_t c = first; c > pivot; --c) {
      const int64_t l = b.index(s.col(c));
      holders[l] |= uint32_t{1} << g;
      w[l] = s.val(c) * D;
    }
  }
  // y = Zb w over the rows inverted before the group (Zb symmetric, stored
  // lower): each row of the copy is read once for every row of the group
  // holding it.  The rows of the copy some row of the group holds, in runs
  // of up to four; the rows holding all four take them in one pass, four or
  // two at a time, the others take theirs one by one.  Each row of the group
  // takes its rows of the copy in increasing order, whatever the runs.
  auto next_held = [&](int64_t l) {
    while (l < i0 && holders[l] == 0) ++l;
    return l;
  };
  auto take_run = [&](const CopyRun& u) {
    const int64_t* ls = u.ls;
    const int32_t nl = u.nl;
    const uint32_t all =
        nl == 4 ? holders[ls[0]] & holders[ls[1]] & holders[ls[2]] & holders[ls[3]] : 0;
    if (all != 0) {
      const double* r4[4] = {b.row(ls[0]), b.row(ls[1]), b.row(ls[2]), b.row(ls[3])};
      // Four rows at a time, then two, then one.
      double* ys[4];
      const double* ws[4];
      int32_t held = 0;  // rows waiting in ys, ws
      for (uint32_t rest = all; rest != 0; rest &= rest - 1) {
        const int32_t g = __builtin_ctz(rest);
        ys[held] = G.yv(g);
        ws[held] = G.w(g);
        if (++held == 4) {
          take_four_four(ys, ws, r4, ls);
          held = 0;
        }
      }
      if (held >= 2) take_four_two(ys[0], ws[0], ys[1], ws[1], r4, ls);
      if (held % 2 == 1) take_four(ys[held - 1], ws[held - 1], r4, ls);
    }
    for (int32_t q = 0; q < nl; ++q)
      for (uint32_t rest = holders[ls[q]] & ~all; rest != 0; rest &= rest - 1)
        take_row(G, __builtin_ctz(rest), b.row(ls[q]), ls[q]);
  };
  // Runs of four rows of the copy held by the same rows of the group are
  // gathered and taken together (take_runs), up to kSpanRuns of them.
  CopyRun runs[kSpanRuns];
  int32_t nruns = 0;
  uint32_t runs_holders = 0;
  auto take_gathered = [&]() {
    if (nruns == 1) take_run(runs[0]);
    if (nruns > 1) take_runs(b, G, runs, nruns, runs_holders);
    nruns = 0;
  };
  const bool gather = span_kernels();
  for (int64_t l = next_held(0); l < i0;) {
    CopyRun u;
    u.nl = 0;
    for (; u.nl < 4 && l < i0; ++u.nl, l = next_held(l + 1)) u.ls[u.nl] = l;
    const uint32_t h = holders[u.ls[0]];
    const bool same = gather && u.nl == 4 && holders[u.ls[1]] == h && holders[u.ls[2]] == h &&
                      holders[u.ls[3]] == h;
    if (same && nruns < kSpanRuns && (nruns == 0 || h == runs_holders)) {
      runs[nruns++] = u;
      runs_holders = h;
      continue;
    }
    take_gathered();
    if (same) {
      runs[nruns++] = u;
      runs_holders = h;
    } else {
      take_run(u);
    }
  }
  take_gathered();
  for (int32_t g = 0; g < m; ++g) {
    const int32_t k = k0 + g;
    const int64_t i = b.index(k);
    const int64_t top = s.rowstart(k), pivot = s.rowstart(k - 1) + 1;
    const int64_t first = s.col(top) == 1 ? top - 1 : top;
    double* zi = b.row(i);
    if (!part[g]) {
      for (int64_t c = first; c > pivot; --c) zi[b.index(s.col(c))] = s.val(c);
      zi[i] = s.val(pivot);
    } else {
      const double D = vsoln[k - 1];
      const double* wk = G.w(g);
      const double* y = G.yv(g);
      double zkk = D;
      for (int64_t c = first; c > pivot; --c) {
        const int64_t j = b.index(s.col(c));
        const double z = -y[j];
        zkk -= wk[j] * z;
        zi[j] = z;
        s.val(c) = z;
      }
      if (D == 0.0 || std::fabs(zkk / D) < kSmall) zkk = 0.0;
      zi[i] = zkk;
      s.val(pivot) = zkk;
      vsoln[k - 1] = zkk;
    }
    // The later rows of the group holding this one take it now.
    for (uint64_t rest = uint64_t{holders[i]} >> (g + 1); rest != 0; rest &= rest - 1)
      take_row(G, g + 1 + __builtin_ctzll(rest), zi, i);
  }
}

// Rows of the dense block's inverse taken kDenseGroup at a time: the sums of
// a group's rows over the rows of the square finished before the group are
// formed in one pass over them, each row of the square read once for the
// whole group instead of once for each of its rows.  The square is larger
// than the caches: the larger the group, the fewer times it is read.
constexpr int32_t kDenseGroup = 32;
constexpr int32_t kDenseSums = 4;  // rows of the square taken side by side

// z(i, g) -= wt(q, g) r(i)(q) for q = 0..n-1 in increasing q, i < MR, for
// the NV * L lanes g = off, off + 1, .. of the group (wt by q, the group's
// weights side by side), from z = 0, or from z = out when go_on (the sums
// carried on from earlier terms); out gets z(i, g) at i * kDenseGroup + g.
// Vectors V of L lanes, each lane the scalar operation.
template <int MR, typename V, int NV>
KERNEL_BODY void group_sums_body(const double* __restrict wt, const double* const* r, int64_t n,
                                 int off, double* __restrict out, bool go_on) {
  constexpr int L = sizeof(V) / sizeof(double);
  V a[MR][NV] = {};
  if (go_on)
    for (int i = 0; i < MR; ++i)
      for (int t = 0; t < NV; ++t)
        std::memcpy(&a[i][t], out + i * kDenseGroup + off + L * t, sizeof(V));
  for (int64_t q = 0; q < n; ++q) {
    V wv[NV];
    for (int t = 0; t < NV; ++t)
      std::memcpy(&wv[t], wt + q * kDenseGroup + off + L * t, sizeof(V));
    for (int i = 0; i < MR; ++i) {
      const V x = r[i][q] - V{};  // r(i)(q) in every lane, exactly
      for (int t = 0; t < NV; ++t) a[i][t] -= wv[t] * x;
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int t = 0; t < NV; ++t)
      std::memcpy(out + i * kDenseGroup + off + L * t, &a[i][t], sizeof(V));
}

// Two-wide vectors: the group in quarters, so that the sums stay in
// registers.
template <int MR>
VECTOR_KERNEL void group_sums_plain(const double* __restrict wt, const double* const* r,
                                    int64_t n, double* __restrict out, bool go_on) {
  for (int off = 0; off < kDenseGroup; off += 8)
    group_sums_body<MR, Pair, 4>(wt, r, n, off, out, go_on);
}

#if AIREML_WIDE_KERNELS
// Four-wide vectors: sixteen lanes of the group from lane `off` in four
// named vectors (an array of them would not be kept in registers).
template <int MR>
WIDE_KERNEL void group_sums_wide(const double* __restrict wt, const double* const* r, int64_t n,
                                 int off, double* __restrict out, bool go_on) {
  static_assert(MR == 1 || MR == 2, "four vectors of four lanes for one or two rows");
  const double* r0 = r[0];
  const double* r1 = r[MR - 1];
  Quad a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
  if (go_on) {
    Quad* sums[2][4] = {{&a0, &a1, &a2, &a3}, {&b0, &b1, &b2, &b3}};
    for (int i = 0; i < MR; ++i)
      for (int t = 0; t < 4; ++t)
        std::memcpy(sums[i][t], out + i * kDenseGroup + off + 4 * t, sizeof(Quad));
  }
  for (int64_t q = 0; q < n; ++q) {
    Quad w0, w1, w2, w3;
    const double* wq = wt + q * kDenseGroup + off;
    std::memcpy(&w0, wq, sizeof w0);
    std::memcpy(&w1, wq + 4, sizeof w1);
    std::memcpy(&w2, wq + 8, sizeof w2);
    std::memcpy(&w3, wq + 12, sizeof w3);
    const Quad x = r0[q] - Quad{};  // r(0)(q) in every lane, exactly
    a0 -= w0 * x;
    a1 -= w1 * x;
    a2 -= w2 * x;
    a3 -= w3 * x;
    if (MR == 2) {
      const Quad z = r1[q] - Quad{};
      b0 -= w0 * z;
      b1 -= w1 * z;
      b2 -= w2 * z;
      b3 -= w3 * z;
    }
  }
  const Quad* sums[2][4] = {{&a0, &a1, &a2, &a3}, {&b0, &b1, &b2, &b3}};
  for (int i = 0; i < MR; ++i)
    for (int t = 0; t < 4; ++t)
      std::memcpy(out + i * kDenseGroup + off + 4 * t, sums[i][t], sizeof(Quad));
}

// Eight-wide vectors: the 32 lanes of the group in four named vectors per
// row of the square, up to four rows side by side, each element of the
// group's weights read once for the four.
template <int MR>
WIDEST_KERNEL void group_sums_widest(const double* __restrict wt, const double* const* r,
                                     int64_t n, double* __restrict out, bool go_on) {
  static_assert(kDenseGroup == 32 && MR >= 1 && MR <= 4, "four vectors of eight lanes");
  const double* r0 = r[0];
  const double* r1 = r[MR > 1 ? 1 : 0];
  const double* r2 = r[MR > 2 ? 2 : 0];
  const double* r3 = r[MR > 3 ? 3 : 0];
  Oct a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
  Oct c0 = {}, c1 = {}, c2 = {}, c3 = {}, d0 = {}, d1 = {}, d2 = {}, d3 = {};
  if (go_on) {
    Oct* sums[4][4] = {
        {&a0, &a1, &a2, &a3}, {&b0, &b1, &b2, &b3}, {&c0, &c1, &c2, &c3}, {&d0, &d1, &d2, &d3}};
    for (int i = 0; i < MR; ++i)
      for (int t = 0; t < 4; ++t) std::memcpy(sums[i][t], out + i * kDenseGroup + 8 * t, sizeof(Oct));
  }
  for (int64_t q = 0; q < n; ++q) {
    Oct w0, w1, w2, w3;
    const double* wq = wt + q * kDenseGroup;
    std::memcpy(&w0, wq, sizeof w0);
    std::memcpy(&w1, wq + 8, sizeof w1);
    std::memcpy(&w2, wq + 16, sizeof w2);
    std::memcpy(&w3, wq + 24, sizeof w3);
    const Oct x = r0[q] - Oct{};  // r(0)(q) in every lane, exactly
    a0 -= w0 * x;
    a1 -= w1 * x;
    a2 -= w2 * x;
    a3 -= w3 * x;
    if (MR > 1) {
      const Oct z = r1[q] - Oct{};
      b0 -= w0 * z;
      b1 -= w1 * z;
      b2 -= w2 * z;
      b3 -= w3 * z;
    }
    if (MR > 2) {
      const Oct z = r2[q] - Oct{};
      c0 -= w0 * z;
      c1 -= w1 * z;
      c2 -= w2 * z;
      c3 -= w3 * z;
    }
    if (MR > 3) {
      const Oct z = r3[q] - Oct{};
      d0 -= w0 * z;
      d1 -= w1 * z;
      d2 -= w2 * z;
      d3 -= w3 * z;
    }
  }
  const Oct* sums[4][4] = {
      {&a0, &a1, &a2, &a3}, {&b0, &b1, &b2, &b3}, {&c0, &c1, &c2, &c3}, {&d0, &d1, &d2, &d3}};
  for (int i = 0; i < MR; ++i)
    for (int t = 0; t < 4; ++t) std::memcpy(out + i * kDenseGroup + 8 * t, sums[i][t], sizeof(Oct));
}
#endif

template <int MR>
void group_sums(const double* __restrict wt, const double* const* r, int64_t n,
                double* __restrict out, bool go_on) {
#if AIREML_WIDE_KERNELS
  if (vector_units::widest()) return group_sums_widest<MR>(wt, r, n, out, go_on);
#endif
  if constexpr (MR > 2) {  // two rows at a time on the narrower units
    group_sums<2>(wt, r, n, out, go_on);
    group_sums<MR - 2>(wt, r + 2, n, out + 2 * kDenseGroup, go_on);
  } else {
#if AIREML_WIDE_KERNELS
    if (vector_units::wide()) {
      group_sums_wide<MR>(wt, r, n, 0, out, go_on);
      group_sums_wide<MR>(wt, r, n, 16, out, go_on);
      return;
    }
#endif
    group_sums_plain<MR>(wt, r, n, out, go_on);
  }
}

// z(0..n-1) -= v x(0..n-1), each element the scalar operation.
KERNEL_BODY void subtract_scaled_body(double* __restrict z, double v, const double* __restrict x,
                                      int64_t n) {
  for (int64_t i = 0; i < n; ++i) z[i] -= v * x[i];
}
PLAIN_AND_WIDE(void, subtract_scaled,
               (double* __restrict z, double v, const double* __restrict x, int64_t n),
               (z, v, x, n))

// z[i] = -sum over q = 0..n-1 of w(q) r[i](q) in increasing q, from 0, for
// the rows r[0..R-1]: R sums side by side, so that each one's chain of
// subtractions overlaps the others' instead of waiting on its own.
template <int R>
inline void dot_rows(const double* __restrict w, const double* const* r, int64_t n,
                     double* z) {
  double t[R] = {};
  for (int64_t q = 0; q < n; ++q) {
    const double wq = w[q];
    for (int i = 0; i < R; ++i) t[i] -= wq * r[i][q];
  }
  for (int i = 0; i < R; ++i) z[i] = t[i];
}

// Rows k0..k1 (at most kDenseGroup) of the dense block's inverse, with the
// square copy: each row k as alone, Z(k, m) = -sum over q = 2..k-1 of
// w(q) Z(q, m) in increasing q, w(q) = L(k, q) D(k), and Z(k, k) = D(k) - sum
// of w(m) Z(k, m), written to the packed block and the square.  The terms q
// below k0 come from the shared pass over the square (its sums in gs, by
// column); those of the group's earlier rows follow them.  gw, gwt, gz and
// gs: kDenseGroup * side doubles each.
struct DenseGroup {
  int32_t k0 = 0, k1 = -1, nb = 0;
  bool part[kDenseGroup] = {};
  double *gw = nullptr, *gwt = nullptr, *gz = nullptr, *gs = nullptr;
};

// The group's rows taking no part, and its weights: reads the factor's rows
// of the group and vsoln; writes the zero rows and columns, gw and gwt.
void dense_group_start(const Store& s, const double* vsoln, int64_t side, DenseGroup& G) {
  const int32_t k0 = G.k0;
  G.nb = G.k1 - k0 + 1;
  // A position taking no part: a zero row and column.  The group's rows
  // before it neither read nor write them, those after it read its column.
  for (int32_t g = 0; g < G.nb; ++g) {
    const int32_t k = k0 + g;
    G.part[g] = !s.no_part(s.eq_at(k));
    if (G.part[g]) continue;
    for (int32_t m = 1; m <= k; ++m) s.dense(k, m) = 0.0;
    for (int32_t r = k + 1; r <= s.neqd; ++r) s.dense(r, k) = 0.0;
  }
  // The weights of each row, from the factor (no row of the group writes
  // another's), and those below k0 side by side for the shared pass.
  for (int32_t g = 0; g < G.nb; ++g) {
    if (!G.part[g]) continue;
    const int32_t k = k0 + g;
    const double D = vsoln[k - 1];
    double* wg = G.gw + g * side - 2;
    for (int32_t m = 2; m < k; ++m) wg[m] = s.dense(k, m) * D;
  }
  const int64_t n0 = k0 - 2;  // columns 2..k0-1
  for (int64_t q = 0; q < n0; ++q)
    for (int32_t g = 0; g < kDenseGroup; ++g)
      G.gwt[q * kDenseGroup + g] = g < G.nb && G.part[g] ? G.gw[g * side + q] : 0.0;
}

// The shared pass of up to two groups for the columns m0..m1-1 over the
// terms of columns q0..q1-1, dense_sums_span terms at a time for all the
// columns, each column's sums carried on in increasing q from one span to
// the next (and from gs before q0 when go_on): a span's weights stay in
// the second-level cache while the columns take them, where all the
// weights, read again for every column, would not.  The groups take each
// span of a row of the square one after the other while it is in cache.
void dense_shared_pass(double* square, int64_t side, DenseGroup* const* groups, int ng,
                       int32_t m0, int32_t m1, int32_t q0, int32_t q1, bool go_on) {
  auto sq = [&](int32_t a) { return square + (a - 2) * side - 2; };
  const int64_t span = std::max(dense_sums_span, int64_t(1));
  for (int64_t a = q0 - 2; a < q1 - 2; a += span) {
    const int64_t nq = std::min(span, q1 - 2 - a);
    const bool on = go_on || a > q0 - 2;
    int32_t m = m0;
    for (; m + kDenseSums - 1 < m1; m += kDenseSums) {
      const double* r[kDenseSums];
      for (int i = 0; i < kDenseSums; ++i) r[i] = sq(m + i) + 2 + a;
      for (int h = 0; h < ng; ++h)
        group_sums<kDenseSums>(groups[h]->gwt + a * kDenseGroup, r, nq,
                               groups[h]->gs + (m - 2) * kDenseGroup, on);
    }
    for (; m < m1; ++m) {
      const double* r[1] = {sq(m) + 2 + a};
      for (int h = 0; h < ng; ++h)
        group_sums<1>(groups[h]->gwt + a * kDenseGroup, r, nq,
                      groups[h]->gs + (m - 2) * kDenseGroup, on);
    }
  }
}

// The group's rows from the sums of the shared pass over the columns 2..k0-1
// (gs): reads gw, gs, vsoln and the square's rows and columns before the
// group; writes gz, the group's rows in the packed block and in the square
// (rows and columns), and vsoln.
void dense_group_finish(const Store& s, double* vsoln, double* square, int64_t side,
                        DenseGroup& G) {
  auto sq = [&](int32_t a) { return square + (a - 2) * side - 2; };
  const int32_t k0 = G.k0, nb = G.nb;
  for (int32_t m = 2; m < k0; ++m)
    for (int32_t g = 0; g < nb; ++g) G.gz[g * side + (m - 2)] = G.gs[(m - 2) * kDenseGroup + g];
  // Each row in turn: the terms of the group's earlier rows, its columns
  // k0..k-1, its diagonal.  Row k goes into the square as its row and, for
  // the group's rows, as its column; the columns of the rows before the
  // group are written once the group is done (nothing reads them before),
  // each row's stretch k0..k1 in one piece.
  for (int32_t g = 0; g < nb; ++g) {
    if (!G.part[g]) continue;
    const int32_t k = k0 + g;
    const double D = vsoln[k - 1];
    const double* wg = G.gw + g * side - 2;
    double* z = G.gz + g * side - 2;
    for (int32_t q = k0; q < k; ++q) subtract_scaled(z + 2, wg[q], sq(q) + 2, k0 - 2);
    int32_t c = k0;
    for (; c + 8 <= k; c += 8) {
      const double* r[8];
      for (int i = 0; i < 8; ++i) r[i] = sq(c + i) + 2;
      dot_rows<8>(wg + 2, r, k - 2, z + c);
    }
    for (; c < k; ++c) {
      const double* r[1] = {sq(c) + 2};
      dot_rows<1>(wg + 2, r, k - 2, z + c);
    }
    s.dense(k, 1) = 0.0;
    for (int32_t c = 2; c < k; ++c) s.dense(k, c) = z[c];
    double zkk = D;
    for (int32_t c = 2; c < k; ++c) zkk -= wg[c] * s.dense(k, c);
    s.dense(k, k) = zkk;
    vsoln[k - 1] = zkk;
    double* rk = sq(k);
    for (int32_t c = 2; c <= k; ++c) rk[c] = s.dense(k, c);
    for (int32_t c = k0; c <= k; ++c) sq(c)[k] = rk[c];
  }
  for (int32_t c = 2; c < k0; ++c) {
    double* rc = sq(c);
    for (int32_t g = 0; g < nb; ++g) rc[k0 + g] = sq(k0 + g)[c];
  }
}

// The pairs of cell a of a sparse row with its cells b < a, read by index
// from row r of the copy (at(b) strictly increasing): znew(b) -= wa r(at(b))
// and the sum of w(b) r(at(b)) in four parts (b = 0, 1, 2, 3 mod 4, the
// last b below a multiple of four into part 0), returned as
// (s0 + s1) + (s2 + s3).  The pairs of the row after it lie on lines far
// apart in its row of the copy `next`: they are asked for meanwhile.
inline double pairs_by_index_plain(const double* __restrict r, const int64_t* __restrict at,
                                   const double* __restrict w, double* __restrict znew,
                                   const double* next, double wa, size_t a) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  size_t b = 0;
  for (; b + 4 <= a; b += 4) {
    __builtin_prefetch(next + at[b]);
    __builtin_prefetch(next + at[b + 1]);
    __builtin_prefetch(next + at[b + 2]);
    __builtin_prefetch(next + at[b + 3]);
    const double z0 = r[at[b]], z1 = r[at[b + 1]], z2 = r[at[b + 2]], z3 = r[at[b + 3]];
    s0 += w[b] * z0;
    s1 += w[b + 1] * z1;
    s2 += w[b + 2] * z2;
    s3 += w[b + 3] * z3;
    znew[b] -= wa * z0;
    znew[b + 1] -= wa * z1;
    znew[b + 2] -= wa * z2;
    znew[b + 3] -= wa * z3;
  }
  for (; b < a; ++b) {
    const double z = r[at[b]];
    s0 += w[b] * z;
    znew[b] -= wa * z;
  }
  return (s0 + s1) + (s2 + s3);
}

#if AIREML_WIDE_KERNELS
// pairs_by_index_plain with the four parts as the lanes of one vector: four
// cells whose columns are consecutive in the copy (their indices strictly
// increase, so the first and last three apart) are read as one vector,
// the others one by one.
WIDE_KERNEL double pairs_by_index_quads(const double* __restrict r, const int64_t* __restrict at,
                                        const double* __restrict w, double* __restrict znew,
                                        const double* next, double wa, size_t a) {
  const Quad WA = splat<Quad>(wa);
  Quad S = {0.0, 0.0, 0.0, 0.0};
  size_t b = 0;
  for (; b + 4 <= a; b += 4) {
    const int64_t i0 = at[b], i3 = at[b + 3];
    Quad z;
    if (i3 - i0 == 3) {
      __builtin_prefetch(next + i0);
      __builtin_prefetch(next + i3);
      std::memcpy(&z, r + i0, sizeof z);
    } else {
      const int64_t i1 = at[b + 1], i2 = at[b + 2];
      __builtin_prefetch(next + i0);
      __builtin_prefetch(next + i1);
      __builtin_prefetch(next + i2);
      __builtin_prefetch(next + i3);
      z = Quad{r[i0], r[i1], r[i2], r[i3]};
    }
    Quad wb, zb;
    std::memcpy(&wb, w + b, sizeof wb);
    std::memcpy(&zb, znew + b, sizeof zb);
    S += wb * z;
    zb -= WA * z;
    std::memcpy(znew + b, &zb, sizeof zb);
  }
  double s0 = S[0];
  for (; b < a; ++b) {
    const double z = r[at[b]];
    s0 += w[b] * z;
    znew[b] -= wa * z;
  }
  return (s0 + S[1]) + (S[2] + S[3]);
}
#endif

inline double pairs_by_index(const double* r, const int64_t* at, const double* w, double* znew,
                             const double* next, double wa, size_t a) {
#if AIREML_WIDE_KERNELS
  if (vector_units::wide()) return pairs_by_index_quads(r, at, w, znew, next, wa, a);
#endif
  return pairs_by_index_plain(r, at, w, znew, next, wa, a);
}

// The walks of the rows past the leading block, kept over the passes of one
// fit.  Which cells of a walked row m meet a column of the walking row, and
// where the walk ends, depend only on the columns of the rows past the
// block, their starts and which of them take part; these stay the same
// from pass to pass.  So the first pass notes, walk by walk, the cells met
// and their places in the walking row, and the passes after it take those
// cells without the walk, once the rows are found unchanged (one pass over
// their columns, where the walks read many times as many).  Only the walks
// of rows past the block that end within their own cells are noted.
constexpr int64_t kMostWalkHits = int64_t{1} << 24;
// The most room a plan's cells met take first: the least that takes huge
// pages.  A small plan takes room in proportion to its rows' cells instead,
// so that it is not laid on huge pages it would hardly fill.
constexpr size_t kFirstWalkHits = kHugeBlockFrom / sizeof(int32_t);
constexpr size_t kFirstHitsPerCell = 8;

struct WalkPlan {
  bool kept = false;
  bool refused = false;  // a plan of this fit grew too large: none for the rest of it
  int32_t neqd = 0, neq = 0, last = 0, p0 = 0;
  int64_t LSSP = 0, rowhead = 0;
  // What it was made from: the row starts of positions from the one below
  // the first row past the block, every cell's column from that row's start
  // up, and whether each row's equation takes part.  The copy of every
  // cell's column, a few million of them, is shared: the layout of the rows
  // by equation (inverse_layout.cpp) keeps the same columns as the end of
  // its own.
  HugePageVector<int32_t> starts;
  SharedInts cols;
  std::vector<uint8_t> parts;
  // Per row past the block, whether a walk of it ends within its own cells.
  std::vector<uint8_t> walkable;
  // Per walk in the order taken: the cells it meets, and the cells before
  // its end.  Per cell met: its place in the walking row and its distance
  // below the walked row's start.
  // The cells met are written once per fit, up to a few million of them:
  // on huge pages from their first block on when there are many
  // (kFirstWalkHits).
  std::vector<int32_t> met, ends;
  HugePageVector<int32_t> place, below;

  void clear() { *this = WalkPlan(); }
  bool same(const Store& s, int32_t last_, int32_t p0_) const;
  void note(const Store& s, int32_t last_, int32_t p0_);
};

WalkPlan g_walks;
int64_t g_walk_plans = 0;  // plans made since the library was loaded

// The rows past the block lie one after the other: row p in the cells
// rowstart(p - 1) + 1 .. rowstart(p).
bool WalkPlan::same(const Store& s, int32_t last_, int32_t p0_) const {
  if (!kept || s.neqd != neqd || s.neq != neq || last_ != last || p0_ != p0 ||
      s.LSSP != LSSP || s.rowhead != rowhead)
    return false;
  const int32_t first = std::max(last + 1, p0);
  for (int32_t p = first - 1; p <= neq; ++p)
    if (s.rowstart(p) != starts[static_cast<size_t>(p - first + 1)]) return false;
  for (int32_t p = first; p <= neq; ++p)
    if (uint8_t(s.no_part(s.eq_at(p))) != parts[static_cast<size_t>(p - first)]) return false;
  const int64_t base = s.rowstart(first - 1);
  const int32_t* c = copy_data(cols);
  const size_t n = copy_size(cols);
  if (static_cast<int64_t>(n) != s.rowstart(neq) - base) return false;
  for (size_t i = 0; i < n; ++i)
    if (s.col(base + 1 + static_cast<int64_t>(i)) != c[i]) return false;
  return true;
}

// Notes what the plan is made from (the walks are noted as they are taken);
// nothing is kept when the rows do not lie one after the other.
void WalkPlan::note(const Store& s, int32_t last_, int32_t p0_) {
  clear();
  const int32_t first = std::max(last_ + 1, p0_);
  if (first > s.neq || first < 2) return;
  for (int32_t p = first; p <= s.neq; ++p)
    if (s.rowstart(p) < s.rowstart(p - 1) || s.rowstart(p - 1) < 0) return;
  const int64_t base = s.rowstart(first - 1), top = s.rowstart(s.neq);
  if (top - base > kMostWalkHits) return;
  try {
    starts.reserve(static_cast<size_t>(s.neq - first + 2));
    const size_t first_hits =
        std::min(kFirstWalkHits, kFirstHitsPerCell * static_cast<size_t>(top - base));
    place.reserve(first_hits);
    below.reserve(first_hits);
    for (int32_t p = first - 1; p <= s.neq; ++p) starts.push_back(s.rowstart(p));
    for (int32_t p = first; p <= s.neq; ++p) {
      parts.push_back(uint8_t(s.no_part(s.eq_at(p))));
      // The walk of row p from its start down to the first cell of a column
      // p or above; it must lie within the row.
      const int64_t start = s.rowstart(p), low = s.rowstart(p - 1) + 1;
      int64_t c = start;
      while (c >= low && c >= 1 && s.col(c) < p) --c;
      walkable.push_back(uint8_t(start > 0 && c >= low && c >= 1));
    }
    if (top > base) cols = shared_copy(&s.col(base + 1), static_cast<size_t>(top - base), 2);
  } catch (const std::bad_alloc&) {
    clear();
    return;
  }
  neqd = s.neqd;
  neq = s.neq;
  last = last_;
  p0 = p0_;
  LSSP = s.LSSP;
  rowhead = s.rowhead;
  kept = true;
  ++g_walk_plans;
}

// The rows past the leading block mostly hold a few columns of the block,
// and their pairs of those columns lie at scattered places in the copy (a
// cache miss each).  The pairs of the row kAskAhead positions on are asked
// for while a row is taken: its columns are known from its cells.  Only a
// row of at most kAskCells cells in increasing columns, all in the copy; the
// dense columns' rows are read from the packed block.  Taken into the
// caller: a call whose only effect is to ask for lines could be dropped as
// having none.
constexpr int32_t kAskAhead = 8;
constexpr int64_t kAskCells = 8;

KERNEL_BODY void ask_for_pairs(const Store& s, const LeadingBlock& b, int32_t k) {
  if (k > s.neq) return;
  const int64_t top = s.rowstart(k), pivot = s.rowstart(k - 1) + 1;
  if (top <= 0 || pivot < 1 || top < pivot) return;
  const int64_t first = s.col(top) == 1 ? top - 1 : top;
  if (first - pivot > kAskCells) return;
  int64_t at[kAskCells];
  int32_t n = 0, prev = 1;
  for (int64_t c = first; c > pivot; --c) {
    const int32_t q = s.col(c);
    if (q <= prev || !(q <= b.neqd || b.holds(q))) return;  // as the rows read by index
    at[n++] = b.index(q);
    prev = q;
  }
  for (int32_t a = 0; a < n; ++a) {
    if (at[a] < b.nd) continue;
    const double* r = b.row(at[a]);
    for (int32_t c = 0; c <= a; ++c) __builtin_prefetch(r + at[c]);
  }
}

// The dense block by equation: columns of the stored rows name dense
// columns by equation, the dense block is in position order.  Reads the
// equation table; (a, b) is the element of equations a and b.
struct DenseByEquation {
  const Store& s;
  std::vector<int32_t> dpos;  // dpos[e]: the dense position of equation e
  explicit DenseByEquation(const Store& s_)
      : s(s_), dpos(static_cast<size_t>(s_.neqd) + 1, 0) {
    for (int32_t p = 1; p <= s.neqd && p <= s.neq; ++p) dpos[s.eq_at(p)] = p;
  }
  double& operator()(int32_t a, int32_t b) const { return s.dense(dpos[a], dpos[b]); }
};

// Dense block, positions 2..nd, on a square copy: reads the factor's dense
// block and vsoln, writes the inverse into the dense block and its diagonal
// into vsoln.  Row m of the inverse so far is read from the square, where it
// is contiguous (in the packed block its part below the diagonal is a column,
// one cache line per element), for groups of rows at a time, two groups
// sharing one pass over the square (dense_group_start, dense_shared_pass,
// dense_group_finish);
// each element is summed in the order of q as on the packed block.  Returns
// false, having written nothing, when the square is not taken.
bool dense_inverse_on_square(const Store& s, double* vsoln, int32_t nd) {
  const int64_t side = nd - 1;
  if (nd < kSquareMin || side * side > kSquareMax) return false;
  // The square takes the storage kept over the passes for the dense blocks
  // (the absorption's trailing block is done with it, the leading block
  // below comes after it), so a later pass writes into pages it has.
  HugePageVector<double> own_square;
  double* square = nullptr;
  std::vector<double> gwork;
  try {
    const size_t cells = static_cast<size_t>(side * side);
    HugePageVector<double>& sq = dense_block_storage(own_square, cells);
    assign_zeros(sq, cells);
    gwork.assign(static_cast<size_t>(8 * kDenseGroup * side), 0.0);
    square = sq.data();
  } catch (const std::bad_alloc&) {
    return false;  // the packed block alone, slower
  }
  DenseGroup A, B;
  double* gw = gwork.data();
  for (DenseGroup* G : {&A, &B}) {
    G->gw = gw;
    G->gwt = gw + kDenseGroup * side;
    G->gz = gw + 2 * kDenseGroup * side;
    G->gs = gw + 3 * kDenseGroup * side;
    gw += 4 * kDenseGroup * side;
  }
  // Groups two at a time, A then B: their shared passes over the columns
  // before A read the square once for both (the square is read from memory,
  // the group's sums are not), then A's rows are finished, and B carries its
  // sums on over A's columns and forms those of A's rows before its own.
  // Each sum still takes its terms in increasing q.  B's rows taking no
  // part are zeroed before A is finished: A reads and writes only its own
  // rows and the columns before its end.
  DenseGroup* const both[2] = {&A, &B};
  for (int32_t k0 = 2; k0 <= nd; k0 += 2 * kDenseGroup) {
    A.k0 = k0;
    A.k1 = std::min(k0 + kDenseGroup - 1, nd);
    dense_group_start(s, vsoln, side, A);
    const bool pair = A.k1 < nd;
    if (pair) {
      B.k0 = A.k1 + 1;
      B.k1 = std::min(B.k0 + kDenseGroup - 1, nd);
      dense_group_start(s, vsoln, side, B);
    }
    dense_shared_pass(square, side, both, pair ? 2 : 1, 2, k0, 2, k0, false);
    dense_group_finish(s, vsoln, square, side, A);
    if (!pair) break;
    dense_shared_pass(square, side, both + 1, 1, 2, k0, k0, B.k0, true);
    dense_shared_pass(square, side, both + 1, 1, k0, B.k0, 2, B.k0, false);
    dense_group_finish(s, vsoln, square, side, B);
  }
  return true;
}

// Dense block, positions 2..nd, on the packed block alone: reads and writes
// as dense_inverse_on_square, w[1..nd-2] as scratch.
void dense_inverse_packed(const Store& s, double* vsoln, double* w, int32_t nd) {
  const int32_t neqd = s.neqd;
  for (int32_t k = 2; k <= nd; ++k) {
    if (s.no_part(s.eq_at(k))) {
      for (int32_t m = 1; m <= k; ++m) s.dense(k, m) = 0.0;
      for (int32_t r = k + 1; r <= neqd; ++r) s.dense(r, k) = 0.0;
      continue;
    }
    const double D = vsoln[k - 1];
    s.dense(k, 1) = 0.0;
    for (int32_t m = 2; m < k; ++m) w[m - 1] = s.dense(k, m) * D;
    for (int32_t m = 2; m < k; ++m) {
      double z = 0.0;
      for (int32_t q = 2; q < k; ++q) z -= w[q - 1] * s.dense(q, m);
      s.dense(k, m) = z;
    }
    double zkk = D;
    for (int32_t m = 2; m < k; ++m) zkk -= w[m - 1] * s.dense(k, m);
    s.dense(k, k) = zkk;
    vsoln[k - 1] = zkk;
  }
}

// Leading sparse positions p0..block.last on the block's dense copy: reads
// the dense inverse (denseZ), the factor's rows and vsoln; writes the rows of
// the inverse into the copy and the stored rows, their diagonals into vsoln.
void leading_inverse(const Store& s, LeadingBlock& block, const DenseByEquation& denseZ,
                     int32_t p0, double* vsoln) {
  for (int32_t a = 2; a <= s.neqd; ++a)
    for (int32_t q = 2; q <= a; ++q) block.row(a - 2)[q - 2] = denseZ(a, q);
  const int64_t order = block.index(block.last) + 1;
  const int32_t rows = order > leading_group_order ? kGroupRows : kSmallGroup;
  BlockGroup G;
  G.size(rows, order);
  for (int32_t k = p0; k <= block.last; k += rows)
    block_rows(s, block, k, std::min(k + rows - 1, block.last), vsoln, G);
}

// The sparse positions above the leading block, row by row: each row k is
// read from the factor and written over by row k of the inverse, its
// diagonal into vsoln; the rows below it (dense block, leading copy, stored
// rows above the block) are read as the inverse.  Walks of rows past the
// block are taken from the plan of the last pass when the rows are as they
// were (`replay`), else noted as they are taken into a new plan, inside a fit.
struct SparseSweep {
  const Store& s;
  const LeadingBlock& block;
  const DenseByEquation& denseZ;
  double* vsoln;
  double* w;  // w[a]: the factor's cell a of the current row times its pivot
  const int32_t neqd, neq, p0, pfirst;
  std::vector<int64_t> cellof, at;  // at: the index in the copy of each cell's column
  std::vector<double> znew;
  // slot[c]: the place of column c among the current row's cells, -1 when
  // the row does not hold it.
  Scratch<int32_t> slot;
  WalkPlan& plan;
  bool replay = false, noting = false;
  bool by_index = false;  // the current row reads the copy by index
  size_t walk = 0, met = 0;  // the next walk and cell met of the plan

  SparseSweep(const Store& s_, const LeadingBlock& b, const DenseByEquation& z, int32_t p0_,
              double* vsoln_, double* w_)
      : s(s_), block(b), denseZ(z), vsoln(vsoln_), w(w_), neqd(s_.neqd), neq(s_.neq), p0(p0_),
        pfirst(std::max(b.last + 1, p0_)), slot(static_cast<size_t>(s_.neq) + 1), plan(g_walks) {
    std::fill(slot.begin(), slot.end(), -1);
  }

  // Chooses between replaying the kept plan and noting a new one: reads
  // the rows past the block, writes replay, noting and the plan.
  void start_plan() {
    if (!passes_kept()) {
      if (plan.kept) plan.clear();
    } else if (plan.same(s, block.last, p0)) {
      replay = true;
    } else if (!plan.refused) {
      plan.note(s, block.last, p0);
      noting = plan.kept;
    }
  }

  // A plan that grows too large or cannot be had is given up for the fit.
  void give_up() {
    plan.clear();
    plan.refused = true;
    noting = false;
  }

  // A walk noted: its cells met from `first_met` on, and where it ended.
  void note_walk(size_t first_met, int64_t length) {
    try {
      plan.met.push_back(static_cast<int32_t>(plan.place.size() - first_met));
      plan.ends.push_back(static_cast<int32_t>(length));
    } catch (const std::bad_alloc&) {
      give_up();
      return;
    }
    if (static_cast<int64_t>(plan.place.size()) > kMostWalkHits) give_up();
  }

  // The cells of row k below its diagonal, from `first` down to above the
  // pivot: writes cellof, znew (zeros), at, by_index, w and slot; returns
  // their count.
  size_t gather_cells(int64_t first, int64_t pivot, double D) {
    cellof.clear();
    for (int64_t c = first; c > pivot; --c) cellof.push_back(c);
    const size_t n = cellof.size();
    znew.assign(n, 0.0);
    // The block is read by index when the row's columns are all 2 or more
    // and strictly increasing (so each pair is met once, as in a row walk).
    by_index = block.last >= p0;
    at.clear();
    for (size_t a = 0; a < n && by_index; ++a) {
      const int32_t q = s.col(cellof[a]);
      by_index = q >= 2 && (a == 0 || q > s.col(cellof[a - 1]));
      at.push_back(block.holds(q) || q <= neqd ? block.index(q) : -1);
    }
    for (size_t a = 0; a < n; ++a) w[a] = s.val(cellof[a]) * D;
    for (size_t a = 0; a < n; ++a) slot[s.col(cellof[a])] = static_cast<int32_t>(a);
    return n;
  }

  // Pairs (m, q) of a dense column m: reads the dense inverse, w; writes znew.
  inline void dense_pairs(size_t a, int32_t m) {
    for (size_t b = 0; b <= a; ++b) {
      const int32_t q = s.col(cellof[b]);
      const double z = denseZ(m, q);
      znew[a] -= w[b] * z;
      if (b != a) znew[b] -= w[a] * z;
    }
  }

  // Pairs (m, q), q <= m, from row m of the copy: reads the copy, at, w;
  // writes znew.
  inline void indexed_pairs(size_t a, int32_t m, size_t n) {
    const double* r = block.row(block.index(m));
    const double wa = w[a];
    const double* next = a + 1 < n && at[a + 1] >= 0 ? block.row(at[a + 1]) : r;
    const double sum = pairs_by_index(r, at.data(), w, znew.data(), next, wa, a);
    znew[a] -= sum + wa * r[at[a]];
  }

  // Row m's cells met, from the plan: reads the plan, the stored row m
  // ending at `start`, w; writes znew and moves on the plan's walk.
  inline void replayed_walk(size_t a, int32_t m, int64_t start) {
    const double wa = w[a];
    double za = znew[a];
    const int32_t* place = plan.place.data() + met;
    const int32_t* below = plan.below.data() + met;
    const int32_t hits = plan.met[walk];
    for (int32_t h = 0; h < hits; ++h) {
      const int32_t b = place[h];
      const double z = s.val(start - below[h]);
      za -= w[b] * z;
      znew[b] -= wa * z;
    }
    met += static_cast<size_t>(hits);
    const int64_t c = start - plan.ends[walk++];
    if (s.col(c) == m) za -= wa * s.val(c);
    znew[a] = za;
  }

  // Row m of the inverse holds Z(m, q) for every q of this row below m (the
  // pattern of the factor is closed); its cells are walked once, in
  // increasing columns, up to its diagonal.  Reads the stored row m ending
  // at `start`, slot, w; writes znew and, when `planned` while noting, the
  // walk into the plan.  Returns 2666 when the walk runs past the cells.
  inline int32_t walked_pairs(size_t a, int32_t m, int64_t start, bool planned) {
    const double wa = w[a];
    double za = znew[a];
    int64_t c = start;
    const size_t met_before = plan.place.size();
    for (;; --c) {
      if (c < 1) return 2666;
      const int32_t q = s.col(c);
      if (q >= m) break;
      const int32_t b = q >= 1 ? slot[q] : -1;
      if (b < 0) continue;
      const double z = s.val(c);
      za -= w[b] * z;
      znew[b] -= wa * z;
      if (planned && noting) {
        try {
          plan.place.push_back(b);
          plan.below.push_back(static_cast<int32_t>(start - c));
        } catch (const std::bad_alloc&) {
          give_up();
          planned = false;
        }
      }
    }
    if (s.col(c) == m) za -= wa * s.val(c);
    znew[a] = za;
    if (planned && noting) note_walk(met_before, start - c);
    return 0;
  }

  // The terms of cell a (column m) of the current row, by the source of
  // row m of the inverse: writes znew; returns a fault, or 0.
  inline int32_t cell_terms(size_t a, size_t n) {
    const int32_t m = s.col(cellof[a]);
    if (m <= neqd) {
      dense_pairs(a, m);
      return 0;
    }
    if (by_index && block.holds(m)) {
      indexed_pairs(a, m, n);
      return 0;
    }
    const int64_t start = s.rowstart(m);
    const bool planned =
        (replay || noting) && m >= pfirst && m <= neq && plan.walkable[m - pfirst];
    if (replay && planned && walk < plan.met.size()) {
      replayed_walk(a, m, start);
      return 0;
    }
    if (start <= 0) return 2666;
    return walked_pairs(a, m, start, planned);
  }

  // Row k of the inverse over the factor's row k, its diagonal into vsoln.
  // Returns a fault, or 0.
  int32_t take_row(int32_t k) {
    if (s.no_part(s.eq_at(k))) return 0;
    const double D = vsoln[k - 1];
    const int64_t top = s.rowstart(k), pivot = s.rowstart(k - 1) + 1;
    if (top <= 0) return 0;
    if (s.col(top) == 0) {  // factor equation kept as it is
      for (int64_t c = top; c >= pivot; --c)
        if (s.col(c) >= k) {
          vsoln[k - 1] = s.val(c);
          break;
        }
      return 0;
    }
    int64_t first = top;
    if (s.col(top) == 1) {
      s.val(top) = 0.0;
      --first;
    }
    const size_t n = gather_cells(first, pivot, D);
    int32_t fault = 0;
    for (size_t a = 0; a < n; ++a) {
      fault = cell_terms(a, n);
      if (fault != 0) break;
    }
    for (size_t a = 0; a < n; ++a) slot[s.col(cellof[a])] = -1;
    if (fault != 0) {
      if (noting) plan.clear();  // its walks end here
      return fault;
    }
    double zkk = D;
    for (size_t a = 0; a < n; ++a) {
      zkk -= w[a] * znew[a];
      s.val(cellof[a]) = znew[a];
    }
    if (D == 0.0 || std::fabs(zkk / D) < kSmall) zkk = 0.0;
    s.val(pivot) = zkk;
    vsoln[k - 1] = zkk;
    return 0;
  }

  // Every row pfirst..neq; returns a fault, or 0.
  int32_t run() {
    start_plan();
    const bool ask = block.last >= p0;
    for (int32_t k = pfirst; k <= neq; ++k) {
      if (ask && k <= neq - kAskAhead) ask_for_pairs(s, block, k + kAskAhead);
      const int32_t fault = take_row(k);
      if (fault != 0) return fault;
    }
    return 0;
  }
};

}  // namespace

int32_t selected_inverse(const Store& s, double* vsoln, double* w, int32_t& ifault) {
  const DenseByEquation denseZ(s);
  const int32_t nd = std::min(s.neqd, s.neq);
  if (!dense_inverse_on_square(s, vsoln, nd)) dense_inverse_packed(s, vsoln, w, nd);
  const int32_t p0 = std::max(s.neqd + 1, 2);
  LeadingBlock block = leading_block(s, p0);
  if (block.last >= p0) leading_inverse(s, block, denseZ, p0, vsoln);
  SparseSweep sweep(s, block, denseZ, p0, vsoln, w);
  if (sweep.run() != 0) return k7vflt_(ifault, 2099);
  return 0;
}

WalkPlanStatus walk_plan_status() { return {g_walks.kept, g_walk_plans}; }

}  // namespace aidetail

void release_selected_inverse_walks() { aidetail::g_walks.clear(); }

namespace {

// The last call of k7vwvi_ failed because the rows by equation did not fit
// below the stored rows (its fault 2020 is then one of workspace).
bool g_rows_out_of_room = false;

// Calls f(row, column, value) for every stored cell, in the order of the
// stored rows from the highest position down: the element (row, column) of
// the inverse by equation, row >= column > 0, with the elements of an
// equation that takes no part counted as 0.  Reads the stored rows only.
template <class F>
inline void for_each_cell(const aidetail::Store& s, F&& f) {
  for (int32_t p = s.neq; p > s.neqd; --p) {
    const int32_t ep = s.eq_at(p);
    const int64_t top = s.rowstart(p), pivot = s.rowstart(p - 1) + 1;
    for (int64_t c = top; c >= pivot; --c) {
      const int32_t ec = s.column_equation(s.col(c));
      const double z = s.no_part(ep) || s.no_part(ec) ? 0.0 : s.val(c);
      f(std::max(ep, ec), std::min(ep, ec), z);
    }
  }
}

// Writes a row's cells downwards from TOP, keeping the last value written
// (the diagonal, when the row is complete).
struct RowWriter {
  const aidetail::Store& s;
  int64_t& TOP;
  double diag = 0.0;
  inline void put(int32_t column, double z) {
    s.col(TOP) = column;
    s.val(TOP) = z;
    --TOP;
    diag = z;
  }
};

// The rows by equation, gathered in the cells 1.. below the stored rows and
// then written to contiguous storage at the top.  Row e (r = e - neqd)
// takes the cells first[r] + 1 .. fill[r], its diagonal first.
struct RowLayout {
  const aidetail::Store& s;
  const int32_t neqd, neq;
  const int64_t S;
  std::vector<int64_t> first, fill;
  // by_column[c]: the off-diagonal cells of column c, for ordering the rows
  // by one pass over the columns (not when a column is out of range).
  std::vector<int64_t> by_column;
  bool columns_in_range = true, by_columns = false;
  int64_t total = 0, short_rows = 0;  // short_rows: the cells of rows to be sorted

  explicit RowLayout(const aidetail::Store& s_)
      : s(s_), neqd(s_.neqd), neq(s_.neq), S(s_.neq - s_.neqd),
        first(static_cast<size_t>(S) + 2, 0), by_column(static_cast<size_t>(neq) + 2, 0) {}

  // Counts the cells of each row and column: reads the stored rows, writes
  // first (each row's first cell), total, short_rows, by_column (counts).
  void count() {
    for_each_cell(s, [&](int32_t row, int32_t column, double) {
      if (column == row) return;
      ++first[row - neqd];
      if (column >= 1 && column <= neq) ++by_column[column];
      else columns_in_range = false;
    });
    for (int64_t r = 1; r <= S; ++r) {
      const int64_t n = first[r] + 1;
      if (neqd + r > 16 * n) short_rows += n;
      first[r] = total;
      total += n;
    }
  }

  // Each row's diagonal cell, zero, in its first cell: writes fill and the
  // cells below `total`.
  void start_rows() {
    fill = first;
    for (int64_t r = 1; r <= S; ++r) {
      const int64_t d = ++fill[r];
      s.col(d) = static_cast<int32_t>(neqd + r);
      s.val(d) = 0.0;
    }
  }

  // The off-diagonal cells laid out by column in the cells from `total` up
  // (each column's cells in the order they came, the row in place of the
  // column), then taken column by column into their rows; diagonals summed
  // in place.  Reads the stored rows; writes the gathered rows and fill.
  void gather_by_columns() {
    int64_t at = total;
    for (int32_t c = 1; c <= neq; ++c) {
      const int64_t n = by_column[c];
      by_column[c] = at;  // the column's last cell so far
      at += n;
    }
    for_each_cell(s, [&](int32_t row, int32_t column, double z) {
      if (column == row) {
        s.val(first[row - neqd] + 1) += z;
      } else {
        const int64_t b = ++by_column[column];
        s.col(b) = row;
        s.val(b) = z;
      }
    });
    int64_t b = total;
    for (int32_t c = 1; c <= neq; ++c)
      for (; b < by_column[c];) {
        ++b;
        const int64_t d = ++fill[s.col(b) - neqd];
        s.col(d) = c;
        s.val(d) = s.val(b);
      }
  }

  // The cells into their rows in the order they came; diagonals summed in
  // place.  Reads the stored rows; writes the gathered rows and fill.
  void gather_in_order() {
    for_each_cell(s, [&](int32_t row, int32_t column, double z) {
      const int64_t r = row - neqd;
      if (column == row) {
        s.val(first[r] + 1) += z;
      } else {
        const int64_t d = ++fill[r];
        s.col(d) = column;
        s.val(d) = z;
      }
    });
  }

  // Row r gathered by columns: its runs of equal columns after the diagonal
  // summed in order, then the diagonal.
  inline void put_by_columns(int64_t r, int32_t e, RowWriter& out) const {
    for (int64_t d = first[r] + 2; d <= fill[r];) {
      const int32_t c = s.col(d);
      double z = s.val(d);
      for (++d; d <= fill[r] && s.col(d) == c; ++d) z += s.val(d);
      out.put(c, z);
    }
    out.put(e, s.val(first[r] + 1));
  }

  // Row r long against its range of columns 1..e: summed by column into
  // sum (seen[c] == e: row e holds c) and read out in column order.
  // Returns false when a column is out of range.
  inline bool put_summed(int64_t r, int32_t e, std::vector<double>& sum,
                         std::vector<int32_t>& seen, RowWriter& out) const {
    for (int64_t d = first[r] + 1; d <= fill[r]; ++d) {
      const int32_t c = s.col(d);
      if (c < 1 || c > e) return false;
      if (seen[c] != e) {
        seen[c] = e;
        sum[c] = s.val(d);
      } else {
        sum[c] += s.val(d);
      }
    }
    for (int32_t c = 1; c <= e; ++c)
      if (seen[c] == e) out.put(c, sum[c]);
    return true;
  }

  // Row r short against its range: ordered by one key per cell, the column
  // above the arrival index, so that a plain sort keeps equal columns in
  // the order they came; equal columns summed in that order.
  inline void put_sorted(int64_t r, std::vector<uint64_t>& key, std::vector<double>& value,
                         RowWriter& out) const {
    key.clear();
    value.clear();
    for (int64_t d = first[r] + 1; d <= fill[r]; ++d) {
      key.push_back(uint64_t(uint32_t(s.col(d))) << 32 | uint64_t(value.size()));
      value.push_back(s.val(d));
    }
    if (!std::is_sorted(key.begin(), key.end())) std::sort(key.begin(), key.end());
    auto column = [&](size_t i) { return static_cast<int32_t>(key[i] >> 32); };
    auto arrived = [&](size_t i) { return value[key[i] & 0xffffffffu]; };
    for (size_t i = 0; i < key.size();) {
      double z = arrived(i);
      size_t j = i + 1;
      for (; j < key.size() && column(j) == column(i); ++j) z += arrived(j);
      out.put(column(i), z);
      i = j;
    }
  }

  // Each row, in increasing columns (equal columns summed in the order they
  // came), to contiguous storage at the top, highest equation first,
  // smallest column at its row start and the diagonal last; the rows still
  // gathered lie below the row being written.  Reads the gathered rows and
  // vsoln; writes the row starts, the cells from TOP down and TOP.  Returns
  // 1 when a column is out of range or a diagonal differs from vsoln.
  int32_t write_rows(const double* vsoln, int32_t debug, int32_t unit, int64_t& TOP) const {
    std::vector<uint64_t> key;
    std::vector<double> value, sum;
    std::vector<int32_t> seen;  // seen[c] == e: row e holds c
    if (!by_columns) {
      sum.resize(static_cast<size_t>(neq) + 1);
      seen.assign(static_cast<size_t>(neq) + 1, 0);
    }
    for (int32_t e = neq; e > neqd; --e) {
      const int64_t r = e - neqd;
      s.rowstart(e) = static_cast<int32_t>(TOP);
      RowWriter out{s, TOP};
      if (by_columns) {
        put_by_columns(r, e, out);
      } else if (e <= 16 * (fill[r] - first[r])) {
        if (!put_summed(r, e, sum, seen, out)) return 1;
      } else {
        put_sorted(r, key, value, out);
      }
      if (out.diag != vsoln[e - 1]) {
        if (debug) unit_write(unit, " Error in K7VWVI %d %g %g\n", -e, vsoln[e - 1], out.diag);
        if (e != 2) return 1;
      }
    }
    return 0;
  }
};

// k7vwvi_'s rows by equation, laid out afresh (see there); TOP as there.
// Returns 1 when the cells do not fit or a diagonal differs from vsoln.
int32_t lay_out_rows(const aidetail::Store& s, int64_t NCAP, const double* vsoln,
                     int32_t debug, int32_t unit, int64_t& TOP) {
  const int64_t lowest = s.rowstart(s.neqd) + 1;
  TOP = NCAP;
  RowLayout rows(s);
  rows.count();
  if (rows.total >= lowest) {
    g_rows_out_of_room = true;
    return 1;
  }
  rows.start_rows();
  // When most cells are in rows short against their range of columns (rows
  // to be sorted) and the cells between the gathered rows and the stored
  // rows have room for the off-diagonal cells, these are gathered by column:
  // each row then holds its cells in increasing columns, equal columns in
  // the order they came, as the sort would order them.  Otherwise each row
  // is ordered on its own.
  const int64_t offdiagonal = rows.total - rows.S;
  rows.by_columns = rows.columns_in_range && 2 * rows.short_rows >= rows.total &&
                    offdiagonal < lowest - rows.total;
  if (rows.by_columns) rows.gather_by_columns();
  else rows.gather_in_order();
  rows.by_column = std::vector<int64_t>();
  return rows.write_rows(vsoln, debug, unit, TOP);
}

}  // namespace

int32_t k7vwvi_(double* ssp, int32_t* links, const int64_t& NCAP, const int32_t& neqd,
                const int64_t& LSSP, const int32_t& neq, const int32_t* eqtable,
                const int64_t& rowhead, const double* vsoln, const int32_t& /*nswap*/,
                int32_t* flags, const int32_t& debug, int32_t& /*ifault*/, const int32_t& unit) {
  aidetail::Store s{ssp, links, LSSP, rowhead, neqd, neq, eqtable};
  g_rows_out_of_room = false;
  int64_t TOP = neq > neqd ? NCAP : s.rowstart(neq);
  if (neq > neqd) {
    const int64_t S = neq - neqd;
    const int64_t lowest = s.rowstart(neqd) + 1;  // lowest cell of the stored rows
    if (S >= lowest) {
      g_rows_out_of_room = true;
      return 1;
    }
    const int32_t laid = aidetail::kept_inverse_layout(s, NCAP, vsoln, debug, unit, TOP);
    if (laid > 0) return 1;
    if (laid < 0 && lay_out_rows(s, NCAP, vsoln, debug, unit, TOP) != 0) return 1;
  }
  if (neqd >= 1) s.rowstart(neqd) = static_cast<int32_t>(TOP);
  // The dense block back in equation order, following every exchange.
  int32_t* at = flags;  // at[p]: the equation now at dense position p
  for (int32_t p = 1; p <= neqd; ++p) at[p] = s.eq_at(p);
  for (int32_t e = 2; e <= neqd; ++e) {
    if (at[e] == e) continue;
    int32_t p = e + 1;
    while (p <= neqd && at[p] != e) ++p;
    if (p > neqd) {
      unit_write(7, " Notice: Unlikely back-swap of equations %d %d %d\n", e, p, at[e]);
      continue;
    }
    const int32_t zero = 0;
    k7vsmp_(ssp, zero, e, p, neqd);
    std::swap(at[e], at[p]);
  }
  return 0;
}

bool inverse_rows_out_of_room() { return g_rows_out_of_room; }

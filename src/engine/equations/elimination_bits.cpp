// Symbolic elimination of the main ordering method on rows kept as bit sets
// (see BitRows in ordering_detail.h).  A merge of the pivot's list into a
// row is an OR of the list's words; the counts, positions, IW, W and LX
// change as the list routines change them on cells.  A cell count and the
// length of the free chain stand in for the cells themselves: the list
// routines take a cell from the chain exactly when it holds two or more and
// a new one behind LX otherwise, so the number and order of the takes and
// frees fix LX.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "equations/ordering_detail.h"
#include "equations/store.h"
#include "services/vector_units.h"

namespace {

using eqstore::Links;

constexpr int32_t kBits = 64;

inline int64_t ones(uint64_t w) { return __builtin_popcountll(w); }

// The word loops of a merge over words lo .. hi - 1, each with a copy for
// processors that count bits in one instruction (both count the same):
// kCount counts the bits of a not in b; kJoin counts them too and adds a to
// b; kTake counts the bits of a in b and takes them out of b.
enum class Words { kCount, kJoin, kTake };

template <Words op>
inline __attribute__((always_inline)) int64_t words_body(const uint64_t* a, uint64_t* b,
                                                         size_t lo, size_t hi) {
  int64_t n = 0;
  for (size_t w = lo; w < hi; ++w) {
    if (op == Words::kTake) {
      n += ones(a[w] & b[w]);
      b[w] &= ~a[w];
    } else {
      n += ones(a[w] & ~b[w]);
      if (op == Words::kJoin) b[w] |= a[w];
    }
  }
  return n;
}

template <Words op>
int64_t words_plain(const uint64_t* a, uint64_t* b, size_t lo, size_t hi) {
  return words_body<op>(a, b, lo, hi);
}

#if AIREML_WIDE_KERNELS
template <Words op>
__attribute__((target("popcnt"))) int64_t words_fast(const uint64_t* a, uint64_t* b, size_t lo,
                                                     size_t hi) {
  return words_body<op>(a, b, lo, hi);
}

// The count instruction is a feature of its own, asked for once at load.
bool count_instruction() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}
const bool has_count_instruction = count_instruction();
#endif

// The copy with the count instruction where the processor has it and the
// kernels take the wider units (width 0 runs the plain copy everywhere).
template <Words op>
int64_t on_words(const uint64_t* a, uint64_t* b, size_t lo, size_t hi) {
#if AIREML_WIDE_KERNELS
  if (vector_units::wide() && has_count_instruction) return words_fast<op>(a, b, lo, hi);
#endif
  return words_plain<op>(a, b, lo, hi);
}

// Bits of a[lo .. hi - 1] not in b.
inline int64_t count_not_in(const uint64_t* a, const uint64_t* b, size_t lo, size_t hi) {
  return on_words<Words::kCount>(a, const_cast<uint64_t*>(b), lo, hi);
}

inline bool test(const uint64_t* b, int32_t x) { return (b[x / kBits] >> (x % kBits)) & 1u; }
inline void set(uint64_t* b, int32_t x) { b[x / kBits] |= uint64_t(1) << (x % kBits); }
inline void reset(uint64_t* b, int32_t x) { b[x / kBits] &= ~(uint64_t(1) << (x % kBits)); }

// Bits below x within x's word.
inline uint64_t below(int32_t x) { return (uint64_t(1) << (x % kBits)) - 1; }

// The highest set bit below x (0 when none).
int32_t highest_below(const uint64_t* b, int32_t x) {
  int32_t w = x / kBits;
  uint64_t m = b[w] & below(x);
  while (m == 0) {
    if (w == 0) return 0;
    m = b[--w];
  }
  return w * kBits + (kBits - 1 - __builtin_clzll(m));
}

// The lowest set bit above x in words 0 .. words - 1 (INT32_MAX when none).
int32_t lowest_above(const uint64_t* b, int32_t x, size_t words) {
  size_t w = static_cast<size_t>(x / kBits);
  uint64_t m = b[w] & ~below(x) & ~(uint64_t(1) << (x % kBits));
  while (m == 0) {
    if (++w >= words) return INT32_MAX;
    m = b[w];
  }
  return static_cast<int32_t>(w * kBits) + __builtin_ctzll(m);
}

// Calls fn(x) for the set bits x of b, ascending.
template <class Fn>
void each_bit(const uint64_t* b, size_t words, Fn fn) {
  for (size_t w = 0; w < words; ++w)
    for (uint64_t m = b[w]; m != 0; m &= m - 1)
      fn(static_cast<int32_t>(w * kBits) + __builtin_ctzll(m));
}

}  // namespace

BitRowsCheck& bit_rows_check() {
  static BitRowsCheck check;
  return check;
}

void BitRows::clear() {
  words_ = 0;
  chain_ = 0;
  std::vector<uint64_t>().swap(bits_);
  std::vector<Meta>().swap(meta_);
  std::vector<uint64_t>().swap(list_);
  std::vector<uint64_t>().swap(spare_);
  leaders_.clear();
  lo_ = 1;
  hi_ = 0;
}

bool BitRows::build(const int32_t* cells, int32_t free, int64_t LX, int32_t neqd, int32_t neq,
                    size_t max_bytes) {
  clear();
  if (neq < 1 || neqd < 0 || neqd >= neq) return false;
  const size_t words = static_cast<size_t>(neq) / kBits + 1;
  const size_t nrows = static_cast<size_t>(neq - neqd);
  if (nrows > max_bytes / (8 * words)) return false;
  Links c{const_cast<int32_t*>(cells)};
  try {
    bits_.assign(nrows * words, 0);
    meta_.assign(nrows, Meta());
    list_.assign(words, 0);
    spare_.assign(words, 0);
  } catch (const std::bad_alloc&) {
    clear();
    return false;
  }
  words_ = words;
  neqd_ = neqd;
  neq_ = neq;
  // Every cell, the row heads included, is checked to lie in 1 .. LX before
  // it is read.  A row's walk ends by itself: its members strictly ascend
  // within 1 .. neq.
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    uint64_t* b = bits(e);
    int64_t n = 0;
    int32_t prev = 0;
    for (int32_t k = e - neqd; k != 0; k = c.word(2, k)) {
      if (k < 1 || k > LX) {
        clear();
        return false;
      }
      const int32_t m = c.word(1, k);
      if (m <= prev || m > neq) {
        clear();
        return false;
      }
      set(b, m);
      prev = m;
      ++n;
    }
    meta_[row(e)].cells = n;
  }
  // The free chain has no order to end it: a chain longer than the LX cells
  // there are is a cycle.
  for (int32_t k = free; k != 0; k = c.word(2, k)) {
    if (k < 1 || k > LX || ++chain_ > LX) {
      clear();
      return false;
    }
  }
  return true;
}

// k new cells, one after the other: from the chain while it holds two or
// more, else behind LX.
void BitRows::take(int64_t k, int64_t& LX) {
  const int64_t t = std::min(k, std::max<int64_t>(chain_ - 1, 0));
  chain_ -= t;
  LX += k - t;
}

int64_t BitRows::sparse_members(int32_t e) const {
  if (complement(e)) return 0;
  const uint64_t* b = bits(e);
  const int32_t from = neqd_ + 1;
  const size_t w = static_cast<size_t>(from / kBits);
  int64_t n = ones(b[w] & ~below(from));
  for (size_t k = w + 1; k < words_; ++k) n += ones(b[k]);
  return n;
}

int32_t BitRows::recount(int32_t e, const int32_t* positions, int32_t lo, int32_t hi) const {
  Links P{const_cast<int32_t*>(positions)};
  int32_t n = 1;
  bool first = true;
  each_bit(bits(e), words_, [&](int32_t m) {
    if (first) {
      first = false;
      return;
    }
    ++n;
    const int32_t pm = P.word(1, m);
    if (pm >= lo && pm <= hi) ++n;
  });
  return n;
}

std::vector<int32_t> BitRows::listed_of(int32_t e) const {
  std::vector<int32_t> out;
  each_bit(bits(e), words_, [&](int32_t x) { out.push_back(x); });
  return out;
}

// The row of i in complement form, as k7veivb_ writes it: the non-members
// whose position is below top and dense or at or above NEBOT, then the end
// marker, the first in the row's first cell and the others behind LX; the
// old cells behind the first go to the chain.  False with LX at MAXLX when
// the cells run out.
bool BitRows::to_complement(int32_t i, int64_t& LX, int64_t MAXLX, const int32_t* positions,
                            int32_t NEBOT, int32_t top) {
  Links P{const_cast<int32_t*>(positions)};
  uint64_t* b = bits(i);
  uint64_t* nm = spare_.data();
  std::fill(nm, nm + words_, 0);
  auto eligible = [&](int32_t p) {
    const int32_t x = P.word(2, p);
    if (x >= 1 && x <= neq_) set(nm, x);
  };
  for (int32_t p = 1; p <= std::min(neqd_, top - 1); ++p) eligible(p);
  for (int32_t p = std::max(NEBOT, 1); p <= top - 1; ++p) eligible(p);
  const int64_t n = count_not_in(nm, b, 0, words_);
  for (size_t w = 0; w < words_; ++w) nm[w] &= ~b[w];
  if (LX + n > MAXLX) {
    LX = std::max(LX, MAXLX);
    return false;
  }
  LX += n;
  Meta& m = meta_[row(i)];
  chain_ += m.cells - 1;
  m.cells = n + 1;
  m.complement = true;
  std::copy(nm, nm + words_, b);
  return true;
}

// The merge of k7vellb_ of the listed equations into i's row, the pivot e
// leaving it: in complement form the listed non-members become members, a
// cell freed for each; in normal form each listed non-member takes a new
// cell, or the pivot's cell when the walk of the row meets the pivot right
// before it (it follows the member below the pivot and precedes the one
// above), and otherwise the pivot's cell goes, just before the walk places
// the first listed equation above the member below the pivot.  The count
// grows by the weight of each new member.
void BitRows::merge(int32_t i, int32_t e, int64_t& LX, int32_t& rowcount) {
  uint64_t* b = bits(i);
  const uint64_t* L = list_.data();
  Meta& m = meta_[row(i)];
  int32_t extra = 0;  // weight beyond 1 of the new members
  if (m.complement) {
    for (const auto& g : leaders_)
      if (test(b, g.first)) extra += g.second;
    const int64_t n = on_words<Words::kTake>(L, b, lo_, hi_ + 1);
    chain_ += n;
    m.cells -= n;
    rowcount += static_cast<int32_t>(n) + extra;
    return;
  }
  for (const auto& g : leaders_)
    if (!test(b, g.first)) extra += g.second;
  if (!test(b, e)) {
    const int64_t fresh = on_words<Words::kJoin>(L, b, lo_, hi_ + 1);
    rowcount += static_cast<int32_t>(fresh) + extra;
    take(fresh, LX);
    m.cells += fresh;
    return;
  }
  // The walk of the row meets the pivot at x, the first listed equation
  // above the member below the pivot.
  const int32_t prev = highest_below(b, e);
  const int32_t next = lowest_above(b, e, words_);
  const int32_t x = lowest_above(L, prev, hi_ + 1);
  int64_t before = 0;  // new members below x
  if (x != INT32_MAX && x >= next) {
    const size_t wx = static_cast<size_t>(x / kBits);
    before = count_not_in(L, b, lo_, wx) + ones(L[wx] & ~b[wx] & below(x));
  }
  const int64_t fresh = on_words<Words::kJoin>(L, b, lo_, hi_ + 1);
  rowcount += static_cast<int32_t>(fresh) + extra;
  if (x != INT32_MAX && x < next) {
    // x is no member: the pivot's cell takes it.
    take(fresh - 1, LX);
  } else if (x != INT32_MAX) {
    // The pivot's cell goes just before x is placed.
    take(before, LX);
    ++chain_;
    take(fresh - before, LX);
  } else {
    // No listed equation above the member below the pivot: the walk frees
    // the pivot's cell after the last insert.  Such a member exists (i is
    // itself listed, so with none x would be found), and the row keeps it.
    take(fresh, LX);
    ++chain_;
  }
  m.cells += fresh - 1;
  reset(b, e);
}

int32_t BitRows::eliminate(int64_t& LX, const int32_t* ISZ, int64_t MAXLX, int32_t* IW,
                           int32_t* positions, int32_t* W, int32_t NEBOT, int32_t NEMID,
                           int32_t top, int32_t p, int32_t weight, int32_t H) {
  Links iw{IW};
  Links P{positions};
  Links isz{const_cast<int32_t*>(ISZ)};
  ++bit_rows_check().steps;
  exchange_positions(P, p, top);
  const int32_t e = P.word(2, top);
  if (iw.word(1, e) <= 1) return 0;
  const int32_t neqd = neqd_, neq = neq_;
  auto neighbour = [&](int32_t i) {
    const int32_t pi = P.word(1, i);
    return !(pi > NEMID || (pi > neqd && pi < NEBOT));
  };
  int32_t cnt = 0;
  auto list = [&](int32_t i) {
    if (i < 1 || i > neq || !neighbour(i) || cnt >= neq) return;
    iw.word(2, ++cnt) = i;
    if (P.word(1, i) > neqd) iw.word(1, i) -= weight;
  };
  Meta& me = meta_[row(e)];
  const uint64_t* be = bits(e);
  if (me.complement) {
    for (size_t w = 0; w < words_; ++w)
      for (uint64_t m = ~be[w]; m != 0; m &= m - 1) {
        const int32_t i = static_cast<int32_t>(w * kBits) + __builtin_ctzll(m);
        if (i > neq) break;
        list(i);
      }
  } else {
    each_bit(be, words_, list);
    for (int32_t k = 1; k <= cnt; ++k) {
      const int32_t i = iw.word(2, k);
      if (i > cnt) iw.word(2, i) = 0;
    }
  }
  // The pivot's cells go to the free chain.
  chain_ += me.cells;
  me.freed = true;
  if (cnt + LX >= MAXLX) return 1;
  // The list as bits, and its group leaders with their weights.
  for (size_t w = lo_; w <= hi_; ++w) list_[w] = 0;
  leaders_.clear();
  lo_ = words_;
  hi_ = 0;
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t x = iw.word(2, k);
    set(list_.data(), x);
    lo_ = std::min(lo_, static_cast<size_t>(x / kBits));
    hi_ = std::max(hi_, static_cast<size_t>(x / kBits));
    if (isz.word(2, x) > 0) leaders_.push_back({x, isz.word(2, x)});
  }
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t i = iw.word(2, k);
    if (i <= neqd) continue;
    if (2 * int64_t(iw.word(1, i)) > int64_t(top) + H && !complement(i) &&
        !to_complement(i, LX, MAXLX, positions, NEBOT, top))
      return 1;
    if (MAXLX <= cnt + LX) return 1;
    merge(i, e, LX, iw.word(1, i));
  }
  propose_next_pivot(IW, W, neqd, neq, cnt);
  return 0;
}

void BitRows::drop(int32_t* IW, int32_t* positions, int32_t& NEBOT, int32_t NEMID, int32_t p,
                   int32_t weight) {
  Links iw{IW};
  Links P{positions};
  ++bit_rows_check().steps;
  const int32_t e = drop_to_bottom(P, p, NEBOT);
  if (iw.word(1, e) <= 1) return;
  for (int32_t q = NEBOT; q <= NEMID; ++q) {
    const int32_t i = P.word(2, q);
    if (i <= neqd_ || i > neq_ || complement(i)) continue;
    uint64_t* b = bits(i);
    Meta& m = meta_[row(i)];
    // A row that holds nothing but e keeps it.
    if (!test(b, e) || m.cells == 1) continue;
    iw.word(1, i) -= weight;
    reset(b, e);
    --m.cells;
    ++chain_;
  }
}

// Symbolic elimination of the main ordering method on rows kept as sets (see
// RowSets in ordering_detail.h): ascending arrays while many equations are
// unplaced, bit sets over the unplaced equations once those are few, and
// hashed tables for long rows that grow.  A merge of the pivot's list into a
// row finds the listed equations in the row (a walk or a search, whichever
// costs less, or a probe of the table) or, on bits, ORs the list's words
// into it.  The counts, positions, IW, W and LX change as the list
// routines change them on cells.  A cell count and the length of the free
// chain stand in for the cells themselves: the list routines take a cell
// from the chain exactly when it holds two or more and a new one behind LX
// otherwise, so the number and order of the takes and frees fix LX.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "equations/ordering_detail.h"
#include "equations/store.h"
#include "services/vector_units.h"

namespace {

using eqstore::Links;

constexpr int32_t kBits = 64;

inline int64_t ones(uint64_t w) { return __builtin_popcountll(w); }

// The word loops of a merge, over the words lo .. hi - 1 or, with a word
// list, over the listed words below hi, each with a copy for processors
// that count bits in one instruction (both count the same): kCount counts
// the bits of a not in b; kJoin counts them too and adds a to b; kTake
// counts the bits of a in b and takes them out of b; kOnes counts the bits
// of b.
enum class Words { kCount, kJoin, kTake, kOnes };

template <Words op>
inline __attribute__((always_inline)) int64_t word_op(const uint64_t* a, uint64_t* b, size_t w) {
  if (op == Words::kOnes) return ones(b[w]);
  if (op == Words::kTake) {
    const int64_t n = ones(a[w] & b[w]);
    b[w] &= ~a[w];
    return n;
  }
  const int64_t n = ones(a[w] & ~b[w]);
  if (op == Words::kJoin) b[w] |= a[w];
  return n;
}

template <Words op>
inline __attribute__((always_inline)) int64_t words_body(const uint64_t* a, uint64_t* b,
                                                         size_t lo, size_t hi,
                                                         const uint32_t* list, size_t nlist) {
  int64_t n = 0;
  if (list == nullptr) {
    for (size_t w = lo; w < hi; ++w) n += word_op<op>(a, b, w);
  } else {
    for (size_t k = 0; k < nlist && list[k] < hi; ++k) n += word_op<op>(a, b, list[k]);
  }
  return n;
}

template <Words op>
int64_t words_plain(const uint64_t* a, uint64_t* b, size_t lo, size_t hi, const uint32_t* list,
                    size_t nlist) {
  return words_body<op>(a, b, lo, hi, list, nlist);
}

#if AIREML_WIDE_KERNELS
template <Words op>
__attribute__((target("popcnt"))) int64_t words_fast(const uint64_t* a, uint64_t* b, size_t lo,
                                                     size_t hi, const uint32_t* list,
                                                     size_t nlist) {
  return words_body<op>(a, b, lo, hi, list, nlist);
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
int64_t on_words(const uint64_t* a, uint64_t* b, size_t lo, size_t hi,
                 const uint32_t* list = nullptr, size_t nlist = 0) {
#if AIREML_WIDE_KERNELS
  if (vector_units::wide() && has_count_instruction)
    return words_fast<op>(a, b, lo, hi, list, nlist);
#endif
  return words_plain<op>(a, b, lo, hi, list, nlist);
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
  if (w >= words) return INT32_MAX;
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

// The first place in b[0 .. len - 1] (ascending) whose value is not below v,
// len when none: a search by halves with the two places the next step may
// read fetched beforehand, so that the step after a guessed half finds its
// place already on its way.  (A copy that chose the half by a mask instead
// of a branch ran slower: each probe then waits for the one before.)
inline size_t first_not_below(const int32_t* b, size_t len, int32_t v) {
  if (len == 0) return 0;
  const int32_t* base = b;
  while (len > 1) {
    const size_t half = len / 2;
    __builtin_prefetch(base + half / 2);
    __builtin_prefetch(base + half + half / 2);
    base = base[half - 1] < v ? base + half : base;
    len -= half;
  }
  return static_cast<size_t>(base - b) + (*base < v ? 1 : 0);
}

// The first place at or after `from` in a[0 .. n - 1] (ascending) whose value
// is not below v, n when none: `from` itself and the few places after it
// first, so that a near place costs few probes, then a search by halves of
// the places beyond.
size_t seek(const int32_t* a, size_t from, size_t n, int32_t v) {
  if (from >= n || a[from] >= v) return from;
  const size_t lo = from + 1;
  const size_t near = std::min(lo + 7, n);
  if (near == n || a[near - 1] >= v) return lo + first_not_below(a + lo, near - lo, v);
  return near + first_not_below(a + near, n - near, v);
}

// The first place at or after `from` whose value is not below v, by a walk.
inline size_t step(const int32_t* a, size_t from, size_t n, int32_t v) {
  while (from < n && a[from] < v) ++from;
  return from;
}

// Group leaders weigh their followers too.
inline int32_t extra_weight(const Links& isz, int32_t x) {
  const int32_t f = isz.word(2, x);
  return f > 0 ? f : 0;
}

// Array rows in normal form may hold dead places: a member taken out
// leaves its place holding the member before it (0 before the first), so
// that the places still ascend, a search for an equation finds it only
// where it is a member, and a place holds a member exactly when its value
// differs from the place before (0 before the first).  A new member then
// needs only the places up to the nearest dead one moved.

// fn(m) for the members m of the places a[0 .. n - 1], ascending.
template <class Fn>
inline void each_live(const int32_t* a, size_t n, Fn fn) {
  int32_t prev = 0;
  for (size_t k = 0; k < n; ++k) {
    const int32_t m = a[k];
    if (m != prev) fn(m);
    prev = m;
  }
}

// The end of the run of places from j that hold a[j].
inline size_t run_end(const int32_t* a, size_t n, size_t j) {
  const int32_t x = a[j];
  size_t k = j + 1;
  while (k < n && a[k] == x) ++k;
  return k;
}

// Takes the member at place j out, leaving dead places, its run (the dead
// places behind it) ending at place k; when no member follows, the places
// from j and the dead places before them go.  Returns the places left.
inline size_t kill(int32_t* a, size_t n, size_t j, size_t k) {
  if (k >= n) {
    n = j;
    while (n > 0 && a[n - 1] == (n > 1 ? a[n - 2] : 0)) --n;
    return n;
  }
  const int32_t before = j > 0 ? a[j - 1] : 0;
  for (size_t t = j; t < k; ++t) a[t] = before;
  return n;
}

inline size_t kill(int32_t* a, size_t n, size_t j) { return kill(a, n, j, run_end(a, n, j)); }

// Puts x (no member) at its place j (the first place not below it) by
// moving the places between j and the nearest dead place, when one lies
// within `reach` places; false otherwise.
inline bool put_near_dead(int32_t* a, size_t n, size_t j, int32_t x, size_t reach) {
  for (size_t d = 1; d <= reach; ++d) {
    if (d <= j) {
      const size_t k = j - d;  // dead when it holds the value before it
      if (a[k] == (k > 0 ? a[k - 1] : 0)) {
        std::memmove(a + k, a + k + 1, (d - 1) * sizeof(int32_t));
        a[j - 1] = x;
        return true;
      }
    }
    const size_t k = j + d;
    if (k < n && a[k] == a[k - 1]) {
      std::memmove(a + j + 1, a + j, d * sizeof(int32_t));
      a[j] = x;
      return true;
    }
    if (d > j && k >= n) break;
  }
  return false;
}

}  // namespace

// The area of a hashed row (see RowSets::Row): the bits of its members
// among the dense equations (1 .. neqd, bit x of word x / 32), then a
// table of its other members: linear probing from a multiplicative hash
// over `size` places, 0 in a free place, at most two thirds of them taken.
struct RowSets::Hashed {
  uint32_t* dense;
  int32_t* t;
  uint32_t size;
  Hashed(int32_t* area, int32_t dense_words, int32_t cap)
      : dense(reinterpret_cast<uint32_t*>(area)),
        t(area + dense_words),
        size(static_cast<uint32_t>(cap - dense_words)) {}
  // The places a table of n members needs, and those a new table for n
  // members takes (room for as many again).
  static int64_t needs(int64_t n) { return (3 * n) / 2 + 1; }
  static int64_t takes(int64_t n) { return 2 * n + 32; }
  bool room(int64_t n) const { return needs(n) <= static_cast<int64_t>(size); }
  uint32_t home(int32_t x) const {
    const uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(h) * size) >> 32);
  }
  uint32_t next(uint32_t k) const { return k + 1 == size ? 0 : k + 1; }
  // Places from a to b going round.
  uint32_t gap(uint32_t a, uint32_t b) const { return b >= a ? b - a : b + size - a; }
  // The place of x, or the free place where the probe for it ended.
  uint32_t probe(int32_t x) const {
    uint32_t k = home(x);
    while (t[k] != 0 && t[k] != x) k = next(k);
    return k;
  }
  bool has_dense(int32_t x) const { return (dense[x >> 5] >> (x & 31)) & 1u; }
  void set_dense(int32_t x) { dense[x >> 5] |= 1u << (x & 31); }
  // Puts x in (true) unless it is a member.
  bool add(int32_t x, int32_t neqd) {
    if (x <= neqd) {
      if (has_dense(x)) return false;
      set_dense(x);
      return true;
    }
    const uint32_t at = probe(x);
    if (t[at] != 0) return false;
    t[at] = x;
    return true;
  }
  // Takes the sparse x out when it is a member (true), moving back the
  // entries behind it that their probes would no longer reach.
  bool take(int32_t x) {
    uint32_t i = probe(x);
    if (t[i] == 0) return false;
    t[i] = 0;
    for (uint32_t j = next(i); t[j] != 0; j = next(j)) {
      if (gap(home(t[j]), j) >= gap(i, j)) {
        t[i] = t[j];
        t[j] = 0;
        i = j;
      }
    }
    return true;
  }
  // fn(m) for the members, the dense ones first (ascending), then the others
  // in the table's order.
  template <class Fn>
  void each(int32_t neqd, Fn fn) const {
    for (int32_t x = 1; x <= neqd; ++x)
      if (has_dense(x)) fn(x);
    for (uint32_t k = 0; k < size; ++k)
      if (t[k] != 0) fn(t[k]);
  }
};

RowSetsCheck& row_sets_check() {
  static RowSetsCheck check;
  return check;
}

void RowSets::clear() {
  neqd_ = neq_ = 0;
  chain_ = 0;
  garbage_ = 0;
  tail_ = 0;
  repacked_ = false;
  HugePageVector<int32_t>().swap(placed_);
  HugePageVector<std::pair<int32_t, int64_t>>().swap(moved_);
  words_ = 0;
  lo_ = 1;
  hi_ = 0;
  eligible_lo_ = eligible_hi_ = -1;
  HugePageVector<Row>().swap(rows_);
  HugePageVector<int32_t>().swap(pool_);
  std::vector<int32_t>().swap(list_);
  std::vector<int32_t>().swap(weights_);
  std::vector<int32_t>().swap(fresh_);
  std::vector<int32_t>().swap(places_);
  std::vector<int32_t>().swap(eligible_);
  std::vector<int32_t>().swap(universe_);
  HugePageVector<int32_t>().swap(index_);
  HugePageVector<uint64_t>().swap(bits_);
  std::vector<uint64_t>().swap(list_bits_);
  std::vector<uint64_t>().swap(spare_);
  std::vector<uint64_t>().swap(live_);
  std::vector<uint32_t>().swap(list_words_);
  spare_set_ = false;
  leaders_.clear();
}

bool RowSets::build(const int32_t* cells, int32_t free, int64_t LX, int32_t neqd, int32_t neq) {
  clear();
  if (neq < 1 || neqd < 0 || neqd >= neq || LX < 0) return false;
  Links c{const_cast<int32_t*>(cells)};
  try {
    rows_.assign(static_cast<size_t>(neq - neqd), Row());
    pool_.reserve(static_cast<size_t>(LX));
    // Every cell, the row heads included, is checked to lie in 1 .. LX
    // before it is read.  A row's walk ends by itself: its members strictly
    // ascend within 1 .. neq.
    for (int32_t e = neqd + 1; e <= neq; ++e) {
      Row& r = rows_[static_cast<size_t>(e - neqd - 1)];
      r.off = static_cast<int64_t>(pool_.size());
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
        pool_.push_back(m);
        prev = m;
      }
      r.len = r.cap = r.cells = static_cast<int32_t>(pool_.size() - r.off);
    }
  } catch (const std::bad_alloc&) {
    clear();
    return false;
  }
  neqd_ = neqd;
  neq_ = neq;
  hashed_from_ = std::max(row_sets_check().hashed_from, 1);
  repack_from_ = row_sets_check().repack_from;
  tail_ = static_cast<int64_t>(pool_.size());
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

bool RowSets::build_from_store(const int32_t* links, int64_t& LX, int64_t MAXLX, int32_t neqd,
                               int32_t neq, int32_t* IW) {
  clear();
  const int64_t nstore = LX;
  if (neq < 1 || neqd < 0 || neqd >= neq || nstore > MAXLX || nstore < neq - neqd) return false;
  Links st{const_cast<int32_t*>(links)};
  Links iw{IW};
  const size_t nrows = static_cast<size_t>(neq - neqd);
  // A row whose header holds no column, or nothing behind it, is empty: it
  // holds the right-hand side alone; the nodes behind a header of column 0
  // go to the chain.
  auto empty = [&](int64_t r) { return st.col(r) < 1 || st.next(r) < 1; };
  int64_t chain = 0, appended = 0;
  try {
    rows_.assign(nrows, Row());
    // The rows' lengths: the store's nodes, then one for each later row
    // that holds the equation.
    for (int32_t e = neqd + 1; e <= neq; ++e) {
      const int64_t r = e - neqd;
      Row& row_e = rows_[static_cast<size_t>(r - 1)];
      if (empty(r)) {
        row_e.len = 1;
        if (st.col(r) == 0)
          for (int64_t k = st.next(r); k > 0; k = st.next(k)) {
            if (k > nstore || ++chain > nstore) return clear(), false;
          }
        continue;
      }
      int32_t prev = 0;
      for (int64_t k = r; k > 0; k = st.next(k)) {
        const int32_t j = st.col(k);
        if (k > nstore || j <= prev || j > neq) return clear(), false;
        prev = j;
        ++row_e.len;
        if (j < e && j > neqd && !empty(j - neqd)) {
          ++rows_[static_cast<size_t>(j - neqd - 1)].cap;
          ++appended;
        }
      }
    }
    if (nstore + appended > MAXLX) return clear(), false;
    int64_t total = 0;
    for (Row& r : rows_) total += r.len + r.cap;
    pool_.resize(static_cast<size_t>(total));
    int64_t off = 0;
    for (Row& r : rows_) {
      r.off = off;
      off += r.len + r.cap;
      r.cap = r.len;  // the store's part so far; the appends follow
      r.len = 0;
    }
  } catch (const std::bad_alloc&) {
    clear();
    return false;
  }
  // The members, and the tail cells: a row's last store node until a later
  // row appends a cell to it (cells nstore + 1 onwards in the order of the
  // appends).
  int64_t next_cell = nstore;
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    const int64_t r = e - neqd;
    Row& row_e = rows_[static_cast<size_t>(r - 1)];
    int32_t* a = pool_.data() + row_e.off;
    if (empty(r)) {
      a[row_e.len++] = 1;
      iw.word(2, e) = 0;
      continue;
    }
    int64_t tail = r;
    for (int64_t k = r; k > 0; k = st.next(k)) {
      const int32_t j = st.col(k);
      a[row_e.len++] = j;
      tail = k;
      if (j < e && j > neqd && !empty(j - neqd)) {
        Row& row_j = rows_[static_cast<size_t>(j - neqd - 1)];
        pool_[static_cast<size_t>(row_j.off + row_j.len++)] = e;
        iw.word(2, j) = static_cast<int32_t>(++next_cell);
      }
    }
    // Later rows append to this one after its store part.
    iw.word(2, e) = static_cast<int32_t>(tail);
  }
  // A row's appends follow its store members, which are all below it; the
  // appended equations ascend.  A store member above its row would break the
  // order: such rows are left to the lists.
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    Row& r = rows_[static_cast<size_t>(e - neqd - 1)];
    const int32_t* a = pool_.data() + r.off;
    for (int32_t k = 1; k < r.len; ++k)
      if (a[k] <= a[k - 1]) return clear(), false;
    r.cap = r.cells = r.len;
    iw.word(1, e) = r.len;
  }
  neqd_ = neqd;
  neq_ = neq;
  hashed_from_ = std::max(row_sets_check().hashed_from, 1);
  repack_from_ = row_sets_check().repack_from;
  tail_ = static_cast<int64_t>(pool_.size());
  chain_ = chain;
  LX = nstore + appended;
  return true;
}

// k new cells, one after the other: from the chain while it holds two or
// more, else behind LX.
void RowSets::take(int64_t k, int64_t& LX) {
  const int64_t t = std::min(k, std::max<int64_t>(chain_ - 1, 0));
  chain_ -= t;
  LX += k - t;
}

// Room for `need` words in r's array: a row that outgrows its room moves to
// the end of the pool with twice the room.  Throws std::bad_alloc.
void RowSets::reserve(Row& r, int32_t need) {
  if (need <= r.cap) return;
  const int32_t cap = std::max({need, 2 * r.cap, 4});
  const int64_t from = r.off;
  to_end(r, cap);
  std::copy(pool_.data() + from, pool_.data() + from + r.len, pool_.data() + r.off);
  r.grown = true;
}

// The new area is zero.  Throws std::bad_alloc (r as it was).
int64_t RowSets::to_end(Row& r, int64_t cap) {
  const size_t off = pool_.size();
  moved_.push_back({static_cast<int32_t>(&r - rows_.data()), static_cast<int64_t>(off)});
  pool_.resize(off + static_cast<size_t>(cap));
  garbage_ += r.cap;
  r.off = static_cast<int64_t>(off);
  r.cap = static_cast<int32_t>(cap);
  return r.off;
}

// The rows packed together again in the pool, in the order of their places
// there, each moved down behind the one before (an area only ever moves
// down, past room no row holds); a row keeps its array (a hashed row its
// whole area) and its room becomes just that.  The pool keeps its storage
// for the rows that grow again.
void RowSets::repack() {
  ++row_sets_check().repacked;
  if (!repacked_) {
    placed_.resize(rows_.size());
    for (size_t k = 0; k < placed_.size(); ++k) placed_[k] = static_cast<int32_t>(k);
    repacked_ = true;
  }
  int32_t* pool = pool_.data();
  int64_t w = 0;
  size_t kept = 0;
  auto pack = [&](int32_t k) {
    Row& r = rows_[static_cast<size_t>(k)];
    const int32_t keep = r.hashed ? r.cap : r.len;
    if (keep > 0 && r.off != w)
      std::memmove(pool + w, pool + r.off, static_cast<size_t>(keep) * sizeof(int32_t));
    r.off = w;
    r.cap = keep;
    w += keep;
    if (keep > 0) placed_[kept++] = k;
  };
  // The rows below the tail, still where the last repack (or the build)
  // put them, then those that went to the tail, at their last places.
  // placed_ is rewritten in place: it never gains more than it has read.
  const size_t below = placed_.size();
  for (size_t t = 0; t < below; ++t) {
    const int32_t k = placed_[t];
    if (rows_[static_cast<size_t>(k)].off < tail_) pack(k);
  }
  for (const auto& m : moved_) {
    if (rows_[static_cast<size_t>(m.first)].off != m.second) continue;
    if (kept == placed_.size()) placed_.push_back(0);
    pack(m.first);
  }
  placed_.resize(kept);
  moved_.clear();
  pool_.resize(static_cast<size_t>(w));
  tail_ = w;
  garbage_ = 0;
}

void RowSets::release(Row& r) {
  garbage_ += r.cap;
  r.cap = r.len = 0;
}

int64_t RowSets::sparse_members(int32_t e) const {
  const Row& r = rows_[row(e)];
  if (r.complement) return 0;
  if (r.hashed) {
    const Hashed h(const_cast<int32_t*>(array(r)), dense_words(), r.cap);
    int64_t n = 0;
    for (uint32_t k = 0; k < h.size; ++k) n += h.t[k] != 0;
    return n;
  }
  if (r.slot >= 0) {
    const uint64_t* b = bits(r);
    const int32_t from = neqd_ + 1;
    const size_t w = static_cast<size_t>(from / kBits);
    const int64_t n = ones(b[w] & ~below(from)) +
                      on_words<Words::kOnes>(nullptr, const_cast<uint64_t*>(b), w + 1, words_);
    return n + r.len;  // the members outside the bits are sparse
  }
  const int32_t* a = array(r);
  const int32_t* from = std::upper_bound(a, a + r.len, neqd_);
  int64_t n = 0;
  each_live(from, static_cast<size_t>(a + r.len - from), [&](int32_t) { ++n; });
  return n;
}

int32_t RowSets::recount(int32_t e, const int32_t* positions, int32_t lo, int32_t hi) const {
  Links P{const_cast<int32_t*>(positions)};
  int32_t n = 1;
  bool first = true;
  auto add = [&](int32_t m) {
    if (first) {
      first = false;
      return;
    }
    ++n;
    const int32_t pm = P.word(1, m);
    if (pm >= lo && pm <= hi) ++n;
  };
  const std::vector<int32_t> held = listed_of(e);
  for (const int32_t m : held) add(m);
  return n;
}

const int32_t* RowSets::members(int32_t e, size_t& n) const {
  const Row& r = rows_[row(e)];
  unhash(r);
  n = static_cast<size_t>(r.len);
  return array(r);
}

void RowSets::cut(int32_t e) {
  Row& r = rows_[row(e)];
  unhash(r);
  if (r.len <= 1) return;
  chain_ += r.len - 1;
  r.cells -= r.len - 1;
  r.len = 1;
}

std::vector<int32_t> RowSets::listed_of(int32_t e) const {
  const Row& r = rows_[row(e)];
  unhash(r);
  std::vector<int32_t> out;
  const int32_t* a = array(r);
  if (r.slot < 0) {
    each_live(a, static_cast<size_t>(r.len), [&](int32_t m) { out.push_back(m); });
    return out;
  }
  // The bits and the array beside them, merged.
  int32_t k = 0;
  each_bit(bits(r), words_, [&](int32_t b) {
    const int32_t x = eq_of(b);
    while (k < r.len && a[k] < x) out.push_back(a[k++]);
    out.push_back(x);
  });
  while (k < r.len) out.push_back(a[k++]);
  return out;
}

int32_t RowSets::bit_at_or_below(int32_t x) const {
  if (x < 1) return 0;
  return static_cast<int32_t>(std::upper_bound(universe_.begin() + 1, universe_.end(), x) -
                              universe_.begin()) -
         1;
}

void RowSets::compact(const int32_t* positions, int32_t NEBOT, int32_t NETOP, size_t max_bytes) {
  if (!active() || max_bytes == 0) return;
  Links P{const_cast<int32_t*>(positions)};
  const int64_t nrows = std::max<int64_t>(int64_t(NETOP) - NEBOT + 1, 0);
  const int64_t nbits = int64_t(neqd_) + nrows;
  const size_t words = static_cast<size_t>(nbits / kBits + 1);
  if (nrows == 0 || static_cast<size_t>(nrows) > max_bytes / (8 * words)) return;
  if (NEBOT <= neqd_ || NETOP > neq_) return;
  // Bit sets again over fewer equations once those left are a quarter of
  // the bits, so that the words a merge reads stay about as many as the
  // equations left.
  const int64_t before = compacted() ? static_cast<int64_t>(universe_.size()) - 1 : 0;
  if (compacted() && (4 * nbits > before || before <= kBits)) return;
  // The new sets' storage first: without it the rows stay as they are.
  std::vector<int32_t> universe;
  HugePageVector<uint64_t> bits;
  HugePageVector<int32_t> index;
  std::vector<uint64_t> list_bits, spare, live;
  try {
    universe.reserve(static_cast<size_t>(nbits + 1));
    universe.push_back(0);
    for (int32_t x = 1; x <= neqd_; ++x) universe.push_back(x);
    for (int32_t p = NEBOT; p <= NETOP; ++p) universe.push_back(P.word(2, p));
    std::sort(universe.begin() + neqd_ + 1, universe.end());
    bits.assign(static_cast<size_t>(nrows) * words, 0);
    list_bits.assign(words, 0);
    spare.assign(words, 0);
    live.assign(words, 0);
    if (index_.empty()) index.assign(static_cast<size_t>(neq_) + 1, -1);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!index.empty()) index_.swap(index);
  // Each row of the new sets, and each row that leaves the old ones (back
  // to an array), read whole: members (non-members) from the old bits and
  // the array beside them.
  std::vector<int32_t> held;
  // A hashed row is read in its table's order and its array laid out anew.
  auto read = [&](Row& r) {
    held.clear();
    if (r.hashed) {
      Hashed(array(r), dense_words(), r.cap).each(neqd_, [&](int32_t m) { held.push_back(m); });
      r.hashed = false;
      std::sort(held.begin(), held.end());
      return;
    }
    const int32_t* a = array(r);
    if (r.slot < 0) {
      each_live(a, static_cast<size_t>(r.len), [&](int32_t m) { held.push_back(m); });
      return;
    }
    int32_t k = 0;
    each_bit(bits_.data() + static_cast<size_t>(r.slot) * words_, words_, [&](int32_t c) {
      const int32_t m = universe_[static_cast<size_t>(c)];
      while (k < r.len && a[k] < m) held.push_back(a[k++]);
      held.push_back(m);
    });
    while (k < r.len) held.push_back(a[k++]);
  };
  auto in_new = [&](int32_t x) {
    return std::binary_search(universe.begin() + neqd_ + 1, universe.end(), x);
  };
  for (int64_t b = neqd_ + 1; b <= before; ++b) {
    const int32_t x = universe_[static_cast<size_t>(b)];
    Row& r = rows_[row(x)];
    index_[x] = -1;
    if (r.freed || in_new(x)) continue;
    read(r);
    reserve(r, static_cast<int32_t>(held.size()));
    std::copy(held.begin(), held.end(), array(r));
    r.len = static_cast<int32_t>(held.size());
    r.slot = -1;
  }
  for (int64_t b = neqd_ + 1; b <= nbits; ++b)
    index_[universe[static_cast<size_t>(b)]] = static_cast<int32_t>(b);
  for (int64_t b = neqd_ + 1; b <= nbits; ++b) {
    Row& r = rows_[row(universe[static_cast<size_t>(b)])];
    read(r);
    uint64_t* nb = bits.data() + static_cast<size_t>(b - neqd_ - 1) * words;
    reserve(r, static_cast<int32_t>(held.size()));
    int32_t* out = array(r);
    r.len = 0;
    for (const int32_t m : held) {
      const int32_t bm = m <= neqd_ ? m : index_[m];
      if (bm >= 1)
        set(nb, bm);
      else
        out[r.len++] = m;
    }
    r.slot = static_cast<int32_t>(b - neqd_ - 1);
  }
  for (int64_t b = 1; b <= nbits; ++b) set(live.data(), static_cast<int32_t>(b));
  universe_.swap(universe);
  bits_.swap(bits);
  list_bits_.swap(list_bits);
  spare_.swap(spare);
  live_.swap(live);
  words_ = words;
  lo_ = words;
  hi_ = 0;
  list_words_.clear();
  spare_set_ = false;
  if (before == 0)
    row_sets_check().compacted_at = static_cast<int32_t>(nbits);
  else
    ++row_sets_check().recompacted;
}

const std::vector<int32_t>& RowSets::eligible(const int32_t* positions, int32_t lo, int32_t hi) {
  if (lo == eligible_lo_ && hi == eligible_hi_) return eligible_;
  Links P{const_cast<int32_t*>(positions)};
  eligible_.clear();
  eligible_lo_ = eligible_hi_ = -1;
  const int32_t dense = std::max(std::min(neqd_, hi), 0);
  const int32_t from = std::max(lo, neqd_ + 1);
  const int64_t k = dense + std::max(hi - from + 1, 0);
  if (k <= neq_ / 16) {
    for (int32_t p = 1; p <= dense; ++p) eligible_.push_back(P.word(2, p));
    for (int32_t p = from; p <= hi; ++p) eligible_.push_back(P.word(2, p));
    std::sort(eligible_.begin(), eligible_.end());
  } else {
    // One pass over the equations costs less than the sort.
    for (int32_t i = 1; i <= neq_; ++i) {
      const int32_t pi = P.word(1, i);
      if ((pi >= 1 && pi <= dense) || (pi >= from && pi <= hi)) eligible_.push_back(i);
    }
  }
  eligible_lo_ = lo;
  eligible_hi_ = hi;
  return eligible_;
}

// The row of i in complement form, as k7veivb_ writes it: the non-members
// whose position is below top and dense or at or above NEBOT, then the end
// marker, the first in the row's first cell and the others behind LX; the
// old cells behind the first go to the chain.  False with LX at MAXLX when
// the cells run out.
bool RowSets::to_complement(int32_t i, int64_t& LX, int64_t MAXLX, const int32_t* positions,
                            int32_t NEBOT, int32_t top) {
  Links P{const_cast<int32_t*>(positions)};
  Row& r = rows_[row(i)];
  if (r.slot >= 0) {
    uint64_t* b = bits(r);
    uint64_t* nm = spare_.data();
    if (!spare_set_) {  // the equations eligible, once per elimination
      std::fill(nm, nm + words_, 0);
      for (int32_t p = 1; p <= std::min(neqd_, top - 1); ++p) set(nm, bit_of(P.word(2, p)));
      for (int32_t p = std::max(NEBOT, 1); p <= top - 1; ++p) set(nm, bit_of(P.word(2, p)));
      spare_set_ = true;
    }
    const int64_t n = count_not_in(nm, b, 0, words_);
    if (LX + n > MAXLX) {
      LX = std::max(LX, MAXLX);
      return false;
    }
    LX += n;
    chain_ += r.cells - 1;
    r.cells = static_cast<int32_t>(n + 1);
    r.complement = true;
    r.len = 0;  // the members outside the bits are no non-members
    for (size_t w = 0; w < words_; ++w) b[w] = nm[w] & ~b[w];
    return true;
  }
  unhash(r);
  const std::vector<int32_t>& el = eligible(positions, NEBOT, top - 1);
  const int32_t* a = array(r);
  fresh_.clear();
  size_t j = 0;
  for (const int32_t x : el) {
    j = step(a, j, static_cast<size_t>(r.len), x);
    if (j < static_cast<size_t>(r.len) && a[j] == x) continue;
    fresh_.push_back(x);
  }
  const int64_t n = static_cast<int64_t>(fresh_.size());
  if (LX + n > MAXLX) {
    LX = std::max(LX, MAXLX);
    return false;
  }
  reserve(r, static_cast<int32_t>(n));
  LX += n;
  chain_ += r.cells - 1;
  r.cells = static_cast<int32_t>(n + 1);
  r.complement = true;
  std::copy(fresh_.begin(), fresh_.end(), array(r));
  r.len = static_cast<int32_t>(n);
  return true;
}

// A new area at the end of the pool for a hashed row of n members.
RowSets::Hashed RowSets::new_area(Row& r, int64_t n) {
  const int32_t dw = dense_words();
  to_end(r, dw + Hashed::takes(n));
  return Hashed(pool_.data() + r.off, dw, r.cap);
}

// The row's members from its array into a table: in the array's own room
// when the table fits there with room for more, else in a new area.
void RowSets::hash(Row& r) {
  std::vector<int32_t>& held = fresh_;
  held.clear();
  each_live(array(r), static_cast<size_t>(r.len), [&](int32_t m) { held.push_back(m); });
  const int64_t n = static_cast<int64_t>(held.size());
  const int32_t dw = dense_words();
  Hashed h(array(r), dw, r.cap);
  if (int64_t(r.cap) - dw >= Hashed::needs(n + 16)) {
    std::fill(array(r), array(r) + r.cap, 0);
  } else {
    h = new_area(r, n);
  }
  for (const int32_t m : held) h.add(m, neqd_);
  r.len = static_cast<int32_t>(n);
  r.hashed = true;
}

void RowSets::unhash(const Row& cr) const {
  if (!cr.hashed) return;
  ++row_sets_check().sorted_again;
  Row& r = const_cast<Row&>(cr);
  int32_t* area = const_cast<int32_t*>(array(r));
  Hashed h(area, dense_words(), r.cap);
  std::vector<int32_t> dense;
  for (int32_t x = 1; x <= neqd_; ++x)
    if (h.has_dense(x)) dense.push_back(x);
  int32_t n = 0;
  for (uint32_t k = 0; k < h.size; ++k)
    if (h.t[k] != 0) h.t[n++] = h.t[k];
  std::sort(h.t, h.t + n);
  const size_t nd = dense.size();
  std::memmove(area + nd, h.t, static_cast<size_t>(n) * sizeof(int32_t));
  std::copy(dense.begin(), dense.end(), area);
  r.len = static_cast<int32_t>(nd) + n;
  r.hashed = false;
}

// The merge of a list into a hashed row while the free chain holds more
// cells than the list: every new cell then comes from the chain, and where
// the walk of the row frees the pivot's cell changes nothing, so that the
// order of the members is not needed.
void RowSets::merge_hashed(Row& r, int32_t e, int32_t& rowcount) {
  const size_t c = list_.size();
  const int32_t dw = dense_words();
  if (!Hashed(array(r), dw, r.cap).room(int64_t(r.len) + int64_t(c))) {
    // A larger area for the row, its members put in again.
    const int64_t old = r.off;
    const int32_t old_cap = r.cap;
    Hashed h = new_area(r, int64_t(r.len) + int64_t(c));
    Hashed o(pool_.data() + old, dw, old_cap);
    o.each(neqd_, [&](int32_t m) { h.add(m, neqd_); });
  }
  Hashed h(array(r), dw, r.cap);
  int32_t nf = 0, extra = 0;
  for (size_t k = 0; k < c; ++k) {
    if (!h.add(list_[k], neqd_)) continue;
    ++nf;
    extra += weights_[k];
  }
  r.len += nf;
  rowcount += nf + extra;
  if (h.take(e)) {
    --r.len;
    chain_ -= nf - 1;
    r.cells += nf - 1;
  } else {
    chain_ -= nf;
    r.cells += nf;
  }
}

// The merge of k7vellb_ of the listed equations into i's row, the pivot e
// leaving it: in complement form the listed non-members become members, a
// cell freed for each; in normal form each listed non-member takes a new
// cell, or the pivot's cell when the walk of the row meets the pivot right
// before it (it follows the member below the pivot and precedes the one
// above), and otherwise the pivot's cell goes, just before the walk places
// the first listed equation above the member below the pivot.  The count
// grows by the weight of each new member.
void RowSets::merge(int32_t i, int32_t e, int64_t& LX, int32_t& rowcount) {
  Row& r = rows_[row(i)];
  const int32_t* L = list_.data();
  const size_t c = list_.size();
  // A long row that has had to move for room is hashed: it is one that
  // the merges make longer.
  if (!r.complement && chain_ > static_cast<int64_t>(c) &&
      (r.hashed || (r.grown && r.len >= hashed_from_ && static_cast<size_t>(r.len) > 8 * c))) {
    if (!r.hashed) hash(r);
    ++row_sets_check().hashed;
    merge_hashed(r, e, rowcount);
    return;
  }
  unhash(r);
  int32_t* a = array(r);
  size_t n = static_cast<size_t>(r.len);
  // A walk along the row when it is not much longer than the list, else a
  // search for each listed equation.
  const bool walk = n <= 8 * c;
  auto find = [&](size_t from, int32_t x) {
    return walk ? step(a, from, n, x) : seek(a, from, n, x);
  };
  int32_t extra = 0;
  if (r.complement) {
    // The places of the listed non-members, then the row without them.
    places_.clear();
    size_t j = 0;
    for (size_t k = 0; k < c && j < n; ++k) {
      const int32_t x = L[k];
      j = find(j, x);
      if (j >= n) break;
      if (a[j] != x) continue;
      places_.push_back(static_cast<int32_t>(j));
      extra += weights_[k];
      ++j;
    }
    const size_t taken = places_.size();
    if (taken != 0) {
      size_t w = static_cast<size_t>(places_[0]);
      for (size_t t = 0; t < taken; ++t) {
        const size_t from = static_cast<size_t>(places_[t]) + 1;
        const size_t to = t + 1 < taken ? static_cast<size_t>(places_[t + 1]) : n;
        if (to > from) std::memmove(a + w, a + from, (to - from) * sizeof(int32_t));
        w += to - from;
      }
      r.len = static_cast<int32_t>(n - taken);
      r.cells -= static_cast<int32_t>(taken);
      chain_ += static_cast<int64_t>(taken);
    }
    rowcount += static_cast<int32_t>(taken) + extra;
    return;
  }
  fresh_.clear();
  places_.clear();
  // The place of the pivot is found on the way, where the list passes it.
  constexpr size_t kNone = SIZE_MAX;
  size_t j = 0, pe = kNone;
  for (size_t k = 0; k < c; ++k) {
    const int32_t x = L[k];
    if (pe == kNone && x > e) j = pe = find(j, e);
    j = find(j, x);
    if (j < n && a[j] == x) {
      ++j;
      continue;
    }
    fresh_.push_back(x);
    places_.push_back(static_cast<int32_t>(j));
    extra += weights_[k];
  }
  if (pe == kNone) pe = find(j, e);
  const int64_t nf = static_cast<int64_t>(fresh_.size());
  rowcount += static_cast<int32_t>(nf) + extra;
  const bool held = pe < n && a[pe] == e;
  if (!held) {
    take(nf, LX);
    r.cells += static_cast<int32_t>(nf);
  } else {
    // The walk of the row meets the pivot at x, the first listed equation
    // above the member below the pivot.
    const int32_t prev = pe > 0 ? a[pe - 1] : 0;
    const size_t k = run_end(a, n, pe);
    const int32_t next = k < n ? a[k] : INT32_MAX;
    const size_t kx = static_cast<size_t>(std::upper_bound(L, L + c, prev) - L);
    if (kx < c && L[kx] < next) {
      // x is no member: the pivot's cell takes it.
      take(nf - 1, LX);
    } else if (kx < c) {
      // The pivot's cell goes just before x is placed.
      const int64_t before =
          std::lower_bound(fresh_.begin(), fresh_.end(), L[kx]) - fresh_.begin();
      take(before, LX);
      ++chain_;
      take(nf - before, LX);
    } else {
      // No listed equation above the member below the pivot: the walk frees
      // the pivot's cell after the last insert.
      take(nf, LX);
      ++chain_;
    }
    r.cells += static_cast<int32_t>(nf) - 1;
    n = kill(a, n, pe, k);
  }
  // The members before the new ones, and the dead places.
  const size_t live = static_cast<size_t>(r.cells - nf);
  size_t dead = n - live;
  if (nf != 0 && dead != 0 && nf <= 8) {
    // Each new member into its place, moving the places up to a near dead
    // one, else the places above it.
    for (const int32_t x : fresh_) {
      const size_t at = first_not_below(a, n, x);
      if (dead != 0 && put_near_dead(a, n, at, x, 32)) {
        --dead;
        continue;
      }
      r.len = static_cast<int32_t>(n);
      reserve(r, static_cast<int32_t>(n + 1));
      a = array(r);
      std::memmove(a + at + 1, a + at, (n - at) * sizeof(int32_t));
      a[at] = x;
      ++n;
    }
  } else if (nf != 0) {
    if (held) {
      // The pivot's place is dead or gone: the new members' places anew.
      size_t at = 0;
      for (size_t t = 0; t < static_cast<size_t>(nf); ++t) {
        at = seek(a, at, n, fresh_[t]);
        places_[t] = static_cast<int32_t>(at);
      }
    }
    reserve(r, static_cast<int32_t>(n + static_cast<size_t>(nf)));
    a = array(r);
    // The new members into their places, from the end.
    size_t w = n + static_cast<size_t>(nf), rd = n;
    for (size_t t = static_cast<size_t>(nf); t-- > 0;) {
      const size_t at = static_cast<size_t>(places_[t]);
      const size_t m = rd - at;
      w -= m;
      if (m != 0 && w != at) std::memmove(a + w, a + at, m * sizeof(int32_t));
      rd = at;
      a[--w] = fresh_[t];
    }
    n += static_cast<size_t>(nf);
  }
  // Dead places beyond the members go.
  if (dead > static_cast<size_t>(r.cells) + 16) {
    size_t w = 0;
    each_live(a, n, [&](int32_t m) { a[w++] = m; });
    n = w;
  }
  r.len = static_cast<int32_t>(n);
}

// The list's words op (see Words) into b: over the words that hold list
// bits when they are few, else over all words lo_ .. hi_; only the words
// below word `end`.
template <int Op>
int64_t RowSets::list_words(uint64_t* b, size_t end) const {
  constexpr Words op = static_cast<Words>(Op);
  const uint64_t* L = list_bits_.data();
  if (dense_list_) return on_words<op>(L, b, lo_, std::min(end, hi_ + 1));
  return on_words<op>(L, b, 0, end, list_words_.data(), list_words_.size());
}

// The merge on bit rows (see merge).
void RowSets::merge_bits(int32_t i, int32_t e, int64_t& LX, int32_t& rowcount) {
  Row& r = rows_[row(i)];
  uint64_t* b = bits(r);
  const uint64_t* L = list_bits_.data();
  constexpr int kCount = static_cast<int>(Words::kCount);
  constexpr int kJoin = static_cast<int>(Words::kJoin);
  constexpr int kTake = static_cast<int>(Words::kTake);
  const size_t all = words_;
  int32_t extra = 0;  // weight beyond 1 of the new members
  if (r.complement) {
    for (const auto& g : leaders_)
      if (test(b, g.first)) extra += g.second;
    const int64_t n = list_words<kTake>(b, all);
    chain_ += n;
    r.cells -= static_cast<int32_t>(n);
    rowcount += static_cast<int32_t>(n) + extra;
    return;
  }
  for (const auto& g : leaders_)
    if (!test(b, g.first)) extra += g.second;
  const int32_t be = bit_of(e);
  if (chain_ > static_cast<int64_t>(list_.size()) && test(b, be)) {
    // With a chain longer than the list every new cell comes from it, and
    // where the walk frees the pivot's cell changes nothing.
    const int64_t fresh = list_words<kJoin>(b, all);
    rowcount += static_cast<int32_t>(fresh) + extra;
    chain_ -= fresh - 1;
    r.cells += static_cast<int32_t>(fresh) - 1;
    reset(b, be);
    return;
  }
  if (!test(b, be)) {
    const int64_t fresh = list_words<kJoin>(b, all);
    rowcount += static_cast<int32_t>(fresh) + extra;
    take(fresh, LX);
    r.cells += static_cast<int32_t>(fresh);
    return;
  }
  // The members around the pivot, in the bits or beside them.
  int32_t prev = eq_of(highest_below(b, be));
  const int32_t nb = lowest_above(b, be, words_);
  int32_t next = nb == INT32_MAX ? INT32_MAX : eq_of(nb);
  const int32_t* o = array(r);
  const int32_t* at = std::lower_bound(o, o + r.len, e);
  if (at != o) prev = std::max(prev, at[-1]);
  if (at != o + r.len) next = std::min(next, *at);
  // The walk of the row meets the pivot at x, the first listed equation
  // above the member below the pivot.
  const int32_t xb = lowest_above(L, bit_at_or_below(prev), hi_ + 1);
  const int32_t x = xb == INT32_MAX ? INT32_MAX : eq_of(xb);
  int64_t before = 0;  // new members below x
  if (x != INT32_MAX && x >= next) {
    const size_t wx = static_cast<size_t>(xb / kBits);
    before = list_words<kCount>(b, wx) + ones(L[wx] & ~b[wx] & below(xb));
  }
  const int64_t fresh = list_words<kJoin>(b, all);
  rowcount += static_cast<int32_t>(fresh) + extra;
  if (x != INT32_MAX && x < next) {
    take(fresh - 1, LX);
  } else if (x != INT32_MAX) {
    take(before, LX);
    ++chain_;
    take(fresh - before, LX);
  } else {
    take(fresh, LX);
    ++chain_;
  }
  r.cells += static_cast<int32_t>(fresh) - 1;
  reset(b, be);
}

int32_t RowSets::eliminate(int64_t& LX, const int32_t* ISZ, int64_t MAXLX, int32_t* IW,
                           int32_t* positions, int32_t* W, int32_t NEBOT, int32_t NEMID,
                           int32_t top, int32_t p, int32_t weight, int32_t H) {
  Links iw{IW};
  Links P{positions};
  Links isz{const_cast<int32_t*>(ISZ)};
  RowSetsCheck& check = row_sets_check();
  if (++check.steps == check.fail_at) throw std::bad_alloc();
  exchange_positions(P, p, top);
  const int32_t e = P.word(2, top);
  if (iw.word(1, e) <= 1) return 0;
  eligible_lo_ = eligible_hi_ = -1;
  spare_set_ = false;
  // The pool holds the rows again without the room they left behind once
  // that room is more than the rows take.
  if (garbage_ > 0 && (repack_from_ < 0 || (garbage_ > repack_from_ &&
                                             garbage_ > static_cast<int64_t>(pool_.size() / 2))))
    repack();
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
    // Its row record, fetched here so that it has come before the merges.
    if (i > neqd) __builtin_prefetch(&rows_[row(i)]);
  };
  Row& re = rows_[row(e)];
  unhash(re);
  if (re.slot >= 0) {
    // The members outside the bits are placed or at the bottom: never listed.
    const uint64_t* be = bits(re);
    if (re.complement) {
      // The members among the equations not yet eliminated or dropped.
      for (size_t w = 0; w < words_; ++w)
        for (uint64_t m = live_[w] & ~be[w]; m != 0; m &= m - 1)
          list(eq_of(static_cast<int32_t>(w * kBits) + __builtin_ctzll(m)));
    } else {
      each_bit(be, words_, [&](int32_t b) { list(eq_of(b)); });
    }
  } else if (re.complement) {
    const std::vector<int32_t>& el = eligible(positions, NEBOT, NEMID);
    const int32_t* a = array(re);
    size_t j = 0;
    for (const int32_t x : el) {
      j = step(a, j, static_cast<size_t>(re.len), x);
      if (j < static_cast<size_t>(re.len) && a[j] == x) continue;
      list(x);
    }
  } else {
    // The positions, counts, group records and delay marks of the members
    // fetched before they are read.
    const int32_t* a = array(re);
    const size_t n = static_cast<size_t>(re.len);
    for (size_t k = 0; k < n; ++k) {
      const int32_t m = a[k];
      if (m < 1 || m > neq) continue;
      __builtin_prefetch(&P.word(1, m));
      __builtin_prefetch(&iw.word(1, m), 1);
      __builtin_prefetch(&isz.word(1, m));
      __builtin_prefetch(&W[2 * (m - 1)], 1);
    }
    each_live(a, n, list);
  }
  if (!re.complement) {
    for (int32_t k = 1; k <= cnt; ++k) {
      const int32_t i = iw.word(2, k);
      if (i > cnt) iw.word(2, i) = 0;
    }
  }
  // The pivot's cells go to the free chain.
  chain_ += re.cells;
  re.freed = true;
  release(re);
  if (re.slot >= 0) reset(live_.data(), bit_of(e));
  if (cnt + LX >= MAXLX) return 1;
  list_.clear();
  weights_.clear();
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t x = iw.word(2, k);
    list_.push_back(x);
    weights_.push_back(extra_weight(isz, x));
  }
  if (compacted()) {
    // The list as bits, and its group leaders with their weights.
    for (const uint32_t w : list_words_) list_bits_[w] = 0;
    leaders_.clear();
    lo_ = words_;
    hi_ = 0;
    list_words_.clear();
    for (const int32_t x : list_) {
      const int32_t b = bit_of(x);
      set(list_bits_.data(), b);
      const uint32_t w = static_cast<uint32_t>(b / kBits);
      if (list_words_.empty() || list_words_.back() != w) list_words_.push_back(w);
      if (isz.word(2, x) > 0) leaders_.push_back({b, isz.word(2, x)});
    }
    if (!list_words_.empty()) {
      lo_ = list_words_.front();
      hi_ = list_words_.back();
    }
    // A loop over every word of the span costs less once a quarter of them
    // hold list bits.
    dense_list_ = 4 * list_words_.size() > hi_ - lo_ + 1;
  }
  // The rows of the neighbours, then the start and middle of their arrays,
  // fetched before the merges read them.
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t i = iw.word(2, k);
    if (i > neqd) __builtin_prefetch(&rows_[row(i)]);
  }
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t i = iw.word(2, k);
    if (i <= neqd) continue;
    const Row& r = rows_[row(i)];
    if (r.slot >= 0) continue;
    const int32_t* a = array(r);
    if (r.hashed) {
      // The places in the table of the pivot and of the listed sparse
      // equations, and the dense members' bits.
      const Hashed h(const_cast<int32_t*>(a), dense_words(), r.cap);
      __builtin_prefetch(h.dense, 1);
      __builtin_prefetch(h.t + h.home(e), 1);
      for (size_t q = list_.size(), n = 0; q-- > 0 && list_[q] > neqd && n < 8; ++n)
        __builtin_prefetch(h.t + h.home(list_[q]), 1);
      continue;
    }
    __builtin_prefetch(a, 1);
    __builtin_prefetch(a + r.len / 2, 1);
    // The places a search of a long row probes first, at doubling steps.
    for (int32_t k = 32; k < r.len; k *= 2) __builtin_prefetch(a + k, 1);
  }
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t i = iw.word(2, k);
    if (i <= neqd) continue;
    if (2 * int64_t(iw.word(1, i)) > int64_t(top) + H && !complement(i) &&
        !to_complement(i, LX, MAXLX, positions, NEBOT, top))
      return 1;
    if (MAXLX <= cnt + LX) return 1;
    if (rows_[row(i)].slot >= 0)
      merge_bits(i, e, LX, iw.word(1, i));
    else
      merge(i, e, LX, iw.word(1, i));
  }
  propose_next_pivot(IW, W, neqd, neq, cnt);
  return 0;
}

void RowSets::drop(int32_t* IW, int32_t* positions, int32_t& NEBOT, int32_t NEMID, int32_t p,
                   int32_t weight) {
  Links iw{IW};
  Links P{positions};
  ++row_sets_check().steps;
  const int32_t e = drop_to_bottom(P, p, NEBOT);
  if (compacted() && e > neqd_ && e <= neq_ && index_[e] >= 1) reset(live_.data(), index_[e]);
  if (iw.word(1, e) <= 1) return;
  for (int32_t q = NEBOT; q <= NEMID; ++q) {
    const int32_t i = P.word(2, q);
    if (i <= neqd_ || i > neq_ || complement(i)) continue;
    Row& r = rows_[row(i)];
    // A row that holds nothing but e keeps it.
    if (r.cells == 1) continue;
    if (r.slot >= 0) {
      uint64_t* b = bits(r);
      const int32_t be = bit_of(e);
      if (!test(b, be)) continue;
      reset(b, be);
    } else if (r.hashed) {
      Hashed h(array(r), dense_words(), r.cap);
      if (!h.take(e)) continue;
      --r.len;
    } else {
      int32_t* a = array(r);
      const size_t n = static_cast<size_t>(r.len);
      const size_t at = first_not_below(a, n, e);
      if (at >= n || a[at] != e) continue;
      r.len = static_cast<int32_t>(kill(a, n, at));
    }
    iw.word(1, i) -= weight;
    --r.cells;
    ++chain_;
  }
}

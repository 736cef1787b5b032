// Ordering the sparse equations for little fill-in.  The absorption
// eliminates from position neq downwards, so the first pivot chosen goes to
// the highest position.  Empty rows go to the top, the equations ordered last
// to the bottom; the active rows between them are ordered by a
// minimum-degree-type symbolic elimination on linked row lists
// (elimination_lists.cpp), in passes that sort the rows by their counts and
// sweeps that choose pivots below a count threshold.  Groups of equations
// with identical rows, and the factor equations of extended factor analytic
// terms, are eliminated together; full rows are dropped to the bottom.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "equations/equations.h"
#include "equations/ordering_detail.h"
#include "equations/store.h"
#include "hooks.h"
#include "services/services.h"
#include "workspace_views.h"

namespace {

using eqstore::Links;

constexpr char kTooLarge[] = "MME too large for workspace allocated";
constexpr int kMaxRecords = 10;
// Passes in a row that place, drop or hold nothing end the ordering.
constexpr int kIdlePasses = 64;
// How many positions ahead a visit of the positions fetches the words of
// the equation there: most visits read a few words and move on, so the
// fetches must run far ahead to have come when they are read.
constexpr int32_t kAhead = 32;

// One extended factor analytic term: offset (negative when the factor
// analytic structure varies slowest), the two dimensions and the number of
// factor rows.
struct FaRecord {
  int32_t off, na, nb, k;
};

// The three methods share the passes, sweeps and list work; the fixed-form
// method ranks rows at the threshold by their exact fill and lets rows with
// many zero coefficients wait, the method with structural groups defers rows
// with a zero diagonal, searches groups of identical rows and compares each
// candidate only with the row a few positions lower.
enum class Method { kMain, kFixed, kGroups };

class Orderer {
 public:
  Orderer(Method variant, const double* values, const int32_t* links, int32_t* cells,
          int64_t& LX, int64_t maxlx, int32_t* IW, int32_t* ISZ, int32_t* positions,
          int32_t* W, int32_t neqd, int32_t neq, int32_t trace, int32_t unit, int32_t& ifault)
      : variant_(variant), values_(values), store_{const_cast<int32_t*>(links)}, c_{cells},
        cells_(cells), LX_(LX), maxlx_(maxlx),
        iw_{IW}, isz_{ISZ}, P_{positions}, w_{W}, IW_(IW), ISZ_(ISZ), positions_(positions),
        W_(W), neqd_(neqd), neq_(neq), trace_(trace != 0), unit_(unit), ifault_(ifault) {}

  void run(const int32_t* nlfact, int32_t nfact, const int32_t* tyfact, const int32_t* struc,
           int32_t lstruc, int32_t nstruc, int32_t nhigh, const int32_t* high, int32_t method,
           const int32_t* nest);
  // Keeps the rows on the lists (the row sets grow as the ordering goes).
  void lists_only() { lists_only_ = true; }

 private:
  // y's row equals e's: y joins e's group of identical rows (e counts one
  // more, y points at e, the group's chain takes y after e).
  void join_identical(int32_t e, int32_t y) {
    isz_.word(2, e) += 1;
    isz_.word(2, y) = -e;
    isz_.word(1, y) = isz_.word(1, e);
    isz_.word(1, e) = -y;
    ++H_;
  }
  enum class Next { kPass, kEnd };

  int32_t eq(int32_t p) const { return P_.word(2, p); }
  int32_t pos(int32_t e) const { return P_.word(1, e); }
  void place(int32_t e, int32_t p) {
    P_.word(2, p) = e;
    P_.word(1, e) = p;
  }
  void exchange(int32_t p, int32_t q) {
    if (p == q) return;
    const int32_t ep = eq(p), eq_ = eq(q);
    place(ep, q);
    place(eq_, p);
  }
  int32_t& count(int32_t e) { return iw_.word(1, e); }
  int32_t count(int32_t e) const { return iw_.word(1, e); }
  // Fetches the words of e that a visit of the positions reads (count,
  // group record, marks and, on the row sets, its row) before they are
  // read: the equations at neighbouring positions lie far apart.  Forced
  // inline: a fetch has no effect the compiler counts, so that a call left
  // out of line would be dropped as having none.
  __attribute__((always_inline)) void fetch(int32_t e) const {
    if (e < 1 || e > neq_) return;
    __builtin_prefetch(&iw_.word(1, e));
    __builtin_prefetch(&isz_.word(1, e));
    __builtin_prefetch(&w_.word(1, e));
    if (e > neqd_ && on_sets()) sets_.fetch(e);
  }
  bool follower(int32_t e) const { return isz_.word(2, e) < 0; }
  bool active(int32_t e) const {
    const int32_t p = pos(e);
    return e > neqd_ && e <= neq_ && p >= nebot_ && p <= nemid_;
  }
  bool valid_eq(int64_t e) const { return e > neqd_ && e <= neq_; }
  bool older() const { return variant_ != Method::kMain; }
  bool groups() const { return variant_ == Method::kGroups; }
  bool on_sets() const { return sets_.active() && !shadow_; }
  bool complement(int32_t e) const {
    return on_sets() ? sets_.complement(e) : c_.word(1, e - neqd_) < 0;
  }
  // Value of store node k (taken as non-zero without values).
  double node_value(int64_t k) const { return values_ != nullptr ? values_[k - 1] : 1.0; }

  void fa_records(const int32_t* nlfact, int32_t nfact, const int32_t* tyfact,
                  const int32_t* struc, int32_t lstruc, int32_t nstruc);
  bool symmetric_lists();
  template <class Fn>
  void for_each_fa_leader(Fn fn) const;
  void groups_and_delays();
  void grpfac(int32_t e, int32_t n, int32_t s);
  void release_delays();
  class RowKeys;
  void identical_rows();
  void identical_rows_on_sets();
  void hold_followers();
  void shadow_identical_rows();
  bool rows_agree(int32_t e, int32_t j, bool leave_out) const;
  bool sets_agree(int32_t e, int32_t j, bool leave_out) const;
  int32_t key(int32_t e);
  int32_t nest_block(const int32_t* nest, int32_t submode);
  void pass_sort(int32_t& N, int32_t& INN);
  void drop(int32_t p);
  bool eliminate(int32_t e, int32_t& scan, bool& had_followers);
  bool eliminate_one(int32_t p, int32_t weight, int32_t code);
  Next select();
  // The state of a sweep down the band: its lowest and current places, the
  // rows found above the threshold and their count sum, the cap on them and
  // the band's top when the sweep began.
  struct Sweep {
    int32_t low = 0, q = 0, nbig = 0, limit = 12, start = 0;
    int64_t sum = 0;
  };
  enum class SweepEnd { kDone, kRestart, kNewPass, kEnd };
  enum class AfterSweep { kAgain, kPass, kEnd };
  enum class PassSort { kSelect, kEnd, kFail };
  SweepEnd sweep(Sweep& s, int32_t m40);
  AfterSweep after_sweep(Sweep& s);
  int32_t remembered_pivot();
  bool eliminate_chain(int32_t chosen, int32_t& p, int32_t& low);
  void start_positions(const int32_t* nlfact, int32_t nfact, int32_t nhigh,
                       const int32_t* high);
  bool prepare_rows(const int32_t* nest, RowSetsMode& mode);
  bool nested_and_short(const int32_t* nest, bool no_nest, bool nested);
  void begin_pass(bool first, RowSetsMode mode, bool nested);
  PassSort sort_pass();
  bool key_places();
  bool place_by_keys(int32_t sort_bottom);
  void pass_thresholds(int32_t N, int32_t INN);
  int32_t next_best(int32_t e, int32_t& q, int32_t low);
  int32_t next_best_fill(int32_t& q);
  int32_t countrow(int32_t e);
  int64_t score(int32_t e);
  bool neighbour_test(int32_t e) const;
  int32_t list_eliminate(int32_t p, int32_t top, int32_t weight, int32_t H);
  void unlink_dense();
  void defer_xfa();
  void pre_pass();
  void addinpsi(int32_t a, int32_t b);
  void link_xfa();
  void release_zero_diagonals();
  bool duplicates() const;
  int32_t window(int32_t e, int32_t p, int32_t& low);
  void fail(int32_t code, int32_t pivot);
  void to_sets();
  void compact_sets();
  struct Shadow;
  struct Held;
  void compare(const Shadow& s, bool drop, int32_t with_lists, int32_t with_bits);
  void differ(const char* step, const char* what, int64_t a, int64_t b);

  Method variant_;
  const double* values_;
  Links store_, c_;
  int32_t* cells_;
  int64_t& LX_;
  int64_t maxlx_;
  Links iw_, isz_, P_, w_;
  int32_t *IW_, *ISZ_, *positions_, *W_;
  int32_t neqd_, neq_;
  bool trace_;
  int32_t unit_;
  int32_t& ifault_;

  int32_t submode_ = 0, free_ = 0;
  int32_t nebot_ = 0, nemid_ = 0, netop_ = 0, topn_ = 0, we_ = 0;
  int32_t T_ = 1, D_ = 1, H_ = 0, F_ = 0, minbig_ = 0;
  bool gf_ = false, identical_ = false;
  int64_t bound_ = 1;  // acceptance bound of the next-best search
  int32_t searches_ = 0;
  int32_t cnts_[10] = {};
  std::vector<FaRecord> fa_;
  int32_t ndelped_ = 0;
  bool zero_diagonals_ = false;  // the pre-pass deferred a row
  // The rows as sets once converted (main method); with shadow_ the lists
  // go on and the row sets run beside them, compared after each step.
  RowSets sets_;
  bool shadow_ = false, lists_only_ = false;
  // The sort keys of a pass by position from nebot, and the positions its
  // cycles have filled.
  std::vector<int32_t> keys_;
  std::vector<uint8_t> moved_;
};

// A copy of what a step changes besides the rows, for the bit rows to run
// on beside the lists.
struct Orderer::Shadow {
  explicit Shadow(const Orderer& o)
      : IW(o.IW_, o.IW_ + 2 * size_t(o.neq_)),
        P(o.positions_, o.positions_ + 2 * size_t(o.neq_)),
        W(o.W_, o.W_ + 2 * size_t(o.neq_)),
        LX(o.LX_),
        nebot(o.nebot_),
        ifault(o.ifault_) {}
  std::vector<int32_t> IW, P, W;
  int64_t LX;
  int32_t nebot, ifault;
};

// Records of the terms of extended factor analytic structures; the scan
// stops at ten records of either kind.
void Orderer::fa_records(const int32_t* nlfact, int32_t nfact, const int32_t* tyfact,
                         const int32_t* struc, int32_t lstruc, int32_t nstruc) {
  if (tyfact == nullptr || nlfact == nullptr) return;
  auto word = [&](int32_t s, Word w) { return ::word(struc, lstruc, s, w); };
  int64_t off = 1;
  for (int32_t i = 1; i <= nfact; ++i) {
    // The method with structural groups scans every term (its table grows
    // with the model).
    if (!groups() && (int(fa_.size()) >= kMaxRecords || ndelped_ >= kMaxRecords)) break;
    const int32_t ty = tyfact[i - 1];
    const int32_t n = nlfact[i - 1];
    if (ty >= 20001 && struc != nullptr && lstruc >= 6) {
      const int32_t s = ty % kTyfactStructured, d = ty / kTyfactStructured;
      const int32_t last = s + std::min(d, 3) - 1;
      if (s >= 1 && last <= nstruc) {
        const int32_t na = word(s, Word::Order);
        int64_t nt = int64_t(word(s, Word::Order)) * word(s + 1, Word::Order);
        if (d == 3) nt *= word(s + 2, Word::Order);
        const int32_t nl = word(last, Word::Order);
        if (na > 0 && nl > 0 && nt > 0 && off + nt <= neq_) {
          const int32_t o = static_cast<int32_t>(off);
          if (word(s, Word::Class) == Class::Xfa)
            fa_.push_back({-o, na, int32_t(nt / na), word(s, Word::Factors)});
          else if (word(last, Word::Class) == Class::Xfa)
            fa_.push_back({o, int32_t(nt / nl), nl, word(last, Word::Factors)});
          if (word(s, Word::Class) == -2 || word(last, Word::Class) == -2) ++ndelped_;
        }
      }
    } else if (ty > kTyfactStructured && ty <= 2 * kTyfactStructured && struc != nullptr &&
               lstruc >= 3) {
      const int32_t s = ty % kTyfactStructured;
      if (s >= 1 && s <= nstruc && word(s, Word::Class) == -2) ++ndelped_;
    }
    off += n > 0 ? n : 0;
  }
  if (trace_ && unit_ == 19)
    for (const FaRecord& r : fa_)
      unit_write(unit_, " XFA %d %d %d %d\n", r.off, r.na, r.nb, r.k);
}

// The rows in symmetric form: the store's rows copied, each entry (e, j)
// with neqd < j < e also entered behind j's diagonal.  False when the cells
// run out.
bool Orderer::symmetric_lists() {
  const int64_t nstore = LX_;
  if (nstore > maxlx_ || nstore < neq_ - neqd_) return false;
  for (int64_t k = 1; k <= nstore; ++k) {
    c_.word(1, k) = store_.col(k);
    c_.word(2, k) = store_.next(k);
  }
  // Tail cell of each non-empty row (kept in IW(2,.)); the count of each
  // row's cells is kept up to date as the rows are walked and extended.
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int32_t r = e - neqd_;
    if (c_.word(1, r) < 1 || c_.word(2, r) < 1) {
      // An empty or dropped row: its first cell alone, its other cells freed.
      if (older() && c_.word(1, r) == 0 && node_value(r) == 0.0) w_.word(1, e) += 1;
      if (c_.word(1, r) == 0) {
        for (int32_t k = c_.word(2, r); k > 0;) {
          const int32_t n = c_.word(2, k);
          c_.word(2, k) = free_;
          free_ = k;
          k = n;
        }
      }
      c_.word(1, r) = 1;
      c_.word(2, r) = 0;
      iw_.word(2, e) = 0;
      count(e) = 1;
      continue;
    }
    int32_t k = r, n = 1;
    while (c_.word(2, k) > 0) {
      k = c_.word(2, k);
      ++n;
    }
    iw_.word(2, e) = k;
    count(e) = n;
  }
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int32_t r = e - neqd_;
    if (iw_.word(2, e) == 0) continue;
    if (groups() && node_value(r) == 0.0 && c_.word(2, r) > 0 && c_.word(1, c_.word(2, r)) > neqd_)
      w_.word(1, e) = 1;
    for (int32_t k = r; k > 0; k = c_.word(2, k)) {
      const int32_t j = c_.word(1, k);
      if (j >= e) break;
      if (j <= neqd_ || iw_.word(2, j) == 0) continue;
      if (older() && node_value(k) == 0.0) w_.word(1, j) += 1;
      if (LX_ >= maxlx_) return false;
      const int32_t n = static_cast<int32_t>(++LX_);
      c_.word(1, n) = e;
      c_.word(2, n) = 0;
      c_.word(2, iw_.word(2, j)) = n;
      iw_.word(2, j) = n;
      ++count(j);
    }
  }
  return true;
}

void Orderer::grpfac(int32_t e, int32_t n, int32_t s) {
  isz_.word(1, e) = e + (n - 1) * s;
  isz_.word(2, e) = n - 1;
  for (int32_t k = 1; k < n; ++k) {
    isz_.word(1, e + k * s) = e + (k - 1) * s;
    isz_.word(2, e + k * s) = -e;
  }
  F_ += n - 1;
}

// Calls fn(record, e, level_or_block) for the delayed leader e of each level
// (first form) or block (second form) of every factor analytic record.
template <class Fn>
void Orderer::for_each_fa_leader(Fn fn) const {
  for (const FaRecord& r : fa_) {
    const int32_t k = r.k;
    if (k < 1 || k > r.na) continue;
    if (r.off < 0) {
      for (int32_t l = 1; l <= r.nb; ++l) {
        const int64_t e = -r.off + int64_t(r.nb) * (r.na - k) + l;
        if (valid_eq(e) && valid_eq(e + int64_t(k - 1) * r.nb)) fn(r, int32_t(e), l);
      }
    } else if (k <= r.nb) {
      for (int32_t b = r.na; b >= 1; --b) {
        const int64_t e = r.off + int64_t(r.nb) * b - k + 1;
        if (valid_eq(e) && valid_eq(e + k - 1)) fn(r, int32_t(e), b);
      }
    }
  }
}

// Delays and groups of the factor equations of extended factor analytic
// terms: the first factor row of each level (or block) waits, grouped with
// the level's other factor rows.
void Orderer::groups_and_delays() {
  for_each_fa_leader([&](const FaRecord& r, int32_t e, int32_t) {
    if (count(e) < 4) return;
    w_.word(2, e) = 1;
    if (r.k >= 2) grpfac(e, r.k, r.off < 0 ? r.nb : 1);
  });
}

// Releases the delay of a factor group when fewer than two of its level's
// other equations are still unplaced.
void Orderer::release_delays() {
  auto unplaced = [&](int64_t e) {
    if (!valid_eq(e)) return false;
    const int32_t p = pos(int32_t(e));
    return p > nebot_ && p <= netop_;
  };
  if (fa_.size() >= 5) {
    for (size_t i = 4; i < fa_.size(); ++i) {
      const FaRecord& r = fa_[i];
      const int64_t off = std::abs(r.off);
      for (int64_t e = off + 1; e <= off + int64_t(r.na) * r.nb; ++e)
        if (valid_eq(e) && pos(int32_t(e)) < netop_ && w_.word(2, e) < 1) return;
    }
  }
  for_each_fa_leader([&](const FaRecord& r, int32_t e, int32_t at) {
    if (w_.word(2, e) < 1) return;
    int32_t left = 0;
    if (r.off < 0) {
      for (int32_t h = 0; h < r.na - r.k; ++h) left += unplaced(-r.off + at + int64_t(r.nb) * h);
      if (left < 2) w_.word(2, e) = 0;
    } else {
      const int64_t first = r.off + int64_t(r.nb) * (at - 1) + 1;
      for (int32_t h = 0; h < r.nb - r.k; ++h) left += unplaced(first + h);
      if (left < 2)
        for (int32_t m = 0; m < r.k; ++m)
          if (valid_eq(e + m)) w_.word(2, e + m) = 0;
    }
  });
}

// True when the rows of e and j agree cell by cell until one ends; with
// `leave_out`, e is left out of e's row and j out of j's row.
bool Orderer::rows_agree(int32_t e, int32_t j, bool leave_out) const {
  int32_t a = e - neqd_, b = j - neqd_;
  auto skip = [&](int32_t& k, int32_t self) {
    while (leave_out && k != 0 && c_.word(1, k) == self) k = c_.word(2, k);
  };
  skip(a, e);
  skip(b, j);
  while (a != 0 && b != 0) {
    if (c_.word(1, a) != c_.word(1, b)) return false;
    a = c_.word(2, a);
    b = c_.word(2, b);
    skip(a, e);
    skip(b, j);
  }
  return leave_out ? (a == 0 && b == 0) : true;
}

// Groups of equations with identical rows (first pass of method code 3).
// Index of the rows for the search of rows equal to a row e apart from the
// two members themselves: each candidate row's key (its count and a hash of
// its members, itself left out), and the candidates sorted by key and
// equation.  Two such rows have one key, so the rows with e's key, in
// ascending order, hold every row the search through the row of a neighbour
// g can accept, in the order of g's row.  Within the search the counts and
// positions stay, and a row is cut only when it joins a group as a
// follower, after which it is never a candidate: the keys stay true for
// every row still asked about.
class Orderer::RowKeys {
 public:
  // Indexes the active rows in normal form with a count of at least 3;
  // false when the index cannot be had (then the rows are walked).  The
  // keys come first, in one pass over the rows; then each row goes to the
  // front of its key's chain, from the last row down, so that the chains
  // ascend, with the table's place of a row some rows ahead fetched before
  // it is needed.
  bool build(const Orderer& o) {
    try {
      hash_.assign(static_cast<size_t>(o.neq_) + 1, 0);
      next_.assign(static_cast<size_t>(o.neq_) + 1, kNotIndexed);
      size_t n = 0;
      for (int32_t y = o.neqd_ + 1; y <= o.neq_; ++y) {
        if (!indexed(o, y)) continue;
        hash_[y] = key(o, y);
        next_[y] = kAlone;
        ++n;
      }
      size_t size = 16;
      while (size < 2 * n) size *= 2;
      table_.assign(size, Slot());
      constexpr int32_t kAhead = 16;
      for (int32_t y = o.neq_; y > o.neqd_; --y) {
        if (y - kAhead > o.neqd_) __builtin_prefetch(&table_[home(hash_[y - kAhead])]);
        if (next_[y] == kNotIndexed) continue;
        Slot& at = table_[slot(hash_[y])];
        if (at.first != 0) {
          // The key is shared: the row before the chain's first.
          if (next_[at.first] == kAlone) next_[at.first] = 0;
          next_[y] = at.first;
        }
        at.first = y;
        at.tag = tag(hash_[y]);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // The indexed rows whose key is that of the indexed row e, ascending.
  template <class Fn>
  void each_like(int32_t e, Fn fn) const {
    if (next_[e] == kNotIndexed) return;
    if (next_[e] == kAlone) {
      fn(e);
      return;
    }
    for (int32_t y = table_[slot(hash_[e])].first; y > 0; y = next_[y]) fn(y);
  }
  // Whether y is a member of g's row (whose members are marked on the first
  // question about g after a question about another row).
  bool in_row(const Orderer& o, int32_t g, int32_t y) {
    if (mark_.empty()) mark_.assign(static_cast<size_t>(o.neq_) + 1, 0);
    if (marked_ != g) {
      ++stamp_;
      each_member(o, g, [&](int32_t m) {
        if (m >= 1 && m <= o.neq_) mark_[m] = stamp_;
      });
      marked_ = g;
    }
    return mark_[y] == stamp_;
  }

 private:
  // fn(m) for the members m of y's row, from its set or its cells.
  template <class Fn>
  static void each_member(const Orderer& o, int32_t y, Fn fn) {
    if (o.on_sets()) {
      size_t n = 0;
      const int32_t* a = o.sets_.members(y, n);
      for (size_t k = 0; k < n; ++k) fn(a[k]);
      return;
    }
    for (int32_t k = y - o.neqd_; k != 0; k = o.c_.word(2, k)) fn(o.c_.word(1, k));
  }
  static uint64_t key(const Orderer& o, int32_t y) {
    uint64_t h = 1469598103934665603ull;
    each_member(o, y, [&](int32_t m) {
      if (m == y) return;
      h ^= static_cast<uint32_t>(m);
      h *= 1099511628211ull;
    });
    return h ^ (static_cast<uint64_t>(static_cast<uint32_t>(o.count(y))) * 0x9E3779B97F4A7C15ull);
  }

  static bool indexed(const Orderer& o, int32_t y) {
    const int32_t p = o.pos(y);
    return p >= o.nebot_ && p <= o.nemid_ && o.count(y) >= 3 && !o.complement(y);
  }
  // The table's place of key h: the first place from h's own that is free
  // or holds rows of that key (its tag, then the first row's key, agree).
  size_t home(uint64_t h) const {
    return static_cast<size_t>(h ^ (h >> 29)) & (table_.size() - 1);
  }
  static uint32_t tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  size_t slot(uint64_t h) const {
    const size_t mask = table_.size() - 1;
    size_t at = home(h);
    while (table_[at].first != 0 && (table_[at].tag != tag(h) || hash_[table_[at].first] != h))
      at = (at + 1) & mask;
    return at;
  }

  // next_ of a row that is not indexed, and of one alone with its key (the
  // search then asks the table only about keys that several rows share);
  // otherwise the next row of its key, 0 after the last.
  static constexpr int32_t kNotIndexed = -2, kAlone = -1;
  // A place of the table: the first row of a key, and the key's high half.
  struct Slot {
    uint32_t tag = 0;
    int32_t first = 0;
  };
  HugePageVector<uint64_t> hash_;   // key of each indexed row
  HugePageVector<Slot> table_;      // the keys' first rows
  HugePageVector<int32_t> next_;    // rows of a key, chained by next_
  HugePageVector<int32_t> mark_;                  // stamp_ on g's members
  int32_t stamp_ = 0, marked_ = 0;
};

// True when the row sets of e and j agree member by member until one ends;
// with `leave_out`, e is left out of e's row and j out of j's row (then both
// must end together).
bool Orderer::sets_agree(int32_t e, int32_t j, bool leave_out) const {
  size_t na = 0, nb = 0;
  const int32_t* a = sets_.members(e, na);
  const int32_t* b = sets_.members(j, nb);
  if (!leave_out) {
    const size_t n = std::min(na, nb);
    return std::equal(a, a + n, b);
  }
  size_t ia = 0, ib = 0;
  while (true) {
    if (ia < na && a[ia] == e) ++ia;
    if (ib < nb && b[ib] == j) ++ib;
    if (ia >= na || ib >= nb) return ia >= na && ib >= nb;
    if (a[ia] != b[ib]) return false;
    ++ia;
    ++ib;
  }
}

// The search of identical rows (see identical_rows) on the row sets.
void Orderer::identical_rows_on_sets() {
  int32_t shared = 0, equal = 0;
  RowKeys likes;
  const bool indexed = likes.build(*this);
  for (int32_t p = nemid_; p >= nebot_; --p) {
    const int32_t e = eq(p);
    if (p - kAhead >= nebot_) fetch(eq(p - kAhead));
    if (isz_.word(2, e) != 0 || count(e) < 3) continue;
    if (w_.word(2, e) >= 1) continue;
    if (sets_.complement(e)) continue;
    iw_.word(2, e) = e;
    isz_.word(1, e) = e;
    int32_t g = 0, found = 0;
    size_t ne = 0;
    const int32_t* me = sets_.members(e, ne);
    // The members' group records, positions, counts and rows fetched
    // before the walk reads them: each lies on lines of its own.
    for (size_t k = 0; k < ne; ++k) {
      const int32_t j = me[k];
      if (j <= neqd_ || j > neq_) continue;
      __builtin_prefetch(&isz_.word(1, j));
      __builtin_prefetch(&P_.word(1, j));
      __builtin_prefetch(&iw_.word(1, j));
      sets_.fetch(j);
    }
    for (size_t k = 0; k < ne; ++k) {
      const int32_t j = me[k];
      if (j <= neqd_ || j == e || isz_.word(2, j) != 0 || !active(j)) continue;
      if (sets_.complement(j)) continue;
      if (g == 0 || count(j) < count(g)) g = j;
      if (count(j) == count(e) && sets_agree(e, j, false)) {
        isz_.word(2, e) += 1;
        isz_.word(2, j) = -e;
        isz_.word(1, j) = isz_.word(1, e);
        isz_.word(1, e) = j;
        ++H_;
        ++found;
        ++shared;
        sets_.cut(j);
      }
    }
    if (found == 0 && g != 0 && g <= e && count(g) <= netop_ / 2 && isz_.word(2, g) >= 0 &&
        !sets_.complement(g)) {
      auto try_equal = [&](int32_t y) {
        if (y <= neqd_ || y == e || count(y) != count(e) || isz_.word(2, y) != 0 ||
            !active(y) || sets_.complement(y))
          return;
        if (sets_agree(e, y, true)) {
          join_identical(e, y);
          ++equal;
        }
      };
      if (indexed) {
        likes.each_like(e, [&](int32_t y) {
          if (y != e && likes.in_row(*this, g, y)) try_equal(y);
        });
      } else {
        size_t ng = 0;
        const int32_t* mg = sets_.members(g, ng);
        for (size_t k = 0; k < ng; ++k) try_equal(mg[k]);
      }
    }
  }
  if (trace_ && shared + equal > 0)
    unit_write(unit_, " %d %d groups\n", shared, equal);
  if (H_ < 1) return;
  hold_followers();
}

// The state the search of identical rows changes, for the row sets run
// beside the lists.
struct Orderer::Held {
  std::vector<int32_t> IW, ISZ, P, W;
  int32_t H, nemid;
};

// The search of identical rows on the row sets, read from the cells, then on
// the cells; what both leave is compared, and the ordering goes on with the
// lists and the row sets beside them.
void Orderer::shadow_identical_rows() {
  to_sets();
  if (!sets_.active()) {
    identical_rows();
    return;
  }
  const size_t n2 = 2 * static_cast<size_t>(neq_);
  auto save = [&]() {
    return Held{std::vector<int32_t>(IW_, IW_ + n2), std::vector<int32_t>(ISZ_, ISZ_ + n2),
                std::vector<int32_t>(positions_, positions_ + n2),
                std::vector<int32_t>(W_, W_ + n2), H_, nemid_};
  };
  auto restore = [&](const Held& h) {
    std::copy(h.IW.begin(), h.IW.end(), IW_);
    std::copy(h.ISZ.begin(), h.ISZ.end(), ISZ_);
    std::copy(h.P.begin(), h.P.end(), positions_);
    std::copy(h.W.begin(), h.W.end(), W_);
    H_ = h.H;
    nemid_ = h.nemid;
  };
  const Held before = save();
  shadow_ = false;
  identical_rows();
  const Held on_sets = save();
  shadow_ = true;
  restore(before);
  identical_rows();
  RowSetsCheck& check = row_sets_check();
  ++check.compared;
  const int64_t first = check.differ;
  auto same = [&](const char* what, int64_t a, int64_t b) {
    if (a != b && check.differ == first) differ("identical rows", what, a, b);
  };
  same("H", H_, on_sets.H);
  same("nemid", nemid_, on_sets.nemid);
  for (size_t k = 0; k < n2; ++k) {
    same("IW", IW_[k], on_sets.IW[k]);
    same("ISZ", ISZ_[k], on_sets.ISZ[k]);
    same("positions", positions_[k], on_sets.P[k]);
    same("W", W_[k], on_sets.W[k]);
  }
  const Shadow s(*this);
  compare(s, false, 0, 0);
}

void Orderer::identical_rows() {
  if (on_sets()) {
    identical_rows_on_sets();
    return;
  }
  int32_t shared = 0, equal = 0;
  RowKeys likes;
  const bool indexed = likes.build(*this);
  for (int32_t p = nemid_; p >= nebot_; --p) {
    const int32_t e = eq(p);
    if (isz_.word(2, e) != 0 || count(e) < 3) continue;
    if (groups() ? w_.word(2, e) == 1 : w_.word(2, e) >= 1) continue;
    if (c_.word(1, e - neqd_) < 0) continue;
    iw_.word(2, e) = e;
    isz_.word(1, e) = e;
    int32_t g = 0, found = 0;
    for (int32_t k = e - neqd_; k != 0; k = c_.word(2, k)) {
      const int32_t j = c_.word(1, k);
      if (j <= neqd_ || j == e || isz_.word(2, j) != 0 || !active(j)) continue;
      if (c_.word(1, j - neqd_) < 0) continue;
      if (g == 0 || count(j) < count(g)) g = j;
      if (count(j) == count(e) && rows_agree(e, j, false)) {
        isz_.word(2, e) += 1;
        isz_.word(2, j) = -e;
        isz_.word(1, j) = isz_.word(1, e);
        isz_.word(1, e) = j;
        ++H_;
        ++found;
        ++shared;
        const int32_t r = j - neqd_;
        for (int32_t m = c_.word(2, r); m != 0;) {
          const int32_t n = c_.word(2, m);
          c_.word(2, m) = free_;
          free_ = m;
          m = n;
        }
        c_.word(2, r) = 0;
      }
    }
    if (found == 0 && g != 0 && g <= e && count(g) <= (groups() ? neq_ : netop_) / 2 &&
        isz_.word(2, g) >= 0 &&
        c_.word(1, g - neqd_) >= 0) {
      auto try_equal = [&](int32_t y) {
        if (y <= neqd_ || y == e || count(y) != count(e) || isz_.word(2, y) != 0 ||
            !active(y) || c_.word(1, y - neqd_) < 0)
          return;
        if (rows_agree(e, y, true)) {
          join_identical(e, y);
          ++equal;
        }
      };
      // Only the rows with e's key can agree with e's, and of those the
      // members of g's row are tried, in its (ascending) order; without the
      // index g's row is walked.
      if (indexed) {
        likes.each_like(e, [&](int32_t y) {
          if (y != e && likes.in_row(*this, g, y)) try_equal(y);
        });
      } else {
        for (int32_t k = g - neqd_; k != 0; k = c_.word(2, k)) try_equal(c_.word(1, k));
      }
    }
  }
  if (trace_ && shared + equal > 0)
    unit_write(unit_, " %d %d groups\n", shared, equal);
  if (H_ < 1) return;
  hold_followers();
}

// The followers found by the search of identical rows are held in the band
// nemid + 1 .. netop and leave the rows of the other unplaced equations.
void Orderer::hold_followers() {
  // Held followers into the band nemid + 1 .. netop.
  int32_t hi = netop_, lo = nebot_;
  int32_t band = 0;
  while (true) {
    while (hi >= nebot_ && follower(eq(hi))) --hi, ++band;
    while (lo <= hi && !follower(eq(lo))) ++lo;
    if (lo >= hi) break;
    exchange(lo, hi);
  }
  const int32_t old = nemid_;
  nemid_ = netop_ - band;
  if (trace_ && band != H_ && unit_ == 19)
    unit_write(unit_, "Reset NEMID %d %d %d\n", old, netop_, nemid_);
  // The followers leave the rows of the other unplaced equations.
  for (int32_t p = nebot_; p <= nemid_; ++p) {
    const int32_t i = eq(p);
    const int32_t r = i - neqd_;
    if (on_sets()) {
      if (r >= 1 && !sets_.complement(i))
        sets_.take_out(i, [&](int32_t m) { return m > neqd_ && m <= neq_ && follower(m); });
      continue;
    }
    if (r < 1 || c_.word(1, r) < 0) continue;
    int32_t prev = 0;
    for (int32_t k = r; k != 0;) {
      const int32_t m = c_.word(1, k);
      if (m > neqd_ && m <= neq_ && follower(m) && prev != 0) {
        const int32_t n = c_.word(2, k);
        c_.word(2, prev) = n;
        c_.word(2, k) = free_;
        free_ = k;
        k = n;
        continue;
      }
      prev = k;
      k = c_.word(2, k);
    }
  }
  for (int32_t p = nemid_ + 1; p <= netop_; ++p) {
    w_.word(1, eq(p)) = 0;
    w_.word(2, eq(p)) = 0;
  }
}

int32_t Orderer::key(int32_t e) {
  int32_t k;
  if (groups()) {
    if (isz_.word(2, e) >= 1)
      k = isz_.word(1, e) >= 1 ? count(e) - isz_.word(2, e) : count(e);
    else if (w_.word(2, e) > 0)
      k = netop_ - w_.word(2, e);
    else
      k = count(e);
  } else if (w_.word(2, e) >= 1) {
    k = netop_ - w_.word(2, e);
  } else if (isz_.word(2, e) >= 1) {
    k = std::max(count(e) - isz_.word(2, e), 2);
  } else if (isz_.word(2, e) < 0) {
    k = netop_ - 1;
  } else {
    k = count(e);
  }
  return std::min(std::max(k, 1), netop_);
}

// One pass's sort of the active rows by key: small keys at nemid, full rows
// at nebot.
void Orderer::pass_sort(int32_t& N, int32_t& INN) {
  for (int32_t k = 1; k <= netop_; ++k) iw_.word(2, k) = 0;
  keys_.resize(static_cast<size_t>(std::max(nemid_ - nebot_ + 1, 0)));
  N = nemid_;
  INN = 0;
  for (int32_t p = nebot_; p <= nemid_; ++p) {
    const int32_t e = eq(p);
    if (p + kAhead <= nemid_) fetch(eq(p + kAhead));
    if (count(e) < 2 || count(e) > netop_) {
      const int32_t old = count(e);
      int32_t n;
      const int32_t r = e - neqd_;
      if (complement(e)) {
        n = netop_;
      } else if (variant_ == Method::kFixed) {
        // Members below the band count 1, unplaced ones 1 and their
        // followers (a follower 2), placed ones nothing.
        n = 1;
        for (int32_t k = c_.word(2, r); k != 0; k = c_.word(2, k)) {
          const int32_t m = c_.word(1, k);
          if (m < 1 || m > neq_) continue;
          const int32_t pm = pos(m);
          if (pm < nebot_) {
            n += 1;
          } else if (pm <= netop_) {
            const int32_t g = isz_.word(2, m);
            n += 1 + (g > 0 ? g : (g < 0 ? 1 : 0));
          }
          if (n >= netop_) break;
        }
      } else if (on_sets()) {
        n = sets_.recount(e, positions_, nebot_, netop_);
      } else {
        n = 1;
        for (int32_t k = c_.word(2, r); k != 0; k = c_.word(2, k)) {
          ++n;
          const int32_t m = c_.word(1, k);
          if (m >= 1 && m <= neq_ && pos(m) >= nebot_ && pos(m) <= netop_) ++n;
        }
        if (shadow_) {
          const int32_t nb = sets_.recount(e, positions_, nebot_, netop_);
          if (nb != n) differ("pass_sort", "count", n, nb);
        }
      }
      count(e) = std::min(n, netop_);
      if (trace_ && unit_ == 19 && (!complement(e) || old > netop_ + 10))
        unit_write(unit_, "Length of row %d adjusted: %d %d %d\n", e, old, count(e), netop_);
    }
    if (!older() && isz_.word(2, e) >= 1 && w_.word(2, e) < 1 && isz_.word(1, e) >= 1 &&
        count(e) < 2 * isz_.word(2, e))
      gf_ = true;
    const int32_t k = key(e);
    keys_[static_cast<size_t>(p - nebot_)] = k;
    iw_.word(2, k) += 1;
    if (w_.word(1, e) == 0) {
      ++INN;
      N = std::min(N, k);
    }
  }
}

void Orderer::fail(int32_t code, int32_t pivot) {
  // The state at the failure is debug output: the fault's text tells the user.
  if (trace_ && pivot > 0 && unit_ > 0)
    unit_write(unit_, " %d %d %d %d %d\n", ifault_ + code, pivot, pos(pivot),
               iw_.word(1, pivot), iw_.word(2, pivot));
  // The older methods have one fault for every failure.
  k7vflt_(ifault_, older() ? 7 : ifault_ + code);
  if (trace_ && unit_ > 0)
    unit_write(unit_, " %d %d %d %d %lld %lld\n", nebot_, pivot > 0 ? pos(pivot) : 0, netop_,
               neq_, (long long)LX_, (long long)maxlx_);
  if (trace_) {
    const int32_t kk = eq(std::min(std::max(nemid_, neqd_ + 1), neq_));
    unit_write(unit_, "EQABORT,NEBOT,IN,INN,NEMID,KK, IW(1:2,KK),ISZ(1:2,KK),FAULT %d %d %d %d %d %d %d %d %d %d\n",
               nebot_, pivot > 0 ? pos(pivot) : 0, nemid_, nemid_, kk, iw_.word(1, kk),
               iw_.word(2, kk), isz_.word(1, kk), isz_.word(2, kk), ifault_);
  }
}

// Drops the equation at p to nebot; a leader takes its followers along.
void Orderer::drop(int32_t p) {
  const int32_t d = eq(p);
  const int32_t weight = 1 + std::max(isz_.word(2, d), 0);
  if (older()) {
    const int32_t unused = 0;
    k7vedr_(cells_, maxlx_, IW_, positions_, neqd_, nebot_, neq_, nemid_, p, weight, unused,
            free_, unit_);
  } else if (on_sets()) {
    sets_.drop(IW_, positions_, nebot_, nemid_, p, weight);
  } else if (shadow_) {
    Shadow s(*this);
    sets_.drop(s.IW.data(), s.P.data(), s.nebot, nemid_, p, weight);
    k7vedrb_(cells_, maxlx_, IW_, positions_, neqd_, nebot_, neq_, nemid_, p, weight, free_,
             unit_);
    compare(s, true, 0, 0);
  } else {
    k7vedrb_(cells_, maxlx_, IW_, positions_, neqd_, nebot_, neq_, nemid_, p, weight, free_,
             unit_);
  }
  int32_t f = isz_.word(1, d);
  while (isz_.word(2, d) > 0) {
    f = std::abs(f);
    if (!valid_eq(f) || isz_.word(2, f) != -d) break;
    const int32_t next = isz_.word(1, f);
    const int32_t pf = pos(f);
    if (pf > nemid_ && pf <= netop_) {  // a held follower
      exchange(pf, nemid_ + 1);
      exchange(nemid_ + 1, nebot_);
      ++nemid_;
      --H_;
    } else if (pf >= nebot_ && pf <= nemid_) {
      exchange(pf, nebot_);
    } else {
      break;
    }
    ++nebot_;
    isz_.word(2, d) -= 1;
    f = next;
  }
}

// Eliminates the equation at p into netop; code is the fault of a failure.
// The symbolic elimination of the equation at p into top by the method's
// list routine; 1 on a failure.
int32_t Orderer::list_eliminate(int32_t p, int32_t top, int32_t weight, int32_t H) {
  if (older())
    return k7veab_(cells_, LX_, ISZ_, maxlx_, IW_, positions_, neqd_, nebot_, nemid_, neq_,
                   neq_, top, p, weight, H, free_, ifault_, unit_);
  if (on_sets())
    return sets_.eliminate(LX_, ISZ_, maxlx_, IW_, positions_, W_, nebot_, nemid_, top, p,
                           weight, H);
  if (!shadow_)
    return k7veabb_(cells_, LX_, ISZ_, maxlx_, IW_, positions_, W_, neqd_, nebot_, nemid_,
                    neq_, neq_, top, p, weight, H, free_, ifault_, unit_);
  Shadow s(*this);
  const int32_t with_bits = sets_.eliminate(s.LX, ISZ_, maxlx_, s.IW.data(), s.P.data(),
                                            s.W.data(), nebot_, nemid_, top, p, weight, H);
  const int32_t with_lists =
      k7veabb_(cells_, LX_, ISZ_, maxlx_, IW_, positions_, W_, neqd_, nebot_, nemid_, neq_,
               neq_, top, p, weight, H, free_, ifault_, unit_);
  compare(s, false, with_lists, with_bits);
  return with_lists;
}

void Orderer::differ(const char* step, const char* what, int64_t a, int64_t b) {
  RowSetsCheck& check = row_sets_check();
  if (check.differ++ == 0)
    check.first = std::string(step) + " " + what + ": lists " + std::to_string(a) + ", bits " +
                  std::to_string(b);
}

// Compares the state after a step on the lists with the state after the
// same step on the bit rows: results, IW, positions, W, LX, the free
// chain's length and, unless the step failed, every row still held.
void Orderer::compare(const Shadow& s, bool drop, int32_t with_lists, int32_t with_bits) {
  const char* step = drop ? "drop" : "eliminate";
  RowSetsCheck& check = row_sets_check();
  ++check.compared;
  const int64_t before = check.differ;
  auto same = [&](const char* what, int64_t a, int64_t b) {
    if (a != b && check.differ == before) differ(step, what, a, b);
  };
  same("result", with_lists, with_bits);
  same("ifault", ifault_, s.ifault);
  same("LX", LX_, s.LX);
  if (drop) same("nebot", nebot_, s.nebot);
  for (size_t k = 0; k < s.IW.size(); ++k) {
    same("IW", IW_[k], s.IW[k]);
    same("positions", positions_[k], s.P[k]);
    same("W", W_[k], s.W[k]);
  }
  int64_t chain = 0;
  for (int32_t k = free_; k != 0 && chain <= LX_; k = c_.word(2, k)) ++chain;
  same("chain", chain, sets_.chain());
  if (with_lists == 1) return;
  std::vector<int32_t> held;
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    if (sets_.freed(e)) continue;
    held.clear();
    const int32_t r = e - neqd_;
    const bool form = c_.word(1, r) < 0;
    for (int32_t k = r; k != 0 && int64_t(held.size()) <= LX_; k = c_.word(2, k)) {
      const int32_t m = c_.word(1, k);
      if (m != -(neq_ + 1)) held.push_back(std::abs(m));
    }
    const int64_t cells = int64_t(held.size()) + (form ? 1 : 0);
    same("complement form", form, sets_.complement(e));
    same("cells", cells, sets_.cells(e));
    if (held != sets_.listed_of(e)) same("row", e, -e);
  }
}

// The rows from their cells into row sets (main method).
void Orderer::to_sets() {
  const RowSetsMode mode = row_sets_check().mode;
  if (older() || lists_only_ || mode == RowSetsMode::kLists || sets_.active()) return;
  if (!sets_.build(cells_, free_, LX_, neqd_, neq_)) return;
  shadow_ = mode == RowSetsMode::kShadow;
}

// The rows of the unplaced equations to bit sets once they fit, and to
// bit sets over fewer equations as they go.
void Orderer::compact_sets() {
  if (sets_.active()) sets_.compact(positions_, nebot_, netop_, row_sets_check().bits_bytes);
}

bool Orderer::eliminate_one(int32_t p, int32_t weight, int32_t code) {
  const int32_t e = eq(p);
  if (list_eliminate(p, netop_, weight, H_) != 0) {
    fail(code, e);
    return false;
  }
  return true;
}

// Eliminates the chosen pivot e with its group (false on a failure or at the
// end of the ordering, `done_` telling which).
bool Orderer::eliminate(int32_t e, int32_t& scan, bool& had_followers) {
  const int32_t p = pos(e);
  if (p < nemid_) exchange(p, nemid_);
  --nemid_;
  w_.word(1, e) = -1;
  if (scan > nemid_) scan = nemid_;
  had_followers = false;
  if (isz_.word(1, e) >= 1) {
    if (!eliminate_one(nemid_ + 1, 1 + std::max(isz_.word(2, e), 0), 19)) return false;
  } else {
    if (!eliminate_one(nemid_ + 1, 1, 17)) return false;
    int32_t f = std::abs(isz_.word(1, e));
    while (isz_.word(2, e) > 0) {
      if (!valid_eq(f) || isz_.word(2, f) != -e) break;
      const int32_t next = std::abs(isz_.word(1, f));
      --netop_;
      --H_;
      const int32_t pf = pos(f);
      if (pf <= nemid_) {  // not held: leave the active band first
        exchange(pf, nemid_);
        --nemid_;
      }
      if (!eliminate_one(pos(f), 1, 15)) return false;
      w_.word(1, f) = -1;
      isz_.word(2, e) -= 1;
      f = next;
    }
  }
  if (maxlx_ < LX_ + netop_) {
    fail(13, e);
    return false;
  }
  --netop_;
  if (isz_.word(2, e) >= 1) {
    had_followers = true;
    int32_t f = isz_.word(1, e);
    while (isz_.word(2, e) > 0) {
      if (!valid_eq(f) || isz_.word(2, f) != -e || netop_ <= nebot_) break;
      const int32_t next = isz_.word(1, f);
      const int32_t pf = pos(f);
      if (pf <= nemid_) {
        exchange(pf, nemid_);
        exchange(nemid_, netop_);
        --nemid_;
      } else {
        exchange(pf, netop_);
      }
      --netop_;
      --H_;
      w_.word(1, f) = -1;
      isz_.word(2, e) -= 1;
      f = next;
    }
  }
  nemid_ = std::min(nemid_, netop_);
  if (scan > nemid_) scan = nemid_;
  compact_sets();
  return true;
}

int64_t Orderer::score(int32_t e) {
  int64_t n = 0;
  if (on_sets()) {
    n = sets_.sparse_members(e);
  } else {
    for (int32_t k = e - neqd_; k != 0; k = c_.word(2, k))
      if (c_.word(1, k) > neqd_) ++n;
    if (shadow_ && sets_.sparse_members(e) != n)
      differ("score", "members", n, sets_.sparse_members(e));
  }
  const int64_t s = n * count(e);
  iw_.word(2, e) = static_cast<int32_t>(std::min<int64_t>(s, INT32_MAX));
  return iw_.word(2, e);
}

// For the row e whose count equals the threshold, the row whose elimination
// promises the least work, probing a few positions.  e itself is the first
// candidate, so a probed row replaces it only with a lower score (or count):
// the search never trades a row at the threshold for a bigger one merely
// because that one was probed first.  q is the sweep's start, kept as a
// cursor: the probes carry it down, so the next search of the sweep reuses
// the scores above it and probes on from it.
int32_t Orderer::next_best(int32_t e, int32_t& q, int32_t low) {
  ++searches_;
  auto stored = [&](int32_t o) -> int64_t {
    return iw_.word(2, o) != 0 ? iw_.word(2, o) : score(o);
  };
  int32_t k = 1;
  int32_t cand = e;
  int32_t r, n;
  auto finish = [&](int32_t chosen) {
    if (iw_.word(2, chosen) >= 1) bound_ = iw_.word(2, chosen);
    return chosen;
  };
  if (q >= nemid_) {
    const int64_t s = score(cand);
    if (!follower(cand) && bound_ >= s) {
      bound_ = s;
      return cand;
    }
    r = nemid_ - 1;
    n = 10;
  } else {
    int32_t p = nemid_;
    while (true) {
      const int32_t o = eq(p);
      if (!follower(o) && bound_ >= stored(o)) return finish(o);
      --p;
      if (p <= q) break;
      const int32_t o2 = eq(p);
      if (follower(o2)) continue;
      if (follower(cand) || count(o2) < count(cand)) return finish(o2);
      const int64_t s2 = stored(o2), sc = stored(cand);
      if (s2 < sc) {
        cand = o2;
        k = (k + 1) / 2;
      } else if (s2 == sc && ++k >= 10) {
        return finish(cand);
      }
    }
    r = q;
    n = (q - low) / 20;
  }
  if (r < nebot_) return follower(cand) ? 0 : finish(cand);
  while (true) {
    const int32_t o = eq(r);
    if (follower(o)) {
      iw_.word(2, o) = static_cast<int32_t>(std::min<int64_t>(int64_t(count(o)) * count(o),
                                                               INT32_MAX));
    } else {
      const int64_t s = score(o);
      if (s == 0) {
        if (cand != o && !follower(cand)) bound_ = std::min<int64_t>(bound_, stored(cand));
        return o;
      }
      if (bound_ >= s) return finish(o);
      if (o != cand) {
        const int64_t sc = follower(cand) ? INT64_MAX : stored(cand);
        if (s < sc) {
          cand = o;
          k = (k + 1) / 2;
        } else if (s == sc) {
          if (count(o) < count(cand)) cand = o;
          if (++k >= 11) return finish(cand);
        }
      }
    }
    --r;
    q = r;
    --n;
    if (!(n >= 2 && r > nemid_ / 5 + nebot_ && r >= nebot_)) break;
  }
  return follower(cand) ? 0 : finish(cand);
}

// Compares the candidate with the row a few positions lower.
int32_t Orderer::window(int32_t e, int32_t p, int32_t& low) {
  low = std::max(p - 5, low);
  if (low >= p) return e;
  const int32_t e2 = eq(low);
  if (follower(e2) || w_.word(1, e2) != 0) return e;
  const int32_t g = isz_.word(2, e), g2 = isz_.word(2, e2);
  const bool lead = isz_.word(1, e) >= 1, lead2 = isz_.word(1, e2) >= 1;
  bool take;
  if (g == 0 && g2 == 0) {
    take = count(e2) < count(e) || (count(e2) == count(e) && e2 < e);
  } else if (g == 0) {
    take = count(e2) - (lead2 ? g2 : 0) < count(e);
  } else if (g2 == 0) {
    take = count(e2) < count(e) - (lead ? g : 0);
  } else if (lead) {
    take = count(e2) - g2 < count(e) - g;
  } else {
    take = count(e2) < count(e) || (count(e2) == count(e) && g < g2);
  }
  return take ? e2 : e;
}

// The nested block of r1 x r2 equations, eliminated line by line.  Returns 1
// when it ranked the lines (sub-modes 0 and 1), 0 otherwise, -1 on a failure.
int32_t Orderer::nest_block(const int32_t* nest, int32_t submode) {
  const int32_t off = nest[0], r1 = nest[1], r2 = nest[2];
  if (r1 < 1 || r2 < 1 || int64_t(off) + int64_t(r1) * r2 > neq_) return 0;
  const int32_t nmax = std::max(r1, r2), nmin = std::min(r1, r2);
  const bool flag = r2 < r1;
  auto eqn = [&](int32_t i, int32_t j) {
    return flag ? off + j + (i - 1) * nmin : off + i + nmax * (j - 1);
  };
  int32_t t = topn_;
  auto take = [&](int32_t e) {
    const int32_t p = pos(e);
    if (p < nebot_ || p > t) return true;
    nemid_ = t - 1;
    if (list_eliminate(p, t, 1, 0) != 0) return false;
    w_.word(1, e) = -1;
    --t;
    return true;
  };
  int32_t result = 0;
  if (submode == 2) {
    for (int32_t i = nmax; i >= 1; --i) {
      for (int32_t j = nmin; j >= 1; --j)
        if (!take(eqn(i, j))) return -1;
      if (trace_ && i >= nmax - nmin) unit_write(unit_, "!EQO3a %d %d\n", i, t);
      if (trace_ && i == nmax) unit_write(unit_, "!EQO3b %d\n", t);
    }
    if (trace_)
      unit_write(unit_, "!EQO3z %d %d %.1f\n", nebot_, t, 100.0f * float(LX_) / float(maxlx_));
  } else {
    std::vector<int64_t> sum(nmax + 1, 0);
    std::vector<int32_t> line(nmax);
    for (int32_t i = 1; i <= nmax; ++i) {
      line[i - 1] = i;
      for (int32_t j = 1; j <= nmin; ++j) {
        const int32_t e = eqn(i, j), p = pos(e);
        if (p >= nebot_ && p <= t) sum[i] += count(e);
      }
    }
    std::stable_sort(line.begin(), line.end(),
                     [&](int32_t a, int32_t b) { return sum[a] < sum[b]; });
    for (int32_t i : line) {
      for (int32_t j = 1; j <= nmin; ++j)
        if (!take(eqn(i, j))) return -1;
      sum[i] = -1;
    }
    for (int32_t i = 1; i <= nmax; ++i)
      if (sum[i] >= 0) unit_write(unit_, "NESTEQ Error %d %lld\n", i, (long long)sum[i]);
    result = 1;
  }
  topn_ = t;
  return result;
}

// Fill count of e: the pairs of e's sparse neighbours that are not yet
// linked, which its elimination would link.  The members of e's row are
// listed in IW(2,1..n) as scratch; each neighbour c's row is walked along
// the members below it.
int32_t Orderer::countrow(int32_t e) {
  int32_t n = 0;
  for (int32_t k = e - neqd_; k != 0 && n < neq_; k = c_.word(2, k)) {
    iw_.word(2, ++n) = c_.word(1, k);
    if (trace_ && unit_ == 19) unit_write(unit_, "CR %d %d %d\n", e, k, c_.word(1, k));
  }
  int64_t fill = 0;
  for (int32_t j = 2; j <= n; ++j) {
    const int32_t cj = iw_.word(2, j);
    if (cj <= neqd_ || cj == e || cj > neq_) continue;
    const int32_t first = cj - neqd_;
    int32_t k = c_.word(2, first);
    if (c_.word(1, first) < 0) {  // complement form: listed entries are non-members
      k = first;
      for (int32_t m = 2; m < j; ++m) {
        const int32_t want = iw_.word(2, m);
        while (k != 0 && -c_.word(1, k) < want) k = c_.word(2, k);
        if (k == 0) {
          fill += j - m;
          break;
        }
        if (-c_.word(1, k) == want) ++fill;
      }
      continue;
    }
    if (k == 0) {  // a row holding nothing but its first cell links none of them
      fill += j - 2;
      continue;
    }
    for (int32_t m = 2; m < j; ++m) {
      const int32_t want = iw_.word(2, m);
      while (k != 0 && c_.word(1, k) < want) k = c_.word(2, k);
      if (k == 0) {
        fill += j - m;
        break;
      }
      if (c_.word(1, k) > want) ++fill;
    }
  }
  return static_cast<int32_t>(std::min<int64_t>(fill, INT32_MAX - 1));
}

// The fixed-form method's next-best search: the row of least fill near the
// top of the active band, probing a few positions below the cursor q.
// Returns the chosen equation (0 when only followers were met).
int32_t Orderer::next_best_fill(int32_t& q) {
  ++searches_;
  auto fill = [&](int32_t o) {
    const int32_t f = countrow(o);
    iw_.word(2, o) = f;
    return f;
  };
  auto stored = [&](int32_t o) { return iw_.word(2, o) != 0 ? iw_.word(2, o) : fill(o); };
  auto finish = [&](int32_t chosen) {
    if (chosen != 0 && iw_.word(2, chosen) >= 1) bound_ = iw_.word(2, chosen);
    return chosen;
  };
  int32_t cand = eq(nemid_);
  if (follower(cand)) return 0;
  int32_t k = 1, r, budget;
  bool probe = true;  // probe at r before the first step
  // Compares a scored equation o with the candidate; true ends the search
  // with the candidate (ties counted past `ties`).
  auto compare = [&](int32_t o, int64_t so, int32_t ties) {
    const int64_t sc = iw_.word(2, cand);
    if (so < sc) {
      cand = o;
      k = (k + 1) / 2;
    } else if (so == sc) {
      if (count(o) < count(cand)) cand = o;
      if (++k > ties) return true;
    }
    return false;
  };
  if (q < nemid_) {
    budget = (q - nebot_) / 20;
    if (bound_ >= stored(cand)) return finish(cand);
    for (int32_t p = nemid_ - 1; p > q; --p) {
      const int32_t o = eq(p);
      if (follower(o)) continue;
      const int64_t so = stored(o);
      if (so < iw_.word(2, cand)) {
        cand = o;
        k = (k + 1) / 2;
        if (bound_ >= so) return finish(cand);
      } else if (compare(o, so, 9)) {
        return finish(cand);
      }
    }
    r = q;
  } else {
    if (bound_ >= fill(cand)) return finish(cand);
    r = nemid_;
    budget = 10;
    probe = false;
  }
  while (true) {
    if (r < nebot_) break;
    if (probe) {
      const int32_t o = eq(r);
      if (follower(o)) {
        iw_.word(2, o) = static_cast<int32_t>(
            std::min<int64_t>(int64_t(count(o)) * count(o), INT32_MAX - 1));
      } else {
        const int32_t so = fill(o);
        if (so == 0) {
          if (cand != o) bound_ = std::min<int64_t>(bound_, iw_.word(2, cand));
          return o;
        }
        if (bound_ >= so) return finish(o);
        if (o != cand && compare(o, so, 10)) return finish(cand);
      }
    }
    probe = true;
    --budget;
    --r;
    q = r;
    if (budget <= 1 || r <= nemid_ / 5 + nebot_ || r < nebot_) break;
  }
  return finish(cand);
}

// The sub-mode 1 test of the older methods for a candidate that has zero
// coefficients: it may go on only when its lowest-numbered neighbour stands
// in the dense block.
bool Orderer::neighbour_test(int32_t e) const {
  if (w_.word(1, e) == 0 || count(e) <= 2 || complement(e)) return true;
  const int32_t second = c_.word(2, e - neqd_);
  if (second == 0) return true;
  const int32_t o = c_.word(1, second);
  return o >= 1 && o <= neq_ && pos(o) <= neqd_;
}

// Sub-mode 4: when a dense equation is linked to nearly every row, the rows
// give up their links to the dense equations linked that widely (a row
// keeps its first cell, the right-hand side).
void Orderer::unlink_dense() {
  int32_t closed = 0, empty = 0;
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int64_t h = e - neqd_;
    if (store_.col(h) == 0) ++closed;
    else if (store_.next(h) == -1) ++empty;
  }
  const int32_t m = (neq_ - neqd_) - closed - empty - neq_ / 20;
  std::vector<int32_t> links_to(neqd_ + 1, 0);
  for (int32_t e = neqd_ + 1; e <= neq_; ++e)
    for (int32_t k = e - neqd_; k != 0; k = c_.word(2, k)) {
      const int32_t j = c_.word(1, k);
      if (j >= 1 && j <= neqd_) ++links_to[j];
    }
  if (trace_) unit_write(unit_, " %d %d\n", m, neq_ - m);
  bool wide = false;
  for (int32_t j = 1; j <= neqd_ && !wide; ++j) wide = links_to[j] > m;
  if (!wide) return;
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int32_t r = e - neqd_;
    int32_t prev = r;
    for (int32_t k = c_.word(2, r); k != 0;) {
      const int32_t j = c_.word(1, k), nxt = c_.word(2, k);
      if (j >= 1 && j <= neqd_ && links_to[j] >= m) {
        c_.word(2, prev) = nxt;
        c_.word(2, k) = free_;
        free_ = k;
      } else {
        prev = k;
      }
      k = nxt;
    }
  }
}

// The factor equations of the extended factor analytic terms wait.
void Orderer::defer_xfa() {
  for_each_fa_leader([&](const FaRecord& r, int32_t e, int32_t) {
    const int32_t step = r.off < 0 ? r.nb : 1;
    for (int32_t j = 0; j < r.k; ++j)
      if (valid_eq(e + int64_t(j) * step)) w_.word(2, e + j * step) = 1;
  });
}

// Marks the rows with zero coefficients whose elimination would link
// equations that a smaller neighbour does not link; a marked row with a zero
// diagonal waits (W(2) = 1), with a positive one it is sorted near the
// bottom (W(2) = 3).
void Orderer::pre_pass() {
  int32_t marked = 0, deferred = 0, cleared = 0;
  for (int32_t k = neqd_ + 1; k <= neq_; ++k) {
    const int32_t r = k - neqd_;
    if (store_.next(r) == -1) {
      w_.word(1, k) = -1;
      w_.word(2, k) = 0;
      continue;
    }
    if (w_.word(2, k) == 1) continue;  // a deferred factor equation
    if (w_.word(1, k) < 1 || count(k) < 4 || complement(k)) {
      w_.word(1, k) = w_.word(2, k) = 0;
      ++cleared;
      continue;
    }
    int32_t diff = 0;
    for (int32_t c = c_.word(2, r); c != 0 && diff == 0; c = c_.word(2, c)) {
      const int32_t m = c_.word(1, c);
      if (valid_eq(m) && m != k && count(m) < count(k)) diff = count(k) - count(m);
    }
    for (int32_t c = c_.word(2, r); c != 0 && diff == 0; c = c_.word(2, c)) {
      const int32_t m = c_.word(1, c);
      if (m == k) break;
      if (!valid_eq(m) || complement(m)) continue;
      // A member of k below k that m's row lacks.
      int32_t a = m - neqd_;
      for (int32_t b = r; b != 0 && diff == 0; b = c_.word(2, b)) {
        const int32_t x = c_.word(1, b);
        if (x >= k) break;
        while (a != 0 && c_.word(1, a) < x) a = c_.word(2, a);
        if (a == 0 || c_.word(1, a) != x) diff = 1;
      }
    }
    if (diff == 0) {
      w_.word(1, k) = w_.word(2, k) = 0;
      continue;
    }
    ++marked;
    w_.word(1, k) = count(k);
    w_.word(2, k) = 3;
    if (trace_) unit_write(unit_, "Filins %d %d %d\n", k, count(k), diff);
    // The diagonal is the last node of the store row.
    int64_t last = r;
    for (int64_t n = store_.next(r); n > 0; n = store_.next(n)) last = n;
    const double diag = store_.col(last) == k ? node_value(last) : 1.0;
    if (diag == 0.0) {
      w_.word(2, k) = 1;
      zero_diagonals_ = true;
      ++deferred;
    } else if (diag < 0.0) {
      w_.word(1, k) = w_.word(2, k) = 0;
    }
  }
  if (trace_)
    unit_write(unit_, "K7Veor 80  %d %d %lld %d %d %d %d\n", neqd_, neq_, (long long)maxlx_,
               submode_, marked, deferred, cleared);
}

// Adds the members of row a that row b lacks to row b, in column order, as
// far as the cells allow.
void Orderer::addinpsi(int32_t a, int32_t b) {
  if (!valid_eq(a) || !valid_eq(b) || complement(a) || complement(b)) return;
  int32_t prev = 0, cur = b - neqd_;
  for (int32_t k = a - neqd_; k != 0; k = c_.word(2, k)) {
    const int32_t x = c_.word(1, k);
    while (cur != 0 && c_.word(1, cur) < x) {
      prev = cur;
      cur = c_.word(2, cur);
    }
    if (cur != 0 && c_.word(1, cur) == x) continue;
    if (LX_ >= maxlx_) return;
    const int32_t n = static_cast<int32_t>(++LX_);
    const int32_t held = link_cell(c_, b - neqd_, prev, cur, n, x);
    if (prev == 0) cur = n;  // the row keeps its own first cell
    prev = held;
    count(b) += 1;
  }
}

// Sub-mode 3: the factor equations are linked with the other equations of
// their level (or block) instead of waiting.
void Orderer::link_xfa() {
  for (const FaRecord& r : fa_) {
    const int32_t k = r.k;
    if (k < 1 || k > r.na || r.na < 1 || r.nb < 1) continue;
    if (r.off < 0) {
      const int32_t off = -r.off;
      for (int32_t l = 1; l <= r.nb; ++l)
        for (int32_t h = 1; h <= r.na - k; ++h)
          for (int32_t j = 1; j <= k; ++j)
            addinpsi(off + l + h * r.nb, off + r.nb * (r.na - k) + l + (j - 1) * r.nb);
    } else if (k <= r.nb) {
      for (int32_t q = r.na; q >= 1; --q) {
        const int32_t s = r.off + r.nb * (q - 1);
        for (int32_t i = 1; i <= r.nb - k; ++i)
          for (int32_t j = 0; j < k; ++j) addinpsi(s + i, s + r.nb - j);
      }
    }
  }
  fa_.clear();
}

// Releases a row deferred for its zero diagonal once a sparse neighbour
// with a smaller number is placed, or when it has none.
void Orderer::release_zero_diagonals() {
  if (!zero_diagonals_) return;
  int32_t examined = 0, released = 0;
  for (int32_t p = nebot_; p <= nemid_; ++p) {
    const int32_t e = eq(p);
    if (w_.word(2, e) != 1 || count(e) == w_.word(1, e)) continue;
    ++examined;
    bool any = false, placed = false;
    if (!complement(e))
      for (int32_t k = e - neqd_; k != 0; k = c_.word(2, k)) {
        const int32_t m = c_.word(1, k);
        if (!valid_eq(m) || m >= e) continue;
        any = true;
        if (pos(m) > netop_) placed = true;
      }
    if (trace_)
      unit_write(unit_, "DDELAY %d %d %d %d %d\n", examined, e, neq_ - e, count(e),
                 w_.word(1, e));
    if (placed || !any) {
      w_.word(1, e) = w_.word(2, e) = 0;
      ++released;
    }
  }
  if (trace_) unit_write(unit_, " DDELAY sum %d %d\n", examined, released);
}

// True when an equation stands at two positions.
bool Orderer::duplicates() const {
  std::vector<int32_t> at(static_cast<size_t>(neq_) + 1, 0);
  for (int32_t p = 1; p <= neq_; ++p) {
    const int32_t e = eq(p);
    if (e < 1 || e > neq_) return true;
    if (at[e] != 0) {
      if (trace_) unit_write(unit_, "EE %d %d %d\n", p, at[e], e);
      return true;
    }
    at[e] = p;
  }
  return false;
}

// The chosen row is eliminated, then the rows its neighbour rule proposes,
// one after the other (false: the ordering ends).
bool Orderer::eliminate_chain(int32_t chosen, int32_t& p, int32_t& low) {
  while (chosen != 0) {
    if (k7vintr_() != 0) {
      k7vflt_(ifault_, kInterruptFault);
      return false;
    }
    bool had = false;
    if (!eliminate(chosen, p, had)) return false;
    low = nebot_;
    if (nebot_ + 1 >= nemid_) return false;
    int32_t next = 0;
    if (!groups() && !had && H_ == 0 && count(chosen) >= 4) {
      for (int32_t k = std::min(count(chosen) - 1, neq_); k >= 2; --k) {
        const int32_t o = iw_.word(2, k);
        if (o <= neqd_) break;
        if (!valid_eq(o) || !active(o) || follower(o) || w_.word(1, o) != 0) continue;
        if (count(o) < count(chosen)) {
          next = o;
          break;
        }
        if (count(o) == count(chosen) && w_.word(2, o) == 0) next = o;
      }
    }
    chosen = next;
  }
  return true;
}

// The row remembered by the last elimination's neighbour rule, when it is
// still below the threshold (reads iw(2,1), clears it otherwise; 0: none).
int32_t Orderer::remembered_pivot() {
  const int32_t m = iw_.word(2, 1);
  if (m > neqd_ && !gf_) {
    if (valid_eq(m) && active(m) && !follower(m) && w_.word(1, m) == 0 &&
        count(m) - (isz_.word(1, m) >= 1 ? isz_.word(2, m) : 0) <= T_) {
      ++cnts_[1];
      return m;
    }
    iw_.word(2, 1) = 1;
  }
  return 0;
}

// One sweep down the band from q: eliminates the rows chosen below the
// threshold, counts the rows above it into s (nbig, sum, minbig), drops
// full rows (kRestart with s.q at the dropped place).
Orderer::SweepEnd Orderer::sweep(Sweep& s, int32_t m40) {
  bool first = true;
  int32_t p = s.q;
  while (p >= s.low && p >= nebot_) {
    const int32_t e = eq(p);
    if (p - kAhead >= s.low && p - kAhead >= nebot_) fetch(eq(p - kAhead));
    if (follower(e)) {
      if (trace_ && unit_ == 19)
        unit_write(unit_, "EQN ORDER %d %d %d %d %d\n", p, e, isz_.word(1, e),
                   isz_.word(2, e), count(e));
      --p;
      continue;
    }
    int32_t chosen = 0;
    if (first && !older()) {
      first = false;
      chosen = remembered_pivot();
    }
    if (chosen == 0) {
      if (gf_) {
        if (!(isz_.word(1, e) >= 0 && isz_.word(2, e) >= count(e) / 2)) {
          --p;
          continue;
        }
        ++cnts_[0];
        chosen = e;
      } else if (count(e) >= netop_) {
        drop(p);
        s.q = std::min(p, nemid_);
        return SweepEnd::kRestart;
      } else if (count(e) <= T_ && w_.word(1, e) < T_ / 2) {
        s.limit = s.nbig + 12;
        minbig_ = D_ + 1;
        const bool take_now = submode_ == 1 && (!older() || w_.word(1, e) == 0 ||
                                               count(e) <= 2 || complement(e));
        if (!take_now && submode_ == 1 && !neighbour_test(e)) {
          --p;  // its lowest neighbour is sparse: passed over
          continue;
        }
        if (take_now) {
          ++cnts_[0];
          chosen = e;
        } else if (groups()) {
          chosen = window(e, p, s.low);
        } else if (count(e) < T_) {
          ++cnts_[2];
          chosen = e;
        } else if (T_ <= std::min(m40, D_)) {
          ++cnts_[3];
          chosen = older() ? next_best_fill(s.q) : next_best(e, s.q, s.low);
          if (chosen == 0 || !active(chosen) || follower(chosen)) chosen = e;
        } else {
          ++cnts_[4];
          chosen = window(e, p, s.low);
        }
      } else if (count(e) > T_ || (groups() && w_.word(1, e) >= T_ / 2)) {
        if (!groups() && w_.word(1, e) >= T_ / 2) {
          --p;
          continue;
        }
        ++s.nbig;
        s.sum += groups() ? std::min(count(e), T_ + 8) : count(e);
        minbig_ = std::min(minbig_, count(e));
        if (s.nbig == 151) return SweepEnd::kNewPass;
        if (s.nbig > s.limit || (s.nbig == 100 && T_ < D_)) break;
        --p;
        continue;
      } else {
        --p;
        continue;
      }
    }
    // Eliminate, then follow the neighbour rule while it proposes.
    if (!eliminate_chain(chosen, p, s.low)) return SweepEnd::kEnd;
    p = std::min(p, nemid_) - 1;
  }
  return SweepEnd::kDone;
}

// After a sweep: raises the threshold T from the rows above it and sweeps
// again (kAgain, s.q at the band's top), or ends the pass or the ordering.
Orderer::AfterSweep Orderer::after_sweep(Sweep& s) {
  if (trace_ && unit_ == 19 && !older())
    unit_write(unit_, "CNTS %d %d %d %d %d\n", cnts_[0], cnts_[1], cnts_[2], cnts_[3],
               cnts_[4]);
  if (gf_) {
    if (trace_)
      unit_write(unit_, "GRPSFIRST %d %d %d %d\n", cnts_[0], s.nbig - netop_, netop_, nemid_);
    gf_ = false;
    s.q = nemid_;
    return AfterSweep::kAgain;
  }
  if (submode_ == 1 && nemid_ == s.start) {
    submode_ = 0;
    if (trace_) unit_write(unit_, "EOR SKIP  %d %d 0\n", s.low, nemid_);
    s.q = nemid_;
    return AfterSweep::kAgain;
  }
  const int64_t avg = s.nbig >= 2 ? s.sum / s.nbig : s.sum;
  if (groups()) {
    if (T_ < D_ && s.nbig > 10) {
      T_ = static_cast<int32_t>(
          std::max<int64_t>({s.sum / s.nbig, int64_t(T_) + 2, int64_t(minbig_)}));
      if (trace_) unit_write(unit_, "EOR %d %d %d %d %d\n", s.low, nemid_, netop_, T_, D_);
      s.q = nemid_;
      return AfterSweep::kAgain;
    }
    return nemid_ > s.low + 10 ? AfterSweep::kPass : AfterSweep::kEnd;
  }
  if (trace_)
    unit_write(unit_, "%s %d %d %lld %d %d %d %d %lld\n", older() ? "Eor " : "Eorv", s.nbig,
               nemid_, (long long)avg, T_, D_, minbig_, searches_, (long long)bound_);
  if (D_ < minbig_) return AfterSweep::kPass;
  if (T_ < D_ && s.nbig >= 11) {
    const int32_t old = T_;
    T_ = static_cast<int32_t>(std::max<int64_t>(
        {int64_t(minbig_), 2 * avg - minbig_, int64_t(T_) + T_ / 20 + 2}));
    if (trace_) unit_write(unit_, " T %d %d\n", old, T_);
    s.q = nemid_;
    return AfterSweep::kAgain;
  }
  if (s.low + 10 >= nemid_) return AfterSweep::kEnd;
  return AfterSweep::kPass;
}

Orderer::Next Orderer::select() {
  const int32_t m40 = neqd_ >= 30 ? 40 : neqd_ + 10;
  Sweep s;
  s.q = nemid_;
  bool zero_cnts = true;
  while (true) {
    if (zero_cnts) std::fill(std::begin(cnts_), std::end(cnts_), 0);
    zero_cnts = true;
    s.low = nebot_;
    while (nebot_ < netop_ && count(eq(s.low)) >= netop_) {
      drop(s.low);
      s.low = nebot_;
    }
    if (nebot_ >= netop_) return Next::kEnd;
    s.nbig = gf_ ? netop_ : 0;
    s.limit = 12;
    s.sum = 0;
    nemid_ = std::min(nemid_, netop_);
    s.q = std::min(s.q, nemid_);
    s.start = nemid_;
    const SweepEnd end = sweep(s, m40);
    if (end == SweepEnd::kEnd) return Next::kEnd;
    if (end == SweepEnd::kRestart) {
      zero_cnts = false;
      continue;
    }
    if (end == SweepEnd::kNewPass) return Next::kPass;
    const AfterSweep next = after_sweep(s);
    if (next == AfterSweep::kPass) return Next::kPass;
    if (next == AfterSweep::kEnd) return Next::kEnd;
  }
}

// Start positions, the row words and the equations ordered last (writes
// P, IW, ISZ, W, topn and nebot).
void Orderer::start_positions(const int32_t* nlfact, int32_t nfact, int32_t nhigh,
                              const int32_t* high) {
  // Start positions: non-empty rows from the bottom, empty rows from the top.
  for (int32_t p = 1; p <= neqd_ && p <= neq_; ++p) place(p, p);
  int32_t lo = neqd_ + 1, hi = neq_;
  for (int32_t e = neqd_ + 1; e <= neq_; ++e) {
    const int64_t h = e - neqd_;
    place(e, store_.col(h) < 1 || store_.next(h) < 1 ? hi-- : lo++);
  }
  for (int32_t e = 1; e <= neq_; ++e) {
    iw_.word(1, e) = 0;
    iw_.word(2, e) = std::max(e - neqd_, 0);
    isz_.word(1, e) = 1;
    isz_.word(2, e) = 0;
    w_.word(1, e) = w_.word(2, e) = 0;
  }
  if (nlfact != nullptr) {
    int64_t e = 2;
    for (int32_t i = 0; i < nfact; ++i)
      for (int32_t l = 0; l < nlfact[i] && e <= neq_; ++l, ++e)
        if (e > neqd_) isz_.word(1, e) = std::max(nlfact[i], 1);
  }
  topn_ = lo - 1;

  // Equations ordered last, in list order from neqd + 1 up.
  nebot_ = neqd_ + 1;
  for (int32_t k = 0; k < nhigh && high != nullptr && nebot_ <= topn_; ++k) {
    const int32_t e = high[k];
    if (!valid_eq(e)) continue;
    const int32_t pe = pos(e);
    if (pe > topn_) continue;
    if (pe > nebot_) exchange(pe, nebot_);
    ++nebot_;
  }
}

// Empty rows to the top, the rows to lists or sets, the group method's
// deferrals and the lists' index (writes the rows, P, W; false: fault set).
bool Orderer::prepare_rows(const int32_t* nest, RowSetsMode& mode) {
  // Empty rows in increasing equation order at the top; the symmetric lists.
  for (int32_t a = topn_ + 1, b = neq_; a < b; ++a, --b) exchange(a, b);
  // The main method's rows go to sets straight from the store, unless the
  // lists are asked for (or run beside the sets); what the lists would be
  // left with is then not written.
  const bool direct = !older() && !lists_only_ &&
                      row_sets_check().mode == RowSetsMode::kAuto &&
                      sets_.build_from_store(store_.p, LX_, maxlx_, neqd_, neq_, IW_);
  if (!direct && !symmetric_lists()) {
    k7verror_(kTooLarge, 3, sizeof(kTooLarge) - 1);
    k7vflt_(ifault_, 6);
    return false;
  }
  if (groups()) {
    if (submode_ == 4) unlink_dense();
    if (submode_ == 3) {
      for (int32_t e = 1; e <= neq_; ++e) w_.word(1, e) = w_.word(2, e) = 0;
      link_xfa();
    } else {
      defer_xfa();
      pre_pass();
    }
  }
  // The main method's rows go to sets now; the lists' index serves the
  // rows left on the lists (and the lists run beside the sets).
  mode = row_sets_check().mode;
  if (mode == RowSetsMode::kAuto) to_sets();
  if (!on_sets()) elimination_index_begin(cells_, neq_ - neqd_);
  if (trace_ && !groups())
    unit_write(unit_, "K7Veor 80  %d %d %lld %d %d %d %d 0 0 0\n", neqd_, neq_,
               (long long)maxlx_, submode_, nest ? nest[0] : 0, nest ? nest[1] : 0,
               nest ? nest[2] : 0);
  return true;
}

// The nested block, then the short rows to the top and the first
// thresholds (writes nemid, netop, we, T, D, H, minbig; false: fault set).
bool Orderer::nested_and_short(const int32_t* nest, bool no_nest, bool nested) {
  // Nested block.
  nemid_ = netop_ = topn_;
  // With a nested block the rows go to bits before it, or stay on the lists
  // when identical rows are sought on them after it; without one they go
  // at the first pass.
  if (nested && !(submode_ == 2 && no_nest)) to_sets();
  if (nested) {
    if (nest_block(nest, submode_) < 0 && ifault_ == 0) k7vflt_(ifault_, 1);
  }
  if (ifault_ != 0) {
    k7vflt_(ifault_, older() ? 7 : ifault_ + 7);
    return false;
  }

  // Short rows (right-hand side and diagonal only) to the top.
  we_ = nebot_ + std::max(100, std::min((topn_ - nebot_) / 10, 500));
  int32_t t = topn_, nshort = 0;
  if (!groups())
    for (int32_t p = topn_; p >= nebot_; --p)
      if (count(eq(p)) <= 2) {
        exchange(p, t--);
        ++nshort;
      }
  netop_ = nemid_ = t;
  if (trace_ && nshort != 0) unit_write(unit_, "%d short rows absorbed\n", nshort);

  if (!groups()) groups_and_delays();
  identical_ = older() ? submode_ >= 2 && no_nest : submode_ == 2 && no_nest;
  H_ = variant_ == Method::kFixed || (!older() && identical_) ? F_ : 0;
  bound_ = 1;
  D_ = groups() ? 0 : 1;
  minbig_ = F_;
  return true;
}

// The start of a pass: delays released, identical rows sought at the first
// pass, the rows to sets (writes W, ISZ, the rows).
void Orderer::begin_pass(bool first, RowSetsMode mode, bool nested) {
  if (groups())
    release_zero_diagonals();
  else
    release_delays();
  if (trace_) {
    int32_t nd = 0;
    for (int32_t e = 1; e <= neq_; ++e) nd += w_.word(2, e) >= 1;
    if (nd != 0) unit_write(unit_, "%d delayed\n", nd);
  }
  // Beside the lists, the search of identical rows runs on both, and the
  // sets follow the lists after it.
  const bool shadow_mode = mode == RowSetsMode::kShadow;
  if (first && identical_) {
    if (shadow_mode && !nested && !older())
      shadow_identical_rows();
    else
      identical_rows();
    elimination_index_reset();
  }
  if (first && !nested) to_sets();
  compact_sets();
}

// The counts of the pass's keys become the highest place of each key
// (writes iw(2,k); false: fault 21 set).
bool Orderer::key_places() {
  int32_t top = nemid_;
  for (int32_t k = 1; k <= netop_; ++k) {
    const int32_t n = iw_.word(2, k);
    iw_.word(2, k) = top;
    top -= n;
  }
  if (top != nebot_ - 1) {
    if (trace_)
      unit_write(unit_, "K7VEOR ERROR AT 77 ,KK,NEBOT,NETOP %d %d %d\n", top, nebot_,
                 netop_);
    if (variant_ == Method::kFixed) LX_ = maxlx_ + 1;
    fail(21, 0);
    return false;
  }
  return true;
}

// Moves the band's equations to the places of their keys by cycles (reads
// keys_, writes P and iw(2,k); false: fault 21 set, P still a permutation).
bool Orderer::place_by_keys(int32_t sort_bottom) {
  const int64_t span = int64_t(nemid_) - nebot_ + 2;
  // The keys of the sort stand by the positions the equations held
  // (a place is taken by the cycles exactly once, so the equation met
  // there is still the one whose key stands there), and the places
  // already taken are marked beside them.
  const int32_t base = nebot_;
  moved_.assign(keys_.size(), 0);
  for (int32_t p = nemid_; p >= nebot_; --p) {
    if (moved_[static_cast<size_t>(p - base)]) continue;
    int32_t cur = eq(p);
    int32_t kcur = keys_[static_cast<size_t>(p - base)];
    for (int64_t steps = 0;; ++steps) {
      int32_t& slot = iw_.word(2, kcur);
      const int32_t dest = slot--;
      if (dest < nebot_ || dest > nemid_ || steps > span) {
        // The equation in hand takes the cycle's start, whose own
        // equation has already moved: the table stays a permutation.
        P_.word(2, p) = cur;
        for (int32_t r = sort_bottom; r <= nemid_; ++r) P_.word(1, eq(r)) = r;
        fail(21, cur);
        return false;
      }
      const int32_t displaced = eq(dest);
      const int32_t kdisplaced = keys_[static_cast<size_t>(dest - base)];
      P_.word(2, dest) = cur;
      moved_[static_cast<size_t>(dest - base)] = 1;
      if (dest == p) break;
      cur = displaced;
      kcur = kdisplaced;
    }
  }
  for (int32_t r = nebot_; r <= nemid_; ++r) P_.word(1, eq(r)) = r;
  return true;
}

// The thresholds T and D of the pass from the sorted band (reads the counts,
// N and INN; writes T, D).
void Orderer::pass_thresholds(int32_t N, int32_t INN) {
  const int32_t w = std::min(INN / 2, std::max(INN / (groups() ? 20 : 10), 200));
  const int32_t in = std::max(nemid_ - std::max(w, 0), nebot_);
  const float nf = static_cast<float>(N);
  const int32_t root = static_cast<int32_t>(std::lround(std::sqrt(0.9f * nf)));
  if (older()) {
    // The threshold from the row at the top of the band.
    T_ = count(eq(std::max(nemid_, nebot_))) + 1;
    D_ = std::max({D_ + 5, count(eq(in)), N + 1 + root});
  } else {
    const int32_t r = std::max({(nemid_ + in) / 2, nemid_ - 25, nebot_});
    const int32_t c = count(eq(r));
    T_ = c + 1;
    D_ = std::max({D_ + 1, c + 3, count(eq(in)), N + 1 + root});
    if (trace_)
      unit_write(unit_, " %d %d %d %d %d %d %d\n", N, INN, nebot_, in, nemid_, T_,
                 count(eq(in)));
  }
}

// The sort of a pass, repeated when delays are released: the band sorted,
// full rows dropped, short rows to the top, the thresholds set (kSelect: a
// sweep follows; kEnd: the ordering ends; kFail: fault set).
Orderer::PassSort Orderer::sort_pass() {
  while (true) {  // the sort of the pass, repeated when delays are released
    const int32_t sort_bottom = nebot_;
    int32_t N = 0, INN = 0;
    pass_sort(N, INN);
    if (nebot_ + iw_.word(2, netop_) == netop_ + 1) return PassSort::kEnd;
    const int32_t nfull = iw_.word(2, netop_);
    if (trace_ && unit_ == 19) {
      int32_t k0 = 1;
      while (k0 < netop_ && iw_.word(2, k0) == 0) ++k0;
      for (int32_t k = k0; k < k0 + 20 && k <= netop_; ++k)
        unit_write(unit_, " %d", iw_.word(2, k));
      unit_write(unit_, "\n");
    }
    if (!key_places()) return PassSort::kFail;
    if (!place_by_keys(sort_bottom)) return PassSort::kFail;
    for (int32_t k = 0; k < nfull && nebot_ <= nemid_; ++k) drop(nebot_);
    const int32_t short_count = groups() ? 2 : 3;
    while (nebot_ < nemid_) {
      const int32_t e = eq(nemid_);
      if (!(count(e) < short_count && isz_.word(2, e) == 0)) break;
      if (nemid_ < netop_) exchange(nemid_, netop_);
      --netop_;
      --nemid_;
      --INN;
    }
    if (groups() ? netop_ < nebot_ + 10 : nemid_ == netop_ && netop_ < we_)
      return PassSort::kEnd;
    // Thresholds of the pass.
    pass_thresholds(N, INN);
    if (groups()) {
      if (trace_)
        unit_write(unit_, "EOR  %d %d %d %d %d %d\n", nebot_, nemid_, netop_, T_, D_, H_);
      if (T_ > nemid_ / 3) return PassSort::kEnd;
      return PassSort::kSelect;
    }
    for (int32_t p = nebot_; p <= netop_; ++p) iw_.word(2, eq(p)) = 0;
    iw_.word(2, 1) = 1;
    if (trace_)
      unit_write(unit_, "%s %d %d %d %d %d %d %d %lld\n", older() ? "EOR " : "EORl", nebot_,
                 nemid_, netop_, T_, D_, H_, searches_, (long long)bound_);
    if (static_cast<float>(T_) <= static_cast<float>(nemid_) / 3.5f && T_ <= 1000)
      return PassSort::kSelect;
    int32_t cleared = 0;
    for (int32_t p = nebot_; p <= nemid_; ++p)
      if (w_.word(2, eq(p)) >= 1) {
        w_.word(2, eq(p)) = 0;
        ++cleared;
      }
    if (cleared > 0) continue;
    bool select_now;
    if (older())
      select_now = T_ <= nemid_ / 3;
    else
      select_now = gf_ || T_ <= netop_ / 3 || H_ != 0;
    return select_now ? PassSort::kSelect : PassSort::kEnd;
  }
}

void Orderer::run(const int32_t* nlfact, int32_t nfact, const int32_t* tyfact,
                  const int32_t* struc, int32_t lstruc, int32_t nstruc, int32_t nhigh,
                  const int32_t* high, int32_t method, const int32_t* nest) {
  submode_ = method % 10 - 1;
  struct IndexGuard {
    ~IndexGuard() { elimination_index_end(); }
  } index_guard;
  fa_records(nlfact, nfact, tyfact, struc, lstruc, nstruc);
  start_positions(nlfact, nfact, nhigh, high);
  if (submode_ < 0) {
    LX_ = 0;
    return;
  }
  RowSetsMode mode = RowSetsMode::kAuto;
  if (!prepare_rows(nest, mode)) return;
  const bool no_nest = nest == nullptr || nest[0] == 0;
  const bool nested = nest != nullptr && nest[0] >= neqd_ && nest[1] != nest[2];
  if (!nested_and_short(nest, no_nest, nested)) return;

  bool first = true;
  int idle = 0;
  while (ifault_ == 0) {
    if (k7vintr_() != 0) {
      k7vflt_(ifault_, kInterruptFault);
      return;
    }
    if (LX_ + netop_ > maxlx_) break;
    const int32_t nb0 = nebot_, nt0 = netop_, nm0 = nemid_;
    begin_pass(first, mode, nested);
    first = false;
    const PassSort sorted = sort_pass();
    if (sorted == PassSort::kFail) return;
    if (sorted == PassSort::kEnd) break;
    if (select() == Next::kEnd) break;
    if (nebot_ == nb0 && netop_ == nt0 && nemid_ == nm0) {
      if (++idle >= kIdlePasses) break;
    } else {
      idle = 0;
    }
  }
  if (trace_ && unit_ == 19 && neq_ < (groups() ? 85 : 241))
    for (int32_t p = neqd_ + 1; p <= neq_; ++p)
      unit_write(unit_, " %d %d %d\n", p, eq(p), iw_.word(1, eq(p)));
  if (groups() && ifault_ == 0 && duplicates()) k7vflt_(ifault_, 7);
}

}  // namespace

void k7veorb_(const double* /*cellvalues*/, const int32_t* links, int32_t* cells,
              int64_t& LX, const int64_t& MAXLX, int32_t* IW, int32_t* ISZ,
              int32_t* positions, int32_t* W, const int32_t& neqd,
              const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
              const int32_t* tyfact, const int32_t* struc, const int32_t& lstruc,
              const int32_t& nstruc, const int32_t& nhigh, const int32_t* high,
              const int32_t& method, const int32_t* nest, const int32_t& trace,
              const int32_t& unit, int32_t& ifault) {
  // The row sets take memory as the ordering goes; when it runs out, the
  // ordering starts again on the lists, which need none (the order is the
  // same).
  const int32_t fault = ifault;
  const int64_t used = LX;
  try {
    Orderer o(Method::kMain, nullptr, links, cells, LX, MAXLX, IW, ISZ, positions, W, neqd,
              neq, trace, unit, ifault);
    o.run(nlfact, nfact, tyfact, struc, lstruc, nstruc, nhigh, high, method, nest);
    return;
  } catch (const std::bad_alloc&) {
    ifault = fault;
    LX = used;
  }
  Orderer o(Method::kMain, nullptr, links, cells, LX, MAXLX, IW, ISZ, positions, W, neqd, neq,
            trace, unit, ifault);
  o.lists_only();
  o.run(nlfact, nfact, tyfact, struc, lstruc, nstruc, nhigh, high, method, nest);
}

void k7veora_(const double* cellvalues, const int32_t* links, int32_t* cells,
              int64_t& LX, const int64_t& MAXLX, int32_t* IW, int32_t* ISZ,
              int32_t* positions, int32_t* W, const int32_t& neqd,
              const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
              const int32_t* tyfact, const int32_t* struc, const int32_t& lstruc,
              const int32_t& nstruc, const int32_t& nhigh, const int32_t* high,
              const int32_t& method, const int32_t* nest, const int32_t& trace,
              const int32_t& unit, int32_t& ifault) {
  Orderer o(Method::kFixed, cellvalues, links, cells, LX, MAXLX, IW, ISZ, positions, W, neqd,
            neq, trace, unit, ifault);
  o.run(nlfact, nfact, tyfact, struc, lstruc, nstruc, nhigh, high, method, nest);
}

void k7veor_(const double* cellvalues, const int32_t* links, int32_t* cells,
             int64_t& LX, const int64_t& MAXLX, int32_t* IW, int32_t* ISZ,
             int32_t* positions, int32_t* W, const int32_t& neqd,
             const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
             const int32_t* tyfact, const int32_t* struc, const int32_t& lstruc,
             const int32_t& nstruc, const int32_t& nhigh, const int32_t* high,
             const int64_t&, const int64_t&, const int64_t&, const int64_t&, const int64_t&,
             const int64_t&, const int32_t&, const int32_t&, const int32_t& method,
             const int32_t* nest, const int32_t& trace, const int32_t& unit, int32_t& ifault) {
  Orderer o(Method::kGroups, cellvalues, links, cells, LX, MAXLX, IW, ISZ, positions, W, neqd,
            neq, trace, unit, ifault);
  o.run(nlfact, nfact, tyfact, struc, lstruc, nstruc, nhigh, high, method, nest);
}

void k7vmetis_(const int32_t*, int32_t*, int64_t&, const int64_t&, int32_t*, int32_t*, int32_t*,
               int32_t*, const int32_t&, const int32_t&, const int32_t*, const int32_t&,
               const int32_t&, const int32_t&, const int32_t&, int32_t&) {}

void abreak_(const int32_t& a, const int32_t& b) {
  if (a == b) unit_write(6, "Abreak %d\n", a);
}

int32_t eqorder_method(int32_t isort, bool reorder) {
  if (isort < 0) return reorder ? kDefaultEqorder : -1;
  // The codes 7 to 10 have no order of their own.
  if (isort >= 7 && isort <= 10) return kDefaultEqorder;
  return isort;
}

void order_equations(double* ssp, int32_t* links, const int64_t& NCAP,
                     const int64_t& LSSP, const int64_t& LX, const int32_t& neqd,
                     const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
                     const int32_t* tyfact, const int32_t* struc,
                     const int32_t& lstruc, const int32_t& nstruc,
                     const int32_t& nhigh, const int32_t* high,
                     const int32_t& isort, const int32_t& reorder,
                     const int32_t* nest, const int32_t& trace, const int32_t& unit,
                     int32_t* eqtable, int32_t* work, int32_t& ifault) {
  const int32_t method = eqorder_method(isort, reorder != 0);
  if (method < 0) return;
  // Work areas behind the store's nodes: IW and ISZ in the value room, the
  // list cells in the link room; the top neq pairs stay for the tables.
  const int64_t maxlx = NCAP - neq - (LX + neq);
  if (!equation_store_fits(NCAP, neq, neqd) || LX + 2 * int64_t(neq) > NCAP ||
      maxlx < 2 * LX) {
    k7verror_(kTooLarge, 3, sizeof(kTooLarge) - 1);
    k7vflt_(ifault, 6);
    return;
  }
  ws_int32* IW = int32_view(ssp + LSSP + LX);
  ws_int32* ISZ = int32_view(ssp + LSSP + LX + neq);
  int32_t* cells = links + 2 * (LX + neq);
  int32_t* positions = work;
  int32_t* W = work + 2 * static_cast<int64_t>(neq);
  int64_t used = LX;
  if (method <= 3) {
    k7veorb_(ssp + LSSP, links, cells, used, maxlx, IW, ISZ, positions, W, neqd, neq, nlfact,
             nfact, tyfact, struc, lstruc, nstruc, nhigh, high, method, nest, trace, unit,
             ifault);
  } else if (method <= 6) {
    const int32_t code = method - 2;
    k7veora_(ssp + LSSP, links, cells, used, maxlx, IW, ISZ, positions, W, neqd, neq, nlfact,
             nfact, tyfact, struc, lstruc, nstruc, nhigh, high, code, nest, trace, unit, ifault);
  } else {
    // The six work positions and two integers of the call are not read.
    const int64_t spare = LX + 1;
    const int32_t one = 1, code = method % 10;
    k7veor_(ssp + LSSP, links, cells, used, maxlx, IW, ISZ, positions, W, neqd, neq, nlfact,
            nfact, tyfact, struc, lstruc, nstruc, nhigh, high, spare, spare, spare, spare, spare,
            spare, one, one, code, nest, trace, unit, ifault);
  }
  if (ifault != 0) return;
  if (used > maxlx) {
    k7vflt_(ifault, 6);
    return;
  }
  Links P{positions};
  Links eqt{eqtable};
  for (int32_t p = 1; p <= neq; ++p) eqt.word(2, p) = P.word(2, p);
  if (trace) unit_write(unit, "Exit EQOR ISORT %d\n Order found\n", isort);
}

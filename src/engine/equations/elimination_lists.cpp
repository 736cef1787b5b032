// Symbolic elimination on the linked row lists of the ordering: eliminating
// one pivot, merging a list of equations into a row, turning a nearly full
// row into complement form and dropping an equation to the bottom of the
// order.  A list cell is a pair (member, next); the row of sparse equation e
// starts at cell e - neqd.  A row whose first member is negative is in
// complement form: it lists -i for the unplaced non-members i, ascending, and
// ends with -(neq + 1).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "equations/equations.h"
#include "equations/ordering_detail.h"
#include "equations/store.h"

namespace {

using eqstore::Links;

// Weight of a member: a group leader stands for its followers too.
inline int32_t member_weight(const Links& isz, int32_t i) {
  const int32_t f = isz.word(2, i);
  return 1 + (f > 0 ? f : 0);
}

// A cell from the free chain (kept when it is the chain's last) or a new one
// behind LX; 0 when the budget is spent.
int32_t new_cell(Links& c, int64_t& LX, int64_t maxlx, int32_t& free) {
  if (free > 0 && c.word(2, free) != 0) {
    const int32_t k = free;
    free = c.word(2, k);
    // The chain's next cell, asked for soon.
    if (free > 0) __builtin_prefetch(&c.word(1, free), 1);
    return k;
  }
  if (LX >= maxlx) return 0;
  return static_cast<int32_t>(++LX);
}

inline void free_cell(Links& c, int32_t k, int32_t& free) {
  c.word(2, k) = free;
  free = k;
}

// Removes the cell `cur` whose predecessor is `prev` (0: the row's first
// cell, which takes its successor's content instead).  Returns the cell that
// now follows prev.
int32_t remove_cell(Links& c, int32_t prev, int32_t cur, int32_t& free) {
  const int32_t nxt = c.word(2, cur);
  if (prev > 0) {
    c.word(2, prev) = nxt;
    free_cell(c, cur, free);
    return nxt;
  }
  if (nxt == 0) return cur;  // a row keeps its first cell
  c.word(1, cur) = c.word(1, nxt);
  c.word(2, cur) = c.word(2, nxt);
  free_cell(c, nxt, free);
  return cur;
}

// Mirror of the rows: for each row, its cells in chain order as (|member|,
// cell) pairs, the first cell included, so that a merge finds its places by
// a search of a contiguous array and touches only the cells it changes
// instead of walking the chain.  The merges and removals below change cells,
// counts and the order of taking and freeing cells exactly as a walk of the
// chain does, so rows, cells, counts and the order come out the same.  The
// mirror lives for one ordering call (`elimination_index_begin` .. `_end`);
// a row's mirror is built by one walk when a merge first needs it and is
// dropped whenever the row is changed by other code.
struct Entry {
  int32_t v, cell;
};

// A place noted for a merge's new row: the entry goes before old place `at`.
struct Insert {
  size_t at;
  Entry entry;
};

struct RowMirror {
  const int32_t* cells = nullptr;          // the cell store the mirror belongs to
  std::vector<std::vector<Entry>> rows;    // by first cell; empty: no mirror
  int32_t merging = 0;                     // the row k7veabb_ merges into now
  std::vector<Entry> out;                  // the array a rewrite of a row writes
  std::vector<Insert> inserts;             // the new places of a merge
  std::vector<int32_t> unplaced;           // scratch of unplaced_ascending
  std::vector<int32_t> places;             // scratch of the in-place merge
  std::vector<int32_t> hits;               // places of a row's members that are listed
  // The pivot's list as marks by equation: listed[i] == stamp for the listed
  // i while `marked` (the list ascends; set by eliminate_into_neighbours for
  // the merges of its list).
  std::vector<int32_t> listed;
  int32_t stamp = 0;
  bool marked = false;

  std::vector<Entry>* of(const int32_t* c, int32_t r) {
    if (c != cells || r < 1 || r >= static_cast<int32_t>(rows.size())) return nullptr;
    return &rows[r];
  }
  void drop(const int32_t* c, int32_t r) {
    if (std::vector<Entry>* a = of(c, r)) std::vector<Entry>().swap(*a);
  }
  // The mirror of row r (built from its chain when missing), or nullptr.
  std::vector<Entry>* get(const Links& c, int32_t r) {
    std::vector<Entry>* a = of(c.p, r);
    if (a == nullptr || !a->empty()) return a;
    try {
      for (int32_t k = r; k != 0; k = c.word(2, k)) a->push_back({std::abs(c.word(1, k)), k});
    } catch (const std::bad_alloc&) {
      std::vector<Entry>().swap(*a);
      return nullptr;  // the row is walked
    }
    return a;
  }
  // First place at or after `from` whose value is not below v: `from`
  // itself, then strides doubling from 2 until one reaches v, then a binary
  // search within the last stride, so that the probes stay near `from` in a
  // long row and a near place costs few probes.
  static size_t seek(const std::vector<Entry>& a, size_t from, int32_t v) {
    const size_t n = a.size();
    if (from >= n || a[from].v >= v) return from;
    ++from;
    for (size_t stride = 2; from < n; stride *= 2) {
      const size_t probe = from + stride - 1;
      if (probe >= n) break;
      if (a[probe].v >= v) return lower(a.data(), from, probe, v);
      from = probe + 1;
    }
    return lower(a.data(), from, n, v);
  }
  // First place in lo .. hi - 1 whose value is not below v (hi when none),
  // by halving the range with a conditional move instead of a branch.
  static size_t lower(const Entry* a, size_t lo, size_t hi, int32_t v) {
    if (lo >= hi) return lo;
    const Entry* base = a + lo;
    for (size_t len = hi - lo; len > 1;) {
      const size_t half = len / 2;
      base = base[half].v < v ? base + half : base;
      len -= half;
    }
    return static_cast<size_t>(base - a) + (base->v < v);
  }
};

RowMirror g_index;

// Places of a row walked per listed equation before seeks cost less.
constexpr size_t kStepsPerListed = 256;

// True when the places of a row of `end` places that hold listed equations
// are best found from the marks of the list: one pass over the row without a
// branch per place, against a seek for each of the `count` listed equations.
bool by_marks(size_t end, int32_t count) {
  return g_index.marked && end <= 16 * static_cast<size_t>(std::max(count, 0));
}

// The first place at or after `from` in the row of n places whose member is
// not below v (n when none), by a walk that passes eight places (one cache
// line) per step while it can.
inline size_t step(const Entry* row, size_t from, size_t n, int32_t v) {
  size_t j = from;
  while (j + 8 <= n && row[j + 7].v < v) j += 8;
  while (j < n && row[j].v < v) ++j;
  return j;
}

// True when the places of the `count` listed equations in a row of `end`
// places are best found by one walk along the row, which reads the row in
// order, against a seek for each, whose probes in a long row each wait for
// memory.
bool by_steps(size_t end, int32_t count) {
  return end <= kStepsPerListed * static_cast<size_t>(std::max(count, 0));
}

// The places below `end` of the mirrored row a whose member is listed
// (ascending), into `hits` (n of them): from the marks of the list or by a
// seek for each listed equation (see by_marks).  False (hits unset) when the
// scratch array cannot grow.
bool listed_places(const std::vector<Entry>& a, size_t end, const Links& iw, int32_t count,
                   std::vector<int32_t>& hits, size_t& n) {
  const bool marks = by_marks(end, count);
  const size_t need =
      marks ? end + kMarkedPlacesSlack : std::min(end, static_cast<size_t>(std::max(count, 0)));
  try {
    if (hits.size() < need) hits.resize(std::max(need, hits.size() * 3 / 2));
  } catch (const std::bad_alloc&) {
    return false;
  }
  n = 0;
  if (marks) {
    // Members beyond the marks read the last mark, which no listed
    // equation takes.
    static_assert(sizeof(Entry) == 2 * sizeof(int32_t), "a row is (member, cell) pairs");
    const uint32_t top = static_cast<uint32_t>(g_index.listed.size() - 1);
    n = marked_places(&a.data()->v, end, g_index.listed.data(), top, g_index.stamp,
                      hits.data());
  } else {
    const bool steps = by_steps(end, count);
    size_t from = 0;
    for (int32_t k = 1; k <= count; ++k) {
      const int32_t x = iw.word(2, k);
      const size_t j = steps ? step(a.data(), from, a.size(), x) : RowMirror::seek(a, from, x);
      if (j >= end) break;
      from = j;
      if (a[j].v != x) continue;
      hits[n++] = static_cast<int32_t>(j);
      ++from;
    }
  }
  return true;
}

// The equations at the positions 1 .. min(neqd, hi) and max(lo, neqd + 1)
// .. hi in ascending order, in `out`; false (out unset) when one loop over
// all neq equations costs less than sorting them.
bool unplaced_ascending(const Links& P, int32_t neqd, int32_t lo, int32_t hi, int32_t neq,
                        std::vector<int32_t>& out) {
  const int32_t dense = std::max(std::min(neqd, hi), 0);
  const int32_t from = std::max(lo, neqd + 1);
  const int64_t k = dense + std::max(hi - from + 1, 0);
  if (k > neq / 16) return false;
  try {
    out.clear();
    out.reserve(static_cast<size_t>(k));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int32_t p = 1; p <= dense; ++p) out.push_back(P.word(2, p));
  for (int32_t p = from; p <= hi; ++p) out.push_back(P.word(2, p));
  std::sort(out.begin(), out.end());
  return true;
}

// The equations i = 1 .. neq that are not members of the mirrored row `old`
// and stand at a position below top that is dense (<= neqd) or at or above
// NEBOT, ascending, in `out` (n of them): one pass over the equations that
// keeps or drops each without a branch.  False (out unset) when the row's
// members are not strictly ascending within 1 .. neq, which the pass
// assumes, or the scratch array cannot grow.
bool unplaced_non_members(const std::vector<Entry>& old, const Links& P, int32_t neqd,
                          int32_t NEBOT, int32_t top, int32_t neq, std::vector<int32_t>& out,
                          size_t& n) {
  int32_t prev = 0;
  for (const Entry& x : old) {
    if (x.v <= prev || x.v > neq) return false;
    prev = x.v;
  }
  try {
    if (out.size() < static_cast<size_t>(neq)) out.resize(static_cast<size_t>(neq));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const Entry* m = old.data();
  const size_t nm = old.size();
  int32_t* o = out.data();
  size_t at = 0, k = 0;
  for (int32_t i = 1; i <= neq; ++i) {
    const bool member = at < nm && m[at].v == i;
    at += member;
    const int32_t pi = P.word(1, i);
    o[k] = i;
    k += !member & (pi < top) & ((pi <= neqd) | (pi >= NEBOT));
  }
  n = k;
  return true;
}

// Where a merge leaves the head of a mirrored row: the cell at place j, the
// last cell when j is past the end (j <= a.size()), `head` for an empty row.
inline int32_t cell_at(const std::vector<Entry>& a, size_t j, int32_t head) {
  return j < a.size() ? a[j].cell : (j > 0 ? a[j - 1].cell : head);
}

// Removes place j of a mirrored row as remove_cell does: the cell is
// unlinked behind its predecessor, or, at the first place, takes its
// successor's member and the successor's cell goes.  A row's lone cell
// stays.  Throws nothing (erase moves only).
void remove_place(Links& c, std::vector<Entry>& a, size_t j, int32_t& free) {
  const int32_t cur = a[j].cell;
  if (j > 0) {
    remove_cell(c, a[j - 1].cell, cur, free);
    a.erase(a.begin() + j);
    return;
  }
  if (c.word(2, cur) == 0) return;
  remove_cell(c, 0, cur, free);
  a.erase(a.begin() + j);
  a[j].cell = cur;
}

// The merge of k7vellb_ into a mirrored row in complement form (see there),
// in place: the listed non-members become members.  The row's places that
// hold a listed equation (`hits`, ascending, the last place never among them)
// go, and the places between them move down in one block each; cells change,
// are freed and counted in the order of the walk of the chain along the list,
// as there.  Returns 1 on a failure.
int32_t merge_complement(Links& c, std::vector<Entry>& a, const Links& iw, int32_t count,
                         const int32_t* hits, size_t nhits, int32_t& head, int32_t& free,
                         int32_t& rowcount, const Links& isz, int32_t& ifault) {
  const size_t m = a.size();
  size_t w = 0;       // places kept so far
  size_t r = 0;       // first place not yet kept or removed
  int32_t carry = 0;  // the cell a removed place left to its successor
  // Keeps places r .. end - 1; the first of them takes the carried cell.
  auto keep_to = [&](size_t end) {
    if (end == r) return;
    if (carry != 0) {
      a[r].cell = carry;
      carry = 0;
    }
    if (w != r) std::copy(a.begin() + r, a.begin() + end, a.begin() + w);
    w += end - r;
    r = end;
  };
  for (size_t h = 0; h < nhits; ++h) {
    const size_t j = static_cast<size_t>(hits[h]);
    keep_to(j);
    // The place's cell takes its successor's member; the successor's cell
    // goes.
    const int32_t cell = carry != 0 ? carry : a[j].cell;
    remove_cell(c, 0, cell, free);
    carry = cell;
    rowcount += member_weight(isz, a[j].v);
    r = j + 1;
  }
  keep_to(m);
  a.resize(w);
  if (count >= 1 && iw.word(2, count) > a.back().v) {
    ifault = 1111;  // a listed equation beyond the row's end
    head = a.back().cell;
    return 1;
  }
  head = a[count >= 1 ? RowMirror::seek(a, 0, iw.word(2, count)) : 0].cell;
  return 0;
}

// The merge of k7vellb_ on a mirrored row in normal form (see there) in
// place, for merges that change few places of a long row; the mirror follows
// every change and has room for every insert.  places[k - 1] is the first
// place of the row as it was whose member is not below the k-th listed
// equation, and e_at that of the pivot (e_held: the pivot is a member): a
// place of the row as it is now is that place moved by the inserts and
// removals made before it (`shift`), and one further when the pivot's place
// held it and a smaller x has taken that place.  Returns 1 on a failure.
int32_t merge_in_place(Links& c, std::vector<Entry>& a, const Links& iw, int32_t count,
                       const std::vector<int32_t>& places, size_t e_at, bool e_held,
                       int32_t& head, int64_t& LX, int64_t budget, int32_t& free,
                       int32_t& rowcount, int32_t e, const Links& isz) {
  const int32_t r = head;
  size_t j = 0;
  ptrdiff_t shift = 0;
  bool met = false, took_pivot = false;
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t x = iw.word(2, k);
    if (!met && e < x && e_held) {
      // The walk meets the pivot first: its cell takes x when x follows it
      // directly, else it goes.
      const size_t pe = e_at + shift;
      met = true;
      const int32_t an = pe + 1 < a.size() ? a[pe + 1].v : INT32_MAX;
      if (an > x) {
        a[pe].v = x;
        c.word(1, a[pe].cell) = x;
        rowcount += member_weight(isz, x);
        j = pe + 1;
        continue;
      }
      remove_place(c, a, pe, free);
      --shift;
      j = pe;
    }
    // A place that held the pivot before x took its cell now holds x.
    j = places[k - 1] + shift + (took_pivot && static_cast<size_t>(places[k - 1]) == e_at);
    if (j < a.size() && a[j].v == x) {
      ++j;
      continue;
    }
    if (!met && j < a.size() && a[j].v == e) {  // the pivot's cell is x's place
      met = took_pivot = true;
      a[j].v = x;
      c.word(1, a[j].cell) = x;
      rowcount += member_weight(isz, x);
      ++j;
      continue;
    }
    const int32_t n = new_cell(c, LX, budget, free);
    if (n == 0) {
      if (j > 0) head = a[j - 1].cell;
      return 1;
    }
    const int32_t held = link_cell(c, r, j > 0 ? a[j - 1].cell : 0,
                                   j < a.size() ? a[j].cell : 0, n, x);
    a.insert(a.begin() + j, Entry{x, held});
    if (j == 0) a[1].cell = n;  // the first place's member moved to n
    ++shift;
    ++j;
    rowcount += member_weight(isz, x);
  }
  if (!met) {
    if (e_held) {
      const size_t pe = e_at + shift;
      remove_place(c, a, pe, free);
      j = pe;
    } else {
      j = a.size();
    }
  }
  head = cell_at(a, j, head);
  return 0;
}

// The merge of k7vellb_ on a mirrored row in normal form (see there), in
// one pass along the list that takes and frees cells in the order of the
// walk, while the mirror's changes are only noted: the new places (each
// before an old place, in `inserts`, ascending) and the one old place the
// pivot's removal drops.  The mirror is then rewritten in place from its
// end, moving only the places behind the first change (the mirror has room
// for every insert, and `inserts` for every listed equation).  Returns 1 on
// a failure.
int32_t merge_mirrored(Links& c, std::vector<Entry>& a, std::vector<Insert>& inserts,
                       const Links& iw, int32_t count, const std::vector<int32_t>& places,
                       size_t e_at, int32_t& head, int64_t& LX, int64_t budget, int32_t& free,
                       int32_t& rowcount, int32_t e, const Links& isz) {
  const int32_t r = head;
  const size_t na = a.size();
  constexpr size_t kNone = static_cast<size_t>(-1);
  inserts.clear();
  size_t j = 0;         // next old place not yet passed
  size_t outn = 0;      // places of the new row so far
  int32_t last = 0;     // the cell of the new row's last place so far
  size_t dropped = kNone;  // the old place the pivot's removal drops
  // Keeps the old places j .. end - 1.
  auto copy_to = [&](size_t end) {
    if (end <= j) return;
    outn += end - j;
    last = a[end - 1].cell;
    j = end;
  };
  // Keeps old place j with the member x.
  auto keep_as = [&](int32_t x) {
    a[j].v = x;
    ++outn;
    last = a[j].cell;
    ++j;
  };
  // Takes the place j out of the row as remove_cell does: unlinked behind
  // the new row's last cell, or (none) its cell takes the successor's member
  // and the successor's cell goes.  The row's lone cell stays.
  auto remove = [&]() {
    const int32_t cur = a[j].cell;
    if (outn != 0) {
      remove_cell(c, last, cur, free);
      dropped = j;
    } else if (c.word(2, cur) == 0) {
      ++outn;
      last = cur;
    } else {
      remove_cell(c, 0, cur, free);
      a[j + 1].cell = cur;
      dropped = j;
    }
    ++j;
  };
  // The new row: the old places with the noted changes, written from the end.
  auto rewrite = [&]() {
    const size_t n = na + inserts.size() - (dropped != kNone ? 1 : 0);
    if (n > na) a.resize(n);  // within the capacity: no allocation
    Entry* const p = a.data();
    // A dropped place left of every insert: the places between it and the
    // first insert move down by one first, which leaves the dropped place
    // just before the first insert, where the backward pass overwrites it.
    if (dropped != kNone) {
      const size_t first = inserts.empty() ? na : inserts.front().at;
      if (dropped + 1 < first) {
        std::memmove(p + dropped, p + dropped + 1, (first - dropped - 1) * sizeof(Entry));
        dropped = first - 1;
      }
    }
    size_t src = na, dst = n;
    auto move_down = [&](size_t lo) {  // old places lo .. src - 1 to their new places
      if (dropped >= lo && dropped < src) {
        const size_t k = src - dropped - 1;
        dst -= k;
        if (dst != dropped + 1) std::memmove(p + dst, p + dropped + 1, k * sizeof(Entry));
        src = dropped;
      }
      const size_t k = src - lo;
      dst -= k;
      if (dst != lo && k != 0) std::memmove(p + dst, p + lo, k * sizeof(Entry));
      src = lo;
    };
    for (size_t t = inserts.size(); t-- > 0;) {
      move_down(inserts[t].at);
      p[--dst] = inserts[t].entry;
    }
    if (dst != src) move_down(0);
    if (n < na) a.resize(n);
  };
  auto finish = [&](size_t at) {
    rewrite();
    head = cell_at(a, at, head);
  };
  bool met = false;
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t x = iw.word(2, k);
    // The cell an insert a few entries ahead links behind.
    if (k + 3 <= count) {
      const size_t ahead = static_cast<size_t>(places[k + 2]);
      if (ahead > 0 && ahead <= na) __builtin_prefetch(&c.word(1, a[ahead - 1].cell), 1);
    }
    if (!met && e < x) {
      // The walk meets the pivot first: its cell takes x when x follows it
      // directly, else it goes.
      const size_t pe = std::max(j, e_at);
      if (pe < na && a[pe].v == e) {
        met = true;
        copy_to(pe);
        const int32_t an = pe + 1 < na ? a[pe + 1].v : INT32_MAX;
        if (an > x) {
          c.word(1, a[j].cell) = x;
          keep_as(x);
          rowcount += member_weight(isz, x);
          continue;
        }
        remove();
      }
    }
    copy_to(std::max(j, static_cast<size_t>(places[k - 1])));
    if (j < na && a[j].v == x) {
      copy_to(j + 1);
      continue;
    }
    if (!met && j < na && a[j].v == e) {  // the pivot's cell is x's place
      met = true;
      c.word(1, a[j].cell) = x;
      keep_as(x);
      rowcount += member_weight(isz, x);
      continue;
    }
    const int32_t n = new_cell(c, LX, budget, free);
    if (n == 0) {
      const size_t at = outn - (outn == 0 ? 0 : 1);
      finish(at);
      return 1;
    }
    const bool first = outn == 0;
    const int32_t held = link_cell(c, r, first ? 0 : last, j < na ? a[j].cell : 0, n, x);
    inserts.push_back({j, Entry{x, held}});
    ++outn;
    last = held;
    if (first && j < na) a[j].cell = n;  // the first place's member moved to n
    rowcount += member_weight(isz, x);
  }
  if (!met) {
    const size_t pe = std::max(j, e_at);
    if (pe < na && a[pe].v == e) {
      copy_to(pe);
      remove();
    } else {
      copy_to(na);
    }
  }
  const size_t at = outn;
  finish(at);
  return 0;
}

// Marks the listed equations IW(2,1..count) (each in 1..neq) in
// g_index.listed with a new stamp; false (nothing marked) when the list does
// not ascend or the marks cannot grow.
bool mark_list(const Links& iw, int32_t count, int32_t neq) {
  std::vector<int32_t>& listed = g_index.listed;
  try {
    const size_t size = static_cast<size_t>(neq) + 2;  // the last mark stays unset
    if (listed.size() < size) listed.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int32_t k = 2; k <= count; ++k)
    if (iw.word(2, k - 1) >= iw.word(2, k)) return false;
  if (g_index.stamp == INT32_MAX) {
    std::fill(listed.begin(), listed.end(), 0);
    g_index.stamp = 0;
  }
  const int32_t stamp = ++g_index.stamp;
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t i = iw.word(2, k);
    if (i < 1 || i > neq) return false;
    listed[static_cast<size_t>(i)] = stamp;
  }
  return true;
}

// The merge of merge_in_place when every listed equation is a member of the
// row: the pivot's place goes, when the row holds it, and head ends where the
// walk leaves it.  `last` is the place of the last listed equation, `beyond`
// whether that lies above the pivot, e_at the place the pivot has or would
// have.
int32_t merge_members(Links& c, std::vector<Entry>& a, size_t last, bool beyond, int32_t e,
                      size_t e_at, int32_t& head, int32_t& free) {
  if (!(e_at < a.size() && a[e_at].v == e)) {
    if (!a.empty()) head = a.back().cell;
    return 0;
  }
  remove_place(c, a, e_at, free);
  const size_t j = beyond ? last : e_at;
  head = cell_at(a, j, head);
  return 0;
}

// The merge of k7vellb_ into a mirrored row (see there).  A row in
// complement form loses its listed places; in normal form a merge that
// inserts few members changes the row in place, any other notes its changes
// in one pass and rewrites the row in place.  The row's array is given room
// for the inserts the merge can make (grown by half when short, so that rows
// grow in few steps).  Returns 1 on a failure, -1 when an array cannot grow
// (the row is then walked).
int32_t merge_mirror(Links& c, std::vector<Entry>& a, const Links& iw, int32_t count,
                     int32_t& head, int64_t& LX, int64_t budget, int32_t& free,
                     int32_t& rowcount, int32_t e, const Links& isz, int32_t& ifault) {
  std::vector<int32_t>& hits = g_index.hits;
  size_t nh = 0;
  if (c.word(1, head) < 0) {
    if (!listed_places(a, a.size() - 1, iw, count, hits, nh)) return -1;
    return merge_complement(c, a, iw, count, hits.data(), nh, head, free, rowcount, isz,
                            ifault);
  }
  std::vector<int32_t>& places = g_index.places;
  try {
    if (places.size() < static_cast<size_t>(count)) places.resize(count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The place of each listed equation in the row, and the number of them
  // that are not members.  By the marks, a member's place is one of the
  // row's listed places and a non-member's is sought from the place before.
  const size_t n = a.size();
  int32_t changes = 0;
  const int32_t last = count >= 1 ? iw.word(2, count) : 0;  // the last listed equation
  // The pivot's place is sought from the place reached before the first
  // listed equation not below it: every place passed so far holds a member
  // below a listed equation below the pivot.
  size_t e_at = n + 1;  // not yet sought
  if (by_marks(n, count)) {
    if (!listed_places(a, n, iw, count, hits, nh)) return -1;
    if (nh == static_cast<size_t>(count))
      return merge_members(c, a, count >= 1 ? hits[nh - 1] : 0, last > e, e,
                           RowMirror::seek(a, 0, e), head, free);
    size_t j = 0;
    for (size_t t = 0, k = 1; k <= static_cast<size_t>(count); ++k) {
      const int32_t x = iw.word(2, static_cast<int32_t>(k));
      if (e_at > n && x >= e) e_at = RowMirror::seek(a, j, e);
      if (t < nh && a[hits[t]].v == x) {
        j = static_cast<size_t>(hits[t++]);
      } else {
        j = RowMirror::seek(a, j, x);
        ++changes;
      }
      places[k - 1] = static_cast<int32_t>(j);
    }
    if (e_at > n) e_at = RowMirror::seek(a, j, e);
  } else if (by_steps(n, count)) {
    // The same places by one walk along the row.
    const Entry* const row = a.data();
    size_t j = 0;
    auto step_to = [&](int32_t v) { j = step(row, j, n, v); };
    for (size_t k = 1; k <= static_cast<size_t>(count); ++k) {
      const int32_t x = iw.word(2, static_cast<int32_t>(k));
      if (e_at > n && x >= e) {
        step_to(e);
        e_at = j;
      }
      step_to(x);
      places[k - 1] = static_cast<int32_t>(j);
      changes += !(j < n && row[j].v == x);
    }
    if (e_at > n) e_at = RowMirror::seek(a, j, e);
  } else {
    size_t j = 0;
    for (size_t k = 1; k <= static_cast<size_t>(count); ++k) {
      const int32_t x = iw.word(2, static_cast<int32_t>(k));
      if (e_at > n && x >= e) j = e_at = RowMirror::seek(a, j, e);
      j = RowMirror::seek(a, j, x);
      places[k - 1] = static_cast<int32_t>(j);
      changes += !(j < n && a[j].v == x);
    }
    if (e_at > n) e_at = RowMirror::seek(a, j, e);
  }
  if (changes == 0)
    return merge_members(c, a, count >= 1 ? places[count - 1] : 0, last > e, e, e_at, head,
                         free);
  // Room for every insert: each listed equation that is not a member is
  // inserted, or takes the pivot's cell.
  try {
    const size_t need = n + static_cast<size_t>(changes);
    if (a.capacity() < need) a.reserve(std::max(need, a.capacity() * 3 / 2));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (changes <= 2)
    return merge_in_place(c, a, iw, count, places, e_at, e_at < n && a[e_at].v == e, head, LX,
                          budget, free, rowcount, e, isz);
  std::vector<Insert>& inserts = g_index.inserts;
  try {
    if (inserts.capacity() < static_cast<size_t>(count)) inserts.reserve(count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return merge_mirrored(c, a, inserts, iw, count, places, e_at, head, LX, budget, free, rowcount,
                        e, isz);
}

}  // namespace

void elimination_index_begin(const int32_t* cells, int32_t nrows) {
  elimination_index_end();
  try {
    g_index.rows.resize(static_cast<size_t>(std::max(nrows, 0)) + 1);
    g_index.cells = cells;
  } catch (const std::bad_alloc&) {
    elimination_index_end();  // no index: the rows are walked
  }
}

void elimination_index_reset() {
  for (std::vector<Entry>& a : g_index.rows) std::vector<Entry>().swap(a);
}

void elimination_index_end() {
  g_index.cells = nullptr;
  g_index.merging = 0;
  g_index.marked = false;
  std::vector<std::vector<Entry>>().swap(g_index.rows);
  std::vector<int32_t>().swap(g_index.listed);
  std::vector<int32_t>().swap(g_index.hits);
  std::vector<Insert>().swap(g_index.inserts);
}

int32_t k7vellb_(int32_t* cells, int32_t* IW, const int32_t& count, int32_t& head,
                 int64_t& LX, int32_t& free, int32_t& rowcount, const int32_t& pivot,
                 const int32_t* ISZ, const int32_t& /*unit*/, int32_t& ifault) {
  Links c{cells};
  Links iw{IW};
  Links isz{const_cast<int32_t*>(ISZ)};
  // The caller has checked that LX + count cells fit; one insert per entry.
  const int64_t budget = LX + count;
  // The mirror serves only the merges of k7veabb_, whose head is the row's
  // first cell.
  const int32_t e = pivot;
  if (head == g_index.merging)
    if (std::vector<Entry>* a = g_index.get(c, head)) {
      const int32_t done =
          merge_mirror(c, *a, iw, count, head, LX, budget, free, rowcount, e, isz, ifault);
      if (done >= 0) return done;
      g_index.drop(cells, head);  // the row is walked
    }
  int32_t cur = head;
  if (c.word(1, cur) < 0) {  // complement form: listed non-members become members
    for (int32_t k = 1; k <= count; ++k) {
      const int32_t i = iw.word(2, k);
      while (-c.word(1, cur) < i) {
        if (c.word(2, cur) == 0) {
          ifault = 1111;
          head = cur;
          return 1;
        }
        cur = c.word(2, cur);
      }
      if (-c.word(1, cur) == i && c.word(2, cur) != 0) {
        cur = remove_cell(c, 0, cur, free);
        rowcount += member_weight(isz, i);
      }
    }
    head = cur;
    return 0;
  }
  int32_t prev = 0;
  bool met = false;
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t x = iw.word(2, k);
    bool placed = false;
    while (cur != 0) {
      const int32_t a = c.word(1, cur);
      if (a == e && !met) {
        const int32_t nxt = c.word(2, cur);
        const int32_t an = nxt != 0 ? c.word(1, nxt) : INT32_MAX;
        if (an > x) {  // the pivot's cell takes x in its ascending place
          c.word(1, cur) = x;
          rowcount += member_weight(isz, x);
          met = placed = true;
          prev = cur;
          cur = nxt;
          break;
        }
        met = true;
        cur = remove_cell(c, prev, cur, free);
        continue;
      }
      if (a < x) {
        prev = cur;
        cur = c.word(2, cur);
        continue;
      }
      if (a == x) {
        placed = true;
        prev = cur;
        cur = c.word(2, cur);
      }
      break;
    }
    if (placed) continue;
    const int32_t n = new_cell(c, LX, budget, free);
    if (n == 0) {
      head = prev > 0 ? prev : head;
      return 1;
    }
    if (prev == 0) cur = n;  // the first cell's member moved to n
    prev = link_cell(c, head, prev, cur, n, x);
    rowcount += member_weight(isz, x);
  }
  if (!met) {
    while (cur != 0 && c.word(1, cur) != e) {
      prev = cur;
      cur = c.word(2, cur);
    }
    if (cur != 0) cur = remove_cell(c, prev, cur, free);
  }
  head = cur != 0 ? cur : (prev > 0 ? prev : head);
  return 0;
}

int32_t k7veivb_(int32_t* cells, int64_t& LX, const int64_t& MAXLX, const int32_t* positions,
                 const int32_t& neqd, const int32_t& NEBOT, const int32_t& /*neq1*/,
                 const int32_t& neq, const int32_t& top, const int32_t& j, int32_t& free) {
  Links c{cells};
  Links P{const_cast<int32_t*>(positions)};
  const int32_t r = j - neqd;
  // A row in normal form with a mirror is read from the mirror; the new row's
  // mirror is written beside its cells when a merge into it follows.
  const std::vector<Entry>* held = g_index.of(cells, r);
  const std::vector<Entry>* old =
      held != nullptr && !held->empty() && c.word(1, r) >= 0 ? held : nullptr;
  std::vector<Entry>& fresh = g_index.out;
  bool mirror = g_index.merging == r && held != nullptr;
  if (mirror) fresh.clear();
  if (old == nullptr) g_index.drop(cells, r);
  // The old chain: the first cell's member, then the cells behind it.
  const int32_t old_rest = c.word(2, r);
  int32_t member = c.word(1, r), nxt = old_rest;
  size_t at = 0;  // next place of the old mirror
  int32_t last = 0;  // last cell written
  auto put = [&](int32_t a) -> bool {
    int32_t k;
    if (last == 0) {
      k = r;
    } else {
      if (LX >= MAXLX) return false;
      k = static_cast<int32_t>(++LX);
      c.word(2, last) = k;
    }
    c.word(1, k) = a;
    c.word(2, k) = 0;
    last = k;
    if (mirror) {
      try {
        fresh.push_back({-a, k});
      } catch (const std::bad_alloc&) {
        mirror = false;  // the row's mirror is built by a walk when needed
      }
    }
    return true;
  };
  // True when i is a member of the old row (asked for ascending i).
  auto is_member = [&](int32_t i) {
    if (old != nullptr) {
      while (at < old->size() && (*old)[at].v < i) ++at;
      return at < old->size() && (*old)[at].v == i;
    }
    while (member < i) {
      if (nxt != 0) {
        member = c.word(1, nxt);
        nxt = c.word(2, nxt);
      } else {
        member = INT32_MAX;
      }
    }
    return member == i;
  };
  auto failed = [&]() {
    g_index.drop(cells, r);
    return 1;
  };
  std::vector<int32_t>& unplaced = g_index.unplaced;
  if (unplaced_ascending(P, neqd, NEBOT, top - 1, neq, unplaced)) {
    for (const int32_t i : unplaced)
      if (!is_member(i) && !put(-i)) return failed();
  } else if (size_t n = 0; old != nullptr && unplaced_non_members(*old, P, neqd, NEBOT, top, neq,
                                                                  unplaced, n)) {
    for (size_t k = 0; k < n; ++k)
      if (!put(-unplaced[k])) return failed();
  } else {
    for (int32_t i = 1; i <= neq; ++i) {
      if (is_member(i)) continue;
      const int32_t pi = P.word(1, i);
      if (pi < top && (pi <= neqd || pi >= NEBOT) && !put(-i)) return failed();
    }
  }
  if (!put(-(neq + 1))) return failed();
  // Old member cells behind the first go to the free chain, in chain order.
  if (old != nullptr) {
    for (size_t q = 1; q < old->size(); ++q) free_cell(c, (*old)[q].cell, free);
  } else {
    for (int32_t k = old_rest; k != 0;) {
      const int32_t n = c.word(2, k);
      free_cell(c, k, free);
      k = n;
    }
  }
  if (mirror)
    g_index.rows[r].swap(fresh);
  else
    g_index.drop(cells, r);
  return 0;
}

// Eliminates the equation at p into top: its unplaced neighbours are listed
// in IW(2,1..c) (their counts lowered by the weight) and each sparse one
// gets the whole list merged into its row.  Returns 1 on a failure, 0 when
// the pivot had no list work, else 2 with c in `listed`.
int32_t eliminate_into_neighbours(int32_t* cells, int64_t& LX, const int32_t* ISZ,
                                  const int64_t& MAXLX, int32_t* IW, int32_t* positions,
                                  int32_t neqd, int32_t NEBOT, int32_t NEMID, int32_t neq,
                                  int32_t top, int32_t p, int32_t weight, int32_t H,
                                  int32_t& free, int32_t& ifault, int32_t unit, int32_t& listed) {
  Links c{cells};
  Links iw{IW};
  Links P{positions};
  exchange_positions(P, p, top);
  const int32_t e = P.word(2, top);
  listed = 0;
  if (iw.word(1, e) <= 1) return 0;
  auto neighbour = [&](int32_t i) {
    const int32_t pi = P.word(1, i);
    return !(pi > NEMID || (pi > neqd && pi < NEBOT));
  };
  const int32_t r = e - neqd;
  const bool complement = c.word(1, r) < 0;
  int32_t cnt = 0;
  auto list = [&](int32_t i) {
    if (i < 1 || i > neq || !neighbour(i) || cnt >= neq) return;
    iw.word(2, ++cnt) = i;
    if (P.word(1, i) > neqd) iw.word(1, i) -= weight;
  };
  int32_t last = r;
  const std::vector<Entry>* a = g_index.of(cells, r);
  if (a != nullptr && a->empty()) a = nullptr;
  if (a != nullptr) {  // the row read from its mirror
    const size_t n = a->size();
    if (complement) {
      size_t j = 0;
      auto listed_non_member = [&](int32_t i) {
        while (j < n && (*a)[j].v < i) ++j;
        if (j < n && (*a)[j].v == i) return;
        list(i);
      };
      std::vector<int32_t>& unplaced = g_index.unplaced;
      if (unplaced_ascending(P, neqd, NEBOT, NEMID, neq, unplaced)) {
        for (const int32_t i : unplaced) listed_non_member(i);
      } else {
        for (int32_t i = 1; i <= neq; ++i) listed_non_member(i);
      }
    } else {
      for (const Entry& x : *a) list(x.v);
    }
    last = a->back().cell;
  } else if (complement) {
    int32_t k = r;
    for (int32_t i = 1; i <= neq; ++i) {
      while (k != 0 && -c.word(1, k) < i) {
        last = k;
        k = c.word(2, k);
      }
      if (k != 0 && -c.word(1, k) == i) continue;
      list(i);
    }
    for (; k != 0; k = c.word(2, k)) last = k;
  } else {
    for (int32_t k = r; k != 0; k = c.word(2, k)) {
      list(c.word(1, k));
      last = k;
    }
  }
  if (!complement) {
    for (int32_t k = 1; k <= cnt; ++k) {
      const int32_t i = iw.word(2, k);
      if (i > cnt) iw.word(2, i) = 0;
    }
  }
  // The pivot's cells go to the free chain.
  c.word(2, last) = free;
  free = r;
  // The merges below take them first, in chain order: their cells are asked
  // for now, all at once.
  if (a != nullptr) {
    const size_t n = std::min<size_t>(a->size(), 64);
    for (size_t q = 0; q < n; ++q) __builtin_prefetch(&c.word(1, (*a)[q].cell), 1);
  }
  g_index.drop(cells, r);
  if (cnt + LX >= MAXLX) return 1;
  // The rows merged into lie scattered in memory: the loop asks for the
  // mirror, first cell and count of the rows a few entries ahead, and for the
  // first kilobyte of the next row's mirror (the scan of its listed places
  // reads further ahead itself), while it merges the current one.
  auto ahead = [&](int32_t k) -> int32_t {
    if (k > cnt) return 0;
    const int32_t i = iw.word(2, k);
    return i > neqd ? i : 0;
  };
  const int32_t nrows = static_cast<int32_t>(g_index.rows.size());
  const bool mirrored = g_index.cells == cells;
  // The list as marks for the merges into mirrored rows, when it ascends.
  struct Marks {
    Marks() = default;
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    ~Marks() { g_index.marked = false; }
  } marks;
  if (mirrored) g_index.marked = mark_list(iw, cnt, neq);
  for (int32_t k = 1; k <= cnt; ++k) {
    if (const int32_t i2 = ahead(k + 4)) {
      const int32_t r2 = i2 - neqd;
      if (mirrored && r2 < nrows) __builtin_prefetch(&g_index.rows[r2]);
      __builtin_prefetch(&c.word(1, r2));
      __builtin_prefetch(&iw.word(1, i2));
    }
    if (const int32_t i1 = ahead(k + 1)) {
      const int32_t r1 = i1 - neqd;
      if (mirrored && r1 < nrows && !g_index.rows[r1].empty()) {
        const std::vector<Entry>& a1 = g_index.rows[r1];
        const size_t lines = std::min<size_t>((a1.size() + 7) / 8, 16);
        for (size_t q = 0; q < lines; ++q) __builtin_prefetch(a1.data() + 8 * q);
      }
    }
    const int32_t i = iw.word(2, k);
    if (i <= neqd) continue;
    int32_t head = i - neqd;
    g_index.merging = head;
    const bool failed =
        (2 * int64_t(iw.word(1, i)) > int64_t(top) + H && c.word(1, head) >= 0 &&
         k7veivb_(cells, LX, MAXLX, positions, neqd, NEBOT, neq, neq, top, i, free) != 0) ||
        MAXLX <= cnt + LX ||
        k7vellb_(cells, IW, cnt, head, LX, free, iw.word(1, i), e, ISZ, unit, ifault) != 0;
    g_index.merging = 0;
    if (failed) return 1;
  }
  listed = cnt;
  return 2;
}

int32_t k7veabb_(int32_t* cells, int64_t& LX, int32_t* ISZ, const int64_t& MAXLX, int32_t* IW,
                 int32_t* positions, int32_t* W, const int32_t& neqd, const int32_t& NEBOT,
                 const int32_t& NEMID, const int32_t& /*neq1*/, const int32_t& neq,
                 const int32_t& top, const int32_t& p, const int32_t& weight,
                 const int32_t& H, int32_t& free, int32_t& ifault, const int32_t& unit) {
  int32_t cnt = 0;
  const int32_t r = eliminate_into_neighbours(cells, LX, ISZ, MAXLX, IW, positions, neqd, NEBOT,
                                              NEMID, neq, top, p, weight, H, free, ifault, unit,
                                              cnt);
  if (r != 2) return r;
  propose_next_pivot(IW, W, neqd, neq, cnt);
  return 0;
}

void propose_next_pivot(int32_t* IW, int32_t* W, int32_t neqd, int32_t neq, int32_t cnt) {
  Links iw{IW};
  Links w{W};
  // The undelayed sparse neighbour of smallest count, the lowest list place
  // on ties.
  int32_t prop = 1, best = INT32_MAX;
  for (int32_t k = cnt; k >= 2; --k) {
    const int32_t i = iw.word(2, k);
    if (i <= neqd) break;
    if (w.word(2, i) != 0) {
      w.word(2, i) = 0;
      continue;
    }
    if (iw.word(1, i) <= best) {
      best = iw.word(1, i);
      prop = i;
    }
  }
  for (int32_t k = neqd + 1; k <= cnt + 1 && k <= neq; ++k) iw.word(2, k) = 0;
  if (prop > neqd && 3 * cnt / 2 < iw.word(1, prop)) prop = 1;
  iw.word(2, 1) = prop;
}

void k7vedrb_(int32_t* cells, const int64_t& /*MAXLX*/, int32_t* IW, int32_t* positions,
              const int32_t& neqd, int32_t& NEBOT, const int32_t& /*neq*/, const int32_t& NEMID,
              const int32_t& p, const int32_t& weight, int32_t& free, const int32_t& /*unit*/) {
  Links c{cells};
  Links iw{IW};
  Links P{positions};
  const int32_t e = drop_to_bottom(P, p, NEBOT);
  if (iw.word(1, e) <= 1) return;
  for (int32_t q = NEBOT; q <= NEMID; ++q) {
    const int32_t i = P.word(2, q);
    const int32_t r = i - neqd;
    if (r < 1 || c.word(1, r) < 0) continue;
    std::vector<Entry>* a = g_index.of(cells, r);
    if (a != nullptr && !a->empty()) {
      const size_t pe = RowMirror::seek(*a, 0, e);
      if (pe < a->size() && (*a)[pe].v == e && a->size() > 1) {
        iw.word(1, i) -= weight;
        remove_place(c, *a, pe, free);
      }
      continue;
    }
    int32_t prev = 0;
    for (int32_t k = r; k != 0; prev = k, k = c.word(2, k)) {
      if (c.word(1, k) == e) {
        if (prev == 0 && c.word(2, k) == 0) break;
        iw.word(1, i) -= weight;
        remove_cell(c, prev, k, free);
        break;
      }
      if (c.word(1, k) > e) break;
    }
  }
}

int32_t k7velib_(const int32_t* rows, int32_t* blockcells, const int32_t& e, const int32_t& f,
                 int64_t& blockLX, const int64_t& maxblock, int32_t& free, const int32_t& base,
                 const int32_t& blockbase, int32_t* counts, const int32_t& ncounts, int32_t* IW,
                 const int32_t* ISZ, int32_t& ifault) {
  Links row{const_cast<int32_t*>(rows)};
  Links blk{blockcells};
  Links cnt{counts};
  if (f < 1 || e < 1) return 1;
  const int32_t B = (e + f - 1) / f;
  const int64_t hb = int64_t(B) - blockbase, r = int64_t(e) - base;
  if (hb < 1 || hb > blockLX || r < 1 || B > ncounts) return 1;
  for (int64_t k = r; k > 0; k = row.next(k)) {
    const int32_t m = row.word(1, k);
    if (m <= 0) continue;  // a non-member cell of a complement row
    const int32_t g = (m + f - 1) / f;
    // Block g in ascending place in the row of block B.
    if (blk.word(1, hb) == 0) {
      blk.word(1, hb) = g;
      blk.next(hb) = 0;
      ++cnt.word(1, B);
    } else {
      int64_t prev = 0, cur = hb;
      while (cur > 0 && blk.word(1, cur) < g) {
        prev = cur;
        cur = blk.next(cur);
      }
      if (cur <= 0 || blk.word(1, cur) != g) {
        if (blockLX + 1 > maxblock || blockLX >= INT32_MAX) return 1;  // cells are int32
        const int64_t n = ++blockLX;
        link_cell(blk, static_cast<int32_t>(hb), static_cast<int32_t>(prev),
                  static_cast<int32_t>(cur > 0 ? cur : 0), static_cast<int32_t>(n), g);
        ++cnt.word(1, B);
      }
    }
    // A block between the base and B loses member 1 from the row kept for m.
    if (g > blockbase && g < B) {
      if (m > ncounts || g > ncounts) return 1;
      cnt.word(2, 1) = B;
      int32_t head = cnt.word(2, m);
      if (head < 1 || head > blockLX) return 1;
      const int32_t none = 0, member = 1, unit = 0;
      int32_t& rowcount = cnt.word(1, g);
      if (k7vellb_(blockcells, IW, none, head, blockLX, free, rowcount, member, ISZ, unit,
                   ifault) != 0)
        return 1;
    }
  }
  return 0;
}

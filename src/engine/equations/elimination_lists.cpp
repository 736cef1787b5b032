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
    return k;
  }
  if (LX >= maxlx) return 0;
  return static_cast<int32_t>(++LX);
}

// Exchanges the equations at positions p and q (both words of the table).
void exchange_positions(Links& P, int32_t p, int32_t q) {
  if (p == q) return;
  const int32_t ep = P.word(2, p), eq = P.word(2, q);
  P.word(2, q) = ep;
  P.word(1, ep) = q;
  P.word(2, p) = eq;
  P.word(1, eq) = p;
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

// Jump index of the long rows: every few cells of a row's chain (never its
// first cell) with the member's value (|member|, ascending along the chain in
// both forms), so that a merge jumps close to the place it seeks instead of
// walking the whole chain.  Jumps pass only cells that the walk would pass,
// so rows, cells and counts come out exactly as without the index.  It lives
// for one ordering call (`elimination_index_begin` .. `_end`) and is dropped
// for a row whenever the row is changed other than by the merges and
// removals that keep it.
struct Anchor {
  int32_t v, cell;
};

struct RowIndex {
  static constexpr int32_t kStride = 8;     // cells between anchors when built
  static constexpr int32_t kLongWalk = 16;   // a walk this long (re)builds the index
  const int32_t* cells = nullptr;            // the cell store the index belongs to
  std::vector<std::vector<Anchor>> rows;     // by first cell
  int32_t merging = 0;                       // the row k7veabb_ merges into now

  std::vector<Anchor>* of(const int32_t* c, int32_t r) {
    if (c != cells || r < 1 || r >= static_cast<int32_t>(rows.size())) return nullptr;
    return &rows[r];
  }
  void drop(const int32_t* c, int32_t r) {
    if (std::vector<Anchor>* a = of(c, r)) a->clear();
  }
  // The anchor of cell k holding value v, or nullptr.
  static Anchor* find(std::vector<Anchor>& a, int32_t v, int32_t k) {
    auto it = std::lower_bound(a.begin(), a.end(), v,
                               [](const Anchor& x, int32_t y) { return x.v < y; });
    return it != a.end() && it->v == v && it->cell == k ? &*it : nullptr;
  }
  static void erase(std::vector<Anchor>& a, int32_t v, int32_t k) {
    if (Anchor* x = find(a, v, k)) a.erase(a.begin() + (x - a.data()));
  }
  // The last anchor whose value is below `target`, or nullptr.
  static const Anchor* before(const std::vector<Anchor>& a, int32_t target) {
    auto it = std::lower_bound(a.begin(), a.end(), target,
                               [](const Anchor& x, int32_t y) { return x.v < y; });
    return it == a.begin() ? nullptr : &*(it - 1);
  }
  void build(const Links& c, int32_t r) {
    std::vector<Anchor>& a = rows[r];
    a.clear();
    int32_t n = 0;
    try {
      for (int32_t k = c.word(2, r); k != 0; k = c.word(2, k))
        if (++n % kStride == 0) a.push_back({std::abs(c.word(1, k)), k});
    } catch (const std::bad_alloc&) {
      a.clear();  // the row is walked without an index
    }
  }
};

RowIndex g_index;

// Removes the cell `cur` of the row that starts at cell r (predecessor prev,
// 0 to copy the successor into cur) as remove_cell does, keeping the row's
// anchors `a` (nullptr: none) on cells that stay.
int32_t remove_member(Links& c, std::vector<Anchor>* a, int32_t r, int32_t prev, int32_t cur,
                      int32_t& free) {
  if (a != nullptr && !a->empty()) {
    const int32_t nxt = c.word(2, cur);
    if (prev > 0) {
      RowIndex::erase(*a, std::abs(c.word(1, cur)), cur);
    } else if (nxt != 0) {  // cur takes its successor's member, the successor goes
      RowIndex::erase(*a, std::abs(c.word(1, cur)), cur);
      if (Anchor* x = RowIndex::find(*a, std::abs(c.word(1, nxt)), nxt)) {
        if (cur == r)  // no anchor on the first cell (an insert before it moves its member)
          a->erase(a->begin() + (x - a->data()));
        else
          x->cell = cur;
      }
    }
  }
  return remove_cell(c, prev, cur, free);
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
  for (std::vector<Anchor>& a : g_index.rows) a.clear();
}

void elimination_index_end() {
  g_index.cells = nullptr;
  g_index.merging = 0;
  std::vector<std::vector<Anchor>>().swap(g_index.rows);
}

int32_t k7vellb_(int32_t* cells, int32_t* IW, const int32_t& count, int32_t& head,
                 int64_t& LX, int32_t& free, int32_t& rowcount, const int32_t& pivot,
                 const int32_t* ISZ, const int32_t& /*unit*/, int32_t& ifault) {
  Links c{cells};
  Links iw{IW};
  Links isz{const_cast<int32_t*>(ISZ)};
  // The caller has checked that LX + count cells fit; one insert per entry.
  const int64_t budget = LX + count;
  // The index serves only the merges of k7veabb_, whose head is the row's
  // first cell.
  const int32_t r = head, e = pivot;
  std::vector<Anchor>* index = r == g_index.merging ? g_index.of(cells, r) : nullptr;
  // Jumps pay when the list is short against the row; a long list walks the
  // row once anyway.
  const bool jumps = index != nullptr && int64_t(count) < 4 * int64_t(index->size());
  int32_t stretch = 0;  // cells walked since the last jump
  auto step = [&](int32_t k) {
    ++stretch;
    return c.word(2, k);
  };
  // A long walk (re)builds the index: on a row without one, or when the
  // anchors used have drifted apart through inserts.
  auto finish = [&]() {
    if (index != nullptr && stretch > RowIndex::kLongWalk && (jumps || index->empty()))
      g_index.build(c, r);
  };
  int32_t cur = head;
  if (c.word(1, cur) < 0) {  // complement form: listed non-members become members
    for (int32_t k = 1; k <= count; ++k) {
      const int32_t i = iw.word(2, k);
      if (jumps && -c.word(1, cur) < i) {
        const Anchor* a = RowIndex::before(*index, i);
        if (a != nullptr && a->v > -c.word(1, cur)) {
          cur = a->cell;
          stretch = 0;
        }
      }
      while (-c.word(1, cur) < i) {
        if (c.word(2, cur) == 0) {
          ifault = 1111;
          head = cur;
          return 1;
        }
        cur = step(cur);
      }
      if (-c.word(1, cur) == i && c.word(2, cur) != 0) {
        cur = remove_member(c, index, r, 0, cur, free);
        rowcount += member_weight(isz, i);
      }
    }
    head = cur;
    finish();
    return 0;
  }
  int32_t prev = 0;
  bool met = false;
  // Moves (prev, cur) to the last anchor below `target` when it lies ahead:
  // every cell passed is below target, as the walk would pass it.
  auto jump = [&](int32_t target) {
    if (!jumps || cur == 0 || c.word(1, cur) >= target) return;
    const Anchor* a = RowIndex::before(*index, target);
    if (a == nullptr || (prev > 0 && a->v <= c.word(1, prev))) return;
    prev = a->cell;
    cur = c.word(2, prev);
    stretch = 0;
  };
  for (int32_t k = 1; k <= count; ++k) {
    const int32_t x = iw.word(2, k);
    bool placed = false;
    jump(!met && e < x ? e : x);
    while (cur != 0) {
      const int32_t a = c.word(1, cur);
      if (a == e && !met) {
        const int32_t nxt = c.word(2, cur);
        const int32_t an = nxt != 0 ? c.word(1, nxt) : INT32_MAX;
        if (an > x) {  // the pivot's cell takes x in its ascending place
          if (index != nullptr)  // the row's index names the cell's new member
            if (Anchor* p = RowIndex::find(*index, e, cur)) p->v = x;
          c.word(1, cur) = x;
          rowcount += member_weight(isz, x);
          met = placed = true;
          prev = cur;
          cur = nxt;
          break;
        }
        met = true;
        cur = remove_member(c, index, r, prev, cur, free);
        jump(x);
        continue;
      }
      if (a < x) {
        prev = cur;
        cur = step(cur);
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
    if (prev == 0) {  // before the first cell: the row keeps its own first cell
      c.word(1, n) = c.word(1, head);
      c.word(2, n) = c.word(2, head);
      c.word(1, head) = x;
      c.word(2, head) = n;
      prev = head;
      cur = n;
      // The first cell's old member moved to n: an anchor cannot name the
      // first cell (it is never built on it), so nothing to mend.
    } else {
      c.word(1, n) = x;
      c.word(2, n) = cur;
      c.word(2, prev) = n;
      prev = n;
    }
    rowcount += member_weight(isz, x);
  }
  if (!met) {
    jump(e);
    while (cur != 0 && c.word(1, cur) != e) {
      prev = cur;
      cur = step(cur);
    }
    if (cur != 0) cur = remove_member(c, index, r, prev, cur, free);
  }
  head = cur != 0 ? cur : (prev > 0 ? prev : head);
  finish();
  return 0;
}

int32_t k7veivb_(int32_t* cells, int64_t& LX, const int64_t& MAXLX, const int32_t* positions,
                 const int32_t& neqd, const int32_t& NEBOT, const int32_t& /*neq1*/,
                 const int32_t& neq, const int32_t& top, const int32_t& j, int32_t& free) {
  Links c{cells};
  Links P{const_cast<int32_t*>(positions)};
  const int32_t r = j - neqd;
  g_index.drop(cells, r);
  // The old chain: the first cell's member, then the cells behind it.
  const int32_t old_rest = c.word(2, r);
  int32_t member = c.word(1, r), nxt = old_rest;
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
    return true;
  };
  for (int32_t i = 1; i <= neq; ++i) {
    if (i == member) {
      if (nxt != 0) {
        member = c.word(1, nxt);
        nxt = c.word(2, nxt);
      } else {
        member = INT32_MAX;
      }
      continue;
    }
    const int32_t pi = P.word(1, i);
    if (pi < top && (pi <= neqd || pi >= NEBOT) && !put(-i)) return 1;
  }
  if (!put(-(neq + 1))) return 1;
  // Old member cells behind the first go to the free chain.
  for (int32_t k = old_rest; k != 0;) {
    const int32_t n = c.word(2, k);
    free_cell(c, k, free);
    k = n;
  }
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
  if (complement) {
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
    for (int32_t k = 1; k <= cnt; ++k) {
      const int32_t i = iw.word(2, k);
      if (i > cnt) iw.word(2, i) = 0;
    }
  }
  // The pivot's cells go to the free chain.
  c.word(2, last) = free;
  free = r;
  g_index.drop(cells, r);
  if (cnt + LX >= MAXLX) return 1;
  for (int32_t k = 1; k <= cnt; ++k) {
    const int32_t i = iw.word(2, k);
    if (i <= neqd) continue;
    int32_t head = i - neqd;
    if (2 * int64_t(iw.word(1, i)) > int64_t(top) + H && c.word(1, head) >= 0 &&
        k7veivb_(cells, LX, MAXLX, positions, neqd, NEBOT, neq, neq, top, i, free) != 0)
      return 1;
    if (MAXLX <= cnt + LX) return 1;
    int32_t& count_i = iw.word(1, i);
    g_index.merging = head;
    const int32_t failed = k7vellb_(cells, IW, cnt, head, LX, free, count_i, e, ISZ, unit, ifault);
    g_index.merging = 0;
    if (failed != 0) return 1;
  }
  listed = cnt;
  return 2;
}

int32_t k7veabb_(int32_t* cells, int64_t& LX, int32_t* ISZ, const int64_t& MAXLX, int32_t* IW,
                 int32_t* positions, int32_t* W, const int32_t& neqd, const int32_t& NEBOT,
                 const int32_t& NEMID, const int32_t& /*neq1*/, const int32_t& neq,
                 const int32_t& top, const int32_t& p, const int32_t& weight,
                 const int32_t& H, int32_t& free, int32_t& ifault, const int32_t& unit) {
  Links iw{IW};
  Links w{W};
  int32_t cnt = 0;
  const int32_t r = eliminate_into_neighbours(cells, LX, ISZ, MAXLX, IW, positions, neqd, NEBOT,
                                              NEMID, neq, top, p, weight, H, free, ifault, unit,
                                              cnt);
  if (r != 2) return r;
  // The proposal for the next pivot: the undelayed sparse neighbour of
  // smallest count, the lowest list place on ties.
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
  return 0;
}

void k7vedrb_(int32_t* cells, const int64_t& /*MAXLX*/, int32_t* IW, int32_t* positions,
              const int32_t& neqd, int32_t& NEBOT, const int32_t& /*neq*/, const int32_t& NEMID,
              const int32_t& p, const int32_t& weight, int32_t& free, const int32_t& /*unit*/) {
  Links c{cells};
  Links iw{IW};
  Links P{positions};
  exchange_positions(P, p, NEBOT);
  const int32_t e = P.word(2, NEBOT);
  ++NEBOT;
  if (iw.word(1, e) <= 1) return;
  for (int32_t q = NEBOT; q <= NEMID; ++q) {
    const int32_t i = P.word(2, q);
    const int32_t r = i - neqd;
    if (r < 1 || c.word(1, r) < 0) continue;
    int32_t prev = 0;
    for (int32_t k = r; k != 0; prev = k, k = c.word(2, k)) {
      if (c.word(1, k) == e) {
        if (prev == 0 && c.word(2, k) == 0) break;
        iw.word(1, i) -= weight;
        remove_member(c, g_index.of(cells, r), r, prev, k, free);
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
        if (blockLX + 1 > maxblock) return 1;
        const int64_t n = ++blockLX;
        if (prev == 0) {  // before the first cell: the row keeps its own cell
          blk.word(1, n) = blk.word(1, hb);
          blk.next(n) = blk.next(hb);
          blk.word(1, hb) = g;
          blk.next(hb) = static_cast<int32_t>(n);
        } else {
          blk.word(1, n) = g;
          blk.next(n) = static_cast<int32_t>(cur > 0 ? cur : 0);
          blk.next(prev) = static_cast<int32_t>(n);
        }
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

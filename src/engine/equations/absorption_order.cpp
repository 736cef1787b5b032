// The sparse rows of the mixed-model equations put into the elimination
// order before the absorption.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "equations/absorption_detail.h"
#include "equations/store.h"
#include "services/large_buffer.h"
#include "services/shared_copies.h"

namespace {

using eqstore::Links;
using eqstore::Values;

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

// The links of the last ordering kept for the next pass of the same fit:
// the store's pairs 1..LX and the equation table as they came, and pairs
// 1..LX+neq as they were left.  The ordering is a function of these alone,
// so a pass that brings the same links and table gets the same links back
// without the walk of its rows; only the header values move.
struct KeptOrder {
  uint64_t made = 0;  // rebuilds kept so far: names the kept links
  int64_t LX = 0;
  int32_t neqd = 0, neq = 0;
  SharedInts in;  // (shared with the forming's copy of the same links)
  HugePageVector<int32_t> table, out;
  std::vector<double> headers;  // room for the header values while they move
  void clear() {
    in.reset();
    HugePageVector<int32_t>().swap(table);
    HugePageVector<int32_t>().swap(out);
    std::vector<double>().swap(headers);
  }
};
KeptOrder g_order;

int32_t order_rows(double* values, int32_t* links, int64_t LX, int32_t neqd, int32_t neq,
                   const int32_t* eqtable);

}  // namespace

void release_kept_order() { g_order.clear(); }

int32_t into_elimination_order(double* values, int32_t* links, int64_t LX, int32_t neqd,
                               int32_t neq, const int32_t* eqtable, bool keep,
                               uint64_t* kept_as) {
  KeptOrder& k = g_order;
  if (kept_as != nullptr) *kept_as = 0;
  const size_t nin = 2 * static_cast<size_t>(std::max<int64_t>(LX, 0));
  const size_t ntab = 2 * static_cast<size_t>(std::max<int32_t>(neq, 0));
  const size_t nout = nin + ntab;
  if (!keep) {
    k.clear();
    return order_rows(values, links, LX, neqd, neq, eqtable);
  }
  if (!k.out.empty() && k.LX == LX && k.neqd == neqd && k.neq == neq && copy_size(k.in) == nin &&
      k.table.size() == ntab && k.out.size() == nout && k.headers.size() == size_t(neq - neqd) &&
      (nin == 0 || std::memcmp(links, copy_data(k.in), nin * sizeof(int32_t)) == 0) &&
      std::memcmp(eqtable, k.table.data(), ntab * sizeof(int32_t)) == 0) {
    // The same rows in the same order: new(p) = old(word2(p)) for the
    // header values, the links as left last time.
    Values v{values};
    Links eqt{const_cast<int32_t*>(eqtable)};
    for (int32_t p = neqd + 1; p <= neq; ++p) k.headers[p - neqd - 1] = v(p - neqd);
    for (int32_t p = neqd + 1; p <= neq; ++p) v(p - neqd) = k.headers[eqt.word(2, p) - neqd - 1];
    std::memcpy(links, k.out.data(), nout * sizeof(int32_t));
    if (kept_as != nullptr) *kept_as = k.made;
    return 0;
  }
  bool kept = false;
  try {
    k.in = shared_copy(links, nin);
    k.table.assign(eqtable, eqtable + ntab);
    kept = true;
  } catch (const std::bad_alloc&) {
    k.clear();
  }
  k.out.clear();
  const int32_t fault = order_rows(values, links, LX, neqd, neq, eqtable);
  if (fault != 0 || !kept) {
    k.clear();
    return fault;
  }
  try {
    k.out.assign(links, links + nout);
    k.headers.resize(static_cast<size_t>(neq - neqd));
    k.LX = LX;
    k.neqd = neqd;
    k.neq = neq;
    if (kept_as != nullptr) *kept_as = ++k.made;
  } catch (const std::bad_alloc&) {
    k.clear();
  }
  return 0;
}

namespace {

int32_t order_rows(double* values, int32_t* links, int64_t LX, int32_t neqd, int32_t neq,
                   const int32_t* eqtable) {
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
  // Nodes as met; nodes by column (from the blocks the passes keep).
  HugePageVector<int32_t> order, bucketed;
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

}  // namespace

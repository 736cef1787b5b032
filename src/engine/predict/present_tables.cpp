// The count tables of PRESENT averaging: a sorted list of (index, count)
// pairs with gaps that absorb insertions in the middle, the split of a
// global cell into its two group indexes, and the reordering of user
// weights into the table's cell order.
#include <algorithm>
#include <vector>

#include "predict/predict.h"
#include "services/output_units.h"

namespace {

// Entry i (from 1) of a list of (index, count) pairs.
struct PairList {
  int32_t* p;
  int32_t& index(int64_t i) const { return p[2 * (i - 1)]; }
  int32_t& count(int64_t i) const { return p[2 * (i - 1) + 1]; }
  void set(int64_t i, int32_t k, int32_t c) const {
    index(i) = k;
    count(i) = c;
  }
};

}  // namespace

int32_t k7vprds_(int32_t* list, const int32_t* /*aux*/, int32_t& n, const int32_t& key,
                 const int32_t& inc, const int32_t& cap, int32_t& g) {
  const PairList L{list};
  if (n == cap) {  // a dense table: entry key holds the count of cell key
    if (key < 1 || key > cap) return 1;
    L.index(key) += inc;
    return 0;
  }
  // Append behind the last entry.
  if (n == 0 || key > L.index(n)) {
    if (n + 1 >= cap) return 1;
    L.set(n + 1, key, inc);
    L.set(n + 2, 0, 0);
    ++n;
    return 0;
  }
  // The entry of key, or the place c of the first entry above it.
  int64_t c = 1;
  if (key >= L.index(1)) {
    int64_t lo = 1, hi = n;
    while (hi - lo > 5) {
      int64_t probe = (lo + hi) / 2;
      if (L.index(probe) == 0) ++probe;  // gaps never follow one another
      if (L.index(probe) == key) {
        L.count(probe) += inc;
        return 0;
      }
      if (L.index(probe) < key)
        lo = probe;
      else
        hi = probe;
    }
    for (c = lo; c <= n; ++c) {
      const int32_t k = L.index(c);
      if (k == 0 || k < key) continue;
      if (k == key) {
        L.count(c) += inc;
        return 0;
      }
      break;
    }
  }
  // Insertion at c: into the gap before it, by moving the entries up to the
  // next gap, or by spreading the entries from c with a gap after each.
  if (g > 0 && c > 1 && L.index(c - 1) == 0) {
    L.set(c - 1, key, inc);
    --g;
    return 0;
  }
  int64_t h = c + 1;
  while (h <= n && L.index(h) != 0) ++h;
  if (h <= n) {
    for (int64_t i = h; i > c; --i) L.set(i, L.index(i - 1), L.count(i - 1));
    L.set(c, key, inc);
    --g;
    return 0;
  }
  const int64_t spread = 2 * static_cast<int64_t>(n) - c + 1;
  if (spread >= cap) return 1;
  L.set(spread + 1, 0, 0);
  for (int64_t i = n; i >= c; --i) {
    const int64_t to = c + 1 + 2 * (i - c);
    L.set(to, L.index(i), L.count(i));
    if (i < n) L.set(to + 1, 0, 0);
  }
  L.set(c, key, inc);
  g += n - static_cast<int32_t>(c);
  n = static_cast<int32_t>(spread);
  return 0;
}

void k7vprdt_(int32_t* list, int32_t& n, int32_t& g) {
  const PairList L{list};
  int64_t free = 2;
  while (free <= n && L.index(free) != 0) ++free;
  int64_t last = free;
  for (int64_t i = free + 1; i <= n; ++i) {
    last = i;
    if (L.index(i) == 0) continue;
    L.set(free, L.index(i), L.count(i));
    ++free;
  }
  const int32_t entries = static_cast<int32_t>(std::min<int64_t>(free - 1, n));
  for (int64_t i = entries + 1; i <= n; ++i) L.set(i, 0, 0);
  if (n != entries + g)
    unit_write(7, " %d %d %lld %lld Error in k7vprdt\n", n, g, static_cast<long long>(free),
               static_cast<long long>(last));
  n = entries;
  g = 0;
}

void k7vprdp_(const int32_t* descriptors, const int32_t& count, const int32_t& cell, int32_t& ia,
              int32_t& ib) {
  ia = ib = 0;
  if (count < 1) return;
  int64_t c = static_cast<int64_t>(cell) - 1, mA = 1, mB = 1;
  for (int32_t q = count; q >= 1; --q) {
    const int32_t* d = descriptors + 5 * static_cast<int64_t>(q - 1);
    const int32_t levels = std::max(d[0], 1), code = d[4];
    const int64_t level = c % levels;
    c /= levels;
    if (code <= -101) {
      ib += static_cast<int32_t>(level * mB);
      mB *= levels;
    } else if (code < 0) {
      ia += static_cast<int32_t>(level * mA);
      mA *= levels;
    }
  }
}

void k7vprdtr_(const int32_t& k, const int32_t* order, const int32_t* levels, int32_t* digits,
               double* w, double* wcopy) {
  int64_t N = 1;
  for (int32_t j = 1; j <= k; ++j) N *= std::max(levels[j - 1], 1);
  std::copy(w, w + N, wcopy);
  for (int64_t i = 0; i < N; ++i) {
    int64_t r = i;
    for (int32_t j = k; j >= 1; --j) {
      const int32_t q = order[j - 1];
      const int32_t lv = std::max(levels[q - 1], 1);
      digits[q - 1] = static_cast<int32_t>(r % lv);
      r /= lv;
    }
    int64_t b = 0;
    for (int32_t q = 1; q <= k; ++q) b = b * std::max(levels[q - 1], 1) + digits[q - 1];
    w[b] = wcopy[i];
  }
}

// Stepping a prediction statement's hypertable cell by cell, and the weights
// of PRESENT cells from the two group tables.
#include <algorithm>

#include "predict.h"

namespace {

// The records of npfact, counted from 1, with their named slots.
struct Records {
  int32_t* npfact;
  int32_t& pfact(int64_t r, Pfact s) const { return ::pfact(npfact, r, s); }
};

}  // namespace

int32_t k7vprm_(const int32_t& ip, int32_t& last, int32_t& cell, const double* src,
                int32_t* npfact, const int32_t& mode, double* row, const int32_t& nfinmd) {
  const Records R{npfact};
  const int64_t base = static_cast<int64_t>(ip) * nfinmd;  // statement records: base + f
  auto width = [&](int32_t f) {
    return std::max({1, -R.pfact(f, Pfact::LevelsFrom1), -R.pfact(f, Pfact::LevelsFrom2)});
  };
  auto levels = [&](int32_t f) { return R.pfact(base + f, Pfact::ValueCount) / width(f); };
  // Copies table factor g's values for level m into the row.
  auto copy = [&](int32_t g, int32_t m) {
    const int32_t w = width(g);
    const double* from =
        src + (R.pfact(base + g, Pfact::ValuesAt) - 1) + static_cast<int64_t>(m) * w;
    std::copy(from, from + w, row + R.pfact(g, Pfact::PointPosition));
  };

  last = -1;
  if (mode == -1) {
    int32_t lastf = 0;
    for (int32_t f = 1; f <= nfinmd; ++f) {
      int32_t& m = R.pfact(base + f, Pfact::Level);
      if (m < 0) continue;
      const int32_t n = levels(f);
      if (m < n) copy(f, m);
      if (m + 1 < n) {
        ++m;
        last = 0;
      } else {
        m = 0;
      }
      lastf = f;
    }
    if (lastf > 0)
      cell = R.pfact(base + lastf, Pfact::Classify) > 0 ? R.pfact(base + lastf, Pfact::Level)
                                                        : static_cast<int32_t>(base + lastf);
    return 0;
  }

  cell = 1;
  int32_t multiplier = 1;
  bool carry = true;
  for (int32_t i = 1; i <= nfinmd; ++i) {
    const int32_t f = R.pfact(base + nfinmd - i + 1, Pfact::StepOrder);
    if (f < 1 || f > nfinmd) continue;
    int32_t& m = R.pfact(base + f, Pfact::Level);
    if (R.pfact(base + f, Pfact::Role) < 0 || m < 0) continue;
    const int32_t n = levels(f);
    if (m >= n) return 1;  // no complete level to copy
    copy(f, m);
    if (f == mode)
      for (int32_t g = 1; g <= nfinmd; ++g) {
        if (g == f || R.pfact(base + g, Pfact::Role) >= 0) continue;
        if (m >= levels(g)) return 1;  // a follower shorter than its driver
        copy(g, m);
      }
    if (R.pfact(base + f, Pfact::Classify) > 0) {
      cell += multiplier * m;
      multiplier *= n;
    }
    if (carry) {
      if (m + 1 == n) {
        m = 0;
      } else {
        m = m + 1;
        carry = false;
        last = 0;
      }
    }
  }
  return multiplier == 0 ? 1 : 0;
}

void prnumber_(int32_t& value, const int32_t* table, const int32_t& n, const int32_t& key) {
  // Entry k (from 1): index table[2k - 2], count table[2k - 1].
  auto index = [&](int32_t k) { return table[2 * (k - 1)]; };
  value = 0;
  if (n < 1 || key < index(1) || key > index(n)) return;
  int32_t lo = 1, hi = n;
  while (hi - lo > 2) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (index(mid) <= key)
      lo = mid;
    else
      hi = mid;
  }
  for (int32_t k = lo; k <= hi; ++k)
    if (index(k) == key) {
      value = table[2 * (k - 1) + 1];
      return;
    }
}

namespace {

// Count of a group table for group index `idx` (from 0).
int32_t group_count(const int32_t* table, int32_t n, int32_t idx) {
  if (n < 1 || idx < 0) return 0;
  if (table[1] == -111) return idx < n ? table[2 * idx] : 0;  // dense
  int32_t v = 0;
  prnumber_(v, table, n, idx + 1);
  return v;
}

}  // namespace

void getprwt_(double& weight, const int32_t* tableA, const int32_t& nA, const int32_t& indexA,
              const int32_t* tableB, const int32_t& nB, const int32_t& indexB) {
  weight = 0.0;
  const int32_t b = nB == 1 ? 1 : group_count(tableB, nB, indexB);
  if (b == 0) return;
  const int32_t a = group_count(tableA, nA, indexA);
  if (a <= 0) return;
  weight = 1.0 / (static_cast<double>(a) * b);
}

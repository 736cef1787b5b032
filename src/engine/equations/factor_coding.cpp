// Factor coding: the entries of one factor level (indicator or sum-to-zero),
// Helmert contrasts, level lookup in a list of levels, grouping of levels.
#include <cmath>
#include <limits>

#include "equations/design_sink.h"
#include "equations/equations.h"

namespace design_rows {

// Turns factor levels into design-row entries and looks levels up in lists. The two coding
// functions send (column, value) pairs to a caller-built Sink, with columns counted from base + 1;
// the exported wrappers build that Sink over the caller's arrays and running length. A zero
// coefficient or a level below 1 adds nothing, and a level above nlevels takes the opposite sign
// in every column, which gives sum-to-zero coding. The lookups keep no state and return 0 for no
// match.
void factor_entries(Sink& s, int32_t npos, int32_t mode, int32_t level, int32_t nlevels,
                    double coef, int32_t base) {
  if (coef == 0.0) return;
  const int64_t L = nlevels, k = level, b = base;
  if (mode < 0) {
    if (npos + mode != 0) return;
    if (k >= 1 && k <= L) {
      s.put(b + k, coef);
    } else if (k > L) {
      for (int64_t j = 1; j <= L; ++j) s.put(b + j, -coef);
    }
    return;
  }
  if (mode < npos && k >= 1) {
    if (k > L) {
      for (int64_t j = 1; j <= static_cast<int64_t>(mode) * L; ++j) s.put(b + j, coef);
    } else {
      // Position npos beyond mode is minus the sum of the others: mode 2, nlevels 3, level 2
      // writes -coef at base + 2 and base + 5.
      for (int64_t j = 0; j < mode; ++j) s.put(b + k + L * j, -coef);
    }
    return;
  }
  if (npos < 1) return;
  const int64_t g = L * (npos - 1);
  if (k > L) {
    for (int64_t j = 1; j <= L; ++j) s.put(b + g + j, -coef);
  } else if (k >= 1) {
    s.put(b + g + k, coef);
  }
}

// With nlevels 3 and coef 1, levels 1 to 4 give (-1,-1,-1), (1,-1,-1), (0,2,-1) and (0,0,3), so
// each column sums to zero.
void helmert_entries(Sink& s, int32_t level, int32_t nlevels, double coef, int32_t base) {
  if (coef == 0.0 || level <= 0) return;
  const int64_t k = level, L = nlevels, b = base;
  if (k >= 2) s.put(b + k - 1, static_cast<double>(k - 1) * coef);
  for (int64_t j = k; j <= L; ++j) s.put(b + j, -coef);
}

}  // namespace design_rows

using design_rows::Sink;

void aixfac_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& npos, const int32_t& mode,
             const int32_t& level, const int32_t& nlevels, const double& coef,
             const int32_t& base) {
  Sink s{x, cols, lyxz, std::numeric_limits<int32_t>::max()};
  design_rows::factor_entries(s, npos, mode, level, nlevels, coef, base);
}

void aihelm_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& level,
             const int32_t& nlevels, const double& coef, const int32_t& base) {
  Sink s{x, cols, lyxz, std::numeric_limits<int32_t>::max()};
  design_rows::helmert_entries(s, level, nlevels, coef, base);
}

int32_t subsetfac_(const double& value, const double* list, const int32_t& n) {
  constexpr double tol = 1e-7;
  auto at = [list](int32_t i) { return list[i - 1]; };
  if (n <= 8) {
    // A negative n asks for a full scan of -n entries in any order; above 8 the list must ascend.
    const int32_t m = n < 0 ? -n : n;
    for (int32_t i = 1; i <= m; ++i)
      if (std::fabs(at(i) - value) < tol) return i;
    return 0;
  }
  if (value < at(1) - tol || value > at(n) + tol) return 0;
  int32_t lo = 0, step = n;
  for (;;) {
    const int32_t p = lo + step;
    if (p <= n) {
      if (value > at(p) + tol) {
        lo = p;
      } else if (value > at(p) - tol) {
        return p;
      }
    }
    step /= 2;
    if (step <= 5) break;
  }
  // Entries up to lo are already ruled out, and scanning on to n means uneven halving of step
  // skips nothing.
  for (int32_t i = lo + 1; i <= n; ++i) {
    if (std::fabs(at(i) - value) < tol) return i;
    if (at(i) > value) return 0;
  }
  return 0;
}

int32_t groupfac_(const double& value, const double* map, const int32_t& n) {
  // The negated test also rejects NaN, keeping the cast below defined.
  if (!(std::fabs(value) < 2147483647.0)) return 0;
  const int64_t k = static_cast<int64_t>(value);  // truncated towards zero
  if (k < 1 || k > n) return 0;
  const double g = std::round(map[k - 1]);  // halves away from zero
  if (!(std::fabs(g) < 2147483647.0)) return 0;
  return static_cast<int32_t>(g);
}

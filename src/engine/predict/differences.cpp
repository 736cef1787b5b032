// Variance and SED matrices of one prediction table, and the minimum, mean
// and maximum standard error of differences.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "predict.h"

namespace {

constexpr double _unset = 1e37;

// Running minimum, sum and maximum; min and max hold only their starting values until count is
// above zero, so count must be checked before they are read.
struct Summary {
  double min = 1e25, sum = 0.0, max = 0.0;
  long long count = 0;
  void add(double s) {
    min = std::min(min, s);
    max = std::max(max, s);
    sum += s;
    ++count;
  }
};

}  // namespace

int32_t k7vsed_(const double* /*values*/, const double* variances, const int32_t* pcode,
                const int32_t& c0, const int32_t& q, const int32_t& n, const int32_t& option,
                double* vpvmat, int64_t& position, const int64_t& lenvpv, double* avsed) {
  const int64_t N = static_cast<int64_t>(std::max(q, 1)) * std::max(n, 0);
  // pcode holds a pair per cell, counted from 1: where its row starts in variances, then a code
  // that is positive when the cell is estimable.
  auto offset = [&](int64_t k) { return static_cast<int64_t>(pcode[2 * (k - 1)]); };
  auto estimable = [&](int64_t k) { return pcode[2 * (k - 1) + 1] > 0; };
  auto V = [&](int64_t k, int64_t l) { return variances[offset(k) + l - 1]; };
  int32_t status = 0;
  // Appends a block of m values when it fits in vpvmat; once one does not,
  // nothing further is appended.
  bool room = true;
  // Refusal is sticky: a variance block that does not fit also bars the SED block, even a smaller
  // one. The summaries are still formed, with status 1.
  auto fits = [&](int64_t m) {
    if (room && position + m <= lenvpv) return true;
    room = false;
    status = 1;
    return false;
  };

  // Lower triangle by rows with its diagonal: N = 3 takes 6 values.
  if (option > 0 && option % 2 == 1 && fits(N * (N + 1) / 2))
    for (int64_t i = 1; i <= N; ++i) {
      const int64_t k = c0 + i;
      for (int64_t l = c0 + 1; l <= k; ++l) vpvmat[position++] = estimable(k) ? V(k, l) : _unset;
    }

  const bool sed_block = (option == 2 || option == 3) && fits(N * (N - 1) / 2);
  std::vector<double> v(static_cast<std::size_t>(N) + 1, 0.0);
  Summary group[3];
  const int64_t qq = std::max(q, 1);
  for (int64_t i = 1; i <= N; ++i) {
    const int64_t k = c0 + i;
    v[i] = estimable(k) ? V(k, k) : 0.0;
    for (int64_t j = 1; j < i; ++j) {
      const int64_t l = c0 + j;
      // Variances 4 and 9 with covariance 2 give sqrt(4 + 9 - 4) = 3. v[j] was filled by an
      // earlier pass of the outer loop.
      const double sed = v[j] > 0 ? std::sqrt(std::fabs(v[i] + v[j] - 2 * V(k, l))) : 0.0;
      if (sed_block) vpvmat[position++] = estimable(k) ? sed : _unset;
      if (!estimable(k) || !estimable(l)) continue;
      // With q = 3, cells 1 and 4 go to group 0, 1 and 2 to group 1, 1 and 5 to group 2.
      if (qq == 1 || (i - 1) % qq == (j - 1) % qq)
        group[0].add(sed);
      else if ((i - 1) / qq == (j - 1) / qq)
        group[1].add(sed);
      else
        group[2].add(sed);
    }
  }

  // An empty group leaves its three slots as the caller set them.
  auto put = [&](const Summary& s, double* slot) {
    if (s.count <= 0) return;
    slot[0] = s.min;
    slot[1] = s.sum / static_cast<double>(s.count);
    slot[2] = s.max;
  };
  if (qq == 1) {
    put(group[0], avsed + 1);
  } else {
    put(group[1], avsed + 1);
    put(group[0], avsed + 4);
    put(group[2], avsed + 7);
  }
  return status;
}

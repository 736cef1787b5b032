/*
 * Serves rows of small matrices that a test registers beforehand, in place of the real structure
 * code. A call finds its matrix through the locator, splits the row number and hands back the
 * nonzero entries.
 */
#include "row_server_standin.h"

#include <cmath>
#include <cstdint>

#include "services/services.h"

namespace test_rows {
std::vector<std::vector<double>>& matrices() {
  static std::vector<std::vector<double>> m;
  return m;
}
}  // namespace test_rows

// Weak, so that the real server takes its place once it is linked in.
__attribute__((weak)) int32_t k7vvrw_(double* vals, int32_t* cols, int32_t& ncol,
                                      int32_t& irow, const int32_t& n, const int64_t* loc,
                                      const int32_t* /*strucr*/, const double* /*x*/,
                                      const int32_t& /*ivsel*/, const int32_t& /*iclass*/,
                                      const int32_t* /*lcainv*/, const double* /*ainv*/,
                                      const int32_t* /*llainv*/, int32_t* /*icur*/,
                                      int32_t& ifault) {
  ncol = 0;
  const auto& all = test_rows::matrices();
  const int64_t id = loc[2];
  // A bad locator or size faults before irow is changed, with ncol already 0.
  if (n < 1 || id < 1 || id > static_cast<int64_t>(all.size())) return k7vflt_(ifault, 119);
  const std::vector<double>& m = all[id - 1];
  if (static_cast<int64_t>(m.size()) != int64_t(n) * n) return k7vflt_(ifault, 119);
  // irow counts from 0 and its quotient is left for the caller: 7 with n 3 serves row 1 and leaves
  // 2.
  const int32_t r = irow % n;
  irow /= n;
  for (int32_t c = 0; c < n; ++c) {
    const double v = m[static_cast<size_t>(r) * n + c];
    if (v != 0.0) {
      // Values stay at their column while cols is packed: row (0, 5, 7) sets vals[1], vals[2] and
      // cols 2, 3.
      vals[c] = v;
      cols[ncol++] = c + 1;
    }
  }
  return 0;
}

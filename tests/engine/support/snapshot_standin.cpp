#include "snapshot_standin.h"

#include <cstdint>

namespace test_snapshots {
std::vector<Call>& calls() {
  static std::vector<Call> c;
  return c;
}
}  // namespace test_snapshots

// Weak, so that the real routine takes its place once it is linked in.
__attribute__((weak)) void k7vkam2_(double* values, int32_t* /*marker*/,
                                    double* /*nodevalues*/, const int32_t& neqd,
                                    int32_t& boundary, int32_t& term, double& det,
                                    const int32_t* nlfact, const int64_t& /*LSSP*/,
                                    double* /*vsoln*/) {
  test_snapshots::calls().push_back(
      {boundary, term, det, std::vector<double>(values, values + int64_t(neqd) * (neqd + 1) / 2)});
  if (boundary == 1) {
    boundary = 0;
  } else {
    boundary -= nlfact[term - 1];
    term -= 1;
  }
}

// Stand-in for the denominator-df snapshots (k7vkam2_) in the engine tests,
// until the Wald folder provides them: records each call's boundary, term
// and log-determinant and the dense block as it stands, and moves to the
// previous term.
#pragma once
#include <vector>

namespace test_snapshots {
struct Call {
  int boundary, term;
  double det;
  std::vector<double> dense;  // the packed rows 1..neqd
};
std::vector<Call>& calls();
}  // namespace test_snapshots

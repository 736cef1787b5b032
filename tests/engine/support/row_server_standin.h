// Stand-in for the row server of the variance structures (k7vvrw_) in the
// engine tests, until the structures folder provides it.  A locator's third
// word names a matrix registered here; the server returns its rows.
#pragma once
#include <vector>

namespace test_rows {
// Registered matrices: square, row-major; locator position k is entry k-1.
std::vector<std::vector<double>>& matrices();
}  // namespace test_rows

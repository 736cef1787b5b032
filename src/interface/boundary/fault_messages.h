// Text of an engine fault code.  Free of R so that the engine tests cover it.
#pragma once
#include <cstdint>

namespace tamzel_r {

// The message for fault code `ifault`: the first rule of the fault table that
// holds (codes are grouped in ranges naming the stage that failed).
const char* fault_message(std::int32_t ifault);

// The message for fault code `ifault` raised while forming a structure of
// class `cls` (0 when no structure failed): fault 1010 is both the Matern
// correlation's failure (class 6) and an invalid factor-analytic structure
// (classes 10 and 13); fault 1015 of an extended factor-analytic structure
// is named too.
const char* structure_fault_message(std::int32_t ifault, std::int32_t cls);

}  // namespace tamzel_r

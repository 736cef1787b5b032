// Text of an engine fault code.  Free of R so that the engine tests cover it.
#pragma once
#include <cstdint>

namespace tamzel_r {

// The message for fault code `ifault`: the first rule of the fault table that
// holds (codes are grouped in ranges naming the stage that failed).
const char* fault_message(std::int32_t ifault);

}  // namespace tamzel_r

// Reporting rule shared by the special functions: a condition that spoils the
// result is queued as a Warning (caller level 2), one that only lowers its
// accuracy as a Notice (caller level 1); the computation then goes on.
#pragma once
#include <cstdint>
#include <cstring>

#include "services/message_queue.h"

inline void special_function_message(const char* text, int32_t level) {
  k7verror_(text, level, static_cast<int>(std::strlen(text)));
}

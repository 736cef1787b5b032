// The engine message queue as the tests see it: clear it, and list its
// occupied slots as (stored level, text without trailing blanks).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "services/message_queue.h"

inline void clear_queue() {
  const int32_t zero = 0;
  k7vcormsg_("", zero, 0);
}

inline std::vector<std::pair<int, std::string>> queued() {
  std::vector<std::pair<int, std::string>> out;
  for (int s = 0; s < MessageQueue::kSlots && k7vxer_.level[s] != 0; ++s) {
    std::string t(k7vxer_.text[s], MessageQueue::kWidth);
    t.erase(t.find_last_not_of(' ') + 1);
    out.emplace_back(k7vxer_.level[s], t);
  }
  return out;
}

// Stored levels: a caller level 1 is a Notice (2), 2 a Warning (3).
constexpr int kNotice = 2;
constexpr int kWarning = 3;

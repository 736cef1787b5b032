// Error texts of the pedigree entries (ainverse, sortped).
#pragma once
#include <cstdio>
#include <string>

#include "rboundary.h"

namespace tamzel_r {

// printf-style text of an error message.
template <class... Args>
std::string text(const char* format, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace tamzel_r

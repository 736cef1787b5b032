// Console hooks of the engine and the clocks of the trace.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "clocks.h"
#include "hooks.h"
#include "rboundary.h"

extern "C" {

void vprt_(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Rvprintf(format, ap);
  va_end(ap);
}

// The length argument is ignored, so text must be NUL-terminated.
void fmessage_(const char* text, int /*len*/) {
  std::string t = tamzel_r::xtime();
  Rprintf("%s %s\n", text, t.c_str());
}

}  // extern "C"

namespace tamzel_r {

double etime(int reset) {
  // One stored clock serves the whole process, so a call returns the processor time since the
  // previous call from anywhere; a nonzero reset starts the interval anew.
  static std::clock_t stored = 0;
  std::clock_t now = std::clock();
  if (reset != 0) {
    stored = now;
    return 0.0;
  }
  double dt = static_cast<double>(now - stored) / CLOCKS_PER_SEC;
  stored = now;
  return dt;
}

std::string stime() {
  std::time_t t = std::time(nullptr);
  const char* s = std::ctime(&t);
  // The text of ctime already ends in a newline, and the fallback keeps that line end.
  return s ? std::string(s) : std::string("\n");
}

std::string xtime() {
  std::time_t t = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&t, &tmv);
  return format_time_of_day(tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

std::string format_time_of_day(int h, int m, int s) {
  char buf[16];
  // Two digits per field: 7, 5 and 9 give "07:05:09".
  std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", h, m, s);
  return buf;
}

}  // namespace tamzel_r

// Console hooks of the engine, its check for a user interrupt and the clocks
// of the trace.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "boundary/boundary.h"
#include "hooks.h"

extern "C" {

// The engine's console texts (notices, progress lines, and the listings of
// units without a file) reach R as message conditions.
void vprt_(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string buf = tamzel_r::vformat(format, ap);
  va_end(ap);
  tamzel_r::console_message(buf);
}

void fmessage_(const char* text, int /*len*/) {
  tamzel_r::console_message(std::string(text) + " " + tamzel_r::xtime() + "\n");
}

int32_t k7vintr_() { return tamzel_r::poll_interrupt() ? 1 : 0; }

}  // extern "C"

namespace tamzel_r {

namespace {
void check_user_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

bool poll_interrupt() {
  if (stopping()) return true;
  static std::chrono::steady_clock::time_point polled{};
  const auto now = std::chrono::steady_clock::now();
  if (now - polled < std::chrono::milliseconds(40)) return false;
  polled = now;
  // An interrupt signals R's "interrupt" condition and jumps to its handler
  // or to the top level: the jump is kept, and the boundary continues it.
  return !r_run_or_stop(check_user_interrupt, nullptr);
}

void check_interrupt() {
  if (poll_interrupt()) throw RStop{};
}

double etime(int reset) {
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
  std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", h, m, s);
  return buf;
}

}  // namespace tamzel_r

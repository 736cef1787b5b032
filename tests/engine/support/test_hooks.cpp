/*
 * Lets a test observe and steer what the engine asks of its host. Output gathers in one string,
 * while records and the interrupt point are set by the test; this state is shared by the whole
 * process, so reset() belongs between tests.
 */
#include "test_hooks.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "hooks.h"

namespace test_hooks {
std::string& console() {
  static std::string s;
  return s;
}
std::vector<std::vector<double>>& records() {
  static std::vector<std::vector<double>> r;
  return r;
}
namespace {
long interrupt_at = -1, poll_count = 0;
}
void interrupt_after(long n) {
  interrupt_at = n;
  poll_count = 0;
}
long polls() { return poll_count; }
void reset() {
  console().clear();
  records().clear();
  interrupt_after(-1);
}
}  // namespace test_hooks

extern "C" {

void vprt_(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The measuring pass uses up ap, so the formatting pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n > 0) {
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&buf[0], buf.size(), format, ap2);
    buf.resize(static_cast<std::size_t>(n));
    test_hooks::console() += buf;
  }
  va_end(ap2);
}

void fmessage_(const char* text, int /*len*/) {
  test_hooks::console() += text;
  test_hooks::console() += " 00:00:00\n";
}

int32_t k7vintr_() {
  const long n = test_hooks::poll_count++;
  // After interrupt_after(2) the first two calls answer 0 and later ones 1.
  return test_hooks::interrupt_at >= 0 && n >= test_hooks::interrupt_at ? 1 : 0;
}

void rstore_(double* /*x*/, int32_t& /*lbin*/, double* dvec, int32_t& nrow) {
  // The sign of nrow is ignored; a row outside the table leaves dvec untouched.
  int32_t r = nrow < 0 ? -nrow : nrow;
  const auto& recs = test_hooks::records();
  if (r < 1 || static_cast<std::size_t>(r) > recs.size()) return;
  const auto& rec = recs[static_cast<std::size_t>(r) - 1];
  for (std::size_t i = 0; i < rec.size(); ++i) dvec[i] = rec[i];
}
}

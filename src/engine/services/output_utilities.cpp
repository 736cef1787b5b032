// Progress lines, debug listings on numbered units and the zeroing of double
// vectors.
#include <algorithm>
#include <string>

#include "hooks.h"
#include "services/services.h"

namespace {

// A blank-padded engine text cut to at most `width` characters (and at a NUL),
// trailing blanks kept so that labels line up.
std::string fixed_text(const char* text, int len, int width) {
  std::string s;
  for (int i = 0; i < len && i < width && text[i] != '\0'; ++i) s += text[i];
  s.resize(static_cast<std::size_t>(width), ' ');
  return s;
}

constexpr int kPerLine = 8;  // numbers per continuation line

// Writes v[0..count) in numeric fields, kPerLine to a line, each line ending
// with a line break; `used` fields are already on the current line.
void write_doubles(int unit, const double* v, int count, int used) {
  for (int k = 0; k < count; ++k) {
    if (used == kPerLine) {
      unit_write(unit, "\n");
      used = 0;
    }
    unit_write(unit, " %13.6E", v[k]);
    ++used;
  }
  unit_write(unit, "\n");
}

// (integer, double) pairs, 7 to a line.
struct PairLine {
  int unit;
  int pending = 0;
  explicit PairLine(int u) : unit(u) {}
  void add(long long i, double v) {
    unit_write(unit, " %8lld %13.6E", i, v);
    if (++pending == 7) flush();
  }
  void flush() {
    if (pending > 0) unit_write(unit, "\n");
    pending = 0;
  }
};

}  // namespace

void k7vtme_(const int32_t& /*unit*/, const char* text, int len) {
  char buffer[1024];
  int n = 0;
  while (n < len && n < 1023 && text[n] != '\0') {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = '\0';
  std::fill(buffer + n + 1, buffer + 1024, ' ');
  fmessage_(buffer, 1024);
}

void k7vzro_(double* x, const int32_t& n) {
  if (n > 0) std::fill_n(x, n, 0.0);
}

void k7vzr8_(double* x, const int64_t& n) {
  if (n > 0) std::fill_n(x, n, 0.0);
}

void k7vplt_(const char* label, const double* x, const int32_t& n, const int32_t& unit, int len) {
  const std::string lab = fixed_text(label, len, 10);
  if (n <= 0) {
    unit_write(unit, " %s\n", lab.c_str());
    return;
  }
  unit_write(unit, " %13.6E %s", x[0], lab.c_str());
  const int count = std::min<int>(n, 91) - 1;
  if (count == 0)
    unit_write(unit, "\n");
  else
    write_doubles(unit, x + 1, count, 2);
}

void k7vpdpv_(const char* label, const double* x, const int32_t& n, const int32_t& unit,
              const int32_t& m, int len) {
  const std::string lab = fixed_text(label, len, 10);
  unit_write(unit, " %s\n", lab.c_str());
  const int count = std::min({n, m, int32_t{700}});
  if (count > 0) write_doubles(unit, x, count, 0);
}

void k7vpiv_(const char* label, const int32_t* ix, const int32_t& n, const int32_t& unit,
             const int32_t& m, int len) {
  const std::string lab = fixed_text(label, len, 10);
  unit_write(unit, " Vector %s\n", lab.c_str());
  const int count = std::min({n, m, int32_t{700}});
  for (int k = 0; k < count; ++k) {
    unit_write(unit, " %10d", ix[k]);
    if ((k + 1) % 10 == 0 || k + 1 == count) unit_write(unit, "\n");
  }
}

void k7vpll_(const char* label, const double* x, const int32_t& nx, const int32_t* links,
             const int32_t& first, const int32_t& last, const int32_t& mode,
             const int32_t& unit, int len) {
  const std::string lab = fixed_text(label, len, 10);
  auto X = [x](long long k) { return x[k - 1]; };                     // 1-based values
  auto column = [links](long long k) { return links[2 * (k - 1)]; };  // pair k, word 1
  auto next = [links](long long k) { return links[2 * (k - 1) + 1]; };  // pair k, word 2

  // The dense part: x(1), the label, x(2..c).
  const int c = nx > 120 ? 28 : nx;
  if (nx > 0) {
    unit_write(unit, " %13.6E %s", X(1), lab.c_str());
    if (c > 1)
      write_doubles(unit, x + 1, c - 1, 2);
    else
      unit_write(unit, "\n");
  }
  // Right-hand sides of the dense block when it was cut short.
  if (c < nx && first < 70) {
    PairLine line(unit);
    for (long long i = 2; i <= 70; ++i) {
      const long long pos = i * (i - 1) / 2 + 1;
      if (pos > nx) break;
      line.add(i, X(pos));
    }
    line.flush();
  }
  if (mode < 0) return;

  const int32_t span = (last - first < 90) ? last - first : 40;
  const int32_t upto = std::min(last, first + span);
  for (int32_t e = first + 1; e <= upto; ++e) {
    unit_write(unit, " Row %d\n", e);
    PairLine line(unit);
    if (mode == 0) {
      // Linked row from its header node; the chain is bounded by a walk limit
      // so that a damaged store cannot loop the dump.
      long long k = e - first;
      for (long long steps = 0; k > 0 && steps <= e; ++steps) {
        line.add(column(k), X(nx + k));
        k = next(k);
      }
    } else {
      // Stacked row: from its row start downwards while the columns rise, up
      // to the diagonal.
      const long long pair = static_cast<long long>(mode) - last + e;
      if (pair < 1 || pair > mode) continue;
      long long k = next(pair);
      int32_t previous = 0;
      while (k >= 1 && k <= mode && column(k) > previous) {
        previous = column(k);
        line.add(previous, X(nx + k));
        if (previous >= e) break;
        --k;
      }
    }
    line.flush();
  }
}

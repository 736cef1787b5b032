/*
 * Chooses printf conversions for two traced values by magnitude, joins them into a line format,
 * then cuts them back out by position so that printing itself uses literal formats only.
 */
#include "fit/trace_format.h"

#include <cmath>
#include <cstdio>

namespace tamzel_r {

std::string xfmt(double x) {
  const double v = std::fabs(x);
  // The negated test also sends NaN here, along with zero.
  if (!(v < 1000000) || v < 0.001) return "%13.6g";
  if (std::fabs(1 - v) < 1e-5) return "%13.1f";
  const double limits[] = {100000, 10000, 100, 10, 1, 0.1, 0.01, 0.001};
  // The first limit below v sets the decimals: 250 passes 100 at k = 2, giving %13.3f. Exactly
  // 0.001 exceeds none and falls through.
  for (int k = 0; k < 8; ++k) {
    if (v > limits[k]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%%13.%df", k + 1);
      return buf;
    }
  }
  return "%13.6g";
}

std::string format(double a, double b) {
  return std::string("%2d ") + xfmt(a) + " " + xfmt(b) + " %6d %s %6.1f";
}

namespace {

// x under conv, one of xfmt's conversions ("%13.6g" or "%13.Nf").
std::string apply_conversion(const std::string& conv, double x) {
  char buf[64];
  const std::size_t dot = conv.find('.');
  if (conv.empty() || conv.back() != 'f' || dot == std::string::npos) {
    std::snprintf(buf, sizeof buf, "%13.6g", x);
  } else {
    int decimals = 0;
    // Stops before the closing f; the cap keeps long digit runs from overflowing decimals.
    for (std::size_t k = dot + 1; k + 1 < conv.size() && decimals < 20; ++k)
      decimals = 10 * decimals + (conv[k] - '0');
    std::snprintf(buf, sizeof buf, "%13.*f", decimals, x);
  }
  return buf;
}

}  // namespace

std::string trace_text(const std::string& form, int nit, double a, double b, int nedf,
                       const std::string& when, double cpu) {
  // form is "%2d <conv a> <conv b> %6d %s %6.1f".
  const std::size_t s1 = form.find(' ');
  // npos is handed on because npos + 1 wraps to 0 and would find the first space again.
  const std::size_t s2 = s1 == std::string::npos ? s1 : form.find(' ', s1 + 1);
  const std::size_t s3 = s2 == std::string::npos ? s2 : form.find(' ', s2 + 1);
  const std::string conv_a = s2 == std::string::npos ? "" : form.substr(s1 + 1, s2 - s1 - 1);
  const std::string conv_b = s3 == std::string::npos ? "" : form.substr(s2 + 1, s3 - s2 - 1);
  char head[32], tail[96];
  std::snprintf(head, sizeof head, "%2d ", nit);
  // A long when is cut to fit tail, losing cpu first.
  std::snprintf(tail, sizeof tail, " %6d %s %6.1f", nedf, when.c_str(), cpu);
  return head + apply_conversion(conv_a, a) + " " + apply_conversion(conv_b, b) + tail;
}

}  // namespace tamzel_r

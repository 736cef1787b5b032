/*
 * Turns counts of equation pairs into an estimate of the words needed and phrases it as advice.
 * fit_words_estimate hands the stored design rows to equations_words, whose pair counts come back
 * to cells_to_words for the total. workspace_advice rounds a need up, and with_advice joins that
 * text to an existing message.
 */
#include "setup/workspace_advice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "boundary/boundary.h"

namespace tamzel_r {

namespace {

// A size in words as the bytes it takes, to three digits.
std::string bytes_of(double words) {
  const double b = words * 8;
  char buf[40];
  if (b >= 1e9)
    std::snprintf(buf, sizeof buf, "%.3g GB", b / 1e9);
  else
    std::snprintf(buf, sizeof buf, "%.3g MB", b / 1e6);
  return buf;
}

// A suggestion rounded up to three significant digits, so that it reads as
// a size to type.
std::int64_t round_up(double words) {
  // The negated test also sends NaN and negative needs to the floor of 1000.
  if (!(words > 1000)) return 1000;
  // 123456 gives a unit of 1000; 123.456 units round up to 124, hence 124000.
  const double unit = std::pow(10.0, std::floor(std::log10(words)) - 2);
  return static_cast<std::int64_t>(std::ceil(words / unit) * unit);
}

}  // namespace

std::int64_t cells_to_words(const MODEL& inter, std::int64_t lxbase, double sparse_dense,
                            double sparse_sparse) {
  // With neq 10 and neqd 4, S is 6 and D is 3 (the response is left out), so the pair counts are
  // capped at 18 and 21 and cells at 45.
  const double S = std::max(inter.neq - inter.neqd, 0);
  const double D = std::max(inter.neqd - 1, 0);
  // A pair of equations meets once in the store however many rows hold it.
  const double cells = S + std::min(sparse_dense, S * D) + std::min(sparse_sparse, S * (S + 1) / 2);
  const double lssp = static_cast<double>(inter.neqd) * (inter.neqd + 1) / 2;
  const double words = static_cast<double>(lxbase) + 2 + 5 * lssp + inter.neq + 6 * cells +
                       static_cast<double>(inter.neq) * inter.lbin;
  // 4e18 lies below 2^63, so the cast stays defined for huge estimates.
  return words > 4e18 ? static_cast<std::int64_t>(4e18) : static_cast<std::int64_t>(words);
}

std::string workspace_advice(std::uint64_t lenx, std::int64_t need, const std::string& why) {
  const std::int64_t n = round_up(static_cast<double>(need));
  return text("aiOptions$workspace is %llu words (8 bytes each, %s); %s: set aiOptions$workspace to %lld "
              "words (%s) or more.",
              static_cast<unsigned long long>(lenx), bytes_of(static_cast<double>(lenx)).c_str(),
              why.c_str(), static_cast<long long>(n), bytes_of(static_cast<double>(n)).c_str());
}

std::string with_advice(const std::string& message, std::uint64_t lenx, std::int64_t need,
                        const std::string& why) {
  std::string m = message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  // After a full stop the advice starts a new sentence; otherwise a semicolon joins it.
  return m + (!m.empty() && m.back() == '.' ? " " : "; ") + workspace_advice(lenx, need, why) + "\n";
}

std::int64_t fit_words_estimate(const MODEL& inter, const WORK& tmp) {
  const ws_int32* cols = tmp.P_kdta + tmp.kfbase;
  return equations_words(inter, tmp.lxbase, tmp.P_kdta + tmp.key, tmp.nrow_yxz, tmp.lyxz,
                         [&](std::int64_t p) { return static_cast<std::int64_t>(cols[p]); });
}

}  // namespace tamzel_r

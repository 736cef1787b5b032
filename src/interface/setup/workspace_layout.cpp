/*
 * Computes the sizes of workspace areas and tables and compares them with the room there is. Sizes
 * too large to count are clamped to 4e18 and a negative Kenward-Roger size becomes -1, two results
 * that table_growth_check turns into its message.
 */
#include "setup/workspace_layout.h"

#include <cmath>
#include <cstdio>

namespace tamzel_r {

std::string workspace_words(double workspace, std::uint64_t& lenx) {
  lenx = 0;
  if (!(workspace >= 1.0)) {  // also catches NaN
    return "The workspace option must be a positive number of words";
  }
  // Compared as a double before the cast, so infinity and values beyond the integer range stop
  // here.
  if (workspace > static_cast<double>(kMaxWorkspaceWords)) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "A workspace of %.0f words is too large; the largest supported is %lld words "
                  "(%gMb)\n",
                  std::floor(workspace), static_cast<long long>(kMaxWorkspaceWords),
                  static_cast<double>(kMaxWorkspaceWords) * 8 / 1e6);
    return buf;
  }
  lenx = static_cast<std::uint64_t>(workspace);
  return "";
}

std::string design_space_check(std::int64_t lyxz, std::uint64_t lenx) {
  if (3 * lyxz <= static_cast<std::int64_t>(lenx)) return "";
  char buf[160];
  // The suggestion is twice the minimum, 16 bytes a word instead of 8: lyxz 1000000 with lenx
  // 2000000 reports 16Mb and suggests 48Mb, though 24Mb would pass.
  std::snprintf(buf, sizeof buf, "Insufficient memory; workspace is approx %gMb, suggest %gMb\n",
                static_cast<double>(lenx) * 8 / 1e6, static_cast<double>(3 * lyxz) * 16 / 1e6);
  return buf;
}

std::int64_t engine_area_start(std::int64_t lyxz, std::int64_t kyxz) {
  // The fraction is cut after the sum: lyxz 5 and kyxz 3 give 12.5, hence 12.
  return static_cast<std::int64_t>(1.5 * static_cast<double>(lyxz) + static_cast<double>(kyxz) + 2);
}

std::string equation_space_check(std::int64_t neq, std::int64_t lbin, std::int64_t lxbase,
                                 std::int64_t lssp, std::uint64_t kdbase) {
  if (neq * lbin + lxbase + 2 * lssp > static_cast<std::int64_t>(kdbase))
    return "Not enough space: set workspace option\n";
  return "";
}

std::string engine_space_check(std::uint64_t lenx, std::int64_t lxbase, std::int64_t neq) {
  // The signed cast lets an lxbase beyond lenx give a negative difference instead of wrapping; neq
  // / 2 rounds down, so 7 equations need 3 words.
  if (static_cast<std::int64_t>(lenx) - lxbase < neq / 2)
    return "Insufficient memory - use options()$workspace\n";
  return "";
}

std::int64_t kenward_roger_words(std::int64_t nfactd, std::int64_t neqd, std::int64_t ngamma) {
  // Long double: the product can pass 2^63 for absurd inputs; it is then
  // clamped to a size that every growth check rejects.
  const long double lssp = static_cast<long double>(neqd) * (neqd + 1) / 2;
  // nfactd 2, neqd 3 and ngamma 5 give lssp 6 and 4 + 6 x 6 = 40.
  const long double n = 2.0L * nfactd + lssp * (ngamma - nfactd + 3);
  if (n < 0) return -1;
  if (n > 4e18L) return static_cast<std::int64_t>(4e18L);
  return static_cast<std::int64_t>(n);
}

std::int64_t score_words(std::int64_t ngamma) {
  // Up to this bound the product stays near 4e18, below 2^63.
  if (ngamma > 2000000000) return static_cast<std::int64_t>(4e18L);
  return 2 * ngamma + ngamma * (ngamma + 3) / 2;
}

std::string table_growth_check(std::int64_t current, std::int64_t extra, const char* what) {
  if (extra >= 0 && current + extra <= kMaxTableLength) return "";
  char buf[200];
  std::snprintf(buf, sizeof buf, "The %s (%lld values) does not fit the largest table (%lld values)\n",
                what, static_cast<long long>(extra), static_cast<long long>(kMaxTableLength));
  return buf;
}

}  // namespace tamzel_r

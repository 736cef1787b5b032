// The blocks of whole huge pages, and the store of those given back.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "services/large_buffer.h"
#include "services/sanitizer_build.h"

namespace {

// Blocks handed out (lent) and blocks given back and kept.  A fit holds a
// few dozen large blocks at most, so plain lists do.
std::vector<HugeBlock> g_lent, g_kept;
std::size_t g_kept_bytes = 0;

std::size_t whole_pages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A new block of `rounded` bytes (whole pages), or {} when none can be had.
HugeBlock fresh_block(std::size_t rounded) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, rounded) == 0) {
    advise_huge_pages(p, rounded);
    return {p, rounded};
  }
#else
  (void)rounded;
#endif
  return {};
}

}  // namespace

HugeBlock huge_page_block(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes > static_cast<std::size_t>(-1) / 4) return {};
  const std::size_t rounded = whole_pages(std::max<std::size_t>(bytes, 1));
  // The smallest kept block that holds it, if not more than twice as large.
  auto best = g_kept.end();
  for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
    if (it->bytes >= rounded && it->bytes <= 2 * rounded &&
        (best == g_kept.end() || it->bytes < best->bytes))
      best = it;
  HugeBlock b{};
  try {
    g_lent.reserve(g_lent.size() + 1);
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (best != g_kept.end()) {
    b = *best;
    g_kept_bytes -= b.bytes;
    *best = g_kept.back();
    g_kept.pop_back();
  } else {
    b = fresh_block(rounded);
    if (b.p == nullptr) return {};
  }
  g_lent.push_back(b);
  return b;
#else
  (void)bytes;
  return {};
#endif
}

void give_huge_block(void* p) noexcept {
  if (p == nullptr) return;
  auto it = std::find_if(g_lent.begin(), g_lent.end(), [p](const HugeBlock& b) { return b.p == p; });
  if (it == g_lent.end()) {
    std::free(p);
    return;
  }
  const HugeBlock b = *it;
  *it = g_lent.back();
  g_lent.pop_back();
  if (!kSanitizerBuild && g_kept_bytes + b.bytes <= kKeptHugeBytes) {
    try {
      g_kept.push_back(b);
      g_kept_bytes += b.bytes;
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  std::free(b.p);
}

void release_kept_huge_blocks() noexcept {
  for (const HugeBlock& b : g_kept) std::free(b.p);
  std::vector<HugeBlock>().swap(g_kept);
  g_kept_bytes = 0;
}

std::size_t kept_huge_blocks() { return g_kept.size(); }

std::size_t kept_huge_bytes() { return g_kept_bytes; }

// The blocks of whole huge pages, the store of those given back, and the cap
// on what the library holds between fits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "services/large_buffer.h"
#include "services/sanitizer_build.h"

#if defined(__linux__)
#include <unistd.h>
#endif

namespace {

// Blocks handed out (lent) and blocks given back and kept, each kept one
// marked when it was kept before the fit now running began.  A fit holds a
// few dozen large blocks at most, so plain lists do.
struct Kept {
  HugeBlock b;
  bool earlier = false;
};
std::vector<HugeBlock> g_lent;
std::vector<Kept> g_kept;
std::size_t g_kept_bytes = 0;
std::size_t g_cap_set = 0;  // the tests' cap, 0 when none is set
// Whether a fit's passes are running: blocks given back meanwhile are not
// offered to the system, which would make their next writes slow (the
// pages' dirty state is cleared), only those held when the passes end.
bool g_in_fit = false;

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

void drop(std::vector<Kept>::iterator it) {
  g_kept_bytes -= it->b.bytes;
  *it = g_kept.back();
  g_kept.pop_back();
}

}  // namespace

std::size_t kept_memory_cap() {
  if (g_cap_set != 0) return g_cap_set;
  static const std::size_t cap = [] {
    std::size_t machine = 0;
#if defined(__linux__)
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0)
      machine = static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(size);
#endif
    return machine > 0 ? std::min(kKeptMemoryMost, machine) : kKeptMemoryMost;
  }();
  return cap;
}

std::size_t set_kept_memory_cap(std::size_t bytes) {
  const std::size_t before = kept_memory_cap();
  g_cap_set = bytes;
  return before;
}

void allow_taking_back(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_FREE)
  const long size = sysconf(_SC_PAGESIZE);
  if (size > 0) advise_whole_pages(p, bytes, static_cast<std::uintptr_t>(size), MADV_FREE);
#else
  (void)p;
  (void)bytes;
#endif
}

HugeBlock huge_page_block(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes > static_cast<std::size_t>(-1) / 4) return {};
  const std::size_t rounded = whole_pages(std::max<std::size_t>(bytes, 1));
  // The smallest kept block that holds it, if not more than twice as large.
  auto best = g_kept.end();
  for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
    if (it->b.bytes >= rounded && it->b.bytes <= 2 * rounded &&
        (best == g_kept.end() || it->b.bytes < best->b.bytes))
      best = it;
  HugeBlock b{};
  try {
    g_lent.reserve(g_lent.size() + 1);
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (best != g_kept.end()) {
    b = best->b;
    drop(best);
    // The whole pages past those asked for were written by the block's last
    // holder: they go back to the system instead of staying resident unread,
    // and read as zeros (fresh pages) should the caller reach them.
    if (b.bytes > rounded)
      advise_whole_pages(static_cast<char*>(b.p) + rounded, b.bytes - rounded, kHugePage,
                         MADV_DONTNEED);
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
  if (!kSanitizerBuild && g_kept_bytes + b.bytes + kept_workspace_bytes() <= kept_memory_cap()) {
    try {
      g_kept.push_back({b, false});
      g_kept_bytes += b.bytes;
      if (!g_in_fit) allow_taking_back(b.p, b.bytes);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  std::free(b.p);
}

void kept_blocks_fit_begins() noexcept {
  for (Kept& k : g_kept) k.earlier = true;
  g_in_fit = true;
}

void kept_blocks_fit_ends() noexcept {
  g_in_fit = false;
  for (std::size_t i = g_kept.size(); i-- > 0;)
    if (g_kept[i].earlier) {
      std::free(g_kept[i].b.p);
      drop(g_kept.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      allow_taking_back(g_kept[i].b.p, g_kept[i].b.bytes);
    }
}

void trim_kept_huge_blocks(std::size_t bytes) noexcept {
  // The smallest block that makes the room alone, else the largest, so that
  // little more than the room asked for goes.
  while (g_kept_bytes > bytes) {
    const std::size_t excess = g_kept_bytes - bytes;
    auto pick = g_kept.end(), largest = g_kept.begin();
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
      if (it->b.bytes >= excess && (pick == g_kept.end() || it->b.bytes < pick->b.bytes)) pick = it;
      if (it->b.bytes > largest->b.bytes) largest = it;
    }
    if (pick == g_kept.end()) pick = largest;
    std::free(pick->b.p);
    drop(pick);
  }
}

void release_kept_huge_blocks() noexcept {
  for (const Kept& k : g_kept) std::free(k.b.p);
  std::vector<Kept>().swap(g_kept);
  g_kept_bytes = 0;
}

std::size_t kept_huge_blocks() { return g_kept.size(); }

std::size_t kept_huge_bytes() { return g_kept_bytes; }

// The store of scratch blocks kept over the passes of a fit.
#include "services/scratch_arrays.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "services/large_buffer.h"

namespace {

// Blocks below this size come from the heap, which reuses them cheaply.
constexpr std::size_t kKeptFrom = std::size_t(256) << 10;
// Kept blocks are had in whole steps of this size, so that an array a little
// larger than in the last pass still finds its block.
constexpr std::size_t kStep = std::size_t(64) << 10;
// From this size a block is aligned on and asked for huge pages.
constexpr std::size_t kHuge = std::size_t(2) << 20;

int g_depth = 0;
std::vector<scratch_store::Block> g_kept;

scratch_store::Block allocate(std::size_t bytes) {
  if (bytes >= 2 * kHuge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = nullptr;
    if (posix_memalign(&p, kHuge, rounded) == 0) {
      advise_huge_pages(p, rounded);
      return {p, rounded};
    }
  }
  const std::size_t n = std::max<std::size_t>(bytes, 64);
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return {p, n};
}

void release_kept() noexcept {
  for (const scratch_store::Block& b : g_kept) std::free(b.p);
  std::vector<scratch_store::Block>().swap(g_kept);
}

}  // namespace

namespace scratch_store {

Block take(std::size_t bytes) {
  if (g_depth == 0 || bytes < kKeptFrom) return allocate(bytes);
  // The smallest kept block that holds it.
  auto best = g_kept.end();
  for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
    if (it->bytes >= bytes && (best == g_kept.end() || it->bytes < best->bytes)) best = it;
  if (best != g_kept.end()) {
    const Block b = *best;
    *best = g_kept.back();
    g_kept.pop_back();
    return b;
  }
  // None does: the largest kept block goes, so that the store never holds
  // more blocks than a pass had in use at once.
  if (!g_kept.empty()) {
    auto largest = std::max_element(g_kept.begin(), g_kept.end(),
                                    [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
    std::free(largest->p);
    *largest = g_kept.back();
    g_kept.pop_back();
  }
  return allocate((bytes + kStep - 1) / kStep * kStep);
}

void give(Block b) noexcept {
  if (b.p == nullptr) return;
  if (g_depth > 0 && b.bytes >= kKeptFrom) {
    try {
      g_kept.push_back(b);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  std::free(b.p);
}

std::size_t kept_blocks() { return g_kept.size(); }

std::size_t kept_bytes() {
  std::size_t n = 0;
  for (const Block& b : g_kept) n += b.bytes;
  return n;
}

}  // namespace scratch_store

ScratchScope::ScratchScope() { ++g_depth; }

ScratchScope::~ScratchScope() {
  if (--g_depth == 0) release_kept();
}

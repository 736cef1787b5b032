// The store of scratch blocks kept over the passes of a fit.
#include "services/scratch_arrays.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "services/large_buffer.h"
#include "services/sanitizer_build.h"

namespace {

// Sanitizer builds keep nothing and give every array a block of its exact
// size.
constexpr bool kKeeps = !kSanitizerBuild;

// Blocks below this size come from the heap, which reuses them cheaply.
constexpr std::size_t kKeptFrom = std::size_t(256) << 10;
// Kept blocks are had in whole steps of this size, so that an array a little
// larger than in the last pass still finds its block.
constexpr std::size_t kStep = std::size_t(64) << 10;
// The largest block an array takes, against what it asks for: a block much
// larger stays for an array of its own size.
constexpr std::size_t kLargestFit = 2;

int g_depth = 0;
std::vector<scratch_store::Block> g_kept;

// Whole steps of `step` that hold `bytes` (bytes is far below SIZE_MAX).
std::size_t round_up(std::size_t bytes, std::size_t step) {
  return (bytes + step - 1) / step * step;
}

scratch_store::Block allocate(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) throw std::bad_alloc();
  if (kKeeps && bytes >= kHugeBlockFrom) {
    const HugeBlock h = huge_page_block(bytes);
    if (h.p != nullptr) return {h.p, h.bytes};
  }
  const std::size_t n = std::max<std::size_t>(bytes, 1);
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return {p, n};
}

void release_kept() noexcept {
  for (const scratch_store::Block& b : g_kept) give_huge_block(b.p);
  std::vector<scratch_store::Block>().swap(g_kept);
}

}  // namespace

namespace scratch_store {

Block take(std::size_t bytes) {
  if (!kKeeps || g_depth == 0 || bytes < kKeptFrom) return allocate(bytes);
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) / kLargestFit) throw std::bad_alloc();
  // The smallest kept block that holds it, if not much larger.  Else a new
  // block is had and one kept block goes (the largest too small for it, or
  // failing that the largest), so that the store never holds more blocks
  // than were in use at once.
  auto best = g_kept.end(), drop = g_kept.end(), largest = g_kept.end();
  for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
    if (it->bytes >= bytes) {
      if (it->bytes <= kLargestFit * bytes && (best == g_kept.end() || it->bytes < best->bytes))
        best = it;
      if (largest == g_kept.end() || it->bytes > largest->bytes) largest = it;
    } else if (drop == g_kept.end() || it->bytes > drop->bytes) {
      drop = it;
    }
  }
  if (drop == g_kept.end()) drop = largest;
  auto remove = [](std::vector<Block>::iterator it) {
    *it = g_kept.back();
    g_kept.pop_back();
  };
  if (best != g_kept.end()) {
    const Block b = *best;
    remove(best);
    return b;
  }
  if (drop != g_kept.end()) {
    give_huge_block(drop->p);
    remove(drop);
  }
  return allocate(round_up(bytes, kStep));
}

void give(Block b) noexcept {
  if (b.p == nullptr) return;
  if (kKeeps && g_depth > 0 && b.bytes >= kKeptFrom) {
    try {
      g_kept.push_back(b);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  give_huge_block(b.p);
}

void zero(void* p, std::size_t bytes) noexcept { zero_written_pages(p, bytes); }

void hand_on_kept() noexcept { release_kept(); }

bool keeps() { return kKeeps; }

std::size_t kept_blocks() { return g_kept.size(); }

std::size_t kept_bytes() {
  std::size_t n = 0;
  for (const Block& b : g_kept) n += b.bytes;
  return n;
}

}  // namespace scratch_store

ScratchScope::ScratchScope() {
  if (g_depth++ == 0) kept_blocks_fit_begins();
}

ScratchScope::~ScratchScope() {
  if (--g_depth == 0) {
    release_kept();
    kept_blocks_fit_ends();
  }
}

// Scratch arrays kept over the passes of a fit: handed out again while a
// scope is open, always zeroed, never more blocks than were in use at once;
// the vectors whose large blocks take huge pages; and the large blocks kept
// from one fit to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "services/large_buffer.h"
#include "services/sanitizer_build.h"
#include "services/scratch_arrays.h"
#include "services/shared_copies.h"
#include "work_span.h"

namespace {

constexpr std::size_t kMB = std::size_t(1) << 20;

bool all_zero(const Scratch<double>& a) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != 0.0) return false;
  return true;
}

// One pass: arrays of the given sizes (doubles) held at once.  Each must read
// as zeros when had; each is then filled with its own value, and only once
// all are there is every one checked, so that a block handed to two arrays
// at once shows.  Returns the arrays' addresses.
std::vector<const double*> pass(const std::vector<std::size_t>& sizes) {
  std::vector<std::unique_ptr<Scratch<double>>> live;
  std::vector<const double*> at;
  for (std::size_t n : sizes) {
    live.push_back(std::make_unique<Scratch<double>>(n));
    EXPECT_TRUE(all_zero(*live.back()));
    for (double& x : *live.back()) x = static_cast<double>(live.size());
    at.push_back(live.back()->data());
  }
  for (std::size_t k = 0; k < live.size(); ++k)
    for (std::size_t i = 0; i < live[k]->size(); i += 997)
      EXPECT_EQ((*live[k])[i], static_cast<double>(k + 1)) << "array " << k << " element " << i;
  return at;
}

TEST(ScratchArrays, NothingIsKeptOutsideAScope) {
  pass({kMB, kMB / 2});
  EXPECT_EQ(scratch_store::kept_blocks(), 0u);
}

// Passes of a fit, each with the arrays it holds at once.  What the store
// promises, whichever block it picks: every array reads as zeros and is its
// own (pass() checks both); the store never holds more blocks than were in
// use at once, nor a block much larger than the largest array had (twice it,
// in whole huge pages); and a pass that asks for what the pass before it
// asked takes only blocks that pass gave back, so that the store does not
// grow.
TEST(ScratchArrays, PassesStayWithinTheBlocksOfThePassesBefore) {
  if (!scratch_store::keeps()) GTEST_SKIP() << "sanitizer builds keep no blocks";
  const std::vector<std::vector<std::size_t>> passes = {
      {kMB / 4, kMB, kMB / 2},
      {kMB / 4, kMB, kMB / 2},  // the same arrays again
      {kMB / 8, kMB / 2, kMB / 2 + 1000},
      {kMB / 4 + 1000, kMB + 1000, kMB / 2},
      {kMB / 2, 2 * kMB, kMB},
      {3 * kMB},
      {kMB / 4, kMB / 4, kMB / 4, kMB / 4},
      {kMB / 4, kMB / 4, kMB / 4, kMB / 4},
      {1000, 20000},  // small arrays: plain heap
  };
  const ScratchScope scope;
  std::size_t most_at_once = 0, largest = 0;  // arrays, bytes
  std::vector<const double*> before;
  std::size_t kept_before = 0;
  for (std::size_t c = 0; c < passes.size(); ++c) {
    SCOPED_TRACE(c);
    most_at_once = std::max(most_at_once, passes[c].size());
    for (std::size_t n : passes[c]) largest = std::max(largest, n * sizeof(double));
    auto at = pass(passes[c]);
    EXPECT_LE(scratch_store::kept_blocks(), most_at_once);
    const std::size_t block_most = (2 * largest + kHugePage - 1) / kHugePage * kHugePage;
    EXPECT_LE(scratch_store::kept_bytes(), scratch_store::kept_blocks() * block_most);
    if (c > 0 && passes[c] == passes[c - 1]) {
      for (const double* p : at)
        EXPECT_NE(std::find(before.begin(), before.end(), p), before.end())
            << "an array of a repeated pass in a block no earlier pass gave back";
      EXPECT_EQ(scratch_store::kept_bytes(), kept_before);
    }
    before = at;
    kept_before = scratch_store::kept_bytes();
  }
}

// An array asked for while blocks are kept reads as zeros and takes a kept
// block whenever one holds it and is at most twice its size (in whole steps
// of the store): the block goes out and comes back, so that the store holds
// what it held before.  Otherwise the array has fresh memory and one kept
// block goes, so that the store never holds more blocks than were in use at
// once, and grows by no more than the array's own block.  Addresses are not
// compared: the heap may hand a freed block's place to a fresh one.
TEST(ScratchArrays, AnArrayTakesAKeptBlockThatHoldsItAndIsNotMuchLarger) {
  if (!scratch_store::keeps()) GTEST_SKIP() << "sanitizer builds keep no blocks";
  const std::vector<std::size_t> kept_sizes = {kMB / 8, kMB / 4};  // doubles
  const std::vector<std::size_t> asks = {kMB / 12, kMB / 8, kMB / 8 + 1, kMB / 4,
                                         kMB / 4 + 1, kMB / 7, kMB / 28, kMB};
  for (std::size_t n : asks) {
    SCOPED_TRACE(n);
    const ScratchScope scope;
    // The blocks kept, with what each holds.
    std::vector<std::size_t> blocks;
    {
      std::vector<std::unique_ptr<Scratch<double>>> first;
      for (std::size_t k : kept_sizes) first.push_back(std::make_unique<Scratch<double>>(k));
      while (!first.empty()) {
        const std::size_t held = scratch_store::kept_bytes();
        first.pop_back();
        blocks.push_back(scratch_store::kept_bytes() - held);
      }
    }
    const std::size_t bytes = n * sizeof(double);
    bool fits = false;
    for (std::size_t b : blocks) fits = fits || (b >= bytes && b <= 2 * bytes);
    const std::size_t held = scratch_store::kept_bytes();
    {
      Scratch<double> a(n);
      EXPECT_TRUE(all_zero(a));
      EXPECT_EQ(scratch_store::kept_blocks() + 1, kept_sizes.size());
      EXPECT_LT(scratch_store::kept_bytes(), held);
    }
    EXPECT_LE(scratch_store::kept_blocks(), kept_sizes.size());
    if (fits)
      EXPECT_EQ(scratch_store::kept_bytes(), held) << "a block that holds the array was not taken";
    else
      EXPECT_LE(scratch_store::kept_bytes(), held + (bytes + kHugePage - 1) / kHugePage * kHugePage);
    { Scratch<double> z(0); EXPECT_EQ(z.size(), 0u); }
  }
}

// Arrays had before a scope opens or given back after it ends, nested scopes,
// and sizes no block can hold.
TEST(ScratchArrays, ScopesAndSizesAtTheirLimits) {
  auto early = std::make_unique<Scratch<double>>(kMB);
  const void* early_block = early->data();
  std::unique_ptr<Scratch<int32_t>> late;
  {
    const ScratchScope outer;
    {
      const ScratchScope inner;
      early.reset();  // had before the scope, given back inside it
      EXPECT_EQ(scratch_store::kept_blocks(), scratch_store::keeps() ? 1u : 0u);
      late = std::make_unique<Scratch<int32_t>>(kMB);  // half of it: takes it
      if (scratch_store::keeps()) EXPECT_EQ(static_cast<const void*>(late->data()), early_block);
      pass({kMB});
    }
    EXPECT_EQ(scratch_store::kept_blocks(), scratch_store::keeps() ? 1u : 0u);
  }
  EXPECT_EQ(scratch_store::kept_blocks(), 0u);
  late.reset();  // given back after the scope: freed
  EXPECT_EQ(scratch_store::kept_blocks(), 0u);
  EXPECT_EQ(scratch_store::kept_bytes(), 0u);
  const ScratchScope scope;
  EXPECT_THROW(Scratch<char>(static_cast<std::size_t>(-1) - 100), std::bad_alloc);
  EXPECT_THROW(Scratch<double>(static_cast<std::size_t>(-1) / 4), std::bad_alloc);
}

TEST(ScratchArrays, AWorkSpanCoversTheWholeArray) {
  Scratch<int32_t> a(kMB / 3);
  const WorkSpan<int32_t> w(a, "scratch");
  EXPECT_EQ(w.data(), a.data());
  EXPECT_EQ(w.size(), static_cast<std::int64_t>(a.size()));
}

}  // namespace

namespace {

// Whether blocks of huge pages can be had here; the store of kept blocks is
// left empty.
bool huge_blocks_to_be_had() {
  const HugeBlock probe = huge_page_block(4 * kMB);
  if (probe.p == nullptr) return false;
  give_huge_block(probe.p);
  release_kept_huge_blocks();
  return true;
}

// Vectors on the huge-page allocator keep their contents as they grow past
// the size from which blocks are aligned for huge pages, and give each block
// back the way it was had (a mismatch stops the sanitizer build).
TEST(HugePageVector, GrowsAcrossTheHugePageSizeAndBack) {
  HugePageVector<int32_t> v;
  for (int32_t k = 0; k < 3 * (1 << 20); ++k) v.push_back(k);  // 12 MB at the end
  for (int32_t k = 0; k < static_cast<int32_t>(v.size()); k += 4099) ASSERT_EQ(v[k], k);
#if defined(__linux__)
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % (std::uintptr_t(2) << 20), 0u);
#endif
  v.resize(100);
  v.shrink_to_fit();
  EXPECT_EQ(v.back(), 99);
  HugePageVector<double> w(kMB, 0.5), x(w);
  EXPECT_EQ(x[kMB - 1], 0.5);
  HugePageVector<double>().swap(w);
  EXPECT_TRUE(w.empty());
}

// Sets the cap on what is kept between fits for one test, and puts the
// library's own back after it.
struct CapFor {
  explicit CapFor(std::size_t bytes) : before(set_kept_memory_cap(bytes)) {}
  ~CapFor() { set_kept_memory_cap(0); }
  std::size_t before;
};

// Large blocks given back serve later ones they hold (not more than twice
// their size), in whole huge pages; never more than the cap stays, and
// memory that is no such block is freed as it is given.
TEST(HugeBlocks, BlocksGivenBackServeLaterOnesUpToTheCap) {
  release_kept_huge_blocks();
  const HugeBlock a = huge_page_block(6 * kMB);
  if (a.p == nullptr) GTEST_SKIP() << "no blocks of huge pages on this system";
  EXPECT_EQ(a.bytes, 6 * kMB);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.p) % kHugePage, 0u);
  static_cast<char*>(a.p)[a.bytes - 1] = 1;
  give_huge_block(a.p);
  if (kSanitizerBuild) {
    EXPECT_EQ(kept_huge_blocks(), 0u);
    return;
  }
  EXPECT_EQ(kept_huge_bytes(), 6 * kMB);
  const HugeBlock larger = huge_page_block(6 * kMB + 1);  // more than it holds
  EXPECT_NE(larger.p, a.p);
  EXPECT_EQ(larger.bytes, 8 * kMB);
  const HugeBlock smaller = huge_page_block(2 * kMB);  // less than half of it
  EXPECT_NE(smaller.p, a.p);
  const HugeBlock fits = huge_page_block(3 * kMB + 1);
  EXPECT_EQ(fits.p, a.p);
  EXPECT_EQ(fits.bytes, 6 * kMB);  // the block whole, as it was had
  // A block handed out again is the caller's to its last byte.
  std::fill(static_cast<char*>(fits.p), static_cast<char*>(fits.p) + fits.bytes, 7);
  EXPECT_EQ(kept_huge_blocks(), 0u);
  for (const HugeBlock& h : {larger, smaller, fits}) give_huge_block(h.p);
  EXPECT_EQ(kept_huge_bytes(), 16 * kMB);
  release_kept_huge_blocks();
  EXPECT_EQ(kept_huge_bytes(), 0u);

  // Past the cap, blocks given back are freed.
  const std::size_t cap = 64 * kMB;
  const CapFor set(cap);
  EXPECT_EQ(kept_memory_cap(), cap);
  std::vector<HugeBlock> many;
  for (std::size_t k = 0; k < cap / (8 * kMB) + 2; ++k) {
    many.push_back(huge_page_block(8 * kMB));
    ASSERT_NE(many.back().p, nullptr);
  }
  for (const HugeBlock& h : many) give_huge_block(h.p);
  EXPECT_EQ(kept_huge_bytes(), cap);
  EXPECT_EQ(kept_huge_blocks(), cap / (8 * kMB));
  void* plain = std::malloc(64);
  give_huge_block(plain);
  give_huge_block(nullptr);
  EXPECT_EQ(kept_huge_bytes(), cap);
  release_kept_huge_blocks();
  EXPECT_EQ(kept_huge_blocks(), 0u);
}

// The cap is the library's most, or a sixteenth of the machine's memory
// where that is less; the tests' cap replaces it until it is cleared.
TEST(HugeBlocks, TheCapIsModestAndCanBeSetForTheTests) {
  const std::size_t own = kept_memory_cap();
  EXPECT_GT(own, 0u);
  EXPECT_LE(own, kKeptMemoryMost);
  EXPECT_EQ(set_kept_memory_cap(5 * kMB), own);
  EXPECT_EQ(kept_memory_cap(), 5 * kMB);
  EXPECT_EQ(set_kept_memory_cap(0), 5 * kMB);
  EXPECT_EQ(kept_memory_cap(), own);
}

// A fit takes the blocks the fit before it left; those it does not take are
// freed when its passes end, while the blocks it gives back itself, taken
// from the store or fresh, stay for the next fit.
TEST(HugeBlocks, BlocksAFitDoesNotTakeGoWhenItEnds) {
  if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds keep no blocks";
  release_kept_huge_blocks();
  if (!huge_blocks_to_be_had()) GTEST_SKIP() << "no blocks of huge pages on this system";
  struct Case {
    const char* what;
    std::vector<std::size_t> before;  // blocks kept before the fit (MB)
    std::vector<std::size_t> taken;   // blocks the fit takes and gives back (MB)
    std::size_t kept_after;           // MB kept after it
  };
  const Case cases[] = {
      {"every block taken again", {6, 8, 12}, {12, 8, 6}, 26},
      {"one block not taken", {6, 8, 12}, {12, 6}, 18},
      {"none taken, a fresh one given", {6, 8}, {20}, 20},
      {"a nested scope ends nothing", {6, 8}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HugeBlock> had;
    for (std::size_t mb : c.before) had.push_back(huge_page_block(mb * kMB));
    for (const HugeBlock& h : had) give_huge_block(h.p);
    ASSERT_EQ(kept_huge_blocks(), c.before.size());
    {
      const ScratchScope fit;
      std::vector<HugeBlock> in_fit;
      for (std::size_t mb : c.taken) in_fit.push_back(huge_page_block(mb * kMB));
      for (const HugeBlock& h : in_fit) give_huge_block(h.p);
      if (c.taken.empty()) {
        // A scope inside the fit's does not end the fit.
        { const ScratchScope inner; }
        EXPECT_EQ(kept_huge_blocks(), c.before.size());
      }
    }
    EXPECT_EQ(kept_huge_bytes(), c.kept_after * kMB);
    release_kept_huge_blocks();
  }
}

// A kept block handed out again for fewer whole pages than it holds gives
// the pages past them back to the system: written by its last holder, they
// would stay resident unread.  The pages it is had for stay as they were,
// and the pages given back read as zeros when the holder reaches them.
TEST(HugeBlocks, ABlockHandedOutForLessGivesBackThePagesPastIt) {
  if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds keep no blocks";
  release_kept_huge_blocks();
  if (!huge_blocks_to_be_had()) GTEST_SKIP() << "no blocks of huge pages on this system";
#if defined(__linux__)
  struct Case {
    std::size_t asked;      // bytes asked for the second time
    std::size_t kept_mb;    // whole MB the holder has as they were
  };
  const Case cases[] = {{5 * kMB, 6}, {4 * kMB + 1, 6}, {8 * kMB, 8}, {4 * kMB, 4}};
  const std::size_t page = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const HugeBlock a = huge_page_block(8 * kMB);
    ASSERT_EQ(a.bytes, 8 * kMB);
    std::memset(a.p, 5, a.bytes);
    give_huge_block(a.p);
    const HugeBlock b = huge_page_block(c.asked);
    ASSERT_EQ(b.p, a.p);
    EXPECT_EQ(b.bytes, 8 * kMB);  // still the caller's to its last byte
    unsigned char* m = static_cast<unsigned char*>(b.p);
    const std::size_t held = c.kept_mb * kMB;
    std::vector<unsigned char> resident(b.bytes / page);
    ASSERT_EQ(mincore(b.p, b.bytes, resident.data()), 0);
    std::size_t in_head = 0, in_tail = 0;
    for (std::size_t k = 0; k < resident.size(); ++k)
      (k * page < held ? in_head : in_tail) += resident[k] & 1;
    EXPECT_EQ(in_head, held / page);
    EXPECT_EQ(in_tail, 0u) << "pages past those asked for stayed resident";
    EXPECT_EQ(std::count(m, m + held, 5), static_cast<std::ptrdiff_t>(held));
    EXPECT_EQ(std::count(m + held, m + b.bytes, 0), static_cast<std::ptrdiff_t>(b.bytes - held));
    std::memset(m, 9, b.bytes);  // the whole block can be written
    give_huge_block(b.p);
    release_kept_huge_blocks();
  }
#else
  GTEST_SKIP() << "Linux only";
#endif
}

// Making room frees the smallest kept block that makes it alone, else the
// largest and then again, so that little more than the room asked for goes.
TEST(HugeBlocks, MakingRoomFreesLittleMoreThanAsked) {
  if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds keep no blocks";
  release_kept_huge_blocks();
  if (!huge_blocks_to_be_had()) GTEST_SKIP() << "no blocks of huge pages on this system";
  struct Case {
    std::size_t room_mb;  // asked for, out of 8 + 16 + 32 kept
    std::size_t left_mb;
    std::size_t blocks_left;
  };
  const Case cases[] = {{0, 56, 3}, {6, 48, 2}, {8, 48, 2}, {10, 40, 2},
                        {20, 24, 2}, {40, 16, 1}, {56, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room_mb);
    std::vector<HugeBlock> had;
    for (std::size_t mb : {16, 8, 32}) had.push_back(huge_page_block(mb * kMB));
    for (const HugeBlock& h : had) give_huge_block(h.p);
    ASSERT_EQ(kept_huge_bytes(), 56 * kMB);
    trim_kept_huge_blocks((56 - c.room_mb) * kMB);
    EXPECT_EQ(kept_huge_bytes(), c.left_mb * kMB);
    EXPECT_EQ(kept_huge_blocks(), c.blocks_left);
    release_kept_huge_blocks();
  }
}

}  // namespace

TEST(KeptWorkspace, TheLastFitsWorkspaceServesTheNextReadingAsZeros) {
  // A workspace given back is kept while the pages it wrote are few enough,
  // and serves a later one it holds (not more than twice as large) with
  // every element zero again: pages written, a page's first and last
  // element, the first and last element of the block.  One too small or too
  // large is not served, and the kept one is freed.
  release_kept_workspace();
  // Every page of the block is read below, which maps it: it is kept all the
  // same, being within the pages kept.
  const std::size_t n = kFreshPagesFrom / sizeof(double) + 123;  // doubles
  auto written = [](std::size_t count) {
    double* p = static_cast<double*>(std::calloc(count, sizeof(double)));
    if (p == nullptr) return p;
    p[0] = 1.0;
    p[count - 1] = 2.0;
    for (std::size_t i = 511; i < count; i += 37 * 512 + 1) p[i] = -3.0;  // page ends, scattered
    for (std::size_t i = 512 * 400; i < 512 * 420; ++i) p[i] = 4.0;         // a run of pages
    return p;
  };
  double* p = written(n);
  ASSERT_NE(p, nullptr);
  if (!keep_workspace(p, n)) {
    std::free(p);
    if (kSanitizerBuild) return;  // nothing is kept there
    GTEST_SKIP() << "the page map cannot be read here";
  }
  EXPECT_EQ(kept_workspace_doubles(), n);
  struct Ask {
    const char* what;
    std::size_t doubles;
    bool served;
  };
  const Ask asks[] = {{"the same size", n, true},
                      {"a little smaller", n - 1000, true},
                      {"half of it", n / 2, true},
                      {"larger", n + 1, false},
                      {"less than half", n / 2 - 1, false}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.what);
    if (kept_workspace_doubles() == 0) {
      double* q = written(n);
      ASSERT_NE(q, nullptr);
      ASSERT_TRUE(keep_workspace(q, n));
    }
    const KeptWorkspace k = take_kept_workspace(a.doubles);
    EXPECT_EQ(k.p != nullptr, a.served);
    EXPECT_EQ(kept_workspace_doubles(), 0u) << "taken, or freed when it does not serve";
    if (k.p == nullptr) continue;
    EXPECT_EQ(k.n, n);
    EXPECT_EQ(std::count(k.p, k.p + k.n, 0.0), static_cast<std::ptrdiff_t>(k.n));
    // Written again and given back, for the next ask.
    std::fill(k.p + 512 * 100, k.p + 512 * 101, 5.0);
    k.p[k.n - 1] = 6.0;
    ASSERT_TRUE(keep_workspace(k.p, k.n));
  }
  // One too small to keep.
  double* small = static_cast<double*>(std::calloc(1024, sizeof(double)));
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(keep_workspace(small, 1024));
  std::free(small);
  release_kept_workspace();
  EXPECT_EQ(kept_workspace_doubles(), 0u);
}

// The pages a workspace wrote share the cap with the blocks kept: it is kept
// while they come to at most the cap, kept blocks being freed to make room
// for them, and blocks given back while it is kept find the room it leaves.
TEST(KeptWorkspace, ItsWrittenPagesShareTheCapWithTheBlocks) {
  if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds keep nothing";
  release_kept_workspace();
  release_kept_huge_blocks();
  if (!huge_blocks_to_be_had()) GTEST_SKIP() << "no blocks of huge pages on this system";
  const CapFor set(48 * kMB);
  const std::size_t n = (64 * kMB) / sizeof(double);
  // A workspace that wrote `mb` megabytes from its second page on.
  auto written = [&](std::size_t mb) {
    double* p = static_cast<double*>(std::calloc(n, sizeof(double)));
    if (p != nullptr) std::fill(p + 512, p + 512 + mb * kMB / sizeof(double), 1.0);
    return p;
  };
  struct Case {
    const char* what;
    std::size_t blocks_mb;  // kept before the workspace is given back, in 8 MB blocks
    std::size_t wrote_mb;
    bool kept;
    std::size_t blocks_then_mb;   // kept once the workspace is
    std::size_t blocks_after_mb;  // kept after a block of 16 MB is given back too
  };
  const Case cases[] = {{"alone, well within", 0, 20, true, 0, 16},
                        {"beside blocks, within", 24, 20, true, 24, 24},
                        {"beside blocks, past the cap", 32, 20, true, 24, 24},
                        {"blocks at the cap already", 48, 1, true, 40, 40},
                        {"alone, near the cap", 0, 44, true, 0, 0},
                        {"alone, past the cap", 0, 50, false, 0, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HugeBlock extra = huge_page_block(16 * kMB);
    ASSERT_NE(extra.p, nullptr);
    std::vector<HugeBlock> had;
    for (std::size_t mb = 0; mb < c.blocks_mb; mb += 8) had.push_back(huge_page_block(8 * kMB));
    for (const HugeBlock& h : had) give_huge_block(h.p);
    ASSERT_EQ(kept_huge_bytes(), c.blocks_mb * kMB);
    double* p = written(c.wrote_mb);
    ASSERT_NE(p, nullptr);
    const bool kept = keep_workspace(p, n);
    if (!kept) std::free(p);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(kept_huge_bytes(), c.blocks_then_mb * kMB);
    if (kept) {
      EXPECT_GE(kept_workspace_bytes(), c.wrote_mb * kMB);
      EXPECT_LE(kept_workspace_bytes(), c.wrote_mb * kMB + 2 * kHugePage);
    } else {
      EXPECT_EQ(kept_workspace_bytes(), 0u);
    }
    // The block given back now keeps within what the workspace leaves.
    give_huge_block(extra.p);
    EXPECT_EQ(kept_huge_bytes(), c.blocks_after_mb * kMB);
    release_kept_workspace();
    release_kept_huge_blocks();
  }
}

// A workspace served again is cleared within its own bounds only: the memory
// on either side of it is left as it was, its own pages read as zeros, and
// so do pages the system took back while it was kept (here dropped by hand).
TEST(KeptWorkspace, ClearingStaysWithinTheBlockAndTakenPagesReadAsZeros) {
  if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds keep nothing";
  release_kept_workspace();
  const std::size_t page = 512;  // doubles
  const std::size_t n = kFreshPagesFrom / sizeof(double) + 3 * page + 5;
  // The workspace lies one page and three doubles into a larger block, so
  // that its first and last pages are shared with the memory around it.
  const std::size_t lead = page + 3, total = lead + n + page;
  double* outer = static_cast<double*>(std::calloc(total, sizeof(double)));
  ASSERT_NE(outer, nullptr);
  double* p = outer + lead;
  std::fill(outer, outer + total, 9.0);
  for (std::size_t i = 0; i < n; i += 3 * page + 1) p[i] = static_cast<double>(i);
  if (!keep_workspace(p, n)) {
    std::free(outer);
    GTEST_SKIP() << "the page map cannot be read here";
  }
#if defined(__linux__) && defined(MADV_DONTNEED)
  // Pages the system takes back read as zeros and are no longer written.
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(p) + 4096 * 10) & ~std::uintptr_t(4095);
  ASSERT_EQ(madvise(reinterpret_cast<void*>(at), 4096 * 4, MADV_DONTNEED), 0);
#endif
  const KeptWorkspace k = take_kept_workspace(n);
  ASSERT_EQ(k.p, p);
  EXPECT_EQ(std::count(p, p + n, 0.0), static_cast<std::ptrdiff_t>(n));
  EXPECT_EQ(std::count(outer, p, 9.0), static_cast<std::ptrdiff_t>(lead)) << "before the block";
  EXPECT_EQ(std::count(p + n, outer + total, 9.0), static_cast<std::ptrdiff_t>(page))
      << "after the block";
  std::free(outer);  // the block is the caller's, inside `outer`
}

// A range is cleared where its pages were written, within its bounds, and
// the pages never written are left unmapped (they read as zeros already):
// an array sized for the most it might hold becomes resident only where it
// is used.
TEST(ZeroWrittenPages, ClearsTheWrittenPagesOnlyAndStaysWithinTheRange) {
#if defined(__linux__)
  const std::size_t page = 4096, pages = 1024;  // 4 MB
  void* m = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
#if defined(MADV_NOHUGEPAGE)
  madvise(m, pages * page, MADV_NOHUGEPAGE);  // residency counted in small pages
#endif
  unsigned char* b = static_cast<unsigned char*>(m);
  // The range starts 100 bytes into the first page and ends 100 bytes
  // before the end of the last: those bytes outside it keep their values.
  const std::size_t lo = 100, hi = pages * page - 100;
  std::memset(b, 7, page);                       // the first page, partly outside
  std::memset(b + (pages - 1) * page, 7, page);  // the last page, partly outside
  for (std::size_t k : {std::size_t(10), std::size_t(11), std::size_t(500)}) b[k * page + 17] = 3;
  zero_written_pages(b + lo, hi - lo);
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(m, pages * page, resident.data()), 0);
  std::size_t held = 0;
  for (unsigned char r : resident) held += r & 1;
  if (!kSanitizerBuild) EXPECT_LE(held, 5u) << "pages never written were mapped";
  EXPECT_EQ(std::count(b, b + lo, 7), static_cast<std::ptrdiff_t>(lo));
  EXPECT_EQ(std::count(b + hi, b + pages * page, 7), static_cast<std::ptrdiff_t>(100));
  EXPECT_EQ(std::count(b + lo, b + hi, 0), static_cast<std::ptrdiff_t>(hi - lo));
  munmap(m, pages * page);
#else
  GTEST_SKIP() << "Linux only";
#endif
  // Small ranges and heap memory: plain clearing.
  std::vector<double> v(1000, 2.5);
  zero_written_pages(v.data(), v.size() * sizeof(double));
  EXPECT_EQ(std::count(v.begin(), v.end(), 0.0), 1000);
}

// Copies of the same values are one copy while both holders keep it; other
// values, or values of another length, get their own; a copy no one holds
// is not handed out again.
TEST(SharedCopies, TheSameValuesShareOneCopy) {
  std::vector<int32_t> a(3000000), b;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int32_t>(i * 7 % 1001);
  b = a;
  SharedInts first = shared_copy(a.data(), a.size());
  SharedInts again = shared_copy(b.data(), b.size());
  EXPECT_EQ(first.get(), again.get());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), first->begin()));
  b[2999999] += 1;
  SharedInts other = shared_copy(b.data(), b.size());
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ((*other)[2999999], b[2999999]);
  SharedInts shorter = shared_copy(a.data(), a.size() - 1);
  EXPECT_NE(shorter.get(), first.get());
  EXPECT_EQ(shorter->size(), a.size() - 1);
  other.reset();
  SharedInts later = shared_copy(b.data(), b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), later->begin()));
  EXPECT_EQ(copy_size(SharedInts()), 0u);
  EXPECT_EQ(copy_data(SharedInts()), nullptr);
}

// A copy whose values are the last ones of a longer range serves as its
// tail: the longest one held, read with a stride too.  A tail stays as it
// was while anyone holds it, though the state that made it lets it go and
// the range changes.
TEST(SharedCopies, AHeldCopyIsTheTailOfALongerRangeItEnds) {
  const std::size_t n = 100000;
  std::vector<int32_t> pairs(2 * n, -1);  // (column, next): the columns at even places
  for (std::size_t i = 0; i < n; ++i) pairs[2 * i] = static_cast<int32_t>(i * 13 % 977);
  auto at = [&](std::size_t i) { return &pairs[2 * i]; };
  SharedInts short_tail = shared_copy(at(n - 1000), 1000, 2);
  SharedInts long_tail = shared_copy(at(n - 40000), 40000, 2);
  SharedInts inside = shared_copy(at(n - 50000), 30000, 2);  // does not reach the end
  EXPECT_EQ(held_tail(at(0), n, 2).get(), long_tail.get());
  EXPECT_EQ(held_tail(at(n - 20000), 20000, 2).get(), short_tail.get());  // none longer than the range
  EXPECT_EQ(held_tail(pairs.data(), 2 * n).get(), nullptr);  // read without the stride
  EXPECT_EQ(held_tail(at(0), 0, 2).get(), nullptr);
  EXPECT_EQ((*long_tail)[0], pairs[2 * (n - 40000)]);
  const std::vector<int32_t> was(long_tail->begin(), long_tail->end());
  SharedInts kept = held_tail(at(0), n, 2);
  long_tail.reset();
  pairs[2 * (n - 1)] += 1;
  SharedInts renewed = shared_copy(at(n - 40000), 40000, 2);
  EXPECT_NE(renewed.get(), kept.get());
  EXPECT_TRUE(std::equal(was.begin(), was.end(), kept->begin()));
  EXPECT_EQ(held_tail(at(0), n, 2).get(), renewed.get());
  for (SharedInts* c : {&kept, &renewed, &short_tail, &inside}) c->reset();
  EXPECT_EQ(held_tail(at(0), n, 2).get(), nullptr);
}

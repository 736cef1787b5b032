// Scratch arrays kept over the passes of a fit: handed out again while a
// scope is open, always zeroed, never more blocks than were in use at once;
// and the vectors whose large blocks take huge pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "services/large_buffer.h"
#include "services/scratch_arrays.h"
#include "work_span.h"

namespace {

constexpr std::size_t kMB = std::size_t(1) << 20;

bool all_zero(const Scratch<double>& a) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != 0.0) return false;
  return true;
}

TEST(ScratchArrays, NothingIsKeptOutsideAScope) {
  {
    Scratch<double> a(kMB);
    EXPECT_TRUE(all_zero(a));
    for (double& x : a) x = 1.5;
  }
  EXPECT_EQ(scratch_store::kept_blocks(), 0u);
  Scratch<double> b(kMB);
  EXPECT_TRUE(all_zero(b));
}

TEST(ScratchArrays, ABlockGivenBackIsHandedOutAgainZeroed) {
  const ScratchScope scope;
  const double* first = nullptr;
  {
    Scratch<double> a(kMB);
    for (double& x : a) x = -2.0;
    first = a.data();
  }
  EXPECT_EQ(scratch_store::kept_blocks(), 1u);
  // The same size, a smaller one and another type all take the same block.
  {
    Scratch<double> a(kMB);
    EXPECT_EQ(a.data(), first);
    EXPECT_TRUE(all_zero(a));
    a[7] = 3.0;
  }
  {
    Scratch<int32_t> a(kMB / 2);
    EXPECT_EQ(static_cast<const void*>(a.data()), static_cast<const void*>(first));
    for (int32_t x : a) ASSERT_EQ(x, 0);
  }
  EXPECT_EQ(scratch_store::kept_blocks(), 1u);
}

TEST(ScratchArrays, SmallArraysAreNotKept) {
  const ScratchScope scope;
  { Scratch<double> a(100); }
  { Scratch<int32_t> a(1000); }
  EXPECT_EQ(scratch_store::kept_blocks(), 0u);
  { Scratch<double> a(0); EXPECT_EQ(a.size(), 0u); }
}

TEST(ScratchArrays, TheSmallestBlockThatHoldsTheArrayIsTaken) {
  const ScratchScope scope;
  const double *small = nullptr, *large = nullptr;
  {
    Scratch<double> a(kMB / 8), b(kMB);
    small = a.data();
    large = b.data();
  }
  Scratch<double> c(kMB / 16);
  EXPECT_EQ(c.data(), small);
  Scratch<double> d(kMB / 8 + 1);  // too large for the small block
  EXPECT_EQ(d.data(), large);
}

// Passes whose arrays grow from pass to pass: a block too small goes when a
// larger one is had, so the store holds no more blocks than a pass had in
// use at once, and every array still reads as zeros.
TEST(ScratchArrays, GrowingPassesKeepNoMoreBlocksThanInUse) {
  const ScratchScope scope;
  const std::vector<std::vector<std::size_t>> passes = {
      {kMB / 4, kMB, kMB / 2},
      {kMB / 4 + 20000, kMB + 20000, kMB / 2},
      {kMB / 2, 2 * kMB, kMB},
      {kMB / 2, 2 * kMB, kMB},
      {3 * kMB},
      {kMB / 4, kMB / 4, kMB / 4, kMB / 4},
  };
  for (const auto& sizes : passes) {
    std::vector<std::unique_ptr<Scratch<double>>> live;
    for (std::size_t n : sizes) {
      live.push_back(std::make_unique<Scratch<double>>(n));
      EXPECT_TRUE(all_zero(*live.back()));
      for (double& x : *live.back()) x = 9.0;
    }
    live.clear();
    EXPECT_LE(scratch_store::kept_blocks(), 4u);
  }
  // Two passes of the same arrays: the second takes only kept blocks.
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t before = scratch_store::kept_bytes();
    {
      Scratch<double> a(kMB), b(kMB / 2), c(2 * kMB);
    }
    if (pass == 1) {
      EXPECT_EQ(scratch_store::kept_bytes(), before);
    }
  }
}

TEST(ScratchArrays, BlocksGoWhenTheOutermostScopeEnds) {
  {
    const ScratchScope outer;
    {
      const ScratchScope inner;
      { Scratch<double> a(kMB); }
    }
    EXPECT_EQ(scratch_store::kept_blocks(), 1u);
    { Scratch<double> a(kMB); }
    EXPECT_EQ(scratch_store::kept_blocks(), 1u);
  }
  EXPECT_EQ(scratch_store::kept_blocks(), 0u);
  EXPECT_EQ(scratch_store::kept_bytes(), 0u);
}

TEST(ScratchArrays, AWorkSpanCoversTheWholeArray) {
  Scratch<int32_t> a(kMB / 3);
  const WorkSpan<int32_t> w(a, "scratch");
  EXPECT_EQ(w.data(), a.data());
  EXPECT_EQ(w.size(), static_cast<std::int64_t>(a.size()));
}

}  // namespace

namespace {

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

}  // namespace

/*
 * Checks two ways of finding covariate values: matching record keys to a table of rows, exactly or
 * to the nearest, and unpacking marker values from a store of 32-bit words. The key matches read
 * their records from the test hooks, while the marker lookups depend on a global layout
 * description that must be set before each group of calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "equations/equations.h"
#include "test_hooks.h"

namespace {

constexpr double kMissing = -1e-37;

// Matches records whose key (column 1) takes `values` against keys 1..4.
std::vector<int32_t> match(bool nearest, const std::vector<double>& values, int32_t& unmatched) {
  // Records live in shared hook state, so they are reset before this call's values are added.
  test_hooks::reset();
  for (double v : values) test_hooks::records().push_back({v});
  const std::vector<double> keys = {1, 2, 3, 4};
  const int32_t n = static_cast<int32_t>(values.size());
  std::vector<int32_t> out(values.size(), -9);
  std::vector<double> dvec(4, 0.0);
  int32_t nux = 4, ncz = 1, lk = 1, one = 1, half = 0;
  const int32_t term[4] = {-24, 1, 0, 1};
  // Both lookups share one signature, so a single argument list serves either.
  auto f = nearest ? sbfzed_ : mbfzed_;
  f(dvec.data(), one, lk, one, out.data(), nullptr, nullptr, n, keys.data(), half, ncz, nux, term,
    term, kMissing, nullptr, "key", 6, unmatched, 3);
  return out;  // reverse record order
}

TEST(CovariateLookup, ExactAndNearestRows) {
  struct Case { double value; int32_t exact, nearest; int counted; };
  // A tiny deviation still matches exactly, a tie such as 2.5 goes to the lower key, and values
  // beyond the ends take the end row. The nearest lookup counts inexact keys as unmatched too; a
  // missing value gives row 0 uncounted.
  const std::vector<Case> cases = {
      {2.00000005, 2, 2, 0}, {2.5, 0, 2, 1}, {2.6, 0, 3, 1}, {1.0, 1, 1, 0}, {4.0, 4, 4, 0},
      {0.2, 0, 1, 1},        {9.0, 0, 4, 1}, {3.4, 0, 3, 1}, {kMissing, 0, 0, 0}};
  for (const auto& c : cases) {
    int32_t u1 = -1, u2 = -1;
    EXPECT_EQ(match(false, {c.value}, u1)[0], c.exact) << c.value;
    EXPECT_EQ(match(true, {c.value}, u2)[0], c.nearest) << c.value;
    EXPECT_EQ(u1, c.counted) << c.value;
    EXPECT_EQ(u2, c.counted) << c.value;
  }
  int32_t u = 0;
  // Read backwards: 2.5 finds no row, 1 finds row 1 and 3 finds row 3.
  EXPECT_EQ(match(false, {3, 1, 2.5}, u), (std::vector<int32_t>{0, 1, 3}));  // reversed
  EXPECT_EQ(u, 1);
}

TEST(CovariateLookup, PackedMarkerStore) {
  markercommon_ = MarkerStore{};
  std::vector<int32_t> store(4, 0);
  EXPECT_EQ(snp_(1, 1, store.data(), store.data()), kMissing);  // empty store
  // Two individuals, 20 markers, 2 bits per value, 16 values per word.
  markercommon_ = MarkerStore{20, 2, 2, 2, 16, 3, 1.0f};
  // Individual 1: marker j at shift 2 (j mod 16); marker 16 at shift 0.
  uint32_t w = 0;
  w |= 0u << 2;   // marker 1: code 0
  w |= 1u << 4;   // marker 2: code 1
  w |= 2u << 6;   // marker 3: code 2
  w |= 3u << 8;   // marker 4: code 3 (missing)
  w |= 2u << 0;   // marker 16: code 2
  store[0] = static_cast<int32_t>(w);
  // Codes 0, 1 and 2 come back as code less 1, and code 3 as missing.
  EXPECT_EQ(snp_(1, 1, store.data(), store.data()), -1.0);
  EXPECT_EQ(snp_(1, 2, store.data(), store.data()), 0.0);
  EXPECT_EQ(snp_(1, 3, store.data(), store.data()), 1.0);
  EXPECT_EQ(snp_(1, 4, store.data(), store.data()), kMissing);
  EXPECT_EQ(snp_(1, 16, store.data(), store.data()), 1.0);
  // Individual 3 of 2 and marker 21 of 20 lie outside the store and read as missing.
  EXPECT_EQ(snp_(3, 1, store.data(), store.data()), kMissing);
  EXPECT_EQ(snp_(1, 21, store.data(), store.data()), kMissing);
  // 32 bits: single-precision reals.
  markercommon_ = MarkerStore{2, 1, 2, 32, 1, 0, 1.0f};
  const float v = 0.25f;
  // With one value per word, marker 2 of individual 1 is the second word; 0.25 is exact in single
  // precision.
  std::memcpy(&store[1], &v, sizeof v);
  EXPECT_EQ(snp_(1, 2, store.data(), store.data()), 0.25);
  // The layout is global, so it is emptied again for later tests.
  markercommon_ = MarkerStore{};
}

}  // namespace

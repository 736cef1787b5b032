#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "services/services.h"

namespace {

// R's order(): record numbers by ascending key, ties in record order.
template <class Less>
std::vector<int32_t> stable_order(int n, Less less) {
  std::vector<int32_t> o(static_cast<std::size_t>(n));
  std::iota(o.begin(), o.end(), 1);
  std::stable_sort(o.begin(), o.end(), less);
  return o;
}

bool is_permutation_of_records(const std::vector<int32_t>& index) {
  std::vector<int32_t> s(index);
  std::sort(s.begin(), s.end());
  for (std::size_t k = 0; k < s.size(); ++k)
    if (s[k] != static_cast<int32_t>(k) + 1) return false;
  return true;
}

// Integer keys of many shapes: random with and without ties, ordered,
// reversed, constant, organ pipe, sawtooth; sizes around the insertion limit.
std::vector<std::pair<std::string, std::vector<int32_t>>> integer_keys() {
  std::vector<std::pair<std::string, std::vector<int32_t>>> out;
  uint32_t state = 7;
  auto next = [&state](uint32_t mod) {
    state = state * 1103515245u + 12345u;
    return static_cast<int32_t>((state >> 8) % mod);
  };
  for (int n : {1, 2, 3, 9, 10, 11, 31, 100, 1000, 20000}) {
    std::vector<int32_t> distinct(static_cast<std::size_t>(n)), ties(distinct.size()),
        ordered(distinct.size()), reversed(distinct.size()), constant(distinct.size(), 4),
        pipe(distinct.size()), saw(distinct.size());
    std::iota(distinct.begin(), distinct.end(), -n / 2);
    for (int k = n - 1; k > 0; --k) std::swap(distinct[k], distinct[next(k + 1)]);
    for (int k = 0; k < n; ++k) {
      ties[k] = next(std::max(2, n / 5));
      ordered[k] = k / 3;
      reversed[k] = n - k;
      pipe[k] = std::min(k, n - k);
      saw[k] = k % 7;
    }
    const std::string s = " n=" + std::to_string(n);
    out.push_back({"distinct" + s, distinct});
    out.push_back({"ties" + s, ties});
    out.push_back({"ordered" + s, ordered});
    out.push_back({"reversed" + s, reversed});
    out.push_back({"constant" + s, constant});
    out.push_back({"organ pipe" + s, pipe});
    out.push_back({"sawtooth" + s, saw});
  }
  return out;
}

// Every member on the same keys: the keys ascend along `index`, and where the
// keys are distinct `index` is R's order().
TEST(Sorting, IndexSortsMatchOrder) {
  for (const auto& [name, key] : integer_keys()) {
    SCOPED_TRACE(name);
    const int n = static_cast<int>(key.size());
    auto less = [&key](int32_t a, int32_t b) { return key[a - 1] < key[b - 1]; };
    const auto expected = stable_order(n, less);
    const bool distinct = std::adjacent_find(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
                            return key[a - 1] == key[b - 1];
                          }) == expected.end();

    std::vector<double> d(key.begin(), key.end());
    std::vector<float> f(key.begin(), key.end());
    std::vector<double> xy, column_major;
    const int lda = 3;
    for (int k = 0; k < n; ++k) {
      xy.push_back(1.0);  // x equal: ordered by y
      xy.push_back(key[k]);
      column_major.push_back(-1.0);
      column_major.push_back(key[k]);  // row 2
      column_major.push_back(5.0);
    }
    std::vector<std::pair<const char*, std::vector<int32_t>>> results;
    std::vector<int32_t> index(static_cast<std::size_t>(n), -9);
    sortix_(n, key.data(), index.data());
    results.push_back({"sortix_", index});
    sortd1_(n, d.data(), index.data());
    results.push_back({"sortd1_", index});
    sortrx_(n, f.data(), index.data());
    results.push_back({"sortrx_", index});
    sortd2_(n, xy.data(), index.data());
    results.push_back({"sortd2_", index});
    sortd3_(n, 2, lda, column_major.data(), index.data());
    results.push_back({"sortd3_", index});
    for (const auto& [routine, got] : results) {
      SCOPED_TRACE(routine);
      ASSERT_TRUE(is_permutation_of_records(got));
      for (int k = 0; k < n; ++k) EXPECT_EQ(key[got[k] - 1], key[expected[k] - 1]);
      if (distinct) {
        EXPECT_EQ(got, expected);
      }
    }
  }
}

TEST(Sorting, SmallCases) {
  std::vector<int32_t> index(4, -9);
  sortix_(0, nullptr, index.data());
  EXPECT_EQ(index[0], -9);
  const int32_t one = 42;
  sortix_(1, &one, index.data());
  EXPECT_EQ(index[0], 1);
  const int32_t three[] = {3, 1, 2};
  sortix_(3, three, index.data());
  EXPECT_EQ(std::vector<int32_t>(index.begin(), index.begin() + 3), (std::vector<int32_t>{2, 3, 1}));
  // Points (0, 1), (5, 0), (1, 1): by y, then x.
  const double points[] = {0, 1, 5, 0, 1, 1};
  sortd2_(3, points, index.data());
  EXPECT_EQ(std::vector<int32_t>(index.begin(), index.begin() + 3), (std::vector<int32_t>{2, 1, 3}));
}

TEST(Sorting, TextKeys) {
  // Fixed-width blank-padded texts compared byte by byte (unsigned).
  const std::vector<std::string> texts = {"pear  ", "apple ", "app   ", "Zebra ", "\xe9t\xe9   ",
                                          "apple!", "      ", "pear  ", "a     ", "b     ",
                                          "ab    ", "aa    "};
  std::string data;
  for (const auto& t : texts) data += t;
  const int n = static_cast<int>(texts.size());
  std::vector<int32_t> index(static_cast<std::size_t>(n));
  sortax_(n, data.data(), 6, index.data());
  auto less = [&](int32_t a, int32_t b) {
    return std::memcmp(texts[a - 1].data(), texts[b - 1].data(), 6) < 0;
  };
  const auto expected = stable_order(n, less);
  ASSERT_TRUE(is_permutation_of_records(index));
  for (int k = 0; k < n; ++k) EXPECT_EQ(texts[index[k] - 1], texts[expected[k] - 1]);
  EXPECT_EQ(texts[index[0] - 1], "      ");
  EXPECT_EQ(texts[index[n - 1] - 1], "\xe9t\xe9   ");
}

TEST(Sorting, WordSequenceKeys) {
  // A record is the sequence of 8-byte words from its start word to the end of
  // `words`.  Words A B A B: 1 ABAB, 2 BAB, 3 AB, 4 B, 5 = 1.  A sequence equal
  // to another up to the end of `words` comes first.
  {
    const char words[] = "AAAAAAAA" "BBBBBBBB" "AAAAAAAA" "BBBBBBBB";
    const int32_t start[] = {1, 2, 3, 4, 1};
    std::vector<int32_t> index(5);
    sortav_(5, words, start, index.data(), 4);
    ASSERT_TRUE(is_permutation_of_records(index));
    EXPECT_EQ(index[0], 3);
    EXPECT_TRUE((index[1] == 1 && index[2] == 5) || (index[1] == 5 && index[2] == 1));
    EXPECT_EQ(index[3], 4);
    EXPECT_EQ(index[4], 2);
  }
  // Bytes are unsigned, the first most significant; the first differing word
  // decides.
  {
    const char words[] = "\xff" "AAAAAAA" "\x01" "AAAAAAA" "AAAAAAAB" "AAAAAAAA";
    const int32_t start[] = {1, 2, 3, 4};
    std::vector<int32_t> index(4);
    sortav_(4, words, start, index.data(), 4);
    EXPECT_EQ(index, (std::vector<int32_t>{2, 4, 3, 1}));
    // A start outside the words is an empty sequence: it comes first.
    const int32_t outside[] = {1, 5, 2};
    std::vector<int32_t> three(3);
    sortav_(3, words, outside, three.data(), 4);
    EXPECT_EQ(three, (std::vector<int32_t>{2, 3, 1}));
  }
}

// keynkey_ gives order(order(key)); ordered keys give the identity at once.
TEST(Sorting, Ranks) {
  for (const auto& [name, key] : integer_keys()) {
    SCOPED_TRACE(name);
    const int n = static_cast<int>(key.size());
    std::vector<int32_t> rank(static_cast<std::size_t>(n), -9);
    keynkey_(key.data(), rank.data(), n);
    ASSERT_TRUE(is_permutation_of_records(rank));
    // Position rank(i) holds record i; along the positions the keys ascend.
    std::vector<int32_t> at(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) at[rank[i - 1] - 1] = i;
    for (int p = 1; p < n; ++p) EXPECT_LE(key[at[p - 1] - 1], key[at[p] - 1]);
    if (std::is_sorted(key.begin(), key.end())) {
      for (int i = 0; i < n; ++i) EXPECT_EQ(rank[i], i + 1);
    }
    auto less = [&key](int32_t a, int32_t b) { return key[a - 1] < key[b - 1]; };
    const auto order = stable_order(n, less);
    std::set<int32_t> distinct(key.begin(), key.end());
    if (static_cast<int>(distinct.size()) == n) {
      std::vector<int32_t> expected(static_cast<std::size_t>(n));
      for (int p = 1; p <= n; ++p) expected[order[p - 1] - 1] = p;  // order(order(key))
      EXPECT_EQ(rank, expected);
    }
  }
  const int32_t key[] = {3, 1, 2};
  std::vector<int32_t> rank(3);
  keynkey_(key, rank.data(), 3);
  EXPECT_EQ(rank, (std::vector<int32_t>{3, 1, 2}));
  std::vector<int32_t> untouched = {-1};
  keynkey_(key, untouched.data(), 0);
  EXPECT_EQ(untouched[0], -1);
}

}  // namespace

// Missing-trait pattern table: pattern codes, count words and pattern numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "structures/structures.h"

namespace {

constexpr double M = -1e-37;  // missing

struct Table {
  int32_t necode = -1;
  std::vector<int32_t> patno;
  std::vector<int64_t> entries;  // 5 words per entry, entry 1 first
  double top_word = 1.0;
  int32_t rc = -1;
};

// Responses by record (ntrt values each); sections given by their record
// counts and structure links.
// rows: the section's data rows when not records x ntrt; room: the room of
// the pattern numbers when not the number of records (-1 for either: the
// default).  The pattern-number array carries one sentinel word beyond room.
Table build(int32_t ntrt, const std::vector<double>& y, const std::vector<int32_t>& records,
            const std::vector<int32_t>& links, int32_t rows = -1, int64_t room = -1) {
  const int32_t nrow = static_cast<int32_t>(y.size());
  // Design rows of 2 words: the response, then a filler.
  std::vector<double> yv(2 * nrow, 9.0);
  std::vector<int32_t> key(nrow);
  for (int32_t r = 0; r < nrow; ++r) {
    yv[2 * r] = y[r];
    key[r] = 2 * r;
  }
  std::vector<int32_t> nrsect;
  for (std::size_t s = 0; s < records.size(); ++s)
    nrsect.insert(nrsect.end(), {rows >= 0 ? rows : records[s] * ntrt, 0, links[s]});
  std::vector<double> x(200, 7.0);
  const int64_t top = 150;
  Table t;
  const int64_t nrec = room >= 0 ? room : (nrow + ntrt - 1) / ntrt;
  t.patno.assign(static_cast<std::size_t>(nrec) + 1, -1);
  const double dpmv = M;
  const int32_t nsect = static_cast<int32_t>(records.size());
  const int64_t nrows = nrow;
  t.rc = k7vemv_(yv.data(), key.data(), nullptr, ntrt, x.data(), top, t.necode, t.patno.data(),
                 dpmv, nsect, nrsect.data(), nrows, nrec);
  EXPECT_EQ(t.patno.back(), -1) << "a pattern number written past the room";
  t.patno.pop_back();
  t.top_word = x[top - 1];
  for (int64_t w = top - 5 * t.necode + 1; w <= top; ++w) {
    int64_t v;
    std::memcpy(&v, &x[w - 1], sizeof v);
    t.entries.push_back(v);
  }
  return t;
}

TEST(MissingPatterns, WorkedExample) {
  const Table t = build(3, {1, 1, 1, 1, M, 1, 1, 1, 1, M, M, M, M, 1, 1, 1, M, 1}, {6}, {7});
  EXPECT_EQ(t.rc, 0);
  ASSERT_EQ(t.necode, 3);
  const int64_t codes[3] = {7, 5, 3}, counts[3] = {80000002, 80000002, 80000001};
  for (int e = 0; e < 3; ++e) {
    EXPECT_EQ(t.entries[5 * e], codes[e]) << e;
    EXPECT_EQ(t.entries[5 * e + 1], counts[e]) << e;
    EXPECT_EQ(t.entries[5 * e + 3], 0);
    EXPECT_EQ(t.entries[5 * e + 4], 0);
  }
  EXPECT_EQ(t.patno, (std::vector<int32_t>{1, 2, 1, 0, 3, 2}));
}

TEST(MissingPatterns, SectionsTraitsAndCodes) {
  // The same pattern in two sections gives two entries; numbers continue.
  Table t = build(2, {1, 1, M, 1, 1, 1, 1, M}, {2, 2}, {1, 4});
  ASSERT_EQ(t.necode, 4);
  EXPECT_EQ(t.patno, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(t.entries[0], 3);
  EXPECT_EQ(t.entries[1], 20000001);
  EXPECT_EQ(t.entries[10], 3);
  EXPECT_EQ(t.entries[11], 50000001);
  // Two traits: (y, y), (missing, y), (y, missing) have codes 3, 1, 2.
  t = build(2, {1, 1, M, 1, 1, M}, {3}, {1});
  ASSERT_EQ(t.necode, 3);
  EXPECT_EQ(t.entries[0], 3);
  EXPECT_EQ(t.entries[5], 1);
  EXPECT_EQ(t.entries[10], 2);
  // One trait: the table stays empty and x(T) is 0.
  t = build(1, {1, M, 1}, {3}, {1});
  EXPECT_EQ(t.necode, 0);
  EXPECT_EQ(t.top_word, 0.0);
}

TEST(MissingPatterns, BoundsOfTheDataAndOfThePatternNumbers) {
  // A last record cut short: its row past the end of the data is a missing
  // trait (pattern (y, missing), code 2), nothing beyond the data is read.
  Table t = build(2, {1, 1, 1}, {2}, {1}, 3);
  EXPECT_EQ(t.rc, 0);
  ASSERT_EQ(t.necode, 2);
  EXPECT_EQ(t.entries[0], 3);
  EXPECT_EQ(t.entries[5], 2);
  EXPECT_EQ(t.patno, (std::vector<int32_t>{1, 2}));
  // Pattern numbers that outnumber their room end the build with 6 before
  // the write.
  t = build(2, {1, 1, M, 1, 1, M}, {3}, {1}, -1, 2);
  EXPECT_EQ(t.rc, 6);
  EXPECT_EQ(t.patno, (std::vector<int32_t>{1, 2}));
}

}  // namespace

TEST(MissingPatterns, EntriesBelongToTheSectionsTraitStructure) {
  // Sections of three components: structure 1 the units, 2 a 1 x 1 identity,
  // 3 the trait matrix; the second section's trait matrix is structure 6.
  std::vector<int32_t> struc(6 * 16, 0);
  auto set = [&](int32_t k, int32_t order, int32_t npar, int32_t cls) {
    struc[16 * (k - 1)] = order;
    struc[16 * (k - 1) + 1] = npar;
    struc[16 * (k - 1) + 2] = cls;
  };
  set(1, 10, 0, 0), set(2, 1, 0, 0), set(3, 2, 3, 9);
  set(4, 10, 0, 0), set(5, 1, 0, 0), set(6, 2, 3, 9);
  const int32_t lstruc = 16, nstruc = 6, nspat = 3, ntrt = 2, necode = 3;
  EXPECT_EQ(mv_trait_structure(struc.data(), lstruc, nstruc, 1, nspat, ntrt), 3);
  EXPECT_EQ(mv_trait_structure(struc.data(), lstruc, nstruc, 4, nspat, ntrt), 6);
  // The table as the classification links it: the first structure + 1.
  std::vector<int64_t> e = {3, 20000004, 0, 0, 0, 2, 20000001, 0, 0, 0, 3, 50000005, 0, 0, 0};
  mv_pattern_owners(e.data(), necode, struc.data(), lstruc, nstruc, nspat, ntrt);
  EXPECT_EQ(e[1], 30000004);
  EXPECT_EQ(e[6], 30000001);
  EXPECT_EQ(e[11], 60000005);
  // A section without a trait structure keeps its link.
  set(6, 2, 0, 0);
  e[11] = 50000005;
  mv_pattern_owners(e.data(), necode, struc.data(), lstruc, nstruc, nspat, ntrt);
  EXPECT_EQ(e[11], 50000005);
}

// Engine tests of k7vaig_: the cell store, its capacity check, the genetic
// group texts (queue and unit 7) and the faults that the R layer cannot see
// directly.  Numerical agreement with the tabular method is tested from R.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "hooks.h"
#include "pedigree/pedigree.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

struct Options {
  int64_t lenai = -1;  // default 5 * nan
  int32_t ngrp = 0;
  double grpOffset = 0.0;
  int32_t debug = 0;
};

struct Result {
  int32_t ifault = 0, linv = 0;
  double det = 0.0;
  std::vector<std::tuple<int, int, double>> triplets;
  std::vector<double> F;
  std::vector<int32_t> cells;  // including guard cells past lenai
  std::vector<double> values;
};

constexpr int kGuard = 8;

Result run(const std::vector<int32_t>& pmat, const Options& o = {}) {
  const int32_t nan = static_cast<int32_t>(pmat.size() / 2);
  const int64_t lenai = o.lenai >= 0 ? o.lenai : 5 * static_cast<int64_t>(nan);
  Result r;
  r.cells.assign(static_cast<std::size_t>(2 * (lenai + kGuard)), -77);
  r.values.assign(static_cast<std::size_t>(lenai + kGuard), -77.0);
  for (int64_t c = 0; c < lenai; ++c) r.values[static_cast<std::size_t>(c)] = 0.0;
  std::vector<double> fgsx(nan, 0.0), work(3 * static_cast<std::size_t>(nan) + 1, 0.0);
  std::vector<int32_t> iwork(3 * static_cast<std::size_t>(nan) + 1, 0), sex(nan, 0);
  r.F.assign(static_cast<std::size_t>(nan) + 1, 0.0);
  const double pself = 0.0, dib = 0.0;
  const int32_t zero = 0, method = 1;
  k7vaig_(r.cells.data(), r.values.data(), lenai, nan, r.linv, r.det, pself, zero, zero, dib,
          zero, zero, method, pmat.data(), o.ngrp, o.grpOffset, fgsx.data(), work.data(),
          r.F.data(), work.data() + nan, work.data() + 2 * nan, iwork.data(), iwork.data(),
          iwork.data() + nan, sex.data(), o.debug, r.ifault);
  if (r.ifault == 0)
    for (int row = 1; row <= nan; ++row)
      for (int c = row; c != 0; c = r.cells[static_cast<std::size_t>(2 * (c - 1) + 1)])
        r.triplets.emplace_back(row, r.cells[static_cast<std::size_t>(2 * (c - 1))],
                                r.values[static_cast<std::size_t>(c - 1)]);
  return r;
}

std::string queued(int slot) {
  std::string t(k7vxer_.text[slot], MessageQueue::kWidth);
  t.erase(t.find_last_not_of(' ') + 1);
  return t;
}

void clear_queue() {
  const int32_t zero = 0;
  k7vcormsg_("", zero, 0);
  test_hooks::reset();
}

TEST(RelationshipInverse, TwoFoundersAndTheirOffspring) {
  const Result r = run({0, 0, 0, 0, 1, 2});
  ASSERT_EQ(r.ifault, 0);
  const std::vector<std::tuple<int, int, double>> want = {
      {1, 1, 1.5}, {2, 1, 0.5}, {2, 2, 1.5}, {3, 1, -1.0}, {3, 2, -1.0}, {3, 3, 2.0}};
  EXPECT_EQ(r.triplets, want);
  EXPECT_EQ(r.linv, 6);
  EXPECT_DOUBLE_EQ(r.det, std::log(0.5));
  EXPECT_EQ(r.F[0], -1.0);
}

// Offspring of unrelated founders (d = 1 for founders, 0.5 for offspring):
// the store that k7vaig_ builds must be cell for cell the one that k7vllin_
// builds by walking every row from its head, whatever the order in which a
// parent meets its mates (ascending, descending, mixed, repeated, before and
// after its own row number).
TEST(RelationshipInverse, StoreMatchesRowWalkingInsertion) {
  const std::vector<std::vector<int32_t>> pedigrees = {
      // founders 1..6; sire 6 with dams 1, 3, 2, 5, 4, 1, 3; sire 2 with 5, 1
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 1, 6, 3, 6, 2, 6, 5, 6, 4, 6, 1, 6, 3, 2, 5, 1, 2},
      // founders 1..4; descending mates of 1, then one parent known only
      {0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 1, 3, 1, 2, 0, 4, 3, 0, 4, 1, 4, 2},
  };
  for (const auto& pmat : pedigrees) {
    const int32_t nan = static_cast<int32_t>(pmat.size() / 2);
    bool founders_only = true;  // parents of every offspring are founders
    for (int32_t i = 1; i <= nan; ++i)
      for (int k = 0; k < 2; ++k) {
        const int32_t p = pmat[static_cast<std::size_t>(2 * (i - 1) + k)];
        if (p > 0 && (pmat[static_cast<std::size_t>(2 * (p - 1))] != 0 || pmat[static_cast<std::size_t>(2 * (p - 1) + 1)] != 0))
          founders_only = false;
      }
    ASSERT_TRUE(founders_only);
    const Result r = run(pmat);
    ASSERT_EQ(r.ifault, 0);

    const int64_t lenai = 5 * static_cast<int64_t>(nan);
    std::vector<int32_t> cells(static_cast<std::size_t>(2 * lenai), 0);
    std::vector<double> values(static_cast<std::size_t>(lenai), 0.0);
    int64_t ncell = nan;
    const double PR[2] = {0.5, 0.5};
    const int32_t zero = 0;
    for (int32_t i = 1; i <= nan; ++i) {
      const int32_t p1 = pmat[static_cast<std::size_t>(2 * (i - 1))];
      const int32_t p2 = pmat[static_cast<std::size_t>(2 * (i - 1) + 1)];
      cells[static_cast<std::size_t>(2 * (i - 1))] = i;
      cells[static_cast<std::size_t>(2 * (i - 1) + 1)] = 0;
      const int known = (p1 > 0) + (p2 > 0);
      const double d = known == 2 ? 0.5 : known == 1 ? 0.75 : 1.0;
      k7vllin_(values.data(), cells.data(), lenai, ncell, i, p1, p2, PR, 1.0 / d, zero);
    }
    ASSERT_EQ(r.linv, ncell);
    for (int64_t c = 0; c < ncell; ++c) {
      EXPECT_EQ(r.cells[static_cast<std::size_t>(2 * c)], cells[static_cast<std::size_t>(2 * c)]) << c;
      EXPECT_EQ(r.cells[static_cast<std::size_t>(2 * c + 1)], cells[static_cast<std::size_t>(2 * c + 1)]) << c;
      EXPECT_EQ(r.values[static_cast<std::size_t>(c)], values[static_cast<std::size_t>(c)]) << c;
    }
  }
}

TEST(RelationshipInverse, RowsAndFaultsTable) {
  struct Case {
    const char* what;
    std::vector<int32_t> pmat;
    Options opt;
    int32_t ifault;
  };
  const std::vector<Case> cases = {
      // each offspring of two parents needs up to 3 new cells: 3 heads + 3 fit 6
      {"store exactly large enough", {0, 0, 0, 0, 1, 2}, {6}, 0},
      {"store full before row 3", {0, 0, 0, 0, 1, 2}, {5}, 3},
      {"parent after its offspring", {0, 0, 3, 0, 0, 0}, {}, 2},
      {"negative parent code", {0, 0, -1, 0}, {}, 2},
      {"parent code beyond the rows", {0, 0, 0, 0, 9, 1}, {}, 3},
      {"group row as first parent missing", {0, 0, 0, 1}, {-1, 1, 1.0}, 2},
      {"more groups than rows", {0, 0}, {-1, 2, 1.0}, 1},
  };
  for (const Case& c : cases) {
    const Result r = run(c.pmat, c.opt);
    EXPECT_EQ(r.ifault, c.ifault) << c.what;
    const int64_t lenai = c.opt.lenai >= 0 ? c.opt.lenai : 5 * static_cast<int64_t>(c.pmat.size() / 2);
    for (int64_t g = lenai; g < lenai + kGuard; ++g) {  // nothing written past lenai
      EXPECT_EQ(r.values[static_cast<std::size_t>(g)], -77.0) << c.what;
      EXPECT_EQ(r.cells[static_cast<std::size_t>(2 * g)], -77) << c.what;
    }
  }
}

TEST(RelationshipInverse, EmptyGroupBecomesAConstraint) {
  clear_queue();
  // groups 1..4; 3 is empty after groups 1, 2 (constraint), 4 is empty right
  // after it (note only)
  const Result r = run({0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 5, 6}, {-1, 4, 0.0});
  ASSERT_EQ(r.ifault, 0);
  std::vector<std::tuple<int, int, double>> row3, row4;
  for (const auto& t : r.triplets) {
    if (std::get<0>(t) == 3) row3.push_back(t);
    if (std::get<0>(t) == 4) row4.push_back(t);
  }
  EXPECT_EQ(row3, (std::vector<std::tuple<int, int, double>>{{3, 1, 1.0}, {3, 2, 1.0}, {3, 3, 0.0}}));
  EXPECT_EQ(row4, (std::vector<std::tuple<int, int, double>>{{4, 4, 0.0}}));
  EXPECT_EQ(queued(0), " Empty Genetic Group 03 generated a Constraint");
  EXPECT_EQ(k7vxer_.level[0], 2);
  EXPECT_EQ(queued(1), " Empty Genetic Group 04");
  EXPECT_EQ(k7vxer_.level[1], 1);
  EXPECT_EQ(r.F[1], -1.0);
}

TEST(RelationshipInverse, ProgenyOfTwoGroupsIsReported) {
  clear_queue();
  const Result r = run({0, 0, 0, 0, 1, 2, 1, 2}, {-1, 2, 0.0});
  ASSERT_EQ(r.ifault, 0);
  EXPECT_EQ(queued(0), "Possible error in genetic group pedigree.");
  EXPECT_EQ(test_hooks::console(), "      2 direct progeny of groups 1 and 2\n");
  // with an offset the group rows only get their diagonal and nothing is said
  clear_queue();
  const Result s = run({0, 0, 0, 0, 1, 2, 1, 2}, {-1, 2, 2.0});
  EXPECT_EQ(k7verrlev_(1), 0);
  EXPECT_DOUBLE_EQ(s.det, -2.0 * std::log(2.0));
  EXPECT_EQ(std::get<2>(s.triplets[0]), 2.0 + 0.5);  // offset + 2 progeny x 1/4
}

TEST(RelationshipInverse, DebugLineOnUnit19) {
  clear_queue();
  Options o;
  o.debug = 1;
  run({0, 0, 0, 0, 1, 2}, o);
  EXPECT_EQ(test_hooks::console(), " K7VAIG 15 #IDs= 3 0 0 0 0 1 Group= 0  Xlink= 0\n");
  clear_queue();
  o.debug = 2;
  run({0, 0, 0, 0, 1, 2}, o);
  EXPECT_EQ(test_hooks::console(), "");
}

}  // namespace

TEST(RelationshipInverse, AnInterruptEndsTheInverseWithTheInterruptFault) {
  // Founders, then offspring of known parents (full sibs and half sibs),
  // whose inbreeding waits for the sire blocks.
  std::vector<int32_t> pmat;
  for (int i = 1; i <= 200; ++i) {
    const int32_t s = i <= 20 ? 0 : 1 + (i * 7) % 10, d = i <= 20 ? 0 : 11 + (i * 3) % 9;
    pmat.push_back(s);
    pmat.push_back(d);
  }
  test_hooks::reset();
  Result whole = run(pmat);
  EXPECT_EQ(whole.ifault, 0);
  EXPECT_GT(test_hooks::polls(), 0);
  for (long after : {0L, 3L}) {
    test_hooks::interrupt_after(after);
    Result r = run(pmat);
    EXPECT_EQ(r.ifault, kInterruptFault) << after;
  }
  test_hooks::reset();
  Result again = run(pmat);
  EXPECT_EQ(again.ifault, 0);
  EXPECT_EQ(again.triplets, whole.triplets);
}

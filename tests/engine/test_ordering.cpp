// Ordering the equations: the order is a permutation with the equations
// ordered last at the bottom, codes without a method of their own fall back
// to the default method, and on grid, nested and pedigree patterns the fill
// of the ordered elimination is compared with the natural order and with an
// approximate-minimum-degree order from R (data/ordering_patterns.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"

using eqtest::Case;
using eqtest::System;

namespace {

const std::vector<Case>& patterns() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/ordering_patterns.txt");
  return all;
}

// A system with the response as its only dense equation and the pattern's
// equations i as sparse equations i + 1: off-diagonals -1, diagonals
// degree + 1, right-hand sides cycling through 1, 2, 3.
System pattern_system(const Case& c, int64_t extent) {
  const int32_t n = static_cast<int32_t>(c.num("n"));
  const auto& I = c["i"];
  const auto& J = c["j"];
  std::vector<std::vector<int32_t>> lower(n + 1);
  std::vector<int32_t> degree(n + 1, 0);
  for (size_t k = 0; k < I.size(); ++k) {
    const int32_t i = static_cast<int32_t>(I[k]), j = static_cast<int32_t>(J[k]);
    lower[i].push_back(j);
    ++degree[i];
    ++degree[j];
  }
  System s;
  s.nfact = 1;
  s.nlfact = {n};
  s.tyfact = {0};
  if (!s.prepare(n + 1, 1, extent)) return s;
  s.table();
  double* values = s.values();
  int32_t* links = s.links();
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t h = i;  // header node of equation i + 1
    values[h - 1] = 1.0 + i % 3;
    std::sort(lower[i].begin(), lower[i].end());
    int64_t last = h;
    for (int32_t j : lower[i]) {
      k7vlld_(values, links, s.LX, last, j + 1, -1.0);
      last = s.LX;
    }
    k7vlld_(values, links, s.LX, last, i + 1, degree[i] + 1.0);
  }
  s.ssp()[0] = 100.0;
  return s;
}

// Elements on the pivot-row stack besides the right-hand sides: the
// non-zeros of the factor.
int64_t fill_of(System& s) {
  const int64_t top = s.links()[2 * (s.NCAP - s.neq + s.neqd - 1) + 1];
  return s.NCAP - top - (s.neq - s.neqd);
}

bool is_permutation(const System& s) {
  std::vector<int32_t> seen(s.neq + 1, 0);
  for (int32_t p = 1; p <= s.neq; ++p) {
    const int32_t e = s.eqtable[2 * (p - 1) + 1];
    if (e < 1 || e > s.neq || seen[e]++) return false;
  }
  return true;
}

}  // namespace

TEST(Ordering, FillIsNoWorseThanNaturalAndNearMinimumDegree) {
  for (const Case& c : patterns()) {
    SCOPED_TRACE(c.name);
    const int64_t extent = 4 * static_cast<int64_t>(c.num("nnz_natural")) + 200000;
    System natural = pattern_system(c, extent);
    natural.absorb();
    ASSERT_EQ(natural.ifault, 0);
    const int64_t fill_natural = fill_of(natural);
    // Multipliers below 1e-18 make no fill, so the natural order may fill
    // a little less than the symbolic count.
    EXPECT_LE(fill_natural, static_cast<int64_t>(c.num("nnz_natural")));
    EXPECT_GE(fill_natural, 0.9 * c.num("nnz_natural"));

    System ordered = pattern_system(c, extent);
    ordered.order(3);
    ASSERT_EQ(ordered.ifault, 0);
    ASSERT_TRUE(is_permutation(ordered));
    ordered.absorb();
    ASSERT_EQ(ordered.ifault, 0);
    const int64_t fill = fill_of(ordered);
    const double amd = c.num("nnz_amd");
    EXPECT_LE(fill, fill_natural);
    EXPECT_LE(fill, 1.5 * amd);
    std::printf("  fill %-9s n=%6d natural=%9lld ordered=%8lld amd=%8.0f ratio=%.3f\n",
                c.name.c_str(), natural.neq - 1, (long long)fill_natural, (long long)fill, amd,
                fill / amd);
    EXPECT_NEAR(ordered.det, natural.det, 1e-9 * std::fabs(natural.det));
    EXPECT_NEAR(ordered.rss(), natural.rss(), 1e-9 * std::fabs(natural.rss()));
    for (int32_t e = 2; e <= natural.neq; ++e)
      EXPECT_NEAR(ordered.soln[e - 1], natural.soln[e - 1],
                  1e-9 * std::max(1.0, std::fabs(natural.soln[e - 1])));
  }
}

TEST(Ordering, TightStoreCompactsOrFaultsButNeverWritesPastIt) {
  const Case& c = patterns().front();
  System reference = pattern_system(c, 4000000);
  reference.order(3);
  ASSERT_EQ(reference.ifault, 0);
  const std::vector<int32_t> order = reference.eqtable;
  reference.absorb();
  ASSERT_EQ(reference.ifault, 0);
  int ok = 0, faults = 0;
  for (int64_t extent : {40000, 60000, 80000, 100000, 130000, 170000, 240000}) {
    SCOPED_TRACE("extent " + std::to_string(extent));
    System s = pattern_system(c, extent);
    s.eqtable = order;
    s.absorb();
    EXPECT_TRUE(s.guards_intact());
    if (s.ifault == 0) {
      ++ok;
      EXPECT_NEAR(s.rss(), reference.rss(), 1e-9 * std::fabs(reference.rss()));
      EXPECT_NEAR(s.det, reference.det, 1e-9 * std::fabs(reference.det));
    } else {
      ++faults;
      const int32_t f = s.ifault;
      EXPECT_TRUE(f == 495 || f == 1163 || f == 1164 || f == 6 || f > 100000) << f;
    }
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(faults, 0);
}

TEST(Ordering, EquationsOrderedLastGoToTheBottomInListOrder) {
  const Case& c = patterns()[1];
  for (int32_t method : {0, 1, 3}) {
    SCOPED_TRACE("method " + std::to_string(method));
    System s = pattern_system(c, 4000000);
    std::vector<int32_t> work(4 * s.neq + 4);
    const int32_t high[] = {40, 7, 1000, 7};  // 7 listed twice
    const int32_t nhigh = 4, nest[3] = {0, 0, 0}, zero = 0, unit = 19;
    order_equations(s.ssp(), s.links(), s.NCAP, s.LSSP, s.LX, s.neqd, s.neq,
                    s.nlfact.data(), s.nfact, s.tyfact.data(), nullptr, 16, zero, nhigh,
                    high, method, zero, nest, zero, unit, s.eqtable.data(), work.data(),
                    s.ifault);
    ASSERT_EQ(s.ifault, 0);
    ASSERT_TRUE(is_permutation(s));
    EXPECT_EQ(s.eqtable[2 * s.neqd + 1], 40);      // position neqd + 1
    EXPECT_EQ(s.eqtable[2 * (s.neqd + 1) + 1], 7);
    EXPECT_EQ(s.eqtable[2 * (s.neqd + 2) + 1], 1000);
    if (method == 0) {  // nothing else moves
      EXPECT_EQ(s.eqtable[2 * (s.neq - 1) + 1], s.neq);
    }
    s.absorb();
    EXPECT_EQ(s.ifault, 0);
  }
}

TEST(Ordering, EmptyRowsGoToTheTop) {
  Case c;
  c.name = "with-empty";
  c.v["n"] = {6};
  c.v["i"] = {2, 3, 5};
  c.v["j"] = {1, 2, 3};
  System s = pattern_system(c, 10000);
  // Empty the rows of equations 5 and 7 (pattern equations 4 and 6).
  s.links()[2 * (4 - 1) + 1] = -1;
  s.links()[2 * (6 - 1) + 1] = -1;
  s.order(3);
  ASSERT_EQ(s.ifault, 0);
  ASSERT_TRUE(is_permutation(s));
  EXPECT_EQ(s.eqtable[2 * (s.neq - 2) + 1], 5);
  EXPECT_EQ(s.eqtable[2 * (s.neq - 1) + 1], 7);
}

TEST(Ordering, CodesWithoutAMethodUseTheDefault) {
  struct Row {
    int32_t isort;
    bool reorder;
    int32_t method;
  };
  const Row rows[] = {{-1, false, -1}, {-5, false, -1}, {-1, true, kDefaultEqorder},
                      {0, false, 0},   {1, false, 1},   {2, false, 2},
                      {3, true, 3},    {4, false, kDefaultEqorder},
                      {7, false, kDefaultEqorder},  {10, false, kDefaultEqorder},
                      {11, false, kDefaultEqorder}, {25, false, kDefaultEqorder}};
  for (const Row& r : rows)
    EXPECT_EQ(eqorder_method(r.isort, r.reorder), r.method) << r.isort << " " << r.reorder;
}

TEST(Ordering, NoRoomForTheListsIsTheWorkspaceFault) {
  const Case& c = patterns()[1];
  System s = pattern_system(c, 30000);  // the formed rows fill most of it
  ASSERT_GT(s.LX, 0);
  s.order(3);
  EXPECT_EQ(s.ifault, 6);
  EXPECT_TRUE(s.guards_intact());
}

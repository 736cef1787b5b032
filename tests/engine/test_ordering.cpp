// Ordering the equations: the order is a permutation with the equations
// ordered last at the bottom, codes without a method of their own fall back
// to the default method, and on grid, nested and pedigree patterns the fill
// of the ordered elimination is compared with the natural order and with an
// approximate-minimum-degree order from R (data/ordering_patterns.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"
#include "equations/ordering_detail.h"
#include "hooks.h"
#include "kernel_width.h"
#include "ordering_fixtures.h"
#include "test_hooks.h"

using eqtest::Case;
using eqtest::System;

namespace {

const std::vector<Case>& patterns() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/ordering_patterns.txt");
  return all;
}

// The system of a pattern case (system_of_pattern).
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
  return system_of_pattern(n, std::move(lower), degree, extent);
}

// Elements on the pivot-row stack besides the right-hand sides: the
// non-zeros of the factor.
int64_t fill_of(System& s) {
  const int64_t top = s.links()[2 * (s.NCAP - s.neq + s.neqd - 1) + 1];
  return s.NCAP - top - (s.neq - s.neqd);
}

// An ordered system absorbs to the natural order's determinant and residual
// sum of squares and, when asked, to its solutions.
void expect_natural_results(const System& s, const System& natural, bool solutions = false) {
  EXPECT_NEAR(s.det, natural.det, 1e-9 * std::fabs(natural.det));
  EXPECT_NEAR(s.rss(), natural.rss(), 1e-9 * std::fabs(natural.rss()));
  if (!solutions) return;
  for (int32_t e = 2; e <= natural.neq; ++e)
    EXPECT_NEAR(s.soln[e - 1], natural.soln[e - 1],
                1e-9 * std::max(1.0, std::fabs(natural.soln[e - 1])));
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
  // Largest fill relative to the approximate-minimum-degree order, per
  // pattern and method code.  On the regular grid codes 1 and 3 settle most
  // ties at the count threshold by the next-best search, which must not
  // trade the row at the threshold for a bigger one (a dense remainder of
  // about 2.2 times the reference when it did); code 2 takes the first
  // acceptable row.
  struct Bound {
    const char* pattern;
    int32_t method;
    double factor;
  };
  const Bound bounds[] = {{"grid", 1, 1.5},      {"grid", 2, 1.5},     {"grid", 3, 1.5},
                          {"nested", 1, 1.5},    {"nested", 2, 1.5},   {"nested", 3, 1.5},
                          {"pedigree", 1, 1.5},  {"pedigree", 2, 1.5}, {"pedigree", 3, 1.5}};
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
    for (const Bound& b : bounds) {
      if (c.name != b.pattern) continue;
      SCOPED_TRACE("method " + std::to_string(b.method));
      System ordered = pattern_system(c, extent);
      ordered.order(b.method);
      ASSERT_EQ(ordered.ifault, 0);
      ASSERT_TRUE(is_permutation(ordered));
      ordered.absorb();
      ASSERT_EQ(ordered.ifault, 0);
      const int64_t fill = fill_of(ordered);
      const double amd = c.num("nnz_amd");
      EXPECT_LE(fill, fill_natural);
      EXPECT_LE(fill, b.factor * amd);
      std::printf("  fill %-9s code %d n=%6d natural=%9lld ordered=%8lld amd=%8.0f ratio=%.3f\n",
                  c.name.c_str(), b.method, natural.neq - 1, (long long)fill_natural,
                  (long long)fill, amd, fill / amd);
      expect_natural_results(ordered, natural, true);
    }
  }
}

TEST(Ordering, OrderOnThePatternsIsPinned) {
  // A fingerprint (64-bit FNV-1a over the equation at every position) of the
  // order found for each pattern and method code.  Work on the ordering's
  // speed must leave these orders as they are; a deliberate change of the
  // ordering's rules updates the table from the printed values.
  struct Pin {
    const char* pattern;
    int32_t method;
    uint64_t fingerprint;
  };
  const Pin pins[] = {
      {"grid", 1, 0x120f3d6e7d13798aull},     {"grid", 2, 0xca04fb4b7d93c0b4ull},
      {"grid", 3, 0x120f3d6e7d13798aull},     {"nested", 1, 0x3d52e3fbe17c134eull},
      {"nested", 2, 0x1f07fa14639548d6ull},   {"nested", 3, 0x3d52e3fbe17c134eull},
      {"pedigree", 1, 0x6142b2cbdd19eecaull}, {"pedigree", 2, 0xa30feec544e4c712ull},
      {"pedigree", 3, 0xc41234560ddaf5aeull},
  };
  for (const Case& c : patterns()) {
    for (const Pin& pin : pins) {
      if (c.name != pin.pattern) continue;
      System s = pattern_system(c, 4 * static_cast<int64_t>(c.num("nnz_natural")) + 200000);
      s.order(pin.method);
      ASSERT_EQ(s.ifault, 0);
      uint64_t h = 1469598103934665603ull;
      for (int32_t p = 1; p <= s.neq; ++p) {
        h ^= static_cast<uint32_t>(s.eqtable[2 * (p - 1) + 1]);
        h *= 1099511628211ull;
      }
      EXPECT_EQ(h, pin.fingerprint) << c.name << " code " << pin.method << ": 0x" << std::hex
                                    << h << "ull";
    }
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
  for (int64_t extent : {40000, 60000, 100000, 170000, 240000, 340000, 480000}) {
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
  for (int32_t method : {0, 1, 2, 3}) {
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

TEST(Ordering, CodesSevenToTenUseTheDefaultMethod) {
  struct Row {
    int32_t isort;
    bool reorder;
    int32_t method;
  };
  const Row rows[] = {{-1, false, -1}, {-5, false, -1}, {-1, true, kDefaultEqorder},
                      {0, false, 0},   {1, false, 1},   {2, false, 2},
                      {3, true, 3},    {4, false, 4},   {6, false, 6},
                      {7, false, kDefaultEqorder},  {10, false, kDefaultEqorder},
                      {11, false, 11}, {20, false, 20}, {25, false, 25}};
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

// ---- The elimination lists ------------------------------------------------

namespace {

// Symmetric rows of a small system in list cells (neqd 1, response 1), with
// the per-equation pairs of the ordering; positions start as the identity.
struct Lists {
  int32_t neqd = 1, neq = 0, free = 0;
  int64_t LX = 0, MAXLX = 0;
  std::vector<int32_t> cells, IW, ISZ, P, W;

  Lists(const std::vector<std::vector<int32_t>>& rows, int64_t room) {
    neq = static_cast<int32_t>(rows.size()) + neqd;
    MAXLX = room;
    cells.assign(2 * room + 2 * 16, -7);  // guard words behind the room
    IW.assign(2 * neq, 0);
    ISZ.assign(2 * neq, 0);
    P.assign(2 * neq, 0);
    W.assign(2 * neq, 0);
    lay_rows_in_cells(rows, neqd, cells, IW, ISZ, P, LX);
  }
  int32_t& a(int64_t k) { return cells[2 * (k - 1)]; }
  int32_t& b(int64_t k) { return cells[2 * (k - 1) + 1]; }
  int32_t& count(int32_t e) { return IW[2 * (e - 1)]; }
  int32_t& list(int32_t k) { return IW[2 * (k - 1) + 1]; }
  int32_t pos(int32_t e) const { return P[2 * (e - 1)]; }
  int32_t at(int32_t p) const { return P[2 * (p - 1) + 1]; }
  std::vector<int32_t> row(int32_t e) {
    std::vector<int32_t> out;
    for (int32_t k = e - neqd; k != 0 && out.size() < 100; k = b(k)) out.push_back(a(k));
    return out;
  }
  bool guards_intact() const {
    for (size_t k = 2 * MAXLX; k < cells.size(); ++k)
      if (cells[k] != -7) return false;
    return true;
  }
  // Eliminates e as the ordering does: e goes to nemid, then into top.
  int32_t eliminate(int32_t e, int32_t nebot, int32_t& nemid, int32_t top) {
    const int32_t p = pos(e);
    if (p != nemid) {
      const int32_t other = at(nemid);
      P[2 * (nemid - 1) + 1] = e;
      P[2 * (e - 1)] = nemid;
      P[2 * (p - 1) + 1] = other;
      P[2 * (other - 1)] = p;
    }
    --nemid;
    int32_t ifault = 0;
    const int32_t zero = 0, unit = 19, from = nemid + 1, one = 1;
    return k7veabb_(cells.data(), LX, ISZ.data(), MAXLX, IW.data(), P.data(), W.data(), neqd,
                    nebot, nemid, neq, neq, top, from, one, zero, free, ifault, unit);
  }
};

using Rows = std::vector<std::vector<int32_t>>;
// The path 2 - 3 - 4 - 5, every row with the response (member 1), and
// equations 6 to 11 apart (so that no row is more than half full).
const Rows kPath = {{1, 2, 3}, {1, 2, 3, 4}, {1, 3, 4, 5}, {1, 4, 5}, {1, 6},  {1, 7},
                    {1, 8},    {1, 9},       {1, 10},      {1, 11}};

}  // namespace

TEST(EliminationLists, EliminatingAPivotJoinsItsNeighboursAndProposesTheNext) {
  struct Row {
    int32_t pivot;
    Rows rows;              // expected rows of equations 2..5 (pivot: skipped)
    std::vector<int32_t> counts;
    int32_t proposal;
  };
  const Row cases[] = {
      // An end of the path: no fill; its neighbour loses it and is proposed.
      {2, {{}, {1, 3, 4}, {1, 3, 4, 5}, {1, 4, 5}}, {0, 3, 4, 3}, 3},
      // An inner node: its two neighbours become neighbours (fill).
      {3, {{1, 2, 4}, {}, {1, 2, 4, 5}, {1, 4, 5}}, {3, 0, 4, 3}, 2},
  };
  for (const Row& r : cases) {
    SCOPED_TRACE("pivot " + std::to_string(r.pivot));
    Lists l(kPath, 200);
    int32_t nemid = 11;
    ASSERT_EQ(l.eliminate(r.pivot, 2, nemid, 11), 0);
    EXPECT_EQ(l.at(11), r.pivot);
    for (int32_t e = 2; e <= 5; ++e) {
      if (e == r.pivot) continue;
      EXPECT_EQ(l.row(e), r.rows[e - 2]) << "row " << e;
      EXPECT_EQ(l.count(e), r.counts[e - 2]) << "count " << e;
    }
    EXPECT_EQ(l.list(1), r.proposal);
    EXPECT_TRUE(l.guards_intact());
  }
}

TEST(EliminationLists, JumpIndexLeavesEveryCellAsTheWalkDoes) {
  // A hub equation joined to every third of the others, which form ten
  // interleaved chains (e joined to e + 10): the hub's row is long, gets an
  // index, holds members between a pivot and its next neighbour (so a jump
  // could pass the pivot), and turns to complement form as the unplaced
  // positions shrink.  The same eliminations with and without the index
  // leave identical cells, counts and proposals.
  const int32_t n = 400, hub = 2;  // sparse equations 2 .. n + 1
  std::vector<std::vector<int32_t>> adj(n + 2);
  auto join = [&](int32_t a, int32_t b) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  };
  for (int32_t e = 3; e <= n + 1; ++e) {
    if (e % 3 == 0) join(hub, e);
    if (e + 10 <= n + 1) join(e, e + 10);
  }
  Rows rows;
  for (int32_t e = 2; e <= n + 1; ++e) {
    std::vector<int32_t> r = adj[e];
    r.push_back(1);
    r.push_back(e);
    std::sort(r.begin(), r.end());
    rows.push_back(r);
  }
  // The index's merges find listed places on each vector width.
  for (int width : kernel_widths()) {
    SCOPED_TRACE(kernel_width_name(width));
    KernelWidth w(width);
    Lists plain(rows, 400000), indexed(rows, 400000);
    elimination_index_begin(indexed.cells.data(), n);
    // A fixed scrambled order of the sparse equations other than the hub.
    std::vector<int32_t> order;
    for (int32_t k = 0; k < n; ++k)
      if (2 + (k * 173) % n != hub) order.push_back(2 + (k * 173) % n);
    int32_t nemid_a = n + 1, nemid_b = n + 1;
    for (size_t k = 0; k + 20 < order.size(); ++k) {
      const int32_t e = order[k];
      const int32_t top_a = nemid_a, top_b = nemid_b;
      ASSERT_EQ(plain.eliminate(e, 2, nemid_a, top_a), 0);
      ASSERT_EQ(indexed.eliminate(e, 2, nemid_b, top_b), 0);
      ASSERT_EQ(plain.cells, indexed.cells) << "after eliminating " << e;
      ASSERT_EQ(plain.IW, indexed.IW) << "after eliminating " << e;
      ASSERT_EQ(plain.LX, indexed.LX);
      ASSERT_EQ(plain.free, indexed.free);
    }
    elimination_index_end();
    EXPECT_LT(plain.row(hub)[0], 0);  // the hub's row ended in complement form
  }
}

TEST(EliminationLists, MarkedPlacesOnEveryWidthAreThoseOfAScalarLoop) {
  // Rows of (member, cell) pairs against marks 0 .. top.  The cells are
  // marked equations, so a kernel that read the wrong word of a pair would
  // find them; stale stamps mark what a previous list left behind.
  const uint32_t top = 40;
  const int32_t stamp = 7;
  struct Row {
    const char* name;
    std::vector<int32_t> members;
    std::vector<int32_t> listed;  // marked with the stamp
    size_t end;                   // places read: 0 .. end - 1
    bool top_marked;              // mark[top] holds the stamp too
  };
  auto run = [](int32_t from, int32_t n) {
    std::vector<int32_t> r(static_cast<size_t>(n));
    std::iota(r.begin(), r.end(), from);
    return r;
  };
  const std::vector<int32_t> long_row = run(1, 39);
  std::vector<int32_t> every_third;
  for (int32_t v = 1; v <= 39; v += 3) every_third.push_back(v);
  std::vector<Row> cases = {
      {"empty row", {}, {3}, 0, false},
      {"shorter than a vector", {2, 5, 9}, {5, 9}, 3, false},
      {"one listed member", {4}, {4}, 1, false},
      {"no listed member", long_row, {40}, 39, false},
      {"all members listed", long_row, long_row, 39, false},
      {"every third of 39", long_row, every_third, 39, false},
      {"exactly eight", run(3, 8), {3, 10}, 8, false},
      {"exactly sixteen", run(3, 16), {3, 10, 11, 18}, 16, false},
      {"seventeen: a one-place tail", run(3, 17), {19}, 17, false},
      {"end short of the row", run(1, 20), {2, 17, 18, 19, 20}, 17, false},
      // Members above top and negative ones (a complement row's) read mark[top].
      {"beyond top, top unmarked", {1, 39, 40, 41, 1000, -5, -41, INT32_MIN, INT32_MAX},
       {1, 39}, 9, false},
      {"beyond top, top marked", {1, 39, 40, 41, 1000, -5, -41, INT32_MIN, INT32_MAX},
       {1}, 9, true},
  };
  // Every tail length of both vector widths, members running past top.
  for (int32_t n = 1; n <= 48; ++n) {
    std::vector<int32_t> listed;
    for (int32_t v = 1; v <= std::min<int32_t>(n, 40); ++v)
      if ((v * 7) % 5 < 2) listed.push_back(v);
    cases.push_back({"a row of n", run(n / 4 + 1, n), listed, static_cast<size_t>(n), false});
  }
  for (const Row& c : cases) {
    std::vector<int32_t> mark(top + 1, stamp - 1);
    for (size_t v = 0; v < mark.size(); v += 2) mark[v] = 0;
    for (int32_t v : c.listed) mark[static_cast<size_t>(v)] = stamp;
    if (c.top_marked) mark[top] = stamp;
    std::vector<int32_t> pairs;
    for (size_t j = 0; j < c.members.size(); ++j) {
      pairs.push_back(c.members[j]);
      pairs.push_back(c.listed.empty() ? 1 : c.listed[j % c.listed.size()]);
    }
    std::vector<int32_t> expected;
    for (size_t j = 0; j < c.end; ++j) {
      const uint32_t v = std::min(static_cast<uint32_t>(pairs[2 * j]), top);
      if (mark[v] == stamp) expected.push_back(static_cast<int32_t>(j));
    }
    for (int width : kernel_widths()) {
      SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.members.size()) + "), " +
                   kernel_width_name(width));
      KernelWidth w(width);
      // Room for end + slack places, then guard words.
      const size_t room = c.end + kMarkedPlacesSlack;
      std::vector<int32_t> out(room + 8, -3);
      const size_t n = marked_places(pairs.data(), c.end, mark.data(), top, stamp, out.data());
      EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)),
                expected);
      EXPECT_EQ(std::vector<int32_t>(out.begin() + static_cast<ptrdiff_t>(room), out.end()),
                std::vector<int32_t>(8, -3));
    }
  }
}

TEST(EliminationLists, RowWithOnlyItselfIsPlacedWithoutListWork) {
  Lists l({{1, 2}, {1, 3, 4}, {1, 3, 4}}, 50);
  l.count(2) = 1;
  const std::vector<int32_t> before = l.cells;
  int32_t nemid = 4;
  EXPECT_EQ(l.eliminate(2, 2, nemid, 4), 0);
  EXPECT_EQ(l.cells, before);
  EXPECT_EQ(l.at(4), 2);
}

TEST(EliminationLists, ComplementRowsTakeMergedMembersOutOfTheirNonMembers) {
  Lists l(kPath, 200);
  // Row 3 = {1, 2, 3, 4}: among the unplaced equations 1..5 only 5 is
  // not a member (6 and above stand at the top).
  const int32_t nebot = 2, top = 6, three = 3;
  ASSERT_EQ(k7veivb_(l.cells.data(), l.LX, l.MAXLX, l.P.data(), l.neqd, nebot, l.neq, l.neq, top,
                     three, l.free),
            0);
  EXPECT_EQ(l.row(3), (std::vector<int32_t>{-5, -12}));
  // Merging {1, 4, 5} (4 already a member, 1 dense) makes 5 a member.
  l.list(1) = 1;
  l.list(2) = 4;
  l.list(3) = 5;
  int32_t head = 2, ifault = 0, rc = l.count(3);
  const int32_t n = 3, pivot = 4, unit = 19;
  ASSERT_EQ(k7vellb_(l.cells.data(), l.IW.data(), n, head, l.LX, l.free, rc, pivot,
                     l.ISZ.data(), unit, ifault),
            0);
  EXPECT_EQ(l.row(3), (std::vector<int32_t>{-12}));
  EXPECT_EQ(rc, l.count(3) + 1);
  EXPECT_EQ(ifault, 0);
  // A chain that ends before an expected non-member is inconsistent.
  l.a(2) = -2;
  l.b(2) = 0;
  head = 2;
  l.list(1) = 4;
  const int32_t one = 1;
  EXPECT_EQ(k7vellb_(l.cells.data(), l.IW.data(), one, head, l.LX, l.free, rc, pivot,
                     l.ISZ.data(), unit, ifault),
            1);
  EXPECT_EQ(ifault, 1111);
}

TEST(EliminationLists, ComplementFormStopsAtTheCellBudget) {
  // Row 2 = {1, 2}: four non-members among 1..6 need four more cells.
  Lists l({{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}}, 11);
  const int32_t nebot = 2, top = 7, two = 2;
  EXPECT_EQ(k7veivb_(l.cells.data(), l.LX, l.MAXLX, l.P.data(), l.neqd, nebot, l.neq, l.neq, top,
                     two, l.free),
            1);
  EXPECT_LE(l.LX, l.MAXLX);
  EXPECT_TRUE(l.guards_intact());
}

TEST(EliminationLists, DroppingAnEquationLowersOnlyNormalRows) {
  Lists l(kPath, 200);
  // Row 4 in complement form: {1, 3, 4, 5} lacks only 2.
  const int32_t top = 6, four = 4;
  int32_t nebot = 2;
  ASSERT_EQ(k7veivb_(l.cells.data(), l.LX, l.MAXLX, l.P.data(), l.neqd, nebot, l.neq, l.neq, top,
                     four, l.free),
            0);
  const int32_t nemid = 5, p = 3, weight = 1, unit = 19;
  k7vedrb_(l.cells.data(), l.MAXLX, l.IW.data(), l.P.data(), l.neqd, nebot, l.neq, nemid, p,
           weight, l.free, unit);
  EXPECT_EQ(nebot, 3);
  EXPECT_EQ(l.at(2), 3);
  EXPECT_EQ(l.at(3), 2);
  EXPECT_EQ(l.row(2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(l.count(2), 2);
  EXPECT_EQ(l.row(4), (std::vector<int32_t>{-2, -12}));  // untouched
  EXPECT_EQ(l.count(4), 4);
  EXPECT_EQ(l.row(5), (std::vector<int32_t>{1, 4, 5}));
}

// ---- Method codes -----------------------------------------------------------

namespace {

// Pairs of equations with identical rows (2k, 2k + 1 in pattern numbers) on
// a 6 x 6 grid of pairs, after one equation with no neighbour (pattern 1).
Case twin_pattern() {
  Case c;
  c.name = "twins";
  const int32_t k = 6;
  auto first = [&](int32_t r, int32_t s) { return 2 + 2 * (r * k + s); };
  std::vector<double> I, J;
  auto join = [&](int32_t a, int32_t b) {
    I.push_back(std::max(a, b));
    J.push_back(std::min(a, b));
  };
  for (int32_t r = 0; r < k; ++r)
    for (int32_t s = 0; s < k; ++s) {
      const int32_t u = first(r, s);
      join(u, u + 1);
      for (const auto& d : {std::pair<int32_t, int32_t>{r + 1, s}, {r, s + 1}}) {
        if (d.first >= k || d.second >= k) continue;
        const int32_t v = first(d.first, d.second);
        for (int32_t a : {u, u + 1})
          for (int32_t b : {v, v + 1}) join(a, b);
      }
    }
  c.v["n"] = {double(1 + 2 * k * k)};
  c.v["i"] = I;
  c.v["j"] = J;
  return c;
}

}  // namespace

TEST(Ordering, MethodCodesDifferAsDocumented) {
  // Code 0 moves nothing but the listed equations; every other code puts a
  // row with nothing but its right-hand side and diagonal at the top before
  // any pivot; code 3 alone eliminates equations with identical rows as one
  // group, its followers right below the leader.
  struct Row {
    int32_t method;
    int32_t isolated_position;  // 0: the top position neq
    bool twin_follows;
  };
  const Row rows[] = {{0, 2, false}, {1, 0, false}, {2, 0, false}, {3, 0, true}};
  const Case c = twin_pattern();
  System natural = pattern_system(c, 200000);
  natural.absorb();
  ASSERT_EQ(natural.ifault, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE("method " + std::to_string(r.method));
    System s = pattern_system(c, 200000);
    s.order(r.method);
    ASSERT_EQ(s.ifault, 0);
    ASSERT_TRUE(is_permutation(s));
    std::vector<int32_t> pos(s.neq + 1);
    for (int32_t p = 1; p <= s.neq; ++p) pos[s.eqtable[2 * (p - 1) + 1]] = p;
    EXPECT_EQ(pos[2], r.isolated_position ? r.isolated_position : s.neq);
    if (r.method == 0) {
      for (int32_t e = 1; e <= s.neq; ++e) EXPECT_EQ(pos[e], e);
    }
    // The first pivot stands below the isolated row; with groups its twin
    // follows right below it without an elimination of its own.
    const int32_t pivot = s.eqtable[2 * (s.neq - 2) + 1];
    const int32_t twin = pivot % 2 == 1 ? pivot + 1 : pivot - 1;
    EXPECT_EQ(pos[twin] == s.neq - 2, r.twin_follows);
    s.absorb();
    ASSERT_EQ(s.ifault, 0);
    expect_natural_results(s, natural);
  }
}

TEST(Ordering, RowsEqualApartFromThemselvesAreOneGroupWhateverTheirNumber) {
  // Rows that are not linked to each other but hold the same neighbours
  // share one key of the search for identical rows: sets of five and of
  // four such rows become groups (eliminated at consecutive positions)
  // beside a row alone with its key, and the order on row sets is that of
  // the lists.  Hubs 1..5, the sets on hubs {1,2,3} and {3,4,5},
  // the lone row on {1,4,5}, then a path that keeps the hubs' rows short
  // against the unplaced equations.
  Case c;
  c.name = "shared keys";
  std::vector<double> I, J;
  auto join = [&](int32_t a, int32_t b) {
    I.push_back(std::max(a, b));
    J.push_back(std::min(a, b));
  };
  const std::vector<int32_t> set_a{6, 8, 10, 12, 14}, set_b{7, 9, 11, 13};
  for (int32_t e : set_a)
    for (int32_t h : {1, 2, 3}) join(e, h);
  for (int32_t e : set_b)
    for (int32_t h : {3, 4, 5}) join(e, h);
  const int32_t lone = 15;
  for (int32_t h : {1, 4, 5}) join(lone, h);
  const int32_t n = 60;
  for (int32_t e = 17; e <= n; ++e) join(e, e - 1);
  c.v["n"] = {double(n)};
  c.v["i"] = I;
  c.v["j"] = J;
  std::vector<int32_t> orders[2];
  for (int lists = 0; lists < 2; ++lists) {
    row_sets_check().reset();
    row_sets_check().mode = lists ? RowSetsMode::kLists : RowSetsMode::kAuto;
    System s = pattern_system(c, 200000);
    s.order(3);
    row_sets_check().reset();
    ASSERT_EQ(s.ifault, 0);
    ASSERT_TRUE(is_permutation(s));
    std::vector<int32_t> pos(s.neq + 1);
    for (int32_t p = 1; p <= s.neq; ++p) {
      pos[s.eqtable[2 * (p - 1) + 1]] = p;
      orders[lists].push_back(s.eqtable[2 * (p - 1) + 1]);
    }
    // Pattern equation e is system equation e + 1.
    for (const auto* set : {&set_a, &set_b}) {
      std::vector<int32_t> at;
      for (int32_t e : *set) at.push_back(pos[e + 1]);
      std::sort(at.begin(), at.end());
      EXPECT_EQ(at.back() - at.front(), static_cast<int32_t>(at.size()) - 1)
          << "a set of " << set->size() << " rows";
    }
  }
  EXPECT_EQ(orders[0], orders[1]);
}

TEST(Ordering, RunningOutOfListCellsEndsWithAPermutationAndNoWritePastTheCells) {
  const Case& c = patterns().front();  // the grid
  System s = pattern_system(c, 4000000);
  const int32_t neq = s.neq, neqd = s.neqd;
  const int32_t nest[3] = {0, 0, 0}, zero = 0, lstruc = 16, unit = 19;
  int ended = 0, faulted = 0;
  for (int64_t room : {2 * s.LX, 2 * s.LX + 2000, 2 * s.LX + 8000, 2 * s.LX + 30000}) {
    SCOPED_TRACE("room " + std::to_string(room));
    constexpr int32_t kGuard = -55;
    std::vector<int32_t> cells(2 * room + 64, kGuard), IW(2 * neq), ISZ(2 * neq),
        P(2 * neq + 64, kGuard), W(2 * neq);
    int64_t LX = s.LX;
    int32_t ifault = 0;
    const int32_t method = 3;
    k7veorb_(s.values(), s.links(), cells.data(), LX, room, IW.data(), ISZ.data(), P.data(),
             W.data(), neqd, neq, s.nlfact.data(), s.nfact, s.tyfact.data(), nullptr, lstruc,
             zero, zero, nullptr, method, nest, zero, unit, ifault);
    EXPECT_TRUE(std::all_of(cells.begin() + 2 * room, cells.end(),
                            [](int32_t v) { return v == kGuard; }));
    EXPECT_TRUE(std::all_of(P.begin() + 2 * neq, P.end(), [](int32_t v) { return v == kGuard; }));
    EXPECT_LE(LX, room);
    std::vector<int32_t> seen(neq + 1, 0);
    for (int32_t p = 1; p <= neq; ++p) {
      const int32_t e = P[2 * (p - 1) + 1];
      ASSERT_TRUE(e >= 1 && e <= neq && seen[e]++ == 0) << p;
      EXPECT_EQ(P[2 * (e - 1)], p);
    }
    if (ifault == 0) {
      ++ended;
    } else {
      ++faulted;
      EXPECT_TRUE(ifault == 13 || ifault == 15 || ifault == 17 || ifault == 19 ||
                  ifault == 1111 + 19)
          << ifault;
    }
  }
  EXPECT_GT(ended + faulted, 0);
}

TEST(Ordering, FactorAnalyticTermsAndTheNestedBlockKeepTheResults) {
  // 60 equations after the response: one term of two structures, a factor
  // analytic structure of order 3 with one factor row (class 15) by a
  // structure of order 20; its levels joined in a ring.
  Case c;
  c.name = "xfa";
  std::vector<double> I, J;
  auto eqn = [](int32_t f, int32_t l) { return 20 * (f - 1) + l; };  // pattern numbers
  for (int32_t l = 1; l <= 20; ++l) {
    for (int32_t f = 1; f <= 3; ++f)
      for (int32_t g = f + 1; g <= 3; ++g) {
        I.push_back(eqn(g, l));
        J.push_back(eqn(f, l));
      }
    const int32_t m = l % 20 + 1;
    for (int32_t f = 1; f <= 3; ++f) {
      I.push_back(std::max(eqn(f, l), eqn(f, m)));
      J.push_back(std::min(eqn(f, l), eqn(f, m)));
    }
  }
  c.v["n"] = {60};
  c.v["i"] = I;
  c.v["j"] = J;
  std::vector<int32_t> struc(32, 0);
  struc[0] = 3;    // order
  struc[2] = 15;   // class
  struc[16] = 20;  // second structure's order
  struc[18] = 1;
  struct Row {
    int32_t method;
    int32_t tyfact;
    int32_t factor_rows;  // two make groups of the factor equations
    std::vector<int32_t> nest;
  };
  const Row rows[] = {{1, 20001, 1, {0, 0, 0}}, {2, 20001, 1, {0, 0, 0}},
                      {3, 20001, 1, {0, 0, 0}}, {1, 20001, 2, {0, 0, 0}},
                      {2, 20001, 2, {0, 0, 0}}, {3, 20001, 2, {0, 0, 0}},
                      {1, 0, 1, {1, 3, 20}},    {2, 0, 1, {1, 20, 3}},
                      {3, 0, 1, {1, 3, 20}}};
  System natural = pattern_system(c, 200000);
  natural.absorb();
  ASSERT_EQ(natural.ifault, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE("method " + std::to_string(r.method) + " rows " +
                 std::to_string(r.factor_rows) + " nest " + std::to_string(r.nest[0]));
    System s = pattern_system(c, 200000);
    s.tyfact = {r.tyfact};
    struc[5] = r.factor_rows;
    std::vector<int32_t> work(4 * s.neq + 4);
    const int32_t lstruc = 16, nstruc = 2, zero = 0, unit = 19;
    order_equations(s.ssp(), s.links(), s.NCAP, s.LSSP, s.LX, s.neqd, s.neq, s.nlfact.data(),
                    s.nfact, s.tyfact.data(), struc.data(), lstruc, nstruc, zero, nullptr,
                    r.method, zero, r.nest.data(), zero, unit, s.eqtable.data(), work.data(),
                    s.ifault);
    ASSERT_EQ(s.ifault, 0);
    ASSERT_TRUE(is_permutation(s));
    s.absorb();
    ASSERT_EQ(s.ifault, 0);
    expect_natural_results(s, natural);
  }
}

TEST(EliminationLists, BlockRowsOfACoarserPartition) {
  // Equation 5's row (cells 5 -> 10 -> 11) holds 2, 7, 9; blocks of 3 make
  // them blocks 1, 3, 3 in the row of block 2 (cell 2, empty).  Block 1 lies
  // between the base and block 2, so member 1 leaves the row kept for
  // equation 2 (counts(2, 2) = cell 3: members 1, 4).
  std::vector<int32_t> rows(2 * 12, 0);
  auto set = [](std::vector<int32_t>& v, int cell, int a, int b) {
    v[2 * (cell - 1)] = a;
    v[2 * (cell - 1) + 1] = b;
  };
  set(rows, 5, 2, 10);
  set(rows, 10, 7, 11);
  set(rows, 11, 9, 0);
  for (int64_t maxblock : {10, 4}) {
    SCOPED_TRACE("maxblock " + std::to_string(maxblock));
    std::vector<int32_t> block(2 * 10, 0), counts(2 * 6, 0), IW(2 * 12, 0), ISZ(2 * 12, 0);
    set(block, 1, 9, 0);
    set(block, 3, 1, 4);
    set(block, 4, 4, 0);
    counts[2 * (2 - 1) + 1] = 3;
    int64_t blockLX = 4;
    int32_t free = 0, ifault = 0;
    const int32_t r = k7velib_(rows.data(), block.data(), 5, 3, blockLX, maxblock, free, 0, 0,
                               counts.data(), 6, IW.data(), ISZ.data(), ifault);
    if (maxblock == 4) {
      EXPECT_EQ(r, 1) << "no cell for the second block";
      EXPECT_EQ(blockLX, 4);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(ifault, 0);
    // Row of block 2: 1 -> 3, the second in a new cell.
    EXPECT_EQ(block[2 * (2 - 1)], 1);
    const int32_t second = block[2 * (2 - 1) + 1];
    EXPECT_EQ(second, 5);
    EXPECT_EQ(block[2 * (second - 1)], 3);
    EXPECT_EQ(block[2 * (second - 1) + 1], 0);
    EXPECT_EQ(blockLX, 5);
    EXPECT_EQ(counts[2 * (2 - 1)], 2) << "two new blocks counted for block 2";
    EXPECT_EQ(counts[1], 2) << "counts(2, 1) holds the block";
    // Member 1 removed from the row at cell 3: it now starts with 4.
    EXPECT_EQ(block[2 * (3 - 1)], 4);
    EXPECT_EQ(block[2 * (3 - 1) + 1], 0);
  }
}

// ---- The older methods ------------------------------------------------------

namespace {

const int32_t kOlderCodes[] = {4, 5, 6, 11, 12, 13, 14, 15, 16};

}  // namespace

TEST(OlderOrdering, FillOnThePatternsAgainstMinimumDegree) {
  // The older methods carry no fill bound: the order must be a permutation
  // that absorbs to the natural order's results; the fill is printed beside
  // the approximate-minimum-degree reference of R's Matrix.
  for (const Case& c : patterns()) {
    SCOPED_TRACE(c.name);
    const int64_t extent = 4 * static_cast<int64_t>(c.num("nnz_natural")) + 200000;
    System natural = pattern_system(c, extent);
    natural.absorb();
    ASSERT_EQ(natural.ifault, 0);
    for (int32_t code : kOlderCodes) {
      SCOPED_TRACE("eqorder " + std::to_string(code));
      System s = pattern_system(c, extent);
      s.order(code);
      ASSERT_EQ(s.ifault, 0);
      ASSERT_TRUE(is_permutation(s));
      s.absorb();
      ASSERT_EQ(s.ifault, 0);
      const double amd = c.num("nnz_amd");
      std::printf("  fill %-9s eqorder %2d n=%6d natural=%9lld ordered=%9lld amd=%8.0f ratio=%.3f\n",
                  c.name.c_str(), code, natural.neq - 1, (long long)fill_of(natural),
                  (long long)fill_of(s), amd, fill_of(s) / amd);
      expect_natural_results(s, natural, true);
    }
  }
}

TEST(OlderOrdering, RowsThatAllWaitEndTheOrdering) {
  // Every off-diagonal coefficient exactly 0.0: many rows wait on their
  // zero counts; the order must still be complete and valid.
  const Case& c = patterns().front();  // the grid
  const int64_t extent = 4 * static_cast<int64_t>(c.num("nnz_natural")) + 200000;
  System natural = pattern_system(c, extent);
  auto zero_off_diagonals = [](System& s) {
    for (int32_t e = s.neqd + 1; e <= s.neq; ++e)
      for (int64_t k = s.links()[2 * (e - s.neqd - 1) + 1]; k > 0;
           k = s.links()[2 * (k - 1) + 1])
        if (s.links()[2 * (k - 1)] != e) s.values()[k - 1] = 0.0;
  };
  zero_off_diagonals(natural);
  natural.absorb();
  ASSERT_EQ(natural.ifault, 0);
  for (int32_t code : kOlderCodes) {
    SCOPED_TRACE("eqorder " + std::to_string(code));
    System s = pattern_system(c, extent);
    zero_off_diagonals(s);
    s.order(code);
    ASSERT_EQ(s.ifault, 0);
    ASSERT_TRUE(is_permutation(s));
    s.absorb();
    ASSERT_EQ(s.ifault, 0);
    expect_natural_results(s, natural);
  }
}

TEST(OlderOrdering, ManyFactorAnalyticTermsAndZeroDiagonals) {
  // Six terms of two structures, each a factor analytic structure of order
  // 3 with factor rows (class 15) by a structure of order 5, levels joined
  // in a ring: more terms than a fixed table of four would hold.  Rows of
  // equations 5 and 20 are all zeros (right-hand side, couplings, diagonal).
  constexpr int32_t kTerms = 6, kLev = 5;
  Case c;
  c.name = "xfa6";
  std::vector<double> I, J;
  for (int32_t t = 0; t < kTerms; ++t) {
    auto eqn = [&](int32_t f, int32_t l) { return t * 3 * kLev + kLev * (f - 1) + l; };
    for (int32_t l = 1; l <= kLev; ++l) {
      for (int32_t f = 1; f <= 3; ++f)
        for (int32_t g = f + 1; g <= 3; ++g) {
          I.push_back(eqn(g, l));
          J.push_back(eqn(f, l));
        }
      const int32_t m = l % kLev + 1;
      for (int32_t f = 1; f <= 3; ++f) {
        I.push_back(std::max(eqn(f, l), eqn(f, m)));
        J.push_back(std::min(eqn(f, l), eqn(f, m)));
      }
    }
    if (t > 0) {  // the terms are chained
      I.push_back(eqn(1, 1));
      J.push_back(eqn(1, 1) - 1);
    }
  }
  c.v["n"] = {double(kTerms * 3 * kLev)};
  c.v["i"] = I;
  c.v["j"] = J;
  std::vector<int32_t> struc(16 * 2 * kTerms, 0);
  for (int32_t t = 0; t < kTerms; ++t) {
    int32_t* a = &struc[16 * 2 * t];
    a[0] = 3;
    a[2] = 15;
    a[5] = 2;  // factor rows
    a[16] = kLev;
    a[18] = 1;
  }
  auto build = [&](bool zeros) {
    System s = pattern_system(c, 200000);
    s.nfact = kTerms;
    s.nlfact.assign(kTerms, 3 * kLev);
    s.tyfact.clear();
    for (int32_t t = 0; t < kTerms; ++t) s.tyfact.push_back(20001 + 2 * t);
    s.table();
    if (zeros)
      for (int32_t e : {6, 21}) {  // pattern equations 5 and 20
        for (int64_t k = s.links()[2 * (e - s.neqd - 1) + 1]; k > 0;
             k = s.links()[2 * (k - 1) + 1])
          s.values()[k - 1] = 0.0;
      }
    return s;
  };
  for (bool zeros : {false, true}) {
    System natural = build(zeros);
    natural.absorb();
    ASSERT_EQ(natural.ifault, 0);
    for (int32_t code : kOlderCodes) {
      SCOPED_TRACE("eqorder " + std::to_string(code) + (zeros ? " zeros" : ""));
      System s = build(zeros);
      std::vector<int32_t> work(4 * s.neq + 4);
      const int32_t nest[3] = {0, 0, 0};
      const int32_t lstruc = 16, nstruc = 2 * kTerms, zero = 0, unit = 19;
      order_equations(s.ssp(), s.links(), s.NCAP, s.LSSP, s.LX, s.neqd, s.neq, s.nlfact.data(),
                      s.nfact, s.tyfact.data(), struc.data(), lstruc, nstruc, zero, nullptr,
                      code, zero, nest, zero, unit, s.eqtable.data(), work.data(), s.ifault);
      ASSERT_EQ(s.ifault, 0);
      ASSERT_TRUE(is_permutation(s));
      s.absorb();
      ASSERT_EQ(s.ifault, 0);
      EXPECT_EQ(s.nsing, natural.nsing);
      expect_natural_results(s, natural);
    }
  }
}

TEST(EliminationLists, OlderEliminationKeepsTheNeighbourListAndProposesNothing) {
  // The same fill as the main method's routine; the list of the pivot's
  // neighbours stays in IW(2,.) and its first entry is not a proposal.
  struct Row {
    int32_t pivot;
    std::vector<int32_t> list;
  };
  const Row cases[] = {{2, {1, 3}}, {3, {1, 2, 4}}};
  for (const Row& r : cases) {
    SCOPED_TRACE("pivot " + std::to_string(r.pivot));
    Lists main(kPath, 200), older(kPath, 200);
    older.W[2 * (4 - 1) + 1] = 1;  // equation 4 delayed
    main.W[2 * (4 - 1) + 1] = 1;
    int32_t nemid = 11;
    ASSERT_EQ(main.eliminate(r.pivot, 2, nemid, 11), 0);
    const int32_t p = older.pos(r.pivot), other = older.at(11);
    older.P[2 * (11 - 1) + 1] = r.pivot;
    older.P[2 * (r.pivot - 1)] = 11;
    older.P[2 * (p - 1) + 1] = other;
    older.P[2 * (other - 1)] = p;
    int32_t ifault = 0;
    const int32_t nebot = 2, mid = 10, top = 11, one = 1, zero = 0, unit = 19;
    ASSERT_EQ(k7veab_(older.cells.data(), older.LX, older.ISZ.data(), older.MAXLX,
                      older.IW.data(), older.P.data(), older.neqd, nebot, mid, older.neq,
                      older.neq, top, top, one, zero, older.free, ifault, unit),
              0);
    for (int32_t e = 2; e <= 5; ++e) {
      if (e == r.pivot) continue;
      EXPECT_EQ(older.row(e), main.row(e)) << "row " << e;
      EXPECT_EQ(older.count(e), main.count(e)) << "count " << e;
    }
    for (size_t k = 0; k < r.list.size(); ++k) EXPECT_EQ(older.list(int32_t(k) + 1), r.list[k]);
    EXPECT_EQ(older.W[2 * (4 - 1) + 1], 1) << "the delay mark stays";
    EXPECT_TRUE(older.guards_intact());
  }
}

TEST(OlderOrdering, NoRowThatCanBeTakenEndsTheOrdering) {
  // 150 equations coupled, by coefficients of exactly 0.0, only to three
  // equations ordered last: every active row's zero count exceeds half the
  // count threshold, so no pivot can ever be taken.  The ordering must end
  // with the order it has instead of starting its selection for ever.
  Case c;
  c.name = "all-wait";
  std::vector<double> I, J;
  for (int32_t j = 151; j <= 153; ++j)
    for (int32_t i = 1; i <= 150; ++i) {
      I.push_back(j);
      J.push_back(i);
    }
  c.v["n"] = {153};
  c.v["i"] = I;
  c.v["j"] = J;
  auto build = [&]() {
    System s = pattern_system(c, 200000);
    for (int32_t e = s.neqd + 1; e <= s.neq; ++e)
      for (int64_t k = s.links()[2 * (e - s.neqd - 1) + 1]; k > 0;
           k = s.links()[2 * (k - 1) + 1])
        if (s.links()[2 * (k - 1)] != e) s.values()[k - 1] = 0.0;
    return s;
  };
  System natural = build();
  natural.absorb();
  ASSERT_EQ(natural.ifault, 0);
  std::vector<int32_t> high;
  for (int32_t j = 151; j <= 153; ++j) high.push_back(j + 1);
  for (int32_t code : kOlderCodes) {
    SCOPED_TRACE("eqorder " + std::to_string(code));
    System s = build();
    std::vector<int32_t> work(4 * s.neq + 4);
    const int32_t nest[3] = {0, 0, 0};
    const int32_t lstruc = 16, nstruc = 0, zero = 0, unit = 19,
                  nhigh = static_cast<int32_t>(high.size());
    order_equations(s.ssp(), s.links(), s.NCAP, s.LSSP, s.LX, s.neqd, s.neq, s.nlfact.data(),
                    s.nfact, s.tyfact.data(), nullptr, lstruc, nstruc, nhigh, high.data(), code,
                    zero, nest, zero, unit, s.eqtable.data(), work.data(), s.ifault);
    ASSERT_EQ(s.ifault, 0);
    ASSERT_TRUE(is_permutation(s));
    for (int32_t k = 0; k < nhigh; ++k) EXPECT_EQ(s.eqtable[2 * (s.neqd + k) + 1], high[k]);
    s.absorb();
    ASSERT_EQ(s.ifault, 0);
    expect_natural_results(s, natural);
  }
}

TEST(Ordering, AnInterruptEndsTheOrderingAndTheAbsorptionWithTheInterruptFault) {
  const Case& c = patterns()[1];
  for (int32_t method : {1, 2, 3, 4, 6, 11}) {
    SCOPED_TRACE("method " + std::to_string(method));
    // Asked and not interrupted: the hook is polled while the order is found.
    System s = pattern_system(c, 4000000);
    test_hooks::interrupt_after(-1);
    s.order(method);
    EXPECT_EQ(s.ifault, 0);
    EXPECT_GT(test_hooks::polls(), 0);
    // Interrupted: the fault of a stop, and no order is taken.
    System t = pattern_system(c, 4000000);
    test_hooks::interrupt_after(0);
    t.order(method);
    EXPECT_EQ(t.ifault, kInterruptFault);
    test_hooks::reset();
  }
  // The absorption stops at the interrupt too.
  System s = pattern_system(c, 4000000);
  s.order(3);
  ASSERT_EQ(s.ifault, 0);
  ASSERT_GE(s.neq, 17);
  test_hooks::interrupt_after(0);
  s.absorb();
  EXPECT_EQ(s.ifault, kInterruptFault);
  test_hooks::reset();
}

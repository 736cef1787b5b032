// The main ordering method on row sets against the same method on list
// cells: run side by side, every step leaves the same rows, counts,
// positions, IW, W, LX and free-chain length; end to end both give the same
// order, fault and LX, over patterns, groups, factor analytic records,
// nested blocks, rows turned into complement form and every cell budget
// around the points where the ordering stops or fails.  The row sets are
// ascending arrays that become bit sets once the unplaced equations are
// few: each input runs with the arrays to the end, with the bit sets from
// the start and with the switch at points in between; long rows that grow
// are hashed (from their default length, and from short rows on).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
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

// Merges into hashed rows and hashed rows sorted back, over the runs.
int64_t g_hashed = 0, g_sorted_again = 0;

// Sets the row-set switch, the size of the bit sets, the length from
// which grown rows are hashed and the room from which the row pool is
// packed again for one scope, restoring the defaults after.
struct Mode {
  explicit Mode(RowSetsMode m, size_t bits_bytes = kRowBitsBytes,
                int32_t hashed_from = kHashedRows, int64_t repack_from = kRepackFrom) {
    row_sets_check().reset();
    row_sets_check().mode = m;
    row_sets_check().bits_bytes = bits_bytes;
    row_sets_check().hashed_from = hashed_from;
    row_sets_check().repack_from = repack_from;
  }
  ~Mode() {
    g_hashed += row_sets_check().hashed;
    g_sorted_again += row_sets_check().sorted_again;
    row_sets_check().reset();
  }
};

// Lengths from which grown rows are hashed: the default and short rows.
const int32_t kHashedFrom[] = {kHashedRows, 4};

// An undirected graph on the pattern equations 1 .. n (sparse equations
// 2 .. n + 1 of the system, the response dense).
struct Graph {
  int32_t n = 0;
  std::set<std::pair<int32_t, int32_t>> edges;  // (larger, smaller)
  void join(int32_t a, int32_t b) {
    if (a != b) edges.insert({std::max(a, b), std::min(a, b)});
  }
};

// The system of a graph: off-diagonals -1, diagonals degree + 1.
System graph_system(const Graph& g, int64_t extent) {
  const int32_t n = g.n;
  std::vector<std::vector<int32_t>> lower(n + 1);
  std::vector<int32_t> degree(n + 1, 0);
  for (const auto& e : g.edges) {
    lower[e.first].push_back(e.second);
    ++degree[e.first];
    ++degree[e.second];
  }
  return system_of_pattern(n, std::move(lower), degree, extent);
}

Graph from_case(const Case& c) {
  Graph g;
  g.n = static_cast<int32_t>(c.num("n"));
  const auto& I = c["i"];
  const auto& J = c["j"];
  for (size_t k = 0; k < I.size(); ++k)
    g.join(static_cast<int32_t>(I[k]), static_cast<int32_t>(J[k]));
  return g;
}

// A random graph: each pair joined with probability p, `hubs` equations
// joined to about half of all (rows that go to complement form), and
// `twins` pairs whose second copies the first's neighbours (identical rows,
// made groups by code 3).
Graph random_graph(uint32_t seed, int32_t n, double p, int32_t hubs, int32_t twins) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Graph g;
  g.n = n;
  for (int32_t a = 1; a <= n; ++a)
    for (int32_t b = 1; b < a; ++b)
      if (u(rng) < p) g.join(a, b);
  std::uniform_int_distribution<int32_t> any(1, n);
  for (int32_t h = 0; h < hubs; ++h) {
    const int32_t c = any(rng);
    for (int32_t b = 1; b <= n; ++b)
      if (u(rng) < 0.5) g.join(c, b);
  }
  for (int32_t t = 0; t < twins; ++t) {
    const int32_t a = any(rng), b = any(rng);
    if (a == b) continue;
    std::vector<int32_t> na;
    for (const auto& e : g.edges) {
      if (e.first == a) na.push_back(e.second);
      if (e.second == a) na.push_back(e.first);
    }
    std::set<std::pair<int32_t, int32_t>> kept;
    for (const auto& e : g.edges)
      if (e.first != b && e.second != b) kept.insert(e);
    g.edges = kept;
    for (int32_t x : na) g.join(b, x);
    g.join(a, b);
  }
  return g;
}

// What an ordering leaves that anyone reads: the order, the fault and LX.
struct Result {
  std::vector<int32_t> order;
  int32_t ifault = 0;
  int64_t LX = 0;
  bool operator==(const Result& o) const {
    return order == o.order && ifault == o.ifault && LX == o.LX;
  }
};

// Extra inputs of a run: factor analytic records and a nested block.
struct Extras {
  std::vector<int32_t> tyfact{0}, struc;
  std::vector<int32_t> nest{0, 0, 0};
  std::vector<int32_t> high;
};

// k7veorb_ on the system's store with `room` list cells.
Result order_with(System& s, int64_t room, int32_t method, const Extras& x = Extras()) {
  const int32_t neq = s.neq, neqd = s.neqd;
  std::vector<int32_t> cells(2 * room + 64), IW(2 * neq), ISZ(2 * neq), P(2 * neq), W(2 * neq);
  Result r;
  r.LX = s.LX;
  const int32_t lstruc = 16, nstruc = x.struc.empty() ? 0 : 2, zero = 0;
  const int32_t nhigh = static_cast<int32_t>(x.high.size());
  k7veorb_(s.values(), s.links(), cells.data(), r.LX, room, IW.data(), ISZ.data(), P.data(),
           W.data(), neqd, neq, s.nlfact.data(), s.nfact, x.tyfact.data(),
           x.struc.empty() ? nullptr : x.struc.data(), lstruc, nstruc, nhigh,
           x.high.empty() ? nullptr : x.high.data(), method, x.nest.data(), zero, zero,
           r.ifault);
  for (int32_t p = 1; p <= neq; ++p) r.order.push_back(P[2 * (p - 1) + 1]);
  return r;
}

// The kernel widths that run different copies of the bit sets' word loops:
// 0 the plain copy, 1 (where the processor has it) the one with the count
// instruction.
std::vector<int> word_loop_widths() {
  std::vector<int> w{0};
  if (vector_units::available()) w.push_back(1);
  return w;
}

// Sizes of the bit sets: the default, a few sizes that switch to bit sets
// part way for systems of tens to thousands of equations, and none (the
// arrays to the end).
const size_t kBitsSizes[] = {kRowBitsBytes, size_t(1) << 16, 4096, 256, 0};

// Runs on row sets whose switch to bit sets came later than with the
// default size (part way through the ordering), and the switches to bit
// sets over fewer equations.
int64_t g_part_way = 0, g_again = 0;

// The runs of one input: on the lists, then on row sets with each copy of
// the word loops and each size of the bit sets, and side by side with the
// lists (with the plain word loops; grown rows hashed from the default
// length and from short rows on).  Expects the same results and no
// difference at any step; returns the number of steps done on row sets.
int64_t expect_same(System& s, int64_t room, int32_t method, const Extras& x = Extras(),
                    bool shadow = true) {
  Result lists;
  {
    Mode m(RowSetsMode::kLists);
    lists = order_with(s, room, method, x);
    EXPECT_EQ(row_sets_check().steps, 0);
  }
  int64_t steps = 0;
  for (int width : word_loop_widths()) {
    int32_t first_at = 0;
    for (size_t bytes : kBitsSizes) {
      SCOPED_TRACE(kernel_width_name(width) + ", bit sets of " + std::to_string(bytes) +
                   " bytes");
      KernelWidth kw(width);
      Result sets;
      int64_t n = 0;
      int32_t at = 0;
      {
        Mode m(RowSetsMode::kAuto, bytes);
        sets = order_with(s, room, method, x);
        n = row_sets_check().steps;
        at = row_sets_check().compacted_at;
        g_again += row_sets_check().recompacted;
      }
      steps += n;
      EXPECT_TRUE(lists == sets) << "ifault " << lists.ifault << " / " << sets.ifault << ", LX "
                                 << lists.LX << " / " << sets.LX << ", bit sets at " << at;
      if (bytes == kRowBitsBytes) first_at = at;
      if (bytes == 0) {
        EXPECT_EQ(at, 0);
      }
      if (at > 0 && at < first_at) ++g_part_way;
      if (shadow && width == 0) {
        // Grown rows hashed from short rows on, and at the default length
        // with the default bit sets.
        for (const int32_t from : kHashedFrom) {
          if (from == kHashedRows && bytes != kRowBitsBytes) continue;
          SCOPED_TRACE("rows hashed from " + std::to_string(from));
          Mode m(RowSetsMode::kShadow, bytes, from);
          const Result side = order_with(s, room, method, x);
          EXPECT_TRUE(lists == side);
          EXPECT_EQ(row_sets_check().differ, 0) << row_sets_check().first;
          EXPECT_GE(row_sets_check().compared, n);
          EXPECT_EQ(row_sets_check().compacted_at, at);
        }
      }
    }
  }
  return steps;
}

const std::vector<Case>& patterns() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/ordering_patterns.txt");
  return all;
}

}  // namespace

TEST(OrderingRowSets, PatternsGiveTheOrderOfTheLists) {
  // The grid, nested and pedigree patterns under each code of the main
  // method, side by side on the nested one (its dense blocks turn rows into
  // complement form).
  for (const Case& c : patterns()) {
    const Graph g = from_case(c);
    for (int32_t method : {1, 2, 3}) {
      SCOPED_TRACE(c.name + " code " + std::to_string(method));
      System s = graph_system(g, 4 * static_cast<int64_t>(c.num("nnz_natural")) + 200000);
      const int64_t room = 4 * s.LX + 400000;
      EXPECT_GT(expect_same(s, room, method, Extras(), c.name == "nested"), 0);
    }
  }
}

TEST(OrderingRowSets, RandomGraphsStepByStep) {
  // Sparse and dense graphs, with hubs (complement form) and twins (groups
  // under code 3), over many seeds; each step compared with the lists, the
  // rows becoming bit sets at various points.
  struct Kind {
    int32_t n;
    double p;
    int32_t hubs, twins;
  };
  const Kind kinds[] = {{40, 0.05, 0, 0}, {90, 0.03, 2, 6},   {150, 0.02, 4, 12},
                        {120, 0.10, 1, 4}, {60, 0.25, 0, 10}, {200, 0.01, 6, 20}};
  int64_t steps = 0;
  for (const Kind& k : kinds)
    for (uint32_t seed = 1; seed <= 12; ++seed)
      for (int32_t method : {1, 2, 3}) {
        SCOPED_TRACE("n " + std::to_string(k.n) + " seed " + std::to_string(seed) + " code " +
                     std::to_string(method));
        System s = graph_system(random_graph(seed, k.n, k.p, k.hubs, k.twins), 400000);
        steps += expect_same(s, 4 * s.LX + 20000, method);
      }
  EXPECT_GT(steps, 1000);
  // Many of the runs switched to bit sets part way, and to bit sets over
  // fewer equations later; rows were hashed and sorted back.
  EXPECT_GT(g_part_way, 100);
  EXPECT_GT(g_again, 100);
  EXPECT_GT(g_hashed, 100) << g_hashed;
  EXPECT_GT(g_sorted_again, 10) << g_sorted_again;
}

TEST(OrderingRowSets, PedigreesWithFewSiresStepByStep) {
  // The pattern of an inverse relationship matrix where a few sires have
  // hundreds of progeny each: the sires' rows hold hundreds of members,
  // gain and lose a few at each elimination of a progeny, far from the
  // places other members left, and lose runs of neighbouring members in
  // either direction; each step compared with the lists.
  struct Kind {
    uint32_t seed;
    int32_t n, sires;
    bool reversed;  // the animals numbered youngest first
  };
  const Kind kinds[] = {{3, 900, 2, false}, {5, 1200, 3, true}, {8, 700, 1, false}};
  int64_t steps = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE("seed " + std::to_string(k.seed) + " n " + std::to_string(k.n));
    std::mt19937 rng(k.seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int32_t base = k.n / 10;
    Graph g;
    g.n = k.n;
    auto id = [&](int32_t a) { return k.reversed ? k.n + 1 - a : a; };
    for (int32_t a = base + 1; a <= k.n; ++a) {
      const int32_t sire = 1 + static_cast<int32_t>(u(rng) * k.sires);
      const int32_t dam = u(rng) < 0.8 ? k.sires + 1 + static_cast<int32_t>(u(rng) * (a - 1 - k.sires)) : 0;
      g.join(id(a), id(sire));
      if (dam > k.sires && dam < a) {
        g.join(id(a), id(dam));
        g.join(id(sire), id(dam));
      }
    }
    for (int32_t method : {1, 3}) {
      SCOPED_TRACE("code " + std::to_string(method));
      System s = graph_system(g, 2000000);
      steps += expect_same(s, 4 * s.LX + 40000, method);
    }
  }
  EXPECT_GT(steps, 3000);
}

TEST(OrderingRowSets, SireRowsThatGrowStepByStep) {
  // A few sires with hundreds of progeny each, every progeny joined to a
  // partner outside its sire's row, the partners joined among themselves so
  // that they wait: each progeny eliminated brings its partner into its
  // sire's row, which grows far past its first length and is hashed at the
  // default length; each step compared with the lists.
  struct Kind {
    uint32_t seed;
    int32_t sires, progeny, partners;
  };
  const Kind kinds[] = {{11, 2, 700, 260}, {12, 3, 900, 400}};
  const int64_t hashed_before = g_hashed;
  for (const Kind& k : kinds) {
    SCOPED_TRACE("seed " + std::to_string(k.seed));
    std::mt19937 rng(k.seed);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    Graph g;
    g.n = k.sires + k.progeny + k.partners;
    const int32_t first_partner = k.sires + k.progeny + 1;
    for (int32_t a = k.sires + 1; a < first_partner; ++a) {
      g.join(a, 1 + pick(k.sires));
      g.join(a, first_partner + pick(k.partners));
    }
    for (int32_t d = first_partner; d <= g.n; ++d)
      for (int32_t t = 0; t < 4; ++t) g.join(d, first_partner + pick(k.partners));
    for (int32_t method : {1, 3}) {
      SCOPED_TRACE("code " + std::to_string(method));
      System s = graph_system(g, 2000000);
      expect_same(s, 4 * s.LX + 40000, method);
    }
  }
  EXPECT_GT(g_hashed - hashed_before, 1000) << g_hashed - hashed_before;
}

TEST(OrderingRowSets, RowsPackedAgainInTheirPoolKeepTheOrder) {
  // The rows' pool packed again at every elimination that finds room no
  // row holds, or as soon as half of it is such room (or a few words of
  // it), with grown rows hashed from short rows on and
  // at the default length, the rows becoming bit sets or staying arrays:
  // the order, fault and LX of the lists and of the row sets never packed,
  // and (packed at every elimination) side by side with the lists no
  // difference at any step.
  struct Kind {
    uint32_t seed;
    int32_t n;
    double p;
    int32_t hubs, twins;
  };
  const Kind kinds[] = {{1, 150, 0.02, 4, 12}, {2, 200, 0.01, 6, 20}, {3, 120, 0.10, 1, 4},
                        {4, 400, 0.006, 2, 30}};
  const int64_t never = INT64_MAX;
  int64_t repacked = 0, steps = 0;
  auto check = [&](System& s, int64_t room, int32_t method) {
    Result lists, unpacked;
    {
      Mode m(RowSetsMode::kLists);
      lists = order_with(s, room, method);
    }
    for (const size_t bytes : {kRowBitsBytes, size_t(0)})
      for (const int32_t from : kHashedFrom) {
        SCOPED_TRACE("bit sets of " + std::to_string(bytes) + " bytes, rows hashed from " +
                     std::to_string(from));
        {
          Mode m(RowSetsMode::kAuto, bytes, from, never);
          unpacked = order_with(s, room, method);
          EXPECT_EQ(row_sets_check().repacked, 0);
        }
        EXPECT_TRUE(lists == unpacked);
        for (const int64_t repack_from : {int64_t(-1), int64_t(0), int64_t(40)}) {
          SCOPED_TRACE("packed from " + std::to_string(repack_from));
          {
            Mode m(RowSetsMode::kAuto, bytes, from, repack_from);
            const Result packed = order_with(s, room, method);
            EXPECT_TRUE(packed == unpacked);
            repacked += row_sets_check().repacked;
            steps += row_sets_check().steps;
          }
          if (repack_from >= 0) continue;
          Mode m(RowSetsMode::kShadow, bytes, from, repack_from);
          EXPECT_TRUE(order_with(s, room, method) == lists);
          EXPECT_EQ(row_sets_check().differ, 0) << row_sets_check().first;
          EXPECT_GT(row_sets_check().compared, 0);
        }
      }
  };
  for (const Kind& k : kinds)
    for (int32_t method : {1, 3}) {
      SCOPED_TRACE("seed " + std::to_string(k.seed) + " code " + std::to_string(method));
      System s = graph_system(random_graph(k.seed, k.n, k.p, k.hubs, k.twins), 400000);
      check(s, 4 * s.LX + 20000, method);
    }
  // Sires with hundreds of progeny: rows that grow, move and are hashed.
  {
    std::mt19937 rng(21);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    Graph g;
    const int32_t sires = 3, progeny = 800, partners = 300;
    g.n = sires + progeny + partners;
    const int32_t first_partner = sires + progeny + 1;
    for (int32_t a = sires + 1; a < first_partner; ++a) {
      g.join(a, 1 + pick(sires));
      g.join(a, first_partner + pick(partners));
    }
    for (int32_t d = first_partner; d <= g.n; ++d)
      for (int32_t t = 0; t < 4; ++t) g.join(d, first_partner + pick(partners));
    for (int32_t method : {1, 3}) {
      SCOPED_TRACE("sires, code " + std::to_string(method));
      System s = graph_system(g, 2000000);
      check(s, 4 * s.LX + 40000, method);
    }
  }
  EXPECT_GT(steps, 1000);
  // The pool was packed again many times, with rows moved between.
  EXPECT_GT(repacked, 2000) << repacked;
}

TEST(OrderingRowSets, EveryCellBudgetAroundTheStops) {
  // The budget in steps of one from where the lists just fit to where the
  // ordering runs free: the ordering stops early (LX + netop past the
  // budget), fails after an elimination (13) or inside one (a merge, the
  // complement form or the pivot's list running out: 17, 19 and 15), at
  // each budget the same way on row sets.
  struct Kind {
    uint32_t seed;
    int32_t n;
    double p;
    int32_t hubs, twins, method;
  };
  const Kind kinds[] = {{3, 60, 0.08, 2, 4, 3}, {5, 80, 0.05, 3, 0, 1}, {7, 50, 0.15, 1, 6, 2}};
  std::set<int32_t> faults;
  for (const Kind& k : kinds) {
    System s = graph_system(random_graph(k.seed, k.n, k.p, k.hubs, k.twins), 400000);
    Result free_run;
    {
      Mode m(RowSetsMode::kLists);
      free_run = order_with(s, 4 * s.LX + 20000, k.method);
    }
    ASSERT_EQ(free_run.ifault, 0);
    for (int64_t room = 2 * s.LX; room <= free_run.LX + s.neq + 40; ++room) {
      SCOPED_TRACE("seed " + std::to_string(k.seed) + " room " + std::to_string(room));
      Result lists;
      {
        Mode m(RowSetsMode::kLists);
        lists = order_with(s, room, k.method);
      }
      faults.insert(lists.ifault);
      expect_same(s, room, k.method);
    }
  }
  // The sweep met an ordering that ends without a fault and the faults
  // after and inside an elimination.
  EXPECT_TRUE(faults.count(0));
  EXPECT_TRUE(faults.count(13));
  EXPECT_TRUE(faults.count(17) || faults.count(19) || faults.count(15));
}

TEST(OrderingRowSets, RunningOutOfMemoryOrdersOnTheLists) {
  // The row sets find no memory at one step of the ordering (the first, one
  // in the middle, the last): the ordering starts again on the lists and
  // gives their order, fault and LX.
  System s = graph_system(random_graph(9, 150, 0.02, 4, 12), 400000);
  const int64_t room = 4 * s.LX + 20000;
  for (int32_t method : {1, 3}) {
    Result lists;
    {
      Mode m(RowSetsMode::kLists);
      lists = order_with(s, room, method);
    }
    int64_t steps = 0;
    {
      Mode m(RowSetsMode::kAuto);
      order_with(s, room, method);
      steps = row_sets_check().steps;
    }
    ASSERT_GT(steps, 10);
    for (int64_t at : {int64_t(1), steps / 2, steps}) {
      SCOPED_TRACE("code " + std::to_string(method) + ", no memory at step " +
                   std::to_string(at));
      Mode m(RowSetsMode::kAuto);
      row_sets_check().fail_at = at;
      const Result again = order_with(s, room, method);
      EXPECT_TRUE(lists == again);
      EXPECT_EQ(row_sets_check().steps, at);
    }
  }
}

TEST(OrderingRowSets, FactorAnalyticRecordsNestsAndListedEquations) {
  // A factor analytic structure of order 3 by a structure of order 20, its
  // levels in a ring (delays, and groups with two factor rows); the nested
  // block of 3 x 20 (the rows go to bits before it); equations ordered last.
  Graph g;
  g.n = 60;
  auto eqn = [](int32_t f, int32_t l) { return 20 * (f - 1) + l; };
  for (int32_t l = 1; l <= 20; ++l) {
    for (int32_t f = 1; f <= 3; ++f)
      for (int32_t h = f + 1; h <= 3; ++h) g.join(eqn(h, l), eqn(f, l));
    for (int32_t f = 1; f <= 3; ++f) g.join(eqn(f, l), eqn(f, l % 20 + 1));
  }
  std::vector<int32_t> struc(32, 0);
  struc[0] = 3;
  struc[2] = 15;
  struc[16] = 20;
  struc[18] = 1;
  struct Row {
    int32_t method, tyfact, factor_rows;
    std::vector<int32_t> nest, high;
  };
  const Row rows[] = {{1, 20001, 1, {0, 0, 0}, {}},       {3, 20001, 2, {0, 0, 0}, {}},
                      {2, 20001, 2, {0, 0, 0}, {}},       {1, 0, 1, {1, 3, 20}, {}},
                      {2, 0, 1, {1, 20, 3}, {}},          {3, 0, 1, {1, 3, 20}, {}},
                      {3, 0, 1, {0, 0, 0}, {5, 30, 2}},   {1, 20001, 2, {1, 3, 20}, {7}}};
  // Below about a hundred equations the ordering often ends before any
  // elimination; the nested blocks always eliminate.
  int64_t steps = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE("code " + std::to_string(r.method) + " rows " + std::to_string(r.factor_rows) +
                 " nest " + std::to_string(r.nest[1]));
    System s = graph_system(g, 200000);
    Extras x;
    x.tyfact = {r.tyfact};
    if (r.tyfact != 0) {
      x.struc = struc;
      x.struc[5] = r.factor_rows;
    }
    x.nest = r.nest;
    x.high = r.high;
    const int64_t n = expect_same(s, 4 * s.LX + 20000, r.method, x);
    if (r.nest[1] != 0) {
      EXPECT_GT(n, 0);
    }
    steps += n;
  }
  EXPECT_GT(steps, 0);
}

namespace {

// Rows of a small system in list cells (neqd 1), with a free chain of
// `chain` spare cells and `slack` cells left in the budget; positions start
// as the identity.  One step runs on the cells and on row sets read from
// them, each on its own copy of IW, positions, W and LX.
struct Step {
  int32_t neqd = 1, neq = 0, free = 0;
  int64_t LX = 0, MAXLX = 0;
  std::vector<int32_t> cells, IW, ISZ, P, W;

  Step(const std::vector<std::vector<int32_t>>& rows, int32_t chain, int64_t slack) {
    neq = static_cast<int32_t>(rows.size()) + neqd;
    IW.assign(2 * neq, 0);
    ISZ.assign(2 * neq, 0);
    P.assign(2 * neq, 0);
    W.assign(2 * neq, 0);
    int64_t need = static_cast<int64_t>(rows.size()) + chain;
    for (const auto& r : rows) need += static_cast<int64_t>(r.size());
    cells.assign(2 * (need + slack + 8), 0);
    lay_rows_in_cells(rows, neqd, cells, IW, ISZ, P, LX);
    for (int32_t k = 0; k < chain; ++k) {
      const int32_t n = static_cast<int32_t>(++LX);
      b(n) = free;
      free = n;
    }
    MAXLX = LX + slack;
  }
  int32_t& a(int64_t k) { return cells[2 * (k - 1)]; }
  int32_t& b(int64_t k) { return cells[2 * (k - 1) + 1]; }
  int32_t& count(int32_t e) { return IW[2 * (e - 1)]; }
  // e's row as (complement form, members or non-members ascending, cells).
  std::tuple<bool, std::vector<int32_t>, int64_t> row(int32_t e) {
    std::vector<int32_t> out;
    int64_t n = 0;
    const int32_t r = e - neqd;
    for (int32_t k = r; k != 0 && n <= LX; k = b(k), ++n)
      if (a(k) != -(neq + 1)) out.push_back(std::abs(a(k)));
    return {a(r) < 0, out, n};
  }
  int64_t chain() {
    int64_t n = 0;
    for (int32_t k = free; k != 0 && n <= LX; k = b(k)) ++n;
    return n;
  }
};

// Rows of equations 2 .. neq, each holding only itself unless given.
std::vector<std::vector<int32_t>> rows_of(
    int32_t neq, const std::vector<std::pair<int32_t, std::vector<int32_t>>>& given) {
  std::vector<std::vector<int32_t>> rows;
  for (int32_t e = 2; e <= neq; ++e) rows.push_back({e});
  for (const auto& g : given) rows[g.first - 2] = g.second;
  return rows;
}

// What a step leaves on the cells and on the row sets, side by side.
struct StepCase {
  const char* what;
  std::vector<std::vector<int32_t>> rows;  // of equations 2, 3, ...
  std::vector<std::pair<int32_t, int32_t>> counts;  // (equation, count) set after
  int32_t pivot;
  bool drop;      // a drop to nebot instead of an elimination
  int64_t slack;  // cells left in the budget
  int32_t result;  // of the step on the cells: 1 a failure
  int32_t turned = 0;  // a row in complement form after the step
};

}  // namespace

TEST(OrderingRowSets, OneStepLeavesWhatTheListsLeave) {
  // Each case with free chains of 0 to 3 spare cells (a new cell comes from
  // the chain only while it holds two), pivot at the top, nemid below it.
  const StepCase cases[] = {
      // The pivot's cell takes the first listed equation above the member
      // below it when that precedes the member above it (the freeing
      // otherwise: the cases further down) ...
      {"pivot's cell taken", {{1, 2, 5}, {1, 3, 6}, {1, 4}, {2, 5, 7}, {3, 6}, {5, 7}}, {},
       5, false, 50, 0},
      // ... also with no member above the pivot, or none below it.
      {"pivot's cell taken at either end", {{1, 2, 3, 5}, {2, 3}, {1, 4}, {2, 5, 6}, {5, 6}},
       {}, 5, false, 50, 0},
      {"inserts before and after the pivot",
       {{2, 6, 7}, {1, 3}, {4, 5, 6}, {4, 5, 6}, {1, 3, 4, 5, 6, 7, 8}, {1, 3, 6, 7, 8}, {6, 7, 8}},
       {}, 7, false, 50, 0},
      // A new cell comes from the chain only while it holds two, so the
      // order of takes and frees shows in LX and the chain only when the
      // chain is down to one cell and no later merge of the step takes one.
      // Here rows 2 and 3 drain it; row 8 takes cells for 1 .. 4, frees the
      // pivot's cell as it reaches 8 and takes it back for 9 ...
      {"pivot's cell freed between takes",
       rows_of(9, {{2, {2, 6}}, {3, {3, 6}}, {4, {4, 5, 6}}, {5, {4, 5, 6}},
                   {6, {1, 2, 3, 4, 5, 6, 8, 9}}, {8, {5, 6, 8}}, {9, {1, 2, 3, 4, 5, 6, 8, 9}}}),
       {{9, 2}}, 6, false, 50, 0},
      // ... or frees it after its last take.
      {"pivot's cell freed after the takes",
       rows_of(9, {{2, {2, 6}}, {3, {3, 6}}, {4, {4, 5, 6}}, {5, {4, 5, 6}},
                   {6, {1, 2, 3, 4, 5, 6, 8, 9}}, {8, {5, 6, 8, 9}},
                   {9, {1, 2, 3, 4, 5, 6, 8, 9}}}),
       {{9, 2}}, 6, false, 50, 0},
      // Word edges, the freeing merge last, without a take after the free
      // (a cell taken instead of freed would show) and with one (a free
      // after all takes would show): row 63 finds the member below the
      // pivot 64 and the first listed equation above that member across the
      // edge ...
      {"word edge below and above x",
       rows_of(70, {{2, {2, 64}}, {3, {3, 64}}, {62, {62, 64}}, {63, {63, 64, 65}},
                    {64, {1, 2, 3, 62, 63, 64, 65}}, {65, {1, 2, 3, 62, 63, 64, 65}}}),
       {{65, 2}}, 64, false, 50, 0},
      {"word edge below and above x, a take after",
       rows_of(70, {{2, {2, 64}}, {3, {3, 64}}, {62, {62, 64}}, {63, {63, 64, 65}},
                    {64, {1, 2, 3, 62, 63, 64, 65, 66}}, {65, {1, 2, 3, 62, 63, 64, 65, 66}},
                    {66, {1, 2, 3, 62, 63, 64, 65, 66}}}),
       {{65, 2}, {66, 2}}, 64, false, 50, 0},
      // ... row 62 the member above the pivot 63 ...
      {"word edge above the pivot",
       rows_of(70, {{2, {2, 63}}, {3, {3, 63}}, {4, {4, 63}}, {62, {62, 63, 64}},
                    {63, {1, 2, 3, 4, 62, 63, 64}}, {64, {1, 2, 3, 4, 62, 63, 64}}}),
       {{64, 2}}, 63, false, 50, 0},
      {"word edge above the pivot, a take after",
       rows_of(70, {{2, {2, 63}}, {3, {3, 63}}, {4, {4, 63}}, {62, {62, 63, 64}},
                    {63, {1, 2, 3, 4, 62, 63, 64, 65}}, {64, {1, 2, 3, 4, 62, 63, 64, 65}},
                    {65, {1, 2, 3, 4, 62, 63, 64, 65}}}),
       {{64, 2}, {65, 2}}, 63, false, 50, 0},
      // ... and row 66 counts new members below x in the word before x's
      // and in x's word.
      {"new members below x in two words",
       rows_of(70, {{2, {2, 67}}, {3, {3, 67}}, {4, {4, 67}}, {62, {62, 67}}, {65, {65, 67}},
                    {66, {66, 67, 68}}, {67, {1, 2, 3, 4, 62, 65, 66, 67, 68}},
                    {68, {1, 2, 3, 4, 62, 65, 66, 67, 68}}}),
       {{68, 2}}, 67, false, 50, 0},
      // Rows counted more than half full go to complement form; their
      // cells run out when the budget is short, and with it the merge.
      {"complement form", {{1, 2, 3}, {2, 3}, {1, 4, 5, 6, 7, 8}, {5}, {6}, {7}, {8}},
       {{3, 100}}, 2, false, 50, 0, 3},
      {"complement form runs out", {{1, 2, 3}, {2, 3}, {4}, {5}, {6}, {7}, {8}}, {{3, 100}}, 2,
       false, 3, 1},
      {"merge runs out", {{1, 2, 3}, {2, 3}, {4}, {5}, {6}}, {}, 2, false, 2, 1},
      // Dropping leaves the normal rows without the dropped equation, the
      // count lowered, except a row that holds nothing but it.
      {"drop", {{2, 3, 4}, {2, 3}, {2, 4}, {2}, {6}}, {{5, 3}}, 2, true, 50, 0},
  };
  for (const StepCase& c : cases)
    for (int width : word_loop_widths())
      for (bool as_bits : {false, true})
        for (int32_t chain = 0; chain <= 3; ++chain) {
          SCOPED_TRACE(std::string(c.what) + ", chain " + std::to_string(chain) + ", " +
                       kernel_width_name(width) + (as_bits ? ", bit sets" : ", arrays"));
          KernelWidth kw(width);
          Step cellsd(c.rows, chain, c.slack);
          for (const auto& k : c.counts) cellsd.count(k.first) = k.second;
          RowSets sets;
          ASSERT_TRUE(sets.build(cellsd.cells.data(), cellsd.free, cellsd.LX, cellsd.neqd,
                                 cellsd.neq));
          ASSERT_EQ(sets.chain(), chain);
          if (as_bits) {
            sets.compact(cellsd.P.data(), cellsd.neqd + 1, cellsd.neq, size_t(1) << 20);
            ASSERT_TRUE(sets.compacted());
          }
          Step on_sets = cellsd;
          const int32_t neq = cellsd.neq, neqd = cellsd.neqd, zero = 0, one = 1, unit = 0;
          int32_t nebot = 2, nebot_sets = 2;
          const int32_t nemid = neq - 1, top = neq;
          int32_t r_cells = 0, r_sets = 0, ifault = 0;
          // The pivot to the top position first (as the ordering places it).
          auto to_top = [&](Step& s) {
            const int32_t p = s.P[2 * (c.pivot - 1)], other = s.P[2 * (top - 1) + 1];
            s.P[2 * (top - 1) + 1] = c.pivot;
            s.P[2 * (c.pivot - 1)] = top;
            s.P[2 * (p - 1) + 1] = other;
            s.P[2 * (other - 1)] = p;
          };
          if (c.drop) {
            const int32_t p = c.pivot;
            k7vedrb_(cellsd.cells.data(), cellsd.MAXLX, cellsd.IW.data(), cellsd.P.data(), neqd,
                     nebot, neq, nemid, p, one, cellsd.free, unit);
            sets.drop(on_sets.IW.data(), on_sets.P.data(), nebot_sets, nemid, p, one);
            EXPECT_EQ(nebot, nebot_sets);
          } else {
            to_top(cellsd);
            to_top(on_sets);
            r_cells = k7veabb_(cellsd.cells.data(), cellsd.LX, cellsd.ISZ.data(), cellsd.MAXLX,
                               cellsd.IW.data(), cellsd.P.data(), cellsd.W.data(), neqd, nebot,
                               nemid, neq, neq, top, top, one, zero, cellsd.free, ifault, unit);
            r_sets = sets.eliminate(on_sets.LX, on_sets.ISZ.data(), on_sets.MAXLX,
                                    on_sets.IW.data(), on_sets.P.data(), on_sets.W.data(), nebot,
                                    nemid, top, top, one, zero);
          }
          EXPECT_EQ(r_cells, c.result);
          EXPECT_EQ(r_cells, r_sets);
          EXPECT_EQ(ifault, 0);
          EXPECT_EQ(cellsd.LX, on_sets.LX);
          EXPECT_EQ(cellsd.IW, on_sets.IW);
          EXPECT_EQ(cellsd.P, on_sets.P);
          EXPECT_EQ(cellsd.W, on_sets.W);
          EXPECT_EQ(cellsd.chain(), sets.chain());
          if (r_cells == 1) continue;  // a failed step leaves its rows unread
          if (c.turned != 0) {
            EXPECT_TRUE(sets.complement(c.turned));
          }
          for (int32_t e = neqd + 1; e <= neq; ++e) {
            if (sets.freed(e)) continue;
            SCOPED_TRACE("row " + std::to_string(e));
            const auto [form, held, n] = cellsd.row(e);
            EXPECT_EQ(form, sets.complement(e));
            EXPECT_EQ(held, sets.listed_of(e));
            EXPECT_EQ(n, sets.cells(e));
          }
        }
}

TEST(OrderingRowSets, RowsStayOnTheListsUnlessEveryRowAscends) {
  // Rows of equations 2 .. 4 (neqd 1) as cells, a free chain of two spare
  // cells behind them; a row that does not strictly ascend within 1 .. neq
  // or is in complement form keeps the ordering on the lists, as do links
  // that leave the cells 1 .. LX.  Rows read become bit sets only within the
  // size allowed.  The cells are handed over in an array of exactly LX cells,
  // so that a read past LX shows in the sanitizer build.
  struct Row {
    const char* what;
    std::vector<std::vector<int32_t>> rows;
    size_t max_bytes;
    bool built, compacted;
    std::vector<std::pair<int32_t, int32_t>> links = {};  // (cell, next) set after
    int64_t LX = -1;  // LX handed over (-1: the cells laid)
  };
  const Row rows[] = {
      {"ascending", {{1, 2, 3}, {2, 3, 4}, {3, 4}}, 1 << 20, true, true},
      {"repeated member", {{1, 2, 2}, {2, 3}, {4}}, 1 << 20, false, false},
      {"descending", {{1, 3, 2}, {3}, {4}}, 1 << 20, false, false},
      {"member beyond neq", {{1, 2}, {3, 5}, {4}}, 1 << 20, false, false},
      {"member below 1", {{0, 2}, {3}, {4}}, 1 << 20, false, false},
      {"complement form", {{-1, -5}, {3}, {4}}, 1 << 20, false, false},
      {"three rows of one word", {{2}, {3}, {4}}, 3 * 8, true, true},
      {"more than allowed", {{2}, {3}, {4}}, 3 * 8 - 1, true, false},
      // Rows in cells 1 .. 3, the chain in 4 .. 5 (free 5).
      {"link past LX", {{2}, {3}, {4}}, 1 << 20, false, false, {{2, 6}}},
      {"link below 0", {{2}, {3}, {4}}, 1 << 20, false, false, {{3, -1}}},
      {"row heads past LX", {{2}, {3}, {4}}, 1 << 20, false, false, {}, 2},
      {"free chain cycle", {{2}, {3}, {4}}, 1 << 20, false, false, {{4, 4}}},
      {"free chain past LX", {{2}, {3}, {4}}, 1 << 20, false, false, {{4, 6}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Step s(r.rows, 2, 10);
    for (const auto& l : r.links) s.b(l.first) = l.second;
    const int64_t LX = r.LX >= 0 ? r.LX : s.LX;
    const std::vector<int32_t> exact(s.cells.begin(), s.cells.begin() + 2 * LX);
    RowSets sets;
    EXPECT_EQ(sets.build(exact.data(), s.free, LX, s.neqd, s.neq), r.built);
    EXPECT_EQ(sets.active(), r.built);
    if (!r.built) continue;
    EXPECT_EQ(sets.chain(), 2);
    sets.compact(s.P.data(), s.neqd + 1, s.neq, r.max_bytes);
    EXPECT_EQ(sets.compacted(), r.compacted);
    for (int32_t e = 2; e <= s.neq; ++e) EXPECT_EQ(sets.listed_of(e), r.rows[e - 2]);
  }
}

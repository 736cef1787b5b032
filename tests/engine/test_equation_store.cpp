// The primitives of the sparse equation store, the equation table and the
// lists of equations ordered last.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "equations/equations.h"

namespace {

// A small store: nodes 1..cap with values and (column, next) pairs.
struct Store {
  explicit Store(int cap) : values(cap, 0.0), links(2 * cap, 0) {}
  std::vector<double> values;
  std::vector<int32_t> links;
  int64_t LX = 0;
  int32_t& col(int64_t k) { return links[2 * (k - 1)]; }
  int32_t& next(int64_t k) { return links[2 * (k - 1) + 1]; }
  // (column, value) of the chain from node h.
  std::vector<std::pair<int32_t, double>> row(int64_t h) {
    std::vector<std::pair<int32_t, double>> r;
    for (int64_t n = h; n > 0; n = next(n)) r.emplace_back(col(n), values[n - 1]);
    return r;
  }
  // Header h for equation e with the given (column, value) nodes after it.
  void make_row(int64_t h, double rhs, const std::vector<std::pair<int32_t, double>>& nodes) {
    col(h) = 1;
    values[h - 1] = rhs;
    next(h) = nodes.empty() ? -1 : 0;
    int64_t last = h;
    for (auto& nv : nodes) {
      k7vlld_(values.data(), links.data(), LX, last, nv.first, nv.second);
      last = LX;
    }
  }
};

using Row = std::vector<std::pair<int32_t, double>>;

}  // namespace

TEST(EquationStore, InsertOrAddWalksARowOnce) {
  Store s(20);
  s.LX = 2;
  s.make_row(1, 5.0, {{3, 1.0}, {6, 2.0}});  // equation 6 with neqd 5 ... any row
  s.make_row(2, 0.0, {});
  int64_t cursor = 1;
  // Column 1 adds to the header and moves to its next.
  EXPECT_EQ(k7vlli_(s.values.data(), s.links.data(), s.LX, cursor, 1, 0.5), 0);
  EXPECT_EQ(cursor, s.next(1));
  // A new column before node of column 3 copies that node forward.
  EXPECT_EQ(k7vlli_(s.values.data(), s.links.data(), s.LX, cursor, 2, 4.0), 0);
  EXPECT_EQ(cursor, s.LX);
  EXPECT_EQ(k7vlli_(s.values.data(), s.links.data(), s.LX, cursor, 6, 1.0), 0);
  EXPECT_EQ(s.row(1), (Row{{1, 5.5}, {2, 4.0}, {3, 1.0}, {6, 3.0}}));
  // Past the diagonal the row ends: 1, nothing stored.
  cursor = 1;
  const int64_t lx = s.LX;
  EXPECT_EQ(k7vlli_(s.values.data(), s.links.data(), s.LX, cursor, 7, 1.0), 1);
  EXPECT_EQ(s.LX, lx);
  // Diagonal lookups.
  int64_t diag = 1;
  while (s.col(diag) != 6) diag = s.next(diag);
  EXPECT_EQ(k7vxii_(6, s.links.data(), s.LX, 5, 10), 10 + diag);
  EXPECT_EQ(k7vxii_(3, s.links.data(), s.LX, 5, 10), 6);  // dense: packed diagonal
  EXPECT_EQ(k7vxii_(7, s.links.data(), s.LX, 5, 10), 0);  // empty row
}

TEST(EquationStore, RowUpdateMakesFillInAndReportsShortRows) {
  // Stack stretch (ascending columns read from offset `last` down): columns
  // 1, 3, 4, 6 with values 1, 2, 3, 4.
  const double sv[] = {4.0, 3.0, 2.0, 1.0};
  const int32_t sp[] = {6, 0, 4, 0, 3, 0, 1, 0};
  Store s(20);
  s.LX = 1;
  s.make_row(1, 10.0, {{4, 1.0}, {6, 1.0}});
  int32_t count = static_cast<int32_t>(s.LX), cursor = 1;
  k7vllrs_(s.values.data(), s.links.data(), count, cursor, sv, sp, -2.0, 3);
  EXPECT_EQ(s.row(1), (Row{{1, 8.0}, {3, -4.0}, {4, -5.0}, {6, -7.0}}));
  EXPECT_EQ(count, 4);
  // A target row that ends before column 6.
  Store t(20);
  t.LX = 1;
  t.make_row(1, 0.0, {{4, 1.0}});
  count = static_cast<int32_t>(t.LX);
  cursor = 1;
  k7vllrs_(t.values.data(), t.links.data(), count, cursor, sv, sp, 1.0, 3);
  EXPECT_EQ(cursor, -99);

  // The same update with nodes from a free-node descriptor: the first run
  // (base 10, one node) gives node 11, then the second run (base 15, three
  // nodes) takes its place and gives 18.
  Store u(20);
  u.LX = 1;
  u.make_row(1, 10.0, {{6, 1.0}});
  const int64_t before = u.LX;
  int32_t desc[4] = {10, 1, 15, 3};
  cursor = 1;
  k7vllrt_(u.values.data(), u.links.data(), desc, cursor, sv, sp, -2.0, 3);
  EXPECT_EQ(u.row(1), (Row{{1, 8.0}, {3, -4.0}, {4, -6.0}, {6, -7.0}}));
  EXPECT_EQ(u.LX, before) << "no node appended";
  EXPECT_EQ(desc[0], 15);
  EXPECT_EQ(desc[1], 2);
  EXPECT_EQ(desc[2], 0);
  EXPECT_EQ(desc[3], 0);
  EXPECT_EQ(u.links[2 * (11 - 1)], 4) << "node 11 holds the first displaced element";
  EXPECT_EQ(u.links[2 * (18 - 1)], 6) << "node 18 the second";
  // No free node left: the update stops with cursor -98.
  Store w(20);
  w.LX = 1;
  w.make_row(1, 10.0, {{4, 1.0}, {6, 1.0}});
  int32_t none[4] = {10, 0, 0, 0};
  cursor = 1;
  k7vllrt_(w.values.data(), w.links.data(), none, cursor, sv, sp, -2.0, 3);
  EXPECT_EQ(cursor, -98);
}

TEST(EquationStore, PushCompactAndReadStackedRows) {
  const int32_t neqd = 2, neq = 6;  // headers 1..4 for equations 3..6
  Store s(40);
  s.LX = 4;
  s.make_row(1, 1.0, {{3, 5.0}});
  s.make_row(2, 2.0, {{2, 0.5}, {3, 0.25}, {4, 6.0}});
  s.make_row(3, 0.0, {});
  s.make_row(4, 3.0, {{3, 1.5}, {4, 2.5}, {6, 7.0}});
  int64_t TOP = 40;
  int32_t start = 0, fault = 0;
  // An empty row pushes nothing but records its start.
  EXPECT_EQ(k7vxil_(s.values.data(), s.links.data(), s.LX, TOP, neqd, neq, start, 5, 0, fault, 19), 0.0);
  EXPECT_EQ(start, 40);
  EXPECT_EQ(TOP, 40);
  // Row of equation 6: header and three nodes, pivot 7.
  EXPECT_EQ(k7vxil_(s.values.data(), s.links.data(), s.LX, TOP, neqd, neq, start, 6, 0, fault, 19), 7.0);
  EXPECT_EQ(start, 40);
  EXPECT_EQ(TOP, 36);
  EXPECT_EQ(fault, 0);
  // Read it back: element (6, 3) then (6, 5) (zero) then (6, 6).
  int64_t cur = start;
  int32_t f2 = 0;
  const int32_t* pairs = s.links.data();
  EXPECT_EQ(k7vxij_(s.values.data(), pairs, cur, 1, f2), 3.0);
  EXPECT_EQ(k7vxij_(s.values.data(), pairs, cur, 3, f2), 1.5);
  EXPECT_EQ(k7vxij_(s.values.data(), pairs, cur, 5, f2), 0.0);
  EXPECT_EQ(s.col(cur), 6);  // left on the larger column
  EXPECT_EQ(k7vxij_(s.values.data(), pairs, cur, 6, f2), 7.0);
  EXPECT_EQ(f2, 0);
  int64_t zero = 0;
  k7vxij_(s.values.data(), pairs, zero, 1, f2);
  EXPECT_EQ(f2, 2666);
  // Fill-in into row 3 takes a node at the top; pushing row 4 then leaves
  // free nodes below it.  Compaction keeps row 3's sequence and lowers LX.
  int64_t cur1 = 1;
  EXPECT_EQ(k7vlli_(s.values.data(), s.links.data(), s.LX, cur1, 2, 0.75), 0);
  EXPECT_EQ(k7vxil_(s.values.data(), s.links.data(), s.LX, TOP, neqd, neq, start, 4, 0, fault, 19), 6.0);
  EXPECT_EQ(s.LX, 9);
  const Row r3 = s.row(1);
  EXPECT_EQ(r3, (Row{{1, 1.0}, {2, 0.75}, {3, 5.0}}));
  EXPECT_EQ(k7vllp_(s.values.data(), s.links.data(), s.LX, neqd, neq, 30, 0, 19), 0);
  EXPECT_EQ(s.LX, 6);
  EXPECT_EQ(s.row(1), r3);
  // A limit that cannot be met.
  EXPECT_EQ(k7vllp_(s.values.data(), s.links.data(), s.LX, neqd, neq, 5, 0, 19), 1);
}

TEST(EquationStore, EquationTableAndBackToModelNumbering) {
  const int32_t nlfact[] = {1, 0, 3, 2};
  const int32_t tyfact[] = {0, 0, 1, -999};
  std::vector<int32_t> table(14, 0);
  k7vmor_(4, nlfact, table.data(), 7, tyfact, 0);
  EXPECT_EQ(table, (std::vector<int32_t>{0, 1, 1, 2, 3, 3, 3, 4, 3, 5, -4, 6, -4, 7}));
  // Position p holds model equation word 2 of pair p.
  table = {0, 1, 1, 3, 3, 2, 3, 7, 3, 4, -4, 5, -4, 6};
  std::vector<double> a = {9, 20, 30, 40, 50, 60, 70}, w(7);
  k7vxxi_(a.data(), w.data(), table.data(), 7);
  EXPECT_EQ(a, (std::vector<double>{9, 30, 20, 50, 60, 70, 40}));
}

TEST(EquationStore, StoreMustHoldItsTables) {
  EXPECT_FALSE(equation_store_fits(20, 10, 2));
  EXPECT_TRUE(equation_store_fits(29, 10, 2));
  EXPECT_FALSE(equation_store_fits(int64_t(1) << 32, 10, 2));
}

TEST(OrderedLast, NominatedTermsAndTheirInteractions) {
  // Terms: 1 A (3 levels), 2 B (4 levels), 3 A:B (12, A slowest), 4 B:A
  // (12, B slowest), numbered in the order 1, 2, 3, 4 from equation 2.
  const int32_t neword[] = {1, 2, 3, 4};
  const int32_t inter[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 2, 1, 4, 3};
  const int32_t flevel[] = {3, 4, 12, 12};
  const int32_t nlev[] = {1, 1, 0, 0};
  struct Case {
    std::vector<int32_t> eqhigh;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, {}},
      {{1, 0, 0, 0, 0, 0}, {}},
      {{1, 2, 0, 0, 0, 0}, {2, 3, 9, 10, 11, 12, 13, 14, 15, 16, 21, 22, 24, 25, 27, 28, 30, 31}},
      {{2, 9, 0, 0, 0, 0},
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
        27, 28, 29, 30, 31, 32}},
      {{1, 1, 1, 1, 0, 0}, {2, 9, 10, 11, 12, 21, 24, 27, 30, 2, 9, 10, 11, 12, 21, 24, 27, 30}},
  };
  for (const Case& c : cases) {
    int32_t count = 0;
    counthigh_(count, neword, inter, 4, flevel, nlev, c.eqhigh.data());
    EXPECT_EQ(count, static_cast<int32_t>(c.want.size()));
    std::vector<int32_t> list(count + 1, 0);
    int32_t n = 0;
    sethigh_(n, list.data(), neword, inter, 4, flevel, nlev, c.eqhigh.data());
    list.resize(n);
    EXPECT_EQ(list, c.want);
  }
}

TEST(EquationStore, MovedRowIsTheSameWhereverItsNewNodesLand) {
  // neqd 1, positions 2..6 (headers 1..5).  The row of position 6 has been
  // pushed onto the stack (cells 96..100); it moves to position 3.  With LX
  // just below the stack its new nodes reach the stack cells it occupied: the
  // rows it leaves must be those of a store with room to spare.
  auto run = [](int64_t lx) {
    Store s(100);
    for (int64_t h = 1; h <= 4; ++h) {  // positions 2..5: (1, h), (p, 10 + h)
      s.col(h) = 1;
      s.values[h - 1] = double(h);
      s.LX = std::max<int64_t>(s.LX, 5);
      int64_t last = h;
      k7vlld_(s.values.data(), s.links.data(), s.LX, last, int32_t(h + 1), 10.0 + h);
    }
    s.col(5) = 0;
    s.next(5) = 0;  // position 6: pushed
    const std::pair<int32_t, double> row[] = {{1, 0.5}, {2, 2.5}, {3, 3.5}, {5, 5.5}, {6, 6.5}};
    for (int k = 0; k < 5; ++k) {
      s.col(100 - k) = row[k].first;
      s.values[100 - k - 1] = row[k].second;
    }
    for (int64_t k = s.LX + 1; k <= lx; ++k) s.col(k) = 0;
    s.LX = std::max(s.LX, lx);
    int64_t TOP = 95;
    std::vector<int32_t> eqtable(2 * 6);
    for (int32_t p = 1; p <= 6; ++p) eqtable[2 * (p - 1)] = 1, eqtable[2 * (p - 1) + 1] = p;
    std::vector<double> tol(6, 0.0);
    int32_t fault = 0;
    k7vxmp_(s.values.data(), s.links.data(), s.LX, TOP, 1, 100, 6, 3, 100, eqtable.data(),
            tol.data(), 0, fault, 19);
    EXPECT_EQ(fault, 0);
    std::vector<Row> rows;
    for (int64_t h = 1; h <= 5; ++h) rows.push_back(s.row(h));
    return rows;
  };
  const auto ample = run(20), tight = run(94);
  EXPECT_EQ(tight, ample);
  EXPECT_EQ(ample[1].front(), (std::pair<int32_t, double>{1, 0.5})) << "position 3 holds the row";
}

// Selected inverse of hand-built factors: the dense copy of the leading
// sparse rows gives the row walks' results, whatever rows it holds (rows
// that take no part, a response cell at the row start, an irregular row that
// ends the copy, factor rows of XFA terms above it, a bounded copy), and the
// dense block's inverse formed in groups of rows gives the bits of the rows
// formed one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_detail.h"
#include "equations/equations.h"
#include "kernel_width.h"
#include "unfused_arithmetic.h"

namespace {

// The first element (from `from` on) whose bits differ between a and b, or
// -1: a zero of the other sign counts as a difference.
int64_t first_other_bits(const std::vector<double>& a, const std::vector<double>& b,
                         size_t from = 0) {
  if (a.size() != b.size()) return 0;
  for (size_t i = from; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return static_cast<int64_t>(i);
  return -1;
}

struct Cell {
  int32_t col;
  double val;
};

// A factor laid out as the absorption leaves it: the dense block packed at
// x(1..LSSP), then the stored rows of positions neqd+1..neq in consecutive
// cells from cell 1 (each row from its highest cell down: increasing
// columns, the pivot cell last), row starts in the head cells at the top.
struct Factor {
  int32_t neqd = 0, neq = 0;
  int64_t LSSP = 0, NCAP = 0, rowhead = 0;
  std::vector<double> ssp, vsoln;
  std::vector<int32_t> links, eqtable;

  aidetail::Store store() {
    return aidetail::Store{ssp.data(), links.data(), LSSP, rowhead, neqd, neq, eqtable.data()};
  }
};

// Rows: for each sparse position its off-diagonal cells in storage order
// (first = row start) and its pivot value; noPart lists positions whose
// equation takes no part.
Factor lay_out(int32_t neqd, const std::vector<std::pair<std::vector<Cell>, double>>& rows,
               const std::vector<int32_t>& noPart, std::mt19937& rng) {
  Factor f;
  f.neqd = neqd;
  f.neq = neqd + static_cast<int32_t>(rows.size());
  int64_t cells = 0;
  for (const auto& r : rows) cells += static_cast<int64_t>(r.first.size()) + 1;
  f.NCAP = cells + f.neq + 2;
  f.rowhead = f.NCAP - f.neq - 1;
  f.LSSP = int64_t(neqd) * (neqd + 1) / 2;
  f.ssp.assign(static_cast<size_t>(f.LSSP + f.NCAP), 0.0);
  f.links.assign(static_cast<size_t>(2 * f.NCAP), 0);
  f.eqtable.assign(static_cast<size_t>(2 * f.neq), 0);
  for (int32_t k = 1; k <= f.neq; ++k) {
    f.eqtable[2 * (k - 1)] = k == 1 ? 0 : 1;
    f.eqtable[2 * (k - 1) + 1] = k;
  }
  for (int32_t p : noPart) f.eqtable[2 * (p - 1)] = -1;
  std::uniform_real_distribution<double> U(-1.0, 1.0), D(0.5, 1.5);
  f.vsoln.assign(static_cast<size_t>(f.neq), 0.0);
  for (auto& v : f.vsoln) v = D(rng);
  for (int64_t i = 0; i < f.LSSP; ++i) f.ssp[static_cast<size_t>(i)] = 0.3 * U(rng);
  aidetail::Store s = f.store();
  s.rowstart(neqd) = 0;
  int64_t c = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& cells_r = rows[r].first;
    s.col(++c) = neqd + 1 + static_cast<int32_t>(r);  // pivot cell
    s.val(c) = rows[r].second;
    for (size_t a = cells_r.size(); a-- > 0;) {
      s.col(++c) = cells_r[a].col;
      s.val(c) = cells_r[a].val;
    }
    s.rowstart(neqd + 1 + static_cast<int32_t>(r)) = static_cast<int32_t>(c);
  }
  return f;
}

// Runs the selected inverse with the given bound of the dense copy.
Factor run(Factor f, int64_t limit, int32_t& ifault) {
  const int64_t saved = aidetail::leading_block_limit;
  aidetail::leading_block_limit = limit;
  std::vector<double> w(static_cast<size_t>(f.neq) + 1);
  ifault = 0;
  aidetail::selected_inverse(f.store(), f.vsoln.data(), w.data(), ifault);
  aidetail::leading_block_limit = saved;
  return f;
}

// Every value (dense block, cells, vsoln) of a against the row walks' b.
void expect_same(const Factor& a, const Factor& b, const std::string& what) {
  double scale = 1.0;
  for (double v : b.ssp) scale = std::max(scale, std::fabs(v));
  const double tol = 1e-12 * scale;
  for (size_t i = 0; i < a.ssp.size(); ++i)
    ASSERT_NEAR(a.ssp[i], b.ssp[i], tol) << what << ": value " << i;
  for (size_t i = 0; i < a.vsoln.size(); ++i)
    ASSERT_NEAR(a.vsoln[i], b.vsoln[i], tol) << what << ": vsoln " << i + 1;
  EXPECT_EQ(a.links, b.links) << what;
}

struct Shape {
  const char* name;
  int32_t neqd, nsparse, full;  // the first `full` sparse rows hold every column
  double density;               // of the rows above them
  std::vector<int32_t> noPart;  // positions
  int32_t irregular = 0;        // a position whose row repeats a column
  int32_t xfa = 0;              // a position marked as a factor row (column 0)
  std::vector<int32_t> gaps;    // columns that no full row holds
};

std::vector<std::pair<std::vector<Cell>, double>> rows_of(const Shape& sh, std::mt19937& rng) {
  std::uniform_real_distribution<double> U(-1.0, 1.0), P(0.0, 1.0);
  std::vector<std::pair<std::vector<Cell>, double>> rows;
  const int32_t p0 = sh.neqd + 1;
  for (int32_t k = p0; k < p0 + sh.nsparse; ++k) {
    std::vector<Cell> cells;
    if (k == sh.xfa) cells.push_back({0, 0.0});
    else if (k % 3 != 0) cells.push_back({1, U(rng)});  // response column
    const bool full = k < p0 + sh.full;
    const double scale = 0.5 / std::sqrt(double(k));
    for (int32_t m = 2; m < k; ++m) {
      const bool gap = std::find(sh.gaps.begin(), sh.gaps.end(), m) != sh.gaps.end();
      if (full ? !gap : P(rng) < sh.density) cells.push_back({m, scale * U(rng)});
      if (k == sh.irregular && cells.size() == 3) cells.push_back({m, scale * U(rng)});
    }
    rows.emplace_back(std::move(cells), U(rng));
  }
  return rows;
}

// g's pattern with other values from U (the pivots kept away from 0).
Factor revalued(Factor g, std::mt19937& rng, std::uniform_real_distribution<double>& U) {
  const aidetail::Store s = g.store();
  for (int32_t p = g.neqd + 1; p <= g.neq; ++p)
    for (int64_t cell = s.rowstart(p); cell > s.rowstart(p - 1); --cell)
      s.val(cell) = s.col(cell) == p ? U(rng) : 0.5 / std::sqrt(double(p)) * U(rng);
  for (auto& v : g.vsoln) v = 1.0 + 0.5 * U(rng);
  return g;
}

// g with one off-diagonal cell of row p moved to a column its neighbours
// leave free.
Factor with_moved_cell(Factor g, int32_t p) {
  const aidetail::Store s = g.store();
  for (int64_t cell = s.rowstart(p) - 1; cell > s.rowstart(p - 1) + 1; --cell) {
    const int32_t below = s.col(cell + 1), above = s.col(cell - 1), q = s.col(cell);
    if (q > 2 && below < q - 1) {
      s.col(cell) = q - 1;
      return g;
    }
    if (q < above - 1 && q + 1 < p) {
      s.col(cell) = q + 1;
      return g;
    }
  }
  ADD_FAILURE() << "no cell of row " << p << " could move";
  return g;
}

TEST(SelectedInverse, DenseCopyOfLeadingRowsEqualsTheRowWalks) {
  const std::vector<Shape> shapes = {
      {"crossed", 4, 120, 60, 0.3, {}},
      {"response only dense", 1, 80, 40, 0.5, {}},
      {"rows that take no part", 3, 100, 50, 0.3, {10, 30, 90}},
      {"irregular row ends the copy", 3, 100, 50, 0.3, {}, 25},
      {"factor row above the copy", 3, 100, 40, 0.3, {}, 0, 70},
      {"sparse from the start", 3, 100, 0, 0.05, {}},
      {"all rows full", 5, 60, 60, 0.0, {}},
      {"nearly full rows with gaps", 3, 90, 0, 0.9, {12, 13, 40}},
  };
  std::mt19937 rng(20261214);
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    const Factor f = lay_out(sh.neqd, rows_of(sh, rng), sh.noPart, rng);
    int32_t fault = 0;
    const Factor walks = run(f, 0, fault);
    ASSERT_EQ(fault, 0);
    // The default bound, then copies bounded inside the dense equations,
    // just after them and in the middle of the full rows.
    for (int64_t limit : {aidetail::leading_block_limit, int64_t(sh.neqd) - 1,
                          int64_t(sh.neqd) + 1, int64_t(sh.neqd) + sh.full / 2}) {
      const Factor dense = run(f, limit, fault);
      ASSERT_EQ(fault, 0) << "limit " << limit;
      expect_same(dense, walks, "limit " + std::to_string(limit));
    }
  }
}

TEST(SelectedInverse, CopyInTheStorageKeptOverThePassesGivesTheSameBits) {
  // Inside one fit's scope the dense copy takes the storage the last pass
  // left (full of its values, and of another size when the shapes differ):
  // every run gives the bits of the same run outside any scope.
  std::mt19937 rng(7);
  const Shape big{"crossed", 4, 120, 60, 0.3, {}}, small{"gaps", 3, 90, 0, 0.9, {12, 13, 40}};
  const Factor a = lay_out(big.neqd, rows_of(big, rng), big.noPart, rng);
  const Factor b = lay_out(small.neqd, rows_of(small, rng), small.noPart, rng);
  int32_t fault = 0;
  const Factor ref[2] = {run(a, aidetail::leading_block_limit, fault),
                         run(b, aidetail::leading_block_limit, fault)};
  const AbsorptionScope keep;
  for (int which : {0, 0, 1, 0}) {
    const Factor got = run(which == 0 ? a : b, aidetail::leading_block_limit, fault);
    ASSERT_EQ(fault, 0);
    EXPECT_EQ(got.ssp, ref[which].ssp) << "factor " << which;
    EXPECT_EQ(got.vsoln, ref[which].vsoln) << "factor " << which;
  }
}

TEST(SelectedInverse, WalksFromThePlanKeptOverThePassesGiveTheBitsOfTheWalks) {
  // Inside one fit's scope the first pass notes the cells each walk of a
  // row past the dense copy meets (most cells of a walked row are of columns
  // the walking row does not hold) and the passes after it take them from
  // the plan while the rows keep their pattern.  Every pass must give the
  // bits of the same factor run outside any scope (where every walk is
  // taken), and say whether it made a plan.
  struct Case {
    const char* name;
    Shape shape;
  };
  const std::vector<Case> cases = {
      {"copy then sparse rows", {"crossed", 4, 120, 60, 0.3, {}}},
      {"sparse from the start", {"sparse", 3, 140, 0, 0.12, {}}},
      {"rows that take no part", {"no part", 3, 100, 50, 0.3, {10, 30, 70, 90}}},
      {"irregular row above the copy", {"irregular", 3, 100, 40, 0.3, {}, 60}},
      {"factor row above the copy", {"xfa", 3, 100, 40, 0.3, {}, 0, 70}},
  };
  std::mt19937 rng(2718);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Factor f = lay_out(c.shape.neqd, rows_of(c.shape, rng), c.shape.noPart, rng);
    const int32_t last = f.neq;
    // The same pattern with other values (the pivots kept away from 0).
    auto revalue = [&](const Factor& g) { return revalued(g, rng, U); };
    // Position p's equation no longer taking part, or one off-diagonal cell
    // of row p in a column its neighbours leave free.
    auto without = [&](int32_t p) {
      Factor g = revalue(f);
      g.eqtable[2 * (p - 1)] = -1;
      return g;
    };
    auto moved_cell = [&](int32_t p) { return with_moved_cell(revalue(f), p); };
    // Row p's first cell taken into the row above it: the same columns,
    // other row starts.
    auto moved_start = [&](int32_t p) {
      Factor g = revalue(f);
      g.store().rowstart(p) -= 1;
      return g;
    };
    struct Pass {
      const char* what;
      Factor f;
      bool made;
    };
    const std::vector<Pass> passes = {
        {"first pass", f, true},
        {"same pattern, other values", revalue(f), false},
        {"again", revalue(f), false},
        {"an equation no longer taking part", without(last - 5), true},
        {"back to the first pattern", revalue(f), true},
        {"one cell in another column", moved_cell(last - 2), true},
        {"the first pattern again", revalue(f), true},
        {"a row's first cell in the row above", moved_start(last - 3), true},
        {"the first pattern once more", revalue(f), true},
        {"and again", revalue(f), false},
    };
    // Outside any scope every walk is taken.
    std::vector<Factor> walked;
    for (const Pass& pass : passes) {
      int32_t fault = 0;
      walked.push_back(run(pass.f, aidetail::leading_block_limit, fault));
      ASSERT_EQ(fault, 0);
    }
    const AbsorptionScope keep;
    for (size_t i = 0; i < passes.size(); ++i) {
      SCOPED_TRACE(passes[i].what);
      const aidetail::WalkPlanStatus before = aidetail::walk_plan_status();
      int32_t fault = 0;
      const Factor got = run(passes[i].f, aidetail::leading_block_limit, fault);
      ASSERT_EQ(fault, 0);
      const aidetail::WalkPlanStatus after = aidetail::walk_plan_status();
      EXPECT_TRUE(after.held);
      EXPECT_EQ(after.made - before.made, passes[i].made ? 1 : 0);
      EXPECT_EQ(first_other_bits(got.ssp, walked[i].ssp), -1) << "value";
      EXPECT_EQ(first_other_bits(got.vsoln, walked[i].vsoln), -1) << "vsoln";
    }
  }
  EXPECT_FALSE(aidetail::walk_plan_status().held);  // gone with the scope
}

// Factor f with the pivot cell of row m past the dense copy naming column
// 2: a walk of row m then passes its end and every row below it, and leaves
// the cells.  Returns the first position above m whose row holds column m
// and takes part (the row whose walk faults), 0 when none does.
int32_t with_walk_off_the_cells(Factor& f, int32_t m) {
  const aidetail::Store s = f.store();
  s.col(s.rowstart(m - 1) + 1) = 2;
  for (int32_t k = m + 1; k <= f.neq; ++k)
    for (int64_t c = s.rowstart(k); c > s.rowstart(k - 1) && !s.no_part(s.eq_at(k)); --c)
      if (s.col(c) == m) return k;
  return 0;
}

TEST(SelectedInverse, WalkLeavingTheCellsFaultsBeforeItsRowIsWritten) {
  // The pass ends with fault 2099 at the first row whose walk leaves the
  // cells: the rows before it get the bits of the same factor without the
  // fault (no row before it walks the broken row), it and the rows after it
  // keep the values they came with, but for its response cell, zeroed.
  // Inside a fit's scope, the plan of walks being noted is dropped.
  struct Case {
    const char* name;
    int32_t broken;  // the row whose pivot cell names another column, from p0
  };
  const std::vector<Case> cases = {
      {"the first row past the copy broken", 14},
      {"a row in the middle broken", 40},
      {"a row below rows taking no part broken", 61},
      {"a row near the last broken", 96},
  };
  const Shape sh{"past", 3, 100, 30, 0.5, {3 + 45, 3 + 62, 3 + 63}};
  const int64_t limit = sh.neqd + 15;  // the copy ends inside the full rows
  std::mt19937 rng(4417);
  const Factor f = lay_out(sh.neqd, rows_of(sh, rng), sh.noPart, rng);
  int32_t fault = 0;
  const Factor clean = run(f, limit, fault);
  ASSERT_EQ(fault, 0);
  bool zeroed = false, kept = false;  // faulting rows with and without a response cell
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Factor broken = f;
    const int32_t m = sh.neqd + c.broken;
    const int32_t k = with_walk_off_the_cells(broken, m);
    ASSERT_GT(k, 0);
    // The rows before k as without the fault; k and those above as they came.
    Factor want = broken;
    const aidetail::Store w = want.store(), r = const_cast<Factor&>(clean).store();
    std::copy(clean.ssp.begin(), clean.ssp.begin() + clean.LSSP, want.ssp.begin());
    std::copy(clean.vsoln.begin(), clean.vsoln.begin() + (k - 1), want.vsoln.begin());
    for (int32_t p = sh.neqd + 1; p < k; ++p)
      for (int64_t cell = w.rowstart(p); cell > w.rowstart(p - 1); --cell) w.val(cell) = r.val(cell);
    if (w.col(w.rowstart(k)) == 1) {
      w.val(w.rowstart(k)) = 0.0;
      zeroed = true;
    } else {
      kept = true;
    }
    for (bool in_scope : {false, true}) {
      SCOPED_TRACE(in_scope ? "inside a fit's scope" : "outside any scope");
      std::unique_ptr<AbsorptionScope> keep(in_scope ? new AbsorptionScope : nullptr);
      const Factor got = run(broken, limit, fault);
      EXPECT_EQ(fault, 2099);
      EXPECT_EQ(first_other_bits(got.ssp, want.ssp), -1) << "value";
      EXPECT_EQ(first_other_bits(got.vsoln, want.vsoln), -1) << "vsoln";
      EXPECT_EQ(got.links, want.links);
      EXPECT_FALSE(aidetail::walk_plan_status().held);
    }
  }
  EXPECT_TRUE(zeroed && kept) << "faulting rows with and without a response cell";
}

// The dense block's inverse one row at a time on the packed block: Z(k, m) =
// -sum over q = 2..k-1 of w(q) Z(q, m) in increasing q, w(q) = L(k, q) D(k),
// then Z(k, k) = D(k) - sum of w(m) Z(k, m); a position taking no part gets
// a zero row and column.
void dense_rows_one_by_one(Factor& f) {
  const aidetail::Store s = f.store();
  std::vector<double> w(static_cast<size_t>(f.neqd) + 1);
  for (int32_t k = 2; k <= f.neqd; ++k) {
    if (s.no_part(s.eq_at(k))) {
      for (int32_t m = 1; m <= k; ++m) s.dense(k, m) = 0.0;
      for (int32_t r = k + 1; r <= f.neqd; ++r) s.dense(r, k) = 0.0;
      continue;
    }
    const double D = f.vsoln[k - 1];
    s.dense(k, 1) = 0.0;
    for (int32_t m = 2; m < k; ++m) w[m] = s.dense(k, m) * D;
    for (int32_t m = 2; m < k; ++m) {
      double z = 0.0;
      for (int32_t q = 2; q < k; ++q) z -= w[q] * s.dense(q, m);
      s.dense(k, m) = z;
    }
    double zkk = D;
    for (int32_t m = 2; m < k; ++m) zkk -= w[m] * s.dense(k, m);
    s.dense(k, k) = zkk;
    f.vsoln[k - 1] = zkk;
  }
}

TEST(SelectedInverse, DenseBlockInGroupsOfRowsGivesTheBitsOfSingleRows) {
  // Orders below and above the one from which the square copy is used, a
  // last group shorter than the others, and positions taking no part at the
  // first position, at group boundaries, in runs and at the last position;
  // with every copy of the kernels the processor can run, and the shared
  // pass over the square taken whole or in spans of a few terms (sums
  // carried from span to span, a last span shorter than the others).
  struct Case {
    int32_t neqd;
    std::vector<int32_t> noPart;
  };
  const std::vector<Case> cases = {
      {20, {4, 11}},
      {33, {}},
      {33, {2, 9, 10, 33}},
      {61, {5, 9, 10, 17, 18, 19, 40, 61}},
      {70, {3, 4, 5, 6, 7, 8, 9, 10, 26, 64}},
      // Groups two at a time (their passes over the columns before the first
      // shared), the second carrying its sums on over the first's columns:
      // rows taking no part at the ends of the groups of each pair, and a
      // last group alone.
      {131, {33, 34, 65, 66, 97, 98, 129, 131}},
      {162, {40, 100}},
  };
  std::mt19937 rng(36);
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.neqd));
    Factor f = lay_out(c.neqd, {}, c.noPart, rng);
    const aidetail::Store s = f.store();
    for (int32_t k = 2; k <= c.neqd; ++k)
      for (int32_t m = 1; m < k; ++m) s.dense(k, m) *= 1.0 / std::sqrt(double(k));
    Factor single = f;
    dense_rows_one_by_one(single);
    const int64_t whole = aidetail::dense_sums_span;
    for (int width : kernel_widths())
      for (int64_t span : {whole, int64_t(1), int64_t(7), int64_t(32)}) {
        SCOPED_TRACE(kernel_width_name(width) + ", span " + std::to_string(span));
        const KernelWidth use(width);
        aidetail::dense_sums_span = span;
        int32_t fault = 0;
        const Factor got = run(f, aidetail::leading_block_limit, fault);
        aidetail::dense_sums_span = whole;
        ASSERT_EQ(fault, 0);
        const std::vector<double> got_dense(got.ssp.begin(), got.ssp.begin() + f.LSSP),
            single_dense(single.ssp.begin(), single.ssp.begin() + f.LSSP);
        EXPECT_EQ(first_other_bits(got_dense, single_dense), -1) << "dense value";
        EXPECT_EQ(first_other_bits(got.vsoln, single.vsoln), -1) << "vsoln";
      }
  }
}

// The rows by equation that k7vwvi_ forms from a selected inverse stored by
// position, formed directly: each stored cell as (larger, smaller) equation
// in the order of the stored rows from the highest position down (0 for an
// equation taking no part, columns 0 and 1 both the response); per row the
// diagonal summed from 0, the other cells by increasing column, equal
// columns summed in the order they came, the diagonal last.
std::vector<std::vector<Cell>> rows_by_equation(Factor& f) {
  const aidetail::Store s = f.store();
  auto eq_of = [&](int32_t c) { return c < 1 ? 1 : (c <= f.neqd ? c : s.eq_at(c)); };
  struct In {
    int32_t col;
    double val;
  };
  std::vector<std::vector<In>> in(static_cast<size_t>(f.neq) + 1);
  std::vector<double> diag(static_cast<size_t>(f.neq) + 1, 0.0);
  for (int32_t p = f.neq; p > f.neqd; --p) {
    const int32_t ep = s.eq_at(p);
    for (int64_t c = s.rowstart(p); c > s.rowstart(p - 1); --c) {
      const int32_t ec = eq_of(s.col(c));
      const double z = s.no_part(ep) || s.no_part(ec) ? 0.0 : s.val(c);
      const int32_t row = std::max(ep, ec), col = std::min(ep, ec);
      if (row == col) diag[row] += z;
      else in[row].push_back({col, z});
    }
  }
  std::vector<std::vector<Cell>> out(static_cast<size_t>(f.neq) + 1);
  for (int32_t e = f.neqd + 1; e <= f.neq; ++e) {
    std::stable_sort(in[e].begin(), in[e].end(),
                     [](const In& a, const In& b) { return a.col < b.col; });
    for (size_t i = 0; i < in[e].size();) {
      double z = in[e][i].val;
      size_t j = i + 1;
      for (; j < in[e].size() && in[e][j].col == in[e][i].col; ++j) z += in[e][j].val;
      out[e].push_back({in[e][i].col, z});
      i = j;
    }
    out[e].push_back({e, diag[e]});
    f.vsoln[e - 1] = diag[e];  // k7vwvi_ checks each diagonal against vsoln
  }
  return out;
}

// f with `room` free cells below its stored rows (they start at cell 1).
Factor with_room(const Factor& f, int64_t room) {
  Factor g = f;
  g.NCAP = f.NCAP + room;
  g.rowhead = g.NCAP - g.neq - 1;
  g.ssp.assign(static_cast<size_t>(g.LSSP + g.NCAP), 0.0);
  g.links.assign(static_cast<size_t>(2 * g.NCAP), 0);
  std::copy(f.ssp.begin(), f.ssp.begin() + f.LSSP, g.ssp.begin());
  const aidetail::Store a = const_cast<Factor&>(f).store(), b = g.store();
  for (int64_t c = 1; c <= a.rowstart(f.neq); ++c) {
    b.col(c + room) = a.col(c);
    b.val(c + room) = a.val(c);
  }
  for (int32_t k = f.neqd; k <= f.neq; ++k) b.rowstart(k) = static_cast<int32_t>(a.rowstart(k) + room);
  return g;
}

// Runs k7vwvi_ on g and compares its rows by equation with want, bit for
// bit.
void expect_rows_by_equation(Factor& g, const std::vector<std::vector<Cell>>& want) {
  std::vector<int32_t> flags(static_cast<size_t>(g.neq) + 2);
  int32_t fault = 0;
  ASSERT_EQ(k7vwvi_(g.ssp.data(), g.links.data(), g.NCAP, g.neqd, g.LSSP, g.neq,
                    g.eqtable.data(), g.rowhead, g.vsoln.data(), 0, flags.data(), 0, fault, 6),
            0);
  const aidetail::Store s = g.store();
  for (int32_t e = g.neq; e > g.neqd; --e) {
    std::vector<Cell> got;
    for (int64_t c = s.rowstart(e); c > s.rowstart(e - 1); --c) got.push_back({s.col(c), s.val(c)});
    ASSERT_EQ(got.size(), want[e].size()) << "equation " << e;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].col, want[e][i].col) << "equation " << e << " cell " << i;
      EXPECT_EQ(std::memcmp(&got[i].val, &want[e][i].val, sizeof(double)), 0)
          << "equation " << e << " cell " << i;
    }
  }
}

// A factor whose equations are in another order than the positions, some
// taking no part, a few rows holding both response columns (0 and 1: one
// column twice).
Factor permuted_factor(std::mt19937& rng, int32_t nsparse) {
  const Shape sh{"permuted", 6, nsparse, 8, 0.02, {}};
  auto rows = rows_of(sh, rng);
  for (int32_t r : {3, 40, 97}) rows[static_cast<size_t>(r)].first.insert(
      rows[static_cast<size_t>(r)].first.begin(), Cell{0, 0.25 * r});
  Factor f = lay_out(sh.neqd, rows, {}, rng);
  std::vector<int32_t> eqs;
  for (int32_t e = sh.neqd + 1; e <= f.neq; ++e) eqs.push_back(e);
  std::shuffle(eqs.begin(), eqs.end(), rng);
  for (int32_t p = sh.neqd + 1; p <= f.neq; ++p) f.eqtable[2 * (p - 1) + 1] = eqs[p - sh.neqd - 1];
  for (int32_t e : {sh.neqd + 4, sh.neqd + 77, f.neq}) f.eqtable[2 * (e - 1)] = -1;
  return f;
}

// k7vwvi_ on g against want, as expect_rows_by_equation, for a run that
// returns `code` (the rows are compared only when it is 0).
void expect_layout_run(Factor& g, const std::vector<std::vector<Cell>>& want, int32_t code) {
  if (code == 0) return expect_rows_by_equation(g, want);
  std::vector<int32_t> flags(static_cast<size_t>(g.neq) + 2);
  int32_t fault = 0;
  EXPECT_EQ(k7vwvi_(g.ssp.data(), g.links.data(), g.NCAP, g.neqd, g.LSSP, g.neq,
                    g.eqtable.data(), g.rowhead, g.vsoln.data(), 0, flags.data(), 0, fault, 6),
            code);
}

TEST(SelectedInverse, RowsByEquationFromTheLayoutKeptOverThePasses) {
  // Inside one fit's scope the first pass notes where each cell of the rows
  // by equation comes from and later passes only gather values.  Each pass
  // below says whether it keeps the layout it finds, makes a new one or
  // has none (the rows laid out afresh), and what k7vwvi_ returns; its rows
  // must be the bits of the rows formed directly.  A refusal holds for the
  // rest of the fit.
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  const Factor a = permuted_factor(rng, 300), b = permuted_factor(rng, 180);
  auto revalue = [&](Factor f) {
    const aidetail::Store s = f.store();
    for (int64_t c = 1; c <= s.rowstart(f.neq); ++c) s.val(c) = U(rng);
    return f;
  };
  // A copy of a with one change: the stored cell c's column, a swap of the
  // equations at two positions, or the boundary between two rows.
  auto with_column = [&](int64_t c, int32_t column) {
    Factor f = revalue(a);
    f.store().col(c) = column;
    return f;
  };
  auto swapped = [&](int32_t p, int32_t q) {
    Factor f = revalue(a);
    std::swap(f.eqtable[2 * (p - 1) + 1], f.eqtable[2 * (q - 1) + 1]);
    return f;
  };
  auto moved_boundary = [&](int32_t p) {
    Factor f = revalue(a);
    f.store().rowstart(p) -= 1;  // row p's first cell goes to the row above
    return f;
  };
  // Row p (a position above the copy) takes `k` more cells of column 2
  // before its own, with values whose sum depends on their order.
  auto repeated_column = [&](int32_t p, int k) {
    std::mt19937 g(5);
    const Shape sh{"permuted", 6, 300, 8, 0.02, {}};
    auto rows = rows_of(sh, g);
    std::vector<Cell>& cells = rows[static_cast<size_t>(p - sh.neqd - 1)].first;
    const double big[3] = {1e16, -1e16, 1.0};  // summed the other way round: 0
    for (int i = 0; i < k; ++i) cells.insert(cells.begin(), Cell{2, big[i % 3]});
    return lay_out(sh.neqd, rows, {}, g);
  };
  Factor zero_diagonal = revalue(a);
  {
    const aidetail::Store s = zero_diagonal.store();
    s.val(s.rowstart(a.neqd + 10 - 1) + 1) = -0.0;  // the pivot cell of position neqd + 10
  }
  Factor other_parts = revalue(a);
  other_parts.eqtable[2 * (a.neqd + 4 - 1)] = 1;
  other_parts.eqtable[2 * (a.neqd + 9 - 1)] = -1;
  const aidetail::Store sa = const_cast<Factor&>(a).store();
  const int64_t mid_cell = sa.rowstart(a.neqd + 150) - 1;  // below that row's start
  enum Kind { kKept, kMade, kNone };
  struct Pass {
    const char* what;
    Factor f;
    Kind kind;
    int32_t code = 0;      // what k7vwvi_ returns
    int32_t diagonal = 0;  // an equation whose diagonal vsoln does not hold
    int64_t room = -1;     // free cells below the rows (-1: plenty)
  };
  const std::vector<std::vector<Pass>> fits = {
      // Each change of pattern comes after a pass of a's own, so that only
      // that change tells the two apart.
      {{"first pass", a, kMade},
       {"same pattern, other values", revalue(a), kKept},
       {"a diagonal of -0", zero_diagonal, kKept},
       {"one cell's column", with_column(mid_cell, sa.col(mid_cell) - 1), kMade},
       {"a again", revalue(a), kMade},
       {"two positions' equations swapped", swapped(a.neqd + 20, a.neqd + 200), kMade},
       {"a again", revalue(a), kMade},
       {"a row's first cell in the row above", moved_boundary(a.neqd + 120), kMade},
       {"a again", revalue(a), kMade},
       {"other equations take no part", other_parts, kMade},
       {"another factor", b, kMade},
       {"three cells of one column", repeated_column(a.neqd + 40, 3), kMade},
       {"a diagonal that vsoln does not hold", revalue(repeated_column(a.neqd + 40, 3)), kKept, 1,
        a.neqd + 33}},
      {{"too little room for the gathered rows", a, kNone, 1, 0, a.neq - a.neqd + 1},
       {"then room, the refusal holding", revalue(a), kNone}},
      {{"256 cells of one column", repeated_column(a.neqd + 40, 256), kNone},
       {"a layout it could take, the refusal holding", a, kNone}},
  };
  for (const auto& passes : fits) {
    const AbsorptionScope keep;
    for (const Pass& pass : passes) {
      SCOPED_TRACE(pass.what);
      Factor f = pass.f;
      const std::vector<std::vector<Cell>> want = rows_by_equation(f);
      if (pass.diagonal > 0) f.vsoln[static_cast<size_t>(pass.diagonal - 1)] += 1.0;
      Factor g = with_room(f, pass.room >= 0 ? pass.room : 2 * f.NCAP);
      const aidetail::InverseLayoutStatus before = aidetail::inverse_layout_status();
      expect_layout_run(g, want, pass.code);
      const aidetail::InverseLayoutStatus after = aidetail::inverse_layout_status();
      EXPECT_EQ(after.held, pass.kind != kNone);
      EXPECT_EQ(after.made - before.made, pass.kind == kMade ? 1 : 0);
    }
  }
  EXPECT_FALSE(aidetail::inverse_layout_status().held);  // gone with the scope
}

TEST(SelectedInverse, TheLayoutSharesThePlansColumnsAndSeesEveryChange) {
  // Inside one fit's scope each pass runs the selected inverse, which notes
  // or replays the plan of its walks of the rows past the leading block,
  // then lays out the rows by equation.  The layout keeps the columns of
  // those rows as the plan's own copy, and its own copy of the rows before
  // them only.  A column changed on either side of where the plan's copy
  // begins makes the layout anew (and the plan, when on its side), and a
  // copy given up by the plan stays as it was for the layout that holds
  // it; every pass gives the bits of the rows formed directly.
  std::mt19937 rng(58);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  const Shape sh{"crossed", 4, 120, 10, 0.3, {}};
  const Factor f0 = lay_out(sh.neqd, rows_of(sh, rng), sh.noPart, rng);
  const Factor f = with_room(f0, 2 * f0.NCAP);
  const int64_t limit = sh.neqd + 30;  // a leading block of 30 rows or so
  auto revalue = [&](const Factor& g) { return revalued(g, rng, U); };
  // One off-diagonal cell of row p in another column.
  auto moved_cell = [&](int32_t p) { return with_moved_cell(revalue(f), p); };
  // The last row whose columns the layout keeps as its own (a row of the
  // leading block), from a fit of one pass.
  int32_t own = 0;
  {
    const AbsorptionScope probe;
    int32_t fault = 0;
    Factor g = run(f, limit, fault);
    ASSERT_EQ(fault, 0);
    expect_rows_by_equation(g, rows_by_equation(g));
    const aidetail::InverseLayoutStatus st = aidetail::inverse_layout_status();
    const aidetail::Store s = g.store();
    for (int32_t p = g.neqd + 1; p <= g.neq; ++p)
      if (s.rowstart(p) - s.rowstart(g.neqd) <= st.cells - st.shared) own = p;
  }
  ASSERT_GT(own, sh.neqd + 2) << "no row of the leading block";
  struct Pass {
    const char* what;
    Factor f;
    bool plan_made, layout_made;
    bool own_column = false;  // a column of the layout's own rows changed after the inverse
  };
  const std::vector<Pass> passes = {
      {"first pass", f, true, true},
      {"same pattern, other values", revalue(f), false, false},
      {"a column of a row past the block", moved_cell(f.neq - 2), true, true},
      {"the first pattern again", revalue(f), true, true},
      {"a column of a row in the block", revalue(f), false, true, true},
      {"the first pattern once more", revalue(f), false, true},
      {"and again", revalue(f), false, false},
  };
  const AbsorptionScope keep;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    const aidetail::WalkPlanStatus plan_before = aidetail::walk_plan_status();
    const aidetail::InverseLayoutStatus before = aidetail::inverse_layout_status();
    int32_t fault = 0;
    Factor g = run(pass.f, limit, fault);
    ASSERT_EQ(fault, 0);
    EXPECT_EQ(aidetail::walk_plan_status().made - plan_before.made, pass.plan_made ? 1 : 0);
    if (pass.own_column) {
      // The cell above row own's pivot: the plan does not read it, the
      // layout must see it.
      const aidetail::Store s = g.store();
      int32_t& q = s.col(s.rowstart(own - 1) + 2);
      q = q == 2 ? 3 : 2;
    }
    const std::vector<std::vector<Cell>> want = rows_by_equation(g);
    expect_rows_by_equation(g, want);
    const aidetail::InverseLayoutStatus after = aidetail::inverse_layout_status();
    ASSERT_TRUE(after.held);
    EXPECT_EQ(after.made - before.made, pass.layout_made ? 1 : 0);
    EXPECT_GT(after.shared, 0);
    EXPECT_LT(after.shared, after.cells);  // the rows of the block are the layout's own
  }
}

TEST(SelectedInverse, RowsByEquationComeInIncreasingColumnsWhateverTheRoom) {
  // The equations of permuted_factor; the rows laid out by column in the
  // free cells (room for it) and each on its own (not).
  std::mt19937 rng(2027);
  Factor f = permuted_factor(rng, 300);
  const std::vector<std::vector<Cell>> want = rows_by_equation(f);
  int64_t total = 0;
  for (int32_t e = f.neqd + 1; e <= f.neq; ++e) total += static_cast<int64_t>(want[e].size());
  const int64_t stored = f.store().rowstart(f.neq);  // the cells from 1 up
  ASSERT_GT(stored, total);  // the gathered rows hold more cells than they end with
  // Room for the gathered rows alone, then for these and the cells by column.
  for (int64_t room : {stored + 2, 2 * stored + 2}) {
    SCOPED_TRACE("room " + std::to_string(room));
    Factor g = with_room(f, room);
    expect_rows_by_equation(g, want);
  }
}

}  // namespace

TEST(SelectedInverse, EveryKernelWidthAndGroupSizeGivesTheSameBits) {
  // Every copy of the kernels the processor can run (two-wide, wide,
  // widest), with the leading copy's rows in small and in large groups and
  // taken in stretches of the default length or of 8 and 24 elements (the
  // sums of a run carried from stretch to stretch, the last stretch
  // shorter): the bits of the two-wide run with small groups, a zero's sign
  // included.  Dense blocks from which the
  // square copy is used, leading rows full and with gaps, rows taking no
  // part at group boundaries, a response cell at the row start.
  struct Case {
    const char* name;
    Shape shape;
  };
  const std::vector<Case> cases = {
      {"dense block and full leading rows", {"crossed", 40, 150, 90, 0.3, {18, 34, 48, 49}}},
      // Several groups of rows of the dense block, the last one short, rows
      // taking no part at a group's first and last row.
      {"dense block of several groups", {"crossed", 101, 60, 30, 0.3, {33, 34, 65, 99}}},
      {"full leading rows, no part at the group ends", {"full", 5, 140, 140, 0.0, {13, 14, 37, 38}}},
      // Groups of eight (from position 6) with 8, 7, 6 and 5 rows taking
      // part: the rows holding a run of four take it four at a time, with
      // none, one, two and three rows left over.
      {"full leading rows, 0 to 3 rows left after fours",
       {"fours", 5, 130, 130, 0.0, {16, 24, 27, 33, 35, 36}}},
      {"leading rows with gaps", {"gaps", 3, 120, 0, 0.9, {12, 13, 40}}},
      // Rows past the copy holding most of its columns: their pairs read by
      // index come four at a time from consecutive columns of the copy or
      // from scattered ones, with 0 to 3 left over.
      {"rows past the copy, mostly full", {"past", 3, 170, 80, 0.6, {20}}},
      // Columns missing from every row shift the runs of four rows of the
      // copy that pairs of rows take together by one each: the runs start at
      // every remainder mod 8, leaving 0 to 10 elements after the last whole
      // step of each width; the first rows are shorter than one step.
      {"full rows missing the same columns",
       {"shifted", 5, 150, 150, 0.0, {70}, 0, 0, {9, 17, 30, 41, 55, 66, 77, 95}}},
  };
  std::mt19937 rng(1216);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Factor f = lay_out(c.shape.neqd, rows_of(c.shape, rng), c.shape.noPart, rng);
    const aidetail::Store s = f.store();
    for (int32_t k = 2; k <= c.shape.neqd; ++k)
      for (int32_t m = 1; m < k; ++m) s.dense(k, m) *= 1.0 / std::sqrt(double(k));
    int32_t fault = 0;
    Factor ref;
    {
      const KernelWidth two(0);
      ref = run(f, aidetail::leading_block_limit, fault);
    }
    ASSERT_EQ(fault, 0);
    const int64_t order = aidetail::leading_group_order;
    const int64_t stretch = aidetail::leading_span_elements;
    for (int width : kernel_widths())
      for (int64_t group_order : {order, int64_t(0)})
      for (int64_t span : {stretch, int64_t(8), int64_t(24)}) {
        const KernelWidth use(width);
        aidetail::leading_group_order = group_order;
        aidetail::leading_span_elements = span;
        const Factor got = run(f, aidetail::leading_block_limit, fault);
        aidetail::leading_group_order = order;
        aidetail::leading_span_elements = stretch;
        ASSERT_EQ(fault, 0);
        const std::string what = kernel_width_name(width) +
                                 (group_order == 0 ? ", large groups" : ", small groups") +
                                 ", stretch " + std::to_string(span);
        EXPECT_EQ(first_other_bits(got.ssp, ref.ssp), -1) << what << ": value";
        EXPECT_EQ(first_other_bits(got.vsoln, ref.vsoln), -1) << what << ": vsoln";
      }
  }
}

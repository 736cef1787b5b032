// Forming, ordering and absorbing small mixed models, compared with dense
// linear algebra done in R on the same equations (data/equations_cases.R).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "equation_model.h"
#include "kernel_width.h"
#include "snapshot_standin.h"
#include "equations/equations.h"
#include "services/services.h"

using eqtest::Case;
using eqtest::System;

namespace {

const std::vector<Case>& cases() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/equations_cases.txt");
  return all;
}

void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

void clear_queue() {
  const int32_t zero = 0;
  k7vcormsg_("", zero, 0);
}

// Forms, orders with `isort` and absorbs one case.
System solve(const Case& c, int32_t isort) {
  System s = eqtest::system_for(c);
  EXPECT_EQ(eqtest::form_case(c, s), 0) << c.name;
  if (isort >= 0 || isort < -1) s.order(isort);
  EXPECT_EQ(s.ifault, 0) << c.name << " ordering";
  s.absorb();
  EXPECT_EQ(s.ifault, 0) << c.name << " absorption";
  return s;
}

const int32_t kOrders[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 20};

}  // namespace

TEST(Absorption, MatchesDenseAlgebraForEveryOrdering) {
  for (const Case& c : cases()) {
    for (int32_t isort : kOrders) {
      SCOPED_TRACE(c.name + " eqorder " + std::to_string(isort));
      clear_queue();
      System s = solve(c, isort);
      expect_close(s.rss(), c.num("rss"), 1e-9, "rss");
      EXPECT_EQ(s.nsing, static_cast<int32_t>(c.num("nsing")));
      // Every equation but the response is estimated, singular or dropped.
      const int32_t effects = std::accumulate(s.noeff.begin(), s.noeff.end(), 0);
      EXPECT_EQ(effects + s.nsing, s.neq - 1);
      // The sums of squares removed per term and the residual make y'R^-1y.
      const double removed = std::accumulate(s.yssqu.begin(), s.yssqu.end(), 0.0);
      const auto& soln = c["soln"];
      const auto fit = eqtest::fitted(c, s);
      const auto& want = c["fitted"];
      for (size_t i = 0; i < want.size(); ++i)
        expect_close(fit[i], want[i], 1e-8, "fitted value " + std::to_string(i + 1));
      if (c.num("has_logdet") == 1.0) {
        expect_close(s.det, c.num("logdet"), 1e-9, "log-determinant");
        for (int32_t e = 2; e <= s.neq; ++e)
          expect_close(s.soln[e - 1], soln[e - 1], 1e-8, "solution " + std::to_string(e));
      }
      EXPECT_GT(removed + s.rss(), 0.0);
      EXPECT_EQ(k7verrlev_(3), 0) << "no warning in the first iteration";
      EXPECT_TRUE(s.guards_intact());
    }
  }
}

TEST(Absorption, SumsOfSquaresAddUpToTheFormedResponseTerm) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    System s = eqtest::system_for(c);
    ASSERT_EQ(eqtest::form_case(c, s), 0);
    const double yry = s.rss();
    s.order(3);
    s.absorb();
    const double removed = std::accumulate(s.yssqu.begin(), s.yssqu.end(), 0.0);
    expect_close(removed + s.rss(), yry, 1e-9, "y'R^-1y");
  }
}

TEST(Absorption, SingularEquationsAreSkippedSilentlyInLaterIterations) {
  for (const Case& c : cases()) {
    if (c.num("nsing") == 0.0) continue;
    SCOPED_TRACE(c.name);
    System s = eqtest::system_for(c);
    ASSERT_EQ(eqtest::form_case(c, s), 0);
    s.order(3);
    s.absorb(1);
    const std::vector<int32_t> table = s.eqtable;
    const double rss1 = s.rss();
    // Second iteration on the same equations, same table.
    System t = eqtest::system_for(c);
    t.eqtable = table;
    ASSERT_EQ(eqtest::form_case(c, t), 0);
    clear_queue();
    t.absorb(2);
    EXPECT_EQ(t.ifault, 0);
    EXPECT_EQ(t.nsing, s.nsing);
    expect_close(t.rss(), rss1, 1e-9, "rss");
    EXPECT_EQ(k7verrlev_(3), 0) << "a known singularity raises no warning";
    for (double v : t.soln) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(Absorption, NewSingularityInALaterIterationWarnsUnlessReordered) {
  const Case& c = cases()[2];  // nested: level 5 of A (equation 7) has no records
  ASSERT_EQ(c.name, "nested");
  for (bool reorder : {false, true}) {
    System s = eqtest::system_for(c);
    ASSERT_EQ(eqtest::form_case(c, s), 0);
    // Wipe the diagonal of the random level without records: singular.
    const int32_t e = 7;
    const int64_t at = k7vxii_(e, s.links(), s.LX, s.neqd, s.LSSP);
    ASSERT_GT(at, 0);
    s.ssp()[at - 1] = 0.0;
    clear_queue();
    s.absorb(2, reorder);
    EXPECT_EQ(s.ifault, 0);
    EXPECT_EQ(s.nsing, 1);
    EXPECT_LT(s.eqtable[2 * (e - 1)], 0) << "marked singular for the fit";
    EXPECT_EQ(k7verrlev_(3), reorder ? 0 : 1);
  }
}

TEST(Absorption, RepeatedDenseExchangeTestsItsPivot) {
  // Dense block only: response, then a, b with a zero diagonal at b that an
  // exchange with a cures.
  System s;
  s.nfact = 2;
  s.nlfact = {1, 1};
  s.tyfact = {0, 0};
  ASSERT_TRUE(s.prepare(3, 3, 1000));
  s.table();
  double* A = s.ssp();
  auto set = [&](int i, int j, double v) { A[i * (i - 1) / 2 + j - 1] = v; };
  set(1, 1, 10.0);
  set(2, 1, 2.0);
  set(2, 2, 4.0);
  set(3, 1, 3.0);
  set(3, 2, 1.0);
  set(3, 3, 0.0);
  s.absorb(1);
  EXPECT_EQ(s.ifault, 0);
  EXPECT_EQ(s.nswap, 1);
  EXPECT_EQ(s.nsing, 0);
  // Solve [4 1; 1 0] b = [2; 3]: b = (3, -10).
  EXPECT_NEAR(s.soln[1], 3.0, 1e-12);
  EXPECT_NEAR(s.soln[2], -10.0, 1e-12);
  // Later iteration: the exchange is repeated, but now the pivot is zero.
  const std::vector<int32_t> table = s.eqtable;
  ASSERT_TRUE(s.prepare(3, 3, 1000));
  s.eqtable = table;
  set(1, 1, 10.0);
  set(2, 1, 2.0);
  set(2, 2, 0.0);
  set(3, 1, 3.0);
  set(3, 2, 0.0);
  set(3, 3, 5.0);
  s.absorb(2);
  EXPECT_EQ(s.ifault, 0);
  EXPECT_EQ(s.nsing, 1);
  for (double v : s.soln) EXPECT_TRUE(std::isfinite(v));
  for (double v : s.vsoln) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(s.det));
  EXPECT_NEAR(s.rss(), 10.0 - 9.0 / 5.0, 1e-12);
}

TEST(Absorption, OrderThatIsNotAPermutationIsFault489) {
  const Case& c = cases().front();
  System s = eqtest::system_for(c);
  ASSERT_EQ(eqtest::form_case(c, s), 0);
  s.eqtable[2 * (s.neq - 1) + 1] = s.eqtable[2 * (s.neq - 2) + 1];
  s.absorb();
  EXPECT_EQ(s.ifault, 489);
}

TEST(Absorption, StoreTooSmallIsTheWorkspaceFaultWithoutWritingPastIt) {
  const Case& c = cases().front();
  int faults_forming = 0, faults_later = 0, successes = 0;
  for (int64_t extent = 30; extent <= 1500; extent += 11) {
    SCOPED_TRACE("extent " + std::to_string(extent));
    clear_queue();
    System s;
    s = eqtest::system_for(c, extent);
    if (s.NCAP <= 0 || s.neq + 5 * s.LSSP >= extent) continue;
    const int32_t f = eqtest::form_case(c, s);
    EXPECT_TRUE(s.guards_intact());
    if (f != 0) {
      EXPECT_EQ(f, 6);
      EXPECT_GE(k7verrlev_(4), 1) << "the fault is queued as an error";
      ++faults_forming;
      continue;
    }
    s.order(3);
    EXPECT_TRUE(s.guards_intact());
    if (s.ifault == 0) s.absorb();
    EXPECT_TRUE(s.guards_intact());
    if (s.ifault != 0) {
      ++faults_later;
      continue;
    }
    ++successes;
    expect_close(s.rss(), c.num("rss"), 1e-9, "rss");
  }
  EXPECT_GT(faults_forming, 0);
  EXPECT_GT(successes, 0);
}

namespace {

// Sparse equations only (neqd 1) given by their lower rows: rows[i] lists
// (column, value) of equation i + 2 in ascending order, diagonal last.
System sparse_system(const std::vector<std::vector<std::pair<int32_t, double>>>& rows,
                     const std::vector<double>& rhs, double yy, int64_t extent = 2000) {
  System s;
  const int32_t n = static_cast<int32_t>(rows.size());
  s.nfact = 1;
  s.nlfact = {n};
  s.tyfact = {0};
  EXPECT_TRUE(s.prepare(n + 1, 1, extent));
  s.table();
  s.ssp()[0] = yy;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t h = i + 1;
    s.values()[h - 1] = rhs[i];
    int64_t last = h;
    for (auto& cv : rows[i]) {
      k7vlld_(s.values(), s.links(), s.LX, last, cv.first, cv.second);
      last = s.LX;
    }
  }
  return s;
}

}  // namespace

TEST(Absorption, SmallSparsePivotMovesTheEquationBelowItsPartner) {
  // [x2 x3 x4]: a group equation (4) with no variance of its own, tied to 3.
  //   2: 4 x2 + 1 x3          = 1
  //   3: 1 x2 + 2 x3 + 1 x4   = 1
  //   4:        1 x3 + 0 x4   = 2
  System s = sparse_system({{{2, 4.0}}, {{2, 1.0}, {3, 2.0}}, {{3, 1.0}, {4, 0.0}}},
                           {1.0, 1.0, 2.0}, 10.0);
  clear_queue();
  s.absorb();
  EXPECT_EQ(s.ifault, 0);
  EXPECT_EQ(s.nsing, 0);
  // Dense solution of the same system.
  const double x3 = 2.0, x2 = (1.0 - x3) / 4.0, x4 = 1.0 - x2 - 2.0 * x3;
  EXPECT_NEAR(s.soln[1], x2, 1e-12);
  EXPECT_NEAR(s.soln[2], x3, 1e-12);
  EXPECT_NEAR(s.soln[3], x4, 1e-12);
  // |det| = |4 (2 * 0 - 1) - 1 (0 - 0)| = 4.
  EXPECT_NEAR(s.det, std::log(4.0), 1e-12);
  EXPECT_NEAR(s.rss(), 10.0 - (1.0 * x2 + 1.0 * x3 + 2.0 * x4), 1e-12);
  EXPECT_EQ(k7verrlev_(3), 0);
}

TEST(Absorption, SparseDependenceIsFoundAtEveryScaleOfTheEquations) {
  // [x2 x3] with matrix [[D, D], [D, D + e]]: equation 2's pivot after 3 is
  // about D e / (D + e), against the tolerance 1e-9 D that its own diagonal
  // gives it.  Whether it is dependent is a matter of e / D alone.
  struct Row {
    double D, e_over_D;
    int32_t nsing;
  };
  const Row rows[] = {{1e-6, 1e-11, 1}, {1.0, 1e-11, 1}, {1e8, 1e-11, 1},
                      {1e-6, 1e-6, 0},  {1.0, 1e-6, 0},  {1e8, 1e-6, 0}};
  for (const Row& r : rows) {
    const double D = r.D, e = r.e_over_D * r.D;
    System s = sparse_system({{{2, D}}, {{2, D}, {3, D + e}}}, {1.0, 1.0}, 10.0);
    clear_queue();
    s.absorb();
    EXPECT_EQ(s.ifault, 0) << D;
    EXPECT_EQ(s.nsing, r.nsing) << "D " << D << ", e / D " << r.e_over_D;
  }
}

TEST(Absorption, SmallSparsePivotTiedToTheDenseBlockIsSingular) {
  // Equation 3 has a zero diagonal and only a large right-hand side.
  System s = sparse_system({{{2, 4.0}}, {{3, 0.0}}}, {1.0, 5.0}, 10.0);
  s.absorb();
  EXPECT_EQ(s.ifault, 0);
  EXPECT_EQ(s.nsing, 1);
  EXPECT_EQ(s.soln[2], 0.0);
  EXPECT_NEAR(s.soln[1], 0.25, 1e-12);
}

TEST(Absorption, SnapshotsAtTheEndOfEachDenseTerm) {
  // Dense terms of 1, 2 and 1 levels (equations 2 to 5) and a sparse term
  // of 3 levels; a diagonally dominant system.
  System s;
  s.nfact = 4;
  s.nlfact = {1, 2, 1, 3};
  s.tyfact = {0, 0, 0, 0};
  ASSERT_TRUE(s.prepare(8, 5, 5000));
  s.table();
  double* A = s.ssp();
  for (int i = 1; i <= 5; ++i) {
    A[i * (i + 1) / 2 - 1] = 10.0;
    A[i * (i - 1) / 2] = 1.0;
  }
  for (int e = 6; e <= 8; ++e) {
    const int64_t h = e - 5;
    s.values()[h - 1] = 1.0;
    int64_t last = h;
    k7vlld_(s.values(), s.links(), s.LX, last, 2, 1.0);
    k7vlld_(s.values(), s.links(), s.LX, s.LX, e, 5.0);
  }
  std::vector<int32_t> marker(4 * 4 + 2, -9);
  marker[0] = -113;
  test_snapshots::calls().clear();
  s.absorb(1, false, 1, marker.data());
  ASSERT_EQ(s.ifault, 0);
  const auto& calls = test_snapshots::calls();
  ASSERT_EQ(calls.size(), 4u);
  const int want[4][2] = {{5, 3}, {4, 2}, {2, 1}, {1, 0}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(calls[k].boundary, want[k][0]);
    EXPECT_EQ(calls[k].term, want[k][1]);
  }
  EXPECT_EQ(marker[0], 0) << "the mode runs once per marker";
  EXPECT_EQ(marker[1], 3);
  EXPECT_EQ(marker[8], 0);  // the first k^2 = 9 words
  EXPECT_EQ(marker[9], -9);
  EXPECT_LT(calls[0].det, calls[1].det);
  EXPECT_DOUBLE_EQ(calls[3].det, s.det);
}

TEST(Absorption, GroupedDenseVariantGivesTheSameResults) {
  // Dense block: response, a, b, c where c is an exact copy of b: both
  // variants find one singularity and the same solution for a.
  for (int32_t variant : {1, 2}) {
    System s;
    s.nfact = 3;
    s.nlfact = {1, 1, 1};
    s.tyfact = {0, 0, 0};
    ASSERT_TRUE(s.prepare(4, 4, 1000));
    s.table();
    double* A = s.ssp();
    auto set = [&](int i, int j, double v) { A[i * (i - 1) / 2 + j - 1] = v; };
    set(1, 1, 20.0);
    set(2, 1, 3.0), set(2, 2, 5.0);
    set(3, 1, 2.0), set(3, 2, 1.0), set(3, 3, 3.0);
    set(4, 1, 2.0), set(4, 2, 1.0), set(4, 3, 3.0), set(4, 4, 3.0);
    s.absorb(1, false, variant);
    ASSERT_EQ(s.ifault, 0);
    EXPECT_EQ(s.nsing, 1) << "variant " << variant;
    // [5 1; 1 3] (a, b) = (3, 2): a = 7/14, b = 7/14.
    EXPECT_NEAR(s.soln[1], 0.5, 1e-12);
    EXPECT_NEAR(s.rss(), 20.0 - 3.0 * 0.5 - 2.0 * 0.5, 1e-12);
  }
}

TEST(Absorption, RandomDrawModeDrawsFromTheInverseCoefficientMatrix) {
  // Two sparse equations [4 1; 1 2]; draws of both (model equations 2, 3)
  // have covariance sigma2 C^-1 and mean 0 (no right-hand side enters them).
  int32_t used = 0;
  k7ursi_(2026, 1, used);
  k7kcrn_.current = 1;
  const double sigma2 = 1.5;
  const int n = 20000;
  double s2 = 0.0, s3 = 0.0, s22 = 0.0, s33 = 0.0, s23 = 0.0;
  for (int k = 0; k < n; ++k) {
    System s = sparse_system({{{2, 4.0}}, {{2, 1.0}, {3, 2.0}}}, {1.0, 1.0}, 10.0);
    const int32_t draw[2] = {1, 3};
    s.absorb(1, false, 1, nullptr, draw, sigma2);
    ASSERT_EQ(s.ifault, 0);
    const double d2 = s.soln[s.neq + 1], d3 = s.soln[s.neq + 2];
    s2 += d2, s3 += d3, s22 += d2 * d2, s33 += d3 * d3, s23 += d2 * d3;
  }
  // sigma2 C^-1 = 1.5 / 7 [2 -1; -1 4].
  const double f = sigma2 / 7.0;
  EXPECT_NEAR(s2 / n, 0.0, 0.02);
  EXPECT_NEAR(s3 / n, 0.0, 0.02);
  EXPECT_NEAR(s22 / n, 2 * f, 0.05 * 2 * f);
  EXPECT_NEAR(s33 / n, 4 * f, 0.05 * 4 * f);
  EXPECT_NEAR(s23 / n, -f, 0.08 * f);
}

TEST(Absorption, DenseExchangesUnderEliminatedRowsMatchDenseAlgebra) {
  // A zero pivot cured by an exchange with a lower equation that is coupled
  // to dense rows (and sparse rows) eliminated before the exchange: the
  // solutions, the residual and the log-determinant equal those of the full
  // system, in the first iteration and when a later one repeats the
  // exchanges.
  const auto all = eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/dense_exchange_cases.txt");
  ASSERT_EQ(all.size(), 3u);
  for (const Case& c : all) {
    std::vector<int32_t> table;
    for (int32_t nit : {1, 2}) {
      SCOPED_TRACE(c.name + " iteration " + std::to_string(nit));
      clear_queue();
      System s = eqtest::exchange_system(c);
      if (nit > 1) s.eqtable = table;
      s.absorb(nit);
      ASSERT_EQ(s.ifault, 0);
      EXPECT_EQ(s.nswap, static_cast<int32_t>(c.num("nswap")));
      EXPECT_EQ(s.nsing, 0);
      expect_close(s.rss(), c.num("rss"), 1e-12, "rss");
      expect_close(s.det, c.num("logdet"), 1e-12, "log-determinant");
      const auto& soln = c["soln"];
      for (int32_t e = 2; e <= s.neq; ++e)
        expect_close(s.soln[e - 1], soln[e - 1], 1e-12, "solution " + std::to_string(e));
      EXPECT_EQ(k7verrlev_(3), 0);
      table = s.eqtable;
    }
  }
}

namespace {

// Sets the limits of the dense elimination of the trailing block for one
// scope and puts the defaults back after it.
struct TailMode {
  const char* name;
  int32_t rows;
  double final_density;
};
struct TailLimits {
  explicit TailLimits(const TailMode& m) { set_dense_tail_limits(m.rows, m.final_density); }
  ~TailLimits() { set_dense_tail_limits(64, 0.5); }
};

// Linked rows throughout / dense from the first sparse position / a trailing
// block that will end half full dense from the start, the rows before it
// updating it.
const TailMode kLinked{"linked", 1 << 30, 2.0};
const TailMode kTailModes[] = {{"dense from the start", 1, 0.0},
                               {"dense block updated by linked rows", 3, 0.5}};

// The pivot-row stack a run left: (position, column, value) of every cell.
struct Stack {
  std::vector<int32_t> rowstart, col;
  std::vector<double> val;
};
Stack stack_of(System& s) {
  Stack st;
  const int32_t* l = s.links();
  auto next = [&](int64_t k) { return l[2 * (k - 1) + 1]; };
  const int64_t base = s.NCAP - s.neq;
  for (int32_t p = s.neqd; p <= s.neq; ++p) st.rowstart.push_back(next(base + p));
  for (int64_t k = st.rowstart.front() + 1; k <= s.NCAP; ++k) {
    st.col.push_back(l[2 * (k - 1)]);
    st.val.push_back(s.values()[k - 1]);
  }
  return st;
}

// The dense elimination does each element's arithmetic in the same order as
// the linked one, so the two agree to the last bit (0 and -0 alike).
void expect_same_bits(double a, double b, const std::string& what) {
  EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << what << ": " << a << " vs " << b;
}

void expect_same_run(System& a, System& b, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(a.ifault, b.ifault);
  EXPECT_TRUE(a.guards_intact());
  if (a.ifault != 0) return;
  EXPECT_EQ(a.nsing, b.nsing);
  EXPECT_EQ(a.noeff, b.noeff);
  EXPECT_EQ(a.eqtable, b.eqtable);
  expect_same_bits(a.det, b.det, "log-determinant");
  expect_same_bits(a.rss(), b.rss(), "rss");
  for (size_t i = 0; i < a.soln.size(); ++i) {
    expect_same_bits(a.soln[i], b.soln[i], "solution " + std::to_string(i + 1));
    expect_same_bits(a.vsoln[i], b.vsoln[i], "vsoln " + std::to_string(i + 1));
  }
  for (size_t i = 0; i < a.yssqu.size(); ++i) expect_same_bits(a.yssqu[i], b.yssqu[i], "yssqu");
  const Stack sa = stack_of(a), sb = stack_of(b);
  EXPECT_EQ(sa.rowstart, sb.rowstart) << "rows at the same places of the stack";
  ASSERT_EQ(sa.col, sb.col) << "the same elements in every pivot row";
  for (size_t k = 0; k < sa.val.size(); ++k)
    expect_same_bits(sa.val[k], sb.val[k], "stack cell " + std::to_string(k));
}

}  // namespace

TEST(Absorption, DenseTailLeavesTheStackOfTheLinkedElimination) {
  for (const Case& c : cases()) {
    for (int32_t isort : kOrders) {
      System ref = [&] {
        TailLimits linked(kLinked);
        return solve(c, isort);
      }();
      for (const TailMode& m : kTailModes) {
        TailLimits limits(m);
        System s = solve(c, isort);
        expect_same_run(s, ref, c.name + " eqorder " + std::to_string(isort) + ", " + m.name);
      }
    }
  }
}

TEST(Absorption, DenseTailKeepsMovesSingularitiesAndLaterIterations) {
  // The group equation that has to move, the equation tied to the dense
  // block, and a second iteration that skips known singularities.
  auto moved = [] {
    return sparse_system({{{2, 4.0}}, {{2, 1.0}, {3, 2.0}}, {{3, 1.0}, {4, 0.0}}},
                         {1.0, 1.0, 2.0}, 10.0);
  };
  auto tied = [] { return sparse_system({{{2, 4.0}}, {{3, 0.0}}}, {1.0, 5.0}, 10.0); };
  // A full block 2..5 and a group equation 6 above it that has to move into
  // the block while the block is still waiting, dense, to be eliminated.
  auto moved_into_block = [] {
    return sparse_system({{{2, 5.0}},
                          {{2, 1.0}, {3, 6.0}},
                          {{2, 1.0}, {3, 2.0}, {4, 7.0}},
                          {{2, 0.5}, {3, 1.0}, {4, 2.0}, {5, 8.0}},
                          {{5, 3.0}, {6, 0.0}}},
                         {1.0, 2.0, 3.0, 4.0, 5.0}, 50.0);
  };
  // The same with a sparse row 7 eliminated first, whose update of the
  // block (held back until the next rows are pushed) empties diagonal 5:
  // the partner search and the block's return to linked rows must see it.
  auto moved_after_update = [] {
    return sparse_system({{{2, 5.0}},
                          {{2, 1.0}, {3, 6.0}},
                          {{2, 1.0}, {3, 2.0}, {4, 7.0}},
                          {{2, 0.5}, {3, 1.0}, {4, 2.0}, {5, 8.0}},
                          {{5, 3.0}, {6, 0.0}},
                          {{2, 1.0}, {5, 4.0}, {7, 2.0}}},
                         {1.0, 2.0, 3.0, 4.0, 0.0, 6.0}, 50.0);
  };
  // A group equation 7 that moves below a linked row 6 above the block,
  // after a sparse row 8 has updated the block: the block goes back to
  // linked rows with that update.
  auto moved_to_linked_after_update = [] {
    return sparse_system({{{2, 5.0}},
                          {{2, 1.0}, {3, 6.0}},
                          {{2, 1.0}, {3, 2.0}, {4, 7.0}},
                          {{2, 0.5}, {3, 1.0}, {4, 2.0}, {5, 8.0}},
                          {{6, 4.0}},
                          {{6, 3.0}, {7, 0.0}},
                          {{2, 1.0}, {5, 4.0}, {8, 2.0}}},
                         {1.0, 2.0, 3.0, 4.0, 5.0, 0.0, 6.0}, 50.0);
  };
  for (auto make : {+moved, +tied, +moved_into_block, +moved_after_update,
                    +moved_to_linked_after_update}) {
    System ref = make(), s = make();
    {
      TailLimits linked(kLinked);
      ref.absorb();
    }
    const TailMode block_first{"full block dense from the start", 3, 0.8};
    for (const TailMode& m : {kTailModes[0], kTailModes[1], block_first}) {
      TailLimits limits(m);
      s = make();
      clear_queue();
      s.absorb();
      expect_same_run(s, ref, m.name);
      EXPECT_EQ(k7verrlev_(3), 0);
    }
  }
  for (const Case& c : cases()) {
    if (c.num("nsing") == 0.0) continue;
    for (const TailMode& m : kTailModes) {
      TailLimits limits(m);
      SCOPED_TRACE(c.name + ", " + m.name);
      System s = solve(c, 3);
      System t = eqtest::system_for(c);
      t.eqtable = s.eqtable;
      ASSERT_EQ(eqtest::form_case(c, t), 0);
      clear_queue();
      t.absorb(2);
      EXPECT_EQ(t.ifault, 0);
      EXPECT_EQ(t.nsing, s.nsing);
      expect_close(t.rss(), c.num("rss"), 1e-9, "rss");
      EXPECT_EQ(k7verrlev_(3), 0);
    }
  }
}

namespace {

// n sparse equations with a random pattern that fills in (a share `density`
// of the columns below each diagonal), diagonally dominant.
System random_system(int32_t n, uint32_t state, double density) {
  auto unif = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1u << 24);
  };
  std::vector<std::vector<std::pair<int32_t, double>>> rows(n);
  std::vector<double> rhs(n);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t e = i + 2;
    double off = 0.0;
    for (int32_t c = 2; c < e; ++c)
      if (unif() < density) {
        const double a = unif() - 0.5;
        rows[i].push_back({c, a});
        off += std::fabs(a);
      }
    rows[i].push_back({e, 2.0 + off + 3.0 * unif()});
    rhs[i] = unif() * 4.0 - 2.0;
  }
  return sparse_system(rows, rhs, 100.0, 200000);
}

}  // namespace

TEST(Absorption, DenseTailOnALargerRandomSystem) {
  // 150 sparse equations with a random pattern that fills in: enough pivots
  // for the dense block to take its updates in several blocks.
  auto make = [] { return random_system(150, 12345, 0.04); };
  System ref = make();
  {
    TailLimits linked(kLinked);
    ref.absorb();
  }
  ASSERT_EQ(ref.ifault, 0);
  for (const TailMode& m : kTailModes) {
    TailLimits limits(m);
    System s = make();
    s.absorb();
    expect_same_run(s, ref, m.name);
  }
}

TEST(Absorption, DenseTailInTightStoresAndOnRowsWithoutDiagonal) {
  // A group equation that has to move into a block waiting densely, with a
  // live linked row between them, in stores from too small to ample: the
  // dense runs end as the linked one does, with the same fault or results.
  const TailMode block_first{"full block dense from the start", 3, 0.8};
  auto check = [&](auto make, const std::string& what) {
    System ref = make();
    if (ref.NCAP <= 0) return;
    {
      TailLimits linked(kLinked);
      ref.absorb();
    }
    for (const TailMode& m : {kTailModes[0], kTailModes[1], block_first}) {
      TailLimits limits(m);
      System s = make();
      s.absorb();
      expect_same_run(s, ref, what + ", " + m.name);
    }
  };
  for (int64_t extent = 40; extent <= 300; extent += 1) {
    check([&] {
      return sparse_system({{{2, 5.0}},
                            {{2, 1.0}, {3, 6.0}},
                            {{2, 1.0}, {3, 2.0}, {4, 7.0}},
                            {{2, 0.5}, {3, 1.0}, {4, 2.0}, {5, 8.0}},
                            {{5, 1.0}, {6, 4.0}},
                            {{6, 3.0}, {7, 0.0}}},
                           {1.0, 2.0, 3.0, 4.0, 5.0, 1.0}, 50.0, extent);
    }, "group equation, extent " + std::to_string(extent));
  }
  // Equation 5 holds elements but no diagonal: the block leaves it linked.
  check([] {
    return sparse_system({{{2, 4.0}}, {{2, 1.0}, {3, 2.0}}, {{2, 0.3}, {3, 0.5}, {4, 5.0}},
                          {{2, 3.0}, {3, 1.0}}},
                         {1.0, 1.0, 2.0, 1.5}, 10.0);
  }, "row without diagonal");
  // Equation 3 holds no element at all and equation 4 refers to it: its
  // update fails (fault 496) in the block as on linked rows.
  check([] {
    return sparse_system({{{2, 4.0}}, {}, {{2, 1.0}, {3, 1.0}, {4, 5.0}}, {{2, 0.5}, {5, 3.0}}},
                         {1.0, 1.0, 2.0, 1.5}, 10.0);
  }, "row without any element");
}

TEST(Absorption, PassesOfOneFitKeepTheDenseBlockAndRowCountsWithoutChangingResults) {
  // Inside one fit's scope an absorption of equations absorbed before takes
  // the kept trailing block's storage as the last run left it, the kept row
  // counts and the kept list of the block's nodes; one of another pattern in
  // between (system 2 is of system 0's size) counts and lists its own.  Every
  // run leaves the stack of the same run outside any scope, in both modes of
  // the block (dense from the start: the blocks of systems 0 and 2 have the
  // same rows).
  auto make = [](int which) {
    return which == 0   ? random_system(150, 12345, 0.04)
           : which == 1 ? random_system(120, 777, 0.06)
                        : random_system(150, 4242, 0.04);
  };
  for (const TailMode& m : kTailModes) {
    TailLimits limits(m);
    System ref[3] = {make(0), make(1), make(2)};
    for (System& r : ref) {
      r.absorb();
      ASSERT_EQ(r.ifault, 0);
    }
    const AbsorptionScope keep;
    for (int which : {0, 0, 1, 0, 1, 2, 0, 2, 2}) {
      System s = make(which);
      s.absorb();
      expect_same_run(s, ref[which], std::string(m.name) + ", system " + std::to_string(which));
    }
  }
}

namespace {

// A mixed system: response, nd dense equations (two dense terms) and ns
// sparse ones (one term) whose rows fill in, with random couplings, a share
// `density` of them nonzero, and tiny ones among them; diagonally dominant.
// Dense equation `copy` (0: none) repeats equation `copy` - 1 everywhere,
// so that the system is singular there.
eqtest::Case mixed_case(int32_t nd, int32_t ns, uint32_t state, double density, int32_t copy) {
  auto unif = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1u << 24);
  };
  const int32_t neq = 1 + nd + ns;
  std::vector<std::vector<double>> M(neq + 1, std::vector<double>(neq + 1, 0.0));
  for (int32_t i = 2; i <= neq; ++i) {
    M[i][1] = M[1][i] = 4.0 * unif() - 2.0;
    for (int32_t j = 2; j < i; ++j) {
      const double u = unif();
      if (u < density) M[i][j] = M[j][i] = unif() - 0.5;
      else if (u < density * 1.1) M[i][j] = M[j][i] = 1e-21;
    }
  }
  for (int32_t i = 2; i <= neq; ++i) {
    double off = 0.0;
    for (int32_t j = 2; j <= neq; ++j)
      if (j != i) off += std::fabs(M[i][j]);
    M[i][i] = 1.0 + off + 2.0 * unif();
  }
  if (copy > 2) {
    const int32_t a = copy - 1, b = copy;
    for (int32_t j = 1; j <= neq; ++j)
      if (j != a && j != b) M[b][j] = M[j][b] = M[a][j];
    M[b][b] = M[a][b] = M[b][a] = M[a][a];
  }
  M[1][1] = 1000.0;
  eqtest::Case c;
  c.name = "mixed " + std::to_string(nd) + " + " + std::to_string(ns);
  for (int32_t i = 1; i <= neq; ++i)
    for (int32_t j = 1; j <= i; ++j) c.v["m"].push_back(M[i][j]);
  c.v["neqd"] = {double(1 + nd)};
  c.v["nlfact"] = {double(nd - nd / 3), double(nd / 3), double(ns)};
  return c;
}

}  // namespace

TEST(Absorption, DenseBlockTakesItsUpdatesInBlocksAsOneByOne) {
  // The dense rows take the updates of the trailing block's pivots and of
  // their own pivots several at a time: every element of the dense block and
  // every result is that of the linked elimination with the dense rows
  // updated at once (variant 2 updates them one pivot at a time).  Pivot
  // counts that are not multiples of the blocks, negligible multipliers, a
  // singular dense equation in the middle of a block, found now and, in a
  // later iteration, known, and the snapshots of the block at the end of
  // each dense term; with every copy of the kernels the processor can run.
  // Rows longer than the column stretch of the batched updates (256) take
  // them stretch by stretch.
  struct Shape {
    int32_t nd, ns, copy;
    int64_t extent = 40000;  // words of the store
  };
  for (const Shape& sh : {Shape{70, 99, 0}, Shape{37, 130, 0}, Shape{70, 99, 45}, Shape{9, 66, 5},
                          Shape{290, 170, 0, 1000000}}) {
    const eqtest::Case c = mixed_case(sh.nd, sh.ns, 4242u + sh.nd, 0.15, sh.copy);
    std::vector<int32_t> table;
    for (int32_t nit : {1, 2}) {
      if (nit == 2 && sh.copy == 0) break;
      System ref = eqtest::exchange_system(c, sh.extent);
      if (nit == 2) ref.eqtable = table;
      std::vector<int32_t> marker(16, 0);
      marker[0] = -113;
      test_snapshots::calls().clear();
      {
        TailLimits linked(kLinked);
        ref.absorb(nit, false, 2, marker.data());
      }
      ASSERT_EQ(ref.ifault, 0);
      const std::vector<test_snapshots::Call> snaps = test_snapshots::calls();
      ASSERT_EQ(snaps.size(), 3u);
      EXPECT_EQ(ref.nsing, sh.copy > 0 ? 1 : 0);
      for (const int width : kernel_widths())
        for (const TailMode& m : kTailModes) {
          const KernelWidth use(width);
          TailLimits limits(m);
          System s = eqtest::exchange_system(c, sh.extent);
          if (nit == 2) s.eqtable = table;
          marker.assign(16, 0);
          marker[0] = -113;
          test_snapshots::calls().clear();
          s.absorb(nit, false, 1, marker.data());
          const std::string what = c.name + ", copy " + std::to_string(sh.copy) + ", iteration " +
                                   std::to_string(nit) + ", " + m.name +
                                   ", " + kernel_width_name(width);
          expect_same_run(s, ref, what);
          for (int32_t k = 0; k < (1 + sh.nd) * (2 + sh.nd) / 2; ++k)
            expect_same_bits(s.ssp()[k], ref.ssp()[k], what + ", dense cell " + std::to_string(k));
          const auto& got = test_snapshots::calls();
          ASSERT_EQ(got.size(), snaps.size());
          for (size_t k = 0; k < snaps.size(); ++k) {
            EXPECT_EQ(got[k].boundary, snaps[k].boundary);
            expect_same_bits(got[k].det, snaps[k].det, what + ", snapshot det");
            ASSERT_EQ(got[k].dense.size(), snaps[k].dense.size());
            for (size_t j = 0; j < snaps[k].dense.size(); ++j)
              expect_same_bits(got[k].dense[j], snaps[k].dense[j],
                               what + ", snapshot " + std::to_string(k) + " cell " + std::to_string(j));
          }
        }
      table = ref.eqtable;
    }
  }
}

namespace {

// Response, 2 dense equations and a sparse block of 4 * 15 lower rows under
// 32 upper rows (one block of pending pivots), the upper rows coupled to no
// other upper row, so that a lower row's multipliers for them are its own
// couplings.  The lower rows come in fours that take the same upper rows:
// four g + 1 .. 4 g + 4 take upper rows 1..g + 1 (g = 0..14), so that every
// rest of a pass of four or of eight pivot rows comes up.  With `split`, the
// last row of every second four takes one upper row less.  Lower rows are
// coupled to each other, so that they fill in.  Diagonally dominant.
eqtest::Case fours_case(uint32_t state, bool split) {
  auto unif = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1u << 24);
  };
  const int32_t nd = 2, groups = 15, lower = 4 * groups, upper = 32;
  const int32_t neqd = 1 + nd, neq = neqd + lower + upper;
  std::vector<std::vector<double>> M(neq + 1, std::vector<double>(neq + 1, 0.0));
  auto couple = [&](int32_t i, int32_t j) { M[i][j] = M[j][i] = unif() - 0.5; };
  for (int32_t i = 2; i <= neq; ++i) {
    M[i][1] = M[1][i] = 4.0 * unif() - 2.0;
    for (int32_t j = 2; j <= neqd && j < i; ++j) couple(i, j);
  }
  for (int32_t r = 0; r < lower; ++r) {
    const int32_t i = neqd + 1 + r, g = r / 4;
    if (r > 0 && unif() < 0.3) couple(i, i - 1);
    const bool short_row = split && g % 2 == 1 && r % 4 == 3;
    for (int32_t u = 0; u <= g - (short_row ? 1 : 0); ++u) couple(neqd + lower + 1 + u, i);
  }
  for (int32_t i = 2; i <= neq; ++i) {
    double off = 0.0;
    for (int32_t j = 2; j <= neq; ++j)
      if (j != i) off += std::fabs(M[i][j]);
    M[i][i] = 1.0 + off + 2.0 * unif();
  }
  M[1][1] = 1000.0;
  eqtest::Case c;
  c.name = std::string("fours of lower rows") + (split ? ", every second one split" : "");
  for (int32_t i = 1; i <= neq; ++i)
    for (int32_t j = 1; j <= i; ++j) c.v["m"].push_back(M[i][j]);
  c.v["neqd"] = {double(neqd)};
  c.v["nlfact"] = {double(nd), double(lower + upper)};
  return c;
}

}  // namespace

TEST(Absorption, NeighbouringRowsOfTheDenseBlockTakeTheirUpdatesTogetherAsOneByOne) {
  // Four neighbouring rows of the dense block take the pending pivots'
  // updates in one pass when all take the same pivots (on the widest units),
  // two neighbouring rows (of the block, and dense rows) when both do, and
  // each row alone otherwise.  Sparse couplings and negligible ones make
  // neighbours take different pivots; full ones the same pivots; fours of
  // rows take the same 1..15 pivots (every rest of a pass), or all but one of
  // them do; odd and even numbers of rows and of dense rows leave rows
  // without a neighbour.  Every run, with every copy of the kernels, leaves
  // the linked run's bits.
  struct Shape {
    int32_t nd, ns;
    double density;
  };
  const Shape shapes[] = {{3, 150, 0.04}, {4, 133, 0.3}, {9, 101, 1.0}, {6, 90, 0.7}};
  std::vector<eqtest::Case> systems;
  for (const Shape& sh : shapes) {
    systems.push_back(mixed_case(sh.nd, sh.ns, 977u + sh.ns, sh.density, 0));
    systems.back().name += ", density " + std::to_string(sh.density);
  }
  for (const bool split : {false, true}) systems.push_back(fours_case(31u, split));
  for (const eqtest::Case& c : systems) {
    const int32_t neqd = static_cast<int32_t>(c.num("neqd"));
    System ref = eqtest::exchange_system(c);
    {
      TailLimits linked(kLinked);
      ref.absorb();
    }
    ASSERT_EQ(ref.ifault, 0);
    for (const int width : kernel_widths())
      for (const TailMode& m : kTailModes) {
        const KernelWidth use(width);
        TailLimits limits(m);
        System s = eqtest::exchange_system(c);
        s.absorb();
        const std::string what = c.name + ", " + m.name + ", " + kernel_width_name(width);
        expect_same_run(s, ref, what);
        for (int32_t k = 0; k < neqd * (neqd + 1) / 2; ++k)
          expect_same_bits(s.ssp()[k], ref.ssp()[k], what + ", dense cell " + std::to_string(k));
      }
  }
}

TEST(Absorption, PassesOfOneFitTakeTheKeptOrderedRowsOnlyForTheSameRowsAndOrder) {
  // Inside one fit's scope the rows put into the elimination order are kept:
  // a pass with the same links and order takes them, one with new values on
  // the same links moves its own header values, one with another order or
  // other rows orders them afresh.  Every run as outside any scope.
  const Case& c = cases()[0];
  Case c2 = c;
  for (double& g : c2.v["gamma"]) g *= 1.7;
  auto run = [](const Case& k, int32_t isort) {
    System s = eqtest::system_for(k);
    EXPECT_EQ(eqtest::form_case(k, s), 0) << k.name;
    s.order(isort);
    s.absorb();
    return s;
  };
  struct Pass {
    const Case* k;
    int32_t isort;
  };
  const Pass passes[] = {{&c, 3},  {&c, 3},  {&c2, 3},         {&c2, 0},
                         {&c2, 3}, {&c, 3},  {&cases()[1], 3}, {&c, 3}};
  std::vector<System> ref;
  for (const Pass& p : passes) ref.push_back(run(*p.k, p.isort));
  ASSERT_NE(ref[2].eqtable, ref[3].eqtable) << "two orders of the same rows";
  const AbsorptionScope keep;
  for (size_t i = 0; i < std::size(passes); ++i) {
    System s = run(*passes[i].k, passes[i].isort);
    expect_same_run(s, ref[i], "pass " + std::to_string(i));
  }
}

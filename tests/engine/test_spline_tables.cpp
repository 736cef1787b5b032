#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "equations/equations.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

constexpr double kMissing = -1e-37;

struct Table {
  int32_t ncz = 0, nux = 0;
  std::vector<double> table;
  std::vector<int32_t> pmap;  // by record (1-based records at [r-1])
  int32_t term[4];
};

// spline_ over one data column holding `values`.
Table run_spline(const std::vector<double>& values, int32_t code, int32_t w4, double spl_step,
                 int32_t nsppoints = 2, int32_t knots = 0, double splscale = 1.0) {
  test_hooks::reset();
  k7vcormsg_("", 0, 0);
  for (double v : values) test_hooks::records().push_back({v});
  Table t;
  t.term[0] = code; t.term[1] = 0; t.term[2] = 0; t.term[3] = w4;
  const int32_t nrow = static_cast<int32_t>(values.size());
  std::vector<int32_t> ldta(2 * static_cast<std::size_t>(nrow) + 2, 0);
  std::vector<double> dvec(4, 0.0), splstp(10, 0.0);
  splstp[2] = splstp[4] = splstp[6] = spl_step;
  t.table.assign(4096, 0.0);
  int32_t nwv = 1, lk = 1, lbin = 1, room = 4096, gk = 1;
  spline_(dvec.data(), nwv, lk, lbin, ldta.data() + nrow, ldta.data(), nullptr, nrow, t.table.data(),
          room, t.ncz, t.nux, t.term, t.term, t.term, splstp.data(), kMissing, knots, nsppoints,
          splscale, 0, gk, nullptr, "s", 6, nullptr, 1, 1);
  for (int32_t r = 1; r <= nrow; ++r) t.pmap.push_back(ldta[2 * nrow - r]);
  return t;
}

TEST(SplineTables, DesignPointsMergeCloseValues) {
  // tol 0.5 for a -5 term (step 2 over a range of 2).
  Table t = run_spline({1, 1, 2, 3}, -5, 0, 2.0);
  EXPECT_EQ(t.nux, 3);
  EXPECT_EQ(std::vector<double>(t.table.begin(), t.table.begin() + 3), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(t.pmap, (std::vector<int32_t>{1, 1, 2, 3}));
  EXPECT_EQ(t.term[3], 3);
  // All values equal: one point of value 0.
  Table e = run_spline({4, 4, 4}, -5, 0, 2.0);
  EXPECT_EQ(e.nux, 1);
  EXPECT_EQ(e.table[0], 0.0);
  // A missing value has no point.
  Table m = run_spline({1, kMissing, 3}, -5, 0, 2.0);
  EXPECT_EQ(m.pmap, (std::vector<int32_t>{1, 0, 2}));
  // A step that is not positive merges as a zero step does (tol 0.5)
  // instead of never ending.
  for (double step : {-2.0, std::nan("")}) {
    Table z = run_spline({1, 1, 2, 3}, -5, 0, 0.0), n = run_spline({1, 1, 2, 3}, -5, 0, step);
    EXPECT_EQ(n.nux, z.nux);
    EXPECT_EQ(n.pmap, z.pmap);
  }
  // Regular points fill the gaps between data.
  Table g = run_spline({0, 4}, -7, 1, 1000.0, 5);
  EXPECT_EQ(g.nux, 5);
  EXPECT_EQ(g.pmap, (std::vector<int32_t>{1, 5}));
}

TEST(SplineTables, PlacementEndsWhenTheSpacingIsLostInRounding) {
  // A spacing far below the resolution of the values: every data value still
  // becomes a point and the placement ends.
  Table t = run_spline({1e15, 1e15 + 0.5, 1e15 + 1}, -7, 1, 1000.0, 100);
  EXPECT_EQ(t.nux, 3);
  EXPECT_EQ(t.pmap, (std::vector<int32_t>{1, 2, 3}));
  // More regular points than the table can take: the overflow, no runaway.
  Table m = run_spline({0, 1}, -7, 1, 1000.0, 1000000);
  EXPECT_EQ(m.nux, -1);
}

// Knot modes: the records stand in dvec, the knot area's first value selects
// what is returned besides the table.
TEST(SplineTables, KnotModesReturnTheKnotsAndTheirBasis) {
  const std::vector<double> v = {0, 1, 3, 4, 7, 8, kMissing};
  const int32_t nrow = static_cast<int32_t>(v.size());
  auto run = [&](double mode, std::vector<double>& z, std::vector<double>& table, int32_t term[4],
                 int32_t& ncz, int32_t& nux) {
    std::vector<double> dvec = v, splstp(10, 1000.0);
    std::vector<int32_t> ldta(2 * static_cast<std::size_t>(nrow), 0);
    int32_t nwv = 1, lk = 1, lbin = 1, room = static_cast<int32_t>(table.size()), gk = 0;
    z[0] = mode;
    spline_(dvec.data(), nwv, lk, lbin, ldta.data() + nrow, ldta.data(), nullptr, nrow,
            table.data(), room, ncz, nux, term, term, term, splstp.data(), kMissing, 0, 2, 1.0, 0,
            gk, nullptr, "s", 6, z.data(), 1, 1, static_cast<int64_t>(z.size()));
  };
  std::vector<double> z(64, 0.0), table(256, 0.0);
  int32_t term[4] = {-3, 0, 0, 0}, ncz = 0, nux = 0;
  run(1.0, z, table, term, ncz, nux);
  ASSERT_EQ(ncz, 4);
  EXPECT_EQ(term[3], 6);
  EXPECT_EQ(std::vector<double>(z.begin(), z.begin() + 6), (std::vector<double>{0, 1, 3, 4, 7, 8}));
  // The basis at the knots equals the table rows at the design points (the knots).
  for (int k = 0; k < 6 * 4; ++k) EXPECT_NEAR(z[6 + k], table[6 + k], 1e-12) << k;
  // Mode -1: the knots at the start of the table and word 4 their count.
  std::vector<double> z2(1, 0.0), t2(256, 0.0);
  int32_t term2[4] = {-3, 0, 0, 4};
  run(-1.0, z2, t2, term2, ncz, nux);
  EXPECT_EQ(ncz, 2);
  EXPECT_EQ(term2[3], 4);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(t2[j], 8.0 * j / 3, 1e-12);
  // A knot area too small for the knots and their basis: the overflow.
  std::vector<double> small(10, 0.0), t3(256, 0.0);
  int32_t term3[4] = {-3, 0, 0, 0};
  run(1.0, small, t3, term3, ncz, nux);
  EXPECT_EQ(nux, -1);
  EXPECT_EQ(small[1], 0.0);
}

TEST(SplineTables, OrthogonalPolynomialsAreOneAtTheFirstPoint) {
  Table t = run_spline({1, 2, 3}, -7, 2, 1000.0, 3);
  ASSERT_EQ(t.ncz, 3);
  ASSERT_EQ(t.nux, 3);
  const double* c = t.table.data() + 3;  // columns by column, stride nux
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i], 1.0);
  EXPECT_DOUBLE_EQ(std::fabs(c[3]), 1.0);
  EXPECT_DOUBLE_EQ(std::fabs(c[6]), 1.0);
  EXPECT_NEAR(c[3] + c[4] + c[5], 0.0, 1e-12);                    // linear: sums to 0
  EXPECT_NEAR(c[3] * c[6] + c[4] * c[7] + c[5] * c[8], 0.0, 1e-12);  // orthogonal
  Table n = run_spline({1, 2, 3}, -7, -2, 1000.0, 3);
  EXPECT_EQ(n.ncz, 2);
  EXPECT_DOUBLE_EQ(n.table[3], c[3]);
}

TEST(SplineTables, GorpolFaults) {
  std::vector<double> x = {1, 2, 3}, p(3), q(5);
  int32_t fail = -1;
  gorpol_(0, x.data(), p.data(), q.data(), 3, nullptr, fail);
  EXPECT_EQ(fail, 0);
  gorpol_(2, x.data(), p.data(), q.data(), 3, nullptr, fail);
  EXPECT_EQ(fail, 1);  // degree out of sequence
  gorpol_(1, x.data(), p.data(), q.data(), 3, nullptr, fail);
  gorpol_(2, x.data(), p.data(), q.data(), 3, nullptr, fail);
  EXPECT_EQ(fail, 0);
  gorpol_(3, x.data(), p.data(), q.data(), 3, nullptr, fail);
  EXPECT_EQ(fail, 3);  // a cubic over three points vanishes
  gorpol_(0, x.data(), p.data(), q.data(), 0, nullptr, fail);
  EXPECT_EQ(fail, 3);
}

TEST(SplineTables, SplineBasisReproducesTheKnotConditions) {
  // Knots at the points: rows at the knots are Z; its columns sum Q'Z = L.
  const std::vector<double> v = {0, 1, 3, 4, 7, 8};
  Table t = run_spline(v, -3, 0, 1000.0, 2, 0, 1.0);
  ASSERT_EQ(t.ncz, 4);
  const int64_t n = 4;
  const double* Z = t.table.data() + t.nux;
  std::vector<double> h;
  for (std::size_t j = 0; j + 1 < v.size(); ++j) h.push_back(v[j + 1] - v[j]);
  // Column c of Z: Q'Z(., c) must be lower bidiagonal (the Cholesky factor).
  for (int64_t c = 0; c < n; ++c)
    for (int64_t j = 0; j < n; ++j) {
      const double q = Z[j * n + c] / h[j] - Z[(j + 1) * n + c] * (1 / h[j] + 1 / h[j + 1]) +
                       Z[(j + 2) * n + c] / h[j + 1];
      if (j != c && j != c + 1) {
        EXPECT_NEAR(q, 0.0, 1e-10) << j << " " << c;
      }
      if (j == c) {
        EXPECT_GT(q, 0.0);
      }
    }
  // Too few points for a spline: ncz below 1.
  Table s = run_spline({0, 1}, -3, 0, 1000.0);
  EXPECT_LT(s.ncz, 1);
}

TEST(SplineTables, TableLookupPerRecord) {
  // A table of two rows at words 0..5: keys 1, 2; column 1 (5, 0); column 2
  // (missing, 7).  Records 1 and 2 map to rows 2 and 1; record 3 to none.
  std::vector<double> x = {1, 2, 5, 0, kMissing, 7, 0, 0, 0, 0};
  std::vector<int32_t> cols(10, 0);
  const std::vector<int32_t> kdta = {2, 1, 0};
  const int32_t kz[3] = {0, 2, 0};
  int32_t ly = 6, miss = -1;
  aixspl_(x.data(), cols.data(), ly, -24, 2, 1, kz, kdta.data(), 1, 0, 10, miss, kMissing);
  EXPECT_EQ(ly, 7);
  EXPECT_EQ(cols[6], 12);
  EXPECT_EQ(x[6], 7.0);
  EXPECT_EQ(miss, 0);
  aixspl_(x.data(), cols.data(), ly, -24, 2, 1, kz, kdta.data(), 2, 0, 10, miss, kMissing);
  EXPECT_EQ(ly, 8);
  EXPECT_EQ(cols[7], 11);
  EXPECT_EQ(x[7], 5.0);
  EXPECT_EQ(miss, 1);
  // No point: nothing, except polynomial tables whose first column is constant.
  aixspl_(x.data(), cols.data(), ly, -24, 2, 1, kz, kdta.data(), 3, 0, 10, miss, kMissing);
  EXPECT_EQ(ly, 8);
  std::vector<double> p = {0, 0, 1, 1, 0, 0};
  std::vector<int32_t> pc(6, 0);
  int32_t lp = 4;
  aixspl_(p.data(), pc.data(), lp, -7, 1, 1, kz, kdta.data(), 3, 0, 0, miss, kMissing);
  EXPECT_EQ(lp, 5);
  EXPECT_EQ(pc[4], 1);
  EXPECT_EQ(p[4], 1.0);
}

}  // namespace

namespace {

TEST(SplineTables, BisquareBasisAtAGridNode) {
  // x and y columns over [0, 10]: spacing (10 + 10) / 20 = 1.
  const std::vector<double> summary = {0, 5, 10, 50, 0, 5, 10, 50};
  int32_t term[4] = {-31, 20, 0, 2};
  int32_t n = 0;
  bisquare_(term, summary.data(), n);
  const BisquareGrid g = bisqucom_;
  EXPECT_EQ(g.d, 1.0);
  EXPECT_GT(n, g.nx * g.ny);
  std::vector<double> v(static_cast<std::size_t>(n), -1.0);
  // Node (i, j) = (3, 4) lies at (x0 + 3 d, y0 + 4 d).
  bisqubasisfun_(g.x0 + 3 * g.d, g.y0 + 4 * g.d, v.data());
  EXPECT_EQ(v[static_cast<std::size_t>((3 - 1) * g.ny + 4 - 1)], 1.0);
  for (double b : v) EXPECT_GE(b, 0.0);
  // Without a y column: a queued error and no values.
  int32_t bad[4] = {-31, 20, 0, 0};
  bisquare_(bad, summary.data(), n);
  EXPECT_EQ(n, 0);
  bisqucom_ = BisquareGrid{};
}

}  // namespace

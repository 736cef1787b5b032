// Hat values and the term listing of the inverse coefficient matrix, read
// from a hand-built inverse laid out as the absorption leaves it: the dense
// equations packed, each sparse row in cells from its head down (increasing
// columns from the response column, the diagonal last), cells missing where
// the pattern has no element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "predict/predict.h"

namespace {

struct Layout {
  int32_t neq = 0, neqd = 0, rowhead = 0;
  std::vector<double> values;
  std::vector<int32_t> cells;
};

// C: the full inverse by equation (C[e][f], 1-based, symmetric); a zero
// element of a sparse row off the diagonal is not stored.
Layout lay_out(const std::vector<std::vector<double>>& C, int32_t neqd) {
  Layout L;
  L.neq = static_cast<int32_t>(C.size()) - 1;
  L.neqd = neqd;
  const int64_t lssp = int64_t(neqd) * (neqd + 1) / 2;
  std::vector<std::vector<std::pair<int32_t, double>>> rows(L.neq + 1);
  int64_t ncell = 0;
  for (int32_t e = neqd + 1; e <= L.neq; ++e) {
    rows[e].push_back({1, 0.0});  // the response column, as stored
    for (int32_t f = 2; f <= e; ++f)
      if (f == e || C[e][f] != 0.0) rows[e].push_back({f, C[e][f]});
    ncell += static_cast<int64_t>(rows[e].size());
  }
  const int64_t ncap = ncell + L.neq + 4;
  L.rowhead = static_cast<int32_t>(ncap - L.neq - 1);
  L.values.assign(static_cast<size_t>(lssp + ncap), 0.0);
  L.cells.assign(static_cast<size_t>(2 * ncap), 0);
  for (int32_t e = 2; e <= neqd; ++e)
    for (int32_t f = 2; f <= e; ++f) L.values[e * (e - 1) / 2 + f - 1] = C[e][f];
  auto head = [&](int32_t e) -> int32_t& { return L.cells[2 * (L.rowhead + e - 1) + 1]; };
  int64_t top = ncell;  // highest equation at the top
  for (int32_t e = L.neq; e > neqd; --e) {
    head(e) = static_cast<int32_t>(top);
    for (const auto& [col, v] : rows[e]) {
      L.cells[2 * (top - 1)] = col;
      L.values[lssp + top - 1] = v;
      --top;
    }
  }
  head(neqd) = static_cast<int32_t>(top);
  return L;
}

// Symmetric 7 x 7 inverse over equations 2..7 (1 is the response), neqd 3.
std::vector<std::vector<double>> inverse7() {
  const double lower[6][6] = {{2.0, 0, 0, 0, 0, 0},           {0.3, 1.5, 0, 0, 0, 0},
                              {0.2, -0.1, 0.9, 0, 0, 0},      {0.0, 0.4, 0.05, 1.1, 0, 0},
                              {0.15, 0.0, -0.2, 0.25, 0.8, 0}, {0.1, 0.2, 0.0, 0.3, -0.05, 1.3}};
  std::vector<std::vector<double>> C(8, std::vector<double>(8, 0.0));
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) C[i + 2][j + 2] = C[j + 2][i + 2] = lower[i][j];
  return C;
}

// Records as the design stores them: the response, then (equation,
// coefficient) pairs, each record's first word in keyd, ended by column 0.
struct Row {
  double y;
  std::vector<std::pair<int32_t, double>> pairs;
};
struct Records {
  std::vector<double> yxz;
  std::vector<int32_t> kyxz, keyd;
};
Records lay_out_records(const std::vector<Row>& rows) {
  Records d;
  for (const auto& r : rows) {
    d.keyd.push_back(static_cast<int32_t>(d.yxz.size()));
    d.yxz.push_back(r.y);
    d.kyxz.push_back(1);
    for (const auto& [e, x] : r.pairs) {
      d.yxz.push_back(x);
      d.kyxz.push_back(e);
    }
  }
  d.yxz.push_back(0.0);
  d.kyxz.push_back(0);
  return d;
}

}  // namespace

TEST(HatValues, QuadraticFormOverDenseAndSparseEquations) {
  auto C = inverse7();
  // Equation 6 is aliased: no solution variance, its inverse row is 0.
  for (int f = 2; f <= 7; ++f) C[6][f] = C[f][6] = 0.0;
  const Layout L = lay_out(C, 3);
  std::vector<double> vsoln(8, 1.0);
  vsoln[5] = 0.0;
  const double dpmv = -1e-37;
  const std::vector<Row> rows = {
      {5.0, {{2, 1.0}, {3, 2.0}}},                        // two dense equations
      {3.0, {{2, 1.0}, {4, 1.0}, {5, -0.5}, {7, 2.0}}},   // dense and sparse, a gap in row 5
      {1.0, {{3, 1.5}, {5, 1.0}, {6, 3.0}, {7, 1.0}}},    // an aliased equation
      {dpmv, {{2, 1.0}, {4, 1.0}}},                       // missing response
      {2.0, {{6, 1.0}}}};                                  // only an aliased equation
  auto [yxz, kyxz, keyd] = lay_out_records(rows);
  const int32_t nrow = static_cast<int32_t>(rows.size());
  std::vector<double> hat(nrow, -7.0), resid(nrow, 0.5);
  const double scale = 2.5;
  int32_t ifault = 0;
  const int64_t lyxz = static_cast<int64_t>(yxz.size());
  airhat_(L.neq, nrow, lyxz, yxz.data(), kyxz.data(), keyd.data(), 1, L.neqd, 1, vsoln.data(),
          resid.data(), hat.data(), scale, dpmv, 0, L.values.data(), L.cells.data(), L.rowhead,
          ifault);
  for (int32_t i = 0; i < nrow; ++i) {
    if (rows[i].y == dpmv) {
      EXPECT_EQ(hat[i], dpmv);
      EXPECT_EQ(resid[i], dpmv);
      continue;
    }
    double q = 0.0;
    for (const auto& [e, x] : rows[i].pairs)
      for (const auto& [f, z] : rows[i].pairs) q += x * z * C[e][f];
    EXPECT_NEAR(hat[i], scale * q, 1e-14) << "row " << i + 1;
    EXPECT_EQ(resid[i], 0.5);
  }
  EXPECT_EQ(hat[4], 0.0);
  EXPECT_EQ(ifault, 0);
}

TEST(HatValues, TermBlocksOfTheSparseInverse) {
  const auto C = inverse7();
  const Layout L = lay_out(C, 3);
  auto block = [&](int32_t t, int32_t a, int32_t b, double scale) {
    std::vector<std::vector<double>> want;
    for (int j = a; j <= b; ++j)
      for (int q = a; q <= j; ++q)
        if (C[j][q] != 0.0) want.push_back({double(t), double(j - a + 1), double(q - a + 1), scale * C[j][q]});
    return want;
  };
  // Term 1 is the whole sparse part; term 2 of counts (2, 4) the same
  // equations 4..7 under its own number.
  const int32_t counts[2] = {2, 4};
  for (int32_t t : {1, 2}) {
    const auto want = block(t, 4, 7, 3.0);
    std::vector<double> out(4 * 20, -1.0);
    int32_t n = -5;
    aircinv_(L.neq, L.neqd, 2, counts, t, 3.0, 0, L.values.data(), L.cells.data(), L.rowhead, 0,
             20, out.data(), n);
    ASSERT_EQ(n, static_cast<int32_t>(want.size())) << "term " << t;
    for (int32_t g = 0; g < n; ++g)
      for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(out[4 * g + k], want[g][k]) << g << " " << k;
    // An area too small: what fits is written, the count is the block's.
    std::vector<double> small(4 * 2, -1.0);
    aircinv_(L.neq, L.neqd, 2, counts, t, 3.0, 0, L.values.data(), L.cells.data(), L.rowhead, 0,
             2, small.data(), n);
    EXPECT_EQ(n, static_cast<int32_t>(want.size()));
    EXPECT_DOUBLE_EQ(small[7], want[1][3]);
  }
  // A term that begins in the dense part: nothing written, not the count.
  const int32_t dense_first[2] = {1, 5};
  std::vector<double> out(8, -1.0);
  int32_t n = -5;
  aircinv_(L.neq, L.neqd, 2, dense_first, 2, 1.0, 0, L.values.data(), L.cells.data(), L.rowhead,
           0, 2, out.data(), n);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(out[0], -1.0);
}

// Long stored rows (searched by table) against the search of the stored
// row cell by cell, bit for bit: rows with gaps, records whose columns are
// missing from a row, lie above its last column, or come out of order.
TEST(HatValues, LongRowsAsTheCellByCellSearch) {
  const int32_t neq = 320, neqd = 1;
  std::vector<std::vector<double>> C(neq + 1, std::vector<double>(neq + 1, 0.0));
  for (int32_t e = 2; e <= neq; ++e)
    for (int32_t f = 2; f <= e; ++f) {
      // Rows from 150 on are long (a gap at every third column), the rest short.
      const bool held = f == e || (e >= 150 ? (7 * f + e) % 3 != 0 : (f + e) % 29 == 0);
      if (held) C[e][f] = C[f][e] = 0.01 * ((5 * e + 3 * f) % 17 + 1) / (1.0 + (e - f) % 5);
    }
  Layout L = lay_out(C, neqd);
  const InverseRows inv(L.values.data(), L.cells.data(), neqd, L.rowhead);
  std::vector<double> vsoln(neq, 1.0);
  vsoln[200 - 1] = 0.0;
  std::vector<std::vector<std::pair<int32_t, double>>> rows;
  for (int32_t i = 0; i < 400; ++i) {
    const int32_t a = 2 + (i * 37) % 140, b = 150 + (i * 53) % 170, c = 150 + (i * 11) % 170;
    std::vector<std::pair<int32_t, double>> p = {{a, 1.0 + i % 3}, {std::min(b, c), 0.5},
                                                 {std::max(b, c), -1.25}};
    if (b == c) p.pop_back();
    if (i % 7 == 0) std::swap(p.front(), p.back());  // out of order
    rows.push_back(p);
  }
  std::vector<Row> records;
  for (const auto& r : rows) records.push_back({1.0, r});
  auto [yxz, kyxz, keyd] = lay_out_records(records);
  const int32_t nrow = static_cast<int32_t>(rows.size());
  std::vector<double> hat(nrow, -7.0), resid(nrow, 0.5);
  int32_t ifault = 0;
  airhat_(neq, nrow, static_cast<int64_t>(yxz.size()), yxz.data(), kyxz.data(), keyd.data(), 1,
          neqd, 1, vsoln.data(), resid.data(), hat.data(), 1.5, -1e-37, 0, L.values.data(),
          L.cells.data(), L.rowhead, ifault);
  for (int32_t i = 0; i < nrow; ++i) {
    const auto& p = rows[i];
    double h = 0.0;
    for (std::size_t j = 0; j < p.size(); ++j) {
      const int32_t f = p[j].first;
      if (vsoln[f - 1] == 0.0) continue;
      const int64_t lo = inv.head(f - 1);
      int64_t c = inv.head(f);
      for (std::size_t g = 0; g <= j && c > lo; ++g) {
        const int32_t q = p[g].first;
        while (c > lo && inv.col(c) < q) --c;
        if (c > lo && inv.col(c) == q)
          h += (g < j ? 2.0 : 1.0) * p[j].second * p[g].second * inv.val(c);
      }
    }
    EXPECT_EQ(hat[i], 1.5 * h) << "row " << i + 1;
  }
  // A long row with a column above its diagonal in the middle is out of order:
  // it gets no table (its table would be written past its end); the records
  // that read only the other rows keep their values.
  const int64_t lo = inv.head(152 - 1), hi = inv.head(152);
  L.cells[2 * ((lo + hi) / 2 - 1)] = 5000;
  std::vector<double> hat2(nrow, -7.0);
  airhat_(neq, nrow, static_cast<int64_t>(yxz.size()), yxz.data(), kyxz.data(), keyd.data(), 1,
          neqd, 1, vsoln.data(), resid.data(), hat2.data(), 1.5, -1e-37, 0, L.values.data(),
          L.cells.data(), L.rowhead, ifault);
  for (int32_t i = 0; i < nrow; ++i) {
    const bool reads_152 = std::any_of(rows[i].begin(), rows[i].end(),
                                       [](const auto& pair) { return pair.first == 152; });
    if (!reads_152) {
      EXPECT_EQ(hat2[i], hat[i]) << "row " << i + 1;
    }
  }
}

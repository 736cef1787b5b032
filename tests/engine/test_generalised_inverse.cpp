#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_reference.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

// One call of k7vsmige_ with the matrix after an offset and its 2n work words.
struct Smige {
  int n;
  int32_t ioff = 2, iwoff = 0;
  std::vector<double> buf;
  std::vector<int32_t> list;
  double logdet = 99.0;
  int32_t nsing = -1, nnpiv = -1;

  Smige(const std::vector<double>& packed, int order) : n(order) {
    iwoff = ioff + n * (n + 1) / 2;
    buf.assign(static_cast<std::size_t>(iwoff + 2 * n + 1), -777.0);
    std::copy(packed.begin(), packed.end(), buf.begin() + ioff);
    list.assign(static_cast<std::size_t>(n) + 1, 0);
    k7vsmige_(buf.data(), ioff, iwoff, logdet, list.data(), nsing, n, nnpiv);
  }
  std::vector<double> full() const { return dense::unpack(buf.data() + ioff, n); }
};

TEST(GeneralisedInverse, SmigeAgreesWithSolveAndCountsPivots) {
  for (const auto& c : dense::reference_cases()) {
    SCOPED_TRACE(c.name);
    Smige s(dense::pack(c.a, c.n), c.n);
    const auto g = s.full();
    EXPECT_EQ(s.nsing, c.n - c.rank);
    EXPECT_EQ(s.nnpiv, c.negatives);  // inertia of the kept rows is that of A
    EXPECT_EQ(s.buf.back(), -777.0);
    if (c.rank == c.n) {
      EXPECT_LE(dense::max_diff(g, c.inv), 1e-9 * dense::max_abs(c.inv));
      EXPECT_NEAR(s.logdet, c.logabsdet, 1e-10 * std::max(1.0, std::fabs(c.logabsdet)));
    } else {
      EXPECT_LT(dense::ginverse_residual(c.a, g, c.n), 1e-8);
    }
    // The list: +i for singular rows (whose row and column are zero), -i for
    // negative pivots, in the order met (from the last row up).
    int singular = 0, negative = 0, previous = c.n + 1;
    for (int k = 0; k < s.nsing + s.nnpiv; ++k) {
      const int entry = s.list[k];
      const int row = std::abs(entry);
      EXPECT_LT(row, previous);
      previous = row;
      if (entry > 0) {
        ++singular;
        for (int j = 1; j <= c.n; ++j) EXPECT_EQ(g[(row - 1) * c.n + j - 1], 0.0);
      } else {
        ++negative;
      }
    }
    EXPECT_EQ(singular, s.nsing);
    EXPECT_EQ(negative, s.nnpiv);
  }
}

TEST(GeneralisedInverse, SmigeSmallCases) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> packed, inverse;
    std::vector<int32_t> list;
    double logdet;
  };
  const Case cases[] = {
      {"diag(4, 0, 9)", 3, {4, 0, 0, 0, 0, 9}, {0.25, 0, 0, 0, 0, 1.0 / 9}, {2}, std::log(36.0)},
      {"diag(1, -1)", 2, {1, 0, -1}, {1, 0, -1}, {-2}, 0.0},
      {"ones: row 1 singular", 2, {1, 1, 1}, {0, 0, 1}, {1}, 0.0},
      // Pivot equal to its tolerance (floor 1e-12) is used; just below it is not.
      {"pivot at tolerance", 1, {1e-12}, {1e12}, {}, std::log(1e-12)},
      {"pivot below tolerance", 1, {0.99e-12}, {0.0}, {1}, 0.0},
      // Row 1's pivot 1 - 1/(1 + 1e-11) is below 1e-10 x its diagonal.
      {"relative tolerance", 2, {1, 1, 1 + 1e-11}, {0, 0, 1 / (1 + 1e-11)}, {1}, std::log1p(1e-11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Smige s(c.packed, c.n);
    for (std::size_t k = 0; k < c.inverse.size(); ++k)
      EXPECT_NEAR(s.buf[s.ioff + k], c.inverse[k], 1e-15 * std::max(1.0, std::fabs(c.inverse[k])));
    for (std::size_t k = 0; k < c.list.size(); ++k) EXPECT_EQ(s.list[k], c.list[k]);
    int positive = 0, negative = 0;
    for (int32_t e : c.list) (e > 0 ? positive : negative)++;
    EXPECT_EQ(s.nsing, positive);
    EXPECT_EQ(s.nnpiv, negative);
    EXPECT_NEAR(s.logdet, c.logdet, 1e-14);
  }
  Smige empty({}, 0);
  EXPECT_EQ(empty.nsing, 0);
  EXPECT_EQ(empty.nnpiv, 0);
  EXPECT_EQ(empty.logdet, 0.0);
}

// One call of k7vsmisg_ with the buffer, work and integers laid out as the
// known-matrix reader lays them out: 2n(n+1) doubles, 2n integers.
struct Smisg {
  int n0;
  int32_t NN;
  std::vector<double> buf;
  std::vector<int32_t> iwork;
  double ldet = 99.0;
  int32_t nneg = -1, groups = -3, nsing = 77, nnpiv = 88;

  Smisg(const std::vector<double>& packed, int order, int32_t nullsing = 0, int32_t unit = 99)
      : n0(order), NN(order) {
    buf.assign(static_cast<std::size_t>(2 * order * (order + 1) + 1), 0.0);
    buf.back() = -777.0;
    std::copy(packed.begin(), packed.end(), buf.begin());
    iwork.assign(static_cast<std::size_t>(2 * order), 0);
    const double eta = 1e-7;
    k7vsmisg_(buf.data(), NN, buf.data() + (2 * order + 1) * order, iwork.data(), ldet, nneg, unit,
              groups, nullsing, eta, nsing, nnpiv);
  }
  double at(int i, int j) const {  // element of the returned packed matrix, any order
    if (j > i) std::swap(i, j);
    return buf[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
  }
  std::vector<double> leading() const {
    std::vector<double> g(static_cast<std::size_t>(n0 * n0));
    for (int i = 1; i <= n0; ++i)
      for (int j = 1; j <= n0; ++j) g[(i - 1) * n0 + j - 1] = at(i, j);
    return g;
  }
};

TEST(GeneralisedInverse, SmisgOnReferenceMatrices) {
  for (const auto& c : dense::reference_cases()) {
    SCOPED_TRACE(c.name);
    Smisg s(dense::pack(c.a, c.n), c.n);
    const int aside = c.n - c.rank;
    EXPECT_EQ(s.NN, c.n + aside);
    EXPECT_EQ(s.nneg, c.negatives);
    EXPECT_EQ(s.buf.back(), -777.0);
    const auto g = s.leading();
    if (c.rank == c.n) {
      EXPECT_LE(dense::max_diff(g, c.inv), 1e-9 * dense::max_abs(c.inv));
      EXPECT_NEAR(s.ldet, c.logabsdet, 1e-10 * std::max(1.0, std::fabs(c.logabsdet)));
    } else {
      EXPECT_LT(dense::ginverse_residual(c.a, g, c.n), 1e-8);
    }
    if (aside > 0 || c.negatives > 0) {
      EXPECT_EQ(s.nsing, aside);
      EXPECT_EQ(s.nnpiv, c.negatives);
    } else {  // left as the caller set them
      EXPECT_EQ(s.nsing, 77);
      EXPECT_EQ(s.nnpiv, 88);
    }
    EXPECT_EQ(s.groups, -3);
    // Each extra row holds a null vector of A with a unit element, and the
    // block of the extra rows among themselves is zero.
    for (int r = c.n + 1; r <= s.NN; ++r) {
      int units = 0;
      for (int j = 1; j <= c.n; ++j) units += s.at(r, j) == 1.0;
      EXPECT_GE(units, 1);
      for (int i = 1; i <= c.n; ++i) {
        double av = 0.0;
        for (int j = 1; j <= c.n; ++j) av += c.at(i, j) * s.at(r, j);
        EXPECT_NEAR(av, 0.0, 1e-8 * dense::max_abs(c.a));
      }
      for (int k = c.n + 1; k <= r; ++k) EXPECT_EQ(s.at(r, k), 0.0);
    }
  }
}

// A larger semi-definite matrix, X X' with repeated and combined rows of X, so
// that dependent rows lie all through the order.
TEST(GeneralisedInverse, LargerSemiDefiniteMatrix) {
  const int n = 48, k = 30;
  std::vector<double> x(static_cast<std::size_t>(n * k));
  uint32_t state = 12345;
  auto uniform = [&state]() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0 - 0.5;
  };
  for (auto& v : x) v = uniform();
  // Rows 5, 17, ... repeat or combine earlier rows: rank 30 at most.
  for (int i = k; i < n; ++i) {
    const int a = (i * 7) % k, b = (i * 11) % k;
    for (int j = 0; j < k; ++j) x[i * k + j] = x[a * k + j] + 0.5 * x[b * k + j];
  }
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int m = 0; m < k; ++m) a[i * n + j] += x[i * k + m] * x[j * k + m];
  // Interleave: move the dependent rows among the others.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = (i * 17) % n;
  std::vector<double> b(a.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b[i * n + j] = a[order[i] * n + order[j]];

  Smige ge(dense::pack(b, n), n);
  EXPECT_EQ(ge.nsing, n - k);
  EXPECT_EQ(ge.nnpiv, 0);
  EXPECT_LT(dense::ginverse_residual(b, ge.full(), n), 1e-8);

  Smisg sg(dense::pack(b, n), n);
  EXPECT_EQ(sg.NN, n + (n - k));
  EXPECT_EQ(sg.nsing, n - k);
  EXPECT_EQ(sg.nneg, 0);
  EXPECT_LT(dense::ginverse_residual(b, sg.leading(), n), 1e-8);
}

TEST(GeneralisedInverse, SmisgEmptyRows) {
  const double miss = -1e-37;
  // Row 2 empty: the other rows are inverted, the empty row gets 1 on its
  // diagonal, nothing is set aside and `groups` reports the empty row.
  {
    Smisg s({4, 0, miss, 2, 0, 3}, 3, 1);
    EXPECT_EQ(s.NN, 3);
    EXPECT_EQ(s.groups, 1);
    EXPECT_EQ(s.nneg, 0);
    EXPECT_EQ(s.nsing, 77);
    const double det = 4 * 3 - 2 * 2;
    EXPECT_NEAR(s.at(1, 1), 3 / det, 1e-15);
    EXPECT_NEAR(s.at(3, 1), -2 / det, 1e-15);
    EXPECT_NEAR(s.at(3, 3), 4 / det, 1e-15);
    EXPECT_EQ(s.at(2, 2), 1.0);
    EXPECT_EQ(s.at(2, 1), 0.0);
    EXPECT_EQ(s.at(3, 2), 0.0);
    EXPECT_NEAR(s.ldet, std::log(det), 1e-14);
  }
  // Every row empty: no pivot, the leading block as built, NN unchanged.
  {
    Smisg s({miss, 0, miss}, 2, 2);
    EXPECT_EQ(s.NN, 2);
    EXPECT_EQ(s.groups, 2);
    EXPECT_EQ(s.at(1, 1), 1.0);
    EXPECT_EQ(s.at(2, 1), 0.0);
    EXPECT_EQ(s.at(2, 2), 1.0);
  }
  // An empty row and a singular one together: the set-aside row follows the
  // leading block.
  {
    Smisg s({1, 0, miss, 1, 0, 1}, 3, 1);
    EXPECT_EQ(s.NN, 4);
    EXPECT_EQ(s.nsing, 1);
    EXPECT_EQ(s.at(2, 2), 1.0);
    // Null vector of [[1, 1], [1, 1]] on rows 1 and 3.
    EXPECT_EQ(s.at(4, 2), 0.0);
    EXPECT_NEAR(std::fabs(s.at(4, 1)), 1.0, 1e-15);
    EXPECT_NEAR(s.at(4, 1) + s.at(4, 3), 0.0, 1e-15);
  }
}

TEST(GeneralisedInverse, SmisgTraceOnUnit19) {
  test_hooks::reset();
  units_set_file_output(false);
  Smisg quiet({1, 1, 1}, 2);
  EXPECT_EQ(test_hooks::console(), "");
  Smisg traced({1, 1, 1, 0, 0, -2}, 3, 0, 19);
  EXPECT_NE(test_hooks::console().find("SmiSGSpivot"), std::string::npos);
  EXPECT_NE(test_hooks::console().find("SmiSGNpivot"), std::string::npos);
  EXPECT_EQ(traced.NN, 4);
  EXPECT_EQ(traced.nneg, 1);
}

}  // namespace

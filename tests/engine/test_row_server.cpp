// The structure row server: every storage form, the scaling of heterogeneous
// variances and own scales with their derivative selectors, the derivative
// codes and the faults, against dense matrices and finite-difference
// derivatives computed in R (data/structures_reference.R).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "structures/structures.h"
#include "structures_fixture.h"

namespace {

using namespace structures_test;

constexpr int64_t kP = 11;  // where the stores begin in x

TEST(RowServer, StorageFormsMatchDenseMatrices) {
  struct Case {
    const char* name;
    int64_t code;
    int32_t n;
    int32_t half;  // struc slot 15
    const char* store;
  };
  const Case cases[] = {
      {"toeplitz", 2, 4, 1, "store"},   {"band1", 3, 6, 1, "store"},
      {"band2", 4, 6, 1, "store"},      {"band3", 5, 6, 1, "store"},
      {"dense", 9, 5, 1, "store"},      {"dense_half", 9, 6, 2, "store"},
      {"diag_half", 8, 6, 2, "store"},  {"diag", 8, 4, 1, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(200, 0.0);
    const auto& st = ref(c.name, c.store);
    std::copy(st.begin(), st.end(), x.begin() + kP - 1);
    Server s;
    s.n = c.n;
    s.x = x.data();
    s.strucr[14] = c.half;
    const int64_t loc[3] = {c.code, 0, kP};
    const Served got = serve_all(s, loc, 0);
    EXPECT_EQ(got.fault, 0);
    EXPECT_TRUE(got.ascending);
    const std::string dense = std::string(c.name) == "diag" ? "G" : "dense";
    expect_near_all(got.dense, ref(c.name, dense), 1e-14, c.name);
  }
}

TEST(RowServer, ToeplitzRunsAndBlockedCoordinates) {
  // Structures linked to known record 1 through slot 9 of their struc row.
  struct Case {
    const char* name;
    int64_t code;
    std::vector<int32_t> lcainv, llainv;
  };
  const Case cases[] = {
      // A run list (type 10): per row (level, first row of its run); runs
      // {1, 2, 3} and {4, 5}.
      {"toeplitz_runs", 2, {5, 10, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 2, 4, 2, 4}},
      // A coordinate record with two sections: header (model, d, 0,
      // sections), per point (block, first row), block table (order, offset):
      // blocks {1, 2} and {3, 4, 5}.
      {"blocked", 9, {5, 6001, 1, 1, 15},
       {1, 2, 0, 2, 1, 1, 1, 1, 2, 3, 2, 3, 2, 3, 2, 0, 3, 3}},
  };
  std::vector<double> x(200, 0.0);
  Server s;
  s.n = 5;
  s.x = x.data();
  s.strucr[8] = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& st = ref(c.name, "store");
    std::copy(st.begin(), st.end(), x.begin() + kP - 1);
    s.lcainv = c.lcainv.data();
    s.llainv = c.llainv.data();
    const int64_t loc[3] = {c.code, 0, kP};
    const Served got = serve_all(s, loc, 0);
    EXPECT_EQ(got.fault, 0);
    EXPECT_TRUE(got.ascending);
    expect_near_all(got.dense, ref(c.name, "dense"), 1e-14, c.name);
  }
  {
    const int64_t loc[3] = {9, 0, kP};
    // The zero element (3, 5) is not listed.
    std::vector<double> vals(5);
    std::vector<int32_t> cols(5), icur(5);
    int32_t ncol = 0, irow = 2, ifault = 0;
    k7vvrw_(vals.data(), cols.data(), ncol, irow, s.n, loc, s.strucr.data(), s.x, 0, 0,
            s.lcainv, nullptr, s.llainv, icur.data(), ifault);
    EXPECT_EQ(ncol, 2);
    // Toeplitz rows of a blocked coordinate record have no run starts.
    const int64_t toe[3] = {2, 0, kP};
    irow = 0;
    EXPECT_EQ(k7vvrw_(vals.data(), cols.data(), ncol, irow, s.n, toe, s.strucr.data(), s.x, 0,
                      0, s.lcainv, nullptr, s.llainv, icur.data(), ifault),
              1);
    EXPECT_EQ(ifault, 119);
  }
}

// G = S R S with S = diag(sqrt(v)): the matrix, its inverse and the derivative
// rows of each variance, selected by the variance selector.  The vectors of
// standard deviations sit at positions below 1000, which an untagged aux word
// could not tell from "no scaling".
TEST(RowServer, HeterogeneousVariances) {
  const int n = 4;
  std::vector<double> x(100, 0.0);
  const auto& R = ref("het", "R");
  const auto& Ri = ref("het", "Rinv");
  const auto& v = ref("het", "v");
  std::copy(R.begin(), R.end(), x.begin() + 10);   // x(11)
  std::copy(Ri.begin(), Ri.end(), x.begin() + 20); // x(21)
  for (int k = 0; k < n; ++k) {
    x[30 + k] = std::sqrt(v[k]);        // x(31)
    x[34 + k] = 1.0 / std::sqrt(v[k]);  // x(35)
  }
  const int64_t loc[6] = {9, locator::het_aux(31), 11, 9, locator::het_aux(35), 21};
  Server s;
  s.n = n;
  s.x = x.data();
  expect_near_all(serve_all(s, loc, 0).dense, ref("het", "G"), 1e-12, "G");
  expect_near_all(serve_all(s, loc + 3, 0).dense, ref("het", "Ginv"), 1e-12, "Ginv");
  for (int p = 1; p <= n; ++p) {
    SCOPED_TRACE(p);
    expect_near_all(serve_all(s, loc, p).dense, ref("het", "dG" + std::to_string(p)), 1e-8,
                    "dG");
    expect_near_all(serve_all(s, loc + 3, -p).dense, ref("het", "GidGGi" + std::to_string(p)),
                    1e-8, "GidGGi");
  }
  // A plain positive aux word (an index or a count) leaves the row unscaled.
  const int64_t plain[3] = {9, 31, 11};
  expect_near_all(serve_all(s, plain, 0).dense, unpack(R, n), 1e-15, "untagged aux");
}

// G = s C: the scale's derivative is the matrix itself, read through the aux
// words of the own scale.
TEST(RowServer, OwnScale) {
  const int n = 3;
  std::vector<double> x(100, 0.0);
  const auto& C = ref("own", "C");
  const auto& Ci = ref("own", "Cinv");
  const double sc = ref("own", "s")[0];
  std::copy(C.begin(), C.end(), x.begin() + 10);
  std::copy(Ci.begin(), Ci.end(), x.begin() + 16);
  x[29] = sc;         // x(30)
  x[28] = 1.0 / sc;   // x(29)
  const int64_t loc[6] = {9, -30, 11, 9, -29, 17};
  Server s;
  s.n = n;
  s.x = x.data();
  expect_near_all(serve_all(s, loc, 0).dense, ref("own", "G"), 1e-12, "G");
  expect_near_all(serve_all(s, loc + 3, 0).dense, ref("own", "Ginv"), 1e-12, "Ginv");
  expect_near_all(serve_all(s, loc, 1).dense, ref("own", "dG"), 1e-8, "dG");
  expect_near_all(serve_all(s, loc + 3, -1).dense, ref("own", "GidGGi"), 1e-8, "GidGGi");
}

struct Single {
  int32_t rc, ifault, ncol, irow;
  std::vector<int32_t> cols;
  std::vector<double> vals;
};

Single one_row(int64_t code, int64_t aux, int64_t pos, int32_t n, int32_t irow,
               const double* x, int32_t half = 1, int32_t iclass = 0,
               const int32_t* lcainv = nullptr) {
  Single r;
  r.vals.assign(n, NAN);
  r.cols.assign(n, 0);
  std::vector<int32_t> strucr(16, 0), icur(n);
  strucr[14] = half;
  const int64_t loc[3] = {code, aux, pos};
  r.ifault = 0;
  r.ncol = -1;
  r.irow = irow;
  r.rc = k7vvrw_(r.vals.data(), r.cols.data(), r.ncol, r.irow, n, loc, strucr.data(), x, 0,
                 iclass, lcainv, nullptr, nullptr, icur.data(), r.ifault);
  r.cols.resize(std::max(r.ncol, 0));
  return r;
}

TEST(RowServer, PlainCodesAndFaults) {
  std::vector<double> x(2000, 0.5);
  const std::vector<int32_t> known = {3, 5, 1, 0, 0};  // storage type 5: not served
  struct Case {
    const char* name;
    int64_t code, pos;
    int32_t n, irow;
    int32_t rc, fault;
    std::vector<int32_t> cols;
    double value;  // value at the first listed column
    const char* message;
  };
  const std::vector<Case> cases = {
      {"zero triple is the identity", 0, 0, 3, 1, 0, 0, {2}, 1.0, nullptr},
      {"code -1 is one explicit zero", -1, 7, 3, 0, 0, 0, {1}, 0.0, nullptr},
      {"code below 100 without store", 50, 0, 3, 2, 0, 0, {3}, 1.0, nullptr},
      {"combined index 7 of order 3", 0, 0, 3, 7, 0, 0, {2}, 1.0, nullptr},
      {"Toeplitz of order 1", 2, 5, 1, 0, 0, 0, {1}, 0.5, nullptr},
      {"code 1", 1, 5, 3, 0, 1, 119, {}, 0.0, nullptr},
      {"code 6", 6, 5, 3, 0, 1, 115, {}, 0.0, nullptr},
      {"code 7", 7, 5, 3, 0, 1, 119, {}, 0.0, " K7VVRW Undefined Scructure"},
      {"code 100", 100, 0, 3, 0, 1, 119, {}, 0.0, " K7VVRW Undefined Scructure"},
      {"negative code with a store", -5, 5, 3, 0, 1, 119, {}, 0.0, " K7VVRW Undefined Scructure"},
      {"unknown storage type of a known record", 0, 5, 3, 1, 1, 116, {2}, 0.5, nullptr},
      {"L D L' element outside the triangle", 6002, 5, 3, 0, 1, 119, {}, 0.0, nullptr},
      {"packed element (2,2), pattern", 1003, 0, 3, 1, 0, 0, {2}, 1.0, nullptr},
      {"packed element (2,1), pattern, row 1", 1002, 0, 3, 0, 0, 0, {2}, 1.0, nullptr},
      {"packed element (2,1), pattern, row 2", 1002, 0, 3, 1, 0, 0, {1}, 1.0, nullptr},
      {"packed element (2,1), pattern, row 3", 1002, 0, 3, 2, 0, 0, {}, 0.0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_queue();
    const bool known_record = std::string(c.name).find("known") != std::string::npos;
    const Single r = one_row(c.code, 0, c.pos, c.n, c.irow, x.data(), 1, known_record ? -1 : 0,
                             known_record ? known.data() : nullptr);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.ifault, c.fault);
    EXPECT_EQ(r.cols, c.cols);
    if (!c.cols.empty()) {
      EXPECT_EQ(r.vals[c.cols[0] - 1], c.value);
    }
    if (c.message) {
      EXPECT_TRUE(queued(c.message));
    }
  }
  // The combined index leaves the quotient for the next factor.
  EXPECT_EQ(one_row(0, 0, 0, 3, 7, x.data()).irow, 2);
}

// Derivative codes never spill into the next family: a diagonal element above
// 900 gets a wide code and is served as a diagonal element.
TEST(RowServer, DiagonalElementCodesAtLargeOrders) {
  using locator::Family;
  EXPECT_EQ(locator::deriv_code(Family::Diagonal, 1), 101);
  EXPECT_EQ(locator::deriv_code(Family::Diagonal, 900), 1000);
  EXPECT_EQ(locator::deriv_code(Family::PackedElement, 4000), 5000);
  const int64_t wide = locator::deriv_code(Family::Diagonal, 901);
  EXPECT_NE(wide, 1001);
  for (auto [f, j] : {std::pair{Family::Diagonal, int64_t{901}},
                      std::pair{Family::PackedElement, int64_t{4005}},
                      std::pair{Family::ToeplitzLag, int64_t{100}},
                      std::pair{Family::FaCorrelation, int64_t{3001}}}) {
    Family g;
    int64_t k;
    ASSERT_TRUE(locator::deriv_decode(locator::deriv_code(f, j), g, k));
    EXPECT_EQ(g, f);
    EXPECT_EQ(k, j);
  }

  const int32_t n = 1000;
  std::vector<double> x(2 * n + 10, 0.0);
  for (int j = 1; j <= n; ++j) x[9 + j] = 1.0 / (j + 1.0);  // reciprocals from x(11)
  for (int64_t j : {int64_t{1}, int64_t{900}, int64_t{901}, int64_t{950}, int64_t{1000}}) {
    SCOPED_TRACE(j);
    const int64_t code = locator::deriv_code(Family::Diagonal, j);
    Single r = one_row(code, 0, 0, n, static_cast<int32_t>(j - 1), x.data());
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.cols, std::vector<int32_t>{static_cast<int32_t>(j)});
    EXPECT_EQ(r.vals[j - 1], 1.0);
    r = one_row(code, 0, 11, n, static_cast<int32_t>(j - 1), x.data());
    EXPECT_DOUBLE_EQ(r.vals[j - 1], 1.0 / ((j + 1.0) * (j + 1.0)));
    r = one_row(code, 0, 0, n, static_cast<int32_t>(j % n), x.data());
    EXPECT_EQ(r.ncol, 0);
  }
}

TEST(RowServer, DiagonalElementOfHalfOrderStructure) {
  clear_queue();
  std::vector<double> x(20, 1.0);
  const Single r = one_row(locator::deriv_code(locator::Family::Diagonal, 2), 0, 0, 4, 1,
                           x.data(), 2);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.ifault, 108);
  EXPECT_EQ(r.cols, std::vector<int32_t>{2});
  EXPECT_TRUE(queued(" K7VVRW DERIV DIAG SING G"));
}

// Sparse lower rows served in one ascending pass: the stored lower entries,
// then the entries of later rows in this column.
TEST(RowServer, SparseLowerRows) {
  const auto& starts = ref("pedigree", "starts");
  const auto& cols = ref("pedigree", "cols");
  const auto& vals = ref("pedigree", "vals");
  const int32_t n = static_cast<int32_t>(starts.size());
  std::vector<int32_t> rowptr(starts.begin(), starts.end()), colidx(cols.begin(), cols.end());
  std::vector<double> got(static_cast<std::size_t>(n) * n, 0.0), v(n);
  std::vector<int32_t> c(n), icur(n);
  for (int32_t r = 1; r <= n; ++r) {
    int32_t ncol = 0;
    k7vvar_(v.data(), c.data(), ncol, r, n, vals.data(), 2.0, rowptr.data(), colidx.data(), 0,
            icur.data());
    for (int k = 0; k < ncol; ++k) {
      if (k > 0) { EXPECT_GT(c[k], c[k - 1]); }
      got[(r - 1) * n + c[k] - 1] = v[c[k] - 1];
    }
  }
  expect_near_all(got, scaled(ref("pedigree", "Ainv"), 2.0), 1e-12, "2 Ainv");
  // After a pass, rows may be asked for again in any order: each is served
  // from the column index of the pass, whole.
  std::vector<double> again(got.size(), 0.0);
  for (int32_t r = n; r >= 2; --r) {
    int32_t ncol = 0;
    k7vvar_(v.data(), c.data(), ncol, r, n, vals.data(), 2.0, rowptr.data(), colidx.data(), 0,
            icur.data());
    for (int k = 0; k < ncol; ++k) again[(r - 1) * n + c[k] - 1] = v[c[k] - 1];
  }
  for (int32_t k = 0; k < n; ++k) again[k] = got[k];
  EXPECT_EQ(again, got);
}

// The same arrays rewritten with another pattern between passes: the next
// pass serves the new matrix, not the column index of the old one.
TEST(RowServer, SparseLowerRowsOfARewrittenPattern) {
  const int32_t n = 3;
  std::vector<int32_t> rowptr{0, 1, 3}, colidx{1, 1, 2, 3}, c(n), icur(n);
  std::vector<double> vals{4, 1, 5, 6}, v(n);
  auto pass = [&]() {
    std::vector<double> full(n * n, 0.0);
    for (int32_t r = 1; r <= n; ++r) {
      int32_t ncol = 0;
      k7vvar_(v.data(), c.data(), ncol, r, n, vals.data(), 1.0, rowptr.data(), colidx.data(),
              0, icur.data());
      for (int k = 0; k < ncol; ++k) full[(r - 1) * n + c[k] - 1] = v[c[k] - 1];
    }
    return full;
  };
  EXPECT_EQ(pass(), (std::vector<double>{4, 1, 0, 1, 5, 0, 0, 0, 6}));
  EXPECT_EQ(pass(), (std::vector<double>{4, 1, 0, 1, 5, 0, 0, 0, 6}));
  rowptr = {0, 1, 2};  // (2,1) gone, (3,1) new; the same storage
  colidx = {1, 2, 1, 3};
  vals = {4, 5, 2, 6};
  EXPECT_EQ(pass(), (std::vector<double>{4, 0, 2, 0, 5, 0, 2, 0, 6}));
}

// A new call starts without the column index of an earlier one: rows of a
// matrix that now lies in the same storage, asked for in any order, are its
// own.
TEST(RowServer, SparseLowerRowsAfterAnEarlierCall) {
  const int32_t n = 3;
  std::vector<int32_t> rowptr{0, 1, 3}, colidx{1, 1, 2, 3}, c(n), icur(n);
  std::vector<double> vals{4, 1, 5, 6}, v(n);
  auto row = [&](int32_t r) {
    std::vector<double> full(n, 0.0);
    int32_t ncol = 0;
    k7vvar_(v.data(), c.data(), ncol, r, n, vals.data(), 1.0, rowptr.data(), colidx.data(), 0,
            icur.data());
    for (int k = 0; k < ncol; ++k) full[c[k] - 1] = v[c[k] - 1];
    return full;
  };
  for (int32_t r = 1; r <= n; ++r) row(r);
  k7vvar_reset_();
  rowptr = {0, 1, 2};
  colidx = {1, 2, 1, 3};
  vals = {4, 5, 2, 6};
  EXPECT_EQ(row(3), (std::vector<double>{2, 0, 6}));
  EXPECT_EQ(row(1), (std::vector<double>{4, 0, 2}));
  EXPECT_EQ(row(2), (std::vector<double>{0, 5, 0}));
}

}  // namespace

TEST(RowServer, PackedElementInverseSideIsSESRow) {
  // S at x(11): rows of S (E_ab + E_ba) S for (a, b) = (2, 1) and of S E_33 S.
  const double S[3][3] = {{2, .5, .1}, {.5, 3, .2}, {.1, .2, 1}};
  std::vector<double> x(40, 0.0);
  int k = 10;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) x[k++] = S[i][j];
  for (const auto& ab : {std::pair<int, int>{2, 1}, std::pair<int, int>{3, 3}}) {
    const int a = ab.first - 1, b = ab.second - 1;
    const int64_t code = locator::deriv_code(locator::Family::PackedElement,
                                             (a + 1) * a / 2 + b + 1);
    for (int R = 0; R < 3; ++R) {
      const Single r = one_row(code, 0, 11, 3, R, x.data());
      ASSERT_EQ(r.rc, 0);
      ASSERT_EQ(r.cols, (std::vector<int32_t>{1, 2, 3}));
      for (int c = 0; c < 3; ++c) {
        const double want = a != b ? S[R][a] * S[b][c] + S[R][b] * S[a][c] : S[R][a] * S[a][c];
        EXPECT_DOUBLE_EQ(r.vals[c], want);
      }
    }
  }
}

namespace {

using Dense = std::vector<std::vector<double>>;
using locator::Family;

Dense zeros(int n) { return Dense(n, std::vector<double>(n, 0.0)); }
Dense mul(const Dense& A, const Dense& B) {
  const int n = static_cast<int>(A.size());
  Dense C = zeros(n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j) C[i][j] += A[i][k] * B[k][j];
  return C;
}
Dense transpose(const Dense& A) {
  const int n = static_cast<int>(A.size());
  Dense T = zeros(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) T[j][i] = A[i][j];
  return T;
}
// Inverse by Gauss-Jordan (small, well-conditioned test matrices).
Dense inverse(Dense A) {
  const int n = static_cast<int>(A.size());
  Dense I = zeros(n);
  for (int i = 0; i < n; ++i) I[i][i] = 1.0;
  for (int c = 0; c < n; ++c) {
    const double p = A[c][c];
    for (int j = 0; j < n; ++j) { A[c][j] /= p; I[c][j] /= p; }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = A[r][c];
      for (int j = 0; j < n; ++j) { A[r][j] -= f * A[c][j]; I[r][j] -= f * I[c][j]; }
    }
  }
  return I;
}
// Appends the lower triangle of A by rows to x.
void push_packed(std::vector<double>& x, const Dense& A) {
  for (size_t i = 0; i < A.size(); ++i)
    for (size_t j = 0; j <= i; ++j) x.push_back(A[i][j]);
}
// Every row of a locator as a dense matrix (absent entries 0).
Dense served(int64_t code, int64_t aux, int64_t pos, int n, const std::vector<double>& x) {
  Dense M = zeros(n);
  for (int r = 0; r < n; ++r) {
    const Single s = one_row(code, aux, pos, n, r, x.data());
    EXPECT_EQ(s.rc, 0) << "code " << code << " row " << r + 1;
    for (int k = 0; k < s.ncol; ++k) {
      if (k > 0) EXPECT_GT(s.cols[k], s.cols[k - 1]);
      M[r][s.cols[k] - 1] = s.vals[s.cols[k] - 1];
    }
  }
  return M;
}
void expect_dense_near(const Dense& got, const Dense& want, double tol, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i)
    for (size_t j = 0; j < want.size(); ++j)
      EXPECT_NEAR(got[i][j], want[i][j], tol) << what << " (" << i + 1 << ", " << j + 1 << ")";
}
const Dense kS = {{2.0, 0.5, 0.1, 0.3}, {0.5, 3.0, 0.2, -0.4}, {0.1, 0.2, 1.0, 0.25},
                  {0.3, -0.4, 0.25, 1.5}};

}  // namespace

TEST(RowServer, ToeplitzLagAndStrictlyLowerElements) {
  const int n = 4;
  std::vector<double> x(10, 0.0);
  push_packed(x, kS);  // S at x(11)
  // Lag 1 pattern: row 2 is (1, 1), (3, 1); lag 3: rows 2 and 3 empty.
  const Dense D1 = served(locator::deriv_code(Family::ToeplitzLag, 1), 0, 0, n, x);
  EXPECT_EQ(D1[1], (std::vector<double>{1, 0, 1, 0}));
  const Single empty = one_row(locator::deriv_code(Family::ToeplitzLag, 3), 0, 0, n, 1, x.data());
  EXPECT_EQ(empty.ncol, 0);
  for (int lag = 1; lag <= 3; ++lag) {
    Dense Dj = zeros(n);
    for (int k = 0; k + lag < n; ++k) Dj[k][k + lag] = Dj[k + lag][k] = 1.0;
    expect_dense_near(served(locator::deriv_code(Family::ToeplitzLag, lag), 0, 11, n, x),
                      mul(mul(kS, Dj), kS), 1e-12, "S D S");
  }
  // Strictly lower element j = 2 is (a, b) = (2, 1) shifted to (3, 1).
  Dense E = zeros(n);
  E[2][0] = E[0][2] = 1.0;
  expect_dense_near(served(locator::deriv_code(Family::StrictLower, 2), 0, 0, n, x), E, 0, "E");
  expect_dense_near(served(locator::deriv_code(Family::StrictLower, 2), 0, 11, n, x),
                    mul(mul(kS, E), kS), 1e-12, "S E S");
}

TEST(RowServer, LdlRowsAreDerivativesOfLDLt) {
  // G = L D L': the matrix side against finite differences, the inverse side
  // (store of L^-1 and D^-1, then G^-1) against G^-1 dG G^-1.
  const int n = 3;
  const Dense L0 = {{1, 0, 0}, {0.4, 1, 0}, {-0.3, 0.6, 1}};
  const std::vector<double> D0 = {2.0, 1.5, 0.8};
  auto G_of = [&](const Dense& L, const std::vector<double>& D) {
    Dense Dm = zeros(n);
    for (int i = 0; i < n; ++i) Dm[i][i] = D[i];
    return mul(mul(L, Dm), transpose(L));
  };
  const Dense G = G_of(L0, D0), Gi = inverse(G), Li = inverse(L0);
  Dense store = L0, istore = Li;
  for (int i = 0; i < n; ++i) {
    store[i][i] = D0[i];
    istore[i][i] = 1.0 / D0[i];
  }
  std::vector<double> xm(10, 0.0), xi(10, 0.0);
  push_packed(xm, store);
  push_packed(xm, G);
  push_packed(xi, istore);
  push_packed(xi, Gi);
  const double h = 1e-6;
  for (int a = 1; a <= n; ++a)
    for (int k = 1; k <= a; ++k) {
      const int64_t j = a * (a - 1) / 2 + k;
      const int64_t code = locator::deriv_code(Family::Ldl, j);
      Dense Lp = L0, Lm = L0;
      std::vector<double> Dp = D0, Dm = D0;
      const bool diag = a == k;
      if (diag) { Dp[a - 1] += h; Dm[a - 1] -= h; } else { Lp[a - 1][k - 1] += h; Lm[a - 1][k - 1] -= h; }
      Dense dG = zeros(n);
      const Dense Gp = G_of(Lp, Dp), Gm = G_of(Lm, Dm);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) dG[r][c] = (Gp[r][c] - Gm[r][c]) / (2 * h);
      const int64_t aux = diag ? -a : a;
      const std::string what = "element " + std::to_string(a) + "," + std::to_string(k);
      if (diag) {
        expect_dense_near(served(code, aux, 11, n, xm), dG, 1e-6, "dG/dD " + what);
      } else {
        expect_dense_near(served(code, aux, 11, n, xm), dG, 1e-6, "dG/dL " + what);
      }
      expect_dense_near(served(code, aux, -11, n, xi), mul(mul(Gi, dG), Gi), 1e-6,
                        "G^-1 dG G^-1 " + what);
    }
}

TEST(RowServer, FactorAnalyticLoadingsOnBothSides) {
  // n = 3 with two loading columns: j = 4 .. 6 is the second column, beyond
  // n(n-1)/2 = 3, and is still served on the matrix side when pos > 0.
  const int n = 3;
  const std::vector<double> lam = {0.5, -0.2, 0.7, 0.3, 0.9, -0.4};
  const Dense H = {{1.2, 0.1, -0.2}, {0.1, 0.9, 0.05}, {-0.2, 0.05, 1.1}};
  std::vector<double> xm(10, 0.0), xi(10, 0.0);
  push_packed(xm, H);  // any packed matrix: the matrix side reads only the loadings
  xm.insert(xm.end(), lam.begin(), lam.end());
  push_packed(xi, H);
  push_packed(xi, H);  // the packed matrix that follows the inverse
  xi.insert(xi.end(), lam.begin(), lam.end());
  for (const bool direct : {false, true})
    for (int64_t j = 1; j <= 6; ++j) {
      const int64_t q = (j - 1) / n, c0 = j - n * q;
      Dense dC = zeros(n);
      for (int i = 0; i < n; ++i) {
        dC[c0 - 1][i] += lam[n * q + i];
        dC[i][c0 - 1] += lam[n * q + i];
      }
      if (!direct) dC[c0 - 1][c0 - 1] = 0.0;
      const int64_t code = locator::deriv_code(direct ? Family::FaDirect : Family::FaCorrelation, j);
      const std::string what = std::string(direct ? "direct " : "correlation ") + std::to_string(j);
      expect_dense_near(served(code, 0, 11, n, xm), dC, 1e-14, "dC " + what);
      expect_dense_near(served(code, 0, -11, n, xi), mul(mul(H, dC), H), 1e-12, "H dC H " + what);
    }
  // Range-limited loadings: j = n(n-1)/2 is served on the matrix side and is
  // fault 119 on the inverse side.
  const int64_t code = locator::deriv_code(Family::FaRangeLimited, 3);
  EXPECT_EQ(one_row(code, 0, 11, n, 0, xm.data()).rc, 0);
  const Single r = one_row(code, 0, -11, n, 0, xi.data());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.ifault, 119);
}

TEST(RowServer, ExtendedFactorAnalyticRows) {
  // Two traits, one factor (n = 3), stored inverse side with a zero diagonal
  // for trait 1: the loading rows are the link entries 1.0.
  const int n = 3;
  const Dense S = {{0.0, 0.3, 0.4}, {0.3, 2.0, 0.6}, {0.4, 0.6, 1.5}};
  std::vector<double> x(10, 0.0);
  push_packed(x, S);
  const int64_t load1 = locator::deriv_code(Family::ExtendedFa, 3);  // trait 1, factor 1
  const Dense got = served(load1, 2, -11, n, x);
  EXPECT_EQ(got[0], (std::vector<double>{0, 0, 1}));
  EXPECT_EQ(got[2], (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(got[1], (std::vector<double>{0, 0, 0}));
  // Matrix side of a specific variance: the unit at (j, j), an explicit zero
  // elsewhere.
  const Single psi = one_row(locator::deriv_code(Family::ExtendedFa, 2), 2, 11, n, 2, x.data());
  EXPECT_EQ(psi.cols, (std::vector<int32_t>{3}));
  EXPECT_EQ(psi.vals[2], 0.0);
}

TEST(RowServer, AntedependenceRowsAreDerivativesOfTheInverse) {
  // G^-1 = U D U' with U unit upper triangular: the parameters are U(k, a),
  // k < a, and D(m).  The inverse side (store of U by its transpose and D)
  // serves G^-1 dG G^-1 = -d(G^-1); the matrix side (store of L = U^-T with
  // 1/D on its diagonal, then G) serves dG.  Both against finite differences
  // of U D U' and of its inverse.
  const int n = 4;
  const Dense U0 = {{1, 0.4, -0.3, 0.2}, {0, 1, 0.6, -0.5}, {0, 0, 1, 0.35}, {0, 0, 0, 1}};
  const std::vector<double> D0 = {2.0, 1.5, 0.8, 1.2};
  auto Gi_of = [&](const Dense& U, const std::vector<double>& D) {
    Dense Dm = zeros(n);
    for (int i = 0; i < n; ++i) Dm[i][i] = D[i];
    return mul(mul(U, Dm), transpose(U));
  };
  const Dense Gi = Gi_of(U0, D0), G = inverse(Gi), L = transpose(inverse(U0));
  Dense istore = transpose(U0), mstore = L;
  for (int i = 0; i < n; ++i) {
    istore[i][i] = D0[i];
    mstore[i][i] = 1.0 / D0[i];
  }
  std::vector<double> xm(10, 0.0), xi(10, 0.0);
  push_packed(xm, mstore);
  push_packed(xm, G);
  push_packed(xi, istore);
  const double h = 1e-6;
  for (int a = 1; a <= n; ++a)
    for (int k = 1; k <= a; ++k) {
      const bool diag = a == k;
      Dense Up = U0, Um = U0;
      std::vector<double> Dp = D0, Dm = D0;
      if (diag) {
        Dp[a - 1] += h;
        Dm[a - 1] -= h;
      } else {
        Up[k - 1][a - 1] += h;
        Um[k - 1][a - 1] -= h;
      }
      const Dense Gip = Gi_of(Up, Dp), Gim = Gi_of(Um, Dm);
      const Dense Gp = inverse(Gip), Gm = inverse(Gim);
      Dense dG = zeros(n), minus_dGi = zeros(n);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
          dG[r][c] = (Gp[r][c] - Gm[r][c]) / (2 * h);
          minus_dGi[r][c] = -(Gip[r][c] - Gim[r][c]) / (2 * h);
        }
      const int64_t j = a * (a - 1) / 2 + k;
      const int64_t code = locator::deriv_code(Family::Antedependence, j), aux = diag ? -a : a;
      const std::string what = (diag ? "D " : "U ") + std::to_string(a) + "," + std::to_string(k);
      expect_dense_near(served(code, aux, -11, n, xi), minus_dGi, 1e-7, "G^-1 dG G^-1 of " + what);
      expect_dense_near(served(code, aux, 11, n, xm), dG, 1e-6, "dG of " + what);
    }
}

TEST(RowServer, ExtendedFactorAnalyticMatrixSideRows) {
  // Three traits, two factors (n = 5): the extended matrix
  // [[Psi + Lambda Lambda', Lambda], [Lambda', I]] with aux = +3 and its trait
  // block alone with aux = -3 (no link entries), against finite differences in
  // every specific variance and loading.  The store is the extended matrix
  // itself (its factor rows hold the loadings).
  const int m0 = 3, nf = 2, n = m0 + nf;
  const std::vector<double> psi0 = {0.6, 0.0, 1.1};
  const Dense lam0 = {{0.8, -0.3}, {0.5, 0.7}, {-0.4, 0.2}};  // trait x factor
  auto G_of = [&](const std::vector<double>& psi, const Dense& lam, bool link) {
    Dense G = zeros(n);
    for (int r = 0; r < m0; ++r)
      for (int c = 0; c < m0; ++c) {
        for (int f = 0; f < nf; ++f) G[r][c] += lam[r][f] * lam[c][f];
        if (r == c) G[r][c] += psi[r];
      }
    for (int f = 0; f < nf; ++f) {
      G[m0 + f][m0 + f] = 1.0;
      if (!link) continue;
      for (int i = 0; i < m0; ++i) G[m0 + f][i] = G[i][m0 + f] = lam[i][f];
    }
    return G;
  };
  std::vector<double> x(10, 0.0);
  push_packed(x, G_of(psi0, lam0, true));
  const double h = 1e-6;
  for (const bool link : {true, false})
    for (int j = 1; j <= m0 * (nf + 1); ++j) {
      std::vector<double> pp = psi0, pm = psi0;
      Dense lp = lam0, lm = lam0;
      if (j <= m0) {
        pp[j - 1] += h;
        pm[j - 1] -= h;
      } else {
        const int c0 = (j - 1) % m0, f = (j - 1) / m0 - 1;
        lp[c0][f] += h;
        lm[c0][f] -= h;
      }
      const Dense Gp = G_of(pp, lp, link), Gm = G_of(pm, lm, link);
      Dense dG = zeros(n);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) dG[r][c] = (Gp[r][c] - Gm[r][c]) / (2 * h);
      const std::string what = std::string(link ? "linked " : "trait block ") + std::to_string(j);
      expect_dense_near(served(locator::deriv_code(Family::ExtendedFa, j), link ? m0 : -m0, 11, n, x),
                        dG, 1e-8, "dG of " + what);
    }
}

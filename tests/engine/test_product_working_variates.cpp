// Working variates of direct-product terms: the direct forms' column order
// and copies, the one-structure product, the clearing of factor rows and a
// two-structure term whose coefficients are checked against the dense
// Kronecker product.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ai/ai.h"
#include "services/services.h"

namespace {

// The lists of heads W+1 .. W+nlev as maps column -> value.
std::vector<std::map<int32_t, double>> lists(const std::vector<WvCell>& pool, int32_t W,
                                             int32_t nlev) {
  std::vector<std::map<int32_t, double>> out(nlev);
  for (int32_t i = 1; i <= nlev; ++i) {
    for (int32_t c = W + i; c != 0; c = pool[c - 1].next) {
      if (pool[c - 1].column == 0) break;
      out[i - 1][pool[c - 1].column] = pool[c - 1].value;
    }
  }
  return out;
}

}  // namespace

TEST(ProductWorkingVariates, UnstructuredColumnsFollowTheLowerTriangleByRows) {
  // Order 2, one block: (1,1) -> column 5, (2,1) -> 6, (2,2) -> 7.
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 2, ifault = 0;
  const int32_t W = 0, cap = 64, first = 5, cls = 9, half = 0;
  const int64_t right = 1, n = 2, left = 1, pos = 0;
  double work[2] = {3.0, -2.0};
  ASSERT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, cls, nullptr, nullptr,
                    nullptr, pos, nullptr, half, ifault),
            0);
  const auto L = lists(pool, W, 2);
  EXPECT_EQ(L[0], (std::map<int32_t, double>{{5, 3.0}, {6, -2.0}}));
  EXPECT_EQ(L[1], (std::map<int32_t, double>{{6, 3.0}, {7, -2.0}}));
}

TEST(ProductWorkingVariates, HalfOrderTakesTheSecondHalfWithTheSignReversed) {
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 4, ifault = 0;
  const int32_t W = 0, cap = 64, first = 1, cls = 9, half = 1;
  const int64_t right = 1, n = 4, left = 1, pos = 0;
  double work[4] = {1.0, 2.0, 3.0, 4.0};
  ASSERT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, cls, nullptr, nullptr,
                    nullptr, pos, nullptr, half, ifault),
            0);
  const auto L = lists(pool, W, 4);
  EXPECT_TRUE(L[0].empty());
  EXPECT_TRUE(L[1].empty());
  EXPECT_EQ(L[2], (std::map<int32_t, double>{{1, -3.0}, {2, -4.0}}));
  EXPECT_EQ(L[3], (std::map<int32_t, double>{{2, -3.0}, {3, -4.0}}));
}

TEST(ProductWorkingVariates, ResidualHalfOrderPutsDHTimesTheAuxiliaryValuesOnTheRecords) {
  // A residual's half-order structure of order 4 (H of order 2), two units
  // (left = 2): unstructured, (1,1), (2,1), (2,2) at columns 1..3 from the
  // auxiliary rows 3 and 4, on rows 1 and 2, signs kept; diagonal, one
  // column per row.
  struct Case {
    int32_t cls;
    std::vector<std::map<int32_t, double>> want;
  };
  const std::vector<Case> cases = {
      {9, {{{1, 3.0}, {2, 4.0}}, {{2, 3.0}, {3, 4.0}}, {}, {},
           {{1, -7.0}, {2, 8.0}}, {{2, -7.0}, {3, 8.0}}, {}, {}}},
      {8, {{{1, 3.0}}, {{2, 4.0}}, {}, {}, {{1, -7.0}}, {{2, 8.0}}, {}, {}}}};
  for (const Case& c : cases) {
    std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
    int32_t used = 8, ifault = 0;
    const int32_t W = 0, cap = 64, first = 1, half = 2;
    const int64_t right = 1, n = 4, left = 2, pos = 0;
    double work[8] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, -7.0, 8.0};
    ASSERT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, c.cls, nullptr,
                      nullptr, nullptr, pos, nullptr, half, ifault),
              0);
    EXPECT_EQ(lists(pool, W, 8), c.want) << "class " << c.cls;
  }
}

TEST(ProductWorkingVariates, PoolFullAfterABatchIsTheWorkspaceFault) {
  // Exactly the cells of one diagonal batch are free: the batch runs, the
  // test after it fails.
  std::vector<WvCell> pool(8, WvCell{0, 0, 0.0});
  int32_t used = 2, ifault = 0;
  const int32_t W = 0, cap = 4, first = 1, cls = 8, half = 0;
  const int64_t right = 2, n = 1, left = 1, pos = 0;
  double work[2] = {1.0, 1.0};
  // Heads 1 and 2 are taken; the values land in the heads, so fill them first.
  pool[0] = WvCell{9, 0, 1.0};
  pool[1] = WvCell{9, 0, 1.0};
  EXPECT_EQ(k7vwvu_(pool.data(), W, used, cap, first, right, n, left, work, cls, nullptr,
                    nullptr, nullptr, pos, nullptr, half, ifault),
            1);
  EXPECT_EQ(ifault, 6);
  EXPECT_EQ(used, 4);
}

TEST(ProductWorkingVariates, ScalarLocatorMultipliesAndFactorRowsAreCleared) {
  const double x[2] = {0.5, 4.0};
  const int64_t loc[3] = {0, 0, 2};
  const int32_t structure[16] = {3};
  const double U[6] = {1, 2, 3, 4, 5, 6};
  double out[6];
  int32_t cols[4], iwork[4], ifault = 0;
  double rowbuf[4];
  const int64_t right = 2, left = 1;
  const int32_t sel = 0, cls = 0;
  const double one = 1.0;
  ASSERT_EQ(k7vwvp_(U, cols, right, structure, left, out, loc, structure, rowbuf, x, sel, cls,
                    nullptr, nullptr, nullptr, iwork, one, ifault),
            0);
  EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{4, 8, 12, 16, 20, 24}));
  // (b = 2, a = 3, count = 1): the last row of the middle index cleared.
  k7vwvfr_(out, 2, 3, 1, 1);
  EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{4, 8, 12, 16, 0, 0}));
}

namespace {

// A residual block of two units of two traits: structure 1 the identity of
// the units, structure 2 the trait matrix (unstructured, parameters from
// position 1, columns 2, 3, 4).  Pattern 1 observes both traits (inverse
// packed at x(1..3)), pattern 2 only trait 1 (inverse at x(4..6)).
struct MvBlock {
  std::vector<int32_t> struc = std::vector<int32_t>(32, 0);
  std::vector<double> x = {0.5, -0.25, 2.0, 0.75, 0.0, 0.0};
  std::vector<int64_t> patterns = {3, 20000002, 9, 0, 1, 2, 20000001, 9, 0, 4};
  std::vector<int32_t> patno = {1, 2};
  std::vector<int32_t> wvmap = {2, 0, 0, 1, 0, 2, 0, 3};
  MvBlock() {
    struc[0] = 2;                                  // units: order 2, no parameters
    struc[16] = 2, struc[17] = 3, struc[18] = 9, struc[19] = 1;  // traits: US of order 2
  }
  int32_t run(std::vector<WvCell>& pool, int32_t& used, const double* v, int32_t& ifault) {
    std::vector<double> rowbuf(4), work(4), vscratch(8);
    std::vector<int32_t> iscratch(8), iwork(64);
    const int64_t nlev = 4, no_lbri = 0;
    const int64_t strucm[12] = {0};
    const int32_t W = 0, cap = static_cast<int32_t>(pool.size()), s = 1, d = 2, lstruc = 16,
                  nstruc = 2, t = 2, npat = 2, xfapos = -1, xfamode = 0;
    (void)no_lbri;
    return k7vwvr_(pool.data(), W, used, cap, nlev, s, v, xfamode, nullptr, nullptr, nullptr,
                   strucm, wvmap.data(), nullptr, d, struc.data(), lstruc, nstruc, x.data(),
                   rowbuf.data(), work.data(), vscratch.data(), iscratch.data(), t, npat,
                   patterns.data(), patno.data(), xfapos, nullptr, nullptr, nullptr, iwork.data(),
                   ifault);
  }
};

}  // namespace

TEST(ProductWorkingVariates, MultivariateBlockUsesEachUnitsPatternInverse) {
  MvBlock b;
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 4, ifault = 0;
  const double v[4] = {1.0, 2.0, 3.0, 7.0};  // unit 2's trait 2 is missing
  ASSERT_EQ(b.run(pool, used, v, ifault), 0);
  // work = R_u^-1 v: unit 1 (0.5 - 0.5, -0.25 + 4) = (0, 3.75); unit 2 (2.25, 0).
  const auto L = lists(pool, 0, 4);
  EXPECT_EQ(L[0], (std::map<int32_t, double>{{3, 3.75}}));
  EXPECT_EQ(L[1], (std::map<int32_t, double>{{4, 3.75}}));
  EXPECT_EQ(L[2], (std::map<int32_t, double>{{2, 2.25}}));
  EXPECT_EQ(L[3], (std::map<int32_t, double>{{3, 2.25}}));
}

TEST(ProductWorkingVariates, MultivariateBlockWithoutTraitParametersIsFault2111) {
  MvBlock b;
  b.struc[17] = 0;
  b.struc[19] = 0;
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 4, ifault = 0;
  const double v[4] = {1.0, 2.0, 3.0, 7.0};
  EXPECT_EQ(b.run(pool, used, v, ifault), 1);
  EXPECT_EQ(ifault, 2111);
}

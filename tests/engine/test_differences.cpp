// Variance and SED blocks of one table against the dense variance matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "predict/predict.h"

namespace {

// Values 3..6 (two earlier values belong to another table); value 5 is not
// estimable.  Their dense variance matrix:
const double D[4][4] = {{4.0, 1.0, 0.5, 0.2},
                        {1.0, 3.0, 0.3, 0.6},
                        {0.5, 0.3, 2.0, 0.1},
                        {0.2, 0.6, 0.1, 5.0}};

struct Table {
  std::vector<double> var;
  std::vector<int32_t> pcode;
  Table() : var(3 + 10, -5.0), pcode(2 * 6, 0) {
    const int32_t c0 = 2, B = 3;  // the block starts after three other words
    for (int i = 1; i <= 4; ++i) {
      pcode[2 * (c0 + i - 1)] = B + i * (i - 1) / 2 - c0;
      pcode[2 * (c0 + i - 1) + 1] = i == 3 ? -3 : 3;
      for (int j = 1; j <= i; ++j) var[B + i * (i - 1) / 2 + j - 1] = D[i - 1][j - 1];
    }
  }
};

double sed(int i, int j) { return std::sqrt(D[i][i] + D[j][j] - 2 * D[i][j]); }

TEST(StandardErrorsOfDifferences, BlocksAndSummaryMatchTheDenseMatrix) {
  Table t;
  const int32_t c0 = 2, q = 1, n = 4, option = 3;
  std::vector<double> vpv(1 + 10 + 6 + 1, -1.0), avsed(10, 1e37);
  int64_t position = 1;  // a previous block holds one value
  const int64_t len = 17;
  EXPECT_EQ(k7vsed_(nullptr, t.var.data(), t.pcode.data(), c0, q, n, option, vpv.data(), position,
                    len, avsed.data()),
            0);
  EXPECT_EQ(position, 17);
  EXPECT_EQ(vpv[0], -1.0);
  EXPECT_EQ(vpv[17], -1.0);
  std::vector<double> want = {-1.0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) want.push_back(i == 2 ? 1e37 : D[i][j]);
  // SED rows 2..4; against the non-estimable value 3 a SED of 0.
  want.push_back(sed(1, 0));
  for (int j = 0; j < 2; ++j) want.push_back(1e37);
  want.push_back(sed(3, 0));
  want.push_back(sed(3, 1));
  want.push_back(0.0);
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_DOUBLE_EQ(vpv[k], want[k]) << k;
  const double s[3] = {sed(1, 0), sed(3, 0), sed(3, 1)};
  EXPECT_DOUBLE_EQ(avsed[1], std::min({s[0], s[1], s[2]}));
  EXPECT_DOUBLE_EQ(avsed[2], (s[0] + s[1] + s[2]) / 3);
  EXPECT_DOUBLE_EQ(avsed[3], std::max({s[0], s[1], s[2]}));
  for (int k : {0, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(avsed[k], 1e37);
}

TEST(StandardErrorsOfDifferences, ABlockThatDoesNotFitIsNotWritten) {
  Table t;
  const int32_t c0 = 2, q = 1, n = 4, option = 3;
  std::vector<double> vpv(12, -1.0), avsed(10, 1e37);
  int64_t position = 0;
  const int64_t len = 12;  // the variances (10) fit, the SEDs (6) do not
  EXPECT_EQ(k7vsed_(nullptr, t.var.data(), t.pcode.data(), c0, q, n, option, vpv.data(), position,
                    len, avsed.data()),
            1);
  EXPECT_EQ(position, 10);
  EXPECT_EQ(vpv[10], -1.0);
  EXPECT_EQ(vpv[11], -1.0);
  EXPECT_DOUBLE_EQ(avsed[3], std::max({sed(1, 0), sed(3, 0), sed(3, 1)}));  // summaries still formed
  // All values not estimable: the summary keeps its previous values.
  for (int i = 0; i < 6; ++i) t.pcode[2 * i + 1] = 0;
  std::vector<double> av2(10, 1e37);
  const int32_t none = 0;
  position = 0;
  EXPECT_EQ(k7vsed_(nullptr, t.var.data(), t.pcode.data(), c0, q, n, none, vpv.data(), position,
                    len, av2.data()),
            0);
  EXPECT_EQ(position, 0);
  for (double a : av2) EXPECT_EQ(a, 1e37);
}

}  // namespace

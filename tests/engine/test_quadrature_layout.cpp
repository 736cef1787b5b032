#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fit/quadrature_layout.h"

namespace {

using tamzel_r::QUADRATURE;

QUADRATURE request(int quadgf, int zcol, int nqp) {
  QUADRATURE g;
  tamzel_r::IMPUTATION crb;
  tamzel_r::initUnused(g, crb);
  g.quadgf = quadgf;
  g.zcol = zcol;
  g.nqp = nqp;
  return g;
}

// Defaults leave quadrature off; a request names a factor with levels and
// 1 to 3 dimensions, and adds nqp + 1 design rows per level.
TEST(QuadratureLayout, Request) {
  QUADRATURE g;
  tamzel_r::IMPUTATION crb;
  crb.impute = 3;
  tamzel_r::initUnused(g, crb);
  EXPECT_EQ(g.quadgf, 0);
  EXPECT_EQ(g.zcol, 0);
  EXPECT_EQ(g.qpoint, 20);
  EXPECT_EQ(g.nqp, 20);
  EXPECT_EQ(crb.impute, 0);
  const int flevel[3] = {1, 4, 0};
  const struct {
    int quadgf, zcol, nqp;
    bool ok;
    std::int64_t extra;
  } cases[] = {{0, 0, 20, true, 0},   {2, 1, 20, true, 84},   {2, 3, 8000, true, 32004},
               {4, 1, 20, false, 0},  {-1, 1, 20, true, 0},   {3, 1, 20, false, 0},
               {2, 0, 20, false, 0},  {2, 4, 20, false, 0},   {2, -7, 20, false, 0},
               {2, 1, 0, false, 0},   {2, 1, 8001, false, 0}};
  for (const auto& c : cases) {
    std::int64_t extra = -1;
    const std::string t = tamzel_r::quadrature_request(request(c.quadgf, c.zcol, c.nqp), 3,
                                                        flevel, extra);
    EXPECT_EQ(t.empty(), c.ok) << c.quadgf << " " << c.zcol << " " << c.nqp;
    EXPECT_EQ(extra, c.extra) << c.quadgf << " " << c.zcol << " " << c.nqp;
  }
}

// The areas follow one another from the first free word; the design values
// start behind the quadrature design values of every row.
TEST(QuadratureLayout, Positions) {
  QUADRATURE g = request(5, 1, 20);
  std::int64_t kyxz = 100;
  int slot11 = 0;
  EXPECT_EQ(tamzel_r::quadrature_layout(g, 5, 10, 1, kyxz, 100000, slot11), "");
  EXPECT_EQ(g.actrow, 1);
  EXPECT_EQ(g.zqa, 154);  // 100 + (21 x 5) / 2 + 2
  EXPECT_EQ(g.zqw, 174);
  EXPECT_EQ(g.zwrk, 194);
  EXPECT_EQ(g.zwz, 214);
  EXPECT_EQ(g.qzz, 224);
  EXPECT_EQ(slot11, 224);
  EXPECT_EQ(g.zval, 252);
  EXPECT_EQ(kyxz, 262);
  // Two dimensions: three quadrature columns per row, two values per row.
  QUADRATURE g2 = request(5, 2, 400);
  kyxz = 100;
  EXPECT_EQ(tamzel_r::quadrature_layout(g2, 3, 10, 1, kyxz, 100000, slot11), "");
  EXPECT_EQ(g2.actrow, 3);
  EXPECT_EQ(kyxz, g2.zval + 20);
  // No room, or dimensions outside 1 to 3: refused, nothing changed.
  QUADRATURE g3 = request(5, 3, 8000);
  kyxz = 100;
  EXPECT_NE(tamzel_r::quadrature_layout(g3, 1000, 1000000, 1, kyxz, 1000000, slot11), "");
  EXPECT_EQ(kyxz, 100);
  EXPECT_EQ(g3.zqa, 0);
  QUADRATURE g4 = request(5, 0, 20);
  EXPECT_EQ(tamzel_r::quadrature_layout(g4, 5, 10, 1, kyxz, 100000, slot11),
            "Unable to perform quadrature\n");
}

// The quadrature rows share one template row of zeros on every equation.
TEST(QuadratureLayout, Rows) {
  const int neq = 4;
  std::vector<double> x(200, -1.0);
  std::vector<std::int32_t> ldta(200, -1), keyd(40, -1);
  QUADRATURE g = request(3, 1, 2);
  int lyxz = 50, nrow = 5;
  // The first term must have zcol (zcol + 1) / 2 levels; one trait only.
  EXPECT_EQ(tamzel_r::quadrature_rows(g, 2, 1, neq, 2, x.data(), ldta.data(), keyd.data(), 40, 30,
                                      150, lyxz, nrow),
            "Unable to perform quadrature\n");
  EXPECT_EQ(tamzel_r::quadrature_rows(g, 1, 2, neq, 2, x.data(), ldta.data(), keyd.data(), 40, 30,
                                      150, lyxz, nrow),
            "Unable to perform quadrature\n");
  // Too few row starts, or values past the limit: refused, nothing written.
  EXPECT_NE(tamzel_r::quadrature_rows(g, 1, 1, neq, 2, x.data(), ldta.data(), keyd.data(), 10, 30,
                                      150, lyxz, nrow),
            "");
  EXPECT_NE(tamzel_r::quadrature_rows(g, 1, 1, neq, 2, x.data(), ldta.data(), keyd.data(), 40, 30,
                                      53, lyxz, nrow),
            "");
  EXPECT_EQ(lyxz, 50);
  EXPECT_EQ(nrow, 5);
  EXPECT_EQ(keyd[5], -1);
  EXPECT_EQ(tamzel_r::quadrature_rows(g, 1, 1, neq, 2, x.data(), ldta.data(), keyd.data(), 40, 30,
                                      150, lyxz, nrow),
            "");
  EXPECT_EQ(nrow, 5 + 6);  // (2 + 1) x 2 levels
  for (int r = 5; r < 11; ++r) EXPECT_EQ(keyd[r], 20) << r;
  EXPECT_EQ(keyd[11], -1);
  for (int j = 0; j < neq; ++j) {
    EXPECT_EQ(x[50 + j], 0.0);
    EXPECT_EQ(ldta[50 + j], j + 1);
  }
  EXPECT_EQ(lyxz, 54);
}

}  // namespace

// Random-effect outlier statistics on a hand-built factor of diagonal
// equations (each sparse position's row holds only its pivot cell), so that
// the quadratic forms are the reciprocal pivots: the full form, the
// diagonal form, and the full form running out of its cell limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "predict/predict.h"
#include "services/message_queue.h"

namespace {

// Equations: 1 the response (dense, neqd 1), 2 a fixed factor of one level,
// 3-4 and 5-9 two random factors of 2 and 5 levels (scaled identities with
// parameters 1 and 2), all sparse and eliminated in their own order.
struct DiagonalFactor {
  int32_t neq = 9, neqd = 1;
  int64_t LSSP = 1, NCAP = 0;
  std::vector<double> x, vsoln, soln;
  std::vector<int32_t> links, eqtable;
  int32_t nfact = 3;  // model factors from equation 2 on
  std::vector<int32_t> nlfact{1, 2, 5}, tyfact{0, 1, 2}, submds{0, 0, 0};
  std::vector<double> gamma{0.5, 2.0};

  DiagonalFactor() {
    const int64_t cells = neq - neqd;
    NCAP = cells + neq + 4;
    x.assign(static_cast<size_t>(LSSP + NCAP), 0.0);
    links.assign(static_cast<size_t>(2 * NCAP), 0);
    const int64_t rowhead = NCAP - neq;
    auto rowstart = [&](int64_t k) -> int32_t& { return links[2 * (rowhead + k - 1) + 1]; };
    rowstart(neqd) = 0;
    for (int32_t k = 2; k <= neq; ++k) {  // cell k - 1 holds the pivot of position k
      links[2 * (k - 2)] = k;
      x[LSSP + k - 2] = 1.0;
      rowstart(k) = k - 1;
    }
    eqtable.assign(2 * static_cast<size_t>(neq), 1);
    for (int32_t k = 1; k <= neq; ++k) eqtable[2 * (k - 1) + 1] = k;
    vsoln.assign(static_cast<size_t>(neq), 0.0);
    for (int32_t k = 2; k <= neq; ++k) vsoln[k - 1] = 0.1 * k;  // reciprocal pivots
    soln.assign(3 * static_cast<size_t>(neq), 9.0);
    for (int32_t k = 1; k <= neq; ++k) soln[k - 1] = 0.3 * k - 1.0;
  }

  void full(int64_t ncells, int32_t& slot51, double scale, int32_t& ifault) {
    const int32_t nstruc = 1, lstruc = 16, submod = 0;
    std::vector<int32_t> struc(16, 0), lcainv(5, 0), llainv(1, 0);
    std::vector<int64_t> strucm(6, 0), lbri(6, 0);
    std::vector<double> ainv(1, 0.0);
    k7vgiua_(nfact, nlfact.data(), submds.data(), submod, gamma.data(), tyfact.data(),
             soln.data(), neq, struc.data(), lstruc, nstruc, x.data(), links.data(), NCAP, neqd,
             LSSP, eqtable.data(), vsoln.data(), strucm.data(), lbri.data(), lcainv.data(),
             ainv.data(), llainv.data(), slot51, scale, ncells, -1e-37, ifault);
  }
};

bool queued(const char* text) {
  for (int i = 0; i < MessageQueue::kSlots; ++i)
    if (k7vxer_.level[i] != 0 && std::strncmp(k7vxer_.text[i], text, std::strlen(text)) == 0)
      return true;
  return false;
}

}  // namespace

TEST(OutlierStatistics, FullAndDiagonalFormsOfScaledIdentityTerms) {
  DiagonalFactor f;
  const double s = 1.7;
  int32_t slot51 = 3, ifault = 0;
  f.full(100, slot51, s, ifault);
  ASSERT_EQ(ifault, 0);
  EXPECT_EQ(slot51, 3);
  const int32_t neq = f.neq;
  for (int32_t e = 1; e <= neq; ++e) {
    const int32_t p = e <= 2 ? 0 : (e <= 4 ? 1 : 2);  // parameter of the equation's term
    if (p == 0) {
      EXPECT_EQ(f.soln[neq + e - 1], 0.0) << e;
      EXPECT_EQ(f.soln[2 * neq + e - 1], 0.0) << e;
      continue;
    }
    const double v = s * f.gamma[p - 1];
    EXPECT_NEAR(f.soln[neq + e - 1], f.soln[e - 1] / v, 1e-14) << e;
    EXPECT_NEAR(f.soln[2 * neq + e - 1], 1.0 / v - s * f.vsoln[e - 1] / (v * v), 1e-14) << e;
  }
  // The diagonal form reads vsoln as the diagonal of the inverse and agrees.
  std::vector<double> full(f.soln);
  std::fill(f.soln.begin() + neq, f.soln.end(), 5.0);
  k7vgiud_(f.nfact, f.nlfact.data(), f.submds.data(), 0, f.gamma.data(), f.tyfact.data(),
           f.soln.data(), f.vsoln.data(), neq, slot51, s);
  for (size_t k = 0; k < full.size(); ++k) EXPECT_NEAR(f.soln[k], full[k], 1e-14) << k;
}

TEST(OutlierStatistics, RunningOutOfCellsLeavesTheLaterTermsMissing) {
  DiagonalFactor f;
  k7vxer_.reset();
  int32_t slot51 = 3, ifault = 0;
  f.full(3, slot51, 1.0, ifault);  // the second random term (5 equations) does not fit
  EXPECT_EQ(ifault, 0);
  EXPECT_EQ(slot51, 1);
  EXPECT_TRUE(queued("Out of memory calculating outlier statistics."));
  EXPECT_TRUE(queued("Increase workspace to get outlier statistics."));
  const int32_t neq = f.neq;
  for (int32_t e = 3; e <= 4; ++e) EXPECT_NEAR(f.soln[neq + e - 1], f.soln[e - 1] / 0.5, 1e-14);
  for (int32_t e = 5; e <= 9; ++e) {
    EXPECT_EQ(f.soln[neq + e - 1], -1e-37) << e;
    EXPECT_EQ(f.soln[2 * neq + e - 1], -1e-37) << e;
  }
  // With slot 51 at 1 the diagonal form does nothing.
  const std::vector<double> before(f.soln);
  k7vgiud_(f.nfact, f.nlfact.data(), f.submds.data(), 0, f.gamma.data(), f.tyfact.data(),
           f.soln.data(), f.vsoln.data(), neq, slot51, 1.0);
  EXPECT_EQ(f.soln, before);
  k7vxer_.reset();
}

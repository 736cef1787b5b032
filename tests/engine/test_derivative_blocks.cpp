// Derivative blocks of the absorbed fixed-effect equations, the dense copy of
// the formed equations and the Kenward-Roger adjusted covariance, against
// dense linear algebra in R (data/derivative_blocks_cases.R).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "equation_model.h"
#include "wald/wald.h"

namespace {

using eqtest::Case;
using eqtest::System;

const std::vector<Case>& cases() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/derivative_blocks_cases.txt");
  return all;
}

void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// The model of the case: response, intercept and covariate dense, then two
// scaled-identity terms (gamma positions 2 and 3; position 1 the residual
// scale), their AI rows 1 and 2, the scale's row 3.
struct BlockCall {
  System s;
  std::vector<int32_t> tyfact{0, 0, 2, 3}, submds{0, 0, 0, 0}, rgmstr{1, 1, 1};
  std::vector<int32_t> wvmap{3, 2, 1, 3, 2, 1};
  std::vector<double> gamma;
  DerivativeStructures sx;
  DerivativeRecords rec;
  int32_t nwv = 3, scale = 1;
  std::vector<double> area;

  explicit BlockCall(const Case& c) : s(eqtest::exchange_system(c)) {
    gamma = {1.0, c["gamma"].at(0), c["gamma"].at(1)};
  }
  int64_t lssp() const { return int64_t(s.neqd) * (s.neqd + 1) / 2; }
  int32_t run(int64_t words) {
    area.assign(static_cast<std::size_t>(words) + 1, -7.0);
    const int32_t submod = 0, ngamma = 3;
    return k7vkad_(s.values(), s.links(), s.NCAP, s.neq, s.neqd, s.vsoln.data(),
                   s.eqtable.data(), s.nfact, s.nlfact.data(), tyfact.data(), submds.data(),
                   submod, gamma.data(), rgmstr.data(), ngamma, sx, rec, wvmap.data(), nwv, scale,
                   area.data(), words);
  }
};

}  // namespace

TEST(DerivativeBlocks, DenseCopyHoldsTheFormedEquations) {
  const Case& c = eqtest::find_case(cases(), "two_scaled_identities");
  System s = eqtest::exchange_system(c);
  std::vector<double> copy(static_cast<std::size_t>(s.neq) * (s.neq + 1) / 2, -1.0);
  const int32_t unit = 0;
  k7vkac_(s.ssp(), s.links(), s.LSSP, s.neqd, s.neq, copy.data(), unit);
  const auto& m = c["m"];
  ASSERT_EQ(m.size(), copy.size());
  for (std::size_t k = 0; k < copy.size(); ++k) EXPECT_EQ(copy[k], m[k]) << "element " << k;
}

TEST(DerivativeBlocks, ScaledIdentityBlocksAreTheDerivativesOfTheFixedEffectInformation) {
  const Case& c = eqtest::find_case(cases(), "two_scaled_identities");
  BlockCall b(c);
  b.s.absorb();
  ASSERT_EQ(b.s.ifault, 0);
  const int64_t lssp = b.lssp();
  ASSERT_EQ(b.run(4 * lssp), 0);
  const auto& d1 = c["d1"];
  const auto& d2 = c["d2"];
  ASSERT_GT(d1[5], 0.0);  // (3, 3): the covariate's information moves
  for (int64_t k = 1; k < lssp; ++k) {
    expect_close(b.area[static_cast<std::size_t>(k)], d1[static_cast<std::size_t>(k)], 1e-10, "d1");
    expect_close(b.area[static_cast<std::size_t>(lssp + k)], d2[static_cast<std::size_t>(k)], 1e-10, "d2");
  }
  EXPECT_EQ(b.area[0], 1.0);             // formed
  EXPECT_EQ(b.area[static_cast<std::size_t>(lssp)], 1.0);
  for (int64_t k = 0; k < lssp; ++k)     // the residual scale's block: none
    EXPECT_EQ(b.area[static_cast<std::size_t>(2 * lssp + k)], 0.0);
}

TEST(DerivativeBlocks, FixedRatioShortAreaAndUnsupportedStructure) {
  const Case& c = eqtest::find_case(cases(), "two_scaled_identities");
  {
    // A fixed ratio keeps its row but gets no block.
    BlockCall b(c);
    b.s.absorb();
    b.rgmstr[2] = 4;
    const int64_t lssp = b.lssp();
    ASSERT_EQ(b.run(4 * lssp), 0);
    EXPECT_EQ(b.area[0], 1.0);
    for (int64_t k = 0; k < lssp; ++k) EXPECT_EQ(b.area[static_cast<std::size_t>(lssp + k)], 0.0);
  }
  {
    // Fewer words than nwv + 1 blocks.
    BlockCall b(c);
    b.s.absorb();
    EXPECT_EQ(b.run(4 * b.lssp() - 1), -1);
  }
  // Structures on the second term left to the numerical method: a
  // half-order structure of a class other than diagonal, unstructured or
  // L D L' and an extended factor-analytic structure that counts a zero
  // specific variance but has no factors to carry it.
  for (int32_t which = 0; which < 2; ++which) {
    BlockCall b(c);
    b.s.absorb();
    std::vector<int32_t> struc(16, 0);
    struc[0] = 4;   // order
    struc[1] = 1;   // one parameter, at gamma position 3
    struc[2] = which == 0 ? 1 : 15;   // class
    struc[3] = 3;
    if (which == 0) struc[14] = 2;  // half order
    else struc[6] = 1;              // a zero specific variance
    std::vector<int64_t> loc(6, 0);
    b.sx.struc = struc.data();
    b.sx.nstruc = 1;
    b.sx.strucm = loc.data();
    b.sx.lbri = loc.data();
    b.tyfact[3] = 10000 + 1;
    EXPECT_EQ(b.run(4 * b.lssp()), -2) << "structure " << which;
  }
}

TEST(DerivativeBlocks, AdjustedCovarianceMatchesTheDenseFormula) {
  const Case& c = eqtest::find_case(cases(), "adjusted_covariance");
  const int32_t neqd = static_cast<int32_t>(c.num("neqd")), n = 3;
  const auto& phi = c["phi"];
  const double* blocks[3] = {c["d1"].data(), c["d2"].data(), c["d3"].data()};
  std::vector<double> adj(phi.size(), 0.0);
  k7vkpa_(adj.data(), phi.data(), blocks, c["q"].data(), c["w"].data(), n, neqd);
  const auto& want = c["phia"];
  ASSERT_GT(std::fabs(want[2] / phi[2] - 1.0), 1e-3);  // the adjustment is not negligible
  for (std::size_t k = 1; k < adj.size(); ++k) expect_close(adj[k], want[k], 1e-10, "phi_A");
  // Without parameters the covariance is the inverse itself.
  const double* none[3] = {nullptr, nullptr, nullptr};
  k7vkpa_(adj.data(), phi.data(), none, nullptr, c["w"].data(), n, neqd);
  for (std::size_t k = 0; k < adj.size(); ++k) EXPECT_EQ(adj[k], phi[k]);
}

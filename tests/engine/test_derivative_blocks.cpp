// Derivative blocks of the absorbed fixed-effect equations, the dense copy of
// the formed equations and the Kenward-Roger adjusted covariance, against
// dense linear algebra in R (data/derivative_blocks_cases.R).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "equation_model.h"
#include "services/output_units.h"
#include "test_hooks.h"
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
  int32_t run(int64_t words, int32_t* identity_block = nullptr, int32_t submod = 0) {
    area.assign(static_cast<std::size_t>(words) + 1, -7.0);
    const int32_t ngamma = 3;
    return k7vkad_(s.values(), s.links(), s.NCAP, s.neq, s.neqd, s.vsoln.data(),
                   s.eqtable.data(), s.nfact, s.nlfact.data(), tyfact.data(), submds.data(),
                   submod, gamma.data(), rgmstr.data(), ngamma, sx, rec, wvmap.data(), nwv, scale,
                   area.data(), words, nullptr, identity_block);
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

TEST(DerivativeBlocks, LastScaledIdentityBlockNumber) {
  // Option slot 43: the block number (AI row less 1) of the last
  // scaled-identity term of the current submodel visited, its ratio at 0
  // or not; a term of another submodel is passed over; without any such
  // term the slot keeps its value.
  const Case& c = eqtest::find_case(cases(), "two_scaled_identities");
  struct Row {
    const char* what;
    std::vector<int32_t> tyfact, submds;
    int32_t submod;
    double ratio2;
    int32_t want;
  };
  const std::vector<Row> rows = {
      {"both terms: the second's block", {0, 0, 2, 3}, {0, 0, 0, 0}, 0, -1.0, 1},
      {"the second's ratio at zero", {0, 0, 2, 3}, {0, 0, 0, 0}, 0, 0.0, 1},
      {"the terms in the other order", {0, 0, 3, 2}, {0, 0, 0, 0}, 0, -1.0, 0},
      {"the second in another submodel", {0, 0, 2, 3}, {0, 0, 0, 2}, 1, -1.0, 0},
      {"the second in the current submodel", {0, 0, 2, 3}, {0, 0, 0, 2}, 2, -1.0, 1},
  };
  for (const Row& r : rows) {
    BlockCall b(c);
    b.s.absorb();
    b.tyfact = r.tyfact;
    b.submds = r.submds;
    if (r.ratio2 >= 0.0) b.gamma[2] = r.ratio2;
    if (r.submod == 1) {
      // The term outside the submodel has no AI row: the scale takes row 2.
      b.wvmap = {2, 2, 1, 3, 0, 0};
      b.nwv = 2;
    }
    int32_t slot = -9;
    ASSERT_EQ(b.run(4 * b.lssp(), &slot, r.submod), 0) << r.what;
    EXPECT_EQ(slot, r.want) << r.what;
  }
  {
    // No scaled-identity term: the slot keeps its value.
    BlockCall b(c);
    b.s.absorb();
    b.tyfact = {0, 0, 0, 0};
    int32_t slot = -9;
    b.run(4 * b.lssp(), &slot);
    EXPECT_EQ(slot, -9);
  }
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
  {
    // Work limited to fewer words than the eliminated sparse rows take
    // ((neq - neqd) (neqd - 1) and the position table): out of memory; with
    // them, formed.
    BlockCall b(c);
    b.s.absorb();
    const int64_t rows = int64_t(b.s.neq - b.s.neqd) * (b.s.neqd - 1) + (b.s.neq + 2) / 2;
    b.rec.work_words = rows - 1;
    EXPECT_EQ(b.run(4 * b.lssp()), -1);
    b.rec.work_words = rows;
    EXPECT_EQ(b.run(4 * b.lssp()), 0);
    EXPECT_EQ(b.area[0], 1.0);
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

namespace {

// A half-order unstructured matrix H of order 2 (half order 4) with its own
// scale s (data/half_order_blocks_cases.R): parameters 2 .. 4 (H packed)
// and 5 (s) at AI rows 1 .. 4, the residual scale (parameter 1) at row 5.
// The inverse [[0, I], [I, -H]] is served scaled by x(1) = s; an identity
// structure is served by its value 1 at x(6).
struct HalfOrderCall {
  System s;
  std::vector<int32_t> struc = std::vector<int32_t>(32, 0), rgmstr = std::vector<int32_t>(5, 1);
  std::vector<int32_t> wvmap{5, 2, 1, 3, 2, 4, 3, 5, 4, 1}, tyfact, submds;
  std::vector<int64_t> strucm = std::vector<int64_t>(12, 0), lbri = std::vector<int64_t>(30, 0);
  std::vector<double> gamma, x, area;
  DerivativeStructures sx;
  DerivativeRecords rec;
  std::vector<double> yxz;
  std::vector<int32_t> kyxz, keyd, nrsect;

  // The structure records: `half` the index (1 or 2) of the half-order one,
  // the identity (order `order`) the other.
  HalfOrderCall(const Case& c, int32_t half, int32_t order) : s(eqtest::exchange_system(c)) {
    const auto& p = c["pars"];
    gamma = {1.0, p[0], p[1], p[2], p[3]};
    x = {p[3], 1.0 / p[3], p[0], p[1], p[2], 1.0};
    int32_t* h = struc.data() + 16 * (half - 1);
    int32_t* id = struc.data() + 16 * (2 - half);
    h[0] = 4;    // order, half order 2
    h[1] = 4;    // H's three elements and the scale
    h[2] = 9;    // unstructured
    h[3] = 2;    // first parameter
    h[4] = 3;    // parameters of H
    h[12] = 5;   // the own scale
    h[14] = 2;   // half order
    id[0] = order;
    id[14] = 1;
    int64_t* lh = strucm.data() + 6 * (half - 1);
    int64_t* lid = strucm.data() + 6 * (2 - half);
    lh[0] = 0, lh[1] = -1, lh[2] = 3, lh[3] = 9, lh[4] = -1, lh[5] = 3;
    lid[2] = lid[5] = 6;
    sx.struc = struc.data();
    sx.nstruc = 2;
    sx.strucm = strucm.data();
    sx.lbri = lbri.data();
    sx.x = x.data();
    tyfact.assign(static_cast<std::size_t>(s.nfact), 0);
    submds.assign(static_cast<std::size_t>(s.nfact), 0);
  }
  int64_t lssp() const { return int64_t(s.neqd) * (s.neqd + 1) / 2; }
  int32_t run(const SecondOrderTerms* second = nullptr) {
    const int32_t nwv = 5, scale = 1, submod = 0, ngamma = 5;
    const int64_t words = (nwv + 1) * lssp();
    area.assign(static_cast<std::size_t>(words), -7.0);
    return k7vkad_(s.values(), s.links(), s.NCAP, s.neq, s.neqd, s.vsoln.data(), s.eqtable.data(),
                   s.nfact, s.nlfact.data(), tyfact.data(), submds.data(), submod, gamma.data(),
                   rgmstr.data(), ngamma, sx, rec, wvmap.data(), nwv, scale, area.data(), words,
                   second);
  }
  void expect_blocks(const Case& c) {
    for (int32_t r = 1; r <= 4; ++r) {
      const auto& want = c["d" + std::to_string(r)];
      const double* got = area.data() + (r - 1) * lssp();
      EXPECT_EQ(got[0], 1.0) << c.name << " block " << r;
      for (int64_t k = 1; k < lssp(); ++k)
        expect_close(got[k], want[static_cast<std::size_t>(k)], 1e-9, c.name + " block " + std::to_string(r));
    }
    const double* none = area.data() + 4 * lssp();  // the residual scale's
    for (int64_t k = 0; k < lssp(); ++k) EXPECT_EQ(none[k], 0.0) << c.name;
  }
};

const std::vector<Case>& half_order_cases() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/half_order_blocks_cases.txt");
  return all;
}

}  // namespace

// A random term of the half-order structure crossed with the identity of
// five levels: the blocks of H's elements and of the own scale (which no
// fit from R moves: the working variates of a half-order structure leave
// its scale out, so the fit holds it or finds it singular) are the dense
// derivatives of the absorbed fixed-effect equations.
TEST(DerivativeBlocks, HalfOrderTermWithItsOwnScale) {
  const Case& c = eqtest::find_case(half_order_cases(), "half_order_term");
  HalfOrderCall b(c, 1, static_cast<int32_t>(c.num("nI")));
  b.tyfact[2] = 20000 + 1;
  b.s.absorb();
  ASSERT_EQ(b.s.ifault, 0);
  ASSERT_EQ(b.run(), 0);
  b.expect_blocks(c);
  // The second-order terms asked for leave the parameters' blocks as they
  // are and form the sum in block nwv, the scale being at AI row 5 (its
  // values: test_derivative_blocks_second_order.cpp).
  const std::vector<double> first = b.area;
  const std::vector<double> W(15, 0.1);
  SecondOrderTerms so;
  so.adjust = 11;
  so.ai = W.data();
  so.dense = b.s.ssp();
  ASSERT_EQ(b.run(&so), 0);
  for (int64_t k = 0; k < 5 * b.lssp(); ++k)
    ASSERT_EQ(b.area[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)]) << k;
  EXPECT_EQ(b.area[static_cast<std::size_t>(5 * b.lssp())], 2.0);
}

namespace {

using M2 = std::array<double, 4>;  // 2 x 2 by rows
M2 mm(const M2& a, const M2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}
M2 mt(const M2& a) { return {a[0], a[2], a[1], a[3]}; }
M2 minv(const M2& a) {
  const double d = a[0] * a[3] - a[1] * a[2];
  return {a[3] / d, -a[1] / d, -a[2] / d, a[0] / d};
}

// The second-order sum of the half-order residual (slot 44 above 10)
// against the model the augmented records stand for: V = W^-1/2 (I (x)
// H / s) W^-1/2 over the real records (unit by unit), V_q its derivatives
// (E_q / s for H's elements, -H / s^2 for s), X their intercept and
// covariate; the residual scale at AI row 5 (sigma2 = 1.6):
//   S = sum_kl W_kl X'V^-1 V_k V^-1 V_l V^-1 X + 2 sum_k W_k5 D_k / sigma2
//       + W_55 X'V^-1 X / sigma2^2.
// The parameters' own blocks stay bit for bit.
void expect_half_order_residual_sum(const Case& c, HalfOrderCall& b) {
  const std::vector<double> first = b.area;
  std::vector<double> W;
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= i; ++j) W.push_back(i == j ? 0.15 + 0.04 * i : 0.01 * (i + 2 * j) - 0.03);
  const double sigma2 = 1.6;
  SecondOrderTerms so;
  so.adjust = 11;
  so.ai = W.data();
  so.sigma2 = sigma2;
  so.dense = b.s.ssp();
  ASSERT_EQ(b.run(&so), 0) << c.name;
  const int64_t lssp = b.lssp();
  for (int64_t k = 0; k < 5 * lssp; ++k)
    ASSERT_EQ(b.area[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)]) << c.name;
  const auto& p = c["pars"];
  const double s = p[3];
  const M2 H{p[0], p[1], p[1], p[2]};
  const std::vector<M2> E{{1, 0, 0, 0}, {0, 1, 1, 0}, {0, 0, 0, 1}};
  const auto& root = c["root_weights"];
  const int nu = static_cast<int>(c.num("nu"));
  auto w = [&W](int i, int j) { return W[static_cast<std::size_t>(std::max(i, j) * (std::max(i, j) - 1) / 2 + std::min(i, j) - 1)]; };
  M2 S{0, 0, 0, 0};
  auto add = [&S](const M2& m, double f) {
    for (int k = 0; k < 4; ++k) S[static_cast<std::size_t>(k)] += f * m[static_cast<std::size_t>(k)];
  };
  int at = 0;
  for (int u = 0; u < nu; ++u) {
    // The unit's two real records (the first two of its four): X by rows.
    M2 X{0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
      const int len = static_cast<int>(c["row_len"][static_cast<std::size_t>(4 * u + r)]);
      for (int k = 0; k < len; ++k) {
        const int eq = static_cast<int>(c["row_eq"][static_cast<std::size_t>(at + k)]);
        if (r < 2 && (eq == 2 || eq == 3))
          X[static_cast<std::size_t>(2 * r + eq - 2)] = c["row_val"][static_cast<std::size_t>(at + k)];
      }
      at += len;
    }
    const double w0 = root[static_cast<std::size_t>(4 * u)], w1 = root[static_cast<std::size_t>(4 * u + 1)];
    const M2 Di{1.0 / w0, 0, 0, 1.0 / w1};
    auto scaled = [&Di](const M2& m, double f) {
      M2 r = mm(mm(Di, m), Di);
      for (double& v : r) v *= f;
      return r;
    };
    const M2 Vi = minv(scaled(H, 1.0 / s)), ViX = mm(Vi, X);
    std::vector<M2> Vk{scaled(E[0], 1.0 / s), scaled(E[1], 1.0 / s), scaled(E[2], 1.0 / s),
                       scaled(H, -1.0 / (s * s))};
    for (int k = 0; k < 4; ++k) {
      const M2 left = mt(mm(Vk[static_cast<std::size_t>(k)], ViX));  // X'V^-1 V_k
      for (int l = 0; l < 4; ++l)
        add(mm(mm(left, Vi), mm(Vk[static_cast<std::size_t>(l)], ViX)), w(k + 1, l + 1));
      add(mm(left, ViX), 2.0 * w(k + 1, 5) / sigma2);
    }
    add(mm(mt(X), ViX), w(5, 5) / (sigma2 * sigma2));
  }
  const double* got = b.area.data() + 5 * lssp;
  EXPECT_EQ(got[0], 2.0) << c.name;
  const double big = std::max({std::fabs(S[0]), std::fabs(S[2]), std::fabs(S[3])});
  EXPECT_NEAR(got[2], S[0], 1e-10 * big) << c.name;
  EXPECT_NEAR(got[4], S[2], 1e-10 * big) << c.name;
  EXPECT_NEAR(got[5], S[3], 1e-10 * big) << c.name;
  b.area = first;
}

}  // namespace

// A residual section of six units crossed with the half-order structure
// (four records a unit, the last two auxiliary records with equations of
// their own), without and with record weights (root weights from x(7)):
// the blocks of H's elements and of its own scale from the rows of
// R^-1 R_q R^-1, against the dense derivatives.
TEST(DerivativeBlocks, HalfOrderResidualWithItsOwnScale) {
  for (const char* name : {"half_order_residual", "half_order_residual_weighted"}) {
    const Case& c = eqtest::find_case(half_order_cases(), name);
    HalfOrderCall b(c, 2, static_cast<int32_t>(c.num("nu")));
    b.s.absorb();
    ASSERT_EQ(b.s.ifault, 0);
    b.yxz = c["row_val"];
    for (double v : c["row_eq"]) b.kyxz.push_back(static_cast<int32_t>(v));
    int32_t off = 0;
    for (double len : c["row_len"]) {
      b.keyd.push_back(off);
      off += static_cast<int32_t>(len);
    }
    const int32_t N = static_cast<int32_t>(b.keyd.size());
    const auto& root = c["root_weights"];
    b.x.insert(b.x.end(), root.begin(), root.end());
    b.sx.x = b.x.data();
    b.nrsect = {N, 1, 1};
    b.rec.yxz = b.yxz.data();
    b.rec.kyxz = b.kyxz.data();
    b.rec.keyd = b.keyd.data();
    b.rec.nrow = N;
    b.rec.nsect = 1;
    b.rec.nspat = 2;
    b.rec.nrsect = b.nrsect.data();
    b.rec.x = b.x.data();
    b.rec.wroot = 6;
    b.rec.general_from = 1;
    ASSERT_EQ(b.run(), 0) << name;
    b.expect_blocks(c);
    expect_half_order_residual_sum(c, b);
    // Another scale word than the structure's own scale: left to the
    // numerical method.
    b.x[0] = 3.0;
    EXPECT_EQ(b.run(), -2) << name;
  }
}

// The sign pattern of a packed matrix: one line per row (its number, a
// character per element of the row, the diagonal value) on the unit given,
// which is the console unless file output is on; nothing beyond order 500.
TEST(DerivativeBlocks, SignPatternListing) {
  // [[2, ., .], [-1, 0, .], [0, 3.5, -4]]
  const std::vector<double> d{2.0, -1.0, 0.0, 0.0, 3.5, -4.0};
  const std::string want = "    1 + 2\n    2 -  0\n    3  +- -4\n";
  test_hooks::reset();
  units_set_file_output(false);
  k7vkap_(d.data(), 3, 19);
  EXPECT_EQ(test_hooks::console(), want);

  // With file output on, unit 19 is the file fort.19 and the console stays
  // empty; unit 6 is the console all the same.
  char dir[] = "/tmp/aireml-kap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char* here = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir), 0);
  test_hooks::reset();
  units_set_file_output(true);
  k7vkap_(d.data(), 3, 19);
  EXPECT_EQ(test_hooks::console(), "");
  k7vkap_(d.data(), 1, 6);
  EXPECT_EQ(test_hooks::console(), "    1 + 2\n");
  output_units().reset();  // closes fort.19, file output off
  std::ifstream in("fort.19");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), want);
  std::remove("fort.19");
  ASSERT_EQ(chdir(here), 0);
  std::free(here);
  rmdir(dir);

  // Orders outside 1 .. 500 write nothing.
  test_hooks::reset();
  std::vector<double> big(501 * 502 / 2, 1.0);
  k7vkap_(big.data(), 501, 19);
  k7vkap_(big.data(), 0, 19);
  EXPECT_EQ(test_hooks::console(), "");
  k7vkap_(big.data(), 500, 19);
  EXPECT_EQ(std::count(test_hooks::console().begin(), test_hooks::console().end(), '\n'), 500);
}

// The structure evaluation on fixture structure records: scaled identity,
// known matrices (dense and sparse inverses), diagonal structures, repeats,
// demotions, floors, constraint codes and the work stack, with every served
// row, log-determinant and trace compared with dense linear algebra in R
// (data/structures_reference.R).
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "services/services.h"
#include "structures/structures.h"
#include "structures/packed_view.h"
#include "structures_fixture.h"
#include "test_hooks.h"
#include "workspace_views.h"

namespace {

using namespace structures_test;

constexpr double kMissing = -1e-37;

// The records of one fit as far as the structure evaluation reads them.
struct Fit {
  std::vector<int32_t> struc;
  std::vector<double> gammas = {0.0};  // one reserved factor position
  std::vector<int32_t> rgmstr = {1}, tgamma = {0};
  std::vector<int32_t> lcainv;
  std::vector<double> ainv = {0.0};
  std::vector<int32_t> llainv = {0, 0};
  std::vector<double> kdet;
  std::vector<double> x = std::vector<double>(4000, 0.0);
  int64_t ktop = 4000;
  std::vector<int64_t> lbri, strucm;
  std::vector<double> sdet, ptrace;
  int32_t ntrt = 1, nsect = 1, nit = 1, ifault = -1, nrotate = -1, reorder = -1, nus = -1;
  double ar_bound = 0.9800000190734863;  // optvec slot 7 as the iteration body passes it
  bool debug = false;
  std::vector<int64_t> pattab = std::vector<int64_t>(5, 0);  // 40-byte pattern entries
  int32_t necode = 0;
  double optvec9 = 0.0;          // weights adjustment of residual structures
  std::vector<double> patvals;   // per-pattern values (none: a null pointer)
  int32_t nresid = -1;           // residual structures (-1: all of them)

  // Adds a structure; returns its number.
  int add(int32_t n, int32_t cls, std::vector<double> params, int32_t slot15 = 1) {
    std::vector<int32_t> row(16, 0);
    row[0] = n;
    row[1] = static_cast<int32_t>(params.size());
    row[2] = cls;
    row[3] = params.empty() ? 0 : static_cast<int32_t>(gammas.size()) + 1;
    row[14] = slot15;
    for (double p : params) {
      gammas.push_back(p);
      rgmstr.push_back(1);
      tgamma.push_back(0);
    }
    struc.insert(struc.end(), row.begin(), row.end());
    return static_cast<int>(struc.size() / 16);
  }
  int32_t& slot(int i, int s) { return struc[16 * (i - 1) + s - 1]; }

  // Adds a known record: the cache word, then its values.  In the offset form
  // (types above 10) the record starts n - 1 words before the cache word.
  int known(int32_t n, int32_t type, const std::vector<double>& values, double cache,
            int32_t word4 = 0, int32_t word5 = 0) {
    const int32_t start = static_cast<int32_t>(ainv.size()) + 1;
    if (type > 10) ainv.insert(ainv.end(), n - 1, 0.0);
    ainv.push_back(cache);
    ainv.insert(ainv.end(), values.begin(), values.end());
    lcainv.insert(lcainv.end(), {n, type, type > 10 ? start : start + 1, word4, word5});
    kdet.push_back(0.0);
    return static_cast<int>(lcainv.size() / 5);
  }
  int sparse_known(const std::vector<double>& starts, const std::vector<double>& cols,
                   const std::vector<double>& vals, double cache) {
    const int32_t L = static_cast<int32_t>(llainv.size()) + 1;
    llainv.insert(llainv.end(), starts.begin(), starts.end());
    llainv.insert(llainv.end(), cols.begin(), cols.end());
    return known(static_cast<int32_t>(starts.size()), 7, vals, cache, L);
  }

  void run() {
    const int32_t nstruc = static_cast<int32_t>(struc.size() / 16), lstruc = 16;
    const int32_t ngamma = static_cast<int32_t>(gammas.size());
    const int32_t nainv = static_cast<int32_t>(lcainv.size() / 5);
    lbri.assign(6 * ngamma, -7);
    strucm.assign(20 * std::max(nstruc, 1), 0);
    sdet.assign(std::max(nstruc, 1), -7.0);
    ptrace.assign(ngamma, -7.0);
    std::vector<double> pgamma = gammas, lower(ngamma, 0.0), scratch(100, 0.0);
    std::vector<int32_t> gequal(ngamma, 0);
    if (lcainv.empty()) lcainv.assign(5, 0);
    const int32_t zero = 0, unit = 19;
    const double dzero = 0.0, dpmv = kMissing;
    const int64_t lzero = 0;
    const bool no = false;
    k7vvsf_(nstruc, struc.data(), lstruc, gammas.data(), pgamma.data(), ngamma, x.data(),
            int32_view(x.data()), ktop, lbri.data(), strucm.data(), nainv,
            lcainv.data(), kdet.data(), ainv.data(), llainv.data(), rgmstr.data(),
            tgamma.data(), gequal.data(), sdet.data(), ptrace.data(), pattab.data(), necode,
            zero, optvec9, lzero, patvals.empty() ? nullptr : patvals.data(), ntrt,
            scratch.data(), lower.data(), nresid < 0 ? nstruc : nresid, nsect,
            zero, zero, ar_bound, dzero, nrotate, reorder, nit, dpmv, debug, no, nus, ifault, unit);
  }

  const int64_t* G(int i) { return strucm.data() + 6 * (i - 1); }
  const int64_t* Ginv(int i) { return G(i) + 3; }
  const int64_t* dG(int p) { return lbri.data() + 6 * (p - 1); }
  const int64_t* GidGGi(int p) { return dG(p) + 3; }

  Server server(int i) {
    Server s;
    s.n = slot(i, 1);
    std::copy(struc.begin() + 16 * (i - 1), struc.begin() + 16 * i, s.strucr.begin());
    s.x = x.data();
    s.iclass = slot(i, 3);
    s.lcainv = lcainv.data();
    s.ainv = ainv.data();
    s.llainv = llainv.data();
    return s;
  }
  std::vector<double> rows(int i, const int64_t* loc, int32_t ivsel = 0) {
    const Served got = serve_all(server(i), loc, ivsel);
    EXPECT_EQ(got.fault, 0);
    return got.dense;
  }
};

std::vector<double> identity(int n, double v) {
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) m[i * n + i] = v;
  return m;
}

TEST(StructureEvaluation, ScaledIdentity) {
  Fit f;
  const double s = 1.7;
  const int i = f.add(5, 0, {s});
  f.run();
  ASSERT_EQ(f.ifault, 0);
  EXPECT_EQ(f.nrotate, 0);
  EXPECT_EQ(f.reorder, 0);
  EXPECT_EQ(f.nus, 0);
  EXPECT_NEAR(f.sdet[0], ref("identity", "logdet")[0], 1e-12);
  EXPECT_DOUBLE_EQ(f.ptrace[1], 5 / s);
  EXPECT_EQ(f.tgamma[1], 2);  // one trait, one section: variance ratios
  EXPECT_EQ(f.ktop, 4000 - 4);
  expect_near_all(f.rows(i, f.G(i)), identity(5, s), 1e-15, "G");
  expect_near_all(f.rows(i, f.Ginv(i)), identity(5, 1 / s), 1e-15, "Ginv");
  expect_near_all(f.rows(i, f.dG(2)), identity(5, 1.0), 1e-15, "dG");
  expect_near_all(f.rows(i, f.GidGGi(2)), identity(5, 1 / (s * s)), 1e-15, "GidGGi");
  // The reserved factor position keeps the zero locator (the identity).
  for (int w = 0; w < 6; ++w) EXPECT_EQ(f.lbri[w], 0);

  Fit g;  // several traits: variances; the debug trace names each structure
  g.ntrt = 2;
  g.debug = true;
  g.add(3, 0, {2.0});
  test_hooks::reset();
  g.run();
  EXPECT_EQ(g.tgamma[1], 1);
  EXPECT_NE(test_hooks::console().find(" Structure    1:"), std::string::npos);
}

TEST(StructureEvaluation, Diagonal) {
  Fit f;
  const auto& d = ref("diag", "d");
  const int i = f.add(4, 8, d);
  f.run();
  ASSERT_EQ(f.ifault, 0);
  EXPECT_NEAR(f.sdet[0], ref("diag", "logdet")[0], 1e-12);
  expect_near_all(f.rows(i, f.G(i)), ref("diag", "G"), 1e-14, "G");
  expect_near_all(f.rows(i, f.Ginv(i)), ref("diag", "Ginv"), 1e-14, "Ginv");
  for (int j = 1; j <= 4; ++j) {
    SCOPED_TRACE(j);
    const std::string k = std::to_string(j);
    EXPECT_NEAR(f.ptrace[j], ref("diag", "trace" + k)[0], 1e-8);
    expect_near_all(f.rows(i, f.dG(j + 1)), ref("diag", "dG" + k), 1e-8, "dG");
    expect_near_all(f.rows(i, f.GidGGi(j + 1)), ref("diag", "GidGGi" + k), 1e-8, "GidGGi");
  }
  EXPECT_EQ(f.ktop, 4000 - 8);
}

// A diagonal structure above order 900: the derivative locators of its later
// elements must not be read as another family.
TEST(StructureEvaluation, LargeDiagonal) {
  Fit f;
  const int m = 950;
  std::vector<double> d(m);
  for (int j = 0; j < m; ++j) d[j] = 1.0 + 0.01 * j;
  const int i = f.add(m, 8, d);
  f.run();
  ASSERT_EQ(f.ifault, 0);
  std::vector<double> vals(m);
  std::vector<int32_t> cols(m), icur(m);
  const Server s = f.server(i);
  for (int j : {1, 900, 901, 950}) {
    SCOPED_TRACE(j);
    for (int side = 0; side < 2; ++side) {
      int32_t ncol = 0, irow = j - 1, ifault = 0;
      const int64_t* loc = side == 0 ? f.dG(j + 1) : f.GidGGi(j + 1);
      ASSERT_EQ(k7vvrw_(vals.data(), cols.data(), ncol, irow, m, loc, s.strucr.data(), s.x, 0,
                        0, nullptr, nullptr, nullptr, icur.data(), ifault),
                0);
      ASSERT_EQ(ncol, 1);
      EXPECT_EQ(cols[0], j);
      const double dj = d[j - 1];
      EXPECT_DOUBLE_EQ(vals[j - 1], side == 0 ? 1.0 : 1.0 / (dj * dj));
    }
  }
}

TEST(StructureEvaluation, HalfOrderDiagonal) {
  Fit f;
  const int i = f.add(6, 8, {1.5, 2.5, 4.0}, 2);
  f.rgmstr[2] = 2;  // a structural zero on the first iteration
  f.run();
  ASSERT_EQ(f.ifault, 0);
  EXPECT_EQ(f.gammas[2], 0.0);
  EXPECT_EQ(f.rgmstr[2], 4);
  EXPECT_EQ(f.sdet[0], 0.0);
  std::vector<double> want = ref("diag_half", "dense");
  want[4 * 6 + 4] = 0.0;  // d_2 became 0
  expect_near_all(f.rows(i, f.Ginv(i)), want, 1e-15, "inverse");
}

// Known matrices: the inverse of a pedigree relationship matrix as sparse lower
// rows (type 7), as a dense packed triangle (type 9) and in the offset form
// (type 19); the log-determinant by both paths equals determinant(A) in R.
TEST(StructureEvaluation, KnownMatrices) {
  Fit f;
  const auto& ai = ref("pedigree", "Ainv");
  const double logdetA = ref("pedigree", "logdetA")[0];
  const int k7 = f.sparse_known(ref("pedigree", "starts"), ref("pedigree", "cols"),
                                ref("pedigree", "vals"), kMissing);
  const int k9 = f.known(12, 9, ref("pedigree", "packed"), 0.0);
  const int k19 = f.known(12, 19, ref("pedigree", "packed"), 0.0, 0, 3);
  const double s = 2.0;
  const int i7 = f.add(12, -k7, {s});
  const int i9 = f.add(12, -k9, {s});
  const int i19 = f.add(12, -k19, {s});
  f.run();
  ASSERT_EQ(f.ifault, 0);
  EXPECT_NEAR(f.kdet[k7 - 1], logdetA, 1e-9);
  EXPECT_NEAR(f.kdet[k9 - 1], logdetA, 1e-9);
  EXPECT_NEAR(f.kdet[k19 - 1], logdetA, 1e-9);
  EXPECT_NEAR(f.sdet[i7 - 1], 12 * std::log(s) + logdetA, 1e-9);
  // Three singular rows declared: the scale counts for 9 rows only.
  EXPECT_NEAR(f.sdet[i19 - 1], 9 * std::log(s) + logdetA, 1e-9);
  for (int i : {i7, i9, i19}) {
    SCOPED_TRACE(i);
    const int p = f.slot(i, 4);
    EXPECT_DOUBLE_EQ(f.ptrace[p - 1], 1 / s);
    expect_near_all(f.rows(i, f.Ginv(i)), scaled(ai, 1 / s), 1e-12, "Ginv");
    expect_near_all(f.rows(i, f.GidGGi(p)), scaled(ai, 1 / (s * s)), 1e-12, "GidGGi");
    // The matrix side serves the stored matrix times the scale.
    expect_near_all(f.rows(i, f.G(i)), scaled(ai, s), 1e-12, "stored x s");
    expect_near_all(f.rows(i, f.dG(p)), ai, 1e-12, "stored");
  }
  // The computed log-determinants went to the cache words: a later iteration
  // skips the records, whatever their values now hold.
  const int32_t start9 = f.lcainv[5 * (k9 - 1) + 2];
  EXPECT_NEAR(f.ainv[start9 - 2], logdetA, 1e-9);
  f.ainv[start9 - 1] = 50.0;
  f.nit = 2;
  f.run();
  EXPECT_NEAR(f.kdet[k9 - 1], logdetA, 1e-9);
}

TEST(StructureEvaluation, KnownLogDeterminantCaches) {
  // type 7 with a user's log-determinant (|v| < 5n): used as given.
  {
    Fit f;
    const int k = f.sparse_known(ref("pedigree", "starts"), ref("pedigree", "cols"),
                                 ref("pedigree", "vals"), -3.25);
    f.run();
    EXPECT_EQ(f.kdet[k - 1], -3.25);
  }
  // type 9 with an integer table and a cache word: used; without: factorised.
  {
    Fit f;
    const int k1 = f.known(12, 9, ref("pedigree", "packed"), -3.25, 1);
    const int k2 = f.known(12, 9, ref("pedigree", "packed"), -3.25, 0);
    f.run();
    EXPECT_EQ(f.kdet[k1 - 1], -3.25);
    EXPECT_NEAR(f.kdet[k2 - 1], ref("pedigree", "logdetA")[0], 1e-9);
  }
  // diagonal inverse with a zero value; pairs; a run list is passed over.
  {
    Fit f;
    f.known(1, 8, {1.0}, 0.0);
    const int kd = f.known(4, 8, ref("known_diag", "vals"), 0.0);
    const int kp = f.known(2, 3, {2.0, 0.0, 3.0}, 0.5);  // pairs (0.5, 2), (0, 3)
    f.run();
    EXPECT_NEAR(f.kdet[kd - 1], ref("known_diag", "logdet")[0], 1e-12);
    EXPECT_NEAR(f.kdet[kp - 1], -(std::log(1.75) + std::log(3.0)), 1e-12);
  }
  // A dense matrix given as sparse lower rows takes the packed path.
  {
    Fit f;
    const auto& v = ref("full_sparse", "vals");
    const int k = f.sparse_known({0, 1, 3, 6}, {1, 1, 2, 1, 2, 3, 1, 2, 3, 4}, v, kMissing);
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_NEAR(f.kdet[k - 1], -ref("full_sparse", "logdet")[0], 1e-10);
  }
}

// Without room for the dense copy the log-determinant is not made up: the
// evaluation stops with the workspace fault.
TEST(StructureEvaluation, KnownLogDeterminantOutOfRoom) {
  struct Case {
    const char* name;
    bool full;
    int64_t ktop;
  };
  for (const Case c : {Case{"dense copy of a full sparse matrix", true, 24},
                       Case{"no room for the integer tables", true, 10},
                       Case{"cells of a sparse pedigree", false, 60},
                       Case{"packed copy of a dense inverse", false, 0}}) {
    SCOPED_TRACE(c.name);
    clear_queue();
    Fit f;
    f.ktop = c.ktop;
    if (std::string(c.name).find("dense inverse") != std::string::npos) {
      f.ktop = 80;
      f.known(12, 9, ref("pedigree", "packed"), 0.0);
    } else if (c.full) {
      f.sparse_known({0, 1, 3, 6}, {1, 1, 2, 1, 2, 3, 1, 2, 3, 4}, ref("full_sparse", "vals"),
                     kMissing);
    } else {
      f.sparse_known(ref("pedigree", "starts"), ref("pedigree", "cols"), ref("pedigree", "vals"),
                     kMissing);
    }
    f.run();
    EXPECT_EQ(f.ifault, 6);
    EXPECT_EQ(k7verrlev_(1), 0);
  }
}

TEST(StructureEvaluation, SingularPivotsOfAKnownInverse) {
  // Row 3 is zero: one singular pivot.
  const std::vector<double> packed = {2.0, 1.0, 3.0, 0.0, 0.0, 0.0};
  for (int32_t allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    clear_queue();
    Fit f;
    const int k = f.known(3, 9, packed, 0.0, 0, allowed);
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_NEAR(f.kdet[k - 1], -std::log(5.0), 1e-12);
    EXPECT_EQ(queued("GIV matrix not positive definite: Singular pivots "), allowed == 0);
  }
}

TEST(StructureEvaluation, RepeatsAndStructuresWithoutParameters) {
  Fit f;
  const int a = f.add(4, 8, {1.0, 2.0, 3.0, 4.0});
  const int b = f.add(3, 5, {});  // no parameter: an identity
  f.struc.insert(f.struc.end(), f.struc.begin(), f.struc.begin() + 16);
  const int c = 3;
  f.slot(c, 11) = -1;
  f.slot(c, 7) = 99;
  f.run();
  ASSERT_EQ(f.ifault, 0);
  for (int w = 0; w < 6; ++w) EXPECT_EQ(f.strucm[6 * (c - 1) + w], f.strucm[6 * (a - 1) + w]);
  EXPECT_EQ(f.sdet[c - 1], f.sdet[a - 1]);
  EXPECT_EQ(f.slot(c, 5), f.slot(a, 5));
  EXPECT_EQ(f.sdet[b - 1], 0.0);
  expect_near_all(f.rows(b, f.Ginv(b)), identity(3, 1.0), 0, "no parameter");
  EXPECT_EQ(f.ktop, 4000 - 8 - 2);  // the repeat pushes nothing

  Fit g;  // a repeat without an earlier identical structure
  g.add(4, 8, {1.0, 2.0, 3.0, 4.0});
  g.slot(1, 11) = -1;
  g.run();
  EXPECT_EQ(g.ifault, 1008);
}

TEST(StructureEvaluation, Demotions) {
  // Factor analytic at order 1: a scaled identity with one parameter.
  {
    Fit f;
    f.add(1, 10, {0.7, 2.0});
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_EQ(f.slot(1, 3), 0);
    EXPECT_EQ(f.slot(1, 2), 1);
    EXPECT_NEAR(f.sdet[0], std::log(0.7), 1e-15);
  }
  // First-order autoregressive at order 1: loses its correlation and, with no
  // parameter left, becomes a plain identity.
  {
    Fit f;
    f.add(1, 1, {0.3});
    f.slot(1, 6) = 1;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    for (int s : {2, 3, 4, 5, 6}) EXPECT_EQ(f.slot(1, s), 0) << s;
    EXPECT_EQ(f.sdet[0], 0.0);
  }
  // Two-parameter moving average at order 2 becomes first-order autoregressive
  // on its first parameter.
  {
    Fit f;
    f.add(2, 2, {0.3, 0.2});
    f.slot(1, 6) = 1;
    f.run();
    EXPECT_EQ(f.slot(1, 3), 1);
    EXPECT_EQ(f.slot(1, 2), 1);
    EXPECT_EQ(f.ifault, 0);
    EXPECT_NEAR(f.sdet[0], std::log(1.0 - 0.09), 1e-15);
  }
  // An autoregressive structure whose only parameter is its own scale finds no
  // form; its rewrite changes nothing, which ends with a fault, not a loop.
  {
    Fit f;
    f.add(3, 1, {2.0});
    f.slot(1, 13) = 2;
    f.run();
    EXPECT_EQ(f.ifault, 1001);
  }
}

TEST(StructureEvaluation, FloorsAndConstraintCodes) {
  Fit f;
  // Heterogeneous variances around an AR(1): the layout floors the variances
  // before the class is reached.
  f.add(3, 1, {0.5, 1e-20, 2.0, -1.0});
  f.rgmstr = {12, 3, 3, 3, 3};
  f.gammas.push_back(1.0);
  f.rgmstr.insert(f.rgmstr.end(), {17, 77, 11});
  f.gammas.insert(f.gammas.end(), {1.0, 1.0});
  f.tgamma.resize(f.gammas.size());
  f.run();
  EXPECT_EQ(f.ifault, 0);
  EXPECT_EQ(f.slot(1, 5), 1);
  EXPECT_EQ(f.gammas[2], 1e-18);
  EXPECT_EQ(f.gammas[4], 1e-18);
  EXPECT_EQ(f.rgmstr[2], 1);
  EXPECT_EQ(f.rgmstr[4], 1);
  EXPECT_EQ(f.rgmstr[3], 3);
  EXPECT_EQ(f.rgmstr[0], 2);
  EXPECT_EQ(f.rgmstr[5], 7);
  EXPECT_EQ(f.rgmstr[6], 7);
  EXPECT_EQ(f.rgmstr[7], 11);
  // The vectors of standard deviations and reciprocals were pushed.
  EXPECT_EQ(f.ktop, 4000 - 6 - (6 * 3 - 2));  // and the AR(1) below them
  EXPECT_DOUBLE_EQ(f.x[3999 - 1], std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(f.x[4000 - 1], 1e-9);
  EXPECT_DOUBLE_EQ(f.x[3996 - 1], 1.0 / std::sqrt(2.0));

  Fit g;  // a correlation structure with a count that fits no form
  g.add(3, 5, std::vector<double>(7, 0.1));
  g.run();
  EXPECT_EQ(g.ifault, 1005);
  EXPECT_EQ(g.slot(1, 5), 7);
}

TEST(StructureEvaluation, Faults) {
  struct Case {
    const char* name;
    int32_t n, cls;
    std::vector<double> params;
    int32_t slot15, ifault;
    int64_t ktop;
  };
  const std::vector<Case> cases = {
      {"identity with two parameters", 3, 0, {1.0, 2.0}, 1, 1000, 4000},
      {"identity with zero scale", 3, 0, {0.0}, 1, 1000, 4000},
      {"known record that does not exist", 3, -4, {1.0}, 1, 996, 4000},
      {"diagonal with a zero value", 3, 8, {1.0, 0.0, 2.0}, 1, 1008, 4000},
      {"diagonal with a scale too many", 3, 8, {1.0, 1.0, 2.0, 3.0}, 1, 1008, 4000},
      {"half order of order 1", 1, 8, {1.0}, 2, 1008, 4000},
      {"class 4", 3, 4, {1.0}, 1, 1004, 4000},
      {"class 16", 3, 16, {1.0}, 1, 1016, 4000},
      {"identity without room", 3, 0, {1.0}, 1, 6, 4},
      {"diagonal without room", 3, 8, {1.0, 2.0, 3.0}, 1, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fit f;
    f.ktop = c.ktop;
    f.add(c.n, c.cls, c.params, c.slot15);
    f.run();
    EXPECT_EQ(f.ifault, c.ifault);
  }
  {
    // A first parameter past the last one is refused even without parameters.
    Fit f;
    f.add(3, 0, {});
    f.slot(1, 4) = static_cast<int32_t>(f.gammas.size()) + 1;
    f.run();
    EXPECT_EQ(f.ifault, 1000);
    EXPECT_EQ(f.ktop, 4000);  // nothing formed
  }
  // Running out in the second structure leaves the first one's locators.
  Fit f;
  f.ktop = 10;
  const int a = f.add(3, 0, {2.0});
  f.add(4, 8, {1.0, 2.0, 3.0, 4.0});
  f.run();
  EXPECT_EQ(f.ifault, 6);
  EXPECT_EQ(f.slot(2, 5), 4);
  expect_near_all(f.rows(a, f.Ginv(a)), identity(3, 0.5), 0, "first structure");
}

TEST(StructureEvaluation, NoStructures) {
  Fit f;
  const int k = f.known(4, 8, ref("known_diag", "vals"), 0.0);
  f.known(0, 9, {}, 0.0);  // an empty record is passed over
  f.run();
  EXPECT_EQ(f.ifault, 0);
  EXPECT_NEAR(f.kdet[k - 1], ref("known_diag", "logdet")[0], 1e-12);
  EXPECT_EQ(f.ktop, 4000);
}

}  // namespace

TEST(StructureEvaluation, MissingTraitPatternsOfAnUnstructuredResidual) {
  // Three traits, patterns "all present" (5 records) and "trait 2 missing"
  // (3 records): the log-determinant sums c log|D G D| over the present
  // traits, each pattern's block holds the inverse of its present part.
  Fit f;
  f.ntrt = 3;
  f.nsect = 1;
  const std::vector<double> G = {2.0, 0.5, 1.5, 0.3, 0.2, 1.0};
  const int s = f.add(3, 9, G);
  f.necode = 2;
  f.pattab.assign(10, 0);
  const int32_t all = 7, no2 = 5;  // bit b: trait 3 - b present
  std::memcpy(&f.pattab[0], &all, sizeof all);
  std::memcpy(&f.pattab[5], &no2, sizeof no2);
  f.pattab[1] = 10000000LL * s + 5;
  f.pattab[6] = 10000000LL * s + 3;
  f.run();
  ASSERT_EQ(f.ifault, 0);
  const double full = std::log(2.0 * (1.5 * 1.0 - 0.04) - 0.5 * (0.5 * 1.0 - 0.2 * 0.3) +
                               0.3 * (0.5 * 0.2 - 1.5 * 0.3));
  const double part = std::log(2.0 * 1.0 - 0.3 * 0.3);  // traits 1 and 3
  EXPECT_NEAR(f.sdet[s - 1], 5 * full + 3 * part, 1e-12);
  // The block of the second pattern: the inverse of [[2, .3], [.3, 1]] on
  // traits 1 and 3, zero for trait 2.
  ASSERT_EQ(f.pattab[7], 9);
  const double* B = f.x.data() + f.pattab[9] - 1;
  const double det = 2.0 - 0.09;
  EXPECT_NEAR(B[0], 1.0 / det, 1e-12);
  EXPECT_NEAR(B[1], 0.0, 0.0);
  EXPECT_NEAR(B[2], 0.0, 0.0);
  EXPECT_NEAR(B[3], -0.3 / det, 1e-12);
  EXPECT_NEAR(B[5], 2.0 / det, 1e-12);
  // Traces: variances carry c, covariances 2c, of the pattern inverses.
  const int p = f.slot(s, 4);
  EXPECT_NEAR(f.ptrace[p + 3 - 1], 2 * 3 * (-0.3 / det) + 2 * 5 * f.x[f.pattab[4] - 1 + 3], 1e-12);
  EXPECT_NEAR(f.ptrace[p - 1], 3 * (1.0 / det) + 5 * f.x[f.pattab[4] - 1], 1e-12);
  EXPECT_EQ(f.strucm[6 * (s - 1)], 0);
}

TEST(StructureEvaluation, WeightsAdjustmentOfAnUnstructuredResidual) {
  // G = [[2, .5], [.5, 1.5]]: log|G| and the traces (G^-1(1,1), 2 G^-1(2,1),
  // G^-1(2,2)) are scaled by (w1 / m + o) / n for a residual structure of a
  // single section, and left alone otherwise.
  const std::vector<double> G = {2.0, 0.5, 1.5};
  const double det = 2.0 * 1.5 - 0.25;
  const std::vector<double> trace = {1.5 / det, 2.0 * -0.5 / det, 2.0 / det};
  struct Case {
    const char* what;
    double o, w1;
    int32_t nsect, nresid, ntrt, necode;
    double factor;
    bool refused;
  };
  const Case cases[] = {
      {"adjusted", 0.5, 12.0, 1, 1, 1, 0, (12.0 / 2 + 0.5) / 2, false},
      {"adjusted without values", 3.0, 0.0, 1, 1, 1, 0, 3.0 / 2, false},
      {"no adjustment asked", 0.0, 12.0, 1, 1, 1, 0, 1.0, false},
      {"random-term structure", 0.5, 12.0, 1, 0, 1, 0, 1.0, false},
      {"several sections", 0.5, 12.0, 2, 1, 1, 0, 1.0, true},
      {"traits with patterns elsewhere", 0.5, 12.0, 1, 1, 2, 1, 1.0, false},
  };
  for (const Case& c : cases) {
    clear_queue();
    Fit f;
    f.nit = 2;
    f.optvec9 = c.o;
    if (c.w1 != 0.0) f.patvals = {c.w1, 99.0};
    f.nsect = c.nsect;
    f.nresid = c.nresid;
    f.ntrt = c.ntrt;
    f.necode = c.necode;
    const int s = f.add(2, 9, G);
    f.run();
    ASSERT_EQ(f.ifault, 0) << c.what;
    EXPECT_NEAR(f.sdet[s - 1], c.factor * std::log(det), 1e-13) << c.what;
    const int p = f.slot(s, 4);
    for (int q = 0; q < 3; ++q)
      EXPECT_NEAR(f.ptrace[p + q - 1], c.factor * trace[q], 1e-13) << c.what << " trace " << q;
    EXPECT_EQ(queued(" You may not use !ADJUST with !ASUV"), c.refused) << c.what;
  }
  clear_queue();
}

// ---------------------------------------------------------------------------
// Time-series, correlation, L D L' and antedependence classes against dense
// algebra in R (data/structure_classes.R): every served row of R, R^-1, dR
// and R^-1 dR R^-1, the log-determinant and the traces.
namespace {

const std::vector<double>& cref(const std::string& c, const std::string& item) {
  return ref(c, item, "structure_classes.txt");
}

// Compares the evaluated structure 1 of f (parameters from position 2) with
// the reference case; `params` limits the derivative checks.
void expect_case(Fit& f, const std::string& name, int m, double tol,
                 std::vector<int> params = {}) {
  SCOPED_TRACE(name);
  ASSERT_EQ(f.ifault, 0);
  expect_near_all(f.rows(1, f.G(1)), cref(name, "R"), tol, "R");
  expect_near_all(f.rows(1, f.Ginv(1)), cref(name, "Rinv"), tol, "R^-1");
  EXPECT_NEAR(f.sdet[0], cref(name, "logdet")[0], tol);
  if (params.empty())
    for (std::size_t k = 1; k <= cref(name, "params").size(); ++k) params.push_back(int(k));
  for (int k : params) {
    const std::string K = std::to_string(k);
    expect_near_all(f.rows(1, f.dG(1 + k)), cref(name, "dR" + K), tol, "dR" + K);
    expect_near_all(f.rows(1, f.GidGGi(1 + k)), cref(name, "P" + K), tol, "P" + K);
    EXPECT_NEAR(f.ptrace[k], cref(name, "tr" + K)[0], tol * std::max(1.0, std::fabs(cref(name, "tr" + K)[0])))
        << "trace " << k;
  }
  (void)m;
}

TEST(StructureClasses, AgainstDenseAlgebra) {
  struct Case {
    std::string name;
    int32_t m, cls, slot6;
  };
  const std::vector<Case> cases = {
      {"ar1_corr", 5, 1, 1},      {"ar1_unit", 5, 1, 0},      {"ar1neg_unit", 2, 1, 0},
      {"ar2_corr", 5, 1, 1},      {"ar2_unit", 5, 1, 0},      {"ar3_corr", 6, 1, 0},
      {"symar1_corr", 6, 14, 1},  {"symar1_unit", 6, 14, 0},  {"symar2_corr", 6, 14, 0},
      {"ma1_corr", 5, 2, 1},      {"ma1_unit", 5, 2, 0},      {"ma1zero_corr", 4, 2, 1},
      {"ma1zero_unit", 4, 2, 0},  {"ma2_corr", 5, 2, 1},      {"ma2_unit", 5, 2, 0},
      {"arma_corr", 5, 3, 1},     {"arma_unit", 5, 3, 0},     {"uniform", 4, 5, 0},
      {"uniform_neg", 4, 5, 0},   {"banded", 5, 5, 0},        {"general", 4, 5, 0},
  };
  for (const auto& c : cases) {
    Fit f;
    f.add(c.m, c.cls, cref(c.name, "params"));
    f.slot(1, 6) = c.slot6;
    f.run();
    expect_case(f, c.name, c.m, 1e-8);
    for (std::size_t k = 1; k < f.tgamma.size(); ++k) EXPECT_EQ(f.tgamma[k], 3) << c.name;
  }
}

TEST(StructureClasses, AutoregressiveSubsections) {
  // Levels {1,2,3}, {4}, {5,6} by the codes of a run list: a run of one
  // level has the variance of the process, not the end value of a run.
  for (const char* name : {"ar1sub_corr", "ar1sub_unit"}) {
    Fit f;
    const int32_t la = static_cast<int32_t>(f.llainv.size()) + 1;
    const std::vector<int32_t> codes = {1, 1, 1, 2, 3, 3}, starts = {1, 1, 1, 4, 5, 5};
    for (int k = 0; k < 6; ++k) f.llainv.insert(f.llainv.end(), {codes[k], starts[k]});
    const int rec = f.known(6, 10, {}, 0.0, la);
    f.add(6, 1, cref(name, "params"));
    f.slot(1, 6) = std::string(name) == "ar1sub_corr" ? 1 : 0;
    f.slot(1, 9) = -rec;
    clear_queue();
    f.run();
    expect_case(f, name, 6, 1e-8);
    EXPECT_FALSE(queued("Possible !SUBSECTION error"));
  }
}

TEST(StructureClasses, LdlAndAntedependence) {
  for (const auto& c : {std::make_pair("ldl", 11), std::make_pair("ante", 12)}) {
    Fit f;
    f.add(3, c.second, cref(c.first, "params"));
    f.slot(1, 6) = 3;  // no element held at zero
    f.slot(1, 8) = 1;  // factor values already
    f.run();
    expect_case(f, c.first, 3, 1e-8);
    for (std::size_t k = 1; k < f.tgamma.size(); ++k) EXPECT_EQ(f.tgamma[k], 7);
  }
  // A delta so large that G has a pivot far below the others: the factors
  // that the matrix-side derivative rows read still describe G.
  for (int32_t nit : {1, 2}) {
    Fit f;
    f.nit = nit;
    f.add(3, 12, cref("ante_wide", "params"));
    f.rgmstr[3] = 4;  // the large delta held
    f.slot(1, 6) = 3;
    f.slot(1, 8) = 1;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_EQ(f.gammas[3], 1e9);
    expect_near_all(f.rows(1, f.G(1)), cref("ante_wide", "R"), 1e-8, "G");
    EXPECT_NEAR(f.sdet[0], cref("ante_wide", "logdet")[0], 1e-8);
    for (int k : {2, 4, 5})
      expect_near_all(f.rows(1, f.dG(1 + k)), cref("ante_wide", "dR" + std::to_string(k)), 1e-6,
                      "dR" + std::to_string(k));
    // A pivoting factorisation of this G exchanges rows.
    const auto G = f.rows(1, f.G(1));
    std::vector<double> a = {G[0], G[3], G[4], G[6], G[7], G[8]};
    a.resize(40, 0.0);
    std::vector<int32_t> p1(4), p2(4);
    int32_t mode = -98, order = 3, nneg = 0;
    const int32_t ioff = 0, iwoff = 6;
    double ld = 0.0;
    k7vsmi_(a.data(), ioff, iwoff, ld, p1.data(), p2.data(), mode, order, nneg);
    EXPECT_LT(nneg, 0);
    EXPECT_NEAR(f.ptrace[3], -1e-9, 1e-20);
  }
}

TEST(StructureClasses, FactorKernels) {
  std::vector<double> v = {4, 0.5, 4};
  const int32_t two = 2;
  k7vldl_(v.data(), two);
  expect_near_all(v, {4, 2, 5}, 1e-15, "L D L'");
  v = {4, 0.5, 4};
  double logdet = 0.0;
  k7vldi_(v.data(), logdet, two);
  expect_near_all(v, {0.25, -0.5, 0.25}, 1e-15, "D^-1 and L^-1");
  EXPECT_NEAR(logdet, std::log(16.0), 1e-15);
  k7vudu_(v.data(), two);
  expect_near_all(v, {0.3125, -0.125, 0.25}, 1e-15, "G^-1");
  // An element at most 1e-20 is left in place and adds nothing.
  v = {1e-21, 0.5, 2};
  k7vldi_(v.data(), logdet, two);
  EXPECT_EQ(v[0], 1e-21);
  EXPECT_NEAR(logdet, std::log(2.0), 1e-15);
  // Order 3: k7vudu_ of k7vldi_ inverts k7vldl_.
  const std::vector<double> p = {2, 0.5, 1.5, -0.3, 0.4, 0.8};
  std::vector<double> G = p, Gi = p;
  const int32_t three = 3;
  k7vldl_(G.data(), three);
  k7vldi_(Gi.data(), logdet, three);
  k7vudu_(Gi.data(), three);
  const auto a = unpack(G, 3), b = unpack(Gi, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a[i * 3 + k] * b[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
}

TEST(StructureClasses, TridiagonalToeplitzInverse) {
  struct Case {
    int32_t n;
    double d, e;
    const char* name;
  };
  for (const Case& c : {Case{1, 2, 0.5, "tri_1_2_0.5"}, Case{2, 2, -0.7, "tri_2_2_-0.7"},
                        Case{5, 1.3, 0.4, "tri_5_1.3_0.4"}, Case{6, 1, -0.45, "tri_6_1_-0.45"},
                        Case{4, 2, 0, "tri_4_2_0"}}) {
    std::vector<double> out(c.n * (c.n + 1) / 2, NAN);
    k7vvma_(c.d, c.e, out.data(), c.n);
    expect_near_all(out, cref(c.name, "inv"), 1e-13, c.name);
  }
  // Long orders with a small or a large ratio e/d: T T^-1 = I without overflow.
  for (double e : {1e-3, 0.49, -0.995}) {
    const int32_t n = 400;
    const double d = e == -0.995 ? 1.0 + e * e : 1.0;
    std::vector<double> out(n * (n + 1) / 2);
    k7vvma_(d, e, out.data(), n);
    auto inv = [&](int i, int j) { return out[structures_detail::packed_pos(i, j) - 1]; };
    double worst = 0.0;
    for (int i = 1; i <= n; i += 7)
      for (int j = 1; j <= n; ++j) {
        double s = d * inv(i, j);
        if (i > 1) s += e * inv(i - 1, j);
        if (i < n) s += e * inv(i + 1, j);
        worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
      }
    EXPECT_LT(worst, 1e-12) << "e = " << e;
  }
}

TEST(StructureClasses, BoundsAndRanges) {
  struct Case {
    const char* what;
    int32_t m, cls, slot6;
    std::vector<double> params;
    std::vector<double> after;  // gammas after the evaluation
  };
  const std::vector<Case> cases = {
      {"MA(1) beyond 0.99", 4, 2, 1, {1.2}, {0.9950000047683716}},
      {"ARMA with phi = theta", 4, 3, 1, {0.5, 0.5}, {0.5, 0.8999999761581421 * 0.5}},
      {"ARMA with phi = 0", 4, 3, 1, {0.0, 0.3}, {0.009999999776482582, 0.3}},
      {"AR(1) started beyond the bound", 4, 1, 1, {-0.99}, {-0.99 * 0.9800000190734863}},
      {"uniform near 1 keeps its value", 4, 5, 0, {0.99995}, {0.99995}},
      {"uniform above 1", 4, 5, 0, {1.5}, {0.9990000128746033}},
      {"uniform below -1/(m-1)", 3, 5, 0, {-0.6}, {-0.5 * 0.9990000128746033}},
      {"uniform at -1/(m-1)", 5, 5, 0, {-0.25}, {-0.25 * 0.9990000128746033}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fit f;
    f.add(c.m, c.cls, c.params);
    f.slot(1, 6) = c.slot6;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    for (std::size_t k = 0; k < c.after.size(); ++k) EXPECT_DOUBLE_EQ(f.gammas[k + 1], c.after[k]);
    // Whatever the parameters were, the formed inverse is the inverse.
    const auto G = f.rows(1, f.G(1)), Gi = f.rows(1, f.Ginv(1));
    const int m = c.m;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        double s = 0.0;
        for (int k = 0; k < m; ++k) s += G[i * m + k] * Gi[k * m + j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9);
      }
    EXPECT_TRUE(std::isfinite(f.sdet[0]));
  }
  {
    // A correlation that reaches the AR(1) bound is fixed there; a free
    // start beyond it moves inside and stays free; a fixed start is held at
    // the bound.
    struct Bound {
      int32_t nit, code;
      double after;
      int32_t code_after;
    };
    for (const Bound& b : {Bound{2, 1, 0.9800000190734863, 4}, Bound{1, 1, 0.99 * 0.9800000190734863, 1},
                           Bound{1, 3, 0.99 * 0.9800000190734863, 3}, Bound{1, 4, 0.9800000190734863, 4}}) {
      SCOPED_TRACE(testing::Message() << "nit " << b.nit << " code " << b.code);
      Fit f;
      f.add(4, 1, {0.995});
      f.nit = b.nit;
      f.rgmstr[1] = b.code;
      f.run();
      EXPECT_DOUBLE_EQ(f.gammas[1], b.after);
      EXPECT_EQ(f.rgmstr[1], b.code_after);
    }
  }
  {
    // Uniform near 1: formed with 0.999.
    Fit f;
    f.add(3, 5, {0.99995});
    f.run();
    EXPECT_DOUBLE_EQ(f.rows(1, f.G(1))[1], 0.9990000128746033);
  }
}

// The region rules the start checks apply to held values are the ones the
// evaluation applies: the same values come out of both, and where a case
// gives them, the values the rules set worked out by hand (the bounds are
// single-precision constants).
TEST(StructureClasses, TimeSeriesRegionAsEvaluated) {
  struct Case {
    const char* what;
    int32_t m, cls;
    std::vector<double> params;
    std::vector<double> by_hand;  // empty: not worked out
  };
  const double f001 = 0.01f, f098 = 0.98f, f0995 = 0.995f;
  const double f_ar2 = std::fabs(0.6 + 0.5) + f001;  // |phi1 + phi2| > 0.99: both divided
  const std::vector<Case> cases = {
      {"AR(2) sum beyond", 5, 1, {0.6, 0.5}, {0.6 / f_ar2, 0.5 / f_ar2}},
      {"AR(2) difference beyond", 5, 1, {-0.6, 0.5}, {}},
      {"AR(2) inside", 5, 1, {0.5, 0.2}, {0.5, 0.2}},
      {"AR(3) has no rule", 6, 1, {0.5, 0.1, 0.05}, {0.5, 0.1, 0.05}},
      {"MA(1) beyond", 4, 2, {-1.2}, {-f0995}},
      {"MA(1) at 0.995", 4, 2, {0.9950000047683716}, {f0995}},
      {"MA(2) first 0", 5, 2, {0.0, 0.3}, {f001, 0.3}},
      {"MA(2) equal", 5, 2, {0.3, 0.3}, {}},
      {"ARMA beyond both", 5, 3, {1.2, -1.1}, {}},
      {"ARMA inside", 5, 3, {0.7, 0.2}, {0.7, 0.2}},
      {"symmetric AR beyond", 5, 14, {0.999}, {}},
      {"symmetric AR two equal", 6, 14, {0.4, 0.4}, {0.4, f098 * 0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> g = c.params;
    time_series_region_(c.cls, static_cast<int32_t>(g.size()), g.data());
    for (std::size_t k = 0; k < c.by_hand.size(); ++k) EXPECT_EQ(g[k], c.by_hand[k]);
    Fit f;
    f.add(c.m, c.cls, c.params);
    f.slot(1, 6) = 1;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    for (std::size_t k = 0; k < g.size(); ++k) EXPECT_EQ(f.gammas[k + 1], g[k]);
  }
}

TEST(StructureClasses, CorrelationRepairsAndFaults) {
  {
    // General, not positive definite, first correlation constrained: shrunk
    // by 0.99 until it is, with the two messages.
    clear_queue();
    Fit f;
    f.add(3, 5, {0.7, 0.7, -0.1});
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_TRUE(queued("Negative Definite CORG structure modified"));
    EXPECT_TRUE(queued("Model may not converge to best solution"));
    const double shrink = std::pow(0.9900000095367432, 5);  // five repairs
    expect_near_all({f.gammas.begin() + 1, f.gammas.end()},
                    {0.7 * shrink, 0.7 * shrink, -0.1 * shrink}, 1e-14, "shrunk");
  }
  {
    // The same unconstrained: accepted with the warning and the pivot report.
    clear_queue();
    Fit f;
    f.add(3, 5, {0.7, 0.7, -0.1});
    f.rgmstr[1] = 3;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_EQ(f.gammas[1], 0.7);
    EXPECT_TRUE(queued(" Non positive definite CORrelation structure matrix."));
    EXPECT_TRUE(queued("   0 singularities,  1 negative pivots; order   3"));
  }
  {
    // Banded, not positive definite and constrained: fault 1005.
    Fit f;
    f.add(3, 5, {0.9, -0.9});
    f.run();
    EXPECT_EQ(f.ifault, 1005);
  }
  {
    // General on the first iteration: a zero starts at 0.01, a code 2 is
    // held at 0.
    Fit f;
    f.add(3, 5, {0.0, 0.4, 0.2});
    f.rgmstr[1] = 3;
    f.rgmstr[2] = 2;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_DOUBLE_EQ(f.gammas[1], 0.009999999776482582);
    EXPECT_EQ(f.gammas[2], 0.0);
    EXPECT_EQ(f.rgmstr[2], 4);
  }
}

TEST(StructureClasses, FirstIterationFactorsAndFaults) {
  // Starting values given as G = [[4, 2], [2, 5]] become factor values.
  for (const auto& c : {std::make_pair(11, std::vector<double>{4, 0.5, 4}),
                        std::make_pair(12, std::vector<double>{0.25, -0.5, 0.25})}) {
    Fit f;
    f.add(2, c.first, {4, 2, 5});
    f.slot(1, 6) = 2;
    f.run();
    ASSERT_EQ(f.ifault, 0) << c.first;
    expect_near_all({f.gammas.begin() + 1, f.gammas.end()}, c.second, 1e-14, "factors");
    expect_near_all(f.rows(1, f.G(1)), {4, 2, 2, 5}, 1e-13, "G");
  }
  {
    // L D L' with b = 0: every element of L held at zero.
    Fit f;
    f.add(3, 11, {2, 0.5, 1.5, -0.3, 0.4, 0.8});
    f.slot(1, 8) = 1;
    f.run();
    ASSERT_EQ(f.ifault, 0);
    for (int q : {2, 4, 5}) {
      EXPECT_EQ(f.gammas[q], 0.0);
      EXPECT_EQ(f.rgmstr[q], 4);
      const auto row = f.rows(1, f.dG(q + 1));
      for (double v : row) EXPECT_EQ(v, 0.0);
    }
    expect_near_all(f.rows(1, f.G(1)), {2, 0, 0, 0, 1.5, 0, 0, 0, 0.8}, 1e-15, "diagonal G");
  }
  {
    // A tiny diagonal of L D L' is held with its column of L set to 0.
    Fit f;
    f.nit = 2;
    f.add(3, 11, {1e-7, 0.5, 1.5, -0.3, 0.4, 0.8});
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_EQ(f.rgmstr[1], 4);
    EXPECT_EQ(f.gammas[2], 0.0);
    EXPECT_EQ(f.gammas[4], 0.0);
  }
  {
    // Antedependence from the second iteration: a delta of 2e5 is capped.
    Fit f;
    f.nit = 2;
    f.add(2, 12, {2e5, 0.1, 1.0});
    f.run();
    ASSERT_EQ(f.ifault, 0);
    EXPECT_EQ(f.gammas[1], 1e5);
    EXPECT_EQ(f.rgmstr[1], 5);
  }
  struct Fault {
    const char* what;
    int32_t n, cls, slot6, slot8;
    std::vector<double> params;
    int32_t ifault;
  };
  for (const Fault& c : std::vector<Fault>{
           {"L D L' count", 3, 11, 3, 1, {1, 0, 1, 0, 0}, 1110},
           {"antedependence count", 3, 12, 3, 1, {1, 0, 1, 0, 0, 1, 1}, 1120},
           {"antedependence with b = 0", 2, 12, 0, 1, {1, 0, 1}, 1120},
           {"L D L' from an indefinite G", 2, 11, 2, 0, {1, 2, 1}, 1111},
           {"antedependence from an indefinite G", 2, 12, 2, 0, {1, 2, 1}, 1121},
       }) {
    Fit f;
    f.add(c.n, c.cls, c.params);
    f.slot(1, 6) = c.slot6;
    f.slot(1, 8) = c.slot8;
    f.run();
    EXPECT_EQ(f.ifault, c.ifault) << c.what;
  }
}

TEST(StructureClasses, FirstOrderAutoregressiveAtOrderOne) {
  // With an own scale or a variance the correlation is held and the scaled
  // identity takes the scale, not the correlation.
  for (bool own : {true, false}) {
    Fit f;
    f.add(1, 1, {0.3, 2.0});
    if (own) f.slot(1, 13) = 3;
    f.run();
    ASSERT_EQ(f.ifault, 0) << own;
    EXPECT_EQ(f.slot(1, 3), 0);
    EXPECT_EQ(f.slot(1, 2), 1);
    EXPECT_EQ(f.slot(1, 4), 3);
    EXPECT_EQ(f.rgmstr[1], 4);
    EXPECT_NEAR(f.sdet[0], std::log(2.0), 1e-15);
    EXPECT_NEAR(f.rows(1, f.G(1))[0], 2.0, 1e-15);
    EXPECT_NEAR(f.ptrace[2], 0.5, 1e-15);
  }
}

}  // namespace

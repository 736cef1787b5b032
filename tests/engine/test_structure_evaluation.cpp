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
#include "structures/structures.h"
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
            zero, zero, dzero, dzero, nrotate, reorder, nit, dpmv, debug, no, nus, ifault, unit);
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
  // Two-parameter moving average at order 2 becomes first-order autoregressive,
  // which this build does not form.
  {
    clear_queue();
    Fit f;
    f.add(2, 2, {0.3, 0.2});
    f.run();
    EXPECT_EQ(f.slot(1, 3), 1);
    EXPECT_EQ(f.slot(1, 2), 1);
    EXPECT_EQ(f.ifault, 1001);
    EXPECT_TRUE(queued(" K7VVSF Variance structure class 1 is not available"));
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
  // Heterogeneous variances of a class formed elsewhere: the layout floors the
  // variances before the class is reached.
  f.add(3, 1, {0.5, 1e-20, 2.0, -1.0});
  f.rgmstr = {12, 3, 3, 3, 3};
  f.gammas.push_back(1.0);
  f.rgmstr.insert(f.rgmstr.end(), {17, 77, 11});
  f.gammas.insert(f.gammas.end(), {1.0, 1.0});
  f.tgamma.resize(f.gammas.size());
  f.run();
  EXPECT_EQ(f.ifault, 1001);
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
  EXPECT_EQ(f.ktop, 4000 - 6);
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

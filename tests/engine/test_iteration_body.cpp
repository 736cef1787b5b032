// Small parts of the iteration body: the linear predictor of a design row,
// the weight sums per pattern and the partition of the workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "iteration/iteration.h"

TEST(IterationBody, LinearPredictorOfARow) {
  // Two rows: response then (equation, coefficient) pairs; a column of 1 or
  // less ends a row; equations beyond neq end it too.
  const std::vector<double> yxz = {7.0, 1.0, 2.0, 0.5, 3.0, 1.0, 4.0, 0.0};
  const std::vector<int32_t> kyxz = {1, 2, 4, 3, 1, 3, 9, 0};
  const std::vector<double> soln = {0.0, 10.0, 20.0, 30.0};
  const int32_t neq = 4;
  EXPECT_DOUBLE_EQ(k7vybr_(yxz.data(), kyxz.data(), soln.data(), neq, 1), 10.0 + 60.0 + 10.0);
  EXPECT_DOUBLE_EQ(k7vybr_(yxz.data(), kyxz.data(), soln.data(), neq, 5), 20.0);
  // A row with nothing after its response.
  const std::vector<int32_t> empty = {1, 0};
  EXPECT_DOUBLE_EQ(k7vybr_(yxz.data(), empty.data(), soln.data(), neq, 1), 0.0);
}

TEST(IterationBody, WeightSumsPerPattern) {
  // Three units of two traits: the first trait's weight of each unit.
  const std::vector<double> w = {1.0, 9.0, 2.0, 9.0, 4.0, 9.0};
  const std::vector<int32_t> idx = {2, 1, 2};
  std::vector<double> v(3, -1.0);
  const int32_t n = 3, ld = 2, nv = 3;
  k7vemc_(idx.data(), n, w.data(), ld, v.data(), nv);
  EXPECT_EQ(v, (std::vector<double>{2.0, 5.0, 0.0}));
}

TEST(IterationBody, WorkspacePartitionFromTheTop) {
  const int64_t lxfree = 1000;
  const int32_t nainv = 2, nstruc = 3, ngamma = 4, neq = 10;
  const IterationPartition p = k7vitp_(lxfree, nainv, nstruc, ngamma, neq);
  EXPECT_EQ(p.kdet, 999);
  EXPECT_EQ(p.sdet, 996);
  EXPECT_EQ(p.ptrace, 992);
  EXPECT_EQ(p.score, 988);
  EXPECT_EQ(p.aicopy, 978);
  EXPECT_EQ(p.strwork, 975);
  EXPECT_EQ(p.parwork, 971);
  EXPECT_EQ(p.lbeq, 960);
  EXPECT_EQ(p.wvmap, 956);
  EXPECT_EQ(p.top, 954);
  EXPECT_EQ(p.slot31, 1000 - 2 - 6 - 8 - 10);
  // No parameters and no structures: the equation table follows the known
  // structures at once.
  const IterationPartition q = k7vitp_(lxfree, nainv, 0, 0, neq);
  EXPECT_EQ(q.lbeq, 1000 - 2 - 11 + 1);
}

#include "services/services.h"
#include "test_hooks.h"

TEST(IterationBody, WorkAreasAndReservationsBelowTheParameters) {
  // lxfree 100000 with the areas of the partition test: top 99954.
  const IterationPartition p = k7vitp_(100000, 2, 3, 4, 10);
  struct Row {
    int64_t lenwk;
    int32_t npvals, ntrt, necode, nrow;
    int64_t kmax;
    bool weights;
    int64_t area11, T, free_top;
  };
  const Row rows[] = {
      // Three areas of 5100, one of 5100 / 1, the spare word, no sparse known.
      {5100, 0, 1, 0, 40, 0, false, 99954 - 10200 + 1, 99954 - 20400 - 1, 99954 - 20400 - 2},
      // More predicted values than lenwk enlarge area 11 only.
      {5100, 6000, 1, 0, 40, 0, false, 99954 - 11100 + 1, 99954 - 21300 - 1, 99954 - 21300 - 2},
      // Two traits halve area 13; patterns (40/2)/2 + 6*3 = 28 words and
      // record weights 80 words; a sparse known matrix of order 7.
      {5100, 0, 2, 3, 40, 7, true, 99954 - 10200 + 1, 99954 - 17850 - 1 - 7,
       99954 - 17850 - 1 - 7 - 28 - 80},
  };
  for (const Row& r : rows) {
    const IterationWork w =
        iteration_work_areas(p, r.lenwk, r.npvals, r.ntrt, r.kmax, r.necode, r.nrow, r.weights);
    EXPECT_EQ(w.area10, 99954 - r.lenwk + 1);
    EXPECT_EQ(w.area11, r.area11);
    EXPECT_EQ(w.T, r.T);
    EXPECT_EQ(w.free_top, r.free_top);
  }
  // No room for the pattern table: no free top (the workspace fault).
  const IterationPartition small = k7vitp_(20000, 2, 3, 4, 10);
  EXPECT_EQ(iteration_work_areas(small, 5100, 0, 1, 0, 0, 40, false).free_top, 0);
}

TEST(ArgumentDump, NamesEveryListedArgument) {
  const std::vector<double> yxz = {1.5, 1.0, 0.0};
  const std::vector<int32_t> kyxz = {1, 2, 0}, keyd = {0}, submds = {0}, nrsect = {1, 2, 1};
  const std::vector<int32_t> lcainv = {0, 0, 0, 0, 0}, llainv = {0}, nlfact = {1}, tyfact = {0};
  const std::vector<int32_t> struc(16, 0), tgamma = {0, 1}, rgmstr = {0, 1}, gequal = {0, 0};
  const std::vector<int32_t> aiopt(70, 0);
  const std::vector<double> ainv = {0.0}, gamma = {0.0, 1.0}, pgamma = {0.0, 1.0},
                            gmcon = {0.0, 0.0, 0.0}, optvec(70, 0.0);
  test_hooks::console().clear();
  printargs_(2, 1, 3, yxz.data(), kyxz.data(), keyd.data(), submds.data(), 0, 1, 2, 2, 1,
             nrsect.data(), 1, -1e-37, 0, 0, lcainv.data(), ainv.data(), llainv.data(), 1,
             nlfact.data(), tyfact.data(), 1, struc.data(), 16, 2, gamma.data(), pgamma.data(),
             tgamma.data(), rgmstr.data(), 1.0, -1.0, gequal.data(), gmcon.data(), 2, 0,
             aiopt.data(), optvec.data(), 70, 2);
  const std::string out = test_hooks::console();
  for (const char* n : {"neq", "nrow", "lyxz", "yxz", "kyxz", "keyd", "submds", "nrsect", "dpmv",
                        "lcainv", "nlfact", "tyfact", "struc", "gamma", "pgamma", "tgamma",
                        "rgmstr", "stepsz", "loglik", "gequal", "gmcon", "lgmcon", "aiopt",
                        "optvec", "naiopt", "nidr"})
    EXPECT_NE(out.find(std::string(" ") + n), std::string::npos) << n;
}

// Word 4 of a known record is a row table in llainv only for a sparse record
// (type 7): a dense record's word 4 is a flag, and nothing is read from
// llainv for it.
TEST(ArgumentDump, RowBasesOnlyForSparseRecords) {
  const std::vector<double> yxz = {1.5, 1.0, 0.0};
  const std::vector<int32_t> kyxz = {1, 2, 0}, keyd = {0}, submds = {0}, nrsect = {1, 2, 1};
  // Record 1: dense 3 x 3 (type 9, word 4 = 1); record 2: sparse 2 x 2 (type
  // 7, row table at llainv(4)).
  const std::vector<int32_t> lcainv = {3, 9, 2, 1, 0, 2, 7, 9, 4, 0};
  const std::vector<int32_t> llainv = {-7, -8, -9, 0, 1, 1, 1, 2};
  const std::vector<int32_t> nlfact = {1}, tyfact = {0};
  const std::vector<int32_t> struc(16, 0), tgamma = {0, 1}, rgmstr = {0, 1}, gequal = {0, 0};
  const std::vector<int32_t> aiopt(70, 0);
  const std::vector<double> ainv(12, 1.0), gamma = {0.0, 1.0}, pgamma = {0.0, 1.0},
                            gmcon = {0.0, 0.0, 0.0}, optvec(70, 0.0);
  test_hooks::console().clear();
  printargs_(2, 1, 3, yxz.data(), kyxz.data(), keyd.data(), submds.data(), 0, 1, 2, 2, 1,
             nrsect.data(), 1, -1e-37, 0, 2, lcainv.data(), ainv.data(), llainv.data(), 1,
             nlfact.data(), tyfact.data(), 1, struc.data(), 16, 2, gamma.data(), pgamma.data(),
             tgamma.data(), rgmstr.data(), 1.0, -1.0, gequal.data(), gmcon.data(), 2, 0,
             aiopt.data(), optvec.data(), 70, 2);
  const std::string out = test_hooks::console();
  EXPECT_EQ(out.find("-7"), std::string::npos) << out;
  const std::size_t second = out.find(" llainv 2");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(out.find("         0         1", second), std::string::npos) << out;
}

// ---- The iteration body on a whole model ------------------------------------
// y = intercept + A (3 levels, fixed) + B (5 levels, random, identity) over
// 24 records; equations 1 the response, 2 the intercept, 3-5 A, 6-10 B.
// Parameters 4 (B, a ratio to the residual variance) and 5 (the residual).
namespace {

struct BodyModel {
  static constexpr int32_t kNeq = 10, kRows = 24, kNfact = 3, kNgamma = 5, kLstruc = 16;
  std::vector<double> yxz;
  std::vector<int32_t> kyxz, keyd;
  BodyModel() {
    const double a[3] = {0.0, 1.2, -0.7}, u[5] = {-1.5, 0.8, 2.1, -0.4, -1.0};
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t A = i % 3, B = i % 5;
      const double e = 0.9 * std::sin(1.7 * i + 0.3) + 0.4 * std::cos(0.61 * i * i);
      keyd.push_back(static_cast<int32_t>(yxz.size()));
      yxz.insert(yxz.end(), {10.0 + a[A] + u[B] + e, 1.0, 1.0, 1.0});
      kyxz.insert(kyxz.end(), {1, 2, 3 + A, 6 + B});
    }
  }
};

// Everything one call of the iteration body reads and leaves.
struct BodyRun {
  std::vector<double> gamma, pgamma, soln, vsoln, resid, ai, yssqu;
  std::vector<int32_t> noeff;
  double sigma2 = 0.0, loglik = 0.0, det = 0.0, stepsz = 0.316;
  int32_t nedf = 0, nwv = 0, nsing = 0, ifault = 0;
};

// The workspace and option slots that persist across the iterations of a fit.
struct BodyFit {
  static constexpr int64_t kLx = 300000;
  BodyModel m;
  std::vector<double> x = std::vector<double>(kLx + 8, 0.0);
  std::vector<int32_t> aiopt = std::vector<int32_t>(70, 0);
  std::vector<double> optvec = std::vector<double>(70, 0.0);
  std::vector<int32_t> struc = std::vector<int32_t>(BodyModel::kLstruc, 0);
  std::vector<int64_t> strucm = std::vector<int64_t>(20, 0);
  std::vector<int64_t> lbri = std::vector<int64_t>(6 * BodyModel::kNgamma, 0);
  int32_t neqd = 5, necode = 0;
  double stepsz = 0.316;

  explicit BodyFit(int32_t pass) {
    k7vitr_reset_();
    aiopt[1] = 3;   // the main ordering
    aiopt[3] = 1;
    aiopt[4] = pass;
    aiopt[18] = 19;
    aiopt[56] = 1;  // one thread
    struc[0] = BodyModel::kRows;
  }

  // `pgamma` the previous parameters handed in (default: `gamma`).
  BodyRun iterate(const std::vector<double>& gamma, int32_t nit,
                  const std::vector<double>* pgamma = nullptr) {
    BodyRun r;
    r.gamma = gamma;
    r.pgamma = pgamma ? *pgamma : gamma;
    r.soln.assign(2 * BodyModel::kNeq, -7.0);
    r.vsoln.assign(BodyModel::kNeq, -7.0);
    r.resid.assign(BodyModel::kRows, -7.0);
    r.ai.assign(64, -7.0);
    r.yssqu.assign(BodyModel::kNfact, 0.0);
    r.noeff.assign(BodyModel::kNfact, 0);
    const std::vector<int32_t> submds(3, 0), nrsect = {BodyModel::kRows, 5, 1},
                               lcainv(5, 0), llainv(1, 0), nlfact = {1, 3, 5},
                               tyfact = {0, 0, 4};
    std::vector<int32_t> tgamma = {0, 0, 0, 2, 1}, rgmstr = {0, 0, 0, 1, 1},
                         gequal(BodyModel::kNgamma, 0);
    const std::vector<double> gmcon(BodyModel::kNgamma + 1, 0.0);
    std::vector<double> ainv(1, 0.0);
    int32_t prdcode[2] = {0, 0};
    double prdval[2] = {0, 0}, prddes[2] = {0, 0};
    const int64_t lyxz = static_cast<int64_t>(m.yxz.size());
    r.stepsz = stepsz;
    k7vitr_(BodyModel::kNeq, BodyModel::kRows, lyxz, m.yxz.data(), m.kyxz.data(),
            m.keyd.data(), submds.data(), 0, 1, 5, neqd, 1, nrsect.data(), 1, -1e-37, necode, 0,
            lcainv.data(), ainv.data(), llainv.data(), BodyModel::kNfact, nlfact.data(),
            tyfact.data(), 1, struc.data(), BodyModel::kLstruc, strucm.data(), lbri.data(),
            BodyModel::kNgamma, r.gamma.data(), r.pgamma.data(), tgamma.data(), rgmstr.data(),
            r.stepsz, r.loglik, r.soln.data(), r.vsoln.data(), r.resid.data(), r.sigma2, r.nedf,
            r.ai.data(), r.nwv, r.noeff.data(), r.nsing, r.yssqu.data(), gequal.data(),
            gmcon.data(), BodyModel::kNgamma, 0, kLx, x.data(),
            reinterpret_cast<int32_t*>(x.data()), prdcode, prdval, prddes, nit, aiopt.data(),
            optvec.data(), 70, 2, r.ifault, r.det);
    stepsz = r.stepsz;
    return r;
  }

  // Iterations from `gamma` until the parameters stop moving; the last run.
  BodyRun converge(std::vector<double> gamma, int32_t* iterations = nullptr) {
    BodyRun r;
    for (int32_t nit = 1; nit <= 60; ++nit) {
      r = iterate(gamma, nit);
      if (r.ifault != 0) break;
      double moved = 0.0;
      for (int32_t k = 0; k < BodyModel::kNgamma; ++k)
        moved = std::max(moved, std::fabs(r.gamma[k] - gamma[k]) / std::max(1e-3, std::fabs(gamma[k])));
      gamma = r.gamma;
      if (iterations) *iterations = nit;
      if (moved < 1e-10 && nit > 1) break;
    }
    return r;
  }
};

const std::vector<double> kStart = {0.0, 0.0, 0.0, 0.1, 1.0};

}  // namespace

TEST(IterationBody, DirectFitOfTheModelConverges) {
  BodyFit fit(0);
  int32_t its = 0;
  const BodyRun r = fit.converge(kStart, &its);
  ASSERT_EQ(r.ifault, 0);
  EXPECT_LT(its, 60);
  EXPECT_GT(r.gamma[3], 0.05);  // an interior estimate, not the boundary
  EXPECT_EQ(r.nedf, 21);
}

TEST(IterationBody, IterativeSolutionAgreesWithTheDirectOne) {
  // At the converged parameters of the direct fit, the first iteration with
  // the pass selector at 4 (conjugate gradients) or above with a
  // Gauss-Seidel digit solves the same equations: the solutions, residuals,
  // residual variance and degrees of freedom match the direct solve, and the
  // parameters it leaves are the ones it was given.  Conjugate gradients end
  // exactly on a system this small (1e-6 relative).  Gauss-Seidel stops when
  // a sweep changes the solutions by 1e-5 of their size; it converges slowly
  // along the direction the dropped intercept leaves between A and B, so it
  // is held to 1e-4 of the largest solution.
  const std::vector<double> gamma = BodyFit(0).converge(kStart).gamma;
  const BodyRun direct = BodyFit(0).iterate(gamma, 1);
  ASSERT_EQ(direct.ifault, 0);
  double largest = 0.0;
  for (int32_t e = 2; e <= BodyModel::kNeq; ++e)
    largest = std::max(largest, std::fabs(direct.soln[e - 1]));
  struct Row {
    int32_t pass;
    double tol;  // on solutions and residuals, relative to the largest solution
  };
  const Row rows[] = {{4, 1e-7}, {1004, 1e-7}, {10, 1e-4}, {13, 1e-4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pass);
    BodyFit fit(row.pass);
    const std::vector<double> stale(BodyModel::kNgamma, -1.0);
    const BodyRun r = fit.iterate(gamma, 1, &stale);
    ASSERT_EQ(r.ifault, 0);
    EXPECT_EQ(fit.aiopt[4], row.pass % 10);
    const double tol = row.tol * largest;
    for (int32_t e = 2; e <= BodyModel::kNeq; ++e)
      EXPECT_NEAR(r.soln[e - 1], direct.soln[e - 1], tol) << "equation " << e;
    for (int32_t i = 0; i < BodyModel::kRows; ++i)
      EXPECT_NEAR(r.resid[i], direct.resid[i], tol) << "record " << i + 1;
    EXPECT_NEAR(r.sigma2, direct.sigma2, 10 * row.tol * direct.sigma2);
    EXPECT_EQ(r.nedf, direct.nedf);
    EXPECT_EQ(r.noeff[0], direct.noeff[0]);  // the aliased intercept is dropped
    EXPECT_EQ(r.noeff[1], direct.noeff[1]);
    EXPECT_EQ(r.soln[1], 0.0);
    EXPECT_EQ(r.gamma, gamma);
    EXPECT_EQ(r.pgamma, gamma);
    for (int32_t e = 0; e < BodyModel::kNeq; ++e) EXPECT_EQ(r.vsoln[e], 0.0);
    for (int32_t k = 0; k < r.nwv * (r.nwv + 1) / 2; ++k) EXPECT_EQ(r.ai[k], 0.0);
  }
}

TEST(IterationBody, FitStartedIterativelyEndsAtTheDirectEstimates) {
  // A fit whose first iteration takes the iterative solve (the parameters
  // stay) and the later ones the direct path ends at the direct estimates.
  const BodyRun direct = BodyFit(0).converge(kStart);
  ASSERT_EQ(direct.ifault, 0);
  for (int32_t pass : {4, 10}) {
    SCOPED_TRACE(pass);
    BodyFit fit(pass);
    const BodyRun r = fit.converge(kStart);
    ASSERT_EQ(r.ifault, 0);
    for (int32_t k = 0; k < BodyModel::kNgamma; ++k)
      EXPECT_NEAR(r.gamma[k], direct.gamma[k], 1e-6 * std::max(1.0, std::fabs(direct.gamma[k])));
    EXPECT_NEAR(r.sigma2, direct.sigma2, 1e-6 * direct.sigma2);
    EXPECT_NEAR(r.loglik, direct.loglik, 1e-6 * std::fabs(direct.loglik));
    for (int32_t e = 2; e <= BodyModel::kNeq; ++e)
      EXPECT_NEAR(r.soln[e - 1], direct.soln[e - 1], 1e-6 * std::max(1.0, std::fabs(direct.soln[e - 1])));
  }
}

TEST(IterationBody, NestedBlockSlotsTakeTheOrdersOfTheNamedTerm) {
  // Slot 30 names a term: one of two structures (tyfact 20000 + s) gives
  // slots 29 and 30 the orders of structures s and s + 1, any other term
  // (one structure, or three) its equations divided by slot 29; anything
  // else leaves the slots.
  std::vector<int32_t> struc(3 * 16, 0);
  struc[0] = 4;
  struc[16] = 6;
  struc[32] = 24;
  const std::vector<int32_t> tyfact = {0, 20001, 4, 20003, 30001}, nlfact = {1, 24, 10, 24, 48};
  struct Row {
    std::vector<int32_t> in, out;
  };
  const Row rows[] = {
      {{3, 9, 2}, {3, 4, 6}},    // two structures: their orders
      {{3, 2, 3}, {3, 2, 5}},    // one structure: 10 equations in blocks of 2
      {{0, 2, 3}, {0, 2, 3}},    // no nested block asked for
      {{3, 0, 3}, {3, 0, 3}},    // no block size to divide by
      {{3, 2, 6}, {3, 2, 6}},    // no such term
      {{3, 2, 4}, {3, 2, 4}},    // structure 3 has no structure after it
      {{3, 4, 5}, {3, 4, 12}},   // three structures: 48 equations in blocks of 4
      {{3, 0, 5}, {3, 0, 5}},    // ... but not without a block size
  };
  for (const Row& r : rows) {
    std::vector<int32_t> slot = r.in;
    nested_block_slots(slot.data(), 5, tyfact.data(), nlfact.data(), struc.data(), 16, 3);
    EXPECT_EQ(slot, r.out) << r.in[0] << " " << r.in[1] << " " << r.in[2];
  }
}

TEST(IterationBody, NestedBlockOfTheOrderingIsTheNamedTermsEquations) {
  // Slots 28 to 30 ask for the random term B (term 3, 5 equations after
  // equation 5) in blocks of 1: the iteration leaves slot 30 at 5 and solves
  // the equations as without the block.
  const BodyRun plain = BodyFit(0).iterate(kStart, 1);
  BodyFit fit(0);
  fit.aiopt[27] = 5;
  fit.aiopt[28] = 1;
  fit.aiopt[29] = 3;
  const BodyRun r = fit.iterate(kStart, 1);
  ASSERT_EQ(r.ifault, 0);
  EXPECT_EQ(fit.aiopt[27], 5);
  EXPECT_EQ(fit.aiopt[28], 1);
  EXPECT_EQ(fit.aiopt[29], 5);
  for (int32_t e = 2; e <= BodyModel::kNeq; ++e)
    EXPECT_NEAR(r.soln[e - 1], plain.soln[e - 1], 1e-9 * std::max(1.0, std::fabs(plain.soln[e - 1])));
  EXPECT_NEAR(r.loglik, plain.loglik, 1e-9 * std::fabs(plain.loglik));
}

// Small parts of the iteration body: the linear predictor of a design row,
// the weight sums per pattern and the partition of the workspace.
#include <gtest/gtest.h>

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

// Iterative solution of the equations: both methods against the direct
// solution of R (the equation-test models and R's solve() on small
// positive-definite systems), the method digit of option slot 5, the
// dependence check of the dense block, the degrees of freedom and the
// abort file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "equation_model.h"
#include "equations/equations.h"
#include "queue_view.h"
#include "temp_dir.h"

using eqtest::Case;
using eqtest::System;

namespace {

struct Result {
  std::vector<double> soln, yssqu;
  std::vector<int32_t> noeff;
  double rss = 0.0, resvar = 0.0;
  int32_t slot5 = 0, df = 0;
};

Result iterate(System& s, int32_t slot5, int32_t df = 1000) {
  Result r;
  const int32_t neq = s.neq;
  r.soln.assign(neq, -1.0);
  r.yssqu.assign(s.nfact + 1, 0.0);
  r.noeff.assign(s.nfact + 1, 0);
  std::vector<double> w17(neq), w18(neq), w19(neq), w20(neq);
  std::vector<int32_t> submds(s.nfact, 0);
  const int64_t room = neq;
  const int32_t submod = 0, debug = 0, unit = 19;
  r.slot5 = slot5;
  r.df = df;
  k7vslv_(s.ssp(), s.links(), nullptr, nullptr, s.neqd, s.LSSP, neq, s.nfact, s.nlfact.data(),
          s.eqtable.data(), nullptr, nullptr, r.yssqu.data(), r.noeff.data(), nullptr,
          r.soln.data(), w17.data(), w18.data(), w19.data(), w20.data(), room, r.resvar,
          r.slot5, r.df, s.tyfact.data(), submds.data(), submod, nullptr, debug, unit);
  r.rss = w18[0];
  return r;
}

const std::vector<Case>& models() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/equations_cases.txt");
  return all;
}

const std::vector<Case>& systems() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/iterative_cases.txt");
  return all;
}

double worst_error(const Result& r, const std::vector<double>& want) {
  double worst = 0.0;
  for (size_t e = 1; e < want.size(); ++e)
    worst = std::max(worst, std::fabs(r.soln[e] - want[e]) / std::max(1.0, std::fabs(want[e])));
  return worst;
}

bool has_line(const std::string& prefix) {
  for (const auto& q : queued())
    if (q.second.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

constexpr int32_t kPcg = 4, kGaussSeidel = 0;

}  // namespace

TEST(IterativeSolver, SmallPositiveDefiniteSystemsMatchSolve) {
  for (const Case& c : systems()) {
    for (int32_t method : {kPcg, kGaussSeidel}) {
      // Gauss-Seidel stops at a relative change of 1e-5, which holds the
      // solutions to 1e-8 only where it converges fast.
      if (method == kGaussSeidel && c.num("gs") != 1.0) continue;
      SCOPED_TRACE(c.name + " method " + std::to_string(method));
      System s = eqtest::exchange_system(c);
      Result r = iterate(s, method);
      EXPECT_LE(worst_error(r, c["soln"]), 1e-8);
      EXPECT_NEAR(r.rss, c.num("rss"), 1e-8 * std::fabs(c.num("rss")));
      // All terms are fixed: the degrees of freedom lose the kept equations.
      const int32_t dropped = c.name == "dependent_dense" ? 1 : 0;
      EXPECT_EQ(r.df, 1000 - (s.neq - 1 - dropped));
      EXPECT_NEAR(r.resvar, r.rss / r.df, 1e-12 * std::fabs(r.rss));
      EXPECT_EQ(s.eqtable[2 * (2 - 1)] == 0, dropped == 1) << "equation 2 dropped";
      EXPECT_EQ(r.noeff[0], s.nlfact[0] - dropped);
      double terms = 0.0;
      for (int32_t t = 0; t < s.nfact; ++t) terms += r.yssqu[t];
      EXPECT_NEAR(terms + r.rss, s.ssp()[0], 1e-9 * s.ssp()[0]);
    }
  }
}

TEST(IterativeSolver, ModelsComeCloseToTheDirectSolution) {
  // The equation-test models (solutions from R's dense solve) are not all
  // fast for Gauss-Seidel; both methods must still stop near the solution.
  for (const Case& c : models()) {
    if (c.num("has_logdet") != 1.0) continue;
    for (int32_t method : {kPcg, kGaussSeidel}) {
      SCOPED_TRACE(c.name + " method " + std::to_string(method));
      System s = eqtest::system_for(c);
      ASSERT_EQ(eqtest::form_case(c, s), 0);
      Result r = iterate(s, method);
      EXPECT_LE(worst_error(r, c["soln"]), method == kPcg ? 1e-4 : 2e-3);
      EXPECT_NEAR(r.rss, c.num("rss"), 1e-3 * c.num("rss"));
    }
  }
}

TEST(IterativeSolver, MethodDigitOfSlotFive) {
  struct Row {
    int32_t slot5;
    int32_t after;
    bool pcg;
    const char* factor;  // relaxation notice, "" for none
  };
  const Row rows[] = {{4, 4, true, ""},
                      {5, 5, false, "   with relaxation factor 1.5"},
                      {1004, 4, true, ""},
                      {10, 0, false, ""}};
  const Case& c = eqtest::find_case(systems(), "dominant_sparse");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.slot5);
    clear_queue();
    System s = eqtest::exchange_system(c);
    Result r = iterate(s, row.slot5);
    EXPECT_EQ(r.slot5, row.after);
    EXPECT_EQ(has_line(" Solving mixed model equations by PCG iteration method"), row.pcg);
    EXPECT_EQ(has_line(" Solving mixed model equations by Gauss Seidel iteration"), !row.pcg);
    EXPECT_EQ(has_line("   with relaxation factor"), *row.factor != 0);
    if (*row.factor) {
      EXPECT_TRUE(has_line(row.factor));
    }
    EXPECT_LE(worst_error(r, c["soln"]), 1e-8);
  }
}

TEST(IterativeSolver, NoDegreesOfFreedomOrNoRightHandSide) {
  const Case& c = eqtest::find_case(systems(), "dominant_dense");
  {
    // Degrees of freedom used up by the fixed equations: solutions 0, the
    // residual sum of squares y'y, and no division by them.
    System s = eqtest::exchange_system(c);
    Result r = iterate(s, kGaussSeidel, 5);
    EXPECT_LT(r.df, 1);
    for (int32_t e = 1; e <= s.neq; ++e) EXPECT_EQ(r.soln[e - 1], 0.0);
    EXPECT_EQ(r.rss, s.ssp()[0]);
    EXPECT_EQ(r.resvar, 0.0);
  }
  for (int32_t method : {kPcg, kGaussSeidel}) {
    // Every right-hand side 0: the solutions stay 0 and the iterations end
    // at once instead of running to their limit on a measure of 0/0.
    SCOPED_TRACE(method);
    clear_queue();
    System s = eqtest::exchange_system(c);
    for (int32_t e = 2; e <= s.neq; ++e) {
      if (e <= s.neqd)
        s.ssp()[e * (e - 1) / 2] = 0.0;
      else
        s.values()[e - s.neqd - 1] = 0.0;
    }
    Result r = iterate(s, method);
    for (int32_t e = 1; e <= s.neq; ++e) EXPECT_EQ(r.soln[e - 1], 0.0);
    EXPECT_EQ(r.rss, s.ssp()[0]);
    EXPECT_FALSE(has_line(" Round     10"));
  }
}

TEST(IterativeSolver, AbortFileOnlyInTheScratchDirectory) {
  const std::string saved = wv_scratch_directory();
  const UniqueTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  wv_set_scratch_directory(dir.path());
  const std::string path = wv_scratch_directory() + "/ABORTTAM.NOW";
  const Case& c = eqtest::find_case(models(), "ainv_type7");  // slow for Gauss-Seidel
  System s1 = eqtest::system_for(c), s2 = eqtest::system_for(c);
  ASSERT_EQ(eqtest::form_case(c, s1), 0);
  ASSERT_EQ(eqtest::form_case(c, s2), 0);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  clear_queue();
  Result stopped = iterate(s1, kGaussSeidel);
  EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr) << "the abort file is removed";
  EXPECT_FALSE(has_line(" Round"));  // stopped after the first sweep
  Result full = iterate(s2, kGaussSeidel);  // the second solve runs on
  EXPECT_GT(worst_error(stopped, c["soln"]), 10 * worst_error(full, c["soln"]));
  EXPECT_EQ(std::fopen("ABORTTAM.NOW", "r"), nullptr) << "nothing in the working directory";
  wv_set_scratch_directory(saved);
}

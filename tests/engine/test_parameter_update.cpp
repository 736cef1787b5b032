// The parameter update and its acceptance rules on hand-made AI matrices and
// scores: the Newton step and the inverse, links, singular rows, boundary
// codes, restraint with the conditional re-solve, step-size rules and the
// state kept between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "iteration/iteration.h"
#include "services/message_queue.h"

namespace {

const double R250 = static_cast<double>(15.811388f);

struct AccCase {
  const char* what;
  double gamma, delta, se, a, prev, pgam;
  int32_t t, c, link;
  double stepsz;
  double want;
  int32_t want_code;
};

TEST(Acceptance, RulesByType) {
  const AccCase cases[] = {
      {"variance grows at most by sqrt(250)", 1.0, 30.0, 1.0, 1.0, 1.0, 1.0, 1, 1, 0, 1.0, R250, 1},
      {"variance shrinks at most by sqrt(250)", 1.0, -0.99, 1.0, 1.0, 1.0, 1.0, 1, 1, 0, 1.0,
       1.0 / R250, 1},
      {"crossing zero, large against se", 0.5, -0.6, 0.1, 0.5, 0.5, 0.5, 1, 1, 0, 1.0, 0.5 / R250,
       1},
      {"crossing zero, small against se: held", 0.5, -0.6, 10.0, 0.5, 0.5, 0.6, 1, 1, 0, 1.0,
       0.5 / R250, 77},
      {"correlation capped two thirds to one", 0.9, 0.5, 1.0, 0.9, 0.5, 0.5, 3, 3, 0, 1.0,
       (0.9 + 2.0) / 3.0, 3},
      {"correlation step capped at 0.3", 0.9, -2.0, 1.0, 0.9, 0.5, 0.5, 3, 3, 0, 1.0, 0.6, 3},
      {"correlation accepted", 0.5, -1.2, 1.0, 0.5, 0.4, 0.4, 3, 3, 0, 1.0, 0.2, 3},
      {"correlation flips to the mirror", 0.1, -0.3, 1.0, 0.1, 0.2, 0.2, 3, 3, 0, 1.0, -0.1, 3},
      {"covariance crosses zero by 0.3 of its size", 2.0, -5.0, 1.0, 2.0, 2.0, 2.0, 4, 3, 0, 1.0,
       -static_cast<double>(0.3f) * 2.0, 3},
      {"type 5 near one", 0.9995, 0.01, 1.0, 0.9995, 0.9, 0.9, 5, 1, 0, 1.0,
       static_cast<double>(0.1f) * 0.9995 + 0.89990997616, 7},
      {"unconstrained negative, half step floored", -0.5, -0.6, 1.0, -0.5, -0.5, -0.5, 1, 3, 0,
       1.0, -0.8, 3},
      {"unconstrained below -0.99", -1.5, -1.0, 1.0, -1.5, -1.5, -1.5, 1, 3, 0, 1.0,
       std::max(-1.5 + static_cast<double>(0.7f) * -1.0, -15.0), 3},
      {"zero value takes a third of the step", 0.0, 0.3, 1.0, 0.0, 0.0, 0.0, 1, 3, 0, 1.0, 0.1, 3},
      {"parameter of a linear constraint takes the step", 1.0, 30.0, 1.0, 1.0, 1.0, 1.0, 1, 1, -2,
       1.0, 31.0, 1},
  };
  for (const AccCase& k : cases) {
    SCOPED_TRACE(k.what);
    double stepsz = k.stepsz, rmax = 0.0;
    const StepDecision d = k7vacc_(k.gamma, k.delta, k.se, k.a, k.prev, k.pgam, k.t, k.c, k.link,
                                   nullptr, stepsz, rmax);
    EXPECT_NEAR(d.value, k.want, 1e-12);
    EXPECT_EQ(d.code, k.want_code);
  }
}

TEST(Acceptance, VarianceFullyShrunkGoesToItsBoundary) {
  // The previous iteration already shrank the value by the full factor.
  const double a = 1e-6 * 0.5, pg = a * R250;
  double stepsz = 1.0, rmax = 0.0;
  const StepDecision d = k7vacc_(a, -1.0, 10.0, a, pg, pg, 1, 1, 0, nullptr, stepsz, rmax);
  EXPECT_EQ(d.code, 7);
  EXPECT_TRUE(d.hold_start);
  EXPECT_NEAR(d.value, a / R250, 1e-20);
}

// One update call on a hand-made problem: n parameters, all in the AI matrix
// in parameter order, nothing fixed.
struct Problem {
  int32_t n;
  std::vector<double> gamma, pgamma, ai, scores;
  std::vector<int32_t> tgamma, rgmstr, gequal;
  std::vector<double> gmcon;
  double stepsz = 1.0, dL = 0.0;
  int32_t nit = 1, iexcl = 0, pxem = 0;
  // Variance structures (16 words each) and the random terms' codes.
  int32_t nstruc = 0;
  std::vector<int32_t> struc = std::vector<int32_t>(16, 0), tyfact, nlfact;
  // Results.
  std::vector<double> aiin, swork;
  std::vector<int32_t> slots = std::vector<int32_t>(4, 0);
  int32_t pcmax = 0, nrestr = 0, ifault = 0;
  double parcount = 0.0;

  explicit Problem(int32_t n_) : n(n_) {
    gamma.assign(n, 1.0);
    pgamma.assign(n, 1.0);
    ai.assign(n * (n + 1) / 2, 0.0);
    scores.assign(n, 0.0);
    tgamma.assign(n, 1);
    rgmstr.assign(n, 1);
    gequal.assign(n, 0);
    gmcon.assign(n + 1, 0.0);
  }
  double& A(int i, int j) {
    if (j > i) std::swap(i, j);
    return ai[i * (i - 1) / 2 + j - 1];
  }
  void run() {
    std::vector<int32_t> airow(2 * n);
    for (int k = 1; k <= n; ++k) {
      airow[2 * (k - 1)] = k;
      airow[2 * (k - 1) + 1] = k;
    }
    const int64_t np = int64_t(n) * (n + 1) / 2;
    aiin.assign(np, 0.0);
    std::vector<double> aiwork(np), aisave(np), gstart(n), gentry(n), tolwork(2 * n + 2),
        strwork(std::max(nstruc, 1));
    swork.assign(n, 0.0);
    int32_t slot10 = 0;
    const int32_t zero = 0, lstruc = 16, nvsfcnt = 0, one = 1;
    const int32_t nfact = static_cast<int32_t>(tyfact.size());
    const double s2 = 1.0;
    k7vupd_(gamma.data(), n, airow.data(), n, ai.data(), aiin.data(), nullptr, aiwork.data(),
            aisave.data(), swork.data(), scores.data(), nullptr, nstruc, struc.data(), lstruc,
            zero, slot10, pxem, slots.data(), dL, strwork.data(), one, nullptr, one, zero,
            nullptr, nullptr, nullptr, nullptr, zero, zero, nlfact.data(), nfact, tyfact.data(),
            parcount, nvsfcnt, gstart.data(), gentry.data(), tolwork.data(), s2, pgamma.data(),
            tgamma.data(), rgmstr.data(), gequal.data(), gmcon.data(), n, zero, nullptr, zero,
            stepsz, zero, zero, pcmax, iexcl, nrestr, nit, ifault, zero, one);
  }
};

TEST(ParameterUpdate, NewtonStepAndInverse) {
  k7vupd_reset_();
  Problem p(2);
  p.A(1, 1) = 4.0;
  p.A(2, 1) = 1.0;
  p.A(2, 2) = 3.0;
  p.scores = {0.2, 0.1};
  p.run();
  // A^-1 = [3 -1; -1 4] / 11; step = A^-1 s.
  EXPECT_NEAR(p.gamma[0], 1.0 + (3 * 0.2 - 0.1) / 11.0, 1e-14);
  EXPECT_NEAR(p.gamma[1], 1.0 + (-0.2 + 4 * 0.1) / 11.0, 1e-14);
  EXPECT_NEAR(p.A(1, 1), 3.0 / 11.0, 1e-14);
  EXPECT_NEAR(p.A(2, 1), -1.0 / 11.0, 1e-14);
  EXPECT_NEAR(p.A(2, 2), 4.0 / 11.0, 1e-14);
  EXPECT_EQ(p.aiin[0], 4.0);
  EXPECT_NEAR(p.swork[0], (3 * 0.2 - 0.1) / 11.0, 1e-14);
  EXPECT_EQ(p.pgamma[0], 1.0);  // the values the call started from
  EXPECT_EQ(p.slots[1], 1000);
  EXPECT_EQ(p.ifault, 0);
  EXPECT_EQ(p.parcount, 2.0);
}

TEST(ParameterUpdate, ZeroScoresGiveNoStep) {
  k7vupd_reset_();
  Problem p(3);
  p.gamma = {0.7, 2.5, 1.3};
  p.A(1, 1) = 5.0;
  p.A(2, 2) = 2.0;
  p.A(3, 3) = 7.0;
  p.A(3, 1) = 1.5;
  p.A(2, 1) = -0.5;
  p.run();
  EXPECT_EQ(p.gamma, (std::vector<double>{0.7, 2.5, 1.3}));
  EXPECT_EQ(p.pcmax, 0);
  EXPECT_EQ(p.nrestr, 0);
}

TEST(ParameterUpdate, ExcludedParameterKeepsItsValue) {
  k7vupd_reset_();
  Problem p(2);
  p.A(1, 1) = 4.0;
  p.A(2, 1) = 1.0;
  p.A(2, 2) = 3.0;
  p.scores = {0.2, 0.0};
  p.iexcl = 2;
  p.run();
  EXPECT_EQ(p.gamma[1], 1.0);
  EXPECT_NEAR(p.gamma[0], 1.0 + 3 * 0.2 / 11.0, 1e-14);
}

TEST(ParameterUpdate, LinkedPairAndLeaderLinkedToItself) {
  k7vupd_reset_();
  Problem p(2);
  // Parameter 2 linked to 1 with factor 2; parameter 1 is the leader of the
  // group, linked to itself with factor 3 (as the set-up records it).
  p.gamma = {1.0, 2.0};
  p.gequal = {1, 1};
  p.gmcon = {3.0, 2.0, 0.0};
  p.A(1, 1) = 2.0;
  p.A(2, 1) = 0.5;
  p.A(2, 2) = 1.0;
  p.scores = {0.0, 0.0};
  p.run();
  EXPECT_EQ(p.gamma[0], 1.0);  // the leader keeps its value
  EXPECT_EQ(p.gamma[1], 2.0);
  EXPECT_EQ(p.rgmstr[1], 5);
  // Reduced AI: 2 + 4 x 1 + 2 x 2 x 0.5 = 8; inverse 1/8.
  EXPECT_NEAR(p.A(1, 1), 1.0 / 8.0, 1e-15);
  EXPECT_NEAR(p.A(2, 1), 2.0 / 8.0, 1e-15);
  EXPECT_NEAR(p.A(2, 2), 4.0 / 8.0, 1e-15);
}

TEST(ParameterUpdate, IdenticalRowsMakeTheLaterSingular) {
  k7vupd_reset_();
  Problem p(2);
  p.A(1, 1) = 2.0;
  p.A(2, 1) = 2.0;
  p.A(2, 2) = 2.0;
  p.scores = {0.1, 0.1};
  p.run();
  EXPECT_EQ(p.rgmstr[1], 6);
  EXPECT_EQ(p.ifault, -1);
  EXPECT_EQ(p.slots[0], 1);  // option slot 36 counts it
  EXPECT_EQ(p.gamma[1], 1.0);
}

TEST(ParameterUpdate, TinyPositiveValueGoesToBoundaryBeforeTheStep) {
  k7vupd_reset_();
  Problem p(1);
  p.gamma = {5e-10};
  p.pgamma = {1e-3};
  p.A(1, 1) = 1.0;
  p.scores = {1.0};
  p.nit = 2;
  p.dL = 1.0;
  p.run();
  EXPECT_EQ(p.rgmstr[0], 7);
  EXPECT_EQ(p.gamma[0], 5e-10);
}

TEST(ParameterUpdate, RestrainedStepAndConditionalResolve) {
  k7vupd_reset_();
  Problem p(2);
  p.A(1, 1) = 1.0;
  p.A(2, 2) = 1.0;
  p.A(2, 1) = 0.5;
  p.scores = {40.0, 20.0};
  p.run();
  // The first parameter is restrained to sqrt(250); the second is solved
  // again given that change: its score drops by 0.5 x (sqrt(250) - 1).
  EXPECT_NEAR(p.gamma[0], R250, 1e-12);
  EXPECT_EQ(p.rgmstr[0], 51);
  EXPECT_NEAR(p.gamma[1], 1.0 + 20.0 - 0.5 * (R250 - 1.0), 1e-12);
  EXPECT_EQ(p.nrestr, 1);
}

TEST(ParameterUpdate, StepSizeRulesAndStateReset) {
  k7vupd_reset_();
  Problem p(1);
  p.A(1, 1) = 1.0;
  p.scores = {0.1};
  p.stepsz = 2.0;
  p.run();
  EXPECT_NEAR(p.gamma[0], 1.0 + 0.05, 1e-14);  // step halved
  EXPECT_EQ(p.slots[1], 500);
  EXPECT_NEAR(p.stepsz, 1.0 / std::sqrt(0.5), 1e-14);
  EXPECT_NEAR(k7vupd_prevstepsz_(), 2.0, 0.0);
  k7vupd_reset_();
  EXPECT_EQ(k7vupd_prevstepsz_(), 0.0);
}

TEST(ParameterUpdate, LogLikelihoodDropShortensTheStep) {
  k7vupd_reset_();
  Problem p(1);
  p.A(1, 1) = 1.0;
  p.scores = {0.1};
  p.nit = 3;
  p.dL = -6.0;
  p.slots[3] = 1;
  p.run();
  EXPECT_NEAR(p.gamma[0], 1.0 + 0.1 * 0.5, 1e-14);  // step size min(0.6 x 1, 0.5)
  EXPECT_EQ(p.slots[3], 6);  // IF% + 5
}

TEST(ParameterUpdate, RangeStepThatReversesGoesToTheSecantRoot) {
  // A finite range (type 8) is first proposed +0.5 at 1; at 1.5 the second
  // proposal either reverses (-0.25: the secant of the two proposals is zero
  // at 1 + 0.5 x 0.5 / 0.75, where the step goes) or does not (+0.25: the
  // full step).  A variance (type 1) takes its full steps either way.
  struct Case {
    int32_t type;
    double second, want;
  };
  const Case cases[] = {{8, -0.25, 1.0 + 0.5 * 0.5 / 0.75},
                        {8, 0.25, 1.75},
                        {1, -0.25, 1.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", second score " << c.second);
    k7vupd_reset_();
    Problem p(1);
    p.tgamma = {c.type};
    p.A(1, 1) = 1.0;
    p.scores = {0.5};
    p.run();
    ASSERT_EQ(p.gamma[0], 1.5);
    ASSERT_EQ(p.pgamma[0], 1.0);  // the value the first proposal was made at
    p.nit = 3;
    p.dL = 1.0;
    p.A(1, 1) = 1.0;
    p.scores = {c.second};
    p.run();
    EXPECT_NEAR(p.gamma[0], c.want, 1e-14);
  }
}

TEST(ParameterUpdate, SwingingCorrelationIsCentredWhateverItsSign) {
  // At an even iteration with full steps, a parameter that came down from P
  // to c and is proposed beyond c again by more than it came (X) goes to the
  // middle (c + X) / 2.  A negative correlation swings about its optimum as
  // a positive one does, mirrored; a negative covariance keeps its step.
  struct Case {
    const char* what;
    int32_t type, code;
    double sign, want;
  };
  const Case cases[] = {{"positive correlation", 3, 3, 1.0, 0.1175},
                        {"negative correlation", 3, 3, -1.0, -0.1175},
                        {"negative covariance", 4, 3, -1.0, -0.125}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k7vupd_reset_();
    Problem first(1);  // iteration 1 at full step: the previous step size becomes 1
    first.A(1, 1) = 1.0;
    first.run();
    ASSERT_EQ(k7vupd_prevstepsz_(), 1.0);
    Problem p(1);
    p.tgamma = {k.type};
    p.rgmstr = {k.code};
    p.gamma = {k.sign * 0.11};
    p.pgamma = {k.sign * 0.12};
    p.A(1, 1) = 1.0;
    p.scores = {k.sign * 0.015};  // proposes sign x 0.125
    p.nit = 2;
    p.dL = 1.0;
    p.run();
    EXPECT_NEAR(p.gamma[0], k.want, 1e-14);
  }
}

// One unstructured 2 x 2 matrix (parameters 1 to 3, covariance unconstrained)
// crossed with the identity of four levels: the structures and the term.
void us_by_four(Problem& p) {
  p.nstruc = 2;
  p.struc.assign(32, 0);
  p.struc[0] = 2, p.struc[1] = 3, p.struc[2] = 9, p.struc[3] = 1;  // US 2 x 2
  p.struc[16] = 4;                                                  // identity of 4
  p.tyfact = {20001};
  p.nlfact = {8};
  p.gamma = {1.0, 0.2, 1.0};
  p.pgamma = p.gamma;
  p.tgamma = {1, 4, 1};
  p.rgmstr = {1, 3, 1};
  p.A(1, 1) = p.A(2, 2) = p.A(3, 3) = 10.0;
  p.scores = {0.1, 0.05, 0.1};
}

TEST(ParameterUpdate, ForcedEmIsNotRepeatedInARepeatedPass) {
  k7vupd_reset_();
  Problem p(3);
  us_by_four(p);
  // pxem 20: the single EM step from the scores forced at iterations 1 and 2.
  p.pxem = 20;
  p.nit = 2;
  p.dL = 1.0;
  p.run();
  // G + G S G / 4, S the scores with the diagonal doubled; marked by +50.
  const double g[2][2] = {{1.0, 0.2}, {0.2, 1.0}}, S[2][2] = {{0.2, 0.05}, {0.05, 0.2}};
  auto em = [&](int i, int j) {
    double v = 0.0;
    for (int k = 0; k < 2; ++k)
      for (int l = 0; l < 2; ++l) v += g[i][k] * S[k][l] * g[l][j];
    return g[i][j] + v / 4.0;
  };
  EXPECT_NEAR(p.gamma[0], em(0, 0), 1e-14);
  EXPECT_NEAR(p.gamma[1], em(1, 0), 1e-14);
  EXPECT_NEAR(p.gamma[2], em(1, 1), 1e-14);
  EXPECT_EQ(p.rgmstr, (std::vector<int32_t>{51, 53, 51}));

  // The same iteration again (after a fall of the log-likelihood), from
  // values moved back and codes as the evaluation leaves them: the positive
  // definite matrix takes its Newton step, the EM is not forced again.
  p.gamma = {1.0, 0.2, 1.0};
  p.rgmstr = {1, 3, 1};
  p.ai.assign(6, 0.0);
  p.A(1, 1) = p.A(2, 2) = p.A(3, 3) = 10.0;
  p.scores = {0.1, 0.05, 0.1};
  p.dL = -1.0;
  p.run();
  EXPECT_EQ(p.rgmstr, (std::vector<int32_t>{1, 3, 1}));
  const double m = std::min(0.6, 0.5);  // the step size after the fall
  EXPECT_NEAR(p.gamma[0], 1.0 + m * 0.01, 1e-14);
  EXPECT_NEAR(p.gamma[1], 0.2 + m * 0.005, 1e-14);
  EXPECT_NEAR(p.gamma[2], 1.0 + m * 0.01, 1e-14);
}

TEST(ParameterUpdate, ForcedEmLeavesAMatrixWithAHeldParameterAlone) {
  // A covariance fixed (4) or linked (5): the forced EM would move it, so
  // the matrix keeps the Newton step of its free parameters.
  for (int32_t held : {4, 5}) {
    SCOPED_TRACE(testing::Message() << "code " << held);
    k7vupd_reset_();
    Problem p(3);
    us_by_four(p);
    p.rgmstr[1] = held;
    p.pxem = 20;
    p.nit = 2;
    p.dL = 1.0;
    p.run();
    EXPECT_EQ(p.rgmstr, (std::vector<int32_t>{1, held, 1}));
    EXPECT_EQ(p.gamma[1], 0.2);
    EXPECT_NEAR(p.gamma[0], 1.0 + 0.1 / 10.0, 1e-14);
    EXPECT_NEAR(p.gamma[2], 1.0 + 0.1 / 10.0, 1e-14);
  }
}

// A linear constraint (B, C) = (1, 1)' s on the first two of three
// parameters: header after the link factors, M' and P = (M'M)^-1 M'.
void one_shared(Problem& p, double start) {
  p.gequal = {-1, -1, 0};
  p.gmcon = {0, 0, 0, 1002, 1, 1, 0.5, 0.5};
  p.gamma = {start, start, 1.0};
  p.pgamma = p.gamma;
}

TEST(ParameterUpdate, LinearConstraintStepsTheSharedParameter) {
  k7vupd_reset_();
  Problem p(3);
  one_shared(p, 2.0);
  p.A(1, 1) = 4.0, p.A(2, 2) = 4.0, p.A(3, 3) = 1.0, p.A(2, 1) = 0.5;
  p.scores = {0.1, 0.2, 0.0};
  p.run();
  // Reduced: score M's = 0.3, AI M'AM = 4 + 4 + 2 x 0.5 = 9.
  EXPECT_NEAR(p.gamma[0], 2.0 + 0.3 / 9.0, 1e-14);
  EXPECT_NEAR(p.gamma[1], p.gamma[0], 1e-14);  // the dropped row is M sigma_n
  EXPECT_EQ(p.rgmstr[1], 5);
  EXPECT_EQ(p.gamma[2], 1.0);
  // The inverse AI matrix in the full form: M (1/9) M'.
  EXPECT_NEAR(p.A(1, 1), 1.0 / 9.0, 1e-14);
  EXPECT_NEAR(p.A(2, 1), 1.0 / 9.0, 1e-14);
  EXPECT_NEAR(p.A(2, 2), 1.0 / 9.0, 1e-14);
}

TEST(ParameterUpdate, LinearConstraintAtItsBoundaryIsFrozen) {
  k7vupd_reset_();
  Problem p(3);
  one_shared(p, 0.999);
  p.tgamma = {3, 3, 1};  // correlations near one, pushed beyond it
  p.A(1, 1) = 1.0, p.A(2, 2) = 1.0, p.A(3, 3) = 1.0;
  p.scores = {0.4, 0.4, 0.0};
  const int64_t before = k7vmsgraised_(3);
  p.run();
  // Restrained to min(|old| + 0.25, (|old| + 2) / 3) = 0.99967, a change
  // below 0.5 %: every modelled parameter is held at the boundary.
  EXPECT_NEAR(p.gamma[0], (0.999 + 2.0) / 3.0, 1e-12);
  EXPECT_NEAR(p.gamma[1], p.gamma[0], 1e-14);
  EXPECT_EQ(p.rgmstr[0], 7);
  EXPECT_EQ(p.rgmstr[1], 7);
  EXPECT_EQ(p.nrestr, 2);
  EXPECT_GE(k7vmsgraised_(3) - before, 8);  // the restraint and the seven lines
  bool own_advice = false, named = false;
  for (int k = 0; k < MessageQueue::kSlots; ++k) {
    const std::string t(k7vxer_.text[k], MessageQueue::kWidth);
    own_advice = own_advice || t.find("Refit with the restrained parameters fixed") == 0;
    named = named || t.find("Please ask") != std::string::npos;
  }
  EXPECT_TRUE(own_advice);
  EXPECT_FALSE(named);
}

}  // namespace

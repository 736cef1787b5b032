#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "iteration/iteration.h"
#include "test_hooks.h"

namespace {

double logit(double p) { return std::log(p / (1 - p)); }

// Start-up of one trait: link settled, start value and count flag.
TEST(GlmStartUp, LinksStartValuesAndCountFlag) {
  struct Case {
    int family, link_in;
    double mean, total;
    int link_out;
    double start;
    int count;
  };
  const Case cases[] = {
      {2, 2, 0.99, 1, 2, logit(0.6 * 0.99 + 0.2), 0},     // a proportion
      {2, 2, 0.995, 10, 2, logit(0.6 * 0.0995 + 0.2), -1},  // a count of 10
      {2, 3, 0.5, 1, 3, logit(0.5) / 3.3, 0},               // probit: logit / 3.3
      {2, 4, 0.5, 1, 4, std::log(-std::log(0.5)), 0},
      {3, 5, 0.0, 1, 5, std::log(0.1), 0},  // Poisson mean 0 starts from 0.1
      {3, 6, 0.0, 1, 6, std::sqrt(0.1), 0},
      {3, 2, 4.0, 1, 5, std::log(4.0), 0},  // logit is no Poisson link
      {4, 2, 2.0, 1, 7, 0.5, 0},            // Gamma default: inverse
      {5, 6, 3.0, 1, 17, 0.25, 0},          // negative binomial default: INR
      {5, 15, 2.0, 1, 15, -std::log(1.5), 0},
      {9, 2, 1.0, 1, 2, 0.0, 0},            // multinomial mean 1 starts from 0.5
      {1, 3, 2.0, 1, 5, std::log(2.0), 0},  // normal default: log
      {7, 3, 2.5, 1, 3, 2.5, 0},            // unknown family: left alone
  };
  for (const Case& c : cases) {
    int32_t link = c.link_in, count = 0, print = 0, points = 0;
    double start = 0, disp = 1, phi = 1;
    initql_(c.family, link, c.mean, c.total, start, print, disp, phi, points, count);
    EXPECT_EQ(link, c.link_out) << c.family << "/" << c.link_in;
    EXPECT_NEAR(start, c.start, 1e-12) << c.family << "/" << c.link_in;
    EXPECT_EQ(count, c.count) << c.family << "/" << c.link_in;
  }
}

// The links of a probability, binomial and cumulative multinomial alike:
// start value on the link scale and the family's description.
TEST(GlmStartUp, ProbabilityLinks) {
  struct Case {
    int family, link_in, link_out;
    double mean, start;
    const char* desc;
  };
  const double b = 0.6 * 0.3 + 0.2;  // binomial start from a mean of 0.3
  const Case cases[] = {
      {2, 1, 1, 0.3, b, "Binomial; Identity Mu=P=XB"},
      {2, 3, 3, 0.3, logit(b) / 3.3, "Binomial; Probit Mu=P=Normal Integral(XB)"},
      {2, 4, 4, 0.3, std::log(-std::log(1.0 - b)), "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))"},
      {2, 5, 2, 0.3, logit(b), "Binomial; Logit  Mu=P=1/(1+exp(-XB))"},
      {9, 1, 1, 0.3, 0.3, "Cum. Multinomial; Identity P=XB"},
      {9, 3, 3, 0.3, logit(0.3) / 3.3, "Cum. Multinomial; Probit P=Normal Integral(XB)"},
      {9, 4, 4, 0.3, std::log(-std::log(0.7)), "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))"},
      {9, 4, 4, 1.5, std::log(-std::log(0.5)), "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))"},
      {9, 0, 2, 0.3, logit(0.3), "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"},
  };
  for (const Case& c : cases) {
    int32_t link = c.link_in, count = 0, print = 0, points = 0;
    double start = 0, disp = 1, phi = 1;
    initql_(c.family, link, c.mean, 1.0, start, print, disp, phi, points, count);
    EXPECT_EQ(link, c.link_out) << c.family << "/" << c.link_in;
    EXPECT_NEAR(start, c.start, 1e-12) << c.family << "/" << c.link_in;
    EXPECT_STREQ(initql_description_(), c.desc);
  }
}

TEST(GlmStartUp, DescriptionAndNotes) {
  struct Case {
    int family, link;
    double disp;
    const char* text;
  };
  const Case cases[] = {
      {3, 5, 1.0004,
       "Poisson; Log   Mu=exp(XB) V=Mu; \n"
       "Note: The LogLik value is unsuitable for comparing GLM models\n\n"},
      {2, 2, 1.0006,
       "Binomial; Logit  Mu=P=1/(1+exp(-XB));                  V=Mu(1-Mu)/N\n"
       "Using Overdispersion factor of 1.000600\n"
       "Note: The LogLik value is unsuitable for comparing GLM models\n\n"},
      {8, 1, 0.05,
       "Normal; Identity; \n"
       "Using Overdispersion factor of 0.100000\n"
       "Note: The LogLik value is unsuitable for comparing GLM models\n\n"},
  };
  for (const Case& c : cases) {
    test_hooks::reset();
    int32_t link = c.link, count = 0, print = 1, points = 0;
    double start = 0, disp = c.disp, phi = 1;
    initql_(c.family, link, 0.5, 1.0, start, print, disp, phi, points, count);
    EXPECT_EQ(test_hooks::console(), c.text);
  }
  // Without printing the dispersion is left as it is.
  int32_t link = 2, count = 0, print = 0, points = 0;
  double start = 0, disp = 0.05, phi = 1;
  initql_(2, link, 0.5, 1.0, start, print, disp, phi, points, count);
  EXPECT_EQ(disp, 0.05);
}

// One linear predictor through the family routine.
struct Step {
  double eta, mu, dmud, yobs, weight, deviance;
  int nlow, nhigh;
};
Step run(int family, int link, double eta, double y, double N = 1.0, double phi = 1.0) {
  glmmcm_ = GlmmCommon();
  glmmcm_.MUFLOOR = 0.01;
  glmmcm_.yOBS = y;
  glmmcm_.WT = N;
  double wt[2] = {0, 0}, dev = 0.0;
  aiglms_(family, link, eta, wt, 1, 1, 1, 1.0, dev, phi, 0.0, 0);
  return {eta, glmmcm_.mu, glmmcm_.DMUD, glmmcm_.yOBS, wt[0], dev, glmmcm_.NLOW, glmmcm_.NHIGH};
}

TEST(GlmFamilies, BoundsOfTheLinks) {
  Step s = run(2, 3, -6.0, 0.0);  // probit below -5
  EXPECT_EQ(s.eta, -5.0);
  EXPECT_EQ(s.nlow, 1);
  EXPECT_EQ(glmmcm_.SUMLOW, -6.0);
  EXPECT_EQ(s.mu, 1e-4);
  EXPECT_EQ(s.yobs, 1e-4);
  EXPECT_EQ(s.deviance, 0.0);
  s = run(2, 2, 12.0, 1.0);  // logit above 10: limited, not counted
  EXPECT_EQ(s.eta, 10.0);
  EXPECT_EQ(s.mu, 0.99995);
  EXPECT_EQ(s.nhigh, 0);
  s = run(3, 5, 16.0, 3.0);  // Poisson log: counted, eta and mean at the bound
  EXPECT_EQ(s.eta, 15.0);
  EXPECT_EQ(s.mu, 3269017.3724721107);
  EXPECT_EQ(s.nhigh, 1);
  EXPECT_EQ(glmmcm_.SUMHIGH, 16.0);
  s = run(3, 5, -16.0, 3.0);  // below: eta kept, the mean at its floor
  EXPECT_EQ(s.eta, -16.0);
  EXPECT_EQ(s.mu, glmmcm_.MUFLOOR);
  EXPECT_EQ(s.nlow, 1);
  // A count at the smallest double: y/mu underflows, its deviance does not.
  s = run(3, 5, 2.0, 4.9e-324);
  EXPECT_TRUE(std::isfinite(s.deviance));
  EXPECT_NEAR(s.deviance, std::exp(2.0), 1e-12);
  s = run(4, 7, 0.0, 1.0);  // Gamma inverse at 0
  EXPECT_EQ(s.mu, 10000.0);
  EXPECT_EQ(s.nlow, 1);
  s = run(5, 15, std::log(2.0 / 3.0), 1.0);  // LNR
  EXPECT_NEAR(s.mu, 2.0, 1e-14);
  // INR, LNR and binomial identity keep their means positive and finite.
  const struct {
    int family, link;
    double eta;
  } out_of_range[] = {{5, 17, -0.5}, {5, 17, 0.0}, {5, 17, 1.0}, {5, 17, 3.0}, {5, 15, 0.0},
                      {5, 15, 1.0}, {5, 15, -30.0}, {2, 1, -0.5}, {2, 1, 0.0}, {2, 1, 1.0}};
  for (const auto& c : out_of_range) {
    s = run(c.family, c.link, c.eta, c.family == 2 ? 0.5 : 2.0, 1.0, 2.0);
    EXPECT_TRUE(s.mu > 0 && std::isfinite(s.mu) && std::isfinite(s.weight) && s.weight > 0)
        << c.link << " " << c.eta;
    if (c.family == 2) {
      EXPECT_LT(s.mu, 1.0);
    }
    EXPECT_EQ(s.nlow + s.nhigh, 1) << c.link << " " << c.eta;
  }
}

// Weight and half deviance of every family against their formulas, with a
// total N of 3: the deviance rows carry N as the weights do.
TEST(GlmFamilies, WeightsAndDevianceCarryTheTotal) {
  const double N = 3.0, y = 2.0, phi = 1.5;
  struct Case {
    int family, link;
    double eta, mu, weight, dev;
  };
  const double m = std::exp(0.4);
  const Case cases[] = {
      {1, 5, 0.4, m, N * m * m, N * (y - m) * (y - m) / 2},
      {3, 5, 0.4, m, N * m, N * (m - y + y * std::log(y / m))},
      {5, 5, 0.4, m, N * m * m * phi / (m * (m + phi)),
       N * (y * std::log(y / m) + (y + phi) * std::log((m + phi) / (y + phi)))},
      {4, 5, 0.4, m, N * phi, phi * N * ((y - m) / m - std::log(y / m))},
  };
  for (const Case& c : cases) {
    Step s = run(c.family, c.link, c.eta, y, N, phi);
    EXPECT_NEAR(s.mu, c.mu, 1e-14);
    EXPECT_NEAR(s.weight, c.weight, 1e-12) << c.family;
    EXPECT_NEAR(s.deviance, c.dev, 1e-12) << c.family;
  }
  // A missing response still gets its weight but adds no deviance.
  Step s = run(3, 5, 0.4, -1e-37, N);
  EXPECT_NEAR(s.weight, N * m, 1e-12);
  EXPECT_EQ(s.deviance, 0.0);
}

// Cumulative multinomial: thresholds kept increasing, and the record's
// tridiagonal weight matrix from the category probabilities.
TEST(GlmFamilies, ThresholdsAndTheirWeightMatrix) {
  glmmcm_ = GlmmCommon();
  glmmcm_.WT = 1.0;
  double wt[6] = {};
  double dev = 0.0;
  const double etas[3] = {0.5, 0.3, 1.0};
  const double y[3] = {0.0, 1.0, 0.0};  // the record is in category 2
  double out[3];
  double cum[3];
  for (int k = 1; k <= 3; ++k) {
    double eta = etas[k - 1];
    glmmcm_.yOBS = y[k - 1];
    aiglms_(9, 2, eta, wt, 2, k, 3, 1.0, dev, 1.0, 0.0, 0);
    out[k - 1] = eta;
    cum[k - 1] = glmmcm_.yOBS;
  }
  EXPECT_EQ(out[1], 0.51);  // 0.3 raised to the previous threshold + 0.01
  EXPECT_EQ(cum[0], 0.0);
  EXPECT_EQ(cum[1], 1.0);
  EXPECT_EQ(cum[2], 1.0);
  const double P[3] = {1 / (1 + std::exp(-0.5)), 1 / (1 + std::exp(-0.51)), 1 / (1 + std::exp(-1.0))};
  const double p[4] = {P[0], P[1] - P[0], P[2] - P[1], 1 - P[2]};
  EXPECT_NEAR(dev, std::log(1.0 / p[1]), 1e-12);
  for (int j = 0; j < 3; ++j) {
    const double d = P[j] * (1 - P[j]);
    EXPECT_NEAR(wt[2 * j], d * d * (p[j] + p[j + 1]) / (p[j] * p[j + 1]), 1e-12) << j;
    if (j < 2) {
      const double dn = P[j + 1] * (1 - P[j + 1]);
      EXPECT_NEAR(wt[2 * j + 1], -d * dn / p[j + 1], 1e-12) << j;
    }
  }
  EXPECT_EQ(wt[5], 0.0);
}

// The GLM step on records of K thresholds from one ordinal column: tables
// sized to the model (here beyond 20 levels), working variates and weights
// of every row finite.
TEST(GlmStep, OrdinalColumnWithManyThresholds) {
  const int K = 25, records = 3;
  const int nrow = K * records;
  test_hooks::reset();
  test_hooks::records() = {{3.0}, {1.0}, {26.0}};  // one data column: the category
  std::vector<double> yxz(3 * nrow, 0.0);
  std::vector<int32_t> kyxz(3 * nrow, 0), keyd(nrow), keyn(nrow);
  for (int r = 0; r < nrow; ++r) {
    keyd[r] = 3 * r;
    keyn[r] = r + 1;
    kyxz[3 * r] = 1;
    kyxz[3 * r + 1] = 2 + r % K;  // threshold equation
    yxz[3 * r + 1] = 1.0;
  }
  std::vector<double> wts(2 * nrow, 0.0), soln(K + 1, 0.0), dvec(4, 0.0), x(4, 0.0);
  for (int k = 1; k <= K; ++k) soln[k] = -2.0 + 0.15 * k;
  const int32_t inter[8] = {0, 0, 0, 0, -8, 0, 0, 0};
  const int32_t nlev[2] = {1, 0}, plusnn[3] = {1, 0, 0};
  const double summry[4] = {1.0, 10.0, 26.0, 3.0};
  int32_t ldta = 0, lbin = 1, mrow = records, nycol = 1, nyfac = 1, thr = K, ntrt = K, wtcol = 0;
  int32_t kwtcol = 2, offsetcol = 0, censorcol = 0, neqd = K + 1, neq = K + 1, debug = 0, unit = 0;
  int32_t distbn = 9, link = 2, btotal = 0, nerr = 0;
  double deviance = 0, trues2 = 0, disp = 1, phi = 1;
  aiglmm_reset_();
  for (int32_t counter : {1, 2}) {
    aiglmm_(x.data(), &ldta, dvec.data(), lbin, mrow, nycol, nyfac, plusnn, thr, nrow, ntrt, ntrt,
            wtcol, yxz.data(), kyxz.data(), keyd.data(), keyn.data(), wts.data(), kwtcol,
            offsetcol, nullptr, censorcol, soln.data(), neqd, neq, counter, distbn, link,
            deviance, trues2, disp, nullptr, phi, btotal, summry, inter, nlev, debug, unit, nerr);
    EXPECT_EQ(nerr, 0) << test_hooks::console();
    EXPECT_TRUE(std::isfinite(deviance) && deviance < 0);
    for (int r = 0; r < nrow; ++r) {
      EXPECT_TRUE(std::isfinite(yxz[3 * r])) << r;
      EXPECT_GT(wts[2 * r], 0.0) << r;
    }
  }
  // A category outside 1..K+1 is refused at the first GLM iteration.
  test_hooks::records()[1] = {27.0};
  aiglmm_reset_();
  int32_t one = 1;
  aiglmm_(x.data(), &ldta, dvec.data(), lbin, mrow, nycol, nyfac, plusnn, thr, nrow, ntrt, ntrt,
          wtcol, yxz.data(), kyxz.data(), keyd.data(), keyn.data(), wts.data(), kwtcol, offsetcol,
          nullptr, censorcol, soln.data(), neqd, neq, one, distbn, link, deviance, trues2, disp,
          nullptr, phi, btotal, summry, inter, nlev, debug, unit, nerr);
  EXPECT_EQ(nerr, 1);
  EXPECT_NE(test_hooks::console().find(
                "Invalid Binomial/mltinomial proportion ,27.000000/26.000000 in record 2"),
            std::string::npos);
}

// Design rows for the GLM step: `records` records of K rows each, row r with
// the response and one coefficient on equation 2 + (r-1) mod K.
struct StepRows {
  int K, records, nrow;
  std::vector<double> yxz, wts, soln, dvec, x;
  std::vector<int32_t> kyxz, keyd, keyn;
  StepRows(int K_, int records_, int ncol)
      : K(K_), records(records_), nrow(K_ * records_), yxz(3 * nrow, 0.0), wts(2 * nrow, -9.0),
        soln(K_ + 2, 0.0), dvec(ncol + 1, 0.0), x(8, 0.0), kyxz(3 * nrow, 0), keyd(nrow),
        keyn(nrow) {
    for (int r = 0; r < nrow; ++r) {
      keyd[r] = 3 * r;
      keyn[r] = r + 1;
      kyxz[3 * r] = 1;
      kyxz[3 * r + 1] = 2 + r % K;
      yxz[3 * r + 1] = 1.0;
      yxz[3 * r] = -7.0;  // stale working variate
    }
  }
  // One GLM step; returns the error count.
  int32_t step(int32_t counter, int32_t family, int32_t link, const int32_t* inter,
               const int32_t* nlev, const double* summry, int32_t wtcol = 0,
               int32_t censorcol = 0) {
    int32_t ldta = 0, lbin = static_cast<int32_t>(dvec.size()) - 1, nycol = 1, nyfac = 1;
    const int32_t plusnn[3] = {1, 0, 0};
    int32_t thr = family == 9 ? K : 1, ntrt = K, kwtcol = family == 9 ? 2 : 1, zero = 0;
    int32_t neq = K + 1, btotal = 0, nerr = 0;
    double deviance = 0, trues2 = 0, disp = 1, phi = 1;
    aiglmm_(x.data(), &ldta, dvec.data(), lbin, records, nycol, nyfac, plusnn, thr, nrow, ntrt,
            ntrt, wtcol, yxz.data(), kyxz.data(), keyd.data(), keyn.data(), wts.data(), kwtcol,
            zero, nullptr, censorcol, soln.data(), neq, neq, counter, family, link, deviance, trues2,
            disp, nullptr, phi, btotal, summry, inter, nlev, zero, zero, nerr);
    return nerr;
  }
};

// A missing response sets every row of its record aside: weight 0 and
// working variate 0, none left with a stale value.
TEST(GlmStep, MissingResponseResetsEveryRowOfTheRecord) {
  test_hooks::reset();
  test_hooks::records() = {{2.0}, {-1e-37}, {1.0}};
  StepRows rows(3, 3, 1);
  const int32_t inter[8] = {0, 0, 0, 0, -8, 0, 0, 0}, nlev[2] = {1, 0};
  const double summry[4] = {1.0, 1.5, 2.0, 2.0};
  aiglmm_reset_();
  EXPECT_EQ(rows.step(1, 9, 2, inter, nlev, summry), 0);
  for (int r = 3; r < 6; ++r) {
    EXPECT_EQ(rows.yxz[3 * r], 0.0) << r;
    EXPECT_EQ(rows.wts[2 * r], 0.0) << r;
  }
  for (int r : {0, 1, 2, 6, 7, 8}) EXPECT_NE(rows.yxz[3 * r], -7.0) << r;
}

// Censored normal (link 8): a record is censored only when its censoring
// column says so; an uncensored record keeps its response and weight 1,
// a censored one (phi 1) the weight 0.5.
TEST(GlmStep, CensoredNormalCensorsOnlyCensoredRecords) {
  test_hooks::reset();
  test_hooks::records() = {{2.0, 0.0}, {3.0, 1.0}, {1.5, 0.0}};
  StepRows rows(1, 3, 2);
  const int32_t inter[8] = {0, 0, 0, 0, -8, 0, 0, 0}, nlev[2] = {1, 0};
  const double summry[8] = {1.5, 2.1666666666666665, 3.0, 3.0, 0.0, 0.3333333333333333, 1.0, 3.0};
  aiglmm_reset_();
  ASSERT_EQ(rows.step(1, 1, 8, inter, nlev, summry, 0, 2), 0);
  EXPECT_EQ(rows.wts[0], 1.0);
  EXPECT_EQ(rows.wts[1], 0.5);
  EXPECT_EQ(rows.wts[2], 1.0);
  EXPECT_DOUBLE_EQ(rows.yxz[0], 2.0);  // eta + (y - eta): the response itself
  EXPECT_DOUBLE_EQ(rows.yxz[6], 1.5);
  EXPECT_DOUBLE_EQ(rows.yxz[3], 3.0);  // censored at phi 1: mu = eta, half the weight
}

// Grouped response (code -37): level k of a record is 1 when the record's
// value maps to group k through the term's table, as the design rows do.
TEST(GlmStep, GroupedResponseReadsItsGroup) {
  test_hooks::reset();
  test_hooks::records() = {{1.0}, {2.0}, {3.0}};
  StepRows rows(2, 3, 1);
  rows.x = {0, 0, 0, 2.0, 1.0, 2.0, 0, 0};  // values 1, 2, 3 -> groups 2, 1, 2 (table at 3)
  const int32_t inter[8] = {-37, 3, 0, 3, -8, 0, 0, 0}, nlev[2] = {1, 0};
  const double summry[4] = {1.0, 2.0, 3.0, 3.0};
  aiglmm_reset_();
  // Binomial levels on the two rows of a record; later iteration: eta = 0.
  ASSERT_EQ(rows.step(2, 2, 2, inter, nlev, summry), 0);
  const double want[6] = {0, 1, 1, 0, 0, 1};  // indicator of group k per row
  for (int r = 0; r < 6; ++r) {
    // Logit at eta 0: mu = 0.5, DMUD = 0.25, working variate (y - 0.5)/0.25.
    if (r % 2 == 0) {
      EXPECT_EQ(rows.yxz[3 * r], (want[r] - 0.5) / 0.25) << r;
    }
  }
}

// A weights or censoring column beyond the record is refused before any
// record is read.
TEST(GlmStep, ColumnsOutsideTheRecordAreRefused) {
  const int32_t inter[8] = {0, 0, 0, 0, -8, 0, 0, 0}, nlev[2] = {1, 0};
  const double summry[4] = {0.0, 1.0 / 3, 1.0, 3.0};
  for (const auto& cols : {std::pair<int32_t, int32_t>{2, 0}, {0, 2}, {-1, 0}, {0, -1}}) {
    test_hooks::reset();
    test_hooks::records() = {{0.0}, {1.0}, {0.0}};
    StepRows rows(1, 3, 1);
    aiglmm_reset_();
    EXPECT_EQ(rows.step(1, 1, 8, inter, nlev, summry, cols.first, cols.second), 1);
    EXPECT_NE(test_hooks::console().find("censoring column is not in the data"), std::string::npos);
    EXPECT_EQ(rows.yxz[0], -7.0);  // nothing written
  }
}

// Linear predictors out of bounds from the eleventh GLM iteration on end the
// fit through the error count.
TEST(GlmStep, OutOfBoundsLateEndsTheFit) {
  test_hooks::reset();
  test_hooks::records() = {{0.0}, {1.0}, {0.0}};
  StepRows rows(1, 3, 1);
  rows.soln[1] = -6.0;  // probit eta -6 for every record
  const int32_t inter[8] = {0, 0, 0, 0, -8, 0, 0, 0}, nlev[2] = {1, 0};
  const double summry[4] = {0.0, 1.0 / 3, 1.0, 3.0};
  aiglmm_reset_();
  EXPECT_EQ(rows.step(1, 2, 3, inter, nlev, summry), 0);
  EXPECT_EQ(rows.step(10, 2, 3, inter, nlev, summry), 0);
  EXPECT_NE(test_hooks::console().find("Warning: GLM bounds   10,      3        -6.00,      0,         0.00"),
            std::string::npos)
      << test_hooks::console();
  EXPECT_EQ(rows.step(12, 2, 3, inter, nlev, summry), 1);
  EXPECT_NE(test_hooks::console().find("Aborting GLM fit because predicted values are out of bounds"),
            std::string::npos);
}

}  // namespace

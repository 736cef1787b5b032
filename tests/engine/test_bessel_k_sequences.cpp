// K sequences of the special-function library against R's besselK, their
// agreement with the K routine of real order, and their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bessel_reference.h"
#include "queue_view.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

class BesselKSequences : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_queue();
    test_hooks::reset();
  }
};

// Every tabulated order of a group from one upward sequence, as the
// correlation code asks for it (fractional part, integral part + 1 orders).
// tol is the relative tolerance; below x = 2 and for fractional parts above
// 1/2 the series forms K from K_v and its derivative, v = 1 - alpha, and loses
// about eps (x/2)^(-2v) to cancellation.
template <class Call>
int check_against_r(Call call, double tol, double xlimit) {
  int checked = 0;
  for (const auto& g : bessel_groups("K")) {
    if (g.x > xlimit) continue;
    const int32_t nin = g.max_n() + 1;
    std::vector<double> bk(nin, -1.0);
    call(g, nin, bk.data());
    double t = tol;
    if (g.alpha > 0.5 && g.x <= 2.0) t += 4e-16 * std::pow(g.x / 2.0, -2.0 * (1.0 - g.alpha));
    for (const auto& v : g.values) {
      EXPECT_LE(rel(bk[v.first], v.second), t)
          << "x = " << g.x << " order = " << g.alpha + v.first << " ize = " << g.ize
          << " got " << bk[v.first] << " want " << v.second;
      ++checked;
    }
  }
  return checked;
}

TEST_F(BesselKSequences, DoubleSetEqualsRScaledAndUnscaled) {
  const int checked = check_against_r(
      [](const BesselGroup& g, int32_t nin, double* bk) { dbesks_(g.alpha, g.x, nin, bk, g.ize); },
      1e-13, 705.0);
  EXPECT_GT(checked, 1000);
}

TEST_F(BesselKSequences, SingleSetEqualsRToSinglePrecision) {
  const int checked = check_against_r(
      [](const BesselGroup& g, int32_t nin, double* bk) {
        if (g.ize == 1) {
          besks_(g.alpha, g.x, nin, bk);
        } else {
          beskes_(g.alpha, g.x, nin, bk);
        }
      },
      1e-6, 705.0);
  EXPECT_GT(checked, 1000);
}

TEST_F(BesselKSequences, AgreesWithTheRealOrderRoutine) {
  for (int32_t ize : {1, 2}) {
    double a[4], b[4];
    int32_t ncalc = 0;
    rkbesl_(3.0, 0.25, 4, ize, a, ncalc);
    dbesks_(0.25, 3.0, 4, b, ize);
    ASSERT_EQ(ncalc, 4);
    for (int k = 0; k < 4; ++k) EXPECT_LE(rel(b[k], a[k]), 1e-14) << ize << " " << k;
  }
  double bk[3];
  dbesks_(0.5, 1.0, 1, bk, 1);
  EXPECT_NEAR(bk[0], std::sqrt(M_PI / 2.0) * std::exp(-1.0), 3e-16);
  dbesks_(0.5, 1.0, 1, bk, 2);
  EXPECT_NEAR(bk[0], std::sqrt(M_PI / 2.0), 1e-15);
  dbesks_(0.0, 1.7, 3, bk, 1);
  EXPECT_NEAR(bk[2], bk[0] + 2.0 * bk[1] / 1.7, 1e-15);
  EXPECT_TRUE(queued().empty());
}

TEST_F(BesselKSequences, DownwardSequences) {
  // Orders xnu, xnu - 1, ...: K of a negative order is K of its absolute value.
  for (double xnu : {0.3, -0.3, -0.8}) {
    double bk[5], ref[5];
    dbesks_(xnu, 2.5, -5, bk, 1);
    for (int k = 0; k < 5; ++k) {
      int32_t ncalc = 0;
      const double order = std::fabs(xnu - k);
      double seq[8];
      const int32_t nb = static_cast<int32_t>(order) + 1;
      rkbesl_(2.5, order - std::floor(order), nb, 1, seq, ncalc);
      ref[k] = seq[nb - 1];
      EXPECT_LE(rel(bk[k], ref[k]), 1e-13) << "xnu = " << xnu << " k = " << k;
    }
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(BesselKSequences, SingleSetUnscaledAboveFormerCutOff) {
  // exp(-x) K scaled for every x, also beyond 0.75 of the single-precision limit.
  double bk[1];
  besks_(0.5, 80.0, 1, bk);
  EXPECT_LE(rel(bk[0], std::sqrt(M_PI / 160.0) * std::exp(-80.0)), 1e-6);
  besks_(0.5, 200.0, 1, bk);
  EXPECT_LE(rel(bk[0], std::sqrt(M_PI / 400.0) * std::exp(-200.0)), 1e-6);
  EXPECT_TRUE(queued().empty());
}

TEST_F(BesselKSequences, LargeArgumentMessageAndUnit6Record) {
  double bk[2];
  dbesks_(0.5, 710.0, 2, bk, 2);
  const std::vector<std::pair<int, std::string>> once = {
      {kWarning, "Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS"}};
  EXPECT_EQ(queued(), once);
  EXPECT_NEAR(bk[0], std::sqrt(M_PI / 1420.0), 1e-16);  // the values are still returned
  const std::string first = test_hooks::console();
  EXPECT_NE(first.find("DBESKS"), std::string::npos);
  EXPECT_NE(first.find("7.1000000000000000E+02"), std::string::npos);
  EXPECT_NE(first.find("7.0839641853226408E+02"), std::string::npos);
  dbesks_(0.5, 710.0, 2, bk, 2);
  EXPECT_EQ(queued(), once);  // queued once, printed every time
  EXPECT_EQ(test_hooks::console(), first + first);
  dbesks_(0.5, 710.0, 1, bk, 1);
  EXPECT_GT(bk[0], 0.0);  // exp(-710) K: subnormal
  EXPECT_LT(bk[0], 1e-308);
}

TEST_F(BesselKSequences, ArgumentMessagesAndNoWriteBeyondTheCount) {
  using Queue = std::vector<std::pair<int, std::string>>;
  double bk[3] = {7.0, 7.0, 7.0};

  dbskes_(1.0, 2.0, 1, bk);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:DBSKES  ABS(XNU) MUST BE LT 1"},
                             {kWarning, "Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1"}}));
  EXPECT_TRUE(std::isfinite(bk[0]));
  EXPECT_EQ(bk[1], 7.0);  // one order asked for, one written

  clear_queue();
  bk[0] = 7.0;
  dbskes_(0.3, 2.0, 0, bk);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0"}}));
  EXPECT_EQ(bk[0], 7.0);

  clear_queue();
  dbskes_(0.3, -1.0, 1, bk);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:DBSKES  X IS LE 0"},
                             {kWarning, "Matern:D9KNUS  X MUST BE GT 0"}}));

  clear_queue();
  beskes_(1.5, 2.0, 0, bk);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:BESKES  ABS(XNU) MUST BE LT 1"},
                             {kWarning, "Matern:BESKES  N THE NUMBER IN THE SEQUENCE IS 0"}}));

  clear_queue();
  double k0 = 0, k1 = 0;
  int32_t iswtch = 0;
  r9knus_(0.3, 0.0, k0, k1, iswtch);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:R9KNUS  X MUST BE GT 0"},
                             {kWarning, "Matern:R9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS"}}));
  EXPECT_EQ(test_hooks::console(), "");
}

TEST_F(BesselKSequences, OverflowMessages) {
  using Queue = std::vector<std::pair<int, std::string>>;
  // K_{xnu+1} overflows for x this small: iswtch set, upward sequence warned.
  double k0 = 0, k1 = 0;
  int32_t iswtch = 0;
  d9knus_(0.5, 1e-300, k0, k1, iswtch);
  EXPECT_EQ(iswtch, 1);
  EXPECT_TRUE(std::isfinite(k0));
  EXPECT_TRUE(queued().empty());
  double bk[3], bk60[60];
  dbskes_(0.5, 1e-300, 2, bk);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS"}}));

  // K_xnu itself overflows only in the single-precision range.
  clear_queue();
  r9knus_(0.9, 1e-100, k0, k1, iswtch);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:R9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS"}}));
  clear_queue();
  beskes_(0.5, 1e-60, 2, bk);
  EXPECT_EQ(queued(), (Queue{{kWarning, "Matern:BESKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS"}}));
  clear_queue();
  beskes_(0.25, 0.1, 60, bk60);
  EXPECT_EQ(queued(), (Queue{{kWarning,
                              "Matern:BESKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS"}}));

  // A long sequence at a small argument: the last order overflows.
  clear_queue();
  std::vector<double> many(200);
  dbesks_(0.25, 0.01, 200, many.data(), 1);
  EXPECT_EQ(queued(), (Queue{{kWarning,
                              "Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS"}}));
}

}  // namespace

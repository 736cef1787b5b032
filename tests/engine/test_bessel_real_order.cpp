// Bessel I and K sequences of real order against R's besselI and besselK, and
// the published error reports at the routines' limits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bessel_reference.h"
#include "queue_view.h"
#include "services/services.h"

namespace {

double rel(double got, double want) {
  return want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

// Every tabulated order of a group from one call of the sequence routine
// (orders alpha .. alpha + max n), so long sequences are checked throughout.
// Relative tolerance at an order: rounding grows along the recurrence.
template <class Routine>
void check_sequences(const char* kind, Routine routine, double tol, double tol_per_order) {
  const auto groups = bessel_groups(kind);
  ASSERT_GT(groups.size(), 100u);
  int checked = 0, skipped = 0;
  for (const auto& g : groups) {
    const int32_t nb = g.max_n() + 1;
    std::vector<double> b(nb, -1.0);
    int32_t ncalc = -99;
    routine(g.x, g.alpha, nb, g.ize, b.data(), ncalc);
    ASSERT_GE(ncalc, 1) << kind << " x = " << g.x << " alpha = " << g.alpha << " ize = " << g.ize;
    for (const auto& v : g.values) {
      if (v.first + 1 > ncalc) {
        // Reported as below full accuracy: only tiny values may be left out.
        EXPECT_LT(v.second, 1e-20) << kind << " x = " << g.x << " order = " << g.alpha + v.first;
        ++skipped;
        continue;
      }
      EXPECT_LE(rel(b[v.first], v.second), tol + tol_per_order * (g.alpha + v.first))
          << kind << " x = " << g.x << " order = " << g.alpha + v.first << " ize = " << g.ize
          << " got " << b[v.first] << " want " << v.second;
      ++checked;
    }
  }
  EXPECT_GT(checked, 900);
  EXPECT_LE(skipped, 20);
}

TEST(BesselRealOrder, IEqualsRScaledAndUnscaled) {
  clear_queue();
  check_sequences("I", ribesl_, 1e-13, 5e-16);
  EXPECT_TRUE(queued().empty());
}

TEST(BesselRealOrder, KEqualsRScaledAndUnscaled) {
  clear_queue();
  check_sequences("K", rkbesl_, 1e-13, 0.0);
  EXPECT_TRUE(queued().empty());
}

TEST(BesselRealOrder, IEdgeCases) {
  double b[8];
  int32_t ncalc = 0;
  ribesl_(0.0, 0.0, 3, 1, b, ncalc);
  EXPECT_EQ(ncalc, 3);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_EQ(b[1], 0.0);
  EXPECT_EQ(b[2], 0.0);

  // Unscaled range ends at 88, scaled at 1e4; rejected calls leave b alone.
  ribesl_(88.0, 0.0, 1, 1, b, ncalc);
  EXPECT_EQ(ncalc, 1);
  EXPECT_NEAR(b[0] / 7.0340196973223043e36, 1.0, 1e-13);
  struct Rejected {
    double x, alpha;
    int32_t nb, ize;
  };
  for (const Rejected& r : {Rejected{88.5, 0.0, 2, 1}, Rejected{1e4 + 1, 0.0, 2, 2},
                            Rejected{1.0, 1.0, 2, 1}, Rejected{-1.0, 0.0, 2, 1},
                            Rejected{1.0, -0.1, 2, 1}, Rejected{1.0, 0.0, 2, 3},
                            Rejected{1.0, 0.0, 0, 1}, Rejected{1.0, 0.0, -4, 1}}) {
    b[0] = b[1] = 42.0;
    ribesl_(r.x, r.alpha, r.nb, r.ize, b, ncalc);
    EXPECT_EQ(ncalc, std::min(r.nb, 0) - 1) << r.x << " " << r.alpha << " " << r.nb;
    EXPECT_EQ(b[0], 42.0);
    EXPECT_EQ(b[1], 42.0);
  }
  ribesl_(88.5, 0.0, 1, 2, b, ncalc);
  EXPECT_EQ(ncalc, 1);

  // Small-x series: the underflow guard stops at I_5 although a double holds it.
  ribesl_(1e-5, 0.0, 8, 1, b, ncalc);
  EXPECT_EQ(ncalc, 5);
  const double expect[5] = {1.0000000000250000, 5.0000000000625e-6, 1.2500000000104167e-11,
                            2.0833333333463542e-17, 2.6041666666796875e-23};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(b[k] / expect[k], 1.0, 1e-14) << k;
  for (int k = 5; k < 8; ++k) EXPECT_EQ(b[k], 0.0);

  ribesl_(1.0, 0.5, 1, 1, b, ncalc);
  EXPECT_NEAR(b[0], std::sqrt(2.0 / M_PI) * std::sinh(1.0), 1e-15);
}

TEST(BesselRealOrder, KEdgeCases) {
  double bk[6];
  int32_t ncalc = 0;
  rkbesl_(1.0, 0.5, 1, 1, bk, ncalc);
  EXPECT_EQ(ncalc, 1);
  EXPECT_NEAR(bk[0], std::sqrt(M_PI / 2.0) * std::exp(-1.0), 1e-16);

  struct Rejected {
    double x, alpha;
    int32_t nb, ize;
  };
  for (const Rejected& r : {Rejected{0.0, 0.0, 3, 1}, Rejected{-1.0, 0.3, 2, 2},
                            Rejected{706.0, 0.0, 2, 1}, Rejected{1.0, 1.0, 2, 1},
                            Rejected{1.0, 0.0, 2, 0}, Rejected{1.0, 0.0, -3, 1}}) {
    bk[0] = 42.0;
    rkbesl_(r.x, r.alpha, r.nb, r.ize, bk, ncalc);
    EXPECT_EQ(ncalc, std::min(r.nb, 0) - 2) << r.x << " " << r.alpha << " " << r.nb;
    EXPECT_EQ(bk[0], 42.0);
  }
  // Scaled beyond 1/eps: every order sqrt(pi/(2x)).
  rkbesl_(1e16, 0.3, 4, 2, bk, ncalc);
  EXPECT_EQ(ncalc, 4);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(bk[k], 1.2533141373155e-8, 1e-20);

  // Overflow in the recurrence: ncalc values, ratios above.
  rkbesl_(1e-3, 0.25, 6, 1, bk, ncalc);
  EXPECT_EQ(ncalc, 6);
  const int32_t many = 200;
  std::vector<double> big(many);
  rkbesl_(0.5, 0.25, many, 1, big.data(), ncalc);
  ASSERT_GT(ncalc, 1);
  ASSERT_LT(ncalc, many);
  EXPECT_TRUE(std::isfinite(big[ncalc - 1]));
  // Above ncalc: K_{v+1}/K_v ~ 2v/x.
  const double v = 0.25 + ncalc;  // order of element ncalc + 1
  EXPECT_NEAR(big[ncalc] / (2.0 * (v - 1.0) / 0.5), 1.0, 0.01);

  // Tiny x, alpha > 1/2: K_0.9 is finite, K_1.9 overflows.
  rkbesl_(1e-300, 0.9, 3, 1, bk, ncalc);
  EXPECT_EQ(ncalc, 1);
  EXPECT_NEAR(bk[0] / (0.5 * std::tgamma(0.9) * std::pow(2e300, 0.9)), 1.0, 1e-12);
}

}  // namespace

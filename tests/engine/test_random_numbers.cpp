#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/services.h"

namespace {

void set_seeds(int32_t s, int32_t x, int32_t y, int32_t z) {
  k7kcrn_.seed[s - 1][0] = x;
  k7kcrn_.seed[s - 1][1] = y;
  k7kcrn_.seed[s - 1][2] = z;
  k7kcrn_.seeded[s - 1] = 1;
}

TEST(RandomNumbers, SeedingFromOneInteger) {
  struct Case {
    int32_t seed;
    int32_t x, y, z;
  };
  // 0 takes the default seed word (0 at load): the fallback seeds.
  const Case cases[] = {{0, 219, 874, 536},
                        {123456, 213, 159, 105},
                        {-123456, 213, 159, 105},  // remainders keep the sign; abs taken
                        {7, 119, 874, 536},
                        {1000, 37, 874, 536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    k7kcrn_.reset();
    int32_t used = -1;
    k7ursi_(c.seed, 4, used);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(k7kcrn_.seeded[3], 1);
    EXPECT_EQ(k7kcrn_.seed[3][0], c.x);
    EXPECT_EQ(k7kcrn_.seed[3][1], c.y);
    EXPECT_EQ(k7kcrn_.seed[3][2], c.z);
  }
  // Seed 0 on a seeded stream changes nothing.
  k7kcrn_.reset();
  int32_t used = -1;
  k7ursi_(123456, 2, used);
  k7ursi_(0, 2, used);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(k7kcrn_.seed[1][0], 213);
  // The default seed word is reported when it is used.
  k7kcrn_.reset();
  k7kcrn_.default_seed = 123456;
  k7ursi_(0, 3, used);
  EXPECT_EQ(used, 123456);
  EXPECT_EQ(k7kcrn_.seed[2][2], 105);
}

// R's Wichmann-Hill generator from the same seeds (tests/engine/data/
// numlib_reference.R); the sum is formed in single precision here.
TEST(RandomNumbers, UniformsFollowRsWichmannHill) {
  std::ifstream in(std::string(AIREML_TEST_DATA) + "/wichmann_hill.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int streams = 0;
  while (std::getline(in, line)) {
    if (line.rfind("seeds ", 0) != 0) continue;
    std::istringstream head(line.substr(6));
    int32_t x, y, z;
    head >> x >> y >> z;
    std::getline(in, line);
    std::istringstream values(line);
    std::vector<double> expected;
    for (double v; values >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), 200u);

    k7kcrn_.reset();
    const int32_t s = 1 + streams % 10;
    set_seeds(s, x, y, z);
    std::vector<double> u(200);
    k7urnm_(u.data(), 150, s);  // in two calls: the seeds carry over
    k7urnm_(u.data() + 150, 50, s);
    for (int k = 0; k < 200; ++k) {
      EXPECT_NEAR(u[k], expected[k], 1e-6) << "value " << k;
      EXPECT_GE(u[k], 0.0);
      EXPECT_LT(u[k], 1.0);
    }
    ++streams;
  }
  EXPECT_EQ(streams, 3);
}

TEST(RandomNumbers, StreamsAreIndependentAndReproducible) {
  k7kcrn_.reset();
  int32_t used;
  k7ursi_(123456, 1, used);
  k7ursi_(123456, 2, used);
  std::vector<double> a(1000), b(1000), c(500);
  k7urnm_(a.data(), 1000, 1);
  k7urnm_(c.data(), 500, 2);
  k7urnm_(b.data(), 500, 2);  // stream 2 continues where it stopped
  k7urnm_(b.data() + 500, 500, 1);
  for (int k = 0; k < 500; ++k) EXPECT_EQ(c[k], a[k]);
  for (int k = 0; k < 500; ++k) EXPECT_EQ(b[k], a[500 + k]);
  for (double v : a) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
  // Stream numbers outside 1..10 write nothing.
  double untouched = -1.0;
  k7urnm_(&untouched, 1, 11);
  k7urnm_(&untouched, 1, 0);
  EXPECT_EQ(untouched, -1.0);
}

TEST(RandomNumbers, NormalDeviatesComeInPolarPairs) {
  k7kcrn_.reset();
  int32_t used;
  k7ursi_(2024, 1, used);
  k7kcrn_.current = 1;
  const RandomStreams start = k7kcrn_;
  const double var = 2.5;
  const double d1 = k7vnrv_(var), d2 = k7vnrv_(var);
  // The same pair by hand from the same uniforms.
  k7kcrn_ = start;
  double p, q, s;
  do {
    double u[2];
    k7urnm_(u, 2, 1);
    p = 2 * u[0] - 1;
    q = 2 * u[1] - 1;
    s = p * p + q * q;
  } while (s >= 1.0 || s == 0.0);
  const double h = std::sqrt(-2.0 * var * std::log(s) / s);
  EXPECT_DOUBLE_EQ(d1, p * h);
  EXPECT_DOUBLE_EQ(d2, q * h);
}

TEST(RandomNumbers, NormalDeviateMoments) {
  k7kcrn_.reset();
  int32_t used;
  k7ursi_(98765, 1, used);
  k7kcrn_.current = 1;
  const int n = 200000;
  const double var = 4.0;
  double m1 = 0, m2 = 0, m3 = 0, m4 = 0;
  for (int k = 0; k < n; ++k) {
    const double d = k7vnrv_(var);
    m1 += d;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m1 /= n;
  m2 /= n;
  m3 /= n;
  m4 /= n;
  // Bounds of about five standard errors.
  EXPECT_NEAR(m1, 0.0, 5 * std::sqrt(var / n));
  EXPECT_NEAR(m2 / var, 1.0, 5 * std::sqrt(2.0 / n));
  EXPECT_NEAR(m3 / std::pow(var, 1.5), 0.0, 5 * std::sqrt(15.0 / n));
  EXPECT_NEAR(m4 / (var * var), 3.0, 5 * std::sqrt(96.0 / n));
}

TEST(RandomNumbers, DrawFromUnseededStreamSeedsIt) {
  k7kcrn_.reset();  // no stream seeded, no current stream chosen
  const double d = k7vnrv_(1.0);
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_EQ(k7kcrn_.current, 1);
  EXPECT_EQ(k7kcrn_.seeded[0], 1);
  // Same as drawing after seeding with 0.
  const double second = k7vnrv_(1.0);
  k7kcrn_.reset();
  int32_t used;
  k7ursi_(0, 1, used);
  k7kcrn_.current = 1;
  EXPECT_EQ(k7vnrv_(1.0), d);
  EXPECT_EQ(k7vnrv_(1.0), second);
  k7kcrn_.reset();
}

}  // namespace

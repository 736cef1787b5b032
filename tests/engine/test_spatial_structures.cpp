// Coordinate-based structures and the Matern correlation against closed forms
// and besselK in R (data/spatial_reference.R): every served row of R, R^-1,
// dR/dtheta and R^-1 dR R^-1, the log-determinant and the traces; the block
// layout, the range check, and the faults of held parameters, repeated points
// and stale queue entries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "iteration/iteration.h"
#include "services/message_queue.h"
#include "structures/structures.h"
#include "structures_fixture.h"
#include "workspace_views.h"

namespace {

using namespace structures_test;

const std::vector<double>& sref(const std::string& c, const std::string& item) {
  return ref(c, item, "spatial_reference.txt");
}

// One call of k7vvdg_ on a coordinate record without blocks (or with the
// section codes `sections`, one per point).
struct Spatial {
  std::vector<double> coords;
  int32_t d = 2, n = 0, V = 1;
  std::vector<int32_t> crec, btab, row = std::vector<int32_t>(16, 0);
  std::vector<int32_t> lcainv;
  std::vector<double> gam;
  std::vector<int32_t> tg, rg;
  std::vector<double> x = std::vector<double>(60000, 0.0);
  int64_t top = 60000, ktop = 60000;
  std::vector<int64_t> lbri, strucm = std::vector<int64_t>(6, 0);
  std::vector<double> ptrace;
  double sdet = 0.0, lowb = 0.0;
  int32_t nsing = -1, ifault = 0;

  Spatial(const std::string& c, std::vector<double> par, const std::vector<int32_t>& sections = {}) {
    coords = sref(c, "coords");
    d = static_cast<int32_t>(sref(c, "d")[0]);
    n = static_cast<int32_t>(coords.size()) / d;
    init(static_cast<int32_t>(sref(c, "code")[0]), std::move(par), sections);
  }
  Spatial(std::vector<double> xy, int32_t dd, int32_t code, std::vector<double> par)
      : coords(std::move(xy)), d(dd) {
    n = static_cast<int32_t>(coords.size()) / d;
    init(code, std::move(par), {});
  }
  void init(int32_t code, std::vector<double> par, const std::vector<int32_t>& sections) {
    gam = std::move(par);
    V = static_cast<int32_t>(gam.size());
    tg.assign(V, 0);
    rg.assign(V, 1);
    lbri.assign(6 * V, 0);
    ptrace.assign(V, -7.0);
    const int32_t B = sections.empty() ? 0 : sections.back();
    crec = {code, d, 1, B};
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t sec = sections.empty() ? 0 : sections[i - 1];
      int32_t start = i;
      if (i > 1 && crec[4 + 2 * (i - 2)] == sec) start = crec[4 + 2 * (i - 2) + 1];
      crec.push_back(sec);
      crec.push_back(start);
    }
    btab.assign(2 * std::max(B, 1), 0);
    row[0] = n;
    row[1] = V;
    row[2] = 6;
    row[4] = V;
    row[14] = 1;
  }
  int32_t run() {
    const int32_t zero = 0;
    ktop = top;
    return k7vvdg_(coords.data(), crec.data(), d, crec.data() + 4, btab.data(), n, gam.data(),
                   tg.data(), rg.data(), row[4], &lowb, x.data(), int32_view(x.data()), 0, 0,
                   ktop, lbri.data(), sdet, ptrace.data(), row.data(), zero, strucm.data(), zero,
                   nsing, zero, ifault, zero);
  }
  std::vector<double> serve(const int64_t* loc) {
    Server s;
    s.n = n;
    s.strucr = row;
    s.x = x.data();
    s.iclass = 6;
    s.lcainv = lcainv.empty() ? nullptr : lcainv.data();
    std::vector<int32_t> ll;  // the coordinate record as the row server reads it
    s.llainv = nullptr;
    const Served got = serve_all(s, loc, 0);
    EXPECT_EQ(got.fault, 0);
    return got.dense;
  }
  const int64_t* R() { return strucm.data(); }
  const int64_t* Rinv() { return strucm.data() + 3; }
  const int64_t* dR(int p) { return lbri.data() + 6 * (p - 1); }
  const int64_t* prod(int p) { return lbri.data() + 6 * (p - 1) + 3; }
};

// Compares everything a case formed with its reference, with tolerances for
// R and for the derivatives.
void expect_case(Spatial& s, const std::string& c, double tolR, double tolD, int nder) {
  ASSERT_EQ(s.run(), 0) << c << " fault " << s.ifault;
  EXPECT_EQ(s.nsing, 0) << c;
  expect_near_all(s.serve(s.R()), sref(c, "R"), tolR, c + " R");
  expect_near_all(s.serve(s.Rinv()), sref(c, "Rinv"), 1e3 * tolR, c + " Rinv");
  EXPECT_NEAR(s.sdet, sref(c, "logdet")[0], 1e3 * tolR) << c;
  for (int p = 1; p <= nder; ++p) {
    const std::string k = std::to_string(p);
    expect_near_all(s.serve(s.dR(p)), sref(c, "dR" + k), tolD, c + " dR" + k);
    expect_near_all(s.serve(s.prod(p)), sref(c, "prod" + k), 1e3 * tolD, c + " prod" + k);
    EXPECT_NEAR(s.ptrace[p - 1], sref(c, "traces")[p - 1], 1e3 * tolD) << c << " trace " << p;
  }
}

TEST(SpatialStructures, ExponentialPowerAndFiniteRangeFamilies) {
  struct Case {
    const char* name;
    int nder;
    std::vector<int32_t> types;
  };
  const Case cases[] = {{"exp3", 1, {5}},   {"exp1v2", 2, {5, 5}}, {"exp2", 1, {5}},
                        {"pow150", 1, {5}}, {"sph", 2, {8, 5}},    {"cir", 1, {8}},
                        {"lin6", 1, {8}},   {"lin7", 1, {8}}};
  for (const Case& c : cases) {
    Spatial s(c.name, sref(c.name, "par"));
    expect_case(s, c.name, 1e-12, 1e-11, c.nder);
    EXPECT_EQ(s.tg, c.types) << c.name;
    EXPECT_EQ(s.ktop, s.top - 2 * int64_t(s.n) * (s.n + 1) / 2 * (s.V + 1)) << c.name;
  }
}

TEST(SpatialStructures, RangeBoundsOfTheFiniteRangeFamily) {
  const double dmin = sref("lin6", "dmin")[0];
  // A range keeps a lower bound of 1.01 (single precision) times the
  // smallest distance.
  Spatial r("lin7", sref("lin7", "par"));
  ASSERT_EQ(r.run(), 0);
  EXPECT_DOUBLE_EQ(r.lowb, dmin * 1.0099999904632568);
  // The slope of the linear model is bounded from above by 1/(1.01 dmin),
  // marked by a negative bound; the update keeps a slope below it.
  Spatial s("lin6", sref("lin6", "par"));
  ASSERT_EQ(s.run(), 0);
  EXPECT_DOUBLE_EQ(s.lowb, -1.0 / (dmin * 1.0099999904632568));
  double stepsz = 1.0, rmax = 0.0;
  const double g = 0.3, up = -s.lowb;
  const int32_t t8 = 8, c1 = 1, link = 0;
  StepDecision over = k7vacc_(g, 2.0 * up, 0.1, g, g, g, t8, c1, link, &s.lowb, stepsz, rmax);
  EXPECT_DOUBLE_EQ(over.value, (2.0 * up + g) / 3.0);
  StepDecision inside = k7vacc_(g, 0.01, 0.1, g, g, g, t8, c1, link, &s.lowb, stepsz, rmax);
  EXPECT_DOUBLE_EQ(inside.value, g + 0.01);
  StepDecision negative = k7vacc_(g, -1.0, 0.1, g, g, g, t8, c1, link, &s.lowb, stepsz, rmax);
  EXPECT_DOUBLE_EQ(negative.value, 0.5 * g);
  // A range shorter than every distance is reset to three times the smallest.
  Spatial short_range("lin7", {0.5 * dmin});
  ASSERT_EQ(short_range.run(), 0);
  EXPECT_DOUBLE_EQ(short_range.gam[0], 3.0 * dmin);
  Spatial steep("lin6", {2.0 / dmin});
  ASSERT_EQ(steep.run(), 0);
  EXPECT_DOUBLE_EQ(steep.gam[0], 1.0 / (3.0 * dmin));
  // One point: no distance, R = (1) and the range 3e10.
  Spatial one({0.5, 0.5}, 2, 4, {1.0});
  ASSERT_EQ(one.run(), 0);
  EXPECT_DOUBLE_EQ(one.gam[0], 3e10);
  EXPECT_DOUBLE_EQ(one.lowb, 1e10 * 1.0099999904632568);
  EXPECT_DOUBLE_EQ(one.sdet, 0.0);
}

TEST(SpatialStructures, FiniteRangeDerivativesAgreeWithDifferences) {
  // The derivative in the range (or slope) against central differences of R,
  // with pairs on both sides of the range.
  for (const char* name : {"sph", "cir", "lin6", "lin7"}) {
    const std::vector<double> par = sref(name, "par");
    Spatial at(name, par);
    ASSERT_EQ(at.run(), 0) << name;
    const std::vector<double> dR = at.serve(at.dR(1));
    const double h = 1e-6 * par[0];
    std::vector<double> up = par, down = par;
    up[0] += h;
    down[0] -= h;
    Spatial su(name, up), sd(name, down);
    ASSERT_EQ(su.run(), 0) << name;
    ASSERT_EQ(sd.run(), 0) << name;
    const std::vector<double> ru = su.serve(su.R()), rd = sd.serve(sd.R());
    ASSERT_EQ(ru.size(), dR.size());
    int positive = 0;
    for (size_t e = 0; e < dR.size(); ++e) {
      EXPECT_NEAR(dR[e], (ru[e] - rd[e]) / (2.0 * h), 1e-6) << name << " element " << e;
      if (dR[e] != 0.0) ++positive;
    }
    EXPECT_GT(positive, 0) << name;
  }
}

TEST(SpatialStructures, MaternAgainstBesselK) {
  // nu = 0.5 is the exponential correlation.
  Spatial e("mat05", {1.3, 0.5});
  ASSERT_EQ(e.run(), 0);
  expect_near_all(e.serve(e.R()), sref("mat05", "exp"), 1e-10, "mat05 exp");
  for (const char* c : {"mat05", "mat15", "mat25", "mat13", "mat10"}) {
    clear_queue();
    Spatial s(c, sref(c, "par"));
    expect_case(s, c, 1e-9, 1e-6, 1);
    const std::vector<int32_t> types = {9, 10, 11, 12};
    EXPECT_EQ(s.tg, types) << c;
    // The smoothness and the anisotropy derivatives (the smoothness one is a
    // forward difference or 0 for small correlations in places).
    for (int p = 2; p <= 4; ++p) {
      const std::string k = std::to_string(p);
      const std::vector<double> got = s.serve(s.dR(p)), want = sref(c, "dR" + k);
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], p == 2 ? 2e-4 : 1e-6) << c << " dR" << k << " " << i;
    }
  }
}

TEST(SpatialStructures, MaternOnALineKeepsRangeAndSmoothness) {
  Spatial s({0.0, 0.7, 1.5, 2.6, 3.1}, 1, 9, {1.0, 1.5, 1.2, 0.3});
  ASSERT_EQ(s.run(), 0);
  EXPECT_EQ(s.row[1], 2);
  EXPECT_EQ(s.row[4], 2);
  // R(1, 2) at distance 0.7 with phi 1, nu 1.5: (1 + t) exp(-t).
  const std::vector<double> R = s.serve(s.R());
  EXPECT_NEAR(R[1], (1.0 + 0.7) * std::exp(-0.7), 1e-10);
}

TEST(SpatialStructures, HeldMaternParametersHaveZeroDerivatives) {
  Spatial s("mat15", sref("mat15", "par"));
  s.rg = {4, 1, 4, 1};  // range and ratio held
  ASSERT_EQ(s.run(), 0);
  for (int p : {1, 3}) {
    for (double v : s.serve(s.dR(p))) EXPECT_EQ(v, 0.0) << p;
    for (double v : s.serve(s.prod(p))) EXPECT_EQ(v, 0.0) << p;
    EXPECT_EQ(s.ptrace[p - 1], 0.0) << p;
  }
  expect_near_all(s.serve(s.dR(4)), sref("mat15", "dR4"), 1e-6, "free alpha");
  // The held power lambda (fifth parameter) forms no derivative either.
  Spatial l("mat15", {1.1, 1.5, 1.6, 0.4, 2.0});
  ASSERT_EQ(l.run(), 0);
  EXPECT_EQ(l.rg[4], 4);
  EXPECT_EQ(l.tg[4], 6);
  for (double v : l.serve(l.dR(5))) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(l.ptrace[4], 0.0);
}

TEST(SpatialStructures, MaternPointsAtTheSamePlaceAreFullyCorrelated) {
  Spatial s({0.0, 0.0, 1.0, 0.5, 1.0, 0.5, 2.0, 1.0}, 2, 9, {1.0, 1.5});
  const int32_t rc = s.run();
  ASSERT_EQ(rc, 0);
  // Points 2 and 3 coincide: their correlation is 1 and so are their rows,
  // which the generalised inverse reports as one singular pivot.
  s.serve(s.R());
  std::vector<double> R(16);
  Server sv;
  sv.n = 4;
  sv.strucr = s.row;
  sv.x = s.x.data();
  sv.iclass = 6;
  R = serve_all(sv, s.R(), 0).dense;
  EXPECT_DOUBLE_EQ(R[1 * 4 + 2], 1.0);
  EXPECT_DOUBLE_EQ(R[1 * 4 + 0], R[2 * 4 + 0]);
  EXPECT_EQ(s.nsing, 1);
}

TEST(SpatialStructures, MaternJudgesOnlyItsOwnMessages) {
  clear_queue();
  // An unrelated error and warning already queued (the repeated point of an
  // exponential structure of the same fit, a special-function warning).
  Spatial rep({0.0, 0.0, 0.0, 0.0, 1.0, 1.0}, 2, 3, {0.5});
  ASSERT_EQ(rep.run(), 0);
  EXPECT_TRUE(queued("Repeated point in spatial layout"));
  k7verror_("Matern:DGAMMA  X IS 0", 2, 21);
  Spatial s("mat15", sref("mat15", "par"));
  expect_case(s, "mat15", 1e-9, 1e-6, 1);
  // A failure of its own evaluations still counts: an order whose K sequence
  // cannot be computed at a tiny argument.
  clear_queue();
  std::vector<double> R(3 * 4, 0.0);
  const std::vector<double> xy = {0.0, 0.0, 1e-3, 0.0};
  const int32_t d = 2, n = 2, V = 2, one = 1;
  const int64_t m = 3;
  const int32_t codes[2] = {1, 1};
  int32_t ifault = 0;
  k7vmat_(xy.data(), d, n, R.data(), m, V, codes, 1.0, 400.0, 1.0, 0.0, 2.0, one, one, ifault);
  EXPECT_EQ(ifault, -1010);
  EXPECT_TRUE(queued("In matern: RKBESL CALC ERROR"));
}

TEST(SpatialStructures, RepeatedPointsOfTheExponentialFamily) {
  clear_queue();
  // Two coordinates: point 3 repeats point 1 and is moved by a hundredth of
  // the smallest distance term met before it.
  Spatial s({0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, 2, 3, {0.5});
  ASSERT_EQ(s.run(), 0);
  EXPECT_TRUE(queued("Repeated point in spatial layout"));
  EXPECT_DOUBLE_EQ(s.coords[4], 0.009999999776482582);
  EXPECT_DOUBLE_EQ(s.coords[5], 0.009999999776482582);
  EXPECT_EQ(s.nsing, 0);
  // One coordinate: the rows are equal and the inverse reports a singular
  // pivot.
  Spatial line({0.0, 1.0, 1.0}, 1, 3, {0.5});
  ASSERT_EQ(line.run(), 0);
  EXPECT_EQ(line.nsing, 1);
}

TEST(SpatialStructures, BlockLayoutOfSections) {
  // Sections 1, 1, 1, 2, 2, 2, 2: two blocks of 3 and 4 points.
  Spatial s("exp3", {0.6}, {1, 1, 1, 2, 2, 2, 2});
  ASSERT_EQ(s.run(), 0);
  EXPECT_EQ(s.crec[2], -(6 + 10));
  EXPECT_EQ(s.btab, (std::vector<int32_t>{3, 0, 4, 6}));
  // Served through the blocked record: each block is the reference
  // restricted to its points, inverted on its own.
  std::vector<int32_t> ll = s.crec;
  const int32_t btab_start = static_cast<int32_t>(ll.size()) + 1;
  ll.insert(ll.end(), s.btab.begin(), s.btab.end());
  s.lcainv = {s.n, 6001, 1, 1, btab_start};
  s.row[8] = -1;
  Server sv;
  sv.n = s.n;
  sv.strucr = s.row;
  sv.x = s.x.data();
  sv.iclass = 6;
  sv.lcainv = s.lcainv.data();
  sv.llainv = ll.data();
  const std::vector<double> R = serve_all(sv, s.R(), 0).dense, want = sref("exp3", "R");
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) {
      const bool same = (i < 3) == (j < 3);
      EXPECT_NEAR(R[i * 7 + j], same ? want[i * 7 + j] : 0.0, 1e-12) << i << "," << j;
    }
  const std::vector<double> Ri = serve_all(sv, s.Rinv(), 0).dense;
  // R^-1 R is the identity block by block.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) {
      double v = 0.0;
      for (int k = 0; k < 7; ++k) v += Ri[i * 7 + k] * R[k * 7 + j];
      EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-10);
    }
  // The second evaluation reads the layout from the record.
  ASSERT_EQ(s.run(), 0);
  EXPECT_EQ(s.btab, (std::vector<int32_t>{3, 0, 4, 6}));
  // More runs than the record has blocks is refused, not written past.
  Spatial bad("exp3", {0.6}, {1, 1, 2, 2, 1, 1, 2});
  bad.crec[3] = 2;
  EXPECT_EQ(bad.run(), 1);
  EXPECT_EQ(bad.ifault, 1006);
}

TEST(SpatialStructures, WorkStackTooSmall) {
  Spatial s("exp3", {0.6});
  s.top = 9 * 28 + 2 * 28 * 2 - 1;
  EXPECT_EQ(s.run(), 1);
  EXPECT_EQ(s.ifault, 6);
}

TEST(SpatialStructures, BesselWrappers) {
  std::vector<double> seq(1001);
  double km1 = 0.0;
  const int32_t one = 1;
  // K_2.3(1.7) and K_1.3(1.7), I_2.3 and I_-0.4 against R's besselK/besselI.
  EXPECT_NEAR(k7vbek_(1.7, 2.3, km1, seq.data(), one, one), 0.54454547687836341, 1e-12);
  EXPECT_NEAR(km1, 0.24550120070407289, 1e-12);
  EXPECT_NEAR(k7vbei_(1.7, 2.3, one), 0.31751221809585733, 1e-12);
  EXPECT_NEAR(k7vbei_(1.7, -0.4, one), 1.79333494435398855, 1e-11);
  double r = 0.0;
  k7vbesk_(r, 0.8, 3.5, km1, seq.data(), one, one);
  EXPECT_NEAR(r, 38.55446215598304605, 1e-9);
  EXPECT_EQ(k7vbek_(701.0, 1.0, km1, seq.data(), one, one), 0.0);
  EXPECT_EQ(k7vbek_(0.0, 1.0, km1, seq.data(), one, one), 1e300);
}

}  // namespace

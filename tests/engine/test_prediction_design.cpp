// The accumulators of the prediction design: the sparse row of one cell and
// the per-equation lists of the design store, checked against a dense matrix
// of coefficients (value x equation) built alongside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "equations/equations.h"
#include "predict/predict.h"

namespace {

struct Row {
  std::vector<int32_t> col;
  std::vector<double> val;
  PredictionRow r;
  explicit Row(int32_t cap) : col(cap + 1, -7), val(cap + 1, -7.0), r(col.data(), val.data(), cap) {}
};

TEST(PredictionRow, WhereisFindsTheFirstEquationAtOrAbove) {
  Row a(8);
  for (int32_t e : {4, 7, 9}) a.r.saveval(1.0, e);
  // {equation, position}
  const std::vector<std::pair<int32_t, int32_t>> cases = {{7, 2}, {8, 3}, {2, 1}, {12, 3}, {4, 1}, {9, 3}};
  for (const auto& c : cases) EXPECT_EQ(a.r.whereis(c.first), c.second) << "v = " << c.first;
  // One entry and an empty row stay inside the row.
  Row b(4);
  EXPECT_EQ(b.r.whereis(5), 1);
  b.r.saveval(1.0, 5);
  for (int32_t v : {1, 5, 9}) EXPECT_EQ(b.r.whereis(v), 1);
}

TEST(PredictionRow, SavevalKeepsEquationsAscendingAndAddsEqualOnes) {
  Row a(6);
  a.r.base = 10;
  a.r.saveval(2.0, 3);       // 13
  a.r.saveval(1.0, 1);       // 11, inserted before
  a.r.saveval(0.0, 5);       // 15, a zero is stored
  a.r.saveval(0.5, 3);       // adds to 13, n unchanged
  a.r.base = 0;
  a.r.savevec(0.25, 2);      // 1, 2
  const double w[4] = {0.0, 3.0, 0.0, 4.0};
  a.r.base = 10;
  a.r.savewts(w, 4);         // 12 fits, 14 is a seventh entry: no room
  EXPECT_TRUE(a.r.overflow);
  ASSERT_EQ(a.r.n, 6);
  const std::vector<int32_t> col = {1, 2, 11, 12, 13, 15};
  const std::vector<double> val = {0.25, 0.25, 1.0, 3.0, 2.5, 0.0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(a.col[i], col[i]);
    EXPECT_DOUBLE_EQ(a.val[i], val[i]);
  }
  EXPECT_EQ(a.col[6], -7);  // nothing written past the row
  a.r.clear();
  EXPECT_FALSE(a.r.overflow);
  EXPECT_EQ(a.r.n, 0);
}

// Walks equation e's list into (value -> coefficient), checking the order.
std::map<int32_t, double> list_of(const DesignStore& s, int32_t e) {
  std::map<int32_t, double> m;
  if (s.value(e) == 0) return m;
  int32_t prev = 0;
  for (int64_t c = e; c != 0; c = s.next(c)) {
    EXPECT_GT(s.value(c), prev) << "equation " << e;
    prev = s.value(c);
    m[s.value(c)] = s.coef(c);
  }
  return m;
}

TEST(DesignStore, ListsMatchADenseDesignInAnyOrderOfAdditions) {
  const int32_t neq = 5, nv = 7;
  std::mt19937 gen(3);
  std::uniform_int_distribution<int32_t> eq(1, neq), val(1, nv);
  std::vector<double> words(2 * 200 + 1, 0.0);
  words.back() = -123.987;  // a guard behind the last cell stays untouched
  std::vector<int32_t> eqwk(neq);
  int32_t lenpd = 0;
  DesignStore s{words.data(), eqwk.data(), lenpd, 200};
  ASSERT_TRUE(s.reset(neq));
  EXPECT_EQ(lenpd, neq);
  std::vector<std::vector<double>> dense(nv + 1, std::vector<double>(neq + 1, 0.0));
  // Mostly ascending values (as the design adds them), with some going back.
  for (int k = 0; k < 120; ++k) {
    const int32_t v = k % 5 == 0 ? val(gen) : 1 + k * nv / 120, e = eq(gen);
    const double c = 0.5 + k;
    ASSERT_TRUE(s.savecol(c, e, v));
    dense[v][e] += c;
  }
  for (int32_t e = 1; e <= neq; ++e) {
    const auto m = list_of(s, e);
    for (int32_t v = 1; v <= nv; ++v) {
      const auto it = m.find(v);
      EXPECT_DOUBLE_EQ(it == m.end() ? 0.0 : it->second, dense[v][e]) << v << "," << e;
    }
  }
  EXPECT_LE(lenpd, neq * nv);
  EXPECT_EQ(words.back(), -123.987);
}

TEST(DesignStore, AFullStoreRefusesANewCellAndWritesNothing) {
  const int32_t neq = 2;
  std::vector<double> words(2 * 3 + 1, 0.0);
  words.back() = -123.987;
  std::vector<int32_t> eqwk(neq);
  int32_t lenpd = 0;
  DesignStore s{words.data(), eqwk.data(), lenpd, 3};
  ASSERT_TRUE(s.reset(neq));
  ASSERT_TRUE(s.savecol(1.0, 1, 2));   // head of equation 1
  ASSERT_TRUE(s.savecol(1.0, 1, 4));   // cell 3, the last
  ASSERT_TRUE(s.savecol(2.0, 1, 4));   // adds, no cell needed
  ASSERT_TRUE(s.savecol(1.0, 2, 1));   // head of equation 2
  const std::vector<double> before = words;
  EXPECT_FALSE(s.savecol(1.0, 1, 3));  // an insertion needs a fourth cell
  EXPECT_FALSE(s.savecol(1.0, 2, 5));
  EXPECT_EQ(words, before);
  EXPECT_EQ(lenpd, 3);
  EXPECT_EQ(words.back(), -123.987);
  EXPECT_DOUBLE_EQ(list_of(s, 1).at(4), 3.0);
  // A store too small for the heads is refused.
  int32_t l2 = 0;
  DesignStore t{words.data(), eqwk.data(), l2, 1};
  EXPECT_FALSE(t.reset(neq));
}

}  // namespace

// ---- The row of the model at a prediction point --------------------------------
namespace {

// Points the term tables of m at vectors that outlive it (nfactp = nfact =
// the number of terms, all in the model in the order of neword).
void use_terms(PredictionModel& m, const std::vector<int32_t>& neword, const std::vector<int32_t>& flevel,
               const std::vector<int32_t>& nlev, const std::vector<int32_t>& inter,
               const std::vector<double>& faconst, const std::vector<int32_t>& submds,
               const std::vector<int32_t>& tyfact, const std::vector<double>& summry) {
  m.nfactp = m.nfact = static_cast<int32_t>(neword.size());
  m.neword = neword.data();
  m.flevel = flevel.data();
  m.nlev = nlev.data();
  m.inter = inter.data();
  m.faconst = faconst.data();
  m.submds = submds.data();
  m.tyfact = tyfact.data();
  m.summry = summry.data();
}

// The row of m at a point, equation -> coefficient (equal equations summed);
// false when the walk fails (out says why).
bool row_at(const PredictionModel& m, const PredictionStatement& st, const std::vector<double>& point,
            std::map<int32_t, double>& got, PredictionTerms& out) {
  std::vector<int32_t> col(m.neq + 1);
  std::vector<double> val(m.neq + 1);
  PredictionRow row(col.data(), val.data(), m.neq);
  const bool ok = prdrow_(m, st, point.data(), row, out);
  for (int32_t k = 0; k < row.n; ++k) got[row.ccol[k]] += row.cval[k];
  return ok;
}

// Terms (position in the point in brackets): A factor of 3 levels (1),
// S sum-to-zero factor of 3 levels (2), H Helmert factor of 4 levels (3),
// L log(x - 1) (4), E exp(x) (5), R random factor of 4 levels (6).
struct PointModel {
  std::vector<int32_t> inter = {0, 0, 0, 0,   0, 0, 1, -1,  0, 0, 2, -29,
                                -21, 0, 3, 0, -19, 0, 4, 0,  0, 0, 5, 0};
  std::vector<int32_t> flevel = {3, 2, 3, 1, 1, 4}, nlev = {1, 1, 1, 1, 1, 1};
  std::vector<int32_t> neword = {1, 2, 3, 4, 5, 6}, submds = {0, 0, 0, 0, 0, 0};
  std::vector<int32_t> tyfact = {0, 0, 0, 0, 0, 1};
  std::vector<double> faconst = {0, 0, 0, -1, 0, 0};
  std::vector<double> summry = std::vector<double>(4 * 6, 0.0);
  PredictionModel m;
  // Table factors: S at position 2 (weights 0.5, 0.25, 0.25), R at 6.
  std::vector<int32_t> npfact = {0, 0, 0, 1, 3, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int32_t> mdet = {0, 0, 1, 0, 0, 0, 2};
  std::vector<double> pvals = {0.5, 0.25, 0.25};
  PredictionStatement st;
  PointModel() {
    use_terms(m, neword, flevel, nlev, inter, faconst, submds, tyfact, summry);
    m.lbin = 6;
    m.neq = 1 + 3 + 2 + 3 + 1 + 1 + 4;
    st.npfact = npfact.data();
    st.nfinmd = 2;
    st.pvals = pvals.data();
    st.mdet = mdet.data();
  }
};

}  // namespace

TEST(PredictionPoint, RandomFactorWithAWeightPositionButNoWeights) {
  // R (random, position 6, table factor 2) averaged: its statement record
  // names a weight position but holds no weights.  By default it is left
  // out; the rule of statement slot 13 leaves out only factors without a
  // weight position, so it is averaged equally; a factor without a weight
  // position stays out under either rule.
  const double mv = -1e-37;
  const std::vector<double> point = {1, 2, mv, 3, 2, 1, mv};
  struct Case {
    const char* what;
    int32_t position;
    bool rule;
    double each;
  };
  const std::vector<Case> cases = {{"a weight position, default rule", 1, false, 0.0},
                                   {"a weight position, the rule of slot 13", 1, true, 0.25},
                                   {"no weight position, the rule of slot 13", 0, true, 0.0}};
  for (const Case& c : cases) {
    PointModel pm;
    pm.m.dpmv = mv;
    pm.npfact[8 + 3] = c.position;  // record of R: weight position, no weights
    pm.npfact[8 + 4] = 0;
    pm.st.random_rule = c.rule;
    PredictionTerms out;
    std::map<int32_t, double> got;
    ASSERT_TRUE(row_at(pm.m, pm.st, point, got, out)) << c.what;
    EXPECT_EQ(got[3], 1.0) << c.what;  // A at level 1, as ever
    for (int32_t e = 12; e <= 15; ++e) EXPECT_NEAR(got[e], c.each, 1e-15) << c.what << " eq " << e;
  }
}

TEST(PredictionPoint, TermsAtAPointByTheirCodes) {
  const double mv = -1e-37;
  struct Case {
    const char* what;
    std::vector<double> point;        // positions 0..6
    std::vector<int32_t> termlist;    // empty: none
    std::map<int32_t, double> row;    // equation -> coefficient
    int32_t invalid;
  };
  const std::vector<Case> cases = {
      {"factors, contrasts, an invalid log, exp(35), a random factor left out",
       {1, 2, mv, 3, 1, 35, mv}, {},
       {{3, 1.0}, {5, 0.25}, {6, 0.0}, {8, 2.0}, {9, -1.0}, {10, 0.0}, {11, std::exp(35.0)}},
       1},
      {"the random factor included by the term list",
       {1, 2, mv, 3, 2, 1, mv}, {0, 0, 0, 0, 0, 1},
       {{3, 1.0}, {5, 0.25}, {6, 0.0}, {8, 2.0}, {9, -1.0}, {10, 0.0}, {11, std::exp(1.0)},
        {12, 0.25}, {13, 0.25}, {14, 0.25}, {15, 0.25}},
       0},
      {"exp beyond 35 gives 0; the last level of the contrast factors; a term left out",
       {1, 1, 3, 1, 2, 35.000001, 2}, {-1, 0, 0, 0, 0, 0},
       {{5, -1.0}, {6, -1.0}, {7, -1.0}, {8, -1.0}, {9, -1.0}, {10, 0.0}, {11, 0.0}, {13, 1.0}},
       1},
  };
  for (const Case& c : cases) {
    PointModel pm;
    pm.m.dpmv = mv;
    if (!c.termlist.empty()) pm.st.termlist = c.termlist.data();
    PredictionTerms out;
    std::map<int32_t, double> got;
    ASSERT_TRUE(row_at(pm.m, pm.st, c.point, got, out)) << c.what;
    for (auto it = got.begin(); it != got.end();)
      it = (it->second == 0.0 && !c.row.count(it->first)) ? got.erase(it) : std::next(it);
    std::map<int32_t, double> want = c.row;
    for (auto it = want.begin(); it != want.end();)
      it = (it->second == 0.0 && !got.count(it->first)) ? want.erase(it) : std::next(it);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    for (const auto& [e, v] : want) EXPECT_NEAR(got[e], v, 1e-12 * (1 + std::fabs(v))) << c.what << " eq " << e;
    EXPECT_EQ(out.invalid, c.invalid) << c.what;
  }
}

// Trait-level indicator (-15), linear combination of two columns (-26),
// covariate of the trait's own column (-32; with the traits averaged, the
// traits' columns averaged), a term without entries (-10) and a
// covariate-as-factor table term (-5) without its table, which is refused
// by name.
TEST(PredictionPoint, TraitIndicatorLinearCombinationAndTraitColumn) {
  auto bits = [](float f) {
    int32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
  };
  std::vector<int32_t> inter = {-15, 2, 0, 2,  -26, bits(0.5f), 1, bits(2.0f),  -32, 0, 3, 0,
                                -10, 0, 1, 0,  -5, 0, 1, 0};
  std::vector<int32_t> flevel = {1, 1, 1, 2, 3}, nlev = {0, 2, 1, 1, 1};
  std::vector<int32_t> neword = {1, 2, 3, 4, 5}, zero(5, 0);
  std::vector<double> faconst(5, 0.0), summry(4 * 5, 0.0);
  summry[4 * 1 + 1] = 4.0;  // mean of column 2
  summry[4 * 2 + 1] = 1.5;  // mean of column 3
  PredictionModel m;
  use_terms(m, neword, flevel, nlev, inter, faconst, zero, zero, summry);
  m.lbin = 5;
  m.neq = 1 + 1 + 1 + 1 + 2 + 3;
  m.ntrt = 2;
  const double mv = -1e-37;
  m.dpmv = mv;
  struct Case {
    const char* what;
    std::vector<double> point;
    std::vector<int32_t> termlist;
    std::map<int32_t, double> row;
  };
  const std::vector<Case> cases = {
      {"trait 2", {2, mv, 1.0, 3.0, 7.0, 9.0}, {0, 0, 0, 0, -1}, {{2, 1.0}, {3, 6.5}, {4, 9.0}}},
      {"trait 1", {1, mv, 1.0, 3.0, 7.0, 9.0}, {0, 0, 0, 0, -1}, {{3, 6.5}, {4, 7.0}}},
      {"trait and first column averaged", {mv, mv, mv, 3.0, 7.0, 9.0}, {0, 0, -1, 0, -1},
       {{2, 0.5}, {3, 0.5 * 4.0 + 2.0 * 3.0}}},
      {"traits averaged", {mv, mv, 1.0, 3.0, 7.0, 9.0}, {0, 0, 0, 0, -1},
       {{2, 0.5}, {3, 6.5}, {4, 0.5 * 7.0 + 0.5 * 9.0}}},
  };
  for (const Case& c : cases) {
    PredictionStatement st;
    st.termlist = c.termlist.data();
    PredictionTerms out;
    std::map<int32_t, double> got;
    ASSERT_TRUE(row_at(m, st, c.point, got, out)) << c.what;
    EXPECT_EQ(got, c.row) << c.what;
  }
  // The table term without a table is refused.
  {
    const std::vector<int32_t> tl = {0, 0, -1, 0, 0};
    PredictionStatement st;
    st.termlist = tl.data();
    const std::vector<double> point = {1.0, mv, 1.0, 3.0, 7.0, 9.0};
    PredictionTerms out;
    std::map<int32_t, double> got;
    EXPECT_FALSE(row_at(m, st, point, got, out));
    EXPECT_TRUE(out.refused);
    EXPECT_EQ(out.unbuilt_term, 5);
    EXPECT_EQ(out.unbuilt, -5);
    EXPECT_EQ(out.why, PredictionTerms::kTable);
  }
}

// The codes the design rows code by their general path are evaluated as the
// design rows code them: by their data columns first (a covariate per
// column, whatever the code, -8 and -9 included), then by the code (a
// factor for any other code, with word 4's contrasts except for code -2,
// whose value is its level).  A level indicator (-15) of one column reads
// the column; a power (-30) of 1 to 3 takes any sign.  Terms with no rule at
// a point are refused with the reason.
TEST(PredictionPoint, GeneralPathCodesAsTheDesignRowsCodeThem) {
  const double mv = -1e-37;
  // Terms: covariates of codes -14, -8 and -9 at positions 1, 2, 3 (one
  // column each); factors of codes -14 and -11 at 4 and 5 (3 levels); code
  // -2 with word 4 = -29 at 6 (3 levels, no contrasts); code -14 sum to
  // zero at 7 (2 equations); -15 of level 2 at 8 (word 2 = 4); (x - 3)^2
  // and (x - 3)^3 at 9 (-30).
  std::vector<int32_t> inter = {-14, 0, 0, 0,  -8, 0, 1, 0,  -9, 0, 2, 0,  -14, 0, 3, 0,
                                -11, 0, 4, 0,  -2, 0, 5, -29,  -14, 0, 6, -1,  -15, 4, 7, 2,
                                -30, 0, 8, 2000,  -30, 0, 8, 3000};
  std::vector<int32_t> flevel = {1, 1, 1, 3, 3, 3, 2, 1, 1, 1}, nlev = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<int32_t> neword = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, zero(10, 0);
  std::vector<double> faconst = {2, 0, 0, 0, 0, 0, 0, 0, -3, -3}, summry(4 * 9, 0.0);
  summry[4 * 0 + 1] = 1.5;  // mean of column 1
  PredictionModel m;
  use_terms(m, neword, flevel, nlev, inter, faconst, zero, zero, summry);
  m.lbin = 9;
  m.neq = 1 + 1 + 1 + 1 + 3 + 3 + 3 + 2 + 1 + 1 + 1;
  m.dpmv = mv;
  struct Case {
    const char* what;
    std::vector<double> point;
    std::map<int32_t, double> row;
  };
  const std::vector<Case> cases = {
      {"given values", {1, 0, 4, 5, 2, 3, 3, 3, 2, 1},
       {{2, -2.0}, {3, 4.0}, {4, 5.0}, {6, 1.0}, {10, 1.0}, {13, 1.0}, {14, -1.0}, {15, -1.0}, {16, 1.0},
        {17, 4.0}, {18, -8.0}}},
      {"averaged", {1, mv, 4, 5, mv, mv, mv, mv, mv, mv},
       {{2, 1.5}, {3, 4.0}, {4, 5.0}, {5, 1.0 / 3}, {6, 1.0 / 3}, {7, 1.0 / 3}, {8, 1.0 / 3}, {9, 1.0 / 3},
        {10, 1.0 / 3}, {11, 1.0 / 3}, {12, 1.0 / 3}, {13, 1.0 / 3}, {16, 0.25}, {17, 9.0}, {18, -27.0}}},
  };
  for (const Case& c : cases) {
    PredictionStatement st;
    PredictionTerms out;
    std::map<int32_t, double> got;
    ASSERT_TRUE(row_at(m, st, c.point, got, out)) << c.what;
    EXPECT_EQ(got, c.row) << c.what;
  }
  // A condition on a factor other than the trait (term 2: term 1, a factor
  // of 3 levels in column 1, at its level 2): given, the level's row or
  // nothing; averaged, a third of the row at level 2.
  {
    std::vector<int32_t> fl = {3, 3}, nw = {2}, z(2, 0), nl = {1, 0}, in = {0, 0, 1, 0, 1, 1, -2, 0};
    std::vector<double> fc(2, 0.0), sm(4 * 2, 0.0);
    PredictionModel mm;
    use_terms(mm, nw, fl, nl, in, fc, z, z, sm);
    mm.nfact = 2;
    mm.lbin = 2;
    mm.neq = 1 + 3;
    mm.dpmv = mv;
    const std::vector<std::pair<std::vector<double>, std::map<int32_t, double>>> points = {
        {{1, 1, 2}, {{3, 1.0}}}, {{1, 1, 3}, {}}, {{1, 1, mv}, {{3, 1.0 / 3}}}};
    for (const auto& [point, want] : points) {
      PredictionStatement st;
      PredictionTerms out;
      std::map<int32_t, double> got;
      ASSERT_TRUE(row_at(mm, st, point, got, out));
      EXPECT_EQ(got, want);
    }
  }
  // No rule: a pair of levels that are record numbers (-6 without a
  // column), a code with no column of its own.
  struct Refusal {
    std::vector<int32_t> inter, nlev;
    PredictionTerms::Refusal why;
    int32_t term;
  };
  const std::vector<Refusal> refusals = {
      {{-6, 0, 0, 0, 0, 0, 1, 0}, {1, 1}, PredictionTerms::kRecordLevels, 1},
      {{-14, 0, 1, 0, 0, 0, 1, 0}, {0, 1}, PredictionTerms::kColumns, 1},
  };
  for (const Refusal& r : refusals) {
    std::vector<int32_t> fl = {3, 3}, nw = {1, 2}, z(2, 0);
    std::vector<double> fc(2, 0.0), sm(4 * 2, 0.0);
    PredictionModel mm;
    use_terms(mm, nw, fl, r.nlev, r.inter, fc, z, z, sm);
    mm.nfact = 2;
    mm.lbin = 2;
    mm.neq = 1 + 3 + 3;
    mm.dpmv = mv;
    PredictionStatement st;
    PredictionTerms out;
    std::map<int32_t, double> got;
    EXPECT_FALSE(row_at(mm, st, {1, 1, 2}, got, out)) << r.why;
    EXPECT_TRUE(out.refused) << r.why;
    EXPECT_EQ(out.why, r.why);
    EXPECT_EQ(out.unbuilt_term, r.term) << r.why;
  }
}

// Table terms at a point: a polynomial (-7) takes the columns of its nearest
// design point (the next one only beyond the midpoint), a spline (-3)
// interpolates its columns between the points around the value, snaps within
// 1e-10 of a point and keeps the end points' columns beyond the ends; an
// averaged polynomial is code 7, a table reaching past the tables is refused.
TEST(PredictionPoint, TableTermsTakeNearestPointsAndInterpolate) {
  // Table 1: points 1, 2, 4 and two columns; table 2: points 0, 1, 3 and one.
  std::vector<double> tables = {1, 2, 4, 10, 20, 40, 11, 21, 41, 0, 1, 3, 5, 7, 13};
  std::vector<int32_t> kzbkey = {0, 3, 0, 9, 12, 0};
  std::vector<int32_t> inter = {-7, 1, 0, 3, -3, 2, 1, 3};
  std::vector<int32_t> flevel = {2, 1}, nlev = {0, 0}, neword = {1, 2}, zero(2, 0);
  std::vector<double> faconst(2, 0.0), summry(4 * 2, 0.0);
  PredictionModel m;
  use_terms(m, neword, flevel, nlev, inter, faconst, zero, zero, summry);
  m.lbin = 2;
  m.neq = 4;
  m.tables = tables.data();
  m.ltables = static_cast<int64_t>(tables.size());
  m.kzbkey = kzbkey.data();
  m.nkey = 2;
  const double mv = -1e-37;
  m.dpmv = mv;
  struct Case {
    std::vector<double> point;
    std::map<int32_t, double> row;
  };
  const std::vector<Case> cases = {
      {{1, 2.9, 2.0}, {{2, 20.0}, {3, 21.0}, {4, 10.0}}},
      {{1, 3.1, -1.0}, {{2, 40.0}, {3, 41.0}, {4, 5.0}}},
      {{1, 3.0, 1.0 + 1e-12}, {{2, 20.0}, {3, 21.0}, {4, 7.0}}},
      {{1, 0.0, 5.0}, {{2, 10.0}, {3, 11.0}, {4, 13.0}}},
      {{1, 9.0, mv}, {{2, 40.0}, {3, 41.0}, {4, 25.0 / 3.0}}},
  };
  auto evaluate = [&](const std::vector<double>& point, std::map<int32_t, double>& got) {
    PredictionStatement st;
    PredictionTerms out;
    const bool ok = row_at(m, st, point, got, out);
    return std::make_pair(ok, out);
  };
  for (const Case& c : cases) {
    std::map<int32_t, double> got;
    ASSERT_TRUE(evaluate(c.point, got).first) << c.point[1] << " " << c.point[2];
    ASSERT_EQ(got.size(), c.row.size());
    for (const auto& e : c.row) EXPECT_NEAR(got[e.first], e.second, 1e-12) << c.point[1] << " " << c.point[2];
  }
  std::map<int32_t, double> got;
  auto r = evaluate({1, mv, 2.0}, got);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.code, 7);
  m.ltables = static_cast<int64_t>(tables.size()) - 1;  // the spline's last column is cut off
  r = evaluate({1, 2.0, 2.0}, got);
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second.refused);
  EXPECT_EQ(r.second.unbuilt, -3);
}

// Level maps: an integer table (-33, term at position 1: levels 1..4 map to
// equations 2, 1, 2, 3) and a table of reals (-35, position 2: levels 1..3
// map to the rounded values 3, 1, 2.4).  A given level takes its mapped
// equation, a level beyond the table none; averaged, each level's equation
// takes 1/n, or the factor's weight; a table reaching past the tables is
// refused.
TEST(PredictionPoint, LevelMapsTakeTheirTablesEquation) {
  // The integer view of the 10 words: the map in its first four integers.
  std::vector<double> tables(10, 0.0);
  std::vector<int32_t> ints(20, 0);
  ints[0] = 2, ints[1] = 1, ints[2] = 2, ints[3] = 3;
  tables[7] = 3.0, tables[8] = 1.0, tables[9] = 2.4;
  std::vector<int32_t> kzbkey = {0, 0, 4, 4, 0, 3};
  std::vector<int32_t> inter = {-33, 1, 0, 0, -35, 2, 1, 0};
  std::vector<int32_t> flevel = {3, 3}, nlev = {1, 1}, neword = {1, 2}, zero(2, 0);
  std::vector<double> faconst(2, 0.0), summry(4 * 2, 0.0);
  PredictionModel m;
  use_terms(m, neword, flevel, nlev, inter, faconst, zero, zero, summry);
  m.lbin = 2;
  m.neq = 1 + 3 + 3;
  m.tables = tables.data();
  m.ltables = static_cast<int64_t>(tables.size());
  m.itables = ints.data();
  m.kzbkey = kzbkey.data();
  m.nkey = 2;
  const double mv = -1e-37;
  m.dpmv = mv;
  // Table factor 1 at position 1 with four weights (used when `weighted`).
  std::vector<int32_t> npfact = {0, 0, 0, 1, 4, 0, 0, 0};
  std::vector<int32_t> mdet = {0, 1, 0};
  std::vector<double> pvals = {0.1, 0.2, 0.3, 0.4};
  struct Case {
    const char* what;
    std::vector<double> point;
    bool weighted;
    std::map<int32_t, double> row;
  };
  const std::vector<Case> cases = {
      {"levels 3 and 2", {1, 3, 2}, false, {{3, 1.0}, {5, 1.0}}},
      {"levels 4 and 3 (2.4 rounds to 2)", {1, 4, 3}, false, {{4, 1.0}, {6, 1.0}}},
      {"levels beyond the tables", {1, 5, 4}, false, {}},
      {"both averaged", {1, mv, mv}, false,
       {{2, 0.25}, {3, 0.5}, {4, 0.25}, {5, 1.0 / 3}, {6, 1.0 / 3}, {7, 1.0 / 3}}},
      {"the integer map averaged by weights", {1, mv, 1}, true, {{2, 0.2}, {3, 0.4}, {4, 0.4}, {7, 1.0}}},
  };
  for (const Case& c : cases) {
    PredictionStatement st;
    if (c.weighted) {
      st.npfact = npfact.data();
      st.nfinmd = 1;
      st.pvals = pvals.data();
      st.mdet = mdet.data();
    }
    PredictionTerms out;
    std::map<int32_t, double> got;
    ASSERT_TRUE(row_at(m, st, c.point, got, out)) << c.what;
    ASSERT_EQ(got.size(), c.row.size()) << c.what;
    for (const auto& [e, v] : c.row) EXPECT_NEAR(got[e], v, 1e-12) << c.what << " eq " << e;
  }
  m.ltables = 9;  // the real table's last value cut off
  PredictionStatement st;
  PredictionTerms out;
  std::map<int32_t, double> got;
  EXPECT_FALSE(row_at(m, st, {1, 1, 1}, got, out));
  EXPECT_TRUE(out.refused);
  EXPECT_EQ(out.unbuilt, -35);
}

// A bisquare basis (-31) at coordinates in positions 1 and 2 and a marker
// covariate (-38) of the individual in position 3: at a grid node the
// node's value is 1, its four nearest neighbours (distance d) take
// (1 - 1/2.25)^2 and the four diagonal ones (1 - 2/2.25)^2, no other
// level-1 value reaches; averaged coordinates take their means, which the
// grid places on a node.  The marker value is the store's (code 2 of 2 bits
// scaled by 1, less 1); an averaged individual adds nothing.
TEST(PredictionPoint, BisquareBasisAndMarkerCovariate) {
  const std::vector<double> summary = {0, 5, 10, 50, 0, 5, 10, 50};
  int32_t grid_term[4] = {-31, 20, 0, 2};
  int32_t total = 0;
  bisquare_(grid_term, summary.data(), total);
  const BisquareGrid g = bisqucom_;
  ASSERT_EQ(g.d, 1.0);
  const int32_t L = g.nx * g.ny;  // the level-1 values only
  markercommon_ = MarkerStore{20, 2, 2, 2, 16, 3, 1.0f};
  std::vector<int32_t> store(4, 0);
  store[0] = static_cast<int32_t>(2u << 6);  // individual 1, marker 3: code 2
  std::vector<int32_t> inter = {-31, 20, 0, 2, -38, 0, 2, 3};
  std::vector<int32_t> flevel = {L, 1}, nlev = {0, 1}, neword = {1, 2}, zero(2, 0);
  std::vector<double> faconst(2, 0.0), summry(4 * 3, 0.0);
  summry[1] = 5.0;
  summry[4 + 1] = 5.0;
  PredictionModel m;
  m.nfactp = m.nfact = 2;
  m.lbin = 3;
  m.neq = 1 + L + 1;
  m.neword = neword.data();
  m.flevel = flevel.data();
  m.nlev = nlev.data();
  m.inter = inter.data();
  m.faconst = faconst.data();
  m.submds = zero.data();
  m.tyfact = zero.data();
  m.summry = summry.data();
  m.markers = store.data();
  const double mv = -1e-37;
  m.dpmv = mv;
  auto eq = [&](int32_t i, int32_t j) { return 1 + (i - 1) * g.ny + j; };
  const double near1 = (1 - 1 / 2.25) * (1 - 1 / 2.25), near2 = (1 - 2 / 2.25) * (1 - 2 / 2.25);
  auto around = [&](int32_t i, int32_t j) {
    std::map<int32_t, double> r;
    for (int32_t di = -1; di <= 1; ++di)
      for (int32_t dj = -1; dj <= 1; ++dj)
        r[eq(i + di, j + dj)] = di == 0 && dj == 0 ? 1.0 : di == 0 || dj == 0 ? near1 : near2;
    return r;
  };
  std::map<int32_t, double> at_node = around(3, 4);
  at_node[L + 2] = 1.0;
  const std::map<int32_t, double> averaged =
      around(static_cast<int32_t>(std::lround((5.0 - g.x0) / g.d)), static_cast<int32_t>(std::lround((5.0 - g.y0) / g.d)));
  struct Case {
    const char* what;
    std::vector<double> point;
    std::map<int32_t, double> row;
  };
  const std::vector<Case> cases = {
      {"a grid node, individual 1", {1, g.x0 + 3 * g.d, g.y0 + 4 * g.d, 1}, at_node},
      {"averaged coordinates and individual", {1, mv, mv, mv}, averaged},
  };
  for (const Case& c : cases) {
    PredictionStatement st;
    std::vector<int32_t> col(m.neq + 1);
    std::vector<double> val(m.neq + 1);
    PredictionRow row(col.data(), val.data(), m.neq);
    PredictionTerms out;
    ASSERT_TRUE(prdrow_(m, st, c.point.data(), row, out)) << c.what;
    std::map<int32_t, double> got;
    for (int32_t k = 0; k < row.n; ++k) got[row.ccol[k]] += row.cval[k];
    ASSERT_EQ(got.size(), c.row.size()) << c.what;
    for (const auto& [e, v] : c.row) EXPECT_NEAR(got[e], v, 1e-12) << c.what << " eq " << e;
  }
  markercommon_ = MarkerStore{};
  bisqucom_ = BisquareGrid{};
}

// The missing-value term (-4), a term without entries (-10) and the
// one-record indicator (-28) add nothing at a point; covariates of two
// columns averaged with weights for both columns take the weights; a random
// term with contrasts cannot be averaged (code 9).
TEST(PredictionPoint, TermsWithoutAPointValueAndWeightedColumns) {
  const double mv = -1e-37;
  std::vector<int32_t> inter = {-4, 0, 0, 0,  -10, 0, 0, 0,  -28, 1, 0, 3,  -14, 0, 0, 0,  -14, 0, 2, -1};
  std::vector<int32_t> flevel = {2, 1, 1, 2, 2}, nlev = {0, 1, 0, 2, 1};
  std::vector<int32_t> neword = {1, 2, 3, 4, 5}, zero(5, 0), random = {0, 0, 0, 0, 1};
  std::vector<double> faconst(5, 0.0), summry(4 * 3, 0.0);
  summry[1] = 2.0;
  summry[4 + 1] = 5.0;
  PredictionModel m;
  use_terms(m, neword, flevel, nlev, inter, faconst, zero, zero, summry);
  m.lbin = 3;
  m.neq = 1 + 2 + 1 + 1 + 2 + 2;
  m.dpmv = mv;
  // Table factor 1 at position 1 (two values per level) with the weights
  // 0.25 and 0.75.
  std::vector<int32_t> npfact = {0, 0, 0, 1, 2, 0, 0, 0};
  std::vector<int32_t> mdet = {0, 1, 0, 0};
  std::vector<double> pvals = {0.25, 0.75};
  PredictionStatement st;
  st.npfact = npfact.data();
  st.nfinmd = 1;
  st.pvals = pvals.data();
  st.mdet = mdet.data();
  const std::vector<int32_t> without_random = {0, 0, 0, 0, -1};
  st.termlist = without_random.data();
  struct Case {
    const char* what;
    std::vector<double> point;
    std::map<int32_t, double> row;
  };
  const std::vector<Case> cases = {
      {"given", {1, 3.0, 4.0, 1}, {{6, 3.0}, {7, 4.0}}},
      {"columns averaged by their weights", {1, mv, mv, 1}, {{6, 0.25}, {7, 0.75}}},
  };
  for (const Case& c : cases) {
    PredictionTerms out;
    std::map<int32_t, double> got;
    ASSERT_TRUE(row_at(m, st, c.point, got, out)) << c.what;
    EXPECT_EQ(got, c.row) << c.what;
  }
  m.tyfact = random.data();
  st.termlist = nullptr;
  PredictionTerms out;
  std::map<int32_t, double> got;
  EXPECT_FALSE(row_at(m, st, {1, 3.0, 4.0, 1}, got, out));
  EXPECT_FALSE(out.refused);
  EXPECT_EQ(out.code, 9);
}

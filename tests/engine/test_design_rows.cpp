#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "equations/equations.h"
#include "services/services.h"
#include "test_hooks.h"

namespace {

constexpr double kMissing = -1e-37;
using Row = std::vector<std::pair<int32_t, double>>;

// One call of the design routine over a small model.  Factor 1 describes the
// response (its value in record column 1); the terms are the factors in
// `neword`.  The value and column arrays hold exactly `cap` positions, so a
// write beyond them is caught by AddressSanitizer.
struct Design {
  std::vector<int32_t> inter{0, 0, 0, 0};
  std::vector<int32_t> flevel{1}, nlev{1};
  std::vector<double> faconst{0.0};
  std::vector<std::string> names{"y"};
  std::vector<int32_t> neword;
  std::vector<std::vector<double>> records;
  int32_t ntrt = 1, mvmeth = -1, actrow = 0, nan = 0, cap = 1000;
  std::vector<int32_t> kplusf{1}, kplusn{1};

  int32_t add(const std::string& name, std::vector<int32_t> w, int32_t L, int32_t nl,
              double c = 0.0, bool term = true) {
    inter.insert(inter.end(), w.begin(), w.end());
    flevel.push_back(L);
    nlev.push_back(nl);
    faconst.push_back(c);
    names.push_back(name);
    const int32_t f = static_cast<int32_t>(flevel.size());
    if (term) neword.push_back(f);
    return f;
  }

  std::vector<Row> rows;
  std::vector<int32_t> iwork;
  int32_t ifault = 0, nrow_yxz = 0, lyxz = 0;
  std::string err;

  void run() {
    test_hooks::reset();
    k7vcormsg_("", 0, 0);
    test_hooks::records() = records;
    const int32_t nrow = static_cast<int32_t>(records.size());
    const int32_t lbin = records.empty() ? 1 : static_cast<int32_t>(records[0].size());
    const int32_t nfact = static_cast<int32_t>(flevel.size());
    std::vector<double> x(static_cast<std::size_t>(cap), 0.0);
    std::vector<int32_t> cols(static_cast<std::size_t>(cap), 0);
    std::vector<int32_t> kdta(static_cast<std::size_t>(nrow * ntrt) + 1, 0);
    iwork.assign(5000, 0);
    std::vector<int32_t> kuni(static_cast<std::size_t>(nfact), 0);
    std::vector<double> dvec(static_cast<std::size_t>(lbin) + 2, 0.0);
    std::vector<int32_t> submds(neword.size(), 0);
    std::string facnam;
    for (auto n : names) {
      n.resize(48, ' ');
      facnam += n;
    }
    char errtxt[61];
    std::fill(errtxt, errtxt + 61, ' ');
    const int32_t kzbkey[3] = {0, 0, 0};
    nrow_yxz = 0;
    lyxz = 0;
    ifault = 0;
    const int32_t nfactp = static_cast<int32_t>(neword.size());
    aidsgn_(cols.data(), kdta.data(), nrow, lbin, nfactp, kplusf.data(), kplusn.data(), kuni.data(),
            mvmeth, 0, 1, 0, iwork.data(), nrow_yxz, lyxz, 0, 0, 1, 0, 0, actrow, 0, neword.data(),
            cap, nan, submds.data(), 0, kzbkey, ifault, cap, dvec.data(), x.data(), kMissing,
            nullptr, nfact, nullptr, ntrt, nlev.data(), flevel.data(), inter.data(), faconst.data(),
            facnam.data(), errtxt, 0, 0, inter.data(), 48, 61);
    err.assign(errtxt, 60);
    err.erase(err.find_last_not_of(' ') + 1);
    rows.clear();
    for (int32_t r = 0; r < nrow_yxz; ++r) {
      const int32_t a = kdta[static_cast<std::size_t>(r)];
      const int32_t b = r + 1 < nrow_yxz ? kdta[static_cast<std::size_t>(r) + 1] : lyxz;
      Row row;
      for (int32_t p = a; p < b; ++p) row.push_back({cols[static_cast<std::size_t>(p)], x[static_cast<std::size_t>(p)]});
      rows.push_back(row);
    }
  }
};

TEST(DesignRows, InterceptOnly) {
  Design d;
  d.add("(Intercept)", {-8, 0, 0, 0}, 1, 0);
  d.records = {{4.5}};
  d.run();
  EXPECT_EQ(d.ifault, 0);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], (Row{{1, 4.5}, {2, 1.0}}));
}

TEST(DesignRows, TraitResponsesAndMissingResponses) {
  // Two traits of one response term with code 1: the indicator of y == t.
  Design d;
  d.inter[0] = 1;
  d.ntrt = 2;
  d.kplusf = {1, 1};
  d.kplusn = {1, 1};
  d.add("(Intercept)", {-8, 0, 0, 0}, 1, 0);
  d.records = {{2.0}};
  d.run();
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[0][0].second, 0.0);
  EXPECT_EQ(d.rows[1][0].second, 1.0);

  // A missing-value term: the k-th missing response gets level k with -1.
  Design m;
  m.add("mv", {-4, 0, 0, 0}, 3, 0);
  m.mvmeth = 2;
  m.records = {{1}, {kMissing}, {2}, {kMissing}, {kMissing}};
  m.run();
  EXPECT_EQ(m.ifault, 0);
  EXPECT_EQ(m.rows[1], (Row{{1, kMissing}, {2, -1.0}}));
  EXPECT_EQ(m.rows[4], (Row{{1, kMissing}, {4, -1.0}}));
  EXPECT_EQ(m.rows[2], (Row{{1, 2.0}}));
  // A miscount on the very first row is still a fault (never code 0).
  Design f;
  f.add("mv", {-4, 0, 0, 0}, 0, 0);
  f.mvmeth = 2;
  f.flevel[1] = 0;
  f.records = {{kMissing}};
  f.run();
  EXPECT_EQ(f.ifault, 1);
  EXPECT_EQ(f.err, "Missing Value Miscount forming design");
}

TEST(DesignRows, InteractionColumnsAndProducts) {
  // A:B with 3 and 4 levels after 9 equations of other terms (base 10).
  Design d;
  d.add("pad", {-8, 0, 0, 0}, 9, 0);
  const int32_t A = d.add("A", {0, 0, 1, 0}, 3, 1, 0.0, false);
  const int32_t B = d.add("B", {0, 0, 2, 0}, 4, 1, 0.0, false);
  d.add("A:B", {A, B, 3, 4}, 12, 0);
  d.records = {{1.0, 2, 3}, {1.0, 3, kMissing}};
  d.run();
  // A missing component gives no entry; the call ends with the count of such
  // values once every row is formed, the first (record 2, column 3, term A:B)
  // left in iwork(16..18) (A:B is term 5).
  EXPECT_EQ(d.ifault, 1);
  EXPECT_EQ(d.err, "Missing values in design variables/factors");
  EXPECT_EQ((std::vector<int32_t>(d.iwork.begin() + 15, d.iwork.begin() + 18)),
            (std::vector<int32_t>{2, 3, 5}));
  ASSERT_EQ(d.rows.size(), 2u);
  // pad is a 9-level trait factor: level t = 1 at column 2.
  EXPECT_EQ(d.rows[0], (Row{{1, 1.0}, {2, 1.0}, {1 + 9 + 4 * 1 + 3, 1.0}}));
  EXPECT_EQ(d.rows[1], (Row{{1, 1.0}, {2, 1.0}}));
}

TEST(DesignRows, MissingDataValuesAreCountedUnlessTheRowExplainsThem) {
  // y, A (3 levels), x; terms A and x, then a missing-value term of 2 levels.
  auto model = [] {
    Design d;
    d.add("A", {0, 0, 1, 0}, 3, 1);
    d.add("x", {0, 0, 2, 0}, 1, 1);
    d.add("mv", {-4, 0, 0, 0}, 2, 0);
    d.mvmeth = 4;
    return d;
  };
  // Observed responses: every missing A or x counts, the first one is named.
  Design d = model();
  d.records = {{1.0, 2, 0.5}, {2.0, kMissing, 1.5}, {3.0, 1, kMissing}, {4.0, kMissing, kMissing}};
  d.run();
  EXPECT_EQ(d.ifault, 4);
  EXPECT_EQ(d.err, "Missing values in design variables/factors");
  EXPECT_EQ((std::vector<int32_t>(d.iwork.begin() + 15, d.iwork.begin() + 18)),
            (std::vector<int32_t>{2, 2, 2}));
  // A row whose response is missing keeps its missing values without a count.
  Design m = model();
  m.records = {{1.0, 2, 0.5}, {kMissing, kMissing, 1.5}, {kMissing, 1, kMissing}};
  m.run();
  EXPECT_EQ(m.ifault, 0);
  ASSERT_EQ(m.rows.size(), 3u);
  EXPECT_EQ(m.rows[1], (Row{{1, kMissing}, {5, 1.5}, {6, -1.0}}));
  EXPECT_EQ(m.rows[2], (Row{{1, kMissing}, {2, 1.0}, {7, -1.0}}));
}

TEST(DesignRows, WeightedTermsMergeAndQuadratureColumnsLead) {
  // Code -12 adds 0.5 x (level indicator) to the equations of the term before.
  Design d;
  const int32_t A = d.add("A", {0, 0, 1, 0}, 3, 1);
  d.add("w", {-12, A, 5, 1}, 0, 1);
  d.records = {{1.0, 2}};
  d.run();
  EXPECT_EQ(d.ifault, 0);
  EXPECT_EQ(d.rows[0], (Row{{1, 1.0}, {3, 1.5}}));
  // actrow 3: columns 2..4 right after the response, merged with the term.
  Design q;
  q.add("A", {0, 0, 1, 0}, 3, 1);
  q.actrow = 3;
  q.records = {{1.0, 1}};
  q.run();
  EXPECT_EQ(q.rows[0], (Row{{1, 1.0}, {2, 1.0}, {3, 0.0}, {4, 0.0}}));
}

TEST(DesignRows, FullWorkspaceIsAFaultNeverAWritePastTheEnd) {
  // A wide interaction (40 x 40 covariate blocks) in 30 positions.
  Design d;
  std::vector<int32_t> w4;
  const int32_t A = d.add("A", {0, 0, 1, 0}, 40, 40, 0.0, false);
  const int32_t B = d.add("B", {0, 0, 41, 0}, 40, 40, 0.0, false);
  d.add("A:B", {A, B, 40, 40}, 1600, 0);
  std::vector<double> rec(81, 1.5);
  d.records = {rec, rec};
  d.cap = 30;
  d.run();
  EXPECT_EQ(d.err, "Out of memory: forming design");
  EXPECT_EQ(d.ifault, 1);
  EXPECT_LE(d.lyxz, 30);
  // The same design with room: 1 + 1600 entries per row.
  d.cap = 4000;
  d.run();
  EXPECT_EQ(d.ifault, 0);
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[0].size(), 1601u);
  EXPECT_EQ(d.rows[0][1600], (std::pair<int32_t, double>{1601, 2.25}));
}

TEST(DesignRows, NestingBeyondTenComponentsIsAFault) {
  Design d;
  std::vector<int32_t> comp;
  for (int k = 0; k < 12; ++k) comp.push_back(d.add("F" + std::to_string(k), {0, 0, 1, 0}, 1, 1, 0.0, false));
  int32_t prev = comp[11];
  for (int k = 10; k >= 0; --k) prev = d.add("I" + std::to_string(k), {comp[k], prev, 1, 1}, 1, 0, 0.0, k == 0);
  d.records = {{1.0, 1.0}};
  d.run();
  EXPECT_NE(d.ifault, 0);
  EXPECT_EQ(d.err.rfind("Interaction nested more than 10 deep", 0), 0u);
}

TEST(DesignRows, RowsAscendAfterCodeSixAtTheLastLevel) {
  Design d;
  d.add("pair", {-6, 0, 1, 0}, 3, 1);
  d.records = {{1.0, 3}, {1.0, 1}};
  d.run();
  EXPECT_EQ(d.ifault, 0);
  EXPECT_EQ(d.rows[0], (Row{{1, 1.0}, {2, -1.0}, {3, -1.0}, {4, 0.0}}));
  EXPECT_EQ(d.rows[1], (Row{{1, 1.0}, {2, 1.0}, {3, 1.0}}));
}

TEST(DesignRows, LevelsBeyondTheirTermAndPedigreeIdentifiers) {
  // A two-column factor of 2 x 2 levels whose second column holds 3.
  Design d;
  d.add("M", {0, 0, 1, 0}, 4, 2);
  d.records = {{1.0, 1, 3}};
  d.run();
  EXPECT_EQ(d.ifault, 9);
  EXPECT_EQ(d.err, "Failed to properly form design for M");
  // A pedigree-coded factor above the largest identifier.
  Design p;
  p.add("animal", {0, -1, 1, 0}, 10, 1);
  p.nan = 5;
  p.records = {{1.0, 7}};
  p.run();
  EXPECT_EQ(p.ifault, 1);
  EXPECT_NE(test_hooks::console().find("Recoded pedigree identifier 7 in data record 1 exceeds maximum 5"),
            std::string::npos);
}

}  // namespace

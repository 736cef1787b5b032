// Forming the equations on crossed designs: the rows that k7vxxs_ and the row
// batch leave must be those of one ordered insertion per product (each row's
// columns ascending, diagonal last, every element's products summed in
// record order), built here with the plain store routines; and W'R^-1 W of
// dense algebra for the structured and multivariate sections of the
// equation cases (data/equations_cases.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"
#include "equations/store.h"
#include "services/services.h"
#include "workspace_views.h"

namespace {

using Row = std::vector<std::pair<int32_t, double>>;

// A store laid out as the iteration body lays it out.
struct Store {
  int32_t neq, neqd;
  int64_t LSSP, NCAP, LX;
  std::vector<double> ws;
  Store(int32_t neq_, int32_t neqd_, int64_t extent) : neq(neq_), neqd(neqd_) {
    LSSP = int64_t(neqd) * (neqd + 1) / 2;
    NCAP = (extent - LSSP - 1) / 2;
    ws.assign(extent, 0.0);
    for (int64_t h = 1; h <= neq - neqd; ++h) {
      links()[2 * (h - 1)] = 1;
      links()[2 * (h - 1) + 1] = -1;
    }
    LX = neq - neqd;
  }
  double* ssp() { return ws.data(); }
  double* values() { return ws.data() + LSSP; }
  ws_int32* links() { return int32_view(ws.data() + LSSP + NCAP); }
  const int32_t* flags() { return links() + 2 * (NCAP - neq + 1); }
  void exclude(int32_t c) { links()[2 * (NCAP - neq + 1) + 2 * c - 1] = 1; }
  Row row(int32_t e) {
    Row r;
    const int64_t h = e - neqd;
    if (links()[2 * (h - 1) + 1] == -1) return r;
    for (int64_t n = h; n > 0; n = links()[2 * (n - 1) + 1])
      r.emplace_back(links()[2 * (n - 1)], values()[n - 1]);
    return r;
  }
};

// Element (c, j) += xc * a_j for the columns j <= c of the record's list,
// one k7vlli_ per product from the row's header: the plain path.
void plain_add(Store& s, int32_t c, double xc, const std::vector<int32_t>& list,
               const std::vector<double>& a) {
  if (c <= s.neqd) {
    for (int32_t j : list)
      if (j <= c) s.ssp()[eqstore::packed(c, j) - 1] += xc * a[j - 1];
    return;
  }
  const int64_t h = c - s.neqd;
  if (s.links()[2 * (h - 1) + 1] == -1) k7vlld_(s.values(), s.links(), s.LX, h, c, 0.0);
  int64_t cursor = h;
  for (int32_t j : list) {
    if (j > c) break;
    ASSERT_EQ(k7vlli_(s.values(), s.links(), s.LX, cursor, j, xc * a[j - 1]), 0);
  }
}

// Bitwise the same rows (columns, order, values) and dense block, and as
// many nodes.
void expect_same_store(Store& got, Store& want, const std::string& what) {
  EXPECT_EQ(got.LX, want.LX) << what;
  for (int64_t k = 0; k < got.LSSP; ++k) EXPECT_EQ(got.ssp()[k], want.ssp()[k]) << what;
  for (int32_t e = got.neqd + 1; e <= got.neq; ++e) {
    const Row r = got.row(e);
    ASSERT_EQ(r, want.row(e)) << what << ": row " << e;
    if (!r.empty()) {
      EXPECT_EQ(r.back().first, e) << what << ": row " << e << " ends off its diagonal";
    }
  }
}

// Crossed design: intercept and a covariate (dense), then three crossed
// factors of na, nb and nab levels, the last an interaction-like factor that
// links the levels of the first two.  Equation of level l of factor f is
// first(f) + l.
struct Crossed {
  int32_t N, neq, neqd = 3;
  std::vector<double> yxz;
  std::vector<int32_t> kyxz, keyd;
  std::vector<double> w;
};

Crossed crossed(int32_t N, int32_t na, int32_t nb, int32_t nab, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> A(1, na), B(1, nb), AB(1, nab);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.2, 3.0);
  Crossed d;
  d.N = N;
  d.neq = 3 + na + nb + nab;
  for (int32_t i = 0; i < N; ++i) {
    d.keyd.push_back(static_cast<int32_t>(d.kyxz.size()));
    const int32_t a = A(gen), b = B(gen), ab = AB(gen);
    const double x = z(gen);
    const double y = 1.0 + x + 0.1 * a - 0.05 * b + z(gen);
    const int32_t eq[] = {1, 2, 3, 3 + a, 3 + na + b, 3 + na + nb + ab};
    const double val[] = {y, 1.0, x, 1.0, 1.0, 1.0};
    for (int k = 0; k < 6; ++k) {
      d.kyxz.push_back(eq[k]);
      d.yxz.push_back(val[k]);
    }
    d.w.push_back(i % 17 == 5 ? 0.0 : u(gen));  // some records weigh nothing
  }
  return d;
}

// Forms a section of d's records from `first` (count n) with k7vxxs_: scaled
// identity, or with `weighted` a known diagonal of d.w.
int32_t form_section(Store& s, const Crossed& d, int32_t first, int32_t n, bool weighted,
                     double sigma2, double gamma1, int32_t* records_left_out = nullptr) {
  const int32_t lstruc = 16;
  std::vector<int32_t> struc(lstruc, 0), lcainv(5, 0);
  struc[0] = n;
  struc[3] = 1;  // the section's own parameter gamma(1)
  std::vector<double> ainv;
  if (weighted) {
    struc[2] = -1;
    lcainv = {n, 8, 1, 0, 0};
    ainv.assign(d.w.begin() + first, d.w.begin() + first + n);
  } else {
    ainv.assign(1, 0.0);
  }
  std::vector<int64_t> strucm(6, 0), patterns(5, 0);
  std::vector<double> gamma = {gamma1}, strlogdet(1, 0.0), x(4, 0.0);
  std::vector<double> a(s.neq + 1), rowval(n + 64);
  std::vector<int32_t> list(s.neq + 2), marks(s.neq + 2), rowcol(n + s.neq + 64), icur(8, 0);
  std::vector<int32_t> patno(1, 0), llainv(1, 0);
  double logdet = 0.0;
  int32_t leftout = 0, ifault = 0;
  const int32_t ncomp = 1, ntrt = 1, necode = 0, zero = 0, unit = 19, s1 = 1;
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size()), wpos = 0, woff = 0;
  const double dpmv = eqtest::kMissing;
  k7vxxs_(d.yxz.data(), d.kyxz.data(), lyxz, s.ssp(), s.links(), s.links(), s.NCAP, s.LX,
          s.neqd, s.LSSP, d.keyd.data() + first, s.flags(), n, s1, s.neq, ncomp, struc.data(),
          patterns.data(), lstruc, strucm.data(), gamma.data(), dpmv, a.data(), rowval,
          list.data(), marks.data(), logdet, strlogdet.data(), sigma2, ntrt, necode, nullptr,
          x.data(), rowcol, leftout, patno.data(), lcainv.data(), ainv.data(),
          llainv.data(), wpos, woff, icur.data(), zero, nullptr, zero, zero, zero, ifault, unit);
  if (records_left_out != nullptr) *records_left_out = leftout;
  return ifault;
}

// The records of d from `first` (count n) that weigh nothing.
int32_t weightless(const Crossed& d, int32_t first, int32_t n, bool weighted) {
  if (!weighted) return 0;
  return static_cast<int32_t>(std::count(d.w.begin() + first, d.w.begin() + first + n, 0.0));
}

// The same section by the plain path, the records in their own order or in
// `order` (record numbers 1..n of the section).
void plain_section(Store& s, const Crossed& d, int32_t first, int32_t n, bool weighted,
                   double sigma2, double gamma1, const std::vector<int32_t>* order = nullptr) {
  const int32_t* flags = s.flags();
  std::vector<double> a(s.neq + 1);
  for (int32_t q = 0; q < n; ++q) {
    const int32_t i = first + (order != nullptr ? (*order)[q] - 1 : q);
    const double w = weighted ? 1.0 / sigma2 / gamma1 * d.w[i] : 1.0 / sigma2 / gamma1;
    if (w == 0.0) continue;
    std::vector<int32_t> list;
    const int32_t at = d.keyd[i];
    for (int k = 0; k < 6; ++k) {
      const int32_t c = d.kyxz[at + k];
      if (flags[2 * c - 1] >= 1) continue;
      a[c - 1] = w * d.yxz[at + k];
      list.push_back(c);
    }
    for (int k = 0; k < 6; ++k) {
      const int32_t c = d.kyxz[at + k];
      if (flags[2 * c - 1] < 1) plain_add(s, c, d.yxz[at + k], list, a);
    }
  }
}

}  // namespace

TEST(Forming, CrossedSectionsBuildTheRowsOfOneInsertionPerProduct) {
  // Rows of the third factor collect many columns of the first two, and a
  // second section adds onto rows that are already long.
  struct Case {
    const char* name;
    int32_t N, na, nb, nab;
    bool weighted;
    std::vector<int32_t> excluded;
  };
  const Case cases[] = {
      {"identity", 3000, 300, 120, 6, false, {}},
      {"known diagonal", 3000, 300, 120, 6, true, {}},
      {"excluded equations", 2000, 80, 40, 5, true, {3, 3 + 7, 3 + 80 + 2, 3 + 80 + 40 + 1}},
      {"one-level factors", 500, 1, 1, 1, false, {}},
  };
  for (const Case& c : cases) {
    const Crossed d = crossed(c.N, c.na, c.nb, c.nab, 20261214u);
    const int64_t extent = 40 * int64_t(c.N) * 6 + 4 * d.neq + 1000;
    Store got(d.neq, d.neqd, extent), want(d.neq, d.neqd, extent);
    for (int32_t e : c.excluded) {
      got.exclude(e);
      want.exclude(e);
    }
    const int32_t half = c.N / 3;
    ASSERT_EQ(form_section(got, d, 0, half, c.weighted, 1.7, 0.9), 0) << c.name;
    ASSERT_EQ(form_section(got, d, half, c.N - half, c.weighted, 0.6, 1.3), 0) << c.name;
    plain_section(want, d, 0, half, c.weighted, 1.7, 0.9);
    plain_section(want, d, half, c.N - half, c.weighted, 0.6, 1.3);
    expect_same_store(got, want, c.name);
    for (int32_t e : c.excluded)
      if (e > d.neqd) {
        EXPECT_TRUE(got.row(e).empty()) << c.name << ": excluded " << e;
      }
  }
}

TEST(Forming, LargeStoresVisitTheRecordsGroupedByTheirRarestEquation) {
  // Enough levels of the third factor for the visiting order: the rows are
  // those of one insertion per product with the records in that order, and
  // the order is a permutation grouping the records by their level of the
  // third factor (the rarest of their equations), in their own order within
  // a level.
  const int32_t na = 10, nb = 10, nab = int32_t(kOrderedRecordsFrom) + 200, N = 40000;
  const Crossed d = crossed(N, na, nb, nab, 20261215u);
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size());
  for (const int32_t first : {0, 7}) {  // the whole design, and a section
    const int32_t n = N - first;
    RecordVisit visit;
    ASSERT_TRUE(record_visit_order(d.kyxz.data(), lyxz, d.keyd.data() + first, n, d.neqd,
                                   d.neq, visit));
    const std::vector<int32_t>& order = visit.record;
    ASSERT_EQ(static_cast<int32_t>(order.size()), n);
    ASSERT_EQ(visit.offset.size(), order.size());
    std::vector<int32_t> seen(n + 1, 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const int32_t r = order[k];
      ASSERT_TRUE(r >= 1 && r <= n);
      ASSERT_EQ(seen[r]++, 0) << "record " << r << " visited twice";
      ASSERT_EQ(visit.offset[k], d.keyd[first + r - 1]);
    }
    auto level = [&](int32_t r) { return d.kyxz[d.keyd[first + r - 1] + 5]; };
    for (int32_t k = 1; k < n; ++k) {
      const int32_t p = order[k - 1], q = order[k];
      ASSERT_TRUE(level(p) < level(q) || (level(p) == level(q) && p < q)) << "at " << k;
    }
    if (first > 0) continue;
    const int64_t extent = 2 * int64_t(N) * 16 + 4 * d.neq + 1000;
    Store got(d.neq, d.neqd, extent), want(d.neq, d.neqd, extent);
    ASSERT_EQ(form_section(got, d, 0, N, true, 1.3, 0.8), 0);
    plain_section(want, d, 0, N, true, 1.3, 0.8, &visit.record);
    expect_same_store(got, want, "visiting order");
  }
  // Small stores keep the records' own order.
  const Crossed small = crossed(300, 10, 10, 50, 3u);
  RecordVisit visit;
  EXPECT_FALSE(record_visit_order(small.kyxz.data(), static_cast<int64_t>(small.yxz.size()),
                                  small.keyd.data(), small.N, small.neqd, small.neq, visit));
  std::vector<int32_t> own(small.N);
  for (int32_t i = 0; i < small.N; ++i) own[i] = i + 1;
  EXPECT_EQ(visit.record, own);
  EXPECT_EQ(visit.offset, small.keyd);
}

TEST(Forming, VisitingOrderIsKeptWithinAScopeOnly) {
  // Within a scope each argument set's order is computed once and the kept
  // one returned; outside a scope, and after it, the order is computed from
  // the rows as they are then, into the caller's scratch.
  const int32_t na = 10, nb = 10, nab = int32_t(kOrderedRecordsFrom) + 200, N = 40000;
  Crossed d = crossed(N, na, nb, nab, 20261216u);
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size());
  auto fresh = [&](int32_t first) {
    RecordVisit v;
    record_visit_order(d.kyxz.data(), lyxz, d.keyd.data() + first, N - first, d.neqd, d.neq, v);
    return v;
  };
  auto kept = [&](int32_t first, RecordVisit& scratch) -> const RecordVisit& {
    return kept_record_visit_order(d.kyxz.data(), lyxz, d.keyd.data() + first, N - first,
                                   d.neqd, d.neq, scratch);
  };
  const RecordVisit whole = fresh(0), section = fresh(7);
  {
    const RecordVisitScope scope;
    RecordVisit s1, s2, s3;
    const RecordVisit& a = kept(0, s1);
    const RecordVisit& b = kept(7, s2);
    const RecordVisit& c = kept(0, s3);
    EXPECT_EQ(&a, &c);
    EXPECT_NE(&a, &s1);
    EXPECT_NE(&b, &a);
    EXPECT_TRUE(s1.record.empty() && s2.record.empty() && s3.record.empty());
    EXPECT_EQ(a.record, whole.record);
    EXPECT_EQ(a.offset, whole.offset);
    EXPECT_EQ(b.record, section.record);
    EXPECT_EQ(b.offset, section.offset);
  }
  // The same arrays with other rows: nothing of the closed scope is used.
  std::reverse(d.keyd.begin(), d.keyd.end());
  const RecordVisit swapped = fresh(0);
  ASSERT_NE(swapped.record, whole.record);
  RecordVisit s;
  const RecordVisit& after = kept(0, s);
  EXPECT_EQ(&after, &s);
  EXPECT_EQ(after.record, swapped.record);
  EXPECT_EQ(after.offset, swapped.offset);
}

TEST(Forming, PassesReadTheRowsOfAScatteredVisitAsTheDesignHoldsThem) {
  // A kept visit that jumps about the design is read through a copy of its
  // rows: each row as every reader sees it in the design (the run of growing
  // equations, and the run of equations 2..neq, each with the entry that
  // closes it), with the values the design holds at the time of the pass.
  // Some rows are irregular: an equation that does not grow inside the row,
  // a foreign equation, and the last row running to the end of the design.
  const int32_t na = 10, nb = 10, nab = int32_t(kOrderedRecordsFrom) + 200, N = 40000;
  Crossed d = crossed(N, na, nb, nab, 20261217u);
  d.kyxz[d.keyd[11] + 4] = 2;          // record 12: b's equation replaced by a smaller one
  d.kyxz[d.keyd[500] + 3] = d.neq + 9;  // record 501: a foreign equation
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size());
  // The entries of one reader's view from `at`: the response, then while
  // `more(previous, equation)`, then the closing entry (0 past the end).
  using View = std::vector<std::pair<int32_t, double>>;
  auto view = [](const double* y, const int32_t* k, int64_t len, int64_t at, auto&& more) {
    View v{{k[at], y[at]}};
    int64_t j = at + 1;
    for (; j < len && more(k[j - 1], k[j]); ++j) v.emplace_back(k[j], y[j]);
    v.emplace_back(j < len ? k[j] : 0, j < len ? y[j] : 0.0);
    return v;
  };
  auto growing = [](int32_t p, int32_t e) { return e > p; };
  auto in_range = [&](int32_t, int32_t e) { return e >= 2 && e <= d.neq; };
  auto expect_rows = [&](const RecordVisit& visit, const VisitRows& rows, const char* what) {
    for (std::size_t k = 0; k < visit.record.size(); ++k) {
      const int64_t o = visit.offset[k], c = rows.offset[k];
      ASSERT_EQ(view(rows.yxz, rows.kyxz, rows.lyxz, c, growing),
                view(d.yxz.data(), d.kyxz.data(), lyxz, o, growing))
          << what << ": record " << visit.record[k];
      ASSERT_EQ(view(rows.yxz, rows.kyxz, rows.lyxz, c, in_range),
                view(d.yxz.data(), d.kyxz.data(), lyxz, o, in_range))
          << what << ": record " << visit.record[k];
    }
  };
  {
    const RecordVisitScope scope;
    RecordVisit scratch;
    const RecordVisit& visit = kept_record_visit_order(d.kyxz.data(), lyxz, d.keyd.data(), N,
                                                       d.neqd, d.neq, scratch);
    const VisitRows rows = visit_rows(visit, d.yxz.data(), d.kyxz.data(), lyxz);
    ASSERT_TRUE(rows.gathered);
    expect_rows(visit, rows, "copy");
    // Values changed between passes (a working response, a covariate) are
    // read as they are now.
    d.yxz[d.keyd[N - 1]] += 2.5;
    d.yxz[d.keyd[7] + 2] = -0.125;
    const VisitRows again = visit_rows(visit, d.yxz.data(), d.kyxz.data(), lyxz);
    EXPECT_TRUE(again.gathered);
    expect_rows(visit, again, "changed values");
    // A visit not kept reads the design.
    RecordVisit own;
    record_visit_order(d.kyxz.data(), lyxz, d.keyd.data(), N, d.neqd, d.neq, own);
    const VisitRows plain = visit_rows(own, d.yxz.data(), d.kyxz.data(), lyxz);
    EXPECT_FALSE(plain.gathered);
    EXPECT_EQ(plain.yxz, d.yxz.data());
    EXPECT_EQ(plain.offset, own.offset.data());
  }
  // The records laid out in their visiting order: the visit reads the
  // design in sequence and no copy is made.
  RecordVisit order;
  record_visit_order(d.kyxz.data(), lyxz, d.keyd.data(), N, d.neqd, d.neq, order);
  Crossed sorted = d;
  sorted.yxz.clear();
  sorted.kyxz.clear();
  for (int32_t q = 0; q < N; ++q) {
    const int32_t at = d.keyd[order.record[q] - 1];
    sorted.keyd[q] = static_cast<int32_t>(sorted.kyxz.size());
    sorted.kyxz.insert(sorted.kyxz.end(), d.kyxz.begin() + at, d.kyxz.begin() + at + 6);
    sorted.yxz.insert(sorted.yxz.end(), d.yxz.begin() + at, d.yxz.begin() + at + 6);
  }
  const RecordVisitScope scope;
  RecordVisit scratch;
  const RecordVisit& visit =
      kept_record_visit_order(sorted.kyxz.data(), lyxz, sorted.keyd.data(), N, sorted.neqd,
                              sorted.neq, scratch);
  EXPECT_FALSE(visit_rows(visit, sorted.yxz.data(), sorted.kyxz.data(), lyxz).gathered);
}

TEST(Forming, FormingThroughTheCopiedRowsGivesTheSameRows) {
  // Within a scope the forming reads the records' rows from the copy in
  // visiting order; the rows are bitwise those of the plain path in that
  // order, before and after the design's values change.
  const int32_t na = 10, nb = 10, nab = int32_t(kOrderedRecordsFrom) + 200, N = 40000;
  Crossed d = crossed(N, na, nb, nab, 20261218u);
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size());
  RecordVisit visit;
  record_visit_order(d.kyxz.data(), lyxz, d.keyd.data(), N, d.neqd, d.neq, visit);
  const int64_t extent = 2 * int64_t(N) * 16 + 4 * d.neq + 1000;
  const RecordVisitScope scope;
  for (const char* what : {"first pass", "after the responses change"}) {
    Store got(d.neq, d.neqd, extent), want(d.neq, d.neqd, extent);
    ASSERT_EQ(form_section(got, d, 0, N, true, 1.3, 0.8), 0) << what;
    plain_section(want, d, 0, N, true, 1.3, 0.8, &visit.record);
    expect_same_store(got, want, what);
    for (int32_t i = 0; i < N; i += 3) d.yxz[d.keyd[i]] *= -1.5;
  }
}

TEST(Forming, APassFromTheLastPassesInputsTakesItsRowsAndAnyChangeFormsThemAnew) {
  // Within a scope, a section whose design values, weights, residual scale,
  // excluded equations and store before it are all those of the pass before
  // takes the rows that pass formed; a change of any of them forms them
  // anew, and after changes in two passes in a row they are always formed.
  // Every pass is bitwise the plain path with its own inputs.
  const int32_t na = 10, nb = 12, nab = 300, N = 3000;
  Crossed d = crossed(N, na, nb, nab, 20261216u);
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size());
  RecordVisit visit;
  record_visit_order(d.kyxz.data(), lyxz, d.keyd.data(), N, d.neqd, d.neq, visit);
  const int64_t extent = 2 * int64_t(N) * 16 + 4 * d.neq + 1000;
  struct Inputs {
    bool weighted = true;
    double sigma2 = 1.3, gamma1 = 0.8;
    int32_t excluded = 0;  // an equation left out, or 0
    double first_value = 0.0;  // held in the store's first dense cell before the forming
  };
  struct Pass {
    const char* name;
    bool taken;  // whether the pass takes the rows of the one before
    void (*change)(Crossed&, Inputs&);
  };
  const std::vector<Pass> passes = {
      {"first pass", false, [](Crossed&, Inputs&) {}},
      {"the same inputs", true, [](Crossed&, Inputs&) {}},
      {"the same again", true, [](Crossed&, Inputs&) {}},
      {"residual scale", false, [](Crossed&, Inputs& in) { in.sigma2 = 1.1; }},
      {"after the residual scale", true, [](Crossed&, Inputs&) {}},
      {"section's own parameter", false, [](Crossed&, Inputs& in) { in.gamma1 = 0.7; }},
      {"after the parameter", true, [](Crossed&, Inputs&) {}},
      {"one weight", false, [](Crossed& c, Inputs&) { c.w[7] *= 2.0; }},
      {"after the weight", true, [](Crossed&, Inputs&) {}},
      {"a weight to zero", false, [](Crossed& c, Inputs&) { c.w[8] = 0.0; }},
      {"after the zero weight", true, [](Crossed&, Inputs&) {}},
      {"one response", false, [](Crossed& c, Inputs&) { c.yxz[c.keyd[9]] += 0.5; }},
      {"after the response", true, [](Crossed&, Inputs&) {}},
      {"one covariate", false, [](Crossed& c, Inputs&) { c.yxz[c.keyd[N - 1] + 2] = -0.25; }},
      {"after the covariate", true, [](Crossed&, Inputs&) {}},
      {"an excluded equation", false, [](Crossed&, Inputs& in) { in.excluded = 3 + na + 2; }},
      {"after the exclusion", true, [](Crossed&, Inputs&) {}},
      {"the store before", false, [](Crossed&, Inputs& in) { in.first_value = 0.5; }},
      {"unweighted, a second change in a row", false,
       [](Crossed&, Inputs& in) { in.weighted = false; }},
      {"unchanged, but no longer kept", false, [](Crossed&, Inputs&) {}},
  };
  Inputs in;
  const RecordVisitScope scope;
  for (const Pass& p : passes) {
    p.change(d, in);
    Store got(d.neq, d.neqd, extent), want(d.neq, d.neqd, extent);
    for (Store* s : {&got, &want}) {
      if (in.excluded > 0) s->exclude(in.excluded);
      s->ssp()[0] = in.first_value;
    }
    const int64_t taken = formed_rows_taken();
    int32_t left_out = -1;
    ASSERT_EQ(form_section(got, d, 0, N, in.weighted, in.sigma2, in.gamma1, &left_out), 0)
        << p.name;
    EXPECT_EQ(formed_rows_taken() - taken, p.taken ? 1 : 0) << p.name;
    EXPECT_EQ(left_out, weightless(d, 0, N, in.weighted)) << p.name;
    plain_section(want, d, 0, N, in.weighted, in.sigma2, in.gamma1, &visit.record);
    expect_same_store(got, want, p.name);
  }
}

TEST(Forming, ASectionAfterAnotherTakesItsRowsOnlyWhenTheStoreBeforeItIsAsItWas) {
  // Two sections formed one after the other in every pass: the second's
  // store before it is the first's rows, so a change in the first section
  // forms both anew, and the pass after takes both again.
  const int32_t na = 8, nb = 9, nab = 200, N = 2000, half = 900;
  Crossed d = crossed(N, na, nb, nab, 20261219u);
  const int64_t lyxz = static_cast<int64_t>(d.yxz.size());
  RecordVisit va, vb;
  record_visit_order(d.kyxz.data(), lyxz, d.keyd.data(), half, d.neqd, d.neq, va);
  record_visit_order(d.kyxz.data(), lyxz, d.keyd.data() + half, N - half, d.neqd, d.neq, vb);
  const int64_t extent = 2 * int64_t(N) * 16 + 4 * d.neq + 1000;
  struct Pass {
    const char* name;
    int32_t taken;  // sections that take the rows of the pass before
    int32_t changed_record;  // a record whose response changes first, or -1
  };
  const Pass passes[] = {{"first pass", 0, -1},
                         {"the same inputs", 2, -1},
                         {"a response of the first section", 0, 3},
                         {"the same again", 2, -1},
                         {"a response of the second section", 1, half + 4}};
  const RecordVisitScope scope;
  for (const Pass& p : passes) {
    if (p.changed_record >= 0) d.yxz[d.keyd[p.changed_record]] += 0.75;
    Store got(d.neq, d.neqd, extent), want(d.neq, d.neqd, extent);
    const int64_t taken = formed_rows_taken();
    int32_t left_a = -1, left_b = -1;
    ASSERT_EQ(form_section(got, d, 0, half, true, 1.2, 0.9, &left_a), 0) << p.name;
    ASSERT_EQ(form_section(got, d, half, N - half, true, 1.2, 1.1, &left_b), 0) << p.name;
    EXPECT_EQ(formed_rows_taken() - taken, p.taken) << p.name;
    EXPECT_EQ(left_a, weightless(d, 0, half, true)) << p.name;
    EXPECT_EQ(left_b, weightless(d, half, N - half, true)) << p.name;
    plain_section(want, d, 0, half, true, 1.2, 0.9, &va.record);
    plain_section(want, d, half, N - half, true, 1.2, 1.1, &vb.record);
    expect_same_store(got, want, p.name);
  }
}

TEST(Forming, VisitingOrderKeepsRecordsWithoutSparseEquationsOrWithBadRowsFirst) {
  // Records 1..6 over a store of kOrderedRecordsFrom + 3 sparse equations:
  // rows of the response and a dense equation only, offsets outside the
  // design, and equations outside 1..neq take key 0 and come first in their
  // own order; the others by their rarest equation (the larger of equally
  // rare ones).
  const int32_t neqd = 2, neq = neqd + int32_t(kOrderedRecordsFrom) + 3;
  const int32_t big = neq - 1, top = neq;
  const std::vector<int32_t> kyxz = {1, 2, top,       // record 1: top (twice in all)
                                     1, 2,            // record 2: dense only
                                     1, big, top,     // record 3: big (once) is rarer
                                     1, 2, neq + 5,   // record 4: foreign equation
                                     1, top,          // record 5: top
                                     0};
  const std::vector<int32_t> keyd = {0, 3, 5, 8, 11, -4, 99};
  const int64_t lyxz = static_cast<int64_t>(kyxz.size());
  RecordVisit visit;
  ASSERT_TRUE(record_visit_order(kyxz.data(), lyxz, keyd.data(), 7, neqd, neq, visit));
  EXPECT_EQ(visit.record, (std::vector<int32_t>{2, 4, 6, 7, 3, 1, 5}));
  EXPECT_EQ(visit.offset, (std::vector<int32_t>{3, 8, -4, 99, 5, 0, 11}));
}

TEST(Forming, RowBatchGivesTheSameRowsHoweverOftenItMerges) {
  // Records of a crossed design through the batch with queue sizes that make
  // it merge after every record, every few records, less often as the rows
  // grow, or once; each batch with arrays of its own, or all in turn with
  // the same kept arrays (as the passes of a fit use them).
  const Crossed d = crossed(400, 40, 25, 4, 7u);
  const std::pair<int64_t, int64_t> sizes[] = {
      {1, 1}, {13, 13}, {13, int64_t(1) << 20}, {int64_t(1) << 20, int64_t(1) << 20}};
  // The kept arrays come from a batch of other records, merged after each.
  eqstore::RowBatch::Arrays kept;
  {
    const Crossed e = crossed(400, 40, 25, 4, 99u);
    Store s(e.neq, e.neqd, 60000);
    eqstore::RowBatch batch(s.ssp(), s.links(), s.LSSP, s.LX, s.neqd, s.neq, s.NCAP / 3, 1, 1,
                            &kept);
    for (int32_t i = 0; i < e.N; ++i) {
      const int32_t* list = e.kyxz.data() + e.keyd[i];
      std::vector<double> a(e.neq + 1, 1.0);
      ASSERT_EQ(batch.record(list, 6, a.data()), 0);
      for (int k = 0; k < 6; ++k) batch.add(list[k], e.yxz[e.keyd[i] + k]);
    }
    ASSERT_EQ(batch.flush(), 0);
  }
  for (const bool keep : {false, true})
  for (const auto& size : sizes) {
    const int64_t extent = 60000;
    Store got(d.neq, d.neqd, extent), want(d.neq, d.neqd, extent);
    eqstore::RowBatch batch(got.ssp(), got.links(), got.LSSP, got.LX, got.neqd, got.neq,
                            got.NCAP / 3, size.first, size.second, keep ? &kept : nullptr);
    std::vector<double> a(d.neq + 1);
    for (int32_t i = 0; i < d.N; ++i) {
      std::vector<int32_t> list;
      const int32_t at = d.keyd[i];
      // The record's vector spans more columns than its own row: its own and
      // the previous record's, as a structured section gathers it.
      for (int32_t r : {i, std::max(i - 1, 0)})
        for (int k = 0; k < 6; ++k) {
          const int32_t c = d.kyxz[d.keyd[r] + k];
          if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
        }
      std::sort(list.begin(), list.end());
      for (int32_t c : list) a[c - 1] = 0.25 * c + d.w[i];
      ASSERT_EQ(batch.record(list.data(), static_cast<int64_t>(list.size()), a.data()), 0);
      for (int k = 0; k < 6; ++k) {
        batch.add(d.kyxz[at + k], d.yxz[at + k]);
        plain_add(want, d.kyxz[at + k], d.yxz[at + k], list, a);
      }
    }
    ASSERT_EQ(batch.flush(), 0);
    expect_same_store(got, want,
                      std::string(keep ? "kept arrays, " : "") + "queue " +
                          std::to_string(size.first) + " to " + std::to_string(size.second));
  }
}

TEST(Forming, RowBatchKeptArraysDoNotTakeAnEarlierBatchsColumnsAsPresent) {
  // A record whose vector holds column 2 but adds only into row 3: row 3's
  // merge marks column 2 without a node of its own.  Later batches in the
  // same kept arrays merge the same row first and must give (3, 2) a node.
  const int32_t cols[] = {2, 3};
  const double a[] = {0.0, 2.0, 3.0, 0.0};
  auto run = [&](Store& s, eqstore::RowBatch::Arrays* keep) {
    eqstore::RowBatch batch(s.ssp(), s.links(), s.LSSP, s.LX, s.neqd, s.neq, s.NCAP / 3,
                            int64_t(1) << 16, int64_t(1) << 21, keep);
    EXPECT_EQ(batch.record(cols, 2, a), 0);
    batch.add(3, 5.0);
    return batch.flush();
  };
  Store want(4, 1, 200);
  ASSERT_EQ(run(want, nullptr), 0);
  EXPECT_EQ(want.row(3), (Row{{1, 0.0}, {2, 10.0}, {3, 15.0}}));  // header, 5*2, 5*3
  eqstore::RowBatch::Arrays kept;
  for (int pass = 1; pass <= 3; ++pass) {
    Store got(4, 1, 200);
    ASSERT_EQ(run(got, &kept), 0);
    expect_same_store(got, want, "pass " + std::to_string(pass));
  }
}

TEST(Forming, RowBatchStopsAtItsNodeLimitAndReportsRowsWithoutDiagonal) {
  const Crossed d = crossed(200, 30, 20, 3, 11u);
  // Nodes the rows need, counted by the plain path.
  Store full(d.neq, d.neqd, 40000);
  plain_section(full, d, 0, d.N, false, 1.0, 1.0);
  const int64_t needed = full.LX;
  auto run = [&](Store& s, int64_t limit, eqstore::RowBatch::Arrays* keep) {
    eqstore::RowBatch batch(s.ssp(), s.links(), s.LSSP, s.LX, s.neqd, s.neq, limit,
                            int64_t(1) << 16, int64_t(1) << 21, keep);
    std::vector<double> a(d.neq + 1);
    for (int32_t i = 0; i < d.N; ++i) {
      const int32_t at = d.keyd[i];
      std::vector<int32_t> list(d.kyxz.begin() + at, d.kyxz.begin() + at + 6);
      for (int k = 0; k < 6; ++k) a[list[k] - 1] = d.yxz[at + k];
      EXPECT_EQ(batch.record(list.data(), 6, a.data()), 0);
      for (int k = 0; k < 6; ++k) batch.add(list[k], d.yxz[at + k]);
    }
    return batch.flush();
  };
  Store plain(d.neq, d.neqd, 40000);
  ASSERT_EQ(run(plain, needed, nullptr), 0);
  for (const int64_t limit : {needed - 1, needed}) {
    Store s(d.neq, d.neqd, 40000);
    EXPECT_EQ(run(s, limit, nullptr), limit < needed ? 6 : 0) << "limit " << limit;
    EXPECT_LE(s.LX, limit);
  }
  // Kept arrays that a stopped batch hands back form the next batch's rows
  // as new ones do; a batch made while another holds them takes its own.
  eqstore::RowBatch::Arrays kept;
  Store stopped(d.neq, d.neqd, 40000), next(d.neq, d.neqd, 40000), beside(d.neq, d.neqd, 40000);
  // Stopped half-way, so that rows queued after the fault are left unmerged.
  EXPECT_EQ(run(stopped, (needed + d.neq - d.neqd) / 2, &kept), 6);
  ASSERT_EQ(run(next, needed, &kept), 0);
  expect_same_store(next, plain, "after a stopped batch");
  {
    Store holder(d.neq, d.neqd, 40000);
    eqstore::RowBatch holding(holder.ssp(), holder.links(), holder.LSSP, holder.LX, holder.neqd,
                              holder.neq, needed, int64_t(1) << 16, int64_t(1) << 21, &kept);
    ASSERT_EQ(run(beside, needed, &kept), 0);
  }
  expect_same_store(beside, plain, "beside the batch that holds the kept arrays");
  // A row that stops below a column it is given: equation 5 (header 4) ends
  // at column 3.
  Store s(5, 1, 200);
  int64_t last = 4;
  k7vlld_(s.values(), s.links(), s.LX, last, 3, 1.0);
  eqstore::RowBatch batch(s.ssp(), s.links(), s.LSSP, s.LX, s.neqd, s.neq, s.NCAP / 3);
  const int32_t list[] = {1, 4, 5};
  const double a[] = {1.0, 0.0, 0.0, 2.0, 3.0};
  ASSERT_EQ(batch.record(list, 3, a), 0);
  batch.add(5, 1.0);
  EXPECT_EQ(batch.flush(), 136);
}

TEST(Forming, StructuredAndMultivariateSectionsEqualDenseAlgebra) {
  // W'R^-1 W / sigma2 of the equation cases, from their design and R^-1
  // (Kronecker product of the residual components, or block diagonal by
  // missing-trait pattern), against the store right after forming.
  const auto all = eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/equations_cases.txt");
  int checked = 0;
  for (const eqtest::Case& c : all) {
    if (!c.has("rinv1") && !c.has("ntrt")) continue;
    ++checked;
    eqtest::System s = eqtest::system_for(c);
    // The data part only: no random-term variance in this check.
    std::fill(s.tyfact.begin(), s.tyfact.end(), 0);
    ASSERT_EQ(eqtest::form_case(c, s), 0) << c.name;
    const int32_t N = s.N, neq = s.neq;
    std::vector<double> W(static_cast<size_t>(N) * neq, 0.0);
    size_t k = 0;
    for (int32_t i = 0; i < N; ++i)
      for (int32_t q = 0; q < static_cast<int32_t>(c["row_len"][i]); ++q, ++k)
        W[static_cast<size_t>(i) * neq + static_cast<int32_t>(c["row_eq"][k]) - 1] = c["row_val"][k];
    std::vector<double> Rinv(static_cast<size_t>(N) * N, 0.0);
    auto sq = [](const std::vector<double>& m) { return int32_t(std::lround(std::sqrt(double(m.size())))); };
    if (c.has("rinv1")) {
      const auto &r1 = c["rinv1"], &r2 = c["rinv2"];
      const int32_t n1 = sq(r1), n2 = sq(r2);
      for (int32_t i = 0; i < N; ++i)
        for (int32_t j = 0; j < N; ++j)
          Rinv[static_cast<size_t>(i) * N + j] =
              r1[(i / n2) * n1 + j / n2] * r2[(i % n2) * n2 + j % n2];
    } else {
      const int32_t t = static_cast<int32_t>(c.num("ntrt"));
      for (int32_t u = 0; u < N / t; ++u) {
        const auto& p = c["pinv" + std::to_string(static_cast<int32_t>(c["patno"][u]))];
        for (int32_t i = 0; i < t; ++i)
          for (int32_t j = 0; j < t; ++j) Rinv[static_cast<size_t>(u * t + i) * N + u * t + j] = p[i * t + j];
      }
      // A record whose response is missing takes no part.
      for (int32_t i = 0; i < N; ++i)
        if (W[static_cast<size_t>(i) * neq] == eqtest::kMissing)
          for (int32_t j = 0; j < N; ++j) Rinv[static_cast<size_t>(i) * N + j] = Rinv[static_cast<size_t>(j) * N + i] = 0.0;
    }
    auto M = [&](int32_t e, int32_t j) {
      double sum = 0.0;
      for (int32_t i = 0; i < N; ++i)
        for (int32_t l = 0; l < N; ++l)
          sum += W[static_cast<size_t>(i) * neq + e - 1] * Rinv[static_cast<size_t>(i) * N + l] *
                 W[static_cast<size_t>(l) * neq + j - 1];
      return sum / c.num("sigma2");
    };
    const double* values = s.values();
    const int32_t* links = s.links();
    for (int32_t e = 1; e <= neq; ++e) {
      std::vector<double> got(e + 1, 0.0);
      if (e <= s.neqd) {
        for (int32_t j = 1; j <= e; ++j) got[j] = s.ssp()[eqstore::packed(e, j) - 1];
      } else {
        // A row without records is empty: its header only.
        const int64_t h = e - s.neqd;
        const bool empty = links[2 * (h - 1) + 1] == -1;
        int32_t prev = 0;
        for (int64_t n = h; n > 0; n = links[2 * (n - 1) + 1]) {
          const int32_t j = links[2 * (n - 1)];
          EXPECT_GT(j, prev) << c.name << ": row " << e << " out of order";
          prev = j;
          got[j] = values[n - 1];
        }
        if (!empty) {
          EXPECT_EQ(prev, e) << c.name << ": row " << e << " ends off its diagonal";
        }
      }
      for (int32_t j = 1; j <= e; ++j) {
        const double want = M(e, j);
        EXPECT_NEAR(got[j], want, 1e-11 * std::max(1.0, std::fabs(want)))
            << c.name << ": element (" << e << ", " << j << ")";
      }
    }
  }
  EXPECT_EQ(checked, 2);  // the structured and the bivariate case
}

// A multinomial residual (class -1, known record of storage type 3 whose
// fifth word is the number of traits): row t of a unit's inverse is its
// tridiagonal row, read from the record's (diagonal, coupling) pairs.
TEST(Forming, MultinomialRowsComeFromTheWeightPairs) {
  const int32_t ntrt = 3, nunits = 2;
  int32_t struc[16] = {6, 0, -1};
  const int32_t lcainv[5] = {6, 3, 2, 2, 3};
  std::vector<double> ainv = {0.0};  // the cache word, then one pair per record
  for (int i = 1; i <= 6; ++i) {
    ainv.push_back(10.0 * i);                  // diagonal
    ainv.push_back(i % 3 == 0 ? 0.0 : -1.0 * i);  // coupling with the next trait
  }
  std::vector<double> block(nunits * ntrt, 99.0), x(4, 0.0);
  std::vector<int32_t> rowcol(8), icur(8), patno(nunits, 1);
  const int64_t patterns[5] = {0, 0, 0, 0, 0}, wpos = 0, woff = 0;
  const int32_t llainv[2] = {0, 0};
  for (int32_t t = 1; t <= ntrt; ++t) {
    int32_t ifault = 0;
    ASSERT_EQ(k7vxxm_(block, rowcol, t, nunits, ntrt, 0, patterns, patno.data(),
                      struc, x.data(), wpos, woff, lcainv, ainv.data(), llainv, icur.data(),
                      ifault),
              0);
    for (int32_t u = 0; u < nunits; ++u)
      for (int32_t t2 = 1; t2 <= ntrt; ++t2) {
        const int32_t i = u * ntrt + t, j = u * ntrt + t2;  // records of the unit
        double want = 0.0;
        if (t2 == t) want = 10.0 * i;
        if (t2 == t + 1) want = -1.0 * i;
        if (t2 == t - 1) want = -1.0 * j;
        EXPECT_EQ(block[u * ntrt + t2 - 1], want) << "trait " << t << " unit " << u << " " << t2;
      }
  }
  // More units than the record holds pairs for: a design fault.
  int32_t ifault = 0;
  EXPECT_EQ(k7vxxm_(block, rowcol, 1, 3, ntrt, 0, patterns, patno.data(), struc,
                    x.data(), wpos, woff, lcainv, ainv.data(), llainv, icur.data(), ifault),
            1);
  EXPECT_EQ(ifault, 130);
}

// The row of R^-1 of a record of a section I(3) x I(4): the components
// before the last need their order plus half of it in the work area (values,
// then columns two to a double), and the row the product of the orders.
// Areas shorter than that are the workspace fault before anything is
// written; the sizing functions say exactly what is needed.
TEST(Forming, ResidualRowAreasShorterThanTheRowAreTheWorkspaceFault) {
  const int32_t lstruc = 16, ncomp = 2;
  std::vector<int32_t> struc(2 * lstruc, 0);
  struc[0] = 3;           // identity of the units, order 3, no parameters
  struc[lstruc] = 4;      // identity of order 4
  struc[14] = struc[lstruc + 14] = 1;
  const std::vector<int64_t> strucm(12, 0);  // zero locators: identity rows
  EXPECT_EQ(residual_row_length(struc.data(), lstruc, ncomp), 12);
  EXPECT_EQ(residual_row_work_length(struc.data(), lstruc, ncomp), 5);
  std::vector<double> x(4, 0.0);
  std::vector<int32_t> icur(8, 0);
  const int64_t nopos = 0;
  const int32_t none = 0;
  auto row = [&](int64_t nval, int64_t nwork, int32_t& count, int32_t& ifault) {
    std::vector<double> rowval(nval, -7.0), work(8, -7.0);
    std::vector<int32_t> rowcol(12, -7);
    const int32_t r = k7vxxr_(5, ncomp, struc.data(), lstruc, rowval, rowcol, count, none,
                              WorkSpan<double>(work.data(), nwork), x.data(), 2.0, none, none,
                              strucm.data(), nullptr, nopos, nopos, nullptr, nullptr, nullptr,
                              icur.data(), ifault);
    return std::make_pair(r, std::make_pair(rowval, rowcol));
  };
  int32_t count = 0, ifault = 0;
  auto ok = row(12, 5, count, ifault);
  EXPECT_EQ(ok.first, 0);
  EXPECT_EQ(ifault, 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ok.second.second[0], 5);  // record 5: row 1 of I(4), row 2 of I(3)
  EXPECT_EQ(ok.second.first[4], 0.5);
  for (const auto& shape : {std::make_pair(int64_t(12), int64_t(4)), std::make_pair(int64_t(11), int64_t(5))}) {
    count = 0;
    ifault = 0;
    auto bad = row(shape.first, shape.second, count, ifault);
    EXPECT_EQ(bad.first, 1);
    EXPECT_EQ(ifault, 6);
    EXPECT_EQ(count, 0);
    for (double v : bad.second.first) EXPECT_EQ(v, -7.0);
    for (int32_t c : bad.second.second) EXPECT_EQ(c, -7);
  }
}

// The records' rows of the augmented matrix of the equations and the
// records, which the forming writes when asked: row R = offset + neq + i of
// record i holds (R^-1 W)(i, c) in the equations' columns c and R^-1(i, k)
// in the columns of the records k <= i (for a scaled identity and a known
// diagonal only (R, R) = w_i), against dense algebra for the equation
// cases: a scaled identity, a known diagonal, a structured section of two
// components and a section of two traits with missing values (whose
// records take no row).  Equation rows stay 0, and a matrix of lower order
// takes the rows that fit it only.
TEST(Forming, AugmentedRowsOfTheRecordsEqualDenseAlgebra) {
  const auto all = eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/equations_cases.txt");
  int checked = 0;
  for (const eqtest::Case& c : all) {
    if (c.has("known_type")) continue;
    ++checked;
    const int32_t offset = 3;
    for (const int32_t short_by : {0, 2}) {
      eqtest::System s = eqtest::system_for(c);
      std::fill(s.tyfact.begin(), s.tyfact.end(), 0);
      const int32_t N = s.N, neq = s.neq;
      eqtest::Augmented aug;
      aug.offset = offset;
      aug.order = offset + neq + N - short_by;
      ASSERT_EQ(eqtest::form_case(c, s, &aug), 0) << c.name;
      std::vector<double> W(static_cast<size_t>(N) * neq, 0.0);
      size_t k = 0;
      for (int32_t i = 0; i < N; ++i)
        for (int32_t q = 0; q < static_cast<int32_t>(c["row_len"][i]); ++q, ++k)
          W[static_cast<size_t>(i) * neq + static_cast<int32_t>(c["row_eq"][k]) - 1] = c["row_val"][k];
      // R^-1 of the section, divided by sigma2.
      std::vector<double> Rinv(static_cast<size_t>(N) * N, 0.0);
      auto sq = [](const std::vector<double>& m) { return int32_t(std::lround(std::sqrt(double(m.size())))); };
      if (c.has("rinv1")) {
        const auto &r1 = c["rinv1"], &r2 = c["rinv2"];
        const int32_t n1 = sq(r1), n2 = sq(r2);
        for (int32_t i = 0; i < N; ++i)
          for (int32_t j = 0; j < N; ++j)
            Rinv[static_cast<size_t>(i) * N + j] = r1[(i / n2) * n1 + j / n2] * r2[(i % n2) * n2 + j % n2];
      } else if (c.has("ntrt")) {
        const int32_t t = static_cast<int32_t>(c.num("ntrt"));
        for (int32_t u = 0; u < N / t; ++u) {
          const auto& p = c["pinv" + std::to_string(static_cast<int32_t>(c["patno"][u]))];
          for (int32_t i = 0; i < t; ++i)
            for (int32_t j = 0; j < t; ++j) Rinv[static_cast<size_t>(u * t + i) * N + u * t + j] = p[i * t + j];
        }
        for (int32_t i = 0; i < N; ++i)
          if (W[static_cast<size_t>(i) * neq] == eqtest::kMissing)
            for (int32_t j = 0; j < N; ++j)
              Rinv[static_cast<size_t>(i) * N + j] = Rinv[static_cast<size_t>(j) * N + i] = 0.0;
      } else {
        const auto& w = c["weights"];
        for (int32_t i = 0; i < N; ++i)
          Rinv[static_cast<size_t>(i) * N + i] = w.size() == static_cast<size_t>(N) ? w[i] : 1.0;
      }
      for (double& v : Rinv) v /= c.num("sigma2");
      auto at = [&](int64_t r, int64_t col) { return aug.m[eqstore::packed(r, col) - 1]; };
      for (int64_t r = 1; r <= offset + neq; ++r)
        for (int64_t col = 1; col <= r; ++col) EXPECT_EQ(at(r, col), 0.0) << c.name << " equation row " << r;
      for (int32_t i = 1; i <= N; ++i) {
        const int64_t R = offset + neq + i;
        if (R > aug.order) break;
        for (int32_t e = 1; e <= neq; ++e) {
          double want = 0.0;
          for (int32_t l = 0; l < N; ++l)
            want += Rinv[static_cast<size_t>(i - 1) * N + l] * W[static_cast<size_t>(l) * neq + e - 1];
          EXPECT_NEAR(at(R, e), want, 1e-12 * std::max(1.0, std::fabs(want)))
              << c.name << ": record " << i << ", equation " << e;
        }
        for (int32_t l = 1; l <= i; ++l)
          EXPECT_NEAR(at(R, offset + neq + l), Rinv[static_cast<size_t>(i - 1) * N + l - 1], 1e-14)
              << c.name << ": record " << i << ", record " << l;
      }
    }
  }
  EXPECT_EQ(checked, 7);
}

// Adding the inverse variance matrices (k7vxxg_, k7vxxf_, k7vxxp_): the rows
// that reach the store are compared with G^-1 and with the substituted
// equations of extended factor-analytic terms computed in R
// (data/inverse_variance_cases.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"
#include "equations/store.h"
#include "services/services.h"
#include "structures/structures.h"
#include "test_hooks.h"

namespace {

using eqtest::Case;
using eqtest::System;

constexpr int32_t kLstruc = 16;
constexpr int32_t kRowGuard = -777;

const std::vector<Case>& cases() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/inverse_variance_cases.txt");
  return all;
}
const Case& case_named(const std::string& name) { return eqtest::find_case(cases(), name); }
int32_t as_int(double v) { return static_cast<int32_t>(std::lround(v)); }
int32_t order_of(const std::vector<double>& full) {
  return as_int(std::sqrt(static_cast<double>(full.size())));
}

// The model handed to k7vxxg_: terms, structures, known records and the
// formed matrices in x.
struct Model {
  std::vector<int32_t> nlfact, tyfact, submds, struc;
  std::vector<int64_t> strucm;
  std::vector<int32_t> lcainv, llainv{0};
  std::vector<double> ainv{0.0}, x{0.0}, gamma{0.0};
  int32_t submod = 0, output = 0;

  int32_t add_structure(int32_t order, int32_t cls) {
    struc.resize(struc.size() + kLstruc, 0);
    strucm.resize(strucm.size() + 6, 0);
    int32_t* r = &struc[struc.size() - kLstruc];
    r[0] = order;
    r[2] = cls;
    return static_cast<int32_t>(struc.size() / kLstruc);
  }
  int32_t* rec(int32_t s) { return &struc[static_cast<size_t>(s - 1) * kLstruc]; }
  int64_t* loc(int32_t s) { return &strucm[static_cast<size_t>(s - 1) * 6]; }

  // A formed structure whose inverse (full, by rows) lies dense packed in x.
  int32_t formed(const std::vector<double>& inverse, int32_t cls = 9) {
    const int32_t n = order_of(inverse);
    const int32_t s = add_structure(n, cls);
    int64_t* l = loc(s);
    l[3] = 9;
    l[5] = static_cast<int64_t>(x.size()) + 1;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) x.push_back(inverse[size_t(i) * n + j]);
    return s;
  }

  // A known inverse (full, by rows) in storage 7, 8 or 9, scaled by `scale`.
  int32_t known(const std::vector<double>& a, int32_t type, double scale) {
    const int32_t n = order_of(a);
    const int32_t r = static_cast<int32_t>(lcainv.size() / 5) + 1;
    lcainv.insert(lcainv.end(), {n, type, static_cast<int32_t>(ainv.size()) + 1, 0, 0});
    if (type == 7) {
      lcainv[5 * (r - 1) + 3] = static_cast<int32_t>(llainv.size()) + 1;
      std::vector<int32_t> starts, cols;
      for (int32_t i = 1; i <= n; ++i) {
        starts.push_back(static_cast<int32_t>(cols.size()));
        for (int32_t j = 1; j <= i; ++j) {
          const double v = a[size_t(i - 1) * n + j - 1];
          if (v == 0.0 && j != i) continue;
          cols.push_back(j);
          ainv.push_back(v);
        }
      }
      llainv.insert(llainv.end(), starts.begin(), starts.end());
      llainv.insert(llainv.end(), cols.begin(), cols.end());
    } else if (type == 8) {
      for (int32_t i = 0; i < n; ++i) ainv.push_back(a[size_t(i) * n + i]);
    } else {
      for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) ainv.push_back(a[size_t(i) * n + j]);
    }
    const int32_t s = add_structure(n, -r);
    x.push_back(scale);
    loc(s)[5] = static_cast<int64_t>(x.size());
    return s;
  }

  // A scaled identity with variance parameter gamma(p), laid out as the
  // structure evaluation lays it (matrix and inverse words on a stack).
  int32_t identity(int32_t order, double variance) {
    gamma.push_back(variance);
    const int32_t s = add_structure(order, 0);
    rec(s)[1] = 1;
    rec(s)[3] = static_cast<int32_t>(gamma.size());
    x.resize(x.size() + 4, 0.0);
    int64_t top = static_cast<int64_t>(x.size());
    k7vva0_(loc(s), x.data(), top, variance, 1.0 / variance);
    return s;
  }

  // Runs k7vxxg_ with work areas sized as the iteration body sizes them,
  // guarded at their ends.
  int32_t run(System& sys, int32_t debug = 0) {
    int32_t maxlev = 1, maxorder = 1;
    for (int32_t n : nlfact) maxlev = std::max(maxlev, n);
    for (size_t s = 0; s < struc.size(); s += kLstruc) maxorder = std::max(maxorder, struc[s]);
    std::vector<int32_t> rc(size_t(maxlev) + 64 + 16, kRowGuard);
    std::vector<double> work(size_t(maxlev) + 2 * size_t(maxorder) + 64 + 16, -1.5);
    if (submds.empty()) submds.assign(nlfact.size(), 0);
    const int32_t nfact = static_cast<int32_t>(nlfact.size());
    const int32_t ngamma = static_cast<int32_t>(gamma.size());
    const int32_t nstruc = static_cast<int32_t>(struc.size() / kLstruc);
    const int32_t nainv = static_cast<int32_t>(lcainv.size() / 5), unit = 19, lstruc = kLstruc;
    if (lcainv.empty()) lcainv.assign(5, 0);
    sys.ifault = 0;
    k7vxxg_(sys.ssp(), sys.links(), sys.links(), sys.NCAP, sys.LX, sys.neqd, sys.LSSP, sys.neq,
            nfact, nlfact.data(), submds.data(), submod, gamma.data(), ngamma, tyfact.data(),
            struc.data(), lstruc, nstruc, nainv, lcainv.data(), ainv.data(), llainv.data(),
            x.data(), nullptr, strucm.data(), WorkSpan<int32_t>(rc.data(), int64_t(rc.size()) - 16),
            WorkSpan<double>(work.data(), int64_t(work.size()) - 16), output, debug, sys.ifault,
            unit);
    for (size_t k = size_t(maxlev) + 64; k < rc.size(); ++k) EXPECT_EQ(rc[k], kRowGuard);
    for (size_t k = work.size() - 16; k < work.size(); ++k) EXPECT_EQ(work[k], -1.5);
    return sys.ifault;
  }
};

System empty_system(int32_t neq, int32_t neqd, int64_t extent = 200000) {
  System s;
  EXPECT_TRUE(s.prepare(neq, neqd, extent));
  return s;
}

// Element (e, c) += v of the store, c <= e.
void put(System& s, int32_t e, int32_t c, double v) {
  const int32_t one = 1;
  ASSERT_EQ(eqstore::add_row(s.ssp(), s.links(), s.LSSP, s.LX, s.neqd, e, &one, 1, c - 1, &v,
                             1.0),
            0);
}

// The store as a full symmetric matrix (equations by rows), and the
// equations whose header column is 0.
struct Dense {
  int32_t n = 0;
  std::vector<double> m;
  std::vector<int32_t> closed;
  double at(int32_t i, int32_t j) const { return m[size_t(i - 1) * n + j - 1]; }
};
Dense read_store(System& s) {
  Dense d;
  d.n = s.neq;
  d.m.assign(size_t(d.n) * d.n, 0.0);
  auto set = [&](int32_t i, int32_t j, double v) {
    d.m[size_t(i - 1) * d.n + j - 1] += v;
    if (i != j) d.m[size_t(j - 1) * d.n + i - 1] += v;
  };
  for (int32_t i = 1; i <= s.neqd; ++i)
    for (int32_t j = 1; j <= i; ++j) set(i, j, s.ssp()[eqstore::packed(i, j) - 1]);
  eqstore::Links l{s.links()};
  for (int32_t e = s.neqd + 1; e <= s.neq; ++e) {
    const int64_t h = e - s.neqd;
    if (l.col(h) == 0) d.closed.push_back(e);
    if (l.next(h) == -1) continue;
    int32_t prev = 0;
    for (int64_t node = h; node > 0; node = l.next(node)) {
      const int32_t c = node == h ? 1 : l.col(node);
      EXPECT_GT(c, prev) << "row " << e << " out of order";
      EXPECT_LE(c, e);
      prev = c;
      set(e, c, s.values()[node - 1]);
    }
    EXPECT_EQ(prev, e) << "row " << e << " does not end with its diagonal";
  }
  return d;
}

void expect_close(double got, double want, const std::string& where) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << where;
}

// Rows of the term starting after equation `f` against the case's G^-1.
void expect_term(System& s, int32_t f, const std::vector<double>& expect,
                 const std::string& name) {
  const Dense d = read_store(s);
  const int32_t n = order_of(expect);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j)
      expect_close(d.at(f + i, f + j), expect[size_t(i - 1) * n + j - 1],
                   name + " element (" + std::to_string(i) + ", " + std::to_string(j) + ")");
}

// ---- Known components -----------------------------------------------------

// A term of the known matrix alone, or with a formed component before or
// after it, in storage 7, 8 and 9; its levels in the sparse part or partly in
// the dense block.
TEST(InverseVariance, KnownComponentsEqualKroneckerOfInverses) {
  for (const std::string type : {"7", "8", "9"})
    for (const std::string form : {"_alone", "_last", "_first", "_first_small"})
      for (const int32_t neqd : {1, 4}) {
        const Case& c = case_named("known" + type + form);
        SCOPED_TRACE(c.name + " neqd " + std::to_string(neqd));
        Model m;
        const int32_t order = as_int(c.num("order"));
        std::vector<int32_t> comps;
        if (order == 2) comps.push_back(m.formed(c["s"]));
        comps.push_back(m.known(c["a"], as_int(c.num("type")), c.num("scale")));
        if (order == 1) comps.push_back(m.formed(c["s"]));
        const int32_t nl = order_of(c["expect"]);
        m.nlfact = {nl};
        m.tyfact = {10000 * static_cast<int32_t>(comps.size()) + comps[0]};
        System s = empty_system(1 + nl, neqd);
        ASSERT_EQ(m.run(s), 0);
        expect_term(s, 1, c["expect"], c.name);
        EXPECT_TRUE(s.guards_intact());
      }
}

// A known inverse adds exactly its stored entries: nothing where the stored
// matrix has no entry, on top of the data already in the store.
TEST(InverseVariance, SparseKnownAddsOnlyItsEntriesToTheData) {
  const Case& c = case_named("known7_alone");
  Model m;
  const int32_t s1 = m.known(c["a"], 7, c.num("scale"));
  const int32_t nl = order_of(c["expect"]);
  m.nlfact = {nl};
  m.tyfact = {10000 + s1};
  System s = empty_system(1 + nl, 1);
  put(s, 1 + nl, 2, 0.5);  // data between levels 5 and 1
  put(s, 3, 1, 2.0);       // right-hand side of level 2
  ASSERT_EQ(m.run(s), 0);
  const Dense d = read_store(s);
  const std::vector<double>& G = c["expect"];
  EXPECT_DOUBLE_EQ(d.at(1 + nl, 2), 0.5 + G[size_t(nl - 1) * nl]);
  EXPECT_DOUBLE_EQ(d.at(3, 1), 2.0);
  // The nodes of each level's row: its stored entries and the data entry.
  eqstore::Links l{s.links()};
  for (int32_t i = 1; i <= nl; ++i) {
    int32_t nodes = 0, want = 0;
    for (int64_t node = l.next(1 + i - s.neqd); node > 0; node = l.next(node)) ++nodes;
    for (int32_t j = 1; j <= i; ++j)
      want += G[size_t(i - 1) * nl + j - 1] != 0.0 || (i == nl && j == 1);
    EXPECT_EQ(nodes, want) << "level " << i;
  }
}

// ---- Identity first -------------------------------------------------------

TEST(InverseVariance, IdentityFirstShortcutEqualsGeneralSource) {
  const Case& c = case_named("identity_first");
  const int32_t nI = as_int(c.num("levels"));
  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "general" : "shortcut");
    Model m;
    const int32_t id = m.identity(nI, c.num("gamma"));
    m.formed(c["s"]);
    int32_t d = 2;
    if (general) {  // a third component of order 1 takes the general source
      m.add_structure(1, 0);
      d = 3;
    }
    const int32_t nl = order_of(c["expect"]);
    m.nlfact = {2, nl};
    m.tyfact = {0, 10000 * d + id};
    System s = empty_system(1 + 2 + nl, 2);
    ASSERT_EQ(m.run(s), 0);
    expect_term(s, 3, c["expect"], c.name);
  }
}

// A term larger than the row work area's margin takes the general source
// with a sparse known component: the row server's cursors stay in bounds.
TEST(InverseVariance, GeneralSourceOfALargeTermStaysInItsWorkAreas) {
  const Case& c = case_named("known7_last");
  Model m;
  std::vector<double> ar(25 * 25, 0.0);
  for (int i = 0; i < 25; ++i) {
    ar[size_t(i) * 25 + i] = 2.0;
    if (i > 0) ar[size_t(i) * 25 + i - 1] = ar[size_t(i - 1) * 25 + i] = -0.5;
  }
  const int32_t s1 = m.formed(ar, 1);  // class 1: only the general source
  m.known(c["a"], 7, c.num("scale"));
  m.nlfact = {125};
  m.tyfact = {20000 + s1};
  System s = empty_system(126, 1);
  ASSERT_EQ(m.run(s), 0);
  const Dense d = read_store(s);
  // Level (a, r) = (a - 1) 5 + r: element ((2,3),(1,3)) = AR(2,1) A(3,3) scale.
  const std::vector<double>& A = c["a"];
  EXPECT_DOUBLE_EQ(d.at(1 + 8, 1 + 3), -0.5 * A[2 * 5 + 2] * c.num("scale"));
  EXPECT_DOUBLE_EQ(d.at(1 + 125, 1 + 125), 2.0 * A[24] * c.num("scale"));
}

// ---- Terms that add nothing, capacity --------------------------------------

TEST(InverseVariance, TermOfAnotherSubmodelAddsNothing) {
  const Case& c = case_named("known9_last");
  Model m;
  const int32_t s1 = m.formed(c["s"]);
  m.known(c["a"], 9, c.num("scale"));
  const int32_t nl = order_of(c["expect"]);
  m.gamma = {0.5};
  m.nlfact = {3, nl};
  m.tyfact = {1, 20000 + s1};
  m.submds = {2, 2};
  m.submod = 1;
  System s = empty_system(1 + 3 + nl, 1);
  const int64_t before = s.LX;
  ASSERT_EQ(m.run(s), 0);
  EXPECT_EQ(s.LX, before);
  eqstore::Links l{s.links()};
  for (int64_t h = 1; h <= s.neq - s.neqd; ++h) EXPECT_EQ(l.next(h), -1);
  // The same terms in the current submodel add their rows.
  m.submod = 2;
  ASSERT_EQ(m.run(s), 0);
  expect_term(s, 4, c["expect"], c.name);
  EXPECT_DOUBLE_EQ(read_store(s).at(2, 2), 2.0);
}

TEST(InverseVariance, FullStoreIsTheWorkspaceFaultBeforeAnyWritePastIt) {
  const Case& c = case_named("known9_last");
  const int32_t nl = order_of(c["expect"]);
  for (const int64_t extent : {int64_t(2 * nl + 40), int64_t(3 * nl + 60), int64_t(4 * nl + 90)}) {
    Model m;
    const int32_t s1 = m.formed(c["s"]);
    m.known(c["a"], 9, c.num("scale"));
    m.nlfact = {nl};
    m.tyfact = {20000 + s1};
    System s = empty_system(1 + nl, 1, extent);
    EXPECT_EQ(m.run(s), 6) << "extent " << extent;
    EXPECT_LE(s.LX + s.neq, s.NCAP);
    EXPECT_TRUE(s.guards_intact());
  }
}

// ---- Extended factor-analytic terms ---------------------------------------

// The XFA case's model: a fixed term, the XFA term (XFA structure and the
// other component in the case's order) and a random identity term; the data
// part C of the case in the store.
struct XfaModel {
  Model m;
  System s;
  int32_t xfa = 0;
  XfaModel(const Case& c, int64_t extent = 200000) {
    const int32_t mode = as_int(c.num("mode"));
    const int32_t p = as_int(c.num("p")), k = as_int(c.num("k"));
    m.gamma = {c.num("g3")};
    const std::vector<double>& psi = c["psi"];
    m.gamma.insert(m.gamma.end(), psi.begin(), psi.end());
    m.gamma.insert(m.gamma.end(), c["lambda"].begin(), c["lambda"].end());
    auto add_xfa = [&] {
      xfa = m.formed(c["ginv_xfa"], 15);
      int32_t* r = m.rec(xfa);
      r[1] = p * (k + 1);
      r[3] = 2;
      r[5] = k;
      r[6] = static_cast<int32_t>(std::count(psi.begin(), psi.end(), 0.0));
      return xfa;
    };
    const int32_t s1 = mode == 1 ? add_xfa() : m.formed(c["other"]);
    if (mode == 1)
      m.formed(c["other"]);
    else
      add_xfa();
    const int32_t nfix = as_int(c.num("nfix")), nlast = as_int(c.num("nlast"));
    const int32_t nl = (p + k) * order_of(c["other"]);
    m.nlfact = {nfix, nl, nlast};
    m.tyfact = {0, 20000 + s1, 1};
    s = empty_system(1 + nfix + nl + nlast, 1, extent);
    const std::vector<double>& C = c["c"];
    const int32_t n = s.neq;
    for (int32_t i = 1; i <= n && fits; ++i)
      for (int32_t j = 1; j <= i && fits; ++j) {
        fits = s.LX + 2 + s.neq <= s.NCAP;
        if (fits && C[size_t(i - 1) * n + j - 1] != 0.0)
          put(s, i, j, C[size_t(i - 1) * n + j - 1]);
      }
  }
  bool fits = true;  // the data part went into the store
};

TEST(InverseVariance, ZeroSpecificVarianceIsCarriedByTheFactors) {
  for (const std::string name :
       {"xfa_mode1", "xfa_mode2", "xfa_mode2_two_zero", "xfa_mode1_one_factor",
        "xfa_mode2_factor_data"}) {
    SCOPED_TRACE(name);
    const Case& c = case_named(name);
    XfaModel x(c);
    ASSERT_EQ(x.m.run(x.s), 0);
    EXPECT_EQ(x.m.output, 1);
    const Dense d = read_store(x.s);
    std::vector<int32_t> closed;
    for (double v : c["closed"]) closed.push_back(as_int(v));
    EXPECT_EQ(d.closed, closed);
    std::vector<int32_t> keep;
    for (double v : c["keep"]) keep.push_back(as_int(v));
    const std::vector<double>& want = c["expect"];
    const size_t n = keep.size();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j <= i; ++j)
        expect_close(d.at(keep[i], keep[j]), want[i * n + j],
                     "equations " + std::to_string(keep[i]) + ", " + std::to_string(keep[j]));
    EXPECT_TRUE(x.s.guards_intact());
  }
}

// Through the ordering and the absorption: the closed trait equations are
// dropped (solution 0, counted nowhere) and the others solve T'CT.
TEST(InverseVariance, SubstitutedEquationsSolveAfterAbsorption) {
  for (const std::string name : {"xfa_mode1", "xfa_mode2_two_zero", "xfa_mode2_factor_data"})
    for (const int32_t isort : {-1, 3}) {
      SCOPED_TRACE(name + " eqorder " + std::to_string(isort));
      const Case& c = case_named(name);
      XfaModel x(c);
      ASSERT_EQ(x.m.run(x.s), 0);
      x.s.nfact = static_cast<int32_t>(x.m.nlfact.size());
      x.s.nlfact = x.m.nlfact;
      x.s.tyfact = x.m.tyfact;
      x.s.table();
      if (isort >= 0) x.s.order(isort);
      ASSERT_EQ(x.s.ifault, 0);
      x.s.absorb();
      ASSERT_EQ(x.s.ifault, 0);
      const std::vector<double>& keep = c["keep"];
      const std::vector<double>& want = c["soln"];
      for (size_t i = 1; i < keep.size(); ++i)
        EXPECT_NEAR(x.s.soln[as_int(keep[i]) - 1], want[i], 1e-9 * std::max(1.0, std::fabs(want[i])))
            << "equation " << keep[i];
      for (double e : c["closed"]) EXPECT_EQ(x.s.soln[as_int(e) - 1], 0.0);
      int32_t effects = x.s.nsing;
      for (int32_t n : x.s.noeff) effects += n;
      EXPECT_EQ(effects + static_cast<int32_t>(c["closed"].size()), x.s.neq - 1);
    }
}

// Without a zero specific variance the XFA inverse is added like any other
// component, and every equation of the term has a row.
TEST(InverseVariance, XfaWithoutZeroSpecificVarianceOnlyGetsRows) {
  const Case& c = case_named("xfa_mode2");
  XfaModel x(c);
  for (int32_t i = 0; i < as_int(c.num("p")); ++i) x.m.gamma[1 + i] = 0.25 * (i + 1);
  x.m.rec(x.xfa)[6] = 0;
  ASSERT_EQ(x.m.run(x.s), 0);
  EXPECT_EQ(x.m.output, 0);
  const Dense d = read_store(x.s);
  EXPECT_TRUE(d.closed.empty());
  eqstore::Links l{x.s.links()};
  for (int32_t e = 4; e <= 13; ++e) EXPECT_NE(l.next(e - x.s.neqd), -1) << e;
}

TEST(InverseVariance, XfaSubstitutionFaults) {
  const Case& c = case_named("xfa_mode1");
  {
    SCOPED_TRACE("trait equation in the dense block");
    XfaModel x(c);
    System s = empty_system(x.s.neq, 8);
    ASSERT_EQ(x.m.run(s), 315);
    EXPECT_EQ(x.m.output, 0);
  }
  {
    SCOPED_TRACE("store too small for the substitution");
    for (int64_t extent = 120; extent <= 400; extent += 20) {
      XfaModel x(c, extent);
      if (!x.fits) continue;
      const int32_t fault = x.m.run(x.s);
      EXPECT_TRUE(fault == 0 || fault == 6) << fault;
      EXPECT_LE(x.s.LX + x.s.neq, x.s.NCAP);
      EXPECT_TRUE(x.s.guards_intact());
    }
  }
}

// More than 100 factors cannot carry a trait: the fault that names the
// XFA factors, not a silently singular trait equation.
TEST(InverseVariance, XfaWithMoreThanHundredFactorsIsAFault) {
  const int32_t p = 1, k = 101, n = p + k;
  int64_t LX = 0;
  System s = empty_system(1 + n, 1);
  LX = s.LX;
  std::vector<double> psi(size_t(p) * (k + 1), 0.3);
  psi[0] = 0.0;
  int32_t ifault = 0, zeropsi = 0;
  const int32_t first = 1, mode = 1, one = 1;
  EXPECT_EQ(k7vxxf_(s.ssp(), s.links(), s.links(), LX, s.neqd, s.LSSP, s.neq, first, psi.data(),
                    mode, k, n, one, p, ifault, s.NCAP, zeropsi),
            1);
  EXPECT_EQ(ifault, 315);
  EXPECT_EQ(zeropsi, 0);
  eqstore::Links l{s.links()};
  EXPECT_EQ(l.col(1), 1);  // the trait equation stays open
}

// ---- Listing ----------------------------------------------------------------

TEST(InverseVariance, ListingWritesEachSparseRowOnUnit28) {
  test_hooks::reset();
  units_set_file_output(false);
  System s = empty_system(5, 2);
  put(s, 3, 1, 1.5);
  put(s, 3, 3, 4.0);
  put(s, 5, 2, -0.25);
  put(s, 5, 5, 2.0);
  std::vector<double> base(8);
  std::vector<int32_t> first(8);
  const int32_t from = 1, to = 5;
  k7vxxp_(s.links(), s.neqd, s.values(), base.data(), first.data(), from, to);
  EXPECT_EQ(test_hooks::console(), "3 1 1.5 3 4\n5 1 0 2 -0.25 5 2\n");
}

}  // namespace

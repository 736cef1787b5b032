// Working variates of terms with an extended factor-analytic structure whose
// specific variances are partly zero: the product of the zero-psi traits'
// effects with a known matrix held as its inverse (both storage forms, with
// vanishing pivots), and the dispatcher's sequence for such terms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "services/message_queue.h"
#include "services/services.h"

namespace {

void clear_queue() {
  const int32_t zero = 0;
  k7vcormsg_("", zero, 0);
}

bool queued(const std::string& text) {
  for (int s = 0; s < MessageQueue::kSlots; ++s)
    if (k7vxer_.level[s] != 0 && std::string(k7vxer_.text[s], text.size()) == text) return true;
  return false;
}

using Dense = std::vector<std::vector<double>>;

// Y solving K Y = b by Gauss-Jordan with partial pivoting (the oracle).
std::vector<double> solve(Dense K, std::vector<double> b) {
  const int n = static_cast<int>(K.size());
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(K[r][c]) > std::fabs(K[piv][c])) piv = r;
    std::swap(K[c], K[piv]);
    std::swap(b[c], b[piv]);
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = K[r][c] / K[c][c];
      for (int j = 0; j < n; ++j) K[r][j] -= f * K[c][j];
      b[r] -= f * b[c];
    }
  }
  for (int i = 0; i < n; ++i) b[i] /= K[i][i];
  return b;
}

// A known record of the inverse K (lower rows of its non-zero elements for
// type 7, the packed triangle for type 9) and the call of k7vwvq_ for the
// effects of one zero-psi trait and one factor (n_x = 2).
struct Known {
  std::vector<int32_t> lcainv, llainv;
  std::vector<double> ainv;
  Known(const Dense& K, int32_t type) {
    const int32_t n = static_cast<int32_t>(K.size());
    ainv = {0.0};  // the cached log-determinant word
    if (type == 9) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) ainv.push_back(K[i][j]);
      lcainv = {n, 9, 2, 0, 0};
      llainv = {0};
      return;
    }
    std::vector<int32_t> cols;
    for (int i = 0; i < n; ++i) {
      llainv.push_back(static_cast<int32_t>(cols.size()));
      for (int j = 0; j <= i; ++j)
        if (K[i][j] != 0.0 || i == j) {
          cols.push_back(j + 1);
          ainv.push_back(K[i][j]);
        }
    }
    llainv.insert(llainv.end(), cols.begin(), cols.end());
    lcainv = {n, 7, 2, 1, 0};
  }
};

struct Product {
  std::vector<double> y;  // the trait's effects after the call
  int32_t rc = 0, fault = 0;
};

// Effects of trait 1 (psi 0) = b and of the factor = f, laid out in `mode`;
// returns the trait's effects after the call.
Product product(const Known& k, const std::vector<double>& b, int32_t mode, int64_t room = 64,
                double psi = 0.0) {
  const int32_t n = static_cast<int32_t>(b.size()), nm = 1, nx = 2, p = 1;
  std::vector<double> soln(2 * n);
  for (int c = 0; c < n; ++c) {
    const int64_t trait = mode == 1 ? c : 2 * c, factor = mode == 1 ? n + c : 2 * c + 1;
    soln[trait] = b[c];
    soln[factor] = 100.0 + c;
  }
  const std::vector<double> copy = soln, psiblock = {psi, 0.7};
  std::vector<double> prod(2 * n), vscr(n + 1);
  std::vector<int32_t> iscr(n + 1);
  std::vector<WvCell> cells(static_cast<std::size_t>(room) + 1);
  Product out;
  const int32_t cls = -1;
  out.rc = k7vwvq_(soln.data(), copy.data(), prod.data(), mode, n, nm, nx, cells.data(), room, cls,
                   k.lcainv.data(), k.llainv.data(), k.ainv.data(), iscr.data(), vscr.data(),
                   psiblock.data(), p, out.fault);
  for (int c = 0; c < n; ++c) {
    out.y.push_back(soln[mode == 1 ? c : 2 * c]);
    EXPECT_EQ(soln[mode == 1 ? n + c : 2 * c + 1], 100.0 + c) << "factor effects unchanged";
  }
  return out;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tol,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " " << i;
}

TEST(KnownInverseProduct, SolvesTheStoredInverseInBothForms) {
  const std::vector<double> b = {1, 2, 3};
  struct Case {
    const char* what;
    Dense K;
    std::vector<double> sparse, dense;  // empty: the exact solution
    bool sparse_pivot;
    double tol = 1e-9;
  };
  const std::vector<Case> cases = {
      {"positive definite", {{4, 1, .5}, {1, 3, .2}, {.5, .2, 2}}, {}, {}, false},
      {"zero stored diagonal", {{4, 1, .5}, {1, 0, .2}, {.5, .2, 2}}, {}, {}, false},
      {"Lagrange row", {{2, 1, 0}, {1, 0, 0}, {0, 0, 3}}, {0.5, 1.5, 1.0}, {2, -3, 1}, true},
      {"small partner", {{5, 0, 1e-4}, {0, 7, 1e-4}, {1e-4, 1e-4, 0}}, {/*reported*/}, {}, true},
      // The second interchange takes a pivot of 2e-9: rounding shows at 1e-8.
      {"negative partner", {{-5, 0, 1e-4}, {0, 0, 1}, {1e-4, 1, 0}}, {}, {-0.19996, 3.000019996, 2.0},
       true, 1e-7},
      {"no partner", {{2, 0, 0}, {0, 0, 0}, {0, 0, 3}}, {0.5, 2, 1}, {0.5, 2, 1}, true},
  };
  for (const Case& c : cases) {
    for (const int32_t type : {7, 9}) {
      const bool sparse = type == 7;
      if (sparse && c.sparse.empty() && c.sparse_pivot) {
        // The sparse form meets a vanishing pivot without a remedy: it says
        // so and goes on.
        clear_queue();
        const Product r = product(Known(c.K, 7), b, 1);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_TRUE(queued(" CANNOT handle Lagrange equations in sparse Ainverse")) << c.what;
        continue;
      }
      const std::vector<double>& given = sparse ? c.sparse : c.dense;
      const std::vector<double> want = given.empty() ? solve(c.K, b) : given;
      for (const int32_t mode : {1, 2}) {
        clear_queue();
        const Product r = product(Known(c.K, type), b, mode);
        ASSERT_EQ(r.rc, 0) << c.what;
        expect_near(r.y, want, c.tol,
                    std::string(c.what) + (sparse ? " sparse" : " dense") + " mode " +
                        std::to_string(mode));
        EXPECT_EQ(queued(" CANNOT handle Lagrange equations in sparse Ainverse"),
                  sparse && c.sparse_pivot)
            << c.what;
      }
    }
  }
  // The case quoted with its figures.
  expect_near(product(Known({{4, 1, .5}, {1, 3, .2}, {.5, .2, 2}}, 7), b, 1).y,
              {-0.0817285, 0.5965242, 1.4607797}, 1e-6, "figures");
  clear_queue();
}

TEST(KnownInverseProduct, DiagonalFillInRoomAndTraitsWithVariance) {
  // A diagonal inverse stored as sparse rows: b_i / d_i.
  const Dense D = {{2, 0, 0, 0}, {0, 4, 0, 0}, {0, 0, 0.5, 0}, {0, 0, 0, 8}};
  expect_near(product(Known(D, 7), {1, 2, 3, 4}, 2).y, {0.5, 0.5, 6, 0.5}, 1e-15, "diagonal");
  // A banded inverse whose elimination fills in: the sparse form against the
  // dense solution; without room for the fill-in, the workspace fault.
  Dense K(6, std::vector<double>(6, 0.0));
  for (int i = 0; i < 6; ++i) K[i][i] = 3.0 + i;
  for (int i = 1; i < 6; ++i) K[i][i - 1] = K[i - 1][i] = -0.4;
  K[5][2] = K[2][5] = 0.5;  // row 6 reaches row 3: eliminating it fills (5, 3)
  const std::vector<double> b = {1, -2, 0.5, 3, 0, 1};
  expect_near(product(Known(K, 7), b, 1).y, solve(K, b), 1e-12, "fill-in");
  expect_near(product(Known(K, 7), b, 2, 13).y, solve(K, b), 1e-12, "room for the fill-in");
  const int64_t stored = 6 + 5 + 1;  // diagonals, the band, (6, 3)
  const Product tight = product(Known(K, 7), b, 1, stored);
  EXPECT_EQ(tight.rc, 1);
  EXPECT_EQ(tight.fault, 6);
  // A trait whose specific variance is not zero keeps its effects.
  expect_near(product(Known(K, 7), b, 1, 64, 0.3).y, b, 0.0, "psi not zero");
}

// ---- The dispatcher's sequence -------------------------------------------

// A term of an XFA structure of order 3 (traits 1 and 2, one factor; psi_1 =
// 0) and a second structure of order 2 (a scaled identity or a known matrix),
// nlev = 6, in either order; the term is factor 1, equations 2 ... 7.
struct XfaTerm {
  bool xfa_first;
  int32_t other_class = 0;  // 0 the scaled identity, -1 the known matrix
  double gamma = 2.0, lambda1 = 0.8, lambda2 = 0.3, psi2 = 0.5;
  std::vector<double> gammas, x;
  std::vector<int32_t> struc, rgmstr, lcainv = {0, 0, 0, 0, 0}, llainv = {0};
  std::vector<int64_t> lbri, strucm;
  std::vector<double> ainv = {0.0};
  std::vector<double> sdet = {0, 0};
  std::vector<double> soln;
  std::vector<WvCell> pool = std::vector<WvCell>(400, WvCell{0, 0, 0.0});
  double loglik = 0.0;
  int32_t ifault = 0, used = 0;

  int32_t xfa() const { return xfa_first ? 1 : 2; }
  int32_t other() const { return xfa_first ? 2 : 1; }
  // Equation of trait/factor t (1 ... 3) at level c (1, 2) of the other end.
  int32_t eq(int32_t t, int32_t c) const {
    return 1 + (xfa_first ? (t - 1) * 2 + c : (c - 1) * 3 + t);
  }
  double& u(int32_t t, int32_t c) { return soln[eq(t, c) - 1]; }

  int32_t run(int32_t zeropsi = 1) {
    gammas = {0.0, psi2, lambda1, lambda2, gamma};
    rgmstr = {4, 1, 1, 1, 1};
    // G* and its inverse (closed form), the identity's scale and its
    // reciprocal, the unit and 1/gamma^2 of its derivative.
    const double l1 = lambda1, l2 = lambda2, t2 = 1.0 / psi2;
    x = {l1 * l1, l1 * l2, l2 * l2 + psi2, l1, l2, 1.0,
         0.0, 0.0, t2, 0.0, -t2 * l2, 1.0 + t2 * l2 * l2,
         gamma, 1.0 / gamma, 1.0, 1.0 / (gamma * gamma)};
    struc.assign(32, 0);
    int32_t* X = struc.data() + 16 * (xfa() - 1);
    int32_t* O = struc.data() + 16 * (other() - 1);
    X[0] = 3; X[1] = 4; X[2] = 15; X[3] = 1; X[4] = 4; X[5] = 1; X[6] = 1; X[14] = 1;
    O[0] = 2; O[14] = 1; O[2] = other_class;
    if (other_class == 0) {
      O[1] = 1; O[3] = 5; O[4] = 1;
    } else {
      // The known matrix A^-1 = [[2, -1], [-1, 2]] (sparse lower rows).
      ainv = {0.0, 2.0, -1.0, 2.0};
      llainv = {0, 1, 1, 1, 2};
      lcainv = {2, 7, 2, 1, 0};
    }
    strucm.assign(12, 0);
    int64_t* SX = strucm.data() + 6 * (xfa() - 1);
    int64_t* SO = strucm.data() + 6 * (other() - 1);
    const int64_t sx[6] = {9, 0, 1, 9, 0, 7}, so[6] = {0, 0, 13, 0, 0, 14};
    std::copy(sx, sx + 6, SX);
    std::copy(so, so + 6, SO);
    lbri = {-1, 0, 0, -1, 0, 0,
            102, 0, 0, 15002, 2, -7,
            15003, -2, 1, 15003, -2, -7,
            15004, 2, 1, 15004, 2, -7,
            0, 0, 15, 0, 0, 16};
    sdet = {0, 0};
    sdet[xfa() - 1] = 0.25;   // log|G*| (any value: only the arithmetic is checked)
    sdet[other() - 1] = 1.5;  // log|other|
    soln = {0.0, 0, 0, 0, 0, 0, 0};
    for (int c = 1; c <= 2; ++c)
      for (int t = 1; t <= 3; ++t) u(t, c) = 0.1 * t + 0.37 * c - 0.05 * t * c;
    loglik = 0.0;
    return dispatch(struc.data(), strucm.data(), 2, 20001, 6, sdet.data(), zeropsi);
  }
  // The dispatcher on the term's records and parameters with the structures
  // s / sm (nstruc of them), the factor's type code and its nlev equations
  // after the first: an empty pool, the fault cleared, loglik accumulated.
  int32_t dispatch(const int32_t* s, const int64_t* sm, int32_t nstruc, int32_t type, int32_t nlev,
                   const double* sd, int32_t zeropsi) {
    const int32_t wvmap[10] = {0, 2, 1, 3, 2, 4, 3, 5, 4, 0};
    const int32_t nfact = 1, nlfact[1] = {nlev}, submds[1] = {0}, submod = 0, tyfact[1] = {type},
                  neq = nlev + 1, lstruc = 16, noeff[1] = {nlev}, nwv = 4,
                  cap = static_cast<int32_t>(pool.size());
    std::vector<double> rowbuf(8), work(8), vscr(8);
    std::vector<int32_t> iscr(8), iwork(8);
    WvProductAreas a;
    a.x = x.data();
    a.strucm = sm;
    a.lbri = lbri.data();
    a.rgmstr = rgmstr.data();
    a.ainv = ainv.data();
    a.llainv = llainv.data();
    a.rowbuf = rowbuf.data();
    a.work = work.data();
    a.vscratch = vscr.data();
    a.iscratch = iscr.data();
    a.iwork = iwork.data();
    std::fill(pool.begin(), pool.end(), WvCell{0, 0, 0.0});
    ifault = 0;
    return k7vwvg_(pool.data(), used, cap, wvmap, nwv, nfact, nlfact, submds, submod,
                   gammas.data(), tyfact, soln.data(), neq, s, lstruc,
                   nstruc, loglik, noeff, sd, lcainv.data(), a, zeropsi, ifault);
  }
  // The list of equation e as column -> value.
  std::map<int32_t, double> list(int32_t e) const {
    std::map<int32_t, double> m;
    for (int32_t c = e; c != 0 && pool[c - 1].column != 0; c = pool[c - 1].next)
      m[pool[c - 1].column] = pool[c - 1].value;
    return m;
  }
};

TEST(XfaWorkingVariates, LogDeterminantsEffectsAndTheSecondPass) {
  for (const bool first : {true, false}) {
    XfaTerm t{first};
    clear_queue();
    ASSERT_EQ(t.run(), 0) << first;
    // Log-determinants: 3 log|I| + 2 log|G*| in the sum; with the identity
    // first the zero-psi trait takes one log|I| away.
    EXPECT_NEAR(t.loglik, (first ? 3.0 : 2.0) * 1.5 + 2 * 0.25, 1e-15) << first;
    for (int c = 1; c <= 2; ++c) {
      // The zero-psi trait's effects are Lambda f.
      EXPECT_NEAR(t.u(1, c), t.lambda1 * t.u(3, c), 1e-15);
      // The identity's coefficients (column 4) are the effects over gamma,
      // the zero-psi trait's from Lambda f; the factor rows have none.
      for (int tr = 1; tr <= 3; ++tr) {
        const auto l = t.list(t.eq(tr, c));
        if (tr == 3) {
          EXPECT_EQ(l.count(4), 0u) << "factor row " << c;
        } else {
          ASSERT_EQ(l.count(4), 1u) << tr << "," << c;
          EXPECT_NEAR(l.at(4), t.u(tr, c) / t.gamma, 1e-15) << tr << "," << c;
        }
      }
    }
  }
}

TEST(XfaWorkingVariates, FirstPassCoefficientsOfTheExtendedMatrix) {
  // XFA first and a scaled identity or a known matrix A last.  The
  // coefficients of psi_2 (column 1) and of the loading of trait 2 (column
  // 3) are (dG*/dtheta (x) I) w, dG*/dtheta of G* = [[L L' + Psi, L], [L',
  // 1]], with w = (G*^-1 (x) I) v whose factor rows are cleared and whose
  // zero-psi trait (a zero row of G*^-1, applied with a unit diagonal)
  // carries that trait's effects multiplied by the other end: unchanged for
  // the identity, A u_1 for the known matrix (held as A^-1 = [[2, -1], [-1,
  // 2]]).  With the known matrix the log-determinant loses one log|A|.
  for (const int32_t other : {0, -1}) {
    XfaTerm t{true, other};
    ASSERT_EQ(t.run(), 0);
    EXPECT_NEAR(t.loglik, 3.0 * 1.5 + 2 * 0.25 - (other < 0 ? 1.5 : 0.0), 1e-15);
    const double l1 = t.lambda1, l2 = t.lambda2, t2 = 1.0 / t.psi2;
    const Dense dpsi2 = {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    const Dense dl2 = {{0, l1, 0}, {l1, 2 * l2, 1}, {0, 1, 0}};
    auto v = [](int tr, int c) { return 0.1 * tr + 0.37 * c - 0.05 * tr * c; };
    const Dense A = {{2.0 / 3, 1.0 / 3}, {1.0 / 3, 2.0 / 3}};
    for (const auto& [col, dG] : {std::pair<int, Dense>{1, dpsi2}, std::pair<int, Dense>{3, dl2}})
      for (int c = 1; c <= 2; ++c) {
        const double w[3] = {other == 0 ? v(1, c) : A[c - 1][0] * v(1, 1) + A[c - 1][1] * v(1, 2),
                             t2 * v(2, c) - t2 * l2 * v(3, c), 0.0};
        for (int r = 0; r < 3; ++r) {
          double want = 0.0;
          for (int s = 0; s < 3; ++s) want += dG[r][s] * w[s];
          const auto l = t.list(t.eq(r + 1, c));
          const double got = l.count(col) ? l.at(col) : 0.0;
          EXPECT_NEAR(got, want, 1e-14)
              << "other " << other << " column " << col << " row " << r + 1 << " level " << c;
        }
      }
    // Afterwards the zero-psi trait's effects are Lambda f.
    for (int c = 1; c <= 2; ++c) EXPECT_NEAR(t.u(1, c), l1 * t.u(3, c), 1e-15);
  }
}

TEST(XfaWorkingVariates, ZeroPsiStructureInTheMiddleOfThree) {
  // Identity, XFA, identity: fault 3020 with its two messages; without the
  // zero-psi flag the same term takes the plain products.
  XfaTerm t{true};
  auto three = [&](int32_t flag) {
    t.run(0);  // sets up the records
    std::vector<int32_t> s(48, 0);
    std::copy(t.struc.begin() + 16, t.struc.begin() + 32, s.begin());  // identity
    std::copy(t.struc.begin(), t.struc.begin() + 16, s.begin() + 16);  // XFA
    std::copy(t.struc.begin() + 16, t.struc.begin() + 32, s.begin() + 32);
    s[16 * 2 + 1] = 0;  // the last identity without parameters
    s[16 * 0] = s[16 * 2] = 1;
    std::vector<int64_t> sm(18);
    std::copy(t.strucm.begin() + 6, t.strucm.begin() + 12, sm.begin());
    std::copy(t.strucm.begin(), t.strucm.begin() + 6, sm.begin() + 6);
    std::copy(t.strucm.begin() + 6, t.strucm.begin() + 12, sm.begin() + 12);
    std::vector<double> sdet = {1.5, 0.25, 0.0};
    return t.dispatch(s.data(), sm.data(), 3, 30001, 3, sdet.data(), flag);
  };
  clear_queue();
  EXPECT_EQ(three(1), 1);
  EXPECT_EQ(t.ifault, 3020);
  EXPECT_TRUE(queued("XFA component MUST be first or last"));
  EXPECT_TRUE(queued("in 3 way structure"));
  clear_queue();
  EXPECT_EQ(three(0), 0);
  EXPECT_EQ(t.ifault, 0);
}

TEST(XfaWorkingVariates, KnownMatrixInTheMiddleOfThree) {
  // XFA, a known matrix of order 2, an identity of order 1: fault 3020.
  XfaTerm t{true, -1};
  t.run(0);  // the records of the XFA first and the known matrix
  std::vector<int32_t> s(48, 0);
  std::copy(t.struc.begin(), t.struc.begin() + 32, s.begin());
  s[32] = 1;
  s[32 + 14] = 1;
  std::vector<int64_t> sm(18, 0);
  std::copy(t.strucm.begin(), t.strucm.begin() + 12, sm.begin());
  sm[12] = 0; sm[14] = 13; sm[15] = 0; sm[17] = 14;
  std::vector<double> sdet = {0.25, 1.5, 0.0};
  clear_queue();
  EXPECT_EQ(t.dispatch(s.data(), sm.data(), 3, 30001, 6, sdet.data(), 1), 1);
  EXPECT_EQ(t.ifault, 3020);
  EXPECT_TRUE(queued("NRM/GRM term must be last in XFA.S.GRM structure"));
  clear_queue();
}

}  // namespace

// The second-order terms of the Kenward-Roger adjusted covariance that the
// derivative blocks add when option slot 44 exceeds 10, against the same sum
// formed densely here from the model's X, Z and H = V / sigma2:
//   S = sum_kl W_kl X'H^-1 Z_k Z_k' H^-1 Z_l Z_l' H^-1 X
//       + 2 sum_k W_ks D_k / sigma2 + W_ss X'H^-1 X / sigma2^2,
// s the residual scale, D_k = X'H^-1 Z_k Z_k' H^-1 X.  A random term in the
// dense part belongs to X, its G^-1 to the dense block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"
#include "wald/wald.h"

namespace {

using Matrix = std::vector<double>;  // n x m by rows

struct Dense {
  int r = 0, c = 0;
  Matrix a;
  Dense(int r_, int c_) : r(r_), c(c_), a(static_cast<std::size_t>(r_) * c_, 0.0) {}
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(i) * c + j]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(i) * c + j]; }
};

Dense mul(const Dense& x, const Dense& y) {
  Dense z(x.r, y.c);
  for (int i = 0; i < x.r; ++i)
    for (int k = 0; k < x.c; ++k) {
      if (x(i, k) == 0.0) continue;
      for (int j = 0; j < y.c; ++j) z(i, j) += x(i, k) * y(k, j);
    }
  return z;
}

Dense tr(const Dense& x) {
  Dense z(x.c, x.r);
  for (int i = 0; i < x.r; ++i)
    for (int j = 0; j < x.c; ++j) z(j, i) = x(i, j);
  return z;
}

void add(Dense& x, const Dense& y, double s) {
  for (std::size_t k = 0; k < x.a.size(); ++k) x.a[k] += s * y.a[k];
}

// Gauss-Jordan with partial pivoting.
Dense inverse(Dense x) {
  const int n = x.r;
  Dense v(n, n);
  for (int i = 0; i < n; ++i) v(i, i) = 1.0;
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(x(i, k)) > std::fabs(x(p, k))) p = i;
    for (int j = 0; j < n; ++j) {
      std::swap(x(k, j), x(p, j));
      std::swap(v(k, j), v(p, j));
    }
    const double d = x(k, k);
    for (int j = 0; j < n; ++j) {
      x(k, j) /= d;
      v(k, j) /= d;
    }
    for (int i = 0; i < n; ++i) {
      if (i == k || x(i, k) == 0.0) continue;
      const double f = x(i, k);
      for (int j = 0; j < n; ++j) {
        x(i, j) -= f * x(k, j);
        v(i, j) -= f * v(k, j);
      }
    }
  }
  return v;
}

// The equations M (packed by rows, the response first) as a case of
// neqd dense equations and the factors' levels nlfact.
eqtest::Case equations_case(const char* name, const Dense& M, double neqd, std::vector<double> nlfact) {
  eqtest::Case c;
  c.name = name;
  for (int i = 0; i < M.r; ++i)
    for (int j = 0; j <= i; ++j) c.v["m"].push_back(M(i, j));
  c.v["neqd"] = {neqd};
  c.v["nlfact"] = std::move(nlfact);
  return c;
}

// The model: 36 records, intercept and covariate, factor 1 of 5 levels and
// factor 2 of 4, both scaled identities (ratios g1, g2; R = I in the ratio
// scale).  Parameters: 1 the residual scale, 2 and 3 the ratios.
struct Model {
  static constexpr int n = 36;
  bool two = true;           // factor 2 in the model
  bool dense_term = false;   // factor 1 in the dense part
  double g1 = 0.45, g2 = 1.6;
  Dense W{n, 0}, Z1{n, 5}, Z2{n, 4};
  int neqd = 3;

  Model(bool two_, bool dense_) : two(two_), dense_term(dense_) {
    neqd = dense_term ? 8 : 3;
    W = Dense(n, 3 + 5 + (two ? 4 : 0));
    for (int i = 0; i < n; ++i) {
      const double x = 0.1 * ((7 * i) % 13) + 0.05 * (i % 3);
      const int f1 = i % 5, f2 = (3 * i + i / 6) % 4;
      W(i, 0) = 2.0 + 0.5 * x + std::sin(1.7 * i) + 0.3 * f1 - 0.2 * f2;
      W(i, 1) = 1.0;
      W(i, 2) = x;
      W(i, 3 + f1) = 1.0;
      Z1(i, f1) = 1.0;
      if (two) {
        W(i, 8 + f2) = 1.0;
        Z2(i, f2) = 1.0;
      }
    }
  }
  std::vector<double> nlfact() const {
    return two ? std::vector<double>{1, 1, 5, 4} : std::vector<double>{1, 1, 5};
  }
  // The equations W'W + G^-1, packed by rows (response first).
  eqtest::Case equations() const {
    Dense M = mul(tr(W), W);
    for (int k = 3; k < 8; ++k) M(k, k) += 1.0 / g1;
    if (two)
      for (int k = 8; k < 12; ++k) M(k, k) += 1.0 / g2;
    return equations_case("second_order", M, static_cast<double>(neqd), nlfact());
  }
  // The dense sum over equations 2..neqd (nd x nd).  `w(k, l)` is the
  // covariance of parameters k, l (1 the scale, 2 and 3 the ratios);
  // `takes(k)` whether parameter k takes part.
  template <class Wf, class Tf>
  Dense sum(Wf w, Tf takes, double sigma2) const {
    const int nd = neqd - 1;
    Dense X(n, nd);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < nd; ++j) X(i, j) = W(i, 1 + j);
    Dense H(n, n);
    for (int i = 0; i < n; ++i) H(i, i) = 1.0;
    std::vector<const Dense*> Z{&Z1, &Z2};
    std::vector<double> g{g1, g2};
    std::vector<bool> sparse{!dense_term, true};
    const int terms = two ? 2 : 1;
    for (int k = 0; k < terms; ++k)
      if (sparse[k]) add(H, mul(*Z[k], tr(*Z[k])), g[k]);
    const Dense Hi = inverse(H);
    const Dense HiX = mul(Hi, X);
    Dense A = mul(tr(X), HiX);
    std::vector<Dense> D, HiZZHiX;
    for (int k = 0; k < terms; ++k) {
      Dense d(nd, nd), v(n, nd);
      if (sparse[k]) {
        v = mul(mul(Hi, mul(*Z[k], tr(*Z[k]))), HiX);
        d = mul(tr(HiX), mul(mul(*Z[k], tr(*Z[k])), HiX));
      } else {
        for (int e = 2; e < 7; ++e) {  // its equations 4..8 (columns 2..6 of X)
          d(e, e) = 1.0 / (g[k] * g[k]);
          A(e, e) += 1.0 / g[k];
        }
      }
      D.push_back(d);
      HiZZHiX.push_back(v);
    }
    Dense S(nd, nd);
    for (int k = 0; k < terms; ++k) {
      if (!takes(k + 2)) continue;
      for (int l = 0; l < terms; ++l) {
        if (!takes(l + 2)) continue;
        const double wkl = w(k + 2, l + 2);
        if (sparse[k] && sparse[l]) {
          // X'H^-1 Z_k Z_k' H^-1 Z_l Z_l' H^-1 X
          add(S, mul(tr(mul(mul(*Z[k], tr(*Z[k])), HiX)), HiZZHiX[static_cast<std::size_t>(l)]), wkl);
        } else if (k == l) {
          for (int e = 2; e < 7; ++e) S(e, e) += wkl / (g[k] * g[k] * g[k]);
        }
      }
      if (takes(1)) add(S, D[static_cast<std::size_t>(k)], 2.0 * w(k + 2, 1) / sigma2);
    }
    if (takes(1)) add(S, A, w(1, 1) / (sigma2 * sigma2));
    return S;
  }
};

// k7vkad_ on the absorbed equations into `area` (nwv + 1 blocks, refilled
// with -7), option slot 44 at 0, with the second-order terms `so` or none.
int32_t run_blocks(eqtest::System& s, const std::vector<int32_t>& tyfact,
                   const std::vector<int32_t>& submds, const std::vector<double>& gamma,
                   const std::vector<int32_t>& rgmstr, int32_t ngamma, const DerivativeStructures& sx,
                   const DerivativeRecords& rec, const std::vector<int32_t>& wvmap, int32_t nwv,
                   std::vector<double>& area, const SecondOrderTerms* so) {
  const int64_t words = int64_t(nwv + 1) * s.neqd * (s.neqd + 1) / 2;
  area.assign(static_cast<std::size_t>(words), -7.0);
  const int32_t submod = 0, scale = 1;
  return k7vkad_(s.values(), s.links(), s.NCAP, s.neq, s.neqd, s.vsoln.data(), s.eqtable.data(),
                 s.nfact, s.nlfact.data(), tyfact.data(), submds.data(), submod, gamma.data(),
                 rgmstr.data(), ngamma, sx, rec, wvmap.data(), nwv, scale, area.data(), words, so);
}

// The map between parameters and AI rows of ngamma parameters, rows[k - 1]
// the AI row of parameter k (0: none).
std::vector<int32_t> row_map(const std::vector<int32_t>& rows, std::size_t ngamma) {
  std::vector<int32_t> wvmap(2 * ngamma, 0);
  for (std::size_t k = 1; k <= rows.size(); ++k) {
    const int32_t r = rows[k - 1];
    wvmap[2 * (k - 1)] = r;
    if (r > 0) wvmap[static_cast<std::size_t>(2 * (r - 1) + 1)] = static_cast<int32_t>(k);
  }
  return wvmap;
}

// The records' design rows as the blocks read them: the response (or
// `missing` where `observed` says no), then the nonzero columns of W by
// their number, each row closed by a 0.
template <class Observed>
void pack_rows(const Dense& W, Observed observed, double missing, std::vector<double>& yxz,
               std::vector<int32_t>& kyxz, std::vector<int32_t>& keyd) {
  for (int i = 0; i < W.r; ++i) {
    keyd.push_back(static_cast<int32_t>(kyxz.size()));
    yxz.push_back(observed(i) ? W(i, 0) : missing);
    kyxz.push_back(1);
    for (int c = 1; c < W.c; ++c)
      if (W(i, c) != 0.0) {
        yxz.push_back(W(i, c));
        kyxz.push_back(c + 1);
      }
    yxz.push_back(0.0);
    kyxz.push_back(0);
  }
}
void pack_rows(const Dense& W, std::vector<double>& yxz, std::vector<int32_t>& kyxz,
               std::vector<int32_t>& keyd) {
  pack_rows(W, [](int) { return true; }, 0.0, yxz, kyxz, keyd);
}

// The structures' tables as k7vkad_ reads them (nstruc structures).
void point_structures(DerivativeStructures& sx, int32_t nstruc, const std::vector<int32_t>& struc,
                      const std::vector<int64_t>& strucm, const std::vector<int64_t>& lbri,
                      const std::vector<double>& x) {
  sx.struc = struc.data();
  sx.nstruc = nstruc;
  sx.strucm = strucm.data();
  sx.lbri = lbri.data();
  sx.x = x.data();
}

// The records' tables as k7vkad_ reads them: the design rows, the residual
// sections (three words each) of nspat structures, x.
void point_records(DerivativeRecords& rec, const std::vector<double>& yxz,
                   const std::vector<int32_t>& kyxz, const std::vector<int32_t>& keyd,
                   const std::vector<int32_t>& nrsect, int32_t nspat, const std::vector<double>& x) {
  rec.yxz = yxz.data();
  rec.kyxz = kyxz.data();
  rec.keyd = keyd.data();
  rec.nrow = static_cast<int32_t>(keyd.size());
  rec.nsect = static_cast<int32_t>(nrsect.size() / 3);
  rec.nspat = nspat;
  rec.nrsect = nrsect.data();
  rec.x = x.data();
}

// Packed covariance of n AI rows.
std::vector<double> spread_covariance(int n) {
  std::vector<double> W;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) W.push_back(i == j ? 0.2 + 0.07 * i : ((i + j) % 2 ? -0.03 : 0.02) * (i + j));
  return W;
}

// The block of the sum against the dense sum S over the fixed terms after
// the response: first word 2, the response's row 0, the rest within 1e-10
// of S's largest entry.
void expect_sum_block(const double* got, const Dense& S) {
  EXPECT_EQ(got[0], 2.0);
  double big = 0.0;
  for (double v : S.a) big = std::max(big, std::fabs(v));
  ASSERT_GT(big, 0.0);
  for (int a = 2; a <= S.r + 1; ++a) {
    EXPECT_EQ(got[a * (a - 1) / 2], 0.0);
    for (int b = 2; b <= a; ++b)
      EXPECT_NEAR(got[a * (a - 1) / 2 + b - 1], S(a - 2, b - 2), 1e-10 * big)
          << "(" << a << ", " << b << ")";
  }
}

// k7vkad_ on the model with the given AI rows of the parameters (rows[k - 1]
// for parameter k), the packed covariance by AI row and option slot 44.
struct BlocksRun {
  eqtest::System s;
  std::vector<int32_t> tyfact, submds, rgmstr{1, 1, 1}, wvmap;
  std::vector<double> gamma, area;
  int32_t nwv = 0;
  DerivativeStructures sx;
  DerivativeRecords rec;

  BlocksRun(const Model& m, const std::vector<int32_t>& rows) : s(eqtest::exchange_system(m.equations())) {
    tyfact = m.two ? std::vector<int32_t>{0, 0, 2, 3} : std::vector<int32_t>{0, 0, 2};
    submds.assign(tyfact.size(), 0);
    gamma = {1.0, m.g1, m.g2};
    nwv = static_cast<int32_t>(rows.size());
    wvmap = row_map(rows, 3);
    s.absorb();
  }
  int64_t lssp() const { return int64_t(s.neqd) * (s.neqd + 1) / 2; }
  int32_t run(const SecondOrderTerms* so) {
    return run_blocks(s, tyfact, submds, gamma, rgmstr, 3, sx, rec, wvmap, nwv, area, so);
  }
  const double* block(int32_t b) const { return area.data() + b * lssp(); }
};

// Packed covariance of the parameters by AI row.
std::vector<double> covariance(int32_t nwv) {
  const std::vector<double> full{0.31, -0.07, 0.05, -0.07, 0.22, -0.03, 0.05, -0.03, 0.4};
  std::vector<double> p;
  for (int i = 0; i < nwv; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(full[static_cast<std::size_t>(i * 3 + j)]);
  return p;
}

struct Layout {
  const char* name;
  bool two, dense_term;
  std::vector<int32_t> rows;  // AI row of parameters 1 (scale), 2, 3
  int32_t target;             // the block receiving the sum
  bool fixed2;                // ratio 2 fixed (no block, not taking part)
};

}  // namespace

// The sum in its block, for: one random term and the residual scale; two
// random terms (the cross terms through the sparse equations); the scale at
// AI row 1 (its block 0 receives the sum); a random term in the dense part;
// a fixed ratio, which takes no part.  The parameters' own blocks are those
// of slot 44 at 0, bit for bit, and slot 44 at 10 forms no sum.
TEST(DerivativeBlocks, SecondOrderTermsMatchTheDenseSum) {
  const double sigma2 = 2.3;
  const std::vector<Layout> layouts{
      {"one term", false, false, {2, 1}, 2, false},
      {"two terms", true, false, {3, 1, 2}, 3, false},
      {"scale at row 1", true, false, {1, 2, 3}, 0, false},
      {"dense term", true, true, {3, 1, 2}, 3, false},
      {"fixed ratio", true, false, {3, 1, 2}, 3, true},
  };
  for (const Layout& L : layouts) {
    SCOPED_TRACE(L.name);
    const Model m(L.two, L.dense_term);
    BlocksRun r(m, L.rows);
    ASSERT_EQ(r.s.ifault, 0);
    if (L.fixed2) r.rgmstr[2] = 4;
    const std::vector<double> W = covariance(r.nwv);
    ASSERT_EQ(k7vkso_(r.wvmap.data(), 3, r.nwv, 1), L.target);

    ASSERT_EQ(r.run(nullptr), 0);
    const std::vector<double> first = r.area;
    SecondOrderTerms so{10, W.data(), sigma2, r.s.ssp()};
    ASSERT_EQ(r.run(&so), 0);
    EXPECT_EQ(r.area, first);  // not above 10: nothing more
    so.adjust = 11;
    ASSERT_EQ(r.run(&so), 0);
    for (int32_t b = 0; b <= r.nwv; ++b) {
      if (b == L.target) continue;
      for (int64_t k = 0; k < r.lssp(); ++k)
        ASSERT_EQ(r.block(b)[k], first[static_cast<std::size_t>(b * r.lssp() + k)]) << "block " << b;
    }

    auto row = [&L](int k) { return L.rows[static_cast<std::size_t>(k - 1)]; };
    auto w = [&](int k, int l) {
      const int i = std::max(row(k), row(l)), j = std::min(row(k), row(l));
      return W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
    };
    auto takes = [&](int k) { return k <= static_cast<int>(L.rows.size()) && !(L.fixed2 && k == 3); };
    const Dense S = m.sum(w, takes, sigma2);
    ASSERT_EQ(S.r + 1, m.neqd);
    expect_sum_block(r.block(L.target), S);
  }
}

// Without the covariance of the parameters the sum is left unformed; work
// room for the blocks but not for the sum is the out-of-memory result.
TEST(DerivativeBlocks, SecondOrderTermsLeftUnformed) {
  const Model m(true, false);
  BlocksRun r(m, {3, 1, 2});
  ASSERT_EQ(r.s.ifault, 0);
  const std::vector<double> W = covariance(3);
  SecondOrderTerms so{11, nullptr, 1.0, r.s.ssp()};
  ASSERT_EQ(r.run(&so), 0);  // no covariance
  for (int64_t k = 0; k < r.lssp(); ++k) EXPECT_EQ(r.block(3)[k], 0.0);
  // Work room for the blocks but not for the sum: out of memory.
  so.ai = W.data();
  const int64_t rows = int64_t(r.s.neq - r.s.neqd) * (r.s.neqd - 1) + (r.s.neq + 2) / 2;
  r.rec.work_words = rows;
  EXPECT_EQ(r.run(&so), -1);
  r.rec.work_words = -1;
  ASSERT_EQ(r.run(&so), 0);
  EXPECT_EQ(r.block(3)[0], 2.0);
  // A moving scale whose terms cannot be added (no dense rows to rebuild
  // X'H^-1X from) leaves the sum unformed rather than formed without them.
  so.dense = nullptr;
  ASSERT_EQ(r.run(&so), 0);
  EXPECT_EQ(r.block(3)[0], 0.0);
}

// The block table: with slot 44 above 10 and the residual scale not at AI
// row 1, the scale's empty entry becomes (2, neqd - 1, -1), the dense
// equations themselves; at row 1, or with slot 44 at 10, it stays empty.
TEST(DerivativeBlocks, SecondOrderResidualEntryOfTheBlockTable) {
  const std::vector<int32_t> nlfact{1, 1, 5, 4}, tyfact{0, 0, 2, 3}, submds{0, 0, 0, 0},
      rgmstr{1, 1, 1};
  const std::vector<double> gamma{1.0, 0.45, 1.6};
  struct Row {
    std::vector<int32_t> wvmap;
    int32_t adjust, entry;  // the scale's block
    bool filled;
  };
  const std::vector<Row> rows{
      {{3, 2, 1, 3, 2, 1}, 11, 2, true},
      {{3, 2, 1, 3, 2, 1}, 10, 2, false},
      {{1, 1, 2, 2, 3, 3}, 11, 0, false},
  };
  for (const Row& c : rows) {
    BlockTableInputs in;
    in.nfact = 4;
    in.neq = 12;
    in.neqd = 3;
    in.n = 12;
    in.ngamma = 3;
    in.nwv = 3;
    in.nlfact = nlfact.data();
    in.tyfact = tyfact.data();
    in.submds = submds.data();
    in.rgmstr = rgmstr.data();
    in.gamma = gamma.data();
    in.wvmap = c.wvmap.data();
    in.adjust = c.adjust;
    in.scale = 1;
    std::vector<int64_t> table;
    k7vkbt_(in, table);
    ASSERT_EQ(table.size(), 12u);
    const std::size_t e = 3 * static_cast<std::size_t>(c.entry);
    if (c.filled) {
      EXPECT_EQ(table[e], 2);
      EXPECT_EQ(table[e + 1], 2);  // neqd - 1
      EXPECT_EQ(table[e + 2], -1);
    } else {
      EXPECT_EQ(table[e] | table[e + 1] | table[e + 2], 0) << "adjust " << c.adjust;
    }
    // The ratios' entries: their terms' equations, the rows themselves.
    const int32_t b1 = c.wvmap[2] - 1, b2 = c.wvmap[4] - 1;
    EXPECT_EQ(table[3 * static_cast<std::size_t>(b1)], 3);
    EXPECT_EQ(table[3 * static_cast<std::size_t>(b1) + 1], 5);
    EXPECT_EQ(table[3 * static_cast<std::size_t>(b2)], 8);
    EXPECT_EQ(table[3 * static_cast<std::size_t>(b2) + 2], -1);
  }
}

namespace {

// A direct product US(2) x I(5) of factor 1 (intercept and slope on the
// covariate at each level, the unstructured matrix slowest; ratios v11,
// v21, v22 at parameters 2 to 4) beside the scaled identity of factor 2
// (parameter 5); parameter 1 the residual scale.
struct ProductModel {
  static constexpr int n = Model::n;
  double v11 = 0.6, v21 = 0.15, v22 = 0.3, g2 = 1.6;
  Dense W{n, 3 + 10 + 4}, Zu{n, 10}, Z2{n, 4};
  ProductModel() {
    const Model base(true, false);
    for (int i = 0; i < n; ++i) {
      const double x = base.W(i, 2);
      const int f1 = i % 5, f2 = (3 * i + i / 6) % 4;
      W(i, 0) = base.W(i, 0) + 0.4 * x * (f1 - 2);
      W(i, 1) = 1.0;
      W(i, 2) = x;
      W(i, 3 + f1) = Zu(i, f1) = 1.0;
      W(i, 8 + f1) = Zu(i, 5 + f1) = x;
      W(i, 13 + f2) = Z2(i, f2) = 1.0;
    }
  }
  Dense V() const {
    Dense v(2, 2);
    v(0, 0) = v11, v(1, 0) = v(0, 1) = v21, v(1, 1) = v22;
    return v;
  }
  // kron(M, I5)
  static Dense kron5(const Dense& m) {
    Dense k(10, 10);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int l = 0; l < 5; ++l) k(a * 5 + l, b * 5 + l) = m(a, b);
    return k;
  }
  eqtest::Case equations() const {
    Dense M = mul(tr(W), W);
    const Dense Gi = kron5(inverse(V()));
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b) M(3 + a, 3 + b) += Gi(a, b);
    for (int k = 13; k < 17; ++k) M(k, k) += 1.0 / g2;
    return equations_case("second_order_product", M, 3, {1, 1, 10, 4});
  }
  // H_k of parameters 2..5 and the dense sum (w over parameters 1..5).
  template <class Wf>
  Dense sum(Wf w, double sigma2) const {
    Dense X(n, 2);
    for (int i = 0; i < n; ++i) X(i, 0) = W(i, 1), X(i, 1) = W(i, 2);
    std::vector<Dense> Hk;
    for (int k = 0; k < 3; ++k) {
      Dense e(2, 2);
      if (k == 0) e(0, 0) = 1.0;
      if (k == 1) e(0, 1) = e(1, 0) = 1.0;
      if (k == 2) e(1, 1) = 1.0;
      Hk.push_back(mul(mul(Zu, kron5(e)), tr(Zu)));
    }
    Hk.push_back(mul(Z2, tr(Z2)));
    Dense H = mul(mul(Zu, kron5(V())), tr(Zu));
    add(H, Hk[3], g2);
    for (int i = 0; i < n; ++i) H(i, i) += 1.0;
    const Dense HiX = mul(inverse(H), X);
    const Dense Hi = inverse(H);
    Dense S(2, 2);
    for (int k = 0; k < 4; ++k) {
      const Dense left = tr(mul(Hk[static_cast<std::size_t>(k)], HiX));  // X'H^-1 H_k
      for (int l = 0; l < 4; ++l)
        add(S, mul(mul(left, Hi), mul(Hk[static_cast<std::size_t>(l)], HiX)), w(k + 2, l + 2));
      add(S, mul(left, HiX), 2.0 * w(k + 2, 1) / sigma2);
    }
    add(S, mul(tr(X), HiX), w(1, 1) / (sigma2 * sigma2));
    return S;
  }
};

}  // namespace

// The parameters of a direct product (the cross terms of its parameters
// through G^-1 and through the sparse equations) with a scaled identity and
// the residual scale, the scale last and at AI row 1.
TEST(DerivativeBlocks, SecondOrderTermsOfADirectProduct) {
  const ProductModel m;
  const double sigma2 = 0.8;
  for (int32_t scale_row : {5, 1}) {
    SCOPED_TRACE(scale_row);
    eqtest::System s = eqtest::exchange_system(m.equations());
    s.absorb();
    ASSERT_EQ(s.ifault, 0);
    // Structure 1: US(2), parameters 2..4, matrix and inverse packed at
    // x(1) and x(4); structure 2: the identity of the five levels, served
    // by its value 1 at x(7).
    std::vector<int32_t> struc(32, 0);
    struc[0] = 2, struc[1] = 3, struc[2] = 9, struc[3] = 2, struc[14] = 1;
    struc[16] = 5, struc[30] = 1;
    const Dense Vi = inverse(m.V());
    std::vector<double> x{m.v11, m.v21, m.v22, Vi(0, 0), Vi(1, 0), Vi(1, 1), 1.0};
    std::vector<int64_t> strucm{9, 0, 1, 9, 0, 4, 0, 0, 7, 0, 0, 7}, lbri(30, 0);
    DerivativeStructures sx;
    point_structures(sx, 2, struc, strucm, lbri, x);
    DerivativeRecords rec;
    const std::vector<int32_t> tyfact{0, 0, 20001, 5}, submds{0, 0, 0, 0}, rgmstr{1, 1, 1, 1, 1};
    const std::vector<double> gamma{1.0, m.v11, m.v21, m.v22, m.g2};
    // AI rows: the scale at scale_row, parameters 2..5 in order on the others.
    std::vector<int32_t> rows{scale_row}, wvmap(10, 0);
    for (int32_t r = 1; r <= 5; ++r)
      if (r != scale_row) rows.push_back(r);
    for (int32_t k = 1; k <= 5; ++k) {
      const int32_t r = rows[static_cast<std::size_t>(k - 1)];
      wvmap[static_cast<std::size_t>(2 * (k - 1))] = r;
      wvmap[static_cast<std::size_t>(2 * (r - 1) + 1)] = k;
    }
    std::vector<double> W;
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= i; ++j) W.push_back(i == j ? 0.2 + 0.05 * i : 0.03 * (i - j) - 0.02 * j);
    const int32_t nwv = 5, scale = 1, ngamma = 5, submod = 0;
    const int64_t lssp = 6, words = (nwv + 1) * lssp;
    std::vector<double> area(static_cast<std::size_t>(words), -7.0);
    auto run = [&](const SecondOrderTerms* so) {
      return k7vkad_(s.values(), s.links(), s.NCAP, s.neq, s.neqd, s.vsoln.data(), s.eqtable.data(),
                     s.nfact, s.nlfact.data(), tyfact.data(), submds.data(), submod, gamma.data(),
                     rgmstr.data(), ngamma, sx, rec, wvmap.data(), nwv, scale, area.data(), words,
                     so);
    };
    ASSERT_EQ(run(nullptr), 0);
    const std::vector<double> first = area;
    const SecondOrderTerms so{11, W.data(), sigma2, s.ssp()};
    ASSERT_EQ(run(&so), 0);
    const int32_t target = scale_row == 1 ? 0 : nwv;
    for (int64_t k = 0; k < words; ++k)
      if (k / lssp != target) {
        ASSERT_EQ(area[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)]);
      }
    for (int32_t r = 1; r <= 5; ++r)  // every parameter's block is formed
      if (r != scale_row) {
        EXPECT_EQ(area[static_cast<std::size_t>((r - 1) * lssp)], 1.0);
      }
    auto w = [&](int k, int l) {
      const int i = std::max(rows[static_cast<std::size_t>(k - 1)], rows[static_cast<std::size_t>(l - 1)]);
      const int j = std::min(rows[static_cast<std::size_t>(k - 1)], rows[static_cast<std::size_t>(l - 1)]);
      return W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
    };
    const Dense S = m.sum(w, sigma2);
    ASSERT_EQ(S.r, 2);
    expect_sum_block(area.data() + target * lssp, S);
  }
}

namespace {

// Residual sections beside the two scaled identities of Model (factor 1,
// ratio g1, parameter 2; factor 2, ratio g2, parameter 3; parameter 1 the
// residual scale):
// - "plain": records 1..18 of variance 1 (the scale) and 19..36 of their
//   own variance gr (parameter 4);
// - "ar1": six units of six records, R = gs (I (x) Sigma), Sigma the AR(1)
//   correlation of rho (parameter 4), gs the scale at 1 or a variance of
//   its own (parameter 5).
// H = R + g1 Z1 Z1' + g2 Z2 Z2' in the ratio scale; the dense sum is
//   S = sum_kl W_kl X'H^-1 H_k H^-1 H_l H^-1 X
//       + 2 sum_k W_ks D_k / sigma2 + W_ss X'H^-1 X / sigma2^2
// with H_k the derivative of H, D_k = X'H^-1 H_k H^-1 X.
struct ResidualModel {
  static constexpr int n = Model::n;
  Model m{true, false};
  bool ar1 = false;
  double gr = 0.6, rho = 0.55, gs = 1.0;
  int npar = 4;  // parameters 1 .. npar

  ResidualModel(bool ar1_, double gs_) : ar1(ar1_), gs(gs_) { npar = ar1 && gs != 1.0 ? 5 : 4; }

  Dense sigma(bool derivative) const {
    Dense s(6, 6);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        const int d = std::abs(i - j);
        s(i, j) = derivative ? (d == 0 ? 0.0 : d * std::pow(rho, d - 1)) : std::pow(rho, d);
      }
    return s;
  }
  // Block-diagonal R and the derivative of H with respect to parameter k.
  Dense residual() const {
    Dense R(n, n);
    if (!ar1) {
      for (int i = 0; i < n; ++i) R(i, i) = i < 18 ? 1.0 : gr;
      return R;
    }
    const Dense s = sigma(false);
    for (int u = 0; u < 6; ++u)
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) R(6 * u + i, 6 * u + j) = gs * s(i, j);
    return R;
  }
  Dense dH(int k) const {
    Dense d(n, n);
    if (k == 2) return mul(m.Z1, tr(m.Z1));
    if (k == 3) return mul(m.Z2, tr(m.Z2));
    if (!ar1) {
      for (int i = 18; i < n; ++i) d(i, i) = 1.0;
      return d;
    }
    const Dense s = sigma(k == 4);
    for (int u = 0; u < 6; ++u)
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) d(6 * u + i, 6 * u + j) = (k == 4 ? gs : 1.0) * s(i, j);
    return d;
  }
  // The equations W'R^-1 W + G^-1 (response first).
  eqtest::Case equations() const {
    Dense M = mul(mul(tr(m.W), inverse(residual())), m.W);
    for (int k = 3; k < 8; ++k) M(k, k) += 1.0 / m.g1;
    for (int k = 8; k < 12; ++k) M(k, k) += 1.0 / m.g2;
    return equations_case("second_order_residual", M, 3.0, m.nlfact());
  }
  template <class Wf>
  Dense sum(Wf w, double sigma2) const {
    const int nd = 2;
    Dense X(n, nd);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < nd; ++j) X(i, j) = m.W(i, 1 + j);
    Dense H = residual();
    add(H, dH(2), m.g1);
    add(H, dH(3), m.g2);
    const Dense Hi = inverse(H);
    const Dense HiX = mul(Hi, X);
    Dense S(nd, nd);
    for (int k = 2; k <= npar; ++k) {
      const Dense HkHiX = mul(dH(k), HiX);
      for (int l = 2; l <= npar; ++l)
        add(S, mul(tr(HkHiX), mul(Hi, mul(dH(l), HiX))), w(k, l));
      add(S, mul(tr(HiX), HkHiX), 2.0 * w(k, 1) / sigma2);
    }
    add(S, mul(tr(X), HiX), w(1, 1) / (sigma2 * sigma2));
    return S;
  }
};

// k7vkad_ on a ResidualModel: its design rows, sections and structures
// (the AR(1) inverse and the rows of Sigma^-1 Sigma_rho Sigma^-1 served as
// dense packed matrices).
struct ResidualRun {
  eqtest::System s;
  std::vector<int32_t> tyfact{0, 0, 2, 3}, submds{0, 0, 0, 0}, rgmstr, wvmap, kyxz, keyd, nrsect;
  std::vector<int32_t> struc = std::vector<int32_t>(16, 0);
  std::vector<int64_t> strucm = std::vector<int64_t>(6, 0), lbri;
  std::vector<double> gamma, yxz, x, area;
  int32_t nwv = 0, ngamma = 0;
  DerivativeStructures sx;
  DerivativeRecords rec;

  ResidualRun(const ResidualModel& rm, const std::vector<int32_t>& rows)
      : s(eqtest::exchange_system(rm.equations())) {
    const Model& m = rm.m;
    ngamma = rm.npar;
    nwv = static_cast<int32_t>(rows.size());
    gamma = {1.0, m.g1, m.g2, rm.ar1 ? rm.rho : rm.gr};
    if (ngamma == 5) gamma.push_back(rm.gs);
    rgmstr.assign(static_cast<std::size_t>(ngamma), 1);
    wvmap = row_map(rows, static_cast<std::size_t>(ngamma));
    pack_rows(m.W, yxz, kyxz, keyd);
    if (rm.ar1) {
      for (int u = 0; u < 6; ++u) nrsect.insert(nrsect.end(), {6, ngamma == 5 ? 5 : 1, 1});
      struc[0] = 6;   // order
      struc[1] = 1;   // rho
      struc[2] = 1;   // autoregressive
      struc[3] = 4;   // first parameter
      struc[4] = 1;   // proper parameters
      struc[14] = 1;
      const Dense si = inverse(rm.sigma(false));
      const Dense d = mul(mul(si, rm.sigma(true)), si);
      for (const Dense* a : {&si, &d})
        for (int i = 0; i < 6; ++i)
          for (int j = 0; j <= i; ++j) x.push_back((*a)(i, j));
      strucm[3] = 9, strucm[5] = 1;  // Sigma^-1 packed at x(1)
      lbri.assign(static_cast<std::size_t>(6 * ngamma), 0);
      lbri[6 * 3 + 3] = 9, lbri[6 * 3 + 5] = 22;  // its rho derivative at x(22)
    } else {
      nrsect = {18, 1, 1, 18, 4, 1};
      struc[0] = 18;
      struc[14] = 1;
      x.assign(1, 0.0);
      lbri.assign(static_cast<std::size_t>(6 * ngamma), 0);
    }
    point_structures(sx, 1, struc, strucm, lbri, x);
    point_records(rec, yxz, kyxz, keyd, nrsect, 1, x);
    s.absorb();
  }
  int64_t lssp() const { return int64_t(s.neqd) * (s.neqd + 1) / 2; }
  int32_t run(const SecondOrderTerms* so) {
    return run_blocks(s, tyfact, submds, gamma, rgmstr, ngamma, sx, rec, wvmap, nwv, area, so);
  }
  const double* block(int32_t b) const { return area.data() + b * lssp(); }
};

// Slot 44 at 0, then the sum with the packed covariance of the AI rows
// (rows[k - 1] of parameter k, 0: none) into block `target`: every other
// block stays bit for bit, each parameter with an AI row has its block
// (first word 1), and the sum is that of dense(w, sigma2).
template <class Run, class Sum>
void expect_second_order_sum(Run& r, const std::vector<int32_t>& rows, int32_t target, double sigma2,
                             Sum dense) {
  ASSERT_EQ(r.s.ifault, 0);
  const int32_t nwv = r.nwv;
  const std::vector<double> W = spread_covariance(nwv);
  ASSERT_EQ(k7vkso_(r.wvmap.data(), r.ngamma, nwv, 1), target);
  ASSERT_EQ(r.run(nullptr), 0);
  const std::vector<double> first = r.area;
  for (std::size_t k = 2; k <= rows.size(); ++k)
    if (rows[k - 1] > 0) {
      ASSERT_EQ(r.block(rows[k - 1] - 1)[0], 1.0) << "parameter " << k;
    }
  const SecondOrderTerms so{11, W.data(), sigma2, r.s.ssp()};
  ASSERT_EQ(r.run(&so), 0);
  for (int32_t b = 0; b <= nwv; ++b) {
    if (b == target) continue;
    for (int64_t k = 0; k < r.lssp(); ++k)
      ASSERT_EQ(r.block(b)[k], first[static_cast<std::size_t>(b * r.lssp() + k)]) << "block " << b;
  }
  auto w = [&](int k, int l) {
    const int a = rows[static_cast<std::size_t>(k - 1)], b = rows[static_cast<std::size_t>(l - 1)];
    const int i = std::max(a, b), j = std::min(a, b);
    return W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
  };
  expect_sum_block(r.block(target), dense(w, sigma2));
}

struct ResidualLayout {
  const char* name;
  bool ar1;
  double gs;
  std::vector<int32_t> rows;  // AI row of parameters 1 (scale), 2, ...
  int32_t target;
};

}  // namespace

// Residual-section parameters in the sum: a section of identities with its
// own variance beside one at the scale; units x AR(1) with the section
// variance the scale (at AI row 1 and last) or a variance of its own.  The
// pairs within a section (R^-1 R_i R^-1 R_j R^-1), across the random terms
// through the sparse equations, and with the scale; the parameters' own
// blocks stay those of slot 44 at 0.
TEST(DerivativeBlocks, SecondOrderTermsOfResidualSections) {
  const double sigma2 = 1.7;
  const std::vector<ResidualLayout> layouts{
      {"plain", false, 1.0, {4, 1, 2, 3}, 4},
      {"plain, scale at row 1", false, 1.0, {1, 3, 4, 2}, 0},
      {"ar1", true, 1.0, {4, 1, 2, 3}, 4},
      {"ar1, scale at row 1", true, 1.0, {1, 2, 3, 4}, 0},
      {"ar1 with its own variance", true, 1.3, {5, 1, 2, 3, 4}, 5},
  };
  for (const ResidualLayout& L : layouts) {
    SCOPED_TRACE(L.name);
    const ResidualModel rm(L.ar1, L.gs);
    ResidualRun r(rm, L.rows);
    expect_second_order_sum(r, L.rows, L.target, sigma2,
                            [&](auto w, double s2) { return rm.sum(w, s2); });
  }
}

namespace {

// A residual of two traits: `units` units of two records (trait fastest),
// R = g (I (x) Sigma) over the observed records with Sigma = US(2)
// (parameters 3, 4, 5, packed by rows), g the residual scale at 1 (fixed,
// no AI row) or a variance of its own (parameter 6); with record weights
// R_u = g W_u^-1/2 Sigma_oo W_u^-1/2; a held scale h of the units'
// identity (the last parameter, fixed, no AI row) multiplies R.  Some units miss one trait.  Dense
// fixed terms: the two trait means and a covariate; a scaled identity of
// four levels shared by a unit's records (ratio g1, parameter 2).
struct TraitModel {
  int units = 12;
  static constexpr int t = 2, levels = 4;
  bool own = false, weighted = false;
  double g1 = 0.6, s11 = 1.4, s21 = 0.5, s22 = 0.9, g = 1.0, h = 1.0;
  Dense W{0, 0};
  std::vector<double> root;
  std::vector<int> pattern;  // per unit: 1 both traits, 2 trait 1 only, 3 trait 2 only
  TraitModel(int units_, bool own_, bool weighted_, double h_ = 1.0)
      : units(units_), own(own_), weighted(weighted_), h(h_) {
    if (own) g = 1.3;
    const int n = units * t;
    W = Dense(n, 8);  // y, mu1, mu2, x, the four levels
    for (int u = 0; u < units; ++u) {
      pattern.push_back(u % 5 == 2 ? 2 : u % 7 == 4 ? 3 : 1);
      const int level = (3 * u + u / 4) % levels;
      for (int a = 0; a < t; ++a) {
        const int i = u * t + a;
        const double x = 0.2 * ((5 * u + 3 * a) % 11) - 0.3 * a;
        W(i, 0) = 1.5 + a + 0.8 * x + std::sin(2.3 * i + 0.4) + 0.2 * level;
        W(i, 1 + a) = 1.0;
        W(i, 3) = x;
        W(i, 4 + level) = 1.0;
        root.push_back(weighted ? std::sqrt(0.5 + 0.1 * ((7 * i) % 13)) : 1.0);
      }
    }
  }
  bool observed(int i) const {
    const int p = pattern[static_cast<std::size_t>(i / t)], a = i % t;
    return p == 1 || (p == 2 && a == 0) || (p == 3 && a == 1);
  }
  std::vector<int> obs() const {
    std::vector<int> o;
    for (int i = 0; i < units * t; ++i)
      if (observed(i)) o.push_back(i);
    return o;
  }
  Dense sigma(int q) const {  // q = 0: Sigma; 1..3: its derivatives
    Dense s(2, 2);
    if (q == 0) s(0, 0) = s11, s(1, 0) = s(0, 1) = s21, s(1, 1) = s22;
    if (q == 1) s(0, 0) = 1.0;
    if (q == 2) s(1, 0) = s(0, 1) = 1.0;
    if (q == 3) s(1, 1) = 1.0;
    return s;
  }
  // c W^-1/2 (I (x) S) W^-1/2 over the observed records.
  Dense over_observed(const Dense& s, double c) const {
    const std::vector<int> o = obs();
    const int m = static_cast<int>(o.size());
    Dense R(m, m);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) {
        const int a = o[static_cast<std::size_t>(i)], b = o[static_cast<std::size_t>(j)];
        if (a / t != b / t) continue;
        R(i, j) = c * s(a % t, b % t) / (root[static_cast<std::size_t>(a)] * root[static_cast<std::size_t>(b)]);
      }
    return R;
  }
  Dense rows(int c0, int nc) const {
    const std::vector<int> o = obs();
    Dense X(static_cast<int>(o.size()), nc);
    for (std::size_t i = 0; i < o.size(); ++i)
      for (int j = 0; j < nc; ++j) X(static_cast<int>(i), j) = W(o[i], c0 + j);
    return X;
  }
  eqtest::Case equations() const {
    const Dense Wo = rows(0, 8);
    Dense M = mul(mul(tr(Wo), inverse(over_observed(sigma(0), g * h))), Wo);
    for (int k = 4; k < 8; ++k) M(k, k) += 1.0 / g1;
    return equations_case("second_order_traits", M, 4.0, {2, 1, 4});
  }
  // H_k of parameter k (2 .. 6) and the sum over them.
  Dense dH(int k) const {
    if (k == 2) {
      const Dense Z = rows(4, 4);
      return mul(Z, tr(Z));
    }
    if (k == 6) return over_observed(sigma(0), h);
    return over_observed(sigma(k - 2), g * h);
  }
  template <class Wf>
  Dense sum(Wf w) const {
    const Dense X = rows(1, 3), Z = rows(4, 4);
    Dense H = over_observed(sigma(0), g * h);
    add(H, mul(Z, tr(Z)), g1);
    const Dense Hi = inverse(H), HiX = mul(Hi, X);
    const int last = own ? 6 : 5;
    Dense S(3, 3);
    for (int k = 2; k <= last; ++k)
      for (int l = 2; l <= last; ++l)
        add(S, mul(tr(mul(dH(k), HiX)), mul(Hi, mul(dH(l), HiX))), w(k, l));
    return S;
  }
};

struct TraitRun {
  eqtest::System s;
  std::vector<int32_t> tyfact{0, 0, 2}, submds{0, 0, 0}, rgmstr, wvmap, kyxz, keyd, nrsect, patno;
  std::vector<int32_t> struc = std::vector<int32_t>(32, 0);
  std::vector<int64_t> strucm = std::vector<int64_t>(12, 0), lbri, patterns;
  std::vector<double> gamma, yxz, x, area;
  int32_t nwv = 0, ngamma = 0;
  DerivativeStructures sx;
  DerivativeRecords rec;

  // AI rows of parameters 1, 2, ..., nwv + 1: the scale has none.
  std::vector<int32_t> ai_rows() const {
    std::vector<int32_t> rows{0};
    for (int32_t r = 1; r <= nwv; ++r) rows.push_back(r);
    return rows;
  }
  explicit TraitRun(const TraitModel& tm) : s(eqtest::exchange_system(tm.equations())) {
    ngamma = tm.own ? 6 : 5;
    nwv = ngamma - 1;  // parameters 2 .. ngamma at AI rows 1 .. nwv; the scale has none
    gamma = {1.0, tm.g1, tm.s11, tm.s21, tm.s22};
    if (tm.own) gamma.push_back(tm.g);
    const bool held = tm.h != 1.0;
    if (held) gamma.push_back(tm.h);
    rgmstr.assign(gamma.size(), 1);
    rgmstr[0] = 4;  // the scale is fixed
    if (held) rgmstr.back() = 4;
    wvmap = row_map(ai_rows(), gamma.size());
    const int n = tm.units * TraitModel::t;
    pack_rows(tm.W, [&](int i) { return tm.observed(i); }, rec.dpmv, yxz, kyxz, keyd);
    nrsect = {n, tm.own ? 6 : 1, 1};
    struc[0] = tm.units;  // the identity of the units
    struc[14] = 1;
    if (held) struc[1] = 1, struc[3] = ngamma + 1, struc[4] = 1;
    ngamma = static_cast<int32_t>(gamma.size());
    struc[16] = 2, struc[17] = 3, struc[18] = 9, struc[19] = 3, struc[20] = 3, struc[30] = 1;
    // The patterns' inverses packed from x(2); the root weights from x(11).
    x = {0.0};
    const Dense si = inverse(tm.sigma(0));
    const std::vector<std::vector<double>> inv{
        {si(0, 0), si(1, 0), si(1, 1)}, {1.0 / tm.s11, 0.0, 0.0}, {0.0, 0.0, 1.0 / tm.s22}};
    for (int p = 0; p < 3; ++p) {
      const int64_t count = std::count(tm.pattern.begin(), tm.pattern.end(), p + 1);
      patterns.insert(patterns.end(), {0, 2 * 10000000LL + count, 9, 0, static_cast<int64_t>(x.size()) + 1});
      x.insert(x.end(), inv[static_cast<std::size_t>(p)].begin(), inv[static_cast<std::size_t>(p)].end());
    }
    for (int p : tm.pattern) patno.push_back(p);
    const int64_t wroot = static_cast<int64_t>(x.size());
    x.insert(x.end(), tm.root.begin(), tm.root.end());
    lbri.assign(static_cast<std::size_t>(6 * ngamma), 0);
    point_structures(sx, 2, struc, strucm, lbri, x);
    point_records(rec, yxz, kyxz, keyd, nrsect, 2, x);
    rec.ntrt = 2;
    rec.patterns = patterns.data();
    rec.patno = patno.data();
    rec.necode = 3;
    if (tm.weighted) {
      rec.wroot = wroot;
      rec.general_from = 1;
    }
    s.absorb();
  }
  int64_t lssp() const { return int64_t(s.neqd) * (s.neqd + 1) / 2; }
  int32_t run(const SecondOrderTerms* so) {
    return run_blocks(s, tyfact, submds, gamma, rgmstr, ngamma, sx, rec, wvmap, nwv, area, so);
  }
  const double* block(int32_t b) const { return area.data() + b * lssp(); }
};

}  // namespace

// A residual of two traits with an unstructured trait matrix, units missing
// one trait or the other: the pairs of trait-matrix elements within the
// section (f F_u' Sigma_i G_u Sigma_j F_u unit by unit), with the random
// term through the sparse equations; the section with a variance of its
// own; record weights; a held scale of the units.  The parameters' own
// blocks stay bit for bit.
TEST(DerivativeBlocks, SecondOrderTermsOfSeveralTraits) {
  struct Layout {
    const char* name;
    int units;
    bool own, weighted;
    double h;
  };
  for (const Layout& L : {Layout{"US(2), 12 units", 12, false, false, 1.0},
                          Layout{"US(2), 18 units, own variance", 18, true, false, 1.0},
                          Layout{"US(2), 7 units, weights", 7, false, true, 1.0},
                          Layout{"own variance and weights", 9, true, true, 1.0},
                          Layout{"held scale of the units", 10, false, false, 0.8}}) {
    SCOPED_TRACE(L.name);
    const TraitModel tm(L.units, L.own, L.weighted, L.h);
    TraitRun r(tm);
    expect_second_order_sum(r, r.ai_rows(), r.nwv, 1.0, [&](auto w, double) { return tm.sum(w); });
  }
}

namespace {

// One residual section of 501 units x AR(1) over six records (3006 records:
// no matrix of the section's order is formed for it), R = gs W^-1/2 (I (x)
// Sigma) W^-1/2, gs the scale at 1 or a variance of its own (parameter 4),
// beside a scaled identity of five levels (ratio g1, parameter 2); rho is
// parameter 3.  The dense sum is formed here through H^-1 = R^-1 -
// R^-1 Z C^-1 Z'R^-1 (C = Z'R^-1 Z + I / g1) without any n x n matrix.
struct LongSection {
  static constexpr int units = 501, t = 6, n = units * t, levels = 5;
  bool own = false, weighted = false;
  double g1 = 0.7, rho = 0.45, gs = 1.0;
  Dense W{n, 8};  // y, intercept, x, the levels
  std::vector<double> root;
  LongSection(bool own_, bool weighted_) : own(own_), weighted(weighted_) {
    if (own) gs = 1.3;
    for (int i = 0; i < n; ++i) {
      const double x = 0.1 * ((7 * i) % 17) - 0.4;
      const int level = (i / t + 2 * (i % t)) % levels;
      W(i, 0) = 1.0 + 0.6 * x + std::cos(0.7 * i) + 0.1 * level;
      W(i, 1) = 1.0;
      W(i, 2) = x;
      W(i, 3 + level) = 1.0;
      root.push_back(weighted ? std::sqrt(0.6 + 0.05 * ((11 * i) % 19)) : 1.0);
    }
  }
  Dense sigma(bool derivative) const {
    Dense s(t, t);
    for (int i = 0; i < t; ++i)
      for (int j = 0; j < t; ++j) {
        const int d = std::abs(i - j);
        s(i, j) = derivative ? (d == 0 ? 0.0 : d * std::pow(rho, d - 1)) : std::pow(rho, d);
      }
    return s;
  }
  // Y := c W^-1/2 (I (x) S) W^-1/2 V, unit by unit (V n x k); with
  // `inverse_side` W^1/2 in place of W^-1/2.
  Dense unitwise(const Dense& s, double c, const Dense& V, bool inverse_side = false) const {
    Dense Y(n, V.c);
    for (int u = 0; u < units; ++u)
      for (int i = 0; i < t; ++i)
        for (int j = 0; j < t; ++j) {
          const int a = u * t + i, b = u * t + j;
          const double rr = root[static_cast<std::size_t>(a)] * root[static_cast<std::size_t>(b)];
          const double f = inverse_side ? c * s(i, j) * rr : c * s(i, j) / rr;
          for (int k = 0; k < V.c; ++k) Y(a, k) += f * V(b, k);
        }
    return Y;
  }
  Dense columns(int c0, int nc) const {
    Dense X(n, nc);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < nc; ++j) X(i, j) = W(i, c0 + j);
    return X;
  }
  Dense Rinv(const Dense& V) const { return unitwise(inverse(sigma(false)), 1.0 / gs, V, true); }
  // The records' design rows W'R^-1 W + G^-1.
  eqtest::Case equations() const {
    Dense M = mul(tr(W), Rinv(W));
    for (int k = 3; k < 8; ++k) M(k, k) += 1.0 / g1;
    return equations_case("second_order_long_section", M, 3.0, {1, 1, 5});
  }
  Dense Hinv(const Dense& V) const {
    const Dense Z = columns(3, levels), RiZ = Rinv(Z), RiV = Rinv(V);
    Dense C = mul(tr(Z), RiZ);
    for (int k = 0; k < levels; ++k) C(k, k) += 1.0 / g1;
    Dense out = RiV;
    add(out, mul(RiZ, mul(inverse(C), mul(tr(Z), RiV))), -1.0);
    return out;
  }
  Dense dH(int k, const Dense& V) const {
    if (k == 2) {
      const Dense Z = columns(3, levels);
      return mul(Z, mul(tr(Z), V));
    }
    if (k == 3) return unitwise(sigma(true), gs, V);
    return unitwise(sigma(false), 1.0, V);
  }
  template <class Wf>
  Dense sum(Wf w, double sigma2) const {
    const Dense X = columns(1, 2), HiX = Hinv(X);
    const int last = own ? 4 : 3;
    std::vector<Dense> A, B;
    for (int k = 2; k <= last; ++k) {
      A.push_back(dH(k, HiX));
      B.push_back(Hinv(A.back()));
    }
    Dense S(2, 2);
    for (int k = 2; k <= last; ++k) {
      const Dense& Ak = A[static_cast<std::size_t>(k - 2)];
      for (int l = 2; l <= last; ++l) add(S, mul(tr(Ak), B[static_cast<std::size_t>(l - 2)]), w(k, l));
      add(S, mul(tr(HiX), Ak), 2.0 * w(k, 1) / sigma2);
    }
    add(S, mul(tr(X), HiX), w(1, 1) / (sigma2 * sigma2));
    return S;
  }
};

}  // namespace

// A structured section beyond 3000 records: R F applied along the units'
// identity and the AR(1) matrix (its inverse factored in its band), with a
// section variance of its own and record weights, or the scale as its
// variance, at AI row 1 or last.
TEST(DerivativeBlocks, SecondOrderTermsOfALongStructuredSection) {
  struct Layout {
    const char* name;
    bool own, weighted;
    std::vector<int32_t> rows;  // AI rows of parameters 1 (scale), 2, ...
  };
  for (const Layout& L : {Layout{"scale as its variance", false, false, {1, 2, 3}},
                          Layout{"own variance, weights", true, true, {4, 1, 2, 3}}}) {
    SCOPED_TRACE(L.name);
    const LongSection m(L.own, L.weighted);
    eqtest::System s = eqtest::exchange_system(m.equations());
    s.absorb();
    ASSERT_EQ(s.ifault, 0);
    const int32_t ngamma = L.own ? 4 : 3, nwv = ngamma, n = LongSection::n;
    std::vector<double> gamma{1.0, m.g1, m.rho};
    if (L.own) gamma.push_back(m.gs);
    const std::vector<int32_t> rgmstr(static_cast<std::size_t>(ngamma), 1),
        wvmap = row_map(L.rows, static_cast<std::size_t>(ngamma));
    // Structure 1: the identity of the units, served by its value 1 at x(1);
    // structure 2: AR(1), Sigma^-1 packed at x(2) and its rho rows at x(23);
    // the root weights from x(45).
    std::vector<int32_t> struc(32, 0), tyfact{0, 0, 2}, submds{0, 0, 0}, kyxz, keyd;
    struc[0] = LongSection::units, struc[14] = 1;
    struc[16] = 6, struc[17] = 1, struc[18] = 1, struc[19] = 3, struc[20] = 1, struc[30] = 1;
    std::vector<int64_t> strucm{0, 0, 1, 0, 0, 1, 0, 0, 0, 9, 0, 2}, lbri(6 * static_cast<std::size_t>(ngamma), 0);
    lbri[6 * 2 + 3] = 9, lbri[6 * 2 + 5] = 23;
    std::vector<double> x{1.0}, yxz;
    const Dense si = inverse(m.sigma(false)), d = mul(mul(si, m.sigma(true)), si);
    for (const Dense* a : {&si, &d})
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j <= i; ++j) x.push_back((*a)(i, j));
    const int64_t wroot = static_cast<int64_t>(x.size());
    x.insert(x.end(), m.root.begin(), m.root.end());
    pack_rows(m.W, yxz, kyxz, keyd);
    const std::vector<int32_t> nrsect{n, L.own ? 4 : 1, 1};
    DerivativeStructures sx;
    point_structures(sx, 2, struc, strucm, lbri, x);
    DerivativeRecords rec;
    point_records(rec, yxz, kyxz, keyd, nrsect, 2, x);
    if (L.weighted) rec.wroot = wroot, rec.general_from = 1;
    const int64_t lssp = 6, words = (nwv + 1) * lssp;
    std::vector<double> area;
    auto run = [&](const SecondOrderTerms* so) {
      return run_blocks(s, tyfact, submds, gamma, rgmstr, ngamma, sx, rec, wvmap, nwv, area, so);
    };
    ASSERT_EQ(run(nullptr), 0);
    const std::vector<double> first = area;
    const std::vector<double> W = spread_covariance(nwv);
    const double sigma2 = 1.9;
    const SecondOrderTerms so{11, W.data(), sigma2, s.ssp()};
    ASSERT_EQ(run(&so), 0);
    const int32_t target = k7vkso_(wvmap.data(), ngamma, nwv, 1);
    ASSERT_EQ(target, L.rows[0] == 1 ? 0 : nwv);
    for (int64_t k = 0; k < words; ++k)
      if (k / lssp != target) {
        ASSERT_EQ(area[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)]);
      }
    auto w = [&](int k, int l) {
      const int a = L.rows[static_cast<std::size_t>(k - 1)], b = L.rows[static_cast<std::size_t>(l - 1)];
      const int i = std::max(a, b), j = std::min(a, b);
      return W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
    };
    expect_sum_block(area.data() + target * lssp, m.sum(w, sigma2));
  }
}

// A section whose one component has a dense inverse of order 301, with the
// factors of the second-order terms bounded by the work of a dense factor
// of order 300 (10000 in fits): the sum is left unformed (first word 0)
// while the blocks are formed as without it; at order 301 it is formed.
// (The equations need not be those of this residual here.)
TEST(DerivativeBlocks, SecondOrderTermsLeftUnformedBeyondTheFactorWork) {
  const int n = 301;
  Dense Wm(n, 8);
  for (int i = 0; i < n; ++i) {
    Wm(i, 0) = std::sin(0.3 * i);
    Wm(i, 1) = 1.0;
    Wm(i, 2) = 0.01 * (i % 37);
    Wm(i, 3 + i % 5) = 1.0;
  }
  Dense M = mul(tr(Wm), Wm);
  for (int k = 3; k < 8; ++k) M(k, k) += 2.0;
  const eqtest::Case c = equations_case("second_order_dense_component", M, 3.0, {1, 1, 5});
  eqtest::System s = eqtest::exchange_system(c);
  s.absorb();
  ASSERT_EQ(s.ifault, 0);
  // One structure of one parameter (3): its inverse and derivative rows
  // both the packed 0.99^|i - j| at x(1) (no entry underflows to 0).
  std::vector<int32_t> struc(16, 0), tyfact{0, 0, 2}, submds{0, 0, 0}, kyxz, keyd;
  struc[0] = n, struc[1] = 1, struc[2] = 1, struc[3] = 3, struc[4] = 1, struc[14] = 1;
  std::vector<int64_t> strucm{0, 0, 0, 9, 0, 1}, lbri(18, 0);
  lbri[6 * 2 + 3] = 9, lbri[6 * 2 + 5] = 1;
  std::vector<double> x, yxz;
  x.reserve(static_cast<std::size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) x.push_back(std::pow(0.99, i - j));
  pack_rows(Wm, yxz, kyxz, keyd);
  const std::vector<int32_t> nrsect{n, 1, 1}, rgmstr{1, 1, 1}, wvmap{3, 3, 1, 1, 2, 2};
  const std::vector<double> gamma{1.0, 0.5, 0.3};
  DerivativeStructures sx;
  point_structures(sx, 1, struc, strucm, lbri, x);
  DerivativeRecords rec;
  point_records(rec, yxz, kyxz, keyd, nrsect, 1, x);
  const int32_t nwv = 3, ngamma = 3;
  const int64_t lssp = 6;
  std::vector<double> area;
  auto run = [&](const SecondOrderTerms* so) {
    return run_blocks(s, tyfact, submds, gamma, rgmstr, ngamma, sx, rec, wvmap, nwv, area, so);
  };
  ASSERT_EQ(run(nullptr), 0);
  const std::vector<double> first = area;
  EXPECT_EQ(first[0], 1.0);      // the ratio's block (AI row 1)
  EXPECT_EQ(first[lssp], 1.0);   // the structure's parameter (AI row 2)
  const std::vector<double> W = spread_covariance(nwv);
  SecondOrderTerms so{11, W.data(), 1.2, s.ssp(), 300};
  ASSERT_EQ(run(&so), 0);
  EXPECT_EQ(area, first);  // the sum's block (3) left at 0
  so.factor_order = 301;
  ASSERT_EQ(run(&so), 0);
  EXPECT_EQ(area[static_cast<std::size_t>(3 * lssp)], 2.0);
  for (int64_t k = 0; k < 3 * lssp; ++k)
    ASSERT_EQ(area[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)]);
}

namespace {

// A random term of a half-order structure H (order 2 at half order 4: two
// sites and their two auxiliary levels, diagonal or unstructured, with its
// own scale s, so that the term's variance is (H / s) (x) I(5)) crossed
// with the identity of five levels, H slowest or fastest, beside the scaled
// identity of factor 4 (ratio g2); the records reach the sites only.  The
// equations carry the served inverse s [[0, I], [I, -H]] over the four
// levels.  Parameters: 1 the residual scale, then H's, then s, then g2.
struct HalfOrderModel {
  static constexpr int n = Model::n;
  bool diagonal, fastest;
  double h11 = 1.4, h21 = 0.35, h22 = 0.8, s = 1.6, g2 = 0.7;
  Dense W{n, 3 + 20 + 4}, Zr{n, 10}, Z2{n, 4};
  HalfOrderModel(bool diagonal_, bool fastest_) : diagonal(diagonal_), fastest(fastest_) {
    if (diagonal) h21 = 0.0;
    const Model base(true, false);
    for (int i = 0; i < n; ++i) {
      const double x = base.W(i, 2);
      const int site = (i / 3) % 2, l = (i + i / 7) % 5, f2 = (3 * i + i / 6) % 4;
      W(i, 0) = base.W(i, 0) + 0.5 * (site - 0.5) * (l - 2);
      W(i, 1) = 1.0;
      W(i, 2) = x;
      W(i, 3 + level(site, l)) = 1.0;
      Zr(i, data_level(site, l)) = 1.0;
      W(i, 23 + f2) = Z2(i, f2) = 1.0;
    }
  }
  // The term's level of (half-order index a, identity level l), and the
  // records' level among the data levels (sites 0 and 1).
  int level(int a, int l) const { return fastest ? l * 4 + a : a * 5 + l; }
  int data_level(int a, int l) const { return fastest ? l * 2 + a : a * 5 + l; }
  int nh() const { return diagonal ? 2 : 3; }
  Dense H() const {
    Dense m(2, 2);
    m(0, 0) = h11, m(1, 0) = m(0, 1) = h21, m(1, 1) = h22;
    return m;
  }
  // M (x) I5 or I5 (x) M over the levels of an index of order o.
  Dense kron(const Dense& m) const {
    const int o = m.r;
    Dense k(o * 5, o * 5);
    for (int a = 0; a < o; ++a)
      for (int b = 0; b < o; ++b)
        for (int l = 0; l < 5; ++l) {
          if (fastest)
            k(l * o + a, l * o + b) = m(a, b);
          else
            k(a * 5 + l, b * 5 + l) = m(a, b);
        }
    return k;
  }
  eqtest::Case equations() const {
    Dense M = mul(tr(W), W);
    Dense B(4, 4);  // s [[0, I], [I, -H]]
    for (int a = 0; a < 2; ++a) {
      B(a, 2 + a) = B(2 + a, a) = s;
      for (int b = 0; b < 2; ++b) B(2 + a, 2 + b) = -s * H()(a, b);
    }
    const Dense Gi = kron(B);
    for (int a = 0; a < 20; ++a)
      for (int b = 0; b < 20; ++b) M(3 + a, 3 + b) += Gi(a, b);
    for (int k = 23; k < 27; ++k) M(k, k) += 1.0 / g2;
    return equations_case("second_order_half_order", M, 3, {1, 1, 20, 4});
  }
  // The dense sum over the records (w over parameters 1 .. nh + 3; `takes`
  // says whether a parameter has a block).
  template <class Wf, class Tf>
  Dense sum(Wf w, Tf takes, double sigma2) const {
    Dense X(n, 2);
    for (int i = 0; i < n; ++i) X(i, 0) = W(i, 1), X(i, 1) = W(i, 2);
    std::vector<Dense> Gk;
    for (int k = 0; k < nh(); ++k) {
      Dense e(2, 2);
      if (diagonal) {
        e(k, k) = 1.0 / s;
      } else {
        if (k == 0) e(0, 0) = 1.0 / s;
        if (k == 1) e(0, 1) = e(1, 0) = 1.0 / s;
        if (k == 2) e(1, 1) = 1.0 / s;
      }
      Gk.push_back(e);
    }
    Dense ds = H();
    for (double& v : ds.a) v *= -1.0 / (s * s);
    Gk.push_back(ds);
    std::vector<Dense> Hk;
    for (const Dense& g : Gk) Hk.push_back(mul(mul(Zr, kron(g)), tr(Zr)));
    Hk.push_back(mul(Z2, tr(Z2)));
    Dense G = H();
    for (double& v : G.a) v /= s;
    Dense V = mul(mul(Zr, kron(G)), tr(Zr));
    add(V, Hk.back(), g2);
    for (int i = 0; i < n; ++i) V(i, i) += 1.0;
    const Dense Vi = inverse(V);
    const Dense ViX = mul(Vi, X);
    Dense S(2, 2);
    const int np = static_cast<int>(Hk.size());
    for (int k = 0; k < np; ++k) {
      if (!takes(k + 2)) continue;
      const Dense left = tr(mul(Hk[static_cast<std::size_t>(k)], ViX));
      for (int l = 0; l < np; ++l)
        if (takes(l + 2))
          add(S, mul(mul(left, Vi), mul(Hk[static_cast<std::size_t>(l)], ViX)), w(k + 2, l + 2));
      add(S, mul(left, ViX), 2.0 * w(k + 2, 1) / sigma2);
    }
    add(S, mul(tr(X), ViX), w(1, 1) / (sigma2 * sigma2));
    return S;
  }
};

struct HalfOrderLayout {
  const char* name;
  bool diagonal, fastest, scale_held;
  int32_t scale_row;  // AI row of the residual scale
};

}  // namespace

// A half-order term in the sum, by its augmented form: H's parameters and
// its own scale (moving or held), against the dense sum over the records;
// the parameters' own blocks stay those of slot 44 at 0.
TEST(DerivativeBlocks, SecondOrderTermsOfAHalfOrderTerm) {
  const double sigma2 = 1.3;
  const std::vector<HalfOrderLayout> layouts{
      {"unstructured, slowest", false, false, false, 6},
      {"unstructured, fastest", false, true, false, 6},
      {"unstructured, scale at row 1", false, false, false, 1},
      {"unstructured, own scale held", false, false, true, 6},
      {"diagonal, fastest", true, true, false, 5},
  };
  for (const HalfOrderLayout& L : layouts) {
    SCOPED_TRACE(L.name);
    const HalfOrderModel m(L.diagonal, L.fastest);
    eqtest::System sys = eqtest::exchange_system(m.equations());
    sys.absorb();
    ASSERT_EQ(sys.ifault, 0);
    const int32_t nh = m.nh(), ngamma = nh + 3, nwv = ngamma;
    const int32_t half = L.fastest ? 2 : 1;
    std::vector<int32_t> struc(32, 0);
    int32_t* h = struc.data() + 16 * (half - 1);
    int32_t* id = struc.data() + 16 * (2 - half);
    h[0] = 4, h[1] = nh + 1, h[2] = L.diagonal ? 8 : 9, h[3] = 2, h[4] = nh;
    h[12] = nh + 2;  // the own scale
    h[14] = 2;       // half order
    id[0] = 5, id[14] = 1;
    // x: s, 1 / s, H's parameters, the identity's value 1.
    std::vector<double> x{m.s, 1.0 / m.s, m.h11};
    if (!L.diagonal) x.push_back(m.h21);
    x.push_back(m.h22);
    x.push_back(1.0);
    std::vector<int64_t> strucm(12, 0), lbri(6 * ngamma, 0);
    int64_t* lh = strucm.data() + 6 * (half - 1);
    int64_t* lid = strucm.data() + 6 * (2 - half);
    lh[0] = 0, lh[1] = -1, lh[2] = 3, lh[3] = L.diagonal ? 8 : 9, lh[4] = -1, lh[5] = 3;
    lid[2] = lid[5] = 3 + nh;
    DerivativeStructures sx;
    point_structures(sx, 2, struc, strucm, lbri, x);
    DerivativeRecords rec;
    std::vector<double> gamma{1.0};
    for (int k = 2; k < 2 + nh; ++k) gamma.push_back(x[static_cast<std::size_t>(k)]);
    gamma.push_back(m.s);
    gamma.push_back(m.g2);
    const std::vector<int32_t> tyfact{0, 0, 20001, ngamma}, submds{0, 0, 0, 0};
    std::vector<int32_t> rgmstr(static_cast<std::size_t>(ngamma), 1);
    if (L.scale_held) rgmstr[static_cast<std::size_t>(nh + 1)] = 4;
    std::vector<int32_t> rows{L.scale_row}, wvmap(static_cast<std::size_t>(2 * ngamma), 0);
    for (int32_t r = 1; r <= nwv; ++r)
      if (r != L.scale_row) rows.push_back(r);
    for (int32_t k = 1; k <= ngamma; ++k) {
      const int32_t r = rows[static_cast<std::size_t>(k - 1)];
      wvmap[static_cast<std::size_t>(2 * (k - 1))] = r;
      wvmap[static_cast<std::size_t>(2 * (r - 1) + 1)] = k;
    }
    std::vector<double> W;
    for (int i = 1; i <= nwv; ++i)
      for (int j = 1; j <= i; ++j)
        W.push_back(i == j ? 0.15 + 0.04 * i : ((i + j) % 2 ? -0.02 : 0.03) * (i - j + 1));
    const int32_t scale = 1, submod = 0;
    const int64_t lssp = 6, words = (nwv + 1) * lssp;
    std::vector<double> area(static_cast<std::size_t>(words), -7.0);
    auto run = [&](const SecondOrderTerms* so) {
      return k7vkad_(sys.values(), sys.links(), sys.NCAP, sys.neq, sys.neqd, sys.vsoln.data(),
                     sys.eqtable.data(), sys.nfact, sys.nlfact.data(), tyfact.data(), submds.data(),
                     submod, gamma.data(), rgmstr.data(), ngamma, sx, rec, wvmap.data(), nwv, scale,
                     area.data(), words, so);
    };
    ASSERT_EQ(run(nullptr), 0);
    const std::vector<double> first = area;
    const SecondOrderTerms so{11, W.data(), sigma2, sys.ssp()};
    ASSERT_EQ(run(&so), 0);
    const int32_t target = L.scale_row == 1 ? 0 : nwv;
    for (int64_t k = 0; k < words; ++k)
      if (k / lssp != target) {
        ASSERT_EQ(area[static_cast<std::size_t>(k)], first[static_cast<std::size_t>(k)]) << k;
      }
    auto takes = [&](int k) { return !(L.scale_held && k == nh + 2); };
    for (int32_t k = 2; k <= ngamma; ++k)
      EXPECT_EQ(area[static_cast<std::size_t>((rows[static_cast<std::size_t>(k - 1)] - 1) * lssp)],
                takes(k) ? 1.0 : 0.0)
          << "parameter " << k;
    auto w = [&](int k, int l) {
      const int i = std::max(rows[static_cast<std::size_t>(k - 1)], rows[static_cast<std::size_t>(l - 1)]);
      const int j = std::min(rows[static_cast<std::size_t>(k - 1)], rows[static_cast<std::size_t>(l - 1)]);
      return W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
    };
    const Dense S = m.sum(w, takes, sigma2);
    ASSERT_EQ(S.r, 2);
    expect_sum_block(area.data() + target * lssp, S);
  }
}

namespace {

// Environments (the traits) x genotypes with an XFA term: k factors carry
// the p environments, the specific variances of the `closed` environments
// are 0 (their equations closed, carried by the factors), the genotypes by
// an identity of g levels, an AR(1) matrix Sigma of parameter rho or a
// known matrix K, the XFA structure slowest or fastest.  Fixed:
// the environments and a covariate; beside the term, optionally a scaled
// identity of nb blocks (ratio g2) in the sparse or the dense part.  R = I
// in the ratio scale, or a residual section per environment (the records
// are in environment order): the first at the residual scale, the others
// with variances of their own, and optionally the second's records by an
// AR(1) matrix of their own parameter rr (R_2 = v_2 AR(rr)).
// G* = [[L L' + Psi, L], [L', I]] over traits and factors (the factors
// reach no record), so
//   H = Z (G* (x) Sigma) Z' + R (+ g2 Z2 Z2' for a sparse block term),
// and the dense sum over the parameters that move (all but the zero
// specific variances) is that of the other models:
//   S = sum_kl W_kl X'H^-1 H_k H^-1 H_l H^-1 X
//       + 2 sum_k W_ks D_k / sigma2 + W_ss A / sigma2^2.
// A block term in the dense part belongs to X, its G^-1 to A.
struct XfaLayout {
  const char* name;
  int32_t p, k;
  std::vector<int32_t> closed;  // 1-based traits with psi 0
  bool xfa_first;               // the XFA structure slowest
  int32_t second;               // 0 none, 1 block term sparse, 2 dense
  bool scale_first;             // the residual scale at AI row 1
  int32_t genotypes = 0;        // 0 identity, 1 AR(1) (rho moving), 2 known matrix
  bool hold_closed = false;     // the closed traits' loadings held
  int32_t residual = 0;         // 0 R = I, 1 a section per environment, 2 the second AR(1)
};

struct XfaSecondOrderModel {
  const XfaLayout& L;
  int32_t p, k, n, g = 40, nb = 6, nrec = 0;
  double g2 = 0.7, rho = 0.45, rr = 0.35;
  std::vector<double> psi, lambda;  // lambda(t, f) at (f - 1) p + t - 1
  std::vector<int32_t> env, geno, block;
  std::vector<double> y, x;
  // Columns of the data part (the response first): environments,
  // covariate, [dense blocks], the term's n g equations, [sparse blocks].
  int32_t c_term = 0, c_block = 0, ncol = 0, nfix = 0;

  explicit XfaSecondOrderModel(const XfaLayout& layout) : L(layout), p(layout.p), k(layout.k) {
    n = p + k;
    for (int32_t t = 1; t <= p; ++t) psi.push_back(0.25 + 0.1 * (t % 3));
    for (int32_t t : L.closed) psi[static_cast<std::size_t>(t - 1)] = 0.0;
    for (int32_t f = 1; f <= k; ++f)
      for (int32_t t = 1; t <= p; ++t)
        lambda.push_back(f == 1 ? 0.6 + 0.15 * t - 0.3 * (t % 2) : (t < f ? 0.0 : 0.4 - 0.2 * t + 0.05 * t * t));
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j < g; ++j) {
        if ((3 * i + 5 * j) % 13 == 0) continue;
        const int reps = (i + 2 * j) % 3 == 0 ? 2 : 1;
        for (int r = 0; r < reps; ++r) {
          const int idx = static_cast<int>(env.size());
          env.push_back(i);
          geno.push_back(j);
          block.push_back((i * 7 + j + 3 * r) % nb);
          x.push_back(0.1 * ((7 * idx) % 13) + 0.05 * (idx % 3));
          y.push_back(1.5 + 0.3 * i + 0.4 * x.back() + std::sin(1.3 * idx) + 0.5 * std::cos(0.7 * j * (i + 1)) +
                      0.2 * block.back());
        }
      }
    nrec = static_cast<int32_t>(env.size());
    nfix = p + 1;
    int32_t c = 1 + nfix;
    if (L.second == 2) c_block = c, c += nb;
    c_term = c, c += n * g;
    if (L.second == 1) c_block = c, c += nb;
    ncol = c;
  }
  double lam(int32_t t, int32_t f) const { return lambda[static_cast<std::size_t>((f - 1) * p + t - 1)]; }
  // The residual variance of environment i (0-based; the first at the scale).
  double rv(int32_t i) const { return L.residual == 0 || i == 0 ? 1.0 : 0.5 + 0.3 * i; }
  // Records of environment i and the first of them.
  int32_t count(int32_t i) const { return static_cast<int32_t>(std::count(env.begin(), env.end(), i)); }
  int32_t first_of(int32_t i) const {
    return static_cast<int32_t>(std::find(env.begin(), env.end(), i) - env.begin());
  }
  // AR(1) of rr over the second environment's records (m = 1: d / drr).
  Dense ar_r(int32_t m) const {
    const int32_t c = count(1);
    Dense S(c, c);
    for (int32_t i = 0; i < c; ++i)
      for (int32_t j = 0; j < c; ++j) {
        const int d = std::abs(i - j);
        S(i, j) = m == 0 ? std::pow(rr, d) : (d == 0 ? 0.0 : d * std::pow(rr, d - 1));
      }
    return S;
  }
  // R (q = 0) or its derivative with respect to parameter q.
  Dense residual(int32_t q) const {
    Dense R(nrec, nrec);
    const int32_t f1 = L.residual == 2 ? first_of(1) : 0, c1 = L.residual == 2 ? count(1) : 0;
    for (int32_t r = 0; r < nrec; ++r) {
      const int32_t i = env[static_cast<std::size_t>(r)];
      if (L.residual == 2 && i == 1) continue;
      if (q == 0) R(r, r) = rv(i);
      else if (i >= 1 && q == res_at(i)) R(r, r) = 1.0;
    }
    if (L.residual == 2 && (q == 0 || q == res_at(1) || q == rr_at())) {
      const Dense S = ar_r(q == rr_at() ? 1 : 0);
      const double c = q == res_at(1) ? 1.0 : rv(1);
      for (int32_t a = 0; a < c1; ++a)
        for (int32_t b = 0; b < c1; ++b) R(f1 + a, f1 + b) = c * S(a, b);
    }
    return R;
  }
  // Offset of (XFA index xi 1..n, genotype j 0..g-1) within the term.
  int32_t at(int32_t xi, int32_t j) const { return L.xfa_first ? (xi - 1) * g + j : j * n + xi - 1; }
  int32_t neqd() const { return 1 + nfix + (L.second == 2 ? nb : 0); }
  std::vector<double> nlfact() const {
    std::vector<double> v{static_cast<double>(p), 1.0};
    if (L.second == 2) v.push_back(nb);
    v.push_back(n * g);
    if (L.second == 1) v.push_back(nb);
    return v;
  }
  // The design: response, then the columns above.
  Dense design() const {
    Dense W(nrec, ncol);
    for (int32_t r = 0; r < nrec; ++r) {
      W(r, 0) = y[static_cast<std::size_t>(r)];
      W(r, 1 + env[static_cast<std::size_t>(r)]) = 1.0;
      W(r, 1 + p) = x[static_cast<std::size_t>(r)];
      W(r, c_term + at(env[static_cast<std::size_t>(r)] + 1, geno[static_cast<std::size_t>(r)])) = 1.0;
      if (L.second != 0) W(r, c_block + block[static_cast<std::size_t>(r)]) = 1.0;
    }
    return W;
  }
  // G* (m = 0) or its derivative with respect to parameter m (1..p the
  // specific variances, then the loadings by factor), n x n.
  Dense gstar(int32_t m) const {
    Dense G(n, n);
    if (m == 0) {
      for (int32_t a = 1; a <= p; ++a) {
        for (int32_t b = 1; b <= p; ++b)
          for (int32_t f = 1; f <= k; ++f) G(a - 1, b - 1) += lam(a, f) * lam(b, f);
        G(a - 1, a - 1) += psi[static_cast<std::size_t>(a - 1)];
        for (int32_t f = 1; f <= k; ++f) G(a - 1, p + f - 1) = G(p + f - 1, a - 1) = lam(a, f);
      }
      for (int32_t f = 1; f <= k; ++f) G(p + f - 1, p + f - 1) = 1.0;
    } else if (m <= p) {
      G(m - 1, m - 1) = 1.0;
    } else {
      const int32_t i = (m - p - 1) % p + 1, f = (m - p - 1) / p + 1;
      for (int32_t b = 1; b <= p; ++b) {
        G(i - 1, b - 1) += lam(b, f);
        G(b - 1, i - 1) += lam(b, f);
      }
      G(i - 1, p + f - 1) = G(p + f - 1, i - 1) = 1.0;
    }
    return G;
  }
  // The stored inverse: [[D, -D L], [-L' D, I + L' D L]], D = diag(1 / psi)
  // with 0 for a zero psi.
  Dense gstar_inverse() const {
    Dense Gi(n, n);
    for (int32_t a = 1; a <= p; ++a) {
      const double d = psi[static_cast<std::size_t>(a - 1)] == 0.0 ? 0.0 : 1.0 / psi[static_cast<std::size_t>(a - 1)];
      Gi(a - 1, a - 1) = d;
      for (int32_t f = 1; f <= k; ++f) Gi(a - 1, p + f - 1) = Gi(p + f - 1, a - 1) = -d * lam(a, f);
      for (int32_t f = 1; f <= k; ++f)
        for (int32_t h = 1; h <= k; ++h) Gi(p + f - 1, p + h - 1) += lam(a, f) * d * lam(a, h);
    }
    for (int32_t f = 1; f <= k; ++f) Gi(p + f - 1, p + f - 1) += 1.0;
    return Gi;
  }
  // The genotypes' matrix (m = 0) or its derivative with respect to rho
  // (m = 1): the identity, AR(1) of rho, or the known K (AR(1) of 0.3).
  Dense sigma(int32_t m) const {
    Dense S(g, g);
    const double r = L.genotypes == 2 ? 0.3 : rho;
    for (int32_t i = 0; i < g; ++i)
      for (int32_t j = 0; j < g; ++j) {
        const int d = std::abs(i - j);
        if (L.genotypes == 0)
          S(i, j) = m == 0 && d == 0 ? 1.0 : 0.0;
        else
          S(i, j) = m == 0 ? std::pow(r, d) : (d == 0 ? 0.0 : d * std::pow(r, d - 1));
      }
    return S;
  }
  // M (x) Sig over the term's n g equations.
  Dense over_levels(const Dense& M, const Dense& Sig) const {
    Dense T(n * g, n * g);
    for (int32_t j = 0; j < g; ++j)
      for (int32_t j2 = 0; j2 < g; ++j2) {
        if (Sig(j, j2) == 0.0) continue;
        for (int32_t a = 1; a <= n; ++a)
          for (int32_t b = 1; b <= n; ++b) T(at(a, j), at(b, j2)) = M(a - 1, b - 1) * Sig(j, j2);
      }
    return T;
  }
  // The equations W'R^-1 W + G^-1 as formed before the substitution.
  eqtest::Case equations() const {
    const Dense W = design();
    Dense M = mul(tr(W), mul(inverse(residual(0)), W));
    const Dense Gi = over_levels(gstar_inverse(), inverse(sigma(0)));
    for (int32_t a = 0; a < n * g; ++a)
      for (int32_t b = 0; b < n * g; ++b) M(c_term + a, c_term + b) += Gi(a, b);
    if (L.second != 0)
      for (int32_t b = 0; b < nb; ++b) M(c_block + b, c_block + b) += 1.0 / g2;
    return equations_case("second_order_xfa", M, neqd(), nlfact());
  }
  // Parameters: the scale, the XFA's, rho, g2, the residual variances of
  // environments 2 .. p, rr.
  int32_t block_at() const { return L.second != 0 ? 1 + p * (k + 1) + (L.genotypes == 1 ? 1 : 0) + 1 : 0; }
  int32_t res_at(int32_t i) const {  // environment i >= 1 (0-based)
    return L.residual == 0 ? 0 : 1 + p * (k + 1) + (L.genotypes == 1 ? 1 : 0) + (L.second != 0 ? 1 : 0) + i;
  }
  int32_t rr_at() const { return L.residual == 2 ? res_at(p - 1) + 1 : 0; }
  int32_t ngamma() const {
    return 1 + p * (k + 1) + (L.genotypes == 1 ? 1 : 0) + (L.second != 0 ? 1 : 0) +
           (L.residual != 0 ? p - 1 : 0) + (L.residual == 2 ? 1 : 0);
  }
  int32_t rho_at() const { return L.genotypes == 1 ? 2 + p * (k + 1) : 0; }
  // The trait of XFA parameter q (specific variance or loading), else 0.
  int32_t trait_of(int32_t q) const {
    if (q >= 2 && q <= p + 1) return q - 1;
    return q > p + 1 && q <= 1 + p * (k + 1) ? (q - p - 2) % p + 1 : 0;
  }
  bool closed(int32_t t) const { return t >= 1 && psi[static_cast<std::size_t>(t - 1)] == 0.0; }
  bool moves(int32_t q) const {  // parameter q (1 the scale)
    if (q >= 2 && q <= p + 1) return !closed(q - 1);
    return !(L.hold_closed && q > p + 1 && closed(trait_of(q)));
  }
  // The dense sum and the first-order blocks D_q of the moving parameters
  // of the sparse random terms (parameter q at D[q]).
  template <class Wf>
  Dense sum(Wf w, double sigma2, std::vector<Dense>& D) const {
    const Dense Wd = design();
    const int32_t nd = neqd() - 1;
    Dense X(nrec, nd), Z(nrec, n * g), Z2(nrec, nb);
    for (int32_t r = 0; r < nrec; ++r) {
      for (int32_t c = 0; c < nd; ++c) X(r, c) = Wd(r, 1 + c);
      for (int32_t c = 0; c < n * g; ++c) Z(r, c) = Wd(r, c_term + c);
      if (L.second == 1)
        for (int32_t c = 0; c < nb; ++c) Z2(r, c) = Wd(r, c_block + c);
    }
    Dense H = mul(mul(Z, over_levels(gstar(0), sigma(0))), tr(Z));
    if (L.second == 1) add(H, mul(Z2, tr(Z2)), g2);
    add(H, residual(0), 1.0);
    const Dense Hi = inverse(H);
    const Dense HiX = mul(Hi, X);
    Dense A = mul(tr(X), HiX);
    const int32_t ng = ngamma();
    // H_q H^-1 X of the sparse parameters.
    std::vector<Dense> HqHiX(static_cast<std::size_t>(ng) + 1, Dense(0, 0));
    const Dense ZtHiX = mul(tr(Z), HiX);
    for (int32_t q = 2; q <= 1 + p * (k + 1); ++q)
      if (moves(q)) HqHiX[static_cast<std::size_t>(q)] = mul(Z, mul(over_levels(gstar(q - 1), sigma(0)), ZtHiX));
    if (rho_at() > 0)
      HqHiX[static_cast<std::size_t>(rho_at())] = mul(Z, mul(over_levels(gstar(0), sigma(1)), ZtHiX));
    if (L.second == 1) HqHiX[static_cast<std::size_t>(block_at())] = mul(Z2, mul(tr(Z2), HiX));
    for (int32_t q = res_at(1); L.residual != 0 && q <= ng; ++q)
      HqHiX[static_cast<std::size_t>(q)] = mul(residual(q), HiX);
    D.assign(static_cast<std::size_t>(ng) + 1, Dense(0, 0));
    Dense S(nd, nd);
    const int32_t d0 = nfix;  // the dense block term's first column of X
    for (int32_t q = 2; q <= ng; ++q) {
      if (!moves(q)) continue;
      const bool dense_q = L.second == 2 && q == block_at();
      Dense d(nd, nd);
      if (dense_q) {
        for (int32_t e = d0; e < d0 + nb; ++e) d(e, e) = 1.0 / (g2 * g2);
      } else {
        d = mul(tr(HiX), HqHiX[static_cast<std::size_t>(q)]);
      }
      D[static_cast<std::size_t>(q)] = d;
      for (int32_t l = 2; l <= ng; ++l) {
        if (!moves(l)) continue;
        const bool dense_l = L.second == 2 && l == block_at();
        if (!dense_q && !dense_l)
          add(S, mul(tr(HqHiX[static_cast<std::size_t>(q)]), mul(Hi, HqHiX[static_cast<std::size_t>(l)])), w(q, l));
        else if (dense_q && dense_l)
          for (int32_t e = d0; e < d0 + nb; ++e) S(e, e) += w(q, l) / (g2 * g2 * g2);
      }
      add(S, d, 2.0 * w(q, 1) / sigma2);
    }
    if (L.second == 2)
      for (int32_t e = d0; e < d0 + nb; ++e) A(e, e) += 1.0 / g2;
    add(S, A, w(1, 1) / (sigma2 * sigma2));
    return S;
  }
};

}  // namespace

// The sum for a term with closed trait equations: the specific variances
// and loadings of the kept traits (their rows through the kept equations),
// the loadings of the closed traits (which move the map from the kept
// equations onto the closed ones) and the parameter of the genotypes'
// matrix, with the residual scale and a block term in the sparse or the
// dense part, XFA slowest or fastest, one or two closed traits.  The
// first-order blocks agree with X'H^-1 H_q H^-1 X, and every parameter's
// block is that of slot 44 at 10, bit for bit.  A known matrix beside the
// XFA structure (served by its inverse alone) takes part through the factor
// of that inverse; with a bound on that factor below its work the sum is
// left unformed.  Residual sections by environment (variances of their
// own, one section's records by an AR(1) matrix) meet the closed equations
// through the factors' equations and the closed trait loadings on the
// closed equations.  Work room for the blocks but not for the sum is the
// out-of-memory result.
TEST(DerivativeBlocks, SecondOrderTermsOfClosedTraitEquations) {
  const double sigma2 = 1.7;
  const std::vector<XfaLayout> layouts{
      {"XFA(1) slowest, one closed trait", 4, 1, {2}, true, 0, false},
      {"XFA(1) fastest, sparse block term, scale at row 1", 4, 1, {3}, false, 1, true},
      {"XFA(1) slowest, dense block term", 4, 1, {1}, true, 2, false},
      {"XFA(2) fastest, two closed traits", 5, 2, {1, 4}, false, 1, false},
      {"XFA(2) slowest, two closed traits, scale at row 1", 5, 2, {2, 5}, true, 0, true},
      {"XFA(1) fastest, AR(1) genotypes", 4, 1, {4}, false, 0, false, 1},
      {"XFA(2) slowest, AR(1) genotypes, sparse block term", 5, 2, {3, 5}, true, 1, true, 1},
      {"XFA(1) slowest, closed loadings held", 4, 1, {2}, true, 1, false, 0, true},
      {"XFA(1) fastest, known genotypes, closed loadings held", 4, 1, {2}, false, 0, false, 2, true},
      {"XFA(1) fastest, known genotypes", 4, 1, {2}, false, 0, false, 2, false},
      {"XFA(2) slowest, known genotypes, sparse block term", 5, 2, {1, 3}, true, 1, true, 2, false},
      {"XFA(1) slowest, residual by environment", 4, 1, {2}, true, 0, false, 0, false, 1},
      {"XFA(1) fastest, residual by environment, scale at row 1", 4, 1, {3}, false, 1, true, 0, false, 1},
      {"XFA(2) fastest, two closed traits, residual by environment", 5, 2, {1, 4}, false, 0, false, 0, false, 1},
      {"XFA(2) slowest, AR(1) genotypes, residual by environment", 5, 2, {2, 5}, true, 2, false, 1, false, 1},
      {"XFA(1) fastest, known genotypes, residual by environment", 4, 1, {2}, false, 0, true, 2, false, 1},
      {"XFA(1) slowest, closed loadings held, residual by environment", 4, 1, {2}, true, 0, false, 0, true, 1},
      {"XFA(1) slowest, AR(1) residual section", 4, 1, {2}, true, 0, false, 0, false, 2},
      {"XFA(2) fastest, AR(1) residual section, sparse block term", 5, 2, {2, 4}, false, 1, true, 1, false, 2},
  };
  for (const XfaLayout& L : layouts) {
    SCOPED_TRACE(L.name);
    const XfaSecondOrderModel m(L);
    const int32_t p = m.p, k = m.k, n = m.n, ng = m.ngamma(), nwv = ng;
    eqtest::System s = eqtest::exchange_system(m.equations(), 2000000);
    std::vector<double> gamma{1.0};
    gamma.insert(gamma.end(), m.psi.begin(), m.psi.end());
    gamma.insert(gamma.end(), m.lambda.begin(), m.lambda.end());
    if (L.genotypes == 1) gamma.push_back(m.rho);
    if (L.second != 0) gamma.push_back(m.g2);
    for (int32_t i = 1; L.residual != 0 && i < p; ++i) gamma.push_back(m.rv(i));
    if (L.residual == 2) gamma.push_back(m.rr);
    ASSERT_EQ(static_cast<int32_t>(gamma.size()), ng);
    // The closed traits carried by the factors (k7vxxf_), then the order
    // and the absorption.
    const int32_t e0 = 1 + m.c_term, mode = L.xfa_first ? 1 : 2;
    const int32_t dimA = L.xfa_first ? n : m.g, dimB = L.xfa_first ? m.g : n;
    int32_t zeropsi = 0;
    ASSERT_EQ(k7vxxf_(s.ssp(), s.links(), s.links(), s.LX, s.neqd, s.LSSP, s.neq, e0 - 1,
                      gamma.data() + 1, mode, k, dimA, dimB, p, s.ifault, s.NCAP, zeropsi),
              0);
    ASSERT_EQ(zeropsi, 1);
    const int32_t xfa = L.xfa_first ? 1 : 2;
    std::vector<int32_t> tyfact{0, 0};
    if (L.second == 2) tyfact.push_back(m.block_at());
    tyfact.push_back(20001);
    if (L.second == 1) tyfact.push_back(m.block_at());
    s.tyfact = tyfact;
    s.table();
    s.order(3);
    ASSERT_EQ(s.ifault, 0);
    s.absorb();
    ASSERT_EQ(s.ifault, 0);

    // Structures: XFA (G* and its stored inverse packed in x; the specific
    // variances' derivatives e_i e_i' too) and the genotypes' matrix: the
    // identity (its value 1 in x), AR(1) (Sigma, its inverse and dSigma /
    // drho packed in x) or the known K (its inverse packed in ainv).
    std::vector<int32_t> struc(64, 0);
    int32_t* sx_xfa = struc.data() + 16 * (xfa - 1);
    int32_t* sx_id = struc.data() + 16 * (2 - xfa);
    sx_xfa[0] = n, sx_xfa[1] = p * (k + 1), sx_xfa[2] = 15, sx_xfa[3] = 2, sx_xfa[4] = p * (k + 1);
    sx_xfa[5] = k, sx_xfa[6] = static_cast<int32_t>(L.closed.size()), sx_xfa[14] = 1;
    sx_id[0] = m.g, sx_id[14] = 1;
    std::vector<double> x, ainv;
    auto pack_into = [](std::vector<double>& v, const Dense& M) {
      const int64_t at = static_cast<int64_t>(v.size()) + 1;
      for (int i = 0; i < M.r; ++i)
        for (int j = 0; j <= i; ++j) v.push_back(M(i, j));
      return at;
    };
    auto pack = [&](const Dense& M) { return pack_into(x, M); };
    std::vector<int64_t> strucm(24, 0), lbri(6 * static_cast<std::size_t>(ng), 0);
    int64_t* lx = strucm.data() + 6 * (xfa - 1);
    int64_t* li = strucm.data() + 6 * (2 - xfa);
    lx[0] = 9, lx[2] = pack(m.gstar(0)), lx[3] = 9, lx[5] = pack(m.gstar_inverse());
    for (int32_t t = 1; t <= p; ++t) {
      lbri[static_cast<std::size_t>(6 * t)] = 9;
      lbri[static_cast<std::size_t>(6 * t + 2)] = pack(m.gstar(t));
    }
    const std::vector<int32_t> lcainv{m.g, 9, 1, 0, 0}, llainv{0};
    if (L.genotypes == 1) {
      sx_id[1] = 1, sx_id[2] = 1, sx_id[3] = m.rho_at(), sx_id[4] = 1;
      li[0] = 9, li[2] = pack(m.sigma(0)), li[3] = 9, li[5] = pack(inverse(m.sigma(0)));
      lbri[static_cast<std::size_t>(6 * (m.rho_at() - 1))] = 9;
      lbri[static_cast<std::size_t>(6 * (m.rho_at() - 1) + 2)] = pack(m.sigma(1));
    } else {
      if (L.genotypes == 2) sx_id[2] = -1, pack_into(ainv, inverse(m.sigma(0)));
      x.push_back(1.0);
      li[2] = li[5] = static_cast<int64_t>(x.size());
    }
    // The residual sections: structure 3 the identity of a plain section,
    // structure 4 AR(1) of rr over the second environment's records (its
    // inverse and the rows of Sigma^-1 Sigma_rr Sigma^-1 packed in x).
    std::vector<int32_t> nrsect;
    std::vector<double> yxz;
    std::vector<int32_t> kyxz, keyd;
    int32_t nstruc = 2;
    if (L.residual != 0) {
      nstruc = L.residual == 2 ? 4 : 3;
      struc[32] = m.nrec, struc[46] = 1;
      for (int32_t i = 0; i < p; ++i)
        nrsect.insert(nrsect.end(), {m.count(i), i == 0 ? 1 : m.res_at(i), L.residual == 2 && i == 1 ? 4 : 3});
      if (L.residual == 2) {
        int32_t* sr = struc.data() + 48;
        sr[0] = m.count(1), sr[1] = 1, sr[2] = 1, sr[3] = m.rr_at(), sr[4] = 1, sr[14] = 1;
        const Dense si = inverse(m.ar_r(0));
        strucm[18 + 3] = 9, strucm[18 + 5] = pack(si);
        lbri[static_cast<std::size_t>(6 * (m.rr_at() - 1) + 3)] = 9;
        lbri[static_cast<std::size_t>(6 * (m.rr_at() - 1) + 5)] = pack(mul(mul(si, m.ar_r(1)), si));
      }
      pack_rows(m.design(), yxz, kyxz, keyd);
    }
    DerivativeStructures sx;
    point_structures(sx, nstruc, struc, strucm, lbri, x);
    if (L.genotypes == 2) sx.nainv = 1, sx.lcainv = lcainv.data(), sx.ainv = ainv.data(), sx.llainv = llainv.data();
    DerivativeRecords rec;
    if (L.residual != 0) point_records(rec, yxz, kyxz, keyd, nrsect, 1, x);
    std::vector<int32_t> rgmstr(static_cast<std::size_t>(ng), 1);
    for (int32_t q = 2; q <= ng; ++q)
      if (!m.moves(q)) rgmstr[static_cast<std::size_t>(q - 1)] = 4;  // held
    const std::vector<int32_t> submds(tyfact.size(), 0);
    // AI rows: the scale first or last, the others in order.
    std::vector<int32_t> rows{L.scale_first ? 1 : nwv};
    for (int32_t r = L.scale_first ? 2 : 1; static_cast<int32_t>(rows.size()) < ng; ++r) rows.push_back(r);
    const std::vector<int32_t> wvmap = row_map(rows, static_cast<std::size_t>(ng));
    const std::vector<double> W = spread_covariance(nwv);
    const int32_t scale = 1, submod = 0;
    const int64_t lssp = int64_t(s.neqd) * (s.neqd + 1) / 2, words = (nwv + 1) * lssp;
    std::vector<double> area;
    auto run = [&](const SecondOrderTerms* so) {
      area.assign(static_cast<std::size_t>(words), -7.0);
      return k7vkad_(s.values(), s.links(), s.NCAP, s.neq, s.neqd, s.vsoln.data(), s.eqtable.data(),
                     s.nfact, s.nlfact.data(), tyfact.data(), submds.data(), submod, gamma.data(),
                     rgmstr.data(), ng, sx, rec, wvmap.data(), nwv, scale, area.data(), words, so);
    };
    ASSERT_EQ(run(nullptr), 0);
    const std::vector<double> first = area;
    SecondOrderTerms so{10, W.data(), sigma2, s.ssp()};
    ASSERT_EQ(run(&so), 0);
    EXPECT_EQ(area, first);
    so.adjust = 11;
    ASSERT_EQ(run(&so), 0);
    const int32_t target = k7vkso_(wvmap.data(), ng, nwv, scale);
    ASSERT_EQ(target, L.scale_first ? 0 : nwv);
    for (int64_t q = 0; q < words; ++q)
      if (q / lssp != target) {
        ASSERT_EQ(area[static_cast<std::size_t>(q)], first[static_cast<std::size_t>(q)]) << q;
      }

    auto row = [&rows](int32_t q) { return rows[static_cast<std::size_t>(q - 1)]; };
    auto w = [&](int32_t a, int32_t b) {
      const int32_t i = std::max(row(a), row(b)), j = std::min(row(a), row(b));
      return W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
    };
    std::vector<Dense> D;
    const Dense S = m.sum(w, sigma2, D);
    // The first-order blocks of the sparse parameters, and no block for a
    // parameter held.
    for (int32_t q = 2; q <= ng; ++q) {
      const double* got = area.data() + (row(q) - 1) * lssp;
      if (!m.moves(q)) {
        EXPECT_EQ(got[0], 0.0) << "parameter " << q;
        continue;
      }
      EXPECT_EQ(got[0], 1.0) << "parameter " << q;
      const Dense& d = D[static_cast<std::size_t>(q)];
      double big = 0.0;
      for (double v : d.a) big = std::max(big, std::fabs(v));
      for (int32_t a = 2; a <= s.neqd; ++a)
        for (int32_t b = 2; b <= a; ++b)
          EXPECT_NEAR(got[a * (a - 1) / 2 + b - 1], d(a - 2, b - 2), 1e-10 * big)
              << "parameter " << q << " (" << a << ", " << b << ")";
    }
    expect_sum_block(area.data() + target * lssp, S);
    // The genotypes' factor bounded below its work (that of a dense factor
    // of order 2): unformed when a closed trait's loading moves, the blocks
    // as they were.
    if (L.genotypes == 2) {
      so.factor_order = 2;
      ASSERT_EQ(run(&so), 0);
      for (int64_t q = 0; q < words; ++q)
        EXPECT_EQ(area[static_cast<std::size_t>(q)], q / lssp == target ? (L.hold_closed ? area[static_cast<std::size_t>(q)] : 0.0)
                                                                         : first[static_cast<std::size_t>(q)]);
      if (L.hold_closed) expect_sum_block(area.data() + target * lssp, S);
      so.factor_order = 10000;
    }
    // The least work room for the blocks alone falls short of the sum.
    int64_t lo = 0, hi = int64_t(1) << 26;
    while (lo + 1 < hi) {
      const int64_t mid = (lo + hi) / 2;
      rec.work_words = mid;
      (run(nullptr) == 0 ? hi : lo) = mid;
    }
    rec.work_words = hi;
    EXPECT_EQ(run(&so), -1);
    // The least room for the sum: there it is whole, and every room between
    // the two (some of them tried) is short, never a sum formed in part.
    const int64_t blocks = hi;
    lo = blocks, hi = int64_t(1) << 26;
    while (lo + 1 < hi) {
      const int64_t mid = (lo + hi) / 2;
      rec.work_words = mid;
      (run(&so) == 0 ? hi : lo) = mid;
    }
    rec.work_words = hi;
    ASSERT_EQ(run(&so), 0);
    expect_sum_block(area.data() + target * lssp, S);
    for (int32_t t = 1; t <= 7; ++t) {
      rec.work_words = blocks + (hi - blocks) * t / 8;
      EXPECT_EQ(run(&so), -1) << rec.work_words;
    }
    rec.work_words = -1;
  }
}

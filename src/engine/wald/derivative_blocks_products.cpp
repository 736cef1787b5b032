// Derivative blocks of direct-product terms V_s (x) ... (x) V_s+d-1, the
// first index slowest.  The term's rows are held as a neqd x nlev matrix
// (row 1 zero), so the row server's products act along a structure's index
// with the dense index fastest.  T = Y' G^-1; for parameter q of structure
// j, U = Y' (I (x) V_j^-1 dV_j/dq (x) I) and D_q = U T'.
//
// A half-order structure of order n = 2h takes the place of V_j^-1 with
// B = [[0, I], [I, -H]] (H the structure proper): the data reach its
// first h levels, and absorbing the last h gives V_j = H.  Its rows of Y
// satisfy Y_1 = H Y_2, so with T = Y' (.. (x) B (x) ..) the blocks of the
// other structures stay as above, and for a parameter q of H,
// D_q = Y_2' (.. (x) H_q (x) ..) Y_2 = U T' with U's first h slabs
// H_q Y_2 and its last h slabs 0 (Y_2 being the first h slabs of B Y).
// With its own scale s the inverse is served as c B (c = s or 1 / s, as
// the structure's locator scales it), so G = H / c.
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "wald/derivative_blocks_detail.h"
#include "wald/wald.h"

namespace derivative_blocks {

namespace {

// The work of one term: its rows Y0 (neqd x nlev), T = Y0' G^-1, W (Y0
// along the inverse of the structure at hand), U (the parameter's rows),
// a scratch matrix of the same shape, the block of U T', and the row
// server's buffers.
struct ProductWork {
  explicit ProductWork(const Term& term) : t(term) {}
  const Term& t;
  int64_t len = 0;
  std::vector<double> Y0, T, W, U, tmp, block;
  std::vector<double> rowbuf;
  std::vector<int32_t> cols, iwork;
  int32_t ifault = 0;
};

// Slab k of index j: right consecutive values in each of the left blocks
// (left: the levels of the slower structures; right: those of the faster
// ones times neqd).
struct Slabs {
  int64_t left, n, right;
};

// Work words of a term's work.
int64_t product_work_words(const BlockState& st, const ProductWork& pw) {
  return 5 * pw.len + st.lssp + 2 * (st.cursors + 1);
}

int32_t allocate_product_work(const BlockState& st, ProductWork& pw) {
  // The row server's buffers hold a row of the largest structure or known
  // matrix (the cursor room).
  const int64_t maxn = st.cursors;
  pw.len = int64_t(st.neqd) * pw.t.nlev;
  if (!st.fits(product_work_words(st, pw))) return -1;
  try {
    pw.Y0.assign(static_cast<std::size_t>(pw.len), 0.0);
    pw.T.resize(pw.Y0.size());
    pw.W.resize(pw.Y0.size());
    pw.U.resize(pw.Y0.size());
    pw.tmp.resize(pw.Y0.size());
    pw.block.assign(static_cast<std::size_t>(st.lssp), 0.0);
    pw.rowbuf.assign(static_cast<std::size_t>(maxn) + 1, 0.0);
    pw.cols.assign(static_cast<std::size_t>(maxn) + 1, 0);
    pw.iwork.assign(static_cast<std::size_t>(maxn) + 1, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// Y0: the term's rows of Y, one column of neqd values per equation.
void gather_term_rows(BlockState& st, ProductWork& pw) {
  const int32_t e0 = st.first[static_cast<std::size_t>(pw.t.f)];
  for (int64_t i = 0; i < pw.t.nlev; ++i) {
    const double* ye = st.yrow(static_cast<int32_t>(e0 + i));
    if (ye == nullptr) continue;
    std::copy(ye, ye + st.nd, pw.Y0.data() + i * st.neqd + 1);
  }
}

// Levels of the term's structures before structure j.
int64_t levels_before(const BlockState& st, const Term& t, int32_t j) {
  int64_t left = 1;
  for (int32_t i = t.s; i < j; ++i) left *= st.S(Word::Order, i);
  return left;
}

// out := in along structure j by the matrix of `loc`: right (faster
// indices, the dense index included) and left (slower indices).
int32_t multiply_along(const BlockState& st, ProductWork& pw, int32_t j, const double* in, double* out,
                       const int64_t* loc, int32_t sel, double diag) {
  const DerivativeStructures& sx = st.sx;
  const int32_t none = 0;
  const int64_t left = levels_before(st, pw.t, j);
  const int64_t right = pw.t.nlev / (left * st.S(Word::Order, j)) * st.neqd;
  // A known matrix is served from its record (class below 0).
  const int32_t iclass = st.S(Word::Class, j) < 0 ? st.S(Word::Class, j) : none;
  return k7vwvp_(in, pw.cols.data(), right, sx.struc + int64_t(j - 1) * sx.lstruc, left, out, loc,
                 sx.struc + int64_t(j - 1) * sx.lstruc, pw.rowbuf.data(), sx.x, sel, iclass,
                 sx.lcainv, sx.ainv, sx.llainv, pw.iwork.data(), diag, pw.ifault);
}

// Locator of the inverse of structure j.
const int64_t* inverse_of(const BlockState& st, int32_t j) { return st.sx.strucm + 6 * int64_t(j - 1) + 3; }

// T = Y0 along the inverse of every structure of the term.
int32_t form_inverse_rows(const BlockState& st, ProductWork& pw) {
  const double one = 1.0, zero = 0.0;
  pw.T = pw.Y0;
  for (int32_t j = pw.t.s; j < pw.t.s + pw.t.d; ++j) {
    // B's diagonal -H(i, i) may be 0 (a variance held at 0): it stays 0.
    // So do the rows of closed traits in the inverse of an XFA structure
    // with zero specific variances: T is zero there.
    if (multiply_along(st, pw, j, pw.T.data(), pw.tmp.data(), inverse_of(st, j), 0,
                       st.S(Word::Half, j) == kHalfOrder || j == pw.t.xfa ? zero : one) != 0)
      return -2;
    std::swap(pw.T, pw.tmp);
  }
  return 0;
}

// A loading (parameter m) of the XFA structure j with zero specific
// variances: dG = (e_c a' + a e_c') (x) H with a = G* e_t (t the factor's
// level), so D = sum over the other levels of Q_c Y_t' + Y_t Q_c' whatever
// the other structures H: Q_c is the term's row of Z'V^-1 X (T's row for a
// kept trait, formed from the records for a closed one) and Y_t the
// factor's row of Y.
void add_xfa_loading_block(BlockState& st, const ProductWork& pw, int32_t m, int32_t r) {
  const int32_t neqd = st.neqd, nd = st.nd;
  const XfaGeometry g = st.geometry(pw.t);
  const int32_t trait = (m - 1) % g.p + 1, f = (m - 1) / g.p;
  const bool closed = st.is_closed(g, trait);
  double* D = st.block(r);
  for (int64_t b = 0; b < g.left; ++b)
    for (int64_t rr = 0; rr < g.right; ++rr) {
      const int32_t ec = g.eq(trait, b, rr), et = g.eq(g.p + f, b, rr);
      const double* qa = closed ? st.closedQ.data() + st.closed_at[static_cast<std::size_t>(ec)] * nd
                                : pw.T.data() + int64_t(ec - g.e0) * neqd + 1;
      const double* ya = pw.Y0.data() + int64_t(et - g.e0) * neqd + 1;
      for (int32_t a = 2; a <= neqd; ++a)
        for (int32_t c = 2; c <= a; ++c)
          D[pk(a, c)] += qa[a - 2] * ya[c - 2] + ya[a - 2] * qa[c - 2];
    }
  D[0] = 1.0;
}

// U for parameter m of a half-order L D L' structure (parameters packed by
// rows, D on the diagonal, L unit lower triangular, first parameter p0):
// dH/dd_k = l_k l_k', dH/dL(i, k) = d_k (e_i l_k' + l_k e_i').
void form_half_order_ldl_rows(const BlockState& st, ProductWork& pw, int32_t m, int32_t p0,
                              const Slabs& sl) {
  const double* gamma = st.gamma;
  const int64_t n = sl.n, left = sl.left, right = sl.right;
  const int64_t h = n / 2;
  int64_t ri = 1, ck = 1;
  for (int64_t c = 1; c < m; ++c) {
    if (ck < ri) ++ck; else { ++ri; ck = 1; }
  }
  auto L = [gamma, p0](int64_t a, int64_t b) {
    return a == b ? 1.0 : (a > b ? gamma[p0 - 1 + a * (a - 1) / 2 + b - 1] : 0.0);
  };
  const double dk = gamma[p0 - 1 + ck * (ck + 1) / 2 - 1];
  std::fill(pw.U.begin(), pw.U.end(), 0.0);
  std::vector<double> z(static_cast<std::size_t>(right));
  for (int64_t b = 0; b < left; ++b) {
    auto Wsl = [&pw, b, n, right](int64_t k) { return pw.W.data() + (b * n + k - 1) * right; };
    auto Usl = [&pw, b, n, right](int64_t k) { return pw.U.data() + (b * n + k - 1) * right; };
    std::fill(z.begin(), z.end(), 0.0);
    for (int64_t a = ck; a <= h; ++a) {
      const double l = L(a, ck);
      if (l == 0.0) continue;
      const double* w = Wsl(a);
      for (int64_t c = 0; c < right; ++c) z[static_cast<std::size_t>(c)] += l * w[c];
    }
    for (int64_t a = ck; a <= h; ++a) {
      double* u = Usl(a);
      const double l = L(a, ck);
      if (ri == ck) {
        for (int64_t c = 0; c < right; ++c) u[c] = l * z[static_cast<std::size_t>(c)];
      } else {
        const double* wi = Wsl(ri);
        for (int64_t c = 0; c < right; ++c)
          u[c] = dk * ((a == ri ? z[static_cast<std::size_t>(c)] : 0.0) + l * wi[c]);
      }
    }
  }
}

// U for the own scale of a half-order structure of parameters p0 ...: U's
// first h slabs are H times W's (W's first h slabs being c times the
// auxiliary rows Y_2) and its last h slabs 0; the caller scales it by
// dG/ds relative to H.
void form_half_order_scale_rows(const BlockState& st, ProductWork& pw, int32_t cls, int32_t p0,
                                const Slabs& sl) {
  const int64_t n = sl.n, h = n / 2, right = sl.right;
  const std::vector<double> H = half_order_matrix(cls, st.gamma + p0 - 1, h, 0);
  std::fill(pw.U.begin(), pw.U.end(), 0.0);
  for (int64_t blk = 0; blk < sl.left; ++blk)
    for (int64_t a = 1; a <= h; ++a) {
      double* u = pw.U.data() + (blk * n + a - 1) * right;
      for (int64_t b = 1; b <= h; ++b) {
        const double v = H[static_cast<std::size_t>((a - 1) * h + b - 1)];
        if (v == 0.0) continue;
        const double* w = pw.W.data() + (blk * n + b - 1) * right;
        for (int64_t c = 0; c < right; ++c) u[c] += v * w[c];
      }
    }
}

// U's slab `to` := W's slab `from`.
void copy_slab(ProductWork& pw, const Slabs& sl, int64_t to, int64_t from) {
  for (int64_t b = 0; b < sl.left; ++b)
    std::copy(pw.W.begin() + (b * sl.n + from - 1) * sl.right, pw.W.begin() + (b * sl.n + from) * sl.right,
              pw.U.begin() + (b * sl.n + to - 1) * sl.right);
}

// U for parameter m (position q, packed (ti, ui) of an unstructured
// structure) of structure j, from W.  Returns 0, 1 when the parameter takes
// no block, or -2.
int32_t form_parameter_rows(const BlockState& st, ProductWork& pw, int32_t j, int32_t m, int32_t q,
                            int64_t ti, int64_t ui, const Slabs& sl) {
  const double* gamma = st.gamma;
  const int32_t cls = st.S(Word::Class, j), p0 = st.S(Word::First, j);
  if (cls == Class::Ldl && st.S(Word::Half, j) == kHalfOrder) {
    form_half_order_ldl_rows(st, pw, m, p0, sl);
  } else if (cls < 0) {
    // A known matrix scaled by its own parameter g: dV/dg = V / g.
    if (gamma[q - 1] == 0.0) return 1;
    for (int64_t k = 0; k < pw.len; ++k)
      pw.U[static_cast<std::size_t>(k)] = pw.Y0[static_cast<std::size_t>(k)] / gamma[q - 1];
  } else if (cls == Class::Diagonal || cls == Class::Unstructured ||
             (cls == Class::Identity && pw.t.d == 1)) {
    std::fill(pw.U.begin(), pw.U.end(), 0.0);
    if (cls == Class::Unstructured) {
      copy_slab(pw, sl, ui, ti);
      if (ui != ti) copy_slab(pw, sl, ti, ui);
    } else if (cls == Class::Diagonal) {
      copy_slab(pw, sl, m, m);
    } else {
      pw.U = pw.W;
    }
  } else {
    const double zero = 0.0;
    const int32_t sel = std::max(0, m - st.S(Word::Proper, j));
    if (multiply_along(st, pw, j, pw.W.data(), pw.U.data(), st.sx.lbri + 6 * int64_t(q - 1), sel, zero) != 0)
      return -2;
  }
  return 0;
}

// Block of working-variate row r += U T'.
void add_product_block(BlockState& st, ProductWork& pw, int32_t r) {
  k7vkaxp_(pw.block.data(), pw.U.data(), pw.T.data(), st.neqd, static_cast<int32_t>(pw.t.nlev));
  double* D = st.block(r);
  for (int64_t k = 1; k < st.lssp; ++k) D[k] += pw.block[static_cast<std::size_t>(k)];
  D[0] = 1.0;
}

// The inverse G^-1 of the term applied to v (neqd x nlev): every
// structure's served inverse, a half-order structure's as [[0, I], [I, -H]]
// (c times it with an own scale; a zero diagonal stays 0), an XFA
// structure with zero specific variances by its stored inverse, whose rows
// and columns of the closed traits are 0 (the inverse of the kept
// equations' G).  False when the row server fails.
bool apply_term_inverse(const BlockState& st, ProductWork& pw, std::vector<double>& v,
                        std::vector<double>& other) {
  const double zero = 0.0, one = 1.0;
  for (int32_t j = pw.t.s; j < pw.t.s + pw.t.d; ++j) {
    if (multiply_along(st, pw, j, v.data(), other.data(), inverse_of(st, j), 0,
                       st.S(Word::Half, j) == kHalfOrder || j == pw.t.xfa ? zero : one) != 0)
      return false;
    std::swap(v, other);
  }
  return true;
}

// Keeps the rows u = G_q G^-1 Y of AI row r and s = G^-1 u for the
// second-order terms.  A half-order structure enters by its augmented form:
// G = c^-1 [[H, I], [I, 0]] (the inverse of the served c [[0, I], [I, -H]])
// over its levels, so that a parameter of H has G_q G^-1 = [[0, H_q], [0, 0]]
// (U as formed for the block) and the own scale G_s G^-1 = -(c'/c) I; the
// records reach the first h levels only, so the sum over the sparse
// equations takes the augmented equations as they stand.  A term with
// closed trait equations (G = T G_k T', T mapping the kept equations onto
// all) keeps, for a parameter that leaves T as it is, u = T u_k and
// s = G^-1 u with zero closed rows (u_k, s_k those of the kept equations):
// the closed rows of u meet only the zero ones of s.
void keep_piece(BlockState& st, ProductWork& pw, int32_t r, const std::vector<double>& u) {
  const Term& t = pw.t;
  if (!st.keep_second || st.second_short) return;
  // u and s kept, and the scratch of G^-1 while s is formed.
  if (!st.fits(3 * pw.len)) {
    st.second_short = true;
    return;
  }
  HeldWhileFormed local{st};
  SecondPiece piece{r, t.f, st.first[static_cast<std::size_t>(t.f)], t.nlev, {}, {}};
  std::vector<double> other;
  try {
    piece.u = u;
    piece.s = u;
    other.assign(u.size(), 0.0);
    local.add(3 * pw.len);
    // The row server failing here keeps no rows, so no sum is formed.
    if (!apply_term_inverse(st, pw, piece.s, other)) return;
    st.second_pieces.push_back(std::move(piece));
  } catch (const std::bad_alloc&) {
    st.second_short = true;
    return;
  }
  local.keep(2 * pw.len);
}

void keep_second_piece(BlockState& st, ProductWork& pw, int32_t r) { keep_piece(st, pw, r, pw.U); }

// The pieces of loading m (trait i, factor f) of the XFA structure j with
// zero specific variances (G* = [[L L' + Psi, L], [L', I]] over traits and
// factors).
// - A kept trait i leaves T as it is: u = dG* G*^-1 Y along j, G*^-1 the
//   stored inverse (closed rows and columns 0), dG* = e_i l_f' + l_f e_i' in
//   the traits and e_i e_f' + e_f e_i' between traits and factors.
// - A closed trait i moves T: G_q = T_q G_k T' + T G_k T_q', T_q = e_i e_f'
//   along j.  With q = Z'V^-1 X, G_q q = T_q Y + T G_k b, b = T_q' q the
//   closed rows Q_i moved to factor f.  So the piece over the term's
//   equations is s = b, u = G b (G's column of factor f along j, the other
//   structures by their matrices, solved with the factors of their served
//   inverses), and on the closed equations c = Y_f at trait i (the sums
//   over them are formed with the others).
void keep_xfa_loading_piece(BlockState& st, ProductWork& pw, int32_t m, int32_t r,
                            const std::vector<ComponentFactor>& factors) {
  const Term& t = pw.t;
  if (!st.keep_second || st.second_short) return;
  const int32_t neqd = st.neqd, nd = st.nd, j = t.xfa;
  const XfaGeometry g = st.geometry(t);
  const int32_t trait = (m - 1) % g.p + 1, f = (m - 1) / g.p;
  const bool closed_trait = st.is_closed(g, trait);
  if (closed_trait && factors.size() != static_cast<std::size_t>(t.d - 1)) {
    st.second_unformed = true;
    return;
  }
  // Everything live at once: a and u, and for a closed trait its rows on
  // the closed equations and the scratch of the other structures.
  const int64_t nclosed = static_cast<int64_t>(st.closedQ.size()) / std::max(nd, 1);
  int64_t zn = 1;
  for (const ComponentFactor& cf : factors) zn = std::max(zn, cf.n);
  const int64_t words = 2 * pw.len + (closed_trait ? nclosed * nd + zn : 0);
  if (!st.fits(words)) {
    st.second_short = true;
    return;
  }
  HeldWhileFormed local{st};
  std::vector<double> a, u, z;
  ClosedPiece closed{r, {}};
  try {
    a.assign(pw.Y0.size(), 0.0);
    u.assign(pw.Y0.size(), 0.0);
    if (closed_trait) {
      closed.c.assign(static_cast<std::size_t>(nclosed) * nd, 0.0);
      z.assign(static_cast<std::size_t>(zn), 0.0);
    }
  } catch (const std::bad_alloc&) {
    st.second_short = true;
    return;
  }
  local.add(words);
  auto col = [&g, neqd](std::vector<double>& v, int32_t x, int64_t b, int64_t rr) {
    return v.data() + int64_t(g.eq(x, b, rr) - g.e0) * neqd + 1;
  };
  const double zero = 0.0;
  if (!closed_trait) {
    if (multiply_along(st, pw, j, pw.Y0.data(), a.data(), inverse_of(st, j), 0, zero) != 0) return;
    for (int64_t b = 0; b < g.left; ++b)
      for (int64_t rr = 0; rr < g.right; ++rr) {
        const double* ai = col(a, trait, b, rr);
        double* ui = col(u, trait, b, rr);
        for (int32_t x = 1; x <= g.p; ++x) {
          const double l = st.loading(g, x, f);
          if (l == 0.0) continue;
          const double* ax = col(a, x, b, rr);
          double* ux = col(u, x, b, rr);
          for (int32_t c = 0; c < nd; ++c) {
            ui[c] += l * ax[c];
            ux[c] += l * ai[c];
          }
        }
        const double* af = col(a, g.p + f, b, rr);
        double* uf = col(u, g.p + f, b, rr);
        for (int32_t c = 0; c < nd; ++c) {
          ui[c] += af[c];
          uf[c] += ai[c];
        }
      }
    std::vector<double>().swap(a);
    local.add(-pw.len);
    keep_piece(st, pw, r, u);
    return;
  }
  for (int64_t b = 0; b < g.left; ++b)
    for (int64_t rr = 0; rr < g.right; ++rr) {
      const int64_t at = st.closed_at[static_cast<std::size_t>(g.eq(trait, b, rr))];
      const double* qi = st.closedQ.data() + at * nd;
      std::copy(qi, qi + nd, col(a, g.p + f, b, rr));
      const double* yf = col(pw.Y0, g.p + f, b, rr);
      std::copy(yf, yf + nd, closed.c.data() + at * nd);
      // G* b along j: b's factor f spread by G*'s column of factor f.
      double* uf = col(u, g.p + f, b, rr);
      std::copy(qi, qi + nd, uf);
      for (int32_t x = 1; x <= g.p; ++x) {
        const double l = st.loading(g, x, f);
        if (l == 0.0) continue;
        double* ux = col(u, x, b, rr);
        for (int32_t c = 0; c < nd; ++c) ux[c] = l * qi[c];
      }
    }
  // The other structures by their matrices, each solved with the factor of
  // its served inverse (a half-order one from H), factored once per term.
  std::size_t next = 0;
  for (int32_t k = t.s; k < t.s + t.d; ++k) {
    if (k == j) continue;
    const ComponentFactor& cf = factors[next++];
    const int64_t left = levels_before(st, t, k), n = cf.n, right = t.nlev / (left * n) * neqd;
    for (int64_t b = 0; b < left; ++b)
      for (int64_t q = 0; q < right; ++q)
        if (q % neqd != 0) apply_component(cf, u.data() + b * n * right + q, right, z);
  }
  std::vector<double>().swap(z);
  local.add(-zn);
  SecondPiece piece{r, t.f, st.first[static_cast<std::size_t>(t.f)], t.nlev, {}, {}};
  piece.u = std::move(u);
  piece.s = std::move(a);
  try {
    st.second_pieces.push_back(std::move(piece));
    st.closed_pieces.push_back(std::move(closed));
  } catch (const std::bad_alloc&) {
    st.second_short = true;
    return;
  }
  local.keep(2 * pw.len + nclosed * nd);
}

// The factors of the structures of term t other than its XFA structure,
// in their order, for the closed trait loadings that move (none when no
// such loading moves); their words stay held with the term's work.  A
// factor that cannot be formed leaves the sum unformed (or short of
// memory).
void factor_other_structures(BlockState& st, const Term& t, std::vector<ComponentFactor>& factors,
                             HeldWhileFormed& local) {
  if (!st.keep_second || st.second_short || t.xfa == 0 || !st.closed_loadings_move(t)) return;
  try {
    factors.resize(static_cast<std::size_t>(t.d - 1));
  } catch (const std::bad_alloc&) {
    st.second_short = true;
    return;
  }
  std::size_t next = 0;
  for (int32_t k = t.s; k < t.s + t.d; ++k) {
    if (k == t.xfa) continue;
    ComponentFactor& cf = factors[next++];
    const int32_t rc = factor_component(st, k, cf);
    local.add(cf.words());
    if (rc != 0) {
      (rc == -1 ? st.second_short : st.second_unformed) = true;
      return;
    }
  }
}

// The own scale s of half-order structure j: u = -(c'/c) Y, c'/c = -sfac c.
void keep_half_order_scale_piece(BlockState& st, ProductWork& pw, int32_t r, double sfac, double c) {
  if (!st.keep_second || st.second_short) return;
  if (!st.fits(pw.len)) {
    st.second_short = true;
    return;
  }
  HeldWhileFormed local{st};
  std::vector<double> u;
  try {
    u.resize(pw.Y0.size());
  } catch (const std::bad_alloc&) {
    st.second_short = true;
    return;
  }
  local.add(pw.len);
  for (std::size_t k = 0; k < u.size(); ++k) u[k] = sfac * c * pw.Y0[k];
  keep_piece(st, pw, r, u);
}

// The blocks of the moving parameters of structure j of the term.
int32_t add_structure_blocks(BlockState& st, ProductWork& pw, int32_t j,
                             const std::vector<ComponentFactor>& factors) {
  const Term& t = pw.t;
  const int32_t np = st.S(Word::Params, j), cls = st.S(Word::Class, j), p0 = st.S(Word::First, j);
  if (np <= 0) return 0;
  // A half-order structure with its own scale s: the row server scales
  // its inverse B by c (s or 1 / s, by the locator's scale word), so that
  // G = H / c and W, T carry c.  A parameter of H takes dG = H_q / c, and s
  // takes dG = -H c' / c^2 with c' = dc/ds.
  const int32_t scale = st.half_scale(j);
  double cinv = 1.0, sfac = 0.0;
  if (scale > 0) {
    double c = 1.0, dcds = 0.0;
    if (half_order_scaling(st, j, c, dcds) != 0) return -2;
    cinv = 1.0 / c;
    sfac = -dcds / (c * c);
  }
  const double one = 1.0;
  if (multiply_along(st, pw, j, pw.Y0.data(), pw.W.data(), inverse_of(st, j), 0, one) != 0) return -2;
  const int64_t left = levels_before(st, t, j);
  const int64_t n = st.S(Word::Order, j), right = t.nlev / (left * n) * st.neqd;
  const Slabs sl{left, n, right};
  int64_t ti = 1, ui = 1;  // packed (t, u) of an unstructured parameter
  for (int32_t m = 1; m <= np; ++m) {
    const int32_t q = p0 + m - 1, r = st.row_of(q);
    if (cls == Class::Unstructured) {
      if (m > 1) {
        if (ui < ti) ++ui; else { ++ti; ui = 1; }
      }
    }
    if (r < 1 || r > st.nwv || !st.moves(q)) continue;
    if (t.xfa == j && m > st.S(Word::Order, j) - st.S(Word::Factors, j)) {
      add_xfa_loading_block(st, pw, m, r);
      if (!st.second_unformed) keep_xfa_loading_piece(st, pw, m, r, factors);
      continue;
    }
    if (q == scale) {
      form_half_order_scale_rows(st, pw, cls, p0, sl);
      for (double& u : pw.U) u *= sfac;
      add_product_block(st, pw, r);
      keep_half_order_scale_piece(st, pw, r, sfac, 1.0 / cinv);
      continue;
    }
    const int32_t rc = form_parameter_rows(st, pw, j, m, q, ti, ui, sl);
    if (rc == 1) continue;
    if (rc != 0) return rc;
    if (scale > 0)
      for (double& u : pw.U) u *= cinv;
    add_product_block(st, pw, r);
    keep_second_piece(st, pw, r);
  }
  return 0;
}

int32_t add_direct_product_term(BlockState& st, const Term& t) {
  ProductWork pw(t);
  if (allocate_product_work(st, pw) != 0) return -1;
  // The term's work stays held while its pieces are kept.
  HeldWhileFormed local{st};
  local.add(product_work_words(st, pw));
  gather_term_rows(st, pw);
  if (form_inverse_rows(st, pw) != 0) return -2;
  std::vector<ComponentFactor> factors;
  factor_other_structures(st, t, factors, local);
  for (int32_t j = t.s; j < t.s + t.d; ++j) {
    const int32_t rc = add_structure_blocks(st, pw, j, factors);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int32_t add_direct_product_blocks(BlockState& st) {
  for (const Term& t : st.terms) {
    if (t.d == 0) continue;
    const int32_t rc = add_direct_product_term(st, t);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace derivative_blocks

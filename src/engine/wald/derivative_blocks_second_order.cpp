// Second-order terms of the Kenward-Roger adjusted covariance of the fixed
// effects (option slot 44 above 10), formed after the derivative blocks:
// see SecondOrderTerms in wald.h for the sum and where it is stored.
//
// Random-term parameters i and j (of terms a and b, G the terms' variance
// in the ratio scale, C_SS the sparse block of the equations, Y = C_SS^-1
// Z'R^-1 X the eliminated sparse rows): Z_a'H^-1 Z_b = delta_ab G_a^-1 -
// G_a^-1 C^ab G_b^-1 whatever R, so with u_i = G_i G^-1 Y and s_i = G^-1 u_i
//   Qhat_ij = delta_ab u_i' s_j - s_i' C^ab s_j.
// A scaled identity gamma I has u = Y / gamma and s = Y / gamma^2; a
// parameter of a direct product keeps its rows U of the blocks as u (see
// keep_piece: a half-order structure by its augmented form).
// The second part takes one solve with the factored sparse rows per parameter
// i: z = sum_j W(i, j) s_j over the sparse positions, x = C_SS^-1 z and
// S -= s_i' x.  A random term in the dense part has unit rows for Y and no
// sparse rows, so only its first part enters (the second derivative of its
// G^-1 in the dense block).
//
// Closed trait equations (an XFA structure with zero specific variances):
// the effects are u = T v over the kept equations (G = T G_k T'), the
// sparse block C_SS is that of the kept equations, and the closed
// positions, dropped by the absorption (pivot 0), take no part in the
// solve.  A parameter that leaves T as it is has Z G_i Z' = Z* G_k,i Z*'
// (Z* = Z T), so its pieces are those above over the kept equations (see
// keep_piece).  A loading of a closed trait moves T, and G_i Z'H^-1 X =
// T G_k b_i + E c_i, with b_i its rows on the kept equations and c_i those
// on the closed ones (E placing them); with M = Z*'R^-1 Z_c and N =
// Z_c'R^-1 Z_c from the closed equations' rows as formed,
//   Z*'H^-1 Z* = G_k^-1 - G_k^-1 C^-1 G_k^-1,  Z*'H^-1 Z_c = G_k^-1 C^-1 M,
//   Z_c'H^-1 Z_c = N - M'C^-1 M,
// so Qhat_ij = w_i' s_j + c_i' N c_j - (s_i - M c_i)' C^-1 (s_j - M c_j)
// with w = G_k b, s = b for such a loading (w = u, s = G_k^-1 u for the
// others, c = 0): -M c_i enters as a piece over the sparse equations of
// its own, c_i' N c_j beside the first part.
//
// A residual-section parameter i enters through F_i = R^-1 R_i R^-1 E (E
// the section's records with the sparse equations eliminated, so that
// H^-1 X = R^-1 E): within its section with a parameter j of the same
// section as F_i' R F_j (R F_j by the section's components, or unit by
// unit for several traits, or e / g and E / g for a section variance g;
// see derivative_blocks_residual.cpp), and through the sparse
// equations with s_i = -Z_S' F_i in the second part above.  A residual and
// a random-term parameter meet only there (R and G lie apart).  With closed
// trait equations the sparse equations are the kept ones, so s_i =
// -Z*'F_i = -T'Z'F_i: a closed equation's cells reach its factors'
// equations through the loadings.  A closed trait loading j meets it as
// well on the closed equations: (R F_i)'V^-1 Z_c c_j = F_i'Z_c c_j -
// F_i'Z* C^-1 M c_j, the second part being that of s_j above, so the sum
// takes c_j'Z_c'F_i beside it.
//
// The residual scale s enters through D_i / sigma2 and A / sigma2^2, A the
// absorbed dense block, rebuilt from the factored dense rows that the
// absorption leaves (row e as it stood when e was eliminated, pivot on the
// diagonal): A(j, k) = row_j(k) + sum over dense e > j of row_e(j) row_e(k) /
// row_e(e), equations found singular left out.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "wald/derivative_blocks_detail.h"
#include "wald/wald.h"

int32_t k7vkso_(const int32_t* wvmap, const int32_t& ngamma, const int32_t& nwv,
                const int32_t& scale) {
  return scale >= 1 && scale <= ngamma && wvmap != nullptr && wvmap[2 * (scale - 1)] == 1 ? 0
                                                                                         : nwv;
}

namespace derivative_blocks {

namespace {

// z := C_SS^-1 z in place; z holds nd values per elimination position
// neqd + 1 .. neq.  Forward through the factored sparse rows from the last
// position, then back in position order (as the rows of Y are solved).  A
// position found singular takes 0.
void solve_sparse(const BlockState& st, std::vector<double>& z) {
  const int32_t neq = st.neq, neqd = st.neqd, nd = st.nd;
  const int64_t bottom = st.bottom;
  auto row = [&z, neqd, nd](int32_t p) { return z.data() + int64_t(p - neqd - 1) * nd; };
  for (int32_t p = neq; p > neqd; --p) {
    double* zp = row(p);
    const double rp = st.vsoln[p - 1];
    if (rp == 0.0) {
      std::fill(zp, zp + nd, 0.0);
      continue;
    }
    if (std::all_of(zp, zp + nd, [](double v) { return v == 0.0; })) continue;
    for (int64_t pos = st.rowstart(p); pos > bottom && pos >= 1; --pos) {
      const int32_t j = st.col(pos);
      if (j >= p) break;
      if (j <= neqd) continue;
      const double f = st.val(pos) * rp;
      double* zj = row(j);
      for (int32_t c = 0; c < nd; ++c) zj[c] -= f * zp[c];
    }
  }
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    double* zp = row(p);
    const double rp = st.vsoln[p - 1];
    if (rp == 0.0) {
      std::fill(zp, zp + nd, 0.0);
      continue;
    }
    for (int64_t pos = st.rowstart(p); pos > bottom && pos >= 1; --pos) {
      const int32_t j = st.col(pos);
      if (j >= p) break;
      if (j <= neqd) continue;
      const double a = st.val(pos);
      const double* xj = row(j);
      for (int32_t c = 0; c < nd; ++c) zp[c] -= a * xj[c];
    }
    for (int32_t c = 0; c < nd; ++c) zp[c] *= rp;
  }
}

// A += c times the absorbed dense block (full nd x nd by columns over
// equations 2 .. neqd), rebuilt from the factored rows f.
void add_absorbed_dense(const BlockState& st, const double* f, double c, std::vector<double>& A) {
  const int32_t neqd = st.neqd, nd = st.nd;
  std::vector<double> L(static_cast<std::size_t>(nd) * nd, 0.0);
  auto at = [&L, nd](int32_t j, int32_t k) -> double& {
    return L[static_cast<std::size_t>((j - 2) + (k - 2) * nd)];
  };
  auto live = [&st](int32_t e) { return st.vsoln[e - 1] != 0.0; };
  for (int32_t j = 2; j <= neqd; ++j)
    for (int32_t k = 2; k <= j; ++k) at(j, k) = f[pk(j, k)];
  for (int32_t e = 3; e <= neqd; ++e) {
    const double d = f[pk(e, e)];
    if (!live(e) || d == 0.0) continue;
    for (int32_t j = 2; j < e; ++j) {
      const double r = f[pk(e, j)] / d;
      if (r == 0.0) continue;
      for (int32_t k = 2; k <= j; ++k) at(j, k) += r * f[pk(e, k)];
    }
  }
  for (int32_t j = 2; j <= neqd; ++j)
    for (int32_t k = 2; k <= j; ++k) {
      if (!live(j) || !live(k)) continue;
      A[static_cast<std::size_t>((j - 2) + (k - 2) * nd)] += c * at(j, k);
      if (k != j) A[static_cast<std::size_t>((k - 2) + (j - 2) * nd)] += c * at(j, k);
    }
}

// The closed equations' rows as formed (Z_c'R^-1 over the kept and the
// closed equations, held at the top positions): N c over the closed
// equations and M c over the kept sparse equations by equation (ns x nd),
// M = Z*'R^-1 Z_c with Z* = Z T, so a factor's row of M takes, besides its
// own cells, its loadings times the closed rows of N at the same level.
void closed_products(const BlockState& st, const std::vector<double>& c, std::vector<double>& Nc,
                     std::vector<double>& Mc) {
  const int32_t neq = st.neq, neqd = st.neqd, nd = st.nd;
  auto eq_at = [&st](int32_t p) { return st.eqtable[2 * (p - 1) + 1]; };
  auto closed = [&st](int32_t e) { return st.closed_at[static_cast<std::size_t>(e)]; };
  auto axpy = [nd](double* y, double v, const double* x) {
    for (int32_t k = 0; k < nd; ++k) y[k] += v * x[k];
  };
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int64_t D0 = st.rowstart(p), prev = st.rowstart(p - 1);
    if (D0 <= st.bottom || D0 == prev || st.col(D0) != 0) continue;
    const int32_t e = eq_at(p);
    if (e < 1 || e > neq || closed(e) < 0) continue;
    const int64_t a = closed(e);
    for (int64_t k = D0 - 1; k > prev && k >= 1; --k) {
      const int32_t m = st.col(k);
      if (m < 1) continue;
      if (m > p) break;
      const double v = st.val(k);
      if (m > neqd) {
        const int32_t em = eq_at(m);
        if (em >= 1 && em <= neq && closed(em) >= 0) {
          const int64_t b = closed(em);
          axpy(Nc.data() + a * nd, v, c.data() + b * nd);
          if (m != p) axpy(Nc.data() + b * nd, v, c.data() + a * nd);
        } else if (em > neqd && em <= neq) {
          axpy(Mc.data() + int64_t(em - neqd - 1) * nd, v, c.data() + a * nd);
        }
      }
      if (m == p) break;
    }
  }
  st.for_each_closed([&](const XfaGeometry& g, int32_t trait, int64_t b, int64_t r) {
    const double* n = Nc.data() + closed(g.eq(trait, b, r)) * nd;
    for (int32_t f = 1; f <= g.k; ++f) {
      const double l = st.loading(g, trait, f);
      const int32_t ef = g.eq(g.p + f, b, r);
      if (l != 0.0 && ef > neqd && ef <= neq) axpy(Mc.data() + int64_t(ef - neqd - 1) * nd, l, n);
    }
  });
}

}  // namespace

SecondPiece* BlockState::residual_piece(int32_t r) {
  for (SecondPiece& p : second_pieces)
    if (p.row == r && p.f < 0) return &p;
  const int64_t m = neq - neqd;
  if (!fits(m * neqd)) {
    second_short = true;
    return nullptr;
  }
  SecondPiece piece{r, -1, neqd + 1, m, {}, {}};
  try {
    piece.s.assign(static_cast<std::size_t>(m * neqd), 0.0);
    second_pieces.push_back(std::move(piece));
  } catch (const std::bad_alloc&) {
    second_short = true;
    return nullptr;
  }
  held += m * neqd;
  return &second_pieces.back();
}

bool BlockState::closed_loadings_move(const Term& t) const {
  const XfaGeometry g = geometry(t);
  for (int32_t trait = 1; trait <= g.p; ++trait)
    for (int32_t f = 1; f <= g.k && is_closed(g, trait); ++f) {
      const int32_t q = g.p0 + f * g.p + trait - 1, r = row_of(q);
      if (r >= 1 && r <= nwv && moves(q)) return true;
    }
  return false;
}

ClosedPiece* BlockState::residual_closed_piece(int32_t r) {
  for (ClosedPiece& p : residual_closed)
    if (p.row == r) return &p;
  const int64_t words = static_cast<int64_t>(closedQ.size());
  if (!fits(words)) {
    second_short = true;
    return nullptr;
  }
  try {
    residual_closed.push_back({r, std::vector<double>(closedQ.size(), 0.0)});
  } catch (const std::bad_alloc&) {
    second_short = true;
    return nullptr;
  }
  held += words;
  return &residual_closed.back();
}

void BlockState::keep_section_pieces(int64_t start_at, int32_t ns, const std::vector<int32_t>& prow,
                                     const std::vector<std::vector<double>>& F,
                                     const std::vector<std::vector<double>>& RF) {
  if (!keep_second || second_short || second_ai == nullptr || nd < 1) return;
  if (residual_first.empty()) {
    if (!fits(int64_t(nd) * nd)) {
      second_short = true;
      return;
    }
    try {
      residual_first.assign(static_cast<std::size_t>(nd) * nd, 0.0);
    } catch (const std::bad_alloc&) {
      second_short = true;
      return;
    }
    held += int64_t(nd) * nd;
  }
  const std::size_t np = prow.size();
  // Within the section: W(i, j) F_i' (R F_j) record by record.
  for (std::size_t i = 0; i < np; ++i)
    for (std::size_t j = 0; j < np; ++j) {
      const double w = second_ai[pk(prow[i], prow[j])];
      if (w == 0.0) continue;
      for (int32_t k = 0; k < ns; ++k) {
        const double* fi = F[i].data() + int64_t(k) * neqd + 1;
        const double* rj = RF[j].data() + int64_t(k) * neqd + 1;
        for (int32_t b = 0; b < nd; ++b) {
          const double v = w * rj[b];
          if (v == 0.0) continue;
          for (int32_t a = 0; a < nd; ++a)
            residual_first[static_cast<std::size_t>(a + b * nd)] += fi[a] * v;
        }
      }
    }
  // Over the sparse equations: the piece takes -Z*'F_i, Z* = Z T the
  // design of the kept equations, so that a closed equation's cells reach
  // its factors' equations through the loadings; with a closed trait's
  // loading moving, Z_c'F_i is kept by closed equation as well.
  const bool closed_meet = !closed_at.empty() && closed_moving;
  for (std::size_t i = 0; i < np; ++i) {
    SecondPiece* piece = residual_piece(prow[i]);
    if (piece == nullptr) return;
    ClosedPiece* zc = closed_meet ? residual_closed_piece(prow[i]) : nullptr;
    if (closed_meet && zc == nullptr) return;
    for (int32_t k = 0; k < ns; ++k) {
      const double* fi = F[i].data() + int64_t(k) * neqd + 1;
      if (std::all_of(fi, fi + nd, [](double v) { return v == 0.0; })) continue;
      const int64_t row = start_at + k + 1;
      for (int64_t at = int64_t(rec.keyd[row - 1]) + 1;; ++at) {
        const int32_t q = rec.kyxz[at];
        if (q <= 1 || q > neq) break;
        if (q <= neqd) continue;
        const double v = rec.yxz[at];
        const int64_t a = closed_at.empty() ? -1 : closed_at[static_cast<std::size_t>(q)];
        if (a >= 0) {
          if (zc != nullptr) {
            double* z = zc->c.data() + a * nd;
            for (int32_t c = 0; c < nd; ++c) z[c] += v * fi[c];
          }
          spread_closed(q, [&](int32_t ef, double l) {
            double* col = piece->s.data() + int64_t(ef - neqd - 1) * neqd + 1;
            for (int32_t c = 0; c < nd; ++c) col[c] -= v * l * fi[c];
          });
          continue;
        }
        double* col = piece->s.data() + int64_t(q - neqd - 1) * neqd + 1;
        for (int32_t c = 0; c < nd; ++c) col[c] -= v * fi[c];
      }
    }
  }
}

int32_t add_second_order_terms(BlockState& st, const SecondOrderTerms& so) {
  const int32_t nwv = st.nwv, neqd = st.neqd, neq = st.neq, nd = st.nd;
  const int32_t target = k7vkso_(st.wvmap, st.ngamma, nwv, st.scale);
  double* out = st.kenarea + int64_t(target) * st.lssp;
  if (st.second_short) return -1;
  // A block already holding a parameter's derivative is never mixed with
  // the sum; nor is the sum formed without the covariance of the parameters.
  if (out[0] != 0.0 || so.ai == nullptr || st.second_unformed || nd < 1) return 0;

  // The closed trait loadings: -M c over the sparse equations (a piece of
  // their own), N c kept for c_i' N c_j.
  const int64_t nclosed = static_cast<int64_t>(st.closedQ.size()) / nd;
  std::vector<std::vector<double>> Nc(st.closed_pieces.size());
  for (std::size_t i = 0; i < st.closed_pieces.size(); ++i) {
    const ClosedPiece& cp = st.closed_pieces[i];
    const int64_t ns = neq - neqd;
    // The piece is held before Mc, which lives beside it.
    SecondPiece* piece = st.residual_piece(cp.row);
    if (piece == nullptr) return -1;
    if (!st.fits(nclosed * nd + ns * nd)) return -1;
    std::vector<double> Mc;
    try {
      Nc[i].assign(static_cast<std::size_t>(nclosed) * nd, 0.0);
      Mc.assign(static_cast<std::size_t>(ns) * nd, 0.0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    st.held += nclosed * nd;
    closed_products(st, cp.c, Nc[i], Mc);
    for (int64_t e = 0; e < ns; ++e)
      for (int32_t k = 0; k < nd; ++k)
        piece->s[static_cast<std::size_t>(e * neqd + 1 + k)] -= Mc[static_cast<std::size_t>(e * nd + k)];
  }

  // The scaled identities' pieces: u = Y / gamma, s = Y / gamma^2.
  for (const Term& t : st.terms) {
    if (t.d != 0) continue;
    const int64_t m = st.nlfact[t.f - 1];
    if (!st.fits(2 * m * neqd)) return -1;
    SecondPiece piece{t.row, t.f, st.first[static_cast<std::size_t>(t.f)], m, {}, {}};
    try {
      piece.u.assign(static_cast<std::size_t>(m * neqd), 0.0);
      piece.s.assign(piece.u.size(), 0.0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    st.held += 2 * m * neqd;
    const double g = st.gamma[st.tyfact[t.f - 1] - 1];
    for (int64_t l = 0; l < m; ++l) {
      const double* y = st.yrow(static_cast<int32_t>(piece.e0 + l));
      if (y == nullptr) continue;
      for (int32_t c = 0; c < nd; ++c) {
        piece.u[static_cast<std::size_t>(l * neqd + 1 + c)] = y[c] / g;
        piece.s[static_cast<std::size_t>(l * neqd + 1 + c)] = y[c] / (g * g);
      }
    }
    st.second_pieces.push_back(std::move(piece));
  }

  // The parameters taking part: every formed block must have its pieces
  // (scaled identities, direct products), else the sum is left unformed.
  std::vector<int32_t> rows;
  std::vector<std::vector<const SecondPiece*>> pieces;
  for (int32_t r = 1; r <= nwv; ++r) {
    if (st.block(r)[0] != 1.0) continue;
    std::vector<const SecondPiece*> own;
    for (const SecondPiece& p : st.second_pieces)
      if (p.row == r) own.push_back(&p);
    if (own.empty()) return 0;
    rows.push_back(r);
    pieces.push_back(std::move(own));
  }
  // The residual scale at 1, taking no block of its own.
  const int32_t sr = st.scale >= 1 && st.scale <= st.ngamma && st.gamma[st.scale - 1] == 1.0
                         ? st.row_of(st.scale)
                         : 0;
  const bool with_scale = sr >= 1 && sr <= nwv && st.block(sr)[0] != 1.0 && so.dense != nullptr;
  // A moving scale whose terms cannot be added leaves the sum unformed
  // rather than formed without them.
  const int32_t scale_row = st.row_of(st.scale);
  if (!with_scale && st.scale >= 1 && scale_row >= 1 && scale_row <= nwv && st.moves(st.scale) &&
      st.block(scale_row)[0] != 1.0)
    return 0;
  auto W = [&so](int32_t i, int32_t j) { return so.ai[pk(i, j)]; };

  const int64_t ns = neq - neqd;
  if (!st.fits(2 * int64_t(nd) * nd + ns * nd)) return -1;
  std::vector<double> S, z;
  try {
    S.assign(static_cast<std::size_t>(nd) * nd, 0.0);
    z.assign(static_cast<std::size_t>(ns) * nd, 0.0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // S += c x y' (x, y of nd values).
  auto add_outer = [&S, nd](const double* x, const double* y, double c) {
    for (int32_t b = 0; b < nd; ++b) {
      const double yb = c * y[b];
      if (yb == 0.0) continue;
      for (int32_t a = 0; a < nd; ++a) S[static_cast<std::size_t>(a + b * nd)] += x[a] * yb;
    }
  };
  auto column = [neqd](const std::vector<double>& v, int64_t l) {
    return v.data() + l * neqd + 1;
  };
  const std::size_t np = rows.size();

  // First part: pieces of the same term, u_i' s_j level by level.
  for (std::size_t i = 0; i < np; ++i)
    for (std::size_t j = 0; j < np; ++j) {
      const double w = W(rows[i], rows[j]);
      if (w == 0.0) continue;
      for (const SecondPiece* a : pieces[i])
        for (const SecondPiece* b : pieces[j]) {
          if (a->f < 0 || a->f != b->f) continue;
          for (int64_t l = 0; l < a->m; ++l) add_outer(column(a->u, l), column(b->s, l), w);
        }
    }

  // The closed trait loadings on the closed equations: c_i' N c_j.
  for (std::size_t i = 0; i < st.closed_pieces.size(); ++i)
    for (std::size_t j = 0; j < st.closed_pieces.size(); ++j) {
      const double w = W(st.closed_pieces[i].row, st.closed_pieces[j].row);
      if (w == 0.0) continue;
      for (int64_t a = 0; a < nclosed; ++a)
        add_outer(st.closed_pieces[i].c.data() + a * nd, Nc[j].data() + a * nd, w);
    }

  // A residual-section parameter i and a closed trait loading j meet on
  // the closed equations: c_j' Z_c'F_i, and its transpose for (j, i).
  for (const ClosedPiece& ri : st.residual_closed)
    for (const ClosedPiece& cj : st.closed_pieces) {
      const double w = W(ri.row, cj.row);
      if (w == 0.0) continue;
      for (int64_t a = 0; a < nclosed; ++a) {
        add_outer(ri.c.data() + a * nd, cj.c.data() + a * nd, w);
        add_outer(cj.c.data() + a * nd, ri.c.data() + a * nd, w);
      }
    }

  // The residual sections' parameters within their sections.
  if (!st.residual_first.empty())
    for (std::size_t k = 0; k < S.size(); ++k) S[k] += st.residual_first[k];

  // Second part: S -= s_i' C_SS^-1 sum_j W(i, j) s_j over the sparse rows.
  auto sparse_row = [&st, neqd](int64_t e) -> int32_t {
    const int32_t p = e >= 1 && e <= st.neq ? st.posof[static_cast<std::size_t>(e)] : 0;
    return p > neqd ? p : 0;
  };
  for (std::size_t i = 0; i < np; ++i) {
    std::fill(z.begin(), z.end(), 0.0);
    bool any = false;
    for (std::size_t j = 0; j < np; ++j) {
      const double w = W(rows[i], rows[j]);
      if (w == 0.0) continue;
      for (const SecondPiece* b : pieces[j])
        for (int64_t l = 0; l < b->m; ++l) {
          const int32_t p = sparse_row(b->e0 + l);
          if (p == 0) continue;
          const double* sb = column(b->s, l);
          double* zp = z.data() + int64_t(p - neqd - 1) * nd;
          for (int32_t k = 0; k < nd; ++k) zp[k] += w * sb[k];
          any = true;
        }
    }
    if (!any) continue;
    solve_sparse(st, z);
    for (const SecondPiece* a : pieces[i])
      for (int64_t l = 0; l < a->m; ++l) {
        const int32_t p = sparse_row(a->e0 + l);
        if (p != 0) add_outer(column(a->s, l), z.data() + int64_t(p - neqd - 1) * nd, -1.0);
      }
  }

  // The residual scale: 2 W(i, s) D_i / sigma2 and W(s, s) A / sigma2^2.
  if (with_scale) {
    const double s2 = so.sigma2;
    for (std::size_t i = 0; i < np; ++i) {
      const double c = 2.0 * W(rows[i], sr) / s2;
      if (c == 0.0) continue;
      const double* D = st.block(rows[i]);
      for (int32_t a = 2; a <= neqd; ++a)
        for (int32_t b = 2; b <= neqd; ++b)
          S[static_cast<std::size_t>((a - 2) + (b - 2) * nd)] += c * D[pk(a, b)];
    }
    const double c = W(sr, sr) / (s2 * s2);
    if (c != 0.0) add_absorbed_dense(st, so.dense, c, S);
  }

  // The symmetric part, packed; row and column 1 stay 0.
  for (int32_t a = 2; a <= neqd; ++a)
    for (int32_t b = 2; b <= a; ++b)
      out[pk(a, b)] = 0.5 * (S[static_cast<std::size_t>((a - 2) + (b - 2) * nd)] +
                             S[static_cast<std::size_t>((b - 2) + (a - 2) * nd)]);
  out[0] = 2.0;  // formed; 1 would mark a parameter's own block
  return 0;
}

}  // namespace derivative_blocks

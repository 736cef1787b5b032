// Derivative blocks of the absorbed fixed-effect equations for the algebraic
// denominator df, formed in the final iteration right after the absorption.
//
// With S the sparse equations, C_SS their coefficient block and W the data
// part of the equations (C without G^-1), the absorbed dense block is
// A = X'X - X'Z C_SS^-1 Z'X, and for a parameter q of the variance G of a
// random term dA/dq = -T' G_q T with T = G^-1 C_SS^-1 Z'X the term's rows.
// T is the term's rows of W - W_.S C_SS^-1 W_S. (the data part with the
// sparse equations eliminated, as k7vkac_ copies it): W_Sd - (C_SS - G^-1)
// C_SS^-1 C_Sd = G^-1 Y with Y = C_SS^-1 Z'X.  Y is solved here through the
// absorbed sparse rows (each kept as it stood when eliminated), which needs
// (neq - neqd) x (neqd - 1) words instead of a dense copy of order neq.  The
// block of parameter q is D_q = T' G_q T = Y' G^-1 G_q G^-1 Y, stored with
// its sign flipped (the derivative of the inverse block is then +C D_q C).
// A random term in the dense part takes unit rows in place of Y.
//
// An extended factor-analytic term with zero specific variances carries
// those traits by its factors (closed equations): their rows of Y and of
// Z'V^-1 X are formed from the factors' rows and the closed rows as formed
// (the second-order terms take them as well).
//
// A parameter q of the residual R enters through the data part alone:
// D_q = E' R^-1 R_q R^-1 E with E = X - Z Y the records with the sparse
// equations eliminated, whatever the structure of R (for a half-order
// component, whose inverse is served as c [[0, I], [I, -H]],
// R^-1 R_q R^-1 = -d(R^-1)/dq from its parameters).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "services/output_units.h"
#include "structures/structures.h"
#include "wald/derivative_blocks_detail.h"
#include "wald/wald.h"

using derivative_blocks::pk;

void k7vkaxp_(double* out, const double* A, const double* B, const int32_t& n, const int32_t& m) {
  if (n < 2) return;
  for (int32_t r = 2; r <= n; ++r)
    for (int32_t c = 2; c <= r; ++c) {
      double s = 0.0;
      for (int32_t k = 0; k < m; ++k) s += A[(r - 1) + int64_t(k) * n] * B[(c - 1) + int64_t(k) * n];
      out[pk(r, c)] = s;
    }
}

void k7vkap_(const double* d, const int32_t& n, const int32_t& unit) {
  if (n < 1 || n > 500) return;
  std::vector<char> line(static_cast<std::size_t>(n) + 1);
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = 1; j <= i; ++j) {
      const double v = d[pk(i, j)];
      line[static_cast<std::size_t>(j - 1)] = v < 0 ? '-' : (v > 0 ? '+' : ' ');
    }
    line[static_cast<std::size_t>(i)] = '\0';
    unit_write(unit, "%5d %s %g\n", i, line.data(), d[pk(i, i)]);
  }
}

void k7vkac_(const double* ssp, const int32_t* links, const int64_t& LSSP, const int32_t& neqd,
             const int32_t& neq, double* copy, const int32_t& unit) {
  // The dense block as it stands, then each sparse row's cells at their
  // columns: the row of equation r starts at its header node r - neqd
  // (column 1, the right-hand side), cell c's value stands at LSSP + c, a
  // next of 0 or less ends the row.
  std::copy(ssp, ssp + LSSP, copy);
  auto next = [&](int64_t c) { return links[2 * (c - 1) + 1]; };
  auto col = [&](int64_t c) { return links[2 * (c - 1)]; };
  for (int32_t r = neqd + 1; r <= neq; ++r) {
    double* row = copy + pk(r, 1);
    std::fill(row, row + r, 0.0);
    for (int64_t c = r - neqd; c > 0; c = next(c)) {
      const int32_t j = col(c);
      if (j >= 1 && j <= r) row[j - 1] = ssp[LSSP + c - 1];
    }
  }
  if (unit == 19) k7vkap_(copy, neq, unit);
}

namespace derivative_blocks {

std::vector<double> half_order_matrix(int32_t cls, const double* g, int64_t h, int32_t m) {
  std::vector<double> M(static_cast<std::size_t>(h * h), 0.0);
  auto at = [&M, h](int64_t a, int64_t b) -> double& { return M[static_cast<std::size_t>((a - 1) * h + b - 1)]; };
  auto packed = [g](int64_t a, int64_t b) { return a >= b ? g[a * (a - 1) / 2 + b - 1] : g[b * (b - 1) / 2 + a - 1]; };
  // Element (r, c), r >= c, of parameter m of a packed lower triangle.
  int64_t r = 1, c = 1;
  for (int64_t k = 1; k < m; ++k) {
    if (c < r) ++c; else { ++r; c = 1; }
  }
  if (cls == Class::Diagonal) {
    if (m == 0)
      for (int64_t a = 1; a <= h; ++a) at(a, a) = g[a - 1];
    else
      at(m, m) = 1.0;
  } else if (cls == Class::Unstructured) {
    if (m == 0) {
      for (int64_t a = 1; a <= h; ++a)
        for (int64_t b = 1; b <= h; ++b) at(a, b) = packed(a, b);
    } else {
      at(r, c) = 1.0;
      at(c, r) = 1.0;
    }
  } else {
    // L D L': L unit lower triangular (the strictly lower elements), D the
    // diagonal.  dH/dd_k = l_k l_k', dH/dL(i, k) = d_k (e_i l_k' + l_k e_i').
    auto L = [&packed](int64_t a, int64_t b) { return a == b ? 1.0 : (a > b ? packed(a, b) : 0.0); };
    if (m == 0) {
      for (int64_t a = 1; a <= h; ++a)
        for (int64_t b = 1; b <= h; ++b)
          for (int64_t k = 1; k <= std::min(a, b); ++k) at(a, b) += L(a, k) * packed(k, k) * L(b, k);
    } else if (r == c) {
      for (int64_t a = 1; a <= h; ++a)
        for (int64_t b = 1; b <= h; ++b) at(a, b) = L(a, c) * L(b, c);
    } else {
      const double dk = packed(c, c);
      for (int64_t a = 1; a <= h; ++a) {
        at(r, a) += dk * L(a, c);
        at(a, r) += dk * L(a, c);
      }
    }
  }
  return M;
}

int32_t half_order_scaling(const BlockState& st, int32_t j, double& c, double& dcds) {
  const int64_t aux = st.sx.strucm[6 * int64_t(j - 1) + 4];
  c = aux < 0 ? st.sx.x[-aux - 1] : 1.0;
  dcds = 0.0;
  const int32_t q = st.half_scale(j);
  if (q == 0) return aux < 0 ? -2 : 0;
  const double s = st.gamma[q - 1];
  if (c == s)
    dcds = 1.0;
  else if (std::fabs(c * s - 1.0) <= 1e-12)
    dcds = -1.0 / (s * s);
  else
    return -2;
  return 0;
}

const double* BlockState::yrow(int32_t e) {
  if (!closed_at.empty() && e >= 1 && e <= neq && closed_at[static_cast<std::size_t>(e)] >= 0)
    return closedY.data() + closed_at[static_cast<std::size_t>(e)] * nd;
  if (e >= 2 && e <= neqd) {
    if (unit_at >= 0) unit[static_cast<std::size_t>(unit_at)] = 0.0;
    unit_at = e - 2;
    unit[static_cast<std::size_t>(unit_at)] = 1.0;
    return unit.data();
  }
  const int32_t p = e >= 1 && e <= neq ? posof[static_cast<std::size_t>(e)] : 0;
  return p > neqd ? y(p) : nullptr;
}

// The dense values less x_q Y_q for each sparse equation q of the row.
void BlockState::add_eliminated_row(int64_t row, double* e) {
  for (int64_t at = int64_t(rec.keyd[row - 1]) + 1;; ++at) {
    const int32_t q = rec.kyxz[at];
    if (q <= 1 || q > neq) break;
    const double v = rec.yxz[at];
    if (q <= neqd) {
      e[q] += v;
    } else if (const double* yq = yrow(q)) {
      for (int32_t c = 2; c <= neqd; ++c) e[c] -= v * yq[c - 2];
    }
  }
}

XfaGeometry BlockState::geometry(const Term& t) const {
  XfaGeometry g;
  const int32_t j = t.xfa;
  g.e0 = first[static_cast<std::size_t>(t.f)];
  g.n = S(Word::Order, j);
  g.k = S(Word::Factors, j);
  g.p = g.n - g.k;
  g.p0 = S(Word::First, j);
  g.left = 1;
  for (int32_t i = t.s; i < j; ++i) g.left *= S(Word::Order, i);
  g.right = t.nlev / (g.left * g.n);
  return g;
}

// Every working variate must be the residual scale, the variance ratio of
// a scaled-identity term or a parameter of a direct product whose
// derivative is formed here, all with their equations in the sparse part.
//
// Residual sections: a variance other than the scale scales its section's
// rows of the data part (sections of identities, record by record); a
// section with structures takes its rows of R^-1 R_q R^-1 from the row
// server of the forming, one parameter at a time.
int32_t classify_residual_sections(BlockState& st) {
  const DerivativeRecords& rec = st.rec;
  const double* gamma = st.gamma;
  const int32_t ngamma = st.ngamma, nwv = st.nwv, scale = st.scale;
  if (scale >= 1 && scale <= ngamma && (gamma[scale - 1] == 1.0 || gamma[scale - 1] == 0.0))
    st.cover(scale);
  for (int32_t s = 1; s <= rec.nsect && rec.nrsect != nullptr; ++s) {
    const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
    const int32_t p = section_word(sec, SectionWord::ScaleParam),
                  k = section_word(sec, SectionWord::FirstStruc);
    if (rec.nspat < 1 || st.sx.struc == nullptr || k < 1 || k + rec.nspat - 1 > st.sx.nstruc) return -2;
    bool plain = true;
    for (int32_t j = k; j < k + rec.nspat; ++j)
      plain = plain && st.S(Word::Params, j) == 0 && st.S(Word::Class, j) == Class::Identity;
    const bool own = p >= 1 && p <= ngamma && st.row_of(p) >= 1 && st.row_of(p) <= nwv &&
                     !(p == scale && gamma[p - 1] == 1.0);
    // A section of which nothing moves (the multinomial residual of an
    // ordinal model, a residual held fixed) takes no block, whatever its
    // structures.
    bool moving = own && st.moves(p) && gamma[p - 1] != 0.0;
    for (int32_t j = k; j < k + rec.nspat; ++j)
      for (int32_t m = 0; m < st.S(Word::Params, j) && st.S(Word::First, j) >= 1; ++m) {
        const int32_t q = st.S(Word::First, j) + m;
        moving = moving || (q <= ngamma && st.row_of(q) >= 1 && st.row_of(q) <= nwv && st.moves(q));
      }
    if (!moving) {
      if (own) st.cover(p);
      for (int32_t j = k; j < k + rec.nspat; ++j)
        for (int32_t m = 0; m < st.S(Word::Params, j) && st.S(Word::First, j) >= 1; ++m)
          st.cover(st.S(Word::First, j) + m);
      continue;
    }
    if (plain) {
      if (!own) continue;
      st.cover(p);
      if (!st.moves(p) || gamma[p - 1] == 0.0) continue;
      if (rec.ntrt > 1 || rec.yxz == nullptr) return -2;
      st.sections.push_back(s);
      continue;
    }
    if (rec.yxz == nullptr || rec.x == nullptr || section_word(sec, SectionWord::Rows) < 1)
      return -2;
    if (rec.ntrt > 1) {
      // Several traits: units of ntrt records (trait fastest) with the
      // identity of the units, an unstructured or diagonal matrix of the
      // traits, whose inverse for each unit comes from its missing-trait
      // pattern, and any structures of order 1 without parameters between
      // or after them (the same covariance).  The identity may carry a
      // parameter of its own that is held (a moving one is confounded with
      // the trait matrix).  Other multivariate sections are left to the
      // numerical method.
      const int32_t t = rec.ntrt;
      const int32_t tk = mv_trait_structure(st.sx.struc, st.sx.lstruc, st.sx.nstruc, k, rec.nspat, t);
      const int32_t cls = tk > k ? st.S(Word::Class, tk) : 0;
      const bool held_scale = st.S(Word::Params, k) == 1 && st.S(Word::First, k) >= 1 &&
                              st.S(Word::First, k) <= ngamma && !st.moves(st.S(Word::First, k)) &&
                              gamma[st.S(Word::First, k) - 1] != 0.0;
      if (rec.nspat < 2 || rec.patterns == nullptr || rec.patno == nullptr || rec.necode < 1 ||
          tk <= k || st.S(Word::Class, k) != Class::Identity ||
          (st.S(Word::Params, k) != 0 && !held_scale) || st.S(Word::Order, tk) != t ||
          (cls != Class::Diagonal && cls != Class::Unstructured) ||
          st.S(Word::Params, tk) != (cls == Class::Unstructured ? t * (t + 1) / 2 : t) ||
          st.S(Word::Half, tk) == kHalfOrder || section_word(sec, SectionWord::Rows) % t != 0 ||
          int64_t(st.S(Word::Order, k)) * t != section_word(sec, SectionWord::Rows))
        return -2;
      for (int32_t j = k + 1; j < k + rec.nspat; ++j)
        if (j != tk && (st.S(Word::Order, j) != 1 || st.S(Word::Params, j) != 0 ||
                        st.S(Word::Half, j) == kHalfOrder))
          return -2;
      for (int32_t m = 0; m < st.S(Word::Params, tk); ++m) st.cover(st.S(Word::First, tk) + m);
      if (held_scale) st.cover(st.S(Word::First, k));
      if (own) st.cover(p);
      st.multitrait.push_back(s);
      continue;
    }
    // A known matrix K scaled by its own parameter s (the record weights of
    // a residual identity with a variance of its own) takes its rows of
    // R^-1 R_s R^-1 from its derivative locator, K^-1 / s^2.  A half-order
    // structure (a diagonal, unstructured or L D L' matrix, with or without
    // its own scale) takes them from its parameters.
    int64_t span = 1;
    for (int32_t j = k; j < k + rec.nspat; ++j) {
      if (st.S(Word::Params, j) > 1 && st.S(Word::Class, j) < 0) return -2;
      if (st.S(Word::Half, j) == kHalfOrder) {
        const int32_t cls = st.S(Word::Class, j), h = st.S(Word::Order, j) / 2,
                      own = st.half_scale(j) > 0 ? 1 : 0;
        double c = 1.0, dcds = 0.0;
        if ((cls != Class::Diagonal && cls != Class::Unstructured && cls != Class::Ldl) ||
            st.S(Word::Order, j) % 2 != 0 || (st.S(Word::Scale, j) >= 1 && own == 0) ||
            st.S(Word::Params, j) - own != (cls == Class::Diagonal ? h : h * (h + 1) / 2) ||
            half_order_scaling(st, j, c, dcds) != 0)
          return -2;
      }
      span *= std::max(st.S(Word::Order, j), 1);
      for (int32_t m = 0; m < st.S(Word::Params, j); ++m) st.cover(st.S(Word::First, j) + m);
    }
    if (span != section_word(sec, SectionWord::Rows)) return -2;
    if (own) st.cover(p);
    st.structured.push_back(s);
  }
  return 0;
}

namespace {

// A random term lies wholly in the sparse part or wholly in the dense part
// (after the fixed terms).
bool straddles(const BlockState& st, int32_t f, int64_t n) {
  const int64_t e0 = st.first[static_cast<std::size_t>(f)];
  return e0 <= st.neqd && e0 + n - 1 > st.neqd;
}

// The structures s .. s + d - 1 of a direct-product term of factor f: their
// checks, the working variates they cover, whether any of their parameters
// moves and the XFA structure with zero specific variances among them.
int32_t check_product_structures(BlockState& st, int32_t s, int32_t d, int64_t& nlev, bool& any,
                                 int32_t& xfa) {
  const double* gamma = st.gamma;
  for (int32_t j = s; j < s + d; ++j) {
    nlev *= std::max(st.S(Word::Order, j), 1);
    const int32_t cls = st.S(Word::Class, j), np = st.S(Word::Params, j);
    // Known matrices with more than their own scale parameter, and
    // half-order structures other than a diagonal, unstructured or L D L'
    // matrix (the only classes with a half-order form), are left to the
    // numerical method.  A half-order structure may carry its own scale as
    // its last parameter.
    const bool half = st.S(Word::Half, j) == kHalfOrder;
    const int32_t h = st.S(Word::Order, j) / 2, own = st.half_scale(j) > 0 ? 1 : 0;
    if ((half && ((cls != Class::Diagonal && cls != Class::Unstructured && cls != Class::Ldl) ||
                  st.S(Word::Order, j) % 2 != 0 || (st.S(Word::Scale, j) >= 1 && own == 0) ||
                  np - own != (cls == Class::Diagonal ? h : h * (h + 1) / 2))) ||
        (np > 1 && cls < 0))
      return -2;
    if (cls == Class::Xfa && st.S(Word::Zeroed, j) > 0) {
      // Zero specific variances: the equations carry those traits by their
      // factors (closed trait equations), which needs an XFA structure
      // first or last in the product, of exactly zero specific variances,
      // and one such structure per term.
      const int32_t n = st.S(Word::Order, j), k = st.S(Word::Factors, j), p = n - k,
                    p0 = st.S(Word::First, j);
      if (xfa != 0 || k < 1 || p < 1 || np != p * (k + 1) || p0 < 1 || p0 + np - 1 > st.ngamma ||
          (j != s && j != s + d - 1))
        return -2;
      int32_t zeros = 0;
      for (int32_t i = 0; i < p; ++i) zeros += gamma[p0 - 1 + i] == 0.0 ? 1 : 0;
      if (zeros != st.S(Word::Zeroed, j)) return -2;
      // A free specific variance held at zero would need G's other
      // structures on the closed rows: left to the numerical method.
      for (int32_t i = 0; i < p; ++i)
        if (gamma[p0 - 1 + i] == 0.0 && st.row_of(p0 + i) >= 1 && st.row_of(p0 + i) <= st.nwv &&
            st.moves(p0 + i))
          return -2;
      xfa = j;
    }
    for (int32_t m = 0; m < np; ++m) {
      st.cover(st.S(Word::First, j) + m);
      any = any || (st.row_of(st.S(Word::First, j) + m) >= 1 && st.moves(st.S(Word::First, j) + m));
    }
  }
  return 0;
}

}  // namespace

// The random terms of the submodel: scaled identities with a ratio that is
// neither fixed nor at zero, and direct products with a moving parameter or
// closed trait equations.
int32_t classify_random_terms(BlockState& st) {
  const int32_t nfact = st.nfact, neq = st.neq, neqd = st.neqd;
  const int32_t* nlfact = st.nlfact;
  const DerivativeStructures& sx = st.sx;
  st.first.assign(static_cast<std::size_t>(nfact) + 1, 2);
  for (int32_t f = 1; f < nfact; ++f)
    st.first[static_cast<std::size_t>(f + 1)] = st.first[static_cast<std::size_t>(f)] + nlfact[f - 1];
  for (int32_t f = 1; f <= nfact; ++f) {
    const int32_t t = st.tyfact[f - 1];
    if (t <= 0 || nlfact[f - 1] == 0) continue;
    if (!(st.submds[f - 1] <= 0 || st.submds[f - 1] == st.submod)) continue;
    if (t <= kTyfactStructured) {
      const int32_t r = st.row_of(t);
      if (r < 1 || r > st.nwv) continue;
      st.covered[static_cast<std::size_t>(r)] = 1;
      // Fixed ratios and ratios at zero take no part.
      if (st.gamma[t - 1] == 0.0 || st.rgmstr[t - 1] == Con::Fixed) continue;
      if (straddles(st, f, nlfact[f - 1])) return -2;
      st.terms.push_back({f, r, 0, 0, nlfact[f - 1]});
      continue;
    }
    const int32_t d = t / kTyfactStructured, s = t % kTyfactStructured;
    if (sx.struc == nullptr || sx.strucm == nullptr || sx.lbri == nullptr || s < 1 || d < 1 ||
        s + d - 1 > sx.nstruc)
      return -2;
    int64_t nlev = 1;
    bool any = false;
    int32_t xfa = 0;
    if (check_product_structures(st, s, d, nlev, any, xfa) != 0) return -2;
    const int32_t e0 = st.first[static_cast<std::size_t>(f)];
    if (xfa != 0) {
      if (straddles(st, f, nlev) || e0 <= neqd || e0 + nlev - 1 > neq) return -2;
      st.closers.push_back({f, 0, s, d, nlev, xfa});
    }
    if (!any) continue;
    if (straddles(st, f, nlev) || e0 + nlev - 1 > neq) return -2;
    st.terms.push_back({f, 0, s, d, nlev, xfa});
  }
  return 0;
}

int32_t check_coverage(const BlockState& st) {
  for (int32_t r = 1; r <= st.nwv; ++r)
    if (!st.covered[static_cast<std::size_t>(r)]) return -2;
  return 0;
}

// Y = C_ss^-1 Z'X by back-substitution in position order.
int32_t solve_sparse_rows(BlockState& st) {
  const int32_t neq = st.neq, neqd = st.neqd;
  const int32_t ns = neq - neqd, nd = neqd - 1;
  st.nd = nd;
  const int64_t words = int64_t(ns) * nd + (int64_t(neq) + 2) / 2;
  if (!st.fits(words)) return -1;
  st.held += words;
  try {
    st.Y.assign(static_cast<std::size_t>(ns) * nd, 0.0);
    st.posof.assign(static_cast<std::size_t>(neq) + 1, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int32_t p = 1; p <= neq; ++p) {
    const int32_t e = st.eqtable[2 * (p - 1) + 1];
    if (e >= 1 && e <= neq) st.posof[static_cast<std::size_t>(e)] = p;
  }
  st.bottom = st.rowstart(neqd);
  const int64_t bottom = st.bottom;
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    double* yp = st.y(p);
    const double rp = st.vsoln[p - 1];
    if (rp == 0.0) continue;
    // A closed trait equation (its row starts with a cell of column 0 and
    // holds the equation as formed) is not solved here: its rows are the
    // loading-weighted factor rows, formed below.
    if (st.rowstart(p) > bottom && st.col(st.rowstart(p)) == 0) continue;
    for (int64_t pos = st.rowstart(p); pos > bottom && pos >= 1; --pos) {
      const int32_t j = st.col(pos);
      if (j >= p) break;
      if (j == 1) continue;
      const double a = st.val(pos);
      if (j <= neqd) {
        yp[j - 2] += a;
      } else {
        const double* yj = st.y(j);
        for (int32_t c = 0; c < nd; ++c) yp[c] -= a * yj[c];
      }
    }
    for (int32_t c = 0; c < nd; ++c) yp[c] *= rp;
  }
  // A random term in the dense part has G^-1 in the dense block itself, so
  // its rows are the unit rows of its equations (held in one buffer, valid
  // until the next call of yrow).
  st.unit.assign(static_cast<std::size_t>(nd), 0.0);
  st.unit_at = -1;
  return 0;
}

// A trait L of an XFA structure with psi_L = 0 is carried by the factors,
// u_L = sum_f lambda(L, f) u_f at every level of the other structures, and
// its equations are closed: Y is formed over the kept equations (Y* = G_k
// Z*'V^-1 X with Z* = Z T, T mapping the kept equations onto all, G_k the
// kept block of G*, whose inverse is the kept block of the stored G*^-1).
// A closed row of Y is sum_f lambda(L, f) Y*_f.  The specific variances
// and the other structures' parameters take D_q = Y*' G_k^-1 dG_k G_k^-1 Y*
// as for any structure (the stored inverse has zero rows and columns at
// the closed traits, so T = G^-1 Y is G_k^-1 Y* with zero closed rows).
// The loadings of a closed trait move T as well: dG = E G_k T' + T G_k E'
// with E the unit matrix of (L, f), so D = sum over levels of
// Q_L Y*_f' + Y*_f Q_L', where Q_L is the row of Z'V^-1 X = Z'R^-1 (X - Z Y)
// of the closed equation, formed here from its row as formed; every
// loading takes that form (see the direct products).
int32_t form_closed_trait_rows(BlockState& st) {
  if (st.closers.empty()) return 0;
  const int32_t neq = st.neq, neqd = st.neqd, nd = st.nd;
  int64_t nclosed = 0;
  if (!st.fits(int64_t(neq) + 1)) return -1;
  try {
    st.closed_at.assign(static_cast<std::size_t>(neq) + 1, -1);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  st.held += int64_t(neq) + 1;
  bool clash = false;
  st.for_each_closed([&st, &clash, &nclosed, neq, neqd](const XfaGeometry& g, int32_t trait, int64_t b,
                                                        int64_t r) {
    const int32_t e = g.eq(trait, b, r);
    if (e <= neqd || e > neq || st.closed_at[static_cast<std::size_t>(e)] >= 0) {
      clash = true;
      return;
    }
    st.closed_at[static_cast<std::size_t>(e)] = nclosed++;
  });
  if (clash) return -2;
  for (const Term& t : st.closers) st.closed_moving = st.closed_moving || st.closed_loadings_move(t);
  if (!st.fits(2 * nclosed * nd)) return -1;
  st.held += 2 * nclosed * nd;
  try {
    st.closedY.assign(static_cast<std::size_t>(nclosed) * nd, 0.0);
    st.closedQ.assign(st.closedY.size(), 0.0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  st.for_each_closed([&st, nd](const XfaGeometry& g, int32_t trait, int64_t b, int64_t r) {
    double* yc = st.closedY.data() + st.closed_at[static_cast<std::size_t>(g.eq(trait, b, r))] * nd;
    for (int32_t f = 1; f <= g.k; ++f) {
      const double l = st.loading(g, trait, f);
      const double* yf = st.yrow(g.eq(g.p + f, b, r));
      if (l == 0.0 || yf == nullptr) continue;
      for (int32_t c = 0; c < nd; ++c) yc[c] += l * yf[c];
    }
  });
  return 0;
}

// Q of the closed equations from their rows in the store, which hold the
// equations as formed (G^-1 has no part in them): Z_L'R^-1 X at the dense
// columns and Z_L'R^-1 Z at the sparse ones, so Q_L = Z_L'R^-1 X -
// Z_L'R^-1 Z Y over every column, a closed row's columns of the closed
// equations before it serving both (by symmetry).
int32_t form_closed_trait_products(BlockState& st) {
  if (st.closers.empty()) return 0;
  const int32_t neq = st.neq, neqd = st.neqd, nd = st.nd;
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int64_t D0 = st.rowstart(p), prev = st.rowstart(p - 1);
    if (D0 <= st.bottom || D0 == prev || st.col(D0) != 0) continue;
    const int32_t e = st.eqtable[2 * (p - 1) + 1];
    if (e < 1 || e > neq || st.closed_at[static_cast<std::size_t>(e)] < 0) return -2;
    double* qc = st.closedQ.data() + st.closed_at[static_cast<std::size_t>(e)] * nd;
    const double* ye = st.closedY.data() + st.closed_at[static_cast<std::size_t>(e)] * nd;
    for (int64_t c = D0 - 1; c > prev && c >= 1; --c) {
      const int32_t m = st.col(c);
      if (m < 1) continue;
      if (m > p) break;
      const double v = st.val(c);
      if (m <= neqd) {
        if (m >= 2) qc[m - 2] += v;
        continue;
      }
      const int32_t em = st.eqtable[2 * (m - 1) + 1];
      if (em < 1 || em > neq) return -2;
      if (const double* ym = st.yrow(em))
        for (int32_t a = 0; a < nd; ++a) qc[a] -= v * ym[a];
      if (m == p) break;
      if (st.closed_at[static_cast<std::size_t>(em)] >= 0) {
        double* qm = st.closedQ.data() + st.closed_at[static_cast<std::size_t>(em)] * nd;
        for (int32_t a = 0; a < nd; ++a) qm[a] -= v * ye[a];
      }
    }
  }
  return 0;
}

// Scaled identity: D = sum over the term's equations of t t', t = Y row / ratio.
void add_scaled_identity_blocks(BlockState& st) {
  const int32_t neqd = st.neqd;
  for (const Term& t : st.terms) {
    if (t.d != 0) continue;
    double* D = st.block(t.row);
    const double g = st.gamma[st.tyfact[t.f - 1] - 1];
    const int32_t e0 = st.first[static_cast<std::size_t>(t.f)];
    for (int32_t e = e0; e < e0 + st.nlfact[t.f - 1]; ++e) {
      const double* ye = st.yrow(e);
      if (ye == nullptr) continue;
      for (int32_t a = 2; a <= neqd; ++a) {
        const double ta = ye[a - 2] / g;
        if (ta == 0.0) continue;
        for (int32_t b = 2; b <= a; ++b) D[pk(a, b)] += ta * ye[b - 2] / g;
      }
    }
    D[0] = 1.0;  // formed
  }
}

// Records before each residual section and the cursor room of the row
// servers (the largest order of a structure or known matrix, at least 64).
void count_section_records(BlockState& st) {
  const DerivativeRecords& rec = st.rec;
  const DerivativeStructures& sx = st.sx;
  st.start.assign(static_cast<std::size_t>(rec.nsect) + 2, 0);
  for (int32_t s = 1; s <= rec.nsect; ++s)
    st.start[static_cast<std::size_t>(s + 1)] =
        st.start[static_cast<std::size_t>(s)] + section_word(rec.nrsect, s, SectionWord::Rows);
  st.cursors = 64;
  for (int32_t j = 1; j <= sx.nstruc; ++j)
    st.cursors = std::max<int64_t>(st.cursors, st.S(Word::Order, j));
  for (int32_t k = 0; k < sx.nainv; ++k) st.cursors = std::max<int64_t>(st.cursors, known_word(sx.lcainv, k + 1, KnownWord::Order));
}

}  // namespace derivative_blocks

int32_t k7vkad_(const double* values, const int32_t* links, const int64_t& NCAP,
                const int32_t& neq, const int32_t& neqd, const double* vsoln,
                const int32_t* eqtable, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* tyfact, const int32_t* submds, const int32_t& submod,
                const double* gamma, const int32_t* rgmstr, const int32_t& ngamma,
                const DerivativeStructures& sx, const DerivativeRecords& rec,
                const int32_t* wvmap, const int32_t& nwv,
                const int32_t& scale, double* kenarea, const int64_t& kenwords,
                const SecondOrderTerms* second, int32_t* identity_block) {
  using namespace derivative_blocks;
  const int64_t lssp = int64_t(neqd) * (neqd + 1) / 2;
  if (nwv < 1 || neqd < 2 || kenwords < int64_t(nwv + 1) * lssp) return -1;
  std::fill(kenarea, kenarea + int64_t(nwv + 1) * lssp, 0.0);
  // Memory the routine takes for its own work and cannot have is the
  // blocks' lack of room (-1), as when the work area is short.
  try {
    BlockState st(values, links, NCAP, neq, neqd, vsoln, eqtable, nfact, nlfact, tyfact, submds,
                   submod, gamma, rgmstr, ngamma, sx, rec, wvmap, nwv, scale, kenarea, lssp);
    st.covered.assign(static_cast<std::size_t>(nwv) + 1, 0);
    st.keep_second = second != nullptr && second->adjust > 10;
    if (st.keep_second) st.second_ai = second->ai, st.second_factor_order = second->factor_order;

    // Which working variates take blocks, and of what kind.
    int32_t rc = classify_residual_sections(st);
    if (rc == 0) rc = classify_random_terms(st);
    if (rc == 0) rc = check_coverage(st);
    // The sparse equations eliminated: Y, and the closed trait rows.
    if (rc == 0) rc = solve_sparse_rows(st);
    if (rc == 0) rc = form_closed_trait_rows(st);
    if (rc == 0) rc = form_closed_trait_products(st);
    if (rc != 0) return rc;

    // The blocks: random terms and residual sections.  The block number of
    // the last scaled-identity term of the current submodel is reported.
    if (identity_block != nullptr)
      for (int32_t f = 1; f <= nfact; ++f) {
        const int32_t p = tyfact[f - 1];
        const bool current = submds == nullptr || submds[f - 1] <= 0 || submds[f - 1] == submod;
        if (current && p >= 1 && p <= kTyfactStructured && p <= ngamma)
          *identity_block = wvmap[2 * (p - 1)] - 1;
      }
    add_scaled_identity_blocks(st);
    count_section_records(st);
    add_plain_section_blocks(st);
    rc = add_structured_section_blocks(st);
    if (rc == 0) rc = add_multitrait_section_blocks(st);
    if (rc == 0) rc = add_direct_product_blocks(st);
    if (rc == 0 && second != nullptr && second->adjust > 10) rc = add_second_order_terms(st, *second);
    return rc;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

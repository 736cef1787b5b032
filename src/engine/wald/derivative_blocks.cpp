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
// Z'V^-1 X are formed from the factors' rows and the closed rows as formed.
//
// A parameter q of the residual R enters through the data part alone:
// D_q = E' R^-1 R_q R^-1 E with E = X - Z Y the records with the sparse
// equations eliminated, whatever the structure of R.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "work_span.h"
#include "services/output_units.h"
#include "wald/wald.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

}  // namespace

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

int32_t k7vkad_(const double* values, const int32_t* links, const int64_t& NCAP,
                const int32_t& neq, const int32_t& neqd, const double* vsoln,
                const int32_t* eqtable, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* tyfact, const int32_t* submds, const int32_t& submod,
                const double* gamma, const int32_t* rgmstr, const int32_t& ngamma,
                const DerivativeStructures& sx, const DerivativeRecords& rec,
                const int32_t* wvmap, const int32_t& nwv,
                const int32_t& scale, double* kenarea, const int64_t& kenwords) {
  const int64_t lssp = int64_t(neqd) * (neqd + 1) / 2;
  if (nwv < 1 || neqd < 2 || kenwords < int64_t(nwv + 1) * lssp) return -1;
  std::fill(kenarea, kenarea + int64_t(nwv + 1) * lssp, 0.0);
  auto col = [&](int64_t k) { return links[2 * (k - 1)]; };
  auto rowstart = [&](int64_t p) { return int64_t(links[2 * (NCAP - neq + p - 1) + 1]); };
  auto val = [&](int64_t k) { return values[k - 1]; };
  auto S = [&](int32_t w, int32_t j) { return sx.struc[int64_t(j - 1) * sx.lstruc + w - 1]; };
  // A parameter's block is formed unless it is fixed (4) or singular, at a
  // boundary or otherwise held (6 and above).
  auto moves = [&](int32_t p) { return rgmstr[p - 1] != 4 && rgmstr[p - 1] < 6; };

  // Every working variate must be the residual scale, the variance ratio of
  // a scaled-identity term or a parameter of a direct product whose
  // derivative is formed here, all with their equations in the sparse part.
  std::vector<char> covered(static_cast<std::size_t>(nwv) + 1, 0);
  auto row_of = [&](int32_t p) { return p >= 1 && p <= ngamma ? wvmap[2 * (p - 1)] : 0; };
  auto cover = [&](int32_t p) {
    const int32_t r = row_of(p);
    if (r >= 1 && r <= nwv) covered[static_cast<std::size_t>(r)] = 1;
  };
  if (scale >= 1 && scale <= ngamma && (gamma[scale - 1] == 1.0 || gamma[scale - 1] == 0.0))
    cover(scale);
  // Residual sections: a variance other than the scale scales its section's
  // rows of the data part (sections of identities, record by record); a
  // section with structures takes its rows of R^-1 R_q R^-1 from the row
  // server of the forming, one parameter at a time.
  std::vector<int32_t> sections, structured, multitrait;
  for (int32_t s = 1; s <= rec.nsect && rec.nrsect != nullptr; ++s) {
    const int32_t* sec = rec.nrsect + 3 * (s - 1);
    const int32_t p = sec[1], k = sec[2];
    if (rec.nspat < 1 || sx.struc == nullptr || k < 1 || k + rec.nspat - 1 > sx.nstruc) return -2;
    bool plain = true;
    for (int32_t j = k; j < k + rec.nspat; ++j) plain = plain && S(2, j) == 0 && S(3, j) == 0;
    const bool own = p >= 1 && p <= ngamma && row_of(p) >= 1 && row_of(p) <= nwv &&
                     !(p == scale && gamma[p - 1] == 1.0);
    if (plain) {
      if (!own) continue;
      cover(p);
      if (!moves(p) || gamma[p - 1] == 0.0) continue;
      if (rec.ntrt > 1 || rec.yxz == nullptr) return -2;
      sections.push_back(s);
      continue;
    }
    if (rec.yxz == nullptr || rec.x == nullptr || sec[0] < 1) return -2;
    if (rec.ntrt > 1) {
      // Several traits: units of ntrt records (trait fastest) with the
      // identity of the units and an unstructured or diagonal matrix of the
      // traits, whose inverse for each unit comes from its missing-trait
      // pattern.  The identity may carry a parameter of its own that is
      // held (a moving one is confounded with the trait matrix).  Other
      // multivariate sections are left to the numerical method.
      const int32_t t = rec.ntrt, tk = k + 1, cls = rec.nspat == 2 ? S(3, tk) : 0;
      const bool held_scale = S(2, k) == 1 && S(4, k) >= 1 && S(4, k) <= ngamma &&
                              !moves(S(4, k)) && gamma[S(4, k) - 1] != 0.0;
      if (rec.nspat != 2 || rec.patterns == nullptr || rec.patno == nullptr || rec.necode < 1 ||
          S(3, k) != 0 || (S(2, k) != 0 && !held_scale) || S(1, tk) != t ||
          (cls != 8 && cls != 9) ||
          S(2, tk) != (cls == 9 ? t * (t + 1) / 2 : t) || S(15, tk) == 2 || sec[0] % t != 0 ||
          int64_t(S(1, k)) * t != sec[0])
        return -2;
      for (int32_t m = 0; m < S(2, tk); ++m) cover(S(4, tk) + m);
      if (held_scale) cover(S(4, k));
      if (own) cover(p);
      multitrait.push_back(s);
      continue;
    }
    // A known matrix K scaled by its own parameter s (the record weights of
    // a residual identity with a variance of its own) takes its rows of
    // R^-1 R_s R^-1 from its derivative locator, K^-1 / s^2.  Half-order
    // structures are left to the numerical method.
    int64_t span = 1;
    for (int32_t j = k; j < k + rec.nspat; ++j) {
      if (S(15, j) == 2 || (S(2, j) > 1 && S(3, j) < 0)) return -2;
      span *= std::max(S(1, j), 1);
      for (int32_t m = 0; m < S(2, j); ++m) cover(S(4, j) + m);
    }
    if (span != sec[0]) return -2;
    if (own) cover(p);
    structured.push_back(s);
  }
  std::vector<int32_t> first(static_cast<std::size_t>(nfact) + 1, 2);
  for (int32_t f = 1; f < nfact; ++f) first[static_cast<std::size_t>(f + 1)] = first[static_cast<std::size_t>(f)] + nlfact[f - 1];
  // A random term lies wholly in the sparse part or wholly in the dense
  // part (after the fixed terms).
  auto straddles = [&](int32_t f, int64_t n) {
    const int64_t e0 = first[static_cast<std::size_t>(f)];
    return e0 <= neqd && e0 + n - 1 > neqd;
  };
  struct Term {
    int32_t f, row;      // scaled identity: factor and AI row
    int32_t s, d;        // direct product: first structure and count (d = 0: scaled identity)
    int64_t nlev;
    int32_t xfa = 0;     // an XFA structure with zero specific variances (first or last)
  };
  std::vector<Term> terms, closers;
  for (int32_t f = 1; f <= nfact; ++f) {
    const int32_t t = tyfact[f - 1];
    if (t <= 0 || nlfact[f - 1] == 0) continue;
    if (!(submds[f - 1] <= 0 || submds[f - 1] == submod)) continue;
    if (t <= 10000) {
      const int32_t r = row_of(t);
      if (r < 1 || r > nwv) continue;
      covered[static_cast<std::size_t>(r)] = 1;
      // Fixed ratios and ratios at zero take no part.
      if (gamma[t - 1] == 0.0 || rgmstr[t - 1] == 4) continue;
      if (straddles(f, nlfact[f - 1])) return -2;
      terms.push_back({f, r, 0, 0, nlfact[f - 1]});
      continue;
    }
    const int32_t d = t / 10000, s = t % 10000;
    if (sx.struc == nullptr || sx.strucm == nullptr || sx.lbri == nullptr || s < 1 || d < 1 ||
        s + d - 1 > sx.nstruc)
      return -2;
    int64_t nlev = 1;
    bool any = false;
    int32_t xfa = 0;
    for (int32_t j = s; j < s + d; ++j) {
      nlev *= std::max(S(1, j), 1);
      const int32_t cls = S(3, j), np = S(2, j);
      // Known matrices with more than their own scale parameter and
      // half-order structures other than a plain diagonal, unstructured or
      // L D L' matrix are left to the numerical method.
      const bool half = S(15, j) == 2;
      if ((half && ((cls != 8 && cls != 9 && cls != 11) || S(13, j) >= 1 || S(1, j) % 2 != 0 ||
                    np != (cls == 8 ? S(1, j) / 2 : S(1, j) / 2 * (S(1, j) / 2 + 1) / 2))) ||
          (np > 1 && cls < 0))
        return -2;
      if (cls == 15 && S(7, j) > 0) {
        // Zero specific variances: the equations carry those traits by their
        // factors (closed trait equations), which needs an XFA structure
        // first or last in the product, of exactly zero specific variances,
        // and one such structure per term.
        const int32_t n = S(1, j), k = S(6, j), p = n - k, p0 = S(4, j);
        if (xfa != 0 || k < 1 || p < 1 || np != p * (k + 1) || p0 < 1 || p0 + np - 1 > ngamma ||
            (j != s && j != s + d - 1))
          return -2;
        int32_t zeros = 0;
        for (int32_t i = 0; i < p; ++i) zeros += gamma[p0 - 1 + i] == 0.0 ? 1 : 0;
        if (zeros != S(7, j)) return -2;
        // A free specific variance held at zero would need G's other
        // structures on the closed rows: left to the numerical method.
        for (int32_t i = 0; i < p; ++i)
          if (gamma[p0 - 1 + i] == 0.0 && row_of(p0 + i) >= 1 && row_of(p0 + i) <= nwv &&
              moves(p0 + i))
            return -2;
        xfa = j;
      }
      for (int32_t m = 0; m < np; ++m) {
        cover(S(4, j) + m);
        any = any || (row_of(S(4, j) + m) >= 1 && moves(S(4, j) + m));
      }
    }
    if (xfa != 0) {
      if (straddles(f, nlev) || first[static_cast<std::size_t>(f)] <= neqd ||
          first[static_cast<std::size_t>(f)] + nlev - 1 > neq)
        return -2;
      closers.push_back({f, 0, s, d, nlev, xfa});
    }
    if (!any) continue;
    if (straddles(f, nlev) || first[static_cast<std::size_t>(f)] + nlev - 1 > neq) return -2;
    terms.push_back({f, 0, s, d, nlev, xfa});
  }
  for (int32_t r = 1; r <= nwv; ++r)
    if (!covered[static_cast<std::size_t>(r)]) return -2;

  // Y = C_ss^-1 Z'X by back-substitution in position order.
  const int32_t ns = neq - neqd, nd = neqd - 1;
  std::vector<double> Y;
  std::vector<int32_t> posof;
  try {
    Y.assign(static_cast<std::size_t>(ns) * nd, 0.0);
    posof.assign(static_cast<std::size_t>(neq) + 1, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int32_t p = 1; p <= neq; ++p) {
    const int32_t e = eqtable[2 * (p - 1) + 1];
    if (e >= 1 && e <= neq) posof[static_cast<std::size_t>(e)] = p;
  }
  auto y = [&](int32_t p) { return Y.data() + int64_t(p - neqd - 1) * nd; };
  const int64_t bottom = rowstart(neqd);
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    double* yp = y(p);
    const double rp = vsoln[p - 1];
    if (rp == 0.0) continue;
    // A closed trait equation (its row starts with a cell of column 0 and
    // holds the equation as formed) is not solved here: its rows are the
    // loading-weighted factor rows, formed below.
    if (rowstart(p) > bottom && col(rowstart(p)) == 0) continue;
    for (int64_t pos = rowstart(p); pos > bottom && pos >= 1; --pos) {
      const int32_t j = col(pos);
      if (j >= p) break;
      if (j == 1) continue;
      const double a = val(pos);
      if (j <= neqd) {
        yp[j - 2] += a;
      } else {
        const double* yj = y(j);
        for (int32_t c = 0; c < nd; ++c) yp[c] -= a * yj[c];
      }
    }
    for (int32_t c = 0; c < nd; ++c) yp[c] *= rp;
  }
  // Row e of Y (by equation), null for an equation found singular.  A
  // random term in the dense part has G^-1 in the dense block itself, so
  // its rows are the unit rows of its equations (held in one buffer, valid
  // until the next call).
  std::vector<double> unit(static_cast<std::size_t>(nd), 0.0);
  int32_t unit_at = -1;
  // Closed trait equations (extended factor-analytic terms with zero
  // specific variances): by equation, the index of its rows in closedY and
  // closedQ, or -1.
  std::vector<int64_t> closed_at;
  std::vector<double> closedY, closedQ;
  auto yrow = [&](int32_t e) -> const double* {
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
  };
  // Adds the design row of data row `row` (from 1) to e[2..neqd] with the
  // sparse equations eliminated: the dense values less x_q Y_q for each
  // sparse equation q of the row.
  auto add_eliminated_row = [&](int64_t row, double* e) {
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
  };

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
  struct XfaGeometry {
    int32_t e0, n, k, p, p0;
    int64_t left, right;
    int32_t eq(int32_t x, int64_t b, int64_t r) const {
      return static_cast<int32_t>(e0 + (b * n + x - 1) * right + r);
    }
  };
  auto geometry = [&](const Term& t) {
    XfaGeometry g;
    const int32_t j = t.xfa;
    g.e0 = first[static_cast<std::size_t>(t.f)];
    g.n = S(1, j);
    g.k = S(6, j);
    g.p = g.n - g.k;
    g.p0 = S(4, j);
    g.left = 1;
    for (int32_t i = t.s; i < j; ++i) g.left *= S(1, i);
    g.right = t.nlev / (g.left * g.n);
    return g;
  };
  auto loading = [&](const XfaGeometry& g, int32_t trait, int32_t f) {
    return gamma[g.p0 - 1 + f * g.p + trait - 1];
  };
  auto is_closed = [&](const XfaGeometry& g, int32_t trait) {
    return trait >= 1 && trait <= g.p && gamma[g.p0 - 1 + trait - 1] == 0.0;
  };
  // Visits every equation (trait, left level b, right level r) of a closed
  // trait of the terms with zero specific variances.
  auto for_each_closed = [&](auto&& visit) {
    for (const Term& t : closers) {
      const XfaGeometry g = geometry(t);
      for (int32_t trait = 1; trait <= g.p; ++trait) {
        if (!is_closed(g, trait)) continue;
        for (int64_t b = 0; b < g.left; ++b)
          for (int64_t r = 0; r < g.right; ++r) visit(g, trait, b, r);
      }
    }
  };
  if (!closers.empty()) {
    int64_t nclosed = 0;
    try {
      closed_at.assign(static_cast<std::size_t>(neq) + 1, -1);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    bool clash = false;
    for_each_closed([&](const XfaGeometry& g, int32_t trait, int64_t b, int64_t r) {
      const int32_t e = g.eq(trait, b, r);
      if (e <= neqd || e > neq || closed_at[static_cast<std::size_t>(e)] >= 0) {
        clash = true;
        return;
      }
      closed_at[static_cast<std::size_t>(e)] = nclosed++;
    });
    if (clash) return -2;
    try {
      closedY.assign(static_cast<std::size_t>(nclosed) * nd, 0.0);
      closedQ.assign(closedY.size(), 0.0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    for_each_closed([&](const XfaGeometry& g, int32_t trait, int64_t b, int64_t r) {
      double* yc = closedY.data() + closed_at[static_cast<std::size_t>(g.eq(trait, b, r))] * nd;
      for (int32_t f = 1; f <= g.k; ++f) {
        const double l = loading(g, trait, f);
        const double* yf = yrow(g.eq(g.p + f, b, r));
        if (l == 0.0 || yf == nullptr) continue;
        for (int32_t c = 0; c < nd; ++c) yc[c] += l * yf[c];
      }
    });
  }

  // Q of the closed equations from their rows in the store, which hold the
  // equations as formed (G^-1 has no part in them): Z_L'R^-1 X at the dense
  // columns and Z_L'R^-1 Z at the sparse ones, so Q_L = Z_L'R^-1 X -
  // Z_L'R^-1 Z Y over every column, a closed row's columns of the closed
  // equations before it serving both (by symmetry).
  if (!closers.empty()) {
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      const int64_t D0 = rowstart(p), prev = rowstart(p - 1);
      if (D0 <= bottom || D0 == prev || col(D0) != 0) continue;
      const int32_t e = eqtable[2 * (p - 1) + 1];
      if (e < 1 || e > neq || closed_at[static_cast<std::size_t>(e)] < 0) return -2;
      double* qc = closedQ.data() + closed_at[static_cast<std::size_t>(e)] * nd;
      const double* ye = closedY.data() + closed_at[static_cast<std::size_t>(e)] * nd;
      for (int64_t c = D0 - 1; c > prev && c >= 1; --c) {
        const int32_t m = col(c);
        if (m < 1) continue;
        if (m > p) break;
        const double v = val(c);
        if (m <= neqd) {
          if (m >= 2) qc[m - 2] += v;
          continue;
        }
        const int32_t em = eqtable[2 * (m - 1) + 1];
        if (em < 1 || em > neq) return -2;
        if (const double* ym = yrow(em))
          for (int32_t a = 0; a < nd; ++a) qc[a] -= v * ym[a];
        if (m == p) break;
        if (closed_at[static_cast<std::size_t>(em)] >= 0) {
          double* qm = closedQ.data() + closed_at[static_cast<std::size_t>(em)] * nd;
          for (int32_t a = 0; a < nd; ++a) qm[a] -= v * ye[a];
        }
      }
    }
  }

  // Scaled identity: D = sum over the term's equations of t t', t = Y row / ratio.
  for (const Term& t : terms) {
    if (t.d != 0) continue;
    double* D = kenarea + int64_t(t.row - 1) * lssp;
    const double g = gamma[tyfact[t.f - 1] - 1];
    for (int32_t e = first[static_cast<std::size_t>(t.f)]; e < first[static_cast<std::size_t>(t.f)] + nlfact[t.f - 1]; ++e) {
      const double* ye = yrow(e);
      if (ye == nullptr) continue;
      for (int32_t a = 2; a <= neqd; ++a) {
        const double ta = ye[a - 2] / g;
        if (ta == 0.0) continue;
        for (int32_t b = 2; b <= a; ++b) D[pk(a, b)] += ta * ye[b - 2] / g;
      }
    }
    D[0] = 1.0;  // formed
  }

  // Residual sections of variance g (record weight w): the data part holds
  // (w / g) x x' per record, so D = sum over the section's records of
  // (w / g^2) e e' with e = x_d - sum over sparse e of x_e Y_e the record's
  // row with the sparse equations eliminated.
  // Records before each residual section (section s starts after start[s]),
  // and the cursor room of the row servers.
  std::vector<int64_t> start(static_cast<std::size_t>(rec.nsect) + 2, 0);
  for (int32_t s = 1; s <= rec.nsect; ++s)
    start[static_cast<std::size_t>(s + 1)] = start[static_cast<std::size_t>(s)] + rec.nrsect[3 * (s - 1)];
  int64_t cursors = 64;
  for (int32_t j = 1; j <= sx.nstruc; ++j) cursors = std::max<int64_t>(cursors, S(1, j));
  for (int32_t k = 0; k < sx.nainv; ++k) cursors = std::max<int64_t>(cursors, sx.lcainv[5 * int64_t(k)]);

  if (!sections.empty()) {
    std::vector<double> e(static_cast<std::size_t>(neqd) + 1);
    for (int32_t s : sections) {
      const int32_t p = rec.nrsect[3 * (s - 1) + 1], r = row_of(p);
      const double g = gamma[p - 1];
      double* D = kenarea + int64_t(r - 1) * lssp;
      for (int64_t row = start[static_cast<std::size_t>(s)] + 1;
           row <= start[static_cast<std::size_t>(s + 1)] && row <= rec.nrow; ++row) {
        const int64_t position = int64_t(rec.keyd[row - 1]) + 1;
        if (rec.yxz[position - 1] == rec.dpmv) continue;
        const double w = rec.weights != nullptr ? rec.weights[row - 1] : 1.0;
        if (w == 0.0) continue;
        std::fill(e.begin(), e.end(), 0.0);
        add_eliminated_row(row, e.data());
        const double f = w / (g * g);
        for (int32_t a = 2; a <= neqd; ++a) {
          const double ea = f * e[static_cast<std::size_t>(a)];
          if (ea == 0.0) continue;
          for (int32_t b = 2; b <= a; ++b) D[pk(a, b)] += ea * e[static_cast<std::size_t>(b)];
        }
      }
      D[0] = 1.0;
    }
  }

  // The records of a section with the sparse equations eliminated and their
  // products take 2 x records x neqd doubles: beyond 64M doubles (512 MB)
  // such a section is left to the numerical method.
  auto too_large = [&](int64_t records) { return 2 * records * int64_t(neqd) > (int64_t(1) << 26); };

  // Structured residual sections (single trait): R = g Sigma_1 (x) ... with
  // the section's rows of the data part formed from rows of R^-1 (times the
  // records' root weights on the general path).  With E the section's
  // records with the sparse equations eliminated, D_q = E' R^-1 R_q R^-1 E
  // for a parameter q of a component (the row server's derivative rows)
  // and D_g = E' R^-1 E / g for the section variance g unless it is the
  // residual scale.
  if (!structured.empty()) {
    for (int32_t s : structured) {
      const int32_t* sec = rec.nrsect + 3 * (s - 1);
      const int32_t ns = sec[0], p = sec[1], k = sec[2];
      const double g = gamma[p - 1];
      const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
      // Parameters: (component, index) with component 0 the section variance.
      struct Par {
        int32_t comp, j, q;
      };
      std::vector<Par> pars;
      if (p >= 1 && p <= ngamma && !(p == scale && g == 1.0) && row_of(p) >= 1 &&
          row_of(p) <= nwv && moves(p) && g != 0.0)
        pars.push_back({0, 0, p});
      for (int32_t cc = 1; cc <= rec.nspat; ++cc) {
        const int32_t st = k + cc - 1;
        for (int32_t m = 0; m < S(2, st); ++m) {
          const int32_t q = S(4, st) + m;
          if (row_of(q) >= 1 && row_of(q) <= nwv && moves(q)) pars.push_back({cc, m, q});
        }
      }
      if (pars.empty()) continue;  // nothing of the section moves
      const int32_t* srow = sx.struc + int64_t(k - 1) * sx.lstruc;
      const int64_t span = residual_row_length(srow, sx.lstruc, rec.nspat);
      const int64_t wlen = residual_row_work_length(srow, sx.lstruc, rec.nspat);
      std::vector<double> E, F, rowval, work;
      std::vector<int32_t> rowcol, icur;
      if (too_large(ns)) return -2;
      try {
        E.assign(static_cast<std::size_t>(ns) * neqd, 0.0);
        F.assign(E.size(), 0.0);
        rowval.assign(static_cast<std::size_t>(span) + 1, 0.0);
        rowcol.assign(static_cast<std::size_t>(span) + 1, 0);
        work.assign(static_cast<std::size_t>(wlen) + 1, 0.0);
        icur.assign(static_cast<std::size_t>(cursors), 0);
      } catch (const std::bad_alloc&) {
        return -1;
      }
      for (int32_t i = 1; i <= ns; ++i) {
        const int64_t row = start[static_cast<std::size_t>(s)] + i;
        if (row > rec.nrow) return -2;
        add_eliminated_row(row, E.data() + int64_t(i - 1) * neqd - 1);  // e[c], c = 2 .. neqd
      }
      for (const Par& par : pars) {
        std::fill(F.begin(), F.end(), 0.0);
        for (int32_t i = 1; i <= ns; ++i) {
          int32_t count = 0, fault = 0;
          if (k7vxxr_(i, rec.nspat, srow, sx.lstruc, WorkSpan<double>(rowval, "residual row"),
                      WorkSpan<int32_t>(rowcol, "residual row columns"), count, 0,
                      WorkSpan<double>(work, "component rows of the residual"),
                      const_cast<double*>(sx.x), g, par.comp, par.j,
                      sx.strucm + 6 * int64_t(k - 1), sx.lbri, wpos, start[static_cast<std::size_t>(s)], sx.lcainv, sx.ainv,
                      sx.llainv, icur.data(), fault) != 0 ||
              fault != 0)
            return -2;
          double* f = F.data() + int64_t(i - 1) * neqd;
          for (int32_t c = 0; c < count; ++c) {
            const int32_t i2 = rowcol[static_cast<std::size_t>(c)];
            if (i2 < 1 || i2 > ns) return -2;
            const double m = rowval[static_cast<std::size_t>(i2 - 1)];
            if (m == 0.0) continue;
            const double* e2 = E.data() + int64_t(i2 - 1) * neqd;
            for (int32_t a = 1; a < neqd; ++a) f[a] += m * e2[a];
          }
        }
        // The section variance: R^-1 R_g R^-1 = R^-1 / g.
        const double scale_g = par.comp == 0 ? 1.0 / g : 1.0;
        double* D = kenarea + int64_t(row_of(par.q) - 1) * lssp;
        for (int32_t i = 0; i < ns; ++i) {
          const double* e = E.data() + int64_t(i) * neqd - 1;
          const double* f = F.data() + int64_t(i) * neqd - 1;
          for (int32_t a = 2; a <= neqd; ++a)
            for (int32_t b = 2; b <= a; ++b)
              D[pk(a, b)] += 0.5 * scale_g * (e[a] * f[b] + e[b] * f[a]);
        }
        D[0] = 1.0;
      }
    }
  }

  // Sections of several traits: R^-1 of unit u is f G_u, G_u the inverse of
  // the trait matrix Sigma over the unit's observed traits (zero rows and
  // columns for the others) and f = 1 / g for a section variance g other
  // than 1.  With F_u = G_u E_u, D_q = f sum_u F_u' Sigma_q F_u for an
  // element q of Sigma (Sigma_q = e_i e_j' + e_j e_i', or e_i e_i') and
  // D_g = (f / g) sum_u E_u' F_u for the section variance.
  if (!multitrait.empty()) {
    const int32_t t = rec.ntrt;
    for (int32_t s : multitrait) {
      const int32_t* sec = rec.nrsect + 3 * (s - 1);
      const int32_t ns = sec[0], p = sec[1], k = sec[2], tk = k + 1, nunits = ns / t;
      const int64_t r0 = start[static_cast<std::size_t>(s)];
      // The units' own (held) scale u divides R^-1 as the section variance does.
      const double g = gamma[p - 1],
                   f = (g == 1.0 ? 1.0 : 1.0 / g) / (S(2, k) == 1 ? gamma[S(4, k) - 1] : 1.0);
      std::vector<double> E, F, block;
      std::vector<int32_t> rowcol, icur;
      std::vector<char> seen;
      if (too_large(ns)) return -2;
      try {
        E.assign(static_cast<std::size_t>(ns) * neqd, 0.0);
        F.assign(E.size(), 0.0);
        block.assign(static_cast<std::size_t>(ns) + 1, 0.0);
        rowcol.assign(static_cast<std::size_t>(t) + 1, 0);
        icur.assign(static_cast<std::size_t>(cursors), 0);
        seen.assign(static_cast<std::size_t>(ns), 0);
      } catch (const std::bad_alloc&) {
        return -1;
      }
      for (int32_t i = 1; i <= ns; ++i) {
        const int64_t row = r0 + i;
        if (row > rec.nrow) return -2;
        const int64_t at0 = rec.keyd[row - 1];
        if (rec.yxz[at0] == rec.dpmv) continue;  // a missing trait value: not formed
        seen[static_cast<std::size_t>(i - 1)] = 1;
        add_eliminated_row(row, E.data() + int64_t(i - 1) * neqd - 1);
      }
      const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
      const int32_t* secpat = rec.patno + r0 / t;
      for (int32_t trait = 1; trait <= t; ++trait) {
        int32_t fault = 0;
        if (k7vxxm_(WorkSpan<double>(block, "trait rows"), WorkSpan<int32_t>(rowcol, "trait columns"),
                    trait, nunits, t, 0, rec.patterns, secpat, sx.struc + int64_t(k - 1) * sx.lstruc,
                    const_cast<double*>(sx.x), wpos, r0, sx.lcainv, sx.ainv, sx.llainv,
                    icur.data(), fault) != 0 ||
            fault != 0)
          return -2;
        for (int32_t u = 1; u <= nunits; ++u) {
          const int64_t r = int64_t(u - 1) * t + trait;  // the record of the trait
          if (!seen[static_cast<std::size_t>(r - 1)]) continue;
          double* fr = F.data() + (r - 1) * neqd;
          for (int32_t t2 = 1; t2 <= t; ++t2) {
            const double m = block[static_cast<std::size_t>((u - 1) * t + t2 - 1)];
            const int64_t r2 = int64_t(u - 1) * t + t2;
            if (m == 0.0 || !seen[static_cast<std::size_t>(r2 - 1)]) continue;
            const double* e2 = E.data() + (r2 - 1) * neqd;
            for (int32_t a = 1; a < neqd; ++a) fr[a] += m * e2[a];
          }
        }
      }
      // D(a, b) += c (x(a) y(b) + y(a) x(b)) / 2 over the packed triangle.
      auto add_sym = [&](double* D, const double* x, const double* y, double c) {
        for (int32_t a = 2; a <= neqd; ++a)
          for (int32_t b = 2; b <= a; ++b)
            D[pk(a, b)] += 0.5 * c * (x[a - 1] * y[b - 1] + y[a - 1] * x[b - 1]);
      };
      if (p >= 1 && p <= ngamma && !(p == scale && g == 1.0) && row_of(p) >= 1 &&
          row_of(p) <= nwv && moves(p) && g != 0.0) {
        double* D = kenarea + int64_t(row_of(p) - 1) * lssp;
        for (int32_t i = 0; i < ns; ++i)
          add_sym(D, E.data() + int64_t(i) * neqd, F.data() + int64_t(i) * neqd, f / g);
        D[0] = 1.0;
      }
      // Record weights: R_u = W^-1/2 Sigma W^-1/2 over the unit's records, so
      // R^-1 R_q R^-1 = W^1/2 G_u Sigma_q G_u W^1/2 and F takes the root
      // weights out again.
      if (wpos > 0)
        for (int32_t i = 1; i <= ns; ++i) {
          const double r = rec.x[wpos + i - 1];
          double* fr = F.data() + int64_t(i - 1) * neqd;
          for (int32_t a = 0; a < neqd; ++a) fr[a] = r != 0.0 ? fr[a] / r : 0.0;
        }
      const int32_t cls = S(3, tk);
      int32_t ti = 1, ui = 1;
      for (int32_t m = 1; m <= S(2, tk); ++m) {
        if (cls == 9 && m > 1) {
          if (ui < ti) ++ui; else { ++ti; ui = 1; }
        }
        if (cls == 8) ti = ui = m;
        const int32_t q = S(4, tk) + m - 1;
        if (row_of(q) < 1 || row_of(q) > nwv || !moves(q)) continue;
        double* D = kenarea + int64_t(row_of(q) - 1) * lssp;
        for (int32_t u = 0; u < nunits; ++u) {
          const double* fi = F.data() + (int64_t(u) * t + ti - 1) * neqd;
          const double* fu = F.data() + (int64_t(u) * t + ui - 1) * neqd;
          add_sym(D, fi, fu, ti == ui ? f : 2.0 * f);
        }
        D[0] = 1.0;
      }
    }
  }

  // Direct products V_s (x) ... (x) V_s+d-1, the first index slowest.  The
  // term's rows are held as a neqd x nlev matrix (row 1 zero), so the row
  // server's products act along a structure's index with the dense index
  // fastest.  T = Y' G^-1; for parameter q of structure j,
  // U = Y' (I (x) V_j^-1 dV_j/dq (x) I) and D_q = U T'.
  //
  // A half-order structure of order n = 2h takes the place of V_j^-1 with
  // B = [[0, I], [I, -H]] (H the structure proper): the data reach its
  // first h levels, and absorbing the last h gives V_j = H.  Its rows of Y
  // satisfy Y_1 = H Y_2, so with T = Y' (.. (x) B (x) ..) the blocks of the
  // other structures stay as above, and for a parameter q of H,
  // D_q = Y_2' (.. (x) H_q (x) ..) Y_2 = U T' with U's first h slabs
  // H_q Y_2 and its last h slabs 0 (Y_2 being the first h slabs of B Y).
  int64_t maxn = 64;
  for (int32_t j = 1; j <= sx.nstruc; ++j) maxn = std::max<int64_t>(maxn, S(1, j));
  for (int32_t k = 0; k < sx.nainv; ++k) maxn = std::max<int64_t>(maxn, sx.lcainv[5 * int64_t(k)]);
  for (const Term& t : terms) {
    if (t.d == 0) continue;
    const int64_t len = int64_t(neqd) * t.nlev;
    std::vector<double> Y0, T, W, U, tmp, block;
    std::vector<double> rowbuf;
    std::vector<int32_t> cols, iwork;
    try {
      Y0.assign(static_cast<std::size_t>(len), 0.0);
      T.resize(Y0.size());
      W.resize(Y0.size());
      U.resize(Y0.size());
      tmp.resize(Y0.size());
      block.assign(static_cast<std::size_t>(lssp), 0.0);
      rowbuf.assign(static_cast<std::size_t>(maxn) + 1, 0.0);
      cols.assign(static_cast<std::size_t>(maxn) + 1, 0);
      iwork.assign(static_cast<std::size_t>(maxn) + 1, 0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    const int32_t e0 = first[static_cast<std::size_t>(t.f)];
    for (int64_t i = 0; i < t.nlev; ++i) {
      const double* ye = yrow(static_cast<int32_t>(e0 + i));
      if (ye == nullptr) continue;
      std::copy(ye, ye + nd, Y0.data() + i * neqd + 1);
    }
    int32_t ifault = 0;
    const int32_t none = 0;
    const double one = 1.0, zero = 0.0;
    // Along structure j: right (faster indices, the dense index included)
    // and left (slower indices).
    auto along = [&](int32_t j, const double* in, double* out, const int64_t* loc, int32_t sel,
                     double diag) {
      int64_t left = 1;
      for (int32_t i = t.s; i < j; ++i) left *= S(1, i);
      const int64_t right = t.nlev / (left * S(1, j)) * neqd;
      // A known matrix is served from its record (class below 0).
      const int32_t iclass = S(3, j) < 0 ? S(3, j) : none;
      return k7vwvp_(in, cols.data(), right, sx.struc + int64_t(j - 1) * sx.lstruc, left, out, loc,
                     sx.struc + int64_t(j - 1) * sx.lstruc, rowbuf.data(), sx.x, sel, iclass,
                     sx.lcainv, sx.ainv, sx.llainv, iwork.data(), diag, ifault);
    };
    auto inv = [&](int32_t j) { return sx.strucm + 6 * int64_t(j - 1) + 3; };
    T = Y0;
    for (int32_t j = t.s; j < t.s + t.d; ++j) {
      // B's diagonal -H(i, i) may be 0 (a variance held at 0): it stays 0.
      if (along(j, T.data(), tmp.data(), inv(j), 0, S(15, j) == 2 ? zero : one) != 0) return -2;
      std::swap(T, tmp);
    }
    for (int32_t j = t.s; j < t.s + t.d; ++j) {
      const int32_t np = S(2, j), cls = S(3, j), p0 = S(4, j);
      if (np <= 0) continue;
      if (along(j, Y0.data(), W.data(), inv(j), 0, one) != 0) return -2;
      int64_t left = 1;
      for (int32_t i = t.s; i < j; ++i) left *= S(1, i);
      const int64_t n = S(1, j), right = t.nlev / (left * n) * neqd;
      // Slab k of index j: right consecutive values in each of the left blocks.
      auto slab_copy = [&](int64_t to, int64_t from) {
        for (int64_t b = 0; b < left; ++b)
          std::copy(W.begin() + (b * n + from - 1) * right, W.begin() + (b * n + from) * right,
                    U.begin() + (b * n + to - 1) * right);
      };
      int64_t ti = 1, ui = 1;  // packed (t, u) of an unstructured parameter
      for (int32_t m = 1; m <= np; ++m) {
        const int32_t q = p0 + m - 1, r = row_of(q);
        if (cls == 9) {
          if (m > 1) {
            if (ui < ti) ++ui; else { ++ti; ui = 1; }
          }
        }
        if (r < 1 || r > nwv || !moves(q)) continue;
        if (t.xfa == j && m > S(1, j) - S(6, j)) {
          // A loading of the XFA structure with zero specific variances:
          // dG = (e_c a' + a e_c') (x) H with a = G* e_t (t the factor's
          // level), so D = sum over the other levels of Q_c Y_t' + Y_t Q_c'
          // whatever the other structures H: Q_c is the term's row of
          // Z'V^-1 X (T's row for a kept trait, formed from the records for
          // a closed one) and Y_t the factor's row of Y.
          const XfaGeometry g = geometry(t);
          const int32_t trait = (m - 1) % g.p + 1, f = (m - 1) / g.p;
          const bool closed = is_closed(g, trait);
          double* D = kenarea + int64_t(r - 1) * lssp;
          for (int64_t b = 0; b < g.left; ++b)
            for (int64_t rr = 0; rr < g.right; ++rr) {
              const int32_t ec = g.eq(trait, b, rr), et = g.eq(g.p + f, b, rr);
              const double* qa = closed ? closedQ.data() + closed_at[static_cast<std::size_t>(ec)] * nd
                                        : T.data() + int64_t(ec - g.e0) * neqd + 1;
              const double* ya = Y0.data() + int64_t(et - g.e0) * neqd + 1;
              for (int32_t a = 2; a <= neqd; ++a)
                for (int32_t c = 2; c <= a; ++c)
                  D[pk(a, c)] += qa[a - 2] * ya[c - 2] + ya[a - 2] * qa[c - 2];
            }
          D[0] = 1.0;
          continue;
        }
        if (cls == 11 && S(15, j) == 2) {
          // Half-order L D L' (parameters packed by rows, D on the diagonal,
          // L unit lower triangular): dH/dd_k = l_k l_k',
          // dH/dL(i, k) = d_k (e_i l_k' + l_k e_i').
          const int64_t h = n / 2;
          int64_t ri = 1, ck = 1;
          for (int64_t c = 1; c < m; ++c) {
            if (ck < ri) ++ck; else { ++ri; ck = 1; }
          }
          auto L = [&](int64_t a, int64_t b) {
            return a == b ? 1.0 : (a > b ? gamma[p0 - 1 + a * (a - 1) / 2 + b - 1] : 0.0);
          };
          const double dk = gamma[p0 - 1 + ck * (ck + 1) / 2 - 1];
          std::fill(U.begin(), U.end(), 0.0);
          std::vector<double> z(static_cast<std::size_t>(right));
          for (int64_t b = 0; b < left; ++b) {
            auto Wsl = [&](int64_t k) { return W.data() + (b * n + k - 1) * right; };
            auto Usl = [&](int64_t k) { return U.data() + (b * n + k - 1) * right; };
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
        } else if (cls < 0) {
          // A known matrix scaled by its own parameter g: dV/dg = V / g.
          if (gamma[q - 1] == 0.0) continue;
          for (int64_t k = 0; k < len; ++k) U[static_cast<std::size_t>(k)] = Y0[static_cast<std::size_t>(k)] / gamma[q - 1];
        } else if (cls == 8 || cls == 9 || (cls == 0 && t.d == 1)) {
          std::fill(U.begin(), U.end(), 0.0);
          if (cls == 9) {
            slab_copy(ui, ti);
            if (ui != ti) slab_copy(ti, ui);
          } else if (cls == 8) {
            slab_copy(m, m);
          } else {
            U = W;
          }
        } else {
          const int32_t sel = std::max(0, m - S(5, j));
          if (along(j, W.data(), U.data(), sx.lbri + 6 * int64_t(q - 1), sel, zero) != 0) return -2;
        }
        k7vkaxp_(block.data(), U.data(), T.data(), neqd, static_cast<int32_t>(t.nlev));
        double* D = kenarea + int64_t(r - 1) * lssp;
        for (int64_t k = 1; k < lssp; ++k) D[k] += block[static_cast<std::size_t>(k)];
        D[0] = 1.0;
      }
    }
  }
  return 0;
}

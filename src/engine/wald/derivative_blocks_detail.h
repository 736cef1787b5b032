// The state and the steps of the derivative blocks (k7vkad_): shared by
// derivative_blocks.cpp (classification, the eliminated rows, the closed
// trait rows, the scaled-identity terms), derivative_blocks_residual.cpp
// (the residual sections) and derivative_blocks_products.cpp (the direct
// products).  Not for other folders.
#ifndef AIREML_WALD_DERIVATIVE_BLOCKS_DETAIL_H
#define AIREML_WALD_DERIVATIVE_BLOCKS_DETAIL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wald/wald.h"

namespace derivative_blocks {

// Packed lower triangle, 1-based: element (i, j) of either order.
inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

// A random term that takes blocks.
struct Term {
  int32_t f, row;      // scaled identity: factor and AI row
  int32_t s, d;        // direct product: first structure and count (d = 0: scaled identity)
  int64_t nlev;
  int32_t xfa = 0;     // an XFA structure with zero specific variances (first or last)
};

// An XFA structure with zero specific variances within its term: first
// equation, order n = p + k (p traits, k factors), first parameter, and the
// levels of the structures before (left) and after (right) it.
struct XfaGeometry {
  int32_t e0, n, k, p, p0;
  int64_t left, right;
  int32_t eq(int32_t x, int64_t b, int64_t r) const {
    return static_cast<int32_t>(e0 + (b * n + x - 1) * right + r);
  }
};

// The rows a parameter of a random term brings to the second-order terms:
// u = G_q G^-1 Y and s = G^-1 u over the term's m equations, each a column
// of neqd values (the first unused) in the term's equation order.
struct SecondPiece {
  int32_t row, f, e0;
  int64_t m;
  std::vector<double> u, s;
};

// A loading of a closed trait moves the map from the kept equations onto
// the closed ones: its rows of G_q Z'V^-1 X on the closed equations (c,
// nd values per closed equation, in the order of closed_at) enter the
// second-order terms through the closed equations' own rows.
struct ClosedPiece {
  int32_t row;
  std::vector<double> c;
};

// What the steps share: the arguments of k7vkad_, the terms and sections
// found to take blocks, the eliminated rows Y and the closed trait rows.
struct BlockState {
  BlockState(const double* values_, const int32_t* links_, int64_t NCAP_, int32_t neq_, int32_t neqd_,
             const double* vsoln_, const int32_t* eqtable_, int32_t nfact_, const int32_t* nlfact_,
             const int32_t* tyfact_, const int32_t* submds_, int32_t submod_, const double* gamma_,
             const int32_t* rgmstr_, int32_t ngamma_, const DerivativeStructures& sx_,
             const DerivativeRecords& rec_, const int32_t* wvmap_, int32_t nwv_, int32_t scale_,
             double* kenarea_, int64_t lssp_)
      : values(values_), links(links_), NCAP(NCAP_), neq(neq_), neqd(neqd_), vsoln(vsoln_),
        eqtable(eqtable_), nfact(nfact_), nlfact(nlfact_), tyfact(tyfact_), submds(submds_),
        submod(submod_), gamma(gamma_), rgmstr(rgmstr_), ngamma(ngamma_), sx(sx_), rec(rec_),
        wvmap(wvmap_), nwv(nwv_), scale(scale_), kenarea(kenarea_), lssp(lssp_) {}

  // Arguments.
  const double* values;
  const int32_t* links;
  int64_t NCAP;
  int32_t neq, neqd;
  const double* vsoln;
  const int32_t* eqtable;
  int32_t nfact;
  const int32_t* nlfact;
  const int32_t* tyfact;
  const int32_t* submds;
  int32_t submod;
  const double* gamma;
  const int32_t* rgmstr;
  int32_t ngamma;
  const DerivativeStructures& sx;
  const DerivativeRecords& rec;
  const int32_t* wvmap;
  int32_t nwv, scale;
  double* kenarea;
  int64_t lssp;

  // Classification: working variates covered, the residual sections by
  // kind, the first equation of every factor, the terms taking blocks and
  // those with closed trait equations.
  std::vector<char> covered;
  std::vector<int32_t> sections, structured, multitrait;
  std::vector<int32_t> first;
  std::vector<Term> terms, closers;

  // Y = C_ss^-1 Z'X by elimination position (nd = neqd - 1 values a row),
  // the position of every equation and the last cell of the dense rows.
  int32_t nd = 0;
  std::vector<double> Y;
  std::vector<int32_t> posof;
  int64_t bottom = 0;
  // The unit row handed out for an equation of the dense part.
  std::vector<double> unit;
  int32_t unit_at = -1;
  // Closed trait equations: by equation, the index of its rows in closedY
  // and closedQ, or -1.
  std::vector<int64_t> closed_at;
  std::vector<double> closedY, closedQ;

  // Records before each residual section (section s starts after
  // start[s]) and the cursor room of the row servers.
  std::vector<int64_t> start;
  int64_t cursors = 64;

  // Cells of the absorbed store: column, first cell of position p's row, value.
  int32_t col(int64_t k) const { return links[2 * (k - 1)]; }
  int64_t rowstart(int64_t p) const { return int64_t(links[2 * (NCAP - neq + p - 1) + 1]); }
  double val(int64_t k) const { return values[k - 1]; }
  // Word w of structure record j.
  int32_t S(Word w, int32_t j) const { return word(sx.struc, sx.lstruc, j, w); }
  // A parameter's block is formed unless it is fixed (4) or singular, at a
  // boundary or otherwise held (6 and above).
  bool moves(int32_t p) const {
    return rgmstr[p - 1] != Con::Fixed && rgmstr[p - 1] < Con::Singular;
  }
  // The working-variate row of parameter p (0 when none).
  int32_t row_of(int32_t p) const { return p >= 1 && p <= ngamma ? wvmap[2 * (p - 1)] : 0; }
  // The position of the own scale of half-order structure j (its last
  // parameter), 0 when it has none.
  int32_t half_scale(int32_t j) const {
    const int32_t q = S(Word::Scale, j), last = S(Word::First, j) + S(Word::Params, j) - 1;
    return S(Word::Half, j) == kHalfOrder && q >= 1 && S(Word::First, j) >= 1 && q == last &&
                   q <= ngamma
               ? q
               : 0;
  }
  void cover(int32_t p) {
    const int32_t r = row_of(p);
    if (r >= 1 && r <= nwv) covered[static_cast<std::size_t>(r)] = 1;
  }
  // Block of working-variate row r.
  double* block(int32_t r) const { return kenarea + int64_t(r - 1) * lssp; }
  // Row of Y at elimination position p.
  double* y(int32_t p) { return Y.data() + int64_t(p - neqd - 1) * nd; }
  // Row e of Y (by equation), null for an equation found singular.
  const double* yrow(int32_t e);
  // Adds the design row of data row `row` (from 1) to e[2..neqd] with the
  // sparse equations eliminated.
  void add_eliminated_row(int64_t row, double* e);
  // The records of a section with the sparse equations eliminated and their
  // products take 2 x records x neqd doubles: beyond 64M doubles (512 MB)
  // such a section is left to the numerical method.
  // Work words held for the whole call (the eliminated rows) and whether
  // `more` words beside them stay within the work limit.
  int64_t held = 0;
  bool fits(int64_t more) const { return rec.work_words < 0 || held + more <= rec.work_words; }
  bool too_large(int64_t records) const { return 2 * records * int64_t(neqd) > (int64_t(1) << 26); }

  // Second-order terms asked for: the pieces of the direct products' moving
  // parameters, and whether the work room fell short of them.
  bool keep_second = false, second_short = false;
  std::vector<SecondPiece> second_pieces;
  // The residual sections' part of the sum: the covariance of the
  // parameters (by AI row), sum_ij W(i, j) F_i' R F_j over each section's
  // records (nd x nd by columns, F_i = R^-1 R_i R^-1 E), and whether a
  // section's parameter keeps no rows for it (the sum then stays unformed);
  // the bound of a section component's factor (SecondOrderTerms).
  const double* second_ai = nullptr;
  int32_t second_factor_order = 0;
  std::vector<double> residual_first;
  bool second_unformed = false;
  // The closed trait loadings' rows on the closed equations, and the rows
  // Z_c'F_i of the residual sections' parameters there (by AI row), which
  // meet them in c_j'Z_c'F_i.
  std::vector<ClosedPiece> closed_pieces, residual_closed;
  // Whether a loading of a closed trait of term t moves (its rows kept for
  // the sum), and whether one of any term does.
  bool closed_loadings_move(const Term& t) const;
  bool closed_moving = false;
  // Z_c'F_i of AI row r by closed equation, made on first use; null when
  // memory is short.
  ClosedPiece* residual_closed_piece(int32_t r);
  // The piece (f = -1) over the sparse equations of AI row r, made on first
  // use: -Z_S' F_i of a residual parameter, -M c of a closed trait loading
  // (M the kept equations' rows of the closed ones); null when memory is
  // short.
  SecondPiece* residual_piece(int32_t r);
  // Adds the section pieces of the parameters of AI rows `prow` (F and R F,
  // ns x neqd each, the records from start + 1) to the sum.
  void keep_section_pieces(int64_t start, int32_t ns, const std::vector<int32_t>& prow,
                           const std::vector<std::vector<double>>& F,
                           const std::vector<std::vector<double>>& RF);

  // The XFA structure of a term with closed trait equations.
  XfaGeometry geometry(const Term& t) const;
  double loading(const XfaGeometry& g, int32_t trait, int32_t f) const {
    return gamma[g.p0 - 1 + f * g.p + trait - 1];
  }
  bool is_closed(const XfaGeometry& g, int32_t trait) const {
    return trait >= 1 && trait <= g.p && gamma[g.p0 - 1 + trait - 1] == 0.0;
  }
  // Visits the factors' equations of closed equation e with their
  // loadings (ef, l): Z* = Z T takes a closed equation's column onto them.
  template <class Visit>
  void spread_closed(int32_t e, Visit&& visit) const {
    for (const Term& t : closers) {
      const XfaGeometry g = geometry(t);
      if (e < g.e0 || e >= g.e0 + t.nlev) continue;
      const int64_t off = e - g.e0, r = off % g.right, b = off / g.right / g.n;
      const int32_t trait = static_cast<int32_t>(off / g.right % g.n) + 1;
      if (!is_closed(g, trait)) return;
      for (int32_t f = 1; f <= g.k; ++f) {
        const double l = loading(g, trait, f);
        if (l != 0.0) visit(g.eq(g.p + f, b, r), l);
      }
      return;
    }
  }
  // Visits every equation (trait, left level b, right level r) of a closed
  // trait of the terms with zero specific variances.
  template <class Visit>
  void for_each_closed(Visit&& visit) const {
    for (const Term& t : closers) {
      const XfaGeometry g = geometry(t);
      for (int32_t trait = 1; trait <= g.p; ++trait) {
        if (!is_closed(g, trait)) continue;
        for (int64_t b = 0; b < g.left; ++b)
          for (int64_t r = 0; r < g.right; ++r) visit(g, trait, b, r);
      }
    }
  }
};

// The structure proper H (m = 0) of a half-order structure of class 8, 9
// or 11 (parameters g[0 ...]: the diagonal, the packed lower triangle, or
// L D L' packed), or its derivative dH/dtheta_m (m >= 1), as an h x h
// matrix by rows.
std::vector<double> half_order_matrix(int32_t cls, const double* g, int64_t h, int32_t m);

// The factor c by which the row server scales the inverse [[0, I], [I, -H]]
// of half-order structure j (1, or its own scale s or 1 / s as the scale
// word of the inverse's locator names it), and dc/ds (0 without an own
// scale).  -2 when c is neither.
int32_t half_order_scaling(const BlockState& st, int32_t j, double& c, double& dcds);

// The matrix Sigma of a structure whose inverse the row server serves, as
// the Cholesky factor of that inverse kept in its envelope, or a half-order
// structure's H (Sigma = (1 / c) [[H, I], [I, 0]]).
struct ComponentFactor {
  int64_t n = 0;
  bool half = false;
  double c = 1.0;
  std::vector<double> H;               // half order: H (h x h by rows)
  std::vector<int64_t> first, at;      // envelope: first column, offset of each row
  std::vector<double> L;               // the factor's rows over the envelope
  double l(int64_t i, int64_t j) const { return L[static_cast<std::size_t>(at[i] + j - first[i])]; }
  // Work words it holds.
  int64_t words() const {
    return int64_t(H.size() + first.size() + at.size() + L.size());
  }
};

// Work words counted as held while a step forms its pieces, given back
// when it ends unless kept for the whole call.
struct HeldWhileFormed {
  BlockState& st;
  int64_t words = 0;
  void add(int64_t w) { st.held += w, words += w; }
  void keep(int64_t w) { words -= w; }
  ~HeldWhileFormed() { st.held -= words; }
};
// The factor of structure j (0, -1 memory short, -2 not formed: a row
// server fault, a factor beyond the work of a dense factor of the order
// second_factor_order, or an inverse that is not positive definite).
int32_t factor_component(BlockState& st, int32_t j, ComponentFactor& cf);
// v := Sigma v for one vector along the structure (n values, stride
// `stride`); z holds n values of scratch.
void apply_component(const ComponentFactor& cf, double* v, int64_t stride, std::vector<double>& z);

// Steps, in the order k7vkad_ takes them.  Those returning int32_t give 0,
// -1 (memory short) or -2 (left to the numerical method).
int32_t classify_residual_sections(BlockState& st);
int32_t classify_random_terms(BlockState& st);
int32_t check_coverage(const BlockState& st);
int32_t solve_sparse_rows(BlockState& st);
int32_t form_closed_trait_rows(BlockState& st);
int32_t form_closed_trait_products(BlockState& st);
void add_scaled_identity_blocks(BlockState& st);
void count_section_records(BlockState& st);
void add_plain_section_blocks(BlockState& st);
int32_t add_structured_section_blocks(BlockState& st);
int32_t add_multitrait_section_blocks(BlockState& st);
int32_t add_direct_product_blocks(BlockState& st);
// The second-order terms (SecondOrderTerms): 0, or -1 when memory is short.
int32_t add_second_order_terms(BlockState& st, const SecondOrderTerms& so);

}  // namespace derivative_blocks

#endif

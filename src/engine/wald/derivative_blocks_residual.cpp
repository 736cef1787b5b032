// Derivative blocks of the residual sections' parameters: sections of
// identities (record by record), structured sections of one trait and
// sections of several traits.  A parameter q of R enters through the data
// part alone: D_q = E' R^-1 R_q R^-1 E with E the section's records with
// the sparse equations eliminated.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "structures/structures.h"
#include "work_span.h"
#include "wald/derivative_blocks_detail.h"

namespace derivative_blocks {

namespace {

// The section's variance parameter p with value g takes a block: it has a
// working variate, moves, is not at zero and is not the residual scale at 1.
bool section_variance_moves(const BlockState& st, int32_t p, double g) {
  return p >= 1 && p <= st.ngamma && !(p == st.scale && g == 1.0) && st.row_of(p) >= 1 &&
         st.row_of(p) <= st.nwv && st.moves(p) && g != 0.0;
}

// The work of a section of ns records: E (the records with the sparse
// equations eliminated, neqd values each from column 1), F (the same shape,
// for R^-1 E and its derivatives), the row server's areas (a row of R^-1
// or a trait row of every unit, its columns, the component rows, the
// cursors) and which records are observed (several traits).
struct SectionWork {
  std::vector<double> E, F;
  std::vector<double> rowval;
  std::vector<int32_t> rowcol;
  std::vector<double> work;
  std::vector<int32_t> icur;
  std::vector<char> seen;
};

// Too many records: -2; memory short: -1.
int32_t allocate_section_work(const BlockState& st, int32_t ns, int64_t nvalues, int64_t ncols,
                              int64_t nwork, int64_t nseen, SectionWork& w) {
  if (st.too_large(ns)) return -2;
  if (!st.fits(2 * int64_t(ns) * st.neqd + nvalues + nwork + (ncols + st.cursors) / 2 + nseen / 8 + 1))
    return -1;
  try {
    w.E.assign(static_cast<std::size_t>(ns) * st.neqd, 0.0);
    w.F.assign(w.E.size(), 0.0);
    w.rowval.assign(static_cast<std::size_t>(nvalues), 0.0);
    w.rowcol.assign(static_cast<std::size_t>(ncols), 0);
    w.work.assign(static_cast<std::size_t>(nwork), 0.0);
    w.icur.assign(static_cast<std::size_t>(st.cursors), 0);
    w.seen.assign(static_cast<std::size_t>(nseen), 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// E's rows for the ns records of section s (e[c], c = 2 .. neqd).  With
// `observed_only`, a record whose response is missing is not formed, and
// the others are marked seen.
int32_t fill_section_rows(BlockState& st, int32_t s, int32_t ns, SectionWork& rows,
                          bool observed_only) {
  const int64_t r0 = st.start[static_cast<std::size_t>(s)];
  for (int32_t i = 1; i <= ns; ++i) {
    const int64_t row = r0 + i;
    if (row > st.rec.nrow) return -2;
    if (observed_only) {
      const int64_t at0 = st.rec.keyd[row - 1];
      if (st.rec.yxz[at0] == st.rec.dpmv) continue;  // a missing trait value: not formed
      rows.seen[static_cast<std::size_t>(i - 1)] = 1;
    }
    st.add_eliminated_row(row, rows.E.data() + int64_t(i - 1) * st.neqd - 1);
  }
  return 0;
}

// A parameter of a structured section: component (0 the section variance),
// its index within the component and its position in gamma.
struct SectionParameter {
  int32_t comp, j, q;
};

std::vector<SectionParameter> structured_section_parameters(const BlockState& st, int32_t s) {
  const int32_t* sec = &section_word(st.rec.nrsect, s, SectionWord::Rows);
  const int32_t p = section_word(sec, SectionWord::ScaleParam),
                k = section_word(sec, SectionWord::FirstStruc);
  std::vector<SectionParameter> pars;
  if (section_variance_moves(st, p, st.gamma[p - 1])) pars.push_back({0, 0, p});
  for (int32_t cc = 1; cc <= st.rec.nspat; ++cc) {
    const int32_t sj = k + cc - 1;
    for (int32_t m = 0; m < st.S(Word::Params, sj); ++m) {
      const int32_t q = st.S(Word::First, sj) + m;
      if (st.row_of(q) >= 1 && st.row_of(q) <= st.nwv && st.moves(q)) pars.push_back({cc, m, q});
    }
  }
  return pars;
}

// F := rows of R^-1 R_par R^-1 E for the ns records of structured section s
// (from the row server, one record at a time).
int32_t form_structured_rows(BlockState& st, int32_t s, const SectionParameter& par,
                             SectionWork& rows) {
  const DerivativeStructures& sx = st.sx;
  const DerivativeRecords& rec = st.rec;
  const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
  const int32_t ns = section_word(sec, SectionWord::Rows),
                k = section_word(sec, SectionWord::FirstStruc), neqd = st.neqd;
  const double g = st.gamma[section_word(sec, SectionWord::ScaleParam) - 1];
  const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
  const int32_t* srow = sx.struc + int64_t(k - 1) * sx.lstruc;
  std::fill(rows.F.begin(), rows.F.end(), 0.0);
  for (int32_t i = 1; i <= ns; ++i) {
    int32_t count = 0, fault = 0;
    if (k7vxxr_(i, rec.nspat, srow, sx.lstruc, WorkSpan<double>(rows.rowval, "residual row"),
                WorkSpan<int32_t>(rows.rowcol, "residual row columns"), count, 0,
                WorkSpan<double>(rows.work, "component rows of the residual"),
                const_cast<double*>(sx.x), g, par.comp, par.j,
                sx.strucm + 6 * int64_t(k - 1), sx.lbri, wpos, st.start[static_cast<std::size_t>(s)],
                sx.lcainv, sx.ainv, sx.llainv, rows.icur.data(), fault) != 0 ||
        fault != 0)
      return -2;
    double* f = rows.F.data() + int64_t(i - 1) * neqd;
    for (int32_t c = 0; c < count; ++c) {
      const int32_t i2 = rows.rowcol[static_cast<std::size_t>(c)];
      if (i2 < 1 || i2 > ns) return -2;
      const double m = rows.rowval[static_cast<std::size_t>(i2 - 1)];
      if (m == 0.0) continue;
      const double* e2 = rows.E.data() + int64_t(i2 - 1) * neqd;
      for (int32_t a = 1; a < neqd; ++a) f[a] += m * e2[a];
    }
  }
  return 0;
}

// out := in along component j of a section (left: the records of the
// components before it; right: those after it times neqd) by the matrix of
// `loc` (the component's inverse, scaled as the row server scales it).
int32_t section_multiply_along(const BlockState& st, int32_t j, int64_t left, int64_t right,
                               const double* in, double* out, const int64_t* loc,
                               SectionWork& rows) {
  const DerivativeStructures& sx = st.sx;
  const int32_t* srow = sx.struc + int64_t(j - 1) * sx.lstruc;
  const int32_t none = 0, iclass = st.S(Word::Class, j) < 0 ? st.S(Word::Class, j) : none;
  const double zero = 0.0;
  int32_t fault = 0;
  return k7vwvp_(in, rows.rowcol.data(), right, srow, left, out, loc, srow, rows.rowval.data(), sx.x,
                 none, iclass, sx.lcainv, sx.ainv, sx.llainv, rows.icur.data(), zero, fault) != 0 ||
                 fault != 0
             ? -2
             : 0;
}

// F := rows of R^-1 R_q R^-1 E = -d(R^-1)/dq E for a parameter q of a
// half-order component j (comp cc) of structured section s.  R^-1 is
// (1 / g) times the product of the components' inverses, the half-order
// one served as c [[0, I], [I, -H]]: a parameter of H gives that factor
// c [[0, 0], [0, dH/dq]], the own scale -(dc/ds) [[0, I], [I, -H]].  The
// records' root weights (general path) multiply both sides.
int32_t form_half_order_section_rows(BlockState& st, int32_t s, const SectionParameter& par,
                                     SectionWork& rows) {
  const DerivativeRecords& rec = st.rec;
  const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
  const int32_t ns = section_word(sec, SectionWord::Rows),
                k = section_word(sec, SectionWord::FirstStruc), neqd = st.neqd,
                j = k + par.comp - 1;
  const double g = st.gamma[section_word(sec, SectionWord::ScaleParam) - 1];
  const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
  const int64_t r0 = st.start[static_cast<std::size_t>(s)];
  std::vector<double> tmp;
  try {
    tmp.assign(rows.E.size(), 0.0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // F := W^1/2 E.
  for (int32_t i = 0; i < ns; ++i) {
    const double w = wpos > 0 ? rec.x[wpos + r0 + i] : 1.0;
    for (int32_t a = 0; a < neqd; ++a) rows.F[static_cast<std::size_t>(i) * neqd + a] = w * rows.E[static_cast<std::size_t>(i) * neqd + a];
  }
  double c = 1.0, dcds = 0.0;
  if (half_order_scaling(st, j, c, dcds) != 0) return -2;
  int64_t left = 1;
  for (int32_t cc = 1; cc <= rec.nspat; ++cc) {
    const int32_t jj = k + cc - 1;
    const int64_t n = st.S(Word::Order, jj);
    const int64_t right = ns / (left * n) * neqd;
    const int64_t* inverse = st.sx.strucm + 6 * int64_t(jj - 1) + 3;
    if (jj != j || par.q == st.half_scale(j)) {
      if (section_multiply_along(st, jj, left, right, rows.F.data(), tmp.data(), inverse, rows) != 0)
        return -2;
      if (jj == j) {
        const double f = -dcds / c;  // -(dc/ds) B from c B
        for (double& v : tmp) v *= f;
      }
    } else {
      const int64_t h = n / 2;
      const std::vector<double> dH = half_order_matrix(
          st.S(Word::Class, j), st.gamma + st.S(Word::First, j) - 1, h, par.j + 1);
      std::fill(tmp.begin(), tmp.end(), 0.0);
      for (int64_t b = 0; b < left; ++b)
        for (int64_t a = 1; a <= h; ++a) {
          double* o = tmp.data() + (b * n + h + a - 1) * right;
          for (int64_t e = 1; e <= h; ++e) {
            const double v = c * dH[static_cast<std::size_t>((a - 1) * h + e - 1)];
            if (v == 0.0) continue;
            const double* in = rows.F.data() + (b * n + h + e - 1) * right;
            for (int64_t q = 0; q < right; ++q) o[q] += v * in[q];
          }
        }
    }
    std::swap(rows.F, tmp);
    left *= n;
  }
  for (int32_t i = 0; i < ns; ++i) {
    const double w = (wpos > 0 ? rec.x[wpos + r0 + i] : 1.0) / g;
    for (int32_t a = 0; a < neqd; ++a) rows.F[static_cast<std::size_t>(i) * neqd + a] *= w;
  }
  return 0;
}

// The block of one parameter of a structured section from E and F.
void add_structured_block(BlockState& st, int32_t ns, double g, const SectionParameter& par,
                          const SectionWork& rows) {
  const int32_t neqd = st.neqd;
  // The section variance: R^-1 R_g R^-1 = R^-1 / g.
  const double scale_g = par.comp == 0 ? 1.0 / g : 1.0;
  double* D = st.block(st.row_of(par.q));
  for (int32_t i = 0; i < ns; ++i) {
    const double* e = rows.E.data() + int64_t(i) * neqd - 1;
    const double* f = rows.F.data() + int64_t(i) * neqd - 1;
    for (int32_t a = 2; a <= neqd; ++a)
      for (int32_t b = 2; b <= a; ++b)
        D[pk(a, b)] += 0.5 * scale_g * (e[a] * f[b] + e[b] * f[a]);
  }
  D[0] = 1.0;
}

// The second-order terms need R F for the rows F of a structured section:
// R = g W^-1/2 (Sigma_1 (x) ... (x) Sigma_d) W^-1/2, Sigma_c the matrix whose
// inverse K_c the row server serves for component c and W the records'
// root weights (general path).  Each Sigma_c is applied along its own
// index, so no matrix of the section's order is formed: a half-order
// component from H itself, Sigma = (1 / c) [[H, I], [I, 0]] (its served
// inverse being c [[0, I], [I, -H]]); any other by solving with the
// Cholesky factor of K_c kept in its envelope (a diagonal, banded or
// sparse K_c keeps a factor of its own band).  A record of weight 0 (left
// out: the server's rows of R(A,A)^-1 are zero there) has F = 0, so R F
// on the kept records A is R(A,A) F(A), as the fit's R requires; R F on a
// left-out record meets only F = 0.
//
// The factor of one component may take at most the work of a dense factor
// of the order SecondOrderTerms::factor_order (the sum over its rows of
// their squared widths in the envelope, n (n + 1) (2n + 1) / 6 for a dense
// order n): a component beyond it leaves the sum unformed.  An envelope
// beyond the work room is the out-of-memory result, as for the other work.

}  // namespace

int32_t factor_component(BlockState& st, int32_t j, ComponentFactor& cf) {
  const DerivativeStructures& sx = st.sx;
  const int32_t* srow = sx.struc + int64_t(j - 1) * sx.lstruc;
  const int64_t n = st.S(Word::Order, j);
  cf.n = n;
  if (n < 1) return -2;
  if (st.S(Word::Half, j) == kHalfOrder) {
    double dcds = 0.0;
    if (n % 2 != 0 || half_order_scaling(st, j, cf.c, dcds) != 0 || cf.c == 0.0) return -2;
    cf.half = true;
    if (!st.fits(n * n / 4)) return -1;
    try {
      cf.H = half_order_matrix(st.S(Word::Class, j), st.gamma + st.S(Word::First, j) - 1, n / 2, 0);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return 0;
  }
  const int64_t span = residual_row_length(srow, sx.lstruc, 1);
  const int64_t wlen = residual_row_work_length(srow, sx.lstruc, 1);
  std::vector<double> rowval, work, row;
  std::vector<int32_t> rowcol, icur;
  // The row server's buffers and the envelope's offsets, live with the factor.
  const int64_t buffers = (span + 1) + (span + 2) / 2 + (wlen + 1) + (st.cursors + 1) / 2 + 2 * n;
  if (!st.fits(buffers)) return -1;
  try {
    rowval.assign(static_cast<std::size_t>(span + 1), 0.0);
    rowcol.assign(static_cast<std::size_t>(span + 1), 0);
    work.assign(static_cast<std::size_t>(wlen + 1), 0.0);
    icur.assign(static_cast<std::size_t>(st.cursors), 0);
    cf.first.assign(static_cast<std::size_t>(n), 0);
    cf.at.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int32_t count = 0;
  auto serve = [&](int64_t i) {
    int32_t fault = 0;
    const int32_t record = static_cast<int32_t>(i + 1), none = 0;
    const double one = 1.0;
    const int64_t zero = 0;
    if (k7vxxr_(record, 1, srow, sx.lstruc, WorkSpan<double>(rowval, "component row"),
                WorkSpan<int32_t>(rowcol, "component row columns"), count, none,
                WorkSpan<double>(work, "component row work"), const_cast<double*>(sx.x), one, none,
                none, sx.strucm + 6 * int64_t(j - 1), sx.lbri, zero, zero, sx.lcainv, sx.ainv,
                sx.llainv, icur.data(), fault) != 0 ||
        fault != 0)
      return false;
    for (int32_t c = 0; c < count; ++c)
      if (rowcol[static_cast<std::size_t>(c)] < 1 || rowcol[static_cast<std::size_t>(c)] > n) return false;
    return true;
  };
  // The envelope first (the first column of every row), then the factor.
  const double order = st.second_factor_order,
               limit = order * (order + 1.0) * (2.0 * order + 1.0) / 6.0;
  double cost = 0.0;
  int64_t words = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!serve(i)) return -2;
    int64_t f = i;
    for (int32_t c = 0; c < count; ++c) {
      const int64_t col = rowcol[static_cast<std::size_t>(c)] - 1;
      if (col < f && rowval[static_cast<std::size_t>(col)] != 0.0) f = col;
    }
    cf.first[static_cast<std::size_t>(i)] = f;
    cf.at[static_cast<std::size_t>(i)] = words;
    words += i - f + 1;
    cost += double(i - f + 1) * double(i - f + 1);
    if (cost > limit) return -2;
  }
  if (!st.fits(words + buffers)) return -1;
  try {
    cf.L.assign(static_cast<std::size_t>(words), 0.0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::fill(icur.begin(), icur.end(), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (!serve(i)) return -2;
    const int64_t f = cf.first[static_cast<std::size_t>(i)];
    double* li = cf.L.data() + cf.at[static_cast<std::size_t>(i)] - f;  // li[col]
    for (int32_t c = 0; c < count; ++c) {
      const int64_t col = rowcol[static_cast<std::size_t>(c)] - 1;
      if (col >= f && col <= i) li[col] = rowval[static_cast<std::size_t>(col)];
    }
    // Row i of the factor: L(i, k) for k = f .. i.
    for (int64_t k = f; k < i; ++k) {
      const int64_t fk = cf.first[static_cast<std::size_t>(k)];
      const double* lk = cf.L.data() + cf.at[static_cast<std::size_t>(k)] - fk;
      double v = li[k];
      for (int64_t m = std::max(f, fk); m < k; ++m) v -= li[m] * lk[m];
      li[k] = v / lk[k];
    }
    double d = li[i];
    for (int64_t m = f; m < i; ++m) d -= li[m] * li[m];
    if (!(d > 0.0)) return -2;
    li[i] = std::sqrt(d);
  }
  return 0;
}

void apply_component(const ComponentFactor& cf, double* v, int64_t stride, std::vector<double>& z) {
  const int64_t n = cf.n;
  auto at = [v, stride](int64_t k) -> double& { return v[k * stride]; };
  if (cf.half) {
    const int64_t h = n / 2;
    for (int64_t k = 0; k < h; ++k) {
      double t = at(h + k);
      for (int64_t e = 0; e < h; ++e) t += cf.H[static_cast<std::size_t>(k * h + e)] * at(e);
      z[static_cast<std::size_t>(k)] = t / cf.c;
    }
    for (int64_t k = 0; k < h; ++k) at(h + k) = at(k) / cf.c;
    for (int64_t k = 0; k < h; ++k) at(k) = z[static_cast<std::size_t>(k)];
    return;
  }
  // K = L L': forward, then back through the rows of L.
  for (int64_t i = 0; i < n; ++i) {
    double t = at(i);
    for (int64_t k = cf.first[static_cast<std::size_t>(i)]; k < i; ++k) t -= cf.l(i, k) * z[static_cast<std::size_t>(k)];
    z[static_cast<std::size_t>(i)] = t / cf.l(i, i);
  }
  for (int64_t i = n - 1; i >= 0; --i) {
    const double y = z[static_cast<std::size_t>(i)] / cf.l(i, i);
    z[static_cast<std::size_t>(i)] = y;
    for (int64_t k = cf.first[static_cast<std::size_t>(i)]; k < i; ++k) z[static_cast<std::size_t>(k)] -= cf.l(i, k) * y;
  }
  for (int64_t i = 0; i < n; ++i) at(i) = z[static_cast<std::size_t>(i)];
}

namespace {

// RF := R F over the ns records of section s (F by records, neqd values
// each from column 1; column 0 not used).
void section_times_residual(const BlockState& st, int32_t s, int32_t ns,
                            const std::vector<ComponentFactor>& factors,
                            const std::vector<double>& F, std::vector<double>& RF) {
  const DerivativeRecords& rec = st.rec;
  const int32_t neqd = st.neqd;
  const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
  const double g = st.gamma[section_word(sec, SectionWord::ScaleParam) - 1];
  const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
  const int64_t r0 = st.start[static_cast<std::size_t>(s)];
  auto inverse_root = [&](int32_t i) {
    if (wpos <= 0) return 1.0;
    const double r = rec.x[wpos + r0 + i];
    return r != 0.0 ? 1.0 / r : 0.0;
  };
  RF = F;
  for (int32_t i = 0; i < ns; ++i) {
    const double w = inverse_root(i);
    for (int32_t a = 0; a < neqd; ++a) RF[static_cast<std::size_t>(i) * neqd + a] *= w;
  }
  int64_t left = 1, zn = 1;
  for (const ComponentFactor& cf : factors) zn = std::max(zn, cf.n);
  std::vector<double> z(static_cast<std::size_t>(zn));
  for (const ComponentFactor& cf : factors) {
    const int64_t n = cf.n, right = ns / (left * n) * neqd;
    for (int64_t b = 0; b < left; ++b)
      for (int64_t q = 0; q < right; ++q) {
        if (q % neqd == 0) continue;  // column 0
        apply_component(cf, RF.data() + b * n * right + q, right, z);
      }
    left *= n;
  }
  for (int32_t i = 0; i < ns; ++i) {
    const double w = g * inverse_root(i);
    for (int32_t a = 0; a < neqd; ++a) RF[static_cast<std::size_t>(i) * neqd + a] *= w;
  }
}

int32_t add_structured_section(BlockState& st, int32_t s) {
  const DerivativeStructures& sx = st.sx;
  const int32_t* sec = &section_word(st.rec.nrsect, s, SectionWord::Rows);
  const int32_t ns = section_word(sec, SectionWord::Rows),
                p = section_word(sec, SectionWord::ScaleParam),
                k = section_word(sec, SectionWord::FirstStruc);
  const double g = st.gamma[p - 1];
  const std::vector<SectionParameter> pars = structured_section_parameters(st, s);
  if (pars.empty()) return 0;  // nothing of the section moves
  const int32_t* srow = sx.struc + int64_t(k - 1) * sx.lstruc;
  const int64_t span = residual_row_length(srow, sx.lstruc, st.rec.nspat);
  const int64_t wlen = residual_row_work_length(srow, sx.lstruc, st.rec.nspat);
  SectionWork rows;
  int32_t rc = allocate_section_work(st, ns, span + 1, span + 1, wlen + 1, 0, rows);
  if (rc != 0) return rc;
  if ((rc = fill_section_rows(st, s, ns, rows, false)) != 0) return rc;
  // The second-order terms: F_i = R^-1 R_i R^-1 E and R F_i by parameter,
  // R applied component by component.
  bool keep = st.keep_second && st.second_ai != nullptr && !st.second_short;
  // The factors and the copies of F and R F live together until the
  // section's pieces are kept: each counts against the work room while the
  // section is formed.
  HeldWhileFormed local{st};
  std::vector<ComponentFactor> factors;
  std::vector<int32_t> prow;
  std::vector<std::vector<double>> F, RF;
  if (keep) {
    try {
      factors.resize(static_cast<std::size_t>(st.rec.nspat));
    } catch (const std::bad_alloc&) {
      st.second_short = true;
    }
    for (int32_t cc = 1; cc <= st.rec.nspat && !st.second_short; ++cc) {
      ComponentFactor& cf = factors[static_cast<std::size_t>(cc - 1)];
      const int32_t frc = factor_component(st, k + cc - 1, cf);
      local.add(cf.words());
      if (frc == -1) st.second_short = true;
      if (frc != 0) {
        keep = false;
        break;
      }
    }
    if (st.second_short) keep = false;
  }
  if (st.keep_second && !keep) st.second_unformed = true;
  for (const SectionParameter& par : pars) {
    const bool half = par.comp >= 1 && st.S(Word::Half, k + par.comp - 1) == kHalfOrder;
    if ((rc = half ? form_half_order_section_rows(st, s, par, rows)
                   : form_structured_rows(st, s, par, rows)) != 0)
      return rc;
    add_structured_block(st, ns, g, par, rows);
    if (!keep) continue;
    if (!st.fits(2 * int64_t(ns) * st.neqd)) {
      st.second_short = true;
      keep = false;
      continue;
    }
    local.add(2 * int64_t(ns) * st.neqd);
    try {
      prow.push_back(st.row_of(par.q));
      F.push_back(rows.F);
      RF.emplace_back();
      if (par.comp == 0) {
        // R_g = R / g: F = R^-1 E / g, R F = E / g.
        for (double& v : F.back()) v /= g;
        RF.back() = rows.E;
        for (double& v : RF.back()) v /= g;
      } else {
        section_times_residual(st, s, ns, factors, F.back(), RF.back());
      }
    } catch (const std::bad_alloc&) {
      st.second_short = true;
      keep = false;
    }
  }
  if (keep) st.keep_section_pieces(st.start[static_cast<std::size_t>(s)], ns, prow, F, RF);
  return 0;
}

// D(a, b) += c (x(a) y(b) + y(a) x(b)) / 2 over the packed triangle (x, y
// from column 1).
void add_symmetric(const BlockState& st, double* D, const double* x, const double* y, double c) {
  for (int32_t a = 2; a <= st.neqd; ++a)
    for (int32_t b = 2; b <= a; ++b)
      D[pk(a, b)] += 0.5 * c * (x[a - 1] * y[b - 1] + y[a - 1] * x[b - 1]);
}

// F := G_u E_u unit by unit, G_u the trait rows of the unit's inverse for
// its missing-trait pattern (from the row server, one trait at a time).
// With `served`, the unit blocks as served are kept there (nunits blocks of
// t x t by rows).
int32_t form_multitrait_rows(BlockState& st, int32_t s, SectionWork& rows,
                             std::vector<double>* served = nullptr) {
  const DerivativeStructures& sx = st.sx;
  const DerivativeRecords& rec = st.rec;
  const int32_t t = rec.ntrt, neqd = st.neqd;
  const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
  const int32_t ns = section_word(sec, SectionWord::Rows),
                k = section_word(sec, SectionWord::FirstStruc), nunits = ns / t;
  const int64_t r0 = st.start[static_cast<std::size_t>(s)];
  const std::vector<char>& seen = rows.seen;
  const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
  const int32_t* secpat = rec.patno + r0 / t;
  for (int32_t trait = 1; trait <= t; ++trait) {
    int32_t fault = 0;
    if (k7vxxm_(WorkSpan<double>(rows.rowval, "trait rows"), WorkSpan<int32_t>(rows.rowcol, "trait columns"),
                trait, nunits, t, 0, rec.patterns, secpat, sx.struc + int64_t(k - 1) * sx.lstruc,
                const_cast<double*>(sx.x), wpos, r0, sx.lcainv, sx.ainv, sx.llainv,
                rows.icur.data(), fault) != 0 ||
        fault != 0)
      return -2;
    if (served != nullptr)
      for (int64_t u = 0; u < nunits; ++u)
        for (int32_t t2 = 0; t2 < t; ++t2)
          (*served)[static_cast<std::size_t>((u * t + trait - 1) * t + t2)] =
              rows.rowval[static_cast<std::size_t>(u * t + t2)];
    for (int32_t u = 1; u <= nunits; ++u) {
      const int64_t r = int64_t(u - 1) * t + trait;  // the record of the trait
      if (!seen[static_cast<std::size_t>(r - 1)]) continue;
      double* fr = rows.F.data() + (r - 1) * neqd;
      for (int32_t t2 = 1; t2 <= t; ++t2) {
        const double m = rows.rowval[static_cast<std::size_t>((u - 1) * t + t2 - 1)];
        const int64_t r2 = int64_t(u - 1) * t + t2;
        if (m == 0.0 || !seen[static_cast<std::size_t>(r2 - 1)]) continue;
        const double* e2 = rows.E.data() + (r2 - 1) * neqd;
        for (int32_t a = 1; a < neqd; ++a) fr[a] += m * e2[a];
      }
    }
  }
  return 0;
}

// Moves (ti, ui) to the element of the trait matrix's parameter m (from
// (1, 1) at m = 1): by rows of the lower triangle (unstructured) or along
// the diagonal.
void next_trait_element(int32_t cls, int32_t m, int32_t& ti, int32_t& ui) {
  if (cls == Class::Unstructured && m > 1) {
    if (ui < ti) ++ui; else { ++ti; ui = 1; }
  }
  if (cls == Class::Diagonal) ti = ui = m;
}

// The blocks of the trait matrix's parameters: Sigma_q = e_i e_j' + e_j e_i'
// (or e_i e_i') for its element q = (i, j), packed by rows (unstructured)
// or the diagonal.
void add_trait_matrix_blocks(BlockState& st, int32_t s, double f, const SectionWork& rows) {
  const int32_t t = st.rec.ntrt, neqd = st.neqd;
  const int32_t* sec = &section_word(st.rec.nrsect, s, SectionWord::Rows);
  const int32_t nunits = section_word(sec, SectionWord::Rows) / t;
  const int32_t tk =
      mv_trait_structure(st.sx.struc, st.sx.lstruc, st.sx.nstruc,
                         section_word(sec, SectionWord::FirstStruc), st.rec.nspat, t);
  const int32_t cls = st.S(Word::Class, tk);
  int32_t ti = 1, ui = 1;
  for (int32_t m = 1; m <= st.S(Word::Params, tk); ++m) {
    next_trait_element(cls, m, ti, ui);
    const int32_t q = st.S(Word::First, tk) + m - 1;
    if (st.row_of(q) < 1 || st.row_of(q) > st.nwv || !st.moves(q)) continue;
    double* D = st.block(st.row_of(q));
    for (int32_t u = 0; u < nunits; ++u) {
      const double* fi = rows.F.data() + (int64_t(u) * t + ti - 1) * neqd;
      const double* fu = rows.F.data() + (int64_t(u) * t + ui - 1) * neqd;
      add_symmetric(st, D, fi, fu, ti == ui ? f : 2.0 * f);
    }
    D[0] = 1.0;
  }
}

// The second-order terms of a section of several traits.  With P_u the
// unit's served inverse block (W^1/2 G_u W^1/2, W the root weights),
// R^-1 = f P_u and F_u = G_u W^1/2 E_u (the rows F as the blocks leave them):
// an element q of Sigma has F_q = f W^1/2 G_u y_q = f P_u W^-1/2 y_q with
// y_q = Sigma_q F_u, and R F_q = W^-1/2 y_q on the unit's observed records,
// so that F_i' R F_j = f y_i' G_u y_j; the section variance has
// F_g = f W^1/2 F_u / g and R F_g = E / g.
void keep_multitrait_pieces(BlockState& st, int32_t s, double f, const SectionWork& rows,
                            const std::vector<double>& served) {
  const DerivativeRecords& rec = st.rec;
  const int32_t t = rec.ntrt, neqd = st.neqd;
  const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
  const int32_t ns = section_word(sec, SectionWord::Rows),
                p = section_word(sec, SectionWord::ScaleParam),
                k = section_word(sec, SectionWord::FirstStruc), nunits = ns / t;
  const double g = st.gamma[p - 1];
  const int64_t r0 = st.start[static_cast<std::size_t>(s)];
  const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
  auto root = [&](int64_t i) { return wpos > 0 ? rec.x[wpos + r0 + i] : 1.0; };
  auto inverse_root = [&](int64_t i) {
    const double r = root(i);
    return rows.seen[static_cast<std::size_t>(i)] && r != 0.0 ? 1.0 / r : 0.0;
  };
  const int32_t tk = mv_trait_structure(st.sx.struc, st.sx.lstruc, st.sx.nstruc, k, rec.nspat, t);
  const int32_t cls = st.S(Word::Class, tk);
  struct Element {
    int32_t row, ti, ui;  // ui = 0: the section variance
  };
  std::vector<Element> els;
  if (section_variance_moves(st, p, g)) els.push_back({st.row_of(p), 0, 0});
  int32_t ti = 1, ui = 1;
  for (int32_t m = 1; m <= st.S(Word::Params, tk); ++m) {
    next_trait_element(cls, m, ti, ui);
    const int32_t q = st.S(Word::First, tk) + m - 1;
    if (st.row_of(q) >= 1 && st.row_of(q) <= st.nwv && st.moves(q)) els.push_back({st.row_of(q), ti, ui});
  }
  if (els.empty()) return;
  // The F and R F copies of every element and the trait rows of one unit.
  if (!st.fits(2 * int64_t(els.size()) * ns * neqd + int64_t(t) * neqd)) {
    st.second_short = true;
    return;
  }
  std::vector<int32_t> prow;
  std::vector<std::vector<double>> F, RF;
  std::vector<double> y;
  try {
    y.assign(static_cast<std::size_t>(t) * neqd, 0.0);
    for (const Element& el : els) {
      prow.push_back(el.row);
      F.emplace_back(static_cast<std::size_t>(ns) * neqd, 0.0);
      RF.emplace_back(static_cast<std::size_t>(ns) * neqd, 0.0);
    }
  } catch (const std::bad_alloc&) {
    st.second_short = true;
    return;
  }
  for (std::size_t e = 0; e < els.size(); ++e) {
    const Element& el = els[e];
    double* Fe = F[e].data();
    double* Re = RF[e].data();
    for (int64_t u = 0; u < nunits; ++u) {
      const int64_t i0 = u * t;  // the unit's first record (from 0)
      if (el.ui == 0) {
        for (int32_t a = 0; a < t; ++a) {
          if (!rows.seen[static_cast<std::size_t>(i0 + a)]) continue;
          const double c = f * root(i0 + a) / g;
          for (int32_t b = 1; b < neqd; ++b) {
            Fe[(i0 + a) * neqd + b] = c * rows.F[static_cast<std::size_t>((i0 + a) * neqd + b)];
            Re[(i0 + a) * neqd + b] = rows.E[static_cast<std::size_t>((i0 + a) * neqd + b)] / g;
          }
        }
        continue;
      }
      // y = Sigma_q F_u, then W^-1/2 y.
      std::fill(y.begin(), y.end(), 0.0);
      const double* fi = rows.F.data() + (i0 + el.ti - 1) * neqd;
      const double* fu = rows.F.data() + (i0 + el.ui - 1) * neqd;
      for (int32_t b = 1; b < neqd; ++b) {
        y[static_cast<std::size_t>((el.ti - 1) * neqd + b)] += fu[b];
        if (el.ti != el.ui) y[static_cast<std::size_t>((el.ui - 1) * neqd + b)] += fi[b];
      }
      for (int32_t a = 0; a < t; ++a) {
        const double w = inverse_root(i0 + a);
        for (int32_t b = 1; b < neqd; ++b) {
          y[static_cast<std::size_t>(a * neqd + b)] *= w;
          Re[(i0 + a) * neqd + b] = y[static_cast<std::size_t>(a * neqd + b)];
        }
      }
      for (int32_t a = 0; a < t; ++a) {
        if (!rows.seen[static_cast<std::size_t>(i0 + a)]) continue;
        double* fr = Fe + (i0 + a) * neqd;
        for (int32_t c = 0; c < t; ++c) {
          const double v = f * served[static_cast<std::size_t>((i0 + a) * t + c)];
          if (v == 0.0) continue;
          for (int32_t b = 1; b < neqd; ++b) fr[b] += v * y[static_cast<std::size_t>(c * neqd + b)];
        }
      }
    }
  }
  st.keep_section_pieces(r0, ns, prow, F, RF);
}

int32_t add_multitrait_section(BlockState& st, int32_t s) {
  const DerivativeRecords& rec = st.rec;
  const int32_t neqd = st.neqd;
  const int32_t* sec = &section_word(rec.nrsect, s, SectionWord::Rows);
  const int32_t ns = section_word(sec, SectionWord::Rows),
                p = section_word(sec, SectionWord::ScaleParam),
                k = section_word(sec, SectionWord::FirstStruc);
  // The units' own (held) scale u divides R^-1 as the section variance does.
  const double g = st.gamma[p - 1],
               f = (g == 1.0 ? 1.0 : 1.0 / g) /
                   (st.S(Word::Params, k) == 1 ? st.gamma[st.S(Word::First, k) - 1] : 1.0);
  const bool keep = st.keep_second && st.second_ai != nullptr && !st.second_short;
  SectionWork rows;
  int32_t rc = allocate_section_work(st, ns, int64_t(ns) + 1, int64_t(st.rec.ntrt) + 1, 0, ns, rows);
  if (rc != 0) return rc;
  if ((rc = fill_section_rows(st, s, ns, rows, true)) != 0) return rc;
  // The unit blocks as served, for the second-order terms.
  std::vector<double> served;
  if (keep) {
    if (!st.fits(int64_t(ns) * st.rec.ntrt)) {
      st.second_short = true;
    } else {
      try {
        served.assign(static_cast<std::size_t>(ns) * st.rec.ntrt, 0.0);
      } catch (const std::bad_alloc&) {
        st.second_short = true;
      }
    }
  }
  if ((rc = form_multitrait_rows(st, s, rows, served.empty() ? nullptr : &served)) != 0) return rc;
  if (section_variance_moves(st, p, g)) {
    double* D = st.block(st.row_of(p));
    for (int32_t i = 0; i < ns; ++i)
      add_symmetric(st, D, rows.E.data() + int64_t(i) * neqd, rows.F.data() + int64_t(i) * neqd, f / g);
    D[0] = 1.0;
  }
  // Record weights: R_u = W^-1/2 Sigma W^-1/2 over the unit's records, so
  // R^-1 R_q R^-1 = W^1/2 G_u Sigma_q G_u W^1/2 and F takes the root
  // weights out again.
  const int64_t wpos = s >= rec.general_from ? rec.wroot : 0;
  if (wpos > 0)
    for (int32_t i = 1; i <= ns; ++i) {
      const double r = rec.x[wpos + st.start[static_cast<std::size_t>(s)] + i - 1];
      double* fr = rows.F.data() + int64_t(i - 1) * neqd;
      for (int32_t a = 0; a < neqd; ++a) fr[a] = r != 0.0 ? fr[a] / r : 0.0;
    }
  add_trait_matrix_blocks(st, s, f, rows);
  if (!served.empty()) keep_multitrait_pieces(st, s, f, rows, served);
  return 0;
}

}  // namespace

// Residual sections of variance g (record weight w): the data part holds
// (w / g) x x' per record, so D = sum over the section's records of
// (w / g^2) e e' with e = x_d - sum over sparse e of x_e Y_e the record's
// row with the sparse equations eliminated.
void add_plain_section_blocks(BlockState& st) {
  if (st.sections.empty()) return;
  const DerivativeRecords& rec = st.rec;
  const int32_t neqd = st.neqd;
  std::vector<double> e(static_cast<std::size_t>(neqd) + 1);
  const bool keep = st.keep_second && st.second_ai != nullptr;
  std::vector<std::vector<double>> piece(1), rpiece(1);
  if (keep) {
    piece[0].assign(static_cast<std::size_t>(neqd), 0.0);
    rpiece[0].assign(static_cast<std::size_t>(neqd), 0.0);
  }
  for (int32_t s : st.sections) {
    const int32_t p = section_word(rec.nrsect, s, SectionWord::ScaleParam), r = st.row_of(p);
    const double g = st.gamma[p - 1];
    const std::vector<int32_t> prow{r};
    double* D = st.block(r);
    for (int64_t row = st.start[static_cast<std::size_t>(s)] + 1;
         row <= st.start[static_cast<std::size_t>(s + 1)] && row <= rec.nrow; ++row) {
      const int64_t position = int64_t(rec.keyd[row - 1]) + 1;
      if (rec.yxz[position - 1] == rec.dpmv) continue;
      const double w = rec.weights != nullptr ? rec.weights[row - 1] : 1.0;
      if (w == 0.0) continue;
      std::fill(e.begin(), e.end(), 0.0);
      st.add_eliminated_row(row, e.data());
      const double f = w / (g * g);
      for (int32_t a = 2; a <= neqd; ++a) {
        const double ea = f * e[static_cast<std::size_t>(a)];
        if (ea == 0.0) continue;
        for (int32_t b = 2; b <= a; ++b) D[pk(a, b)] += ea * e[static_cast<std::size_t>(b)];
      }
      // Second-order terms: R = g / w on the record, so F = (w / g^2) e and
      // R F = e / g.
      if (keep) {
        for (int32_t a = 2; a <= neqd; ++a) {
          piece[0][static_cast<std::size_t>(a - 1)] = f * e[static_cast<std::size_t>(a)];
          rpiece[0][static_cast<std::size_t>(a - 1)] = e[static_cast<std::size_t>(a)] / g;
        }
        st.keep_section_pieces(row - 1, 1, prow, piece, rpiece);
      }
    }
    D[0] = 1.0;
  }
}

// Structured residual sections (single trait): R = g Sigma_1 (x) ... with
// the section's rows of the data part formed from rows of R^-1 (times the
// records' root weights on the general path).  With E the section's
// records with the sparse equations eliminated, D_q = E' R^-1 R_q R^-1 E
// for a parameter q of a component (the row server's derivative rows)
// and D_g = E' R^-1 E / g for the section variance g unless it is the
// residual scale.
int32_t add_structured_section_blocks(BlockState& st) {
  for (int32_t s : st.structured) {
    const int32_t rc = add_structured_section(st, s);
    if (rc != 0) return rc;
  }
  return 0;
}

// Sections of several traits: R^-1 of unit u is f G_u, G_u the inverse of
// the trait matrix Sigma over the unit's observed traits (zero rows and
// columns for the others) and f = 1 / g for a section variance g other
// than 1.  With F_u = G_u E_u, D_q = f sum_u F_u' Sigma_q F_u for an
// element q of Sigma (Sigma_q = e_i e_j' + e_j e_i', or e_i e_i') and
// D_g = (f / g) sum_u E_u' F_u for the section variance.
int32_t add_multitrait_section_blocks(BlockState& st) {
  for (int32_t s : st.multitrait) {
    const int32_t rc = add_multitrait_section(st, s);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace derivative_blocks

// Working variates of direct-product terms: for every parameter theta of a
// structure j of V = V_s (x) ... (x) V_s+d-1 the coefficients
// (I (x) dV_j/dtheta V_j^-1 (x) I) v are formed one structure at a time and
// inserted into the coefficient lists of the term's equations.  A block of
// nlev values is read, for structure j, as a three-index array
// (right, n_j, left), first index fastest.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "services/services.h"
#include "structures/structures.h"

namespace {

// The block (right, n, left) viewed by its three 1-based indices.
struct Block {
  double* v;
  int64_t right, n;
  double& operator()(int64_t a, int64_t t, int64_t b) const {
    return v[(b - 1) * n * right + (t - 1) * right + a - 1];
  }
};

}  // namespace

int32_t k7vwvp_(const double* U, int32_t* cols, const int64_t& right, const int32_t* structure,
                const int64_t& left, double* out, const int64_t* locator,
                const int32_t* structure2, double* rowbuf, const double* x, const int32_t& ivsel,
                const int32_t& iclass, const int32_t* lcainv, const double* ainv,
                const int32_t* llainv, int32_t* iwork, const double& diag, int32_t& ifault) {
  const int32_t n = structure[0];
  const int64_t total = right * n * left;
  if (locator[0] == 0 && iclass >= 0) {
    const double s = x[locator[2] - 1];
    for (int64_t k = 0; k < total; ++k) out[k] = U[k] * s;
    return 0;
  }
  std::fill(out, out + total, 0.0);
  const Block in{const_cast<double*>(U), right, n}, o{out, right, n};
  const int32_t sel = std::max(ivsel, 0);
  for (int32_t R = 1; R <= n; ++R) {
    std::fill(rowbuf, rowbuf + n, 0.0);
    int32_t ncol = 0, irow = R - 1;
    if (k7vvrw_(rowbuf, cols, ncol, irow, n, locator, structure2, x, sel, iclass, lcainv, ainv,
                llainv, iwork, ifault) != 0)
      return 1;
    if (rowbuf[R - 1] == 0.0) rowbuf[R - 1] = diag;
    for (int32_t q = 0; q < ncol; ++q) {
      const int32_t c = cols[q];
      const double m = rowbuf[c - 1];
      if (m == 0.0) continue;
      for (int64_t b = 1; b <= left; ++b)
        for (int64_t a = 1; a <= right; ++a) o(a, R, b) += m * in(a, c, b);
    }
  }
  return 0;
}

void k7vwvfr_(double* V, const int64_t& b, const int64_t& a, const int64_t& count,
              const int64_t& c) {
  for (int64_t blk = 0; blk < count; ++blk)
    for (int64_t t = a - c + 1; t <= a; ++t)
      std::fill(V + blk * a * b + (t - 1) * b, V + blk * a * b + t * b, 0.0);
}

int32_t k7vwvu_(WvCell* pool, const int32_t& W, int32_t& used, const int32_t& capacity,
                const int32_t& firstcolumn, const int64_t& right, const int64_t& n,
                const int64_t& left, double* work, const int32_t& cls, const int32_t* /*wvmap*/,
                const int32_t* /*rgmstr*/, const double* x, const int64_t& matrixposition,
                double* /*vscratch*/, const int32_t& halfflag, int32_t& ifault) {
  const Block w{work, right, n};
  const int64_t batch = right * left;
  auto room = [&](int64_t k) { return static_cast<int64_t>(used) + k > capacity; };
  auto head = [&](int64_t a, int64_t t, int64_t b) {
    return static_cast<int32_t>(W + (b - 1) * n * right + (t - 1) * right + a);
  };
  auto insert = [&](int64_t a, int64_t t, int64_t b, int32_t col, double v) {
    if (v == 0.0) return;
    int32_t cursor = 0;
    k7vwvs_(pool, used, cursor, capacity, head(a, t, b), col, v);
  };
  // Half order: the second half of the index carries H.  A random term's
  // coefficients stay there, negated (they enter its auxiliary equations'
  // own rows); a residual's go to the records of the first half, dH times
  // the auxiliary records' residuals, the records' dR R^-1 e.
  int64_t h = 0, to = 0;
  if (halfflag != 0) {
    h = n / 2;
    if (halfflag == 2)
      to = h;
    else
      for (int64_t k = 0; k < right * n * left; ++k) work[k] = -work[k];
  }
  int32_t col = firstcolumn;
  if (cls == Class::Diagonal || cls <= Class::Identity) {
    for (int64_t t = h + 1; t <= n; ++t, ++col) {
      if (room(batch)) return k7vflt_(ifault, 6);
      for (int64_t b = 1; b <= left; ++b)
        for (int64_t a = 1; a <= right; ++a) insert(a, t - to, b, col, w(a, t, b));
    }
  } else if (cls == Class::Unstructured) {
    for (int64_t t = h + 1; t <= n; ++t) {
      for (int64_t u = h + 1; u < t; ++u, ++col) {
        if (room(2 * batch)) return k7vflt_(ifault, 6);
        for (int64_t b = 1; b <= left; ++b)
          for (int64_t a = 1; a <= right; ++a) {
            insert(a, u - to, b, col, w(a, t, b));
            insert(a, t - to, b, col, w(a, u, b));
          }
      }
      if (room(batch)) return k7vflt_(ifault, 6);
      for (int64_t b = 1; b <= left; ++b)
        for (int64_t a = 1; a <= right; ++a) insert(a, t - to, b, col, w(a, t, b));
      ++col;
    }
  } else if (cls == Class::Ldl && halfflag != 0) {
    // H = L D L' of order m held factored (packed lower by rows): d_r gets
    // (l_r l_r') w, l_ir gets d_r (e_i l_r' + l_r e_i') w.
    const int64_t m = n - h;
    const double* F = x + matrixposition - 1;
    auto L = [&](int64_t i, int64_t r) {
      return i == r ? 1.0 : (i > r ? F[i * (i - 1) / 2 + r - 1] : 0.0);
    };
    auto D = [&](int64_t r) { return F[r * (r + 1) / 2 - 1]; };
    for (int64_t r = 1; r <= m; ++r) {
      const int32_t cd = firstcolumn - 1 + static_cast<int32_t>(r * (r + 1) / 2);
      if (room(batch)) return k7vflt_(ifault, 6);
      for (int64_t b = 1; b <= left; ++b)
        for (int64_t a = 1; a <= right; ++a) {
          double lw = 0.0;
          for (int64_t k = r; k <= m; ++k) lw += L(k, r) * w(a, h + k, b);
          for (int64_t i = r; i <= m; ++i) insert(a, h + i - to, b, cd, L(i, r) * lw);
        }
      for (int64_t i = r + 1; i <= m; ++i) {
        const int32_t cl = firstcolumn - 1 + static_cast<int32_t>(i * (i - 1) / 2 + r);
        if (room(2 * batch)) return k7vflt_(ifault, 6);
        for (int64_t b = 1; b <= left; ++b)
          for (int64_t a = 1; a <= right; ++a) {
            double lw = 0.0;
            for (int64_t k = r; k <= m; ++k) lw += L(k, r) * w(a, h + k, b);
            const double wi = w(a, h + i, b), dr = D(r);
            insert(a, h + i - to, b, cl, dr * lw);
            for (int64_t k = r; k <= m; ++k) insert(a, h + k - to, b, cl, dr * L(k, r) * wi);
          }
      }
    }
  }
  if (used >= capacity) return k7vflt_(ifault, 6);
  return 0;
}

namespace {

// The arguments of k7vwvr_ that its steps use.
struct ProductCall {
  WvCell* pool;
  int32_t W;
  int32_t& used;
  int32_t capacity;
  int64_t nlev;
  int32_t s;
  const double* v;
  const int64_t* lbri;
  const int64_t* strucm;
  const int32_t* wvmap;
  const int32_t* rgmstr;
  int32_t d;
  const int32_t* struc;
  int32_t lstruc, nstruc;
  const double* x;
  double* rowbuf;
  double* work;
  double* vscratch;
  int32_t* iscratch;
  const int32_t* lcainv;
  const double* ainv;
  const int32_t* llainv;
  int32_t* iwork;
  int32_t& ifault;
  bool residual;  // a block of records of a residual section

  const int32_t* row(int32_t j) const { return struc + static_cast<int64_t>(j - 1) * lstruc; }
  int32_t S(Word w, int32_t j) const { return word(row(j), w); }
  const int64_t* inv(int32_t j) const { return strucm + 6 * static_cast<int64_t>(j - 1) + 3; }
  int32_t last() const { return s + d - 1; }
  // out = (I (x) M (x) I) in along structure k's index (left and right
  // sizes kl and kr), M by the locator: false after a fault.
  bool along(const double* in, int32_t k, int64_t kr, int64_t kl, double* out,
             const int64_t* locator, int32_t sel, double identity) const {
    const int32_t none = 0;
    return k7vwvp_(in, iscratch, kr, row(k), kl, out, locator, row(k), rowbuf, x, sel, none,
                   lcainv, ainv, llainv, iwork, identity, ifault) == 0;
  }
};

// Structure j of the product, with the sizes of the indices left and right
// of its own.
struct Factor {
  int32_t j;
  int64_t nj, left, right;
  int32_t cls;
  bool half;  // of half order (S(15) = 2)
};

// Units of t records (trait fastest): work = R_u^-1 v unit by unit with the
// inverse of the unit's missing-trait pattern, then the coefficients of the
// trait structure's parameters as for an unstructured matrix.
int32_t multivariate_patterns(ProductCall& c, int32_t t, const int64_t* patterns,
                              const int32_t* patno) {
  const int32_t tr = mv_trait_structure(c.struc, c.lstruc, c.nstruc, c.s, c.d, t);
  if (t < 1 || tr == 0 || c.S(Word::First, tr) == 0 || patterns == nullptr || patno == nullptr) {
    static const char text[] =
        "Multivariate residual: the trait structure of the section has no parameters";
    k7verror_(text, 3, static_cast<int>(sizeof text - 1));
    return k7vflt_(c.ifault, 2111);
  }
  double* work = c.work;
  double* vscratch = c.vscratch;
  const int64_t q = c.nlev / t;
  std::fill(work, work + c.nlev, 0.0);
  const int32_t units = static_cast<int32_t>(q), zero = 0;
  const int64_t nowt = 0;
  for (int32_t r = 1; r <= t; ++r) {
    // The caller's scratch holds a row of the block's records: units x t.
    const int64_t block = q * t;
    if (k7vxxm_(WorkSpan<double>(vscratch, block, "trait rows of a block"),
                WorkSpan<int32_t>(c.iscratch, block, "trait row columns"), r, units, t, zero,
                patterns, patno, c.row(tr), const_cast<double*>(c.x), nowt, nowt, c.lcainv,
                c.ainv, c.llainv, c.iwork, c.ifault) != 0)
      return 1;
    for (int64_t u = 0; u < q; ++u) {
      double sum = 0.0;
      for (int32_t b = 0; b < t; ++b) sum += vscratch[u * t + b] * c.v[u * t + b];
      work[u * t + r - 1] = sum;
    }
  }
  const int32_t first = c.wvmap[2 * (c.S(Word::First, tr) - 1)];
  if (first <= 0) return 0;
  const int64_t one = 1, n = t, pos = 0;
  const int32_t us = 9, nohalf = 0;
  return k7vwvu_(c.pool, c.W, c.used, c.capacity, first, one, n, q, work, us, c.wvmap, c.rgmstr,
                 c.x, pos, vscratch, nohalf, c.ifault);
}

// Inverse step: work = (I (x) V_j^-1 (x) I) v, along a neighbour's index
// for a half-order structure; then the factor rows of an extended
// factor-analytic index cleared (they carry no effects).  False after a
// fault.
bool inverse_step(ProductCall& c, const Factor& f) {
  const int32_t s = c.s, j = f.j, last = c.last();
  if (!f.half) {
    if (!c.along(c.v, j, f.right, f.left, c.work, c.inv(j), 0, 1.0)) return false;
  } else if (c.residual) {
    // dR R^-1 = I (x) dG G^-1 (x) I: with G^-1 = [[0, I], [I, -H]] the
    // records' part of G^-1 e is the auxiliary records' residuals, whatever
    // the other structures.
    std::copy(c.v, c.v + c.nlev, c.work);
  } else {
    const int32_t g = j != s ? j - 1 : j + 1;
    const bool plain =
        c.d == 1 || c.S(Word::Class, g) == Class::Identity || c.S(Word::Half, g) == kHalfOrder;
    if (plain) {
      std::copy(c.v, c.v + c.nlev, c.work);
    } else {
      const int64_t ng = c.S(Word::Order, g);
      const int64_t gl = g < j ? f.left / ng : f.left * f.nj;
      const int64_t gr = c.nlev / (gl * ng);
      if (!c.along(c.v, g, gr, gl, c.work, c.inv(g), 0, 1.0)) return false;
    }
  }
  if (c.S(Word::Class, s) == Class::Xfa) {
    const int64_t nf = c.S(Word::Order, s);
    k7vwvfr_(c.work, c.nlev / nf, nf, 1, c.S(Word::Factors, s));
  }
  if (c.S(Word::Class, last) == Class::Xfa) {
    const int64_t nf = c.S(Word::Order, last);
    k7vwvfr_(c.work, 1, nf, c.nlev / nf, c.S(Word::Factors, last));
  }
  return true;
}

// With one other structure hs of the term of half order, the term's
// equations hold the effects u (first half of hs's index) and the
// auxiliary effects a, with the inverse [[0, I], [I, -H]] (x) V_o^-1 (V_o
// the other structures).  The coefficients x = (dV/dtheta V^-1) u of the
// effects are then handed over as -G^-1 (x; 0): nothing on the effects and
// -(V_o^-1 x) on their auxiliary partners, the form the half-order
// structure's own parameters take.  vscratch := that, from x in vscratch.
bool shift_to_partners(ProductCall& c, int32_t hs, std::vector<double>& shifted) {
  const int32_t s = c.s, last = c.last();
  const int64_t nlev = c.nlev;
  double* vscratch = c.vscratch;
  int64_t kl = 1, kr = nlev;
  for (int32_t k = s; k <= last; ++k) {
    const int64_t nk = c.S(Word::Order, k);
    kr /= nk;
    if (k != hs) {
      if (!c.along(vscratch, k, kr, kl, shifted.data(), c.inv(k), 0, 1.0)) return false;
      std::copy(shifted.begin(), shifted.end(), vscratch);
    }
    kl *= nk;
  }
  int64_t hl = 1;
  for (int32_t k = s; k < hs; ++k) hl *= c.S(Word::Order, k);
  const int64_t nh = c.S(Word::Order, hs), hr = nlev / (hl * nh), h = nh / 2;
  const Block b{vscratch, hr, nh};
  for (int64_t col = 1; col <= hl; ++col)
    for (int64_t t = 1; t <= h; ++t)
      for (int64_t a = 1; a <= hr; ++a) {
        b(a, h + t, col) = -b(a, t, col);
        b(a, t, col) = 0.0;
      }
  return true;
}

// General form: one derivative product per parameter of structure j (first
// parameter p), each inserted at its own working-variate column.  Non-zero
// after a fault.
int32_t general_form(ProductCall& c, const Factor& f, int32_t p) {
  const int32_t s = c.s, j = f.j, last = c.last();
  const int64_t nlev = c.nlev;
  for (int64_t k = 0; k < nlev; ++k)
    if (std::fabs(c.work[k]) < 1e-10) c.work[k] = 0.0;
  int32_t hs = 0, nhalf = 0;
  for (int32_t k = s; k <= last; ++k)
    if (k != j && c.S(Word::Half, k) == kHalfOrder) {
      hs = k;
      ++nhalf;
    }
  // A residual's auxiliary records carry no working variate (their own
  // equations absorb it): the records' coefficients stay where they are.
  if (c.residual) nhalf = 0;
  std::vector<double> shifted;
  if (nhalf == 1) shifted.assign(static_cast<size_t>(nlev), 0.0);
  for (int32_t m = 1; m <= c.S(Word::Params, j); ++m) {
    const int32_t g = p + m - 1;
    const int32_t colk = c.wvmap[2 * (g - 1)];
    const int32_t sel = std::max(0, m - c.S(Word::Proper, j));
    if (!c.along(c.work, j, f.right, f.left, c.vscratch, c.lbri + 6 * static_cast<int64_t>(g - 1),
                 sel, 0.0))
      return 1;
    if (nhalf == 1 && !shift_to_partners(c, hs, shifted)) return 1;
    if (static_cast<int64_t>(c.used) + nlev > c.capacity) return k7vflt_(c.ifault, 6);
    if (colk > 0) {
      for (int64_t i = 1; i <= nlev; ++i) {
        const double val = c.vscratch[i - 1];
        if (val == 0.0) continue;
        int32_t cursor = 0;
        k7vwvs_(c.pool, c.used, cursor, c.capacity, static_cast<int32_t>(c.W + i), colk, val);
      }
    }
    if (c.used >= c.capacity) return k7vflt_(c.ifault, 6);
  }
  return 0;
}

// The coefficients of structure j's parameters from work: the direct forms
// of unstructured, diagonal and half-order structures and of a single
// known matrix, or the general form.  Non-zero after a fault.
int32_t structure_coefficients(ProductCall& c, const Factor& f) {
  const int32_t j = f.j, cls = f.cls;
  const int32_t p = c.S(Word::First, j);
  const int32_t first = c.wvmap[2 * (p - 1)];
  // No working-variate column this iteration: the direct forms number the
  // columns from the first parameter's; the general form goes by each
  // parameter's own column (a fixed first parameter, such as a zero
  // specific variance, leaves the others their columns).
  bool any = false;
  for (int32_t m = 1; m <= c.S(Word::Params, j); ++m) any = any || c.wvmap[2 * (p + m - 2)] > 0;
  if (!any) return 0;
  const bool direct = cls == Class::Diagonal || cls == Class::Unstructured ||
                      (cls == Class::Ldl && f.half) || (cls <= Class::Identity && c.d == 1);
  if (direct && first <= 0) return 0;
  const int32_t hflag = f.half ? (c.residual ? 2 : 1) : 0;
  if (cls == Class::Diagonal || cls == Class::Unstructured || (cls == Class::Ldl && f.half)) {
    const int64_t pos = c.strucm[6 * static_cast<int64_t>(j - 1) + 2];
    return k7vwvu_(c.pool, c.W, c.used, c.capacity, first, f.right, f.nj, f.left, c.work, cls,
                   c.wvmap, c.rgmstr, c.x, pos, c.vscratch, hflag, c.ifault);
  }
  if (cls <= Class::Identity && c.d == 1) {
    const int64_t r1 = 1, n1 = 1, nopos = 0;
    return k7vwvu_(c.pool, c.W, c.used, c.capacity, first, r1, n1, c.nlev, c.work, cls, c.wvmap,
                   c.rgmstr, c.x, nopos, c.vscratch, hflag, c.ifault);
  }
  return general_form(c, f, p);
}

}  // namespace

// Working variates of a direct-product term (d structures from s, nlev
// equations from column W of the pool) from the term's solutions v:
// multivariate residual units by their missing-trait patterns, otherwise
// structure by structure (xfapos >= 0: only the XFA structures with zero
// specific variances; otherwise the others).
// Reads: v, the structures and their inverses and derivative locators,
// the known-matrix tables, wvmap and rgmstr.  Writes: the pool cells from
// used on, used, and the work and scratch areas.
// Faults: 2111 (a multivariate section whose trait structure has no
// parameters), 6 (the pool is full), and those of the products.
int32_t k7vwvr_(WvCell* pool, const int32_t& W, int32_t& used, const int32_t& capacity,
                const int64_t& nlev, const int32_t& s, const double* v, const int32_t& /*xfamode*/,
                const double* /*gammas*/, const int32_t* /*eqtable*/, const int64_t* lbri,
                const int64_t* strucm, const int32_t* wvmap, const int32_t* rgmstr,
                const int32_t& d, const int32_t* struc, const int32_t& lstruc,
                const int32_t& nstruc, const double* x, double* rowbuf, double* work,
                double* vscratch, int32_t* iscratch, const int32_t& t,
                const int32_t& npattern, const int64_t* patterns, const int32_t* patno,
                const int32_t& xfapos, const int32_t* lcainv,
                const double* ainv, const int32_t* llainv, int32_t* iwork, int32_t& ifault,
                bool residual) {
  ProductCall c{pool,   W,     used,   capacity, nlev,    s,        v,      lbri,
                strucm, wvmap, rgmstr, d,        struc,   lstruc,   nstruc, x,
                rowbuf, work,  vscratch, iscratch, lcainv, ainv,   llainv, iwork,
                ifault, residual};
  if (npattern > 0) return multivariate_patterns(c, t, patterns, patno);
  int64_t left = 1, right = nlev;
  for (int32_t j = s; j <= c.last(); ++j) {
    const int64_t nj = c.S(Word::Order, j);
    right /= nj;
    const Factor f{j, nj, left, right, c.S(Word::Class, j), c.S(Word::Half, j) == kHalfOrder};
    left *= nj;
    const bool zero_psi = f.cls == Class::Xfa && c.S(Word::Zeroed, j) > 0;
    if (c.S(Word::Params, j) == 0) continue;
    if (xfapos >= 0 ? !zero_psi : zero_psi) continue;
    if (!inverse_step(c, f)) return 1;
    if (structure_coefficients(c, f) != 0) return 1;
  }
  return 0;
}

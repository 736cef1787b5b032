// G-side dispatcher of the working variates: the coefficient lists of the
// random terms' equations and their log-determinant terms.
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "services/output_units.h"
#include "services/services.h"

namespace {

constexpr char kOrderError[] = "K7VWVE XFA Equation order error.";
constexpr char kXfaEnds[] = "XFA component MUST be first or last";
constexpr char kXfaThreeWay[] = "in 3 way structure";
constexpr char kKnownLast[] = "NRM/GRM term must be last in XFA.S.GRM structure";

void queue(const char* text) { k7verror_(text, 3, static_cast<int>(std::strlen(text))); }

// Position within a term of d structures from s of its zero-psi extended
// factor-analytic structure: 0 first, d - 1 last, -1 none, -2 in the middle.
int32_t zero_psi_position(const int32_t* struc, int32_t lstruc, int32_t s, int32_t d) {
  auto zero_psi = [&](int32_t j) {
    const int32_t* r = struc + int64_t(j - 1) * lstruc;
    return word(r, Word::Class) == Class::Xfa && word(r, Word::Zeroed) > 0;
  };
  if (zero_psi(s)) return 0;
  if (d > 1 && zero_psi(s + d - 1)) return d - 1;
  if (d > 2 && zero_psi(s + 1)) return -2;
  return -1;
}

// The effects u of the term (nlev values) whose structure x, at position
// xfapos, is the zero-psi structure: the zero-psi traits' effects become
// Lambda f, level by level.
void zero_psi_effects(double* u, int64_t nlev, int32_t x, int32_t xfapos, const double* gamma,
                      const int32_t* struc, int32_t lstruc) {
  const int32_t* r = struc + int64_t(x - 1) * lstruc;
  const int32_t nx = word(r, Word::Order), kx = word(r, Word::Factors), px = nx - kx;
  const int32_t q = static_cast<int32_t>(nlev / nx);
  const double* block = gamma + word(r, Word::First) - 1;
  if (xfapos == 0)
    k7vwvf_(block, u, 1, kx, nx, q, px);
  else
    k7vwvf_(block, u, 2, kx, q, nx, px);
}

// The term of d structures from s whose structure s + xfapos (first or last)
// is an extended factor-analytic structure with zero specific variances: the
// zero-psi traits' effects are multiplied by the structure at the other end
// (through its inverse when that is a known matrix), the zero-psi
// structure's coefficients are formed from them, the traits' effects become
// Lambda f, and the other structures' coefficients are formed last.  The
// copy area and the known matrix's rows borrow the pool's free cells.
int32_t xfa_sequence(WvCell* pool, int32_t W, int32_t& used, int32_t capacity, int64_t nlev,
                     int32_t s, int32_t d, int32_t xfapos, double* soln, const double* gamma,
                     const int32_t* struc, int32_t lstruc, int32_t nstruc, double& loglik,
                     const double* sdet, const int32_t* lcainv, const int32_t* wvmap,
                     const WvProductAreas& areas, int32_t& ifault) {
  auto row = [&](int32_t j) { return struc + int64_t(j - 1) * lstruc; };
  auto S = [&](Word w, int32_t j) { return word(row(j), w); };
  auto matrix = [&](int32_t j) { return areas.strucm + 6 * int64_t(j - 1); };
  const int32_t x = s + xfapos, g = xfapos == 0 ? s + d - 1 : s;
  const int64_t nx = S(Word::Order, x), ng = S(Word::Order, g), q = nlev / nx;
  const int32_t kx = S(Word::Factors, x), px = static_cast<int32_t>(nx) - kx,
                zeros = S(Word::Zeroed, x);
  const double* block = gamma + S(Word::First, x) - 1;  // the specific variances, then the loadings
  double* u = soln + W;                       // the term's effects
  const int32_t none = 0;
  const double one = 1.0;
  if (S(Word::Class, g) != Class::Identity || S(Word::Class, s + 1) != Class::Identity) {
    loglik -= static_cast<double>(q / ng * zeros) * sdet[g - 1];
    // The copy area: the effects, multiplied along the middle structure of
    // three by its matrix when it has parameters.
    const int64_t copy_cells = (nlev + 1) / 2;
    if (int64_t(used) + copy_cells > capacity) return k7vflt_(ifault, 6);
    double* copy = double_view(reinterpret_cast<int32_t*>(pool + used));
    if (d == 3 && S(Word::First, s + 1) > 0) {
      loglik -= static_cast<double>(ng * zeros) * sdet[s];
      const int64_t right = S(Word::Order, s + 2), left = S(Word::Order, s);
      if (k7vwvp_(u, areas.iscratch, right, row(s + 1), left, copy, matrix(s + 1), row(s + 1),
                  areas.rowbuf, areas.x, none, none, lcainv, areas.ainv, areas.llainv,
                  areas.iwork, one, ifault) != 0)
        return 1;
    } else {
      std::copy(u, u + nlev, copy);
    }
    if (d > 2 && S(Word::Class, s + 1) < 0) {
      queue(kKnownLast);
      return k7vflt_(ifault, 3020);
    }
    double* prod = areas.vscratch;
    if (S(Word::Class, g) < 0) {
      const int32_t mode = xfapos == 0 ? 1 : 2, n = static_cast<int32_t>(ng),
                    nm = static_cast<int32_t>(nlev / (ng * nx)), nx32 = static_cast<int32_t>(nx);
      const int64_t room = int64_t(capacity) - used - copy_cells;
      if (k7vwvq_(u, copy, prod, mode, n, nm, nx32, pool + used + copy_cells, room,
                  S(Word::Class, g), lcainv, areas.llainv, areas.ainv, areas.iscratch, areas.rowbuf,
                  block, px, ifault) != 0)
        return 1;
    } else {
      const int64_t right = xfapos == 0 ? 1 : nlev / ng, left = xfapos == 0 ? nlev / ng : 1;
      if (k7vwvp_(copy, areas.iscratch, right, row(g), left, prod, matrix(g), row(g),
                  areas.rowbuf, areas.x, none, none, lcainv, areas.ainv, areas.llainv,
                  areas.iwork, one, ifault) != 0)
        return 1;
      const int32_t len = xfapos == 0 ? static_cast<int32_t>(q) : 1,
                    count = xfapos == 0 ? 1 : static_cast<int32_t>(q),
                    stride = static_cast<int32_t>(nx);
      k7vwvo_(u, prod, len, stride, count, block, px);
    }
  }
  const int32_t t = 1, npattern = 0, first_pass = 1, second_pass = 0, rest = -1;
  auto pass = [&](int32_t mode, int32_t pos) {
    return k7vwvr_(pool, W, used, capacity, nlev, s, u, mode, gamma, nullptr, areas.lbri,
                   areas.strucm, wvmap, areas.rgmstr, d, struc, lstruc, nstruc, areas.x,
                   areas.rowbuf, areas.work, areas.vscratch, areas.iscratch, t, npattern, nullptr,
                   nullptr, pos, lcainv, areas.ainv, areas.llainv, areas.iwork, ifault);
  };
  if (pass(first_pass, xfapos) != 0) return 1;
  zero_psi_effects(u, nlev, x, xfapos, gamma, struc, lstruc);
  return pass(second_pass, rest);
}


constexpr char kLagrange[] = " CANNOT handle Lagrange equations in sparse Ainverse";

// Position of the value of zero-psi trait i, middle level m and level c of the
// known matrix among the term's effects: mode 1 (c, m, i) with c fastest, mode
// 2 (i, m, c) with i fastest.
struct RhsLayout {
  int32_t mode, n, nm, nx;
  int64_t at(int32_t i, int32_t m, int32_t c) const {
    if (mode == 1) return (c - 1) + int64_t(m - 1) * n + int64_t(i - 1) * n * nm;
    return (i - 1) + int64_t(m - 1) * nx + int64_t(c - 1) * nx * nm;
  }
};

// A sparse inverse held as lower rows, one linked chain per row in the cells
// (row i's chain starts at cell i and ends with its diagonal), eliminated
// symmetrically from the last row up.
class SparseRows {
 public:
  SparseRows(WvCell* cells, int64_t room, int32_t n) : c_(cells), room_(room), n_(n) {}

  // Builds the chains from the stored rows.  Returns 0, 6 without room, or
  // 109 for a row out of column order or without its diagonal.
  int32_t build(const double* vals, const int32_t* rowstart, const int32_t* cols) {
    if (room_ < n_) return 6;
    used_ = n_;
    for (int32_t i = 1; i <= n_; ++i) {
      const int64_t end = i < n_ ? rowstart[i] : INT64_MAX;
      int32_t last = 0, tail = 0;
      for (int64_t e = rowstart[i - 1]; e < end && last != i; ++e) {
        const int32_t j = cols[e];
        if (j <= last || j > i) return 109;
        int32_t cell = i;
        if (tail != 0) {
          if (used_ >= room_) return 6;
          cell = static_cast<int32_t>(++used_);
          C(tail).next = cell;
        }
        C(cell) = WvCell{j, 0, vals[e]};
        tail = cell;
        last = j;
      }
      if (last != i) return 109;
    }
    return 0;
  }

  // The off-diagonal entries of row i into idx/val (count k); returns the
  // diagonal value.
  double get_row(int32_t i, int32_t* idx, double* val, int32_t& k) const {
    k = 0;
    int32_t cell = i;
    while (C(cell).next != 0) {
      idx[k] = C(cell).column;
      val[k++] = C(cell).value;
      cell = C(cell).next;
    }
    return C(cell).value;
  }

  // a_jk -= f, k <= j, an entry being inserted in column order where row j has
  // none.  The columns of one row's updates come in increasing order, so the
  // walk goes on from the cursor.  False without room.
  bool subtract(int32_t j, int32_t k, double f, int32_t& cursor) {
    int32_t cell = cursor != 0 ? cursor : j;
    for (;;) {
      WvCell& x = C(cell);
      if (x.column == k) {
        x.value -= f;
        cursor = cell;
        return true;
      }
      if (x.column > k) {  // insert before this cell: its contents move on
        if (used_ >= room_) return false;
        const int32_t moved = static_cast<int32_t>(++used_);
        C(moved) = x;
        x = WvCell{k, moved, -f};
        cursor = cell;
        return true;
      }
      cell = x.next;  // the diagonal ends the row, so a later cell exists
    }
  }

 private:
  WvCell& C(int32_t k) const { return c_[k - 1]; }
  WvCell* c_;
  int64_t room_, used_ = 0;
  int32_t n_;
};

// Solves A^-1 Y = B for the nrhs columns of b (n each) from the sparse rows.
// Returns 0 or 6 without room for the fill-in.
int32_t solve_sparse(SparseRows& rows, int32_t n, double* b, int32_t nrhs, int32_t* idx,
                     double* val) {
  auto B = [&](int32_t i, int32_t r) -> double& { return b[int64_t(r) * n + i - 1]; };
  for (int32_t i = n; i >= 2; --i) {
    int32_t k = 0;
    const double d = rows.get_row(i, idx, val, k);
    double rd = 0.0;
    if (std::fabs(d) < 1e-10) {
      k7verror_(kLagrange, 3, static_cast<int>(std::strlen(kLagrange)));
      unit_write(19, " Lagrange? Error in %d %d %g\n", i, n, d);
    } else {
      rd = 1.0 / d;
    }
    if (rd == 0.0) continue;
    for (int32_t e = 0; e < k; ++e) {
      const int32_t j = idx[e];
      const double aij = val[e];
      if (std::fabs(aij) < 1e-20) continue;
      for (int32_t r = 0; r < nrhs; ++r) B(j, r) -= aij * rd * B(i, r);
      int32_t cursor = 0;
      for (int32_t f = 0; f < k && idx[f] <= j; ++f)
        if (!rows.subtract(j, idx[f], aij * val[f] * rd, cursor)) return 6;
    }
  }
  int32_t k = 0;
  const double d1 = rows.get_row(1, idx, val, k);
  if (std::fabs(d1) > 1e-10)
    for (int32_t r = 0; r < nrhs; ++r) B(1, r) /= d1;
  for (int32_t i = 2; i <= n; ++i) {
    const double d = rows.get_row(i, idx, val, k);
    for (int32_t r = 0; r < nrhs; ++r) {
      double x = B(i, r);
      for (int32_t e = 0; e < k; ++e) x -= val[e] * B(idx[e], r);
      B(i, r) = std::fabs(d) > 1e-10 ? x / d : x;
    }
  }
  return 0;
}

// The same for a dense packed A^-1 copied into a (n(n+1)/2 doubles), with a
// symmetric interchange where a pivot vanishes; swaps (n) records them.
void solve_dense(double* a, int32_t n, double* b, int32_t nrhs, int32_t* swaps) {
  auto A = [&](int64_t i, int64_t j) -> double& {
    return i >= j ? a[i * (i - 1) / 2 + j - 1] : a[j * (j - 1) / 2 + i - 1];
  };
  auto B = [&](int32_t i, int32_t r) -> double& { return b[int64_t(r) * n + i - 1]; };
  constexpr double kPartner = 0.0010000000474974513;
  for (int32_t i = 1; i <= n; ++i) swaps[i - 1] = 0;
  for (int32_t i = n; i >= 2; --i) {
    if (std::fabs(A(i, i)) < 1e-10) {
      int32_t partner = 0;
      double largest = 0.0;
      for (int32_t j = 1; j < i; ++j) {
        if (!(std::fabs(A(i, j)) > 1e-10) || !(std::fabs(A(j, j)) > largest)) continue;
        partner = j;
        largest = std::fabs(A(j, j));
        if (largest > kPartner && std::fabs(A(i, j)) > kPartner) break;
      }
      if (partner == 0) continue;  // passed over
      // Interchange rows and columns i and partner symmetrically, in the
      // eliminated rows too (their back-substitution reads these columns).
      const int32_t j = partner;
      for (int32_t c = 1; c <= n; ++c)
        if (c != i && c != j) std::swap(A(i, c), A(j, c));
      std::swap(A(i, i), A(j, j));
      for (int32_t r = 0; r < nrhs; ++r) std::swap(B(i, r), B(j, r));
      swaps[i - 1] = j;
    }
    const double d = A(i, i);
    for (int32_t j = 1; j < i; ++j) {
      const double aij = A(i, j);
      if (aij == 0.0) continue;
      for (int32_t r = 0; r < nrhs; ++r) B(j, r) -= aij / d * B(i, r);
      for (int32_t k = 1; k <= j; ++k) A(j, k) -= aij * A(i, k) / d;
    }
  }
  if (A(1, 1) != 0.0)
    for (int32_t r = 0; r < nrhs; ++r) B(1, r) /= A(1, 1);
  for (int32_t i = 2; i <= n; ++i) {
    const double d = A(i, i);
    for (int32_t r = 0; r < nrhs; ++r) {
      double x = B(i, r);
      for (int32_t j = 1; j < i; ++j) x -= A(i, j) * B(j, r);
      B(i, r) = std::fabs(d) > 1e-10 ? x / d : x;
    }
  }
  for (int32_t i = 2; i <= n; ++i)
    if (swaps[i - 1] != 0)
      for (int32_t r = 0; r < nrhs; ++r) std::swap(B(i, r), B(swaps[i - 1], r));
}


}  // namespace

int32_t k7vwvg_(WvCell* pool, int32_t& used, const int32_t& capacity, const int32_t* wvmap,
                const int32_t& /*nwv*/, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* submds, const int32_t& submod, const double* gamma,
                const int32_t* tyfact, double* soln, const int32_t& neq, const int32_t* struc,
                const int32_t& lstruc, const int32_t& nstruc, double& loglik,
                const int32_t* noeff, const double* sdet, const int32_t* lcainv,
                const WvProductAreas& areas, const int32_t& zeropsi, int32_t& ifault) {
  auto S = [&](Word w, int32_t s) { return word(struc, lstruc, s, w); };
  used = neq;
  int32_t W = 1;
  for (int32_t V = 1; V <= nfact; ++V) {
    const int32_t code = tyfact[V - 1], nl = nlfact[V - 1];
    const bool skip = code < 1 || (submds[V - 1] > 0 && submds[V - 1] != submod);
    if (!skip && code <= kTyfactStructured) {
      const double g = gamma[code - 1];
      if (g != 0.0) {
        if (static_cast<int64_t>(used) + nl > capacity) return k7vflt_(ifault, 6);
        const int32_t k = wvmap[2 * (code - 1)];
        int32_t cursor = 0;
        for (int32_t i = 1; i <= nl; ++i) {
          const double u = soln[W + i - 1];
          if (u != 0.0 && k > 0) k7vwvs_(pool, used, cursor, capacity, W + i, k, u / g);
        }
        loglik += noeff[V - 1] * std::log(std::fabs(g));
      }
    } else if (!skip) {
      const int32_t d = code / kTyfactStructured, s = code % kTyfactStructured;
      int64_t nlev = 1;
      for (int32_t j = s; j < s + d; ++j) nlev *= S(Word::Order, j);
      // The last known matrix of the term that lacks dimensions.
      int32_t k = 0, e = 0;
      for (int32_t j = s; j < s + d; ++j) {
        const int32_t cls = S(Word::Class, j);
        if (cls < 0 && known_word(lcainv, -cls, KnownWord::Rank) > 0) {
          k = j;
          e = known_word(lcainv, -cls, KnownWord::Rank);
        }
      }
      if (k == 0) {
        for (int32_t j = s; j < s + d; ++j)
          loglik += static_cast<double>(nlev / S(Word::Order, j)) * sdet[j - 1];
      } else if (d == 1) {
        loglik += sdet[s - 1];
      } else {
        const int64_t nk = nlev / S(Word::Order, k);
        loglik += static_cast<double>(nk) * sdet[k - 1];
        for (int32_t j = s; j < s + d; ++j)
          if (j != k)
            loglik += static_cast<double>((nk * (S(Word::Order, k) - e)) / S(Word::Order, j)) *
                      sdet[j - 1];
      }
      // A zero-psi extended factor-analytic structure first or last in the
      // term takes its own sequence.
      int32_t xfapos = -1;
      if (zeropsi != 0 && d > 1) {
        xfapos = zero_psi_position(struc, lstruc, s, d);
        if (xfapos == -2) {
          queue(kXfaEnds);
          queue(kXfaThreeWay);
          return k7vflt_(ifault, 3020);
        }
      }
      if (xfapos >= 0) {
        if (xfa_sequence(pool, W, used, capacity, nlev, s, d, xfapos, soln, gamma, struc, lstruc,
                         nstruc, loglik, sdet, lcainv, wvmap, areas, ifault) != 0)
          return 1;
        W += nl;
        continue;
      }
      const int32_t t = 1, npattern = 0, xfamode = 0;
      if (k7vwvr_(pool, W, used, capacity, nlev, s, soln + W, xfamode, gamma, nullptr,
                  areas.lbri, areas.strucm, wvmap, areas.rgmstr, d, struc, lstruc, nstruc,
                  areas.x, areas.rowbuf, areas.work, areas.vscratch, areas.iscratch, t, npattern,
                  nullptr, nullptr, xfapos, lcainv, areas.ainv, areas.llainv, areas.iwork, ifault) != 0)
        return 1;
    }
    W += nl;
  }
  return 0;
}

int32_t k7vwve_(double* soln, const double* values, const int32_t* links, const int32_t& neqd,
                const int32_t& neq, const int64_t& rowhead, const int32_t* eqtable) {
  auto col = [&](int64_t c) { return links[2 * (c - 1)]; };
  auto start = [&](int64_t e) -> int64_t { return links[2 * (rowhead + e - 1) + 1]; };
  auto eq_at = [&](int32_t k) { return eqtable[2 * (k - 1) + 1]; };
  // A closed row holds the equation as formed: its right-hand side at the
  // row start, then its coefficients up to its own diagonal.  The equation's
  // residual takes every solved effect, and the effects of the closed
  // equations themselves (on entry in soln: Lambda f), both through the
  // row's own cells and, by symmetry, through the later closed rows'.  The
  // residuals replace the effects once every row has been read.
  int32_t w = 0, errors = 0;
  std::vector<double> resid;
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    const int64_t D = start(e);
    if (D < 1) continue;
    if (col(D) != 0) {
      if (w > 0) ++errors;
      continue;
    }
    if (D == start(e - 1)) continue;
    if (w == 0) {
      w = e;
      resid.assign(static_cast<std::size_t>(neq - w + 1), 0.0);
    }
    double& x = resid[e - w];
    x += values[D - 1];
    for (int64_t c = D - 1; c > start(e - 1) && c >= 1; --c) {
      const int32_t m = col(c);
      if (m < 1) continue;
      if (m > e) break;
      x -= values[c - 1] * soln[eq_at(m) - 1];
      if (m >= w && m < e) resid[m - w] -= values[c - 1] * soln[eq_at(e) - 1];
      if (m == e) break;
    }
  }
  for (int32_t e = w; w > 0 && e <= neq; ++e) {
    const int64_t D = start(e);
    if (D >= 1 && col(D) == 0 && D != start(e - 1)) soln[eq_at(e) - 1] = resid[e - w];
  }
  if (errors > 0) {
    k7verror_(kOrderError, 3, static_cast<int>(std::strlen(kOrderError)));
    return 1;
  }
  return 0;
}

void k7vwvf_(const double* A, double* U, const int32_t& mode, const int32_t& k,
             const int32_t& c5, const int32_t& c6, const int32_t& p) {
  auto lam = [&](int32_t i, int32_t l) { return A[static_cast<int64_t>(l) * p + i - 1]; };
  for (int32_t i = 1; i <= p; ++i) {
    if (A[i - 1] != 0.0) continue;
    if (mode == 1) {  // U: c6 rows by p + k columns
      for (int64_t r = 1; r <= c6; ++r) {
        double v = 0.0;
        for (int32_t l = 1; l <= k; ++l) v += lam(i, l) * U[(p + l - 1) * int64_t(c6) + r - 1];
        U[(i - 1) * int64_t(c6) + r - 1] = v;
      }
    } else if (mode == 2) {  // U: p + k rows by c5 columns
      const int64_t n = p + k;
      for (int64_t cc = 1; cc <= c5; ++cc) {
        double v = 0.0;
        for (int32_t l = 1; l <= k; ++l) v += lam(i, l) * U[(cc - 1) * n + p + l - 1];
        U[(cc - 1) * n + i - 1] = v;
      }
    }
  }
}

void k7vwvo_(double* dst, const double* src, const int32_t& len, const int32_t& stride,
             const int32_t& count, const double* psi, const int32_t& p) {
  for (int32_t i = 1; i <= p; ++i) {
    if (psi[i - 1] != 0.0) continue;
    for (int32_t j = 1; j <= count; ++j) {
      const int64_t at = int64_t(i - 1) * len + int64_t(j - 1) * stride * len;
      std::copy(src + at, src + at + len, dst + at);
    }
  }
}


int32_t k7vwvq_(double* soln, const double* copy, double* prod, const int32_t& mode,
                const int32_t& n, const int32_t& nm, const int32_t& nx, WvCell* cells,
                const int64_t& room, const int32_t& gclass, const int32_t* lcainv,
                const int32_t* llainv, const double* ainv, int32_t* iscratch, double* vscratch,
                const double* psi, const int32_t& p, int32_t& ifault) {
  if (gclass >= 0 || n < 1) return 0;
  const RhsLayout lay{mode, n, nm, nx};
  int32_t nrhs = 0;
  for (int32_t i = 1; i <= p; ++i) {
    if (psi[i - 1] != 0.0) continue;
    for (int32_t m = 1; m <= nm; ++m, ++nrhs)
      for (int32_t c = 1; c <= n; ++c) prod[int64_t(nrhs) * n + c - 1] = copy[lay.at(i, m, c)];
  }
  if (nrhs == 0) return 0;
  const int32_t* rec = lcainv + kKnownWords * (-static_cast<int64_t>(gclass) - 1);
  const bool offset = known_word(rec, KnownWord::Type) > Storage::OffsetForm;
  const int32_t type = offset ? known_word(rec, KnownWord::Type) - code(Storage::OffsetForm)
                              : known_word(rec, KnownWord::Type);
  const double* vals = ainv + (known_word(rec, KnownWord::Start) - 1) +
                       (offset ? known_word(rec, KnownWord::Order) : 0);
  if (known_word(rec, KnownWord::Order) != n) return k7vflt_(ifault, 3123);
  if (type == 7) {
    SparseRows rows(cells, room, n);
    const int32_t* rowstart = llainv + (known_word(rec, KnownWord::Side) - 1);
    if (const int32_t r = rows.build(vals, rowstart, rowstart + n)) return k7vflt_(ifault, r);
    if (solve_sparse(rows, n, prod, nrhs, iscratch, vscratch) != 0) return k7vflt_(ifault, 6);
  } else if (type == 9) {
    const int64_t nt = int64_t(n) * (n + 1) / 2;
    if (nt > 2 * room) return k7vflt_(ifault, 6);
    double* a = double_view(reinterpret_cast<int32_t*>(cells));
    std::copy(vals, vals + nt, a);
    solve_dense(a, n, prod, nrhs, iscratch);
  }
  // Other storage forms are scattered back unchanged.
  int32_t r = 0;
  for (int32_t i = 1; i <= p; ++i) {
    if (psi[i - 1] != 0.0) continue;
    for (int32_t m = 1; m <= nm; ++m, ++r)
      for (int32_t c = 1; c <= n; ++c) soln[lay.at(i, m, c)] = prod[int64_t(r) * n + c - 1];
  }
  return 0;
}

void zero_psi_factor_effects_(double* soln, const int32_t& nfact, const int32_t* nlfact,
                              const int32_t* submds, const int32_t& submod, const int32_t* tyfact,
                              const double* gamma, const int32_t* struc, const int32_t& lstruc) {
  int32_t W = 1;
  for (int32_t V = 1; V <= nfact; W += nlfact[V - 1], ++V) {
    const int32_t code = tyfact[V - 1];
    if (code <= kTyfactStructured || (submds[V - 1] > 0 && submds[V - 1] != submod)) continue;
    const int32_t d = code / kTyfactStructured, s = code % kTyfactStructured;
    const int32_t pos = zero_psi_position(struc, lstruc, s, d);
    if (pos < 0) continue;
    int64_t nlev = 1;
    for (int32_t j = s; j < s + d; ++j) nlev *= word(struc, lstruc, j, Word::Order);
    zero_psi_effects(soln + W, nlev, s + pos, pos, gamma, struc, lstruc);
  }
}

// Extended factor-analytic structures: the covariance of traits and factors
// together, G* = [L L' + Psi, L; L', I], with its closed-form inverse (zero
// specific variances allowed), the loading schedule of rotated structures,
// the rotation of the loadings to principal axes, the approximation of an
// unstructured matrix by factors and the eigen report of a variance matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "services/vocabulary.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

namespace {

constexpr double kSinglePoint01 = 0.009999999776482582;     // 0.01
constexpr double kSinglePoint001 = 0.0010000000474974513;   // 0.001
constexpr double kSingleTiny = 9.99999993922529e-09;        // 1e-8
constexpr double kReopened = 1.9999999494757503e-05;        // 2e-5
constexpr double kPoint66 = 0.6600000262260437;             // 0.66

// 0-based packed position of (i, j), either order.
inline int64_t pp(int64_t i, int64_t j) { return structures_detail::packed_pos(i, j) - 1; }

void note(const char* text) { k7vcormsg_(text, 1, static_cast<int>(std::strlen(text))); }
const char kRotated[] = "XFA model fitted with rotation.";

// Eigenpairs of the full symmetric k x k matrix at w (leading dimension k):
// eigenvalues from w + k*k, unit eigenvectors left in w by columns.
// Returns the solver's error code.
int32_t eigen(double* w, int32_t k) {
  const int64_t kk = int64_t(k) * k;
  double* val = w + kk;
  double* z = val + k;
  double* d = z + kk;
  double* e = d + k;
  double* p1 = e + k;
  double* p2 = p1 + k;
  int32_t ierr = 0;
  k7vvev_(k, k, k, w, val, z, d, e, p1, p2, ierr);
  return ierr;
}

}  // namespace

void k7vvxfar_(double* psi, double* lam, const int32_t& p32, const int32_t& k32, double* w,
               const int32_t& mode) {
  const int64_t p = p32, k = k32;
  if (p < 1 || k < 1) return;
  auto L = [&](int64_t i, int64_t j) -> double& { return lam[(j - 1) * p + i - 1]; };
  if (mode == 2 && k > 1) {
    int64_t best = 0;
    double rbest = 0.0;
    for (int64_t i = 1; i <= p; ++i) {
      double wi = psi[i - 1];
      for (int64_t j = 1; j < k; ++j) wi += L(i, j) * L(i, j);
      if (psi[i - 1] > 1e-5) {
        const double r = psi[i - 1] / wi;
        const double old = psi[i - 1];
        psi[i - 1] = 0.75 * old;
        L(i, k) = std::sqrt(0.75 * kPoint66 * old);
        if (best == 0 || r > rbest) {
          best = i;
          rbest = r;
        }
      }
    }
    if (best > 0) L(best, k) = -L(best, k);
  }
  // M = L'L, then its eigenvectors V, largest eigenvalue first.
  for (int64_t a = 1; a <= k; ++a)
    for (int64_t b = 1; b <= k; ++b) {
      double v = 0.0;
      for (int64_t i = 1; i <= p; ++i) v += L(i, a) * L(i, b);
      w[(b - 1) * k + a - 1] = v;
    }
  eigen(w, static_cast<int32_t>(k));
  auto V = [&](int64_t r, int64_t c) -> double& { return w[(c - 1) * k + r - 1]; };
  // Column order and sign: a dominant diagonal, positive.
  for (int64_t j = 1; j <= k; ++j) {
    for (;;) {
      const double dj = V(j, j);
      double mx = 0.0;
      for (int64_t r = j; r <= k; ++r) mx = std::max(mx, std::fabs(V(r, j)));
      if (std::fabs(dj) >= mx) {
        if (dj < 0.0)
          for (int64_t r = 1; r <= k; ++r) V(r, j) = -V(r, j);
        break;
      }
      int64_t c = 0;
      for (int64_t cc = j + 1; cc <= k; ++cc)
        if (std::fabs(V(j, cc)) > std::fabs(dj)) {
          c = cc;
          break;
        }
      if (c == 0) {
        static const char text[] = "Failed to rotate XFA loadings";
        k7verror_(text, 3, static_cast<int>(sizeof text - 1));
        if (k >= 2 && k <= 4) {
          unit_write(19, "XFArot");
          for (int64_t r = 1; r <= k; ++r)
            for (int64_t cc = 1; cc <= k; ++cc) unit_write(19, " %g", V(r, cc));
          unit_write(19, "\n");
        }
        break;
      }
      for (int64_t r = 1; r <= k; ++r) std::swap(V(r, j), V(r, c));
    }
  }
  // L := L V, row by row.
  std::vector<double> rowv(k);
  for (int64_t i = 1; i <= p; ++i) {
    for (int64_t j = 1; j <= k; ++j) rowv[j - 1] = L(i, j);
    for (int64_t j = 1; j <= k; ++j) {
      double v = 0.0;
      for (int64_t a = 1; a <= k; ++a) v += rowv[a - 1] * V(a, j);
      L(i, j) = v;
    }
  }
  for (int64_t j = 1; j <= k; ++j) {
    int64_t pos = 0;
    for (int64_t i = 1; i <= p; ++i)
      if (L(i, j) > 0.0) ++pos;
    if (pos < p / 2)
      for (int64_t i = 1; i <= p; ++i) L(i, j) = -L(i, j);
  }
}

namespace {

// What the steps of k7vvxf_ share: the structure's parameter block and its
// codes, the option words of the loading schedule and the call's sizes.
struct XfaCall {
  const double* pgam;
  double* par;
  int32_t* row;
  int32_t* tgam;
  int32_t* rgm;
  int32_t* gequal;
  int32_t gbase;
  int32_t& L;        // AIOPT(38), the loadings iteration
  int32_t& damping;  // AIOPT(39)
  int32_t& reorder;
  int64_t n, k, p;
  int64_t nl;  // loadings at block positions p + 1 ... p(k + 1)

  int32_t& word(Word w) const { return ::word(row, w); }
  int64_t lq(int64_t i, int64_t f) const { return f * p + i; }  // block position
  int32_t& code(int64_t q) const { return rgm[q - 1]; }
  double& val(int64_t q) const { return par[q - 1]; }
  bool held(int64_t q) const { return code(q) == 11; }
  void damp(int32_t by) const {
    if (damping > 0) damping += by;
  }
  // Loadings of factor f in rows 1 ... f fixed (f < k).
  void triangle() const {
    for (int64_t f = 1; f <= k - 1; ++f)
      for (int64_t i = 1; i <= f && i <= p; ++i) code(lq(i, f)) = 4;
  }
  void set_factor(int64_t f, int32_t c, bool keep_fixed) const {
    for (int64_t i = 1; i <= p; ++i) {
      int32_t& r = code(lq(i, f));
      if (keep_fixed && r == 4) continue;
      r = c;
    }
  }
};

// First iteration: small specific variances zeroed and fixed, the choice
// between a rotated structure and one with fixed or structural-zero
// loadings, and the parameter types.
void first_iteration_codes(const XfaCall& c) {
  const int64_t p = c.p, k = c.k, nl = c.nl;
  double mx = 1.0;
  for (int64_t i = 1; i <= p; ++i) mx = std::max(mx, std::fabs(c.val(i)));
  for (int64_t i = 1; i <= p; ++i) {
    if (c.code(i) == Con::StructuralZero) c.val(i) = 0.0;
    if (std::fabs(c.val(i)) < 1e-6 * mx && c.code(i) < Con::Fixed) c.val(i) = 0.0;
    if (c.val(i) == 0.0) c.code(i) = ::code(Con::Fixed);
  }
  bool any2 = false;
  int32_t maxcode = 0;
  for (int64_t q = p + 1; q <= p + nl; ++q) {
    any2 = any2 || c.code(q) == Con::StructuralZero;
    maxcode = std::max(maxcode, c.code(q));
  }
  const bool rotate = k > 1 && !any2 && maxcode != 4;
  if (!rotate) {
    for (int64_t q = p + 1; q <= p + nl; ++q) {
      if (c.code(q) == Con::StructuralZero) c.val(q) = 0.0;
      if (c.val(q) == 0.0) c.code(q) = ::code(Con::Fixed);
    }
  } else if (2 * k + 5 < c.L) {
    c.damp(5);
    note(" XFA model: lower loadings initially held fixed.");
    c.word(Word::Rotated) = 1;
    for (int64_t f = 1; f <= k - 1; ++f) c.set_factor(f, 11, false);
  } else {
    c.word(Word::Rotated) = 1;
    c.triangle();
    c.damp(5);
    note(kRotated);
  }
  for (int64_t i = 1; i <= p; ++i) c.tgam[i - 1] = code(Type::Variance);
  for (int64_t q = p + 1; q <= p + nl; ++q) c.tgam[q - 1] = code(Type::Loading);
  if (!rotate)
    for (int64_t q = 1; q <= p + nl; ++q)
      if (c.val(q) == 0.0) c.code(q) = ::code(Con::Fixed);
}

// The loading schedule of a rotated structure on later iterations: which
// loading vectors are held, freed or fixed in a triangle this iteration.
void loading_schedule(const XfaCall& c, double dL, int32_t nit) {
  const int64_t p = c.p, k = c.k;
  int32_t& L = c.L;
  const int64_t cap = p / 30 + 2 * k + 4;
  for (;;) {
    const int64_t e = std::min<int64_t>(std::max<int64_t>(L - 2 * k, 5), cap);
    if (std::fabs(dL) < 1.0 && L > 5 && k > 1) {
      L = 0;
      c.damp(10);
      note(kRotated);
      for (int64_t f = 1; f <= k - 1; ++f) c.set_factor(f, 1, false);
      c.triangle();
      break;
    }
    if (nit == e) {
      if (L <= 5) {
        if (!c.held(2 * p)) c.triangle();
        break;
      }
      if (dL > 1.0 && e < cap) {
        ++L;
        continue;
      }
      c.damp(10);
      if (k > 1) note(kRotated);
      if (k > 2) {
        note("XFA model: updating 2 loading vectors each iteration.");
        c.triangle();
      } else if (k == 2) {
        c.code(c.lq(1, 1)) = 4;
        for (int64_t i = 2; i <= p; ++i) c.code(c.lq(i, 1)) = 1;
      }
    } else if (nit > e) {
      if (k > 2 && (c.held(c.lq(p, 1)) || c.held(c.lq(p, 2)))) {
        const int64_t r = nit % (k - 1);
        c.set_factor(r + 1, 11, true);
        c.set_factor(r + 2 == k ? 1 : r + 2, 1, true);
      }
    } else if (!c.held(c.lq(p, 1))) {
      c.triangle();
    }
    break;
  }
}

// From the third iteration: the release of held loadings once they settle,
// or the averaging with the previous values when the fit drifts.
void release_or_average(const XfaCall& c, double dL, int32_t nit, int32_t ngamma, bool debug,
                        int32_t unit) {
  const int64_t p = c.p, nl = c.nl;
  int32_t& L = c.L;
  if (nit == L && L > 5 && dL > 1.0) ++L;
  if (!(nit <= L || dL < kSinglePoint01)) return;
  for (int64_t i = 1; i <= p; ++i)
    if (c.code(i) == Con::StructuralZero) {
      c.val(i) = 0.0;
      c.code(i) = ::code(Con::Boundary);
      c.reorder = -1;
    }
  int64_t h = 0, m = 0;
  double s = 0.0;
  for (int64_t q = p + 1; q <= p + nl; ++q) {
    if (c.held(q)) {
      ++h;
      continue;
    }
    const double v = c.val(q), vp = c.pgam[q - 1];
    if (v * v > 1e-6) {
      ++m;
      s += (v - vp) * (v - vp) / (v * v + vp * vp);
    }
  }
  if (m == 0) return;
  const double rel = s / static_cast<double>(m);
  if (h > 0 && rel < kSinglePoint001 && nit > L / 3) {
    // Every held loading of this and later structures is released.
    for (int64_t q = 1; q <= int64_t(ngamma) - c.gbase; ++q)
      if (c.code(q) == Con::Held && c.tgam[q - 1] == Type::Loading) c.code(q) = code(Con::Positive);
    note(kRotated);
    L = 1;
    c.damp(5);
  } else if (h == 0 && dL < kSinglePoint001 && rel < kSinglePoint01) {
    for (int64_t q = 1; q <= p + nl; ++q) c.val(q) = 0.5 * (c.val(q) + c.pgam[q - 1]);
    if (debug && unit == 19)
      unit_write(unit, " Average XFA parameters to reduce drift: DeltaLL,AVE %g %g\n", dL, rel);
  }
}

// Specific variances that have become small are zeroed (control below 2),
// or zero ones are reopened (control 2 or more).
void settle_specific_variances(const XfaCall& c, int32_t control, bool debug, int32_t unit) {
  const int64_t p = c.p, k = c.k;
  for (int64_t i = 1; i <= p; ++i) {
    double si = c.val(c.lq(i, 1)) * c.val(c.lq(i, 1)) + c.val(i);
    if (k > 1) si += c.val(c.lq(i, 2)) * c.val(c.lq(i, 2));
    double& psi = c.val(i);
    if (control < 2) {
      if (c.gequal[c.gbase + i - 1] > 0 && c.tgam[i - 1] == Type::Variance) {
        if (std::fabs(psi) < 1e-4 * si) {
          psi = 0.0;
          c.code(i) = ::code(Con::Boundary);
          c.gequal[c.gbase + i - 1] = 0;
          c.reorder = -1;
        }
      } else if (c.code(i) == Con::Boundary) {
        if (psi != 0.0 && std::fabs(psi) < 1e-5 * si) {
          psi = 0.0;
          c.reorder = -1;
        }
      } else if (c.code(i) < Con::Fixed && psi != 0.0 && std::fabs(psi) < 1e-5 * si) {
        psi = 0.0;
        c.code(i) = ::code(Con::ZeroSpecific);
        c.reorder = -1;
      }
    } else if (psi == 0.0 && c.code(i) > Con::Singular) {
      if (debug && unit == 19)
        unit_write(unit, "Check PSI %lld %d\n", static_cast<long long>(i), c.code(i));
      c.code(i) = ::code(Con::Positive);
      psi = kReopened;
      c.reorder = -1;
    }
  }
}

// G* at G and its closed-form inverse at Gi (packed, nt words each), the
// log-determinant into sdet and the traces 1/psi into tv; returns the count
// of zero specific variances.
int32_t form_matrix_and_inverse(const XfaCall& c, double* G, double* Gi, int64_t nt,
                                double& sdet, std::vector<double>& tv) {
  const int64_t p = c.p, k = c.k;
  std::fill(G, G + nt, 0.0);
  std::fill(Gi, Gi + nt, 0.0);
  auto lam = [&](int64_t i, int64_t f) { return c.val(c.lq(i, f)); };
  int32_t nzero = 0;
  sdet = 0.0;
  for (int64_t i = 1; i <= p; ++i) {
    const double psi = c.val(i);
    const bool zero = std::fabs(psi) <= 1e-12;
    tv[i - 1] = psi != 0.0 ? 1.0 / psi : 0.0;
    if (zero) ++nzero;
    if (psi != 0.0) sdet += std::log(std::fabs(psi));
  }
  for (int64_t i = 1; i <= p; ++i) {
    for (int64_t m = 1; m <= i; ++m) {
      double v = i == m ? c.val(i) : 0.0;
      for (int64_t f = 1; f <= k; ++f) v += lam(i, f) * lam(m, f);
      G[pp(i, m)] = v;
    }
    Gi[pp(i, i)] = tv[i - 1];
  }
  for (int64_t f = 1; f <= k; ++f) {
    const int64_t r = p + f;
    for (int64_t i = 1; i <= p; ++i) {
      G[pp(r, i)] = lam(i, f);
      Gi[pp(r, i)] = -tv[i - 1] * lam(i, f);
    }
    G[pp(r, r)] = 1.0;
    for (int64_t g = 1; g <= f; ++g) {
      double v = f == g ? 1.0 : 0.0;
      for (int64_t i = 1; i <= p; ++i) v += lam(i, f) * tv[i - 1] * lam(i, g);
      Gi[pp(r, p + g)] = v;
    }
  }
  return nzero;
}

// The matrix locators of the structure and the derivative locators and
// traces of its parameters.
void record_locators(const XfaCall& c, int64_t* strucm, int64_t* lbri, double* ptrace,
                     int64_t gpos, int64_t ipos, const std::vector<double>& tv) {
  const int64_t p = c.p, k = c.k;
  structures_detail::set_locator(strucm, 9, 0, gpos, 9, 0, ipos);
  using locator::Family;
  for (int64_t i = 1; i <= p; ++i) {
    int64_t* lb = lbri + 6 * (i - 1);
    if (std::fabs(c.val(i)) > 1e-12) {
      structures_detail::set_locator(lb, locator::deriv_code(Family::Diagonal, i), 0, 0,
                                     locator::deriv_code(Family::ExtendedFa, i), p, -ipos);
      ptrace[i - 1] = tv[i - 1];
    } else {
      structures_detail::set_locator(lb, -1, 0, 0, -1, 0, 0);
      ptrace[i - 1] = 0.0;
    }
  }
  for (int64_t f = 1; f <= k; ++f)
    for (int64_t i = 1; i <= p; ++i) {
      const int64_t q = c.lq(i, f);
      int64_t* lb = lbri + 6 * (q - 1);
      ptrace[q - 1] = 0.0;
      if (c.code(q) == Con::Fixed) {
        structures_detail::set_locator(lb, -1, 0, 0, -1, 0, 0);
        continue;
      }
      const int64_t aux = std::fabs(c.val(i)) > 1e-12 ? p : -p;
      const int64_t d = locator::deriv_code(Family::ExtendedFa, q);
      structures_detail::set_locator(lb, d, aux, gpos, d, aux, -ipos);
    }
}

}  // namespace

// Evaluates one XFA structure for the iteration: the loading schedule, then
// G* and its inverse on the work stack below ktop.
// Reads: the parameter block (par, pgam), the struc row, rgm/tgam codes,
// gequal, AIOPT(38..39), the control word, dL and the iteration number.
// Writes: par, rgm, tgam, gequal (zeroed links), AIOPT(38..39), struc slots 7
// and 12, ktop (lowered by two packed matrices), strucm, lbri, ptrace, sdet,
// nrotate, reorder (-1 when a specific variance is zeroed or reopened).
// Faults: 1015 (slot 5 of 1, or the sizes disagree), 6 (no room on the work
// stack); returns 1 after a fault, else 0.
int32_t k7vvxf_(const double* pgam, double* par, const int32_t& n32, double* x,
                int32_t* /*ix*/, int64_t& a1, int64_t& a2, int64_t& ktop, int32_t* row,
                const int32_t& /*unused10*/, int64_t* strucm, int32_t* tgam, int32_t* rgm,
                int32_t* gequal, const int32_t& gbase, double& sdet, double* ptrace,
                int64_t* lbri, int32_t* aiopt38, const int32_t& control, const double& dL,
                int32_t& nrotate, int32_t& reorder, const int32_t& ngamma, const int32_t& nit,
                const int32_t& debug, int32_t& ifault, const int32_t& unit) {
  const int64_t n = n32, k = ::word(row, Word::Factors), p = n - k;
  a1 = a2 = 0;
  nrotate += static_cast<int32_t>(k * (k - 1) / 2);
  XfaCall c{pgam, par, row, tgam, rgm, gequal, gbase, aiopt38[0], aiopt38[1], reorder,
            n,    k,   p,   p * k};
  if (c.word(Word::Proper) == 1) return ifault == 0 ? k7vflt_(ifault, 1015) : 1;
  if (debug && unit == 19)
    unit_write(unit, "XFA flags %d %d %d %d %d %d %d %d\n", nit, c.L, c.damping,
               c.word(Word::First), c.word(Word::Proper), c.word(Word::Rotated),
               c.word(Word::Unused14), c.word(Word::Unused16));
  if (n < 2 || k < 1 || p < 1 || p * (k + 1) != c.word(Word::Params))
    return ifault == 0 ? k7vflt_(ifault, 1015) : 1;

  if (nit <= 1)
    first_iteration_codes(c);
  else if (c.word(Word::Rotated) > 0)
    loading_schedule(c, dL, nit);
  if (nit >= 3) release_or_average(c, dL, nit, ngamma, debug != 0, unit);

  // The block on the work stack: G* above its inverse.  Scratch of the
  // rotation below the matrix: the eigen solver needs 2k^2 + 5k words, which
  // may exceed p(2p + 6) when k > p.
  const int64_t nt = n * (n + 1) / 2;
  const int64_t t = ktop;
  const int64_t gpos = t - nt + 1, ipos = t - 2 * nt + 1;
  const int64_t rot = std::max(p * (2 * p + 6), 2 * k * k + 5 * k);
  if (t - 2 * nt < 1 || gpos - rot < 1) return k7vflt_(ifault, 6);
  ktop = t - 2 * nt;

  // The schedule has ended: every held loading is freed.
  if (c.L == 0 && (c.held(c.lq(1, 1)) || (k >= 2 && c.held(c.lq(p, k - 1)))))
    for (int64_t q = p + 1; q <= p + c.nl; ++q)
      if (c.held(q)) c.code(q) = ::code(Con::Positive);
  settle_specific_variances(c, control, debug != 0, unit);
  if (c.word(Word::Rotated) > 0 && k >= 2 && nit != 2000 && !c.held(c.lq(1, 1)))
    k7vvxfar_(par, par + p, static_cast<int32_t>(p), static_cast<int32_t>(k), x + gpos - rot - 1,
              1);

  double* Gi = x + ipos - 1;
  std::vector<double> tv(p);
  c.word(Word::Zeroed) = form_matrix_and_inverse(c, x + gpos - 1, Gi, nt, sdet, tv);
  record_locators(c, strucm, lbri, ptrace, gpos, ipos, tv);
  if (debug) {
    k7vplt_(" XFA inv", Gi, static_cast<int32_t>(nt), unit, 8);
    k7vplt_(" XFA TRDRRI", ptrace, c.word(Word::Params), unit, 11);
  }
  return 0;
}

void us2xfa_(const double* g, const int32_t& n32, double* w, double* out, const int32_t& k32) {
  const int64_t n = n32;
  if (n > 20 || n < 1 || k32 < 1) return;
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = 1; j <= n; ++j) w[(j - 1) * n + i - 1] = g[pp(i, j)] + (i == j ? 1.0 : 0.0);
  const int64_t m = std::min<int64_t>(k32, n);
  const int64_t nn = n * n;
  double* val = w + nn;
  double* z = val + n;
  int32_t ierr = 0;
  const int32_t mm = static_cast<int32_t>(m);
  k7vvev_(n32, n32, mm, w, val, z, z + nn, z + nn + n, z + nn + 2 * n, z + nn + 3 * n, ierr);
  if (ierr != 0) return;
  for (int64_t j = 1; j <= m; ++j) {
    // A negative eigenvalue of G (G not semi-definite) gives no loading.
    const double d = std::max(val[j - 1] - 1.0, 0.0);
    double len = 0.0;
    for (int64_t i = 1; i <= n; ++i) len += w[(j - 1) * n + i - 1] * w[(j - 1) * n + i - 1];
    if (!(len > kSingleTiny)) continue;
    const double f = std::sqrt(d / len);
    for (int64_t i = 1; i <= n; ++i) out[j * n + i - 1] = w[(j - 1) * n + i - 1] * f;
  }
  for (int64_t i = 1; i <= n; ++i) {
    double v = g[pp(i, i)];
    for (int64_t j = 1; j <= m; ++j) v -= out[j * n + i - 1] * out[j * n + i - 1];
    out[i - 1] = v;
  }
}

void k7veig_(const double* g, const int32_t& n32, double* w, const int32_t& unit,
             const char* name, const char* text, const double& zf, int name_len, int text_len) {
  const int64_t n = n32;
  if (n > 50 || n < 1) return;
  auto trimmed = [](const char* s, int len) {
    std::string t(s, static_cast<std::size_t>(std::max(len, 0)));
    const std::size_t e = t.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : t.substr(0, e + 1);
  };
  const std::string nm = trimmed(name, name_len), tx = trimmed(text, text_len);
  int64_t m = n;
  if (nm == "XFA") {
    auto has = [&](const char* s) { return tx.find(s) != std::string::npos; };
    int64_t f = 1;
    if (has("xfa2")) f = 2;
    else if (has("xfa3")) f = 3;
    else if (has("xfa4")) f = 4;
    else if (has("xfa5") || has(",5)")) f = 5;
    else if (has(",2)")) f = 2;
    else if (has(",3)")) f = 3;
    else if (has(",4)")) f = 4;
    m = n - f;
    if (m < 1) return;
  }
  double T = 0.0;
  for (int64_t i = 1; i <= m; ++i) {
    for (int64_t j = 1; j <= m; ++j) w[(j - 1) * n + i - 1] = zf * g[pp(i, j)] + (i == j ? zf : 0.0);
    T += zf * g[pp(i, i)];
  }
  const int64_t r = std::min<int64_t>(m, 10);
  const int64_t nn = n * n;
  double* val = w + nn;
  double* z = val + n;
  int32_t ierr = 0;
  const int32_t m32 = static_cast<int32_t>(m), r32 = static_cast<int32_t>(r);
  k7vvev_(m32, n32, r32, w, val, z, z + nn, z + nn + n, z + nn + 2 * n, z + nn + 3 * n, ierr);
  if (ierr != 0) return;
  for (int64_t j = 0; j < r; ++j) val[j] -= zf;
  unit_write(unit, " Eigen Analysis of %s matrix for %s\n", nm.c_str(), tx.c_str());
  double sum = 0.0;
  for (int64_t j = 0; j < r; ++j) sum += val[j];
  if (m > r)
    unit_write(unit, " %lld root(s) explaining %.2f%% of the trace is/are not reported.\n",
               static_cast<long long>(m - r), 100.0 - 100.0 * sum / T);
  unit_write(unit, "Eigen values");
  for (int64_t j = 0; j < r; ++j) unit_write(unit, " %12.5g", val[j]);
  unit_write(unit, "\nPercentage  ");
  for (int64_t j = 0; j < r; ++j) unit_write(unit, " %12.2f", 100.0 * val[j] / T);
  unit_write(unit, "\n");
  for (int64_t j = 1; j <= r; ++j) {
    double* v = w + (j - 1) * n;
    double len = 0.0;
    int64_t neg = 0;
    for (int64_t i = 0; i < m; ++i) {
      len += v[i] * v[i];
      if (v[i] < 0.0) ++neg;
    }
    if (len > kSingleTiny)
      for (int64_t i = 0; i < m; ++i) v[i] /= std::sqrt(len);
    if (2 * neg > m || (2 * neg == m && v[0] < 0.0))
      for (int64_t i = 0; i < m; ++i) v[i] = -v[i];
  }
  for (int64_t i = 1; i <= m; ++i) {
    unit_write(unit, "%4lld", static_cast<long long>(i));
    for (int64_t j = 1; j <= r; ++j) unit_write(unit, " %12.5f", w[(j - 1) * n + i - 1]);
    unit_write(unit, "\n");
  }
}

namespace structures_detail {

// Class 15.
int32_t eval_xfa(StructureContext& s) {
  const int64_t p = s.p0;
  if (p < 1) return k7vflt_(*s.ifault, 1015);
  const int32_t n = static_cast<int32_t>(s.m), zero = 0, dbg = s.debug ? 1 : 0;
  const int32_t gbase = static_cast<int32_t>(p - 1);
  static int32_t no_options[2] = {0, 0};
  int32_t* opts = s.aiopt38 != nullptr ? s.aiopt38 : no_options;
  return k7vvxf_(s.pgamma + p - 1, &s.gamma(p), n, s.x, s.ix, s.aux_m, s.aux_i, *s.ktop, s.row,
                 zero, s.strucm, s.tgamma + p - 1, s.rgmstr + p - 1, s.gequal, gbase, *s.sdet,
                 s.ptrace + p - 1, s.lbri_row(p), opts, s.aiopt55, s.optvec18, *s.nrotate,
                 *s.reorder, s.ngamma, s.nit, dbg, *s.ifault, s.unit);
}

}  // namespace structures_detail

int32_t xfa_term_structure(int32_t ty, const int32_t* struc, int32_t lstruc, int32_t& mode,
                           int64_t& levels) {
  mode = 0;
  levels = 1;
  if (ty < kTyfactStructured) return 0;
  const int32_t d = ty / kTyfactStructured, s = ty % kTyfactStructured;
  auto word = [&](Word w, int32_t i) { return ::word(struc, lstruc, i, w); };
  for (int32_t i = s; i < s + d; ++i) levels *= word(Word::Order, i);
  if (d >= 2 && word(Word::Class, s) == Class::Xfa) {
    mode = 1;
    return s;
  }
  if (word(Word::Class, s + d - 1) == Class::Xfa) {
    mode = 2;
    return s + d - 1;
  }
  return 0;
}

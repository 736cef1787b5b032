// Factor-analytic structures: G = L L' + Psi in the covariance form (class
// 13) and G = D C D with C the correlation matrix of the loadings in the
// correlation form (class 10); the first iteration fixes the number of
// factors, arranges the parameter block and may start the loadings from an
// unstructured matrix.
#include <algorithm>
#include <cmath>
#include <vector>

#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace {

constexpr double kStartLoading = 0.009999999776482582;  // 0.01 in single precision
constexpr double kCap = 0.9900000095367432;             // 0.99 in single precision
constexpr double kRowBound = 0.9990000128746033;        // 0.999 in single precision

// 0-based packed position of (i, j), either order.
inline int64_t pp(int64_t i, int64_t j) { return structures_detail::packed_pos(i, j) - 1; }

// A parameter marked as a structural zero is set to 0 and held.
bool structural_zero(double* par, int32_t* rgm, int64_t p) {
  if (rgm[p - 1] != Con::StructuralZero) return false;
  par[p - 1] = 0.0;
  rgm[p - 1] = code(Con::Fixed);
  return true;
}

// Starting loadings and specific variances from the unstructured matrix G0
// (packed) held in the first nt positions of the block.
int32_t start_from_unstructured(double* par, int32_t* tgam, int32_t* rgm, int64_t n, int64_t k,
                                int32_t cls, int32_t& ifault) {
  const int64_t nt = n * (n + 1) / 2;
  std::vector<double> G0(par, par + nt), sd(n), R(nt);
  for (int64_t i = 1; i <= n; ++i) {
    const double g = G0[pp(i, i)];
    if (!(g > 0.0)) return k7vflt_(ifault, 1010);
    sd[i - 1] = std::sqrt(g);
  }
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t m = 1; m <= i; ++m) R[pp(i, m)] = G0[pp(i, m)] / (sd[i - 1] * sd[m - 1]);
  std::vector<double> A(n), lam(n);
  for (int64_t f = 1; f <= k; ++f) {
    for (int64_t i = 1; i <= n; ++i) {
      double a = 0.0;
      for (int64_t m = 1; m <= n; ++m)
        if (m != i) a += std::log(std::max(std::fabs(R[pp(i, m)]), 0.001));
      A[i - 1] = a;
    }
    double c = 0.0;
    for (int64_t i = 1; i <= n; ++i) c += A[i - 1];
    c = 0.5 * c / static_cast<double>(n - 1);
    int64_t best = 1;
    for (int64_t i = 1; i <= n; ++i) {
      double l = std::exp((A[i - 1] - c) / static_cast<double>(n - 2));
      if (l * l > R[pp(i, i)]) l = kCap * std::sqrt(std::max(R[pp(i, i)], 0.0));
      lam[i - 1] = l;
      if (l > lam[best - 1]) best = i;
    }
    std::vector<double> ell(n, 0.0);
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t p = (f - 1) * n + i;
      if (tgam[p - 1] == Type::Ratio) tgam[p - 1] = code(Type::Loading);
      if (structural_zero(par, rgm, p)) continue;
      double l = std::fabs(std::min(lam[i - 1], kCap));
      if (R[pp(i, best)] < 0.0) l = -l;
      ell[i - 1] = l;
    }
    for (int64_t i = 1; i <= n; ++i)
      for (int64_t m = 1; m <= i; ++m) R[pp(i, m)] -= ell[i - 1] * ell[m - 1];
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t p = (f - 1) * n + i;
      par[p - 1] = cls == Class::FactorAnalytic2 ? ell[i - 1] * sd[i - 1] : ell[i - 1];
    }
  }
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t p = n * k + i;
    tgam[p - 1] = code(Type::Variance);
    if (!structural_zero(par, rgm, p))
      par[p - 1] = cls == Class::FactorAnalytic ? G0[pp(i, i)] : G0[pp(i, i)] * R[pp(i, i)];
  }
  return 0;
}

// First iteration: the number of factors k (slot 6, at most (n - 1)/2, or
// n - 1 once the block is laid out), the block's layout (loadings by
// factor, then the n variances), started from the unstructured matrix the
// block holds or from a block already laid out; the parameters beyond
// n(k + 1) are zero and fixed.  Returns 1 after a fault (1010), else 0.
int32_t first_iteration_layout(double* par, int64_t n, int32_t* row, int32_t* tgam,
                               int32_t* rgm, int32_t& ifault) {
  auto word = [row](Word w) -> int32_t& { return ::word(row, w); };
  const int64_t nt = n * (n + 1) / 2;
  const int32_t cls = word(Word::Class);
  // The parameter block as the caller allocated it: nothing is written
  // beyond it.
  const int64_t have = word(Word::Params);
  if (n < 2) return ifault == 0 ? k7vflt_(ifault, 1010) : 1;
  int64_t k = std::max(word(Word::Factors), 1);
  k = word(Word::Arranged) == 0 ? std::min<int64_t>(k, (n - 1) / 2) : std::min<int64_t>(k, n - 1);
  word(Word::Factors) = static_cast<int32_t>(k);
  // Every layout needs the loadings of k factors and the n variances inside
  // the block.
  if (n * (k + 1) > have) return ifault == 0 ? k7vflt_(ifault, 1010) : 1;
  const int64_t need = n * (k + 1);
  bool from_g0 = false;
  if (have == nt && par[nt - 1] == 0.0) {
    if (word(Word::Arranged) == 0) word(Word::Params) = static_cast<int32_t>(need);
    word(Word::Arranged) = 1;
    for (int64_t b = k + 1; b >= 1; --b) {
      bool nonzero = false;
      for (int64_t i = 1; i <= n; ++i) {
        const double v = par[(b - 1) * n + i - 1];
        if (v != 0.0) nonzero = true;
        par[k * n + i - 1] = v;
        if (b <= k) par[(b - 1) * n + i - 1] = kStartLoading;
      }
      if (nonzero) break;
    }
  } else if (word(Word::Arranged) == 0) {
    if (have != nt) return ifault == 0 ? k7vflt_(ifault, 1010) : 1;
    from_g0 = true;
  }
  if (!from_g0 && need != word(Word::Params) && nt > need)
    for (int64_t p = need + 1; p <= std::min(nt, have); ++p) {
      par[p - 1] = 0.0;
      rgm[p - 1] = code(Con::Fixed);
    }
  if (from_g0) {
    if (start_from_unstructured(par, tgam, rgm, n, k, cls, ifault)) return 1;
  } else {
    for (int64_t p = 1; p <= n * k; ++p) {
      if (tgam[p - 1] == Type::Ratio) tgam[p - 1] = code(Type::Loading);
      structural_zero(par, rgm, p);
    }
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t p = n * k + i;
      tgam[p - 1] = code(Type::Variance);
      structural_zero(par, rgm, p);
    }
  }
  if (need != word(Word::Params)) {
    word(Word::Params) = static_cast<int32_t>(need);
    for (int64_t p = need + 1; p <= std::min(nt, have); ++p) {
      par[p - 1] = 0.0;
      rgm[p - 1] = code(Con::Fixed);
      tgam[p - 1] = code(Type::Loading);
    }
  }
  return 0;
}

// The covariance form: G = L L' + Psi (packed at G).
void form_covariance(const double* par, int64_t n, int64_t k, double* G) {
  auto lam = [&](int64_t i, int64_t j) { return par[(j - 1) * n + i - 1]; };
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t m = 1; m <= i; ++m) {
      double v = i == m ? par[n * k + i - 1] : 0.0;
      for (int64_t j = 1; j <= k; ++j) v += lam(i, j) * lam(m, j);
      G[pp(i, m)] = v;
    }
  }
}

// The correlation form: C = L L' with a unit diagonal (packed at G), each
// row's loadings held inside the unit ball (code 7 when held), and the
// root variances and their inverses at sd and rsd.  False when a variance
// is below 1e-8.
bool form_correlation(double* par, int64_t n, int64_t k, int32_t* rgm, double* G, double* sd,
                      double* rsd) {
  auto lam = [&](int64_t i, int64_t j) -> double& { return par[(j - 1) * n + i - 1]; };
  for (int64_t i = 1; i <= n; ++i) {
    const double psi = par[n * k + i - 1];
    if (psi < 1e-8) return false;
    sd[i - 1] = std::sqrt(psi);
    rsd[i - 1] = 1.0 / std::sqrt(psi);
  }
  std::vector<double> h(n, 0.0);
  for (int64_t i = 1; i <= n; ++i) G[pp(i, i)] = 1.0;
  for (int64_t j = 1; j <= k; ++j) {
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t p = (j - 1) * n + i;
      double l = lam(i, j);
      if (l * l + h[i - 1] > kRowBound && rgm[p - 1] == Con::Positive) {
        const double b = std::sqrt(std::fabs(kRowBound - h[i - 1]));
        l = l < 0.0 ? -b : b;
        rgm[p - 1] = code(Con::Boundary);
      }
      if (h[i - 1] > 99.0) {
        l = 0.0;
        rgm[p - 1] = code(Con::Boundary);
      }
      lam(i, j) = l;
      h[i - 1] += l * l;
      for (int64_t m = 1; m < i; ++m) G[pp(i, m)] += l * lam(m, j);
    }
  }
  return true;
}

// Traces and locators of the loadings, and of the variances of the
// covariance form.
void record_traces(const double* par, int64_t n, int64_t k, int32_t cls, const double* Gi,
                   double* ptrace, int64_t* lbri, int64_t a1, int64_t a2, int64_t gpos,
                   int64_t ipos) {
  auto lam = [&](int64_t i, int64_t j) { return par[(j - 1) * n + i - 1]; };
  using locator::Family;
  const Family fam = cls == Class::FactorAnalytic2 ? Family::FaDirect : Family::FaCorrelation;
  for (int64_t j = 1; j <= k; ++j) {
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t p = (j - 1) * n + i;
      double tr = 0.0;
      for (int64_t m = 1; m <= n; ++m)
        if (cls == Class::FactorAnalytic2 || m != i) tr += Gi[pp(i, m)] * lam(m, j);
      ptrace[p - 1] = 2.0 * tr;
      const int64_t code = locator::deriv_code(fam, p);
      structures_detail::set_locator(lbri + 6 * (p - 1), code, a1, gpos, code, a2, -ipos);
    }
  }
  if (cls == Class::FactorAnalytic2) {
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t p = n * k + i;
      ptrace[p - 1] = Gi[pp(i, i)];
      structures_detail::set_locator(lbri + 6 * (p - 1),
                                     locator::deriv_code(Family::Diagonal, i), 0, 0,
                                     locator::deriv_code(Family::PackedElement, i * (i + 1) / 2),
                                     0, -ipos);
    }
  }
}

}  // namespace

// Evaluates one factor-analytic structure: on the first iteration the
// layout of its block, then G (or C with the row scales), its inverse and
// log-determinant, the loadings' traces and the locators, on the work
// stack below ktop with a copy of the parameters.
// Reads: the parameter block, the struc row (order, class, k, layout flag),
// tgam and rgm.  Writes: par, tgam, rgm (structural zeros, held loadings),
// struc slots 2, 5, 6 and 8, ktop, the matrices, sdet, ptrace, lbri,
// strucm, a1/a2 and nrotate.
// Faults: 1010 (a block that does not fit, a variance below 1e-8 in the
// correlation form, a start matrix not positive), 6 (no room on the work
// stack), 1100 + rank (a singular matrix); returns 1 after a fault, else 0.
int32_t k7vvfa_(double* par, const int32_t& n32, double* x, int64_t* /*x8*/, int64_t& a1,
                int64_t& a2, int64_t& ktop, int32_t* row, const int32_t& /*unused9*/,
                int64_t* strucm, int32_t* tgam, int32_t* rgm, double& sdet, double* ptrace,
                int64_t* lbri, const int32_t& nit, int32_t& nrotate, const int32_t& debug,
                int32_t& ifault, const int32_t& unit) {
  auto word = [row](Word w) -> int32_t& { return ::word(row, w); };
  const int64_t n = n32, nt = n * (n + 1) / 2;
  const int32_t cls = word(Word::Class);
  if (nit <= 1 && first_iteration_layout(par, n, row, tgam, rgm, ifault) != 0) return 1;

  const int64_t k = word(Word::Factors);
  if (k < 0 || n * (k + 1) > word(Word::Params)) return ifault == 0 ? k7vflt_(ifault, 1010) : 1;
  const int64_t npar = n * (k + 1);
  nrotate += static_cast<int32_t>(k * (k - 1) / 2);

  // Work-stack block.  The copy of the parameter block follows the matrix at
  // nt words and may be longer than nt when k > (n - 1)/2: the block is
  // widened so that the copy ends at the old top.
  const int64_t t = ktop;
  int64_t gpos, ipos, cpos, spos = 0, rpos = 0;
  if (cls == Class::FactorAnalytic2) {
    const int64_t cw = std::max(nt + 1, npar);
    cpos = t - cw + 1;
    gpos = cpos - nt;
    ipos = gpos - nt;
  } else {
    spos = t - n + 1;
    rpos = t - 2 * n + 1;
    const int64_t cw = std::max(nt, npar);
    cpos = t - 2 * n - cw + 1;
    gpos = cpos - nt;
    ipos = gpos - nt;
  }
  ktop = ipos - 1;
  // The inversion works at the start of the workspace: the matrix, its work
  // area from word 3nt and the pivot lists at words 5nt and 7nt.
  if (ktop < 1 || ktop <= 7 * nt + n + 2) return k7vflt_(ifault, 6);
  double* G = x + gpos - 1;
  double* Gi = x + ipos - 1;

  std::fill(G, G + nt, 0.0);
  if (cls == Class::FactorAnalytic2) {
    form_covariance(par, n, k, G);
    a1 = a2 = 0;
  } else {
    if (!form_correlation(par, n, k, rgm, G, x + spos - 1, x + rpos - 1))
      return ifault == 0 ? k7vflt_(ifault, 1010) : 1;
    a1 = locator::het_aux(spos);
    a2 = locator::het_aux(rpos);
  }

  // Inversion in a copy at the start of the workspace.
  std::copy(G, G + nt, x);
  double logdet = 0.0;
  int32_t mode = -100, order = n32, nneg = 0;
  const int32_t ioff = 0, iwoff = static_cast<int32_t>(3 * nt);
  k7vsmi_(x, ioff, iwoff, logdet, int32_view(x + 5 * nt), int32_view(x + 7 * nt), mode, order,
          nneg);
  std::copy(x, x + nt, Gi);
  sdet = logdet;
  structures_detail::set_locator(strucm, 9, a1, gpos, 9, a2, ipos);
  if (debug) {
    k7vplt_(" FACTOR", G, static_cast<int32_t>(nt), unit, 7);
    k7vplt_(" FACTORinv", Gi, static_cast<int32_t>(nt), unit, 10);
    if (nneg > 0) unit_write(unit, " FCTA %d neg pivots\n", nneg);
  }
  if (mode > 0) {
    if (debug && unit == 19) unit_write(unit, " FCTA Sing %d\n", mode);
    return k7vflt_(ifault, 1100 + mode);
  }

  record_traces(par, n, k, cls, Gi, ptrace, lbri, a1, a2, gpos, ipos);
  std::copy(par, par + npar, x + cpos - 1);
  if (cls == Class::FactorAnalytic) word(Word::Proper) = static_cast<int32_t>(n * k);
  return 0;
}

namespace structures_detail {

// Classes 10 and 13.  In the correlation form the n row variances are scale
// parameters completed here like heterogeneous variances.
int32_t eval_fa(StructureContext& s) {
  const int32_t n = static_cast<int32_t>(s.m), dbg = s.debug ? 1 : 0;
  const int32_t zero = 0;
  const int64_t p = s.p0;
  if (p < 1) return k7vflt_(*s.ifault, 1010);
  if (k7vvfa_(&s.gamma(p), n, s.x, nullptr, s.aux_m, s.aux_i, *s.ktop, s.row, zero, s.strucm,
              s.tgamma + p - 1, s.rgmstr + p - 1, *s.sdet, s.ptrace + p - 1, s.lbri_row(p),
              s.nit, *s.nrotate, dbg, *s.ifault, s.unit) != 0)
    return 1;
  s.n2 = s.word(Word::Params);
  if (s.word(Word::Class) == 10)
    wrap_tail(s, Layout::Heterogeneous, 1.0);
  else if (s.word(Word::Scale) < 1)
    s.word(Word::Proper) = s.word(Word::Params);
  return 0;
}

}  // namespace structures_detail

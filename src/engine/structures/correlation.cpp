// Correlation structures (class 5): a correlation matrix R with unit diagonal
// in the uniform form (one common correlation, closed-form inverse), the
// banded Toeplitz form (one correlation per lag) or the general form (one
// correlation per pair).  The banded and general forms are inverted
// numerically; a general R that is not positive definite is shrunk towards
// the identity.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

namespace structures_detail {

namespace {

// R = (1 - rho) I + rho J with the closed-form inverse alpha I + beta J.  The
// correlation is kept inside the range where R is positive definite,
// -1/(m-1) < rho < 1.
int32_t uniform(StructureContext& s) {
  const int64_t m = s.m, t = *s.ktop;
  if (t - 4 * m < 1) return k7vflt_(*s.ifault, 6);
  double& g = s.gamma(s.p0);
  double rho = g;
  if (std::fabs(1.0 - std::fabs(rho)) < 9.999999747378752e-05)
    rho = rho < 0.0 ? -0.9990000128746033 : 0.9990000128746033;
  if (rho >= 1.0) rho = g = 0.9990000128746033;
  if (m > 1) {
    const double lower = -1.0 / static_cast<double>(m - 1);
    if (rho <= lower * 0.9999) rho = g = 0.9990000128746033 * lower;
  }
  const double md = static_cast<double>(m);
  const double alpha = 1.0 / (1.0 - rho);
  const double beta = -rho / ((1.0 - rho) * (1.0 + (md - 1.0) * rho));
  const double k = alpha * alpha + 2.0 * alpha * beta * (md - 1.0) + beta * beta * md * (md - 1.0);
  double* x = s.x;
  double* R = x + (t - m);
  double* Ri = x + (t - 2 * m);
  double* dR = x + (t - 3 * m);
  double* d = x + (t - 4 * m);
  for (int64_t c = 0; c < m; ++c) {
    R[c] = c == 0 ? 1.0 : rho;
    Ri[c] = c == 0 ? alpha + beta : beta;
    dR[c] = c == 0 ? 0.0 : 1.0;
    d[c] = c == 0 ? k - alpha * alpha : k;
  }
  *s.sdet = (md - 1.0) * std::log(std::fabs(1.0 - rho)) + std::log(std::fabs(1.0 + (md - 1.0) * rho));
  s.ptrace[s.p0 - 1] = md * (md - 1.0) * beta;
  s.tgamma[s.p0 - 1] = code(Type::Correlation);
  *s.ktop = t - 4 * m;
  set_locator(s.strucm, 2, s.aux_m, t - m + 1, 2, s.aux_i, t - 2 * m + 1);
  set_locator(s.lbri_row(s.p0), 2, s.aux_m, t - 3 * m + 1, 2, s.aux_i, t - 4 * m + 1);
  return 0;
}

}  // namespace

int32_t eval_correlation(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  const int64_t m = s.m, mt = m * (m + 1) / 2, c = s.word(Word::Proper);
  if (s.p0 < 1) return k7vflt_(ifault, 1005);
  const bool general = c == m * (m - 1) / 2;
  const bool banded = !general && c == m - 1;
  if (!general && !banded) {
    if (c == 1) return uniform(s);
    return k7vflt_(ifault, 1005);
  }
  const int64_t t = *s.ktop;
  const int64_t newtop = general ? t - 2 * mt : t - mt - m;
  // Scratch of the inversion at the bottom of the engine area.
  const int64_t work = m * m + 2 * m + 2;
  if (newtop < 1 || mt + work >= newtop) return k7vflt_(ifault, 6);

  auto par = [&](int64_t k) -> double& { return s.gamma(s.p0 + k - 1); };
  for (int64_t k = 1; k <= c; ++k) {
    int32_t& code = s.rgmstr[s.p0 + k - 2];
    s.tgamma[s.p0 + k - 2] = ::code(Type::Correlation);
    if (banded || s.nit < 2) {
      if (code == 2) {
        par(k) = 0.0;
        code = 4;
      } else if (general && par(k) == 0.0 && code < 4) {
        par(k) = 0.009999999776482582;
      }
    }
  }
  // R(i, j) of the current parameters: the pair (i, j) by rows of the strict
  // lower triangle, or the lag |i - j|.
  auto corr = [&](int64_t i, int64_t j) -> double {
    if (i == j) return 1.0;
    if (i < j) std::swap(i, j);
    return general ? par((i - 1) * (i - 2) / 2 + j) : par(i - j);
  };

  double* x = s.x;
  double* Ri = x;  // scratch
  std::vector<int32_t> perm(static_cast<std::size_t>(m) + 1), perm2(perm.size());
  const int32_t n32 = static_cast<int32_t>(m);
  double logdet = 0.0;
  int32_t singular = 0, negative = 0;
  for (int attempt = 0;; ++attempt) {
    for (int64_t i = 1; i <= m; ++i)
      for (int64_t j = 1; j <= i; ++j) Ri[packed_pos(i, j) - 1] = corr(i, j);
    int32_t mode = -100, order = n32, nneg = 0;
    const int32_t ioff = 0, iwoff = static_cast<int32_t>(mt);
    k7vsmi_(x, ioff, iwoff, logdet, perm.data(), perm2.data(), mode, order, nneg);
    singular = mode;
    negative = nneg < 0 ? -nneg - 1 : nneg;
    // An exchange of rows counts as a pivot that was not positive.
    const bool exact = nneg == 0, constrained = s.rgmstr[s.p0 - 1] == Con::Positive;
    if (singular == 0 && (exact || !constrained)) break;
    if (banded) return k7vflt_(ifault, 1005);
    queue("Negative Definite CORG structure modified", 2);
    queue("Model may not converge to best solution", 1);
    if (attempt + 1 > 10) return k7vflt_(ifault, 1005);
    for (int64_t k = 1; k <= c; ++k) {
      par(k) *= 0.9900000095367432;
      if (std::fabs(par(k)) > 1.0) return k7vflt_(ifault, 1005);
    }
  }
  if (negative > 0) {
    queue(" Non positive definite CORrelation structure matrix.", 2);
    char report[80];
    std::snprintf(report, sizeof report, "%4d singularities,%3d negative pivots; order %3d",
                  singular, negative, n32);
    std::string text(report);
    text.resize(72, ' ');
    queue(text, 2);
  }
  *s.sdet = logdet;

  const int64_t pRi = t - mt + 1;
  std::copy(Ri, Ri + mt, x + pRi - 1);
  const Packed<const double> inv{x + pRi - 1};
  if (general) {
    const int64_t pR = t - 2 * mt + 1;
    for (int64_t i = 1; i <= m; ++i)
      for (int64_t j = 1; j <= i; ++j) x[pR - 1 + packed_pos(i, j) - 1] = corr(i, j);
    set_locator(s.strucm, 9, s.aux_m, pR, 9, s.aux_i, pRi);
    int64_t k = 0;
    for (int64_t i = 2; i <= m; ++i)
      for (int64_t j = 1; j < i; ++j) {
        const int64_t q = s.p0 + k++;
        const int64_t code = locator::deriv_code(locator::Family::PackedElement, packed_pos(i, j));
        set_locator(s.lbri_row(q), code, s.aux_m, 0, code, s.aux_i, pRi);
        s.ptrace[q - 1] = 2.0 * inv(i, j);
      }
  } else {
    const int64_t pR = t - mt - m + 1;
    for (int64_t j = 1; j <= m; ++j) x[pR - 1 + j - 1] = corr(1, j);
    set_locator(s.strucm, 2, s.aux_m, pR, 9, s.aux_i, pRi);
    for (int64_t lag = 1; lag < m; ++lag) {
      const int64_t q = s.p0 + lag - 1;
      const int64_t code = locator::deriv_code(locator::Family::ToeplitzLag, lag);
      set_locator(s.lbri_row(q), code, s.aux_m, 0, code, s.aux_i, pRi);
      double sum = 0.0;
      for (int64_t i = lag + 1; i <= m; ++i) sum += inv(i, i - lag);
      s.ptrace[q - 1] = 2.0 * sum;
    }
  }
  *s.ktop = newtop;
  return 0;
}

}  // namespace structures_detail

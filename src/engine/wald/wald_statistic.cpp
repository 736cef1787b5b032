// Wald statistic of one term from the packed dense inverse, absorption of
// terms out of that inverse, and sequential (incremental) statistics.
#include <cmath>
#include <vector>

#include "services/services.h"
#include "wald/wald.h"

namespace {

// Element (i, j) of a packed symmetric matrix, either order, from 1.
inline int64_t pk(int64_t i, int64_t j) {
  // Lower triangle stored row by row, offset from 0: (3, 2) and (2, 3) both give 3 * 2 / 2 + 2 - 1
  // = 4.
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

}  // namespace

// Column 1 of the packed matrix carries the inputs of the tests: the scale at (1, 1) and solution
// i at (i, 1). aotss_ reads both there, and k7vkdr_ keeps the solutions in step with the inverse.
// b[0] is never read, as the scale takes its place.
void k7vkds_(double* A, const int32_t& n, const double& s, const double* b) {
  if (n < 1) return;
  A[0] = s;
  for (int32_t i = 2; i <= n; ++i) A[pk(i, 1)] = b[i - 1];
}

double wald_scale_(const int32_t& nsect, const int32_t& ntrt, const int32_t* rgmstr,
                   const int32_t& locs2, const double& sigma2) {
  // One section and one trait sum to 2; a further section or trait, or a fixed parameter at locs2,
  // makes the divisor 1.
  const bool relative = nsect + ntrt < 3 && !(locs2 >= 1 && rgmstr[locs2 - 1] == Con::Fixed);
  return relative ? sigma2 : 1.0;
}

void k7vfinc_(double* fvaldf, const double* yssqu, const int32_t* noeff, const int32_t& nfactd,
              const int32_t& nsect, const int32_t& ntrt, const int32_t* rgmstr,
              const int32_t& locs2, const double& sigma2) {
  const double s = wald_scale_(nsect, ntrt, rgmstr, locs2, sigma2);
  // Results fill the second half of fvaldf, which so needs 2 * nfactd elements. A sum of squares
  // of 12 on 3 degrees of freedom with scale 2 gives 12 / 3 / 2 = 2.
  for (int32_t k = 0; k < nfactd; ++k)
    fvaldf[nfactd + k] = noeff[k] > 0 ? yssqu[k] / noeff[k] / s : 0.0;
}

int32_t wald_terms_inside(const int32_t* nlfact, const int32_t& nfactd, const int32_t& neqd) {
  int64_t sum = 0;
  int32_t t = 0;
  for (int32_t k = 1; k <= nfactd; ++k) {
    sum += nlfact[k - 1];
    // Equation 1 precedes the terms, so a term ends at equation sum + 1 and the test must be
    // strict. With nlfact {3, 4}, neqd = 8 admits both terms (sums 3 and 7), while neqd = 7 admits
    // only the first.
    if (sum >= neqd) break;
    t = k;
  }
  return t;
}

// Forms u' V^-1 u / (scale * d), with u the nonzero solutions among equations q to q + c - 1 and V
// their block of A. Those equations must lie inside A, as no order is passed to test against. A
// return of 0 also stands for a test that could not be made.
double aotss_(const double* A, const int32_t& q, const int32_t& c, const int32_t& d, double* S,
              int32_t* idx) {
  (void)S;
  (void)idx;
  const double scale = A[0];
  // Written as a negation so that a NaN scale is refused too.
  if (!(scale > 0.0) || c < 1 || d < 1) return 0.0;
  // The equations of the term that carry a solution; the vectors are sized
  // by what is selected, so a term with more such equations than degrees of
  // freedom is refused rather than written past its work area.
  std::vector<int32_t> eq;
  eq.reserve(static_cast<std::size_t>(c));
  for (int32_t e = q; e < q + c; ++e)
    if (A[pk(e, 1)] != 0.0) eq.push_back(e);
  const int32_t j = static_cast<int32_t>(eq.size());
  if (j == 0 || j != d) return 0.0;
  std::vector<double> u(static_cast<std::size_t>(j));
  for (int32_t i = 0; i < j; ++i) u[static_cast<std::size_t>(i)] = A[pk(eq[static_cast<std::size_t>(i)], 1)];
  auto V = [&](int32_t a, int32_t b) { return A[pk(eq[static_cast<std::size_t>(a - 1)], eq[static_cast<std::size_t>(b - 1)])]; };
  double Q = 0.0;
  if (j == 1) {
    const double v = V(1, 1);
    if (v == 0.0) return 0.0;
    Q = u[0] * u[0] / v;
  } else if (j == 2) {
    const double det = V(1, 1) * V(2, 2) - V(2, 1) * V(2, 1);
    if (det == 0.0) return 0.0;
    Q = (u[0] * u[0] * V(2, 2) - 2.0 * V(2, 1) * u[0] * u[1] + u[1] * u[1] * V(1, 1)) / det;
  } else {
    const int64_t np = int64_t(j) * (j + 1) / 2;
    std::vector<double> W(static_cast<std::size_t>(np + int64_t(j) * j + 2 * int64_t(j) + 2), 0.0);
    for (int32_t a = 1; a <= j; ++a)
      for (int32_t b = 1; b <= a; ++b) W[static_cast<std::size_t>(pk(a, b))] = V(a, b);
    std::vector<int32_t> p1(static_cast<std::size_t>(j) + 1), p2(static_cast<std::size_t>(j) + 1);
    double logdet = 0.0;
    int32_t mode = 0, n = j, nneg = 0;
    // The inverse replaces V in the packed front of W; a nonzero mode ends the test with 0.
    k7vsmi_(W.data(), 0, static_cast<int32_t>(np), logdet, p1.data(), p2.data(), mode, n, nneg);
    if (mode != 0) return 0.0;
    for (int32_t a = 1; a <= j; ++a) {
      const double ua = u[static_cast<std::size_t>(a - 1)];
      Q += ua * ua * W[static_cast<std::size_t>(pk(a, a))];
      // Only the lower triangle is visited, so each off-diagonal product counts twice.
      for (int32_t b = 1; b < a; ++b)
        Q += 2.0 * ua * u[static_cast<std::size_t>(b - 1)] * W[static_cast<std::size_t>(pk(a, b))];
    }
  }
  return Q / scale / d;
}

// Sweeps equations q to r out of the inverse one at a time, leaving the inverse and solutions of
// the equations that remain. A must have n elements of room beyond lssp for the work column.
void k7vkdr_(double* A, const int64_t& lssp, const int32_t& n, const int32_t& q,
             const int32_t& r) {
  double* work = A + lssp;  // a_ie / d per row
  for (int32_t e = q; e <= r && e <= n; ++e) {
    if (e < 2) continue;
    const double d = A[pk(e, e)];
    A[pk(e, e)] = 0.0;
    if (d == 0.0) continue;
    // With pivot 4, solution 6 and a = 2, x is 1.5: the other row's solution falls by 3 and its
    // diagonal by 2 * 2 / 4 = 1.
    const double x = A[pk(e, 1)] / d;
    // Column e of the other rows, then the update of the remaining block.
    for (int32_t i = 2; i <= n; ++i) {
      work[i - 1] = 0.0;
      if (i == e) continue;
      const double a = A[pk(i, e)];
      if (a == 0.0) continue;
      work[i - 1] = a;
      A[pk(i, e)] = 0.0;
      A[pk(i, 1)] -= x * a;
    }
    // Needs the whole column saved in work first, since the loop above has already zeroed it in A.
    for (int32_t i = 2; i <= n; ++i) {
      const double ai = work[i - 1];
      if (ai == 0.0) continue;
      const double m = ai / d;
      for (int32_t k = 2; k <= i; ++k) {
        const double ak = work[k - 1];
        if (ak != 0.0) A[pk(i, k)] -= m * ak;
      }
    }
    A[pk(e, 1)] = 0.0;
  }
}

// Tests each term with the earlier ones absorbed and the later ones still present. A stays intact;
// W needs lssp + neqd elements because k7vkdr_ works past the triangle.
void k7vkai_(const double* A, const int64_t& lssp, const int32_t& neqd, double* F, double* W,
             const int32_t* noeff, const int32_t* nlfact, const int32_t& nfactd) {
  const int32_t t = wald_terms_inside(nlfact, nfactd, neqd);
  for (int64_t k = 0; k < lssp; ++k) W[k] = A[k];
  int32_t f = 2;
  for (int32_t k = 1; k <= t; ++k) {
    const int32_t c = nlfact[k - 1];
    // The test must come before the absorption, which zeroes the term's solutions. F keeps its old
    // value for terms without degrees of freedom and for those beyond t.
    if (noeff[k - 1] > 0) F[k - 1] = aotss_(W, f, c, noeff[k - 1], nullptr, nullptr);
    if (k < t && c > 0) k7vkdr_(W, lssp, neqd, f, f + c - 1);
    f += c;
  }
}

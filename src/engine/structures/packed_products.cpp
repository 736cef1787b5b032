// Products and traces of packed symmetric matrices: tr(A B), the full product
// A B, the sandwich A B A and the scaled accumulation of W B.  Elements of the
// outer matrix below 1e-12 in magnitude (single-precision 1e-12) are skipped,
// which keeps the products cheap for sparse inverses.
#include <algorithm>
#include <cmath>

#include "structures/packed_view.h"
#include "structures/structures.h"

namespace {

constexpr double kSkip = 9.999999960041972e-13;

// C += f * (column i of W) placed into column j of packed C, rows j ... n.
inline void add_column(double* C, const double* W, int64_t n, int64_t i, int64_t j, double f) {
  const double* w = W + (i - 1) * n;  // w[r-1] = W(r, i)
  for (int64_t r = j; r <= n; ++r) C[r * (r - 1) / 2 + j - 1] += f * w[r - 1];
}

// C += a * (W A) over the lower triangle, for packed A and full W.
void accumulate(double* C, double a, const double* A, const double* W, int64_t n) {
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j <= i; ++j) {
      double f = A[i * (i - 1) / 2 + j - 1];
      if (std::fabs(f) < kSkip) continue;
      if (i == j) f *= 0.5;
      f *= a;
      add_column(C, W, n, i, j, f);
      add_column(C, W, n, j, i, f);
    }
  }
}

}  // namespace

double k7vvtr_(const double* A, const double* B, const int32_t& n) {
  if (n < 1) return 0.0;
  const int64_t len = static_cast<int64_t>(n) * (n + 1) / 2;
  double all = 0.0, diag = 0.0;
  for (int64_t k = 0; k < len; ++k) all += A[k] * B[k];
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t k = i * (i + 1) / 2 - 1;
    diag += A[k] * B[k];
  }
  return 2.0 * all - diag;
}

void k7vvab_(double* W, const double* A, const double* B, const int32_t& n) {
  const int64_t nn = n;
  structures_detail::Packed<const double> b{B};
  for (int64_t i = 1; i <= nn; ++i) {
    for (int64_t c = 1; c <= nn; ++c) W[(c - 1) * nn + i - 1] = 0.0;
    for (int64_t j = 1; j <= i; ++j) {
      double f = A[i * (i - 1) / 2 + j - 1];
      if (std::fabs(f) < kSkip) continue;
      if (i == j) f *= 0.5;
      for (int64_t c = 1; c <= nn; ++c) {
        W[(c - 1) * nn + i - 1] += f * b(j, c);
        W[(c - 1) * nn + j - 1] += f * b(i, c);
      }
    }
  }
}

void k7vvaa_(double* C, const double* A, const double* B, double* W, const int32_t& n) {
  if (n < 1) return;
  const int64_t nn = n;
  k7vvab_(W, A, B, n);
  std::fill(C, C + nn * (nn + 1) / 2, 0.0);
  accumulate(C, 1.0, A, W, nn);
}

void k7vvast_(double* C, const double& a, const double* B, const double* W, const int32_t& n) {
  if (n < 1) return;
  accumulate(C, a, B, W, n);
}

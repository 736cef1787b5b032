// Least-squares operator of a linear constraint sigma_m = M sigma_n among
// variance parameters, and the projection of the starting values onto the
// column space of M.
#include <algorithm>
#include <vector>

#include "iteration/iteration.h"
#include "services/services.h"

namespace {

// Column-major view, 1-based: A(i, j) of a matrix with `ld` rows.
template <class T>
struct ColMajor {
  T* a;
  int64_t ld;
  T& operator()(int64_t i, int64_t j) const { return a[(j - 1) * ld + (i - 1)]; }
};

inline int64_t packed_at(int64_t i, int64_t j) {  // (i, j), j <= i, 0-based position
  return i < j ? j * (j - 1) / 2 + i - 1 : i * (i - 1) / 2 + j - 1;
}

}  // namespace

void xxxxe_(const double* Mt, double* P, int32_t& n, const int32_t& m, double* W, double* gamma,
            const int32_t* pos, int32_t& flag) {
  flag = 0;
  const int64_t nn = n, mm = m;
  if (nn <= 0 || mm <= 0) return;
  const ColMajor<const double> MT{Mt, nn};
  const ColMajor<double> PP{P, nn};
  const int64_t T = nn * (nn + 1) / 2;
  double* msig = W + T;        // M' sigma_m
  double* sig_n = W + T + nn;  // sigma_n

  // M'M packed, with room behind it for the inversion's work vectors (2n, or
  // rank x rows left out).
  std::vector<double> a(static_cast<std::size_t>(T + 2 * nn + nn * nn), 0.0);
  for (int64_t j = 1; j <= nn; ++j)
    for (int64_t l = 1; l <= j; ++l) {
      double s = 0.0;
      for (int64_t k = 1; k <= mm; ++k) s += MT(j, k) * MT(l, k);
      a[static_cast<std::size_t>(packed_at(j, l))] = s;
    }
  for (int64_t j = 1; j <= nn; ++j) {
    double s = 0.0;
    for (int64_t k = 1; k <= mm; ++k) s += MT(j, k) * gamma[pos[k - 1] - 1];
    msig[j - 1] = s;
  }

  std::vector<int32_t> iperm(static_cast<std::size_t>(nn)), iperm2(static_cast<std::size_t>(nn));
  double logdet = 0.0;
  int32_t mode = 0, rank = n, nneg = 0;
  const int32_t ioff = 0, iwoff = static_cast<int32_t>(T);
  k7vsmi_(a.data(), ioff, iwoff, logdet, iperm.data(), iperm2.data(), mode, rank, nneg);
  const int32_t negatives = nneg < 0 ? -(nneg + 1) : nneg;
  flag = mode + negatives;

  // The inverse of the kept rows sits in the leading rank x rank block in
  // ascending input order (iperm); spread it over the full order with zeros
  // for the rows left out.
  std::fill(W, W + T, 0.0);
  for (int64_t i = 1; i <= rank; ++i)
    for (int64_t j = 1; j <= i; ++j)
      W[packed_at(iperm[static_cast<std::size_t>(i - 1)], iperm[static_cast<std::size_t>(j - 1)])] =
          a[static_cast<std::size_t>(packed_at(i, j))];
  n = rank;

  // P = (M'M)^-1 M' and sigma_n = (M'M)^-1 M' sigma_m.
  for (int64_t j = 1; j <= nn; ++j) {
    for (int64_t k = 1; k <= mm; ++k) {
      double s = 0.0;
      for (int64_t l = 1; l <= nn; ++l) s += W[packed_at(j, l)] * MT(l, k);
      PP(j, k) = s;
    }
    double s = 0.0;
    for (int64_t l = 1; l <= nn; ++l) s += W[packed_at(j, l)] * msig[l - 1];
    sig_n[j - 1] = s;
  }
  // The constrained parameters start at M sigma_n.
  for (int64_t k = 1; k <= mm; ++k) {
    double s = 0.0;
    for (int64_t j = 1; j <= nn; ++j) s += MT(j, k) * sig_n[j - 1];
    gamma[pos[k - 1] - 1] = s;
  }
}

// Derivative blocks of the absorbed fixed-effect equations for the algebraic
// denominator df, formed in the final iteration right after the absorption:
// for a scaled-identity random term with ratio g, the derivative of X'H^-1 X
// with respect to g is -D with D = T'T, T = (Z'H^-1 X) the term's rows,
// and Z'H^-1 X = G^-1 Y with Y = C_ss^-1 Z'X solved through the absorbed
// sparse rows (each kept as it stood when eliminated).
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "wald/wald.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

}  // namespace

int32_t k7vkad_(const double* values, const int32_t* links, const int64_t& NCAP,
                const int32_t& neq, const int32_t& neqd, const double* vsoln,
                const int32_t* eqtable, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* tyfact, const int32_t* submds, const int32_t& submod,
                const double* gamma, const int32_t* rgmstr, const int32_t& ngamma,
                const int32_t* wvmap, const int32_t& nwv, const int32_t& scale,
                double* kenarea, const int64_t& kenwords) {
  const int64_t lssp = int64_t(neqd) * (neqd + 1) / 2;
  if (nwv < 1 || neqd < 2 || kenwords < int64_t(nwv + 1) * lssp) return -1;
  std::fill(kenarea, kenarea + int64_t(nwv + 1) * lssp, 0.0);
  auto col = [&](int64_t k) { return links[2 * (k - 1)]; };
  auto rowstart = [&](int64_t p) { return int64_t(links[2 * (NCAP - neq + p - 1) + 1]); };
  auto val = [&](int64_t k) { return values[k - 1]; };

  // Every working variate must be the scale or the variance ratio of a
  // scaled-identity term with its equations in the sparse part.
  std::vector<char> covered(static_cast<std::size_t>(nwv) + 1, 0);
  auto row_of = [&](int32_t p) { return p >= 1 && p <= ngamma ? wvmap[2 * (p - 1)] : 0; };
  if (scale >= 1 && row_of(scale) >= 1 && row_of(scale) <= nwv) covered[static_cast<std::size_t>(row_of(scale))] = 1;
  std::vector<int32_t> first(static_cast<std::size_t>(nfact) + 1, 2);
  for (int32_t f = 1; f < nfact; ++f) first[static_cast<std::size_t>(f + 1)] = first[static_cast<std::size_t>(f)] + nlfact[f - 1];
  struct Term {
    int32_t f, row;
  };
  std::vector<Term> terms;
  for (int32_t f = 1; f <= nfact; ++f) {
    const int32_t t = tyfact[f - 1];
    if (t == 0 || nlfact[f - 1] == 0) continue;
    if (!(submds[f - 1] <= 0 || submds[f - 1] == submod)) continue;
    if (t < 1 || t > 10000) continue;  // structured: its rows stay uncovered
    const int32_t r = row_of(t);
    if (r < 1 || r > nwv) continue;
    covered[static_cast<std::size_t>(r)] = 1;
    // Fixed ratios and ratios at zero take no part.
    if (gamma[t - 1] == 0.0 || rgmstr[t - 1] == 4) continue;
    if (first[static_cast<std::size_t>(f)] <= neqd) return -2;
    terms.push_back({f, r});
  }
  for (int32_t r = 1; r <= nwv; ++r)
    if (!covered[static_cast<std::size_t>(r)]) return -2;

  // Y = C_ss^-1 Z'X by back-substitution in position order.
  const int32_t ns = neq - neqd, nd = neqd - 1;
  std::vector<double> Y;
  std::vector<int32_t> posof;
  try {
    Y.assign(static_cast<std::size_t>(ns) * nd, 0.0);
    posof.assign(static_cast<std::size_t>(neq) + 1, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int32_t p = 1; p <= neq; ++p) {
    const int32_t e = eqtable[2 * (p - 1) + 1];
    if (e >= 1 && e <= neq) posof[static_cast<std::size_t>(e)] = p;
  }
  auto y = [&](int32_t p) { return Y.data() + int64_t(p - neqd - 1) * nd; };
  const int64_t bottom = rowstart(neqd);
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    double* yp = y(p);
    const double rp = vsoln[p - 1];
    if (rp == 0.0) continue;
    for (int64_t pos = rowstart(p); pos > bottom && pos >= 1; --pos) {
      const int32_t j = col(pos);
      if (j >= p) break;
      if (j == 1) continue;
      const double a = val(pos);
      if (j <= neqd) {
        yp[j - 2] += a;
      } else {
        const double* yj = y(j);
        for (int32_t c = 0; c < nd; ++c) yp[c] -= a * yj[c];
      }
    }
    for (int32_t c = 0; c < nd; ++c) yp[c] *= rp;
  }

  // D = sum over the term's equations of t t', t = Y row / ratio.
  for (const Term& t : terms) {
    double* D = kenarea + int64_t(t.row - 1) * lssp;
    const double g = gamma[tyfact[t.f - 1] - 1];
    for (int32_t e = first[static_cast<std::size_t>(t.f)]; e < first[static_cast<std::size_t>(t.f)] + nlfact[t.f - 1]; ++e) {
      const int32_t p = e <= neq ? posof[static_cast<std::size_t>(e)] : 0;
      if (p <= neqd) continue;
      const double* ye = y(p);
      for (int32_t a = 2; a <= neqd; ++a) {
        const double ta = ye[a - 2] / g;
        if (ta == 0.0) continue;
        for (int32_t b = 2; b <= a; ++b) D[pk(a, b)] += ta * ye[b - 2] / g;
      }
    }
    D[0] = 1.0;  // formed
  }
  return 0;
}

// G-side dispatcher of the working variates: the coefficient lists of the
// random terms' equations and their log-determinant terms.
#include <cmath>
#include <algorithm>
#include <cstring>

#include "ai/ai.h"
#include "services/services.h"

namespace {

constexpr char kOrderError[] = "K7VWVE XFA Equation order error.";
constexpr char kNoXfa[] =
    "Extended factor-analytic terms with zero specific variances are not fitted by this version";

}  // namespace

int32_t k7vwvg_(WvCell* pool, int32_t& used, const int32_t& capacity, const int32_t* wvmap,
                const int32_t& /*nwv*/, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* submds, const int32_t& submod, const double* gamma,
                const int32_t* tyfact, double* soln, const int32_t& neq, const int32_t* struc,
                const int32_t& lstruc, const int32_t& nstruc, double& loglik,
                const int32_t* noeff, const double* sdet, const int32_t* lcainv,
                const WvProductAreas& areas, const int32_t& zeropsi, int32_t& ifault) {
  auto S = [&](int32_t w, int32_t s) { return struc[(s - 1) * lstruc + w - 1]; };
  used = neq;
  int32_t W = 1;
  for (int32_t V = 1; V <= nfact; ++V) {
    const int32_t code = tyfact[V - 1], nl = nlfact[V - 1];
    const bool skip = code < 1 || (submds[V - 1] > 0 && submds[V - 1] != submod);
    if (!skip && code <= 10000) {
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
      const int32_t d = code / 10000, s = code % 10000;
      int64_t nlev = 1;
      for (int32_t j = s; j < s + d; ++j) nlev *= S(1, j);
      // The last known matrix of the term that lacks dimensions.
      int32_t k = 0, e = 0;
      for (int32_t j = s; j < s + d; ++j) {
        const int32_t cls = S(3, j);
        if (cls < 0 && lcainv[5 * (-cls - 1) + 4] > 0) {
          k = j;
          e = lcainv[5 * (-cls - 1) + 4];
        }
      }
      if (k == 0) {
        for (int32_t j = s; j < s + d; ++j) loglik += static_cast<double>(nlev / S(1, j)) * sdet[j - 1];
      } else if (d == 1) {
        loglik += sdet[s - 1];
      } else {
        const int64_t nk = nlev / S(1, k);
        loglik += static_cast<double>(nk) * sdet[k - 1];
        for (int32_t j = s; j < s + d; ++j)
          if (j != k) loglik += static_cast<double>((nk * (S(1, k) - e)) / S(1, j)) * sdet[j - 1];
      }
      // A zero-psi extended factor-analytic structure takes its own sequence.
      bool xfa = false;
      if (zeropsi != 0 && d > 1)
        for (int32_t j = s; j < s + d; ++j) xfa = xfa || (S(3, j) == 15 && S(7, j) > 0);
      if (xfa) {
        k7verror_(kNoXfa, 3, static_cast<int>(std::strlen(kNoXfa)));
        return k7vflt_(ifault, 2097);
      }
      const int32_t t = 1, npattern = 0, xfapos = -1, xfamode = 0;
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
  int32_t w = 0, errors = 0;
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    const int64_t D = start(e);
    if (D < 1) continue;
    if (col(D) != 0) {
      if (w > 0) ++errors;
      continue;
    }
    if (D == start(e - 1)) continue;
    if (w == 0) w = e;
    double x = values[D - 1];
    for (int64_t c = D - 1; c >= 1 && col(c) < w; --c) {
      const int32_t m = col(c);
      if (m >= 1) x -= values[c - 1] * soln[eq_at(m) - 1];
    }
    soln[eq_at(e) - 1] = x;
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

// Inverse of the absorbed equations on the pattern of their factor (selected
// inversion), and the re-indexing of its sparse rows by equation.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_detail.h"
#include "equations/equations.h"
#include "services/services.h"

namespace aidetail {

int32_t selected_inverse(const Store& s, double* vsoln, double* w, int32_t& ifault) {
  const int32_t neqd = s.neqd, neq = s.neq;
  // Dense positions of dense equations: columns of the stored rows name
  // dense columns by equation, the dense block is in position order.
  std::vector<int32_t> dpos(static_cast<size_t>(neqd) + 1, 0);
  for (int32_t p = 1; p <= neqd && p <= neq; ++p) dpos[s.eq_at(p)] = p;
  auto denseZ = [&](int32_t a, int32_t b) -> double& { return s.dense(dpos[a], dpos[b]); };

  // Dense block, positions 2..neqd.
  for (int32_t k = 2; k <= neqd && k <= neq; ++k) {
    if (s.no_part(s.eq_at(k))) {
      for (int32_t m = 1; m <= k; ++m) s.dense(k, m) = 0.0;
      for (int32_t r = k + 1; r <= neqd; ++r) s.dense(r, k) = 0.0;
      continue;
    }
    const double D = vsoln[k - 1];
    s.dense(k, 1) = 0.0;
    for (int32_t m = 2; m < k; ++m) w[m - 1] = s.dense(k, m) * D;
    for (int32_t m = 2; m < k; ++m) {
      double z = 0.0;
      for (int32_t q = 2; q < k; ++q) z -= w[q - 1] * s.dense(q, m);
      s.dense(k, m) = z;
    }
    double zkk = D;
    for (int32_t m = 2; m < k; ++m) zkk -= w[m - 1] * s.dense(k, m);
    s.dense(k, k) = zkk;
    vsoln[k - 1] = zkk;
  }
  // Sparse positions.
  constexpr double kSmall = 1.000000013351432e-10;
  std::vector<int64_t> cellof;
  std::vector<double> znew;
  for (int32_t k = std::max(neqd + 1, 2); k <= neq; ++k) {
    if (s.no_part(s.eq_at(k))) continue;
    const double D = vsoln[k - 1];
    const int64_t top = s.rowstart(k), pivot = s.rowstart(k - 1) + 1;
    if (top <= 0) continue;
    if (s.col(top) == 0) {  // factor equation kept as it is
      for (int64_t c = top; c >= pivot; --c)
        if (s.col(c) >= k) {
          vsoln[k - 1] = s.val(c);
          break;
        }
      continue;
    }
    int64_t first = top;
    if (s.col(top) == 1) {
      s.val(top) = 0.0;
      --first;
    }
    cellof.clear();
    for (int64_t c = first; c > pivot; --c) cellof.push_back(c);
    const size_t n = cellof.size();
    znew.assign(n, 0.0);
    for (size_t a = 0; a < n; ++a) w[a] = s.val(cellof[a]) * D;
    int32_t fault = 0;
    for (size_t a = 0; a < n; ++a) {
      const int32_t m = s.col(cellof[a]);
      if (m <= neqd) {
        for (size_t b = 0; b <= a; ++b) {
          const int32_t q = s.col(cellof[b]);
          const double z = denseZ(m, q);
          znew[a] -= w[b] * z;
          if (b != a) znew[b] -= w[a] * z;
        }
        continue;
      }
      int64_t cursor = s.rowstart(m);
      if (cursor <= 0) {
        fault = 2666;
        break;
      }
      for (size_t b = 0; b <= a; ++b) {
        const int32_t q = s.col(cellof[b]);
        const double z = k7vxij_(&s.val(1), s.links, cursor, q, fault);
        if (fault != 0) break;
        znew[a] -= w[b] * z;
        if (b != a) znew[b] -= w[a] * z;
      }
      if (fault != 0) break;
    }
    if (fault != 0) return k7vflt_(ifault, 2099);
    double zkk = D;
    for (size_t a = 0; a < n; ++a) {
      zkk -= w[a] * znew[a];
      s.val(cellof[a]) = znew[a];
    }
    if (D == 0.0 || std::fabs(zkk / D) < kSmall) zkk = 0.0;
    s.val(pivot) = zkk;
    vsoln[k - 1] = zkk;
  }
  return 0;
}

}  // namespace aidetail

int32_t k7vwvi_(double* ssp, int32_t* links, const int64_t& NCAP, const int32_t& neqd,
                const int64_t& LSSP, const int32_t& neq, const int32_t* eqtable,
                const int64_t& rowhead, const double* vsoln, const int32_t& /*nswap*/,
                int32_t* flags, const int32_t& debug, int32_t& ifault, const int32_t& unit) {
  aidetail::Store s{ssp, links, LSSP, rowhead, neqd, neq, eqtable};
  ifault = 0;
  double* values = ssp + LSSP;
  int64_t TOP = neq > neqd ? s.rowstart(neqd) : s.rowstart(neq);
  if (neq > neqd) {
    const int64_t S = neq - neqd;
    const int64_t lowest = s.rowstart(neqd) + 1;  // lowest cell of the stored rows
    if (S >= lowest) return 1;
    for (int64_t h = 1; h <= S; ++h) {
      s.col(h) = static_cast<int32_t>(neqd + h);
      s.next(h) = 0;
      s.val(h) = 0.0;
    }
    int64_t LX = S;
    auto eq_of = [&](int32_t c) { return c < 1 ? 1 : (c <= neqd ? c : s.eq_at(c)); };
    for (int32_t p = neq; p > neqd; --p) {
      const int32_t ep = s.eq_at(p);
      const int64_t top = s.rowstart(p), pivot = s.rowstart(p - 1) + 1;
      for (int64_t c = top; c >= pivot; --c) {
        const int32_t ec = eq_of(s.col(c));
        double z = s.val(c);
        if (s.no_part(ep) || s.no_part(ec)) z = 0.0;
        const int32_t row = std::max(ep, ec), column = std::min(ep, ec);
        if (LX + 1 >= lowest) return 1;
        int64_t cursor = row - neqd;
        if (k7vlli_(values, links, LX, cursor, column, z) != 0) return 1;
      }
    }
    TOP = NCAP;
    for (int32_t e = neq; e > neqd; --e) {
      int32_t start = 0, fault = 0;
      const double diag = k7vxil_(values, links, LX, TOP, neqd, neq, start, e, debug, fault, unit);
      if (fault != 0) {
        ifault = fault;
        return 1;
      }
      s.rowstart(e) = start;
      if (diag != vsoln[e - 1]) {
        if (debug) unit_write(unit, " Error in K7VWVI %d %g %g\n", -e, vsoln[e - 1], diag);
        if (e != 2) return 1;
      }
    }
  }
  if (neqd >= 1) s.rowstart(neqd) = static_cast<int32_t>(TOP);
  // The dense block back in equation order, following every exchange.
  int32_t* at = flags;  // at[p]: the equation now at dense position p
  for (int32_t p = 1; p <= neqd; ++p) at[p] = s.eq_at(p);
  for (int32_t e = 2; e <= neqd; ++e) {
    if (at[e] == e) continue;
    int32_t p = e + 1;
    while (p <= neqd && at[p] != e) ++p;
    if (p > neqd) {
      unit_write(7, " Notice: Unlikely back-swap of equations %d %d %d\n", e, p, at[e]);
      continue;
    }
    const int32_t zero = 0;
    k7vsmp_(ssp, zero, e, p, neqd);
    std::swap(at[e], at[p]);
  }
  return ifault > 0 ? 1 : 0;
}

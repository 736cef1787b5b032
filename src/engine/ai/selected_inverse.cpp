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
  // slot[c]: the place of column c among the current row's cells, -1 when
  // the row does not hold it.
  std::vector<int32_t> slot(static_cast<size_t>(neq) + 1, -1);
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
    for (size_t a = 0; a < n; ++a) slot[s.col(cellof[a])] = static_cast<int32_t>(a);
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
      // Row m of the inverse holds Z(m, q) for every q of this row below m
      // (the pattern of the factor is closed); its cells are walked once,
      // in increasing columns, up to its diagonal.
      const int64_t start = s.rowstart(m);
      if (start <= 0) {
        fault = 2666;
        break;
      }
      const double wa = w[a];
      double za = znew[a];
      int64_t c = start;
      for (;; --c) {
        if (c < 1) {
          fault = 2666;
          break;
        }
        const int32_t q = s.col(c);
        if (q >= m) break;
        const int32_t b = q >= 1 ? slot[q] : -1;
        if (b < 0) continue;
        const double z = s.val(c);
        za -= w[b] * z;
        znew[b] -= wa * z;
      }
      if (fault != 0) break;
      if (s.col(c) == m) za -= wa * s.val(c);
      znew[a] = za;
    }
    for (size_t a = 0; a < n; ++a) slot[s.col(cellof[a])] = -1;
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
  int64_t TOP = neq > neqd ? NCAP : s.rowstart(neq);
  if (neq > neqd) {
    const int64_t S = neq - neqd;
    const int64_t lowest = s.rowstart(neqd) + 1;  // lowest cell of the stored rows
    if (S >= lowest) return 1;
    auto eq_of = [&](int32_t c) { return c < 1 ? 1 : (c <= neqd ? c : s.eq_at(c)); };
    // Calls f(row, column, value) for every stored cell, in the order of the
    // stored rows from the highest position down: the element (row, column)
    // of the inverse by equation, row >= column > 0, with the elements of an
    // equation that takes no part counted as 0.
    auto for_each_cell = [&](auto&& f) {
      for (int32_t p = neq; p > neqd; --p) {
        const int32_t ep = s.eq_at(p);
        const int64_t top = s.rowstart(p), pivot = s.rowstart(p - 1) + 1;
        for (int64_t c = top; c >= pivot; --c) {
          const int32_t ec = eq_of(s.col(c));
          const double z = s.no_part(ep) || s.no_part(ec) ? 0.0 : s.val(c);
          f(std::max(ep, ec), std::min(ep, ec), z);
        }
      }
    };
    // Rows by equation are gathered in the cells 1.. below the stored rows:
    // row e takes the cells first[e - neqd] + 1 ..., its diagonal first.
    std::vector<int64_t> first(static_cast<size_t>(S) + 2, 0);
    for_each_cell([&](int32_t row, int32_t column, double) {
      if (column != row) ++first[row - neqd];
    });
    int64_t total = 0;
    for (int64_t r = 1; r <= S; ++r) {
      const int64_t n = first[r] + 1;
      first[r] = total;
      total += n;
    }
    if (total >= lowest) return 1;
    std::vector<int64_t> fill(first);
    for (int64_t r = 1; r <= S; ++r) {
      const int64_t d = ++fill[r];
      s.col(d) = static_cast<int32_t>(neqd + r);
      s.val(d) = 0.0;
    }
    for_each_cell([&](int32_t row, int32_t column, double z) {
      const int64_t r = row - neqd;
      if (column == row) {
        s.val(first[r] + 1) += z;
      } else {
        const int64_t d = ++fill[r];
        s.col(d) = column;
        s.val(d) = z;
      }
    });
    // Each row, in increasing columns (equal columns summed in the order
    // they came), goes to contiguous storage at the top, highest equation
    // first, smallest column at its row start and the diagonal last.  The
    // rows still gathered lie below the row being written.
    std::vector<std::pair<int32_t, double>> row;
    for (int32_t e = neq; e > neqd; --e) {
      const int64_t r = e - neqd;
      row.clear();
      for (int64_t d = first[r] + 1; d <= fill[r]; ++d) row.emplace_back(s.col(d), s.val(d));
      std::stable_sort(row.begin(), row.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      s.rowstart(e) = static_cast<int32_t>(TOP);
      double diag = 0.0;
      for (size_t i = 0; i < row.size();) {
        double z = row[i].second;
        size_t j = i + 1;
        for (; j < row.size() && row[j].first == row[i].first; ++j) z += row[j].second;
        s.col(TOP) = row[i].first;
        s.val(TOP) = z;
        --TOP;
        diag = z;
        i = j;
      }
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

// User-defined structures: the matrix and its derivatives that the user's R
// function returned before this iteration (packed or diagonal, as G or as its
// inverse) become G, G^-1, dG/dtheta and G^-1 dG/dtheta G^-1 on the work
// stack, with log|G|, the traces and the locators.
#include <algorithm>
#include <cmath>
#include <vector>

#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/structures.h"

// Takes the np + 1 equal blocks at values, the matrix first and then one per parameter, and stacks
// four kinds of result downward from ktop. Returns 0 with ktop lowered past them, or 1 when the
// packed inversion fails, with ktop, sdet and the locators as they were.
int32_t k7vown_(const double* values, const int32_t& word1, const int32_t& word2,
                const int32_t& n32, const double* gamma, int32_t* rgmstr, const int32_t& np,
                double* x, int32_t* /*ix*/, const int64_t& a1, const int64_t& a2, int64_t& ktop,
                int64_t* lbri, double& sdet, double* ptrace, const int32_t& /*unused1*/,
                const int32_t& /*unused2*/, int64_t* strucm, const int32_t& debug,
                const int32_t& unit) {
  const int64_t n = n32;
  const bool diag = word1 == 8, inverse = word2 < 0;
  const int64_t m = n * (n + 1) / 2, s = diag ? n : m;
  const int64_t T = ktop;
  const int64_t gpos = T - s + 1, ipos = T - 2 * s + 1;
  // Parameter p owns two adjacent blocks below G and G^-1. With n = 3 packed (s = 6), np = 1 and T
  // = 100, G starts at 95, G^-1 at 89, dG at 83 and the sandwich at 77, so ktop ends at 76.
  auto dpos = [&](int64_t p) { return T - 3 * s + 1 - 2 * s * (p - 1); };
  auto spos = [&](int64_t p) { return T - 4 * s + 1 - 2 * s * (p - 1); };
  double* G = x + gpos - 1;
  double* Gi = x + ipos - 1;
  const int64_t code = diag ? 8 : 9;
  // Two triples of storage code, aux word and position, the form the row server reads; codes 8 and
  // 9 select its diagonal and dense rows.
  auto locate = [](int64_t* loc, int64_t c, int64_t aa1, int64_t q1, int64_t aa2, int64_t q2) {
    loc[0] = c; loc[1] = aa1; loc[2] = q1;
    loc[3] = c; loc[4] = aa2; loc[5] = q2;
  };
  const bool dbg = (debug & 2) != 0;

  if (diag) {
    const double* d = values;
    double logdet = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      // A zero element gets reciprocal 0 and adds nothing to the log determinant, so it causes no
      // division by zero or log of zero.
      const double v = d[i], r = v != 0.0 ? 1.0 / v : 0.0;
      if (v != 0.0) logdet += std::log(std::fabs(v));
      if (!inverse) {
        G[i] = v;
        Gi[i] = r;
      } else {
        Gi[i] = v;
        G[i] = r;
      }
    }
    // The logs were summed over the supplied values, so the sign flips when those are G^-1: a
    // supplied 4 means G = 0.25 and adds -1.386.
    sdet += inverse ? -logdet : logdet;
    locate(strucm, code, a1, gpos, a2, ipos);
    for (int64_t p = 1; p <= np; ++p) {
      const double* dp = values + n * p;
      double* D = x + dpos(p) - 1;
      double* S = x + spos(p) - 1;
      double tr = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        if (!inverse) {
          D[i] = dp[i];
          S[i] = dp[i] * Gi[i] * Gi[i];
          tr += dp[i] * Gi[i];
        } else {
          // The supplied block is taken as the sandwich, and dG is recovered by multiplying by G
          // twice: G = 4 and S = 0.0625 give D = 1 and trace 0.25.
          S[i] = dp[i];
          D[i] = dp[i] * G[i] * G[i];
          tr += Gi[i] * D[i];
        }
      }
      ptrace[p - 1] = tr;
      locate(lbri + 6 * (p - 1), code, a1, dpos(p), a2, spos(p));
    }
    ktop = T - 2 * s * (np + 1);
    return 0;
  }

  // Packed forms: the supplied matrix is inverted on a copy at the bottom of
  // the workspace (work area after it, the n x n product area from 3m).
  double* copy = x;
  // The inversion overwrites its input, while the supplied matrix is still needed below as G or
  // G^-1.
  std::copy(values, values + m, copy);
  std::vector<int32_t> iperm(static_cast<std::size_t>(n) + 1), iperm2(iperm.size());
  int32_t mode = -100, order = n32, nneg = 0;
  const int32_t ioff = 0, iwoff = static_cast<int32_t>(m);
  double logdet = 0.0;
  k7vsmi_(copy, ioff, iwoff, logdet, iperm.data(), iperm2.data(), mode, order, nneg);
  if (mode != 0) return 1;
  double* W = x + 3 * m;
  if (!inverse) {
    std::copy(values, values + m, G);
    std::copy(copy, copy + m, Gi);
    sdet += logdet;
  } else {
    std::copy(values, values + m, Gi);
    std::copy(copy, copy + m, G);
    sdet -= logdet;
  }
  locate(strucm, code, a1, gpos, a2, ipos);
  if (dbg) {
    const int32_t len = static_cast<int32_t>(m);
    k7vplt_(" OWN", G, len, unit, 4);
    k7vplt_(" OWN Ri", Gi, len, unit, 7);
  }
  for (int64_t p = 1; p <= np; ++p) {
    const double* dp = values + m * p;
    double* D = x + dpos(p) - 1;
    double* S = x + spos(p) - 1;
    if (!inverse) {
      std::copy(dp, dp + m, D);
      ptrace[p - 1] = k7vvtr_(Gi, D, n32);
      // W receives G^-1 dG as a full n x n matrix before the second multiplication, so it must not
      // overlap the stacked blocks.
      k7vvaa_(S, Gi, D, W, n32);
    } else {
      std::copy(dp, dp + m, S);
      if (gamma[p - 1] == 0.0) rgmstr[p - 1] = ::code(Con::Fixed);
      k7vvaa_(D, G, S, W, n32);
      double tr = 0.0;  // tr(G S_p) from the product G S_p left in W
      // Read W before the next parameter's product overwrites it; its diagonal elements lie n + 1
      // apart.
      for (int64_t i = 0; i < n; ++i) tr += W[i * n + i];
      ptrace[p - 1] = tr;
    }
    // True for the first and last parameter: with np = 4, for p = 1 and p = 4.
    if (dbg && (p % np == 0 || p % np == 1)) {
      const int32_t len = static_cast<int32_t>(m);
      k7vplt_(" OWN dR", D, len, unit, 7);
    }
    locate(lbri + 6 * (p - 1), code, a1, dpos(p), a2, spos(p));
  }
  ktop = T - 2 * s * (np + 1);
  return 0;
}

namespace structures_detail {

int32_t eval_own(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  const int64_t n = s.m;
  // The structure's block: the known record of storage type 7000 + its number.
  const int32_t* rec = nullptr;
  for (int32_t k = 1; k <= s.nainv; ++k) {
    const int32_t* r = s.lcainv + kKnownWords * (k - 1);
    if (known_word(r, KnownWord::Type) == ::code(Storage::OwnMatrix) + s.index) rec = r;
  }
  // Side must be at least 1 because it indexes llainv from 1, and p0 likewise indexes the
  // parameter arrays.
  if (rec == nullptr || known_word(rec, KnownWord::Order) != n ||
      known_word(rec, KnownWord::Side) < 1 || s.p0 < 1)
    return k7vflt_(ifault, 1007);
  const int32_t word1 = s.llainv[known_word(rec, KnownWord::Side) - 1],
                word2 = s.llainv[known_word(rec, KnownWord::Side)];
  if (word1 != 8 && word1 != 9) return k7vflt_(ifault, 1007);
  const int64_t m = n * (n + 1) / 2, sz = word1 == 8 ? n : m;
  const int32_t np = s.n2;
  const int64_t t = *s.ktop;
  // The lowered ktop must stay above the scratch at the bottom of x. For n = 3 packed with np = 1,
  // the stack takes 24 words and the scratch 27, so t must be at least 52.
  if (t - 2 * sz * (np + 1) <= (word1 == 8 ? 0 : 3 * m + n * n)) return k7vflt_(ifault, 6);
  const int32_t n32 = static_cast<int32_t>(n), zero = 0;
  const int32_t dbg = 0, unit = 19;
  // The parameter arrays are passed from p0 on, so element p - 1 inside the call is this
  // structure's own parameter p.
  if (k7vown_(s.ainv + known_word(rec, KnownWord::Start) - 1, word1, word2, n32, &s.gamma(s.p0),
              s.rgmstr + s.p0 - 1, np, s.x, nullptr, s.aux_m, s.aux_i, *s.ktop, s.lbri_row(s.p0),
              *s.sdet, s.ptrace + s.p0 - 1, zero, zero, s.strucm, dbg, unit) != 0)
    return k7vflt_(ifault, 1007);
  return 0;
}

}  // namespace structures_detail

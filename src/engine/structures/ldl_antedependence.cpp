// General L D L' (class 11: G = L D L', parameters D and L) and
// antedependence (class 12: G^-1 = U Delta U', parameters Delta and U)
// structures, with the three kernels on packed triangles that do their
// factor arithmetic.  The parameters are the packed lower triangle S by rows:
// class 11 S(i,i) = d_i, S(i,k) = L(i,k); class 12 S(a,a) = delta_a,
// S(a,c) = U(c,a).
#include <algorithm>
#include <cmath>
#include <vector>

#include "services/message_queue.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

using structures_detail::Packed;
using structures_detail::packed_pos;

void k7vldl_(double* v, const int32_t& n) {
  if (n < 2) return;
  const int64_t nn = n;
  const Packed<double> S{v};
  auto L = [&](int64_t i, int64_t k) { return i == k ? 1.0 : S(i, k); };
  // Rows from the last, columns from the diagonal down: every element read is
  // still a factor value when it is read.
  for (int64_t i = nn; i >= 1; --i)
    for (int64_t j = i; j >= 1; --j) {
      double g = 0.0;
      for (int64_t k = 1; k <= j; ++k) g += L(i, k) * S(k, k) * L(j, k);
      S(i, j) = g;
    }
}

void k7vldi_(double* v, double& logdet, const int32_t& n) {
  logdet = 0.0;
  const int64_t nn = n;
  const Packed<double> S{v};
  for (int64_t i = 1; i <= nn; ++i) {
    const double d = S(i, i);
    if (std::fabs(d) > 1e-20) {
      logdet += std::log(std::fabs(d));
      S(i, i) = 1.0 / d;
    }
  }
  // M = L^-1 by rows from the first: M(i,j) = -L(i,j) - sum_{j<k<i} L(i,k)
  // M(k,j) reads rows above i, already M, and row i, still L until it is
  // written back from its copy.
  std::vector<double> row(static_cast<std::size_t>(nn) + 1);
  for (int64_t i = 2; i <= nn; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      double m = -S(i, j);
      for (int64_t k = j + 1; k < i; ++k) m -= S(i, k) * S(k, j);
      row[j] = m;
    }
    for (int64_t j = 1; j < i; ++j) S(i, j) = row[j];
  }
}

void k7vudu_(double* v, const int32_t& n) {
  const int64_t nn = n;
  const Packed<double> S{v};
  auto M = [&](int64_t k, int64_t i) { return k == i ? 1.0 : (k > i ? S(k, i) : 0.0); };
  // (M' W M)(i, j) = sum_{k >= i} M(k,i) w_k M(k,j), i >= j; rows from the
  // first, columns from the first: element (i, j) reads only rows k >= i and
  // diagonal elements w_k, k >= i, which are still inputs.
  for (int64_t i = 1; i <= nn; ++i)
    for (int64_t j = 1; j <= i; ++j) {
      double g = 0.0;
      for (int64_t k = i; k <= nn; ++k) g += M(k, i) * S(k, k) * M(k, j);
      S(i, j) = g;
    }
}

namespace structures_detail {

namespace {

// The derivative locators of the factor parameters.
void factor_locators(StructureContext& s, locator::Family family, int64_t B, int64_t D) {
  const int64_t m = s.m;
  for (int64_t i = 1; i <= m; ++i)
    for (int64_t k = 1; k <= i; ++k) {
      const int64_t q = packed_pos(i, k), p = s.p0 + q - 1;
      if (s.rgmstr[p - 1] == Con::Fixed) {
        const int64_t code = locator::deriv_code(family, 1);
        set_locator(s.lbri_row(p), code, s.aux_m, 0, code, s.aux_i, 0);
        continue;
      }
      const int64_t code = locator::deriv_code(family, q), aux = i == k ? -i : i;
      set_locator(s.lbri_row(p), code, aux, B, code, aux, -D);
    }
}

// The four packed blocks of order m that both factor classes leave below ktop
// (A highest, then B, C and D), with the scratch they use at the bottom of the
// engine area.  Returns false after setting the fault: `fault` when the
// structure is not a full triangle of parameters, 6 when the blocks or the
// scratch do not fit.
struct FactorBlocks {
  int64_t m = 0, mt = 0, A = 0, B = 0, C = 0, D = 0;
};
bool factor_blocks(StructureContext& s, int32_t fault, FactorBlocks& f) {
  const int64_t m = s.m, mt = m * (m + 1) / 2;
  const int64_t t = *s.ktop, newtop = t - 4 * mt;
  const int32_t code = s.p0 < 1 || s.word(Word::Proper) != mt       ? fault
                       : newtop < 1 || 4 * mt + 2 * m + 2 >= newtop ? 6
                                                                    : 0;
  if (code != 0) {
    k7vflt_(*s.ifault, code);
    return false;
  }
  f = FactorBlocks{m, mt, t - mt + 1, t - 2 * mt + 1, t - 3 * mt + 1, t - 4 * mt + 1};
  *s.ktop = newtop;
  return true;
}

}  // namespace

int32_t eval_ldl(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  FactorBlocks f;
  if (!factor_blocks(s, 1110, f)) return 1;
  const int64_t m = f.m, mt = f.mt, A = f.A, B = f.B, C = f.C, D = f.D;
  double* x = s.x;
  double* w = x;  // working copy of the parameters
  auto code = [&](int64_t q) -> int32_t& { return s.rgmstr[s.p0 + q - 2]; };
  const int32_t b = s.word(Word::Band);

  if (s.nit == 1) {
    for (int64_t i = 1; i <= m; ++i)
      for (int64_t k = 1; k <= i; ++k) {
        const int64_t q = packed_pos(i, k);
        s.tgamma[s.p0 + q - 2] = ::code(Type::Signed);
        w[q - 1] = s.gamma(s.p0 + q - 1);
        if (k < i && ((b > 0 && i - k >= b) || (b <= 0 && k >= -b))) code(q) = 2;
        if (k == i && code(q) == 3) code(q) = s.rgmstr[s.p0 - 1];
      }
    if (s.word(Word::Converted) == 0) {
      std::vector<int32_t> perm(static_cast<std::size_t>(m) + 1), perm2(perm.size());
      int32_t mode = -98, order = static_cast<int32_t>(m), nneg = 0;
      const int32_t ioff = 0, iwoff = static_cast<int32_t>(3 * mt);
      double logdet = 0.0;
      k7vsmi_(x, ioff, iwoff, logdet, perm.data(), perm2.data(), mode, order, nneg);
      // After an exchange of rows the factors are those of a permuted G.
      if ((nneg != 0 && s.rgmstr[s.p0 - 1] == Con::Positive) || nneg < 0 || mode != 0)
        return k7vflt_(ifault, 1111);
      *s.sdet = logdet;
    }
    for (int64_t q = 1; q <= mt; ++q) {
      if (code(q) == 2) {
        w[q - 1] = 0.0;
        code(q) = 4;
      } else if (w[q - 1] == 0.0) {
        w[q - 1] = 9.999999747378752e-05;
      }
    }
  } else {
    for (int64_t q = 1; q <= mt; ++q) w[q - 1] = s.gamma(s.p0 + q - 1);
  }
  for (int64_t k = 1; k <= m; ++k) {
    const int64_t dq = packed_pos(k, k);
    int32_t& dc = code(dq);
    if (std::fabs(w[dq - 1]) < 9.999999974752427e-07) {
      if (dc >= 1 && dc <= 3) dc = 4;
      for (int64_t i = k + 1; i <= m; ++i) {
        w[packed_pos(i, k) - 1] = 0.0;
        code(packed_pos(i, k)) = 4;
      }
    } else if (dc == 4 || dc >= 6) {
      for (int64_t i = k + 1; i <= m; ++i) code(packed_pos(i, k)) = 4;
    }
  }
  for (int64_t q = 1; q <= mt; ++q) s.gamma(s.p0 + q - 1) = w[q - 1];

  const int32_t n32 = static_cast<int32_t>(m);
  std::copy(w, w + mt, x + B - 1);
  std::copy(w, w + mt, x + A - 1);
  k7vldl_(x + A - 1, n32);
  if (s.word(Word::Half) == kHalfOrder) {
    set_locator(s.strucm, 0, s.aux_m, B, 9, s.aux_m, A);
    factor_locators(s, locator::Family::Ldl, B, D);
    return 0;
  }
  double logdet = 0.0;
  k7vldi_(w, logdet, n32);
  *s.sdet = logdet;
  std::copy(w, w + mt, x + D - 1);
  k7vudu_(w, n32);
  std::copy(w, w + mt, x + C - 1);
  set_locator(s.strucm, 9, s.aux_m, A, 9, s.aux_i, C);
  for (int64_t i = 1; i <= m; ++i) {
    const int64_t q = packed_pos(i, i);
    s.ptrace[s.p0 + q - 2] = x[D + q - 2];
  }
  factor_locators(s, locator::Family::Ldl, B, D);
  return 0;
}

int32_t eval_antedependence(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  FactorBlocks f;
  if (!factor_blocks(s, 1120, f)) return 1;
  const int64_t m = f.m, mt = f.mt, A = f.A, B = f.B, C = f.C, D = f.D;
  double* x = s.x;
  double* w = x;  // working copy of the parameters
  auto code = [&](int64_t q) -> int32_t& { return s.rgmstr[s.p0 + q - 2]; };
  const int32_t b = s.word(Word::Band);
  std::vector<int32_t> perm(static_cast<std::size_t>(m) + 1), perm2(perm.size());
  const int32_t n32 = static_cast<int32_t>(m);
  const int32_t ioff = 0, iwoff = static_cast<int32_t>(3 * mt);

  if (s.nit != 1) {
    for (int64_t a = 1; a <= m; ++a) {
      const int64_t q = packed_pos(a, a);
      if (s.gamma(s.p0 + q - 1) >= 1e5 && code(q) < 4) {
        s.gamma(s.p0 + q - 1) = 1e5;
        code(q) = 5;
      }
    }
    for (int64_t q = 1; q <= mt; ++q) w[q - 1] = s.gamma(s.p0 + q - 1);
  } else {
    const int32_t first = s.rgmstr[s.p0 - 1];
    for (int64_t a = 1; a <= m; ++a)
      for (int64_t c = 1; c <= a; ++c) {
        const int64_t q = packed_pos(a, c);
        if (a - c >= b) code(q) = 4;
        s.tgamma[s.p0 + q - 2] = ::code(Type::Signed);
        w[q - 1] = s.gamma(s.p0 + q - 1);
        if (c == a) code(q) = first;
      }
    if (s.word(Word::Converted) == 0) {
      int32_t mode = -99, order = n32, nneg = 0;
      double logdet = 0.0;
      k7vsmi_(x, ioff, iwoff, logdet, perm.data(), perm2.data(), mode, order, nneg);
      if (nneg + mode != 0) return k7vflt_(ifault, 1121);
    }
    for (int64_t a = 1; a <= m; ++a)
      for (int64_t c = 1; c <= a; ++c) {
        const int64_t q = packed_pos(a, c);
        if (c == a && w[q - 1] > 1e6) code(q) = 4;
        if (a - c >= b) w[q - 1] = 0.0;
        s.gamma(s.p0 + q - 1) = w[q - 1];
      }
  }
  std::copy(w, w + mt, x + D - 1);

  // G^-1 = U Delta U'.
  k7vudu_(w, n32);
  std::copy(w, w + mt, x + C - 1);
  // G by the full inverse, which undoes any exchange of rows itself.
  {
    int32_t mode = -100, order = n32, nneg = 0;
    double logdet = 0.0;
    k7vsmi_(x, ioff, iwoff, logdet, perm.data(), perm2.data(), mode, order, nneg);
    if (mode != 0) return k7vflt_(ifault, 1120);
    std::copy(w, w + mt, x + A - 1);
  }
  // The L D L' factors of G come from the parameters themselves: G = L
  // Delta^-1 L' with L = U^-T, the pivots 1/delta_a.  A factorisation of G
  // by pivoting would give the factors of a permuted G whenever rows were
  // exchanged.
  std::copy(x + D - 1, x + D - 1 + mt, w);
  double logdelta = 0.0;
  k7vldi_(w, logdelta, n32);
  std::copy(w, w + mt, x + B - 1);
  *s.sdet = -logdelta;

  set_locator(s.strucm, 9, s.aux_m, A, 9, s.aux_i, C);
  for (int64_t a = 1; a <= m; ++a) {
    const int64_t q = packed_pos(a, a);
    s.ptrace[s.p0 + q - 2] = -x[B + q - 2];
  }
  factor_locators(s, locator::Family::Antedependence, B, D);
  return 0;
}

}  // namespace structures_detail

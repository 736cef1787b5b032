// The unstructured class: every variance and covariance of G is a parameter
// (packed lower triangle by rows).  G and its generalised inverse are pushed
// onto the work stack; a G that is not positive definite is inflated on the
// first iteration, moved halfway back to the previous iteration's values
// later, or accepted with its repairs counted.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "services/message_queue.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

namespace structures_detail {

namespace {

void set_locator_triple(int64_t* loc, int64_t code, int64_t aux, int64_t pos) {
  loc[0] = code;
  loc[1] = aux;
  loc[2] = pos;
}

// Half order: only the parameters are stored; the row server builds the
// augmented form from them.
int32_t half_order(StructureContext& s, int64_t mt, int64_t t) {
  const int64_t m = s.m;
  for (int64_t i = 1; i <= m; ++i) {
    const int64_t d = s.p0 + i * (i + 1) / 2 - 1;
    if (s.rgmstr[d - 1] != Con::Boundary) continue;
    for (int64_t j = 1; j <= i; ++j) {
      const int64_t q = s.p0 + packed_pos(i, j) - 1;
      s.gamma(q) = 0.0;
      s.rgmstr[q - 1] = code(Con::Fixed);
    }
  }
  for (int64_t i = 1; i <= m; ++i)
    for (int64_t j = 1; j <= i; ++j) {
      const int64_t q = s.p0 + packed_pos(i, j) - 1;
      if (s.nit == 1) {
        s.tgamma[q - 1] = i == j ? s.form_code : 4;
        if (s.rgmstr[q - 1] == Con::StructuralZero) {
          s.gamma(q) = 0.0;
          s.rgmstr[q - 1] = code(Con::Fixed);
        }
      }
      s.x[t - 2 * mt + packed_pos(i, j) - 1] = s.gamma(q);
    }
  *s.ktop = t - 2 * mt;
  set_locator(s.strucm, 0, s.aux_m, t - mt + 1, 9, s.aux_m, t - 2 * mt + 1);
  return 0;
}

// One inverse per missing-trait pattern of a residual structure across
// traits: (D G D)^- with D the present traits, weighted by the pattern's
// records in the log-determinant and the traces.
int32_t missing_patterns(StructureContext& s, int64_t ipos) {
  int32_t& ifault = *s.ifault;
  const int64_t m = s.m, mt = m * (m + 1) / 2;
  auto entry = [&](int64_t r) { return s.pattab + kPatternEntryWords * (r - 1); };
  auto owner = [&](int64_t r) { return entry(r)[1] / kPatternLinkUnit; };
  bool any = false;
  for (int64_t r = 1; r <= s.necode; ++r) any = any || owner(r) == s.index;
  if (!any) return 0;
  double* scratch = s.x;
  const int32_t n32 = static_cast<int32_t>(m);
  if (s.rgmstr[s.p0 - 1] == Con::Positive) {
    if (2 * m * m + 6 * m + 2 >= *s.ktop) return k7vflt_(ifault, 6);
    int32_t r = 0, count = s.nusrepair != nullptr ? *s.nusrepair : 0;
    const int32_t b = 0;
    k7vvus_(&s.gamma(s.p0), scratch, n32, r, b, 0.99, count);
    if (s.nusrepair != nullptr) *s.nusrepair = count;
  }
  for (int64_t q = s.p0; q < s.p0 + mt; ++q) s.ptrace[q - 1] = 0.0;
  *s.sdet = 0.0;
  if (mt * s.necode >= *s.ktop) return k7vflt_(ifault, 6);
  if (mt + m * m + 2 * m >= *s.ktop - mt * s.necode) return k7vflt_(ifault, 6);
  std::vector<int32_t> iperm(static_cast<std::size_t>(m) + 1), iperm2(iperm.size());
  for (int64_t r = 1; r <= s.necode; ++r) {
    if (owner(r) != s.index) continue;
    int32_t pattern = 0;
    std::memcpy(&pattern, entry(r), sizeof pattern);
    auto present = [&](int64_t i) { return ((pattern >> (m - i)) & 1) != 0; };
    int64_t missing = 0;
    for (int64_t i = 1; i <= m; ++i) missing += !present(i);
    const int64_t block = *s.ktop - mt + 1;
    *s.ktop -= mt;
    for (int64_t i = 1; i <= m; ++i)
      for (int64_t j = 1; j <= i; ++j)
        scratch[packed_pos(i, j) - 1] =
            present(i) && present(j) ? s.gamma(s.p0 + packed_pos(i, j) - 1) : 0.0;
    int32_t mode = -100, order = n32, nneg = 0;
    const int32_t ioff = 0, iwoff = static_cast<int32_t>(mt);
    // The log-determinant is kept apart from the block that the inverse
    // fills, since the weights below still need it.
    double logdet = 0.0;
    k7vsmi_(scratch, ioff, iwoff, logdet, iperm.data(), iperm2.data(), mode, order, nneg);
    if (mode != missing) return k7vflt_(ifault, 1009);
    set_locator_triple(entry(r) + 2, 9, 0, block);
    std::copy(scratch, scratch + mt, s.x + block - 1);
    const double c = static_cast<double>(entry(r)[1] % kPatternLinkUnit);
    double wl = c, wt = c;
    if (s.aiopt8 > 0 && s.aiopt9 != 0) {
      const double w = s.patvals != nullptr ? s.patvals[r - 1] : 0.0, o = s.optvec9;
      wl = w + (missing == 0 ? o : 0.0);
      wt = wl;
      if (missing > 0 && o != 0.0) queue(" You must use the !ASUV form with !ADJWTS", 3);
    }
    *s.sdet += wl * logdet;
    for (int64_t q = 1; q <= mt; ++q) s.ptrace[s.p0 + q - 2] += 2.0 * wt * scratch[q - 1];
  }
  for (int64_t i = 1; i <= m; ++i) s.ptrace[s.p0 + i * (i + 1) / 2 - 2] *= 0.5;
  set_locator(s.strucm, 0, s.aux_m, 1, 9, s.aux_i, ipos);
  return 0;
}

// A residual structure with a weights adjustment (optvec slot 9): its
// log-determinant and traces are scaled by (w1 / m + o) / n, w1 the first
// per-pattern value.  The adjustment serves a single residual section only.
void adjust_residual(StructureContext& s, int64_t mt) {
  const double o = s.optvec9;
  if (s.index > s.nresid || o == 0.0) return;
  if (s.nsect > 1) {
    queue(" You may not use !ADJUST with !ASUV", 3);
    return;
  }
  const double w1 = s.patvals != nullptr ? s.patvals[0] : 0.0;
  const double f = (w1 / static_cast<double>(s.m) + o) / static_cast<double>(s.word(Word::Order));
  *s.sdet *= f;
  for (int64_t q = s.p0; q < s.p0 + mt; ++q) s.ptrace[q - 1] *= f;
}

}  // namespace

int32_t eval_unstructured(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  const int64_t m = s.m, mt = m * (m + 1) / 2;
  if (s.p0 < 1 || s.word(Word::Proper) != mt) return k7vflt_(ifault, 1009);
  const int64_t t = *s.ktop;
  if (t - 2 * mt < 1) return k7vflt_(ifault, 6);
  if (s.word(Word::Half) == kHalfOrder) return half_order(s, mt, t);

  auto pos = [&](int64_t i, int64_t j) { return s.p0 + packed_pos(i, j) - 1; };
  if (s.nit == 1) {
    for (int64_t i = 2; i <= m; ++i)
      for (int64_t j = 1; j < i; ++j) {
        const int64_t q = pos(i, j);
        if (s.rgmstr[q - 1] == Con::StructuralZero) {
          s.gamma(q) = 0.0;
          s.rgmstr[q - 1] = code(Con::Fixed);
        } else if (s.rgmstr[q - 1] <= Con::Unconstrained && s.gamma(q) == 0.0) {
          s.gamma(q) = 9.999999747378752e-06 * s.gamma(pos(i, i));
        }
      }
  }
  for (int64_t i = 1; i <= m; ++i)
    for (int64_t j = 1; j <= i; ++j) s.tgamma[pos(i, j) - 1] = i == j ? s.form_code : 4;

  // The inversion runs on a copy at the bottom of the engine area, below the
  // blocks that are pushed.
  const int64_t need = mt + 2 * m;
  if (need >= t - 2 * mt) return k7vflt_(ifault, 6);
  double* scratch = s.x;
  std::vector<int32_t> list(static_cast<std::size_t>(m) + 1);
  double logdet = 0.0;
  int32_t d = 0;
  int inflations = 0;
  const int32_t n32 = static_cast<int32_t>(m);
  const int32_t ioff = 0, iwoff = static_cast<int32_t>(mt);
  for (;;) {
    for (int64_t q = 1; q <= mt; ++q) scratch[q - 1] = s.gamma(s.p0 + q - 1);
    int32_t nsing = 0, nneg = 0;
    k7vsmige_(scratch, ioff, iwoff, logdet, list.data(), nsing, n32, nneg);
    if (nsing + nneg == 0) break;
    bool repair = false;
    if (s.nit == 1) {
      queue("US matrix is not positive definite! Modified", 2);
      if (nsing == 0 && s.rgmstr[s.p0 - 1] != Con::Positive) {
        s.word(Word::Repairs) += d;
        break;
      }
      if (++inflations > 500) return k7vflt_(ifault, 1009);
      for (int64_t i = 1; i <= m; ++i) {
        double& g = s.gamma(pos(i, i));
        if (g <= 0.0010000000474974513) g = 0.5;
        g *= 1.100000023841858;
      }
      continue;
    }
    if (s.nit > 2000 && nsing > 0) return k7vflt_(ifault, 1009);
    if (s.rgmstr[s.p0 - 1] <= Con::StructuralZero) {
      repair = true;
    } else if (d == 1) {
      s.word(Word::Repairs) += d;
      break;
    } else if ((s.nit == 2 || s.nit == 3) && d == 0) {
      repair = true;
    } else if (nsing == 0) {
      s.word(Word::Repairs) += d;
      break;
    } else {
      return k7vflt_(ifault, 1009);
    }
    if (repair) {
      if (s.pgamma == nullptr) return k7vflt_(ifault, 1009);
      for (int64_t q = s.p0; q < s.p0 + mt; ++q) s.gamma(q) = 0.5 * (s.gamma(q) + s.pgamma[q - 1]);
      queue("NonPosDef US matrix modified", 1);
      if (++d >= 10) return k7vflt_(ifault, 1009);
      if (s.word(Word::Repairs) >= 3)
        for (int64_t q = s.p0; q < s.p0 + mt; ++q) s.rgmstr[q - 1] = code(Con::Boundary);
    }
  }

  double* x = s.x;
  const int64_t gpos = t - mt + 1, ipos = t - 2 * mt + 1;
  for (int64_t q = 1; q <= mt; ++q) {
    const int64_t g = s.p0 + q - 1;
    x[gpos + q - 2] = s.gamma(g);
    x[ipos + q - 2] = scratch[q - 1];
    if (s.rgmstr[g - 1] <= 0) s.rgmstr[g - 1] = code(Con::Positive);
    s.ptrace[g - 1] = static_cast<double>((s.tgamma[g - 1] + 1) / 2) * scratch[q - 1];
    const int64_t code = locator::deriv_code(locator::Family::PackedElement, q);
    set_locator(s.lbri_row(g), code, s.aux_m, 0, code, s.aux_i, ipos);
  }
  *s.sdet += logdet;
  *s.ktop = t - 2 * mt;
  set_locator(s.strucm, 9, s.aux_m, gpos, 9, s.aux_i, ipos);
  if (m == s.ntrt && s.necode >= 1) {
    // Missing-trait patterns replace the log-determinant and traces; a
    // structure without patterns of its own keeps them unadjusted.
    if (s.pattab != nullptr) return missing_patterns(s, ipos);
    return 0;
  }
  adjust_residual(s, mt);
  return 0;
}

}  // namespace structures_detail

// The structures that need no matrix of their own on the work stack: the
// scaled identity sI, a known matrix scaled by one parameter sK, and the
// diagonal matrix diag(d_1 ... d_m).
#include <cmath>

#include "services/message_queue.h"
#include "structures/evaluation_detail.h"
#include "structures/structures.h"

// Each evaluator takes words downwards from ktop, stores the values there with their inverses, and
// records the 1-based positions in strucm and, for each parameter, in lbri. Scaled forms push one
// pair of words per locator through k7vva0_; the diagonal form lays out two blocks of m words and
// points its derivative locators at the reciprocals. A fault returns before ktop has moved.
void k7vva0_(int64_t* loc, double* x, int64_t& ktop, const double& a, const double& b) {
  loc[0] = 0; loc[1] = 0; loc[2] = ktop;
  loc[3] = 0; loc[4] = 0; loc[5] = ktop - 1;
  x[ktop - 1] = a;
  x[ktop - 2] = b;
  ktop -= 2;
}

namespace structures_detail {

int32_t eval_identity_known(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  int64_t& ktop = *s.ktop;
  const int32_t fault = 1000 + s.cls;
  // A negative class selects known matrix k = -cls, so class -2 uses the second one.
  const int64_t k = -static_cast<int64_t>(s.cls);
  if (s.cls < 0 && k > s.nainv) return k7vflt_(ifault, fault);
  const double scale = s.p0 >= 1 ? s.gamma(s.p0) : 1.0;
  if (s.n2 > 1 || scale == 0.0) return k7vflt_(ifault, fault);
  if (ktop <= 4) return k7vflt_(ifault, 6);

  k7vva0_(s.strucm, s.x, ktop, scale, 1.0 / scale);
  if (s.p0 >= 1) {
    // With S = scale * K, dS is K, so S^-1 dS S^-1 is K^-1 / scale^2.
    k7vva0_(s.lbri_row(s.p0), s.x, ktop, 1.0, 1.0 / (scale * scale));
    s.ptrace[s.p0 - 1] = s.cls == Class::Identity ? static_cast<double>(s.m) / scale : 1.0 / scale;
    s.tgamma[s.p0 - 1] = s.form_code;
  }
  const double logs = std::log(std::fabs(scale));
  if (s.cls == Class::Identity) {
    *s.sdet = static_cast<double>(s.m) * logs;
  } else {
    const int32_t* rec = &known_word(s.lcainv, k, KnownWord::Order);
    // The Rank word is subtracted from the order: order 10 with 2 stored gives log(scale) counted
    // 8 times.
    const int64_t rank =
        static_cast<int64_t>(known_word(rec, KnownWord::Order)) - known_word(rec, KnownWord::Rank);
    *s.sdet = static_cast<double>(rank < s.m ? rank : s.m) * logs + s.kdet[k - 1];
  }
  return 0;
}

int32_t eval_diagonal(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  int64_t& ktop = *s.ktop;
  const int64_t m = s.m;
  if (s.n2 != m || s.p0 < 1) return k7vflt_(ifault, 1008);
  const int64_t t = ktop;
  if (t - 2 * m < 1) return k7vflt_(ifault, 6);
  double* x = s.x;
  const bool half = s.word(Word::Half) == kHalfOrder;
  // With t = 100 and m = 3, values fill 98 to 100, reciprocals 95 to 97, and ktop ends at 94.
  const int64_t values = t - m + 1, recips = t - 2 * m + 1;  // first word of each block
  for (int64_t j = 1; j <= m; ++j) {
    const int64_t q = s.p0 + j - 1;
    const int64_t code = locator::deriv_code(locator::Family::Diagonal, j);
    set_locator(s.lbri_row(q), code, s.aux_m, 0, code, s.aux_i, recips);
    if (half) {
      if (s.rgmstr[q - 1] == Con::StructuralZero) {
        s.rgmstr[q - 1] = ::code(Con::Fixed);
        s.gamma(q) = 0.0;
      }
      // In half order this block holds the parameter itself, so zero is allowed and no logarithm
      // is taken.
      x[recips + j - 2] = s.gamma(q);
      x[values + j - 2] = 0.0;  // the upper block is reserved, not read
      continue;
    }
    const double d = s.gamma(q);
    if (d == 0.0) return k7vflt_(ifault, 1008);
    *s.sdet += std::log(std::fabs(d));
    s.ptrace[q - 1] = 1.0 / d;
    x[values + j - 2] = d;
    x[recips + j - 2] = 1.0 / d;
  }
  ktop = t - 2 * m;
  set_locator(s.strucm, 8, s.aux_m, values, 8, s.aux_i, recips);
  return 0;
}

}  // namespace structures_detail

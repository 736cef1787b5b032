// The method of the denominator degrees of freedom of the Wald tests
// (kenwrd: -1 none, 1 numerical derivatives, 6 algebraic derivatives), and
// the debug report of the equation counts.
#include <algorithm>
#include <cstdio>

#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

void dfltKenwrd(MODEL& inter, VSTRUCT& struc, WORK& /*tmp*/, OPTIONS& control, DATA& /*rdata*/) {
  int K = control.kenwrd;
  if (K == -1) return;
  if (K == 0) {
    K = 1;
    int c = 0;
    for (int p = struc.nfrstg % 1000; p <= struc.ngamma; ++p)
      if (p >= 1 && struc.gammas[static_cast<std::size_t>(p - 1)] != 0.0) ++c;
    if (inter.neq <= 9999 && inter.neqd <= 499 && control.maxit > 1 && c <= 9) K = 6;
  }
  // Extended factor-analytic structures with a zero specific variance: their
  // p = order - factors specific variances lead the structure's parameters.
  for (int s = 0; s < struc.nstruc; ++s) {
    const int* rec = &word(struc.struc.data(), _struc, s + 1, Word::Order);
    if (word(rec, Word::Class) != Class::Xfa || word(rec, Word::First) < 1) continue;
    const int psi =
        std::min(word(rec, Word::Params), word(rec, Word::Order) - word(rec, Word::Factors));
    for (int k = 0; k < psi; ++k) {
      const int p = word(rec, Word::First) + k;
      if (p > struc.ngamma) break;
      if (struc.gammas[static_cast<std::size_t>(p - 1)] == 0.0) {
        K = 0;
        r_warning("Kenward adjustments not done for FA with zero psi.");
        break;
      }
    }
  }
  if (K >= 2) {
    K = control.maxit == 1 ? 1 : 6;
    if (K == 1) r_warning("Algebraic derivatives for denominator df not available.\n");
  }
  if (K > 0 && inter.neq > 10000) K = 1;
  control.kenwrd = K;
}

void chkNeq(MODEL& inter, VSTRUCT& /*struc*/) {
  long long E = 0, T = 0, D = 0, Dsub = 0;
  int Fsub = 0, H = 0;
  for (int k = 0; k < inter.nfactp; ++k) {
    const long long a = inter.rlevel[static_cast<std::size_t>(k)];
    const bool in_sub = inter.P_submds[k] <= inter.submod;
    T += a;
    if (in_sub) E += a;
    if (T < inter.neqd) {
      D += a;
      if (in_sub) {
        Dsub += a;
        ++Fsub;
      } else {
        ++H;
      }
    }
  }
  const int g0 = inter.gdense.size() > 0 ? inter.gdense[0] : 0;
  const int g1 = inter.gdense.size() > 1 ? inter.gdense[1] : 0;
  notice("Forming %d equations (%d) with %d dense (%d) (%d fixed terms, %d hidden, %d random).\n",
          static_cast<int>(E), static_cast<int>(T), static_cast<int>(Dsub + g1), static_cast<int>(D),
          Fsub, H, g0);
}

}  // namespace tamzel_r

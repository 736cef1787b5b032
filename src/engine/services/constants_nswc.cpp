// Machine constants of IEEE single and double precision, as pure functions of
// their selector, for the incomplete beta ratio and its helpers.
#include "services/services.h"

namespace constants_nswc {

int32_t ipmpar(const int32_t& i) {
  static constexpr int32_t kTable[10] = {2,  31,   2147483647, 2,    24,
                                         -125, 128, 53,         -1021, 1024};
  if (i < 1 || i > 10) return 0;
  return kTable[i - 1];
}

float spmpar(const int32_t& i) {
  switch (i) {
    case 1: return 1.1920929e-7f;     // 2^-23
    case 2: return 1.17549435e-38f;   // 2^-126
    case 3: return 3.4028235e38f;     // largest single value
    default: return 0.0f;
  }
}

double dpmpar(const int32_t& i) {
  switch (i) {
    case 1: return 2.220446049250313e-16;     // 2^-52
    case 2: return 2.2250738585072014e-308;   // 2^-1022
    case 3: return 1.7976931348623157e308;    // largest double
    default: return 0.0;
  }
}

float epsln() { return -15.942385f; }

float exparg(const int32_t& l) { return l == 0 ? 88.72284f : -87.33655f; }

double depsln() { return -36.04365338911715; }

double dxparg(const int32_t& l) {
  return l == 0 ? 709.782712893384 : -708.3964185322641;
}

}  // namespace constants_nswc

// Conditional Wald F tests of the dense fixed terms under marginality, with
// the model codes and the user's own F-test groups.
#include "wald/wald.h"

void k7vfcon_(const int32_t* /*noeff*/, const int32_t& /*neqdf*/, const int32_t& /*neqd*/,
              const WaldTerms& /*terms*/, int32_t* /*marker*/, const int32_t& /*s*/,
              const int64_t& /*lssp*/, const double& /*dpmv*/, double* /*fvaldf*/,
              int32_t* /*aovkcode*/, const int32_t& /*fown*/, int32_t* /*ownlst*/,
              const double* /*C*/, int32_t& nhandled) {
  nhandled = 0;
}

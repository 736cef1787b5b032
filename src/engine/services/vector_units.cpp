// Run-time choice of the dense kernels' vector width.
#include "services/vector_units.h"

namespace vector_units {
namespace {

bool detect() {
#if AIREML_WIDE_KERNELS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool available() {
  static const bool has = detect();
  return has;
}

bool wide_on = available();

bool set_wide(bool on) {
  const bool before = wide_on;
  wide_on = on && available();
  return before;
}

}  // namespace vector_units

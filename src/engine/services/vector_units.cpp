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

bool detect_widest() {
#if AIREML_WIDE_KERNELS
  __builtin_cpu_init();
  // AVX2 is required as well, so widest_on is never true while wide_on is false.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

}  // namespace

bool available() {
  static const bool has = detect();
  return has;
}

bool widest_available() {
  static const bool has = detect_widest();
  return has;
}

// Both flags read false until this initialisation runs, even if another file's static initialiser
// asks earlier.
bool wide_on = available();
bool widest_on = widest_available();

int set_width(int width) {
  const int before = widest_on ? 2 : (wide_on ? 1 : 0);
  // Width 2 on a processor with AVX2 only leaves wide_on true and widest_on false, so the next
  // call returns 1.
  wide_on = width >= 1 && available();
  widest_on = width >= 2 && widest_available();
  return before;
}

}  // namespace vector_units

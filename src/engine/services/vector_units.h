// Whether the dense kernels run on the processor's wider vector units
// (AVX2 on x86-64, chosen at run time), on its widest ones (AVX-512, for the
// kernels that have a copy for them) or on the two-wide ones every x86-64
// has.  All give the same bits; only the speed differs.
#pragma once

// Not on 64-bit Windows, where GCC does not realign the stack for the
// spilled 32-byte vectors of these kernels.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_WIN32)
#define AIREML_WIDE_KERNELS 1
#else
#define AIREML_WIDE_KERNELS 0
#endif

namespace vector_units {
// The processor has the wider units (and the system keeps their state).
bool available();
// The processor has the widest units (and the system keeps their state).
bool widest_available();
// The kernels take them: available() unless switched off.  Read on every
// kernel call, so plain variables set once when the library loads.
extern bool wide_on, widest_on;
inline bool wide() { return wide_on; }
inline bool widest() { return widest_on; }
// Sets the width the kernels take (only as wide as available); returns the
// width before.  For tests that run every copy of a kernel: width 0 the
// two-wide units, 1 the wider ones, 2 the widest.
int set_width(int width);
}  // namespace vector_units

// Whether the dense kernels run on the processor's wider vector units
// (AVX2 on x86-64, chosen at run time) or on the two-wide ones every x86-64
// has.  Both give the same bits; only the speed differs.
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
// The kernels take them: available() unless switched off.  Read on every
// kernel call, so a plain variable set once when the library loads.
extern bool wide_on;
inline bool wide() { return wide_on; }
// Switches their use off or back on (on only where available); returns the
// setting before.  For tests that run both copies of a kernel.
bool set_wide(bool on);
}  // namespace vector_units

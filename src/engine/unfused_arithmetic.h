// Included after the other headers by a source file whose floating-point
// results must be the same on every machine and along every path through its
// code (the dense and the linked elimination agree to the last bit): from the
// include to the end of the file no multiply and add are contracted into one
// fused multiply-add, whatever the target offers and whatever the compiler's
// default.  A pragma per file rather than a command-line flag, so the package
// builds with the flags R chooses.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Marks a kernel of contiguous loops, vectorised where the compiler would
// not do it at the package's default optimisation.  Nothing is contracted,
// so each element takes the same operations in the same order.
#if defined(__GNUC__) && !defined(__clang__)
#define VECTOR_KERNEL __attribute__((optimize("O3", "fp-contract=off")))
#else
#define VECTOR_KERNEL
#endif

// The same kernel for the wider vector units (AVX2, without fused
// multiply-add) of an x86-64 processor that has them; vector_units::wide()
// chooses at run time.  Each lane is still the scalar operation, so the two
// copies give the same bits.
#include "services/vector_units.h"
#if AIREML_WIDE_KERNELS
#if defined(__clang__)
#define WIDE_KERNEL __attribute__((target("avx2")))
#else
#define WIDE_KERNEL __attribute__((target("avx2"), optimize("O3", "fp-contract=off")))
#endif
// A kernel for the widest vector units (AVX-512, without fused multiply-add;
// vector_units::widest() chooses), on the same terms.
#if defined(__clang__)
#define WIDEST_KERNEL __attribute__((target("avx2,avx512f,avx512vl")))
#else
#define WIDEST_KERNEL \
  __attribute__((target("avx2,avx512f,avx512vl"), optimize("O3", "fp-contract=off")))
#endif
// NAME##_body compiled for each width and NAME choosing between them.
#define PLAIN_AND_WIDE(ret, name, params, args)                             \
  VECTOR_KERNEL ret name##_plain params { return name##_body args; }        \
  WIDE_KERNEL ret name##_wide params { return name##_body args; }           \
  WIDEST_KERNEL ret name##_widest params { return name##_body args; }       \
  inline ret name params {                                                  \
    return vector_units::widest() ? name##_widest args                      \
           : vector_units::wide() ? name##_wide args                        \
                                  : name##_plain args;                      \
  }
#else
#define PLAIN_AND_WIDE(ret, name, params, args)                      \
  VECTOR_KERNEL ret name##_plain params { return name##_body args; } \
  inline ret name params { return name##_plain args; }
#endif
// A kernel body taken into every copy.
#define KERNEL_BODY inline __attribute__((always_inline))

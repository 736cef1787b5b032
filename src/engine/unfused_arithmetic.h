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
// so each element takes the same operations in the same order.  (Not built
// for wider vector units chosen at run time: their use slowed the rest of
// the R session.)
#if defined(__GNUC__) && !defined(__clang__)
#define VECTOR_KERNEL __attribute__((optimize("O3", "fp-contract=off")))
#else
#define VECTOR_KERNEL
#endif

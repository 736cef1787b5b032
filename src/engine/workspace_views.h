// Integer views over the double workspace, made here and nowhere else.
//
// The workspace is one array of doubles whose areas hold 32-bit or 64-bit
// integers (and working-variate cells) as well.  Reading or writing such an
// area through a plain int32_t* formed from a double* breaks C++'s aliasing
// rule, and an optimising compiler may then reorder or drop accesses.  The
// view types carry the may_alias attribute: an access through them may alias
// an object of any type, as an access through char may, so the views are well
// defined without compiler flags.  Routines that take an integer array as
// int32_t* are handed a view through the implicit conversion.
#pragma once
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define AIREML_MAY_ALIAS __attribute__((__may_alias__))
#else
#define AIREML_MAY_ALIAS
#endif

typedef std::int32_t ws_int32 AIREML_MAY_ALIAS;
typedef std::int64_t ws_int64 AIREML_MAY_ALIAS;
typedef double ws_double AIREML_MAY_ALIAS;

// 32-bit integers from word p of the workspace on (two per word).
inline ws_int32* int32_view(double* p) { return reinterpret_cast<ws_int32*>(p); }
inline const ws_int32* int32_view(const double* p) { return reinterpret_cast<const ws_int32*>(p); }
// 64-bit integers from word p on (one per word).
inline ws_int64* int64_view(double* p) { return reinterpret_cast<ws_int64*>(p); }
// Doubles over an area that held integers.
inline ws_double* double_view(std::int32_t* p) { return reinterpret_cast<ws_double*>(p); }
// An area that held integers read as records of type T; T is declared with
// AIREML_MAY_ALIAS.
template <class T>
T* record_view(std::int32_t* p) {
  return reinterpret_cast<T*>(p);
}

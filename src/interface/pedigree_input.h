// Small readers shared by the pedigree entries (ainverse, sortped).
#pragma once
#include <cstdio>
#include <string>

#include "rboundary.h"

namespace tamzel_r {

// printf-style text of an error message.
template <class... Args>
std::string text(const char* format, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// True for the vector types whose values read as numbers.
inline bool numeric_type(SEXP x) {
  return TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP || TYPEOF(x) == LGLSXP;
}

// Element i of a numeric vector as a double; NA becomes NaN.
inline double real_at(SEXP x, R_xlen_t i) {
  if (TYPEOF(x) == REALSXP) return REAL(x)[i];
  const int v = TYPEOF(x) == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
  return v == NA_INTEGER ? NA_REAL : v;
}

}  // namespace tamzel_r

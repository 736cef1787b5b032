// Checked readers for the R objects a fit receives.  Every failure throws
// RInputError with a text that names the object, so the boundary can raise it
// as the R error after the C++ frames have unwound.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "rboundary.h"

namespace tamzel_r {

// printf-style text of a message (at most 1023 characters are kept).
template <class... Args>
std::string text(const char* format, Args... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// A number as R shows it in a message: NA, NaN, Inf and -Inf by name,
// others as %g.
std::string shown(double v);

// Attribute `name` of `obj`; throws "<what>: attribute '<name>' is missing".
SEXP need_attr(SEXP obj, const char* name, const std::string& what);

// True for an integer, double or logical vector.
bool is_number_vector(SEXP x);

// First value as an integer: numeric, non-empty, not NA, whole and in range.
int first_int(SEXP x, const std::string& what);
// As first_int, but R's NA gives `na_value`.
int first_int_or(SEXP x, int na_value, const std::string& what);
// First value as a double (NA stays NA); numeric and non-empty.
double first_real(SEXP x, const std::string& what);
// All values as integers (no NA, whole numbers); `what` names the object.
std::vector<int> int_values(SEXP x, const std::string& what);
// All values as doubles (NA stays NA).
std::vector<double> real_values(SEXP x, const std::string& what);
// All texts of a character vector (NA becomes "NA").
std::vector<std::string> string_values(SEXP x, const std::string& what);
// The names attribute as texts (empty when there is none).
std::vector<std::string> names_of(SEXP x);
// Numbers of the stand-alone entries: a factor's codes are not its values,
// and a scalar argument holds exactly one value.  `what` names the argument.
void need_plain_numbers(SEXP x, const std::string& what);
int single_int(SEXP x, const std::string& what);
double single_real(SEXP x, const std::string& what);
// An R list; throws "<what> must be a list" otherwise.
SEXP need_list(SEXP x, const std::string& what);

}  // namespace tamzel_r

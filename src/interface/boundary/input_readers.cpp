/*
 * Reads numbers, strings, names and attributes out of R objects for the rest of the interface,
 * checking type, length and missing values before anything is converted. Bad input is thrown as
 * RInputError, with the caller's `what` at the front of the message. Integer readers go through
 * int_at, which alone decides how NA, fractions and out-of-range values are treated; real readers
 * let NA through for the caller to test. The functions share no state and can be called in any
 * order.
 */
#include "boundary/boundary.h"

#include <cmath>
#include <limits>

namespace tamzel_r {

// ISNAN holds for both NA and NaN, so R_IsNA has to tell them apart. %g keeps six significant
// digits: 1234567 is shown as 1.23457e+06.
std::string shown(double v) {
  if (ISNAN(v)) return R_IsNA(v) ? "NA" : "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  return text("%g", v);
}

// Rf_install may allocate and so raise an R error; r_safe turns that jump into a C++ exception, so
// that destructors run.
SEXP need_attr(SEXP obj, const char* name, const std::string& what) {
  SEXP sym = r_safe([&] { return Rf_install(name); });
  SEXP a = Rf_getAttrib(obj, sym);
  if (a == R_NilValue) throw RInputError(what + ": attribute '" + name + "' is missing");
  return a;
}

// Looks at the storage type alone: a factor passes, being an integer vector.
bool is_number_vector(SEXP x) {
  return TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP || TYPEOF(x) == LGLSXP;
}

namespace {

// Asks for at least one value, not exactly one: the first_ readers ignore whatever follows.
void need_number(SEXP x, const std::string& what) {
  if (x == R_NilValue) throw RInputError(what + " is missing");
  if (!is_number_vector(x)) throw RInputError(what + " must be numeric");
  if (Rf_xlength(x) < 1) throw RInputError(what + " has no value");
}

// Value i as an integer; `na` is returned for NA when `allow_na`.
int int_at(SEXP x, R_xlen_t i, bool allow_na, int na, const std::string& what) {
  if (TYPEOF(x) == REALSXP) {
    double v = REAL(x)[i];
    // Only a true NA is replaced by `na`; NaN is refused even when allow_na is set.
    if (ISNAN(v)) {
      if (allow_na && R_IsNA(v)) return na;
      throw RInputError(what + " must not be NA");
    }
    // 2.5 fails the first test; an infinity equals its own trunc and is caught by the limits. The
    // lower limit is -2147483647 because the next integer down is R's NA_INTEGER.
    if (v != std::trunc(v) || v > std::numeric_limits<int>::max() ||
        v < -std::numeric_limits<int>::max())
      throw RInputError(what + " must hold whole numbers");
    return static_cast<int>(v);
  }
  // R stores a logical NA as the same integer as NA_INTEGER, so one test serves both types.
  int v = TYPEOF(x) == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
  if (v == NA_INTEGER) {
    if (allow_na) return na;
    throw RInputError(what + " must not be NA");
  }
  return v;
}

}  // namespace

// The factor test must precede is_number_vector, which would accept the factor's codes as numbers.
void need_plain_numbers(SEXP x, const std::string& what) {
  if (x == R_NilValue) throw RInputError(what + " is missing");
  if (Rf_isFactor(x)) throw RInputError(what + " must be numeric, not a factor (its codes are not its values)");
  if (Rf_isFrame(x)) throw RInputError(what + " must be numeric, not a data frame");
  if (!is_number_vector(x)) throw RInputError(what + " must be numeric");
}

namespace {
void need_single(SEXP x, const std::string& what) {
  need_plain_numbers(x, what);
  if (Rf_xlength(x) != 1)
    throw RInputError(text("%s must be a single number; it has %lld values", what.c_str(),
                           static_cast<long long>(Rf_xlength(x))));
}
}  // namespace

int single_int(SEXP x, const std::string& what) {
  need_single(x, what);
  return int_at(x, 0, false, 0, what);
}

double single_real(SEXP x, const std::string& what) {
  need_single(x, what);
  return first_real(x, what);
}

int first_int(SEXP x, const std::string& what) {
  need_number(x, what);
  return int_at(x, 0, false, 0, what);
}

// With na_value 0, an NA column number reads as 0, which init takes as no column.
int first_int_or(SEXP x, int na_value, const std::string& what) {
  need_number(x, what);
  return int_at(x, 0, true, na_value, what);
}

// An integer or logical NA comes back as NA_REAL, and a double is returned as it is, NaN and
// infinities included.
double first_real(SEXP x, const std::string& what) {
  need_number(x, what);
  if (TYPEOF(x) == REALSXP) return REAL(x)[0];
  int v = TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
}

// An empty vector is accepted and gives an empty result, but a single NA or fraction refuses the
// whole vector.
std::vector<int> int_values(SEXP x, const std::string& what) {
  if (x == R_NilValue) throw RInputError(what + " is missing");
  if (!is_number_vector(x)) throw RInputError(what + " must be numeric");
  R_xlen_t n = Rf_xlength(x);
  std::vector<int> v(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = int_at(x, i, false, 0, what);
  return v;
}

std::vector<double> real_values(SEXP x, const std::string& what) {
  if (x == R_NilValue) throw RInputError(what + " is missing");
  if (!is_number_vector(x)) throw RInputError(what + " must be numeric");
  R_xlen_t n = Rf_xlength(x);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (TYPEOF(x) == REALSXP) {
      v[static_cast<std::size_t>(i)] = REAL(x)[i];
    } else {
      int k = TYPEOF(x) == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
      v[static_cast<std::size_t>(i)] = k == NA_INTEGER ? NA_REAL : k;
    }
  }
  return v;
}

// NA becomes the text "NA" and can no longer be told from a string spelled that way.
std::vector<std::string> string_values(SEXP x, const std::string& what) {
  if (x == R_NilValue) throw RInputError(what + " is missing");
  if (TYPEOF(x) != STRSXP) throw RInputError(what + " must be a character vector");
  R_xlen_t n = Rf_xlength(x);
  std::vector<std::string> v;
  v.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(x, i);
    v.emplace_back(s == NA_STRING ? "NA" : R_CHAR(s));
  }
  return v;
}

// The result is empty when x has no names, so its size need not equal the length of x.
std::vector<std::string> names_of(SEXP x) {
  SEXP nm = Rf_getAttrib(x, R_NamesSymbol);
  if (nm == R_NilValue || TYPEOF(nm) != STRSXP) return {};
  return string_values(nm, "names");
}

// A data frame passes too, as it is stored as a list. Returning x lets the check wrap another
// call.
SEXP need_list(SEXP x, const std::string& what) {
  if (x == R_NilValue) throw RInputError(what + " is missing");
  if (TYPEOF(x) != VECSXP) throw RInputError(what + " must be a list");
  return x;
}

}  // namespace tamzel_r

// The R class of an object and the storage forms of known matrices.
//
// Each form is recognised by its own marks:
//   data frame  - its class contains "data.frame";
//   dense       - a numeric matrix with as many rows as columns;
//   triplets    - a numeric matrix of three columns (row, column, value) that
//                 is not square, or a 3 x 3 one whose column names are
//                 "row", "column", "value" (three triplets);
//   vector      - a numeric vector without a dim attribute (packed triangle).
// A square matrix is therefore never read as triplets or as a vector, and a
// matrix of one or two columns is none of the forms.
#include <cstring>

#include "setup/setup.h"

namespace tamzel_r {

namespace {

bool is_numeric_type(SEXP x) { return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP; }

// Rows and columns of a numeric two-dimensional object; false otherwise.
bool matrix_dims(SEXP x, int& nr, int& nc) {
  if (!is_numeric_type(x)) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) return false;
  nr = INTEGER(dim)[0];
  nc = INTEGER(dim)[1];
  return true;
}

bool has_triplet_names(SEXP x) {
  SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
  if (dn == R_NilValue || TYPEOF(dn) != VECSXP || Rf_xlength(dn) < 2) return false;
  SEXP cn = VECTOR_ELT(dn, 1);
  if (TYPEOF(cn) != STRSXP || Rf_xlength(cn) != 3) return false;
  static const char* const want[] = {"row", "column", "value"};
  for (int j = 0; j < 3; ++j)
    if (STRING_ELT(cn, j) == NA_STRING || std::strcmp(R_CHAR(STRING_ELT(cn, j)), want[j]) != 0)
      return false;
  return true;
}

bool class_contains(SEXP& obj, const char* name) {
  for (const auto& c : getRclass(obj))
    if (c == name) return true;
  return false;
}

}  // namespace

std::vector<std::string> getRclass(SEXP& obj) {
  SEXP cl = Rf_getAttrib(obj, R_ClassSymbol);
  if (cl != R_NilValue && TYPEOF(cl) == STRSXP && Rf_xlength(cl) > 0) {
    std::vector<std::string> out;
    for (R_xlen_t i = 0; i < Rf_xlength(cl); ++i)
      out.emplace_back(STRING_ELT(cl, i) == NA_STRING ? "NA" : R_CHAR(STRING_ELT(cl, i)));
    return out;
  }
  SEXP dim = Rf_getAttrib(obj, R_DimSymbol);
  if (dim != R_NilValue) return {Rf_xlength(dim) == 2 ? "matrix" : "array"};
  switch (TYPEOF(obj)) {
    case SYMSXP:
      return {"name"};
    case CLOSXP:
    case SPECIALSXP:
    case BUILTINSXP:
      return {"function"};
    case LANGSXP:
      return {"lang"};
    case REALSXP:
      return {"numeric"};
    default:
      return {"unknown"};
  }
}

bool is_df(SEXP& obj) { return class_contains(obj, "data.frame"); }

bool is_triplet(SEXP& obj) {
  int nr = 0, nc = 0;
  if (is_df(obj) || !matrix_dims(obj, nr, nc) || nc != 3) return false;
  return nr != 3 || has_triplet_names(obj);
}

bool is_dense(SEXP& obj) {
  int nr = 0, nc = 0;
  if (is_df(obj) || !matrix_dims(obj, nr, nc)) return false;
  return nr == nc && nr >= 1 && !(nr == 3 && has_triplet_names(obj));
}

bool is_vector(SEXP& obj) {
  return is_numeric_type(obj) && Rf_getAttrib(obj, R_DimSymbol) == R_NilValue && !is_df(obj);
}

bool is_ginv(SEXP& obj) {
  SEXP cl = Rf_getAttrib(obj, R_ClassSymbol);
  if (cl == R_NilValue || TYPEOF(cl) != STRSXP) return false;
  for (R_xlen_t i = 0; i < Rf_xlength(cl); ++i)
    if (STRING_ELT(cl, i) != NA_STRING && std::strcmp(R_CHAR(STRING_ELT(cl, i)), "ginv") == 0)
      return true;
  return false;
}

}  // namespace tamzel_r

// The marker-effect request: the terms whose marker effects are wanted, the
// standard-error switch and the marker matrices (left in R memory).
#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

// Sorts the elements of the `mef` list by name: "effects" adds term names, "se" sets a switch, and
// any other name is taken as a marker matrix. Both containers are emptied first, so a repeated
// call does not accumulate entries. A malformed matrix raises RInputError, leaving the elements
// before it already stored.
void mefOptions(FIXED& known, SEXP& mef) {
  known.marker.clear();
  known.mefTerms.clear();
  need_list(mef, "ginverse element 'mef'");
  const auto names = names_of(mef);
  for (R_xlen_t i = 0; i < Rf_xlength(mef); ++i) {
    const std::string name = static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)] : "";
    SEXP e = VECTOR_ELT(mef, i);
    if (name == "effects") {
      for (const auto& t : string_values(e, "mef element 'effects'")) known.mefTerms.push_back(t);
    } else if (name == "se") {
      known.mpev = first_int(e, "mef element 'se'");
    } else {
      // Skipped before the checks below, so a later duplicate is not validated either.
      if (known.marker.count(name)) continue;  // the first matrix of a name stays
      const std::string w = "Marker matrix '" + name + "'";
      SEXP dim = Rf_getAttrib(e, R_DimSymbol);
      // Integer matrices are refused because the values are used in place as doubles, without
      // conversion.
      if (TYPEOF(e) != REALSXP || dim == R_NilValue || Rf_xlength(dim) != 2)
        throw RInputError(w + " must be a numeric (double) matrix");
      SEXP dn = Rf_getAttrib(e, R_DimNamesSymbol);
      SEXP cn = dn == R_NilValue ? R_NilValue : VECTOR_ELT(dn, 1);
      if (cn == R_NilValue || TYPEOF(cn) != STRSXP || Rf_xlength(cn) != INTEGER(dim)[1])
        throw RInputError(w + " must have column names (the marker names)");
      MKR_ADRS a;
      // These pointers borrow R's memory, so `mef` must stay protected while `known.marker` is in
      // use.
      a.P_dims = INTEGER(dim);
      a.P_mkr = REAL(e);
      for (R_xlen_t j = 0; j < Rf_xlength(cn); ++j) a.mkr_names.push_back(R_CHAR(STRING_ELT(cn, j)));
      // Rf_install can allocate and raise an R error, which would otherwise jump past C++
      // destructors.
      SEXP sc = r_safe([&] { return Rf_getAttrib(e, Rf_install("scale")); });
      if (sc != R_NilValue) {
        if (TYPEOF(sc) != REALSXP || Rf_xlength(sc) < 1)
          throw RInputError(w + ": attribute 'scale' must be a number");
        a.P_gscale = REAL(sc);
      }
      known.marker.emplace(name, std::move(a));
    }
  }
}

}  // namespace tamzel_r

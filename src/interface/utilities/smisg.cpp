// Relationship-matrix check: every matrix of a list is read in the storage form
// a fit accepts for a known matrix and inverted by the generalised inversion
// for semi-definite matrices; a matrix with negative pivots is refused unless
// it is declared negative semi-definite.  Returns the order of every matrix,
// with the counts of negative and of zero (singular) pivots as attributes.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "entries.h"
#include "services/services.h"
#include "setup/setup.h"

using namespace tamzel_r;

namespace {

struct Pivots {
  int32_t negative = 0;
  int32_t singular = 0;
};

// Generalised inversion of a matrix read in its storage form; only the pivot
// counts are kept.  The room is checked before anything of the order's size
// is allocated, so a triplet that names a huge row is refused at once.
Pivots count_pivots(const KnownMatrix& m, const std::string& name) {
  const int n = m.order;
  const long long room = 2LL * n * (n + 1);
  if (room > std::numeric_limits<int32_t>::max())
    throw RInputError(text("smisg: matrix %s of order %d is too large to be checked here",
                           name.c_str(), n));
  std::vector<double> buf(static_cast<std::size_t>(room), 0.0);
  std::vector<int32_t> iw(2 * static_cast<std::size_t>(n), 0);
  // The packed lower triangle at the front of the area.
  if (m.form != KnownMatrix::kTriplets) {
    std::copy(m.values.begin(), m.values.end(), buf.begin());
  } else {
    for (std::size_t k = 0; k < m.row.size(); ++k) {
      const long long r = m.row[k], c = m.col[k];  // checked: 1 <= c <= r <= order
      buf[static_cast<std::size_t>(r * (r - 1) / 2 + c - 1)] = m.values[k];
    }
  }
  int32_t NN = n, nneg = 0, groups = 0, nsing = 0, nnpiv = 0;
  const int32_t unit = 99, nullsing = 0;
  const double eta = 1e-7;
  double ldet = 0.0;
  k7vsmisg_(buf.data(), NN, buf.data() + (2LL * n + 1) * n, iw.data(), ldet, nneg, unit, groups,
            nullsing, eta, nsing, nnpiv);
  // The order grows by one for every row set aside as singular.
  return Pivots{nneg, NN - n};
}

}  // namespace

extern "C" SEXP smisg(SEXP SG, SEXP TYP) {
  return call_entry("smisg", [&]() -> SEXP {
    if (TYPEOF(SG) != VECSXP) throw RInputError("smisg: SG must be a list of matrices");
    const R_xlen_t n = Rf_xlength(SG);
    if (TYPEOF(TYP) != STRSXP || Rf_xlength(TYP) != n)
      throw RInputError(text("smisg: TYP must be a character vector with one type per matrix of SG (%lld)%s",
                             static_cast<long long>(n),
                             TYPEOF(TYP) == STRSXP ? text("; it holds %lld", static_cast<long long>(Rf_xlength(TYP))).c_str()
                                                   : "; it is not character"));
    const std::vector<std::string> types = string_values(TYP, "smisg: TYP");
    const std::vector<std::string> names = names_of(SG);
    std::vector<int> order(static_cast<std::size_t>(n));
    std::vector<Pivots> piv(static_cast<std::size_t>(n));
    for (R_xlen_t l = 0; l < n; ++l) {
      const auto ul = static_cast<std::size_t>(l);
      const std::string name = ul < names.size() && !names[ul].empty()
                                   ? names[ul]
                                   : "element " + std::to_string(l + 1);
      SEXP obj = VECTOR_ELT(SG, l);
      // A factor's codes are not the matrix's values.
      if (Rf_isFactor(obj))
        throw RInputError("smisg: SG element '" + name + "' is a factor; a matrix is given as a data frame or "
                          "matrix of triplets (row, column, value), a square matrix or a packed vector");
      KnownMatrix m;
      try {
        m = read_known(obj, name, false, true);
      } catch (const RInputError& e) {
        // The shared reader's text for an object of no storage form does not
        // name the element.
        if (std::string(e.what()) != "Invalid G matrix object\n") throw;
        throw RInputError("Invalid G matrix object\nsmisg: SG element '" + name + "' must be a data frame or "
                          "matrix of triplets (row, column, value), a square numeric matrix or a packed "
                          "numeric vector");
      }
      piv[ul] = count_pivots(m, name);
      order[ul] = m.order;
      if (piv[ul].negative > 0) {
        const std::string msg =
            text("smisg: %d negative pivots in %s.", piv[ul].negative, name.c_str());
        if (types[ul] != "nsd") throw RInputError(msg);
        r_warning(msg);
      }
    }
    Protector protect;
    SEXP res = protect(r_alloc(INTSXP, n));
    SEXP neg = protect(r_alloc(INTSXP, n));
    SEXP sing = protect(r_alloc(INTSXP, n));
    for (R_xlen_t l = 0; l < n; ++l) {
      const auto ul = static_cast<std::size_t>(l);
      INTEGER(res)[l] = order[ul];
      INTEGER(neg)[l] = piv[ul].negative;
      INTEGER(sing)[l] = piv[ul].singular;
    }
    r_safe([&] {
      Rf_setAttrib(res, Rf_install("negative"), neg);
      Rf_setAttrib(res, Rf_install("singular"), sing);
      return R_NilValue;
    });
    return res;
  });
}

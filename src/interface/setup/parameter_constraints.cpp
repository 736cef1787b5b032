// Constraints among variance parameters: equality links with scales (vcc)
// and a linear constraint matrix M (vcm) whose rows name the constrained
// parameters and whose columns are the free ones.  Both are read from the
// model frame into copies owned by VSTRUCT.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "boundary/boundary.h"
#include "iteration/iteration.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// A numeric matrix attribute: values by columns, dims and dimnames.
void read_matrix(SEXP m, const char* what, std::vector<double>& v, int& nr, int& nc,
                 std::vector<std::string>& rows, std::vector<std::string>& cols) {
  SEXP dim = Rf_getAttrib(m, R_DimSymbol);
  // Both tests come before INTEGER(dim) is read, so a plain vector, a higher-dimensional array or
  // a non-numeric object ends in an R error instead of being read as a matrix.
  if (!is_number_vector(m) || dim == R_NilValue || Rf_xlength(dim) != 2)
    throw RInputError(std::string("model frame attribute '") + what + "' must be a numeric matrix");
  nr = INTEGER(dim)[0];
  nc = INTEGER(dim)[1];
  v = real_values(m, std::string("model frame attribute '") + what + "'");
  // Cleared first so that a matrix without dimnames, or with only one of the two, leaves an empty
  // list; callers compare the list's size with the row count to detect missing names.
  rows.clear();
  cols.clear();
  SEXP dn = Rf_getAttrib(m, R_DimNamesSymbol);
  if (dn != R_NilValue && TYPEOF(dn) == VECSXP && Rf_xlength(dn) == 2) {
    if (VECTOR_ELT(dn, 0) != R_NilValue) rows = string_values(VECTOR_ELT(dn, 0), std::string(what) + " row names");
    if (VECTOR_ELT(dn, 1) != R_NilValue) cols = string_values(VECTOR_ELT(dn, 1), std::string(what) + " column names");
  }
}

// Turns parameter names into 1-based positions in gnames, one per name and in the order of names.
// The search stops at the first match, so 0 can stand for "not found", which is an error.
std::vector<int> match_gam(const std::vector<std::string>& names, const std::vector<std::string>& gnames) {
  std::vector<int> pos;
  for (const auto& n : names) {
    int p = 0;
    for (std::size_t g = 0; g < gnames.size() && p == 0; ++g)
      if (gnames[g] == n) p = static_cast<int>(g) + 1;
    if (p == 0) {
      char buf[600];
      // snprintf cuts an overlong name to fit the buffer, so the message may be shortened but
      // never overruns.
      std::snprintf(buf, sizeof buf, "VCM: %s not found in vparameters.\n", n.c_str());
      throw RInputError(buf);
    }
    pos.push_back(p);
  }
  return pos;
}

// Row indices (0-based) of M in the order of gnames.
std::vector<int> perm(const std::vector<std::string>& rownames, const std::vector<std::string>& gnames) {
  for (const auto& r : rownames) {
    bool found = false;
    for (const auto& g : gnames) found = found || g == r;
    if (!found) {
      char buf[600];
      std::snprintf(buf, sizeof buf, "VCM: row name %s of M not in vparameters.\n", r.c_str());
      throw RInputError(buf);
    }
  }
  // Walking gnames on the outside puts the result in parameter order. With gnames a, b, c and rows
  // c, a the result is {1, 0}: row 1 (a) comes first, then row 0 (c).
  std::vector<int> order;
  for (const auto& g : gnames) {
    for (std::size_t r = 0; r < rownames.size(); ++r)
      if (rownames[r] == g) {
        // All rows are already placed, so a further match can only come from a name that occurs
        // twice in gnames.
        if (order.size() == rownames.size())
          throw RInputError("VCM: at least one rowname of M matches more than one vparameter.");
        order.push_back(static_cast<int>(r));
        break;
      }
  }
  // Every row name was found above, so a shortfall here means a repeated row name: the inner loop
  // takes just the first row of that name.
  if (order.size() < rownames.size()) throw RInputError("VCM: not all rownames of M are in vparameters.");
  return order;
}

template <class T>
bool isSorted(const std::vector<T>& v) {
  // Equal neighbours count as sorted.
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] < v[i - 1]) return false;
  return true;
}

}  // namespace

void vcmStruc(VSTRUCT& s, SEXP& model_frame) {
  // Slot 0 belongs to vcc and slot 1 to vcm; kappa holds the row names and theta the column names.
  s.kappa.assign(2, {});
  s.theta.assign(2, {});
  SEXP vcc = need_attr(model_frame, "vcc", "model frame");
  SEXP vcm = need_attr(model_frame, "vcm", "model frame");
  std::vector<std::string> cols;
  read_matrix(vcc, "vcc", s.vcc_v, s.vcc_nr, s.vcc_nc, s.kappa[0], cols);
  if (cols.size() > 2) cols.resize(2);
  s.theta[0] = cols;
  read_matrix(vcm, "vcm", s.vcm_v, s.vcm_nr, s.vcm_nc, s.kappa[1], s.theta[1]);
  // A placeholder keeps the data pointer usable for an empty matrix. The stored dimensions stay as
  // read.
  if (s.vcc_v.empty()) s.vcc_v.push_back(NA_REAL);
  if (s.vcm_v.empty()) s.vcm_v.push_back(0.0);
  // These pointers borrow the vectors' storage, so they must be set again whenever vcc_v or vcm_v
  // is replaced or grows.
  s.P_vcc = s.vcc_v.data();
  s.P_vcm = s.vcm_v.data();
}

// Fills gequal with the 1-based position of each linked parameter's group leader and gmcon with
// its scale; 0 means not linked. It must run before vcmConstr, which extends these arrays and the
// count set here.
void vccConstr(VSTRUCT& s) {
  const auto ng = static_cast<std::size_t>(s.ngamma);
  s.gequal.assign(ng, 0);
  // The extra element after the ng scales is where vcmConstr puts its header.
  s.gmcon.assign(ng + 1, 0.0);
  s.ngmcon = 0;
  const int n = s.vcc_nr;
  // The values are stored by columns: the first n are the group labels, the next n the scales.
  auto eq = [&](int k) { return s.P_vcc[k]; };
  auto scale = [&](int k) { return s.P_vcc[n + k]; };
  auto row_name = [&](int k) {
    return static_cast<std::size_t>(k) < s.kappa[0].size() ? s.kappa[0][static_cast<std::size_t>(k)]
                                                           : "in row " + std::to_string(k + 1);
  };
  // A missing first label means "no links"; labels in later rows would then
  // be dropped without a word.
  if (n < 1 || s.vcc_v.size() < static_cast<std::size_t>(n)) return;
  if (ISNAN(eq(0))) {
    for (int k = 1; k < n; ++k)
      if (!ISNAN(eq(k)))
        throw RInputError("model frame attribute 'vcc': the group label 'eq' of parameter " +
                          row_name(0) + " is missing");
    return;
  }
  if (s.vcc_nc < 2) throw RInputError("model frame attribute 'vcc' needs the columns 'eq' and 'scale'");
  if (static_cast<int>(s.kappa[0].size()) != n)
    throw RInputError("model frame attribute 'vcc' must have row names (parameter names)");
  const auto pos = match_gam(s.kappa[0], s.gnames);
  for (int k = 0; k < n; ++k) {
    if (ISNAN(eq(k)))
      throw RInputError("model frame attribute 'vcc': the group label 'eq' of parameter " +
                        row_name(k) + " is missing");
    if (!std::isfinite(scale(k)))
      throw RInputError("model frame attribute 'vcc': the scale of parameter " + row_name(k) +
                        " is not finite");
    // A variance or variance ratio times a negative scale is a negative
    // variance; covariances, correlations and loadings may change sign.
    const int type = s.tgamma[static_cast<std::size_t>(pos[static_cast<std::size_t>(k)] - 1)];
    if (scale(k) < 0.0 && (type == Type::Variance || type == Type::Ratio))
      throw RInputError(text("model frame attribute 'vcc': the scale of parameter %s is %g; a "
                             "variance is linked by a positive scale",
                             row_name(k).c_str(), scale(k)));
  }
  // The first row of a group leads it. Labels 1, 1, 2 with scales 1, 2, 1 at positions 3, 5, 6
  // give gequal 3, 3, 6 at those positions, gmcon 1, 2, 1 and ngmcon 2.
  for (int k = 0; k < n; ++k) {
    const auto pk = static_cast<std::size_t>(pos[static_cast<std::size_t>(k)] - 1);
    // Already linked, either to an earlier leader or by a repeated row name; the first assignment
    // stands.
    if (s.gequal[pk] != 0) continue;
    s.gequal[pk] = pos[static_cast<std::size_t>(k)];
    s.gmcon[pk] = scale(k);
    for (int m = k + 1; m < n; ++m) {
      const auto pm = static_cast<std::size_t>(pos[static_cast<std::size_t>(m)] - 1);
      if (eq(m) == eq(k) && s.gequal[pm] == 0) {
        s.gequal[pm] = pos[static_cast<std::size_t>(k)];
        s.gmcon[pm] = scale(m);
      }
    }
    // Counts groups, including a group of one parameter.
    ++s.ngmcon;
  }
}

void vcmConstr(VSTRUCT& s) {
  const int nr = s.vcm_nr, nc = s.vcm_nc;
  // A 1 x 1 zero matrix means no linear constraint, so everything vccConstr set is left alone.
  if (nr == 1 && nc == 1 && s.P_vcm[0] == 0.0) return;
  if (nr < 1 || nc < 1) throw RInputError("model frame attribute 'vcm' must not be empty");
  if (static_cast<int>(s.kappa[1].size()) != nr)
    throw RInputError("model frame attribute 'vcm' must have row names (parameter names)");
  // The header packs both dimensions as 1000 * nc + nr, so nr must stay below 1000 to be
  // separable: 3 rows and 2 columns give 2003.
  if (nr > 999) throw RInputError("model frame attribute 'vcm' may constrain at most 999 parameters");
  for (int i = 0; i < nr; ++i)
    for (int j = 0; j < nc; ++j)
      if (!std::isfinite(s.P_vcm[static_cast<std::size_t>(j) * nr + i]))
        throw RInputError("model frame attribute 'vcm': row " + s.kappa[1][static_cast<std::size_t>(i)] +
                          " holds a value that is not finite");

  // Rows in parameter order (on the copy).
  const std::vector<int> order = perm(s.kappa[1], s.gnames);
  // Ascending indices mean the rows already follow gnames and nothing needs to move.
  if (!isSorted(order)) {
    r_warning("Sorting the rows of the vcm matrix to match vparameters.\n");
    std::vector<double> sorted(s.vcm_v.size());
    std::vector<std::string> names(static_cast<std::size_t>(nr));
    for (int i = 0; i < nr; ++i) {
      const int from = order[static_cast<std::size_t>(i)];
      names[static_cast<std::size_t>(i)] = s.kappa[1][static_cast<std::size_t>(from)];
      for (int j = 0; j < nc; ++j)
        sorted[static_cast<std::size_t>(j) * nr + i] = s.vcm_v[static_cast<std::size_t>(j) * nr + from];
    }
    s.vcm_v.swap(sorted);
    // After the swap the old pointer refers to the buffer now held by the local `sorted`, which is
    // freed at the end of this block.
    s.P_vcm = s.vcm_v.data();
    s.kappa[1].swap(names);
  }

  ++s.ngmcon;
  // Header, M by rows, P, then the least-squares work area, sized for rows
  // and columns alike.
  const long long ng = s.ngamma, lr = nr, lc = nc;
  // Computed in 64 bits so the limit test below sees the true size. With ng = 5, nr = 3, nc = 2
  // the work area is 3 + 15 = 18 and the total 5 + 1 + 12 + 18 = 36.
  const long long work = lc * (lc + 1) / 2 + 5 * std::max(lr, lc);
  const long long total = ng + 1 + 2 * lr * lc + work;
  if (total > 2147483647LL) throw RInputError("model frame attribute 'vcm' is too large");
  // Growing keeps the scales from vccConstr in the first ng elements and zeroes the rest.
  s.gmcon.resize(static_cast<std::size_t>(total), 0.0);
  s.gmcon[static_cast<std::size_t>(ng)] = 1000.0 * nc + nr;

  // Names are matched again because the rows may have been reordered; pos now belongs to the
  // sorted matrix.
  const std::vector<int> pos = match_gam(s.kappa[1], s.gnames);
  if (!isSorted(pos)) throw RInputError("Rows of the vcm matrix must be in vparameters order.\n");
  // A negative entry marks membership of the matrix constraint and replaces any equality link. All
  // rows share the first position: rows at 2, 4 and 5 each get -2.
  for (int i = 0; i < nr; ++i) s.gequal[static_cast<std::size_t>(pos[static_cast<std::size_t>(i)] - 1)] = -pos[0];
  double* M = s.gmcon.data() + ng + 1;
  // Transposes from R's column order to row order, so row i of M occupies nc consecutive values.
  for (int i = 0; i < nr; ++i)
    for (int j = 0; j < nc; ++j) M[static_cast<std::size_t>(i) * nc + j] = s.P_vcm[static_cast<std::size_t>(j) * nr + i];

  int32_t n = nc, flag = 0;
  const int32_t m = nr;
  // The three areas lie back to back after the header: M, a second block of nr * nc values, then
  // the work space. A positive flag on return rejects the matrix.
  xxxxe_(M, M + lr * lc, n, m, M + 2 * lr * lc, s.gammas.data(), pos.data(), flag);
  if (flag > 0) throw RInputError("VCM matrix not positive definite.\n");
}

}  // namespace tamzel_r

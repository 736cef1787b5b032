// Known matrices of a fit into the engine's tables: the record weights, the
// weights of generalised-model families, the user's relationship matrices or
// their inverses, the blocks of user-defined structures, the coordinates of
// spatial structures and the columns of a nested residual.  Every matrix is
// read and checked before anything is written; every write into the tables is
// checked against the sizes counted in the sizing pass.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "input_readers.h"
#include "services/services.h"
#include "setup.h"

namespace tamzel_r {

namespace {

// Rounded row number of a triplet; NA and non-finite values are rejected.
long long rounded(double v, const std::string& name, const char* what) {
  // The range is tested on the double, before rounding, so that the caller's narrowing to int
  // cannot overflow. Fractions pass and are rounded to the nearest whole number.
  if (!std::isfinite(v) || std::fabs(v) > 2147483647.0)
    throw RInputError("Known matrix " + name + ": " + what + " index is missing or not finite");
  return std::llround(v);
}

// Order of a packed triangle of `len` values; -1 when len is not triangular.
long long packed_order(R_xlen_t len) {
  // Solves n(n + 1) / 2 = len. The square root may land one off for large lengths, so the two
  // loops settle n on the largest order whose triangle still fits. A length of 6 gives 3; a length
  // of 7 also gives 3, but 6 is not 7 and the result is -1. A length of 0 gives order 0, which the
  // caller refuses.
  auto n = static_cast<long long>((std::sqrt(8.0 * static_cast<double>(len) + 1.0) - 1.0) / 2.0);
  while (n * (n + 1) / 2 > len) --n;
  while ((n + 1) * (n + 2) / 2 <= len) ++n;
  return n * (n + 1) / 2 == len ? n : -1;
}

// Order of a matrix given as the relationship matrix: the length of its
// rowNames attribute when present, else the dimension or the packed order.
int rownames_length(SEXP obj) {
  SEXP rn = r_safe([&] { return Rf_getAttrib(obj, Rf_install("rowNames")); });
  // An absent attribute and an empty one both count as 0, which the callers read as "no order
  // stated".
  return rn == R_NilValue ? 0 : static_cast<int>(Rf_xlength(rn));
}

// Checks the triplets: rows ascending, within a row columns strictly
// ascending, 1 <= column <= row <= n.  With `diag_last` every row must end
// with its diagonal element (the layout the engine reads for a sparse inverse).
void check_triplets(const KnownMatrix& m, bool diag_last) {
  const std::size_t t = m.row.size();
  for (std::size_t k = 0; k < t; ++k) {
    // The bounds come first, because the order m.order may itself have been derived from the same
    // triplets and is only confirmed by this test.
    const int r = m.row[k], c = m.col[k];
    if (r < 1 || r > m.order || c < 1 || c > r) {
      char buf[600];
      std::snprintf(buf, sizeof buf,
                    "Known matrix %s: triplet %lld (row %d, column %d) is outside the lower "
                    "triangle of order %d.\n",
                    m.name.c_str(), static_cast<long long>(k + 1), r, c, m.order);
      throw RInputError(buf);
    }
    // Equal positions fail as well, so a duplicate triplet is refused here and no later step has
    // to decide between two values of one element.
    if (k > 0 && (r < m.row[k - 1] || (r == m.row[k - 1] && c <= m.col[k - 1]))) {
      char buf[600];
      std::snprintf(buf, sizeof buf,
                    "Known matrix %s: triplets must be sorted by row and by column within a "
                    "row; triplet %lld (row %d, column %d) is out of order.\n",
                    m.name.c_str(), static_cast<long long>(k + 1), r, c);
      throw RInputError(buf);
    }
  }
  for (std::size_t k = 0; k < t && diag_last; ++k) {
    const int r = m.row[k], c = m.col[k];
    // Only the last triplet of a run of equal rows is looked at. Columns ascend and never exceed
    // the row, so the diagonal element can stand nowhere else; the test therefore also shows that
    // it is present.
    if ((k + 1 == t || m.row[k + 1] != r) && c != r) {
      char buf[600];
      std::snprintf(buf, sizeof buf,
                    "Known matrix %s: row %d does not end with its diagonal element.\n",
                    m.name.c_str(), r);
      throw RInputError(buf);
    }
  }
}

// Reads an element of `obj`.  `inverse` selects how the order of triplets is
// found: the number of distinct rows for a given inverse, the rowNames for a
// relationship matrix, or with `last_row` the row of the last triplet.
KnownMatrix read_form(SEXP obj, const std::string& name, bool inverse, bool last_row) {
  KnownMatrix m;
  m.name = name;
  // The forms are tried in the order triplets, dense, packed, and the first match decides how the
  // numbers are read.
  if (is_df(obj) || is_triplet(obj)) {
    m.form = KnownMatrix::kTriplets;
    std::vector<double> r, c;
    if (is_df(obj)) {
      if (TYPEOF(obj) != VECSXP || Rf_xlength(obj) < 3)
        throw RInputError("Known matrix " + name + ": a data frame needs columns row, column, value");
      r = real_values(VECTOR_ELT(obj, 0), "Known matrix " + name + " column 1");
      c = real_values(VECTOR_ELT(obj, 1), "Known matrix " + name + " column 2");
      m.values = real_values(VECTOR_ELT(obj, 2), "Known matrix " + name + " column 3");
      if (c.size() != r.size() || m.values.size() != r.size())
        throw RInputError("Known matrix " + name + ": columns of different lengths");
    } else {
      std::vector<double> all = real_values(obj, "Known matrix " + name);
      // The matrix is stored by columns, so the first third of its values holds the rows, the
      // second the columns and the last the elements.
      const std::size_t t = all.size() / 3;
      r.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(t));
      c.assign(all.begin() + static_cast<std::ptrdiff_t>(t), all.begin() + static_cast<std::ptrdiff_t>(2 * t));
      m.values.assign(all.begin() + static_cast<std::ptrdiff_t>(2 * t), all.end());
    }
    if (r.empty()) throw RInputError("Known matrix " + name + " has no triplets");
    m.row.resize(r.size());
    m.col.resize(r.size());
    for (std::size_t k = 0; k < r.size(); ++k) {
      m.row[k] = static_cast<int>(rounded(r[k], name, "row"));
      m.col[k] = static_cast<int>(rounded(c[k], name, "column"));
    }
    if (inverse) {
      // Counts the changes of row number. Together with the range and sorting tests below this
      // forces the rows to be 1, 2, ..., order without a gap: rows 1, 3 give order 2, and row 3 is
      // then outside the triangle. Unsorted rows 1, 2, 1 give order 3 and fail as out of order.
      m.order = 1;
      for (std::size_t k = 1; k < m.row.size(); ++k)
        if (m.row[k] != m.row[k - 1]) ++m.order;
    } else if (last_row) {
      // The last row is the highest one only when the triplets are sorted, which check_triplets
      // confirms afterwards.
      m.order = m.row.back();
    } else {
      // The triplets alone cannot show the order of a relationship matrix, since rows without a
      // stored element would go unnoticed; the names state it instead.
      m.order = rownames_length(obj);
      if (m.order == 0)
        throw RInputError("Known matrix " + name +
                          ": a relationship matrix given as triplets must carry the attribute "
                          "rowNames.\n");
    }
    // The diagonal-last rule applies to a given inverse only. A relationship matrix may leave
    // elements out, because it is expanded to a full triangle before its inversion.
    check_triplets(m, inverse);
    return m;
  }
  if (is_dense(obj)) {
    m.form = KnownMatrix::kDense;
    SEXP dim = Rf_getAttrib(obj, R_DimSymbol);
    const int n = INTEGER(dim)[0];
    // The names are compared with the order only for a relationship matrix; a given inverse is
    // accepted whatever its rowNames say.
    const int rn = rownames_length(obj);
    if (!inverse && rn != 0 && rn != n)
      throw RInputError("Known matrix " + name + ": rowNames has " + std::to_string(rn) +
                        " names for a matrix of order " + std::to_string(n));
    std::vector<double> a = real_values(obj, "Known matrix " + name);
    m.order = n;
    // The cast comes first so that the product is formed in size_t and not in int.
    m.values.resize(static_cast<std::size_t>(n) * (n + 1) / 2);
    // Upper triangle by columns: column j, rows 1..j, becomes packed row j.
    std::size_t p = 0;
    // Only the upper triangle is read; the elements below the diagonal are taken to mirror it. For
    // order 3 the positions read are 0, then 3 and 4, then 6, 7 and 8.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i <= j; ++i)
        m.values[p++] = a[static_cast<std::size_t>(j) * n + i];
    return m;
  }
  if (is_vector(obj)) {
    m.form = KnownMatrix::kPacked;
    m.values = real_values(obj, "Known matrix " + name);
    // The order follows from the length alone, so a vector of 6 values is taken as a matrix of
    // order 3.
    const long long n = packed_order(static_cast<R_xlen_t>(m.values.size()));
    if (n < 1 || n > std::numeric_limits<int>::max())
      throw RInputError("Known matrix " + name + ": a vector of " +
                        std::to_string(m.values.size()) +
                        " values is not a packed lower triangle.\n");
    m.order = static_cast<int>(n);
    const int rn = rownames_length(obj);
    if (!inverse && rn != 0 && rn != m.order)
      throw RInputError("Known matrix " + name + ": rowNames has " + std::to_string(rn) +
                        " names for a matrix of order " + std::to_string(m.order));
    return m;
  }
  throw RInputError("Invalid G matrix object\n");
}

}  // namespace

// A known matrix in one of the storage forms, with finite values only.
KnownMatrix read_known(SEXP obj, const std::string& name, bool inverse, bool last_row) {
  // The readers let NA through in the value column, so missing and infinite elements are caught
  // here, the same way for the three storage forms.
  KnownMatrix m = read_form(obj, name, inverse, last_row);
  for (double v : m.values)
    if (!std::isfinite(v))
      throw RInputError("Known matrix " + name + " holds missing or infinite values.\n");
  return m;
}

namespace {

// Null and negative pivots of a packed matrix (before the inversion with
// `inverse` 0, after it with 1); rows with a zero diagonal and nothing else
// get the missing code on the diagonal before the inversion.
int zero_rows(double* a, int n, int inverse, const std::string& name) {
  // Row and column are 1-based and need j <= i: element (3, 2) is at 3 * 2 / 2 + 2 - 1 = 4, the
  // fifth stored value.
  auto at = [&](long long i, long long j) -> double& { return a[i * (i - 1) / 2 + j - 1]; };
  int count = 0;
  char buf[600];
  for (int i = 1; i <= n; ++i) {
    double& d = at(i, i);
    if (d > 0.0) continue;
    if (inverse == 0 && d == 0.0) {
      // Row i of the symmetric matrix lies in two places of the triangle: left of the diagonal in
      // row i, and below it in column i. Both are searched, and col stays 0 only when the whole
      // row is zero.
      int col = 0;
      for (int j = 1; j < i && col == 0; ++j)
        if (at(i, j) != 0.0) col = j;
      for (int k = i + 1; k <= n && col == 0; ++k)
        if (at(k, i) != 0.0) col = k;
      // A zero diagonal beside a nonzero element is reported but neither changed nor counted, so
      // it reaches the inversion as it is.
      if (col != 0) {
        std::snprintf(buf, sizeof buf, "%s: Zero pivot in row %d; non-zero element in column %d\n",
                      name.c_str(), i, col);
        r_warning(buf);
      } else {
        std::snprintf(buf, sizeof buf, "%s: Zero pivot in row %d.\n", name.c_str(), i);
        r_warning(buf);
        // The code marks the row as empty for the inversion that follows, and the count of such
        // rows is handed to that routine too.
        d = _dpmv;
        ++count;
      }
    } else if (d < 0.0) {
      std::snprintf(buf, sizeof buf, "%s: Negative pivot in row %d.\n", name.c_str(), i);
      r_warning(buf);
    } else if (d == 0.0) {
      std::snprintf(buf, sizeof buf, "%s: Zero pivot in row %d.\n", name.c_str(), i);
      r_warning(buf);
      ++count;
    }
  }
  return count;
}

// Inverts a relationship matrix (packed lower triangle of order n) as its
// stated definiteness allows; returns the log-determinant.  The inverse
// replaces `packed`.
double invert_relationship(std::vector<double>& packed, int n, const std::string& singG,
                           int groups, const std::string& name) {
  // The packed triangle of order 2n takes n(2n + 1) values and the work values n more. For n = 3
  // that is 21 + 3 = 24 = 2 * 3 * 4. The limit on room below, needed because the routines take
  // 32-bit positions, admits orders up to 32767.
  const long long T = static_cast<long long>(n) * (n + 1) / 2;
  // Room for the augmented matrix of order 2n and n work values: 2n(n+1).
  const long long room = 2LL * n * (n + 1);
  if (room > std::numeric_limits<int32_t>::max())
    throw RInputError("Known matrix " + name + " of order " + std::to_string(n) +
                      " is too large to be inverted here; give its inverse.");
  std::vector<double> buf(static_cast<std::size_t>(room), 0.0);
  std::vector<int32_t> iw(2 * static_cast<std::size_t>(n) + 1, 0);
  // The triangle occupies the front of the buffer, and both routines leave the inverse in the same
  // place, from where it is copied back at the end.
  std::copy(packed.begin(), packed.end(), buf.begin());
  double logdet = 0.0;
  char msg[700];
  // Strictly definite matrices take the plain inversion; other texts, among them "psd", take the
  // branch that allows for empty rows and genetic groups.
  if (singG == "pd" || singG == "nd") {
    int32_t nsing = 0, nnpiv = 0;
    // The work area of this routine starts at T, directly behind the packed triangle.
    const int32_t ioff = 0, iwoff = static_cast<int32_t>(T), nn = n;
    k7vsmige_(buf.data(), ioff, iwoff, logdet, iw.data(), nsing, nn, nnpiv);
    if (nsing + nnpiv > 0) {
      std::snprintf(msg, sizeof msg, "%d singularities, %d negative pivots in %s.\n", nsing,
                    nnpiv, name.c_str());
      r_warning(msg);
    }
    // A singularity stops the fit for both "pd" and "nd", whereas negative pivots stop it only for
    // "pd". For "nd" they leave just the warning above.
    if (nsing > 0) {
      std::snprintf(msg, sizeof msg, "%d singularities in %s; recalculate or use PSD/NSD.\n",
                    nsing, name.c_str());
      throw RInputError(msg);
    }
    if (singG == "pd" && nnpiv > 0) {
      std::snprintf(msg, sizeof msg, "%d negative pivots in %s; recalculate or use PSD/NSD/ND\n",
                    nnpiv, name.c_str());
      throw RInputError(msg);
    }
  } else {
    // This must run before the inversion, since it writes the missing code into the empty rows and
    // supplies their number.
    const int32_t nullsing = zero_rows(buf.data(), n, 0, name);
    int32_t NN = n, nneg = 0, grp = groups, nsing = 0, nnpiv = 0;
    const int32_t unit = 99;
    const double eta = 1e-7;
    // The work pointer skips the augmented triangle of n(2n + 1) values; for n = 3 it points at
    // element 21, and the remaining three values are the work space.
    k7vsmisg_(buf.data(), NN, buf.data() + (2 * static_cast<long long>(n) + 1) * n, iw.data(),
              logdet, nneg, unit, grp, nullsing, eta, nsing, nnpiv);
    // Run for its warnings about pivots left in the result; the count is not used.
    zero_rows(buf.data(), n, 1, name);
    if (singG == "psd" && nneg > 0) {
      std::snprintf(msg, sizeof msg, "%d negative pivots in %s.\n", nneg, name.c_str());
      throw RInputError(msg);
    }
  }
  // Only the first T values are the inverse; the augmented part and the work values are dropped.
  std::copy(buf.begin(), buf.begin() + T, packed.begin());
  return logdet;
}

// The tables being filled, with a check before every write.
struct Tables {
  // Held by reference, so the checks use the current sizes of the vectors; the tables must be
  // sized before the first write.
  FIXED& k;
  // Positions are 0-based here. A failure means that the sizing pass counted less than the filling
  // pass wants to write, so a change to one pass needs the same change in the other.
  void need_a(long long p, long long count, const char* what) const {
    if (p < 0 || count < 0 || p + count > static_cast<long long>(k.ainv.size()))
      throw RInputError(std::string("Internal error: known-matrix value table too small for ") + what);
  }
  void need_l(long long q, long long count, const char* what) const {
    if (q < 0 || count < 0 || q + count > static_cast<long long>(k.llainv.size()))
      throw RInputError(std::string("Internal error: known-matrix integer table too small for ") + what);
  }
  // Fills the words of record r. The first is a count or an order, the second a storage code and
  // the third the 1-based start in ainv. The fourth and fifth depend on the storage code. The
  // callers keep 0-based positions and therefore pass p + 1, or p + 2 where one slot precedes the
  // values.
  void record(int r, int w1, int w2, long long w3, long long w4, int w5, const std::string& src,
              const std::string& trm) const {
    if (r < 0 || r >= k.nainv) throw RInputError("Internal error: too many known-matrix records");
    if (w3 > std::numeric_limits<int>::max() || w4 > std::numeric_limits<int>::max())
      throw RInputError("Known-matrix tables exceed 2147483647 values");
    int* L = &k.locainv[static_cast<std::size_t>(_locainv) * r];
    L[0] = w1;
    L[1] = w2;
    L[2] = static_cast<int>(w3);
    L[3] = static_cast<int>(w4);
    L[4] = w5;
    k.ainv_src[static_cast<std::size_t>(r)] = src;
    k.ainv_trm[static_cast<std::size_t>(r)] = trm;
  }
};

// A nonzero inverse says that the matrix is an inverse already and is stored without inversion.
// singG matters only for matrices inverted here.
struct InfoEntry {
  int inverse = 0;
  std::string singG;
  double logdet = 0.0;
  int groups = 0;
};

InfoEntry read_info(SEXP info, R_xlen_t i) {
  const std::string w = "ginverse element 'info' entry " + std::to_string(i + 1);
  SEXP e = need_list(ielem(info, static_cast<int>(i)), w);
  // The elements inverse and singG must be present. A missing or empty logdet or geneticGroups
  // counts as 0, as does an NA number of groups.
  InfoEntry out;
  out.inverse = first_int(need_elem(e, "inverse", w.c_str()), w + " element 'inverse'");
  auto s = string_values(need_elem(e, "singG", w.c_str()), w + " element 'singG'");
  out.singG = s.empty() ? "" : s[0];
  SEXP ld = elem(e, "logdet");
  out.logdet = ld == R_NilValue || Rf_xlength(ld) == 0 ? 0.0 : first_real(ld, w + " element 'logdet'");
  SEXP gg = elem(e, "geneticGroups");
  out.groups = gg == R_NilValue || Rf_xlength(gg) == 0 ? 0 : first_int_or(gg, 0, w + " element 'geneticGroups'");
  return out;
}

// `Vars` elements of component `which` of the model.terms attribute.
SEXP vars_of(SEXP model_terms, const char* which) {
  if (model_terms == R_NilValue) return R_NilValue;
  // A missing component and a missing Vars both come back as R_NilValue, which the callers take as
  // "no such terms"; only a Vars of the wrong type is an error.
  SEXP c = elem(model_terms, which);
  SEXP v = c == R_NilValue ? R_NilValue : elem(c, "Vars");
  if (v != R_NilValue && TYPEOF(v) != VECSXP)
    throw RInputError(text("model frame attribute 'model.terms': element '%s' element 'Vars' must be a list "
                           "(one element per term), not of type %s",
                           which, Rf_type2char(TYPEOF(v))));
  return v;
}

std::vector<int> struc_of(SEXP v, const char* name, const std::string& what) {
  auto s = int_values(need_elem(v, name, what.c_str()), what + " element '" + name + "'");
  // The callers index this vector up to s[8] without a check of their own.
  if (s.size() < 9) throw RInputError(what + ": element '" + name + "' needs at least 9 values");
  return s;
}

std::string text_of(SEXP x, const std::string& what) {
  auto s = string_values(x, what);
  // An empty vector is refused here because the first element is read next.
  if (s.empty()) throw RInputError(what + " has no value");
  return s[0];
}

// Rows and columns of a coordinate matrix, and its values by columns.
void coords_of(SEXP c, int& rows, int& cols, std::vector<double>& vals, const std::string& what) {
  int nr = 0, nc = 0;
  SEXP dim = Rf_getAttrib(c, R_DimSymbol);
  if (c == R_NilValue || dim == R_NilValue || Rf_xlength(dim) != 2)
    throw RInputError(what + ": coordinates must be a numeric matrix");
  // Columns are points and rows are the coordinates of a point.
  nr = INTEGER(dim)[0];
  nc = INTEGER(dim)[1];
  vals = real_values(c, what + " coordinates");
  // The values run point by point, so the remainder gives the coordinate and the quotient the
  // point. With two rows, k = 5 is coordinate 2 of point 3.
  for (std::size_t k = 0; k < vals.size(); ++k)
    if (!std::isfinite(vals[k]))
      throw RInputError(what + ": coordinate " + std::to_string(k % std::max(nr, 1) + 1) + " of point " +
                        std::to_string(k / std::max(nr, 1) + 1) + " is not a finite number");
  rows = nr;
  cols = nc;
}

// One data column of the model frame as doubles (1-based column number).
std::vector<double> data_column(DATA& rdata, int col, const std::string& what) {
  // Columns are counted from 1 by the callers and from 0 by VECTOR_ELT, hence the range 1..ncol
  // and the subtraction below.
  if (col < 1 || col > rdata.ncol())
    throw RInputError(what + ": data column " + std::to_string(col) + " does not exist");
  return real_values(VECTOR_ELT(rdata.D, col - 1), what);
}

bool own_vars(SEXP v) {
  SEXP f = elem(v, "Fun");
  return f != R_NilValue && TYPEOF(f) == STRSXP && Rf_xlength(f) > 0 &&
         std::strcmp(R_CHAR(STRING_ELT(f, 0)), "own") == 0;
}

}  // namespace

// Works in two passes. The first counts records, values (na) and integers (nl) and reads the known
// matrices; the second writes at the running positions p, q and r. Both go through the sources in
// one order: record weights, family weights, known matrices, own structures, spatial structures,
// nested residual. A new source must be added at the same place in both passes, with equal
// amounts.
void knownStruc(FIXED& known, MODEL& inter, DATA& rdata, SEXP& model_frame, SEXP& ginverse,
                SEXP& Rparam) {
  known.nainv = 0;
  // A value of -1 says that no weights are stored; otherwise this is the 0-based position of the
  // first weight in ainv.
  known.locwts = -1;
  known.nan = 0;
  const std::vector<int> sizes = sectionSize(Rparam);
  const long long N = inter.N_yxz;
  const R_xlen_t nsec = Rf_xlength(Rparam);

  need_list(ginverse, "ginverse");
  SEXP obj = elem(ginverse, "obj");
  SEXP info = elem(ginverse, "info");
  SEXP mef = elem(ginverse, "mef");
  const R_xlen_t nobj = obj == R_NilValue ? 0 : Rf_xlength(need_list(obj, "ginverse element 'obj'"));
  // More entries than matrices are accepted; fewer would leave a matrix without its inverse flag
  // and definiteness.
  if (nobj > 0 && (info == R_NilValue || Rf_xlength(need_list(info, "ginverse element 'info'")) < nobj))
    throw RInputError("ginverse: element 'info' must hold one entry per matrix of 'obj'");
  const auto obj_names = obj == R_NilValue ? std::vector<std::string>() : names_of(obj);
  const auto info_names = info == R_NilValue ? std::vector<std::string>() : names_of(info);
  // The names serve as source labels and decide which matrices are the same, so they cannot be
  // left out.
  if (static_cast<R_xlen_t>(obj_names.size()) < nobj)
    throw RInputError("ginverse: the matrices of 'obj' must be named");
  // A matrix whose info entry has no name gets an empty term label.
  auto info_name = [&](R_xlen_t i) {
    return i < static_cast<R_xlen_t>(info_names.size()) ? info_names[static_cast<std::size_t>(i)] : std::string();
  };
  if (mef != R_NilValue && Rf_xlength(mef) > 0) mefOptions(known, mef);

  SEXP mterms = r_safe([&] { return Rf_getAttrib(model_frame, Rf_install("model.terms")); });
  SEXP mixed = vars_of(mterms, "mixed");
  SEXP resid = vars_of(mterms, "residual");
  SEXP fam = r_safe([&] { return Rf_getAttrib(model_frame, Rf_install("family")); });

  // ---- Sizing pass ----
  long long na = 0, nl = 0;
  int nrec = 0;
  // Weights of a generalised model are not stored as plain record weights; they come from the
  // family block further down.
  const bool weights = rdata.weights() > 0 && !rdata.is_glm();
  SEXP first_sec = nsec > 0 ? VECTOR_ELT(Rparam, 0) : R_NilValue;
  // Element 0 of a section is not a component, so a length of 2 means one component. The first
  // section decides for all of them.
  const bool one_comp = nsec > 0 && Rf_xlength(first_sec) == 2;
  if (weights) {
    ++nrec;
    na += N;
    if (one_comp)
      for (R_xlen_t s = 0; s < nsec; ++s)
        if (is_simple(VECTOR_ELT(Rparam, s), "Rparam section " + std::to_string(s + 1)) == 0) {
          ++nrec;
          // The extra value is a slot in front of the section's weights that stays 0.
          na += sizes[static_cast<std::size_t>(s)] + 1;
        }
  }
  int nfam = 0;
  bool multinomial = false;
  if (fam != R_NilValue && TYPEOF(fam) == VECSXP)
    for (R_xlen_t f = 0; f < Rf_xlength(fam); ++f) {
      // The bounds-checked at() throws if the frame lists more families than the data object has
      // codes for.
      const auto id = rdata.distbn.at(static_cast<std::size_t>(f));
      const auto link = rdata.link_fun.at(static_cast<std::size_t>(f));
      // A record is counted only for a family with a distribution or link code above 1, but the
      // values are counted for all families once there is one.
      if (link > 1 || id > 1) {
        ++nrec;
        ++nfam;
      }
    }
  // The weights of the families are filled for every family once one needs
  // them (two values per record for the multinomial).
  if (nfam > 0) {
    // The first family alone decides whether the multinomial layout is used.
    multinomial = rdata.distbn.at(0) == 9;
    na += multinomial ? 2 * N : static_cast<long long>(Rf_xlength(fam)) * N;
  }

  // Known matrices, read and checked once.
  std::vector<KnownMatrix> mats(static_cast<std::size_t>(nobj));
  std::vector<InfoEntry> infos(static_cast<std::size_t>(nobj));
  std::vector<int> first_of(static_cast<std::size_t>(nobj), -1);  // earlier element of the same name
  for (R_xlen_t i = 0; i < nobj; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    ++nrec;
    // The search stops at the first match, so a third matrix of the same name points to the
    // original and not to another copy. Copies need a record of their own but no values, and they
    // are not read again.
    for (R_xlen_t j = 0; j < i; ++j)
      if (obj_names[static_cast<std::size_t>(j)] == obj_names[ui]) {
        first_of[ui] = static_cast<int>(j);
        break;
      }
    if (first_of[ui] >= 0) continue;
    infos[ui] = read_info(info, i);
    mats[ui] = read_known(VECTOR_ELT(obj, i), obj_names[ui], infos[ui].inverse != 0);
    const KnownMatrix& m = mats[ui];
    const long long n = m.order;
    // One slot for the log-determinant in front of the matrix.
    na += 1;
    // A given inverse in triplets stays sparse: its values, plus n row starts and one column
    // number per value. Everything else takes a full packed triangle, including a relationship
    // matrix given as triplets, because its inverse is stored dense.
    if (infos[ui].inverse != 0 && m.form == KnownMatrix::kTriplets) {
      na += static_cast<long long>(m.values.size());
      nl += static_cast<long long>(m.values.size()) + n;
    } else {
      na += n * (n + 1) / 2;
    }
    // Ends as the largest order among the matrices read.
    known.nan = std::max(known.nan, m.order);
  }

  // User-defined structures, spatial terms and components, nested residual.
  struct Own { SEXP v; int n, np; };
  std::vector<Own> owns;
  for (SEXP vars : {mixed, resid}) {
    if (vars == R_NilValue) continue;
    for (R_xlen_t e = 0; e < Rf_xlength(vars); ++e) {
      SEXP v = VECTOR_ELT(vars, e);
      if (!own_vars(v)) continue;
      auto s = struc_of(v, "Struc", "model.terms: an 'own' term");
      if (s[0] < 1 || s[1] < 0)
        throw RInputError("model.terms: an 'own' term needs a positive order and a parameter count");
      owns.push_back({v, s[0], s[1]});
      ++nrec;
      // Room for s[1] + 1 packed triangles of order s[0]: order 3 with 2 parameters takes 3 * 6 =
      // 18 values. The cast and the 1LL keep the product out of int arithmetic.
      na += (static_cast<long long>(s[1]) + 1) * s[0] * (s[0] + 1LL) / 2;
      nl += 2;
    }
  }
  // Collected once and walked again when filling, so the two passes cannot disagree about which
  // structures count or in what order. src and trm differ only for residual components, where src
  // also carries the section name.
  struct Spatial { SEXP coords; int code; std::string src, trm; int order; };
  std::vector<Spatial> spatial;
  if (mixed != R_NilValue)
    for (R_xlen_t e = 0; e < Rf_xlength(mixed); ++e) {
      SEXP v = VECTOR_ELT(mixed, e);
      auto s = struc_of(v, "Struc", "model.terms: a random term");
      // A third value of 6 selects the structures that bring coordinates.
      if (s[2] != 6) continue;
      const auto fn = text_of(need_elem(v, "FacNam", "model.terms"), "model.terms FacNam");
      spatial.push_back({elem(v, "Coords"), s[5], fn, fn, s[0]});
    }
  const auto sec_names = names_of(Rparam);
  for (R_xlen_t sidx = 0; sidx < nsec; ++sidx) {
    SEXP sec = VECTOR_ELT(Rparam, sidx);
    const auto comp_names = names_of(sec);
    // Starts at 1 because element 0 of a section is not a component.
    for (R_xlen_t c = 1; c < Rf_xlength(sec); ++c) {
      SEXP comp = VECTOR_ELT(sec, c);
      auto s = struc_of(comp, "struc", "Rparam component");
      // A negative ninth value is passed over here; the nested residual below is recognised by a
      // negative value in that same position.
      if (s[2] != 6 || s[8] < 0) continue;
      const auto fn = text_of(need_elem(comp, "facnam", "Rparam component"), "Rparam component facnam");
      const std::string sn = static_cast<std::size_t>(sidx) < sec_names.size() ? sec_names[static_cast<std::size_t>(sidx)] : "";
      spatial.push_back({elem(comp, "coords"), s[5], fn + "|" + sn, fn, s[0]});
    }
  }
  // The coordinates are read here for their checks and dimensions only; the filling pass reads
  // them again.
  for (auto& sp : spatial) {
    int rows = 0, cols = 0;
    std::vector<double> v;
    coords_of(sp.coords, rows, cols, v, "Spatial structure " + sp.trm);
    // One column of coordinates per level of the structure.
    if (cols != sp.order)
      throw RInputError(text("Spatial structure %s: the coordinates give %d points; the structure "
                             "has order %d", sp.trm.c_str(), cols, sp.order));
    ++nrec;
    na += static_cast<long long>(rows) * cols;
    // Six integers are reserved although two are written; the other four stay 0.
    nl += 6;
  }
  // Nested residual.
  bool nested = false, nested_spatial = false;
  SEXP nest_v = R_NilValue, nest_sp = R_NilValue;
  std::vector<int> nest_s;
  // Only the first residual term can be a nested one.
  if (resid != R_NilValue && Rf_xlength(resid) > 0) {
    nest_v = VECTOR_ELT(resid, 0);
    nest_s = struc_of(nest_v, "Struc", "model.terms: the residual term");
    // The two negative values are negated data column numbers, turned back into columns in the
    // filling pass.
    if (nest_s[6] < 0 && nest_s[8] < 0) {
      nested = true;
      ++nrec;
      SEXP call = elem(nest_v, "Call");
      SEXP cmt = call == R_NilValue ? R_NilValue
                                    : r_safe([&] { return Rf_getAttrib(call, Rf_install("model.terms")); });
      SEXP cvars = cmt == R_NilValue ? R_NilValue : elem(cmt, "Vars");
      if (cvars != R_NilValue && TYPEOF(cvars) != VECSXP)
        throw RInputError("model.terms: element 'Vars' of the nested residual's call must be a list");
      if (cvars != R_NilValue && Rf_xlength(cvars) > 0) {
        SEXP v0 = VECTOR_ELT(cvars, 0);
        auto s0 = struc_of(v0, "Struc", "model.terms: the nested residual's call");
        // The nested residual is spatial when the first term inside its call brings coordinates.
        if (s0[2] == 6) {
          nested_spatial = true;
          nest_sp = v0;
        }
      }
      if (nested_spatial) {
        int rows = 0, cols = 0;
        std::vector<double> v;
        coords_of(elem(nest_sp, "Coords"), rows, cols, v, "Nested residual");
        na += static_cast<long long>(rows) * cols;
        // Four leading integers, two for each of the N units and two for each level: 4 + 2N + 2L,
        // with L the number of levels. With N = 5 and L = 3 that is 20.
        nl += 2 * (N + Rf_xlength(elem(nest_v, "Lvls")) + 2);
      } else {
        na += N;
        nl += 2 * N;
      }
    }
  }

  // Positions are kept as int in the records, so the full table lengths, including the spare
  // elements, must fit. The test precedes the allocation.
  if (na + 1 > std::numeric_limits<int>::max() || nl + 3 > std::numeric_limits<int>::max())
    throw RInputError("Known-matrix tables exceed 2147483647 values");
  known.nainv = nrec;
  known.ainv_src.assign(static_cast<std::size_t>(nrec), "");
  known.ainv_trm.assign(static_cast<std::size_t>(nrec), "");
  // With nothing to store the tables still get a few zero elements, so they are never empty, while
  // nainv stays 0.
  if (nrec == 0) {
    known.locainv.assign(_locainv, 0);
    known.ainv.assign(1, 0.0);
    known.llainv.assign(2, 0);
    return;
  }
  known.locainv.assign(static_cast<std::size_t>(_locainv) * nrec, 0);
  // Filled with zeros, and the code below relies on that for slots it reserves without writing.
  // The one extra value is element 0, which is left unused because p starts at 1.
  known.ainv.assign(static_cast<std::size_t>(na + 1), 0.0);
  known.llainv.assign(static_cast<std::size_t>(nl + 3), 0);
  Tables t{known};

  // ---- Filling pass ----
  long long p = 1, q = 0;
  int r = 0;
  if (weights) {
    // With several traits, consecutive units may belong to one record. For ntrt = 2 the units 0,
    // 1, 2, 3 read the weights of records 0, 0, 1, 1.
    const int ntrt = inter.ntrt > 1 && rdata.nlhm() > 1 ? inter.ntrt : 1;
    std::vector<double> w = data_column(rdata, rdata.weights(), "Weights column");
    t.need_a(1, N, "record weights");
    for (long long k = 0; k < N; ++k) {
      const long long rec = k / ntrt;
      if (rec >= static_cast<long long>(w.size()))
        throw RInputError("Weights column has " + std::to_string(w.size()) +
                          " values; the residual sections need " + std::to_string((N + ntrt - 1) / ntrt));
      // A missing weight is a weight of 0: the record carries no information
      // (the model terms have refused NaN and infinite weights already).
      known.ainv[static_cast<std::size_t>(1 + k)] = ISNAN(w[static_cast<std::size_t>(rec)]) ? 0.0 : w[static_cast<std::size_t>(rec)];
    }
    // The third word is 2 because the weights start at element 1 of ainv and the records count
    // from 1.
    t.record(r++, static_cast<int>(N), 8, 2, 0, 0, "weights", "weights");
    known.locwts = 1;
    p = N + 1;
    if (one_comp) {
      // The start of the current section within the N weights; it moves on for sections that are
      // not copied as well.
      long long off = 0;
      for (R_xlen_t s = 0; s < nsec; ++s) {
        const long long size = sizes[static_cast<std::size_t>(s)];
        if (is_simple(VECTOR_ELT(Rparam, s), "Rparam section " + std::to_string(s + 1)) == 0) {
          if (off + size > N) throw RInputError("Residual sections are longer than the weights");
          // With N = 10 and a first section of 4, p is 11: element 11 stays 0, the copy fills 12
          // to 15, the record says 13, and the next free position is 16.
          t.need_a(p + 1, size, "section weights");
          for (long long k = 0; k < size; ++k)
            known.ainv[static_cast<std::size_t>(p + 1 + k)] = known.ainv[static_cast<std::size_t>(1 + off + k)];
          const std::string sn = static_cast<std::size_t>(s) < sec_names.size() ? sec_names[static_cast<std::size_t>(s)] : "";
          t.record(r++, static_cast<int>(size), 8, p + 2, 0, 0, "weights", sn);
          p += size + 1;
        }
        off += size;
      }
    }
  }

  if (nfam > 0) {
    const R_xlen_t K = Rf_xlength(fam);
    std::vector<std::vector<double>> totals;
    // The label names the total column of the first family only, or NULL when that family has
    // none.
    std::string name = "NULL";
    for (R_xlen_t f = 0; f < K; ++f) {
      const std::string fw = "model frame family " + std::to_string(f + 1);
      SEXP tot = elem(VECTOR_ELT(fam, f), "total");
      // No total (NULL, empty, or the empty string): a column of ones.
      const bool none = tot == R_NilValue || Rf_xlength(tot) == 0 ||
                        (TYPEOF(tot) == STRSXP && Rf_xlength(tot) == 1 &&
                         (STRING_ELT(tot, 0) == NA_STRING || CHAR(STRING_ELT(tot, 0))[0] == '\0'));
      if (none) {
        totals.emplace_back(static_cast<std::size_t>(N), 1.0);
      } else {
        const std::string col = text_of(tot, fw + " element 'total'");
        if (f == 0) name = col;
        const auto& cols = rdata.variates;
        if (std::find(cols.begin(), cols.end(), col) == cols.end()) {
          std::string have;
          for (const auto& c : cols) have += (have.empty() ? "" : ", ") + c;
          throw RInputError(text("%s: element 'total' names the column %s, which is not in the data (its "
                                 "columns: %s)",
                                 fw.c_str(), col.c_str(), have.c_str()));
        }
        // The lookup counts columns from 0 and data_column from 1.
        totals.push_back(data_column(rdata, rdata.which(col) + 1, fw + " total column"));
      }
    }
    auto total = [&](std::size_t f, long long k) {
      const auto& v = totals[f];
      // Units beyond the end of the column get a total of 0 instead of reading past it.
      return k < static_cast<long long>(v.size()) ? v[static_cast<std::size_t>(k)] : 0.0;
    };
    if (multinomial) {
      t.need_a(p, 2 * N, "multinomial weights");
      // One pair per residual unit; when the units are the design rows of
      // the records (one per threshold), a record's rows share its total.
      const long long nrec = static_cast<long long>(totals[0].size());
      // With 12 units and 4 records, three units in a row share a total. If the division leaves a
      // remainder, or there are no more units than values, unit k reads value k.
      const long long per = nrec > 0 && N > nrec && N % nrec == 0 ? N / nrec : 1;
      for (long long k = 0; k < N; ++k) {
        known.ainv[static_cast<std::size_t>(p + 2 * k)] = 0.0;
        known.ainv[static_cast<std::size_t>(p + 2 * k + 1)] = total(0, k / per);
      }
      const std::string src = "multinomial weights (" + name + ")";
      // r is not advanced here, because the step after both branches moves it past all the records
      // counted for families.
      t.record(r, static_cast<int>(N), 3, p + 1, 2, inter.thrlevels, src, src);
      known.locwts = static_cast<int>(p);
      p += 2 * N;
    } else {
      t.need_a(p, K * N, "generalised-model weights");
      // The families alternate within a unit: with K = 2, unit 1 has its two values at p + 2 and p
      // + 3.
      for (long long k = 0; k < N; ++k)
        for (R_xlen_t f = 0; f < K; ++f)
          known.ainv[static_cast<std::size_t>(p + k * K + f)] = total(static_cast<std::size_t>(f), k);
      const std::string src = "glm weights (" + name + ")";
      // The count is stored as an int in the record, so the product is tested before it is
      // narrowed.
      if (K * N > std::numeric_limits<int>::max()) throw RInputError("Too many generalised-model weights");
      t.record(r, static_cast<int>(K * N), 8, p + 1, 0, 0, src, src);
      known.locwts = static_cast<int>(p);
      p += K * N;
    }
    r += nfam;  // one record per family is counted; the others stay empty
  }

  for (R_xlen_t i = 0; i < nobj; ++i, ++r) {
    const auto ui = static_cast<std::size_t>(i);
    if (first_of[ui] >= 0) {
      // Same source as an earlier record: a copy of its words.
      int r0 = r - static_cast<int>(i - first_of[ui]);
      for (int w = 0; w < _locainv; ++w)
        known.locainv[static_cast<std::size_t>(_locainv) * r + w] =
            known.locainv[static_cast<std::size_t>(_locainv) * r0 + w];
      known.ainv_src[static_cast<std::size_t>(r)] = obj_names[ui];
      known.ainv_trm[static_cast<std::size_t>(r)] = info_name(i);
      continue;
    }
    KnownMatrix& m = mats[ui];
    const InfoEntry& inf = infos[ui];
    const long long n = m.order;
    t.need_a(p, 1, "log-determinant");
    // The log-determinant as given; for a matrix inverted below, the computed one replaces it.
    known.ainv[static_cast<std::size_t>(p)] = inf.logdet;
    if (inf.inverse != 0 && m.form == KnownMatrix::kTriplets) {
      const long long cnt = static_cast<long long>(m.values.size());
      t.need_a(p + 1, cnt, "sparse inverse");
      t.need_l(q, n + cnt, "sparse inverse");
      std::copy(m.values.begin(), m.values.end(), known.ainv.begin() + p + 1);
      // Row starts: the number of triplets before each row.
      long long k = 0;
      // For rows 1, 2, 2, 3 the starts are 0, 1 and 3, followed by the column numbers.
      // check_triplets has made sure that the rows are sorted and none is missing, so k ends at
      // cnt.
      for (long long row = 1; row <= n; ++row) {
        known.llainv[static_cast<std::size_t>(q + row - 1)] = static_cast<int>(k);
        while (k < cnt && m.row[static_cast<std::size_t>(k)] == row) ++k;
      }
      for (long long j = 0; j < cnt; ++j)
        known.llainv[static_cast<std::size_t>(q + n + j)] = m.col[static_cast<std::size_t>(j)];
      // The third word points past the log-determinant to the first value, the fourth to the row
      // starts.
      t.record(r, static_cast<int>(n), 7, p + 2, q + 1, inf.groups, obj_names[ui], info_name(i));
      p += 1 + cnt;
      q += n + cnt;
      continue;
    }
    const long long T = n * (n + 1) / 2;
    long long w4 = 0;
    if (inf.inverse == 0) {
      std::vector<double> packed;
      if (m.form == KnownMatrix::kTriplets) {
        // Elements without a triplet are zeros. Triplet (3, 1) goes to 3 * 2 / 2 + 1 - 1 = 3.
        packed.assign(static_cast<std::size_t>(T), 0.0);
        for (std::size_t k = 0; k < m.values.size(); ++k) {
          const long long a = m.row[k], b = m.col[k];
          packed[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)] = m.values[k];
        }
      } else {
        packed.swap(m.values);
      }
      known.ainv[static_cast<std::size_t>(p)] =
          invert_relationship(packed, m.order, inf.singG, inf.groups, obj_names[ui]);
      m.values.swap(packed);
      // The 1-based position of the log-determinant slot, set only for a matrix inverted here; a
      // given inverse leaves the word at 0.
      w4 = p + 1;
    }
    t.need_a(p + 1, T, "dense known matrix");
    // At this point m.values holds an inverse in packed form, whether it was given or has just
    // been computed.
    std::copy(m.values.begin(), m.values.begin() + T, known.ainv.begin() + p + 1);
    t.record(r, static_cast<int>(n), 9, p + 2, w4, 0, obj_names[ui], info_name(i));
    // The swap releases the memory of this matrix now, before the next one is inverted; clear()
    // would keep it allocated.
    std::vector<double>().swap(m.values);
    p += 1 + T;
  }

  for (const Own& o : owns) {
    SEXP call = elem(o.v, "Call");
    // The source label comes from the attribute OWN of the term's call; a term without it cannot
    // be used here.
    SEXP own = call == R_NilValue ? R_NilValue : r_safe([&] { return Rf_getAttrib(call, Rf_install("OWN")); });
    if (own == R_NilValue || TYPEOF(own) != STRSXP || Rf_xlength(own) < 1)
      throw RInputError("Nested 'own' not allowed; missing call attribute 'OWN'\n");
    const std::string src = R_CHAR(STRING_ELT(own, 0));
    const std::string trm = text_of(need_elem(o.v, "FacNam", "model.terms"), "model.terms FacNam");
    t.need_l(q, 2, "user-defined structure");
    known.llainv[static_cast<std::size_t>(q)] = 0;
    known.llainv[static_cast<std::size_t>(q + 1)] = 0;
    t.record(r++, o.n, 7000, p + 1, q + 1, 0, src, trm);
    q += 2;
    // The triangles are only reserved: nothing is written into them here, and they stay 0.
    p += (static_cast<long long>(o.np) + 1) * o.n * (o.n + 1LL) / 2;
  }

  // Writes at the current p and q but does not move them, since the two callers reserve different
  // amounts behind the coordinates. The dimensions go back through rows and cols for that purpose.
  auto put_coords = [&](SEXP coords, int code, const std::string& what, int& rows, int& cols) {
    std::vector<double> v;
    coords_of(coords, rows, cols, v, what);
    t.need_a(p, static_cast<long long>(v.size()), "coordinates");
    std::copy(v.begin(), v.end(), known.ainv.begin() + p);
    t.need_l(q, 2, "coordinates");
    known.llainv[static_cast<std::size_t>(q)] = code;
    known.llainv[static_cast<std::size_t>(q + 1)] = rows;
  };
  for (const Spatial& sp : spatial) {
    int rows = 0, cols = 0;
    // The start positions are kept for the record.
    const long long p0 = p, q0 = q;
    put_coords(sp.coords, sp.code, "Spatial structure " + sp.trm, rows, cols);
    // The first word is the number of points, which the sizing pass has matched with the order of
    // the structure.
    t.record(r++, cols, 6000, p0 + 1, q0 + 1, 1, sp.src, sp.trm);
    q += 6;
    p += static_cast<long long>(rows) * cols;
  }

  if (nested) {
    const int c = -nest_s[8], v = -nest_s[6];
    // The loops below fetch a data record for each of the N units, so there must be at least as
    // many records.
    if (N > rdata.nrow())
      throw RInputError("Nested residual: more residual units than data records");
    if (c < 1 || c > rdata.ncol())
      throw RInputError("Nested residual: data column " + std::to_string(c) + " does not exist");
    // Buffer for one whole data record, overwritten at each step.
    std::vector<double> rec(static_cast<std::size_t>(rdata.ncol()));
    auto pairs = [&](long long at) {
      t.need_l(at, 2 * N, "nested residual");
      int prev_g = 0, prev_f = 0;
      for (long long k = 0; k < N; ++k) {
        rdata.record(static_cast<int>(k), rec.data());
        const int g = static_cast<int>(rec[static_cast<std::size_t>(c - 1)]);
        // The second number of a pair is the 1-based unit at which the current run of equal codes
        // began. Codes 4, 4, 7, 7, 7 give (4, 1), (4, 1), (7, 3), (7, 3), (7, 3). Only neighbours
        // are compared, so a code that returns later starts a new run.
        const int f = k > 0 && g == prev_g ? prev_f : static_cast<int>(k + 1);
        known.llainv[static_cast<std::size_t>(at + 2 * k)] = g;
        known.llainv[static_cast<std::size_t>(at + 2 * k + 1)] = f;
        prev_g = g;
        prev_f = f;
      }
    };
    if (nested_spatial) {
      auto s0 = struc_of(nest_sp, "Struc", "model.terms: the nested residual's call");
      const auto fn = text_of(need_elem(nest_sp, "FacNam", "model.terms"), "model.terms FacNam");
      int rows = 0, cols = 0;
      const long long p0 = p, q0 = q;
      put_coords(elem(nest_sp, "Coords"), s0[5], "Nested residual", rows, cols);
      // put_coords has filled the first two of these four integers and left q in place; the pairs
      // follow from q + 4.
      t.need_l(q, 4, "nested residual");
      known.llainv[static_cast<std::size_t>(q + 2)] = c;
      known.llainv[static_cast<std::size_t>(q + 3)] = static_cast<int>(Rf_xlength(elem(nest_v, "Lvls")));
      pairs(q + 4);
      // The last word is the 1-based start of the two integers per level, right behind the pairs.
      // With q0 = 0 and N = 5 the pairs fill 4 to 13 and the word is 15, meaning element 14. Those
      // integers stay 0 here.
      t.record(r++, cols, 6000, p0 + 1, q0 + 1, static_cast<int>(q0 + 2 * N + 5), fn, fn);
      p += static_cast<long long>(rows) * cols;
      q += 2 * (N + Rf_xlength(elem(nest_v, "Lvls")) + 2);
    } else {
      // Tested only in this branch, because the spatial form takes its values from the coordinates
      // and not from column v.
      if (v < 1 || v > rdata.ncol())
        throw RInputError("Nested residual: data column " + std::to_string(v) + " does not exist");
      const auto fn = text_of(need_elem(nest_v, "FacNam", "model.terms"), "model.terms FacNam");
      t.need_a(p, N, "nested residual");
      for (long long k = 0; k < N; ++k) {
        rdata.record(static_cast<int>(k), rec.data());
        // Without coordinates the stored value of a unit is its entry in data column v.
        known.ainv[static_cast<std::size_t>(p + k)] = rec[static_cast<std::size_t>(v - 1)];
      }
      pairs(q);
      t.record(r++, static_cast<int>(N), 10, p + 1, q + 1, 0, fn, fn);
      p += N;
      q += 2 * N;
    }
  }
}

}  // namespace tamzel_r

// Known matrices of a fit into the engine's tables: the record weights, the
// weights of generalised-model families, the user's relationship matrices or
// their inverses, the blocks of user-defined structures, the coordinates of
// spatial structures and the columns of a nested residual.  Every matrix is
// read and checked before anything is written; every write into the tables is
// checked against the sizes counted in the sizing pass.  Here: the driver and
// the user's matrices (reading, checking, inverting, storing); the other
// known matrices are in known_structures_tables.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "boundary/boundary.h"
#include "services/services.h"
#include "setup/known_structures_detail.h"

namespace tamzel_r {

namespace {

// Rounded row number of a triplet; NA and non-finite values are rejected.
long long rounded(double v, const std::string& name, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) > 2147483647.0)
    throw RInputError("Known matrix " + name + ": " + what + " index is missing or not finite");
  return std::llround(v);
}

// Order of a packed triangle of `len` values; -1 when len is not triangular.
long long packed_order(R_xlen_t len) {
  auto n = static_cast<long long>((std::sqrt(8.0 * static_cast<double>(len) + 1.0) - 1.0) / 2.0);
  while (n * (n + 1) / 2 > len) --n;
  while ((n + 1) * (n + 2) / 2 <= len) ++n;
  return n * (n + 1) / 2 == len ? n : -1;
}

// Order of a matrix given as the relationship matrix: the length of its
// rowNames attribute when present, else the dimension or the packed order.
int rownames_length(SEXP obj) {
  SEXP rn = r_safe([&] { return Rf_getAttrib(obj, Rf_install("rowNames")); });
  return rn == R_NilValue ? 0 : static_cast<int>(Rf_xlength(rn));
}

// Checks the triplets: rows ascending, within a row columns strictly
// ascending, 1 <= column <= row <= n.  With `diag_last` every row must end
// with its diagonal element (the layout the engine reads for a sparse inverse).
void check_triplets(const KnownMatrix& m, bool diag_last) {
  const std::size_t t = m.row.size();
  for (std::size_t k = 0; k < t; ++k) {
    const int r = m.row[k], c = m.col[k];
    if (r < 1 || r > m.order || c < 1 || c > r) {
      char buf[600];
      std::snprintf(buf, sizeof buf,
                    "Known matrix %s: triplet %lld (row %d, column %d) is outside the lower "
                    "triangle of order %d.\n",
                    m.name.c_str(), static_cast<long long>(k + 1), r, c, m.order);
      throw RInputError(buf);
    }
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
      m.order = 1;
      for (std::size_t k = 1; k < m.row.size(); ++k)
        if (m.row[k] != m.row[k - 1]) ++m.order;
    } else if (last_row) {
      m.order = m.row.back();
    } else {
      m.order = rownames_length(obj);
      if (m.order == 0)
        throw RInputError("Known matrix " + name +
                          ": a relationship matrix given as triplets must carry the attribute "
                          "rowNames.\n");
    }
    check_triplets(m, inverse);
    return m;
  }
  if (is_dense(obj)) {
    m.form = KnownMatrix::kDense;
    SEXP dim = Rf_getAttrib(obj, R_DimSymbol);
    const int n = INTEGER(dim)[0];
    const int rn = rownames_length(obj);
    if (!inverse && rn != 0 && rn != n)
      throw RInputError("Known matrix " + name + ": rowNames has " + std::to_string(rn) +
                        " names for a matrix of order " + std::to_string(n));
    std::vector<double> a = real_values(obj, "Known matrix " + name);
    // Only one triangle is read, but a value that is not a number anywhere
    // in the matrix shows that it is not the matrix meant.
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!std::isfinite(a[k]))
        throw RInputError(text("Known matrix %s holds missing or infinite values.\nIts element (%lld, %lld) "
                               "is %s; every element of a square matrix must be finite",
                               name.c_str(), static_cast<long long>(k % static_cast<std::size_t>(n)) + 1,
                               static_cast<long long>(k / static_cast<std::size_t>(n)) + 1,
                               shown(a[k]).c_str()));
    m.order = n;
    m.values.resize(static_cast<std::size_t>(n) * (n + 1) / 2);
    // Upper triangle by columns: column j, rows 1..j, becomes packed row j.
    std::size_t p = 0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i <= j; ++i)
        m.values[p++] = a[static_cast<std::size_t>(j) * n + i];
    return m;
  }
  if (is_vector(obj)) {
    m.form = KnownMatrix::kPacked;
    m.values = real_values(obj, "Known matrix " + name);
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
  auto at = [&](long long i, long long j) -> double& { return a[i * (i - 1) / 2 + j - 1]; };
  int count = 0;
  char buf[600];
  for (int i = 1; i <= n; ++i) {
    double& d = at(i, i);
    if (d > 0.0) continue;
    if (inverse == 0 && d == 0.0) {
      int col = 0;
      for (int j = 1; j < i && col == 0; ++j)
        if (at(i, j) != 0.0) col = j;
      for (int k = i + 1; k <= n && col == 0; ++k)
        if (at(k, i) != 0.0) col = k;
      if (col != 0) {
        std::snprintf(buf, sizeof buf, "%s: Zero pivot in row %d; non-zero element in column %d\n",
                      name.c_str(), i, col);
        r_warning(buf);
      } else {
        std::snprintf(buf, sizeof buf, "%s: Zero pivot in row %d.\n", name.c_str(), i);
        r_warning(buf);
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
  const long long T = static_cast<long long>(n) * (n + 1) / 2;
  // Room for the augmented matrix of order 2n and n work values: 2n(n+1).
  const long long room = 2LL * n * (n + 1);
  if (room > std::numeric_limits<int32_t>::max())
    throw RInputError("Known matrix " + name + " of order " + std::to_string(n) +
                      " is too large to be inverted here; give its inverse.");
  std::vector<double> buf(static_cast<std::size_t>(room), 0.0);
  std::vector<int32_t> iw(2 * static_cast<std::size_t>(n) + 1, 0);
  std::copy(packed.begin(), packed.end(), buf.begin());
  double logdet = 0.0;
  char msg[700];
  if (singG == "pd" || singG == "nd") {
    int32_t nsing = 0, nnpiv = 0;
    const int32_t ioff = 0, iwoff = static_cast<int32_t>(T), nn = n;
    k7vsmige_(buf.data(), ioff, iwoff, logdet, iw.data(), nsing, nn, nnpiv);
    if (nsing + nnpiv > 0) {
      std::snprintf(msg, sizeof msg, "%d singularities, %d negative pivots in %s.\n", nsing,
                    nnpiv, name.c_str());
      r_warning(msg);
    }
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
    const int32_t nullsing = zero_rows(buf.data(), n, 0, name);
    int32_t NN = n, nneg = 0, grp = groups, nsing = 0, nnpiv = 0;
    const int32_t unit = 99;
    const double eta = 1e-7;
    k7vsmisg_(buf.data(), NN, buf.data() + (2 * static_cast<long long>(n) + 1) * n, iw.data(),
              logdet, nneg, unit, grp, nullsing, eta, nsing, nnpiv);
    zero_rows(buf.data(), n, 1, name);
    if (singG == "psd" && nneg > 0) {
      std::snprintf(msg, sizeof msg, "%d negative pivots in %s.\n", nneg, name.c_str());
      throw RInputError(msg);
    }
  }
  std::copy(buf.begin(), buf.begin() + T, packed.begin());
  return logdet;
}

InfoEntry read_info(SEXP info, R_xlen_t i) {
  const std::string w = "ginverse element 'info' entry " + std::to_string(i + 1);
  SEXP e = need_list(ielem(info, static_cast<int>(i)), w);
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

// The name of the info entry of element i ("" when unnamed).
std::string info_name(const KnownState& s, R_xlen_t i) {
  return i < static_cast<R_xlen_t>(s.info_names.size()) ? s.info_names[static_cast<std::size_t>(i)] : std::string();
}

// Element i repeats the source of an earlier element: a copy of its record.
void copy_record(KnownState& s, R_xlen_t i) {
  FIXED& known = s.known;
  const auto ui = static_cast<std::size_t>(i);
  const int r = s.r;
  int r0 = r - static_cast<int>(i - s.first_of[ui]);
  for (int w = 0; w < _locainv; ++w)
    known.locainv[static_cast<std::size_t>(_locainv) * r + w] =
        known.locainv[static_cast<std::size_t>(_locainv) * r0 + w];
  known.ainv_src[static_cast<std::size_t>(r)] = s.obj_names[ui];
  known.ainv_trm[static_cast<std::size_t>(r)] = info_name(s, i);
}

// A given inverse as triplets: the values, the row starts (the number of
// triplets before each row) and the column indices.
void store_sparse_inverse(KnownState& s, R_xlen_t i) {
  FIXED& known = s.known;
  const auto ui = static_cast<std::size_t>(i);
  const KnownMatrix& m = s.mats[ui];
  long long& p = s.p;
  long long& q = s.q;
  const long long n = m.order;
  const long long cnt = static_cast<long long>(m.values.size());
  s.t.need_a(p + 1, cnt, "sparse inverse");
  s.t.need_l(q, n + cnt, "sparse inverse");
  std::copy(m.values.begin(), m.values.end(), known.ainv.begin() + p + 1);
  long long k = 0;
  for (long long row = 1; row <= n; ++row) {
    known.llainv[static_cast<std::size_t>(q + row - 1)] = static_cast<int>(k);
    while (k < cnt && m.row[static_cast<std::size_t>(k)] == row) ++k;
  }
  for (long long j = 0; j < cnt; ++j)
    known.llainv[static_cast<std::size_t>(q + n + j)] = m.col[static_cast<std::size_t>(j)];
  s.t.record(s.r, static_cast<int>(n), code(Storage::Sparse), p + 2, q + 1, s.infos[ui].groups,
             s.obj_names[ui], info_name(s, i));
  p += 1 + cnt;
  q += n + cnt;
}

// A relationship matrix as a packed lower triangle, inverted as its stated
// definiteness allows; the log-determinant goes to value p.
void invert_known_matrix(KnownState& s, R_xlen_t i) {
  const auto ui = static_cast<std::size_t>(i);
  KnownMatrix& m = s.mats[ui];
  const InfoEntry& inf = s.infos[ui];
  const long long n = m.order;
  const long long T = n * (n + 1) / 2;
  std::vector<double> packed;
  if (m.form == KnownMatrix::kTriplets) {
    packed.assign(static_cast<std::size_t>(T), 0.0);
    for (std::size_t k = 0; k < m.values.size(); ++k) {
      const long long a = m.row[k], b = m.col[k];
      packed[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)] = m.values[k];
    }
  } else {
    packed.swap(m.values);
  }
  s.known.ainv[static_cast<std::size_t>(s.p)] =
      invert_relationship(packed, m.order, inf.singG, inf.groups, s.obj_names[ui]);
  m.values.swap(packed);
}

// A dense inverse, given or computed here: the packed lower triangle.
void store_dense_inverse(KnownState& s, R_xlen_t i, long long w4) {
  const auto ui = static_cast<std::size_t>(i);
  KnownMatrix& m = s.mats[ui];
  long long& p = s.p;
  const long long n = m.order;
  const long long T = n * (n + 1) / 2;
  s.t.need_a(p + 1, T, "dense known matrix");
  std::copy(m.values.begin(), m.values.begin() + T, s.known.ainv.begin() + p + 1);
  s.t.record(s.r, static_cast<int>(n), code(Storage::Dense), p + 2, w4, 0, s.obj_names[ui],
             info_name(s, i));
  std::vector<double>().swap(m.values);
  p += 1 + T;
}

// A given inverse declared positive definite has a positive diagonal (every
// row of a triplet inverse ends with its diagonal element): an element of 0
// or below shows at no cost that the matrix is not what it is declared to be.
// The rows of genetic groups come first and are left alone: an empty group's
// row holds 0 on its diagonal.
void check_declared_positive_diagonal(const KnownMatrix& m, const InfoEntry& info, SEXP obj) {
  if (info.inverse == 0 || info.singG != "pd") return;
  const long long groups = std::max(info.groups, 0);
  auto stop = [&](long long row, double d) {
    SEXP rn = r_safe([&] { return Rf_getAttrib(obj, Rf_install("rowNames")); });
    std::string level;
    if (TYPEOF(rn) == STRSXP && row <= Rf_xlength(rn) && STRING_ELT(rn, row - 1) != NA_STRING)
      level = std::string(" (") + R_CHAR(STRING_ELT(rn, row - 1)) + ")";
    throw RInputError(text("Known matrix %s is given as an inverse declared positive definite (singG "
                           "\"pd\"), but its diagonal element of row %lld%s is %g: the diagonal of a "
                           "positive definite matrix is positive; recalculate the inverse",
                           m.name.c_str(), row, level.c_str(), d));
  };
  if (m.form == KnownMatrix::kTriplets) {
    for (std::size_t k = 0; k < m.values.size(); ++k)
      if ((k + 1 == m.values.size() || m.row[k + 1] != m.row[k]) && m.row[k] > groups &&
          !(m.values[k] > 0.0))
        stop(m.row[k], m.values[k]);
    return;
  }
  for (long long r = groups + 1; r <= m.order; ++r) {
    const double d = m.values[static_cast<std::size_t>(r * (r + 1) / 2 - 1)];
    if (!(d > 0.0)) stop(r, d);
  }
}

}  // namespace

// The matrices of obj in order, each read and checked once (an element that
// repeats an earlier name takes no space); the largest order goes to nan.
void read_known_matrices(KnownState& s) {
  const R_xlen_t nobj = s.nobj;
  s.mats.assign(static_cast<std::size_t>(nobj), KnownMatrix());
  s.infos.assign(static_cast<std::size_t>(nobj), InfoEntry());
  s.first_of.assign(static_cast<std::size_t>(nobj), -1);
  for (R_xlen_t i = 0; i < nobj; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    ++s.nrec;
    for (R_xlen_t j = 0; j < i; ++j)
      if (s.obj_names[static_cast<std::size_t>(j)] == s.obj_names[ui]) {
        s.first_of[ui] = static_cast<int>(j);
        break;
      }
    if (s.first_of[ui] >= 0) continue;
    s.infos[ui] = read_info(s.info, i);
    s.mats[ui] = read_known(VECTOR_ELT(s.obj, i), s.obj_names[ui], s.infos[ui].inverse != 0);
    const KnownMatrix& m = s.mats[ui];
    check_declared_positive_diagonal(m, s.infos[ui], VECTOR_ELT(s.obj, i));
    const long long n = m.order;
    s.na += 1;
    if (s.infos[ui].inverse != 0 && m.form == KnownMatrix::kTriplets) {
      s.na += static_cast<long long>(m.values.size());
      s.nl += static_cast<long long>(m.values.size()) + n;
    } else {
      s.na += n * (n + 1) / 2;
    }
    s.known.nan = std::max(s.known.nan, m.order);
  }
}

// One record per element of obj: a copy for a repeated name, else the
// log-determinant word and the sparse or dense inverse.
void fill_known_matrices(KnownState& s) {
  for (R_xlen_t i = 0; i < s.nobj; ++i, ++s.r) {
    const auto ui = static_cast<std::size_t>(i);
    if (s.first_of[ui] >= 0) {
      copy_record(s, i);
      continue;
    }
    const InfoEntry& inf = s.infos[ui];
    s.t.need_a(s.p, 1, "log-determinant");
    s.known.ainv[static_cast<std::size_t>(s.p)] = inf.logdet;
    if (inf.inverse != 0 && s.mats[ui].form == KnownMatrix::kTriplets) {
      store_sparse_inverse(s, i);
      continue;
    }
    long long w4 = 0;
    if (inf.inverse == 0) {
      invert_known_matrix(s, i);
      w4 = s.p + 1;
    }
    store_dense_inverse(s, i, w4);
  }
}

void knownStruc(FIXED& known, MODEL& inter, DATA& rdata, SEXP& model_frame, SEXP& ginverse,
                SEXP& Rparam) {
  known.nainv = 0;
  place_record_weights(known, AinvOffset{});
  known.nan = 0;
  KnownState s(known, inter, rdata, Rparam);
  s.sizes = sectionSize(Rparam);
  s.N = inter.N_yxz;
  s.nsec = Rf_xlength(Rparam);
  read_known_inputs(s, model_frame, ginverse);

  // Sizing pass.
  size_record_weights(s);
  size_family_weights(s);
  read_known_matrices(s);
  size_own_structures(s);
  size_spatial_structures(s);
  size_nested_residual(s);
  if (!allocate_known_tables(s)) return;

  // Filling pass.
  fill_record_weights(s);
  fill_family_weights(s);
  fill_known_matrices(s);
  fill_own_structures(s);
  fill_spatial_structures(s);
  fill_nested_residual(s);
}

}  // namespace tamzel_r

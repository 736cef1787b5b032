// Tables of the terms whose columns are functions of a covariate: design
// points of the covariate, cubic smoothing-spline bases, orthogonal and
// Legendre polynomials, factor-type tables; their lookup per record; the
// two-dimensional bisquare basis.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "equations/design_sink.h"
#include "equations/equations.h"
#include "hooks.h"
#include "services/services.h"

BisquareGrid bisqucom_;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A text argument of fixed width without its trailing blanks.
std::string trimmed(const char* text, int len) {
  std::string s(text, static_cast<std::size_t>(std::max(len, 0)));
  const auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Design points of one covariate: their values, whether data fell on them,
// and every record's point (0 = none).
struct Points {
  std::vector<double> value;       // nwv values per point
  std::vector<char> has_data;
  std::vector<int32_t> of_record;  // by record, 1-based records at [r-1]
};

// One coordinate: groups of close data values and, between them, points
// spaced h apart; user points replace the regular candidates.  False when
// more than `cap` points would be placed.
bool place_points(const std::vector<double>& val, const std::vector<char>& present, double lo,
                  double h, double tol, const std::vector<double>& user, bool own_list,
                  std::size_t cap, Points& pts) {
  const int32_t n = static_cast<int32_t>(val.size());
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  if (n > 0) sortd1_(n, val.data(), order.data());
  std::vector<int32_t> sorted;
  for (int32_t r : order)
    if (present[static_cast<std::size_t>(r - 1)]) sorted.push_back(r);

  std::size_t next = 0, ui = 0;
  bool first = true;
  double c = 0.0;
  while (next < sorted.size()) {
    const double v = val[static_cast<std::size_t>(sorted[next] - 1)];
    double cand;
    if (first) {
      cand = lo;
    } else {
      double reg = c + 1e-10 + h;
      if (std::isfinite(h) && v >= reg - h / 4 && v < reg + h / 4) reg = v;
      if (!(reg > c)) reg = v;  // a step lost in rounding: go on at the next value
      while (ui < user.size() && user[ui] <= c) ++ui;
      cand = ui < user.size() ? (own_list ? std::min(user[ui], reg) : user[ui]) : reg;
    }
    first = false;
    if (v <= cand) {
      const double lim = v + 1.95 * tol;
      const int32_t point = static_cast<int32_t>(pts.value.size()) + 1;
      double sum = 0.0;
      int64_t count = 0;
      while (next < sorted.size() && val[static_cast<std::size_t>(sorted[next] - 1)] <= lim) {
        sum += val[static_cast<std::size_t>(sorted[next] - 1)];
        pts.of_record[static_cast<std::size_t>(sorted[next] - 1)] = point;
        ++count;
        ++next;
      }
      c = sum / static_cast<double>(count);
      pts.value.push_back(c);
      pts.has_data.push_back(1);
    } else {
      c = cand;
      pts.value.push_back(c);
      pts.has_data.push_back(0);
    }
    if (pts.value.size() > cap) return false;
  }
  while (ui < user.size() && user[ui] <= c) ++ui;
  for (; ui < user.size(); ++ui) {
    if (static_cast<float>(user[ui] - c) > 0.001f) {
      c = user[ui];
      pts.value.push_back(c);
      pts.has_data.push_back(0);
    }
  }
  return pts.value.size() <= cap;
}

// Two coordinates: every group of records whose coordinates lie within
// 1.95 tol of the group's first (in the order by y, then x) is one point.
void place_pairs(const std::vector<double>& xy, const std::vector<char>& present, double tol,
                 Points& pts) {
  const int32_t n = static_cast<int32_t>(present.size());
  std::vector<int32_t> order(static_cast<std::size_t>(n));
  if (n > 0) sortd2_(n, xy.data(), order.data());
  std::vector<int32_t> done(static_cast<std::size_t>(n), 0);
  for (std::size_t a = 0; a < order.size(); ++a) {
    const int32_t r = order[a];
    if (!present[static_cast<std::size_t>(r - 1)] || pts.of_record[static_cast<std::size_t>(r - 1)])
      continue;
    const double x0 = xy[2 * static_cast<std::size_t>(r - 1)];
    const double y0 = xy[2 * static_cast<std::size_t>(r - 1) + 1];
    const int32_t point = static_cast<int32_t>(pts.has_data.size()) + 1;
    double sx = 0, sy = 0;
    int64_t count = 0;
    for (std::size_t b = a; b < order.size(); ++b) {
      const int32_t q = order[b];
      const double xq = xy[2 * static_cast<std::size_t>(q - 1)];
      const double yq = xy[2 * static_cast<std::size_t>(q - 1) + 1];
      if (yq > y0 + 1.95 * tol) break;
      if (!present[static_cast<std::size_t>(q - 1)] || pts.of_record[static_cast<std::size_t>(q - 1)])
        continue;
      if (std::fabs(xq - x0) > 1.95 * tol) continue;
      pts.of_record[static_cast<std::size_t>(q - 1)] = point;
      sx += xq;
      sy += yq;
      ++count;
    }
    pts.value.push_back(sx / static_cast<double>(count));
    pts.value.push_back(sy / static_cast<double>(count));
    pts.has_data.push_back(1);
  }
}

// Cubic smoothing-spline basis at the knots t (scaled coordinate, spacings
// h): Z = Q (Q'Q)^-1 L, K rows of K - 2 values, and the rows G of second
// derivatives (G(1) = G(K) = 0, G(2..K-1) the rows of (L')^-1).  False when
// Q'Q cannot be inverted.
bool spline_basis(const std::vector<double>& h, std::vector<double>& Z, std::vector<double>& G) {
  const int64_t K = static_cast<int64_t>(h.size()) + 1, n = K - 2;
  auto Q = [&](int64_t i, int64_t j) -> double {  // 1-based, K x n band
    if (i == j) return 1.0 / h[static_cast<std::size_t>(j - 1)];
    if (i == j + 1) return -1.0 / h[static_cast<std::size_t>(j - 1)] - 1.0 / h[static_cast<std::size_t>(j)];
    if (i == j + 2) return 1.0 / h[static_cast<std::size_t>(j)];
    return 0.0;
  };
  // Cholesky factor of R: diagonal d(j), subdiagonal l(j) = L(j + 1, j).
  std::vector<double> d(static_cast<std::size_t>(n) + 1), l(static_cast<std::size_t>(n) + 1, 0.0);
  double lprev = 0.0;
  for (int64_t j = 1; j <= n; ++j) {
    const double r = (h[static_cast<std::size_t>(j - 1)] + h[static_cast<std::size_t>(j)]) / 3.0;
    d[static_cast<std::size_t>(j)] = std::sqrt(r - lprev * lprev);
    l[static_cast<std::size_t>(j)] = j < n ? (h[static_cast<std::size_t>(j)] / 6.0) / d[static_cast<std::size_t>(j)] : 0.0;
    lprev = l[static_cast<std::size_t>(j)];
  }
  // Q'Q packed, inverted in place.
  std::vector<double> A(static_cast<std::size_t>(n * (n + 1) / 2 + 2 * n + n * n + 2), 0.0);
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = std::max<int64_t>(1, i - 2); j <= i; ++j) {
      double s = 0.0;
      for (int64_t k = i; k <= std::min(K, j + 2); ++k) s += Q(k, i) * Q(k, j);
      A[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)] = s;
    }
  std::vector<int32_t> iperm(static_cast<std::size_t>(n)), iperm2(static_cast<std::size_t>(n));
  int32_t mode = 0, order = static_cast<int32_t>(n), nneg = 0;
  const int32_t ioff = 0, iwoff = static_cast<int32_t>(n * (n + 1) / 2);
  double logdet = 0.0;
  k7vsmi_(A.data(), ioff, iwoff, logdet, iperm.data(), iperm2.data(), mode, order, nneg);
  if (mode != 0 || order != n) return false;
  auto W = [&](int64_t i, int64_t j) {
    return i >= j ? A[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]
                  : A[static_cast<std::size_t>(j * (j - 1) / 2 + i - 1)];
  };
  // QW = Q (Q'Q)^-1, then Z = QW L.
  std::vector<double> QW(static_cast<std::size_t>(K * n), 0.0);
  for (int64_t i = 1; i <= K; ++i)
    for (int64_t c = 1; c <= n; ++c) {
      double s = 0.0;
      for (int64_t j = std::max<int64_t>(1, i - 2); j <= std::min(n, i); ++j) s += Q(i, j) * W(j, c);
      QW[static_cast<std::size_t>((i - 1) * n + c - 1)] = s;
    }
  Z.assign(static_cast<std::size_t>(K * n), 0.0);
  for (int64_t i = 1; i <= K; ++i)
    for (int64_t c = 1; c <= n; ++c) {
      double s = QW[static_cast<std::size_t>((i - 1) * n + c - 1)] * d[static_cast<std::size_t>(c)];
      if (c < n) s += QW[static_cast<std::size_t>((i - 1) * n + c)] * l[static_cast<std::size_t>(c)];
      Z[static_cast<std::size_t>((i - 1) * n + c - 1)] = s;
    }
  // M = L^-1 by forward recurrence; G(i + 1, c) = M(c, i).
  std::vector<double> M(static_cast<std::size_t>(n * n), 0.0);
  for (int64_t j = 1; j <= n; ++j) {
    M[static_cast<std::size_t>((j - 1) * n + j - 1)] = 1.0 / d[static_cast<std::size_t>(j)];
    for (int64_t k = j; k < n; ++k)
      M[static_cast<std::size_t>(k * n + j - 1)] = -M[static_cast<std::size_t>((k - 1) * n + j - 1)] *
                                                   l[static_cast<std::size_t>(k)] / d[static_cast<std::size_t>(k + 1)];
  }
  G.assign(static_cast<std::size_t>(K * n), 0.0);
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t c = 1; c <= n; ++c)
      G[static_cast<std::size_t>(i * n + c - 1)] = M[static_cast<std::size_t>((c - 1) * n + i - 1)];
  return true;
}

// Row of the spline table at u: the natural cubic spline through the basis
// rows at the knots t, straight beyond the end knots.
void spline_row(double u, const std::vector<double>& t, const std::vector<double>& Z,
                const std::vector<double>& G, int64_t n, double* out) {
  const int64_t K = static_cast<int64_t>(t.size());
  auto z = [&](int64_t j, int64_t c) { return Z[static_cast<std::size_t>((j - 1) * n + c - 1)]; };
  auto g = [&](int64_t j, int64_t c) { return G[static_cast<std::size_t>((j - 1) * n + c - 1)]; };
  auto knot = [&](int64_t j) { return t[static_cast<std::size_t>(j - 1)]; };
  int64_t j = 1;
  if (u >= knot(K)) {
    j = K - 1;
  } else if (u > knot(1)) {
    j = static_cast<int64_t>(std::upper_bound(t.begin(), t.end(), u) - t.begin());
    j = std::min(std::max<int64_t>(j, 1), K - 1);
  }
  const double a0 = knot(j), a1 = knot(j + 1), h = a1 - a0;
  const double A = (a1 - u) / h, B = (u - a0) / h;
  for (int64_t c = 1; c <= n; ++c) {
    double v = A * z(j, c) + B * z(j + 1, c);
    if (u > knot(K)) {
      v += (u - knot(K)) * h / 6.0 * g(K - 1, c);
    } else if (u < knot(1)) {
      v += (knot(1) - u) * h / 6.0 * g(2, c);
    } else {
      const double w = (a1 - u) * (u - a0) / 6.0;
      v -= (A + 1.0) * w * g(j, c) + (B + 1.0) * w * g(j + 1, c);
    }
    out[c - 1] = v;
  }
}

}  // namespace

void gorpol_(const int32_t& k, const double* x, double* p, double* q, const int32_t& n,
             double* /*work*/, int32_t& fail) {
  fail = 0;
  if (n < 1) {
    fail = 3;
    return;
  }
  double& degree = q[n];
  double& mean = q[n + 1];
  if (k == 0) {
    for (int32_t i = 0; i < n; ++i) p[i] = q[i] = 1.0 / std::sqrt(static_cast<double>(n));
    degree = 0;
    return;
  }
  if (k == 1) {
    double m = 0.0;
    for (int32_t i = 0; i < n; ++i) m += x[i];
    m /= n;
    double ss = 0.0;
    for (int32_t i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
    if (!(ss > 0.0)) {
      fail = 3;
      return;
    }
    for (int32_t i = 0; i < n; ++i) {
      q[i] = 1.0 / std::sqrt(static_cast<double>(n));
      p[i] = (x[i] - m) / std::sqrt(ss);
    }
    mean = m;
    degree = 1;
    return;
  }
  if (static_cast<double>(k) != degree + 1.0) {
    fail = 1;
    return;
  }
  double a = 0.0, b = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    a += (x[i] - mean) * p[i] * p[i];
    b += (x[i] - mean) * p[i] * q[i];
  }
  std::vector<double> np(static_cast<std::size_t>(n));
  double ss = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    np[static_cast<std::size_t>(i)] = (x[i] - mean - a) * p[i] - b * q[i];
    ss += np[static_cast<std::size_t>(i)] * np[static_cast<std::size_t>(i)];
  }
  if (ss <= static_cast<double>(1e-6f)) {
    fail = 3;
    return;
  }
  const double norm = std::sqrt(ss);
  for (int32_t i = 0; i < n; ++i) {
    q[i] = p[i];
    p[i] = np[static_cast<std::size_t>(i)] / norm;
  }
  degree = k;
}

namespace {

// The arguments of spline_ that its steps use, and what they build: the
// design points, the points that received data and the table's columns.
struct SplineCall {
  double* dvec;
  int32_t nwv, lk, lbin;
  int32_t* pmap;
  int32_t* plist;
  int32_t nrow;
  double* table;
  int32_t room;
  int32_t& ncz;
  int32_t& nux;
  int32_t* term;
  const int32_t* ibv;
  const double* splstp;
  double dpmv;
  int32_t knots, nsppoints;
  double splscale;
  const double* points;
  const char* name;
  int name_len;
  int32_t unit;
  double* zknots;
  int32_t silent;
  int64_t zroom;

  int32_t code = 0;
  // The knot area's first value: 0 (or no area) the fit, records fetched
  // through rstore_; otherwise the records stand in dvec, and 1 asks for the
  // knots and the basis at the knots in the area, -1 for the knots at the
  // start of the table.
  double mode = 0.0;
  bool too_many = false;
  Points pts{};
  double scale = 1.0;
  // After the points are stored: their count, words per point, the first
  // coordinate of those with data, and the columns that follow them.
  int64_t npts = 0;
  int32_t w = 1;
  std::vector<double> withdata{};
  int32_t nd = 0;
  double* columns = nullptr;
  int64_t room_cols = 0;

  // A table that does not fit: no columns and no points.
  void overflow() {
    vprt_("%s\n", "Error: Memory overflow calculating designmatrix for spline");
    unit_write(6, "RETURN 1\n");
    nux = -1;
    ncz = 0;
  }
  std::string term_name() const { return trimmed(name, name_len); }
};

// The values of the covariate (and of the second coordinate of a pair) for
// every record, and whether the record has them.
void read_covariate(SplineCall& c, bool pair, std::vector<double>& v, std::vector<double>& xy,
                    std::vector<char>& present) {
  const int32_t nrow = c.nrow;
  const bool fetch = c.mode == 0.0;
  int32_t lb = c.lbin;
  for (int32_t i = 1; i <= nrow; ++i) {
    const int32_t r = nrow + 1 - i;
    const double* rec = c.dvec;
    if (fetch) {
      int32_t neg = -r;
      rstore_(c.table, lb, c.dvec, neg);
    } else {
      rec = c.dvec + static_cast<int64_t>(r - 1) * c.lbin;
    }
    const double a = rec[c.lk - 1];
    double b = 0.0;
    bool ok = a != c.dpmv;
    if (pair) {
      b = rec[term_word(c.term, TermWord::Fourth) - 1];
      ok = ok && b != c.dpmv;
      xy[2 * static_cast<std::size_t>(r - 1)] = a;
      xy[2 * static_cast<std::size_t>(r - 1) + 1] = b;
    }
    v[static_cast<std::size_t>(r - 1)] = a;
    present[static_cast<std::size_t>(r - 1)] = ok;
  }
}

// Design points from the values: one shared point when they do not spread,
// else close values merged and (with a point count) regular points between
// them, or the user's points, or pairs of coordinates.
void place_design_points(SplineCall& c, bool pair, const std::vector<double>& v,
                         const std::vector<double>& xy, const std::vector<char>& present) {
  const int32_t nrow = c.nrow, code = c.code;
  Points& pts = c.pts;
  double lo = kInf, hi = -kInf, lo2 = kInf, hi2 = -kInf;
  for (int32_t r = 0; r < nrow; ++r) {
    if (!present[static_cast<std::size_t>(r)]) continue;
    lo = std::min(lo, v[static_cast<std::size_t>(r)]);
    hi = std::max(hi, v[static_cast<std::size_t>(r)]);
    if (pair) {
      lo2 = std::min(lo2, xy[2 * static_cast<std::size_t>(r) + 1]);
      hi2 = std::max(hi2, xy[2 * static_cast<std::size_t>(r) + 1]);
    }
  }
  if (!(hi > lo) && !(pair && hi2 > lo2)) {
    // No spread: one design point at 0 that every record with a value shares.
    pts.value.assign(static_cast<std::size_t>(pair ? 2 : 1), 0.0);
    pts.has_data.assign(1, 1);
    for (int32_t r = 0; r < nrow; ++r)
      if (present[static_cast<std::size_t>(r)]) pts.of_record[static_cast<std::size_t>(r)] = 1;
    return;
  }
  const double range = pair ? std::max(hi - lo, hi2 - lo2) : hi - lo;
  c.scale = c.splscale > 0 ? c.splscale : 9.0 / range;
  const int32_t ks = std::min(-code, 7);
  const double step = ks >= 1 && ks <= 10 ? c.splstp[ks - 1] : 0.0;
  // A step that is not positive merges as a zero step does (tol 0.5).
  const double tol = step > 0 ? std::min(0.5, range * 0.5 / step) : 0.5;
  double h = kInf;
  if (code != TermCode::FactorTable && c.nsppoints >= 2) h = range / (c.nsppoints - 1);
  if (pair) {
    place_pairs(xy, present, tol, pts);
  } else {
    std::vector<double> user;
    bool own = false;
    double start = lo;
    const int32_t* term = c.term;
    const int32_t* ibv = c.ibv;
    if (c.points != nullptr && term_word(term, TermWord::Second) > 0 &&
        term_word(term, TermWord::Fourth) > 0) {
      user.assign(c.points + term_word(term, TermWord::Second),
                  c.points + term_word(term, TermWord::Second) + term_word(term, TermWord::Fourth));
      own = true;
    } else if (c.points != nullptr && ibv[0] == 1 && ibv[1] > 0 && ibv[3] > 0) {
      user.assign(c.points + ibv[1] - 1, c.points + ibv[1] - 1 + ibv[3]);
    }
    if (!user.empty()) start = std::min(start, user[0]);
    c.too_many = !place_points(v, present, start, h, tol, user, own,
                               static_cast<std::size_t>(std::max(c.room, 0)), pts);
  }
  const int64_t np = static_cast<int64_t>(pts.has_data.size());
  if (np < static_cast<int64_t>(nrow) * c.nwv && code == TermCode::Spline && c.silent == 0)
    vprt_("Spline: design points closer than %g have been merged.\n", 2 * tol);
}

// Every record with a value must have a point (listed on the unit, and an
// error queued when one has none); then the point map in reverse order.
void map_records_to_points(SplineCall& c, const std::vector<char>& present) {
  const int32_t nrow = c.nrow;
  const Points& pts = c.pts;
  int32_t lost = 0;
  for (int32_t r = 0; r < nrow && !c.too_many; ++r) {
    const bool has = pts.of_record[static_cast<std::size_t>(r)] != 0;
    if (present[static_cast<std::size_t>(r)] && !has) {
      ++lost;
      unit_write(c.unit, " NotMV %d\n", r + 1);
    } else if (!present[static_cast<std::size_t>(r)] && has) {
      unit_write(c.unit, " ExpectMV %d\n", r + 1);
    }
  }
  if (lost > 0) {
    const std::string msg = "Failed to identify data points for " + c.term_name();
    k7verror_(msg.c_str(), 3, static_cast<int>(msg.size()));
  }
  for (int32_t i = 1; i <= nrow; ++i)
    c.pmap[i - 1] = pts.of_record[static_cast<std::size_t>(nrow - i)];
}

// Points 1 ... -lk, one per level, when the term has no covariate.
void numbered_points(SplineCall& c) {
  c.nux = -c.lk;
  for (int32_t i = 1; i <= c.nux; ++i) {
    c.pts.value.push_back(i);
    c.pts.has_data.push_back(1);
    c.pmap[i - 1] = i;
  }
}

// Design points of the covariate's values and every record's point.
void covariate_points(SplineCall& c) {
  const int32_t nrow = c.nrow;
  const bool pair =
      c.code == TermCode::FactorTable && term_word(c.term, TermWord::Fourth) > 0 && c.nwv == 2;
  std::vector<double> v(static_cast<std::size_t>(nrow)), xy;
  std::vector<char> present(static_cast<std::size_t>(nrow), 0);
  if (pair) xy.assign(2 * static_cast<std::size_t>(nrow), 0.0);
  read_covariate(c, pair, v, xy, present);
  c.pts.of_record.assign(static_cast<std::size_t>(nrow), 0);
  place_design_points(c, pair, v, xy, present);
  map_records_to_points(c, present);
}

// The points at the start of the table and the list of those with data;
// false (after the overflow) when they do not fit.
bool store_points(SplineCall& c) {
  const Points& pts = c.pts;
  c.w = (c.lk >= 1 && c.code == TermCode::FactorTable && term_word(c.term, TermWord::Fourth) > 0 &&
         c.nwv == 2)
            ? 2
            : 1;
  const int64_t npts = static_cast<int64_t>(pts.has_data.size());
  const int32_t w = c.w;
  c.npts = npts;
  for (int64_t i = 0; i < npts; ++i)
    if (pts.has_data[static_cast<std::size_t>(i)]) {
      c.withdata.push_back(pts.value[static_cast<std::size_t>(i * w)]);
      c.plist[c.nd++] = static_cast<int32_t>(i + 1);
    }
  if (c.too_many || npts * w > c.room) {
    c.overflow();
    return false;
  }
  for (int64_t i = 0; i < npts * w; ++i) c.table[i] = pts.value[static_cast<std::size_t>(i)];
  c.nux = static_cast<int32_t>(npts);
  c.columns = c.table + npts * w;
  c.room_cols = c.room - npts * w;
  return true;
}

// Codes -7 and -13: orthogonal (gorpol_) or Legendre polynomials at the
// points, the constant column dropped when term word 4 is negative.  False
// when the call ends here (overflow, or a polynomial that fails).
bool polynomial_columns(SplineCall& c) {
  const int32_t* term = c.term;
  const int64_t npts = c.npts;
  const Points& pts = c.pts;
  const int32_t m = std::min<int32_t>(std::abs(term_word(term, TermWord::Fourth)) + 1, c.nd);
  const int32_t skip = term_word(term, TermWord::Fourth) < 0 ? 1 : 0;
  c.ncz = std::max(m - skip, 0);
  if (static_cast<int64_t>(c.ncz) * npts > c.room_cols) {
    c.overflow();
    return false;
  }
  std::vector<std::vector<double>> col(static_cast<std::size_t>(std::max(m, 0)),
                                       std::vector<double>(static_cast<std::size_t>(npts)));
  if (c.code == TermCode::Polynomial) {
    std::vector<double> p(static_cast<std::size_t>(npts)), q(static_cast<std::size_t>(npts) + 2);
    int32_t fail = 0;
    const int32_t n32 = static_cast<int32_t>(npts);
    for (int32_t k = 0; k < m; ++k) {
      if (k == 0) {
        std::fill(col[0].begin(), col[0].end(), 1.0);
        gorpol_(0, pts.value.data(), p.data(), q.data(), n32, nullptr, fail);
        continue;
      }
      gorpol_(k, pts.value.data(), p.data(), q.data(), n32, nullptr, fail);
      if (fail != 0) {
        c.ncz = 0;
        return false;
      }
      const double first = std::fabs(p[0]);
      for (int64_t i = 0; i < npts; ++i)
        col[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] =
            first > 0 ? p[static_cast<std::size_t>(i)] / first : p[static_cast<std::size_t>(i)];
    }
  } else {
    const double p1 = pts.value.front(), pn = pts.value[static_cast<std::size_t>(npts - 1)];
    for (int64_t i = 0; i < npts; ++i) {
      const double t = pn > p1 ? 2.0 * (pts.value[static_cast<std::size_t>(i)] - p1) / (pn - p1) - 1.0 : 0.0;
      double pm1 = 0.0, pk = 1.0;
      for (int32_t k = 0; k < m; ++k) {
        col[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] =
            pk * static_cast<double>(static_cast<float>(std::sqrt(k + 0.5)));
        const double next = ((2.0 * k + 1.0) * t * pk - k * pm1) / (k + 1.0);
        pm1 = pk;
        pk = next;
      }
    }
  }
  for (int32_t k = skip; k < m; ++k)
    for (int64_t i = 0; i < npts; ++i)
      c.columns[(k - skip) * npts + i] = col[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
  return true;
}

// Knots of the smoothing spline: every point with data, evenly chosen
// points with data (K <= nd/5), or evenly spaced values; in the covariate's
// units (knot) and in the scaled coordinate (t), with its scale.
void place_knots(const SplineCall& c, int32_t K, std::vector<double>& knot,
                 std::vector<double>& t, double& sc) {
  const int32_t nd = c.nd;
  const double first = c.withdata.front(), last = c.withdata.back();
  const double origin = first;
  if (K == nd || K <= nd / 5) {
    for (int32_t j = 0; j < K; ++j) {
      int64_t pos = 1;
      if (K == nd) {
        pos = j + 1;
      } else if (j > 0) {
        pos = static_cast<int64_t>(std::floor(static_cast<double>(j) * nd / (K - 1) + 0.5));
      }
      knot[static_cast<std::size_t>(j)] = c.withdata[static_cast<std::size_t>(pos - 1)];
      t[static_cast<std::size_t>(j)] = (knot[static_cast<std::size_t>(j)] - origin) * sc;
    }
  } else {
    sc = c.splscale > 0 ? c.splscale : (K - 1) / (last - first);
    for (int32_t j = 0; j < K; ++j) {
      knot[static_cast<std::size_t>(j)] = first + (last - first) * j / (K - 1);
      t[static_cast<std::size_t>(j)] = (last - first) * sc * j / (K - 1);
    }
  }
}

// Code -3: the cubic smoothing spline's K - 2 columns at the points, and in
// the knot modes the knots and the basis at the knots.  False when the call
// ends here (overflow, no basis, or the knots left at the table's start).
bool smoothing_spline_columns(SplineCall& c) {
  int32_t* term = c.term;
  const int64_t npts = c.npts;
  const int32_t nd = c.nd;
  int32_t K = term_word(term, TermWord::Fourth) > 0 ? term_word(term, TermWord::Fourth)
                                                    : (c.knots > 0 ? std::min(c.knots, nd) : nd);
  if (K - 2 < 1) {
    c.ncz = K - 2;
    term_word(term, TermWord::Fourth) = c.nux;
    return false;
  }
  if (static_cast<int64_t>(K - 2) * npts > c.room_cols) {
    c.overflow();
    return false;
  }
  std::vector<double> knot(static_cast<std::size_t>(K)), t(static_cast<std::size_t>(K)),
      h(static_cast<std::size_t>(K - 1));
  double sc = c.scale;
  const double origin = c.withdata.front();
  place_knots(c, K, knot, t, sc);
  // The knot modes need their room before anything is written.
  if (c.mode == 1.0 && static_cast<int64_t>(K) * (K - 1) > c.zroom) {
    c.overflow();
    return false;
  }
  if (c.mode == -1.0 && K > c.room) {
    c.overflow();
    return false;
  }
  for (int32_t j = 0; j + 1 < K; ++j) {
    h[static_cast<std::size_t>(j)] = t[static_cast<std::size_t>(j + 1)] - t[static_cast<std::size_t>(j)];
    if (!(h[static_cast<std::size_t>(j)] > 0)) {
      c.ncz = 0;
      term_word(term, TermWord::Fourth) = c.nux;
      return false;
    }
  }
  const int64_t n = K - 2;
  std::vector<double> Z, G;
  if (!spline_basis(h, Z, G)) {
    const std::string msg = "Spline basis could not be formed for " + c.term_name();
    k7verror_(msg.c_str(), 3, static_cast<int>(msg.size()));
    c.ncz = 0;
    term_word(term, TermWord::Fourth) = c.nux;
    return false;
  }
  for (int64_t i = 0; i < npts; ++i)
    spline_row((c.pts.value[static_cast<std::size_t>(i)] - origin) * sc, t, Z, G, n,
               c.columns + i * n);
  c.ncz = static_cast<int32_t>(n);
  if (c.mode == 1.0) {
    // The knots, then the basis at the knots by rows.
    std::copy(knot.begin(), knot.end(), c.zknots);
    std::copy(Z.begin(), Z.end(), c.zknots + K);
  } else if (c.mode == -1.0) {
    std::copy(knot.begin(), knot.end(), c.table);
    term_word(term, TermWord::Fourth) = K;
    return false;
  }
  return true;
}

}  // namespace

// The table of one special term: its design points, every record's point
// and the term's columns at the points.
// Reads: the records (through rstore_, or in dvec in the knot modes), the
// term record, the step, knot and point settings, the user's points.
// Writes: pmap (each record's point, in reverse order), plist (points with
// data), the table (points, then columns), ncz, nux, term word 4 and, in
// the knot modes, zknots or the table's start.
// Faults: none stored; a table that does not fit prints the overflow and
// leaves nux = -1, ncz = 0; records without a point and a basis that cannot
// be formed queue errors.
void spline_(double* dvec, int32_t& nwv, const int32_t& lk, const int32_t& lbin, int32_t* pmap,
             int32_t* plist, double* /*work*/, const int32_t& nrow, double* table,
             const int32_t& room, int32_t& ncz, int32_t& nux, int32_t* term, const int32_t* ibv,
             const int32_t* /*jbv*/, const double* splstp, const double& dpmv,
             const int32_t& knots, const int32_t& nsppoints, const double& splscale,
             const int32_t& /*nocheck*/, int32_t& /*gkrige*/, const double* points,
             const char* name, const int32_t& unit, double* zknots, const int32_t& silent,
             int name_len, int64_t zroom) {
  SplineCall c{dvec,  nwv,    lk,        lbin,     pmap,   plist, nrow,     table, room,
               ncz,   nux,    term,      ibv,      splstp, dpmv,  knots,    nsppoints,
               splscale, points, name, name_len, unit,   zknots, silent, zroom};
  c.code = term_word(term, TermWord::Code);
  c.mode = zknots == nullptr ? 0.0 : zknots[0];
  ncz = 0;
  if (lk < 1)
    numbered_points(c);
  else
    covariate_points(c);
  if (!store_points(c)) return;
  if (c.code == TermCode::Polynomial || c.code == TermCode::Legendre) {
    if (!polynomial_columns(c)) return;
  } else if (c.code == TermCode::Spline) {
    if (!smoothing_spline_columns(c)) return;
  }
  term_word(term, TermWord::Fourth) = nux;
}

void aixspl_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& code, const int32_t& nlevels,
             const int32_t& t, const int32_t* kzbkey, const int32_t* kdta, const int32_t& r,
             const int32_t& v, const int32_t& base, int32_t& missing, const double& dpmv) {
  design_rows::Sink s{x, cols, lyxz, std::numeric_limits<int32_t>::max()};
  design_rows::table_entries(s, code, nlevels, t, kzbkey, kdta, r, v, base, missing, dpmv);
}

namespace design_rows {

void table_entries(Sink& s, int32_t code, int32_t nlevels, int32_t t, const int32_t* kzbkey,
                   const int32_t* kdta, int32_t r, int32_t v, int32_t base, int32_t& missing,
                   double dpmv) {
  missing = 0;
  const int64_t st = kzbkey[3 * (t - 1)], d = kzbkey[3 * (t - 1) + 1];
  int64_t i = kdta[static_cast<int64_t>(kzbkey[3 * (t - 1) + 2]) + r - 1];
  if (i == -1) i = v;
  const double* X = s.x;
  auto xv = [X](int64_t p) { return X[p - 1]; };  // 1-based value of the workspace
  const int64_t L = nlevels, b = base;
  if (i == 0) {
    if ((code == TermCode::Polynomial || code == TermCode::Legendre) && xv(d + 1) == xv(d + 2))
      s.put(b + 1, xv(d + 1));
    return;
  }
  switch (code) {
    case ::code(TermCode::Spline):
      for (int64_t k = 1; k <= L; ++k) s.put(b + k, xv(d + (i - 1) * L + k));
      break;
    case ::code(TermCode::FactorTable): s.put(b + i, 1.0); break;
    case ::code(TermCode::Polynomial):
    case ::code(TermCode::Legendre):
    case ::code(TermCode::External):
      for (int64_t k = 1; k <= L; ++k) {
        const double val = xv(d + i + (k - 1) * (d - st));
        if (val == dpmv) {
          ++missing;
        } else if (val != 0.0) {
          s.put(b + k, val);
        }
      }
      break;
    case ::code(TermCode::SparseCovariate): {
      const int64_t o = 2 * st + static_cast<int64_t>(xv(d + 1));
      auto kd = [kdta](int64_t p) { return static_cast<int64_t>(kdta[p - 1]); };
      for (int64_t e = kd(o + i) + 1; e <= kd(o + i + 1); ++e) {
        const double val = xv(st + e);
        if (val == dpmv) ++missing;
        s.put(b + kd(o + e), val);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace design_rows

void bisqubasisfun_(const double& x, const double& y, double* values) {
  const BisquareGrid& g = bisqucom_;
  for (int32_t k = 0; k < g.total; ++k) values[k] = 0.0;
  const double r1 = g.r1sq, r2 = g.r2sq, r3 = g.r3sq;
  for (int32_t i = 1; i <= g.nx; ++i)
    for (int32_t j = 1; j <= g.ny; ++j) {
      const double dx = x - g.x0 - i * g.d, dy = y - g.y0 - j * g.d;
      const double r = dx * dx + dy * dy;
      if (r < r1) values[(i - 1) * g.ny + j - 1] = (1 - r / r1) * (1 - r / r1);
      if (r < r2 && (g.fx + i) % 3 == 0 && (g.fy + j) % 3 == 0)
        values[g.start2 + ((g.ny + 2) / 3) * ((i - 1) / 3) + (j + 2) / 3 - 1] = (1 - r / r2) * (1 - r / r2);
      if (r < r3 && (g.fx + i) % 9 == 0 && (g.fy + j) % 9 == 0)
        values[g.start3 + ((g.ny + 8) / 9) * ((i - 1) / 9) + (j + 8) / 9 - 1] = (1 - r / r3) * (1 - r / r3);
    }
}

void bisquare_(int32_t* term, const double* summary, int32_t& n) {
  BisquareGrid& g = bisqucom_;
  if (term_word(term, TermWord::Fourth) < 1) {
    const char* msg = "Need X and Y coords for BISQUARE function";
    k7verror_(msg, 3, static_cast<int>(std::strlen(msg)));
    n = 0;
    return;
  }
  const double* sx =
      summary + 4 * static_cast<int64_t>(term_word(term, TermWord::Column));  // column word 3 + 1
  const double* sy =
      summary + 4 * (static_cast<int64_t>(term_word(term, TermWord::Fourth)) - 1);  // column word 4
  int64_t gn = term_word(term, TermWord::Second);
  while (gn > 100) gn /= 10;
  if (gn < 5) gn = 15;
  const double d = ((sx[2] - sx[0]) + (sy[2] - sy[0])) / static_cast<double>(gn);
  auto origin = [d](const double* s) {
    const double k = std::round((s[0] - s[1]) / d - 2);  // halves away from zero
    double o = s[1] + d * k;
    if (o + d < s[0] - d) o += d;
    return o;
  };
  auto count = [d](const double* s, double o) {
    int32_t c = static_cast<int32_t>((s[2] - o) / d + 2);
    if (s[2] < (c - 1) * d + o) --c;
    return c;
  };
  g.d = d;
  g.x0 = origin(sx);
  g.y0 = origin(sy);
  g.nx = count(sx, g.x0);
  g.ny = count(sy, g.y0);
  g.r1sq = 1.5 * d * 1.5 * d;
  g.r2sq = 4.5 * d * 4.5 * d;
  g.r3sq = 13.5 * d * 13.5 * d;
  g.fx = 8 - ((g.nx - 1) % 9) / 2;
  g.fy = 8 - ((g.ny - 1) % 9) / 2;
  g.start2 = g.nx * g.ny;
  g.start3 = g.start2 + ((g.nx + 2) / 3) * ((g.ny + 2) / 3);
  g.total = g.start3 + ((g.nx + 8) / 9) * ((g.ny + 8) / 9);
  unit_write(11, " Bisquare grid %d x %d spacing %g origin %g %g values %d\n", g.nx, g.ny, d, g.x0,
             g.y0, g.total);
  n = g.total;
}

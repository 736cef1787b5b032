// Knots and design points of a spline-type term outside a fit: spl_knots
// returns the knots, the design points and the cubic smoothing-spline basis at
// both; splinek the points at the start of the table (the knots of a cubic
// smoothing spline) and the number of basis columns.  Both run the fit's own
// table routine on a copy of the covariate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "constants.h"
#include "entries.h"
#include "equations/equations.h"
#include "utilities/utilities.h"
#include "services/vocabulary.h"

using namespace tamzel_r;

namespace {

constexpr int32_t kCubicSpline = code(TermCode::Spline);

// The arguments of one call, read and checked.
struct SplineArgs {
  const char* entry;
  std::vector<double> x;  // the covariate, NA as the missing-value code
  int32_t term[4] = {0, 0, 0, 0};
  int32_t ibv[4] = {0, 0, 0, 0}, jbv[4] = {0, 0, 0, 0};
  std::vector<double> splstp, points;
  int32_t knots = 0, nsppoints = 0, silent = 0;
  double splinescale = 0.0;
  long long N = 0;
  bool has_points = false;
};

void four(const EntryParams& p, const char* name, int32_t* out) {
  const std::vector<int> v = p.integers(name, 4);
  std::copy(v.begin(), v.begin() + 4, out);
}

SplineArgs read_args(SEXP list, const char* entry, bool full) {
  const EntryParams p(list, entry);
  SplineArgs a;
  a.entry = entry;
  a.x = p.reals("x", 1);
  for (double& v : a.x) {
    if (ISNAN(v)) v = _dpmv;
    else if (!std::isfinite(v)) throw RInputError(p.what("x") + " holds infinite values");
  }
  four(p, "inter", a.term);
  const int32_t code = term_word(a.term, TermWord::Code);
  if (code != kCubicSpline &&
      (!full || (code != TermCode::FactorTable && code != TermCode::Polynomial &&
                 code != TermCode::Legendre)))
    throw RInputError(text(full ? "%s: term code %d is not a table term (-3, -5, -7 or -13)"
                                : "%s: term code %d is not a cubic smoothing spline (-3)",
                           entry, code));
  // The covariate is the one column of the copy.
  if (term_word(a.term, TermWord::Column) != 0)
    throw RInputError(p.what("inter") + ": its third word must be 0 (the covariate is 'x')");
  a.splstp = p.reals("splstp", static_cast<std::size_t>(std::min(-code, 7)));
  // The step the term reads sets the merge tolerance of the design points
  // (0 merges within 0.5): a value that is no step would merge them at
  // another tolerance without a word.
  {
    const int k = std::min(-code, 7);
    const double v = a.splstp[static_cast<std::size_t>(k - 1)];
    if (!std::isfinite(v) || v < 0)
      throw RInputError(text("%s holds %s at position %d, which a term of code %d reads as its spline "
                             "step; the step must be a finite number, 0 or above",
                             p.what("splstp").c_str(),
                             shown(v).c_str(), k, code));
  }
  a.knots = p.integer("knots");
  a.nsppoints = p.integer("nsppoints");
  if (a.nsppoints < 1)
    throw RInputError(text("%s: nsppoints (%d) must be at least 1", entry, a.nsppoints));
  a.splinescale = p.real("splinescale");
  if (!std::isfinite(a.splinescale)) throw RInputError(p.what("splinescale") + " must be finite");
  a.N = p.integer("N");
  if (a.N < 1) throw RInputError(text("%s: N (%lld) must be at least 1", entry, a.N));
  if (full) {
    four(p, "ibv", a.ibv);
    four(p, "jbv", a.jbv);
    a.silent = p.integer("silent");
    SEXP pts = elem(list, "points");
    a.has_points = pts != R_NilValue;
    if (a.has_points) a.points = real_values(pts, p.what("points"));
    // User points must lie within "points".
    const long long len = static_cast<long long>(a.points.size());
    const bool own =
        term_word(a.term, TermWord::Second) > 0 && term_word(a.term, TermWord::Fourth) > 0;
    const bool from_ibv = a.ibv[0] == 1 && a.ibv[1] > 0 && a.ibv[3] > 0;
    if (a.has_points &&
        ((own && static_cast<long long>(term_word(a.term, TermWord::Second)) +
                         term_word(a.term, TermWord::Fourth) >
                     len) ||
         (!own && from_ibv && static_cast<long long>(a.ibv[1]) - 1 + a.ibv[3] > len)))
      throw RInputError(std::string(entry) + ": the user points of 'inter' or 'ibv' lie beyond 'points'");
  }
  return a;
}

// Doubles the table can ever take: every design point is a group of records,
// a regular point or a user point, and carries at most as many basis values
// as there are knots or polynomial columns.
long long table_bound(const SplineArgs& a) {
  const long long n = static_cast<long long>(a.x.size());
  const long long points = n + a.nsppoints + 2 + static_cast<long long>(a.points.size());
  long long cols = term_word(a.term, TermWord::Fourth) > 0
                       ? term_word(a.term, TermWord::Fourth)
                       : (a.knots > 0 ? std::min<long long>(a.knots, n) : n);
  if (term_word(a.term, TermWord::Code) != kCubicSpline)
    cols = std::max<long long>(
        std::abs(static_cast<long long>(term_word(a.term, TermWord::Fourth))) + 1, n);
  cols = std::max(cols, 2LL);
  const double bound = static_cast<double>(std::max(points, cols)) * static_cast<double>(cols + 1);
  return bound < 4e18 ? static_cast<long long>(bound) : 4000000000000000000LL;
}

struct SplineRun {
  std::vector<double> work, zknots;
  int32_t ncz = 0, count = 0, lenx2 = 0;
  int32_t term[4];
};

// One call of the table routine with the work areas sized from "N".
SplineRun run(const SplineArgs& a, bool full) {
  // No area beyond 2^26 doubles (512 MB): more design points than that is
  // refused rather than left to exhaust the session's memory.
  constexpr long long kMaxArea = 1LL << 26;
  const long long n = static_cast<long long>(a.x.size());
  const long long N = std::min(a.N, 1LL << 20);  // larger N asks for more than kMaxArea anyway
  long long lenx2;
  if (!full) {
    lenx2 = 3 * N * N / 2 + 8 * N + 2 * n;
  } else if (term_word(a.term, TermWord::Code) == TermCode::Polynomial) {
    lenx2 =
        (N + 1) * (std::abs(static_cast<long long>(term_word(a.term, TermWord::Fourth))) + 1 + 5);
  } else {
    lenx2 = 7 * N + 5 * (N + 1) * (N + 1) / 2 + 7;
  }
  const bool capped = std::min(lenx2, table_bound(a)) > kMaxArea;
  // Never more than can be written, nor more than the limit.
  lenx2 = std::min({lenx2, table_bound(a), kMaxArea});
  const long long zroom = full ? 1 : std::min({N * (N + 1), table_bound(a), kMaxArea});
  SplineRun r;
  r.lenx2 = static_cast<int32_t>(lenx2);
  r.work.assign(static_cast<std::size_t>(full ? n + lenx2 : 2 * lenx2), 0.0);
  r.zknots.assign(static_cast<std::size_t>(zroom), 0.0);
  r.zknots[0] = full ? -1.0 : 1.0;
  std::vector<int32_t> ldta(static_cast<std::size_t>((full ? 10 : 6) * n), 0);
  std::vector<double> xcopy = a.x;
  std::copy(a.term, a.term + 4, r.term);
  int32_t nwv = 1, lbin = 1, nrow = static_cast<int32_t>(n), knots = a.knots,
          nsp = a.nsppoints, nocheck = 0, gkrige = 0, unit = 6, silent = a.silent;
  const int32_t lk = term_word(a.term, TermWord::Column) + 1;
  const double mv = _dpmv;
  const std::string name(32, ' ');
  spline_(xcopy.data(), nwv, lk, lbin, ldta.data() + n, ldta.data(), r.work.data() + lenx2, nrow,
          r.work.data(), r.lenx2, r.ncz, r.count, r.term, a.ibv, a.jbv, a.splstp.data(), mv, knots,
          nsp, a.splinescale, nocheck, gkrige, a.has_points ? a.points.data() : nullptr,
          name.c_str(), unit, r.zknots.data(), silent, 32, zroom);
  if (r.count < 0 && capped)
    throw RInputError(text("%s: the knots and design points need more than %lld values of work "
                           "space; use fewer spline points or knots",
                           a.entry, kMaxArea));
  if (r.count < 0)
    throw RInputError(text("%s: N (%lld) is too small for the knots and design points of %lld "
                           "values; increase N",
                           a.entry, a.N, n));
  if (term_word(a.term, TermWord::Code) == kCubicSpline && r.ncz < 1) {
    // Three knots at least: fewer distinct values or knots asked is the
    // cause; with enough of both the basis failed on the knot spacings.
    std::vector<double> v;
    for (double e : a.x)
      if (e != _dpmv) v.push_back(e);
    std::sort(v.begin(), v.end());
    const long long distinct = std::unique(v.begin(), v.end()) - v.begin();
    const long long asked = term_word(a.term, TermWord::Fourth) > 0
                                ? term_word(a.term, TermWord::Fourth)
                            : a.knots > 0 ? a.knots
                                          : distinct;
    if (std::min(asked, distinct) < 3)
      throw RInputError(text("%s: too few distinct values in 'x' (or knots) for a spline (%lld distinct "
                             "value%s, %lld knot%s asked; a spline needs 3 at least)",
                             a.entry, distinct, distinct == 1 ? "" : "s", asked, asked == 1 ? "" : "s"));
    throw RInputError(text("%s: the spline basis could not be formed although 'x' has %lld distinct values: "
                           "they range from %g to %g (times splinescale %g), a scale at which the knot "
                           "spacings, their squares and their cubes are not finite or not distinct numbers; "
                           "rescale 'x' (or splinescale) to a moderate range",
                           a.entry, distinct, v.front(), v.back(), a.splinescale));
  }
  // What the results are read from lies within the areas.
  const long long lead = r.term[3], cols = std::max(r.ncz, 0);
  if (lead < 0 || lead * (full ? 1 : cols + 1) > lenx2 ||
      (!full && (cols + 2) * (cols + 1) > static_cast<long long>(r.zknots.size())))
    throw RInputError(text("%s: the spline table could not be formed", a.entry));
  // Finite covariate values so far apart that the basis (built from cubes of
  // the knot spacings) overflows: refused, naming the range of x.
  const long long nvals = full ? lead : lead * (cols + 1);
  const long long nknot = full ? 0 : (cols + 2) * (cols + 1);
  bool finite = true;
  for (long long k = 0; k < nvals && finite; ++k) finite = std::isfinite(r.work[static_cast<std::size_t>(k)]);
  for (long long k = 0; k < nknot && finite; ++k) finite = std::isfinite(r.zknots[static_cast<std::size_t>(k)]);
  if (!finite) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (double v : a.x)
      if (v != _dpmv) lo = std::min(lo, v), hi = std::max(hi, v);
    throw RInputError(text("%s: the spline basis is not finite: 'x' ranges from %g to %g (times splinescale "
                           "%g), too wide for the cubes of the knot spacings; rescale 'x'",
                           a.entry, lo, hi, a.splinescale));
  }
  return r;
}

// An R matrix of `rows` x `cols` from values stored by rows.
SEXP by_rows(const double* v, int rows, int cols) {
  SEXP m = r_alloc_matrix(REALSXP, rows, cols);
  double* out = REAL(m);
  for (int i = 0; i < rows; ++i)
    for (int k = 0; k < cols; ++k)
      out[static_cast<std::size_t>(k) * rows + i] = v[static_cast<std::size_t>(i) * cols + k];
  return m;
}

SEXP reals(const double* v, long long m) {
  SEXP out = r_alloc(REALSXP, static_cast<R_xlen_t>(m));
  std::copy(v, v + m, REAL(out));
  return out;
}

}  // namespace

extern "C" SEXP spl_knots(SEXP PARAMS) {
  return call_entry("spl_knots", [&]() -> SEXP {
    const SplineArgs a = read_args(PARAMS, "spl_knots", false);
    const SplineRun r = run(a, false);
    const int ncz = r.ncz, nk = ncz + 2, nd = r.term[3];
    Protector protect;
    SEXP res = named_list(protect, {"knotpoints", "zknots", "designpoints", "zdesign"});
    SET_VECTOR_ELT(res, 0, reals(r.zknots.data(), nk));
    SET_VECTOR_ELT(res, 1, by_rows(r.zknots.data() + nk, nk, ncz));
    SET_VECTOR_ELT(res, 2, reals(r.work.data(), nd));
    SET_VECTOR_ELT(res, 3, by_rows(r.work.data() + nd, nd, ncz));
    return res;
  });
}

extern "C" SEXP splinek(SEXP PARAMS) {
  return call_entry("splinek", [&]() -> SEXP {
    const SplineArgs a = read_args(PARAMS, "splinek", true);
    const SplineRun r = run(a, true);
    Protector protect;
    SEXP res = named_list(protect, {"knotpoints", "ncz"});
    SET_VECTOR_ELT(res, 0, reals(r.work.data(), r.term[3]));
    SEXP ncz = r_alloc(INTSXP, 1);
    INTEGER(ncz)[0] = r.ncz;
    SET_VECTOR_ELT(res, 1, ncz);
    return res;
  });
}

// The starting values of the variance parameters against the space of their
// structure, before the fit: a start outside it would leave the parameter
// where it started (a correlation the distance model clamps, a variance the
// update holds at zero) or make a matrix of the first pass singular, and the
// fit would end at the start or with a fault that names no parameter.  Each
// refusal names the parameter, its start, its structure and the range.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <Rmath.h>

#include "boundary/boundary.h"
#include "setup/setup.h"
#include "structures/structures.h"

namespace tamzel_r {

namespace {

// A parameter's place in its structure, for the messages.
struct Where {
  const VSTRUCT& s;
  int p;  // 1-based position in gammas
  std::string role;

  const std::string& name() const { return s.gnames[static_cast<std::size_t>(p - 1)]; }
  double value() const { return s.gammas[static_cast<std::size_t>(p - 1)]; }
  int con() const { return s.gmcstr[static_cast<std::size_t>(p - 1)]; }
  [[noreturn]] void refuse(const std::string& why) const {
    throw RInputError(text("The initial value of variance parameter %s is %.10g (%s): %s; change "
                           "its start",
                           name().c_str(), value(), role.c_str(), why.c_str()));
  }
};

// The structure name up to its "!", the section or term it belongs to.
std::string owner_of(const std::string& sname) { return sname.substr(0, sname.find('!')); }

// Word w of structure k (from 0).
int rec(const VSTRUCT& s, int k, Word w) { return word(s.struc.data(), _struc, k + 1, w); }

// A value below the smallest normal double is as good as 0: nothing can be
// divided by it.
bool nil(double v) { return std::fabs(v) < DBL_MIN; }

// A variance or scale that the evaluation inverts: 0 makes the structure
// singular; below 0 it lies outside the space of a positive variance (an
// unconstrained one, code 3, may start below 0 where the structure allows
// it).
void check_variance(const Where& w, bool may_be_negative) {
  const double v = w.value();
  if (nil(v))
    w.refuse(v == 0.0 ? "a variance of 0 makes its matrix singular: a variance starts from a positive value"
                      : "a variance this small is as good as 0, which makes its matrix singular: a "
                        "variance starts from a positive value");
  if (v < 0.0 && !(may_be_negative && w.con() == Con::Unconstrained))
    w.refuse("a variance starts from a positive value");
}

// A parameter inside an open interval (lo, hi).
void check_open(const Where& w, double lo, double hi, const char* what) {
  const double v = w.value();
  if (!(v > lo && v < hi) || (lo == 0.0 && nil(v))) w.refuse(what);
}

// The smallest pivot, relative to its diagonal element, of the L D L' of
// the packed symmetric matrix a (order q) whose off-diagonal elements are
// multiplied by f, but those marked in `held` (when given); the row of that
// pivot in `row`.
double relative_pivot(const std::vector<double>& a, int q, double f, int& row,
                      const std::vector<char>* held = nullptr) {
  std::vector<double> b(a);
  auto at = [&](int i, int j) -> double& { return b[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]; };
  for (int i = 2; i <= q; ++i)
    for (int j = 1; j < i; ++j)
      if (held == nullptr || !(*held)[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]) at(i, j) *= f;
  double least = HUGE_VAL;
  row = 0;
  for (int j = 1; j <= q; ++j) {
    const double d = at(j, j);
    const double r = d / a[static_cast<std::size_t>(j * (j + 1) / 2 - 1)];
    if (!(r >= least)) {
      least = r;
      row = j;
    }
    if (!(d > 0.0)) break;
    for (int i = j + 1; i <= q; ++i) {
      const double l = at(i, j) / d;
      for (int c = j + 1; c <= i; ++c) at(i, c) -= l * at(c, j);
    }
  }
  return least;
}

// The packed lower triangle of an unstructured structure at p0: its
// variances must be positive (the half-order form, which tolerates zero
// pivots, may hold zeros); a matrix that is not positive definite with
// positive variances is moved inside, its covariances shrunk by a common
// factor until every pivot is at least a fifth of its variance, with a
// warning (the repair of the first iteration would move it to a nearly
// singular matrix, from which a fit of several traits may not recover).
// Covariances the user holds (fixed, constrained, singular or at a
// boundary) keep their values: shrunk, the fit would be of another model.
// When the matrix is not positive definite even with its free covariances
// at 0, the held values themselves are no covariance matrix: refused.
void check_unstructured(VSTRUCT& s, int k, int p0, int n2, const std::string& role, bool residual) {
  int q = 0;
  while ((q + 1) * (q + 2) / 2 <= n2) ++q;
  if (q * (q + 1) / 2 != n2 || q < 1) return;  // not a full triangle: the evaluation reports it
  const bool half = rec(s, k, Word::Half) == kHalfOrder;
  std::vector<double> a(static_cast<std::size_t>(n2));
  std::vector<char> held(static_cast<std::size_t>(n2), 0);
  for (int i = 0; i < n2; ++i) {
    a[static_cast<std::size_t>(i)] = s.gammas[static_cast<std::size_t>(p0 - 1 + i)];
    held[static_cast<std::size_t>(i)] = s.gmcstr[static_cast<std::size_t>(p0 - 1 + i)] >= code(Con::Fixed);
  }
  bool any_held = false;
  for (int i = 2; i <= q; ++i)
    for (int j = 1; j < i; ++j) any_held = any_held || held[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
  for (int j = 1; j <= q; ++j) {
    const int p = p0 + j * (j + 1) / 2 - 1;
    const double v = s.gammas[static_cast<std::size_t>(p - 1)];
    if (half && v == 0.0) return;
    if (!(v > 0.0))
      Where{s, p, role + ", a variance on its diagonal"}.refuse(
          v == 0.0 ? "a variance of 0 makes the matrix singular: the variances of an unstructured "
                     "matrix start from positive values"
                   : "the variances of an unstructured matrix start from positive values");
  }
  // A covariance nearly 0 against its variances starts from 0: the update
  // moves a nonzero value by a bounded factor per pass, so from a
  // correlation of 1e-16 it would need more passes than the fit takes.
  for (int i = 2; i <= q && !half; ++i)
    for (int j = 1; j < i; ++j) {
      const std::size_t u = static_cast<std::size_t>(i * (i - 1) / 2 + j - 1);
      const double vi = a[static_cast<std::size_t>(i * (i + 1) / 2 - 1)], vj = a[static_cast<std::size_t>(j * (j + 1) / 2 - 1)];
      if (!held[u] && std::fabs(a[u]) < 1e-8 * std::sqrt(vi) * std::sqrt(vj)) {
        a[u] = 0.0;
        s.gammas[static_cast<std::size_t>(p0 - 1) + u] = 0.0;
      }
    }
  int row = 0;
  const double first = relative_pivot(a, q, 1.0, row);
  if (first > 0.0 && (first > 1e-10 || half)) return;
  std::string values;
  for (int i = 0; i < n2; ++i)
    values += (i > 0 ? ", " : "") + s.gnames[static_cast<std::size_t>(p0 - 1 + i)] + " = " +
              text("%.6g", a[static_cast<std::size_t>(i)]);
  const std::string& sname = s.snames[static_cast<std::size_t>(k)];
  int r = 0;
  // With held covariances the pivots may not reach a fifth of their
  // variances at all: half of what they reach with the free ones at 0.
  const double floor_free = any_held ? relative_pivot(a, q, 0.0, r, &held) : 1.0;
  if (any_held && !(floor_free > (half ? -1e-12 : 1e-10))) {
    std::string fixed;
    for (int i = 0; i < n2; ++i)
      if (held[static_cast<std::size_t>(i)])
        fixed += (fixed.empty() ? "" : ", ") + s.gnames[static_cast<std::size_t>(p0 - 1 + i)];
    throw RInputError(text(
        "The starting values of the unstructured structure %s (%s) are not a positive definite "
        "matrix (%s), and its held values (%s) leave none even with the free covariances at 0: "
        "start its variances higher in the 'initial' of %s%s, or change the values held there "
        "(their 'initial', or their 'con' to free them)",
        sname.c_str(), owner_of(sname).c_str(), values.c_str(), fixed.c_str(),
        sname.find('!') == std::string::npos
            ? ""
            : ("component '" + sname.substr(sname.find('!') + 1) + "' of ").c_str(),
        ((residual ? "Rparam section " : "Gparam element ") + owner_of(sname)).c_str()));
  }
  double f = 1.0;
  const double target = std::min(0.2, 0.5 * floor_free);
  for (int step = 0; step < 200 && relative_pivot(a, q, f, r, &held) < target; ++step) f *= 0.9;
  for (int i = 2; i <= q; ++i)
    for (int j = 1; j < i; ++j)
      if (!held[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)])
        s.gammas[static_cast<std::size_t>(p0 - 1 + i * (i - 1) / 2 + j - 1)] *= f;
  r_warning(text("The starting values of the unstructured structure %s (%s) are not a positive "
                 "definite matrix (%s; its pivot at row %d is %.6g times its variance): its "
                 "%scovariances start from %.4g times their values instead",
                 sname.c_str(), owner_of(sname).c_str(), values.c_str(), row, first,
                 any_held ? "free " : "", f));
}

// The loadings of an extended factor-analytic structure (n specific
// variances, then n x nf loadings) that its first evaluation would hold
// where they started: in a structure that is not rotated (one factor, or
// some loading fixed) every loading that is exactly 0 is held at 0, so a
// free loading started there would never be estimated.  (A specific
// variance started at 0, or below 1e-6 times the largest, asks for a zero
// one.)
void check_xfa_starts(const VSTRUCT& s, int p0, int n, int nf, int n2, const std::string& role) {
  if (n2 != n * (nf + 1) || nf < 1) return;  // the evaluation reports the count
  int top = 0;
  bool structural = false;
  for (int p = p0 + n; p < p0 + n2; ++p) {
    const int c = s.gmcstr[static_cast<std::size_t>(p - 1)];
    top = std::max(top, c);
    structural = structural || c == Con::StructuralZero;
  }
  const bool rotated = nf > 1 && !structural && top != Con::Fixed;
  if (rotated) return;
  for (int p = p0 + n; p < p0 + n2; ++p) {
    const Where w{s, p, role + ", a loading"};
    if (nil(w.value()) && w.con() < Con::Fixed)
      w.refuse(std::string("a loading started at 0 is held at 0 in a structure that is not rotated (") +
               (nf == 1 ? "one factor" : "a loading is fixed") +
               "): start a free loading from a value other than 0, or fix it ('F') to keep it at 0");
  }
}

// The specific variances of a factor-analytic structure: after the
// loadings (classes 10 and 13, once the block holds n(k+1) values) or
// before them (class 15).  A free one starts from a positive value (at 0
// the update holds it there for the whole fit); one held fixed may be 0 in
// the covariance forms (a reduced-rank matrix), never below.  The variances
// of the correlation form (class 10) scale the matrix and must be positive.
void check_specific_variances(const VSTRUCT& s, int k, int p0, int n2, const std::string& role) {
  const int cls = rec(s, k, Word::Class), order = rec(s, k, Word::Order),
            nf = rec(s, k, Word::Factors);
  int first = 0, n = 0;
  if (cls == Class::Xfa) {
    n = order - nf;
    first = p0;
  } else {
    n = order;
    if (nf < 1 || n2 != n * (nf + 1)) return;  // the evaluation arranges the block first
    first = p0 + n * nf;
  }
  if (n < 1 || first + n - 1 > p0 + n2 - 1) return;
  if (cls == Class::Xfa) check_xfa_starts(s, p0, n, nf, n2, role);
  for (int p = first; p < first + n; ++p) {
    const Where w{s, p, role + ", a specific variance"};
    const bool fixed = w.con() == Con::Fixed;
    // In the extended form a start of 0 (or one nearly 0) asks for a
    // specific variance held at zero.
    const bool zero_ok = cls == Class::Xfa || (cls == Class::FactorAnalytic2 && fixed);
    if (w.value() < 0.0 || (nil(w.value()) && !zero_ok))
      w.refuse(cls == Class::FactorAnalytic
                   ? "the variances of a factor-analytic correlation form are positive"
               : zero_ok ? "a specific variance is not negative"
                         : "a free specific variance starts from a positive value (one to be "
                           "held at 0 is fixed, 'F')");
  }
}

// An extended factor-analytic structure with a specific variance at zero
// carries that trait by its factors, which the equations and the scores
// build only for the first or last structure of a direct product.  In the
// middle of three or more structures the trait's effects would be left
// without their variance, so such a term is refused before the fit.  A
// specific variance is at zero when it starts at 0, is a structural zero,
// or starts below 1e-6 of the largest of its structure (or of 1) without
// being fixed: the first evaluation sets those to zero.
void check_zero_psi_placement(const VSTRUCT& s) {
  for (const MiddleXfa& x : middle_xfa_structures(s)) {
    const int k = x.k;
    const int p0 = rec(s, k, Word::First), p = rec(s, k, Word::Order) - rec(s, k, Word::Factors);
    if (p0 < 1 || p < 1 || p0 + p - 1 > s.ngamma) continue;
    double top = 1.0;
    for (int i = p0; i < p0 + p; ++i) top = std::max(top, std::fabs(s.gammas[static_cast<std::size_t>(i - 1)]));
    for (int i = p0; i < p0 + p; ++i) {
      const Where w{s, i, ""};
      const bool zero = w.value() == 0.0 || w.con() == Con::StructuralZero ||
                        (std::fabs(w.value()) < 1e-6 * top && w.con() < Con::Fixed);
      if (!zero) continue;
      const std::string& sname = s.snames[static_cast<std::size_t>(k)];
      throw RInputError(text(
          "Gparam element %s: its structure %s (extended factor-analytic) is structure %d of "
          "%d and holds its specific variance %s at zero (start %.10g): an extended "
          "factor-analytic structure with a specific variance at zero is fitted only as the "
          "first or last structure of its term; put it first or last, or start that variance "
          "from a positive value",
          owner_of(sname).c_str(), sname.c_str(), x.place, x.count, w.name().c_str(), w.value()));
    }
  }
}

// The held parameters of the time-series structures with the values the
// fit is to keep (1-based position, value); one per module, reset by every
// fit's start checks.
std::vector<std::pair<int, double>> held_series;

// The region a time-series model keeps its parameters in, for the message
// of a held start it would move.
std::string time_series_region_text(int cls, int np) {
  if (cls == code(Class::Autoregressive))
    return "a second-order autoregressive structure keeps |phi1 + phi2| and |phi2 - phi1| within "
           "0.99 (beyond, it divides both parameters by that sum or difference plus 0.01)";
  if (cls == code(Class::MovingAverage))
    return np == 1 ? "a first-order moving-average parameter held by its constraint lies within "
                     "-0.99 and 0.99, or is +-0.995 (otherwise the structure sets it to 0.995)"
                   : "a second-order moving-average structure keeps its first parameter other "
                     "than 0 (it sets it to 0.01), its second other than the first (it sets it "
                     "to 0.9 times the first), and |theta1 + theta2| and |theta2 - theta1| within "
                     "0.99 (beyond, it divides both by that sum or difference plus 0.01)";
  if (cls == code(Class::Arma))
    return "an ARMA(1,1) structure keeps phi other than 0 (it sets it to 0.01) and within -0.999 "
           "and 0.999, theta other than phi (it sets it to 0.9 phi) and within -0.995 and 0.995, "
           "and the lag-1 correlation (1 - phi theta)(phi - theta) / (1 - 2 phi theta + theta^2) "
           "within -1 and 1 (beyond, it divides both by 1.01 |phi theta|)";
  return np == 1 ? "a one-parameter symmetric autoregressive structure keeps its parameter within "
                   "-0.995 and 0.995 (beyond, it divides it by its magnitude plus 0.01)"
                 : "a two-parameter symmetric autoregressive structure keeps its two parameters "
                   "apart (when they are equal it sets the second to 0.98 times the first)";
}

// The held parameters of a time-series structure (classes 1, 2, 3 and 14):
// its evaluation pulls the parameters into the region of their model at
// every pass.  A free start is moved inside there; a held one (fixed,
// constrained, singular or at a boundary) that a rule would move would be
// fitted at another value, the fit of another model: refused.  A value the
// rules leave as it is (a bound itself, where a free fit ends and a refit
// holds it) is the model asked.  A model too long for its order is formed as
// a first-order autoregressive one from its first parameter.
void check_held_time_series(const VSTRUCT& s, int cls, int m, int p0, int np, const std::string& role) {
  auto held = [&](int j) { return s.gmcstr[static_cast<std::size_t>(p0 - 1 + j)] >= code(Con::Fixed); };
  bool ar1 = false;
  // At order 1 a structure is a scaled identity, or the evaluation faults;
  // a first-order moving average keeps its form there (R = 1 + theta^2) and
  // its rule.
  if (m <= 1 && !(cls == code(Class::MovingAverage) && np == 1)) return;
  if (cls == code(Class::Autoregressive))
    ar1 = np < 2 || np > 3 || (np == 2 && m < 3) || (np == 3 && m < 4);
  else if (cls == code(Class::MovingAverage))
    ar1 = np < 1 || np > 2 || (np == 2 && m < 3);
  else if (cls == code(Class::Arma))
    ar1 = np != 2 || m < 3;
  else if (np != 1 && np != 2)
    return;  // the evaluation reports the count
  else
    ar1 = (np == 1 && m < 3) || (np == 2 && m < 4);
  if (np < 1) return;
  for (int j = 0; j < (ar1 ? 1 : np); ++j)
    if (held(j)) held_series.emplace_back(p0 + j, 0.0);
  if (ar1) {
    // Beyond the bound of a first-order correlation the evaluation holds it
    // at the bound (0.98).
    const Where w{s, p0, role};
    if (held(0) && !(std::fabs(w.value()) <= static_cast<double>(0.98f)))
      w.refuse(cls == code(Class::Autoregressive) && np == 1
                   ? "a first-order autoregressive correlation held by its constraint lies within "
                     "-0.98 and 0.98, the bound the structure keeps it in (beyond, the fit would "
                     "hold it at the bound)"
                   : text("at order %d the structure is formed as a first-order autoregressive one "
                          "from this parameter, which held by its constraint lies within -0.98 and "
                          "0.98, the bound that structure keeps it in (beyond, the fit would hold it "
                          "at the bound)",
                          m));
    return;
  }
  // The starts as the fit takes them: below the smallest normal double, 0.
  std::vector<double> g(s.gammas.begin() + (p0 - 1), s.gammas.begin() + (p0 - 1 + np));
  for (double& x : g)
    if (nil(x)) x = 0.0;
  const std::vector<double> start = g;
  time_series_region_(cls, np, g.data());
  for (int j = 0; j < np; ++j) {
    const double v = start[static_cast<std::size_t>(j)];
    if (!held(j) || g[static_cast<std::size_t>(j)] == v) continue;
    if (cls == code(Class::MovingAverage) && np == 1)
      Where{s, p0, role}.refuse(time_series_region_text(cls, np));
    std::string others;
    for (int i = 0; i < np; ++i)
      if (i != j)
        others += text(", %s %s = %.10g", held(i) ? "held" : "free",
                       s.gnames[static_cast<std::size_t>(p0 - 1 + i)].c_str(),
                       s.gammas[static_cast<std::size_t>(p0 - 1 + i)]);
    Where{s, p0 + j, role}.refuse(text(
        "it is held by its constraint, and %s: with these starts (%s = %.10g%s) the structure "
        "would set it to %.10g, and the fit would be of another model (a start of a free "
        "parameter of the structure may take it there too)",
        time_series_region_text(cls, np).c_str(), s.gnames[static_cast<std::size_t>(p0 - 1 + j)].c_str(), v,
        others.c_str(), g[static_cast<std::size_t>(j)]));
  }
}

}  // namespace

std::vector<MiddleXfa> middle_xfa_structures(const VSTRUCT& s) {
  std::vector<MiddleXfa> found;
  for (const int code : s.tyfact) {
    if (code < _tyfact) continue;
    const int d = code / _tyfact, first = code % _tyfact;
    if (d < 3 || first < 1 || first - 1 + d > s.nstruc ||
        static_cast<std::size_t>(first - 1 + d) * _struc > s.struc.size())
      continue;
    for (int m = 1; m < d - 1; ++m)
      if (rec(s, first - 1 + m, Word::Class) == Class::Xfa) found.push_back({first - 1 + m, m + 1, d});
  }
  return found;
}

namespace {

// The coordinates of the points of distance structure `snum`: n points of
// d values each; empty when the structure's record is not found.
struct Points {
  const double* x = nullptr;
  long long n = 0, d = 0;
};

Points points_of(const FIXED& known, int snum) {
  for (int r = 0; r < known.nainv; ++r) {
    const std::size_t w = static_cast<std::size_t>(_locainv) * static_cast<std::size_t>(r);
    if (w + 3 >= known.locainv.size() ||
        known_word(&known.locainv[w], KnownWord::Type) != code(Storage::Coordinates) + snum)
      continue;
    const long long n = known_word(&known.locainv[w], KnownWord::Order),
                    l = known_word(&known.locainv[w], KnownWord::Side);
    const TableArea<const double> values = record_values(known, r);
    if (n < 1 || values.p == nullptr || l < 1 || static_cast<std::size_t>(l) >= known.llainv.size())
      return {};
    const long long d = known.llainv[static_cast<std::size_t>(l)];  // coordinates per point
    if (d < 1 || n * d > values.words) return {};
    return Points{values.p, n, d};
  }
  return {};
}

// The smallest positive and the largest distance between the points of a
// distance structure (over its first two coordinates), and whether the
// points spread over two dimensions (their second coordinates differ); 0
// and false when the structure's coordinates are not found.
struct Spread {
  double least = 0.0, most = 0.0;
  bool planar = false;
};

// Over all pairs (the largest distance needs them), asking R for an
// interrupt every 256 points.
Spread spread_of(const FIXED& known, int snum) {
  const Points pts = points_of(known, snum);
  if (pts.n < 2) return {};
  const long long n = pts.n, d = pts.d;
  const double* x = pts.x;
  double least = HUGE_VAL, most = 0.0;
  for (long long i = 1; i < n; ++i) {
    if ((i & 255) == 0) check_interrupt();
    for (long long j = 0; j < i; ++j) {
      const double dx = x[i * d] - x[j * d], dy = d >= 2 ? x[i * d + 1] - x[j * d + 1] : 0.0;
      const double e = std::sqrt(dx * dx + dy * dy);
      if (e > 0.0 && e < least) least = e;
      if (e > most) most = e;
    }
  }
  bool planar = false;
  for (long long i = 1; i < n && d >= 2 && !planar; ++i) planar = x[i * d + 1] != x[1];
  if (most > 0.0 && std::isfinite(most)) return Spread{least, most, planar};
  return {};
}

// What the coordinates of the fit's distance structures, as given, say: per
// structure, the cause of a singular correlation matrix (empty for none) and
// the spread of its points (Matern and finite-range models, whose range
// starts are checked against it).  Taken before the fit, since the
// repeated-point rule of the exponential models moves points; one per
// module, reset by every fit's start checks.
struct CoordinateNotes {
  std::vector<std::string> cause;
  std::vector<Spread> spread;  // of Matern and finite-range structures
};
CoordinateNotes notes;

// The parameters of a distance structure (class 6), by its model code; the
// range of the finite-range and Matern models against the distances of the
// structure's points, beyond which the correlations of all pairs are nearly
// alike (nil, or nearly one) and the range cannot be estimated from there.
void check_spatial(const VSTRUCT& s, int p0, int nproper, int model, const std::string& role,
                   const Spread& spread) {
  auto at = [&](int j) { return Where{s, p0 + j - 1, role}; };
  const bool known_spread = spread.most > 0.0;
  if (is_finite_range(model)) {
    // A range below the smallest distance is repaired by the range check;
    // one far beyond the largest leaves every pair within range, with
    // correlations that hardly move with it.  A few times the largest
    // distance is still a start the fit moves from.
    const Where w = at(1);
    const double range = model == Spatial::Linear ? 1.0 / w.value() : w.value();
    if (known_spread && range > 20.0 * spread.most)
      w.refuse(
          text("the %s %g leaves every pair of points within range, far beyond their largest "
               "distance %g, so that the range cannot be estimated from there: start the range "
               "below %g",
               model == Spatial::Linear ? "slope gives a range of" : "range", range, spread.most,
               20.0 * spread.most));
    // The multiplier of the off-diagonal correlations is a proportion.
    if (nproper >= 2)
      check_open(at(2), 0.0, 1.0 + 1e-12,
                 "the multiplier of the correlations of a finite-range model lies in (0, 1]");
    return;
  }
  if (model == Spatial::Matern) {
    static const char* const why[] = {
        "the range of a Matern correlation is positive", "the smoothness of a Matern correlation is positive",
        "the anisotropy ratio of a Matern correlation is positive"};
    for (int j = 1; j <= nproper && j <= 5; ++j) {
      if (j == 4) continue;  // the anisotropy angle may take any value
      if (j == 5) {
        check_open(at(j), 0.0, HUGE_VAL, "the power of the distance of a Matern correlation is positive");
        continue;
      }
      check_open(at(j), 0.0, HUGE_VAL, why[j - 1]);
    }
    // Below a twentieth of the smallest distance even the nearest points
    // are nearly uncorrelated (e^-20 for the exponential form), yet a
    // range a few times below it may be the optimum of a weak spatial
    // field, from which a fit restarts.
    if (known_spread && nproper >= 1) {
      const double lo = spread.least / 20, hi = 100 * spread.most;
      const Where w = at(1);
      if (w.value() < lo || w.value() > hi)
        w.refuse(text("a Matern range is estimated from points whose distances run from %g to %g only "
                      "when it starts between a twentieth of the smallest and 100 times the largest "
                      "(%g to %g); from further out the correlations of all pairs are nearly %s",
                      spread.least, spread.most, lo, hi, w.value() < lo ? "nil" : "one"));
    }
    return;
  }
  const char* why = is_power_exponential(model)
                        ? "the correlation parameter of a power-exponential model lies in (0, 1)"
                        : "the correlation parameter of an exponential model lies in (0, 1)";
  for (int j = 1; j <= nproper && j <= 2; ++j) check_open(at(j), 0.0, 1.0, why);
}

}  // namespace

// Notes the coordinates of the fit's distance structures for
// coordinate_cause (defined below).
void note_coordinates(const VSTRUCT& s, const FIXED& known);

namespace {

// A parameter linked to the leader of its group (an equality link of the
// model frame's vcc) is its scale times the leader, which the update sets
// after the first pass; started elsewhere, the first pass would be of
// another model, and with the leader held the passes after it would fall
// from that pass's likelihood without end.  It starts from its linked
// value, as the parameters of a linear constraint start from their fit to
// it.
void link_starts(VSTRUCT& s) {
  const auto ng = static_cast<std::size_t>(std::max(s.ngamma, 0));
  if (s.gequal.size() < ng || s.gmcon.size() < ng) return;
  for (std::size_t q = 0; q < ng; ++q) {
    const int m = s.gequal[q];
    if (m < 1 || static_cast<std::size_t>(m) > ng || static_cast<std::size_t>(m) == q + 1) continue;
    const double v = s.gmcon[q] * s.gammas[static_cast<std::size_t>(m - 1)];
    if (std::isfinite(v)) s.gammas[q] = v;
  }
}

}  // namespace

void checkStarts(VSTRUCT& s, const MODEL& inter, const FIXED& known) {
  held_series.clear();
  note_coordinates(s, known);
  const auto ng = static_cast<std::size_t>(std::max(s.ngamma, 0));
  if (s.gammas.size() < ng || s.gnames.size() < ng || s.gmcstr.size() < ng) return;
  link_starts(s);
  // The first structure of the residual: structures before it belong to
  // random terms.
  int first_residual = s.nstruc + 1;
  for (int j = 0; j < s.nsect; ++j)
    if (static_cast<std::size_t>(_nrsect * (j + 1)) <= s.nrsect.size() &&
        section_word(s.nrsect.data(), j + 1, SectionWord::FirstStruc) >= 1)
      first_residual =
          std::min(first_residual, section_word(s.nrsect.data(), j + 1, SectionWord::FirstStruc));

  // Scaled-identity random terms: their variance.
  for (std::size_t k = 0; k < s.tyfact.size(); ++k) {
    const int c = s.tyfact[k];
    if (c < 1 || c >= _tyfact || c > s.ngamma) continue;
    const int term = k < static_cast<std::size_t>(std::max(inter.nfactp, 0)) ? inter.P_neword[k] : 0;
    const std::string tname = term >= 1 && static_cast<std::size_t>(term) <= inter.factor_names.size()
                                  ? inter.factor_names[static_cast<std::size_t>(term - 1)]
                                  : std::to_string(term);
    check_variance(Where{s, c, "the variance of random term " + tname}, true);
  }

  // The variance of each residual section.
  for (int j = 0; j < s.nsect; ++j) {
    if (static_cast<std::size_t>(_nrsect * (j + 1)) > s.nrsect.size()) break;
    const int p = section_word(s.nrsect.data(), j + 1, SectionWord::ScaleParam),
              first = section_word(s.nrsect.data(), j + 1, SectionWord::FirstStruc);
    if (p < 1 || p > s.ngamma) continue;
    const std::string sec = first >= 1 && first <= s.nstruc ? owner_of(s.snames[static_cast<std::size_t>(first - 1)])
                                                            : std::to_string(j + 1);
    check_variance(Where{s, p, "the variance of residual section " + sec}, false);
  }

  // The structures.
  for (int k = 0; k < s.nstruc; ++k) {
    const int order = rec(s, k, Word::Order), n2 = rec(s, k, Word::Params),
              cls = rec(s, k, Word::Class), p0 = rec(s, k, Word::First);
    // A class whose matrix is formed from parameters (a correlation, a
    // distance model, variances, an unstructured or factor-analytic
    // matrix) given none: its evaluation would read a parameter it does
    // not have.
    if (n2 < 1 && cls >= code(Class::Autoregressive) && cls != code(Class::Own)) {
      const std::string& sname = s.snames[static_cast<std::size_t>(k)];
      throw RInputError(text(
          "Variance structure %s has class %d (%s) but no initial values: a structure of this "
          "class is formed from its parameters; give its 'initial' values, or give it the class "
          "of a structure without parameters (struc word 3: 0 for the identity)",
          sname.c_str(), cls,
          structure_label(std::vector<int>(s.struc.begin() + _struc * k,
                                           s.struc.begin() + _struc * (k + 1))).c_str()));
    }
    // A half-order structure of a random term: the form [[0, I], [I, -H]]
    // exists for a diagonal, unstructured or L D L' H alone; the other
    // classes' half-order evaluation does not give the model's matrix.
    if (rec(s, k, Word::Half) == kHalfOrder && k + 1 < first_residual &&
        cls != Class::Diagonal && cls != Class::Unstructured && cls != Class::Ldl)
      throw RInputError(text(
          "The structure %s (%s) is of half order (struc word 15 = 2), which a structure of "
          "class %d has not: a half-order structure is a diagonal, unstructured or L D L' matrix "
          "(class 8, 9 or 11); give its matrix at full order",
          s.snames[static_cast<std::size_t>(k)].c_str(),
          structure_label(std::vector<int>(s.struc.begin() + _struc * k,
                                           s.struc.begin() + _struc * (k + 1))).c_str(),
          cls));
    if (p0 < 1 || n2 < 1 || p0 + n2 - 1 > s.ngamma) continue;
    const std::string& sname = s.snames[static_cast<std::size_t>(k)];
    const bool residual = k + 1 >= first_residual;
    const std::string role = (residual ? "residual structure " : "structure ") + sname + " (" +
                             structure_label(std::vector<int>(s.struc.begin() + _struc * k,
                                                              s.struc.begin() + _struc * (k + 1))) +
                             ")";
    const int m = rec(s, k, Word::Half) == kHalfOrder ? order / 2 : order;
    // Parameter layout: an own scale last, or heterogeneous variances last.
    const bool own_scale = rec(s, k, Word::Scale) >= 1 && cls != Class::Own;
    const bool hetero =
        !own_scale && cls >= Class::Autoregressive && cls <= Class::Spatial && n2 > m && m >= 1;
    // A residual's half-order form [[0, I], [I, -H]] over records and their
    // auxiliary partners exists for a diagonal, unstructured or L D L' H
    // alone: the log-determinant of an own scale of the augmented form is
    // not formed, and the other classes have no such form.
    if (residual && rec(s, k, Word::Half) == kHalfOrder) {
      if (cls != Class::Diagonal && cls != Class::Unstructured && cls != Class::Ldl)
        throw RInputError(text(
            "The %s is of half order (struc word 15 = 2), which a residual structure of class %d "
            "has not: a half-order residual structure is a diagonal, unstructured or L D L' "
            "matrix (class 8, 9 or 11); give its matrix at full order",
            role.c_str(), cls));
      if (own_scale)
        throw RInputError(text(
            "The %s is of half order (struc word 15 = 2) with a scale parameter of its own: a "
            "half-order residual structure with its own scale is not fitted; give the scale to "
            "the section's variance, or the matrix at full order",
            role.c_str()));
    }
    // A scaled identity or a known matrix has one parameter, its scale: a
    // structure of such a class given several starts would be formed from
    // the first and the others left without a matrix.
    if ((cls == Class::Identity || cls < 0) && n2 > 1)
      throw RInputError(
          text("The %s has %d initial values; a structure of class %d (%s) has one "
               "parameter, its scale: give the structure the class of the model its "
               "parameters belong to (struc word 3) or one initial value",
               role.c_str(), n2, cls < 0 ? -code(Class::Own) : cls,
               cls < 0 ? "known matrix" : "identity"));
    int nproper = n2;
    if (own_scale) {
      nproper -= 1;
      check_variance(Where{s, p0 + n2 - 1, role + ", its scale"}, false);
    } else if (hetero) {
      nproper -= m;
      for (int j = n2 - m; j < n2; ++j) check_variance(Where{s, p0 + j, role + ", its variances"}, false);
    }
    switch (cls) {
      case code(Class::Identity): check_variance(Where{s, p0, role}, !residual); break;
      case code(Class::Autoregressive):
      case code(Class::MovingAverage):
      case code(Class::Arma):
      case code(Class::SymmetricAr): check_held_time_series(s, cls, m, p0, nproper, role); break;
      case code(Class::Correlation):
        for (int j = 0; j < nproper; ++j)
          check_open(Where{s, p0 + j, role}, -1.0, 1.0, "a correlation lies in (-1, 1)");
        break;
      case code(Class::Spatial):
        check_spatial(s, p0, nproper, rec(s, k, Word::SpatialCode), role,
                      notes.spread[static_cast<std::size_t>(k)]);
        break;
      case code(Class::Diagonal):
        if (rec(s, k, Word::Half) != kHalfOrder)
          for (int j = 0; j < n2; ++j) check_variance(Where{s, p0 + j, role}, true);
        break;
      case code(Class::Unstructured):
        // Every variance and covariance of the matrix is a parameter.
        if (rec(s, k, Word::Half) != kHalfOrder &&
            static_cast<long long>(nproper) != static_cast<long long>(m) * (m + 1) / 2)
          throw RInputError(text("The %s has %d initial values for its matrix; an unstructured matrix "
                                 "of order %d takes %lld (every variance and covariance, the lower "
                                 "triangle by rows): give its 'initial' that many values",
                                 role.c_str(), nproper, m, static_cast<long long>(m) * (m + 1) / 2));
        check_unstructured(s, k, p0, n2, role, residual);
        break;
      case code(Class::FactorAnalytic):
      case code(Class::FactorAnalytic2):
      case code(Class::Xfa): check_specific_variances(s, k, p0, n2, role); break;
      default:
        if (cls < 0) check_variance(Where{s, p0, role}, !residual);
        break;
    }
  }
  // What is left below the smallest normal double (a covariance, a loading)
  // starts from 0: the update's relative changes would divide by it.
  for (std::size_t i = 0; i < ng; ++i)
    if (nil(s.gammas[i])) s.gammas[i] = 0.0;
  for (auto& h : held_series) h.second = s.gammas[static_cast<std::size_t>(h.first - 1)];
  check_zero_psi_placement(s);
}

std::string parameter_element(const VSTRUCT& s, const MODEL& inter, int p) {
  int first_residual = s.nstruc + 1;
  for (int j = 0; j < s.nsect; ++j) {
    if (static_cast<std::size_t>(_nrsect * (j + 1)) > s.nrsect.size()) break;
    const int f = section_word(s.nrsect.data(), j + 1, SectionWord::FirstStruc);
    if (f >= 1) first_residual = std::min(first_residual, f);
  }
  // A parameter of a structure: the component named after the "!".
  for (int k = 0; k < s.nstruc && static_cast<std::size_t>(k) < s.snames.size(); ++k) {
    if (static_cast<std::size_t>(_struc * (k + 1)) > s.struc.size()) break;
    const int p0 = rec(s, k, Word::First), n2 = rec(s, k, Word::Params);
    if (p0 < 1 || p < p0 || p >= p0 + n2) continue;
    const std::string& sname = s.snames[static_cast<std::size_t>(k)];
    const std::size_t bang = sname.find('!');
    const std::string owner = owner_of(sname);
    return (bang == std::string::npos ? std::string() : "component '" + sname.substr(bang + 1) + "' of ") +
           (k + 1 >= first_residual ? "Rparam section " : "Gparam element ") + owner;
  }
  // The variance of a residual section.
  for (int j = 0; j < s.nsect; ++j) {
    if (static_cast<std::size_t>(_nrsect * (j + 1)) > s.nrsect.size()) break;
    if (section_word(s.nrsect.data(), j + 1, SectionWord::ScaleParam) != p) continue;
    const int f = section_word(s.nrsect.data(), j + 1, SectionWord::FirstStruc);
    return "the variance of Rparam section " +
           (f >= 1 && f <= s.nstruc && static_cast<std::size_t>(f) <= s.snames.size()
                ? owner_of(s.snames[static_cast<std::size_t>(f - 1)])
                : std::to_string(j + 1));
  }
  // The variance of a scaled-identity random term.
  for (std::size_t k = 0; k < s.tyfact.size(); ++k) {
    if (s.tyfact[k] != p) continue;
    const int term = k < static_cast<std::size_t>(std::max(inter.nfactp, 0)) ? inter.P_neword[k] : 0;
    if (term >= 1 && static_cast<std::size_t>(term) <= inter.factor_names.size())
      return "Gparam element " + inter.factor_names[static_cast<std::size_t>(term - 1)];
  }
  return "its Gparam or Rparam element";
}

std::vector<std::string> held_series_moved(const VSTRUCT& s) {
  std::vector<std::string> out;
  const std::size_t L = static_cast<std::size_t>(std::max(s.lstruc, 0));
  for (const auto& [p, given] : held_series) {
    const auto q = static_cast<std::size_t>(p - 1);
    if (p < 1 || q >= s.gammas.size() || q >= s.gnames.size() || s.gammas[q] == given) continue;
    // A parameter linked to another takes its values from there; the
    // leader of a linked group (linked to itself) is checked.
    if (q < s.gequal.size() && s.gequal[q] != 0 && s.gequal[q] != p) continue;
    int k = 0;
    while (k < s.nstruc && static_cast<std::size_t>(k + 1) * L <= s.struc.size() &&
           !(p >= rec(s, k, Word::First) && p < rec(s, k, Word::First) + rec(s, k, Word::Params)))
      ++k;
    const bool found = k < s.nstruc && static_cast<std::size_t>(k + 1) * L <= s.struc.size();
    const std::string where =
        found ? s.snames[static_cast<std::size_t>(k)] + ", " +
                    structure_label(std::vector<int>(s.struc.begin() + static_cast<std::ptrdiff_t>(L * k),
                                                     s.struc.begin() + static_cast<std::ptrdiff_t>(L * (k + 1))))
              : std::string("a time-series structure");
    out.push_back(text(
        "Variance parameter %s (structure %s) is held by its constraint at %.10g, but the fit "
        "moved the free parameters of its structure to where the structure's region rules move the "
        "held one too "
        "(to %.10g): the estimates are of another model and the fit is not converged; hold a "
        "value further inside the region, or hold the other parameters of the structure too\n",
        s.gnames[q].c_str(), where.c_str(), given, s.gammas[q]));
  }
  return out;
}

namespace {


std::string cause_of(const FIXED& known, int snum) {
  const Points pts = points_of(known, snum);
  if (pts.n < 2) return "";
  const long long n = pts.n, d = pts.d;
  const double* x = pts.x;
  auto X = [&](long long i) { return x[i * d]; };
  auto Y = [&](long long i) { return d >= 2 ? x[i * d + 1] : 0.0; };
  double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
  for (long long i = 0; i < n; ++i) {
    lo[0] = std::min(lo[0], X(i)), hi[0] = std::max(hi[0], X(i));
    lo[1] = std::min(lo[1], Y(i)), hi[1] = std::max(hi[1], Y(i));
  }
  if (hi[0] == lo[0] && hi[1] == lo[1])
    return text("all %lld points of the structure have the same coordinates (%g, %g): every distance "
                "is 0 and every correlation 1; give the points their own coordinates",
                n, lo[0], lo[1]);
  const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
  // Squared differences below the smallest normal double are 0 or lose
  // their digits: the distance models square them.
  if (extent * extent < DBL_MIN * 1e10)
    return text("the coordinates of the points span %g only: the squares of their differences "
                "underflow, so that the distances are 0 or lose their digits; rescale the "
                "coordinates (to units in which neighbours lie about 1 apart)",
                extent);
  // Coincident points: equal coordinates, found by sorting.
  std::vector<long long> order(static_cast<std::size_t>(n));
  for (long long i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [&](long long a, long long b) {
    return X(a) != X(b) ? X(a) < X(b) : Y(a) != Y(b) ? Y(a) < Y(b) : a < b;
  });
  std::vector<std::pair<long long, long long>> pairs;
  for (long long k = 1; k < n; ++k) {
    const long long i = order[static_cast<std::size_t>(k - 1)], j = order[static_cast<std::size_t>(k)];
    if (X(i) == X(j) && Y(i) == Y(j)) pairs.emplace_back(std::min(i, j), std::max(i, j));
  }
  if (pairs.empty()) return "";
  std::sort(pairs.begin(), pairs.end());
  std::string list;
  for (std::size_t k = 0; k < pairs.size() && k < 5; ++k)
    list += (k == 0 ? "" : ", ") + text("%lld and %lld", pairs[k].first + 1, pairs[k].second + 1);
  if (pairs.size() > 5) list += text(" and %lld more pairs", static_cast<long long>(pairs.size() - 5));
  const long long i = pairs[0].first;
  return text("points %s of the structure (its levels in order) have the same coordinates (the first "
              "at %g, %g): their rows of the correlation matrix are equal; give each point its own "
              "coordinates, or model repeated records at a point by a term of their own",
              list.c_str(), X(i), Y(i));
}

}  // namespace

void note_coordinates(const VSTRUCT& s, const FIXED& known) {
  notes.cause.assign(static_cast<std::size_t>(std::max(s.nstruc, 0)), std::string());
  notes.spread.assign(notes.cause.size(), Spread());
  for (int k = 0; k < s.nstruc; ++k) {
    if (rec(s, k, Word::Class) != Class::Spatial) continue;
    notes.cause[static_cast<std::size_t>(k)] = cause_of(known, k + 1);
    const int code = rec(s, k, Word::SpatialCode);
    if (code == Spatial::Matern || is_finite_range(code))
      notes.spread[static_cast<std::size_t>(k)] = spread_of(known, k + 1);
  }
}

DistanceSpread distance_spread(int snum) {
  if (snum < 1 || static_cast<std::size_t>(snum) > notes.spread.size()) return {};
  const Spread& s = notes.spread[static_cast<std::size_t>(snum - 1)];
  return DistanceSpread{s.least, s.most, s.planar};
}

std::string coordinate_cause(const VSTRUCT& s, int snum) {
  if (snum < 1 || static_cast<std::size_t>(snum) > notes.cause.size()) return "";
  const std::string& c = notes.cause[static_cast<std::size_t>(snum - 1)];
  if (!c.empty()) return c;
  // A Matern correlation so smooth and long-ranged that the nearest points
  // correlate nearly 1: the matrix is singular in floating point.
  const double least = notes.spread[static_cast<std::size_t>(snum - 1)].least;
  const int k = snum - 1, p0 = rec(s, k, Word::First), np = rec(s, k, Word::Params);
  if (rec(s, k, Word::SpatialCode) != Spatial::Matern || !(least > 0.0) || p0 < 1 || p0 > s.ngamma) return "";
  const double phi = s.gammas[static_cast<std::size_t>(p0 - 1)];
  const double nu = np >= 2 && p0 + 1 <= s.ngamma ? s.gammas[static_cast<std::size_t>(p0)] : 0.5;
  if (!(phi > 0.0) || !(nu > 0.0) || nu > 100.0) return "";
  const double t = least / phi;
  const double r = std::exp(nu * std::log(t) + std::log(Rf_bessel_k(t, nu, 1.0)) -
                            (nu - 1.0) * std::log(2.0) - std::lgamma(nu));
  if (!(r > 0.99)) return "";
  return text("at the range phi = %g and smoothness nu = %g the nearest points (%g apart) correlate "
              "%.6f: a correlation this smooth over these points is singular in floating point; "
              "start the range or the smoothness lower",
              phi, nu, least, r);
}

}  // namespace tamzel_r

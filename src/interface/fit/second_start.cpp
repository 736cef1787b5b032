// The second start of a converged fit whose likelihood has several maxima:
// which parameters move and where they start (factor-analytic specific
// variances at zero; the range of a finite-range spatial correlation, by a
// grid of ranges), and the starts put into a second fit's structures.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "fit/fit.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// Grid of the range search: points across the span, then two refinements
// between the neighbours of the best point so far.
constexpr int kGridPoints = 16;
constexpr int kRefinePoints = 6;
constexpr int kRefinements = 2;

const int* record(const FitEnd& end, int k) {
  return end.struc.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(end.lstruc);
}

bool whole_record(const FitEnd& end, int k) {
  return end.lstruc >= kStrucWords &&
         static_cast<std::size_t>(k + 1) * static_cast<std::size_t>(end.lstruc) <= end.struc.size();
}

// A parameter the user left free and the fit may move: one the user gave a
// free code (a parameter held by the user, fixed, constrained, singular or
// at a boundary, keeps its value: moved, the second fit would be of another
// model), not fixed by the fit (a structural zero, a variance the user
// started at zero in an extended factor-analytic structure), and not tied
// to others.
bool user_free(const FitEnd& end, std::size_t q) {
  return q < end.gammas.size() && q < end.gmcstr.size() && q < end.rgmstr.size() &&
         q < end.gequal.size() && end.gmcstr[q] < code(Con::Fixed) &&
         end.rgmstr[q] % kConModulus != Con::Fixed && end.gequal[q] == 0 &&
         std::isfinite(end.gammas[q]);
}

std::string shown_value(double v) { return text("%.6g", v); }

}  // namespace

FitEnd fit_end(const VSTRUCT& struc, const MODEL& inter) {
  FitEnd e;
  e.lstruc = struc.lstruc;
  e.nstruc = struc.nstruc;
  e.ngamma = struc.ngamma;
  e.nfrstg = struc.nfrstg;
  e.struc = struc.struc;
  e.gmcstr = struc.gmcstr;
  e.rgmstr = struc.rgmstr;
  e.tgamma = struc.tgamma;
  e.gequal = struc.gequal;
  e.gammas = struc.gammas;
  e.gnames = struc.gnames;
  const auto ng = static_cast<std::size_t>(std::max(struc.ngamma, 0));
  e.gequal.resize(std::max(e.gequal.size(), ng), 0);
  e.least.assign(static_cast<std::size_t>(std::max(struc.nstruc, 0)), 0.0);
  e.most = e.least;
  e.planar.assign(e.least.size(), 0);
  for (int k = 0; k < struc.nstruc; ++k) {
    const DistanceSpread d = distance_spread(k + 1);
    e.least[static_cast<std::size_t>(k)] = d.least;
    e.most[static_cast<std::size_t>(k)] = d.most;
    e.planar[static_cast<std::size_t>(k)] = d.planar ? 1 : 0;
  }
  e.normal = inter.distbn * inter.link <= 1;
  return e;
}

bool specific_variances_inside(const FitEnd& end, SecondStart& start) {
  start.gammas = end.gammas;
  start.moved.clear();
  for (int k = 0; k < end.nstruc && whole_record(end, k); ++k) {
    const int* rec = record(end, k);
    const int cls = word(rec, Word::Class);
    if (cls != Class::FactorAnalytic2 && cls != Class::Xfa) continue;
    const long long n = word(rec, Word::Order), nf = word(rec, Word::Factors),
                    first = word(rec, Word::First), n2 = word(rec, Word::Params);
    // Rows and the positions (from the first parameter, 0-based) of a row's
    // specific variance and of its loading on factor j: the covariance form
    // holds the loadings by factor, then the variances; the extended form
    // the variances of its p = n - k rows, then the loadings.
    const bool xfa = cls == Class::Xfa;
    const long long rows = xfa ? n - nf : n;
    if (first < 1 || nf < 1 || rows < 1 || rows * (nf + 1) > n2 || first - 1 + rows * (nf + 1) > end.ngamma)
      continue;
    auto psi_at = [&](long long i) { return static_cast<std::size_t>(first - 1 + (xfa ? i : rows * nf + i)); };
    auto loading_at = [&](long long i, long long j) {
      return static_cast<std::size_t>(first - 1 + (xfa ? rows * (j + 1) + i : rows * j + i));
    };
    double largest = 0.0;
    for (long long i = 0; i < rows; ++i) largest = std::max(largest, std::fabs(end.gammas[psi_at(i)]));
    for (long long i = 0; i < rows; ++i) {
      const std::size_t q = psi_at(i);
      if (!user_free(end, q) || end.tgamma[q] != Type::Variance) continue;
      double total = end.gammas[q];
      for (long long j = 0; j < nf; ++j) total += end.gammas[loading_at(i, j)] * end.gammas[loading_at(i, j)];
      const int c = end.rgmstr[q] % kConModulus;
      const bool held = c == Con::Boundary || c == Con::ZeroSpecific;
      if (!held && !(std::fabs(end.gammas[q]) <= 1e-6 * total)) continue;
      // Half the row's total variance (what the loadings explain), else a
      // tenth of the largest specific variance of the structure.
      const double inside = total > 0.0 && std::isfinite(total) ? 0.5 * total : 0.1 * largest;
      if (!(inside > 0.0) || !std::isfinite(inside)) continue;
      start.gammas[q] = inside;
      start.moved.push_back(q);
    }
  }
  start.what.clear();
  for (std::size_t m = 0; m < start.moved.size(); ++m) {
    const std::size_t q = start.moved[m];
    start.what += (m == 0 ? "" : ", ") +
                  (q < end.gnames.size() ? end.gnames[q] : "parameter " + std::to_string(q + 1)) +
                  " from " + shown_value(start.gammas[q]);
  }
  return !start.moved.empty();
}

std::vector<RangeAxis> finite_ranges(const FitEnd& end) {
  std::vector<RangeAxis> axes;
  for (int k = 0; k < end.nstruc && whole_record(end, k); ++k) {
    const int* rec = record(end, k);
    if (word(rec, Word::Class) != Class::Spatial || !is_finite_range(word(rec, Word::SpatialCode)))
      continue;
    const int first = word(rec, Word::First), model = word(rec, Word::SpatialCode);
    if (first < 1 || first > end.ngamma || static_cast<std::size_t>(k) >= end.most.size()) continue;
    if ((model == Spatial::Linear || model == Spatial::LinearRange) && end.planar[static_cast<std::size_t>(k)])
      continue;
    const auto q = static_cast<std::size_t>(first - 1);
    if (!user_free(end, q) || end.tgamma[q] != Type::BoundedBelow) continue;
    const double least = end.least[static_cast<std::size_t>(k)], most = end.most[static_cast<std::size_t>(k)];
    if (!(least > 0.0) || !(most > least) || !std::isfinite(most)) continue;
    // Ranges below the smallest distance leave every pair uncorrelated;
    // below a hundredth of the largest they say little more.
    RangeAxis a;
    a.q = q;
    a.structure = k + 1;
    a.slope = model == Spatial::Linear;
    a.lo = std::max(1.01 * least, most / 100.0);
    a.hi = most;
    if (a.lo < a.hi) axes.push_back(a);
  }
  return axes;
}

double best_grid_value(const RangeAxis& axis, const std::function<double(double)>& loglik_at,
                       double& best_L) {
  struct Point {
    double range, L;
  };
  std::vector<Point> pts;
  auto at = [&](double range) {
    double L = loglik_at(axis.slope ? 1.0 / range : range);
    if (!std::isfinite(L)) L = -HUGE_VAL;
    pts.push_back(Point{range, L});
  };
  auto geometric = [&](double a, double b, int n, bool ends) {
    const int m = ends ? n - 1 : n + 1;
    for (int i = ends ? 0 : 1; ends ? i <= m : i < m; ++i)
      at(std::exp(std::log(a) + (std::log(b) - std::log(a)) * i / m));
  };
  geometric(axis.lo, axis.hi, kGridPoints, true);
  for (int r = 0; r < kRefinements; ++r) {
    std::sort(pts.begin(), pts.end(), [](const Point& x, const Point& y) { return x.range < y.range; });
    std::size_t b = 0;
    for (std::size_t i = 1; i < pts.size(); ++i)
      if (pts[i].L > pts[b].L) b = i;
    const double a = pts[b > 0 ? b - 1 : b].range, c = pts[b + 1 < pts.size() ? b + 1 : b].range;
    if (!(c > a)) break;
    geometric(a, c, kRefinePoints, false);
  }
  std::size_t b = 0;
  for (std::size_t i = 1; i < pts.size(); ++i)
    if (pts[i].L > pts[b].L) b = i;
  best_L = pts[b].L;
  return axis.slope ? 1.0 / pts[b].range : pts[b].range;
}

bool apply_second_start(const FitEnd& end, const SecondStart& start, VSTRUCT& struc) {
  if (struc.ngamma != end.ngamma || struc.nstruc != end.nstruc || struc.lstruc != end.lstruc ||
      struc.struc.size() != end.struc.size() || start.gammas.size() != struc.gammas.size() ||
      struc.rgmstr.size() < start.gammas.size() || struc.tgamma.size() < start.gammas.size())
    return false;
  for (int k = 0; k < struc.nstruc && whole_record(end, k); ++k) {
    const int* done = record(end, k);
    int* rec = struc.struc.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(struc.lstruc);
    if (word(rec, Word::Class) != word(done, Word::Class) || word(rec, Word::First) != word(done, Word::First))
      return false;
    if (word(rec, Word::Class) != Class::FactorAnalytic2) continue;
    // The block as the first fit's first iteration laid it out, whose
    // values the starts hold; the positions beyond it are zero and fixed.
    const int first = word(rec, Word::First), have = word(rec, Word::Params);
    for (Word w : {Word::Params, Word::Factors, Word::Arranged}) word(rec, w) = word(done, w);
    for (int p = first + word(done, Word::Params); first >= 1 && p < first + have && p <= struc.ngamma; ++p) {
      const auto q = static_cast<std::size_t>(p - 1);
      struc.rgmstr[q] = end.rgmstr[q];
      struc.tgamma[q] = end.tgamma[q];
    }
  }
  struc.gammas = start.gammas;
  return true;
}

}  // namespace tamzel_r

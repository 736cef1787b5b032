// Empirical semivariograms of a variable z observed at points (x, y): by
// direction and distance class for irregular points (type 0), and by lag in
// the two directions of a regular grid, with the column lag folded (type 1)
// or signed (type 2).  The semivariance of a class is half the mean squared
// difference of its pairs; pairs with a missing z are left out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "entries.h"
#include "utilities/utilities.h"

using namespace tamzel_r;

namespace {

// Direction of the lag vector (dx, dy) in degrees, in [0, 360); 0 for a NaN.
double theta(double dx, double dy) {
  const double a = std::atan(dy / dx) * 180.0 / 3.141593;
  if (dx >= 0 && dy >= 0) return a;
  if (dx >= 0 && dy <= 0) return a + 360.0;
  if (dx <= 0) return a + 180.0;
  return 0.0;
}

// Four result columns, the first two named by the type.
struct Classes {
  std::vector<double> a, b, gamma;
  std::vector<int> np;
  void resize(std::size_t n) {
    a.assign(n, 0.0);
    b.assign(n, 0.0);
    gamma.assign(n, 0.0);
    np.assign(n, 0);
  }
};

// Type 0: for each direction, pairs within its window by distance class.
Classes directional(const EntryParams& params, int n, const std::vector<double>& x,
                    const std::vector<double>& y, const std::vector<double>& z) {
  const std::vector<double> angle = params.reals("angle");
  const std::size_t nang = angle.size();
  const std::vector<double> tol = params.reals_exactly("angle.tol", nang, "one per direction of 'angle'");
  const std::vector<double> u =
      params.reals_exactly("u", static_cast<std::size_t>(n) * (n + 1) / 2, "the distances of n points, n(n + 1)/2");
  const double xlag = params.real("xlag");
  const double lagtol = params.real("lag.tol");
  const int nlag = params.integer("nlag");
  if (!(xlag > 0) || !std::isfinite(xlag))
    throw RInputError("tamvgram: xlag (the width of a distance class) must be positive and finite");
  if (std::isnan(lagtol)) throw RInputError("tamvgram: lag.tol must be a number");
  if (nlag < 0) throw RInputError("tamvgram: nlag must not be negative");
  for (std::size_t k = 0; k < nang; ++k) {
    if (!std::isfinite(angle[k]) || !std::isfinite(tol[k]))
      throw RInputError("tamvgram: angle and angle.tol must be finite");
    if (tol[k] < 0)
      throw RInputError(text("tamvgram: angle.tol (the width of each direction's window in degrees) must "
                             "not be negative; value %d is %g", static_cast<int>(k) + 1, tol[k]));
  }

  for (double d : u)
    if (d < 0) throw RInputError("tamvgram: the distances in u must not be negative");

  // Sums of the classes reached, by class: as many as hold pairs, whatever nlag.
  struct Sums {
    int count = 0;
    double d = 0.0, sq = 0.0;
  };
  Classes out;
  std::map<int, Sums> classes;
  for (std::size_t k = 0; k < nang; ++k) {
    // The window about the direction taken into [0, 360): a direction
    // outside that range names the same window as its remainder.  Since the
    // two directions of a pair are half a turn apart, a window of half a
    // turn or more holds every pair, and so does a full turn or more, whose
    // edges would wrap onto each other.
    const double half = (tol[k] + 1e-8) / 2;
    double dir = std::fmod(angle[k], 360.0);
    if (dir < 0) dir += 360.0;
    const bool every = half >= 180.0;
    const double upper = std::fmod(dir + half, 360.0);
    double lower = dir - half;
    if (lower < 0) lower += 360.0;
    classes.clear();
    for (int p = 0; p < n; ++p) {
      check_interrupt();
      for (int q = p + 1; q < n; ++q) {
        const double dx = x[static_cast<std::size_t>(q)] - x[static_cast<std::size_t>(p)];
        const double dy = y[static_cast<std::size_t>(q)] - y[static_cast<std::size_t>(p)];
        if (std::fabs(dx) < 1e-10 && std::fabs(dy) < 1e-10) continue;
        const double t1 = theta(dx, dy), t2 = theta(-dx, -dy);
        bool in;
        if (every)
          in = true;
        else if (lower <= upper)
          in = (t1 >= lower && t1 <= upper) || (t2 >= lower && t2 <= upper);
        else
          in = !(t1 > upper && t1 < lower && t2 > upper && t2 < lower);
        if (!in) continue;
        const double d =
            u[static_cast<std::size_t>(p) * n - static_cast<std::size_t>(p) * (p + 1) / 2 + q];
        const double cls = std::trunc(d / xlag) + 1;  // as a double: no integer overflow
        if (!(cls <= nlag)) continue;
        const double mid = (cls - 0.5) * xlag;
        if (!(d >= mid - lagtol && d < mid + lagtol)) continue;
        const double zp = z[static_cast<std::size_t>(p)], zq = z[static_cast<std::size_t>(q)];
        if (ISNAN(zp) || ISNAN(zq)) continue;
        Sums& c = classes[static_cast<int>(cls)];
        ++c.count;
        c.d += d;
        c.sq += (zp - zq) * (zp - zq);
      }
    }
    for (const auto& c : classes) {  // ascending classes
      const int m = c.second.count;
      out.a.push_back(angle[k]);
      out.b.push_back(c.second.d / m);
      out.gamma.push_back(0.5 * c.second.sq / m);
      out.np.push_back(m);
    }
  }
  return out;
}

// Types 1 and 2: the points are rows of constant y with x increasing along a
// row.
Classes lattice(int type, int n, const std::vector<double>& x, const std::vector<double>& y,
                const std::vector<double>& z) {
  if (n < 1) throw RInputError("tamvgram: a grid needs at least one point");
  int nx = 1;
  while (nx < n && x[static_cast<std::size_t>(nx)] > x[static_cast<std::size_t>(nx - 1)]) ++nx;
  if (n % nx != 0)
    throw RInputError(text("tamvgram: %d points do not fill rows of %d points (the leading x "
                           "values that increase)", n, nx));
  const int ny = n / nx;
  const double xr = x[static_cast<std::size_t>(n - 1)] - x[0];
  const double yr = y[static_cast<std::size_t>(n - 1)] - y[0];
  const double dx = nx >= 2 ? xr / (nx - 1) : xr;
  const double dy = ny >= 2 ? yr / (ny - 1) : yr;
  auto zz = [&](int r, int c) { return z[static_cast<std::size_t>(r) * nx + c]; };
  Classes out;
  out.resize(static_cast<std::size_t>(type == 2 ? 2 * n : n));
  std::vector<double> ssum(out.gamma.size(), 0.0);
  auto add = [&](std::size_t e, double za, double zb) {
    if (ISNAN(za) || ISNAN(zb)) return;
    ++out.np[e];
    ssum[e] += (za - zb) * (za - zb);
  };
  if (type == 2) {
    for (int ky = 0; ky < ny; ++ky)
      for (int kx = 0; kx < nx; ++kx) {
        check_interrupt();
        const std::size_t e = static_cast<std::size_t>(kx + ky * nx), f = e + static_cast<std::size_t>(n);
        out.a[e] = out.a[f] = kx * dx;
        out.b[e] = ky * dy;
        out.b[f] = -ky * dy;
        for (int r = 0; r < ny; ++r)
          for (int c = 0; c + kx < nx; ++c) {
            if (r + ky < ny) add(e, zz(r, c), zz(r + ky, c + kx));
            if (r - ky >= 0) add(f, zz(r, c), zz(r - ky, c + kx));
          }
      }
  } else {
    for (int kr = 0; kr < ny; ++kr)
      for (int k = 0; k < nx; ++k) {
        const std::size_t e = static_cast<std::size_t>(kr * nx + k);
        out.a[e] = k * dx;
        out.b[e] = kr * dy;
      }
    for (int r = 0; r < ny; ++r)
      for (int c = 0; c < nx; ++c) {
        check_interrupt();
        for (int kr = 0; r + kr < ny; ++kr)
          for (int c2 = kr == 0 ? c : 0; c2 < nx; ++c2)
            add(static_cast<std::size_t>(kr * nx + std::abs(c2 - c)), zz(r, c), zz(r + kr, c2));
      }
  }
  for (std::size_t e = 0; e < ssum.size(); ++e)
    if (out.np[e] > 0) out.gamma[e] = 0.5 * ssum[e] / out.np[e];
  return out;
}

// A result that is not finite comes from finite input too large for its
// squares or sums: refused with the input it comes from.
void check_finite(const Classes& out, int type, const std::vector<double>& z) {
  double zmax = 0.0;
  for (double v : z)
    if (!ISNAN(v)) zmax = std::max(zmax, std::fabs(v));
  for (std::size_t e = 0; e < out.gamma.size(); ++e) {
    if (!std::isfinite(out.gamma[e]))
      throw RInputError(text("tamvgram: the semivariance of class %lld is not finite: the squared differences "
                             "of z overflow (|z| reaches %g); z must be small enough for its squared "
                             "differences to be finite: rescale z",
                             static_cast<long long>(e + 1), zmax));
    if (!std::isfinite(out.a[e]) || !std::isfinite(out.b[e]))
      throw RInputError(text("tamvgram: the %s of class %lld is not finite: %s overflow; rescale them",
                             type == 0 ? "mean distance" : "lag", static_cast<long long>(e + 1),
                             type == 0 ? "the distances in u" : "the differences of the coordinates x and y"));
  }
}

}  // namespace

extern "C" SEXP tamvgram(SEXP PARAMS) {
  return call_entry("tamvgram", [&]() -> SEXP {
    const EntryParams params(PARAMS, "tamvgram");
    const int n = params.integer("n");
    const int type = params.integer("type");
    // Another type names no semivariogram: its rows would all be zeros.
    if (type < 0 || type > 2)
      throw RInputError(text("tamvgram: PARAMS element 'type' is %d; the types are 0 (irregular points, by "
                             "direction and distance class), 1 (a regular grid, column lags folded) and 2 "
                             "(a regular grid, signed lags)",
                             type));
    if (n < 0) throw RInputError("tamvgram: n must not be negative");
    const std::size_t un = static_cast<std::size_t>(n);
    const std::vector<double> x = params.reals_exactly("x", un, "one per point, n"),
                              y = params.reals_exactly("y", un, "one per point, n"),
                              z = params.reals_exactly("z", un, "one per point, n");
    for (std::size_t i = 0; i < un; ++i)
      if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
        throw RInputError("tamvgram: the coordinates x and y must be finite");
    for (std::size_t i = 0; i < un; ++i)
      if (!ISNAN(z[i]) && !std::isfinite(z[i]))
        throw RInputError(text("tamvgram: z must hold finite numbers or NA; point %lld has %s",
                               static_cast<long long>(i + 1), z[i] > 0 ? "Inf" : "-Inf"));
    Classes out;
    if (type == 0) {
      out = directional(params, n, x, y, z);
    } else {
      out = lattice(type, n, x, y, z);
    }
    check_finite(out, type, z);
    Protector protect;
    const R_xlen_t m = static_cast<R_xlen_t>(out.np.size());
    SEXP res = type == 0 ? named_list(protect, {"angle", "distance", "gamma", "np"})
                         : named_list(protect, {"x", "y", "gamma", "np"});
    const std::vector<double>* cols[3] = {&out.a, &out.b, &out.gamma};
    for (int j = 0; j < 3; ++j) {
      SEXP v = r_alloc(REALSXP, m);
      SET_VECTOR_ELT(res, j, v);
      std::copy(cols[j]->begin(), cols[j]->end(), REAL(v));
    }
    SEXP np = r_alloc(INTSXP, m);
    SET_VECTOR_ELT(res, 3, np);
    std::copy(out.np.begin(), out.np.end(), INTEGER(np));
    return res;
  });
}

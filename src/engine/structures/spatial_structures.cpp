// Coordinate-based correlation structures: the finite-range (spherical,
// circular, linear), exponential, power-exponential and Matern families,
// formed block by block from the coordinates of the points, with their
// generalised inverse, log-determinant, derivatives, traces and the products
// R^-1 dR R^-1 on the work stack.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

namespace {

constexpr double kTwoOverPi = 0.6366197722844561;
constexpr double kOnePointOhOne = 1.0099999904632568;  // 1.01 in single precision
constexpr double kMove = 0.009999999776482582;          // 0.01 in single precision
constexpr double kInverseClean = 9.999999960041972e-13;  // 1e-12 in single precision
// A repeated point is moved and its row formed again at most this often.
constexpr int kMaxMoves = 60;

// 0-based packed position of (i, j), j <= i.
inline int64_t lower(int64_t i, int64_t j) { return structures_detail::packed_pos(i, j) - 1; }

void queue_repeated_point() {
  static const char text[] = "Repeated point in spatial layout";
  k7verror_(text, 3, static_cast<int>(sizeof text - 1));
}

// Distance over the first two coordinates (one when d is 1).
double distance(const double* a, const double* b, int32_t d) {
  if (d == 1) return std::fabs(a[0] - b[0]);
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

// Row i's diagonal: R(i,i) = 1, the derivatives' diagonals 0.
void unit_diagonal(int64_t i, int32_t V, double* R, double* dR1, double* dR2) {
  const int64_t e = lower(i, i);
  R[e] = 1.0;
  dR1[e] = 0.0;
  if (V >= 2) dR2[e] = 0.0;
}

// Element e of the exponential forms, exp(-a1 d1 - a2 d2), and its
// derivatives in rho1 and rho2.
void exponential_element(int64_t e, int32_t V, double a1, double a2, double rho1, double rho2,
                         double d1, double d2, double* R, double* dR1, double* dR2) {
  const double r = std::exp(-a1 * d1 - a2 * d2);
  R[e] = r;
  dR1[e] = d1 * r / rho1;
  if (V >= 2) dR2[e] = d2 * r / rho2;
}

}  // namespace

void powisp_(const double* coords, const int32_t& d, const int32_t& n, const int32_t& code,
             const int32_t& V, const double& a, double& dmin, double& dmax, const double& g,
             const double& s, double* R, double* dR1, double* dR2) {
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const double dist = distance(coords + (i - 1) * d, coords + (j - 1) * d, d);
      dmin = std::min(dmin, dist);
      dmax = std::max(dmax, dist);
      const int64_t e = lower(i, j);
      double r = 0.0, dr = 0.0;
      if (dist < a) {
        const double t = dist / g;
        switch (code) {
          case ::code(Spatial::Spherical):
            r = s * (1.0 - t * (3.0 - t * t) / 2.0);
            dr = 1.5 * s * dist * (1.0 - t * t) / (g * g);
            break;
          case ::code(Spatial::Circular): {
            const double q = std::sqrt(1.0 - t * t);
            r = s * (1.0 - kTwoOverPi * (std::asin(t) + t * q));
            dr = s * t * kTwoOverPi * 2.0 * q / g;
            break;
          }
          case ::code(Spatial::Linear):
            r = s * (1.0 - dist * g);
            dr = -s * dist;
            break;
          default:
            r = s * (1.0 - dist / g);
            dr = s * dist / (g * g);
            break;
        }
      }
      R[e] = r;
      dR1[e] = dr;
      if (V >= 2) dR2[e] = r / s;
    }
    unit_diagonal(i, V, R, dR1, dR2);
  }
}

void powexp_(double* coords, const int32_t& d, const int32_t& n, const int32_t& code,
             const int32_t& V, const double& a1, const double& a2, const double& rho1,
             const double& rho2, double* R, double* dR1, double* dR2) {
  double smallest = 1e10;  // smallest positive distance term met so far
  for (int64_t i = 1; i <= n; ++i) {
    double* xi = coords + (i - 1) * d;
    int moves = 0;
    for (int64_t j = 1; j < i; ++j) {
      const double* xj = coords + (j - 1) * d;
      const double dx = xi[0] - xj[0], dy = d >= 2 ? xi[1] - xj[1] : 0.0;
      double d1, d2 = 0.0;
      if (d == 1 && V == 1) {
        d1 = code == Spatial::Squared ? dx * dx : std::fabs(dx);
      } else if (code == Spatial::CityBlock) {
        if (V == 1) {
          d1 = std::fabs(dx) + std::fabs(dy);
        } else {
          d1 = std::fabs(dx);
          d2 = std::fabs(dy);
        }
      } else if (code == Spatial::Euclidean) {
        d1 = std::sqrt(dx * dx + dy * dy);
      } else if (V == 1) {
        d1 = dx * dx + dy * dy;
      } else {
        d1 = dx * dx;
        d2 = dy * dy;
      }
      if (d1 + d2 <= 1e-12) {
        queue_repeated_point();
        if (d >= 2 && moves < kMaxMoves) {
          // Move point i by a hundredth of the smallest distance term and
          // form its row again; stop once the move no longer changes it.
          const double step = kMove * smallest;
          const double x0 = xi[0], y0 = xi[1];
          xi[0] += step;
          xi[1] += step;
          if (xi[0] != x0 || xi[1] != y0) {
            ++moves;
            j = 0;
            continue;
          }
        }
      } else {
        smallest = std::min(smallest, d1 + d2);
      }
      exponential_element(lower(i, j), V, a1, a2, rho1, rho2, d1, d2, R, dR1, dR2);
    }
    unit_diagonal(i, V, R, dR1, dR2);
  }
}

void powexr_(const double* coords, const int32_t& d, const int32_t& n, const int32_t& code,
             const int32_t& V, const double& a1, const double& a2, const double& rho1,
             const double& rho2, const double& p, double* R, double* dR1, double* dR2) {
  for (int64_t i = 1; i <= n; ++i) {
    const double* xi = coords + (i - 1) * d;
    for (int64_t j = 1; j < i; ++j) {
      const double* xj = coords + (j - 1) * d;
      const double dx = xi[0] - xj[0], dy = d >= 2 ? xi[1] - xj[1] : 0.0;
      double d1, d2 = 0.0;
      if (d == 1) {
        d1 = std::pow(std::fabs(dx), p);
      } else if (code <= -::code(Spatial::PowerFrom)) {
        const double e = std::sqrt(dx * dx + dy * dy);
        if (e <= 1e-12) queue_repeated_point();
        d1 = p == 1.0 ? e : std::pow(e, p);
      } else if (V == 1) {
        d1 = std::pow(std::fabs(dx), p) + std::pow(std::fabs(dy), p);
      } else {
        d1 = std::pow(std::fabs(dx), p);
        d2 = std::pow(std::fabs(dy), p);
      }
      exponential_element(lower(i, j), V, a1, a2, rho1, rho2, d1, d2, R, dR1, dR2);
    }
    unit_diagonal(i, V, R, dR1, dR2);
  }
}

namespace {

// One block of points of a blocked structure: its first point, its size and
// the offset of its packed matrix.
struct Block {
  int64_t first, size, offset;
};

// The points, their blocks and the matrices on the work stack that the steps
// of k7vvdg_ share.
struct SpatialCall {
  double* coords;
  int32_t d;
  int64_t n;
  int32_t code;
  int32_t V;
  bool blocked;
  int32_t nblocks;
  const int32_t* btab;
  int64_t m = 0;  // packed words of all blocks together
  double* R = nullptr;
  double* Ri = nullptr;
  bool dbg = false;
  int32_t unit = 0;

  Block block(int32_t b) const {
    if (!blocked) return {1, n, 0};
    int64_t first = 1;
    for (int32_t c = 0; c < b; ++c) first += btab[2 * c];
    return {first, btab[2 * b], btab[2 * b + 1]};
  }
  double* dR(int64_t p) const { return R + p * m; }
  double* prod(int64_t p) const { return Ri + p * m; }
  double* at(const Block& k) const { return coords + (k.first - 1) * d; }
  // Derivative p of block k, null beyond the structure's parameters.
  double* dR_or_null(int64_t p, const Block& k) const {
    return V >= p ? dR(p) + k.offset : nullptr;
  }
};

// The runs of equal section codes as blocks (found once, then kept in
// crec(3) as minus the packed size).  Returns the fault code, 0 when the
// layout stands, and the packed size in m.
int32_t lay_out_blocks(int32_t* crec, int32_t* pts, int32_t* btab, int64_t n,
                       bool blocked, int64_t& m) {
  const int32_t B = crec[3];
  if (blocked && crec[2] > 0) {
    int32_t nb = 0;
    int64_t total = 0, size = 0;
    auto close_block = [&]() -> bool {
      if (nb >= B) return false;  // more runs than the table has room for
      btab[2 * nb] = static_cast<int32_t>(size);
      btab[2 * nb + 1] = static_cast<int32_t>(total);
      total += size * (size + 1) / 2;
      ++nb;
      size = 0;
      return true;
    };
    for (int64_t i = 1; i <= n; ++i) {
      if (i >= 2 && pts[2 * (i - 1) + 1] == i && !close_block()) return 1006;
      ++size;
      pts[2 * (i - 1)] = nb + 1;
    }
    if (!close_block()) return 1006;
    if (total > INT32_MAX) return 6;
    m = total;
    crec[2] = static_cast<int32_t>(-m);
  } else if (blocked) {
    m = -static_cast<int64_t>(crec[2]);
  } else {
    m = n * (n + 1) / 2;
  }
  return 0;
}

// A block table that does not cover the points exactly is not used.
bool blocks_cover_points(const SpatialCall& c) {
  if (!c.blocked) return true;
  int64_t covered = 0, packed = 0;
  for (int32_t b = 0; b < c.nblocks; ++b) {
    const Block k = c.block(b);
    if (k.size < 0 || k.offset != packed) return false;
    covered += k.size;
    packed += k.size * (k.size + 1) / 2;
  }
  return covered == c.n && packed == c.m;
}

// Finite-range family (codes 4 to 7): a range below every distance is
// raised to three times the smallest distance and the matrix formed again;
// the smallest distance bounds the range from then on.
void finite_range_family(const SpatialCall& c, double* gam, int32_t* tgam, double* lowb) {
  const int32_t code = c.code, V = c.V;
  double g = gam[0];
  const double s = V >= 2 ? gam[1] : 1.0;
  tgam[0] = ::code(Type::BoundedBelow);
  if (V >= 2) tgam[1] = ::code(Type::Inside01);
  double dmin = 1e10, dmax = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    const double a = code == Spatial::Linear ? 1.0 / g : g;
    dmin = 1e10;
    dmax = 0.0;
    for (int32_t b = 0; b < c.nblocks; ++b) {
      const Block k = c.block(b);
      const int32_t nb = static_cast<int32_t>(k.size);
      powisp_(c.at(k), c.d, nb, code, V, a, dmin, dmax, g, s, c.R + k.offset,
              c.dR(1) + k.offset, c.dR_or_null(2, k));
    }
    if (dmin > a && pass == 0) {
      if (c.dbg) unit_write(c.unit, "ISP Range check fail\n");
      g = code == Spatial::Linear ? 1.0 / (3.0 * dmin) : 3.0 * dmin;
      gam[0] = g;
      continue;
    }
    break;
  }
  // The range may not fall below the smallest distance.  For the linear
  // model the parameter is the slope, 1/range: it is bounded from above,
  // which the bound vector marks by a negative value.
  *lowb = code == Spatial::Linear ? -1.0 / (dmin * kOnePointOhOne) : dmin * kOnePointOhOne;
  if (c.dbg)
    unit_write(c.unit, "ISP/SPH/LIN/LVR Variance %d %lld %d %d %g %g\n", code,
               static_cast<long long>(c.n), c.d, V, gam[0], s);
}

// Matern family (code 9): range, smoothness and, in the plane, anisotropy
// ratio and angle and the fixed power.  False after a fault of k7vmat_.
bool matern_family(const SpatialCall& c, const double* gam, int32_t* tgam, int32_t* rgm,
                   int32_t& ifault) {
  const int32_t V = c.V;
  const double phi = gam[0];
  const double nu = V >= 2 ? gam[1] : 0.5;
  double delta = 1.0, alpha = 0.0, lambda = 2.0;
  tgam[0] = code(Type::MaternPhi);
  if (V >= 2) tgam[1] = code(Type::MaternNu);
  if (c.d >= 2) {
    if (V >= 3) {
      delta = gam[2];
      tgam[2] = code(Type::MaternDelta);
    }
    if (V >= 4) {
      alpha = gam[3];
      tgam[3] = code(Type::MaternAlpha);
    }
    if (V == 5) {
      lambda = gam[4];
      tgam[4] = code(Type::Loading);
      rgm[4] = code(Con::Fixed);
    }
  }
  const int32_t one = 1;
  const int32_t vm = std::min(V, 5);
  for (int32_t b = 0; b < c.nblocks; ++b) {
    const Block k = c.block(b);
    const int32_t nb = static_cast<int32_t>(k.size);
    k7vmat_(c.at(k), c.d, nb, c.R + k.offset, c.m, vm, rgm, phi, nu, delta, alpha, lambda, one,
            one, ifault);
    if (ifault != 0) return false;
  }
  if (c.dbg) {
    int64_t above = 0;
    for (int64_t e = 0; e < c.m; ++e)
      if (std::fabs(c.R[e]) > 1.0) ++above;
    unit_write(c.unit, "Matern %lld %g %g %g %g %g\n", static_cast<long long>(above), phi, nu,
               delta, alpha, lambda);
  }
  return true;
}

// Exponential family (codes -10 to 10 other than the above): correlations
// held inside (1e-7, 0.999).
void exponential_family(const SpatialCall& c, const double* gam, int32_t* tgam) {
  const int32_t V = c.V;
  const double r1 = std::min(std::max(gam[0], 1e-7), 0.999);
  const double r2 = V >= 2 ? std::min(std::max(gam[1], 1e-7), 0.999) : 1.0;
  const double al1 = -std::log(r1), al2 = V >= 2 ? -std::log(r2) : 0.0;
  tgam[0] = code(Type::Inside01);
  if (V == 2) tgam[1] = code(Type::Inside01);
  for (int32_t b = 0; b < c.nblocks; ++b) {
    const Block k = c.block(b);
    const int32_t nb = static_cast<int32_t>(k.size);
    powexp_(c.at(k), c.d, nb, c.code, V, al1, al2, r1, r2, c.R + k.offset, c.dR(1) + k.offset,
            c.dR_or_null(2, k));
  }
}

// Power-exponential family (other codes): the power is |code| / 100.
void power_exponential_family(const SpatialCall& c, const double* gam, int32_t* tgam) {
  const int32_t V = c.V, code = c.code;
  const double p = static_cast<double>(static_cast<float>(std::abs(code)) * 0.01f);
  const double r1 = gam[0], r2 = V >= 2 ? gam[1] : 1.0;
  const double al1 = -std::log(r1), al2 = V >= 2 ? -std::log(r2) : 0.0;
  tgam[0] = ::code(Type::Inside01);
  if (V >= 2) tgam[1] = ::code(Type::Inside01);
  for (int32_t b = 0; b < c.nblocks; ++b) {
    const Block k = c.block(b);
    const int32_t nb = static_cast<int32_t>(k.size);
    powexr_(c.at(k), c.d, nb, code, V, al1, al2, r1, r2, p, c.R + k.offset, c.dR(1) + k.offset,
            c.dR_or_null(2, k));
  }
  if (c.dbg)
    unit_write(c.unit, "Power Exponential %d %lld %d %d %g %g\n", code,
               static_cast<long long>(c.n), c.d, V, r1, r2);
}

// Negligible correlations are exact zeros, in R and in its derivatives.
void clear_negligible(const SpatialCall& c) {
  for (int64_t e = 0; e < c.m; ++e) {
    if (std::fabs(c.R[e]) >= 1e-17) continue;
    c.R[e] = 0.0;
    for (int64_t p = 1; p <= c.V; ++p) c.dR(p)[e] = 0.0;
  }
}

// Generalised inverse block by block in place at Ri, with the tolerances
// below the matrices; a singular pivot in any block counts.  False when an
// offset passes 32 bits (the workspace fault).
bool invert_blocks(const SpatialCall& c, double* x, int32_t* ix, int64_t ktop, int64_t ipos,
                   double& sdet, int32_t& nsing) {
  const int64_t m = c.m;
  const int64_t tolpos = ktop - 3 * m;  // tolerances after this offset
  int32_t* list = ix + m;
  for (int32_t b = 0; b < c.nblocks; ++b) {
    const Block k = c.block(b);
    const int32_t nb = static_cast<int32_t>(k.size);
    // Offsets from the tolerance area, which lies below the matrices.
    const int64_t rel = ipos - 1 + k.offset - tolpos;
    if (rel > INT32_MAX) return false;
    const int32_t ioff = static_cast<int32_t>(rel), iwoff = 0;
    double logdet = 0.0;
    int32_t ns = 0, nneg = 0;
    k7vsmige_(x + tolpos, ioff, iwoff, logdet, list, ns, nb, nneg);
    sdet += logdet;
    nsing += ns;
    spatial_not_positive().pivots += nneg;
    if (c.dbg && (ns > 0 || nneg > 0))
      unit_write(c.unit, " POWinv singular %d negative %d\n", ns, nneg);
  }
  return true;
}

// Clean-up of the inverse relative to its typical diagonal.
void clean_inverse(const SpatialCall& c) {
  const int64_t m = c.m;
  double* Ri = c.Ri;
  double z = 0.0;
  int count = 0;
  for (int64_t p : {int64_t{1}, int64_t{3}, int64_t{6}, int64_t{10}}) {
    if (p > m) break;
    z += Ri[p - 1];
    ++count;
  }
  z += Ri[m - 1];
  ++count;
  z /= count;
  const double cut = std::fabs(kInverseClean * z);
  int64_t zeroed = 0;
  for (int64_t e = 0; e < m; ++e)
    if (Ri[e] != 0.0 && std::fabs(Ri[e]) < cut) {
      Ri[e] = 0.0;
      ++zeroed;
    }
  if (c.dbg) unit_write(c.unit, " POW zeroed %lld\n", static_cast<long long>(zeroed));
}

// Traces tr(R^-1 dR) and the products R^-1 dR R^-1, summed over blocks.
void traces_and_products(const SpatialCall& c, double* work, double* ptrace) {
  for (int64_t p = 1; p <= c.V; ++p) {
    double tr = 0.0;
    for (int32_t b = 0; b < c.nblocks; ++b) {
      const Block k = c.block(b);
      const int32_t nb = static_cast<int32_t>(k.size);
      tr += k7vvtr_(c.Ri + k.offset, c.dR(p) + k.offset, nb);
      k7vvaa_(c.prod(p) + k.offset, c.Ri + k.offset, c.dR(p) + k.offset, work, nb);
    }
    ptrace[p - 1] = tr;
  }
}

}  // namespace

// Evaluates one coordinate-based correlation structure: R and its
// derivatives block by block, its generalised inverse, log-determinant,
// traces and the products R^-1 dR R^-1 on the work stack below ktop.
// Reads: the coordinates, the coordinate record crec (model code, block
// count), the points' section codes, the parameters gam.  Writes: the block
// table btab and crec(3) on first use, tgam, rgm (the fixed Matern power),
// the lower bound of a finite range, V and struc slots 2 and 5 (a Matern on
// a line), ktop, the matrices, sdet, ptrace, nsing (singular pivots),
// strucm and lbri; a repeated point may be moved in coords.
// Faults: 1006 (no points, or a block table that does not fit), 6 (no room
// on the work stack), and those of k7vmat_; returns 1 after a fault, else 0.
int32_t k7vvdg_(double* coords, int32_t* crec, const int32_t& d, int32_t* pts, int32_t* btab,
                const int32_t& n32, double* gam, int32_t* tgam, int32_t* rgm, int32_t& V,
                double* lowb, double* x, int32_t* ix, const int64_t& a1, const int64_t& a2,
                int64_t& ktop, int64_t* lbri, double& sdet, double* ptrace, int32_t* strucrow,
                const int32_t& /*unused21*/, int64_t* strucm, const int32_t& /*unused23*/,
                int32_t& nsing, const int32_t& debug, int32_t& ifault, const int32_t& unit) {
  const int32_t code = crec[0];
  const int64_t n = n32;
  const bool dbg = (debug & 1) != 0;
  nsing = 0;
  sdet = 0.0;
  if (n < 1 || d < 1 || V < 1) return k7vflt_(ifault, 1006);

  // A Matern structure on a line has no anisotropy: only the range and the
  // smoothness remain.
  if (code == Spatial::Matern && d == 1 && V >= 3) {
    strucrow[1] = 2;
    strucrow[4] = 2;
    V = 2;
  }

  const int32_t B = crec[3];
  const bool blocked = B >= 2;
  SpatialCall c{coords, d, n, code, V, blocked, blocked ? B : 1, btab};
  c.dbg = dbg;
  c.unit = unit;
  if (const int32_t f = lay_out_blocks(crec, pts, btab, n, blocked, c.m)) return k7vflt_(ifault, f);
  if (!blocks_cover_points(c)) return k7vflt_(ifault, 1006);
  const int64_t m = c.m;

  // Work stack: R and its derivatives, then R^-1 and the products.
  const int64_t T = ktop;
  const int64_t span = m * (static_cast<int64_t>(V) + 1);
  const int64_t rpos = T - span + 1, ipos = T - 2 * span + 1;
  ktop = T - 2 * span;
  if (ktop < 9 * m) return k7vflt_(ifault, 6);
  c.R = x + rpos - 1;
  c.Ri = x + ipos - 1;
  // Derivatives that a family does not form (held or beyond its parameters)
  // stay exactly zero.
  std::fill(c.R + m, c.R + span, 0.0);

  if (is_finite_range(code)) {
    finite_range_family(c, gam, tgam, lowb);
  } else if (code == Spatial::Matern) {
    if (!matern_family(c, gam, tgam, rgm, ifault)) return 1;
  } else if (!is_power_exponential(code)) {
    exponential_family(c, gam, tgam);
  } else {
    power_exponential_family(c, gam, tgam);
  }
  clear_negligible(c);
  std::copy(c.R, c.R + m, c.Ri);

  if (!invert_blocks(c, x, ix, ktop, ipos, sdet, nsing)) return k7vflt_(ifault, 6);
  clean_inverse(c);
  traces_and_products(c, x + 3 * m, ptrace);

  structures_detail::set_locator(strucm, 9, a1, rpos, 9, a2, ipos);
  for (int64_t p = 1; p <= V; ++p)
    structures_detail::set_locator(lbri + 6 * (p - 1), 9, a1, rpos + p * m, 9, a2,
                                   ipos + p * m);
  if (dbg) {
    unit_write(unit, " POW logdet %g traces", sdet);
    for (int64_t p = 1; p <= V; ++p) unit_write(unit, " %g", ptrace[p - 1]);
    unit_write(unit, "\n");
  }
  return 0;
}

namespace structures_detail {

// Class 6: the structure's coordinate record (storage type 6000 + its number,
// order m).  A matrix with singular pivots lets the look-up go on with a
// further record of the same kind; none left is fault 1006.
int32_t eval_spatial(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  for (int32_t k = 1; k <= s.nainv; ++k) {
    const int32_t* rec = s.lcainv + kKnownWords * (k - 1);
    if (known_word(rec, KnownWord::Type) != ::code(Storage::Coordinates) + s.index ||
        known_word(rec, KnownWord::Order) != s.m)
      continue;
    if (known_word(rec, KnownWord::Start) < 1 || known_word(rec, KnownWord::Side) < 1 || s.p0 < 1)
      return k7vflt_(ifault, 1006);
    // The coordinate record and its block table are completed here on the
    // first evaluation of a blocked structure.
    int32_t* crec = const_cast<int32_t*>(s.llainv) + (known_word(rec, KnownWord::Side) - 1);
    int32_t* btab =
        const_cast<int32_t*>(s.llainv) + (std::max(known_word(rec, KnownWord::Rank), 1) - 1);
    const int32_t d = crec[1];
    const int32_t n = static_cast<int32_t>(s.m);
    const int32_t zero = 0, dbg = s.debug ? 1 : 0;
    int32_t nsing = 0;
    const int64_t p = s.p0;
    const int32_t negative_before = spatial_not_positive().pivots;
    if (k7vvdg_(s.ainv + known_word(rec, KnownWord::Start) - 1, crec, d, crec + 4, btab, n,
                &s.gamma(p), s.tgamma + p - 1, s.rgmstr + p - 1, s.word(Word::Proper),
                s.lowbound + p - 1, s.x, s.ix, s.aux_m, s.aux_i, *s.ktop, s.lbri_row(p), *s.sdet,
                s.ptrace + p - 1, s.row, zero, s.strucm, zero, nsing, dbg, ifault, s.unit) != 0)
      return 1;
    if (spatial_not_positive().pivots > negative_before && spatial_not_positive().structure == 0)
      spatial_not_positive().structure = s.index;
    if (s.debug) {
      if (nsing > 0) unit_write(s.unit, " VDG singular pivots %d\n", nsing);
      k7vtme_(s.unit, " VDG exited", 11);
    }
    if (nsing == 0) return 0;
  }
  return k7vflt_(ifault, 1006);
}

}  // namespace structures_detail

// Time-series structures: autoregressive of order 1 to 3 (class 1), moving
// average of order 1 or 2 (class 2), ARMA(1,1) (class 3) and the symmetric
// autoregressive models (class 14).  Each gives a stationary Toeplitz matrix
// R, the autocorrelation matrix (correlation form, slot 6 = 1) or the
// autocovariance matrix for unit innovation variance.  R and its parameter
// derivatives are stored as Toeplitz rows; R^-1 and R^-1 dR R^-1 as bands
// (autoregressive models) or packed triangles (moving-average models).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "services/message_queue.h"
#include "services/services.h"
#include "structures/evaluation_detail.h"
#include "structures/packed_view.h"
#include "structures/structures.h"

namespace {

// A value with its derivatives with respect to up to three parameters, so that
// the autocovariances and their derivatives come from one recursion.
struct Dual {
  double v = 0.0;
  std::array<double, 3> d{};
};
Dual constant(double v) { return Dual{v, {}}; }
Dual variable(double v, int k) {
  Dual r{v, {}};
  r.d[k] = 1.0;
  return r;
}
Dual operator+(Dual a, const Dual& b) {
  a.v += b.v;
  for (int k = 0; k < 3; ++k) a.d[k] += b.d[k];
  return a;
}
Dual operator-(Dual a, const Dual& b) {
  a.v -= b.v;
  for (int k = 0; k < 3; ++k) a.d[k] -= b.d[k];
  return a;
}
Dual operator*(const Dual& a, const Dual& b) {
  Dual r{a.v * b.v, {}};
  for (int k = 0; k < 3; ++k) r.d[k] = a.d[k] * b.v + a.v * b.d[k];
  return r;
}
Dual operator/(const Dual& a, const Dual& b) {
  Dual r{a.v / b.v, {}};
  for (int k = 0; k < 3; ++k) r.d[k] = (a.d[k] - r.v * b.d[k]) / b.v;
  return r;
}
Dual operator-(const Dual& a) { return constant(0.0) - a; }
Dual operator*(double a, const Dual& b) { return constant(a) * b; }
Dual operator+(double a, const Dual& b) { return constant(a) + b; }
Dual operator-(double a, const Dual& b) { return constant(a) - b; }
Dual operator/(double a, const Dual& b) { return constant(a) / b; }

enum class Model { AR1, AR2, AR3, SymAR1, SymAR2, MA1, MA2, ARMA };

// Single-precision constants of the bounds.
constexpr double k099 = 0.9900000095367432, k001 = 0.009999999776482582;
constexpr double k0995 = 0.9950000047683716, k0999 = 0.9990000128746033;
constexpr double k09 = 0.8999999761581421, k101 = 1.0099999904632568;
constexpr double k098 = 0.9800000190734863;
// Fraction of the AR(1) bound that a start at or beyond it is moved to.
constexpr double kStartInside = 0.99;

double sign_of(double magnitude, double like) { return like < 0.0 ? -magnitude : magnitude; }

// Pulls the parameters g[0], g[1] of a model other than AR(1) back into the
// region of their model, in place; AR(3) has no rule to apply.
void pull_into_region(Model model, double* g0) {
  auto g = [g0](int k) -> double& { return g0[k - 1]; };
  switch (model) {
    case Model::AR2:
    case Model::MA2:
      if (model == Model::MA2) {
        if (g(1) == 0.0) g(1) = k001;
        if (g(2) == g(1)) g(2) = k09 * g(1);
      }
      if (std::fabs(g(1) + g(2)) > k099) {
        const double f = std::fabs(g(1) + g(2)) + k001;
        g(1) /= f;
        g(2) /= f;
      }
      if (std::fabs(g(2) - g(1)) > k099) {
        const double f = std::fabs(g(2) - g(1)) + k001;
        g(1) /= f;
        g(2) /= f;
      }
      break;
    case Model::SymAR1:
      if (std::fabs(g(1)) > k0995) g(1) = g(1) / (std::fabs(g(1)) + k001);
      break;
    case Model::SymAR2:
      if (g(1) == g(2)) g(2) = k098 * g(2);
      break;
    case Model::MA1:
      if (std::fabs(g(1)) > k099) g(1) = sign_of(k0995, g(1));
      break;
    case Model::ARMA: {
      if (g(1) == 0.0) g(1) = k001;
      if (g(2) == g(1)) g(2) = k09 * g(1);
      if (std::fabs(g(1)) > k0999) g(1) = sign_of(k0999, g(1));
      if (std::fabs(g(2)) > k0995) g(2) = sign_of(k0995, g(2));
      const double phi = g(1), theta = g(2);
      if (std::fabs((1.0 - phi * theta) * (phi - theta)) > 1.0 - 2.0 * phi * theta + theta * theta) {
        const double f = k101 * std::fabs(phi * theta);
        g(1) /= f;
        g(2) /= f;
      }
      break;
    }
    case Model::AR1:
    case Model::AR3:
      break;
  }
}

// Pulls the parameters back into the region of their model (written back into
// gammas).
void apply_bounds(structures_detail::StructureContext& s, Model model, double bound) {
  auto g = [&](int k) -> double& { return s.gamma(s.p0 + k - 1); };
  if (model != Model::AR1) {
    pull_into_region(model, &g(1));
    return;
  }
  if (std::fabs(g(1)) >= bound) {
    if (s.nit <= 1 && s.rgmstr[s.p0 - 1] < Con::Fixed) {
      // A free start at or beyond the bound moves inside it and stays
      // free: holding it there would end the fit at its start value.
      g(1) = sign_of(kStartInside * bound, g(1));
    } else {
      g(1) = sign_of(bound, g(1));
      s.rgmstr[s.p0 - 1] = code(Con::Fixed);
    }
  }
  if (s.n2 == 2 && s.rgmstr[s.p0] == Con::Boundary) s.rgmstr[s.p0 - 1] = code(Con::Fixed);
}

// Autoregressive coefficients of a model as functions of its parameters.
std::array<Dual, 3> ar_coefficients(Model model, const std::vector<Dual>& p) {
  std::array<Dual, 3> phi{constant(0.0), constant(0.0), constant(0.0)};
  switch (model) {
    case Model::AR1:
      phi[0] = p[0];
      break;
    case Model::AR2:
      phi[0] = p[0];
      phi[1] = p[1];
      break;
    case Model::AR3:
      phi = {p[0], p[1], p[2]};
      break;
    case Model::SymAR1:  // (1 - theta B / 2)^2
      phi[0] = p[0];
      phi[1] = -(0.25 * (p[0] * p[0]));
      break;
    case Model::SymAR2: {  // (1 - a B)(1 - b B)^2
      const Dual& a = p[0];
      const Dual& b = p[1];
      phi[0] = a + 2.0 * b;
      phi[1] = -(b * (b + 2.0 * a));
      phi[2] = a * (b * b);
      break;
    }
    default:
      break;
  }
  return phi;
}

// The Toeplitz row r(0 ... m-1) of R with its derivatives.
std::vector<Dual> toeplitz_row(Model model, const std::vector<Dual>& p, bool correlation,
                               int64_t m) {
  std::vector<Dual> r(static_cast<std::size_t>(m), constant(0.0));
  auto at = [&](int64_t k) -> Dual& { return r[static_cast<std::size_t>(k)]; };
  switch (model) {
    case Model::MA1: {
      const Dual& t = p[0];
      const Dual g0 = 1.0 + t * t, g1 = -t;
      at(0) = correlation ? constant(1.0) : g0;
      if (m > 1) at(1) = correlation ? g1 / g0 : g1;
      return r;
    }
    case Model::MA2: {
      const Dual &t1 = p[0], &t2 = p[1];
      const Dual g0 = 1.0 + t1 * t1 + t2 * t2, g1 = -(t1 * (1.0 - t2)), g2 = -t2;
      const Dual c = correlation ? g0 : constant(1.0);
      at(0) = g0 / c;
      if (m > 1) at(1) = g1 / c;
      if (m > 2) at(2) = g2 / c;
      return r;
    }
    case Model::ARMA: {
      const Dual &phi = p[0], &theta = p[1];
      const Dual num = 1.0 - 2.0 * (phi * theta) + theta * theta;
      const Dual g0 = num / (1.0 - phi * phi);
      Dual rho = (1.0 - phi * theta) * (phi - theta) / num;
      const Dual c = correlation ? constant(1.0) : g0;
      at(0) = c;
      for (int64_t k = 1; k < m; ++k) {
        at(k) = c * rho;
        rho = phi * rho;
      }
      return r;
    }
    default:
      break;
  }
  // Autoregressive: the Yule-Walker values of lags 1 and 2, then the
  // recursion of the model; gamma0 = 1 / (1 - sum phi_k rho_k).
  const std::array<Dual, 3> phi = ar_coefficients(model, p);
  std::vector<Dual> rho(static_cast<std::size_t>(std::max<int64_t>(m, 4)), constant(0.0));
  rho[0] = constant(1.0);
  rho[1] = (phi[0] + phi[1] * phi[2]) / (1.0 - phi[1] - phi[2] * phi[0] - phi[2] * phi[2]);
  rho[2] = (phi[0] + phi[2]) * rho[1] + phi[1];
  for (std::size_t k = 3; k < rho.size(); ++k)
    rho[k] = phi[0] * rho[k - 1] + phi[1] * rho[k - 2] + phi[2] * rho[k - 3];
  const Dual g0 = 1.0 / (1.0 - phi[0] * rho[1] - phi[1] * rho[2] - phi[2] * rho[3]);
  for (int64_t k = 0; k < m; ++k) at(k) = correlation ? rho[k] : g0 * rho[k];
  return r;
}

// Sizes of a band of half-width w at order m.
int64_t band_words(int64_t m, int64_t w) { return (w + 1) * m - w * (w + 1) / 2; }

// Copies the band of half-width w of a packed triangle into band storage.
void band_of_packed(double* band, const double* packed, int64_t m, int64_t w) {
  for (int64_t k = 0; k <= w; ++k)
    for (int64_t j = 1; j + k <= m; ++j)
      band[k * m - k * (k - 1) / 2 + j - 1] = packed[structures_detail::packed_pos(j + k, j) - 1];
}

// Fills a packed triangle from a Toeplitz row.
void packed_of_toeplitz(double* packed, const double* row, int64_t m) {
  for (int64_t i = 1; i <= m; ++i)
    for (int64_t j = 1; j <= i; ++j) packed[i * (i - 1) / 2 + j - 1] = row[i - j];
}

}  // namespace

void k7vvma_(const double& d, const double& e, double* out, const int32_t& n) {
  // Inverse of the symmetric tridiagonal Toeplitz T (diagonal d, off-diagonals
  // e): (T^-1)(i, j) = (-e)^(j-i) t(i-1) t(n-j) / t(n), i <= j, with t(k) the
  // leading minors, t(k) = d t(k-1) - e^2 t(k-2).  The minors are carried as
  // logarithms of their ratios, so that no power of d/e or e/d overflows and
  // e = 0 gives the diagonal 1/d.
  if (n < 1) return;
  const int64_t nn = n;
  std::vector<double> logt(static_cast<std::size_t>(nn) + 1, 0.0);
  std::vector<int> sgnt(logt.size(), 1);
  double ratio = d, prev = 0.0;
  for (int64_t k = 1; k <= nn; ++k) {
    ratio = k == 1 ? d : d - e * e / prev;
    prev = ratio;
    logt[k] = logt[k - 1] + std::log(std::fabs(ratio));
    sgnt[k] = sgnt[k - 1] * (ratio < 0.0 ? -1 : 1);
  }
  const double loge = std::log(std::fabs(e));
  for (int64_t j = 1; j <= nn; ++j)
    for (int64_t i = 1; i <= j; ++i) {
      const int64_t lag = j - i;
      double v;
      if (lag > 0 && e == 0.0) {
        v = 0.0;
      } else {
        const double l = logt[i - 1] + logt[nn - j] - logt[nn] + (lag > 0 ? lag * loge : 0.0);
        int sg = sgnt[i - 1] * sgnt[nn - j] * sgnt[nn];
        if (lag % 2 == 1 && e > 0.0) sg = -sg;  // (-e)^lag
        v = sg * std::exp(l);
      }
      out[j * (j - 1) / 2 + i - 1] = v;
    }
}

namespace structures_detail {

namespace {

Model model_of(int32_t cls, int32_t proper) {
  switch (cls) {
    case ::code(Class::Autoregressive):
      return proper == 1 ? Model::AR1 : proper == 2 ? Model::AR2 : Model::AR3;
    case ::code(Class::MovingAverage): return proper == 1 ? Model::MA1 : Model::MA2;
    case ::code(Class::Arma): return Model::ARMA;
    default:
      return proper == 1 ? Model::SymAR1 : Model::SymAR2;
  }
}

// Half-width of the band of R^-1 (0: full packed inverse).
int64_t band_width(Model model) {
  switch (model) {
    case Model::AR1: return 1;
    case Model::AR2:
    case Model::SymAR1: return 2;
    case Model::AR3:
    case Model::SymAR2: return 3;
    default: return 0;
  }
}

// Levels at which a new subsection starts (AR(1) linked to a run list).
std::vector<char> run_starts(const StructureContext& s) {
  std::vector<char> start(static_cast<std::size_t>(s.m) + 1, 0);
  start[1] = 1;
  const int32_t link = s.word(Word::Link);
  if (link >= 0 || -link > s.nainv || s.llainv == nullptr) return start;
  const int32_t* rec = &known_word(s.lcainv, -static_cast<int64_t>(link), KnownWord::Order);
  if (known_word(rec, KnownWord::Type) != Storage::RunList) return start;
  const int64_t la = known_word(rec, KnownWord::Side);
  auto code = [&](int64_t k) { return s.llainv[la + 2 * (k - 1) - 1]; };
  for (int64_t k = 2; k <= s.m; ++k) start[k] = code(k) != code(k - 1);
  return start;
}

// AR(1) in closed form: Toeplitz rows (per subsection), the tridiagonal
// inverse c Q and its derivative -(c' Q + c dQ).
int32_t ar1(StructureContext& s, bool correlation) {
  const int64_t m = s.m, t = *s.ktop;
  const int64_t bw = band_words(m, 1);
  const int64_t newtop = t - 2 * m - 2 * bw;
  if (newtop < 1) return k7vflt_(*s.ifault, 6);
  double* x = s.x;
  const double rho = s.gamma(s.p0), one_r2 = 1.0 - rho * rho;
  const std::vector<char> start = run_starts(s);
  double* R = x + (t - m);            // x(t-m+1)
  double* dR = x + (t - 2 * m);       // x(t-2m+1)
  double* Ri = x + (t - 2 * m - bw);  // x(t-4m+2)
  double* dRi = Ri - bw;              // x(t-6m+3)
  const Dual lag0 = correlation ? constant(1.0) : 1.0 / (1.0 - variable(rho, 0) * variable(rho, 0));
  Dual r = lag0;
  int64_t runs = 0;
  for (int64_t k = 1; k <= m; ++k) {
    if (start[k]) {
      r = lag0;
      ++runs;
    } else {
      r = variable(rho, 0) * r;
    }
    R[k - 1] = std::fabs(r.v) <= 1e-20 ? 0.0 : r.v;
    dR[k - 1] = std::fabs(r.d[0]) <= 1e-20 ? 0.0 : r.d[0];
  }
  if (runs > m / 2 && runs > 1) queue("Possible !SUBSECTION error: Check order of data", 2);
  const double c = correlation ? 1.0 / one_r2 : 1.0;
  const double dc = correlation ? 2.0 * rho / (one_r2 * one_r2) : 0.0;
  for (int64_t k = 1; k <= m; ++k) {
    const bool first = start[k] != 0, last = k == m || start[k + 1] != 0;
    double q, dq;
    if (first && last) {
      q = one_r2;
      dq = -2.0 * rho;
    } else if (first || last) {
      q = 1.0;
      dq = 0.0;
    } else {
      q = 1.0 + rho * rho;
      dq = 2.0 * rho;
    }
    Ri[k - 1] = c * q;
    dRi[k - 1] = -(dc * q + c * dq);
    if (k < m) {
      const bool coupled = start[k + 1] == 0;
      Ri[m + k - 1] = coupled ? -c * rho : 0.0;
      dRi[m + k - 1] = coupled ? -(dc * -rho - c) : 0.0;
    }
  }
  const double log1 = std::log(one_r2);
  const double runs_d = static_cast<double>(runs), m_d = static_cast<double>(m);
  *s.sdet = correlation ? (m_d - runs_d) * log1 : -runs_d * log1;
  s.ptrace[s.p0 - 1] = correlation ? -2.0 * (m_d - runs_d) * rho / one_r2 : 2.0 * runs_d * rho / one_r2;
  s.tgamma[s.p0 - 1] = code(Type::Correlation);
  *s.ktop = newtop;
  const int64_t pR = t - m + 1, pdR = t - 2 * m + 1, pRi = t - 2 * m - bw + 1, pdRi = pRi - bw;
  set_locator(s.strucm, 2, s.aux_m, pR, 3, s.aux_i, pRi);
  set_locator(s.lbri_row(s.p0), 2, s.aux_m, pdR, 3, s.aux_i, pdRi);
  return 0;
}

}  // namespace

int32_t eval_time_series(StructureContext& s) {
  int32_t& ifault = *s.ifault;
  const int32_t fault = 1000 + s.cls;
  const int32_t proper = s.word(Word::Proper);
  // A symmetric autoregressive structure has one or two parameters; the
  // derivative recursion carries at most three.
  if (s.cls == Class::SymmetricAr && proper != 1 && proper != 2) return k7vflt_(ifault, fault);
  const Model model = model_of(s.cls, proper);
  const int64_t m = s.m, t = *s.ktop;
  apply_bounds(s, model, s.ar_bound);
  const bool correlation = s.word(Word::Form) == 1 || model == Model::AR3 || model == Model::SymAR2;
  if (model == Model::AR1) return ar1(s, correlation);

  const int32_t np = proper;
  std::vector<Dual> p;
  for (int k = 0; k < np; ++k) p.push_back(variable(s.gamma(s.p0 + k), k));
  const std::vector<Dual> r = toeplitz_row(model, p, correlation, m);

  const int64_t w = band_width(model), mt = m * (m + 1) / 2;
  const int64_t inv_words = w > 0 ? band_words(m, w) : mt;
  const int64_t newtop = t - (1 + np) * m - (1 + np) * inv_words;
  // Scratch at the bottom of the engine area: R^-1 packed, the work area of
  // the inversion, a packed derivative, the packed product and a full square.
  const int64_t work = m * m + 2 * m + 2;
  const int64_t scratch = 3 * mt + work + m * m;
  if (newtop < 1 || scratch >= newtop) return k7vflt_(ifault, 6);
  double* x = s.x;
  double* Ri = x;
  double* T = x + mt + work;
  double* C = T + mt;
  double* W = C + mt;

  // Toeplitz rows of R and of its derivatives.
  const int64_t pR = t - m + 1;
  for (int64_t k = 0; k < m; ++k) {
    x[pR - 1 + k] = r[k].v;
    for (int j = 0; j < np; ++j) x[pR - 1 - (j + 1) * m + k] = r[k].d[j];
  }

  // R^-1 and log|R|.
  const int32_t n32 = static_cast<int32_t>(m);
  double logdet = 0.0;
  if (model == Model::MA1) {
    const double d = r[0].v, e = m > 1 ? r[1].v : 0.0;
    k7vvma_(d, e, Ri, n32);
    double ratio = d, prev = 0.0;
    for (int64_t k = 1; k <= m; ++k) {
      ratio = k == 1 ? d : d - e * e / prev;
      prev = ratio;
      if (!(ratio > 0.0)) return k7vflt_(ifault, fault);
      logdet += std::log(ratio);
    }
  } else {
    std::vector<double> row(static_cast<std::size_t>(m));
    for (int64_t k = 0; k < m; ++k) row[k] = r[k].v;
    packed_of_toeplitz(Ri, row.data(), m);
    std::vector<int32_t> perm(static_cast<std::size_t>(m) + 1), perm2(perm.size());
    int32_t mode = -100, order = n32, nneg = 0;
    const int32_t ioff = 0, iwoff = static_cast<int32_t>(mt);
    k7vsmi_(x, ioff, iwoff, logdet, perm.data(), perm2.data(), mode, order, nneg);
    if (mode != 0 || nneg != 0) return k7vflt_(ifault, fault);
  }
  *s.sdet = logdet;

  // Inverse block and, per parameter, tr(R^-1 dR) and R^-1 dR R^-1.
  const int64_t pRi = newtop + np * inv_words + 1;
  auto store = [&](double* dst, const double* packed) {
    if (w > 0)
      band_of_packed(dst, packed, m, w);
    else
      std::copy(packed, packed + mt, dst);
  };
  store(x + pRi - 1, Ri);
  for (int j = 0; j < np; ++j) {
    std::vector<double> row(static_cast<std::size_t>(m));
    for (int64_t k = 0; k < m; ++k) row[k] = r[k].d[j];
    packed_of_toeplitz(T, row.data(), m);
    const int64_t q = s.p0 + j;
    s.ptrace[q - 1] = k7vvtr_(Ri, T, n32);
    k7vvaa_(C, Ri, T, W, n32);
    const int64_t pd = pRi - (j + 1) * inv_words;
    store(x + pd - 1, C);
    const int32_t code = w > 0 ? static_cast<int32_t>(w + 2) : 9;
    set_locator(s.lbri_row(q), 2, s.aux_m, pR - (j + 1) * m, code, s.aux_i, pd);
    s.tgamma[q - 1] = ::code(Type::Correlation);
  }
  *s.ktop = newtop;
  set_locator(s.strucm, 2, s.aux_m, pR, w > 0 ? w + 2 : 9, s.aux_i, pRi);
  return 0;
}

}  // namespace structures_detail

void time_series_region_(int32_t cls, int32_t proper, double* g) {
  const Model model = structures_detail::model_of(cls, proper);
  pull_into_region(model, g);
}

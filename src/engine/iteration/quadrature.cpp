// Gauss-Hermite quadrature for a generalized mixed model over one grouping
// factor: the rule table, the set-up of the nodes, weights and quadrature
// design values, the posterior weights of the points within a group, and
// the step as far as it is settled: start-up, groups, response checks,
// posterior weights and deviance; its working variates are not settled.
#include <cmath>
#include <cstdint>
#include <vector>

#include "hooks.h"
#include "iteration/iteration.h"
#include "services/services.h"

// Rules of 10 and 20 points for the standard normal density: nodes of the
// 10-point rule (1-10), of the 20-point rule (11-30), weights of the 10-point
// rule (31-40), of the 20-point rule (41-60); the weights of a rule sum to 1.
const double quadaw_[60] = {
    -4.85946, -3.58182, -2.48433, -1.46599, -0.48494, 0.48494, 1.46599, 2.48433, 3.58182, 4.85946,
    -7.6190485, -6.5105902, -5.5787388, -4.7345813, -3.9439674, -3.1890148, -2.4586636,
    -1.7452473, -1.0429453, -0.3469642, 0.3469642, 1.0429453, 1.7452473, 2.4586636, 3.1890148,
    3.9439674, 4.7345813, 5.5787388, 6.5105902, 7.6190485,
    4.31065e-06, 7.58071e-04, 1.91116e-02, 0.13548, 0.34464, 0.34464, 0.13548, 1.91116e-02,
    7.58071e-04, 4.31065e-06,
    1.257801e-13, 2.482062e-10, 6.127490e-08, 4.402121e-06, 1.288263e-04, 1.830103e-03,
    1.399784e-02, 6.150637e-02, 0.1617393, 0.2607931, 0.2607931, 0.1617393, 6.150637e-02,
    1.399784e-02, 1.830103e-03, 1.288263e-04, 4.402121e-06, 6.127490e-08, 2.482062e-10,
    1.257801e-13};

bool quinit_(const int32_t& zcol, const int32_t& actrow, double* zval, const double* yxz,
             const int32_t* ldta, const int32_t* keyd, double* zqa, double* zqw,
             const int32_t& nqp, const int32_t& qpoint) {
  // The rule, and the product rule of two or three dimensions: checked before
  // anything is written, zval holding zcol values a row and zqa, zqw nqp points.
  if (qpoint != 10 && qpoint != 20) return false;
  if (zcol < 1 || zcol > 3) return false;
  const int32_t want = zcol == 1 ? qpoint : zcol == 2 ? qpoint * qpoint : qpoint * qpoint * qpoint;
  if (nqp != want) return false;
  // The quadrature design values: the pair after the response of every row
  // must be equation j + 1 for dimension j.
  int32_t holes = 0;
  for (int32_t r = 1; r <= actrow; ++r) {
    const int64_t s = keyd[r - 1];
    for (int32_t j = 1; j <= zcol; ++j) {
      const int64_t p = s + j;
      double& v = zval[int64_t(r - 1) * zcol + j - 1];
      if (ldta[p] == j + 1) {
        v = yxz[p];
      } else {
        v = 0.0;
        ++holes;
      }
    }
  }
  if (holes > 0) vprt_("%d Quadrature holes in design to fix\n", holes);
  const double* nodes = quadaw_ + (qpoint == 10 ? 0 : 10);
  const double* weights = quadaw_ + (qpoint == 10 ? 30 : 40);
  for (int32_t q = 0; q < nqp; ++q) {
    int32_t rest = q;
    double w = 1.0;
    for (int32_t j = 0; j < zcol; ++j) {  // first dimension fastest
      const int32_t i = rest % qpoint;
      rest /= qpoint;
      zqa[int64_t(q) * zcol + j] = nodes[i];
      w *= weights[i];
    }
    zqw[q] = w;
  }
  vprt_("W ");
  for (int32_t q = 0; q < 8 && q < nqp; ++q) vprt_(" %f", zqw[q]);
  vprt_("\n");
  return true;
}

void quiniw_(const int32_t& zcol, const int32_t& actrow, double* zval, const double* yxz,
             const int32_t* ldta, const int32_t* keyd, double* zqa, double* zqw,
             const int32_t& nqp, const int32_t& qpoint, int32_t& ifail) {
  ifail = quinit_(zcol, actrow, zval, yxz, ldta, keyd, zqa, zqw, nqp, qpoint) ? 0 : 1;
}

bool aiqpost_(const int32_t& family, const int32_t& link, const int32_t& nrec, const double* y,
              const double* total, const double* eta, const double* z, const int32_t& zcol,
              const double* L, const double* zqa, const double* zqw, const int32_t& nqp,
              double* post, double& halfdev) {
  // The group effect has at most three dimensions (u below); a rule has points.
  if (zcol < 1 || zcol > 3 || nqp < 1) return false;
  GlmmCommon& g = glmmcm_;
  std::vector<double> dev(static_cast<std::size_t>(nqp), 0.0);
  for (int32_t q = 0; q < nqp; ++q) {
    // The group effect at the point: the lower-triangular factor (packed by
    // rows) applied to the point's node vector.
    double u[3] = {0.0, 0.0, 0.0};
    for (int32_t i = 0; i < zcol; ++i)
      for (int32_t j = 0; j <= i; ++j) u[i] += L[i * (i + 1) / 2 + j] * zqa[int64_t(q) * zcol + j];
    // The conditional likelihood of the records at the point, through their
    // half deviance: it differs from minus the log-likelihood by a term of
    // the responses alone, which the normalisation removes.
    double d = 0.0;
    for (int32_t r = 0; r < nrec; ++r) {
      double e = eta[r];
      for (int32_t i = 0; i < zcol; ++i) e += u[i] * z[int64_t(r) * zcol + i];
      double wt[2] = {0.0, 0.0};
      const int32_t one = 1, none = 0;
      const double unit = 1.0, zero = 0.0;
      g.yOBS = y[r];
      g.WT = total[r];
      aiglms_(family, link, e, wt, one, one, one, unit, d, unit, zero, none);
    }
    dev[static_cast<std::size_t>(q)] = d;
    post[q] = std::log(zqw[q]) - d;
  }
  double top = post[0];
  for (int32_t q = 1; q < nqp; ++q) top = std::fmax(top, post[q]);
  double sum = 0.0;
  for (int32_t q = 0; q < nqp; ++q) sum += (post[q] = std::exp(post[q] - top));
  halfdev = 0.0;
  for (int32_t q = 0; q < nqp; ++q) {
    post[q] /= sum;
    halfdev += post[q] * dev[static_cast<std::size_t>(q)];
  }
  return true;
}

namespace {

// The quadrature step's start value and settled link, kept from its first
// GLM iteration.
struct QuadStepState {
  int32_t link = 0;
  double start = 0.0;
};
QuadStepState quad_state;

int32_t quad_fault(int32_t& ifault, const char* text) {
  vprt_("%s\n", text);
  return k7vflt_(ifault, 1099);
}

}  // namespace

void aiquad_reset_() { quad_state = QuadStepState(); }

void aiquad_(double* x, double* dvec, const int32_t& lbin, const int32_t& nycol,
             const int32_t& nrow, const int32_t& ntrt, const int32_t& wtcol, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t* keyn,
             const int32_t& offsetcol, const double* soln, const int32_t& neq,
             const int32_t& counter, const int32_t& distbn, const int32_t& link,
             double& deviance, double& glmphi, int32_t& btotal, const double* summry,
             const int32_t& gcol, const int32_t& levels, const int32_t& zcol,
             const int32_t& nqp, const int32_t& qpoint, const double* zqa, const double* zqw,
             const double* zval, const double* L, double* post, int32_t& nerrms,
             int32_t& ifault) {
  nerrms = 0;
  switch (distbn) {
    case 2:
    case 3:
      break;
    case 1: quad_fault(ifault, "LogNormal Quadrature not enabled"); return;
    case 4: quad_fault(ifault, "Gamma Quadrature not enabled"); return;
    case 5: quad_fault(ifault, "Negative Quadrature not enabled"); return;
    case 9: quad_fault(ifault, "Threshold Quadrature not enabled"); return;
    default: quad_fault(ifault, "Quadrature not enabled for this family"); return;
  }
  // The layout the step reads: one trait, columns inside the record, a rule
  // of 1 to 3 dimensions, a grouping factor with levels.
  auto column = [&](int32_t c, bool optional) { return (optional && c == 0) || (c >= 1 && c <= lbin); };
  if (ntrt != 1 || nrow < 1 || !column(nycol, false) || !column(gcol, false) ||
      !column(wtcol, true) || !column(offsetcol, true) || zcol < 1 || zcol > 3 || nqp < 1 ||
      levels < 1) {
    quad_fault(ifault, "Quadrature layout invalid");
    return;
  }
  GlmmCommon& g = glmmcm_;
  constexpr double kMissing = -1e-37;
  auto column_mean = [&](int32_t c) { return summry[4 * int64_t(c - 1) + 1]; };
  const bool first = counter == 1;
  if (first) {
    // Trait 1 gets the model's family and link; the description announces
    // the points per dimension.
    const double T = wtcol > 0 ? column_mean(wtcol) : 1.0;
    const double m = column_mean(nycol);
    if (distbn == 3) g.MUFLOOR = m / nrow;
    quad_state.link = link;
    int32_t print = 1;
    double disp = 1.0;
    initql_(distbn, quad_state.link, m, T, quad_state.start, print, disp, glmphi, qpoint, btotal);
  }
  const int32_t lnk = quad_state.link;

  std::vector<double> gy, gn, geta, gz;
  double acc = 0.0;
  int32_t errors = 0, groups = 0;
  auto flush = [&]() {
    double half = 0.0;
    const int32_t n = static_cast<int32_t>(gy.size());
    aiqpost_(distbn, lnk, n, gy.data(), gn.data(), geta.data(), gz.data(), zcol, L, zqa, zqw,
             nqp, post, half);
    acc += half;
    gy.clear();
    gn.clear();
    geta.clear();
    gz.clear();
  };
  bool restart = true;
  while (restart) {
    restart = false;
    dvec[0] = 1.0;
    acc = 0.0;
    errors = groups = 0;
    g.reset_pass();
    gy.clear();
    gn.clear();
    geta.clear();
    gz.clear();
    double previous = 0.0;
    for (int32_t r = 1; r <= nrow && !restart; ++r) {
      int32_t rec = keyn[r - 1];
      int32_t lb = lbin;
      rstore_(x, lb, dvec + 1, rec);
      // A new value of the grouping column starts a group.
      const double gv = dvec[gcol];
      if (r == 1 || gv != previous) {
        if (!gy.empty()) flush();
        if (++groups > levels) {
          quad_fault(ifault, "Quadrature grouping factor invalid");
          return;
        }
        previous = gv;
      }
      double N = 1.0;
      if (wtcol > 0) {
        N = dvec[wtcol];
        if (N == kMissing || N < 0.0) N = 0.0;  // a missing or negative weight is 0
      }
      double y = dvec[nycol];
      if (y == kMissing) continue;  // no information on the group
      const double raw = y;
      if (btotal == -1 && N > 0.0) y /= N;
      if (first) {
        // Responses the family cannot take, one line each on unit 19.
        if (distbn == 2) {
          if (btotal == 0 && y > 1.0) {
            unit_write(7, " Assuming binomial data expressed as counts\n");
            btotal = -1;
            if (r > 1) {
              restart = true;
              break;
            }
            if (N > 0.0) y /= N;
          }
          const bool bad = btotal == -1 ? (raw > N || raw < 0.0) : (y > 1.0 || y < 0.0);
          if (bad) {
            unit_write(19, " Invalid Binomial/Threshold proportion %f in record %d\n", y, rec);
            ++errors;
          }
        } else if (y < 0.0) {
          unit_write(19, " Invalid Poisson count %f in record %d\n", y, rec);
          ++errors;
        }
      }
      const double offset = offsetcol > 0 ? dvec[offsetcol] : 0.0;
      const double eta =
          first ? quad_state.start : k7vybr_(yxz, kyxz, soln, neq, int64_t(keyd[r - 1]) + 1) + offset;
      gy.push_back(y);
      gn.push_back(N);
      geta.push_back(eta);
      for (int32_t j = 0; j < zcol; ++j) gz.push_back(zval[int64_t(r - 1) * zcol + j]);
    }
  }
  if (!gy.empty()) flush();
  if (errors > 0) {
    unit_write(7, " INVALID data values for GLMM %d\n NB. Express binomial data as proportions.\n",
               errors);
    nerrms = errors;
    k7vflt_(ifault, 1099);
    return;
  }
  deviance = -2.0 * acc;
  // The working variates, weights and quadrature design values that the
  // posterior weights would give each record, and the update of the group
  // effect's covariance between passes, are not settled: the step ends here.
  quad_fault(ifault, "Quadrature working variates and weights are not built");
}

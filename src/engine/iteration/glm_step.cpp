// The GLM step before every pass of a generalized model: each record's
// linear predictor from the current solutions, its working variate written
// over the response slot of its design rows and its iterative weight over
// the record-weight area, the deviance of the pass, and, at the first GLM
// iteration, the check of the responses and the start values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "equations/equations.h"
#include "hooks.h"
#include "iteration/iteration.h"
#include "services/services.h"

namespace {

constexpr double kMissing = -1e-37;

// Per-trait tables, sized to the model at every call.
struct GlmStepState {
  std::vector<int32_t> ID, LNK, YC, YLEV, WC;
  std::vector<double> YB;
  std::string first_error;  // the first invalid response of the last call
  // Counts one error; the first one's text is kept for the fit's message.
  template <class... Args>
  void error(int32_t& nerrms, const char* format, Args... args) {
    ++nerrms;
    if (!first_error.empty()) return;
    char buf[300];
    std::snprintf(buf, sizeof buf, format, args...);
    first_error = buf;
  }
  void size(std::size_t n) {
    for (auto* v : {&ID, &LNK, &YC, &YLEV, &WC}) v->resize(n, 0);
    YB.resize(n, 0.0);
  }
  void reset() { *this = GlmStepState(); }
};
GlmStepState glm_state;

enum class Form { Grouped, Indicator, OrdinalColumn, CategoryCounts, Plain };

}  // namespace

void aiglmm_reset_() {
  glm_state.reset();
  glmmcm_ = GlmmCommon();
}

const char* aiglmm_error_text() { return glm_state.first_error.c_str(); }

void aiglmm_(double* x, int32_t* /*ldta*/, double* dvec, const int32_t& lbin,
             const int32_t& /*mrow*/, const int32_t& nycol, const int32_t& nyfac,
             const int32_t* plusnn, const int32_t& thrlevels, const int32_t& nrow,
             const int32_t& ntrt, const int32_t& /*ntrt2*/, const int32_t& wtcol, double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t* keyn, double* wts,
             const int32_t& kwtcol, const int32_t& offsetcol, double* /*offsetvec*/,
             const int32_t& censorcol, const double* soln, const int32_t& /*neqd*/,
             const int32_t& marglm, const int32_t& counter, const int32_t& distbn,
             const int32_t& link, double& deviance, const double& /*trues2*/,
             const double& dispersion, double* /*optvec*/, double& glmphi, int32_t& btotal,
             const double* summry, const int32_t* inter, const int32_t* nlev,
             const int32_t& debug, const int32_t& dvmdlu, int32_t& nerrms) {
  GlmStepState& s = glm_state;
  GlmmCommon& g = glmmcm_;
  nerrms = 0;
  s.first_error.clear();
  const int32_t K = std::max(thrlevels, 1);
  if (ntrt < 1 || K > ntrt) {
    vprt_("GLM levels per record (%d) exceed the design rows per record (%d)\n", K, ntrt);
    s.error(nerrms, "%d GLM levels per record exceed the %d design rows per record", K, ntrt);
    return;
  }
  const int32_t* resp = inter + 4 * int64_t(nyfac - 1);
  const int32_t code = resp[0];
  const bool per_trait = ntrt >= 2 && plusnn[1] != 0;
  Form form = Form::Plain;
  if (code == -37)
    form = Form::Grouped;
  else if (code == -15)
    form = Form::Indicator;
  else if (distbn == 9 && !per_trait && nlev[nyfac - 1] == 1)
    form = Form::OrdinalColumn;
  else if (distbn == 9 && !per_trait && nlev[nyfac - 1] >= 2 && wtcol == 0 && K < ntrt)
    form = Form::CategoryCounts;
  const bool indicator_form =
      form == Form::Grouped || form == Form::Indicator || form == Form::OrdinalColumn;

  // Trait tables.
  const bool first = counter == 1;
  s.size(static_cast<std::size_t>(ntrt) + 1);
  auto ID = [&](int32_t k) -> int32_t& { return s.ID[static_cast<std::size_t>(k)]; };
  auto LNK = [&](int32_t k) -> int32_t& { return s.LNK[static_cast<std::size_t>(k)]; };
  auto YC = [&](int32_t k) -> int32_t& { return s.YC[static_cast<std::size_t>(k)]; };
  auto YLEV = [&](int32_t k) -> int32_t& { return s.YLEV[static_cast<std::size_t>(k)]; };
  auto YB = [&](int32_t k) -> double& { return s.YB[static_cast<std::size_t>(k)]; };
  YLEV(1) = resp[3];
  YC(1) = nycol;
  for (int32_t k = 2; k <= ntrt; ++k) {
    if (form == Form::OrdinalColumn || (form == Form::Grouped && !per_trait)) {
      // Every level reads the one response column (grouped: through the
      // term's table, as the design rows do).
      YLEV(k) = k;
      YC(k) = YC(k - 1);
    } else if (!per_trait) {
      YLEV(k) = k;
      YC(k) = YC(k - 1) + 1;
    } else {
      const int32_t* t = inter + 4 * int64_t(plusnn[k - 1] - 1);
      YC(k) = t[2] + 1;
      YLEV(k) = t[3];
    }
  }
  for (int32_t k = 1; k <= ntrt; ++k) {
    s.WC[static_cast<std::size_t>(k)] = wtcol;
    ID(k) = k <= K ? distbn : 1;
    if (first) LNK(k) = k <= K ? link : 1;
  }
  // Every column read must lie in the record.
  for (int32_t k = 1; k <= ntrt; ++k)
    if (YC(k) < 1 || YC(k) > lbin) {
      vprt_("Response column %d of trait %d is not in the data\n", YC(k), k);
      s.error(nerrms, "the response column %d of trait %d is not in the data", YC(k), k);
      return;
    }
  auto outside = [&](int32_t c) { return c < 0 || c > lbin; };
  if (outside(wtcol) || outside(offsetcol) || outside(censorcol)) {
    vprt_("Weights, offset or censoring column is not in the data\n");
    s.error(nerrms, "%s", "the weights, offset or censoring column is not in the data");
    return;
  }
  auto column_mean = [&](int32_t c) { return summry[4 * int64_t(c - 1) + 1]; };

  // Start values at the first GLM iteration.
  double disp = dispersion;
  if (first) {
    btotal = distbn == 9 && form != Form::OrdinalColumn ? -1 : 0;
    double T = wtcol > 0 ? column_mean(wtcol) : 1.0;
    double m = 0.0;
    if (form == Form::CategoryCounts) {
      double S = 0.0;
      for (int32_t k = 0; k < ntrt; ++k) S += column_mean(YC(1) + k);
      m = column_mean(YC(1)) / S;
      T = S;
    } else if (indicator_form) {
      m = 1.0 / (K + 1);
    } else if (distbn == 9) {
      m = column_mean(YC(1)) / T;
    } else {
      m = column_mean(YC(1));
    }
    if (distbn == 3) g.MUFLOOR = m / std::max(nrow, 1);
    int32_t print = 1, none = 0;
    initql_(ID(1), LNK(1), m, T, YB(1), print, disp, glmphi, none, btotal);
    for (int32_t k = 2; k <= ntrt; ++k) {
      m = indicator_form ? static_cast<double>(k) / (K + 1) : m + column_mean(YC(k)) / T;
      int32_t quiet = 0, flag = btotal;
      double one = 1.0, d = 1.0;
      initql_(ID(k), LNK(k), m, one, YB(k), quiet, d, glmphi, none, flag);
    }
    if (debug % 2 == 1)
      for (int32_t k = 1; k <= ntrt; ++k)
        unit_write(dvmdlu, "GLM trait %d family %d link %d start %g dispersion %g\n", k, ID(k),
                   LNK(k), YB(k), dispersion);
  }

  // The pass, started again when the responses turn out to be counts.
  const int32_t neq = marglm;
  double acc = 0.0;
  bool restart = true;
  while (restart) {
    restart = false;
    dvec[0] = 1.0;
    acc = 0.0;
    nerrms = 0;
    s.first_error.clear();
    g.reset_pass();
    for (int32_t r = 1; r <= nrow && !restart; r += ntrt) {
      // The data record of design row r.
      g.IROW = keyn[r - 1];
      int32_t rec = (keyn[r - 1] + ntrt - 1) / ntrt;
      int32_t lb = lbin;
      rstore_(x, lb, dvec + 1, rec);
      // Total and offset.
      double N = 1.0;
      if (wtcol > 0) {
        N = dvec[wtcol];
        // A missing or negative weight is a weight of 0.
        if (N == kMissing || N < 0.0) N = dvec[wtcol] = 0.0;
      }
      if (form == Form::CategoryCounts) {
        N = 0.0;
        for (int32_t k = 0; k < ntrt; ++k) N += dvec[YC(1) + k];
      }
      g.WT = N;
      const double offset = offsetcol > 0 ? dvec[offsetcol] : 0.0;
      const double censor = censorcol > 0 ? dvec[censorcol] : 0.0;
      for (int32_t k = 1; k <= K; ++k) {
        const int32_t row = r + k - 1;
        const int64_t pos = keyd[row - 1];  // response slot of the row (0-based)
        // The response of level k.
        const double v = dvec[YC(k)];
        double y = v;
        if (v != kMissing) {
          if (form == Form::Indicator) {
            const double yp = v + 1.0 - YLEV(k);
            y = std::fabs(yp - 1.0) <= 1e-8 ? 1.0 : 0.0;
          } else if (form == Form::Grouped) {
            const int32_t w2 = resp[1], w4 = resp[3];
            y = groupfac_(v, x + w2, w4) == k ? 1.0 : 0.0;
          } else if (form == Form::OrdinalColumn) {
            y = v == k ? 1.0 : 0.0;
          }
        }
        // A missing response: every GLM row of the record is set
        // aside with weight 0, so that it adds nothing to the equations.
        if (v == kMissing) {
          for (int32_t j = 1; j <= K; ++j) {
            const int32_t rj = r + j - 1;
            wts[int64_t(rj - 1) * kwtcol] = 0.0;
            if (kwtcol > 1) wts[int64_t(rj - 1) * kwtcol + 1] = 0.0;
            yxz[keyd[rj - 1]] = 0.0;
          }
          g.yOBS = kMissing;
          break;
        }
        // Counts become proportions of their total.
        const double raw = y;
        if (btotal == -1 && N > 0.0) y /= N;
        double eta = 0.0;
        if (first) {
          eta = YB(k);
          // The response must be valid for its family.
          if (distbn == 2 || distbn == 9) {
            if (btotal == 0 && y > 1.0) {
              if (N > 0.0) y /= N;
              btotal = -1;
              vprt_("Assuming binomial/multinomial dataexpressed as counts");
              if (!(k == 1 && rec == 1)) {
                restart = true;
                break;
              }
            }
            const bool counts = btotal == -1;
            const double count = counts ? raw : y;
            if (counts ? (count > N || count < 0.0) : (y > 1.0 || y < 0.0)) {
              vprt_("Invalid Binomial/mltinomial proportion ,%f/%f in record %d", count, N, rec);
              if (counts)
                s.error(nerrms, "data record %d has the %s count %g, outside 0 to its total %g (a "
                        "response above 1 makes every response a count of its total; proportions lie "
                        "from 0 to 1)", rec, distbn == 2 ? "binomial" : "multinomial", count, N);
              else
                s.error(nerrms, "data record %d has the %s proportion %g, outside 0 to 1", rec,
                        distbn == 2 ? "binomial" : "multinomial", y);
            }
            if (form == Form::OrdinalColumn && k == 1 &&
                (v != std::floor(v) || v < 1.0 || v > K + 1.0)) {
              // A level outside 1..K+1 would read as the last category:
              // reported with the family's text, the level against the
              // number of categories.
              vprt_("Invalid Binomial/mltinomial proportion ,%f/%f in record %d", v, K + 1.0, rec);
              s.error(nerrms, "data record %d has the ordinal response %g, which is no category "
                      "(1 to %d)", rec, v, K + 1);
            }
          } else if (distbn == 3 && y < 0.0) {
            vprt_("Invalid Poisson count %f in record %d", y, rec);
            s.error(nerrms, "data record %d has the Poisson count %g, below 0", rec, y);
          } else if (distbn == 4 && y < 0.0) {
            vprt_("Invalid Gamma data %f in record %d", y, rec);
            s.error(nerrms, "data record %d has the Gamma response %g, below 0", rec, y);
          } else if (distbn == 5 && y < 0.0) {
            vprt_("Invalid Negative Binomial count %fin record %d", y, rec);
            s.error(nerrms, "data record %d has the negative binomial count %g, below 0", rec, y);
          }
        } else {
          // Linear predictor from the current solutions.
          eta = k7vybr_(yxz, kyxz, soln, neq, pos + 1) + offset;
          YB(k) = eta;
        }
        // Mean, weight and deviance; the working variate.
        g.yOBS = y;
        g.WT = N;
        aiglms_(ID(k), LNK(k), eta, wts + int64_t(r - 1) * kwtcol, kwtcol, k, K, disp, acc,
                glmphi, censor, debug);
        yxz[pos] = eta - offset + (g.yOBS - g.mu) / g.DMUD;
      }
    }
  }

  // Linear predictors out of bounds.
  if (g.NLOW + g.NHIGH > 0) {
    vprt_("Warning: GLM bounds %4d, %6d %12.2f, %6d, %12.2f", counter, g.NLOW,
          g.SUMLOW / std::max(g.NLOW, 1), g.NHIGH, g.SUMHIGH / std::max(g.NHIGH, 1));
    if (counter > 10) {
      vprt_("Aborting GLM fit because predicted values are out of bounds\n");
      vprt_("Try a more reasonable link function");
      ++nerrms;  // the fit ends here
    }
  }
  // Minus the deviance.
  deviance = -2.0 * acc;
}

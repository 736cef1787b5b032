// The fit driver from its iteration loop on: one call of the iteration body
// per pass, the reaction to its fault code, the trace, the damping of
// oscillating parameters, the step back after a failed or worse pass, the
// convergence test and the final pass; then the work after the loop.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "clocks.h"
#include "fault_messages.h"
#include "equations/equations.h"
#include "fit_loop.h"
#include "glm_passes.h"
#include "input_readers.h"
#include "iteration/iteration.h"
#include "predict/predict.h"
#include "quadrature_fit_driver.h"
#include "rboundary.h"
#include "services/services.h"
#include "structures/structures.h"
#include "setup.h"
#include "trace_format.h"
#include "workspace_views.h"

namespace tamzel_r {

namespace {

// An engine fault as an R error (fail = 2) or a deferred R warning.
void error_or_warning(int fail, const std::string& text) {
  throw_if_stopping();
  if (fail == _hardFail) throw RInputError(text);
  r_warning(text);
}

}  // namespace

// History of the last passes for the damping of oscillating parameters:
// 7 values per parameter, 7 log-likelihoods and the current position.  A fit
// starts from an empty history (keep_gammas_reset) so that its result never
// depends on earlier fits.
struct KeepGammasState {
  std::vector<double> gm;
  double ll[7] = {};
  int locgm = -1;
  int stored = 0;  // normal passes stored since the start of the fit
};
static KeepGammasState keep;

void keep_gammas_reset(int ngamma) {
  keep = KeepGammasState();
  keep.gm.assign(7 * static_cast<std::size_t>(std::max(ngamma, 0)), 0.0);
}

void keepGammas(const double* gamma, double* nxtgam, const int* tgamma, int ngamma, int nit,
                double loglik, double& stepsz, int oscillate, const int* rgmstr, int action,
                double& pcchange) {
  if (keep.gm.size() < 7 * static_cast<std::size_t>(ngamma)) keep_gammas_reset(ngamma);
  if (action == -1) {
    pcchange = 0.0;
    if (keep.stored == 0) {
      // No normal pass yet: the pass is repeated from the values it started
      // from (with the reduced step the caller sets).
      for (int i = 0; i < ngamma; ++i) nxtgam[i] = gamma[i];
      pcchange = 1.0;
      return;
    }
    int counted = 0;
    for (int i = 0; i < ngamma; ++i) {
      const double g = gamma[i];
      if (g == 0.0) continue;
      const double s = keep.gm[7 * static_cast<std::size_t>(i) + keep.locgm];
      nxtgam[i] = g * (1 - 0.9) + s * 0.9;
      pcchange += std::fabs(g - s) / (std::fabs(s) + std::fabs(g));
      ++counted;
    }
    if (counted > 1) pcchange /= counted;
    return;
  }
  keep.locgm += 1;
  bool flag = false;
  if (keep.locgm >= 6) {
    const double l4 = keep.ll[4], l5 = keep.ll[5];
    flag = (l4 < l5 && l5 > loglik) || (l4 > l5 && l5 < loglik);
    keep.locgm = 1;
  }
  bool reset = false;
  for (int i = 0; i < ngamma; ++i) {
    double* h = keep.gm.data() + 7 * static_cast<std::size_t>(i);
    const double g = gamma[i];
    if (h[0] == 0.0 && g == 0.0) continue;
    if (oscillate != 0 && flag && keep.stored >= 5) {
      const double d = nxtgam[i];
      const bool moves = (d / g > 0 && std::fabs((d - g) / (d + g)) > 0.05) || d / g < 0;
      const int c = rgmstr[i];
      if (moves && tgamma[i] == 3 && !(c >= 4 && c <= 7)) {
        const double h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5];
        const double a = (h1 - h3) * (h1 - h3) + (h2 - h4) * (h2 - h4) + (h3 - h5) * (h3 - h5);
        const double b = (h3 - h4) * (h3 - h4) + (h1 - h2) * (h1 - h2) + (h4 - h5) * (h4 - h5);
        if (a < 1e-6 * b || (h3 < h2 && h3 < h4 && h5 < h4 && h5 < g && d < g) ||
            (h2 < h3 && h4 < h3 && h4 < h5 && g < h5 && g < d)) {
          r_warning(text("Oscillating parameter(s) reset to average value (iteration %d).\n",
                                nit));
          nxtgam[i] = (g + d) * 0.5;
          reset = true;
        }
      }
    }
    h[keep.locgm] = g;
  }
  keep.ll[keep.locgm] = loglik;
  ++keep.stored;
  if (reset) stepsz *= 0.4;
}

namespace {

// One trace line with the format built on the first pass, without its end.
std::string trace_line(const std::string& form, int nit, double L, double s2, int nedf) {
  std::string t = xtime();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  const double cpu = etime(0);
  return trace_text(form, nit, L, s2, nedf, t, cpu);
}

// Hat values of the design rows from the inverse left by the last pass,
// scaled by the residual variance, or by 1 when a single section's residual
// variance is fixed at a value other than 1 (the equations then carry it).
void hat_values(FIT& reml, const MODEL& inter, const VSTRUCT& struc, OPTIONS& control, WORK& tmp,
                int ntr) {
  if (control.slot(17) <= 0) return;  // no complete pass: the inverse is not there
  double scale = *reml.P_sigma2;
  int locs2 = struc.nfrstg;
  if (ntr == 1 && struc.nsect == 1 && struc.nrsect.size() >= 2) {
    locs2 = struc.nrsect[1];
    const auto k = static_cast<std::size_t>(locs2 - 1);
    if (locs2 >= 1 && k < struc.rgmstr.size() && k < struc.gammas.size() && struc.rgmstr[k] == 4 &&
        struc.gammas[k] != 1.0)
      scale = 1.0;
  }
  if (control.debug != 0) Rprintf("AIRHAT\n");
  const double* X = tmp.x.data() + tmp.lxbase - 1;  // engine x(1)
  const ws_int32* cells = int32_view(X + control.slot(17));
  int32_t ifault = 0;
  const int64_t lyxz = tmp.lyxz;
  airhat_(inter.neq, tmp.nrow_yxz, lyxz, tmp.x.data() + tmp.kyxz, tmp.P_kdta + tmp.kfbase,
          tmp.P_kdta + tmp.key, struc.nspat, std::max(inter.neqd, 1), ntr, reml.P_vsoln,
          reml.P_resid, reml.P_hat, scale, tmp.dpmv, control.slot(17), X, cells,
          control.slot(16), ifault);
}

// Specific variances of extended factor-analytic structures that the fit
// itself set to zero and holds there (codes 7 and 8; a zero the user fixed
// has code 4), as positions in gammas.  At a zero the variance has no score,
// so a fit that settles with one of them has not shown that zero to be its
// optimum.
std::vector<std::size_t> xfa_variances_held_at_zero(const VSTRUCT& struc) {
  std::vector<std::size_t> held;
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  for (int s = 0; s < struc.nstruc && L >= 6; ++s) {
    const std::size_t r = static_cast<std::size_t>(s) * L;
    if (r + 5 >= struc.struc.size() || struc.struc[r + 2] != 15) continue;
    const long long first = struc.struc[r + 3], p = struc.struc[r] - struc.struc[r + 5];
    for (long long i = first; i >= 1 && i < first + p; ++i) {
      const auto q = static_cast<std::size_t>(i - 1);
      if (q < struc.gammas.size() && q < struc.rgmstr.size() && struc.gammas[q] == 0.0 &&
          (struc.rgmstr[q] == 7 || struc.rgmstr[q] == 8))
        held.push_back(q);
    }
  }
  return held;
}

// Whether an extended factor-analytic structure of the fit is rotated to
// principal axes (slot 12 of its row, set on the first pass).
bool has_rotated_xfa(const VSTRUCT& struc) {
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  for (int s = 0; s < struc.nstruc && L >= 12; ++s) {
    const std::size_t r = static_cast<std::size_t>(s) * L;
    if (r + 11 < struc.struc.size() && struc.struc[r + 2] == 15 && struc.struc[r + 11] > 0)
      return true;
  }
  return false;
}

// The one residual section of independent records whose matrices the
// multinomial weight record (known record 1) serves: the only residual the
// data pass of an ordinal model forms.
bool multinomial_residual(const VSTRUCT& struc) {
  if (struc.nsect != 1 || struc.nspat != 1 || struc.nrsect.size() < 3) return false;
  const long long first = struc.nrsect[2];
  const std::size_t cls = static_cast<std::size_t>((first - 1) * struc.lstruc + 2);
  return first >= 1 && first <= struc.nstruc && cls < struc.struc.size() && struc.struc[cls] == -1;
}

}  // namespace

void fit_loop(FIT& reml, DATA& rdata, MODEL& inter, FIXED& known, VSTRUCT& struc,
              OPTIONS& control, PREDICT& xtab, WORK& tmp, int nfactd) {
  const int ngamma = struc.ngamma;
  k7vitr_reset_();
  aiglmm_reset_();
  aiquad_reset_();
  keep_gammas_reset(ngamma);
  // The design rows stay as they are over the passes: their visit order is
  // computed once.
  const RecordVisitScope keep_visits;
  // The absorption's dense storage and row counts are kept over the passes.
  const AbsorptionScope keep_absorption;
  const bool glm = is_generalized(inter);
  if (glm && (inter.distbn < 1 || (inter.distbn > 5 && inter.distbn != 9))) {
    // The GLM step has no mean, weight or deviance for another family code.
    error_or_warning(control.fail, text("Family code %d is not a family this version fits.\n",
                                        inter.distbn));
    return;
  }
  if (glm && inter.distbn == 9) {
    // An ordinal model needs a design row per threshold.
    const char* refusal = nullptr;
    if (inter.thrlevels < 2)
      refusal = "A cumulative multinomial response needs at least two thresholds "
                "('thrlevels'); two categories are a binomial response.\n";
    else if (inter.keep != inter.ntrt)
      refusal = "A cumulative multinomial response needs one design row per threshold "
                "('mvar.method' \"ASMN\").\n";
    else if (!multinomial_residual(struc))
      refusal = "Cumulative multinomial (ordinal) models with several residual sections or a "
                "structured residual are not fitted by this version.\n";
    if (refusal != nullptr) {
      error_or_warning(control.fail, refusal);
      return;
    }
  }
  if (!(glm && inter.distbn == 9) && inter.ntrt >= 2 && inter.keep != inter.ntrt) {
    // Several traits are fitted with one design row per trait of a unit and
    // the missing trait values left out ("ISMV"); another method would take
    // a missing value's code for an observation.
    error_or_warning(control.fail,
                     text("A model of %d traits needs 'mvar.method' \"ISMV\" (the only method "
                          "this version fits for several traits); \"%s\" is not accepted.\n",
                          inter.ntrt, rdata.mvar_method.c_str()));
    return;
  }
  if (glm) glm_check(inter, known, control, tmp);

  // Engine views of the structure tables.
  struc.strucm.resize(std::max<std::size_t>(struc.strucm.size(),
                                            static_cast<std::size_t>(_strucm) * std::max(struc.nstruc, 1)),
                      0);
  tmp.lbri.resize(std::max<std::size_t>(tmp.lbri.size(),
                                        static_cast<std::size_t>(_lbri) * std::max(ngamma, 1)),
                  0);
  int64_t* strucm = reinterpret_cast<int64_t*>(struc.strucm.data());
  int64_t* lbri = reinterpret_cast<int64_t*>(tmp.lbri.data());
  if (struc.gequal.size() < static_cast<std::size_t>(ngamma)) struc.gequal.resize(ngamma, 0);
  if (struc.gmcon.size() < static_cast<std::size_t>(ngamma) + 1) struc.gmcon.resize(ngamma + 1, 0.0);
  if (known.locainv.size() < 5) known.locainv.resize(5, 0);

  const double* yxz = tmp.x.data() + tmp.kyxz;
  const int32_t* kyxz = tmp.P_kdta + tmp.kfbase;
  const int32_t* keyd = tmp.P_kdta + tmp.key;
  const int64_t lyxz = tmp.lyxz;
  const int nrow = tmp.nrow_yxz;
  const int ntr = inter.keep > 1 ? inter.ntrt : 1;
  const int nfactp = inter.nfactp;
  int neqd = inter.neqd;
  int necode = tmp.necode;
  const int naiopt = _aiopt, nidr = _nidr;
  int32_t prdcode_dummy[2] = {0, 0};
  double prdval_dummy[2] = {0, 0}, prddes_dummy[2] = {0, 0};
  // The prediction areas of the final pass: the code table, the values with
  // their variances and the design store, when the predictions fit.
  const bool predicting = xtab.npvals > 0 && xtab.lenpd > 0 && prediction_space_intact(xtab);
  int32_t* prdcode = predicting ? int32_view(xtab.xp.data() + xtab.lpcode) : prdcode_dummy;
  double* prdval = predicting ? xtab.xp.data() + xtab.lxbvrb - 1 : prdval_dummy;
  double* prddes = predicting ? xtab.xp.data() + xtab.lpdbase : prddes_dummy;
  const int ngmcon = struc.ngmcon;
  double* ainv = known.ainv.empty() ? nullptr : known.ainv.data();
  std::vector<double> ainv_stub(1, 0.0);
  if (ainv == nullptr) ainv = ainv_stub.data();
  std::vector<int> llainv_stub(1, 0);
  const int32_t* llainv = known.llainv.empty() ? llainv_stub.data() : known.llainv.data();

  int nit = 0, final = 0, nfault = 0, prevnedf = 0;
  int knneg = expected_singularities(inter);
  const std::vector<int> submds0(inter.P_submds, inter.P_submds + std::max(nfactp, 0));
  double Lp = -1e62, confla = _confla;
  std::string form;
  const bool normal = inter.distbn * inter.link <= 1;
  const int width = ngamma - struc.nfrstg + 5;
  if (struc.nfrstg < 1 || width < 4)
    throw RInputError("Internal error: the first traced parameter lies beyond the parameters\n");
  auto store_trace = [&](int row, const double* g) {
    if (row >= static_cast<int>(tmp.trace.size()))
      tmp.trace.resize(static_cast<std::size_t>(row) + 1,
                       std::vector<double>(static_cast<std::size_t>(std::max(width, 0)), -1e-37));
    std::vector<double>& t = tmp.trace[static_cast<std::size_t>(row)];
    t.assign(static_cast<std::size_t>(std::max(width, 0)), -1e-37);
    t[0] = *reml.P_loglik;
    t[1] = *reml.P_sigma2;
    t[2] = *reml.P_nedf;
    t[3] = control.stepsz;
    for (int i = struc.nfrstg; i <= ngamma; ++i) t[static_cast<std::size_t>(4 + i - struc.nfrstg)] = g[i - 1];
  };

  int ifault = 0;
  bool final_pass = false, head = true;
  // Zero specific variances are reopened once per fit; until they settle
  // (a change below 1 % between passes) the fit does not count as converged.
  bool xfa_reopened = false;
  std::vector<std::size_t> reopened;
  std::vector<double> reopened_last;
  int glm_floor = 1;  // lowest GLM iteration number (refits continue the GLM iteration)
  for (;;) {  // once, and again for every refit of the analysis of deviance
  for (;;) {
    check_interrupt();
    if (head) {
      // Loop head.
      ++nit;
      control.slot(49) = 0;
      final_pass = nit >= control.maxit || (final != 0 && control.aodev == 0);
      if (control.aodev != 0 && nit < control.maxit) final_pass = false;
      if (final_pass) {
        if (nit > 1 && control.kenwrd == 6) control.slot(42) = control.kenadd;
        control.slot(52) = 1;
        final = 1;
      }
    }
    head = true;
    if (glm) {
      // The GLM step; inner passes (slot 5 not 0) do not count as iterations.
      glm_pass(reml, inter, known, control, tmp, std::max(nit + control.slot(5), glm_floor));
      tmp.iloop -= 1;
      control.slot(5) = tmp.iloop / control.glmminloop;
    }
    aidown(known, struc);
    if (final_pass) {
      if (predicting) control.slot(20) = xtab.npvals;
      control.slot(3) = std::abs(control.slot(3));
    }
    const int64_t lxfree = static_cast<int64_t>(tmp.lenx) - tmp.lxbase - 1;
    if (control.debug == 1 && nit == 1)
      printargs_(inter.neq, nrow, lyxz, yxz, kyxz, keyd, inter.P_submds, inter.submod,
                 struc.nspat, inter.neqd, neqd, struc.nsect, struc.nrsect.data(), ntr, tmp.dpmv,
                 necode, known.nainv, known.locainv.data(), ainv, llainv, nfactp,
                 inter.rlevel.data(), struc.tyfact.data(), struc.nstruc, struc.struc.data(),
                 struc.lstruc, ngamma, struc.gammas.data(), reml.P_prvgam, struc.tgamma.data(),
                 struc.rgmstr.data(), control.stepsz, *reml.P_loglik, struc.gequal.data(),
                 struc.gmcon.data(), ngamma, ngmcon, control.aiopt.data(), control.optvec.data(),
                 naiopt, nidr);
    if (control.debug != 0) Rprintf(">>>>Calling k7vitr %s", stime().c_str());
    double* x = tmp.x.data() + tmp.lxbase - 1;
    int32_t* ix = tmp.P_kdta + 2 * static_cast<int64_t>(tmp.lxbase - 1);
    int nwv = 0;
    k7vitr_(inter.neq, nrow, lyxz, yxz, kyxz, keyd, inter.P_submds, inter.submod, struc.nspat,
            inter.neqd, neqd, struc.nsect, struc.nrsect.data(), ntr, tmp.dpmv, necode, known.nainv,
            known.locainv.data(), ainv, llainv, nfactp, inter.rlevel.data(), struc.tyfact.data(),
            struc.nstruc, struc.struc.data(), struc.lstruc, strucm, lbri, ngamma,
            struc.gammas.data(), reml.P_prvgam, struc.tgamma.data(), struc.rgmstr.data(),
            control.stepsz, *reml.P_loglik, reml.P_soln, reml.P_vsoln, reml.P_resid,
            *reml.P_sigma2, *reml.P_nedf, reml.P_ai, nwv, reml.P_noeff, *reml.P_nsing,
            reml.P_yssqu, struc.gequal.data(), struc.gmcon.data(), ngamma, ngmcon, lxfree, x, ix,
            prdcode, prdval, prddes, nit, control.aiopt.data(),
            control.optvec.data(), naiopt, nidr, ifault, *reml.P_det);
    *reml.P_nwv = nwv;
    *reml.P_ifault = ifault;
    throw_if_stopping();  // an interrupted pass is no fault of the model

    // After the call.
    if (ifault != 0 && unbuilt_structure().structure > 0) {
      const int32_t i = unbuilt_structure().structure;
      const std::string name = i <= static_cast<int32_t>(struc.snames.size())
                                   ? struc.snames[static_cast<std::size_t>(i - 1)]
                                   : std::to_string(i);
      throw RInputError(text("Variance structure %s (class %d) is not fitted by this version "
                             "of aireml.\n",
                             name.c_str(), unbuilt_structure().cls));
    }
    if (ifault != 0 && residual_model_unavailable()[0] != '\0')
      throw RInputError(text("%s.\n", residual_model_unavailable()));
    if (ifault == 6 && predicting && prdval[0] == kPredictionFailed)
      throw RInputError(text("The prediction design store is too small for the prediction "
                             "vectors; increase pworkspace (now %d words)\n",
                             xtab.lenxp));
    if (ifault == 6)
      throw RInputError(text("Insufficient memory; current workspace is approx %gMb.\n",
                                    static_cast<double>(tmp.lenx) * 8 / 1e6));
    const int R = control.slot(23), S = control.slot(25);
    if (control.slot(49) > 0)
      r_warning(text("%d negative pivots treated as singularities.\n", control.slot(49)));
    if (ifault == 2130) r_warning(text("Residual SS is %g\n", x[0]));
    if (ifault == 1006) r_warning("Tamzel failed to invert a spatially indexed corelation structure\n");
    const int aiopt10 = control.slot(10) == 0 ? 32 : control.slot(10) + 48;
    if (control.slot(10) > 0) {
      tmp.nbends += control.slot(10);
      if (tmp.nbends <= 9)
        r_warning(text("%s %d %s %d %s\n", "US updates modified", control.slot(10),
                              "times in iteration", nit, "to remain positive definite."));
    }
    const double L = *reml.P_loglik;
    bool exception = false;
    if (!(final_pass && control.slot(5) == 0)) {
      control.slot(55) = 0;
      if (ifault > 0)
        exception = true;
      else if (!std::isfinite(L) || !std::isfinite(*reml.P_sigma2))
        exception = true;  // stepped back from, or an error on the first pass
      else if (control.slot(10) == 0 && Lp - 10 - 0.2 * nwv > L && normal)
        exception = true;
      else if (glm && control.slot(5) != 0) {
        head = false;  // the next pass of the GLM inner loop
        continue;
      } else if (glm)
        tmp.iloop = 2 * control.glmminloop;
    }
    if (!exception) {
      // Design singularities.
      const int nsing = *reml.P_nsing, nedf = *reml.P_nedf;
      if (nsing > knneg) {
        if (nit == 1) {
          if (control.slot(40) != 0)
            notice("%d new singularities (tolerance exponents %d %d)\n", nsing - knneg,
                    control.slot(40), control.slot(41));
          else if (control.debug != 0)
            Rprintf("%d singularities detected in the design matrix\n", nsing);
        } else if (nedf != prevnedf) {
          r_warning(text("%d %s %s\n", nsing - knneg,
                                " more singularities detected in the design.",
                                " Reset tol if the new df are correct."));
        }
        knneg = nsing;
      }
      prevnedf = nedf;
      // Trace row and line.
      store_trace(nit - 1, reml.P_prvgam);
      if (control.trace != 0) {
        if (nit == 1) {
          notice("          LogLik        Sigma2     DF     wall    cpu\n");
          form = format(L, *reml.P_sigma2);
        }
        const std::string line = trace_line(form, nit, L, *reml.P_sigma2, nedf);
        if (S > 0)
          notice("%s (%d restrained)\n", line.c_str(), S);
        else
          notice("%s\n", line.c_str());
      }
      // AI singularities.
      if (control.slot(36) > 0) {
        const std::string msg =
            text("%d singularities in the Average Information matrix.\n", control.slot(36));
        if (control.slot(36) != control.aising && control.aising == 0)
          throw RInputError("Singularities in the average information matrix.\n");
        r_warning(msg);
        control.aising = control.slot(36);
      }
      double pc = 0.0;
      keepGammas(reml.P_prvgam, struc.gammas.data(), struc.tgamma.data(), ngamma, nit, L,
                 control.stepsz, control.oscillate, struc.rgmstr.data(), 0, pc);
      if (final != 0 || nit >= control.maxit) break;
      if (R / 10 + S <= 1) control.stepsz = 1.0;
      const double Q = control.slot(37);
      bool converged = false;
      if (nwv == 1 && normal) {
        converged = true;
      } else if (0.002 * nit > std::fabs(Lp - L) && (Q - 1000) * (Q - 1000) < 0.001 && R <= 1 &&
                 S == 0) {
        converged = true;
      } else {
        const double C = S + L;
        converged = std::fabs(C - confla) < 0.001 && R <= 1 && std::fabs(Q - 1000) < 0.01;
        confla = C;
      }
      // A rotated structure holds a loading while the rotation moves it, so
      // that its fit approaches the optimum linearly, at times slowly, with
      // small rises of the log-likelihood that the tests above accept: a
      // pass counts only when it no longer raises the log-likelihood.
      if (converged && has_rotated_xfa(struc) &&
          std::fabs(L - Lp) >= std::max(1e-6, 1e-11 * std::fabs(L)))
        converged = false;
      Lp = L;
      for (std::size_t k = 0; k < reopened.size(); ++k) {
        const double v = struc.gammas[reopened[k]], last = reopened_last[k];
        if (std::fabs(v - last) > 0.01 * std::max(std::fabs(v), std::fabs(last)))
          converged = false;
        reopened_last[k] = v;
      }
      if (converged && !xfa_reopened) {
        reopened = xfa_variances_held_at_zero(struc);
        reopened_last.assign(reopened.size(), 0.0);
        if (!reopened.empty()) {
          // The next pass reopens them at a small positive value and the
          // fit goes on: from there the steps either move them to the
          // optimum or take them back to zero, where the fit may settle.
          xfa_reopened = true;
          control.slot(55) = 2;
          converged = false;
        }
      }
      if (!converged) continue;
      *reml.P_converge = 1;
      if (control.extra > 0) {
        control.extra = (control.extra - 1) % std::max(control.maxit, 1);
        final = control.extra == 0 ? 1 : 0;
        continue;
      }
      if (predicting || control.kenwrd == 6 || control.slot(3) < 0 || control.slot(51) > 1) {
        control.maxit = nit + 1;
        continue;
      }
      break;
    }

    // Exception.
    ++nfault;
    if (nit == 1 && ifault <= 0 && !std::isfinite(L))
      throw RInputError(
          "The log-likelihood at the starting values is not finite; check the scale of the response "
          "and of the starting values");
    if (control.slot(36) > 0) {
      const std::string msg =
          text("%d singularities in the Average Information matrix.\n", control.slot(36));
      if (control.aising == 0) throw RInputError("Singularity in the Average Information matrix.\n");
      r_warning(msg);
      control.slot(36) = 0;
    }
    if (ifault > 2000) {
      // The fault number alone names no cause: its text follows, and for a
      // residual without variation the sums that show why.
      std::string cause = fault_message(ifault);
      if (ifault == 2130)
        cause += text(": the residual sum of squares is %g on %d residual degrees of freedom; the "
                      "records with a response must outnumber the fixed effects and not be fitted exactly",
                      x[0], *reml.P_nedf);
      error_or_warning(control.fail, text("Iteration failed; ifault: %d\n%s\n", ifault, cause.c_str()));
      return;
    }
    if (ifault == 3 || aiopt10 > 52) {
      error_or_warning(control.fail,
                       text("Convergence failed: terminating with nfault %d\n", nfault));
      return;
    }
    if (nfault > 3) {
      error_or_warning(control.fail, "The estimation was aborted; too many exceptions.\n");
      return;
    }
    if (ifault < 0) {
      if (control.aising == 0) throw RInputError("Singularity in the AI matrix.\n");
      r_warning("Singularity in the AI matrix.\n");
    } else if (ifault >= 1 && ifault <= 9) {
      notice("The estimation was aborted; 0 < ifault <= 9 (%d)\n", ifault);
      errwarnmsg(control.fail, ifault);
      return;
    }
    double pc = 0.0;
    keepGammas(reml.P_prvgam, struc.gammas.data(), struc.tgamma.data(), ngamma, nit, L,
               control.stepsz, control.oscillate, struc.rgmstr.data(), -1, pc);
    if (control.stepsz < 1) pc /= control.stepsz;
    control.stepsz = 0.1;
    if (ifault <= 0)
      r_warning(text("%s %g %s (%g)\n", "Log-likelihood decreased to ", L,
                            "; trying with reduced updates", pc));
    else {
      r_warning(text("%s %d %s\n", "Likelihood evaluation failed with fault", ifault,
                            "; trying with reduced updates"));
      errwarnmsg(control.fail, ifault);
    }
    if (pc < 1e-5)
      control.maxit = nit + 1;
    else
      nit -= 1;
  }

  // After the loop.
  if (quadrature_after_loop(reml, inter, struc, control, xtab, tmp)) {
    final = 1;  // one more final pass, at the quadrature estimates
    continue;
  }
  store_trace(nit, struc.gammas.data());
  if (!deviance_after_loop(reml, inter, control, *reml.P_nedf, submds0)) break;
  // Refit without the dense term just taken out (or the full model once
  // more).  The refit starts as a first iteration, so that the equations
  // found singular in the previous model are looked at afresh, and its
  // parameter update keeps nothing of the previous model's steps.  Its GLM
  // passes count down from where a converged model leaves them: a model
  // stopped by the iteration limit leaves the count spent, and counting on
  // below zero would repeat the inner passes without end.
  nit = 0;
  k7vupd_reset_();
  if (glm) tmp.iloop = 2 * control.glmminloop;
  glm_floor = 2;
  final = 0;
  knneg = expected_singularities(inter);
  }
  if (ifault > 0) {
    error_or_warning(control.fail, text("Estimation aborted (%d)\n", ifault));
    return;
  }
  if (nfault > 2) r_warning("Iteration terminated; convergence failed\n");
  if (tmp.nbends > 0)
    r_warning(text("%s %d %s\n", "US variance structures were modified in", tmp.nbends,
                          "instances to make them positive definite"));
  if (control.slot(18) > 0)
    r_warning(text("%d negative weights may have been treated as zero\n", control.slot(18)));
  Cxx(reml, control, inter, tmp);
  hat_values(reml, inter, struc, control, tmp, ntr);
  if (control.aom > 0 && control.slot(51) == 1) {
    // The random-effect outlier statistics ran out of memory.
    r_warning("Out of memory calculating outlier statistics.");
    r_warning("Increase workspace to get outlier statistics.");
  }
  // Numerical denominator df: passes at moved parameters that stop after the
  // absorption; every output goes to scratch so that the fit's results stay
  // those of its final pass.
  const WaldRerun rerun = [&](double* g, int32_t pos) -> int32_t {
    std::vector<int32_t> opt = control.aiopt;
    auto at = [&](int k) -> int32_t& { return opt.at(static_cast<std::size_t>(k - 1)); };
    at(1) = 0;
    at(3) = -std::abs(at(3));
    at(5) = 1;
    at(15) = pos;
    at(20) = 0;
    at(42) = 0;
    at(52) = 0;
    std::vector<double> gam(g, g + ngamma), pgam(gam), soln(static_cast<std::size_t>(inter.neq) * 3 + 1),
        vsoln(soln.size()), resid(static_cast<std::size_t>(std::max(nrow, 1)) * (3 * std::max(control.aom, 0) + 1) + 1),
        ai(static_cast<std::size_t>(ngamma) * (ngamma + 3) / 2 + 1), yssqu(static_cast<std::size_t>(nfactp) + 1);
    std::vector<int32_t> tg = struc.tgamma, rg = struc.rgmstr, noeff(static_cast<std::size_t>(nfactp) + 1);
    double step = control.stepsz, L = 0.0, s2 = *reml.P_sigma2, dt = 0.0;
    int32_t nedf = 0, nwv2 = 0, nsing = 0, fault = 0, necode2 = necode, neqd2 = neqd;
    const int32_t n2000 = 2000;
    std::vector<double> ov = control.optvec;
    double* xe = tmp.x.data() + tmp.lxbase - 1;
    int32_t* ixe = tmp.P_kdta + 2 * static_cast<int64_t>(tmp.lxbase - 1);
    const int64_t lxfree = static_cast<int64_t>(tmp.lenx) - tmp.lxbase - 1;
    k7vitr_(inter.neq, nrow, lyxz, yxz, kyxz, keyd, inter.P_submds, inter.submod, struc.nspat,
            inter.neqd, neqd2, struc.nsect, struc.nrsect.data(), ntr, tmp.dpmv, necode2, known.nainv,
            known.locainv.data(), ainv, llainv, nfactp, inter.rlevel.data(), struc.tyfact.data(),
            struc.nstruc, struc.struc.data(), struc.lstruc, strucm, lbri, ngamma, gam.data(),
            pgam.data(), tg.data(), rg.data(), step, L, soln.data(), vsoln.data(), resid.data(), s2,
            nedf, ai.data(), nwv2, noeff.data(), nsing, yssqu.data(), struc.gequal.data(),
            struc.gmcon.data(), ngamma, ngmcon, lxfree, xe, ixe, prdcode_dummy, prdval_dummy,
            prddes_dummy, n2000, opt.data(), ov.data(), naiopt, nidr, fault, dt);
    return fault;
  };
  wald_tests(reml, inter, known, struc, control, tmp, nfactd, rerun);
  if (control.debug != 0) Rprintf("AOVTBL\n");
  aovtbl(struc, known, inter, control, tmp, reml);
  if (control.debug != 0) Rprintf("PREDICT %d\n", xtab.npvals);
  if (xtab.npvals > 0) {
    if (predicting && prediction_space_intact(xtab) && prdval[0] != kPredictionPending)
      aipvals(xtab, inter, struc, tmp, reml);
    else
      r_warning("Insufficient space for prediction; increase pworkspace\n");
  }
}

}  // namespace tamzel_r

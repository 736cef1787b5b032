// The fit driver from its iteration loop on: one call of the iteration body
// per pass, the reaction to its fault code, the trace, the damping of
// oscillating parameters, the step back after a failed or worse pass, the
// convergence test and the final pass; then the work after the loop.  The
// driver and the pass are here; the reaction to a pass is in
// fit_loop_pass.cpp, the work after the loop in fit_loop_after.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "equations/equations.h"
#include "fit/fit.h"
#include "fit/fit_loop_detail.h"
#include "fit/glm_passes.h"
#include "fit/quadrature_fit_driver.h"
#include "iteration/iteration.h"
#include "predict/predict.h"
#include "results/results.h"
#include "services/scratch_arrays.h"
#include "services/services.h"
#include "setup/setup.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace tamzel_r {

void error_or_warning(int fail, const std::string& text) {
  throw_if_stopping();
  if (fail == _hardFail) throw RInputError(text);
  r_warning(text);
}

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
  LoopState s(reml, rdata, inter, known, struc, control, xtab, tmp, nfactd);
  s.ngamma = struc.ngamma;
  k7vitr_reset_();
  aiglmm_reset_();
  aiquad_reset_();
  keep_gammas_reset(s.ngamma);
  // The design rows stay as they are over the passes: their visit order is
  // computed once.
  const RecordVisitScope keep_visits;
  // The absorption's dense storage and row counts are kept over the passes.
  const AbsorptionScope keep_absorption;
  // So are the working arrays of the passes.
  const ScratchScope keep_scratch;
  s.glm = is_generalized(inter);
  if (refuse_unfitted_model(s)) return;
  if (s.glm) glm_check(inter, known, control, tmp);
  set_engine_views(s);
  start_loop_state(s);
  for (;;) {  // once, and again for every refit of the analysis of deviance
    if (!iterate(s)) return;  // the fit ended inside the loop
    if (quadrature_after_loop(reml, inter, struc, control, xtab, tmp)) {
      s.final = 1;  // one more final pass, at the quadrature estimates
      continue;
    }
    // Closing trace row: the parameters of the next pass.
    store_trace(s, s.nit, struc.gammas.data());
    if (!deviance_after_loop(reml, inter, control, *reml.P_nedf, s.submds0)) break;
    start_refit(s);
  }
  after_loop(s);
}

// Models this version does not fit end the fit before the first pass (an R
// error when fail is 2, else a warning); true when the fit ends.
bool refuse_unfitted_model(LoopState& s) {
  const MODEL& inter = s.inter;
  const int fail = s.control.fail;
  if (s.glm && (inter.distbn < 1 || (inter.distbn > 5 && inter.distbn != 9))) {
    // The GLM step has no mean, weight or deviance for another family code.
    error_or_warning(fail, text("Family code %d is not a family this version fits.\n",
                                inter.distbn));
    return true;
  }
  if (s.glm && inter.distbn == 9) {
    // An ordinal model needs a design row per threshold.
    const char* refusal = nullptr;
    if (inter.thrlevels < 2)
      refusal = "A cumulative multinomial response needs at least two thresholds "
                "('thrlevels'); two categories are a binomial response.\n";
    else if (inter.keep != inter.ntrt)
      refusal = "A cumulative multinomial response needs one design row per threshold "
                "('mvar.method' \"ASMN\").\n";
    else if (!multinomial_residual(s.struc))
      refusal = "Cumulative multinomial (ordinal) models with several residual sections or a "
                "structured residual are not fitted by this version.\n";
    if (refusal != nullptr) {
      error_or_warning(fail, refusal);
      return true;
    }
  }
  if (!(s.glm && inter.distbn == 9) && inter.ntrt >= 2 && inter.keep != inter.ntrt) {
    // Several traits are fitted with one design row per trait of a unit and
    // the missing trait values left out ("ISMV"); another method would take
    // a missing value's code for an observation.
    error_or_warning(fail,
                     text("A model of %d traits needs 'mvar.method' \"ISMV\" (the only method "
                          "this version fits for several traits); \"%s\" is not accepted.\n",
                          inter.ntrt, s.rdata.mvar_method.c_str()));
    return true;
  }
  return false;
}

// Engine views of the structure tables, the design, the prediction areas and
// the known matrices, sized as the iteration body reads them.
void set_engine_views(LoopState& s) {
  VSTRUCT& struc = s.struc;
  WORK& tmp = s.tmp;
  FIXED& known = s.known;
  PREDICT& xtab = s.xtab;
  const int ngamma = s.ngamma;
  struc.strucm.resize(std::max<std::size_t>(struc.strucm.size(),
                                            static_cast<std::size_t>(_strucm) * std::max(struc.nstruc, 1)),
                      0);
  tmp.lbri.resize(std::max<std::size_t>(tmp.lbri.size(),
                                        static_cast<std::size_t>(_lbri) * std::max(ngamma, 1)),
                  0);
  s.strucm = reinterpret_cast<int64_t*>(struc.strucm.data());
  s.lbri = reinterpret_cast<int64_t*>(tmp.lbri.data());
  if (struc.gequal.size() < static_cast<std::size_t>(ngamma)) struc.gequal.resize(ngamma, 0);
  if (struc.gmcon.size() < static_cast<std::size_t>(ngamma) + 1) struc.gmcon.resize(ngamma + 1, 0.0);
  if (known.locainv.size() < 5) known.locainv.resize(5, 0);

  s.yxz = tmp.x.data() + tmp.kyxz;
  s.kyxz = tmp.P_kdta + tmp.kfbase;
  s.keyd = tmp.P_kdta + tmp.key;
  s.lyxz = tmp.lyxz;
  s.nrow = tmp.nrow_yxz;
  s.ntr = s.inter.keep > 1 ? s.inter.ntrt : 1;
  s.nfactp = s.inter.nfactp;
  s.neqd = s.inter.neqd;
  s.necode = tmp.necode;
  // The prediction areas of the final pass: the code table, the values with
  // their variances and the design store, when the predictions fit.
  s.predicting = xtab.npvals > 0 && xtab.lenpd > 0 && prediction_space_intact(xtab);
  s.prdcode = s.predicting ? int32_view(xtab.xp.data() + xtab.lpcode) : s.prdcode_dummy;
  s.prdval = s.predicting ? xtab.xp.data() + xtab.lxbvrb - 1 : s.prdval_dummy;
  s.prddes = s.predicting ? xtab.xp.data() + xtab.lpdbase : s.prddes_dummy;
  s.ngmcon = struc.ngmcon;
  s.ainv = known.ainv.empty() ? nullptr : known.ainv.data();
  s.ainv_stub.assign(1, 0.0);
  if (s.ainv == nullptr) s.ainv = s.ainv_stub.data();
  s.llainv_stub.assign(1, 0);
  s.llainv = known.llainv.empty() ? s.llainv_stub.data() : known.llainv.data();
}

// The loop's counters, the expected singularities and the trace row width.
void start_loop_state(LoopState& s) {
  s.knneg = expected_singularities(s.inter);
  s.submds0.assign(s.inter.P_submds, s.inter.P_submds + std::max(s.nfactp, 0));
  s.Lp = -1e62;
  s.confla = _confla;
  s.normal = s.inter.distbn * s.inter.link <= 1;
  s.width = s.ngamma - s.struc.nfrstg + 5;
  if (s.struc.nfrstg < 1 || s.width < 4)
    throw RInputError("Internal error: the first traced parameter lies beyond the parameters\n");
}

// The passes until the loop stops (true) or the fit ends inside it (false:
// the driver returns without the work after the loop).
bool iterate(LoopState& s) {
  for (;;) {
    check_interrupt();
    if (s.head) loop_head(s);
    s.head = true;
    if (s.glm) glm_step(s);
    aidown(s.known, s.struc);
    prepare_final_pass(s);
    call_iteration_body(s);

    // After the call.
    check_pass_fault(s);
    report_pass(s);
    switch (classify_pass(s)) {
      case PassVerdict::kInnerGlm:
        s.head = false;  // the next pass of the GLM inner loop
        continue;
      case PassVerdict::kCounted:
        design_singularities(s);
        trace_pass(s);
        ai_singularities(s);
        if (const std::string away = glm_runaway(s); !away.empty()) {
          *s.reml.P_converge = 0;
          error_or_warning(s.control.fail, away);
          return false;
        }
        s.last_good.assign(s.reml.P_prvgam, s.reml.P_prvgam + s.ngamma);
        s.last_good_L = s.L;
        damp_oscillation(s);
        if (loop_stops(s)) return true;
        continue;
      case PassVerdict::kException:
        break;
    }
    if (exception_ends_fit(s)) return false;
    step_back(s);
  }
}

// Loop head: the next iteration, final when the limit is reached or the
// convergence asked for it (never before the limit in an analysis of
// deviance).
void loop_head(LoopState& s) {
  OPTIONS& control = s.control;
  ++s.nit;
  control.slot(49) = 0;
  s.final_pass = s.nit >= control.maxit || (s.final != 0 && control.aodev == 0);
  if (control.aodev != 0 && s.nit < control.maxit) s.final_pass = false;
  if (s.final_pass) {
    if (s.nit > 1 && control.kenwrd == 6) control.slot(42) = control.kenadd;
    control.slot(52) = 1;
    s.final = 1;
  }
}

// The GLM step; inner passes (slot 5 not 0) do not count as iterations.
void glm_step(LoopState& s) {
  OPTIONS& control = s.control;
  glm_pass(s.reml, s.inter, s.known, control, s.tmp, std::max(s.nit + control.slot(5), s.glm_floor));
  s.tmp.iloop -= 1;
  control.slot(5) = s.tmp.iloop / control.glmminloop;
}

// The final pass forms the predictions and the full outputs.
void prepare_final_pass(LoopState& s) {
  if (!s.final_pass) return;
  if (s.predicting) s.control.slot(20) = s.xtab.npvals;
  s.control.slot(3) = std::abs(s.control.slot(3));
}

// One call of the iteration body (with the argument listing when debugging).
void call_iteration_body(LoopState& s) {
  FIT& reml = s.reml;
  MODEL& inter = s.inter;
  FIXED& known = s.known;
  VSTRUCT& struc = s.struc;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  const int ngamma = s.ngamma;
  const int naiopt = _aiopt, nidr = _nidr;
  const int64_t lxfree = static_cast<int64_t>(tmp.lenx) - tmp.lxbase - 1;
  if (control.debug == 1 && s.nit == 1)
    printargs_(inter.neq, s.nrow, s.lyxz, s.yxz, s.kyxz, s.keyd, inter.P_submds, inter.submod,
               struc.nspat, inter.neqd, s.neqd, struc.nsect, struc.nrsect.data(), s.ntr, tmp.dpmv,
               s.necode, known.nainv, known.locainv.data(), s.ainv, s.llainv, s.nfactp,
               inter.rlevel.data(), struc.tyfact.data(), struc.nstruc, struc.struc.data(),
               struc.lstruc, ngamma, struc.gammas.data(), reml.P_prvgam, struc.tgamma.data(),
               struc.rgmstr.data(), control.stepsz, *reml.P_loglik, struc.gequal.data(),
               struc.gmcon.data(), ngamma, s.ngmcon, control.aiopt.data(), control.optvec.data(),
               naiopt, nidr);
  if (control.debug != 0) Rprintf(">>>>Calling k7vitr %s", stime().c_str());
  s.x = tmp.x.data() + tmp.lxbase - 1;
  int32_t* ix = tmp.P_kdta + 2 * static_cast<int64_t>(tmp.lxbase - 1);
  int nwv = 0;
  k7vitr_(inter.neq, s.nrow, s.lyxz, s.yxz, s.kyxz, s.keyd, inter.P_submds, inter.submod,
          struc.nspat, inter.neqd, s.neqd, struc.nsect, struc.nrsect.data(), s.ntr, tmp.dpmv,
          s.necode, known.nainv, known.locainv.data(), s.ainv, s.llainv, s.nfactp,
          inter.rlevel.data(), struc.tyfact.data(), struc.nstruc, struc.struc.data(), struc.lstruc,
          s.strucm, s.lbri, ngamma, struc.gammas.data(), reml.P_prvgam, struc.tgamma.data(),
          struc.rgmstr.data(), control.stepsz, *reml.P_loglik, reml.P_soln, reml.P_vsoln,
          reml.P_resid, *reml.P_sigma2, *reml.P_nedf, reml.P_ai, nwv, reml.P_noeff,
          *reml.P_nsing, reml.P_yssqu, struc.gequal.data(), struc.gmcon.data(), ngamma, s.ngmcon,
          lxfree, s.x, ix, s.prdcode, s.prdval, s.prddes, s.nit, control.aiopt.data(),
          control.optvec.data(), naiopt, nidr, s.ifault, *reml.P_det);
  s.nwv = nwv;
  *reml.P_nwv = nwv;
  *reml.P_ifault = s.ifault;
  throw_if_stopping();  // an interrupted pass is no fault of the model
}

}  // namespace tamzel_r

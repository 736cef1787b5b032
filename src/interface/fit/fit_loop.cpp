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
      if (moves && tgamma[i] == Type::Correlation && !(c >= Con::Fixed && c <= Con::Boundary)) {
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
  const long long first = section_word(struc.nrsect.data(), 1, SectionWord::FirstStruc);
  const std::size_t cls =
      static_cast<std::size_t>((first - 1) * struc.lstruc + word_number(Word::Class) - 1);
  return first >= 1 && first <= struc.nstruc && cls < struc.struc.size() &&
         struc.struc[cls] == -1;  // the known record 1
}

}  // namespace

void fit_loop(FIT& reml, DATA& rdata, MODEL& inter, FIXED& known, VSTRUCT& struc,
              OPTIONS& control, PREDICT& xtab, WORK& tmp, int nfactd) {
  LoopState s(reml, rdata, inter, known, struc, control, xtab, tmp);
  s.model.ngamma = struc.ngamma;
  s.model.nfactd = nfactd;
  k7vitr_reset_();
  aiglmm_reset_();
  aiquad_reset_();
  keep_gammas_reset(s.model.ngamma);
  // The design rows stay as they are over the passes: their visit order is
  // computed once.
  const RecordVisitScope keep_visits;
  // The absorption's dense storage and row counts are kept over the passes.
  const AbsorptionScope keep_absorption;
  // So are the working arrays of the passes.
  const ScratchScope keep_scratch;
  s.model.glm = is_generalized(inter);
  if (refuse_unfitted_model(s.model, inter, rdata, struc, control)) return;
  if (s.model.glm) glm_check(inter, known, control, tmp);
  set_engine_views(inter, struc, known, xtab, tmp, s.model.ngamma, s.views, s.pred);
  start_loop_state(inter, struc, s.views, s.model, s.progress, s.trace);
  for (;;) {  // once, and again for every refit of the analysis of deviance
    if (!iterate(s)) return;  // the fit ended inside the loop
    if (quadrature_after_loop(reml, inter, struc, control, xtab, tmp)) {
      s.progress.final = 1;  // one more final pass, at the quadrature estimates
      continue;
    }
    // Closing trace row: the parameters of the next pass.
    store_trace(s.model, s.trace, reml, control, struc, tmp, s.progress.nit, struc.gammas.data());
    if (!deviance_after_loop(reml, inter, control, *reml.P_nedf, s.progress.submds0)) break;
    start_refit(s.model, inter, control, tmp, s.progress);
  }
  // The passes are over: the work after them takes its arrays from the
  // blocks they kept rather than from fresh pages.
  scratch_store::hand_on_kept();
  after_loop(s);
}

// Models this version does not fit end the fit before the first pass (an R
// error when fail is 2, else a warning); true when the fit ends.
bool refuse_unfitted_model(const FitModel& model, const MODEL& inter, const DATA& rdata,
                           const VSTRUCT& struc, const OPTIONS& control) {
  const int fail = control.fail;
  const bool glm = model.glm;
  if (glm && (inter.distbn < 1 || (inter.distbn > 5 && inter.distbn != 9))) {
    // The GLM step has no mean, weight or deviance for another family code.
    error_or_warning(fail, text("Family code %d is not a family this version fits.\n",
                                inter.distbn));
    return true;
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
      error_or_warning(fail, refusal);
      return true;
    }
  }
  if (!(glm && inter.distbn == 9) && inter.ntrt >= 2 && inter.keep != inter.ntrt) {
    // Several traits are fitted with one design row per trait of a unit and
    // the missing trait values left out ("ISMV"); another method would take
    // a missing value's code for an observation.
    error_or_warning(fail,
                     text("A model of %d traits needs 'mvar.method' \"ISMV\" (the only method "
                          "this version fits for several traits); \"%s\" is not accepted.\n",
                          inter.ntrt, rdata.mvar_method.c_str()));
    return true;
  }
  return false;
}

// Engine views of the structure tables, the design, the prediction areas and
// the known matrices, sized as the iteration body reads them.
void set_engine_views(const MODEL& inter, VSTRUCT& struc, FIXED& known, PREDICT& xtab, WORK& tmp,
                      int ngamma, EngineViews& views, PredictionAreas& pred) {
  struc.strucm.resize(std::max<std::size_t>(struc.strucm.size(),
                                            static_cast<std::size_t>(_strucm) * std::max(struc.nstruc, 1)),
                      0);
  tmp.lbri.resize(std::max<std::size_t>(tmp.lbri.size(),
                                        static_cast<std::size_t>(_lbri) * std::max(ngamma, 1)),
                  0);
  views.strucm = reinterpret_cast<int64_t*>(struc.strucm.data());
  views.lbri = reinterpret_cast<int64_t*>(tmp.lbri.data());
  if (struc.gequal.size() < static_cast<std::size_t>(ngamma)) struc.gequal.resize(ngamma, 0);
  if (struc.gmcon.size() < static_cast<std::size_t>(ngamma) + 1) struc.gmcon.resize(ngamma + 1, 0.0);
  if (known.locainv.size() < 5) known.locainv.resize(5, 0);

  views.yxz = tmp.x.data() + tmp.kyxz;
  views.kyxz = tmp.P_kdta + tmp.kfbase;
  views.keyd = tmp.P_kdta + tmp.key;
  views.lyxz = tmp.lyxz;
  views.nrow = tmp.nrow_yxz;
  views.ntr = inter.keep > 1 ? inter.ntrt : 1;
  views.nfactp = inter.nfactp;
  views.neqd = inter.neqd;
  views.necode = tmp.necode;
  // The prediction areas of the final pass: the code table, the values with
  // their variances and the design store, when the predictions fit.
  pred.predicting = xtab.npvals > 0 && xtab.lenpd > 0 && prediction_space_intact(xtab);
  double* xp = xtab.xp.data();
  pred.prdcode = pred.predicting ? int32_view(xp + xtab.lpcode) : pred.prdcode_dummy;
  pred.prdval = pred.predicting ? xp + xtab.lxbvrb - 1 : pred.prdval_dummy;
  pred.prddes = pred.predicting ? xp + xtab.lpdbase : pred.prddes_dummy;
  views.ngmcon = struc.ngmcon;
  views.ainv = known.ainv.empty() ? nullptr : known.ainv.data();
  views.ainv_stub.assign(1, 0.0);
  if (views.ainv == nullptr) views.ainv = views.ainv_stub.data();
  views.llainv_stub.assign(1, 0);
  views.llainv = known.llainv.empty() ? views.llainv_stub.data() : known.llainv.data();
}

// The loop's counters, the expected singularities and the trace row width.
void start_loop_state(const MODEL& inter, const VSTRUCT& struc, const EngineViews& views,
                      FitModel& model, LoopProgress& progress, TraceLayout& trace) {
  progress.knneg = expected_singularities(inter);
  progress.submds0.assign(inter.P_submds, inter.P_submds + std::max(views.nfactp, 0));
  progress.Lp = -1e62;
  progress.confla = _confla;
  model.normal = inter.distbn * inter.link <= 1;
  trace.width = model.ngamma - struc.nfrstg + 5;
  if (struc.nfrstg < 1 || trace.width < 4)
    throw RInputError("Internal error: the first traced parameter lies beyond the parameters\n");
}

// The passes until the loop stops (true) or the fit ends inside it (false:
// the driver returns without the work after the loop).
bool iterate(LoopState& s) {
  LoopProgress& progress = s.progress;
  for (;;) {
    check_interrupt();
    if (progress.head) loop_head(progress, s.control);
    progress.head = true;
    if (s.model.glm) glm_step(progress, s.reml, s.inter, s.known, s.control, s.tmp);
    aidown(s.known, s.struc);
    prepare_final_pass(progress, s.pred, s.xtab, s.control);
    call_iteration_body(s.model, progress, s.views, s.pred, s.reml, s.inter, s.known, s.struc,
                        s.control, s.tmp, s.pass);

    // After the call.
    check_pass_fault(s.reading(), s.pred, s.xtab);
    report_pass(progress, s.control, s.tmp, s.pass);
    switch (classify_pass(s.model, progress, s.reml, s.control, s.tmp, s.pass)) {
      case PassVerdict::kInnerGlm:
        progress.head = false;  // the next pass of the GLM inner loop
        continue;
      case PassVerdict::kCounted:
        design_singularities(s.reml, s.inter, s.control, progress);
        trace_pass(s.model, progress, s.pass, s.reml, s.control, s.struc, s.tmp, s.trace);
        ai_singularities(s.reading(), s.control);
        if (const std::string away = glm_runaway(s.model, s.reading()); !away.empty()) {
          *s.reml.P_converge = 0;
          error_or_warning(s.control.fail, away);
          return false;
        }
        s.failures.last_good.assign(s.reml.P_prvgam, s.reml.P_prvgam + s.model.ngamma);
        s.failures.last_good_L = s.pass.L;
        damp_oscillation(s.model, progress, s.pass, s.reml, s.control, s.struc, s.settling);
        if (loop_stops(s.model, s.pass, s.pred, s.reml, s.control, s.struc, progress, s.settling))
          return true;
        continue;
      case PassVerdict::kException:
        break;
    }
    if (exception_ends_fit(s.reading(), s.pass, s.control, s.failures)) return false;
    step_back(s.reading(), s.reml, s.control, s.struc, progress, s.settling);
  }
}

// Loop head: the next iteration, final when the limit is reached or the
// convergence asked for it (never before the limit in an analysis of
// deviance).
void loop_head(LoopProgress& progress, OPTIONS& control) {
  ++progress.nit;
  control.opt(Opt::NegativePivots) = 0;
  progress.final_pass =
      progress.nit >= control.maxit || (progress.final != 0 && control.aodev == 0);
  if (control.aodev != 0 && progress.nit < control.maxit) progress.final_pass = false;
  if (progress.final_pass) {
    if (progress.nit > 1 && control.kenwrd == 6) control.opt(Opt::KenwardArea) = control.kenadd;
    control.opt(Opt::FinalPass) = 1;
    progress.final = 1;
  }
}

// The GLM step; inner passes (slot 5 not 0) do not count as iterations.
void glm_step(const LoopProgress& progress, FIT& reml, MODEL& inter, FIXED& known, OPTIONS& control,
              WORK& tmp) {
  glm_pass(reml, inter, known, control, tmp,
           std::max(progress.nit + control.opt(Opt::PassSelector), progress.glm_floor));
  tmp.iloop -= 1;
  control.opt(Opt::PassSelector) = tmp.iloop / control.glmminloop;
}

// The final pass forms the predictions and the full outputs.
void prepare_final_pass(const LoopProgress& progress, const PredictionAreas& pred,
                        const PREDICT& xtab, OPTIONS& control) {
  if (!progress.final_pass) return;
  if (pred.predicting) control.opt(Opt::PredictedValues) = xtab.npvals;
  control.opt(Opt::DenseAi) = std::abs(control.opt(Opt::DenseAi));
}

// One call of the iteration body (with the argument listing when debugging).
// The buffer `ai` of the results receives the inverse of the AI matrix.
void call_iteration_body(const FitModel& model, const LoopProgress& progress, EngineViews& views,
                         PredictionAreas& pred, FIT& reml, const MODEL& inter, const FIXED& known,
                         VSTRUCT& struc, OPTIONS& control, WORK& tmp, PassResult& pass) {
  const int ngamma = model.ngamma;
  const int naiopt = _aiopt, nidr = _nidr;
  const int64_t lxfree = static_cast<int64_t>(tmp.lenx) - tmp.lxbase - 1;
  if (control.debug == 1 && progress.nit == 1)
    printargs_(inter.neq, views.nrow, views.lyxz, views.yxz, views.kyxz, views.keyd, inter.P_submds,
               inter.submod, struc.nspat, inter.neqd, views.neqd, struc.nsect, struc.nrsect.data(),
               views.ntr, tmp.dpmv, views.necode, known.nainv, known.locainv.data(), views.ainv,
               views.llainv, views.nfactp, inter.rlevel.data(), struc.tyfact.data(), struc.nstruc,
               struc.struc.data(), struc.lstruc, ngamma, struc.gammas.data(), reml.P_prvgam,
               struc.tgamma.data(), struc.rgmstr.data(), control.stepsz, *reml.P_loglik,
               struc.gequal.data(), struc.gmcon.data(), ngamma, views.ngmcon, control.aiopt.data(),
               control.optvec.data(), naiopt, nidr);
  if (control.debug != 0) Rprintf(">>>>Calling k7vitr %s", stime().c_str());
  pass.x = tmp.x.data() + tmp.lxbase - 1;
  int32_t* ix = tmp.P_kdta + 2 * static_cast<int64_t>(tmp.lxbase - 1);
  double* ai_inverse = reml.P_ai;
  int nwv = 0;
  k7vitr_(inter.neq, views.nrow, views.lyxz, views.yxz, views.kyxz, views.keyd, inter.P_submds,
          inter.submod, struc.nspat, inter.neqd, views.neqd, struc.nsect, struc.nrsect.data(),
          views.ntr, tmp.dpmv, views.necode, known.nainv, known.locainv.data(), views.ainv,
          views.llainv, views.nfactp, inter.rlevel.data(), struc.tyfact.data(), struc.nstruc,
          struc.struc.data(), struc.lstruc, views.strucm, views.lbri, ngamma, struc.gammas.data(),
          reml.P_prvgam, struc.tgamma.data(), struc.rgmstr.data(), control.stepsz, *reml.P_loglik,
          reml.P_soln, reml.P_vsoln, reml.P_resid, *reml.P_sigma2, *reml.P_nedf, ai_inverse, nwv,
          reml.P_noeff, *reml.P_nsing, reml.P_yssqu, struc.gequal.data(), struc.gmcon.data(),
          ngamma, views.ngmcon, lxfree, pass.x, ix, pred.prdcode, pred.prdval, pred.prddes,
          progress.nit, control.aiopt.data(), control.optvec.data(), naiopt, nidr, pass.ifault,
          *reml.P_det);
  pass.nwv = nwv;
  tmp.spatial_not_pd = spatial_not_positive().structure;
  *reml.P_nwv = nwv;
  *reml.P_ifault = pass.ifault;
  throw_if_stopping();  // an interrupted pass is no fault of the model
}

}  // namespace tamzel_r

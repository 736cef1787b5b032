// The fit driver after its iteration loop: the refit of the analysis of
// deviance, the closing warnings, the inverse blocks and hat values, the
// Wald statistics (with the passes of the numerical denominator df) and the
// prediction tables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "boundary/boundary.h"
#include "fit/fit_loop_detail.h"
#include "fit/glm_passes.h"
#include "iteration/iteration.h"
#include "predict/predict.h"
#include "results/results.h"
#include "setup/setup.h"
#include "services/services.h"
#include "workspace_views.h"

namespace tamzel_r {

namespace {

// The faults and repairs of the whole fit; false when a fault of the final
// pass ends the fit.
bool fit_reports(const FitReading& r, const FailureNotes& failures, const OPTIONS& control) {
  if (r.ifault > 0) {
    error_or_warning(control.fail, text("Estimation aborted (%d)\n", r.ifault));
    return false;
  }
  if (failures.nfault > 2) r_warning("Iteration terminated; convergence failed\n");
  // A fit that ends unconverged well below the best it reached.
  if (*r.reml.P_converge == 0) {
    const std::string note = divergence_note(r, true);
    if (!note.empty()) r_warning(note);
  }
  if (r.tmp.nbends > 0)
    r_warning(text("%s %d %s\n", "US variance structures were modified in", r.tmp.nbends,
                   "instances to make them positive definite"));
  // Weights of 0 are the user's to give; negative and missing ones were
  // fitted as 0, which the user is told.
  if (r.inter.negative_weights > 0)
    r_warning(
        text("%lld negative weights may have been treated as zero\n", r.inter.negative_weights));
  if (r.inter.missing_weights > 0)
    r_warning(text("%lld missing (NA) weights were treated as zero\n", r.inter.missing_weights));
  return true;
}

// The time-series correlations that the fit holds at the bound of their
// class (a first-order autoregressive correlation moved to the bound and
// fixed there by the structure evaluation, a moving-average or ARMA
// parameter pulled back to its bound): one line per parameter.  The user
// did not fix them; the likelihood still rises beyond the bound, so the
// estimates are not at the optimum of the model.
std::vector<std::string> correlations_at_bound(const VSTRUCT& st, const OPTIONS& control) {
  std::vector<std::string> out;
  double ar = control.opt(OptVal::ArBound);
  if (ar <= 0.0 || ar > static_cast<double>(0.98f)) ar = static_cast<double>(0.98f);
  const std::size_t L = static_cast<std::size_t>(std::max(st.lstruc, 0));
  for (int k = 0; k < st.nstruc && L >= static_cast<std::size_t>(word_number(Word::First)); ++k) {
    const std::size_t r = static_cast<std::size_t>(k) * L;
    if (r + L > st.struc.size()) break;
    const int* rec = st.struc.data() + r;
    const int cls = word(rec, Word::Class), p0 = word(rec, Word::First), n2 = word(rec, Word::Params);
    if (cls != code(Class::Autoregressive) && cls != code(Class::MovingAverage) &&
        cls != code(Class::Arma))
      continue;
    int ncor = 0;
    for (int p = p0; p >= 1 && p < p0 + n2 && p <= st.ngamma; ++p)
      if (st.tgamma[static_cast<std::size_t>(p - 1)] == Type::Correlation) ++ncor;
    for (int p = p0, j = 0; p >= 1 && p < p0 + n2 && p <= st.ngamma; ++p) {
      const auto q = static_cast<std::size_t>(p - 1);
      if (st.tgamma[q] != Type::Correlation) continue;
      ++j;
      if (st.gmcstr[q] == Con::Fixed) continue;  // the user's value
      const double v = std::fabs(st.gammas[q]);
      double bound = 0.0;
      if (cls == code(Class::Autoregressive) && ncor == 1 && st.rgmstr[q] == Con::Fixed) bound = ar;
      else if (cls == code(Class::MovingAverage) && ncor == 1) bound = static_cast<double>(0.995f);
      else if (cls == code(Class::Arma)) bound = j == 1 ? static_cast<double>(0.999f) : static_cast<double>(0.995f);
      if (bound <= 0.0 || !(v >= bound * (1 - 1e-6))) continue;
      out.push_back(text(
          "Variance parameter %s (structure %s, %s) is held at %.6g, the bound of its class: the "
          "updates took it there and the likelihood still rises beyond it, so the estimates are "
          "not at the optimum of the model and the fit is not converged (a correlation this near "
          "1 often means a trend or a scale of the response that the model does not describe)\n",
          st.gnames[q].c_str(), st.snames[static_cast<std::size_t>(k)].c_str(),
          structure_label(std::vector<int>(rec, rec + L)).c_str(), st.gammas[q]));
    }
  }
  return out;
}

// A distance structure whose correlation matrix had negative pivots at the
// last pass: at the estimates its model gives no correlation matrix, so
// they are no REML optimum (one line; empty when there is none).
std::string not_positive_definite(const VSTRUCT& st, int snum) {
  const std::size_t L = static_cast<std::size_t>(std::max(st.lstruc, 0));
  if (snum < 1 || snum > st.nstruc || L < static_cast<std::size_t>(kStrucWords) ||
      static_cast<std::size_t>(snum) * L > st.struc.size())
    return "";
  const int* rec = st.struc.data() + static_cast<std::size_t>(snum - 1) * L;
  const int p0 = word(rec, Word::First), n2 = word(rec, Word::Params);
  std::string values;
  for (int p = p0; p >= 1 && p < p0 + n2 && p <= st.ngamma; ++p)
    values += (values.empty() ? "" : ", ") + st.gnames[static_cast<std::size_t>(p - 1)] +
              text(" = %.6g", st.gammas[static_cast<std::size_t>(p - 1)]);
  const int model = word(rec, Word::SpatialCode);
  return text(
      "The correlation matrix of structure %s (%s) is not positive definite at the estimates (%s): "
      "the model gives no correlation matrix there, so the estimates are not a REML optimum and the "
      "fit is not converged%s\n",
      snum <= static_cast<int>(st.snames.size()) ? st.snames[static_cast<std::size_t>(snum - 1)].c_str() : "?",
      structure_label(std::vector<int>(rec, rec + L)).c_str(), values.c_str(),
      model == Spatial::Linear || model == Spatial::LinearRange
          ? " (a linear correlation of distance is positive definite in one dimension only, and in "
            "two at some ranges alone: start the range elsewhere or choose a spherical model)"
          : "");
}

// A fit that the convergence test accepted but that does not stand at an
// optimum of the model asked for ends unconverged, with a warning that
// says why: a correlation held at the bound of its class, or equations
// that became singular after the first pass (the fit ended at a model of
// another rank than the one it started with), or a held time-series
// parameter moved by its structure.
void not_at_optimum(LoopState& s) {
  // A held time-series parameter that the structure's region rules moved:
  // converged or not, the estimates are of another model.
  const std::vector<std::string> moved = held_series_moved(s.struc);
  for (const std::string& w : moved) r_warning(w);
  if (!moved.empty()) *s.reml.P_converge = 0;
  if (*s.reml.P_converge != 1) return;
  std::vector<std::string> why = correlations_at_bound(s.struc, s.control);
  if (const std::string t = not_positive_definite(s.struc, s.tmp.spatial_not_pd); !t.empty())
    why.push_back(t);
  const LoopProgress& pg = s.progress;
  if (pg.rank_changed_at > 0) {
    std::string terms;
    for (std::size_t i = 0; i < pg.rank_terms.size(); ++i) {
      const int j = pg.rank_terms[i];
      const int t = j >= 0 && j < s.inter.nfactp ? s.inter.P_neword[j] : 0;
      const std::string name = t >= 1 && static_cast<std::size_t>(t) <= s.inter.factor_names.size()
                                   ? s.inter.factor_names[static_cast<std::size_t>(t - 1)]
                                   : std::to_string(t);
      terms += (i == 0 ? "" : i + 1 == pg.rank_terms.size() ? " and " : ", ") + name;
    }
    why.push_back(text(
        "The equations of the model changed rank at iteration %d: %s became singular as the "
        "fit went on, so the fit ended at a model of another rank than the one it started from and "
        "is not converged. An estimate that runs off to infinity does this in a generalized model "
        "(a level or a lone record whose responses are all 0, or all at the bound of the family's "
        "range; a factor code of 0 or below codes no level and leaves its record on the other "
        "terms alone): check the data of %s\n",
        pg.rank_changed_at,
        terms.empty() ? "an equation" : ("an equation of " + terms).c_str(),
        terms.empty() ? "the fixed terms" : terms.c_str()));
    const std::string below = level_below_one(s.inter, s.rdata);
    if (!below.empty()) why.back() += "Likely cause: " + below + ".\n";
  }
  if (why.empty()) return;
  *s.reml.P_converge = 0;
  for (const std::string& w : why) r_warning(w);
}

// Hat values of the design rows from the inverse left by the last pass,
// scaled by the residual variance, or by 1 when a single section's residual
// variance is fixed at a value other than 1 (the equations then carry it).
void hat_values(FIT& reml, const MODEL& inter, const VSTRUCT& struc, OPTIONS& control, WORK& tmp,
                int ntr) {
  if (control.opt(Opt::InverseCells) <= 0) return;  // no complete pass: the inverse is not there
  double scale = *reml.P_sigma2;
  int locs2 = struc.nfrstg;
  if (ntr == 1 && struc.nsect == 1 && struc.nrsect.size() >= 2) {
    locs2 = section_word(struc.nrsect.data(), 1, SectionWord::ScaleParam);
    const auto k = static_cast<std::size_t>(locs2 - 1);
    if (locs2 >= 1 && k < struc.rgmstr.size() && k < struc.gammas.size() &&
        struc.rgmstr[k] == Con::Fixed && struc.gammas[k] != 1.0)
      scale = 1.0;
  }
  if (control.debug != 0) Rprintf("AIRHAT\n");
  const double* X = tmp.x.data() + tmp.lxbase - 1;  // engine x(1)
  const ws_int32* cells = int32_view(X + control.opt(Opt::InverseCells));
  int32_t ifault = 0;
  const int64_t lyxz = tmp.lyxz;
  airhat_(inter.neq, tmp.nrow_yxz, lyxz, tmp.x.data() + tmp.kyxz, tmp.P_kdta + tmp.kfbase,
          tmp.P_kdta + tmp.key, struc.nspat, std::max(inter.neqd, 1), ntr, reml.P_vsoln,
          reml.P_resid, reml.P_hat, scale, tmp.dpmv, control.opt(Opt::InverseCells), X, cells,
          control.opt(Opt::InverseHeads), ifault);
}

// The random-effect outlier statistics ran out of memory.
void outlier_memory_warnings(OPTIONS& control) {
  if (control.aom > 0 && control.opt(Opt::OutlierLevel2) == 1) {
    r_warning("Out of memory calculating outlier statistics.");
    r_warning(text("Increase workspace to get outlier statistics. aiOptions$workspace is %.0f words "
                   "(8 bytes each); try %.0f.",
                   std::floor(control.workspace), 2 * std::floor(control.workspace)));
  }
}

// The prediction tables, when the final pass formed the predictions within
// the space of the prediction workspace.
void prediction_tables(const PredictionAreas& pred, const OPTIONS& control, const MODEL& inter,
                       const VSTRUCT& struc, const WORK& tmp, PREDICT& xtab, FIT& reml) {
  if (control.debug != 0) Rprintf("PREDICT %d\n", xtab.npvals);
  if (xtab.npvals <= 0) {
    // No value formed: a statement without its tables (no room for its
    // PRESENT table) ends the call as when values were formed.
    stop_if_statement_aborted(xtab);
    return;
  }
  if (pred.predicting && prediction_space_intact(xtab) && pred.prdval[0] != kPredictionPending)
    aipvals(xtab, inter, struc, tmp, reml);
  else
    r_warning("Insufficient space for prediction; increase pworkspace\n");
}

}  // namespace

// Refit without the dense term just taken out (or the full model once
// more).  The refit starts as a first iteration, so that the equations
// found singular in the previous model are looked at afresh, and its
// parameter update keeps nothing of the previous model's steps.  Its GLM
// passes count down from where a converged model leaves them: a model
// stopped by the iteration limit leaves the count spent, and counting on
// below zero would repeat the inner passes without end.
void start_refit(const FitModel& model, const MODEL& inter, const OPTIONS& control, WORK& tmp,
                 LoopProgress& progress) {
  progress.nit = 0;
  k7vupd_reset_();
  if (model.glm) tmp.iloop = 2 * control.glmminloop;
  progress.glm_floor = 2;
  progress.final = 0;
  progress.knneg = expected_singularities(inter);
  progress.rank_changed_at = 0;
  progress.rank_terms.clear();
  progress.noeff_last.clear();
}

void after_loop(LoopState& s) {
  if (!fit_reports(s.reading(), s.failures, s.control)) return;
  not_at_optimum(s);
  Cxx(s.reml, s.control, s.inter, s.tmp);
  hat_values(s.reml, s.inter, s.struc, s.control, s.tmp, s.views.ntr);
  outlier_memory_warnings(s.control);
  const WaldRerun rerun = [&s](double* g, int32_t pos) {
    return dendf_pass(s.model, s.views, s.pred, s.reml, s.inter, s.known, s.struc, s.control, s.tmp,
                      g, pos);
  };
  wald_tests(s.reml, s.inter, s.known, s.struc, s.control, s.tmp, s.model.nfactd, rerun);
  if (s.control.debug != 0) Rprintf("AOVTBL\n");
  aovtbl(s.struc, s.known, s.inter, s.control, s.tmp, s.reml);
  prediction_tables(s.pred, s.control, s.inter, s.struc, s.tmp, s.xtab, s.reml);
}

// Numerical denominator df: a pass at moved parameters g that stops after
// the absorption, its dense block stored at `pos`; every output goes to
// scratch so that the fit's results stay those of its final pass.
int32_t dendf_pass(const FitModel& model, EngineViews& views, PredictionAreas& pred,
                   const FIT& reml, const MODEL& inter, const FIXED& known, VSTRUCT& struc,
                   const OPTIONS& control, WORK& tmp, double* g, int32_t pos) {
  const int ngamma = model.ngamma, nfactp = views.nfactp;
  const int naiopt = _aiopt, nidr = _nidr;
  std::vector<int32_t> options = control.aiopt;  // the option slots of this pass
  int32_t* slots = options.data();
  opt(slots, Opt::Debug) = 0;
  opt(slots, Opt::DenseAi) = -std::abs(opt(slots, Opt::DenseAi));
  opt(slots, Opt::PassSelector) = 1;
  opt(slots, Opt::DfDerivOut) = pos;
  opt(slots, Opt::PredictedValues) = 0;
  opt(slots, Opt::KenwardArea) = 0;
  opt(slots, Opt::FinalPass) = 0;
  std::vector<double> gam(g, g + ngamma), pgam(gam),
      soln(static_cast<std::size_t>(inter.neq) * 3 + 1), vsoln(soln.size()),
      resid(static_cast<std::size_t>(std::max(views.nrow, 1)) * (3 * std::max(control.aom, 0) + 1) +
            1),
      ai(static_cast<std::size_t>(ngamma) * (ngamma + 3) / 2 + 1),
      yssqu(static_cast<std::size_t>(nfactp) + 1);
  std::vector<int32_t> tg = struc.tgamma, rg = struc.rgmstr, noeff(static_cast<std::size_t>(nfactp) + 1);
  double step = control.stepsz, L = 0.0, s2 = *reml.P_sigma2, dt = 0.0;
  int32_t nedf = 0, nwv2 = 0, nsing = 0, fault = 0, necode2 = views.necode, neqd2 = views.neqd;
  const int32_t n2000 = 2000;
  std::vector<double> ov = control.optvec;
  double* xe = tmp.x.data() + tmp.lxbase - 1;
  int32_t* ixe = tmp.P_kdta + 2 * static_cast<int64_t>(tmp.lxbase - 1);
  const int64_t lxfree = static_cast<int64_t>(tmp.lenx) - tmp.lxbase - 1;
  k7vitr_(inter.neq, views.nrow, views.lyxz, views.yxz, views.kyxz, views.keyd, inter.P_submds,
          inter.submod, struc.nspat, inter.neqd, neqd2, struc.nsect, struc.nrsect.data(), views.ntr,
          tmp.dpmv, necode2, known.nainv, known.locainv.data(), views.ainv, views.llainv, nfactp,
          inter.rlevel.data(), struc.tyfact.data(), struc.nstruc, struc.struc.data(), struc.lstruc,
          views.strucm, views.lbri, ngamma, gam.data(), pgam.data(), tg.data(), rg.data(), step, L,
          soln.data(), vsoln.data(), resid.data(), s2, nedf, ai.data(), nwv2, noeff.data(), nsing,
          yssqu.data(), struc.gequal.data(), struc.gmcon.data(), ngamma, views.ngmcon, lxfree, xe,
          ixe, pred.prdcode_dummy, pred.prdval_dummy, pred.prddes_dummy, n2000, slots, ov.data(),
          naiopt, nidr, fault, dt);
  return fault;
}

}  // namespace tamzel_r

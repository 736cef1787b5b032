// Fit entry: reads the seven R arguments into the interface records, appends
// the engine's work areas to the known-matrix tables, allocates the result
// list and hands everything to the fit driver.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "entries.h"
#include "fit/fit.h"
#include "records.h"
#include "results/results.h"
#include "setup/setup.h"

using namespace tamzel_r;

namespace {

// Runs one set-up step.  Input errors pass unchanged; any other failure of
// the standard library becomes an R error that names the step (memory
// exhaustion with the step's own text when it has one).
template <class F>
void step(const char* name, F&& f, const char* alloc_text = nullptr) {
  try {
    f();
  } catch (const RInputError&) {
    throw;
  } catch (const std::bad_alloc&) {
    if (alloc_text != nullptr) throw RInputError(alloc_text);
    throw RInputError(std::string("aidata: memory allocation failed while reading the ") + name);
  } catch (const std::exception& e) {
    throw RInputError(std::string("aidata: reading the ") + name + " failed: " + e.what());
  }
}

// Empties the global model-frame accessor however the call ends.
struct RdataScope {
  ~RdataScope() { rdata.clear(); }
};

void debug_line(const OPTIONS& control, const char* text) {
  if (control.debug == 1) Rprintf(">>>>%s %s", text, stime().c_str());
}

// Steps of the set-up up to the variance structures and their constraints:
// control options, model frame, model terms, known matrices, variance
// structures, constraints and the fixing of every parameter on request.
// `quiet`: the trace option is set off (a fit after the first of a call).
void read_structures(OPTIONS& control, MODEL& inter, FIXED& known, VSTRUCT& struc, WORK& tmp,
                     SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam, SEXP Gparam,
                     SEXP aiOptions, bool quiet = false) {
  step("control options", [&] { tamOptions(control, aiOptions); });
  if (quiet) control.trace = 0;
  need_list(ginverse, "ginverse");
  need_list(Gparam, "Gparam");

  step("model frame", [&] { rdata.init(model_frame); });
  debug_line(control, "Data initialised");
  if (control.debug > 2) rdata.dump();
  tmp.dpmv = rdata.mv_ind();

  step("model terms", [&] {
    modelTerms(inter, tamInter, Rparam, rdata);
    glmStruc(inter, rdata);
  });
  if (control.debug != 0) print_model(inter);
  debug_line(control, "Model terms and glm structures");

  step("known structures", [&] { knownStruc(known, inter, rdata, model_frame, ginverse, Rparam); },
       "Workspace allocation failed for known structures!");
  debug_line(control, "Known structures formed");
  control.opt(Opt::RecordWeights) = record_weights(known).position();

  step("variance structures", [&] {
    vcmStruc(struc, model_frame);
    varStruc(struc, known, inter, control, Rparam, Gparam);
    vccConstr(struc);
    vcmConstr(struc);
  }, "Workspace allocation failed for variance structures!");
  check_factor_levels(inter, struc, known, rdata);
  debug_line(control, "Variance structures formed");
  if (control.debug != 0) {
    print_ainv(known);
    print_struc(struc);
    print_vcm(struc);
  }

  // The GLM step writes each design row's iterative weight w into the
  // record weights, which a structured or multivariate residual section
  // takes as R = W^-1/2 C W^-1/2.  With several traits it forms the working
  // variate of the first trait only: the others are normal traits with the
  // identity link, and keep the weights of their own family's totals, which
  // the weight area holds one family per trait.
  // The same holds when the first trait is normal: no GLM step runs, and a
  // later trait of another family would be fitted as a normal one.
  if (inter.distbn != 9 && inter.ntrt >= 2) {
    const auto& id = rdata.distbn;
    const auto& link = rdata.link_fun;
    for (std::size_t k = 1; k < id.size() && k < link.size(); ++k)
      if (id[k] != 1 || link[k] != 1)
        throw RInputError(text(
            "Generalized models of several traits take the family of the first trait only; "
            "trait %d (family %d, link %d) has no working variate (later traits must be "
            "normal with the identity link)",
            static_cast<int>(k) + 1, id[k], link[k]));
  }
  if (inter.distbn * inter.link > 1 && inter.distbn != 9 && inter.ntrt >= 2) {
    const auto& id = rdata.distbn;
    if (inter.wtcol > 0 && static_cast<int>(id.size()) != inter.ntrt)
      throw RInputError(text(
          "The totals of a generalized model of %d traits need one family per trait (%d given)",
          inter.ntrt, static_cast<int>(id.size())));
  }

  if (control.fixgammas != 0) {
    for (std::size_t i = 0; i < struc.gmcstr.size(); ++i) {
      struc.gmcstr[i] = code(Con::Fixed);
      if (i < struc.rgmstr.size()) struc.rgmstr[i] = code(Con::Fixed);
    }
  }
  checkStarts(struc, inter, known);
  scaleStart(struc, inter);
}

// The seven arguments of a fit.
struct FitArgs {
  SEXP model_frame, tamInter, ginverse, Rparam, Gparam, aiOptions, aiPredict;
};

// How a fit of the call runs: as asked, from the starts of a second start
// (without the trace: the console says in one line when its fit is kept),
// or (evaluate) one pass at those starts for its log-likelihood alone,
// without the denominator df and the conditional tests.
struct FitRequest {
  const FitEnd* end = nullptr;
  const SecondStart* start = nullptr;
  bool evaluate = false;
};

// The log-likelihood and the convergence flag of a fit of the call.
struct FitSummary {
  double loglik = NA_REAL;
  int converge = 0;
  bool valid = false;  // every correlation matrix positive definite at the last pass
};

// One fit of the call: its result list (protected by `protect`), its
// log-likelihood and convergence, and when `end` is given what a second
// start needs of its end.
SEXP run_fit(const FitArgs& a, const FitRequest& req, Protector& protect, FitSummary& summary,
             FitEnd* end = nullptr) {
  RdataScope rdata_scope;
  const auto fit_map = sexpfit_map();
  MODEL inter;
  FIXED known;
  VSTRUCT struc;
  OPTIONS control;
  PREDICT xtab;
  WORK tmp;
  FIT reml;
  SEXP tam_fit = R_NilValue;

  read_structures(control, inter, known, struc, tmp, a.model_frame, a.tamInter, a.ginverse,
                  a.Rparam, a.Gparam, a.aiOptions, req.start != nullptr);
  need_list(a.aiPredict, "aiPredict");
  if (req.start != nullptr && !apply_second_start(*req.end, *req.start, struc))
    throw RInputError("Internal error: the second start does not match the model of the first fit");
  if (req.evaluate) {
    control.maxit = 1;
    control.extra = 0;
    control.kenwrd = -1;
    control.typeiii = 0;
  }

  step("result list", [&] { tam_fit = protect(fitStruc(reml, inter, struc, control, rdata)); });

  step("prediction request", [&] { prdStruc(xtab, reml, inter, a.aiPredict, tam_fit); });

  step("work areas", [&] {
    place_marker_block(known, control, inter);
    dfltKenwrd(inter, struc, tmp, control, rdata);
    place_kenward_roger_area(known, control, inter, struc);
    place_score_areas(known, control, struc, tmp.dpmv);
    place_equations_last(known, control, inter);
  });
  if (control.debug != 0) print_llainv(known, control);

  SEXP model_frame = a.model_frame;
  step("external covariate tables", [&] { mbfStruc(tmp, inter, model_frame); });

  // The fit driver (AIwork): workspace, tables and design rows; the
  // iteration, solution and marker effects follow in the driver's own code.
  const std::string no_memory = text(
      "Main workspace allocation failed! aiOptions$workspace is %.0f words (8 bytes each, %.3g GB), and "
      "the memory ran out while the fit allocated it or its work areas",
      std::floor(control.workspace), control.workspace * 8 / 1e9);
  step("workspace", [&] { AIwork(reml, rdata, inter, known, struc, control, xtab, tmp); },
       no_memory.c_str());
  debug_line(control, "K7VITR finidhed");
  summary.loglik = *reml.P_loglik;
  summary.valid = tmp.spatial_not_pd == 0;
  if (req.evaluate) return tam_fit;  // the log-likelihood of the pass is all it gives
  step("solution", [&] { solution(reml, rdata, inter, struc, control, tmp, known, tam_fit); });
  // After the solution, which takes convergence back from a fit whose
  // parameters still move: the warning and the result agree.
  if (*reml.P_converge == 0) r_warning("Log-likelihood not converged");
  debug_line(control, "Solution vectors formed");
  step("prediction tables", [&] { prediction_result(xtab, tam_fit); });
  if (!known.marker.empty())
    step("marker effects", [&] { meff(known, struc, inter, control, reml, tmp, tam_fit); });
  SET_VECTOR_ELT(tam_fit, fit_map.at("design"), design_component(tmp));

  SEXP names = protect(r_alloc(STRSXP, Rf_xlength(tam_fit)));
  for (R_xlen_t i = 0; i < Rf_xlength(tam_fit); ++i)
    SET_STRING_ELT(names, i, r_mkchar(fit_name(fit_map, static_cast<int>(i)).c_str()));
  r_safe([&] {
    Rf_setAttrib(tam_fit, R_NamesSymbol, names);
    return R_NilValue;
  });

  summary.converge = *reml.P_converge;
  if (end != nullptr) {
    *end = fit_end(struc, inter);
    end->loglik = summary.loglik;
    end->converge = summary.converge;
  }
  debug_line(control, "AIdata exit");
  return tam_fit;
}

// A higher log-likelihood counts when it exceeds the other by more than the
// tolerance of the convergence test on one pass.
constexpr double kLoglikTolerance = 0.002;

// The log-likelihood at `start` from one pass (not finite when the pass
// fails or a correlation matrix is not positive definite there); its
// warnings are dropped.
double loglik_at(const FitArgs& a, const FitEnd& end, const SecondStart& start) {
  FitSummary pass;
  {
    Protector protect;
    try {
      run_fit(a, FitRequest{&end, &start, true}, protect, pass);
    } catch (const RInputError&) {
      pass.loglik = NA_REAL;
    } catch (const std::bad_alloc&) {
      pass.loglik = NA_REAL;  // no room for another pass: the first fit stands
    }
  }
  const double L = pass.loglik;
  set_aside_warnings();
  return ISNAN(L) || !pass.valid ? -HUGE_VAL : L;
}

// The starts of a second fit when the first converged where another start
// may reach a higher log-likelihood: specific variances it holds at zero
// started inside, and the range of a finite-range correlation moved to the
// best of a grid of ranges when that beats the converged log-likelihood.
// False when there is nothing to try.
bool second_start(const FitArgs& a, const FitEnd& end, SecondStart& start) {
  const bool inside = specific_variances_inside(end, start);
  const std::vector<RangeAxis> axes = finite_ranges(end);
  if (!inside && axes.empty()) return false;
  // Each range over its grid, the other parameters at the fit's estimates.
  double best_L = end.loglik + kLoglikTolerance;
  std::size_t best_q = 0;
  double best_value = 0.0;
  for (const RangeAxis& axis : axes) {
    SecondStart probe;
    probe.gammas = end.gammas;
    double L = -HUGE_VAL;
    const double v = best_grid_value(
        axis,
        [&](double value) {
          probe.gammas[axis.q] = value;
          return loglik_at(a, end, probe);
        },
        L);
    if (L > best_L) {
      best_L = L;
      best_q = axis.q;
      best_value = v;
    }
  }
  if (best_L > end.loglik + kLoglikTolerance) {
    start.gammas[best_q] = best_value;
    start.moved.push_back(best_q);
    start.what += (start.what.empty() ? "" : ", ") +
                  (best_q < end.gnames.size() ? end.gnames[best_q] : std::string("a range")) +
                  text(" from %.6g", best_value);
  }
  return !start.moved.empty();
}

SEXP fit(SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam, SEXP Gparam, SEXP aiOptions,
         SEXP aiPredict) {
  const FitArgs a{model_frame, tamInter, ginverse, Rparam, Gparam, aiOptions, aiPredict};
  Protector protect;
  FitEnd end;
  FitSummary one;
  SEXP first = run_fit(a, FitRequest{}, protect, one, &end);
  // A converged normal model of the classes whose likelihood has several
  // maxima gets a second start; any other fit is returned as it is.
  if (end.converge != 1 || !end.normal || !std::isfinite(end.loglik)) return first;
  bool candidate = false;
  for (int k = 0; k < end.nstruc && static_cast<std::size_t>(k + 1) * end.lstruc <= end.struc.size(); ++k) {
    const int* rec = end.struc.data() + static_cast<std::size_t>(k) * end.lstruc;
    const int cls = word(rec, Word::Class);
    candidate = candidate || cls == Class::FactorAnalytic2 || cls == Class::Xfa ||
                (cls == Class::Spatial && is_finite_range(word(rec, Word::SpatialCode)));
  }
  if (!candidate) return first;
  HeldWarnings first_warnings = set_aside_warnings();
  SecondStart start;
  if (!second_start(a, end, start)) {
    restore_warnings(std::move(first_warnings));
    return first;
  }
  SEXP second = R_NilValue;
  FitSummary two;
  try {
    second = run_fit(a, FitRequest{&end, &start, false}, protect, two);
  } catch (const RInputError&) {
    second = R_NilValue;  // a failed second fit leaves the first
  } catch (const std::bad_alloc&) {
    second = R_NilValue;  // as does one without room
  }
  const double L2 = two.loglik;
  if (second != R_NilValue && two.converge == 1 && two.valid && std::isfinite(L2) &&
      L2 > end.loglik + kLoglikTolerance) {
    notice("A second start (%s) reached a higher log-likelihood than the first convergence "
           "(%.6g against %.6g): its fit is kept.\n",
           start.what.c_str(), L2, end.loglik);
    return second;
  }
  set_aside_warnings();
  restore_warnings(std::move(first_warnings));
  return first;
}

}  // namespace

extern "C" SEXP aidata(SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam, SEXP Gparam,
                       SEXP aiOptions, SEXP aiPredict) {
  return call_entry("aidata", [&]() -> SEXP {
    return fit(model_frame, tamInter, ginverse, Rparam, Gparam, aiOptions, aiPredict);
  });
}

namespace {

// Debugging view of the set-up: the known-matrix tables, the variance
// structures and the constraints exactly as the engine would receive them
// (after one refresh of the user-defined structures), as a named R list.
struct ListBuilder {
  Protector& protect;
  std::vector<std::pair<std::string, SEXP>> items;

  void ints(const char* name, const std::vector<int>& v) {
    SEXP x = protect(r_alloc(INTSXP, static_cast<R_xlen_t>(v.size())));
    std::copy(v.begin(), v.end(), INTEGER(x));
    items.emplace_back(name, x);
  }
  void reals(const char* name, const std::vector<double>& v) {
    SEXP x = protect(r_alloc(REALSXP, static_cast<R_xlen_t>(v.size())));
    std::copy(v.begin(), v.end(), REAL(x));
    items.emplace_back(name, x);
  }
  void texts(const char* name, const std::vector<std::string>& v) {
    SEXP x = protect(r_alloc(STRSXP, static_cast<R_xlen_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) SET_STRING_ELT(x, static_cast<R_xlen_t>(i), r_mkchar(v[i].c_str()));
    items.emplace_back(name, x);
  }
  SEXP done() {
    SEXP list = protect(r_alloc(VECSXP, static_cast<R_xlen_t>(items.size())));
    SEXP names = protect(r_alloc(STRSXP, static_cast<R_xlen_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      SET_VECTOR_ELT(list, static_cast<R_xlen_t>(i), items[i].second);
      SET_STRING_ELT(names, static_cast<R_xlen_t>(i), r_mkchar(items[i].first.c_str()));
    }
    r_safe([&] {
      Rf_setAttrib(list, R_NamesSymbol, names);
      return R_NilValue;
    });
    return list;
  }
};

SEXP setup_tables(SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam, SEXP Gparam,
                  SEXP aiOptions) {
  RdataScope rdata_scope;
  MODEL inter;
  FIXED known;
  VSTRUCT struc;
  OPTIONS control;
  WORK tmp;
  Protector protect;
  read_structures(control, inter, known, struc, tmp, model_frame, tamInter, ginverse, Rparam,
                  Gparam, aiOptions);
  dfltKenwrd(inter, struc, tmp, control, rdata);
  aidown(known, struc);

  ListBuilder b{protect, {}};
  b.ints("nainv", {known.nainv});
  b.ints("nan", {known.nan});
  b.ints("locwts", {known.locwts});
  b.ints("locainv", known.locainv);
  b.texts("ainv_src", known.ainv_src);
  b.texts("ainv_trm", known.ainv_trm);
  b.ints("llainv", known.llainv);
  b.reals("ainv", known.ainv);
  b.texts("mefTerms", known.mefTerms);
  b.ints("mpev", {known.mpev});
  std::vector<std::string> markers;
  for (const auto& kv : known.marker) markers.push_back(kv.first);
  b.texts("markers", markers);
  b.ints("nstruc", {struc.nstruc});
  b.ints("nspat", {struc.nspat});
  b.ints("nsect", {struc.nsect});
  b.ints("ngamma", {struc.ngamma});
  b.ints("nfrstg", {struc.nfrstg});
  b.reals("gammas", struc.gammas);
  b.texts("gnames", struc.gnames);
  b.texts("snames", struc.snames);
  b.ints("tgamma", struc.tgamma);
  b.ints("gmcstr", struc.gmcstr);
  b.ints("rgmstr", struc.rgmstr);
  b.ints("struc", struc.struc);
  b.ints("tyfact", struc.tyfact);
  b.ints("nrsect", struc.nrsect);
  b.ints("gequal", struc.gequal);
  b.reals("gmcon", struc.gmcon);
  b.ints("ngmcon", {struc.ngmcon});
  b.texts("vcm_rows", struc.kappa.size() > 1 ? struc.kappa[1] : std::vector<std::string>());
  b.ints("inter", inter.inter_v);
  b.ints("kenwrd", {control.kenwrd});
  return b.done();
}

}  // namespace

extern "C" SEXP aidata_tables(SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam,
                              SEXP Gparam, SEXP aiOptions) {
  return call_entry("aidata_tables", [&]() -> SEXP {
    return setup_tables(model_frame, tamInter, ginverse, Rparam, Gparam, aiOptions);
  });
}

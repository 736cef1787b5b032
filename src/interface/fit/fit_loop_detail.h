// The state that the steps of the iteration loop share, and the steps
// themselves: the set-up before the loop, one pass (loop head, GLM step,
// iteration body), the reaction to the pass (faults, singularities, trace,
// convergence, step back) and the work after the loop.
//
// The state is split by concern, and each step takes the parts it reads (by
// const reference) and writes (by reference), beside the records of the fit
// it works on (reml: the results; rdata: the data; inter: the model; known:
// the known matrices; struc: the structures and their parameters; control:
// the options; xtab: the predictions; tmp: the work areas):
//   FitModel         what the loop knows of the model, fixed before the first pass;
//   EngineViews      the design rows, structure tables and known matrices
//                    as the iteration body reads and writes them;
//   PredictionAreas  where the final pass puts its predictions;
//   LoopProgress     the iteration count and the loop's position;
//   TraceLayout      the shape of the trace;
//   Settling         what the convergence test watches besides L;
//   FailureNotes     the failed passes and the last pass that counted;
//   PassResult       the pass just run;
//   FitReading       a read-only view for the messages that end a fit.
// Only the drivers (fit_loop, iterate, after_loop) hold them all (LoopState).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace tamzel_r {

struct FitModel {
  int ngamma = 0;
  int nfactd = 0;       // dense fixed terms
  bool glm = false;     // generalized model
  bool normal = false;  // distbn x link <= 1
};

// Engine views of the design, the structure tables and the known matrices
// (the iteration body writes strucm, lbri, the known tables, neqd and necode).
struct EngineViews {
  int64_t* strucm = nullptr;
  int64_t* lbri = nullptr;
  const double* yxz = nullptr;
  const int32_t* kyxz = nullptr;
  const int32_t* keyd = nullptr;
  int64_t lyxz = 0;
  int nrow = 0, ntr = 1, nfactp = 0, neqd = 0, necode = 0, ngmcon = 0;
  double* ainv = nullptr;
  const int32_t* llainv = nullptr;
  std::vector<double> ainv_stub;
  std::vector<int> llainv_stub;
};

// The prediction areas of the final pass (stand-ins when not predicting, and
// for passes whose outputs go to scratch).
struct PredictionAreas {
  int32_t prdcode_dummy[2] = {0, 0};
  double prdval_dummy[2] = {0, 0}, prddes_dummy[2] = {0, 0};
  bool predicting = false;
  int32_t* prdcode = nullptr;
  double* prdval = nullptr;
  double* prddes = nullptr;
};

struct LoopProgress {
  int nit = 0, final = 0, prevnedf = 0, knneg = 0;
  bool final_pass = false, head = true;
  std::vector<int> submds0;  // submodel codes of the full model
  double Lp = -1e62, confla = 0.0;
  int glm_floor = 1;  // lowest GLM iteration number (refits continue the GLM iteration)
  // Effects estimated per model term on the last counted pass, and the
  // first later pass that found a new design singularity (0: none) with the
  // terms that lost an effect there: a fit whose equations change rank as
  // it goes on has not converged to one model.
  std::vector<int> noeff_last;
  int rank_changed_at = 0;
  std::vector<int> rank_terms;
};

struct TraceLayout {
  std::string form;  // trace line format, built on the first pass
  int width = 0;     // doubles per trace row
};

// What the fit does after a reopening settles lower than where it started.
enum class ReturnVerdict { kStay, kBack, kCannot };

struct Settling {
  // Zero specific variances are reopened once per fit; until they settle
  // (a change below 1 % between passes) the fit does not count as converged.
  bool xfa_reopened = false;
  bool held_reopened = false;  // variances held at the zero boundary reopened once
  std::vector<std::size_t> reopened;
  std::vector<double> reopened_last;
  // The point the fit had converged to when it first reopened variances
  // (the next values and constraint codes, and the log-likelihood of that
  // pass): a fit whose reopened variances settle lower goes back to it once.
  std::vector<double> before_reopen;
  std::vector<int> before_reopen_codes;
  double before_reopen_L = 0.0;
  bool returned = false;
  bool not_at_optimum = false;  // told once that the point could not be regained
  // The change of every parameter over the last counted pass, and whether
  // this pass found a parameter alternating about a point (its next value
  // then goes halfway, and the pass does not count as converged).
  std::vector<double> last_step;
  bool alternating = false;
  // The log-likelihoods of the last two counted passes of a generalized model.
  std::vector<double> last_L;
};

// The parameters and log-likelihood of the last pass that counted, and a
// note on every failed pass, for the messages that end a fit.
struct FailureNotes {
  int nfault = 0;  // failed passes
  std::vector<double> last_good;
  double last_good_L = 0.0;
  std::vector<std::string> exceptions;
};

struct PassResult {
  double* x = nullptr;  // engine area x(1)
  int nwv = 0, R = 0, S = 0, aiopt10 = 32;
  double L = 0.0;
  int ifault = 0;
};

// What the messages that end a fit read: the data, the model, its
// structures and design rows, the trace, and where the fit stands (taken
// when the message is made).
struct FitReading {
  const DATA& rdata;
  const MODEL& inter;
  const VSTRUCT& struc;
  const WORK& tmp;
  const FIT& reml;
  const EngineViews& views;
  int ngamma;
  bool normal;
  int nit;
  double L;
  int ifault;
};

struct LoopState {
  LoopState(FIT& reml_, DATA& rdata_, MODEL& inter_, FIXED& known_, VSTRUCT& struc_,
            OPTIONS& control_, PREDICT& xtab_, WORK& tmp_)
      : reml(reml_),
        rdata(rdata_),
        inter(inter_),
        known(known_),
        struc(struc_),
        control(control_),
        xtab(xtab_),
        tmp(tmp_) {}
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  FIT& reml;
  DATA& rdata;
  MODEL& inter;
  FIXED& known;
  VSTRUCT& struc;
  OPTIONS& control;
  PREDICT& xtab;
  WORK& tmp;

  FitModel model;
  EngineViews views;
  PredictionAreas pred;
  LoopProgress progress;
  TraceLayout trace;
  Settling settling;
  FailureNotes failures;
  PassResult pass;

  FitReading reading() const {
    return FitReading{rdata,        inter,        struc,        tmp,    reml,       views,
                      model.ngamma, model.normal, progress.nit, pass.L, pass.ifault};
  }
};

// What the pass just run leads to.
enum class PassVerdict { kInnerGlm, kCounted, kException };

// Set-up before the loop (fit_loop.cpp).
bool refuse_unfitted_model(const FitModel& model, const MODEL& inter, const DATA& rdata,
                           const VSTRUCT& struc, const OPTIONS& control);
void set_engine_views(const MODEL& inter, VSTRUCT& struc, FIXED& known, PREDICT& xtab, WORK& tmp,
                      int ngamma, EngineViews& views, PredictionAreas& pred);
void start_loop_state(const MODEL& inter, const VSTRUCT& struc, const EngineViews& views,
                      FitModel& model, LoopProgress& progress, TraceLayout& trace);

// One pass (fit_loop.cpp).
bool iterate(LoopState& s);
void loop_head(LoopProgress& progress, OPTIONS& control);
void glm_step(const LoopProgress& progress, FIT& reml, MODEL& inter, FIXED& known, OPTIONS& control,
              WORK& tmp);
void prepare_final_pass(const LoopProgress& progress, const PredictionAreas& pred,
                        const PREDICT& xtab, OPTIONS& control);
void call_iteration_body(const FitModel& model, const LoopProgress& progress, EngineViews& views,
                         PredictionAreas& pred, FIT& reml, const MODEL& inter, const FIXED& known,
                         VSTRUCT& struc, OPTIONS& control, WORK& tmp, PassResult& pass);

// The reaction to a pass (fit_loop_pass.cpp).
void check_pass_fault(const FitReading& r, const PredictionAreas& pred, const PREDICT& xtab);
void report_pass(const LoopProgress& progress, const OPTIONS& control, WORK& tmp, PassResult& pass);
PassVerdict classify_pass(const FitModel& model, const LoopProgress& progress, const FIT& reml,
                          OPTIONS& control, WORK& tmp, PassResult& pass);
void design_singularities(const FIT& reml, const MODEL& inter, const OPTIONS& control,
                          LoopProgress& progress);
void store_trace(const FitModel& model, const TraceLayout& trace, const FIT& reml,
                 const OPTIONS& control, const VSTRUCT& struc, WORK& tmp, int row, const double* g);
void trace_pass(const FitModel& model, const LoopProgress& progress, const PassResult& pass,
                const FIT& reml, const OPTIONS& control, const VSTRUCT& struc, WORK& tmp,
                TraceLayout& trace);
void ai_singularities(const FitReading& r, OPTIONS& control);
void damp_oscillation(const FitModel& model, const LoopProgress& progress, const PassResult& pass,
                      const FIT& reml, OPTIONS& control, VSTRUCT& struc, Settling& settling);
void centre_alternation(const FitModel& model, const FIT& reml, VSTRUCT& struc, Settling& settling);
// The largest change of a parameter over the pass just run, in per cent of
// its value (parameters within 1e-7 of zero left out); -1 when none counts.
double largest_change(const FIT& reml, const VSTRUCT& struc);
bool loop_stops(const FitModel& model, const PassResult& pass, const PredictionAreas& pred,
                FIT& reml, OPTIONS& control, VSTRUCT& struc, LoopProgress& progress,
                Settling& settling);
bool convergence_test(const FitModel& model, const PassResult& pass, const FIT& reml,
                      OPTIONS& control, VSTRUCT& struc, LoopProgress& progress,
                      Settling& settling);
bool exception_ends_fit(const FitReading& r, const PassResult& pass, OPTIONS& control,
                        FailureNotes& failures);
void step_back(const FitReading& r, const FIT& reml, OPTIONS& control, VSTRUCT& struc,
               LoopProgress& progress, Settling& settling);
// The note for a fit whose log-likelihood fell well below the best it
// reached (the start is the likely cause), naming values to start from;
// empty when it did not fall.  `stored`: the current pass is in the trace.
std::string divergence_note(const FitReading& r, bool stored);
// The message that ends a generalized model whose PQL passes ran away (its
// log-likelihood fell an order of magnitude below the best pass); empty
// while they hold.
std::string glm_runaway(const FitModel& model, const FitReading& r);

// After the loop (fit_loop_after.cpp).
void start_refit(const FitModel& model, const MODEL& inter, const OPTIONS& control, WORK& tmp,
                 LoopProgress& progress);
void after_loop(LoopState& s);
int32_t dendf_pass(const FitModel& model, EngineViews& views, PredictionAreas& pred,
                   const FIT& reml, const MODEL& inter, const FIXED& known, VSTRUCT& struc,
                   const OPTIONS& control, WORK& tmp, double* g, int32_t pos);

// An engine fault as an R error (fail = 2) or a deferred R warning.
void error_or_warning(int fail, const std::string& text);

}  // namespace tamzel_r

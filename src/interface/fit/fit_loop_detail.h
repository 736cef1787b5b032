// The state that the steps of the iteration loop share, and the steps
// themselves: the set-up before the loop, one pass (loop head, GLM step,
// iteration body), the reaction to the pass (faults, singularities, trace,
// convergence, step back) and the work after the loop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace tamzel_r {

struct LoopState {
  LoopState(FIT& reml_, DATA& rdata_, MODEL& inter_, FIXED& known_, VSTRUCT& struc_,
            OPTIONS& control_, PREDICT& xtab_, WORK& tmp_, int nfactd_)
      : reml(reml_), rdata(rdata_), inter(inter_), known(known_), struc(struc_),
        control(control_), xtab(xtab_), tmp(tmp_), nfactd(nfactd_) {}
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
  const int nfactd;  // dense fixed terms

  // The model.
  int ngamma = 0;
  bool glm = false;     // generalized model
  bool normal = false;  // distbn x link <= 1

  // Engine views of the design, the structure tables and the known matrices.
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

  // The prediction areas of the final pass (stand-ins when not predicting).
  int32_t prdcode_dummy[2] = {0, 0};
  double prdval_dummy[2] = {0, 0}, prddes_dummy[2] = {0, 0};
  bool predicting = false;
  int32_t* prdcode = nullptr;
  double* prdval = nullptr;
  double* prddes = nullptr;

  // Loop state over the passes.
  int nit = 0, final = 0, nfault = 0, prevnedf = 0, knneg = 0;
  std::vector<int> submds0;  // submodel codes of the full model
  double Lp = -1e62, confla = 0.0;
  std::string form;  // trace line format, built on the first pass
  int width = 0;     // doubles per trace row
  int ifault = 0;
  bool final_pass = false, head = true;
  // Zero specific variances are reopened once per fit; until they settle
  // (a change below 1 % between passes) the fit does not count as converged.
  bool xfa_reopened = false;
  bool glm_reopened = false;  // held variances of a generalized model reopened once
  std::vector<std::size_t> reopened;
  std::vector<double> reopened_last;
  int glm_floor = 1;  // lowest GLM iteration number (refits continue the GLM iteration)
  // The change of every parameter over the last counted pass, and whether
  // this pass found a parameter alternating about a point (its next value
  // then goes halfway, and the pass does not count as converged).
  std::vector<double> last_step;
  bool alternating = false;

  // The parameters and log-likelihood of the last pass that counted, and a
  // note on every failed pass, for the messages that end a fit.
  std::vector<double> last_good;
  double last_good_L = 0.0;
  std::vector<std::string> exceptions;

  // The pass just run.
  double* x = nullptr;  // engine area x(1)
  int nwv = 0, R = 0, S = 0, aiopt10 = 32;
  double L = 0.0;
};

// What the pass just run leads to.
enum class PassVerdict { kInnerGlm, kCounted, kException };

// Set-up before the loop (fit_loop.cpp).
bool refuse_unfitted_model(LoopState& s);
void set_engine_views(LoopState& s);
void start_loop_state(LoopState& s);

// One pass (fit_loop.cpp).
bool iterate(LoopState& s);
void loop_head(LoopState& s);
void glm_step(LoopState& s);
void prepare_final_pass(LoopState& s);
void call_iteration_body(LoopState& s);

// The reaction to a pass (fit_loop_pass.cpp).
void check_pass_fault(LoopState& s);
void report_pass(LoopState& s);
PassVerdict classify_pass(LoopState& s);
void design_singularities(LoopState& s);
void store_trace(LoopState& s, int row, const double* g);
void trace_pass(LoopState& s);
void ai_singularities(LoopState& s);
void damp_oscillation(LoopState& s);
void centre_alternation(LoopState& s);
// The largest change of a parameter over the pass just run, in per cent of
// its value (parameters within 1e-7 of zero left out); -1 when none counts.
double largest_change(const LoopState& s);
bool loop_stops(LoopState& s);
bool convergence_test(LoopState& s);
bool exception_ends_fit(LoopState& s);
void step_back(LoopState& s);
// The note for a fit whose log-likelihood fell well below the best it
// reached (the start is the likely cause), naming values to start from;
// empty when it did not fall.  `stored`: the current pass is in the trace.
std::string divergence_note(const LoopState& s, bool stored);
// The message that ends a generalized model whose PQL passes ran away (its
// log-likelihood fell an order of magnitude below the best pass); empty
// while they hold.
std::string glm_runaway(const LoopState& s);

// After the loop (fit_loop_after.cpp).
void start_refit(LoopState& s);
void after_loop(LoopState& s);
int32_t dendf_pass(LoopState& s, double* g, int32_t pos);

// An engine fault as an R error (fail = 2) or a deferred R warning.
void error_or_warning(int fail, const std::string& text);

}  // namespace tamzel_r

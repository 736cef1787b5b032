// The generalized-model passes of the fit driver: the GLM step before a pass,
// the expected singularities of the submodel, the analysis-of-deviance
// refits and the deviance report.
#pragma once
#include <cstdint>
#include <vector>

#include "fit/fit.h"
#include "records.h"

namespace tamzel_r {

// Whether the model is generalized (anything but a normal identity model).
inline bool is_generalized(const MODEL& inter) { return inter.distbn * inter.link > 1; }

// Checks what the GLM step will read; called once before the loop.
void glm_check(const MODEL& inter, const FIXED& known, const OPTIONS& control, const WORK& tmp);

// The GLM step before a pass with the GLM iteration number `counter`; ends
// the call with "Errors in GLM." when the step counted errors.
void glm_pass(FIT& reml, MODEL& inter, FIXED& known, OPTIONS& control, WORK& tmp, int counter);

// Equations of the terms left out of the current submodel (expected
// singularities of the design).
int expected_singularities(const MODEL& inter);


// After the loop stops: stores the deviance of the fit for the analysis of
// deviance and takes the next dense term out, or, once the intercept-only
// model is done, restores the submodel codes submds0 of the full model
// (true: refit); otherwise prints the deviance report (false).
bool deviance_after_loop(FIT& reml, MODEL& inter, OPTIONS& control, int nedf,
                         const std::vector<int>& submds0);

}  // namespace tamzel_r

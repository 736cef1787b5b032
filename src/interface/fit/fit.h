// The fit: the driver up to the ranked design rows, the iteration loop and
// the work after it, and what the other rooms read of the generalized-model
// passes.
#pragma once
#include <string>

#include "records.h"

namespace tamzel_r {

// The fit driver up to the ranked design rows (everything before the loop).
void AIwork(FIT& reml, DATA& rdata, MODEL& inter, FIXED& known, VSTRUCT& struc,
            OPTIONS& control, PREDICT& xtab, WORK& tmp);

// The iteration loop and the work after it; the driver calls it once the
// design rows are formed and ranked.  nfactd: the dense fixed terms.
void fit_loop(FIT& reml, DATA& rdata, MODEL& inter, FIXED& known, VSTRUCT& struc,
              OPTIONS& control, PREDICT& xtab, WORK& tmp, int nfactd);

// Damping of oscillating parameters and the step back (action 0 or -1).
void keepGammas(const double* gamma, double* nxtgam, const int* tgamma, int ngamma, int nit,
                double loglik, double& stepsz, int oscillate, const int* rgmstr, int action,
                double& pcchange);
void keep_gammas_reset(int ngamma);
// The largest change of a parameter from `from` to `to` (all gammas), in
// per cent of its value, as `gammas.pc` gives it (parameters within 1e-7 of
// zero left out), but without the loadings of the extended factor-analytic
// structures that the fit rotates: the rotation moves them without changing
// the matrix.  -1 when no parameter counts.
double largest_settling_change(const VSTRUCT& struc, const double* from, const double* to);

// Length of the `aodev` component of the result (analysis of deviance).
long long aod_length(const MODEL& inter, const OPTIONS& control);

}  // namespace tamzel_r

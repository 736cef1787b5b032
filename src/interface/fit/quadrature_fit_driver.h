// The fit driver's adaptive Gauss-Hermite quadrature of a generalized model
// with one random intercept (aiOptions key `ghq`).
#pragma once
#include "records.h"

namespace tamzel_r {

// Checks the request against the model before the loop and returns the
// position (in `neword` order) of the grouping term, or -1 when quadrature
// is off; a request the model cannot serve ends the call with its reason.
int quadrature_term(const MODEL& inter, const VSTRUCT& struc, const OPTIONS& control);

// Before the loop: starts the quadrature of a fit (term from quadrature_term,
// -1 for none) and keeps a copy of the prediction area, whose design the
// final pass consumes, for the pass at the quadrature estimates.
void quadrature_begin(int term, OPTIONS& control, const PREDICT& xtab);

// Between the iteration loop and the work after it.  The first call of a
// quadrature fit maximises the quadrature log-likelihood from the fit's
// estimates and sets up one more final pass at them: the variance parameters
// held at the quadrature estimates, the GLM working variates and weights
// formed at the quadrature linear predictors, the prediction area as before
// the loop; it returns true, and the loop runs that pass.  The next call puts
// the quadrature estimates into the result (fixed effects, conditional modes
// of the group effects, their variances, the group variance, the
// log-likelihood, the residuals), with the incremental sums of squares of the
// Wald table and the predicted values formed from them, and returns false.
// The AI matrix, the inverse, the deviance, the hat values, the variances of
// the Wald table and of the predictions are then those of that pass.
bool quadrature_after_loop(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control,
                           PREDICT& xtab, WORK& tmp);

}  // namespace tamzel_r

// The fit driver's adaptive Gauss-Hermite quadrature of a generalized model
// with one random intercept (aiOptions key `ghq`).
#pragma once
#include "records.h"

namespace tamzel_r {

// Checks the request against the model before the loop and returns the
// position (in `neword` order) of the grouping term, or -1 when quadrature
// is off; a request the model cannot serve ends the call with its reason.
int quadrature_term(const MODEL& inter, const VSTRUCT& struc, const OPTIONS& control);

// After the loop: maximises the quadrature log-likelihood from the fit's
// estimates and writes the fixed effects, the conditional modes of the group
// effects, their variances, the group variance, the log-likelihood and the
// linear predictors into the result.
void quadrature_refit(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control, WORK& tmp,
                      int term);

}  // namespace tamzel_r

// The set-up steps of a fit: reading the control options and the model terms,
// the result list, the workspace and the engine's fault messages.
#pragma once
#include <map>
#include <string>

#include "records.h"

namespace tamzel_r {

// Control options (aiOptions) into `control`, with the option vectors.
void tamOptions(OPTIONS& control, SEXP aiOptions);

// Model terms (tamInter), the residual-section sizes of Rparam and the model
// frame into `inter`; then the generalized-model settings of the first trait.
void modelTerms(MODEL& inter, SEXP tamInter, SEXP Rparam, DATA& rdata);
void glmStruc(MODEL& inter, DATA& rdata);
void print_model(const MODEL& inter);

// Result list: names and positions, and the allocation that points `reml`
// at the vectors the engine fills.  fitStruc returns the list unprotected;
// the caller protects it at once.
std::map<std::string, int> sexpfit_map();
std::string fit_name(const std::map<std::string, int>& map, int i);
SEXP fitStruc(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control, DATA& rdata);

// The workspace of the driver: allocation of x and the side vectors.
void wrkSpace(WORK& tmp, MODEL& inter, VSTRUCT& struc, OPTIONS& control, DATA& rdata);

// An engine fault as an R error (fail = 2) or a deferred R warning.
void errwarnmsg(int fail, int ifault);

}  // namespace tamzel_r

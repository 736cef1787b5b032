// What the fit driver adds to the messages that end a fit: the singular
// variance parameters by name, the likely cause in the data, and what each
// failed pass (exception) met.
#pragma once
#include <string>
#include <vector>

#include "fit/fit_loop_detail.h"

namespace tamzel_r {

// Positions (1-based) of the variance parameters marked singular (code 6).
std::vector<int> singular_parameters(const VSTRUCT& struc, int ngamma);

// Parameter p (1-based) as the user knows it: 'name', or 'name' of structure.
std::string parameter_label(const VSTRUCT& struc, int p);

// "Likely cause: ..." for the parameters `params` (empty when none is found):
// a random term whose records fall on one level or one record per level, a
// response missing or constant, record weights far from 1 or from each other.
std::string likely_causes(const FitReading& r, const std::vector<int>& params);

// The singular parameters by name and the likely cause, in sentences.
std::string singularity_report(const FitReading& r);

// One failed pass: its iteration, what failed (the fault and its text, the
// singular parameters, a log-likelihood that is not finite or fell from
// `last_L`) and the parameter that moved most since `last_good`.
// The note that ends a fit none of whose passes counted: the values held
// fixed (empty when a pass counted).
std::string no_pass_counted(const FitReading& r, const std::vector<double>& last_good);

std::string exception_note(const FitReading& r, const std::vector<double>& last_good,
                           double last_L);

}  // namespace tamzel_r

// The fit: the driver up to the ranked design rows, the iteration loop and
// the work after it, and what the other rooms read of the generalized-model
// passes.
#pragma once
#include <functional>
#include <string>
#include <vector>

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

// ---- A second start of a converged fit --------------------------------------
// Two classes have likelihoods with several maxima, so that a fit converges
// to the one its start leads to: a factor-analytic structure whose specific
// variance the fit took to zero (where the variance has no score, and the
// path from the start decides), and a spatial correlation of finite range
// (whose likelihood rises and falls with the range as pairs of points enter
// and leave it).  After such a fit converges, a second start from its
// estimates with those parameters moved is fitted too, and the fit with the
// higher log-likelihood is kept.

// What a second start needs of the end of a fit: its parameters with their
// types and codes, the structure records, and the spread of the points of
// each distance structure (0 when none).
struct FitEnd {
  int lstruc = _struc, nstruc = 0, ngamma = 0, nfrstg = 0;
  std::vector<int> struc, gmcstr, rgmstr, tgamma, gequal;
  std::vector<double> gammas;
  std::vector<std::string> gnames;
  std::vector<double> least, most;  // per structure
  std::vector<char> planar;          // per structure: points over two dimensions
  bool normal = false;               // a normal model (no working variates)
  double loglik = 0.0;
  int converge = 0;
};
FitEnd fit_end(const VSTRUCT& struc, const MODEL& inter);

// The starts of a second fit: every parameter's value, and the positions
// (0-based) moved off the first fit's estimates with the text that names
// them for the console.
struct SecondStart {
  std::vector<double> gammas;
  std::vector<std::size_t> moved;
  std::string what;
};

// The specific variances of factor-analytic structures (covariance and
// extended forms) that the fit holds at zero, or that stand at zero, though
// the user did not fix them: each starts again from half of its row's total
// variance.  False when there is none.
bool specific_variances_inside(const FitEnd& end, SecondStart& start);

// The range (or slope) of a finite-range spatial structure that a second
// start may move: its position, the structure, whether it is a slope, and
// the span of ranges to try, from near the smallest to the largest distance
// of the structure's points.  The linear models over points in two
// dimensions take no part: their matrix is a correlation matrix at some
// ranges only, and their likelihood rises without bound towards the edges
// of those ranges.
struct RangeAxis {
  std::size_t q = 0;
  int structure = 0;
  bool slope = false;
  double lo = 0.0, hi = 0.0;
};
std::vector<RangeAxis> finite_ranges(const FitEnd& end);

// The value of `axis` (as stored: a range, or a slope) whose log-likelihood
// is the highest on a grid of ranges across its span, refined twice about
// the best point; `loglik_at` gives the log-likelihood at a stored value
// (not finite when it cannot be evaluated).  `best_L` receives its
// log-likelihood.
double best_grid_value(const RangeAxis& axis, const std::function<double(double)>& loglik_at,
                       double& best_L);

// Puts the starts of a second fit into the structures set up for it, with
// the layout the first fit gave to its covariance-form factor-analytic
// structures (the number of factors and the parameter block as the first
// iteration arranged it, the parameters beyond the block held at zero).
// False when the set-up does not match the first fit's.
bool apply_second_start(const FitEnd& end, const SecondStart& start, VSTRUCT& struc);

}  // namespace tamzel_r

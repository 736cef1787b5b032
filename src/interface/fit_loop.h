// The fit driver from the iteration loop on, and the completion of the
// result list after the fit.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records.h"

namespace tamzel_r {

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

// One pass of the iteration body for the numerical denominator df: at the
// given parameters, stopping after the absorption, its dense block stored at
// the given 1-based position of the known-structure table; returns ifault.
using WaldRerun = std::function<int32_t(double* gamma, int32_t pos)>;
// The Wald statistics after the fit (with denominator df and conditional
// tests when requested), then the `aov` table with F probabilities.
void wald_tests(FIT& reml, MODEL& inter, FIXED& known, VSTRUCT& struc, OPTIONS& control,
                WORK& tmp, int nfactd, const WaldRerun& rerun);
void aovtbl(VSTRUCT& s, FIXED& known, MODEL& inter, OPTIONS& control, WORK& tmp, FIT& reml);

// Dense and sparse blocks of the inverse coefficient matrix.
void Cxx(FIT& reml, OPTIONS& control, MODEL& inter, WORK& tmp);
// Row ist + icr of the inverse, columns ist..ist + icr, times sigma2, into
// crow[0..icr]; a sparse row without a column leaves 0 there.
void C_row(double* crow, int icr, int ist, int neqd, WORK& tmp, OPTIONS& control, double sigma2);
// Full row irow (0-based) of a packed lower triangle of order nrow.
void G_row(double* gvec, const double* giv, int irow, int nrow);

// Marker effects after the fit, into the component "meff" of result; every
// failure is an input error with the system's text.
void meff(FIXED& known, VSTRUCT& struc, MODEL& inter, OPTIONS& control, FIT& reml, WORK& tmp,
          SEXP result);
// vc := C v for a packed symmetric C of order n.
void fvc(double* vc, const double* v, const double* c, int n);
// dim and dimnames of a matrix.
void matlab(SEXP x, const std::vector<std::string>& rows, const std::vector<std::string>& cols);

// Solution labels and their building blocks.
std::vector<std::string> labSoln(MODEL& inter);
void isMain(const int* inter_words, const int* nlev, int trm, std::vector<int>& fac, int nfact);
std::vector<std::vector<int>> cartesian(const std::vector<int>& levels);
std::string implode(const std::vector<std::string>& texts, const std::string& sep);

// Record vectors of ncv columns spread back over all records; every record
// has `per` consecutive rows (its traits or thresholds).
void restoreMV(DATA& rdata, double* vec, int ncv, int per);

// Completes the result list after the fit.
void solution(FIT& reml, DATA& rdata, MODEL& inter, VSTRUCT& struc, OPTIONS& control, WORK& tmp,
              FIXED& known, SEXP result);

}  // namespace tamzel_r

// Results and predictions: the result list and its completion after the fit,
// the solutions and their labels, the inverse coefficient matrix, the Wald
// table, the marker effects, the prediction request and the prediction
// tables.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "records.h"

namespace tamzel_r {

// Result list: names and positions, and the allocation that points `reml`
// at the vectors the engine fills.  fitStruc returns the list unprotected;
// the caller protects it at once.
std::map<std::string, int> sexpfit_map();
std::string fit_name(const std::map<std::string, int>& map, int i);
SEXP fitStruc(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control, DATA& rdata);
// Rows of the record vectors (residuals, linear predictors, hat values) per
// record: its traits, or its thresholds.
int record_rows(const MODEL& inter);

// The prediction request (aiPredict): checked copies into `xtab` and, when it
// holds statements, the prediction components of the result list.  prdSpace
// lays out the prediction workspace; prdMsg reports the design step's codes
// as warnings and ends the call with an error.
void prdStruc(PREDICT& xtab, FIT& reml, const MODEL& inter, SEXP aiPredict, SEXP result);
void prdSpace(PREDICT& xtab, const MODEL& inter, const OPTIONS& control);
// Forms the prediction design of the request (after the design rows) and
// lays out the predicted values and variances behind it; ends the call with
// an R error when the design cannot be formed.
void prediction_design(PREDICT& xtab, MODEL& inter, const VSTRUCT& struc, OPTIONS& control,
                       WORK& tmp);
// Prediction tables after the fit: prdvals, avsed, vpvmat and the headings.
// Without predicted values, the R error of a statement the design could not
// form for want of room (status -2 or below), when there is one.
void stop_if_statement_aborted(const PREDICT& xtab);
void aipvals(PREDICT& xtab, const MODEL& inter, const VSTRUCT& struc, const WORK& tmp, FIT& reml);
// Dimensions, names and headings of the prediction components.
void prediction_result(const PREDICT& xtab, SEXP result);
// Back-transformation of a predicted value and its standard error.
void retran(int link, double pval, double se, double* pvalrt, double* sert);
// The guard of the prediction workspace is intact (predictions fit in it).
bool prediction_space_intact(const PREDICT& xtab);
[[noreturn]] void prdMsg(int nerrms, const int* errmsg);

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

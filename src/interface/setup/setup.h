// Set-up of a fit: the control options, the model terms and their data
// columns, the workspace, the design tables and their listings, the known
// matrices, the variance structures and their constraints.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records.h"
#include "setup/workspace_advice.h"
#include "setup/workspace_layout.h"

namespace tamzel_r {

// Control options (aiOptions) into `control`, with the option vectors.
void tamOptions(OPTIONS& control, SEXP aiOptions);

// Model terms (tamInter), the residual-section sizes of Rparam and the model
// frame into `inter`; then the generalized-model settings of the first trait.
void modelTerms(MODEL& inter, SEXP tamInter, SEXP Rparam, DATA& rdata);
void glmStruc(MODEL& inter, DATA& rdata);
// The data columns the terms, the responses (columns `ycols`), the weights
// and the offset read, checked against what each reads: no R factor where
// numbers are read, no column that is neither integer nor double.
void check_term_columns(const MODEL& inter, const DATA& rdata, const std::vector<int>& ycols);
void check_offset_column(const MODEL& inter, const DATA& rdata);
// Factor levels above the level count where no code gives them a meaning
// (a known-matrix term, Helmert contrasts), after the variance
// structures have linked the known matrices.
// The first record with a factor level above its factor's level count, as
// a cause of exhausted workspace; empty when there is none.
std::string level_above_count(const MODEL& inter, const DATA& rdata);
// The first record with a factor level of 0 or below (which codes no
// level), as a likely cause; empty when there is none.
std::string level_below_one(const MODEL& inter, const DATA& rdata);
void check_factor_levels(const MODEL& inter, const VSTRUCT& struc, const FIXED& known,
                         const DATA& rdata);
void print_model(const MODEL& inter);

// The workspace of the driver: allocation of x and the side vectors.
void wrkSpace(WORK& tmp, MODEL& inter, VSTRUCT& struc, OPTIONS& control, DATA& rdata);

}  // namespace tamzel_r

// ---- Design rows: tables and listings ----------------------------------------
namespace tamzel_r {

// External covariate tables of the model frame's `mbf.env`: their places at
// the start of the workspace and the triples in `kzbkey`.
void mbfStruc(WORK& tmp, MODEL& inter, SEXP& model_frame);
// Spline-type and external covariate tables, built in the workspace.
void t4dsum(FIXED& known, DATA& rdata, MODEL& inter, OPTIONS& control, WORK& tmp);
// Name n blank-padded to `width` and one blank; all names at k x width for n < 0.
std::string ftn_facnam(const std::vector<std::string>& names, int width, int n);

// The design rows as (row, equation - 1, value) triples, and their listings.
std::vector<std::vector<double>> save_yxz(WORK& tmp, MODEL& inter);
void print_yxz(WORK& tmp, MODEL& inter);
void print_work(const WORK& tmp);
void print_t4dsgn(const WORK& tmp, const MODEL& inter, const OPTIONS& control,
                  const FIXED& known, const QUADRATURE& ghq);
void print_ainv(const FIXED& known);
void print_llainv(const FIXED& known, OPTIONS& control);
void print_struc(const VSTRUCT& struc);
void print_vcm(const VSTRUCT& struc);
// The `design` component: an m x 3 matrix (row, column, value), or NULL.
SEXP design_component(const WORK& tmp);

}  // namespace tamzel_r
// ---- end of design rows ----------------------------------------------------

// ---- Known matrices, variance structures and their constraints -------------
namespace tamzel_r {

// Classification of the R objects that carry known matrices.  The class as R
// reports it; then the storage forms: a data frame of (row, column, value)
// triplets, a three-column triplet matrix, a dense square matrix, a plain
// numeric vector holding a packed lower triangle.  Each form is recognised by
// its own marks (see r_object_class.cpp), never by its shape alone.
std::vector<std::string> getRclass(SEXP& obj);
bool is_df(SEXP& obj);
bool is_triplet(SEXP& obj);
bool is_dense(SEXP& obj);
bool is_vector(SEXP& obj);
bool is_ginv(SEXP& obj);

// A known matrix read from R, in one of the three storage forms.
struct KnownMatrix {
  enum Form { kTriplets, kDense, kPacked } form = kPacked;
  std::string name;
  int order = 0;                 // n
  std::vector<int> row, col;     // triplets: 1-based indices
  std::vector<double> values;    // triplets: the values; dense/packed: packed lower triangle
};

// Reads and checks a known matrix in the first storage form that fits, with
// finite values only.  The order of triplets is the number of distinct rows
// for a given inverse (`inverse`), else the row of the last triplet
// (`last_row`), else the length of the rowNames attribute.
KnownMatrix read_known(SEXP obj, const std::string& name, bool inverse, bool last_row = false);

// ---- The work areas inside the known-matrix tables ------------------------
// Behind the known matrices, ainv and llainv hold areas of the fit: the
// record weights (or the generalised-model family totals), the
// denominator-df marker block, the Kenward-Roger area, the two score areas
// and the list of equations ordered last.  known_areas.cpp lays them out and
// is the only code that turns their places into pointers; a place is a typed
// offset, so that a 0-based index is never taken for the engine's 1-based
// position (which the option slots hold) nor an index of one table for one
// of the other.
template <class Table>
struct TableOffset {
  std::int64_t index = -1;  // 0-based; -1: no such area
  bool present() const { return index >= 0; }
  // The engine's 1-based position, 0 when there is no such area.
  std::int32_t position() const { return present() ? static_cast<std::int32_t>(index + 1) : 0; }
  static TableOffset at_position(std::int64_t pos) { return TableOffset{pos >= 1 ? pos - 1 : -1}; }
};
using AinvOffset = TableOffset<struct AinvTable>;
using LlainvOffset = TableOffset<struct LlainvTable>;
// An area and the values from it to its table's end; empty when absent.
template <class T>
struct TableArea {
  T* p = nullptr;
  std::int64_t words = 0;
  T& operator[](std::int64_t i) const { return p[i]; }
};

// Record weights: the first weight (the weights of record 1), `locwts` of
// the known tables; placed by the reader of the known matrices.  The area is
// the weights from the first; with none, the table's first word (the design
// routine is handed it and, from R, writes no weight).
AinvOffset record_weights(const FIXED& known);
void place_record_weights(FIXED& known, AinvOffset at);
double* record_weights_area(FIXED& known);
// The values of known-matrix record r (0-based) in ainv, from the 1-based
// position its third word holds; empty when that lies outside the table.
TableArea<double> record_values(FIXED& known, int r);
TableArea<const double> record_values(const FIXED& known, int r);
// Denominator-df marker block in llainv: -113 then nfactd^2 + 1 words of -9,
// at the position of option slot 45; nullptr when the table does not hold it.
void place_marker_block(FIXED& known, OPTIONS& control, const MODEL& inter);
int32_t* marker_block(FIXED& known, const OPTIONS& control);
// Kenward-Roger area, zero-filled, at `kenadd` when denominator df are
// wanted; the pair (F adjustment, denominator df) of dense term i, or nullptr
// when the table does not hold it.
void place_kenward_roger_area(FIXED& known, OPTIONS& control, const MODEL& inter,
                              const VSTRUCT& struc);
TableArea<double> kenward_roger_area(FIXED& known, const OPTIONS& control);
const double* kenward_roger_pair(const FIXED& known, const OPTIONS& control, int i);
// The two score areas (option `score`), filled with the missing-value code,
// from the 0-based index in option slot 6.
void place_score_areas(FIXED& known, OPTIONS& control, const VSTRUCT& struc, double dpmv);
TableArea<const double> score_area(const FIXED& known, const OPTIONS& control);
// List of equations ordered last in llainv (one word 0 when there is none):
// counted into slot 46, written from the 1-based position slot 47.
void place_equations_last(FIXED& known, OPTIONS& control, const MODEL& inter);

// Known matrices into the engine's tables locainv, llainv and ainv.
void knownStruc(FIXED& known, MODEL& inter, DATA& rdata, SEXP& model_frame, SEXP& ginverse,
                SEXP& Rparam);
// Marker-effect request (element `mef` of ginverse).
void mefOptions(FIXED& known, SEXP& mef);

// Variance structures of the random terms (Gparam) and residual (Rparam).
void varStruc(VSTRUCT& s, FIXED& known, MODEL& inter, OPTIONS& control, SEXP& Rparam,
              SEXP& Gparam);
// Residual-section helpers shared with the known-matrix reader.
int is_simple(SEXP section, const std::string& what = "variance section");
std::vector<int> sectionSize(SEXP Rparam);
// Starting values of a fit whose residual variance is the profiled scale,
// rescaled so that the scale starts at 1 (the fit does not depend on it).
void scaleStart(VSTRUCT& s, const MODEL& inter);
// The start of the residual variance that scaleStart divided the starts of
// the variances, ratios, covariances (and, by its square root, loadings)
// by: the fit carries those as ratios to the profiled residual variance.
// 0 when the starts were left as given.
double profiled_scale_start();
// Every starting value against the space of its parameter (variances and
// scales positive, correlations and distance parameters inside their
// ranges, the range of a distance model within reach of the distances of
// its points): an R error naming the parameter, its start and its
// structure.  An unstructured matrix with positive variances that is not
// positive definite has its covariances shrunk, with a warning.
void checkStarts(VSTRUCT& s, const MODEL& inter, const FIXED& known);
// The held parameters of time-series structures (noted by checkStarts) whose
// values the fit no longer holds: a free parameter of the structure went
// where the structure's region rules move both.  One warning line each;
// empty when every held value is kept.
std::vector<std::string> held_series_moved(const VSTRUCT& s);
// Where the user gives parameter p (1-based) its start and constraint, for
// messages: "component 'g1' of Gparam element trait:sire", "the variance of
// Rparam section R", "Gparam element B".
std::string parameter_element(const VSTRUCT& s, const MODEL& inter, int p);
// What makes the correlation matrix of distance structure `snum` (1-based)
// singular, as far as the coordinates given to the fit (all points alike,
// distances that underflow, coincident points) or a Matern correlation near
// 1 between the nearest points at the current parameters show it; empty
// when they show nothing.  The coordinates are noted by checkStarts.
std::string coordinate_cause(const VSTRUCT& s, int snum);
// The smallest positive and the largest distance between the points of
// distance structure `snum` (1-based) of a Matern or finite-range model,
// and whether they spread over two dimensions, as noted by checkStarts; 0
// and false when not known.
struct DistanceSpread {
  double least = 0.0, most = 0.0;
  bool planar = false;
};
DistanceSpread distance_spread(int snum);
// The extended factor-analytic structures in the middle of a direct
// product of three or more: the structure (0-based), its place in the
// product (from 1) and the product's number of structures.
struct MiddleXfa {
  int k, place, count;
};
std::vector<MiddleXfa> middle_xfa_structures(const VSTRUCT& s);
// A short description of a structure record for messages ("autoregressive",
// "spatial exponential", ...).
std::string structure_label(const std::vector<int>& rec);
int matchAinv(const FIXED& known, const std::string& source, const std::string& term);
// A structured random term's component orders must multiply to its number of
// levels (read once the spline and covariate tables have fixed the levels).
void checkTermOrders(const VSTRUCT& s, const MODEL& inter);

// Equality links (vcc) and the linear constraint matrix (vcm).
void vcmStruc(VSTRUCT& s, SEXP& model_frame);
void vccConstr(VSTRUCT& s);
void vcmConstr(VSTRUCT& s);

// User-defined structures: calls each structure's R function through `foo`
// and writes the matrix and its derivatives into ainv.
void aidown(FIXED& known, VSTRUCT& s);

// Denominator-df method (kenwrd) and the debug report of equation counts.
void dfltKenwrd(MODEL& inter, VSTRUCT& struc, WORK& tmp, OPTIONS& control, DATA& rdata);
void chkNeq(MODEL& inter, VSTRUCT& struc);

}  // namespace tamzel_r
// ---- end of known matrices, variance structures and constraints ------------

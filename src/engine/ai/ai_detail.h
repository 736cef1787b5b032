// Views of the absorbed equation store shared by the routines of this folder.
#pragma once
#include <cstdint>

namespace aidetail {

struct Store {
  double* ssp;       // dense block x(1..LSSP), then the cell values
  int32_t* links;    // (column, next) pairs
  int64_t LSSP, rowhead;
  int32_t neqd, neq;
  const int32_t* eqtable;

  double& dense(int64_t i, int64_t j) const {
    return i >= j ? ssp[i * (i - 1) / 2 + j - 1] : ssp[j * (j - 1) / 2 + i - 1];
  }
  double& val(int64_t c) const { return ssp[LSSP + c - 1]; }
  int32_t& col(int64_t c) const { return links[2 * (c - 1)]; }
  int32_t& next(int64_t c) const { return links[2 * (c - 1) + 1]; }
  // Row start (highest cell) of the stored row of position / equation k.
  int32_t& rowstart(int64_t k) const { return next(rowhead + k); }
  int32_t eq_at(int32_t k) const { return eqtable[2 * (k - 1) + 1]; }
  // The equation a stored column names: 0 and 1 the response, dense columns
  // by equation, sparse ones by position.
  int32_t column_equation(int32_t c) const { return c < 1 ? 1 : (c <= neqd ? c : eq_at(c)); }
  bool no_part(int32_t e) const { return eqtable[2 * (e - 1)] < 0; }
};

// Largest order of the dense copy of the inverse over the dense equations
// and the leading sparse positions (a triangle of rows that each start on a
// cache line: about n(n + 1)/2 doubles, 128 MB at the default); 0 keeps
// every sparse position on the row walks.
extern int64_t leading_block_limit;
// Order of the copy above which its rows are formed in the larger groups
// (the copy no longer in the caches).
extern int64_t leading_group_order;
// Elements of the copy's rows that a group's rows take in one stretch (a
// multiple of 8), and terms of the dense block's shared pass over the square
// taken at a time: sizes chosen for the caches, any size giving the same bits.
extern int64_t leading_span_elements;
extern int64_t dense_sums_span;

// Replaces the factor in place by the elements of its inverse on the factor
// pattern (positions in absorption order); vsoln gets the diagonal.  w holds
// neq doubles.  Returns 1 after fault 2099.
int32_t selected_inverse(const Store& s, double* vsoln, double* w, int32_t& ifault);

// The rows of the selected inverse by equation, as k7vwvi_ lays them out,
// from a layout kept over the passes of a fit (while an AbsorptionScope is
// open), made on the first pass and again whenever the pattern of the
// stored rows or the equation table changes.  Rows the layout does not take
// (too many cells, too little room below them, an irregular row) are left
// to the caller for the rest of the fit.  Returns -1 when no layout is kept
// (the caller lays the rows out itself), 1 when a diagonal differs from
// vsoln, else 0, with TOP the cell below the rows written.
int32_t kept_inverse_layout(const Store& s, int64_t NCAP, const double* vsoln, int32_t debug,
                            int32_t unit, int64_t& TOP);
// Whether a layout is held, and how many have been made since the library
// was loaded (each first pass, each change of pattern); the stored cells
// whose columns it keeps, and how many of those at the end it shares with
// the plan of the walks.
struct InverseLayoutStatus {
  bool held;
  int64_t made;
  int64_t cells, shared;
};
InverseLayoutStatus inverse_layout_status();
// Whether the selected inverse holds a plan of the walks of its rows past
// the leading block, kept over the passes of a fit (while an
// AbsorptionScope is open), and how many have been made since the library
// was loaded (each first pass, each change of the rows' pattern).
struct WalkPlanStatus {
  bool held;
  int64_t made;
};
WalkPlanStatus walk_plan_status();

}  // namespace aidetail

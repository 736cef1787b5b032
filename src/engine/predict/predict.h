// What the prediction and diagnostics folder offers the interface layer and
// the iteration body: hat values, the listing of a term's block of the
// inverse coefficient matrix, and the outlier statistics.
#pragma once
#include <cstdint>

// ---- Hat values -----------------------------------------------------------
// The inverse coefficient matrix left by the last absorption, as both
// routines read it: `values` is the engine area (x(1) of the iteration body):
// the dense equations 1..neqd as a packed lower triangle by rows, then the
// values of the cells of the sparse rows (cell c at values[neqd(neqd+1)/2 +
// c - 1]); `cells` holds one (column, next) pair of 32-bit integers per cell
// from cell 1; the head cell of equation e's row is the second word of pair
// `rowhead` + e (option slot 16).  Row e lies in the cells head(e),
// head(e) - 1, ..., head(e - 1) + 1, its columns increasing, the diagonal
// last.

// Hat value of every design row: hat(i) = scale x w_i' C^-1 w_i over the
// row's (equation, coefficient) pairs, leaving out equations whose vsoln is
// exactly 0.  A row whose response is exactly dpmv gets dpmv in hat and
// resid.  Rows are read from yxz/kyxz at the 0-based offsets keyd; no
// position past lyxz and no column above neq is read.  Arguments 7, 9, 15 and
// 19 are not read.
void airhat_(const int32_t& neq, const int32_t& nrow, const int64_t& lyxz, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t& nspat,
             const int32_t& neqd, const int32_t& ntrt, const double* vsoln, double* resid,
             double* hat, const double& scale, const double& dpmv, const int32_t& slot17,
             const double* values, const int32_t* cells, const int32_t& rowhead,
             int32_t& ifault);

// The block of term t of the sparse inverse as groups of 4 doubles (t, row
// within the term, column within the term, value x scale), one per stored
// cell on or below the diagonal; term 1 covers equations neqd+1..neq (zero
// cells left out), term t > 1 the equations after the response and the
// terms before it.  Nothing is written, not even the count, when the block
// starts in the dense part.  At most `capacity` groups are written; `nout`
// gets the number of groups of the block, so nout > capacity tells that
// the area was too small.  Arguments 7 and 11 are not read.
void aircinv_(const int32_t& neq, const int32_t& neqd, const int32_t& nterms,
              const int32_t* neqterm, const int32_t& t, const double& scale,
              const int32_t& unused7, const double* values, const int32_t* cells,
              const int32_t& rowhead, const int32_t& unused11, const int32_t& capacity,
              double* out, int32_t& nout);
// ---- end of hat values ------------------------------------------------------

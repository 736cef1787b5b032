// Steps of the absorption of the equations (absorption.cpp) kept in files of
// their own.
#pragma once
#include <cstdint>

// Puts the sparse rows into the elimination order: position p takes the row
// of model equation word 2 of pair p of the equation table, columns are
// renumbered to positions, and every row is rebuilt in ascending column
// order, elements whose new column exceeds their row moving to the
// transposed place.  Uses pairs LX+1..LX+neq as scratch, and leaves the
// last node of row p (its header when it holds none) in the second word of
// pair LX+p, p = neqd+1..neq.  Returns 0, 489
// when the order is not a permutation of the sparse positions or a row is
// malformed.  With keep, the links before and after are kept, and a later
// call with the same links and table takes the kept links instead of
// rebuilding the rows; release_kept_order frees them.  kept_as, when given,
// names the links left: two calls that leave the same nonzero name leave the
// same links; 0 when they are not kept.
int32_t into_elimination_order(double* values, int32_t* links, int64_t LX, int32_t neqd,
                               int32_t neq, const int32_t* eqtable, bool keep = false,
                               uint64_t* kept_as = nullptr);
void release_kept_order();

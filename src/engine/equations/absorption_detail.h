// Steps of the absorption of the equations (absorption.cpp) kept in files of
// their own.
#pragma once
#include <cstdint>

// Puts the sparse rows into the elimination order: position p takes the row
// of model equation word 2 of pair p of the equation table, columns are
// renumbered to positions, and every row is rebuilt in ascending column
// order, elements whose new column exceeds their row moving to the
// transposed place.  Uses pairs LX+1..LX+neq as scratch.  Returns 0, 489
// when the order is not a permutation of the sparse positions or a row is
// malformed.
int32_t into_elimination_order(double* values, int32_t* links, int64_t LX, int32_t neqd,
                               int32_t neq, const int32_t* eqtable);

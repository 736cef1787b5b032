// Internals shared by the ordering methods and their elimination lists.
#pragma once
#include <cstdint>

// Eliminates the equation at position p into position top: its unplaced
// neighbours are listed in IW(2,1..c), their counts lowered by `weight`,
// and the list is merged into the row of each sparse neighbour.  Returns 1
// on a failure (cells exhausted, or ifault 1111 for an inconsistent
// complement row), 0 when the pivot's row held nothing but itself, else 2
// with c in `listed`.
int32_t eliminate_into_neighbours(int32_t* cells, int64_t& LX, const int32_t* ISZ,
                                  const int64_t& MAXLX, int32_t* IW, int32_t* positions,
                                  int32_t neqd, int32_t NEBOT, int32_t NEMID, int32_t neq,
                                  int32_t top, int32_t p, int32_t weight, int32_t H,
                                  int32_t& free, int32_t& ifault, int32_t unit, int32_t& listed);

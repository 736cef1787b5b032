// Internals shared by the ordering methods and their elimination lists.
#pragma once
#include <cstddef>
#include <cstdint>

#include "equations/store.h"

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

// Room beyond `end` that marked_places may write into `out`.
constexpr size_t kMarkedPlacesSlack = 16;

// The places j in 0 .. end - 1 of a row of (member, cell) pairs whose member
// v has mark[min(v, top)] == stamp (v read as unsigned, so a negative member
// reads mark[top]), ascending, into out[0 ..]; returns their number.  out
// has room for end + kMarkedPlacesSlack places; the places past the count
// are scratch.
size_t marked_places(const int32_t* pairs, size_t end, const int32_t* mark, uint32_t top,
                     int32_t stamp, int32_t* out);

// Links the new cell n holding x into the row whose first cell is r: behind
// cell prev, before `next` (0: none), or, with no prev (0), before the first
// cell, which stays the row's first: it takes x and n what it held.
// Returns the cell that now holds x.
inline int32_t link_cell(eqstore::Links& c, int32_t r, int32_t prev, int32_t next, int32_t n,
                         int32_t x) {
  if (prev == 0) {
    c.word(1, n) = c.word(1, r);
    c.word(2, n) = c.word(2, r);
    c.word(1, r) = x;
    c.word(2, r) = n;
    return r;
  }
  c.word(1, n) = x;
  c.word(2, n) = next;
  c.word(2, prev) = n;
  return n;
}


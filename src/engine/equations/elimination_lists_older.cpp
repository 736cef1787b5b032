// Elimination lists of the older ordering methods.  They work on the same
// list cells as the main method's routines and share their code; the
// elimination of a pivot differs only in what it leaves behind: the whole
// neighbour list stays in IW(2,.), no next pivot is proposed and the delay
// marks of the neighbours stay set.
#include <cstdint>

#include "equations/equations.h"
#include "equations/ordering_detail.h"

int32_t k7veab_(int32_t* cells, int64_t& LX, int32_t* ISZ, const int64_t& MAXLX, int32_t* IW,
                int32_t* positions, const int32_t& neqd, const int32_t& NEBOT,
                const int32_t& NEMID, const int32_t& /*neq1*/, const int32_t& neq,
                const int32_t& top, const int32_t& p, const int32_t& weight, const int32_t& H,
                int32_t& free, int32_t& ifault, const int32_t& unit) {
  int32_t listed = 0;
  const int32_t r = eliminate_into_neighbours(cells, LX, ISZ, MAXLX, IW, positions, neqd, NEBOT,
                                              NEMID, neq, top, p, weight, H, free, ifault, unit,
                                              listed);
  return r == 1 ? 1 : 0;
}

int32_t k7vell_(int32_t* cells, int32_t* IW, const int32_t& count, int32_t& head, int64_t& LX,
                int32_t& free, int32_t& rowcount, const int32_t& pivot, const int32_t* ISZ,
                const int32_t& unit, int32_t& ifault) {
  return k7vellb_(cells, IW, count, head, LX, free, rowcount, pivot, ISZ, unit, ifault);
}

int32_t k7veiv_(int32_t* cells, int64_t& LX, const int64_t& MAXLX, const int32_t* positions,
                const int32_t& neqd, const int32_t& NEBOT, const int32_t& neq1,
                const int32_t& neq, const int32_t& top, const int32_t& j, int32_t& free) {
  return k7veivb_(cells, LX, MAXLX, positions, neqd, NEBOT, neq1, neq, top, j, free);
}

int32_t k7veli_(const int32_t* rows, int32_t* blockcells, const int32_t& e, const int32_t& f,
                int64_t& blockLX, const int64_t& maxblock, int32_t& free, const int32_t& base,
                const int32_t& blockbase, int32_t* counts, const int32_t& ncounts, int32_t* IW,
                const int32_t* ISZ, int32_t& ifault) {
  return k7velib_(rows, blockcells, e, f, blockLX, maxblock, free, base, blockbase, counts,
                  ncounts, IW, ISZ, ifault);
}

void k7vedr_(int32_t* cells, const int64_t& MAXLX, int32_t* IW, int32_t* positions,
             const int32_t& neqd, int32_t& NEBOT, const int32_t& neq, const int32_t& NEMID,
             const int32_t& p, const int32_t& weight, const int32_t& /*unused*/, int32_t& free,
             const int32_t& unit) {
  k7vedrb_(cells, MAXLX, IW, positions, neqd, NEBOT, neq, NEMID, p, weight, free, unit);
}

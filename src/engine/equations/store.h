// Internal views of the sparse equation store shared by the equation routines.
// Nodes, positions and equations count from 1; the pair array holds two
// 32-bit words per node (column, next) laid over the 8-byte workspace.
#pragma once
#include <cstdint>

namespace eqstore {

// 1-based view of the node values (value of node k).
struct Values {
  double* p;
  double& operator()(int64_t k) const { return p[k - 1]; }
};

// 1-based view of the (column, next) pairs.
struct Links {
  int32_t* p;
  int32_t& col(int64_t k) const { return p[2 * (k - 1)]; }
  int32_t& next(int64_t k) const { return p[2 * (k - 1) + 1]; }
  int32_t& word(int w, int64_t k) const { return p[2 * (k - 1) + (w - 1)]; }
};

// Packed lower triangle, element (i, j) with j <= i.
inline int64_t packed(int64_t i, int64_t j) { return i * (i - 1) / 2 + j; }

}  // namespace eqstore

namespace eqstore {

// Adds mult * vals(col) into element (e, col + shift) for the first m columns
// of the ascending list `cols`, all at or below e: dense rows into the packed
// block, sparse rows from their header (an empty row first gets its diagonal).
// The caller has checked that m + 1 more nodes fit.  1 when a row ran out.
int32_t add_row(double* ssp, int32_t* links, int64_t LSSP, int64_t& LX,
                int32_t neqd, int32_t e, const int32_t* cols, int64_t m,
                int32_t shift, const double* vals, double mult);

}  // namespace eqstore

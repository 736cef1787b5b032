// Shared pieces of the row server and its derivative families (this folder
// only).
#pragma once
#include <cstdint>

#include "work_span.h"

namespace structures_detail {

// The row being built: values by column (1-based columns) and the column
// list, in areas of `nvals` and `ncols` elements (the order of the matrix
// served unless the caller said more); every write is checked against them
// in checked builds.
struct RowOut {
  double* vals;
  int32_t* cols;
  int32_t ncol;
  int64_t nvals = 0, ncols = 0;
  void add(int64_t c, double v) {
    AIREML_AREA_CHECK(c >= 1 && c <= nvals, "row server values", c - 1, nvals);
    AIREML_AREA_CHECK(ncol < ncols, "row server columns", ncol, ncols);
    vals[c - 1] = v;
    cols[ncol++] = static_cast<int32_t>(c);
  }
  // A column listed without a value.
  void add_column(int64_t c) {
    AIREML_AREA_CHECK(ncol < ncols, "row server columns", ncol, ncols);
    cols[ncol++] = static_cast<int32_t>(c);
  }
};

// Everything a storage form needs to know about one call.
struct RowRequest {
  int64_t n = 0, R = 0, h = 1, nh = 0;
  int32_t n32 = 0;
  int64_t code = 0, aux = 0, pos = 0, P = 0;
  const double* x = nullptr;
  int32_t ivsel = 0, iclass = 0;
  const int32_t* lcainv = nullptr;
  const double* ainv = nullptr;
  const int32_t* llainv = nullptr;
  bool runs = false;     // Toeplitz run list of a known record of type 10
  int64_t L = 0, run_start = 0;
  bool blocked = false;  // blocked coordinate record (dense code 9)
  int64_t T = 0;
};

// Serves a derivative family (codes above 100).  Returns 0 when served, else
// a fault code: 108 has already been stored in ifault, any other code is for
// the caller to store.  `scale` is cleared for the families that end without
// the aux-word scaling; `abs_aux` is set where the aux word is read by its
// magnitude.
int32_t derivative_row(RowOut& out, const RowRequest& q, int32_t& ifault, bool& scale,
                       bool& abs_aux);

// The scaling by aux word A and the variance selector of the request.
void scale_row(RowOut& out, const RowRequest& q, int64_t A);

// Queues the row server's message for a code it does not know.
void undefined_code(int64_t code);

}  // namespace structures_detail

using structures_detail::RowRequest;

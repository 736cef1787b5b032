// Internal views of the sparse equation store shared by the equation routines.
// Nodes, positions and equations count from 1; the pair array holds two
// 32-bit words per node (column, next) laid over the 8-byte workspace.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "services/large_buffer.h"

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

namespace eqstore {

// Adds the products of many records into the store and merges each sparse
// row's additions in one ordered pass, instead of walking the row from its
// header for every record.  A record gives its gathered vector a (ascending
// columns with their values); then each of its columns c adds
// x_c * a_j into element (c, j) for the columns j <= c.  Dense rows are added
// at once; sparse rows are queued and merged by `flush`, which adds every
// element's products in record order onto the value it already holds, so the
// sums are those of one insertion per product.  New nodes are taken at
// LX + 1 only while LX stays within `limit`.
// The queue holds between `least` and `most` vector columns, and as many as
// the rows hold nodes in between, so that a merge, which walks every row it
// touches, costs no more than the products it adds.
class RowBatch {
 private:
  struct Term {  // one column of a record's vector
    int32_t col;
    double val;
  };
  struct Product {
    int32_t row;    // equation c
    int32_t start;  // the record's vector in terms_
    double xc;
  };

 public:
  // The batch's working arrays (up to ~120 MB at a million records).  Kept
  // by a caller over the batches of many passes, they are allocated, grown
  // and first touched once instead of on every pass.
  class Arrays {
    friend class RowBatch;
    // The records' vectors, each closed by a column above every equation.
    HugePageVector<Term> terms_;
    HugePageVector<Product> queue_, sorted_;
    // Per equation: the bucket of its row's products, and for the row being
    // merged the node of each column (0 for a new one) and new values.
    std::vector<int64_t> bucket_, seen_;
    std::unique_ptr<int32_t[]> node_;  // read only where seen_ holds the stamp
    std::unique_ptr<double[]> acc_;
    int64_t stamp_ = 0;  // goes with seen_
    std::vector<int32_t> rows_, fresh_;
    std::vector<int64_t> chain_;
    bool lent_ = false;  // whether a batch holds them
  };

  // With `keep` (not held by another batch) the batch works in its arrays
  // and hands them back, emptied but with their storage, when it ends.
  RowBatch(double* ssp, int32_t* links, int64_t LSSP, int64_t& LX, int32_t neqd,
           int32_t neq, int64_t limit, int64_t least = int64_t(1) << 16,
           int64_t most = int64_t(1) << 21, Arrays* keep = nullptr);
  ~RowBatch();
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;
  // Starts a record: the columns cols[0..n) (ascending, distinct, 1..neq) of
  // its gathered vector with their values a[col - 1].  Flushes first when
  // the queue is full; returns the fault code of that flush (0 if none).
  int32_t record(const int32_t* cols, int64_t n, const double* a);
  // Element (c, j) += xc * a_j of the current record for its columns j <= c.
  void add(int32_t c, double xc);
  // Merges the queued products into their rows.  0, or the fault: 6 when a
  // new node would pass `limit` or memory for the batch cannot be had, 136
  // when a row does not end with its diagonal.  Never throws.
  int32_t flush();

 private:
  int32_t merge_queued();
  int32_t merge_row(int32_t c, const Product* p, int64_t n);

  double* ssp_;
  int32_t* links_;
  int64_t LSSP_;
  int64_t& LX_;
  int32_t neqd_, neq_;
  int64_t limit_, least_, most_;
  int32_t current_ = 0;  // start of the current record's vector
  Arrays own_;    // the arrays the batch works in
  Arrays* keep_;  // whose arrays own_ holds while the batch runs, or null
};

}  // namespace eqstore

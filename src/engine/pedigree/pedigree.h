// What the pedigree folder offers: the engine part of the stand-alone pedigree
// utilities.
#pragma once
#include <cstdint>

// ---- Inverse relationship matrix of a pedigree (relationship_inverse.cpp) ----
//
// Row-linked cell store shared by k7vaig_ and k7vllin_: cell c (1-based) has
// its column at cells[2(c-1)], the number of the next cell of its row at
// cells[2(c-1)+1] (0 ends the row) and its value at values[c-1].  Cells 1 to
// nan are the row heads; a row runs in ascending column order and ends with
// its diagonal.

// Builds the inverse numerator relationship matrix of a pedigree whose rows
// are ordered parents first (genetic groups are rows 1..ngrp), the inbreeding
// coefficients F(0..nan) (F(0) = -1; rows after a fault are not written) and
// the log-determinant of A.
// work1 (inbred-line sums), x and d (both not used: the ancestor pass keeps
// its own rows) are nan doubles each; iwork is 3*nan int32 holding the
// inbred-line pair stack in its thirds (stack1 = iwork, stack2 = iwork + nan,
// the stage of each pair after them) or, without inbred lines, the cursors of
// the cell store's rows in its first two thirds.  ifault is 0 or the row at which the
// routine stopped.
void k7vaig_(int32_t* llainv, double* ainv, const int64_t& lenai, const int32_t& nan,
             int32_t& linv, double& det, const double& pself, const int32_t& mgs,
             const int32_t& ibl, const double& dib, const int32_t& xlink, const int32_t& fmode,
             const int32_t& method, const int32_t* pmat, const int32_t& ngrp,
             const double& grpOffset, const double* fgsx, double* work1, double* inbreeding,
             double* x, double* d, int32_t* iwork, int32_t* stack1, int32_t* stack2,
             const int32_t* sex, const int32_t& debug, int32_t& ifault);

// Adds individual i's Henderson contributions with weight w = 1/d to the store:
// parents p1, p2 (0 unknown) with contributions PR[0], PR[1].  ncell counts the
// cells in use; a cell that would pass lenai is counted but not written, so
// ncell > lenai afterwards tells the caller the store was full.
void k7vllin_(double* values, int32_t* cells, const int64_t& lenai, int64_t& ncell,
              const int32_t& i, const int32_t& p1, const int32_t& p2, const double* PR,
              const double& w, const int32_t& mgs);

// What the prediction and diagnostics folder offers the interface layer and
// the iteration body: hat values, the listing of a term's block of the
// inverse coefficient matrix, and the outlier statistics.
#pragma once
#include <cstdint>

// ---- The inverse coefficient matrix after the fit ---------------------------
// What a complete pass leaves in the engine area (x(1) of the iteration
// body): `values` holds the dense equations 1..neqd of the inverse as a
// packed lower triangle by rows, then the values of the cells of the sparse
// rows (cell c at values[neqd(neqd+1)/2 + c - 1]); `cells` (option slot 17
// words from x(1)) holds one (column, next) pair of 32-bit integers per cell
// from cell 1; the head cell of equation e's row is the second word of pair
// `rowhead` + e (option slot 16).  Row e lies in the cells head(e),
// head(e) - 1, ..., head(e - 1) + 1: its columns increasing from the
// response column, the diagonal last.
struct InverseRows {
  const double* values;
  const int32_t* cells;
  int64_t lssp, rowhead;

  InverseRows(const double* v, const int32_t* c, int32_t neqd, int64_t head)
      : values(v), cells(c), lssp(int64_t(neqd < 1 ? 1 : neqd) * ((neqd < 1 ? 1 : neqd) + 1) / 2),
        rowhead(head) {}
  double dense(int64_t f, int64_t g) const { return values[f * (f - 1) / 2 + g - 1]; }  // g <= f
  int32_t col(int64_t c) const { return cells[2 * (c - 1)]; }
  double val(int64_t c) const { return values[lssp + c - 1]; }
  int64_t head(int64_t e) const { return cells[2 * (rowhead + e - 1) + 1]; }
  // f(column, value) for the cells of sparse row e, columns increasing, up
  // to its diagonal.
  template <class F>
  void walk(int64_t e, F&& f) const {
    const int64_t lo = head(e - 1);
    for (int64_t c = head(e); c > lo && c >= 1; --c) {
      const int32_t j = col(c);
      if (j > e) break;
      f(j, val(c));
    }
  }
};

// ---- Hat values -----------------------------------------------------------
// Both routines read the inverse as InverseRows describes it.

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

// ---- Outlier statistics -------------------------------------------------------
// All three run in the final pass of the iteration body.  The factor of the
// absorbed equations is read as the absorption leaves it (before the AI
// absorption): x the equation store (dense block packed, cell values from
// LSSP + 1), links its (column, next) cells, the row heads from pair
// NCAP - neq + 1, eqtable the equation table, vsoln the reciprocal pivots by
// position.  Statistics that are not formed hold dpmv.

// Records of one trait: column 2 of resid (leading dimension ldres) gets
// R^-1 e, column 3 diag(R^-1 - q R^-1 W C^-1 W' R^-1), for sections whose
// R^-1 is diagonal (an identity or a known diagonal, times the record
// weights at ainv(wpos) when wpos >= 1); rows with a missing response and
// rows of other sections keep dpmv.  Does nothing unless slot50 >= 2 and
// ntrt = 1.
void k7vrie_(const double* yxz, const int32_t* kyxz, const int64_t& lyxz, const double* x,
             const int32_t* links, const int64_t& NCAP, const int32_t& neqd,
             const int64_t& LSSP, const int32_t* eqtable, const int32_t& nsect,
             const int32_t* nrsect, const int32_t& neq, const int32_t& nspat,
             const int32_t* struc, const int32_t& lstruc, const double& dpmv,
             const int64_t& wpos, const double* vsoln, double* resid, const int32_t& nrow,
             const int32_t& ldres, const int32_t& slot50, const double& sigma2,
             const double* gamma, const int32_t& ntrt, const int32_t* keyd,
             const int32_t* lcainv, const double* ainv);

// Random effects, full form: soln(neq + e) := (G^-1 u)_e and
// soln(2 neq + e) := (G^-1 - scale G^-1 C^uu G^-1)_ee for every equation of
// the used random terms (G on the variance scale); fixed equations keep 0.
// ncells bounds the positions one column may touch; when it is not enough,
// or work memory cannot be had, the two out-of-memory messages are queued,
// slot51 := 1 and the terms not done keep dpmv.  Returns at once unless
// slot51 >= 3 and nstruc >= 1.
void k7vgiua_(const int32_t& nfact, const int32_t* nlfact, const int32_t* submds,
              const int32_t& submod, const double* gamma, const int32_t* tyfact, double* soln,
              const int32_t& neq, const int32_t* struc, const int32_t& lstruc,
              const int32_t& nstruc, double* x, const int32_t* links, const int64_t& NCAP,
              const int32_t& neqd, const int64_t& LSSP, const int32_t* eqtable,
              const double* vsoln, const int64_t* strucm, const int64_t* lbri,
              const int32_t* lcainv, const double* ainv, const int32_t* llainv, int32_t& slot51,
              const double& scale, const int64_t& ncells, const double& dpmv, int32_t& ifault);

// Random effects, diagonal form, after the update (scaled-identity terms
// only): vsoln is the diagonal of the inverse on the ratio scale.  Returns
// at once unless slot51 >= 3.
void k7vgiud_(const int32_t& nfact, const int32_t* nlfact, const int32_t* submds,
              const int32_t& submod, const double* gamma, const int32_t* tyfact, double* soln,
              const double* vsoln, const int32_t& neq, const int32_t& slot51,
              const double& scale);
// ---- end of outlier statistics ------------------------------------------------

// What the average-information folder offers the iteration body: the
// working-variate columns and cell pools, the G-side coefficient lists, the
// row store W'R^-1 WV with its scratch file, the per-record accumulation of
// the AI matrix, its absorption through the factored equations, the selected
// inverse of those equations, and the REML scores of the random-term and
// residual parameters.
//
// The absorbed equation store is the one of the equations folder: the dense
// block at x(1..LSSP), the cell values at x(LSSP + c) and the (column, next)
// link pairs in their own array; the row start of absorption position k is
// the next word of link pair rowhead + k.  Columns of a stored sparse row are
// absorption positions above neqd and equation numbers at or below neqd.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "services/large_buffer.h"
#include "services/vocabulary.h"
#include "work_span.h"
#include "workspace_views.h"

// ---- Working-variate columns, cells and coefficient lists -----------------

// One working-variate cell: column (0 empty head, 1..NWV, negative a spilled
// row stub), the next cell of the list (0 ends it) and the value.  Cells
// live in a workspace area that holds integers at other times, hence the
// may_alias type.
struct AIREML_MAY_ALIAS WvCell {
  int32_t column;
  int32_t next;
  double value;
};
static_assert(sizeof(WvCell) == 16, "a working-variate cell is 16 bytes");

// Numbers the working-variate columns of one iteration: wvmap holds ngamma
// pairs (word 1 of pair j the column of position j, word 2 of pair k the
// position owning column k).  May set rgmstr of the designated position to 5.
void k7vwvn_(const int32_t& ngamma, const double* gamma, const int32_t& nfact,
             const int32_t& nsect, const int32_t* nrsect, const int32_t* tgamma,
             int32_t* rgmstr, const double& dpmv, int32_t* wvmap, int32_t& nwv);

// Capacity in cells of the coefficient-list pool laid over the F free link
// words below the stored rows; fault 6 when it is below 3 x lenwk.  Returns 1
// after the fault.
int32_t k7vwvcap_(const int64_t& F, const int32_t& lenwk, int64_t& capacity,
                  int32_t& ifault);

// Ordered insert-or-add of (column, value) into the list at `head`.
void k7vwvs_(WvCell* pool, int32_t& used, int32_t& cursor, const int32_t& capacity,
             const int32_t& head, const int32_t& column, const double& value);

// ---- Working variates of random terms ---------------------------------------

// What the direct products of structured terms read besides the lists: the
// formed structures and their locators, the known matrices, and work areas
// (rowbuf: the largest structure order; work, vscratch: the largest term;
// iscratch, iwork: the row server's column list and cursors).
struct WvProductAreas {
  const double* x = nullptr;
  const int64_t* strucm = nullptr;
  const int64_t* lbri = nullptr;
  const int32_t* rgmstr = nullptr;
  const double* ainv = nullptr;
  const int32_t* llainv = nullptr;
  double* rowbuf = nullptr;
  double* work = nullptr;
  double* vscratch = nullptr;
  int32_t* iscratch = nullptr;
  int32_t* iwork = nullptr;
};

// G-side dispatcher: coefficient lists of every random factor and its
// log-determinant terms added to `loglik`.  Returns 1 after a fault.
int32_t k7vwvg_(WvCell* pool, int32_t& used, const int32_t& capacity, const int32_t* wvmap,
                const int32_t& nwv, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* submds, const int32_t& submod, const double* gamma,
                const int32_t* tyfact, double* soln, const int32_t& neq, const int32_t* struc,
                const int32_t& lstruc, const int32_t& nstruc, double& loglik,
                const int32_t* noeff, const double* sdet, const int32_t* lcainv,
                const WvProductAreas& areas, const int32_t& zeropsi, int32_t& ifault);

// ---- Working variates of direct-product terms -----------------------------

// out := U multiplied along its middle index by the matrix M of `locator`
// (U, out of shape (right, n, left), n = structure[0]); a code-0 locator
// with a class word that is not negative is the scalar at its position.  A
// served diagonal that is exactly 0.0 is taken as `diag`.  Returns 1 after a
// row-server fault.
int32_t k7vwvp_(const double* U, int32_t* cols, const int64_t& right, const int32_t* structure,
                const int64_t& left, double* out, const int64_t* locator,
                const int32_t* structure2, double* rowbuf, const double* x, const int32_t& ivsel,
                const int32_t& iclass, const int32_t* lcainv, const double* ainv,
                const int32_t* llainv, int32_t* iwork, const double& diag, int32_t& ifault);
// Clears the factor rows of an extended factor-analytic index: V viewed as
// (b, a, count), rows a-c+1 .. a of the middle index set to 0.  (Not to be
// confused with k7vwvn_, which numbers the working-variate columns.)
void k7vwvfr_(double* V, const int64_t& b, const int64_t& a, const int64_t& count,
              const int64_t& c);
// Direct forms for diagonal, unstructured, half-order L D L' structures and
// single scaled identities or known matrices: coefficients of consecutive
// columns from firstcolumn copied from work (right, n, left).  halfflag 1:
// a random term's half-order structure (the second half of the index, work
// negated); 2: a residual's (dH times the second half of work, into the
// first half).  Returns 1 on fault 6.
int32_t k7vwvu_(WvCell* pool, const int32_t& W, int32_t& used, const int32_t& capacity,
                const int32_t& firstcolumn, const int64_t& right, const int64_t& n,
                const int64_t& left, double* work, const int32_t& cls, const int32_t* wvmap,
                const int32_t* rgmstr, const double* x, const int64_t& matrixposition,
                double* vscratch, const int32_t& halfflag, int32_t& ifault);
// Per-term driver: the coefficients of every parameter of the d structures
// from s for the block v, into lists W+1 .. W+nlev.  xfapos >= 0 processes
// only the zero-psi extended factor-analytic structure.  With npattern > 0
// the block is a residual block of units of t traits (trait fastest) whose
// inverses come from the missing-trait pattern table (patno: the pattern of
// each unit of the block); vscratch then holds at least nlev doubles and
// iscratch t ints.  `residual`: v are the residuals of a block of records of
// a residual section (a half-order structure's coefficients then go to the
// records, not to their auxiliary partners).  Returns 1 after a fault.
int32_t k7vwvr_(WvCell* pool, const int32_t& W, int32_t& used, const int32_t& capacity,
                const int64_t& nlev, const int32_t& s, const double* v, const int32_t& xfamode,
                const double* gammas, const int32_t* eqtable, const int64_t* lbri,
                const int64_t* strucm, const int32_t* wvmap, const int32_t* rgmstr,
                const int32_t& d, const int32_t* struc, const int32_t& lstruc,
                const int32_t& nstruc, const double* x, double* rowbuf, double* work,
                double* vscratch, int32_t* iscratch, const int32_t& t,
                const int32_t& npattern, const int64_t* patterns, const int32_t* patno,
                const int32_t& xfapos, const int32_t* lcainv,
                const double* ainv, const int32_t* llainv, int32_t* iwork, int32_t& ifault,
                bool residual = false);

// Back-substitution of the equations whose solution the absorption leaves to
// it (the closed zero-psi trait equations of extended factor-analytic terms),
// over the absorbed store (values: the cell values, links: the link pairs,
// rowhead: the row-head offset): each gets its residual, right-hand side less
// the row times every effect, the closed ones taken from soln on entry.
// Returns 1 after the order error.
int32_t k7vwve_(double* soln, const double* values, const int32_t* links, const int32_t& neqd,
                const int32_t& neq, const int64_t& rowhead, const int32_t* eqtable);
// Before the back-substitution: in every term with a zero-psi extended
// factor-analytic structure first or last, the effects of the zero-psi
// traits set to Lambda f from the solved factor effects.
void zero_psi_factor_effects_(double* soln, const int32_t& nfact, const int32_t* nlfact,
                              const int32_t* submds, const int32_t& submod, const int32_t* tyfact,
                              const double* gamma, const int32_t* struc, const int32_t& lstruc);
// The effects of the zero-psi traits set to Lambda f (mode 1: U is c6 x
// (p + k), mode 2: U is (p + k) x c5); A is p x (k + 1), psi first.
void k7vwvf_(const double* A, double* U, const int32_t& mode, const int32_t& k,
             const int32_t& c5, const int32_t& c6, const int32_t& p);
// The effects of the zero-psi traits multiplied by a known matrix A held as
// its inverse (class word gclass < 0): A^-1 Y = B is solved by a symmetric
// elimination of the stored inverse, B gathered from the copy area into prod
// (one right-hand side of n values per zero-psi trait and middle level) and Y
// scattered into soln.  Mode 1: effects (n, nm, nx), known index fastest;
// mode 2: (nx, nm, n), the extended index fastest.  Sparse lower rows (type
// 7) are linked in the `room` cells given, a dense inverse (type 9) copied
// over them; other storage forms return the copy unchanged.  A vanishing
// sparse pivot queues an error and its row is left out.  Returns 1 after
// fault 6 (no room), 109 (a row out of order) or 3123 (order not n).
int32_t k7vwvq_(double* soln, const double* copy, double* prod, const int32_t& mode,
                const int32_t& n, const int32_t& nm, const int32_t& nx, WvCell* cells,
                const int64_t& room, const int32_t& gclass, const int32_t* lcainv,
                const int32_t* llainv, const double* ainv, int32_t* iscratch, double* vscratch,
                const double* psi, const int32_t& p, int32_t& ifault);
// Copies the zero-psi traits' blocks (len values, count times, stride) from
// src to dst.
void k7vwvo_(double* dst, const double* src, const int32_t& len, const int32_t& stride,
             const int32_t& count, const double* psi, const int32_t& p);

// ---- Row store W'R^-1 WV and its scratch file -------------------------------

// Directory of the scratch file; the interface layer sets it from R's session
// temporary directory.  Without it the spill stays off.
void wv_set_scratch_directory(const std::string& dir);
// That directory ("" when none was set).
const std::string& wv_scratch_directory();

// Products of at most this size are not added to a working-variate row.
constexpr double kWvTiny = 1e-15;

struct WvDenseRows;

// The pool and counters of the row store (cells numbered from 1).  With
// `dense` set the rows are held there instead of in the pool's lists.
struct WvStore {
  WvCell* pool = nullptr;
  int64_t used = 0, freehead = 0, freecount = 0, capacity = 0;
  WvDenseRows* dense = nullptr;
  WvCell& cell(int64_t c) const { return pool[c - 1]; }
};

// The rows of a row store as one dense array, row e at e * nwv (by
// equation; by position once the absorption has permuted them; row 0 is
// spare).  An element takes the products that its list cell would take,
// in the same order: the cell's value is its first product and then the
// later ones added in turn, which a zero element given the same products
// reproduces to the bit.  `cell` marks the elements that have a cell in the
// lists and `held` the rows that have any, so the store's `used` goes on
// counting the cells that the lists would hold.
struct WvDenseRows {
  int32_t nwv = 0, nrows = 0;  // rows 0 .. nrows - 1
  // Tens of megabytes at a million equations, had again in every pass: from
  // the blocks the passes keep, not from pages taken afresh each time.
  HugePageVector<double> values;
  std::vector<char> cell, held;
  double* row(int64_t e) { return values.data() + e * nwv; }
  char* cells(int64_t e) { return cell.data() + e * nwv; }
  // Makes rows 0..neq of nwv zeros.  False when they cannot be had.  While
  // the passes of a fit keep their storage (passes_kept), the values take
  // the storage the last pass's rows gave back, so that every pass writes
  // the same pages.
  bool start(int32_t nwv, int32_t neq);
  ~WvDenseRows();
  // Row `to` := row `from`, with its marks.
  void move_row(int32_t to, int32_t from) {
    std::copy_n(row(from), nwv, row(to));
    std::copy_n(cells(from), nwv, cells(to));
    held[to] = held[from];
  }
  // Row e takes coef x w(1..nwv) as k7vwvv_ adds it: each product above
  // kWvTiny in size is added to its element, and took(i) is told of it.
  template <class Took>
  void add_products(int32_t e, double coef, const double* w, Took&& took) {
    if (std::fabs(coef) < kWvTiny) return;
    double* to = row(e);
    for (int32_t i = 0; i < nwv; ++i) {
      const double v = w[i] * coef;
      if (std::fabs(v) <= kWvTiny) continue;
      to[i] += v;
      took(i);
    }
  }
  // add_products where only whether the row took a product is wanted, for
  // the absorption: no branch per product (one passed by leaves its element
  // as it is, selected rather than added to, since which are passed by
  // follows no pattern the processor could predict); the row is marked held
  // when it took any.  The data pass's counting add keeps its branch: with
  // the cell counts beside it, selecting was slower there.
  void add_products_marking_held(int32_t e, double coef, const double* w) {
    if (std::fabs(coef) < kWvTiny) return;
    double* to = row(e);
    bool took = false;
    for (int32_t i = 0; i < nwv; ++i) {
      const double v = w[i] * coef;
      const bool passed = std::fabs(v) <= kWvTiny;
      to[i] = passed ? to[i] : to[i] + v;
      took |= !passed;
    }
    if (took) held[e] = 1;
  }
  // k7vwvv_ on the dense rows, with the cells it would take counted.  A row
  // out of range is the store's failure (a negative free count), as in
  // k7vwvv_.
  void add(WvStore& st, int32_t e, double coef, const double* w) {
    if (std::fabs(coef) < kWvTiny) return;
    if (e < 1 || e >= nrows) {
      st.freecount = -st.capacity;
      return;
    }
    char* has = cells(e);
    add_products(e, coef, w, [&](int32_t i) {
      if (has[i]) return;
      has[i] = 1;
      if (held[e]) ++st.used;  // a cell behind the row's head
      else held[e] = 1;        // the head itself
    });
  }
};

// Whether the rows of nwv columns of equations 1..neq can never spill: the
// store has room for every row in full (a row holds at most nwv cells).
bool wv_rows_never_spill(const WvStore& st, int32_t nwv, int32_t neq);

// At the start of the data pass (the store just laid out): the rows are
// held densely in `rows` (st.dense set) when they can never spill and the
// array can be had.  Every producer then adds into them and the absorption
// reads them; where the lists are wanted after all, wv_lists_from_dense
// makes them.
void wv_hold_rows_densely(WvStore& st, WvDenseRows& rows, int32_t nwv, int32_t neq);

// The lists of the dense rows, as the producers would have left them
// (each row's cells in increasing columns, the chains in cells neq + 2 ..
// used); st.dense is cleared.
void wv_lists_from_dense(WvStore& st, int32_t neq);

// Spill settings of the row store.  unit: 0 off; negative: not yet open;
// positive: open.  The file is created exclusively with a unique name in the
// scratch directory and removed by close() or by the destructor, so it never
// outlives the object that opened it.
struct WvSpill {
  int32_t mode = 0;       // 0 rows by equation, 1 rows by position
  int32_t unit = 0;
  int32_t records = 0;    // records written
  int32_t L = 6800;       // entries per record
  int32_t fill = 0;       // entries in the write buffer
  int32_t inbuf = 0;      // record held by the read buffer (0 none)
  double* wval = nullptr;  // write buffer: L values, L columns
  int32_t* wcol = nullptr;
  double* rval = nullptr;  // read buffer
  int32_t* rcol = nullptr;
  std::FILE* file = nullptr;
  std::string path;
  WvSpill() = default;
  WvSpill(const WvSpill&) = delete;
  WvSpill& operator=(const WvSpill&) = delete;
  ~WvSpill() { close(); }
  bool open();   // creates the file; false when it cannot
  void close();  // closes and removes the file, if any (unit unchanged)
  bool write_record(int32_t r);  // the write buffer as record r (from 1)
  bool read_record(int32_t r);   // record r into the read buffer
};

// Adds the entries of the spilled row of stub `head` into w (column 1 from
// the marker).  False when the record cannot be read.
bool wv_read_spilled_row(WvSpill& sp, const WvCell& head, double* w, int32_t nwv);

// Adds coef x wvs(1..nwv) into row e.  Failure: a negative free count.
void k7vwvv_(WvStore& st, const int32_t& e, const double& coef, const double* wvs,
             const int32_t& nwv, const int32_t& lowest, const int32_t& neq,
             const int32_t* eqtable, WvSpill& sp, const int32_t& trace);

// Makes room for nwv more cells, spilling rows above `lowest` when the spill
// is on.  A negative free count on return: no room.
void k7vwvt_(WvStore& st, const int32_t& nwv, const int32_t& lowest, const int32_t& neq,
             const int32_t* eqtable, WvSpill& sp);

// Debug listing of rows first..last of the row store to a unit: per row, lines
// of up to six (column, value) pairs; empty rows and stubs write nothing.
void k7vwvd_(const WvStore& st, const int32_t& first, const int32_t& last, const int32_t& unit);

// ---- Per-record working variates and AI accumulation ------------------------

// Adds one record's design part to its list in the per-record pool.
void k7vwvz_(WvCell* pool, const int32_t& head, int32_t& cursor, int32_t& used,
             const double* yxz, const int32_t* kyxz, const WvCell* coef,
             const int64_t& position);

// One record under a single residual variance; 1 when the row store is full
// (ifault 6).
int32_t k7vwv1_(double* wv, const double* yxz, const int32_t* kyxz, const WvCell* coef,
                const int64_t& position, const int32_t& nwv, double* ai, WvStore& st,
                double* wvs, const double& scale, WvSpill& sp, const int32_t& lowest,
                const int32_t& neq, const int32_t* eqtable, int32_t& ifault);


// One block of n records of a structured residual section: the general case
// and the diagonal shortcuts (necode <= 0), or, with missing-trait patterns
// (necode > 0), units of ntrt records whose inverse rows come from the
// pattern table (patno: the pattern of each unit of the block).  rec: the
// per-record pool, the head of record r is cell off + r; keyd: 0-based
// design-row starts of the block's records; qrow/qcol: n doubles / n ints
// (a row of R^-1 of the block, residual_row_length); rw: nwv doubles;
// xwork: residual_row_work_length of the section's components; x: the
// structures' area.  The outlier table `resid` (nrow rows, 4 columns) is
// filled when outlier > 3.  Returns 1 after a fault.
int32_t k7vwvx_(const double* yxz, const int32_t* kyxz, const WvCell* rec, const int32_t& off,
                const int32_t& nwv, double* ai, WvStore& st, const int32_t* keyd,
                const int32_t& n, const int32_t& s, const int32_t& nspat, int32_t* struc,
                const int64_t* strucm, const int64_t* lbri, const int32_t& lstruc,
                const double* gamma, double* x, double* rw, WorkSpan<double> qrow,
                WorkSpan<int32_t> qcol, WorkSpan<double> xwork, const double& scale, const int32_t& necode,
                const int32_t& ntrt, const int64_t* patterns, const int32_t* patno,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv, int32_t* icur,
                const int64_t& wpos, const int64_t& recoff, WvSpill& sp, const int32_t& lowest,
                const int32_t& neq, const int32_t* eqtable, double* resid, const int32_t& nrow,
                const int32_t& outlier, const double& dpmv, int32_t& ifault);

// ---- Absorption into the AI matrix and the selected inverse -----------------

// Second pass over the equations of direct-product terms with a half-order
// structure: each coefficient list is added into its own row.  Returns 1 on
// fault 6.
int32_t k7vwvc_(const WvCell* coef, WvStore& st, const int32_t* eqtable, WvSpill& sp,
                const int32_t& nwv, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* submds, const int32_t& submod, const int32_t* tyfact,
                const int32_t& neq, const int32_t* struc, const int32_t& lstruc,
                double* w, const int32_t& neqd, const int32_t& debug, int32_t& ifault,
                const int32_t& unit);

// Extended factor-analytic terms with zero specific variances: for every
// trait i with psi_i = 0.0, lambda_if times the row of (trait i, level j) is
// added into the row of (factor f, level j).  mode 1: the XFA structure is
// the first of the product (its index slowest), 2: the last (fastest).
// lambda: the structure's parameters (p psi, then the loadings of factor f
// at f p + i).  Rows in the scratch file are read back.  Returns 1 when the
// store is full.
int32_t k7vwvb_(WvStore& st, const int32_t& offset, const int32_t& L, const int32_t& mode,
                const int32_t& k, const double* lambda, const int32_t& p, const int32_t& nwv,
                const int32_t& lowest, const int32_t& neq, const int32_t* eqtable, WvSpill& sp);

// Dense AI block: the dense part of the inverse of the equations augmented
// by the working variates, [C, W'R^-1 WV; WV'R^-1 W, WV'R^-1 WV], over the
// dense positions 2..neqd, packed like the dense block (LSSP doubles) with
// the dense block's response column, into target.  Reads the factored dense
// block, the reciprocal pivots, the AI matrix after the absorption and the
// row of each dense position still linked from its head.  work: t(t+1)/2 + t
// doubles, t = nwv + neqd - 1.
void k7vwvk_(double* target, const double* dense, const WvStore& st, const int32_t& nwv,
             const double* ai, double* work, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t* eqtable, const double* vsoln,
             const int32_t& debug, const int32_t& unit);

// Where the dense AI block goes: option slot 3 (positive: requested; set to 0
// when the block is dropped) and the target with its room in doubles.
struct DenseAiBlock {
  int32_t* slot3 = nullptr;
  double* target = nullptr;
  int64_t room = 0;
};

// Absorbs the row store through the factored equations into the AI matrix and
// then replaces the factor by the selected inverse (vsoln in equation order).
// ssp: the dense block, then the cell values; links: the link pairs; rowhead:
// the row-head offset; w: max(nwv, neq) doubles; flags: neq + 1 ints.  With a
// dense AI block requested, it is formed after the last row (dropped, slot 3
// := 0, when the target's room or the store's free end cannot hold it), from
// linked rows: rows held densely (st.dense) are linked for it first.
void k7vwva_(double* ssp, int32_t* links, const int64_t& NCAP, WvStore& st,
             const int32_t& nwv, double* ai, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, int32_t* eqtable, const int64_t& rowhead, double* w,
             int32_t* flags, double* vsoln, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* struc, const int32_t& lstruc, const int32_t* tyfact,
             const double* gamma, WvSpill& sp, const int32_t& nswap,
             const int32_t& debug, int32_t& ifault, const int32_t& unit,
             const DenseAiBlock& block = DenseAiBlock());

// Re-links the sparse part of the inverse by equation and puts the dense block
// in equation order.  Returns 1 on failure.
int32_t k7vwvi_(double* ssp, int32_t* links, const int64_t& NCAP, const int32_t& neqd,
                const int64_t& LSSP, const int32_t& neq, const int32_t* eqtable,
                const int64_t& rowhead, const double* vsoln, const int32_t& nswap,
                int32_t* flags, const int32_t& debug, int32_t& ifault, const int32_t& unit);
// The last k7vwvi_ failed for want of cells (its fault 2020 is one of space).
bool inverse_rows_out_of_room();

// ---- Scores ------------------------------------------------------------------

// Score elements of the parameters of structure s from a packed matrix P.
int32_t k7vsce_(const int32_t& kclass, const int32_t& mult, const int32_t& n,
                const int32_t* wvmap, double* score, const int32_t& s, const int32_t& other,
                const double& scale, const int32_t& first, const int64_t* lbri,
                const int64_t* strucm, const int32_t& mode, const int32_t* struc,
                const int32_t& lstruc, const int32_t& nstruc, const double* x,
                const double* ptrace, int32_t& col, int32_t& p, double* rowval, double* pmat,
                int32_t* rowcol, const int32_t& nainv, const int32_t* lcainv,
                const double* ainv, const int32_t* llainv, int32_t* rowscr,
                const int32_t& debug, int32_t& ifault, const int32_t& unit);

// tr += tr(S G) and out += G S G for a packed S of order n and the matrix G
// of a locator triple.  Returns 1 after a row-server fault.
int32_t k7vscm_(const double* smat, double* mvec, int32_t* rowcol, double* gmat,
                const int32_t& n, const double* x, const int64_t* loc, const int32_t* strucrow,
                double& tr, double* out, const int32_t& nainv, const int32_t* lcainv,
                const double* ainv, const int32_t* llainv, int32_t* rowscr, int32_t& ifault);

// Everything the score routines read of the inverse of the absorbed
// equations and of the structures.
struct ScoreContext {
  double* x = nullptr;        // dense block, then the cell values at x(lssp + c)
  int32_t* cells = nullptr;   // link pairs of the store
  double* acc = nullptr;      // accumulation area (one double per cell, cell 1 first)
  int64_t acc_room = 0;       // doubles of the accumulation area below the stored rows
  int32_t neqd = 0, neq = 0;
  int64_t lssp = 0, rowhead = 0;
  const int32_t* eqtable = nullptr;
  const int32_t* wvmap = nullptr;
  double* score = nullptr;
  const double* gamma = nullptr;
  const int32_t* struc = nullptr;
  int32_t lstruc = 16, nstruc = 0;
  const int64_t* strucm = nullptr;
  const int64_t* lbri = nullptr;
  const double* sx = nullptr;  // formed structures (the row server's x)
  const double* ptrace = nullptr;
  double* prodvec = nullptr;  // lenwk doubles (and at least neq)
  int32_t lenwk = 0;
  double* rowval = nullptr;   // row buffers of the row server
  int32_t* rowcol = nullptr;
  int32_t* rowscr = nullptr;
  double* gwork = nullptr;    // n + n*n doubles of the largest structure order
  int32_t nainv = 0;
  const int32_t* lcainv = nullptr;
  const double* ainv = nullptr;
  const int32_t* llainv = nullptr;
  int32_t debug = 0, unit = 19;
};

// Element (e1, e2) of the inverse of the absorbed equations in equation
// order: the dense block or the stored row of the larger equation (0 off the
// stored pattern; fault 2666 when a lookup runs off the stored rows).
double wv_inverse_element(const ScoreContext& c, int32_t e1, int32_t e2, int32_t& fault);

// Accumulation matrix W (packed, order p r) of a one- or two-structure term
// whose equations are p x q x r, weighted over the middle dimension by the
// identity (code 0), known record -code, or the inverse of structure ws.
int32_t k7vscf_(const ScoreContext& c, int32_t code, int32_t ws, int32_t p, int32_t q, int32_t r,
                int32_t off, double* W, int32_t& ifault);
// Accumulation matrix of structure m (of d from s) in a general direct
// product, and the trace sum of its one parameter p.
int32_t k7vscb_(const ScoreContext& c, int32_t m, int32_t d, int32_t s, int32_t off, double* W,
                int32_t& ifault);
int32_t k7vsca_(const ScoreContext& c, int32_t m, int32_t d, int32_t s, int32_t off, int32_t p,
                int32_t ivsel, double& T, int32_t& ifault);
// Accumulation matrix W (packed, order n) of a structure of order n repeated
// over q levels (equations off+2 ... off+1+q n, the structure's index
// fastest), weighted by the dense rows hrows (q x q, by rows) of the other
// structure's inverse.  The term's block of the inverse is first copied,
// packed, into the accumulation area; when it does not fit the error "G
// Component too big forming SCORE" is queued and fault 3125 set.  Returns 1
// after a fault.
int32_t k7vsch_(const ScoreContext& c, int32_t n, int32_t q, int32_t off, const double* hrows,
                double* W, int32_t& ifault);
// score += 0.5 (g^2 tr(W) - c t_p), g the stored inverse scale of the
// structure's inverse triple.
void k7vsci_(const double* W, const int32_t& c, const int32_t& n, const double* x,
             const int64_t* invtriple, double& score, const double& tp);
// Adds val into the accumulator slot of the stored cell of column col of
// the current row, searching down from pos.
void k7vscc_(double* acc, const int32_t* cells, const int64_t& low, int64_t& pos,
             const int32_t& col, const double& val);

// Scores of the random-term parameters (the part in the inverse).
// Score corrections of an extended factor-analytic term with zero specific
// variances (psi, then the loadings, from the structure's first parameter;
// p traits of n levels, c levels of the other structures; mode 1 XFA
// outermost, 2 innermost): k7vscx_ corrects the trait-factor elements of the
// accumulation matrix W, k7vscy_ rewrites the stored inverse and vsoln for
// the zero-psi equations.  k7vscx_ returns 1 with fault 3015 for another mode.
int32_t k7vscx_(const int32_t& code, const int32_t& mode, const int32_t& c, const int32_t& n,
                const int32_t& off, double* W, double* x, const int32_t& neqd,
                const int64_t& lssp, const int64_t& capacity, const int32_t* struc,
                const int32_t& lstruc, const int32_t* eqtable, const double* psi,
                const int32_t& p, const int32_t& neq, const int32_t* lcainv,
                const int32_t* llainv, const double* ainv, const int64_t& rowhead,
                const int32_t* cells, int32_t& ifault, const int32_t& unit);
// After k7vscx_, before k7vscy_: a closed zero-psi row still holds its
// equation as formed, and its closed columns (its own diagonal among them)
// stand for their traits' loadings times the factor equations: W(f, L)
// loses each such cell times the inverse element of that combination with
// the row's factor-f equation.
void zero_psi_closed_columns_(const int32_t& mode, const int32_t& c, const int32_t& n,
                              const int32_t& off, double* W, double* x, const int32_t& neqd,
                              const int64_t& lssp, const int32_t* eqtable, const double* psi,
                              const int32_t& p, const int32_t& neq, const int64_t& rowhead,
                              const int32_t* cells);
int32_t k7vscy_(const int32_t& mode, const int32_t& c, const int32_t& n, const int32_t& off,
                double* x, const int32_t* cells, const int64_t& rowhead, const int32_t& neqd,
                const int64_t& lssp, const int64_t& capacity, const double* psi,
                const int32_t& p, const int32_t& k, double* vsoln, const int32_t& neq);

void k7vscg_(ScoreContext& c, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* submds, const int32_t& submod, const int32_t* tyfact,
             const double* vsoln, int32_t& ifault);

// Scores of the residual-structure parameters.  keyd: 0-based design-row
// starts of all records.  With missing-trait patterns (necode > 0): units
// of ntrt records, the pattern table (necode entries of five words: code,
// count word, locator triple of the pattern's inverse) and the pattern
// number of every unit; wsum the sum of the record weights (0.0 without),
// optv9 option vector slot 9.  valwork: neq doubles; rowcol of the context
// must hold neq + records ints.
void k7vscr_(ScoreContext& c, const double* yxz, const int32_t* kyxz, const int32_t* keyd,
             const int32_t& nsect, const int32_t* nrsect, const int32_t& nspat,
             const int32_t* rgmstr, const double& dpmv, double* valwork,
             const int64_t& wpos, const int32_t& slot9, double* xwork, int32_t* icur,
             const int32_t& necode, const int32_t& ntrt, const int64_t* patterns,
             const int32_t* patno, const double& wsum, const double& optv9, int32_t& ifault);

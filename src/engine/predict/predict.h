// What the prediction and diagnostics folder offers the interface layer and
// the iteration body: hat values, the listing of a term's block of the
// inverse coefficient matrix, and the outlier statistics.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "services/vocabulary.h"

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
             const int32_t* lcainv, const double* ainv, const int32_t* llainv,
             const int64_t* strucm, const int64_t* lbri);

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

// ---- Prediction design: the row of one cell and the design store -----------
// The row of one prediction cell: ascending equations ccol(1..n) with their
// coefficients cval(1..n), both holding `capacity` entries.  Equations are
// given as offsets from `base`, the last equation before the current model
// term.  An entry that would not fit sets `overflow` and is dropped; the
// design step then abandons the design rather than use a short row.
struct PredictionRow {
  int32_t* ccol;
  double* cval;
  int32_t capacity;
  int32_t n = 0;
  int32_t base = 0;
  bool overflow = false;

  PredictionRow(int32_t* c, double* v, int32_t cap) : ccol(c), cval(v), capacity(cap) {}
  void clear() { n = 0; overflow = false; }
  // Adds c to equation base + k (equal equations add; a zero c is stored).
  void saveval(double c, int32_t k);
  // saveval of c for k = 1 .. m.
  void savevec(double c, int32_t m);
  // saveval of w(i) for i = 1 .. m, skipping zero weights.
  void savewts(const double* w, int32_t m);
  // Smallest position (from 1) whose equation is >= v; n when v is above
  // every entry, 1 for an empty row.
  int32_t whereis(int32_t v) const;
};

// The prediction design store: cells of 16 bytes {int32 value index, int32
// next cell, double coefficient} over the words of `store` (cell c in words
// 2c-1 and 2c), cells 1..neq the heads of one list per equation, further
// cells taken from neq + 1.  `lenpd` counts the cells in use, `mxlenpd` is
// the capacity; eqwk(e) (1-based) keeps the last cell touched in e's list.
struct DesignStore {
  double* store;
  int32_t* eqwk;
  int32_t& lenpd;
  int32_t mxlenpd;

  int32_t value(int64_t c) const;
  int32_t next(int64_t c) const;
  double coef(int64_t c) const;
  void set(int64_t c, int32_t value, int32_t next, double coef);
  // Empties the lists of equations 1..neq (lenpd := neq, eqwk(e) := e);
  // false when the store cannot hold the heads.
  bool reset(int32_t neq);
  // Adds c for value v to equation e's list, keeping the list in ascending
  // value order.  False, with nothing written, when a new cell is needed and
  // the store is full.
  bool savecol(double c, int32_t e, int32_t v);
};
// ---- end of prediction design -------------------------------------------------

// ---- Cell odometer and PRESENT weights --------------------------------------
// Copies the current levels' values of statement ip's stepped table factors
// from src (pvals, 1-based positions of npfact slot 2) into row (0-based
// positions of block-0 slot 2), sets cell to the classify cell number of
// those values and advances the levels (npfact slot 6).  mode 0 steps as an
// odometer, f > 0 makes the followers take driver f's level, -1 advances all
// stepped factors together.  last = -1 when every stepped factor wrapped.
// Returns 1 when a classify factor has no complete level (or a follower is
// shorter than its driver), else 0.  The request's positions are assumed
// checked against src and row.
int32_t k7vprm_(const int32_t& ip, int32_t& last, int32_t& cell, const double* src,
                int32_t* npfact, const int32_t& mode, double* row, const int32_t& nfinmd);
// Count stored for key in a sparse table of n (index, count) pairs in
// ascending index order; 0 when absent.
void prnumber_(int32_t& value, const int32_t* table, const int32_t& n, const int32_t& key);
// Weight 1/(a b) of a PRESENT cell from the group tables A and B (dense when
// the first entry's second integer is -111, else sparse) at indexes counted
// from 0; 0 when either count is empty.  nB = 1 takes b = 1.
void getprwt_(double& weight, const int32_t* tableA, const int32_t& nA, const int32_t& indexA,
              const int32_t* tableB, const int32_t& nB, const int32_t& indexB);

// ---- PRESENT count tables -----------------------------------------------------
// A sorted list of (index, count) pairs of int32 (entry i at list[2i-2],
// list[2i-1]), index from 1 ascending; an entry of index 0 is a gap (only
// between entries).  n positions in use (gaps included), g gaps, cap the
// capacity in entries; the entry behind position n holds (0, 0).  n = cap
// makes it a dense table: entry k holds the count of cell k in its first
// integer.  Adds inc to the count of key; returns 1, adding nothing, when a
// new entry does not fit (positions 1 .. cap - 1 may hold entries), else 0.
// aux is not read.
int32_t k7vprds_(int32_t* list, const int32_t* aux, int32_t& n, const int32_t& key,
                 const int32_t& inc, const int32_t& cap, int32_t& g);
// Removes the gaps of a sorted list; n becomes the number of entries, g 0.
void k7vprdt_(int32_t* list, int32_t& n, int32_t& g);
// Group indexes (from 0) of global PRESENT cell `cell` (from 1) over
// `count` factor descriptors of five int32 (levels first, the statement's
// averaging code fifth; the last descriptor the fastest digit): ia over the
// codes -100 .. -1, ib over -101 and below.
void k7vprdp_(const int32_t* descriptors, const int32_t& count, const int32_t& cell, int32_t& ia,
              int32_t& ib);
// Reorders the weights w over the combinations of k factors from the user's
// factor order (order(i) the descriptor of the i-th factor listed, the last
// listed varying fastest) to descriptor order (the last descriptor fastest);
// levels by descriptor; digits (k) and wcopy (the product of the levels) are
// work areas.
void k7vprdtr_(const int32_t& k, const int32_t* order, const int32_t* levels, int32_t* digits,
               double* w, double* wcopy);
// ---- end of PRESENT count tables ------------------------------------------------
// ---- end of cell odometer -----------------------------------------------------

// ---- Standard errors of differences -------------------------------------------
// Table of N = q n predicted values c0 + 1 .. c0 + N: PCODE entry k (two
// integers) gives the offset o(k) of its row in the packed variances (V(k, l)
// at variances[o(k) + l - 1]) and its table code (positive when estimable).
// option 1 or 3 appends the variance matrix, 2 or 3 the SED matrix (lower
// triangle by rows without the diagonal) to vpvmat from `position`, which is
// advanced; a block that does not fit in lenvpv values is not written, nor
// anything after it, and the result is then 1 (else 0).  avsed points at the
// statement's block of ten: slots 2..4 (and with q > 1 slots 5..10) receive
// minimum, mean and maximum SED of the groups with pairs.
int32_t k7vsed_(const double* values, const double* variances, const int32_t* pcode,
                const int32_t& c0, const int32_t& q, const int32_t& n, const int32_t& option,
                double* vpvmat, int64_t& position, const int64_t& lenvpv, double* avsed);
// ---- end of standard errors of differences -------------------------------------

// ---- Model terms at a prediction point ----------------------------------------
// What the term walk reads of the model: the terms in equation order
// (neword, nfactp of them) with their equations (flevel), columns (nlev), the
// four words of each model factor (inter), constants (faconst), submodels
// and random-term words at the term's position (submds, tyfact), the data
// columns' minimum, mean, maximum and count (summry), the names (facnam,
// blank-padded to facnam_len) and the missing-value code.
struct PredictionModel {
  int32_t nfactp = 0, nfact = 0, ntrt = 1, submod = 0, lbin = 0, neq = 0;
  const int32_t* neword = nullptr;
  const int32_t* flevel = nullptr;
  const int32_t* nlev = nullptr;
  const int32_t* inter = nullptr;
  const double* faconst = nullptr;
  const int32_t* submds = nullptr;
  const int32_t* tyfact = nullptr;
  const double* summry = nullptr;
  const char* facnam = nullptr;
  int32_t facnam_len = 0;
  double dpmv = -1e-37;
  // Value tables of the table terms (design points and their columns): the
  // workspace they lie in (1-based positions 1 .. ltables) and the triples
  // (start, end of the points, point map) of the nkey tables.
  const double* tables = nullptr;
  int64_t ltables = 0;
  const int32_t* kzbkey = nullptr;
  int32_t nkey = 0;
  // Per model factor: the data column of the second coordinate of a
  // covariate used as a factor over a pair of coordinates, 0 for any other
  // term (null: none).
  const int32_t* coord2 = nullptr;
  // The packed marker store read by marker covariates (null: none).
  const int32_t* markers = nullptr;
  // The same workspace as 32-bit integers (2 ltables of them): the level
  // maps of integer tables.
  const int32_t* itables = nullptr;
};

// Name of model factor g with its trailing blanks taken off, at most
// max_width characters ("" when the model has no names or no factor g).
std::string model_factor_name(const PredictionModel& m, int32_t g, int32_t max_width = INT32_MAX);

// The statement being evaluated: its factor records (npfact from record
// ip * nfinmd + 1), the values (pvals, 1-based positions), the term codes
// (termlist(j) for the j-th term in equation order, or null), nptabl slot 13,
// whether term entries are scaled by the weight sums of the factors a term
// does not involve (wsums, one per table factor), and the table factor at
// each position of the prediction point (mdet, 0 none).
struct PredictionStatement {
  const int32_t* npfact = nullptr;
  int32_t ip = 0, nfinmd = 0;
  const double* pvals = nullptr;
  const int32_t* termlist = nullptr;
  bool random_rule = false, scale_weights = false;
  const double* wsums = nullptr;
  const int32_t* mdet = nullptr;
  // Per table factor of an ASSOCIATE list averaged in the cell: its weights
  // (one per level), else null.
  const double* const* assoc = nullptr;
  // Per table factor (from 1): its entry in the ASSOCIATE list (from 1, 0
  // none) and the entry's group; the level of the earlier entry `outer` in
  // which level `level` of the later entry `inner` is nested (table factors;
  // 0 when the data give none).
  const int32_t* assoc_entry = nullptr;
  const int32_t* assoc_group = nullptr;
  std::function<int32_t(int32_t inner, int32_t level, int32_t outer)> assoc_outer;
  // For a crossed entry `inner` (an entry of fewer levels than the one
  // before it, standing for the two crossed) at its level `level`, paired
  // with level `outer_level` of an earlier entry `outer`: the cell's weight
  // of the pair; -1 when `inner` is no crossed entry (null: none).
  std::function<double(int32_t inner, int32_t level, int32_t outer, int32_t outer_level)> assoc_crossed;
  // The crossed entry's table factor (0 none), its own level count, and
  // whether its partner lies in the first group while it begins the second
  // (a term may then pair it with the first group's entries).
  int32_t crossed_factor = 0, crossed_levels = 0;
  bool crossed_links_groups = false;
  // The current value index and the first at which a term averaging two
  // nested factors was reported in the statement (0 none).
  int32_t value = 0;
  int32_t* nested_warned = nullptr;
};

// Outcome of one prediction row.
struct PredictionTerms {
  int32_t code = 0;        // prediction fault code (6, 7, 8), 0 none
  int32_t invalid = 0;     // transformed values that were out of range (set to 0)
  int32_t unbuilt = 0;     // term code this version cannot evaluate at a point, 0 none
  int32_t unbuilt_term = 0;  // its model factor
  bool refused = false;      // a term (or term record) this version cannot evaluate at a point
  // Why: a rule no prediction point can serve (a level taken from the record
  // number), or a term record
  // that the design rows could not have coded (a value table that does not
  // match the term, no rule for its data columns, a broken chain).
  enum Refusal { kNoRule, kRecordLevels, kTable, kColumns, kChain };
  Refusal why = kNoRule;
};

// Adds the row of the model at prediction point dvec (positions 0 .. lbin:
// the trait level, then the data columns; dpmv marks a variable averaged
// over) to `row`, term by term in equation order.  Returns false when a term
// stops the statement (code 7 or 8 or a term this version cannot evaluate).
bool prdrow_(const PredictionModel& model, const PredictionStatement& st, const double* dvec,
             PredictionRow& row, PredictionTerms& out);
// ---- end of model terms at a prediction point -----------------------------------

// ---- The prediction design --------------------------------------------------
// Everything the design step reads and writes, grouped: the design rows, the
// model, the areas of the prediction workspace and the request (its vectors
// are the fit's own copies).  Outputs are the members marked so.
struct PrdDesign {
  // Design rows: row i starts at the 0-based offset keyd[i] of yxz/kyz.
  const int32_t* keyd = nullptr;
  const double* yxz = nullptr;
  const int32_t* kyz = nullptr;
  int32_t nrow = 0;
  int64_t lyxz = 0;
  PredictionModel model;
  // Prediction workspace areas and work vectors (neq, 4 neq, lbin + 1, 2 neq).
  double* store = nullptr;  // design store, mxlenpd cells
  int32_t* pcode = nullptr;  // lenpc entries of two integers
  int32_t lenpc = 0;
  double *dsum = nullptr, *cval = nullptr, *sedsum = nullptr, *refsum = nullptr;
  int32_t *isum = nullptr, *ccol = nullptr, *mdet = nullptr, *eqwk = nullptr;
  int32_t* preswk = nullptr;  // the PRESENT workspace: lpreswk entries of two int32
  int32_t lpreswk = 0;
  int32_t mxlenpd = 0;
  // Request.
  int32_t npred = 0, nfinmd = 0, lnpvec = 0, lpwts = 0;
  int32_t *npfact = nullptr, *nptabl = nullptr;
  const int32_t* ivals = nullptr;
  int32_t livals = 0;
  double* pvals = nullptr;
  double* dvec = nullptr;  // the prediction point, lbin + 1 values
  int32_t debug = 0, dvmdlu = 0;
  // Outputs.
  int32_t npvals = 0, lenpd = 0, lenprc = 0, klassoc = 1, pspace = 0;
  int32_t nerrms = 0;
  int32_t* errmsg = nullptr;  // errcap codes
  int32_t errcap = 100;
  int32_t unbuilt = 0;       // a request this version cannot serve (see unbuilt_text)
  char unbuilt_text[320] = {0};
};

// Forms the prediction design of every statement: per statement its values'
// code-table entries and, per equation, the coefficients of every value.
// Returns 1 when the design is abandoned as a whole, else 0; statuses go to
// nptabl slot 16, fault codes to errmsg.
int32_t k7vprd_(PrdDesign& d);
// Entry of the fit driver: the design, with ifault = 1 when it was abandoned.
int32_t k7vprdw_(PrdDesign& d, int32_t& ifault);
// Lists equations first .. last of the design store on `unit`.
void k7vpvd_(const double* store, const int32_t& first, const int32_t& last, const int32_t& unit);
// ---- end of the prediction design ------------------------------------------------

// ---- Prediction vectors in the equations -------------------------------------
// Five counters the iteration body clears; nothing counts into them.
extern "C" {
extern int32_t comcount_[5];
}
// Carries the prediction vectors through the absorbed equations: predicted
// values into prdval(1..npvals) and packed variances (scale of C^-1) into
// prdvar(1..lenprc); pcode word 1 gets each value's row offset, word 2 turns
// negative for a value found aliased.  Does nothing unless prdval(1) holds
// the pending mark -1.23e23.  Fault 6 when the store runs out or does not
// agree with npvals.  ssp: dense block packed by position, sparse cell
// values from ssp(LSSP + 1); links: (column, next) cells; rowhead: the row
// heads from pair rowhead + 1; eqtable: the equation table; vsoln: the
// reciprocal pivots by position.
void k7vpra_(const double* ssp, const int32_t* links, double* prddes, int32_t& lenpd,
             const int32_t& mxlenpd, const int32_t& npvals, int32_t* pcode, double* prdval,
             double* prdvar, const int32_t& lenprc, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t* eqtable, const int64_t& rowhead,
             const double* vsoln, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* struc, const int32_t& lstruc, const int32_t* tyfact,
             const double* gamma, const int32_t& trace, int32_t& ifault, const int32_t& unit);
// One extended factor-analytic term of n rows (p variables, then k factors)
// by o levels of the other dimension, its first equation e0 + 1: every
// coefficient on a variable whose specific variance (params(j)) is exactly 0
// is added, times the loading lambda_jl (params(p + (l-1)p + j)), to the
// equation of factor l at the same level, and set to 0.  mode 1: the XFA
// rows vary slowest, (dim5, dim6) = (n, o); mode 2: fastest, (o, n).  Returns
// 1, with the store partly rewritten, when it runs out of cells, else 0.
int32_t k7vprb_(double* store, int32_t& lenpd, const int32_t& mxlenpd, const int32_t& e0,
                const int32_t& dim5, const int32_t& dim6, const int32_t& mode, const int32_t& k,
                const double* params, const int32_t& p);
// The pending mark of prdval(1), and the mark a failed carry leaves there.
constexpr double kPredictionPending = -1.23e23;
constexpr double kPredictionFailed = -1.24e23;
// ---- end of prediction vectors --------------------------------------------------

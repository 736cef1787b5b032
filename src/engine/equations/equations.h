// What the equations folder offers the rest of the engine: the sparse equation
// store and its primitives, forming the mixed-model equations, adding the
// inverse variance matrices, ordering them, and absorbing them.
//
// The store is one area of 8-byte words: the packed dense block of the first
// neqd equations (LSSP words), then NCAP node values, then NCAP (column, next)
// pairs of 32-bit words.  "values" below is the node value array (node k at
// values[k-1]) and "links" the pair array (node k's pair at links[2k-2..2k-1]).
// Node counts and positions into the store are 64-bit; a store holds fewer
// than 2^31 nodes, since columns, links and row starts are 32-bit words.
#pragma once
#include <cstdint>
#include <vector>

#include "services/large_buffer.h"
#include "services/vocabulary.h"
#include "work_span.h"

// ---- Equation store -------------------------------------------------------

// Append (column, value) as node LX+1 behind node `last`.
void k7vlld_(double* values, int32_t* links, int64_t& LX, const int64_t& last,
             const int32_t& column, const double& value);

// Ordered insert-or-add from node `cursor`; 1 when the row ends first.
int32_t k7vlli_(double* values, int32_t* links, int64_t& LX, int64_t& cursor,
                const int32_t& column, const double& value);

// Adds mult times a stretch of the pivot-row stack (offsets last..0, ascending
// columns) into the row reached from `cursor`, with fill-in; cursor -99 when
// the target row ends too early.
void k7vllrs_(double* values, int32_t* links, int32_t& count, int32_t& cursor,
              const double* srcval, const int32_t* srcpair, const double& mult,
              const int32_t& last);

// The same update taking each displaced node from the free-node descriptor
// (base and count of a first run of free nodes, the same of a second run): the
// node is base1 + count1, and count1 falls by 1.  Cursor -98 when no free node
// is left.  Nothing calls it.
void k7vllrt_(double* values, int32_t* links, int32_t* freedesc, int32_t& cursor,
              const double* srcval, const int32_t* srcpair, const double& mult,
              const int32_t& last);

// Position in the area of the diagonal of equation e (0 for an empty row).
int64_t k7vxii_(const int32_t& e, const int32_t* links, const int64_t& LX,
                const int32_t& neqd, const int64_t& LSSP);

// Element (e, j) of a stacked row, walking down from `cursor`.
double k7vxij_(const double* values, const int32_t* pairs, int64_t& cursor,
               const int32_t& j, int32_t& fault);

// Pushes the row at position e onto the pivot-row stack; returns its pivot.
double k7vxil_(double* values, int32_t* links, int64_t& LX, int64_t& TOP,
               const int32_t& neqd, const int32_t& neq, int32_t& start,
               const int32_t& e, const int32_t& debug, int32_t& fault,
               const int32_t& unit);

// Compacts the node store; 1 when the top node cannot be brought below limit.
int32_t k7vllp_(double* values, int32_t* links, int64_t& LX, const int32_t& neqd,
                const int32_t& neq, const int64_t& limit, const int32_t& debug,
                const int32_t& unit);

// Moves the equation at position `from`, whose row has just been pushed, to
// position `to` (neqd < to < from): positions to..from-1 move up by one.
void k7vxmp_(double* values, int32_t* links, int64_t& LX, int64_t& TOP,
             const int32_t& neqd, const int32_t& start, const int32_t& from,
             const int32_t& to, const int64_t& NCAP, int32_t* eqtable, double* tolvec,
             const int32_t& debug, int32_t& fault, const int32_t& unit);

// Builds the equation table: per equation (term, position order).
void k7vmor_(const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int32_t& neq, const int32_t* tyfact, const int32_t& sixth);

// Whether a store of NCAP nodes can hold the header nodes, the per-equation
// tables at its top and the scratch of the absorption for neq equations.
bool equation_store_fits(int64_t NCAP, int32_t neq, int32_t neqd);

// ---- Forming --------------------------------------------------------------

// Sparse equations from which the per-record passes visit a section's
// records in the order of record_visit_order.
constexpr int64_t kOrderedRecordsFrom = int64_t(1) << 15;

// The order in which the per-record passes over a section of independent
// records visit them: grouped by the rarest sparse equation of each record
// (the equation of the term with the most levels, as a rule), in ascending
// order of that equation, and in their own order within a group, so that
// consecutive records add into the same rows.  On a store of fewer than
// kOrderedRecordsFrom sparse equations the rows stay in cache whatever the
// order: then the records' own order, and false.  keyd: the records'
// 0-based design-row offsets into kyxz (lyxz words).
struct RecordVisit {
  std::vector<int32_t> record;  // record numbers 1..N in the order of the visit
  std::vector<int32_t> offset;  // the design-row offset (keyd) of each
};
bool record_visit_order(const int32_t* kyxz, int64_t lyxz, const int32_t* keyd, int32_t N,
                        int32_t neqd, int32_t neq, RecordVisit& visit);

// The visit order of record_visit_order for the passes of one fit: while a
// RecordVisitScope is open the order of each argument set is computed once
// and kept (the design rows do not change between the passes of a fit), and
// the kept one is returned; otherwise, or when it cannot be kept, the order
// is computed into `scratch`, which is returned.
const RecordVisit& kept_record_visit_order(const int32_t* kyxz, int64_t lyxz,
                                           const int32_t* keyd, int32_t N, int32_t neqd,
                                           int32_t neq, RecordVisit& scratch);
// Opened around the passes of one fit, over which the design rows (kyxz,
// keyd) stay as they are, at the same addresses, and are never built anew
// there with other equations; the forming also keeps its batch arrays in it.
// The kept orders, arrays and formed rows go when the outermost scope ends.
struct RecordVisitScope {
  RecordVisitScope();
  ~RecordVisitScope();
  RecordVisitScope(const RecordVisitScope&) = delete;
  RecordVisitScope& operator=(const RecordVisitScope&) = delete;
};
// Within the scope, a section of independent records (a scaled identity or
// a known diagonal) formed from exactly what the pass before formed it from
// takes the store as that pass left it.  The number of formings done so
// since the library was loaded.
int64_t formed_rows_taken();

// The design rows as a pass in visit order reads them.  When the visit
// jumps about the design, a kept visit (kept_record_visit_order within a
// RecordVisitScope) holds a copy of its rows laid out in visit order, so
// that the pass reads them in sequence instead of one scattered row per
// record: then (yxz, kyxz, lyxz) are the copy's and offset[k] is where the
// k-th visited row starts in it.  Otherwise they are the caller's arrays and
// the visit's offsets.  Each row of the copy holds the entries that any
// reader of the design row reads there, closed by the entry that closes it
// there.  The copy's values are compared with yxz on every call and taken
// again when they differ, so a pass always reads the current values.
struct VisitRows {
  const double* yxz;
  const int32_t* kyxz;
  int64_t lyxz;
  const int32_t* offset;
  bool gathered;  // whether the rows are the copy
};
// With `make` false a copy not made yet is not made for this call (a pass
// that runs once reads the design as cheaply as it would fill a copy).
VisitRows visit_rows(const RecordVisit& visit, const double* yxz, const int32_t* kyxz,
                     int64_t lyxz, bool make = true);

// Asks for what a pass in that order reads of the record 16 places after
// the k-th: the first words of its design row when the rows are scattered
// and, when `out` is given, its element of out (record r at out[r - 1]),
// which the pass writes.  Only a hint: nothing is read or written here.
// Always inlined: as a call, which the compiler finds free of effects, it
// would be dropped with its hints.
#if defined(__GNUC__)
__attribute__((always_inline)) inline void prefetch_records(const RecordVisit& visit,
                                                            const VisitRows& rows,
                                                            std::size_t k,
                                                            double* out = nullptr) {
  const std::size_t ahead = k + 16;
  if (ahead >= visit.offset.size()) return;
  if (!rows.gathered) {
    const int64_t o = rows.offset[ahead];
    if (o >= 0 && o + 8 < rows.lyxz) {
      __builtin_prefetch(rows.kyxz + o);
      __builtin_prefetch(rows.yxz + o);
      __builtin_prefetch(rows.yxz + o + 8);
    }
  }
  if (out != nullptr) __builtin_prefetch(out + visit.record.data()[ahead] - 1, 1);
}
#else
inline void prefetch_records(const RecordVisit&, const VisitRows&, std::size_t,
                             double* = nullptr) {}
#endif

// Adds one residual section's W'R^-1 W into the store.  Arguments:
//  1 yxz, 2 kyxz (design values and equation numbers), 3 lyxz (their length),
//  4 ssp (the area), 5/6 links, 7 NCAP, 8 LX, 9 neqd, 10 LSSP,
//  11 keyd (0-based row offsets of the section's records),
//  12 flags (exclusion flag of equation c at flags[2c-1]), 13 N records,
//  14 s first structure, 15 neq, 16 ncomp, 17 struc, 18 the missing-trait
//  pattern table (entry e at words 5(e-1)..5e-1, locator in its last three),
//  19 lstruc,
//  20 strucm, 21 gamma, 22 dpmv, 23 a (neq doubles), 24 rowval (N doubles
//  followed by residual_row_work_length of the section's components), 25 list (neq+1 ints),
//  26 marks (neq+1 ints), 27 logdet accumulator, 28 per-structure logdets,
//  29 sigma2, 30 ntrt, 31 necode, 32 lbri, 33 x (formed structures),
//  34 rowcol (N ints), 35 records left out, 36 the pattern number of each
//  unit of the section, 37 lcainv, 38 ainv,
//  39 llainv, 40 wpos, 41 woff, 42 icur (the row server's cursors: as many
//  ints as the largest known order), 43 augment flag,
//  44 augmented packed matrix, 45 its order, 46 offset, 47 debug, 48 ifault,
//  49 unit.
void k7vxxs_(const double* yxz, const int32_t* kyxz, const int64_t& lyxz,
             double* ssp, int32_t* links, int32_t* links2, const int64_t& NCAP,
             int64_t& LX, const int32_t& neqd, const int64_t& LSSP,
             const int32_t* keyd, const int32_t* flags, const int32_t& N,
             const int32_t& s, const int32_t& neq, const int32_t& ncomp,
             const int32_t* struc, const int64_t* patterns, const int32_t& lstruc,
             const int64_t* strucm, const double* gamma, const double& dpmv,
             double* a, WorkSpan<double> rowval, int32_t* list, int32_t* marks,
             double& logdet, const double* strlogdet, const double& sigma2,
             const int32_t& ntrt, const int32_t& necode, const int64_t* lbri,
             double* x, WorkSpan<int32_t> rowcol, int32_t& leftout, const int32_t* patno,
             const int32_t* lcainv, const double* ainv, const int32_t* llainv,
             const int64_t& wpos, const int64_t& woff, int32_t* icur,
             const int32_t& augment, double* aug, const int32_t& augorder,
             const int32_t& offset, const int32_t& debug, int32_t& ifault,
             const int32_t& unit);

// Whether k7vxxs_ forms a section record by record, each record's row times
// its weight: a univariate section (mvswitch, its argument 31, at most 0)
// of one component (ncomp) that is a scaled identity or a known diagonal,
// `first` its structure's number.  Such a section reads nothing of rowval,
// rowcol and icur, which the callers may then pass short.
bool section_formed_by_records(const int32_t* struc, int32_t lstruc, int32_t first,
                               int32_t ncomp, int32_t mvswitch, const int32_t* lcainv);

// Row `record` of R^-1 for a structured section of ncomp components starting
// at the record `struc`: columns in rowcol(1..count), values by column in
// rowval.  `work` holds the rows of the components before the last
// (residual_row_work_length).  With wpos > 0 each value (r, r') is
// multiplied by the records' root weights at x(wpos + woff + r) and
// x(wpos + woff + r').  Areas shorter than the row needs are the workspace
// fault 6, before anything is written.  1 on a fault.
int32_t k7vxxr_(const int32_t& record, const int32_t& ncomp, const int32_t* struc,
                const int32_t& lstruc, WorkSpan<double> rowval, WorkSpan<int32_t> rowcol,
                int32_t& count, const int32_t& eighth, WorkSpan<double> work, double* x,
                const double& scale, const int32_t& dcomp, const int32_t& dparam,
                const int64_t* strucm, const int64_t* lbri, const int64_t& wpos,
                const int64_t& woff, const int32_t* lcainv, const double* ainv,
                const int32_t* llainv, int32_t* icur, int32_t& ifault);

// What k7vxxr_ writes, for the ncomp components from `struc` (stride
// lstruc), each component emitting rows of its order (row_server_room):
// - residual_row_length: values by column and columns of a row of R^-1,
//   the product of the orders;
// - residual_row_work_length: doubles of `work`, the values and the 32-bit
//   columns (two to a double) of the widest component before the last.
int64_t residual_row_length(const int32_t* struc, int32_t lstruc, int32_t ncomp);
int64_t residual_row_work_length(const int32_t* struc, int32_t lstruc, int32_t ncomp);
// The same work length for a component of order n, and the largest over
// every structure of a model (whatever its class and whether or not it has
// parameters): the work area of a caller that serves any section or term.
int64_t residual_row_work_length(int64_t n);
int64_t largest_structure_order(const int32_t* struc, int32_t lstruc, int32_t nstruc);

// Records of weight 0 in structured residual sections (removed_records.cpp):
// such a record is left out of the fit as if it were not in the data.  The
// tables are built once per iteration, after the structures are formed;
// k7vxxr_ serves, for the records of a unit that has left-out records, the
// rows of R(A,A)^-1 (zero for the left-out records) and of its derivative
// products in place of those of R^-1.  They are formed from the rows of R^-1
// as a correction of rank |Z| (the left-out records of the unit), so that a
// sparse R^-1 stays sparse outside the neighbours of Z.
namespace removed_records {

// What the row server needs to serve the rows of one section.
struct RowSource {
  const int32_t* struc;  // the section's first structure (stride lstruc)
  int32_t lstruc, ncomp;
  double* x;
  const int64_t* strucm;  // the locators of the section's first structure
  const int64_t* lbri;
  const int32_t* lcainv;
  const double* ainv;
  const int32_t* llainv;
  int64_t cursors;  // the row server's cursors (ints)
};

// The sections, their structures and the records' root weights (root of
// design row g, from 1, at roots[g - 1]; 0 for a record of weight 0).
struct Layout {
  int32_t nsect = 0;
  const int32_t* nrsect = nullptr;
  const int32_t* struc = nullptr;
  int32_t lstruc = 0, nspat = 0, general_from = 0;
  const double* roots = nullptr;
  const double* gamma = nullptr;
  int64_t words = 0;  // free words of the workspace: the bound of the tables
};

// One pattern of left-out positions Z within a unit (positions from 0), at
// scale 1, with Q the unit's block of R^-1: rows of |Z| x t by rows.
struct Pattern {
  int64_t units = 0;  // units of the section with this pattern
  std::vector<int32_t> out;
  std::vector<char> is_out;  // per position of the unit
  std::vector<double> QZ;    // Q(Z,.)
  std::vector<double> B;     // M Q(Z,.), M = Q(Z,Z)^-1
  std::vector<double> M;     // |Z| x |Z|
  std::vector<double> A;     // R(A,A)^-1 in place (t x t by columns), formed on request
  double logdet = 0.0;       // log|Q(Z,Z)|
};

// For one parameter with derivative rows D = Q dR Q: per pattern D(Z,.)
// and D(Z,Z) B, and the sum over the units of tr(P dR) - tr(Q dR).
struct Derivative {
  int32_t comp = 0, param = 0;
  std::vector<std::vector<double>> DZ, W;
  double trace = 0.0;
};

struct Section {
  int32_t number = 0;
  int64_t row0 = 0, rows = 0;  // design rows before the section, and its rows
  int32_t t = 0;               // records per unit
  int32_t first = 0, ncomp = 0;
  int64_t cursors = 64;
  RowSource rs{};                     // the rows of the section's first unit
  std::vector<int32_t> unit_pattern;  // per unit: its pattern (from 1), or 0
  std::vector<Pattern> patterns;
  std::vector<Derivative> derivs;
  int64_t removed = 0;  // records left out
  double logdet = 0.0;  // to add to the log-determinant of R (with the scale)
};

void reset();
// Builds the tables of the sections from general_from on that have records
// of weight 0.  1 on a fault: 2111 with refusal() naming what is not
// available (tables beyond the workspace among them), or a fault of the
// row server.
int32_t build(const Layout& in, const RowSource& rs, int32_t& ifault);
const char* refusal();
bool any();
// The tables of the section whose first design row is first_row (from 1).
const Section* section_at(int64_t first_row);
// D(Z,.), D(Z,Z) B and the trace correction for component dcomp's
// parameter dparam.
int32_t derivative(const Section& sec, const RowSource& rs, int32_t dcomp, int32_t dparam,
                   const Derivative*& out, int32_t& ifault);
// R(A,A)^-1 of pattern p (from 1) as a dense t x t matrix by columns, zero
// in the left-out rows and columns (for the reductions of an I x T
// section, whose order t the caller has bounded); 1 on a fault.
int32_t kept_inverse(const Section& sec, int32_t p, const std::vector<double>*& out,
                     int32_t& ifault);
// Y = R P X P R for the unit's block R of R and P = R(A,A)^-1 of pattern p
// (t x t by columns): E X E' with E the identity on the kept positions and
// their prediction of the left-out ones, -M Q(Z,A).
void kept_sandwich(const Section& sec, int32_t p, const std::vector<double>& X,
                   std::vector<double>& Y);
// The row for k7vxxr_: -1 when the record is not in a unit with left-out
// records, else 0 (the row served) or 1 on a fault.
int32_t row(const int32_t& record, const int32_t& ncomp, const int32_t* struc,
            const int32_t& lstruc, WorkSpan<double> rowval, WorkSpan<int32_t> rowcol,
            WorkSpan<double> work, int32_t& count, double* x, const double& scale,
            const int32_t& dcomp, const int32_t& dparam, const int64_t* strucm,
            const int64_t* lbri, const int64_t& wpos, const int64_t& woff,
            const int32_t* lcainv, const double* ainv, const int32_t* llainv, int32_t* icur,
            int32_t& ifault);
// Gives the left-out records among design rows first_row .. first_row + n - 1
// (v[0] is first_row's) the residuals their kept records predict; units
// that the rows do not hold whole are left alone.
void impute(int64_t first_row, int64_t n, double* v);

}  // namespace removed_records

// Rows `trait` of the inverse residual matrices of nunits units of a
// multivariate section, chosen by each unit's missing-trait pattern: row u
// of `block` (ntrt doubles, nunits x ntrt in all), with wpos > 0 multiplied
// by the root weights of the unit's records as in k7vxxr_; `rowcol` holds
// ntrt columns.  Areas shorter are the workspace fault 6.  1 on a fault.
int32_t k7vxxm_(WorkSpan<double> block, WorkSpan<int32_t> rowcol, const int32_t& trait,
                const int32_t& nunits, const int32_t& ntrt, const int32_t& sixth,
                const int64_t* patterns, const int32_t* patno, const int32_t* struc,
                double* x, const int64_t& wpos, const int64_t& woff,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault);

// ---- Inverse variance matrices -------------------------------------------

// Adds G^-1 of every random term.  Arguments: 1 ssp, 2/3 links, 4 NCAP, 5 LX,
//  6 neqd, 7 LSSP, 8 neq, 9 nfact, 10 nlfact, 11 submds, 12 submod, 13 gamma,
//  14 ngamma, 15 tyfact, 16 struc, 17 lstruc, 18 nstruc, 19 nainv, 20 lcainv,
//  21 ainv, 22 llainv, 23 x (formed structures), 24 lbri, 25 strucm,
//  26 rowcol (largest term's levels, ints), 27 work (largest term's levels
//  plus twice the largest component order, doubles), 28 output (0),
//  29 debug, 30 ifault, 31 unit.
void k7vxxg_(double* ssp, int32_t* links, int32_t* links2, const int64_t& NCAP,
             int64_t& LX, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* submds, const int32_t& submod, const double* gamma,
             const int32_t& ngamma, const int32_t* tyfact, const int32_t* struc,
             const int32_t& lstruc, const int32_t& nstruc, const int32_t& nainv,
             const int32_t* lcainv, const double* ainv, const int32_t* llainv,
             double* x, const int64_t* lbri, const int64_t* strucm,
             WorkSpan<int32_t> rowcol, WorkSpan<double> work, int32_t& output, const int32_t& debug,
             int32_t& ifault, const int32_t& unit);
// (k7vxxg_: a term of an extended factor-analytic structure with a zero
// specific variance sets `output` to 1; shortcuts give the rows of G^-1 of
// a known inverse read from its storage and of an identity-first term.)

// Extended factor-analytic component of a term: every equation of the term
// gets a row, and each trait whose specific variance is exactly 0 is carried
// by its factors (the equations become T'CT) and its equations are closed
// (header column 0).  ssp is the area (dense block first); first the term's
// first equation minus 1; psi the structure's parameters (p specific
// variances, then the loadings by factor); mode 1 the XFA index varies
// slowest, 2 fastest; (dimA, dimB) = (XFA order, other levels) in mode 1 and
// swapped in mode 2, dimB the stride of the first index.  zeropsi := 1 when
// a trait was carried.  Returns 1 on a fault (315: the factors cannot carry
// the trait; 6: the store is full; 333: a row ran out).
int32_t k7vxxf_(double* ssp, int32_t* links, int32_t* links2, int64_t& LX,
                const int32_t& neqd, const int64_t& LSSP, const int32_t& neq,
                const int32_t& first, const double* psi, const int32_t& mode,
                const int32_t& nfactors, const int32_t& dimA, const int32_t& dimB,
                const int32_t& ntraits, int32_t& ifault, const int64_t& NCAP,
                int32_t& zeropsi);

// Listing of the sparse rows max(neqd + 1, from) .. to on unit 28: the
// equation, then its (column, value) pairs.  eqtable: the store's (column,
// next) pairs; rows: the node values; base (doubles) and first (ints): work
// areas of at least `to` + 1 entries.
void k7vxxp_(const int32_t* eqtable, const int32_t& neqd, const double* rows, double* base,
             int32_t* first, const int32_t& from, const int32_t& to);

// ---- Ordering -------------------------------------------------------------

// Main ordering method: the elimination order of the sparse equations in the
// position table (word 2 of pair p: the equation at position p).
void k7veorb_(const double* cellvalues, const int32_t* links, int32_t* cells,
              int64_t& LX, const int64_t& MAXLX, int32_t* IW, int32_t* ISZ,
              int32_t* positions, int32_t* W, const int32_t& neqd,
              const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
              const int32_t* tyfact, const int32_t* struc, const int32_t& lstruc,
              const int32_t& nstruc, const int32_t& nhigh, const int32_t* high,
              const int32_t& method, const int32_t* nest, const int32_t& trace,
              const int32_t& unit, int32_t& ifault);

// Elimination lists of the main ordering method (list cells: (member, next)
// pairs; the row of sparse equation e starts at cell e - neqd).
// Eliminates the equation at position p into position top; 1 when the cells
// run out or a complement row is inconsistent (ifault 1111).
int32_t k7veabb_(int32_t* cells, int64_t& LX, int32_t* ISZ, const int64_t& MAXLX, int32_t* IW,
                 int32_t* positions, int32_t* W, const int32_t& neqd, const int32_t& NEBOT,
                 const int32_t& NEMID, const int32_t& neq1, const int32_t& neq,
                 const int32_t& top, const int32_t& p, const int32_t& weight,
                 const int32_t& H, int32_t& free, int32_t& ifault, const int32_t& unit);
// Merges IW(2,1..count) into the row at cell `head`, removing `pivot`; the
// caller guarantees room for `count` more cells.
int32_t k7vellb_(int32_t* cells, int32_t* IW, const int32_t& count, int32_t& head,
                 int64_t& LX, int32_t& free, int32_t& rowcount, const int32_t& pivot,
                 const int32_t* ISZ, const int32_t& unit, int32_t& ifault);
// Block rows of a coarser partition (blocks of f equations): the members of
// e's row (from cell e - base of `rows`) enter, as their blocks, the row of
// e's block B (from cell B - blockbase of `blockcells`), counts(1, B) rising
// with each new block; a block between blockbase and B also has member 1
// removed from the row at cell counts(2, m).  1 when the block cells (at most
// maxblock) run out or an index leaves its table (counts holds ncounts
// pairs).  Nothing calls it.
int32_t k7velib_(const int32_t* rows, int32_t* blockcells, const int32_t& e, const int32_t& f,
                 int64_t& blockLX, const int64_t& maxblock, int32_t& free, const int32_t& base,
                 const int32_t& blockbase, int32_t* counts, const int32_t& ncounts, int32_t* IW,
                 const int32_t* ISZ, int32_t& ifault);
// Rewrites the row of j in complement form; 1 when the cells run out.
int32_t k7veivb_(int32_t* cells, int64_t& LX, const int64_t& MAXLX, const int32_t* positions,
                 const int32_t& neqd, const int32_t& NEBOT, const int32_t& neq1,
                 const int32_t& neq, const int32_t& top, const int32_t& j, int32_t& free);
// Mirror of the rows in contiguous arrays that speeds up the merges of one
// ordering call (it never changes their outcome): `begin` once the rows of the `nrows`
// sparse equations stand in `cells`, `reset` after the rows were changed by
// other code, `end` when the call ends.  Outside begin .. end the list
// routines walk the rows as they are.
void elimination_index_begin(const int32_t* cells, int32_t nrows);
void elimination_index_reset();
void elimination_index_end();
// Drops the equation at position p to NEBOT and out of the active rows.
void k7vedrb_(int32_t* cells, const int64_t& MAXLX, int32_t* IW, int32_t* positions,
              const int32_t& neqd, int32_t& NEBOT, const int32_t& neq, const int32_t& NEMID,
              const int32_t& p, const int32_t& weight, int32_t& free, const int32_t& unit);

// Elimination lists of the older methods: as the routines above, except that
// k7veab_ leaves the whole neighbour list in IW(2,.), proposes no next pivot
// and keeps the neighbours' delay marks; k7vedr_ takes one unread argument
// more.
int32_t k7veab_(int32_t* cells, int64_t& LX, int32_t* ISZ, const int64_t& MAXLX, int32_t* IW,
                int32_t* positions, const int32_t& neqd, const int32_t& NEBOT,
                const int32_t& NEMID, const int32_t& neq1, const int32_t& neq,
                const int32_t& top, const int32_t& p, const int32_t& weight, const int32_t& H,
                int32_t& free, int32_t& ifault, const int32_t& unit);
int32_t k7vell_(int32_t* cells, int32_t* IW, const int32_t& count, int32_t& head, int64_t& LX,
                int32_t& free, int32_t& rowcount, const int32_t& pivot, const int32_t* ISZ,
                const int32_t& unit, int32_t& ifault);
int32_t k7veiv_(int32_t* cells, int64_t& LX, const int64_t& MAXLX, const int32_t* positions,
                const int32_t& neqd, const int32_t& NEBOT, const int32_t& neq1,
                const int32_t& neq, const int32_t& top, const int32_t& j, int32_t& free);
int32_t k7veli_(const int32_t* rows, int32_t* blockcells, const int32_t& e, const int32_t& f,
                int64_t& blockLX, const int64_t& maxblock, int32_t& free, const int32_t& base,
                const int32_t& blockbase, int32_t* counts, const int32_t& ncounts, int32_t* IW,
                const int32_t* ISZ, int32_t& ifault);
void k7vedr_(int32_t* cells, const int64_t& MAXLX, int32_t* IW, int32_t* positions,
             const int32_t& neqd, int32_t& NEBOT, const int32_t& neq, const int32_t& NEMID,
             const int32_t& p, const int32_t& weight, const int32_t& unused, int32_t& free,
             const int32_t& unit);

// Fixed-form ordering method (the arguments of k7veorb_; method code
// eqorder - 2): exact fill counts rank the rows at the count threshold, and
// rows with many zero coefficients wait.
void k7veora_(const double* cellvalues, const int32_t* links, int32_t* cells,
              int64_t& LX, const int64_t& MAXLX, int32_t* IW, int32_t* ISZ,
              int32_t* positions, int32_t* W, const int32_t& neqd,
              const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
              const int32_t* tyfact, const int32_t* struc, const int32_t& lstruc,
              const int32_t& nstruc, const int32_t& nhigh, const int32_t* high,
              const int32_t& method, const int32_t* nest, const int32_t& trace,
              const int32_t& unit, int32_t& ifault);

// Ordering method with structural groups (32 arguments; 17 and 20 to 27
// are not read; method = eqorder mod 10): rows with a zero diagonal wait,
// equations with identical rows are eliminated as groups.
void k7veor_(const double* cellvalues, const int32_t* links, int32_t* cells,
             int64_t& LX, const int64_t& MAXLX, int32_t* IW, int32_t* ISZ,
             int32_t* positions, int32_t* W, const int32_t& neqd,
             const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
             const int32_t* tyfact, const int32_t* struc, const int32_t& lstruc,
             const int32_t& nstruc, const int32_t& nhigh, const int32_t* high,
             const int64_t& w1, const int64_t& w2, const int64_t& w3, const int64_t& w4,
             const int64_t& w5, const int64_t& w6, const int32_t& i1, const int32_t& i2,
             const int32_t& method, const int32_t* nest, const int32_t& trace,
             const int32_t& unit, int32_t& ifault);

// The entry of the method codes 7 to 10: orders nothing.
void k7vmetis_(const int32_t* links, int32_t* cells, int64_t& LX, const int64_t& MAXLX,
               int32_t* IW, int32_t* ISZ, int32_t* W, int32_t* positions, const int32_t& neqd,
               const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
               const int32_t& isort, const int32_t& trace, const int32_t& unit,
               int32_t& ifault);

// Debugging aid: writes "Abreak a" to the console when a equals b.
void abreak_(const int32_t& a, const int32_t& b);

// The method code that an `eqorder` value orders with: -1 for the natural
// order, else the code for k7veorb_.  Codes without a method of their own,
// and a negative code when the structures ask for a new order, use the
// default method.
int32_t eqorder_method(int32_t isort, bool reorder);
constexpr int32_t kDefaultEqorder = 3;

// The ordering call of one iteration: lays the ordering's work areas into the
// free room of the store, runs the method chosen by isort and copies the
// order into word 2 of the equation table.  `work` holds 4 neq ints.
void order_equations(double* ssp, int32_t* links, const int64_t& NCAP,
                     const int64_t& LSSP, const int64_t& LX, const int32_t& neqd,
                     const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
                     const int32_t* tyfact, const int32_t* struc,
                     const int32_t& lstruc, const int32_t& nstruc,
                     const int32_t& nhigh, const int32_t* high,
                     const int32_t& isort, const int32_t& reorder,
                     const int32_t* nest, const int32_t& trace, const int32_t& unit,
                     int32_t* eqtable, int32_t* work, int32_t& ifault);

// Iterative solution of the formed equations (30 arguments; 3, 4, 11, 12,
// 15 and 28 are not read): 1 the store (dense block, then node values),
// 2 links, 5 neqd, 6 LSSP, 7 neq, 8 nfact, 9 nlfact, 10 equation table (a
// dense equation found dependent gets term word 0), 13 sums of squares per
// term, 14 equations kept per term, 16 solutions, 17-20 work vectors of neq
// doubles (18(1) returns the residual sum of squares), 21 the room of work
// vector 19 for a copy of the dense block, 22 residual variance, 23 option
// slot 5 (method digit 4: conjugate gradients, else Gauss-Seidel; above 100
// also the iteration limit; left holding the digit), 24 residual degrees of
// freedom (reduced by the fixed equations kept), 25 tyfact, 26 submds,
// 27 submod, 29 debug, 30 its unit.
void k7vslv_(const double* ssp, const int32_t* links, const int32_t* unused3,
             const int32_t* unused4, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int32_t* unused11, const int32_t* unused12, double* yssqu,
             int32_t* noeff, const int32_t* unused15, double* soln, double* work17,
             double* work18, double* work19, double* work20, const int64_t& room,
             double& resvar, int32_t& slot5, int32_t& df, const int32_t* tyfact,
             const int32_t* submds, const int32_t& submod, const int32_t* unused28,
             const int32_t& debug, const int32_t& unit);

// Equations ordered last: count, then list, the nominated terms' equations.
void counthigh_(int32_t& count, const int32_t* neword, const int32_t* inter,
                const int32_t& nfactp, const int32_t* flevel, const int32_t* nlev,
                const int32_t* eqhigh);
void sethigh_(int32_t& count, int32_t* list, const int32_t* neword,
              const int32_t* inter, const int32_t& nfactp, const int32_t* flevel,
              const int32_t* nlev, const int32_t* eqhigh);

// ---- Absorption -----------------------------------------------------------

// Absorbs the equations (29 arguments): 1 ssp, 2 links, 3 NCAP, 4 LX, 5 neqd,
//  6 LSSP, 7 neq, 8 nfact, 9 nlfact, 10 eqtable, 11 row-start base NCAP-neq,
//  12 det, 13 yssqu, 14 noeff, 15 nsing, 16 soln, 17 scratch (neq),
//  18 vsoln, 19 sigma2, 20 AIOPT(13) and AIOPT(35), 21 the llainv entry of
//  the denominator-df marker, 22 nit, 23 AIOPT(40) and AIOPT(41),
//  24 variant, 25 dense exchanges, 26 re-ordering flag, 27 ifault,
//  28 debug, 29 unit.
void k7vxxa_(double* ssp, int32_t* links, const int64_t& NCAP, int64_t& LX,
             const int32_t& neqd, const int64_t& LSSP, const int32_t& neq,
             const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int64_t& rsbase, double& det, double* yssqu, int32_t* noeff,
             int32_t& nsing, double* soln, double* scratch, double* vsoln,
             const double& sigma2, const int32_t* draw, int32_t* marker,
             const int32_t& nit, const int32_t* tolopt, const int32_t& variant,
             int32_t& nswap, const int32_t& reorder, int32_t& ifault,
             const int32_t& debug, const int32_t& unit);

// After an absorption of equations whose response column was formed from
// y - c x_q (x_q the column of dense equation q, 1 on every design row),
// puts back the response column of every stored pivot row, the sums of
// squares per term and the solutions of y itself; the residual sum of squares
// in element (1, 1) is the same for both and stays.  Rows eliminated before q
// differ by c times their element in column q, the pivot row of q by c times
// its pivot; rows eliminated after q are the same.  Returns false, changing
// nothing, when the stored rows do not hold what that needs (q singular with
// rows eliminated after it, or a row with an element in column q but none in
// the response column).
bool remove_response_shift(double* ssp, int32_t* links, int64_t NCAP, int32_t neqd, int64_t LSSP,
                           int32_t neq, int32_t nfact, const int32_t* eqtable,
                           const double* vsoln, double* yssqu, double* soln, double* scratch,
                           int32_t q, double c);
// The same for a response shifted by c[k] on the rows of equation q[k]
// (k < nq; the rows of the traits of a model of several traits, each taken
// up by its own equation of the trait factor).
bool remove_response_shifts(double* ssp, int32_t* links, int64_t NCAP, int32_t neqd, int64_t LSSP,
                            int32_t neq, int32_t nfact, const int32_t* eqtable,
                            const double* vsoln, double* yssqu, double* soln, double* scratch,
                            const int32_t* qs, const double* cs, int32_t nq);

// Limits of the dense elimination of the trailing block of the absorption:
// the block has at least min_rows rows, and is dense from the start when its
// rows will end holding final_density of its lower triangle (defaults 64 and
// 0.5).
void set_dense_tail_limits(int32_t min_rows, double final_density);

// Opened around the passes of one fit: the absorption and the selected
// inverse keep from pass to pass what they can reuse (the storage of their
// dense blocks, so that a pass reuses the pages of the last instead of
// faulting in new ones, and the row counts of the factor while the pattern of
// the equations is unchanged); it all goes when the outermost scope ends.
struct AbsorptionScope {
  AbsorptionScope();
  ~AbsorptionScope();
  AbsorptionScope(const AbsorptionScope&) = delete;
  AbsorptionScope& operator=(const AbsorptionScope&) = delete;
};
// True while an AbsorptionScope is open.
bool passes_kept();
// Frees the layout of the selected inverse kept over the passes
// (ai/inverse_layout.cpp); called when the outermost scope ends.
void release_inverse_layout();
// Frees the plan of the selected inverse's walks kept over the passes
// (ai/selected_inverse.cpp); called when the outermost scope ends.
void release_selected_inverse_walks();
// Frees the storage of the working-variate rows kept over the passes
// (ai/row_store.cpp); called when the outermost scope ends.
void release_kept_wv_rows();
// The vector a dense block of n doubles is held in: the kept storage while
// an AbsorptionScope is open and the block is not too large to keep, else
// `own`.  The trailing block of the absorption and the leading block of the
// selected inverse take it in turn, never both at once; they fill it with
// assign_zeros, which lets a block too small for them go before the new one
// is had.
HugePageVector<double>& dense_block_storage(HugePageVector<double>& own, std::size_t n);

// Puts a vector in position order back into the model numbering.
void k7vxxi_(double* A, double* W, const int32_t* eqtable, const int32_t& neq);

// ---- Design rows: factor coding, spline and basis tables, external -------
// ---- covariates and markers, the design rows themselves ---------------------

// Whether the design rows code a node of term code `code` by their general
// path (by its data columns and levels: covariates, factors, and the pair,
// trait and units codes) rather than by a rule of the code's own.
inline bool design_general_path(int32_t c) {
  switch (c) {
    case code(TermCode::Spline):
    case code(TermCode::MissingValue):
    case code(TermCode::FactorTable):
    case code(TermCode::Polynomial):
    case code(TermCode::NoEntries):
    case code(TermCode::Legendre):
    case code(TermCode::AtLevel):
    case code(TermCode::Sin):
    case code(TermCode::Cos):
    case code(TermCode::Sqrt):
    case code(TermCode::Exp):
    case code(TermCode::Reciprocal):
    case code(TermCode::Log):
    case code(TermCode::Above):
    case code(TermCode::Below):
    case code(TermCode::External):
    case code(TermCode::Contrast):
    case code(TermCode::LinearPair):
    case code(TermCode::Subset):
    case code(TermCode::OneRecord):
    case code(TermCode::Power):
    case code(TermCode::Bisquare):
    case code(TermCode::TraitColumn):
    case code(TermCode::LookupInt):
    case code(TermCode::SparseCovariate):
    case code(TermCode::LookupReal):
    case code(TermCode::Abs):
    case code(TermCode::Combine):
    case code(TermCode::Marker): return false;
    default:
      return true;
  }
}

// Entries of one factor level from position lyxz + 1 on (npos 1, mode -1:
// indicator of a level in 1..nlevels, -coef in every column above).
void aixfac_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& npos, const int32_t& mode,
             const int32_t& level, const int32_t& nlevels, const double& coef,
             const int32_t& base);
// Helmert contrasts of one level of a factor of nlevels + 1 levels.
void aihelm_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& level,
             const int32_t& nlevels, const double& coef, const int32_t& base);
// 1-based index of value in list(1..n) (ascending when n >= 9), or 0.
int32_t subsetfac_(const double& value, const double* list, const int32_t& n);
// Group of level value (map rounded), or 0.
int32_t groupfac_(const double& value, const double* map, const int32_t& n);

// Orthonormal polynomial of degree k over x(1..n) (q: the previous one, with
// its degree and the mean of x at q(n+1), q(n+2)); fail 1 out of sequence,
// 3 no points or degenerate.
void gorpol_(const int32_t& k, const double* x, double* p, double* q, const int32_t& n,
             double* work, int32_t& fail);

// Design points and the basis table of a spline-type term (codes -3, -5, -7,
// -13).  `room` is the number of doubles the table may take from `table`;
// when it does not fit, nux = -1 on return.  The point map goes to pmap in
// reverse record order; plist receives the points that received data.
// `zknots` is the knot area of `zroom` doubles, or null.  Its first value 0
// (or no area) is the fit's mode: the records are fetched through rstore_.
// Any other value means the records stand in dvec, lbin values each; then 1
// also returns the K knots of a -3 term followed by the K x (K - 2) basis at
// the knots (by rows) in the area, and -1 puts the K knots at the start of the
// table instead of the design points.  Word 4 of `term` receives the number
// of points at the start of the table: the knots in mode -1, else nux.
void spline_(double* dvec, int32_t& nwv, const int32_t& lk, const int32_t& lbin, int32_t* pmap,
             int32_t* plist, double* work, const int32_t& nrow, double* table,
             const int32_t& room, int32_t& ncz, int32_t& nux, int32_t* term, const int32_t* ibv,
             const int32_t* jbv, const double* splstp, const double& dpmv,
             const int32_t& knots, const int32_t& nsppoints, const double& splscale,
             const int32_t& nocheck, int32_t& gkrige, const double* points, const char* name,
             const int32_t& unit, double* zknots, const int32_t& silent, int name_len,
             int64_t zroom = 0);

// Entries of a table term (kzbkey triple t) for record r.
void aixspl_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& code, const int32_t& nlevels,
             const int32_t& t, const int32_t* kzbkey, const int32_t* kdta, const int32_t& r,
             const int32_t& v, const int32_t& base, int32_t& missing, const double& dpmv);

// Bisquare grid of the basis of code -31 (filled by nothing in a fit).
struct BisquareGrid {
  double d = 0, x0 = 0, y0 = 0, scratch = 0, r1sq = 0, r2sq = 0, r3sq = 0;
  int32_t nx = 0, ny = 0, fx = 0, fy = 0, start2 = 0, start3 = 0, total = 0;
};
extern BisquareGrid bisqucom_;
// Lays out the grid of a bisquare term from the data summary (4 values per
// data column); n := the number of basis values (0 without two coordinates).
void bisquare_(int32_t* term, const double* summary, int32_t& n);
// All basis values of the point (x, y).
void bisqubasisfun_(const double& x, const double& y, double* values);

// Row of `key` among the ascending keys(1..nux) of an external covariate
// table (within 1e-7), 0 when none.
int32_t mbfrow_(double key, const double* keys, int32_t nux);
// Matches every record to a row of an external covariate table by its key
// (exactly, within 1e-7; sbfzed_: the nearest row).
void mbfzed_(double* dvec, const int32_t& nwv, const int32_t& lk, const int32_t& lbin,
             int32_t* out, int32_t* ldta, double* work, const int32_t& nrow,
             const double* keys, const int32_t& half, int32_t& ncz, int32_t& nux,
             const int32_t* term, const int32_t* ibv, const double& dpmv, const double* points,
             const char* name, const int32_t& unit, int32_t& unmatched, int name_len);
void sbfzed_(double* dvec, const int32_t& nwv, const int32_t& lk, const int32_t& lbin,
             int32_t* out, int32_t* ldta, double* work, const int32_t& nrow,
             const double* keys, const int32_t& half, int32_t& ncz, int32_t& nux,
             const int32_t* term, const int32_t* ibv, const double& dpmv, const double* points,
             const char* name, const int32_t& unit, int32_t& unmatched, int name_len);

// Packed marker store (filled by nothing in a fit from R).
struct MarkerStore {
  int32_t markers = 0, individuals = 0, stride = 0, bits = 0, per_word = 0, limit = 0;
  float scale = 0.0f;
};
extern MarkerStore markercommon_;
// Covariate of individual i and marker j, or the missing code.
double snp_(const int32_t& i, const int32_t& j, const int32_t* store, const int32_t* store2);

// The design rows of all records and traits (see design_rows.cpp).
void aidsgn_(int32_t* ldta, int32_t* kdta, const int32_t& nrow, const int32_t& lbin,
             const int32_t& nfactp, const int32_t* kplusf, const int32_t* kplusn, int32_t* kuni,
             const int32_t& mvmeth, const int32_t& mvinclude, const int32_t& nycol,
             const int32_t& key, int32_t* iwork, int32_t& nrow_yxz, int32_t& lyxz,
             const int32_t& kyxz, const int32_t& kwt, const int32_t& kwtcol, const int32_t& ncol,
             const int32_t& ncol2, const int32_t& actrow, const int32_t& mkrdta,
             const int32_t* neword, const int32_t& kdbase, const int32_t& nan,
             const int32_t* submds, const int32_t& submod, const int32_t* kzbkey, int32_t& ifault,
             const int32_t& lenx, double* dvec, double* x, const double& dpmv, double* wts,
             const int32_t& nfact, const int32_t* plusnn, const int32_t& ntrt, int32_t* nlev,
             const int32_t* flevel, int32_t* inter, const double* faconst, const char* facnam,
             char* errtxt, const int32_t& debug, const int32_t& dvmdlu, const int32_t* rinter,
             int facnam_len, int errtxt_len);

// ---- end of design rows ------------------------------------------------------

// What the variance-structure folder offers the rest of the engine: the
// structure evaluation, the matrix locators and the row server that is the only
// read path to a formed matrix, the known-matrix log-determinants, the packed
// products and the missing-trait pattern table.
#pragma once
#include <cstdint>
#include <vector>

#include "work_span.h"

// ---------------------------------------------------------------------------
// Matrix locators
//
// A locator triple is (code, aux, pos).  Two encodings are kept apart from the
// plain vocabulary of the row server:
//
// * The aux word of a heterogeneous-variance structure names the work-stack
//   position of its vector of standard deviations (or their reciprocals).  A
//   work-stack position can be any positive number, so it is tagged: the aux
//   word is kHetAux + position.  Any other positive aux word (an index or a
//   count of some derivative families) means "no scaling".
// * Derivative codes name a family and an element j.  Each family has a fixed
//   band of codes (diagonal element 100 + j up to 1000, packed element
//   1000 + j up to 5000, ...).  An element that does not fit its band is coded
//   kWideCode x family + j instead, so large orders never spill into the next
//   family.  Always build derivative codes with deriv_code().
namespace locator {

constexpr int64_t kHetAux = int64_t(1) << 40;
constexpr int64_t kWideCode = int64_t(1) << 40;

inline int64_t het_aux(int64_t position) { return kHetAux + position; }

enum class Family : int {
  Diagonal = 1,       // diagonal element j            (101 ... 1000)
  PackedElement,      // element j of a packed matrix  (1001 ... 5000)
  ToeplitzLag,        // lag j of a Toeplitz matrix    (5001 ... 5100)
  StrictLower,        // strictly lower element j      (5101 ... 6000)
  Ldl,                // general L D L' element j      (6001 ... 7000)
  Antedependence,     // antedependence element j      (7001 ... 10000)
  FaCorrelation,      // factor-analytic loading, correlation form (10001 ... 13000)
  FaDirect,           // factor-analytic loading, direct form      (13001 ... 15000)
  ExtendedFa,         // extended factor-analytic parameter        (15001 ... 17500)
  FaRangeLimited,     // direct-form loading with a range limit    (17501 ...)
};
constexpr int kFamilies = 10;

// The locator code of element j (j >= 1) of a family.
int64_t deriv_code(Family family, int64_t j);

// Splits a derivative code into its family and element; false for a code that
// is not a derivative code (below 101, or 100 itself).
bool deriv_decode(int64_t code, Family& family, int64_t& j);

}  // namespace locator

// Rows a structure component can emit: a row of a matrix of order n lists
// at most n columns, each stored at its position 1..n of the values.  The
// values and the columns a caller hands the row server for such a matrix
// each hold this many elements.
inline int64_t row_server_room(int64_t n) { return n < 1 ? 1 : n; }

// Row server: row (irow mod n) + 1 of the matrix that the locator triple `loc`
// designates, as values by column in vals(1..n) and the columns in
// cols(1..ncol); irow is replaced by irow / n.  Returns 1 after a fault (code
// in ifault), else 0.
int32_t k7vvrw_(double* vals, int32_t* cols, int32_t& ncol, int32_t& irow,
                const int32_t& n, const int64_t* loc, const int32_t* strucr,
                const double* x, const int32_t& ivsel, const int32_t& iclass,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault);
// The same with the caller's areas as bounded views: areas shorter than
// row_server_room(n) are the workspace fault 6, before anything is written.
int32_t k7vvrw_(WorkSpan<double> vals, WorkSpan<int32_t> cols, int32_t& ncol, int32_t& irow,
                const int32_t& n, const int64_t* loc, const int32_t* strucr,
                const double* x, const int32_t& ivsel, const int32_t& iclass,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault);

// Row irow (1-based) of a symmetric matrix stored as sparse lower rows, times
// scale.  The upper part of a full row comes from a column index built once
// per matrix (rebuilt when row 1 of a pass finds the pattern rewritten), so a
// row costs its length.
void k7vvar_(double* vals, int32_t* cols, int32_t& ncol, const int32_t& irow,
             const int32_t& n, const double* v, const double& scale,
             const int32_t* rowptr, const int32_t* colidx,
             const int32_t& lowonly, int32_t* icur);
// Forgets the column index, so that no later call (another fit) can serve
// rows from the index of a matrix that lay at the same address.
void k7vvar_reset_();

// ---------------------------------------------------------------------------
// The structure that the last evaluation stopped at because this build has no
// code for its class (structure 0: none), so that the fit can name it.
struct UnbuiltStructure {
  int32_t structure = 0, cls = 0;
  void reset() { structure = cls = 0; }
};
UnbuiltStructure& unbuilt_structure();

// The structure (and its class) at which the last evaluation stopped with a
// fault (structure 0: none), so that the fit can tell faults that share a
// code apart.
struct FailedStructure {
  int32_t structure = 0, cls = 0;
  std::vector<double> values;  // its parameters at the evaluation that failed
  void reset() {
    structure = cls = 0;
    values.clear();
  }
};
FailedStructure& failed_structure();

// Negative pivots met by the last evaluation of the structures while it
// inverted the correlation matrices of distance structures, and the first
// structure that had them (0: none): a matrix that is not positive definite
// at the current parameters (the linear and circular finite-range models
// are not valid correlations in two dimensions at every range), whose
// generalised inverse gives no likelihood.
struct SpatialNotPositive {
  int32_t pivots = 0, structure = 0;
  void reset() { pivots = structure = 0; }
};
SpatialNotPositive& spatial_not_positive();

// ---------------------------------------------------------------------------
// Repair of unstructured matrices.  k7vvus_ repairs the packed G of order n
// in place: r <= 0 bends its eigenvalues (r returns the outcome of k7vvpd_),
// r > 0 shrinks the covariances of row r (and b, or the row the packed
// inverse in work points to when b = 0); count grows by one per rewrite.
void k7vvus_(double* G, double* work, const int32_t& n, int32_t& r, const int32_t& b,
             const double& u, int32_t& count);
// Bending of the correlation form of G (work: 2n^2 + 6n + 2 doubles); out -1
// for a variance below 1e-8, -k when the eigen solver fails, 0 when G is
// well conditioned, 1 when bent, mode when mode > 1 forbids the bending.
void k7vvpd_(double* G, double* work, const int32_t& n, int32_t& out, const int32_t& mode,
             const double& u);
// Symmetric eigen solver: all eigenvalues w (descending, ascending when m < 0)
// and the eigenvectors of the first |m| (unit in A, times sqrt|w| in z).
void k7vvev_(const int32_t& n, const int32_t& nm, const int32_t& m, double* A, double* w,
             double* z, double* d, double* e, double* p1, double* p2, int32_t& ierr);

// ---------------------------------------------------------------------------
// A user-defined structure from the values its R function supplied (word1 8
// diagonal, 9 packed; word2 < 0 the inverse forms): G, G^-1 and per
// parameter dG and G^-1 dG G^-1 pushed below ktop, log|G| added to sdet, the
// traces into ptrace.  Returns 1 when a packed matrix is singular.
int32_t k7vown_(const double* values, const int32_t& word1, const int32_t& word2,
                const int32_t& n, const double* gamma, int32_t* rgmstr, const int32_t& np,
                double* x, int32_t* ix, const int64_t& a1, const int64_t& a2, int64_t& ktop,
                int64_t* lbri, double& sdet, double* ptrace, const int32_t& unused1,
                const int32_t& unused2, int64_t* strucm, const int32_t& debug,
                const int32_t& unit);

// ---------------------------------------------------------------------------
// Kernels of the time-series and factor-parameterised classes.
// time_series_region_: moves the parameters g[0 .. proper-1] of a
// time-series model (class 1 autoregressive with 2 or 3 parameters, 2 moving
// average with 1 or 2, 3 ARMA(1,1), 14 symmetric autoregressive with 1 or 2)
// into the region the structure evaluation keeps them in, in place, by the
// rules that evaluation applies before forming the matrix.  The first-order
// autoregressive correlation (class 1, one parameter) is bounded by the
// evaluation itself and left as it is here.
void time_series_region_(int32_t cls, int32_t proper, double* g);

// k7vvma_: out (packed, n(n+1)/2) = the inverse of the n x n symmetric
// tridiagonal Toeplitz matrix with diagonal d and off-diagonals e (e = 0
// gives the diagonal 1/d).
void k7vvma_(const double& d, const double& e, double* out, const int32_t& n);
// k7vldl_: v holds D on its diagonal and the strictly lower part of a unit
// lower L; it is overwritten by the packed L D L'.
void k7vldl_(double* v, const int32_t& n);
// k7vldi_: v holds D and L as above; overwritten by D^-1 (elements of
// magnitude above 1e-20 only) and the strictly lower part of L^-1; logdet :=
// sum log|d_i| over those elements.
void k7vldi_(double* v, double& logdet, const int32_t& n);
// k7vudu_: v holds a diagonal W and the strictly lower part of a unit lower
// M; overwritten by the packed M' W M.
void k7vudu_(double* v, const int32_t& n);

// ---------------------------------------------------------------------------
// Structure evaluation: forms every variance structure on the work stack below
// ktop and writes the locators strucm (6 words per structure) and lbri (6 words
// per parameter), the log-determinants sdet and the traces ptrace.  ifault is
// 0 on success.
void k7vvsf_(const int32_t& nstruc, int32_t* struc, const int32_t& lstruc, double* gammas,
             const double* pgamma, const int32_t& ngamma, double* x, int32_t* ix,
             int64_t& ktop, int64_t* lbri, int64_t* strucm, const int32_t& nainv,
             const int32_t* lcainv, double* kdet, double* ainv, const int32_t* llainv,
             int32_t* rgmstr, int32_t* tgamma, int32_t* gequal, double* sdet, double* ptrace,
             int64_t* pattab, const int32_t& necode, const int32_t& aiopt9,
             const double& optvec9, const int64_t& aiopt8, const double* patvals,
             const int32_t& ntrt, double* scratch, double* lowbound, const int32_t& nresid,
             const int32_t& nsect, const int32_t& aiopt38, const int32_t& aiopt55,
             const double& optvec7, const double& optvec18, int32_t& nrotate,
             int32_t& reorder, const int32_t& nit, const double& dpmv, const bool& debug,
             const bool& extra, int32_t& nusrepair, int32_t& ifault, const int32_t& unit);

// Pushes a and b at x(ktop), x(ktop-1), sets loc = (0, 0, ktop, 0, 0, ktop-1)
// and lowers ktop by 2 (the caller checks the room).
void k7vva0_(int64_t* loc, double* x, int64_t& ktop, const double& a, const double& b);

// ---------------------------------------------------------------------------
// Log-determinants of known inverse matrices.
//
// k7vvsd_: x(1 ... top) is the work area.  type 9: the packed matrix `values`
// of order n is factorised in a copy at x(n+1 ...), with 2n integers of ix.
// type 7: values, rowstart (n 0-based row starts) and columns of sparse lower
// rows, eliminated from the last row up.  logdet gains sum ln|pivot|, nsing
// receives the singular pivots.  Returns 0, 6 when the work area is too small,
// or 109 when a row list is found out of column order.
int32_t k7vvsd_(const int32_t& n, const double* values, const int32_t* rowstart,
                const int32_t* columns, double* x, int32_t* ix, const int64_t& top,
                const int32_t& type, double& logdet, int32_t& nsing, const int32_t& unit);

// k7vld7_: sparse lower rows (rowstart: n 0-based row starts; columns) by
// sparse elimination in order of increasing row length, or by a packed
// factorisation when the matrix is too full.  Cell values lie in x(1 ... w-1);
// count and order are n integers each and cells holds (column, next) pairs for
// w - 1 cells (the caller places them at x(w), x(w+n), x(w+2n) with
// w = top/2 - n).  Returns 0, 6 when the work area is too small, or 109 when
// a row list is found out of column order.
int32_t k7vld7_(const int32_t& n, const double* values, const int32_t* rowstart,
                const int32_t* columns, double* x, const int64_t& w, int32_t* count,
                int32_t* order, int32_t* cells, double& logdet, int32_t& nsing,
                const int32_t& unit);

// ---------------------------------------------------------------------------
// Products and traces of packed symmetric matrices of order n (W: n x n by
// columns).
double k7vvtr_(const double* A, const double* B, const int32_t& n);
void k7vvab_(double* W, const double* A, const double* B, const int32_t& n);
void k7vvaa_(double* C, const double* A, const double* B, double* W, const int32_t& n);
void k7vvast_(double* C, const double& a, const double* B, const double* W, const int32_t& n);

// ---------------------------------------------------------------------------
// Missing-trait pattern table of multivariate residual sections: entries of
// five 8-byte integer words ending at x(top); patno(r) the pattern of record r.
// nrows: the data rows that key describes; nrec: the room of patno.
// Returns 0, or 6 when the entries would reach below x(1) or the records
// outnumber nrec.  Word 1 of an
// entry is the pattern, word 2 its owner's link times kPatternLinkUnit plus
// its count of records, words 3 to 5 the locator of its inverse.
constexpr int64_t kPatternEntryWords = 5;
constexpr int64_t kPatternLinkUnit = 10000000;
int32_t k7vemv_(const double* yv, const int32_t* key, const void* spare, const int32_t& ntrt,
             double* x, const int64_t& top, int32_t& necode, int32_t* patno,
             const double& dpmv, const int32_t& nsect, const int32_t* nrsect,
             const int64_t& nrows, const int64_t& nrec);

// The structure of a residual section (components first .. first+nspat-1)
// that carries the traits: the first component of effective order ntrt with
// parameters of its own; 0 when there is none.
int32_t mv_trait_structure(const int32_t* struc, const int32_t& lstruc, const int32_t& nstruc,
                           const int32_t& first, const int32_t& nspat, const int32_t& ntrt);
// Makes the link part of every count word of the pattern table name the
// trait structure of the entry's section (k7vemv_ writes the section's first
// structure + 1, which is the trait structure only when it comes second);
// an entry whose section has no trait structure keeps its link.
void mv_pattern_owners(int64_t* entries, const int32_t& necode, const int32_t* struc,
                       const int32_t& lstruc, const int32_t& nstruc, const int32_t& nspat,
                       const int32_t& ntrt);

// ---------------------------------------------------------------------------
// Coordinate-based correlation structures (class 6).  k7vvdg_ forms R, its
// derivatives, the generalised inverse and the products R^-1 dR R^-1 of one
// structure below ktop; returns 1 after a fault (code in ifault).  The
// families form one block each (packed lower triangles, first point's
// coordinates).
int32_t k7vvdg_(double* coords, int32_t* crec, const int32_t& d, int32_t* pts, int32_t* btab,
                const int32_t& n, double* gam, int32_t* tgam, int32_t* rgm, int32_t& V,
                double* lowb, double* x, int32_t* ix, const int64_t& a1, const int64_t& a2,
                int64_t& ktop, int64_t* lbri, double& sdet, double* ptrace, int32_t* strucrow,
                const int32_t& unused21, int64_t* strucm, const int32_t& unused23,
                int32_t& nsing, const int32_t& debug, int32_t& ifault, const int32_t& unit);
void powisp_(const double* coords, const int32_t& d, const int32_t& n, const int32_t& code,
             const int32_t& V, const double& a, double& dmin, double& dmax, const double& g,
             const double& s, double* R, double* dR1, double* dR2);
void powexp_(double* coords, const int32_t& d, const int32_t& n, const int32_t& code,
             const int32_t& V, const double& a1, const double& a2, const double& rho1,
             const double& rho2, double* R, double* dR1, double* dR2);
void powexr_(const double* coords, const int32_t& d, const int32_t& n, const int32_t& code,
             const int32_t& V, const double& a1, const double& a2, const double& rho1,
             const double& rho2, const double& p, double* R, double* dR1, double* dR2);

// Matern correlation of one block (derivative p at R + p m), with the Bessel
// wrappers: K_nu(|x|) with K_(nu-1) in Km1, I_nu(|x|) (negative orders too),
// and the series N(x, a) of the smoothness derivative.  ifault 1010 when the
// call's own special-function evaluations raised an error, -1010 a warning.
void k7vmat_(const double* coords, const int32_t& d, const int32_t& n, double* R,
             const int64_t& m, const int32_t& V, const int32_t* constraints, const double& phi,
             const double& nu, const double& delta, const double& alpha, const double& lambda,
             const int32_t& ize, const int32_t& mode, int32_t& ifault);
double k7vbek_(const double& x, const double& nu, double& Km1, double* seq, const int32_t& ize,
               const int32_t& mode);
double k7vbei_(const double& x, const double& nu, const int32_t& ize);
double k7vnus_(const double& x, const double& a);
void k7vbesk_(double& result, const double& x, const double& nu, double& Km1, double* seq,
              const int32_t& ize, const int32_t& mode);
void k7vbesi_(double& result, const double& x, const double& nu, const int32_t& ize);

// ---------------------------------------------------------------------------
// Factor-analytic structures (classes 10 and 13) of order n from the
// parameter block `par` (loadings factor by factor, then the n variances);
// x8 is not read.  Returns 1 after a fault (code in ifault).
int32_t k7vvfa_(double* par, const int32_t& n, double* x, int64_t* x8, int64_t& a1, int64_t& a2,
                int64_t& ktop, int32_t* row, const int32_t& unused9, int64_t* strucm,
                int32_t* tgam, int32_t* rgm, double& sdet, double* ptrace, int64_t* lbri,
                const int32_t& nit, int32_t& nrotate, const int32_t& debug, int32_t& ifault,
                const int32_t& unit);

// Extended factor-analytic structure (class 15) of order n = p + k: the
// parameter block holds the p specific variances, then the loadings of factor
// f at block positions f p + i.  aiopt38 points at AIOPT(38), followed by
// AIOPT(39); gequal is the whole vector, gbase the structure's first
// parameter less 1.  Returns 1 after a fault (code in ifault).
int32_t k7vvxf_(const double* pgam, double* par, const int32_t& n, double* x, int32_t* ix,
                int64_t& a1, int64_t& a2, int64_t& ktop, int32_t* row, const int32_t& unused10,
                int64_t* strucm, int32_t* tgam, int32_t* rgm, int32_t* gequal,
                const int32_t& gbase, double& sdet, double* ptrace, int64_t* lbri,
                int32_t* aiopt38, const int32_t& control, const double& dL, int32_t& nrotate,
                int32_t& reorder, const int32_t& ngamma, const int32_t& nit, const int32_t& debug,
                int32_t& ifault, const int32_t& unit);
// The extended factor-analytic structure of a model term whose random-term
// word is ty (ty >= 10000: ty / 10000 structures from ty % 10000, records of
// lstruc words): the first of them when the term has several and the first is
// extended factor-analytic (mode 1: it varies slowest), else the last when it
// is (mode 2: it varies fastest).  Returns that structure's number, 0 when the
// term has none (mode 0); levels receives the product of the term's orders.
int32_t xfa_term_structure(int32_t ty, const int32_t* struc, int32_t lstruc, int32_t& mode,
                           int64_t& levels);
// Rotation of the p x k loadings to the principal axes of L'L (mode 2 first
// turns the last factor into one built from the specific variances); w holds
// at least 2k^2 + 5k doubles.
void k7vvxfar_(double* psi, double* lam, const int32_t& p, const int32_t& k, double* w,
               const int32_t& mode);
// The parameters of an extended factor-analytic structure with k factors that
// approximate the packed G of order n (n <= 20), from its leading eigenpairs;
// w holds n(2n + 6) doubles.
void us2xfa_(const double* g, const int32_t& n, double* w, double* out, const int32_t& k);
// Eigen report of the packed G (n <= 50) scaled by z on a numbered unit; for
// the model name "XFA" only the trait block.  w holds n(2n + 6) doubles.
void k7veig_(const double* g, const int32_t& n, double* w, const int32_t& unit, const char* name,
             const char* text, const double& z, int name_len, int text_len);

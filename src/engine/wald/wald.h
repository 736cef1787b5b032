// What the Wald-test folder offers: the Wald F statistics of the dense fixed
// terms (incremental and conditional, with marginality codes), their
// denominator degrees of freedom by the Kenward-Roger approximation, the
// stratum variance table, and the derivative blocks and adjusted term ranks
// that the final iteration lays down for them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/vocabulary.h"

// ---- Wald statistic of one term ----------------------------------------------
// A is a packed symmetric matrix of order n (element (i, j), j <= i, at
// i(i-1)/2 + j from 1): A(1,1) the scale, A(i,1) the solution of equation i,
// rows and columns 2..n the unscaled dense inverse.

// A(1,1) := s; A(i,1) := b(i) for i = 2..n.
void k7vkds_(double* A, const int32_t& n, const double& s, const double* b);
// Wald F of the c equations from q with d numerator degrees of freedom.  S and
// idx are not read (the work areas are the routine's own); callers pass null.
double aotss_(const double* A, const int32_t& q, const int32_t& c, const int32_t& d, double* S,
              int32_t* idx);
// Absorbs equations q..r out of A in place (A holds lssp + n words; the n
// words after the matrix are a work row).
void k7vkdr_(double* A, const int64_t& lssp, const int32_t& n, const int32_t& q,
             const int32_t& r);
// Sequential Wald F of the leading dense terms; W holds 2 lssp + neqd doubles.
void k7vkai_(const double* A, const int64_t& lssp, const int32_t& neqd, double* F, double* W,
             const int32_t* noeff, const int32_t* nlfact, const int32_t& nfactd);
// Incremental F of the dense terms into fvaldf(nfactd + k): yssqu / noeff /
// s, with s = sigma2 unless the residual scale is fixed (code 4 at locs2) or
// there are several sections or traits (s = 1: the sums of squares are then
// already on the variance scale); 0 for a term without effects.
void k7vfinc_(double* fvaldf, const double* yssqu, const int32_t* noeff, const int32_t& nfactd,
              const int32_t& nsect, const int32_t& ntrt, const int32_t* rgmstr,
              const int32_t& locs2, const double& sigma2);
// That scale s.
double wald_scale_(const int32_t& nsect, const int32_t& ntrt, const int32_t* rgmstr,
                   const int32_t& locs2, const double& sigma2);
// Number of leading dense terms whose equations lie inside the dense block.
int32_t wald_terms_inside(const int32_t* nlfact, const int32_t& nfactd, const int32_t& neqd);
// ---- end of Wald statistic of one term ---------------------------------------

// ---- Conditional tests and marginality ----------------------------------------
// Inputs of the conditional tests that describe the model terms.
struct WaldTerms {
  int32_t nfactp = 0;           // dense-term positions examined
  int32_t nfact = 0;            // model factors of the term description
  const int32_t* neword = nullptr;  // factor of each position (1-based)
  const int32_t* nlfact = nullptr;  // equations of each position
  const int32_t* inter = nullptr;   // 4 words per model factor
  const int32_t* flevel = nullptr;  // equations of each model factor
  const int32_t* nlev = nullptr;    // level count of each model factor (0 interaction)
  const char* facnam = nullptr;     // model-factor names, `facwidth` characters each
  int32_t facwidth = 48;
};

// Name of model factor f (1-based) with its padding cut; empty when f is out
// of range or there are no names.
std::string wald_factor_name_(const WaldTerms& t, int32_t f);

// Conditional F (fvaldf(1..n)) and marginality codes of the handled dense
// terms; reads the adjusted ranks in the s x s block at `marker` and leaves
// the test patterns there.  C is the dense block as k7vkds_ leaves it.
// `ownlst` is the integer vector of user F-test groups (element 1 its used
// length); abandoned groups are zeroed in it and, with entries that name no
// handled term, reported in `warnings`.  nhandled: the positions tested.
void k7vfcon_(const int32_t* noeff, const int32_t& neqdf, const int32_t& neqd,
              const WaldTerms& terms, int32_t* marker, const int32_t& s, const int64_t& lssp,
              const double& dpmv, double* fvaldf, int32_t* aovkcode, const int32_t& fown,
              int32_t* ownlst, const double* C, int32_t& nhandled,
              std::vector<std::string>& warnings);
// ---- end of conditional tests and marginality ---------------------------------

// ---- Derivative blocks and adjusted term ranks ---------------------------------
// Adjusted-rank record of the absorption's marked mode: called as the dense
// elimination finishes the equations of a term (boundary = its last
// equation, term = its index), and once more with boundary 1.
void k7vkam2_(double* values, int32_t* marker, double* nodevalues,
              const int32_t& neqd, int32_t& boundary, int32_t& term, double& det,
              const int32_t* nlfact, const int64_t& LSSP, double* vsoln);
// The same ranks from a copy of a dense block in one call (no caller in fits).
void k7vkam_(const double* values, int32_t* marker, const int32_t& neqd, const int32_t* nlfact,
             const int32_t& nfact, const double* vsoln);
// out(r, c) = sum_k A(r, k) B(c, k) for 2 <= c <= r <= n, packed; A, B are
// n x m column-major.
void k7vkaxp_(double* out, const double* A, const double* B, const int32_t& n, const int32_t& m);
// Sign pattern of a packed matrix on a numbered unit (orders 1..500).
void k7vkap_(const double* d, const int32_t& n, const int32_t& unit);
// Dense copy of the equations as formed so far (before G^-1 is added): the
// dense block of LSSP values, then for each sparse equation r its row from
// its header node r - neqd (values at ssp(LSSP + cell)), into the packed
// copy of order neq.  The sign pattern goes to the unit when it is 19.
void k7vkac_(const double* ssp, const int32_t* links, const int64_t& LSSP, const int32_t& neqd,
             const int32_t& neq, double* copy, const int32_t& unit);

// The variance structures the derivative blocks of direct-product terms
// read: the records, the locators of the formed matrices, inverses and
// derivatives, the formed area and the known matrices.
struct DerivativeStructures {
  const int32_t* struc = nullptr;
  int32_t lstruc = 16, nstruc = 0;
  const int64_t* strucm = nullptr;
  const int64_t* lbri = nullptr;
  const double* x = nullptr;
  int32_t nainv = 0;
  const int32_t* lcainv = nullptr;
  const double* ainv = nullptr;
  const int32_t* llainv = nullptr;
};

// The data records the blocks of residual-section variances read: the
// design rows (response first, then (equation, coefficient) pairs), their
// 0-based starts, the sections (count, variance parameter, first structure;
// nspat structures each) and the record weights (null when none).
struct DerivativeRecords {
  const double* yxz = nullptr;
  const int32_t* kyxz = nullptr;
  const int32_t* keyd = nullptr;
  int32_t nrow = 0, nsect = 0, nspat = 0, ntrt = 1;
  const int32_t* nrsect = nullptr;
  const double* weights = nullptr;
  double dpmv = -1e-37;
  // Structured sections: the double area of the pass (x) with the records'
  // root weights from x(wroot + 1), used by the sections from general_from on.
  const double* x = nullptr;
  int64_t wroot = 0;
  int32_t general_from = 2147483647;
  // Several traits: the missing-trait pattern table, the pattern of every
  // unit and the number of patterns.
  const int64_t* patterns = nullptr;
  const int32_t* patno = nullptr;
  int32_t necode = 0;
  // Words of work the blocks may take (the free room of the workspace after
  // the absorption); negative: no limit.  Work beyond it ends the blocks
  // with the out-of-memory result.
  int64_t work_words = -1;
};

// Derivative blocks of the absorbed fixed-effect equations, one per
// working-variate column (block k - 1 of `kenarea` for column k, its first
// word set to 1 once formed), from the absorbed store right after the
// absorption of the final iteration: scaled-identity ratios, the parameters
// of direct products of diagonal, unstructured, extended factor-analytic
// (zero specific variances included, first or last in the product) and
// other structures with derivative matrices, of half-order diagonal,
// unstructured and L D L' structures (with or without their own scale) and
// of known matrices scaled by their own parameter (in the sparse or the
// dense part), the variances and structure parameters of residual sections
// of one trait (known matrices scaled by their own parameter and half-order
// structures included), and those of sections of several traits with an
// unstructured or diagonal trait matrix (the identity of the units with or
// without a held scale of its own, and structures of order 1 without
// parameters beside them); a residual section of which nothing moves takes
// no block, whatever its structures.  `scale` is the scale parameter of the pass (the
// residual scale at 1, or the placeholder of several sections at 0): it
// gets no block.  Returns 0, -1 when the area or memory is short, -2 when a
// working variate has no algebraic derivative here (a half-order structure
// of a class without a half-order form, a known matrix with more than one
// parameter, an extended factor-analytic structure with zero specific
// variances that a free parameter holds at zero or a second such structure
// in its term, another multivariate residual with a moving parameter, a
// term across the dense boundary, a residual section whose
// records with the sparse equations eliminated would pass 512 MB).
//
// With `second` and its `adjust` (option slot 44) above 10 the block of the
// second-order terms is formed as well (see SecondOrderTerms).  Once the
// blocks are begun, `identity_block` (when given) receives the block number
// (AI row less 1) of the last scaled-identity term of the current submodel,
// whatever its ratio (option slot 43), or stays as it was without one.
struct SecondOrderTerms;
int32_t k7vkad_(const double* values, const int32_t* links, const int64_t& NCAP,
                const int32_t& neq, const int32_t& neqd, const double* vsoln,
                const int32_t* eqtable, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* tyfact, const int32_t* submds, const int32_t& submod,
                const double* gamma, const int32_t* rgmstr, const int32_t& ngamma,
                const DerivativeStructures& sx, const DerivativeRecords& rec,
                const int32_t* wvmap, const int32_t& nwv,
                const int32_t& scale, double* kenarea, const int64_t& kenwords,
                const SecondOrderTerms* second = nullptr, int32_t* identity_block = nullptr);

// The second-order terms of the Kenward-Roger adjusted covariance of the
// fixed effects, asked for by option slot 44 above 10 (never set by a fit
// from R).  With the blocks D_i = X'H^-1 H_i H^-1 X of the ratio scale
// (V = sigma2 H), one block receives
//   S = sum_i sum_j W(i, j) Qhat_ij,
// W the packed matrix `ai` by AI row, over the parameters whose blocks are
// formed and the residual scale s (at 1, taking no block of its own):
//   Qhat_ij = X'H^-1 H_i H^-1 H_j H^-1 X   (two parameters of random terms
//             or residual sections),
//   Qhat_is = D_i / sigma2,   Qhat_ss = A / sigma2^2,
// A = X'H^-1 X the absorbed dense block, rebuilt from its factored rows
// (`dense`).  S is sigma2 times sum_ij W_ij X'V^-1 V_i V^-1 V_j V^-1 X of
// the variance scale, the scale of the blocks themselves.  The pair (i, j),
// j < i, enters with weight 2 through its symmetric part.
//
// The block is block 0 when the residual scale takes AI row 1 (block 0 is
// then its own, which holds nothing else), otherwise block nwv, the spare
// block after the parameters' blocks; its first word becomes 2 once it is
// formed (1 marks a parameter's own block, which the denominator df read).
// It is formed for scaled-identity terms and direct products with or
// without half-order structures (in the sparse or the dense part), direct
// products with an XFA structure of zero specific variances (closed trait
// equations; in the sparse part), residual sections of identities,
// structured single-trait sections (half-order structures among their
// components; R applied component by component, each component's factor
// bounded by `factor_order`), sections of several traits, and the residual
// scale.  It is left unformed (first word 0) for a section component, or a
// structure beside an XFA structure whose closed trait has a moving
// loading, whose factor passes that bound (or whose served inverse is not
// positive definite), when a structure's row server fails, or, with -1
// returned, when the work room falls short.
struct SecondOrderTerms {
  int32_t adjust = 0;           // option slot 44
  const double* ai = nullptr;   // packed, nwv AI rows
  double sigma2 = 1.0;
  const double* dense = nullptr;  // the absorbed dense block (lssp words)
  // The factor of one component of a residual section, or of a structure
  // beside an XFA structure with closed traits, may take at most the work
  // of a dense factor of this order (that of the dense copy).
  int32_t factor_order = 10000;
};
// The block that receives the second-order terms: 0 when the residual
// scale `scale` takes AI row 1, else nwv.
int32_t k7vkso_(const int32_t* wvmap, const int32_t& ngamma, const int32_t& nwv,
                const int32_t& scale);

// Debug listings of the derivative blocks.  The dense copy of the data part
// is formed for them alone (the blocks need none); its order is
// kDdfCopyLimit at most, beyond which the listings are not made.
constexpr int32_t kDdfCopyLimit = 10000;
// Order of the copy: neq, or neq + nrow when the residual has more than one
// structure per section, more than one section, or a first structure with
// parameters (the data rows then follow the equations).
int32_t k7vkcn_(const int32_t& neq, const int32_t& nrow, const int32_t& nsect,
                const int32_t& nspat, const bool& first_has_params);
// Data rows neq + 1 .. n of the packed copy: each design row's response in
// column 1 and its coefficients at their equations.
void k7vkcr_(double* copy, const int32_t& n, const int32_t& neq, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t& nrow);
// Eliminates the sparse equations (positions neq down to neqd + 1 of
// eqtable) out of the packed copy of order n: copy := W - W_.S C_SS^-1 W_S.,
// with C the packed equations of order neq with G^-1 (destroyed: eliminated
// alongside for the pivots and multipliers); a position whose vsoln is 0
// (found singular) is passed over.  With debug each eliminated row is listed
// on the unit (position, pivot, then row and value of each entry); on unit
// 19 the sign pattern of the result follows (k7vkap_).
void k7vkel_(double* copy, double* C, const int32_t& n, const int32_t& neq, const int32_t& neqd,
             const int32_t* eqtable, const double* vsoln, const int32_t& debug,
             const int32_t& unit);
// Block table: per block 0..nwv, the equations or data rows of the copy
// before the term or section (the response counts), their number, and the
// 1-based work position of its product (-1: the rows themselves serve),
// the work holding each term's or section's rows then each product.
struct BlockTableInputs {
  int32_t nfact = 0, neq = 0, neqd = 0, n = 0, ngamma = 0, nwv = 0, submod = 0;
  const int32_t *nlfact = nullptr, *tyfact = nullptr, *submds = nullptr, *rgmstr = nullptr;
  const double* gamma = nullptr;
  const int32_t* struc = nullptr;
  int32_t lstruc = 16, nstruc = 0;
  int32_t nsect = 0, nspat = 0;
  const int32_t* nrsect = nullptr;
  const int32_t* wvmap = nullptr;  // two words per parameter: its working-variate column
  // Option slot 44 and the residual scale: with slot 44 above 10 and the
  // scale not at AI row 1, the scale's entry, when still empty, becomes
  // (2, neqd - 1, -1): the dense equations themselves.
  int32_t adjust = 0, scale = 0;
};
void k7vkbt_(const BlockTableInputs& in, std::vector<int64_t>& table);
// The table, one line per block: number, rows before, rows, work position.
void k7vkbp_(const std::vector<int64_t>& table, const int32_t& unit);
// ---- end of derivative blocks and adjusted term ranks --------------------------

// ---- Denominator degrees of freedom and the stratum table ----------------------
// Clears the response and the aliased equations (vsoln(e) = 0) in each of
// the n + 1 blocks of lssp words from `area`.
void k7vkzr_(const double* vsoln, double* area, const int64_t& lssp, const int32_t& n,
             const int32_t& neqd);

// The dense inverse of the equations rebuilt in place from the factored
// dense block that the absorption leaves (row e as it stood when e was
// eliminated); equations aliased in the final inverse C are cleared.
void k7vkrb_(double* block, const double* C, const int32_t& neqd);

// Inputs of the denominator-df work for one set of terms.
struct KenwardInputs {
  int32_t neqd = 0, nfactd = 0, nedf = 0, nwv = 0;
  int64_t lssp = 0;
  const double* C = nullptr;        // dense block as k7vkds_ leaves it
  const double* ai = nullptr;       // packed covariance of the variance parameters (nwv rows)
  const int32_t* noeff = nullptr;
  const int32_t* nlfact = nullptr;
  // Per AI row (0-based): the work block of that parameter, null when the
  // parameter takes no part.  Algebraic method: the derivative D of the
  // absorbed fixed-effect block (the parameter's term block of the
  // derivative of the inverse is then the block of C D C).  Numerical
  // method: the dense inverse of the run in which the parameter was moved
  // by `step`, with `base` the inverse of the unmoved run.
  std::vector<const double*> block;
  std::vector<double> step;
  const double* base = nullptr;
  bool numerical = false;
  // AI row (0-based) of the residual scale, -1 when there is none: the
  // covariance rows are relative to sigma2 there, and the derivative of the
  // inverse with respect to the scale is the inverse itself.
  int32_t residual = -1;
  const int32_t* pattern = nullptr; // mode 1: test patterns, row k at (k-1) s
  int32_t s = 0;
  std::vector<std::string> names;   // term names for the notices
};

// Kenward-Roger (fadj, m) of every treated dense term into pairs (2k-1, 2k)
// and m into fvaldf block 3 (mode 1) or 4 (mode 2).  Returns false when the
// work is given up (the reason in `why`).
bool k7vkwd_(const KenwardInputs& in, const int32_t& mode, double* pairs, double* fvaldf,
             std::string& why);

// Kenward-Roger adjusted covariance of the fixed effects:
// Phi_A = Phi + 2 Phi (Q - sum_ij w_ij D_i Phi D_j) Phi over equations
// 2..neqd (row and column 1 copied from phi).  phi: the packed dense
// inverse; blocks[i] (i < n): the derivative block D_i = -d(Phi^-1)/d theta_i
// (null: none); qsum: the packed second-order sum sum_ij w_ij Q_ij (null:
// none); W: the packed covariance of the n parameters.  Linear variance
// structures, so the second derivatives of V are left out.
void k7vkpa_(double* adj, const double* phi, const double* const* blocks, const double* qsum,
             const double* W, const int32_t& n, const int32_t& neqd);

// Stratum variance table (nwv x (nwv + 3), by columns) from the covariance
// `ai` of the variance parameters (AI-row order); `param` the gamma
// position of each AI row; `residual` the AI row (0-based) of the residual
// scale, whose covariances are relative to sigma2, or -1.
void k7vkst_(const double* ai, const int32_t& nwv, const int32_t* param, const double* gamma,
             const double& sigma2, const int32_t& residual, const int32_t& nfactp,
             const int32_t* submds, const int32_t& submod, double* appstvar);
// ---- end of denominator degrees of freedom and the stratum table ---------------

// ---- Wald table driver -----------------------------------------------------------

struct WaldFit {
  int32_t neq = 0, neqd = 0, nfactd = 0, nfactp = 0, ngamma = 0, nsect = 0, ntrt = 0;
  int32_t nedf = 0, nwv = 0, locs2 = 0, thrlevels = 0, submod = 0;
  int64_t lssp = 0;
  double sigma2 = 1.0, dpmv = 0.0;
  const double* dense = nullptr;    // the unscaled dense inverse (lssp words)
  const double* soln = nullptr;
  const double* vsoln = nullptr;
  const double* yssqu = nullptr;
  const int32_t* noeff = nullptr;
  const double* ai = nullptr;       // covariance of the variance parameters
  double* gamma = nullptr;
  const int32_t* rgmstr = nullptr;
  std::vector<int32_t> param;       // gamma position of each AI row
  std::vector<int32_t> wvcol;       // its working-variate column (derivative block + 1)
  const int32_t* submds = nullptr;
  double* kenarea = nullptr;        // the Kenward-Roger area
  int64_t kenwords = 0;             // its length
  int32_t kenadd = 0;               // its 1-based position in the known-structure table
  int32_t* marker = nullptr;        // the marker block (null when absent)
  int32_t kenward_area = 0;         // position of the algebraic blocks, <= 0 when missing
  WaldTerms terms;
  int32_t fown = 0;
  int32_t* ownlst = nullptr;
  int64_t ownlen = 0;
  double* fvaldf = nullptr;
  int32_t* aovkcode = nullptr;
  double* appstvar = nullptr;
  // Numerical method: one pass of the iteration body at `gamma` that stops
  // after the absorption and stores its dense block at 1-based position
  // `pos` of the known-structure table; returns the pass's fault code.
  std::function<int32_t(double* gamma, int32_t pos)> rerun;
  std::vector<std::string> warnings;  // for the user, in order
};

// F-inc, F-con with marginality codes, denominator df (kenwrd 1 numerical,
// 6 algebraic; set to 0 when given up) and the stratum table.
void k7vaovcalc_(WaldFit& w, int32_t& kenwrd, int32_t& typeiii);
// ---- end of Wald table driver ------------------------------------------------------

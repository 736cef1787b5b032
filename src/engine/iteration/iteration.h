// What the iteration subsystem offers the interface layer and the rest of the
// engine.
#pragma once
#include <cstdint>

struct WvCell;
struct WvStore;
struct WvSpill;

// ---- Least-squares parameters of a linear variance constraint --------------
// Mt: M' as an n x m matrix by columns (M the m x n constraint matrix);
// P: receives (M'M)^-1 M' (n x m by columns); n: free parameters in, rank of
// M'M out; m: constrained parameters; W: work area of at least
// n(n+1)/2 + 5 max(n, m) doubles (packed inverse of M'M, M' sigma_m, sigma_n);
// gamma: the variance parameters, whose positions pos(1..m) (ascending,
// 1-based) are replaced by their least-squares fit M sigma_n; flag: 0 when
// M'M is positive definite, else singular plus negative pivots.
void xxxxe_(const double* Mt, double* P, int32_t& n, const int32_t& m, double* W, double* gamma,
            const int32_t* pos, int32_t& flag);
// ---- end of least-squares parameters of a linear variance constraint -------

// ---- EM updates of unstructured matrices ----------------------------------------
// Element (e1, e2) of the inverse coefficient matrix of the iteration by
// equation; `fault` is set when the lookup fails.
struct InverseReader {
  double (*element)(const void* context, int32_t e1, int32_t e2, int32_t& fault) = nullptr;
  const void* context = nullptr;
};
// Order of the unstructured matrix of a structure record (lstruc words): the
// structure's order (word 1), divided by word 15 when that is set.
inline int32_t us_matrix_order(const int32_t* rec) {
  return rec[14] > 0 ? rec[0] / rec[14] : rec[0];
}
// Singular and negative pivots of a packed symmetric matrix of order q, and
// the first diagonal element of its generalised inverse.
void us_definiteness(const double* values, const int32_t& q, int32_t& nsing, int32_t& nneg,
                     double& inv11);
// One EM step of the unstructured matrix G (order q, parameters from
// position pos) from its scores: out = G + G S G / divisor, S the packed
// scores with the diagonal doubled (twice the derivative of the
// log-likelihood by the matrix), left in smat for the traces.
void us_em_step(const double* G, const double* scores, const int32_t* airow, const int32_t& nwv,
                const int32_t& pos, const int32_t& q, const double& divisor, double* out,
                double* smat);
// y = A x, A packed symmetric of order n.
void k7vems_(const double* A, const double* x, double* y, const int32_t& n);
// P = A B A for packed symmetric A, B of order n; w: n doubles of work.
void k7vemp_(double* P, const double* A, const double* B, double* w, const int32_t& n);
// P := A P A', A a full n x n matrix by columns; w (n) and T (packed) work.
void k7vemm_(const double* A, double* P, double* w, double* T, const int32_t& n);
// Solves A x = b in place (x into b; A overwritten), pivots not above 1e-8
// left uneliminated.
void k7vemb_(double* b, double* A, const int32_t& n);
// s = x_S' B_SS x_S / 2 over rows and columns first..last of packed B.
void k7vsct_(double& s, const double* x, const double* B, const int32_t& first,
             const int32_t& last);
// EM (code 1, 3, 7, 9) or PX-EM (2, 4, 6, 8) iterations, or the single EM
// step alone (5, or 0), for the unstructured matrices of residual sections
// and random terms; target: a parameter of the one matrix to update (0 all).
// Results into gstart, scores corrected for the changes, codes marked (+60,
// or 8 for an almost singular matrix), emcount raised per step and iteration.
void k7vemu_(const int32_t& code, int32_t& emcount, const int32_t& target,
             const int32_t* struc, const int32_t& lstruc, const int32_t& nstruc,
             int32_t* rgmstr, const double* soln, const int32_t& nwv, const int32_t& nsect,
             const int32_t& nspat, const int32_t* nrsect, const int32_t* airow, int32_t& pcmax,
             const double* aisave, double* scores, const int32_t& nfact,
             const int32_t* nlfact, const double& sigma2, double* gstart,
             const double* gentry, const int32_t* tyfact, const InverseReader& cinv,
             const int32_t& debug, const int32_t& unit);
// ---- end of EM updates of unstructured matrices ---------------------------------

// ---- Parameter update ---------------------------------------------------------
// Outcome of the acceptance rules for one parameter: the accepted value, its
// constraint code, and whether the value becomes the parameter's start value
// for the later attempts of the call (a variance put on its boundary).
struct StepDecision {
  double value = 0.0;
  int32_t code = 0;
  bool hold_start = false;
};

// Acceptance rules for one free parameter: current value gamma, step delta,
// standard error se, reference value a, previous value prev (both as the
// update chooses them), the previous-iteration value pgam, type t, code c,
// link entry, an optional lower bound (type 8); may change stepsz (a
// correlation that flips) and the largest relative loading step rmax.
StepDecision k7vacc_(const double& gamma, const double& delta, const double& se,
                     const double& a, const double& prev, const double& pgam,
                     const int32_t& t, const int32_t& c, const int32_t& link,
                     const double* gbound, double& stepsz, double& rmax);

// The parameter update (59 arguments; see parameter_update.cpp).  slot36
// points at option slots 36 to 39; score1/score2 may be null when the option
// `score` is off; gbound may be null (no lower bounds).  The update keeps its
// scratch in areas of its own: uswork and smat are not read (they may be
// null); the EM updates reach the inverse coefficient matrix through cinv.
void k7vupd_(double* gamma, const int32_t& ngamma, const int32_t* airow, const int32_t& nwv,
             double* ai, double* aiin, double* score2, double* aiwork, double* aisave,
             double* swork, double* scores, double* score1, const int32_t& nstruc,
             const int32_t* struc, const int32_t& lstruc, const int32_t& unused16,
             int32_t& slot10, const int32_t& pxem, int32_t* slot36, const double& dL,
             double* strwork, const int32_t& nsect, const int32_t* nrsect,
             const int32_t& nspat, const int32_t& word25, const double* soln,
             double* uswork, double* smat, int32_t* smati, const int32_t& word30,
             const int32_t& word31, const int32_t* nlfact, const int32_t& nfact,
             const int32_t* tyfact, double& parcount, const int32_t& nvsfcnt, double* gstart,
             double* gentry, double* tolwork, const double& sigma2, double* pgamma,
             const int32_t* tgamma, int32_t* rgmstr, const int32_t* gequal, const double* gmcon,
             const int32_t& lgmcon, const int32_t& ngmcon, const double* gbound,
             const int32_t& SLOW, double& stepsz, const int32_t& slot62,
             const int32_t& unused52, int32_t& pcmax, const int32_t& iexcl, int32_t& nrestr,
             const int32_t& nit, int32_t& ifault, const int32_t& ldebug, const int32_t& iunit,
             const InverseReader& cinv = InverseReader());

// Clears the update's state kept between calls; the fit entry calls it so
// that every fit starts from the same state.
void k7vupd_reset_();
// The step size in force when the previous call finished.
double k7vupd_prevstepsz_();
// ---- end of parameter update ---------------------------------------------------

// ---- Iteration body -----------------------------------------------------------
// Word positions (from x(1)) of the parameter-sized areas of one call, laid
// from the top of the free workspace down; `top` is the highest word left
// for the formed structures and the equation store.
struct IterationPartition {
  int64_t kdet = 0, sdet = 0, ptrace = 0, score = 0, aicopy = 0, strwork = 0, parwork = 0;
  int64_t lbeq = 0, wvmap = 0, slot31 = 0, top = 0;
};
IterationPartition k7vitp_(const int64_t& lxfree, const int32_t& nainv, const int32_t& nstruc,
                           const int32_t& ngamma, const int32_t& neq);

// The work areas below the parameter-sized ones, from p.top down: three of
// lenwk words (the second at least npvals), one of lenwk / ntrt, a spare
// word, one of kmax (the largest order of a known matrix stored as sparse
// rows); then, below their bottom T, the missing-trait pattern table
// ((nrow / ntrt) / 2 + 6 necode words, or one word without patterns) and,
// with record weights, nrow ntrt words for their square roots.  `free_top`
// is the highest word left for the structures and the store; 0 when the
// areas or reservations do not fit (fault 6).
struct IterationWork {
  int64_t area10 = 0, area11 = 0, area12 = 0, area13 = 0, area14 = 0, T = 0;
  int64_t pattern = 0, weights = 0, free_top = 0;
};
IterationWork iteration_work_areas(const IterationPartition& p, int64_t lenwk, int32_t npvals,
                                   int32_t ntrt, int64_t kmax, int32_t necode, int32_t nrow,
                                   bool root_weights);

// The saved elimination order of a large model in the session's scratch
// directory: read into word 2 of the equation table when its header (neqd,
// neq, nfact, and H and T no larger than now) matches and it holds a
// permutation of 1..neq (true), else removed (false); written only as a new
// file (true when written).
bool read_equation_order(int32_t neqd, int32_t neq, int32_t nfact, int64_t H, int64_t T,
                         int32_t* eqtable);
bool write_equation_order(int32_t neqd, int32_t neq, int32_t nfact, int64_t H, int64_t T,
                          const int32_t* eqtable);

// Linear predictor of the design row whose response stands at position k.
double k7vybr_(const double* yxz, const int32_t* kyxz, const double* soln, const int32_t& neq,
               const int64_t& k);

// v(1..nv) := 0, then v(idx(i)) += w(1 + (i-1) ld) for i = 1..n.
void k7vemc_(const int32_t* idx, const int32_t& n, const double* w, const int32_t& ld, double* v,
             const int32_t& nv);

// The nested block of the ordering, option slots 28 to 30 (slot[0..2]), as
// the caller names it: with slot 28 >= 1, slot 30 names a model term (its
// position in the equation order, 1 .. nfact); a term of two structures
// (tyfact 20000 + s) makes slots 29 and 30 the orders of structures s and
// s + 1, any other term (one structure, or three or more) makes slot 30 its
// equations divided by slot 29. Nothing changes when slot 28 < 1, when the
// term or the structures do not exist, or when slot 29 < 1 for such a term.
void nested_block_slots(int32_t* slot, const int32_t& nfact, const int32_t* tyfact,
                        const int32_t* nlfact, const int32_t* struc, const int32_t& lstruc,
                        const int32_t& nstruc);

// One AI-REML iteration (62 arguments, in the engine's order).
void k7vitr_(const int32_t& neq, const int32_t& nrow, const int64_t& lyxz, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t* submds,
             const int32_t& submod, const int32_t& nspat, const int32_t& neqdf,
             int32_t& neqd, const int32_t& nsect, const int32_t* nrsect, const int32_t& ntrt,
             const double& dpmv, int32_t& necode, const int32_t& nainv, const int32_t* lcainv,
             double* ainv, const int32_t* llainv, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* tyfact, const int32_t& nstruc, int32_t* struc,
             const int32_t& lstruc, int64_t* strucm, int64_t* lbri, const int32_t& ngamma,
             double* gamma, double* pgamma, int32_t* tgamma, int32_t* rgmstr, double& stepsz,
             double& loglik, double* soln, double* vsoln, double* resid, double& sigma2,
             int32_t& nedf, double* ai, int32_t& nwv, int32_t* noeff, int32_t& nsing,
             double* yssqu, int32_t* gequal, const double* gmcon, const int32_t& lgmcon,
             const int32_t& ngmcon, const int64_t& lxfree, double* x, int32_t* ix,
             int32_t* prdcode, double* prdval, double* prddes, const int32_t& nit,
             int32_t* aiopt, double* optvec, const int32_t& naiopt, const int32_t& nidr,
             int32_t& ifault, double& det);

// Clears the state that the iteration body and the update keep between
// calls; called at the start of every fit.
void k7vitr_reset_();
// What the last iteration found its residual model to need that this
// version does not offer ("" when nothing); the iteration then ended with a
// fault.  Cleared at every entry of the iteration body.
const char* residual_model_unavailable();

// The data pass of one residual section on the general path (several
// traits, or a structured residual): per block of records the records'
// sparse working variates (the response for the scale parameter, the
// residual over the section variance for that parameter, the design part
// from the coefficient lists), the residual structures' working variates of
// the block's residuals and their products into the AI matrix and the row
// store.  rows: the section's design rows from keyd (0-based starts); row0:
// the design rows of earlier sections; patno: the pattern of every unit of
// the section (null without patterns).  Returns 1 after a fault.
struct ResidualPass {
  const double* yxz = nullptr;
  const int32_t* kyxz = nullptr;
  const int32_t* keyd = nullptr;
  int32_t nrow = 0, neq = 0, neqd = 0, nwv = 0, nspat = 1, ntrt = 1, necode = 0;
  int32_t nstruc = 0, lstruc = 16;
  int32_t* struc = nullptr;
  const int64_t* strucm = nullptr;
  const int64_t* lbri = nullptr;
  const int32_t* rgmstr = nullptr;
  const double* gamma = nullptr;
  const int32_t* wvmap = nullptr;
  double* x = nullptr;  // the formed structures
  const int64_t* patterns = nullptr;
  const int32_t* lcainv = nullptr;
  const double* ainv = nullptr;
  const int32_t* llainv = nullptr;
  int32_t* eqtable = nullptr;
  double dpmv = -1e-37;
  int32_t ycol = 0;  // working-variate column of the scale parameter
  double yshift = 0.0;  // subtracted from the response in its working variate
  // Several traits: the response of a row whose first model equation is
  // trait_eq[k] is shifted by trait_shift[k] instead (ntrait_shift of them).
  const int32_t* trait_eq = nullptr;
  const double* trait_shift = nullptr;
  int32_t ntrait_shift = 0;
  // The shift of the response at 1-based design position `position`.
  double shift_at(int64_t position) const {
    for (int32_t k = 0; k < ntrait_shift; ++k)
      if (kyxz[position] == trait_eq[k]) return trait_shift[k];
    return ntrait_shift > 0 ? 0.0 : yshift;
  }
  int32_t pass = 0;  // option slot 5
  // Residual columns of the closing pass with outlier statistics (option
  // slot 50; 0 otherwise): the table the blocks fill and the columns a
  // missing response marks.
  int32_t outlier = 0;
  int64_t cursors = 64;
  // The section's residual is the tridiagonal multinomial weight record
  // (no residual parameters): the rows of a record's units come from it.
  bool multinomial = false;
  // Root weights of the records at x(wroot + r) (0: no record weights).
  int64_t wroot = 0;
};
int32_t k7vdpass_(const ResidualPass& p, const int32_t* sec, const int32_t& row0,
                  const int32_t* patno, const double* soln, double* resid, double* ai,
                  const WvCell* coef, WvStore& st, WvSpill& sp, int32_t& ifault);
// ---- end of iteration body -----------------------------------------------------

// ---- GLM families, links and the GLM step --------------------------------------
// Family codes: 1 normal, 2 binomial, 3 Poisson, 4 Gamma, 5 negative binomial,
// 9 cumulative multinomial.  Link codes: 1 identity, 2 logit, 3 probit,
// 4 complementary log-log, 5 log, 6 square root, 7 inverse, 8 censored
// normal, 15 LNR (mu = -1/(1-exp(-eta))), 17 INR (mu = 1/eta - 1).

// The record shared by the GLM step and the family routine.
struct GlmmCommon {
  double mu = 0.0;       // mean of the current linear predictor
  double DMUD = 0.0;     // d mu / d eta
  double yOBS = 0.0;     // response (set by the caller; may be replaced)
  double WT = 0.0;       // the record's total or weight
  double SUMLOW = 0.0;   // sum of the linear predictors below their bound in this pass
  double SUMHIGH = 0.0;  // the same above their bound
  double MUFLOOR = 0.0;  // Poisson mean floor
  double ETAPREV = 0.0;  // previous threshold's linear predictor + 0.01
  int32_t NLOW = 0, NHIGH = 0;
  int32_t IROW = 0;      // design row of the current record (debug listing)
  void reset_pass();     // zeroes the bound counts and sums
};
extern GlmmCommon glmmcm_;

// Start-up of one trait: checks the link against the family (replacing it by
// the family's default), turns a starting mean into a starting linear
// predictor and, with print = 1, prints the family description and notes.
void initql_(const int32_t& family, int32_t& link, const double& mean, const double& total,
             double& start, const int32_t& print, double& dispersion, double& phi,
             const int32_t& points, int32_t& countflag);
// The older start-up: no count form; writes its lines to units 6 and 7.
void initgl_(const int32_t& family, int32_t& link, const double& mean, const double& total,
             double& start, const int32_t& print, double& dispersion, double& phi,
             const int32_t& points);
// The description set by the last start-up (family, link and mean function).
const char* initql_description_();

// Mean, derivative, iterative weight (into wt at row k, stride kwtcol) and
// half deviance of one linear predictor; eta comes back clamped.
void aiglms_(const int32_t& family, const int32_t& link, double& eta, double* wt,
             const int32_t& kwtcol, const int32_t& k, const int32_t& K, const double& dispersion,
             double& deviance, const double& phi, const double& censor, const int32_t& debug);

// The GLM step before a pass: working variates into the response slots of
// the design rows, iterative weights into the record-weight area, the
// deviance (minus the deviance) into `deviance`, invalid responses counted
// in nerrms.  A fit that ends because linear predictors stay out of bounds
// sets nerrms to -1.
void aiglmm_(double* x, int32_t* ldta, double* dvec, const int32_t& lbin, const int32_t& mrow,
             const int32_t& nycol, const int32_t& nyfac, const int32_t* plusnn,
             const int32_t& thrlevels, const int32_t& nrow, const int32_t& ntrt,
             const int32_t& ntrt2, const int32_t& wtcol, double* yxz, const int32_t* kyxz,
             const int32_t* keyd, const int32_t* keyn, double* wts, const int32_t& kwtcol,
             const int32_t& offsetcol, double* offsetvec, const int32_t& censorcol,
             const double* soln, const int32_t& neqd, const int32_t& marglm,
             const int32_t& counter, const int32_t& distbn, const int32_t& link,
             double& deviance, const double& trues2, const double& dispersion,
             double* optvec, double& glmphi, int32_t& btotal, const double* summry,
             const int32_t* inter, const int32_t* nlev, const int32_t& debug,
             const int32_t& dvmdlu, int32_t& nerrms);
// Clears the GLM step's tables; called at the start of every fit.
void aiglmm_reset_();
// The first invalid response (or missing column) that the last GLM step
// counted among its errors, as a sentence; empty when it counted none.
const char* aiglmm_error_text();
// ---- end of GLM families, links and the GLM step -------------------------------

// ---- GLMM quadrature -----------------------------------------------------------
// Rules of 10 and 20 points for the standard normal density (nodes of 10,
// nodes of 20, weights of 10, weights of 20).
extern const double quadaw_[60];
// Quadrature design values of the rows (the coefficients of equations 2 to
// zcol + 1 right after the response) and the nodes and weights of the
// product rule of zcol dimensions; false when the rule cannot be set up.
bool quinit_(const int32_t& zcol, const int32_t& actrow, double* zval, const double* yxz,
             const int32_t* ldta, const int32_t* keyd, double* zqa, double* zqw,
             const int32_t& nqp, const int32_t& qpoint);
// quinit_ with its outcome as ifail (1 failed, 0 set up).
void quiniw_(const int32_t& zcol, const int32_t& actrow, double* zval, const double* yxz,
             const int32_t* ldta, const int32_t* keyd, double* zqa, double* zqw,
             const int32_t& nqp, const int32_t& qpoint, int32_t& ifail);
// Posterior weights of the points for one group of nrec records: the rule
// weights times the conditional likelihood of every record at the point,
// normalised, the likelihood taken through the records' half deviance of the
// family and link (aiglms_).  y the responses (proportions for the binomial),
// total their totals, eta the linear predictors without the group effect, z
// the records' quadrature design values (zcol each), L the factor of the
// group effect's covariance (lower triangle packed by rows).  halfdev
// receives the posterior mean of the group's half deviance.  False, with
// post untouched, unless zcol is 1 to 3 and nqp at least 1.
bool aiqpost_(const int32_t& family, const int32_t& link, const int32_t& nrec, const double* y,
              const double* total, const double* eta, const double* z, const int32_t& zcol,
              const double* L, const double* zqa, const double* zqw, const int32_t& nqp,
              double* post, double& halfdev);
// The quadrature step before a pass of a binomial or Poisson model with one
// trait, records grouped by the value of data column gcol (at most `levels`
// groups): at the first GLM iteration the start-up (announcing qpoint points)
// and the check of the responses; then per group the posterior weights of
// the nqp points (post, nqp doubles of work) and minus the deviance into
// `deviance`.  The working variates and weights that the posterior weights
// would give the records, and the update of the group effect's covariance,
// are not settled: every call ends with fault 1099 after naming what stopped
// it (another family, a layout it cannot read, too many groups, invalid
// responses counted in nerrms, or the unsettled working variates).
void aiquad_(double* x, double* dvec, const int32_t& lbin, const int32_t& nycol,
             const int32_t& nrow, const int32_t& ntrt, const int32_t& wtcol, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t* keyn,
             const int32_t& offsetcol, const double* soln, const int32_t& neq,
             const int32_t& counter, const int32_t& distbn, const int32_t& link,
             double& deviance, double& glmphi, int32_t& btotal, const double* summry,
             const int32_t& gcol, const int32_t& levels, const int32_t& zcol,
             const int32_t& nqp, const int32_t& qpoint, const double* zqa, const double* zqw,
             const double* zval, const double* L, double* post, int32_t& nerrms,
             int32_t& ifault);
// Clears the quadrature step's start value and link; called at the start of
// every fit.
void aiquad_reset_();
// ---- end of GLMM quadrature ------------------------------------------------------

// The steps of the iteration body and the state they share (this folder only).
// k7vitr_ (iteration_body.cpp) runs them in order.  The state is split by
// concern, and each step takes the parts it reads (by const reference) and
// the parts it writes (by reference):
//   Design           the model and its design rows, as the call hands them over;
//   Tables           the variance structures and the known matrices;
//   ResidualModel    what the set-up settles about the residual sections;
//   Parameters       the variance parameters and their constraints;
//   Options          the option slots, optvec and the call's switches;
//   Notes            what outlives the call (kept by the module);
//   WorkAreas        the partition of the workspace and its work areas;
//   EquationStore    the mixed-model equations, formed, ordered, absorbed;
//   ResponseShift    the shift of the response the equations are formed with;
//   WorkingVariates  the working variates and their row store;
//   Outputs          what the call returns (solutions, log-likelihood, ...).
// A const part whose fields are pointers leaves those fields alone; the
// areas they point to are written only by steps that take the part by
// reference (the known-matrix table ainv holds areas that some steps
// write: those take Tables by reference).  The buffer `ai` passes through
// three stages, each its own view of the same doubles (WvProducts,
// AiMatrix, AiInverse): the step that ends a stage takes the view of it and
// hands on the view of the next.  A step that returns bool returns false
// when the call ends there: after a fault (ifault set) or at the end of a
// shortened pass.
#pragma once
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "iteration.h"
#include "services/vocabulary.h"
#include "workspace_views.h"

namespace iteration_body_detail {

constexpr int32_t kNaiopt = 70;

// What the iteration body keeps beyond one call, until the next reset.
struct Notes {
  const char* unavailable = "";  // the residual model this version does not fit
  bool no_shift = false;         // a shift of the response could not be taken back
};

// The module's static state: the working copy of the option vector (cleared
// and reloaded at every entry, copied back at every exit) and the notes.
struct IterationState {
  int32_t aiopt[kNaiopt] = {};
  Notes notes;
  void reset() { *this = IterationState(); }
};

// The model and its design rows (read only; zero_weight_traits_missing
// marks responses missing in place, as the caller's contract allows).
struct Design {
  const int32_t &neq, &nrow;
  const int64_t& lyxz;
  const double* yxz;
  const int32_t *kyxz, *keyd, *submds;
  const int32_t &submod, &nspat;
  const int32_t& neqd;  // dense equations (at least 1 once the store is laid out)
  const int32_t& nsect;
  const int32_t* nrsect;
  const int32_t& ntrt;
  const double& dpmv;
  const int32_t& nfact;
  const int32_t *nlfact, *tyfact;
  const int32_t& nit;
  int32_t traits = 1;  // max(ntrt, 1)
};

// The variance structures and the known matrices.  The evaluation of the
// structures writes words of struc, strucm and lbri; the known-matrix table
// ainv holds the record weights and the areas some outputs are copied to.
struct Tables {
  const int32_t& nainv;
  const int32_t* lcainv;
  double* ainv;
  const int32_t* llainv;
  const int32_t& nstruc;
  int32_t* struc;
  const int32_t& lstruc;
  int64_t *strucm, *lbri;
  int32_t& necode;  // missing-trait patterns (their classification sets it)
  // From the evaluation of the structures: the structures rotated, and
  // whether they ask for a new order of the equations.
  int32_t nrotate = 0, reorder = 0;
};

// The residual sections as the set-up settles them.
struct ResidualModel {
  bool multinomial = false;     // one cumulative multinomial section
  int64_t* patterns = nullptr;  // missing-trait pattern table (necode entries)
  ws_int32* patno = nullptr;    // the pattern of each unit
  int32_t general_from = 0;     // the first section on the general path
  int64_t wroot = 0;            // root weights at x(wroot + r); 0 without
};

struct Parameters {
  const int32_t& ngamma;
  double *gamma, *pgamma;
  int32_t *tgamma, *rgmstr;
  double& stepsz;
  int32_t* gequal;
  const double* gmcon;
  const int32_t &lgmcon, &ngmcon;
  int32_t scale_par = 0;  // the scale parameter (its position in gamma)
  int32_t spar = 0;       // the first section's variance parameter
};

struct Options {
  int32_t* aiopt;  // the caller's option vector (its working copy is `slots`)
  double* optvec;
  const int32_t& naiopt;
  int32_t* slots;
  int32_t nopt = 0;  // option slots copied in and out
  bool trace = false;
  int32_t unit = 19, debug = 0;
  int32_t pass = 0;     // the pass selector (Opt::PassSelector)
  int32_t variant = 1;  // absorption variant
  int32_t& opt(Opt s) { return ::opt(slots, s); }
  int32_t opt(Opt s) const { return ::opt(static_cast<const int32_t*>(slots), s); }
  double& opt(OptVal s) { return ::opt(optvec, s); }
  double opt(OptVal s) const { return ::opt(static_cast<const double*>(optvec), s); }
};

// Partition of the workspace and the sizes of the work areas.  The areas of
// the partition: log-determinants of the known matrices and of the
// structures, parameter traces, scores, the update's structure and parameter
// work, the equation table and the working-variate map.
struct WorkAreas {
  const int64_t& lxfree;
  double* x;
  int32_t* ix;
  IterationPartition part{};
  double *kdet = nullptr, *sdet = nullptr, *ptrace = nullptr, *score = nullptr;
  double *strwork = nullptr, *parwork = nullptr;
  ws_int32* eqtable = nullptr;
  int32_t maxorder = 1;  // the largest order of a structure with parameters
  int64_t row_work = 0;  // work of a row of R^-1 or of a direct-product G^-1
  int64_t cursors = 64;  // row-server cursors
  int32_t lenwk = 0;
  int32_t npvals = 0;
  bool root_weights = false;
  IterationWork work{};
  int64_t ktop = 0;  // the structures are formed downwards from here
};

// The equation store below the formed structures.
struct EquationStore {
  int64_t LSSP = 0, extent = 0, NCAP = 0, LX = 0;
  double* ssp = nullptr;
  ws_int32* links = nullptr;
  int32_t leftout = 0;  // records the forming left out
  int32_t zeropsi = 0;  // a factor-analytic term with zero specific variances
  int32_t nswap = 0;
  double rss = 0.0;  // the residual sum of squares after the absorption
  // Start of row k of the stored equations (its link word).
  int64_t row_start(int32_t neq, int64_t k) const { return links[2 * (NCAP - neq + k - 1) + 1]; }
};

// The shift of the response (one trait) or of each trait's response.
struct ResponseShift {
  double yshift = 0.0;
  // Several traits: the equation of each trait and its shift (empty: none).
  std::vector<int32_t> trait_eq{};
  std::vector<double> trait_shift{};
  std::vector<double> shifted{};  // the shifted design values (with a shift)
  const double* yform = nullptr;  // the design values the equations are formed from
};

struct WorkingVariates {
  int32_t& nwv;               // their count (returned to the caller)
  ws_int32* wvmap = nullptr;  // each parameter's working variate (two words)
  int32_t ycol = 0;           // the scale parameter's (the response)
  int64_t cap = 0;            // cells of the pool
  WvCell* pool = nullptr;     // coefficient lists of the random terms (over the links)
  int32_t used = 0;
  WvStore st{};          // the row store of the records
  WvDenseRows wvrows{};  // its rows when held densely
  WvSpill sp{};
  ResidualPass rp{};  // what the general path of the data pass reads
};

struct Outputs {
  double& loglik;
  double *soln, *vsoln, *resid;
  double& sigma2;
  int32_t& nedf;
  double* ai;  // through its stages: WvProducts, AiMatrix, AiInverse
  int32_t* noeff;
  int32_t& nsing;
  double* yssqu;
  double& det;
  int32_t* prdcode;
  double *prdval, *prddes;
};

// The stages of the packed buffer `ai` (np = nwv(nwv + 1)/2 doubles).
// Sums over the records of the products of the working variates (the data
// pass adds them).
struct WvProducts {
  double* packed = nullptr;
  int64_t np = 0;
};
// The average-information matrix: the products absorbed through the
// factored equations and scaled to the variance parameters; the quadratic
// parts of the scores are read from it.
struct AiMatrix {
  double* packed = nullptr;
  int64_t np = 0;
  // Element (i, j), 1-based, either triangle.
  double& operator()(int64_t i, int64_t j) const {
    return i >= j ? packed[i * (i - 1) / 2 + j - 1] : packed[j * (j - 1) / 2 + i - 1];
  }
};
// The inverse of the AI matrix over the free parameters, which the update
// leaves (through the factor it forms in its own copy).
struct AiInverse {
  double* packed = nullptr;
  int64_t np = 0;
};

// Shared by the steps: the end of a call over a residual model that is not
// available, a queued message, the end of a shortened pass.
void unavailable(Notes& notes, int32_t& ifault, const char* what);
void queue(const char* text, int32_t level);
void clear_vsoln(const Design& d, Outputs& out);

// The record weights in the known-matrix table ainv, from the 1-based
// position that option slot 8 holds; nullptr when the fit has none.  The
// only place the body turns that position into a pointer.
inline const double* table_record_weights(const Tables& t, const Options& o) {
  return o.opt(Opt::RecordWeights) >= 1 ? t.ainv + (o.opt(Opt::RecordWeights) - 1) : nullptr;
}

// The fields of the structures and the known matrices that every reader of
// the formed structures takes from the call.
template <class C>
void known_matrices_into(C& c, const Tables& t) {
  c.strucm = t.strucm;
  c.lbri = t.lbri;
  c.ainv = t.ainv;
  c.llainv = t.llainv;
}
template <class C>
void structures_into(C& c, const Tables& t) {
  known_matrices_into(c, t);
  c.struc = t.struc;
  c.lstruc = t.lstruc;
  c.nstruc = t.nstruc;
  c.lcainv = t.lcainv;
}
// The fields of the design records.
template <class C>
void records_into(C& c, const Design& d) {
  c.yxz = d.yxz;
  c.kyxz = d.kyxz;
  c.keyd = d.keyd;
  c.nrow = d.nrow;
  c.nspat = d.nspat;
  c.ntrt = d.ntrt;
  c.dpmv = d.dpmv;
}

// Partition and checks (iteration_body_setup.cpp).
void partition_workspace(const Design& d, const Tables& t, const Parameters& p, Options& o,
                         WorkAreas& w, WorkingVariates& v);
bool check_sections(const Design& d, const Tables& t, const Parameters& p, int32_t& ifault);
void working_variate_list(const Design& d, Parameters& p, WorkingVariates& v);
bool reserve_work_areas(const Design& d, const Tables& t, const Parameters& p,
                        const WorkingVariates& v, Options& o, WorkAreas& w, int32_t& ifault);
void first_iteration_table(const Design& d, Tables& t, const Options& o, WorkAreas& w);
void zero_weight_traits_missing(const Design& d, const Tables& t, const Options& o);
bool missing_trait_patterns(const Design& d, Tables& t, WorkAreas& w, ResidualModel& m,
                            int32_t& ifault);
bool check_multivariate_sections(const Design& d, const Tables& t, Notes& notes, int32_t& ifault);
void general_path_sections(const Design& d, const Tables& t, ResidualModel& m);
bool record_weights(const Design& d, const Tables& t, ResidualModel& m, Options& o, WorkAreas& w,
                    Outputs& out, Notes& notes, int32_t& ifault);
bool variance_structures(const Design& d, Tables& t, const ResidualModel& m, Parameters& p,
                         Options& o, WorkAreas& w, Notes& notes, int32_t& ifault);
bool left_out_records(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
                      const WorkAreas& w, Notes& notes, int32_t& ifault);

// Forming, ordering and absorption (iteration_body_equations.cpp).
bool lay_out_equation_store(const Design& d, const Options& o, WorkAreas& w, EquationStore& eq,
                            int32_t& ifault);
void shift_response(const Design& d, const Tables& t, const Options& o, const Notes& notes,
                    const WorkAreas& w, const EquationStore& eq, ResponseShift& sh);
bool form_equations(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
                    const Options& o, WorkAreas& w, const ResponseShift& sh, EquationStore& eq,
                    Outputs& out, int32_t& ifault);
// Debug listing of the data part of the equations (algebraic denominator df).
void list_data_part(const Design& d, const EquationStore& eq);
bool add_random_terms(const Design& d, const Tables& t, const Parameters& p, const Options& o,
                      WorkAreas& w, EquationStore& eq, int32_t& ifault);
void iterative_solve(const Design& d, const Parameters& p, Options& o, WorkAreas& w,
                     const EquationStore& eq, const WorkingVariates& v, Outputs& out);
bool ordering(const Design& d, const Tables& t, Options& o, WorkAreas& w, EquationStore& eq,
              int32_t& ifault);
bool absorption(const Design& d, Tables& t, Parameters& p, const Options& o, WorkAreas& w,
                EquationStore& eq, const ResponseShift& sh, Outputs& out, Notes& notes,
                int32_t& ifault);
void denominator_df_blocks(const Design& d, Tables& t, const ResidualModel& m, const Parameters& p,
                           Options& o, const WorkAreas& w, const EquationStore& eq,
                           const WorkingVariates& v, const Outputs& out);

// Degrees of freedom, log-likelihood and predictions
// (iteration_body_likelihood.cpp).
void degrees_of_freedom(const Design& d, const Tables& t, const Options& o, const EquationStore& eq,
                        Outputs& out);
bool working_variate_pool(const Design& d, const WorkAreas& w, const EquationStore& eq,
                          WorkingVariates& v, int32_t& ifault);
bool zero_psi_back_substitution(const Design& d, const Tables& t, const Parameters& p,
                                const WorkAreas& w, const EquationStore& eq, Outputs& out,
                                int32_t& ifault);
void add_determinant(Options& o, Outputs& out);
bool random_term_working_variates(const Design& d, const Tables& t, const Parameters& p,
                                  const WorkAreas& w, EquationStore& eq, WorkingVariates& v,
                                  Outputs& out, int32_t& ifault);
bool log_likelihood(const Design& d, const Parameters& p, Options& o, const EquationStore& eq,
                    Outputs& out, int32_t& ifault);
bool prediction_vectors(const Design& d, const Tables& t, const Parameters& p, Options& o,
                        const WorkAreas& w, const EquationStore& eq, Outputs& out, int32_t& ifault);

// The data pass (iteration_body_data_pass.cpp): the row store started, the
// working-variate products cleared and summed over the records.
bool data_pass(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
               const Options& o, const WorkAreas& w, const ResponseShift& sh, WorkingVariates& v,
               Outputs& out, WvProducts& products, int32_t& ifault);

// AI matrix, scores and the update (iteration_body_scores.cpp).
bool add_half_order_lists(const Design& d, const Tables& t, const Options& o, const WorkAreas& w,
                          WorkingVariates& v, int32_t& ifault);
bool outlier_statistics(const Design& d, const Tables& t, const ResidualModel& m,
                        const Parameters& p, Options& o, const WorkAreas& w,
                        const EquationStore& eq, const WorkingVariates& v, Outputs& out,
                        double& outlier_scale, int32_t& ifault);
bool absorb_ai(const Design& d, const Tables& t, const Parameters& p, Options& o, WorkAreas& w,
               EquationStore& eq, WorkingVariates& v, Outputs& out, const WvProducts& products,
               AiMatrix& ai, int32_t& ifault);
bool scores(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
            const Options& o, WorkAreas& w, EquationStore& eq, const WorkingVariates& v,
            const Outputs& out, int32_t& ifault);
void score_quadratic_parts(const WorkingVariates& v, const AiMatrix& ai, WorkAreas& w);
void ai_scaling_factor(const Options& o, const WorkingVariates& v, AiMatrix& ai);
AiInverse update_parameters(const Design& d, Tables& t, Parameters& p, Options& o, WorkAreas& w,
                            const EquationStore& eq, const WorkingVariates& v, Outputs& out,
                            const AiMatrix& ai, int32_t& ifault);
void drop_scale_parameter(const Design& d, Parameters& p, Options& o, WorkingVariates& v,
                          AiInverse& inverse);
void store_offsets_and_outliers(const Design& d, const Tables& t, const Parameters& p, Options& o,
                                const EquationStore& eq, Outputs& out, double outlier_scale);

}  // namespace iteration_body_detail

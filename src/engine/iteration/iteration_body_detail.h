// The steps of the iteration body and the state they share (this folder only).
// k7vitr_ (iteration_body.cpp) runs them in order; each step reads and writes
// the call's arguments and what the earlier steps settled through one
// IterationRun.  A step that returns bool returns false when the call ends
// there: after a fault (ifault set) or at the end of a shortened pass.
#pragma once
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "iteration.h"
#include "workspace_views.h"

namespace iteration_body_detail {

constexpr int32_t kNaiopt = 70;

// Working copy of the option vector; cleared and reloaded at every entry and
// copied back at every exit.
struct IterationState {
  int32_t aiopt[kNaiopt] = {};
  const char* unavailable = "";
  bool no_shift = false;  // a shift of the response could not be taken back
  void reset() { *this = IterationState(); }
};

struct IterationRun {
  // The engine arguments, in their order (neqdf and nidr are not read).
  const int32_t &neq, &nrow;
  const int64_t& lyxz;
  const double* yxz;
  const int32_t *kyxz, *keyd, *submds;
  const int32_t &submod, &nspat;
  int32_t& neqd;
  const int32_t& nsect;
  const int32_t* nrsect;
  const int32_t& ntrt;
  const double& dpmv;
  int32_t& necode;
  const int32_t& nainv;
  const int32_t* lcainv;
  double* ainv;
  const int32_t* llainv;
  const int32_t& nfact;
  const int32_t *nlfact, *tyfact;
  const int32_t& nstruc;
  int32_t* struc;
  const int32_t& lstruc;
  int64_t *strucm, *lbri;
  const int32_t& ngamma;
  double *gamma, *pgamma;
  int32_t *tgamma, *rgmstr;
  double &stepsz, &loglik;
  double *soln, *vsoln, *resid;
  double& sigma2;
  int32_t& nedf;
  double* ai;
  int32_t& nwv;
  int32_t* noeff;
  int32_t& nsing;
  double* yssqu;
  int32_t* gequal;
  const double* gmcon;
  const int32_t &lgmcon, &ngmcon;
  const int64_t& lxfree;
  double* x;
  int32_t *ix, *prdcode;
  double *prdval, *prddes;
  const int32_t& nit;
  int32_t* aiopt;
  double* optvec;
  const int32_t& naiopt;
  int32_t& ifault;
  double& det;
  // The static state: the working copy of the option slots and the notes
  // that outlive the call.
  IterationState& statics;

  // Options of the call.
  int32_t nopt = 0;  // option slots copied in and out
  bool trace = false;
  int32_t unit = 19, debug = 0;
  int32_t pass = 0;     // option slot 5, the pass selector
  int32_t variant = 1;  // absorption variant
  int32_t& slot(int k) { return statics.aiopt[k - 1]; }
  double& ov(int k) { return optvec[k - 1]; }

  // Partition of the workspace and the sizes of the work areas.  The areas
  // of the partition: log-determinants of the known matrices and of the
  // structures, parameter traces, scores, the update's structure and
  // parameter work; the equation table and the working-variate map.
  IterationPartition part{};
  double *kdet = nullptr, *sdet = nullptr, *ptrace = nullptr, *score = nullptr;
  double *strwork = nullptr, *parwork = nullptr;
  ws_int32 *eqtable = nullptr, *wvmap = nullptr;
  int32_t scale_par = 0;  // the scale parameter (its position in gamma)
  int32_t maxorder = 1;   // the largest order of a structure with parameters
  int64_t row_work = 0;   // work of a row of R^-1 or of a direct-product G^-1
  int64_t cursors = 64;   // row-server cursors
  int32_t lenwk = 0;
  int32_t npvals = 0;
  bool root_weights = false;
  int32_t traits = 1;
  IterationWork work{};

  // The residual model.
  bool multinomial = false;
  int64_t* patterns = nullptr;
  ws_int32* patno = nullptr;
  int32_t general_from = 0;  // the first section on the general path
  int64_t wroot = 0;         // root weights at x(wroot + r); 0 without

  // Variance structures.
  int64_t ktop = 0;
  int32_t nrotate = 0, reorder = 0;

  // The equation store and the forming.
  int64_t LSSP = 0, extent = 0, NCAP = 0, LX = 0;
  double* ssp = nullptr;
  ws_int32* links = nullptr;
  double yshift = 0.0;
  // Several traits: the equation of each trait and its shift (empty: none).
  std::vector<int32_t> trait_eq{};
  std::vector<double> trait_shift{};
  std::vector<double> shifted{};  // the shifted design values (with a shift)
  const double* yform = nullptr;  // the design values the equations are formed from
  int32_t leftout_total = 0;
  int32_t zeropsi = 0;

  // Absorption.
  int32_t spar = 0;  // the section's variance parameter
  int32_t nswap = 0;
  double rss = 0.0;

  // Working variates.
  int64_t cap = 0;
  WvCell* pool = nullptr;
  int32_t used = 0;
  WvStore st{};
  WvDenseRows wvrows{};  // the store's rows when held densely
  WvSpill sp{};
  int64_t np = 0;  // elements of the packed AI matrix
  int32_t ycol = 0;
  ResidualPass rp{};
  double outlier_scale = 1.0;
};

// Shared by the steps: the end of a call over a residual model that is not
// available, a queued message, the end of a shortened pass.
void unavailable(IterationRun& r, const char* what);
void queue(const char* text, int32_t level);
void clear_vsoln(IterationRun& r);
// Start of row k of the stored equations (its link word).
inline int64_t row_start(const IterationRun& r, int64_t k) {
  return r.links[2 * (r.NCAP - r.neq + k - 1) + 1];
}

// The record weights in the known-matrix table ainv, from the 1-based
// position that option slot 8 holds; nullptr when the fit has none.  The
// only place the body turns that position into a pointer.
inline const double* table_record_weights(IterationRun& r) {
  return r.slot(8) >= 1 ? r.ainv + (r.slot(8) - 1) : nullptr;
}

// The fields of the structures and the known matrices that every reader of
// the formed structures takes from the call.
template <class C>
void known_matrices_into(C& c, const IterationRun& r) {
  c.strucm = r.strucm;
  c.lbri = r.lbri;
  c.ainv = r.ainv;
  c.llainv = r.llainv;
}
template <class C>
void structures_into(C& c, const IterationRun& r) {
  known_matrices_into(c, r);
  c.struc = r.struc;
  c.lstruc = r.lstruc;
  c.nstruc = r.nstruc;
  c.lcainv = r.lcainv;
}
// The fields of the design records.
template <class C>
void records_into(C& c, const IterationRun& r) {
  c.yxz = r.yxz;
  c.kyxz = r.kyxz;
  c.keyd = r.keyd;
  c.nrow = r.nrow;
  c.nspat = r.nspat;
  c.ntrt = r.ntrt;
  c.dpmv = r.dpmv;
}

// Partition and checks (iteration_body_setup.cpp).
void partition_workspace(IterationRun& r);
bool check_sections(IterationRun& r);
void working_variate_list(IterationRun& r);
bool reserve_work_areas(IterationRun& r);
void first_iteration_table(IterationRun& r);
bool missing_trait_patterns(IterationRun& r);
bool check_multivariate_sections(IterationRun& r);
void general_path_sections(IterationRun& r);
void zero_weight_traits_missing(IterationRun& r);
bool record_weights(IterationRun& r);
bool variance_structures(IterationRun& r);
bool left_out_records(IterationRun& r);

// Forming, ordering and absorption (iteration_body_equations.cpp).
bool lay_out_equation_store(IterationRun& r);
void shift_response(IterationRun& r);
bool form_equations(IterationRun& r);
bool add_random_terms(IterationRun& r);
void iterative_solve(IterationRun& r);
bool ordering(IterationRun& r);
bool absorption(IterationRun& r);
void denominator_df_blocks(IterationRun& r);

// Degrees of freedom, log-likelihood and predictions
// (iteration_body_likelihood.cpp).
void degrees_of_freedom(IterationRun& r);
bool working_variate_pool(IterationRun& r);
bool zero_psi_back_substitution(IterationRun& r);
void add_determinant(IterationRun& r);
bool random_term_working_variates(IterationRun& r);
bool log_likelihood(IterationRun& r);
bool prediction_vectors(IterationRun& r);

// The data pass (iteration_body_data_pass.cpp).
bool data_pass(IterationRun& r);

// AI matrix, scores and the update (iteration_body_scores.cpp).
bool accumulate_ai(IterationRun& r);
bool outlier_statistics(IterationRun& r);
bool absorb_ai(IterationRun& r);
bool scores(IterationRun& r);
void score_quadratic_parts(IterationRun& r);
void ai_scaling_factor(IterationRun& r);
void update_parameters(IterationRun& r);
void drop_scale_parameter(IterationRun& r);
void store_offsets_and_outliers(IterationRun& r);

}  // namespace iteration_body_detail

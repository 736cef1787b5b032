// One average-information REML iteration: evaluates the variance structures,
// forms, orders and absorbs the mixed-model equations, computes the residual
// degrees of freedom and the log-likelihood, forms the working variates, the
// AI matrix and the scores, and updates the variance parameters.  k7vitr_
// runs the steps in order (iteration_body_detail.h); the steps stand in the
// files iteration_body_*.cpp.
//
// Workspace partition (positions count from x(1); `lxfree` is the last word):
// from the top down the known-structure log-determinants (nainv), the
// structure log-determinants (nstruc), the parameter traces (ngamma), the
// score vector (ngamma), the update's packed AI copy (ngamma(ngamma+1)/2),
// structure work (nstruc), parameter work (ngamma), the equation table
// (neq + 1 words: two 32-bit words per equation, kept from one pass to the
// next) and the working-variate map (ngamma words).  Below that the
// structures are formed downwards, and the equation store takes the words
// from x(1) up to the lowest formed structure.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "equations/equations.h"
#include "iteration.h"
#include "iteration_body_detail.h"
#include "services/message_queue.h"
#include "services/services.h"
#include "services/vocabulary.h"

using namespace iteration_body_detail;

namespace {

IterationState istate;

}  // namespace

namespace iteration_body_detail {

// Ends the iteration over a residual model that this version does not fit,
// naming what is missing.
void unavailable(Notes& notes, int32_t& ifault, const char* what) {
  notes.unavailable = what;
  k7vflt_(ifault, 2111);
}

void queue(const char* text, int32_t level) {
  k7verror_(text, level, static_cast<int>(std::strlen(text)));
}

// The end of a shortened pass: the inverse diagonal is not returned.
void clear_vsoln(const Design& d, Outputs& out) { std::fill(out.vsoln, out.vsoln + d.neq, 0.0); }

}  // namespace iteration_body_detail

void k7vitr_reset_() {
  istate.reset();
  k7vupd_reset_();
}

const char* residual_model_unavailable() { return istate.notes.unavailable; }

double k7vybr_(const double* yxz, const int32_t* kyxz, const double* soln, const int32_t& neq,
               const int64_t& k) {
  double s = 0.0;
  for (int64_t i = k + 1;; ++i) {
    const int32_t e = kyxz[i - 1];
    if (e <= 1 || e > neq) break;
    s += yxz[i - 1] * soln[e - 1];
  }
  return s;
}

void k7vemc_(const int32_t* idx, const int32_t& n, const double* w, const int32_t& ld, double* v,
             const int32_t& nv) {
  for (int32_t k = 0; k < nv; ++k) v[k] = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t j = idx[i - 1];
    if (j >= 1 && j <= nv) v[j - 1] += w[int64_t(i - 1) * ld];
  }
}

IterationPartition k7vitp_(const int64_t& lxfree, const int32_t& nainv, const int32_t& nstruc,
                           const int32_t& ngamma, const int32_t& neq) {
  IterationPartition p;
  int64_t top = lxfree;
  auto take = [&](int64_t words) {
    top -= words;
    return top + 1;
  };
  const int64_t ng = ngamma;
  p.kdet = take(nainv);
  p.sdet = take(nstruc);
  p.ptrace = take(ng);
  p.score = take(ng);
  p.aicopy = take(ng * (ng + 1) / 2);
  p.strwork = take(nstruc);
  p.parwork = take(ng);
  p.lbeq = take(int64_t(neq) + 1);
  p.wvmap = take(ng);
  p.slot31 = lxfree - nainv - 2 * int64_t(nstruc) - 2 * ng - ng * (ng + 1) / 2;
  p.top = top - 1;  // one spare word
  return p;
}

IterationWork iteration_work_areas(const IterationPartition& p, int64_t lenwk, int32_t npvals,
                                   int32_t ntrt, int64_t kmax, int32_t necode, int32_t nrow,
                                   bool root_weights) {
  IterationWork w;
  int64_t top = p.top;
  auto take = [&](int64_t words) {
    top -= std::max<int64_t>(words, 0);
    return top + 1;
  };
  const int64_t traits = std::max(ntrt, 1);
  w.area10 = take(lenwk);
  w.area11 = take(std::max<int64_t>(lenwk, npvals));
  w.area12 = take(lenwk);
  w.area13 = take(lenwk / traits);
  --top;  // spare word
  w.area14 = take(kmax);
  w.T = top;
  if (necode >= 1) {
    const int64_t n = (nrow / traits) / 2 + 6 * int64_t(necode);
    if (top <= n + 1) return w;
    w.pattern = take(n);
  } else {
    if (top < 1) return w;
    w.pattern = take(1);
  }
  if (root_weights) {
    w.weights = take(int64_t(nrow) * traits);
    if (top < 1) return w;
  }
  w.free_top = top;
  return w;
}

void nested_block_slots(int32_t* slot, const int32_t& nfact, const int32_t* tyfact,
                        const int32_t* nlfact, const int32_t* struc, const int32_t& lstruc,
                        const int32_t& nstruc) {
  // slot: option slots NestedFirst, NestedDim1 and NestedDim2, from the first.
  auto at = [&](Opt s) -> int32_t& { return slot[slot_number(s) - slot_number(Opt::NestedFirst)]; };
  if (at(Opt::NestedFirst) < 1 || at(Opt::NestedDim2) < 1 || at(Opt::NestedDim2) > nfact) return;
  const int32_t t = at(Opt::NestedDim2) - 1;
  // A term of two structures s and s + 1 (tyfact 20000 + s); any other term,
  // of one structure or of three or more, is cut into blocks of slot 29.
  const int32_t two = 2 * kTyfactStructured;
  const int32_t s = tyfact[t] - two;
  if (tyfact[t] > two && tyfact[t] < 3 * kTyfactStructured) {
    if (s < nstruc && lstruc >= 1) {
      at(Opt::NestedDim1) = word(struc, lstruc, s, Word::Order);
      at(Opt::NestedDim2) = word(struc, lstruc, s + 1, Word::Order);
    }
  } else if (at(Opt::NestedDim1) >= 1) {
    at(Opt::NestedDim2) = nlfact[t] / at(Opt::NestedDim1);
  }
}

void k7vitr_(const int32_t& neq, const int32_t& nrow, const int64_t& lyxz, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t* submds,
             const int32_t& submod, const int32_t& nspat, const int32_t& /*neqdf*/,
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
             int32_t* aiopt, double* optvec, const int32_t& naiopt, const int32_t& /*nidr*/,
             int32_t& ifault, double& det) {
  loglik = 0.0;
  det = 0.0;
  ifault = 0;
  const int32_t nopt = std::min(std::max(naiopt, 0), kNaiopt);
  istate.reset();
  std::copy(aiopt, aiopt + nopt, istate.aiopt);
  removed_records::reset();
  struct Exit {
    int32_t* to;
    const int32_t* from;
    int32_t n;
    ~Exit() {
      std::copy(from, from + n, to);
      removed_records::reset();
    }
  } exit_copy{aiopt, istate.aiopt, nopt};
  Design d{neq,  nrow,  lyxz,   yxz,  kyxz, keyd,  submds, submod, nspat,
           neqd, nsect, nrsect, ntrt, dpmv, nfact, nlfact, tyfact, nit};
  d.traits = std::max(ntrt, 1);
  Tables t{nainv, lcainv, ainv, llainv, nstruc, struc, lstruc, strucm, lbri, necode};
  ResidualModel m;
  Parameters p{ngamma, gamma, pgamma, tgamma, rgmstr, stepsz, gequal, gmcon, lgmcon, ngmcon};
  Options o{aiopt, optvec, naiopt, istate.aiopt};
  Notes& notes = istate.notes;
  WorkAreas w{lxfree, x, ix};
  EquationStore eq;
  ResponseShift sh;
  WorkingVariates v{nwv};
  Outputs out{loglik, soln,  vsoln, resid, sigma2,  nedf,   ai,
              noeff,  nsing, yssqu, det,   prdcode, prdval, prddes};
  o.nopt = nopt;
  o.trace = o.opt(Opt::Debug) == 1 || (o.opt(Opt::Debug) != 0 && nit == 1);
  o.unit =
      nopt >= slot_number(Opt::TraceUnit) && o.opt(Opt::TraceUnit) > 0 ? o.opt(Opt::TraceUnit) : 19;
  o.debug = o.opt(Opt::Debug) != 0 ? 1 : 0;
  if (o.trace) k7vtme_(6, " Started k7vitr", 15);
  o.pass = o.opt(Opt::PassSelector);
  o.variant = o.opt(Opt::AbsorbVariant) <= 0 ? 1 : o.opt(Opt::AbsorbVariant);

  // Partition of the workspace and its checks.
  partition_workspace(d, t, p, o, w, v);
  if (!check_sections(d, t, p, ifault)) return;
  working_variate_list(d, p, v);
  if (!reserve_work_areas(d, t, p, v, o, w, ifault)) return;
  if (nit < 2) first_iteration_table(d, t, o, w);
  // The residual model.
  zero_weight_traits_missing(d, t, o);
  if (!missing_trait_patterns(d, t, w, m, ifault) ||
      !check_multivariate_sections(d, t, notes, ifault))
    return;
  general_path_sections(d, t, m);
  if (!record_weights(d, t, m, o, w, out, notes, ifault)) return;
  // Variance structures, and the records of weight 0 that structured
  // sections leave out.
  if (!variance_structures(d, t, m, p, o, w, notes, ifault) ||
      !left_out_records(d, t, m, p, w, notes, ifault))
    return;

  // Forming.
  if (neqd < 1) neqd = 1;
  if (!lay_out_equation_store(d, o, w, eq, ifault)) return;
  shift_response(d, t, o, notes, w, eq, sh);
  if (!form_equations(d, t, m, p, o, w, sh, eq, out, ifault)) return;
  DdfListing listing;
  const bool ddf_listing = o.opt(Opt::KenwardArea) >= 1 && o.debug != 0 && o.unit == 19;
  if (ddf_listing) copy_data_part(d, t, eq, listing);
  if (!add_random_terms(d, t, p, o, w, eq, ifault)) return;
  if (ddf_listing) copy_equations(d, eq, listing);
  if (o.pass >= 4 && nit == 1) {
    iterative_solve(d, p, o, w, eq, v, out);
    return;
  }
  // Ordering and absorption.
  if (!ordering(d, t, o, w, eq, ifault) || !absorption(d, t, p, o, w, eq, sh, out, notes, ifault))
    return;
  if (ddf_listing) list_eliminated_copy(d, o, w, out, listing);
  if (o.opt(Opt::KenwardArea) >= 1) denominator_df_blocks(d, t, m, p, o, w, eq, v, out);
  if (o.pass == 1 && eq.zeropsi == 0) {
    clear_vsoln(d, out);
    return;
  }

  // Degrees of freedom and log-likelihood.
  degrees_of_freedom(d, t, o, eq, out);
  if (!working_variate_pool(d, w, eq, v, ifault) ||
      !zero_psi_back_substitution(d, t, p, w, eq, out, ifault))
    return;
  add_determinant(o, out);
  if (!random_term_working_variates(d, t, p, w, eq, v, out, ifault)) return;
  if (o.pass == 1) {
    clear_vsoln(d, out);
    return;
  }
  if (!log_likelihood(d, p, o, eq, out, ifault)) return;
  // Prediction vectors (final pass).
  if (!prediction_vectors(d, t, p, o, w, eq, out, ifault)) return;

  // Data pass: residuals and working variates of the records, and the sums
  // of the products of the working variates.
  WvProducts products;
  if (!data_pass(d, t, m, p, o, w, sh, v, out, products, ifault)) return;
  if (o.pass == 2) {
    clear_vsoln(d, out);
    return;
  }

  // The AI matrix, with the outlier statistics of the final pass read from
  // the factor before its absorption replaces it.
  double outlier_scale = 1.0;
  AiMatrix aimatrix;
  if (!add_half_order_lists(d, t, o, w, v, ifault) ||
      !outlier_statistics(d, t, m, p, o, w, eq, v, out, outlier_scale, ifault) ||
      !absorb_ai(d, t, p, o, w, eq, v, out, products, aimatrix, ifault))
    return;
  if (o.pass == 3) return;

  // Scores and the update, which leaves the inverse of the AI matrix.
  if (!scores(d, t, m, p, o, w, eq, v, out, ifault)) return;
  score_quadratic_parts(v, aimatrix, w);
  ai_scaling_factor(o, v, aimatrix);
  AiInverse inverse = update_parameters(d, t, p, o, w, eq, v, out, aimatrix, ifault);
  drop_scale_parameter(d, p, o, v, inverse);
  store_offsets_and_outliers(d, t, p, o, eq, out, outlier_scale);
  if (ifault < 0) return;  // singular parameters are counted, not failures
}

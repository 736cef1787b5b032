// The iteration body's AI matrix, scores and update: the AI matrix from the
// working variates, the outlier statistics of the final pass, the absorption
// of the AI matrix (which leaves the selected inverse), the scores, the
// parameter update and what the caller reads after it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "iteration_body_detail.h"
#include "predict/predict.h"
#include "services/scratch_arrays.h"
#include "services/services.h"

namespace iteration_body_detail {

namespace {

// The store fields every reader of the factor or the inverse rows needs.
ScoreContext store_context(const IterationRun& r) {
  ScoreContext c;
  c.x = r.ssp;
  c.cells = r.links;
  c.lssp = r.LSSP;
  c.rowhead = r.NCAP - r.neq;
  c.neqd = r.neqd;
  c.neq = r.neq;
  return c;
}

// Packed element (i, j) of the AI matrix, either triangle.
double ai_element(const double* ai, int32_t i, int32_t j) {
  if (j > i) std::swap(i, j);
  return ai[int64_t(i) * (i - 1) / 2 + j - 1];
}

}  // namespace

// Terms with a half-order structure add each coefficient list into the row
// of its own equation; the AI matrix takes the products of the working
// variates.
bool accumulate_ai(IterationRun& r) {
  std::vector<double> w(static_cast<std::size_t>(std::max(r.nwv, 1)));
  return k7vwvc_(r.pool, r.st, r.eqtable, r.sp, r.nwv, r.nfact, r.nlfact, r.submds, r.submod,
                 r.tyfact, r.neq, r.struc, r.lstruc, w.data(), r.neqd, r.debug, r.ifault,
                 r.unit) == 0;
}

// Outlier statistics of the final pass, from the factor before the AI
// absorption replaces it: the records, then the random effects in full form
// (any variance structure); the diagonal form comes after the update.
bool outlier_statistics(IterationRun& r) {
  r.outlier_scale = r.rgmstr[r.spar - 1] == 4 ? 1.0 : r.sigma2;
  if (r.slot(52) < 1) return true;
  if (r.rp.outlier > 0 && r.ntrt == 1)
    k7vrie_(r.yxz, r.kyxz, r.lyxz, r.x, r.links, r.NCAP, r.neqd, r.LSSP, r.eqtable, r.nsect,
            r.nrsect, r.neq, r.nspat, r.struc, r.lstruc, r.dpmv, r.wroot, r.vsoln, r.resid,
            r.nrow, r.nrow, r.slot(50), r.sigma2, r.gamma, r.ntrt, r.keyd, r.lcainv, r.ainv,
            r.llainv, r.strucm, r.lbri);
  if (r.slot(51) >= 2 && r.nstruc >= 1) {
    // A quarter of the free working-variate cells.
    const int64_t ncells = std::max<int64_t>(r.st.capacity - r.st.used, 0) / 4;
    k7vgiua_(r.nfact, r.nlfact, r.submds, r.submod, r.gamma, r.tyfact, r.soln, r.neq, r.struc,
             r.lstruc, r.nstruc, r.x, r.links, r.NCAP, r.neqd, r.LSSP, r.eqtable, r.vsoln,
             r.strucm, r.lbri, r.lcainv, r.ainv, r.llainv, r.slot(51), r.outlier_scale, ncells,
             r.dpmv, r.ifault);
    if (r.ifault != 0) return false;
  }
  return true;
}

// The AI matrix absorbed through the factored equations, which it replaces
// by the selected inverse; then scaled to the variance parameters.
bool absorb_ai(IterationRun& r) {
  {
    Scratch<double> w(static_cast<std::size_t>(std::max(r.nwv, r.neq)) + 1);
    Scratch<int32_t> flags(static_cast<std::size_t>(r.neq) + 2);
    // A dense AI block is asked for by a positive option slot 3, its target
    // being ainv at that position; the fit reserves no such area in ainv
    // (the slot is 0 in fits from R), so no target can be vouched for and a
    // request is dropped (slot 3 := 0).
    DenseAiBlock block;
    block.slot3 = &r.slot(3);
    k7vwva_(r.ssp, r.links, r.NCAP, r.st, r.nwv, r.ai, r.neqd, r.LSSP, r.neq, r.eqtable,
            r.NCAP - r.neq, w.data(), flags.data(), r.vsoln, r.nfact, r.nlfact, r.struc,
            r.lstruc, r.tyfact, r.gamma, r.sp, r.nswap, r.debug, r.ifault, r.unit, block);
    r.sp.close();
    if (r.ifault != 0) return false;
  }
  const double aiscale = r.rgmstr[r.spar - 1] == 4 ? 0.5 : 0.5 / r.sigma2;
  for (int64_t k = 0; k < r.np; ++k) r.ai[k] *= aiscale;
  return true;
}

// Scores of the random terms and of the residual structures (their trace
// parts, from the selected inverse).
bool scores(IterationRun& r) {
  const int32_t neq = r.neq, N = r.nrow, maxorder = r.maxorder;
  const int64_t row_work = r.row_work;
  {
    Scratch<double> prodvec(static_cast<std::size_t>(std::max(r.lenwk, neq)) + 1),
        rv(static_cast<std::size_t>(neq + N + row_work) + 64),
        gwork(static_cast<std::size_t>(maxorder) * (maxorder + 1) + 64),
        valwork(static_cast<std::size_t>(N) + 1), xwork(static_cast<std::size_t>(row_work) + 64);
    Scratch<int32_t> rc(static_cast<std::size_t>(neq) + N + 64),
        rowscr(static_cast<std::size_t>(neq) + N + 64), icur(static_cast<std::size_t>(r.cursors));
    ScoreContext ctx = store_context(r);
    ctx.acc = double_view(r.links);
    ctx.acc_room = neq > r.neqd ? row_start(r, r.neqd) : r.NCAP - neq - 2;
    structures_into(ctx, r);
    ctx.eqtable = r.eqtable;
    ctx.wvmap = r.wvmap;
    ctx.score = r.score;
    ctx.gamma = r.gamma;
    ctx.sx = r.x;
    ctx.ptrace = r.ptrace;
    ctx.prodvec = prodvec.data();
    ctx.lenwk = r.lenwk;
    ctx.rowval = rv.data();
    ctx.rowcol = rc.data();
    ctx.rowscr = rowscr.data();
    ctx.gwork = gwork.data();
    ctx.nainv = r.nainv;
    ctx.debug = r.debug;
    ctx.unit = r.unit;
    k7vscg_(ctx, r.nfact, r.nlfact, r.submds, r.submod, r.tyfact, r.vsoln, r.ifault);
    if (r.ifault != 0) return false;
    // Residual scores; a single unstructured section whose only parameter
    // is the scale parameter has no score to form (the update sets it to 0).
    bool residual_scores = !(r.nsect == 1 && r.nspat == 1 && r.nrsect[1] == r.scale_par &&
                             r.struc[int64_t(r.nrsect[2] - 1) * r.lstruc + 1] == 0);
    if (residual_scores) {
      const int64_t wpos = r.wroot;
      // The multivariate scale score counts the records that enter (a
      // weight sum of 0).
      const double wsum = 0.0;
      k7vscr_(ctx, r.yxz, r.kyxz, r.keyd, r.nsect, r.nrsect, r.nspat, r.rgmstr, r.dpmv,
              valwork.data(), wpos, r.slot(9), xwork.data(), icur.data(), r.necode, r.ntrt,
              r.patterns, r.patno, wsum, r.ov(9), r.ifault);
      if (r.ifault != 0) return false;
    }
  }
  if (r.trace) k7vtme_(6, " Score formed", 13);
  return true;
}

// The score routines leave the trace part -0.5 tr(P dV) of each score; the
// quadratic part 0.5 y'P dV P y is the AI element of the parameter's working
// variate with the response (scaled as the AI matrix above).
void score_quadratic_parts(IterationRun& r) {
  if (r.ycol < 1) return;
  for (int32_t k = 1; k <= r.nwv; ++k)
    if (k != r.ycol) r.score[k - 1] += ai_element(r.ai, k, r.ycol);
}

// The AI scaling factor: row and column q = option slot 58 of the AI matrix
// times optvec(19).
void ai_scaling_factor(IterationRun& r) {
  if (!(r.slot(58) >= 1 && r.nwv >= r.slot(58) && r.ov(19) > 0)) return;
  const int32_t q = r.slot(58);
  for (int32_t k = 1; k <= r.nwv; ++k) {
    const int64_t i = std::max(k, q), j = std::min(k, q);
    r.ai[i * (i - 1) / 2 + j - 1] *= r.ov(19);
  }
}

// Update of the variance parameters from the AI matrix and the scores; the
// scale parameter takes no score, and is fixed with several sections or
// traits.
void update_parameters(IterationRun& r) {
  const int32_t ycol = r.ycol, scale_par = r.scale_par, nsect = r.nsect;
  if (ycol >= 1) r.score[ycol - 1] = 0.0;
  if (nsect + r.ntrt >= 3) r.rgmstr[scale_par - 1] = 4;
  const int32_t iexcl = (nsect == 1 && r.rgmstr[scale_par - 1] < 4) ? scale_par : 0;
  const int32_t n = r.nwv;
  std::vector<double> aiin(static_cast<std::size_t>(r.np) + 1), aiwork(aiin.size()),
      aisave(aiin.size()), swork(static_cast<std::size_t>(n) + 1),
      gstart(static_cast<std::size_t>(r.ngamma) + 1), gentry(gstart.size()),
      tolwork(2 * static_cast<std::size_t>(n) + 2);
  double* score1 = r.slot(6) >= 1 ? r.ainv + r.slot(6) : nullptr;
  double* score2 = r.slot(7) >= 1 ? r.ainv + r.slot(7) : nullptr;
  int32_t pcmax = 0, nrestr = 0;
  const int32_t zero = 0, nvsfcnt = r.nrotate;
  const int32_t SLOW = r.slot(12);
  const int32_t s26 = r.nopt >= 30 ? r.slot(26) : 1;
  // The EM updates read the inverse coefficient matrix left in the store.
  ScoreContext inv = store_context(r);
  InverseReader reader;
  reader.context = &inv;
  reader.element = [](const void* c, int32_t e1, int32_t e2, int32_t& fault) {
    return wv_inverse_element(*static_cast<const ScoreContext*>(c), e1, e2, fault);
  };
  k7vupd_(r.gamma, r.ngamma, r.wvmap, r.nwv, r.ai, aiin.data(), score2, aiwork.data(),
          aisave.data(), swork.data(), r.score, score1, r.nstruc, r.struc, r.lstruc, s26,
          r.slot(10), r.slot(33), &r.slot(36), r.ov(18), r.strwork, nsect, r.nrsect, r.nspat,
          zero, r.soln, nullptr, nullptr, nullptr, zero, zero, r.nlfact, r.nfact, r.tyfact,
          r.ov(20), nvsfcnt, gstart.data(), gentry.data(), tolwork.data(), r.sigma2, r.pgamma,
          r.tgamma, r.rgmstr, r.gequal, r.gmcon, r.lgmcon, r.ngmcon, r.parwork, SLOW, r.stepsz,
          r.slot(62), zero, pcmax, iexcl, nrestr, r.nit, r.ifault, r.debug, r.unit, reader);
  r.slot(23) = pcmax;
  r.slot(25) = nrestr;
}

// A scale parameter at a reserved position is set back to 0 and leaves the
// AI matrix (option slot 48 names its working variate).
void drop_scale_parameter(IterationRun& r) {
  r.slot(48) = 0;
  if (r.scale_par > r.nfact) return;
  const int32_t ycol = r.ycol;
  double* ai = r.ai;
  r.gamma[r.scale_par - 1] = 0.0;
  r.slot(48) = ycol;
  // Row and column of the scale parameter leave the packed AI matrix.
  int64_t out = 0;
  for (int32_t i = 1; i <= r.nwv; ++i) {
    if (i == ycol) continue;
    for (int32_t j = 1; j <= i; ++j) {
      if (j == ycol) continue;
      ai[out++] = ai[int64_t(i) * (i - 1) / 2 + j - 1];
    }
  }
  --r.nwv;
}

// The offsets of the absorbed equations that the caller reads after the fit,
// and the random-effect outlier statistics in diagonal form (after the
// update, with the updated parameters).
void store_offsets_and_outliers(IterationRun& r) {
  r.slot(16) = static_cast<int32_t>(std::min<int64_t>(r.NCAP - r.neq, INT32_MAX));
  r.slot(17) = static_cast<int32_t>(std::min<int64_t>(r.LSSP + r.NCAP, INT32_MAX));
  if (r.slot(52) >= 1 && r.slot(51) >= 2 && r.nstruc == 0)
    k7vgiud_(r.nfact, r.nlfact, r.submds, r.submod, r.gamma, r.tyfact, r.soln, r.vsoln, r.neq,
             r.slot(51), r.outlier_scale);
}

}  // namespace iteration_body_detail

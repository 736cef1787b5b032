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
ScoreContext store_context(const Design& d, const EquationStore& eq) {
  ScoreContext c;
  c.x = eq.ssp;
  c.cells = eq.links;
  c.lssp = eq.LSSP;
  c.rowhead = eq.NCAP - d.neq;
  c.neqd = d.neqd;
  c.neq = d.neq;
  return c;
}

}  // namespace

// Terms with a half-order structure add each coefficient list into the row
// of its own equation in the row store, before the rows are absorbed into
// the AI matrix.
bool add_half_order_lists(const Design& d, const Tables& t, const Options& o, const WorkAreas& w,
                          WorkingVariates& v, int32_t& ifault) {
  std::vector<double> work(static_cast<std::size_t>(std::max(v.nwv, 1)));
  return k7vwvc_(v.pool, v.st, w.eqtable, v.sp, v.nwv, d.nfact, d.nlfact, d.submds, d.submod,
                 d.tyfact, d.neq, t.struc, t.lstruc, work.data(), d.neqd, o.debug, ifault,
                 o.unit) == 0;
}

// Outlier statistics of the final pass, from the factor before the AI
// absorption replaces it: the records, then the random effects in full form
// (any variance structure); the diagonal form comes after the update.
bool outlier_statistics(const Design& d, const Tables& t, const ResidualModel& m,
                        const Parameters& p, Options& o, const WorkAreas& w,
                        const EquationStore& eq, const WorkingVariates& v, Outputs& out,
                        double& outlier_scale, int32_t& ifault) {
  outlier_scale = p.rgmstr[p.spar - 1] == Con::Fixed ? 1.0 : out.sigma2;
  if (o.opt(Opt::FinalPass) < 1) return true;
  if (v.rp.outlier > 0 && d.ntrt == 1)
    k7vrie_(d.yxz, d.kyxz, d.lyxz, w.x, eq.links, eq.NCAP, d.neqd, eq.LSSP, w.eqtable, d.nsect,
            d.nrsect, d.neq, d.nspat, t.struc, t.lstruc, d.dpmv, m.wroot, out.vsoln, out.resid,
            d.nrow, d.nrow, o.opt(Opt::OutlierLevel1), out.sigma2, p.gamma, d.ntrt, d.keyd,
            t.lcainv, t.ainv, t.llainv, t.strucm, t.lbri);
  if (o.opt(Opt::OutlierLevel2) >= 2 && t.nstruc >= 1) {
    // A quarter of the free working-variate cells.
    const int64_t ncells = std::max<int64_t>(v.st.capacity - v.st.used, 0) / 4;
    k7vgiua_(d.nfact, d.nlfact, d.submds, d.submod, p.gamma, d.tyfact, out.soln, d.neq, t.struc,
             t.lstruc, t.nstruc, w.x, eq.links, eq.NCAP, d.neqd, eq.LSSP, w.eqtable, out.vsoln,
             t.strucm, t.lbri, t.lcainv, t.ainv, t.llainv, o.opt(Opt::OutlierLevel2), outlier_scale,
             ncells, d.dpmv, ifault);
    if (ifault != 0) return false;
  }
  return true;
}

// The products of the working variates absorbed through the factored
// equations, which the absorption replaces by the selected inverse: the AI
// matrix, then scaled to the variance parameters.
bool absorb_ai(const Design& d, const Tables& t, const Parameters& p, Options& o, WorkAreas& w,
               EquationStore& eq, WorkingVariates& v, Outputs& out, const WvProducts& products,
               AiMatrix& ai, int32_t& ifault) {
  {
    Scratch<double> work(static_cast<std::size_t>(std::max(v.nwv, d.neq)) + 1);
    Scratch<int32_t> flags(static_cast<std::size_t>(d.neq) + 2);
    // A dense AI block is asked for by a positive option slot 3, its target
    // being ainv at that position; the fit reserves no such area in ainv
    // (the slot is 0 in fits from R), so no target can be vouched for and a
    // request is dropped (slot 3 := 0).
    DenseAiBlock block;
    block.slot3 = &o.opt(Opt::DenseAi);
    k7vwva_(eq.ssp, eq.links, eq.NCAP, v.st, v.nwv, products.packed, d.neqd, eq.LSSP, d.neq,
            w.eqtable, eq.NCAP - d.neq, work.data(), flags.data(), out.vsoln, d.nfact, d.nlfact,
            t.struc, t.lstruc, d.tyfact, p.gamma, v.sp, eq.nswap, o.debug, ifault, o.unit, block);
    v.sp.close();
    if (ifault != 0) return false;
  }
  ai = AiMatrix{products.packed, products.np};
  const double aiscale = p.rgmstr[p.spar - 1] == Con::Fixed ? 0.5 : 0.5 / out.sigma2;
  for (int64_t k = 0; k < ai.np; ++k) ai.packed[k] *= aiscale;
  return true;
}

// Scores of the random terms and of the residual structures (their trace
// parts, from the selected inverse).
bool scores(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
            const Options& o, WorkAreas& w, EquationStore& eq, const WorkingVariates& v,
            const Outputs& out, int32_t& ifault) {
  const int32_t neq = d.neq, N = d.nrow, maxorder = w.maxorder;
  const int64_t row_work = w.row_work;
  {
    Scratch<double> prodvec(static_cast<std::size_t>(std::max(w.lenwk, neq)) + 1),
        rv(static_cast<std::size_t>(neq + N + row_work) + 64),
        gwork(static_cast<std::size_t>(maxorder) * (maxorder + 1) + 64),
        valwork(static_cast<std::size_t>(N) + 1), xwork(static_cast<std::size_t>(row_work) + 64);
    Scratch<int32_t> rc(static_cast<std::size_t>(neq) + N + 64),
        rowscr(static_cast<std::size_t>(neq) + N + 64), icur(static_cast<std::size_t>(w.cursors));
    ScoreContext ctx = store_context(d, eq);
    ctx.acc = double_view(eq.links);
    ctx.acc_room = neq > d.neqd ? eq.row_start(d.neq, d.neqd) : eq.NCAP - neq - 2;
    structures_into(ctx, t);
    ctx.eqtable = w.eqtable;
    ctx.wvmap = v.wvmap;
    ctx.score = w.score;
    ctx.gamma = p.gamma;
    ctx.sx = w.x;
    ctx.ptrace = w.ptrace;
    ctx.prodvec = prodvec.data();
    ctx.lenwk = w.lenwk;
    ctx.rowval = rv.data();
    ctx.rowcol = rc.data();
    ctx.rowscr = rowscr.data();
    ctx.gwork = gwork.data();
    ctx.nainv = t.nainv;
    ctx.debug = o.debug;
    ctx.unit = o.unit;
    k7vscg_(ctx, d.nfact, d.nlfact, d.submds, d.submod, d.tyfact, out.vsoln, ifault);
    if (ifault != 0) return false;
    // Residual scores; a single unstructured section whose only parameter
    // is the scale parameter has no score to form (the update sets it to 0).
    bool residual_scores =
        !(d.nsect == 1 && d.nspat == 1 &&
          section_word(d.nrsect, 1, SectionWord::ScaleParam) == p.scale_par &&
          word(t.struc, t.lstruc, section_word(d.nrsect, 1, SectionWord::FirstStruc),
               Word::Params) == 0);
    if (residual_scores) {
      const int64_t wpos = m.wroot;
      // The multivariate scale score counts the records that enter (a
      // weight sum of 0).
      const double wsum = 0.0;
      k7vscr_(ctx, d.yxz, d.kyxz, d.keyd, d.nsect, d.nrsect, d.nspat, p.rgmstr, d.dpmv,
              valwork.data(), wpos, o.opt(Opt::UsSwitch), xwork.data(), icur.data(), t.necode,
              d.ntrt, m.patterns, m.patno, wsum, o.opt(OptVal::ResidualAdjust), ifault);
      if (ifault != 0) return false;
    }
  }
  if (o.trace) k7vtme_(6, " Score formed", 13);
  return true;
}

// The score routines leave the trace part -0.5 tr(P dV) of each score; the
// quadratic part 0.5 y'P dV P y is the AI element of the parameter's working
// variate with the response (scaled as the AI matrix above).
void score_quadratic_parts(const WorkingVariates& v, const AiMatrix& ai, WorkAreas& w) {
  if (v.ycol < 1) return;
  for (int32_t k = 1; k <= v.nwv; ++k)
    if (k != v.ycol) w.score[k - 1] += ai(k, v.ycol);
}

// The AI scaling factor: row and column q = option slot 58 of the AI matrix
// times optvec(19).
void ai_scaling_factor(const Options& o, const WorkingVariates& v, AiMatrix& ai) {
  if (!(o.opt(Opt::AiScale) >= 1 && v.nwv >= o.opt(Opt::AiScale) &&
        o.opt(OptVal::AiScaleFactor) > 0))
    return;
  const int32_t q = o.opt(Opt::AiScale);
  for (int32_t k = 1; k <= v.nwv; ++k) {
    const int64_t i = std::max(k, q), j = std::min(k, q);
    ai(i, j) *= o.opt(OptVal::AiScaleFactor);
  }
}

// Update of the variance parameters from the AI matrix and the scores; the
// scale parameter takes no score, and is fixed with several sections or
// traits.  The update factors its own copy of the AI matrix and leaves the
// inverse over the free parameters in its place.
AiInverse update_parameters(const Design& d, Tables& t, Parameters& p, Options& o, WorkAreas& w,
                            const EquationStore& eq, const WorkingVariates& v, Outputs& out,
                            const AiMatrix& ai, int32_t& ifault) {
  const int32_t ycol = v.ycol, scale_par = p.scale_par, nsect = d.nsect;
  if (ycol >= 1) w.score[ycol - 1] = 0.0;
  if (nsect + d.ntrt >= 3) p.rgmstr[scale_par - 1] = code(Con::Fixed);
  const int32_t iexcl = (nsect == 1 && p.rgmstr[scale_par - 1] < Con::Fixed) ? scale_par : 0;
  const int32_t n = v.nwv;
  std::vector<double> aiin(static_cast<std::size_t>(ai.np) + 1), aiwork(aiin.size()),
      aisave(aiin.size()), swork(static_cast<std::size_t>(n) + 1),
      gstart(static_cast<std::size_t>(p.ngamma) + 1), gentry(gstart.size()),
      tolwork(2 * static_cast<std::size_t>(n) + 2);
  double* score1 = o.opt(Opt::ScoreArea1) >= 1 ? t.ainv + o.opt(Opt::ScoreArea1) : nullptr;
  double* score2 = o.opt(Opt::ScoreArea2) >= 1 ? t.ainv + o.opt(Opt::ScoreArea2) : nullptr;
  int32_t pcmax = 0, nrestr = 0;
  const int32_t zero = 0, nvsfcnt = t.nrotate;
  const int32_t SLOW = o.opt(Opt::SlowUpdate);
  const int32_t s26 = o.nopt >= slot_number(Opt::NestedDim2) ? o.opt(Opt::EngineInput26) : 1;
  // The EM updates read the inverse coefficient matrix left in the store.
  ScoreContext inv = store_context(d, eq);
  InverseReader reader;
  reader.context = &inv;
  reader.element = [](const void* c, int32_t e1, int32_t e2, int32_t& fault) {
    return wv_inverse_element(*static_cast<const ScoreContext*>(c), e1, e2, fault);
  };
  k7vupd_(p.gamma, p.ngamma, v.wvmap, v.nwv, ai.packed, aiin.data(), score2, aiwork.data(),
          aisave.data(), swork.data(), w.score, score1, t.nstruc, t.struc, t.lstruc, s26,
          o.opt(Opt::UsRepairs), o.opt(Opt::Pxem), &o.opt(Opt::AiSingular),
          o.opt(OptVal::LoglikChange), w.strwork, nsect, d.nrsect, d.nspat, zero, out.soln, nullptr,
          nullptr, nullptr, zero, zero, d.nlfact, d.nfact, d.tyfact, o.opt(OptVal::UpdateValue),
          nvsfcnt, gstart.data(), gentry.data(), tolwork.data(), out.sigma2, p.pgamma, p.tgamma,
          p.rgmstr, p.gequal, p.gmcon, p.lgmcon, p.ngmcon, w.parwork, SLOW, p.stepsz,
          o.opt(Opt::ScoreRequest), zero, pcmax, iexcl, nrestr, d.nit, ifault, o.debug, o.unit,
          reader);
  o.opt(Opt::UpdateCount) = pcmax;
  o.opt(Opt::Restrained) = nrestr;
  return AiInverse{ai.packed, ai.np};
}

// A scale parameter at a reserved position is set back to 0 and leaves the
// inverse AI matrix (option slot 48 names its working variate).
void drop_scale_parameter(const Design& d, Parameters& p, Options& o, WorkingVariates& v,
                          AiInverse& inverse) {
  o.opt(Opt::DroppedParam) = 0;
  if (p.scale_par > d.nfact) return;
  const int32_t ycol = v.ycol;
  double* a = inverse.packed;
  p.gamma[p.scale_par - 1] = 0.0;
  o.opt(Opt::DroppedParam) = ycol;
  // Row and column of the scale parameter leave the packed inverse.
  int64_t to = 0;
  for (int32_t i = 1; i <= v.nwv; ++i) {
    if (i == ycol) continue;
    for (int32_t j = 1; j <= i; ++j) {
      if (j == ycol) continue;
      a[to++] = a[int64_t(i) * (i - 1) / 2 + j - 1];
    }
  }
  --v.nwv;
  inverse.np = int64_t(v.nwv) * (v.nwv + 1) / 2;
}

// The offsets of the absorbed equations that the caller reads after the fit,
// and the random-effect outlier statistics in diagonal form (after the
// update, with the updated parameters).
void store_offsets_and_outliers(const Design& d, const Tables& t, const Parameters& p, Options& o,
                                const EquationStore& eq, Outputs& out, double outlier_scale) {
  o.opt(Opt::InverseHeads) = static_cast<int32_t>(std::min<int64_t>(eq.NCAP - d.neq, INT32_MAX));
  o.opt(Opt::InverseCells) = static_cast<int32_t>(std::min<int64_t>(eq.LSSP + eq.NCAP, INT32_MAX));
  if (o.opt(Opt::FinalPass) >= 1 && o.opt(Opt::OutlierLevel2) >= 2 && t.nstruc == 0)
    k7vgiud_(d.nfact, d.nlfact, d.submds, d.submod, p.gamma, d.tyfact, out.soln, out.vsoln, d.neq,
             o.opt(Opt::OutlierLevel2), outlier_scale);
}

}  // namespace iteration_body_detail

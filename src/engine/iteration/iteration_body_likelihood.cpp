// The iteration body's residual degrees of freedom and log-likelihood: the
// working-variate pool, the back-substitution of a zero-psi factor term, the
// working variates of the random terms (with their log-determinant terms),
// the log-likelihood itself and the prediction vectors of the final pass.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "iteration_body_detail.h"
#include "predict/predict.h"
#include "services/output_units.h"
#include "services/scratch_arrays.h"
#include "services/services.h"

namespace iteration_body_detail {

namespace {

// Residual degrees of freedom taken by genetic groups.  The g leading group
// rows of a known inverse carry no variance, so their effects act as fixed
// effects: each copy of the known matrix in a term costs g degrees of
// freedom, less the term's equations that the absorption found singular
// (aliased with fixed effects, which have then not been counted).  A term is
// the factor with a structured code and the factors after it with a negative
// code (its later members).
int32_t group_df_adjustment(int32_t nfact, const int32_t* nlfact, const int32_t* tyfact,
                            const int32_t* noeff, const int32_t* struc, int32_t lstruc,
                            int32_t nstruc, int32_t nainv, const int32_t* lcainv, bool trace,
                            int32_t unit) {
  auto known_record = [&](int32_t s) -> int32_t {
    if (s < 1 || s > nstruc) return 0;
    const int32_t cls = word(struc, lstruc, s, Word::Class);
    return cls < 0 && -cls <= nainv ? -cls : 0;
  };
  int32_t adjust = 0;
  for (int32_t k = 0; k < nfact; ++k) {
    if (tyfact[k] <= kTyfactStructured) continue;
    const int32_t first = tyfact[k] % kTyfactStructured, dims = tyfact[k] / kTyfactStructured;
    int32_t r = known_record(first);
    if (r == 0 && dims >= 2) r = known_record(first + 1);
    if (r == 0) continue;
    const int32_t order = known_word(lcainv, r, KnownWord::Order);
    const int32_t g = known_word(lcainv, r, KnownWord::Rank);  // the group rows
    if (g < 1 || order < 1) continue;
    int64_t L = nlfact[k], E = noeff[k];
    for (int32_t u = k + 1; u < nfact && tyfact[u] < 0; ++u) {
      L += nlfact[u];
      E += noeff[u];
    }
    if (trace && L != E)
      unit_write(unit, "  ADJUST ERROR DF FOR GROUPS %lld %lld %d %d\n", static_cast<long long>(E),
                 static_cast<long long>(L), g, order);
    adjust += static_cast<int32_t>((L - E) - (L / order) * g);
  }
  return adjust;
}

}  // namespace

// Residual degrees of freedom: the rows that carry weight, less the fixed
// equations that the absorption found effective, adjusted for genetic groups.
void degrees_of_freedom(const Design& d, const Tables& t, const Options& o, const EquationStore& eq,
                        Outputs& out) {
  out.nedf = d.nrow + o.opt(Opt::UsSwitch) - eq.leftout;
  for (int32_t k = 0; k < d.nfact; ++k)
    if (d.tyfact[k] == 0) out.nedf -= out.noeff[k];
  out.nedf += group_df_adjustment(d.nfact, d.nlfact, d.tyfact, out.noeff, t.struc, t.lstruc,
                                  t.nstruc, t.nainv, t.lcainv, o.trace, o.unit);
}

// The working-variate cells that the store leaves after the absorbed
// equations (fault 6 when too few).
bool working_variate_pool(const Design& d, const WorkAreas& w, const EquationStore& eq,
                          WorkingVariates& v, int32_t& ifault) {
  const int64_t F = eq.row_start(d.neq, d.neqd);
  return k7vwvcap_(F, w.lenwk, v.cap, ifault) == 0;
}

// The closed trait equations of an extended factor-analytic term with zero
// specific variances get their residuals by back-substitution (from the
// traits' effects Lambda f), before the list heads overwrite the store's
// links.
bool zero_psi_back_substitution(const Design& d, const Tables& t, const Parameters& p,
                                const WorkAreas& w, const EquationStore& eq, Outputs& out,
                                int32_t& ifault) {
  if (eq.zeropsi != 0)
    zero_psi_factor_effects_(out.soln, d.nfact, d.nlfact, d.submds, d.submod, d.tyfact, p.gamma,
                             t.struc, t.lstruc);
  if (eq.zeropsi != 0 && k7vwve_(out.soln, eq.ssp + eq.LSSP, eq.links, d.neqd, d.neq,
                                 eq.NCAP - d.neq, w.eqtable) != 0) {
    k7vflt_(ifault, 3015);
    return false;
  }
  return true;
}

// loglik takes the log-determinant of the coefficient matrix.
void add_determinant(Options& o, Outputs& out) {
  const double before_det = out.loglik;
  out.loglik += out.det;
  o.opt(OptVal::LogDeterminant) = out.det;
  o.opt(OptVal::PartialSum1) = before_det;
}

// The coefficient lists of the random terms, with the log-determinant terms
// of their variance structures added to loglik.  Their pool is laid over the link
// words of the store, which the absorbed equations no longer need.
bool random_term_working_variates(const Design& d, const Tables& t, const Parameters& p,
                                  const WorkAreas& w, EquationStore& eq, WorkingVariates& v,
                                  Outputs& out, int32_t& ifault) {
  const int32_t neq = d.neq, nfact = d.nfact, nstruc = t.nstruc, lstruc = t.lstruc;
  const int32_t* struc = t.struc;
  const int32_t* nlfact = d.nlfact;
  const int32_t* tyfact = d.tyfact;
  v.pool = record_view<WvCell>(eq.links);
  for (int32_t e = 1; e <= neq; ++e) v.pool[e - 1] = WvCell{0, 0, 0.0};
  v.used = neq;
  const int32_t cap32 = static_cast<int32_t>(std::min<int64_t>(v.cap, INT32_MAX));
  // Work areas of the direct products: the largest structure order for a
  // row, the largest term for a block.
  int64_t maxn = 1, maxblock = 1;
  for (int32_t s = 1; s <= nstruc; ++s)
    maxn = std::max<int64_t>(maxn, word(struc, lstruc, s, Word::Order));
  for (int32_t k = 0; k < nfact; ++k) {
    int64_t nlg = nlfact[k];
    for (int32_t u = k + 1; u < nfact && tyfact[k] > 0 && tyfact[u] < 0; ++u) nlg += nlfact[u];
    maxblock = std::max<int64_t>(maxblock, nlg);
    if (tyfact[k] > kTyfactStructured) {
      int64_t nl = 1;
      const int32_t first = tyfact[k] % kTyfactStructured;
      for (int32_t j = first; j < first + tyfact[k] / kTyfactStructured; ++j)
        if (j >= 1 && j <= nstruc) nl *= word(struc, lstruc, j, Word::Order);
      maxblock = std::max(maxblock, nl);
    }
  }
  Scratch<double> rowbuf(static_cast<std::size_t>(maxn) + 1),
      work(static_cast<std::size_t>(maxblock) + 1), vscr(work.size());
  Scratch<int32_t> iscr(static_cast<std::size_t>(maxn) + 1),
      iwork(static_cast<std::size_t>(w.cursors));
  WvProductAreas areas;
  known_matrices_into(areas, t);
  areas.x = w.x;
  areas.rgmstr = p.rgmstr;
  areas.rowbuf = rowbuf.data();
  areas.work = work.data();
  areas.vscratch = vscr.data();
  areas.iscratch = iscr.data();
  areas.iwork = iwork.data();
  return k7vwvg_(v.pool, v.used, cap32, v.wvmap, v.nwv, nfact, nlfact, d.submds, d.submod, p.gamma,
                 tyfact, out.soln, neq, struc, lstruc, nstruc, out.loglik, out.noeff, w.sdet,
                 t.lcainv, areas, eq.zeropsi, ifault) == 0;
}

// The log-likelihood of the parameters the call started with, in the
// variance or the variance-ratio parameterisation; fault 2130 when the
// latter has no residual degrees of freedom.
bool log_likelihood(const Design& d, const Parameters& p, Options& o, const EquationStore& eq,
                    Outputs& out, int32_t& ifault) {
  const double A = out.loglik;
  o.opt(OptVal::PartialSum2) = A - o.opt(OptVal::LogDeterminant) - o.opt(OptVal::PartialSum1);
  const double rss = eq.rss;
  if (rss < 1e-10) queue("There is no Residual variance: Job may fail.", 1);
  const bool variance_form = d.nsect + d.ntrt > 2 || p.rgmstr[p.spar - 1] == Con::Fixed;
  if (variance_form) {
    out.loglik = -0.5 * (A + rss);
  } else {
    const int32_t nedf = out.nedf;
    if (nedf <= 0) {
      // No residual degrees of freedom: the residual variance is undefined.
      k7vflt_(ifault, 2130);
      return false;
    }
    out.sigma2 = rss / nedf;
    out.loglik = -0.5 * (A + nedf * std::log(std::fabs(out.sigma2)) + nedf);
  }
  o.opt(OptVal::ResidualSs) = rss;
  if (o.trace)
    unit_write(o.unit, "%6d %8d %18.8f %14.6g\n", d.nit, out.nedf, out.loglik, out.sigma2);
  o.opt(OptVal::LoglikChange) = out.loglik - o.opt(OptVal::PreviousLoglik);
  o.opt(OptVal::PreviousLoglik) = out.loglik;
  return true;
}

// Prediction vectors of the final pass, through the factor just formed;
// their variances go to the variance scale unless the scale parameter is
// fixed.
bool prediction_vectors(const Design& d, const Tables& t, const Parameters& p, Options& o,
                        const WorkAreas& w, const EquationStore& eq, Outputs& out,
                        int32_t& ifault) {
  const int32_t npvals = w.npvals;
  double* prdval = out.prdval;
  if (!(npvals >= 1 && prdval != nullptr && prdval[0] == kPredictionPending)) return true;
  int32_t lenpd = o.opt(Opt::Lenpd);
  const int32_t mxlenpd = o.opt(Opt::Mxlenpd), lenprc = o.opt(Opt::Lenprc);
  if (o.trace) unit_write(o.unit, "Calling K7VPRA %d %d\n", lenpd, mxlenpd);
  std::fill(comcount_, comcount_ + 5, 0);
  k7vpra_(eq.ssp, eq.links, out.prddes, lenpd, mxlenpd, npvals, out.prdcode, prdval,
          prdval + npvals, lenprc, d.neqd, eq.LSSP, d.neq, w.eqtable, eq.NCAP - d.neq, out.vsoln,
          d.nfact, d.nlfact, t.struc, t.lstruc, d.tyfact, p.gamma, o.debug, ifault, o.unit);
  o.opt(Opt::Lenpd) = lenpd;
  if (ifault != 0) {
    prdval[0] = kPredictionFailed;
    return false;
  }
  if (o.trace) unit_write(o.unit, "Leaving K7VPRA %d %d\n", npvals, lenpd);
  if (p.rgmstr[p.spar - 1] != Con::Fixed)
    for (int32_t k = 0; k < lenprc; ++k) prdval[npvals + k] *= out.sigma2;
  return true;
}

}  // namespace iteration_body_detail

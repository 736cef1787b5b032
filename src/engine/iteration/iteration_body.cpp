// One average-information REML iteration: evaluates the variance structures,
// forms, orders and absorbs the mixed-model equations, computes the residual
// degrees of freedom and the log-likelihood, forms the working variates, the
// AI matrix and the scores, and updates the variance parameters.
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
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "iteration.h"
#include "predict/predict.h"
#include "wald/wald.h"
#include "services/message_queue.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace {

constexpr int32_t kNaiopt = 70;

// Working copy of the option vector; cleared and reloaded at every entry and
// copied back at every exit.
struct IterationState {
  int32_t aiopt[kNaiopt] = {};
  const char* unavailable = "";
  bool no_shift = false;  // a shift of the response could not be taken back
  void reset() { *this = IterationState(); }
};
IterationState istate;

// Ends the iteration over a residual model that this version does not fit,
// naming what is missing.
void unavailable(int32_t& ifault, const char* what) {
  istate.unavailable = what;
  k7vflt_(ifault, 2111);
}

void queue(const char* text, int32_t level) {
  k7verror_(text, level, static_cast<int>(std::strlen(text)));
}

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
    const int32_t cls = struc[int64_t(s - 1) * lstruc + 2];
    return cls < 0 && -cls <= nainv ? -cls : 0;
  };
  int32_t adjust = 0;
  for (int32_t k = 0; k < nfact; ++k) {
    if (tyfact[k] < 10001) continue;
    const int32_t first = tyfact[k] % 10000, dims = tyfact[k] / 10000;
    int32_t r = known_record(first);
    if (r == 0 && dims >= 2) r = known_record(first + 1);
    if (r == 0) continue;
    const int32_t order = lcainv[5 * int64_t(r - 1)], g = lcainv[5 * int64_t(r - 1) + 4];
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

// The shift of the response that the equations are formed with: the mean of
// the responses when it is large against their spread (y'y and the response
// cross-products would then lose the residual sum of squares to
// cancellation), and equation 2 is a dense fixed equation with coefficient 1
// on every design row, so that the fixed effects take the shift up exactly; 0
// (no shift) otherwise, and always for ordinary data.
double response_shift(int32_t nrow, int64_t lyxz, const double* yxz, const int32_t* kyxz,
                      const int32_t* keyd, double dpmv, int32_t neq, int32_t neqd,
                      const int32_t* eqtable, const int32_t* tyfact, int32_t nfact,
                      bool excluded2) {
  if (nrow < 2 || neq < 2 || neqd < 2 || excluded2) return 0.0;
  // The equation may have been found aliased (its term number negated): a
  // shift is taken back all the same while it is eliminated last.
  const int32_t t = std::abs(eqtable[2 * (2 - 1)]);
  if (t < 1 || t > nfact || tyfact[t - 1] != 0) return 0.0;
  double sum = 0.0;
  for (int32_t r = 0; r < nrow; ++r) {
    const int64_t off = keyd[r];
    if (off < 0 || off + 1 >= lyxz) return 0.0;
    if (yxz[off] == dpmv || kyxz[off + 1] != 2 || yxz[off + 1] != 1.0) return 0.0;
    sum += yxz[off];
  }
  const double mean = sum / nrow;
  double ss = 0.0;
  for (int32_t r = 0; r < nrow; ++r) {
    const double d = yxz[keyd[r]] - mean;
    ss += d * d;
  }
  if (!std::isfinite(mean) || !std::isfinite(ss)) return 0.0;
  return std::fabs(mean) > 1024.0 * std::sqrt(ss / nrow) ? mean : 0.0;
}

}  // namespace

void k7vitr_reset_() {
  istate.reset();
  k7vupd_reset_();
}

const char* residual_model_unavailable() { return istate.unavailable; }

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
  if (slot[0] < 1 || slot[2] < 1 || slot[2] > nfact) return;
  const int32_t t = slot[2] - 1;
  const int32_t s = tyfact[t] - 20000;
  if (tyfact[t] > 20000 && s < nstruc && lstruc >= 1) {
    slot[1] = struc[int64_t(s - 1) * lstruc];
    slot[2] = struc[int64_t(s) * lstruc];
  } else if (tyfact[t] <= 20000 && slot[1] >= 1) {
    slot[2] = nlfact[t] / slot[1];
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
  int32_t* S = istate.aiopt;
  auto slot = [&](int k) -> int32_t& { return S[k - 1]; };
  auto ov = [&](int k) -> double& { return optvec[k - 1]; };
  struct Exit {
    int32_t* to;
    const int32_t* from;
    int32_t n;
    ~Exit() { std::copy(from, from + n, to); }
  } exit_copy{aiopt, S, nopt};

  const bool trace = slot(1) == 1 || (slot(1) != 0 && nit == 1);
  const int32_t unit = nopt >= 19 && slot(19) > 0 ? slot(19) : 19;
  const int32_t debug = slot(1) != 0 ? 1 : 0;
  if (trace) k7vtme_(6, " Started k7vitr", 15);

  const int32_t pass = slot(5);
  const int32_t variant = slot(57) <= 0 ? 1 : slot(57);

  // Partition of the workspace.
  const IterationPartition part = k7vitp_(lxfree, nainv, nstruc, ngamma, neq);
  slot(31) = static_cast<int32_t>(std::min<int64_t>(part.slot31, INT32_MAX));
  double* kdet = x + part.kdet - 1;
  double* sdet = x + part.sdet - 1;
  double* ptrace = x + part.ptrace - 1;
  double* score = x + part.score - 1;
  double* strwork = x + part.strwork - 1;
  double* parwork = x + part.parwork - 1;
  ws_int32* eqtable = int32_view(x + part.lbeq - 1);
  ws_int32* wvmap = int32_view(x + part.wvmap - 1);
  (void)ix;

  // The section tables must name parameters and cover the design rows.
  {
    int64_t rows = 0;
    for (int32_t s = 1; s <= nsect; ++s) {
      const int32_t* sec = nrsect + 3 * (s - 1);
      if (sec[0] < 0 || sec[1] < 1 || sec[1] > ngamma || sec[2] < 1 || sec[2] > nstruc) {
        k7vflt_(ifault, 44);
        return;
      }
      rows += sec[0];
    }
    if (nsect < 1 || rows != nrow) {
      k7vflt_(ifault, 44);
      return;
    }
  }

  // Scale parameter and the working-variate list.
  k7vwvn_(ngamma, gamma, nfact, nsect, nrsect, tgamma, rgmstr, dpmv, wvmap, nwv);
  int32_t scale_par = nrsect[1];
  if (nsect > 1 && nfact >= 1)
    for (int32_t i = 1; i <= nfact && i <= ngamma; ++i)
      if (wvmap[2 * (i - 1)] != 0 && rgmstr[i - 1] == 5 && gamma[i - 1] == 0.0) {
        scale_par = i;
        break;
      }

  // Work-vector length (LENWK): from the structures that have parameters.
  int32_t maxorder = 1;
  for (int32_t s = 0; s < nstruc; ++s) {
    const int32_t* r = struc + int64_t(s) * lstruc;
    if (r[1] >= 1 && r[2] >= 1) maxorder = std::max(maxorder, r[0]);
  }
  // The rows of R^-1 and of a direct-product G^-1 are formed from rows of
  // every component, with or without parameters (the identity of the units
  // among them): their work areas take the widest component of any kind.
  const int64_t row_work =
      residual_row_work_length(largest_structure_order(struc, lstruc, nstruc));
  const int64_t Sw = maxorder >= 1000 ? maxorder : int64_t(maxorder) * (maxorder + 1) / 2;
  // The row server keeps one cursor per row of a sparse known matrix.
  int64_t cursors = 64;
  for (int32_t s = 0; s < nstruc; ++s) cursors = std::max<int64_t>(cursors, struc[int64_t(s) * lstruc]);
  for (int32_t k = 0; k < nainv; ++k) cursors = std::max<int64_t>(cursors, lcainv[5 * int64_t(k)]);
  const int64_t lenwk64 = std::max<int64_t>({5100, int64_t(nwv) * (nwv + 3) / 2, nrow, neq, Sw});
  const int32_t lenwk = static_cast<int32_t>(std::min<int64_t>(lenwk64, INT32_MAX));
  if (trace) unit_write(unit, "LenWK set to %d %d %d %d\n", lenwk, nwv, ngamma, neq);
  int64_t kmax = 0;
  for (int32_t k = 0; k < nainv; ++k)
    if (lcainv[5 * int64_t(k) + 1] == 7) kmax = std::max<int64_t>(kmax, lcainv[5 * int64_t(k)]);
  const int32_t npvals = naiopt >= 24 ? std::max(slot(20), 0) : 0;
  const bool root_weights = slot(8) >= 1 && nainv >= 1 && lcainv[4] < 2;
  // Room for the missing-trait pattern table: at most one entry per unit and
  // per distinct pattern of each section, the same bound at every pass so
  // that the layout does not move.
  const int32_t traits = std::max(ntrt, 1);
  int32_t pattern_bound = 0;
  if (ntrt >= 2) {
    const int64_t units = nrow / traits;
    const int64_t kinds = ntrt >= 30 ? units : std::min<int64_t>(units, (int64_t(1) << ntrt) - 1);
    pattern_bound = static_cast<int32_t>(std::min<int64_t>(int64_t(nsect) * kinds, INT32_MAX / 8));
  }
  const IterationWork work = iteration_work_areas(part, lenwk, npvals, ntrt, kmax,
                                                  ntrt >= 2 ? pattern_bound + 1 : necode, nrow,
                                                  root_weights);
  if (work.T <= 5 * int64_t(neq) || work.free_top < 1) {
    k7vflt_(ifault, 6);
    return;
  }
  if (necode < 1) x[work.pattern - 1] = 0.0;
  for (int64_t k = part.score; k < part.score + ngamma; ++k) x[k - 1] = 0.0;
  for (int32_t k = 0; k < nstruc; ++k) strwork[k] = 0.0;

  if (ov(7) <= 0.0 || ov(7) > static_cast<double>(0.98f)) ov(7) = static_cast<double>(0.98f);

  if (nit < 2) {
    if (trace) k7vtme_(6, " Getting Started", 16);
    const int32_t zero = 0;
    k7vmor_(nfact, nlfact, eqtable, neq, tyfact, zero);
    necode = 0;
  }
  // A cumulative multinomial model: one section whose residual is the
  // tridiagonal multinomial weight record, one unit of ntrt rows per data
  // record; its rows are formed, and its working variates taken, through the
  // multivariate paths, which read the weights from the known record.
  const bool multinomial = ntrt >= 2 && nsect == 1 && nspat == 1 && nainv >= 1 &&
                           struc[int64_t(nrsect[2] - 1) * lstruc + 2] == -1 &&
                           lcainv[1] == 3 && lcainv[4] == ntrt && nrsect[0] % ntrt == 0;
  // Missing-trait patterns of multivariate sections: the table is laid down
  // from T with the pattern number of every unit above it, classified again
  // at every pass (the same table each time), and its links name the trait
  // structure of each section.
  int64_t* patterns = nullptr;
  ws_int32* patno = nullptr;
  if (ntrt >= 2 && !multinomial) {
    const int64_t units = nrow / traits;
    const int64_t top_area = work.T;  // the area reserved for them: pattern .. T
    const int64_t T = top_area - (units + 1) / 2 - 1;
    std::fill(x + work.pattern - 1, x + top_area, 0.0);
    patno = int32_view(x + T);
    // The table is built within the area, which k7vemv_ is given as its
    // whole store, so that it stops at the area's bottom before a write.
    double* base = x + work.pattern - 1;
    const int64_t rows = nrow, room = 2 * (top_area - T);
    if (k7vemv_(yxz, keyd, nullptr, ntrt, base, T - work.pattern + 1, necode, patno, dpmv, nsect,
                nrsect, rows, room) != 0) {
      k7vflt_(ifault, 6);
      return;
    }
    patterns = int64_view(x + T - kPatternEntryWords * necode);
    mv_pattern_owners(patterns, necode, struc, lstruc, nstruc, nspat, ntrt);
  }
  // What the general path of a multivariate section needs: a first structure
  // that is an identity or a known matrix, a trait structure with
  // parameters, and no record weights.
  if (necode >= 1) {
    for (int32_t s = 1; s <= nsect; ++s) {
      const int32_t first = nrsect[3 * (s - 1) + 2];
      if (struc[int64_t(first - 1) * lstruc + 2] > 0)
        return unavailable(ifault,
                           "A multivariate residual section must start with the identity (or a "
                           "known matrix) of its units; other structures across units are not "
                           "available with several traits");
      if (mv_trait_structure(struc, lstruc, nstruc, first, nspat, ntrt) == 0)
        return unavailable(ifault,
                           "A multivariate residual section needs a trait structure with "
                           "parameters of the order of the traits; without one, fits of "
                           "several traits are not available");
    }
  }
  // Sections on the general path of the data pass: from the first one that
  // is not a scaled identity or a known matrix without a parameter of its
  // own, with one component.
  // The multinomial section is one of them: its weights couple the rows of
  // a record.
  int32_t general_from = multinomial ? 1 : nsect + 1;
  for (int32_t s = 1; s <= nsect && !multinomial; ++s) {
    const int32_t* r = struc + int64_t(nrsect[3 * (s - 1) + 2] - 1) * lstruc;
    if (!(nspat == 1 && necode < 1 && (r[2] == 0 || (r[2] < 0 && r[3] < 1)))) {
      general_from = s;
      break;
    }
  }
  // Record weights of the sections on the general path: their residual is
  // R = W^-1/2 C W^-1/2, served through the square roots of the weights
  // (record r's at x(wroot + r)), and log|R| takes -log w of every record
  // that enters.  A weight that is not positive has no such R.
  int64_t wroot = 0;
  if (general_from <= nsect && slot(8) >= 1 && !multinomial) {
    if (!root_weights || lcainv[0] < nrow || work.weights < 1)
      return unavailable(ifault,
                         "Record weights with structured or multivariate residuals need one "
                         "weight per record; other weights are not available");
    wroot = work.weights - 1;
    const double* w = ainv + slot(8) - 1;
    int64_t row = 0;
    // Sections of one identity or known diagonal carry their weights in
    // that structure (a root weight of 1 here).
    auto weighted = [&](int32_t s) {
      const int32_t* r = struc + int64_t(nrsect[3 * (s - 1) + 2] - 1) * lstruc;
      return s >= general_from &&
             (necode >= 1 || !(nspat == 1 && (r[2] == 0 || (r[2] < 0 && lcainv[5 * (-r[2] - 1) + 1] == 8))));
    };
    for (int32_t s = 1; s <= nsect; ++s) {
      const bool rooted = weighted(s);
      for (int32_t r = 1; r <= nrsect[3 * (s - 1)]; ++r, ++row) {
        if (!rooted) {
          x[wroot + row] = 1.0;
          continue;
        }
        if (!(w[row] > 0.0))
          return unavailable(ifault,
                             "Record weights that are not positive are not available with "
                             "structured or multivariate residuals");
        x[wroot + row] = std::sqrt(w[row]);
        if (necode < 1 || yxz[keyd[row]] != dpmv) loglik -= std::log(w[row]);
      }
    }
  }
  int32_t nzero_w = 0;
  if (slot(8) >= 1) {
    // Record weights are served by the known-structure record of the
    // residual; the count of weights that are not positive is reported.
    const double* w = ainv + slot(8) - 1;
    if (lcainv[4] < 2)
      for (int32_t i = 0; i < lcainv[0]; ++i)
        if (!(w[i] > 0.0)) ++nzero_w;
  }
  slot(18) = nzero_w;
  slot(10) = 0;

  // Variance structures.
  int64_t ktop = work.free_top;
  int32_t nrotate = 0, reorder = 0, nusrepair = 0;
  // Parameter bounds of this iteration (written by the spatial structures).
  std::fill(parwork, parwork + ngamma, 0.0);
  {
    int64_t pattab = 0;
    const int64_t wpos = slot(8);
    const bool dbg = debug != 0, extra = false;
    k7vvsf_(nstruc, struc, lstruc, gamma, pgamma, ngamma, x, ix, ktop, lbri, strucm, nainv,
            lcainv, kdet, ainv, llainv, rgmstr, tgamma, gequal, sdet, ptrace,
            patterns != nullptr ? patterns : &pattab, necode,
            slot(9), ov(9), wpos, nullptr, ntrt, nullptr, parwork, nsect, nsect, slot(38),
            slot(55), ov(7), ov(18), nrotate, reorder, nit, dpmv, dbg, extra, nusrepair,
            ifault, unit);
    if (ifault != 0) return;
  }
  slot(10) = nusrepair;
  // Every pattern must have been given the inverse of its traits.
  for (int32_t e = 0; e < necode; ++e)
    if (patterns[kPatternEntryWords * e + 2] != 9)
      return unavailable(ifault,
                         "The missing-trait patterns of a multivariate residual need an "
                         "unstructured trait matrix; other trait structures are not available");

  // Equation store.
  if (neqd < 1) neqd = 1;
  const int64_t LSSP = int64_t(neqd) * (neqd + 1) / 2;
  const int64_t extent = ktop;
  const int64_t NCAP = (extent - LSSP - 1) / 2;
  if (neq + 5 * LSSP >= extent || NCAP < neq + 2 || !equation_store_fits(NCAP, neq, neqd)) {
    k7vflt_(ifault, 6);
    return;
  }
  double* ssp = x;
  ws_int32* links = int32_view(x + LSSP + NCAP);
  std::fill(ssp, ssp + LSSP, 0.0);
  std::fill(x + LSSP, x + LSSP + (neq - neqd) + 1, 0.0);
  for (int64_t h = 1; h <= neq - neqd; ++h) {
    links[2 * (h - 1)] = 1;
    links[2 * (h - 1) + 1] = -1;
  }
  std::fill(links + 2 * (NCAP - neq - 2), links + 2 * NCAP, 0);
  // Exclusion flags: the equations of a term outside the current submodel.
  for (int32_t t = 0, c = 2; t < nfact; c += nlfact[t], ++t) {
    const int32_t code = submds[t] >= 1 && submds[t] != submod ? submds[t] : 0;
    for (int32_t e = c; e < c + nlfact[t] && e <= neq; ++e) links[2 * (NCAP - neq + e) + 1] = code;
  }
  int64_t LX = neq - neqd;
  x[0] += ov(8);

  // A response far from 0 against its spread is formed shifted by its mean,
  // which the intercept takes up; the shift is taken back after the
  // absorption (not by the iterative solve, which is never shifted).
  const double yshift =
      istate.no_shift || ntrt != 1 || necode != 0 || slot(13) >= 1 || (slot(5) >= 4 && nit == 1)
          ? 0.0
          : response_shift(nrow, lyxz, yxz, kyxz, keyd, dpmv, neq, neqd, eqtable, tyfact, nfact,
                           links[2 * (NCAP - neq + 2) + 1] != 0);
  std::vector<double> shifted;
  if (yshift != 0.0) {
    shifted.assign(yxz, yxz + lyxz);
    for (int32_t r = 0; r < nrow; ++r) shifted[static_cast<std::size_t>(keyd[r])] -= yshift;
  }
  const double* yform = yshift != 0.0 ? shifted.data() : yxz;

  // Forming.
  const int32_t N = nrow;
  std::vector<double> a(static_cast<std::size_t>(neq) + 1), rowval(static_cast<std::size_t>(N + row_work) + 64);
  std::vector<int32_t> list(static_cast<std::size_t>(neq) + 2), marks(static_cast<std::size_t>(neq) + 2),
      rowcol(static_cast<std::size_t>(N) + neq + 64);
  int32_t leftout_total = 0;
  {
    const int32_t* flags = links + 2 * (NCAP - neq + 1);
    std::vector<int32_t> icur(static_cast<std::size_t>(cursors));
    int32_t first_row = 0;
    const int32_t zero = 0;
    for (int32_t s = 1; s <= nsect; ++s) {
      const int64_t wpos = s >= general_from ? wroot : 0;
      const int64_t woff = first_row;  // root weights are numbered over all sections
      const int32_t* sec = nrsect + 3 * (s - 1);
      const int32_t rows = sec[0];
      const int32_t first = sec[2];
      const double sv = gamma[sec[1] - 1];
      int32_t leftout = 0;
      // A multinomial section takes the multivariate forming without
      // missing-trait patterns.
      const int64_t none[5] = {0, 0, 0, 0, 0};
      const int32_t nopat[1] = {0};
      const int32_t* secpat = patno != nullptr ? patno + first_row / traits : nopat;
      const int32_t mvswitch = multinomial ? 1 : necode;
      k7vxxs_(yform, kyxz, lyxz, ssp, links, links, NCAP, LX, neqd, LSSP, keyd + first_row, flags,
              rows, first, neq, nspat, struc, patterns != nullptr ? patterns : none, lstruc,
              strucm, gamma, dpmv, a.data(), rowval, list.data(), marks.data(), loglik,
              sdet, sv, ntrt, mvswitch, lbri, x, rowcol, leftout, secpat, lcainv, ainv,
              llainv, wpos, woff, icur.data(), zero, nullptr, zero, zero, debug, ifault, unit);
      if (ifault != 0) return;
      leftout_total += leftout;
      first_row += rows;
    }
  }
  if (trace) k7vtme_(6, " SSP formed", 11);
  if (x[0] < 1e-10) queue("There is no Variance: Job may fail.", 1);

  int32_t zeropsi = 0;
  {
    int32_t maxlev = 1;
    for (int32_t k = 0; k < nfact; ++k) {
      int32_t nl = nlfact[k];  // a grouped term spans the negative codes after it
      for (int32_t u = k + 1; u < nfact && tyfact[k] > 0 && tyfact[u] < 0; ++u) nl += nlfact[u];
      maxlev = std::max(maxlev, nl);
    }
    std::vector<int32_t> rc(static_cast<std::size_t>(maxlev) + 64);
    std::vector<double> work(static_cast<std::size_t>(maxlev + row_work) + 64);
    k7vxxg_(ssp, links, links, NCAP, LX, neqd, LSSP, neq, nfact, nlfact, submds, submod, gamma,
            ngamma, tyfact, struc, lstruc, nstruc, nainv, lcainv, ainv, llainv, x, lbri, strucm,
            rc, work, zeropsi, debug, ifault, unit);
    if (ifault != 0) return;
  }
  if (trace) k7vtme_(6, " K7VXXG formed", 14);

  // Iterative solution on the first iteration when the pass selector asks
  // for it: solutions and residuals only, the parameters stay.
  if (pass >= 4 && nit == 1) {
    nedf = nrow;
    const size_t n = static_cast<size_t>(neq);
    std::vector<double> w17(n), w18(n), w19(n), w20(n);
    const int64_t room = neq;
    k7vslv_(ssp, links, nullptr, nullptr, neqd, LSSP, neq, nfact, nlfact, eqtable, nullptr,
            nullptr, yssqu, noeff, nullptr, soln, w17.data(), w18.data(), w19.data(), w20.data(),
            room, sigma2, slot(5), nedf, tyfact, submds, submod, nullptr, debug, unit);
    std::fill(ai, ai + int64_t(nwv) * (nwv + 1) / 2, 0.0);
    for (int32_t row = 1; row <= nrow; ++row) {
      const int64_t position = int64_t(keyd[row - 1]) + 1;
      const double y = yxz[position - 1];
      resid[row - 1] = y == dpmv ? dpmv : y - k7vybr_(yxz, kyxz, soln, neq, position);
    }
    std::copy(gamma, gamma + ngamma, pgamma);
    std::fill(vsoln, vsoln + neq, 0.0);
    return;
  }

  // Ordering.
  const bool order_now =
      reorder != 0 || (nit < 2 && !(neq <= neqd + 2 || (slot(2) < 0 && zeropsi == 0)));
  // A large model in a debug run may take its order from the file an earlier
  // run saved (only in the session's scratch directory).
  const bool saved_order = nopt >= 32 && slot(4) == 1 && (trace || debug != 0) &&
                           neq >= 5001 && slot(32) >= 8 && zeropsi == 0;
  const int64_t storeH = LSSP + NCAP + 1;
  bool from_file = false;
  if (order_now && saved_order)
    from_file = read_equation_order(neqd, neq, nfact, storeH, extent, eqtable);
  if (order_now && !from_file) {
    if (trace) k7vtme_(6, " Before Order ", 14);
    std::vector<int32_t> work(4 * static_cast<std::size_t>(neq) + 4);
    nested_block_slots(&slot(28), nfact, tyfact, nlfact, struc, lstruc, nstruc);
    const int32_t nest[3] = {slot(28), slot(29), slot(30)};
    int32_t nhigh = 0;
    const int32_t* high = nullptr;
    if (slot(46) > 0) {
      nhigh = slot(46);
      high = llainv + std::max(slot(47), 1) - 1;
    }
    order_equations(ssp, links, NCAP, LSSP, LX, neqd, neq, nlfact, nfact, tyfact, struc, lstruc,
                    nstruc, nhigh, high, slot(2), reorder, nest, debug, unit, eqtable,
                    work.data(), ifault);
    if (ifault != 0) return;
    if (trace) k7vtme_(6, " Order found", 12);
    if (saved_order && write_equation_order(neqd, neq, nfact, storeH, extent, eqtable))
      unit_write(unit, "EQNORD.BIN written %d %d %d %lld %lld\n", neqd, neq, nfact,
                 (long long)storeH, (long long)extent);
  }
  slot(27) = static_cast<int32_t>(std::min<int64_t>(lxfree - part.lbeq, INT32_MAX));
  if (nopt >= 27) aiopt[26] = slot(27);

  // sigma2 before the absorption.
  const int32_t spar = nrsect[1];
  if (nsect + ntrt < 3 && rgmstr[spar - 1] == 4)
    sigma2 = gamma[spar - 1];
  else if (nsect + ntrt >= 3)
    sigma2 = 1.0;

  // Absorption.
  std::vector<double> scratch(static_cast<std::size_t>(neq) + 1);
  int32_t nswap = 0;
  {
    const int32_t draw[2] = {slot(13), slot(35)};
    const int32_t tol[2] = {slot(40), slot(41)};
    int32_t marker_dummy = 0;
    int32_t* marker = slot(45) >= 1 ? const_cast<int32_t*>(llainv) + slot(45) - 1 : &marker_dummy;
    const double s2 = 1.0;
    k7vxxa_(ssp, links, NCAP, LX, neqd, LSSP, neq, nfact, nlfact, eqtable, NCAP - neq, det, yssqu,
            noeff, nsing, soln, scratch.data(), vsoln, s2, draw, marker, nit, tol, variant, nswap,
            reorder, ifault, debug, unit);
    if (ifault != 0) return;
    if (yshift != 0.0 && !remove_response_shift(ssp, links, NCAP, neqd, LSSP, neq, nfact, eqtable,
                                                vsoln, yssqu, soln, scratch.data(), 2, yshift))
      istate.no_shift = true;  // this pass stays shifted; later ones are formed from y
  }
  if (trace) k7vtme_(6, " SSP absorbed", 13);
  const double rss = x[0];
  if (rss < 1e-10) queue("There is no Residual variance: Job may fail.", 1);
  if (slot(15) >= 1) std::copy(ssp, ssp + LSSP, ainv + slot(15) - 1);
  if (slot(42) >= 1) {
    // Algebraic denominator df: the derivative blocks from the absorbed rows.
    const int32_t scale = scale_par;
    const int64_t words = LSSP * std::max<int64_t>(int64_t(ngamma) - nfact + 3, 0);
    double* area = ainv + slot(42) - 1;
    DerivativeStructures sx;
    sx.struc = struc;
    sx.lstruc = lstruc;
    sx.nstruc = nstruc;
    sx.strucm = strucm;
    sx.lbri = lbri;
    sx.x = x;
    sx.nainv = nainv;
    sx.lcainv = lcainv;
    sx.ainv = ainv;
    sx.llainv = llainv;
    DerivativeRecords rec;
    rec.yxz = yxz;
    rec.kyxz = kyxz;
    rec.keyd = keyd;
    rec.nrow = nrow;
    rec.nsect = nsect;
    rec.nspat = nspat;
    rec.ntrt = ntrt;
    rec.nrsect = nrsect;
    // Only a diagonal weight record weights the rows on their own.
    rec.weights = slot(8) >= 1 && nainv >= 1 && lcainv[1] == 8 ? ainv + slot(8) - 1 : nullptr;
    rec.dpmv = dpmv;
    rec.x = x;
    rec.wroot = wroot;
    rec.general_from = general_from;
    rec.patterns = patterns;
    rec.patno = patno;
    rec.necode = multinomial ? 0 : necode;
    const int32_t r = k7vkad_(ssp + LSSP, links, NCAP, neq, neqd, vsoln, eqtable, nfact, nlfact,
                              tyfact, submds, submod, gamma, rgmstr, ngamma, sx, rec, wvmap, nwv,
                              scale, area, words);
    if (r == -1) {
      slot(42) = -slot(42);
      if (unit == 19) unit_write(19, "  Error: out of memory forming DDF\n");
    } else if (r == -2) {
      area[0] = -2.0;  // not available for this model (no block is formed)
    }
  }
  if (pass == 1 && zeropsi == 0) {
    std::fill(vsoln, vsoln + neq, 0.0);
    return;
  }

  // Degrees of freedom and log-likelihood.
  nedf = nrow + slot(9) - leftout_total;
  for (int32_t k = 0; k < nfact; ++k)
    if (tyfact[k] == 0) nedf -= noeff[k];
  nedf += group_df_adjustment(nfact, nlfact, tyfact, noeff, struc, lstruc, nstruc, nainv, lcainv,
                              trace, unit);

  auto rowstart = [&](int64_t k) { return links[2 * (NCAP - neq + k - 1) + 1]; };
  const int64_t F = rowstart(neqd);
  int64_t cap = 0;
  if (k7vwvcap_(F, lenwk, cap, ifault) != 0) return;
  // The closed trait equations of an extended factor-analytic term with zero
  // specific variances get their residuals by back-substitution (from the
  // traits' effects Lambda f), before the list heads overwrite the store's
  // links.
  if (zeropsi != 0)
    zero_psi_factor_effects_(soln, nfact, nlfact, submds, submod, tyfact, gamma, struc, lstruc);
  if (zeropsi != 0 && k7vwve_(soln, ssp + LSSP, links, neqd, neq, NCAP - neq, eqtable) != 0) {
    k7vflt_(ifault, 3015);
    return;
  }
  const double before_det = loglik;
  loglik += det;
  ov(13) = det;
  ov(14) = before_det;

  WvCell* pool = record_view<WvCell>(links);
  for (int32_t e = 1; e <= neq; ++e) pool[e - 1] = WvCell{0, 0, 0.0};
  int32_t used = neq;
  const int32_t cap32 = static_cast<int32_t>(std::min<int64_t>(cap, INT32_MAX));
  {
    // Work areas of the direct products: the largest structure order for a
    // row, the largest term for a block.
    int64_t maxn = 1, maxblock = 1;
    for (int32_t s = 0; s < nstruc; ++s) maxn = std::max<int64_t>(maxn, struc[int64_t(s) * lstruc]);
    for (int32_t k = 0; k < nfact; ++k) {
      int64_t nlg = nlfact[k];
      for (int32_t u = k + 1; u < nfact && tyfact[k] > 0 && tyfact[u] < 0; ++u) nlg += nlfact[u];
      maxblock = std::max<int64_t>(maxblock, nlg);
      if (tyfact[k] > 10000) {
        int64_t nl = 1;
        for (int32_t j = tyfact[k] % 10000; j < tyfact[k] % 10000 + tyfact[k] / 10000; ++j)
          if (j >= 1 && j <= nstruc) nl *= struc[int64_t(j - 1) * lstruc];
        maxblock = std::max(maxblock, nl);
      }
    }
    std::vector<double> rowbuf(static_cast<std::size_t>(maxn) + 1),
        work(static_cast<std::size_t>(maxblock) + 1), vscr(work.size());
    std::vector<int32_t> iscr(static_cast<std::size_t>(maxn) + 1),
        iwork(static_cast<std::size_t>(cursors));
    WvProductAreas areas;
    areas.x = x;
    areas.strucm = strucm;
    areas.lbri = lbri;
    areas.rgmstr = rgmstr;
    areas.ainv = ainv;
    areas.llainv = llainv;
    areas.rowbuf = rowbuf.data();
    areas.work = work.data();
    areas.vscratch = vscr.data();
    areas.iscratch = iscr.data();
    areas.iwork = iwork.data();
    if (k7vwvg_(pool, used, cap32, wvmap, nwv, nfact, nlfact, submds, submod, gamma, tyfact,
                soln, neq, struc, lstruc, nstruc, loglik, noeff, sdet, lcainv, areas, zeropsi,
                ifault) != 0)
      return;
  }
  if (pass == 1) {
    std::fill(vsoln, vsoln + neq, 0.0);
    return;
  }
  const double A = loglik;
  ov(15) = A - ov(13) - ov(14);
  if (rss < 1e-10) queue("There is no Residual variance: Job may fail.", 1);
  const bool variance_form = nsect + ntrt > 2 || rgmstr[spar - 1] == 4;
  if (variance_form) {
    loglik = -0.5 * (A + rss);
  } else {
    if (nedf <= 0) {
      // No residual degrees of freedom: the residual variance is undefined.
      k7vflt_(ifault, 2130);
      return;
    }
    sigma2 = rss / nedf;
    loglik = -0.5 * (A + nedf * std::log(std::fabs(sigma2)) + nedf);
  }
  ov(16) = rss;
  if (trace)
    unit_write(unit, "%6d %8d %18.8f %14.6g\n", nit, nedf, loglik, sigma2);
  ov(18) = loglik - ov(12);
  ov(12) = loglik;

  // Prediction vectors of the final pass, through the factor just formed;
  // their variances go to the variance scale unless the scale parameter is
  // fixed.
  if (npvals >= 1 && prdval != nullptr && prdval[0] == kPredictionPending) {
    int32_t lenpd = slot(21);
    const int32_t mxlenpd = slot(22), lenprc = slot(24);
    if (trace) unit_write(unit, "Calling K7VPRA %d %d\n", lenpd, mxlenpd);
    std::fill(comcount_, comcount_ + 5, 0);
    k7vpra_(ssp, links, prddes, lenpd, mxlenpd, npvals, prdcode, prdval, prdval + npvals, lenprc,
            neqd, LSSP, neq, eqtable, NCAP - neq, vsoln, nfact, nlfact, struc, lstruc, tyfact,
            gamma, debug, ifault, unit);
    slot(21) = lenpd;
    if (ifault != 0) {
      prdval[0] = kPredictionFailed;
      return;
    }
    if (trace) unit_write(unit, "Leaving K7VPRA %d %d\n", npvals, lenpd);
    if (rgmstr[spar - 1] != 4)
      for (int32_t k = 0; k < lenprc; ++k) prdval[npvals + k] *= sigma2;
  }

  // Data pass: residuals and working variates of the records.
  WvStore st;
  st.pool = pool + used;
  st.capacity = cap - used;
  if (st.capacity < int64_t(neq) + 1) {
    k7vflt_(ifault, 6);
    return;
  }
  for (int64_t k = 1; k <= neq + 1; ++k) st.cell(k) = WvCell{0, 0, 0.0};
  st.used = st.freehead = neq + 1;
  st.freecount = 0;
  WvSpill sp;
  const int64_t np = int64_t(nwv) * (nwv + 1) / 2;
  std::fill(ai, ai + np, 0.0);
  std::vector<double> wv(static_cast<std::size_t>(std::max(nwv, 1))), wvs(wv.size());
  const int32_t ycol = wvmap[2 * (scale_par - 1)];
  ResidualPass rp;
  rp.yxz = yxz;
  rp.kyxz = kyxz;
  rp.keyd = keyd;
  rp.nrow = nrow;
  rp.neq = neq;
  rp.neqd = neqd;
  rp.nwv = nwv;
  rp.nspat = nspat;
  rp.ntrt = ntrt;
  rp.necode = necode;
  rp.nstruc = nstruc;
  rp.lstruc = lstruc;
  rp.struc = struc;
  rp.strucm = strucm;
  rp.lbri = lbri;
  rp.rgmstr = rgmstr;
  rp.gamma = gamma;
  rp.wvmap = wvmap;
  rp.x = x;
  rp.patterns = patterns;
  rp.lcainv = lcainv;
  rp.ainv = ainv;
  rp.llainv = llainv;
  rp.eqtable = eqtable;
  rp.dpmv = dpmv;
  rp.ycol = ycol;
  // The scale parameter's working variate is the response: with a shift it
  // is formed from the shifted response, which the fixed effects' projection
  // leaves the same.
  rp.yshift = yshift;
  rp.pass = pass;
  rp.outlier = slot(52) >= 1 && nit < 2000 && slot(50) >= 2 ? slot(50) : 0;
  rp.cursors = cursors;
  rp.multinomial = multinomial;
  rp.wroot = wroot;
  {
    int32_t row = 0;
    for (int32_t s = 1; s <= nsect; ++s) {
      const int32_t* sec = nrsect + 3 * (s - 1);
      if (s >= general_from) {
        const int32_t* secpat = patno != nullptr ? patno + row / traits : nullptr;
        if (k7vdpass_(rp, sec, row, secpat, soln, resid, ai, pool, st, sp, ifault) != 0) return;
        row += sec[0];
        continue;
      }
      const int32_t spv = sec[1];
      const int32_t vcol = spv != scale_par ? wvmap[2 * (spv - 1)] : 0;
      const double g = gamma[spv - 1];
      // The records in the order the forming visits them (rows together).
      RecordVisit scratch;
      const RecordVisit& visit =
          kept_record_visit_order(kyxz, lyxz, keyd + row, sec[0], neqd, neq, scratch);
      const VisitRows rows = visit_rows(visit, yxz, kyxz, lyxz);
      const int32_t row0 = row;
      row += sec[0];
      for (std::size_t k = 0; k < visit.record.size(); ++k) {
        prefetch_records(visit, rows, k, resid + row0);
        const int32_t row = row0 + visit.record[k];
        const int64_t position = int64_t(rows.offset[k]) + 1;
        const double y = rows.yxz[position - 1];
        if (y == dpmv)
          for (int32_t c = 0; c < std::max(rp.outlier, 1); ++c) resid[c * int64_t(nrow) + row - 1] = dpmv;
        const double res = y - k7vybr_(rows.yxz, rows.kyxz, soln, neq, position);
        resid[row - 1] = res;
        std::fill(wv.begin(), wv.end(), 0.0);
        if (ycol >= 1) wv[ycol - 1] = y - yshift;
        if (vcol >= 1) wv[vcol - 1] = res / g;
        // Only a diagonal weight record weights the row on its own.
        const double w = slot(8) >= 1 && lcainv[1] == 8 ? ainv[slot(8) - 1 + row - 1] : 1.0;
        const double scale = w / g;
        if (k7vwv1_(wv.data(), rows.yxz, rows.kyxz, pool, position, nwv, ai, st, wvs.data(),
                    scale, sp, neqd, neq, eqtable, ifault) != 0)
          return;
      }
    }
  }
  if (trace) k7vtme_(6, " WV formed", 10);
  if (pass == 2) {
    std::fill(vsoln, vsoln + neq, 0.0);
    return;
  }
  {
    // Terms with a half-order structure add each coefficient list into the
    // row of its own equation.
    std::vector<double> w(static_cast<std::size_t>(std::max(nwv, 1)));
    if (k7vwvc_(pool, st, eqtable, sp, nwv, nfact, nlfact, submds, submod, tyfact, neq, struc,
                lstruc, w.data(), neqd, debug, ifault, unit) != 0)
      return;
  }

  // Outlier statistics of the final pass, from the factor before the AI
  // absorption replaces it: the records, then the random effects in full
  // form (any variance structure); the diagonal form comes after the update.
  const double outlier_scale = rgmstr[spar - 1] == 4 ? 1.0 : sigma2;
  if (slot(52) >= 1) {
    if (rp.outlier > 0 && ntrt == 1)
      k7vrie_(yxz, kyxz, lyxz, x, links, NCAP, neqd, LSSP, eqtable, nsect, nrsect, neq, nspat,
              struc, lstruc, dpmv, wroot, vsoln, resid, nrow, nrow, slot(50), sigma2,
              gamma, ntrt, keyd, lcainv, ainv, llainv, strucm, lbri);
    if (slot(51) >= 2 && nstruc >= 1) {
      // A quarter of the free working-variate cells.
      const int64_t ncells = std::max<int64_t>(st.capacity - st.used, 0) / 4;
      k7vgiua_(nfact, nlfact, submds, submod, gamma, tyfact, soln, neq, struc, lstruc, nstruc, x,
               links, NCAP, neqd, LSSP, eqtable, vsoln, strucm, lbri, lcainv, ainv, llainv,
               slot(51), outlier_scale, ncells, dpmv, ifault);
      if (ifault != 0) return;
    }
  }

  // AI matrix.
  {
    std::vector<double> w(static_cast<std::size_t>(std::max(nwv, neq)) + 1);
    std::vector<int32_t> flags(static_cast<std::size_t>(neq) + 2);
    // A dense AI block is asked for by a positive option slot 3, its target
    // being ainv at that position; the fit reserves no such area in ainv
    // (the slot is 0 in fits from R), so no target can be vouched for and a
    // request is dropped (slot 3 := 0).
    DenseAiBlock block;
    block.slot3 = &slot(3);
    k7vwva_(ssp, links, NCAP, st, nwv, ai, neqd, LSSP, neq, eqtable, NCAP - neq, w.data(),
            flags.data(), vsoln, nfact, nlfact, struc, lstruc, tyfact, gamma, sp, nswap, debug,
            ifault, unit, block);
    sp.close();
    if (ifault != 0) return;
  }
  const double aiscale = rgmstr[spar - 1] == 4 ? 0.5 : 0.5 / sigma2;
  for (int64_t k = 0; k < np; ++k) ai[k] *= aiscale;
  if (pass == 3) return;

  // The store fields every reader of the factor or the inverse rows needs.
  const auto store_context = [&] {
    ScoreContext c;
    c.x = ssp;
    c.cells = links;
    c.lssp = LSSP;
    c.rowhead = NCAP - neq;
    c.neqd = neqd;
    c.neq = neq;
    return c;
  };

  // Scores.
  {
    std::vector<double> prodvec(static_cast<std::size_t>(std::max(lenwk, neq)) + 1),
        rv(static_cast<std::size_t>(neq + N + row_work) + 64),
        gwork(static_cast<std::size_t>(maxorder) * (maxorder + 1) + 64),
        valwork(static_cast<std::size_t>(N) + 1), xwork(static_cast<std::size_t>(row_work) + 64);
    std::vector<int32_t> rc(static_cast<std::size_t>(neq) + N + 64),
        rowscr(static_cast<std::size_t>(neq) + N + 64), icur(static_cast<std::size_t>(cursors));
    ScoreContext ctx = store_context();
    ctx.acc = double_view(links);
    ctx.acc_room = neq > neqd ? rowstart(neqd) : NCAP - neq - 2;
    ctx.eqtable = eqtable;
    ctx.wvmap = wvmap;
    ctx.score = score;
    ctx.gamma = gamma;
    ctx.struc = struc;
    ctx.lstruc = lstruc;
    ctx.nstruc = nstruc;
    ctx.strucm = strucm;
    ctx.lbri = lbri;
    ctx.sx = x;
    ctx.ptrace = ptrace;
    ctx.prodvec = prodvec.data();
    ctx.lenwk = lenwk;
    ctx.rowval = rv.data();
    ctx.rowcol = rc.data();
    ctx.rowscr = rowscr.data();
    ctx.gwork = gwork.data();
    ctx.nainv = nainv;
    ctx.lcainv = lcainv;
    ctx.ainv = ainv;
    ctx.llainv = llainv;
    ctx.debug = debug;
    ctx.unit = unit;
    k7vscg_(ctx, nfact, nlfact, submds, submod, tyfact, vsoln, ifault);
    if (ifault != 0) return;
    // Residual scores; a single unstructured section whose only parameter
    // is the scale parameter has no score to form (the update sets it to 0).
    bool residual_scores = !(nsect == 1 && nspat == 1 && nrsect[1] == scale_par &&
                             struc[int64_t(nrsect[2] - 1) * lstruc + 1] == 0);
    if (residual_scores) {
      const int64_t wpos = wroot;
      // The multivariate scale score counts the records that enter (a
      // weight sum of 0).
      const double wsum = 0.0;
      k7vscr_(ctx, yxz, kyxz, keyd, nsect, nrsect, nspat, rgmstr, dpmv, valwork.data(), wpos,
              slot(9), xwork.data(), icur.data(), necode, ntrt, patterns, patno, wsum, ov(9),
              ifault);
      if (ifault != 0) return;
    }
  }
  if (trace) k7vtme_(6, " Score formed", 13);
  // The score routines leave the trace part -0.5 tr(P dV) of each score; the
  // quadratic part 0.5 y'P dV P y is the AI element of the parameter's
  // working variate with the response (scaled as the AI matrix above).
  if (ycol >= 1) {
    auto Ael = [&](int32_t i, int32_t j) {
      if (j > i) std::swap(i, j);
      return ai[int64_t(i) * (i - 1) / 2 + j - 1];
    };
    for (int32_t k = 1; k <= nwv; ++k)
      if (k != ycol) score[k - 1] += Ael(k, ycol);
  }
  if (slot(58) >= 1 && nwv >= slot(58) && ov(19) > 0) {
    const int32_t q = slot(58);
    for (int32_t k = 1; k <= nwv; ++k) {
      const int64_t i = std::max(k, q), j = std::min(k, q);
      ai[i * (i - 1) / 2 + j - 1] *= ov(19);
    }
  }

  // Update.
  if (ycol >= 1) score[ycol - 1] = 0.0;
  if (nsect + ntrt >= 3) rgmstr[scale_par - 1] = 4;
  const int32_t iexcl = (nsect == 1 && rgmstr[scale_par - 1] < 4) ? scale_par : 0;
  {
    const int32_t n = nwv;
    std::vector<double> aiin(static_cast<std::size_t>(np) + 1), aiwork(aiin.size()),
        aisave(aiin.size()), swork(static_cast<std::size_t>(n) + 1),
        gstart(static_cast<std::size_t>(ngamma) + 1), gentry(gstart.size()),
        tolwork(2 * static_cast<std::size_t>(n) + 2);
    double* score1 = slot(6) >= 1 ? ainv + slot(6) : nullptr;
    double* score2 = slot(7) >= 1 ? ainv + slot(7) : nullptr;
    int32_t pcmax = 0, nrestr = 0;
    const int32_t zero = 0, nvsfcnt = nrotate;
    const int32_t SLOW = slot(12);
    const int32_t s26 = nopt >= 30 ? slot(26) : 1;
    // The EM updates read the inverse coefficient matrix left in the store.
    ScoreContext inv = store_context();
    InverseReader reader;
    reader.context = &inv;
    reader.element = [](const void* c, int32_t e1, int32_t e2, int32_t& fault) {
      return wv_inverse_element(*static_cast<const ScoreContext*>(c), e1, e2, fault);
    };
    k7vupd_(gamma, ngamma, wvmap, nwv, ai, aiin.data(), score2, aiwork.data(), aisave.data(),
            swork.data(), score, score1, nstruc, struc, lstruc, s26, slot(10), slot(33), &slot(36),
            ov(18), strwork, nsect, nrsect, nspat, zero, soln, nullptr, nullptr, nullptr, zero,
            zero, nlfact, nfact, tyfact, ov(20), nvsfcnt, gstart.data(), gentry.data(),
            tolwork.data(), sigma2, pgamma, tgamma, rgmstr, gequal, gmcon, lgmcon, ngmcon,
            parwork, SLOW, stepsz, slot(62), zero, pcmax, iexcl, nrestr, nit, ifault, debug,
            unit, reader);
    slot(23) = pcmax;
    slot(25) = nrestr;
  }
  slot(48) = 0;
  if (scale_par <= nfact) {
    gamma[scale_par - 1] = 0.0;
    slot(48) = ycol;
    // Row and column of the scale parameter leave the packed AI matrix.
    int64_t out = 0;
    for (int32_t i = 1; i <= nwv; ++i) {
      if (i == ycol) continue;
      for (int32_t j = 1; j <= i; ++j) {
        if (j == ycol) continue;
        ai[out++] = ai[int64_t(i) * (i - 1) / 2 + j - 1];
      }
    }
    --nwv;
  }
  slot(16) = static_cast<int32_t>(std::min<int64_t>(NCAP - neq, INT32_MAX));
  slot(17) = static_cast<int32_t>(std::min<int64_t>(LSSP + NCAP, INT32_MAX));
  if (slot(52) >= 1 && slot(51) >= 2 && nstruc == 0)
    k7vgiud_(nfact, nlfact, submds, submod, gamma, tyfact, soln, vsoln, neq, slot(51),
             outlier_scale);
  if (ifault < 0) return;  // singular parameters are counted, not failures
}

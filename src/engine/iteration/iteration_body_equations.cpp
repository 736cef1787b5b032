// The iteration body's equations: the layout of the equation store, the
// forming of the data part and of the random terms, the iterative solve of a
// first pass, the ordering, the absorption and the derivative blocks of the
// algebraic denominator df.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "equations/equations.h"
#include "iteration_body_detail.h"
#include "services/output_units.h"
#include "services/scratch_arrays.h"
#include "services/services.h"
#include "wald/wald.h"

namespace iteration_body_detail {

namespace {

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

// The shifts of the responses of a model of several traits: each trait's
// mean when it is large against the trait's spread (as for one trait).  A
// design row's first model equation, with coefficient 1, must name its
// trait: one of `ntrt` distinct dense equations of one fixed term (the trait
// factor) in the current submodel, which no other row holds, so that each of
// them takes up its trait's shift exactly.  Missing responses keep their
// code and add nothing.  False (no shift) otherwise, or when no trait needs
// one.
bool trait_shifts(const IterationRun& r, std::vector<int32_t>& qs, std::vector<double>& cs) {
  qs.clear();
  cs.clear();
  const int32_t ntrt = r.ntrt, neqd = r.neqd, nrow = r.nrow;
  if (ntrt < 2 || nrow < 2 || r.neq < 2 || neqd < 2) return false;
  auto first_eq = [&](int32_t row) -> int32_t {
    const int64_t off = r.keyd[row];
    if (off < 0 || off + 1 >= r.lyxz || r.kyxz[off + 1] <= r.kyxz[off]) return 0;
    const int32_t q = r.kyxz[off + 1];
    return q >= 2 && q <= neqd && r.yxz[off + 1] == 1.0 ? q : 0;
  };
  std::vector<double> sum, ss;
  std::vector<int64_t> n;
  auto slot = [&](int32_t q) -> int64_t {
    for (std::size_t k = 0; k < qs.size(); ++k)
      if (qs[k] == q) return static_cast<int64_t>(k);
    return -1;
  };
  for (int32_t row = 0; row < nrow; ++row) {
    const int32_t q = first_eq(row);
    if (q == 0) return false;
    if (slot(q) < 0) {
      if (static_cast<int32_t>(qs.size()) == ntrt) return false;
      qs.push_back(q);
    }
  }
  // One fixed term, taken whole into the equations.
  const int32_t t = std::abs(r.eqtable[2 * (qs[0] - 1)]);
  if (t < 1 || t > r.nfact || r.tyfact[t - 1] != 0) return false;
  for (int32_t q : qs)
    if (std::abs(r.eqtable[2 * (q - 1)]) != t || r.links[2 * (r.NCAP - r.neq + q) + 1] != 0)
      return false;
  sum.assign(qs.size(), 0.0);
  ss.assign(qs.size(), 0.0);
  n.assign(qs.size(), 0);
  for (int32_t row = 0; row < nrow; ++row) {
    const int64_t off = r.keyd[row];
    const int32_t q = r.kyxz[off + 1];
    for (int64_t e = off + 2; e < r.lyxz && r.kyxz[e] > r.kyxz[e - 1]; ++e)
      if (r.kyxz[e] != q && slot(r.kyxz[e]) >= 0 && r.yxz[e] != 0.0) return false;
    const double y = r.yxz[off];
    if (y == r.dpmv) continue;
    const auto k = static_cast<std::size_t>(slot(q));
    sum[k] += y;
    ++n[k];
  }
  cs.assign(qs.size(), 0.0);
  for (int32_t row = 0; row < nrow; ++row) {
    const int64_t off = r.keyd[row];
    const double y = r.yxz[off];
    if (y == r.dpmv) continue;
    const auto k = static_cast<std::size_t>(slot(r.kyxz[off + 1]));
    const double d = y - sum[k] / static_cast<double>(n[k]);
    ss[k] += d * d;
  }
  bool any = false;
  for (std::size_t k = 0; k < qs.size(); ++k) {
    if (n[k] < 2) continue;
    const double mean = sum[k] / static_cast<double>(n[k]);
    if (!std::isfinite(mean) || !std::isfinite(ss[k])) return false;
    if (std::fabs(mean) > 1024.0 * std::sqrt(ss[k] / static_cast<double>(n[k]))) {
      cs[k] = mean;
      any = true;
    }
  }
  return any;
}

}  // namespace

// The equation store below the formed structures: the dense block from x(1),
// the node store of the sparse rows half way up, the empty rows of the
// sparse equations and their sub-model exclusion flags.
bool lay_out_equation_store(IterationRun& r) {
  const int32_t neq = r.neq;
  if (r.neqd < 1) r.neqd = 1;
  const int32_t neqd = r.neqd;
  const int64_t LSSP = int64_t(neqd) * (neqd + 1) / 2;
  const int64_t extent = r.ktop;
  const int64_t NCAP = (extent - LSSP - 1) / 2;
  r.LSSP = LSSP;
  r.extent = extent;
  r.NCAP = NCAP;
  if (neq + 5 * LSSP >= extent || NCAP < neq + 2 || !equation_store_fits(NCAP, neq, neqd)) {
    k7vflt_(r.ifault, 6);
    return false;
  }
  double* x = r.x;
  double* ssp = x;
  ws_int32* links = int32_view(x + LSSP + NCAP);
  r.ssp = ssp;
  r.links = links;
  std::fill(ssp, ssp + LSSP, 0.0);
  std::fill(x + LSSP, x + LSSP + (neq - neqd) + 1, 0.0);
  for (int64_t h = 1; h <= neq - neqd; ++h) {
    links[2 * (h - 1)] = 1;
    links[2 * (h - 1) + 1] = -1;
  }
  std::fill(links + 2 * (NCAP - neq - 2), links + 2 * NCAP, 0);
  // Exclusion flags: the equations of a term outside the current submodel.
  for (int32_t t = 0, c = 2; t < r.nfact; c += r.nlfact[t], ++t) {
    const int32_t code = r.submds[t] >= 1 && r.submds[t] != r.submod ? r.submds[t] : 0;
    for (int32_t e = c; e < c + r.nlfact[t] && e <= neq; ++e)
      links[2 * (NCAP - neq + e) + 1] = code;
  }
  r.LX = neq - neqd;
  x[0] += r.ov(8);
  return true;
}

// A response far from 0 against its spread is formed shifted by its mean,
// which the intercept takes up; the shift is taken back after the absorption
// (not by the iterative solve, which is never shifted).
void shift_response(IterationRun& r) {
  r.yshift = r.statics.no_shift || r.ntrt != 1 || r.necode != 0 || r.slot(13) >= 1 ||
                     (r.slot(5) >= 4 && r.nit == 1)
                 ? 0.0
                 : response_shift(r.nrow, r.lyxz, r.yxz, r.kyxz, r.keyd, r.dpmv, r.neq, r.neqd,
                                  r.eqtable, r.tyfact, r.nfact,
                                  r.links[2 * (r.NCAP - r.neq + 2) + 1] != 0);
  if (r.yshift != 0.0) {
    r.shifted.assign(r.yxz, r.yxz + r.lyxz);
    for (int32_t k = 0; k < r.nrow; ++k)
      r.shifted[static_cast<std::size_t>(r.keyd[k])] -= r.yshift;
  }
  // Several traits, each shifted by its own mean (the data pass forms the
  // scale parameter's working variate from the response with the same
  // shift, which the fixed effects' projection leaves the same).
  r.trait_eq.clear();
  r.trait_shift.clear();
  if (r.ntrt >= 2 && !r.statics.no_shift && r.slot(13) < 1 && !(r.slot(5) >= 4 && r.nit == 1) &&
      trait_shifts(r, r.trait_eq, r.trait_shift)) {
    r.shifted.assign(r.yxz, r.yxz + r.lyxz);
    for (int32_t k = 0; k < r.nrow; ++k) {
      const int64_t off = r.keyd[k];
      if (r.yxz[off] == r.dpmv) continue;
      for (std::size_t j = 0; j < r.trait_eq.size(); ++j)
        if (r.kyxz[off + 1] == r.trait_eq[j]) r.shifted[static_cast<std::size_t>(off)] -= r.trait_shift[j];
    }
  } else {
    r.trait_eq.clear();
    r.trait_shift.clear();
  }
  r.yform = r.yshift != 0.0 || !r.trait_eq.empty() ? r.shifted.data() : r.yxz;
}

// Forming: the design rows of every residual section into the equations,
// with the log-determinant terms of the section's residual variance.
bool form_equations(IterationRun& r) {
  const int32_t N = r.nrow, neq = r.neq;
  // The rows of R^-1 are read only by sections not formed record by record.
  bool rows = false;
  for (int32_t s = 1; s <= r.nsect; ++s)
    rows = rows || !section_formed_by_records(r.struc, r.lstruc, r.nrsect[3 * (s - 1) + 2],
                                              r.nspat, r.multinomial ? 1 : r.necode, r.lcainv);
  Scratch<double> a(static_cast<std::size_t>(neq) + 1),
      rowval(rows ? static_cast<std::size_t>(N + r.row_work) + 64 : 64);
  Scratch<int32_t> list(static_cast<std::size_t>(neq) + 2),
      marks(static_cast<std::size_t>(neq) + 2),
      rowcol(rows ? static_cast<std::size_t>(N) + neq + 64 : 64);
  {
    const int64_t NCAP = r.NCAP;
    ws_int32* links = r.links;
    const int32_t* flags = links + 2 * (NCAP - neq + 1);
    Scratch<int32_t> icur(static_cast<std::size_t>(r.cursors));
    int32_t first_row = 0;
    const int32_t zero = 0;
    for (int32_t s = 1; s <= r.nsect; ++s) {
      const int64_t wpos = s >= r.general_from ? r.wroot : 0;
      const int64_t woff = first_row;  // root weights are numbered over all sections
      const int32_t* sec = r.nrsect + 3 * (s - 1);
      const int32_t rows = sec[0];
      const int32_t first = sec[2];
      const double sv = r.gamma[sec[1] - 1];
      int32_t leftout = 0;
      // A multinomial section takes the multivariate forming without
      // missing-trait patterns.
      const int64_t none[5] = {0, 0, 0, 0, 0};
      const int32_t nopat[1] = {0};
      const int32_t* secpat = r.patno != nullptr ? r.patno + first_row / r.traits : nopat;
      const int32_t mvswitch = r.multinomial ? 1 : r.necode;
      // No augmented matrix of the equations and records: the derivative
      // blocks of the algebraic denominator df are formed from the absorbed
      // rows and the design rows, without a dense matrix of that order.
      k7vxxs_(r.yform, r.kyxz, r.lyxz, r.ssp, links, links, NCAP, r.LX, r.neqd, r.LSSP,
              r.keyd + first_row, flags, rows, first, neq, r.nspat, r.struc,
              r.patterns != nullptr ? r.patterns : none, r.lstruc, r.strucm, r.gamma, r.dpmv,
              a.data(), rowval, list.data(), marks.data(), r.loglik, r.sdet, sv, r.ntrt,
              mvswitch, r.lbri, r.x, rowcol, leftout, secpat, r.lcainv, r.ainv, r.llainv, wpos,
              woff, icur.data(), zero, nullptr, zero, zero, r.debug, r.ifault, r.unit);
      if (r.ifault != 0) return false;
      // Records of weight 0 that a structured section leaves out: the
      // log-determinant of R is that of the records kept.
      if (const removed_records::Section* out = removed_records::section_at(first_row + 1)) {
        r.loglik += out->logdet;
        leftout += static_cast<int32_t>(out->removed);
      }
      r.leftout_total += leftout;
      first_row += rows;
    }
  }
  if (r.trace) k7vtme_(6, " SSP formed", 11);
  if (r.x[0] < 1e-10) queue("There is no Variance: Job may fail.", 1);
  return true;
}

// The inverse variance matrices of the random terms; sets the zero-psi flag.
bool add_random_terms(IterationRun& r) {
  {
    int32_t maxlev = 1;
    for (int32_t k = 0; k < r.nfact; ++k) {
      int32_t nl = r.nlfact[k];  // a grouped term spans the negative codes after it
      for (int32_t u = k + 1; u < r.nfact && r.tyfact[k] > 0 && r.tyfact[u] < 0; ++u)
        nl += r.nlfact[u];
      maxlev = std::max(maxlev, nl);
    }
    Scratch<int32_t> rc(static_cast<std::size_t>(maxlev) + 64);
    Scratch<double> work(static_cast<std::size_t>(maxlev + r.row_work) + 64);
    k7vxxg_(r.ssp, r.links, r.links, r.NCAP, r.LX, r.neqd, r.LSSP, r.neq, r.nfact, r.nlfact,
            r.submds, r.submod, r.gamma, r.ngamma, r.tyfact, r.struc, r.lstruc, r.nstruc,
            r.nainv, r.lcainv, r.ainv, r.llainv, r.x, r.lbri, r.strucm, rc, work, r.zeropsi,
            r.debug, r.ifault, r.unit);
    if (r.ifault != 0) return false;
  }
  if (r.trace) k7vtme_(6, " K7VXXG formed", 14);
  return true;
}

// Iterative solution on the first iteration when the pass selector asks for
// it: solutions and residuals only, the parameters stay.
void iterative_solve(IterationRun& r) {
  const int32_t neq = r.neq;
  r.nedf = r.nrow;
  const size_t n = static_cast<size_t>(neq);
  std::vector<double> w17(n), w18(n), w19(n), w20(n);
  const int64_t room = neq;
  k7vslv_(r.ssp, r.links, nullptr, nullptr, r.neqd, r.LSSP, neq, r.nfact, r.nlfact, r.eqtable,
          nullptr, nullptr, r.yssqu, r.noeff, nullptr, r.soln, w17.data(), w18.data(), w19.data(),
          w20.data(), room, r.sigma2, r.slot(5), r.nedf, r.tyfact, r.submds, r.submod, nullptr,
          r.debug, r.unit);
  std::fill(r.ai, r.ai + int64_t(r.nwv) * (r.nwv + 1) / 2, 0.0);
  for (int32_t row = 1; row <= r.nrow; ++row) {
    const int64_t position = int64_t(r.keyd[row - 1]) + 1;
    const double y = r.yxz[position - 1];
    r.resid[row - 1] = y == r.dpmv ? r.dpmv : y - k7vybr_(r.yxz, r.kyxz, r.soln, neq, position);
  }
  std::copy(r.gamma, r.gamma + r.ngamma, r.pgamma);
  clear_vsoln(r);
}

// Ordering: on the first iteration, and whenever the structures ask for a new
// order.  Option slot 27 records where the equation table stands.
bool ordering(IterationRun& r) {
  const int32_t neq = r.neq, neqd = r.neqd, nfact = r.nfact;
  const bool order_now =
      r.reorder != 0 ||
      (r.nit < 2 && !(neq <= neqd + 2 || (r.slot(2) < 0 && r.zeropsi == 0)));
  // A large model in a debug run may take its order from the file an earlier
  // run saved (only in the session's scratch directory).
  const bool saved_order = r.nopt >= 32 && r.slot(4) == 1 && (r.trace || r.debug != 0) &&
                           neq >= 5001 && r.slot(32) >= 8 && r.zeropsi == 0;
  const int64_t storeH = r.LSSP + r.NCAP + 1;
  const int64_t extent = r.extent;
  bool from_file = false;
  if (order_now && saved_order)
    from_file = read_equation_order(neqd, neq, nfact, storeH, extent, r.eqtable);
  if (order_now && !from_file) {
    if (r.trace) k7vtme_(6, " Before Order ", 14);
    Scratch<int32_t> work(4 * static_cast<std::size_t>(neq) + 4);
    nested_block_slots(&r.slot(28), nfact, r.tyfact, r.nlfact, r.struc, r.lstruc, r.nstruc);
    const int32_t nest[3] = {r.slot(28), r.slot(29), r.slot(30)};
    int32_t nhigh = 0;
    const int32_t* high = nullptr;
    if (r.slot(46) > 0) {
      nhigh = r.slot(46);
      high = r.llainv + std::max(r.slot(47), 1) - 1;
    }
    order_equations(r.ssp, r.links, r.NCAP, r.LSSP, r.LX, neqd, neq, r.nlfact, nfact, r.tyfact,
                    r.struc, r.lstruc, r.nstruc, nhigh, high, r.slot(2), r.reorder, nest, r.debug,
                    r.unit, r.eqtable, work.data(), r.ifault);
    if (r.ifault != 0) return false;
    if (r.trace) k7vtme_(6, " Order found", 12);
    if (saved_order && write_equation_order(neqd, neq, nfact, storeH, extent, r.eqtable))
      unit_write(r.unit, "EQNORD.BIN written %d %d %d %lld %lld\n", neqd, neq, nfact,
                 (long long)storeH, (long long)extent);
  }
  r.slot(27) = static_cast<int32_t>(std::min<int64_t>(r.lxfree - r.part.lbeq, INT32_MAX));
  if (r.nopt >= 27) r.aiopt[26] = r.slot(27);
  return true;
}

// Absorption, with sigma2 set before it; the shift of the response is taken
// back, and the absorbed dense block copied out when option slot 15 asks.
bool absorption(IterationRun& r) {
  const int32_t ntrt = r.ntrt, nsect = r.nsect;
  // sigma2 before the absorption.
  r.spar = r.nrsect[1];
  const int32_t spar = r.spar;
  if (nsect + ntrt < 3 && r.rgmstr[spar - 1] == 4)
    r.sigma2 = r.gamma[spar - 1];
  else if (nsect + ntrt >= 3)
    r.sigma2 = 1.0;

  Scratch<double> scratch(static_cast<std::size_t>(r.neq) + 1);
  {
    const int32_t draw[2] = {r.slot(13), r.slot(35)};
    const int32_t tol[2] = {r.slot(40), r.slot(41)};
    int32_t marker_dummy = 0;
    int32_t* marker =
        r.slot(45) >= 1 ? const_cast<int32_t*>(r.llainv) + r.slot(45) - 1 : &marker_dummy;
    const double s2 = 1.0;
    k7vxxa_(r.ssp, r.links, r.NCAP, r.LX, r.neqd, r.LSSP, r.neq, r.nfact, r.nlfact, r.eqtable,
            r.NCAP - r.neq, r.det, r.yssqu, r.noeff, r.nsing, r.soln, scratch.data(), r.vsoln, s2,
            draw, marker, r.nit, tol, r.variant, r.nswap, r.reorder, r.ifault, r.debug, r.unit);
    if (r.ifault != 0) return false;
    if (r.yshift != 0.0 &&
        !remove_response_shift(r.ssp, r.links, r.NCAP, r.neqd, r.LSSP, r.neq, r.nfact, r.eqtable,
                               r.vsoln, r.yssqu, r.soln, scratch.data(), 2, r.yshift))
      r.statics.no_shift = true;  // this pass stays shifted; later ones are formed from y
    if (!r.trait_eq.empty() &&
        !remove_response_shifts(r.ssp, r.links, r.NCAP, r.neqd, r.LSSP, r.neq, r.nfact, r.eqtable,
                                r.vsoln, r.yssqu, r.soln, scratch.data(), r.trait_eq.data(),
                                r.trait_shift.data(), static_cast<int32_t>(r.trait_eq.size())))
      r.statics.no_shift = true;
  }
  if (r.trace) k7vtme_(6, " SSP absorbed", 13);
  r.rss = r.x[0];
  if (r.rss < 1e-10) queue("There is no Residual variance: Job may fail.", 1);
  if (r.slot(15) >= 1) std::copy(r.ssp, r.ssp + r.LSSP, r.ainv + r.slot(15) - 1);
  return true;
}

// Algebraic denominator df: the derivative blocks from the absorbed rows
// (option slot 42 negated when they run out of memory).
void denominator_df_blocks(IterationRun& r) {
  const int32_t scale = r.scale_par;
  const int64_t words = r.LSSP * std::max<int64_t>(int64_t(r.ngamma) - r.nfact + 3, 0);
  double* area = r.ainv + r.slot(42) - 1;
  // Records of weight 0 left out of a structured section: the derivatives
  // are taken numerically (the passes at perturbed parameters leave the
  // same records out).
  if (removed_records::any()) {
    area[0] = -2.0;
    return;
  }
  DerivativeStructures sx;
  structures_into(sx, r);
  sx.x = r.x;
  sx.nainv = r.nainv;
  DerivativeRecords rec;
  records_into(rec, r);
  rec.nsect = r.nsect;
  rec.nrsect = r.nrsect;
  // Only a diagonal weight record weights the rows on their own.
  rec.weights = r.nainv >= 1 && r.lcainv[1] == 8 ? table_record_weights(r) : nullptr;
  rec.x = r.x;
  rec.wroot = r.wroot;
  rec.general_from = r.general_from;
  rec.patterns = r.patterns;
  rec.patno = r.patno;
  rec.necode = r.multinomial ? 0 : r.necode;
  const int32_t k = k7vkad_(r.ssp + r.LSSP, r.links, r.NCAP, r.neq, r.neqd, r.vsoln, r.eqtable,
                            r.nfact, r.nlfact, r.tyfact, r.submds, r.submod, r.gamma, r.rgmstr,
                            r.ngamma, sx, rec, r.wvmap, r.nwv, scale, area, words);
  if (k == -1) {
    r.slot(42) = -r.slot(42);
    if (r.unit == 19) unit_write(19, "  Error: out of memory forming DDF\n");
  } else if (k == -2) {
    area[0] = -2.0;  // not available for this model (no block is formed)
  }
}

}  // namespace iteration_body_detail

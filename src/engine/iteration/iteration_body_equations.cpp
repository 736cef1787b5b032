// The iteration body's equations: the layout of the equation store, the
// forming of the data part and of the random terms, the iterative solve of a
// first pass, the ordering, the absorption and the derivative blocks of the
// algebraic denominator df.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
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
bool trait_shifts(const Design& d, const WorkAreas& w, const EquationStore& eq,
                  std::vector<int32_t>& qs, std::vector<double>& cs) {
  qs.clear();
  cs.clear();
  const int32_t ntrt = d.ntrt, neqd = d.neqd, nrow = d.nrow;
  if (ntrt < 2 || nrow < 2 || d.neq < 2 || neqd < 2) return false;
  auto first_eq = [&](int32_t row) -> int32_t {
    const int64_t off = d.keyd[row];
    if (off < 0 || off + 1 >= d.lyxz || d.kyxz[off + 1] <= d.kyxz[off]) return 0;
    const int32_t q = d.kyxz[off + 1];
    return q >= 2 && q <= neqd && d.yxz[off + 1] == 1.0 ? q : 0;
  };
  std::vector<double> sum, ss;
  std::vector<int64_t> n;
  auto index_of = [&](int32_t q) -> int64_t {
    for (std::size_t k = 0; k < qs.size(); ++k)
      if (qs[k] == q) return static_cast<int64_t>(k);
    return -1;
  };
  for (int32_t row = 0; row < nrow; ++row) {
    const int32_t q = first_eq(row);
    if (q == 0) return false;
    if (index_of(q) < 0) {
      if (static_cast<int32_t>(qs.size()) == ntrt) return false;
      qs.push_back(q);
    }
  }
  // One fixed term, taken whole into the equations.
  const int32_t t = std::abs(w.eqtable[2 * (qs[0] - 1)]);
  if (t < 1 || t > d.nfact || d.tyfact[t - 1] != 0) return false;
  for (int32_t q : qs)
    if (std::abs(w.eqtable[2 * (q - 1)]) != t || eq.links[2 * (eq.NCAP - d.neq + q) + 1] != 0)
      return false;
  sum.assign(qs.size(), 0.0);
  ss.assign(qs.size(), 0.0);
  n.assign(qs.size(), 0);
  for (int32_t row = 0; row < nrow; ++row) {
    const int64_t off = d.keyd[row];
    const int32_t q = d.kyxz[off + 1];
    for (int64_t e = off + 2; e < d.lyxz && d.kyxz[e] > d.kyxz[e - 1]; ++e)
      if (d.kyxz[e] != q && index_of(d.kyxz[e]) >= 0 && d.yxz[e] != 0.0) return false;
    const double y = d.yxz[off];
    if (y == d.dpmv) continue;
    const auto k = static_cast<std::size_t>(index_of(q));
    sum[k] += y;
    ++n[k];
  }
  cs.assign(qs.size(), 0.0);
  for (int32_t row = 0; row < nrow; ++row) {
    const int64_t off = d.keyd[row];
    const double y = d.yxz[off];
    if (y == d.dpmv) continue;
    const auto k = static_cast<std::size_t>(index_of(d.kyxz[off + 1]));
    const double dev = y - sum[k] / static_cast<double>(n[k]);
    ss[k] += dev * dev;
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
bool lay_out_equation_store(const Design& d, const Options& o, WorkAreas& w, EquationStore& eq,
                            int32_t& ifault) {
  const int32_t neq = d.neq, neqd = d.neqd;
  const int64_t LSSP = int64_t(neqd) * (neqd + 1) / 2;
  const int64_t extent = w.ktop;
  const int64_t NCAP = (extent - LSSP - 1) / 2;
  eq.LSSP = LSSP;
  eq.extent = extent;
  eq.NCAP = NCAP;
  if (neq + 5 * LSSP >= extent || NCAP < neq + 2 || !equation_store_fits(NCAP, neq, neqd)) {
    k7vflt_(ifault, 6);
    return false;
  }
  double* x = w.x;
  double* ssp = x;
  ws_int32* links = int32_view(x + LSSP + NCAP);
  eq.ssp = ssp;
  eq.links = links;
  std::fill(ssp, ssp + LSSP, 0.0);
  std::fill(x + LSSP, x + LSSP + (neq - neqd) + 1, 0.0);
  for (int64_t h = 1; h <= neq - neqd; ++h) {
    links[2 * (h - 1)] = 1;
    links[2 * (h - 1) + 1] = -1;
  }
  std::fill(links + 2 * (NCAP - neq - 2), links + 2 * NCAP, 0);
  // Exclusion flags: the equations of a term outside the current submodel.
  for (int32_t t = 0, c = 2; t < d.nfact; c += d.nlfact[t], ++t) {
    const int32_t code = d.submds[t] >= 1 && d.submds[t] != d.submod ? d.submds[t] : 0;
    for (int32_t e = c; e < c + d.nlfact[t] && e <= neq; ++e)
      links[2 * (NCAP - neq + e) + 1] = code;
  }
  eq.LX = neq - neqd;
  x[0] += o.opt(OptVal::RssTerm);
  return true;
}

// A response far from 0 against its spread is formed shifted by its mean,
// which the intercept takes up; the shift is taken back after the absorption
// (not by the iterative solve, which is never shifted).
void shift_response(const Design& d, const Tables& t, const Options& o, const Notes& notes,
                    const WorkAreas& w, const EquationStore& eq, ResponseShift& sh) {
  sh.yshift =
      notes.no_shift || d.ntrt != 1 || t.necode != 0 || o.opt(Opt::Imputation1) >= 1 ||
              (o.opt(Opt::PassSelector) >= 4 && d.nit == 1)
          ? 0.0
          : response_shift(d.nrow, d.lyxz, d.yxz, d.kyxz, d.keyd, d.dpmv, d.neq, d.neqd, w.eqtable,
                           d.tyfact, d.nfact, eq.links[2 * (eq.NCAP - d.neq + 2) + 1] != 0);
  if (sh.yshift != 0.0) {
    sh.shifted.assign(d.yxz, d.yxz + d.lyxz);
    for (int32_t k = 0; k < d.nrow; ++k)
      sh.shifted[static_cast<std::size_t>(d.keyd[k])] -= sh.yshift;
  }
  // Several traits, each shifted by its own mean (the data pass forms the
  // scale parameter's working variate from the response with the same
  // shift, which the fixed effects' projection leaves the same).
  sh.trait_eq.clear();
  sh.trait_shift.clear();
  if (d.ntrt >= 2 && !notes.no_shift && o.opt(Opt::Imputation1) < 1 &&
      !(o.opt(Opt::PassSelector) >= 4 && d.nit == 1) &&
      trait_shifts(d, w, eq, sh.trait_eq, sh.trait_shift)) {
    sh.shifted.assign(d.yxz, d.yxz + d.lyxz);
    for (int32_t k = 0; k < d.nrow; ++k) {
      const int64_t off = d.keyd[k];
      if (d.yxz[off] == d.dpmv) continue;
      for (std::size_t j = 0; j < sh.trait_eq.size(); ++j)
        if (d.kyxz[off + 1] == sh.trait_eq[j])
          sh.shifted[static_cast<std::size_t>(off)] -= sh.trait_shift[j];
    }
  } else {
    sh.trait_eq.clear();
    sh.trait_shift.clear();
  }
  sh.yform = sh.yshift != 0.0 || !sh.trait_eq.empty() ? sh.shifted.data() : d.yxz;
}

// Forming: the design rows of every residual section into the equations,
// with the log-determinant terms of the section's residual variance.
bool form_equations(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
                    const Options& o, WorkAreas& w, const ResponseShift& sh, EquationStore& eq,
                    Outputs& out, int32_t& ifault) {
  const int32_t N = d.nrow, neq = d.neq;
  // The rows of R^-1 are read only by sections not formed record by record.
  bool r_rows = false;
  for (int32_t s = 1; s <= d.nsect; ++s)
    r_rows = r_rows || !section_formed_by_records(
                           t.struc, t.lstruc, section_word(d.nrsect, s, SectionWord::FirstStruc),
                           d.nspat, m.multinomial ? 1 : t.necode, t.lcainv);
  Scratch<double> a(static_cast<std::size_t>(neq) + 1),
      rowval(r_rows ? static_cast<std::size_t>(N + w.row_work) + 64 : 64);
  Scratch<int32_t> list(static_cast<std::size_t>(neq) + 2),
      marks(static_cast<std::size_t>(neq) + 2),
      rowcol(r_rows ? static_cast<std::size_t>(N) + neq + 64 : 64);
  {
    const int64_t NCAP = eq.NCAP;
    ws_int32* links = eq.links;
    const int32_t* flags = links + 2 * (NCAP - neq + 1);
    Scratch<int32_t> icur(static_cast<std::size_t>(w.cursors));
    int32_t first_row = 0;
    const int32_t zero = 0;
    for (int32_t s = 1; s <= d.nsect; ++s) {
      const int64_t wpos = s >= m.general_from ? m.wroot : 0;
      const int64_t woff = first_row;  // root weights are numbered over all sections
      const int32_t* sec = &section_word(d.nrsect, s, SectionWord::Rows);
      const int32_t rows = section_word(sec, SectionWord::Rows);
      const int32_t first = section_word(sec, SectionWord::FirstStruc);
      const double sv = p.gamma[section_word(sec, SectionWord::ScaleParam) - 1];
      int32_t leftout = 0;
      // A multinomial section takes the multivariate forming without
      // missing-trait patterns.
      const int64_t none[5] = {0, 0, 0, 0, 0};
      const int32_t nopat[1] = {0};
      const int32_t* secpat = m.patno != nullptr ? m.patno + first_row / d.traits : nopat;
      const int32_t mvswitch = m.multinomial ? 1 : t.necode;
      // No augmented matrix of the equations and records: the derivative
      // blocks of the algebraic denominator df are formed from the absorbed
      // rows and the design rows, without a dense matrix of that order.
      k7vxxs_(sh.yform, d.kyxz, d.lyxz, eq.ssp, links, links, NCAP, eq.LX, d.neqd, eq.LSSP,
              d.keyd + first_row, flags, rows, first, neq, d.nspat, t.struc,
              m.patterns != nullptr ? m.patterns : none, t.lstruc, t.strucm, p.gamma, d.dpmv,
              a.data(), rowval, list.data(), marks.data(), out.loglik, w.sdet, sv, d.ntrt, mvswitch,
              t.lbri, w.x, rowcol, leftout, secpat, t.lcainv, t.ainv, t.llainv, wpos, woff,
              icur.data(), zero, nullptr, zero, zero, o.debug, ifault, o.unit);
      if (ifault != 0) return false;
      // Records of weight 0 that a structured section leaves out: the
      // log-determinant of R is that of the records kept.
      if (const removed_records::Section* removed = removed_records::section_at(first_row + 1)) {
        out.loglik += removed->logdet;
        leftout += static_cast<int32_t>(removed->removed);
      }
      eq.leftout += leftout;
      first_row += rows;
    }
  }
  if (o.trace) k7vtme_(6, " SSP formed", 11);
  if (w.x[0] < 1e-10) queue("There is no Variance: Job may fail.", 1);
  return true;
}

// Debug listings of the algebraic denominator df, on unit 19: the sign
// pattern of the data part of the equations (before the inverse variance
// matrices are added), in equation order (orders above 500 list nothing),
// kept as a dense copy with the data rows after it when the residual rows
// enter; the copy cannot be formed from kDdfCopyLimit rows on.
void copy_data_part(const Design& d, const Tables& t, const EquationStore& eq, DdfListing& l) {
  const int32_t k = d.nsect >= 1 ? section_word(d.nrsect, 1, SectionWord::FirstStruc) : 0;
  const bool first_has_params =
      d.nsect == 1 && k >= 1 && k <= t.nstruc && word(t.struc, t.lstruc, k, Word::Params) > 0;
  const int32_t n = k7vkcn_(d.neq, d.nrow, d.nsect, d.nspat, first_has_params);
  l.n = 0;
  if (n >= kDdfCopyLimit) {
    queue("Failed to allocated Space for DDF calcs", 2);
    return;
  }
  try {
    l.W.assign(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0);
  } catch (const std::bad_alloc&) {
    queue("Failed to allocated Space for DDF calcs", 2);
    return;
  }
  l.n = n;
  const int32_t unit = 19;
  k7vkac_(eq.ssp, eq.links, eq.LSSP, d.neqd, d.neq, l.W.data(), unit);
  if (n > d.neq) k7vkcr_(l.W.data(), n, d.neq, d.yxz, d.kyxz, d.keyd, d.nrow);
}

// The equations with the inverse variance matrices added, before the
// absorption: their pivots eliminate the copy.
void copy_equations(const Design& d, const EquationStore& eq, DdfListing& l) {
  if (l.n < 1) return;
  try {
    l.C.assign(static_cast<std::size_t>(d.neq) * (d.neq + 1) / 2, 0.0);
  } catch (const std::bad_alloc&) {
    queue("Failed to allocated Space for DDF calcs", 2);
    l.n = 0;
    l.W.clear();
    return;
  }
  const int32_t none = 0;
  k7vkac_(eq.ssp, eq.links, eq.LSSP, d.neqd, d.neq, l.C.data(), none);
}

// After the absorption: each eliminated row, then the pattern of the
// eliminated copy; the copy is released.
void list_eliminated_copy(const Design& d, const Options& o, const WorkAreas& w,
                          const Outputs& out, DdfListing& l) {
  if (l.n >= 1 && !l.C.empty())
    k7vkel_(l.W.data(), l.C.data(), l.n, d.neq, d.neqd, w.eqtable, out.vsoln, o.debug, 19);
  l.W.clear();
  l.W.shrink_to_fit();
  l.C.clear();
  l.C.shrink_to_fit();
  l.n = 0;
}

// The inverse variance matrices of the random terms; sets the zero-psi flag.
bool add_random_terms(const Design& d, const Tables& t, const Parameters& p, const Options& o,
                      WorkAreas& w, EquationStore& eq, int32_t& ifault) {
  {
    int32_t maxlev = 1;
    for (int32_t k = 0; k < d.nfact; ++k) {
      int32_t nl = d.nlfact[k];  // a grouped term spans the negative codes after it
      for (int32_t u = k + 1; u < d.nfact && d.tyfact[k] > 0 && d.tyfact[u] < 0; ++u)
        nl += d.nlfact[u];
      maxlev = std::max(maxlev, nl);
    }
    Scratch<int32_t> rc(static_cast<std::size_t>(maxlev) + 64);
    Scratch<double> work(static_cast<std::size_t>(maxlev + w.row_work) + 64);
    k7vxxg_(eq.ssp, eq.links, eq.links, eq.NCAP, eq.LX, d.neqd, eq.LSSP, d.neq, d.nfact, d.nlfact,
            d.submds, d.submod, p.gamma, p.ngamma, d.tyfact, t.struc, t.lstruc, t.nstruc, t.nainv,
            t.lcainv, t.ainv, t.llainv, w.x, t.lbri, t.strucm, rc, work, eq.zeropsi, o.debug,
            ifault, o.unit);
    if (ifault != 0) return false;
  }
  if (o.trace) k7vtme_(6, " K7VXXG formed", 14);
  return true;
}

// Iterative solution on the first iteration when the pass selector asks for
// it: solutions and residuals only, the parameters stay.
void iterative_solve(const Design& d, const Parameters& p, Options& o, WorkAreas& w,
                     const EquationStore& eq, const WorkingVariates& v, Outputs& out) {
  const int32_t neq = d.neq;
  out.nedf = d.nrow;
  const size_t n = static_cast<size_t>(neq);
  std::vector<double> w17(n), w18(n), w19(n), w20(n);
  const int64_t room = neq;
  k7vslv_(eq.ssp, eq.links, nullptr, nullptr, d.neqd, eq.LSSP, neq, d.nfact, d.nlfact, w.eqtable,
          nullptr, nullptr, out.yssqu, out.noeff, nullptr, out.soln, w17.data(), w18.data(),
          w19.data(), w20.data(), room, out.sigma2, o.opt(Opt::PassSelector), out.nedf, d.tyfact,
          d.submds, d.submod, nullptr, o.debug, o.unit);
  // No update: the inverse AI matrix is returned empty.
  const AiInverse none{out.ai, int64_t(v.nwv) * (v.nwv + 1) / 2};
  std::fill(none.packed, none.packed + none.np, 0.0);
  for (int32_t row = 1; row <= d.nrow; ++row) {
    const int64_t position = int64_t(d.keyd[row - 1]) + 1;
    const double y = d.yxz[position - 1];
    out.resid[row - 1] = y == d.dpmv ? d.dpmv : y - k7vybr_(d.yxz, d.kyxz, out.soln, neq, position);
  }
  std::copy(p.gamma, p.gamma + p.ngamma, p.pgamma);
  clear_vsoln(d, out);
}

// Ordering: on the first iteration, and whenever the structures ask for a new
// order.  Option slot 27 records where the equation table stands.
bool ordering(const Design& d, const Tables& t, Options& o, WorkAreas& w, EquationStore& eq,
              int32_t& ifault) {
  const int32_t neq = d.neq, neqd = d.neqd, nfact = d.nfact;
  const bool order_now =
      t.reorder != 0 ||
      (d.nit < 2 && !(neq <= neqd + 2 || (o.opt(Opt::OrderMethod) < 0 && eq.zeropsi == 0)));
  // A large model in a debug run may take its order from the file an earlier
  // run saved (only in the session's scratch directory).
  const bool saved_order = o.nopt >= slot_number(Opt::ScratchUnit) &&
                           o.opt(Opt::Diagnostics) == 1 && (o.trace || o.debug != 0) &&
                           neq >= 5001 && o.opt(Opt::ScratchUnit) >= 8 && eq.zeropsi == 0;
  const int64_t storeH = eq.LSSP + eq.NCAP + 1;
  const int64_t extent = eq.extent;
  bool from_file = false;
  if (order_now && saved_order)
    from_file = read_equation_order(neqd, neq, nfact, storeH, extent, w.eqtable);
  if (order_now && !from_file) {
    if (o.trace) k7vtme_(6, " Before Order ", 14);
    Scratch<int32_t> work(4 * static_cast<std::size_t>(neq) + 4);
    nested_block_slots(&o.opt(Opt::NestedFirst), nfact, d.tyfact, d.nlfact, t.struc, t.lstruc,
                       t.nstruc);
    const int32_t nest[3] = {o.opt(Opt::NestedFirst), o.opt(Opt::NestedDim1),
                             o.opt(Opt::NestedDim2)};
    int32_t nhigh = 0;
    const int32_t* high = nullptr;
    if (o.opt(Opt::LastCount) > 0) {
      nhigh = o.opt(Opt::LastCount);
      high = t.llainv + std::max(o.opt(Opt::LastStart), 1) - 1;
    }
    order_equations(eq.ssp, eq.links, eq.NCAP, eq.LSSP, eq.LX, neqd, neq, d.nlfact, nfact, d.tyfact,
                    t.struc, t.lstruc, t.nstruc, nhigh, high, o.opt(Opt::OrderMethod), t.reorder,
                    nest, o.debug, o.unit, w.eqtable, work.data(), ifault);
    if (ifault != 0) return false;
    if (o.trace) k7vtme_(6, " Order found", 12);
    if (saved_order && write_equation_order(neqd, neq, nfact, storeH, extent, w.eqtable))
      unit_write(o.unit, "EQNORD.BIN written %d %d %d %lld %lld\n", neqd, neq, nfact,
                 (long long)storeH, (long long)extent);
  }
  o.opt(Opt::PreviousLayout) =
      static_cast<int32_t>(std::min<int64_t>(w.lxfree - w.part.lbeq, INT32_MAX));
  if (o.nopt >= slot_number(Opt::PreviousLayout))
    opt(o.aiopt, Opt::PreviousLayout) = o.opt(Opt::PreviousLayout);
  return true;
}

// Absorption, with sigma2 set before it; the shift of the response is taken
// back, and the absorbed dense block copied out when option slot 15 asks.
bool absorption(const Design& d, Tables& t, Parameters& p, const Options& o, WorkAreas& w,
                EquationStore& eq, const ResponseShift& sh, Outputs& out, Notes& notes,
                int32_t& ifault) {
  const int32_t ntrt = d.ntrt, nsect = d.nsect;
  // sigma2 before the absorption.
  p.spar = section_word(d.nrsect, 1, SectionWord::ScaleParam);
  const int32_t spar = p.spar;
  if (nsect + ntrt < 3 && p.rgmstr[spar - 1] == Con::Fixed)
    out.sigma2 = p.gamma[spar - 1];
  else if (nsect + ntrt >= 3)
    out.sigma2 = 1.0;

  Scratch<double> scratch(static_cast<std::size_t>(d.neq) + 1);
  {
    const int32_t draw[2] = {o.opt(Opt::Imputation1), o.opt(Opt::Imputation2)};
    const int32_t tol[2] = {o.opt(Opt::PivotTol1), o.opt(Opt::PivotTol2)};
    int32_t marker_dummy = 0;
    int32_t* marker = o.opt(Opt::MarkerBlock) >= 1
                          ? const_cast<int32_t*>(t.llainv) + o.opt(Opt::MarkerBlock) - 1
                          : &marker_dummy;
    const double s2 = 1.0;
    k7vxxa_(eq.ssp, eq.links, eq.NCAP, eq.LX, d.neqd, eq.LSSP, d.neq, d.nfact, d.nlfact, w.eqtable,
            eq.NCAP - d.neq, out.det, out.yssqu, out.noeff, out.nsing, out.soln, scratch.data(),
            out.vsoln, s2, draw, marker, d.nit, tol, o.variant, eq.nswap, t.reorder, ifault,
            o.debug, o.unit);
    if (ifault != 0) return false;
    if (sh.yshift != 0.0 && !remove_response_shift(eq.ssp, eq.links, eq.NCAP, d.neqd, eq.LSSP,
                                                   d.neq, d.nfact, w.eqtable, out.vsoln, out.yssqu,
                                                   out.soln, scratch.data(), 2, sh.yshift))
      notes.no_shift = true;  // this pass stays shifted; later ones are formed from y
    if (!sh.trait_eq.empty() &&
        !remove_response_shifts(eq.ssp, eq.links, eq.NCAP, d.neqd, eq.LSSP, d.neq, d.nfact,
                                w.eqtable, out.vsoln, out.yssqu, out.soln, scratch.data(),
                                sh.trait_eq.data(), sh.trait_shift.data(),
                                static_cast<int32_t>(sh.trait_eq.size())))
      notes.no_shift = true;
  }
  if (o.trace) k7vtme_(6, " SSP absorbed", 13);
  eq.rss = w.x[0];
  if (eq.rss < 1e-10) queue("There is no Residual variance: Job may fail.", 1);
  if (o.opt(Opt::DfDerivOut) >= 1)
    std::copy(eq.ssp, eq.ssp + eq.LSSP, t.ainv + o.opt(Opt::DfDerivOut) - 1);
  return true;
}

// Algebraic denominator df: the derivative blocks from the absorbed rows
// (option slot 42 negated when they run out of memory).
void denominator_df_blocks(const Design& d, Tables& t, const ResidualModel& m, const Parameters& p,
                           Options& o, const WorkAreas& w, const EquationStore& eq,
                           const WorkingVariates& v, const Outputs& out) {
  const int32_t scale = p.scale_par;
  const int64_t words = eq.LSSP * std::max<int64_t>(int64_t(p.ngamma) - d.nfact + 3, 0);
  double* area = t.ainv + o.opt(Opt::KenwardArea) - 1;
  // Records of weight 0 left out of a structured section: the derivatives
  // are taken numerically (the passes at perturbed parameters leave the
  // same records out).
  if (removed_records::any()) {
    area[0] = -2.0;
    return;
  }
  DerivativeStructures sx;
  structures_into(sx, t);
  sx.x = w.x;
  sx.nainv = t.nainv;
  DerivativeRecords rec;
  records_into(rec, d);
  rec.nsect = d.nsect;
  rec.nrsect = d.nrsect;
  // Only a diagonal weight record weights the rows on their own.
  rec.weights = t.nainv >= 1 && known_word(t.lcainv, 1, KnownWord::Type) == Storage::Diagonal
                    ? table_record_weights(t, o)
                    : nullptr;
  rec.x = w.x;
  rec.wroot = m.wroot;
  rec.general_from = m.general_from;
  rec.patterns = m.patterns;
  rec.patno = m.patno;
  rec.necode = m.multinomial ? 0 : t.necode;
  // The blocks' work is bounded by the room the absorbed equations leave
  // free in the workspace (a value and a link word per free cell).
  rec.work_words = std::max<int64_t>(2 * (eq.NCAP - d.neq - 2 - eq.LX), 0);
  const int32_t k1 = d.nsect >= 1 ? section_word(d.nrsect, 1, SectionWord::FirstStruc) : 0;
  const int32_t n = k7vkcn_(d.neq, d.nrow, d.nsect, d.nspat,
                            d.nsect == 1 && k1 >= 1 && k1 <= t.nstruc &&
                                word(t.struc, t.lstruc, k1, Word::Params) > 0);
  // Option slot 44 above 10 asks for the second-order terms as well, with
  // the covariance of the parameters as the previous iteration left it.
  SecondOrderTerms second;
  second.adjust = o.opt(Opt::KenwardAdjust);
  second.ai = out.ai;
  second.sigma2 = out.sigma2;
  second.dense = eq.ssp;
  const int32_t k = k7vkad_(eq.ssp + eq.LSSP, eq.links, eq.NCAP, d.neq, d.neqd, out.vsoln,
                            w.eqtable, d.nfact, d.nlfact, d.tyfact, d.submds, d.submod, p.gamma,
                            p.rgmstr, p.ngamma, sx, rec, v.wvmap, v.nwv, scale, area, words,
                            &second, &o.opt(Opt::DfDerivative));
  if (o.debug != 0 && o.unit == 19) {
    // The block table: the rows each block is made from (a block of a
    // residual section counts the equations and earlier rows before its own
    // data rows, neq or more).
    BlockTableInputs bt;
    bt.nfact = d.nfact;
    bt.neq = d.neq;
    bt.neqd = d.neqd;
    bt.n = n;
    bt.ngamma = p.ngamma;
    bt.nwv = v.nwv;
    bt.submod = d.submod;
    bt.nlfact = d.nlfact;
    bt.tyfact = d.tyfact;
    bt.submds = d.submds;
    bt.rgmstr = p.rgmstr;
    bt.gamma = p.gamma;
    bt.struc = t.struc;
    bt.lstruc = t.lstruc;
    bt.nstruc = t.nstruc;
    bt.nsect = d.nsect;
    bt.nspat = d.nspat;
    bt.nrsect = d.nrsect;
    bt.wvmap = v.wvmap;
    bt.adjust = o.opt(Opt::KenwardAdjust);
    bt.scale = scale;
    std::vector<int64_t> table;
    k7vkbt_(bt, table);
    if (k == 0 && d.neqd < 40) {
      // Each block formed (first word 1), its number and its packed values
      // from element 2 on; the blocks of residual sections only while the
      // dense part has fewer than 20 equations.
      const int64_t lssp = eq.LSSP;
      for (int32_t b = 0; b < v.nwv; ++b) {
        const double* block = area + b * lssp;
        if (block[0] != 1.0) continue;
        const bool section = 3 * static_cast<std::size_t>(b) < table.size() &&
                             table[3 * static_cast<std::size_t>(b)] >= d.neq;
        if (section && d.neqd >= 20) continue;
        unit_write(19, " Block %d:", b);
        for (int64_t e = 1; e < lssp; ++e) unit_write(19, " %g", block[e]);
        unit_write(19, "\n");
      }
    }
    unit_write(19, " Block table\n");
    k7vkbp_(table, 19);
  }
  if (k == -1) {
    o.opt(Opt::KenwardArea) = -o.opt(Opt::KenwardArea);
    if (o.debug != 0 && o.unit == 19) unit_write(19, "  Error: out of memory forming DDF\n");
  } else if (k == -2) {
    area[0] = -2.0;  // not available for this model (no block is formed)
  }
}

}  // namespace iteration_body_detail

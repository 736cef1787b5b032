// The iteration body's data pass: the residuals of the design rows and the
// working variates of the residual parameters, section by section, on the
// single-row path (a scaled identity or a known matrix without a parameter
// of its own) or on the general path (k7vdpass_).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "iteration_body_detail.h"
#include "services/services.h"

namespace iteration_body_detail {

namespace {

// The row store of the working variates, in the cells the random terms left
// (its rows held densely when they can never spill), and the sums of the
// products of the working variates cleared in `ai`.  Fault 6 when the cells
// cannot hold the rows' heads.
bool start_row_store(const Design& d, WorkingVariates& v, Outputs& out, WvProducts& products,
                     int32_t& ifault) {
  const int32_t neq = d.neq;
  WvStore& st = v.st;
  st.pool = v.pool + v.used;
  st.capacity = v.cap - v.used;
  if (st.capacity < int64_t(neq) + 1) {
    k7vflt_(ifault, 6);
    return false;
  }
  for (int64_t k = 1; k <= neq + 1; ++k) st.cell(k) = WvCell{0, 0, 0.0};
  st.used = st.freehead = neq + 1;
  st.freecount = 0;
  wv_hold_rows_densely(st, v.wvrows, v.nwv, neq);
  products.packed = out.ai;
  products.np = int64_t(v.nwv) * (v.nwv + 1) / 2;
  std::fill(products.packed, products.packed + products.np, 0.0);
  return true;
}

// What the general path of the data pass reads.
void set_residual_pass(const Design& d, const Tables& t, const ResidualModel& m,
                       const Parameters& p, const Options& o, const WorkAreas& w,
                       const ResponseShift& sh, WorkingVariates& v) {
  ResidualPass& rp = v.rp;
  records_into(rp, d);
  structures_into(rp, t);
  rp.neq = d.neq;
  rp.neqd = d.neqd;
  rp.nwv = v.nwv;
  rp.necode = t.necode;
  rp.rgmstr = p.rgmstr;
  rp.gamma = p.gamma;
  rp.wvmap = v.wvmap;
  rp.x = w.x;
  rp.patterns = m.patterns;
  rp.eqtable = w.eqtable;
  rp.ycol = v.ycol;
  // The scale parameter's working variate is the response: with a shift it
  // is formed from the shifted response, which the fixed effects' projection
  // leaves the same.
  rp.yshift = sh.yshift;
  rp.trait_eq = sh.trait_eq.data();
  rp.trait_shift = sh.trait_shift.data();
  rp.ntrait_shift = static_cast<int32_t>(sh.trait_eq.size());
  rp.pass = o.pass;
  rp.outlier = o.opt(Opt::FinalPass) >= 1 && d.nit < 2000 && o.opt(Opt::OutlierLevel1) >= 2
                   ? o.opt(Opt::OutlierLevel1)
                   : 0;
  rp.cursors = w.cursors;
  rp.multinomial = m.multinomial;
  rp.wroot = m.wroot;
}

// A section on the single-row path: each record's residual, and its working
// variates (the response for the scale parameter, the residual over the
// section variance for the section's own parameter) handed to k7vwv1_ with
// the record's weight.  wv, wvs: nwv doubles (at least one) of work.
bool single_row_section(const Design& d, const Tables& t, const Parameters& p, const Options& o,
                        const WorkAreas& w, const ResponseShift& sh, WorkingVariates& v,
                        Outputs& out, const WvProducts& products, const int32_t* sec, int32_t row0,
                        std::vector<double>& wv, std::vector<double>& wvs, int32_t& ifault) {
  const int32_t nrow = d.nrow, neq = d.neq, nwv = v.nwv, ycol = v.ycol;
  const double dpmv = d.dpmv, yshift = sh.yshift;
  double* resid = out.resid;
  const int32_t spv = section_word(sec, SectionWord::ScaleParam);
  const int32_t vcol = spv != p.scale_par ? v.wvmap[2 * (spv - 1)] : 0;
  const double g = p.gamma[spv - 1];
  // The records in the order the forming visits them (rows together).
  RecordVisit scratch;
  const RecordVisit& visit = kept_record_visit_order(
      d.kyxz, d.lyxz, d.keyd + row0, section_word(sec, SectionWord::Rows), d.neqd, neq, scratch);
  const VisitRows rows = visit_rows(visit, d.yxz, d.kyxz, d.lyxz);
  for (std::size_t k = 0; k < visit.record.size(); ++k) {
    prefetch_records(visit, rows, k, resid + row0);
    const int32_t row = row0 + visit.record[k];
    const int64_t position = int64_t(rows.offset[k]) + 1;
    const double y = rows.yxz[position - 1];
    if (y == dpmv)
      for (int32_t c = 0; c < std::max(v.rp.outlier, 1); ++c)
        resid[c * int64_t(nrow) + row - 1] = dpmv;
    const double res = y - k7vybr_(rows.yxz, rows.kyxz, out.soln, neq, position);
    resid[row - 1] = res;
    std::fill(wv.begin(), wv.end(), 0.0);
    // The shift of the row's response: with several traits, its trait's.
    double shift = yshift;
    if (!sh.trait_eq.empty()) {
      shift = 0.0;
      for (std::size_t k2 = 0; k2 < sh.trait_eq.size(); ++k2)
        if (rows.kyxz[position] == sh.trait_eq[k2]) shift = sh.trait_shift[k2];
    }
    if (ycol >= 1) wv[ycol - 1] = y - shift;
    if (vcol >= 1) wv[vcol - 1] = res / g;
    // Only a diagonal weight record weights the row on its own.
    const double* weights = table_record_weights(t, o);
    const double weight =
        weights != nullptr && known_word(t.lcainv, 1, KnownWord::Type) == Storage::Diagonal
            ? weights[row - 1]
            : 1.0;
    const double scale = weight / g;
    if (k7vwv1_(wv.data(), rows.yxz, rows.kyxz, v.pool, position, nwv, products.packed, v.st,
                wvs.data(), scale, v.sp, d.neqd, neq, w.eqtable, ifault) != 0)
      return false;
  }
  return true;
}

}  // namespace

// Data pass: residuals and working variates of the records, section by
// section in order.
bool data_pass(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
               const Options& o, const WorkAreas& w, const ResponseShift& sh, WorkingVariates& v,
               Outputs& out, WvProducts& products, int32_t& ifault) {
  if (!start_row_store(d, v, out, products, ifault)) return false;
  std::vector<double> wv(static_cast<std::size_t>(std::max(v.nwv, 1))), wvs(wv.size());
  v.ycol = v.wvmap[2 * (p.scale_par - 1)];
  set_residual_pass(d, t, m, p, o, w, sh, v);
  int32_t row = 0;
  for (int32_t s = 1; s <= d.nsect; ++s) {
    const int32_t* sec = &section_word(d.nrsect, s, SectionWord::Rows);
    if (s >= m.general_from) {
      const int32_t* secpat = m.patno != nullptr ? m.patno + row / d.traits : nullptr;
      if (k7vdpass_(v.rp, sec, row, secpat, out.soln, out.resid, products.packed, v.pool, v.st,
                    v.sp, ifault) != 0)
        return false;
    } else if (!single_row_section(d, t, p, o, w, sh, v, out, products, sec, row, wv, wvs,
                                   ifault)) {
      return false;
    }
    row += section_word(sec, SectionWord::Rows);
  }
  if (o.trace) k7vtme_(6, " WV formed", 10);
  return true;
}

}  // namespace iteration_body_detail

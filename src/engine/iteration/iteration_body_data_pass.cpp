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
// (its rows held densely when they can never spill), and the AI matrix
// cleared.  Fault 6 when the cells cannot hold the rows' heads.
bool start_row_store(IterationRun& r) {
  const int32_t neq = r.neq;
  WvStore& st = r.st;
  st.pool = r.pool + r.used;
  st.capacity = r.cap - r.used;
  if (st.capacity < int64_t(neq) + 1) {
    k7vflt_(r.ifault, 6);
    return false;
  }
  for (int64_t k = 1; k <= neq + 1; ++k) st.cell(k) = WvCell{0, 0, 0.0};
  st.used = st.freehead = neq + 1;
  st.freecount = 0;
  wv_hold_rows_densely(st, r.wvrows, r.nwv, neq);
  r.np = int64_t(r.nwv) * (r.nwv + 1) / 2;
  std::fill(r.ai, r.ai + r.np, 0.0);
  return true;
}

// What the general path of the data pass reads.
void set_residual_pass(IterationRun& r) {
  ResidualPass& rp = r.rp;
  records_into(rp, r);
  structures_into(rp, r);
  rp.neq = r.neq;
  rp.neqd = r.neqd;
  rp.nwv = r.nwv;
  rp.necode = r.necode;
  rp.rgmstr = r.rgmstr;
  rp.gamma = r.gamma;
  rp.wvmap = r.wvmap;
  rp.x = r.x;
  rp.patterns = r.patterns;
  rp.eqtable = r.eqtable;
  rp.ycol = r.ycol;
  // The scale parameter's working variate is the response: with a shift it
  // is formed from the shifted response, which the fixed effects' projection
  // leaves the same.
  rp.yshift = r.yshift;
  rp.trait_eq = r.trait_eq.data();
  rp.trait_shift = r.trait_shift.data();
  rp.ntrait_shift = static_cast<int32_t>(r.trait_eq.size());
  rp.pass = r.pass;
  rp.outlier = r.slot(52) >= 1 && r.nit < 2000 && r.slot(50) >= 2 ? r.slot(50) : 0;
  rp.cursors = r.cursors;
  rp.multinomial = r.multinomial;
  rp.wroot = r.wroot;
}

// A section on the single-row path: each record's residual, and its working
// variates (the response for the scale parameter, the residual over the
// section variance for the section's own parameter) handed to k7vwv1_ with
// the record's weight.  wv, wvs: nwv doubles (at least one) of work.
bool single_row_section(IterationRun& r, const int32_t* sec, int32_t row0,
                        std::vector<double>& wv, std::vector<double>& wvs) {
  const int32_t nrow = r.nrow, neq = r.neq, nwv = r.nwv, ycol = r.ycol;
  const double dpmv = r.dpmv, yshift = r.yshift;
  double* resid = r.resid;
  const int32_t spv = sec[1];
  const int32_t vcol = spv != r.scale_par ? r.wvmap[2 * (spv - 1)] : 0;
  const double g = r.gamma[spv - 1];
  // The records in the order the forming visits them (rows together).
  RecordVisit scratch;
  const RecordVisit& visit =
      kept_record_visit_order(r.kyxz, r.lyxz, r.keyd + row0, sec[0], r.neqd, neq, scratch);
  const VisitRows rows = visit_rows(visit, r.yxz, r.kyxz, r.lyxz);
  for (std::size_t k = 0; k < visit.record.size(); ++k) {
    prefetch_records(visit, rows, k, resid + row0);
    const int32_t row = row0 + visit.record[k];
    const int64_t position = int64_t(rows.offset[k]) + 1;
    const double y = rows.yxz[position - 1];
    if (y == dpmv)
      for (int32_t c = 0; c < std::max(r.rp.outlier, 1); ++c)
        resid[c * int64_t(nrow) + row - 1] = dpmv;
    const double res = y - k7vybr_(rows.yxz, rows.kyxz, r.soln, neq, position);
    resid[row - 1] = res;
    std::fill(wv.begin(), wv.end(), 0.0);
    // The shift of the row's response: with several traits, its trait's.
    double shift = yshift;
    if (!r.trait_eq.empty()) {
      shift = 0.0;
      for (std::size_t t = 0; t < r.trait_eq.size(); ++t)
        if (rows.kyxz[position] == r.trait_eq[t]) shift = r.trait_shift[t];
    }
    if (ycol >= 1) wv[ycol - 1] = y - shift;
    if (vcol >= 1) wv[vcol - 1] = res / g;
    // Only a diagonal weight record weights the row on its own.
    const double* weights = table_record_weights(r);
    const double w = weights != nullptr && r.lcainv[1] == 8 ? weights[row - 1] : 1.0;
    const double scale = w / g;
    if (k7vwv1_(wv.data(), rows.yxz, rows.kyxz, r.pool, position, nwv, r.ai, r.st, wvs.data(),
                scale, r.sp, r.neqd, neq, r.eqtable, r.ifault) != 0)
      return false;
  }
  return true;
}

}  // namespace

// Data pass: residuals and working variates of the records, section by
// section in order.
bool data_pass(IterationRun& r) {
  if (!start_row_store(r)) return false;
  std::vector<double> wv(static_cast<std::size_t>(std::max(r.nwv, 1))), wvs(wv.size());
  r.ycol = r.wvmap[2 * (r.scale_par - 1)];
  set_residual_pass(r);
  int32_t row = 0;
  for (int32_t s = 1; s <= r.nsect; ++s) {
    const int32_t* sec = r.nrsect + 3 * (s - 1);
    if (s >= r.general_from) {
      const int32_t* secpat = r.patno != nullptr ? r.patno + row / r.traits : nullptr;
      if (k7vdpass_(r.rp, sec, row, secpat, r.soln, r.resid, r.ai, r.pool, r.st, r.sp,
                    r.ifault) != 0)
        return false;
    } else if (!single_row_section(r, sec, row, wv, wvs)) {
      return false;
    }
    row += sec[0];
  }
  if (r.trace) k7vtme_(6, " WV formed", 10);
  return true;
}

}  // namespace iteration_body_detail

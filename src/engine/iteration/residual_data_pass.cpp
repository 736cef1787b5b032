// The data pass of a residual section on the general path: several traits
// with their missing-trait patterns, or a structured residual.  Records are
// taken in blocks (whole units of the section's leading identity where it
// has one); each record's working variates are gathered as a sparse list,
// the residual structures add the working variates of the block's residuals,
// and the block's products go into the AI matrix and the row store.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "iteration.h"
#include "services/services.h"

namespace {

// The leading identity of a section of several components takes, for one
// block, the order that the block leaves it; restored on scope exit.
struct LeadingOrder {
  int32_t* word = nullptr;
  int32_t saved = 0;
  LeadingOrder(int32_t* struc_row, int32_t order) : word(struc_row), saved(*struc_row) {
    *word = order;
  }
  ~LeadingOrder() { *word = saved; }
};

}  // namespace

int32_t k7vdpass_(const ResidualPass& p, const int32_t* sec, const int32_t& row0,
                  const int32_t* patno, const double* soln, double* resid, double* ai,
                  const WvCell* coef, WvStore& st, WvSpill& sp, int32_t& ifault) {
  const int32_t rows = section_word(sec, SectionWord::Rows),
                spv = section_word(sec, SectionWord::ScaleParam),
                s = section_word(sec, SectionWord::FirstStruc);
  auto srow = [&](int32_t k) { return p.struc + static_cast<int64_t>(k - 1) * p.lstruc; };
  const double g = p.gamma[spv - 1];
  const int32_t vcol0 = p.wvmap[2 * (spv - 1)];
  const int32_t vcol = vcol0 != p.ycol ? vcol0 : 0;
  const int32_t t = std::max(p.ntrt, 1);

  // Block size: whole units of a leading identity, at most 1000 records.
  int64_t b = rows;
  int64_t inner = 1;  // records per unit of the leading identity
  const bool lead_identity = p.nspat >= 2 && srow(s)[2] == 0;
  if (lead_identity) {
    for (int32_t k = s + 1; k < s + p.nspat; ++k) inner *= srow(k)[0];
    if (inner >= 1 && inner <= 1000 && rows % inner == 0) b = (1000 / inner) * inner;
  }
  if (p.necode > 0 && b % t != 0) b = rows;  // blocks hold whole units of traits
  if (b < 1) b = 1;

  int32_t maxorder = 1;
  for (int32_t k = s; k < s + p.nspat; ++k) maxorder = std::max(maxorder, srow(k)[0]);
  const int64_t nb = std::min<int64_t>(b, rows);
  const int32_t nwv = p.nwv;
  std::vector<WvCell> rec;
  std::vector<double> v(static_cast<size_t>(nb) + 1), work(v.size()),
      vscratch(static_cast<size_t>(std::max<int64_t>(nb, maxorder)) + 1),
      rowbuf(static_cast<size_t>(maxorder) + 1), rw(static_cast<size_t>(std::max(nwv, 1))),
      qrow(static_cast<size_t>(std::max<int64_t>(nb, maxorder)) + 1),
      xwork(static_cast<size_t>(residual_row_work_length(maxorder)) + 2);
  std::vector<int32_t> iscratch(static_cast<size_t>(std::max<int64_t>(nb, maxorder)) + 1),
      qcol(iscratch.size()), iwork(static_cast<size_t>(std::max<int64_t>(p.cursors, 64)));

  for (int64_t r0 = 0; r0 < rows; r0 += b) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(b, rows - r0));
    // Every list holds at most one cell per working-variate column; the
    // residual structures' batches are checked against two more per record.
    const int64_t cap64 = int64_t(n) * (nwv + 3) + 16;
    if (cap64 > INT32_MAX) return k7vflt_(ifault, 6);
    rec.assign(static_cast<size_t>(cap64), WvCell{0, 0, 0.0});
    int32_t used = n;
    const int32_t cap = static_cast<int32_t>(cap64);
    for (int32_t r = 1; r <= n; ++r) {
      const int64_t row = int64_t(row0) + r0 + r;  // design row over all sections
      const int64_t position = int64_t(p.keyd[row - 1]) + 1;
      const double y = p.yxz[position - 1];
      v[r - 1] = 0.0;
      if (y == p.dpmv) {
        for (int32_t c = 0; c < std::max(p.outlier, 1); ++c) resid[c * int64_t(p.nrow) + row - 1] = p.dpmv;
        if (p.necode >= 1) continue;
      }
      const double res = y - k7vybr_(p.yxz, p.kyxz, soln, p.neq, position);
      resid[row - 1] = res;
      v[r - 1] = res;
      if (used + nwv > cap) return k7vflt_(ifault, 6);
      int32_t cursor = r;
      if (p.ycol >= 1) k7vwvs_(rec.data(), used, cursor, cap, r, p.ycol, y - p.shift_at(position));
      if (vcol >= 1) k7vwvs_(rec.data(), used, cursor, cap, r, vcol, res / g);
      k7vwvz_(rec.data(), r, cursor, used, p.yxz, p.kyxz, coef, position);
    }
    if (p.pass == 2) continue;

    // Record weights: the residual structures' working variates are formed
    // on the weighted scale (lists and residuals times the records' root
    // weights) and the lists then taken back, so that only those working
    // variates keep the factor W^-1/2 of R = W^-1/2 C W^-1/2.
    // A record of weight 0 (root 0) is left out: its lists and residual
    // stay on their own scale, and its residual becomes the one its unit's
    // kept records predict, so that the structures' working variates are
    // those of the records kept.
    const double* root = p.wroot > 0 ? p.x + p.wroot + row0 + r0 - 1 : nullptr;  // root[r]
    auto root_of = [&](int32_t r) { return root[r] != 0.0 ? root[r] : 1.0; };
    auto scale_lists = [&](bool back) {
      for (int32_t r = 1; r <= n; ++r) {
        const double f = back ? 1.0 / root_of(r) : root_of(r);
        if (rec[r - 1].column != 0)
          for (int32_t c = r; c != 0; c = rec[c - 1].next) rec[c - 1].value *= f;
      }
    };
    const int32_t* patblock = patno != nullptr ? patno + r0 / t : nullptr;
    if (!p.multinomial) {
      if (root != nullptr) {
        scale_lists(false);
        for (int32_t r = 1; r <= n; ++r) v[r - 1] *= root_of(r);
        removed_records::impute(int64_t(row0) + r0 + 1, n, v.data());
      }
      // The residual structures' working variates of the block's residuals.
      int32_t* lead = srow(s);
      const int32_t order = lead_identity ? static_cast<int32_t>(n / inner) : lead[0];
      LeadingOrder keep(lead, order);
      const int64_t nlev = n;
      const int32_t W = 0, xfamode = 0, xfapos = -1;
      if (k7vwvr_(rec.data(), W, used, cap, nlev, s, v.data(), xfamode, p.gamma, nullptr,
                  p.lbri, p.strucm, p.wvmap, p.rgmstr, p.nspat, p.struc, p.lstruc, p.nstruc,
                  p.x, rowbuf.data(), work.data(), vscratch.data(), iscratch.data(), t,
                  p.necode, p.patterns, patblock, xfapos, p.lcainv, p.ainv, p.llainv,
                  iwork.data(), ifault, true) != 0)
        return 1;
      if (root != nullptr) scale_lists(true);
    }
    const int32_t off = 0;
    const int64_t recoff = int64_t(row0) + r0;
    if (k7vwvx_(p.yxz, p.kyxz, rec.data(), off, nwv, ai, st, p.keyd + row0 + r0, n, s, p.nspat,
                p.struc, p.strucm, p.lbri, p.lstruc, p.gamma, p.x, rw.data(), qrow, qcol, xwork, g, p.multinomial ? 1 : p.necode, p.ntrt, p.patterns, patblock, p.lcainv,
                p.ainv, p.llainv, iwork.data(), p.wroot, recoff, sp, p.neqd, p.neq, p.eqtable,
                resid, p.nrow, p.outlier, p.dpmv, ifault) != 0)
      return 1;
  }
  return 0;
}

// The AI matrix, the selected inverse of the absorbed equations and the REML
// scores on small mixed models, compared with dense linear algebra in R
// (data/ai_scores_cases.R); the row store's spill file; the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_detail.h"
#include "equation_model.h"
#include "equations/equations.h"
#include "structures/structures.h"
#include "services/services.h"
#include "workspace_views.h"
#include "temp_dir.h"
#include "test_hooks.h"

using eqtest::Case;
using eqtest::System;
namespace fs = std::filesystem;

namespace {

const std::vector<Case>& cases() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/ai_scores_cases.txt");
  return all;
}

const Case& named(const std::string& name) { return eqtest::find_case(cases(), name); }

int32_t to_int(double v) { return static_cast<int32_t>(std::lround(v)); }

void clear_queue() {
  const int32_t zero = 0;
  k7vcormsg_("", zero, 0);
}

constexpr int32_t kLenwk = 5100;

// Options of one run of the AI part of an iteration.
struct Options {
  int32_t isort = 3;           // ordering method
  int64_t store_capacity = 0;  // 0: what the pool leaves; else a forced capacity
  bool spill = false;
  int32_t L = 6800;
  std::string dir;
  int32_t score_lenwk = kLenwk;  // work length seen by the residual scores
  int32_t trait_class = 0;       // 0: the case's multivariate trait structure class
  bool ai_block = false;         // request the dense AI block (option slot 3)
  int64_t block_room = -1;       // room of its target (-1: the dense block's length)
  bool dense_rows = true;        // rows held densely where they can never spill, as in a fit
};

// One iteration's AI part on a case, laid out as the iteration body does.
struct IterationRun {
  System s;
  int32_t nwv = 0, ifault = 0, spilled = 0, scol = 0;
  int32_t ai_fault = -1;  // the fault before the scores
  bool dense = false;     // the rows were held densely from the data pass on
  int64_t cells = 0;      // the store's used cells before the absorption
  std::vector<int32_t> wvmap;
  std::vector<double> ai, score;
  // The dense AI block: option slot 3 after the absorption, the target and
  // the dense block's response column (k, 1) before the absorption.
  int32_t slot3 = 0;
  std::vector<double> block, dense_col1;
  // Inverse element (e, m) of the coefficient matrix as stored, e >= m;
  // NaN when (e, m) is not on the stored pattern.
  double stored(int32_t e, int32_t m) const;
  int32_t rowstart(int64_t k) const {
    return const_cast<System&>(s).links()[2 * (s.NCAP - s.neq + k - 1) + 1];
  }
};

double IterationRun::stored(int32_t e, int32_t m) const {
  System& t = const_cast<System&>(s);
  if (e <= t.neqd) return t.ssp()[int64_t(e) * (e - 1) / 2 + m - 1];
  const int32_t* l = t.links();
  for (int64_t c = rowstart(e); c > rowstart(e - 1); --c)
    if (l[2 * (c - 1)] == m) return t.values()[c - 1];
  return NAN;
}

// Design rows of a case with a closing sentinel entry.
struct Design {
  std::vector<double> yxz;
  std::vector<int32_t> kyxz, keyd;
};
Design design(const Case& c) {
  Design d;
  d.yxz = c["row_val"];
  for (double v : c["row_eq"]) d.kyxz.push_back(to_int(v));
  int32_t off = 0;
  for (double len : c["row_len"]) {
    d.keyd.push_back(off);
    off += to_int(len);
  }
  d.yxz.push_back(0.0);
  d.kyxz.push_back(0);
  return d;
}

// Structure records as the forming of the case lays them: 1 the residual
// (identity, or known weights in record 1), 2 the known matrix of the term
// coded 10002 with its variance at gammas position 1.
struct Structures {
  std::vector<int32_t> struc = std::vector<int32_t>(32, 0);
  std::vector<int64_t> strucm = std::vector<int64_t>(12, 0);
  std::vector<int64_t> lbri = std::vector<int64_t>(60, 0);
  std::vector<int32_t> lcainv = std::vector<int32_t>(10, 0), llainv = std::vector<int32_t>(1, 0);
  std::vector<double> ainv = std::vector<double>(1, 0.0), sx = std::vector<double>(2, 0.0);
  std::vector<double> ptrace;
};
Structures structures(const Case& c, int32_t N) {
  Structures st;
  st.struc[0] = N;
  st.struc[14] = st.struc[16 + 14] = 1;
  st.ptrace.assign(c["gamma"].size(), 0.0);
  const std::vector<double>& w = c["weights"];
  if (w.size() == static_cast<size_t>(N)) {
    st.struc[2] = -1;
    st.lcainv[0] = N;
    st.lcainv[1] = 8;
    st.lcainv[2] = static_cast<int32_t>(st.ainv.size()) + 1;
    st.ainv.insert(st.ainv.end(), w.begin(), w.end());
  }
  if (c.has("known_type")) {
    const int32_t type = to_int(c.num("known_type"));
    const auto &ki = c["known_i"], &kj = c["known_j"], &kv = c["known_v"];
    int32_t order = 0;
    for (double i : ki) order = std::max(order, to_int(i));
    st.struc[16 + 0] = order;
    st.struc[16 + 1] = 1;
    st.struc[16 + 2] = -2;
    st.struc[16 + 3] = 1;
    const double g = c["gamma"][0];
    st.sx[0] = 1.0 / g;   // the inverse's scale
    st.strucm[6 + 5] = 1;
    st.ptrace[0] = 1.0 / g;
    st.lcainv[5] = order;
    st.lcainv[6] = type;
    st.lcainv[7] = static_cast<int32_t>(st.ainv.size()) + 1;
    if (type == 7) {
      st.lcainv[8] = static_cast<int32_t>(st.llainv.size()) + 1;
      std::vector<int32_t> ends(order, 0);
      for (double i : ki) ++ends[to_int(i) - 1];
      std::vector<int32_t> before(order, 0);
      for (int32_t r = 1; r < order; ++r) before[r] = before[r - 1] + ends[r - 1];
      st.llainv.insert(st.llainv.end(), before.begin(), before.end());
      for (double j : kj) st.llainv.push_back(to_int(j));
      st.ainv.insert(st.ainv.end(), kv.begin(), kv.end());
    } else {
      std::vector<double> packed(int64_t(order) * (order + 1) / 2, 0.0);
      for (size_t k = 0; k < ki.size(); ++k) {
        const int64_t i = to_int(ki[k]), j = to_int(kj[k]);
        packed[i * (i - 1) / 2 + j - 1] = kv[k];
      }
      st.ainv.insert(st.ainv.end(), packed.begin(), packed.end());
    }
  }
  return st;
}

// Structures of the structured cases, evaluated by the structure
// evaluation: 1 the residual (identity, or diagonal with parameters), then
// the random term's structure(s); gammas = (gamma_B, sigma2, the term's
// diagonal, the residual diagonal).
Structures evaluated(const Case& c, int32_t N, std::vector<double>& gamma,
                     std::vector<int32_t>& rgmstr, int32_t& term_code) {
  Structures st;
  const auto& ga = c["gadiag"];
  const auto& rd = c["rdiag"];
  const bool rdiag = rd.size() == static_cast<size_t>(N);
  const auto& rt = c["rtrait"];
  const bool rtrait = rt.size() > 1;
  gamma = c["gamma"];
  const int32_t qa = static_cast<int32_t>(ga.size());
  gamma.insert(gamma.end(), ga.begin(), ga.end());
  if (rdiag) gamma.insert(gamma.end(), rd.begin(), rd.end());
  if (rtrait) gamma.insert(gamma.end(), rt.begin(), rt.end());
  const int32_t ngamma = static_cast<int32_t>(gamma.size());
  auto row = [&](int32_t n, int32_t cls, int32_t np, int32_t first) {
    std::vector<int32_t> r(16, 0);
    r[0] = n;
    r[1] = np;
    r[2] = cls;
    r[3] = first;
    r[14] = 1;
    return r;
  };
  std::vector<std::vector<int32_t>> rows;
  if (rtrait) {
    const int32_t t = static_cast<int32_t>(rt.size());
    rows.push_back(row(N / t, 0, 0, 0));
    rows.push_back(row(t, 8, t, 3 + qa));
  } else {
    rows.push_back(rdiag ? row(N, 8, N, 3 + qa) : row(N, 0, 0, 0));
  }
  const int32_t s = static_cast<int32_t>(rows.size()) + 1;
  if (c.name == "i_x_diag") {
    rows.push_back(row(2, 0, 0, 0));
    rows.push_back(row(3, 8, 3, 3));
    term_code = 20000 + s;
  } else if (c.name == "diag_x_diag") {
    rows.push_back(row(2, 8, 2, 3));
    rows.push_back(row(3, 8, 3, 5));
    term_code = 20000 + s;
  } else if (c.name == "scale_x_diag") {
    rows.push_back(row(2, 0, 1, 3));
    rows.push_back(row(3, 8, 3, 4));
    term_code = 20000 + s;
  } else {
    rows.push_back(row(qa, 8, qa, 3));
    term_code = 10000 + s;
  }
  st.struc.clear();
  for (auto& r : rows) st.struc.insert(st.struc.end(), r.begin(), r.end());
  const int32_t nstruc = static_cast<int32_t>(rows.size()), lstruc = 16, nainv = 1;
  rgmstr.assign(ngamma, 1);
  std::vector<int32_t> tgamma(ngamma, 0), gequal(ngamma, 0);
  st.lbri.assign(6 * static_cast<size_t>(ngamma), 0);
  st.strucm.assign(6 * static_cast<size_t>(nstruc) + 14 * nstruc, 0);
  std::vector<double> sdet(nstruc), kdet(1), pgamma = gamma, lower(ngamma, 0.0),
      scratch(200, 0.0);
  st.ptrace.assign(ngamma, 0.0);
  st.sx.assign(20000, 0.0);
  int64_t ktop = static_cast<int64_t>(st.sx.size());
  std::vector<int64_t> pattab(5, 0);
  const int32_t zero = 0, necode = 0, unit = 19, ntrt = 1, nsect = 1, nit = 1;
  const double dzero = 0.0, dpmv = -1e-37;
  const int64_t lzero = 0;
  const bool no = false;
  int32_t nrotate = 0, reorder = 0, nus = 0, ifault = 0;
  k7vvsf_(nstruc, st.struc.data(), lstruc, gamma.data(), pgamma.data(), ngamma, st.sx.data(),
          int32_view(st.sx.data()), ktop, st.lbri.data(), st.strucm.data(),
          nainv, st.lcainv.data(), kdet.data(), st.ainv.data(), st.llainv.data(), rgmstr.data(),
          tgamma.data(), gequal.data(), sdet.data(), st.ptrace.data(), pattab.data(), necode,
          zero, dzero, lzero, nullptr, ntrt, scratch.data(), lower.data(), nstruc, nsect, zero,
          zero, dzero, dzero, nrotate, reorder, nit, dpmv, no, no, nus, ifault, unit);
  EXPECT_EQ(ifault, 0) << "structure evaluation";
  return st;
}

IterationRun run(const Case& c, const Options& opt = Options()) {
  IterationRun R;
  R.s = eqtest::system_for(c);
  System& s = R.s;
  EXPECT_EQ(eqtest::form_case(c, s), 0) << c.name;
  const bool structured = c.has("diag_eq");
  if (structured) {
    // The term's G^-1 is diagonal: add it where the forming left the term
    // as fixed.
    const auto& eqs = c["diag_eq"];
    const auto& add = c["diag_add"];
    for (size_t k = 0; k < eqs.size(); ++k) {
      const int32_t e = to_int(eqs[k]);
      const int64_t at = k7vxii_(e, s.links(), s.LX, s.neqd, s.LSSP);
      EXPECT_GT(at, 0);
      s.ssp()[at - 1] += add[k];
    }
  }
  s.order(opt.isort);
  s.absorb();
  EXPECT_EQ(s.ifault, 0) << c.name;
  const int32_t neq = s.neq, neqd = s.neqd, N = s.N;
  Design d = design(c);
  std::vector<double> gamma = c["gamma"];
  std::vector<int32_t> rgmstr(gamma.size(), 1);
  int32_t term_code = 0;
  Structures sx = structured ? evaluated(c, N, gamma, rgmstr, term_code) : structures(c, N);
  const int32_t ngamma = static_cast<int32_t>(gamma.size());
  const int32_t spos = structured ? 2 : ngamma;
  const int32_t nrsect[3] = {N, spos, 1};
  std::vector<int32_t> tgamma(ngamma, 0);
  R.wvmap.assign(2 * static_cast<size_t>(ngamma), 0);
  const int32_t nsect = 1;
  const double dpmv = -1e-37;
  k7vwvn_(ngamma, gamma.data(), s.nfact, nsect, nrsect, tgamma.data(), rgmstr.data(), dpmv,
          R.wvmap.data(), R.nwv);
  const int32_t nwv = R.nwv;
  const int32_t ycol = R.wvmap[2 * (spos - 1)];
  R.scol = ycol;

  // Coefficient-list pool over the free link words below the stored rows.
  const int64_t F = R.rowstart(neqd);
  int64_t cap = 0;
  EXPECT_EQ(k7vwvcap_(F, kLenwk, cap, R.ifault), 0);
  WvCell* pool = reinterpret_cast<WvCell*>(s.links());
  for (int32_t e = 1; e <= neq; ++e) pool[e - 1] = WvCell{0, 0, 0.0};
  int32_t used = neq;
  std::vector<int32_t> tyfact = s.tyfact, submds(s.nfact, 0);
  const bool direct = to_int(c.num("nwv_has_direct")) != 0;
  if (!direct) {
    double loglik = 0.0;
    const std::vector<double> sdet(4, 0.0);
    const Structures st0 = structures(c, N);
    const int32_t cap32 = static_cast<int32_t>(cap), lstruc = 16, nstruc = 2, submod = 0,
                  zeropsi = 0;
    EXPECT_EQ(k7vwvg_(pool, used, cap32, R.wvmap.data(), nwv, s.nfact, s.nlfact.data(),
                      submds.data(), submod, gamma.data(), tyfact.data(), s.soln.data(), neq,
                      st0.struc.data(), lstruc, nstruc, loglik, s.noeff.data(), sdet.data(),
                      st0.lcainv.data(), WvProductAreas{}, zeropsi, R.ifault),
              0);
  }

  // Row store behind the coefficient lists.
  WvStore st;
  st.pool = pool + used;
  st.capacity = opt.store_capacity > 0 ? opt.store_capacity : cap - used;
  for (int64_t k = 1; k <= neq + 1; ++k) st.cell(k) = WvCell{0, 0, 0.0};
  st.used = st.freehead = neq + 1;
  st.freecount = 0;
  WvDenseRows dense;
  if (opt.dense_rows) wv_hold_rows_densely(st, dense, nwv, neq);
  R.dense = st.dense != nullptr;
  WvSpill sp;
  std::vector<double> wval(opt.L), rval(opt.L);
  std::vector<int32_t> wcol(opt.L), rcol(opt.L);
  if (opt.spill) {
    wv_set_scratch_directory(opt.dir);
    sp.unit = -31;
    sp.L = opt.L;
    sp.wval = wval.data();
    sp.wcol = wcol.data();
    sp.rval = rval.data();
    sp.rcol = rcol.data();
  }
  R.ai.assign(int64_t(nwv) * (nwv + 1) / 2, 0.0);
  std::vector<double> wv(nwv), wvs(nwv);
  const std::vector<double>& w = c["weights"];
  const double s2form = c.num("sigma2");
  const bool rstructured =
      structured && (c["rdiag"].size() > 1 || (c.has("rtrait") && c["rtrait"].size() > 1));
  if (rstructured) {
    // Structured residual: the records' lists in the per-record pool over
    // the value words, then one block of all records.
    WvCell* rec = reinterpret_cast<WvCell*>(s.values());
    for (int32_t r = 1; r <= N; ++r) rec[r - 1] = WvCell{0, 0, 0.0};
    int32_t rused = N, cursor = 0;
    const int32_t cap32 = static_cast<int32_t>(cap);
    for (int32_t r = 1; r <= N; ++r)
      k7vwvs_(rec, rused, cursor, cap32, r, ycol, d.yxz[d.keyd[r - 1]]);
    std::vector<double> rw(nwv), qrow(N + 1), xwork(4 * N + 64);
    std::vector<int32_t> qcol(N + 1), icur(N + 64);
    const int32_t off = 0, first = 1, necode = 0, lstruc = 16, outlier = 0, zero = 0, one = 1;
    const int32_t nspat = c.has("rtrait") && c["rtrait"].size() > 1 ? 2 : 1;
    const int64_t wpos = 0, recoff = 0;
    const double scale = gamma[spos - 1];
    if (k7vwvx_(d.yxz.data(), d.kyxz.data(), rec, off, nwv, R.ai.data(), st, d.keyd.data(), N,
                first, nspat, sx.struc.data(), sx.strucm.data(), sx.lbri.data(), lstruc,
                gamma.data(), sx.sx.data(), rw.data(), qrow, qcol, xwork,
                scale, necode, one, nullptr, nullptr, sx.lcainv.data(), sx.ainv.data(),
                sx.llainv.data(), icur.data(),
                wpos, recoff, sp, neqd, neq, s.eqtable.data(), nullptr, zero, outlier, dpmv,
                R.ifault) != 0)
      return R;
  }
  const bool multivariate = c.has("ntrt");
  if (multivariate) {
    // Units of two traits whose residual inverses are the patterns' inverses,
    // formed packed in px; locator (9, 0, position).
    std::vector<double> px(1, 0.0);
    std::vector<int64_t> patterns;
    int32_t necode = 0;
    for (const char* key : {"pinv1", "pinv2", "pinv3"}) {
      const std::vector<double>& m = c[key];
      const int64_t n = std::lround(std::sqrt(double(m.size())));
      patterns.insert(patterns.end(), {0, 0, 9, 0, static_cast<int64_t>(px.size()) + 1});
      for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) px.push_back(m[i * n + j]);
      ++necode;
    }
    std::vector<int32_t> patno;
    for (double v : c["patno"]) patno.push_back(to_int(v));
    const int32_t ntrt = to_int(c.num("ntrt"));
    WvCell* rec = reinterpret_cast<WvCell*>(s.values());
    for (int32_t r = 1; r <= N; ++r) rec[r - 1] = WvCell{0, 0, 0.0};
    int32_t rused = N, cursor = 0;
    const int32_t cap32 = static_cast<int32_t>(cap);
    for (int32_t r = 1; r <= N; ++r)
      if (d.yxz[d.keyd[r - 1]] != -1e37) k7vwvs_(rec, rused, cursor, cap32, r, ycol, d.yxz[d.keyd[r - 1]]);
    std::vector<double> rw(nwv), qrow(N + 1), xwork(64);
    std::vector<int32_t> qcol(N + 1), icur(N + 64);
    const int32_t off = 0, first = 1, lstruc = 16, outlier = 0, zero = 0, nspat = 1;
    const int64_t wpos = 0, recoff = 0;
    const double scale = gamma[spos - 1], missing = -1e37;
    if (k7vwvx_(d.yxz.data(), d.kyxz.data(), rec, off, nwv, R.ai.data(), st, d.keyd.data(), N,
                first, nspat, sx.struc.data(), sx.strucm.data(), sx.lbri.data(), lstruc,
                gamma.data(), px.data(), rw.data(), qrow, qcol, xwork, scale,
                necode, ntrt, patterns.data(), patno.data(), sx.lcainv.data(), sx.ainv.data(),
                sx.llainv.data(), icur.data(), wpos, recoff, sp, neqd, neq, s.eqtable.data(),
                nullptr, zero, outlier, missing, R.ifault) != 0)
      return R;
  }
  for (int32_t r = 1; r <= N && R.ifault == 0 && !rstructured && !multivariate; ++r) {
    const int64_t position = d.keyd[r - 1] + 1;
    std::fill(wv.begin(), wv.end(), 0.0);
    wv[ycol - 1] = d.yxz[position - 1];
    const double scale = (w.size() == static_cast<size_t>(N) ? w[r - 1] : 1.0) / s2form;
    if (k7vwv1_(wv.data(), d.yxz.data(), d.kyxz.data(), pool, position, nwv, R.ai.data(), st,
                wvs.data(), scale, sp, neqd, neq, s.eqtable.data(), R.ifault) != 0) {
      R.spilled = sp.records;
      return R;
    }
  }
  R.cells = st.used;
  std::vector<double> work(std::max(nwv, neq) + 1);
  std::vector<int32_t> flags(neq + 2);
  const int64_t rowhead = s.NCAP - neq;
  const int32_t debug = 0, unit = 19, lstruc = 16;
  std::vector<int32_t> struc0(32, 0);
  DenseAiBlock block;
  if (opt.ai_block) {
    R.slot3 = 1;
    R.block.assign(static_cast<size_t>(opt.block_room >= 0 ? opt.block_room : s.LSSP), -7.0);
    for (int64_t k = 1; k <= neqd; ++k) R.dense_col1.push_back(s.ssp()[k * (k - 1) / 2]);
    block.slot3 = &R.slot3;
    block.target = R.block.data();
    block.room = static_cast<int64_t>(R.block.size());
  }
  k7vwva_(s.ssp(), s.links(), s.NCAP, st, nwv, R.ai.data(), neqd, s.LSSP, neq, s.eqtable.data(),
          rowhead, work.data(), flags.data(), s.vsoln.data(), s.nfact, s.nlfact.data(),
          struc0.data(), lstruc, tyfact.data(), gamma.data(), sp, s.nswap, debug, R.ifault, unit,
          block);
  R.spilled = sp.records;
  sp.close();
  if (R.ifault != 0) return R;
  const double s2ai = c.num("s2ai");
  for (double& a : R.ai) a *= 0.5 / s2ai;

  // Scores.
  R.ai_fault = R.ifault;
  if (structured) {
    for (int32_t f = 0; f < s.nfact; ++f)
      if (to_int(c["diag_eq"][0]) == 2 + std::accumulate(s.nlfact.begin(), s.nlfact.begin() + f, 0))
        tyfact[f] = term_code;
  }
  std::vector<double> prodvec(std::max(kLenwk, neq) + 1), rowval(neq + N + 64), gwork(4096),
      valwork(N + 1), xwork(4 * N + 64);
  std::vector<int32_t> rowcol(neq + N + 64), rowscr(neq + N + 64), icur(neq + N + 64);
  R.score.assign(nwv, 0.0);
  ScoreContext ctx;
  ctx.x = s.ssp();
  ctx.cells = s.links();
  ctx.acc = double_view(s.links());
  ctx.acc_room = R.rowstart(neqd);
  ctx.neqd = neqd;
  ctx.neq = neq;
  ctx.lssp = s.LSSP;
  ctx.rowhead = rowhead;
  ctx.eqtable = s.eqtable.data();
  ctx.wvmap = R.wvmap.data();
  ctx.score = R.score.data();
  ctx.gamma = gamma.data();
  ctx.struc = sx.struc.data();
  ctx.nstruc = static_cast<int32_t>(sx.struc.size() / 16);
  ctx.strucm = sx.strucm.data();
  ctx.lbri = sx.lbri.data();
  ctx.sx = sx.sx.data();
  ctx.ptrace = sx.ptrace.data();
  ctx.prodvec = prodvec.data();
  ctx.lenwk = kLenwk;
  ctx.rowval = rowval.data();
  ctx.rowcol = rowcol.data();
  ctx.rowscr = rowscr.data();
  ctx.gwork = gwork.data();
  ctx.nainv = 2;
  ctx.lcainv = sx.lcainv.data();
  ctx.ainv = sx.ainv.data();
  ctx.llainv = sx.llainv.data();
  const int32_t submod = 0;
  const int32_t slot9 = 0;
  const int64_t wpos = 0;
  const double wsum = 0.0, optv9 = 0.0;
  if (multivariate) {
    // Residual s2 (I x Sigma) over units of ntrt records: structure 1 the
    // identity over units, structure 2 the trait matrix (parameters at
    // gammas positions 3...); the patterns' inverses packed in px, their
    // table entries linked to structure 2.  Score column j is gammas
    // position j.
    const int32_t t = to_int(c.num("ntrt"));
    const int32_t tclass = opt.trait_class != 0 ? opt.trait_class : to_int(c.num("tclass"));
    const double missing_code = -1e37;  // the missing responses of the case table
    const auto& tparams = c["tparams"];
    std::vector<double> gm = gamma;
    gm.insert(gm.end(), tparams.begin(), tparams.end());
    const int32_t ng = static_cast<int32_t>(gm.size()), np = static_cast<int32_t>(tparams.size());
    std::vector<int32_t> struc(32, 0), map(2 * static_cast<size_t>(ng)), rg(ng, 1);
    struc[0] = N / t;
    struc[14] = 1;
    struc[16 + 0] = t, struc[16 + 1] = np, struc[16 + 2] = tclass, struc[16 + 3] = 3;
    struc[16 + 14] = 1;
    for (int32_t j = 1; j <= ng; ++j) map[2 * (j - 1)] = map[2 * (j - 1) + 1] = j;
    std::vector<double> ptr(ng, 0.0);
    for (int32_t i = 0; i < np; ++i)
      ptr[2 + i] = to_int(c.num("tclass")) == 9 ? c["tptrace"][i] : 1.0 / tparams[i];
    std::vector<double> px(1, 0.0);
    std::vector<int64_t> table;
    std::vector<int32_t> patno;
    for (double v : c["patno"]) patno.push_back(to_int(v));
    int32_t necode = 0;
    for (const char* key : {"pinv1", "pinv2", "pinv3"}) {
      const std::vector<double>& m = c[key];
      ++necode;
      const int64_t count = std::count(patno.begin(), patno.end(), necode);
      table.insert(table.end(), {0, 2 * 10000000LL + count, 9, 0,
                                 static_cast<int64_t>(px.size()) + 1});
      for (int64_t i = 0; i < t; ++i)
        for (int64_t j = 0; j <= i; ++j) px.push_back(m[i * t + j]);
    }
    R.score.assign(ng, 0.0);
    ctx.score = R.score.data();
    ctx.wvmap = map.data();
    ctx.gamma = gm.data();
    ctx.struc = struc.data();
    ctx.nstruc = 2;
    ctx.sx = px.data();
    ctx.ptrace = ptr.data();
    k7vscg_(ctx, s.nfact, s.nlfact.data(), submds.data(), submod, tyfact.data(), s.vsoln.data(),
            R.ifault);
    if (R.ifault != 0) return R;
    ctx.lenwk = opt.score_lenwk;
    const int32_t nrs[3] = {N, 2, 1}, nspat = 2;
    k7vscr_(ctx, d.yxz.data(), d.kyxz.data(), d.keyd.data(), nsect, nrs, nspat, rg.data(),
            missing_code, valwork.data(), wpos, slot9, xwork.data(), icur.data(), necode, t,
            table.data(), patno.data(), wsum, optv9, R.ifault);
    return R;
  }
  k7vscg_(ctx, s.nfact, s.nlfact.data(), submds.data(), submod, tyfact.data(), s.vsoln.data(),
          R.ifault);
  if (R.ifault != 0) return R;
  ctx.lenwk = opt.score_lenwk;
  const int32_t nspat = c.has("rtrait") && c["rtrait"].size() > 1 ? 2 : 1, necode = 0, ntrt = 1;
  k7vscr_(ctx, d.yxz.data(), d.kyxz.data(), d.keyd.data(), nsect, nrsect, nspat, rgmstr.data(),
          dpmv, valwork.data(), wpos, slot9, xwork.data(), icur.data(), necode, ntrt, nullptr,
          nullptr, wsum, optv9, R.ifault);
  return R;
}

void expect_close(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace

TEST(AiMatrix, EqualsHalfWvPWvOverSigma2) {
  for (const Case& c : cases()) {
    for (int32_t isort : {-1, 3}) {
      SCOPED_TRACE(c.name + " eqorder " + std::to_string(isort));
      clear_queue();
      Options opt;
      opt.isort = isort;
      IterationRun R = run(c, opt);
      ASSERT_EQ(R.ai_fault, 0);
      const auto& want = c["ai"];
      if (to_int(c.num("nwv_has_direct")) != 0) {
        // Only the response column has working variates here.
        const int64_t k = int64_t(R.scol) * (R.scol + 1) / 2;
        const double w = c.has("diag_eq") ? want[0] : want.back();
        expect_close(R.ai[k - 1], w, 1e-10, "ai of sigma2");
        continue;
      }
      ASSERT_EQ(R.ai.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k)
        expect_close(R.ai[k], want[k], 1e-10, "ai element " + std::to_string(k + 1));
      if (to_int(c.num("ratio")) == 1)
        expect_close(R.ai.back(), 0.5 * c.num("nu"), 1e-10, "nu / 2");
    }
  }
}

TEST(AiMatrix, DenseBlockIsTheInverseOfTheEquationsAugmentedByTheWorkingVariates) {
  // Cases whose working variates are all formed here; the dense block holds
  // the fixed effects, or a random term as well (dense_random).  Requesting
  // the block leaves the AI matrix and the selected inverse as they are.
  int32_t tried = 0;
  for (const Case& c : cases()) {
    if (to_int(c.num("nwv_has_direct")) != 0 || c.has("diag_eq") || c.has("ntrt")) continue;
    for (int32_t isort : {-1, 3}) {
      SCOPED_TRACE(c.name + " eqorder " + std::to_string(isort));
      ++tried;
      clear_queue();
      Options opt;
      opt.isort = isort;
      const IterationRun plain = run(c, opt);
      opt.ai_block = true;
      const IterationRun R = run(c, opt);
      ASSERT_EQ(R.ai_fault, 0);
      ASSERT_EQ(R.slot3, 1);
      EXPECT_EQ(R.ai, plain.ai);
      EXPECT_EQ(R.s.vsoln, plain.s.vsoln);
      const int32_t neqd = R.s.neqd, nd = neqd - 1;
      const auto& want = c["aiblock"];
      ASSERT_EQ(want.size(), static_cast<size_t>(nd) * nd);
      EXPECT_EQ(R.block[0], 0.0);
      for (int32_t k = 2; k <= neqd; ++k) {
        const int64_t row = int64_t(k) * (k - 1) / 2;
        EXPECT_EQ(R.block[row], R.dense_col1[k - 1]) << "response column, position " << k;
        const int32_t ek = R.s.eqtable[2 * (k - 1) + 1];
        for (int32_t m = 2; m <= k; ++m) {
          const int32_t em = R.s.eqtable[2 * (m - 1) + 1];
          expect_close(R.block[row + m - 1], want[(ek - 2) * nd + em - 2], 1e-9,
                       "block (" + std::to_string(k) + ", " + std::to_string(m) + ")");
        }
      }
    }
  }
  EXPECT_GE(tried, 10);
}

TEST(AiMatrix, DenseBlockThatDoesNotFitIsDropped) {
  // A target shorter than the dense block, or a store whose free end cannot
  // hold the work block: option slot 3 becomes 0, the target is untouched
  // and the AI matrix is the same.
  const Case& c = named("dense_random");
  Options opt;
  const IterationRun plain = run(c, opt);
  opt.ai_block = true;
  IterationRun R = run(c, opt);
  ASSERT_EQ(R.slot3, 1);
  const int64_t LSSP = static_cast<int64_t>(R.block.size());
  opt.block_room = LSSP - 1;
  R = run(c, opt);
  EXPECT_EQ(R.ai_fault, 0);
  EXPECT_EQ(R.slot3, 0);
  EXPECT_TRUE(std::all_of(R.block.begin(), R.block.end(), [](double v) { return v == -7.0; }));
  EXPECT_EQ(R.ai, plain.ai);
  // The store: the rows need some room, the block t(t+1)/2 cells more.
  opt.block_room = -1;
  const int32_t t = R.nwv + R.s.neqd - 1;
  bool dropped = false;
  for (int64_t cap = 60; cap <= 4000 && !dropped; cap += 20) {
    opt.store_capacity = cap;
    R = run(c, opt);
    if (R.ai_fault != 0) continue;  // too small for the rows themselves
    if (R.slot3 == 0) {
      dropped = true;
      EXPECT_TRUE(std::all_of(R.block.begin(), R.block.end(), [](double v) { return v == -7.0; }));
      EXPECT_EQ(R.ai, plain.ai);
    }
  }
  EXPECT_TRUE(dropped) << "no capacity between the rows' and the block's, t = " << t;
}

TEST(SelectedInverse, DiagonalAndStoredElementsEqualTheInverse) {
  // With the dense copy of the leading sparse rows (default bound) and
  // without it (bound 0: every row walked).
  const int64_t bound = aidetail::leading_block_limit;
  for (const int64_t limit : {bound, int64_t(0)})
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name + ", bound " + std::to_string(limit));
      aidetail::leading_block_limit = limit;
      IterationRun R = run(c);
      aidetail::leading_block_limit = bound;
      ASSERT_EQ(R.ai_fault, 0);
      const int32_t neq = R.s.neq;
      const auto& cinv = c["cinv"];
      auto Z = [&](int32_t e, int32_t m) { return cinv[size_t(e - 2) * (neq - 1) + (m - 2)]; };
      int checked = 0, sparse_pairs = 0;
      for (int32_t e = 2; e <= neq; ++e) {
        expect_close(R.s.vsoln[e - 1], Z(e, e), 1e-10, "vsoln " + std::to_string(e));
        for (int32_t m = 2; m <= e; ++m) {
          const double got = R.stored(e, m);
          if (std::isnan(got)) continue;
          ++checked;
          if (m > R.s.neqd && m < e) ++sparse_pairs;
          expect_close(got, Z(e, m), 1e-10, "Z(" + std::to_string(e) + "," + std::to_string(m) + ")");
        }
        if (e > R.s.neqd) {
          const double r1 = R.stored(e, 1);
          if (!std::isnan(r1)) {
            EXPECT_EQ(r1, 0.0) << "response column";
          }
        }
      }
      EXPECT_GE(checked, neq - 1);
      if (c.name == "crossed_dense") {
        // The case the dense copy is for: the factor's pattern over the
        // sparse equations is more than half complete.
        const int32_t ns = neq - R.s.neqd;
        EXPECT_GT(2 * sparse_pairs, ns * (ns - 1) / 2);
      }
    }
}

namespace {

// The score context over the stored inverse of a run: only the fields the
// element lookups read.
ScoreContext inverse_context(IterationRun& R) {
  ScoreContext ctx;
  ctx.x = R.s.ssp();
  ctx.cells = R.s.links();
  ctx.neqd = R.s.neqd;
  ctx.neq = R.s.neq;
  ctx.lssp = R.s.LSSP;
  ctx.rowhead = R.s.NCAP - R.s.neq;
  return ctx;
}

// Element (e1, e2) of the inverse by the walk down the stored row of the
// larger equation from its row start (the dense block read directly).
double walk_from_row_start(IterationRun& R, const ScoreContext& ctx, int32_t e1, int32_t e2,
                           int32_t& fault) {
  if (e1 < e2) std::swap(e1, e2);
  if (e1 <= ctx.neqd) return ctx.x[int64_t(e1) * (e1 - 1) / 2 + e2 - 1];
  int64_t cursor = R.rowstart(e1);
  return k7vxij_(ctx.x + ctx.lssp, ctx.cells, cursor, e2, fault);
}

}  // namespace

TEST(SelectedInverse, ElementLookupEqualsTheWalkFromTheRowStart) {
  // Every element (e1, e2), either order, bit for bit as the walk down the
  // stored row of the larger equation from its row start; the cases hold
  // rows with dense columns in front and columns off the stored pattern.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    IterationRun R = run(c);
    ASSERT_EQ(R.ai_fault, 0);
    const int32_t neq = R.s.neq;
    const ScoreContext ctx = inverse_context(R);
    int zeros = 0;
    for (int32_t e1 = 2; e1 <= neq; ++e1)
      for (int32_t e2 = 1; e2 <= e1; ++e2) {
        int32_t f0 = 0, f1 = 0, f2 = 0;
        const double want = walk_from_row_start(R, ctx, e1, e2, f0);
        if (want == 0.0) ++zeros;
        const double a = wv_inverse_element(ctx, e1, e2, f1), b = wv_inverse_element(ctx, e2, e1, f2);
        EXPECT_EQ(std::memcmp(&a, &want, sizeof a), 0) << e1 << " " << e2;
        EXPECT_EQ(std::memcmp(&b, &want, sizeof b), 0) << e2 << " " << e1;
        EXPECT_EQ(f1, f0);
        EXPECT_EQ(f2, f0);
      }
    EXPECT_GT(zeros, 0);
  }
}

TEST(ScoreAccumulation, KnownDenseMatrixOverTraitsEqualsLookupsFromTheRowStart) {
  // W of a known dense matrix (every off-diagonal element present) over
  // p x r traits: a row of the inverse is read at columns that fall back
  // between one element of the matrix and the next.  Bit for bit as the
  // same sums with every element looked up from its row start.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    IterationRun R = run(c);
    ASSERT_EQ(R.ai_fault, 0);
    const int32_t neq = R.s.neq;
    ScoreContext ctx = inverse_context(R);
    auto walk = [&](int32_t e1, int32_t e2) {
      int32_t f = 0;
      return walk_from_row_start(R, ctx, e1, e2, f);
    };
    for (const auto& pr : {std::pair<int32_t, int32_t>{2, 1}, {1, 2}, {2, 2}}) {
      const int32_t p = pr.first, r = pr.second, q = (neq - 1) / (p * r);
      if (q < 2) continue;
      std::vector<int32_t> lcainv = {q, 9, 1, 0, 0};
      std::vector<double> ainv(size_t(q) * (q + 1) / 2);
      for (size_t k = 0; k < ainv.size(); ++k) ainv[k] = 0.25 + 0.125 * double(k % 7);
      ctx.lcainv = lcainv.data();
      ctx.ainv = ainv.data();
      const int64_t n = int64_t(p) * r, nn = n * (n + 1) / 2;
      std::vector<double> W(nn), want(nn, 0.0);
      ctx.acc_room = nn;
      int32_t ifault = 0;
      ASSERT_EQ(k7vscf_(ctx, -1, 0, p, q, r, 0, W.data(), ifault), 0);
      ASSERT_EQ(ifault, 0);
      auto e = [&](int32_t u, int32_t v, int32_t w) { return 1 + ((u - 1) * q + v - 1) * r + w; };
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = 1; j <= i; ++j) {
          const double bv = ainv[size_t(i) * (i - 1) / 2 + j - 1];
          for (int32_t u = 1; u <= p; ++u)
            for (int32_t w = 1; w <= r; ++w) {
              const int64_t a = int64_t(u - 1) * r + w;
              for (int32_t u2 = 1; u2 <= u; ++u2)
                for (int32_t w2 = 1; w2 <= (u2 == u ? w : r); ++w2) {
                  const int64_t b = int64_t(u2 - 1) * r + w2;
                  double add = bv * walk(e(u, i, w), e(u2, j, w2));
                  if (j < i) add += bv * walk(e(u, j, w), e(u2, i, w2));
                  want[a * (a - 1) / 2 + b - 1] += add;
                }
            }
        }
      for (int64_t k = 0; k < nn; ++k)
        EXPECT_EQ(std::memcmp(&W[k], &want[k], sizeof(double)), 0) << p << "x" << r << " " << k;
    }
  }
}

TEST(Scores, EqualMinusHalfTraceOfPdV) {
  for (const Case& c : cases()) {
    if (to_int(c.num("ratio")) == 1 || !c.has("score")) continue;
    SCOPED_TRACE(c.name);
    clear_queue();
    IterationRun R = run(c);
    ASSERT_EQ(R.ifault, 0);
    const auto& want = c["score"];
    ASSERT_EQ(R.score.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
      expect_close(R.score[k], want[k], 1e-9, "score " + std::to_string(k + 1));
  }
}

namespace {

// A fresh directory for scratch files with a unique name (never shared with
// another test run on the machine), removed with its content at the end.
struct ScratchDir {
  UniqueTempDir own;
  fs::path path;
  ScratchDir() : path(own.path()) {
    if (path.empty()) throw std::runtime_error("no scratch directory could be made");
  }
  ~ScratchDir() { wv_set_scratch_directory(""); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST(RowStore, SpillsAndReadsBackExactlyAndLeavesNoFile) {
  ScratchDir dir;
  // A user's file of the old fixed name must stay untouched.
  { std::FILE* f = std::fopen((dir.path / "TEMPWV").string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("user data", f);
    std::fclose(f); }
  for (const char* name : {"crossed", "one_random", "weighted"}) {
    SCOPED_TRACE(name);
    const Case& c = named(name);
    IterationRun plain = run(c);
    ASSERT_EQ(plain.ifault, 0);
    Options opt;
    opt.spill = true;
    opt.dir = dir.path.string();
    opt.L = 3 * plain.nwv + 1;
    opt.store_capacity = plain.s.neq + 1 + (plain.s.neqd + 2) * plain.nwv;
    IterationRun small = run(c, opt);
    ASSERT_EQ(small.ifault, 0);
    EXPECT_GE(small.spilled, 1) << "the forced small store spilled";
    ASSERT_EQ(small.ai.size(), plain.ai.size());
    for (size_t k = 0; k < plain.ai.size(); ++k)
      expect_close(small.ai[k], plain.ai[k], 1e-12, "ai " + std::to_string(k + 1));
    for (size_t k = 0; k < plain.score.size(); ++k)
      expect_close(small.score[k], plain.score[k], 1e-12, "score " + std::to_string(k + 1));
    EXPECT_EQ(dir.files(), std::vector<std::string>{"TEMPWV"});
  }
  std::FILE* f = std::fopen((dir.path / "TEMPWV").string().c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  std::fgets(buf, sizeof buf, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "user data");
}

namespace {

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); ++k)
    EXPECT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0)
        << what << " " << k + 1 << ": " << got[k] << " " << want[k];
}

}  // namespace

TEST(AiAbsorption, DenseRowsGiveTheBitsOfTheLinkedRows) {
  // With room for every row to hold all its cells the rows are held densely
  // from the data pass on, or, when not held so, read into dense rows at
  // the absorption; one cell less of room keeps them as linked rows (which
  // then still never spill).  The AI matrix, the scores and the store's
  // count of cells are the same, bit for bit.
  struct Mode {
    const char* name;
    bool dense_rows;
    int64_t short_by;  // cells of room below every row in full
  };
  const Mode modes[] = {{"held densely", true, 0},
                        {"read densely at the absorption", false, 0},
                        {"linked", true, 1}};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    clear_queue();
    const IterationRun plain = run(c);
    ASSERT_EQ(plain.ifault, 0);
    ASSERT_TRUE(plain.dense) << "the pool holds every row in full";
    const int64_t neq = plain.s.neq, nwv = plain.nwv;
    std::vector<IterationRun> runs;
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.name);
      Options opt;
      opt.dense_rows = m.dense_rows;
      opt.store_capacity = neq + 1 + neq * (nwv - 1) + 1 + 2 * nwv - m.short_by;
      runs.push_back(run(c, opt));
      ASSERT_EQ(runs.back().ifault, 0);
      EXPECT_EQ(runs.back().spilled, 0);
      EXPECT_EQ(runs.back().dense, m.dense_rows && m.short_by == 0);
    }
    for (size_t m = 1; m < runs.size(); ++m) {
      SCOPED_TRACE(modes[m].name);
      expect_same_bits(runs[m].ai, runs[0].ai, "ai");
      expect_same_bits(runs[m].score, runs[0].score, "score");
      EXPECT_EQ(runs[m].cells, runs[0].cells);
    }
  }
}

TEST(AiAbsorption, DenseAiBlockFromRowsHeldDenselyIsTheBlockOfTheLinkedRows) {
  // The dense AI block needs linked rows: rows held densely are linked
  // first, and give the block, the AI matrix and the inverse diagonal of
  // rows linked from the start, bit for bit.
  int32_t tried = 0;
  for (const Case& c : cases()) {
    if (to_int(c.num("nwv_has_direct")) != 0 || c.has("diag_eq") || c.has("ntrt")) continue;
    SCOPED_TRACE(c.name);
    ++tried;
    clear_queue();
    Options opt;
    opt.ai_block = true;
    const IterationRun dense = run(c, opt);
    opt.dense_rows = false;
    const IterationRun linked = run(c, opt);
    ASSERT_TRUE(dense.dense);
    ASSERT_EQ(dense.ai_fault, 0);
    ASSERT_EQ(linked.ai_fault, 0);
    ASSERT_EQ(dense.slot3, 1);
    ASSERT_EQ(linked.slot3, 1);
    expect_same_bits(dense.block, linked.block, "block");
    expect_same_bits(dense.ai, linked.ai, "ai");
    expect_same_bits(dense.s.vsoln, linked.s.vsoln, "vsoln");
  }
  EXPECT_GE(tried, 5);
}

TEST(RowStore, OutOfRoomIsTheWorkspaceFaultAndLeavesNoFile) {
  ScratchDir dir;
  const Case& c = named("crossed");
  for (bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spill on" : "spill off");
    Options opt;
    opt.spill = spill;
    opt.dir = dir.path.string();
    opt.L = 10;
    opt.store_capacity = 13 + 1 + 8;  // neq + 1 + too few cells
    IterationRun R = run(c, opt);
    EXPECT_EQ(R.ifault, 6);
    EXPECT_TRUE(dir.files().empty());
  }
}

TEST(RowStore, SpillWithoutScratchDirectoryFailsAsOutOfRoom) {
  const Case& c = named("crossed");
  Options opt;
  opt.spill = true;
  opt.dir = "";
  opt.L = 10;
  opt.store_capacity = 13 + 1 + 8;
  IterationRun R = run(c, opt);
  EXPECT_EQ(R.ifault, 6);
}

TEST(RowStore, AddIntoRowEdgeCases) {
  std::vector<WvCell> cells(40, WvCell{0, 0, 0.0});
  WvStore st;
  st.pool = cells.data();
  st.capacity = 40;
  const int32_t neq = 5, nwv = 3, lowest = 1, trace = 0;
  st.used = st.freehead = neq + 1;
  std::vector<int32_t> eqt(2 * neq, 1);
  WvSpill sp;
  const double wvs[3] = {1.0, 0.0, 3.0};
  // A coefficient below 1e-15 changes nothing, not even the counters.
  k7vwvv_(st, 4, 1e-16, wvs, nwv, lowest, neq, eqt.data(), sp, trace);
  EXPECT_EQ(st.used, neq + 1);
  EXPECT_EQ(st.cell(4).column, 0);
  // (1, 0, 3) x 2 on an empty row: head (1, n, 2), cell n (3, 0, 6).
  k7vwvv_(st, 4, 2.0, wvs, nwv, lowest, neq, eqt.data(), sp, trace);
  EXPECT_EQ(st.cell(4).column, 1);
  EXPECT_EQ(st.cell(4).value, 2.0);
  const int32_t n = st.cell(4).next;
  EXPECT_EQ(n, neq + 2);
  EXPECT_EQ(st.cell(n).column, 3);
  EXPECT_EQ(st.cell(n).value, 6.0);
  EXPECT_EQ(st.cell(n).next, 0);
  // Column 2 goes behind the head, which keeps column 1.
  const double two[3] = {0.0, 5.0, 0.0};
  k7vwvv_(st, 4, 1.0, two, nwv, lowest, neq, eqt.data(), sp, trace);
  EXPECT_EQ(st.cell(4).column, 1);
  EXPECT_EQ(st.cell(st.cell(4).next).column, 2);
  EXPECT_EQ(st.cell(st.cell(st.cell(4).next).next).column, 3);
  // Spill off, capacity 100, used 95, free count 0: NWV 6 fails, NWV 5 not.
  for (int32_t w : {5, 6}) {
    WvStore t;
    t.pool = cells.data();
    t.capacity = 100;
    t.used = 95;
    t.freehead = 6;
    t.freecount = 0;
    k7vwvt_(t, w, lowest, neq, eqt.data(), sp);
    EXPECT_EQ(t.freecount, w == 6 ? -100 : 0);
  }
}

TEST(RowStore, DenseRowsTakeTheAdditionsOfTheLinkedRows) {
  // The same additions into linked rows (k7vwvv_) and into dense rows: each
  // element has the bits of its cell (products at or below 1e-15 and
  // coefficients below it left out, a cell cancelled to 0.0 kept), the
  // rows and cells present are those of the lists and the store counts the
  // same cells; the lists made from the dense rows are the linked rows,
  // cell for cell.
  const int32_t neq = 5, nwv = 4, lowest = 1, trace = 0;
  struct Add {
    int32_t e;
    double coef, w[4];
  };
  const Add adds[] = {
      {3, 1.0, {0.0, 0.0, 7.0, 0.0}},          // a head in the last column but one
      {3, 2.0, {1.0, 0.0, 0.0, 0.0}},          // goes before the head
      {3, 1e-16, {1.0, 1.0, 1.0, 1.0}},        // coefficient too small
      {3, 1.0, {1e-15, -1e-15, 2e-15, 0.0}},   // products too small but one
      {1, 1.0, {1e16, 1.0, 0.0, -3.0}},        // the response row takes cells too
      {1, 1.0, {1.0, -1.0, 0.0, 3.0}},         // cancels to 0.0 and keeps its cell
      {1, -1.0, {1e16, 0.0, 0.0, 0.0}},        // (1e16 + 1) - 1e16 in that order: 0.0
      {5, 0.1, {0.3, 0.7, 1.1, 1.3}},
      {5, 0.3, {0.1, 0.7, 1.3, 1.1}},
      {2, 1.0, {0.0, 0.0, 0.0, 0.0}},          // nothing: row 2 stays empty
      {4, 1e-15, {3.0, 0.5, 0.0, 1e-300}},     // a coefficient of 1e-15 is taken
  };
  std::vector<WvCell> cells(64, WvCell{0, 0, 0.0}), made(64, WvCell{0, 0, 0.0});
  std::vector<int32_t> eqt(2 * neq, 1);
  WvSpill sp;
  auto store = [&](std::vector<WvCell>& pool) {
    WvStore st;
    st.pool = pool.data();
    st.capacity = static_cast<int64_t>(pool.size());
    st.used = st.freehead = neq + 1;
    return st;
  };
  WvStore linked = store(cells), dense = store(made);
  WvDenseRows rows;
  wv_hold_rows_densely(dense, rows, nwv, neq);
  ASSERT_EQ(dense.dense, &rows);
  for (const Add& a : adds) {
    k7vwvv_(linked, a.e, a.coef, a.w, nwv, lowest, neq, eqt.data(), sp, trace);
    rows.add(dense, a.e, a.coef, a.w);
  }
  EXPECT_EQ(dense.used, linked.used);
  EXPECT_EQ(dense.freecount, 0);
  // Every row as its (column, value) cells, the head first.
  using Cells = std::vector<std::pair<int32_t, double>>;
  auto listed = [](const WvStore& st, int32_t e) {
    Cells out;
    if (st.cell(e).column == 0) return out;
    for (int64_t c = e; c > 0; c = st.cell(c).next) out.emplace_back(st.cell(c).column, st.cell(c).value);
    return out;
  };
  for (int32_t e = 1; e <= neq; ++e) {
    SCOPED_TRACE(e);
    const Cells want = listed(linked, e);
    EXPECT_EQ(rows.held[e] != 0, !want.empty());
    std::vector<double> value(nwv, 0.0);
    std::vector<char> has(nwv, 0);
    for (const auto& [column, v] : want) {
      value[column - 1] = v;
      has[column - 1] = 1;
    }
    for (int32_t i = 0; i < nwv; ++i) {
      EXPECT_EQ(std::memcmp(&rows.row(e)[i], &value[i], sizeof(double)), 0) << "column " << i + 1;
      EXPECT_EQ(rows.cells(e)[i], has[i]) << "column " << i + 1;
    }
  }
  EXPECT_EQ(rows.row(1)[0], 0.0);
  EXPECT_EQ(rows.cells(1)[1], 1);
  EXPECT_EQ(rows.row(1)[1], 0.0);
  EXPECT_FALSE(rows.held[2]);
  EXPECT_TRUE(rows.held[4]);
  wv_lists_from_dense(dense, neq);
  EXPECT_EQ(dense.dense, nullptr);
  for (int32_t e = 1; e <= neq; ++e) {
    const Cells got = listed(dense, e), want = listed(linked, e);
    ASSERT_EQ(got.size(), want.size()) << "row " << e;
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].first, want[k].first) << "row " << e;
      EXPECT_EQ(std::memcmp(&got[k].second, &want[k].second, sizeof(double)), 0) << "row " << e;
    }
  }
  // The made cells are those behind the heads, up to the count.
  for (size_t c = neq + 1; c < made.size(); ++c)
    EXPECT_EQ(made[c].column != 0, static_cast<int64_t>(c) < dense.used) << "cell " << c + 1;
}

TEST(RowStore, RowsAreHeldDenselyOnlyWhenTheyCanNeverSpill) {
  // Room for the heads, the free head, nwv - 1 cells behind each head, one
  // more, and the 2 nwv cells kept in hand: held densely; one cell less
  // (or no working variates, or a single equation): linked.
  const int32_t neq = 6, nwv = 3;
  const int64_t full = neq + 1 + int64_t(neq) * (nwv - 1) + 1 + 2 * nwv;
  struct Want {
    int64_t capacity;
    int32_t nwv, neq;
    bool dense;
  };
  for (const Want& t : {Want{full, nwv, neq, true}, Want{full - 1, nwv, neq, false},
                        Want{full + 50, 0, neq, false}, Want{full, nwv, 1, false}}) {
    SCOPED_TRACE(t.capacity);
    std::vector<WvCell> pool(static_cast<size_t>(full + 50), WvCell{0, 0, 0.0});
    WvStore st;
    st.pool = pool.data();
    st.capacity = t.capacity;
    st.used = st.freehead = t.neq + 1;
    WvDenseRows rows;
    wv_hold_rows_densely(st, rows, t.nwv, t.neq);
    EXPECT_EQ(st.dense != nullptr, t.dense);
    EXPECT_EQ(wv_rows_never_spill(st, nwv, neq), t.capacity >= full);
  }
}

TEST(WorkingVariateCells, OrderedInsertOrAdd) {
  std::vector<WvCell> pool(20, WvCell{0, 0, 0.0});
  int32_t used = 5, cursor = 0;
  const int32_t cap = 20, head = 3;
  for (auto [col, v] : std::vector<std::pair<int32_t, double>>{{5, 1.0}, {2, 2.0}, {9, 3.0}, {2, 4.0}})
    k7vwvs_(pool.data(), used, cursor, cap, head, col, v);
  EXPECT_EQ(cursor, 0);
  std::vector<std::pair<int32_t, double>> chain;
  for (int32_t c = head; c != 0; c = pool[c - 1].next) chain.push_back({pool[c - 1].column, pool[c - 1].value});
  EXPECT_EQ(chain, (std::vector<std::pair<int32_t, double>>{{2, 6.0}, {5, 1.0}, {9, 3.0}}));
  // An ascending series with a cursor ends on the cell of the last column.
  int32_t cur = 1;
  used = 5;
  pool.assign(20, WvCell{0, 0, 0.0});
  for (int32_t col : {1, 4, 7}) k7vwvs_(pool.data(), used, cur, cap, 1, col, 1.0);
  EXPECT_EQ(pool[cur - 1].column, 7);
}

TEST(WorkingVariateColumns, NumberingRules) {
  const double dpmv = -1e-37;
  struct Row {
    std::vector<double> gamma;
    int32_t nfact, nsect;
    std::vector<int32_t> tgamma;
    std::vector<int32_t> columns;
    int32_t rg5;  // position that gets constraint 5 (0 none)
  };
  const std::vector<Row> rows = {
      // a reserved position with 0.0 has no column; a later 0.0 keeps one
      {{0.0, 0.5, 0.0, 1.0}, 2, 1, {0, 0, 0, 0}, {0, 1, 2, 3}, 0},
      // the missing-value code never has a column
      {{0.3, dpmv, 1.0}, 1, 1, {0, 0, 0}, {1, 0, 2}, 0},
      // several sections: the first reserved type-0 zero is designated
      {{0.0, 0.0, 2.0, 1.0}, 2, 2, {1, 0, 0, 0}, {0, 1, 2, 3}, 2},
  };
  for (const Row& r : rows) {
    const int32_t ng = static_cast<int32_t>(r.gamma.size());
    const int32_t nrsect[6] = {10, ng, 1, 10, ng, 1};
    std::vector<int32_t> rg(ng, 1), map(2 * ng, -1);
    int32_t nwv = 0;
    k7vwvn_(ng, r.gamma.data(), r.nfact, r.nsect, nrsect, r.tgamma.data(), rg.data(), dpmv,
            map.data(), nwv);
    for (int32_t j = 1; j <= ng; ++j) EXPECT_EQ(map[2 * (j - 1)], r.columns[j - 1]) << j;
    for (int32_t k = 1; k <= nwv; ++k) EXPECT_EQ(map[2 * (map[2 * (k - 1) + 1] - 1)], k);
    for (int32_t j = 1; j <= ng; ++j) EXPECT_EQ(rg[j - 1], j == r.rg5 ? 5 : 1);
  }
}

TEST(WorkingVariateColumns, PoolCapacityBoundary) {
  int32_t ifault = 0;
  int64_t cap = 0;
  const int32_t lenwk = 5100;
  const int64_t edge = 2 * (3 * int64_t(lenwk) + 10200);
  EXPECT_EQ(k7vwvcap_(edge - 2, lenwk, cap, ifault), 1);
  EXPECT_EQ(ifault, 6);
  ifault = 0;
  EXPECT_EQ(k7vwvcap_(edge, lenwk, cap, ifault), 0);
  EXPECT_EQ(cap, 3 * lenwk);
  EXPECT_EQ(ifault, 0);
}

TEST(RandomWorkingVariates, ScaledIdentityListsAndRoom) {
  // Factor 1 fixed (2 levels), factor 2 random (3 levels, gamma at 1),
  // factor 3 random with variance 0.0.
  const int32_t nfact = 3, neq = 1 + 2 + 3 + 2;
  const int32_t nlfact[3] = {2, 3, 2}, tyfact[3] = {0, 1, 2}, submds[3] = {0, 0, 0},
                noeff[3] = {2, 3, 0};
  const double gamma[3] = {2.0, 0.0, 1.0};
  const int32_t wvmap[6] = {1, 1, 0, 3, 2, 0};
  std::vector<double> soln = {0, 1, 1, 0.5, 0.0, -1.0, 7.0, 7.0};
  std::vector<WvCell> pool(64, WvCell{0, 0, 0.0});
  int32_t used = 0, ifault = 0;
  double loglik = 0.0;
  const int32_t struc[16] = {}, lcainv[5] = {}, lstruc = 16, nstruc = 0, submod = 0, zp = 0,
                nwv = 2;
  const double sdet[1] = {0.0};
  const int32_t cap = 64;
  ASSERT_EQ(k7vwvg_(pool.data(), used, cap, wvmap, nwv, nfact, nlfact, submds, submod, gamma,
                    tyfact, soln.data(), neq, struc, lstruc, nstruc, loglik, noeff, sdet, lcainv,
                    WvProductAreas{}, zp, ifault),
            0);
  EXPECT_EQ(pool[3].column, 1);   // equation 4: u = 0.5
  EXPECT_EQ(pool[3].value, 0.25);
  EXPECT_EQ(pool[4].column, 0);   // a solution of 0.0 makes no cell
  EXPECT_EQ(pool[5].value, -0.5);
  EXPECT_EQ(pool[6].column, 0);   // a variance of 0.0: no lists
  EXPECT_NEAR(loglik, 3 * std::log(2.0), 1e-15);
  // Not enough room for the levels: the workspace fault.
  const int32_t small = neq + 2;
  ifault = 0;
  EXPECT_EQ(k7vwvg_(pool.data(), used, small, wvmap, nwv, nfact, nlfact, submds, submod, gamma,
                    tyfact, soln.data(), neq, struc, lstruc, nstruc, loglik, noeff, sdet, lcainv,
                    WvProductAreas{}, zp, ifault),
            1);
  EXPECT_EQ(ifault, 6);
}

TEST(ScoreElements, OutOfKilterSetsAFault) {
  clear_queue();
  // Structure 1 a known matrix of order 3, structure 2 of order 4 and class 0.
  std::vector<int32_t> struc(32, 0);
  struc[0] = 3; struc[2] = -1; struc[3] = 1; struc[14] = 1;
  struc[16] = 4; struc[16 + 2] = 0; struc[16 + 14] = 1;
  const int32_t kclass = -1, mult = 1, n = 3, s = 1, other = 2, first = 1, mode = 1, lstruc = 16,
                nstruc = 2, nainv = 1, debug = 0, unit = 19;
  const int32_t wvmap[2] = {1, 1};
  std::vector<double> score(1, 0.0), x(4, 1.0), ptrace(1, 1.0), rowval(8), P(6, 1.0);
  std::vector<int64_t> lbri(6, 0), strucm(12, 0);
  std::vector<int32_t> rowcol(8), rowscr(8), lcainv(5, 0), llainv(1, 0);
  std::vector<double> ainv(1, 0.0);
  int32_t col = 1, p = 1, ifault = 0;
  const double scale = 1.0;
  EXPECT_EQ(k7vsce_(kclass, mult, n, wvmap, score.data(), s, other, scale, first, lbri.data(),
                    strucm.data(), mode, struc.data(), lstruc, nstruc, x.data(), ptrace.data(),
                    col, p, rowval.data(), P.data(), rowcol.data(), nainv, lcainv.data(),
                    ainv.data(), llainv.data(), rowscr.data(), debug, ifault, unit),
            1);
  EXPECT_NE(ifault, 0) << "the failure reaches the user";
  EXPECT_EQ(score[0], 0.0);
  EXPECT_GE(k7verrlev_(4), 1);
  // col <= 0: nothing, no fault.
  col = 0;
  ifault = 0;
  EXPECT_EQ(k7vsce_(kclass, mult, n, wvmap, score.data(), s, other, scale, first, lbri.data(),
                    strucm.data(), mode, struc.data(), lstruc, nstruc, x.data(), ptrace.data(),
                    col, p, rowval.data(), P.data(), rowcol.data(), nainv, lcainv.data(),
                    ainv.data(), llainv.data(), rowscr.data(), debug, ifault, unit),
            0);
  EXPECT_EQ(ifault, 0);
}

TEST(ScoreElements, DiagonalAndUnstructuredShortcuts) {
  std::vector<int32_t> struc(16, 0);
  struc[0] = 3; struc[14] = 1;
  const int32_t n = 3, s = 1, first = 1, mode = 1, lstruc = 16, nstruc = 1, nainv = 0, debug = 0,
                unit = 19, mult = 10;
  const int32_t wvmap[12] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6};
  std::vector<double> x(1), rowval(8), ainv(1);
  std::vector<int64_t> lbri(36, 0), strucm(6, 0);
  std::vector<int32_t> rowcol(8), rowscr(8), lcainv(5, 0), llainv(1, 0);
  const std::vector<double> ptrace = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const double scale = 1.0;
  {  // class 8 of order 3, multiplicity 10
    std::vector<double> score(6, 0.0), P = {1, 2, 3, 4, 5, 6};
    int32_t col = 1, p = 1, ifault = 0;
    const int32_t kclass = 8;
    k7vsce_(kclass, mult, n, wvmap, score.data(), s, s, scale, first, lbri.data(), strucm.data(),
            mode, struc.data(), lstruc, nstruc, x.data(), ptrace.data(), col, p, rowval.data(),
            P.data(), rowcol.data(), nainv, lcainv.data(), ainv.data(), llainv.data(),
            rowscr.data(), debug, ifault, unit);
    EXPECT_DOUBLE_EQ(score[0], 1 - 5 * 0.1);
    EXPECT_DOUBLE_EQ(score[1], 3 - 5 * 0.2);
    EXPECT_DOUBLE_EQ(score[2], 6 - 5 * 0.3);
  }
  {  // class 9 of order 2: three elements in packed order
    std::vector<double> score(6, 0.0), P = {1, 2, 3};
    int32_t col = 1, p = 1, ifault = 0;
    const int32_t kclass = 9, n2 = 2, m1 = 0;
    k7vsce_(kclass, m1, n2, wvmap, score.data(), s, s, scale, first, lbri.data(), strucm.data(),
            mode, struc.data(), lstruc, nstruc, x.data(), ptrace.data(), col, p, rowval.data(),
            P.data(), rowcol.data(), nainv, lcainv.data(), ainv.data(), llainv.data(),
            rowscr.data(), debug, ifault, unit);
    EXPECT_EQ(score[0], 1.0);
    EXPECT_EQ(score[1], 2.0);
    EXPECT_EQ(score[2], 3.0);
  }
}

// Inverse of a 3 x 3 matrix by cofactors (rows).
static std::vector<double> inverse3(const std::vector<double>& a) {
  auto A = [&](int i, int j) { return a[i * 3 + j]; };
  const double det = A(0, 0) * (A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1)) -
                     A(0, 1) * (A(1, 0) * A(2, 2) - A(1, 2) * A(2, 0)) +
                     A(0, 2) * (A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0));
  std::vector<double> r(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      r[i * 3 + j] = (A(i1, j1) * A(i2, j2) - A(i1, j2) * A(i2, j1)) / det;
    }
  return r;
}

namespace {

// Absorbs rows W'R^-1 WV (two columns per equation, equation 1 first) of an
// absorbed system into the AI matrix; the factor becomes the selected
// inverse.  Returns the fault code.
int32_t absorb_wv_rows(System& s, const std::vector<double>& rows, std::vector<double>& ai) {
  const int32_t nwv = 2, neq = s.neq, neqd = s.neqd;
  std::vector<WvCell> cells(400, WvCell{0, 0, 0.0});
  WvStore st;
  st.pool = cells.data();
  st.capacity = 400;
  st.used = st.freehead = neq + 1;
  WvSpill sp;
  for (int32_t e = 1; e <= neq; ++e)
    k7vwvv_(st, e, 1.0, &rows[2 * (e - 1)], nwv, neqd, neq, s.eqtable.data(), sp, 0);
  ai.assign(3, 0.0);
  std::vector<double> w(std::max(nwv, neq) + 1);
  std::vector<int32_t> flags(neq + 2), struc(16, 0);
  int32_t ifault = 0;
  const int32_t debug = 0, unit = 19, lstruc = 16;
  const int64_t rowhead = s.NCAP - neq;
  k7vwva_(s.ssp(), s.links(), s.NCAP, st, nwv, ai.data(), neqd, s.LSSP, neq, s.eqtable.data(),
          rowhead, w.data(), flags.data(), s.vsoln.data(), s.nfact, s.nlfact.data(),
          struc.data(), lstruc, s.tyfact.data(), nullptr, sp, s.nswap, debug, ifault, unit);
  return ifault;
}

}  // namespace

TEST(AiAbsorption, FollowsDenseExchangesBelowTheLastDenseEquation) {
  // Dense block only (neqd = neq = 4): equation 3 has a zero pivot that an
  // exchange with equation 2 cures, a cycle wholly below neqd.  Equation 4
  // is not coupled to 2 and 3 (coupled cases follow below).
  System s;
  s.nfact = 3;
  s.nlfact = {1, 1, 1};
  s.tyfact = {0, 0, 0};
  ASSERT_TRUE(s.prepare(4, 4, 40000));
  s.table();
  double* A = s.ssp();
  auto set = [&](int i, int j, double v) { A[i * (i - 1) / 2 + j - 1] = v; };
  set(1, 1, 10.0); set(2, 1, 2.0); set(3, 1, 3.0); set(4, 1, 1.0);
  set(2, 2, 4.0); set(3, 2, 1.0); set(3, 3, 0.0);
  set(4, 2, 0.0); set(4, 3, 0.0); set(4, 4, 3.0);
  const std::vector<double> C = {4, 1, 0, 1, 0, 0, 0, 0, 3};
  s.absorb(1);
  ASSERT_EQ(s.ifault, 0);
  ASSERT_EQ(s.nswap, 1);
  ASSERT_EQ(s.eqtable[2 * 1 + 1], 3) << "position 2 holds equation 3";
  // Rows W'R^-1 WV of equations 1..4, NWV = 2.
  const double rows[4][2] = {{5.0, 1.0}, {1.0, 0.5}, {0.0, 2.0}, {1.0, 1.0}};
  std::vector<double> ai;
  ASSERT_EQ(absorb_wv_rows(s, std::vector<double>(&rows[0][0], &rows[0][0] + 8), ai), 0);
  const std::vector<double> Ci = inverse3(C);
  // AI = -R' C^-1 R over equations 2..4.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = 0.0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) want -= rows[a + 1][i] * Ci[a * 3 + b] * rows[b + 1][j];
      EXPECT_NEAR(ai[i * (i + 1) / 2 + j], want, 1e-12) << i << "," << j;
    }
  // The inverse is back in equation order.
  for (int e = 2; e <= 4; ++e) {
    EXPECT_NEAR(s.vsoln[e - 1], Ci[(e - 2) * 4], 1e-12);
    for (int m = 2; m <= e; ++m)
      EXPECT_NEAR(A[e * (e - 1) / 2 + m - 1], Ci[(e - 2) * 3 + (m - 2)], 1e-12) << e << "," << m;
  }
}

TEST(AiAbsorption, FollowsDenseExchangesUnderEliminatedRows) {
  // Zero pivots cured by exchanges whose pair is coupled to dense (and
  // sparse) rows eliminated before the exchange: the AI matrix and the
  // selected inverse still equal dense algebra on the full system.
  const auto all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/dense_exchange_cases.txt");
  ASSERT_FALSE(all.empty());
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    System s = eqtest::exchange_system(c);
    s.absorb(1);
    ASSERT_EQ(s.ifault, 0);
    ASSERT_EQ(s.nswap, static_cast<int32_t>(c.num("nswap")));
    const int32_t nwv = 2, neq = s.neq, neqd = s.neqd, n = neq - 1;
    std::vector<double> rows(2 * static_cast<size_t>(neq));
    for (int32_t e = 1; e <= neq; ++e) {
      rows[2 * (e - 1)] = 0.5 * e - 1.0;
      rows[2 * (e - 1) + 1] = (e % 3) - 0.75;
    }
    std::vector<double> ai;
    ASSERT_EQ(absorb_wv_rows(s, rows, ai), 0);
    const auto& cinv = c["cinv"];  // lower triangle of C^-1 by rows, equations 2..neq
    auto Ci = [&](int a, int b) {  // 0-based over equations 2..neq
      if (a < b) std::swap(a, b);
      return cinv.at(static_cast<size_t>(a * (a + 1) / 2 + b));
    };
    for (int i = 0; i < nwv; ++i)
      for (int j = 0; j <= i; ++j) {
        double want = 0.0;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b)
            want -= rows[2 * (a + 1) + i] * Ci(a, b) * rows[2 * (b + 1) + j];
        EXPECT_NEAR(ai[i * (i + 1) / 2 + j], want, 1e-12) << i << "," << j;
      }
    for (int e = 2; e <= neq; ++e) EXPECT_NEAR(s.vsoln[e - 1], Ci(e - 2, e - 2), 1e-12) << e;
    double* A = s.ssp();
    for (int e = 2; e <= neqd; ++e)
      for (int m = 2; m <= e; ++m)
        EXPECT_NEAR(A[e * (e - 1) / 2 + m - 1], Ci(e - 2, m - 2), 1e-12) << e << "," << m;
  }
}

TEST(ResidualScores, MissingTraitPatternsEqualMinusHalfTraceOfPdV) {
  // Bivariate residual s2 (I x Sigma) with units missing one trait, Sigma
  // unstructured or diagonal: the scores of the random variance, the scale
  // and Sigma's parameters equal -0.5 tr(P dV) of dense algebra in R.
  for (const char* name : {"bivariate", "bivariate_diag"}) {
    SCOPED_TRACE(name);
    clear_queue();
    const Case& c = named(name);
    IterationRun R = run(c);
    ASSERT_EQ(R.ifault, 0);
    EXPECT_EQ(k7verrlev_(2), 0);
    const auto& want = c["mvscore"];
    ASSERT_EQ(R.score.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
      expect_close(R.score[k], want[k], 1e-9, "score " + std::to_string(k + 1));
  }
}

TEST(ResidualScores, MissingTraitPatternsWithAnotherTraitStructureAreAFault) {
  // Only unstructured and diagonal trait matrices are scored with
  // missing-trait patterns; another class does not leave its parameters
  // with a silent zero score.
  clear_queue();
  Options opt;
  opt.trait_class = 13;
  IterationRun R = run(named("bivariate"), opt);
  EXPECT_EQ(R.ifault, 9);
  EXPECT_GE(k7verrlev_(4), 1);
}

TEST(ResidualScores, TraitStructureBeyondTheWorkLengthIsAFault) {
  // The identity-by-structure and multivariate reductions cannot hold the
  // trait structure's t(t+1)/2 elements: the residual scores fail with a
  // fault instead of stopping silently.
  Options opt;
  opt.score_lenwk = 2;
  for (const char* name : {"i_x_diag_residual", "bivariate"}) {
    SCOPED_TRACE(name);
    clear_queue();
    IterationRun R = run(named(name), opt);
    EXPECT_EQ(R.ifault, 9);
    EXPECT_GE(k7verrlev_(4), 1);
  }
}

TEST(RandomScores, ScaledIdentityEdgeCases) {
  // Factors: 1 fixed (2 levels); 2 scaled identity (3 levels, gamma at 1);
  // 3 a grouped continuation of 2 (2 levels); 4 of another submodel (1
  // level); 5 a scaled identity with variance 0.0 (2 levels, gamma at 2);
  // 6 an identity structure without a scale parameter (2 levels).
  const int32_t nfact = 6;
  const int32_t nlfact[6] = {2, 3, 2, 1, 2, 2};
  const int32_t tyfact[6] = {0, 1, -1, 3, 2, 10001};
  const int32_t submds[6] = {0, 0, 0, 2, 0, 0};
  const int32_t submod = 1;
  const double gamma[3] = {2.0, 0.0, 5.0};
  const int32_t wvmap[6] = {1, 1, 2, 2, 3, 3};
  std::vector<double> vsoln(1 + 12, 0.6);  // 5 equations of the group sum to 3.0
  std::vector<double> score(3, 0.0);
  std::vector<int32_t> struc(16, 0);
  struc[0] = 2;  // identity, class 0, no parameter
  clear_queue();
  ScoreContext c;
  c.wvmap = wvmap;
  c.score = score.data();
  c.gamma = gamma;
  c.struc = struc.data();
  c.nstruc = 1;
  int32_t ifault = 0;
  k7vscg_(c, nfact, nlfact, submds, submod, tyfact, vsoln.data(), ifault);
  EXPECT_EQ(ifault, 0);
  EXPECT_DOUBLE_EQ(score[0], -0.5 * (5 - 3.0 / 2.0) / 2.0);
  EXPECT_EQ(score[1], 0.0) << "variance 0.0 adds nothing";
  EXPECT_EQ(score[2], 0.0) << "another submodel is skipped";
  EXPECT_GE(k7verrlev_(2), 1) << "the notice of the identity without a scale";
}

namespace {

// A row store of 64 cells for the rows of equations 1..neq, linked or held
// densely (as a data pass holds them when they can never spill).
struct SmallRowStore {
  std::vector<WvCell> cells = std::vector<WvCell>(64, WvCell{0, 0, 0.0});
  WvStore st;
  WvDenseRows rows;
  WvSpill sp;
  int32_t nwv;
  SmallRowStore(int32_t neq, int32_t nwv_, bool densely) : nwv(nwv_) {
    st.pool = cells.data();
    st.capacity = 64;
    st.used = st.freehead = neq + 1;
    if (densely) wv_hold_rows_densely(st, rows, nwv, neq);
  }
  SmallRowStore(const SmallRowStore&) = delete;
  SmallRowStore& operator=(const SmallRowStore&) = delete;
  // Row e takes coef x w, as k7vwvv_ adds it.
  void add(int32_t e, double coef, const double* w, int32_t lowest, int32_t neq,
           const int32_t* eqt) {
    if (st.dense != nullptr)
      rows.add(st, e, coef, w);
    else
      k7vwvv_(st, e, coef, w, nwv, lowest, neq, eqt, sp, 0);
  }
  // Row e's values.
  std::vector<double> row(int32_t e) {
    if (st.dense != nullptr) return std::vector<double>(rows.row(e), rows.row(e) + nwv);
    std::vector<double> v(nwv, 0.0);
    for (int64_t c = e; c > 0 && st.cell(c).column > 0; c = st.cell(c).next)
      v[st.cell(c).column - 1] += st.cell(c).value;
    return v;
  }
};

}  // namespace

TEST(AiAbsorption, HalfOrderCoefficientListsGoIntoTheirOwnRows) {
  // One direct-product term over equations 2..5 whose structure has a
  // half-order form (word 15 = 2): each equation's coefficient list is
  // added into its own row, on top of what the row held.  The rows linked
  // or held densely give the same bits and count the same cells.
  const int32_t neq = 5, nwv = 3, nfact = 1, submod = 0, lstruc = 16, neqd = 1;
  const int32_t nlfact[1] = {4}, submds[1] = {0}, tyfact[1] = {10001};
  std::vector<int32_t> struc(lstruc, 0), eqt(2 * neq, 1);
  struc[0] = 4;
  struc[14] = 2;
  // Coefficient lists by equation (head at cell e): 2 (1, 0.5) (3, -2.0);
  // 3 none; 4 (2, 1e-16), too small to add; 5 (1, 0.1) (2, 0.2) (3, 0.3).
  std::vector<WvCell> coef(16, WvCell{0, 0, 0.0});
  coef[1] = {1, 7, 0.5};
  coef[6] = {3, 0, -2.0};
  coef[3] = {2, 0, 1e-16};
  coef[4] = {1, 8, 0.1};
  coef[7] = {2, 9, 0.2};
  coef[8] = {3, 0, 0.3};
  std::vector<double> want;
  int64_t want_cells = 0;
  for (const bool densely : {false, true}) {
    SCOPED_TRACE(densely ? "dense" : "linked");
    SmallRowStore s(neq, nwv, densely);
    ASSERT_EQ(s.st.dense, densely ? &s.rows : nullptr);
    WvStore& st = s.st;
    const double before[3] = {0.1, 1.0, 0.0};  // row 5 held this before
    s.add(5, 0.7, before, neqd, neq, eqt.data());
    std::vector<double> w(nwv, 0.0);
    int32_t ifault = 0;
    ASSERT_EQ(k7vwvc_(coef.data(), st, eqt.data(), s.sp, nwv, nfact, nlfact, submds, submod,
                      tyfact, neq, struc.data(), lstruc, w.data(), neqd, 0, ifault, 19),
              0);
    std::vector<double> got;
    for (int32_t e = 2; e <= neq; ++e) {
      const std::vector<double> v = s.row(e);
      got.insert(got.end(), v.begin(), v.end());
    }
    if (!densely) {
      want = got;
      want_cells = st.used;
      EXPECT_EQ(want, (std::vector<double>{0.5, 0.0, -2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                           0.7 * 0.1 + 0.1, 0.7 + 0.2, 0.3}));
    } else {
      expect_same_bits(got, want, "rows 2..5");
      EXPECT_EQ(st.used, want_cells);
    }
  }
}

TEST(AiAbsorption, ZeroPsiTraitRowsGoIntoTheFactorRows) {
  // p = 2 traits, k = 1 factor, psi_1 = 0: lambda_11 x row(trait 1, level j)
  // is added into row(factor 1, level j); trait 2 (psi 0.5) adds nothing.
  const double lambda[4] = {0.0, 0.5, 0.7, 0.9};
  const int32_t neq = 7, nwv = 2, lowest = 1, offset = 1, L = 2, k = 1, p = 2;
  std::vector<int32_t> eqt(2 * neq, 1);
  struct Want {
    int32_t mode, src1, src2, tgt1, tgt2;
  };
  // The rows linked, or held densely; both give the same values and cells.
  for (const Want& t : {Want{1, 2, 3, 6, 7}, Want{2, 2, 5, 4, 7}}) {
    int64_t linked_cells = 0;
    for (const bool densely : {false, true}) {
      SCOPED_TRACE(std::to_string(t.mode) + (densely ? " dense" : " linked"));
      SmallRowStore s(neq, nwv, densely);
      ASSERT_EQ(s.st.dense, densely ? &s.rows : nullptr);
      WvStore& st = s.st;
      auto add = [&](int32_t e, const double* w) { s.add(e, 1.0, w, lowest, neq, eqt.data()); };
      const double a[2] = {1.0, 2.0}, b[2] = {0.0, 3.0}, f[2] = {10.0, 0.0}, other[2] = {4.0, 4.0};
      add(t.src1, a);
      add(t.src2, b);
      add(t.tgt1, f);
      add(t.mode == 1 ? 4 : 3, other);
      ASSERT_EQ(k7vwvb_(st, offset, L, t.mode, k, lambda, p, nwv, lowest, neq, eqt.data(), s.sp),
                0);
      auto row = [&](int32_t e) { return s.row(e); };
      const std::vector<double> t1 = row(t.tgt1), t2 = row(t.tgt2);
      EXPECT_NEAR(t1[0], 10.0 + 0.7 * 1.0, 1e-15);
      EXPECT_NEAR(t1[1], 0.7 * 2.0, 1e-15);
      EXPECT_EQ(t2[0], 0.0);
      EXPECT_NEAR(t2[1], 0.7 * 3.0, 1e-15);
      EXPECT_EQ(row(t.src1), (std::vector<double>{1.0, 2.0})) << "source rows stay";
      if (!densely) linked_cells = st.used;
      else EXPECT_EQ(st.used, linked_cells);
    }
  }
}

namespace {

// An absorbed store for the back-substitution of k7vwve_ with neqd = 1:
// cells 1 ... 20 (column, value), the row starts at row heads 10 + k, the
// equation table of four positions in order.
struct BackSubstitutionStore {
  std::vector<int32_t> links = std::vector<int32_t>(2 * 20, 0);
  std::vector<double> values = std::vector<double>(20, 0.0);
  std::vector<int32_t> eqt = {0, 1, 1, 2, 1, 3, 1, 4};
  void cell(int c, int col, double v) {
    links[2 * (c - 1)] = col;
    values[c - 1] = v;
  }
  void start(int k, int c) { links[2 * (10 + k - 1) + 1] = c; }
  int32_t solve(std::vector<double>& soln, int32_t neq) const {
    const int32_t neqd = 1;
    const int64_t rowhead = 10;
    return k7vwve_(soln.data(), values.data(), links.data(), neqd, neq, rowhead, eqt.data());
  }
};

}  // namespace

TEST(ZeroPsiSolutions, BackSubstitutionAndFactorProducts) {
  // Store: neqd = 1; position 2 an ordinary row (cells 1-2); position 3 a
  // back-substitution row (cells 3-5: mark of column 0 with the starting
  // value 10 at its row start, then coefficient 2 on position 2); row heads
  // at cells 10 + k.
  BackSubstitutionStore st;
  st.cell(1, 2, 0.5); st.cell(2, 1, 3.0);
  st.cell(3, 3, 1.0); st.cell(4, 2, 2.0); st.cell(5, 0, 10.0);
  st.start(1, 0); st.start(2, 2); st.start(3, 5);
  std::vector<double> soln = {0.0, 4.0, 0.0, 0.0};
  clear_queue();
  EXPECT_EQ(st.solve(soln, 3), 0);
  EXPECT_EQ(soln[2], 10.0 - 2.0 * 4.0);
  // neq = neqd: nothing.
  EXPECT_EQ(st.solve(soln, 1), 0);
  // An ordinary row after the first back-substituted position: order error.
  st.cell(6, 4, 1.0);
  st.start(4, 6);
  EXPECT_EQ(st.solve(soln, 4), 1);
  EXPECT_GE(k7verrlev_(4), 1);

  // Lambda f for the zero-psi trait 1 (psi = 0), trait 2 kept (psi 0.5).
  const double A[4] = {0.0, 0.5, 0.7, 0.9};
  std::vector<double> U1 = {1, 2, 3, 4, 5, 6};  // mode 1: 2 rows x 3 columns
  k7vwvf_(A, U1.data(), 1, 1, 0, 2, 2);
  EXPECT_EQ(U1, (std::vector<double>{0.7 * 5, 0.7 * 6, 3, 4, 5, 6}));
  std::vector<double> U2 = {1, 2, 3, 4, 5, 6};  // mode 2: 3 rows x 2 columns
  k7vwvf_(A, U2.data(), 2, 1, 2, 3, 2);
  EXPECT_EQ(U2, (std::vector<double>{0.7 * 3, 2, 3, 0.7 * 6, 5, 6}));
  // Copies of the zero-psi traits' blocks.
  std::vector<double> src = {1, 2, 3, 4, 5, 6}, dst(6, 0.0);
  const double psi[2] = {0.0, 0.5};
  k7vwvo_(dst.data(), src.data(), 1, 2, 3, psi, 2);
  EXPECT_EQ(dst, (std::vector<double>{1, 0, 3, 0, 5, 0}));
}

TEST(ZeroPsiSolutions, ClosedRowsTakeTheirOwnEffects) {
  // neqd = 1; position 2 an ordinary row; positions 3 and 4 closed rows that
  // hold their equations as formed: right-hand side at the row start, the
  // coefficient on position 2, the coupling of 4 with 3 and their diagonals.
  // On entry soln holds the closed equations' effects (Lambda f); each gets
  // right-hand side less the row times every effect.
  BackSubstitutionStore st;
  st.cell(1, 2, 0.5); st.cell(2, 1, 3.0);
  st.cell(3, 3, 1.5); st.cell(4, 2, 2.0); st.cell(5, 0, 10.0);
  st.cell(6, 4, 3.0); st.cell(7, 3, 0.5); st.cell(8, 2, 1.0); st.cell(9, 0, 7.0);
  st.start(1, 0); st.start(2, 2); st.start(3, 5); st.start(4, 9);
  std::vector<double> soln = {0.0, 4.0, 0.6, -0.2};
  clear_queue();
  ASSERT_EQ(st.solve(soln, 4), 0);
  EXPECT_NEAR(soln[2], 10.0 - 2.0 * 4.0 - 1.5 * 0.6 - 0.5 * -0.2, 1e-15);
  EXPECT_NEAR(soln[3], 7.0 - 1.0 * 4.0 - 0.5 * 0.6 - 3.0 * -0.2, 1e-15);
  EXPECT_EQ(soln[1], 4.0);
}

TEST(ScoreAccumulation, RepeatedStructureWeightedByDenseInverseRows) {
  // Equations 1 ... 9 all in the dense block; the term is equations 3 ... 8,
  // a structure of order n = 2 repeated over q = 3 levels (index of the
  // structure fastest): W(a, b) = sum over i, i' of H(i, i') M(e(i, a), e(i', b)).
  const int32_t N = 9, n = 2, q = 3, off = 1;
  std::vector<std::vector<double>> M(N, std::vector<double>(N));
  for (int i = 0; i < N; ++i)
    for (int j = 0; j <= i; ++j) M[i][j] = M[j][i] = i == j ? 3.0 + i : 0.1 * (i + 1) - 0.07 * (j + 2);
  std::vector<double> x;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j <= i; ++j) x.push_back(M[i][j]);
  const std::vector<double> H = {2.0, 0.5, -0.25, 0.5, 1.5, 0.0, -0.25, 0.0, 1.0};
  std::vector<double> acc(21, -1.0), W(3, -1.0);
  ScoreContext c;
  c.x = x.data();
  c.neqd = c.neq = N;
  c.acc = acc.data();
  c.acc_room = 21;  // exactly the packed block of order q n = 6
  int32_t ifault = 0;
  ASSERT_EQ(k7vsch_(c, n, q, off, H.data(), W.data(), ifault), 0);
  EXPECT_EQ(ifault, 0);
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= a; ++b) {
      double want = 0.0;
      for (int i = 1; i <= q; ++i)
        for (int i2 = 1; i2 <= q; ++i2)
          want += H[(i - 1) * q + i2 - 1] * M[off + (i - 1) * n + a][off + (i2 - 1) * n + b];
      EXPECT_NEAR(W[a * (a - 1) / 2 + b - 1], want, 1e-14) << a << "," << b;
    }
  // One level of order 1 with an identity weight is the term's own element.
  ASSERT_EQ(k7vsch_(c, 1, 1, 4, std::vector<double>{1.0}.data(), W.data(), ifault), 0);
  EXPECT_DOUBLE_EQ(W[0], M[5][5]);

  // A block that does not fit the room: the error and fault 3125.
  clear_queue();
  c.acc_room = 20;
  ASSERT_EQ(k7vsch_(c, n, q, off, H.data(), W.data(), ifault), 1);
  EXPECT_EQ(ifault, 3125);
  EXPECT_GE(k7verrlev_(4), 1);
  const std::string text = "G Component too big forming SCORE";
  bool said = false;
  for (int s = 0; s < MessageQueue::kSlots; ++s)
    said = said || (k7vxer_.level[s] != 0 &&
                    std::string(k7vxer_.text[s], text.size()) == text);
  EXPECT_TRUE(said);
  clear_queue();
}

TEST(RowStoreListing, WritesResidentRowsInGroupsOfSixAndSkipsEmptyRowsAndStubs) {
  // Rows 1..4 of a store: row 1 two cells, row 2 empty, row 3 a stub without
  // later cells, row 4 seven cells (two lines); row 5 absorbed (next -1).
  std::vector<WvCell> pool(20, WvCell{0, 0, 0.0});
  WvStore st;
  st.pool = pool.data();
  st.capacity = 20;
  st.cell(1) = WvCell{2, 6, 1.5};
  st.cell(6) = WvCell{5, 0, -2.0};
  st.cell(3) = WvCell{-7, 0, 3.01};
  st.cell(4) = WvCell{1, 7, 1.0};
  for (int32_t c = 7; c <= 12; ++c) st.cell(c) = WvCell{c - 5, c < 12 ? c + 1 : 0, double(c)};
  st.cell(5) = WvCell{3, -1, 9.0};
  test_hooks::reset();
  const int32_t first = 1, last = 5, unit = 6;
  k7vwvd_(st, first, last, unit);
  const std::string want =
      "       1      2   1.50000e+00      5  -2.00000e+00\n"
      "       4      1   1.00000e+00      2   7.00000e+00      3   8.00000e+00"
      "      4   9.00000e+00      5   1.00000e+01      6   1.10000e+01\n"
      "       4      7   1.20000e+01\n"
      "       5      3   9.00000e+00\n";
  EXPECT_EQ(test_hooks::console(), want);
}

TEST(WvDenseRows, RowsTakeTheProductsAboveTheThresholdAndCountTheirCells) {
  // The dense rows' adds against the rule one product at a time: a product
  // above kWvTiny in size is added to its element (a zero's sign and NaN
  // included), nothing when the multiplier is below it; the counting add
  // makes the row's first cell its head and counts each later new cell as
  // used, the absorption's add only marks the row held.
  const double tiny = kWvTiny, nan = std::nan("");
  struct Case {
    const char* name;
    double coef;
    std::vector<double> row, w;
    std::vector<char> has;  // the elements that already have a cell
  };
  const std::vector<Case> cases = {
      {"every product taken by an empty row", 2.0, {1.0, -0.0, 3.5, 0.0}, {0.25, -1.0, 1e-3, 7.0},
       {0, 0, 0, 0}},
      {"every product taken, some cells there", 2.0, {1.0, -0.0, 3.5, 0.0},
       {0.25, -1.0, 1e-3, 7.0}, {0, 1, 0, 1}},
      {"products at and around the threshold", 1.0, {-0.0, 1.0, -0.0, 2.0},
       {tiny, -tiny, std::nextafter(tiny, 1.0), -std::nextafter(tiny, 1.0)}, {0, 0, 0, 0}},
      {"every product passed by", 3.0, {-0.0, 0.0, 5.0, -2.0}, {1e-17, -1e-16, 0.0, -0.0},
       {0, 0, 0, 0}},
      {"multiplier below the threshold", std::nextafter(tiny, 0.0), {1.0, 2.0, 3.0, 4.0},
       {1e30, 1.0, -1.0, 5.0}, {0, 0, 0, 0}},
      {"a NaN product is taken", 1.0, {1.0, -0.0, 2.0, 3.0}, {nan, 1e-20, 0.5, -0.5},
       {1, 0, 0, 0}},
  };
  for (const Case& c : cases)
    for (const char held : {char(0), char(1)}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", row held" : ", row not held"));
      const int32_t nwv = static_cast<int32_t>(c.w.size()), e = 2;
      std::vector<double> row = c.row;
      std::vector<char> has = c.has;
      char ref_held = held;
      int64_t used = 5;
      if (std::fabs(c.coef) >= tiny)
        for (int32_t i = 0; i < nwv; ++i) {
          const double v = c.w[i] * c.coef;
          if (std::fabs(v) <= tiny) continue;
          row[i] += v;
          if (has[i]) continue;
          has[i] = 1;
          if (ref_held) ++used;
          else ref_held = 1;
        }
      WvDenseRows counted, marked;
      ASSERT_TRUE(counted.start(nwv, 3));
      ASSERT_TRUE(marked.start(nwv, 3));
      for (WvDenseRows* r : {&counted, &marked}) {
        std::copy(c.row.begin(), c.row.end(), r->row(e));
        std::copy(c.has.begin(), c.has.end(), r->cells(e));
        r->held[e] = held;
      }
      WvStore st;
      st.used = 5;
      counted.add(st, e, c.coef, c.w.data());
      marked.add_products_marking_held(e, c.coef, c.w.data());
      for (WvDenseRows* r : {&counted, &marked})
        EXPECT_EQ(std::memcmp(r->row(e), row.data(), sizeof(double) * nwv), 0);
      EXPECT_EQ(std::vector<char>(counted.cells(e), counted.cells(e) + nwv), has);
      EXPECT_EQ(counted.held[e], ref_held);
      EXPECT_EQ(st.used, used);
      EXPECT_EQ(marked.held[e], ref_held);
    }
}

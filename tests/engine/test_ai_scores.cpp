// The AI matrix, the selected inverse of the absorbed equations and the REML
// scores on small mixed models, compared with dense linear algebra in R
// (data/ai_scores_cases.R); the row store's spill file; the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "equation_model.h"
#include "equations/equations.h"
#include "services/services.h"

using eqtest::Case;
using eqtest::System;
namespace fs = std::filesystem;

namespace {

const std::vector<Case>& cases() {
  static const std::vector<Case> all =
      eqtest::read_cases(std::string(AIREML_TEST_DATA) + "/ai_scores_cases.txt");
  return all;
}

const Case& named(const std::string& name) {
  for (const Case& c : cases())
    if (c.name == name) return c;
  throw std::runtime_error("no case " + name);
}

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
};

// One iteration's AI part on a case, laid out as the iteration body does.
struct IterationRun {
  System s;
  int32_t nwv = 0, ifault = 0;
  std::vector<int32_t> wvmap;
  std::vector<double> ai, score;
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

IterationRun run(const Case& c, const Options& opt = Options()) {
  IterationRun R;
  R.s = eqtest::system_for(c);
  System& s = R.s;
  EXPECT_EQ(eqtest::form_case(c, s), 0) << c.name;
  s.order(opt.isort);
  s.absorb();
  EXPECT_EQ(s.ifault, 0) << c.name;
  const int32_t neq = s.neq, neqd = s.neqd, N = s.N;
  Design d = design(c);
  std::vector<double> gamma = c["gamma"];
  const int32_t ngamma = static_cast<int32_t>(gamma.size());
  const int32_t nrsect[3] = {N, ngamma, 1};
  std::vector<int32_t> tgamma(ngamma, 0), rgmstr(ngamma, 1);
  R.wvmap.assign(2 * static_cast<size_t>(ngamma), 0);
  const int32_t nsect = 1;
  const double dpmv = -1e-37;
  k7vwvn_(ngamma, gamma.data(), s.nfact, nsect, nrsect, tgamma.data(), rgmstr.data(), dpmv,
          R.wvmap.data(), R.nwv);
  const int32_t nwv = R.nwv;
  const int32_t ycol = R.wvmap[2 * (ngamma - 1)];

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
                      st0.lcainv.data(), zeropsi, R.ifault),
              0);
  }

  // Row store behind the coefficient lists.
  WvStore st;
  st.pool = pool + used;
  st.capacity = opt.store_capacity > 0 ? opt.store_capacity : cap - used;
  for (int64_t k = 1; k <= neq + 1; ++k) st.cell(k) = WvCell{0, 0, 0.0};
  st.used = st.freehead = neq + 1;
  st.freecount = 0;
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
  for (int32_t r = 1; r <= N && R.ifault == 0; ++r) {
    const int64_t position = d.keyd[r - 1] + 1;
    std::fill(wv.begin(), wv.end(), 0.0);
    wv[ycol - 1] = d.yxz[position - 1];
    const double scale = (w.size() == static_cast<size_t>(N) ? w[r - 1] : 1.0) / s2form;
    if (k7vwv1_(wv.data(), d.yxz.data(), d.kyxz.data(), pool, position, nwv, R.ai.data(), st,
                wvs.data(), scale, sp, neqd, neq, s.eqtable.data(), R.ifault) != 0)
      return R;
  }
  std::vector<double> work(std::max(nwv, neq) + 1);
  std::vector<int32_t> flags(neq + 2);
  const int64_t rowhead = s.NCAP - neq;
  const int32_t debug = 0, unit = 19, lstruc = 16;
  std::vector<int32_t> struc0(32, 0);
  k7vwva_(s.ssp(), s.links(), s.NCAP, st, nwv, R.ai.data(), neqd, s.LSSP, neq, s.eqtable.data(),
          rowhead, work.data(), flags.data(), s.vsoln.data(), s.nfact, s.nlfact.data(),
          struc0.data(), lstruc, tyfact.data(), gamma.data(), sp, s.nswap, debug, R.ifault, unit);
  sp.close();
  if (R.ifault != 0) return R;
  const double s2ai = c.num("s2ai");
  for (double& a : R.ai) a *= 0.5 / s2ai;

  // Scores.
  Structures sx = structures(c, N);
  std::vector<double> prodvec(std::max(kLenwk, neq) + 1), rowval(neq + N + 64), gwork(4096),
      valwork(N + 1), xwork(64);
  std::vector<int32_t> rowcol(neq + N + 64), rowscr(neq + N + 64), icur(64);
  R.score.assign(nwv, 0.0);
  ScoreContext ctx;
  ctx.x = s.ssp();
  ctx.cells = s.links();
  ctx.acc = reinterpret_cast<double*>(s.links());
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
  ctx.nstruc = 2;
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
  k7vscg_(ctx, s.nfact, s.nlfact.data(), submds.data(), submod, tyfact.data(), s.vsoln.data(),
          R.ifault);
  if (R.ifault != 0) return R;
  const int32_t nspat = 1, slot9 = 0;
  const int64_t wpos = 0;
  k7vscr_(ctx, d.yxz.data(), d.kyxz.data(), d.keyd.data(), nsect, nrsect, nspat, rgmstr.data(),
          dpmv, valwork.data(), wpos, slot9, xwork.data(), icur.data(), R.ifault);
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
      ASSERT_EQ(R.ifault, 0);
      const auto& want = c["ai"];
      ASSERT_EQ(R.ai.size(), want.size());
      if (to_int(c.num("nwv_has_direct")) != 0) {
        // Only the response column has working variates here.
        expect_close(R.ai.back(), want.back(), 1e-10, "ai of sigma2");
        continue;
      }
      for (size_t k = 0; k < want.size(); ++k)
        expect_close(R.ai[k], want[k], 1e-10, "ai element " + std::to_string(k + 1));
      if (to_int(c.num("ratio")) == 1)
        expect_close(R.ai.back(), 0.5 * c.num("nu"), 1e-10, "nu / 2");
    }
  }
}

TEST(SelectedInverse, DiagonalAndStoredElementsEqualTheInverse) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    IterationRun R = run(c);
    ASSERT_EQ(R.ifault, 0);
    const int32_t neq = R.s.neq;
    const auto& cinv = c["cinv"];
    auto Z = [&](int32_t e, int32_t m) { return cinv[size_t(e - 2) * (neq - 1) + (m - 2)]; };
    int checked = 0;
    for (int32_t e = 2; e <= neq; ++e) {
      expect_close(R.s.vsoln[e - 1], Z(e, e), 1e-10, "vsoln " + std::to_string(e));
      for (int32_t m = 2; m <= e; ++m) {
        const double got = R.stored(e, m);
        if (std::isnan(got)) continue;
        ++checked;
        expect_close(got, Z(e, m), 1e-10, "Z(" + std::to_string(e) + "," + std::to_string(m) + ")");
      }
      if (e > R.s.neqd) {
        const double r1 = R.stored(e, 1);
        if (!std::isnan(r1)) EXPECT_EQ(r1, 0.0) << "response column";
      }
    }
    EXPECT_GE(checked, neq - 1);
  }
}

TEST(Scores, EqualMinusHalfTraceOfPdV) {
  for (const Case& c : cases()) {
    if (to_int(c.num("ratio")) == 1) continue;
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

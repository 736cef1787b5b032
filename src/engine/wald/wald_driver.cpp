// Wald table driver: incremental and conditional F statistics of the dense
// fixed terms, their Kenward-Roger denominator degrees of freedom from
// algebraic or numerical derivatives, and the stratum variance table.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "hooks.h"
#include "services/services.h"
#include "wald/wald.h"

namespace {

std::string term_name(const WaldTerms& t, int32_t pos) {
  if (t.neword == nullptr || pos < 1 || pos > t.nfactp) return "";
  return wald_factor_name_(t, t.neword[pos - 1]);
}

}  // namespace

void k7vaovcalc_(WaldFit& w, int32_t& kenwrd, int32_t& typeiii) {
  const int32_t nfactd = w.nfactd, neqd = w.neqd;
  const int64_t lssp = w.lssp;
  // 1. Nothing to test, or the adjusted ranks were never recorded.
  if (nfactd <= 0 || neqd < 2) return;
  int64_t total = 0;
  for (int32_t k = 0; k < nfactd; ++k) total += std::max(w.noeff[k], 0);
  if (total == 0) return;
  if (w.marker != nullptr && w.marker[0] == -113) return;

  // 2. F-inc, and the dense inverse with the scale and the solutions in
  //    column 1.  The scale is that of F-inc: 1 when the sums of squares are
  //    already on the variance scale (a fixed residual variance, several
  //    sections or traits), so that F-con and F-inc agree.
  k7vfinc_(w.fvaldf, w.yssqu, w.noeff, nfactd, w.nsect, w.ntrt, w.rgmstr, w.locs2, w.sigma2);
  std::vector<double> C(w.dense, w.dense + lssp);
  C.resize(static_cast<std::size_t>(lssp + neqd), 0.0);
  k7vkds_(C.data(), neqd, wald_scale_(w.nsect, w.ntrt, w.rgmstr, w.locs2, w.sigma2), w.soln);

  // 4. F-con and marginality codes.
  const int32_t sdim = w.marker != nullptr ? w.marker[1] : 0;
  int32_t nhandled = 0;
  if (typeiii > 0 && w.marker != nullptr && sdim >= 1) {
    // From here on a positive offset of the conditional tests' work.
    typeiii = static_cast<int32_t>(std::min<int64_t>(4 * (int64_t(w.nfactp) + lssp + 1) + 12, INT32_MAX));
    const int32_t fown = static_cast<int32_t>(std::min<int64_t>(w.fown, w.ownlen));
    k7vfcon_(w.noeff, neqd, neqd, w.terms, w.marker, sdim, lssp, w.dpmv, w.fvaldf, w.aovkcode,
             fown, w.ownlst, C.data(), nhandled, w.warnings);
  }

  // 5. Denominator df.
  if (kenwrd <= 0) return;
  auto give_up = [&](const std::string& why) {
    kenwrd = 0;
    w.warnings.push_back(why);
  };
  // The algebraic blocks ran out of room part way (their slot negated).
  if (kenwrd == 6 && w.kenward_area < 0) {
    give_up("Insufficient workspace to calculate denominator df.");
    return;
  }
  if (w.nwv > 100) {
    give_up("Too many components to calculate denominator df.");
    return;
  }
  // The algebraic blocks of the final iteration: missing when their slot is
  // 0 (never formed, as when the fit ends in its first iteration); a model with a
  // parameter whose derivative the final iteration cannot form algebraically
  // takes the numerical method, and the user is told.
  if (kenwrd == 6) {
    if (w.kenward_area == 0 || w.kenarea == nullptr || w.kenwords < int64_t(w.nwv + 1) * lssp) {
      give_up("The derivative blocks for the denominator df were not formed in the final "
              "iteration; denominator df not calculated.");
      return;
    }
    if (w.kenarea[0] == -2.0) {
      kenwrd = 1;
      w.warnings.push_back("Algebraic derivatives for denominator df not available.");
    }
  }
  const int32_t nwv = w.nwv;
  const int64_t need = int64_t(nwv + 1) * lssp + 2 * int64_t(nfactd);
  if (kenwrd == 1 && (w.kenarea == nullptr || w.kenwords < need)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "Reserved %gMb, approximately %gMb required.",
                  static_cast<double>(w.kenwords) * 8 / 1e6, static_cast<double>(need) * 8 / 1e6);
    give_up(std::string("Increase workspace to calculate denominator degrees of freedom. ") + buf);
    return;
  }

  KenwardInputs in;
  in.neqd = neqd;
  in.nfactd = nfactd;
  in.nedf = w.nedf;
  in.nwv = nwv;
  in.lssp = lssp;
  in.C = C.data();
  in.ai = w.ai;
  in.noeff = w.noeff;
  in.nlfact = w.terms.nlfact;
  for (int32_t k = 1; k <= nfactd; ++k) in.names.push_back(term_name(w.terms, k));
  in.block.assign(static_cast<std::size_t>(nwv), nullptr);
  in.step.assign(static_cast<std::size_t>(nwv), 0.0);
  const double delta = 1.0001 - 1.0;
  // The residual scale: one trait, one section, its parameter at 1.
  if (w.ntrt <= 1 && w.nsect <= 1 && w.locs2 >= 1 && w.gamma[w.locs2 - 1] == 1.0)
    for (int32_t k = 0; k < nwv; ++k)
      if (w.param[static_cast<std::size_t>(k)] == w.locs2) in.residual = k;

  if (kenwrd == 1) {
    // One pass of the iteration body per free parameter, the parameter moved
    // by a relative step, then the base pass; each leaves its factored dense
    // block in the Kenward-Roger area, rebuilt here into its inverse.
    vprt_("%s\n", "Calculating denominator DF");
    std::vector<double> g(w.gamma, w.gamma + w.ngamma);
    for (int32_t k = 1; k <= nwv + 1; ++k) {
      const int64_t off = int64_t(k - 1) * lssp;
      const int32_t pos = static_cast<int32_t>(w.kenadd + off);
      double* block = w.kenarea + off;
      if (k <= nwv) {
        const int32_t p = w.param[static_cast<std::size_t>(k - 1)];
        if (p < 1 || p > w.ngamma || w.rgmstr[p - 1] >= Con::Fixed || w.gamma[p - 1] == 0.0)
          continue;
        if (k - 1 == in.residual) continue;  // its block is the base block
        const double keep = g[static_cast<std::size_t>(p - 1)];
        g[static_cast<std::size_t>(p - 1)] = keep * 1.0001;
        in.step[static_cast<std::size_t>(k - 1)] = delta * keep;
        w.rerun(g.data(), pos);
        g[static_cast<std::size_t>(p - 1)] = keep;
        k7vkrb_(block, C.data(), neqd);
        in.block[static_cast<std::size_t>(k - 1)] = block;
      } else {
        w.rerun(g.data(), pos);
        k7vkrb_(block, C.data(), neqd);
        in.base = block;
      }
    }
    if (in.residual >= 0) in.block[static_cast<std::size_t>(in.residual)] = in.base;
    in.numerical = true;
  } else {
    // The final pass numbers the blocks by working-variate column.
    for (int32_t k = 0; k < nwv; ++k) {
      const int32_t col = static_cast<std::size_t>(k) < w.wvcol.size() ? w.wvcol[static_cast<std::size_t>(k)] : k + 1;
      if (col < 1 || col > nwv + 1) continue;
      const double* b = w.kenarea + int64_t(col - 1) * lssp;
      if (b[0] == 1.0 || k == in.residual) in.block[static_cast<std::size_t>(k)] = b;
    }
  }

  std::vector<double> pairs(2 * static_cast<std::size_t>(nfactd), 0.0);
  std::string why;
  if (!k7vkwd_(in, 2, pairs.data(), w.fvaldf, why)) {
    give_up(why);
    return;
  }
  if (typeiii > 0 && nhandled > 0) {
    in.pattern = w.marker;
    in.s = sdim;
    if (!k7vkwd_(in, 1, pairs.data(), w.fvaldf, why)) {
      give_up(why);
      return;
    }
  }
  // 6. The stratum table, then the pairs where the table reader finds them.
  k7vkst_(w.ai, nwv, w.param.data(), w.gamma, w.sigma2, in.residual, w.nfactp, w.submds,
          w.submod, w.appstvar);
  if (w.kenarea != nullptr && w.kenwords >= 2 * int64_t(nfactd))
    std::copy(pairs.begin(), pairs.end(), w.kenarea);
}

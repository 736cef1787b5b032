// The Wald tests after the fit: the engine's Wald driver (or the incremental
// F ratios alone), then the `aov` table with denominator df and F
// probabilities.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "iteration/iteration.h"
#include "results/results.h"
#include "services/services.h"
#include "setup/setup.h"
#include "wald/wald.h"
#include "workspace_views.h"

namespace tamzel_r {

// The quick path leaves only the incremental F ratios in tmp.fvaldf. The full path gathers
// pointers into the fit's records in one WaldFit and hands it to the driver. Nothing is copied
// back from fvaldf, aovkcode or appstvar, because the driver is given their addresses. aovtbl
// reads the first two afterwards, so it must run after this function.
void wald_tests(FIT& reml, MODEL& inter, FIXED& known, VSTRUCT& struc, OPTIONS& control,
                WORK& tmp, int nfactd, const WaldRerun& rerun) {
  const int nfactp = inter.nfactp;
  const int ntr = inter.keep > 1 ? inter.ntrt : 1;
  int locs2 = struc.nfrstg;
  // With one trait and one section, the scale parameter's position comes from the first section
  // record instead of nfrstg. The size test comes first, so a table shorter than two words is not
  // consulted.
  if (inter.ntrt == 1 && struc.nsect == 1 && struc.nrsect.size() >= 2)
    locs2 = section_word(struc.nrsect.data(), 1, SectionWord::ScaleParam);
  if (control.debug != 0)
    Rprintf("KENWARD: kenwrd %d typeiii %d kenadd %d\n", control.kenwrd, control.typeiii,
            control.kenadd);
  const int nwv = *reml.P_nwv;
  // Room for nwv * (nwv + 3) values, for instance 4 * 7 = 28 when nwv is 4. A negative nwv is
  // raised to 0, since the conversion to an unsigned size would turn it into a huge request.
  tmp.appstvar.assign(static_cast<std::size_t>(std::max(nwv, 0)) * (std::max(nwv, 0) + 3), 0.0);
  // Both paths below pass these tables as bare pointers without a length, so the sizes are checked
  // first. Five dense terms need 20 values in fvaldf and 5 codes in aovkcode.
  if (tmp.fvaldf.size() < static_cast<std::size_t>(4) * nfactd ||
      tmp.aovkcode.size() < static_cast<std::size_t>(nfactd) || nfactd > nfactp)
    throw RInputError("Internal error: the Wald tables do not match the dense terms\n");
  if (control.kenwrd < 1 && control.typeiii < 1) {
    // The incremental F alone, on the same scale as with the Wald driver.
    k7vfinc_(tmp.fvaldf.data(), reml.P_yssqu, reml.P_noeff, nfactd, struc.nsect, ntr,
             struc.rgmstr.data(), locs2 >= 1 && locs2 <= struc.ngamma ? locs2 : 0,
             *reml.P_sigma2);
    return;
  }

  WaldFit w;
  w.neq = inter.neq;
  w.neqd = inter.neqd;
  w.nfactd = nfactd;  // at most nfactp, checked above
  w.nfactp = nfactp;
  w.ngamma = struc.ngamma;
  w.nsect = struc.nsect;
  w.ntrt = ntr;
  w.nedf = *reml.P_nedf;
  w.nwv = nwv;
  // A position outside 1 to ngamma is passed as 0, the same rule as on the short path above.
  w.locs2 = locs2 >= 1 && locs2 <= struc.ngamma ? locs2 : 0;
  w.thrlevels = inter.thrlevels;
  w.submod = inter.submod;
  // Length of a packed triangle: 4 dense equations give 4 * 5 / 2 = 10. The cast comes before the
  // product, which passes the 32-bit range at 70000 equations.
  w.lssp = static_cast<int64_t>(inter.neqd) * (inter.neqd + 1) / 2;
  w.sigma2 = *reml.P_sigma2;
  w.dpmv = tmp.dpmv;
  // lxbase counts from 1 while x is indexed from 0, hence the -1. The map address below needs it
  // twice, because wvmap is itself counted from 1 within this area.
  w.dense = tmp.x.data() + tmp.lxbase - 1;
  w.soln = reml.P_soln;
  w.vsoln = reml.P_vsoln;
  w.yssqu = reml.P_yssqu;
  w.noeff = reml.P_noeff;
  w.ai = reml.P_ai;
  w.gamma = reml.P_prvgam;
  w.rgmstr = struc.rgmstr.data();
  w.submds = inter.P_submds;
  // The parameter and working-variate column of each AI row, from the
  // column map of the final pass.  A scale placeholder at a reserved factor
  // position (several residual sections) has a column there, which the
  // final pass takes out of the AI matrix (option slot 48): the rows from it
  // on belong to the next column.
  {
    const int64_t lxfree = static_cast<int64_t>(tmp.lenx) - tmp.lxbase - 1;
    const IterationPartition part = k7vitp_(lxfree, known.nainv, struc.nstruc, struc.ngamma, inter.neq);
    const ws_int32* map = int32_view(tmp.x.data() + tmp.lxbase - 1 + part.wvmap - 1);
    const int ycol = control.opt(Opt::DroppedParam);
    for (int k = 1; k <= nwv; ++k) {
      // Rows before the dropped column keep their number and later ones move up by one. With ycol
      // = 3 and nwv = 4, rows 1, 2, 3, 4 belong to columns 1, 2, 4, 5.
      const int col = ycol >= 1 && k >= ycol ? k + 1 : k;
      int32_t p = 0;
      // The map holds two words per parameter and the first is compared with the column. If no
      // parameter matches, p stays 0; if several do, the last one wins.
      for (int j = 1; j <= struc.ngamma; ++j)
        if (map[2 * (j - 1)] == col) p = j;
      w.param.push_back(p);
      w.wvcol.push_back(col);
    }
  }
  const TableArea<double> ken = kenward_roger_area(known, control);
  if (ken.p != nullptr) {
    w.kenadd = control.kenadd;
    w.kenarea = ken.p;
    w.kenwords = ken.words;
  }
  if (int32_t* marker = marker_block(known, control)) w.marker = marker;
  w.kenward_area = control.opt(Opt::KenwardArea);
  w.terms.nfactp = nfactp;
  w.terms.nfact = inter.nfact;
  w.terms.neword = inter.P_neword;
  w.terms.nlfact = inter.rlevel.data();
  w.terms.inter = inter.P_inter;
  w.terms.flevel = inter.P_flevel;
  w.terms.nlev = inter.P_nlev;
  w.terms.facnam = tmp.facnam.c_str();
  w.terms.facwidth = _facwdth;
  w.fown = control.fown;
  w.ownlst = control.P_ownlst;
  w.ownlen = static_cast<int64_t>(control.ownlst.size());
  w.fvaldf = tmp.fvaldf.data();
  w.aovkcode = tmp.aovkcode.data();
  w.appstvar = tmp.appstvar.data();
  w.rerun = [&](double* g, int32_t pos) { return rerun(g, pos); };
  // The driver works on local copies that are written back after the call, so aovtbl tests the
  // typeiii left here and not necessarily the one the user asked for.
  int32_t kenwrd = control.kenwrd, typeiii = control.typeiii;
  k7vaovcalc_(w, kenwrd, typeiii);
  control.kenwrd = kenwrd;
  control.typeiii = typeiii;
  for (const std::string& msg : w.warnings) r_warning(msg + "\n");
}

// Terms are visited from last to first, so row 0 belongs to the last qualifying term. A first pass
// counts the rows and a second one fills them, both using the same test.
void aovtbl(VSTRUCT& s, FIXED& known, MODEL& inter, OPTIONS& control, WORK& tmp, FIT& reml) {
  const int nfactp = inter.nfactp;
  // fvaldf holds four values per dense term, so its length gives back nfactd. The first nfactd
  // values are read below as the conditional F and the next nfactd as the incremental F.
  const int nfactd = static_cast<int>(tmp.fvaldf.size() / 4);
  const int64_t cap = static_cast<int64_t>(inter.nfactdsub);
  const double sigma2 = *reml.P_sigma2;
  const double s0 = s.nsect + inter.ntrt != 0 ? sigma2 : 1.0;
  const int nedf = *reml.P_nedf;
  // Terms with a row of the Wald table: dense fixed terms of the submodel
  // that have effects, walked from the last equation back.
  auto writes = [&](int i, int64_t kk) {
    const bool fixed = static_cast<std::size_t>(i) < s.tyfact.size() && s.tyfact[static_cast<std::size_t>(i)] == 0;
    const int sm = inter.P_submds[i];
    const int ne = reml.P_noeff[i];
    return fixed && (sm < 1 || sm == inter.submod) && ne > 0 && inter.neqd >= kk && i < nfactd;
  };
  {
    // kk is the last equation of the term being visited. With levels 1, 3 and 6, neq is 10 and the
    // terms end at 10, 4 and 1 in visiting order; if neqd is 4, only the last two visited are
    // dense.
    int64_t kk = inter.neq, need = 0;
    for (int i = nfactp - 1; i >= 0; --i) {
      const int rl = inter.rlevel[static_cast<std::size_t>(i)];
      if (rl == 0) continue;
      if (writes(i, kk)) ++need;
      kk -= rl;
    }
    if (need > cap)
      throw RInputError(text("tamInter element 'aov': 'nfactdsub' is %lld, but the Wald table has %lld rows "
                             "(the dense fixed terms with effects); 'nfactdsub' must be at least %lld",
                             static_cast<long long>(cap), static_cast<long long>(need),
                             static_cast<long long>(need)));
  }
  int64_t kk = inter.neq, rows = 0;
  bool warned = false;
  for (int i = nfactp - 1; i >= 0; --i) {
    const int rl = inter.rlevel[static_cast<std::size_t>(i)];
    if (rl == 0) continue;
    const bool write = writes(i, kk);
    const int ne = reml.P_noeff[i];
    if (write) {
      if (rows >= cap)
        throw RInputError("The Wald table has more rows than dense terms\n");
      // A probability that is not computed is missing, never 0.
      double a = 1.0, ddf = NA_REAL, P = NA_REAL, fcon = 0.0, M = 0.0;
      int iddf = 0;
      if (const double* pr = kenward_roger_pair(known, control, i)) {
        // The denominator df is capped at the residual df. With nedf = 30 and pr[1] = 12.4, the
        // row shows 12.4 and the probability uses 12. A value of 0.3 is still shown but rounds to
        // 0, so P stays missing.
        const double m = std::min<double>(nedf, pr[1]);
        // The row keeps the df as computed; the probability uses it rounded.
        if (m > 0) {
          a = pr[0];
          iddf = static_cast<int>(std::round(m));
          ddf = m;
        }
      }
      const double finc = a * tmp.fvaldf[static_cast<std::size_t>(nfactd + i)];
      double stat = finc;
      if (control.typeiii >= 1) {
        fcon = NA_REAL;
        const double e = tmp.fvaldf[static_cast<std::size_t>(i)];
        if (control.typeiii < nfactp) {
          r_warning(text("TYPEIII %d < NFACTP %d\n", control.typeiii, nfactp));
          stat = NA_REAL;
        } else if (e > 0) {
          fcon = e * a * sigma2 / s0;
          const int t = inter.P_neword[i];
          if (t < 1 || t > inter.nfact ||
              term_word(inter.P_inter, t, TermWord::Code) != TermCode::Trait)
            M = tmp.aovkcode[static_cast<std::size_t>(i)];
          stat = fcon;
        } else {
          stat = e;
        }
      }
      // P stays missing without a usable denominator df, or when stat was set to NA because
      // typeiii is below nfactp.
      if (iddf > 0 && !std::isnan(stat)) {
        double cdf = 0.0, upper = 0.0;
        int32_t status = 0;
        fprob_(static_cast<double>(ne), static_cast<double>(iddf), stat, cdf, upper, status);
        P = std::isnan(upper) ? NA_REAL : upper;
        if (status == 9 && !warned) {
          r_warning("One or more F probabilities could not be computed.\n");
          warned = true;
        }
      }
      double* row = reml.P_aov + rows * _aov;
      row[0] = inter.P_neword[i];
      row[1] = ne;
      row[2] = ddf;
      row[3] = finc;
      row[4] = fcon;
      row[5] = M;
      row[6] = P;
      ++rows;
    }
    // This also runs for terms without a row, since their equations still have to be stepped over
    // to find where the previous term ends.
    kk -= rl;
  }
}

}  // namespace tamzel_r

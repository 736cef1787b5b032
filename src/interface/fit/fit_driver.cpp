// The fit driver before its iteration loop: workspace, tables, the design
// rows formed once, their columns moved behind the values, the space checks,
// the ranks of the rows and the dense fixed terms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "equations/equations.h"
#include "fit/fit.h"
#include "fit/quadrature_fit_driver.h"
#include "fit/quadrature_layout.h"
#include "iteration/iteration.h"
#include "results/results.h"
#include "services/services.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

void fail_if(const std::string& msg) {
  if (!msg.empty()) throw RInputError(msg);
}

// Table numbers and table positions of the terms that read a table.
void check_table_terms(const MODEL& inter, const WORK& tmp) {
  for (int i = 0; i < inter.nfact; ++i) {
    const int* term = inter.P_inter + _inter * i;
    const int code = term[0];
    const bool table = code == -3 || code == -5 || code == -7 || code == -13 || code == -24 ||
                       code == -33 || code == -35 || code == -34;
    if (!table) continue;
    const int t = term[1];
    if (t < 1 || t > tmp.ncspln)
      throw RInputError("Term " + inter.factor_names[static_cast<std::size_t>(i)] +
                        " refers to table " + std::to_string(t) + ", which does not exist\n");
  }
}

// The design rows and rule of Gauss-Hermite quadrature (grouping factor
// quadgf of ghq): the rows that share the template row behind the design,
// then the quadrature design values of the first actrow rows and the nodes
// and weights of the rule.  `limit` bounds the design values, `rowcap` the
// row starts.
void quadSpace(QUADRATURE& ghq, WORK& tmp, MODEL& inter, OPTIONS& control, long long limit,
               long long rowcap) {
  if (inter.nfactp < 1 || inter.P_neword[0] < 1 || inter.P_neword[0] > inter.nfact)
    throw RInputError("Unable to perform quadrature\n");
  const int first = inter.P_flevel[inter.P_neword[0] - 1];
  const std::int64_t levels = inter.P_flevel[ghq.quadgf - 1];
  const int actrow = ghq.actrow;
  int lyxz = tmp.lyxz, nrow_yxz = tmp.nrow_yxz;
  fail_if(quadrature_rows(ghq, first, inter.ntrt, inter.neq, levels, tmp.x.data(), tmp.P_ldta,
                          tmp.P_kdta + tmp.key, rowcap, tmp.kyxz, limit, lyxz, nrow_yxz));
  tmp.lyxz = lyxz;
  tmp.nrow_yxz = nrow_yxz;
  int32_t ifail = 0;
  double* x = tmp.x.data();
  quiniw_(ghq.zcol, actrow, x + ghq.zval - 1, x + tmp.kyxz, tmp.P_ldta + tmp.kyxz,
          tmp.P_kdta + tmp.key, x + ghq.zqa - 1, x + ghq.zqw - 1, ghq.nqp, ghq.qpoint, ifail);
  if (ifail != 0) throw RInputError("Error setting up quadrature points\n");
  if (control.debug != 0)
    Rprintf("Quadrature zqa %d zqw %d zval %d: %g %g %g %g\n", ghq.zqa, ghq.zqw, ghq.zval,
            x[ghq.zval - 1], x[ghq.zval], x[ghq.zval + 1], x[ghq.zval + 2]);
}

// What a faulted design row was: the record, the term and the node being
// coded (iwork(19..22) of the design routine), and either the data column
// the node asked for beyond the model frame or the form of the node that no
// term code takes.
std::string faulted_design_detail(const MODEL& inter, const std::vector<int32_t>& iwork) {
  const int r = iwork[18], f = iwork[19], a = iwork[20], col = iwork[21];
  auto name = [&](int k) {
    return k >= 1 && k <= inter.nfact ? inter.factor_names[static_cast<std::size_t>(k - 1)]
                                      : std::string("?");
  };
  if (r < 1 || f < 1 || f > inter.nfact) return std::string();
  std::string where = text("data record %d, term %s (model factor %d)", r, name(f).c_str(), f);
  if (a >= 1 && a <= inter.nfact && a != f)
    where += text(" at its component %s (model factor %d)", name(a).c_str(), a);
  if (a < 1 || a > inter.nfact) return where;
  const int* w = inter.P_inter + _inter * (a - 1);
  const int nl = inter.P_nlev[a - 1], L = inter.P_flevel[a - 1];
  if (col != 0)
    return where + text(": it reads data column %d, but the model frame has %d columns (word 3 of "
                        "its 'inter' record is %d, its 'nlev' %d, its 'flev' %d)",
                        col, inter.lbin, w[2], nl, L);
  return where + text(": its code %d has no form for 'nlev' %d with 'flev' %d (a factor has 'nlev' 1, "
                      "covariates one data column per level, factors one data column each with "
                      "'flev'/'nlev' levels)",
                      w[0], nl, L);
}

// What the steps of the driver share: the fit's records, the quadrature
// records, the design routine's work vector and text, the sizes of the
// design (Y rows, Yk with those quadrature adds, the bound of the design
// values) and the dense fixed terms.
struct DriverState {
  DriverState(FIT& reml_, DATA& rdata_, MODEL& inter_, FIXED& known_, VSTRUCT& struc_,
              OPTIONS& control_, PREDICT& xtab_, WORK& tmp_)
      : reml(reml_), rdata(rdata_), inter(inter_), known(known_), struc(struc_),
        control(control_), xtab(xtab_), tmp(tmp_) {
    std::fill(errtxt, errtxt + _errtxt, ' ');
  }
  DriverState(const DriverState&) = delete;
  DriverState& operator=(const DriverState&) = delete;

  FIT& reml;
  DATA& rdata;
  MODEL& inter;
  FIXED& known;
  VSTRUCT& struc;
  OPTIONS& control;
  PREDICT& xtab;
  WORK& tmp;
  QUADRATURE ghq;
  IMPUTATION crb;
  std::vector<int32_t> iwork = std::vector<int32_t>(_iwork, 0);
  char errtxt[_errtxt];
  int qterm = -1;      // the quadrature term, -1 without quadrature
  long long Y = 0;     // design rows (records x traits)
  long long Yk = 0;    // and those quadrature adds
  long long lenx = 0;  // the workspace in words
  long long limit = 0; // the design values stay below it
  int32_t mrow = 0;    // records
  int nfactd = 1;      // dense fixed terms
};

// Before the design rows, what is known of the need: the tables, the row
// starts and ranks, and the design check's three words a position.
std::string early_need(const DriverState& s, long long words) {
  return with_advice(design_space_check(words, s.tmp.lenx), s.tmp.lenx, 6 * words,
                     text("the tables and the row starts alone take %lld words", words));
}

// What a fit of the design rows needs, from the first `done` rows formed
// (columns still beside the values) stretched to all Y rows whose design
// ends at `end`.
std::int64_t design_need(const DriverState& s, long long done, long long end, bool complete = false) {
  const WORK& tmp = s.tmp;
  const long long Y = s.Y;
  const long long rows = std::min<long long>(std::max(done, 1LL), tmp.nrow_yxz);
  const long long formed = static_cast<long long>(tmp.lyxz) - tmp.kyxz;
  const ws_int32* cols = tmp.P_ldta + tmp.kyxz;
  const std::int64_t base = engine_area_start(end - tmp.kyxz, tmp.kyxz);
  const std::int64_t eq = equations_words(
      s.inter, base, tmp.P_kdta + tmp.key, rows, formed,
      [&](std::int64_t p) { return static_cast<std::int64_t>(cols[p]); },
      complete || rows < 1 ? 1.0 : static_cast<double>(Y) / static_cast<double>(rows));
  return std::max<std::int64_t>(eq, 6 * end);
}

// Why the workspace is short, after `done` of the Y design rows.
std::string design_why(const DriverState& s, long long done) {
  const long long Y = s.Y;
  return done < Y ? text("%lld of the %lld design rows filled it, and the rows and the equations "
                         "of this model need at least the size below (the fill of their ordering may "
                         "need more)",
                         done, Y)
                  : text("the %lld design rows and the equations of this model need at least the size "
                         "below (the fill of their ordering may need more)", Y);
}

// Steps 2, 3: the workspace, the debug options and the quadrature request.
void workspace_step(DriverState& s) {
  DATA& rdata = s.rdata;
  MODEL& inter = s.inter;
  VSTRUCT& struc = s.struc;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  if (control.trace != 0) notice("Tamzel 4.1.0 %s", stime().c_str());

  // 2. The workspace.
  wrkSpace(tmp, inter, struc, control, rdata);
  if (control.debug == 1) {
    control.opt(Opt::Debug) = 1;
    control.opt(Opt::Diagnostics) = control.debug;
    control.opt(Opt::TraceUnit) = tmp.dvmdlu;
  }
  if (control.debug != 0) {
    print_work(tmp);
    chkNeq(inter, struc);
  }
  // 3. No grouping factor: the quadrature layout stays off.  Adaptive
  // quadrature over one random intercept (aiOptions key `ghq`) follows the
  // loop; its request is checked here.
  initUnused(s.ghq, s.crb);
  s.qterm = quadrature_term(inter, struc, control);
  etime(1);
  s.Y = static_cast<long long>(inter.nrow) * inter.ntrt;
  s.lenx = static_cast<long long>(tmp.lenx);
}

// Step 4: row starts and ranks of the design rows, and of the rows that
// quadrature adds.
void row_starts(DriverState& s) {
  MODEL& inter = s.inter;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  std::int64_t qrows = 0;
  fail_if(quadrature_request(s.ghq, inter.nfact, inter.P_flevel, qrows));
  s.Yk = s.Y + qrows;
  const long long Yk = s.Yk, lenx = s.lenx;
  const long long key = 2 * (static_cast<long long>(tmp.kyxz) + Yk);
  const long long keyn = key + Yk;
  const long long after = (keyn + Yk) / 2 + 1;
  if (keyn + Yk > lenx || after >= lenx / 2) fail_if(early_need(s, after + Yk));
  tmp.key = static_cast<int>(key);
  tmp.keyn = static_cast<int>(keyn);
  tmp.kyxz = static_cast<int>(after);
  if (control.debug != 0) Rprintf("Calling t4sum\n");
}

// Step 5: spline-type and external covariate tables, and the response
// term of every trait.
void covariate_tables(DriverState& s) {
  DATA& rdata = s.rdata;
  MODEL& inter = s.inter;
  FIXED& known = s.known;
  VSTRUCT& struc = s.struc;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  t4dsum(known, rdata, inter, control, tmp);
  if (control.debug == 2) {
    print_model(inter);
    Rprintf("Done t4sum\n");
  }
  check_table_terms(inter, tmp);
  checkTermOrders(struc, inter);

  // Every trait needs its response term; traits beyond those the response
  // terms list share the last of them.
  if (tmp.kplusf.empty() || tmp.kplusn.empty())
    throw RInputError("The model has no response term: model frame attribute 'traits' element 'lhs' names "
                      "none of the model terms\n");
  while (static_cast<int>(tmp.kplusf.size()) < inter.ntrt) tmp.kplusf.push_back(tmp.kplusf.back());
  while (static_cast<int>(tmp.kplusn.size()) < inter.ntrt) tmp.kplusn.push_back(tmp.kplusn.back());
}

// Steps 6, 7: the quadrature areas between the ranks and the design values,
// and where the design values start and end.
void design_layout(DriverState& s) {
  DATA& rdata = s.rdata;
  MODEL& inter = s.inter;
  FIXED& known = s.known;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  if (s.ghq.quadgf > 0) {
    std::int64_t k = tmp.kyxz;
    int slot11 = 0;
    fail_if(quadrature_layout(s.ghq, inter.P_flevel[s.ghq.quadgf - 1], inter.nrow, inter.ntrt, k,
                              tmp.lenx, slot11));
    control.opt(Opt::QuadratureBlock) = slot11;
    tmp.kyxz = static_cast<int>(k);
  }
  s.mrow = rdata.nrow();
  tmp.lyxz = tmp.kyxz;
  tmp.nrow_yxz = 0;
  tmp.kdbase = tmp.lenx - 1;
  // Design values stay below the column of the first design position, so
  // that values and columns never share a word.
  s.limit = (s.lenx + tmp.kyxz) / 2;
  if (tmp.kyxz >= s.limit) fail_if(early_need(s, tmp.kyxz + s.Y));

  if (control.debug == 1) {
    print_t4dsgn(tmp, inter, control, known, s.ghq);
    Rprintf(">>>>Calling t4dsgn %s", stime().c_str());
  }
}

// A fault of the design routine as an R error: the workspace short, a
// missing value in a term, or the fault's own text.
[[noreturn]] void design_fault(DriverState& s, int32_t ifault) {
  MODEL& inter = s.inter;
  WORK& tmp = s.tmp;
  std::string text(s.errtxt, 60);
  const auto e = text.find_last_not_of(' ');
  text = e == std::string::npos ? std::string() : text.substr(0, e + 1);
  if (text == "Out of memory: forming design") {
    // Suggest a size from the rows formed so far.
    const long long done = std::max(tmp.nrow_yxz, 1);
    const long long Y = s.Y;
    const long long need = tmp.kyxz + (static_cast<long long>(tmp.lyxz) - tmp.kyxz + 1) * Y / done + Y;
    const long long at = std::max(need, s.lenx / 3 + 1);
    fail_if(with_advice(design_space_check(at, tmp.lenx), tmp.lenx, design_need(s, done, at),
                        design_why(s, done)));
  }
  if (text == "Missing values in design variables/factors") {
    // The design routine leaves the first missing value in iwork(16..18):
    // its record, its record column and the term that reads it.
    const int r = s.iwork[15], c = s.iwork[16], f = s.iwork[17];
    auto name_of = [](const std::vector<std::string>& names, int k) {
      return k >= 1 && static_cast<std::size_t>(k) <= names.size()
                 ? names[static_cast<std::size_t>(k - 1)]
                 : std::string("?");
    };
    throw RInputError(tamzel_r::text(
        "Data record %d has a missing value (column %d, %s) in model term %s; covariates and "
        "factors of model terms must not be missing (%s: %d in all)\n",
        r, c, name_of(inter.data_names, c).c_str(), name_of(inter.factor_names, f).c_str(),
        text.c_str(), ifault));
  }
  if (text == "Faulted forming design matrix") {
    const std::string detail = faulted_design_detail(inter, s.iwork);
    if (!detail.empty()) text += " (" + detail + ")";
  }
  if (text.empty()) text = "Design rows could not be formed (fault " + std::to_string(ifault) + ")";
  throw RInputError(text + "\n");
}

// Step 8: the design rows.
void design_rows(DriverState& s) {
  MODEL& inter = s.inter;
  FIXED& known = s.known;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  int32_t ifault = 0;
  const int32_t kdbase = static_cast<int32_t>(s.limit), lenx32 = static_cast<int32_t>(s.lenx);
  int32_t lbin = inter.lbin, nfactp = inter.nfactp, mvmeth = inter.mvmeth,
          mvinclude = inter.mvinclude, nycol = inter.nycol, key32 = tmp.key, kyxz = tmp.kyxz;
  int32_t actrow = s.ghq.actrow, mkrdta = tmp.mkrdta, submod = inter.submod, nfact = inter.nfact;
  int32_t ntrt = inter.ntrt, debug = control.debug, dvmdlu = tmp.dvmdlu;
  double* wts = record_weights_area(known);
  aidsgn_(tmp.P_ldta, tmp.P_kdta, s.mrow, lbin, nfactp, tmp.kplusf.data(), tmp.kplusn.data(),
          tmp.kuni.data(), mvmeth, mvinclude, nycol, key32, s.iwork.data(), tmp.nrow_yxz, tmp.lyxz,
          kyxz, tmp.kwt, tmp.kwtcol, tmp.ncol, tmp.ncol2, actrow, mkrdta, inter.P_neword, kdbase,
          known.nan, inter.P_submds, submod, tmp.kzbkey.data(), ifault, lenx32, tmp.dvec.data(),
          tmp.x.data(), tmp.dpmv, wts, nfact, inter.plusnn.data(), ntrt, inter.P_nlev,
          inter.P_flevel, inter.P_inter, inter.P_faconst, tmp.facnam.c_str(), s.errtxt, debug,
          dvmdlu, inter.P_inter, _facwdth, _errtxt);
  if (ifault != 0) design_fault(s, ifault);
}

// Steps 9, 10: the design rows for the result, the rows of quadrature.
void design_result(DriverState& s) {
  MODEL& inter = s.inter;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  if (control.yxz != 0) tmp.design = save_yxz(tmp, inter);
  if (control.debug == 1) Rprintf(">>>>Design matrix formed %s", stime().c_str());
  if (control.debug == 2) {
    Rprintf("Done t4dsgn\n");
    print_yxz(tmp, inter);
  }

  s.ghq.actrow = tmp.nrow_yxz;
  if (s.ghq.quadgf > 0) {
    quadSpace(s.ghq, tmp, inter, control, s.limit, s.Yk);
    // The quadrature step cannot yet turn the posterior point weights into
    // working variates, nor update the group effect's covariance.
    throw RInputError("Gauss-Hermite quadrature of a generalized mixed model is not built in this version.\n");
  }
}

// Step 11: the columns of the design moved behind its values.
void columns_behind_values(DriverState& s) {
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  const long long lyxz = tmp.lyxz;
  if (!design_space_check(lyxz, tmp.lenx).empty())
    fail_if(with_advice(design_space_check(lyxz, tmp.lenx), tmp.lenx,
                        design_need(s, tmp.nrow_yxz, lyxz, true), design_why(s, s.Y)));
  tmp.P_ldta[lyxz] = 0;
  tmp.kfbase = static_cast<std::uint64_t>(2 * lyxz);
  for (long long i = 0; i <= lyxz - tmp.kyxz; ++i)
    tmp.P_kdta[2 * lyxz + i] = tmp.P_ldta[tmp.kyxz + i];
  tmp.lyxz = static_cast<int>(lyxz - tmp.kyxz);
  tmp.lxbase = static_cast<int>(engine_area_start(tmp.lyxz, tmp.kyxz));
  if (control.debug != 0)
    Rprintf("kyxz %d lyxz %d kfbase %d kdbase %d lxbase %d\n", tmp.kyxz, tmp.lyxz,
            static_cast<int>(tmp.kfbase), static_cast<int>(tmp.kdbase), tmp.lxbase);
}

// Steps 12 to 17: room for the equations, traits and records as the engine
// sees them, the ranks of the design rows by their starts.
void equations_and_records(DriverState& s) {
  FIT& reml = s.reml;
  MODEL& inter = s.inter;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  // 12, 13. The equations must fit.
  *reml.P_loglik = -1.2e13;
  tmp.lssp = static_cast<int>(static_cast<long long>(inter.neqd) * (inter.neqd + 1) / 2);
  const std::string no_room = equation_space_check(
      inter.neq, inter.lbin, tmp.lxbase, static_cast<std::int64_t>(inter.neqd) * (inter.neqd + 1) / 2,
      tmp.kdbase);
  if (!no_room.empty())
    fail_if(with_advice(no_room, tmp.lenx, fit_words_estimate(inter, tmp),
                        text("the design rows take %d words and the %d equations need more",
                             tmp.lxbase, inter.neq)));

  // A model none of whose records has a response has nothing to fit.
  {
    const double* y = tmp.x.data() + tmp.kyxz;
    const int32_t* keyd = tmp.P_kdta + tmp.key;
    bool any = false;
    for (long long r = 0; r < tmp.nrow_yxz && !any; ++r) any = y[keyd[r]] != tmp.dpmv;
    if (!any && tmp.nrow_yxz > 0)
      throw RInputError("Every response of the model is missing (NA): there is no record to fit.\n");
  }

  // 14, 15. Traits and records as the engine sees them.
  if (inter.distbn <= 1) *reml.P_deviance = 0.0;
  *reml.P_ifault = 1;
  int ntr = 1, mrw = s.mrow;
  if (inter.keep > 1) {
    ntr = inter.ntrt;
    mrw = tmp.nrow_yxz / inter.ntrt;
  }
  if (control.debug != 0)
    Rprintf("mrw %d ntr %d keep %d ntrt %d yxz %d\n", mrw, ntr, inter.keep, inter.ntrt, tmp.nrow_yxz);
  if (tmp.nrow_yxz != inter.ntrt * mrw && inter.keep > 1)
    throw RInputError(text("Internal error: Trait/record count mismatch %lld %lld\n",
                             static_cast<long long>(inter.ntrt) * mrw, tmp.nrow_yxz));

  // 17. Ranks of the design rows by their starts.
  {
    const int32_t n = tmp.keyn - tmp.key;
    keynkey_(tmp.P_kdta + tmp.key, tmp.P_kdta + tmp.keyn, n);
  }
}

// Steps 18, 19: the dense fixed terms, against those tamInter gives.
void dense_fixed_terms(DriverState& s) {
  FIT& reml = s.reml;
  MODEL& inter = s.inter;
  OPTIONS& control = s.control;
  WORK& tmp = s.tmp;
  // 18, 19. Dense fixed terms.
  *reml.P_converge = 0;
  control.opt(Opt::FinalPass) = 0;
  int& nfactd = s.nfactd;
  nfactd = 1;
  const auto& rl = inter.rlevel;
  if (!rl.empty() && rl[0] < inter.neqd - 1) {
    long long sum = rl[0];
    int k = 2;
    for (; k < inter.nfactp; ++k) {
      sum += rl[static_cast<std::size_t>(k - 1)];
      if (sum >= inter.neqd - 1) break;
    }
    nfactd = std::max(std::min(k, std::max(inter.nfactp, 2)), 2);
  }
  const int expected = inter.nfactd + (inter.gdense.empty() ? 0 : inter.gdense[0]);
  if (nfactd != expected)
    throw RInputError(text("tamInter element 'aov': 'nfactd' is %d, but the terms whose equations lie within "
                           "the first 'neqd' (%d) equations number %d%s; 'nfactd' must be %d (nfactd = %d != "
                           "inter.nfactd = %d)\n",
                           inter.nfactd, inter.neqd, nfactd,
                           inter.gdense.empty() || inter.gdense[0] == 0 ? "" : " with the dense groups",
                           nfactd - (inter.gdense.empty() ? 0 : inter.gdense[0]), nfactd, expected));
  tmp.aovkcode.assign(static_cast<std::size_t>(nfactd), 0);
  tmp.fvaldf.assign(static_cast<std::size_t>(_fvaldf) * nfactd, 0.0);
  if (control.aodev != 0) control.aodev = nfactd;
}

// Steps 21, 22: the prediction design and the last settings before the
// loop.
void before_loop(DriverState& s) {
  FIT& reml = s.reml;
  MODEL& inter = s.inter;
  VSTRUCT& struc = s.struc;
  OPTIONS& control = s.control;
  PREDICT& xtab = s.xtab;
  WORK& tmp = s.tmp;
  // 21. The prediction design.
  if (xtab.npred > 0) {
    prdSpace(xtab, inter, control);
    if (control.debug != 0) Rprintf("PREDICT DESIGN\n");
    prediction_design(xtab, inter, struc, control, tmp);
  }

  // 22. Last settings before the loop.
  if (control.ailoadings >= control.maxit)
    control.opt(Opt::Loadings) = static_cast<int>(0.75 * control.maxit);
  control.opt(Opt::LoadingsDamping) = control.aipenalty != 0 ? control.aipenalty : 1;
  control.kenadj = 0;
  control.opt(Opt::DenseAi) = 0;
  if (!engine_space_check(tmp.lenx, tmp.lxbase, inter.neq).empty())
    fail_if(with_advice(engine_space_check(tmp.lenx, tmp.lxbase, inter.neq), tmp.lenx,
                        fit_words_estimate(inter, tmp),
                        text("the design rows take %d words and the %d equations need more",
                             tmp.lxbase, inter.neq)));
  if (control.glmminloop < 1) {
    control.glmminloop = 1;
    tmp.iloop = 4;
  } else {
    tmp.iloop = 2 * control.glmminloop + 2;
  }
  *reml.P_loglik = -1e62;
  control.opt(Opt::XfaControl) = 0;
}

}  // namespace

// Reads: the records of the set-up (model terms, known matrices, variance
// structures, options, prediction request) and the model frame.  Writes:
// the workspace and its design rows, tables and ranks (tmp), the option
// slots of the fit, the prediction design, and through the loop every
// result the fit fills.  Faults: R errors for a workspace too small (with
// the size to set), a design that cannot be formed, counts that disagree
// with tamInter, and a fit that ends with numbers that are not finite.
void AIwork(FIT& reml, DATA& rdata, MODEL& inter, FIXED& known, VSTRUCT& struc, OPTIONS& control,
            PREDICT& xtab, WORK& tmp) {
  DriverState s(reml, rdata, inter, known, struc, control, xtab, tmp);
  workspace_step(s);
  row_starts(s);
  covariate_tables(s);
  design_layout(s);
  design_rows(s);
  design_result(s);
  columns_behind_values(s);
  equations_and_records(s);
  dense_fixed_terms(s);
  before_loop(s);
  // The iteration loop and the work after it.
  quadrature_begin(s.qterm, control, xtab);
  fit_loop(reml, rdata, inter, known, struc, control, xtab, tmp, s.nfactd);
  // Whatever the path out of the loop, a fit is returned only with finite numbers.
  if (!std::isfinite(*reml.P_loglik) || !std::isfinite(*reml.P_sigma2))
    throw RInputError("The fit ended with a log-likelihood or residual variance that is not finite");
}

}  // namespace tamzel_r

// The prediction request of a fit: reading and checking `aiPredict`, the
// prediction components of the result list, the layout of the prediction
// workspace and the report of the design step's fault codes.
//
// The request vectors are copied: the fit records statuses, current levels
// and generated weights in them, and a caller's R objects must come out of a
// fit as they went in (a refit with the same request then starts afresh).
// Every position the request holds is checked against the vector it points
// into before the fit uses it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "boundary/boundary.h"
#include "equations/equations.h"
#include "predict/predict.h"
#include "results/results.h"
#include "workspace_views.h"

namespace tamzel_r {

namespace {

constexpr int _nptabl = kStmtSlots;   // integers per statement in nptabl
constexpr int _npfact = kPfactSlots;  // integers per factor record in npfact
constexpr double _unset = 1e37;

// Refusal of a request with the reason.
[[noreturn]] void bad_request(const std::string& why) {
  throw RInputError("aiPredict: " + why);
}

// A scalar element of the request, as an integer.
int request_int(SEXP aiPredict, const char* name) {
  return first_int(need_elem(aiPredict, name, "aiPredict"), std::string("aiPredict$") + name);
}

// Checks that positions first .. first + n - 1 (1-based) lie in a vector of
// `len` values; `what` describes the positions for the error text.
void need_range(long long first, long long n, std::size_t len, const std::string& vec,
                const std::string& what) {
  if (n <= 0) return;
  const long long last = first + n - 1;
  if (first < 1 || last > static_cast<long long>(len))
    bad_request(what + " refers to positions " + std::to_string(first) + " to " +
                std::to_string(last) + " of " + vec + ", which has " + std::to_string(len) +
                " values");
}

// 1-based read of an integer request vector.
struct IntView {
  const std::vector<int>& v;
  int operator()(long long i) const { return v[static_cast<std::size_t>(i - 1)]; }
};

// The values of a statement's factor record (npfact record at r): a term
// takes a factor's value as its equation offset, so a level outside the
// factor's levels would land on another term's equations; covariate values
// and averaging weights must be numbers.
void check_values(const PREDICT& xtab, const MODEL& inter, int f, long long r,
                  const std::string& sf) {
  const IntView npfact{xtab.npfact_v};
  const long long b = _npfact * static_cast<long long>(f - 1);  // block-0 record
  auto value = [&](long long i) { return xtab.pvals_v[static_cast<std::size_t>(i - 1)]; };
  // Levels: the trait dimension (point position 0) or a factor with one value
  // per level whose levels come from a model factor.
  int levels = 0;
  std::string of;
  if (npfact(b + slot_number(Pfact::PointPosition)) == 0) {
    levels = std::max(inter.ntrt, 1);
    of = "the traits";
  } else if (npfact(b + slot_number(Pfact::LevelsFrom1)) > 0 &&
             npfact(b + slot_number(Pfact::LevelsFrom2)) >= 0) {
    // Slot 5's factor defines the levels when slot 4's has a single level.
    int g = npfact(b + slot_number(Pfact::LevelsFrom1));
    const int g5 = npfact(b + slot_number(Pfact::LevelsFrom2));
    if (inter.P_flevel[g - 1] == 1 && g5 >= 1 && inter.P_flevel[g5 - 1] > 1) g = g5;
    // Only a plain factor (one data column, more than one level, a code the
    // design rows code as a factor) reads its value as a level; a
    // contrast-coded one has one level more than its equations.  Covariates,
    // tables and functions read other values.
    const int* w = &term_word(inter.P_inter, g, TermWord::Code);
    const int code = term_word(w, TermWord::Code), w4 = term_word(w, TermWord::Fourth),
              L = inter.P_flevel[g - 1];
    const bool plain = design_general_path(code) && code != TermCode::AdjacentPair &&
                       code != TermCode::Trait && code != TermCode::Units &&
                       code != TermCode::AddedCoding && inter.P_nlev[g - 1] == 1 && L > 1;
    if (plain) {
      levels = L + (code != TermCode::LevelValue && (w4 == kSumContrasts || w4 == kHelmertContrasts)
                        ? 1
                        : 0);
      of = "model factor " + std::string(static_cast<std::size_t>(g) <= inter.factor_names.size()
                                             ? inter.factor_names[static_cast<std::size_t>(g - 1)]
                                             : std::to_string(g));
    }
  }
  for (long long k = 0; k < npfact(r + slot_number(Pfact::ValueCount)); ++k) {
    const double v = value(npfact(r + slot_number(Pfact::ValuesAt)) + k);
    const std::string which = sf + ": value " + std::to_string(k + 1);
    if (!std::isfinite(v)) bad_request(which + " is not a finite number");
    if (levels > 0 && !(v >= 0.5 && v < levels + 0.5))
      bad_request(which + " (" + text("%g", v) + ") is not a level of " + of +
                  " (1 to " + std::to_string(levels) + ")");
  }
  if (npfact(r + slot_number(Pfact::Averaging)) > 0)
    for (long long k = 0; k < npfact(r + slot_number(Pfact::WeightCount)); ++k)
      if (!std::isfinite(value(npfact(r + slot_number(Pfact::Averaging)) + k)))
        bad_request(sf + ": averaging weight " + std::to_string(k + 1) + " is not a finite number");
}

void check_statements(const PREDICT& xtab, const MODEL& inter) {
  const IntView nptabl{xtab.nptabl_v}, npfact{xtab.npfact_v}, ivals{xtab.ivals_v};
  const std::size_t lpv = xtab.pvals_v.size(), liv = xtab.ivals_v.size();
  const int nf = xtab.nfinmd;

  // Table factors (block 0): model factor and place in the prediction point.
  for (int f = 1; f <= nf; ++f) {
    const long long r = _npfact * static_cast<long long>(f - 1);
    const std::string tf = "table factor " + std::to_string(f);
    if (npfact(r + slot_number(Pfact::ModelFactor)) < 0 ||
        npfact(r + slot_number(Pfact::ModelFactor)) > inter.nfact)
      bad_request(tf + " names model factor " +
                  std::to_string(npfact(r + slot_number(Pfact::ModelFactor))) + "; the model has " +
                  std::to_string(inter.nfact));
    // Its w values fill positions slot 2 .. slot 2 + w - 1 (from 0) of a
    // prediction point of lbin + 1 values.
    const long long w = std::max({1, -npfact(r + slot_number(Pfact::LevelsFrom1)),
                                  -npfact(r + slot_number(Pfact::LevelsFrom2))});
    if (npfact(r + slot_number(Pfact::PointPosition)) < 0 ||
        npfact(r + slot_number(Pfact::PointPosition)) + w - 1 > inter.lbin)
      bad_request(tf + " is at position " +
                  std::to_string(npfact(r + slot_number(Pfact::PointPosition))) + " with " +
                  std::to_string(w) + " values per level; a prediction point has positions 0 to " +
                  std::to_string(inter.lbin));
    for (Pfact s : {Pfact::LevelsFrom1, Pfact::LevelsFrom2})
      if (npfact(r + slot_number(s)) > inter.nfact)
        bad_request(tf + " takes its levels from model factor " +
                    std::to_string(npfact(r + slot_number(s))) + "; the model has " +
                    std::to_string(inter.nfact));
  }

  for (int ip = 1; ip <= xtab.npred; ++ip) {
    const long long t = _nptabl * static_cast<long long>(ip - 1);
    const std::string st = "statement " + std::to_string(ip);

    const int mode = nptabl(t + slot_number(Stmt::Stepping));
    if (mode < -1 || mode > nf)
      bad_request(st + " has stepping mode " + std::to_string(mode) + "; use -1, 0 or a table "
                  "factor from 1 to " + std::to_string(nf));

    // PRWTS: the count sits just before the weights.
    const int pw = nptabl(t + slot_number(Stmt::Prwts));
    if (pw != 0) {
      need_range(pw - 1, 1, lpv, "pvals", st + ": the PRWTS count");
      const double n = xtab.pvals_v[static_cast<std::size_t>(pw - 2)];
      if (!(n >= 0 && n <= static_cast<double>(lpv)) || n != static_cast<long long>(n))
        bad_request(st + ": the PRWTS count must be a whole number of weights");
      need_range(pw, static_cast<long long>(n), lpv, "pvals", st + ": the PRWTS weights");
    }

    // ASSOCIATE list (statement 1): 10*na + nb, then na + nb table factors.
    if (ip == 1 && nptabl(t + slot_number(Stmt::Associate)) != 0) {
      const int p = nptabl(t + slot_number(Stmt::Associate));
      need_range(p, 1, liv, "ivals", "the ASSOCIATE list");
      const int code = ivals(p);
      if (code < 0) bad_request("the ASSOCIATE list has a negative length code");
      const int n = code / 10 + code % 10;
      if (n > 8)
        bad_request("the ASSOCIATE list has " + std::to_string(n) +
                    " entries; it holds at most 8");
      need_range(p + 1, n, liv, "ivals", "the ASSOCIATE list");
      for (int k = 1; k <= n; ++k)
        if (ivals(p + k) < 1 || ivals(p + k) > nf)
          bad_request("the ASSOCIATE list names table factor " + std::to_string(ivals(p + k)) +
                      "; the request has " + std::to_string(nf));
    }

    // Term list: one code per model term, each negative (the term is left
    // out), 0 (the default rules) or 1 (used, also where it is random).
    if (nptabl(t + slot_number(Stmt::TermList)) != 0) {
      need_range(nptabl(t + slot_number(Stmt::TermList)), inter.nfactp, liv, "ivals",
                 st + ": the term list");
      for (int j = 1; j <= inter.nfactp; ++j) {
        const int code = ivals(nptabl(t + slot_number(Stmt::TermList)) + j - 1);
        if (code <= 1) continue;
        const int term = inter.P_neword[j - 1];
        const std::string name =
            term >= 1 && static_cast<std::size_t>(term) <= inter.factor_names.size()
                ? " (" + inter.factor_names[static_cast<std::size_t>(term - 1)] + ")"
                : std::string();
        bad_request(st + ": the term list (ivals " +
                    std::to_string(nptabl(t + slot_number(Stmt::TermList)) + j - 1) +
                    ") gives model term " + std::to_string(j) + name + " the code " +
                    std::to_string(code) +
                    "; a code is negative (the term is left out), 0 (the "
                    "default rules) or 1 (the term is used, also where it is random)");
      }
    }

    // Factor records of the statement.
    for (int f = 1; f <= nf; ++f) {
      const long long r = _npfact * (static_cast<long long>(ip) * nf + f - 1);
      const std::string sf = st + ", table factor " + std::to_string(f);
      if (npfact(r + slot_number(Pfact::ValueCount)) < 0)
        bad_request(sf + " has a negative number of values");
      need_range(npfact(r + slot_number(Pfact::ValuesAt)),
                 npfact(r + slot_number(Pfact::ValueCount)), lpv, "pvals",
                 sf + ": the level values");
      if (npfact(r + slot_number(Pfact::Averaging)) > 0) {
        if (npfact(r + slot_number(Pfact::WeightCount)) < 0)
          bad_request(sf + " has a negative number of averaging weights");
        need_range(npfact(r + slot_number(Pfact::Averaging)),
                   std::max(npfact(r + slot_number(Pfact::WeightCount)), 1), lpv, "pvals",
                   sf + ": the averaging weights");
      }
      if (npfact(r + slot_number(Pfact::StepOrder)) < 0 ||
          npfact(r + slot_number(Pfact::StepOrder)) > nf)
        bad_request(sf + " has stepping order entry " +
                    std::to_string(npfact(r + slot_number(Pfact::StepOrder))) + "; use 0 to " +
                    std::to_string(nf));
      check_values(xtab, inter, f, r, sf);
    }
  }
}

// A 1e37-filled double component of `n` values stored in the result list.
double* component(SEXP result, const std::map<std::string, int>& map, const char* name,
                  long long n) {
  SEXP v = r_alloc(REALSXP, static_cast<R_xlen_t>(n));
  SET_VECTOR_ELT(result, map.at(name), v);
  std::fill(REAL(v), REAL(v) + n, _unset);
  return REAL(v);
}

}  // namespace

void prdStruc(PREDICT& xtab, FIT& reml, const MODEL& inter, SEXP aiPredict, SEXP result) {
  need_list(aiPredict, "aiPredict");
  xtab.npvals = 0;
  xtab.npred = request_int(aiPredict, "npred");
  if (xtab.npred <= 0) {
    xtab.npred = 0;
    return;
  }
  // The sizes of the request, in the order of the members they fill.
  static const std::pair<const char*, int PREDICT::*> sizes[] = {
      {"nfinmd", &PREDICT::nfinmd}, {"lnpvec", &PREDICT::lnpvec},
      {"lpwts", &PREDICT::lpwts},   {"lenPrdvals", &PREDICT::pvrow},
      {"pvcol", &PREDICT::pvcol},   {"lenVpvals", &PREDICT::lenVpvals}};
  for (const auto& k : sizes) xtab.*(k.second) = request_int(aiPredict, k.first);
  xtab.nptabl_v = int_values(need_elem(aiPredict, "nptabl", "aiPredict"), "aiPredict$nptabl");
  xtab.npfact_v = int_values(need_elem(aiPredict, "npfact", "aiPredict"), "aiPredict$npfact");
  xtab.ivals_v = int_values(need_elem(aiPredict, "ivals", "aiPredict"), "aiPredict$ivals");
  xtab.pvals_v = real_values(need_elem(aiPredict, "pvals", "aiPredict"), "aiPredict$pvals");

  if (xtab.nfinmd < 1) bad_request("nfinmd must be at least 1 when npred is positive");
  if (xtab.pvrow < 0 || xtab.pvcol < 0 || xtab.lenVpvals < 0)
    bad_request("lenPrdvals, pvcol and lenVpvals must not be negative");
  // A table of n values has n * n variances and SEDs at most.
  if (static_cast<long long>(xtab.lenVpvals) > static_cast<long long>(xtab.pvrow) * xtab.pvrow)
    bad_request("lenVpvals (" + std::to_string(xtab.lenVpvals) + ") exceeds the " +
                std::to_string(static_cast<long long>(xtab.pvrow) * xtab.pvrow) +
                " variances and SEDs that lenPrdvals (" + std::to_string(xtab.pvrow) +
                ") predicted values can have");
  const long long need_nptabl = static_cast<long long>(_nptabl) * xtab.npred;
  const long long need_npfact =
      static_cast<long long>(_npfact) * (static_cast<long long>(xtab.npred) + 1) * xtab.nfinmd;
  if (static_cast<long long>(xtab.nptabl_v.size()) < need_nptabl)
    bad_request("nptabl has " + std::to_string(xtab.nptabl_v.size()) + " values; " +
                std::to_string(xtab.npred) + " statements need " + std::to_string(need_nptabl));
  if (static_cast<long long>(xtab.npfact_v.size()) < need_npfact)
    bad_request("npfact has " + std::to_string(xtab.npfact_v.size()) + " values; " +
                std::to_string(xtab.npred) + " statements of " + std::to_string(xtab.nfinmd) +
                " table factors need " + std::to_string(need_npfact));
  if (xtab.lnpvec < 0 || static_cast<std::size_t>(xtab.lnpvec) > xtab.pvals_v.size())
    bad_request("lnpvec (" + std::to_string(xtab.lnpvec) + ") exceeds the length of pvals (" +
                std::to_string(xtab.pvals_v.size()) + ")");
  // The weight sums and their working copy: 2 * nfinmd values from lpwts.
  need_range(xtab.lpwts, 2LL * xtab.nfinmd, static_cast<std::size_t>(xtab.lnpvec), "pvals",
             "the weight work area (lpwts, up to lnpvec)");
  check_statements(xtab, inter);

  xtab.P_nptabl = xtab.nptabl_v.data();
  xtab.P_npfact = xtab.npfact_v.data();
  xtab.P_ivals = xtab.ivals_v.data();
  xtab.P_pvals = xtab.pvals_v.data();

  // Ten average-SED values per statement.
  const auto map = sexpfit_map();
  reml.P_prdvals = component(result, map, "prdvals",
                             static_cast<long long>(xtab.pvrow) * xtab.pvcol);
  reml.P_vpvmat = component(result, map, "vpvmat", std::max(xtab.lenVpvals, 1));
  reml.P_avsed = component(result, map, "avsed", static_cast<long long>(_avsed) * xtab.npred);
}

void prdSpace(PREDICT& xtab, const MODEL& inter, const OPTIONS& control) {
  const double pw = control.pworkspace;
  if (!(pw >= 1 && pw <= static_cast<double>(std::numeric_limits<int>::max())))
    throw RInputError(text("pworkspace (%g) must be a number of words from 1 to %d\n", pw,
                           std::numeric_limits<int>::max()));
  xtab.lenxp = static_cast<int>(pw);
  xtab.pspace = 0;
  xtab.pvslu = 0;
  xtab.klassoc = 1;
  xtab.lpdbase = 0;
  const std::size_t neq = static_cast<std::size_t>(std::max(inter.neq, 0));
  const long long lenpc =
      std::max(xtab.npred > 0 ? static_cast<long long>(xtab.P_nptabl[11]) : 0LL, 1000LL) +
      2LL * static_cast<long long>(neq);
  // The design store takes one eighth of xp; its last cell is left unused so
  // that the space guard stored behind the design (word lpcode - 1) never
  // overlays a coefficient.
  xtab.lxpbase = xtab.lpcode = 2 * (xtab.lenxp / 16) + 1;
  xtab.mxlenpd = xtab.lenxp / 16 - 1;
  const long long lpreswk = static_cast<long long>(xtab.lenxp) - xtab.lxpbase - lenpc;
  if (lpreswk < 0)
    throw RInputError(text("pworkspace (%d words) is too small for the prediction workspace; "
                           "increase pworkspace\n",
                           xtab.lenxp));
  xtab.lenpc = static_cast<int>(lenpc);
  xtab.preswk = static_cast<int>(xtab.lxpbase + lenpc);
  xtab.lpreswk = static_cast<int>(lpreswk);
  try {
    xtab.xp.assign(static_cast<std::size_t>(xtab.lenxp), 0.0);
    xtab.isum.assign(4 * neq, 0);
    xtab.ccol.assign(neq, 0);
    xtab.mdet.assign(static_cast<std::size_t>(std::max(inter.lbin, 0)) + 1, 0);
    xtab.eqwk.assign(2 * neq, 0);
    for (auto* v : {&xtab.dsum, &xtab.cval, &xtab.sedsum, &xtab.refsum}) v->assign(neq, 0.0);
  } catch (const std::bad_alloc&) {
    throw RInputError(text("Prediction workspace allocation failed (pworkspace = %d words)\n",
                           xtab.lenxp));
  }
}

namespace {
constexpr double _guard = -123.987;  // the prediction workspace's space guard
}

bool prediction_space_intact(const PREDICT& xtab) {
  return xtab.lpcode >= 2 && static_cast<std::size_t>(xtab.lpcode - 2) < xtab.xp.size() &&
         xtab.xp[static_cast<std::size_t>(xtab.lpcode - 2)] == _guard;
}

void prediction_design(PREDICT& xtab, MODEL& inter, const VSTRUCT& struc, OPTIONS& control,
                       WORK& tmp) {
  const int neq = inter.neq;
  PrdDesign d;
  d.keyd = tmp.P_kdta + tmp.key;
  d.yxz = tmp.x.data() + tmp.kyxz;
  d.kyz = tmp.P_kdta + tmp.kfbase;
  d.nrow = tmp.nrow_yxz;
  d.lyxz = tmp.lyxz;
  PredictionModel& m = d.model;
  m.nfactp = inter.nfactp;
  m.nfact = inter.nfact;
  m.ntrt = inter.ntrt;
  m.submod = inter.submod;
  m.lbin = inter.lbin;
  m.neq = neq;
  m.neword = inter.P_neword;
  m.flevel = inter.P_flevel;
  m.nlev = inter.P_nlev;
  m.inter = inter.P_inter;
  m.faconst = inter.P_faconst;
  m.submds = inter.P_submds;
  std::vector<int32_t> tyfact(struc.tyfact.begin(), struc.tyfact.end());
  tyfact.resize(static_cast<std::size_t>(std::max(inter.nfactp, 0)), 0);
  m.tyfact = tyfact.data();
  if (inter.summry.size() < static_cast<std::size_t>(_summry) * std::max(inter.lbin, 0))
    throw RInputError("Internal error: column summaries missing for the prediction design\n");
  m.summry = inter.summry.data();
  m.facnam = tmp.facnam.c_str();
  m.facnam_len = static_cast<int32_t>(
      std::min<std::size_t>(_facwdth, inter.nfact > 0 ? tmp.facnam.size() / inter.nfact : 0));
  m.dpmv = tmp.dpmv;
  m.tables = tmp.x.data();
  m.ltables = std::min<int64_t>(std::max(tmp.kyxz, 0), static_cast<int64_t>(tmp.x.size()));
  m.kzbkey = tmp.kzbkey.data();
  m.itables = tmp.P_kdta;
  m.nkey = static_cast<int32_t>(
      std::min<std::size_t>(std::max(tmp.ncspln, 0), tmp.kzbkey.size() / _kzbkey));
  if (inter.coord2.size() == static_cast<std::size_t>(inter.nfact)) m.coord2 = inter.coord2.data();
  m.markers = tmp.P_kdta + tmp.mkrdta;
  d.store = xtab.xp.data() + xtab.lpdbase;
  d.pcode = int32_view(xtab.xp.data() + xtab.lpcode);
  d.lenpc = xtab.lenpc;
  d.dsum = xtab.dsum.data();
  d.cval = xtab.cval.data();
  d.sedsum = xtab.sedsum.data();
  d.refsum = xtab.refsum.data();
  d.isum = xtab.isum.data();
  d.ccol = xtab.ccol.data();
  d.mdet = xtab.mdet.data();
  d.eqwk = xtab.eqwk.data();
  d.preswk = int32_view(xtab.xp.data() + xtab.preswk);
  d.lpreswk = xtab.lpreswk;
  d.mxlenpd = xtab.mxlenpd;
  d.pspace = xtab.pspace;
  d.npred = xtab.npred;
  d.nfinmd = xtab.nfinmd;
  d.lnpvec = xtab.lnpvec;
  d.lpwts = xtab.lpwts;
  d.npfact = xtab.P_npfact;
  d.nptabl = xtab.P_nptabl;
  d.ivals = xtab.P_ivals;
  d.livals = static_cast<int32_t>(xtab.ivals_v.size());
  d.pvals = xtab.P_pvals;
  std::vector<double> dvec(static_cast<std::size_t>(std::max(inter.lbin, 0)) + 1, tmp.dpmv);
  d.dvec = dvec.data();
  d.debug = 0;
  d.dvmdlu = tmp.dvmdlu;
  std::vector<int32_t> errmsg(100, 0);
  d.errmsg = errmsg.data();
  d.errcap = 100;
  int32_t ifault = 0;
  k7vprdw_(d, ifault);
  xtab.npvals = d.npvals;
  xtab.lenpd = d.lenpd;
  xtab.lenprc = d.lenprc;
  xtab.klassoc = d.klassoc;
  xtab.pspace = d.pspace;
  xtab.npred = d.npred;

  if (d.unbuilt == 4) throw RInputError(std::string(d.unbuilt_text) + "\n");
  if (d.unbuilt != 0)
    throw RInputError(std::string("Predictions with ") + d.unbuilt_text +
                      " are not built yet; remove them from the prediction request\n");
  if (ifault != 0 || d.nerrms > 0) {
    if (d.nerrms > 0) prdMsg(d.nerrms, errmsg.data());
    throw RInputError("Error forming prediction design.\n");
  }
  if (xtab.npred >= 1 && stmt(xtab.P_nptabl, 1, Stmt::Status) == StmtStatus::CodeTableFull)
    throw RInputError(text("lenpc (%d) is too small in k7vprd\n", xtab.lenpc));
  // A statement whose design store filled up part way has values without a
  // variance block; no table could be formed from it.
  for (int ip = 1; ip <= xtab.npred; ++ip)
    if (stmt(xtab.P_nptabl, ip, Stmt::Status) == StmtStatus::DesignFull)
      throw RInputError(text("Prediction statement %d does not fit in the prediction design "
                             "store; increase pworkspace (now %d words)\n",
                             ip, xtab.lenxp));

  // Behind the code table: a copy of the association block (when the
  // design wrote one, from the second word of the PRESENT workspace, and the
  // values still fit behind it), the predicted values, then their variances.
  xtab.kbassoc = xtab.lpcode + xtab.npvals;
  long long block = 0;
  if (xtab.klassoc > 1) {
    block = (static_cast<long long>(xtab.klassoc) + 1) / 2;
    const long long from = static_cast<long long>(xtab.preswk) + 1;  // 0-based: word preswk + 2
    const long long size = static_cast<long long>(xtab.xp.size());
    if (xtab.npvals > xtab.lenpc || from + block > size ||
        xtab.kbassoc + block + xtab.npvals + xtab.lenprc > size) {
      block = 0;
      xtab.klassoc = 1;
    } else {
      std::memmove(xtab.xp.data() + xtab.kbassoc, xtab.xp.data() + from,
                   static_cast<std::size_t>(block) * sizeof(double));
    }
  }
  xtab.lxbvrb = static_cast<int>(xtab.kbassoc + block + 1);
  const long long end = static_cast<long long>(xtab.lxbvrb) + xtab.npvals + xtab.lenprc;
  if (xtab.npvals > 0 && end - 1 <= static_cast<long long>(xtab.xp.size()) &&
      xtab.npvals <= xtab.lenpc) {
    xtab.xp[static_cast<std::size_t>(xtab.lpcode - 2)] = _guard;
    xtab.xp[static_cast<std::size_t>(xtab.lxbvrb - 1)] = kPredictionPending;
    xtab.lxpbase = static_cast<int>(end);
  }
  control.opt(Opt::Lenpd) = xtab.lenpd;
  control.opt(Opt::Mxlenpd) = xtab.mxlenpd;
  control.opt(Opt::Lenprc) = xtab.lenprc;
}

void prdMsg(int nerrms, const int* errmsg) {
  static const char* const texts[12] = {
      "Predict: Nesting error or failure to set up association.",
      "", "", "",
      "Predict: Parallel lists not all the same length.",
      "Predict: Unexpected old condition 250.",
      "Predict: Cannot average over pol, leg or mbf terms.",
      "Predict: Failed to determine factor weight.",
      "Predict: K7VPRD failure 799.",
      "", "",
      "Predict: K7VPRD failure AA."};
  for (int i = 0; i < nerrms; ++i) {
    const int code = errmsg[i];
    if (code >= 1 && code <= 12) r_warning(std::string(texts[code - 1]) + "\n");
  }
  throw RInputError("Predict terminated.");
}

}  // namespace tamzel_r

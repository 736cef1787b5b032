// Reading the control list into OPTIONS and creating the option vectors.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "iteration/quadrature_fit.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// Missing and empty keys fail alike, so callers may read the first element without checking the
// length. tamOptions relies on this for Ftest and fail.
SEXP key(SEXP list, const char* name) {
  SEXP e = elem(list, name);
  if (e == R_NilValue || Rf_xlength(e) < 1)
    throw RInputError(std::string("aiOptions: key '") + name + "' is missing or empty");
  return e;
}

std::string what(const char* name) { return std::string("aiOptions: key '") + name + "'"; }

// Integer keys take values in a range wide enough for every use and narrow
// enough that no count, product or power formed from them overflows.
constexpr int kBig = 1000000000;
// Codes name what their values mean: a value outside them would act as
// another code.
struct IntRange {
  const char* name;
  int lo, hi;
  // When null, in_range reports the two bounds instead of a list of what the values mean.
  const char* meaning;
};
constexpr IntRange kIntRanges[] = {
    {"maxit", 0, kBig, nullptr},
    {"aom", 0, 1000000, nullptr},
    {"tol", -30, 30, nullptr},
    {"denDF", -1, kBig, "-1 (no denominator df), 0 (the default method), 1 (numerical derivatives) "
                        "or 2 and above (algebraic derivatives)"},
    {"pxem", 0, 99, "two digits: the tens the iterations of forced PX-EM, the units the EM "
                    "variant"}};

int in_range(const char* name, int v) {
  // A key without an entry in kIntRanges gets the wide default of plus or minus kBig, so a threads
  // value of 2000000000 is refused.
  int lo = -kBig, hi = kBig;
  const char* meaning = nullptr;
  for (const auto& r : kIntRanges)
    if (std::string(r.name) == name) lo = r.lo, hi = r.hi, meaning = r.meaning;
  // R's integer NA is the smallest int and lies below each lower bound used here, so it cannot
  // pass as a number.
  if (v < lo || v > hi) {
    if (meaning != nullptr)
      throw RInputError(what(name) + " is " + std::to_string(v) + "; it takes " + meaning);
    throw RInputError(what(name) + " must lie between " + std::to_string(lo) + " and " +
                      std::to_string(hi) + "; it is " + std::to_string(v));
  }
  return v;
}

int ikey(SEXP list, const char* name) {
  return in_range(name, first_int(key(list, name), what(name)));
}

// Real keys get no range check here. A caller that needs limits applies its own, as tamOptions
// does for step.size.
double dkey(SEXP list, const char* name) { return first_real(key(list, name), what(name)); }

// The keys of the control list; any other name is a misspelling or a key of
// another release, which would otherwise be ignored without a word.
constexpr const char* kKnownKeys[] = {
    "maxit",     "extra",        "knots",       "nsppoints",  "aom",        "debug",
    "trace",     "step.size",    "spline.scale", "workspace", "pworkspace", "design",
    "denDF",     "ssType",       "kenadj",      "aodev",      "Ftest",      "ai.loadings",
    "ai.penalty", "ai.sing",     "Cfixed",      "fixgammas",  "glmminloop", "oscillate",
    "spline.step", "fail",       "eqorder",     "pxem",       "tol",        "threads",
    "ai.scale",  "score",        "ghq"};

// Edit distance (insertions, deletions, substitutions, adjacent swaps).
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The first
  // row and column are the cost of building a prefix from nothing, and the answer ends up in the
  // last cell.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t sub = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, sub});
      // An adjacent swap costs one edit instead of two substitutions: "maxti" is at distance 1
      // from "maxit". The tests on i and j keep the indices two back within range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// Every element of the control list must carry a name the library reads.
void check_keys(SEXP aiOptions) {
  // A list without a names attribute is treated as if each name were NA, so its first element is
  // reported as unnamed. An empty list passes here and fails later at the first required key.
  SEXP names = Rf_getAttrib(aiOptions, R_NamesSymbol);
  const R_xlen_t n = Rf_xlength(aiOptions);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP nm = names == R_NilValue ? NA_STRING : STRING_ELT(names, i);
    const std::string name = nm == NA_STRING ? std::string() : R_CHAR(nm);
    if (name.empty())
      throw RInputError("aiOptions: element " + std::to_string(i + 1) + " has no name");
    std::string best;
    // The largest possible value, so the first key compared always becomes the best so far. The
    // strict comparison below keeps the earlier key on a tie.
    std::size_t best_d = std::string::npos;
    bool known = false;
    for (const char* k : kKnownKeys) {
      if (name == k) known = true;
      const std::size_t d = edit_distance(name, k);
      if (d < best_d) best_d = d, best = k;
    }
    if (known) continue;
    std::string msg = "aiOptions: key '" + name + "' is not a control option";
    // A suggestion is made only for a near match: up to 2 edits for short names and a third of the
    // length for longer ones. For "step_size" the limit is 3 and "step.size" is 1 away, so it is
    // offered.
    if (best_d <= std::max<std::size_t>(2, name.size() / 3)) msg += "; did you mean '" + best + "'?";
    throw RInputError(msg);
  }
}

// The optional key `ghq`: list(factor = "<random term>", points = k) asks
// for adaptive Gauss-Hermite quadrature of k points over that term; absent
// or NULL leaves it off.
void ghq_option(OPTIONS& control, SEXP aiOptions) {
  // Both members are reset before anything is read, so a control record used again does not keep
  // an earlier request. They are filled only after all the checks below have passed.
  control.ghq_factor.clear();
  control.ghq_points = 0;
  SEXP g = elem(aiOptions, "ghq");
  if (g == R_NilValue) return;
  const std::string w = what("ghq");
  if (TYPEOF(g) != VECSXP)
    throw RInputError(w + " must be a list of 'factor' (a random term) and 'points' (1 to " +
                      std::to_string(kQuadMaxPoints) + ")");
  SEXP f = elem(g, "factor");
  if (f == R_NilValue || TYPEOF(f) != STRSXP || Rf_xlength(f) != 1 || STRING_ELT(f, 0) == NA_STRING ||
      R_CHAR(STRING_ELT(f, 0))[0] == '\0')
    throw RInputError(w + " element 'factor' must name the grouping factor (one character string)");
  SEXP p = elem(g, "points");
  if (p == R_NilValue || Rf_xlength(p) != 1)
    throw RInputError(w + " element 'points' must be one number of points (1 to " +
                      std::to_string(kQuadMaxPoints) + ")");
  // Integer and double input end up in one double. An integer NA and any other type become
  // NA_REAL, so the single test below covers them all.
  const double v = TYPEOF(p) == INTSXP ? (INTEGER(p)[0] == NA_INTEGER ? NA_REAL : INTEGER(p)[0])
                   : TYPEOF(p) == REALSXP ? REAL(p)[0]
                                          : NA_REAL;
  // A double such as 7.0 is accepted and 7.5 is not. Infinity equals its own floor and is stopped
  // by the upper bound.
  if (ISNAN(v) || v != std::floor(v) || v < 1 || v > kQuadMaxPoints)
    throw RInputError(w + " element 'points' must be a whole number from 1 to " +
                      std::to_string(kQuadMaxPoints) + " (the largest rule supported)");
  for (R_xlen_t i = 0, n = Rf_xlength(g); i < n; ++i) {
    SEXP nm = Rf_getAttrib(g, R_NamesSymbol);
    const std::string name = nm == R_NilValue || STRING_ELT(nm, i) == NA_STRING ? "" : R_CHAR(STRING_ELT(nm, i));
    if (name != "factor" && name != "points")
      throw RInputError(w + " has an element '" + name + "'; it takes 'factor' and 'points'");
  }
  control.ghq_factor = R_CHAR(STRING_ELT(f, 0));
  control.ghq_points = static_cast<int>(v);
}

}  // namespace

// Names are checked before any value is read, so a misspelt key is reported with its suggestion
// rather than as a missing one. Apart from ghq, each known key is read through key() and so must
// be present.
void tamOptions(OPTIONS& control, SEXP aiOptions) {
  need_list(aiOptions, "aiOptions");
  check_keys(aiOptions);
  // Integer keys, in the order of the members they fill.
  static const std::pair<const char*, int OPTIONS::*> int_keys[] = {
      {"maxit", &OPTIONS::maxit},           {"knots", &OPTIONS::knots},
      {"nsppoints", &OPTIONS::nsppoints},   {"aom", &OPTIONS::aom},
      {"debug", &OPTIONS::debug},           {"trace", &OPTIONS::trace},
      {"design", &OPTIONS::yxz},            {"ai.loadings", &OPTIONS::ailoadings},
      {"ai.penalty", &OPTIONS::aipenalty},  {"ai.sing", &OPTIONS::aising},
      {"Cfixed", &OPTIONS::Cfixed},         {"fixgammas", &OPTIONS::fixgammas},
      {"extra", &OPTIONS::extra},           {"glmminloop", &OPTIONS::glmminloop},
      {"oscillate", &OPTIONS::oscillate}};
  // The member pointer selects the field to fill, so a new integer option needs a row in this
  // table, a name in kKnownKeys and, for narrower limits, an entry in kIntRanges.
  for (const auto& k : int_keys) control.*(k.second) = ikey(aiOptions, k.first);
  control.gkrige = 1;
  control.naiopt = _aiopt;
  // This has to come before the value is copied to the LoadingsDamping option further down, so
  // that both hold 0 when the key is negative.
  if (control.aipenalty < 1) control.aipenalty = 0;
  control.stepsz = dkey(aiOptions, "step.size");
  // NA and small steps are repaired below; an infinite step has no repair and
  // would be carried into the trace of the fit.
  if (control.stepsz > std::numeric_limits<double>::max())
    throw RInputError(what("step.size") + " must be finite; it is Inf");
  // NA and 0 become 0.316, while 1e-9 and any negative step become 1e-5; a step of 0.1 is kept.
  // Zero has to be tested first, because it would also satisfy the second condition.
  if (ISNAN(control.stepsz) || control.stepsz == 0.0)
    control.stepsz = 0.316;
  else if (control.stepsz < 1e-7)
    control.stepsz = 1e-5;
  control.splscale = dkey(aiOptions, "spline.scale");
  control.workspace = dkey(aiOptions, "workspace");
  control.pworkspace = dkey(aiOptions, "pworkspace");
  control.kenwrd = ikey(aiOptions, "denDF");
  control.typeiii = ikey(aiOptions, "ssType");
  control.aodev = ikey(aiOptions, "aodev");
  SEXP ftest = key(aiOptions, "Ftest");
  // The elements are copied as raw integers, so a double vector is refused rather than converted.
  if (TYPEOF(ftest) != INTSXP) throw RInputError(what("Ftest") + " must be an integer vector");
  control.ownlst.assign(INTEGER(ftest), INTEGER(ftest) + Rf_xlength(ftest));
  // This pointer looks into ownlst's own storage and must be taken after the assign. Any later
  // change to the vector's size would leave it dangling.
  control.P_ownlst = control.ownlst.data();
  control.fown = control.ownlst[0];
  control.kenadj = ikey(aiOptions, "kenadj");
  control.kenadd = 0;

  // The option vectors get their full length before anything below writes to them. The spline
  // steps go to indices 2, 4 and 6 of splstp, so _splstp must be at least 7.
  control.aiopt.assign(_aiopt, 0);
  control.optvec.assign(_aiopt, 0.0);
  control.splstp.assign(_splstp, 0.0);
  SEXP spl = key(aiOptions, "spline.step");
  need_list(spl, what("spline.step"));
  const char* steps[] = {"spl", "dev", "pol"};
  for (int k = 0; k < 3; ++k) {
    SEXP e = elem(spl, steps[k]);
    std::string w = what("spline.step") + " element '" + steps[k] + "'";
    if (e == R_NilValue) throw RInputError(w + " is missing");
    const double v = first_real(e, w);
    // The step sets the merge tolerance of the terms' design points (0 merges
    // within 0.5): NA or a negative step would merge at another one.
    if (!std::isfinite(v) || v < 0)
      throw RInputError(w + " is " + shown(v) +
                        "; a spline step is a finite number, 0 or above");
    control.splstp[static_cast<std::size_t>(2 + 2 * k)] = v;
  }

  SEXP fail = key(aiOptions, "fail");
  if (TYPEOF(fail) != STRSXP) throw RInputError(what("fail") + " must be a character string");
  SEXP f0 = STRING_ELT(fail, 0);
  // NA is turned into the text "NA" so that the message can show it; it then fails the comparison
  // like any other wrong word.
  const std::string fv = f0 == NA_STRING ? std::string("NA") : std::string(R_CHAR(f0));
  if (fv != "hard" && fv != "soft")
    throw RInputError(what("fail") + " must be \"hard\" or \"soft\"; it is \"" + fv + "\"");
  control.fail = fv == "soft" ? _softFail : _hardFail;

  control.opt(Opt::OrderMethod) = ikey(aiOptions, "eqorder");
  control.opt(Opt::Pxem) = ikey(aiOptions, "pxem");
  control.opt(Opt::Loadings) = control.ailoadings;
  control.opt(Opt::LoadingsDamping) = control.aipenalty;
  SEXP tol = key(aiOptions, "tol");
  if (Rf_xlength(tol) < 2) throw RInputError(what("tol") + " must hold two values");
  // ikey reads only the first element of a key, so the two tolerances are fetched as a vector and
  // each is range-checked by hand. Values after the second are ignored.
  std::vector<int> t = int_values(tol, what("tol"));
  control.opt(Opt::PivotTol1) = in_range("tol", t[0]);
  control.opt(Opt::PivotTol2) = in_range("tol", t[1]);
  if (control.aom > 0) {
    control.opt(Opt::OutlierLevel1) = 4;
    control.opt(Opt::OutlierLevel2) = 3;
  }
  control.opt(Opt::AbsorbVariant) = ikey(aiOptions, "threads");
  control.opt(Opt::AiScale) = ikey(aiOptions, "ai.scale");
  control.opt(Opt::ScoreRequest) = ikey(aiOptions, "score");
  control.opt(OptVal::AiScaleFactor) = 0.0;
  ghq_option(control, aiOptions);
}

}  // namespace tamzel_r

// The result list of a fit: component names and positions, and the vectors
// the engine writes into during the fit.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "boundary/boundary.h"
#include "fit/fit.h"
#include "results/results.h"

namespace tamzel_r {

// Gives each component of a fit a fixed slot in an R list, then allocates and prefills the numeric
// ones before the engine runs. sexpfit_map sets the slot numbers, and fitStruc looks each slot up
// by name through Filler. Sizes that depend on the model pass through length_of before allocation,
// so an impossible size ends in an input error. The pointers stored in the FIT record are views
// into vectors owned by the list, so they stay usable only while the list is protected.
std::map<std::string, int> sexpfit_map() {
  static const char* const names[] = {
      "gammas",  "gammas.type", "gammas.con", "score",    "loglik",  "coefficients",
      "vcoeff",  "residuals",   "linear.predictors", "hat", "sigma2", "deviance",
      "nedf",    "ai",          "nwv",        "noeff",    "nsing",   "yssqu",
      "Cfixed",  "Csparse",     "appstvar",   "aov",      "prdvals", "vpvmat",
      "avsed",   "ifault",      "converge",   "trace",    "errtxt",  "det",
      "gammas.pc", "meff",      "aodev",      "design"};
  std::map<std::string, int> m;
  int i = 0;
  // The map iterates alphabetically, so the stored integer alone gives the slot: "gammas" is 0 and
  // "design" is 33.
  for (const char* n : names) m[n] = i++;
  return m;
}

std::string fit_name(const std::map<std::string, int>& map, int i) {
  // A linear search by value, since the map is keyed by name; a position outside the list gives an
  // empty string.
  for (const auto& kv : map)
    if (kv.second == i) return kv.first;
  return "";
}

namespace {

// A component length formed in 64 bits; negative or oversized lengths are
// input errors rather than wrapped sizes.
R_xlen_t length_of(long double n, const char* component) {
  // Dividing by 16 leaves room for the byte count, as a double takes 8 bytes per element.
  if (n < 0 || n > static_cast<long double>(std::numeric_limits<R_xlen_t>::max() / 16))
    throw RInputError(std::string("Result component '") + component +
                      "' would have an invalid length; check the options and model sizes");
  return static_cast<R_xlen_t>(n);
}

// Holds a reference to the map, which must outlive it, and a list that its creator must keep
// protected.
struct Filler {
  SEXP list;
  const std::map<std::string, int>& map;

  SEXP put(const char* name, SEXPTYPE type, R_xlen_t n) {
    SEXP v = r_alloc(type, n);
    // Storing the vector at once makes it reachable from the protected list, so a later allocation
    // cannot collect it.
    SET_VECTOR_ELT(list, map.at(name), v);
    return v;
  }
  int* ints(const char* name, R_xlen_t n, int value) {
    SEXP v = put(name, INTSXP, n);
    std::fill(INTEGER(v), INTEGER(v) + n, value);
    return INTEGER(v);
  }
  double* reals(const char* name, R_xlen_t n, double value) {
    SEXP v = put(name, REALSXP, n);
    std::fill(REAL(v), REAL(v) + n, value);
    return REAL(v);
  }
};

}  // namespace

// Design rows per kept record: the thresholds of a cumulative multinomial
// response, else the traits.  `thrlevels` of another family names no rows
// (two gaussian traits with `thrlevels` 1 still have two rows a record).
int record_rows(const MODEL& inter) {
  // Three thresholds under distbn 9 give 3 rows; a trait count of 0 still gives 1.
  return inter.distbn == 9 && inter.thrlevels >= 1 ? inter.thrlevels : std::max(inter.ntrt, 1);
}

SEXP fitStruc(FIT& reml, MODEL& inter, VSTRUCT& struc, OPTIONS& control, DATA& rdata) {
  const auto map = sexpfit_map();
  Protector protect;
  SEXP list = protect(r_alloc(VECSXP, static_cast<R_xlen_t>(map.size())));
  Filler f{list, map};

  // Long double operands keep the size products below from wrapping in integer arithmetic before
  // length_of checks them.
  const long double ng = struc.ngamma;
  const long double T = record_rows(inter);
  const long double nk = static_cast<long double>(rdata.lenKeep()) * T;
  const long double aom = control.aom;

  reml.P_nedf = f.ints("nedf", 1, 0);
  reml.P_nwv = f.ints("nwv", 1, 0);
  reml.P_nsing = f.ints("nsing", 1, 0);
  reml.P_ifault = f.ints("ifault", 1, 0);
  reml.P_converge = f.ints("converge", 1, 0);
  reml.P_loglik = f.reals("loglik", 1, -1e37);
  reml.P_sigma2 = f.reals("sigma2", 1, 0.0);
  reml.P_deviance = f.reals("deviance", 1, 0.0);
  reml.P_det = f.reals("det", 1, 0.0);
  reml.P_noeff = f.ints("noeff", length_of(inter.nfactp, "noeff"), NA_INTEGER);
  reml.P_tgamma = f.ints("gammas.type", length_of(ng, "gammas.type"), 0);
  reml.P_gcstr = f.ints("gammas.con", length_of(ng, "gammas.con"), 0);
  {
    R_xlen_t n = length_of((3 * aom + 1) * nk, "residuals");
    // With aom 1 and nk 10 there are 40 elements: the first 10 start at mv_ind, the other 30 at 0.
    R_xlen_t first = static_cast<R_xlen_t>(nk);
    reml.P_resid = f.reals("residuals", n, 0.0);
    std::fill(reml.P_resid, reml.P_resid + first, rdata.mv_ind());
  }
  reml.P_prvgam = f.reals("gammas", length_of(ng, "gammas"), 0.0);
  // Bounded by both sizes; parameters without a starting value keep 0.
  const auto ncopy = std::min<std::size_t>(struc.gammas.size(), static_cast<std::size_t>(struc.ngamma));
  std::copy(struc.gammas.begin(), struc.gammas.begin() + static_cast<std::ptrdiff_t>(ncopy), reml.P_prvgam);
  reml.P_gampc = f.reals("gammas.pc", length_of(ng, "gammas.pc"), 0.0);
  reml.P_soln = f.reals("coefficients", length_of((2 * aom + 1) * inter.neq, "coefficients"), 0.0);
  reml.P_vsoln = f.reals("vcoeff", length_of(inter.neq, "vcoeff"), 0.0);
  reml.P_linpred = f.reals("linear.predictors", length_of(nk, "linear.predictors"), NA_REAL);
  reml.P_hat = f.reals("hat", length_of(nk, "hat"), NA_REAL);
  // For ng 4 this is 14: a packed triangle of 10 plus 4 more.
  reml.P_ai = f.reals("ai", length_of(ng * (ng + 3) / 2, "ai"), NA_REAL);
  reml.P_yssqu = f.reals("yssqu", length_of(inter.nfactp, "yssqu"), NA_REAL);
  {
    long double nd = inter.neqd;
    // Cxx skips the first equation, so neqd 4 needs 1 + 2 + 3 = 6 cells; without the request one 0
    // stands in.
    R_xlen_t n = control.Cfixed != 0 ? length_of((nd - 1) * nd / 2, "Cfixed") : 1;
    reml.P_cfixed = f.reals("Cfixed", n, 0.0);
  }
  // Held as _aov values per term until wald_component transposes it.
  reml.P_aov = f.reals("aov", length_of(static_cast<long double>(_aov) * inter.nfactdsub, "aov"), 0.0);
  {
    R_xlen_t n = length_of(static_cast<long double>(aod_length(inter, control)), "aodev");
    reml.P_aod = f.reals("aodev", n, 0.0);
  }
  reml.errtxt = nullptr;
  return list;  // the Protector releases; the caller protects the list at once
}

}  // namespace tamzel_r

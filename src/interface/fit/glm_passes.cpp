// The generalized-model passes of the fit driver.
#include "fit/glm_passes.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "constants.h"
#include "iteration/iteration.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// The overdispersion factor of the family: 1 when none is given.
double family_dispersion(const MODEL& inter) {
  // ISNAN is also true for R's NA, so a missing value and a NaN both fall back to 1.
  if (ISNAN(inter.dispersion)) return 1.0;
  return inter.dispersion;
}

}  // namespace

// Runs ahead of the numeric work and throws RInputError on the first size or index that does not
// fit, since glm_pass hands raw pointers to aiglmm_ without repeating these tests.
void glm_check(const MODEL& inter, const FIXED& known, const OPTIONS& /*control*/, const WORK& tmp) {
  const double d = family_dispersion(inter);
  // An unset dispersion has already become 1 here, so this rejects only given values that are
  // infinite, zero or negative.
  if (!std::isfinite(d) || d <= 0.0)
    throw RInputError("The dispersion of a generalized model must be a positive number.\n");
  if (inter.ntrt < 1 || inter.nyfac < 1 || inter.nyfac > inter.nfact)
    throw RInputError("Internal error: the generalized model has no response term\n");
  const int K = std::max(inter.thrlevels, 1);
  if (K > inter.ntrt)
    throw RInputError(text("Internal error: %d threshold levels but %d design rows per record\n",
                           K, inter.ntrt));
  // A nonzero second entry means that the later traits name their own response terms. Entries past
  // the end read as 0 and fail: with ntrt 3 and two entries, trait 3 is rejected.
  if (inter.ntrt >= 2 && inter.plusnn.size() >= 2 && inter.plusnn[1] != 0) {
    for (int k = 2; k <= inter.ntrt; ++k) {
      const int t = static_cast<std::size_t>(k - 1) < inter.plusnn.size() ? inter.plusnn[k - 1] : 0;
      if (t < 1 || t > inter.nfact)
        throw RInputError(text("Internal error: trait %d of the generalized model has no response term\n", k));
    }
  }
  const AinvOffset weights = record_weights(known);
  // The weights take kwtcol columns, at least one, of nrow_yxz values after the offset: offset
  // 100, 50 rows and 2 columns need 200 doubles in ainv. The product is formed in long long so
  // that large data cannot overflow an int.
  const long long need = weights.index + static_cast<long long>(tmp.nrow_yxz) * std::max(inter.kwtcol, 1);
  if (!weights.present() || need > static_cast<long long>(known.ainv.size()))
    throw RInputError(text("Rparam: the residual sections of a generalized model carry its working "
                           "weights and must cover its %lld design rows; those given leave no room "
                           "for them (the generalized model has no room for its weights)",
                           static_cast<long long>(tmp.nrow_yxz)));
  if (tmp.dvec.size() < static_cast<std::size_t>(inter.lbin) + 1)
    throw RInputError("Internal error: the record buffer is too short for the GLM step\n");
  if (inter.summry.size() < static_cast<std::size_t>(_summry) * inter.lbin)
    throw RInputError("Internal error: the data summary is too short for the GLM step\n");
}

// Makes one call of aiglmm_ over the records and turns any error count into an exception, so a
// normal return means that the pass reported no errors.
void glm_pass(FIT& reml, MODEL& inter, FIXED& known, OPTIONS& control, WORK& tmp, int counter) {
  std::vector<int32_t> plusnn(inter.plusnn.begin(), inter.plusnn.end());
  // Works on a zero-padded copy of at least ntrt + 2 entries, leaving the model's own vector at
  // its length.
  plusnn.resize(std::max<std::size_t>(plusnn.size(), static_cast<std::size_t>(inter.ntrt) + 2), 0);
  double* x = tmp.x.data();
  double* yxz = x + tmp.kyxz;
  const int32_t* kyxz = tmp.P_kdta + tmp.kfbase;
  const int32_t* keyd = tmp.P_kdta + tmp.key;
  const int32_t* keyn = tmp.P_kdta + tmp.keyn;
  const double dispersion = family_dispersion(inter);
  double* optvec = control.optvec.size() > 10 ? control.optvec.data() + 10 : control.optvec.data();
  int32_t nerrms = 0;
  const int32_t ntrt = inter.ntrt, nrow = tmp.nrow_yxz;
  aiglmm_(x, tmp.P_ldta, tmp.dvec.data(), inter.lbin, inter.nrow, inter.nycol, inter.nyfac,
          plusnn.data(), inter.thrlevels, nrow, ntrt, ntrt, inter.wtcol, yxz, kyxz, keyd, keyn,
          record_weights_area(known), inter.kwtcol, inter.offsetcol, tmp.offsetvec.data(),
          inter.censorcol, reml.P_soln, inter.neqd, inter.marglm, counter, inter.distbn,
          inter.link, *reml.P_deviance, inter.trues2, dispersion, optvec, inter.glmphi,
          inter.btotal, inter.summry.data(), inter.P_inter, inter.P_nlev, control.debug,
          tmp.dvmdlu, nerrms);
  // Errors are put down to the link bounds only after iteration 10; earlier ones get the general
  // message below. The max with 1 avoids dividing by zero when records lie beyond one bound only.
  if (nerrms > 0 && counter > 10 && glmmcm_.NLOW + glmmcm_.NHIGH > 0)
    throw RInputError(text("Errors in GLM.\nThe linear predictors of %d records stayed beyond the bounds of "
                           "the link (mean %g below, %g above) after %d GLM iterations\n",
                           glmmcm_.NLOW + glmmcm_.NHIGH, glmmcm_.SUMLOW / std::max(glmmcm_.NLOW, 1),
                           glmmcm_.SUMHIGH / std::max(glmmcm_.NHIGH, 1), counter));
  if (nerrms > 0) {
    const std::string first = aiglmm_error_text();
    // nycol counts from 1; outside the known names the message simply omits the response's name.
    const std::string y = inter.nycol >= 1 && static_cast<std::size_t>(inter.nycol) <= inter.data_names.size()
                              ? " of " + inter.data_names[static_cast<std::size_t>(inter.nycol - 1)]
                              : std::string();
    if (first.empty()) throw RInputError("Errors in GLM.\n");
    const std::string count =
        nerrms > 1 ? text("%d responses%s are invalid for the family; the first: ", nerrms, y.c_str()) : "";
    throw RInputError("Errors in GLM.\n" + count + first + "\n");
  }
}

// Sums the levels of the terms whose submds exceeds submod. With submod 0, submds 0, 1, 1 and
// rlevel 1, 4, 3 the result is 7.
int expected_singularities(const MODEL& inter) {
  int n = 0;
  for (int i = 0; i < inter.nfactp; ++i)
    if (inter.P_submds[i] > inter.submod && static_cast<std::size_t>(i) < inter.rlevel.size())
      n += inter.rlevel[static_cast<std::size_t>(i)];
  return n;
}

long long aod_length(const MODEL& inter, const OPTIONS& control) {
  if (control.aodev == 0) return 1;
  // Room for the deviance of the full model and of every refit.
  const long long dense = inter.nfactd + (inter.gdense.empty() ? 0 : inter.gdense[0]);
  // The highest deviance position is dense + 7, hence a length of dense + 8: three dense terms use
  // positions 8 to 10 and need 11 places.
  return std::max(static_cast<long long>(_aod) * inter.nfactdsub, dense + 8);
}

// Steps through the reduced models, one per call; true asks the caller for another fit. Starting
// at aodev 3, it stores at positions 10, 9 and 8, then the restored full model is fitted and the
// next call prints and returns false.
bool deviance_after_loop(FIT& reml, MODEL& inter, OPTIONS& control, int nedf,
                         const std::vector<int>& submds0) {
  const double m = *reml.P_deviance;
  if (m == 0.0) return false;
  if (control.aodev > 0) {
    // The fit holds dense terms 1..t: its deviance goes to position t + 7.
    const int t = control.aodev;
    const long long at = static_cast<long long>(t) + 7;
    // The bound must be tested before aodev changes, because aod_length drops to 1 once aodev is
    // 0.
    if (at < aod_length(inter, control)) reml.P_aod[at] = m;
    if (t > 1) {
      // Raising term t above submod takes it out of the next fit and makes expected_singularities
      // count its levels. The floor of 1 keeps the code positive even for a negative submod.
      if (t - 1 < inter.nfactp) inter.P_submds[t - 1] = std::max(inter.submod + 1, 1);
      control.aodev = t - 1;
    } else {
      // Every reduced model is done: the full model once more, so that the
      // result and the report belong to it.
      std::copy(submds0.begin(), submds0.end(), inter.P_submds);
      control.aodev = 0;
    }
    return true;
  }
  // The stored deviance has the opposite sign to the reported one: -84.5 on 50 degrees of freedom
  // prints 84.50 and a factor of 1.69.
  notice("Deviance from GLM fit:%9.2f\n", -m);
  notice("Variance heterogenity factor (Deviance/df):%8.2f\n", -m / nedf);
  notice("(assuming %d degrees of freedom)\n", nedf);
  return false;
}

}  // namespace tamzel_r

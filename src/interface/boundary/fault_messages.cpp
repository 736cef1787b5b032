/*
 * Turns the engine's numeric fault codes into fixed English texts. A caller that knows the class
 * of the failed structure enters through structure_fault_message, which tries its class-specific
 * texts first and hands what is left to the general table in fault_message. Both return string
 * literals, so the caller neither frees nor copies them, and no state is kept between calls.
 */
#include "boundary/fault_messages.h"

#include "services/vocabulary.h"

namespace tamzel_r {

// The rules are tried from the top and the first that holds wins, so an exact code must stand
// above the range that contains it. Code 3015 fails f > 3900 and meets its own line before f >=
// 3000 could take it. Bounds differ between > and >=: 2000 is not above 2000 and falls to the rule
// f > 1005.
const char* fault_message(std::int32_t f) {
  if (f > 300000) return "Invalid Poisson data";
  if (f > 200000) return "Invalid binary data";
  if (f > 100000) return "Out of memory absorbing";
  if (f > 3900) return "Failed forming R scores: Increase memory?";
  if (f == 3015) return "XFA structures can only be used cross I for now";
  if (f >= 3000) return "Failed forming G scores: Increase memory?";
  if (f == 2130) return "No or Negative residual variation";
  if (f > 2000) return "PROGRAM failed in AIDGGI";
  if (f > 1005) return "Variance structure is not positive definite";
  if (f > 1000) return "Correlation structure is not positive definite";
  if (f >= 500) return "Tamzel failed in ABSorption: Send job to Quelda";
  if (f >= 400) return "Tamzel failed in AIABS: Increase memory?";
  if (f == 333) return "Tamzel failed to build MME (XXG); try increasing 'workspace'.";
  if (f == 315) return "Tamzel failed to form XFA factors (XXF)";
  if (f >= 300) return "Tamzel failed while processing the Pedigree";
  if (f == 280) return "Residual Variance is Zero";
  if (f >= 130) return "PROGRAMMING error AIXDWX";
  if (f > 110) return "PROGRAMMING error K7VVRW (aigetr)";
  if (f > 100) return "PROGRAMMING error";
  if (f > 50) return "Prediction error";
  if (f == 44) return "Variance structure does not match data";
  // The single codes 3 to 6 and 9 have their own texts; 9 must come before f > 6, which takes the
  // codes left between 7 and 50. Codes 0, 1 and negative ones reach the last line.
  if (f == 3) return "Negative Sum of Squares";
  if (f == 4) return "Failed to process MYOWNGDG files";
  if (f == 5) return "Inconsistent correlated factors";
  if (f == 6) return "Insufficient workspace.";
  if (f == 9) return "Increase workspace or restructure the model";
  if (f > 6) return "Failed ordering equations. Increase workspace";
  if (f == 2) return "Pedigree factor has wrong size";
  return "Unhandled exception";
}

// Class 10 with code 1010 gets the factor analytic text, while class 1 with the same code falls
// through to the general variance structure text.
const char* structure_fault_message(std::int32_t f, std::int32_t cls) {
  if ((f == 1010 || f == -1010) && cls == Class::Spatial)
    return "Matern correlation could not be formed: a Bessel, gamma or digamma function "
           "evaluation failed";
  if (f == 1010 && (cls == 10 || cls == 13))
    return "Factor analytic structure cannot be formed: its order is below 2, a variance of "
           "its starting matrix is not positive, a variance is below 1e-8 or its parameter "
           "count does not fit the number of factors";
  if (f == 1015 && cls == 15)
    return "Extended factor analytic structure cannot be formed: its order is below 2 or its "
           "parameter count is not the number of traits times the number of factors plus one";
  return fault_message(f);
}

}  // namespace tamzel_r

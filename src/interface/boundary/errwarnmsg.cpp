// Engine fault codes raised in R as errors or warnings.
#include "boundary/boundary.h"
#include "boundary/fault_messages.h"
#include "constants.h"
#include "structures/structures.h"

namespace tamzel_r {

void errwarnmsg(int fail, int ifault) {
  throw_if_stopping();  // a stopped call has no fault to report
  const char* text = structure_fault_message(ifault, failed_structure().cls);
  if (fail == _hardFail) throw RInputError(text);
  r_warning(text);
}

}  // namespace tamzel_r

// Fit entry.
#include <string>

#include "entries.h"
#include "rboundary.h"

using namespace tamzel_r;

extern "C" SEXP aidata(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return call_entry("aidata", []() -> SEXP {
    throw RInputError("aidata: the fit is not available in this build");
  });
}

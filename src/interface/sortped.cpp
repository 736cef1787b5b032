// Pedigree ordering.
#include "entries.h"
#include "rboundary.h"

using namespace tamzel_r;

extern "C" SEXP sortped(SEXP, SEXP) {
  return call_entry("sortped", []() -> SEXP {
    throw RInputError("sortped: not available in this build");
  });
}

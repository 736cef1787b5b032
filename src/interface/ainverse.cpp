// Inverse relationship matrix of a pedigree.
#include "entries.h"
#include "rboundary.h"

using namespace tamzel_r;

extern "C" SEXP ainverse(SEXP) {
  return call_entry("ainverse", []() -> SEXP {
    throw RInputError("ainverse: not available in this build");
  });
}

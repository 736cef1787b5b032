// Registration of the native entry points; dynamic symbol lookup is off, so R
// reaches only what is listed here, through the registered routine objects or
// by name (.Call("name", ..., PACKAGE = "aireml")).
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "ai/ai.h"
#include "entries.h"
#include "services/large_buffer.h"

namespace {
// An entry point as R's generic routine pointer, through void (*)(), the
// type a function pointer may be cast from and to without a warning.
template <class F>
DL_FUNC entry(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

const R_CallMethodDef call_methods[] = {
    {"aidata", entry(&aidata), 7},
    {"aidata_tables", entry(&aidata_tables), 6},
    {"ainverse", entry(&ainverse), 1},
    {"sortped", entry(&sortped), 2},
    {"smisg", entry(&smisg), 2},
    {"us2fa", entry(&us2fa), 3},
    {"aimatrix", entry(&aimatrix), 3},
    {"tamvgram", entry(&tamvgram), 1},
    {"spl_knots", entry(&spl_knots), 1},
    {"splinek", entry(&splinek), 1},
    {nullptr, nullptr, 0}};
}

extern "C" void R_init_aireml(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  // The engine's scratch files go to R's session temporary directory only.
  SEXP call = PROTECT(Rf_lang1(Rf_install("tempdir")));
  SEXP dir = PROTECT(Rf_eval(call, R_BaseEnv));
  if (TYPEOF(dir) == STRSXP && Rf_length(dir) == 1 && STRING_ELT(dir, 0) != NA_STRING)
    wv_set_scratch_directory(CHAR(STRING_ELT(dir, 0)));
  UNPROTECT(2);
}

// The large blocks kept for the next fit go with the library.
extern "C" void R_unload_aireml(DllInfo*) {
  release_kept_huge_blocks();
  release_kept_workspace();
}

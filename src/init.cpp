// Registration of the native entry points; dynamic symbol lookup is off, so R
// reaches only what is listed here, through the registered routine objects or
// by name (.Call("name", ..., PACKAGE = "aireml")).
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "ai/ai.h"
#include "entries.h"

namespace {
const R_CallMethodDef call_methods[] = {
    {"aidata", reinterpret_cast<DL_FUNC>(&aidata), 7},
    {"aidata_tables", reinterpret_cast<DL_FUNC>(&aidata_tables), 6},
    {"ainverse", reinterpret_cast<DL_FUNC>(&ainverse), 1},
    {"sortped", reinterpret_cast<DL_FUNC>(&sortped), 2},
    {"smisg", reinterpret_cast<DL_FUNC>(&smisg), 2},
    {"us2fa", reinterpret_cast<DL_FUNC>(&us2fa), 3},
    {"aimatrix", reinterpret_cast<DL_FUNC>(&aimatrix), 3},
    {"tamvgram", reinterpret_cast<DL_FUNC>(&tamvgram), 1},
    {"spl_knots", reinterpret_cast<DL_FUNC>(&spl_knots), 1},
    {"splinek", reinterpret_cast<DL_FUNC>(&splinek), 1},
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

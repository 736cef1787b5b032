// Registration of the native entry points; dynamic symbol lookup is off, so R
// reaches only what is listed here.
#include <R_ext/Rdynload.h>

#include "entries.h"

namespace {
const R_CallMethodDef call_methods[] = {
    {"aidata", reinterpret_cast<DL_FUNC>(&aidata), 7},
    {"aidata_tables", reinterpret_cast<DL_FUNC>(&aidata_tables), 6},
    {"ainverse", reinterpret_cast<DL_FUNC>(&ainverse), 1},
    {"sortped", reinterpret_cast<DL_FUNC>(&sortped), 2},
    {nullptr, nullptr, 0}};
}

extern "C" void R_init_aireml(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

// The hooks through which the engine reaches R: console text, a progress line
// with the time of day, one data record of the current fit, and the check for
// a user interrupt.  They are
// defined by the interface layer (and by small stand-ins in the engine tests),
// so nothing under src/engine includes R's headers.
#pragma once
#include <cstdint>

extern "C" {
// Formatted text to the R console.  Text that comes from data or from the
// message queue must be passed as the value of a "%s", never as the format.
void vprt_(const char* format, ...);

// Prints "<text> <hh:mm:ss>" on the console.  `len` is the engine's hidden
// text length; the text itself is NUL-terminated.
void fmessage_(const char* text, int len);

// Copies data record |nrow| (1-based) of the current fit into dvec.
// `x` and `lbin` are not used.
void rstore_(double* x, int32_t& lbin, double* dvec, int32_t& nrow);

// Returns 1 when the current call is to stop: the user interrupted it, or a
// handler of one of its console messages left it.  Cheap enough to call once
// per unit of long work (R is asked at most every few hundredths of a
// second); once it returned 1 it returns 1 until the call is back in R.  A
// routine that sees 1 stores kInterruptFault through k7vflt_ and returns
// through its fault path; the interface layer then raises the interrupt.
int32_t k7vintr_();
}

// Fault code of a routine stopped by k7vintr_.
constexpr int32_t kInterruptFault = 999999999;

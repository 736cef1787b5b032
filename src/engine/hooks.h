// The three hooks through which the engine reaches R: console text, a progress
// line with the time of day, and one data record of the current fit.  They are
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
}

// The R boundary: the .Call wrapper and its errors, warnings and console
// messages, protection, the checked readers of R values, the engine's hooks,
// the model-frame accessor and the clocks.
//
// Every .Call entry runs its body through call_entry(), which
// turns C++ exceptions into R errors only after every C++ frame that owns
// memory has unwound.  Code below the boundary never calls Rf_error or
// Rf_warning directly: it throws RInputError, or queues a warning with
// r_warning() which the boundary raises after the body has returned.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/message_queue.h"

namespace tamzel_r {

// An input or fit error whose text is raised unchanged as the R error.
struct RInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An R condition (error, interrupt) caught while calling into R; the boundary
// resumes it once the C++ frames are gone.
struct RUnwind {
  SEXP token;
};

// Counts PROTECTs in one scope and releases them when the scope ends.
class Protector {
 public:
  Protector() = default;
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;
  ~Protector() {
    if (n_ > 0) Rf_unprotect(n_);
  }
  SEXP operator()(SEXP x) {
    Rf_protect(x);
    ++n_;
    return x;
  }
  int count() const { return n_; }

 private:
  int n_ = 0;
};

// Runs an R API call that may signal an R error; the error becomes RUnwind.
SEXP r_safe(const std::function<SEXP()>& f);

// Allocation through R that cannot longjmp past C++ frames.
SEXP r_alloc(SEXPTYPE type, R_xlen_t n);
SEXP r_alloc_matrix(SEXPTYPE type, int nrow, int ncol);
SEXP r_mkchar(const char* s);
SEXP r_eval(SEXP call, SEXP env);

// A warning raised in R when the current entry returns.
void r_warning(const std::string& text);

// The warnings a fit of the current call has left for R (its pending
// warnings and the engine's message queue), set aside while another fit of
// the same call runs.
struct HeldWarnings {
  std::vector<std::string> pending;
  MessageQueue queue;
};
// Sets the current call's warnings aside (returned) and resets what the
// engine keeps per call, so that another fit in the same call starts as a
// call does; restore_warnings puts a set back in place of what is there.
HeldWarnings set_aside_warnings();
void restore_warnings(HeldWarnings held);

// Console text of a notice or progress line, as an R message condition with
// the text unchanged (no line end added), so that suppressMessages() and
// message handlers see it.  Never throws: when a handler leaves the call, the
// call is stopping.
void console_message(const std::string& text);

// The text of a printf-style format and its arguments.
std::string vformat(const char* format, va_list ap);

// printf-style console_message for interface code; throws RStop when a
// handler left the call.
void notice(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Stopping a call from inside: when R code that a call runs (a check for a
// user interrupt, a console message and its handlers) jumps out, the jump is
// kept and the call is "stopping".  The engine then returns through its fault
// path and the interface code throws RStop; call_entry releases everything
// and continues R's jump (an interrupt, or the handler that left the call).
struct RStop {};

// Runs fn(data) under R's unwind protection.  Returns false when R jumped out
// (the call is stopping from then on) or when it was already stopping, in
// which case fn is not run.  Never throws.
bool r_run_or_stop(void (*fn)(void*), void* data);

// True once the current call is stopping.
bool stopping();

// Throws RStop when the current call is stopping.
void throw_if_stopping();

// Asks R whether the user interrupted (at most every few hundredths of a
// second; calls in between only answer from the last look) and returns true
// once the call is stopping.  Never throws: for the engine's hook.
bool poll_interrupt();

// poll_interrupt() for interface code: throws RStop when the call is stopping.
void check_interrupt();

// Body of a .Call entry.  Clears the engine's message queue first; after the
// body returns, hands the queue's warnings and errors and the pending warnings
// to R; on an exception releases everything and raises the R error.
SEXP call_entry(const char* entry, const std::function<SEXP()>& body);

// List access by name (first exact match, or R's NULL) and by 0-based index.
SEXP elem(SEXP list, const char* name);
SEXP ielem(SEXP list, int i);

// Checked readers for arguments that come from R.  `what` names the argument
// in the error text.
SEXP need_elem(SEXP list, const char* name, const char* what);
int as_int_scalar(SEXP x, const char* what);
double as_real_scalar(SEXP x, const char* what);
std::string as_string_scalar(SEXP x, const char* what);

// ---- Checked readers for the R objects a fit receives ----------------------
// Every failure throws RInputError with a text that names the object, so the
// boundary can raise it as the R error after the C++ frames have unwound.

// printf-style text of a message (at most 1023 characters are kept).
template <class... Args>
std::string text(const char* format, Args... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// A number as R shows it in a message: NA, NaN, Inf and -Inf by name,
// others as %g.
std::string shown(double v);

// Attribute `name` of `obj`; throws "<what>: attribute '<name>' is missing".
SEXP need_attr(SEXP obj, const char* name, const std::string& what);

// True for an integer, double or logical vector.
bool is_number_vector(SEXP x);

// First value as an integer: numeric, non-empty, not NA, whole and in range.
int first_int(SEXP x, const std::string& what);
// As first_int, but R's NA gives `na_value`.
int first_int_or(SEXP x, int na_value, const std::string& what);
// First value as a double (NA stays NA); numeric and non-empty.
double first_real(SEXP x, const std::string& what);
// All values as integers (no NA, whole numbers); `what` names the object.
std::vector<int> int_values(SEXP x, const std::string& what);
// All values as doubles (NA stays NA).
std::vector<double> real_values(SEXP x, const std::string& what);
// All texts of a character vector (NA becomes "NA").
std::vector<std::string> string_values(SEXP x, const std::string& what);
// The names attribute as texts (empty when there is none).
std::vector<std::string> names_of(SEXP x);
// Numbers of the stand-alone entries: a factor's codes are not its values,
// and a scalar argument holds exactly one value.  `what` names the argument.
void need_plain_numbers(SEXP x, const std::string& what);
int single_int(SEXP x, const std::string& what);
double single_real(SEXP x, const std::string& what);
// An R list; throws "<what> must be a list" otherwise.
SEXP need_list(SEXP x, const std::string& what);

// An engine fault as an R error (fail = 2) or a deferred R warning.
void errwarnmsg(int fail, int ifault);

// ---- Clocks of the trace and the debug lines -------------------------------
// Processor seconds since the previous call; with reset != 0 restarts at 0.
double etime(int reset);
// The system's ctime text of now (ends with a new line).
std::string stime();
// Time of day as hh:mm:ss.
std::string xtime();
std::string format_time_of_day(int h, int m, int s);

}  // namespace tamzel_r

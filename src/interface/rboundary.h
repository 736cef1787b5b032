// The R boundary: every .Call entry runs its body through call_entry(), which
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
#include <functional>
#include <stdexcept>
#include <string>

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

}  // namespace tamzel_r

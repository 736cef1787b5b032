#include "boundary/boundary.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "services/message_queue.h"
#include "services/output_units.h"
#include "structures/structures.h"

namespace tamzel_r {

namespace {

std::vector<std::string>& pending_warnings() {
  static std::vector<std::string> w;
  return w;
}

// A continuation token of R's unwinding, made and preserved on first use.
SEXP preserved_token(SEXP& token) {
  if (token == nullptr) {
    token = R_MakeUnwindCont();
    R_PreserveObject(token);
  }
  return token;
}

SEXP unwind_token() {
  static SEXP token = nullptr;
  return preserved_token(token);
}

// The jump that stops the current call: its own continuation token, so that
// the r_safe calls that still run while the call unwinds leave it alone.
struct StopState {
  bool stopping = false;
};

StopState& stop_state() {
  static StopState s;
  return s;
}

SEXP stop_token() {
  static SEXP token = nullptr;
  return preserved_token(token);
}

struct GuardedCall {
  void (*fn)(void*);
  void* data;
};

SEXP run_guarded(void* data) {
  auto* g = static_cast<GuardedCall*>(data);
  g->fn(g->data);
  return R_NilValue;
}

struct SafeCall {
  const std::function<SEXP()>* f;
};

SEXP run_safe(void* data) { return (*static_cast<SafeCall*>(data)->f)(); }

void on_jump(void* jbuf, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jbuf), 1);
}

// Message buffer for the final Rf_error: static, so that nothing with a
// destructor is alive when R longjmps out of the entry.
char g_errbuf[8192];

// The texts of R errors and warnings carry no line end of their own (R adds
// its own layout): trailing new lines of engine and interface texts go here.
void set_error(const char* text) {
  std::strncpy(g_errbuf, text, sizeof g_errbuf - 1);
  g_errbuf[sizeof g_errbuf - 1] = '\0';
  for (std::size_t n = std::strlen(g_errbuf); n > 0 && g_errbuf[n - 1] == '\n'; --n)
    g_errbuf[n - 1] = '\0';
}

// Queue levels 3 (Warning), 4 (Error) and 5 become R warnings, in queue order.
void collect_queue_warnings(std::vector<std::string>& out) {
  const MessageQueue& q = k7vxer_;
  for (int s = 0; s < MessageQueue::kSlots; ++s) {
    if (q.level[s] == 0) break;
    if (q.level[s] < 3) continue;
    std::string t(q.text[s], MessageQueue::kWidth);
    t.erase(t.find_last_not_of(' ') + 1);
    out.push_back(t);
  }
}

// Raises the queue's warnings and errors, then the pending warnings, as R
// warnings.  With options(warn = 2) Rf_warning may not return, so the texts
// live in static storage and no C++ object is alive while it runs (R resets
// its protect stack on such a jump).
void raise_warnings() {
  static std::vector<std::string> issued;
  {
    std::vector<std::string> warns;
    collect_queue_warnings(warns);
    for (auto& w : pending_warnings()) warns.push_back(w);
    pending_warnings().clear();
    issued.swap(warns);
  }
  for (std::size_t i = 0; i < issued.size(); ++i) {
    set_error(issued[i].c_str());
    if (i + 1 == issued.size()) {
      issued.clear();
      issued.shrink_to_fit();
    }
    Rf_warning("%s", g_errbuf);
  }
}

}  // namespace

SEXP r_safe(const std::function<SEXP()>& f) {
  SEXP token = unwind_token();
  SafeCall data{&f};
  static std::jmp_buf jbuf;
  std::jmp_buf saved;
  std::memcpy(&saved, &jbuf, sizeof jbuf);  // calls may nest through user R code
  if (setjmp(jbuf)) {
    std::memcpy(&jbuf, &saved, sizeof jbuf);
    throw RUnwind{token};
  }
  SEXP res = R_UnwindProtect(run_safe, &data, on_jump, &jbuf, token);
  std::memcpy(&jbuf, &saved, sizeof jbuf);
  SETCAR(token, R_NilValue);
  return res;
}

bool r_run_or_stop(void (*fn)(void*), void* data) {
  StopState& st = stop_state();
  if (st.stopping) return false;
  SEXP token = stop_token();
  GuardedCall g{fn, data};
  static std::jmp_buf jbuf;
  std::jmp_buf saved;
  std::memcpy(&saved, &jbuf, sizeof jbuf);  // R code run here may call an entry again
  if (setjmp(jbuf)) {
    std::memcpy(&jbuf, &saved, sizeof jbuf);
    st.stopping = true;  // the token keeps the jump until the boundary
    return false;
  }
  R_UnwindProtect(run_guarded, &g, on_jump, &jbuf, token);
  std::memcpy(&jbuf, &saved, sizeof jbuf);
  SETCAR(token, R_NilValue);
  return true;
}

bool stopping() { return stop_state().stopping; }

void throw_if_stopping() {
  if (stop_state().stopping) throw RStop{};
}

namespace {
// base::message(text, domain = NA, appendLF = FALSE): the text is neither
// translated nor given a line end.
void signal_message(void* data) {
  SEXP s = Rf_protect(Rf_mkString(static_cast<const char*>(data)));
  SEXP na = Rf_protect(Rf_ScalarLogical(NA_LOGICAL));
  SEXP no = Rf_protect(Rf_ScalarLogical(FALSE));
  SEXP call = Rf_protect(Rf_lang4(Rf_install("message"), s, na, no));
  SET_TAG(CDDR(call), Rf_install("domain"));
  SET_TAG(CDR(CDDR(call)), Rf_install("appendLF"));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(4);
}
}  // namespace

void console_message(const std::string& text) {
  if (text.empty()) return;
  r_run_or_stop(signal_message, const_cast<char*>(text.c_str()));
}

std::string vformat(const char* format, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  std::string buf(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(&buf[0], buf.size(), format, ap2);
  va_end(ap2);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

void notice(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string buf = vformat(format, ap);
  va_end(ap);
  console_message(buf);
  throw_if_stopping();
}

SEXP r_alloc(SEXPTYPE type, R_xlen_t n) {
  return r_safe([&] { return Rf_allocVector(type, n); });
}

SEXP r_alloc_matrix(SEXPTYPE type, int nrow, int ncol) {
  return r_safe([&] { return Rf_allocMatrix(type, nrow, ncol); });
}

SEXP r_mkchar(const char* s) {
  return r_safe([&] { return Rf_mkChar(s); });
}

SEXP r_eval(SEXP call, SEXP env) {
  return r_safe([&] { return Rf_eval(call, env); });
}

void r_warning(const std::string& text) { pending_warnings().push_back(text); }

HeldWarnings set_aside_warnings() {
  HeldWarnings held;
  held.pending.swap(pending_warnings());
  held.queue = k7vxer_;
  int32_t clear = 0;
  k7vcormsg_("", clear, 0);
  k7vvar_reset_();
  return held;
}

void restore_warnings(HeldWarnings held) {
  pending_warnings().swap(held.pending);
  k7vxer_ = held.queue;
}

SEXP call_entry(const char* entry, const std::function<SEXP()>& body) {
  SEXP token = nullptr;
  bool failed = false;
  SEXP result = R_NilValue;
  // An entry called again from R code that this call runs keeps the state of
  // the outer call (which is not stopping while it runs R code).
  const StopState outer = stop_state();
  stop_state() = StopState{};
  {
    int32_t clear = 0;
    k7vcormsg_("", clear, 0);
    pending_warnings().clear();
    k7vvar_reset_();  // the engine's caches belong to one call
    try {
      result = body();
    } catch (const RStop&) {
      failed = true;
    } catch (const RUnwind& u) {
      token = u.token;
      failed = true;
    } catch (const RInputError& e) {
      set_error(e.what());
      failed = true;
    } catch (const std::bad_alloc&) {
      set_error((std::string(entry) + ": memory allocation failed").c_str());
      failed = true;
    } catch (const std::exception& e) {
      set_error((std::string(entry) + " failed: " + e.what()).c_str());
      failed = true;
    } catch (...) {
      set_error((std::string(entry) + " failed: unknown exception").c_str());
      failed = true;
    }
    output_units().reset();
    k7vvar_reset_();
  }
  // A stopping call returns nothing, whatever the body did after the jump:
  // R's jump goes on to the handler or the top level that it was bound for.
  if (stop_state().stopping) {
    stop_state() = outer;
    pending_warnings().clear();
    R_ContinueUnwind(stop_token());
  }
  stop_state() = outer;
  // The queue's warnings and errors and the pending warnings reach R also when
  // the call fails: they often explain the failure.
  if (failed) {
    static char errtext[sizeof g_errbuf];
    std::memcpy(errtext, g_errbuf, sizeof g_errbuf);
    raise_warnings();
    if (token != nullptr) R_ContinueUnwind(token);
    Rf_error("%s", errtext);
  }
  Rf_protect(result);
  raise_warnings();
  Rf_unprotect(1);
  return result;
}

SEXP elem(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue || TYPEOF(names) != STRSXP) return R_NilValue;
  R_xlen_t n = Rf_xlength(names);
  if (TYPEOF(list) != VECSXP || Rf_xlength(list) < n) return R_NilValue;
  for (R_xlen_t i = 0; i < n; ++i)
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

SEXP ielem(SEXP list, int i) {
  if (TYPEOF(list) != VECSXP || i < 0 || i >= Rf_xlength(list)) return R_NilValue;
  return VECTOR_ELT(list, i);
}

SEXP need_elem(SEXP list, const char* name, const char* what) {
  SEXP e = elem(list, name);
  if (e == R_NilValue)
    throw RInputError(std::string(what) + ": element '" + name + "' is missing");
  return e;
}

int as_int_scalar(SEXP x, const char* what) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP && TYPEOF(x) != LGLSXP) ||
      Rf_xlength(x) < 1)
    throw RInputError(std::string(what) + " must be a number");
  if (TYPEOF(x) == REALSXP) {
    double v = REAL(x)[0];
    if (ISNAN(v) || v > 2147483647.0 || v < -2147483647.0)
      throw RInputError(std::string(what) + " must be a finite integer");
    return static_cast<int>(v);
  }
  int v = TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  if (v == NA_INTEGER) throw RInputError(std::string(what) + " must not be NA");
  return v;
}

double as_real_scalar(SEXP x, const char* what) {
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) >= 1) return REAL(x)[0];
  if ((TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) && Rf_xlength(x) >= 1) {
    int v = TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
  throw RInputError(std::string(what) + " must be a number");
}

std::string as_string_scalar(SEXP x, const char* what) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) < 1 || STRING_ELT(x, 0) == NA_STRING)
    throw RInputError(std::string(what) + " must be a character string");
  return R_CHAR(STRING_ELT(x, 0));
}

}  // namespace tamzel_r

// Bounded views of work areas.
//
// A routine that writes into an area its caller sized (a row buffer, the
// scratch of a Kronecker product, a block of unit rows) takes it as a
// WorkSpan: the first element and the number of elements the caller made.
// Two kinds of check go with it:
//
// - The routine tests, before it writes, that what it is about to write fits
//   (`fits`); an area too small ends the routine with the workspace fault 6.
//   This test is in every build.
// - In debug and sanitizer builds (AIREML_CHECKED_AREAS) every element access
//   through the view is checked as well, so a write that the first test
//   should have caught stops at once with the name of the area instead of
//   landing past its end.  Release builds compile the access to a plain
//   index.
//
// AIREML_CHECKED_AREAS is defined by the sanitizer builds (DEVELOPING.md,
// tests/engine with AIREML_SANITIZE), by any build with AddressSanitizer, and
// by builds without NDEBUG.
#pragma once
#include <cstdint>
#include <vector>

#include "services/scratch_arrays.h"

#if !defined(AIREML_CHECKED_AREAS)
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
#define AIREML_CHECKED_AREAS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AIREML_CHECKED_AREAS 1
#endif
#endif
#endif

#if defined(AIREML_CHECKED_AREAS)
#include <cstdio>
// An access outside a work area: a fault in the code that sized or filled
// it.  Reported on the error stream and stopped at the faulting access.
[[noreturn]] inline void work_area_overrun(const char* area, std::int64_t index,
                                           std::int64_t length) {
  std::fprintf(stderr, "aireml: access to element %lld of the work area '%s' of %lld elements\n",
               static_cast<long long>(index), area, static_cast<long long>(length));
  std::fflush(stderr);
  __builtin_trap();
}
#define AIREML_AREA_CHECK(ok, area, index, length) \
  do {                                             \
    if (!(ok)) work_area_overrun((area), (index), (length)); \
  } while (0)
#else
#define AIREML_AREA_CHECK(ok, area, index, length) ((void)0)
#endif

template <class T>
class WorkSpan {
 public:
  WorkSpan() = default;
  WorkSpan(T* first, std::int64_t length, const char* area = "work area")
      : p_(first), n_(first != nullptr && length > 0 ? length : 0), area_(area) {}
  // The whole of a vector.
  template <class A>
  WorkSpan(std::vector<T, A>& v, const char* area = "work area")
      : WorkSpan(v.data(), static_cast<std::int64_t>(v.size()), area) {}
  // The whole of a scratch array.
  WorkSpan(Scratch<T>& v, const char* area = "work area")
      : WorkSpan(v.data(), static_cast<std::int64_t>(v.size()), area) {}

  // Element i (from 0).
  T& operator[](std::int64_t i) const {
    AIREML_AREA_CHECK(i >= 0 && i < n_, area_, i, n_);
    return p_[i];
  }
  // Element i (from 1), as the routines that count from 1 index.
  T& at1(std::int64_t i) const { return (*this)[i - 1]; }

  T* data() const { return p_; }
  std::int64_t size() const { return n_; }
  const char* name() const { return area_; }
  // Whether `need` elements fit.
  bool fits(std::int64_t need) const { return need <= n_; }
  // Elements from `offset` on: the rest of the area.
  WorkSpan tail(std::int64_t offset, const char* area) const {
    if (offset < 0 || offset > n_) return WorkSpan(nullptr, 0, area);
    return WorkSpan(p_ + offset, n_ - offset, area);
  }

 private:
  T* p_ = nullptr;
  std::int64_t n_ = 0;
  const char* area_ = "work area";
};

// An owning array of doubles that reads as zeros from its allocation on.
// The memory comes from calloc: a large block is fresh pages that the kernel
// zeroes when they are first touched, so no pass writes the whole array
// before it is used; or it is the workspace of the last fit, of which only
// the pages that fit wrote are cleared.  No R headers: the engine tests
// include it too.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "services/large_buffer.h"

namespace tamzel_r {

// The release of a ZeroedBuffer's block (of `held` doubles: a kept one may be
// larger than asked for): kept for the next fit, or freed.
struct GiveBack {
  std::size_t held = 0;
  void operator()(double* p) const {
    if (!keep_workspace(p, held)) std::free(p);
  }
};

class ZeroedBuffer {
 public:
  // Releases the old contents, then allocates n zeros; throws std::bad_alloc
  // when the memory cannot be had (the buffer is then empty).  The workspace
  // the last fit gave back serves when it is large enough (see
  // keep_workspace).
  void reset(std::size_t n) {
    p_.reset();
    n_ = 0;
    if (n == 0) return;
    const KeptWorkspace k = take_kept_workspace(n);
    if (k.p != nullptr) {
      p_ = Block(k.p, GiveBack{k.n});
      n_ = n;
      return;
    }
    void* q = std::calloc(n, sizeof(double));
    if (q == nullptr) throw std::bad_alloc();
    // A large workspace is fresh pages, none touched yet: it takes huge
    // pages, so that a fit faults in a fraction of the pages.
    if (n * sizeof(double) >= kFreshPagesFrom) advise_huge_pages(q, n * sizeof(double));
    p_ = Block(static_cast<double*>(q), GiveBack{n});
    n_ = n;
  }
  std::size_t size() const { return n_; }
  double* data() { return p_.get(); }
  const double* data() const { return p_.get(); }
  double& operator[](std::size_t i) { return p_[i]; }
  const double& operator[](std::size_t i) const { return p_[i]; }
  double* begin() { return p_.get(); }
  double* end() { return p_.get() + n_; }

 private:
  using Block = std::unique_ptr<double[], GiveBack>;
  Block p_;
  std::size_t n_ = 0;  // doubles asked for
};

}  // namespace tamzel_r

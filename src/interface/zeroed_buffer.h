// An owning array of doubles that reads as zeros from its allocation on.
// The memory comes from calloc: a large block is fresh pages that the kernel
// zeroes when they are first touched, so no pass writes the whole array
// before it is used; or it is the workspace of the last fit, of which only
// the pages that fit wrote are cleared.  No R headers: the engine tests
// include it too.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "services/large_buffer.h"

namespace tamzel_r {

class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  ZeroedBuffer(ZeroedBuffer&& o) noexcept : p_(o.p_), n_(o.n_), held_(o.held_) {
    o.p_ = nullptr;
    o.n_ = o.held_ = 0;
  }
  ZeroedBuffer& operator=(ZeroedBuffer&& o) noexcept {
    if (this != &o) {
      give_back();
      p_ = o.p_;
      n_ = o.n_;
      held_ = o.held_;
      o.p_ = nullptr;
      o.n_ = o.held_ = 0;
    }
    return *this;
  }
  ~ZeroedBuffer() { give_back(); }

  // Releases the old contents, then allocates n zeros; throws std::bad_alloc
  // when the memory cannot be had (the buffer is then empty).  The workspace
  // the last fit gave back serves when it is large enough (see
  // keep_workspace).
  void reset(std::size_t n) {
    give_back();
    if (n == 0) return;
    const KeptWorkspace k = take_kept_workspace(n);
    if (k.p != nullptr) {
      p_ = k.p;
      n_ = n;
      held_ = k.n;
      return;
    }
    void* q = std::calloc(n, sizeof(double));
    if (q == nullptr) throw std::bad_alloc();
    // A large workspace is fresh pages, none touched yet: it takes huge
    // pages, so that a fit faults in a fraction of the pages.
    if (n * sizeof(double) >= kFreshPagesFrom) advise_huge_pages(q, n * sizeof(double));
    p_ = static_cast<double*>(q);
    n_ = held_ = n;
  }
  std::size_t size() const { return n_; }
  double* data() { return p_; }
  const double* data() const { return p_; }
  double& operator[](std::size_t i) { return p_[i]; }
  const double& operator[](std::size_t i) const { return p_[i]; }
  double* begin() { return p_; }
  double* end() { return p_ + n_; }

 private:
  // The block goes to be kept for the next fit, or is freed.
  void give_back() noexcept {
    if (p_ != nullptr && !keep_workspace(p_, held_)) std::free(p_);
    p_ = nullptr;
    n_ = held_ = 0;
  }
  double* p_ = nullptr;
  std::size_t n_ = 0;     // doubles asked for
  std::size_t held_ = 0;  // doubles of the block (a kept one may be larger)
};

}  // namespace tamzel_r

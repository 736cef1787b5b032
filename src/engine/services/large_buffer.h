// Large uninitialised arrays of plain values.  On Linux they are asked to be
// backed by transparent huge pages: an array of hundreds of megabytes read
// at random (a pedigree's rows, a linked cell store) then costs a fraction
// of the page faults and address-translation misses of small pages.
// Elsewhere, and for small arrays, they are plain heap memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

// Asks that the whole 2 MB pages inside [p, p + bytes) be backed by huge
// pages, before anything is written there; a hint that may be refused.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Blocks from this size on are fresh pages from the system, never reused
// heap memory (the C library's largest threshold for mapping a block of its
// own), so that advice given on them comes before anything touches them.
constexpr std::size_t kFreshPagesFrom = std::size_t(32) << 20;

// v becomes n zeros.  When it must grow, its old storage goes first and a
// large new block is asked for huge pages before it is written.
template <class T>
void assign_zeros(std::vector<T>& v, std::size_t n) {
  if (n > v.capacity()) {
    std::vector<T>().swap(v);
    v.reserve(n);
    if (n * sizeof(T) >= kFreshPagesFrom) advise_huge_pages(v.data(), n * sizeof(T));
  }
  v.assign(n, T());
}

// The allocator of std::vectors that grow to tens of megabytes in a fit
// (kept layouts and orders, rows gathered record by record): a block from
// 4 MB on is aligned on and asked for huge pages, so that filling it costs a
// fraction of the page faults; smaller blocks are plain heap memory.
template <class T>
struct HugePageAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned for plain values");
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (!huge(n)) return static_cast<T*>(::operator new(bytes));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = nullptr;
    if (posix_memalign(&p, kHuge, rounded) == 0) {
      advise_huge_pages(p, rounded);
      return static_cast<T*>(p);
    }
#endif
    void* q = std::malloc(bytes);
    if (q == nullptr) throw std::bad_alloc();
    return static_cast<T*>(q);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (huge(n))
      std::free(p);
    else
      ::operator delete(p);
  }

 private:
  static constexpr std::size_t kHuge = std::size_t(2) << 20;
  static bool huge(std::size_t n) { return n * sizeof(T) >= 2 * kHuge; }
};
template <class T, class U>
bool operator==(const HugePageAllocator<T>&, const HugePageAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const HugePageAllocator<T>&, const HugePageAllocator<U>&) noexcept {
  return false;
}
// A vector whose large storage takes huge pages.
template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

template <class T>
class LargeBuffer {
  static_assert(std::is_trivial<T>::value, "LargeBuffer holds plain values");

 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t n) { reset(n); }
  ~LargeBuffer() { release(); }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Room for n values (contents not kept, not initialised).
  void reset(std::size_t n) {
    release();
    if (n == 0) return;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    if (bytes >= 2 * kHuge) {
      const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
      void* p = nullptr;
      if (posix_memalign(&p, kHuge, rounded) == 0) {
        advise_huge_pages(p, rounded);
        p_ = static_cast<T*>(p);
        n_ = n;
        huge_ = true;
        return;
      }
    }
#endif
    p_ = static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    n_ = n;
  }

  T* get() const { return p_; }
  T& operator[](std::size_t i) const { return p_[i]; }
  std::size_t size() const { return n_; }

 private:
  void release() {
    if (p_ == nullptr) return;
    if (huge_)
      std::free(p_);
    else
      ::operator delete(p_, std::align_val_t(alignof(T)));
    p_ = nullptr;
    n_ = 0;
    huge_ = false;
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  bool huge_ = false;
};

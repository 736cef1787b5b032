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
#include <utility>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

// The size of a huge page.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

#if defined(__linux__)
// Gives the advice to the whole pages of `page` bytes (a power of two)
// inside [p, p + bytes); a hint that may be refused.
inline void advise_whole_pages(void* p, std::size_t bytes, std::uintptr_t page, int advice) {
  if (p == nullptr) return;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, advice);
}
#endif

// Asks that the whole 2 MB pages inside [p, p + bytes) be backed by huge
// pages, before anything is written there; a hint that may be refused.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  advise_whole_pages(p, bytes, kHugePage, MADV_HUGEPAGE);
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
template <class T, class A>
void assign_zeros(std::vector<T, A>& v, std::size_t n) {
  if (n > v.capacity()) {
    std::vector<T, A>().swap(v);
    v.reserve(n);
    if (n * sizeof(T) >= kFreshPagesFrom) advise_huge_pages(v.data(), n * sizeof(T));
  }
  v.assign(n, T());
}

// Blocks from this size on are had whole 2 MB pages at a time, aligned on
// them and asked for huge pages (huge_page_block).
constexpr std::size_t kHugeBlockFrom = 2 * kHugePage;

// What the library holds between fits, so that the next fit of a model of
// about the same size writes into pages it already has: pages the library
// has touched cost nothing to touch again, where fresh ones must be found and
// cleared by the system (on a virtual machine by its host too, at several
// microseconds a page, a second for a fit that fills a gigabyte).  Held are
// the blocks of huge pages given back and the pages the last workspace wrote,
// together at most kept_memory_cap() bytes: kKeptMemoryMost, or a sixteenth
// of the machine's memory where that is less.  Blocks held from an earlier
// fit that a fit does not take go when its passes end (ScratchScope), and
// everything held goes when the library is unloaded.  What is held between
// fits is given to the system as memory it may take back when it runs short
// (MADV_FREE): until it does, the pages stay as they were; after, they read
// as zeros.  Sanitizer builds hold nothing.
constexpr std::size_t kKeptMemoryMost = std::size_t(1) << 30;
std::size_t kept_memory_cap();
// Sets the cap (for the tests: 0 restores kept_memory_cap's own) and returns
// the one before.
std::size_t set_kept_memory_cap(std::size_t bytes);
// Lets the system take back the whole pages inside [p, p + bytes) when it
// runs short, while they are held for a later fit (MADV_FREE where there is
// one; else nothing).
void allow_taking_back(void* p, std::size_t bytes) noexcept;

// A block of at least `bytes` in whole 2 MB pages, aligned on them and asked
// for huge pages before anything is written; given back with
// give_huge_block.  {nullptr, 0} where it cannot be had that way (not Linux,
// or no memory): the caller then takes plain heap memory.
//
// Blocks given back are kept, within kept_memory_cap() with the kept
// workspace, and handed out again for a later block they hold (not more than
// twice its size), in this fit or the next.  The contents of a block handed
// out again are undefined, as are those of a fresh one; its whole pages past
// those asked for are given back to the system first (they read as zeros),
// so that a block larger than needed holds no more resident than asked.
struct HugeBlock {
  void* p = nullptr;
  std::size_t bytes = 0;
};
HugeBlock huge_page_block(std::size_t bytes);
// Gives back a block of huge_page_block, or frees p (std::free) when it is
// not one: memory from std::malloc may be given back here too.
void give_huge_block(void* p) noexcept;
// Opened and closed with the outermost ScratchScope: the blocks kept when a
// fit begins and not taken by it are freed when it ends, and the others are
// offered to the system (allow_taking_back), as are blocks given back
// between fits.
void kept_blocks_fit_begins() noexcept;
void kept_blocks_fit_ends() noexcept;
// Frees kept blocks until they hold at most `bytes`: each time the smallest
// that makes the rest of the room alone, else the largest.
void trim_kept_huge_blocks(std::size_t bytes) noexcept;
// Frees every block kept (when the library is unloaded, and for the tests).
void release_kept_huge_blocks() noexcept;
// The blocks kept now, and what they hold (for the tests).
std::size_t kept_huge_blocks();
std::size_t kept_huge_bytes();

// The workspace a fit gives back (n doubles from std::calloc, at least
// kFreshPagesFrom bytes) is kept for the next fit while the pages it wrote
// come to at most kept_memory_cap(), kept blocks being freed to make room
// for them (Linux, not in sanitizer builds): true when it is kept, and the
// caller then does not free it.  A block kept before is freed.  The
// workspace goes first because it is one block, and freeing a few kept
// blocks loses only what passes the cap.
struct KeptWorkspace {
  double* p = nullptr;
  std::size_t n = 0;  // doubles
};
bool keep_workspace(double* p, std::size_t n) noexcept;
// The kept workspace for one of n doubles, its written pages cleared so that
// it reads as zeros throughout, when it holds n doubles and not more than
// twice as many; {} otherwise (a kept one that does not serve is freed).
// The block is the caller's (std::free, or keep_workspace again).
KeptWorkspace take_kept_workspace(std::size_t n) noexcept;
// Makes [p, p + bytes) of heap memory read as zeros, clearing only its
// pages that have been written since they were mapped (present in memory or
// swapped out): the others read as zeros already and stay untouched, so that
// an array sized for the most a routine might use becomes resident only
// where it is used.  Plain clearing where the page map cannot be read, for
// small ranges and in sanitizer builds.
void zero_written_pages(void* p, std::size_t bytes) noexcept;
// Frees the kept workspace (when the library is unloaded, and for the tests).
void release_kept_workspace() noexcept;
// The doubles of the kept workspace and the bytes of the pages it wrote, 0
// when none is kept.
std::size_t kept_workspace_doubles();
std::size_t kept_workspace_bytes();

// The allocator of std::vectors that grow to tens of megabytes in a fit
// (kept layouts and orders, rows gathered record by record, dense blocks):
// a block from 4 MB on is aligned on and asked for huge pages, so that
// filling it costs a fraction of the page faults; smaller blocks are plain
// heap memory.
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
    if (void* p = huge_page_block(bytes).p) return static_cast<T*>(p);
    void* q = std::malloc(bytes);
    if (q == nullptr) throw std::bad_alloc();
    return static_cast<T*>(q);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (huge(n))
      give_huge_block(p);
    else
      ::operator delete(p);
  }

 private:
  static bool huge(std::size_t n) { return n * sizeof(T) >= kHugeBlockFrom; }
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
  LargeBuffer(LargeBuffer&& o) noexcept { swap(o); }
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    LargeBuffer gone(std::move(o));
    swap(gone);
    return *this;
  }

  // Room for n values (contents not kept, not initialised).
  void reset(std::size_t n) {
    release();
    if (n == 0) return;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kHugeBlockFrom) {
      if (void* p = huge_page_block(bytes).p) {
        p_ = static_cast<T*>(p);
        n_ = n;
        huge_ = true;
        return;
      }
    }
    p_ = static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    n_ = n;
  }

  T* get() const { return p_; }
  T& operator[](std::size_t i) const { return p_[i]; }
  std::size_t size() const { return n_; }

 private:
  void swap(LargeBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(huge_, o.huge_);
  }
  void release() {
    if (p_ == nullptr) return;
    if (huge_)
      give_huge_block(p_);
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

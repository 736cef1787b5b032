// Zeroed scratch arrays that the passes of a fit pass on to each other.
// Every pass asks for the same working arrays (of the size of the equations
// or of the records) and gives them back at its end.  While a ScratchScope
// is open, the blocks given back are kept and handed out again, so that a
// pass writes into pages the passes before it already touched instead of
// faulting in fresh ones; large blocks are asked for huge pages when first
// had.  Without a scope, or for small arrays, they are plain heap memory.
// An array reads as zeros, as a value-initialised std::vector does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace scratch_store {

struct Block {
  void* p = nullptr;
  std::size_t bytes = 0;  // what the block holds, at least what was asked
};

// A block of at least `bytes` (contents undefined); throws std::bad_alloc.
Block take(std::size_t bytes);
// Gives a block back: kept for the next take while a scope is open, else freed.
void give(Block b) noexcept;
// Makes the first `bytes` of a block read as zeros.  A large array is
// cleared where its pages have been written, so that the pages an array
// sized for the most it might hold never takes are not made resident.
void zero(void* p, std::size_t bytes) noexcept;
// Hands the blocks kept so far to the store of large blocks (large_buffer.h),
// where any large array may take them: after the passes, the work that
// follows asks for arrays of other sizes than the passes kept.
void hand_on_kept() noexcept;
// Whether blocks are kept in this build (not in sanitizer builds, which give
// every array a block of its own size), and the blocks kept now and what
// they hold (for the tests).
bool keeps();
std::size_t kept_blocks();
std::size_t kept_bytes();

}  // namespace scratch_store

// Opened around the passes of one fit; the blocks kept go when the outermost
// scope ends, and so do the blocks of huge pages kept from an earlier fit
// that this one did not take (kept_blocks_fit_ends).
struct ScratchScope {
  ScratchScope();
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;
};

// n zeros of a plain type, in a block of the scratch store.
template <class T>
class Scratch {
  static_assert(std::is_trivial<T>::value, "scratch arrays hold plain values");
  static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned for plain values");

 public:
  explicit Scratch(std::size_t n) : n_(n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    b_ = scratch_store::take(n * sizeof(T));
    scratch_store::zero(b_.p, n * sizeof(T));
  }
  ~Scratch() { scratch_store::give(b_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T* data() { return static_cast<T*>(b_.p); }
  const T* data() const { return static_cast<const T*>(b_.p); }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + n_; }

 private:
  scratch_store::Block b_;
  std::size_t n_;
};

// The places of a mirrored row whose member carries the current mark: one
// pass over the (member, cell) pairs that reads each member's mark and keeps
// the places that match.  The widest vector units read the marks of sixteen
// members at once and pack the matching places together; both copies write
// the same places.  (A copy for the wide units, gathering eight marks at a
// time, ran slower than the scalar pass.)
#include <algorithm>
#include <cstdint>

#include "equations/ordering_detail.h"
#include "services/vector_units.h"

#if AIREML_WIDE_KERNELS
#include <immintrin.h>
#endif

namespace {

// Four pairs per step, without a branch per place: each place is written at
// the next free slot and kept (the slot advances) only when its mark
// matches.  The four marks are read before the first slot moves, which
// keeps their loads apart from the chain of slots.
size_t marked_places_plain(const int32_t* pairs, size_t end, const int32_t* mark,
                           uint32_t top, int32_t stamp, int32_t* out) {
  auto hit = [&](size_t j) -> size_t {
    return mark[std::min(static_cast<uint32_t>(pairs[2 * j]), top)] == stamp;
  };
  size_t found = 0, j = 0;
  for (; j + 4 <= end; j += 4) {
    // The row is read ahead of the pass, a cache line every other step.
    if ((j & 7) == 0) __builtin_prefetch(pairs + 2 * j + 256);
    const size_t h0 = hit(j), h1 = hit(j + 1), h2 = hit(j + 2), h3 = hit(j + 3);
    out[found] = static_cast<int32_t>(j);
    found += h0;
    out[found] = static_cast<int32_t>(j + 1);
    found += h1;
    out[found] = static_cast<int32_t>(j + 2);
    found += h2;
    out[found] = static_cast<int32_t>(j + 3);
    found += h3;
  }
  for (; j < end; ++j) {
    out[found] = static_cast<int32_t>(j);
    found += hit(j);
  }
  return found;
}

#if AIREML_WIDE_KERNELS

// Sixteen pairs per step: the members taken from two loads, their marks
// gathered and the places of the matching lanes compressed to the front; the
// last step loads and gathers only the lanes below `end`.  A full vector of
// places is stored at the next free slot (out has room for `end` + 16).
// Every processor with these units counts bits in one instruction (popcnt).
__attribute__((target("avx2,avx512f,avx512vl,popcnt"))) size_t marked_places_widest(
    const int32_t* pairs, size_t end, const int32_t* mark, uint32_t top, int32_t stamp,
    int32_t* out) {
  const __m512i tops = _mm512_set1_epi32(static_cast<int32_t>(top));
  const __m512i stamps = _mm512_set1_epi32(stamp);
  const __m512i lane =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i even =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  size_t found = 0;
  for (size_t j = 0; j < end; j += 16) {
    const size_t left = end - j;
    // The row is read a kilobyte ahead of the pass.
    __builtin_prefetch(pairs + 2 * j + 256);
    __builtin_prefetch(pairs + 2 * j + 272);
    // Lanes of the two loads (two words a pair) and of the members.
    const __mmask16 first = left >= 8 ? 0xFFFF : static_cast<__mmask16>((1u << (2 * left)) - 1);
    const __mmask16 second =
        left >= 16 ? 0xFFFF : left > 8 ? static_cast<__mmask16>((1u << (2 * (left - 8))) - 1) : 0;
    const __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    const __m512i lo = _mm512_maskz_loadu_epi32(first, pairs + 2 * j);
    const __m512i hi = _mm512_maskz_loadu_epi32(second, pairs + 2 * j + 16);
    const __m512i v = _mm512_min_epu32(_mm512_permutex2var_epi32(lo, even, hi), tops);
    const __m512i m =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, v, mark, 4);
    const __mmask16 hit = _mm512_mask_cmpeq_epi32_mask(live, m, stamps);
    const __m512i places =
        _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(j)), lane);
    _mm512_storeu_si512(out + found, _mm512_maskz_compress_epi32(hit, places));
    found += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(hit)));
  }
  return found;
}

#endif

}  // namespace

size_t marked_places(const int32_t* pairs, size_t end, const int32_t* mark, uint32_t top,
                     int32_t stamp, int32_t* out) {
#if AIREML_WIDE_KERNELS
  if (vector_units::widest()) return marked_places_widest(pairs, end, mark, top, stamp, out);
#endif
  return marked_places_plain(pairs, end, mark, top, stamp, out);
}

// The places of a mirrored row whose member carries the current mark: one
// pass over the (member, cell) pairs that reads each member's mark and keeps
// the places that match.  The wider vector units read the marks of eight or
// sixteen members at once and pack the matching places together; every copy
// writes the same places.
#include <algorithm>
#include <cstdint>

#include "equations/ordering_detail.h"
#include "services/vector_units.h"

#if AIREML_WIDE_KERNELS
#include <immintrin.h>
#endif

namespace {

// One pair at a time, without a branch per place: each place is written at
// the next free slot and kept (the slot advances) only when its mark matches.
size_t marked_places_plain(const int32_t* pairs, size_t end, const int32_t* mark,
                           uint32_t top, int32_t stamp, int32_t* out) {
  size_t found = 0;
  for (size_t j = 0; j < end; ++j) {
    const uint32_t v = std::min(static_cast<uint32_t>(pairs[2 * j]), top);
    out[found] = static_cast<int32_t>(j);
    found += mark[v] == stamp;
  }
  return found;
}

#if AIREML_WIDE_KERNELS

// For each 8-bit mask of matching lanes, the lanes' numbers packed to the
// front, one byte each.
struct PackTable {
  uint64_t lanes[256];
  constexpr PackTable() : lanes() {
    for (int m = 0; m < 256; ++m) {
      uint64_t t = 0;
      int k = 0;
      for (int lane = 0; lane < 8; ++lane)
        if (m & (1 << lane)) t |= static_cast<uint64_t>(lane) << (8 * k++);
      lanes[m] = t;
    }
  }
};
constexpr PackTable kPack{};

// Eight pairs per step: the members taken from two loads, their marks
// gathered, and the places of the matching lanes packed by a lane shuffle
// from the table.  A full vector of places is stored at the next free slot
// (out has room for `end` + 8 places).
__attribute__((target("avx2,popcnt"))) size_t marked_places_wide(
    const int32_t* pairs, size_t end, const int32_t* mark, uint32_t top, int32_t stamp,
    int32_t* out) {
  const __m256i tops = _mm256_set1_epi32(static_cast<int32_t>(top));
  const __m256i stamps = _mm256_set1_epi32(stamp);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  size_t found = 0, j = 0;
  for (; j + 8 <= end; j += 8) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * j));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * j + 8));
    // Members 0 1 4 5 | 2 3 6 7, then in order.
    const __m256i mixed = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), 0x88));
    const __m256i v = _mm256_min_epu32(_mm256_permute4x64_epi64(mixed, 0xD8), tops);
    const __m256i m = _mm256_i32gather_epi32(mark, v, 4);
    const unsigned hit =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(m, stamps))));
    const __m256i pick = _mm256_cvtepu8_epi32(
        _mm_cvtsi64_si128(static_cast<long long>(kPack.lanes[hit])));
    const __m256i places =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(j)), lane);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + found),
                        _mm256_permutevar8x32_epi32(places, pick));
    found += static_cast<size_t>(__builtin_popcount(hit));
  }
  for (; j < end; ++j) {
    const uint32_t v = std::min(static_cast<uint32_t>(pairs[2 * j]), top);
    out[found] = static_cast<int32_t>(j);
    found += mark[v] == stamp;
  }
  return found;
}

// Sixteen pairs per step: the members taken from two loads, their marks
// gathered and the places of the matching lanes compressed to the front; the
// last step loads and gathers only the lanes below `end`.  A full vector of
// places is stored at the next free slot (out has room for `end` + 16).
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
  if (vector_units::wide()) return marked_places_wide(pairs, end, mark, top, stamp, out);
#endif
  return marked_places_plain(pairs, end, mark, top, stamp, out);
}

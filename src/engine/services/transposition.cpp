// In-place transposition of a rectangular matrix stored by columns, following
// the cycles of the permutation k -> k M mod (MN - 1) (ACM TOMS 513): each
// cycle is moved together with its complementary cycle (k -> MN - 1 - k), a
// marker array of (M + N)/2 entries skips cycles already moved among the first
// positions, and the count of moved elements stops the search early.
#include <numeric>
#include <utility>
#include <vector>

#include "services/services.h"

void trans_(double* A, const int32_t& M, const int32_t& N, const int32_t& MN, int32_t& IOK) {
  IOK = 0;
  if (static_cast<int64_t>(M) * N != MN) {
    IOK = -1;
    return;
  }
  if (M < 2 || N < 2) return;
  if (M == N) {
    for (int64_t j = 0; j < N; ++j)
      for (int64_t i = j + 1; i < M; ++i) std::swap(A[i + j * M], A[j + i * M]);
    return;
  }

  const int64_t last = static_cast<int64_t>(MN) - 1;  // positions 0 and last never move
  // Position k of the result takes the element now at source(k).
  auto source = [&](int64_t k) { return k * M % last; };
  const int64_t nmarks = (static_cast<int64_t>(M) + N) / 2;
  std::vector<char> moved(static_cast<std::size_t>(nmarks), 0);  // positions 1..nmarks-1
  auto mark = [&](int64_t k) {
    if (k < nmarks) moved[static_cast<std::size_t>(k)] = 1;
  };

  // Fixed points are already in place: gcd(M - 1, N - 1) + 1 of them.
  int64_t done = std::gcd(M - 1, N - 1) + 1;

  // Moves the cycle through `start` one step: A[k] := A[source(k)].
  auto move_cycle = [&](int64_t start) {
    const double first = A[start];
    int64_t k = start;
    int64_t length = 0;
    for (;;) {
      mark(k);
      ++length;
      const int64_t from = source(k);
      if (from == start) break;
      A[k] = A[from];
      k = from;
    }
    A[k] = first;
    return length;
  };

  for (int64_t i = 1; i < last && done < MN; ++i) {
    if (source(i) == i) continue;  // fixed point
    if (i < nmarks && moved[static_cast<std::size_t>(i)]) continue;
    // Beyond the markers, i leads its cycle pair only when no member of the
    // cycle or of its complement lies below it.  The walk also finds whether
    // the cycle is its own complement.
    const int64_t complement = last - i;
    if (complement < i) continue;  // its pair was moved with the complement's
    bool leader = true;
    bool self = complement == i;
    for (int64_t k = source(i); k != i; k = source(k)) {
      if (i >= nmarks && (k < i || last - k < i)) {
        leader = false;
        break;
      }
      if (k == complement) self = true;
    }
    if (!leader) continue;
    done += move_cycle(i);
    if (!self) done += move_cycle(complement);
  }
  if (done < MN) IOK = 1;  // the cycle bookkeeping did not cover every element
}

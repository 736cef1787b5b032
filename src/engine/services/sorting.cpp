// Index sorts (quicksort with median-of-three pivots and a final straight
// insertion pass) over keys of several kinds, and the ranks of integer keys.
#include <algorithm>
#include <cstring>
#include <utility>

#include "services/services.h"

namespace {

// Sorts index(1..n) so that the records it names ascend by `less`, which
// compares two record numbers.  Parts of fewer than 10 entries are left to the
// insertion pass; the larger of two parts waits on the stack while the smaller
// is sorted, so the stack never holds more than log2(n) < 31 parts.
template <class Less>
void index_sort(int32_t n, int32_t* index, Less less) {
  if (n <= 0) return;
  auto idx = [index](int32_t k) -> int32_t& { return index[k - 1]; };
  for (int32_t k = 1; k <= n; ++k) idx(k) = k;

  if (n >= 10) {
    int32_t stack_left[31], stack_right[31];
    int32_t depth = 0;
    int32_t L = 1, R = n;
    for (;;) {
      const int32_t M = L + (R - L) / 2;
      if (less(idx(M), idx(L))) std::swap(idx(M), idx(L));
      if (less(idx(R), idx(L))) std::swap(idx(R), idx(L));
      if (less(idx(R), idx(M))) std::swap(idx(R), idx(M));
      const int32_t pivot = idx(M);
      int32_t I = L, J = R;
      for (;;) {
        do ++I; while (less(idx(I), pivot));
        do --J; while (less(pivot, idx(J)));
        if (I >= J) break;
        std::swap(idx(I), idx(J));
      }
      // Parts L..J and J+1..R.
      const int32_t left = J - L + 1, right = R - J;
      const bool left_smaller = left <= right;
      const int32_t small = left_smaller ? left : right;
      const int32_t large = left_smaller ? right : left;
      if (small >= 10) {
        if (left_smaller) {
          stack_left[depth] = J + 1;
          stack_right[depth] = R;
          R = J;
        } else {
          stack_left[depth] = L;
          stack_right[depth] = J;
          L = J + 1;
        }
        ++depth;
      } else if (large >= 10) {
        if (left_smaller)
          L = J + 1;
        else
          R = J;
      } else {
        if (depth == 0) break;
        --depth;
        L = stack_left[depth];
        R = stack_right[depth];
      }
    }
  }

  for (int32_t k = 2; k <= n; ++k) {
    const int32_t rec = idx(k);
    int32_t m = k;
    while (m > 1 && less(rec, idx(m - 1))) {
      idx(m) = idx(m - 1);
      --m;
    }
    idx(m) = rec;
  }
}

// Text comparison with blank padding, bytes unsigned.
int compare_padded(const char* a, const char* b, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const unsigned char x = static_cast<unsigned char>(a[k]);
    const unsigned char y = static_cast<unsigned char>(b[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

void sortix_(const int32_t& n, const int32_t* data, int32_t* index) {
  index_sort(n, index, [data](int32_t a, int32_t b) { return data[a - 1] < data[b - 1]; });
}

void sortd1_(const int32_t& n, const double* data, int32_t* index) {
  index_sort(n, index, [data](int32_t a, int32_t b) { return data[a - 1] < data[b - 1]; });
}

void sortd2_(const int32_t& n, const double* xy, int32_t* index) {
  auto x = [xy](int32_t k) { return xy[2 * (static_cast<int64_t>(k) - 1)]; };
  auto y = [xy](int32_t k) { return xy[2 * (static_cast<int64_t>(k) - 1) + 1]; };
  index_sort(n, index, [&](int32_t a, int32_t b) {
    return y(a) < y(b) || (y(a) == y(b) && x(a) < x(b));
  });
}

void sortrx_(const int32_t& n, const float* data, int32_t* index) {
  index_sort(n, index, [data](int32_t a, int32_t b) { return data[a - 1] < data[b - 1]; });
}

void sortd3_(const int32_t& n, const int32_t& row, const int32_t& lda, const double* a,
             int32_t* index) {
  auto key = [&](int32_t k) { return a[(static_cast<int64_t>(k) - 1) * lda + row - 1]; };
  index_sort(n, index, [&](int32_t p, int32_t q) { return key(p) < key(q); });
}

void sortax_(const int32_t& n, const char* data, const int32_t& len, int32_t* index) {
  auto text = [&](int32_t k) { return data + (static_cast<int64_t>(k) - 1) * len; };
  index_sort(n, index,
             [&](int32_t a, int32_t b) { return compare_padded(text(a), text(b), len) < 0; });
}

void sortav_(const int32_t& n, const char* words, const int32_t* key, int32_t* index,
             const int32_t& nwords) {
  // Record k is the word sequence key(k) .. nwords (empty when key(k) is not
  // a word of `words`); a sequence that is a prefix of the other (equal up to
  // the end of `words`) comes first.
  auto start = [&](int32_t k) -> int64_t {
    const int32_t w = key[k - 1];
    return (w >= 1 && w <= nwords) ? w : int64_t{nwords} + 1;
  };
  auto less = [&](int32_t a, int32_t b) {
    int64_t p = start(a), q = start(b);
    for (; p <= nwords && q <= nwords; ++p, ++q) {
      const int c = std::memcmp(words + 8 * (p - 1), words + 8 * (q - 1), 8);
      if (c != 0) return c < 0;
    }
    return p > nwords && q <= nwords;
  };
  index_sort(n, index, less);
}

void keynkey_(const int32_t* key, int32_t* rank, const int32_t& n) {
  if (n <= 0) return;
  auto r = [rank](int32_t k) -> int32_t& { return rank[k - 1]; };
  r(1) = 1;
  int32_t i = 2;
  for (; i <= n && key[i - 1] >= key[i - 2]; ++i) r(i) = i;
  if (i > n) return;

  // rank := the sorted order, then its inverse in place: every entry is
  // marked by negation and each cycle is followed once.
  sortix_(n, key, rank);
  for (int32_t k = 1; k <= n; ++k) r(k) = -r(k);
  for (int32_t start = 1; start <= n; ++start) {
    if (r(start) > 0) continue;
    int32_t position = start;
    int32_t record = -r(start);
    for (;;) {
      const int32_t following = -r(record);  // the record at position `record`
      r(record) = position;
      if (record == start) break;
      position = record;
      record = following;
    }
  }
}

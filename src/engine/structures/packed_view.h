// Small 1-based views used inside the structures folder: element i of a vector
// and element (i, j) of a packed symmetric matrix (lower triangle by rows).
#pragma once
#include <cstdint>
#include <utility>

namespace structures_detail {

// Position of element (i, j) of a packed symmetric matrix, from 1, either order.
inline int64_t packed_pos(int64_t i, int64_t j) {
  if (j > i) std::swap(i, j);
  return i * (i - 1) / 2 + j;
}

// 1-based view of a double array.
template <class T>
struct Vec1 {
  T* p;
  T& operator()(int64_t i) const { return p[i - 1]; }
};

// Packed symmetric matrix whose element (1, 1) is x(P): S(i, j) in either order.
template <class T>
struct Packed {
  T* p;  // points at element (1, 1)
  T& operator()(int64_t i, int64_t j) const { return p[packed_pos(i, j) - 1]; }
};

}  // namespace structures_detail

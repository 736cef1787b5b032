// 1-based views over plain arrays for the dense routines of this folder.
#pragma once
#include <cstdint>

namespace services_views {

// Packed symmetric storage: element (i, j), j <= i, at i(i-1)/2 + j from 1.
struct Packed {
  double* a;
  double& operator()(int64_t i, int64_t j) const { return a[i * (i - 1) / 2 + j - 1]; }
};

// Element i of an array counted from 1.
template <class T>
struct OneBased {
  T* v;
  T& operator()(int64_t i) const { return v[i - 1]; }
};

}  // namespace services_views

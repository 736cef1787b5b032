// External covariate tables and marker covariates: every record matched to a
// table row by its key, and the packed marker store read per individual.
#include <cmath>
#include <cstring>

#include "equations/equations.h"
#include "hooks.h"

MarkerStore markercommon_;

namespace {

// Row of the key a among keys(1..nux) (ascending) by bisection with tolerance
// 1e-7; 0 when it matches none.  `last_e` and `last_dir` receive the last row
// read and the direction taken from it (-1 down, 1 up, 0 none).
int32_t find_key(double a, const double* keys, int32_t nux, int32_t& last_e, int& last_dir) {
  constexpr double tol = 1e-7;
  last_dir = 0;
  if (nux < 1) {
    last_e = 0;
    return 0;
  }
  int32_t d = nux / 2, e = d + 1;
  for (;;) {
    last_e = e;
    const double k = keys[e - 1];
    const int dir = k > a + tol ? -1 : k < a - tol ? 1 : 0;
    if (dir == 0) return e;
    last_dir = dir;
    if (e == (dir < 0 ? 1 : nux) || d == 0) return 0;
    e += dir * ((d + 1) / 2);
    d /= 2;
  }
}

// The record loop shared by the exact and the nearest-row match (none for
// nrow <= 0).
template <class Unmatched>
void match_records(double* dvec, const int32_t& lk, int32_t* out, const int32_t& nrow,
                   const double* keys, const int32_t& nux, const double& dpmv,
                   int32_t& unmatched, Unmatched on_unmatched) {
  unmatched = 0;
  for (int32_t i = 1; i <= nrow; ++i) {
    int32_t r = -(nrow + 1 - i), lbin = 0;
    rstore_(nullptr, lbin, dvec, r);
    const double a = dvec[lk - 1];
    if (a == dpmv) {
      out[i - 1] = 0;
      continue;
    }
    int32_t e = 0;
    int dir = 0;
    const int32_t row = find_key(a, keys, nux, e, dir);
    if (row > 0) {
      out[i - 1] = row;
    } else {
      out[i - 1] = on_unmatched(a, e, dir);
      ++unmatched;
    }
  }
}

}  // namespace

int32_t mbfrow_(double key, const double* keys, int32_t nux) {
  int32_t e = 0;
  int dir = 0;
  return find_key(key, keys, nux, e, dir);
}

void mbfzed_(double* dvec, const int32_t& /*nwv*/, const int32_t& lk, const int32_t& /*lbin*/,
             int32_t* out, int32_t* /*ldta*/, double* /*work*/, const int32_t& nrow,
             const double* keys, const int32_t& /*half*/, int32_t& /*ncz*/, int32_t& nux,
             const int32_t* /*term*/, const int32_t* /*ibv*/, const double& dpmv,
             const double* /*points*/, const char* /*name*/, const int32_t& /*unit*/,
             int32_t& unmatched, int /*name_len*/) {
  match_records(dvec, lk, out, nrow, keys, nux, dpmv, unmatched,
                [](double, int32_t, int) { return 0; });
}

void sbfzed_(double* dvec, const int32_t& /*nwv*/, const int32_t& lk, const int32_t& /*lbin*/,
             int32_t* out, int32_t* /*ldta*/, double* /*work*/, const int32_t& nrow,
             const double* keys, const int32_t& /*half*/, int32_t& /*ncz*/, int32_t& nux,
             const int32_t* /*term*/, const int32_t* /*ibv*/, const double& dpmv,
             const double* /*points*/, const char* /*name*/, const int32_t& /*unit*/,
             int32_t& unmatched, int /*name_len*/) {
  const int32_t n = nux;
  match_records(dvec, lk, out, nrow, keys, nux, dpmv, unmatched,
                [keys, n](double a, int32_t e, int dir) -> int32_t {
                  constexpr double tol = 1e-7;
                  auto k = [keys](int32_t j) { return keys[j - 1]; };
                  if (n < 1) return 0;
                  if (a < k(1)) return 1;
                  if (a > k(n)) return n;
                  if (dir < 0 && e > 1) return k(e) + k(e - 1) > 2 * (a - tol) ? e - 1 : e;
                  if (dir > 0 && e < n) return 2 * (a + tol) > k(e) + k(e + 1) ? e + 1 : e;
                  return e;
                });
}

double snp_(const int32_t& i, const int32_t& j, const int32_t* store, const int32_t* /*store2*/) {
  constexpr double missing = -1e-37;
  const MarkerStore& m = markercommon_;
  if (store == nullptr || i < 1 || i > m.individuals || j < 1 || j > m.markers) return missing;
  const int64_t row = static_cast<int64_t>(i - 1) * m.stride;
  if (m.bits == 32) {
    float v;
    std::memcpy(&v, store + row + j - 1, sizeof v);
    return v;
  }
  if (m.bits < 1 || m.bits > 31 || m.per_word < 1) return missing;
  const uint32_t w = static_cast<uint32_t>(store[row + (j + m.per_word - 1) / m.per_word - 1]);
  const uint32_t shift = static_cast<uint32_t>(m.bits) * static_cast<uint32_t>(j % m.per_word);
  if (shift >= 32) return missing;
  const int32_t code = static_cast<int32_t>((w >> shift) & ((1u << m.bits) - 1u));
  if (code >= m.limit) return missing;
  return static_cast<double>(static_cast<float>(code) * m.scale) - 1.0;
}

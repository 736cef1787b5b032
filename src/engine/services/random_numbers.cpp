// Ten independent Wichmann-Hill uniform streams (AS 183) and normal deviates
// from them by the Marsaglia polar method, one cached deviate per stream.
#include <cmath>

#include "services/services.h"

RandomStreams k7kcrn_;

void RandomStreams::reset() { *this = RandomStreams(); }

namespace {

bool valid_stream(int32_t s) { return s >= 1 && s <= RandomStreams::kStreams; }

// Three seeds from one integer (divisions truncate, remainders keep the sign
// of the dividend, results taken in absolute value).
void derive_seeds(int32_t a, int32_t* seed) {
  auto part = [a](int32_t high, int32_t low, int32_t fallback) {
    const int32_t v = std::abs(37 * ((a / high) % 10) + 17 * ((a / low) % 10));
    return v == 0 ? fallback : v;
  };
  seed[0] = part(1000, 1, 219);
  seed[1] = part(10000, 10, 874);
  seed[2] = part(100000, 100, 536);
}

// A stream that was never seeded is seeded as by k7ursi_ with seed 0, so that
// it does not yield zeros only.
void ensure_seeded(int32_t s) {
  if (k7kcrn_.seeded[s - 1] == 1) return;
  int32_t used = 0;
  k7ursi_(0, s, used);
}

}  // namespace

void k7urnm_(double* u, const int32_t& n, const int32_t& s) {
  if (!valid_stream(s)) return;
  ensure_seeded(s);
  int32_t* seed = k7kcrn_.seed[s - 1];
  int32_t x = seed[0], y = seed[1], z = seed[2];
  for (int32_t k = 0; k < n; ++k) {
    x = 171 * x % 30269;
    y = 172 * y % 30307;
    z = 170 * z % 30323;
    const float sum = static_cast<float>(x) / 30269.0f + static_cast<float>(y) / 30307.0f +
                      static_cast<float>(z) / 30323.0f;
    double value = sum - std::floor(sum);
    if (value == 0.0) {
      const double d = x / 30269.0 + y / 30307.0 + z / 30323.0;
      value = d - std::floor(d);
      if (value >= 1.0) value = 0.999999;
    }
    u[k] = value;
  }
  seed[0] = x;
  seed[1] = y;
  seed[2] = z;
}

void k7ursi_(const int32_t& seed, const int32_t& s, int32_t& used) {
  used = 0;
  if (!valid_stream(s)) return;
  int32_t a = seed;
  if (a == 0) {
    if (k7kcrn_.seeded[s - 1] == 1) return;
    a = k7kcrn_.default_seed;
    used = a;
  }
  derive_seeds(a, k7kcrn_.seed[s - 1]);
  k7kcrn_.seeded[s - 1] = 1;
}

double k7vnrv_(const double& var) {
  RandomStreams& st = k7kcrn_;
  if (!valid_stream(st.current)) st.current = 1;
  const int32_t s = st.current;
  if (st.draw_next[s - 1] == 0) {
    st.draw_next[s - 1] = 2;
    return st.cached[s - 1];
  }
  double p = 0.0, q = 0.0, r = 0.0;
  do {
    double u[2];
    k7urnm_(u, 2, s);
    p = 2.0 * u[0] - 1.0;
    q = 2.0 * u[1] - 1.0;
    r = p * p + q * q;
  } while (r >= 1.0 || r == 0.0);
  const double h = std::sqrt(-2.0 * var * std::log(r) / r);
  st.cached[s - 1] = q * h;
  st.draw_next[s - 1] = 0;
  return p * h;
}

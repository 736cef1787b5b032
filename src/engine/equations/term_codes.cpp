// What every term code appends to a design row for one node of a term: the
// factors and their contrasts, covariates and transforms, table terms, level
// subsets and groups, marker covariates, the missing-value term, the units
// and trait factors and the indicator terms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "equations/design_call.h"
#include "equations/equations.h"

namespace design_rows {

namespace {

constexpr float kTwoPi = 6.2831854820251465f;

// A derived covariate of code `code`; false when it is undefined.
bool transform(int32_t code, double s, double c, double& out) {
  switch (code) {
    case -16: out = std::sin(s * static_cast<double>(kTwoPi) / c); return true;
    case -17: out = std::cos(s * static_cast<double>(kTwoPi) / c); return true;
    case -18: if (s + c < 0) return false; out = std::sqrt(s + c); return true;
    case -19: if (std::fabs(s + c) > 35) return false; out = std::exp(s + c); return true;
    case -20: if (s + c == 0) return false; out = 1.0 / (s + c); return true;
    case -21: if (s + c <= 0) return false; out = std::log(s + c); return true;
    case -22: out = s > c ? 1.0 : 0.0; return true;
    case -23: out = s < c ? 1.0 : 0.0; return true;
    case -36: out = std::fabs(s); return true;
    default: return false;
  }
}

}  // namespace

float DesignCall::word_real(int32_t a, int k) const {
  float f;
  std::memcpy(&f, rinter + 4 * (a - 1) + k - 1, sizeof f);
  return f;
}

bool DesignCall::sparse_row_inside(int32_t t, int32_t v) const {
  // The row of record `record` in a sparse covariate table (code -34): its
  // start and end words, values and columns must all lie in the workspace.
  const int32_t* key = kzbkey + 3 * (t - 1);
  const int64_t st = key[0], d = key[1], ints = 2 * lenx;
  const int64_t m = static_cast<int64_t>(key[2]) + record - 1;
  if (st < 0 || d < 0 || d >= lenx || m < 0 || m >= ints) return false;
  int64_t i = kdta[m];
  if (i == -1) i = v;
  if (i == 0) return true;
  const double first = x[d];
  if (!(std::fabs(first) < 1e15)) return false;
  const int64_t o = 2 * st + static_cast<int64_t>(first);
  if (o + i < 1 || o + i + 1 > ints) return false;
  const int64_t from = kdta[o + i - 1] + 1, to = kdta[o + i];
  if (to < from) return true;
  return st + from >= 1 && st + to <= lenx && o + from >= 1 && o + to <= ints;
}

bool DesignCall::code_node(int32_t a, int64_t b, int32_t v) {
  const int32_t code = word(a, 1), w2 = word(a, 2), w3 = word(a, 3), w4 = word(a, 4);
  const int32_t L = levels(a), nl = columns(a);
  const double c = constant(a);
  const int32_t r = record, t = trait;
  Sink& s = sink;
  auto put = [&](int64_t k, double value) { s.put(b + k, value); };
  auto value = [&](int64_t k) { return buffer(static_cast<int64_t>(w3) + 1 + k); };  // s(k)
  auto table = [&](int64_t k) { return x[static_cast<int64_t>(w2) + k - 1]; };         // x(w2 + k)
  const int32_t base = static_cast<int32_t>(b);
  // Level of s(1) in the node's level table (Subset or Combine): (k, 1.0).
  auto table_level = [&](int32_t (*lookup)(const double&, const double*, const int32_t&)) {
    const double s1 = value(1);
    if (is_missing(s1)) {
      missing_value(w3 + 1);
      return;
    }
    const int32_t k = lookup(s1, x + w2, w4);
    if (k >= 1) put(k, 1.0);
  };

  switch (code) {
    case -4:
      if (response_missing && missing_count > 0 && missing_level_due) {
        factor_entries(s, 1, -1, missing_count, L, -1.0, base);
        missing_level_due = false;
      }
      return true;
    case -5: {
      int32_t miss = 0;
      table_entries(s, code, L, w2, kzbkey, kdta, r, v, base, miss, dpmv);
      return true;
    }
    case -3: case -7: case -13: case -24: case -34: case -10: {
      if (is_missing(value(1))) {
        missing_value(w3 + 1);
        return true;
      }
      if (code == -10) return true;
      if (code == -34 && !sparse_row_inside(w2, v)) {
        fail(record, "Faulted forming design matrix");
        return false;
      }
      int32_t miss = 0;
      table_entries(s, code, L, w2, kzbkey, kdta, r, v, base, miss, dpmv);
      if (miss > 0) missaction(w3 + 1);
      return true;
    }
    case -15:
      if (v == w4) put(1, 1.0); else notes_on = false;
      return true;
    case -31: {
      const int64_t n = std::max<int64_t>(L, bisqucom_.total);
      basis.assign(static_cast<std::size_t>(std::max<int64_t>(n, 1)), 0.0);
      bisqubasisfun_(value(1), buffer(w4 + 1), basis.data());
      for (int64_t k = 1; k <= L; ++k)
        if (basis[static_cast<std::size_t>(k - 1)] != 0.0) put(k, basis[static_cast<std::size_t>(k - 1)]);
      return true;
    }
    case -33: case -35: {
      const int32_t* key = kzbkey + 3 * (w2 - 1);
      if (v < 1 || v > key[2]) return true;
      // The lookup stays inside the workspace whatever the triple holds.
      const int64_t at = code == -33 ? static_cast<int64_t>(key[0]) + v - 1
                                     : static_cast<int64_t>(key[0]) + key[2] + v - 1;
      if (at < 0 || at >= (code == -33 ? 2 * lenx : lenx)) {
        fail(record, "Faulted forming design matrix");
        return false;
      }
      if (code == -33) {
        const int32_t j = kdta[static_cast<int64_t>(key[0]) + v - 1];
        if (j >= 1) put(j, 1.0);
      } else {
        const double d = x[static_cast<int64_t>(key[0]) + key[2] + v - 1];
        const int64_t j = level_of(d);
        if (j >= 1) put(j, 1.0); else if (is_missing(d)) missaction(w3 + 1);
      }
      return true;
    }
    case -16: case -17: case -18: case -19: case -20: case -21: case -22: case -23: case -36:
      for (int64_t k = 1; k <= L; ++k) {
        const double sk = value(k);
        double out = 0.0;
        if (is_missing(sk)) {
          missing_value(static_cast<int32_t>(w3 + k));
          continue;
        }
        if (!transform(code, sk, c, out)) {
          missaction(static_cast<int32_t>(w3 + k));
          continue;
        }
        put(k, out);
      }
      return true;
    case -25: {
      const double s1 = value(1);
      if (is_missing(s1)) {
        missing_value(w3 + 1);
        return true;
      }
      const int64_t k = level_of(s1);
      if (k >= 1 && k <= w4) put(1, table(k));
      return true;
    }
    case -26: {
      const double s1 = value(1);
      if (is_missing(s1)) return true;
      put(1, s1 * static_cast<double>(word_real(a, 2)) + static_cast<double>(word_real(a, 4)) * value(2));
      return true;
    }
    case -27: {
      if (nl <= 1) {
        table_level(subsetfac_);
      } else if (w2 == 0) {
        const double u = buffer(static_cast<int64_t>(w3) + w4 + 1);
        if (is_missing(u)) {
          missing_value(w3 + 1, w3 + w4);
        } else if (L == 1) {
          if (u != 0) put(1, u);
        } else {
          const int64_t k = level_of(u);
          if (k >= 1 && k <= L) put(k, 1.0);
        }
      } else {
        for (int64_t i = 1; i <= w4; ++i) {
          const int64_t q = level_of(table(i));
          const double u = buffer(static_cast<int64_t>(w3) + q + 1);
          if (is_missing(u)) {
            missing_value(w3 + 1, static_cast<int32_t>(w3 + q));
          } else if (L == w4) {
            if (u != 0) put(i, u);
          } else {
            const int64_t k = level_of(u);
            if (k >= 1 && k <= L / w4) put(k, 1.0);
          }
        }
      }
      return true;
    }
    case -28:
      if (r == w4 && t == w2) put(1, 1.0);
      return true;
    case -30:
      for (int64_t k = 1; k <= L; ++k) {
        const double sk = value(k);
        if (is_missing(sk)) continue;
        const double p = sk + c;
        double out;
        if (w4 == 1000) {
          out = p;
        } else if (w4 == 2000) {
          out = p * p;
        } else if (w4 == 3000) {
          out = p * p * p;
        } else {
          if (p < 1e-9) continue;
          out = w4 == -1000 ? 1.0 / p : std::pow(p, static_cast<double>(static_cast<float>(w4 * 0.001)));
        }
        put(k, out);
      }
      return true;
    case -32: {
      const double u = buffer(static_cast<int64_t>(w3) + t + 1);
      if (L <= 1) {
        put(1, u);
      } else {
        const int64_t k = level_of(u);
        if (k >= 1) put(k, 1.0);
      }
      return true;
    }
    case -37:
      table_level(groupfac_);
      return true;
    case -38: {
      const double m = snp_(v, w4, kdta + mkrdta, kdta + mkrdta);
      if (is_missing(m)) missaction(w3 + 1); else if (m != 0) put(1, m);
      return true;
    }
    default:
      break;
  }

  // General path: covariates and multi-column factors first.
  if (nl == L && w4 >= 0) {
    for (int64_t k = 1; k <= L; ++k) {
      const double sk = value(k);
      if (sk == 0) {
        if (c != 0) put(k, -c);
      } else if (is_missing(sk)) {
        missing_value(static_cast<int32_t>(w3 + k));
      } else {
        put(k, sk);
      }
    }
    return true;
  }
  if (nl > 1 && nl != L && w4 >= 0) {
    const int64_t q = L / nl;
    for (int64_t k = 1; k <= nl; ++k) {
      const double sk = value(k);
      if (sk == 0) continue;
      if (is_missing(sk)) {
        missing_value(static_cast<int32_t>(w3 + k));
        continue;
      }
      put(level_of(static_cast<double>(q * (k - 1)) + sk), 1.0);
    }
    return true;
  }
  switch (code) {
    case -6: {
      const int32_t k = w3 == 0 ? r : v;
      factor_entries(s, 1, -1, k, L, 1.0, base);
      factor_entries(s, 1, -1, k + 1, L, 1.0, base);
      return true;
    }
    case -8:
      if (L == 1) {
        put(1, name(a) == "(Intercept)" ? 1.0 : static_cast<double>(t));
      } else {
        factor_entries(s, 1, -1, t, L, 1.0, base);
      }
      return true;
    case -9: {
      if (L == 1) {
        put(1, r);
        return true;
      }
      int32_t level;
      if (w4 <= 0 && nl <= 0) {
        level = r;
      } else {
        if (w4 > 0 ? v != w4 : v <= 0) return true;
        if (r != kuni[a - 1]) {
          kuni[a - 1] = r;
          word_ref(a, 2) += 1;
          if (word(a, 2) > L) {
            fail(9, "Units factor has more records than levels: " + name(a));
            return false;
          }
        }
        level = (w4 > 0 && L == nrow) ? r : word(a, 2);
      }
      factor_entries(s, 1, -1, level, L, 1.0, base);
      return true;
    }
    default:
      break;
  }
  if (nl == 1) {
    if (code == -2) {
      if (v >= 1 && v <= L) put(v, 1.0);
    } else if (w4 == -29) {
      helmert_entries(s, v, L, 1.0, base);
    } else {
      factor_entries(s, 1, -1, v, L, 1.0, base);
    }
    return true;
  }
  fail(record, "Faulted forming design matrix");
  return false;
}

}  // namespace design_rows

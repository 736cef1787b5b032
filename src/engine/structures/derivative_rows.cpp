// Derivative families of the row server: rows of dG/dtheta and of
// G^-1 (dG/dtheta) G^-1 built on demand from the stored matrices, selected by
// the locator code (family and element).
#include <cmath>
#include <string>

#include "services/message_queue.h"
#include "structures/packed_view.h"
#include "structures/row_server_detail.h"
#include "structures/structures.h"

namespace structures_detail {

namespace {

using locator::Family;

// Diagonal element j: the unit matrix at (j, j) on the matrix side (nothing
// stored), 1/d_j^2 from the stored reciprocals on the inverse side.
int32_t diagonal_element(RowOut& out, const RowRequest& q, int64_t j, int32_t& ifault) {
  if (q.R != j) return 0;
  if (q.P == 0) {
    if (q.h > 1) {
      static const char text[] = " K7VVRW DERIV DIAG SING G";
      k7verror_(text, 3, static_cast<int>(sizeof text - 1));
      ifault = 108;
      out.add_column(q.R);
      return 108;
    }
    out.add(q.R, 1.0);
    return 0;
  }
  // The stored block holds the reciprocals 1/d; any aux word is handled by the
  // scaling step.
  const double r = q.x[q.P + q.R - 2];
  out.add(q.R, r * r);
  return 0;
}

// Row a, column b of element j of a packed lower triangle (j = a(a-1)/2 + b).
void packed_index(int64_t j, int64_t& a, int64_t& b) {
  a = static_cast<int64_t>(std::sqrt(2.0 * static_cast<double>(j)));
  while (a * (a + 1) / 2 < j) ++a;
  while (a > 1 && (a - 1) * a / 2 >= j) --a;
  b = j - a * (a - 1) / 2;
}

// The packed store at x(P + offset): element (i, k) in either order.
struct Store {
  const double* base;
  double operator()(int64_t i, int64_t k) const { return base[packed_pos(i, k) - 1]; }
};

Store store_at(const RowRequest& q, int64_t offset = 0) { return Store{q.x + q.P - 1 + offset}; }

// Packed element j = a(a-1)/2 + b: the symmetric unit pattern of (a, b) on
// the matrix side, S E_ab S from the packed store S on the inverse side.
int32_t packed_element(RowOut& out, const RowRequest& q, int64_t j) {
  int64_t a, b;
  packed_index(j, a, b);
  const int64_t R = q.R;
  if (a > q.n) return 119;
  if (q.P == 0) {
    if (R == a)
      out.add(b, 1.0);
    else if (R == b)
      out.add(a, 1.0);
    return 0;
  }
  const Store S = store_at(q);
  for (int64_t c = 1; c <= q.n; ++c) {
    const double v = a != b ? S(R, a) * S(b, c) + S(R, b) * S(a, c) : S(R, a) * S(a, c);
    out.add(c, v);
  }
  return 0;
}

// Toeplitz lag j: D_j = sum_k (e_k e_k+j' + e_k+j e_k') or S D_j S.
int32_t toeplitz_lag(RowOut& out, const RowRequest& q, int64_t j) {
  const int64_t R = q.R, n = q.n;
  if (q.P == 0) {
    if (R > j) out.add(R - j, 1.0);
    if (R + j <= n) out.add(R + j, 1.0);
    return 0;
  }
  const Store S = store_at(q);
  for (int64_t c = 1; c <= n; ++c) {
    double v = 0.0;
    for (int64_t k = 1; k <= n; ++k) {
      if (k > j) v += S(R, k) * S(k - j, c);
      if (k + j <= n) v += S(R, k) * S(k + j, c);
    }
    out.add(c, v);
  }
  return 0;
}

// Strictly lower element j: (a+1, b) with (a, b) the packed index of j.
int32_t strictly_lower(RowOut& out, const RowRequest& q, int64_t j) {
  int64_t a, b;
  packed_index(j, a, b);
  const int64_t r = a + 1, R = q.R;
  if (r > q.n) return 119;
  if (q.P == 0) {
    if (R == r)
      out.add(b, 1.0);
    else if (R == b)
      out.add(r, 1.0);
    return 0;
  }
  const Store S = store_at(q);
  for (int64_t c = 1; c <= q.n; ++c) out.add(c, S(R, r) * S(b, c) + S(R, b) * S(r, c));
  return 0;
}

// General L D L' (antedependence = false) and antedependence forms.  The
// store holds D on its diagonal and the strictly lower part of the unit lower
// L; S2 is the packed store that follows it.  aux >= 0 names element (a, k),
// aux < 0 the diagonal element -aux; the sign of pos the side.
int32_t ldl_family(RowOut& out, const RowRequest& q, int64_t j, bool antedependence) {
  if (q.P == 0) return 0;
  const int64_t n = q.n, R = q.R;
  const Store S = store_at(q), S2 = store_at(q, n * (n + 1) / 2);
  auto L = [&](int64_t i, int64_t k) { return i > k ? S(i, k) : (i == k ? 1.0 : 0.0); };
  auto U = [&](int64_t c, int64_t a) { return c < a ? S(a, c) : (c == a ? 1.0 : 0.0); };
  auto D = [&](int64_t i) { return S(i, i); };
  const bool matrix_side = q.pos > 0;
  if (q.aux < 0) {
    const int64_t m = -q.aux;
    if (m > n) return 119;
    const double xj = q.x[q.P + j - 2];
    if (!antedependence) {
      if (matrix_side) {
        if (R >= m)
          for (int64_t c = m; c <= n; ++c) out.add(c, L(R, m) * L(c, m));
      } else if (R <= m) {
        for (int64_t c = 1; c <= m; ++c) out.add(c, xj * xj * L(m, R) * L(m, c));
      }
    } else {
      if (matrix_side) {
        if (R >= m)
          for (int64_t c = m; c <= n; ++c) out.add(c, -xj * xj * L(R, m) * L(c, m));
      } else if (R <= m) {
        for (int64_t c = 1; c <= m; ++c) out.add(c, -U(R, m) * U(c, m));
      }
    }
    return 0;
  }
  const int64_t a = q.aux, k = j - a * (a - 1) / 2;
  if (a < 1 || a > n || k < 1 || k > a) return 119;
  auto delta = [](int64_t u, int64_t v) { return u == v ? 1.0 : 0.0; };
  if (!antedependence) {
    if (matrix_side) {
      if (R == a) {
        for (int64_t c = k; c <= n; ++c) out.add(c, D(k) * (L(c, k) + L(R, k) * delta(c, a)));
      } else if (R >= k) {
        out.add(a, D(k) * L(R, k));
      }
    } else {
      const int64_t last = R <= k ? n : k;
      for (int64_t c = 1; c <= last; ++c) out.add(c, S2(R, a) * L(k, c) + L(k, R) * S2(a, c));
    }
    return 0;
  }
  if (matrix_side) {
    for (int64_t c = R >= a ? 1 : a; c <= n; ++c) out.add(c, -(L(R, a) * S2(k, c) + S2(R, k) * L(c, a)));
  } else if (R == k) {
    for (int64_t c = 1; c <= a; ++c) out.add(c, -(D(a) * U(c, a) + U(R, a) * D(a) * delta(c, k)));
  } else if (R <= a) {
    out.add(k, -U(R, a) * D(a));
  }
  return 0;
}

// Factor-analytic loading j (element c0 of loading column q + 1) in the
// correlation or the direct form: dC = e_c0 l' + l e_c0' (its (c0, c0)
// element 0 in the correlation form) on the matrix side, H dC H from the
// packed inverse H on the other side.
void fa_loading(RowOut& out, const RowRequest& q, int64_t j, bool direct, bool matrix_side) {
  const int64_t n = q.n, R = q.R, tri = n * (n + 1) / 2;
  const int64_t qq = (j - 1) / n, c0 = j - n * qq;
  if (matrix_side) {
    const double* lam = q.x + q.P - 1 + tri + n * qq;  // lam[i-1] = l(i)
    if (R == c0) {
      for (int64_t c = 1; c <= n; ++c) out.add(c, c == c0 ? (direct ? 2.0 * lam[c0 - 1] : 0.0) : lam[c - 1]);
    } else {
      out.add(c0, lam[R - 1]);
    }
    return;
  }
  const Store H = store_at(q);
  const double* lam = q.x + q.P - 1 + 2 * tri + n * qq;
  auto Hl = [&](int64_t r) {
    double v = 0.0;
    for (int64_t u = 1; u <= n; ++u) v += H(r, u) * lam[u - 1];
    return v;
  };
  const double hlR = Hl(R), hRc0 = H(R, c0);
  for (int64_t c = 1; c <= n; ++c) {
    double v = hRc0 * Hl(c) + hlR * H(c0, c);
    if (!direct) v -= 2.0 * lam[c0 - 1] * hRc0 * H(c0, c);
    out.add(c, v);
  }
}

// Extended factor-analytic parameter j of a structure of m0 = |aux| traits:
// a specific variance (j <= m0) or the loading of trait c0 on factor f.
int32_t extended_fa(RowOut& out, const RowRequest& q, int64_t j) {
  const int64_t m0 = q.aux < 0 ? -q.aux : q.aux, n = q.n, R = q.R;
  if (m0 < 1 || m0 > n) return 119;
  const Store S = store_at(q);
  const bool matrix_side = q.pos > 0;
  if (j <= m0) {
    if (matrix_side) {
      out.add(R, R == j ? 1.0 : 0.0);
      return 0;
    }
    auto v = [&](int64_t t) { return t == j ? S(j, j) : (t > m0 ? S(t, j) : 0.0); };
    if (R == j || R > m0) {
      out.add(j, v(R) * v(j));
      for (int64_t c = m0 + 1; c <= n; ++c) out.add(c, v(R) * v(c));
    } else {
      out.add(std::min(R, j), 0.0);
    }
    return 0;
  }
  const int64_t c0 = (j - 1) % m0 + 1, f = (j - 1) / m0, t = m0 + f;
  if (t > n) return 119;
  if (matrix_side) {
    if (R == c0) {
      for (int64_t i = 1; i <= m0; ++i) out.add(i, i == c0 ? 2.0 * S(t, i) : S(t, i));
      if (q.aux > 0) out.add(t, 1.0);
    } else if (R <= m0) {
      out.add(c0, S(t, R));
    } else if (R == t && q.aux > 0) {
      out.add(c0, 1.0);
    } else {
      out.add(R, 0.0);
    }
    return 0;
  }
  const double d = S(c0, c0);
  if (std::fabs(d) <= 1e-16) {
    if (R == c0)
      out.add(t, 1.0);
    else if (R == t)
      out.add(c0, 1.0);
    else
      out.add(c0, 0.0);
    return 0;
  }
  if (R == c0) {
    out.add(t, d);
  } else if (R == t) {
    out.add(c0, d);
    for (int64_t i = m0 + 1; i <= n; ++i) out.add(i, i == t ? 2.0 * S(i, c0) : S(i, c0));
  } else if (R > m0) {
    out.add(t, S(R, c0));
  } else {
    out.add(c0, 0.0);
  }
  return 0;
}

}  // namespace

int32_t derivative_row(RowOut& out, const RowRequest& q, int32_t& ifault, bool& scale,
                       bool& abs_aux) {
  Family family;
  int64_t j;
  if (!locator::deriv_decode(q.code, family, j)) {
    undefined_code(q.code);
    return 119;
  }
  switch (family) {
    case Family::Diagonal:
      return diagonal_element(out, q, j, ifault);
    case Family::PackedElement:
      return packed_element(out, q, j);
    case Family::ToeplitzLag:
      return toeplitz_lag(out, q, j);
    case Family::StrictLower:
      return strictly_lower(out, q, j);
    case Family::Ldl:
    case Family::Antedependence:
      scale = false;
      return ldl_family(out, q, j, family == Family::Antedependence);
    case Family::ExtendedFa:
    case Family::FaCorrelation:
    case Family::FaDirect:
    case Family::FaRangeLimited: {
      if (q.P == 0) {
        undefined_code(q.code);
        return 119;
      }
      abs_aux = family == Family::ExtendedFa;
      if (family == Family::ExtendedFa) return extended_fa(out, q, j);
      const int64_t half = q.n * (q.n - 1) / 2;
      if (family == Family::FaRangeLimited) {
        const bool matrix_side = q.pos > 0 && j <= half;
        if (!matrix_side && !(q.pos < 0 && j < half)) return 119;
        fa_loading(out, q, j, true, matrix_side);
        return 0;
      }
      // The side follows the sign of pos alone: an arranged factor-analytic
      // matrix may have more loadings than n(n-1)/2.
      fa_loading(out, q, j, family == Family::FaDirect, q.pos > 0);
      return 0;
    }
    default:
      undefined_code(q.code);
      return 119;
  }
}

}  // namespace structures_detail

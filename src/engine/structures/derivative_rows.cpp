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
      out.cols[out.ncol++] = static_cast<int32_t>(q.R);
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

// Packed element j = a(a-1)/2 + b: the symmetric unit pattern of (a, b) on
// the matrix side, S E_ab S from the packed store S on the inverse side.
int32_t packed_element(RowOut& out, const RowRequest& q, int64_t j) {
  int64_t a = static_cast<int64_t>(std::sqrt(2.0 * static_cast<double>(j)));
  while (a * (a + 1) / 2 < j) ++a;
  while (a > 1 && (a - 1) * a / 2 >= j) --a;
  const int64_t b = j - a * (a - 1) / 2, R = q.R;
  if (a > q.n) return 119;
  if (q.P == 0) {
    if (R == a)
      out.add(b, 1.0);
    else if (R == b)
      out.add(a, 1.0);
    return 0;
  }
  const double* S = q.x + q.P - 1;
  auto s = [&](int64_t i, int64_t k) { return S[packed_pos(i, k) - 1]; };
  for (int64_t c = 1; c <= q.n; ++c) {
    const double v = a != b ? s(R, a) * s(b, c) + s(R, b) * s(a, c) : s(R, a) * s(a, c);
    out.add(c, v);
  }
  return 0;
}

// Families whose structure classes are not part of this build yet.
int32_t not_available(int64_t code) {
  const std::string text =
      " K7VVRW Derivative rows not available for locator code " + std::to_string(code);
  k7verror_(text.c_str(), 3, static_cast<int>(text.size()));
  return 119;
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
    case Family::Ldl:
    case Family::Antedependence:
      scale = false;
      return not_available(q.code);
    case Family::ExtendedFa:
    case Family::FaCorrelation:
    case Family::FaDirect:
    case Family::FaRangeLimited:
      if (q.P == 0) {
        undefined_code(q.code);
        return 119;
      }
      abs_aux = family == Family::ExtendedFa;
      return not_available(q.code);
    default:
      return not_available(q.code);
  }
}

}  // namespace structures_detail

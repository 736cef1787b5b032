/*
 * Sizes and places the workspace areas for quadrature and appends its extra design rows. The
 * request step counts the rows to allow for, the layout step assigns positions and moves kyxz past
 * the areas, and the row step measures row starts from kyxz, so it follows the layout. All three
 * apply the same limits on dimensions and points, and report failure through the returned text.
 */
#include "fit/quadrature_layout.h"

#include <limits>

namespace tamzel_r {

namespace {

const char* const kUnable = "Unable to perform quadrature\n";
constexpr std::int64_t kMaxPoints = 8000;  // 20 points in each of 3 dimensions

// A rule the areas can hold: 1 to 3 dimensions, 1 to kMaxPoints points.
bool rule_fits(const QUADRATURE& ghq) {
  return ghq.zcol >= 1 && ghq.zcol <= 3 && ghq.nqp >= 1 && ghq.nqp <= kMaxPoints;
}

}  // namespace

void initUnused(QUADRATURE& ghq, IMPUTATION& crb) {
  ghq = QUADRATURE();
  ghq.qpoint = ghq.nqp = 20;
  crb = IMPUTATION();
}

std::string quadrature_request(const QUADRATURE& ghq, int nfact, const int* flevel,
                               std::int64_t& extra) {
  // Zeroed first, so an absent or refused request adds no rows; an empty return covers both no
  // request and an accepted one.
  extra = 0;
  if (ghq.quadgf <= 0) return "";
  if (ghq.quadgf > nfact || flevel == nullptr || flevel[ghq.quadgf - 1] < 1 || !rule_fits(ghq))
    return kUnable;
  // With 20 points and 5 levels this gives 21 x 5 = 105 rows.
  extra = (static_cast<std::int64_t>(ghq.nqp) + 1) * flevel[ghq.quadgf - 1];
  return "";
}

std::string quadrature_layout(QUADRATURE& ghq, std::int64_t levels, std::int64_t nrow,
                              std::int64_t ntrt, std::int64_t& kyxz, std::uint64_t lenx,
                              int& slot11) {
  if (!rule_fits(ghq) || levels < 1 || nrow < 0 || ntrt < 1) return kUnable;
  const std::int64_t zcol = ghq.zcol, nqp = ghq.nqp, k = kyxz;
  // Half a word is reserved per added row: from k = 100 with 20 points and 3 levels, zqa = 100 +
  // 63 / 2 + 2 = 133.
  const std::int64_t zqa = k + ((nqp + 1) * levels) / 2 + 2;
  const std::int64_t zqw = zqa + zcol * nqp;
  const std::int64_t zwrk = zqw + nqp;
  const std::int64_t zwz = zwrk + nqp;
  const std::int64_t qzz = zwz + 10;
  const std::int64_t zval = zwz + 38;
  const std::int64_t next = zval + zcol * nrow * ntrt;
  // Every position is a 32-bit option slot or record member, and the design
  // still has to follow in the workspace.
  if (next >= static_cast<std::int64_t>(lenx) / 2 || next > std::numeric_limits<int>::max())
    return "Insufficient memory for the quadrature areas; set the workspace option\n";
  // Size of a packed triangle, 6 for three dimensions; quadrature_rows requires the first term to
  // have this many levels.
  ghq.actrow = static_cast<int>(zcol * (zcol + 1) / 2);
  ghq.zqa = static_cast<int>(zqa);
  ghq.zqw = static_cast<int>(zqw);
  ghq.zwrk = static_cast<int>(zwrk);
  ghq.zwz = static_cast<int>(zwz);
  ghq.qzz = static_cast<int>(qzz);
  ghq.zval = static_cast<int>(zval);
  slot11 = ghq.qzz;
  kyxz = next;
  return "";
}

std::string quadrature_rows(const QUADRATURE& ghq, int first_levels, int ntrt, int neq,
                            std::int64_t levels, double* x, ws_int32* ldta, ws_int32* keyd,
                            std::int64_t rowcap, std::int64_t kyxz, std::int64_t limit,
                            int& lyxz, int& nrow_yxz) {
  if (!rule_fits(ghq) || ghq.zcol * (ghq.zcol + 1) / 2 != first_levels || ntrt > 1 ||
      levels < 1 || neq < 1)
    return kUnable;
  const std::int64_t rows = (static_cast<std::int64_t>(ghq.nqp) + 1) * levels;
  if (nrow_yxz < 0 || nrow_yxz + rows > rowcap || nrow_yxz + rows > std::numeric_limits<int>::max() ||
      static_cast<std::int64_t>(lyxz) + neq >= limit)
    return "Insufficient memory for the quadrature rows; set the workspace option\n";
  // Row starts are offsets from kyxz, not absolute positions in x.
  const std::int64_t start = static_cast<std::int64_t>(lyxz) - kyxz;
  for (std::int64_t r = 0; r < rows; ++r) keyd[nrow_yxz + r] = static_cast<std::int32_t>(start);
  nrow_yxz += static_cast<int>(rows);
  for (int j = 0; j < neq; ++j) {
    x[lyxz + j] = 0.0;
    ldta[lyxz + j] = j + 1;
  }
  // Advances by one template only, however many rows point to it.
  lyxz += neq;
  return "";
}

}  // namespace tamzel_r

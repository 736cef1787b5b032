// The generalized-model quadrature records, their defaults, the layout of the
// quadrature areas in the workspace and the design rows that quadrature adds.
// Free of R so that the engine tests cover it.  A routine that fails returns
// the message of the failure, or an empty string.
#pragma once
#include <cstdint>
#include <string>

#include "workspace_views.h"

namespace tamzel_r {

// Layout of the generalized-model quadrature areas (no fit from R sets one).
struct QUADRATURE {
  int quadgf = 0, zcol = 0, qpoint = 0, nqp = 0, zqa = 0, zqw = 0, zwrk = 0, zwz = 0;
  int qzz = 0, zval = 0, actrow = 0;
};

// Imputation settings, zeroed and not used further.
struct IMPUTATION {
  int impute = 0, impmod = 0, imprgm = 0, impyobs = 0, impgam = 0, impcount = 0;
  int impadd = 0, impsoln = 0;
};

// Defaults: no grouping factor, no dimensions, 20 points.
void initUnused(QUADRATURE& ghq, IMPUTATION& crb);

// The quadrature request against the model: a grouping factor among the
// nfact factors (levels per factor in flevel) with levels, 1 to 3
// dimensions, 1 to 8000 points.  `extra` receives the design rows that
// quadrature adds: nqp + 1 per level of the grouping factor.
std::string quadrature_request(const QUADRATURE& ghq, int nfact, const int* flevel,
                               std::int64_t& extra);

// Positions of the quadrature areas from kyxz, the first free word after the
// row starts and ranks, for nrow records of ntrt traits and `levels` levels
// of the grouping factor; kyxz becomes the start of the design values and
// slot11 the position of the quadrature block.  The areas must leave room in
// the workspace of lenx words.
std::string quadrature_layout(QUADRATURE& ghq, std::int64_t levels, std::int64_t nrow,
                              std::int64_t ntrt, std::int64_t& kyxz, std::uint64_t lenx,
                              int& slot11);

// The design rows of quadrature: after the check of the first term's levels
// (zcol (zcol + 1) / 2 of them) and of a single trait, (nqp + 1) x levels rows
// that share one template row of neq zero values on equations 1 to neq,
// written behind the design (values in x, columns in ldta, row starts in
// keyd from row nrow_yxz on, room for `rowcap` row starts).  The design
// values must stay below word `limit`.
std::string quadrature_rows(const QUADRATURE& ghq, int first_levels, int ntrt, int neq,
                            std::int64_t levels, double* x, ws_int32* ldta, ws_int32* keyd,
                            std::int64_t rowcap, std::int64_t kyxz, std::int64_t limit,
                            int& lyxz, int& nrow_yxz);

}  // namespace tamzel_r

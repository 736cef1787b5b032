// Fixtures of the ordering's tests: a system from a pattern, and rows of a
// small system laid into the ordering's list cells.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"

// A system with the response as its only dense equation and the pattern's
// equations i = 1 .. n as sparse equations i + 1, `lower[i]` the pattern's
// equations below i: off-diagonals -1, diagonals degree + 1, right-hand
// sides cycling through 1, 2, 3.
inline eqtest::System system_of_pattern(int32_t n, std::vector<std::vector<int32_t>> lower,
                                const std::vector<int32_t>& degree, int64_t extent) {
  eqtest::System s;
  s.nfact = 1;
  s.nlfact = {n};
  s.tyfact = {0};
  if (!s.prepare(n + 1, 1, extent)) return s;
  s.table();
  double* values = s.values();
  int32_t* links = s.links();
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t h = i;  // header node of equation i + 1
    values[h - 1] = 1.0 + i % 3;
    std::sort(lower[i].begin(), lower[i].end());
    int64_t last = h;
    for (int32_t j : lower[i]) {
      k7vlld_(values, links, s.LX, last, j + 1, -1.0);
      last = s.LX;
    }
    k7vlld_(values, links, s.LX, last, i + 1, degree[i] + 1.0);
  }
  s.ssp()[0] = 100.0;
  return s;
}

// Row r (equation r + 1 + neqd) starts in cell r + 1; each further member
// takes the next cell from LX up, linked from the one before; its count goes
// to IW.  Positions start as the identity and every equation has size 1.
// cells must hold every row; LX ends at the last cell taken.
inline void lay_rows_in_cells(const std::vector<std::vector<int32_t>>& rows, int32_t neqd,
                              std::vector<int32_t>& cells, std::vector<int32_t>& IW,
                              std::vector<int32_t>& ISZ, std::vector<int32_t>& P, int64_t& LX) {
  const int32_t neq = static_cast<int32_t>(rows.size()) + neqd;
  for (int32_t p = 1; p <= neq; ++p) {
    P[2 * (p - 1)] = p;
    P[2 * (p - 1) + 1] = p;
    ISZ[2 * (p - 1)] = 1;
  }
  auto a = [&](int64_t k) -> int32_t& { return cells[2 * (k - 1)]; };
  auto b = [&](int64_t k) -> int32_t& { return cells[2 * (k - 1) + 1]; };
  LX = static_cast<int64_t>(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    int32_t cell = static_cast<int32_t>(r) + 1;
    for (size_t k = 0; k < rows[r].size(); ++k) {
      a(cell) = rows[r][k];
      b(cell) = 0;
      if (k + 1 < rows[r].size()) {
        b(cell) = static_cast<int32_t>(++LX);
        cell = b(cell);
      }
    }
    IW[2 * (static_cast<int32_t>(r) + neqd)] = static_cast<int32_t>(rows[r].size());
  }
}

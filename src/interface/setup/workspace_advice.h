// What to tell a user whose workspace (aiOptions$workspace, 8-byte words) is
// too small: the size given, in words, and a size that lets the fit go on,
// estimated from the design rows.
#pragma once
#include <cstdint>
#include <string>

#include "records.h"

namespace tamzel_r {

// Words a fit of the model needs at least to form its equations: the words
// before the engine area (`lxbase`: tables and design rows), the dense
// block, and, two words a cell, three times the cells of the sparse
// equations that the design rows can give (the forming keeps two thirds of
// them free for the fill of the ordering and the absorption).  The design
// rows are `rows` rows from the offsets `starts`, `length` positions in all,
// whose equation numbers `column(position)` returns (position 0-based from
// the design's start); `scale` stretches a count made on part of the rows.
template <class Column>
std::int64_t equations_words(const MODEL& inter, std::int64_t lxbase, const ws_int32* starts,
                             std::int64_t rows, std::int64_t length, Column column,
                             double scale = 1.0);

// The text added to a workspace message: "aiOptions$workspace is N words
// (8 bytes each, about X); <why>: set aiOptions$workspace to M words (about
// Y) or more."  `need` is the size suggested.
std::string workspace_advice(std::uint64_t lenx, std::int64_t need, const std::string& why);

// A message of the system (its trailing new line dropped) followed by the
// advice.
std::string with_advice(const std::string& message, std::uint64_t lenx, std::int64_t need,
                        const std::string& why);

// The need of a fit whose design rows are in place (after the driver has
// moved their columns behind the values).
std::int64_t fit_words_estimate(const MODEL& inter, const WORK& tmp);

// ---- implementation of the template ----
std::int64_t cells_to_words(const MODEL& inter, std::int64_t lxbase, double sparse_dense,
                            double sparse_sparse);

template <class Column>
std::int64_t equations_words(const MODEL& inter, std::int64_t lxbase, const ws_int32* starts,
                             std::int64_t rows, std::int64_t length, Column column, double scale) {
  const std::int64_t neqd = inter.neqd;
  double sd = 0, ss = 0;  // pairs of a sparse equation with a dense one, with a sparse one
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t from = starts[r], to = r + 1 < rows ? starts[r + 1] : length;
    std::int64_t d = 0, s = 0;
    for (std::int64_t p = from; p < to; ++p) {
      const std::int64_t e = column(p);
      if (e <= 1) continue;  // the response
      if (e > neqd) ++s; else ++d;
    }
    sd += static_cast<double>(s * d);
    ss += static_cast<double>(s * (s + 1) / 2);
  }
  return cells_to_words(inter, lxbase, sd * scale, ss * scale);
}

}  // namespace tamzel_r

// Size arithmetic and space checks of the workspace and the known-matrix
// tables, in 64 bits.  Free of R so that the engine tests cover it.  A check
// returns the message of the failure, or an empty string when there is room.
#pragma once
#include <cstdint>
#include <string>

namespace tamzel_r {

// Largest workspace in 8-byte words: the two 32-bit views index up to 2 x lenx
// integers, and the engine takes those indices as 32-bit integers.
constexpr std::int64_t kMaxWorkspaceWords = 1073741823;
// Largest length of the integer and double tables handed to the engine.
constexpr std::int64_t kMaxTableLength = 2147483647;

// The option `workspace` as a number of words (truncated).
std::string workspace_words(double workspace, std::uint64_t& lenx);

// The design fits the workspace: 3 x lyxz words (lyxz the end of the design).
std::string design_space_check(std::int64_t lyxz, std::uint64_t lenx);

// First word of the engine area: integer part of 1.5 lyxz + kyxz + 2.
std::int64_t engine_area_start(std::int64_t lyxz, std::int64_t kyxz);

// The equations fit: neq x lbin + lxbase + 2 lssp must not exceed kdbase.
std::string equation_space_check(std::int64_t neq, std::int64_t lbin, std::int64_t lxbase,
                                 std::int64_t lssp, std::uint64_t kdbase);

// The engine area holds at least neq/2 words.
std::string engine_space_check(std::uint64_t lenx, std::int64_t lxbase, std::int64_t neq);

// Doubles of the Kenward-Roger work area: 2 nfactd + lssp (ngamma - nfactd + 3)
// with lssp = neqd (neqd + 1) / 2; -1 when that is negative.
std::int64_t kenward_roger_words(std::int64_t nfactd, std::int64_t neqd, std::int64_t ngamma);

// Doubles of the two score areas: 2 ngamma + ngamma (ngamma + 3) / 2.
std::int64_t score_words(std::int64_t ngamma);

// A table of `current` values grown by `extra` stays within kMaxTableLength.
std::string table_growth_check(std::int64_t current, std::int64_t extra, const char* what);

}  // namespace tamzel_r

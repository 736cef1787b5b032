// Debug listings of the derivative blocks: the data part of the equations
// with the sparse equations eliminated, row by row as each is eliminated,
// and the table of the blocks (which equations or data rows each block is
// made from).
//
// The blocks themselves are formed from the absorbed rows without a dense
// copy (see derivative_blocks.cpp); only these listings hold a dense copy
// of the data part, so the copy's order limit bounds them alone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "services/output_units.h"
#include "services/vocabulary.h"
#include "wald/wald.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) { return i * (i - 1) / 2 + j - 1; }

}  // namespace

int32_t k7vkcn_(const int32_t& neq, const int32_t& nrow, const int32_t& nsect,
                const int32_t& nspat, const bool& first_has_params) {
  if (nspat > 1 || nsect > 1 || first_has_params) return neq + nrow;
  return neq;
}

void k7vkcr_(double* copy, const int32_t& n, const int32_t& neq, const double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t& nrow) {
  for (int32_t row = 1; row <= nrow && neq + row <= n; ++row) {
    const int64_t R = int64_t(neq) + row;
    double* r = copy + pk(R, 1);
    std::fill(r, r + R, 0.0);
    const int64_t at0 = keyd[row - 1];
    r[0] = yxz[at0];
    for (int64_t at = at0 + 1;; ++at) {
      const int32_t q = kyxz[at];
      if (q <= 1 || q > neq) break;
      r[q - 1] += yxz[at];
    }
  }
}

void k7vkel_(double* copy, double* C, const int32_t& n, const int32_t& neq, const int32_t& neqd,
             const int32_t* eqtable, const double* vsoln, const int32_t& debug,
             const int32_t& unit) {
  if (neq <= neqd || n < neq) return;
  // The equation at each elimination position and back.
  std::vector<int32_t> eq_at(static_cast<std::size_t>(neq) + 1, 0),
      pos_of(static_cast<std::size_t>(neq) + 1, 0);
  for (int32_t r = 1; r <= neq; ++r) {
    const int32_t e = r <= neqd ? r : eqtable[2 * (r - 1) + 1];
    if (e < 1 || e > neq) continue;
    eq_at[static_cast<std::size_t>(r)] = e;
    pos_of[static_cast<std::size_t>(e)] = r;
  }
  auto W = [copy](int64_t i, int64_t j) -> double& { return i >= j ? copy[pk(i, j)] : copy[pk(j, i)]; };
  auto Cx = [C](int64_t i, int64_t j) -> double& { return i >= j ? C[pk(i, j)] : C[pk(j, i)]; };

  // 1. Cell lists: list r holds column e = eq_at(r) of the copy over rows 2
  //    to n, (row, value) in ascending row order.
  std::vector<std::map<int32_t, double>> list(static_cast<std::size_t>(neq) + 1);
  for (int32_t r = neqd + 1; r <= neq; ++r) {
    const int32_t e = eq_at[static_cast<std::size_t>(r)];
    if (e <= neqd) continue;
    auto& L = list[static_cast<std::size_t>(r)];
    for (int32_t c = 2; c <= n; ++c) {
      const double v = W(c, e);
      if (v != 0.0) L[c] = v;
    }
  }
  // 2. Elimination, from the last position up; the pivots and multipliers
  //    are those of the equations with G^-1 (C), eliminated alongside.
  std::vector<std::pair<int32_t, double>> cells;
  for (int32_t r = neq; r > neqd; --r) {
    const int32_t e = eq_at[static_cast<std::size_t>(r)];
    if (e <= neqd) continue;
    const double p = Cx(e, e);
    auto& L = list[static_cast<std::size_t>(r)];
    if (vsoln[r - 1] == 0.0 || p == 0.0) {
      L.clear();
      continue;
    }
    cells.assign(L.begin(), L.end());
    if (debug != 0) {
      unit_write(unit, " Eliminated row %d pivot %g:", r, p);
      for (const auto& c : cells) unit_write(unit, " %d %g", c.first, c.second);
      unit_write(unit, "\n");
    }
    for (std::size_t i = 0; i < cells.size(); ++i)
      for (std::size_t k = 0; k <= i; ++k)
        W(cells[i].first, cells[k].first) -= cells[k].second * cells[i].second / p;
    // The uneliminated sparse positions q coupled to e in C.
    for (int32_t q = r - 1; q > neqd; --q) {
      const int32_t eq = eq_at[static_cast<std::size_t>(q)];
      if (eq <= neqd) continue;
      const double l = Cx(eq, e);
      if (l == 0.0) continue;
      auto& Lq = list[static_cast<std::size_t>(q)];
      for (const auto& c : cells) Lq[c.first] += -(l / p) * c.second;
    }
    // C with position r eliminated (the remaining positions, dense included).
    std::vector<int32_t> rest;
    for (int32_t q = 1; q < r; ++q) {
      const int32_t eq = eq_at[static_cast<std::size_t>(q)];
      if (eq >= 1 && Cx(eq, e) != 0.0) rest.push_back(eq);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const double a = Cx(rest[i], e) / p;
      for (std::size_t k = 0; k <= i; ++k) Cx(rest[i], rest[k]) -= a * Cx(rest[k], e);
    }
    L.clear();
  }
  if (unit == 19) k7vkap_(copy, n, unit);
}

void k7vkbt_(const BlockTableInputs& in, std::vector<int64_t>& table) {
  const int32_t nwv = in.nwv, neqd = in.neqd;
  table.assign(3 * static_cast<std::size_t>(std::max(nwv, 0) + 1), 0);
  auto block_of = [&in](int32_t p) {
    return p >= 1 && p <= in.ngamma && in.wvmap != nullptr ? in.wvmap[2 * (p - 1)] - 1 : -1;
  };
  auto set = [&table, nwv](int32_t b, int64_t a, int64_t m, int64_t w) {
    if (b < 0 || b > nwv) return;
    table[3 * static_cast<std::size_t>(b)] = a;
    table[3 * static_cast<std::size_t>(b) + 1] = m;
    table[3 * static_cast<std::size_t>(b) + 2] = w;
  };
  auto S = [&in](Word w, int32_t j) { return word(in.struc, in.lstruc, j, w); };
  auto moves = [&in](int32_t q) {
    return q >= 1 && q <= in.ngamma && in.rgmstr[q - 1] != Con::Fixed &&
           in.rgmstr[q - 1] < Con::Singular;
  };
  int64_t before = 1, work = 1;
  for (int32_t f = 1; f <= in.nfact; ++f) {
    const int32_t t = in.tyfact[f - 1], nl = in.nlfact[f - 1];
    const bool current = in.submds == nullptr || in.submds[f - 1] <= 0 || in.submds[f - 1] == in.submod;
    if (current && t >= 1 && t <= kTyfactStructured) {
      if (t <= in.ngamma && in.gamma[t - 1] != 0.0) set(block_of(t), before, nl, -1);
    } else if (current && t > kTyfactStructured && in.struc != nullptr) {
      const int32_t d = t / kTyfactStructured, k = t % kTyfactStructured;
      int64_t m = 1;
      for (int32_t j = k; j < k + d && j <= in.nstruc; ++j) m *= std::max(S(Word::Order, j), 1);
      work += int64_t(neqd) * m;  // the term's rows T
      for (int32_t j = k; j < k + d && j <= in.nstruc; ++j)
        for (int32_t i = 0; i < S(Word::Params, j) && S(Word::First, j) >= 1; ++i) {
          const int32_t q = S(Word::First, j) + i;
          if (!moves(q)) continue;
          set(block_of(q), before, m, work);
          work += int64_t(neqd) * m;
        }
    }
    before += nl;
  }
  if (in.n > in.neq && in.nsect > 0 && in.nrsect != nullptr && in.struc != nullptr) {
    for (int32_t s = 1; s <= in.nsect; ++s) {
      const int32_t rows = section_word(in.nrsect, s, SectionWord::Rows),
                    ps = section_word(in.nrsect, s, SectionWord::ScaleParam),
                    k = section_word(in.nrsect, s, SectionWord::FirstStruc);
      set(block_of(ps), before, rows, -1);
      work += int64_t(neqd) * rows;  // the section's rows T_s
      bool any = false;
      for (int32_t j = k; j >= 1 && j < k + in.nspat && j <= in.nstruc; ++j)
        for (int32_t i = 0; i < S(Word::Params, j) && S(Word::First, j) >= 1; ++i) {
          any = true;
          const int32_t q = S(Word::First, j) + i;
          if (!moves(q)) continue;
          set(block_of(q), before, rows, work);
          work += int64_t(neqd) * rows;
        }
      if (ps >= 1 && ps <= in.ngamma && in.gamma[ps - 1] != 1.0 && any) {
        set(block_of(ps), before, rows, work);
        work += int64_t(neqd) * rows;
      }
      before += rows;
    }
  }
  // The second-order terms take the residual scale through the dense
  // equations themselves when the scale does not own block 0.
  if (in.adjust > 10 && in.scale >= 1 && in.scale <= in.ngamma && in.wvmap != nullptr &&
      in.wvmap[2 * (in.scale - 1)] != 1) {
    const int32_t b = block_of(in.scale);
    if (b >= 0 && b <= nwv && table[3 * static_cast<std::size_t>(b)] == 0 &&
        table[3 * static_cast<std::size_t>(b) + 1] == 0 && table[3 * static_cast<std::size_t>(b) + 2] == 0)
      set(b, 2, neqd - 1, -1);
  }
}

void k7vkbp_(const std::vector<int64_t>& table, const int32_t& unit) {
  const std::size_t nb = table.size() / 3;
  for (std::size_t b = 0; b < nb; ++b)
    unit_write(unit, "%5d %10lld %10lld %12lld\n", static_cast<int>(b),
               static_cast<long long>(table[3 * b]), static_cast<long long>(table[3 * b + 1]),
               static_cast<long long>(table[3 * b + 2]));
}

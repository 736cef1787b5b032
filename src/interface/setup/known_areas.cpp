// The work areas placed inside the known-matrix tables, behind the known
// matrices: the record weights (placed by the reader of the known
// matrices), the denominator-df marker block, the Kenward-Roger area, the
// two score areas and the list of equations ordered last.  This file lays
// them out and is the only code that turns their places into pointers.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "boundary/boundary.h"
#include "equations/equations.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// An empty text means no complaint, so the result of table_growth_check can be passed in directly.
// The placing functions do this before they enlarge a table.
void fail_if(const std::string& msg) {
  if (!msg.empty()) throw RInputError(msg);
}

// True when the nominated terms can take more equations than a 32-bit count
// holds: per nomination, every term's own levels or, for an interaction, its
// level blocks (the larger of its first level count and the limit, times its
// second).  Keeps the count and the list it sizes exact.
bool too_many_equations_last(const MODEL& inter) {
  // One below the largest 32-bit value, because the list takes one word more than the count:
  // 2147483646 + 1 still fits.
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max() - 1;
  std::int64_t bound = 0;
  // eqhigh is read as pairs of a nomination and its limit, at most three, and ends at the first
  // zero nomination.
  for (std::size_t k = 0; k + 1 < inter.eqhigh.size() && k < 6 && inter.eqhigh[k] != 0; k += 2) {
    const std::int64_t levels_taken = std::abs(static_cast<std::int64_t>(inter.eqhigh[k + 1]));
    for (int i = 0; i < inter.nfactp; ++i) {
      const int t = inter.P_neword[i];
      if (t < 1) continue;
      const int* w = &term_word(inter.P_inter, t, TermWord::Code);
      std::int64_t n = std::max<std::int64_t>(inter.P_flevel[t - 1], 0);
      // With a first count of 4, a limit of 6 and a second word of 10 the interaction is counted
      // as max(4, 6) * 10 = 60, even if its own levels are 40.
      if (inter.P_nlev[t - 1] == 0)
        n = std::max(n,
                     std::max(std::abs(static_cast<std::int64_t>(term_word(w, TermWord::Column))),
                              levels_taken) *
                         std::abs(static_cast<std::int64_t>(term_word(w, TermWord::Fourth))));
      bound += n;
      // Leaving at once also keeps the sum from overflowing: bound is below 2^31 when a product of
      // at most 2^62 is added.
      if (bound > limit) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Record weights ----------------------------------------------------------

AinvOffset record_weights(const FIXED& known) { return AinvOffset{known.locwts >= 0 ? known.locwts : -1}; }

// An absent offset is stored as -1, and record_weights reads any negative place as absent.
void place_record_weights(FIXED& known, AinvOffset at) {
  known.locwts = at.present() ? static_cast<int>(at.index) : -1;
}

// Without weights, or with a place outside the table, this is the start of ainv, so the pointer
// alone does not say whether weights exist. It must be fetched again after ainv grows.
double* record_weights_area(FIXED& known) {
  const AinvOffset at = record_weights(known);
  if (at.present() && static_cast<std::size_t>(at.index) < known.ainv.size())
    return known.ainv.data() + at.index;
  return known.ainv.data();
}

// ---- Values of the known-matrix records -----------------------------------------

namespace {
// Looks up the start word of record r and returns the values from there to the end of ainv. The
// length is thus not that of the record's own data: a start of 12, counted from 1, in a table of
// 100 gives index 11 and length 89.
template <class Known, class T>
TableArea<T> values_of(Known& known, int r) {
  const std::size_t w = static_cast<std::size_t>(_locainv) * static_cast<std::size_t>(r) +
                        static_cast<std::size_t>(word_number(KnownWord::Start) - 1);
  // A negative r has wrapped to a huge unsigned w by now; it is refused here, before locainv is
  // read.
  if (r < 0 || w >= known.locainv.size()) return {};
  const AinvOffset at = AinvOffset::at_position(known.locainv[w]);
  const auto size = static_cast<std::int64_t>(known.ainv.size());
  if (!at.present() || at.index >= size) return {};
  return {known.ainv.data() + at.index, size - at.index};
}
}  // namespace

TableArea<double> record_values(FIXED& known, int r) { return values_of<FIXED, double>(known, r); }
TableArea<const double> record_values(const FIXED& known, int r) {
  return values_of<const FIXED, const double>(known, r);
}

// ---- Denominator-df marker block ----------------------------------------------

void place_marker_block(FIXED& known, OPTIONS& control, const MODEL& inter) {
  // The block takes nfactd * nfactd + 2 words, 11 for nfactd = 3. The first becomes the mark and
  // the rest start at -9.
  const auto p = static_cast<std::int64_t>(known.llainv.size());
  const std::int64_t extra = static_cast<std::int64_t>(inter.nfactd) * inter.nfactd + 2;
  fail_if(table_growth_check(p, extra, "denominator-df marker block"));
  known.llainv.resize(static_cast<std::size_t>(p + extra), -9);
  known.llainv[static_cast<std::size_t>(p)] = kMarkerBlock;
  // The option keeps a place and not a pointer, because place_equations_last also lengthens llainv
  // and can move it.
  control.opt(Opt::MarkerBlock) = LlainvOffset{p}.position();
}

// Null unless at least two words from the block's place lie inside the table, so callers must test
// the result.
int32_t* marker_block(FIXED& known, const OPTIONS& control) {
  const LlainvOffset at = LlainvOffset::at_position(control.opt(Opt::MarkerBlock));
  if (at.present() && static_cast<std::size_t>(at.index) + 2 <= known.llainv.size())
    return known.llainv.data() + at.index;
  return nullptr;
}

// ---- Kenward-Roger area --------------------------------------------------------

void place_kenward_roger_area(FIXED& known, OPTIONS& control, const MODEL& inter,
                              const VSTRUCT& struc) {
  // Nothing is placed and kenadd keeps its value; the readers below test kenwrd as well, so a
  // leftover place is not followed.
  if (control.kenwrd <= 0) return;
  const auto q = static_cast<std::int64_t>(known.ainv.size());
  const std::int64_t n = kenward_roger_words(inter.nfactd, inter.neqd, struc.ngamma);
  fail_if(table_growth_check(q, n, "Kenward-Roger work area"));
  control.kenadd = AinvOffset{q}.position();
  control.opt(Opt::KenwardArea) = 0;
  known.ainv.resize(static_cast<std::size_t>(q + n), 0.0);
}

TableArea<double> kenward_roger_area(FIXED& known, const OPTIONS& control) {
  const AinvOffset at = AinvOffset::at_position(control.kenadd);
  if (control.kenwrd <= 0 || !at.present() || static_cast<std::size_t>(at.index) >= known.ainv.size())
    return {};
  return {known.ainv.data() + at.index, static_cast<std::int64_t>(known.ainv.size()) - at.index};
}

// Pair i, counted from 0, is the two values at 2i and 2i + 1 of the area. For an area at index
// 200, pair 3 needs 200 + 6 + 2 = 208 values in ainv; a shorter table gives null.
const double* kenward_roger_pair(const FIXED& known, const OPTIONS& control, int i) {
  const AinvOffset at = AinvOffset::at_position(control.kenadd);
  if (control.kenwrd <= 0 || !at.present() ||
      static_cast<std::size_t>(at.index) + 2 * static_cast<std::size_t>(i) + 2 > known.ainv.size())
    return nullptr;
  return known.ainv.data() + at.index + 2 * static_cast<std::int64_t>(i);
}

// ---- Score areas -----------------------------------------------------------------

void place_score_areas(FIXED& known, OPTIONS& control, const VSTRUCT& struc, double dpmv) {
  if (control.opt(Opt::ScoreRequest) <= 0) return;
  const auto q = static_cast<std::int64_t>(known.ainv.size());
  const std::int64_t n = score_words(struc.ngamma);
  fail_if(table_growth_check(q, n, "score area"));
  // These two places count from 0 and are stored without conversion, unlike kenadd, so score_area
  // accepts 0. With q = 1000 and ngamma = 5 the areas start at 1000 and 1010.
  control.opt(Opt::ScoreArea1) = static_cast<int>(q);
  control.opt(Opt::ScoreArea2) = static_cast<int>(q + 2 * static_cast<std::int64_t>(struc.ngamma));
  known.ainv.resize(static_cast<std::size_t>(q + n), dpmv);
}

TableArea<const double> score_area(const FIXED& known, const OPTIONS& control) {
  const std::int64_t at = control.opt(Opt::ScoreArea1);
  const auto size = static_cast<std::int64_t>(known.ainv.size());
  if (control.opt(Opt::ScoreRequest) < 1 || at < 0 || at >= size) return {};
  return {known.ainv.data() + at, size - at};
}

// ---- Equations ordered last --------------------------------------------------------

void place_equations_last(FIXED& known, OPTIONS& control, const MODEL& inter) {
  // Two passes over the same terms: counthigh_ gives the number that sizes the list, then sethigh_
  // fills it.
  control.opt(Opt::LastCount) = 0;
  if (inter.eqhigh.size() >= 6 && inter.eqhigh[0] != 0) {
    if (too_many_equations_last(inter))
      throw RInputError("aidata: the terms ordered last hold too many equations");
    counthigh_(control.opt(Opt::LastCount), inter.P_neword, inter.P_inter, inter.nfactp,
               inter.P_flevel, inter.P_nlev, inter.eqhigh.data());
  }
  const auto r = static_cast<std::int64_t>(known.llainv.size());
  fail_if(table_growth_check(r, 1, "list of equations ordered last"));
  control.opt(Opt::LastStart) = LlainvOffset{r}.position();
  if (control.opt(Opt::LastCount) < 1) {
    // An empty list still gets one zero word, so LastStart refers to an element that exists.
    known.llainv.push_back(0);
  } else {
    const std::int64_t n = control.opt(Opt::LastCount);
    fail_if(table_growth_check(r, n + 1, "list of equations ordered last"));
    known.llainv.resize(static_cast<std::size_t>(r + n + 1), 0);
    // The count starts again from 0 for sethigh_, while n keeps the length the list was sized for.
    // The list's address is taken only after the resize, which can move llainv.
    control.opt(Opt::LastCount) = 0;
    sethigh_(control.opt(Opt::LastCount), known.llainv.data() + r, inter.P_neword, inter.P_inter,
             inter.nfactp, inter.P_flevel, inter.P_nlev, inter.eqhigh.data());
  }
}

}  // namespace tamzel_r

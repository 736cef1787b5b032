// Equations ordered last: the equations of up to three nominated terms (and
// of the interactions they take part in), listed once per fit for the
// ordering methods.
#include <algorithm>

#include "equations/equations.h"

namespace {

// Walks the nominated (term, limit) pairs and hands each run of equations
// taken, as (first equation, count), to `take`.
template <class Take>
void walk_high(const int32_t* neword, const int32_t* inter, int32_t nfactp,
               const int32_t* flevel, const int32_t* nlev, const int32_t* eqhigh, Take take) {
  for (int k = 0; k < 3; ++k) {
    const int32_t b = eqhigh[2 * k], limit = eqhigh[2 * k + 1];
    if (b == 0) break;
    int64_t c = 1;
    for (int32_t i = 0; i < nfactp; ++i) {
      const int32_t t = neword[i];
      if (t < 1) continue;
      const int32_t levels = flevel[t - 1];
      const int32_t* w = &term_word(inter, t, TermWord::Code);
      if (t == b) {
        take(c + 1, std::min(levels, limit));
      } else if (nlev[t - 1] == 0 && term_word(w, TermWord::Code) == b) {
        take(c + 1, int64_t(std::min(term_word(w, TermWord::Column), limit)) * term_word(w, TermWord::Fourth));
      } else if (nlev[t - 1] == 0 && term_word(w, TermWord::Second) == b) {
        for (int32_t l = 0; l < term_word(w, TermWord::Column); ++l, c += term_word(w, TermWord::Fourth)) take(c + 1, std::min(term_word(w, TermWord::Fourth), limit));
        continue;
      }
      c += levels;
    }
  }
}

}  // namespace

void counthigh_(int32_t& count, const int32_t* neword, const int32_t* inter,
                const int32_t& nfactp, const int32_t* flevel, const int32_t* nlev,
                const int32_t* eqhigh) {
  walk_high(neword, inter, nfactp, flevel, nlev, eqhigh, [&](int64_t, int64_t n) {
    if (n > 0) count += static_cast<int32_t>(n);
  });
}

void sethigh_(int32_t& count, int32_t* list, const int32_t* neword,
              const int32_t* inter, const int32_t& nfactp, const int32_t* flevel,
              const int32_t* nlev, const int32_t* eqhigh) {
  int64_t k = 0;
  walk_high(neword, inter, nfactp, flevel, nlev, eqhigh, [&](int64_t first, int64_t n) {
    for (int64_t e = first; e < first + n; ++e) list[k++] = static_cast<int32_t>(e);
    if (n > 0) count += static_cast<int32_t>(n);
  });
}

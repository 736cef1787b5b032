// Missing-trait patterns of multivariate residual sections: one table entry
// per distinct pattern of observed traits within a section, with the number of
// records showing it, and the pattern number of every record.
#include <algorithm>
#include <utility>
#include <string>

#include "services/message_queue.h"
#include "services/vocabulary.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace {

constexpr int64_t kSectionUnit = kPatternLinkUnit;  // the count field below the section link
constexpr int64_t kEntryWords = kPatternEntryWords;

}  // namespace

int32_t k7vemv_(const double* yv, const int32_t* key, const void* spare, const int32_t& ntrt,
                double* x, const int64_t& top, int32_t& necode, int32_t* patno,
                const double& dpmv, const int32_t& nsect, const int32_t* nrsect,
                const int64_t& nrows, const int64_t& nrec) {
  (void)spare;
  // The table holds 8-byte integer words in the double workspace.
  ws_int64* w = int64_view(x);
  auto word = [w](int64_t pos) -> ws_int64& { return w[pos - 1]; };
  const int64_t T = top;
  necode = 0;
  if (T < 1) return 6;
  x[T - 1] = 0.0;
  if (ntrt < 2 || nsect < 1) return 0;

  // While the table is built, entry e occupies T-5e+1 ... T-5(e-1).
  auto build_first = [T](int64_t e) { return T - kEntryWords * e + 1; };
  int64_t row = 0, record = 0;
  for (int32_t s = 1; s <= nsect; ++s) {
    const int64_t rows = section_word(nrsect, s, SectionWord::Rows);
    const int64_t records = (rows + ntrt - 1) / ntrt;
    const int64_t link =
        (static_cast<int64_t>(section_word(nrsect, s, SectionWord::FirstStruc)) + 1) * kSectionUnit;
    const int32_t first_entry = necode + 1;
    for (int64_t r = 0; r < records; ++r, row += ntrt, ++record) {
      if (record >= nrec) return 6;  // no room for the record's pattern number
      // A row past the end of the data (a last record cut short) counts as
      // a missing trait.
      int64_t code = 0;
      for (int32_t t = 0; t < ntrt; ++t)
        code = 2 * code + (row + t >= nrows || yv[key[row + t]] == dpmv ? 0 : 1);
      if (code == 0) {
        patno[record] = 0;
        continue;
      }
      int32_t e = necode;
      for (; e >= first_entry; --e)
        if (word(build_first(e)) == code) break;
      if (e >= first_entry) {
        int64_t& count = word(build_first(e) + 1);
        if (count % kSectionUnit == kSectionUnit - 1) {
          const std::string text =
              std::string("Overflow count of similar MV records in section ") +
              static_cast<char>(48 + s);
          k7verror_(text.c_str(), 1, static_cast<int>(text.size()));
        } else {
          ++count;
        }
        patno[record] = e;
        continue;
      }
      e = necode + 1;
      if (build_first(e) < 1) return 6;
      word(build_first(e)) = code;
      word(build_first(e) + 1) = link + 1;
      necode = e;
      patno[record] = e;
    }
  }
  // Reverse the order of the entries so that entry 1 lies lowest and entry
  // necode ends at x(T); words 3 stay as the area held them.
  for (int64_t a = 1, b = necode; a < b; ++a, --b) {
    for (int64_t k = 0; k < 2; ++k) std::swap(word(build_first(a) + k), word(build_first(b) + k));
  }
  for (int64_t e = 1; e <= necode; ++e) {
    word(build_first(e) + 3) = 0;
    word(build_first(e) + 4) = 0;
  }
  return 0;
}

int32_t mv_trait_structure(const int32_t* struc, const int32_t& lstruc, const int32_t& nstruc,
                           const int32_t& first, const int32_t& nspat, const int32_t& ntrt) {
  for (int32_t k = std::max(first, 1); k < first + nspat && k <= nstruc; ++k) {
    const int32_t* r = struc + static_cast<int64_t>(k - 1) * lstruc;
    const int32_t order = r[14] == 2 ? r[0] / 2 : r[0];
    if (order == ntrt && r[1] > 0) return k;
  }
  return 0;
}

void mv_pattern_owners(int64_t* entries, const int32_t& necode, const int32_t* struc,
                       const int32_t& lstruc, const int32_t& nstruc, const int32_t& nspat,
                       const int32_t& ntrt) {
  for (int32_t e = 0; e < necode; ++e) {
    int64_t& word = entries[kEntryWords * e + 1];
    const int64_t first = word / kSectionUnit - 1, count = word % kSectionUnit;
    const int32_t owner = mv_trait_structure(struc, lstruc, nstruc, static_cast<int32_t>(first),
                                             nspat, ntrt);
    if (owner > 0) word = owner * kSectionUnit + count;
  }
}

// Working-variate columns of the variance parameters, the capacity of the
// coefficient-list pool, and the ordered insert-or-add into a list of cells.
#include <algorithm>

#include "ai/ai.h"
#include "services/services.h"

// Numbers the working-variate columns, sizes the cell pool and keeps lists of cells sorted by
// column. The numbering fills wvmap both ways, parameter to column and column to parameter. Lists
// share one pool, linked by 1-based indices, and each new cell comes from advancing used.
void k7vwvn_(const int32_t& ngamma, const double* gamma, const int32_t& nfact,
             const int32_t& nsect, const int32_t* nrsect, const int32_t* tgamma,
             int32_t* rgmstr, const double& dpmv, int32_t* wvmap, int32_t& nwv) {
  auto g = [&](int32_t j) { return gamma[j - 1]; };
  int32_t designated = section_word(nrsect, 1, SectionWord::ScaleParam);
  if (nsect > 1 && nfact >= 1) {
    for (int32_t i = 1; i <= nfact && i <= ngamma; ++i) {
      if (tgamma[i - 1] == 0 && g(i) == 0.0) {
        designated = i;
        rgmstr[i - 1] = code(Con::Constrained);
        break;
      }
    }
  }
  for (int32_t j = 1; j <= ngamma; ++j) wvmap[2 * (j - 1)] = wvmap[2 * (j - 1) + 1] = 0;
  nwv = 0;
  for (int32_t j = 1; j <= ngamma; ++j) {
    if (g(j) == dpmv) continue;
    // With nfact 3, designated 2 and gamma 0.5, 0, 0, 1, parameters 1, 2 and 4 get columns 1, 2
    // and 3, provided none equals dpmv.
    if (g(j) == 0.0 && j <= nfact && j != designated) continue;
    ++nwv;
    wvmap[2 * (j - 1)] = nwv;
    wvmap[2 * (nwv - 1) + 1] = j;
  }
}

int32_t k7vwvcap_(const int64_t& F, const int32_t& lenwk, int64_t& capacity,
                  int32_t& ifault) {
  capacity = F / 2 - std::max<int64_t>(10200, lenwk);
  if (capacity < 3 * static_cast<int64_t>(lenwk)) return k7vflt_(ifault, 6);
  return 0;
}

void k7vwvs_(WvCell* pool, int32_t& used, int32_t& cursor, const int32_t& /*capacity*/,
             const int32_t& head, const int32_t& column, const double& value) {
  auto C = [&](int32_t c) -> WvCell& { return pool[c - 1]; };
  int32_t a = head;
  // Links run forward only, so a cursor already past the column cannot serve and the walk starts
  // at head.
  if (cursor != 0 && column >= C(cursor).column) a = cursor;
  for (;;) {
    WvCell& cell = C(a);
    if (cell.column == 0) {
      cell.column = column;
      cell.value = value;
      break;
    }
    if (cell.column == column) {
      cell.value += value;
      break;
    }
    if (cell.column > column) {
      const int32_t n = ++used;
      // The larger cell moves to the new slot and its old place is overwritten, so head and the
      // link leading here stay valid.
      C(n) = cell;
      cell = WvCell{column, n, value};
      break;
    }
    if (cell.next != 0) {
      a = cell.next;
      continue;
    }
    const int32_t n = ++used;
    cell.next = n;
    C(n) = WvCell{column, 0, value};
    a = n;
    break;
  }
  if (cursor > 0) cursor = a;
}

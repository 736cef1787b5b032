// State of one call of the design-row routine, shared by the walk over
// records, traits and terms (design_rows.cpp) and the coding of single
// nodes by their term code (term_codes.cpp).  Internal to this folder.
#pragma once
#include <algorithm>
#include <vector>
#include <cmath>
#include <cstdint>
#include <string>

#include "equations/design_sink.h"
#include "services/vocabulary.h"

namespace design_rows {

// The level a data value stands for: its integer part (truncated towards
// zero), held at the ends of the 32-bit range beyond them, so that a code
// above every level count stays above it and one below 1 stays below; not a
// number gives 0 (no level).
inline int32_t level_of(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct DesignCall {
  // Arguments of the call.
  int32_t* ldta;
  int32_t* kdta;
  int32_t nrow, lbin, nfactp, nfact, ntrt, mvmeth, mvinclude, submod, nan, mkrdta;
  const int32_t* neword;
  const int32_t* submds;
  const int32_t* kzbkey;
  int32_t* kuni;
  int32_t* nlev;
  const int32_t* flevel;
  int32_t* inter;
  const int32_t* rinter;
  const double* faconst;
  const char* facnam;
  int facnam_len;
  double* dvec;
  double* x;
  double dpmv;
  int32_t& ifault;
  char* errtxt;
  int errtxt_len;
  int32_t dvmdlu, debug;
  Sink sink;
  int64_t lenx = 0;  // doubles of the workspace (bounds of the column lookup tables)

  // Per record, row and term.
  const int32_t* kplusf = nullptr;
  int32_t kplusf_of_trait = 0;
  int32_t record = 0, trait = 0, position = 0;
  int32_t missing_count = 0;
  bool response_missing = false, row_marked = false, missing_level_due = false;
  bool notes_on = true, active = true;
  int32_t notes = 0, noted[4] = {0, 0, 0, 0};
  int32_t term = 0;  // the term of the row being coded
  // Missing data values that terms read (noted, not explained by a missing
  // response), and the first of them: record, 1-based record column, term.
  int32_t missing_values = 0, first_missing[3] = {0, 0, 0};
  bool bad_column = false;
  // Where a faulted design was met: the node being coded, the record column
  // it asked for beyond the record (0 when none), and, once the fault is
  // stored, (record, term, node, column) for the caller.
  int32_t node = 0, bad_column_at = 0;
  int32_t fault_place[4] = {0, 0, 0, 0};
  std::vector<double> basis{};  // basis-function values of a record (kept across records)

  // 1-based views of the arrays the call receives; a node number or data
  // column outside its range is an input fault, never a read past the end.
  bool valid_term(int32_t a) const { return a >= 1 && a <= nfact; }
  int32_t word(int32_t a, TermWord k) const { return term_word(inter, a, k); }
  int32_t& word_ref(int32_t a, TermWord k) { return term_word(inter, a, k); }
  float word_real(int32_t a, TermWord k) const;
  int32_t levels(int32_t a) const { return flevel[a - 1]; }
  int32_t columns(int32_t a) const { return nlev[a - 1]; }
  double constant(int32_t a) const { return faconst[a - 1]; }
  // dvec(k), k = 1 .. lbin + 1: the trait, then the record's values.
  double buffer(int64_t k) {
    if (k < 1 || k > static_cast<int64_t>(lbin) + 1) {
      if (!bad_column)
        bad_column_at = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(k - 1, INT32_MAX), INT32_MIN));
      bad_column = true;
      return dpmv;
    }
    return dvec[k - 1];
  }
  bool is_missing(double v) const { return v == dpmv; }
  std::string name(int32_t a) const;

  void missaction(int32_t field);
  // A data value of the record (record column `column`, by default `field`)
  // is missing where the current term reads it: noted as by missaction, and
  // counted when the note is made.
  void missing_value(int32_t field, int32_t column = 0);
  // A code -34 row lies inside the workspace.
  bool sparse_row_inside(int32_t t, int32_t v) const;
  // Appends the entries of node a at base b (level v); false on a fault.
  bool code_node(int32_t a, int64_t b, int32_t v);
  // Stores a fault code and its text (blank-padded into errtxt).
  void fail(int32_t code, const std::string& text);
};

}  // namespace design_rows

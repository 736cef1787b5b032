// Appending entries to the design rows: the one place where a (column, value)
// pair enters the workspace.  Internal to the design-row routines of this
// folder.
#pragma once
#include <cstdint>

namespace design_rows {

// Design storage seen 1-based: value x(p) and column cols(p) for positions
// p = 1 .. limit; `lyxz` is the last position used.  Every append checks the
// room first; an append that does not fit writes nothing and sets `overflow`.
struct Sink {
  double* x;
  int32_t* cols;
  int32_t& lyxz;
  int64_t limit;
  bool overflow = false;

  bool room(int64_t n) const { return static_cast<int64_t>(lyxz) + n <= limit; }
  void put(int64_t col, double value) {
    if (!room(1) || col > INT32_MAX || col < INT32_MIN) {
      overflow = true;
      return;
    }
    ++lyxz;
    x[lyxz - 1] = value;
    cols[lyxz - 1] = static_cast<int32_t>(col);
  }
};

// Factor coding into a sink (aixfac_ and aihelm_ without their own checks).
void factor_entries(Sink& s, int32_t npos, int32_t mode, int32_t level, int32_t nlevels,
                    double coef, int32_t base);
void helmert_entries(Sink& s, int32_t level, int32_t nlevels, double coef, int32_t base);

// Entries of a table term for one record (aixspl_ into a sink).
void table_entries(Sink& s, int32_t code, int32_t nlevels, int32_t t, const int32_t* kzbkey,
                   const int32_t* kdta, int32_t r, int32_t v, int32_t base, int32_t& missing,
                   double dpmv);

}  // namespace design_rows

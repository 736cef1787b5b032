// The design rows as triples for the result, and the debug listings of the
// workspace records and of the design call.
#include <string>

#include "input_readers.h"
#include "setup.h"

namespace tamzel_r {

namespace {

// Calls f(row, column, value) for every stored entry of the design rows,
// rows in order, columns as stored (ascending within a row).
template <class F>
void walk_design(const WORK& tmp, const MODEL& inter, F f) {
  const long long end = static_cast<long long>(tmp.lyxz) - tmp.kyxz;  // entries in all rows
  for (int r = 1; r <= tmp.nrow_yxz; ++r) {
    // The start table at key holds offsets relative to kyxz, one per row and no closing entry, so
    // the last row ends at end instead. With starts 0 and 3 and five entries in all, row 1 covers
    // 0 to 2 and row 2 covers 3 to 4.
    const long long k0 = tmp.P_kdta[static_cast<long long>(tmp.key) + r - 1];
    const long long k1 = r < tmp.nrow_yxz ? tmp.P_kdta[static_cast<long long>(tmp.key) + r] : end;
    for (long long k = k0; k < k1; ++k) {
      // Stored equation numbers count from 1; f receives the column counted from 0 but the row
      // counted from 1. Entries outside 1..neq are passed over.
      const int e = tmp.P_ldta[tmp.kyxz + k];
      if (e >= 1 && e <= inter.neq) f(r, e - 1, tmp.x[static_cast<std::size_t>(tmp.kyxz + k)]);
    }
  }
}

}  // namespace

// Each triple is row, column, value, the column order design_component gives its matrix. No design
// rows give an empty vector.
std::vector<std::vector<double>> save_yxz(WORK& tmp, MODEL& inter) {
  std::vector<std::vector<double>> out;
  walk_design(tmp, inter, [&](int r, int c, double v) {
    out.push_back({static_cast<double>(r), static_cast<double>(c), v});
  });
  return out;
}

// Shares walk_design with save_yxz, so both show the same entries with the same numbering.
void print_yxz(WORK& tmp, MODEL& inter) {
  Rprintf("DESIGN YXZ: nrow %d neq %d\n", tmp.nrow_yxz, inter.neq);
  walk_design(tmp, inter, [](int r, int c, double v) { Rprintf("%4d %4d %14.5g\n", r, c, v); });
}

void print_work(const WORK& tmp) {
  Rprintf("WORK+++++++++++++++\n");
  Rprintf("kplusn:");
  for (int v : tmp.kplusn) Rprintf(" %d", v);
  Rprintf("\nkplusf:");
  for (int v : tmp.kplusf) Rprintf(" %d", v);
  Rprintf("\n");
}

void print_t4dsgn(const WORK& tmp, const MODEL& inter, const OPTIONS& control, const FIXED& known,
                  const QUADRATURE& ghq) {
  Rprintf("Call to t4dsgn\n");
  Rprintf("debug %d dvmdlu %d\n", control.debug, tmp.dvmdlu);
  Rprintf("nrow %d lbin %d mvmeth %d mvinclude %d nycol %d nan %d ntrt %d\n", inter.nrow, inter.lbin,
          inter.mvmeth, inter.mvinclude, inter.nycol, known.nan, inter.ntrt);
  // The casts make the arguments match %d, which reads an int.
  Rprintf("key %d lyxz %d kyxz %d kdbase %d lenx %d\n", tmp.key, tmp.lyxz, tmp.kyxz,
          static_cast<int>(tmp.kdbase), static_cast<int>(tmp.lenx));
  Rprintf("kwt %d kwtcol %d ncol %d ncol2 %d actrow %d mkr %d dpmv %g\n", tmp.kwt, tmp.kwtcol,
          tmp.ncol, tmp.ncol2, ghq.actrow, tmp.mkrdta, tmp.dpmv);
  auto list = [](const char* label, const std::vector<int>& v) {
    Rprintf("%s", label);
    for (int x : v) Rprintf(" %d", x);
    Rprintf("\n");
  };
  list("kplusn:", tmp.kplusn);
  list("kplusf:", tmp.kplusf);
  list("kuni:", tmp.kuni);
  list("kzbkey:", tmp.kzbkey);
}

// Returns NULL when there are no triples, otherwise an m by 3 matrix with dimnames.
SEXP design_component(const WORK& tmp) {
  if (tmp.design.empty()) return R_NilValue;
  const int m = static_cast<int>(tmp.design.size());
  // Objects are protected as they are made, because a later allocation can run the garbage
  // collector.
  Protector protect;
  SEXP d = protect(r_alloc_matrix(REALSXP, m, 3));
  double* p = REAL(d);
  // R stores matrices by column: with m = 5, i = 2 and j = 1 go to position 7. Widening j first
  // keeps the product out of int range limits.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < 3; ++j)
      p[static_cast<R_xlen_t>(j) * m + i] = tmp.design[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  SEXP rn = protect(r_alloc(STRSXP, m));
  for (int i = 0; i < m; ++i) SET_STRING_ELT(rn, i, r_mkchar(std::to_string(i + 1).c_str()));
  SEXP cn = protect(r_alloc(STRSXP, 3));
  SET_STRING_ELT(cn, 0, r_mkchar("row"));
  SET_STRING_ELT(cn, 1, r_mkchar("column"));
  SET_STRING_ELT(cn, 2, r_mkchar("value"));
  // R expects row names first, then column names.
  SEXP dn = protect(r_alloc(VECSXP, 2));
  SET_VECTOR_ELT(dn, 0, rn);
  SET_VECTOR_ELT(dn, 1, cn);
  // Rf_setAttrib can raise an R error, whose long jump would skip C++ destructors, hence the
  // wrapper; d is changed in place and the lambda's result is unused.
  r_safe([&] {
    Rf_setAttrib(d, R_DimNamesSymbol, dn);
    return R_NilValue;
  });
  return d;
}

}  // namespace tamzel_r

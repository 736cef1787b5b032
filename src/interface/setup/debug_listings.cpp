// The design rows as triples for the result, and the debug listings of the
// workspace records and of the design call.
#include <algorithm>
#include <string>

#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// Calls f(row, column, value) for every stored entry of the design rows,
// rows in order, columns as stored (ascending within a row).
template <class F>
void walk_design(const WORK& tmp, const MODEL& inter, F f) {
  // Row starts in the key table count from kyxz, so the end is expressed on the same scale.
  const long long end = static_cast<long long>(tmp.lyxz) - tmp.kyxz;  // entries in all rows
  for (int r = 1; r <= tmp.nrow_yxz; ++r) {
    const long long k0 = tmp.P_kdta[static_cast<long long>(tmp.key) + r - 1];
    // The last row has no following start and runs to the end. With starts 0, 3, 7 and an end of
    // 9, row 2 holds entries 3 to 6 and row 3 holds 7 and 8.
    const long long k1 = r < tmp.nrow_yxz ? tmp.P_kdta[static_cast<long long>(tmp.key) + r] : end;
    for (long long k = k0; k < k1; ++k) {
      // One offset addresses both the column number in P_ldta and the value in x. Entries whose
      // column is outside 1 to neq are skipped, and f gets the column counted from 0 although the
      // row counts from 1.
      const int e = tmp.P_ldta[tmp.kyxz + k];
      if (e >= 1 && e <= inter.neq) f(r, e - 1, tmp.x[static_cast<std::size_t>(tmp.kyxz + k)]);
    }
  }
}

}  // namespace

// Each entry becomes a vector of three doubles, the shape design_component unpacks, with rows
// counted from 1 and columns from 0.
std::vector<std::vector<double>> save_yxz(WORK& tmp, MODEL& inter) {
  std::vector<std::vector<double>> out;
  walk_design(tmp, inter, [&](int r, int c, double v) {
    out.push_back({static_cast<double>(r), static_cast<double>(c), v});
  });
  return out;
}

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
  // kdbase and lenx are cast because %d reads an int from the variable arguments, and a wider type
  // there would be undefined behaviour.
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

namespace {

// Values of a table, ten per line; positions outside the table are left out.
template <class T>
void print_values(const std::vector<T>& v, long long from, long long count, const char* fmt) {
  long long k = 0;
  // from counts from 0. A negative start ends the loop at once, so a record whose address is 0
  // prints nothing after the -1 applied by print_ainv.
  for (long long i = from; i < from + count; ++i) {
    if (i < 0 || i >= static_cast<long long>(v.size())) break;
    // The value is always passed as a double, so fmt must use a floating conversion even for
    // integer tables, as in "%7.0f".
    Rprintf(fmt, static_cast<double>(v[static_cast<std::size_t>(i)]));
    if (++k % 10 == 0) Rprintf("\n");
  }
  // Closes a partly filled line: 23 values give two full lines and one of three, while 20 values
  // need no extra break.
  if (k % 10 != 0) Rprintf("\n");
}

// A position outside the table reads as 0, so the listings can show short or incomplete records
// without leaving the vector.
int word_of(const std::vector<int>& v, long long i) {
  return i >= 0 && i < static_cast<long long>(v.size()) ? v[static_cast<std::size_t>(i)] : 0;
}

}  // namespace

void print_ainv(const FIXED& known) {
  Rprintf("AINV\n");
  Rprintf("Nainv = %d\n", known.nainv);
  if (known.nainv <= 0) return;
  // The records lie end to end, _locainv words each, and rec counts both record and word from 0.
  // kw takes a KnownWord, whose number counts from 1, hence its -1.
  auto rec = [&](int r, int w) { return word_of(known.locainv, static_cast<long long>(_locainv) * r + w); };
  auto kw = [&](int r, KnownWord w) { return rec(r, word_number(w) - 1); };
  auto text = [](const std::vector<std::string>& v, int r) {
    return r < static_cast<int>(v.size()) ? v[static_cast<std::size_t>(r)].c_str() : "";
  };
  Rprintf("Locainv\n");
  for (int r = 0; r < known.nainv; ++r) {
    Rprintf("%2d:", r + 1);
    for (int w = 0; w < _locainv; ++w) Rprintf("%6d", rec(r, w));
    Rprintf(" Source: %s Term: %s\n", text(known.ainv_src, r), text(known.ainv_trm, r));
  }
  for (int r = 0; r < known.nainv; ++r) {
    // Start and Side are positions counted from 1 in ainv and llainv; a and q are the same
    // positions counted from 0.
    const long long n = kw(r, KnownWord::Order), type = kw(r, KnownWord::Type),
                    a = kw(r, KnownWord::Start) - 1, q = kw(r, KnownWord::Side) - 1;
    Rprintf("Ainv structure %d:", r + 1);
    if (type == Storage::Pairs) {
      Rprintf(" type code 3 (Tridiagonal)\n");
      print_values(known.ainv, a, 2 * n, "%9.2g");
    } else if (type == Storage::Sparse) {
      Rprintf(" type code 7 (sparse Ainverse)\n");
      // The last of the n row addresses serves as the number of stored elements. With n = 3 and
      // addresses 1, 3, 6, m is 6, and six column indices follow the addresses from q + 3. The log
      // determinant sits one place before the first element.
      const long long m = word_of(known.llainv, q + n - 1);
      Rprintf("  Row base addresses\n");
      print_values(known.llainv, q, n, "%7.0f");
      Rprintf("  Column indices\n");
      print_values(known.llainv, q + n, m, "%7.0f");
      Rprintf("  Log determinant %12.4g\n",
              a >= 1 && a - 1 < static_cast<long long>(known.ainv.size()) ? known.ainv[static_cast<std::size_t>(a - 1)] : 0.0);
      Rprintf("  Ainverse elements (%d)\n", static_cast<int>(m));
      print_values(known.ainv, a, m, "%9.2g");
    } else if (type == Storage::Diagonal) {
      Rprintf(" type code 8\n");
      print_values(known.ainv, a, n, "%9.2g");
    } else if (type == Storage::Dense) {
      Rprintf(" type code 9 (Dense matrix)\n");
      const long long rows = std::min(n, 10LL);
      // Row i of the packed lower triangle starts i * (i - 1) / 2 places in, so row 3 starts at
      // offset 3 and has 3 values. Stopping at 10 rows keeps each row on one line of print_values.
      for (long long i = 1; i <= rows; ++i) print_values(known.ainv, a + i * (i - 1) / 2, i, "%9.2g");
    } else if (type == Storage::RunList) {
      Rprintf(" type code 10 (nested R)\n");
      Rprintf("sortcol:\n");
      print_values(known.ainv, a, n, "%6.0f");
      Rprintf("nestcol:\n");
      for (long long k = 0; k < n; ++k) {
        Rprintf("%4d,%4d ", word_of(known.llainv, q + 2 * k), word_of(known.llainv, q + 2 * k + 1));
        if ((k + 1) % 10 == 0) Rprintf("\n");
      }
      Rprintf("\n");
    } else if (type >= Storage::Coordinates) {
      Rprintf(" type code %d (Diggle/Own)\n", static_cast<int>(type));
      // The first two side words are the power and the dimension, and the dimension sets how many
      // coordinates follow: n = 5 in 2 dimensions prints 10 values. A negative dimension counts as
      // 0 and prints none.
      const int power = word_of(known.llainv, q), dim = word_of(known.llainv, q + 1);
      Rprintf("  Power = %d, dim = %d\n", power, dim);
      print_values(known.ainv, a, n * std::max(dim, 0), "%7.2g");
    } else {
      Rprintf(" type code %d\n", static_cast<int>(type));
    }
  }
}

void print_llainv(const FIXED& known, OPTIONS& control) {
  Rprintf("LLAINV\n");
  Rprintf("Amap (opt45) %d\n", control.opt(Opt::MarkerBlock));
  Rprintf("Kenadd (opt42) %d\n", control.kenadd);
  Rprintf("Eqhigh length (opt46) %d\n", control.opt(Opt::LastCount));
  Rprintf("Eqhigh address (opt47) %d\n", control.opt(Opt::LastStart));
  Rprintf("llainv[opt45...end]\n");
  // The listing starts ten words before the marker block but never before word 1: an address of 25
  // starts it at 15. Both loops use the same bounds, so the line of positions matches the line of
  // values.
  const long long from = std::max(1LL, static_cast<long long>(control.opt(Opt::MarkerBlock)) - 10);
  const long long to = static_cast<long long>(known.llainv.size());
  for (long long i = from; i <= to; ++i) Rprintf("%7d", static_cast<int>(i));
  Rprintf("\n");
  for (long long i = from; i <= to; ++i) Rprintf("%7d", known.llainv[static_cast<std::size_t>(i - 1)]);
  Rprintf("\n");
}

void print_struc(const VSTRUCT& struc) {
  Rprintf("STRUC\n");
  Rprintf("nstruc = %d, lstruc = %d\n", struc.nstruc, struc.lstruc);
  Rprintf("nfactp = %d\n", static_cast<int>(struc.tyfact.size()));
  Rprintf("tyfact:");
  for (int t : struc.tyfact) Rprintf(" %d", t);
  Rprintf("\n");
  Rprintf("nfrstg = %d\n", struc.nfrstg);
  Rprintf("length of gammas vector = %d\n", struc.ngamma);
  Rprintf("gamma, tgamma, constraint:\n");
  std::size_t width = 0;
  for (const auto& g : struc.gnames) width = std::max(width, g.size());
  for (int i = 0; i < struc.ngamma; ++i) {
    const auto k = static_cast<std::size_t>(i);
    std::string name = k < struc.gnames.size() ? struc.gnames[k] : "";
    // width is the longest name, so this pads with blanks and never cuts a name; a parameter
    // without a name gets blanks only.
    name.resize(width, ' ');
    Rprintf("%4d %s %4d %4d %4d %8.2f\n", i + 1, name.c_str(), word_of(struc.tgamma, i),
            word_of(struc.gmcstr, i), word_of(struc.gequal, i),
            k < struc.gammas.size() ? struc.gammas[k] : 0.0);
  }
  Rprintf("Ngmcon: %d\n", struc.ngmcon);
  // Word ngamma + 1 counted from 1 is index ngamma, so the vector must be longer than ngamma for
  // it to exist.
  if (struc.ngmcon > 0 && static_cast<std::size_t>(struc.ngamma) < struc.gmcon.size())
    Rprintf("Gmcon(ngamma+1): %f\n", struc.gmcon[static_cast<std::size_t>(struc.ngamma)]);
  Rprintf("Struc:\n");
  for (int s = 0; s < struc.nstruc; ++s) {
    Rprintf("%s\n", s < static_cast<int>(struc.snames.size()) ? struc.snames[static_cast<std::size_t>(s)].c_str() : "");
    for (int w = 0; w < _struc; ++w) Rprintf("%5d", word_of(struc.struc, static_cast<long long>(_struc) * s + w));
    Rprintf("\n");
  }
  Rprintf("Nspat = %d, Nsect = %d\n", struc.nspat, struc.nsect);
  Rprintf("Nrsect:\n");
  for (int s = 0; s < struc.nsect; ++s) {
    for (int w = 0; w < _nrsect; ++w) Rprintf("%5d", word_of(struc.nrsect, static_cast<long long>(_nrsect) * s + w));
    Rprintf("\n");
  }
}

void print_vcm(const VSTRUCT& struc) {
  const std::vector<std::string> none;
  // Only the first list of names on each side is printed. The empty list is a named object so that
  // these references stay valid to the end of the function.
  const auto& rows = struc.kappa.empty() ? none : struc.kappa[0];
  const auto& cols = struc.theta.empty() ? none : struc.theta[0];
  Rprintf("Kappa:");
  for (const auto& k : rows) Rprintf(" %s", k.c_str());
  Rprintf("\nTheta:");
  for (const auto& t : cols) Rprintf(" %s", t.c_str());
  Rprintf("\nConstraints (M)\n");
  if (struc.P_vcm == nullptr) return;
  // The matrix by its own dimensions: the name lists may be longer or shorter.
  const std::size_t nr = static_cast<std::size_t>(std::max(struc.vcm_nr, 0));
  const std::size_t nc = static_cast<std::size_t>(std::max(struc.vcm_nc, 0));
  // The stored values must cover the stated dimensions before P_vcm is read. The matrix is stored
  // by column: with 3 rows, the entry at i = 1, j = 2 is element 2 * 3 + 1 = 7.
  if (nr * nc > struc.vcm_v.size()) return;
  for (std::size_t i = 0; i < nr; ++i) {
    for (std::size_t j = 0; j < nc; ++j) Rprintf("%5.1f", struc.P_vcm[j * nr + i]);
    Rprintf("\n");
  }
}

// Turns the saved triples into a matrix of m rows and 3 named columns, or NULL when no design was
// kept. Each new R object is protected before the next allocation, which may run the garbage
// collector.
SEXP design_component(const WORK& tmp) {
  if (tmp.design.empty()) return R_NilValue;
  const int m = static_cast<int>(tmp.design.size());
  Protector protect;
  SEXP d = protect(r_alloc_matrix(REALSXP, m, 3));
  double* p = REAL(d);
  // R stores matrices by column, so triple i is spread over positions i, m + i and 2m + i. The
  // index is widened before the product, so a large m does not overflow an int.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < 3; ++j)
      p[static_cast<R_xlen_t>(j) * m + i] = tmp.design[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  SEXP rn = protect(r_alloc(STRSXP, m));
  for (int i = 0; i < m; ++i) SET_STRING_ELT(rn, i, r_mkchar(std::to_string(i + 1).c_str()));
  SEXP cn = protect(r_alloc(STRSXP, 3));
  SET_STRING_ELT(cn, 0, r_mkchar("row"));
  SET_STRING_ELT(cn, 1, r_mkchar("column"));
  SET_STRING_ELT(cn, 2, r_mkchar("value"));
  SEXP dn = protect(r_alloc(VECSXP, 2));
  SET_VECTOR_ELT(dn, 0, rn);
  SET_VECTOR_ELT(dn, 1, cn);
  // Rf_setAttrib can raise an R error, which jumps past C++ destructors, so the call is made
  // through r_safe like other R calls that can fail.
  r_safe([&] {
    Rf_setAttrib(d, R_DimNamesSymbol, dn);
    return R_NilValue;
  });
  return d;
}

}  // namespace tamzel_r

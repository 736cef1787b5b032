// Inverse relationship matrix of a pedigree: reads the argument list, checks
// the pedigree, calls the engine routine k7vaig_ and returns the lower
// triangle as (row, column, value) triplets with the inbreeding coefficients
// and the log-determinant of A as attributes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "boundary/boundary.h"
#include "entries.h"
#include "pedigree/pedigree.h"
#include "services/large_buffer.h"
#include "services/services.h"

using namespace tamzel_r;

namespace {

// The cause added to "Parameter (%s) missing" for an element that is there
// but is not one number.
std::string not_one_number(SEXP e, const char* name, const char* kind) {
  const char* given = Rf_isFactor(e) ? "a factor" : Rf_isFrame(e) ? "a data frame"
                      : TYPEOF(e) == STRSXP ? "character" : TYPEOF(e) == VECSXP ? "a list"
                      : Rf_xlength(e) != 1 ? nullptr : "NA";
  return given ? text(": ainverse: parameter '%s' must be a single %s; it is %s", name, kind, given)
               : text(": ainverse: parameter '%s' must be a single %s; it has %lld values", name, kind,
                      static_cast<long long>(Rf_xlength(e)));
}

// List element `name` as one integer.
int intParameter(SEXP param, const char* name) {
  SEXP e = elem(param, name);
  if (e == R_NilValue) throw RInputError(text("Parameter (%s) missing", name));
  if (!is_number_vector(e) || Rf_isFactor(e) || Rf_xlength(e) != 1)
    throw RInputError(text("Parameter (%s) missing", name) + not_one_number(e, name, "whole number"));
  int v = NA_INTEGER;
  if (TYPEOF(e) == REALSXP) {
    const double r = REAL(e)[0];
    if (std::isfinite(r) && std::fabs(r) <= std::numeric_limits<int>::max())
      v = static_cast<int>(r);
    if (std::isfinite(r) && r != std::trunc(r))
      throw RInputError(text("ainverse: parameter '%s' must be a whole number; it is %.15g", name, r));
  } else {
    v = TYPEOF(e) == INTSXP ? INTEGER(e)[0] : LOGICAL(e)[0];
  }
  if (v == NA_INTEGER) throw RInputError(text("Parameter (%s) missing", name) + not_one_number(e, name, "whole number"));
  return v;
}

// List element `name` as one double.
double realParameter(SEXP param, const char* name) {
  SEXP e = elem(param, name);
  if (e == R_NilValue) throw RInputError(text("Parameter (%s) missing\n", name));
  if (!is_number_vector(e) || Rf_isFactor(e) || Rf_xlength(e) < 1)
    throw RInputError(text("The type of parameter (%s) is incorrect\n", name) +
                      not_one_number(e, name, "number").substr(2));
  if (Rf_xlength(e) != 1)
    throw RInputError(not_one_number(e, name, "number").substr(2));
  const double v = real_values(e, name)[0];
  if (!std::isfinite(v))
    throw RInputError(text("ainverse: parameter (%s) must be a finite number", name));
  return v;
}

void need_zero_or_one(int v, const char* name) {
  if (v != 0 && v != 1)
    throw RInputError(text("ainverse: parameter (%s) must be 0 or 1", name));
}

// "pmat" as 2*nan integer codes, checked: every row after the groups has
// parent codes from 0 to nan that come before the row itself.  An integer
// vector is used in place; other numbers are converted into `copy`.  The
// codes of the group rows are not used (the engine never reads them).
const int32_t* read_parents(SEXP param, int nan, int ngrp, std::vector<int32_t>& copy) {
  static_assert(std::is_same<int, int32_t>::value, "R's integers are 32-bit ints");
  SEXP e = elem(param, "pmat");
  if (e == R_NilValue) throw RInputError("Parameter (pmat) missing");
  static const char* const kPmat =
      "ainverse: 'pmat' must be a numeric vector of 2 x nan parent codes in row order (parent 1 "
      "and parent 2 of row 1, then of row 2, ...), or a numeric matrix of 2 rows and nan columns";
  if (Rf_isFrame(e))
    throw RInputError(std::string(kPmat) + "; it is a data frame (give as.vector(t(as.matrix(df))) "
                      "of its two parent columns)");
  if (Rf_isFactor(e)) throw RInputError(std::string(kPmat) + "; it is a factor (its codes are not the parents)");
  if (!is_number_vector(e)) throw RInputError(std::string(kPmat) + "; it is not numeric");
  // A matrix is read by columns: only 2 rows give the pairs of each row.
  SEXP dim = Rf_getAttrib(e, R_DimSymbol);
  if (dim != R_NilValue && (Rf_xlength(dim) != 2 || INTEGER(dim)[0] != 2))
    throw RInputError(text("%s; it is a matrix of %d rows (read by columns, a matrix of nan rows and 2 "
                           "columns would pair the wrong codes: give t(m))",
                           kPmat, Rf_xlength(dim) >= 1 ? INTEGER(dim)[0] : 0));
  const int64_t need = 2 * static_cast<int64_t>(nan);
  if (Rf_xlength(e) != need)
    throw RInputError(text("ainverse: pmat holds %lld parent codes; %d rows (nan) need %lld",
                               static_cast<long long>(Rf_xlength(e)), nan, static_cast<long long>(need)));
  const bool ints = TYPEOF(e) == INTSXP;
  const std::vector<double> given = ints ? std::vector<double>() : real_values(e, "pmat");
  const int* const given_int = ints ? INTEGER(e) : nullptr;
  if (!ints) copy.assign(static_cast<std::size_t>(need), 0);
  for (int64_t i = ngrp + 1; i <= nan; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int64_t at = 2 * (i - 1) + k;
      double code;
      if (ints) {
        const int v = given_int[at];
        code = v == NA_INTEGER ? NA_REAL : v;
      } else {
        code = given[static_cast<std::size_t>(at)];  // NA stays NaN
        if (std::isfinite(code) && code != std::trunc(code))
          throw RInputError(text("ainverse: parent code %.15g of row %lld is not a whole number",
                                 code, static_cast<long long>(i)));
      }
      if (std::isnan(code))
        throw RInputError(text("ainverse: parent %d of row %lld is missing (NA); use 0 for an unknown parent",
                                   k + 1, static_cast<long long>(i)));
      if (code < 0 || code > nan)
        throw RInputError(text("ainverse: parent code %.15g of row %lld is out of range 0 to %d",
                               code, static_cast<long long>(i), nan));
      if (code >= i)
        throw RInputError(text("ainverse: parent %.15g of row %lld does not come before its offspring; order the pedigree first (sortped)",
                                   code, static_cast<long long>(i)));
      if (!ints) copy[static_cast<std::size_t>(at)] = static_cast<int32_t>(code);
    }
  }
  return ints ? given_int : copy.data();
}

// The engine's text for a row it cannot form, to which the checks below add
// the cause.
std::string engine_stop(int64_t row) {
  return text("Error forming A-inverse; code = %lld\n", static_cast<long long>(row));
}

// Rows the engine would stop at, refused here in the engine's row order with
// what is wrong: with genetic groups every individual's parent 1 is known (a
// group or an earlier row); two inbred lines crossed are different lines; in
// the sex-linked model every sex code is 1 or 2, a known parent 1 is male and
// a known parent 2 female.  `fgsx` is the vector as given (for the messages).
void check_rows(const int32_t* pmat, const int32_t* sex, const std::vector<double>& fgsx, int nan,
                int ngrp, int ibl, int xlink) {
  for (int64_t i = ngrp + 1; i <= nan; ++i) {
    const int32_t p1 = pmat[2 * (i - 1)], p2 = pmat[2 * (i - 1) + 1];
    const long long row = static_cast<long long>(i);
    if (ngrp > 0 && p1 == 0)
      throw RInputError(engine_stop(i) + text("with genetic groups (groups = %d), parent 1 in pmat must be a group "
                                             "(1 to %d) or an earlier individual, never 0 (unknown); row %lld has 0",
                                             ngrp, ngrp, row));
    if (ibl == 1) {
      if (p1 == p2 && p1 > 0)
        throw RInputError(engine_stop(i) + text("with inbred lines (ibl = 1), the two parents in pmat of a row "
                                               "must be different lines; row %lld has %d twice",
                                               row, p1));
      continue;
    }
    if (xlink != 1) continue;
    const int32_t own = sex[static_cast<std::size_t>(i - 1)];
    if (own != 1 && own != 2) {
      const double v = fgsx[static_cast<std::size_t>(i - 1)];
      throw RInputError(engine_stop(i) + text("with xlink = 1, fgsx holds the sex code of every row: 1 (male) or "
                                             "2 (female); row %lld has %s",
                                             row, std::isnan(v) ? "NA" : text("%.15g", v).c_str()));
    }
    for (int k = 0; k < 2; ++k) {
      const int32_t p = k == 0 ? p1 : p2, want = k == 0 ? 1 : 2;
      if (p <= 0 || sex[static_cast<std::size_t>(p - 1)] == want) continue;
      throw RInputError(engine_stop(i) + text("with xlink = 1, parent %d in pmat must be %s (sex code %d in fgsx); "
                                             "parent %d of row %lld has sex code %d",
                                             k + 1, k == 0 ? "male" : "female", want, p, row,
                                             sex[static_cast<std::size_t>(p - 1)]));
    }
  }
}

// The scalar arguments of ainverse, read and checked.
struct Settings {
  int nan, ngrp, fmode, xlink, method, ibl, mgs, debug;
  double grpOffset, pself, dib;
};

// Reads the scalar elements of `param` and checks their ranges; writes
// nothing else.
Settings read_settings(SEXP param) {
  if (TYPEOF(param) != VECSXP) throw RInputError("ainverse: param must be a named list");
  // The pedigree itself given in place of the argument list.
  if (Rf_isFrame(param))
    throw RInputError("ainverse: param must be the named list of the arguments (nan, groups, groupOffset, "
                      "fmode, xlink, method, selfing, ibl, inBreed, mgs, debug, pmat, fgsx), not a data "
                      "frame: give the pedigree's parent codes as its element 'pmat'");
  Settings s;
  s.nan = intParameter(param, "nan");
  s.ngrp = intParameter(param, "groups");
  s.grpOffset = realParameter(param, "groupOffset");
  s.fmode = intParameter(param, "fmode");
  s.xlink = intParameter(param, "xlink");
  s.method = intParameter(param, "method");
  s.pself = realParameter(param, "selfing");
  s.ibl = intParameter(param, "ibl");
  s.dib = realParameter(param, "inBreed");
  s.mgs = intParameter(param, "mgs");
  s.debug = intParameter(param, "debug");

  // Cell numbers are 32-bit: 5 cells per row must stay below 2^31.
  const int max_rows = std::numeric_limits<int32_t>::max() / 5;
  if (s.nan < 0 || s.nan > max_rows)
    throw RInputError(text("ainverse: nan (%d) must be between 0 and %d", s.nan, max_rows));
  if (s.ngrp < 0 || s.ngrp > s.nan)
    throw RInputError(text("ainverse: groups (%d) must be between 0 and nan (%d)", s.ngrp, s.nan));
  need_zero_or_one(s.xlink, "xlink");
  need_zero_or_one(s.ibl, "ibl");
  need_zero_or_one(s.mgs, "mgs");

  // The selfing rate is a proportion: beyond 1 the Mendelian sampling
  // variance of a selfed individual turns negative.
  if (s.pself < 0 || s.pself > 1)
    throw RInputError(text("ainverse: parameter (selfing) is the selfing rate, from 0 to 1; it is %.15g",
                           s.pself));

  // inBreed is an inbreeding coefficient (given to inbred lines and to
  // individuals with one known parent): outside [0, 1] it would be used
  // as given below 0, or cut to 0.99999 above 1 without a word.
  if (!(s.dib >= 0 && s.dib <= 1))
    throw RInputError(text("ainverse: parameter (inBreed) is an inbreeding coefficient, from 0 to 1; it "
                           "is %.15g",
                           s.dib));
  return s;
}

// "fgsx": sex codes (xlink) or base inbreeding (fmode > 0); not read
// otherwise, and the engine then reads neither vector.  Reads `param`,
// writes fgsx and sex (one element when not read), then checks the rows.
void read_per_row(SEXP param, const Settings& s, const int32_t* pmat, std::vector<double>& fgsx,
                  std::vector<int32_t>& sex) {
  const int nan = s.nan, fmode = s.fmode, xlink = s.xlink;
  const bool per_row = fmode > 0 || xlink == 1;
  fgsx.assign(per_row ? static_cast<std::size_t>(nan) : 1, 0.0);
  sex.assign(per_row ? static_cast<std::size_t>(nan) : 1, 0);
  if (!per_row) {
    check_rows(pmat, sex.data(), fgsx, nan, s.ngrp, s.ibl, xlink);
    return;
  }
  SEXP e = elem(param, "fgsx");
  if (e == R_NilValue) throw RInputError("Parameter (fgsx) missing");
  if (!is_number_vector(e) || Rf_isFactor(e) || Rf_xlength(e) != nan)
    throw RInputError(text("ainverse: fgsx must be a numeric vector of one number per row (nan = %d)%s",
                           nan, Rf_isFactor(e) ? "; it is a factor" : is_number_vector(e)
                               ? text("; it holds %lld", static_cast<long long>(Rf_xlength(e))).c_str()
                               : "; it is not numeric"));
  const std::vector<double> given = real_values(e, "fgsx");
  for (int i = 0; i < nan; ++i) {
    const double v = given[static_cast<std::size_t>(i)];
    if (fmode > 0 && std::isnan(v))
      throw RInputError(text("ainverse: fgsx is missing (NA) in row %d", i + 1));
    // Base inbreeding in (0, 1] or generations of selfing (1 and above),
    // 0 for none: a negative value would lower F below 0.
    if (fmode > 0 && xlink != 1 && (!std::isfinite(v) || v < 0))
      throw RInputError(text("ainverse: with fmode > 0, fgsx holds the base inbreeding (0 to 1) or the "
                             "generations of selfing (1 and above) of every row; row %d has %s",
                             i + 1, shown(v).c_str()));
    fgsx[static_cast<std::size_t>(i)] = v;
    // A code that is not a number or not a small integer is not a sex code:
    // the engine reports the row.
    if (xlink == 1 && std::isfinite(v) && std::fabs(v) < 1e9)
      sex[static_cast<std::size_t>(i)] = static_cast<int32_t>(v);
  }
  check_rows(pmat, sex.data(), given, nan, s.ngrp, s.ibl, xlink);
}

// Rows 1..nan from their head cells: one triplet per cell, written straight
// into the three columns out_row, out_row + ncells, out_row + 2 ncells.
// Reads the engine's cells and values.  The walk is bounded by the cells in
// use, so a damaged store cannot run it past the result.
void write_triplets(const int32_t* cells, const double* values, int64_t ncells, int nan,
                    double* out_row) {
  double* const out_col = out_row + ncells;
  double* const out_val = out_col + ncells;
  int64_t at = 0;
  for (int64_t r = 1; r <= nan; ++r) {
    // Cells of a row are scattered: the second cell of row r + 32 is
    // fetched ahead, and the third of row r + 16 once the second is here.
    auto fetch = [&](int64_t c) {
      __builtin_prefetch(&cells[2 * (c - 1)]);
      __builtin_prefetch(&values[c - 1]);
    };
    if (r + 32 <= nan) {
      const int32_t second = cells[2 * (r + 31) + 1];
      if (second > 0) fetch(second);
    }
    if (r + 16 <= nan) {
      const int32_t second = cells[2 * (r + 15) + 1];
      const int32_t third =
          second > 0 && second <= ncells ? cells[2 * (static_cast<int64_t>(second) - 1) + 1] : 0;
      if (third > 0) fetch(third);
    }
    for (int64_t c = r; c != 0; c = cells[2 * (c - 1) + 1], ++at) {
      if (at >= ncells) throw RInputError("ainverse: internal error: cell store inconsistent");
      out_row[at] = static_cast<double>(r);
      out_col[at] = static_cast<double>(cells[2 * (c - 1)]);
      out_val[at] = values[c - 1];
    }
  }
  if (at != ncells) throw RInputError("ainverse: internal error: cell store inconsistent");
}

}  // namespace

extern "C" SEXP ainverse(SEXP param) {
  return call_entry("ainverse", [param]() -> SEXP {
    const Settings s = read_settings(param);
    const int nan = s.nan;
    std::vector<int32_t> pmat_copy;
    const int32_t* const pmat = read_parents(param, nan, s.ngrp, pmat_copy);
    std::vector<double> fgsx;
    std::vector<int32_t> sex;
    read_per_row(param, s, pmat, fgsx, sex);

    // The engine writes every cell and every scratch value before it reads
    // it, so the large vectors are not cleared (pages it never touches are
    // never mapped).
    const int64_t lenai = 5 * static_cast<int64_t>(nan);
    const LargeBuffer<int32_t> llainv(static_cast<std::size_t>(2 * lenai));
    const LargeBuffer<double> ainv(static_cast<std::size_t>(lenai));
    const LargeBuffer<double> inbreeding(static_cast<std::size_t>(nan) + 1);
    const std::unique_ptr<double[]> work(new double[3 * static_cast<std::size_t>(nan) + 1]);
    const LargeBuffer<int32_t> iwork(3 * static_cast<std::size_t>(nan) + 1);
    double* const w1 = work.get();
    double* const wx = w1 + nan;
    double* const wd = wx + nan;

    if (s.debug % 2 != 0) units_set_file_output(true);
    int32_t linv = 0, ifault = 0;
    double det = 0.0;
    const int32_t n32 = nan, g32 = s.ngrp;
    k7vaig_(llainv.get(), ainv.get(), lenai, n32, linv, det, s.pself, s.mgs, s.ibl, s.dib, s.xlink,
            s.fmode, s.method, pmat, g32, s.grpOffset, fgsx.data(), w1, inbreeding.get(), wx, wd,
            iwork.get(), iwork.get(), iwork.get() + nan, sex.data(), s.debug, ifault);
    throw_if_stopping();
    if (ifault != 0) {
      throw RInputError(engine_stop(ifault) + text("row %d of the pedigree could not be formed", ifault));
    }

    const int64_t ncells = linv;
    Protector protect;
    SEXP out = protect(r_alloc_matrix(REALSXP, static_cast<int>(ncells), 3));
    advise_huge_pages(REAL(out), 3 * static_cast<std::size_t>(ncells) * sizeof(double));
    write_triplets(llainv.get(), ainv.get(), ncells, nan, REAL(out));

    SEXP f = protect(r_alloc(REALSXP, nan));
    for (int i = 0; i < nan; ++i) REAL(f)[i] = inbreeding[static_cast<std::size_t>(i) + 1];
    SEXP ld = protect(r_alloc(REALSXP, 1));
    REAL(ld)[0] = det;
    r_safe([&] {
      Rf_setAttrib(out, Rf_install("inbreeding"), f);
      Rf_setAttrib(out, Rf_install("logdet"), ld);
      return R_NilValue;
    });
    return out;
  });
}

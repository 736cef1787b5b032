// Pedigree ordering: reorders a coded pedigree so that every parent comes
// before its offspring, inserts a row for every individual that occurs only as
// a parent, and carries an optional fourth column along.  Codes are positions
// in "levels" and are never changed, only the rows.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entries.h"
#include "input_readers.h"
#include "rboundary.h"

using namespace tamzel_r;

namespace {

const char* const kCountError = "Error: nrow(pedigree)+insertions != number of individuals\n";

// The pedigree being ordered: 0-based codes, -1 unknown, by columns.
struct Pedigree {
  int64_t rows = 0;
  std::vector<int32_t> code;  // 3 * rows
  std::vector<double> col4;   // rows, when the fourth column is present
  int32_t& at(int c, int64_t j) { return code[static_cast<std::size_t>(c * rows + j)]; }
};

// oldped (rows x 3) as 0-based codes; every code checked against nan.
Pedigree read_pedigree(SEXP oldped, int nan) {
  SEXP dim = Rf_getAttrib(oldped, R_DimSymbol);
  const bool numeric = TYPEOF(oldped) == INTSXP || TYPEOF(oldped) == REALSXP;
  if (!numeric || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[1] != 3) {
    const std::string given =
        Rf_isFrame(oldped) ? "; it is a data frame (give as.matrix of its three code columns)"
        : TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2 ? text("; it has %d columns", INTEGER(dim)[1])
        : numeric && dim == R_NilValue ? "; it is a vector" : "";
    throw RInputError(
        "sortped: oldped must be a numeric matrix of 3 columns (individual, parent 1, parent 2)" + given);
  }
  Pedigree p;
  p.rows = INTEGER(dim)[0];
  p.code.resize(static_cast<std::size_t>(3 * p.rows));
  const std::vector<double> given = real_values(oldped, "sortped: oldped");
  for (int c = 0; c < 3; ++c) {
    for (int64_t j = 0; j < p.rows; ++j) {
      const R_xlen_t k = static_cast<R_xlen_t>(c * p.rows + j);
      const double v = given[static_cast<std::size_t>(k)];  // NA stays NaN
      const double lowest = c == 0 ? 1 : 0;
      if (std::isnan(v) || v < lowest || v > nan || v != std::trunc(v)) {
        static const char* const what[3] = {"individual", "parent 1", "parent 2"};
        const std::string shown = std::isnan(v) ? "NA" : text("%.15g", v);
        throw RInputError(text("sortped: the %s code in row %lld is %s; codes are whole numbers from %d to %d "
                               "(the number of levels)%s",
                               what[c], static_cast<long long>(j + 1), shown.c_str(),
                               static_cast<int>(lowest), nan, c > 0 ? ", 0 unknown" : ""));
      }
      p.at(c, j) = static_cast<int32_t>(v) - 1;
    }
  }
  return p;
}

// Stops with an R error when an individual is its own ancestor, following the
// parents given in the first row of each individual.  Kahn's method: whatever
// cannot be ordered lies on a cycle or below one.
void check_acyclic(Pedigree& p, int nan, SEXP levels) {
  const std::size_t n = static_cast<std::size_t>(nan);
  std::vector<int64_t> row(n, -1);
  for (int64_t j = 0; j < p.rows; ++j)
    if (row[static_cast<std::size_t>(p.at(0, j))] < 0) row[static_cast<std::size_t>(p.at(0, j))] = j;
  auto parent = [&](std::size_t i, int k) -> int32_t {
    return row[i] < 0 ? -1 : p.at(k, row[i]);
  };
  std::vector<int32_t> pending(n, 0);
  std::vector<int64_t> first(n + 1, 0);  // children of each parent, packed
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 1; k <= 2; ++k)
      if (parent(i, k) >= 0) {
        ++pending[i];
        ++first[static_cast<std::size_t>(parent(i, k)) + 1];
      }
  for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<int32_t> child(static_cast<std::size_t>(first[n]));
  std::vector<int64_t> fill(first.begin(), first.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 1; k <= 2; ++k)
      if (parent(i, k) >= 0) child[static_cast<std::size_t>(fill[static_cast<std::size_t>(parent(i, k))]++)] =
          static_cast<int32_t>(i);

  std::vector<int32_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (pending[i] == 0) ready.push_back(static_cast<int32_t>(i));
  std::size_t done = 0;
  while (!ready.empty()) {
    const std::size_t i = static_cast<std::size_t>(ready.back());
    ready.pop_back();
    ++done;
    for (int64_t c = first[i]; c < first[i + 1]; ++c)
      if (--pending[static_cast<std::size_t>(child[static_cast<std::size_t>(c)])] == 0)
        ready.push_back(child[static_cast<std::size_t>(c)]);
  }
  if (done == n) return;
  // Climb through parents that are still pending: after n steps the walk is
  // inside a cycle.
  std::size_t x = 0;
  while (pending[x] == 0) ++x;
  for (std::size_t step = 0; step < n; ++step) {
    const int32_t a = parent(x, 1), b = parent(x, 2);
    x = static_cast<std::size_t>(a >= 0 && pending[static_cast<std::size_t>(a)] > 0 ? a : b);
  }
  throw RInputError(text("sortped: the pedigree is cyclic: individual \"%s\" is its own ancestor",
                         R_CHAR(STRING_ELT(levels, static_cast<R_xlen_t>(x)))));
}

// Every individual has at most one row of its own, and every level occurs
// in the pedigree: otherwise the rows and insertions cannot make one row per
// level.  The count error is kept and the cause named after it.
void check_rows(Pedigree& p, int nan, SEXP levels) {
  const std::size_t n = static_cast<std::size_t>(nan);
  std::vector<int64_t> row(n, -1);
  std::vector<char> seen(n, 0);
  auto name = [&](std::size_t i) { return R_CHAR(STRING_ELT(levels, static_cast<R_xlen_t>(i))); };
  const std::string count(kCountError, std::strlen(kCountError) - 1);
  for (int64_t j = 0; j < p.rows; ++j) {
    const std::size_t i = static_cast<std::size_t>(p.at(0, j));
    if (row[i] >= 0)
      throw RInputError(text("%s: individual \"%s\" has more than one row in the pedigree (rows %lld and %lld); "
                             "each individual has one row",
                             count.c_str(), name(i), static_cast<long long>(row[i] + 1),
                             static_cast<long long>(j + 1)));
    row[i] = j;
    for (int c = 0; c < 3; ++c)
      if (p.at(c, j) >= 0) seen[static_cast<std::size_t>(p.at(c, j))] = 1;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i])
      throw RInputError(text("%s: level %lld (\"%s\") occurs nowhere in the pedigree; every level is an "
                             "individual or a parent",
                             count.c_str(), static_cast<long long>(i + 1), name(i)));
}

// The lines of one pass reach R as messages of up to 64 KB each: the same
// text on the console, without the cost of one condition per line.
struct PassLines {
  std::string text;
  void add(const std::string& line) {
    text += line;
    if (text.size() >= 65536) flush();
  }
  void flush() {
    if (text.empty()) return;
    std::string t;
    t.swap(text);
    notice("%s", t.c_str());
  }
};

}  // namespace

extern "C" SEXP sortped(SEXP params, SEXP oldped) {
  return call_entry("sortped", [params, oldped]() -> SEXP {
    if (TYPEOF(params) != VECSXP) throw RInputError("sortped: params must be a named list");
    SEXP levels = need_elem(params, "levels", "sortped");
    if (TYPEOF(levels) != STRSXP) throw RInputError("sortped: levels must be a character vector");
    if (Rf_xlength(levels) > INT32_MAX / 4) throw RInputError("sortped: too many levels");
    const int nan = static_cast<int>(Rf_xlength(levels));
    const double fg = single_real(need_elem(params, "fg", "sortped"), "sortped: fg");

    Pedigree cur = read_pedigree(oldped, nan);
    // The fourth column is present when its first value is NA or above -1.
    SEXP c4 = elem(params, "col4");
    bool has_col4 = false;
    if (c4 != R_NilValue && Rf_xlength(c4) > 0) {
      if (!is_number_vector(c4) || Rf_isFactor(c4))
        throw RInputError(std::string("sortped: col4 must be a numeric vector") +
                          (Rf_isFactor(c4) ? ", not a factor" : ""));
      const double v0 = as_real_scalar(c4, "sortped: col4");
      has_col4 = std::isnan(v0) || v0 > -1;
    }
    if (has_col4) {
      if (Rf_xlength(c4) != cur.rows)
        throw RInputError(text("sortped: col4 holds %lld values for %lld pedigree rows",
                               static_cast<long long>(Rf_xlength(c4)),
                               static_cast<long long>(cur.rows)));
      cur.col4 = real_values(c4, "sortped: col4");
      cur.col4.resize(static_cast<std::size_t>(cur.rows));
      // Inbreeding (0 to 1) or generations of selfing (1 and above), NA for
      // fg: anything else would be carried into the result as it is.
      for (std::size_t j = 0; j < cur.col4.size(); ++j) {
        const double v = cur.col4[j];
        if (!std::isnan(v) && (!std::isfinite(v) || v < 0))
          throw RInputError(text("sortped: col4 holds %s in row %lld; its values are inbreeding coefficients "
                                 "(0 to 1), generations of selfing (1 and above) or NA",
                                 shown(v).c_str(), static_cast<long long>(j + 1)));
      }
      if (!std::isnan(fg) && (!std::isfinite(fg) || fg < 0))
        throw RInputError(text("sortped: fg is %s; it is the value of the fourth column of inserted rows "
                               "(0 and above) or NA",
                               shown(fg).c_str()));
    }
    check_rows(cur, nan, levels);
    check_acyclic(cur, nan, levels);

    const std::size_t n = static_cast<std::size_t>(nan);
    std::vector<int64_t> indxs(4 * n);  // first row in columns 1, 2, 3; new row
    std::vector<char> inserted(n);
    Pedigree next;
    for (;;) {
      std::fill(indxs.begin(), indxs.end(), -1);
      auto first = [&](int c, std::size_t i) -> int64_t& { return indxs[c * n + i]; };
      for (int c = 0; c < 3; ++c)
        for (int64_t j = 0; j < cur.rows; ++j) {
          const int32_t code = cur.at(c, j);
          if (code >= 0 && first(c, static_cast<std::size_t>(code)) < 0)
            first(c, static_cast<std::size_t>(code)) = j;
        }
      if (nan == 0) {
        if (cur.rows == 0) break;
        throw RInputError(kCountError);
      }

      // Parents without a row and parents listed after an offspring go first,
      // in level order.
      int64_t m = 0, insertions = 0;
      PassLines lines;
      std::fill(inserted.begin(), inserted.end(), 0);
      for (std::size_t i = 0; i < n; ++i) {
        const int64_t r = first(0, i), a = first(1, i), b = first(2, i);
        const char* name = R_CHAR(STRING_ELT(levels, static_cast<R_xlen_t>(i)));
        if (r == -1 && (a >= 0 || b >= 0)) {
          first(3, i) = m++;
          inserted[i] = 1;
          ++insertions;
          lines.add(text("Pedigree insert: Individual \"%s\" inserted at record %lld\n", name,
                         static_cast<long long>(m)));
        } else if (a >= 0 && a < r) {
          first(3, i) = m++;
          lines.add(text("Pedigree  order (P1): Individual \"%s\" moved to record %lld\n", name,
                         static_cast<long long>(m)));
        } else if (b >= 0 && b < r) {
          first(3, i) = m++;
          lines.add(text("Pedigree  order (P2): Individual \"%s\" moved to record %lld\n", name,
                         static_cast<long long>(m)));
        }
      }
      lines.flush();
      if (cur.rows + insertions != nan) throw RInputError(kCountError);
      const int64_t front = m;
      for (int64_t j = 0; j < cur.rows; ++j) {
        const std::size_t i = static_cast<std::size_t>(cur.at(0, j));
        if (first(0, i) == j && first(3, i) < 0) first(3, i) = m++;
      }
      // Duplicated rows leave some individual without a row.
      if (m != nan) throw RInputError(kCountError);

      next.rows = nan;
      next.code.assign(3 * n, -1);
      next.col4.assign(cur.col4.empty() ? 0 : n, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        const int64_t to = first(3, i), r = first(0, i);
        next.at(0, to) = static_cast<int32_t>(i);
        if (!inserted[i]) {
          next.at(1, to) = cur.at(1, r);
          next.at(2, to) = cur.at(2, r);
        }
        if (!next.col4.empty()) {
          double v = inserted[i] ? fg : cur.col4[static_cast<std::size_t>(r)];
          const bool founder_side = next.at(1, to) < 0 || next.at(2, to) < 0;
          if (founder_side && std::isnan(v)) v = fg;
          // Generations of selfing become an inbreeding coefficient.
          if (founder_side && v >= 1 && !std::isnan(fg)) v = 1 - std::pow(0.5, v);
          next.col4[static_cast<std::size_t>(to)] = v;
        }
      }
      std::swap(cur, next);
      if (front == 0) break;
    }

    Protector protect;
    SEXP out = protect(r_alloc(VECSXP, 2));
    SEXP ped = r_alloc(INTSXP, static_cast<R_xlen_t>(3 * n));
    SET_VECTOR_ELT(out, 0, ped);
    for (std::size_t k = 0; k < 3 * n; ++k) INTEGER(ped)[k] = cur.code[k] + 1;
    if (has_col4) {
      SEXP v = r_alloc(REALSXP, static_cast<R_xlen_t>(n));
      SET_VECTOR_ELT(out, 1, v);
      for (std::size_t k = 0; k < n; ++k) REAL(v)[k] = cur.col4[k];
    }
    return out;
  });
}

// Pedigree ordering: reorders a coded pedigree so that every parent comes
// before its offspring, inserts a row for every individual that occurs only as
// a parent, and carries an optional fourth column along.  Codes are positions
// in "levels" and are never changed, only the rows.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "entries.h"
#include "services/output_units.h"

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

// The order found and what it took: the individual at each new row (0-based
// codes), which individuals were inserted, and the counts of the summary.
struct NewOrder {
  std::vector<int32_t> at;     // nan: individual at each new row
  std::vector<char> inserted;  // nan: no row of its own in the given pedigree
  int64_t insertions = 0, moved = 0, passes = 0;
};

// The row of each individual in the given pedigree (-1 when it has none) and
// the children of each parent, packed (a child listed once per parent slot).
struct Family {
  std::vector<int64_t> row;
  std::vector<int64_t> first;  // nan + 1
  std::vector<int32_t> child;
};

Family family_of(Pedigree& p, int nan) {
  const std::size_t n = static_cast<std::size_t>(nan);
  Family f;
  f.row.assign(n, -1);
  f.first.assign(n + 1, 0);
  for (int64_t j = 0; j < p.rows; ++j) {
    f.row[static_cast<std::size_t>(p.at(0, j))] = j;
    for (int c = 1; c <= 2; ++c)
      if (p.at(c, j) >= 0) ++f.first[static_cast<std::size_t>(p.at(c, j)) + 1];
  }
  for (std::size_t i = 0; i < n; ++i) f.first[i + 1] += f.first[i];
  f.child.resize(static_cast<std::size_t>(f.first[n]));
  std::vector<int64_t> fill(f.first.begin(), f.first.end() - 1);
  for (int64_t j = 0; j < p.rows; ++j)
    for (int c = 1; c <= 2; ++c)
      if (p.at(c, j) >= 0) f.child[static_cast<std::size_t>(fill[static_cast<std::size_t>(p.at(c, j))]++)] = p.at(0, j);
  return f;
}

// The passes, followed record by record: each pass puts the individuals that
// have no row or come after one of their offspring at the front, in level
// order, the others following in their order, until a pass moves nothing.
// Each insertion and move is written to the debug unit.
NewOrder order_by_passes(Pedigree& p, int nan, SEXP levels) {
  const std::size_t n = static_cast<std::size_t>(nan);
  const Family fam = family_of(p, nan);
  NewOrder o;
  o.inserted.assign(n, 0);
  std::vector<int64_t> pos(n, -1);  // current row of each individual
  std::vector<int32_t> seq;         // individual at each current row
  for (int64_t j = 0; j < p.rows; ++j) {
    seq.push_back(p.at(0, j));
    pos[static_cast<std::size_t>(p.at(0, j))] = j;
  }
  std::vector<char> moves(n), ever(n, 0);
  for (;;) {
    ++o.passes;
    check_interrupt();
    int64_t m = 0;
    std::vector<int32_t> next;
    next.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The first rows at which i is parent 1 and parent 2.
      int64_t a = -1, b = -1;
      for (int64_t k = fam.first[i]; k < fam.first[i + 1]; ++k) {
        const int32_t c = fam.child[static_cast<std::size_t>(k)];
        const int64_t r = pos[static_cast<std::size_t>(c)];
        const int64_t j = fam.row[static_cast<std::size_t>(c)];
        if (p.at(1, j) == static_cast<int32_t>(i) && (a < 0 || r < a)) a = r;
        if (p.at(2, j) == static_cast<int32_t>(i) && (b < 0 || r < b)) b = r;
      }
      const int64_t r = pos[i];
      const char* name = R_CHAR(STRING_ELT(levels, static_cast<R_xlen_t>(i)));
      moves[i] = 1;
      if (r == -1 && (a >= 0 || b >= 0)) {
        o.inserted[i] = 1;
        ++o.insertions;
        unit_write(19, "Pedigree insert: Individual \"%s\" inserted at record %lld\n", name,
                   static_cast<long long>(++m));
      } else if (a >= 0 && a < r) {
        unit_write(19, "Pedigree  order (P1): Individual \"%s\" moved to record %lld\n", name,
                   static_cast<long long>(++m));
      } else if (b >= 0 && b < r) {
        unit_write(19, "Pedigree  order (P2): Individual \"%s\" moved to record %lld\n", name,
                   static_cast<long long>(++m));
      } else {
        moves[i] = 0;
      }
      if (moves[i]) {
        next.push_back(static_cast<int32_t>(i));
        if (!o.inserted[i]) ever[i] = 1;
      }
    }
    if (m == 0) break;
    for (const int32_t i : seq)
      if (!moves[static_cast<std::size_t>(i)]) next.push_back(i);
    // Duplicated rows or levels that occur nowhere leave the count wrong.
    if (next.size() != n) throw RInputError(kCountError);
    seq.swap(next);
    for (std::size_t j = 0; j < n; ++j) pos[static_cast<std::size_t>(seq[j])] = static_cast<int64_t>(j);
  }
  for (std::size_t i = 0; i < n; ++i) o.moved += ever[i];
  o.at = std::move(seq);
  return o;
}

// The same order without following the passes record by record.  After pass
// k the rows are those of the individuals by the last pass in which each
// moved, latest first; individuals of one pass in level order, those that
// never moved in their given order.  An individual moves in pass k + 1 only
// when one of its offspring moved in pass k and it did not, or it did too
// but comes after that offspring in level order: any other pair of parent
// and offspring keeps its relative order from pass k.  Pass k + 1 therefore
// looks only at the parents of pass k's movers, and all passes together cost
// the number of moves, not the number of passes times the pedigree.
NewOrder order_by_moves(Pedigree& p, int nan) {
  const std::size_t n = static_cast<std::size_t>(nan);
  const Family fam = family_of(p, nan);
  NewOrder o;
  o.inserted.assign(n, 0);
  std::vector<int64_t> last(n, 0);  // the last pass in which each moved
  std::vector<int32_t> movers, next;
  // Pass 1: individuals without a row, and those after one of their offspring.
  for (std::size_t i = 0; i < n; ++i) {
    bool moves = fam.row[i] < 0 && fam.first[i + 1] > fam.first[i];
    if (moves) {
      o.inserted[i] = 1;
      ++o.insertions;
    }
    for (int64_t k = fam.first[i]; !moves && k < fam.first[i + 1]; ++k)
      moves = fam.row[static_cast<std::size_t>(fam.child[static_cast<std::size_t>(k)])] < fam.row[i];
    if (moves) movers.push_back(static_cast<int32_t>(i));
  }
  if (p.rows + o.insertions != nan) throw RInputError(kCountError);
  int64_t pass = 1;
  std::vector<int64_t> queued(n, 0);  // pass for which each is already listed
  while (!movers.empty()) {
    for (const int32_t i : movers) last[static_cast<std::size_t>(i)] = pass;
    if ((pass & 255) == 0) check_interrupt();
    next.clear();
    for (const int32_t c : movers) {
      const int64_t j = fam.row[static_cast<std::size_t>(c)];
      if (j < 0) continue;  // an inserted individual has no parents
      for (int k = 1; k <= 2; ++k) {
        const int32_t i = p.at(k, j);
        if (i < 0 || queued[static_cast<std::size_t>(i)] == pass + 1) continue;
        if (last[static_cast<std::size_t>(i)] != pass || c < i) {
          queued[static_cast<std::size_t>(i)] = pass + 1;
          next.push_back(i);
        }
      }
    }
    movers.swap(next);
    ++pass;
  }
  o.passes = pass;  // the last pass moved nothing
  const int64_t top = pass - 1;

  // Rows by the last pass moved, latest first: a counting sort.
  std::vector<int64_t> start(static_cast<std::size_t>(top) + 2, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>(top - last[i]) + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  o.at.assign(n, -1);
  for (std::size_t i = 0; i < n; ++i)
    if (last[i] > 0) {
      o.at[static_cast<std::size_t>(start[static_cast<std::size_t>(top - last[i])]++)] = static_cast<int32_t>(i);
      if (!o.inserted[i]) ++o.moved;
    }
  int64_t t = start[static_cast<std::size_t>(top)];
  for (int64_t j = 0; j < p.rows; ++j)
    if (last[static_cast<std::size_t>(p.at(0, j))] == 0) o.at[static_cast<std::size_t>(t++)] = p.at(0, j);
  return o;
}

// The pedigree in the new order: each individual with the parents of its own
// row (an inserted one with both unknown) and its fourth-column value.
Pedigree reordered(Pedigree& p, const NewOrder& o, const Family& fam, double fg) {
  const std::size_t n = o.at.size();
  Pedigree out;
  out.rows = static_cast<int64_t>(n);
  out.code.assign(3 * n, -1);
  out.col4.assign(p.col4.empty() ? 0 : n, 0.0);
  for (std::size_t t = 0; t < n; ++t) {
    const int32_t i = o.at[t];
    const int64_t r = fam.row[static_cast<std::size_t>(i)];
    out.at(0, static_cast<int64_t>(t)) = i;
    if (r >= 0) {
      out.at(1, static_cast<int64_t>(t)) = p.at(1, r);
      out.at(2, static_cast<int64_t>(t)) = p.at(2, r);
    }
    if (!out.col4.empty()) {
      double v = r < 0 ? fg : p.col4[static_cast<std::size_t>(r)];
      const bool founder_side = out.at(1, static_cast<int64_t>(t)) < 0 || out.at(2, static_cast<int64_t>(t)) < 0;
      if (founder_side && std::isnan(v)) v = fg;
      // Generations of selfing become an inbreeding coefficient, once.
      if (founder_side && v >= 1 && !std::isnan(fg)) v = 1 - std::pow(0.5, v);
      out.col4[t] = v;
    }
  }
  return out;
}

// The optional "debug" element: not 0 writes every insertion and move to the
// debug unit's file.
bool debug_requested(SEXP params) {
  SEXP d = elem(params, "debug");
  return d != R_NilValue && single_int(d, "sortped: debug") != 0;
}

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
    if (nan == 0 && cur.rows > 0) throw RInputError(kCountError);
    const bool detail = debug_requested(params);
    if (detail) units_set_file_output(true);
    const NewOrder order = detail ? order_by_passes(cur, nan, levels) : order_by_moves(cur, nan);
    if (order.insertions + order.moved > 0)
      notice("Pedigree ordered: %lld inserted, %lld moved, %lld passes\n",
             static_cast<long long>(order.insertions), static_cast<long long>(order.moved),
             static_cast<long long>(order.passes));
    cur = reordered(cur, order, family_of(cur, nan), fg);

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

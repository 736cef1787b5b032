// What the model terms read from the data columns, checked before the
// design rows: a column read as numbers (a covariate, a transform, a spline
// or polynomial, the response, the weights or the offset) must not be an R
// factor, whose values would enter as its level codes; no term reads a
// character or logical column; and a factor level that no code of its term
// gives a meaning ends the fit naming the record, the term and the level.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// What a node reads from one data column (0-based).
enum class Reads { numbers, levels };
struct ColumnUse {
  int column;
  Reads reads;
  int node;          // model factor (1-based) that reads it
  const char* role;  // what it reads the column as
};

int term_word(const MODEL& inter, int f, TermWord w) { return term_word(inter.P_inter, f, w); }

bool is_transform(int code) {
  return (code <= TermCode::Sin && code >= TermCode::Below) || code == TermCode::Abs;
}

// Codes with a handling of their own (Part of the design term codes); the
// general path takes every other code.
bool own_handling(int code) {
  switch (code) {
    case -3: case -4: case -5: case -7: case -10: case -13: case -15: case -24: case -25:
    case -26: case -27: case -28: case -30: case -31: case -32: case -33: case -34: case -35:
    case -37: case -38:
      return true;
    default:
      return is_transform(code);
  }
}

// The model factors the design rows code as nodes: the terms of the model,
// the components of their interactions, the terms that a scaled term (code
// -12) or a placeholder (code -40) stands for, and the term after a code -2
// node beyond the data.  Each appears once.
std::vector<int> coded_nodes(const MODEL& inter) {
  const int nf = inter.nfact;
  std::vector<char> seen(static_cast<std::size_t>(nf) + 1, 0);
  std::vector<int> stack(inter.P_neword, inter.P_neword + inter.nfactp), out;
  while (!stack.empty()) {
    const int a = stack.back();
    stack.pop_back();
    if (a < 1 || a > nf || seen[static_cast<std::size_t>(a)]) continue;
    seen[static_cast<std::size_t>(a)] = 1;
    const int w1 = term_word(inter, a, TermWord::Code), w2 = term_word(inter, a, TermWord::Second),
              w3 = term_word(inter, a, TermWord::Column);
    if (w1 == TermCode::AddedCoding) {
      stack.push_back(w2);
    } else if (w1 == TermCode::Placeholder) {
      if (w3 != 0) stack.push_back(w3);
    } else if (w1 == TermCode::LevelValue && w3 >= inter.lbin) {
      stack.push_back(w3 + 1);
    } else if (w1 >= 1 && inter.P_nlev[a - 1] == 0) {
      // A conditional interaction (w3 < 0) reads only the level of w1.
      if (w3 >= 0) stack.push_back(w1);
      if (w3 >= 0 || w2 > 0) stack.push_back(w2);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// The data columns a leaf node reads, and as what.  Codes whose columns are
// matched as keys or served through tables are left out.
void node_columns(const MODEL& inter, int a, std::vector<ColumnUse>& uses) {
  const int code = term_word(inter, a, TermWord::Code), w3 = term_word(inter, a, TermWord::Column),
            w4 = term_word(inter, a, TermWord::Fourth);
  const int nl = inter.P_nlev[a - 1], L = inter.P_flevel[a - 1];
  auto add = [&](long long first, long long n, Reads r, const char* role) {
    for (long long k = 0; k < n; ++k)
      if (first + k >= 0 && first + k < inter.lbin)
        uses.push_back({static_cast<int>(first + k), r, a, role});
  };
  if (own_handling(code)) {
    if (code == TermCode::Spline || code == TermCode::Polynomial || code == TermCode::Legendre)
      add(w3, 1, Reads::numbers, "a spline or polynomial covariate");
    else if (is_transform(code) || code == TermCode::Power)
      add(w3, L, Reads::numbers, "a transformed covariate");
    else if (code == TermCode::LinearPair)
      add(w3, 2, Reads::numbers, "a linear combination of two covariates");
    else if (code == TermCode::Bisquare) {
      add(w3, 1, Reads::numbers, "a coordinate");
      add(static_cast<long long>(w4) - 1, 1, Reads::numbers, "a coordinate");
    } else if ((code == TermCode::AtLevel || code == TermCode::Contrast ||
                code == TermCode::LookupInt || code == TermCode::LookupReal ||
                code == TermCode::Combine || code == TermCode::Marker ||
                (code == TermCode::Subset && nl <= 1)) &&
               nl == 1)
      add(w3, 1, Reads::levels, "level codes");
    return;
  }
  if (nl == L && w4 >= 0) {
    add(w3, L, Reads::numbers, L == 1 ? "a covariate" : "covariates, one per column");
  } else if (nl > 1 && nl != L && w4 >= 0) {
    add(w3, nl, Reads::levels, "level codes, one factor per column");
  } else if (nl == 1 && code != TermCode::Trait) {
    add(w3, 1, Reads::levels, "level codes");
  }
}

// The response reads numbers unless its term codes categories: the trait
// indicator of several traits from one column (code 1), a level subset
// (-27), grouped levels (-37), an at-level indicator (-15), or an ordinal
// (cumulative multinomial) family.
bool response_reads_numbers(const MODEL& inter, const DATA& rdata, int f) {
  if (!rdata.distbn.empty() && rdata.distbn[0] == 9) return false;
  const int code = term_word(inter, f, TermWord::Code);
  if (code == 1 && inter.ntrt >= 2) return false;
  return !(code == TermCode::Subset || code == TermCode::Combine || code == TermCode::AtLevel);
}

std::string term_label(const MODEL& inter, int f) {
  return text("model term %s (factor %d)", inter.factor_names[static_cast<std::size_t>(f - 1)].c_str(), f);
}

// A column of the frame that a use cannot take: an R factor read as numbers
// (a factor of one level read by a covariate term of one level is its
// indicator, and passes), or a column that is neither integer nor double.
void check_use(const DATA& rdata, const MODEL& inter, int column, Reads reads, const std::string& who,
               const std::string& role, bool one_level_ok) {
  SEXP col = VECTOR_ELT(rdata.D, column);
  const std::string name = inter.data_names[static_cast<std::size_t>(column)];
  const int type = TYPEOF(col);
  if (type != INTSXP && type != REALSXP) {
    const char* kind = type == STRSXP ? "a character vector" : type == LGLSXP ? "a logical vector"
                                                                              : "another type";
    throw RInputError(text("Data column %d (%s) is neither INT nor REAL; coerce to factor? It is %s, and "
                           "%s reads %s from it: give %s",
                           column + 1, name.c_str(), kind, who.c_str(), role.c_str(),
                           reads == Reads::numbers ? "it as numbers (a numeric vector)"
                                                   : "a factor or integer level codes"));
  }
  if (reads != Reads::numbers || !Rf_isFactor(col)) return;
  SEXP lv = Rf_getAttrib(col, R_LevelsSymbol);
  const R_xlen_t nlv = lv == R_NilValue ? 0 : Rf_xlength(lv);
  if (one_level_ok && nlv <= 1) return;
  throw RInputError(text("Data column %d (%s) is an R factor (%lld levels), but %s reads numbers from it "
                         "(%s): its values would enter as the level codes 1 to %lld; give the column as "
                         "numbers (as.numeric(as.character(x)) when its labels are numbers)",
                         column + 1, name.c_str(), static_cast<long long>(nlv), who.c_str(),
                         role.c_str(), static_cast<long long>(nlv)));
}

}  // namespace

void check_term_columns(const MODEL& inter, const DATA& rdata, const std::vector<int>& ycols) {
  std::vector<ColumnUse> uses;
  for (int a : coded_nodes(inter)) node_columns(inter, a, uses);
  for (const ColumnUse& u : uses) {
    const bool one_level = inter.P_flevel[u.node - 1] == 1 && inter.P_nlev[u.node - 1] == 1 &&
                           !own_handling(term_word(inter, u.node, TermWord::Code));
    check_use(rdata, inter, u.column, u.reads, term_label(inter, u.node), u.role, one_level);
  }
  // The responses: each trait's column(s), by the term that describes it.
  for (int f : inter.plusnn) {
    if (f == 0) break;
    const int g = term_word(inter, f, TermWord::Column);
    const int n = inter.P_nlev[f - 1] == 1 ? 1 : inter.P_flevel[f - 1];
    const bool numbers = response_reads_numbers(inter, rdata, f);
    for (int k = 0; k < n; ++k)
      if (g + k >= 0 && g + k < inter.lbin &&
          std::find(ycols.begin(), ycols.end(), g + k) != ycols.end())
        check_use(rdata, inter, g + k, numbers ? Reads::numbers : Reads::levels,
                  text("the response term %s", inter.factor_names[static_cast<std::size_t>(f - 1)].c_str()),
                  numbers ? "the response" : "response categories", false);
  }
  if (rdata.weights() >= 1)
    check_use(rdata, inter, rdata.weights() - 1, Reads::numbers,
              "the weights column (model frame attribute 'Weights.col')", "record weights", false);
}

void check_offset_column(const MODEL& inter, const DATA& rdata) {
  if (rdata.offset() >= 1)
    check_use(rdata, inter, rdata.offset() - 1, Reads::numbers,
              "the offset column (model frame attribute 'Offset.col')", "offsets", false);
}

void check_factor_levels(const MODEL& inter, const VSTRUCT& struc, const FIXED& known, const DATA& rdata) {
  // Factors read from one data column whose levels no code gives a meaning
  // beyond the level count: a term with a known relationship matrix (its
  // levels are the matrix's rows) and Helmert contrasts (levels 1 to L + 1).
  struct Rule {
    int f, column, top;
    std::string why;
  };
  std::vector<Rule> rules;
  auto known_of = [&](int f) -> int {
    const int r = term_word(inter, f, TermWord::Fourth);
    if (r < 1 || r > known.nainv) return 0;
    const std::string suffix = "!" + inter.factor_names[static_cast<std::size_t>(f - 1)];
    for (int s = 0; s < struc.nstruc; ++s) {
      const std::string& sn = struc.snames[static_cast<std::size_t>(s)];
      if (word(struc.struc.data(), _struc, s + 1, Word::Class) == -r && sn.size() > suffix.size() &&
          sn.compare(sn.size() - suffix.size(), suffix.size(), suffix) == 0)
        return r;
    }
    return 0;
  };
  for (int a : coded_nodes(inter)) {
    const int code = term_word(inter, a, TermWord::Code),
              w3 = term_word(inter, a, TermWord::Column),
              w4 = term_word(inter, a, TermWord::Fourth);
    const int L = inter.P_flevel[a - 1];
    if (inter.P_nlev[a - 1] != 1 || own_handling(code) || w3 < 0 || w3 >= inter.lbin) continue;
    // Code -2 takes its value as its level, and one outside 1..L gives no entry.
    if (code == TermCode::LevelValue || code == TermCode::AdjacentPair || code == TermCode::Trait ||
        code == TermCode::Units || (L == 1 && w4 >= 0))
      continue;
    if (w4 == kHelmertContrasts) {
      rules.push_back({a, w3, L + 1, text("its Helmert contrasts code levels 1 to %d (its %d levels and "
                                          "one more)", L + 1, L)});
    } else if (const int r = known_of(a)) {
      rules.push_back({a, w3, L, text("its effects have the known relationship matrix %s, whose rows are "
                                      "its levels 1 to %d (0 or NA gives the record no effect)",
                                      known.ainv_src[static_cast<std::size_t>(r - 1)].c_str(), L)});
    }
  }
  if (rules.empty()) return;
  const double mv = rdata.mv_ind();
  std::vector<double> rec(static_cast<std::size_t>(rdata.ncol()));
  for (int i = 0; i < rdata.nrow(); ++i) {
    rdata.record(i, rec.data());
    for (const Rule& u : rules) {
      const double v = rec[static_cast<std::size_t>(u.column)];
      if (v == mv || !(v >= u.top + 1.0)) continue;
      throw RInputError(text("Data record %d: %s has the level %.15g in data column %d (%s), above its %d "
                             "levels; %s",
                             i + 1, term_label(inter, u.f).c_str(), v, u.column + 1,
                             inter.data_names[static_cast<std::size_t>(u.column)].c_str(),
                             inter.P_flevel[u.f - 1], u.why.c_str()));
    }
  }
}

namespace {

// The plain factors of the model that code their level from one data
// column (not through a table, a known matrix of levels or their own
// rules), as (model factor, 0-based column).
std::vector<std::pair<int, int>> plain_factor_columns(const MODEL& inter) {
  std::vector<std::pair<int, int>> nodes;
  for (int a : coded_nodes(inter)) {
    const int code = term_word(inter, a, TermWord::Code), w3 = term_word(inter, a, TermWord::Column),
              w4 = term_word(inter, a, TermWord::Fourth);
    if (inter.P_nlev[a - 1] != 1 || own_handling(code) || w3 < 0 || w3 >= inter.lbin ||
        w4 == kHelmertContrasts || w4 == kSumContrasts || code == TermCode::LevelValue ||
        code == TermCode::AdjacentPair || code == TermCode::Trait || code == TermCode::Units ||
        inter.P_flevel[a - 1] < 2)
      continue;
    nodes.push_back({a, w3});
  }
  return nodes;
}

// The first record whose level of a plain factor passes the test `out`
// (with the factor's level count), as a text naming the record, the
// factor, the level and the column; empty when there is none.
template <class Test>
std::string first_level(const MODEL& inter, const DATA& rdata, Test out) {
  const std::vector<std::pair<int, int>> nodes = plain_factor_columns(inter);
  if (nodes.empty()) return "";
  const double mv = rdata.mv_ind();
  std::vector<double> rec(static_cast<std::size_t>(rdata.ncol()));
  for (int i = 0; i < rdata.nrow(); ++i) {
    rdata.record(i, rec.data());
    for (const auto& u : nodes) {
      const double v = rec[static_cast<std::size_t>(u.second)];
      const int L = inter.P_flevel[u.first - 1];
      if (v == mv || std::isnan(v) || !out(v, L)) continue;
      return text("data record %d: %s has the level %.15g in data column %d (%s)", i + 1,
                  term_label(inter, u.first).c_str(), v, u.second + 1,
                  inter.data_names[static_cast<std::size_t>(u.second)].c_str());
    }
  }
  return "";
}

}  // namespace

// The first record whose level of a factor lies above the factor's level
// count, as a cause for a fit that ran out of room: such a level codes the
// last level of a sum-to-zero coding, an entry in every one of the
// factor's columns, which in a term of many levels fills the equations.
// Empty when every level lies within its count.
std::string level_above_count(const MODEL& inter, const DATA& rdata) {
  int top = 0;
  const std::string at = first_level(inter, rdata, [&top](double v, int L) {
    top = L;
    return v >= L + 1.0;
  });
  if (at.empty()) return "";
  return at + text(", above its %d levels; a level above the count codes the last level of a "
                   "sum-to-zero coding, an entry in each of the %d columns of the factor, which "
                   "fills the equations: give the record a level from 1 to %d (or NA)",
                   top, top, top);
}

// The first record whose level of a factor is 0 or below: it codes no level
// of the factor, and the record stands on the model's other terms alone.
std::string level_below_one(const MODEL& inter, const DATA& rdata) {
  const std::string at = first_level(inter, rdata, [](double v, int) { return v < 1.0; });
  if (at.empty()) return "";
  return at + ", which codes no level of the factor: the record's effect of it is left out, and "
              "the record alone may determine the contrast of the intercept with the factor's "
              "levels";
}

}  // namespace tamzel_r

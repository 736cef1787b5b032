// What every term code appends to a design row for one node of a term: the
// factors and their contrasts, covariates and transforms, table terms, level
// subsets and groups, marker covariates, the missing-value term, the units
// and trait factors and the indicator terms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "equations/design_call.h"
#include "equations/equations.h"

namespace design_rows {

namespace {

constexpr float kTwoPi = 6.2831854820251465f;

// A derived covariate of code `code`; false when it is undefined.
bool transform(int32_t code, double s, double c, double& out) {
  switch (code) {
    case ::code(TermCode::Sin): out = std::sin(s * static_cast<double>(kTwoPi) / c); return true;
    case ::code(TermCode::Cos): out = std::cos(s * static_cast<double>(kTwoPi) / c); return true;
    case ::code(TermCode::Sqrt):
      if (s + c < 0) return false;
      out = std::sqrt(s + c);
      return true;
    case ::code(TermCode::Exp):
      if (std::fabs(s + c) > 35) return false;
      out = std::exp(s + c);
      return true;
    case ::code(TermCode::Reciprocal):
      if (s + c == 0) return false;
      out = 1.0 / (s + c);
      return true;
    case ::code(TermCode::Log):
      if (s + c <= 0) return false;
      out = std::log(s + c);
      return true;
    case ::code(TermCode::Above): out = s > c ? 1.0 : 0.0; return true;
    case ::code(TermCode::Below): out = s < c ? 1.0 : 0.0; return true;
    case ::code(TermCode::Abs): out = std::fabs(s); return true;
    default: return false;
  }
}

}  // namespace

float DesignCall::word_real(int32_t a, TermWord k) const {
  float f;
  std::memcpy(&f, &term_word(rinter, a, k), sizeof f);
  return f;
}

bool DesignCall::sparse_row_inside(int32_t t, int32_t v) const {
  // The row of record `record` in a sparse covariate table (code -34): its
  // start and end words, values and columns must all lie in the workspace.
  const int32_t* key = kzbkey + 3 * (t - 1);
  const int64_t st = key[0], d = key[1], ints = 2 * lenx;
  const int64_t m = static_cast<int64_t>(key[2]) + record - 1;
  if (st < 0 || d < 0 || d >= lenx || m < 0 || m >= ints) return false;
  int64_t i = kdta[m];
  if (i == -1) i = v;
  if (i == 0) return true;
  const double first = x[d];
  if (!(std::fabs(first) < 1e15)) return false;
  const int64_t o = 2 * st + static_cast<int64_t>(first);
  if (o + i < 1 || o + i + 1 > ints) return false;
  const int64_t from = kdta[o + i - 1] + 1, to = kdta[o + i];
  if (to < from) return true;
  return st + from >= 1 && st + to <= lenx && o + from >= 1 && o + to <= ints;
}

namespace {

// One node being coded: its term words, level and column counts, constant,
// and the helpers every code uses.  put(k, v) appends column b + k.
struct Node {
  DesignCall& d;
  int32_t a;
  int64_t b;
  int32_t v;  // the record's level of the term
  int32_t code, w2, w3, w4, L, nl;
  double c;
  int32_t r, t;  // the record and the trait
  int32_t base;

  Node(DesignCall& dc, int32_t a_, int64_t b_, int32_t v_)
      : d(dc),
        a(a_),
        b(b_),
        v(v_),
        code(dc.word(a_, TermWord::Code)),
        w2(dc.word(a_, TermWord::Second)),
        w3(dc.word(a_, TermWord::Column)),
        w4(dc.word(a_, TermWord::Fourth)),
        L(dc.levels(a_)),
        nl(dc.columns(a_)),
        c(dc.constant(a_)),
        r(dc.record),
        t(dc.trait),
        base(static_cast<int32_t>(b_)) {}
  void put(int64_t k, double value) const { d.sink.put(b + k, value); }
  double value(int64_t k) const { return d.buffer(static_cast<int64_t>(w3) + 1 + k); }  // s(k)
  double table(int64_t k) const { return d.x[static_cast<int64_t>(w2) + k - 1]; }       // x(w2 + k)
  // Level of s(1) in the node's level table (Subset or Combine): (k, 1.0).
  void table_level(int32_t (*lookup)(const double&, const double*, const int32_t&)) const {
    const double s1 = value(1);
    if (d.is_missing(s1)) {
      d.missing_value(w3 + 1);
      return;
    }
    const int32_t k = lookup(s1, d.x + w2, w4);
    if (k >= 1) put(k, 1.0);
  }
  bool faulted() const {
    d.fail(d.record, "Faulted forming design matrix");
    return false;
  }
};

// Code -4: the level of the missing-value term, once per missing response.
void missing_level_term(const Node& n) {
  DesignCall& d = n.d;
  if (d.response_missing && d.missing_count > 0 && d.missing_level_due) {
    factor_entries(d.sink, 1, -1, d.missing_count, n.L, -1.0, n.base);
    d.missing_level_due = false;
  }
}

// Codes -3, -7, -13, -24, -34 and -10: the row of a covariate's table (-10
// only notes a missing covariate).
bool covariate_table_term(const Node& n) {
  DesignCall& d = n.d;
  if (d.is_missing(n.value(1))) {
    d.missing_value(n.w3 + 1);
    return true;
  }
  if (n.code == TermCode::NoEntries) return true;
  if (n.code == TermCode::SparseCovariate && !d.sparse_row_inside(n.w2, n.v)) return n.faulted();
  int32_t miss = 0;
  table_entries(d.sink, n.code, n.L, n.w2, d.kzbkey, d.kdta, n.r, n.v, n.base, miss, d.dpmv);
  if (miss > 0) d.missaction(n.w3 + 1);
  return true;
}

// Code -31: the two-dimensional bisquare basis at the record's point.
void bisquare_term(const Node& n) {
  DesignCall& d = n.d;
  const int64_t m = std::max<int64_t>(n.L, bisqucom_.total);
  d.basis.assign(static_cast<std::size_t>(std::max<int64_t>(m, 1)), 0.0);
  bisqubasisfun_(n.value(1), d.buffer(n.w4 + 1), d.basis.data());
  for (int64_t k = 1; k <= n.L; ++k)
    if (d.basis[static_cast<std::size_t>(k - 1)] != 0.0)
      n.put(k, d.basis[static_cast<std::size_t>(k - 1)]);
}

// Codes -33 and -35: the level looked up from a table by the record's level
// (-33 an integer column, -35 a value column).
bool level_lookup_term(const Node& n) {
  DesignCall& d = n.d;
  const int32_t v = n.v;
  const int32_t* key = d.kzbkey + 3 * (n.w2 - 1);
  if (v < 1 || v > key[2]) return true;
  // The lookup stays inside the workspace whatever the triple holds.
  const int64_t at = n.code == TermCode::LookupInt ? static_cast<int64_t>(key[0]) + v - 1
                                                   : static_cast<int64_t>(key[0]) + key[2] + v - 1;
  if (at < 0 || at >= (n.code == TermCode::LookupInt ? 2 * d.lenx : d.lenx)) return n.faulted();
  if (n.code == TermCode::LookupInt) {
    const int32_t j = d.kdta[static_cast<int64_t>(key[0]) + v - 1];
    if (j >= 1) n.put(j, 1.0);
  } else {
    const double x = d.x[static_cast<int64_t>(key[0]) + key[2] + v - 1];
    const int64_t j = level_of(x);
    if (j >= 1) n.put(j, 1.0); else if (d.is_missing(x)) d.missaction(n.w3 + 1);
  }
  return true;
}

// Codes -16 to -23 and -36: derived covariates, column by column.
void transform_term(const Node& n) {
  DesignCall& d = n.d;
  for (int64_t k = 1; k <= n.L; ++k) {
    const double sk = n.value(k);
    double out = 0.0;
    if (d.is_missing(sk)) {
      d.missing_value(static_cast<int32_t>(n.w3 + k));
      continue;
    }
    if (!transform(n.code, sk, n.c, out)) {
      d.missaction(static_cast<int32_t>(n.w3 + k));
      continue;
    }
    n.put(k, out);
  }
}

// Code -25: the table's value at the level of s(1).
void table_value_term(const Node& n) {
  const double s1 = n.value(1);
  if (n.d.is_missing(s1)) {
    n.d.missing_value(n.w3 + 1);
    return;
  }
  const int64_t k = level_of(s1);
  if (k >= 1 && k <= n.w4) n.put(1, n.table(k));
}

// Code -26: a linear combination of two values with the term's real words.
void linear_pair_term(const Node& n) {
  const double s1 = n.value(1);
  if (n.d.is_missing(s1)) return;
  n.put(1, s1 * static_cast<double>(n.d.word_real(n.a, TermWord::Second)) +
               static_cast<double>(n.d.word_real(n.a, TermWord::Fourth)) * n.value(2));
}

// Code -27: a subset of levels (one column), or one column per group of a
// combined factor.
void subset_term(const Node& n) {
  DesignCall& d = n.d;
  const int32_t w3 = n.w3, w4 = n.w4, L = n.L;
  if (n.nl <= 1) {
    n.table_level(subsetfac_);
  } else if (n.w2 == 0) {
    const double u = d.buffer(static_cast<int64_t>(w3) + w4 + 1);
    if (d.is_missing(u)) {
      d.missing_value(w3 + 1, w3 + w4);
    } else if (L == 1) {
      if (u != 0) n.put(1, u);
    } else {
      const int64_t k = level_of(u);
      if (k >= 1 && k <= L) n.put(k, 1.0);
    }
  } else {
    for (int64_t i = 1; i <= w4; ++i) {
      const int64_t q = level_of(n.table(i));
      const double u = d.buffer(static_cast<int64_t>(w3) + q + 1);
      if (d.is_missing(u)) {
        d.missing_value(w3 + 1, static_cast<int32_t>(w3 + q));
      } else if (L == w4) {
        if (u != 0) n.put(i, u);
      } else {
        const int64_t k = level_of(u);
        if (k >= 1 && k <= L / w4) n.put(k, 1.0);
      }
    }
  }
}

// Code -30: powers of the shifted covariate (w4 is 1000 times the power).
void power_term(const Node& n) {
  const int32_t w4 = n.w4;
  for (int64_t k = 1; k <= n.L; ++k) {
    const double sk = n.value(k);
    if (n.d.is_missing(sk)) continue;
    const double p = sk + n.c;
    double out;
    if (w4 == 1000) {
      out = p;
    } else if (w4 == 2000) {
      out = p * p;
    } else if (w4 == 3000) {
      out = p * p * p;
    } else {
      if (p < 1e-9) continue;
      out = w4 == -1000 ? 1.0 / p : std::pow(p, static_cast<double>(static_cast<float>(w4 * 0.001)));
    }
    n.put(k, out);
  }
}

// Code -32: the value of the trait's column, as a covariate or a level.
void trait_column_term(const Node& n) {
  const double u = n.d.buffer(static_cast<int64_t>(n.w3) + n.t + 1);
  if (n.L <= 1) {
    n.put(1, u);
  } else {
    const int64_t k = level_of(u);
    if (k >= 1) n.put(k, 1.0);
  }
}

// Code -38: a marker covariate.
void marker_term(const Node& n) {
  DesignCall& d = n.d;
  const double m = snp_(n.v, n.w4, d.kdta + d.mkrdta, d.kdta + d.mkrdta);
  if (d.is_missing(m)) d.missaction(n.w3 + 1); else if (m != 0) n.put(1, m);
}

// Covariates, one column each (nl = L): a zero value gives -constant.
void covariate_columns(const Node& n) {
  DesignCall& d = n.d;
  for (int64_t k = 1; k <= n.L; ++k) {
    const double sk = n.value(k);
    if (sk == 0) {
      if (n.c != 0) n.put(k, -n.c);
    } else if (d.is_missing(sk)) {
      d.missing_value(static_cast<int32_t>(n.w3 + k));
    } else {
      n.put(k, sk);
    }
  }
}

// A factor read from several columns (nl > 1, nl != L): column k's level in
// block k of the L / nl levels.
void multi_column_factor(const Node& n) {
  DesignCall& d = n.d;
  const int64_t q = n.L / n.nl;
  for (int64_t k = 1; k <= n.nl; ++k) {
    const double sk = n.value(k);
    if (sk == 0) continue;
    if (d.is_missing(sk)) {
      d.missing_value(static_cast<int32_t>(n.w3 + k));
      continue;
    }
    n.put(level_of(static_cast<double>(q * (k - 1)) + sk), 1.0);
  }
}

// Code -9: the units factor, a level per record.
bool units_term(const Node& n) {
  DesignCall& d = n.d;
  const int32_t a = n.a, w4 = n.w4, L = n.L, r = n.r, v = n.v;
  if (L == 1) {
    n.put(1, r);
    return true;
  }
  int32_t level;
  if (w4 <= 0 && n.nl <= 0) {
    level = r;
  } else {
    if (w4 > 0 ? v != w4 : v <= 0) return true;
    if (r != d.kuni[a - 1]) {
      d.kuni[a - 1] = r;
      d.word_ref(a, TermWord::Second) += 1;
      if (d.word(a, TermWord::Second) > L) {
        d.fail(9, "Units factor has more records than levels: " + d.name(a));
        return false;
      }
    }
    level = (w4 > 0 && L == d.nrow) ? r : d.word(a, TermWord::Second);
  }
  factor_entries(d.sink, 1, -1, level, L, 1.0, n.base);
  return true;
}

// The codes of the general path after covariates and multi-column factors:
// the paired factor (-6), the trait factor (-8), units (-9) and the single
// column factors (-2 by the level itself, Helmert contrasts, plain factors).
bool factor_term(const Node& n) {
  DesignCall& d = n.d;
  switch (n.code) {
    case ::code(TermCode::AdjacentPair): {
      const int32_t k = n.w3 == 0 ? n.r : n.v;
      factor_entries(d.sink, 1, -1, k, n.L, 1.0, n.base);
      factor_entries(d.sink, 1, -1, k + 1, n.L, 1.0, n.base);
      return true;
    }
    case ::code(TermCode::Trait):
      if (n.L == 1) {
        n.put(1, d.name(n.a) == "(Intercept)" ? 1.0 : static_cast<double>(n.t));
      } else {
        factor_entries(d.sink, 1, -1, n.t, n.L, 1.0, n.base);
      }
      return true;
    case ::code(TermCode::Units): return units_term(n);
    default:
      break;
  }
  if (n.nl != 1) return n.faulted();
  if (n.code == TermCode::LevelValue) {
    if (n.v >= 1 && n.v <= n.L) n.put(n.v, 1.0);
  } else if (n.w4 == kHelmertContrasts) {
    helmert_entries(d.sink, n.v, n.L, 1.0, n.base);
  } else {
    factor_entries(d.sink, 1, -1, n.v, n.L, 1.0, n.base);
  }
  return true;
}

}  // namespace

// Appends the entries of node a at base b for the record's level v: the
// special codes each by its own step, then the general path (covariates,
// multi-column factors, the factor codes).
// Reads: the term words (inter), levels, constants, the record buffer
// (dvec), the tables in x and kdta.  Writes: the sink, the missing-value
// notes, kuni and word 2 of a units term, the basis scratch.
// Faults (false after fail()): a sparse or looked-up row outside the
// workspace or an unknown coding ("Faulted forming design matrix"), a units
// factor with more records than levels (9).
bool DesignCall::code_node(int32_t a, int64_t b, int32_t v) {
  const Node n(*this, a, b, v);
  switch (n.code) {
    case ::code(TermCode::MissingValue): missing_level_term(n); return true;
    case ::code(TermCode::FactorTable): {
      int32_t miss = 0;
      table_entries(sink, n.code, n.L, n.w2, kzbkey, kdta, n.r, v, n.base, miss, dpmv);
      return true;
    }
    case ::code(TermCode::Spline):
    case ::code(TermCode::Polynomial):
    case ::code(TermCode::Legendre):
    case ::code(TermCode::External):
    case ::code(TermCode::SparseCovariate):
    case ::code(TermCode::NoEntries): return covariate_table_term(n);
    case ::code(TermCode::AtLevel):
      if (v == n.w4) n.put(1, 1.0); else notes_on = false;
      return true;
    case ::code(TermCode::Bisquare): bisquare_term(n); return true;
    case ::code(TermCode::LookupInt):
    case ::code(TermCode::LookupReal): return level_lookup_term(n);
    case ::code(TermCode::Sin):
    case ::code(TermCode::Cos):
    case ::code(TermCode::Sqrt):
    case ::code(TermCode::Exp):
    case ::code(TermCode::Reciprocal):
    case ::code(TermCode::Log):
    case ::code(TermCode::Above):
    case ::code(TermCode::Below):
    case ::code(TermCode::Abs): transform_term(n); return true;
    case ::code(TermCode::Contrast): table_value_term(n); return true;
    case ::code(TermCode::LinearPair): linear_pair_term(n); return true;
    case ::code(TermCode::Subset): subset_term(n); return true;
    case ::code(TermCode::OneRecord):
      if (n.r == n.w4 && n.t == n.w2) n.put(1, 1.0);
      return true;
    case ::code(TermCode::Power): power_term(n); return true;
    case ::code(TermCode::TraitColumn): trait_column_term(n); return true;
    case ::code(TermCode::Combine): n.table_level(groupfac_); return true;
    case ::code(TermCode::Marker): marker_term(n); return true;
    default: break;
  }
  // General path: covariates and multi-column factors first.
  if (n.nl == n.L && n.w4 >= 0) {
    covariate_columns(n);
    return true;
  }
  if (n.nl > 1 && n.nl != n.L && n.w4 >= 0) {
    multi_column_factor(n);
    return true;
  }
  return factor_term(n);
}

}  // namespace design_rows

// The design rows: one row per data record and trait, the response first,
// then the (equation, coefficient) entries of every model term in the order
// of the terms; interactions as products of their components (the first
// component varying slowest).  Space is checked before every append.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "equations/design_call.h"
#include "equations/equations.h"
#include "hooks.h"
#include "services/services.h"

namespace design_rows {

constexpr int kStack = 10;  // pending interaction components (iwork 1..10)

namespace {

constexpr double kPi = 3.1415927410125732;  // single-precision pi

// Response transformed by the code of its term (missing stays missing).
double response(DesignCall& dc, double y) {
  const int32_t t = dc.trait;
  const int32_t k = dc.kplusf_of_trait;
  const int32_t code = dc.word(k, TermWord::Code), w2 = dc.word(k, TermWord::Second),
                w3 = dc.word(k, TermWord::Column), w4 = dc.word(k, TermWord::Fourth);
  const double c = dc.constant(k);
  const bool miss = dc.is_missing(y);
  switch (code) {
    case 1:
      if (dc.ntrt >= 2 && dc.kplusf[0] == dc.kplusf[dc.ntrt - 1]) return y - t == 0 ? 1.0 : 0.0;
      return y;
    case ::code(TermCode::Subset):
      if (dc.columns(k) < 2) return y;
      if (w2 == 0) return dc.buffer(static_cast<int64_t>(w3) + w4 + 1);
      return dc.buffer(static_cast<int64_t>(w3) + static_cast<int64_t>(dc.x[w2 + t - 1]) + 1);
    case ::code(TermCode::Combine):
      if (dc.ntrt < 2) return y;
      return groupfac_(y, dc.x + w2, w4) == t ? 1.0 : 0.0;
    case ::code(TermCode::Power): {
      if (miss) return y;
      const double s = y + c;
      if (w4 == 1000) return s;
      if (w4 == 2000) return s * s;
      if (w4 == 3000) return s * s * s;
      if (s > 9.99999993922529e-9) return std::pow(s, static_cast<double>(static_cast<float>(w4 * 0.001)));
      if (s > -9.99999993922529e-9) return 0.0;
      return dc.dpmv;
    }
    case ::code(TermCode::AtLevel): return std::fabs(y - w4) < 1e-8 ? 1.0 : 0.0;
    case ::code(TermCode::Abs): return miss ? y : std::fabs(y);
    default:
      break;
  }
  if (code > TermCode::Sin || code < TermCode::Below || miss) return y;
  switch (code) {
    case ::code(TermCode::Sin): return std::sin(2 * y * kPi / c);
    case ::code(TermCode::Cos): return std::cos(2 * y * kPi / c);
    case ::code(TermCode::Sqrt): return y + c < 0 ? dc.dpmv : std::sqrt(y + c);
    case ::code(TermCode::Exp): return std::fabs(y + c) > 35 ? dc.dpmv : std::exp(y + c);
    case ::code(TermCode::Reciprocal): return y + c == 0 ? dc.dpmv : 1.0 / (y + c);
    case ::code(TermCode::Log): return y + c <= 0 ? dc.dpmv : std::log(y + c);
    case ::code(TermCode::Above): return y > c ? 1.0 : 0.0;
    default: return y < c ? 1.0 : 0.0;  // -23
  }
}

// Sorts the entries of the row at positions first..lyxz by column; equal
// columns merge into one entry with the summed coefficient.
void sort_row(Sink& s, int32_t first) {
  struct Entry { int32_t col; double value; };
  std::vector<Entry> e;
  for (int32_t p = first; p <= s.lyxz; ++p) e.push_back({s.cols[p - 1], s.x[p - 1]});
  std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
  int32_t p = first - 1;
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (p >= first && s.cols[p - 1] == e[k].col) {
      s.x[p - 1] += e[k].value;
      continue;
    }
    ++p;
    s.cols[p - 1] = e[k].col;
    s.x[p - 1] = e[k].value;
  }
  s.lyxz = p;
}

bool ascending(const Sink& s, int32_t first) {
  for (int32_t p = first + 1; p <= s.lyxz; ++p)
    if (s.cols[p - 1] <= s.cols[p - 2]) return false;
  return true;
}

}  // namespace

std::string DesignCall::name(int32_t a) const {
  if (a < 1 || facnam == nullptr || facnam_len <= 0) return std::string();
  std::string n(facnam + static_cast<int64_t>(a - 1) * facnam_len, static_cast<std::size_t>(facnam_len));
  const auto e = n.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : n.substr(0, e + 1);
}

void DesignCall::fail(int32_t code, const std::string& text) {
  k7vflt_(ifault, code);
  if (text == "Faulted forming design matrix") {
    fault_place[0] = record;
    fault_place[1] = term;
    fault_place[2] = node;
    fault_place[3] = bad_column ? bad_column_at : 0;
  }
  if (errtxt != nullptr && errtxt_len > 0) {
    const int n = std::min(errtxt_len, 60);
    std::memset(errtxt, ' ', static_cast<std::size_t>(n));
    std::memcpy(errtxt, text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(n)));
  }
}

void DesignCall::missaction(int32_t field) {
  if (!notes_on || !active) return;
  if (submod == 0 && submds[position - 1] == 1) return;
  for (int k = 0; k < std::min(notes, 4); ++k)
    if (noted[k] == field) return;
  if (response_missing && mvinclude >= 0) {
    row_marked = true;
    return;
  }
  if (notes < 4) noted[notes] = field;
  ++notes;
  if (dvmdlu == 19 && mvinclude == 0)
    unit_write(19, " Missing value: record %d field %d %s\n", record, field, name(field).c_str());
}

void DesignCall::missing_value(int32_t field, int32_t column) {
  const int32_t before = notes;
  missaction(field);
  if (notes == before) return;
  if (missing_values++ == 0) {
    first_missing[0] = record;
    first_missing[1] = column > 0 ? column : field;
    first_missing[2] = term;
  }
}

}  // namespace design_rows

namespace design_rows {
namespace {

// What the steps of aidsgn_ share beyond the call's own state: the work
// stack (iwork 1..10 pending interaction components; 11..15 the term's base
// and first position, the entries of the later components, the node's base
// and first position), the arguments of the rows' positions and weights,
// and the interaction products (kept across records so that no record
// allocates).
struct RowsRun {
  DesignCall& dc;
  int32_t* iwork;
  const int32_t* kplusn;
  int32_t key, kyxz, kwt, kwtcol, ncol, ncol2, actrow;
  int32_t& nrow_yxz;
  double* wts;
  std::vector<double> product{};
  std::vector<int32_t> pcols{};

  int32_t& I(int k) const { return iwork[k - 1]; }
  // Ends the call for record r.
  bool faulted(int32_t r) const {
    dc.fail(r, "Faulted forming design matrix");
    return false;
  }
  bool out_of_memory() const {
    dc.fail(nrow_yxz, "Out of memory: forming design");
    return false;
  }
};

// One term of a row being walked: the node a at base b, the pending
// components (n), the steps taken, the term's weight (code -12), and
// whether it reached an empty placeholder.
struct TermState {
  int32_t f;
  int32_t a;
  int64_t b;
  double g;
  int n = 1;
  int32_t steps = 0;
  bool placeholder = false;
};

// What a step of the walk leaves: the next node, the end of the term, or
// the end of the call (the fault stored).
enum class Walk { next_node, term_end, call_end };

// Set-up: kuni cleared; a term that is an empty placeholder is skipped
// (nlev -1 until the end of the first row).
void skip_placeholder_terms(DesignCall& dc) {
  const int32_t nfactp = dc.nfactp, nfact = dc.nfact;
  const int32_t* const neword = dc.neword;
  int32_t* const nlev = dc.nlev;
  int32_t mx = 0;
  for (int32_t i = 0; i < nfactp; ++i) mx = std::max(mx, neword[i]);
  for (int32_t k = 0; k < std::min(mx, nfact); ++k) dc.kuni[k] = 0;
  for (int32_t i = 0; i < nfactp; ++i) {
    const int32_t f = neword[i];
    if (!dc.valid_term(f) || nlev[f - 1] != 0) continue;
    std::vector<int32_t> stack{f};
    int32_t visits = 0;
    while (!stack.empty() && ++visits <= 4 * nfact + 16) {
      const int32_t a = stack.back();
      stack.pop_back();
      if (!dc.valid_term(a) || nlev[a - 1] != 0) continue;
      const int32_t w1 = dc.word(a, TermWord::Code), w2 = dc.word(a, TermWord::Second);
      if (w1 >= 1 && w2 >= 1) {
        stack.push_back(w1);
        stack.push_back(w2);
      } else if (w1 == TermCode::Placeholder && dc.word(a, TermWord::Column) == 0) {
        nlev[f - 1] = -1;
        break;
      }
    }
  }
}

// The start of the row of record r and trait t: its response, transformed
// by the trait's term; a missing response counted for the missing-value
// term, kept, or without a row (`form` false); the row's position and its
// weight.  False when the call ends.
bool start_row(RowsRun& run, int32_t r, int32_t t, double& y, bool& form) {
  DesignCall& dc = run.dc;
  const double dpmv = dc.dpmv;
  const int32_t mvmeth = dc.mvmeth;
  dc.dvec[0] = t;
  dc.trait = t;
  dc.kplusf_of_trait = dc.kplusf[t - 1];
  dc.term = dc.node = dc.kplusf_of_trait;
  const int32_t kn = run.kplusn[t - 1];
  y = kn <= dc.lbin ? dc.buffer(kn + 1) : dpmv;
  if (dc.valid_term(dc.kplusf_of_trait)) y = response(dc, y);
  if (dc.bad_column) return run.faulted(r);

  dc.response_missing = y == dpmv;
  dc.row_marked = false;
  dc.missing_level_due = false;
  form = true;
  if (dc.response_missing) {
    if (mvmeth >= 1) {
      ++dc.missing_count;
      if (mvmeth > dc.nfact || dc.missing_count > dc.flevel[mvmeth - 1]) {
        dc.fail(run.nrow_yxz + 1, "Missing Value Miscount forming design");
        return false;
      }
      dc.missing_level_due = true;
    } else if (mvmeth != -1) {
      form = false;
      return true;
    }
  }
  ++run.nrow_yxz;
  dc.kdta[static_cast<int64_t>(run.key) + run.nrow_yxz - 1] = dc.sink.lyxz - run.kyxz;
  if (run.ncol >= 1) {
    double w = dc.buffer(run.ncol + 1);
    if (run.ncol2 >= 1 && t == 2 && mvmeth == -2) w = dc.buffer(run.ncol2 + 1);
    if (w == dpmv) w = 0.0;
    if (run.kwt >= 1)
      run.wts[static_cast<int64_t>(run.kwt) + static_cast<int64_t>(run.nrow_yxz) * run.kwtcol - 1] = w;
  }
  return true;
}

// Step 4 of a node: its level v (its value's integer part for a node of one
// column, else the trait); a pedigree code above the pedigree ends the
// call; a code -15 node at another level makes the term inactive for the
// notes.
bool node_level(RowsRun& run, int32_t r, int32_t a, int32_t& v) {
  DesignCall& dc = run.dc;
  v = dc.trait;
  if (dc.nlev[a - 1] == 1) {
    const double s1 = dc.buffer(static_cast<int64_t>(dc.word(a, TermWord::Column)) + 2);
    if (s1 == dc.dpmv) dc.missing_value(dc.word(a, TermWord::Column) + 1);
    v = level_of(s1);
    if (dc.word(a, TermWord::Second) == -1 && v > dc.nan) {
      vprt_("Recoded pedigree identifier %d in data record %d exceeds maximum %d\n", v, r, dc.nan);
      dc.fail(run.nrow_yxz, "Recoded pedigree identifier exceeds maximum");
      return false;
    }
  }
  if (dc.word(a, TermWord::Code) == TermCode::AtLevel && v != dc.word(a, TermWord::Fourth))
    dc.active = false;
  return true;
}

// Step 6, an interaction node (w1 its first component, w2 the rest): a
// component fixed at level -w3 of w1 (the term goes on where w1 has that
// level, else is left with nothing), or w1 pushed as pending and the walk
// going on with w2.
Walk interaction_node(RowsRun& run, int32_t r, TermState& ts) {
  DesignCall& dc = run.dc;
  const int32_t* const nlev = dc.nlev;
  const int32_t a = ts.a;
  const int32_t w1 = dc.word(a, TermWord::Code), w2 = dc.word(a, TermWord::Second),
                w3 = dc.word(a, TermWord::Column);
  if (!dc.valid_term(w1)) return run.faulted(r), Walk::call_end;
  if (w3 < 0) {
    int64_t u;
    if (dc.word(w1, TermWord::Code) == TermCode::Trait) {
      u = std::min(dc.flevel[w1 - 1], dc.trait);
    } else {
      const double s = dc.buffer(static_cast<int64_t>(dc.word(w1, TermWord::Column)) + 2);
      if (s == dc.dpmv) dc.missing_value(dc.word(w1, TermWord::Column) + 1);
      u = level_of(s);
    }
    if (u == -static_cast<int64_t>(w3)) {
      if (w2 <= 0) {
        dc.sink.put(ts.b + 1, 1.0);
        if (dc.sink.overflow) return run.out_of_memory(), Walk::call_end;
        return Walk::term_end;
      }
      ts.a = w2;
      return Walk::next_node;
    }
    dc.sink.lyxz = run.I(12);
    ts.b = run.I(11) + static_cast<int64_t>(dc.flevel[ts.f - 1]);
    return Walk::term_end;
  }
  if (dc.word(w1, TermWord::Code) == TermCode::Placeholder && dc.word(w1, TermWord::Column) == 0) {
    ts.placeholder = true;
    return Walk::term_end;
  }
  if (ts.n >= kStack) {
    dc.fail(r, "Interaction nested more than 10 deep: " + dc.name(ts.f));
    return Walk::call_end;
  }
  run.I(ts.n) = w1;
  ++ts.n;
  ts.a = w2;
  // A first component at a level other than its own makes the term
  // inactive for the missing-value notes.
  int32_t lead = w1, hops = 0;
  while (dc.valid_term(lead) && nlev[lead - 1] == 0 && dc.word(lead, TermWord::Code) >= 1 &&
         ++hops <= dc.nfact)
    lead = dc.word(lead, TermWord::Code);
  if (dc.valid_term(lead) && dc.word(lead, TermWord::Code) == TermCode::AtLevel) {
    int32_t lv = dc.trait;
    if (nlev[lead - 1] == 1) {
      const double s = dc.buffer(static_cast<int64_t>(dc.word(lead, TermWord::Column)) + 2);
      lv = level_of(s);
    }
    if (lv != dc.word(lead, TermWord::Fourth)) dc.active = false;
  }
  return Walk::next_node;
}

// Steps 7 to 9: the node's entries by its code at base b, the space, and
// every entry within the node's own equations; then the base moves on.
bool code_node_entries(RowsRun& run, int32_t r, TermState& ts, int32_t v) {
  DesignCall& dc = run.dc;
  const int32_t a = ts.a;
  const int32_t* const ldta = dc.ldta;
  if ((dc.debug & 1) && run.nrow_yxz <= 2)
    unit_write(dc.dvmdlu, " row %d node %d nlev %d flev %d inter %d %d %d %d scale %g\n",
               run.nrow_yxz, a, dc.nlev[a - 1], dc.flevel[a - 1], dc.word(a, TermWord::Code),
               dc.word(a, TermWord::Second), dc.word(a, TermWord::Column),
               dc.word(a, TermWord::Fourth), ts.g);
  if (!dc.code_node(a, ts.b, v)) return false;
  if (dc.bad_column) return run.faulted(r);
  if (dc.sink.overflow) return run.out_of_memory();
  const int64_t b = ts.b, levels = dc.flevel[a - 1];
  const int32_t last = dc.sink.lyxz;
  for (int32_t p = run.I(15) + 1; p <= last; ++p) {
    const int64_t col = ldta[p - 1];
    if (col <= b || col > b + levels) {
      const std::string what = "Failed to properly form design for " + dc.name(ts.f);
      char detail[160];
      std::snprintf(detail, sizeof detail, " (data record %d: a level outside the %d levels of %s)",
                    r, dc.flevel[a - 1], dc.name(a).c_str());
      const std::string queued = what + detail;
      k7verror_(queued.c_str(), 3, static_cast<int>(queued.size()));
      dc.fail(9, what);
      return false;
    }
  }
  ts.b += dc.flevel[a - 1];
  return true;
}

// Step 10: the entries of this component times the e entries of the later
// components (first position I(12)), the later ones varying fastest, in
// place of both.
bool interaction_product(RowsRun& run, TermState& ts) {
  DesignCall& dc = run.dc;
  int32_t* const ldta = dc.ldta;
  double* const x = dc.x;
  const int32_t e = run.I(13);
  const int64_t base = run.I(11), node_base = run.I(14);
  const int64_t S = node_base - base;
  const int32_t first = run.I(12), mine = run.I(15);
  const int64_t m = dc.sink.lyxz - mine;
  if (static_cast<int64_t>(first) + e * m > dc.sink.limit) return run.out_of_memory();
  run.product.resize(static_cast<std::size_t>(e * m));
  run.pcols.resize(static_cast<std::size_t>(e * m));
  double* const product = run.product.data();
  int32_t* const pcols = run.pcols.data();
  int64_t q = 0;
  for (int64_t j = 1; j <= m; ++j) {
    const int64_t jc = ldta[mine + j - 1] - node_base;
    const double jv = x[mine + j - 1];
    for (int64_t k = 1; k <= e; ++k, ++q) {
      const int64_t kc = ldta[first + k - 1] - base;
      pcols[q] = static_cast<int32_t>(base + S * (jc - 1) + kc);
      product[q] = x[first + k - 1] * jv;
    }
  }
  for (int64_t k = 0; k < e * m; ++k) {
    x[first + k] = product[k];
    ldta[first + k] = pcols[k];
  }
  dc.sink.lyxz = static_cast<int32_t>(first + e * m);
  ts.b = base + S * dc.flevel[ts.a - 1];
  return true;
}

// Step 11: the next pending component, or the end of the term (false); a
// component that produced nothing ends the term with nothing, its base past
// the product of the pending components' levels.
bool next_component(RowsRun& run, TermState& ts) {
  DesignCall& dc = run.dc;
  if (ts.n == 1) return false;
  --ts.n;
  run.I(13) = dc.sink.lyxz - run.I(12);
  ts.a = run.I(ts.n);
  if (run.I(13) >= 1) return true;
  int64_t prod = 1;
  for (int k = 1; k <= ts.n; ++k)
    if (dc.valid_term(run.I(k))) prod *= dc.flevel[run.I(k) - 1];
  ts.b = run.I(11) + (ts.b - run.I(11)) * prod;
  return false;
}

// The nodes of a term, from its first node, until the term ends.  False
// when the call ends.
bool walk_term(RowsRun& run, int32_t r, TermState& ts) {
  DesignCall& dc = run.dc;
  const int32_t* const flevel = dc.flevel;
  for (;;) {
    if (++ts.steps > 8 * dc.nfact + 64) return run.faulted(r);
    // 1. no node, or a node without levels: the term ends.
    if (ts.a <= 0) return true;
    if (!dc.valid_term(ts.a)) return run.faulted(r);
    dc.node = ts.a;
    if (flevel[ts.a - 1] == 0) return true;
    // 2. placeholders.
    if (dc.word(ts.a, TermWord::Code) == TermCode::Placeholder) {
      if (dc.word(ts.a, TermWord::Column) == 0) {
        ts.placeholder = true;
        return true;
      }
      ts.a = dc.word(ts.a, TermWord::Column);
      continue;
    }
    // 3. a node that stands for the term after it.
    if (dc.word(ts.a, TermWord::Code) == TermCode::LevelValue &&
        dc.word(ts.a, TermWord::Column) >= dc.lbin) {
      ts.a = dc.word(ts.a, TermWord::Column) + 1;
      continue;
    }
    // 4. the node's level; 5. the node and its base on the stack.
    int32_t v;
    if (!node_level(run, r, ts.a, v)) return false;
    run.I(ts.n) = ts.a;
    run.I(14) = static_cast<int32_t>(ts.b);
    run.I(15) = dc.sink.lyxz;
    // 6. interactions.
    if (dc.word(ts.a, TermWord::Code) >= 1 && dc.nlev[ts.a - 1] == 0) {
      const Walk w = interaction_node(run, r, ts);
      if (w == Walk::next_node) continue;
      return w == Walk::term_end;
    }
    // 7. the node by its code, 8. the base moves on, 9. space and columns.
    if (!code_node_entries(run, r, ts, v)) return false;
    // 10. the product with the entries of the later components.
    if (run.I(13) >= 1 && !interaction_product(run, ts)) return false;
    // 11. next pending component.
    if (!next_component(run, ts)) return true;
  }
}

// Term i of the row: its base (B, past its equations; a code -12 term uses
// the equations of the term it scales, times its weight), the zero entries
// of the active rows before the first term, the walk of its nodes, and the
// term's end.  False when the call ends.
bool row_term(RowsRun& run, int32_t r, int32_t i, int64_t& B, bool& sort) {
  DesignCall& dc = run.dc;
  Sink& sink = dc.sink;
  const int32_t* const flevel = dc.flevel;
  const int32_t f = dc.neword[i - 1];
  dc.position = i;
  dc.term = dc.node = f;
  dc.notes = 0;
  dc.notes_on = true;
  dc.active = true;
  if (!dc.valid_term(f)) return run.faulted(r);
  if (dc.nlev[f - 1] == -1) return true;
  double g = 1.0;
  int32_t node = f;
  int64_t b0;
  if (dc.word(f, TermWord::Code) == TermCode::AddedCoding) {
    const float gw =
        static_cast<float>(dc.word(f, TermWord::Column)) *
        static_cast<float>(std::pow(10.0f, -static_cast<float>(dc.word(f, TermWord::Fourth))));
    g = gw;
    node = dc.word(f, TermWord::Second);
    if (!dc.valid_term(node)) return run.faulted(r);
    b0 = B - flevel[node - 1];
    sort = true;
    if (dc.debug & 1 && r == 1) unit_write(dc.dvmdlu, "Factor Weight %d %g\n", f, g);
  } else {
    b0 = B;
    B += flevel[f - 1];
  }
  if (i == 1 && run.actrow >= 1) {
    for (int32_t k = 2; k <= run.actrow + 1; ++k) {
      sink.put(k, 0.0);
      if (sink.overflow) return run.out_of_memory();
    }
    sort = true;
  }
  run.I(11) = static_cast<int32_t>(b0);
  run.I(12) = sink.lyxz;
  run.I(13) = 0;
  TermState ts{f, node, b0, g};
  if (!walk_term(run, r, ts)) return false;
  if (ts.placeholder) {
    sink.lyxz = run.I(12);
    B = run.I(11);
    return true;
  }
  // Term end: the weight of a code -12 term.
  if (g != 1.0) {
    double* const x = dc.x;
    const int32_t last = sink.lyxz;
    for (int32_t p = run.I(12) + 1; p <= last; ++p) x[p - 1] *= g;
  }
  if ((dc.debug & 1) && run.nrow_yxz <= 2)
    unit_write(dc.dvmdlu, " row %d position %d term %d lyxz %d\n", run.nrow_yxz, i, f, sink.lyxz);
  return true;
}

// The row of record r and trait t: its start, the response entry, every
// term, and the row end (placeholder marks cleared, the row sorted when a
// term may have put it out of order).  False when the call ends.
bool trait_row(RowsRun& run, int32_t r, int32_t t) {
  DesignCall& dc = run.dc;
  Sink& sink = dc.sink;
  double y = 0.0;
  bool form = true;
  if (!start_row(run, r, t, y, form)) return false;
  if (!form) return true;
  const int32_t row_start = sink.lyxz + 1;
  sink.put(1, y);
  if (sink.overflow) return run.out_of_memory();

  bool sort = false;
  int64_t B = 1;
  for (int32_t i = 1; i <= dc.nfactp; ++i)
    if (!row_term(run, r, i, B, sort)) return false;
  // Row end.
  for (int32_t i = 0; i < dc.nfactp; ++i)
    if (dc.nlev[dc.neword[i] - 1] == -1) dc.nlev[dc.neword[i] - 1] = 0;
  if (sort || !ascending(sink, row_start)) sort_row(sink, row_start);
  return true;
}

// Call end: a missing data value that a term read has no row entry that
// stands for it, so the rows would fit it as 0 (a covariate) or without the
// term's effect (a factor); the call ends instead.  The first such value
// (record, record column, term) is left in iwork(16..18).  Then a units
// term with more records than levels.
void call_end(RowsRun& run) {
  DesignCall& dc = run.dc;
  if (dc.missing_values > 0 && dc.mvinclude <= 0) {
    for (int k = 0; k < 3; ++k) run.I(16 + k) = dc.first_missing[k];
    return dc.fail(dc.missing_values, "Missing values in design variables/factors");
  }
  for (int32_t i = 0; i < dc.nfactp; ++i) {
    const int32_t f = dc.neword[i];
    if (dc.word(f, TermWord::Code) == TermCode::Units &&
        dc.word(f, TermWord::Second) > dc.flevel[f - 1])
      dc.ifault = f;
  }
}

}  // namespace
}  // namespace design_rows

using design_rows::DesignCall;

void aidsgn_(int32_t* ldta, int32_t* kdta, const int32_t& nrow, const int32_t& lbin,
             const int32_t& nfactp, const int32_t* kplusf, const int32_t* kplusn, int32_t* kuni,
             const int32_t& mvmeth, const int32_t& mvinclude, const int32_t& /*nycol*/,
             const int32_t& key, int32_t* iwork, int32_t& nrow_yxz, int32_t& lyxz,
             const int32_t& kyxz, const int32_t& kwt, const int32_t& kwtcol, const int32_t& ncol,
             const int32_t& ncol2, const int32_t& actrow, const int32_t& mkrdta,
             const int32_t* neword, const int32_t& kdbase, const int32_t& nan,
             const int32_t* submds, const int32_t& submod, const int32_t* kzbkey, int32_t& ifault,
             const int32_t& lenx, double* dvec, double* x, const double& dpmv, double* wts,
             const int32_t& nfact, const int32_t* /*plusnn*/, const int32_t& ntrt, int32_t* nlev,
             const int32_t* flevel, int32_t* inter, const double* faconst, const char* facnam,
             char* errtxt, const int32_t& debug, const int32_t& dvmdlu, const int32_t* rinter,
             int facnam_len, int errtxt_len) {
  DesignCall dc{ldta, kdta, nrow, lbin, nfactp, nfact, ntrt, mvmeth, mvinclude, submod, nan,
                mkrdta, neword, submds, kzbkey, kuni, nlev, flevel, inter, rinter, faconst,
                facnam, facnam_len, dvec, x, dpmv, ifault, errtxt, errtxt_len, dvmdlu, debug,
                design_rows::Sink{x, ldta, lyxz, kdbase}};
  dc.kplusf = kplusf;
  dc.lenx = lenx;
  design_rows::RowsRun run{dc, iwork, kplusn, key, kyxz, kwt, kwtcol, ncol, ncol2, actrow,
                           nrow_yxz, wts};

  design_rows::skip_placeholder_terms(dc);
  for (int32_t r = 1; r <= nrow; ++r) {
    int32_t rr = -r, lb = lbin;
    rstore_(x, lb, dvec + 1, rr);
    dc.record = r;
    for (int32_t t = 1; t <= ntrt; ++t)
      if (!design_rows::trait_row(run, r, t)) {
        // A faulted design leaves where it was met in iwork(19..22): record,
        // term, node and the record column asked for beyond the record.
        if (dc.fault_place[0] != 0)
          for (int k = 0; k < 4; ++k) iwork[18 + k] = dc.fault_place[k];
        return;
      }
  }
  design_rows::call_end(run);
}

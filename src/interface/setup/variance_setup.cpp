// Variance structures of the random terms and of the residual: the parameter
// vector with names, type and constraint codes, one 16-word record per
// structure, the residual sections and the per-factor codes `tyfact`.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// Element d of a section list (0-based; 0 is `variance`; d < 0 selects it too).
SEXP section_elem(SEXP section, int d, const std::string& what) {
  const int i = d < 0 ? 0 : d;
  SEXP e = ielem(section, i);
  if (e == R_NilValue) throw RInputError(what + ": element " + std::to_string(i + 1) + " is missing");
  return need_list(e, what + " element " + std::to_string(i + 1));
}

std::string model_of(SEXP e) {
  SEXP m = elem(e, "model");
  if (m == R_NilValue || TYPEOF(m) != STRSXP || Rf_xlength(m) < 1) return "";
  return R_CHAR(STRING_ELT(m, 0));
}

int n_components(SEXP section) { return static_cast<int>(Rf_xlength(section)) - 1; }

// The lower-case letters of a text alone: "IDV", "idv2" and " idv " give "idv".
std::string letters_of(const std::string& s) {
  std::string out;
  for (unsigned char ch : s)
    if (std::isalpha(ch)) out += static_cast<char>(std::tolower(ch));
  return out;
}

// Checks `model` of element e (0 the section's 'variance', else a component)
// of a section.  The set-up reads "id", "idv" and "str" from a 'variance'
// and "idv" from a component; any other name is the name of a structure and
// carries no meaning here.  A name that spells one of those read in another
// way (letter case, digits, blanks, punctuation) is refused: taken as a
// structure name it would drop a scale parameter or a constraint without a
// word.
void check_model(SEXP section, R_xlen_t e, const std::string& what) {
  const auto el_names = names_of(section);
  const std::string ename = static_cast<std::size_t>(e) < el_names.size() && !el_names[static_cast<std::size_t>(e)].empty()
                                ? "'" + el_names[static_cast<std::size_t>(e)] + "'"
                                : std::to_string(e + 1);
  const std::string where = what + " element " + ename + " field 'model'";
  SEXP m = elem(VECTOR_ELT(section, e), "model");
  if (m == R_NilValue) {
    if (e == 0) throw RInputError(where + " is missing: the variance model name, e.g. \"idv\"");
    return;
  }
  if (TYPEOF(m) != STRSXP || Rf_xlength(m) != 1 || STRING_ELT(m, 0) == NA_STRING)
    throw RInputError(where + " must be one character string (a variance model name)");
  const std::string name = R_CHAR(STRING_ELT(m, 0));
  static const char* const read_variance[] = {"id", "idv", "str"};
  for (const char* k : read_variance) {
    if (e > 0 && std::string(k) != "idv") continue;
    if (name != k && letters_of(name) == k)
      throw RInputError(where + ": \"" + name + "\" is not a variance model name; " +
                        (e == 0 ? "the names read for a section's variance are \"id\", \"idv\", \"str\""
                                : "the name read for a component is \"idv\"") +
                        " (written exactly so; any other name is taken as the name of a structure)");
  }
}

}  // namespace

// A short description of a structure record for messages: its class and,
// for distance structures, the model.
std::string structure_label(const std::vector<int>& rec) {
  const int cls = rec.size() > 2 ? word(rec, Word::Class) : 0;
  switch (cls) {
    case code(Class::Identity): return "identity";
    case code(Class::Autoregressive): return "autoregressive";
    case code(Class::MovingAverage): return "moving-average";
    case code(Class::Arma): return "ARMA";
    case code(Class::Correlation): return "correlation";
    case code(Class::Spatial): {
      const int code = rec.size() > 5 ? word(rec, Word::SpatialCode) : 0;
      if (is_finite_range(code)) return "spatial finite-range";
      if (code == Spatial::Matern) return "Matern";
      if (is_power_exponential(code)) return "spatial power-exponential";
      return "spatial exponential";
    }
    case code(Class::Own): return "user-defined";
    case code(Class::Diagonal): return "diagonal";
    case code(Class::Unstructured): return "unstructured";
    case code(Class::FactorAnalytic):
    case code(Class::FactorAnalytic2): return "factor-analytic";
    case code(Class::Ldl): return "L D L'";
    case code(Class::Antedependence): return "antedependence";
    case code(Class::SymmetricAr): return "symmetric autoregressive";
    case code(Class::Xfa): return "extended factor-analytic";
    default: return cls < 0 ? "known-matrix" : "class " + std::to_string(cls);
  }
}

namespace {

std::map<std::string, int> gcncode_map() {
  std::map<std::string, int> m;
  for (const char c : {'P', '?', 'U', 'F', 'C', 'S', 'B'})
    m[std::string(1, c)] = code(constraint_of_letter(c));
  return m;
}

int code_of(const std::string& letter) {
  const auto m = gcncode_map();
  auto it = m.find(letter);
  return it == m.end() ? 0 : it->second;
}

// Reads one section's elements for the dimension d.
struct Reader {
  SEXP section;
  std::string what;

  std::vector<int> struc_vec(int d) const {
    SEXP e = section_elem(section, d, what);
    SEXP sv = need_elem(e, "struc", what.c_str());
    // A factor's codes are not the words it shows.
    if (Rf_isFactor(sv))
      throw RInputError(what + (d >= 1 ? " component " + std::to_string(d) : std::string()) +
                        ": element 'struc' must be an integer vector of " + std::to_string(_struc) +
                        " words, not a factor");
    auto s = int_values(sv, what + " element 'struc'");
    if (s.size() != static_cast<std::size_t>(_struc))
      throw RInputError(what + ": a 'struc' vector must hold " + std::to_string(_struc) + " values");
    // The classes a structure may take from R: -7 (a known matrix, resolved
    // here to its record) and 0 to 15 without 4.  Any other word would reach
    // the evaluation as a known-matrix record number or a class it cannot
    // form, and end with a fault that names neither.
    const int cls = word(s, Word::Class);
    if (!(cls == -code(Class::Own) || (cls >= Class::Identity && cls <= Class::Xfa && cls != 4))) {
      const auto cn = names_of(section);
      const std::string comp = d >= 1 && static_cast<std::size_t>(d) < cn.size() && !cn[static_cast<std::size_t>(d)].empty()
                                   ? " of component '" + cn[static_cast<std::size_t>(d)] + "'"
                                   : std::string();
      throw RInputError(text("%s component %d: structure class %d is not a variance structure "
                             "class (struc word 3%s); the classes are -7 (known matrix), 0 (identity), "
                             "1 (autoregressive), 2 (moving average), 3 (ARMA), 5 (correlation), "
                             "6 (spatial), 7 (user-defined), 8 (diagonal), 9 (unstructured), 10 and 13 "
                             "(factor-analytic), 11 (L D L'), 12 (antedependence), 14 (symmetric "
                             "autoregressive), 15 (extended factor-analytic)",
                             what.c_str(), d, cls, comp.c_str()));
    }
    // A spatial model code beyond 200 in size is a power exponential of a
    // power above 2, which is not a correlation.
    if (cls == Class::Spatial &&
        std::llabs(static_cast<long long>(word(s, Word::SpatialCode))) > 200)
      throw RInputError(
          text("%s component %d: spatial model code %d (struc word 6) is not a spatial "
               "model code; the codes are -10 to 10 (4 to 7 finite-range models, 9 "
               "Matern, the others exponential) and 11 to 200 or -200 to -11 (power "
               "exponential with the power |code|/100, at most 2)",
               what.c_str(), d, word(s, Word::SpatialCode)));
    return s;
  }
  std::string namStruc3(int d) const {
    SEXP e = section_elem(section, d, what);
    auto n = names_of(need_elem(e, "struc", what.c_str()));
    if (n.size() < 3) throw RInputError(what + ": the 'struc' vector must be named");
    return n[2];
  }
  void init_vals(int d, std::vector<double>& values, std::vector<std::string>& names) const {
    values.clear();
    names.clear();
    if (d >= 0) {
      SEXP in = need_elem(section_elem(section, d, what), "initial", what.c_str());
      values = real_values(in, what + " element 'initial'");
      names = names_of(in);
      names.resize(values.size(), "<NA>");
      return;
    }
    // The first value of `in` with its name, when it is observed.
    auto first_observed = [&](SEXP in) {
      if (in == R_NilValue) return false;
      auto v = real_values(in, what + " element 'initial'");
      if (v.empty() || ISNAN(v[0])) return false;
      auto nm = names_of(in);
      values = {v[0]};
      names = {nm.empty() ? "<NA>" : nm[0]};
      return true;
    };
    if (first_observed(need_elem(section_elem(section, -1, what), "initial", what.c_str()))) return;
    for (int c = 1; c <= n_components(section); ++c)
      if (first_observed(elem(section_elem(section, c, what), "initial"))) return;
    throw RInputError(what + ": no initial values: 'initial' of its 'variance' and the first 'initial' value "
                      "of every component are missing or empty; give the section's variance a starting value");
  }
  std::vector<int> gcncode(int d) const {
    // Every letter must be one of the table's: a letter outside it would be
    // taken as no constraint at all without a word.
    auto letters = [&](SEXP e) {
      SEXP c = elem(e, "con");
      if (c == R_NilValue) return std::vector<std::string>();
      std::vector<std::string> l = string_values(c, what + " element 'con'");
      const auto table = gcncode_map();
      for (const auto& x : l)
        if (table.find(x) == table.end())
          throw RInputError(what + " element 'con': the constraint letter '" + x +
                            "' is not one of \"P\", \"?\", \"U\", \"F\", \"C\", \"S\", \"B\"");
      return l;
    };
    std::vector<int> out;
    if (d >= 0) {
      for (const auto& l : letters(section_elem(section, d, what))) out.push_back(code_of(l));
      return out;
    }
    SEXP var = section_elem(section, -1, what);
    if (d == -2 || model_of(var) == "idv") {
      auto l = letters(var);
      return {l.empty() ? 0 : code_of(l[0])};
    }
    for (int c = 1; c <= n_components(section); ++c) {
      SEXP e = section_elem(section, c, what);
      if (model_of(e) == "idv") {
        auto l = letters(e);
        return {l.empty() ? 0 : code_of(l[0])};
      }
    }
    return {0};
  }
  std::vector<int> gamma_type(int d) const {
    SEXP t = elem(section_elem(section, d, what), "tgamma");
    std::vector<int> v = t == R_NilValue ? std::vector<int>() : int_values(t, what + " element 'tgamma'");
    if (d < 0) return {v.empty() ? 0 : v[0]};
    return v;
  }
};

// The set-up's running state.
struct Builder {
  VSTRUCT& s;
  FIXED& known;
  MODEL& inter;
  int w = 0;  // parameters placed (1-based position of the last)
  int i = 0;  // structures stored
  int t = 0;  // dimension counter
  std::size_t room = 0;
  // The first random component of a term whose starts are all missing.
  std::string lost;
  int lost_d = 0;
  std::vector<int> lost_rec;

  void place(double value, const std::string& name, int code, int type) {
    if (static_cast<std::size_t>(w) >= s.gammas.size())
      throw RInputError(text("Variance parameter %s has no place: the structures have more variance parameters "
                             "than the 'initial' vectors of Gparam and Rparam give values",
                             name.c_str()));
    if (std::isinf(value))
      throw RInputError(text("The initial value of variance parameter %s is not finite", name.c_str()));
    // A random component places all its values once one is given, so a
    // missing one among them would enter the structure as a value.
    if (ISNAN(value))
      throw RInputError(text("The initial value of variance parameter %s is missing; a structure "
                             "with starting values needs a value for every parameter",
                             name.c_str()));
    s.gammas[static_cast<std::size_t>(w)] = value;
    s.gnames[static_cast<std::size_t>(w)] = name;
    s.gmcstr[static_cast<std::size_t>(w)] = code;
    s.tgamma[static_cast<std::size_t>(w)] = type;
    ++w;
  }
  // Places the initial values of component d; `skip_missing` drops missing
  // values (residual), else all are placed when one is present (random).
  void place_component(const Reader& rd, int d, std::vector<int>& rec, bool skip_missing) {
    std::vector<double> v;
    std::vector<std::string> nm;
    rd.init_vals(d, v, nm);
    const auto codes = rd.gcncode(d);
    const auto types = rd.gamma_type(d);
    int present = 0;
    for (double x : v)
      if (!ISNAN(x)) ++present;
    // A structure of a class with parameters (time series, correlations,
    // distances, unstructured and the like) would lose the parameter whose
    // start is missing and so be fitted as another model: a lower order, or
    // an identity when none is left.  An identity or known matrix has no
    // parameter of its own to lose.  (A random component with some of its
    // starts given places them all, and `place` refuses the missing one.)
    // A random component whose starts are all missing is reported after
    // its term, once the term is known to have parameters elsewhere.
    if (present < static_cast<int>(v.size()) && word(rec, Word::Class) >= 1) {
      if (skip_missing) {
        for (std::size_t k = 0; k < v.size(); ++k)
          if (ISNAN(v[k])) missing_start(rd, d, rec, nm[k]);
      } else if (present == 0 && lost.empty()) {
        lost = nm[0];
        lost_d = d;
        lost_rec = rec;
      }
    }
    word(rec, Word::Params) = 0;
    word(rec, Word::First) = 0;
    if (present == 0) return;
    if (codes.size() < v.size() || types.size() < v.size())
      throw RInputError(rd.what + ": 'con' and 'tgamma' need one value per initial value");
    word(rec, Word::First) = w + 1;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (skip_missing && ISNAN(v[k])) continue;
      place(v[k], nm[k], codes[k], types[k]);
      ++word(rec, Word::Params);
    }
    if (word(rec, Word::Scale) != 0) word(rec, Word::Scale) = w;
  }
  [[noreturn]] static void missing_start(const Reader& rd, int d, const std::vector<int>& rec,
                                         const std::string& name) {
    const auto cn = names_of(rd.section);
    const std::string comp = static_cast<std::size_t>(d) < cn.size() && !cn[static_cast<std::size_t>(d)].empty()
                                 ? "'" + cn[static_cast<std::size_t>(d)] + "'"
                                 : std::to_string(d);
    throw RInputError(text(
        "The initial value of variance parameter %s (%s component %s, %s structure) is missing "
        "(NA or NaN); without it the structure would lose the parameter and another model would "
        "be fitted: give every parameter of the structure a starting value",
        name.c_str(), rd.what.c_str(), comp.c_str(), structure_label(rec).c_str()));
  }
  int store(const std::vector<int>& rec, const std::string& name) {
    if (static_cast<std::size_t>(i) >= room) throw RInputError("Internal error: too many variance structures");
    std::copy(rec.begin(), rec.end(), s.struc.begin() + static_cast<std::ptrdiff_t>(_struc) * i);
    s.snames.push_back(name);
    return ++i;
  }
  void add_structure_number(const std::string& src, const std::string& trm, int snum) {
    const int r = matchAinv(known, src, trm);
    known_word(known.locainv.data(), r + 1, KnownWord::Type) += snum;
  }
  // A known matrix serves every row of its structure: an order below the
  // structure's would have the row server read past the matrix.
  void check_known_order(int r, int order, const std::string& term) const {
    for (std::size_t k = 0; k < inter.factor_names.size(); ++k)
      if (inter.factor_names[k] == term) order = std::max(order, inter.P_flevel[k]);
    const int n = known_word(known.locainv.data(), r + 1, KnownWord::Order);
    if (n < order)
      throw RInputError(text("Known matrix %s has order %d, smaller than the %d levels of term %s",
                             known.ainv_src[static_cast<std::size_t>(r)].c_str(), n, order,
                             term.c_str()));
  }
  // A negative word 9 links the structure to a known record (the runs of an
  // autoregressive structure, the blocks of a coordinate structure), which
  // the row server reads without a bound.
  void check_link(const std::vector<int>& rec, const std::string& what, int c) const {
    if (word(rec, Word::Link) < 0 && -static_cast<long long>(word(rec, Word::Link)) > known.nainv)
      throw RInputError(
          text("%s component %d: word 9 of its structure record (%d) links it to "
               "known record %lld; there are %d",
               what.c_str(), c, word(rec, Word::Link),
               -static_cast<long long>(word(rec, Word::Link)), known.nainv));
  }
  void link_known_factor(const std::string& factor, int record) {
    int f = -1;
    for (std::size_t k = 0; k < inter.factor_names.size(); ++k)
      if (inter.factor_names[k] == factor) {
        f = static_cast<int>(k);
        break;
      }
    if (f < 0) throw RInputError("Internal error (varStruc): cannot match term in factor names");
    term_word(inter.P_inter, f + 1, TermWord::Fourth) = record;
  }
};

}  // namespace

std::vector<int> sectionSize(SEXP Rparam) {
  std::vector<int> out;
  need_list(Rparam, "Rparam");
  for (R_xlen_t s = 0; s < Rf_xlength(Rparam); ++s) {
    const std::string w = "Rparam section " + std::to_string(s + 1);
    SEXP var = section_elem(need_list(VECTOR_ELT(Rparam, s), w), -1, w);
    out.push_back(first_int(need_elem(var, "size", w.c_str()), w + " element 'size'"));
  }
  return out;
}

int is_simple(SEXP section, const std::string& w) {
  SEXP var = section_elem(section, -1, w);
  if (model_of(var) == "str") return 2;
  const int nc = n_components(section);
  if (nc <= 0) return 0;
  long long sum = 0;
  int cls1 = 0;
  for (int c = 1; c <= nc; ++c) {
    Reader rd{section, w};
    const int cls = word(rd.struc_vec(c), Word::Class);
    if (c == 1) cls1 = cls;
    sum += std::llabs(cls);
  }
  if (sum == 0) return 0;
  if (nc == 1 && model_of(var) != "id") return cls1 < 0 ? 1 : 2;
  return 2;
}

int matchAinv(const FIXED& known, const std::string& source, const std::string& term) {
  for (int r = 0; r < known.nainv && static_cast<std::size_t>(r) < known.ainv_src.size(); ++r)
    if (known.ainv_src[static_cast<std::size_t>(r)] == source &&
        known.ainv_trm[static_cast<std::size_t>(r)] == term)
      return r;
  std::string given;
  for (int r = 0; r < known.nainv && static_cast<std::size_t>(r) < known.ainv_src.size(); ++r)
    if (!known.ainv_src[static_cast<std::size_t>(r)].empty())
      given += (given.empty() ? "" : ", ") + known.ainv_src[static_cast<std::size_t>(r)] + " for " +
               known.ainv_trm[static_cast<std::size_t>(r)];
  throw RInputError(text("Known matrix %s of term %s is not among the known matrices of the fit (ginverse "
                         "elements 'obj' and 'info' give %s): 'obj' must hold a matrix named %s and 'info' "
                         "an element named %s (cannot match source %s or term %s in locainv)",
                         source.c_str(), term.c_str(), given.empty() ? "none" : given.c_str(), source.c_str(),
                         term.c_str(), source.c_str(), term.c_str()));
}

namespace {

// Every section of Gparam and Rparam a list of lists with a model the
// reader knows.
void check_sections(SEXP Rparam, SEXP Gparam) {
  need_list(Rparam, "Rparam");
  need_list(Gparam, "Gparam");
  for (SEXP list : {Gparam, Rparam}) {
    const bool g = list == Gparam;
    const auto names = names_of(list);
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
      const std::string what = g && static_cast<std::size_t>(k) < names.size() && !names[static_cast<std::size_t>(k)].empty()
                                   ? "Gparam element " + names[static_cast<std::size_t>(k)]
                                   : std::string(g ? "Gparam element " : "Rparam section ") + std::to_string(k + 1);
      SEXP sec = need_list(VECTOR_ELT(list, k), what);
      for (R_xlen_t e = 0; e < Rf_xlength(sec); ++e) {
        need_list(VECTOR_ELT(sec, e), what + " element " + std::to_string(e + 1));
        check_model(sec, e, what);
      }
    }
  }
}

// The parameter and structure tables at their largest: one parameter per
// initial value (and one per section), one structure per component.
// Returns the structures' room.
std::size_t size_tables(VSTRUCT& s, const MODEL& inter, SEXP Rparam, SEXP Gparam) {
  const int nfactp = inter.nfactp;
  s.nfrstg = nfactp + 1;
  s.lstruc = _struc;
  s.tyfact.assign(static_cast<std::size_t>(nfactp), 0);

  long long L = nfactp;
  std::size_t room = 0;
  for (SEXP list : {Gparam, Rparam})
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
      SEXP sec = need_list(VECTOR_ELT(list, k), "variance section");
      room += static_cast<std::size_t>(Rf_xlength(sec));
      for (R_xlen_t e = 0; e < Rf_xlength(sec); ++e) {
        SEXP in = elem(VECTOR_ELT(sec, e), "initial");
        if (in != R_NilValue) L += Rf_xlength(in);
      }
    }
  // A section whose 'variance' gives no initial value takes the first value
  // of a component for it: one place more per section.
  L += Rf_xlength(Gparam) + Rf_xlength(Rparam);
  if (L > 2147483647LL) throw RInputError("Too many variance parameters");
  s.gammas.assign(static_cast<std::size_t>(L), 0.0);
  s.gmcstr.assign(static_cast<std::size_t>(L), 0);
  s.tgamma.assign(static_cast<std::size_t>(L), 0);
  s.gnames.assign(static_cast<std::size_t>(L), "<NA>");
  s.struc.assign(static_cast<std::size_t>(_struc) * room, 0);
  s.snames.clear();
  return room;
}

// The structures of random term `name` (a grouped term, a term of one known
// matrix, or a term of structured components): stored, with their
// parameters placed.  Returns the number of structures (the term's
// dimensions).
int structured_term(Builder& b, const Reader& rd, SEXP sec, const std::string& name, int simple) {
  const auto el_names = names_of(sec);
  auto el_name = [&](int d) {
    return static_cast<std::size_t>(d) < el_names.size() ? el_names[static_cast<std::size_t>(d)] : std::string();
  };
  int d = 0;
  if (simple == 1) {
    std::vector<int> rec = rd.struc_vec(1);
    b.check_link(rec, rd.what, 1);
    std::vector<double> v;
    std::vector<std::string> nm;
    rd.init_vals(-1, v, nm);
    word(rec, Word::First) = b.w + 1;
    word(rec, Word::Params) = 1;
    b.place(v[0], nm[0], rd.gcncode(-1)[0], rd.gamma_type(-1)[0]);
    if (word(rec, Word::Class) != Class::Own && word(rec, Word::Class) != -code(Class::Own))
      throw RInputError("Internal error: known 1-D\n");
    const int r = matchAinv(b.known, rd.namStruc3(1), el_name(1));
    b.check_known_order(r, word(rec, Word::Order), el_name(1));
    word(rec, Word::Class) = -(r + 1);
    b.link_known_factor(el_name(1), r + 1);
    b.store(rec, name + "!" + el_name(1));
    d = 1;
  } else {
    const int first = model_of(section_elem(sec, -1, rd.what)) == "idv" ? 0 : 1;
    const int w0 = b.w;
    b.lost.clear();
    int cls1 = 0, needs = 0;  // class of the first structure; first one with parameters
    for (int c = first; c <= n_components(sec); ++c) {
      std::vector<int> rec = rd.struc_vec(c);
      if (c == first) cls1 = word(rec, Word::Class);
      if (needs == 0 && word(rec, Word::Class) > 0) needs = c;
      b.check_link(rec, rd.what, c);
      b.place_component(rd, c, rec, false);
      const int snum = b.i + 1;
      const std::string cname = el_name(c);
      if (word(rec, Word::Class) == Class::Spatial) {
        b.add_structure_number(cname, cname, snum);
      } else if (word(rec, Word::Class) == -code(Class::Own)) {
        const int r = matchAinv(b.known, rd.namStruc3(c), cname);
        b.check_known_order(r, word(rec, Word::Order), cname);
        word(rec, Word::Class) = -(r + 1);
        b.link_known_factor(cname, r + 1);
      } else if (word(rec, Word::Class) == Class::Own) {
        b.add_structure_number(rd.namStruc3(c), cname, snum);
      }
      b.store(rec, name + "!" + cname);
      ++d;
    }
    // The scores of a term of one structure (other than a scaled
    // identity) or of two need a parameter of the term to score.
    if (b.w == w0 && (d == 2 || (d == 1 && cls1 != 0)))
      throw RInputError(
          needs > 0
              ? text("%s: all initial values of its structures are missing; component %d (%s) "
                     "needs starting values",
                     rd.what.c_str(), needs, model_of(section_elem(sec, needs, rd.what)).c_str())
              : text("%s: all initial values of its structures are missing; the term needs a "
                     "starting value for its variance",
                     rd.what.c_str()));
    if (!b.lost.empty()) Builder::missing_start(rd, b.lost_d, b.lost_rec, b.lost);
  }
  return d;
}

// A random term without a structured component: a scaled identity, whose
// variance is placed.
void scaled_identity_term(Builder& b, const Reader& rd, SEXP sec) {
  if (b.w + b.inter.nfactp > kTyfactStructured - 1) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "A simple component has address > %d in gammas\n",
                  kTyfactStructured);
    throw RInputError(buf);
  }
  // A scaled identity takes the constraint of its variance only under
  // the model "idv" (of the variance or of a component): under any other
  // name its 'con' would be dropped.
  bool idv = model_of(section_elem(sec, -1, rd.what)) == "idv";
  for (int c = 1; c <= n_components(sec) && !idv; ++c)
    idv = model_of(section_elem(sec, c, rd.what)) == "idv";
  if (!idv)
    throw RInputError(text("%s: a term without a structured component is a scaled identity: the "
                           "model of its 'variance' must be \"idv\"; it is \"%s\"",
                           rd.what.c_str(), model_of(section_elem(sec, -1, rd.what)).c_str()));
  std::vector<double> v;
  std::vector<std::string> nm;
  rd.init_vals(-1, v, nm);
  b.place(v[0], nm[0], rd.gcncode(-1)[0], rd.gamma_type(-1)[0]);
}

// The random terms in the order of neword: each term's structures and
// parameters, and its code in tyfact.
void random_terms(Builder& b, SEXP Gparam) {
  VSTRUCT& s = b.s;
  const MODEL& inter = b.inter;
  const int nfactp = inter.nfactp;
  const auto gnames_list = names_of(Gparam);
  for (int k = 0; k < nfactp; ++k) {
    const int term = inter.P_neword[k];
    const auto fi = static_cast<std::size_t>(term - 1);
    const std::string& kind = inter.neword_names[static_cast<std::size_t>(k)];
    if (term_word(inter.P_inter, term, TermWord::Code) == TermCode::AddedCoding ||
        (kind != "random" && kind != "random.d") || inter.P_submds[k] == 1)
      continue;
    std::string name = inter.factor_names[fi];
    const std::string group = fi < inter.str_group.size() ? inter.str_group[fi] : "";
    const bool grouped = !group.empty();
    if (grouped) name = group;
    SEXP sec = elem(Gparam, name.c_str());
    if (sec == R_NilValue)
      throw RInputError(text("Gparam has no element named %s: every random term needs its variance model "
                             "in Gparam under its own name (%s not in G.param)",
                             name.c_str(), name.c_str()));
    need_list(sec, "Gparam element " + name);
    const Reader rd{sec, "Gparam element " + name};
    const int simple = is_simple(sec, rd.what);
    if (grouped || simple == 1 || simple == 2) {
      const int d = structured_term(b, rd, sec, name, simple);
      s.tyfact[static_cast<std::size_t>(k)] = b.t + 1 + _tyfact * d;
      b.t += d;
      if (grouped)
        while (k + 1 < nfactp) {
          const auto fn = static_cast<std::size_t>(inter.P_neword[k + 1] - 1);
          if (fn >= inter.str_group.size() || inter.str_group[fn] != group) break;
          ++k;
          s.tyfact[static_cast<std::size_t>(k)] = kTyfactGroupMember;
        }
    } else {
      scaled_identity_term(b, rd, sec);
      s.tyfact[static_cast<std::size_t>(k)] = b.w;
    }
  }
}

// The parameterization of the residual, in the trace.
void parameterization_notice(const OPTIONS& control, SEXP Rparam) {
  const R_xlen_t nsect = Rf_xlength(Rparam);
  if (control.trace != 0 && nsect >= 1) {
    if (nsect == 1) {
      SEXP sec0 = need_list(VECTOR_ELT(Rparam, 0), "Rparam section 1");
      const int con = Reader{sec0, "Rparam section 1"}.gcncode(-2)[0];
      if (con == Con::Positive)
        notice("Model fitted using the gamma parameterization.\n");
      else if (con == Con::Fixed)
        notice("Model fitted using the sigma parameterization.\n");
      else
        r_warning("Internal error: Parameterization indeterminant.\n");
    } else {
      notice("Multi-section model using the sigma parameterization.\n");
    }
  }
}

// A residual component of class 0 (an identity) in a weighted model takes
// the record weights: those of record 1 (one section, or a multinomial
// model), else its section's slice of them.
void weighted_identity(std::vector<int>& rec, const Builder& b, SEXP sec, const std::string& what,
                       const std::string& sname, int ncomp, R_xlen_t nsect) {
  const FIXED& known = b.known;
  const MODEL& inter = b.inter;
  if (word(rec, Word::Class) == Class::Identity) {
    if (ncomp == 1 && known.locwts > 0) {
      if (nsect == 1 || inter.distbn == 9)
        word(rec, Word::Class) = -1;
      else {
        // Per-section weights are kept only for the sections of a plain
        // scaled identity when the first section has one component
        // (the known matrices of the fit).
        bool kept = false;
        for (int r = 0; r < known.nainv && static_cast<std::size_t>(r) < known.ainv_src.size(); ++r)
          kept = kept || (known.ainv_src[static_cast<std::size_t>(r)] == "weights" &&
                          known.ainv_trm[static_cast<std::size_t>(r)] == sname);
        if (!kept) {
          const bool own = model_of(section_elem(sec, -1, what)) == "str";
          throw RInputError(text(
              "%s (%s): record weights in a model of several residual sections are available "
              "only for sections of a scaled identity (variance model 'idv' with an identity "
              "component) after a first section of one component; %s is not available",
              what.c_str(), sname.c_str(),
              own ? "an identity with a variance of its own (variance model 'str') in a "
                    "weighted section of several"
                  : "a weighted identity section after a first section of several components"));
        }
        word(rec, Word::Class) = -(matchAinv(known, "weights", sname) + 1);
      }
    } else if (known.locwts <= 0 && inter.distbn == 9) {
      word(rec, Word::Class) = -1;
    }
  }
}

// Residual section j (0-based) of nsect: its variance (first, or after
// its components for a single simple section) and its components, each
// checked against the section's size.
void residual_section(Builder& b, SEXP Rparam, R_xlen_t j, R_xlen_t nsect,
                      const std::vector<std::string>& sec_names) {
  VSTRUCT& s = b.s;
  const std::string what = "Rparam section " + std::to_string(j + 1);
  SEXP sec = need_list(VECTOR_ELT(Rparam, j), what);
  const std::string sname = static_cast<std::size_t>(j) < sec_names.size() ? sec_names[static_cast<std::size_t>(j)] : "";
  const Reader rd{sec, what};
  const bool simple = nsect == 1 && is_simple(sec, what) == 0;
  int* ns = &s.nrsect[static_cast<std::size_t>(_nrsect) * j];
  auto section_variance = [&] {
    section_word(ns, SectionWord::Rows) = first_int(
        need_elem(section_elem(sec, -1, what), "size", what.c_str()), what + " element 'size'");
    std::vector<double> v;
    std::vector<std::string> nm;
    // A missing start of the section's variance is refused: taking a
    // component's start for it (as for a section that gives none) would
    // start the variance from a correlation or the like.
    SEXP vin = need_elem(section_elem(sec, -1, what), "initial", what.c_str());
    const auto given = real_values(vin, what + " element 'initial'");
    if (!given.empty() && ISNAN(given[0])) {
      const auto vn = names_of(vin);
      const std::string pn = !vn.empty() && !vn[0].empty() ? vn[0] : sname;
      throw RInputError(text("The initial value of variance parameter %s (%s%s%s, the variance "
                             "of the residual section) is missing (NA or NaN); give the residual "
                             "variance a positive starting value",
                             pn.c_str(), what.c_str(), sname.empty() ? "" : " ",
                             sname.empty() ? "" : ("'" + sname + "'").c_str()));
    }
    // A variance held fixed is held at its own value: without one it would
    // be held at a component's start, a model nobody asked for.
    const std::vector<int> con = rd.gcncode(-2);
    if (given.empty() && !con.empty() && con[0] == Con::Fixed)
      throw RInputError(text("The residual section %s%s%s holds its variance fixed (con \"F\") "
                             "but gives it no value: %s element 'initial' of its variance is "
                             "empty; give the value to hold it at",
                             what.c_str(), sname.empty() ? "" : " ",
                             sname.empty() ? "" : ("'" + sname + "'").c_str(), what.c_str()));
    rd.init_vals(-2, v, nm);
    // Without a start of its own the variance starts from the first
    // value of a component, which that component places as well: the
    // variance is named after the section so that no name is used twice.
    if (given.empty()) nm[0] = sname.empty() ? "variance" : sname;
    b.place(v[0], nm[0], con[0], rd.gamma_type(-2)[0]);
    section_word(ns, SectionWord::ScaleParam) = b.w;
    section_word(ns, SectionWord::FirstStruc) = b.t + 1;
    b.t += s.nspat;
  };
  if (!simple) section_variance();
  const auto el_names = names_of(sec);
  const int ncomp = n_components(sec);
  const int size = first_int(need_elem(section_elem(sec, -1, what), "size", what.c_str()),
                             what + " element 'size'");
  // The rows of a structured section are the Kronecker product of its
  // components: with two or more, their orders must multiply to its size.
  if (ncomp >= 2) {
    long long span = 1;
    std::string orders;
    for (int c = 1; c <= ncomp; ++c) {
      const int o = word(rd.struc_vec(c), Word::Order);
      if (o < 1) { span = -1; break; }
      span = std::min(span * o, 1LL << 40);
      orders += (c > 1 ? " x " : "") + std::to_string(o);
    }
    if (span >= 1 && span != size)
      throw RInputError(text("%s: the orders of its components (%s) do not multiply to the "
                             "section's %d units", what.c_str(), orders.c_str(), size));
  }
  for (int c = 1; c <= ncomp; ++c) {
    std::vector<int> rec = rd.struc_vec(c);
    // A component's order is a factor of the section's size: never more.
    if (word(rec, Word::Order) < 0 || word(rec, Word::Order) > std::max(size, 0) ||
        (word(rec, Word::Order) == 0 && size > 0))
      throw RInputError(
          text("%s component %d: its order %d does not fit the section's %d units; "
               "a component's order (word 1 of 'struc') is from 1 to %d",
               what.c_str(), c, word(rec, Word::Order), size, std::max(size, 1)));
    if (word(rec, Word::Nested) >= 0)
      b.check_link(rec, what, c);  // both negative: a nested residual
    b.place_component(rd, c, rec, true);
    const int snum = b.i + 1;
    const std::string cname = static_cast<std::size_t>(c) < el_names.size() ? el_names[static_cast<std::size_t>(c)] : "";
    if (word(rec, Word::Class) == Class::Spatial) {
      b.add_structure_number(cname + "|" + sname, cname, snum);
    } else if (word(rec, Word::Class) == -code(Class::Own)) {
      // A known matrix of the residual: its record, found by the matrix's
      // name and the component's, as for a random term.
      const int r = matchAinv(b.known, rd.namStruc3(c), cname);
      b.check_known_order(r, word(rec, Word::Order), cname);
      word(rec, Word::Class) = -(r + 1);
    } else if (word(rec, Word::Class) == Class::Own) {
      b.add_structure_number(rd.namStruc3(c), cname, snum);
    }
    if (word(rec, Word::Nested) < 0 && word(rec, Word::Link) < 0) {
      word(rec, Word::Nested) = 0;
      word(rec, Word::Link) = -snum;
    }
    weighted_identity(rec, b, sec, what, sname, ncomp, nsect);
    b.store(rec, sname + "!" + cname);
  }
  if (simple) section_variance();
}

// The residual sections of Rparam.
void residual_sections(Builder& b, SEXP Rparam) {
  VSTRUCT& s = b.s;
  const R_xlen_t nsect = Rf_xlength(Rparam);
  s.nsect = static_cast<int>(nsect);
  // The GLM step gives every record its iterative weight through the
  // residual of one section; an ordinal model is refused later with its own
  // text.
  const MODEL& inter = b.inter;
  if (nsect >= 2 && inter.distbn * inter.link > 1 && inter.distbn != 9)
    throw RInputError(text("Generalized models with several residual sections are not fitted by "
                           "this version (Rparam has %d sections; family code %d).\n",
                           static_cast<int>(nsect), inter.distbn));
  s.nspat = nsect > 0 ? n_components(need_list(VECTOR_ELT(Rparam, 0), "Rparam section 1")) : 0;
  s.nrsect.assign(static_cast<std::size_t>(_nrsect) * nsect, 0);
  const auto sec_names = names_of(Rparam);
  for (R_xlen_t j = 0; j < nsect; ++j) residual_section(b, Rparam, j, nsect, sec_names);
}

// The tables cut to the parameters and structures placed.
void finish_tables(VSTRUCT& s, const Builder& b) {
  s.ngamma = b.w;
  s.nstruc = b.i;
  const auto ng = static_cast<std::size_t>(b.w);
  s.gammas.resize(ng);
  s.gnames.resize(ng);
  s.gmcstr.resize(ng);
  s.tgamma.resize(ng);
  s.struc.resize(static_cast<std::size_t>(_struc) * b.i);
  s.strucm.assign(static_cast<std::size_t>(_strucm) * b.i, 0);
  s.rgmstr = s.gmcstr;
}

}  // namespace

// Reads: the sections of Gparam (random terms, in neword order) and Rparam
// (residual sections), the model's terms, the known matrices and record
// weights.  Writes: the parameters (gammas, names, constraint and type
// codes), the structure records and the term codes (tyfact) of `s`, the
// section table nrsect, and links the known matrices to their structures.
// Faults: an R error naming the section and element that is wrong.
void varStruc(VSTRUCT& s, FIXED& known, MODEL& inter, OPTIONS& control, SEXP& Rparam,
              SEXP& Gparam) {
  check_sections(Rparam, Gparam);
  const std::size_t room = size_tables(s, inter, Rparam, Gparam);
  Builder b{s, known, inter, inter.nfactp, 0, 0, room};
  random_terms(b, Gparam);
  parameterization_notice(control, Rparam);
  residual_sections(b, Rparam);
  finish_tables(s, b);
}

void checkTermOrders(const VSTRUCT& s, const MODEL& inter) {
  const auto nf = std::min(s.tyfact.size(), static_cast<std::size_t>(std::max(inter.nfactp, 0)));
  for (std::size_t k = 0; k < nf; ++k) {
    const int code = s.tyfact[k];
    if (code < _tyfact) continue;
    const int d = code / _tyfact, first = code % _tyfact;
    if (first < 1 || first - 1 + d > s.nstruc) continue;
    long long span = 1;
    std::string orders;
    for (int c = 0; c < d; ++c) {
      const int o = word(s.struc.data(), _struc, first + c, Word::Order);
      span = o < 1 ? 0 : std::min(span * o, 1LL << 40);
      orders += (c > 0 ? " x " : "") + std::to_string(o);
    }
    // The term's levels, with those of the later members of its group.
    long long levels = inter.P_flevel[inter.P_neword[k] - 1];
    for (std::size_t g = k + 1; g < nf && s.tyfact[g] == kTyfactGroupMember; ++g)
      levels += inter.P_flevel[inter.P_neword[g] - 1];
    if (span == levels) continue;
    const std::string& sname = s.snames[static_cast<std::size_t>(first - 1)];
    throw RInputError(text("Gparam element %s: the orders of its components (%s) do not multiply "
                           "to the term's %lld levels",
                           sname.substr(0, sname.find('!')).c_str(), orders.c_str(), levels));
  }
}

// With one trait and one residual section whose variance is not fixed, the
// engine profiles the residual scale out of the likelihood and holds that
// parameter at its start: multiplying every variance, ratio and covariance
// by one factor changes nothing but the scale.  The engine's boundary and
// singularity tests, however, compare parameters and pivots with absolute
// tolerances made for a scale near 1, so a start far from 1 could end at a
// wrong point or find the design singular.  The starts are therefore divided
// by the scale's start.  Structures whose parameters do not scale linearly
// (loadings, Cholesky-type elements, user-defined structures) and
// parameters tied by constraints are left as given.  The update then moves a positive variance or ratio by at most a
// factor of about 16 per iteration and takes one below 1e-6 for a boundary
// value, so a positive start far from the scale is moved to within four
// orders of magnitude of it, with a warning.  A residual variance held
// fixed (the scale of a generalized model) divides nothing, but a positive
// start far from it is moved in the same way: left there it would be held
// at zero from the second iteration.
namespace {
// The start of the residual variance that scaleStart divided the starts by
// (0 when it divided nothing); one per module, set by every fit's setup.
double divided_by = 0.0;
}  // namespace

double profiled_scale_start() { return divided_by; }

void scaleStart(VSTRUCT& s, const MODEL& inter) {
  divided_by = 0.0;
  if (inter.ntrt != 1 || s.nsect != 1 || s.nrsect.size() < _nrsect) return;
  const int p0 = section_word(s.nrsect.data(), 1, SectionWord::ScaleParam);
  if (p0 < s.nfrstg || p0 > s.ngamma) return;
  const auto u0 = static_cast<std::size_t>(p0 - 1);
  const double c = s.gammas[u0];
  if (!(c > 0.0) || !std::isfinite(c)) return;
  // A residual variance held fixed (the scale of a generalized model) is no
  // profiled scale: the starts keep their values, and only those too far
  // from it are moved.
  const bool fixed = s.gmcstr[u0] == Con::Fixed;
  for (int g : s.gequal)
    if (g != 0) return;  // parameters tied to others keep the values the constraints gave
  for (int k = 0; k < s.nstruc; ++k) {
    const int cls = word(s.struc.data(), _struc, k + 1, Word::Class);
    if (cls == Class::Own || cls == Storage::OwnMatrix) return;
  }
  // The loadings of a factor-analytic covariance scale with the square root
  // of the variances.  Those of a correlation form and parameters that may
  // change sign do not scale: with them nothing is divided, and the starts
  // are measured against the scale's start.  The specific variances of an
  // extended factor-analytic structure keep their starts: one nearly 0 asks
  // for a variance held at zero.
  bool unscaled = false;
  std::vector<char> zero_means_held(static_cast<std::size_t>(s.ngamma), 0);
  // The loadings of a correlation form are correlations, whatever the scale.
  std::vector<char> correlation_loading(static_cast<std::size_t>(s.ngamma), 0);
  for (int k = 0; k < s.nstruc; ++k) {
    const int* r = &s.struc[static_cast<std::size_t>(_struc) * k];
    if (word(r, Word::Class) == Class::FactorAnalytic) {
      unscaled = true;
      const int p0 = word(r, Word::First);
      for (int i = p0; i >= 1 && i < p0 + word(r, Word::Params) && i <= s.ngamma; ++i)
        correlation_loading[static_cast<std::size_t>(i - 1)] = 1;
    }
    if (word(r, Word::Class) != Class::Xfa) continue;
    // The evaluation holds at zero a specific variance below 1e-6 of the
    // largest (or of 1).
    const int first = word(r, Word::First),
              last = std::min(first + word(r, Word::Order) - word(r, Word::Factors) - 1, s.ngamma);
    double m = 1.0;
    for (int i = first; i >= 1 && i <= last; ++i) m = std::max(m, std::fabs(s.gammas[static_cast<std::size_t>(i - 1)]));
    for (int i = first; i >= 1 && i <= last; ++i)
      if (std::fabs(s.gammas[static_cast<std::size_t>(i - 1)]) < 1e-6 * m) zero_means_held[static_cast<std::size_t>(i - 1)] = 1;
  }
  for (int i = s.nfrstg; i <= s.ngamma; ++i)
    if (s.tgamma[static_cast<std::size_t>(i - 1)] == Type::Signed) unscaled = true;
  const bool divide = !fixed && !unscaled;
  if (divide) {
    for (int i = s.nfrstg; i <= s.ngamma; ++i) {
      const auto u = static_cast<std::size_t>(i - 1);
      const int t = s.tgamma[u];
      if ((t == Type::Variance || t == Type::Ratio || t == Type::Covariance) &&
          !ISNAN(s.gammas[u]) && c != 1.0)
        s.gammas[u] /= c;
      if (t == Type::Loading && !ISNAN(s.gammas[u]) && c != 1.0) s.gammas[u] /= std::sqrt(c);
    }
    s.gammas[u0] = 1.0;
    divided_by = c;
  }
  // The scale of a generalized model, held fixed, multiplies its working
  // weights: far from 1 it leaves no information in them.
  if (fixed && inter.distbn * inter.link > 1 && (c < 1e-4 || c > 1e4))
    throw RInputError(text("The initial value of variance parameter %s is %g (the variance of the "
                           "residual section of a generalized model, held fixed): it scales the "
                           "working weights and lies between 1e-4 and 1e4 (1 for the family's own "
                           "variance); change its start",
                           s.gnames[u0].c_str(), c));
  constexpr double lo = 1e-4, hi = 1e4;
  for (int i = s.nfrstg; i <= s.ngamma; ++i) {
    const auto u = static_cast<std::size_t>(i - 1);
    if (u == u0) continue;
    // With a fixed scale a variance is measured against it, a ratio as it
    // is; undivided starts against the scale's start.
    const double unit =
        divide ? 1.0 : fixed && s.tgamma[u] != Type::Variance && s.tgamma[u] != Type::Loading ? 1.0 : c;
    // A loading whose square is that far from the scale makes the matrix of
    // the first pass meaningless.
    if (s.tgamma[u] == Type::Loading && !correlation_loading[u] &&
        std::fabs(s.gammas[u]) > 100 * std::sqrt(unit))
      throw RInputError(text("The initial value of variance parameter %s is %g (a factor loading): "
                             "its square is more than %g times the residual variance, too far from "
                             "it for the fit to move from; change its start",
                             s.gnames[u].c_str(), s.gammas[u], hi));
    const double g = s.gammas[u] / unit;
    if ((s.tgamma[u] != Type::Variance && s.tgamma[u] != Type::Ratio) ||
        s.gmcstr[u] != Con::Positive || !(g > 0.0) || (g >= lo && g <= hi) || zero_means_held[u])
      continue;
    s.gammas[u] = (g < lo ? lo : hi) * unit;
    r_warning(text("The starting value of variance parameter %s is %g times the residual variance, "
                   "too far from it for the fit to move from; it starts from %g times instead",
                   s.gnames[u].c_str(), g, g < lo ? lo : hi));
  }
}

}  // namespace tamzel_r

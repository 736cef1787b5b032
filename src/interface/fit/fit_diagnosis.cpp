// What the fit driver adds to the messages that end a fit: the variance
// parameters whose rows of the AI matrix are singular, by name, the likely
// cause in the data (a random term whose records fall on one level, a trait
// without a response, a constant response, record weights spread over many
// orders of magnitude), and for the passes that failed (the exceptions) what
// failed and which parameter moved most into it.
#include "fit/fit_diagnosis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "boundary/fault_messages.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

constexpr std::size_t kStruc = kStrucWords;  // words of a structure record

// Word w of the record that starts at r in the structure table, 0 beyond it.
int struc_word(const VSTRUCT& struc, std::size_t r, Word w) {
  const std::size_t at = r + static_cast<std::size_t>(word_number(w)) - 1;
  return at < struc.struc.size() ? struc.struc[at] : 0;
}

// Positions (1-based) of the parameters of structure k (0-based): first and count.
void structure_parameters(const VSTRUCT& struc, int k, int& first, int& count) {
  const std::size_t r = kStruc * static_cast<std::size_t>(k);
  first = struc_word(struc, r, Word::First);
  count = struc_word(struc, r, Word::Params);
}

// The structure (0-based) whose parameters hold position p, or -1.
int structure_of(const VSTRUCT& struc, int p) {
  for (int k = 0; k < struc.nstruc; ++k) {
    int first = 0, count = 0;
    structure_parameters(struc, k, first, count);
    if (first >= 1 && p >= first && p < first + count) return k;
  }
  return -1;
}

// The model terms (positions in the equation order, 0-based) whose variance
// model holds parameter p.
std::vector<int> terms_of(const FitReading& r, int p) {
  const VSTRUCT& struc = r.struc;
  std::vector<int> out;
  const int k = structure_of(struc, p);
  for (int j = 0; j < r.inter.nfactp && static_cast<std::size_t>(j) < struc.tyfact.size(); ++j) {
    const int ty = struc.tyfact[static_cast<std::size_t>(j)];
    if (ty >= 1 && ty < 10000 && ty == p) out.push_back(j);
    if (ty >= 10000 && k >= 0) {
      const int d = ty / 10000, first = ty % 10000;
      if (k + 1 >= first && k + 1 < first + d) out.push_back(j);
    }
  }
  return out;
}

// The parameter p (1-based) as the user knows it: its name, with its
// structure where the name alone does not say which one.
std::string label(const VSTRUCT& struc, int p) {
  const std::string name = p >= 1 && static_cast<std::size_t>(p) <= struc.gnames.size()
                               ? struc.gnames[static_cast<std::size_t>(p - 1)]
                               : std::to_string(p);
  int same = 0;
  for (const std::string& g : struc.gnames) same += g == name ? 1 : 0;
  const int k = structure_of(struc, p);
  if (same > 1 && k >= 0 && static_cast<std::size_t>(k) < struc.snames.size())
    return "'" + name + "' of " + struc.snames[static_cast<std::size_t>(k)];
  return "'" + name + "'";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

// Values of data column `col` (1-based) of the model frame, NA and the
// missing-value code left out.
std::vector<double> column_values(const DATA& rdata, int col) {
  std::vector<double> v;
  if (rdata.D == nullptr || col < 1 || col > rdata.ncol()) return v;
  SEXP c = VECTOR_ELT(rdata.D, col - 1);
  const R_xlen_t n = Rf_xlength(c);
  for (R_xlen_t i = 0; i < n; ++i) {
    double x = NA_REAL;
    if (TYPEOF(c) == REALSXP) x = REAL(c)[i];
    else if (TYPEOF(c) == INTSXP && INTEGER(c)[i] != NA_INTEGER) x = INTEGER(c)[i];
    if (!ISNAN(x) && x != rdata.dpmv) v.push_back(x);
  }
  return v;
}

// The data column (1-based) of response name `name`, 0 when there is none.
int column_of(const DATA& rdata, const std::string& name) {
  for (std::size_t j = 0; j < rdata.variates.size(); ++j)
    if (rdata.variates[j] == name) return static_cast<int>(j) + 1;
  return 0;
}

// Causes in the responses and the record weights.
void data_causes(const FitReading& r, std::vector<std::string>& causes) {
  const DATA& rdata = r.rdata;
  for (const std::string& name : rdata.lhs) {
    const int col = column_of(rdata, name);
    if (col == 0) continue;
    const std::vector<double> v = column_values(rdata, col);
    if (v.empty()) {
      causes.push_back("the response " + name + " is missing in every record");
    } else if (v.size() >= 2 && *std::min_element(v.begin(), v.end()) == *std::max_element(v.begin(), v.end())) {
      causes.push_back(text("the response %s is constant (%g in every record with a value): it has no "
                            "variation to fit",
                            name.c_str(), v[0]));
    }
  }
  const int wc = rdata.weights();
  if (wc >= 1) {
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (double w : column_values(rdata, wc))
      if (w > 0.0) lo = std::min(lo, w), hi = std::max(hi, w);
    const std::string wname = static_cast<std::size_t>(wc) <= rdata.variates.size()
                                  ? rdata.variates[static_cast<std::size_t>(wc - 1)]
                                  : std::to_string(wc);
    const std::string range = lo == hi ? text("are all %g", lo) : text("range from %g to %g", lo, hi);
    if (hi > 0.0 && (hi / lo > 1e12 || hi > 1e100 || lo < 1e-100))
      causes.push_back(text("the record weights (column %s) %s: weights this far from 1, or from each other, "
                            "leave the equations without the precision to separate the variances; rescale "
                            "them",
                            wname.c_str(), range.c_str()));
  }
}

// How the records of term j (in equation order) fall on its equations:
// the equations used and the records on each.
struct TermUse {
  long long equations = 0, used = 0, records = 0;
  bool one_per_level = false;
  std::vector<int> count;  // records on each equation
};

TermUse term_use(const FitReading& r, int j) {
  TermUse u;
  const MODEL& inter = r.inter;
  long long e0 = 1;
  for (int i = 0; i < j && static_cast<std::size_t>(i) < inter.rlevel.size(); ++i) e0 += inter.rlevel[static_cast<std::size_t>(i)];
  const long long L = static_cast<std::size_t>(j) < inter.rlevel.size() ? inter.rlevel[static_cast<std::size_t>(j)] : 0;
  u.equations = L;
  if (L < 1 || L > 100000000 || r.views.keyd == nullptr || r.views.kyxz == nullptr ||
      r.views.yxz == nullptr)
    return u;
  std::vector<int> count(static_cast<std::size_t>(L), 0);
  const EngineViews& v = r.views;
  for (int row = 0; row < v.nrow; ++row) {
    const int64_t off = v.keyd[row];
    if (off < 0 || off >= v.lyxz || v.yxz[off] == r.tmp.dpmv) continue;
    ++u.records;
    for (int64_t k = off + 1; k < v.lyxz && v.kyxz[k] > v.kyxz[k - 1]; ++k) {
      const long long e = v.kyxz[k] - e0;
      if (e >= 1 && e <= L && v.yxz[k] != 0.0) ++count[static_cast<std::size_t>(e - 1)];
    }
  }
  bool single = true;
  for (int c : count) {
    if (c > 0) ++u.used;
    if (c > 1) single = false;
  }
  u.one_per_level = single && u.used >= 2 && u.used == u.records;
  u.count = std::move(count);
  return u;
}

// Causes in the random terms: those of the singular parameters first, then
// the others (a term with one record per level makes the residual variance
// singular).
void term_causes(const FitReading& r, const std::vector<int>& params,
                 std::vector<std::string>& causes, std::vector<std::string>& row_causes) {
  std::vector<int> order, seen;
  for (int p : params)
    for (int j : terms_of(r, p)) order.push_back(j);
  for (int j = 0; j < r.inter.nfactp && static_cast<std::size_t>(j) < r.struc.tyfact.size(); ++j)
    if (r.struc.tyfact[static_cast<std::size_t>(j)] >= 1) order.push_back(j);
  for (int j : order) {
    if (std::find(seen.begin(), seen.end(), j) != seen.end()) continue;
    seen.push_back(j);
    const int t = r.inter.P_neword[j];
    const std::string name = t >= 1 && static_cast<std::size_t>(t) <= r.inter.factor_names.size()
                                 ? r.inter.factor_names[static_cast<std::size_t>(t - 1)]
                                 : std::to_string(t);
    const TermUse u = term_use(r, j);
    // A structured term's levels are the order of its last structure.
    long long levels = u.equations;
    const int ty = r.struc.tyfact[static_cast<std::size_t>(j)];
    if (ty >= kTyfactStructured) {
      const std::size_t last =
          kStruc * static_cast<std::size_t>(ty % kTyfactStructured + ty / kTyfactStructured - 2);
      const int order = struc_word(r.struc, last, Word::Order);
      if (order >= 1) levels = order;
    }
    const long long per_level = levels >= 1 ? u.equations / levels : 1;
    // A structured term whose first structure (unstructured or factor
    // analytic: a matrix over rows such as environments or traits, the
    // slowest index of the term's levels) has rows without any record:
    // the parameters of those rows cannot be estimated.
    if (ty >= kTyfactStructured && ty / kTyfactStructured >= 2 && u.equations >= 1) {
      const std::size_t r0 = kStruc * static_cast<std::size_t>(ty % kTyfactStructured - 1);
      const int cls = struc_word(r.struc, r0, Word::Class), n1 = struc_word(r.struc, r0, Word::Order);
      const int rows = cls == code(Class::Xfa) ? n1 - struc_word(r.struc, r0, Word::Factors) : n1;
      if ((cls == code(Class::Unstructured) || cls == code(Class::FactorAnalytic) ||
           cls == code(Class::FactorAnalytic2) || cls == code(Class::Xfa)) &&
          n1 >= 2 && rows >= 2 && u.equations % n1 == 0 &&
          u.count.size() == static_cast<std::size_t>(u.equations)) {
        const long long per_row = u.equations / n1;
        std::vector<long long> on_row(static_cast<std::size_t>(n1), 0);
        for (std::size_t e = 0; e < u.count.size(); ++e)
          on_row[static_cast<std::size_t>(static_cast<long long>(e) / per_row)] += u.count[e];
        int with = 0;
        for (int i = 0; i < rows; ++i) with += on_row[static_cast<std::size_t>(i)] > 0 ? 1 : 0;
        if (with < rows) {
          const std::size_t k0 = static_cast<std::size_t>(ty % kTyfactStructured - 1);
          const std::string sname = k0 < r.struc.snames.size() ? r.struc.snames[k0] : std::to_string(k0 + 1);
          row_causes.push_back(text("the records of the structured term %s lie at %s of the %d rows of its "
                                "structure %s (the levels of its first factor): the parameters of the "
                                "rows without records cannot be estimated",
                                name.c_str(), with == 0 ? "none" : with == 1 ? "only one" : std::to_string(with).c_str(),
                                rows, sname.c_str()));
          continue;
        }
      }
    }
    if (u.used <= std::max(per_level, 1LL))
      causes.push_back(text("the random term %s has records at %s of its %lld levels: its variance cannot "
                            "be told from the residual variance",
                            name.c_str(), u.used == 0 ? "none" : "only one", levels));
    else if (u.one_per_level && ty < 10000)  // a scaled identity (a known matrix may separate them)
      causes.push_back(text("the random term %s has one record at each of its %lld levels used: its "
                            "variance cannot be told from the residual variance",
                            name.c_str(), u.used));
  }
}

}  // namespace

std::vector<int> singular_parameters(const VSTRUCT& struc, int ngamma) {
  std::vector<int> out;
  for (int p = 1; p <= ngamma && static_cast<std::size_t>(p) <= struc.rgmstr.size(); ++p)
    if (struc.rgmstr[static_cast<std::size_t>(p - 1)] == Con::Singular) out.push_back(p);
  return out;
}

std::string parameter_label(const VSTRUCT& struc, int p) { return label(struc, p); }

std::string likely_causes(const FitReading& r, const std::vector<int>& params) {
  std::vector<std::string> causes, row_causes;
  term_causes(r, params, causes, row_causes);
  data_causes(r, causes);
  causes.insert(causes.end(), row_causes.begin(), row_causes.end());
  if (causes.empty()) return std::string();
  return "Likely cause: " + joined(causes) + ".";
}

std::string singularity_report(const FitReading& r) {
  const std::vector<int> params = singular_parameters(r.struc, r.ngamma);
  const std::string cause = likely_causes(r, params);
  // Parameters given the constraint 'S' are singular from the start, by
  // that letter and not by the data; the others are named as the data's.
  std::vector<std::string> by_letter, elements, names, starts;
  for (int p : params) {
    const auto q = static_cast<std::size_t>(p - 1);
    if (q < r.struc.gmcstr.size() && r.struc.gmcstr[q] == Con::Singular) {
      by_letter.push_back(label(r.struc, p));
      const std::string e = parameter_element(r.struc, r.inter, p);
      if (std::find(elements.begin(), elements.end(), e) == elements.end()) elements.push_back(e);
      continue;
    }
    names.push_back(label(r.struc, p));
    if (r.reml.P_prvgam != nullptr) {
      // With the residual variance profiled, variances and covariances are
      // carried as ratios to it (loadings to its square root), not as the
      // values given.
      const int t = q < r.struc.tgamma.size() ? r.struc.tgamma[q] : 0;
      const bool profiled = profiled_scale_start() > 0.0;
      const char* as = !profiled ? ""
                       : t == Type::Variance || t == Type::Ratio || t == Type::Covariance
                           ? " as a ratio to the residual variance"
                       : t == Type::Loading ? " as a ratio to the residual standard deviation"
                                            : "";
      starts.push_back(r.struc.gnames[q] + text(" = %.6g%s", r.reml.P_prvgam[p - 1], as));
    }
  }
  std::string out;
  if (!names.empty()) {
    const bool one = names.size() == 1;
    out = (one ? "The row of the variance parameter " : "The rows of the variance parameters ") + joined(names) +
          (one ? " in the AI matrix is singular" : " in the AI matrix are singular");
    // Nothing in the data explains it: the values of the pass (the
    // starts, or where the steps from them led) may lie where the
    // likelihood is flat in the parameter.
    if (cause.empty() && starts.size() == names.size())
      out += (r.nit <= 1 ? text(" at %s starting values", one ? "its" : "their")
                         : text(" at %s values of iteration %d", one ? "its" : "their", r.nit)) +
             text(" (%s): %s cannot be estimated from these data, or not from these values; start %s "
                  "nearer %s estimate",
                  joined(starts).c_str(), one ? "it" : "they", one ? "it" : "them", one ? "its" : "their");
    else
      out += one ? ": it cannot be estimated from these data" : ": they cannot be estimated from these data";
    out += ".";
  }
  if (!by_letter.empty()) {
    const bool one = by_letter.size() == 1;
    out += (out.empty() ? "" : "\n") + std::string(one ? "The variance parameter " : "The variance parameters ") +
           joined(by_letter) +
           (one ? " is given the constraint 'S', which marks it singular from the start"
                : " are given the constraint 'S', which marks them singular from the start") +
           ": a singular parameter ends the fit unless ai.sing is set; in the 'con' of " +
           (elements.size() == 1 ? elements[0] : "their elements (" + joined(elements) + ")") +
           " give 'F' to hold " + (one ? "it at its start" : "them at their starts") +
           ", or 'P' or 'U' to estimate " + (one ? "it." : "them.");
  }
  if (!cause.empty()) out += (out.empty() ? "" : "\n") + cause;
  return out;
}

std::string exception_note(const FitReading& r, const std::vector<double>& last_good,
                           double last_L) {
  const int ifault = r.ifault;
  std::string what;
  if (ifault > 0) {
    what = text("fault %d (%s)", ifault, fault_message(ifault));
    if (ifault > 1000 && ifault <= 2000 && ifault - 1000 <= r.struc.nstruc &&
        static_cast<std::size_t>(ifault - 1000) <= r.struc.snames.size())
      what += " in structure " + r.struc.snames[static_cast<std::size_t>(ifault - 1001)];
  } else if (ifault < 0) {
    std::vector<std::string> names;
    for (int p : singular_parameters(r.struc, r.ngamma)) names.push_back(label(r.struc, p));
    what = "singular rows of the AI matrix" + (names.empty() ? std::string() : " (" + joined(names) + ")");
  } else if (!std::isfinite(r.L)) {
    what = "the log-likelihood is not finite";
  } else if (last_good.empty()) {
    // No pass has counted yet: there is nothing it fell from.
    what = text("the log-likelihood at the starting values is %.6g", r.L);
  } else {
    what = text("the log-likelihood fell from %.6g to %.6g", last_L, r.L);
  }
  // The parameter that moved most since the last pass that counted.
  const double* g = r.reml.P_prvgam;
  int best = 0;
  double most = 0.0;
  for (int p = r.struc.nfrstg; p <= r.ngamma && g != nullptr; ++p) {
    const auto u = static_cast<std::size_t>(p - 1);
    if (u >= last_good.size()) break;
    const double a = last_good[u], b = g[u];
    const double den = std::fabs(a) + std::fabs(b);
    const double d = !std::isfinite(b) ? std::numeric_limits<double>::infinity() : den > 0 ? std::fabs(b - a) / den : 0.0;
    if (d > most) most = d, best = p;
  }
  if (best > 0)
    what += text(" after %s moved from %.6g to %.6g", label(r.struc, best).c_str(),
                 last_good[static_cast<std::size_t>(best - 1)], g[best - 1]);
  return text("iteration %d: ", r.nit) + what;
}

// When no pass from the starting values counted: the parameters held fixed
// (which the steps back cannot move), to check with the starts against the
// scale of the response; empty when there was a counted pass.
std::string no_pass_counted(const FitReading& r, const std::vector<double>& last_good) {
  if (!last_good.empty()) return "";
  std::vector<std::string> held;
  for (int p = r.struc.nfrstg; p <= r.ngamma; ++p) {
    const auto u = static_cast<std::size_t>(p - 1);
    if (p < 1 || u >= r.struc.gmcstr.size() || u >= r.struc.gammas.size()) break;
    if (r.struc.gmcstr[u] == Con::Fixed)
      held.push_back(text("%s = %.6g", label(r.struc, p).c_str(), r.struc.gammas[u]));
  }
  std::string t =
      "No pass from the starting values counted: check the starting values against the scale of "
      "the response";
  if (!held.empty()) t += ", and the values held fixed (con \"F\"), which no step changes: " + joined(held);
  return t;
}

}  // namespace tamzel_r

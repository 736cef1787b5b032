// The prediction tables after the fit: per predicted value its value,
// standard error, status and back-transformed value; per statement the
// average standard error of differences, the variance and SED matrices asked
// for, and the heading lines that say how each table was formed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "predict/predict.h"
#include "results/results.h"
#include "services/services.h"
#include "workspace_views.h"

namespace tamzel_r {

namespace {

constexpr double _unset = 1e37;

double sum(const double* a, long long lb, long long ub) {
  double s = 0.0;
  for (long long i = lb; i <= ub; ++i) s += a[i - 1];
  return s;
}

double sumabs(const double* a, long long lb, long long ub) {
  double s = 0.0;
  for (long long i = lb; i <= ub; ++i) s += std::fabs(a[i - 1]);
  return s;
}

}  // namespace

void retran(int link, double x, double s, double* pvalrt, double* sert) {
  auto half = [&](double (*g)(double), double a) { return (g(a + s) - g(a - s)) / 2; };
  double v = 0.0, e = 0.0;
  switch (link) {
    case 2: {
      auto g = [](double u) { return 1.0 / (1.0 + std::exp(-u)); };
      if (x < -15) {
        v = 3e-7;
      } else if (x > 15) {
        v = 0.9999997;
      } else {
        v = g(x);
        e = g(x - s) - g(x);
      }
      break;
    }
    case 3: {
      auto g = [](double u) { return alnorm_(u, 0); };
      v = g(x);
      e = (g(x + s) - g(x - s)) / 2;
      break;
    }
    case 4: {
      const double xc = x > 2.5 ? 2.5 : std::max(x, -11.0);
      v = 1 - std::exp(-std::exp(xc));
      e = half([](double u) { return 1 - std::exp(-std::exp(u)); }, xc);
      break;
    }
    case 5:
      if (std::fabs(x) < 38) {
        v = std::exp(x);
        e = half([](double u) { return std::exp(u); }, x);
      }
      break;
    case 6:
      if (x > 0) {
        v = x * x;
        e = ((x + s) * (x + s) - (x - s) * (x - s)) / 2;
      } else {
        e = s * s;
      }
      break;
    case 8:
      v = 1 / x;
      e = (1 / (x + s) - 1 / (x - s)) / 2;
      break;
    case 9:
      v = -1 / (1 - std::exp(-x));
      e = half([](double u) { return -1 / (1 - std::exp(-u)); }, x);
      break;
    case 10:
      v = 1 / x - 1;
      e = half([](double u) { return 1 / u - 1; }, x);
      break;
    case 11:
      if (x > 0) {
        v = x;
        e = (std::fabs(x + s) - std::fabs(x - s)) / 2;
      } else {
        e = s;
      }
      break;
    default:
      break;
  }
  *pvalrt = v;
  *sert = e;
}

namespace {

// What the steps of aipvals share: the request's statement and factor
// tables, the design's cell codes, the predicted values and their variances,
// and the result areas.  The views read the tables as the Parts lay them out
// (1-based statement, factor and word numbers).
struct PvalsRun {
  PvalsRun(PREDICT& xtab_, const MODEL& inter_, const VSTRUCT& struc_, const WORK& tmp_, FIT& reml_)
      : xtab(xtab_), inter(inter_), struc(struc_), tmp(tmp_), reml(reml_), out(xtab_.pvtext) {}

  PREDICT& xtab;
  const MODEL& inter;
  const VSTRUCT& struc;
  const WORK& tmp;
  FIT& reml;
  std::vector<std::string>& out;  // the heading lines

  const int nf = xtab.nfinmd, npvals = xtab.npvals;
  int32_t* const nptabl = xtab.P_nptabl;
  int32_t* const npfact = xtab.P_npfact;
  const int32_t* const ivals = xtab.P_ivals;
  const double* const pvals = xtab.P_pvals;
  const int32_t* const pcode = int32_view(xtab.xp.data() + xtab.lpcode);
  const double* const values = xtab.xp.data() + xtab.lxbvrb - 1;
  const double* const variances = values + npvals;
  const long long lenprc = xtab.lenprc;
  const long long pvrow = xtab.pvrow, pvcol = xtab.pvcol;
  double* const prdvals = reml.P_prdvals;
  const long long lenavsed = 10LL * xtab.npred;
  int64_t vpos = 0;
  const int64_t lenvpv = std::max(xtab.lenVpvals, 1);
  const int link = inter.link;
  // The model frame numbers the links as the GLM step does; the
  // back-transformation numbers inverse, the two negative-binomial forms and
  // the censored normal otherwise.
  const int back = link == 7 ? 8 : link == 15 ? 9 : link == 17 ? 10 : link == 8 ? 0 : link;

  std::vector<int> associated;  // the associated table factors of statement 1's list
  long long c = 0;              // last value index of the previous statement

  int32_t& tab(int ip, Stmt k) const { return stmt(nptabl, ip, k); }
  int32_t& b0(int f, Pfact k) const { return pfact(npfact, f, k); }
  int32_t& rec(int ip, int f, Pfact k) const {
    return pfact(npfact, static_cast<long long>(ip) * nf + f, k);
  }
  long long o(long long k) const { return static_cast<long long>(pcode[2 * (k - 1)]); }
  int32_t t(long long k) const { return pcode[2 * (k - 1) + 1]; }
  double V(long long k, long long l) const {
    const long long at = o(k) + l;
    return at >= 1 && at <= lenprc ? variances[at - 1] : _unset;
  }
  std::string name_of(int f) const {
    const int g = b0(f, Pfact::ModelFactor);
    return g >= 1 && g <= static_cast<int>(inter.factor_names.size())
               ? inter.factor_names[static_cast<std::size_t>(g - 1)]
               : std::to_string(f);
  }
  double column_mean(int p) const {
    const std::size_t at = static_cast<std::size_t>(4 * (p - 1) + 1);
    return p >= 1 && at < inter.summry.size() ? inter.summry[at] : 0.0;
  }
  int nlev_of(int g) const { return g >= 1 && g <= inter.nfact ? inter.P_nlev[g - 1] : 0; }
  bool is_assoc(int f) const {
    return std::find(associated.begin(), associated.end(), f) != associated.end();
  }
  void put(long long k, int col, double v) const {
    if (k < 1 || k > pvrow || col > pvcol) return;
    prdvals[(col - 1) * pvrow + (k - 1)] = v;
  }
};

// The associated factors of statement 1's list, and the heading lines that
// every table shares.
void common_heading(PvalsRun& r) {
  if (r.xtab.npred >= 1 && r.tab(1, Stmt::Associate) > 0) {
    const int p = r.tab(1, Stmt::Associate);
    const int code = r.ivals[p - 1];
    for (int k = 1; k <= code / 10 + code % 10; ++k) r.associated.push_back(r.ivals[p - 1 + k]);
  }
  r.out.push_back("- The predictions are obtained by averaging across the hypertable\n"
                  "  calculated from model terms constructed solely from factors in\n"
                  "  the averaging and classify sets.");
  r.out.push_back("- Use 'average' to move ignored factors into the averaging set.");
  if (r.xtab.npred >= 1 && r.tab(1, Stmt::Associate) > 0)
    r.out.push_back("Associated factors are all included unless model terms involving them\n"
                    "  are explicitly ignored.");
}

// The averaging sets of a statement.
struct AveragingSets {
  std::vector<std::string> via, simple, present, ignored;
};

// One factor of statement ip that the table averages over (a factor not
// classifying the table, b2 = 0): its word 6 and its heading line or set.
void averaged_factor(PvalsRun& r, int ip, int f, int32_t* s, const std::string& nm,
                     AveragingSets& sets) {
  s[5] = -1;
  if (s[4] > 0)
    r.out.push_back(text("- %s levels are weighted with total %6.2f", nm.c_str(),
                         sum(r.pvals, s[3], s[3] + s[4] - 1)));
  else if (s[3] > 0) {
    if (r.is_assoc(f))
      sets.via.push_back(nm);
    else if (r.tab(ip, Stmt::RandomRule) == 1)
      sets.simple.push_back(nm);
    else {
      sets.ignored.push_back(nm);
      r.out.push_back(text("- %s is averaged in fixed factors, ignored in random factors",
                           nm.c_str()));
    }
  }
}

// One covariate-linked factor of statement ip that the table does not
// classify (b2 != 0): its heading line or set.
void covariate_factor(PvalsRun& r, int ip, int f, const int32_t* s, const std::string& nm,
                      AveragingSets& sets) {
  const int b2 = r.b0(f, Pfact::PointPosition), b3 = r.b0(f, Pfact::Heading1),
            b4 = r.b0(f, Pfact::LevelsFrom1), b5 = r.b0(f, Pfact::LevelsFrom2),
            b6 = r.b0(f, Pfact::Heading2);
  const int s4 = s[3], s5 = s[4];
  if (s4 == 0 && b4 != 0) {
    if (b5 != 0) {
      if (r.is_assoc(f))
        sets.via.push_back(nm);
      else if (r.tab(ip, Stmt::RandomRule) == 1)
        sets.simple.push_back(nm);
      else
        sets.ignored.push_back(nm);
    } else if (!r.is_assoc(f)) {
      sets.simple.push_back(nm);
    }
  } else if (s4 == 0 && b4 == 0 && b5 == 0) {
    r.out.push_back(text("- %s evaluated at average value of %f", nm.c_str(), r.column_mean(b2)));
  } else if (s4 == 0 && b4 == 0) {
    if (b3 != 0 || b6 != 0)
      r.out.push_back(text("- %s %s %s %f", "Model terms involving", nm.c_str(),
                           "are ignored if random and otherwise evaluated at", r.column_mean(b2)));
    else if (r.nlev_of(r.b0(f, Pfact::ModelFactor)) > 1)
      r.out.push_back(text("- %s is evaluated at average covariate values", nm.c_str()));
    else if (!r.is_assoc(f))
      sets.ignored.push_back(nm);
  } else if (s4 < 0) {
    sets.present.push_back(nm);
  } else if (s5 == 0) {
    if (r.nlev_of(r.b0(f, Pfact::ModelFactor)) > 1)
      r.out.push_back(text("- %s is in averaging set, evaluated at covariates means", nm.c_str()));
    else if (r.is_assoc(f))
      sets.via.push_back(nm);
    else
      sets.simple.push_back(nm);
  } else {
    const double total = sum(r.pvals, s4, s4 + s5 - 1);
    if (sumabs(r.pvals, s4, s4 + s5 - 1) == 0) {
      r.out.push_back(text("- %s terms have weights of zero", nm.c_str()));
    } else {
      std::string line = text("- %s levels are weighted with weights:\n ", nm.c_str());
      for (int k = 0; k < s5; ++k) {
        if (k > 0 && k % 10 == 0) line += "\n ";
        line += text(" %f", r.pvals[s4 - 1 + k]);
      }
      r.out.push_back(line);
      if (std::fabs(total - 1) > 0.01 && !r.is_assoc(f))
        r.out.push_back(text("- The weights do not sum to 1, but to %f", total));
    }
  }
}

// The factors of statement ip in their order: the classifying ones get word 6
// (0, or -1 for a factor fixed at one value of several that is not a
// covariate), the others their heading lines and averaging sets; then the
// sets' lines.  Returns the consecutive values per odometer step (the trait
// values of a cell, as the design formed them).
int statement_factors(PvalsRun& r, int ip) {
  if (!r.associated.empty()) {
    std::string line = "- Associated factors: ";
    for (int f : r.associated) line += r.name_of(f) + " ";
    r.out.push_back(line);
  }
  AveragingSets sets;
  int span = std::max(r.inter.ntrt, 1);
  for (int f = 1; f <= r.nf; ++f)
    if (r.b0(f, Pfact::PointPosition) == 0)
      span = r.rec(ip, f, Pfact::Classify) > 0    ? std::max(r.rec(ip, f, Pfact::ValueCount), 1)
             : r.rec(ip, f, Pfact::Averaging) > 0 ? 1
                                                  : span;
  for (int j = 1; j <= r.nf; ++j) {
    const int f = r.rec(ip, j, Pfact::StepOrder);
    if (f < 1 || f > r.nf) continue;
    int32_t* s = &r.rec(ip, f, Pfact::Classify);
    const int b2 = r.b0(f, Pfact::PointPosition);
    const std::string nm = r.name_of(f);
    if (s[0] != 0) {
      if (s[2] == 1) {
        s[5] = 0;
        if (b2 != 0) r.out.push_back(text("- %s is evaluated at %f", nm.c_str(), r.pvals[s[1] - 1]));
      } else if (s[2] > 1) {
        s[5] = b2 == 0 ? -1 : 0;
      }
      continue;
    }
    if (b2 == 0) {
      averaged_factor(r, ip, f, s, nm, sets);
      continue;
    }
    s[5] = -1;
    covariate_factor(r, ip, f, s, nm, sets);
  }
  if (!sets.via.empty()) r.out.push_back("- Associated averaging via: " + implode(sets.via, ","));
  if (!sets.simple.empty()) r.out.push_back("- The simple averaging set: " + implode(sets.simple, ","));
  if (!sets.present.empty()) r.out.push_back("- The present averaging set: " + implode(sets.present, ","));
  if (!sets.ignored.empty()) r.out.push_back("- The ignored set: " + implode(sets.ignored, ","));
  return span;
}

// The rest of statement ip's heading: the user's PRESENT weights, the empty
// and aliased cells, the model terms included or ignored.
void statement_notes(PvalsRun& r, int ip) {
  if (r.tab(ip, Stmt::Prwts) > 0) {
    const int p = r.tab(ip, Stmt::Prwts);
    const int n = static_cast<int>(r.pvals[p - 2]);
    std::ostringstream line;
    line << "- User supplied PRESENT weights:";
    for (int k = 0; k < n; ++k) line << ' ' << r.pvals[p - 1 + k];
    r.out.push_back(line.str());
  }
  {
    int empty = 0, aliased = 0;
    for (long long k = r.c + 1; k <= r.tab(ip, Stmt::Listing) && k <= r.npvals; ++k) {
      if (r.t(k) == 0) ++empty;
      if (r.t(k) < 0) ++aliased;
    }
    if (empty > 0) r.out.push_back(text("Empty cells: %d", empty));
    if (aliased > 0) {
      r.out.push_back(text("- Aliased cells: %d", aliased));
      r.out.push_back("- The average SED includes non-estimable predictions");
    }
  }
  if (r.tab(ip, Stmt::TermList) > 0) {
    const MODEL& inter = r.inter;
    const int q = r.tab(ip, Stmt::TermList);
    int minus = 0;
    for (int i = 1; i <= inter.nfactp; ++i)
      if (r.ivals[q - 1 + i - 1] == -1) ++minus;
    for (int i = 1; i <= inter.nfactp; ++i) {
      const int sub = inter.P_submds[i - 1];
      if (sub != 0 && sub != inter.submod) continue;
      const int code = r.ivals[q - 1 + i - 1];
      const int g = inter.P_neword[i - 1];
      const std::string nm = g >= 1 && g <= static_cast<int>(inter.factor_names.size())
                                 ? inter.factor_names[static_cast<std::size_t>(g - 1)]
                                 : std::to_string(g);
      const bool fixed = static_cast<std::size_t>(i - 1) < r.struc.tyfact.size()
                             ? r.struc.tyfact[static_cast<std::size_t>(i - 1)] == 0
                             : true;
      if (code == -1) {
        if (2 * minus < inter.nfactp) r.out.push_back(text("- %s is ignored in this prediction", nm.c_str()));
      } else if (code == 1) {
        r.out.push_back(text("- %s is included in this prediction", nm.c_str()));
      } else if (code > -1 && fixed &&
                 term_word(inter.P_inter, g, TermWord::Code) != TermCode::MissingValue) {
        r.out.push_back(text("- %s is included in this prediction", nm.c_str()));
      }
    }
  }
  r.out.push_back("\n");
}

// The sums over the values of one statement that its average SED takes.
struct StatementValues {
  long long c0 = 0;  // last value index before the statement
  long long m = 0;   // values with a variance
  double sv = 0.0;   // the sum of those variances
  bool negative = false;
};

// The values of statement ip, in the order the odometer steps the cells
// (`span` values a step): value, standard error (the sign of a negative
// variance kept), status and the back-transformed value and standard error.
StatementValues statement_values(PvalsRun& r, int ip, int span) {
  StatementValues sv;
  sv.c0 = r.c;
  int32_t last = 0;
  const int mode = r.tab(ip, Stmt::Stepping);
  std::vector<double> row(static_cast<std::size_t>(std::max(r.inter.lbin, 0)) + 1, r.tmp.dpmv);
  while (last == 0) {
    int32_t cellno = 0;
    const int32_t ip32 = ip, mode32 = mode, nf32 = r.nf;
    k7vprm_(ip32, last, cellno, r.pvals, r.npfact, mode32, row.data(), nf32);
    for (int s = 0; s < span; ++s) {
      const long long k = ++r.c;
      if (k > r.npvals)
        throw RInputError(text("Inconsistent label count in predict: prediction statement %d steps to "
                               "value %lld, beyond the %d values its request was sized for; its table "
                               "factors (aiPredict$npfact) and their values (aiPredict$pvals) give "
                               "more cells than that\n",
                               ip, k, r.npvals));
      double v = _unset;
      bool have = false;
      if (r.t(k) > 0) {
        r.put(k, 3, 1.0);
        v = r.V(k, k);
        have = true;
      } else {
        r.put(k, 3, 3.0);
        if (r.tab(ip, Stmt::NonEstimable) < 0) {
          v = r.t(k) == 0 ? (r.o(k) >= 1 && r.o(k) <= r.lenprc ? r.variances[r.o(k) - 1] : _unset)
                          : r.V(k, k);
          have = true;
        }
      }
      r.put(k, 1, r.values[k - 1]);
      double se = _unset;
      if (have && v < 9.9e36) {
        se = std::copysign(std::sqrt(std::fabs(v)), v);
        ++sv.m;
        sv.sv += v;
        if (v < 0) sv.negative = true;
      }
      r.put(k, 2, se);
      if (r.link != 1) {
        double rv = 0.0, rs = 0.0;
        retran(r.back, r.values[k - 1], se < _unset ? std::sqrt(std::fabs(v)) : _unset, &rv, &rs);
        r.put(k, 4, rv);
        r.put(k, 5, std::fabs(rs));
      }
    }
  }
  return sv;
}

// The standard errors of differences of statement ip: the average SED (and
// the matrices asked for) from the engine, or from the sum vector the design
// put behind the values; then the note of negative variances.
void statement_sed(PvalsRun& r, int ip, const StatementValues& sv) {
  double* avsed = r.reml.P_avsed + 10LL * (ip - 1);
  const long long m = sv.m;
  if (10LL * ip <= r.lenavsed) {
    if (m < 2) {
      avsed[0] = _unset;
    } else if (r.tab(ip, Stmt::VarSummary1) + r.tab(ip, Stmt::VarSummary2) != 0) {
      const int32_t c0i = static_cast<int32_t>(sv.c0), q = 1, n = static_cast<int32_t>(r.c - sv.c0),
                    option = r.tab(ip, Stmt::VarSummary2);
      k7vsed_(r.values, r.variances, r.pcode, c0i, q, n, option, r.reml.P_vpvmat, r.vpos, r.lenvpv,
              avsed);
    } else {
      const long long k = r.c + 1;
      if (k > r.npvals || std::abs(r.t(k)) != k)
        throw RInputError(text("PV count out of sync; aborting predict. cval %d\n", static_cast<int>(k)));
      const double a = (m * sv.sv - r.V(k, k)) / (m * (m - 1) / 2.0);
      avsed[0] = a > 0 ? std::sqrt(a) : _unset;
    }
  }
  if (r.tab(ip, Stmt::VarSummary1) + r.tab(ip, Stmt::VarSummary2) == 0) ++r.c;  // the sum vector
  if (sv.negative)
    r.out.push_back("Some of the predicted variances were negative; the sign is preserved in the std error");
}

}  // namespace

// Reads: the prediction request's tables (nptabl, npfact, ivals, pvals), the
// design's cell codes and the predicted values and variances in xp, the
// model's factor names, level counts, data summary and submodel, the term
// types of struc.  Writes: prdvals, avsed and vpvmat of reml, the heading
// lines (pvtext), word 6 of the statements' factor records.  Faults: "Prediction
// aborted" for a statement the design could not form, and the two
// inconsistency errors of the value count, all as R errors.
void stop_if_statement_aborted(const PREDICT& xtab) {
  // -1 is also the mark of a statement the request skips; the failures of
  // the design itself are -2 and below.
  for (int ip = 1; ip <= xtab.npred; ++ip)
    if (stmt(xtab.P_nptabl, ip, Stmt::Status) <= -2) throw RInputError("Prediction aborted\n");
}

void aipvals(PREDICT& xtab, const MODEL& inter, const VSTRUCT& struc, const WORK& tmp, FIT& reml) {
  PvalsRun r(xtab, inter, struc, tmp, reml);
  common_heading(r);
  for (int ip = 1; ip <= xtab.npred; ++ip) {
    if (r.tab(ip, Stmt::Status) < 0) throw RInputError("Prediction aborted\n");
    const int span = statement_factors(r, ip);
    statement_notes(r, ip);
    const StatementValues sv = statement_values(r, ip, span);
    statement_sed(r, ip, sv);
  }
}

void prediction_result(const PREDICT& xtab, SEXP result) {
  if (xtab.npred <= 0) return;
  const auto map = sexpfit_map();
  Protector p;
  SEXP pv = VECTOR_ELT(result, map.at("prdvals"));
  const int rows = xtab.pvrow, cols = xtab.pvcol;
  if (pv != R_NilValue && static_cast<long long>(Rf_xlength(pv)) == 1LL * rows * cols) {
    static const char* const names[] = {"predicted.value", "std.error", "status",
                                        "transformed.value", "approx.se"};
    std::vector<std::string> rn, cn;
    for (int i = 1; i <= rows; ++i) rn.push_back(std::to_string(i));
    for (int j = 0; j < cols; ++j) cn.push_back(j < 5 ? names[j] : "");
    matlab(pv, rn, cn);
    SEXP heading = p(r_alloc(STRSXP, static_cast<R_xlen_t>(xtab.pvtext.size())));
    for (std::size_t i = 0; i < xtab.pvtext.size(); ++i)
      SET_STRING_ELT(heading, static_cast<R_xlen_t>(i), r_mkchar(xtab.pvtext[i].c_str()));
    r_safe([&] {
      Rf_setAttrib(pv, Rf_install("heading"), heading);
      return R_NilValue;
    });
  }
  SEXP av = VECTOR_ELT(result, map.at("avsed"));
  if (av != R_NilValue) {
    const R_xlen_t n = Rf_xlength(av);
    SEXP nm = p(r_alloc(STRSXP, n));
    static const char* const names[] = {"overall", "min", "mean", "max"};
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(nm, i, r_mkchar(i % 10 < 4 ? names[i % 10] : ""));
    r_safe([&] {
      Rf_setAttrib(av, R_NamesSymbol, nm);
      return R_NilValue;
    });
  }
}

}  // namespace tamzel_r

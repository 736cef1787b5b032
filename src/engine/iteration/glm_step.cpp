// The GLM step before every pass of a generalized model: each record's
// linear predictor from the current solutions, its working variate written
// over the response slot of its design rows and its iterative weight over
// the record-weight area, the deviance of the pass, and, at the first GLM
// iteration, the check of the responses and the start values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "equations/equations.h"
#include "hooks.h"
#include "iteration/iteration.h"
#include "services/services.h"

namespace {

constexpr double kMissing = -1e-37;

// Per-trait tables, sized to the model at every call.
struct GlmStepState {
  std::vector<int32_t> ID, LNK, YC, YLEV, WC;
  std::vector<double> YB;
  std::string first_error;  // the first invalid response of the last call
  // Counts one error; the first one's text is kept for the fit's message.
  template <class... Args>
  void error(int32_t& nerrms, const char* format, Args... args) {
    ++nerrms;
    if (!first_error.empty()) return;
    char buf[300];
    std::snprintf(buf, sizeof buf, format, args...);
    first_error = buf;
  }
  void size(std::size_t n) {
    for (auto* v : {&ID, &LNK, &YC, &YLEV, &WC}) v->resize(n, 0);
    YB.resize(n, 0.0);
  }
  void reset() { *this = GlmStepState(); }
};
GlmStepState glm_state;

enum class Form { Grouped, Indicator, OrdinalColumn, CategoryCounts, Plain };

// The arguments of aiglmm_ that its steps use, the response's form and the
// per-trait tables.
struct GlmCall {
  double* x;
  double* dvec;
  int32_t lbin, nycol, nyfac;
  const int32_t* plusnn;
  int32_t nrow, ntrt, wtcol;
  double* yxz;
  const int32_t* kyxz;
  const int32_t* keyd;
  const int32_t* keyn;
  double* wts;
  int32_t kwtcol, offsetcol, censorcol;
  const double* soln;
  int32_t marglm, counter, distbn, link;
  double& glmphi;
  int32_t& btotal;
  const double* summry;
  const int32_t* inter;
  const int32_t* nlev;
  int32_t debug, dvmdlu;
  int32_t& nerrms;

  GlmStepState& s = glm_state;
  GlmmCommon& g = glmmcm_;
  int32_t K = 1;                    // GLM levels per record
  const int32_t* resp = nullptr;  // the response term's words
  bool per_trait = false;
  Form form = Form::Plain;
  bool indicator_form = false;
  bool first = false;  // the first GLM iteration
  double disp = 0.0;   // the dispersion the family routines use

  int32_t& ID(int32_t k) { return s.ID[static_cast<std::size_t>(k)]; }
  int32_t& LNK(int32_t k) { return s.LNK[static_cast<std::size_t>(k)]; }
  int32_t& YC(int32_t k) { return s.YC[static_cast<std::size_t>(k)]; }
  int32_t& YLEV(int32_t k) { return s.YLEV[static_cast<std::size_t>(k)]; }
  double& YB(int32_t k) { return s.YB[static_cast<std::size_t>(k)]; }
  double column_mean(int32_t col) const { return summry[4 * int64_t(col - 1) + 1]; }
};

// How the response is read: a grouped or indicator term, one ordinal
// column, category counts over columns, or plain columns.
void choose_form(GlmCall& c) {
  c.resp = c.inter + 4 * int64_t(c.nyfac - 1);
  const int32_t code = c.resp[0];
  c.per_trait = c.ntrt >= 2 && c.plusnn[1] != 0;
  Form form = Form::Plain;
  if (code == -37)
    form = Form::Grouped;
  else if (code == -15)
    form = Form::Indicator;
  else if (c.distbn == 9 && !c.per_trait && c.nlev[c.nyfac - 1] == 1)
    form = Form::OrdinalColumn;
  else if (c.distbn == 9 && !c.per_trait && c.nlev[c.nyfac - 1] >= 2 && c.wtcol == 0 &&
           c.K < c.ntrt)
    form = Form::CategoryCounts;
  c.form = form;
  c.indicator_form =
      form == Form::Grouped || form == Form::Indicator || form == Form::OrdinalColumn;
}

// Each trait's response column and level, family, link (set at the first
// GLM iteration) and weight column.
void fill_trait_tables(GlmCall& c) {
  c.s.size(static_cast<std::size_t>(c.ntrt) + 1);
  c.YLEV(1) = c.resp[3];
  c.YC(1) = c.nycol;
  for (int32_t k = 2; k <= c.ntrt; ++k) {
    if (c.form == Form::OrdinalColumn || (c.form == Form::Grouped && !c.per_trait)) {
      // Every level reads the one response column (grouped: through the
      // term's table, as the design rows do).
      c.YLEV(k) = k;
      c.YC(k) = c.YC(k - 1);
    } else if (!c.per_trait) {
      c.YLEV(k) = k;
      c.YC(k) = c.YC(k - 1) + 1;
    } else {
      const int32_t* t = c.inter + 4 * int64_t(c.plusnn[k - 1] - 1);
      c.YC(k) = t[2] + 1;
      c.YLEV(k) = t[3];
    }
  }
  for (int32_t k = 1; k <= c.ntrt; ++k) {
    c.s.WC[static_cast<std::size_t>(k)] = c.wtcol;
    c.ID(k) = k <= c.K ? c.distbn : 1;
    if (c.first) c.LNK(k) = k <= c.K ? c.link : 1;
  }
}

// Every column read must lie in the record; false after the error.
bool columns_in_record(GlmCall& c) {
  for (int32_t k = 1; k <= c.ntrt; ++k)
    if (c.YC(k) < 1 || c.YC(k) > c.lbin) {
      vprt_("Response column %d of trait %d is not in the data\n", c.YC(k), k);
      c.s.error(c.nerrms, "the response column %d of trait %d is not in the data", c.YC(k), k);
      return false;
    }
  auto outside = [&](int32_t col) { return col < 0 || col > c.lbin; };
  if (outside(c.wtcol) || outside(c.offsetcol) || outside(c.censorcol)) {
    vprt_("Weights, offset or censoring column is not in the data\n");
    c.s.error(c.nerrms, "%s", "the weights, offset or censoring column is not in the data");
    return false;
  }
  return true;
}

// Start values at the first GLM iteration, from the column means: the
// linear predictor of every trait, the dispersion and whether the responses
// are counts of their totals (the debug lines list the dispersion given).
void start_values(GlmCall& c, double dispersion) {
  const int32_t distbn = c.distbn, K = c.K;
  c.btotal = distbn == 9 && c.form != Form::OrdinalColumn ? -1 : 0;
  double T = c.wtcol > 0 ? c.column_mean(c.wtcol) : 1.0;
  double m = 0.0;
  if (c.form == Form::CategoryCounts) {
    double S = 0.0;
    for (int32_t k = 0; k < c.ntrt; ++k) S += c.column_mean(c.YC(1) + k);
    m = c.column_mean(c.YC(1)) / S;
    T = S;
  } else if (c.indicator_form) {
    m = 1.0 / (K + 1);
  } else if (distbn == 9) {
    m = c.column_mean(c.YC(1)) / T;
  } else {
    m = c.column_mean(c.YC(1));
  }
  if (distbn == 3) c.g.MUFLOOR = m / std::max(c.nrow, 1);
  int32_t print = 1, none = 0;
  initql_(c.ID(1), c.LNK(1), m, T, c.YB(1), print, c.disp, c.glmphi, none, c.btotal);
  for (int32_t k = 2; k <= c.ntrt; ++k) {
    m = c.indicator_form ? static_cast<double>(k) / (K + 1) : m + c.column_mean(c.YC(k)) / T;
    int32_t quiet = 0, flag = c.btotal;
    double one = 1.0, d = 1.0;
    initql_(c.ID(k), c.LNK(k), m, one, c.YB(k), quiet, d, c.glmphi, none, flag);
  }
  if (c.debug % 2 == 1)
    for (int32_t k = 1; k <= c.ntrt; ++k)
      unit_write(c.dvmdlu, "GLM trait %d family %d link %d start %g dispersion %g\n", k, c.ID(k),
                 c.LNK(k), c.YB(k), dispersion);
}

// The response of level k from the record's value v.
double level_response(GlmCall& c, int32_t k, double v) {
  double y = v;
  if (v == kMissing) return y;
  if (c.form == Form::Indicator) {
    const double yp = v + 1.0 - c.YLEV(k);
    y = std::fabs(yp - 1.0) <= 1e-8 ? 1.0 : 0.0;
  } else if (c.form == Form::Grouped) {
    const int32_t w2 = c.resp[1], w4 = c.resp[3];
    y = groupfac_(v, c.x + w2, w4) == k ? 1.0 : 0.0;
  } else if (c.form == Form::OrdinalColumn) {
    y = v == k ? 1.0 : 0.0;
  }
  return y;
}

// A missing response: every GLM row of the record at design row r is set
// aside with weight 0, so that it adds nothing to the equations.
void set_record_aside(GlmCall& c, int32_t r) {
  for (int32_t j = 1; j <= c.K; ++j) {
    const int32_t rj = r + j - 1;
    c.wts[int64_t(rj - 1) * c.kwtcol] = 0.0;
    if (c.kwtcol > 1) c.wts[int64_t(rj - 1) * c.kwtcol + 1] = 0.0;
    c.yxz[c.keyd[rj - 1]] = 0.0;
  }
  c.g.yOBS = kMissing;
}

// At the first GLM iteration the response must be valid for its family
// (errors counted); a binomial or multinomial response above 1 makes every
// response a count of its total.  True when the pass must start again
// because that was found after the first record.
bool check_response(GlmCall& c, int32_t k, int32_t rec, double v, double raw, double N,
                    double& y) {
  const int32_t distbn = c.distbn, K = c.K;
  if (distbn == 2 || distbn == 9) {
    if (c.btotal == 0 && y > 1.0) {
      if (N > 0.0) y /= N;
      c.btotal = -1;
      vprt_("Assuming binomial/multinomial dataexpressed as counts");
      if (!(k == 1 && rec == 1)) return true;
    }
    const bool counts = c.btotal == -1;
    const double count = counts ? raw : y;
    if (counts ? (count > N || count < 0.0) : (y > 1.0 || y < 0.0)) {
      vprt_("Invalid Binomial/mltinomial proportion ,%f/%f in record %d", count, N, rec);
      if (counts)
        c.s.error(c.nerrms, "data record %d has the %s count %g, outside 0 to its total %g (a "
                  "response above 1 makes every response a count of its total; proportions lie "
                  "from 0 to 1)", rec, distbn == 2 ? "binomial" : "multinomial", count, N);
      else
        c.s.error(c.nerrms, "data record %d has the %s proportion %g, outside 0 to 1", rec,
                  distbn == 2 ? "binomial" : "multinomial", y);
    }
    if (c.form == Form::OrdinalColumn && k == 1 &&
        (v != std::floor(v) || v < 1.0 || v > K + 1.0)) {
      // A level outside 1..K+1 would read as the last category:
      // reported with the family's text, the level against the
      // number of categories.
      vprt_("Invalid Binomial/mltinomial proportion ,%f/%f in record %d", v, K + 1.0, rec);
      c.s.error(c.nerrms, "data record %d has the ordinal response %g, which is no category "
                "(1 to %d)", rec, v, K + 1);
    }
  } else if (distbn == 3 && y < 0.0) {
    vprt_("Invalid Poisson count %f in record %d", y, rec);
    c.s.error(c.nerrms, "data record %d has the Poisson count %g, below 0", rec, y);
  } else if (distbn == 4 && y < 0.0) {
    vprt_("Invalid Gamma data %f in record %d", y, rec);
    c.s.error(c.nerrms, "data record %d has the Gamma response %g, below 0", rec, y);
  } else if (distbn == 5 && y < 0.0) {
    vprt_("Invalid Negative Binomial count %fin record %d", y, rec);
    c.s.error(c.nerrms, "data record %d has the negative binomial count %g, below 0", rec, y);
  }
  return false;
}

// The data record of design row r: fetched into dvec, its total N (the
// weight column, or the category counts), offset and censoring value.
// Returns the record number.
int32_t read_record(GlmCall& c, int32_t r, double& N, double& offset, double& censor) {
  double* dvec = c.dvec;
  c.g.IROW = c.keyn[r - 1];
  int32_t rec = (c.keyn[r - 1] + c.ntrt - 1) / c.ntrt;
  int32_t lb = c.lbin;
  rstore_(c.x, lb, dvec + 1, rec);
  N = 1.0;
  if (c.wtcol > 0) {
    N = dvec[c.wtcol];
    if (N == kMissing) N = dvec[c.wtcol] = 0.0;
  }
  if (c.form == Form::CategoryCounts) {
    N = 0.0;
    for (int32_t k = 0; k < c.ntrt; ++k) N += dvec[c.YC(1) + k];
  }
  c.g.WT = N;
  offset = c.offsetcol > 0 ? dvec[c.offsetcol] : 0.0;
  censor = c.censorcol > 0 ? dvec[c.censorcol] : 0.0;
  return rec;
}

// The GLM rows of the record at design row r: each level's working variate
// over its response slot and its weight, the deviance into acc.  True when
// the pass must start again (the responses are counts).
bool record_step(GlmCall& c, int32_t r, double& acc) {
  double N, offset, censor;
  const int32_t rec = read_record(c, r, N, offset, censor);
  const int32_t neq = c.marglm;
  for (int32_t k = 1; k <= c.K; ++k) {
    const int32_t row = r + k - 1;
    const int64_t pos = c.keyd[row - 1];  // response slot of the row (0-based)
    const double v = c.dvec[c.YC(k)];
    double y = level_response(c, k, v);
    if (v == kMissing) {
      set_record_aside(c, r);
      break;
    }
    // Counts become proportions of their total.
    const double raw = y;
    if (c.btotal == -1 && N > 0.0) y /= N;
    double eta = 0.0;
    if (c.first) {
      eta = c.YB(k);
      if (check_response(c, k, rec, v, raw, N, y)) return true;
    } else {
      // Linear predictor from the current solutions.
      eta = k7vybr_(c.yxz, c.kyxz, c.soln, neq, pos + 1) + offset;
      c.YB(k) = eta;
    }
    // Mean, weight and deviance; the working variate.
    c.g.yOBS = y;
    c.g.WT = N;
    aiglms_(c.ID(k), c.LNK(k), eta, c.wts + int64_t(r - 1) * c.kwtcol, c.kwtcol, k, c.K,
            c.disp, acc, c.glmphi, censor, c.debug);
    c.yxz[pos] = eta - offset + (c.g.yOBS - c.g.mu) / c.g.DMUD;
  }
  return false;
}

// The pass over the records, started again when the responses turn out to
// be counts; returns the log-likelihood sum of the families.
double pass_records(GlmCall& c) {
  double acc = 0.0;
  bool restart = true;
  while (restart) {
    restart = false;
    c.dvec[0] = 1.0;
    acc = 0.0;
    c.nerrms = 0;
    c.s.first_error.clear();
    c.g.reset_pass();
    for (int32_t r = 1; r <= c.nrow && !restart; r += c.ntrt) restart = record_step(c, r, acc);
  }
  return acc;
}

// Linear predictors out of bounds: a warning, and the end of the fit after
// the tenth GLM iteration.
void report_bounds(GlmCall& c) {
  const GlmmCommon& g = c.g;
  if (g.NLOW + g.NHIGH == 0) return;
  vprt_("Warning: GLM bounds %4d, %6d %12.2f, %6d, %12.2f", c.counter, g.NLOW,
        g.SUMLOW / std::max(g.NLOW, 1), g.NHIGH, g.SUMHIGH / std::max(g.NHIGH, 1));
  if (c.counter > 10) {
    vprt_("Aborting GLM fit because predicted values are out of bounds\n");
    vprt_("Try a more reasonable link function");
    ++c.nerrms;  // the fit ends here
  }
}

}  // namespace

void aiglmm_reset_() {
  glm_state.reset();
  glmmcm_ = GlmmCommon();
}

const char* aiglmm_error_text() { return glm_state.first_error.c_str(); }

// The GLM step before a pass: checks the layout of the response, sets the
// start values at the first GLM iteration, then for every record writes the
// working variate over the response slot of its design rows and the
// iterative weight over the record-weight area.
// Reads: the records (rstore_), the term words, the column summaries, the
// current solutions.  Writes: yxz's response slots, wts, deviance (minus
// twice the family sum), glmphi, btotal, the per-trait tables and the GLM
// common block.
// Faults: none stored; invalid data and a layout that does not fit are
// counted in nerrms (the first text kept for aiglmm_error_text), as is a
// fit stopped by linear predictors out of bounds.
void aiglmm_(double* x, int32_t* /*ldta*/, double* dvec, const int32_t& lbin,
             const int32_t& /*mrow*/, const int32_t& nycol, const int32_t& nyfac,
             const int32_t* plusnn, const int32_t& thrlevels, const int32_t& nrow,
             const int32_t& ntrt, const int32_t& /*ntrt2*/, const int32_t& wtcol, double* yxz,
             const int32_t* kyxz, const int32_t* keyd, const int32_t* keyn, double* wts,
             const int32_t& kwtcol, const int32_t& offsetcol, double* /*offsetvec*/,
             const int32_t& censorcol, const double* soln, const int32_t& /*neqd*/,
             const int32_t& marglm, const int32_t& counter, const int32_t& distbn,
             const int32_t& link, double& deviance, const double& /*trues2*/,
             const double& dispersion, double* /*optvec*/, double& glmphi, int32_t& btotal,
             const double* summry, const int32_t* inter, const int32_t* nlev,
             const int32_t& debug, const int32_t& dvmdlu, int32_t& nerrms) {
  GlmCall c{x,      dvec,   lbin,    nycol,  nyfac,  plusnn, nrow,   ntrt,     wtcol,
            yxz,    kyxz,   keyd,    keyn,   wts,    kwtcol, offsetcol, censorcol, soln,
            marglm, counter, distbn, link,   glmphi, btotal, summry, inter,    nlev,
            debug,  dvmdlu, nerrms};
  nerrms = 0;
  c.s.first_error.clear();
  c.K = std::max(thrlevels, 1);
  if (ntrt < 1 || c.K > ntrt) {
    vprt_("GLM levels per record (%d) exceed the design rows per record (%d)\n", c.K, ntrt);
    c.s.error(nerrms, "%d GLM levels per record exceed the %d design rows per record", c.K,
              ntrt);
    return;
  }
  choose_form(c);
  c.first = counter == 1;
  fill_trait_tables(c);
  if (!columns_in_record(c)) return;
  c.disp = dispersion;
  if (c.first) start_values(c, dispersion);
  const double acc = pass_records(c);
  report_bounds(c);
  // Minus the deviance.
  deviance = -2.0 * acc;
}

// The reaction of the fit driver to one pass of the iteration body: the
// faults that end the fit, the warnings of the pass, the design and AI
// singularities, the trace, the damping of oscillating parameters, the
// convergence test, and for a failed or worse pass the exception with its
// step back.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "boundary/boundary.h"
#include "boundary/fault_messages.h"
#include "fit/fit.h"
#include "fit/fit_diagnosis.h"
#include "fit/fit_loop_detail.h"
#include "fit/trace_format.h"
#include "iteration/iteration.h"
#include "predict/predict.h"
#include "services/services.h"
#include "setup/setup.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace tamzel_r {

namespace {

// One trace line with the format built on the first pass, without its end.
std::string trace_line(const std::string& form, int nit, double L, double s2, int nedf) {
  std::string t = xtime();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  const double cpu = etime(0);
  return trace_text(form, nit, L, s2, nedf, t, cpu);
}

// Specific variances of extended factor-analytic structures that the fit
// itself set to zero and holds there (codes 7 and 8; a zero the user fixed
// has code 4), as positions in gammas.  At a zero the variance has no score,
// so a fit that settles with one of them has not shown that zero to be its
// optimum.
std::vector<std::size_t> xfa_variances_held_at_zero(const VSTRUCT& struc) {
  std::vector<std::size_t> held;
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  const std::size_t words = static_cast<std::size_t>(word_number(Word::Factors));
  for (int s = 0; s < struc.nstruc && L >= words; ++s) {
    const std::size_t r = static_cast<std::size_t>(s) * L;
    if (r + words > struc.struc.size() || word(struc.struc.data() + r, Word::Class) != Class::Xfa)
      continue;
    const int* rec = struc.struc.data() + r;
    const long long first = word(rec, Word::First);
    const long long p = word(rec, Word::Order) - word(rec, Word::Factors);
    for (long long i = first; i >= 1 && i < first + p; ++i) {
      const auto q = static_cast<std::size_t>(i - 1);
      if (q < struc.gammas.size() && q < struc.rgmstr.size() && struc.gammas[q] == 0.0 &&
          (struc.rgmstr[q] == Con::Boundary || struc.rgmstr[q] == Con::ZeroSpecific))
        held.push_back(q);
    }
  }
  return held;
}

// Whether an extended factor-analytic structure of the fit is rotated to
// principal axes (the word Rotated of its record, set on the first pass).
bool has_rotated_xfa(const VSTRUCT& struc) {
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  const std::size_t words = static_cast<std::size_t>(word_number(Word::Rotated));
  for (int s = 0; s < struc.nstruc && L >= words; ++s) {
    const std::size_t r = static_cast<std::size_t>(s) * L;
    if (r + words <= struc.struc.size() &&
        word(struc.struc.data() + r, Word::Class) == Class::Xfa &&
        word(struc.struc.data() + r, Word::Rotated) > 0)
      return true;
  }
  return false;
}

// Whether the reopened zero specific variances have settled (each moved by
// less than 1 % since the last pass); records their values for the next.
bool reopened_variances_settled(const VSTRUCT& struc, Settling& settling) {
  bool settled = true;
  for (std::size_t k = 0; k < settling.reopened.size(); ++k) {
    const double v = struc.gammas[settling.reopened[k]], last = settling.reopened_last[k];
    if (std::fabs(v - last) > 0.01 * std::max(std::fabs(v), std::fabs(last))) settled = false;
    settling.reopened_last[k] = v;
  }
  return settled;
}

// Keeps the point the fit converged to when it reopens variances, the best
// of them when it reopens more than once (see Settling::before_reopen).
void keep_point_before_reopening(const VSTRUCT& struc, double L, Settling& settling) {
  if (!settling.before_reopen.empty() && !(L > settling.before_reopen_L)) return;
  settling.before_reopen = struc.gammas;
  settling.before_reopen_codes = struc.rgmstr;
  settling.before_reopen_L = L;
}

// The variance of the trait of specific variance q (0-based position in
// gammas) of an extended factor-analytic structure as the structure
// measures it when it zeroes a small specific variance: the squares of
// the trait's loadings on the first two factors, with `values` the
// parameters; -1 when q is not such a variance.
double zeroing_scale(const VSTRUCT& struc, const std::vector<double>& values, std::size_t q) {
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  const std::size_t words = static_cast<std::size_t>(word_number(Word::Factors));
  const long long p1 = static_cast<long long>(q) + 1;
  for (int s = 0; s < struc.nstruc && L >= words; ++s) {
    const std::size_t r = static_cast<std::size_t>(s) * L;
    if (r + words > struc.struc.size() || word(struc.struc.data() + r, Word::Class) != Class::Xfa)
      continue;
    const int* rec = struc.struc.data() + r;
    const long long first = word(rec, Word::First), k = word(rec, Word::Factors);
    const long long p = word(rec, Word::Order) - k;
    if (first < 1 || p1 < first || p1 >= first + p) continue;
    double s2 = 0.0;
    for (long long j = 1; j <= std::min(k, 2LL); ++j) {
      const long long at = first - 1 + j * p + (p1 - first);
      if (at < 0 || static_cast<std::size_t>(at) >= values.size()) return -1.0;
      s2 += values[static_cast<std::size_t>(at)] * values[static_cast<std::size_t>(at)];
    }
    return s2;
  }
  return -1.0;
}

// After a reopening, at convergence: when the log-likelihood has settled
// below that of the point the fit left to reopen its variances, the steps
// from the reopened values led to a poorer point (a reopened variance the
// update then holds at its boundary away from zero), not to the optimum:
// the fit goes back to that point once (kBack: the fit goes on).  The
// values and codes are those the fit would have gone on with; a specific
// variance of an extended factor-analytic structure that was zero returns
// as a value so small that the structure zeroes it again on the next pass
// (under 1e-5 of its trait's variance, with its zero code), so that the
// equations are ordered again for the closed trait.  Where it cannot go
// back (no passes left, or a trait without loadings to measure that value
// against), or settles below it again after going back, the point is not
// an optimum (kCannot).  A normal model only:
// the log-likelihoods of a generalized model's passes are of different
// working variates.
ReturnVerdict return_before_reopening(const FitModel& model, double L, const FIT& reml,
                                      VSTRUCT& struc, Settling& settling, bool passes_left) {
  if (settling.not_at_optimum || settling.before_reopen.empty() || !model.normal)
    return ReturnVerdict::kStay;
  const double tol = std::max(1e-5, 1e-9 * std::fabs(settling.before_reopen_L));
  if (!(L < settling.before_reopen_L - tol)) return ReturnVerdict::kStay;
  auto cannot = [&settling] {
    settling.not_at_optimum = true;
    return ReturnVerdict::kCannot;
  };
  // Back once already and still below: that point was not reached again.
  if (settling.returned) return cannot();
  // Once back, nothing is reopened again.
  settling.returned = settling.xfa_reopened = settling.held_reopened = true;
  std::vector<double> g = settling.before_reopen;
  std::vector<int> c = settling.before_reopen_codes;
  if (!passes_left || g.size() != struc.gammas.size() || c.size() != struc.rgmstr.size())
    return cannot();
  for (std::size_t q = 0; q < g.size(); ++q) {
    if (g[q] != 0.0 || struc.gammas[q] == 0.0) continue;
    const double s2 = zeroing_scale(struc, settling.before_reopen, q);
    if (s2 < 0.0) continue;
    if (!(s2 > 0.0)) return cannot();
    g[q] = 1e-7 * s2;
    if (c[q] != Con::Boundary) c[q] = static_cast<int>(Con::Positive);  // zeroed again with code 8
  }
  struc.gammas = g;
  struc.rgmstr = c;
  std::copy(g.begin(), g.end(), reml.P_prvgam);
  return ReturnVerdict::kBack;
}

// Once per fit, at its first convergence: the zero specific variances the
// fit holds are reopened (true: the fit goes on).
bool reopen_zero_variances(const VSTRUCT& struc, double L, OPTIONS& control,
                           Settling& settling) {
  if (settling.xfa_reopened) return false;
  settling.reopened = xfa_variances_held_at_zero(struc);
  settling.reopened_last.assign(settling.reopened.size(), 0.0);
  if (settling.reopened.empty()) return false;
  keep_point_before_reopening(struc, L, settling);
  // The next pass reopens them at a small positive value and the fit goes
  // on: from there the steps either move them to the optimum or take them
  // back to zero, where the fit may settle.
  settling.xfa_reopened = true;
  control.opt(Opt::XfaControl) = 2;
  return true;
}

// The value a variance held at its zero boundary starts again from: a tenth
// of the largest variance of its structure (the specific variances of a
// factor-analytic structure are measured against each other), else 0.1,
// a tenth of the scale of a model of variance ratios.
double reopen_value(const VSTRUCT& struc, std::size_t q) {
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  const long long p = static_cast<long long>(q) + 1;
  for (int k = 0; k < struc.nstruc && L >= static_cast<std::size_t>(word_number(Word::First)); ++k) {
    const std::size_t r = static_cast<std::size_t>(k) * L;
    if (r + L > struc.struc.size()) break;
    const long long first = word(struc.struc.data() + r, Word::First),
                    n2 = word(struc.struc.data() + r, Word::Params);
    if (first < 1 || p < first || p >= first + n2) continue;
    double top = 0.0;
    for (long long i = first; i < first + n2 && i <= struc.ngamma; ++i) {
      const auto u = static_cast<std::size_t>(i - 1);
      if (u != q && (struc.tgamma[u] == Type::Variance || struc.tgamma[u] == Type::Ratio))
        top = std::max(top, std::fabs(struc.gammas[u]));
    }
    if (top > 0.0 && std::isfinite(top)) return 0.1 * top;
    break;
  }
  return 0.1;
}

// Once per fit, at its first convergence: the variances and ratios that
// the update set to a near-zero boundary and holds there (code 7) start
// again from a positive value.  The update takes a variance to the boundary
// on the way (a step that would cross zero), where the path from the start
// leads it, and never lets it go again; the point the fit then settles at
// need not be an optimum (the likelihood may rise into the interior).  In a
// generalized model the working variates of the early passes depend on the
// path as well (a residual correlation started near its bound takes up the
// variation of a random term, whose variance then goes to the boundary).
// From the new value the updates either take the variance back to the
// boundary, where the fit may settle, or to the optimum (true: the fit
// goes on).  A normal model's variance starts again from a hundredth of
// that value: near the boundary its score decides where it goes, and the
// log-likelihood does not fall on the way.
bool reopen_held_variances(VSTRUCT& struc, double L, int ngamma, bool glm, Settling& settling) {
  if (settling.held_reopened) return false;
  settling.held_reopened = true;
  std::vector<std::size_t> held;
  for (int i = struc.nfrstg; i <= ngamma; ++i) {
    const auto q = static_cast<std::size_t>(i - 1);
    if (q >= struc.rgmstr.size() || q >= struc.gmcstr.size() || struc.rgmstr[q] != Con::Boundary)
      continue;
    const int t = struc.tgamma[q], c = struc.gmcstr[q];
    if ((t != Type::Variance && t != Type::Ratio) || (c != Con::Positive && c != Con::Unconstrained) ||
        !(std::fabs(struc.gammas[q]) < 1e-4))
      continue;
    held.push_back(q);
  }
  if (!held.empty()) keep_point_before_reopening(struc, L, settling);
  for (std::size_t q : held) {
    struc.gammas[q] = reopen_value(struc, q) * (glm ? 1.0 : 0.01);
    struc.rgmstr[q] = struc.gmcstr[q];
  }
  return !held.empty();
}

// A message that ends the fit, followed by what is known of its cause.
std::string with_report(const std::string& message, const FitReading& r) {
  const std::string report = singularity_report(r);
  return report.empty() ? message + "\n" : message + "\n" + report + "\n";
}

// A message for singular rows of the AI matrix.  When the fit has fallen
// well below the best it reached, the rows are singular where the updates
// took it, and the start is the likely cause: the rows are named, then the
// note that says so (and any cause in the data).
std::string singular_ending(const std::string& message, const FitReading& r, bool stored) {
  const std::string note = divergence_note(r, stored);
  if (note.empty()) return with_report(message, r);
  const std::vector<int> params = singular_parameters(r.struc, r.ngamma);
  std::string out = message + "\n";
  for (std::size_t i = 0; i < params.size(); ++i)
    out += (i == 0 ? std::string(params.size() == 1 ? "The row of the variance parameter "
                                                    : "The rows of the variance parameters ")
                   : std::string(i + 1 == params.size() ? " and " : ", ")) +
           parameter_label(r.struc, params[i]);
  if (!params.empty())
    out += params.size() == 1 ? " in the AI matrix is singular at the values the fit reached.\n"
                              : " in the AI matrix are singular at the values the fit reached.\n";
  const std::string cause = likely_causes(r, params);
  return out + note + (cause.empty() ? std::string() : cause + "\n");
}

// "%d singularities in the Average Information matrix." for slot 36.
std::string ai_singularity_text(const OPTIONS& control) {
  return text("%d singularities in the Average Information matrix.\n",
              control.opt(Opt::AiSingular));
}

// Faults whose text asks for more workspace (or memory): the workspace
// itself (6), the ordering (7 to 43 but 9), the equations (9, 333), the
// absorption of the AI matrix (400s), the scores (3000 and above) and the
// absorption (above 100000).
bool workspace_fault(int f) {
  return (f >= 6 && f <= 43) || f == 333 || (f >= 400 && f < 500) || (f >= 3000 && f != 3015 && f < 100000) ||
         (f > 100000 && f <= 200000);
}

// The ordering ran out of room for its cells (the fault its elimination
// sets when the store is full; other ordering faults are not of space).
bool ordering_space_fault(int f) { return f == 13 || f == 15 || f == 17 || f == 19; }

// The size to suggest after a pass failed for space: an estimate from the
// design rows, and never less than twice the size given.
std::string pass_advice(const FitReading& r, const std::string& why) {
  const std::int64_t twice = 2 * static_cast<std::int64_t>(r.tmp.lenx);
  std::string advice =
      workspace_advice(r.tmp.lenx, std::max(twice, fit_words_estimate(r.inter, r.tmp)), why);
  const std::string above = level_above_count(r.inter, r.rdata);
  if (!above.empty()) {
    while (!advice.empty() && (advice.back() == '\n' || advice.back() == ' ')) advice.pop_back();
    advice += "\nLikely cause: " + above + ".";
  }
  return advice;
}

// The text of an engine fault, with the sizes when it is one of space.
std::string fault_text(const FitReading& r, int f) {
  std::string t = structure_fault_message(f, failed_structure().cls);
  // A structure that could not be formed: which one, and at which values.
  const int32_t i = failed_structure().structure;
  if (f >= 1000 && f < 2000 && i >= 1 && i <= static_cast<int32_t>(r.struc.snames.size()) &&
      r.struc.struc.size() >= static_cast<std::size_t>(_struc) * static_cast<std::size_t>(i)) {
    const int* rec =
        r.struc.struc.data() + static_cast<std::size_t>(_struc) * static_cast<std::size_t>(i - 1);
    const int n2 = word(rec, Word::Params), p0 = word(rec, Word::First);
    // The values the evaluation failed at (the fit may have stepped back
    // from them since), else the current ones.
    const std::vector<double>& failed = failed_structure().values;
    std::string values;
    for (int p = p0;
         p0 >= 1 && p < p0 + n2 && p <= r.ngamma && p <= static_cast<int>(r.struc.gammas.size()) &&
         p <= static_cast<int>(r.struc.gnames.size());
         ++p) {
      const auto j = static_cast<std::size_t>(p - p0);
      const double v = failed.size() == static_cast<std::size_t>(n2) ? failed[j]
                                                                      : r.struc.gammas[static_cast<std::size_t>(p - 1)];
      values += (values.empty() ? "" : ", ") + r.struc.gnames[static_cast<std::size_t>(p - 1)] +
                " = " + text("%.6g", v);
    }
    t += text(" (structure %s, %s", r.struc.snames[static_cast<std::size_t>(i - 1)].c_str(),
              structure_label(std::vector<int>(rec, rec + _struc)).c_str());
    if (!values.empty())
      t += r.nit <= 1 ? ", at its starting values " + values + ": change its starts or its model"
                      : ", at " + values;
    t += ")";
    // A distance structure whose coordinates explain the fault, or a range
    // or smoothness the update took to 0 or below.
    if (f == 1006 && word(rec, Word::Class) == Class::Spatial) {
      std::string cause;
      for (int p = p0; p0 >= 1 && p < p0 + n2 && p <= r.ngamma &&
                       static_cast<std::size_t>(p) <= r.struc.tgamma.size() &&
                       static_cast<std::size_t>(p) <= r.struc.gnames.size();
           ++p) {
        const auto q = static_cast<std::size_t>(p - 1);
        const int type = r.struc.tgamma[q];
        const double v = failed.size() == static_cast<std::size_t>(n2) ? failed[q - (p0 - 1)] : r.struc.gammas[q];
        if ((type == Type::MaternPhi || type == Type::MaternNu || type == Type::BoundedBelow) && !(v > 0))
          cause = r.nit <= 1
                      ? text("%s starts at %g, outside its range (above 0)", r.struc.gnames[q].c_str(), v)
                      : text("the update took %s to %g, outside its range (above 0): the steps from "
                             "the starting values overshoot (a response on an extreme scale or an "
                             "outlying value makes them large); start nearer the optimum or check "
                             "the response",
                             r.struc.gnames[q].c_str(), v);
      }
      if (cause.empty()) cause = coordinate_cause(r.struc, i);
      if (!cause.empty()) t += "; likely cause: " + cause;
    }
  }
  if (workspace_fault(f))
    t +=
        std::string(t.back() == '.' ? " " : "; ") +
        pass_advice(r, text("the %d equations of this model need more (fault %d)", r.inter.neq, f));
  else if (f == 2020 && inverse_rows_out_of_room())
    t += "; the inverse of the equations did not fit in the workspace; " +
         pass_advice(r, text("the %d equations of this model need more", r.inter.neq));
  return t;
}

}  // namespace

// A fit that ends at a point whose log-likelihood has fallen well below the
// best it reached has not found its way to an optimum from its start (its
// steps overshoot the optimum or lead away from it): the note that says so
// and names the best pass's parameters, to start from instead; empty when
// the fit did not fall.  The counted passes
// are in the trace (the current one too when `stored`); L is the current
// pass's log-likelihood.
std::string divergence_note(const FitReading& r, bool stored) {
  // The log-likelihoods of a generalized model's passes are those of
  // different working models: a fall between them says nothing.
  if (!r.normal) return "";
  const auto& rows = r.tmp.trace;
  const int counted = std::min<int>(r.nit - (stored ? 0 : 1), static_cast<int>(rows.size()));
  int best = -1;
  for (int k = 0; k < counted; ++k)
    if (!rows[static_cast<std::size_t>(k)].empty() && std::isfinite(rows[static_cast<std::size_t>(k)][0]) &&
        (best < 0 || rows[static_cast<std::size_t>(k)][0] > rows[static_cast<std::size_t>(best)][0]))
      best = k;
  if (best < 0) return "";
  const double Lbest = rows[static_cast<std::size_t>(best)][0];
  const double L = stored && counted >= 1 ? rows[static_cast<std::size_t>(counted - 1)][0] : r.L;
  if (best == counted - 1 && stored) return "";
  if (std::isfinite(L) && L > Lbest - 1.0) return "";
  std::string values;
  const std::vector<double>& row = rows[static_cast<std::size_t>(best)];
  for (int i = r.struc.nfrstg; i <= r.ngamma; ++i) {
    const auto c = static_cast<std::size_t>(4 + i - r.struc.nfrstg);
    const auto q = static_cast<std::size_t>(i - 1);
    if (c >= row.size() || q >= r.struc.gnames.size() || q >= r.struc.rgmstr.size()) break;
    // Held parameters, and the variance of a single section, which the
    // fit keeps at 1 while it estimates the residual variance itself.
    const bool ratio_scale = r.struc.nsect == 1 && r.struc.nrsect.size() >= 2 &&
                             section_word(r.struc.nrsect.data(), 1, SectionWord::ScaleParam) == i &&
                             r.inter.ntrt == 1;
    if (r.struc.rgmstr[q] == Con::Fixed || r.struc.rgmstr[q] == Con::Constrained || ratio_scale ||
        row[c] == -1e-37)
      continue;
    values += (values.empty() ? "" : ", ") + r.struc.gnames[q] + " = " + text("%.4g", row[c]);
  }
  const std::string from =
      best == 0 ? text("%.6g (the starting values)", Lbest) : text("%.6g (iteration %d)", Lbest, best + 1);
  std::string note = text(
      "The log-likelihood fell from %s to %.6g: the updates from these starting values overshoot "
      "the optimum or lead away from it, so the starting values are likely too far from it; start "
      "nearer",
      from.c_str(), L);
  // The best pass after the first names values to start from.
  if (best > 0 && !values.empty())
    note += text(", for instance from the values of iteration %d: ", best + 1) + values;
  return note + ".\n";
}

namespace {

// The residual correlation structures whose start lies near the bound of
// their correlation (|start| >= 0.9), as "name = start" with the structure,
// from the starting values in the first trace row.
std::string correlation_starts_near_bound(const FitReading& r) {
  const VSTRUCT& st = r.struc;
  if (r.tmp.trace.empty()) return "";
  const std::vector<double>& row0 = r.tmp.trace[0];
  int first_residual = st.nstruc + 1;
  for (int j = 1; j <= st.nsect && static_cast<std::size_t>(3 * j) <= st.nrsect.size(); ++j) {
    const int first = section_word(st.nrsect.data(), j, SectionWord::FirstStruc);
    if (first >= 1) first_residual = std::min(first_residual, first);
  }
  std::string out;
  for (int k = first_residual - 1; k >= 0 && k < st.nstruc; ++k) {
    const std::size_t rec = static_cast<std::size_t>(_struc) * static_cast<std::size_t>(k);
    if (rec + 3 >= st.struc.size()) break;
    const int cls = word(&st.struc[rec], Word::Class), p0 = word(&st.struc[rec], Word::First);
    if (cls != Class::Autoregressive || p0 < st.nfrstg || p0 > r.ngamma) continue;  // first-order autoregressive
    const auto c = static_cast<std::size_t>(4 + p0 - st.nfrstg);
    if (c >= row0.size() || !(std::fabs(row0[c]) >= 0.9)) continue;
    out += (out.empty() ? "" : ", ") + st.gnames[static_cast<std::size_t>(p0 - 1)] + " (" +
           st.snames[static_cast<std::size_t>(k)] + text(", %g at the first iteration)", row0[c]);
  }
  return out;
}

}  // namespace

// A generalized model whose REML log-likelihood of the working variates has
// fallen by an order of magnitude below the best counted pass: the PQL
// passes ran away (working variates of linear predictors gone far beyond
// the data, a random variance growing without bound), and the point they
// settle at is no optimum of the model.  The message that ends the fit,
// with the likely cause; empty while the passes hold.
std::string glm_runaway(const FitModel& model, const FitReading& r) {
  if (!model.glm) return "";
  const auto& rows = r.tmp.trace;
  const int counted = std::min<int>(r.nit, static_cast<int>(rows.size()));
  if (counted < 2) return "";
  int best = -1;
  for (int k = 0; k < counted - 1; ++k)
    if (!rows[static_cast<std::size_t>(k)].empty() && std::isfinite(rows[static_cast<std::size_t>(k)][0]) &&
        (best < 0 || rows[static_cast<std::size_t>(k)][0] > rows[static_cast<std::size_t>(best)][0]))
      best = k;
  if (best < 0) return "";
  const double Lbest = rows[static_cast<std::size_t>(best)][0];
  const double L = rows[static_cast<std::size_t>(counted - 1)][0];
  const double margin =
      10.0 * std::max(std::fabs(Lbest), static_cast<double>(std::max(r.views.nrow, 1)));
  if (std::isfinite(L) && L >= Lbest - margin) return "";
  std::string msg = text(
      "The PQL passes of the generalized model ran away: the REML log-likelihood of the working "
      "variates fell from %.6g (iteration %d) to %.6g (iteration %d), far below, where no optimum "
      "of the model lies; the fit has not converged.\n",
      Lbest, best + 1, L, counted);
  const std::string near = correlation_starts_near_bound(r);
  if (!near.empty())
    msg += "Likely cause: the start of the residual first-order autoregressive correlation " + near +
           ", near the bound of the correlation: the working variates formed at such a correlation "
           "leave the data; start it nearer 0.\n";
  else
    msg += "Likely cause: the starting values of the variance parameters, too far from the optimum; "
           "start nearer it.\n";
  return msg;
}

// An extended factor-analytic structure that holds a specific variance at
// zero carries that trait by its factors, which the equations and the
// scores build only for the first or last structure of a direct product.
// When the fit zeroes one of a structure in the middle of three or more,
// the pass has formed a model without that trait's variance: the fit ends
// here, naming the structure and the variance, instead of failing later
// on the singular matrices of that model.
void check_middle_zero_psi(const FitReading& r) {
  const VSTRUCT& s = r.struc;
  const std::size_t L = static_cast<std::size_t>(std::max(s.lstruc, 0));
  if (L < static_cast<std::size_t>(word_number(Word::Zeroed))) return;
  for (const MiddleXfa& x : middle_xfa_structures(s)) {
    const std::size_t k = static_cast<std::size_t>(x.k);
    if ((k + 1) * L > s.struc.size()) continue;
    const int* rec = s.struc.data() + k * L;
    if (word(rec, Word::Zeroed) <= 0) continue;
    const int p0 = word(rec, Word::First), p = word(rec, Word::Order) - word(rec, Word::Factors);
    std::string held;
    for (int i = p0; i >= 1 && i < p0 + p && i <= static_cast<int>(s.gammas.size()); ++i)
      if (s.gammas[static_cast<std::size_t>(i - 1)] == 0.0 &&
          static_cast<std::size_t>(i - 1) < s.gnames.size())
        held += (held.empty() ? "" : ", ") + s.gnames[static_cast<std::size_t>(i - 1)];
    const std::string& sname = s.snames[k];
    throw RInputError(text(
        "Gparam element %s: the fit set the specific variance %s of its structure %s "
        "(extended factor-analytic, structure %d of %d) to zero at pass %d: an extended "
        "factor-analytic structure with a specific variance at zero is fitted only as the "
        "first or last structure of its term; put it first or last in the term.\n",
        sname.substr(0, sname.find('!')).c_str(), held.c_str(), sname.c_str(), x.place, x.count,
        r.nit));
  }
}

// The trait of a specific variance at zero is carried by the factors of its
// structure, which the equations build only among the sparse equations and
// for at most 100 factors (fault 315 otherwise): the fit ends naming the
// structure and the variance, since no step mends the layout.
void check_closed_trait_fault(const FitReading& r) {
  if (r.ifault != 315) return;
  const VSTRUCT& s = r.struc;
  const std::size_t L = static_cast<std::size_t>(std::max(s.lstruc, 0));
  if (L < static_cast<std::size_t>(word_number(Word::Factors))) return;
  for (int k = 0; k < s.nstruc && (static_cast<std::size_t>(k) + 1) * L <= s.struc.size(); ++k) {
    const int* rec = s.struc.data() + static_cast<std::size_t>(k) * L;
    if (word(rec, Word::Class) != Class::Xfa) continue;
    const int p0 = word(rec, Word::First), p = word(rec, Word::Order) - word(rec, Word::Factors);
    std::string held;
    for (int i = p0; i >= 1 && i < p0 + p && i <= static_cast<int>(s.gammas.size()) &&
                     i <= static_cast<int>(s.gnames.size());
         ++i)
      if (s.gammas[static_cast<std::size_t>(i - 1)] == 0.0)
        held += (held.empty() ? "" : ", ") + s.gnames[static_cast<std::size_t>(i - 1)];
    if (held.empty() || static_cast<std::size_t>(k) >= s.snames.size()) continue;
    const bool too_many = word(rec, Word::Factors) > 100;
    throw RInputError(text(
        "%s: the extended factor-analytic structure %s holds its specific variance %s at zero, "
        "whose trait its factors carry only when the term's equations lie among the sparse "
        "equations and it has at most 100 factors; %s\n",
        fault_message(315), s.snames[static_cast<std::size_t>(k)].c_str(), held.c_str(),
        too_many ? "fit it with at most 100 factors"
                 : "fit the term among the sparse equations (not in the dense part)"));
  }
}

// Faults of the pass that end the fit at once: a structure or residual model
// this version does not build, and exhausted workspace.
void check_pass_fault(const FitReading& r, const PredictionAreas& pred, const PREDICT& xtab) {
  const int ifault = r.ifault;
  check_middle_zero_psi(r);
  check_closed_trait_fault(r);
  if (ifault != 0 && unbuilt_structure().structure > 0) {
    const int32_t i = unbuilt_structure().structure;
    const std::string name = i <= static_cast<int32_t>(r.struc.snames.size())
                                 ? r.struc.snames[static_cast<std::size_t>(i - 1)]
                                 : std::to_string(i);
    throw RInputError(text("Variance structure %s (class %d) is not fitted by this version "
                           "of aireml.\n",
                           name.c_str(), unbuilt_structure().cls));
  }
  if (ifault != 0 && residual_model_unavailable()[0] != '\0')
    throw RInputError(text("%s.\n", residual_model_unavailable()));
  if (ifault == 6 && pred.predicting && pred.prdval[0] == kPredictionFailed)
    throw RInputError(
        text("The prediction design store is too small for the prediction "
             "vectors; increase pworkspace (now %d words)\n",
             xtab.lenxp));
  if (ifault == 6)
    throw RInputError(
        text("Insufficient memory; current workspace is approx %gMb. ",
             static_cast<double>(r.tmp.lenx) * 8 / 1e6) +
        pass_advice(r, text("the %d equations of this model need more", r.inter.neq)) + "\n");
  // The order depends on the pattern of the equations only: a pass with
  // reduced updates would run out of room again.
  if (ordering_space_fault(ifault))
    throw RInputError(
        std::string(fault_message(ifault)) + "; " +
        pass_advice(r, text("ordering the %d equations ran out of room for their fill "
                            "(fault %d)",
                            r.inter.neq, ifault)) +
        "\n");
  if (ifault == 44) {
    // The residual sections do not cover the design rows: no step mends it.
    long long rows = 0;
    for (int k = 0; k < r.struc.nsect && 3 * static_cast<std::size_t>(k) < r.struc.nrsect.size();
         ++k)
      rows += section_word(r.struc.nrsect.data(), k + 1, SectionWord::Rows);
    if (r.struc.nsect < 1)
      throw RInputError(
          text("%s\nRparam holds no residual section: a fit needs one at least, whose sizes "
               "cover the %d design rows (records with a response, times traits)",
               fault_message(44), r.views.nrow));
    throw RInputError(
        text("%s\nThe residual sections of Rparam cover %lld design rows (their 'size'), but "
             "the data give %d (records with a response, times traits)",
             fault_message(44), rows, r.views.nrow));
  }
}

// The update counts of the pass, its warnings and the repairs of
// unstructured matrices.
void report_pass(const LoopProgress& progress, const OPTIONS& control, WORK& tmp,
                 PassResult& pass) {
  pass.R = control.opt(Opt::UpdateCount);
  pass.S = control.opt(Opt::Restrained);
  if (control.opt(Opt::NegativePivots) > 0)
    r_warning(
        text("%d negative pivots treated as singularities.\n", control.opt(Opt::NegativePivots)));
  if (pass.ifault == 2130) r_warning(text("Residual SS is %g\n", pass.x[0]));
  if (pass.ifault == 1006)
    r_warning("Tamzel failed to invert a spatially indexed corelation structure\n");
  pass.aiopt10 = control.opt(Opt::UsRepairs) == 0 ? 32 : control.opt(Opt::UsRepairs) + 48;
  if (control.opt(Opt::UsRepairs) > 0) {
    tmp.nbends += control.opt(Opt::UsRepairs);
    if (tmp.nbends <= 9)
      r_warning(text("%s %d %s %d %s\n", "US updates modified", control.opt(Opt::UsRepairs),
                     "times in iteration", progress.nit, "to remain positive definite."));
  }
}

// A fault, a non-finite or decreased log-likelihood (normal models) is an
// exception; an inner GLM pass is not counted; the final pass of the loop is
// always counted.
PassVerdict classify_pass(const FitModel& model, const LoopProgress& progress, const FIT& reml,
                          OPTIONS& control, WORK& tmp, PassResult& pass) {
  pass.L = *reml.P_loglik;
  if (progress.final_pass && control.opt(Opt::PassSelector) == 0) return PassVerdict::kCounted;
  control.opt(Opt::XfaControl) = 0;
  if (pass.ifault > 0) return PassVerdict::kException;
  if (!std::isfinite(pass.L) || !std::isfinite(*reml.P_sigma2))
    return PassVerdict::kException;  // stepped back from, or an error on the first pass
  if (control.opt(Opt::UsRepairs) == 0 && progress.Lp - 10 - 0.2 * pass.nwv > pass.L &&
      model.normal)
    return PassVerdict::kException;
  if (model.glm && control.opt(Opt::PassSelector) != 0) return PassVerdict::kInnerGlm;
  if (model.glm) tmp.iloop = 2 * control.glmminloop;
  return PassVerdict::kCounted;
}

// New singularities of the design: a note on the first pass, a warning when
// a later pass changes the degrees of freedom (and the pass and the terms
// that lost an effect are kept for the closing report).
void design_singularities(const FIT& reml, const MODEL& inter, const OPTIONS& control,
                          LoopProgress& progress) {
  const int nsing = *reml.P_nsing, nedf = *reml.P_nedf;
  const int nterms = std::max(inter.nfactp, 0);
  std::vector<int> noeff(reml.P_noeff, reml.P_noeff + nterms);
  if (nsing > progress.knneg) {
    if (progress.nit == 1) {
      if (control.opt(Opt::PivotTol1) != 0)
        notice("%d new singularities (tolerance exponents %d %d)\n", nsing - progress.knneg,
               control.opt(Opt::PivotTol1), control.opt(Opt::PivotTol2));
      else if (control.debug != 0)
        Rprintf("%d singularities detected in the design matrix\n", nsing);
    } else if (nedf != progress.prevnedf) {
      r_warning(text("%d %s %s\n", nsing - progress.knneg,
                     " more singularities detected in the design.",
                     " Reset tol if the new df are correct."));
      if (progress.rank_changed_at == 0) {
        progress.rank_changed_at = progress.nit;
        for (int j = 0; j < nterms && static_cast<std::size_t>(j) < progress.noeff_last.size(); ++j)
          if (noeff[static_cast<std::size_t>(j)] < progress.noeff_last[static_cast<std::size_t>(j)])
            progress.rank_terms.push_back(j);
      }
    }
    progress.knneg = nsing;
  }
  progress.prevnedf = nedf;
  progress.noeff_last = std::move(noeff);
}

// Trace row `row` (0-based): L, sigma2, nedf, the step size and the traced
// parameters g[nfrstg - 1 .. ngamma - 1]; the table grows when needed.
void store_trace(const FitModel& model, const TraceLayout& trace, const FIT& reml,
                 const OPTIONS& control, const VSTRUCT& struc, WORK& tmp, int row,
                 const double* g) {
  const int width = trace.width;
  if (row >= static_cast<int>(tmp.trace.size()))
    tmp.trace.resize(static_cast<std::size_t>(row) + 1,
                     std::vector<double>(static_cast<std::size_t>(std::max(width, 0)), -1e-37));
  std::vector<double>& t = tmp.trace[static_cast<std::size_t>(row)];
  t.assign(static_cast<std::size_t>(std::max(width, 0)), -1e-37);
  t[0] = *reml.P_loglik;
  t[1] = *reml.P_sigma2;
  t[2] = *reml.P_nedf;
  t[3] = control.stepsz;
  for (int i = struc.nfrstg; i <= model.ngamma; ++i)
    t[static_cast<std::size_t>(4 + i - struc.nfrstg)] = g[i - 1];
}

// The trace row of the pass and, with trace on, its line (the header and
// the format on the first pass).
void trace_pass(const FitModel& model, const LoopProgress& progress, const PassResult& pass,
                const FIT& reml, const OPTIONS& control, const VSTRUCT& struc, WORK& tmp,
                TraceLayout& trace) {
  store_trace(model, trace, reml, control, struc, tmp, progress.nit - 1, reml.P_prvgam);
  if (control.trace == 0) return;
  const double s2 = *reml.P_sigma2;
  if (progress.nit == 1) {
    notice("          LogLik        Sigma2     DF     wall    cpu\n");
    trace.form = format(pass.L, s2);
  }
  const std::string line = trace_line(trace.form, progress.nit, pass.L, s2, *reml.P_nedf);
  if (pass.S > 0)
    notice("%s (%d restrained)\n", line.c_str(), pass.S);
  else
    notice("%s\n", line.c_str());
}

// Singularities of the AI matrix: an error the first time, else a warning.
void ai_singularities(const FitReading& r, OPTIONS& control) {
  if (control.opt(Opt::AiSingular) <= 0) return;
  const std::string msg = ai_singularity_text(control);
  if (control.opt(Opt::AiSingular) != control.aising && control.aising == 0)
    throw RInputError(singular_ending("Singularities in the average information matrix.", r, true));
  r_warning(msg);
  control.aising = control.opt(Opt::AiSingular);
}

// The history of the pass for the damping of oscillating parameters.
void damp_oscillation(const FitModel& model, const LoopProgress& progress, const PassResult& pass,
                      const FIT& reml, OPTIONS& control, VSTRUCT& struc, Settling& settling) {
  double pc = 0.0;
  keepGammas(reml.P_prvgam, struc.gammas.data(), struc.tgamma.data(), model.ngamma, progress.nit,
             pass.L, control.stepsz, control.oscillate, struc.rgmstr.data(), 0, pc);
  centre_alternation(model, reml, struc, settling);
}

namespace {

// A parameter the update still moves: not fixed, linked, singular or held
// at a boundary (Fixed to Boundary, also when raised by 50 for a restrained
// step), and not a loading the schedule holds.
bool moving_parameter(int code) {
  const int c = code % kConModulus;
  return code != Con::Held && (c < Con::Fixed || c > Con::Boundary);
}

}  // namespace

// In a generalized model, a parameter whose change over this pass reverses
// its change over the pass before at half its size or more alternates about
// the point between two passes rather than approaching it: the iteration
// (working variates and AI step in turn, the update seeing only the second)
// can do so for ever, with an amplitude that even grows.  Its next value
// goes halfway, to the middle of the swing, which takes out the alternating
// part of the iteration; a pass that did so does not count as converged.
// Parameters within 1e-7 of zero are left alone, and so are changes below
// 1e-4 of the value unless the log-likelihood itself swings between the
// last passes by more than 1e-3: with strongly weighted working variates
// (counts far from their means) a swing of a correlation by 1e-5 of its
// value moves the log-likelihood by several hundredths, and the fit would
// stop at one end of the swing.  (The update centres the swings of its
// own steps; a normal model is left to it.)
void centre_alternation(const FitModel& model, const FIT& reml, VSTRUCT& struc,
                        Settling& settling) {
  settling.alternating = false;
  if (!model.glm) return;
  const double L = *reml.P_loglik;
  std::vector<double>& h = settling.last_L;
  const bool swinging = h.size() == 2 && (L - h[1]) * (h[1] - h[0]) < 0 &&
                        std::min(std::fabs(L - h[1]), std::fabs(h[1] - h[0])) > 1e-3;
  if (h.size() == 2) h.erase(h.begin());
  h.push_back(L);
  const double floor = swinging ? 1e-7 : 1e-4;
  const int ng = model.ngamma;
  const double* g = reml.P_prvgam;
  double* next = struc.gammas.data();
  if (settling.last_step.size() != static_cast<std::size_t>(std::max(ng, 0)))
    settling.last_step.assign(static_cast<std::size_t>(std::max(ng, 0)), 0.0);
  for (int i = struc.nfrstg - 1; i < ng; ++i) {
    const auto u = static_cast<std::size_t>(i);
    const double d = next[i] - g[i], before = settling.last_step[u];
    settling.last_step[u] = d;
    if (!moving_parameter(struc.rgmstr[u]) || !(std::fabs(g[i]) > 1e-7)) continue;
    if (d * before < 0 && std::fabs(d) >= 0.5 * std::fabs(before) &&
        std::fabs(d) > floor * std::fabs(g[i])) {
      next[i] = g[i] + 0.5 * d;
      settling.last_step[u] = 0.5 * d;
      settling.alternating = true;
    }
  }
}

double largest_change(const FIT& reml, const VSTRUCT& struc) {
  return largest_settling_change(struc, reml.P_prvgam, struc.gammas.data());
}

double largest_settling_change(const VSTRUCT& struc, const double* from, const double* to) {
  std::vector<char> rotated(static_cast<std::size_t>(std::max(struc.ngamma, 0)), 0);
  const std::size_t L = static_cast<std::size_t>(std::max(struc.lstruc, 0));
  const std::size_t words = static_cast<std::size_t>(word_number(Word::Rotated));
  for (int k = 0; k < struc.nstruc && L >= words; ++k) {
    const std::size_t r = static_cast<std::size_t>(k) * L;
    if (r + words > struc.struc.size()) continue;
    const int* rec = struc.struc.data() + r;
    if (word(rec, Word::Class) != Class::Xfa || word(rec, Word::Rotated) <= 0) continue;
    const long long first = word(rec, Word::First), n2 = word(rec, Word::Params);
    const long long psi = word(rec, Word::Order) - word(rec, Word::Factors);
    for (long long i = first + psi; first >= 1 && i < first + n2 && i <= struc.ngamma; ++i)
      rotated[static_cast<std::size_t>(i - 1)] = 1;
  }
  double largest = -1.0;
  for (int i = struc.nfrstg; i <= struc.ngamma; ++i) {
    if (rotated[static_cast<std::size_t>(i - 1)]) continue;
    const double g = from[i - 1], nx = to[i - 1];
    if (std::fabs(g) > 1e-7) largest = std::max(largest, std::fabs((nx - g) / g) * 100);
    // A parameter that leaves the neighbourhood of 0 (a covariance started
    // nearly at 0 grows by a bounded factor per pass) is still moving,
    // measured against its new value.
    else if (std::fabs(nx) > 1e-7) largest = std::max(largest, std::fabs((nx - g) / nx) * 100);
  }
  return largest;
}

// After a counted pass: true when the loop stops (the final pass, the
// iteration limit, or convergence with nothing more to form); otherwise the
// next pass follows, extra or final when convergence asks for it.
bool loop_stops(const FitModel& model, const PassResult& pass, const PredictionAreas& pred,
                FIT& reml, OPTIONS& control, VSTRUCT& struc, LoopProgress& progress,
                Settling& settling) {
  if (progress.final != 0 || progress.nit >= control.maxit) return true;
  if (pass.R / 10 + pass.S <= 1) control.stepsz = 1.0;
  if (!convergence_test(model, pass, reml, control, struc, progress, settling)) return false;
  *reml.P_converge = 1;
  if (control.extra > 0) {
    control.extra = (control.extra - 1) % std::max(control.maxit, 1);
    progress.final = control.extra == 0 ? 1 : 0;
    return false;
  }
  if (pred.predicting || control.kenwrd == 6 || control.opt(Opt::DenseAi) < 0 ||
      control.opt(Opt::OutlierLevel2) > 1) {
    control.maxit = progress.nit + 1;
    return false;
  }
  return true;
}

// The convergence rules on the log-likelihood, the step scale (Q) and the
// update counts (R, S); Lp becomes the log-likelihood of this pass.
bool convergence_test(const FitModel& model, const PassResult& pass, const FIT& reml,
                      OPTIONS& control, VSTRUCT& struc, LoopProgress& progress,
                      Settling& settling) {
  const int R = pass.R, S = pass.S;
  const double L = pass.L;
  const double Q = control.opt(Opt::StepScale);
  bool converged = false;
  if (pass.nwv == 1 && model.normal) {
    converged = true;
  } else if (0.002 * progress.nit > std::fabs(progress.Lp - L) && (Q - 1000) * (Q - 1000) < 0.001 &&
             R <= 1 && S == 0) {
    converged = true;
  } else {
    const double C = S + L;
    converged = std::fabs(C - progress.confla) < 0.001 && R <= 1 && std::fabs(Q - 1000) < 0.01;
    progress.confla = C;
  }
  // A rotated structure holds a loading while the rotation moves it, so
  // that its fit approaches the optimum linearly, at times slowly, with
  // small rises of the log-likelihood that the tests above accept: a
  // pass counts only when it no longer raises the log-likelihood.
  if (converged && has_rotated_xfa(struc) &&
      std::fabs(L - progress.Lp) >= std::max(1e-6, 1e-11 * std::fabs(L)))
    converged = false;
  // Parameters that still move by more than 1 % between passes, or swing
  // about a point, have not converged, however flat the log-likelihood.
  if (converged && (settling.alternating || largest_change(reml, struc) > 1.0)) converged = false;
  progress.Lp = L;
  if (!reopened_variances_settled(struc, settling)) converged = false;
  // Going back needs passes to settle as well: not on the last passes.
  if (converged) {
    const double before = settling.before_reopen_L;
    switch (return_before_reopening(model, L, reml, struc, settling,
                                    progress.nit + 2 <= control.maxit)) {
      case ReturnVerdict::kStay:
        break;
      case ReturnVerdict::kBack:
        converged = false;
        break;
      case ReturnVerdict::kCannot:
        // One more pass forms the results, and the fit ends unconverged.
        r_warning(text("%s %.6f %s %.6f%s",
                       "After reopening variances held at zero the fit settled at a log-likelihood of",
                       L, "below the", before,
                       " it had reached before, and could not return there: it is not at the "
                       "optimum.\n"));
        control.maxit = std::min(control.maxit, progress.nit + 1);
        converged = false;
        break;
    }
  }
  if (converged && reopen_zero_variances(struc, L, control, settling)) converged = false;
  // A reopened variance needs passes to settle: not on the last passes.
  if (converged && progress.nit + 2 <= control.maxit &&
      reopen_held_variances(struc, L, model.ngamma, model.glm, settling))
    converged = false;
  return converged;
}

// An exception: counted, its AI singularities reported; true when it ends
// the fit (an R error when fail is 2, else a warning), false when the pass
// is to be stepped back from.
bool exception_ends_fit(const FitReading& r, const PassResult& pass, OPTIONS& control,
                        FailureNotes& failures) {
  const int ifault = pass.ifault;
  ++failures.nfault;
  failures.exceptions.push_back(exception_note(r, failures.last_good, failures.last_good_L));
  if (r.nit == 1 && ifault <= 0 && !std::isfinite(pass.L)) {
    const std::string cause = likely_causes(r, std::vector<int>());
    throw RInputError(
        "The log-likelihood at the starting values is not finite; check the scale of the response "
        "and of the starting values" + (cause.empty() ? std::string() : "\n" + cause));
  }
  if (control.opt(Opt::AiSingular) > 0) {
    const std::string msg = ai_singularity_text(control);
    if (control.aising == 0)
      throw RInputError(
          singular_ending("Singularity in the Average Information matrix.", r, false));
    r_warning(msg);
    control.opt(Opt::AiSingular) = 0;
  }
  if (ifault > 2000) {
    // The fault number alone names no cause: its text follows, and for a
    // residual without variation the sums that show why.
    std::string cause = fault_text(r, ifault);
    if (ifault == 2130)
      cause += text(
          ": the residual sum of squares is %g on %d residual degrees of freedom; the "
          "records with a response must outnumber the fixed effects and not be fitted exactly",
          pass.x[0], *r.reml.P_nedf);
    error_or_warning(control.fail, text("Iteration failed; ifault: %d\n%s\n", ifault, cause.c_str()));
    return true;
  }
  if (ifault == 3 || pass.aiopt10 > 52) {
    error_or_warning(control.fail,
                     text("Convergence failed: terminating with nfault %d\n", failures.nfault));
    return true;
  }
  if (failures.nfault > 3) {
    std::string notes;
    for (const std::string& e : failures.exceptions) notes += e + "\n";
    const std::string cause = likely_causes(r, singular_parameters(r.struc, r.ngamma));
    if (!cause.empty()) notes += cause + "\n";
    if (const std::string none = no_pass_counted(r, failures.last_good); !none.empty()) notes += none + "\n";
    error_or_warning(control.fail,
                     "The estimation was aborted; too many exceptions.\nThe passes that "
                     "failed, each stepped back from with a smaller step:\n" +
                         notes + divergence_note(r, false));
    return true;
  }
  if (ifault < 0) {
    if (control.aising == 0)
      throw RInputError(singular_ending("Singularity in the AI matrix.", r, false));
    r_warning("Singularity in the AI matrix.\n");
  } else if (ifault >= 1 && ifault <= 9) {
    notice("The estimation was aborted; 0 < ifault <= 9 (%d)\n", ifault);
    error_or_warning(control.fail, fault_text(r, ifault));
    return true;
  }
  return false;
}

// Step back: the next parameters move most of the way back to those of the
// last normal pass and the step is reduced; the pass is repeated, or when
// hardly anything moved a final pass follows.
void step_back(const FitReading& r, const FIT& reml, OPTIONS& control, VSTRUCT& struc,
               LoopProgress& progress, Settling& settling) {
  double pc = 0.0;
  keepGammas(reml.P_prvgam, struc.gammas.data(), struc.tgamma.data(), r.ngamma, progress.nit, r.L,
             control.stepsz, control.oscillate, struc.rgmstr.data(), -1, pc);
  if (control.stepsz < 1) pc /= control.stepsz;
  control.stepsz = 0.1;
  if (r.ifault <= 0)
    r_warning(text("%s %g %s (%g)\n", "Log-likelihood decreased to ", r.L,
                   "; trying with reduced updates", pc));
  else {
    const std::string cause = fault_text(r, r.ifault);
    r_warning(text("%s %d %s", "Likelihood evaluation failed with fault", r.ifault,
                   "; trying with reduced updates") +
              " (fault " + std::to_string(r.ifault) + ": " + cause + ")\n");
    error_or_warning(control.fail, cause);
  }
  std::fill(settling.last_step.begin(), settling.last_step.end(), 0.0);
  settling.last_L.clear();
  if (pc < 1e-5)
    control.maxit = progress.nit + 1;
  else
    progress.nit -= 1;
}

}  // namespace tamzel_r

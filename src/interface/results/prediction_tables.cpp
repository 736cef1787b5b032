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

void aipvals(PREDICT& xtab, const MODEL& inter, const VSTRUCT& struc, const WORK& tmp, FIT& reml) {
  (void)tmp;
  const int nf = xtab.nfinmd, npvals = xtab.npvals;
  int32_t* nptabl = xtab.P_nptabl;
  int32_t* npfact = xtab.P_npfact;
  const int32_t* ivals = xtab.P_ivals;
  const double* pvals = xtab.P_pvals;
  auto tab = [&](int ip, int k) -> int32_t& { return nptabl[16 * (ip - 1) + k - 1]; };
  auto b0 = [&](int f, int k) -> int32_t& { return npfact[8 * (f - 1) + k - 1]; };
  auto rec = [&](int ip, int f, int k) -> int32_t& {
    return npfact[8 * (static_cast<long long>(ip) * nf + f - 1) + k - 1];
  };
  const int32_t* pcode = int32_view(xtab.xp.data() + xtab.lpcode);
  auto o = [&](long long k) { return static_cast<long long>(pcode[2 * (k - 1)]); };
  auto t = [&](long long k) { return pcode[2 * (k - 1) + 1]; };
  const double* values = xtab.xp.data() + xtab.lxbvrb - 1;
  const double* variances = values + npvals;
  const long long lenprc = xtab.lenprc;
  auto V = [&](long long k, long long l) {
    const long long at = o(k) + l;
    return at >= 1 && at <= lenprc ? variances[at - 1] : _unset;
  };
  auto name_of = [&](int f) {
    const int g = b0(f, 1);
    return g >= 1 && g <= static_cast<int>(inter.factor_names.size())
               ? inter.factor_names[static_cast<std::size_t>(g - 1)]
               : std::to_string(f);
  };
  auto column_mean = [&](int p) {
    const std::size_t at = static_cast<std::size_t>(4 * (p - 1) + 1);
    return p >= 1 && at < inter.summry.size() ? inter.summry[at] : 0.0;
  };
  auto nlev_of = [&](int g) { return g >= 1 && g <= inter.nfact ? inter.P_nlev[g - 1] : 0; };

  // The associated table factors of statement 1's list.
  std::vector<int> associated;
  if (xtab.npred >= 1 && tab(1, 9) > 0) {
    const int p = tab(1, 9);
    const int code = ivals[p - 1];
    for (int k = 1; k <= code / 10 + code % 10; ++k) associated.push_back(ivals[p - 1 + k]);
  }
  auto is_assoc = [&](int f) {
    return std::find(associated.begin(), associated.end(), f) != associated.end();
  };

  std::vector<std::string>& out = xtab.pvtext;
  out.push_back("- The predictions are obtained by averaging across the hypertable\n"
                "  calculated from model terms constructed solely from factors in\n"
                "  the averaging and classify sets.");
  out.push_back("- Use 'average' to move ignored factors into the averaging set.");
  if (xtab.npred >= 1 && tab(1, 9) > 0)
    out.push_back("Associated factors are all included unless model terms involving them\n"
                  "  are explicitly ignored.");

  const long long pvrow = xtab.pvrow, pvcol = xtab.pvcol;
  double* prdvals = reml.P_prdvals;
  auto cell = [&](long long k, int c) -> double* {
    if (k < 1 || k > pvrow || c > pvcol) return nullptr;
    return prdvals + (c - 1) * pvrow + (k - 1);
  };
  auto put = [&](long long k, int c, double v) {
    if (double* p = cell(k, c)) *p = v;
  };
  const long long lenavsed = 10LL * xtab.npred;
  int64_t vpos = 0;
  const int64_t lenvpv = std::max(xtab.lenVpvals, 1);
  const int link = inter.link;
  // The model frame numbers the links as the GLM step does; the
  // back-transformation numbers inverse, the two negative-binomial forms and
  // the censored normal otherwise.
  const int back = link == 7 ? 8 : link == 15 ? 9 : link == 17 ? 10 : link == 8 ? 0 : link;

  long long c = 0;  // last value index of the previous statement
  for (int ip = 1; ip <= xtab.npred; ++ip) {
    if (tab(ip, 16) < 0) throw RInputError("Prediction aborted\n");
    if (!associated.empty()) {
      std::string line = "- Associated factors: ";
      for (int f : associated) line += name_of(f) + " ";
      out.push_back(line);
    }
    std::vector<std::string> via, simple, present, ignored;
    // Consecutive values per odometer step: the trait values of the cell,
    // as the design formed them.
    int span = std::max(inter.ntrt, 1);
    for (int f = 1; f <= nf; ++f)
      if (b0(f, 2) == 0) span = rec(ip, f, 1) > 0 ? std::max(rec(ip, f, 3), 1) : rec(ip, f, 4) > 0 ? 1 : span;
    for (int j = 1; j <= nf; ++j) {
      const int f = rec(ip, j, 8);
      if (f < 1 || f > nf) continue;
      int32_t* s = &rec(ip, f, 1);
      const int b2 = b0(f, 2), b3 = b0(f, 3), b4 = b0(f, 4), b5 = b0(f, 5), b6 = b0(f, 6);
      const std::string nm = name_of(f);
      if (s[0] != 0) {
        if (s[2] == 1) {
          s[5] = 0;
          if (b2 != 0) out.push_back(text("- %s is evaluated at %f", nm.c_str(), pvals[s[1] - 1]));
        } else if (s[2] > 1) {
          s[5] = b2 == 0 ? -1 : 0;
        }
        continue;
      }
      s[5] = -1;
      if (b2 == 0) {
        if (s[4] > 0)
          out.push_back(text("- %s levels are weighted with total %6.2f", nm.c_str(),
                             sum(pvals, s[3], s[3] + s[4] - 1)));
        else if (s[3] > 0) {
          if (is_assoc(f))
            via.push_back(nm);
          else if (tab(ip, 13) == 1)
            simple.push_back(nm);
          else {
            ignored.push_back(nm);
            out.push_back(text("- %s is averaged in fixed factors, ignored in random factors",
                               nm.c_str()));
          }
        }
        continue;
      }
      const int s4 = s[3], s5 = s[4];
      if (s4 == 0 && b4 != 0) {
        if (b5 != 0) {
          if (is_assoc(f))
            via.push_back(nm);
          else if (tab(ip, 13) == 1)
            simple.push_back(nm);
          else
            ignored.push_back(nm);
        } else if (!is_assoc(f)) {
          simple.push_back(nm);
        }
      } else if (s4 == 0 && b4 == 0 && b5 == 0) {
        out.push_back(text("- %s evaluated at average value of %f", nm.c_str(), column_mean(b2)));
      } else if (s4 == 0 && b4 == 0) {
        if (b3 != 0 || b6 != 0)
          out.push_back(text("- %s %s %s %f", "Model terms involving", nm.c_str(),
                             "are ignored if random and otherwise evaluated at", column_mean(b2)));
        else if (nlev_of(b0(f, 1)) > 1)
          out.push_back(text("- %s is evaluated at average covariate values", nm.c_str()));
        else if (!is_assoc(f))
          ignored.push_back(nm);
      } else if (s4 < 0) {
        present.push_back(nm);
      } else if (s5 == 0) {
        if (nlev_of(b0(f, 1)) > 1)
          out.push_back(text("- %s is in averaging set, evaluated at covariates means", nm.c_str()));
        else if (is_assoc(f))
          via.push_back(nm);
        else
          simple.push_back(nm);
      } else {
        const double total = sum(pvals, s4, s4 + s5 - 1);
        if (sumabs(pvals, s4, s4 + s5 - 1) == 0) {
          out.push_back(text("- %s terms have weights of zero", nm.c_str()));
        } else {
          std::string line = text("- %s levels are weighted with weights:\n ", nm.c_str());
          for (int k = 0; k < s5; ++k) {
            if (k > 0 && k % 10 == 0) line += "\n ";
            line += text(" %f", pvals[s4 - 1 + k]);
          }
          out.push_back(line);
          if (std::fabs(total - 1) > 0.01 && !is_assoc(f))
            out.push_back(text("- The weights do not sum to 1, but to %f", total));
        }
      }
    }
    if (!via.empty()) out.push_back("- Associated averaging via: " + implode(via, ","));
    if (!simple.empty()) out.push_back("- The simple averaging set: " + implode(simple, ","));
    if (!present.empty()) out.push_back("- The present averaging set: " + implode(present, ","));
    if (!ignored.empty()) out.push_back("- The ignored set: " + implode(ignored, ","));
    if (tab(ip, 8) > 0) {
      const int p = tab(ip, 8);
      const int n = static_cast<int>(pvals[p - 2]);
      std::ostringstream line;
      line << "- User supplied PRESENT weights:";
      for (int k = 0; k < n; ++k) line << ' ' << pvals[p - 1 + k];
      out.push_back(line.str());
    }
    {
      int empty = 0, aliased = 0;
      for (long long k = c + 1; k <= tab(ip, 15) && k <= npvals; ++k) {
        if (t(k) == 0) ++empty;
        if (t(k) < 0) ++aliased;
      }
      if (empty > 0) out.push_back(text("Empty cells: %d", empty));
      if (aliased > 0) {
        out.push_back(text("- Aliased cells: %d", aliased));
        out.push_back("- The average SED includes non-estimable predictions");
      }
    }
    if (tab(ip, 14) > 0) {
      const int q = tab(ip, 14);
      int minus = 0;
      for (int i = 1; i <= inter.nfactp; ++i)
        if (ivals[q - 1 + i - 1] == -1) ++minus;
      for (int i = 1; i <= inter.nfactp; ++i) {
        const int sub = inter.P_submds[i - 1];
        if (sub != 0 && sub != inter.submod) continue;
        const int code = ivals[q - 1 + i - 1];
        const int g = inter.P_neword[i - 1];
        const std::string nm = g >= 1 && g <= static_cast<int>(inter.factor_names.size())
                                   ? inter.factor_names[static_cast<std::size_t>(g - 1)]
                                   : std::to_string(g);
        const bool fixed = static_cast<std::size_t>(i - 1) < struc.tyfact.size()
                               ? struc.tyfact[static_cast<std::size_t>(i - 1)] == 0
                               : true;
        if (code == -1) {
          if (2 * minus < inter.nfactp) out.push_back(text("- %s is ignored in this prediction", nm.c_str()));
        } else if (code == 1) {
          out.push_back(text("- %s is included in this prediction", nm.c_str()));
        } else if (code > -1 && fixed && inter.P_inter[4 * (g - 1)] != -4) {
          out.push_back(text("- %s is included in this prediction", nm.c_str()));
        }
      }
    }
    out.push_back("\n");

    // Values, in the order the odometer steps the cells.
    const long long c0 = c;
    long long m = 0;
    double sv = 0.0;
    bool negative = false;
    int32_t last = 0;
    const int mode = tab(ip, 4);
    std::vector<double> row(static_cast<std::size_t>(std::max(inter.lbin, 0)) + 1, tmp.dpmv);
    while (last == 0) {
      int32_t cellno = 0;
      const int32_t ip32 = ip, mode32 = mode, nf32 = nf;
      k7vprm_(ip32, last, cellno, pvals, npfact, mode32, row.data(), nf32);
      for (int s = 0; s < span; ++s) {
        const long long k = ++c;
        if (k > npvals) throw RInputError("Inconsistent label count in predict\n");
        double v = _unset;
        bool have = false;
        if (t(k) > 0) {
          put(k, 3, 1.0);
          v = V(k, k);
          have = true;
        } else {
          put(k, 3, 3.0);
          if (tab(ip, 2) < 0) {
            v = t(k) == 0 ? (o(k) >= 1 && o(k) <= lenprc ? variances[o(k) - 1] : _unset) : V(k, k);
            have = true;
          }
        }
        put(k, 1, values[k - 1]);
        double se = _unset;
        if (have && v < 9.9e36) {
          se = std::copysign(std::sqrt(std::fabs(v)), v);
          ++m;
          sv += v;
          if (v < 0) negative = true;
        }
        put(k, 2, se);
        if (link != 1) {
          double rv = 0.0, rs = 0.0;
          retran(back, values[k - 1], se < _unset ? std::sqrt(std::fabs(v)) : _unset, &rv, &rs);
          put(k, 4, rv);
          put(k, 5, std::fabs(rs));
        }
      }
    }

    // Standard errors of differences.
    double* avsed = reml.P_avsed + 10LL * (ip - 1);
    if (10LL * ip <= lenavsed) {
      if (m < 2) {
        avsed[0] = _unset;
      } else if (tab(ip, 5) + tab(ip, 6) != 0) {
        const int32_t c0i = static_cast<int32_t>(c0), q = 1, n = static_cast<int32_t>(c - c0),
                      option = tab(ip, 6);
        k7vsed_(values, variances, pcode, c0i, q, n, option, reml.P_vpvmat, vpos, lenvpv, avsed);
      } else {
        const long long k = c + 1;
        if (k > npvals || std::abs(t(k)) != k)
          throw RInputError(text("PV count out of sync; aborting predict. cval %d\n", static_cast<int>(k)));
        const double a = (m * sv - V(k, k)) / (m * (m - 1) / 2.0);
        avsed[0] = a > 0 ? std::sqrt(a) : _unset;
      }
    }
    if (tab(ip, 5) + tab(ip, 6) == 0) ++c;  // the sum vector
    if (negative)
      out.push_back("Some of the predicted variances were negative; the sign is preserved in the std error");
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

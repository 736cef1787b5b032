// The prediction design: for every prediction statement the cells of its
// hypertable are stepped, the model row at each cell's prediction point is
// formed and added into the predicted value the cell belongs to, and the
// code table groups the values into tables for their variances.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hooks.h"
#include "predict/predict.h"
#include "services/message_queue.h"
#include "services/output_units.h"

namespace {

struct Design {
  PrdDesign& d;
  explicit Design(PrdDesign& dd) : d(dd) {}

  int32_t& tab(int32_t ip, int k) const { return d.nptabl[16 * (ip - 1) + k - 1]; }
  // Block 0 record of table factor f, and its record in statement ip.
  int32_t& b0(int32_t f, int k) const { return d.npfact[8 * (f - 1) + k - 1]; }
  int32_t& rec(int32_t ip, int32_t f, int k) const {
    return d.npfact[8 * (static_cast<int64_t>(ip) * d.nfinmd + f - 1) + k - 1];
  }
  int32_t width(int32_t f) const { return std::max({1, -b0(f, 4), -b0(f, 5)}); }
  int32_t word(int32_t a, int k) const { return d.model.inter[4 * (a - 1) + k - 1]; }
  int32_t& pc(int64_t v, int k) const { return d.pcode[2 * (v - 1) + k - 1]; }

  void record(int32_t code) {
    if (d.nerrms < d.errcap) d.errmsg[d.nerrms++] = code;
  }
  void abandon_all() {
    for (int32_t ip = 1; ip <= d.npred; ++ip) tab(ip, 16) = -4;
  }

  // First equation (less one) and levels of the main effect of model factor
  // g: the first term that is g itself, or a one-column term on the same
  // data variable.  False when the model has none.
  bool main_effect(int32_t g, int64_t& start, int32_t& levels) const {
    const PredictionModel& m = d.model;
    if (g < 1 || g > m.nfact) return false;
    int64_t e = 1;
    for (int32_t j = 1; j <= m.nfactp; ++j) {
      const int32_t t = m.neword[j - 1];
      if (t < 1 || t > m.nfact) return false;
      if (t == g || (m.nlev[t - 1] == 1 && word(t, 3) == word(g, 3) && word(t, 1) == word(g, 1))) {
        start = e;
        levels = m.flevel[t - 1];
        return true;
      }
      if (word(t, 1) != -12) e += m.flevel[t - 1];
    }
    return false;
  }

  void unbuilt(int32_t what, const char* text) {
    d.unbuilt = what;
    std::snprintf(d.unbuilt_text, sizeof d.unbuilt_text, "%s", text);
  }

  int32_t run();
  // Steps of one statement; false ends the design (result in `result`).
  bool statement(int32_t ip, int32_t& result);

  int64_t invalid_ = 0;  // transformed values out of range, over the design
};

int32_t Design::run() {
  const PredictionModel& m = d.model;
  const int32_t neq = m.neq;
  if (d.lpreswk < 1000) {
    vprt_("****Insufficient space for setting up predict table\n");
    return 0;
  }
  d.npvals = d.nerrms = d.lenprc = 0;
  DesignStore store{d.store, d.eqwk, d.lenpd, d.mxlenpd};
  if (!store.reset(neq)) {
    abandon_all();
    return 1;
  }
  std::fill(d.dsum, d.dsum + neq, 0.0);
  std::fill(d.isum, d.isum + 4 * static_cast<int64_t>(neq), 0);
  if (d.pspace == 0) d.pspace = std::min(d.lpreswk / 4, 2000);

  // Averaging over the combinations present in the data, and association
  // lists, are not formed by this version.
  if (d.npred >= 1 && tab(1, 9) != 0) {
    unbuilt(1, "ASSOCIATE lists (association of nested table factors)");
    return 1;
  }
  for (int32_t ip = 1; ip <= d.npred; ++ip)
    for (int32_t f = 1; f <= d.nfinmd; ++f)
      if (rec(ip, f, 4) < 0) {
        unbuilt(2, "PRESENT averaging (averaging over the level combinations in the data)");
        return 1;
      }

  // Data pass: per equation the records with coefficient -1, +1 and any,
  // and the sum of the coefficients.
  for (int32_t i = 0; i < d.nrow; ++i) {
    const int64_t k = d.keyd[i];
    if (k < 0 || k >= d.lyxz || d.yxz[k] == m.dpmv) continue;
    for (int64_t j = k + 1; j < d.lyxz && d.kyz[j] >= 2 && d.kyz[j] <= neq; ++j) {
      const int32_t e = d.kyz[j];
      const double c = d.yxz[j];
      d.dsum[e - 1] += c;
      int32_t* s = d.isum + 4 * static_cast<int64_t>(e - 1);
      s[2] += 1;
      if (c == 1.0) s[1] += 1;
      if (c == -1.0) s[0] += 1;
    }
  }

  // The table factor at each position of a prediction point.
  std::fill(d.mdet, d.mdet + m.lbin + 1, 0);
  for (int32_t f = 1; f <= d.nfinmd; ++f)
    for (int32_t k = 0; k < width(f); ++k) {
      const int32_t p = b0(f, 2) + k;
      if (p >= 0 && p <= m.lbin) d.mdet[p] = f;
    }

  int32_t result = 0;
  for (int32_t ip = 1; ip <= d.npred; ++ip) {
    if (tab(ip, 16) < 0) continue;
    if (!statement(ip, result)) return result;
  }

  if (d.debug > 0 && (neq < 100 || d.lenpd < neq + 200)) {
    unit_write(d.dvmdlu, " Predict design matrix for first %d predicted values\n", d.npvals);
    k7vpvd_(d.store, 1, neq, d.dvmdlu);
  }
  return 0;
}

bool Design::statement(int32_t ip, int32_t& result) {
  const PredictionModel& m = d.model;
  const int32_t neq = m.neq, nf = d.nfinmd;
  tab(ip, 16) = 0;
  const int32_t first = d.npvals + 1;
  const bool average_only = tab(ip, 5) == 0 && tab(ip, 6) == 0;
  if (average_only) {
    std::fill(d.sedsum, d.sedsum + neq, 0.0);
    if (tab(ip, 12) > 0) std::fill(d.refsum, d.refsum + neq, 0.0);
  }
  tab(ip, 15) = 0;
  int32_t mode = tab(ip, 4);
  std::fill(d.dvec, d.dvec + m.lbin + 1, m.dpmv);

  // The weight work area: the sums of the factors' weights and their
  // working copy, 1.0 to start with; generated weights behind them.
  double* wsum = d.pvals + d.lpwts - 1;
  for (int32_t k = 0; k < 2 * nf; ++k) wsum[k] = 1.0;
  int64_t next_free = static_cast<int64_t>(d.lpwts) + 2 * nf;  // 1-based
  bool scale_weights = false;

  // Trait values of the statement: classified values, one value with the
  // trait averaged by weights, or one per trait.
  std::vector<double> traits;
  int32_t trait_factor = 0;
  for (int32_t f = 1; f <= nf; ++f)
    if (b0(f, 2) == 0) trait_factor = f;
  bool trait_weighted = false;
  if (trait_factor > 0) {
    const int32_t f = trait_factor;
    rec(ip, f, 6) = -1;
    if (rec(ip, f, 1) > 0) {
      for (int32_t k = 0; k < rec(ip, f, 3); ++k) traits.push_back(d.pvals[rec(ip, f, 2) - 1 + k]);
    } else if (rec(ip, f, 4) > 0) {
      trait_weighted = true;
      traits.push_back(m.dpmv);
    }
  }
  if (traits.empty() && !trait_weighted)
    for (int32_t t = 1; t <= std::max(m.ntrt, 1); ++t) traits.push_back(t);

  bool no_values = false;
  for (int32_t f = 1; f <= nf; ++f) {
    if (f == trait_factor) continue;
    if (rec(ip, f, 1) > 0) {
      if (rec(ip, f, 3) < 1) {
        record(12);
        no_values = true;
        continue;
      }
      rec(ip, f, 6) = 0;
      continue;
    }
    rec(ip, f, 6) = -1;
    // Equal weights over the levels present in the data.
    if (rec(ip, f, 4) > 0 && rec(ip, f, 5) == 0) {
      int64_t start = 0;
      int32_t levels = 0;
      const int32_t g = b0(f, 1);
      if (!main_effect(g, start, levels)) {
        levels = g >= 1 && g <= m.nfact ? m.flevel[g - 1] : 0;
        start = -1;
      }
      if (levels < 1 || next_free + levels - 1 > d.lnpvec) {
        tab(ip, 16) = -2;
        return true;
      }
      int32_t present = 0;
      for (int32_t l = 1; l <= levels; ++l)
        if (start < 0 || d.isum[4 * (start + l - 1) + 2] > 0) ++present;
      for (int32_t l = 1; l <= levels; ++l) {
        const bool here = start < 0 || d.isum[4 * (start + l - 1) + 2] > 0;
        d.pvals[next_free + l - 2] = here && present > 0 ? 1.0 / present : 0.0;
      }
      rec(ip, f, 4) = static_cast<int32_t>(next_free);
      rec(ip, f, 5) = levels;
      next_free += levels;
    } else if (rec(ip, f, 4) > 0 && rec(ip, f, 5) > 0) {
      const double* w = d.pvals + rec(ip, f, 4) - 1;
      const int32_t given = rec(ip, f, 5);
      const int32_t g = b0(f, 1);
      const int32_t n = g >= 1 && g <= m.nfact ? m.flevel[g - 1] : given;
      double all = 0.0, firstn = 0.0;
      for (int32_t k = 0; k < given; ++k) {
        all += w[k];
        if (k < n) firstn += w[k];
      }
      wsum[f - 1] = firstn == 0.0 ? 1.0 : all;
      if (std::fabs(firstn - 1.0) > 1e-5 && firstn != 0.0) scale_weights = true;
    }
  }

  // PARALLEL: the first table factor with values drives, later ones follow.
  if (mode == -1) {
    int32_t driver = 0;
    for (int32_t f = 1; f <= nf; ++f) {
      if (rec(ip, f, 3) <= 0 || f == trait_factor) continue;
      if (driver == 0) {
        driver = f;
        rec(ip, f, 7) = 1;
      } else {
        rec(ip, f, 7) = -1;
      }
    }
    mode = driver;
    tab(ip, 4) = driver;
  }
  if (mode > 0) {
    const int32_t nd = rec(ip, mode, 3) / width(mode);
    bool same = nd > 0;
    for (int32_t f = 1; f <= nf; ++f)
      if (f != mode && rec(ip, f, 7) < 0 && rec(ip, f, 3) / width(f) != nd) same = false;
    if (!same) {
      vprt_("\nPARALLEL lists not all the same length.\n");
      record(5);
      tab(ip, 16) = -1;
      return true;
    }
  }
  if (no_values) {
    tab(ip, 16) = -1;
    return true;
  }

  // Values of the statement.
  int64_t nv = static_cast<int64_t>(traits.size());
  for (int32_t f = 1; f <= nf; ++f)
    if (f != trait_factor && rec(ip, f, 1) > 0 && rec(ip, f, 7) >= 0)
      nv *= rec(ip, f, 3) / width(f);
  if (d.npvals + nv + 1 > d.lenpc) {
    static const char msg[] = "Predict table overflow. PREDICT statement(s) skipped.";
    k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
    tab(ip, 16) = -5;
    return true;
  }
  for (int64_t v = d.npvals + 1; v <= d.npvals + nv; ++v) pc(v, 1) = pc(v, 2) = 0;
  tab(ip, 15) = static_cast<int32_t>(d.npvals + nv);

  PredictionStatement st;
  st.npfact = d.npfact + 8 * static_cast<int64_t>(ip) * nf;
  st.ip = ip;
  st.nfinmd = nf;
  st.pvals = d.pvals;
  st.termlist = tab(ip, 14) > 0 ? d.ivals + tab(ip, 14) - 1 : nullptr;
  st.slot13 = tab(ip, 13) == 1;
  st.scale_weights = scale_weights;
  st.wsums = wsum;
  st.mdet = d.mdet;
  DesignStore store{d.store, d.eqwk, d.lenpd, d.mxlenpd};
  PredictionRow row(d.ccol, d.cval, neq);

  int32_t last = 0;
  while (last == 0) {
    int32_t cell = 0;
    if (k7vprm_(ip, last, cell, d.pvals, d.npfact, mode, d.dvec, nf) != 0) {
      record(9);
      tab(ip, 16) = -1;
      return true;
    }
    for (double t : traits) {
      d.dvec[0] = t;
      const int64_t v = static_cast<int64_t>(d.npvals) + 1;
      if (v > d.lenpc) {
        tab(ip, 16) = -5;
        return true;
      }
      row.clear();
      PredictionTerms out;
      const bool ok = prdrow_(m, st, d.dvec, row, out);
      if (out.invalid > 0) invalid_ += out.invalid;
      if (out.unbuilt != 0) {
        d.unbuilt = 3;
        std::snprintf(d.unbuilt_text, sizeof d.unbuilt_text,
                      "model terms of code %d (model factor %d) at prediction points",
                      out.unbuilt, out.unbuilt_term);
        result = 1;
        return false;
      }
      if (out.code == 6) record(6);
      if (!ok) {
        if (out.code == 7 || out.code == 8) record(out.code);
        record(9);
        tab(ip, 16) = -1;
        return true;
      }
      if (row.overflow) {
        static const char msg[] = "Internal error: Invalid PREDICT design!";
        k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
        abandon_all();
        result = 1;
        return false;
      }
      const double weight = 1.0;
      if (weight != 0.0) {
        if (pc(v, 2) == 0) pc(v, 2) = average_only ? static_cast<int32_t>(v) : first;
        if (static_cast<int64_t>(d.lenpd) + row.n > d.mxlenpd) {
          tab(ip, 16) = -3;
          return true;
        }
        for (int32_t k = 0; k < row.n; ++k) {
          const double c = weight * row.cval[k];
          if (c == 0.0) continue;
          store.savecol(c, row.ccol[k], static_cast<int32_t>(v));
          if (average_only) d.sedsum[row.ccol[k] - 1] += c;
        }
      }
      d.npvals = static_cast<int32_t>(v);
    }
  }

  // End of the statement.
  tab(ip, 15) = d.npvals;
  if (!average_only) {
    const int64_t mm = static_cast<int64_t>(d.npvals) - first + 1;
    const int64_t total = static_cast<int64_t>(d.lenprc) + mm * (mm + 1) / 2;
    if (total > INT32_MAX || total <= 0) {
      abandon_all();
      result = 1;
      return false;
    }
    d.lenprc = static_cast<int32_t>(total);
  } else {
    const int64_t v = static_cast<int64_t>(d.npvals) + 1;
    if (v > d.lenpc) {
      tab(ip, 16) = -5;
      return true;
    }
    if (static_cast<int64_t>(d.lenpd) + neq > d.mxlenpd) {
      tab(ip, 16) = -3;
      return true;
    }
    pc(v, 1) = 0;
    pc(v, 2) = static_cast<int32_t>(v);
    for (int32_t e = 1; e <= neq; ++e)
      if (d.sedsum[e - 1] != 0.0) store.savecol(d.sedsum[e - 1], e, static_cast<int32_t>(v));
    d.npvals = static_cast<int32_t>(v);
    const int64_t mm = v - first + 1;
    if (static_cast<int64_t>(d.lenprc) + mm > INT32_MAX) {
      abandon_all();
      result = 1;
      return false;
    }
    d.lenprc += static_cast<int32_t>(mm);
  }
  return true;
}

}  // namespace

int32_t k7vprd_(PrdDesign& d) {
  Design run(d);
  const int32_t r = run.run();
  if (run.invalid_ > 0) {
    static const char msg[] = "Invalid levels specified for sqrt/log/exp/inv functions.";
    k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
  }
  return r;
}

int32_t k7vprdw_(PrdDesign& d, int32_t& ifault) {
  const int32_t r = k7vprd_(d);
  ifault = r == 1 ? 1 : 0;
  return r;
}

void k7vpvd_(const double* store, const int32_t& first, const int32_t& last, const int32_t& unit) {
  auto ints = [&](int64_t c, int k) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(store + 2 * (c - 1)) + 4 * k, sizeof v);
    return v;
  };
  for (int32_t e = first; e <= last; ++e) {
    if (ints(e, 0) == 0) continue;
    int64_t c = e;
    int32_t k = 0;
    unit_write(unit, "%6d", e);
    while (c != 0 && k <= last + 1000000) {
      if (k > 0 && k % 6 == 0) unit_write(unit, "\n      ");
      unit_write(unit, " %6d %12.5g", ints(c, 0), store[2 * (c - 1) + 1]);
      c = ints(c, 1);
      ++k;
    }
    unit_write(unit, "\n");
  }
}

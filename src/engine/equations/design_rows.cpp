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
  const int32_t code = dc.word(k, 1), w2 = dc.word(k, 2), w3 = dc.word(k, 3), w4 = dc.word(k, 4);
  const double c = dc.constant(k);
  const bool miss = dc.is_missing(y);
  switch (code) {
    case 1:
      if (dc.ntrt >= 2 && dc.kplusf[0] == dc.kplusf[dc.ntrt - 1]) return y - t == 0 ? 1.0 : 0.0;
      return y;
    case -27:
      if (dc.columns(k) < 2) return y;
      if (w2 == 0) return dc.buffer(static_cast<int64_t>(w3) + w4 + 1);
      return dc.buffer(static_cast<int64_t>(w3) + static_cast<int64_t>(dc.x[w2 + t - 1]) + 1);
    case -37:
      if (dc.ntrt < 2) return y;
      return groupfac_(y, dc.x + w2, w4) == t ? 1.0 : 0.0;
    case -30: {
      if (miss) return y;
      const double s = y + c;
      if (w4 == 1000) return s;
      if (w4 == 2000) return s * s;
      if (w4 == 3000) return s * s * s;
      if (s > 9.99999993922529e-9) return std::pow(s, static_cast<double>(static_cast<float>(w4 * 0.001)));
      if (s > -9.99999993922529e-9) return 0.0;
      return dc.dpmv;
    }
    case -15:
      return std::fabs(y - w4) < 1e-8 ? 1.0 : 0.0;
    case -36:
      return miss ? y : std::fabs(y);
    default:
      break;
  }
  if (code > -16 || code < -23 || miss) return y;
  switch (code) {
    case -16: return std::sin(2 * y * kPi / c);
    case -17: return std::cos(2 * y * kPi / c);
    case -18: return y + c < 0 ? dc.dpmv : std::sqrt(y + c);
    case -19: return std::fabs(y + c) > 35 ? dc.dpmv : std::exp(y + c);
    case -20: return y + c == 0 ? dc.dpmv : 1.0 / (y + c);
    case -21: return y + c <= 0 ? dc.dpmv : std::log(y + c);
    case -22: return y > c ? 1.0 : 0.0;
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
  design_rows::Sink& sink = dc.sink;
  auto I = [iwork](int k) -> int32_t& { return iwork[k - 1]; };
  auto oom = [&] { dc.fail(nrow_yxz, "Out of memory: forming design"); };

  // Set-up: kuni cleared; a term that is an empty placeholder is skipped.
  int32_t mx = 0;
  for (int32_t i = 0; i < nfactp; ++i) mx = std::max(mx, neword[i]);
  for (int32_t k = 0; k < std::min(mx, nfact); ++k) kuni[k] = 0;
  for (int32_t i = 0; i < nfactp; ++i) {
    const int32_t f = neword[i];
    if (!dc.valid_term(f) || nlev[f - 1] != 0) continue;
    std::vector<int32_t> stack{f};
    int32_t visits = 0;
    while (!stack.empty() && ++visits <= 4 * nfact + 16) {
      const int32_t a = stack.back();
      stack.pop_back();
      if (!dc.valid_term(a) || nlev[a - 1] != 0) continue;
      const int32_t w1 = dc.word(a, 1), w2 = dc.word(a, 2);
      if (w1 >= 1 && w2 >= 1) {
        stack.push_back(w1);
        stack.push_back(w2);
      } else if (w1 == -40 && dc.word(a, 3) == 0) {
        nlev[f - 1] = -1;
        break;
      }
    }
  }

  // Interaction products and their columns are formed here (kept across
  // records so that no record allocates).
  std::vector<double> product;
  std::vector<int32_t> pcols;
  for (int32_t r = 1; r <= nrow; ++r) {
    int32_t rr = -r, lb = lbin;
    rstore_(x, lb, dvec + 1, rr);
    dc.record = r;
    for (int32_t t = 1; t <= ntrt; ++t) {
      dvec[0] = t;
      dc.trait = t;
      dc.kplusf_of_trait = kplusf[t - 1];
      const int32_t kn = kplusn[t - 1];
      double y = kn <= lbin ? dc.buffer(kn + 1) : dpmv;
      if (dc.valid_term(dc.kplusf_of_trait)) y = design_rows::response(dc, y);
      if (dc.bad_column) return dc.fail(r, "Faulted forming design matrix");

      dc.response_missing = y == dpmv;
      dc.row_marked = false;
      dc.missing_level_due = false;
      if (dc.response_missing) {
        if (mvmeth >= 1) {
          ++dc.missing_count;
          if (mvmeth > nfact || dc.missing_count > flevel[mvmeth - 1])
            return dc.fail(nrow_yxz + 1, "Missing Value Miscount forming design");
          dc.missing_level_due = true;
        } else if (mvmeth != -1) {
          continue;
        }
      }
      ++nrow_yxz;
      kdta[static_cast<int64_t>(key) + nrow_yxz - 1] = lyxz - kyxz;
      const int32_t row_start = lyxz + 1;
      if (ncol >= 1) {
        double w = dc.buffer(ncol + 1);
        if (ncol2 >= 1 && t == 2 && mvmeth == -2) w = dc.buffer(ncol2 + 1);
        if (w == dpmv) w = 0.0;
        if (kwt >= 1) wts[static_cast<int64_t>(kwt) + static_cast<int64_t>(nrow_yxz) * kwtcol - 1] = w;
      }
      sink.put(1, y);
      if (sink.overflow) return oom();

      bool sort = false;
      int64_t B = 1;
      for (int32_t i = 1; i <= nfactp; ++i) {
        const int32_t f = neword[i - 1];
        dc.position = i;
        dc.term = f;
        dc.notes = 0;
        dc.notes_on = true;
        dc.active = true;
        if (!dc.valid_term(f)) return dc.fail(r, "Faulted forming design matrix");
        if (nlev[f - 1] == -1) continue;
        double g = 1.0;
        int32_t node = f;
        int64_t b0;
        if (dc.word(f, 1) == -12) {
          const float gw = static_cast<float>(dc.word(f, 3)) *
                           static_cast<float>(std::pow(10.0f, -static_cast<float>(dc.word(f, 4))));
          g = gw;
          node = dc.word(f, 2);
          if (!dc.valid_term(node)) return dc.fail(r, "Faulted forming design matrix");
          b0 = B - flevel[node - 1];
          sort = true;
          if (debug & 1 && r == 1) unit_write(dvmdlu, "Factor Weight %d %g\n", f, g);
        } else {
          b0 = B;
          B += flevel[f - 1];
        }
        if (i == 1 && actrow >= 1) {
          for (int32_t k = 2; k <= actrow + 1; ++k) {
            sink.put(k, 0.0);
            if (sink.overflow) return oom();
          }
          sort = true;
        }
        I(11) = static_cast<int32_t>(b0);
        I(12) = lyxz;
        I(13) = 0;
        int n = 1;
        int32_t a = node;
        int64_t b = b0;
        int32_t steps = 0;
        bool placeholder = false;
        for (;;) {
          if (++steps > 8 * nfact + 64) return dc.fail(r, "Faulted forming design matrix");
          // 1. no node, or a node without levels: the term ends.
          if (a <= 0) break;
          if (!dc.valid_term(a)) return dc.fail(r, "Faulted forming design matrix");
          if (flevel[a - 1] == 0) break;
          // 2. placeholders.
          if (dc.word(a, 1) == -40) {
            if (dc.word(a, 3) == 0) {
              placeholder = true;
              break;
            }
            a = dc.word(a, 3);
            continue;
          }
          // 3. a node that stands for the term after it.
          if (dc.word(a, 1) == -2 && dc.word(a, 3) >= lbin) {
            a = dc.word(a, 3) + 1;
            continue;
          }
          // 4. the node's level.
          int32_t v = t;
          if (nlev[a - 1] == 1) {
            const double s1 = dc.buffer(static_cast<int64_t>(dc.word(a, 3)) + 2);
            if (s1 == dpmv) dc.missing_value(dc.word(a, 3) + 1);
            v = std::fabs(s1) < 2147483647.0 ? static_cast<int32_t>(s1) : 0;
            if (dc.word(a, 2) == -1 && v > nan) {
              vprt_("Recoded pedigree identifier %d in data record %d exceeds maximum %d\n", v, r, nan);
              return dc.fail(nrow_yxz, "Recoded pedigree identifier exceeds maximum");
            }
          }
          if (dc.word(a, 1) == -15 && v != dc.word(a, 4)) dc.active = false;
          // 5.
          I(n) = a;
          I(14) = static_cast<int32_t>(b);
          I(15) = lyxz;
          const int32_t w1 = dc.word(a, 1), w2 = dc.word(a, 2), w3 = dc.word(a, 3);
          // 6. interactions.
          if (w1 >= 1 && nlev[a - 1] == 0) {
            if (!dc.valid_term(w1)) return dc.fail(r, "Faulted forming design matrix");
            if (w3 < 0) {
              int64_t u;
              if (dc.word(w1, 1) == -8) {
                u = std::min(flevel[w1 - 1], t);
              } else {
                const double s = dc.buffer(static_cast<int64_t>(dc.word(w1, 3)) + 2);
                if (s == dpmv) dc.missing_value(dc.word(w1, 3) + 1);
                u = std::fabs(s) < 2147483647.0 ? static_cast<int64_t>(s) : 0;
              }
              if (u == -static_cast<int64_t>(w3)) {
                if (w2 <= 0) {
                  sink.put(b + 1, 1.0);
                  if (sink.overflow) return oom();
                  break;
                }
                a = w2;
                continue;
              }
              lyxz = I(12);
              b = I(11) + static_cast<int64_t>(flevel[f - 1]);
              break;
            }
            if (dc.word(w1, 1) == -40 && dc.word(w1, 3) == 0) {
              placeholder = true;
              break;
            }
            if (n >= design_rows::kStack) {
              return dc.fail(r, "Interaction nested more than 10 deep: " + dc.name(f));
            }
            I(n) = w1;
            ++n;
            a = w2;
            // A first component at a level other than its own makes the
            // term inactive for the missing-value notes.
            int32_t lead = w1, hops = 0;
            while (dc.valid_term(lead) && nlev[lead - 1] == 0 && dc.word(lead, 1) >= 1 &&
                   ++hops <= nfact)
              lead = dc.word(lead, 1);
            if (dc.valid_term(lead) && dc.word(lead, 1) == -15) {
              int32_t lv = t;
              if (nlev[lead - 1] == 1) {
                const double s = dc.buffer(static_cast<int64_t>(dc.word(lead, 3)) + 2);
                lv = std::fabs(s) < 2147483647.0 ? static_cast<int32_t>(s) : 0;
              }
              if (lv != dc.word(lead, 4)) dc.active = false;
            }
            continue;
          }
          // 7. the node by its code, 8. the base moves on.
          if ((debug & 1) && nrow_yxz <= 2)
            unit_write(dvmdlu, " row %d node %d nlev %d flev %d inter %d %d %d %d scale %g\n",
                       nrow_yxz, a, nlev[a - 1], flevel[a - 1], w1, w2, w3, dc.word(a, 4), g);
          if (!dc.code_node(a, b, v)) return;
          if (dc.bad_column) return dc.fail(r, "Faulted forming design matrix");
          // 9. space, and every entry within the node's own equations.
          if (sink.overflow) return oom();
          for (int32_t p = I(15) + 1; p <= lyxz; ++p) {
            const int64_t col = ldta[p - 1];
            if (col <= b || col > b + flevel[a - 1]) {
              const std::string what = "Failed to properly form design for " + dc.name(f);
              char detail[160];
              std::snprintf(detail, sizeof detail, " (data record %d: a level outside the %d levels of %s)",
                            r, flevel[a - 1], dc.name(a).c_str());
              const std::string queued = what + detail;
              k7verror_(queued.c_str(), 3, static_cast<int>(queued.size()));
              return dc.fail(9, what);
            }
          }
          b += flevel[a - 1];
          // 10. the product with the entries of the later components.
          const int32_t e = I(13);
          if (e >= 1) {
            const int64_t S = static_cast<int64_t>(I(14)) - I(11);
            const int32_t first = I(12), mine = I(15);
            const int64_t m = lyxz - mine;
            if (static_cast<int64_t>(first) + e * m > sink.limit) return oom();
            product.resize(static_cast<std::size_t>(e * m));
            pcols.resize(static_cast<std::size_t>(e * m));
            int64_t q = 0;
            for (int64_t j = 1; j <= m; ++j) {
              const int64_t jc = ldta[mine + j - 1] - I(14);
              const double jv = x[mine + j - 1];
              for (int64_t k = 1; k <= e; ++k, ++q) {
                const int64_t kc = ldta[first + k - 1] - I(11);
                pcols[static_cast<std::size_t>(q)] = static_cast<int32_t>(I(11) + S * (jc - 1) + kc);
                product[static_cast<std::size_t>(q)] = x[first + k - 1] * jv;
              }
            }
            for (int64_t k = 0; k < e * m; ++k) {
              x[first + k] = product[static_cast<std::size_t>(k)];
              ldta[first + k] = pcols[static_cast<std::size_t>(k)];
            }
            lyxz = static_cast<int32_t>(first + e * m);
            b = I(11) + S * flevel[a - 1];
          }
          // 11. next pending component.
          if (n == 1) break;
          --n;
          I(13) = lyxz - I(12);
          a = I(n);
          if (I(13) >= 1) continue;
          int64_t prod = 1;
          for (int k = 1; k <= n; ++k)
            if (dc.valid_term(I(k))) prod *= flevel[I(k) - 1];
          b = I(11) + (b - I(11)) * prod;
          break;
        }
        if (placeholder) {
          lyxz = I(12);
          B = I(11);
          continue;
        }
        // Term end: the weight of a code -12 term.
        if (g != 1.0)
          for (int32_t p = I(12) + 1; p <= lyxz; ++p) x[p - 1] *= g;
        if ((debug & 1) && nrow_yxz <= 2)
          unit_write(dvmdlu, " row %d position %d term %d lyxz %d\n", nrow_yxz, i, f, lyxz);
      }
      // Row end.
      for (int32_t i = 0; i < nfactp; ++i)
        if (nlev[neword[i] - 1] == -1) nlev[neword[i] - 1] = 0;
      if (sort || !design_rows::ascending(sink, row_start)) design_rows::sort_row(sink, row_start);
    }
  }
  // Call end: a missing data value that a term read has no row entry that
  // stands for it, so the rows would fit it as 0 (a covariate) or without
  // the term's effect (a factor); the call ends instead.  The first such
  // value (record, record column, term) is left in iwork(16..18).
  if (dc.missing_values > 0 && mvinclude <= 0) {
    for (int k = 0; k < 3; ++k) I(16 + k) = dc.first_missing[k];
    return dc.fail(dc.missing_values, "Missing values in design variables/factors");
  }
  // A units term with more records than levels.
  for (int32_t i = 0; i < nfactp; ++i) {
    const int32_t f = neword[i];
    if (dc.word(f, 1) == -9 && dc.word(f, 2) > flevel[f - 1]) ifault = f;
  }
}

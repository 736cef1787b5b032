// Outlier statistics of the final pass: for every design row the residual
// weighted by R^-1 and the variance of that quantity, and for every random
// effect G^-1 u and its variance (G^-1 - s G^-1 C^uu G^-1), where s C^-1 is
// the prediction-error variance of the solutions.  The quadratic forms
// v' C^-1 v are formed by carrying v through the factor the absorption left
// (positions eliminated from neq down, the dense block last): with
// z = L^-1 v, v' C^-1 v is the sum of z_k^2 times the reciprocal pivot k.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "equations/equations.h"
#include "hooks.h"
#include "predict/predict.h"
#include "services/message_queue.h"

namespace {

constexpr int64_t kStrucmWords = 6;  // 64-bit words per structure in strucm

// The absorbed equations before the AI absorption: the dense block packed
// by position, the eliminated row of each sparse position in the cells
// rowstart(k), rowstart(k) - 1, ..., rowstart(k - 1) + 1 (the pivot cell
// last; dense columns named by equation, sparse ones by position), and the
// reciprocal pivots by position in vsoln.
class FactorSolve {
 public:
  FactorSolve(const double* ssp, const int32_t* links, int64_t LSSP, int64_t rowhead,
              int32_t neqd, int32_t neq, const int32_t* eqtable, const double* vsoln)
      : ssp_(ssp), links_(links), lssp_(LSSP), rowhead_(rowhead), neqd_(neqd), neq_(neq),
        eqtable_(eqtable), vsoln_(vsoln) {
    z_.assign(static_cast<std::size_t>(neq) + 1, 0.0);
    queued_.assign(static_cast<std::size_t>(neq) + 1, 0);
    pos_.assign(static_cast<std::size_t>(neq) + 1, 0);
    for (int32_t p = 1; p <= neq; ++p) {
      const int32_t e = eq_at(p);
      if (e >= 1 && e <= neq) pos_[e] = p;
    }
  }

  // v' C^-1 v for v given by equation; false when more than `limit`
  // positions would be touched (the statistics' cell limit).
  bool quadratic(const std::vector<std::pair<int32_t, double>>& v, int64_t limit, double& q) {
    q = 0.0;
    int64_t touched = 0;
    for (const auto& [e, a] : v) {
      if (e < 2 || e > neq_) continue;
      add(pos_[e], a, touched);
    }
    if (touched > limit) return clear(false);
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end());
      const int32_t k = heap_.back();
      heap_.pop_back();
      queued_[k] = 0;
      double zd = 0.0;
      if (!eliminate(k, q, zd)) continue;
      const int64_t top = rowstart(k), bottom = rowstart(k - 1) + 2;
      if (top < bottom || col(top) == 0) continue;
      for (int64_t c = top; c >= bottom; --c) {
        const int32_t m = col(c);
        if (m <= 1) continue;
        const int32_t t = m <= neqd_ ? pos_[m] : m;
        add(t, -val(c) * zd, touched);
      }
      if (touched > limit) return clear(false);
    }
    for (int32_t k = std::min(neqd_, neq_); k >= 2; --k) {
      double zd = 0.0;
      if (!eliminate(k, q, zd)) continue;
      for (int32_t m = 2; m < k; ++m) z_[m] -= dense(k, m) * zd;
    }
    return true;
  }

 private:
  int32_t eq_at(int32_t k) const { return eqtable_[2 * (k - 1) + 1]; }
  bool no_part(int32_t e) const { return e < 1 || e > neq_ || eqtable_[2 * (e - 1)] < 0; }
  int64_t rowstart(int64_t k) const { return links_[2 * (rowhead_ + k - 1) + 1]; }
  int32_t col(int64_t c) const { return links_[2 * (c - 1)]; }
  double val(int64_t c) const { return ssp_[lssp_ + c - 1]; }
  double dense(int64_t i, int64_t j) const { return ssp_[i * (i - 1) / 2 + j - 1]; }

  // Takes z_k out of the solve: adds z_k^2 D_k to q and sets zd = z_k D_k
  // for the update of the positions below; false when k carries nothing.
  bool eliminate(int32_t k, double& q, double& zd) {
    const double zk = z_[k];
    z_[k] = 0.0;
    if (zk == 0.0 || no_part(eq_at(k))) return false;
    const double D = vsoln_[k - 1];
    q += zk * zk * D;
    zd = zk * D;
    return true;
  }
  void add(int32_t p, double a, int64_t& touched) {
    if (p < 2 || p > neq_) return;
    z_[p] += a;
    if (p > neqd_ && queued_[p] == 0) {
      queued_[p] = 1;
      heap_.push_back(p);
      std::push_heap(heap_.begin(), heap_.end());
      ++touched;
    }
  }
  bool clear(bool result) {
    for (int32_t p : heap_) {
      z_[p] = 0.0;
      queued_[p] = 0;
    }
    heap_.clear();
    for (int32_t k = 2; k <= std::min(neqd_, neq_); ++k) z_[k] = 0.0;
    return result;
  }

  const double* ssp_;
  const int32_t* links_;
  int64_t lssp_, rowhead_;
  int32_t neqd_, neq_;
  const int32_t* eqtable_;
  const double* vsoln_;
  std::vector<double> z_;
  std::vector<char> queued_;
  std::vector<int32_t> pos_, heap_;
};

void queue(const char* text) { k7verror_(text, 1, static_cast<int>(std::strlen(text))); }

// The used random factors: (first equation, number of equations, code) of
// every factor with tyfact >= 1 of the current sub-model, its equations
// extended over the later members of its grouped term (negative tyfact).
struct UsedTerm {
  int32_t first, count, code;
};
std::vector<UsedTerm> used_terms(const int32_t& nfact, const int32_t* nlfact, const int32_t* submds,
                                 const int32_t& submod, const int32_t* tyfact) {
  std::vector<UsedTerm> out;
  int32_t first = 1;
  for (int32_t k = 1; k <= nfact; ++k) {
    const int32_t f = first;
    first += nlfact[k - 1];
    if (tyfact[k - 1] < 1) continue;
    if (submds[k - 1] >= 1 && submds[k - 1] != submod) continue;
    int32_t n = nlfact[k - 1];
    for (int32_t j = k + 1; j <= nfact && tyfact[j - 1] < 0; ++j) n += nlfact[j - 1];
    out.push_back({f, n, tyfact[k - 1]});
  }
  return out;
}

// Record statistics of a section whose R^-1 is not diagonal: row i of
// R^-1 (the structure rows divided by V) from k7vxxr_, R^-1 e and
// R^-1(i, i) - q (W'R^-1 e_i)' C^-1 (W'R^-1 e_i).  The rows of a section the
// row server cannot serve keep the missing-value code.
void structured_rows(const double* yxz, const int32_t* kyxz, int64_t lyxz, const double* x,
                     const int32_t* sec, int32_t row0, int32_t nspat, const int32_t* struc,
                     int32_t lstruc, double dpmv, int64_t wpos, double* resid, int32_t ldres,
                     double V, double q, const int32_t* keyd, const int32_t* lcainv,
                     const double* ainv, const int32_t* llainv, const int64_t* strucm,
                     const int64_t* lbri, int32_t neq, FactorSolve& solve) {
  const int32_t n = section_word(sec, SectionWord::Rows),
                first = section_word(sec, SectionWord::FirstStruc);
  const int32_t* rec = struc + int64_t(first - 1) * lstruc;
  int64_t maxorder = 1, cursors = 64;
  for (int32_t k = first; k < first + nspat; ++k) {
    const int32_t* r = struc + int64_t(k - 1) * lstruc;
    maxorder = std::max<int64_t>(maxorder, word(r, Word::Order));
    cursors = std::max<int64_t>(cursors, word(r, Word::Order));
    if (word(r, Word::Class) < 0)
      cursors =
          std::max<int64_t>(cursors, known_word(lcainv, -word(r, Word::Class), KnownWord::Order));
  }
  std::vector<double> rowval(static_cast<std::size_t>(n) + 1),
      work(static_cast<std::size_t>(residual_row_work_length(maxorder)) + 2);
  std::vector<int32_t> rowcol(static_cast<std::size_t>(n) + 1), icur(cursors);
  std::vector<std::pair<int32_t, double>> v;
  const int64_t woff = row0, limit = int64_t(neq) + 1;
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t k = keyd[row0 + i - 1];
    if (k < 0 || k >= lyxz || yxz[k] == dpmv) continue;
    int32_t count = 0, fault = 0;
    const int32_t none = 0;
    if (k7vxxr_(i, nspat, rec, lstruc, rowval, rowcol, count, none, work,
                const_cast<double*>(x), V, none, none,
                strucm + kStrucmWords * int64_t(first - 1), lbri, wpos, woff, lcainv, ainv,
                llainv, icur.data(), fault) != 0)
      return;
    double sum = 0.0, diag = 0.0;
    v.clear();
    for (int32_t a = 0; a < count; ++a) {
      const int32_t j = rowcol[a];
      if (j < 1 || j > n) continue;
      const double rij = rowval[j - 1];
      sum += rij * resid[row0 + j - 1];
      if (j == i) diag = rij;
      for (int64_t c = int64_t(keyd[row0 + j - 1]) + 1; c < lyxz && kyxz[c] >= 2 && kyxz[c] <= neq;
           ++c) {
        v.emplace_back(kyxz[c], yxz[c] * rij);
        if (c + 1 >= lyxz || kyxz[c + 1] <= kyxz[c]) break;
      }
    }
    double quad = 0.0;
    solve.quadratic(v, limit, quad);
    resid[int64_t(ldres) + row0 + i - 1] = sum;
    resid[2 * int64_t(ldres) + row0 + i - 1] = diag - q * quad;
  }
}

}  // namespace

void k7vrie_(const double* yxz, const int32_t* kyxz, const int64_t& lyxz, const double* x,
             const int32_t* links, const int64_t& NCAP, const int32_t& neqd, const int64_t& LSSP,
             const int32_t* eqtable, const int32_t& nsect, const int32_t* nrsect,
             const int32_t& neq, const int32_t& nspat, const int32_t* struc,
             const int32_t& lstruc, const double& dpmv, const int64_t& wpos,
             const double* vsoln, double* resid, const int32_t& nrow, const int32_t& ldres,
             const int32_t& slot50, const double& sigma2, const double* gamma,
             const int32_t& ntrt, const int32_t* keyd, const int32_t* lcainv, const double* ainv,
             const int32_t* llainv, const int64_t* strucm, const int64_t* lbri) {
  if (nsect < 1 || slot50 < 2 || ntrt != 1) return;
  // A row is missing until its statistics are formed.
  std::fill(resid + int64_t(ldres), resid + int64_t(ldres) + nrow, dpmv);
  std::fill(resid + 2 * int64_t(ldres), resid + 2 * int64_t(ldres) + nrow, dpmv);
  std::vector<std::pair<int32_t, double>> v;
  try {
    FactorSolve solve(x, links, LSSP, NCAP - neq, neqd, neq, eqtable, vsoln);
    const int64_t limit = int64_t(neq) + 1;
    int32_t row = 0;
    for (int32_t s = 1; s <= nsect; ++s) {
      const int32_t* sec = &section_word(nrsect, s, SectionWord::Rows);
      const int32_t* rec = struc + int64_t(section_word(sec, SectionWord::FirstStruc) - 1) * lstruc;
      double V = sigma2, q = sigma2;
      const double g = gamma[section_word(sec, SectionWord::ScaleParam) - 1];
      if (nsect == 1 && g != 1.0) {
        V = g;
        q = 1.0;
      } else if (nsect > 1) {
        V = sigma2 * g;
      }
      // R^-1 of the section is diagonal (an identity, or a known diagonal
      // that carries the record weights), or its rows come from the
      // section's structures (with the records' root weights at
      // x(wpos + r)).
      const int32_t cls = word(rec, Word::Class);
      const bool identity = nspat == 1 && cls == Class::Identity;
      const bool known_diag =
          nspat == 1 && cls < 0 && known_word(lcainv, -cls, KnownWord::Type) == Storage::Diagonal;
      const double* kd =
          known_diag ? ainv + known_word(lcainv, -cls, KnownWord::Start) - 1 : nullptr;
      if (!(identity || known_diag)) {
        structured_rows(yxz, kyxz, lyxz, x, sec, row, nspat, struc, lstruc, dpmv, wpos, resid,
                        ldres, V, q, keyd, lcainv, ainv, llainv, strucm, lbri, neq, solve);
        row += section_word(sec, SectionWord::Rows);
        continue;
      }
      for (int32_t r = 1; r <= section_word(sec, SectionWord::Rows); ++r, ++row) {
        double* c2 = resid + int64_t(ldres) + row;
        double* c3 = resid + 2 * int64_t(ldres) + row;
        const int64_t k = keyd[row];
        if (k < 0 || k >= lyxz || yxz[k] == dpmv) continue;
        double rinv = 1.0 / V;
        if (kd != nullptr) rinv *= kd[r - 1];
        v.clear();
        for (int64_t j = k + 1; j < lyxz && kyxz[j] >= 2 && kyxz[j] <= neq; ++j)
          v.emplace_back(kyxz[j], yxz[j] * rinv);
        double quad = 0.0;
        solve.quadratic(v, limit, quad);
        *c2 = resid[row] * rinv;
        *c3 = rinv - q * quad;
      }
    }
  } catch (const std::bad_alloc&) {
    queue("Out of memory calculating outlier statistics.");
    queue("Increase workspace to get outlier statistics.");
  }
}

void k7vgiua_(const int32_t& nfact, const int32_t* nlfact, const int32_t* submds,
              const int32_t& submod, const double* gamma, const int32_t* tyfact, double* soln,
              const int32_t& neq, const int32_t* struc, const int32_t& lstruc,
              const int32_t& nstruc, double* x, const int32_t* links, const int64_t& NCAP,
              const int32_t& neqd, const int64_t& LSSP, const int32_t* eqtable,
              const double* vsoln, const int64_t* strucm, const int64_t* lbri,
              const int32_t* lcainv, const double* ainv, const int32_t* llainv, int32_t& slot51,
              const double& scale, const int64_t& ncells, const double& dpmv, int32_t& ifault) {
  if (slot51 < 3 || nstruc < 1) return;
  double* stat1 = soln + neq;
  double* stat2 = soln + 2 * int64_t(neq);
  std::fill(stat1, stat1 + 2 * int64_t(neq), 0.0);
  const std::vector<UsedTerm> terms = used_terms(nfact, nlfact, submds, submod, tyfact);
  // Every used random equation is missing until its term is done.
  for (const UsedTerm& t : terms)
    for (int32_t i = 1; i <= t.count; ++i) {
      const int64_t e = int64_t(t.first) + i;
      if (e > neq) break;
      stat1[e - 1] = dpmv;
      stat2[e - 1] = dpmv;
    }
  if (neq > 15000) vprt_("%s\n", "Calculating outlier statistics; this may take some time.");
  auto out_of_memory = [&] {
    queue("Out of memory calculating outlier statistics.");
    queue("Increase workspace to get outlier statistics.");
    slot51 = 1;
  };
  try {
    FactorSolve solve(x, links, LSSP, NCAP - neq, neqd, neq, eqtable, vsoln);
    std::vector<std::pair<int32_t, double>> g;
    for (const UsedTerm& t : terms) {
      if (int64_t(t.first) + t.count > neq) break;
      if (t.count > ncells) {
        out_of_memory();
        return;
      }
      std::vector<double> s1(static_cast<std::size_t>(t.count)), s2(s1.size());
      if (t.code <= kTyfactStructured) {
        const double gv = gamma[t.code - 1];
        if (gv == 0.0) {  // no variance: the statistics stay 0
          for (int32_t i = 1; i <= t.count; ++i) stat1[t.first + i - 1] = stat2[t.first + i - 1] = 0.0;
          continue;
        }
        const double v = scale * gv;
        for (int32_t i = 1; i <= t.count; ++i) {
          const int32_t e = t.first + i;
          g.assign(1, {e, 1.0 / v});
          double quad = 0.0;
          if (!solve.quadratic(g, ncells, quad)) {
            out_of_memory();
            return;
          }
          s1[i - 1] = soln[e - 1] / v;
          s2[i - 1] = 1.0 / v - scale * quad;
        }
      } else {
        const int32_t d = t.code / kTyfactStructured, s = t.code % kTyfactStructured;
        if (s < 1 || s + d - 1 > nstruc) {
          k7vflt_(ifault, 333);
          return;
        }
        const int32_t* rec = struc + int64_t(s - 1) * lstruc;
        const int64_t* sm = strucm + int64_t(s - 1) * kStrucmWords;
        int32_t maxorder = 1;
        for (int32_t k = 0; k < d; ++k)
          maxorder = std::max(maxorder, word(rec, lstruc, k + 1, Word::Order));
        std::vector<double> rowval(static_cast<std::size_t>(t.count) +
                                   residual_row_work_length(maxorder) + 2);
        std::vector<int32_t> rowcol(static_cast<std::size_t>(t.count) + 1), icur(maxorder);
        for (int32_t i = 1; i <= t.count; ++i) {
          int32_t count = 0;
          const int32_t none = 0;
          const int64_t nopos = 0;
          const double unit_scale = 1.0;
          const WorkSpan<double> all(rowval);
          if (k7vxxr_(i, d, rec, lstruc, all, rowcol, count, none,
                      all.tail(t.count, "component rows of a term"), x, unit_scale, none, none, sm, lbri, nopos, nopos,
                      lcainv, ainv, llainv, icur.data(), ifault) != 0)
            return;
          g.clear();
          double diag = 0.0, sum = 0.0;
          for (int32_t q = 0; q < count; ++q) {
            const int32_t j = rowcol[q];
            if (j < 1 || j > t.count) continue;
            const double a = rowval[j - 1] / scale;
            if (a == 0.0) continue;
            if (j == i) diag = a;
            sum += a * soln[t.first + j - 1];
            g.emplace_back(t.first + j, a);
          }
          double quad = 0.0;
          if (!solve.quadratic(g, ncells, quad)) {
            out_of_memory();
            return;
          }
          s1[i - 1] = sum;
          s2[i - 1] = diag - scale * quad;
        }
      }
      std::copy(s1.begin(), s1.end(), stat1 + t.first);
      std::copy(s2.begin(), s2.end(), stat2 + t.first);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void k7vgiud_(const int32_t& nfact, const int32_t* nlfact, const int32_t* submds,
              const int32_t& submod, const double* gamma, const int32_t* tyfact, double* soln,
              const double* vsoln, const int32_t& neq, const int32_t& slot51, const double& scale) {
  if (slot51 < 3) return;
  std::fill(soln + neq, soln + 3 * int64_t(neq), 0.0);
  for (const UsedTerm& t : used_terms(nfact, nlfact, submds, submod, tyfact)) {
    if (t.code > kTyfactStructured) continue;  // structured terms need the full form
    const double gv = gamma[t.code - 1];
    if (gv == 0.0) continue;
    const double v = scale * gv;
    for (int32_t i = 1; i <= t.count && t.first + i <= neq; ++i) {
      const int32_t e = t.first + i;
      soln[neq + e - 1] = soln[e - 1] / v;
      soln[2 * int64_t(neq) + e - 1] = (1.0 - vsoln[e - 1] / gv) / v;
    }
  }
}

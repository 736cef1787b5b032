// Iterative solution of the formed mixed-model equations, instead of their
// ordering and absorption: Gauss-Seidel sweeps from the last equation down,
// or the conjugate gradient method with the diagonal preconditioner.  The
// equations are read where the forming left them: the packed dense block,
// then one linked row per sparse equation (right-hand side in its header,
// the columns ascending, the diagonal last).  Equation 1 is the response.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "equations/store.h"
#include "services/message_queue.h"
#include "services/output_units.h"

namespace {

using eqstore::Links;
using eqstore::packed;

constexpr int32_t kDefaultLimit = 12000;
// Name of the file whose presence stops the iterations; it is looked for in
// the session's scratch directory only.
constexpr char kAbortFile[] = "ABORTTAM.NOW";

void queue(const std::string& text, int32_t level) {
  k7vcormsg_(text.c_str(), level, static_cast<int>(text.size()));
}
constexpr int32_t kNote = 1, kNotice = 2, kError = 4;

std::string progress(int32_t it, double m) {
  char line[80];
  std::snprintf(line, sizeof line, " Round %6d%10.3f", it, m);
  return line;
}

// True (and the file removed) when the abort file stands in the scratch
// directory.
bool abort_requested() {
  const std::string& dir = wv_scratch_directory();
  if (dir.empty()) return false;
  const std::string path = dir + "/" + kAbortFile;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  std::remove(path.c_str());
  return true;
}

// The convergence measure log10(change / size); a sweep that changed
// nothing has converged, and one that left every solution 0 is measured 0.
double measure(double change, double size) {
  if (change == 0.0) return -99.0;
  if (!(size > 0.0)) return 0.0;
  return std::log10(change / size);
}

// The formed equations as the solver reads them.
struct Equations {
  const double* ssp;
  const double* values;
  Links links;
  int32_t neqd, neq;
  const Links table;
  // Whether equation e takes part: kept by the dependence check and not
  // singular, with a row to solve.
  bool kept(int32_t e) const { return table.word(1, e) >= 1; }
  bool sparse_present(int32_t e) const {
    const int64_t h = e - neqd;
    return links.next(h) >= 1 && links.col(h) >= 1;
  }
  double rhs(int32_t e) const {
    if (e <= neqd) return ssp[packed(e, 1) - 1];
    const int64_t h = e - neqd;
    return links.col(h) == 1 ? values[h - 1] : 0.0;
  }
  double diag(int32_t e) const {
    if (e <= neqd) return ssp[packed(e, e) - 1];
    int64_t last = 0;
    for (int64_t k = links.next(e - neqd); k > 0; k = links.next(k)) last = k;
    return last > 0 && links.col(last) == e ? values[last - 1] : 0.0;
  }
  // Calls fn(c, a_ec) for the elements of row e left of the diagonal,
  // columns 2..e-1.
  template <class Fn>
  void row(int32_t e, Fn fn) const {
    if (e <= neqd) {
      for (int32_t c = 2; c < e; ++c) fn(c, ssp[packed(e, c) - 1]);
      return;
    }
    for (int64_t k = links.next(e - neqd); k > 0; k = links.next(k)) {
      const int32_t c = links.col(k);
      if (c >= 2 && c < e) fn(c, values[k - 1]);
    }
  }
};

// Dependence check of the dense block: eliminated from the bottom up on a
// copy (the store keeps its values for the iterations); an equation whose
// pivot fails is dropped from the table and from its term's count.
void drop_dependent_dense(const double* ssp, int64_t LSSP, int32_t neqd, int32_t neq,
                          int64_t room, double* work, Links& table, int32_t nfact,
                          int32_t* noeff) {
  const bool in_work = LSSP <= room && LSSP <= neq;
  std::vector<double> own;
  double* c = work;
  if (!in_work) {
    own.assign(ssp, ssp + LSSP);
    c = own.data();
  } else {
    std::copy(ssp, ssp + LSSP, c);
  }
  auto C = [&](int64_t i, int64_t j) -> double& { return c[packed(i, j) - 1]; };
  for (int32_t j = neqd; j >= 2; --j) {
    const double piv = C(j, j);
    const bool accept = in_work ? std::fabs(piv) > 1e-9 : piv > 1e-9;
    if (accept && table.word(1, j) >= 1) {
      for (int32_t i = 2; i < j; ++i) {
        const double f = C(j, i) / piv;
        if (f == 0.0) continue;
        for (int32_t m = 2; m <= i; ++m) C(i, m) -= f * C(j, m);
      }
    } else if (table.word(1, j) >= 1) {
      const int32_t t = table.word(1, j);
      table.word(1, j) = 0;
      if (t <= nfact) noeff[t - 1] -= 1;
    }
  }
}

// The iteration settings: the round limit, the relaxation digit and the
// method (4: conjugate gradients).
struct SolveSettings {
  int32_t limit, k;
  bool pcg, dbg;
  int32_t unit;
};

void announce(const SolveSettings& set) {
  queue(set.pcg ? " Solving mixed model equations by PCG iteration method"
                : " Solving mixed model equations by Gauss Seidel iteration",
        kNotice);
  if (!set.pcg && set.k != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "   with relaxation factor%4.1f",
                  1.0 + static_cast<double>(static_cast<float>(set.k) / 10.0f));
    queue(line, kNotice);
  }
}

// Gauss-Seidel: r_j collects b_j less the products of row j with the
// previous solutions (left of the diagonal) and with the new ones of the
// equations already swept (right of it).
void gauss_seidel(const Equations& eqs, const SolveSettings& set, double* soln, double* r) {
  const int32_t neq = eqs.neq, neqd = eqs.neqd;
  std::vector<double> diag(static_cast<size_t>(neq) + 1, 0.0);
  std::vector<char> takes(static_cast<size_t>(neq) + 1, 0);
  for (int32_t j = 2; j <= neq; ++j) {
    diag[j] = eqs.diag(j);
    takes[j] = eqs.kept(j) && diag[j] != 0.0 && (j <= neqd || eqs.sparse_present(j));
  }
  for (int32_t it = 1;; ++it) {
    std::fill(r, r + neq, 0.0);
    double D = 0.0, X = 0.0;
    for (int32_t j = neq; j >= 2; --j) {
      if (!takes[j]) continue;
      double rj = r[j - 1] + eqs.rhs(j);
      eqs.row(j, [&](int32_t c, double a) { rj -= a * soln[c - 1]; });
      if (rj != 0.0) {
        const double xn = rj / diag[j];
        const double d = xn - soln[j - 1];
        soln[j - 1] = xn;
        D += d * d;
        X += xn * xn;
        eqs.row(j, [&](int32_t c, double a) { r[c - 1] -= a * xn; });
      } else {
        soln[j - 1] = 0.0;
      }
    }
    if (abort_requested()) break;
    const double m = measure(D, X);
    const std::string line = progress(it, m);
    // Progress every 10 rounds, from round 100 on every 100; divergence
    // is judged after the first 5 rounds.
    if (it % (it < 100 ? 10 : 100) == 0) {
      queue(line, kNote);
      if (set.dbg) unit_write(set.unit, "%s\n", line.c_str());
    }
    if (m > 1.0 && it > 5) {
      queue(" Convergence failure.", kError);
      if (set.k != 0) queue(" Try reducing the acceleration factor.", kNotice);
      break;
    }
    if (it >= set.limit || m <= -10.0) {
      queue(line, kNote);
      break;
    }
  }
}

// Conjugate gradients on the kept equations 2..neq with the diagonal
// preconditioner; z, p, r and M are work vectors of neq values.
void conjugate_gradients(const Equations& eqs, const SolveSettings& set, double* soln,
                         double* z, double* p, double* r, double* M) {
  const int32_t neq = eqs.neq;
  std::vector<double> q(static_cast<size_t>(neq) + 1, 0.0);
  std::vector<char> in(static_cast<size_t>(neq) + 1, 0);
  // The diagonal once: a sparse row's is its last node.
  std::vector<double> diag(static_cast<size_t>(neq) + 1, 0.0);
  for (int32_t e = 1; e <= neq; ++e) {
    in[e] = e >= 2 && eqs.kept(e);
    const double a = in[e] ? eqs.diag(e) : 0.0;
    diag[e] = a;
    M[e - 1] = a != 0.0 ? 1.0 / a : 1.0;
    r[e - 1] = in[e] ? eqs.rhs(e) : 0.0;
    z[e - 1] = M[e - 1] * r[e - 1];
    p[e - 1] = z[e - 1];
  }
  double rz = 0.0;
  for (int32_t e = 2; e <= neq; ++e) rz += r[e - 1] * z[e - 1];
  for (int32_t it = 1; rz != 0.0; ++it) {
    std::fill(q.begin(), q.end(), 0.0);
    for (int32_t e = 2; e <= neq; ++e) {
      if (!in[e]) continue;
      q[e] += diag[e] * p[e - 1];
      eqs.row(e, [&](int32_t c, double a) {
        if (!in[c]) return;
        q[e] += a * p[c - 1];
        q[c] += a * p[e - 1];
      });
    }
    double pq = 0.0, pp = 0.0;
    for (int32_t e = 2; e <= neq; ++e) {
      pq += p[e - 1] * q[e];
      pp += p[e - 1] * p[e - 1];
    }
    if (!(pq > 0.0)) {  // the equations are not positive definite
      queue(" Convergence failure.", kError);
      break;
    }
    const double alpha = rz / pq;
    double xx = 0.0, rz_new = 0.0;
    for (int32_t e = 2; e <= neq; ++e) {
      soln[e - 1] += alpha * p[e - 1];
      r[e - 1] -= alpha * q[e];
      z[e - 1] = M[e - 1] * r[e - 1];
      xx += soln[e - 1] * soln[e - 1];
      rz_new += r[e - 1] * z[e - 1];
    }
    const double beta = rz_new / rz;
    for (int32_t e = 2; e <= neq; ++e) p[e - 1] = z[e - 1] + beta * p[e - 1];
    rz = rz_new;
    const double m = measure(alpha * alpha * pp, xx);
    const std::string line = progress(it, m);
    if (it < 10 || it % 10 == 0) {
      queue(line, kNote);
      if (set.dbg) unit_write(set.unit, " %d %g %g %g\n", it, m, alpha, beta);
    }
    if (m <= -9.0 || it >= set.limit) {
      queue(line, kNote);
      break;
    }
    if (abort_requested()) break;
  }
}

// Residual and term sums of squares from the solutions reached; returns
// the residual sum of squares.
double sums_of_squares(const Equations& eqs, const Links& table, const double* soln,
                       int32_t nfact, double* yssqu) {
  for (int32_t t = 0; t < nfact; ++t) yssqu[t] = 0.0;
  double rss = eqs.ssp[0];
  for (int32_t e = 2; e <= eqs.neq; ++e) {
    const int32_t t = table.word(1, e);
    if (t < 1) continue;
    const double v = eqs.rhs(e) * soln[e - 1];
    rss -= v;
    if (t <= nfact) yssqu[t - 1] += v;
  }
  return rss;
}

}  // namespace

// Solves the formed equations by iteration instead of absorbing them.
// Reads: the dense block and the linked rows (ssp, links), the equation
// table, the terms' sizes, types and submodels; slot5 (tens and units: the
// round limit above 100, the relaxation digit, 4 for conjugate gradients).
// Writes: soln, noeff (less the dependent dense equations), the table's
// dropped equations, yssqu, work18(1) (the residual sum of squares),
// resvar, df, slot5 (its units digit) and the work vectors.
// Faults: none stored; divergence queues " Convergence failure.".
void k7vslv_(const double* ssp, const int32_t* links, const int32_t* /*unused3*/,
             const int32_t* /*unused4*/, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int32_t* /*unused11*/, const int32_t* /*unused12*/, double* yssqu,
             int32_t* noeff, const int32_t* /*unused15*/, double* soln, double* work17,
             double* work18, double* work19, double* work20, const int64_t& room,
             double& resvar, int32_t& slot5, int32_t& df, const int32_t* tyfact,
             const int32_t* submds, const int32_t& submod, const int32_t* /*unused28*/,
             const int32_t& debug, const int32_t& unit) {
  const bool dbg = (debug & 1) != 0;
  const int32_t s = slot5;
  const int32_t k = ((s % 10) + 10) % 10;
  const SolveSettings set{s > 100 ? s : kDefaultLimit, k, k == 4, dbg, unit};
  slot5 = k;
  Links table{eqtable};
  const Equations eqs{ssp, ssp + LSSP, Links{const_cast<int32_t*>(links)}, neqd, neq, table};

  std::fill(soln, soln + neq, 0.0);
  std::fill(work17, work17 + neq, 0.0);
  for (int32_t t = 0; t < nfact; ++t) noeff[t] = nlfact[t];
  if (neqd >= 2) drop_dependent_dense(ssp, LSSP, neqd, neq, room, work19, table, nfact, noeff);

  bool solve = neq > neqd;
  if (solve) {
    for (int32_t t = 0; t < nfact; ++t)
      if ((submds[t] < 1 || submds[t] == submod) && tyfact[t] == 0) df -= noeff[t];
    if (df < 1) solve = false;
  }
  if (solve) {
    announce(set);
    if (set.pcg)
      conjugate_gradients(eqs, set, soln, work17, work18, work19, work20);
    else
      gauss_seidel(eqs, set, soln, work17);
  }

  const double rss = sums_of_squares(eqs, table, soln, nfact, yssqu);
  work18[0] = rss;
  // No residual degrees of freedom leave the residual variance at 0.
  resvar = df >= 1 ? rss / df : 0.0;
  if (dbg) {
    unit_write(unit, " RSS %g %d %g\n", rss, df, resvar);
    for (int32_t t = 0; t < std::min(nfact, 44); ++t)
      unit_write(unit, " %d %d %g\n", t + 1, noeff[t], yssqu[t]);
  }
}

// Denominator degrees of freedom of the Wald F statistics by the
// Kenward-Roger approximation, from the covariance of the variance
// parameters and the derivatives of the fixed-effect inverse with respect to
// each of them (algebraic blocks or finite differences).
#include <algorithm>
#include <cmath>
#include <vector>

#include "services/services.h"
#include "wald/wald.h"

namespace {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i - 1) / 2 + j - 1 : j * (j - 1) / 2 + i - 1;
}

void notice(const char* lead, const std::string& name) {
  std::string t = std::string(lead) + name;
  k7verror_(t.c_str(), 1, static_cast<int>(t.size()));
}

// Absorbs the equations of term u (first equation f, c equations) out of a
// working block of lssp + neqd words.
void absorb_term(std::vector<double>& A, int64_t lssp, int32_t neqd, int32_t f, int32_t c) {
  if (c > 0) k7vkdr_(A.data(), lssp, neqd, f, f + c - 1);
}

// What the steps of k7vkwd_ share: the parameters taking part (by AI row),
// the working copies of the inverse (and of every run's inverse for the
// numerical method), the terms' first equations.
struct KenwardRun {
  const KenwardInputs& in;
  int32_t mode;
  int32_t neqd, nwv, t;
  int64_t lssp;
  std::vector<int32_t> rows{};
  int32_t nL = 0;
  std::vector<double> Cw{}, Phi{}, base{}, base0{};
  std::vector<std::vector<double>> runs{}, runs0{};
  std::vector<int32_t> first{};

  // The AI inverse's element of the parameters a and b taking part.
  double w(int32_t a, int32_t b) const {
    return in.ai[pk(rows[static_cast<std::size_t>(a)] + 1, rows[static_cast<std::size_t>(b)] + 1)];
  }
  void absorb_all(int32_t u) {
    const int32_t f = first[static_cast<std::size_t>(u)], c = in.nlfact[u - 1];
    absorb_term(Phi, lssp, neqd, f, c);
    if (in.numerical) {
      absorb_term(base, lssp, neqd, f, c);
      for (auto& r : runs) absorb_term(r, lssp, neqd, f, c);
    }
  }
};

// The parameters that take part, the working copies and the first
// equation of every term.  Each copy holds a work row after the matrix;
// the conditional pass restarts every term from the kept copies, the
// sequential pass absorbs in place and needs none.
void prepare_copies(KenwardRun& kr) {
  const KenwardInputs& in = kr.in;
  const int32_t neqd = kr.neqd;
  for (int32_t j = 0; j < kr.nwv && j < static_cast<int32_t>(in.block.size()); ++j)
    if (in.block[static_cast<std::size_t>(j)] != nullptr) kr.rows.push_back(j);
  kr.nL = static_cast<int32_t>(kr.rows.size());
  const std::size_t len = static_cast<std::size_t>(kr.lssp + neqd);
  kr.Cw.assign(in.C, in.C + kr.lssp);
  kr.Cw.resize(len, 0.0);
  for (int32_t i = 1; i <= neqd; ++i) kr.Cw[static_cast<std::size_t>(pk(i, 1))] = 0.0;
  if (in.numerical) {
    kr.base.assign(in.base, in.base + kr.lssp);
    kr.base.resize(len, 0.0);
    for (int32_t j : kr.rows) {
      const double* b = in.block[static_cast<std::size_t>(j)];
      kr.runs.emplace_back(b, b + kr.lssp);
      kr.runs.back().resize(len, 0.0);
    }
  }
  kr.Phi = kr.Cw;
  if (kr.mode != 2) {
    kr.runs0 = kr.runs;
    kr.base0 = kr.base;
  }
  kr.first.assign(static_cast<std::size_t>(kr.t) + 2, 2);
  for (int32_t k = 1; k <= kr.t; ++k)
    kr.first[static_cast<std::size_t>(k + 1)] = kr.first[static_cast<std::size_t>(k)] + in.nlfact[k - 1];
}

// The inverse as term k sees it: the terms before it absorbed (sequential,
// mode 2), or the copies restored and the terms its test pattern leaves out
// absorbed (conditional).
void reduce_for_term(KenwardRun& kr, int32_t k) {
  const KenwardInputs& in = kr.in;
  if (kr.mode == 2) {
    if (k > 1) kr.absorb_all(k - 1);
    return;
  }
  kr.Phi = kr.Cw;
  if (in.numerical) {
    kr.base = kr.base0;
    kr.runs = kr.runs0;
  }
  for (int32_t u = 1; u <= kr.t && u <= in.s; ++u)
    if (u != k && in.pattern != nullptr && in.pattern[int64_t(k - 1) * in.s + (u - 1)] == 0)
      kr.absorb_all(u);
}

// G: the inverse of the term's block (first equation f, l equations) of the
// reduced inverse P0.  True when its rank falls short of ld (the fallback).
bool term_block_inverse(const std::vector<double>& P0, int32_t f, int32_t l, int32_t ld,
                        const std::string& name, std::vector<double>& G) {
  const int64_t lp = int64_t(l) * (l + 1) / 2;
  G.assign(static_cast<std::size_t>(lp + int64_t(l) * l + 2 * int64_t(l) + 2), 0.0);
  for (int32_t a = 1; a <= l; ++a)
    for (int32_t b = 1; b <= a; ++b) G[static_cast<std::size_t>(pk(a, b))] = P0[static_cast<std::size_t>(pk(f + a - 1, f + b - 1))];
  if (l == 1) {
    if (G[0] < 1e-20)
      notice("Scale problem calculating DenDF for ", name);
    else
      G[0] = 1.0 / G[0];
    return false;
  }
  std::vector<int32_t> p1(static_cast<std::size_t>(l) + 1), p2(static_cast<std::size_t>(l) + 1);
  double logdet = 0.0;
  int32_t md = -100, n = l, nneg = 0;
  k7vsmi_(G.data(), 0, static_cast<int32_t>(lp), logdet, p1.data(), p2.data(), md, n, nneg);
  return md > l - ld;
}

// Q: the term's block of the derivative of the reduced inverse with respect
// to parameter a taking part (by columns, l x l): the block itself for the
// residual, a difference quotient of the runs (numerical), or H D H' from
// the algebraic derivative block D and the term's rows H of Phi.
void derivative_block(const KenwardRun& kr, int32_t a, const std::vector<double>& P0, int32_t f,
                      int32_t l, std::vector<double>& Q, std::vector<double>& H,
                      std::vector<double>& HD) {
  const KenwardInputs& in = kr.in;
  const int32_t neqd = kr.neqd;
  const int32_t ra = kr.rows[static_cast<std::size_t>(a)];
  Q.assign(static_cast<std::size_t>(l) * l, 0.0);
  if (ra == in.residual) {
    for (int32_t x = 1; x <= l; ++x)
      for (int32_t y = 1; y <= l; ++y)
        Q[static_cast<std::size_t>((x - 1) + (y - 1) * l)] = P0[static_cast<std::size_t>(pk(f + x - 1, f + y - 1))];
  } else if (in.numerical) {
    const std::vector<double>& R = kr.runs[static_cast<std::size_t>(a)];
    const double st = in.step[static_cast<std::size_t>(ra)];
    for (int32_t x = 1; x <= l; ++x)
      for (int32_t y = 1; y <= l; ++y) {
        const int64_t q = pk(f + x - 1, f + y - 1);
        Q[static_cast<std::size_t>((x - 1) + (y - 1) * l)] =
            st != 0.0 ? (R[static_cast<std::size_t>(q)] - kr.base[static_cast<std::size_t>(q)]) / st : 0.0;
      }
  } else {
    const double* D = in.block[static_cast<std::size_t>(ra)];
    // H = the term's rows of Phi; HD = H D; Q = HD H'.
    H.assign(static_cast<std::size_t>(l) * neqd, 0.0);
    HD.assign(H.size(), 0.0);
    for (int32_t x = 1; x <= l; ++x)
      for (int32_t c = 2; c <= neqd; ++c)
        H[static_cast<std::size_t>((x - 1) + (c - 1) * l)] = kr.Phi[static_cast<std::size_t>(pk(f + x - 1, c))];
    for (int32_t c = 2; c <= neqd; ++c)
      for (int32_t e = 2; e <= neqd; ++e) {
        const double d = D[pk(c, e)];
        if (d == 0.0) continue;
        for (int32_t x = 0; x < l; ++x)
          HD[static_cast<std::size_t>(x + (e - 1) * l)] += H[static_cast<std::size_t>(x + (c - 1) * l)] * d;
      }
    for (int32_t x = 0; x < l; ++x)
      for (int32_t y = 0; y < l; ++y) {
        double s = 0.0;
        for (int32_t e = 2; e <= neqd; ++e)
          s += HD[static_cast<std::size_t>(x + (e - 1) * l)] * H[static_cast<std::size_t>(y + (e - 1) * l)];
        Q[static_cast<std::size_t>(x + y * l)] = s;
      }
  }
}

// A1 = sum w_ab tr(M_a) tr(M_b) and A2 = sum w_ab tr(M_a M_b) over the
// parameters taking part, M_a = G^-1 Q_a.
void trace_sums(const KenwardRun& kr, const std::vector<double>& P0, int32_t f, int32_t l,
                const std::vector<double>& G, double& A1, double& A2) {
  const int32_t nL = kr.nL;
  std::vector<double> M, Q, H, HD, trace(static_cast<std::size_t>(nL));
  std::vector<std::vector<double>> Ms(static_cast<std::size_t>(nL));
  for (int32_t a = 0; a < nL; ++a) {
    derivative_block(kr, a, P0, f, l, Q, H, HD);
    M.assign(static_cast<std::size_t>(l) * l, 0.0);
    for (int32_t x = 1; x <= l; ++x)
      for (int32_t y = 1; y <= l; ++y) {
        double s = 0.0;
        for (int32_t z = 1; z <= l; ++z) s += G[static_cast<std::size_t>(pk(x, z))] * Q[static_cast<std::size_t>((z - 1) + (y - 1) * l)];
        M[static_cast<std::size_t>((x - 1) + (y - 1) * l)] = s;
      }
    double tr = 0.0;
    for (int32_t x = 0; x < l; ++x) tr += M[static_cast<std::size_t>(x + x * l)];
    trace[static_cast<std::size_t>(a)] = tr;
    Ms[static_cast<std::size_t>(a)] = M;
  }
  A1 = 0.0;
  A2 = 0.0;
  for (int32_t a = 0; a < nL; ++a)
    for (int32_t b = 0; b <= a; ++b) {
      const double wt = (a == b ? 1.0 : 2.0) * kr.w(a, b);
      if (wt == 0.0) continue;
      A1 += wt * trace[static_cast<std::size_t>(a)] * trace[static_cast<std::size_t>(b)];
      const std::vector<double>& Ma = Ms[static_cast<std::size_t>(a)];
      const std::vector<double>& Mb = Ms[static_cast<std::size_t>(b)];
      double tab = 0.0;
      for (int32_t x = 0; x < l; ++x)
        for (int32_t y = 0; y < l; ++y)
          tab += Ma[static_cast<std::size_t>(x + y * l)] * Mb[static_cast<std::size_t>(y + x * l)];
      A2 += wt * tab;
    }
}

// The Kenward-Roger scale and denominator df of a term of rank L from A1
// and A2 (m and fadj keep their values where a case does not set them).
// True when the approximation breaks down (the fallback).
bool kenward_roger(double A1, double A2, double L, double nedf, double& m, double& fadj) {
  bool fallback = false;
  double x = 1.0;
  if (std::fabs(A2) <= 1e-10) return true;
  const double g = ((L + 1) * A1 - (L + 4) * A2) / ((L + 2) * A2);
  const double D = 3 * L + 2 * (1 - g);
  if (std::fabs(D) <= 1e-10) return true;
  const double c1 = g / D, c2 = (L - g) / D, c3 = (L + 2 - g) / D;
  const double e = 1 - A2 / L, B = (A1 + 6 * A2) / (2 * L);
  if (std::fabs(1 - c3 * B) <= 1e-10) {
    m = 4;
    x = 1;
  } else if (std::fabs(std::fabs(1 - c2 * B) - e) <= 1e-10) {
    const double rho = (1 + c1 * B) / (L * (1 - c3 * B));
    m = std::min<double>(nedf, 4 + (L + 2) / (L * rho - 1));
    x = 1 - L * rho;
  } else if (std::fabs(1 - c2 * B) <= 1e-10) {
    m = 4;
    x = 1;
  } else {
    const double rho = e * e * (1 + c1 * B) / (L * (1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
    m = 4 + (L + 2) / (L * rho - 1);
    x = 1 - L * rho;
  }
  if (std::fabs(x) <= 1e-10) fallback = true;
  if (!fallback && m - 2 > 1e-10) fadj = e * m / (m - 2);
  return fallback;
}

}  // namespace

void k7vkzr_(const double* vsoln, double* area, const int64_t& lssp, const int32_t& n,
             const int32_t& neqd) {
  for (int32_t b = 0; b <= n; ++b) {
    double* A = area + int64_t(b) * lssp;
    A[0] = 0.0;
    for (int32_t e = 2; e <= neqd; ++e) {
      if (vsoln[e - 1] == 0.0) {
        for (int32_t k = 1; k <= e; ++k) A[pk(e, k)] = 0.0;
        for (int32_t i = e + 1; i <= neqd; ++i) A[pk(i, e)] = 0.0;
      }
    }
  }
}

void k7vkrb_(double* block, const double* C, const int32_t& neqd) {
  auto B = [&](int64_t i, int64_t j) -> double& { return block[pk(i, j)]; };
  auto clear = [&](int32_t e) {
    for (int32_t k = 1; k <= e; ++k) B(e, k) = 0.0;
    for (int32_t i = e + 1; i <= neqd; ++i) B(i, e) = 0.0;
  };
  if (neqd < 2) return;
  B(1, 1) = 0.0;
  B(2, 1) = 0.0;
  if (std::fabs(C[pk(2, 2)]) >= 1e-10 && B(2, 2) != 0.0)
    B(2, 2) = 1.0 / B(2, 2);
  else
    clear(2);
  std::vector<double> z(static_cast<std::size_t>(neqd) + 1), row(z.size());
  for (int32_t e = 3; e <= neqd; ++e) {
    const double d = B(e, e);
    if (std::fabs(C[pk(e, e)]) < 1e-25 || d == 0.0) {
      clear(e);
      continue;
    }
    B(e, 1) = 0.0;
    for (int32_t k = 2; k < e; ++k) z[static_cast<std::size_t>(k)] = -B(e, k) / d;
    double diag = 1.0 / d;
    for (int32_t k = 2; k < e; ++k) {
      double s = 0.0;
      for (int32_t i = 2; i < e; ++i) s += B(k, i) * z[static_cast<std::size_t>(i)];
      row[static_cast<std::size_t>(k)] = s;
    }
    for (int32_t k = 2; k < e; ++k) {
      B(e, k) = row[static_cast<std::size_t>(k)];
      diag += z[static_cast<std::size_t>(k)] * row[static_cast<std::size_t>(k)];
    }
    B(e, e) = diag;
  }
}

// Kenward-Roger denominator df of the handled dense fixed terms, each
// tested sequentially (mode 2) or conditionally on its test pattern.
// Reads: the inputs (the inverse, the derivative blocks or the runs of the
// numerical method, the AI inverse, the terms' sizes and ranks, the test
// patterns).  Writes: pairs (scale and df of each term) and the df into
// fvaldf's column of the mode.
// Faults: false with why set when there are too many parameters; a term
// whose approximation breaks down takes scale 1 with a notice.
bool k7vkwd_(const KenwardInputs& in, const int32_t& mode, double* pairs, double* fvaldf,
             std::string& why) {
  const int32_t neqd = in.neqd, nwv = in.nwv, nfactd = in.nfactd;
  const int32_t t = wald_terms_inside(in.nlfact, nfactd, neqd);
  if (nwv > 100) {
    why = "Too many components to calculate denominator df.";
    return false;
  }
  if (nwv <= 1) {
    for (int32_t k = 1; k <= t; ++k) {
      pairs[2 * (k - 1)] = 1.0;
      pairs[2 * (k - 1) + 1] = in.nedf;
    }
    return true;
  }
  KenwardRun kr{in, mode, neqd, nwv, t, in.lssp};
  prepare_copies(kr);

  std::vector<double> G;
  for (int32_t k = 1; k <= t; ++k) {
    const int32_t f = kr.first[static_cast<std::size_t>(k)], l = in.nlfact[k - 1];
    reduce_for_term(kr, k);
    const int32_t ld = in.noeff[k - 1];
    if (ld <= 0 || l <= 0) continue;
    const std::string& name = k - 1 < static_cast<int32_t>(in.names.size()) ? in.names[static_cast<std::size_t>(k - 1)] : std::string();
    double m = in.nedf - std::min(nwv, kr.nL), fadj = 1.0;
    const std::vector<double>& P0 = in.numerical ? kr.base : kr.Phi;
    bool fallback = term_block_inverse(P0, f, l, ld, name, G);
    if (!fallback) {
      double A1, A2;
      trace_sums(kr, P0, f, l, G, A1, A2);
      fallback = kenward_roger(A1, A2, ld, in.nedf, m, fadj);
    }
    if (fallback) {
      fadj = 1.0;
      notice("Rounding errors calculating DenDF for ", name);
    }
    pairs[2 * (k - 1)] = fadj;
    pairs[2 * (k - 1) + 1] = m;
    fvaldf[(mode == 1 ? 2 : 3) * int64_t(nfactd) + (k - 1)] = m;
  }
  return true;
}

void k7vkpa_(double* adj, const double* phi, const double* const* blocks, const double* qsum,
             const double* W, const int32_t& n, const int32_t& neqd) {
  const int64_t lssp = int64_t(neqd) * (neqd + 1) / 2;
  std::copy(phi, phi + lssp, adj);
  const int32_t m = neqd - 1;  // the fixed-effect equations 2..neqd
  if (m < 1) return;
  // Full m x m matrices by columns over equations 2..neqd.
  auto full = [&](const double* p, std::vector<double>& out) {
    out.assign(static_cast<std::size_t>(m) * m, 0.0);
    if (p == nullptr) return;
    for (int32_t i = 0; i < m; ++i)
      for (int32_t j = 0; j < m; ++j) out[static_cast<std::size_t>(i + j * m)] = p[pk(i + 2, j + 2)];
  };
  // c := a b (m x m by columns), or c += s a b.
  auto mult = [&](const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& c,
                  double s, bool add) {
    if (!add) c.assign(static_cast<std::size_t>(m) * m, 0.0);
    for (int32_t j = 0; j < m; ++j)
      for (int32_t k = 0; k < m; ++k) {
        const double bkj = s * b[static_cast<std::size_t>(k + j * m)];
        if (bkj == 0.0) continue;
        for (int32_t i = 0; i < m; ++i)
          c[static_cast<std::size_t>(i + j * m)] += a[static_cast<std::size_t>(i + k * m)] * bkj;
      }
  };
  std::vector<double> P, L, Sj, T;
  full(phi, P);
  full(qsum, L);  // Lambda = Q - sum_ij w_ij D_i Phi D_j
  // Each block unpacked once.
  std::vector<std::vector<double>> D(static_cast<std::size_t>(std::max(n, 0)));
  for (int32_t i = 0; i < n; ++i)
    if (blocks[i] != nullptr) full(blocks[i], D[static_cast<std::size_t>(i)]);
  for (int32_t i = 0; i < n; ++i) {
    if (blocks[i] == nullptr) continue;
    // S_i = sum_j w_ij D_j, then Lambda -= D_i Phi S_i.
    Sj.assign(static_cast<std::size_t>(m) * m, 0.0);
    bool any = false;
    for (int32_t j = 0; j < n; ++j) {
      const double w = W[pk(i + 1, j + 1)];
      if (blocks[j] == nullptr || w == 0.0) continue;
      const std::vector<double>& Dj = D[static_cast<std::size_t>(j)];
      for (std::size_t k = 0; k < Sj.size(); ++k) Sj[k] += w * Dj[k];
      any = true;
    }
    if (!any) continue;
    mult(P, Sj, T, 1.0, false);
    mult(D[static_cast<std::size_t>(i)], T, L, -1.0, true);
  }
  // Phi_A = Phi + 2 Phi Lambda Phi.
  mult(L, P, T, 1.0, false);
  mult(P, T, Sj, 2.0, false);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j)
      adj[pk(i + 2, j + 2)] = phi[pk(i + 2, j + 2)] + Sj[static_cast<std::size_t>(i + j * m)];
}

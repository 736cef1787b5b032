// Marker effects after the fit: the random effects u of a term with a known
// dense G^-1 and a marker matrix M become one effect per marker,
// a = gscale M' G^-1 u, with standard errors from the prediction error
// variances of u on request.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "boundary/boundary.h"
#include "results/results.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// One term's marker request as the standard errors read it.
struct this_marker {
  const double* giv;  // packed G^-1, order nmkrids
  const double* mkr;  // M, nmkrids x nmkr by columns
  const double* wgt;  // gscale, or null for 1
  double gvar;        // the term's variance on the variance scale
  int nmkr;
  int nmkrids;
  int ist;  // equation of the term's first solution
};

// Quadratic form d' X d of a packed lower triangle X of order n.
double packed_quadratic(const double* X, const double* d, int64_t n) {
  double q = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double* row = X + i * (i + 1) / 2;
    double s = 0.0;
    for (int64_t l = 0; l < i; ++l) s += row[l] * d[l];
    q += d[i] * (2.0 * s + row[i] * d[i]);
  }
  return q;
}

}  // namespace

void fvc(double* vc, const double* v, const double* c, int n) {
  for (int64_t i = 0; i < n; ++i) {
    const double* row = c + i * (i + 1) / 2;
    double s = 0.0;
    for (int64_t l = 0; l <= i; ++l) s += row[l] * v[l];
    vc[i] = s;
    for (int64_t l = 0; l < i; ++l) vc[l] += row[l] * v[i];
  }
}

void mpev(double* se, const this_marker& m, FIT& reml, WORK& tmp, OPTIONS& control, int neqd) {
  const int64_t n = m.nmkrids;
  const double gs = m.wgt != nullptr ? *m.wgt : 1.0;
  std::vector<double> C, B, d, t, g, mean;
  try {
    C.assign(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
    B.assign(C.size(), 0.0);
    d.assign(static_cast<std::size_t>(n), 0.0);
    t.assign(d.size(), 0.0);
    g.assign(d.size(), 0.0);
    mean.assign(static_cast<std::size_t>(m.nmkr), 0.0);
  } catch (const std::bad_alloc&) {
    throw RInputError("Insufficient memory for marker PEVs.");
  }
  for (int j = 0; j < m.nmkr; ++j) {
    double s = 0.0;
    for (int64_t l = 0; l < n; ++l) s += m.mkr[int64_t(j) * n + l];
    mean[static_cast<std::size_t>(j)] = s / static_cast<double>(n);
  }
  // Prediction error variances of the term's solutions, packed.
  for (int64_t i = 0; i < n; ++i)
    C_row(C.data() + i * (i + 1) / 2, static_cast<int>(i), m.ist, neqd, tmp, control, *reml.P_sigma2);
  // B = G^-1 C G^-1.
  for (int64_t i = 0; i < n; ++i) {
    G_row(g.data(), m.giv, static_cast<int>(i), static_cast<int>(n));
    fvc(t.data(), g.data(), C.data(), static_cast<int>(n));
    fvc(d.data(), t.data(), m.giv, static_cast<int>(n));
    std::copy(d.begin(), d.begin() + i + 1, B.begin() + i * (i + 1) / 2);
  }
  for (int j = 0; j < m.nmkr; ++j) {
    for (int64_t l = 0; l < n; ++l) d[static_cast<std::size_t>(l)] = m.mkr[int64_t(j) * n + l] - mean[static_cast<std::size_t>(j)];
    const double qB = packed_quadratic(B.data(), d.data(), n);
    const double qG = packed_quadratic(m.giv, d.data(), n);
    const double var = qB + m.gvar * (1.0 / gs - qG);
    se[j] = var < 0.0 ? std::nan("") : gs * std::sqrt(var);
  }
}

void meff(FIXED& known, VSTRUCT& struc, MODEL& inter, OPTIONS& control, FIT& reml, WORK& tmp,
          SEXP result) {
  Protector protect;
  const auto nterms = static_cast<R_xlen_t>(known.mefTerms.size());
  SEXP list = protect(r_alloc(VECSXP, nterms));
  SEXP names = protect(r_alloc(STRSXP, nterms));
  SET_VECTOR_ELT(result, sexpfit_map().at("meff"), list);
  for (R_xlen_t i = 0; i < nterms; ++i) {
    const std::string& t = known.mefTerms[static_cast<std::size_t>(i)];
    // (a) The term and its main factors.
    const auto it = std::find(inter.factor_names.begin(), inter.factor_names.end(), t);
    if (it == inter.factor_names.end())
      throw RInputError(text("Marker effects: %s is not a model term.\n", t.c_str()));
    const int trm = static_cast<int>(it - inter.factor_names.begin()) + 1;
    std::vector<int> fac;
    isMain(inter.P_inter, inter.P_nlev, trm, fac, inter.nfact);
    const int K = static_cast<int>(fac.size());
    std::vector<int> nlev;
    int64_t N = 1;
    for (int f : fac) {
      nlev.push_back(inter.P_flevel[f - 1]);
      N *= nlev.back();
    }
    // (b) The factor that carries the known G^-1.
    int k = -1, pos = -1;
    for (int q = 0; q < K && k < 0; ++q) {
      const std::string& fname = inter.factor_names[static_cast<std::size_t>(fac[static_cast<std::size_t>(q)] - 1)];
      const auto at = std::find(known.ainv_trm.begin(), known.ainv_trm.end(), fname);
      if (at != known.ainv_trm.end()) {
        k = q;
        pos = static_cast<int>(at - known.ainv_trm.begin());
      }
    }
    if (k < 0) throw RInputError(text("Cannot match any component of %s in ainv.\n", t.c_str()));
    // (c) Its solutions.
    const auto eq = inter.equations.find(t);
    if (eq == inter.equations.end())
      throw RInputError(text("Marker effects: %s has no equations.\n", t.c_str()));
    const EQN_ADRS adrs = eq->second;
    // (d) The marker matrix of the known structure's source.
    const std::string& src = known.ainv_src[static_cast<std::size_t>(pos)];
    const auto mk = known.marker.find(src);
    if (mk == known.marker.end()) throw RInputError(text("Internal error, %s not found\n", src.c_str()));
    const MKR_ADRS& M = mk->second;
    SET_STRING_ELT(names, i, r_mkchar(t.c_str()));  // (e)
    const int nk = nlev[static_cast<std::size_t>(k)];
    if (nk != M.P_dims[0])  // (f)
      throw RInputError(text("Meff: factor has %d levels but marker matrix has %d rows\n", nk, M.P_dims[0]));
    const double gscale = M.P_gscale != nullptr ? *M.P_gscale : 1.0;  // (g)
    const int nmkr = static_cast<int>(M.mkr_names.size());
    // (h) G^-1 stored dense.
    const int type = known_word(known.locainv.data(), pos + 1, KnownWord::Type);
    if (type != Storage::Dense)
      throw RInputError(text("Not doing marker effects for giv type %d yet.\n", type));
    // Its order and extent: a matrix not serving the term in the model was
    // never checked against the term's levels.
    const int order = known_word(known.locainv.data(), pos + 1, KnownWord::Order);
    if (order < nk)
      throw RInputError(text("Known matrix %s has order %d, smaller than the %d levels of term %s",
                             src.c_str(), order, nk,
                             inter.factor_names[static_cast<std::size_t>(fac[static_cast<std::size_t>(k)] - 1)].c_str()));
    const TableArea<double> values = record_values(known, pos);
    if (values.p == nullptr || int64_t(nk) * (nk + 1) / 2 > values.words)
      throw RInputError(text("Internal error, %s not found\n", src.c_str()));
    const double* giv = values.p;
    if (adrs.sol_neq != N || adrs.sol_adrs < 0 || int64_t(adrs.sol_adrs) + N > inter.neq)
      throw RInputError(text("Marker effects: the solutions of %s do not match its levels.\n", t.c_str()));
    // (i, j) v_b = G^-1 u_b for every run b of the other factors.
    std::vector<int64_t> stride(static_cast<std::size_t>(K), 1);
    for (int q = K - 2; q >= 0; --q) stride[static_cast<std::size_t>(q)] = stride[static_cast<std::size_t>(q) + 1] * nlev[static_cast<std::size_t>(q) + 1];
    // (k) The result matrix.
    std::vector<int> counts = nlev;
    counts[static_cast<std::size_t>(k)] = nmkr;
    const auto combos = cartesian(counts);
    const int m = known.mpev == 1 ? 1 : 0;
    const int nrows = static_cast<int>(combos.size());
    SEXP mat = protect(r_alloc_matrix(REALSXP, nrows, 1 + m));
    SET_VECTOR_ELT(list, i, mat);
    double* out = REAL(mat);
    std::fill(out, out + static_cast<R_xlen_t>(nrows) * (1 + m), NA_REAL);
    std::vector<double> u(static_cast<std::size_t>(nk)), v(u.size());
    std::vector<std::string> rows;
    const double* soln = reml.P_soln + adrs.sol_adrs;
    int64_t last_run = -1;
    for (int r = 0; r < nrows; ++r) {
      const auto& c = combos[static_cast<std::size_t>(r)];
      int64_t base = 0;
      for (int q = 0; q < K; ++q)
        if (q != k) base += c[static_cast<std::size_t>(q)] * stride[static_cast<std::size_t>(q)];
      if (base != last_run) {
        for (int l = 0; l < nk; ++l) u[static_cast<std::size_t>(l)] = soln[base + l * stride[static_cast<std::size_t>(k)]];
        fvc(v.data(), u.data(), giv, nk);
        last_run = base;
      }
      const int j = c[static_cast<std::size_t>(k)];
      double a = 0.0;
      for (int l = 0; l < nk; ++l) a += M.P_mkr[int64_t(j) * nk + l] * v[static_cast<std::size_t>(l)];
      out[r] = gscale * a;
      std::vector<std::string> parts;
      for (int q = 0; q < K; ++q) {
        const std::string& fname = inter.factor_names[static_cast<std::size_t>(fac[static_cast<std::size_t>(q)] - 1)];
        if (q == k) {
          parts.push_back(M.mkr_names[static_cast<std::size_t>(j)]);
        } else if (nlev[static_cast<std::size_t>(q)] == 1) {
          parts.push_back(fname);
        } else {
          SEXP lv = inter.vlev == R_NilValue ? R_NilValue : elem(inter.vlev, fname.c_str());
          const R_xlen_t at = c[static_cast<std::size_t>(q)];
          const std::string label = lv != R_NilValue && TYPEOF(lv) == STRSXP && at < Rf_xlength(lv)
                                        ? R_CHAR(STRING_ELT(lv, at))
                                        : std::to_string(at + 1);
          parts.push_back(fname + "_" + label);
        }
      }
      rows.push_back(implode(parts, ":"));
    }
    // (l) dim and dimnames.
    std::vector<std::string> cols = {"effect"};
    if (m == 1) cols.push_back("se");
    matlab(mat, rows, cols);
    reml.P_meff = out;
    // (m) Standard errors for a term of one factor.
    if (m == 1 && K == 1) {
      int first = 0;
      for (int s = 0; s < struc.nstruc && first == 0; ++s) {
        const int* rec = &word(struc.struc.data(), _struc, s + 1, Word::Order);
        if (word(rec, Word::Class) == -(pos + 1))
          first = word(rec, Word::First) >= 1 ? word(rec, Word::First) : -1;
      }
      if (first < 1 || first > struc.ngamma)
        throw RInputError(text("Variance component for %s not found.\n", t.c_str()));
      this_marker tm{giv, M.P_mkr, M.P_gscale, struc.gammas[static_cast<std::size_t>(first - 1)] * *reml.P_sigma2,
                     nmkr, adrs.sol_neq, adrs.sol_adrs + 1};
      mpev(out + nrows, tm, reml, tmp, control, inter.neqd);
    }
  }
  r_safe([&] {
    Rf_setAttrib(list, R_NamesSymbol, names);
    return R_NilValue;
  });
}

}  // namespace tamzel_r

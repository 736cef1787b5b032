// Records left out of a coupled residual section.
//
// A record of weight 0 (a record weight of 0, or a missing response of a
// generalized model) in a section whose records are correlated is left out
// of the fit as if it were not in the data.  The records of such a section
// fall into units that share one block of R^-1: the records under one level
// of a leading identity, or the whole section.  In a unit with left-out
// records Z the kept records A take the inverse of their own part of R,
//
//   P = Q - Q(.,Z) M Q(Z,.),    Q = the unit's block of R^-1, M = Q(Z,Z)^-1,
//
// which is R(A,A)^-1 in the rows and columns of A and zero in those of Z.
// The row server serves P in place of Q: row i is row i of Q less
// Q(i,Z) B with B = M Q(Z,.), a correction only where Q(i,Z) is not zero
// (the neighbours of Z when Q is sparse).  For a parameter whose rows are
// D = Q dR Q it serves P dR P = D - B' D(Z,.) - D(.,Z) B + B' D(Z,Z) B the
// same way.  The log-determinant of R becomes log|R(A,A)| = log|R| +
// log|Q(Z,Z)|; the data pass gives a left-out record the residual that the
// kept records of its unit predict, -B(.,A) e(A), so that R^-1 of the
// completed residuals is P e; the scores take the traces of P dR, whose
// difference from those of Q dR is -tr(M D(Z,Z)).  Everything is formed at
// scale 1 (the section's scale and the records' root weights are applied as
// the row server applies them to Q) once per iteration, per distinct
// pattern of left-out positions within a unit: |Z| rows of Q and of each
// derivative, |Z| x t values each, and |Z|^3 for M.
//
// A half-order structure holds its matrix H in the augmented form
// Q = [[0, I], [I, -H]] over the records and their auxiliary partners (an
// auxiliary record has an equation of its own), which stands for R = H on
// the records.  A record left out takes its auxiliary partner along: Q's
// block of the two is [[0, 1], [1, -h]], and the correction over both
// leaves [[0, I], [I, -H(A,A)]], the augmented form of the records kept
// (the partner's equation has no record left and is found singular).  An
// auxiliary record left out alone changes nothing the records see.  With
// several half-order structures the records are the positions whose
// half-order indices all lie in the records' half, R = H1 x H2 x ... on
// them, and every other position is an auxiliary record with an equation of
// its own.  A position left out takes along the auxiliary records of its
// block of the product of the [[0, 1], [1, -h]] blocks (any of its
// half-order indices moved to the other half): the records kept see their
// own part of R whatever auxiliary records go with the records left out,
// and the blocks that stay whole keep the equations of their auxiliary
// records (several of which have no diagonal of their own) as the fit
// without weights has them.  Q(Z,Z) is then indefinite: M comes from a
// solve with row pivoting, and log|Q(Z,Z)| is the log of its determinant's
// magnitude.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "equations.h"
#include "services/services.h"

namespace {

using removed_records::Derivative;
using removed_records::Pattern;
using removed_records::RowSource;
using removed_records::Section;

struct State {
  std::vector<Section> sections;
  int64_t words = 0;  // the bound of the tables
  std::vector<double> v;  // a unit's row, dense
  void reset() { *this = State(); }
};
State state;
// What the last build refused, kept past the end of the iteration (the fit
// driver reads it after the iteration body returns).
std::string refused;

// Lower Cholesky factor in place of an n x n matrix by columns; false when
// a pivot is not positive.
bool cholesky(std::vector<double>& a, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    double d = a[j + j * n];
    for (int64_t k = 0; k < j; ++k) d -= a[j + k * n] * a[j + k * n];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    a[j + j * n] = d;
    for (int64_t i = j + 1; i < n; ++i) {
      double s = a[i + j * n];
      for (int64_t k = 0; k < j; ++k) s -= a[i + k * n] * a[j + k * n];
      a[i + j * n] = s / d;
    }
  }
  return true;
}

// The inverse of a matrix from its lower Cholesky factor L (both n x n).
void cholesky_inverse(const std::vector<double>& L, int64_t n, std::vector<double>& inv) {
  inv.assign(static_cast<std::size_t>(n * n), 0.0);
  std::vector<double> col(static_cast<std::size_t>(n));
  for (int64_t c = 0; c < n; ++c) {
    // L L' x = e_c.
    std::fill(col.begin(), col.end(), 0.0);
    col[static_cast<std::size_t>(c)] = 1.0;
    for (int64_t i = 0; i < n; ++i) {
      double s = col[static_cast<std::size_t>(i)];
      for (int64_t k = 0; k < i; ++k) s -= L[i + k * n] * col[static_cast<std::size_t>(k)];
      col[static_cast<std::size_t>(i)] = s / L[i + i * n];
    }
    for (int64_t i = n - 1; i >= 0; --i) {
      double s = col[static_cast<std::size_t>(i)];
      for (int64_t k = i + 1; k < n; ++k) s -= L[k + i * n] * col[static_cast<std::size_t>(k)];
      col[static_cast<std::size_t>(i)] = s / L[i + i * n];
    }
    for (int64_t i = 0; i < n; ++i) inv[i + c * n] = col[static_cast<std::size_t>(i)];
  }
}

// The inverse and log|det| of an n x n matrix by columns from its LU
// factors with row pivoting (a symmetric indefinite matrix, whose diagonal
// may be zero); false when a pivot is zero against the largest element.
bool pivoted_inverse(std::vector<double> a, int64_t n, std::vector<double>& inv,
                     double& logdet) {
  double big = 0.0;
  for (double v : a) big = std::max(big, std::fabs(v));
  const double tol = 1e-13 * big;
  std::vector<int64_t> perm(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) perm[static_cast<std::size_t>(i)] = i;
  logdet = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    int64_t p = j;
    for (int64_t i = j + 1; i < n; ++i)
      if (std::fabs(a[i + j * n]) > std::fabs(a[p + j * n])) p = i;
    if (!(std::fabs(a[p + j * n]) > tol)) return false;
    if (p != j) {
      for (int64_t c = 0; c < n; ++c) std::swap(a[j + c * n], a[p + c * n]);
      std::swap(perm[static_cast<std::size_t>(j)], perm[static_cast<std::size_t>(p)]);
    }
    const double d = a[j + j * n];
    logdet += std::log(std::fabs(d));
    for (int64_t i = j + 1; i < n; ++i) {
      const double l = a[i + j * n] / d;
      a[i + j * n] = l;
      if (l == 0.0) continue;
      for (int64_t c = j + 1; c < n; ++c) a[i + c * n] -= l * a[j + c * n];
    }
  }
  inv.assign(static_cast<std::size_t>(n * n), 0.0);
  std::vector<double> col(static_cast<std::size_t>(n));
  for (int64_t c = 0; c < n; ++c) {
    // L U x = P e_c.
    for (int64_t i = 0; i < n; ++i)
      col[static_cast<std::size_t>(i)] = perm[static_cast<std::size_t>(i)] == c ? 1.0 : 0.0;
    for (int64_t i = 0; i < n; ++i) {
      double s = col[static_cast<std::size_t>(i)];
      for (int64_t k = 0; k < i; ++k) s -= a[i + k * n] * col[static_cast<std::size_t>(k)];
      col[static_cast<std::size_t>(i)] = s;
    }
    for (int64_t i = n - 1; i >= 0; --i) {
      double s = col[static_cast<std::size_t>(i)];
      for (int64_t k = i + 1; k < n; ++k) s -= a[i + k * n] * col[static_cast<std::size_t>(k)];
      col[static_cast<std::size_t>(i)] = s / a[i + i * n];
    }
    for (int64_t i = 0; i < n; ++i) inv[i + c * n] = col[static_cast<std::size_t>(i)];
  }
  // M is symmetric: the mean of the two triangles.
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = j + 1; i < n; ++i) {
      const double m = 0.5 * (inv[i + j * n] + inv[j + i * n]);
      inv[i + j * n] = m;
      inv[j + i * n] = m;
    }
  return true;
}

// Row i (from 1) of the section's first unit from the row server,
// unweighted and at scale 1: of Q (dcomp 0), or the derivative rows of a
// component's parameter; dense into out[0..t).  1 on a fault of the row
// server.
int32_t unit_row(const RowSource& rs, int64_t t, int32_t i, int32_t dcomp, int32_t dparam,
                 double* out, int32_t& ifault) {
  const int64_t span = residual_row_length(rs.struc, rs.lstruc, rs.ncomp);
  std::vector<double> rowval(static_cast<std::size_t>(span) + 1),
      work(static_cast<std::size_t>(residual_row_work_length(rs.struc, rs.lstruc, rs.ncomp)) + 2);
  std::vector<int32_t> rowcol(static_cast<std::size_t>(span) + 1),
      icur(static_cast<std::size_t>(std::max<int64_t>(rs.cursors, 64)));
  std::fill(out, out + t, 0.0);
  const int64_t none = 0;
  const double one = 1.0;
  int32_t count = 0;
  const int32_t zero = 0;
  if (k7vxxr_(i, rs.ncomp, rs.struc, rs.lstruc, WorkSpan<double>(rowval, "unit row"),
              WorkSpan<int32_t>(rowcol, "unit row columns"), count, zero,
              WorkSpan<double>(work, "unit component rows"), rs.x, one, dcomp, dparam, rs.strucm,
              rs.lbri, none, none, rs.lcainv, rs.ainv, rs.llainv, icur.data(), ifault) != 0)
    return 1;
  for (int32_t q = 0; q < count; ++q) {
    const int32_t c = rowcol[static_cast<std::size_t>(q)];
    if (c >= 1 && c <= t) out[c - 1] = rowval[static_cast<std::size_t>(c - 1)];
  }
  return 0;
}

// Q(Z,.), M, B and log|Q(Z,Z)| of a pattern: 0, 1 on a fault of the row
// server, 2 when Q(Z,Z) is not positive definite (singular when
// `indefinite`, the augmented form of a half-order structure).
int32_t fill_pattern(const RowSource& rs, int64_t t, Pattern& p, bool indefinite,
                     int32_t& ifault) {
  const int64_t nz = static_cast<int64_t>(p.out.size());
  p.QZ.assign(static_cast<std::size_t>(nz * t), 0.0);
  for (int64_t k = 0; k < nz; ++k)
    if (unit_row(rs, t, p.out[k] + 1, 0, 0, p.QZ.data() + k * t, ifault) != 0) return 1;
  std::vector<double> L(static_cast<std::size_t>(nz * nz));
  for (int64_t j = 0; j < nz; ++j)
    for (int64_t i = 0; i < nz; ++i) L[i + j * nz] = p.QZ[i * t + p.out[j]];
  if (indefinite) {
    if (!pivoted_inverse(L, nz, p.M, p.logdet)) return 2;
  } else {
    if (!cholesky(L, nz)) return 2;
    p.logdet = 0.0;
    for (int64_t i = 0; i < nz; ++i) p.logdet += 2.0 * std::log(L[i + i * nz]);
    cholesky_inverse(L, nz, p.M);
  }
  p.B.assign(static_cast<std::size_t>(nz * t), 0.0);
  for (int64_t k = 0; k < nz; ++k)
    for (int64_t l = 0; l < nz; ++l) {
      const double m = p.M[k + l * nz];
      const double* q = p.QZ.data() + l * t;
      double* b = p.B.data() + k * t;
      for (int64_t j = 0; j < t; ++j) b[j] += m * q[j];
    }
  p.is_out.assign(static_cast<std::size_t>(t), 0);
  for (int32_t z : p.out) p.is_out[static_cast<std::size_t>(z)] = 1;
  return 0;
}

// The section whose rows hold design row g (from 1), or none.
Section* section_of_row(int64_t g) {
  for (Section& s : state.sections)
    if (g > s.row0 && g <= s.row0 + s.rows) return &s;
  return nullptr;
}

// Any of the |Z| rows of F (|Z| x t) not zero at position pos.
bool touches(const std::vector<double>& F, int64_t nz, int64_t t, int64_t pos) {
  for (int64_t k = 0; k < nz; ++k)
    if (F[static_cast<std::size_t>(k * t + pos)] != 0.0) return true;
  return false;
}

// v -= sum_k a(k, pos) F(k, .) / scale.
void subtract_rows(const std::vector<double>& a, const std::vector<double>& F, int64_t nz,
                   int64_t t, int64_t pos, double f, std::vector<double>& v) {
  for (int64_t k = 0; k < nz; ++k) {
    const double c = a[static_cast<std::size_t>(k * t + pos)] * f;
    if (c == 0.0) continue;
    const double* row = F.data() + k * t;
    for (int64_t j = 0; j < t; ++j) v[static_cast<std::size_t>(j)] -= c * row[j];
  }
}

}  // namespace

namespace removed_records {

void reset() { state.reset(); }

const char* refusal() { return refused.c_str(); }

int32_t build(const Layout& in, const RowSource& rs_all, int32_t& ifault) {
  state.reset();
  refused.clear();
  state.words = in.words;
  if (in.roots == nullptr) return 0;
  int64_t row0 = 0, tables = 0;
  for (int32_t s = 1; s <= in.nsect; row0 += section_word(in.nrsect, s, SectionWord::Rows), ++s) {
    const int32_t* sec = &section_word(in.nrsect, s, SectionWord::Rows);
    const int64_t rows = section_word(sec, SectionWord::Rows);
    if (s < in.general_from || rows < 1) continue;
    std::vector<int64_t> out;
    for (int64_t k = 1; k <= rows; ++k)
      if (in.roots[row0 + k - 1] == 0.0) out.push_back(k);
    if (out.empty()) continue;
    const int32_t first = section_word(sec, SectionWord::FirstStruc);
    auto srow = [&](int32_t k) { return in.struc + int64_t(k - 1) * in.lstruc; };
    // Half-order structures are taken in their augmented form.
    int64_t npar = 0;
    std::vector<int32_t> halves;
    for (int32_t k = first; k < first + in.nspat; ++k) {
      if (word(srow(k), Word::Half) == kHalfOrder) halves.push_back(k);
      npar += std::max(word(srow(k), Word::Params), 0);
    }
    // The unit: the records under one level of a leading identity, else
    // the whole section.
    int64_t t = rows;
    int32_t unit_first = first;  // the first component of the unit's index
    if (in.nspat >= 2 && word(srow(first), Word::Class) == Class::Identity) {
      int64_t inner = 1;
      for (int32_t k = first + 1; k < first + in.nspat; ++k)
        inner *= std::max(word(srow(k), Word::Order), 1);
      if (inner >= 1 && rows % inner == 0) {
        t = inner;
        unit_first = first + 1;
      }
    }
    // Each half-order index of a position within a unit: its stride (the
    // orders of the components after it, the last fastest), its order and
    // half its order.  A position whose half-order indices all lie in their
    // first halves is a record, any other an auxiliary record.
    struct HalfIndex {
      int64_t stride, n, h;
    };
    std::vector<HalfIndex> hidx;
    if (!halves.empty()) {
      int64_t all = 1;
      for (int32_t k = unit_first; k < first + in.nspat; ++k)
        all *= std::max(word(srow(k), Word::Order), 1);
      for (int32_t half : halves) {
        HalfIndex hi{1, word(srow(half), Word::Order), 0};
        for (int32_t k = half + 1; k < first + in.nspat; ++k)
          hi.stride *= std::max(word(srow(k), Word::Order), 1);
        hi.h = hi.n / 2;
        if (half < unit_first || all != t || hi.h < 1 || hi.n != 2 * hi.h) {
          refused =
              "Records of weight 0 (or missing responses of a generalized model) are not left "
              "out of a residual section whose half-order structure does not index the records "
              "of its correlated blocks";
          return k7vflt_(ifault, 2111);
        }
        hidx.push_back(hi);
      }
    }
    // The partners of a position: the positions with any of its half-order
    // indices moved to their other half (those that share a block of Q
    // with it, the product of the blocks [[0, 1], [1, -h]] of each index),
    // the records among them left in place.
    auto partners = [&](int32_t pos, std::vector<int32_t>& to) {
      const std::size_t nh = hidx.size();
      for (uint64_t mask = 1; mask < (uint64_t{1} << nh); ++mask) {
        int64_t q = pos;
        bool record = true;
        for (std::size_t i = 0; i < nh; ++i) {
          const HalfIndex& hi = hidx[i];
          int64_t idx = (pos / hi.stride) % hi.n;
          if (mask & (uint64_t{1} << i)) {
            q += (idx < hi.h ? hi.h : -hi.h) * hi.stride;
            idx = idx < hi.h ? idx + hi.h : idx - hi.h;
          }
          if (idx >= hi.h) record = false;
        }
        if (!record) to.push_back(static_cast<int32_t>(q));
      }
    };
    const bool half = !hidx.empty();
    Section sec_tab;
    sec_tab.number = s;
    sec_tab.row0 = row0;
    sec_tab.rows = rows;
    sec_tab.t = static_cast<int32_t>(t);
    sec_tab.first = first;
    sec_tab.ncomp = in.nspat;
    sec_tab.cursors = rs_all.cursors;
    RowSource rs = rs_all;
    rs.struc = srow(first);
    rs.ncomp = in.nspat;
    rs.strucm = rs_all.strucm + 6 * int64_t(first - 1);
    sec_tab.rs = rs;
    const int64_t units = rows / t;
    sec_tab.unit_pattern.assign(static_cast<std::size_t>(units), 0);
    std::map<std::vector<int32_t>, int32_t> seen;
    std::size_t k = 0;
    for (int64_t u = 0; u < units && k < out.size(); ++u) {
      std::vector<int32_t> pos;
      while (k < out.size() && (out[k] - 1) / t == u)
        pos.push_back(static_cast<int32_t>((out[k++] - 1) % t));
      if (pos.empty()) continue;
      if (half) {
        const std::size_t own = pos.size();
        for (std::size_t q = 0; q < own; ++q) partners(pos[q], pos);
        std::sort(pos.begin(), pos.end());
        pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
        // A partner taken along keeps its weight out of log|R| too: the
        // set-up subtracted log w of every positive weight.
        for (int32_t z : pos) {
          const double root = in.roots[row0 + u * t + z];
          if (root > 0.0) sec_tab.logdet += 2.0 * std::log(root);
        }
      }
      auto it = seen.find(pos);
      int32_t p = 0;
      if (it == seen.end()) {
        // Q(Z,.) and B, and D(Z,.) and D(Z,Z) B of every parameter that
        // the scores may ask for; M; the positions.
        const int64_t nz = static_cast<int64_t>(pos.size());
        tables += (2 + 2 * npar) * nz * t + nz * nz + t / 8 + 1;
        if (tables > in.words) {
          char text[400];
          std::snprintf(text, sizeof text,
                        "Insufficient workspace for the records of weight 0 of residual section "
                        "%d: the kept records' own inverse in its correlated blocks of %lld "
                        "records needs %lld words, and the workspace has %lld words free; "
                        "increase aiOptions$workspace by %lld words or more",
                        s, static_cast<long long>(t), static_cast<long long>(tables),
                        static_cast<long long>(in.words),
                        static_cast<long long>(tables - in.words));
          refused = text;
          return k7vflt_(ifault, 2111);
        }
        Pattern pat;
        pat.out = pos;
        const int32_t rc = fill_pattern(rs, t, pat, half, ifault);
        if (rc == 1) return 1;
        if (rc == 2) {
          refused =
              half
                  ? "The residual matrix of a unit with records of weight 0 is singular at the "
                    "current parameters: the records kept and their auxiliary records leave "
                    "no inverse of their own"
                  : "The residual matrix of a unit with records of weight 0 is not positive "
                    "definite at the current parameters";
          return k7vflt_(ifault, 2111);
        }
        sec_tab.patterns.push_back(std::move(pat));
        p = static_cast<int32_t>(sec_tab.patterns.size());
        seen.emplace(pos, p);
      } else {
        p = it->second;
      }
      sec_tab.unit_pattern[static_cast<std::size_t>(u)] = p;
      Pattern& pat = sec_tab.patterns[static_cast<std::size_t>(p - 1)];
      ++pat.units;
      sec_tab.removed += static_cast<int64_t>(pos.size());
      sec_tab.logdet += pat.logdet;
    }
    // log|R(A,A)| = log|R| + log|Q(Z,Z)| with Q = R^-1: the section's scale
    // enters as the forming takes it (only above 1e-9).
    const double s2 = in.gamma[section_word(sec, SectionWord::ScaleParam) - 1];
    if (s2 > static_cast<double>(1e-9f))
      sec_tab.logdet -= static_cast<double>(sec_tab.removed) * std::log(s2);
    state.sections.push_back(std::move(sec_tab));
  }
  return 0;
}

int32_t kept_inverse(const Section& sec_c, int32_t p, const std::vector<double>*& out,
                     int32_t& ifault) {
  Section& sec = const_cast<Section&>(sec_c);
  Pattern& pat = sec.patterns[static_cast<std::size_t>(p - 1)];
  out = &pat.A;
  if (!pat.A.empty()) return 0;
  const int64_t t = sec.t, nz = static_cast<int64_t>(pat.out.size());
  std::vector<double> A(static_cast<std::size_t>(t * t), 0.0), v(static_cast<std::size_t>(t));
  for (int64_t i = 0; i < t; ++i) {
    if (pat.is_out[static_cast<std::size_t>(i)]) continue;
    if (unit_row(sec.rs, t, static_cast<int32_t>(i + 1), 0, 0, v.data(), ifault) != 0) return 1;
    subtract_rows(pat.QZ, pat.B, nz, t, i, 1.0, v);
    for (int64_t j = 0; j < t; ++j)
      if (!pat.is_out[static_cast<std::size_t>(j)]) A[static_cast<std::size_t>(i + j * t)] = v[static_cast<std::size_t>(j)];
  }
  pat.A = std::move(A);
  return 0;
}

void kept_sandwich(const Section& sec, int32_t p, const std::vector<double>& X,
                   std::vector<double>& Y) {
  const Pattern& pat = sec.patterns[static_cast<std::size_t>(p - 1)];
  const int64_t t = sec.t, nz = static_cast<int64_t>(pat.out.size());
  auto kept = [&](int64_t j) { return !pat.is_out[static_cast<std::size_t>(j)]; };
  // F = E X: the kept rows of X, and for left-out position z_k the row
  // sum_a H(k, a) X(a, .) with H = -B(., A).
  std::vector<double> F(static_cast<std::size_t>(t * t), 0.0);
  for (int64_t c = 0; c < t; ++c)
    for (int64_t a = 0; a < t; ++a)
      if (kept(a)) F[static_cast<std::size_t>(a + c * t)] = X[static_cast<std::size_t>(a + c * t)];
  for (int64_t k = 0; k < nz; ++k) {
    const int64_t z = pat.out[static_cast<std::size_t>(k)];
    for (int64_t c = 0; c < t; ++c) {
      double s = 0.0;
      for (int64_t a = 0; a < t; ++a)
        if (kept(a)) s -= pat.B[static_cast<std::size_t>(k * t + a)] * X[static_cast<std::size_t>(a + c * t)];
      F[static_cast<std::size_t>(z + c * t)] = s;
    }
  }
  // Y = F E'.
  Y.assign(static_cast<std::size_t>(t * t), 0.0);
  for (int64_t a = 0; a < t; ++a)
    if (kept(a))
      for (int64_t r = 0; r < t; ++r) Y[static_cast<std::size_t>(r + a * t)] = F[static_cast<std::size_t>(r + a * t)];
  for (int64_t k = 0; k < nz; ++k) {
    const int64_t z = pat.out[static_cast<std::size_t>(k)];
    for (int64_t a = 0; a < t; ++a) {
      if (!kept(a)) continue;
      const double h = -pat.B[static_cast<std::size_t>(k * t + a)];
      if (h == 0.0) continue;
      for (int64_t r = 0; r < t; ++r)
        Y[static_cast<std::size_t>(r + z * t)] += F[static_cast<std::size_t>(r + a * t)] * h;
    }
  }
}

const Section* section_at(int64_t first_row) {
  for (const Section& s : state.sections)
    if (s.row0 + 1 == first_row) return &s;
  return nullptr;
}

bool any() { return !state.sections.empty(); }

int32_t derivative(const Section& sec_c, const RowSource& rs, int32_t dcomp, int32_t dparam,
                   const Derivative*& out, int32_t& ifault) {
  Section& sec = const_cast<Section&>(sec_c);
  for (const Derivative& d : sec.derivs)
    if (d.comp == dcomp && d.param == dparam) {
      out = &d;
      return 0;
    }
  const int64_t t = sec.t;
  Derivative d;
  d.comp = dcomp;
  d.param = dparam;
  d.DZ.resize(sec.patterns.size());
  d.W.resize(sec.patterns.size());
  for (std::size_t p = 0; p < sec.patterns.size(); ++p) {
    const Pattern& pat = sec.patterns[p];
    const int64_t nz = static_cast<int64_t>(pat.out.size());
    std::vector<double>& DZ = d.DZ[p];
    DZ.assign(static_cast<std::size_t>(nz * t), 0.0);
    for (int64_t k = 0; k < nz; ++k)
      if (unit_row(rs, t, pat.out[static_cast<std::size_t>(k)] + 1, dcomp, dparam,
                   DZ.data() + k * t, ifault) != 0)
        return 1;
    // W = D(Z,Z) B, and tr(M D(Z,Z)).
    std::vector<double>& W = d.W[p];
    W.assign(static_cast<std::size_t>(nz * t), 0.0);
    double tr = 0.0;
    for (int64_t k = 0; k < nz; ++k)
      for (int64_t l = 0; l < nz; ++l) {
        const double dkl = DZ[static_cast<std::size_t>(k * t + pat.out[static_cast<std::size_t>(l)])];
        tr += pat.M[static_cast<std::size_t>(l + k * nz)] * dkl;
        if (dkl == 0.0) continue;
        const double* b = pat.B.data() + l * t;
        double* w = W.data() + k * t;
        for (int64_t j = 0; j < t; ++j) w[j] += dkl * b[j];
      }
    d.trace -= static_cast<double>(pat.units) * tr;
  }
  sec.derivs.push_back(std::move(d));
  out = &sec.derivs.back();
  return 0;
}

int32_t row(const int32_t& record, const int32_t& ncomp, const int32_t* struc,
            const int32_t& lstruc, WorkSpan<double> rowval, WorkSpan<int32_t> rowcol,
            WorkSpan<double> work, int32_t& count, double* x, const double& scale,
            const int32_t& dcomp, const int32_t& dparam, const int64_t* strucm,
            const int64_t* lbri, const int64_t& wpos, const int64_t& woff,
            const int32_t* lcainv, const double* ainv, const int32_t* llainv, int32_t* icur,
            int32_t& ifault) {
  if (state.sections.empty() || wpos <= 0) return -1;
  const int64_t g = woff + record;
  Section* sec = section_of_row(g);
  if (sec == nullptr) return -1;
  const int64_t t = sec->t, local = g - sec->row0 - 1, u = local / t, pos = local % t;
  const int32_t p = sec->unit_pattern[static_cast<std::size_t>(u)];
  if (p == 0) return -1;
  const Pattern& pat = sec->patterns[static_cast<std::size_t>(p - 1)];
  const int64_t nz = static_cast<int64_t>(pat.out.size());
  count = 0;
  if (pat.is_out[static_cast<std::size_t>(pos)]) return 0;
  const Derivative* d = nullptr;
  if (dcomp >= 1 && dcomp <= ncomp && word(struc, lstruc, dcomp, Word::Params) > 0) {
    const RowSource rs{struc, lstruc, ncomp, x, strucm, lbri, lcainv, ainv, llainv, sec->cursors};
    if (derivative(*sec, rs, dcomp, dparam, d, ifault) != 0) return 1;
  }
  // The row of Q (or D) as the row server gives it, unweighted, in the
  // caller's numbering: the unit's first record is at offset + 1.
  const int64_t offset = sec->row0 + u * t - woff;
  if (offset < 0 || !rowval.fits(offset + t) || !rowcol.fits(t)) return k7vflt_(ifault, 6);
  const int64_t none = 0;
  const int32_t zero = 0;
  if (k7vxxr_(record, ncomp, struc, lstruc, rowval, rowcol, count, zero, work, x, scale, dcomp,
              dparam, strucm, lbri, none, none, lcainv, ainv, llainv, icur, ifault) != 0)
    return 1;
  const double* w = x + wpos + woff - 1;  // w[k]: root weight of the caller's record k
  const double wi = w[record];
  auto left_out = [&](int64_t c) {
    const int64_t j = c - offset - 1;
    return j < 0 || j >= t || pat.is_out[static_cast<std::size_t>(j)];
  };
  const bool corrected =
      d == nullptr ? touches(pat.QZ, nz, t, pos)
                   : touches(pat.B, nz, t, pos) ||
                         touches(d->DZ[static_cast<std::size_t>(p - 1)], nz, t, pos);
  if (!corrected) {
    // The row of Q (D) itself, without its left-out columns.
    int32_t kept = 0;
    for (int32_t q = 0; q < count; ++q) {
      const int32_t c = rowcol[q];
      if (left_out(c) || rowval.at1(c) == 0.0) continue;
      rowval.at1(c) *= wi * w[c];
      rowcol[kept++] = c;
    }
    count = kept;
    return 0;
  }
  // The corrected row, dense over the unit.
  std::vector<double>& v = state.v;
  v.assign(static_cast<std::size_t>(t), 0.0);
  for (int32_t q = 0; q < count; ++q) {
    const int32_t c = rowcol[q];
    const int64_t j = c - offset - 1;
    if (j >= 0 && j < t) v[static_cast<std::size_t>(j)] = rowval.at1(c);
  }
  const double f = 1.0 / scale;
  if (d == nullptr) {
    subtract_rows(pat.QZ, pat.B, nz, t, pos, f, v);  // Q(i,Z) B
  } else {
    const std::vector<double>& DZ = d->DZ[static_cast<std::size_t>(p - 1)];
    const std::vector<double>& W = d->W[static_cast<std::size_t>(p - 1)];
    subtract_rows(pat.B, DZ, nz, t, pos, f, v);   // B(.,i)' D(Z,.)
    subtract_rows(DZ, pat.B, nz, t, pos, f, v);   // D(i,Z) B
    subtract_rows(pat.B, W, nz, t, pos, -f, v);   // - B(.,i)' D(Z,Z) B
  }
  count = 0;
  for (int64_t j = 0; j < t; ++j) {
    const double val = v[static_cast<std::size_t>(j)];
    if (val == 0.0 || pat.is_out[static_cast<std::size_t>(j)]) continue;
    const int64_t c = offset + j + 1;
    rowval.at1(c) = val * wi * w[c];
    rowcol[count++] = static_cast<int32_t>(c);
  }
  return 0;
}

void impute(int64_t first_row, int64_t n, double* v) {
  for (const Section& s : state.sections) {
    const int64_t t = s.t;
    for (std::size_t u = 0; u < s.unit_pattern.size(); ++u) {
      const int32_t p = s.unit_pattern[u];
      if (p == 0) continue;
      const int64_t start = s.row0 + static_cast<int64_t>(u) * t + 1;  // design row of the unit's first record
      if (start < first_row || start + t - 1 > first_row + n - 1) continue;
      const Pattern& pat = s.patterns[static_cast<std::size_t>(p - 1)];
      double* vu = v + (start - first_row);
      const int64_t nz = static_cast<int64_t>(pat.out.size());
      // -B(.,A) e(A), from the kept residuals only.
      std::vector<double> e(static_cast<std::size_t>(nz), 0.0);
      for (int64_t k = 0; k < nz; ++k) {
        const double* b = pat.B.data() + k * t;
        double sum = 0.0;
        for (int64_t j = 0; j < t; ++j)
          if (!pat.is_out[static_cast<std::size_t>(j)]) sum -= b[j] * vu[j];
        e[static_cast<std::size_t>(k)] = sum;
      }
      for (int64_t k = 0; k < nz; ++k) vu[pat.out[static_cast<std::size_t>(k)]] = e[static_cast<std::size_t>(k)];
    }
  }
}

}  // namespace removed_records

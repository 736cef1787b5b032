// Records left out of a coupled residual section.
//
// A record of weight 0 (a record weight of 0, or a missing response of a
// generalized model) in a section whose records are correlated is left out
// of the fit as if it were not in the data.  The records of such a section
// fall into units that share one block of R^-1: the records under one level
// of a leading identity, or the whole section.  In a unit with left-out
// records Z the kept records A take the inverse of their own part of R,
//
//   P = Q - Q(.,Z) Q(Z,Z)^-1 Q(Z,.),    Q = the unit's block of R^-1,
//
// which is R(A,A)^-1 in the rows and columns of A and zero in those of Z.
// The row server serves P in place of Q and, for a parameter whose rows are
// D = Q dR Q, the rows of P dR P; the log-determinant of R becomes
// log|R(A,A)| = log|R| + log|Q(Z,Z)|; the data pass gives a left-out record
// the residual that the kept records of its unit predict,
// -Q(Z,Z)^-1 Q(Z,A) e(A), so that R^-1 of the completed residuals is P e;
// the scores take the traces of P dR.  Everything is formed at scale 1
// (the section's scale and the records' root weights are applied as the
// row server applies them to Q) once per iteration, per distinct pattern
// of left-out positions within a unit.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "equations.h"
#include "services/services.h"

namespace {

using removed_records::Derivative;
using removed_records::Pattern;
using removed_records::Section;

// Units of more records than this are not served: their blocks are dense.
constexpr int64_t kLargestUnit = 2000;
// Nor are more values than this over all the patterns of a fit.
constexpr int64_t kLargestTables = 40000000;

struct State {
  std::vector<Section> sections;
  const char* refusal = "";
  void reset() { *this = State(); }
};
State state;

// Dense symmetric helpers on matrices stored by columns (n x n).
// Lower Cholesky factor in place; false when a pivot is not positive.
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

// C = A B for n x n matrices by columns.
void multiply(const std::vector<double>& A, const std::vector<double>& B, int64_t n,
              std::vector<double>& C) {
  C.assign(static_cast<std::size_t>(n * n), 0.0);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t k = 0; k < n; ++k) {
      const double b = B[k + j * n];
      if (b == 0.0) continue;
      for (int64_t i = 0; i < n; ++i) C[i + j * n] += A[i + k * n] * b;
    }
}

// The block of rows 1..t of a section (its first unit) from the row server,
// unweighted and at scale 1: Q (dcomp 0), or the derivative rows of a
// component's parameter.  1 on a fault of the row server.
int32_t unit_block(const removed_records::RowSource& rs, int64_t t, int32_t dcomp, int32_t dparam,
                   std::vector<double>& M, int32_t& ifault) {
  const int64_t span = residual_row_length(rs.struc, rs.lstruc, rs.ncomp);
  std::vector<double> rowval(static_cast<std::size_t>(span) + 1),
      work(static_cast<std::size_t>(residual_row_work_length(rs.struc, rs.lstruc, rs.ncomp)) + 2);
  std::vector<int32_t> rowcol(static_cast<std::size_t>(span) + 1),
      icur(static_cast<std::size_t>(std::max<int64_t>(rs.cursors, 64)));
  M.assign(static_cast<std::size_t>(t * t), 0.0);
  const int64_t none = 0;
  const double one = 1.0;
  for (int32_t i = 1; i <= t; ++i) {
    int32_t count = 0;
    const int32_t zero = 0;
    if (k7vxxr_(i, rs.ncomp, rs.struc, rs.lstruc, WorkSpan<double>(rowval, "unit row"),
                WorkSpan<int32_t>(rowcol, "unit row columns"), count, zero,
                WorkSpan<double>(work, "unit component rows"), rs.x, one, dcomp, dparam,
                rs.strucm, rs.lbri, none, none, rs.lcainv, rs.ainv, rs.llainv, icur.data(),
                ifault) != 0)
      return 1;
    for (int32_t q = 0; q < count; ++q) {
      const int32_t c = rowcol[static_cast<std::size_t>(q)];
      if (c >= 1 && c <= t) M[(i - 1) + (c - 1) * t] = rowval[static_cast<std::size_t>(c - 1)];
    }
  }
  return 0;
}

// P, the prediction of the left-out residuals and log|Q(Z,Z)| of a pattern.
bool fill_pattern(const std::vector<double>& Q, int64_t t, Pattern& p) {
  const int64_t nz = static_cast<int64_t>(p.out.size()), na = static_cast<int64_t>(p.kept.size());
  std::vector<double> L(static_cast<std::size_t>(nz * nz));
  for (int64_t j = 0; j < nz; ++j)
    for (int64_t i = 0; i < nz; ++i) L[i + j * nz] = Q[p.out[i] + p.out[j] * t];
  if (!cholesky(L, nz)) return false;
  p.logdet = 0.0;
  for (int64_t i = 0; i < nz; ++i) p.logdet += 2.0 * std::log(L[i + i * nz]);
  std::vector<double>& M = p.M;
  cholesky_inverse(L, nz, M);
  // B = M Q(Z,.) (nz x t).
  std::vector<double> B(static_cast<std::size_t>(nz * t), 0.0);
  for (int64_t c = 0; c < t; ++c)
    for (int64_t k = 0; k < nz; ++k) {
      const double q = Q[p.out[k] + c * t];
      if (q == 0.0) continue;
      for (int64_t i = 0; i < nz; ++i) B[i + c * nz] += M[i + k * nz] * q;
    }
  p.A.assign(static_cast<std::size_t>(t * t), 0.0);
  for (int64_t ja = 0; ja < na; ++ja) {
    const int64_t c = p.kept[ja];
    for (int64_t ia = 0; ia < na; ++ia) {
      const int64_t r = p.kept[ia];
      double s = Q[r + c * t];
      for (int64_t k = 0; k < nz; ++k) s -= Q[r + p.out[k] * t] * B[k + c * nz];
      p.A[r + c * t] = s;
    }
  }
  // The left-out residuals from the kept ones: -M Q(Z,A) = -B(., A).
  p.H.assign(static_cast<std::size_t>(nz * na), 0.0);
  for (int64_t ja = 0; ja < na; ++ja)
    for (int64_t i = 0; i < nz; ++i) p.H[i + ja * nz] = -B[i + p.kept[ja] * nz];
  p.B = std::move(B);
  return true;
}

// The section whose rows hold design row g (from 1), or none.
Section* section_of_row(int64_t g) {
  for (Section& s : state.sections)
    if (g > s.row0 && g <= s.row0 + s.rows) return &s;
  return nullptr;
}

// R, the unit's block of R at scale 1, from Q.
bool unit_R(Section& s) {
  if (!s.R.empty()) return true;
  std::vector<double> L = s.Q;
  if (!cholesky(L, s.t)) return false;
  cholesky_inverse(L, s.t, s.R);
  return true;
}

}  // namespace

namespace removed_records {

void reset() { state.reset(); }

const char* refusal() { return state.refusal; }

int32_t build(const Layout& in, const RowSource& rs_all, int32_t& ifault) {
  state.reset();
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
    // Components whose derivative rows are not Q dR Q: a half-order
    // structure, a known matrix with parameters of its own.
    for (int32_t k = first; k < first + in.nspat; ++k)
      if (word(srow(k), Word::Half) == kHalfOrder ||
          (word(srow(k), Word::Class) < 0 && word(srow(k), Word::Params) > 0)) {
        state.refusal =
            "Records of weight 0 (or missing responses of a generalized model) are not left out "
            "of a residual section with a half-order structure or a known matrix with "
            "parameters of its own";
        return k7vflt_(ifault, 2111);
      }
    // The unit: the records under one level of a leading identity, else
    // the whole section.
    int64_t t = rows;
    if (in.nspat >= 2 && word(srow(first), Word::Class) == Class::Identity) {
      int64_t inner = 1;
      for (int32_t k = first + 1; k < first + in.nspat; ++k)
        inner *= std::max(word(srow(k), Word::Order), 1);
      if (inner >= 1 && rows % inner == 0) t = inner;
    }
    if (t > kLargestUnit) {
      state.refusal =
          "Records of weight 0 (or missing responses of a generalized model) are left out of a "
          "structured residual only where its correlated blocks hold at most 2000 records; "
          "this residual correlates more records in one block";
      return k7vflt_(ifault, 2111);
    }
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
    if (unit_block(rs, t, 0, 0, sec_tab.Q, ifault) != 0) return 1;
    const int64_t units = rows / t;
    sec_tab.unit_pattern.assign(static_cast<std::size_t>(units), 0);
    std::map<std::vector<int32_t>, int32_t> seen;
    std::size_t k = 0;
    for (int64_t u = 0; u < units && k < out.size(); ++u) {
      std::vector<int32_t> pos;
      while (k < out.size() && (out[k] - 1) / t == u)
        pos.push_back(static_cast<int32_t>((out[k++] - 1) % t));
      if (pos.empty()) continue;
      auto it = seen.find(pos);
      int32_t p = 0;
      if (it == seen.end()) {
        tables += t * t + t;
        if (tables > kLargestTables) {
          state.refusal =
              "Records of weight 0 (or missing responses of a generalized model) leave too many "
              "different patterns of records out of the blocks of a structured residual";
          return k7vflt_(ifault, 2111);
        }
        Pattern pat;
        pat.out = pos;
        for (int32_t i = 0; i < t; ++i)
          if (!std::binary_search(pos.begin(), pos.end(), i)) pat.kept.push_back(i);
        if (!fill_pattern(sec_tab.Q, t, pat)) {
          state.refusal =
              "The residual matrix of a unit with records of weight 0 is not positive definite "
              "at the current parameters";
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

void sandwich(const std::vector<double>& A, const std::vector<double>& B, int64_t n,
              std::vector<double>& out) {
  std::vector<double> AB;
  multiply(A, B, n, AB);
  multiply(AB, A, n, out);
}

bool unit_inverse(const Section& sec) { return unit_R(const_cast<Section&>(sec)); }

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
  // With D = Q dR Q (the rows the row server gives for the parameter),
  // U = Q(.,Z), M = Q(Z,Z)^-1 and B = M U':
  //   P dR P = D - B' D(Z,.) - D(.,Z) B + B' D(Z,Z) B,
  //   tr(P dR) - tr(Q dR) = -tr(M D(Z,Z)),
  // each in order t^2 |Z|.
  const int64_t t = sec.t;
  std::vector<double> D;
  if (unit_block(rs, t, dcomp, dparam, D, ifault) != 0) return 1;
  Derivative d;
  d.comp = dcomp;
  d.param = dparam;
  d.K.resize(sec.patterns.size());
  for (std::size_t p = 0; p < sec.patterns.size(); ++p) {
    const Pattern& pat = sec.patterns[p];
    const int64_t nz = static_cast<int64_t>(pat.out.size());
    const std::vector<double>& B = pat.B;
    // C = B' D(Z,.) (t x t) and DZZ B (nz x t).
    std::vector<double> C(static_cast<std::size_t>(t * t), 0.0), W(static_cast<std::size_t>(nz * t), 0.0);
    for (int64_t c = 0; c < t; ++c)
      for (int64_t k = 0; k < nz; ++k) {
        const double dz = D[pat.out[k] + c * t];
        if (dz != 0.0)
          for (int64_t r = 0; r < t; ++r) C[r + c * t] += B[k + r * nz] * dz;
        double w = 0.0;
        for (int64_t l = 0; l < nz; ++l) w += D[pat.out[k] + pat.out[l] * t] * B[l + c * nz];
        W[k + c * nz] = w;
      }
    std::vector<double>& K = d.K[p];
    K.assign(static_cast<std::size_t>(t * t), 0.0);
    for (int64_t c = 0; c < t; ++c)
      for (int64_t r = 0; r < t; ++r) {
        double v = D[r + c * t] - C[r + c * t] - C[c + r * t];
        for (int64_t k = 0; k < nz; ++k) v += B[k + r * nz] * W[k + c * nz];
        K[r + c * t] = v;
      }
    // The left-out rows and columns are zero: set them so.
    for (int32_t z : pat.out)
      for (int64_t j = 0; j < t; ++j) K[z + j * t] = K[j + z * t] = 0.0;
    double tr = 0.0;
    for (int64_t k = 0; k < nz; ++k)
      for (int64_t l = 0; l < nz; ++l) tr += pat.M[k + l * nz] * D[pat.out[l] + pat.out[k] * t];
    d.trace -= static_cast<double>(pat.units) * tr;
  }
  sec.derivs.push_back(std::move(d));
  out = &sec.derivs.back();
  return 0;
}

int32_t row(const int32_t& record, const int32_t& ncomp, const int32_t* struc,
            const int32_t& lstruc, WorkSpan<double> rowval, WorkSpan<int32_t> rowcol,
            int32_t& count, double* x, const double& scale, const int32_t& dcomp,
            const int32_t& dparam, const int64_t* strucm, const int64_t* lbri, const int64_t& wpos,
            const int64_t& woff, const int32_t* lcainv, const double* ainv,
            const int32_t* llainv, int32_t& ifault) {
  if (state.sections.empty() || wpos <= 0) return -1;
  const int64_t g = woff + record;
  Section* sec = section_of_row(g);
  if (sec == nullptr) return -1;
  const int64_t t = sec->t, local = g - sec->row0 - 1, u = local / t, pos = local % t;
  const int32_t p = sec->unit_pattern[static_cast<std::size_t>(u)];
  if (p == 0) return -1;
  const Pattern& pat = sec->patterns[static_cast<std::size_t>(p - 1)];
  count = 0;
  if (std::binary_search(pat.out.begin(), pat.out.end(), static_cast<int32_t>(pos))) return 0;
  const std::vector<double>* M = &pat.A;
  if (dcomp >= 1 && dcomp <= ncomp && word(struc, lstruc, dcomp, Word::Params) > 0) {
    const RowSource rs{struc, lstruc, ncomp, x, strucm, lbri, lcainv, ainv, llainv, sec->cursors};
    const Derivative* d = nullptr;
    if (derivative(*sec, rs, dcomp, dparam, d, ifault) != 0) return 1;
    M = &d->K[static_cast<std::size_t>(p - 1)];
  }
  // Columns in the caller's numbering: the unit's first record is at
  // offset + 1.
  const int64_t offset = sec->row0 + u * t - woff;
  if (offset < 0 || !rowval.fits(offset + t) || !rowcol.fits(t)) return k7vflt_(ifault, 6);
  const double* w = x + wpos + woff - 1;  // w[k]: root weight of the caller's record k
  const double wi = w[record];
  for (int64_t j = 0; j < t; ++j) {
    const double v = (*M)[pos + j * t];
    if (v == 0.0 || std::binary_search(pat.out.begin(), pat.out.end(), static_cast<int32_t>(j)))
      continue;
    const int64_t c = offset + j + 1;
    rowval.at1(c) = v / scale * wi * w[c];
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
      for (int64_t i = 0; i < nz; ++i) {
        double e = 0.0;
        for (std::size_t ja = 0; ja < pat.kept.size(); ++ja)
          e += pat.H[i + static_cast<int64_t>(ja) * nz] * vu[pat.kept[ja]];
        vu[pat.out[i]] = e;
      }
    }
  }
}

}  // namespace removed_records

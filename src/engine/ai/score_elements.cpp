// Score elements of a structure's parameters from a packed matrix P reduced
// to the structure's order, and the packed product G S G with its trace.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "services/services.h"
#include "structures/structures.h"

namespace {

// Adds one structure's contributions to the score vector, and separately accumulates a packed G S
// G product. k7vsce_ branches on the class code: 0, 8 and 9 read elements of P directly, while the
// others multiply P by matrix rows that k7vvrw_ serves, through contract. k7vscm_ loads G from the
// same row server and multiplies it around S. Symmetric matrices are packed lower triangles by
// rows with 1-based formulas, and results are added to the caller's arrays, so these must hold
// their starting values beforehand. A failed row ends the call with 1, and what was added before
// it stays.
constexpr char kOutOfKilter[] = "Out of kilter in K7VSCE ";

// Sum over the lower triangle of row-served matrix entries times P:
// rows R = 1..n of the triple `loc`, columns c <= R.
int32_t contract(double& T, const double* P, int32_t n, const int64_t* loc,
                 const int32_t* strucr, const double* x, int32_t ivsel, int32_t iclass,
                 double* rowval, int32_t* rowcol, const int32_t* lcainv, const double* ainv,
                 const int32_t* llainv, int32_t* rowscr, int32_t& ifault, bool skipzero) {
  T = 0.0;
  for (int32_t R = 1; R <= n; ++R) {
    // The row server takes a zero-based row, so irow is one less than R.
    int32_t ncol = 0, irow = R - 1;
    if (k7vvrw_(rowval, rowcol, ncol, irow, n, loc, strucr, x, ivsel, iclass, lcainv, ainv,
                llainv, rowscr, ifault) != 0)
      return 1;
    for (int32_t q = 0; q < ncol; ++q) {
      const int32_t c = rowcol[q];
      // Stopping here relies on rowcol listing columns in increasing order; an unsorted list would
      // lose elements.
      if (c > R) break;
      const double v = rowval[c - 1];
      if (skipzero && v == 0.0) continue;
      // Values sit in rowval by column, not by list position. R = 3, c = 2 reads P[3 + 2 - 1] =
      // P[4]. An off-diagonal pair enters the sum once, not twice.
      T += v * P[static_cast<int64_t>(R) * (R - 1) / 2 + c - 1];
    }
  }
  return 0;
}

}  // namespace

// The early returns for classes 0, 8, 9 and below 0 leave col and p where they were; only the
// parameter loop at the end moves them.
int32_t k7vsce_(const int32_t& kclass, const int32_t& mult, const int32_t& n,
                const int32_t* wvmap, double* score, const int32_t& s, const int32_t& other,
                const double& scale, const int32_t& first, const int64_t* lbri,
                const int64_t* strucm, const int32_t& mode, const int32_t* struc,
                const int32_t& lstruc, const int32_t& /*nstruc*/, const double* x,
                const double* ptrace, int32_t& col, int32_t& p, double* rowval, double* pmat,
                int32_t* rowcol, const int32_t& /*nainv*/, const int32_t* lcainv,
                const double* ainv, const int32_t* llainv, int32_t* rowscr,
                const int32_t& debug, int32_t& ifault, const int32_t& unit) {
  auto S = [&](Word w, int32_t st) { return word(struc, lstruc, st, w); };
  auto row = [&](int32_t st) { return struc + (st - 1) * lstruc; };
  auto P = [&](int64_t i) -> double& { return pmat[i - 1]; };
  auto sc = [&](int32_t c) -> double& { return score[c - 1]; };
  const double m = mult;
  if (col <= 0) return 0;
  const bool half = S(Word::Half, s) == kHalfOrder;
  const int32_t h = n / 2;
  if (half) {
    if (n <= h) return 0;
    if (kclass == 8) {
      // Diagonal of the trailing block only, with no trace term: n = 6, h = 3, i = 1 reads packed
      // element 4 * 5 / 2 = 10, the diagonal of row 4.
      for (int32_t i = 1; i <= n - h; ++i) sc(col + i - 1) += P(int64_t(h + i) * (h + i + 1) / 2) / scale;
      return 0;
    }
    if (kclass == 9) {
      int32_t k = col;
      // Trailing triangle by rows: n = 4, h = 2 reads packed elements 6, 9 and 10 into three
      // consecutive scores.
      for (int32_t r = 0; r <= n - h - 1; ++r)
        for (int32_t c = h + 1; c <= h + 1 + r; ++c)
          sc(k++) += P(int64_t(h + 1 + r) * (h + r) / 2 + c) / scale;
      return 0;
    }
  }
  if (kclass == 9) {
    for (int64_t i = 1; i <= int64_t(n) * (n + 1) / 2; ++i)
      sc(col + i - 1) += P(i) / scale - 0.5 * m * ptrace[p + i - 2];
    return 0;
  }
  if (kclass == 8) {
    for (int64_t i = 1; i <= n; ++i)
      sc(col + i - 1) += P(i * (i + 1) / 2) / scale - 0.5 * m * ptrace[p + i - 2];
    return 0;
  }
  if (kclass == 0) {
    double t = 0.0;
    for (int64_t i = 1; i <= n; ++i) t += P(i * (i + 1) / 2);
    sc(col) += t / scale - 0.5 * m * ptrace[p - 1];
    return 0;
  }
  if (kclass < 0) {
    // The multiplier needs a partner structure of matching order or class, and a parameter of its
    // own to receive the score.
    if ((S(Word::Order, other) != n && S(Word::Class, other) != kclass) || S(Word::First, s) == 0) {
      k7verror_(kOutOfKilter, 3, static_cast<int>(std::strlen(kOutOfKilter)));
      // The balance failure must not pass for success.
      return k7vflt_(ifault, 2098);
    }
    double T = 0.0;
    const int64_t* loc = strucm + 6 * static_cast<int64_t>(other - 1);
    if (contract(T, pmat, n, loc, row(other), x, 0, kclass, rowval, rowcol, lcainv, ainv,
                 llainv, rowscr, ifault, false) != 0)
      return 1;
    // The structure's own parameter g takes the place of scale here. With T = 12, g = 2, n = 4 and
    // m = 1 the score gains (6 - 2) / 2 = 2.
    const double g = x[strucm[6 * (s - 1) + 2] - 1];
    sc(wvmap[2 * (S(Word::First, s) - 1)]) += (T / g - 0.5 * n * m) / g;
    return 0;
  }
  // General classes.
  if (mode <= 1) {
    // The partner is first + 1 when s is the first structure, otherwise first. This sum needs P at
    // its full order n, so it must run before the halving below overwrites pmat.
    const int32_t o = first == s ? first + 1 : first;
    if (S(Word::Order, o) == mult && S(Word::Params, o) == 1) {
      double T = 0.0;
      const int64_t* loc = strucm + 6 * static_cast<int64_t>(s - 1);
      if (contract(T, pmat, n, loc, row(s), x, 0, S(Word::Class, s), rowval, rowcol, lcainv, ainv,
                   llainv, rowscr, ifault, false) != 0)
        return 1;
      sc(wvmap[2 * (S(Word::First, o) - 1)]) += (T / scale - 0.5 * m * n) / scale;
    }
  }
  int32_t nn = n / std::max(1, S(Word::Half, s));
  if (half) {
    // Moves the trailing block to the front so that contract can address it as an order h matrix.
    // With h = 2, element 9 (row 4, column 3) goes to element 2. Targets end before the first
    // source element, so the copy never overwrites unread input, but the caller's P is lost.
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c <= r; ++c)
        P(int64_t(r) * (r + 1) / 2 + c + 1) = P(int64_t(h + 1 + r) * (h + r) / 2 + h + 1 + c);
    for (int64_t i = int64_t(h) * (h + 1) / 2 + 1; i <= int64_t(n) * (n + 1) / 2; ++i) P(i) = 0.0;
    nn = h;
  }
  for (int32_t j = 0; j < S(Word::Params, s); ++j) {
    // The first Proper parameters pass selector 0 and later ones count from 1: with Proper = 2 and
    // four parameters, e is 0, 0, 1, 2. Modes above 3 pass it negated.
    int32_t e = std::max(0, j - S(Word::Proper, s) + 1);
    if (mode > 3) e = -e;
    // lbri holds six entries per parameter, and mode picks the starting entry, so p must advance
    // together with col.
    const int64_t* loc = lbri + 6 * static_cast<int64_t>(p - 1) + (mode - 1);
    double T = 0.0;
    if (contract(T, pmat, nn, loc, row(s), x, e, S(Word::Class, s), rowval, rowcol, lcainv, ainv,
                 llainv, rowscr, ifault, true) != 0)
      return 1;
    sc(col) += T / scale - 0.5 * m * ptrace[p - 1];
    if (debug)
      unit_write(unit, "%6d%6d%15.4f%8d%15.6f\n", p, col, T / scale, mult, 0.5 * ptrace[p - 1]);
    // Both are the caller's variables, so a following call continues from the next parameter.
    // After a failed row they still point at the parameter that failed.
    ++p;
    ++col;
  }
  return 0;
}

// Each round loads column i of G, forms S times it in mvec, and then fills row i of the product
// from columns 1..i, which are loaded by then. tr gains the diagonal of S G, not that of G S G.
int32_t k7vscm_(const double* smat, double* mvec, int32_t* rowcol, double* gmat,
                const int32_t& n, const double* x, const int64_t* loc, const int32_t* strucrow,
                double& tr, double* out, const int32_t& /*nainv*/, const int32_t* lcainv,
                const double* ainv, const int32_t* llainv, int32_t* rowscr, int32_t& ifault) {
  auto Sm = [&](int64_t a, int64_t b) {
    return a >= b ? smat[a * (a - 1) / 2 + b - 1] : smat[b * (b - 1) / 2 + a - 1];
  };
  auto G = [&](int64_t a, int64_t i) -> double& { return gmat[(i - 1) * n + a - 1]; };
  std::fill(gmat, gmat + static_cast<int64_t>(n) * n, 0.0);
  for (int32_t i = 1; i <= n; ++i) {
    int32_t ncol = 0, irow = i - 1;
    // Row i is served straight into column i of gmat, which relies on G being symmetric.
    double* colv = &G(1, i);
    if (k7vvrw_(colv, rowcol, ncol, irow, n, loc, strucrow, x, 0, strucrow[2], lcainv, ainv,
                llainv, rowscr, ifault) != 0)
      return 1;
    // Only listed columns count: clear the rest of the column.
    std::vector<char> listed(static_cast<size_t>(n) + 1, 0);
    for (int32_t q = 0; q < ncol; ++q) listed[rowcol[q]] = 1;
    for (int32_t a = 1; a <= n; ++a)
      if (!listed[a]) G(a, i) = 0.0;
    for (int32_t a = 1; a <= n; ++a) {
      double v = 0.0;
      for (int32_t q = 0; q < ncol; ++q) v += Sm(a, rowcol[q]) * G(rowcol[q], i);
      mvec[a - 1] = v;
    }
    for (int32_t l = 1; l <= i; ++l) {
      // This sum runs over all n elements of column l, so unlisted leftovers in G would corrupt it
      // without the clearing above.
      double v = 0.0;
      for (int32_t a = 1; a <= n; ++a) v += mvec[a - 1] * G(a, l);
      out[static_cast<int64_t>(i) * (i - 1) / 2 + l - 1] += v;
    }
    tr += mvec[i - 1];
  }
  // Where the product's diagonal is zero at i but not at a later j, element (j, i) is replaced by
  // that of S. For i = 1, j = 2 this sets out[1]. The test reads accumulated diagonals, so it has
  // to follow the main loop.
  for (int64_t i = 1; i < n; ++i) {
    if (out[i * (i + 1) / 2 - 1] != 0.0) continue;
    for (int64_t j = i + 1; j <= n; ++j)
      if (out[j * (j + 1) / 2 - 1] != 0.0) out[j * (j - 1) / 2 + i - 1] = Sm(j, i);
  }
  return 0;
}

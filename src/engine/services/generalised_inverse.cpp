// Generalised inverses of symmetric matrices that may be singular or
// indefinite: k7vsmige_ (elimination from the last row with per-row
// tolerances, lists of singular rows and negative pivots) and k7vsmisg_
// (augmented elimination for semi-definite relationship matrices).
#include <algorithm>
#include <cmath>
#include <utility>

#include "services/packed_views.h"
#include "services/services.h"

namespace {

using services_views::OneBased;
using services_views::Packed;

constexpr double kMissing = -1e-37;  // diagonal of an empty row

}  // namespace

void k7vsmige_(double* A, const int32_t& ioff, const int32_t& iwoff, double& logdet,
               int32_t* list, int32_t& nsing, const int32_t& n, int32_t& nnpiv) {
  logdet = 0.0;
  nsing = 0;
  nnpiv = 0;
  if (n <= 0) return;
  Packed P{A + ioff};
  OneBased<double> tol{A + iwoff};          // per-row tolerances
  OneBased<double> row{A + iwoff + n};      // one scaled row, n - 1 positions
  OneBased<int32_t> L{list};
  int32_t listed = 0;

  for (int32_t i = 1; i <= n; ++i) tol(i) = std::max(1e-10 * std::fabs(P(i, i)), 1e-12);

  // Elimination from the last row upwards: A11 := A11 - a a'/p.  Row i keeps
  // its multipliers a/p left of the diagonal and the pivot p on it; a singular
  // row and column become zero and take no part.
  for (int32_t i = n; i >= 1; --i) {
    const double p = P(i, i);
    if (std::fabs(p) < tol(i)) {
      ++nsing;
      L(++listed) = i;
      for (int32_t j = 1; j <= i; ++j) P(i, j) = 0.0;
      for (int32_t k = i + 1; k <= n; ++k) P(k, i) = 0.0;
      continue;
    }
    if (p < tol(i)) {
      ++nnpiv;
      L(++listed) = -i;
    }
    logdet += std::log(std::fabs(p));
    for (int32_t j = 1; j < i; ++j) row(j) = P(i, j) / p;
    for (int32_t j = 1; j < i; ++j) {
      const double a = P(i, j);
      if (a == 0.0) continue;
      for (int32_t m = 1; m <= j; ++m) P(j, m) -= a * row(m);
    }
    for (int32_t j = 1; j < i; ++j) P(i, j) = row(j);
  }

  // From the first row to the last: with G the inverse formed so far for rows
  // 1..i-1 and l the multipliers of row i, row i becomes -G l and its diagonal
  // 1/p + l'G l; the rows above are not changed.  Singular rows (diagonal 0)
  // stay zero.  G l is gathered along the packed rows of G.
  for (int32_t i = 1; i <= n; ++i) {
    const double p = P(i, i);
    if (p == 0.0) continue;
    for (int32_t j = 1; j < i; ++j) row(j) = 0.0;
    for (int32_t k = 1; k < i; ++k) {
      const double lk = P(i, k);
      double s = P(k, k) * lk;
      for (int32_t m = 1; m < k; ++m) {
        s += P(k, m) * P(i, m);
        row(m) += P(k, m) * lk;
      }
      row(k) += s;
    }
    double diag = 1.0 / p;
    for (int32_t j = 1; j < i; ++j) {
      diag += P(i, j) * row(j);
      P(i, j) = -row(j);
    }
    P(i, i) = diag;
  }
}

namespace {

// The augmented matrix of k7vsmisg_ with the first column each row may be
// non-zero in (so that eliminations skip the leading zeros).
struct Augmented {
  Packed P;
  OneBased<int32_t> first;

  // Symmetric exchange of rows and columns i < j within the leading order `top`
  // (rows above `top` are eliminated and no longer read).
  void exchange(int32_t i, int32_t j, int32_t top) {
    if (i == j) return;
    k7vsmp_(P.a, 0, i, j, top);
    const int32_t fi = first(i), fj = first(j);
    first(i) = std::min(fj, i);
    first(j) = std::min(fi, i);
    for (int32_t k = i + 1; k <= top; ++k)
      if (k != j && first(k) > i && P(k, i) != 0.0) first(k) = i;
  }

  // Eliminates pivot row p from every row above it.
  void eliminate(int32_t p) {
    const double q = P(p, p);
    const int32_t f = first(p);
    for (int32_t j = f; j < p; ++j) {
      const double a = P(p, j);
      if (a == 0.0) continue;
      const double c = a / q;
      const int32_t from = std::min(first(j), f);
      for (int32_t m = f; m <= j; ++m) P(j, m) -= c * P(p, m);
      first(j) = from;
    }
  }
};

}  // namespace

void k7vsmisg_(double* A, int32_t& NN, double* work, int32_t* iwork, double& ldet,
               int32_t& nneg, const int32_t& dvmdlu, int32_t& groups, const int32_t& nullsing,
               const double& eta, int32_t& nsing, int32_t& nnpiv) {
  ldet = 0.0;
  nneg = 0;
  const int32_t nn = NN;
  if (nn <= 0) return;
  const bool trace = dvmdlu == 19;
  Augmented M{Packed{A}, OneBased<int32_t>{iwork}};
  Packed& P = M.P;

  // Empty rows are those whose diagonal holds the missing-value code; `work`
  // (NN positions) flags them.
  OneBased<double> empty{work};
  for (int32_t i = 1; i <= nn; ++i)
    empty(i) = A[static_cast<int64_t>(i) * (i + 1) / 2 - 1] == kMissing ? 1.0 : 0.0;

  // Augmented matrix [0 I; I -A] of order 2NN, built in place from the last
  // input element backwards (every target lies beyond its source).
  for (int32_t i = nn; i >= 1; --i)
    for (int32_t j = i; j >= 1; --j) {
      const double a = A[static_cast<int64_t>(i) * (i - 1) / 2 + j - 1];
      P(nn + i, nn + j) = (empty(i) != 0.0 || empty(j) != 0.0) ? 0.0 : -a;
    }
  for (int32_t i = 1; i <= nn; ++i) {
    for (int32_t j = 1; j <= i; ++j) P(i, j) = 0.0;
    for (int32_t j = 1; j <= nn; ++j) P(nn + i, j) = 0.0;
    P(nn + i, i) = 1.0;
    if (empty(i) != 0.0) P(i, i) = 1.0;
    M.first(i) = i;
    M.first(nn + i) = i;
  }

  if (nullsing >= nn) {
    groups = nullsing;
    return;
  }

  // Empty rows are never pivoted: they go to the front of the lower block.
  int32_t front = nn;  // lower-block rows nn+1..front are empty rows
  for (int32_t i = 1; i <= nn; ++i) {
    if (empty(i) == 0.0) continue;
    // Row nn+i may have moved; find the lower row whose identity column is i.
    int32_t at = front + 1;
    while (at <= 2 * nn && P(at, i) != 1.0) ++at;
    M.exchange(front + 1, at, 2 * nn);
    ++front;
  }

  // q is the pivot of -A: q > eta a negative pivot of A, q <= -eta an ordinary
  // one, anything between singular.
  auto usable = [&](int32_t r) {
    const double q = P(r, r);
    return q > eta || q <= -eta;
  };
  // Lower rows front+1 .. p are not yet pivoted: the first `aside` of them are
  // set aside, the rest are candidates; pivots are taken at the bottom, p.
  int32_t aside = 0;
  int32_t pivots = 0;
  int32_t p = 2 * nn;
  while (p > front) {
    int32_t pick = 0;
    if (p > front + aside) {
      if (usable(p)) {
        pick = p;
      } else {
        if (trace) unit_write(dvmdlu, " SmiSGSpivot %d %d %.10g\n", p, pivots + 1, P(p, p));
        int32_t j = front + aside + 1;
        while (j < p && !usable(j)) {
          ++aside;  // passed over
          ++j;
        }
        if (j < p)
          pick = j;
        else
          ++aside;  // the pivot row itself joins the rows set aside
      }
    }
    if (pick == 0) {
      // Every remaining row is set aside: one more chance for each.
      int32_t k = front + 1;
      while (k <= p && !usable(k)) ++k;
      if (k > p) break;  // nothing left to pivot: the elimination ends
      if (trace) unit_write(dvmdlu, " SmiSG-9 %d %d %d %.10g\n", p, pivots + 1, k, P(k, k));
      pick = k;
      --aside;  // position p leaves the rows set aside
    }
    if (pick != p) M.exchange(pick, p, p);
    const double q = P(p, p);
    ++pivots;
    if (q > eta) {
      ++nneg;
      if (trace) unit_write(dvmdlu, " SmiSGNpivot %d %.10g\n", pivots, q);
    }
    ldet += std::log(std::fabs(q));
    M.eliminate(p);
    --p;
  }
  const int32_t s = p - front;

  // The rows set aside follow the leading block; the empty rows go behind them.
  for (int32_t k = 1; k <= s; ++k) M.exchange(nn + k, front + k, front + s);
  NN = nn + s;
  if (s > 0 || nneg > 0) {
    nsing = s;
    nnpiv = nneg;
    for (int32_t r = nn + 1; r <= nn + s; ++r)
      for (int32_t c = 1; c <= r; ++c)
        if (std::fabs(P(r, c)) < eta) P(r, c) = 0.0;
  } else if (nullsing > 0) {
    groups = nullsing;
  }

  if (trace && NN < 20) {
    for (int32_t r = 1; r <= NN; ++r) {
      for (int32_t c = 1; c <= r; ++c) unit_write(dvmdlu, " %12.6f", P(r, c));
      unit_write(dvmdlu, "\n");
    }
  }
}

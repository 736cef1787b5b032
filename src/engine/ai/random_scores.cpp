// Scores of the random-term parameters: the part of each REML score that
// involves the inverse of the absorbed equations.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "services/services.h"
#include "structures/structures.h"

namespace {

constexpr char kNoScale[] = "Scaling parameter is expected for Identity matrix";
constexpr char kFailedGeneral[] = "Failed in New (June 2012) routine calculating Scores";
constexpr char kAdvise[] = "Please advise the maintainer of the aireml package";
constexpr char kOneXfa[] = "Only one XFA term with zero PSIs is permitted";
constexpr char kXfaEnds[] = "XFA term with Zero PSIs must be first or last in direct product";
constexpr char kTooBig[] = "G Component too big forming SCORE";

}  // namespace

namespace {

// A stored row of the inverse (equation e > neqd) lies in the cells
// start(e - 1) + 1 ... start(e): its smallest column at the row start, the
// columns rising strictly cell by cell downward to the diagonal at the lowest
// cell (start(neqd) bounds the first row).
int32_t cell_column(const ScoreContext& c, int64_t q) { return c.cells[2 * (q - 1)]; }
int64_t row_start(const ScoreContext& c, int64_t e) { return c.cells[2 * (c.rowhead + e - 1) + 1]; }

// Highest and lowest cell of the stored row of e; false when the row is not
// laid out as above (the lookup then walks from the row start).
bool row_cells(const ScoreContext& c, int32_t e, int64_t& top, int64_t& bottom) {
  if (c.neqd < 1 || e <= c.neqd) return false;
  top = row_start(c, e);
  bottom = row_start(c, e - 1) + 1;
  return bottom >= 1 && top >= bottom && cell_column(c, bottom) == e;
}

// First cell at or below `from` (within the row ending at `bottom`, whose
// column is at least j) holding a column of at least j.  As the columns rise
// by one at least per cell, it lies at most j - column(from) cells down; the
// rest is halved.
int64_t first_column_from(const ScoreContext& c, int64_t from, int64_t bottom, int32_t j) {
  const int32_t c0 = cell_column(c, from);
  if (c0 >= j) return from;
  int64_t lo = std::max(bottom, from - (int64_t(j) - c0)), hi = from;  // column(lo) >= j > column(hi)
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (cell_column(c, mid) >= j) lo = mid;
    else hi = mid;
  }
  return lo;
}

// Element lookups in the rows of the equations first..last that keep, for
// each row, the cell of the last column read: a larger column of that row is
// sought from there.  Other rows are looked up afresh.
class InverseRows {
 public:
  InverseRows(const ScoreContext& c, int64_t first, int64_t last)
      : c_(c), first_(first), rows_(static_cast<size_t>(std::max<int64_t>(0, last - first + 1))) {}
  double at(int32_t e1, int32_t e2, int32_t& fault) {
    if (e1 < e2) std::swap(e1, e2);
    if (e1 <= c_.neqd || e1 < first_ || e1 - first_ >= static_cast<int64_t>(rows_.size()))
      return wv_inverse_element(c_, e1, e2, fault);
    Row& r = rows_[static_cast<size_t>(e1 - first_)];
    if (r.bottom == 0) {
      int64_t top = 0, bottom = 0;
      if (!row_cells(c_, e1, top, bottom)) return wv_inverse_element(c_, e1, e2, fault);
      r.bottom = bottom;
      r.cursor = top;
    } else if (e2 < r.column) {
      r.cursor = row_start(c_, e1);
    }
    r.cursor = first_column_from(c_, r.cursor, r.bottom, e2);
    r.column = e2;
    return cell_column(c_, r.cursor) == e2 ? c_.x[c_.lssp + r.cursor - 1] : 0.0;
  }

 private:
  struct Row {
    int64_t bottom = 0, cursor = 0;
    int32_t column = 0;
  };
  const ScoreContext& c_;
  int64_t first_;
  std::vector<Row> rows_;
};

}  // namespace

double wv_inverse_element(const ScoreContext& c, int32_t e1, int32_t e2, int32_t& fault) {
  if (e1 < e2) std::swap(e1, e2);
  if (e1 <= c.neqd) return c.x[int64_t(e1) * (e1 - 1) / 2 + e2 - 1];
  int64_t top = 0, bottom = 0;
  if (row_cells(c, e1, top, bottom)) {
    const int64_t q = first_column_from(c, top, bottom, e2);
    return cell_column(c, q) == e2 ? c.x[c.lssp + q - 1] : 0.0;
  }
  int64_t cursor = row_start(c, e1);
  return k7vxij_(c.x + c.lssp, c.cells, cursor, e2, fault);
}

// W (packed, order p r) of a one- or two-structure term weighted by the
// identity (code 0), a known matrix (code < 0) or a formed structure `ws`.
int32_t k7vscf_(const ScoreContext& c, int32_t code, int32_t ws, int32_t p, int32_t q, int32_t r,
                int32_t off, double* W, int32_t& ifault) {
  const int64_t pr = int64_t(p) * r, nn = pr * (pr + 1) / 2;
  if (nn > c.acc_room) {
    if (ifault == 0) k7vflt_(ifault, 3125);
    return 1;
  }
  std::fill(W, W + nn, 0.0);
  struct El {
    int32_t i, j;
    double v;
  };
  std::vector<El> B;
  if (code == 0) {
    for (int32_t i = 1; i <= q; ++i) B.push_back({i, i, 1.0});
  } else if (code < 0) {
    const int32_t* rec = c.lcainv + kKnownWords * (-code - 1);
    if (known_word(rec, KnownWord::Order) != q) return k7vflt_(ifault, 3123);
    const int32_t type = known_word(rec, KnownWord::Type) > Storage::OffsetForm
                             ? known_word(rec, KnownWord::Type) - ::code(Storage::OffsetForm)
                             : known_word(rec, KnownWord::Type);
    const double* v = c.ainv + known_word(rec, KnownWord::Start) - 1 +
                      (known_word(rec, KnownWord::Type) > Storage::OffsetForm ? q : 0);
    if (type == 8) {
      for (int32_t i = 1; i <= q; ++i) B.push_back({i, i, v[i - 1]});
    } else if (type == 9) {
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = 1; j <= i; ++j) {
          const double e = v[int64_t(i) * (i - 1) / 2 + j - 1];
          if (e != 0.0) B.push_back({i, j, e});
        }
    } else if (type == 7) {
      const int32_t L = known_word(rec, KnownWord::Side);
      const int32_t* before = c.llainv + L - 1;
      const int32_t* cols = c.llainv + L - 1 + q;
      for (int32_t i = 1; i <= q; ++i) {
        const int32_t end = i < q ? before[i] : before[q - 1] + q;  // bounded by the diagonal
        for (int32_t k = before[i - 1]; k < end; ++k) {
          B.push_back({i, cols[k], v[k]});
          if (cols[k] >= i) break;
        }
      }
    } else {
      return k7vflt_(ifault, 3124);
    }
  } else {
    const int32_t* rec = c.struc + (ws - 1) * c.lstruc;
    const int64_t* loc = c.strucm + 6 * int64_t(ws - 1) + 3;
    for (int32_t i = 1; i <= q; ++i) {
      int32_t ncol = 0, irow = i - 1, f = 0;
      if (k7vvrw_(c.rowval, c.rowcol, ncol, irow, q, loc, rec, c.sx, 0, word(rec, Word::Class),
                  c.lcainv, c.ainv, c.llainv, c.rowscr, f) != 0) {
        if (ifault == 0) k7vflt_(ifault, 3125);
        return 1;
      }
      for (int32_t k = 0; k < ncol && c.rowcol[k] <= i; ++k)
        B.push_back({i, c.rowcol[k], c.rowval[c.rowcol[k] - 1]});
    }
  }
  auto e = [&](int32_t u, int32_t v, int32_t w) { return off + 1 + ((u - 1) * q + v - 1) * r + w; };
  int32_t fault = 0;
  InverseRows rows(c, off + 2, off + 1 + int64_t(q) * pr);
  for (const El& b : B) {
    for (int32_t u = 1; u <= p; ++u)
      for (int32_t w = 1; w <= r; ++w) {
        const int64_t a = int64_t(u - 1) * r + w;
        for (int32_t u2 = 1; u2 <= u; ++u2)
          for (int32_t w2 = 1; w2 <= (u2 == u ? w : r); ++w2) {
            const int64_t bb = int64_t(u2 - 1) * r + w2;
            // On the diagonal block (u2 = u, w2 = w) both terms of an
            // off-diagonal b read the same element.
            const double z = rows.at(e(u, b.i, w), e(u2, b.j, w2), fault);
            double add = b.v * z;
            if (b.j < b.i)
              add += b.v * (u2 == u && w2 == w ? z : rows.at(e(u, b.j, w), e(u2, b.i, w2), fault));
            W[a * (a - 1) / 2 + bb - 1] += add;
          }
      }
    if (fault != 0) return k7vflt_(ifault, fault);
  }
  return 0;
}

namespace {

using SparseRow = std::vector<std::pair<int32_t, double>>;

// Every row of the matrix of a locator triple, served once (columns
// ascending).  False after a row-server fault.
bool all_rows(const ScoreContext& c, int32_t st, const int64_t* loc, int32_t ivsel,
              std::vector<SparseRow>& out, int32_t& fault) {
  const int32_t* rec = c.struc + (st - 1) * c.lstruc;
  const int32_t n = word(rec, Word::Order);
  out.assign(n, SparseRow());
  for (int32_t r = 1; r <= n; ++r) {
    int32_t ncol = 0, irow = r - 1;
    if (k7vvrw_(c.rowval, c.rowcol, ncol, irow, n, loc, rec, c.sx, ivsel, word(rec, Word::Class),
                c.lcainv, c.ainv, c.llainv, c.rowscr, fault) != 0)
      return false;
    for (int32_t k = 0; k < ncol; ++k) out[r - 1].push_back({c.rowcol[k], c.rowval[c.rowcol[k] - 1]});
  }
  return true;
}

// Kronecker row of the rows `rows[j][level_j]` of several structures
// (the first outermost): (column, value) ascending.
void kron_row(const std::vector<const SparseRow*>& parts, const std::vector<int32_t>& orders,
              SparseRow& out) {
  out.assign(1, {1, 1.0});
  SparseRow next;
  for (size_t j = 0; j < parts.size(); ++j) {
    next.clear();
    for (const auto& a : out)
      for (const auto& b : *parts[j]) next.push_back({(a.first - 1) * orders[j] + b.first, a.second * b.second});
    out.swap(next);
  }
}

}  // namespace

// Accumulation matrix W (packed, order n_m) of structure m of a direct
// product of d structures from s, weighted by the other structures'
// inverses.
int32_t k7vscb_(const ScoreContext& c, int32_t m, int32_t d, int32_t s, int32_t off, double* W,
                int32_t& ifault) {
  auto S = [&](Word w, int32_t st) { return word(c.struc, c.lstruc, st, w); };
  const int32_t nm = S(Word::Order, s + m - 1);
  const int64_t nn = int64_t(nm) * (nm + 1) / 2;
  if (nn > c.acc_room) {
    if (ifault == 0) k7vflt_(ifault, 3100 + nm);
    return 1;
  }
  std::fill(W, W + nn, 0.0);
  int32_t fault = 0;
  std::vector<std::vector<SparseRow>> inv(d);
  std::vector<int32_t> lorders, rorders;
  int64_t left = 1, right = 1;
  for (int32_t j = 1; j <= d; ++j) {
    const int32_t st = s + j - 1;
    if (!all_rows(c, st, c.strucm + 6 * int64_t(st - 1) + 3, 0, inv[j - 1], fault)) {
      if (ifault == 0) k7vflt_(ifault, 3100 + nm);
      return 1;
    }
    if (j < m) {
      left *= S(Word::Order, st);
      lorders.push_back(S(Word::Order, st));
    }
    if (j > m) {
      right *= S(Word::Order, st);
      rorders.push_back(S(Word::Order, st));
    }
  }
  const bool full = S(Word::Class, s + m - 1) == Class::Unstructured;
  const std::vector<SparseRow>& gm = inv[m - 1];
  auto digits = [&](int64_t idx, const std::vector<int32_t>& orders, std::vector<int32_t>& out) {
    out.assign(orders.size(), 0);
    for (size_t j = orders.size(); j-- > 0;) {
      out[j] = static_cast<int32_t>(idx % orders[j]);
      idx /= orders[j];
    }
  };
  std::vector<int32_t> ld, rd;
  SparseRow lrow, rrow;
  InverseRows rows(c, off + 2, off + 1 + left * nm * right);
  for (int64_t L = 1; L <= left; ++L) {
    digits(L - 1, lorders, ld);
    std::vector<const SparseRow*> lp;
    for (int32_t j = 1; j < m; ++j) lp.push_back(&inv[j - 1][ld[j - 1]]);
    kron_row(lp, lorders, lrow);
    for (int64_t Rr = 1; Rr <= right; ++Rr) {
      digits(Rr - 1, rorders, rd);
      std::vector<const SparseRow*> rp;
      for (int32_t j = m + 1; j <= d; ++j) rp.push_back(&inv[j - 1][rd[j - m - 1]]);
      kron_row(rp, rorders, rrow);
      for (int32_t a = 1; a <= nm; ++a) {
        const int64_t e1 = off + 1 + ((L - 1) * nm + (a - 1)) * right + Rr;
        auto add_b = [&](int32_t b) {
          for (const auto& l : lrow)
            for (const auto& r : rrow) {
              const int64_t e2 = off + 1 + ((l.first - 1) * nm + (b - 1)) * right + r.first;
              if (e2 > e1) continue;
              const double h = l.second * r.second;
              double z = rows.at(static_cast<int32_t>(e1), static_cast<int32_t>(e2), fault);
              if (a == b && e2 < e1) z *= 2.0;
              const int64_t hi = std::max(a, b), lo = std::min(a, b);
              W[hi * (hi - 1) / 2 + lo - 1] += h * z;
            }
        };
        if (full) {
          for (int32_t b = 1; b <= nm; ++b) add_b(b);
        } else {
          for (const auto& g : gm[a - 1]) add_b(g.first);
        }
        if (fault != 0) return k7vflt_(ifault, fault);
      }
    }
  }
  return 0;
}

// Trace sum T = 0.5 tr(H M) of the one parameter p of structure m of a
// direct product: H the Kronecker product of the parameter's
// G^-1 dG G^-1 and the other structures' inverses.
int32_t k7vsca_(const ScoreContext& c, int32_t m, int32_t d, int32_t s, int32_t off, int32_t p,
                int32_t ivsel, double& T, int32_t& ifault) {
  auto S = [&](Word w, int32_t st) { return word(c.struc, c.lstruc, st, w); };
  int32_t fault = 0;
  std::vector<std::vector<SparseRow>> rows(d);
  std::vector<int32_t> orders;
  int64_t ntot = 1;
  for (int32_t j = 1; j <= d; ++j) {
    const int32_t st = s + j - 1;
    const int64_t* loc = j == m ? c.lbri + 6 * int64_t(p - 1) + 3 : c.strucm + 6 * int64_t(st - 1) + 3;
    if (!all_rows(c, st, loc, j == m ? -ivsel : 0, rows[j - 1], fault)) {
      if (ifault == 0) k7vflt_(ifault, 3125);
      return 1;
    }
    orders.push_back(S(Word::Order, st));
    ntot *= S(Word::Order, st);
  }
  T = 0.0;
  std::vector<int32_t> dg(d);
  SparseRow h;
  std::vector<const SparseRow*> parts(d);
  InverseRows inverse(c, off + 2, off + 1 + ntot);
  for (int64_t A = 1; A <= ntot; ++A) {
    int64_t idx = A - 1;
    for (int32_t j = d; j-- > 0;) {
      dg[j] = static_cast<int32_t>(idx % orders[j]);
      idx /= orders[j];
    }
    for (int32_t j = 0; j < d; ++j) parts[j] = &rows[j][dg[j]];
    kron_row(parts, orders, h);
    for (const auto& e : h) {
      if (e.first > A) break;
      const double z = inverse.at(static_cast<int32_t>(off + 1 + A), off + 1 + e.first, fault);
      T += e.second * z;
      if (e.first == A) T -= 0.5 * e.second * z;
    }
    if (fault != 0) return k7vflt_(ifault, fault);
  }
  return 0;
}

int32_t k7vsch_(const ScoreContext& c, int32_t n, int32_t q, int32_t off, const double* hrows,
                double* W, int32_t& ifault) {
  if (n < 1 || q < 1) return k7vflt_(ifault, 3125);
  const int64_t nq = int64_t(n) * q, nb = nq * (nq + 1) / 2;
  if (nb > c.acc_room) {
    k7verror_(kTooBig, 3, static_cast<int>(std::strlen(kTooBig)));
    return k7vflt_(ifault, 3125);
  }
  // The term's block of the inverse, packed, in the accumulation area.
  double* B = c.acc;
  int32_t fault = 0;
  InverseRows rows(c, off + 2, off + 1 + nq);
  for (int64_t a = 1; a <= nq; ++a)
    for (int64_t b = 1; b <= a; ++b)
      B[a * (a - 1) / 2 + b - 1] =
          rows.at(off + 1 + static_cast<int32_t>(a), off + 1 + static_cast<int32_t>(b), fault);
  if (fault != 0) return k7vflt_(ifault, fault);
  auto Bel = [&](int64_t u, int64_t v) {
    return u >= v ? B[u * (u - 1) / 2 + v - 1] : B[v * (v - 1) / 2 + u - 1];
  };
  for (int64_t a = 1; a <= n; ++a)
    for (int64_t b = 1; b <= a; ++b) {
      double w = 0.0;
      for (int64_t i = 1; i <= q; ++i)
        for (int64_t i2 = 1; i2 <= q; ++i2) {
          const double h = hrows[(i - 1) * q + i2 - 1];
          if (h != 0.0) w += h * Bel((i - 1) * n + a, (i2 - 1) * n + b);
        }
      W[a * (a - 1) / 2 + b - 1] = w;
    }
  return 0;
}

void k7vsci_(const double* W, const int32_t& c, const int32_t& n, const double* x,
             const int64_t* invtriple, double& score, const double& tp) {
  double tr = 0.0;
  for (int64_t i = 1; i <= n; ++i) tr += W[i * (i + 1) / 2 - 1];
  const double g = x[invtriple[2] - 1];
  score += 0.5 * (g * g * tr - c * tp);
}

namespace {

// One random term being scored: its position k, the equations before it
// (off), its levels with those of the terms that continue it (nlev) and
// its structures (d of them from s).
struct TermScore {
  ScoreContext& c;
  const double* vsoln;
  int32_t& ifault;
  int32_t k, off, nlev, d, s;
  double* W;

  int32_t S(Word w, int32_t st) const { return word(c.struc, c.lstruc, st, w); }
  int32_t col(int32_t pos) const { return c.wvmap[2 * (pos - 1)]; }
  double& sc(int32_t j) const { return c.score[j - 1]; }
};

// A scaled identity: the trace of the term's inverse diagonal.
void identity_score(const TermScore& ts, int32_t pos) {
  const double g = ts.c.gamma[pos - 1];
  double sum = 0.0;
  for (int32_t e = ts.off + 2; e <= ts.off + ts.nlev + 1; ++e) sum += ts.vsoln[e - 1];
  if (ts.col(pos) > 0) ts.sc(ts.col(pos)) -= 0.5 * (ts.nlev - sum / g) / g;
}

// XFA products: W and the stored inverse corrected for the traits of
// extended factor-analytic structure t whose specific variance is zero
// (cl levels of the other structures, W of order n).
int32_t xfa_correction(const TermScore& ts, int32_t t, int32_t mode, int32_t cl, int32_t n) {
  ScoreContext& c = ts.c;
  double* W = ts.W;
  const int32_t p = n - ts.S(Word::Factors, t);
  const double* psi = c.gamma + ts.S(Word::First, t) - 1;
  const int32_t zero = 0;
  if (k7vscx_(zero, mode, cl, n, ts.off, W, c.x, c.neqd, c.lssp, c.acc_room, c.struc, c.lstruc,
              c.eqtable, psi, p, c.neq, c.lcainv, c.llainv, c.ainv, c.rowhead, c.cells,
              ts.ifault, c.unit) != 0)
    return 1;
  zero_psi_closed_columns_(mode, cl, n, ts.off, W, c.x, c.neqd, c.lssp, c.eqtable, psi, p,
                           c.neq, c.rowhead, c.cells);
  if (c.debug) {
    const int32_t nn = std::min(n * (n + 1) / 2, 28), u = c.unit;
    k7vplt_(" K7VSCXa", W, nn, u, 8);
  }
  // The iteration's vsoln is writable; the rewrite holds for the rest of
  // the iteration.
  k7vscy_(mode, cl, n, ts.off, c.x, c.cells, c.rowhead, c.neqd, c.lssp, c.acc_room, psi, p,
          ts.S(Word::Factors, t), const_cast<double*>(ts.vsoln), c.neq);
  return 0;
}

// Score elements of structure t from W of order n (ntot levels in all,
// class_cur the structure's class, wcode the class of the other structure,
// o the structure whose zero specific variances reduce the count, Y the
// structure of the score elements, nX the order of the other structure).
int32_t make_score(const TermScore& ts, int32_t t, int32_t n, int32_t ntot, int32_t class_cur,
                   int32_t wcode, int32_t o, int32_t Y, int32_t nX, bool t_is_X) {
  ScoreContext& c = ts.c;
  double* W = ts.W;
  int32_t& ifault = ts.ifault;
  const int32_t k = ts.k, s = ts.s;
  const int32_t p = ts.S(Word::First, t);
  if (p <= 0) return k7vflt_(ifault, 3000 + k);
  int32_t cm = ntot / n;
  bool reduced = false;
  if (wcode < 0 && known_word(c.lcainv, -wcode, KnownWord::Rank) > 0) {
    const int32_t ord = known_word(c.lcainv, -wcode, KnownWord::Order),
                  kk = known_word(c.lcainv, -wcode, KnownWord::Rank);
    cm = (cm / ord) * (ord - kk);
    reduced = true;
  } else if (o != t && ts.S(Word::Zeroed, o) > 0) {
    cm = (cm / nX) * (nX - ts.S(Word::Zeroed, o));
    reduced = true;
  }
  if (!reduced && class_cur == 0 && wcode == 0 && t_is_X) cm = ntot / nX;
  int32_t colp = ts.col(p), pp = p;
  if (class_cur == 0) {
    k7vsci_(W, cm, n, c.sx, c.strucm + 6 * int64_t(t - 1) + 3, ts.sc(colp), c.ptrace[p - 1]);
    return 0;
  }
  const int32_t cls = ts.S(Word::Class, t);
  const bool formA = ts.S(Word::Half, t) == kHalfOrder || cls == Class::Diagonal ||
                     cls == Class::Unstructured || cls == Class::FactorAnalytic ||
                     cls == Class::FactorAnalytic2 ||
                     (cls != Class::Xfa && c.lbri[6 * int64_t(p - 1) + 5] == 0);
  const double one = 1.0;
  if (formA) {
    const int64_t nn = int64_t(n) * (n + 1) / 2;
    if (nn > c.lenwk) return k7vflt_(ifault, 3000 + k);
    std::fill(c.prodvec, c.prodvec + nn, 0.0);
    if (ts.S(Word::Half, t) == kHalfOrder) {
      std::copy(W, W + nn, c.prodvec);
    } else {
      double tr = 0.0;
      if (k7vscm_(W, c.gwork, c.rowcol, c.gwork + n, n, c.sx, c.strucm + 6 * int64_t(t - 1) + 3,
                  c.struc + (t - 1) * c.lstruc, tr, c.prodvec, c.nainv, c.lcainv, c.ainv,
                  c.llainv, c.rowscr, ifault) != 0)
        return k7vflt_(ifault, 3000 + k);
    }
    for (int64_t i = 1; i <= n; ++i) c.prodvec[i * (i + 1) / 2 - 1] *= 0.5;
    int32_t c2 = ntot / n;
    if (wcode < 0 && known_word(c.lcainv, -wcode, KnownWord::Rank) > 0) {
      const int32_t ord = known_word(c.lcainv, -wcode, KnownWord::Order),
                    kk = known_word(c.lcainv, -wcode, KnownWord::Rank);
      c2 = (c2 / ord) * (ord - kk);
    }
    const int32_t mode = 1;
    return k7vsce_(class_cur, c2, n, c.wvmap, c.score, t, Y, one, s, c.lbri, c.strucm, mode,
                   c.struc, c.lstruc, c.nstruc, c.sx, c.ptrace, colp, pp, c.rowval, c.prodvec,
                   c.rowcol, c.nainv, c.lcainv, c.ainv, c.llainv, c.rowscr, c.debug, ifault,
                   c.unit);
  }
  for (int64_t i = 1; i <= n; ++i) W[i * (i + 1) / 2 - 1] *= 0.5;
  const int32_t mode = 4;
  const int32_t rc = k7vsce_(class_cur, cm, n, c.wvmap, c.score, t, Y, one, s, c.lbri,
                             c.strucm, mode, c.struc, c.lstruc, c.nstruc, c.sx, c.ptrace,
                             colp, pp, c.rowval, W, c.rowcol, c.nainv, c.lcainv, c.ainv,
                             c.llainv, c.rowscr, c.debug, ifault, c.unit);
  if (rc == 0)
    for (int64_t i = 1; i <= n; ++i) W[i * (i + 1) / 2 - 1] *= 2.0;
  return rc;
}

// A term of two structures, one without parameters: W of the order of the
// structure Y that stays after the other (X) is reduced, then the scores of
// the structure with parameters.  Non-zero after a fault.
int32_t two_structure_term(const TermScore& ts) {
  const int32_t s = ts.s;
  const int32_t A = s, B = s + 1;
  int32_t X;
  if (ts.S(Word::Class, B) > 0)
    X = A;
  else if (ts.S(Word::Order, A) < ts.S(Word::Order, B))
    X = B;
  else if (ts.S(Word::Class, A) > 0)
    X = B;
  else X = A;
  const int32_t Y = X == A ? B : A;
  const int32_t t = ts.S(Word::First, A) == 0 ? B : A, o = t == A ? B : A;
  const int32_t nX = ts.S(Word::Order, X), nY = ts.S(Word::Order, Y);
  const int32_t wcode = ts.S(Word::Class, X);
  const bool Xfirst = X == A;
  if (k7vscf_(ts.c, wcode, X, Xfirst ? 1 : nY, nX, Xfirst ? nY : 1, ts.off, ts.W, ts.ifault) != 0)
    return 1;
  if (ts.c.debug) {
    const int32_t nn = nY * (nY + 1) / 2, u = ts.c.unit;
    k7vplt_(" K7VSCF-210", ts.W, nn, u, 11);
  }
  if (ts.ifault != 0) return 1;
  if (ts.S(Word::Class, t) == Class::Xfa && t == Y &&
      xfa_correction(ts, t, Xfirst ? 2 : 1, nX, nY) != 0)
    return 1;
  return make_score(ts, t, nY, nX * nY, ts.S(Word::Class, Y), ts.S(Word::Class, X), o, Y, nX,
                    t == X);
}

void give_up() {
  k7verror_(kFailedGeneral, 3, static_cast<int>(std::strlen(kFailedGeneral)));
  k7verror_(kAdvise, 2, static_cast<int>(std::strlen(kAdvise)));
}

// A general direct product of up to five structures: each structure with
// one parameter by its trace term, the others from W reduced over the rest.
// Non-zero after a fault.
int32_t general_product_term(const TermScore& ts) {
  const int32_t d = ts.d, s = ts.s, nlev = ts.nlev;
  if (d > 5) {
    give_up();
    k7vflt_(ts.ifault, 3000 + ts.k);
    return 1;
  }
  int32_t wcode = 0, z = 0;
  for (int32_t m = 1; m <= d; ++m) {
    const int32_t t = s + m - 1;
    if (ts.S(Word::Class, t) < 0) wcode = ts.S(Word::Class, t);
    if (ts.S(Word::Class, t) == Class::Xfa && ts.S(Word::Zeroed, t) > 0) {
      if (z > 0) k7verror_(kOneXfa, 3, static_cast<int>(std::strlen(kOneXfa)));
      z = t;
      if (m != 1 && m != d) k7verror_(kXfaEnds, 3, static_cast<int>(std::strlen(kXfaEnds)));
    }
  }
  for (int32_t m = 1; m <= d; ++m) {
    const int32_t t = s + m - 1, q = ts.S(Word::Params, t), p = ts.S(Word::First, t);
    if (q == 0) continue;
    if (q == 1) {
      double T = 0.0;
      const int32_t ivsel = std::max(0, 1 - ts.S(Word::Proper, t));
      if (k7vsca_(ts.c, m, d, s, ts.off, p, ivsel, T, ts.ifault) != 0) {
        give_up();
        return 1;
      }
      int32_t cm = nlev / ts.S(Word::Order, t);
      if (z > 0)
        cm = ((ts.S(Word::Order, z) - ts.S(Word::Zeroed, z)) * nlev / ts.S(Word::Order, z)) /
             ts.S(Word::Order, t);
      if (ts.col(p) > 0) ts.sc(ts.col(p)) += T - 0.5 * ts.c.ptrace[p - 1] * cm;
      continue;
    }
    if (k7vscb_(ts.c, m, d, s, ts.off, ts.W, ts.ifault) != 0) {
      give_up();
      return 1;
    }
    if (t == z && xfa_correction(ts, t, m == 1 ? 1 : 2, nlev / ts.S(Word::Order, t),
                                 ts.S(Word::Order, t)) != 0) {
      give_up();
      return 1;
    }
    const int32_t o = z > 0 && z != t ? z : t;
    if (make_score(ts, t, ts.S(Word::Order, t), nlev, ts.S(Word::Class, t), wcode, o, t,
                   nlev / ts.S(Word::Order, t), false) != 0 ||
        ts.ifault > 0) {
      give_up();
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Scores of the random terms' variance parameters, term by term: scaled
// identities from the inverse diagonal, one structure, two structures of
// which one has no parameters, or a general direct product.
// Reads: the terms' types, sizes and submodels, the structures, the stored
// inverse and vsoln.  Writes: the scores, vsoln of a term with an XFA
// structure with zero specific variances, and the context's work areas.
// Faults: 3000 + term (no parameters, no room, a product of more than five
// structures or one that fails), and those of the reductions.
void k7vscg_(ScoreContext& c, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* submds, const int32_t& submod, const int32_t* tyfact,
             const double* vsoln, int32_t& ifault) {
  int32_t off = 0;
  for (int32_t k = 1; k <= nfact; off += nlfact[k - 1], ++k) {
    const int32_t code = tyfact[k - 1];
    if (code < 1 || (submds[k - 1] > 0 && submds[k - 1] != submod)) continue;
    int32_t nlev = nlfact[k - 1];
    for (int32_t f = k + 1; f <= nfact && tyfact[f - 1] < 0; ++f) nlev += nlfact[f - 1];
    const TermScore ts{
        c, vsoln, ifault, k, off, nlev, code / kTyfactStructured, code % kTyfactStructured, c.acc};
    if (code <= kTyfactStructured) {
      if (c.gamma[code - 1] != 0.0) identity_score(ts, code);
      continue;
    }
    const int32_t d = ts.d, s = ts.s;
    const int32_t cls = ts.S(Word::Class, s), n = ts.S(Word::Order, s);
    if (d == 1 && cls == Class::Identity) {
      if (ts.S(Word::First, s) <= 0) {
        k7verror_(kNoScale, 1, static_cast<int>(std::strlen(kNoScale)));
        continue;
      }
      identity_score(ts, ts.S(Word::First, s));
    } else if (d == 1 && cls > 0) {
      if (k7vscf_(c, 0, 0, 1, 1, n, off, ts.W, ifault) != 0) return;
      if (make_score(ts, s, n, n, cls, 0, s, s, 1, false) != 0) return;
    } else if (d == 1) {
      if (k7vscf_(c, cls, 0, 1, n, 1, off, ts.W, ifault) != 0) return;
      if (make_score(ts, s, 1, n, 0, cls, s, s, n, false) != 0) return;
    } else if (d == 2 && (ts.S(Word::First, s) == 0 || ts.S(Word::First, s + 1) == 0)) {
      if (two_structure_term(ts) != 0) return;
    } else if (general_product_term(ts) != 0) {
      return;
    }
  }
}

// The structure row server: serves one row of a formed variance matrix, its
// inverse or a derivative from its matrix locator, in the storage forms that
// the structure evaluation leaves on the work stack, then applies the scaling
// that the locator's aux word names.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "services/message_queue.h"
#include "services/vocabulary.h"
#include "structures/packed_view.h"
#include "structures/row_server_detail.h"
#include "structures/structures.h"

using structures_detail::packed_pos;

namespace locator {

namespace {
struct Band {
  int64_t base, last;  // classic codes base+1 ... last
};
constexpr Band kBands[kFamilies] = {
    {100, 1000},   {1000, 5000},  {5000, 5100},  {5100, 6000},  {6000, 7000},
    {7000, 10000}, {10000, 13000}, {13000, 15000}, {15000, 17500}, {17500, kWideCode - 1},
};
}  // namespace

int64_t deriv_code(Family family, int64_t j) {
  const int f = static_cast<int>(family);
  const Band& b = kBands[f - 1];
  if (j >= 1 && j <= b.last - b.base) return b.base + j;
  return kWideCode * f + j;
}

bool deriv_decode(int64_t code, Family& family, int64_t& j) {
  if (code >= kWideCode) {
    const int64_t f = code / kWideCode;
    if (f < 1 || f > kFamilies) return false;
    family = static_cast<Family>(f);
    j = code % kWideCode;
    return true;
  }
  for (int f = 1; f <= kFamilies; ++f) {
    if (code > kBands[f - 1].base && code <= kBands[f - 1].last) {
      family = static_cast<Family>(f);
      j = code - kBands[f - 1].base;
      return true;
    }
  }
  return false;
}

}  // namespace locator

namespace structures_detail {

void undefined_code(int64_t code) {
  (void)code;
  static const char text[] = " K7VVRW Undefined Scructure";
  k7verror_(text, 3, static_cast<int>(sizeof text - 1));
}

}  // namespace structures_detail

namespace {

using structures_detail::RowOut;

// Symmetric Toeplitz matrix, plain or as runs of a run list (one lag vector per
// run, laid end to end).
void toeplitz_row(RowOut& out, const RowRequest& q) {
  const double* x = q.x;
  if (!q.runs) {
    for (int64_t c = 1; c <= q.n; ++c) out.add(c, x[q.P + std::llabs(q.R - c) - 1]);
    return;
  }
  const int64_t S = q.run_start;
  for (int64_t i = S; i <= q.n && q.llainv[q.L + 2 * i - 2] == S; ++i)
    out.add(i, x[q.P + S - 1 + std::llabs(q.R - i) - 1]);
}

// Symmetric band matrix of half-bandwidth b stored by diagonals.
void band_row(RowOut& out, const RowRequest& q, int64_t b) {
  const int64_t n = q.n, R = q.R;
  const int64_t lo = R - b < 1 ? 1 : R - b, hi = R + b > n ? n : R + b;
  for (int64_t c = lo; c <= hi; ++c) {
    const int64_t k = std::llabs(R - c), i = R < c ? R : c;
    out.add(c, q.x[q.P + k * n - k * (k - 1) / 2 + i - 2]);
  }
}

void diagonal_row(RowOut& out, const RowRequest& q) {
  const double* x = q.x;
  const int64_t R = q.R, nh = q.nh;
  if (q.h == 1) {
    out.add(R, x[q.P + R - 2]);
  } else if (R > nh) {
    out.add(R - nh, 1.0);
    out.add(R, -x[q.P + R - nh - 2]);
  } else {
    out.add(nh + R, 1.0);
  }
}

void dense_row(RowOut& out, const RowRequest& q) {
  const double* x = q.x;
  const int64_t R = q.R, n = q.n, nh = q.nh;
  if (q.blocked) {
    const int32_t* ll = q.llainv;
    const int64_t b = ll[q.L + 2 * R + 1];  // llainv(L + 2R + 2)
    const int64_t S = ll[q.L + 2 * R + 2];  // llainv(L + 2R + 3)
    const int64_t nb = b >= 1 ? ll[q.T + 2 * b - 3] : 0;
    const int64_t ob = b >= 1 ? ll[q.T + 2 * b - 2] : 0;
    const int64_t r = R - S + 1;
    if (nb > 0 && r >= 1 && r <= nb) {
      const double* B = x + (q.P + ob - 1) - 1;  // B(i, j) = x(P + ob - 1 + pos)
      for (int64_t c = 1; c <= nb; ++c) {
        const double v = B[packed_pos(r, c)];
        if (v != 0.0) out.add(S + c - 1, v);
      }
    }
    if (out.ncol == 0) out.add(R, 0.0);
    return;
  }
  if (q.h == 1) {
    const double* Sm = x + q.P - 1;
    for (int64_t c = 1; c <= n; ++c) out.add(c, Sm[packed_pos(R, c) - 1]);
    return;
  }
  if (R <= nh) {
    out.add(nh + R, 1.0);
    return;
  }
  out.add(R - nh, 1.0);
  const double* H = x + q.P - 1;
  for (int64_t c = nh + 1; c <= n; ++c) out.add(c, -H[packed_pos(R - nh, c - nh) - 1]);
}

// A known record scaled by x(P).  Returns a fault code, 0 when served.
int32_t known_row(RowOut& out, const RowRequest& q, int32_t* icur) {
  const int64_t k = -static_cast<int64_t>(q.iclass);
  const int32_t* rec = q.lcainv + kKnownWords * (k - 1);
  int64_t t = known_word(rec, KnownWord::Type), b = known_word(rec, KnownWord::Start);
  const double s = q.x[q.P - 1];
  if (t > Storage::OffsetForm) {
    b += known_word(rec, KnownWord::Order);
    t -= code(Storage::OffsetForm);
  }
  const double* K = q.ainv + (b - 1);  // K[0] is ainv(b)
  const int64_t R = q.R, n = q.n;
  switch (t) {
    case ::code(Storage::Diagonal): out.add(R, s * K[R - 1]); return 0;
    case ::code(Storage::Dense):
      for (int64_t c = 1; c <= n; ++c) out.add(c, s * K[packed_pos(R, c) - 1]);
      return 0;
    case ::code(Storage::Sparse): {
      const int32_t* rowptr = q.llainv + (known_word(rec, KnownWord::Side) - 1);
      int32_t nc = 0;
      k7vvar_(out.vals, out.cols, nc, static_cast<int32_t>(R), q.n32, K, s, rowptr,
              rowptr + n, 0, icur);
      out.ncol = nc;
      return 0;
    }
    default:
      out.add(R, s);
      return 116;
  }
}

}  // namespace

void structures_detail::scale_row(RowOut& out, const RowRequest& q, int64_t A) {
  const double* x = q.x;
  const int64_t E = q.ivsel, R = q.R, n = q.n;
  if (A >= locator::kHetAux) {
    const double* s = x + (A - locator::kHetAux) - 1;  // s[i-1] = s(i)
    auto sd = [&](int64_t i) { return s[i - 1]; };
    if (E == 0) {
      for (int32_t k = 0; k < out.ncol; ++k) {
        const int64_t c = out.cols[k];
        out.vals[c - 1] *= sd(R) * sd(c);
      }
    } else if (E > 0) {
      const int64_t p = E;
      for (int32_t k = 0; k < out.ncol; ++k) {
        const int64_t c = out.cols[k];
        double& v = out.vals[c - 1];
        if (R == p) {
          if (c != p) v *= 0.5 * sd(c) / sd(p);
        } else {
          v = (c == p) ? v * 0.5 * sd(R) / sd(p) : 0.0;
        }
      }
    } else {
      const int64_t p = -E;
      const double sp3 = sd(p) * sd(p) * sd(p);
      for (int32_t k = 0; k < out.ncol; ++k) {
        const int64_t c = out.cols[k];
        double& v = out.vals[c - 1];
        if (R == p) {
          v *= 0.5 * sp3 * sd(c);
          if (c == p) v *= 2.0;
        } else {
          v = (c == p) ? v * 0.5 * sd(R) * sp3 : 0.0;
        }
      }
    }
    return;
  }
  if (A < 0) {
    const double f = x[-A - 1];
    double m;
    if (E == 0 || (E == n - 1 && n > 2))
      m = f;
    else if (E < 0)
      m = f * f;
    else
      return;
    for (int32_t k = 0; k < out.ncol; ++k) out.vals[out.cols[k] - 1] *= m;
  }
}

int32_t k7vvrw_(double* vals, int32_t* cols, int32_t& ncol, int32_t& irow,
                const int32_t& n, const int64_t* loc, const int32_t* strucr,
                const double* x, const int32_t& ivsel, const int32_t& iclass,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault) {
  // The caller's areas hold n values and n columns.
  const int64_t room = n;
  return k7vvrw_(WorkSpan<double>(vals, room, "row values"),
                 WorkSpan<int32_t>(cols, room, "row columns"), ncol, irow, n, loc, strucr, x,
                 ivsel, iclass, lcainv, ainv, llainv, icur, ifault);
}

int32_t k7vvrw_(WorkSpan<double> vals, WorkSpan<int32_t> cols, int32_t& ncol, int32_t& irow,
                const int32_t& n, const int64_t* loc, const int32_t* strucr,
                const double* x, const int32_t& ivsel, const int32_t& iclass,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault) {
  using namespace structures_detail;
  ncol = 0;
  if (n < 1) return k7vflt_(ifault, 119);
  // A row of a matrix of order n lists at most n columns, each at its
  // position 1..n of the values: areas shorter than that are the workspace
  // fault, before anything is written.
  if (!vals.fits(row_server_room(n)) || !cols.fits(row_server_room(n))) return k7vflt_(ifault, 6);
  RowOut out{vals.data(), cols.data(), 0, vals.size(), cols.size()};

  RowRequest q;
  const int64_t I = irow;
  irow = static_cast<int32_t>(I / n);
  q.n = n;
  q.n32 = n;
  q.R = I % n + 1;
  q.h = word(strucr, Word::Half) == kHalfOrder ? kHalfOrder : 1;
  q.nh = q.n / q.h;
  q.code = loc[0];
  q.aux = loc[1];
  q.pos = loc[2];
  q.P = q.pos < 0 ? -q.pos : q.pos;
  q.x = x;
  q.ivsel = ivsel;
  q.iclass = iclass;
  q.lcainv = lcainv;
  q.ainv = ainv;
  q.llainv = llainv;
  if (word(strucr, Word::Link) < 0) {
    const int32_t* rec =
        lcainv + kKnownWords * (-static_cast<int64_t>(word(strucr, Word::Link)) - 1);
    const int32_t type = known_word(rec, KnownWord::Type);
    if (type == Storage::RunList) {
      q.runs = true;
      q.L = known_word(rec, KnownWord::Side);
      q.run_start = llainv[q.L + 2 * q.R - 2];
    } else if (type > Storage::Coordinates && type < Storage::OwnMatrix &&
               llainv[known_word(rec, KnownWord::Side) + 2] >= 2) {
      q.blocked = true;
      q.L = known_word(rec, KnownWord::Side);
      q.T = known_word(rec, KnownWord::Rank);
    }
  }

  const int64_t code = q.code;
  int32_t fault = 0;
  bool scale = true, abs_aux = false;
  if (code == -1) {
    out.add(q.R, 0.0);
  } else if (code < 100 && q.P == 0) {
    out.add(q.R, 1.0);
  } else if (code == 0) {
    if (iclass >= 0)
      out.add(q.R, x[q.P - 1]);
    else
      fault = known_row(out, q, icur);
  } else if (code == 1) {
    fault = 119;
  } else if (code == 2) {
    if (q.blocked)
      fault = 119;  // no run starts in a blocked coordinate record
    else
      toeplitz_row(out, q);
  } else if (code >= 3 && code <= 5) {
    band_row(out, q, code - 2);
  } else if (code == 6) {
    fault = 115;
  } else if (code == 8) {
    diagonal_row(out, q);
  } else if (code == 9) {
    dense_row(out, q);
  } else if (code <= 100) {
    undefined_code(code);
    fault = 119;
  } else {
    const int32_t r = derivative_row(out, q, ifault, scale, abs_aux);
    if (r != 0) {
      ncol = out.ncol;
      if (r == 108) return 1;  // stored directly by the family
      fault = r;
    }
  }
  ncol = out.ncol;
  if (fault != 0) return k7vflt_(ifault, fault);
  if (scale) scale_row(out, q, abs_aux ? std::llabs(q.aux) : q.aux);
  ncol = out.ncol;
  return 0;
}

namespace {

// The upper part of a matrix held as sparse lower rows, indexed by column:
// for column c the stored entries (i, c) with i > c, rows ascending, so that a
// full row costs its own length.  Built in one sweep over the stored entries
// for another matrix; row 1 of a pass checks that the structure it was built
// from is unchanged (a word compare, far cheaper than the build), so a known
// inverse is indexed once per fit rather than once per pass.
struct UpperIndex {
  const int32_t* rowptr = nullptr;
  const int32_t* colidx = nullptr;
  int64_t n = 0;
  std::vector<int64_t> start;  // entries of column c: start[c-1] .. start[c]-1
  std::vector<int32_t> row;
  std::vector<int64_t> entry;  // 1-based entry of the stored element
  // The row starts and the column words read by the build: the index is a
  // function of these alone.
  std::vector<int32_t> seen_rowptr, seen_colidx;

  bool matches(const int32_t* rp, const int32_t* ci, int64_t order) const {
    return rp == rowptr && ci == colidx && order == n;
  }
  bool unchanged() const {
    return std::equal(seen_rowptr.begin(), seen_rowptr.end(), rowptr) &&
           std::equal(seen_colidx.begin(), seen_colidx.end(), colidx);
  }
  void build(const int32_t* rp, const int32_t* ci, int64_t order) {
    rowptr = rp;
    colidx = ci;
    n = order;
    start.assign(static_cast<std::size_t>(n) + 1, 0);
    int64_t last = 0;  // highest entry read
    auto each = [&](auto&& visit) {
      for (int64_t i = 1; i <= n; ++i) {
        const int64_t end = i < n ? rp[i] : -1;
        for (int64_t e = rp[i - 1] + 1;; ++e) {
          if (end >= 0 && e > end) break;
          last = std::max(last, e);
          const int64_t c = ci[e - 1];
          if (c >= i) break;
          visit(i, c, e);
        }
      }
    };
    each([&](int64_t, int64_t c, int64_t) { ++start[c]; });
    for (int64_t c = 1; c <= n; ++c) start[c] += start[c - 1];
    row.assign(static_cast<std::size_t>(start[n]), 0);
    entry.assign(row.size(), 0);
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    each([&](int64_t i, int64_t c, int64_t e) {
      const int64_t k = fill[c - 1]++;
      row[k] = static_cast<int32_t>(i);
      entry[k] = e;
    });
    seen_rowptr.assign(rp, rp + n);
    seen_colidx.assign(ci, ci + last);
  }
};

UpperIndex& upper_index() {
  static UpperIndex index;
  return index;
}

}  // namespace

void k7vvar_reset_() { upper_index() = UpperIndex(); }

void k7vvar_(double* vals, int32_t* cols, int32_t& ncol, const int32_t& irow,
             const int32_t& n, const double* v, const double& scale,
             const int32_t* rowptr, const int32_t* colidx,
             const int32_t& lowonly, int32_t* /*icur*/) {
  const int64_t R = irow;
  ncol = 0;
  // Stored entries of row i are the 1-based entries rowptr(i)+1 ... ; every
  // row ends with its diagonal, which bounds each scan.
  const int64_t row_end = R < n ? rowptr[R] : -1;  // entries before row R+1
  for (int64_t e = rowptr[R - 1] + 1;; ++e) {
    if (row_end >= 0 && e > row_end) break;
    const int64_t c = colidx[e - 1];
    AIREML_AREA_CHECK(c >= 1 && c <= n && ncol < n, "sparse row", c - 1, int64_t(n));
    vals[c - 1] = v[e - 1] * scale;
    cols[ncol++] = static_cast<int32_t>(c);
    if (c >= R) break;
  }
  if (lowonly != 0) return;
  UpperIndex& U = upper_index();
  if (!U.matches(rowptr, colidx, n) || (R == 1 && !U.unchanged())) U.build(rowptr, colidx, n);
  for (int64_t k = U.start[R - 1]; k < U.start[R]; ++k) {
    const int32_t i = U.row[k];
    AIREML_AREA_CHECK(i >= 1 && i <= n && ncol < n, "sparse row", int64_t(i) - 1, int64_t(n));
    vals[i - 1] = v[U.entry[k] - 1] * scale;
    cols[ncol++] = i;
  }
}

// Adding the inverse variance matrices G^-1 of the random terms into the
// equations formed from the data.
#include <algorithm>

#include "equations/equations.h"
#include "equations/store.h"
#include "services/services.h"

namespace {

constexpr int kStrucm = 6;   // 64-bit words per structure in strucm

struct Adder {
  double* ssp;
  int32_t* links;
  int64_t NCAP;
  int64_t& LX;
  int32_t neqd;
  int64_t LSSP;
  int32_t neq;
  int32_t& ifault;

  // Room for m more nodes while the top neq pairs stay free for the
  // per-equation tables.
  bool room(int64_t m) {
    if (LX + m + neq <= NCAP) return true;
    k7vflt_(ifault, 6);
    return false;
  }

  // Row e += mult * vals(col) for the ascending level columns (shifted by f).
  bool add(int32_t e, const int32_t* cols, int64_t m, int32_t f, const double* vals,
           double mult) {
    if (!room(m + 1)) return false;
    if (eqstore::add_row(ssp, links, LSSP, LX, neqd, e, cols, m, f, vals, mult) != 0) {
      k7vflt_(ifault, 333);
      return false;
    }
    return true;
  }

  // Element (e, f + c) += v.
  bool one(int32_t e, int32_t f, int32_t c, double v) {
    const int32_t first = 1;
    return add(e, &first, 1, f + c - 1, &v, 1.0);
  }
};

}  // namespace

void k7vxxg_(double* ssp, int32_t* links, int32_t* /*links2*/, const int64_t& NCAP,
             int64_t& LX, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* submds, const int32_t& submod, const double* gamma,
             const int32_t& /*ngamma*/, const int32_t* tyfact, const int32_t* struc,
             const int32_t& lstruc, const int32_t& /*nstruc*/, const int32_t& /*nainv*/,
             const int32_t* lcainv, const double* ainv, const int32_t* llainv,
             double* x, const int64_t* lbri, const int64_t* strucm,
             int32_t* rowcol, double* work, int32_t& /*output*/, const int32_t& /*debug*/,
             int32_t& ifault, const int32_t& /*unit*/) {
  if (!equation_store_fits(NCAP, neq, neqd)) {
    k7vflt_(ifault, 6);
    return;
  }
  Adder add{ssp, links, NCAP, LX, neqd, LSSP, neq, ifault};
  eqstore::Links l{links};
  int64_t first = 1;
  for (int32_t t = 1; t <= nfact; ++t) first += nlfact[t - 1];
  for (int32_t t = nfact; t >= 1; --t) {
    const int32_t nl = nlfact[t - 1];
    first -= nl;
    const int32_t f = static_cast<int32_t>(first);  // level i is equation f + i
    const int32_t ty = tyfact[t - 1];
    if (ty <= 0 || nl <= 0) continue;
    if (submds[t - 1] >= 1 && submds[t - 1] != submod) continue;

    if (ty <= 10000) {  // scaled identity
      const double g = gamma[ty - 1];
      if (g == 0.0) continue;
      for (int32_t i = 1; i <= nl; ++i) {
        const int32_t e = f + i;
        if (e <= neqd) {
          ssp[eqstore::packed(e, e) - 1] += 1.0 / g;
          continue;
        }
        if (!add.room(1)) return;
        const int64_t h = e - neqd;
        if (l.next(h) == -1) {
          k7vlld_(ssp + LSSP, links, LX, h, e, 1.0 / g);
        } else {
          const int64_t pos = k7vxii_(e, links, LX, neqd, LSSP);
          if (pos <= 0) {
            k7vflt_(ifault, 333);
            return;
          }
          ssp[pos - 1] += 1.0 / g;
        }
      }
      continue;
    }

    const int32_t d = ty / 10000;
    const int32_t s = ty % 10000;
    const int32_t* rec = struc + static_cast<int64_t>(s - 1) * lstruc;
    const int64_t* sm = strucm + static_cast<int64_t>(s - 1) * kStrucm;
    int64_t n = 1;
    for (int32_t k = 0; k < d; ++k) n *= rec[static_cast<int64_t>(k) * lstruc];
    if (n != nl) {  // the structures do not span the term's levels
      k7vflt_(ifault, 333);
      return;
    }

    if (d == 1 && rec[2] < 0) {
      // A known inverse, read straight from its storage and scaled.
      const int32_t* kr = lcainv + 5 * static_cast<int64_t>(-rec[2] - 1);
      const int32_t type = kr[1] > 10 ? kr[1] - 10 : kr[1];
      const double scale = sm[5] > 0 ? x[sm[5] - 1] : 1.0;
      int64_t vstart = kr[2];
      if (kr[1] > 10) {
        for (int32_t i = 1; i <= nl; ++i) {
          if (!add.one(f + i, f, i, ainv[vstart + i - 2] * scale)) return;
        }
        vstart += nl;
      }
      const double* A = ainv + vstart - 1;
      if (type == 8) {
        for (int32_t i = 1; i <= nl; ++i)
          if (A[i - 1] != 0.0 && !add.add(f + i, &i, 1, f, A + 0, scale)) return;
      } else if (type == 7) {
        // Row i holds the values after the first starts(i) ones; the last
        // row ends with its diagonal.
        const int32_t order = kr[0];
        const int32_t* starts = llainv + kr[3] - 1;
        const int32_t* colidx = starts + order;
        for (int32_t i = 1; i <= std::min(nl, order); ++i) {
          for (int64_t k = starts[i - 1];; ++k) {
            if (i < order && k >= starts[i]) break;
            const int32_t j = colidx[k];
            if (j < 1 || j > nl) {
              k7vflt_(ifault, 333);
              return;
            }
            const int32_t r = std::max(i, j), c = std::min(i, j);
            if (!add.one(f + r, f, c, A[k] * scale)) return;
            if (i == order && j >= i) break;
          }
        }
      } else {
        for (int32_t i = 1; i <= nl; ++i) {
          const double* row = A + eqstore::packed(i, 1) - 1;
          int32_t m = 0;
          for (int32_t j = 1; j <= i; ++j)
            if (row[j - 1] != 0.0) rowcol[m++] = j;
          if (!add.add(f + i, rowcol, m, f, row, scale)) return;
        }
      }
      continue;
    }

    // General source: rows of the Kronecker product of the component inverses.
    int32_t* icur = rowcol + nl;  // the row server's cursors
    std::fill(icur, icur + nl, 0);
    for (int32_t i = 1; i <= nl; ++i) {
      int32_t count = 0;
      if (k7vxxr_(i, d, rec, lstruc, work, rowcol, count, 0, work + nl, x, 1.0, 0, 0, sm,
                  lbri, 0, 0, lcainv, ainv, llainv, icur, ifault) != 0)
        return;
      std::sort(rowcol, rowcol + count);
      int32_t m = 0;
      for (int32_t q = 0; q < count; ++q)
        if (rowcol[q] <= i && work[rowcol[q] - 1] != 0.0) rowcol[m++] = rowcol[q];
      if (!add.add(f + i, rowcol, m, f, work, 1.0)) return;
      if (i % 100000 == 0) unit_write(19, " G row %d %lld\n", i, (long long)LX);
    }
  }
}

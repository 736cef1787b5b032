// Adding the inverse variance matrices G^-1 of the random terms into the
// equations formed from the data, and a listing of sparse rows.
//
// A structured term's G^-1 is the Kronecker product of its component
// inverses.  Its rows come from the general product of the row servers, or,
// for terms of at most two components, from shortcuts that give the same
// rows: a known inverse read straight from its storage, and a block-diagonal
// I x S^-1 whose rows of S^-1 are fetched once.
#include <algorithm>
#include <vector>

#include "equations/equations.h"
#include "equations/store.h"
#include "services/services.h"
#include "structures/structures.h"

namespace {

constexpr int kStrucm = 6;  // 64-bit words per structure in strucm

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

// One component of a structured term.
struct Component {
  const int32_t* rec;   // its struc record
  const int64_t* sm;    // its strucm row
  int32_t order() const { return word(rec, Word::Order); }
  int32_t cls() const { return word(rec, Word::Class); }
};

// A sparse row: values by column in vals(1..n), the ascending columns in cols.
struct SparseRow {
  std::vector<double> vals;
  std::vector<int32_t> cols;
  int32_t count = 0;
  explicit SparseRow(int64_t n) : vals(n > 0 ? n : 1), cols(n > 0 ? n : 1) {}
  double at(int32_t q) const { return vals[cols[q] - 1]; }
};

// Rows of a sparse matrix kept for a whole term: row i's columns and values.
struct RowTable {
  std::vector<int64_t> start{0};
  std::vector<int32_t> cols;
  std::vector<double> vals;
  void push(const SparseRow& r, int32_t upto) {
    for (int32_t q = 0; q < r.count && r.cols[q] <= upto; ++q) {
      cols.push_back(r.cols[q]);
      vals.push_back(r.at(q));
    }
    start.push_back(static_cast<int64_t>(cols.size()));
  }
};

// What the row servers and the stored known inverses read.
struct Sources {
  double* x;
  const int64_t* lbri;
  int32_t lstruc;
  const int32_t* lcainv;
  const double* ainv;
  const int32_t* llainv;
};

// Rows of the inverse of one component from its row server: columns sorted,
// exact zeros left out.
class ComponentRows {
 public:
  ComponentRows(const Component& c, const Sources& src)
      : row(c.order()), c_(c), src_(src), work_(2 * static_cast<std::size_t>(c.order()) + 2),
        icur_(std::max(c.order(), 1)) {}

  // Row i into `row`; false after a fault of the row server.
  bool fetch(int32_t i, int32_t& ifault) {
    const int32_t one = 1, none = 0;
    const int64_t nopos = 0;
    const double unit_scale = 1.0;
    if (k7vxxr_(i, one, c_.rec, src_.lstruc, row.vals, row.cols, row.count, none,
                work_, src_.x, unit_scale, none, none, c_.sm, src_.lbri, nopos, nopos,
                src_.lcainv, src_.ainv, src_.llainv, icur_.data(), ifault) != 0)
      return false;
    std::sort(row.cols.begin(), row.cols.begin() + row.count);
    int32_t kept = 0;
    for (int32_t q = 0; q < row.count; ++q)
      if (row.at(q) != 0.0) row.cols[kept++] = row.cols[q];
    row.count = kept;
    return true;
  }

  SparseRow row;

 private:
  Component c_;
  Sources src_;
  std::vector<double> work_;
  std::vector<int32_t> icur_;
};

// A known inverse read straight from its storage and multiplied by the
// scale factor that the structures left at the inverse position of its
// locator.  Storage 7 sparse lower rows, 8 diagonal, 9 dense packed; above 10
// the same behind one extra value per row.
struct KnownInverse {
  int32_t order = 0, type = 0;
  const double* extras = nullptr;
  const double* A = nullptr;
  const int32_t* rowptr = nullptr;
  double scale = 1.0;
  std::vector<int32_t> icur;

  // False when the storage is not one read here (the row server serves it).
  bool read(const Component& c, const Sources& src) {
    if (c.cls() >= 0) return false;
    const int32_t* kr = &known_word(src.lcainv, -static_cast<int64_t>(c.cls()), KnownWord::Order);
    type = known_word(kr, KnownWord::Type) > Storage::OffsetForm
               ? known_word(kr, KnownWord::Type) - ::code(Storage::OffsetForm)
               : known_word(kr, KnownWord::Type);
    order = known_word(kr, KnownWord::Order);
    if ((type != 7 && type != 8 && type != 9) || order != c.order() || order < 1) return false;
    int64_t vstart = known_word(kr, KnownWord::Start);
    extras = nullptr;
    if (known_word(kr, KnownWord::Type) > Storage::OffsetForm) {
      extras = src.ainv + vstart - 1;
      vstart += order;
    }
    A = src.ainv + vstart - 1;
    rowptr = type == Storage::Sparse ? src.llainv + known_word(kr, KnownWord::Side) - 1 : nullptr;
    scale = c.sm[5] > 0 ? src.x[c.sm[5] - 1] : 1.0;
    icur.assign(static_cast<std::size_t>(order), 0);
    return true;
  }

  // Row r (lower part only, or the full row: then rows are asked for in
  // ascending order from row 1 within a pass), exact zeros left out.
  void row(int32_t r, bool lower, SparseRow& out) {
    out.count = 0;
    auto put = [&](int32_t c, double v) {
      if (v == 0.0) return;
      out.vals[c - 1] = v;
      out.cols[out.count++] = c;
    };
    if (type == 8) {
      put(r, scale * A[r - 1]);
    } else if (type == 9) {
      for (int32_t c = 1; c <= (lower ? r : order); ++c)
        put(c, scale * A[eqstore::packed(std::max(r, c), std::min(r, c)) - 1]);
    } else {
      const int32_t low = lower ? 1 : 0;
      int32_t n = 0;
      k7vvar_(out.vals.data(), out.cols.data(), n, r, order, A, scale, rowptr, rowptr + order,
              low, icur.data());
      for (int32_t q = 0; q < n; ++q) put(out.cols[q], out.vals[out.cols[q] - 1]);
    }
  }
};

// The term's level rows are built here: columns (levels) and values by level.
struct LevelRow {
  WorkSpan<int32_t> cols;
  WorkSpan<double> vals;
  int64_t m = 0;
  void put(int64_t col, double v) {
    if (v == 0.0) return;
    vals.at1(col) = v;
    cols[m++] = static_cast<int32_t>(col);
  }
};

class TermAdder {
 public:
  TermAdder(Adder& add, int32_t f, int32_t nl, WorkSpan<int32_t> rowcol, WorkSpan<double> work,
            const Sources& src, int32_t& ifault, int32_t debug)
      : add_(add), f_(f), nl_(nl), rowcol_(rowcol), work_(work), src_(src), ifault_(ifault),
        debug_(debug) {}

  // A term of one known component.
  bool known_alone(KnownInverse& K) {
    if (K.extras)
      for (int32_t i = 1; i <= nl_; ++i)
        if (!add_.one(f_ + i, f_, i, K.extras[i - 1] * K.scale)) return false;
    SparseRow a(K.order);
    for (int32_t r = 1; r <= nl_; ++r) {
      K.row(r, true, a);
      LevelRow row = level_row();
      for (int32_t q = 0; q < a.count; ++q) row.put(a.cols[q], a.at(q));
      if (!add_row(r, row)) return false;
    }
    return true;
  }

  // G^-1 = S^-1 x A^-1: level (i1, r) is (i1 - 1) nA + r.
  // Each full row of A^-1 is read once, for all rows of S^-1.
  bool known_last(const Component& s, KnownInverse& K) {
    const int32_t nS = s.order(), nA = K.order;
    RowTable S;
    if (!fetch_rows(s, S, true)) return false;
    SparseRow arow(nA);
    for (int32_t r = 1; r <= nA; ++r) {
      K.row(r, false, arow);
      for (int32_t i1 = 1; i1 <= nS; ++i1) {
        LevelRow row = level_row();
        for (int64_t q = S.start[i1 - 1]; q < S.start[i1]; ++q) {
          const int32_t k = S.cols[q];
          for (int32_t u = 0; u < arow.count; ++u) {
            const int32_t c = arow.cols[u];
            if (k == i1 && c > r) break;
            row.put(int64_t(k - 1) * nA + c, S.vals[q] * arow.at(u));
          }
        }
        if (!add_row((i1 - 1) * nA + r, row)) return false;
      }
    }
    return true;
  }

  // G^-1 = A^-1 x S^-1: level (r, i1) is (r - 1) nS + i1.
  bool known_first(KnownInverse& K, const Component& s) {
    const int32_t nS = s.order(), nA = K.order;
    RowTable S;
    if (!fetch_rows(s, S, false)) return false;
    SparseRow arow(nA);
    for (int32_t r = 1; r <= nA; ++r) {
      K.row(r, true, arow);
      for (int32_t i1 = 1; i1 <= nS; ++i1) {
        LevelRow row = level_row();
        for (int32_t u = 0; u < arow.count; ++u) {
          const int32_t c = arow.cols[u];
          for (int64_t q = S.start[i1 - 1]; q < S.start[i1]; ++q) {
            const int32_t k = S.cols[q];
            if (c == r && k > i1) break;
            row.put(int64_t(c - 1) * nS + k, arow.at(u) * S.vals[q]);
          }
        }
        if (!add_row((r - 1) * nS + i1, row)) return false;
      }
    }
    return true;
  }

  // G^-1 = (sI)^-1 x S^-1, block diagonal.  False with no fault when the
  // identity's inverse is not a multiple of I (the caller then takes the
  // general source).
  bool identity_first(const Component& id, const Component& s, bool& done) {
    done = false;
    const int32_t nI = id.order(), nS = s.order();
    SparseRow irow(nI);
    std::vector<int32_t> icur(std::max(nI, nS));
    int32_t index = 0;
    const int32_t plain = 0;
    if (k7vvrw_(irow.vals.data(), irow.cols.data(), irow.count, index, nI, id.sm + 3, id.rec,
                src_.x, plain, word(id.rec, Word::Class), src_.lcainv, src_.ainv, src_.llainv,
                icur.data(), ifault_) != 0)
      return false;
    if (irow.count != 1 || irow.cols[0] != 1) return true;
    const double factor = irow.vals[0];
    done = true;
    RowTable S;
    if (!fetch_rows(s, S, true)) return false;
    for (int32_t a = 1; a <= nI; ++a)
      for (int32_t b = 1; b <= nS; ++b) {
        LevelRow row = level_row();
        for (int64_t q = S.start[b - 1]; q < S.start[b]; ++q)
          row.put(int64_t(a - 1) * nS + S.cols[q], factor * S.vals[q]);
        if (!add_row((a - 1) * nS + b, row)) return false;
      }
    return true;
  }

  // The general source: rows of the Kronecker product of all d components.
  bool general(const int32_t* rec, int32_t d, const int64_t* sm) {
    int32_t maxorder = 1;
    for (int32_t k = 0; k < d; ++k) maxorder = std::max(maxorder, rec[int64_t(k) * src_.lstruc]);
    std::vector<int32_t> icur(maxorder);  // cursors of a sparse known component
    for (int32_t i = 1; i <= nl_; ++i) {
      int32_t count = 0;
      const int32_t none = 0;
      const int64_t nopos = 0;
      const double unit_scale = 1.0;
      // The row's values take the term's nl levels, the rows of the
      // components before the last the rest of the area.
      if (k7vxxr_(i, d, rec, src_.lstruc, work_, rowcol_, count, none,
                  work_.tail(nl_, "component rows of a term"), src_.x, unit_scale, none, none,
                  sm, src_.lbri, nopos, nopos, src_.lcainv, src_.ainv, src_.llainv, icur.data(),
                  ifault_) != 0)
        return false;
      std::sort(rowcol_.data(), rowcol_.data() + count);
      int32_t m = 0;
      for (int32_t q = 0; q < count; ++q)
        if (rowcol_[q] <= i && work_[rowcol_[q] - 1] != 0.0) rowcol_[m++] = rowcol_[q];
      if (!add_.add(f_ + i, rowcol_.data(), m, f_, work_.data(), 1.0)) return false;
      progress(i);
    }
    return true;
  }

 private:
  LevelRow level_row() { return LevelRow{rowcol_, work_, 0}; }

  // Adds level row i (its columns are ascending levels).
  bool add_row(int32_t i, const LevelRow& row) {
    if (!add_.add(f_ + i, row.cols.data(), row.m, f_, row.vals.data(), 1.0)) return false;
    progress(i);
    return true;
  }

  void progress(int32_t i) const {
    if (debug_ && i % 100000 == 0)
      unit_write(19, " G row %d %lld\n", i, static_cast<long long>(add_.LX));
  }

  ComponentRows rows_of(const Component& c) const { return ComponentRows(c, src_); }

  // Rows 1..n of a component's inverse (lower parts only when asked).
  bool fetch_rows(const Component& c, RowTable& T, bool lower) {
    const int32_t n = c.order();
    ComponentRows rows = rows_of(c);
    for (int32_t i = 1; i <= n; ++i) {
      if (!rows.fetch(i, ifault_)) return false;
      T.push(rows.row, lower ? i : n);
    }
    return true;
  }

  Adder& add_;
  int32_t f_, nl_;
  WorkSpan<int32_t> rowcol_;
  WorkSpan<double> work_;
  Sources src_;
  int32_t& ifault_;
  int32_t debug_;
};

}  // namespace

void k7vxxg_(double* ssp, int32_t* links, int32_t* links2, const int64_t& NCAP,
             int64_t& LX, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t& nfact, const int32_t* nlfact,
             const int32_t* submds, const int32_t& submod, const double* gamma,
             const int32_t& /*ngamma*/, const int32_t* tyfact, const int32_t* struc,
             const int32_t& lstruc, const int32_t& /*nstruc*/, const int32_t& /*nainv*/,
             const int32_t* lcainv, const double* ainv, const int32_t* llainv,
             double* x, const int64_t* lbri, const int64_t* strucm,
             WorkSpan<int32_t> rowcol, WorkSpan<double> work, int32_t& output, const int32_t& debug,
             int32_t& ifault, const int32_t& /*unit*/) {
  if (!equation_store_fits(NCAP, neq, neqd)) {
    k7vflt_(ifault, 6);
    return;
  }
  Adder add{ssp, links, NCAP, LX, neqd, LSSP, neq, ifault};
  const Sources src{x, lbri, lstruc, lcainv, ainv, llainv};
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

    if (ty <= kTyfactStructured) {  // scaled identity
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

    // A grouped term also owns the levels of the factors after it that carry
    // a negative code.
    int32_t nlt = nl;
    for (int32_t u = t + 1; u <= nfact && tyfact[u - 1] < 0; ++u) nlt += nlfact[u - 1];
    const int32_t d = ty / kTyfactStructured;
    const int32_t s = ty % kTyfactStructured;
    const int32_t* rec = struc + static_cast<int64_t>(s - 1) * lstruc;
    const int64_t* sm = strucm + static_cast<int64_t>(s - 1) * kStrucm;
    auto comp = [&](int32_t k) {  // component k = 1..d
      return Component{rec + int64_t(k - 1) * lstruc, sm + int64_t(k - 1) * kStrucm};
    };
    int64_t n = 1;
    for (int32_t k = 1; k <= d; ++k) n *= comp(k).order();
    if (n != nlt) {  // the structures do not span the term's levels
      k7vflt_(ifault, 333);
      return;
    }

    // Extended factor-analytic components: rows for every equation, and
    // traits with a zero specific variance carried by their factors.
    const Component c1 = comp(1), cd = comp(d);
    // (A one-component term is handled once; there both modes coincide.)
    const bool xfa_first = c1.cls() == Class::Xfa && word(c1.rec, Word::Zeroed) > 0;
    const bool xfa_last = cd.cls() == Class::Xfa && !(d == 1 && xfa_first);
    for (const int32_t mode : {1, 2}) {
      if (mode == 1 ? !xfa_first : !xfa_last) continue;
      const Component& xc = mode == 1 ? c1 : cd;
      const int32_t nx = xc.order(), other = static_cast<int32_t>(n / nx);
      const int32_t dimA = mode == 1 ? nx : other, dimB = mode == 1 ? other : nx;
      const int32_t k = word(xc.rec, Word::Factors), ntraits = nx - k;
      if (word(xc.rec, Word::First) < 1) {  // an XFA structure without its parameters
        k7vflt_(ifault, 315);
        return;
      }
      if (k7vxxf_(ssp, links, links2, LX, neqd, LSSP, neq, f, gamma + word(xc.rec, Word::First) - 1,
                  mode, k, dimA, dimB, ntraits, ifault, NCAP, output) != 0)
        return;
    }

    TermAdder term(add, f, nlt, rowcol, work, src, ifault, debug);
    auto in_1_to_5 = [](int32_t cls) { return cls >= 1 && cls <= 5; };
    const bool general_only = d > 1 && (in_1_to_5(c1.cls()) || in_1_to_5(cd.cls()));
    bool done = false, ok = true;
    if (!general_only && d <= 2) {
      KnownInverse K;
      if (d == 1 && K.read(c1, src)) {
        ok = term.known_alone(K);
        done = true;
      } else if (d == 2 && K.read(cd, src)) {
        ok = term.known_last(c1, K);
        done = true;
      } else if (d == 2 && c1.order() > cd.order() && K.read(c1, src)) {
        ok = term.known_first(K, cd);
        done = true;
      } else if (d == 2 && c1.cls() == 0 && c1.order() > cd.order()) {
        ok = term.identity_first(c1, cd, done);
      }
    }
    if (ok && !done) ok = term.general(rec, d, sm);
    if (!ok) return;
  }
}

void k7vxxp_(const int32_t* eqtable, const int32_t& neqd, const double* rows, double* base,
             int32_t* first, const int32_t& from, const int32_t& to) {
  eqstore::Links l{const_cast<int32_t*>(eqtable)};
  for (int32_t e = std::max(neqd + 1, from); e <= to; ++e) {
    const int64_t h = e - neqd;
    if (l.next(h) == -1) continue;  // an empty row
    // Copy the chain (at most e + 1 nodes: the header and columns up to e).
    int64_t m = 0;
    for (int64_t node = h; node > 0 && m <= e; node = l.next(node)) {
      first[m] = l.col(node);
      base[m] = rows[node - 1];
      ++m;
    }
    unit_write(28, "%d", e);
    for (int64_t q = 0; q < m; ++q) unit_write(28, " %d %.10g", first[q], base[q]);
    unit_write(28, "\n");
  }
}

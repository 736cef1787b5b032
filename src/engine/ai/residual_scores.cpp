// Scores of the residual-structure parameters: W'QW accumulated onto the
// stored pattern of the inverse of the absorbed equations and contracted
// with it, Q = R^-1 dR R^-1 of each parameter; I x T sections and sections
// with missing-trait patterns reduce the inverse to trait-order matrices.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ai/ai.h"
#include "equations/equations.h"
#include "services/services.h"
#include "structures/structures.h"

namespace {

constexpr char kNoSpace[] = "Rscore: Tamzel prefers  I x US R structures for MultiVariate data";
constexpr char kTraitClass[] =
    "Rscore: only unstructured or diagonal trait structures of multivariate residuals are scored";
constexpr char kTraitTooLarge[] = "Rscore: trait structure too large for the work vector";

}  // namespace

void k7vscc_(double* acc, const int32_t* cells, const int64_t& low, int64_t& pos,
             const int32_t& col, const double& val) {
  int64_t p = pos;
  while (cells[2 * (p - 1)] < col) {
    --p;
    if (p <= low) {
      pos = p;
      return;
    }
  }
  pos = p;
  if (cells[2 * (p - 1)] == col) acc[p - low - 1] += val;
}

namespace {

// The unit-by-unit reduction of the stored inverse G shared by the
// identity-by-structure and multivariate ways: for the current record r of
// a unit, the unit's ascending list of equations (equations marked as
// taking no part left out) and v = G (scale x_r) over that list.
struct UnitReduction {
  const ScoreContext& c;
  const double* yxz;
  const int32_t* kyxz;
  const int32_t* keyd;
  double* valwork;
  double* v;
  std::vector<int32_t> list;

  // Calls fn(e, x) for the equation elements of record rec (numbered over
  // all sections).
  template <class F>
  bool equations_of(int32_t rec, F&& fn) const {
    bool any = false;
    int64_t i = keyd[rec - 1] + 1;
    while (kyxz[i] > 1) {
      const int32_t e = kyxz[i];
      any = true;
      fn(e, yxz[i]);
      if (kyxz[i + 1] <= e) break;
      ++i;
    }
    return any;
  }
  double response(int32_t rec) const { return yxz[keyd[rec - 1]]; }
  // v of the previous record is cleared before the list changes, so no
  // value passes to the next record or unit.
  void next_record(bool first_of_unit) {
    for (size_t q = 0; q < list.size(); ++q) {
      valwork[q] = 0.0;
      v[list[q] - 1] = 0.0;
    }
    if (first_of_unit) list.clear();
  }
  // Merges rec's equations into the list and forms v = G (scale x_rec).
  // False when rec has no equation or a lookup failed (fault set).
  bool product(int32_t rec, double scale, int32_t& fault) {
    const bool any = equations_of(rec, [&](int32_t e, double) {
      if (c.eqtable[2 * (e - 1)] < 0) return;
      auto it = std::lower_bound(list.begin(), list.end(), e);
      if (it == list.end() || *it != e) list.insert(it, e);
    });
    if (!any) return false;
    for (size_t q = 0; q < list.size(); ++q) valwork[q] = 0.0;
    equations_of(rec, [&](int32_t e, double x) {
      auto it = std::lower_bound(list.begin(), list.end(), e);
      if (it != list.end() && *it == e) valwork[it - list.begin()] = x * scale;
    });
    for (size_t i = 0; i < list.size(); ++i)
      for (size_t j = 0; j <= i; ++j) {
        const double g = wv_inverse_element(c, list[i], list[j], fault);
        if (fault != 0) return false;
        if (g == 0.0) continue;
        v[list[j] - 1] += valwork[i] * g;
        if (j != i) v[list[i] - 1] += g * valwork[j];
      }
    return true;
  }
  // x_rec' v.
  double dot(int32_t rec) const {
    double sum = 0.0;
    equations_of(rec, [&](int32_t e, double x) { sum += x * v[e - 1]; });
    return sum;
  }
  void finish() {
    for (int32_t q : list) v[q - 1] = 0.0;
    list.clear();
  }
};

// The packed block of rows and columns 1..t/2 of the packed matrix P of
// order t moved to rows and columns t/2+1..t; the rest cleared.
void first_half_to_second(double* P, int64_t t) {
  const int64_t h = t / 2;
  std::vector<double> first(static_cast<std::size_t>(h * (h + 1) / 2));
  for (int64_t i = 1; i <= h; ++i)
    for (int64_t j = 1; j <= i; ++j) first[i * (i - 1) / 2 + j - 1] = P[i * (i - 1) / 2 + j - 1];
  std::fill(P, P + t * (t + 1) / 2, 0.0);
  for (int64_t i = 1; i <= h; ++i)
    for (int64_t j = 1; j <= i; ++j)
      P[(h + i) * (h + i - 1) / 2 + h + j - 1] = first[i * (i - 1) / 2 + j - 1];
}

// A section I x T whose identity is of higher order than T: the stored
// inverse is reduced unit by unit to one packed matrix S of the order of T.
int32_t identity_by_structure(ScoreContext& c, const double* yxz, const int32_t* kyxz,
                              const int32_t* keyd, int32_t r0, int32_t ns, int32_t k, double s2,
                              int32_t pw, double* valwork, const int64_t& wpos, int32_t slot9,
                              int32_t& ifault) {
  auto S_ = [&](Word w, int32_t st) { return word(c.struc, c.lstruc, st, w); };
  const int32_t t = S_(Word::Order, k + 1);
  const int64_t nt = int64_t(t) * (t + 1) / 2;
  // The reduction gives up on a trait structure it cannot hold: a fault, so
  // that the missing scores do not pass for a success.
  if (nt > c.lenwk || nt > c.acc_room) {
    k7verror_(kTraitTooLarge, 3, static_cast<int>(std::strlen(kTraitTooLarge)));
    return k7vflt_(ifault, 9);
  }
  double* Sm = c.acc;
  std::fill(Sm, Sm + nt, 0.0);
  std::fill(c.prodvec, c.prodvec + c.neq, 0.0);
  const double* wts = wpos > 0 ? c.sx + wpos - 1 : nullptr;  // wts[r] = sqrt weight of r
  // Units with records of weight 0 keep the inverse A of their kept records'
  // own block: their reduction Mz enters as S A Mz A S, which gives
  // S^-1 (.) S^-1 = A Mz A and tr((.) S^-1) = tr(Mz A), and their trace
  // terms are those of A (below).
  const removed_records::Section* out = removed_records::section_at(r0 + 1);
  if (out != nullptr && out->t != t) return k7vflt_(ifault, 2111);  // not the units of the section
  std::vector<double> Mz, Asum, Y;
  int64_t zunits = 0;
  if (out != nullptr) {
    Mz.assign(static_cast<std::size_t>(t) * t, 0.0);
    Asum.assign(static_cast<std::size_t>(nt), 0.0);
  }
  UnitReduction u{c, yxz, kyxz, keyd, valwork, c.prodvec, {}};
  for (int32_t r = 1; r <= ns; ++r) {
    const int32_t a = (r - 1) % t + 1, first = r - a + 1;
    const int32_t pat = out != nullptr ? out->unit_pattern[static_cast<std::size_t>((r - 1) / t)] : 0;
    u.next_record(a == 1);
    int32_t fault = 0;
    if (u.product(r0 + r, wts ? wts[r0 + r] : 1.0, fault)) {
      for (int32_t rb = first; rb <= r; ++rb) {
        const int32_t b = rb - first + 1;
        const double v = u.dot(r0 + rb) * (wts ? wts[r0 + rb] : 1.0);
        if (pat == 0) {
          Sm[int64_t(a) * (a - 1) / 2 + b - 1] += v;
        } else {
          Mz[(a - 1) + int64_t(b - 1) * t] += v;
          if (a != b) Mz[(b - 1) + int64_t(a - 1) * t] += v;
        }
      }
    } else if (fault != 0) {
      return k7vflt_(ifault, fault);
    }
    if (pat != 0 && a == t) {
      const std::vector<double>* Ap = nullptr;
      if (removed_records::kept_inverse(*out, pat, Ap, ifault) != 0) return 1;
      const std::vector<double>& A = *Ap;
      removed_records::kept_sandwich(*out, pat, Mz, Y);  // S (A Mz A) S
      for (int64_t i = 1; i <= t; ++i)
        for (int64_t j = 1; j <= i; ++j) {
          Sm[i * (i - 1) / 2 + j - 1] += Y[(i - 1) + (j - 1) * t];
          Asum[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)] += A[(i - 1) + (j - 1) * t];
        }
      std::fill(Mz.begin(), Mz.end(), 0.0);
      ++zunits;
    }
  }
  u.finish();
  std::fill(c.prodvec, c.prodvec + nt, 0.0);
  double TS = 0.0;
  const int64_t* inv = c.strucm + 6 * int64_t(k) + 3;
  if (k7vscm_(Sm, c.gwork, c.rowcol, c.gwork + t, t, c.sx, inv, c.struc + k * c.lstruc, TS,
              c.prodvec, c.nainv, c.lcainv, c.ainv, c.llainv, c.rowscr, ifault) != 0)
    return 1;
  const int32_t neff = ns + (slot9 >= 1 ? slot9 : 0);
  const int64_t removed = out != nullptr ? out->removed : 0;
  if (pw > 0) c.score[pw - 1] += ((TS / s2 - static_cast<double>(neff - removed)) * 0.5) / s2;
  const int32_t q = S_(Word::First, k + 1);
  if (q == 0) return 0;
  // A known matrix T = theta K, whose rows only K^-1 serves: with
  // dT = T / theta, tr(T^-1 S T^-1 dT) = tr(S T^-1) / theta, and the trace
  // term is that of the records kept, tr(A dT) = (records kept) / theta.
  if (S_(Word::Class, k + 1) < 0) {
    const int32_t col = c.wvmap[2 * (q - 1)];
    if (col > 0) {
      const double theta = c.gamma[q - 1];
      c.score[col - 1] += 0.5 * (TS / s2 - static_cast<double>(neff - removed)) / theta;
    }
    return 0;
  }
  // A half-order T = [[H, I], [I, 0]] has dT = [[dH, 0], [0, 0]]: its
  // parameters contract the first half of T^-1 S T^-1 (S's second half).
  // The score elements read the second half of a half-order structure's
  // matrix, where a random term's reduction leaves it: move it there.
  const bool half = S_(Word::Half, k + 1) == kHalfOrder;
  if (half) first_half_to_second(c.prodvec, t);
  for (int64_t i = 1; i <= t; ++i) c.prodvec[i * (i + 1) / 2 - 1] *= 0.5;
  const int32_t cls = S_(Word::Class, k + 1), mult = static_cast<int32_t>(neff / t - zunits), n = t,
                st = k + 1, mode = 1;
  int32_t col = c.wvmap[2 * (q - 1)], p = q;
  if (k7vsce_(cls, mult, n, c.wvmap, c.score, st, st, s2, k, c.lbri, c.strucm, mode, c.struc,
              c.lstruc, c.nstruc, c.sx, c.ptrace, col, p, c.rowval, c.prodvec, c.rowcol,
              c.nainv, c.lcainv, c.ainv, c.llainv, c.rowscr, c.debug, ifault, c.unit) != 0)
    return 1;
  if (zunits == 0) return 0;
  // The trace terms of the units with left-out records, -tr(A dS)/2 for each
  // parameter: the same contraction with the sum of their A and no units
  // counted gives tr(dS A)/2 at each parameter's column.
  if (half) first_half_to_second(Asum.data(), t);
  for (int64_t i = 1; i <= t; ++i) Asum[static_cast<std::size_t>(i * (i + 1) / 2 - 1)] *= 0.5;
  int32_t col2 = c.wvmap[2 * (q - 1)], p2 = q;
  if (col2 <= 0) return 0;
  std::vector<double> half_traces(static_cast<std::size_t>(col2) + nt + S_(Word::Params, st) + 2,
                                  0.0);
  const int32_t none = 0;
  const double one = 1.0;
  if (k7vsce_(cls, none, n, c.wvmap, half_traces.data(), st, st, one, k, c.lbri, c.strucm, mode,
              c.struc, c.lstruc, c.nstruc, c.sx, c.ptrace, col2, p2, c.rowval, Asum.data(),
              c.rowcol, c.nainv, c.lcainv, c.ainv, c.llainv, c.rowscr, 0, ifault, c.unit) != 0)
    return 1;
  for (std::size_t i = 0; i < half_traces.size(); ++i)
    if (half_traces[i] != 0.0) c.score[i] -= half_traces[i];
  return 0;
}

// Sections whose units of ntrt records have missing-trait patterns: the
// stored inverse is reduced to one packed matrix S_P per pattern, with the
// residual scale (and known diagonal or weights) folded in; the pattern's
// own inverse G_P then gives T = sum tr(S_P G_P) for the scale and
// sum G_P S_P G_P for the trait structure's parameters.
int32_t multivariate(ScoreContext& c, const double* yxz, const int32_t* kyxz,
                     const int32_t* keyd, int32_t nsect, const int32_t* nrsect, int32_t nspat,
                     double dpmv,
                     double* valwork, const int64_t& wpos, int32_t necode, int32_t t,
                     const int64_t* patterns, const int32_t* patno, double wsum, double optv9,
                     int32_t& ifault) {
  auto S_ = [&](Word w, int32_t st) { return word(c.struc, c.lstruc, st, w); };
  const int64_t nt = int64_t(t) * (t + 1) / 2;
  if (t < 1 || nt > c.lenwk || nt * necode > c.acc_room) {
    k7verror_(kTraitTooLarge, 3, static_cast<int>(std::strlen(kTraitTooLarge)));
    return k7vflt_(ifault, 9);
  }
  double* blocks = c.acc;
  std::fill(blocks, blocks + nt * necode, 0.0);
  std::fill(c.prodvec, c.prodvec + c.neq, 0.0);
  const double* wts = wpos > 0 ? c.sx + wpos - 1 : nullptr;  // wts[r] = sqrt weight of r
  UnitReduction u{c, yxz, kyxz, keyd, valwork, c.prodvec, {}};
  // Per section: the records with a response, in all and by place (the
  // scale's and a diagonal trait structure's trace terms count them).
  std::vector<int64_t> observed(static_cast<size_t>(nsect) + 1, 0);
  std::vector<int64_t> seen((static_cast<size_t>(nsect) + 1) * (t + 1), 0);
  int32_t r0 = 0;
  for (int32_t s = 1; s <= nsect; r0 += section_word(nrsect, s, SectionWord::Rows), ++s) {
    const int32_t ns = section_word(nrsect, s, SectionWord::Rows),
                  k = section_word(nrsect, s, SectionWord::FirstStruc);
    const double s2 = c.gamma[section_word(nrsect, s, SectionWord::ScaleParam) - 1];
    // The section's own factor: its scale, its known diagonal (one value
    // per unit of the section) or the divisor of a first structure whose
    // parameter is at position 1.
    double f = s2 != 1.0 ? 1.0 / s2 : 1.0;
    bool scaled = s2 != 1.0 || wts != nullptr;
    int64_t koffset = -1;
    if (S_(Word::Class, k) < 0) {
      scaled = true;
      if (known_word(c.lcainv, -S_(Word::Class, k), KnownWord::Type) == Storage::Diagonal)
        koffset = known_word(c.lcainv, -S_(Word::Class, k), KnownWord::Start) - 1;
    }
    // The identity's own parameter divides R^-1 as in the forming (a known
    // matrix: the parameter at position 1).
    if (S_(Word::Class, k) == Class::Identity ? S_(Word::Params, k) == 1 && S_(Word::First, k) >= 1
                                              : S_(Word::First, k) == 1) {
      f /= c.gamma[S_(Word::First, k) - 1];
      scaled = true;
    }
    for (int32_t r = r0 + 1; r <= r0 + ns; ++r) {
      const int32_t unit = (r - 1) / t + 1, a = r - (unit - 1) * t, first = r - a + 1;
      u.next_record(a == 1);
      if (u.response(r) == dpmv) continue;
      ++observed[s];
      ++seen[static_cast<size_t>(s) * (t + 1) + a];
      const int32_t P = patno[unit - 1];
      if (P < 1 || P > necode) continue;  // a unit without observed traits
      // Record weights: R = W^-1/2 C W^-1/2 puts the root weights of both
      // records, sqrt(w_r w_rb), on the element of records r and rb (the
      // traits of a unit may have weights of their own).
      double scale = 1.0;
      const bool rooted = scaled && koffset < 0 && wts != nullptr;
      if (scaled) {
        if (koffset >= 0) scale = f * c.ainv[koffset + unit - r0 / t - 1];
        else if (wts) scale = f * wts[r];
        else scale = f;
      }
      int32_t fault = 0;
      if (!u.product(r, scale, fault)) {
        if (fault != 0) return k7vflt_(ifault, fault);
        continue;
      }
      double* SP = blocks + (P - 1) * nt;
      for (int32_t rb = first; rb <= r; ++rb) {
        if (u.response(rb) == dpmv) continue;
        SP[int64_t(a) * (a - 1) / 2 + (rb - first + 1) - 1] += rooted ? wts[rb] * u.dot(rb) : u.dot(rb);
      }
    }
  }
  u.finish();

  int32_t entry = 0;  // pattern entries used by earlier sections
  for (int32_t s = 1; s <= nsect; ++s) {
    const int32_t spos = section_word(nrsect, s, SectionWord::ScaleParam),
                  k = section_word(nrsect, s, SectionWord::FirstStruc);
    const double s2 = c.gamma[spos - 1];
    const int32_t pw = c.wvmap[2 * (spos - 1)];
    std::fill(c.prodvec, c.prodvec + nt, 0.0);
    double T = 0.0;
    // The entries of the section belong to its trait structure (the table's
    // links name it), wherever it stands among the section's components.
    int32_t tk = mv_trait_structure(c.struc, c.lstruc, c.nstruc, k, nspat, t);
    if (tk == 0) tk = k + 1;
    for (; entry < necode && patterns[5 * entry + 1] / 10000000 == tk; ++entry)
      if (k7vscm_(blocks + entry * nt, c.gwork, c.rowcol, c.gwork + t, t, c.sx,
                  patterns + 5 * entry + 2, c.struc + int64_t(tk - 1) * c.lstruc, T, c.prodvec,
                  c.nainv, c.lcainv, c.ainv, c.llainv, c.rowscr, ifault) != 0)
        return 1;
    for (int64_t i = 1; i <= t; ++i) c.prodvec[i * (i + 1) / 2 - 1] *= 0.5;
    // The trait structure's parameters, each at its own score column: an
    // unstructured matrix has its elements in packed order (trace terms of
    // the patterns from the structure evaluation); a diagonal one its
    // variances, with the trace term of a unit counted per observed record
    // of the trait.  Any other trait structure is a fault: its parameters
    // would otherwise keep a zero score as if converged.
    const int32_t q = tk <= c.nstruc ? S_(Word::First, tk) : 0,
                  cls = tk <= c.nstruc ? S_(Word::Class, tk) : 0;
    if (q != 0 && S_(Word::Order, tk) == t &&
        (cls == Class::Unstructured || cls == Class::Diagonal)) {
      const int64_t np = cls == Class::Unstructured ? nt : t;
      for (int64_t i = 1; i <= np; ++i) {
        const int32_t g = static_cast<int32_t>(q + i - 1);
        const int32_t w = c.wvmap[2 * (g - 1)];
        if (w <= 0) continue;
        const double P =
            cls == Class::Unstructured ? c.prodvec[i - 1] : c.prodvec[i * (i + 1) / 2 - 1];
        const double tr = cls == Class::Unstructured
                              ? c.ptrace[g - 1]
                              : c.ptrace[g - 1] * seen[static_cast<size_t>(s) * (t + 1) + i];
        c.score[w - 1] += P - 0.5 * tr;
      }
    } else if (q != 0) {
      k7verror_(kTraitClass, 3, static_cast<int>(std::strlen(kTraitClass)));
      return k7vflt_(ifault, 9);
    }
    if (pw > 0) {
      if (wsum == 0.0)
        c.score[pw - 1] += ((T - static_cast<double>(observed[s])) * 0.5) / s2;
      else
        c.score[pw - 1] += ((T - t * optv9 - wsum) * 0.5) / s2;
    }
  }
  return 0;
}

// A parameter of a residual section: (component, index) with component 0
// the scale.
struct Par {
  int32_t comp, j;
};

// What the sections of the general way share: the design rows, the
// accumulators on the stored pattern (A for the sparse cells above `have`,
// D for the dense block), the dense vector v over equations and the
// per-record list of its equations.
struct ResidualScoreRun {
  ScoreContext& c;
  const double* yxz;
  const int32_t* kyxz;
  const int32_t* keyd;
  int32_t nspat;
  double* valwork;
  int64_t wpos;
  double* xwork;
  int32_t* icur;
  int32_t& ifault;
  int64_t have = 0, need = 0;
  double* A = nullptr;
  double* D = nullptr;
  double* v = nullptr;
  std::vector<int32_t> mark{}, list{}, Lr{};
  std::vector<char> inL{};

  int32_t S(Word w, int32_t s) const { return word(c.struc, c.lstruc, s, w); }
  int64_t rowstart(int64_t e) const { return c.cells[2 * (c.rowhead + e - 1) + 1]; }
  double cval(int64_t p) const { return c.x[c.lssp + p - 1]; }
  // v(e) += value, with e listed for the record.
  void add(int32_t e, double value) {
    v[e - 1] += value;
    if (!inL[e]) {
      inL[e] = 1;
      Lr.push_back(e);
    }
  }
};

// One residual section of the general way: its rows, first structure,
// scale and how R^-1 is formed (0 scaled identity, 1 known diagonal,
// 2 structured).
struct Section {
  int32_t r0, ns, spos, k;
  double s2;
  int32_t pw;
  int32_t mode = 2;
  double coef = 0.0;
  const double* kdiag = nullptr;
};

void section_mode(const ResidualScoreRun& run, Section& sec) {
  const ScoreContext& c = run.c;
  const int32_t k = sec.k;
  if (run.nspat == 1 && run.S(Word::Class, k) == Class::Identity) {
    sec.mode = 0;
    sec.coef = 1.0 / sec.s2;
    if (run.S(Word::First, k) != 0)
      sec.coef =
          1.0 / (sec.s2 * c.gamma[run.S(Word::First, k) - 1] * c.gamma[run.S(Word::First, k) - 1]);
  } else if (run.nspat == 1 && run.S(Word::Class, k) < 0 &&
             known_word(c.lcainv, -run.S(Word::Class, k), KnownWord::Type) == Storage::Diagonal) {
    sec.mode = 1;
    sec.coef = 1.0 / sec.s2;
    if (run.S(Word::First, k) > 0) sec.coef /= c.gamma[run.S(Word::First, k) - 1];
  }
  sec.kdiag = sec.mode == 1
                  ? c.ainv + known_word(c.lcainv, -run.S(Word::Class, k), KnownWord::Start) - 1
                  : nullptr;
}

// Marks the columns the section touches (with -s) and lists its sparse
// equations.
void mark_section_columns(ResidualScoreRun& run, const Section& sec, int32_t s) {
  const int32_t neq = run.c.neq;
  for (int32_t r = 1; r <= sec.ns; ++r) {
    int64_t i = run.keyd[sec.r0 + r - 1];
    for (;;) {
      const int32_t e = run.kyxz[i];
      if (e >= 1 && e <= neq) run.mark[e] = -s;
      if (run.kyxz[i + 1] <= e) break;
      ++i;
    }
  }
  run.list.clear();
  for (int32_t e = run.c.neqd + 1; e <= neq; ++e)
    if (run.mark[e] == -s) run.list.push_back(e);
}

// The section's parameters that are scored: the scale unless fixed, and
// each component's parameters, the first always, the others unless fixed.
std::vector<Par> section_parameters(const ResidualScoreRun& run, const Section& sec,
                                    const int32_t* rgmstr) {
  std::vector<Par> pars;
  const int32_t rs = rgmstr[sec.spos - 1];
  if (rs != 4 && rs < 6) pars.push_back({0, 0});
  for (int32_t cc = 1; cc <= run.nspat; ++cc) {
    const int32_t st = sec.k + cc - 1, q = run.S(Word::First, st);
    if (q == 0) continue;
    for (int32_t j = 0; j < run.S(Word::Params, st); ++j) {
      const int32_t code = rgmstr[q + j - 1];
      if (j >= 1 && (code == 4 || code >= 6)) continue;
      pars.push_back({cc, j});
    }
  }
  return pars;
}

// v = (Q W)' of record r for parameter par: the record's own row times its
// coefficient (modes 0 and 1), or the row of R^-1 dR R^-1 from the row
// server times the rows it names.  False after a fault of the row server.
bool record_products(ResidualScoreRun& run, const Section& sec, const Par& par, int32_t r) {
  ScoreContext& c = run.c;
  const int32_t neq = c.neq;
  const int32_t* kyxz = run.kyxz;
  const double* yxz = run.yxz;
  run.Lr.clear();
  if (sec.mode != 2) {
    const double cr = sec.mode == 1 ? sec.coef * sec.kdiag[r - 1] : sec.coef;
    int64_t i = run.keyd[sec.r0 + r - 1];
    for (;;) {
      const int32_t e = kyxz[i];
      if (e >= 1 && e <= neq) run.add(e, cr * yxz[i]);
      if (kyxz[i + 1] <= e) break;
      ++i;
    }
    return true;
  }
  int32_t count = 0;
  const int32_t dparam = par.j;
  const int32_t k = sec.k, nspat = run.nspat;
  const int32_t* srow = c.struc + (k - 1) * c.lstruc;
  // The areas the iteration sized for a row of the section
  // (residual_row_length) and for the rows of its components.
  const int64_t span = residual_row_length(srow, c.lstruc, nspat);
  if (k7vxxr_(r, nspat, srow, c.lstruc, WorkSpan<double>(run.valwork, span, "residual row"),
              WorkSpan<int32_t>(c.rowcol, span, "residual row columns"), count, 0,
              WorkSpan<double>(run.xwork, residual_row_work_length(srow, c.lstruc, nspat),
                               "component rows of the residual"),
              const_cast<double*>(c.sx), sec.s2,
              par.comp, dparam, c.strucm + 6 * int64_t(k - 1), c.lbri, run.wpos, sec.r0,
              c.lcainv, c.ainv, c.llainv, run.icur, run.ifault) != 0)
    return false;
  for (int32_t q = 0; q < count; ++q) {
    const int32_t r2 = c.rowcol[q];
    const double qv = run.valwork[r2 - 1];
    int64_t i = run.keyd[sec.r0 + r2 - 1] + 1;
    while (kyxz[i] > 1) {
      const int32_t e = kyxz[i];
      run.add(e, qv * yxz[i]);
      if (kyxz[i + 1] <= e) break;
      ++i;
    }
  }
  return true;
}

// Adds x_j v(c) of record r into the stored pattern of each of its
// equations j (dense block into D, sparse rows into A), then clears v.
void add_record_pattern(ResidualScoreRun& run, const Section& sec, int32_t r) {
  const int32_t neqd = run.c.neqd;
  std::vector<int32_t>& Lr = run.Lr;
  std::sort(Lr.begin(), Lr.end());
  int64_t i = run.keyd[sec.r0 + r - 1] + 1;
  while (run.kyxz[i] > 1) {
    const int32_t cj = run.kyxz[i];
    const double xj = run.yxz[i];
    if (cj <= neqd) {
      for (int32_t cc : Lr) {
        if (cc > cj) break;
        run.D[int64_t(cj) * (cj - 1) / 2 + cc - 1] += run.v[cc - 1] * xj;
      }
    } else {
      int64_t pos = run.rowstart(cj);
      const int64_t low = run.rowstart(cj - 1);
      for (int32_t cc : Lr) {
        if (cc > cj || pos <= low) break;
        const double val = xj * run.v[cc - 1];
        k7vscc_(run.A - 0, run.c.cells, run.have, pos, cc, val);
      }
    }
    if (run.kyxz[i + 1] <= cj) break;
    ++i;
  }
  for (int32_t cc : Lr) {
    run.v[cc - 1] = 0.0;
    run.inL[cc] = 0;
  }
}

// T = tr(C W'QW) over the stored pattern, half weight on the diagonal;
// the sparse accumulators are cleared as they are read.
double contract_with_inverse(ResidualScoreRun& run) {
  const ScoreContext& c = run.c;
  const int64_t lssp = c.lssp, have = run.have;
  double* A = run.A;
  double T = 0.0;
  for (int64_t i = 3; i <= lssp; ++i) T += c.x[i - 1] * run.D[i - 1];
  for (int64_t e = 2; e <= c.neqd; ++e) {
    const int64_t ii = e * (e + 1) / 2;
    T -= 0.5 * c.x[ii - 1] * run.D[ii - 1];
  }
  for (int32_t e : run.list) {
    const int64_t p0 = run.rowstart(e - 1) + 1, p1 = run.rowstart(e);
    T += 0.5 * A[p0 - have - 1] * run.cval(p0);
    A[p0 - have - 1] = 0.0;
    for (int64_t p = p0 + 1; p <= p1; ++p) {
      T += A[p - have - 1] * run.cval(p);
      A[p - have - 1] = 0.0;
    }
  }
  return T;
}

// The score of one parameter from its trace term T.
bool add_parameter_score(ResidualScoreRun& run, const Section& sec, const Par& par, double T,
                         int32_t slot9) {
  ScoreContext& c = run.c;
  const int32_t k = sec.k;
  // Records of weight 0 that the section leaves out.
  const removed_records::Section* out = removed_records::section_at(sec.r0 + 1);
  int64_t removed = out != nullptr ? out->removed : 0;
  // A known diagonal (the record weights) leaves its records of weight 0
  // out on its own: they count for no trace.
  if (sec.mode == 1)
    for (int32_t r = 0; r < sec.ns; ++r)
      if (sec.kdiag[r] == 0.0) ++removed;
  if (par.comp == 0) {
    if (sec.mode == 0 && run.S(Word::First, k) > 0) T *= c.gamma[run.S(Word::First, k) - 1];
    if (sec.pw > 0) c.score[sec.pw - 1] += (T - 0.5 * static_cast<double>(sec.ns - removed)) / sec.s2;
    return true;
  }
  const int32_t st = k + par.comp - 1, g = run.S(Word::First, st) + par.j;
  const int32_t w = c.wvmap[2 * (g - 1)];
  if (w <= 0) return true;
  const double tg = c.ptrace[c.wvmap[2 * (w - 1) + 1] - 1];
  if (sec.mode == 1) {
    c.score[w - 1] += T / c.gamma[run.S(Word::First, st) - 1] - 0.5 * tg * (sec.ns - removed + slot9);
    return true;
  }
  // The trace term of a known matrix is its trace per unit, 1/theta (its
  // structure evaluation gives no order to share it out over): the
  // section's records times it, tr(R^-1 dR) = n/theta over the section.
  if (run.S(Word::Class, st) < 0)
    c.score[w - 1] += T - 0.5 * (sec.ns + slot9) * tg;
  else
    c.score[w - 1] += T - 0.5 * (sec.ns + slot9) * tg / run.S(Word::Order, st);
  // Units with left-out records: their trace term is that of the kept
  // records' own inverse.
  if (out != nullptr) {
    const removed_records::RowSource rs{c.struc + (k - 1) * c.lstruc, c.lstruc, run.nspat,
                                        const_cast<double*>(c.sx), c.strucm + 6 * int64_t(k - 1),
                                        c.lbri, c.lcainv, c.ainv, c.llainv, out->cursors};
    const removed_records::Derivative* d = nullptr;
    if (removed_records::derivative(*out, rs, par.comp, par.j, d, run.ifault) != 0) return false;
    c.score[w - 1] -= 0.5 * d->trace;
  }
  return true;
}

// The scores of one section's parameters.  False after a fault.
bool section_scores(ResidualScoreRun& run, Section& sec, int32_t s, const int32_t* rgmstr,
                    int32_t slot9) {
  section_mode(run, sec);
  std::fill(run.A, run.A + run.need, 0.0);
  mark_section_columns(run, sec, s);
  for (const Par& par : section_parameters(run, sec, rgmstr)) {
    std::fill(run.D, run.D + run.c.lssp, 0.0);
    std::fill(run.v, run.v + run.c.neq, 0.0);
    for (int32_t r = 1; r <= sec.ns; ++r) {
      if (!record_products(run, sec, par, r)) return false;
      add_record_pattern(run, sec, r);
    }
    if (!add_parameter_score(run, sec, par, contract_with_inverse(run), slot9)) return false;
  }
  return true;
}

}  // namespace

// Scores of the residual-structure parameters, section by section:
// multivariate sections with missing-trait patterns and I x T sections by
// their reductions, the others by W'QW contracted with the stored inverse.
// Reads: the design rows, the stored inverse and its pattern, the
// structures, rgmstr (fixed parameters are not scored), the record weights.
// Writes: the scores of the residual parameters, and the context's
// accumulators and work vectors.
// Faults: 9 (no room for the accumulators, or a trait structure that
// cannot be reduced), and those of the row server and the inverse lookup.
void k7vscr_(ScoreContext& c, const double* yxz, const int32_t* kyxz, const int32_t* keyd,
             const int32_t& nsect, const int32_t* nrsect, const int32_t& nspat,
             const int32_t* rgmstr, const double& dpmv, double* valwork,
             const int64_t& wpos, const int32_t& slot9, double* xwork, int32_t* icur,
             const int32_t& necode, const int32_t& ntrt, const int64_t* patterns,
             const int32_t* patno, const double& wsum, const double& optv9, int32_t& ifault) {
  if (necode > 0) {
    multivariate(c, yxz, kyxz, keyd, nsect, nrsect, nspat, dpmv, valwork, wpos, necode, ntrt, patterns,
                 patno, wsum, optv9, ifault);
    return;
  }
  const int32_t neq = c.neq, neqd = c.neqd;
  const int64_t lssp = c.lssp;
  ResidualScoreRun run{c, yxz, kyxz, keyd, nspat, valwork, wpos, xwork, icur, ifault};
  // Without sparse rows every cell of the store is free (the context's
  // accumulator room).
  run.have = neq > neqd ? run.rowstart(neqd) : c.acc_room;
  run.need = neq > neqd ? run.rowstart(neq) - run.have : 0;
  run.A = c.acc;        // A(k) for stored cell have + k
  run.D = c.x + lssp;   // dense accumulator, cell values 1..LSSP
  run.v = c.prodvec;    // dense vector over equations
  run.mark.assign(static_cast<size_t>(neq) + 1, 0);
  run.inL.assign(static_cast<size_t>(neq) + 1, 0);
  int32_t r0 = 0;
  for (int32_t s = 1; s <= nsect; r0 += section_word(nrsect, s, SectionWord::Rows), ++s) {
    const int32_t ns = section_word(nrsect, s, SectionWord::Rows),
                  spos = section_word(nrsect, s, SectionWord::ScaleParam);
    const int32_t k = section_word(nrsect, s, SectionWord::FirstStruc);
    const double s2 = c.gamma[spos - 1];
    const int32_t pw = c.wvmap[2 * (spos - 1)];
    if (nspat == 2 && run.S(Word::Class, k) == Class::Identity && run.S(Word::Params, k) == 0 &&
        run.S(Word::Order, k) > run.S(Word::Order, k + 1)) {
      if (identity_by_structure(c, yxz, kyxz, keyd, r0, ns, k, s2, pw, valwork, wpos, slot9,
                                ifault) != 0)
        return;
      continue;
    }
    if (run.need > run.have || lssp > run.have) {
      if (c.debug)
        unit_write(c.unit, " Out of space forming R scores: need%12lld have%12lld\n",
                   static_cast<long long>(std::max<int64_t>(run.need, lssp)),
                   static_cast<long long>(run.have));
      k7verror_(kNoSpace, 2, static_cast<int>(std::strlen(kNoSpace)));
      k7vflt_(ifault, 9);
      return;
    }
    Section sec{r0, ns, spos, k, s2, pw};
    if (!section_scores(run, sec, s, rgmstr, slot9)) return;
  }
}

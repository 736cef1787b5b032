// Extended factor-analytic terms in the equations: every equation of the term
// gets a row, and a trait whose specific variance is exactly 0 is carried by
// its factors.  Its effect is then u_i = sum_f lambda_if f_f at every level,
// so the equations are rewritten as T'CT, T mapping the kept equations onto
// all of them, and the trait equation is closed (header column 0), which
// makes the absorption drop it.
#include <algorithm>
#include <vector>

#include "equations/equations.h"
#include "equations/store.h"
#include "services/services.h"

namespace {

constexpr int32_t kMaxFactors = 100;

// One element (row, column, value) of the lower triangle, row >= column.
struct Element {
  int32_t row, col;
  double v;
};

class Substitution {
 public:
  Substitution(double* ssp, int32_t* links, int64_t& LX, int32_t neqd, int64_t LSSP,
               int32_t neq, int64_t NCAP, int32_t first, const double* psi, int32_t mode,
               int32_t k, int32_t dimB, int32_t p, int32_t L, int32_t& ifault)
      : values_(ssp + LSSP), l_{links}, LX_(LX), neqd_(neqd), neq_(neq), NCAP_(NCAP),
        first_(first), psi_(psi), mode_(mode), k_(k), dimB_(dimB), p_(p), L_(L),
        ifault_(ifault) {}

  // Equation of XFA index x (traits 1..p, then factors) at level j.
  int32_t eq(int32_t x, int32_t j) const {
    return mode_ == 1 ? first_ + (x - 1) * dimB_ + j : first_ + (j - 1) * dimB_ + x;
  }
  double loading(int32_t trait, int32_t f) const { return psi_[p_ + (f - 1) * p_ + trait - 1]; }

  // Every sparse equation of the term gets a row (its diagonal, 0.0).
  bool give_rows() {
    for (int32_t x = 1; x <= p_ + k_; ++x)
      for (int32_t j = 1; j <= L_; ++j) {
        const int32_t e = eq(x, j);
        if (e <= neqd_) continue;
        const int64_t h = e - neqd_;
        if (l_.next(h) != -1) continue;
        if (!room(1)) return false;
        k7vlld_(values_, l_.p, LX_, h, e, 0.0);
      }
    return true;
  }

  // Substitutes every zero-psi trait; false after a fault.
  bool run() {
    if (!mark_closed()) return false;
    if (closed_.empty()) return true;
    std::vector<Element> found;
    if (!gather(found)) return false;
    std::vector<Element> adds;
    for (const Element& a : found) spread(a, adds);
    found.clear();
    found.shrink_to_fit();
    if (!apply(adds)) return false;
    for (const auto& c : closed_) l_.col(c.first - neqd_) = 0;
    return true;
  }

 private:
  // (trait, level) of every equation closed here, by equation.
  bool mark_closed() {
    for (int32_t i = 1; i <= p_; ++i) {
      if (psi_[i - 1] != 0.0) continue;
      for (int32_t j = 1; j <= L_; ++j) {
        const int32_t e = eq(i, j);
        if (e <= neqd_) return k7vflt_(ifault_, 315), false;  // no header to close
        if (dropped(e)) continue;  // already carried by an earlier term
        closed_.push_back({e, {i, j}});
      }
    }
    std::sort(closed_.begin(), closed_.end());
    return true;
  }
  const std::pair<int32_t, int32_t>* closed(int32_t e) const {
    auto it = std::lower_bound(closed_.begin(), closed_.end(),
                               std::make_pair(e, std::make_pair(0, 0)));
    return it != closed_.end() && it->first == e ? &it->second : nullptr;
  }
  bool dropped(int32_t c) const { return c > neqd_ && l_.col(c - neqd_) == 0; }

  // Every stored element in a row or a column of a closed equation.  Rows
  // below the first closed equation cannot hold such a column.
  bool gather(std::vector<Element>& found) const {
    for (int32_t e = closed_.front().first; e <= neq_; ++e) {
      const int64_t h = e - neqd_;
      if (l_.col(h) == 0 || l_.next(h) == -1) continue;
      const bool row_closed = closed(e) != nullptr;
      int64_t steps = 0;
      for (int64_t node = h; node > 0; node = l_.next(node)) {
        const int32_t c = l_.col(node);
        if (++steps > int64_t(e) + 1 || c < 1 || c > e) return k7vflt_(ifault_, 333), false;
        if (c != e && dropped(c)) continue;
        if (row_closed || closed(c) != nullptr) found.push_back({e, c, values_[node - 1]});
      }
    }
    return true;
  }

  // Lower-triangle element (a, b) of the rewritten equations += v.
  static void put(std::vector<Element>& adds, int32_t a, int32_t b, double v) {
    if (v == 0.0) return;
    if (a == b) v *= 2.0;  // both halves of a c' + c a' meet on the diagonal
    adds.push_back({std::max(a, b), std::min(a, b), v});
  }

  // The share of one stored element in T'CT - C (kept rows and columns):
  // a_x c_x' + c_x a_x' over the closed equations x, and a_x C(x, y) a_y'.
  void spread(const Element& a, std::vector<Element>& adds) const {
    const auto* rx = closed(a.row);
    const auto* ry = closed(a.col);
    if (rx && a.row == a.col) {
      for (int32_t g = 1; g <= k_; ++g)
        for (int32_t h = 1; h <= g; ++h) {
          const double v = loading(rx->first, g) * loading(rx->first, h) * a.v;
          if (v != 0.0) adds.push_back({eq(p_ + g, rx->second), eq(p_ + h, rx->second), v});
        }
      return;
    }
    if (rx && ry) {
      for (int32_t g = 1; g <= k_; ++g)
        for (int32_t h = 1; h <= k_; ++h)
          put(adds, eq(p_ + g, rx->second), eq(p_ + h, ry->second),
              loading(rx->first, g) * loading(ry->first, h) * a.v);
      return;
    }
    const auto* x = rx ? rx : ry;
    const int32_t other = rx ? a.col : a.row;
    for (int32_t g = 1; g <= k_; ++g)
      put(adds, eq(p_ + g, x->second), other, loading(x->first, g) * a.v);
  }

  // Adds the elements row by row in ascending column order.
  bool apply(std::vector<Element>& adds) {
    std::sort(adds.begin(), adds.end(), [](const Element& a, const Element& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    // One addition per element: the cursor passes an element once stored.
    std::size_t m = 0;
    for (std::size_t q = 0; q < adds.size(); ++q) {
      if (m > 0 && adds[m - 1].row == adds[q].row && adds[m - 1].col == adds[q].col)
        adds[m - 1].v += adds[q].v;
      else
        adds[m++] = adds[q];
    }
    adds.resize(m);
    for (std::size_t q = 0; q < adds.size();) {
      const int32_t e = adds[q].row;
      const int64_t h = e - neqd_;
      int64_t cursor = h;
      for (; q < adds.size() && adds[q].row == e; ++q) {
        if (!room(1)) return false;
        if (k7vlli_(values_, l_.p, LX_, cursor, adds[q].col, adds[q].v) != 0)
          return k7vflt_(ifault_, 333), false;
        if (cursor <= 0) cursor = h;
      }
    }
    return true;
  }

  // Room for m more nodes while the top neq pairs stay free.
  bool room(int64_t m) {
    if (LX_ + m + neq_ <= NCAP_) return true;
    k7vflt_(ifault_, 6);
    return false;
  }

  double* values_;
  eqstore::Links l_;
  int64_t& LX_;
  int32_t neqd_, neq_;
  int64_t NCAP_;
  int32_t first_;
  const double* psi_;
  int32_t mode_, k_, dimB_, p_, L_;
  int32_t& ifault_;
  std::vector<std::pair<int32_t, std::pair<int32_t, int32_t>>> closed_;
};

}  // namespace

int32_t k7vxxf_(double* ssp, int32_t* links, int32_t* /*links2*/, int64_t& LX,
                const int32_t& neqd, const int64_t& LSSP, const int32_t& neq,
                const int32_t& first, const double* psi, const int32_t& mode,
                const int32_t& nfactors, const int32_t& dimA, const int32_t& dimB,
                const int32_t& ntraits, int32_t& ifault, const int64_t& NCAP,
                int32_t& zeropsi) {
  const int32_t n = ntraits + nfactors;
  const int32_t L = mode == 1 ? dimB : dimA;
  if ((mode != 1 && mode != 2) || ntraits < 1 || nfactors < 0 || L < 1 ||
      (mode == 1 ? dimA : dimB) != n || int64_t(first) + int64_t(n) * L > neq)
    return k7vflt_(ifault, 315);
  Substitution sub(ssp, links, LX, neqd, LSSP, neq, NCAP, first, psi, mode, nfactors, dimB,
                   ntraits, L, ifault);
  if (!sub.give_rows()) return 1;
  if (std::none_of(psi, psi + ntraits, [](double v) { return v == 0.0; })) return 0;
  // A zero specific variance needs factors to carry the trait.
  if (nfactors < 1 || nfactors > kMaxFactors) return k7vflt_(ifault, 315);
  if (!sub.run()) return 1;
  zeropsi = 1;
  return 0;
}

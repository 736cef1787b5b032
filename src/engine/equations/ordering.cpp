// Ordering the sparse equations for little fill-in.  The absorption
// eliminates from position neq downwards, so the first pivot chosen goes to
// the highest position.  Empty rows go to the top, the equations ordered last
// to the bottom, and the active rows between them are ordered by minimum
// degree on their symmetric structure.
#include <algorithm>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "equations/equations.h"
#include "equations/store.h"
#include "services/services.h"

namespace {

using eqstore::Links;

constexpr char kTooLarge[] = "MME too large for workspace allocated";

// Minimum-degree elimination of the graph `adj` (local vertex numbers).
// Returns the vertices in elimination order; stops early, returning the
// order found so far, when the adjacency would need more than `budget`
// cells.  `peak` is the largest number of cells in use.
std::vector<int32_t> minimum_degree(std::vector<std::vector<int32_t>>& adj, int64_t budget,
                                    int64_t& peak) {
  const int32_t n = static_cast<int32_t>(adj.size());
  std::vector<int32_t> order;
  order.reserve(n);
  std::vector<char> gone(n, 0);
  std::vector<int32_t> stamp(n, -1);
  int64_t cells = 0;
  for (auto& a : adj) cells += static_cast<int64_t>(a.size());
  peak = 0;
  if (cells > budget) return order;
  peak = cells;
  std::set<std::pair<int32_t, int32_t>> queue;
  for (int32_t v = 0; v < n; ++v) queue.emplace(static_cast<int32_t>(adj[v].size()), v);
  while (!queue.empty()) {
    const int32_t v = queue.begin()->second;
    queue.erase(queue.begin());
    gone[v] = 1;
    order.push_back(v);
    std::vector<int32_t> nb;
    nb.swap(adj[v]);
    cells -= static_cast<int64_t>(nb.size());
    for (int32_t u : nb) {
      auto& au = adj[u];
      queue.erase({static_cast<int32_t>(au.size()), u});
      cells -= static_cast<int64_t>(au.size());
      // Drop v, then join the other neighbours of v (the fill of its
      // elimination).
      au.erase(std::remove(au.begin(), au.end(), v), au.end());
      for (int32_t w : au) stamp[w] = u;
      for (int32_t w : nb)
        if (w != u && stamp[w] != u) {
          au.push_back(w);
          stamp[w] = u;
        }
      cells += static_cast<int64_t>(au.size());
      queue.emplace(static_cast<int32_t>(au.size()), u);
    }
    if (cells > budget) break;  // out of room: the order found so far stands
    peak = std::max(peak, cells);
  }
  return order;
}

}  // namespace

void k7veorb_(const double* /*cellvalues*/, const int32_t* links, int32_t* /*cells*/,
              int64_t& LX, const int64_t& MAXLX, int32_t* /*IW*/, int32_t* /*ISZ*/,
              int32_t* positions, int32_t* W, const int32_t& neqd,
              const int32_t& neq, const int32_t* /*nlfact*/, const int32_t& /*nfact*/,
              const int32_t* /*tyfact*/, const int32_t* /*struc*/, const int32_t& /*lstruc*/,
              const int32_t& /*nstruc*/, const int32_t& nhigh, const int32_t* high,
              const int32_t& method, const int32_t* /*nest*/, const int32_t& trace,
              const int32_t& unit, int32_t& ifault) {
  Links l{const_cast<int32_t*>(links)};
  Links P{positions};
  Links w{W};
  auto place = [&](int32_t e, int32_t p) {
    P.word(2, p) = e;
    P.word(1, e) = p;
  };
  auto exchange = [&](int32_t p, int32_t q) {
    const int32_t ep = P.word(2, p), eq = P.word(2, q);
    place(ep, q);
    place(eq, p);
  };
  auto empty_row = [&](int32_t e) {
    const int64_t h = e - neqd;
    return l.col(h) < 1 || l.next(h) < 1;
  };

  // Start positions: non-empty rows from the bottom, empty rows from the top.
  for (int32_t p = 1; p <= neqd && p <= neq; ++p) place(p, p);
  int32_t lo = neqd + 1, hi = neq;
  for (int32_t e = neqd + 1; e <= neq; ++e) place(e, empty_row(e) ? hi-- : lo++);
  const int32_t topn = lo - 1;
  for (int32_t e = 1; e <= neq; ++e) w.word(1, e) = w.word(2, e) = 0;

  // Equations ordered last, in list order from neqd + 1 up.
  int32_t nebot = neqd + 1;
  for (int32_t k = 0; k < nhigh && nebot <= topn; ++k) {
    const int32_t e = high[k];
    if (e <= neqd || e > neq) continue;
    const int32_t pe = P.word(1, e);
    if (pe > topn) continue;
    if (pe > nebot) exchange(pe, nebot);
    ++nebot;
  }
  LX = 0;
  if (method % 10 == 0) return;

  // Empty rows in increasing equation order at the top.
  for (int32_t a = topn + 1, b = neq; a < b; ++a, --b) exchange(a, b);

  // Symmetric structure of the active rows (positions nebot..topn).  Its
  // work arrays are the ordering's own; running out of memory for them is
  // the workspace fault.
  const int32_t nact = topn - nebot + 1;
  if (nact <= 1) return;
  int64_t peak = 0;
  try {
    std::vector<int32_t> local(static_cast<size_t>(neq) + 1, -1);
    std::vector<int32_t> eqn(nact);
    for (int32_t p = nebot; p <= topn; ++p) {
      eqn[p - nebot] = P.word(2, p);
      local[P.word(2, p)] = p - nebot;
    }
    std::vector<std::vector<int32_t>> adj(nact);
    for (int32_t i = 0; i < nact; ++i) {
      const int32_t e = eqn[i];
      const int64_t h = e - neqd;
      if (l.col(h) == 0) continue;  // a dropped equation has no row
      for (int32_t g = l.next(h); g > 0; g = l.next(g)) {
        const int32_t j = l.col(g);
        if (j <= neqd || j >= e || j > neq || local[j] < 0) continue;
        adj[i].push_back(local[j]);
        adj[local[j]].push_back(i);
      }
    }
    const std::vector<int32_t> order = minimum_degree(adj, MAXLX, peak);
    // Pivots from topn down; equations left unplaced keep their relative order.
    std::vector<char> placed(nact, 0);
    int32_t p = topn;
    for (int32_t i : order) {
      place(eqn[i], p--);
      placed[i] = 1;
    }
    for (int32_t i = nact - 1; i >= 0; --i)
      if (!placed[i]) place(eqn[i], p--);
  } catch (const std::bad_alloc&) {
    // The start positions stand: still a permutation.
    k7verror_(kTooLarge, 3, sizeof(kTooLarge) - 1);
    k7vflt_(ifault, 6);
    return;
  }
  LX = peak;
  if (trace)
    unit_write(unit, "K7Veor  %d %d %lld %d %lld\n", neqd, neq, (long long)MAXLX,
               method % 10 - 1, (long long)peak);
}

int32_t eqorder_method(int32_t isort, bool reorder) {
  if (isort < 0) return reorder ? kDefaultEqorder : -1;
  if (isort <= 3) return isort;
  return kDefaultEqorder;
}

void order_equations(double* ssp, int32_t* links, const int64_t& NCAP,
                     const int64_t& LSSP, const int64_t& LX, const int32_t& neqd,
                     const int32_t& neq, const int32_t* nlfact, const int32_t& nfact,
                     const int32_t* tyfact, const int32_t* struc,
                     const int32_t& lstruc, const int32_t& nstruc,
                     const int32_t& nhigh, const int32_t* high,
                     const int32_t& isort, const int32_t& reorder,
                     const int32_t* nest, const int32_t& trace, const int32_t& unit,
                     int32_t* eqtable, int32_t* work, int32_t& ifault) {
  const int32_t method = eqorder_method(isort, reorder != 0);
  if (method < 0) return;
  // Work areas behind the store's nodes: IW and ISZ in the value room, the
  // list cells in the link room; the top neq pairs stay for the tables.
  const int64_t maxlx = NCAP - neq - (LX + neq);
  if (!equation_store_fits(NCAP, neq, neqd) || LX + 2 * int64_t(neq) > NCAP ||
      maxlx < 2 * LX) {
    k7verror_(kTooLarge, 3, sizeof(kTooLarge) - 1);
    k7vflt_(ifault, 6);
    return;
  }
  int32_t* IW = reinterpret_cast<int32_t*>(ssp + LSSP + LX);
  int32_t* ISZ = reinterpret_cast<int32_t*>(ssp + LSSP + LX + neq);
  int32_t* cells = links + 2 * (LX + neq);
  int32_t* positions = work;
  int32_t* W = work + 2 * static_cast<int64_t>(neq);
  int64_t used = LX;
  k7veorb_(ssp + LSSP, links, cells, used, maxlx, IW, ISZ, positions, W, neqd, neq, nlfact,
           nfact, tyfact, struc, lstruc, nstruc, nhigh, high, method, nest, trace, unit,
           ifault);
  if (ifault != 0) return;
  if (used > maxlx) {
    k7vflt_(ifault, 6);
    return;
  }
  Links P{positions};
  Links eqt{eqtable};
  for (int32_t p = 1; p <= neq; ++p) eqt.word(2, p) = P.word(2, p);
  if (trace) unit_write(unit, "Exit EQOR ISORT %d\n Order found\n", isort);
}

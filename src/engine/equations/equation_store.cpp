// The sparse equation store: the dense block, the node store of the sparse
// rows and, after the absorption, the pivot-row stack at its top.  These are
// the small routines that forming, the inverse variance matrices, the ordering
// and the absorption share.
#include <utility>
#include <vector>

#include "equations/equations.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "equations/store.h"
#include "services/services.h"

using eqstore::Links;
using eqstore::Values;

void k7vlld_(double* values, int32_t* links, int64_t& LX, const int64_t& last,
             const int32_t& column, const double& value) {
  Values v{values};
  Links l{links};
  const int64_t n = LX + 1;
  l.col(n) = column;
  l.next(n) = 0;
  v(n) = value;
  l.next(last) = static_cast<int32_t>(n);
  LX = n;
}

int32_t k7vlli_(double* values, int32_t* links, int64_t& LX, int64_t& cursor,
                const int32_t& column, const double& value) {
  Values v{values};
  Links l{links};
  int64_t b = cursor;
  while (l.col(b) < column) {
    const int32_t nx = l.next(b);
    if (nx <= 0) {
      cursor = nx;
      return 1;
    }
    b = nx;
  }
  if (l.col(b) == column) {
    v(b) += value;
    cursor = l.next(b);
    return 0;
  }
  // Insert before b: b's content moves to a new node, b takes the element.
  const int64_t n = LX + 1;
  l.col(n) = l.col(b);
  l.next(n) = l.next(b);
  v(n) = v(b);
  l.col(b) = column;
  l.next(b) = static_cast<int32_t>(n);
  v(b) = value;
  LX = n;
  cursor = n;
  return 0;
}

namespace {

// Adds mult times a stretch of the pivot-row stack into the row reached from
// `cursor`, with fill-in; `take()` gives the node that receives a displaced
// element (0 when there is none: cursor -98).
template <class Take>
void row_update(double* values, int32_t* links, int32_t& cursor, const double* srcval,
                const int32_t* srcpair, double mult, int32_t last, Take take) {
  Values v{values};
  Links l{links};
  int32_t cur = cursor;
  for (int32_t k = last; k >= 0; --k) {
    const int32_t c = srcpair[2 * static_cast<int64_t>(k)];
    const double add = mult * srcval[k];
    while (l.col(cur) < c) {
      const int32_t nx = l.next(cur);
      if (nx <= 0) {
        cursor = -99;
        return;
      }
      cur = nx;
    }
    if (l.col(cur) == c) {
      v(cur) += add;
      continue;
    }
    const int32_t n = take();
    if (n <= 0) {
      cursor = -98;
      return;
    }
    l.col(n) = l.col(cur);
    l.next(n) = l.next(cur);
    v(n) = v(cur);
    l.col(cur) = c;
    l.next(cur) = n;
    v(cur) = add;
    cur = n;
  }
  cursor = cur;
}

}  // namespace

void k7vllrs_(double* values, int32_t* links, int32_t& count, int32_t& cursor,
              const double* srcval, const int32_t* srcpair, const double& mult,
              const int32_t& last) {
  row_update(values, links, cursor, srcval, srcpair, mult, last, [&] { return ++count; });
}

void k7vllrt_(double* values, int32_t* links, int32_t* freedesc, int32_t& cursor,
              const double* srcval, const int32_t* srcpair, const double& mult,
              const int32_t& last) {
  // Nodes come from the top of the first free run; an emptied first run is
  // replaced by the second.
  row_update(values, links, cursor, srcval, srcpair, mult, last, [&]() -> int32_t {
    if (freedesc[1] <= 0) return 0;
    const int32_t n = freedesc[0] + freedesc[1];
    if (--freedesc[1] == 0) {
      freedesc[0] = freedesc[2];
      freedesc[1] = freedesc[3];
      freedesc[2] = freedesc[3] = 0;
    }
    return n;
  });
}

int64_t k7vxii_(const int32_t& e, const int32_t* links, const int64_t& /*LX*/,
                const int32_t& neqd, const int64_t& LSSP) {
  if (e <= neqd) return eqstore::packed(e, e);
  Links l{const_cast<int32_t*>(links)};
  int64_t n = e - neqd;
  if (l.next(n) < 0) return 0;
  while (l.col(n) < e) {
    const int32_t nx = l.next(n);
    if (nx <= 0) return 0;
    n = nx;
  }
  return LSSP + n;
}

double k7vxij_(const double* values, const int32_t* pairs, int64_t& cursor,
               const int32_t& j, int32_t& fault) {
  if (cursor <= 0) {
    fault = 2666;
    return 0.0;
  }
  Links l{const_cast<int32_t*>(pairs)};
  while (l.col(cursor) < j) {
    if (--cursor < 1) {
      fault = 2666;
      return 0.0;
    }
  }
  if (l.col(cursor) == j) {
    const double r = values[cursor - 1];
    --cursor;
    return r;
  }
  return 0.0;
}

double k7vxil_(double* values, int32_t* links, int64_t& LX, int64_t& TOP,
               const int32_t& neqd, const int32_t& neq, int32_t& start,
               const int32_t& e, const int32_t& debug, int32_t& fault,
               const int32_t& unit) {
  Values v{values};
  Links l{links};
  const int64_t h = e - neqd;
  start = static_cast<int32_t>(TOP);
  if (l.next(h) == -1) return 0.0;
  if (LX > TOP) {
    if (debug) unit_write(unit, " K7VXILI overlap %d %lld %lld\n", e, (long long)LX, (long long)TOP);
    k7vflt_(fault, 666);
    return 0.0;
  }
  if (LX > TOP - e) {
    if (debug) unit_write(unit, "XXA XIL LLP:lx,LXZ  %lld %lld\n", (long long)LX, (long long)TOP);
    const int64_t limit = TOP - e;
    if (k7vllp_(values, links, LX, neqd, neq, limit, debug, unit) != 0) {
      k7vflt_(fault, 667);
      return 0.0;
    }
  }
  // A row holds at most e elements (ascending columns up to e), so the copy
  // stays above LX.
  int64_t pos = TOP;
  double last = 0.0;
  for (int64_t n = h; n > 0; n = l.next(n)) {
    l.col(pos) = l.col(n);
    v(pos) = v(n);
    last = v(n);
    if (n != h) l.col(n) = 0;
    --pos;
  }
  TOP = pos;
  // The pushed row is no longer walked: its header leads nowhere, so the
  // compaction never follows it into reused nodes.
  l.next(h) = 0;
  const int64_t nh = neq - neqd;
  while (LX > nh + 1 && l.col(LX) == 0) --LX;
  return last;
}

int32_t k7vllp_(double* values, int32_t* links, int64_t& LX, const int32_t& neqd,
                const int32_t& neq, const int64_t& limit, const int32_t& debug,
                const int32_t& unit) {
  Values v{values};
  Links l{links};
  const int64_t nh = neq - neqd;
  while (LX > nh && l.col(LX) == 0) --LX;
  // Nodes in use above the headers; after the compaction they fill
  // nh+1 .. nh+used exactly.
  int64_t used = 0;
  for (int64_t k = nh + 1; k <= LX; ++k)
    if (l.col(k) != 0) ++used;
  const int64_t top = nh + used;
  int64_t freeslot = nh + 1;
  for (int64_t h = 1; h <= nh && top < LX; ++h) {
    if (l.next(h) <= 0) continue;
    int64_t prev = h;
    for (int64_t g = l.next(h); g > 0; g = l.next(g)) {
      if (g > top) {
        while (l.col(freeslot) != 0) ++freeslot;
        l.col(freeslot) = l.col(g);
        l.next(freeslot) = l.next(g);
        v(freeslot) = v(g);
        l.col(g) = 0;
        l.next(prev) = static_cast<int32_t>(freeslot);
        g = freeslot;
      }
      prev = g;
    }
  }
  LX = top;
  if (LX >= limit) {
    if (debug) unit_write(unit, "K7VLLP %lld %lld\n", (long long)LX, (long long)limit);
    return 1;
  }
  if (debug) unit_write(unit, "Exit K7VLLP %lld %lld\n", (long long)LX, (long long)limit);
  return 0;
}

void k7vmor_(const int32_t& nfact, const int32_t* nlfact, int32_t* eqtable,
             const int32_t& /*neq*/, const int32_t* tyfact, const int32_t& /*sixth*/) {
  Links t{eqtable};
  t.word(1, 1) = 0;
  t.word(2, 1) = 1;
  int32_t e = 1;
  for (int32_t f = 1; f <= nfact; ++f) {
    for (int32_t i = 1; i <= nlfact[f - 1]; ++i) {
      ++e;
      t.word(1, e) = tyfact[f - 1] == kTyfactNoEquations ? -f : f;
      t.word(2, e) = e;
    }
  }
}

bool equation_store_fits(int64_t NCAP, int32_t neq, int32_t neqd) {
  const int64_t headers = neq > neqd ? neq - neqd : 0;
  return NCAP < (int64_t(1) << 31) - 1 && NCAP > headers + 2 * int64_t(neq);
}

int32_t eqstore::add_row(double* ssp, int32_t* links, int64_t LSSP, int64_t& LX,
                         int32_t neqd, int32_t e, const int32_t* cols, int64_t m,
                         int32_t shift, const double* vals, double mult) {
  if (e <= neqd) {
    for (int64_t k = 0; k < m; ++k)
      ssp[packed(e, cols[k] + shift) - 1] += mult * vals[cols[k] - 1];
    return 0;
  }
  double* values = ssp + LSSP;
  Links l{links};
  const int64_t h = e - neqd;
  if (l.next(h) == -1) k7vlld_(values, links, LX, h, e, 0.0);
  int64_t cursor = h;
  int32_t prev = 0;
  for (int64_t k = 0; k < m; ++k) {
    const int32_t c = cols[k] + shift;
    if (c < prev) cursor = h;  // a column out of order restarts the walk
    prev = c;
    if (k7vlli_(values, links, LX, cursor, c, mult * vals[cols[k] - 1]) != 0) return 1;
    if (cursor <= 0) cursor = h;
  }
  return 0;
}

void k7vxmp_(double* values, int32_t* links, int64_t& LX, int64_t& TOP,
             const int32_t& neqd, const int32_t& start, const int32_t& from,
             const int32_t& to, const int64_t& NCAP, int32_t* eqtable, double* tolvec,
             const int32_t& debug, int32_t& fault, const int32_t& unit) {
  Values v{values};
  Links l{links};
  Links eqt{eqtable};
  const int32_t F = from, T = to;
  const int64_t len = start - TOP;  // elements of the pushed row of F
  if (T <= neqd || T >= F || len < 1 || LX + len >= start) {
    k7vflt_(fault, 495);
    return;
  }
  // 1. Stack renumbering, row by row in increasing position order.
  bool held = false;
  double hval = 0.0;
  for (int64_t k = TOP + 1; k <= NCAP; ++k) {
    const int32_t c = l.col(k);
    if (c == F) {
      held = true;
      hval = v(k);
    } else if (c >= T && c < F) {
      if (held) {
        l.col(k - 1) = c + 1;
        v(k - 1) = v(k);
      } else {
        l.col(k) = c + 1;
      }
    } else if (held && c < T) {
      l.col(k - 1) = T;
      v(k - 1) = hval;
      held = false;
    }
  }
  // 2. Node renumbering.
  for (int64_t k = 1; k <= LX; ++k)
    if (l.col(k) >= T) ++l.col(k);
  // 3. Header shift: positions T..F-1 move up by one.
  for (int32_t q = F - 1; q >= T; --q) {
    const int64_t a = q - neqd, b = q + 1 - neqd;
    l.col(b) = l.col(a);
    l.next(b) = l.next(a);
    v(b) = v(a);
  }
  // 4. Relink the pushed row as the row of T; elements above T go to their
  //    rows as column T.  The row is copied off the stack first: the new
  //    nodes may reach the cells it occupies.
  std::vector<std::pair<int32_t, double>> pushed;
  pushed.reserve(static_cast<size_t>(len));
  for (int64_t k = start; k > TOP; --k) pushed.emplace_back(l.col(k), v(k));
  const int64_t hT = T - neqd;
  l.col(hT) = pushed[0].first;
  v(hT) = pushed[0].second;
  l.next(hT) = static_cast<int32_t>(LX + 1);
  int64_t last = hT;
  for (size_t k = 1; k < pushed.size(); ++k) {
    const int32_t c = pushed[k].first;
    const double val = pushed[k].second;
    const int64_t n = ++LX;
    if (c > T) {
      int64_t g = c - neqd;  // after the last node of row c with column <= T
      while (l.next(g) > 0 && l.col(l.next(g)) <= T) g = l.next(g);
      l.col(n) = T;
      v(n) = val;
      l.next(n) = l.next(g) > 0 ? l.next(g) : 0;
      l.next(g) = static_cast<int32_t>(n);
    } else {
      l.col(n) = c;
      v(n) = val;
      l.next(n) = 0;
      l.next(last) = static_cast<int32_t>(n);
      last = n;
    }
  }
  TOP = start;
  // 5. Rotate the order and the tolerances.
  const int32_t eF = eqt.word(2, F);
  const double tF = tolvec[F - 1];
  for (int32_t q = F; q > T; --q) {
    eqt.word(2, q) = eqt.word(2, q - 1);
    tolvec[q - 1] = tolvec[q - 2];
  }
  eqt.word(2, T) = eF;
  tolvec[T - 1] = tF;
  if (debug) unit_write(unit, " Equation %d moved from %d to %d\n", eF, F, T);
}

namespace eqstore {

RowBatch::RowBatch(double* ssp, int32_t* links, int64_t LSSP, int64_t& LX, int32_t neqd,
                   int32_t neq, int64_t limit, int64_t least, int64_t most, Arrays* keep)
    : ssp_(ssp), links_(links), LSSP_(LSSP), LX_(LX), neqd_(neqd), neq_(neq), limit_(limit),
      least_(std::min(std::max(least, int64_t(1)), int64_t(1) << 30)),
      most_(std::min(std::max(most, least_), int64_t(1) << 30)),
      keep_(keep != nullptr && !keep->lent_ ? keep : nullptr) {
  if (keep_ == nullptr) return;
  std::swap(own_, *keep_);
  keep_->lent_ = true;
  own_.lent_ = false;
}

RowBatch::~RowBatch() {
  if (keep_ == nullptr) return;
  // bucket_ is all zeros after every flush; seen_ keeps stamps below stamp_,
  // which goes back with it.
  own_.terms_.clear();
  own_.queue_.clear();
  own_.sorted_.clear();
  own_.rows_.clear();
  own_.fresh_.clear();
  own_.chain_.clear();
  std::swap(own_, *keep_);
}

int32_t RowBatch::record(const int32_t* cols, int64_t n, const double* a) {
  // A vector holds at most neq < 2^30 columns (the store's own bound), so
  // positions in own_.terms_ stay below 2^31.
  const int64_t held = static_cast<int64_t>(own_.terms_.size());
  const int64_t room = std::min(std::max(LX_ - (neq_ - neqd_), least_), most_);
  if (held > 0 && (held + n + 1 > room || static_cast<int64_t>(own_.queue_.size()) > room)) {
    if (const int32_t code = flush()) return code;
  }
  current_ = static_cast<int32_t>(own_.terms_.size());
  for (int64_t k = 0; k < n; ++k) own_.terms_.push_back(Term{cols[k], a[cols[k] - 1]});
  own_.terms_.push_back(Term{INT32_MAX, 0.0});
  return 0;
}

void RowBatch::add(int32_t c, double xc) {
  if (c <= neqd_) {
    for (const Term* t = own_.terms_.data() + current_; t->col <= c; ++t)
      ssp_[packed(c, t->col) - 1] += xc * t->val;
    return;
  }
  own_.queue_.push_back(Product{c, current_, xc});
}

int32_t RowBatch::flush() {
  if (own_.queue_.empty()) {
    own_.terms_.clear();
    return 0;
  }
  try {
    return merge_queued();
  } catch (const std::bad_alloc&) {
    // Arrays left part grown or part counted are not used again.
    own_ = Arrays();
    return 6;
  }
}

int32_t RowBatch::merge_queued() {
  const std::size_t width = static_cast<std::size_t>(neq_) + 1;
  if (own_.bucket_.size() < width) {
    own_.bucket_.assign(width, 0);
    own_.seen_.assign(width, 0);
    own_.node_.reset(new int32_t[width]);
    own_.acc_.reset(new double[width]);
  }
  // Products by row, each row's in record order.
  own_.rows_.clear();
  for (const Product& p : own_.queue_)
    if (own_.bucket_[p.row]++ == 0) own_.rows_.push_back(p.row);
  std::sort(own_.rows_.begin(), own_.rows_.end());
  int64_t end = 0;
  for (int32_t r : own_.rows_) {
    const int64_t n = own_.bucket_[r];
    own_.bucket_[r] = end;
    end += n;
  }
  own_.sorted_.resize(own_.queue_.size());
  for (const Product& p : own_.queue_) own_.sorted_[own_.bucket_[p.row]++] = p;
  int32_t code = 0;
  int64_t begin = 0;
  for (int32_t r : own_.rows_) {
    const int64_t stop = own_.bucket_[r];
    own_.bucket_[r] = 0;
    if (code == 0) code = merge_row(r, own_.sorted_.data() + begin, stop - begin);
    begin = stop;
  }
  own_.queue_.clear();
  own_.terms_.clear();
  return code;
}

int32_t RowBatch::merge_row(int32_t c, const Product* p, int64_t n) {
  Values v{ssp_ + LSSP_};
  Links l{links_};
  const int64_t h = c - neqd_;
  const bool empty = l.next(h) == -1;
  ++own_.stamp_;
  own_.fresh_.clear();
  own_.chain_.clear();
  for (int64_t k = h; k > 0; k = l.next(k)) {
    const int32_t j = l.col(k);
    if (j < 1 || j > c) return 136;
    own_.chain_.push_back(k);
    own_.seen_[j] = own_.stamp_;
    own_.node_[j] = static_cast<int32_t>(k);
  }
  if (empty) {
    // The diagonal of an empty row starts from 0.0.
    own_.seen_[c] = own_.stamp_;
    own_.node_[c] = 0;
    own_.acc_[c] = 0.0;
    own_.fresh_.push_back(c);
  }
  // Every product in record order: onto its node, or into the value of a
  // column that the row does not hold yet.
  for (const Product* end = p + n; p < end; ++p) {
    for (const Term* t = own_.terms_.data() + p->start; t->col <= c; ++t) {
      const int32_t j = t->col;
      const double d = p->xc * t->val;
      if (own_.seen_[j] == own_.stamp_) {
        if (own_.node_[j] > 0)
          v(own_.node_[j]) += d;
        else
          own_.acc_[j] += d;
      } else {
        own_.seen_[j] = own_.stamp_;
        own_.node_[j] = 0;
        own_.acc_[j] = d;
        own_.fresh_.push_back(j);
      }
    }
  }
  if (own_.fresh_.empty()) return 0;
  std::sort(own_.fresh_.begin(), own_.fresh_.end());
  // A non-empty row ends with its diagonal, so every new column lies before
  // a node of the row; the new nodes must fit within the limit.
  if (!empty && own_.fresh_.back() > l.col(own_.chain_.back())) return 136;
  if (LX_ + static_cast<int64_t>(own_.fresh_.size()) > limit_) return 6;
  std::size_t k = 0;
  for (const int32_t j : own_.fresh_) {
    while (k + 1 < own_.chain_.size() && l.col(own_.chain_[k + 1]) < j) ++k;
    const int64_t pred = own_.chain_[k];
    const int64_t node = ++LX_;
    const int32_t after = l.next(pred);
    l.col(node) = j;
    v(node) = own_.acc_[j];
    l.next(node) = after > 0 ? after : 0;
    l.next(pred) = static_cast<int32_t>(node);
    own_.chain_[k] = node;
  }
  return 0;
}

}  // namespace eqstore

// Forming the mixed-model equations: each residual section adds W'R^-1 W of
// its design rows (response first) into the equation store, and its
// log-determinant of R into an accumulator.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "equations/equations.h"
#include "equations/store.h"
#include "services/large_buffer.h"
#include "services/shared_copies.h"
#include "services/services.h"
#include "structures/structures.h"
#include "workspace_views.h"

namespace {

eqstore::RowBatch::Arrays* kept_batch_arrays();
void release_batch_arrays();

constexpr int kStrucm = 6;   // 64-bit words per structure in strucm
constexpr int kLbri = 6;     // 64-bit words per parameter in lbri

// One design row: entry 0 is (equation 1, response), then ascending
// (equation, coefficient) pairs up to the first equation number that does not
// grow (or the end of the design).
struct DesignRow {
  const int32_t* eq;
  const double* val;
  int64_t len;
};

bool design_row(const double* yxz, const int32_t* kyxz, int64_t lyxz, int32_t offset,
                DesignRow& row) {
  if (offset < 0 || offset >= lyxz) return false;
  row.eq = kyxz + offset;
  row.val = yxz != nullptr ? yxz + offset : nullptr;
  int64_t k = 1;
  while (offset + k < lyxz && row.eq[k] > row.eq[k - 1]) ++k;
  row.len = k;
  return true;
}

// Forms one section into the store.  Each record's products go through a
// row batch, which merges them into the sparse rows in ordered passes.
struct Former {
  const int32_t* flags;
  int32_t neq;
  int32_t& ifault;
  const char* full;  // text of the capacity fault
  eqstore::RowBatch batch;

  Former(double* ssp, int32_t* links, int64_t NCAP, int64_t& LX, int32_t neqd, int64_t LSSP,
         int32_t neq_, const int32_t* flags_, int32_t& ifault_,
         const char* full_ = "Out of Memory forming SSP")
      : flags(flags_), neq(neq_), ifault(ifault_), full(full_),
        batch(ssp, links, LSSP, LX, neqd, neq_, NCAP / 3, int64_t(1) << 16, int64_t(1) << 21,
              kept_batch_arrays()) {}

  bool excluded(int32_t c) const { return flags[2 * static_cast<int64_t>(c) - 1] >= 1; }

  // a_c += r x_c over the columns of a design row that take part, listing
  // each column once per stamp; false for a column outside 1..neq.
  bool gather(const DesignRow& row, double r, int32_t stamp, int32_t* marks, double* a,
              int32_t* list, int64_t& nl) const {
    for (int64_t k = 0; k < row.len; ++k) {
      const int32_t c = row.eq[k];
      if (c < 1 || c > neq) return false;
      if (excluded(c)) continue;
      if (marks[c] != stamp) {
        marks[c] = stamp;
        a[c - 1] = 0.0;
        list[nl++] = c;
      }
      a[c - 1] += r * row.val[k];
    }
    return true;
  }

  // Sets the fault of a batch result; true when there was one.
  bool failed(int32_t code) {
    if (code == 0) return false;
    if (code == 6) k7verror_(full, 3, static_cast<int>(std::strlen(full)));
    k7vflt_(ifault, code);
    return true;
  }

  // Element (c, j) += x_c a_j for every column c of the record's own row that
  // takes part and the columns j <= c of the ascending list.
  bool add_record(const DesignRow& own, const int32_t* list, int64_t nl, const double* a) {
    if (failed(batch.record(list, nl, a))) return false;
    for (int64_t k = 0; k < own.len; ++k) {
      const int32_t c = own.eq[k];
      if (c < 1 || c > neq) return design_fault();
      if (!excluded(c)) batch.add(c, own.val[k]);
    }
    return true;
  }

  // Merges the records queued so far, then the fault of a design row that
  // names an equation outside 1..neq.
  bool design_fault() {
    if (!failed(batch.flush())) k7vflt_(ifault, 130);
    return false;
  }

  // Whatever way the section ends, what was queued reaches the store (not
  // while an exception leaves it: the fit is abandoned then).
  ~Former() {
    if (std::uncaught_exceptions() == 0) failed(batch.flush());
  }
};

}  // namespace

bool record_visit_order(const int32_t* kyxz, int64_t lyxz, const int32_t* keyd, int32_t N,
                        int32_t neqd, int32_t neq, RecordVisit& visit) {
  const std::size_t n = static_cast<std::size_t>(std::max(N, 0));
  visit.record.resize(n);
  visit.offset.resize(n);
  auto own_order = [&] {
    for (int32_t i = 0; i < N; ++i) {
      visit.record[i] = i + 1;
      visit.offset[i] = keyd[i];
    }
    return false;
  };
  if (N < 2 || neq < 1 || int64_t(neq) - std::max(neqd, 0) < kOrderedRecordsFrom)
    return own_order();
  // Each record's sparse equations: those above neqd of its design row.
  auto each_sparse = [&](int32_t i, auto&& take) {
    DesignRow row;
    if (!design_row(nullptr, kyxz, lyxz, keyd[i], row)) return;
    for (int64_t k = 1; k < row.len; ++k)
      if (row.eq[k] > neqd && row.eq[k] <= neq) take(row.eq[k]);
  };
  std::vector<int32_t> count(static_cast<std::size_t>(neq) + 2, 0);
  for (int32_t i = 0; i < N; ++i) each_sparse(i, [&](int32_t e) { ++count[e]; });
  // The key of a record: its rarest sparse equation (the larger of equally
  // rare ones), 0 when it has none.
  std::vector<int32_t> key(n, 0);
  for (int32_t i = 0; i < N; ++i) {
    int32_t best = 0;
    each_sparse(i, [&](int32_t e) {
      if (best == 0 || count[e] <= count[best]) best = e;
    });
    key[i] = best;
  }
  // Stable counting sort by key.
  std::fill(count.begin(), count.end(), 0);
  for (int32_t i = 0; i < N; ++i) ++count[key[i] + 1];
  for (int32_t e = 1; e <= neq + 1; ++e) count[e] += count[e - 1];
  for (int32_t i = 0; i < N; ++i) {
    const int32_t at = count[key[i]]++;
    visit.record[at] = i + 1;
    visit.offset[at] = keyd[i];
  }
  return true;
}

namespace {

// An array of n elements that the caller writes in full before reading:
// not cleared when allocated (tens of megabytes at a million records, on
// huge pages).
template <class T>
struct Filled {
  LargeBuffer<T> p;
  void allocate(std::size_t size) { p.reset(size); }
  T* data() { return p.get(); }
  const T* data() const { return p.get(); }
  std::size_t size() const { return p.size(); }
  T& operator[](std::size_t i) { return p[i]; }
  const T& operator[](std::size_t i) const { return p[i]; }
};

// A kept visit's design rows copied in visit order (see visit_rows).  Its
// values are compared with the design's, row by row, on every call and the
// rows that differ taken again: the copy itself is what they are compared
// with, so no other copy of the design is kept.
struct GatheredRows {
  bool tried = false;  // whether the copy was made or refused
  bool held = false;   // whether it is there
  Filled<int32_t> eq;
  Filled<double> val;
  Filled<int32_t> at;  // start of each visited row in eq/val, and the end
  uint64_t taken = 0;  // times values were taken, the first copy's included
};

// What a section's records added to the equation store in the last pass
// that formed them, with everything that addition read: the store before it
// (the dense block, the node values and links up to LX), the records'
// weight (and a diagonal section's weights), the equations' exclusion words
// and the values of the section's design rows.  A pass in which all of these
// are as they were (the section's residual variance unchanged, as in every
// pass of a model whose residual variance is the scale) adds the same values
// to the same nodes, so it takes the store as it was after that pass instead
// of forming the records again.  The design rows themselves (kyxz, keyd) stay as they
// are over the scope.  A section whose inputs change in two passes in a
// row (a residual variance estimated on its own, a generalized model's
// working variates) is not noted again in the scope.
// The values of the design rows are those the forming read from the
// visit's gathered copy, when it read one: that copy is compared with the
// design on every call and taken again when they differ, so the values are
// as they were while it has not been taken again since, and no copy of
// the design is kept here.  A section whose gathered copy is taken again
// with values that the forming did not read (another reader's, as the
// data pass's unshifted responses beside a shifted forming) keeps its own
// copy of the design from then on.
struct FormedRows {
  bool held = false;
  bool refused = false;
  bool own_design = false;  // whether the design's values are kept here
  uint64_t rows_taken = 0;  // the gathered copy's count when noted, 0 for none
  int32_t changed = 0;  // passes in a row whose inputs were not those noted
  int64_t NCAP = 0, LSSP = 0, lx_before = 0, lx_after = 0;
  int64_t lo = -1, hi = 0;  // the section's rows' part of the design, yxz[lo, hi)
  int32_t leftout = 0;
  double base = 0.0;
  std::vector<double> weights;
  std::vector<int32_t> flags;
  Filled<double> design;                       // yxz[lo, hi), when own_design
  Filled<double> values_before, values_after;  // ssp[0, LSSP + LX)
  Filled<int32_t> links_before;                // links[0, 2 LX)
  SharedInts links_after;                      // (shared with the ordering's copy)
};
// Sections whose copies would take more bytes than this are formed every
// pass.
constexpr int64_t kMostFormedBytes = int64_t(1) << 30;

// The visit orders kept while a RecordVisitScope is open, each with the
// arguments it was computed for.
struct KeptVisit {
  const int32_t* kyxz;
  int64_t lyxz;
  const int32_t* keyd;
  int32_t N, neqd, neq;
  RecordVisit visit;
  GatheredRows rows;
  FormedRows formed;
};
struct VisitKeep {
  int depth = 0;
  std::vector<std::unique_ptr<KeptVisit>> kept;  // stable while more are added
  // The forming's batch arrays: allocated and first touched in the first
  // pass, not again in every pass.
  eqstore::RowBatch::Arrays batch;
};
VisitKeep g_visits;

eqstore::RowBatch::Arrays* kept_batch_arrays() {
  return g_visits.depth > 0 ? &g_visits.batch : nullptr;
}
void release_batch_arrays() {
  if (g_visits.depth > 0) g_visits.batch = eqstore::RowBatch::Arrays();
}
// One per residual section in practice; more are computed, not kept.
constexpr std::size_t kKeptVisits = 16;
// Copies of more entries than this are not made: the passes read the design.
constexpr int64_t kMostGathered = int64_t(1) << 28;

// The end (exclusive) of the design row at `o` as its readers see it: every
// entry that grows on the one before it or names an equation 2..neq is read
// by one of them; the first entry after the row that does neither closes it
// and is the end's entry before it.  Returns the position after that closing
// entry, or lyxz when the row runs to the end of the design.
int64_t row_extent(const int32_t* kyxz, int64_t lyxz, int64_t o, int32_t neq) {
  int64_t j = o + 1;
  while (j < lyxz && (kyxz[j] > kyxz[j - 1] || (kyxz[j] >= 2 && kyxz[j] <= neq))) ++j;
  return j < lyxz ? j + 1 : lyxz;
}

// Copies the visit's rows into g; false (nothing held) when the visit reads
// the design in its own order already, names a row outside it, or the copy
// would be too large or cannot be had.
bool gather_rows(const KeptVisit& k, const double* yxz, GatheredRows& g) {
  const RecordVisit& v = k.visit;
  const std::size_t n = v.offset.size();
  bool ascending = true;
  int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t o = v.offset[i];
    if (o < 0 || o >= k.lyxz) return false;
    if (i > 0 && o < v.offset[i - 1]) ascending = false;
    const int64_t end = row_extent(k.kyxz, k.lyxz, o, k.neq);
    total += end - o + (end == k.lyxz ? 1 : 0);
    if (total > kMostGathered) return false;
  }
  if (ascending || n == 0) return false;
  try {
    g.eq.allocate(static_cast<std::size_t>(total));
    g.val.allocate(static_cast<std::size_t>(total));
    g.at.allocate(n + 1);
  } catch (const std::bad_alloc&) {
    g = GatheredRows{};
    return false;
  }
  int64_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t o = v.offset[i];
    const int64_t end = row_extent(k.kyxz, k.lyxz, o, k.neq);
    g.at[i] = static_cast<int32_t>(c);
    std::copy(k.kyxz + o, k.kyxz + end, g.eq.data() + c);
    std::copy(yxz + o, yxz + end, g.val.data() + c);
    c += end - o;
    if (end == k.lyxz) {  // closed as the end of the design closes it
      g.eq[c] = 0;
      g.val[c++] = 0.0;
    }
  }
  g.at[n] = static_cast<int32_t>(c);
  g.taken = 1;
  return true;
}

// Takes again the rows of the copy whose values differ from the design's
// (bit for bit); counts a call that took any.
void refresh_rows(const KeptVisit& k, const double* yxz, GatheredRows& g) {
  const RecordVisit& v = k.visit;
  const std::size_t n = v.offset.size();
  const int32_t* at = g.at.data();
  double* val = g.val.data();
  bool took = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 16 < n) __builtin_prefetch(yxz + v.offset[i + 16]);
    const int64_t o = v.offset[i];
    const int64_t len = std::min<int64_t>(at[i + 1] - at[i], k.lyxz - o);
    const std::size_t bytes = static_cast<std::size_t>(len) * sizeof(double);
    if (std::memcmp(yxz + o, val + at[i], bytes) != 0) {
      std::memcpy(val + at[i], yxz + o, bytes);
      took = true;
    }
  }
  if (took) ++g.taken;
}

int64_t g_formed_taken = 0;  // formings that took the rows of the pass before

// The kept visit whose order `visit` is, or null.
KeptVisit* kept_visit(const RecordVisit& visit) {
  if (g_visits.depth == 0) return nullptr;
  for (const std::unique_ptr<KeptVisit>& k : g_visits.kept)
    if (&k->visit == &visit) return k.get();
  return nullptr;
}

// The inputs of a section's forming, as FormedRows compares and keeps them.
struct FormingInputs {
  const double* yxz;
  const int32_t* kyxz;
  int64_t lyxz;
  const int32_t* keyd;  // the section's N records
  const double* ssp;
  const int32_t* links;
  const int32_t* flags;  // exclusion word of equation c at flags[2c - 1]
  int64_t NCAP, LSSP, LX;
  int32_t neq;
  double base;
  const double* weights;  // a diagonal section's N weights, or null
  int32_t N;
};

bool same_bytes(const void* a, const void* b, std::size_t bytes) {
  return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// b becomes a copy of from[0, n), in its own storage when that has n places.
template <class T>
void copy_into(Filled<T>& b, const T* from, std::size_t n) {
  if (b.size() != n) b.allocate(n);
  if (n > 0) std::copy(from, from + n, b.data());
}

// Lets the kept rows go and keeps none for the rest of the scope; false.
bool refuse(FormedRows& f) {
  f = FormedRows{};
  f.refused = true;
  return false;
}

// Whether the values of the design rows are those the kept rows were
// formed from: the gathered copy not taken again since (`rows` the visit's
// copy, null when the forming reads the design itself), or the own copy.
bool same_design(const FormedRows& f, const FormingInputs& in, const GatheredRows* rows) {
  if (f.rows_taken != 0) return rows != nullptr && rows->held && rows->taken == f.rows_taken;
  return f.own_design &&
         same_bytes(f.design.data(), in.yxz + f.lo, f.design.size() * sizeof(double));
}

// Whether the kept rows were formed from exactly these inputs.
bool formed_from(const FormedRows& f, const FormingInputs& in, const GatheredRows* rows) {
  // The store it would write back must lie inside this one (as it did in the
  // pass that formed it, whose store was as large).
  if (!f.held || f.NCAP != in.NCAP || f.LSSP != in.LSSP || f.lx_before != in.LX ||
      f.lx_after < 0 || f.lx_after > in.NCAP ||
      !same_bytes(&f.base, &in.base, sizeof(double)) ||
      f.weights.size() != (in.weights != nullptr ? static_cast<std::size_t>(in.N) : 0) ||
      f.flags.size() != 2 * static_cast<std::size_t>(in.neq))
    return false;
  const std::size_t nv = static_cast<std::size_t>(in.LSSP + in.LX);
  const std::size_t nl = 2 * static_cast<std::size_t>(in.LX);
  return same_bytes(f.weights.data(), in.weights, f.weights.size() * sizeof(double)) &&
         same_bytes(f.flags.data(), in.flags, f.flags.size() * sizeof(int32_t)) &&
         same_bytes(f.values_before.data(), in.ssp, nv * sizeof(double)) &&
         same_bytes(f.links_before.data(), in.links, nl * sizeof(int32_t)) &&
         same_design(f, in, rows);
}

// Notes the inputs of a forming about to run (nothing held until
// formed_into notes its result); false when they cannot be kept.  `rows` is
// the gathered copy the forming reads, or null.
bool note_inputs(FormedRows& f, const FormingInputs& in, const GatheredRows* rows) {
  f.held = false;
  const bool by_copy = !f.own_design && rows != nullptr && rows->held;
  if (f.lo < 0) {
    // The entries any reader of the section's rows reads (the design rows
    // stay as they are over the scope).
    int64_t lo = in.lyxz, hi = 0;
    for (int32_t i = 0; i < in.N; ++i) {
      const int64_t o = in.keyd[i];
      if (o < 0 || o >= in.lyxz) {
        return refuse(f);
      }
      lo = std::min(lo, o);
      hi = std::max(hi, row_extent(in.kyxz, in.lyxz, o, in.neq));
    }
    f.lo = std::min(lo, hi);
    f.hi = hi;
  }
  const std::size_t nv = static_cast<std::size_t>(in.LSSP + in.LX);
  const std::size_t nl = 2 * static_cast<std::size_t>(in.LX);
  // The copies: the design's part (unless the gathered copy stands for
  // it), the store before and after (after as large again, at the least),
  // the weights.
  const int64_t bytes = (by_copy ? 0 : (f.hi - f.lo) * 8) +
                        2 * (int64_t(nv) * 8 + int64_t(nl) * 4) +
                        (in.weights != nullptr ? int64_t(in.N) * 8 : 0);
  if (bytes > kMostFormedBytes) {
    return refuse(f);
  }
  try {
    if (by_copy) {
      f.design = Filled<double>{};
      f.rows_taken = rows->taken;
    } else {
      copy_into(f.design, in.yxz + f.lo, static_cast<std::size_t>(f.hi - f.lo));
      f.own_design = true;
      f.rows_taken = 0;
    }
    copy_into(f.values_before, in.ssp, nv);
    copy_into(f.links_before, in.links, nl);
    f.flags.assign(in.flags, in.flags + 2 * static_cast<std::size_t>(in.neq));
    if (in.weights != nullptr)
      f.weights.assign(in.weights, in.weights + in.N);
    else
      f.weights.clear();
  } catch (const std::bad_alloc&) {
    return refuse(f);
  }
  f.NCAP = in.NCAP;
  f.LSSP = in.LSSP;
  f.lx_before = in.LX;
  f.base = in.base;
  return true;
}

// Notes the store as the forming left it (LX nodes, `leftout` records set
// aside); nothing is held when it cannot be kept.
void formed_into(FormedRows& f, const double* ssp, const int32_t* links, int64_t LX,
                 int32_t leftout) {
  const std::size_t nv = static_cast<std::size_t>(f.LSSP + LX);
  const std::size_t nl = 2 * static_cast<std::size_t>(LX);
  if (int64_t(nv) * 8 + int64_t(nl) * 4 > kMostFormedBytes) {
    refuse(f);
    return;
  }
  try {
    copy_into(f.values_after, ssp, nv);
    f.links_after = shared_copy(links, nl);
  } catch (const std::bad_alloc&) {
    refuse(f);
    return;
  }
  f.lx_after = LX;
  f.leftout = leftout;
  f.held = true;
}

// The store as the kept forming left it.
void take_formed(const FormedRows& f, double* ssp, int32_t* links, int64_t& LX,
                 int32_t& leftout) {
  if (f.values_after.size() > 0)
    std::copy(f.values_after.data(), f.values_after.data() + f.values_after.size(), ssp);
  if (copy_size(f.links_after) > 0)
    std::copy(copy_data(f.links_after), copy_data(f.links_after) + copy_size(f.links_after), links);
  LX = f.lx_after;
  leftout = f.leftout;
}

}  // namespace

int64_t formed_rows_taken() { return g_formed_taken; }

RecordVisitScope::RecordVisitScope() { ++g_visits.depth; }

RecordVisitScope::~RecordVisitScope() {
  if (--g_visits.depth == 0) {
    std::vector<std::unique_ptr<KeptVisit>>().swap(g_visits.kept);
    g_visits.batch = eqstore::RowBatch::Arrays();
  }
}

const RecordVisit& kept_record_visit_order(const int32_t* kyxz, int64_t lyxz,
                                           const int32_t* keyd, int32_t N, int32_t neqd,
                                           int32_t neq, RecordVisit& scratch) {
  if (g_visits.depth > 0) {
    for (const std::unique_ptr<KeptVisit>& k : g_visits.kept)
      if (k->kyxz == kyxz && k->lyxz == lyxz && k->keyd == keyd && k->N == N &&
          k->neqd == neqd && k->neq == neq)
        return k->visit;
    if (g_visits.kept.size() < kKeptVisits) {
      try {
        g_visits.kept.reserve(kKeptVisits);
        auto k = std::make_unique<KeptVisit>(KeptVisit{kyxz, lyxz, keyd, N, neqd, neq, {}, {}});
        record_visit_order(kyxz, lyxz, keyd, N, neqd, neq, k->visit);
        g_visits.kept.push_back(std::move(k));
        return g_visits.kept.back()->visit;
      } catch (const std::bad_alloc&) {
        // Computed for this pass only.
      }
    }
  }
  record_visit_order(kyxz, lyxz, keyd, N, neqd, neq, scratch);
  return scratch;
}

VisitRows visit_rows(const RecordVisit& visit, const double* yxz, const int32_t* kyxz,
                     int64_t lyxz, bool make) {
  const VisitRows design{yxz, kyxz, lyxz, visit.offset.data(), false};
  if (g_visits.depth == 0) return design;
  for (const std::unique_ptr<KeptVisit>& k : g_visits.kept) {
    if (&k->visit != &visit) continue;
    if (k->kyxz != kyxz || k->lyxz != lyxz) return design;
    GatheredRows& g = k->rows;
    if (!g.tried && make) {
      g.held = gather_rows(*k, yxz, g);
      g.tried = true;  // after the call: a refused copy clears g
    }
    if (!g.held) return design;
    refresh_rows(*k, yxz, g);
    return VisitRows{g.val.data(), g.eq.data(), static_cast<int64_t>(g.eq.size()),
                     g.at.data(), true};
  }
  return design;
}

namespace {

// The arguments of k7vxxs_ that its forming steps use.
struct SectionCall {
  const double* yxz;
  const int32_t* kyxz;
  int64_t lyxz;
  double* ssp;
  int32_t* links;
  int64_t NCAP;
  int64_t& LX;
  int32_t neqd;
  int64_t LSSP;
  const int32_t* keyd;
  const int32_t* flags;
  int32_t N, s, neq, ncomp;
  const int32_t* struc;
  const int64_t* patterns;
  int32_t lstruc;
  const int64_t* strucm;
  const double* gamma;
  double dpmv;
  double* a;
  WorkSpan<double> rowval;
  int32_t* list;
  int32_t* marks;
  double& logdet;
  const double* strlogdet;
  double sigma2;
  int32_t ntrt;
  const int64_t* lbri;
  double* x;
  WorkSpan<int32_t> rowcol;
  int32_t& leftout;
  const int32_t* patno;
  const int32_t* lcainv;
  const double* ainv;
  const int32_t* llainv;
  int64_t wpos, woff;
  int32_t* icur;
  int32_t augment;
  double* aug;
  int32_t augorder, offset, debug;
  int32_t& ifault;
  int32_t unit;

  const int32_t* srec(int32_t k) const { return struc + static_cast<int64_t>(k - 1) * lstruc; }
  const int32_t* rec() const { return srec(s); }  // the section's first structure
  void bad_design() const { k7vflt_(ifault, 130); }
  // Row R of the packed augmented matrix (equations, then the records of
  // all sections), when it is asked for: element (R, c) for c <= R within
  // its order.
  double* augment_at(int64_t r, int64_t c) const {
    if (aug == nullptr || r > augorder || c > r) return nullptr;
    return aug + eqstore::packed(r, c) - 1;
  }
  int64_t augmented_row(int32_t i) const { return int64_t(offset) + neq + i; }
};

// How a multivariate section scales its units' inverse matrices: the
// section factor f, whether it applies, and the per-unit weights of a known
// diagonal residual.
struct MvScale {
  bool multivariate = false;
  double mvf = 1.0;
  bool mvscaled = false;
  const double* mvw = nullptr;
};

// The set-up of a multivariate section: log|R| of its components (the
// trait structure's sums those of its missing-trait patterns over the
// units), the section factor and the weights.  A known residual with one
// column per unit is formed as a univariate section.  False when the call
// ends (fault stored).
bool multivariate_scale(const SectionCall& c, MvScale& mv) {
  const int32_t* rec = c.rec();
  const int32_t cls = word(rec, Word::Class);
  for (int32_t k = c.s; k < c.s + c.ncomp; ++k) c.logdet += c.strlogdet[k - 1];
  mv.mvf = c.sigma2 == 1.0 ? 1.0 : 1.0 / c.sigma2;
  bool divided = false;
  bool diagonal = false;
  if (cls == Class::Identity) {
    if (word(rec, Word::Params) == 1) {
      mv.mvf /= c.gamma[word(rec, Word::First) - 1];
      divided = true;
      // The identity's own parameter u enters log|R| through the records'
      // factor below (log u for every record that enters); its own
      // log-determinant (the units times log u) would count it again.
      c.logdet -= c.strlogdet[c.s - 1];
    }
  } else if (cls > 0) {
    if (c.debug) unit_write(c.unit, "Invalid Multivariate Error Structure\n");
    k7vflt_(c.ifault, 1000 + c.s);
    return false;
  } else {
    const int32_t* kr = &known_word(c.lcainv, -static_cast<int64_t>(cls), KnownWord::Order);
    // Only a diagonal record holds one weight per unit; the multinomial
    // record's pairs are the units' inverse matrices, served by k7vxxm_.
    if (known_word(kr, KnownWord::Type) == Storage::Diagonal) {
      mv.mvw = c.ainv + known_word(kr, KnownWord::Start) - 1;
      if (c.ntrt < 1 || known_word(kr, KnownWord::Order) < c.N / c.ntrt) {  // a weight per unit
        c.bad_design();
        return false;
      }
    }
    diagonal = known_word(kr, KnownWord::Type) == Storage::Diagonal;
    if (c.debug)
      unit_write(c.unit, "XXS 200 %d %d %d %d %d %d\n", known_word(kr, KnownWord::Start),
                 known_word(kr, KnownWord::Order), known_word(kr, KnownWord::Type),
                 known_word(kr, KnownWord::Start), known_word(kr, KnownWord::Side),
                 known_word(kr, KnownWord::Rank));
    if (word(rec, Word::First) == 1) mv.mvf /= c.gamma[0];
    if (known_word(kr, KnownWord::Rank) == 1)
      mv.multivariate = false;  // formed as a univariate section
  }
  if (mv.multivariate) mv.mvscaled = c.sigma2 != 1.0 || divided || diagonal;
  return true;
}

// Record i (trait t of unit u) of a multivariate section: its row of R^-1
// over the unit's traits gathered into a, scaled by the unit's factor, and
// added to the equations (and the augmented matrix).  False when the call
// ends (fault stored).
bool multivariate_record(const SectionCall& c, const MvScale& mv, Former& f, int32_t t,
                         int32_t u, int32_t& stamp) {
  const int32_t ntrt = c.ntrt;
  const int32_t i = (u - 1) * ntrt + t;
  double* a = c.a;
  DesignRow own;
  if (!design_row(c.yxz, c.kyxz, c.lyxz, c.keyd[i - 1], own)) return f.design_fault(), false;
  if (own.val[0] == c.dpmv) {
    ++c.leftout;
    return true;
  }
  ++stamp;
  int64_t nl = 0;
  bool weighted = false;
  for (int32_t t2 = 1; t2 <= ntrt; ++t2) {
    const double r = c.rowval[static_cast<int64_t>(u - 1) * ntrt + t2 - 1];
    if (r == 0.0) continue;
    weighted = true;
    DesignRow row;
    if (!design_row(c.yxz, c.kyxz, c.lyxz, c.keyd[i - t + t2 - 1], row) ||
        !f.gather(row, r, stamp, c.marks, a, c.list, nl))
      return f.design_fault(), false;
  }
  double factor = mv.mvscaled ? mv.mvf : 1.0;
  if (mv.mvscaled && mv.mvw) factor *= mv.mvw[u - 1];
  // A row whose unit matrix row is zero (a record set aside with
  // weight 0, as a generalized model's missing response) adds nothing
  // and is not counted among the rows used.
  if (!weighted || factor == 0.0) {
    ++c.leftout;
    return true;
  }
  // R of the record's unit is its pattern's trait matrix divided by
  // the factor: each record that enters adds -log(factor) to log|R|.
  if (mv.mvscaled) c.logdet -= std::log(std::fabs(factor));
  for (int64_t k = 0; k < nl; ++k) a[c.list[k] - 1] *= factor;
  std::sort(c.list, c.list + nl);
  if (!f.add_record(own, c.list, nl, a)) return false;
  if (c.augment) {
    // (R, c) = a_c, and R^-1 of the record with the unit's records
    // up to it.
    const int64_t R = c.augmented_row(i);
    for (int64_t k = 0; k < nl; ++k)
      if (double* p = c.augment_at(R, c.list[k])) *p = a[c.list[k] - 1];
    for (int32_t t2 = 1; t2 <= t; ++t2) {
      const double r = c.rowval[static_cast<int64_t>(u - 1) * ntrt + t2 - 1];
      if (r == 0.0) continue;
      if (double* p = c.augment_at(R, R - t + t2)) *p = r * factor;
    }
  }
  return true;
}

// A multivariate section, trait by trait: the rows of R^-1 of every unit
// for trait t from its missing-trait pattern, then each unit's record.
void form_multivariate(const SectionCall& c, const MvScale& mv) {
  const int32_t ntrt = c.ntrt, N = c.N;
  if (ntrt < 1 || N % ntrt != 0) return c.bad_design();
  Former f(c.ssp, c.links, c.NCAP, c.LX, c.neqd, c.LSSP, c.neq, c.flags, c.ifault,
           "Out of Memory forming SSP (MultiV)");
  const int32_t nunits = N / ntrt;
  for (int32_t col = 0; col <= c.neq; ++col) c.marks[col] = 0;
  int32_t stamp = 0;
  for (int32_t t = 1; t <= ntrt; ++t) {
    if (k7vxxm_(c.rowval, c.rowcol, t, nunits, ntrt, 0, c.patterns, c.patno, c.rec(), c.x,
                c.wpos, c.woff, c.lcainv, c.ainv, c.llainv, c.icur, c.ifault) != 0)
      return;
    for (int32_t u = 1; u <= nunits; ++u)
      if (!multivariate_record(c, mv, f, t, u, stamp)) return;
  }
}

// A section whose R^-1 is a scaled identity or a known diagonal: each
// record's row times its weight, in an order that keeps the rows they add
// into together (the sums are those of the records' own order up to
// rounding); the formed section is kept and taken again while its inputs
// stay the same.  True when it is kept (taken or noted) for the next pass.
bool form_weighted_records(const SectionCall& c, Former& f, bool diagonal, const int32_t* known,
                           double base) {
  const int32_t neq = c.neq;
  double* a = c.a;
  RecordVisit scratch;
  const RecordVisit& visit =
      kept_record_visit_order(c.kyxz, c.lyxz, c.keyd, c.N, c.neqd, neq, scratch);
  KeptVisit* kept = c.augment == 0 ? kept_visit(visit) : nullptr;
  const FormingInputs in{c.yxz,  c.kyxz, c.lyxz, c.keyd, c.ssp, c.links,
                         c.flags, c.NCAP, c.LSSP, c.LX,   neq,   base,
                         diagonal ? c.ainv + known_word(known, KnownWord::Start) - 1 : nullptr,
                         c.N};
  // The rows as the forming reads them: their gathered copy, when there is
  // one, holds the design's current values from here on.
  const VisitRows rows = visit_rows(visit, c.yxz, c.kyxz, c.lyxz);
  const GatheredRows* gathered = kept != nullptr && rows.gathered ? &kept->rows : nullptr;
  if (kept != nullptr) {
    FormedRows& fr = kept->formed;
    if (fr.refused) {
      kept = nullptr;
    } else if (formed_from(fr, in, gathered)) {
      take_formed(fr, c.ssp, c.links, c.LX, c.leftout);
      fr.changed = 0;
      ++g_formed_taken;
      return true;
    } else if (fr.held && ++fr.changed >= 2) {
      refuse(fr);
      kept = nullptr;
    } else if (fr.held && fr.rows_taken != 0) {
      // The gathered copy was taken again: from here on the design's values
      // are compared with a copy of their own.
      fr.own_design = true;
    }
  }
  if (kept != nullptr && !note_inputs(kept->formed, in, gathered)) kept = nullptr;
  for (std::size_t v = 0; v < visit.record.size(); ++v) {
    const int32_t i = visit.record[v];
    prefetch_records(visit, rows, v);
    const double w = !diagonal ? base : base * c.ainv[known_word(known, KnownWord::Start) + i - 2];
    if (w == 0.0) {
      ++c.leftout;
      continue;
    }
    DesignRow row;
    if (!design_row(rows.yxz, rows.kyxz, rows.lyxz, rows.offset[v], row))
      return f.design_fault();
    int64_t nl = 0;
    for (int64_t k = 0; k < row.len; ++k) {
      const int32_t col = row.eq[k];
      if (col < 1 || col > neq) return f.design_fault();
      if (f.excluded(col)) continue;
      a[col - 1] = w * row.val[k];
      c.list[nl++] = col;
    }
    if (!f.add_record(row, c.list, nl, a)) return false;
    if (c.augment) {
      const int64_t R = c.augmented_row(i);
      for (int64_t k = 0; k < nl; ++k)
        if (double* p = c.augment_at(R, c.list[k])) *p = a[c.list[k] - 1];
      if (double* p = c.augment_at(R, R)) *p = w;
    }
  }
  if (kept == nullptr || f.failed(f.batch.flush()) || c.ifault != 0) return false;
  formed_into(kept->formed, c.ssp, c.links, c.LX, c.leftout);
  return kept->formed.held;
}

// Structured section: rows of R^-1 from the Kronecker product of the
// component inverses, whose orders must span the section's records.
void form_structured(const SectionCall& c, Former& f) {
  const int32_t N = c.N, neq = c.neq;
  double* a = c.a;
  int64_t span = 1;
  for (int32_t k = c.s; k < c.s + c.ncomp; ++k) span *= word(c.srec(k), Word::Order);
  if (c.ncomp < 1 || span != N) return c.bad_design();
  for (int32_t col = 0; col <= neq; ++col) c.marks[col] = 0;
  const int64_t* sm = c.strucm + static_cast<int64_t>(c.s - 1) * kStrucm;
  for (int32_t i = 1; i <= N; ++i) {
    int32_t count = 0;
    // The values of the row take the first N elements, the rows of the
    // components before the last the rest.
    if (k7vxxr_(i, c.ncomp, c.rec(), c.lstruc, c.rowval, c.rowcol, count, 0,
                c.rowval.tail(N, "component rows of the residual"), c.x, c.sigma2, 0, 0, sm,
                c.lbri, c.wpos, c.woff, c.lcainv, c.ainv, c.llainv, c.icur, c.ifault) != 0)
      return;
    int64_t nl = 0;
    for (int32_t q = 0; q < count; ++q) {
      const int32_t k = c.rowcol[q];
      if (k < 1 || k > N) return (void)f.design_fault();
      const double r = c.rowval[k - 1];
      DesignRow row;
      if (!design_row(c.yxz, c.kyxz, c.lyxz, c.keyd[k - 1], row) ||
          !f.gather(row, r, i, c.marks, a, c.list, nl))
        return (void)f.design_fault();
    }
    std::sort(c.list, c.list + nl);
    DesignRow row;
    if (!design_row(c.yxz, c.kyxz, c.lyxz, c.keyd[i - 1], row)) return (void)f.design_fault();
    if (!f.add_record(row, c.list, nl, a)) return;
    if (c.augment) {
      const int64_t R = c.augmented_row(i);
      for (int64_t k = 0; k < nl; ++k)
        if (double* p = c.augment_at(R, c.list[k])) *p = a[c.list[k] - 1];
      for (int32_t q = 0; q < count; ++q)
        if (c.rowcol[q] <= i)
          if (double* p = c.augment_at(R, c.augmented_row(c.rowcol[q])))
            *p = c.rowval[c.rowcol[q] - 1];
    }
  }
}

// How a univariate section's R^-1 is formed: a scaled identity or a known
// diagonal record by record, anything else row by row through the row
// server; `known` becomes the known diagonal's record.
enum class Kind { Identity, Diagonal, Structured };
Kind univariate_kind(const int32_t* rec, int32_t ncomp, const int32_t* lcainv,
                     const int32_t*& known) {
  const int32_t cls = word(rec, Word::Class);
  known = nullptr;
  if (ncomp == 1 && cls == Class::Identity) return Kind::Identity;
  if (ncomp == 1 && cls < 0) {
    known = &known_word(lcainv, -static_cast<int64_t>(cls), KnownWord::Order);
    if (known_word(known, KnownWord::Type) == Storage::Diagonal) return Kind::Diagonal;
  }
  return Kind::Structured;
}

// A univariate section: log|R| (each component's log-determinant per
// record it spans, and N log sigma2), then the records formed by their
// weights or through the row server.
void form_univariate(const SectionCall& c) {
  const int32_t* rec = c.rec();
  const int32_t N = c.N;
  const int32_t* known = nullptr;
  const Kind kind = univariate_kind(rec, c.ncomp, c.lcainv, known);
  if (kind == Kind::Diagonal && known_word(known, KnownWord::Order) < N)
    return c.bad_design();  // too few weights
  for (int32_t k = c.s; k < c.s + c.ncomp; ++k)
    c.logdet += c.strlogdet[k - 1] * N / word(c.srec(k), Word::Order);
  if (c.sigma2 > static_cast<double>(1e-9f)) c.logdet += N * std::log(c.sigma2);

  double base = 1.0 / c.sigma2;
  if (kind == Kind::Identity && word(rec, Word::First) != 0)
    base /= c.gamma[word(rec, Word::First) - 1];
  if (kind == Kind::Diagonal && word(rec, Word::First) > 0)
    base /= c.gamma[word(rec, Word::First) - 1];
  if (c.debug && kind == Kind::Diagonal)
    unit_write(c.unit, " XXR  %d %d %g %g %d %d %g %g\n", c.s, N, c.sigma2, c.strlogdet[c.s - 1],
               word(rec, Word::Order), known_word(known, KnownWord::Start),
               c.ainv[known_word(known, KnownWord::Start) - 1],
               c.ainv[known_word(known, KnownWord::Start) + N - 2]);

  bool held = false;
  {
    Former f(c.ssp, c.links, c.NCAP, c.LX, c.neqd, c.LSSP, c.neq, c.flags, c.ifault);
    if (kind != Kind::Structured) {
      held = form_weighted_records(c, f, kind == Kind::Diagonal, known, base);
      // Records of weight 0 are left out: log|R| is that of the records kept,
      // without the scale and the structure's own parameter of those left out.
      if (kind == Kind::Diagonal && c.leftout > 0 && c.ifault == 0) {
        double per = 0.0;
        if (c.sigma2 > static_cast<double>(1e-9f)) per += std::log(c.sigma2);
        if (word(rec, Word::First) > 0) per += std::log(c.gamma[word(rec, Word::First) - 1]);
        c.logdet -= c.leftout * per;
      }
    } else {
      form_structured(c, f);
    }
  }
  // A section kept for the next pass takes its store from there, without
  // the batch: its arrays go back (to blocks that the ordering and the
  // absorption of this pass take up) instead of staying held over the fit.
  if (held) release_batch_arrays();
}

}  // namespace

bool section_formed_by_records(const int32_t* struc, int32_t lstruc, int32_t first,
                               int32_t ncomp, int32_t mvswitch, const int32_t* lcainv) {
  if (mvswitch > 0 || first < 1) return false;
  const int32_t* known = nullptr;
  return univariate_kind(struc + static_cast<int64_t>(first - 1) * lstruc, ncomp, lcainv,
                         known) != Kind::Structured;
}

// Adds the design rows of residual section s (N records from keyd) to the
// equations: W'R^-1W with the response as column 1, so one pass also forms
// the right-hand sides and y'R^-1y; and the section's log|R| to logdet.
// Reads: the design rows, the structures from s (ncomp of them) and their
// inverses, the known-matrix tables (record weights), the missing-trait
// patterns of a multivariate section (necode > 0).  Writes: the equation
// store (ssp, links, LX), logdet, leftout (rows that carry no weight), the
// augmented matrix when asked for, and the work areas a, list, marks,
// rowval and rowcol.
// Faults: 6 "Out of Memory forming SSP" (the store is full), 130 (a design
// row or section that does not fit its structures), 1000 + s (a
// multivariate section over a structured first component), and those of
// the row servers.
void k7vxxs_(const double* yxz, const int32_t* kyxz, const int64_t& lyxz,
             double* ssp, int32_t* links, int32_t* /*links2*/, const int64_t& NCAP,
             int64_t& LX, const int32_t& neqd, const int64_t& LSSP,
             const int32_t* keyd, const int32_t* flags, const int32_t& N,
             const int32_t& s, const int32_t& neq, const int32_t& ncomp,
             const int32_t* struc, const int64_t* patterns, const int32_t& lstruc,
             const int64_t* strucm, const double* gamma, const double& dpmv,
             double* a, WorkSpan<double> rowval, int32_t* list, int32_t* marks,
             double& logdet, const double* strlogdet, const double& sigma2,
             const int32_t& ntrt, const int32_t& necode, const int64_t* lbri,
             double* x, WorkSpan<int32_t> rowcol, int32_t& leftout, const int32_t* patno,
             const int32_t* lcainv, const double* ainv, const int32_t* llainv,
             const int64_t& wpos, const int64_t& woff, int32_t* icur,
             const int32_t& augment, double* aug, const int32_t& augorder,
             const int32_t& offset, const int32_t& debug, int32_t& ifault,
             const int32_t& unit) {
  leftout = 0;
  if (!equation_store_fits(NCAP, neq, neqd)) {
    k7verror_("Out of Memory forming SSP", 3, 25);
    k7vflt_(ifault, 6);
    return;
  }
  const SectionCall c{yxz,    kyxz,   lyxz,     ssp,       links,  NCAP,   LX,     neqd,
                      LSSP,   keyd,   flags,    N,         s,      neq,    ncomp,  struc,
                      patterns, lstruc, strucm, gamma,     dpmv,   a,      rowval, list,
                      marks,  logdet, strlogdet, sigma2,   ntrt,   lbri,   x,      rowcol,
                      leftout, patno, lcainv,   ainv,      llainv, wpos,   woff,   icur,
                      augment, aug,   augorder, offset,    debug,  ifault, unit};
  MvScale mv;
  mv.multivariate = necode > 0;
  if (mv.multivariate && !multivariate_scale(c, mv)) return;
  if (mv.multivariate)
    form_multivariate(c, mv);
  else
    form_univariate(c);
}

int64_t residual_row_length(const int32_t* struc, int32_t lstruc, int32_t ncomp) {
  int64_t span = 1;
  for (int32_t comp = 1; comp <= ncomp; ++comp) {
    span *= row_server_room(struc[static_cast<int64_t>(comp - 1) * lstruc]);
    if (span > INT32_MAX) return INT64_MAX;  // beyond any area
  }
  return span;
}

int64_t residual_row_work_length(int64_t n) {
  const int64_t room = row_server_room(n);
  return room + (room + 1) / 2;  // values, then the columns two to a double
}

int64_t residual_row_work_length(const int32_t* struc, int32_t lstruc, int32_t ncomp) {
  int64_t need = 0;
  for (int32_t comp = 1; comp < ncomp; ++comp)
    need = std::max(need, residual_row_work_length(struc[static_cast<int64_t>(comp - 1) * lstruc]));
  return need;
}

int64_t largest_structure_order(const int32_t* struc, int32_t lstruc, int32_t nstruc) {
  int64_t n = 1;
  for (int32_t k = 0; k < nstruc; ++k) n = std::max<int64_t>(n, struc[static_cast<int64_t>(k) * lstruc]);
  return n;
}

namespace {

// Row (index mod n) + 1 of G^-1 dG G^-1 = [[0, 0], [0, dH]] for parameter
// dparam (from 0) of a half-order structure G = [[H, I], [I, 0]] (its
// inverse [[0, I], [I, -H]] is what the row server serves): empty in the
// first half, row R - n/2 of dH moved to the second half otherwise.  dH is
// a unit pattern for a diagonal or unstructured H, the matrix-side
// derivative of the factored L D L' form.  Advances index like the row
// server.  1 after a fault.
int32_t half_order_derivative_row(WorkSpan<double> vals, WorkSpan<int32_t> cols, int32_t& count,
                                  int32_t& index,
                                  const int32_t* rec, int32_t dparam, const int64_t* lbri,
                                  double* x, const int32_t* lcainv, const double* ainv,
                                  const int32_t* llainv, int32_t* icur, int32_t& ifault) {
  const int32_t n = word(rec, Word::Order), h = n / 2, R = index % n + 1;
  index /= n;
  count = 0;
  if (R <= h) return 0;
  const int32_t cls = word(rec, Word::Class);
  int64_t loc[3] = {0, 0, 0};
  if (cls == Class::Diagonal) {
    loc[0] = locator::deriv_code(locator::Family::Diagonal, dparam + 1);
  } else if (cls == Class::Unstructured) {
    loc[0] = locator::deriv_code(locator::Family::PackedElement, dparam + 1);
  } else if (cls == Class::Ldl) {
    const int64_t* d = lbri + static_cast<int64_t>(word(rec, Word::First) + dparam - 1) * kLbri;
    std::copy(d, d + 3, loc);
  } else {
    return k7vflt_(ifault, 119);
  }
  // The structure proper: order h, served as a whole matrix.
  int32_t hrec[kStrucWords];
  std::copy(rec, rec + kStrucWords, hrec);
  hrec[static_cast<int>(Word::Order) - 1] = h;
  hrec[static_cast<int>(Word::Half) - 1] = 1;
  int32_t hi = R - h - 1;
  if (k7vvrw_(vals, cols, count, hi, h, loc, hrec, x, 0, cls, lcainv, ainv, llainv, icur,
              ifault) != 0)
    return 1;
  for (int32_t q = 0; q < count; ++q) {
    const int32_t c = cols[q];
    vals.at1(c + h) = vals.at1(c);
    vals.at1(c) = 0.0;
    cols[q] = c + h;
  }
  return 0;
}

}  // namespace

int32_t k7vxxr_(const int32_t& record, const int32_t& ncomp, const int32_t* struc,
                const int32_t& lstruc, WorkSpan<double> rowval, WorkSpan<int32_t> rowcol,
                int32_t& count, const int32_t& /*eighth*/, WorkSpan<double> work, double* x,
                const double& scale, const int32_t& dcomp, const int32_t& dparam,
                const int64_t* strucm, const int64_t* lbri, const int64_t& wpos,
                const int64_t& woff, const int32_t* lcainv, const double* ainv,
                const int32_t* llainv, int32_t* icur, int32_t& ifault) {
  count = 0;
  // Every area is checked against what the row can write before the first
  // write: the row's columns span the product of the component orders.
  const int64_t span = residual_row_length(struc, lstruc, ncomp);
  if (!rowval.fits(span) || !rowcol.fits(span) ||
      !work.fits(residual_row_work_length(struc, lstruc, ncomp)))
    return k7vflt_(ifault, 6);
  // A record in a unit with records of weight 0 takes its row of the kept
  // records' own inverse.
  if (wpos > 0) {
    const int32_t served =
        removed_records::row(record, ncomp, struc, lstruc, rowval, rowcol, work, count, x, scale,
                             dcomp, dparam, strucm, lbri, wpos, woff, lcainv, ainv, llainv, icur,
                             ifault);
    if (served >= 0) return served;
  }
  int32_t index = record - 1;
  int64_t P = 1;  // product of the orders taken so far
  for (int32_t comp = ncomp; comp >= 1; --comp) {
    const int32_t* rec = struc + static_cast<int64_t>(comp - 1) * lstruc;
    const int32_t n = word(rec, Word::Order);
    const int64_t* loc = strucm + static_cast<int64_t>(comp - 1) * kStrucm + 3;
    int32_t mode = 0;
    const bool half_derivative =
        dcomp == comp && word(rec, Word::Params) > 0 && word(rec, Word::Half) == kHalfOrder;
    if (dcomp == comp && word(rec, Word::Params) > 0) {
      // Parameter dparam (from 0) of the component: G^-1 dG G^-1, the second
      // triple of its derivative locator.
      loc = lbri + static_cast<int64_t>(word(rec, Word::First) + dparam - 1) * kLbri + 3;
      mode = -std::max(dparam - word(rec, Word::Proper) + 1, 0);
    }
    if (comp == ncomp) {
      if (half_derivative
              ? half_order_derivative_row(rowval, rowcol, count, index, rec, dparam,
                                          lbri, x, lcainv, ainv, llainv, icur, ifault) != 0
              : k7vvrw_(rowval, rowcol, count, index, n, loc, rec, x, mode,
                        word(rec, Word::Class), lcainv, ainv, llainv, icur, ifault) != 0)
        return 1;
      for (int32_t q = 0; q < count; ++q) rowval.at1(rowcol[q]) /= scale;
    } else {
      // The component's row: its values by column, then its columns as
      // 32-bit integers in the rest of the area.
      const int64_t room = row_server_room(n);
      const WorkSpan<double> uval(work.data(), room, "component row values");
      const WorkSpan<int32_t> ucol(int32_view(work.data() + room), 2 * (work.size() - room),
                                   "component row columns");
      int32_t ucount = 0;
      if (half_derivative
              ? half_order_derivative_row(uval, ucol, ucount, index, rec, dparam,
                                          lbri, x, lcainv, ainv, llainv, icur, ifault) != 0
              : k7vvrw_(uval, ucol, ucount, index, n, loc, rec, x, mode, word(rec, Word::Class),
                        lcainv, ainv, llainv, icur, ifault) != 0)
        return 1;
      if (ucount == 0) {
        count = 0;
        return 0;
      }
      // Expand the list in place from its end: (k', c) -> (k'-1) P + c.
      const int32_t m = count;
      for (int32_t a = ucount; a >= 1; --a) {
        const int64_t kk = ucol[a - 1];
        const double u = uval.at1(kk);
        for (int32_t b = m; b >= 1; --b) {
          const int32_t c = rowcol[b - 1];
          const int64_t col = (kk - 1) * P + c;
          rowval.at1(col) = u * rowval.at1(c);
          rowcol[static_cast<int64_t>(a - 1) * m + b - 1] = static_cast<int32_t>(col);
        }
      }
      count = m * ucount;
    }
    if (count == 0) return 0;
    P *= n;
  }
  if (wpos > 0) {
    const double* w = x + wpos + woff - 1;  // w[k] = x(wpos + woff + k), record k's root weight
    const double wi = w[record];
    for (int32_t q = 0; q < count; ++q) rowval.at1(rowcol[q]) *= wi * w[rowcol[q]];
  }
  return 0;
}

int32_t k7vxxm_(WorkSpan<double> block, WorkSpan<int32_t> rowcol, const int32_t& trait,
                const int32_t& nunits, const int32_t& ntrt, const int32_t& /*sixth*/,
                const int64_t* patterns, const int32_t* patno, const int32_t* struc,
                double* x, const int64_t& wpos, const int64_t& woff,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault) {
  // Multinomial weights: the known record holds two values per record of
  // the section, the diagonal of the unit's tridiagonal inverse and its
  // coupling with the next trait; the rows are read from them directly.
  const int32_t* kr = lcainv;
  if (word(struc, Word::Class) == -code(Class::Autoregressive) &&
      known_word(kr, KnownWord::Type) == Storage::Pairs &&
      known_word(kr, KnownWord::Rank) == ntrt) {
    if (int64_t(nunits) * ntrt > known_word(kr, KnownWord::Order)) {
      k7vflt_(ifault, 130);
      return 1;
    }
    if (!block.fits(int64_t(nunits) * ntrt)) return k7vflt_(ifault, 6);  // a row per unit
    const double* pair = ainv + known_word(kr, KnownWord::Start) - 1;
    auto diag = [&](int64_t i) { return pair[2 * (i - 1)]; };
    auto next = [&](int64_t i) { return pair[2 * (i - 1) + 1]; };
    for (int32_t u = 1; u <= nunits; ++u) {
      double* row = &block[static_cast<int64_t>(u - 1) * ntrt];
      const int64_t i = static_cast<int64_t>(u - 1) * ntrt + trait;  // record of the trait
      std::fill(row, row + ntrt, 0.0);
      row[trait - 1] = diag(i);
      if (trait < ntrt) row[trait] = next(i);
      if (trait > 1) row[trait - 2] = next(i - 1);
    }
    return 0;
  }
  // One row of ntrt values per unit.
  if (nunits < 0 || ntrt < 1 || !block.fits(int64_t(nunits) * ntrt)) return k7vflt_(ifault, 6);
  // The row of the current pattern, before any weights: units of the same
  // pattern in a row reuse it.
  std::vector<double> plain(static_cast<size_t>(std::max(ntrt, 1)));
  int32_t previous = -1;
  for (int32_t u = 1; u <= nunits; ++u) {
    double* row = &block[static_cast<int64_t>(u - 1) * ntrt];
    const int32_t p = patno[u - 1];
    if (p != previous || u == 1) {
      std::fill(plain.begin(), plain.end(), 0.0);
      if (p != 0) {
        const int64_t* loc = patterns + kPatternEntryWords * (p - 1) + 2;
        int32_t index = trait - 1, count = 0;
        const int32_t none = 0;
        if (k7vvrw_(WorkSpan<double>(plain.data(), ntrt, "trait row"), rowcol, count, index, ntrt,
                    loc, struc, x, none, none, lcainv, ainv, llainv, icur, ifault) != 0)
          return 1;
      }
    }
    previous = p;
    std::copy(plain.begin(), plain.end(), row);
    if (wpos > 0) {
      // Root weights in unit order: w[t] = x(wpos + woff + (u - 1) ntrt + t).
      const double* w = x + wpos + woff - 1 + static_cast<int64_t>(u - 1) * ntrt;
      for (int32_t t2 = 1; t2 <= ntrt; ++t2) row[t2 - 1] *= w[trait] * w[t2];
    }
  }
  return 0;
}

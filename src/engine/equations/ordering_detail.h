// Internals shared by the ordering methods and their elimination lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "equations/store.h"
#include "services/large_buffer.h"

// Eliminates the equation at position p into position top: its unplaced
// neighbours are listed in IW(2,1..c), their counts lowered by `weight`,
// and the list is merged into the row of each sparse neighbour.  Returns 1
// on a failure (cells exhausted, or ifault 1111 for an inconsistent
// complement row), 0 when the pivot's row held nothing but itself, else 2
// with c in `listed`.
int32_t eliminate_into_neighbours(int32_t* cells, int64_t& LX, const int32_t* ISZ,
                                  const int64_t& MAXLX, int32_t* IW, int32_t* positions,
                                  int32_t neqd, int32_t NEBOT, int32_t NEMID, int32_t neq,
                                  int32_t top, int32_t p, int32_t weight, int32_t H,
                                  int32_t& free, int32_t& ifault, int32_t unit, int32_t& listed);

// Room beyond `end` that marked_places may write into `out`.
constexpr size_t kMarkedPlacesSlack = 16;

// The places j in 0 .. end - 1 of a row of (member, cell) pairs whose member
// v has mark[min(v, top)] == stamp (v read as unsigned, so a negative member
// reads mark[top]), ascending, into out[0 ..]; returns their number.  out
// has room for end + kMarkedPlacesSlack places; the places past the count
// are scratch.
size_t marked_places(const int32_t* pairs, size_t end, const int32_t* mark, uint32_t top,
                     int32_t stamp, int32_t* out);

// Exchanges the equations at positions p and q (both words of the table).
inline void exchange_positions(eqstore::Links& P, int32_t p, int32_t q) {
  if (p == q) return;
  const int32_t ep = P.word(2, p), eq = P.word(2, q);
  P.word(2, q) = ep;
  P.word(1, ep) = q;
  P.word(2, p) = eq;
  P.word(1, eq) = p;
}

// The first step of dropping the equation at position p: it goes to the
// bottom of the positions (NEBOT), which moves up past it.  Returns it.
inline int32_t drop_to_bottom(eqstore::Links& P, int32_t p, int32_t& NEBOT) {
  exchange_positions(P, p, NEBOT);
  const int32_t e = P.word(2, NEBOT);
  ++NEBOT;
  return e;
}

// Links the new cell n holding x into the row whose first cell is r: behind
// cell prev, before `next` (0: none), or, with no prev (0), before the first
// cell, which stays the row's first: it takes x and n what it held.
// Returns the cell that now holds x.
inline int32_t link_cell(eqstore::Links& c, int32_t r, int32_t prev, int32_t next, int32_t n,
                         int32_t x) {
  if (prev == 0) {
    c.word(1, n) = c.word(1, r);
    c.word(2, n) = c.word(2, r);
    c.word(1, r) = x;
    c.word(2, r) = n;
    return r;
  }
  c.word(1, n) = x;
  c.word(2, n) = next;
  c.word(2, prev) = n;
  return n;
}

// The next pivot proposed after the elimination that listed IW(2,1..count):
// the undelayed sparse neighbour of smallest count, the lowest list place on
// ties, into IW(2,1) (1: none); clears the delay marks W(2,.) it passes and
// IW(2, neqd + 1 .. count + 1).
void propose_next_pivot(int32_t* IW, int32_t* W, int32_t neqd, int32_t neq, int32_t count);

// The length from which a row that has grown is hashed (RowSets::Row).
constexpr int32_t kHashedRows = 128;
// The words of the row pool no row holds beyond which (and beyond half the
// pool) the rows are packed together again.
constexpr int64_t kRepackFrom = int64_t(1) << 16;

// The rows of the sparse equations during one ordering by the main method,
// held as sets instead of cells: a row in normal form holds its members, a
// row in complement form its non-members (the end marker of its cells
// implied).  The routines below change the rows, counts, positions, IW, W
// and LX exactly as the list routines do on cells (k7veabb_, k7vedrb_,
// k7veivb_): a row's cells are one per member (per non-member and the end
// marker), and the free chain is kept only as its length, since a new cell
// comes from the chain exactly when it holds two or more.  After `build` no
// cell is read or written.
//
// The rows start as ascending arrays, which cost what a row holds, however
// many equations there are.  Once the equations still unplaced (the dense
// block and the positions nebot .. netop) are few enough that a bit set
// over them for each of their rows fits a given size (`compact`), their
// rows become such bit sets, on which the merges of the dense remainder of
// the elimination are word operations; a member outside those equations
// (placed or at the bottom already, never listed again) stays in a short
// array beside the row's bits.  A long array row that the merges make
// longer is hashed while the free chain holds more cells than a pivot's
// list: a merge then asks the table about each listed equation, where the
// array needs a search, and the cells come out as on the array, since
// with such a chain where the pivot stood in the row changes no cell.
class RowSets {
 public:
  // Reads the rows from their cells and the free chain's length from its
  // walk.  False (nothing kept) when a row is not in normal form with
  // members strictly ascending within 1 .. neq, or memory runs out.
  bool build(const int32_t* cells, int32_t free, int64_t LX, int32_t neqd, int32_t neq);
  // The rows in symmetric form straight from the store's links (nodes 1 ..
  // LX, the header of equation e at node e - neqd), with the counts in
  // IW(1,.), the tail cells in IW(2,.), LX and the chain that the lists'
  // copy of the store and completion of its rows leave (see
  // symmetric_lists).  False (nothing kept, LX as it was, IW(2,.) of the
  // sparse equations changed) when a row's members do not strictly ascend
  // within 1 .. neq, a link leaves the nodes, the completion would pass
  // MAXLX, or memory runs out.
  bool build_from_store(const int32_t* links, int64_t& LX, int64_t MAXLX, int32_t neqd,
                        int32_t neq, int32_t* IW);
  void clear();
  bool active() const { return !rows_.empty(); }
  // The rows of the equations at positions 1 .. neqd and nebot .. netop to
  // bit sets over those equations, when the sets take at most `max_bytes`
  // (nothing done otherwise); once they are bit sets, again over the
  // equations left when those are a quarter of the bits.  Every later step
  // must keep its unplaced equations among them: positions below nebot and
  // above netop hold none.
  void compact(const int32_t* positions, int32_t NEBOT, int32_t NETOP, size_t max_bytes);
  bool compacted() const { return words_ != 0; }

  // The elimination of eliminate_into_neighbours and the proposal of
  // k7veabb_ (same arguments, results and faults).
  int32_t eliminate(int64_t& LX, const int32_t* ISZ, int64_t MAXLX, int32_t* IW,
                    int32_t* positions, int32_t* W, int32_t NEBOT, int32_t NEMID, int32_t top,
                    int32_t p, int32_t weight, int32_t H);
  // The drop of k7vedrb_.
  void drop(int32_t* IW, int32_t* positions, int32_t& NEBOT, int32_t NEMID, int32_t p,
            int32_t weight);

  bool complement(int32_t e) const { return rows_[row(e)].complement; }
  // Fetches e's row record before it is read (forced inline, see
  // Orderer::fetch).
  __attribute__((always_inline)) void fetch(int32_t e) const {
    __builtin_prefetch(&rows_[row(e)]);
  }
  // Members of e's row above neqd (none in complement form).
  int64_t sparse_members(int32_t e) const;
  // The count pass_sort gives a row in normal form: 1, plus for each member
  // after the lowest 1, and 1 more when its position is in lo .. hi.
  int32_t recount(int32_t e, const int32_t* positions, int32_t lo, int32_t hi) const;

  // For the search of identical rows, before `compact`: e's members
  // (normal form), ascending; the row cut to its first member, the cells
  // behind it freed; the members other than the first for which `gone`
  // holds taken out, a cell freed for each.
  const int32_t* members(int32_t e, size_t& n) const;
  void cut(int32_t e);
  template <class Gone>
  void take_out(int32_t e, Gone gone);

  // For checks against the cells: e's members (normal form) or non-members
  // (complement form), ascending; its cells; whether its cells went to the
  // free chain; the chain's length.
  std::vector<int32_t> listed_of(int32_t e) const;
  int64_t cells(int32_t e) const { return rows_[row(e)].cells; }
  bool freed(int32_t e) const { return rows_[row(e)].freed; }
  int64_t chain() const { return chain_; }

 private:
  // A row: its array in pool_ (members or non-members; after compaction
  // only those outside the bit sets), its bit set (slot, -1 for none), its
  // cells and form.  A long row in normal form that has moved for room
  // (grown) is held hashed once a merge reaches it: its array is then the
  // bits of its dense members and an open-addressed table of the others
  // (RowSets::Hashed), cap the whole area and len its number of members.
  // A merge that needs the order of its members, and every reader of the
  // array, first sorts it back.
  struct Row {
    int64_t off = 0;
    int32_t len = 0, cap = 0;
    int32_t slot = -1;
    int32_t cells = 0;
    bool complement = false, freed = false, hashed = false, grown = false;
  };
  size_t row(int32_t e) const { return static_cast<size_t>(e - neqd_ - 1); }
  int32_t* array(const Row& r) { return pool_.data() + r.off; }
  const int32_t* array(const Row& r) const { return pool_.data() + r.off; }
  uint64_t* bits(const Row& r) { return bits_.data() + size_t(r.slot) * words_; }
  const uint64_t* bits(const Row& r) const { return bits_.data() + size_t(r.slot) * words_; }
  void take(int64_t k, int64_t& LX);
  // r's array to the end of the pool, `cap` words from there (the pool's
  // tail, in the order rows went there, is kept for repack).
  int64_t to_end(Row& r, int64_t cap);
  void repack();
  void reserve(Row& r, int32_t need);
  void release(Row& r);
  // Equations of the dense block and of positions lo .. hi, ascending.
  const std::vector<int32_t>& eligible(const int32_t* positions, int32_t lo, int32_t hi);
  bool to_complement(int32_t i, int64_t& LX, int64_t MAXLX, const int32_t* positions,
                     int32_t NEBOT, int32_t top);
  void merge(int32_t i, int32_t e, int64_t& LX, int32_t& rowcount);
  void merge_hashed(Row& r, int32_t e, int32_t& rowcount);
  struct Hashed;
  Hashed new_area(Row& r, int64_t n);
  int32_t dense_words() const { return neqd_ / 32 + 1; }
  // A row to its table (hash) and back to its ascending array (unhash;
  // const for the readers, as the form a row is held in is no part of it).
  void hash(Row& r);
  void unhash(const Row& r) const;
  void merge_bits(int32_t i, int32_t e, int64_t& LX, int32_t& rowcount);
  template <int Op>
  int64_t list_words(uint64_t* b, size_t end) const;
  // The bit of equation x (after compaction; -1 for none), and the
  // equation of bit b.
  int32_t bit_of(int32_t x) const { return x <= neqd_ ? x : index_[x]; }
  int32_t eq_of(int32_t b) const { return universe_[b]; }
  // The highest bit whose equation is at most x.
  int32_t bit_at_or_below(int32_t x) const;

  int32_t neqd_ = 0, neq_ = 0;
  int32_t hashed_from_ = kHashedRows;
  int64_t repack_from_ = kRepackFrom;
  int64_t chain_ = 0;
  HugePageVector<Row> rows_;
  HugePageVector<int32_t> pool_;
  int64_t garbage_ = 0;  // words of pool_ no row holds
  // The rows' places in the pool, ascending: below tail_ the rows of
  // placed_ (all rows in their order when it is empty and none has been
  // repacked), from tail_ on the rows of moved_ with the place each went to
  // (a row that moved again is in it again; only its last entry holds).
  int64_t tail_ = 0;
  bool repacked_ = false;
  HugePageVector<int32_t> placed_;
  HugePageVector<std::pair<int32_t, int64_t>> moved_;
  // The pivot's list, ascending, the weights beyond 1 of its members, and
  // scratch of a merge.
  std::vector<int32_t> list_, weights_, fresh_, places_, eligible_;
  int32_t eligible_lo_ = -1, eligible_hi_ = -1;
  // After compaction: the equations of the bits (universe_[b], bit 0 none),
  // the bit of each sparse equation (-1 for none), the bit sets, words per
  // set; the list as bits (words lo_ .. hi_ set) with its group leaders and
  // their weights; the equations eligible for complement form.
  std::vector<int32_t> universe_;
  HugePageVector<int32_t> index_;
  HugePageVector<uint64_t> bits_;
  std::vector<uint64_t> list_bits_, spare_;
  std::vector<uint32_t> list_words_;  // the words that hold list bits
  bool dense_list_ = false;
  bool spare_set_ = false;  // spare_ holds the equations eligible for complement form
  // The bits of the equations not yet eliminated or dropped.
  std::vector<uint64_t> live_;
  size_t words_ = 0, lo_ = 1, hi_ = 0;
  std::vector<std::pair<int32_t, int32_t>> leaders_;
};

template <class Gone>
void RowSets::take_out(int32_t e, Gone gone) {
  Row& r = rows_[row(e)];
  unhash(r);
  int32_t* a = array(r);
  int32_t n = 1;
  for (int32_t k = 1; k < r.len; ++k) {
    if (gone(a[k])) continue;
    a[n++] = a[k];
  }
  const int32_t removed = r.len - n;
  r.len = n;
  r.cells -= removed;
  chain_ += removed;
}

// A switch for the engine tests: the main method's ordering on row sets
// (kAuto), always on the lists (kLists), or on the lists with the row sets
// run beside them and compared after every elimination and drop (kShadow).
// `bits_bytes` bounds the bit sets of the rows (the default allows about
// 11,000 unplaced equations; 0 keeps the arrays to the end).  `steps` counts
// the operations done on row sets, `compared` the comparisons made, `differ`
// those that found a difference, `first` the first difference,
// `compacted_at` the number of unplaced equations when the rows became bit
// sets (0: never), `recompacted` the times they became bit sets over fewer
// equations.  With `fail_at` the elimination of that step finds no
// memory.  `hashed_from` is the length from which a grown row is hashed,
// `hashed` counts the merges into hashed rows and `sorted_again` the
// hashed rows sorted back.  `repack_from` is the room no row holds beyond
// which the rows are packed together again (when it is also half the
// pool; a negative value packs them at every elimination that finds any),
// `repacked` counts the repacks.
enum class RowSetsMode { kAuto, kLists, kShadow };
constexpr size_t kRowBitsBytes = size_t(16) << 20;
struct RowSetsCheck {
  RowSetsMode mode = RowSetsMode::kAuto;
  size_t bits_bytes = kRowBitsBytes;
  int32_t hashed_from = kHashedRows;
  int64_t repack_from = kRepackFrom;
  int64_t hashed = 0, sorted_again = 0, repacked = 0;
  int64_t steps = 0, compared = 0, differ = 0, fail_at = -1;
  int32_t compacted_at = 0, recompacted = 0;
  std::string first;
  void reset() { *this = RowSetsCheck(); }
};
RowSetsCheck& row_sets_check();

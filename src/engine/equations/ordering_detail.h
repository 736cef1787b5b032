// Internals shared by the ordering methods and their elimination lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "equations/store.h"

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

// The rows of the sparse equations during one ordering by the main method,
// as bit sets over the equations 1 .. neq: a row in normal form holds its
// members, a row in complement form its non-members (the end marker of its
// cells implied).  The routines below change the rows, counts, positions,
// IW, W and LX exactly as the list routines do on cells (k7veabb_,
// k7vedrb_, k7veivb_): a row's cells are one per member (per non-member
// and the end marker), and the free chain is kept only as its length, since
// a new cell comes from the chain exactly when it holds two or more.  After
// `build` no cell is read or written.
class BitRows {
 public:
  // Reads the rows from their cells and the free chain's length from its
  // walk.  False (nothing kept) when a row is not in normal form with
  // members strictly ascending within 1 .. neq, or the bit sets would pass
  // `max_bytes`.
  bool build(const int32_t* cells, int32_t free, int64_t LX, int32_t neqd, int32_t neq,
             size_t max_bytes);
  void clear();
  bool active() const { return words_ != 0; }

  // The elimination of eliminate_into_neighbours and the proposal of
  // k7veabb_ (same arguments, results and faults).
  int32_t eliminate(int64_t& LX, const int32_t* ISZ, int64_t MAXLX, int32_t* IW,
                    int32_t* positions, int32_t* W, int32_t NEBOT, int32_t NEMID, int32_t top,
                    int32_t p, int32_t weight, int32_t H);
  // The drop of k7vedrb_.
  void drop(int32_t* IW, int32_t* positions, int32_t& NEBOT, int32_t NEMID, int32_t p,
            int32_t weight);

  bool complement(int32_t e) const { return meta_[row(e)].complement; }
  // Members of e's row above neqd (none in complement form).
  int64_t sparse_members(int32_t e) const;
  // The count pass_sort gives a row in normal form: 1, plus for each member
  // after the lowest 1, and 1 more when its position is in lo .. hi.
  int32_t recount(int32_t e, const int32_t* positions, int32_t lo, int32_t hi) const;

  // For checks against the cells: e's members (normal form) or non-members
  // (complement form), ascending; its cells; whether its cells went to the
  // free chain; the chain's length.
  std::vector<int32_t> listed_of(int32_t e) const;
  int64_t cells(int32_t e) const { return meta_[row(e)].cells; }
  bool freed(int32_t e) const { return meta_[row(e)].freed; }
  int64_t chain() const { return chain_; }

 private:
  struct Meta {
    int64_t cells = 0;
    bool complement = false, freed = false;
  };
  size_t row(int32_t e) const { return static_cast<size_t>(e - neqd_ - 1); }
  uint64_t* bits(int32_t e) { return bits_.data() + row(e) * words_; }
  const uint64_t* bits(int32_t e) const { return bits_.data() + row(e) * words_; }
  void take(int64_t k, int64_t& LX);
  bool to_complement(int32_t i, int64_t& LX, int64_t MAXLX, const int32_t* positions,
                     int32_t NEBOT, int32_t top);
  void merge(int32_t i, int32_t e, int64_t& LX, int32_t& rowcount);

  size_t words_ = 0;
  int32_t neqd_ = 0, neq_ = 0;
  int64_t chain_ = 0;
  std::vector<uint64_t> bits_;
  std::vector<Meta> meta_;
  // The pivot's list as bits (words lo_ .. hi_ set), its group leaders with
  // their weights, and the scratch of the complement form.
  std::vector<uint64_t> list_, spare_;
  size_t lo_ = 1, hi_ = 0;
  std::vector<std::pair<int32_t, int32_t>> leaders_;
};

// A switch for the engine tests: the main method's ordering on bit rows when
// they fit (kAuto), always on the lists (kLists), or on the lists with the
// bit rows run beside them and compared after every elimination and drop
// (kShadow).  `steps` counts the operations done on bit rows, `compared` the
// comparisons made, `differ` those that found a difference, `first` the
// first difference.
enum class BitRowsMode { kAuto, kLists, kShadow };
struct BitRowsCheck {
  BitRowsMode mode = BitRowsMode::kAuto;
  int64_t steps = 0, compared = 0, differ = 0;
  std::string first;
  void reset() { *this = BitRowsCheck(); }
};
BitRowsCheck& bit_rows_check();

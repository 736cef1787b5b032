// What the variance-structure folder offers the rest of the engine: the
// structure evaluation, the matrix locators and the row server that is the only
// read path to a formed matrix, the known-matrix log-determinants, the packed
// products and the missing-trait pattern table.
#pragma once
#include <cstdint>

// ---------------------------------------------------------------------------
// Matrix locators
//
// A locator triple is (code, aux, pos).  Two encodings are kept apart from the
// plain vocabulary of the row server:
//
// * The aux word of a heterogeneous-variance structure names the work-stack
//   position of its vector of standard deviations (or their reciprocals).  A
//   work-stack position can be any positive number, so it is tagged: the aux
//   word is kHetAux + position.  Any other positive aux word (an index or a
//   count of some derivative families) means "no scaling".
// * Derivative codes name a family and an element j.  Each family has a fixed
//   band of codes (diagonal element 100 + j up to 1000, packed element
//   1000 + j up to 5000, ...).  An element that does not fit its band is coded
//   kWideCode x family + j instead, so large orders never spill into the next
//   family.  Always build derivative codes with deriv_code().
namespace locator {

constexpr int64_t kHetAux = int64_t(1) << 40;
constexpr int64_t kWideCode = int64_t(1) << 40;

inline int64_t het_aux(int64_t position) { return kHetAux + position; }

enum class Family : int {
  Diagonal = 1,       // diagonal element j            (101 ... 1000)
  PackedElement,      // element j of a packed matrix  (1001 ... 5000)
  ToeplitzLag,        // lag j of a Toeplitz matrix    (5001 ... 5100)
  StrictLower,        // strictly lower element j      (5101 ... 6000)
  Ldl,                // general L D L' element j      (6001 ... 7000)
  Antedependence,     // antedependence element j      (7001 ... 10000)
  FaCorrelation,      // factor-analytic loading, correlation form (10001 ... 13000)
  FaDirect,           // factor-analytic loading, direct form      (13001 ... 15000)
  ExtendedFa,         // extended factor-analytic parameter        (15001 ... 17500)
  FaRangeLimited,     // direct-form loading with a range limit    (17501 ...)
};
constexpr int kFamilies = 10;

// The locator code of element j (j >= 1) of a family.
int64_t deriv_code(Family family, int64_t j);

// Splits a derivative code into its family and element; false for a code that
// is not a derivative code (below 101, or 100 itself).
bool deriv_decode(int64_t code, Family& family, int64_t& j);

}  // namespace locator

// Row server: row (irow mod n) + 1 of the matrix that the locator triple `loc`
// designates, as values by column in vals(1..n) and the columns in
// cols(1..ncol); irow is replaced by irow / n.  Returns 1 after a fault (code
// in ifault), else 0.
int32_t k7vvrw_(double* vals, int32_t* cols, int32_t& ncol, int32_t& irow,
                const int32_t& n, const int64_t* loc, const int32_t* strucr,
                const double* x, const int32_t& ivsel, const int32_t& iclass,
                const int32_t* lcainv, const double* ainv, const int32_t* llainv,
                int32_t* icur, int32_t& ifault);

// Row irow (1-based) of a symmetric matrix stored as sparse lower rows, times
// scale; rows must be asked for in ascending order from row 1 within a pass.
void k7vvar_(double* vals, int32_t* cols, int32_t& ncol, const int32_t& irow,
             const int32_t& n, const double* v, const double& scale,
             const int32_t* rowptr, const int32_t* colidx,
             const int32_t& lowonly, int32_t* icur);

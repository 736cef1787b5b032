// User-defined variance structures: before every pass the structure's R
// function is called through the package's `foo` with the current parameters;
// the matrix and its derivatives it returns go into the structure's block of
// ainv.  Every returned object is checked before anything is written.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "boundary/boundary.h"
#include "setup/setup.h"

namespace tamzel_r {

namespace {

// The function `name` as seen from R's global environment, or R's NULL.
SEXP find_function(const std::string& name, Protector& protect) {
  // The lookup goes through get0 because it returns NULL for a missing name, where get would raise
  // an R error; aidown turns that NULL into a message naming the function. Mode "function" makes
  // the search pass over a variable of the same name that holds data.
  SEXP call = protect(r_safe([&] {
    SEXP x = PROTECT(Rf_mkString(name.c_str()));
    SEXP mode = PROTECT(Rf_mkString("function"));
    SEXP c = Rf_lang4(Rf_install("get0"), x, R_GlobalEnv, mode);
    UNPROTECT(2);
    SET_TAG(CDR(CDR(c)), Rf_install("envir"));
    SET_TAG(CDR(CDR(CDR(c))), Rf_install("mode"));
    return c;
  }));
  return protect(r_eval(call, R_BaseEnv));
}

// `foo` of this package's namespace.
SEXP package_foo(Protector& protect) {
  SEXP ns = protect(r_safe([] {
    SEXP n = PROTECT(Rf_mkString("aireml"));
    SEXP e = R_FindNamespace(n);
    UNPROTECT(1);
    return e;
  }));
  // The raw binding is read from the namespace frame alone, so a `foo` in the user's workspace
  // cannot take its place. It may still be an unevaluated promise, which has to be forced before
  // the closure test below.
  SEXP f = r_safe([&] { return Rf_findVarInFrame(ns, Rf_install("foo")); });
  if (TYPEOF(f) == PROMSXP) f = protect(r_eval(f, ns));  // lazy-loaded binding
  if (f == R_UnboundValue || TYPEOF(f) != CLOSXP)
    throw RInputError("Internal error: function foo not found in the package namespace");
  return f;
}

// One returned object, classified and checked against the order n.
struct Piece {
  enum Kind { kDense, kTriplet, kDiag, kPacked } kind = kDense;
  SEXP x = R_NilValue;  // coerced to double, protected by the caller
  // Number of doubles the piece takes in the block: n for a diagonal, n(n+1)/2 for the other
  // kinds, whatever the number of triplets.
  R_xlen_t advance = 0;
};

// Classifies by shape first and converts to double afterwards. For n = 3 a matrix or triplet set
// takes 6 places, while a plain vector must hold 3 values (diagonal) or 6 (packed triangle). Any
// other shape or length throws.
Piece check_piece(SEXP g, int n, const std::string& fun, Protector& protect) {
  Piece p;
  // Widened before multiplying: at n = 65536 the product n(n+1) no longer fits an int.
  const long long T = static_cast<long long>(n) * (n + 1) / 2;
  if (is_dense(g)) {
    const int d = INTEGER(Rf_getAttrib(g, R_DimSymbol))[0];
    if (d != n) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "Structure mismatch: %d %d\n", d, n);
      throw RInputError(buf);
    }
    p.kind = Piece::kDense;
    p.advance = static_cast<R_xlen_t>(T);
  } else if (is_triplet(g)) {
    p.kind = Piece::kTriplet;
    p.advance = static_cast<R_xlen_t>(T);
  } else if (is_vector(g)) {
    const R_xlen_t len = Rf_xlength(g);
    if (len != n && len != T)
      throw RInputError("Function " + fun + " returned a vector of " + std::to_string(len) +
                        " values; a structure of order " + std::to_string(n) + " needs " +
                        std::to_string(n) + " (diagonal) or " + std::to_string(T) +
                        " (packed triangle).\n");
    // At order 1 both lengths are 1, and the piece counts as a diagonal.
    p.kind = len == n ? Piece::kDiag : Piece::kPacked;
    p.advance = len;
  } else {
    char buf[600];
    std::snprintf(buf, sizeof buf, "Invalid object returned by %s.\n", fun.c_str());
    throw RInputError(buf);
  }
  p.x = protect(r_safe([&] { return Rf_coerceVector(g, REALSXP); }));
  if (p.kind == Piece::kTriplet) {
    // Triplets lie column by column: t rows, then t columns, then t values.
    const R_xlen_t t = Rf_xlength(p.x) / 3;
    const double* v = REAL(p.x);
    for (R_xlen_t k = 0; k < t; ++k) {
      const double r = v[k], c = v[t + k];
      // Written as a negated range test so that a NaN index fails too. The range is tested before
      // the casts, which therefore see only values that fit.
      if (!(r >= 1 && r <= n && c >= 1 && c <= r) || r != static_cast<long long>(r) ||
          c != static_cast<long long>(c)) {
        char buf[600];
        std::snprintf(buf, sizeof buf,
                      "Function %s returned triplet %lld (row %g, column %g) outside the lower "
                      "triangle of order %d.\n",
                      fun.c_str(), static_cast<long long>(k + 1), r, c, n);
        throw RInputError(buf);
      }
    }
  }
  return p;
}

}  // namespace

// Pairs each user-defined structure with the known records whose type word is OwnMatrix plus the
// structure's number, the sum that add_structure_number forms during set-up. One structure may
// serve several records, and its function is called once for each of them.
void aidown(FIXED& known, VSTRUCT& s) {
  for (int st = 1; st <= s.nstruc; ++st) {
    const int* rec = &word(s.struc.data(), _struc, st, Word::Order);
    if (word(rec, Word::Class) != Class::Own) continue;
    const int n = word(rec, Word::Order), np = word(rec, Word::Params),
              first = word(rec, Word::First);
    for (int r = 0; r < known.nainv; ++r) {
      const int* L = &known_word(known.locainv.data(), r + 1, KnownWord::Order);
      if (known_word(L, 1, KnownWord::Type) != code(Storage::OwnMatrix) + st) continue;
      Protector protect;
      const std::string& fun = known.ainv_src[static_cast<std::size_t>(r)];
      if (n != known_word(L, 1, KnownWord::Order))
        throw RInputError(
            "Structure mismatch: " + std::to_string(known_word(L, 1, KnownWord::Order)) + " " +
            std::to_string(n) + "\n");
      // The range is tested only with parameters present, since a structure without any carries a
      // first position of 0. With first = 4 and np = 2, positions 4 and 5 are read, so ngamma must
      // be at least 5.
      if (np > 0 && (first < 1 || first + np - 1 > s.ngamma))
        throw RInputError("Internal error: parameters of structure " + std::to_string(st) + " out of range");

      SEXP kappa = protect(r_alloc(REALSXP, np));
      // The R function gets a fresh vector, so nothing it does to its argument reaches the stored
      // parameters.
      for (int k = 0; k < np; ++k) REAL(kappa)[k] = s.gammas[static_cast<std::size_t>(first - 1 + k)];
      SEXP order = protect(r_alloc(INTSXP, 1));
      INTEGER(order)[0] = n;

      SEXP f = find_function(fun, protect);
      if (f == R_NilValue) {
        throw RInputError(text("No definition for function %s.\n", fun.c_str()));
      }
      SEXP foo = package_foo(protect);
      SEXP call = protect(r_safe([&] { return Rf_lang4(foo, f, order, kappa); }));
      SEXP val = protect(r_eval(call, R_GlobalEnv));
      // Element 0 is the matrix, and elements 1 to np are the derivatives, one per parameter.
      if (TYPEOF(val) != VECSXP || Rf_xlength(val) != np + 1)
        throw RInputError(text("Function %s must return a list of length %d.\n", fun.c_str(), np + 1));

      SEXP inv = r_safe([&] { return Rf_getAttrib(val, Rf_install("INVERSE")); });
      // Stays 0 when the attribute is absent or empty. A nonzero value negates the derivatives,
      // but not the matrix, and changes the second code word below.
      int v = 0;
      if (inv != R_NilValue && Rf_xlength(inv) > 0) v = first_int_or(inv, 0, "attribute INVERSE of the value of " + fun);

      // Check every element, then write.
      std::vector<Piece> pieces;
      long long need = 0;
      for (int g = 0; g <= np; ++g) {
        pieces.push_back(check_piece(VECTOR_ELT(val, g), n, fun, protect));
        need += pieces.back().advance;
      }
      // The structure is read with one stride, that of a diagonal or of a
      // packed triangle: the pieces cannot mix the two.
      const auto diagonal = [](const Piece& p) { return p.kind == Piece::kDiag; };
      // Order 1 is exempt: a vector of one value counts as diagonal and a 1 by 1 matrix as dense,
      // yet both take one place, so the stride agrees.
      if (n > 1 && std::any_of(pieces.begin(), pieces.end(), diagonal) &&
          !std::all_of(pieces.begin(), pieces.end(), diagonal))
        throw RInputError(text("Function %s returned diagonal vectors together with matrices; "
                               "return every piece as a vector of %d values or every piece as a "
                               "matrix.\n",
                               fun.c_str(), n));
      const long long T = static_cast<long long>(n) * (n + 1) / 2;
      const TableArea<double> block = record_values(known, r);
      // L[3] is the 1-based position of the first of two adjacent code words in llainv, so the
      // position after it must exist as well.
      if (block.p == nullptr || need > (np + 1LL) * T || need > block.words ||
          L[3] < 1 || L[3] + 1 > static_cast<int>(known.llainv.size()))
        throw RInputError("Internal error: block of user-defined structure " + fun + " too small");

      double* out = block.p;
      // Each piece overwrites both words, so those of the last piece are the ones stored.
      int w1 = 9, w2 = 0;
      for (int g = 0; g <= np; ++g) {
        const Piece& p = pieces[static_cast<std::size_t>(g)];
        const double sign = v != 0 && g > 0 ? -1.0 : 1.0;
        const double* x = REAL(p.x);
        switch (p.kind) {
          case Piece::kDense: {
            std::size_t k = 0;
            // Takes the upper triangle column by column, which for a symmetric matrix is the lower
            // triangle row by row. For n = 3 the elements read are x[0], x[3], x[4], x[6], x[7],
            // x[8]; values below the diagonal are ignored.
            for (int j = 0; j < n; ++j)
              for (int i = 0; i <= j; ++i) out[k++] = sign * x[static_cast<std::size_t>(j) * n + i];
            w1 = 9;
            w2 = v != 0 ? -1 : 0;
            break;
          }
          case Piece::kTriplet: {
            // Cells without a triplet must be zero, and the block may still hold the values of the
            // previous pass.
            std::fill(out, out + T, 0.0);
            const R_xlen_t t = Rf_xlength(p.x) / 3;
            for (R_xlen_t k = 0; k < t; ++k) {
              const auto r1 = static_cast<long long>(x[k]), c1 = static_cast<long long>(x[t + k]);
              // Row 3, column 2 goes to 3 * 2 / 2 + 2 - 1 = 4, the same packed order as a dense
              // piece. If a cell is given twice, the later triplet wins.
              out[r1 * (r1 - 1) / 2 + c1 - 1] = sign * x[2 * t + k];
            }
            w1 = 9;
            w2 = v != 0 ? -v : 1;
            break;
          }
          case Piece::kDiag:
          case Piece::kPacked:
            // Copied as it stands, so a packed vector must already be the lower triangle by rows.
            for (R_xlen_t k = 0; k < p.advance; ++k) out[k] = sign * x[k];
            w1 = p.kind == Piece::kDiag ? 8 : 9;
            // A diagonal with v = 3 gives -6, and 2 without the attribute; a packed triangle gets
            // the same words as a dense matrix.
            w2 = p.kind == Piece::kDiag ? (v != 0 ? -2 * v : 2) : (v != 0 ? -1 : 0);
            break;
        }
        // For n = 3 successive pieces start at 0, 6, 12 when packed and at 0, 3, 6 when diagonal.
        out += p.advance;
      }
      known.llainv[static_cast<std::size_t>(L[3] - 1)] = w1;
      known.llainv[static_cast<std::size_t>(L[3])] = w2;
    }
  }
}

}  // namespace tamzel_r

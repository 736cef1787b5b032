// The library's vocabulary of numbers, named once: the slots of the option
// vectors `aiopt` and `optvec`, the words of a structure record (`struc`) and
// of a known-structure record (`locainv`/`lcainv`), the words of a term record
// (`P_inter`), the slots of the prediction statements (`nptabl`) and factor
// records (`npfact`), the structure classes and the storage types of the
// known records, the constraint letters and codes (`rgmstr`), the parameter
// type codes (`tgamma`) and the term codes of the design rows.
//
// Every number is the one the engine and the R interface exchange, so the
// values are fixed: a name never changes what is stored.  Slots and words are
// numbered from 1 as the engine numbers them (slot k is element k - 1); the
// accessors do that arithmetic once:
//   opt(aiopt, Opt::RecordWeights)          option slot of `aiopt`
//   opt(optvec, OptVal::LoglikChange)       option slot of `optvec`
//   word(rec, Word::Class)                  word of one structure record
//   word(struc, lstruc, s, Word::Order)     word of structure s of `struc`
//   known_word(lcainv, k, KnownWord::Type)  word of known record k
//   term_word(inter, f, TermWord::Code)     word of the record of term f
//   section_word(nrsect, s, SectionWord::Rows)  word of residual section s
//   stmt(nptabl, ip, Stmt::Status)          slot of prediction statement ip
//   pfact(npfact, r, Pfact::Level)          slot of prediction factor record r
// Codes read as numbers through code() (`case code(Class::Diagonal):`, a
// stored value), and compare with stored integers directly
// (`word(rec, Word::Class) == Class::Diagonal`, operators at the end).
//
// R-free and engine-side: the interface includes it as "services/vocabulary.h".
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

// ---- Integer option slots (`aiopt`, 70 slots) -------------------------------
// A few slots hold two things (a value and a switch in its sign); the names
// say what the slot is, the readers say how they take it.
enum class Opt : int {
  Debug = 1,             // engine debug switch (1: every iteration; other non-0: first only)
  OrderMethod = 2,       // equation-ordering method `ISORT` (key `eqorder`)
  DenseAi = 3,           // dense AI block request; negative forces a final pass
  Diagnostics = 4,       // extra diagnostics (1)
  PassSelector = 5,      // 0 full pass; 1 solutions only; 2 AI zeroed; 3 no scores/update
  ScoreArea1 = 6,        // 0-based start of the first score area in `ainv`
  ScoreArea2 = 7,        // 0-based start of the second score area in `ainv`
  RecordWeights = 8,     // 1-based position of the record weights in `ainv` (0: none)
  UsSwitch = 9,          // switch of the unstructured class and the residual scores (0)
  UsRepairs = 10,        // unstructured matrices repaired in this pass
  QuadratureBlock = 11,  // position of the generalized-model quadrature block
  SlowUpdate = 12,       // slow-update option of the parameter update (0)
  Imputation1 = 13,      // imputation setting (0)
  DfDerivOut = 15,       // output slot of the numerical df derivatives
  InverseHeads = 16,     // sparse inverse: offset of the row heads
  InverseCells = 17,     // sparse inverse: cell storage relative to `lxbase`
  NegativeWeights = 18,  // number of negative known weights
  TraceUnit = 19,        // trace output unit (19 with `debug`)
  PredictedValues = 20,  // number of predicted values (final pass)
  Lenpd = 21,            // `lenpd` of the prediction design
  Mxlenpd = 22,          // `mxlenpd` of the prediction design
  UpdateCount = 23,      // count returned by the update (150: update abandoned)
  Lenprc = 24,           // `lenprc` of the prediction design
  Restrained = 25,       // number of restrained parameters
  EngineInput26 = 26,    // engine input (0)
  PreviousLayout = 27,   // previous workspace layout
  NestedFirst = 28,      // nested block of the ordering: first equation
  NestedDim1 = 29,       // nested block of the ordering: first dimension
  NestedDim2 = 30,       // nested block of the ordering: second dimension
  EngineOut31 = 31,      // written by the engine, never read
  ScratchUnit = 32,      // unit of the equation-order file; negated, of the spill file
  Pxem = 33,             // PX-EM control (key `pxem`)
  Imputation2 = 35,      // imputation setting (0)
  AiSingular = 36,       // AI singularities in this pass
  StepScale = 37,        // 1000 x step scale of the last update (1000: full step)
  Loadings = 38,         // loadings control (`ai.loadings`); slot 39 follows it
  LoadingsDamping = 39,  // damping percentage of the loadings, IF% (`ai.penalty`)
  PivotTol1 = 40,        // first pivot tolerance exponent (`tol`[1])
  PivotTol2 = 41,        // second pivot tolerance exponent (`tol`[2])
  KenwardArea = 42,      // position of the Kenward-Roger area (final pass)
  DfDerivative = 43,     // df derivative output
  KenwardAdjust = 44,    // Kenward-Roger adjustment (always 0)
  MarkerBlock = 45,      // 1-based position of the -113 marker block in `llainv`
  LastCount = 46,        // length of the list of equations ordered last
  LastStart = 47,        // 1-based start of that list in `llainv`
  DroppedParam = 48,     // parameter dropped from the AI matrix
  NegativePivots = 49,   // negative pivots treated as singularities
  OutlierLevel1 = 50,    // outlier-statistics level (4 with `aom`)
  OutlierLevel2 = 51,    // outlier-statistics level (3 with `aom`); > 1 forces a final pass
  FinalPass = 52,        // final-pass flag
  XfaControl = 55,       // extended factor-analytic control
  AbsorbVariant = 57,    // absorption variant (key `threads`)
  AiScale = 58,          // AI scaling option (key `ai.scale`)
  ScoreRequest = 62,     // score request (key `score`)
};

// ---- Double option slots (`optvec`, 70 slots) -------------------------------
enum class OptVal : int {
  ArBound = 7,          // bound of the AR(1) correlation, clamped to (0, 0.98]
  RssTerm = 8,          // engine term of the residual sum of squares
  ResidualAdjust = 9,   // value of the residual adjustment (0)
  LoglikPiece10 = 10,   // log-likelihood piece of the iteration body
  LoglikPiece11 = 11,   // log-likelihood piece of the iteration body
  PreviousLoglik = 12,  // previous log-likelihood
  LogDeterminant = 13,  // log-determinant
  PartialSum1 = 14,     // partial sum of the log-likelihood
  PartialSum2 = 15,     // partial sum of the log-likelihood
  ResidualSs = 16,      // residual sum of squares
  LoglikPiece17 = 17,   // log-likelihood piece of the iteration body
  LoglikChange = 18,    // change of the log-likelihood (read by the update)
  AiScaleFactor = 19,   // AI scaling factor (0.0)
  UpdateValue = 20,     // used by the parameter update
};

constexpr int slot_number(Opt s) { return static_cast<int>(s); }
constexpr int slot_number(OptVal s) { return static_cast<int>(s); }

// Option slot s of an option vector (slot k at element k - 1).
inline int32_t& opt(int32_t* aiopt, Opt s) { return aiopt[slot_number(s) - 1]; }
inline const int32_t& opt(const int32_t* aiopt, Opt s) { return aiopt[slot_number(s) - 1]; }
inline double& opt(double* optvec, OptVal s) { return optvec[slot_number(s) - 1]; }
inline const double& opt(const double* optvec, OptVal s) { return optvec[slot_number(s) - 1]; }

// ---- Words of a structure record (`struc`, 16 words per structure) ----------
// Several words mean different things for different classes; each meaning
// has its own name, all on the same word.
enum class Word : int {
  Order = 1,        // order n of the structure
  Params = 2,       // number of parameters
  Class = 3,        // structure class (negative: the known record -class)
  First = 4,        // position of the first parameter in `gammas` (0: none)
  Proper = 5,       // parameters of the structure proper (written by the engine)
  Form = 6,         // time-series classes: form switch (1: correlation form)
  Band = 6,         // L D L' and antedependence classes: the band
  SpatialCode = 6,  // coordinate-based structure: spatial model code
  Factors = 6,      // factor-analytic classes: number of factors k
  Zeroed = 7,       // set to 0 at every evaluation; XFA: zero specific variances
  Nested = 7,       // set-up: negative with word 9 negative marks a nested residual
  Converted = 8,    // L D L' and antedependence: 0 = starts still a covariance matrix
  Arranged = 8,     // factor-analytic classes: layout flag of the parameter block
  Link = 9,         // negative -k: link to known record k
  Copied = 10,      // copied when a structure repeats an earlier one
  Repeats = 11,     // -1: repeats an earlier identical structure
  Repairs = 12,     // unstructured class: cumulative repair count
  Rotated = 12,     // extended factor-analytic class: rotation flag
  Scale = 13,       // >= 1: position of the structure's own scale parameter
  Unused14 = 14,    // not read
  Half = 15,        // 2: the structure works on half its order
  Unused16 = 16,    // not read
};
constexpr int kStrucWords = 16;    // words per structure record (`_struc`)
constexpr int32_t kHalfOrder = 2;  // word 15: the structure works on half its order
constexpr int32_t kRepeats = -1;   // word 11: repeats an earlier identical structure

constexpr int word_number(Word w) { return static_cast<int>(w); }
// Word w of one record (a pointer to its first word, or a vector holding it).
template <class Row>
constexpr decltype(auto) word(Row&& row, Word w) {
  return row[word_number(w) - 1];
}
// Word w of structure s (from 1) of `struc` with `lstruc` words per record.
inline int32_t& word(int32_t* struc, int64_t lstruc, int64_t s, Word w) {
  return struc[(s - 1) * lstruc + word_number(w) - 1];
}
inline const int32_t& word(const int32_t* struc, int64_t lstruc, int64_t s, Word w) {
  return struc[(s - 1) * lstruc + word_number(w) - 1];
}

// ---- Residual sections (`nrsect`, 3 words per section) ----------------------
enum class SectionWord : int {
  Rows = 1,        // data rows of the section (records x traits)
  ScaleParam = 2,  // position in `gammas` of the section's scale parameter
  FirstStruc = 3,  // number of the first of the section's component structures
};
constexpr int kSectionWords = 3;
constexpr int word_number(SectionWord w) { return static_cast<int>(w); }
// Word w of one section record (a pointer to its first word).
template <class Row>
constexpr decltype(auto) section_word(Row&& rec, SectionWord w) {
  return rec[word_number(w) - 1];
}
// Word w of section s (from 1).
inline int32_t& section_word(int32_t* nrsect, int64_t s, SectionWord w) {
  return nrsect[(s - 1) * kSectionWords + word_number(w) - 1];
}
inline const int32_t& section_word(const int32_t* nrsect, int64_t s, SectionWord w) {
  return nrsect[(s - 1) * kSectionWords + word_number(w) - 1];
}

// ---- Codes of `tyfact` (one word per model factor) ---------------------------
// 1 .. 9999: the position in `gammas` of the variance of a scaled-identity
// term; kTyfactStructured d + s: a structured term of d structures whose
// first is s.
constexpr int32_t kTyfactStructured = 10000;
constexpr int32_t kTyfactGroupMember = -1;    // a later member of a grouped term
constexpr int32_t kTyfactNoEquations = -999;  // a term whose equations take no part

// First word of the denominator-df marker block in `llainv` (option slot 45).
constexpr int32_t kMarkerBlock = -113;

// ---- Structure classes (word 3) ---------------------------------------------
// A negative class -k is the known matrix of record k, scaled.
enum class Class : int32_t {
  Identity = 0,          // scaled identity
  Autoregressive = 1,    // autoregressive of order 1, 2 or 3
  MovingAverage = 2,     // moving average of order 1 or 2
  Arma = 3,              // ARMA(1,1)
  Correlation = 5,       // correlation structures
  Spatial = 6,           // coordinate-based spatial
  Own = 7,               // user-defined (a known matrix of a random term from R: -7)
  Diagonal = 8,          // diagonal
  Unstructured = 9,      // unstructured
  FactorAnalytic = 10,   // factor analytic
  Ldl = 11,              // general L D L'
  Antedependence = 12,   // antedependence
  FactorAnalytic2 = 13,  // factor analytic, correlation form
  SymmetricAr = 14,      // symmetric autoregressive with one or two parameters
  Xfa = 15,              // extended factor analytic
};
constexpr int32_t code(Class c) { return static_cast<int32_t>(c); }

// ---- Spatial model codes (word 6 of a coordinate-based structure) -----------
// -10 .. 10: exponential family (city block 1, squared 2, Euclidean 3) but
// 4 .. 7 finite range and 9 Matern; |code| >= 11: power exponential with
// the power |code| / 100.
enum class Spatial : int32_t {
  CityBlock = 1,     // exponential, city-block distance
  Squared = 2,       // exponential, squared distance
  Euclidean = 3,     // exponential, Euclidean distance
  Spherical = 4,     // finite range: spherical (first of the finite-range codes)
  Circular = 5,      // finite range: circular
  Linear = 6,        // finite range: linear, parametrised by its slope
  LinearRange = 7,   // finite range: linear with range (last of the finite-range codes)
  Matern = 9,        // Matern
  PowerFrom = 11,    // |code| from here: power exponential
  PowerScale = 100,  // the power is |code| / PowerScale
};
constexpr int32_t code(Spatial c) { return static_cast<int32_t>(c); }
constexpr bool is_finite_range(int32_t c) {
  return c >= code(Spatial::Spherical) && c <= code(Spatial::LinearRange);
}
constexpr bool is_power_exponential(int32_t c) {
  return c >= code(Spatial::PowerFrom) || c <= -code(Spatial::PowerFrom);
}

// ---- Known-structure records (`locainv`/`lcainv`, 5 words per record) -------
enum class KnownWord : int {
  Order = 1,  // order n (0: an empty record)
  Type = 2,   // storage type (below)
  Start = 3,  // start of the values in `ainv` (the word before: cached log-determinant)
  Side = 4,   // type 9: log-determinant given; 7, 10, coordinates, own: start in `llainv`
  Rank = 5,   // matrix: accepted rank deficiency; coordinates: start of the block table
};
constexpr int kKnownWords = 5;
constexpr int word_number(KnownWord w) { return static_cast<int>(w); }
// Word w of one known record (a pointer to its first word).
template <class Row>
constexpr decltype(auto) known_word(Row&& rec, KnownWord w) {
  return rec[word_number(w) - 1];
}
// Word w of known record k (from 1).
inline int32_t& known_word(int32_t* lcainv, int64_t k, KnownWord w) {
  return lcainv[(k - 1) * kKnownWords + word_number(w) - 1];
}
inline const int32_t& known_word(const int32_t* lcainv, int64_t k, KnownWord w) {
  return lcainv[(k - 1) * kKnownWords + word_number(w) - 1];
}

// Storage types (known word 2).
enum class Storage : int32_t {
  Pairs = 3,           // tridiagonal: pairs
  Sparse = 7,          // sparse lower rows
  Diagonal = 8,        // diagonal
  Dense = 9,           // dense packed lower triangle by rows
  RunList = 10,        // run list
  OffsetForm = 10,     // added to 3, 7, 8 or 9: values start n words later
  Coordinates = 6000,  // + i: the coordinate record of structure i
  OwnMatrix = 7000,    // + i: the user-defined record of structure i
};
constexpr int32_t code(Storage t) { return static_cast<int32_t>(t); }

// ---- Constraint letters and codes (`gmcstr`, `rgmstr`) ----------------------
enum class Con : int32_t {
  None = 0,            // any other letter
  Positive = 1,        // "P" or "?"
  StructuralZero = 2,  // first iteration: set to 0.0 and fixed
  Unconstrained = 3,   // "U"
  Fixed = 4,           // "F"
  Constrained = 5,     // "C"
  Singular = 6,        // "S"; and set for a singular parameter
  Boundary = 7,        // "B"; and set at a boundary
  ZeroSpecific = 8,    // an extended factor-analytic specific variance set to zero
  Held = 11,           // an extended factor-analytic loading held by the schedule
};
constexpr int32_t code(Con c) { return static_cast<int32_t>(c); }
// Codes above this are temporary states, reduced modulo kConModulus at every
// evaluation of the structures.
constexpr int32_t kConTemporaryAbove = 11;
constexpr int32_t kConModulus = 10;

// The constraint code of a constraint letter.
constexpr Con constraint_of_letter(char c) {
  return c == 'P' || c == '?' ? Con::Positive
         : c == 'U'           ? Con::Unconstrained
         : c == 'F'           ? Con::Fixed
         : c == 'C'           ? Con::Constrained
         : c == 'S'           ? Con::Singular
         : c == 'B'           ? Con::Boundary
                              : Con::None;
}

// ---- Parameter type codes (`tgamma`) -----------------------------------------
enum class Type : int32_t {
  Variance = 1,      // variance
  Ratio = 2,         // variance ratio
  Correlation = 3,   // correlation
  Covariance = 4,    // covariance (off-diagonal of an unstructured structure)
  Inside01 = 5,      // kept inside (0, 1): spatial multiplier and rho parameters
  Loading = 6,       // factor-analytic loading; the Matern lambda
  Signed = 7,        // may change sign: L D L' and antedependence parameters
  BoundedBelow = 8,  // bounded below: the finite range or slope of a spatial structure
  MaternPhi = 9,     // Matern range phi
  MaternNu = 10,     // Matern smoothness nu
  MaternDelta = 11,  // Matern anisotropy ratio delta
  MaternAlpha = 12,  // Matern anisotropy angle alpha
};
constexpr int32_t code(Type t) { return static_cast<int32_t>(t); }

// ---- Term records (`P_inter`/`inter`, 4 words per term) ----------------------
enum class TermWord : int {
  Code = 1,    // term code (below); >= 1 with no columns: interaction of terms w1, w2
  Second = 2,  // code-dependent: second factor, table number, running count...
  Column = 3,  // data column (record value w3 + 1); negative: conditional level
  Fourth = 4,  // code-dependent: levels, exponent, contrast...
};
constexpr int kTermWords = 4;
constexpr int word_number(TermWord w) { return static_cast<int>(w); }
// Word w of one term record (a pointer to its first word).
template <class Row>
constexpr decltype(auto) term_word(Row&& rec, TermWord w) {
  return rec[word_number(w) - 1];
}
// Word w of the record of term f (from 1).
inline int32_t& term_word(int32_t* inter, int64_t f, TermWord w) {
  return inter[(f - 1) * kTermWords + word_number(w) - 1];
}
inline const int32_t& term_word(const int32_t* inter, int64_t f, TermWord w) {
  return inter[(f - 1) * kTermWords + word_number(w) - 1];
}

// Term codes (word 1).
enum class TermCode : int32_t {
  LevelValue = -2,        // factor whose value is its level
  Spline = -3,            // spline table term
  MissingValue = -4,      // missing-value term
  FactorTable = -5,       // factor-type table term ("fac")
  AdjacentPair = -6,      // pair of adjacent levels
  Polynomial = -7,        // orthogonal polynomial table term
  Trait = -8,             // trait factor
  Units = -9,             // units factor
  NoEntries = -10,        // table term that gives nothing
  AddedCoding = -12,      // adds its coding to the equations of another term
  Legendre = -13,         // Legendre polynomial table term
  AtLevel = -15,          // at-level indicator
  Sin = -16,              // sin(s 2 pi / c)
  Cos = -17,              // cos(s 2 pi / c)
  Sqrt = -18,             // sqrt(s + c)
  Exp = -19,              // exp(s + c)
  Reciprocal = -20,       // 1 / (s + c)
  Log = -21,              // log(s + c)
  Above = -22,            // 1 when s > c
  Below = -23,            // 1 when s < c
  External = -24,         // external covariate table
  Contrast = -25,         // contrast values (Contr)
  LinearPair = -26,       // linear combination of two adjacent columns
  Subset = -27,           // level subset (Subset)
  OneRecord = -28,        // one-record indicator
  Power = -30,            // power covariates
  Bisquare = -31,         // bisquare basis
  TraitColumn = -32,      // level from the trait's column
  LookupInt = -33,        // column lookup, integer table
  SparseCovariate = -34,  // sparse covariate table
  LookupReal = -35,       // column lookup, real table
  Abs = -36,              // |s|
  Combine = -37,          // grouped levels (Combine)
  Marker = -38,           // marker covariate
  Placeholder = -40,      // empty placeholder (with word 3 = 0)
};
constexpr int32_t code(TermCode t) { return static_cast<int32_t>(t); }
// Word 4 of a factor: its contrasts (sum to zero, or Helmert), one level
// more than its equations.
constexpr int32_t kSumContrasts = -1;
constexpr int32_t kHelmertContrasts = -29;

// ---- Prediction statements (`nptabl`, 16 slots per statement) ----------------
enum class Stmt : int {
  NonEstimable = 2,  // negative: variances also for non-estimable values
  Stepping = 4,      // stepping mode: 0 odometer, -1 PARALLEL, f > 0 driver f
  VarSummary1 = 5,   // variance summaries wanted
  VarSummary2 = 6,   // variance summaries wanted
  Prwts = 8,         // position in `pvals` of the PRESENT cell weights (0: none)
  Associate = 9,     // statement 1: position in `ivals` of the ASSOCIATE list
  CodeHint = 12,     // statement 1: size hint of PCODE; clears `refsum` when positive
  RandomRule = 13,   // 1 changes the rule for random terms not listed
  TermList = 14,     // position in `ivals` of the term list (0: none)
  Listing = 15,      // in: design listing; out: cumulative number of predicted values
  Status = 16,       // in: negative skips; out: status of the statement
};
constexpr int kStmtSlots = 16;
// Status of a statement (slot 16 on output).
enum class StmtStatus : int32_t {
  Formed = 0,           // formed
  Aborted = -1,         // aborted
  WeightsDoNotFit = -2, // generated weights do not fit in `pvals`
  DesignFull = -3,      // prediction design store full
  PresentTooSmall = -4, // PRESENT workspace too small
  CodeTableFull = -5,   // PCODE too small
};
constexpr int32_t code(StmtStatus c) { return static_cast<int32_t>(c); }
constexpr int slot_number(Stmt s) { return static_cast<int>(s); }
inline int32_t& stmt(int32_t* nptabl, int64_t ip, Stmt s) {
  return nptabl[(ip - 1) * kStmtSlots + slot_number(s) - 1];
}
inline const int32_t& stmt(const int32_t* nptabl, int64_t ip, Stmt s) {
  return nptabl[(ip - 1) * kStmtSlots + slot_number(s) - 1];
}

// ---- Prediction factor records (`npfact`, 8 slots per record) ----------------
// Block 0 (records 1..nfinmd) describes the table factors; statement ip's
// records are ip nfinmd + f.
enum class Pfact : int {
  // block 0
  ModelFactor = 1,    // the model factor of table factor f
  PointPosition = 2,  // position of f's values in the prediction point record
  Heading1 = 3,       // read for the headings only
  LevelsFrom1 = 4,    // > 0: model factor giving f's levels; < 0: -values per level
  LevelsFrom2 = 5,    // used instead of slot 4 when that factor has a single level
  Heading2 = 6,       // read for the headings only
  // statement records
  Classify = 1,     // positive: f is in the classify set
  ValuesAt = 2,     // position in `pvals` of f's first level value
  ValueCount = 3,   // number of values given (levels x w)
  Averaging = 4,    // < 0 PRESENT; > 0 position of the weights; 0 simple
  WeightCount = 5,  // number of averaging weights
  Level = 6,        // current level while stepped (from 0); -1 not stepped
  Role = 7,         // < 0 follower of the driver; 1 the driver
  StepOrder = 8,    // the table factor stepped i-th (record nfinmd - i + 1)
};
constexpr int kPfactSlots = 8;
constexpr int slot_number(Pfact s) { return static_cast<int>(s); }
inline int32_t& pfact(int32_t* npfact, int64_t r, Pfact s) {
  return npfact[(r - 1) * kPfactSlots + slot_number(s) - 1];
}
inline const int32_t& pfact(const int32_t* npfact, int64_t r, Pfact s) {
  return npfact[(r - 1) * kPfactSlots + slot_number(s) - 1];
}

// ---- Comparing a stored integer with a named code ---------------------------
// `cls == Class::Diagonal`, `t != Type::Variance`, `c >= Con::Fixed`: an
// integer word compares with a code as with the code's number.  Only integer
// operands take part (a double never converts).
template <class E>
struct is_named_code : std::false_type {};
template <>
struct is_named_code<Class> : std::true_type {};
template <>
struct is_named_code<Spatial> : std::true_type {};
template <>
struct is_named_code<Storage> : std::true_type {};
template <>
struct is_named_code<Con> : std::true_type {};
template <>
struct is_named_code<Type> : std::true_type {};
template <>
struct is_named_code<TermCode> : std::true_type {};
template <>
struct is_named_code<StmtStatus> : std::true_type {};

template <class I, class E>
using if_code_compare =
    std::enable_if_t<std::is_integral<I>::value && is_named_code<E>::value, bool>;

template <class I, class E>
constexpr if_code_compare<I, E> operator==(I a, E b) {
  return a == static_cast<int32_t>(b);
}
template <class I, class E>
constexpr if_code_compare<I, E> operator!=(I a, E b) {
  return a != static_cast<int32_t>(b);
}
template <class I, class E>
constexpr if_code_compare<I, E> operator<(I a, E b) {
  return a < static_cast<int32_t>(b);
}
template <class I, class E>
constexpr if_code_compare<I, E> operator<=(I a, E b) {
  return a <= static_cast<int32_t>(b);
}
template <class I, class E>
constexpr if_code_compare<I, E> operator>(I a, E b) {
  return a > static_cast<int32_t>(b);
}
template <class I, class E>
constexpr if_code_compare<I, E> operator>=(I a, E b) {
  return a >= static_cast<int32_t>(b);
}

// The row of the model at one prediction point: every model term evaluated
// at the point's values the way the design rows evaluate it at a data
// record, except that a variable holding the missing-value code is averaged
// over, random terms are left out unless the statement asks for them, and a
// transform that is out of range gives 0.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "equations/equations.h"
#include "predict/predict.h"
#include "services/output_units.h"

namespace {

constexpr float kTwoPi = 6.2831854820251465f;  // single precision, as the design rows
constexpr int kDepth = 64;                     // nodes along one term
constexpr double kMarkerMissing = -1e-37;      // what the marker store gives for no value

struct Entry {
  int64_t offset;  // equation within the node, from 1
  double value;
  int32_t af = 0;  // an associated factor averaged in the entry (table factor), and its level
  int32_t al = 0;
  int32_t ap = 0;  // the crossed entry paired with its partner: the partner's level (0 none)
};

class TermWalk {
 public:
  TermWalk(const PredictionModel& m, const PredictionStatement& s, const double* dvec,
           PredictionTerms& out)
      : m_(m), s_(s), dvec_(dvec), out_(out) {}

  bool row(PredictionRow& row);

 private:
  int32_t term(int32_t a, TermWord k) const { return term_word(m_.inter, a, k); }
  bool valid(int32_t a) const { return a >= 1 && a <= m_.nfact; }
  std::string name(int32_t a) const { return model_factor_name(m_, a); }
  bool missing(double v) const { return v == m_.dpmv; }
  // Value at position p of the point (0 the trait), dpmv outside the record.
  double at(int64_t p) const {
    for (const auto& [q, v] : held_)
      if (q == p) return v;
    return p >= 0 && p <= m_.lbin ? dvec_[p] : m_.dpmv;
  }
  double mean(int64_t p) const {
    if (p < 1 || p > m_.lbin || m_.summry == nullptr) return m_.dpmv;
    return m_.summry[4 * (p - 1) + 1];
  }
  // The statement record of the table factor at position p, or null.
  const int32_t* record(int64_t p) const {
    if (p < 0 || p > m_.lbin || s_.mdet == nullptr) return nullptr;
    const int32_t f = s_.mdet[p];
    if (f < 1 || f > s_.nfinmd) return nullptr;
    return &pfact(s_.npfact, f, Pfact::ModelFactor);
  }
  // Weights of the table factor at position p when they cover n levels.
  const double* weights(int64_t p, int32_t n) const {
    const int32_t* r = record(p);
    if (r == nullptr || pfact(r, 1, Pfact::Averaging) <= 0 || pfact(r, 1, Pfact::WeightCount) != n)
      return nullptr;
    return s_.pvals + pfact(r, 1, Pfact::Averaging) - 1;
  }
  // Notes the table factor at position p among the term's variables.  A
  // variable that is not an associated factor averaged at this point breaks
  // the pair of associated factors the nesting check compares.
  void involve(int64_t p) {
    const int32_t f = p >= 0 && p <= m_.lbin && s_.mdet != nullptr ? s_.mdet[p] : 0;
    if (f >= 1) involved_.push_back(f);
    if (f < 1 || s_.assoc == nullptr || s_.assoc[f - 1] == nullptr || !missing(at(p))) prev_assoc_ = 0;
  }
  // Ends the statement's design: term record a cannot be evaluated at a
  // point, for the reason `why`.
  bool refuse(int32_t a, PredictionTerms::Refusal why) {
    out_.unbuilt = valid(a) ? term(a, TermWord::Code) : 0;
    out_.unbuilt_term = valid(a) ? a : 0;
    out_.refused = true;
    out_.why = why;
    return false;
  }
  // A chain that reaches a placeholder link owns no equations (as in the
  // design rows).
  bool placeholder(int32_t f) const;
  // The value table of table term a: npts design points (ascending, from
  // position st + 1 of the tables) and `columns` columns of npts values after
  // them (from position d + 1).  False when the term's table is not one of
  // the fit's or would reach past the tables.
  struct Table {
    int64_t st = 0, d = 0, npts = 0;
  };
  bool table(int32_t a, int64_t columns, Table& t) const;
  double tv(int64_t p) const { return m_.tables[p - 1]; }
  // The design point nearest to x: the next point once x lies beyond the
  // midpoint to it.
  int64_t nearest(const Table& t, double x) const;
  bool node(int32_t a, int depth, std::vector<Entry>& out, int64_t& size);
  bool leaf(int32_t a, std::vector<Entry>& out);
  // The leaves by their codes.
  bool trait_factor(int32_t a, std::vector<Entry>& out);
  bool transformed_columns(int32_t a, std::vector<Entry>& out);
  bool trait_indicator(int32_t a, std::vector<Entry>& out);
  bool linear_pair(int32_t a, std::vector<Entry>& out);
  bool trait_column(int32_t a, std::vector<Entry>& out);
  bool table_row(int32_t a, std::vector<Entry>& out);
  bool covariate_factor(int32_t a, std::vector<Entry>& out);
  bool subset_or_group(int32_t a, std::vector<Entry>& out);
  bool bisquare(int32_t a, std::vector<Entry>& out);
  bool marker(int32_t a, std::vector<Entry>& out);
  bool mapped_level(int32_t a, std::vector<Entry>& out);
  bool level_covariate(int32_t a, std::vector<Entry>& out);
  bool columns(int32_t a, std::vector<Entry>& out);
  bool spline(int32_t a, std::vector<Entry>& out);
  // The level of a factor value that is its own level code: the value
  // rounded to an integer (0, no level, beyond the integers).
  struct RoundedLevel {
    int64_t operator()(double x) const {
      return std::fabs(x) < 2147483647.0 ? static_cast<int64_t>(std::nearbyint(x)) : 0;
    }
  };
  // A factor node; `level` maps a value to its level.
  // Contrasts by word 4 (-1 sum to zero, -29 Helmert) as the design rows
  // code them, except for code -2, whose value is its level.
  template <class Level = RoundedLevel>
  bool factor(int32_t a, std::vector<Entry>& out, Level level = {}) {
    const int32_t w4 = term(a, TermWord::Fourth);
    const bool contrasts = term(a, TermWord::Code) != TermCode::LevelValue &&
                           (w4 == kSumContrasts || w4 == kHelmertContrasts);
    return factor_at(a, static_cast<int64_t>(term(a, TermWord::Column)) + 1, m_.flevel[a - 1], 0,
                     contrasts ? w4 : 0, out, level);
  }
  // The factor of L levels whose value stands at position p of the point,
  // its equations from shift + 1 on; `contrast` -1 (sum to zero) or -29
  // (Helmert) codes n = L + 1 levels in L equations.
  template <class Level = RoundedLevel>
  bool factor_at(int32_t a, int64_t p, int32_t L, int64_t shift, int32_t contrast,
                 std::vector<Entry>& out, Level level = {});
  // A covariate of one column at position p: its value, averaged its mean.
  void covariate_at(int64_t p, int64_t offset, std::vector<Entry>& out) {
    involve(p);
    double x = at(p);
    if (missing(x)) x = mean(p);
    if (!missing(x) && x != 0) out.push_back({offset, x});
  }
  bool subset_columns(int32_t a, std::vector<Entry>& out);
  // The weights of the n levels of the variable at position p averaged by
  // the rules of a factor: the statement's weights when they cover the n
  // levels (excess weights ignored), else equal shares, and none for a
  // random term the statement leaves out.  kFault (code 8) when fewer
  // weights than levels are given.
  enum Averaged { kWeights, kLeftOut, kFault };
  Averaged level_weights(int64_t p, int64_t n, std::vector<double>& w);
  // Code -6: the level of the value and the next one.
  bool adjacent_pair(int32_t a, std::vector<Entry>& out);
  // Code -34: the row of a sparse covariate table at the nearest point.
  bool sparse_point(int32_t a, std::vector<Entry>& out);
  // The level table of a subset, group or per-level covariate term: n values
  // from the 0-based position word 2 of the tables, or null.
  const double* level_table(int32_t a, int64_t n) const {
    const int64_t w2 = term(a, TermWord::Second);
    return m_.tables != nullptr && w2 >= 0 && n >= 1 && w2 + n <= m_.ltables ? m_.tables + w2 : nullptr;
  }
  bool nesting(int32_t f);
  // Whether associated factors f and g (table factors) lie in one nesting
  // chain: one group, or the crossed entry that begins the second group and
  // an entry of the first, which holds its partner.
  bool same_group(int32_t f, int32_t g) const {
    if (s_.assoc_entry == nullptr || s_.assoc_group == nullptr || f == g || s_.assoc_entry[f - 1] <= 0 ||
        s_.assoc_entry[g - 1] <= 0)
      return false;
    if (s_.assoc_group[f - 1] == s_.assoc_group[g - 1]) return true;
    return s_.crossed_links_groups &&
           ((f == s_.crossed_factor && s_.assoc_group[g - 1] == 1) ||
            (g == s_.crossed_factor && s_.assoc_group[f - 1] == 1));
  }
  // Entries of two nodes of an interaction: the product, except that a level
  // of a nested factor pairs only with the level of the outer factor it is
  // nested in, and takes its own weight alone.
  void combine(const Entry& u, const Entry& v, int64_t n2, std::vector<Entry>& out) const;
  double transformed(int32_t code, double x, double c);

  const PredictionModel& m_;
  const PredictionStatement& s_;
  const double* dvec_;
  // Positions the current term holds at one level: an averaged factor that
  // a condition names is at the condition's level for the rest of the term.
  std::vector<std::pair<int64_t, double>> held_;
  PredictionTerms& out_;
  bool random_ = false, included_ = false;
  double condition_scale_ = 1.0;
  int32_t prev_assoc_ = 0;  // the associated factor averaged last in the current term
  int32_t term_ = 0;        // the model term being evaluated
  std::vector<int32_t> involved_;
};

bool TermWalk::placeholder(int32_t f) const {
  if (!valid(f) || m_.nlev[f - 1] != 0) return false;
  std::vector<int32_t> stack{f};
  int32_t visits = 0;
  while (!stack.empty() && ++visits <= 4 * m_.nfact + 16) {
    const int32_t a = stack.back();
    stack.pop_back();
    if (!valid(a) || m_.nlev[a - 1] != 0) continue;
    const int32_t w1 = term(a, TermWord::Code), w2 = term(a, TermWord::Second);
    if (w1 >= 1 && w2 >= 1) {
      stack.push_back(w1);
      stack.push_back(w2);
    } else if (w1 == TermCode::Placeholder && term(a, TermWord::Column) == 0) {
      return true;
    }
  }
  return false;
}

bool TermWalk::table(int32_t a, int64_t columns, Table& t) const {
  const int32_t w2 = term(a, TermWord::Second);
  if (m_.tables == nullptr || m_.kzbkey == nullptr || w2 < 1 || w2 > m_.nkey) return false;
  t.st = m_.kzbkey[3 * (w2 - 1)];
  t.d = m_.kzbkey[3 * (w2 - 1) + 1];
  t.npts = t.d - t.st;
  return t.st >= 0 && t.npts >= 1 && columns >= 0 && t.d + columns * t.npts <= m_.ltables;
}

int64_t TermWalk::nearest(const Table& t, double x) const {
  const double* p = m_.tables + t.st;
  const int64_t j = std::lower_bound(p, p + t.npts, x) - p;  // points 1 .. j lie below x
  if (j == 0) return 1;
  if (j == t.npts) return t.npts;
  return x > 0.5 * (p[j - 1] + p[j]) ? j + 1 : j;
}

// Spline columns at a value: linear between the two design points around
// it, the end point's beyond the ends.  Averaged, each column is the
// weighted sum over the design points when the weights cover them, else
// their plain average.
bool TermWalk::spline(int32_t a, std::vector<Entry>& out) {
  const int64_t L = m_.flevel[a - 1], p = static_cast<int64_t>(term(a, TermWord::Column)) + 1;
  Table t;
  if (!table(a, L, t)) return refuse(a, PredictionTerms::kTable);
  auto col = [&](int64_t i, int64_t k) { return tv(t.d + (i - 1) * L + k); };
  const int64_t n = t.npts;
  involve(p);
  const double x = at(p);
  if (missing(x)) {
    const double* w = weights(p, static_cast<int32_t>(std::min<int64_t>(n, 2147483647)));
    for (int64_t k = 1; k <= L; ++k) {
      double sum = 0.0;
      for (int64_t i = 1; i <= n; ++i) sum += (w != nullptr ? w[i - 1] : 1.0 / n) * col(i, k);
      out.push_back({k, sum});
    }
    return true;
  }
  const double* pt = m_.tables + t.st;
  int64_t i = 1, j = 1;
  double f = 0.0;
  if (x >= pt[n - 1]) {
    i = j = n;
  } else if (x > pt[0]) {
    j = std::upper_bound(pt, pt + n, x) - pt + 1;  // the first point above x
    i = j - 1;
    f = (x - pt[i - 1]) / (pt[j - 1] - pt[i - 1]);
    if (f < 1e-10) j = i, f = 0.0;
    if (f > 1.0 - 1e-10) i = j, f = 0.0;
  }
  for (int64_t k = 1; k <= L; ++k) out.push_back({k, (1.0 - f) * col(i, k) + f * col(j, k)});
  return true;
}

double TermWalk::transformed(int32_t code, double s, double c) {
  switch (code) {
    case ::code(TermCode::Sin): return std::sin(s * static_cast<double>(kTwoPi) / c);
    case ::code(TermCode::Cos): return std::cos(s * static_cast<double>(kTwoPi) / c);
    case ::code(TermCode::Sqrt):
      if (s + c < 0) break;
      return std::sqrt(s + c);
    case ::code(TermCode::Exp):
      if (std::fabs(s + c) > 35) break;
      return std::exp(s + c);
    case ::code(TermCode::Reciprocal):
      if (s + c == 0) break;
      return 1.0 / (s + c);
    case ::code(TermCode::Log):
      if (s + c <= 0) break;
      return std::log(s + c);
    case ::code(TermCode::Above): return s > c ? 1.0 : 0.0;
    case ::code(TermCode::Below): return s < c ? 1.0 : 0.0;
    case ::code(TermCode::Abs): return std::fabs(s);
    default: break;
  }
  ++out_.invalid;
  return 0.0;
}

// Checks the averaged associated factor f (a table factor) against the one
// averaged before it in the term: the earlier in the ASSOCIATE list cannot
// come first (its weights could not be shared down the nesting); the later
// first is accepted, with a note written once per statement.
bool TermWalk::nesting(int32_t f) {
  const int32_t p = prev_assoc_;
  prev_assoc_ = f;
  if (p == 0 || !same_group(p, f)) return true;
  const std::string nm = name(term_);
  if (s_.assoc_entry[p - 1] <= s_.assoc_entry[f - 1]) {
    unit_write(0, " Error in PREDICT%3d Unable to properly weight %s\n          "
                  "Reverse the order of the two associated components.  \n", s_.ip, nm.c_str());
    out_.code = 9;
    return false;
  }
  if (s_.nested_warned != nullptr && (*s_.nested_warned == 0 || *s_.nested_warned == s_.value)) {
    *s_.nested_warned = s_.value;
    unit_write(0, " Warn in PREDICT%3d. Model term %s involves two associated factors.\n          "
                  "This is usually not necessary and should be avoided if possible.\n", s_.ip, nm.c_str());
  }
  return true;
}

void TermWalk::combine(const Entry& u, const Entry& v, int64_t n2, std::vector<Entry>& out) const {
  const int64_t offset = (u.offset - 1) * n2 + v.offset;
  if (u.af != 0 && v.af != 0 && same_group(u.af, v.af) && s_.assoc_outer) {
    const bool u_inner = s_.assoc_entry[u.af - 1] > s_.assoc_entry[v.af - 1];
    const Entry& in = u_inner ? u : v;
    const Entry& ou = u_inner ? v : u;
    if (s_.assoc_crossed) {
      const double w = s_.assoc_crossed(in.af, in.al, ou.af, ou.al);
      if (w >= 0.0) {
        // Paired with its partner, the crossed entry's combination is known.
        const bool partner = s_.assoc_entry[ou.af - 1] == s_.assoc_entry[in.af - 1] - 1;
        if (w != 0.0) out.push_back({offset, w, in.af, in.al, partner ? ou.al : 0});
        return;
      }
    }
    const int32_t c = s_.assoc_outer(in.af, in.al, ou.af);
    if (ou.af == s_.crossed_factor && s_.crossed_levels > 0) {
      // Nested in the crossed entry: its combined level holds the crossed
      // entry's own level and its partner's.
      if (c <= 0 || (c - 1) % s_.crossed_levels + 1 != ou.al ||
          (ou.ap != 0 && (c - 1) / s_.crossed_levels + 1 != ou.ap))
        return;
    } else if (c != ou.al) {
      return;
    }
    out.push_back({offset, in.value, in.af, in.al});
    return;
  }
  const Entry& tag = u.af != 0 ? u : v;
  out.push_back({offset, u.value * v.value, tag.af, tag.al});
}

// A factor node: the level given at the point, or the average over its
// levels by the statement's weights, equally for a fixed term, and not at all
// for a random term the statement does not include.
template <class Level>
bool TermWalk::factor_at(int32_t a, int64_t p, int32_t L, int64_t shift, int32_t contrast,
                         std::vector<Entry>& out, Level level) {
  involve(p);
  const double x = at(p);
  const bool contrasts = contrast != 0;
  if (contrasts && random_) {
    out_.code = 9;
    return false;
  }
  if (!missing(x)) {
    const int64_t l = level(x);
    if (l < 1 || l > L + (contrasts ? 1 : 0)) return true;
    if (contrast == kSumContrasts) {  // sum to zero over n = L + 1 levels
      if (l <= L)
        out.push_back({l, 1.0});
      else
        for (int64_t i = 1; i <= L; ++i) out.push_back({i, -1.0});
    } else if (contrast == kHelmertContrasts) {  // Helmert
      if (l > 1) out.push_back({l - 1, static_cast<double>(l - 1)});
      for (int64_t i = l; i <= L; ++i) out.push_back({i, -1.0});
    } else {
      out.push_back({shift + l, 1.0});
    }
    return true;
  }
  if (contrasts) {
    const int32_t n = L + 1;
    const double* w = weights(p, n);
    if (w == nullptr) return true;
    if (contrast == kSumContrasts) {
      for (int32_t i = 1; i <= L; ++i) out.push_back({i, w[i - 1] - w[n - 1]});
    } else {
      double cum = 0.0;
      for (int32_t i = 1; i <= L; ++i) {
        cum += w[i - 1];
        out.push_back({i, i * w[i] - cum});
      }
    }
    return true;
  }
  if (s_.assoc != nullptr && s_.mdet != nullptr && p <= m_.lbin && s_.mdet[p] >= 1) {
    // An associated factor: the weights of the nesting.
    const int32_t f = s_.mdet[p];
    if (const double* w = s_.assoc[f - 1]) {
      if (random_ && !included_) return true;
      if (!nesting(f)) return false;
      for (int32_t i = 1; i <= L; ++i)
        if (w[i - 1] != 0.0) out.push_back({shift + i, w[i - 1], f, i});
      return true;
    }
  }
  if (const int32_t* r = record(p);
      r != nullptr && pfact(r, 1, Pfact::Averaging) > 0 && pfact(r, 1, Pfact::WeightCount) > 0) {
    // Weights given for the factor: excess weights are ignored, and fewer
    // weights than the term has levels leave the rest undetermined.
    if (pfact(r, 1, Pfact::WeightCount) < L) {
      out_.code = 8;
      return false;
    }
    const double* w = s_.pvals + pfact(r, 1, Pfact::Averaging) - 1;
    for (int32_t i = 1; i <= L; ++i)
      if (w[i - 1] != 0.0) out.push_back({shift + i, w[i - 1]});
    return true;
  }
  if (random_ && !included_) {
    const int32_t* r = record(p);
    const bool has_position = r != nullptr && pfact(r, 1, Pfact::Averaging) > 0;
    if (!(s_.random_rule && has_position)) return true;  // left out
  }
  for (int32_t i = 1; i <= L; ++i) out.push_back({shift + i, 1.0 / L});
  return true;
}

// A level subset over several data columns, as the design rows read it:
// with no column list, the one column word 4 of the term (a covariate when
// the term has one equation, else a factor of its levels); with the list of
// word 4 columns from position word 2 of the tables, one equation per
// listed column when the term has word 4 equations (covariates), else each
// listed column a factor on the same L / word 4 equations.
bool TermWalk::subset_columns(int32_t a, std::vector<Entry>& out) {
  const int32_t L = m_.flevel[a - 1], w3 = term(a, TermWord::Column),
                w4 = term(a, TermWord::Fourth);
  auto position = [&](int64_t q) { return q >= 1 && q <= m_.nlev[a - 1] ? w3 + q : -1; };
  if (term(a, TermWord::Second) == 0) {
    const int64_t p = position(w4);
    if (p < 0) return refuse(a, PredictionTerms::kColumns);
    if (L == 1) {
      covariate_at(p, 1, out);
      return true;
    }
    return factor_at(a, p, L, 0, 0, out);
  }
  const double* list = level_table(a, w4);
  if (list == nullptr) return refuse(a, PredictionTerms::kTable);
  for (int32_t i = 1; i <= w4; ++i) {
    const double q = list[i - 1];
    const int64_t p = position(std::fabs(q) < 2147483647.0 ? static_cast<int64_t>(q) : 0);
    if (p < 0) return refuse(a, PredictionTerms::kColumns);
    if (L == w4) {
      if (L > 1 && random_ && !included_ && missing(at(p))) continue;
      covariate_at(p, i, out);
    } else if (!factor_at(a, p, L / w4, 0, 0, out)) {
      return false;
    }
  }
  return true;
}

TermWalk::Averaged TermWalk::level_weights(int64_t p, int64_t n, std::vector<double>& w) {
  const int32_t* r = record(p);
  if (r != nullptr && pfact(r, 1, Pfact::Averaging) > 0 && pfact(r, 1, Pfact::WeightCount) > 0) {
    if (pfact(r, 1, Pfact::WeightCount) < n) {
      out_.code = 8;
      return kFault;
    }
    w.assign(s_.pvals + pfact(r, 1, Pfact::Averaging) - 1,
             s_.pvals + pfact(r, 1, Pfact::Averaging) - 1 + n);
    return kWeights;
  }
  if (random_ && !included_ &&
      !(s_.random_rule && r != nullptr && pfact(r, 1, Pfact::Averaging) > 0))
    return kLeftOut;
  w.assign(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
  return kWeights;
}

// The design rows code level k as the indicator of k and of k + 1, each the
// way a factor of L levels codes a level: a level above L is -1 in every
// equation, a level below 1 nothing.  Averaged, the rows of levels 1 .. L
// are averaged by the factor's weights.  A term whose levels are the record
// numbers (no data column) has no level at a point.
bool TermWalk::adjacent_pair(int32_t a, std::vector<Entry>& out) {
  const int32_t L = m_.flevel[a - 1], w3 = term(a, TermWord::Column);
  if (w3 == 0) return refuse(a, PredictionTerms::kRecordLevels);
  const int64_t p = static_cast<int64_t>(w3) + 1;
  auto add = [&](int64_t k, double wt) {
    for (const int64_t l : {k, k + 1}) {
      if (l < 1) continue;
      if (l <= L)
        out.push_back({l, wt});
      else
        for (int64_t j = 1; j <= L; ++j) out.push_back({j, -wt});
    }
  };
  involve(p);
  const double x = at(p);
  if (!missing(x)) {
    add(std::fabs(x) < 2147483647.0 ? static_cast<int64_t>(x) : 0, 1.0);
    return true;
  }
  std::vector<double> w;
  const Averaged how = level_weights(p, L, w);
  if (how != kWeights) return how == kLeftOut;
  for (int32_t l = 1; l <= L; ++l)
    if (w[static_cast<std::size_t>(l - 1)] != 0.0) add(l, w[static_cast<std::size_t>(l - 1)]);
  return true;
}

// A sparse covariate table (code -34) over the points of table word 2:
// with o = 2 start + the first value behind the points, row i holds the
// entries e = kd(o + i) + 1 .. kd(o + i + 1) (kd the table's 32-bit view,
// from 1), entry e the value at start + e and the equation kd(o + e).  At a
// point the covariate takes the row of its nearest table point, as a
// covariate used as a factor takes its level; averaged, the rows of the
// points are averaged by the factor's weights over the points.
bool TermWalk::sparse_point(int32_t a, std::vector<Entry>& out) {
  const int64_t L = m_.flevel[a - 1], p = static_cast<int64_t>(term(a, TermWord::Column)) + 1;
  Table t;
  if (m_.itables == nullptr || !table(a, 0, t) || t.d + 1 > m_.ltables) return refuse(a, PredictionTerms::kTable);
  const double first = tv(t.d + 1);
  if (!(std::fabs(first) < 1e15)) return refuse(a, PredictionTerms::kTable);
  const int64_t ints = 2 * m_.ltables, o = 2 * t.st + static_cast<int64_t>(first);
  auto kd = [&](int64_t q) { return static_cast<int64_t>(m_.itables[q - 1]); };
  auto row = [&](int64_t i, double wt) {
    if (o + i < 1 || o + i + 1 > ints) return false;
    for (int64_t e = kd(o + i) + 1, last = kd(o + i + 1); e <= last; ++e) {
      if (t.st + e < 1 || t.st + e > m_.ltables || o + e < 1 || o + e > ints) return false;
      const int64_t col = kd(o + e);
      if (col < 1 || col > L) return false;
      const double v = tv(t.st + e);
      if (!missing(v) && v != 0.0) out.push_back({col, wt * v});
    }
    return true;
  };
  involve(p);
  const double x = at(p);
  if (!missing(x)) return row(nearest(t, x), 1.0) || refuse(a, PredictionTerms::kTable);
  std::vector<double> w;
  const Averaged how = level_weights(p, t.npts, w);
  if (how != kWeights) return how == kLeftOut;
  for (int64_t i = 1; i <= t.npts; ++i)
    if (w[static_cast<std::size_t>(i - 1)] != 0.0 && !row(i, w[static_cast<std::size_t>(i - 1)])) return refuse(a, PredictionTerms::kTable);
  return true;
}

// A term of one factor or covariate, by its code.
bool TermWalk::leaf(int32_t a, std::vector<Entry>& out) {
  const int32_t code = term(a, TermWord::Code);
  switch (code) {
    case ::code(TermCode::MissingValue):
    case ::code(TermCode::OneRecord): return true;  // no contribution at a prediction point
    case ::code(TermCode::Sin):
    case ::code(TermCode::Cos):
    case ::code(TermCode::Sqrt):
    case ::code(TermCode::Exp):
    case ::code(TermCode::Reciprocal):
    case ::code(TermCode::Log):
    case ::code(TermCode::Above):
    case ::code(TermCode::Below):
    case ::code(TermCode::Abs):
    case ::code(TermCode::Power): return transformed_columns(a, out);
    case ::code(TermCode::NoEntries): return true;  // nothing, as in the design rows
    case ::code(TermCode::AtLevel): return trait_indicator(a, out);
    case ::code(TermCode::LinearPair): return linear_pair(a, out);
    case ::code(TermCode::TraitColumn): return trait_column(a, out);
    case ::code(TermCode::Polynomial):
    case ::code(TermCode::Legendre):
    case ::code(TermCode::External): return table_row(a, out);
    case ::code(TermCode::Spline): return spline(a, out);
    case ::code(TermCode::FactorTable): return covariate_factor(a, out);
    case ::code(TermCode::SparseCovariate): return sparse_point(a, out);
    case ::code(TermCode::Subset):
    case ::code(TermCode::Combine): return subset_or_group(a, out);
    case ::code(TermCode::Bisquare): return bisquare(a, out);
    case ::code(TermCode::Marker): return marker(a, out);
    case ::code(TermCode::LookupInt):
    case ::code(TermCode::LookupReal): return mapped_level(a, out);
    case ::code(TermCode::Contrast): return level_covariate(a, out);
    default:
      return columns(a, out);
  }
}

// Code -8: the trait factor; of one level, the intercept (1) or the trait.
bool TermWalk::trait_factor(int32_t a, std::vector<Entry>& out) {
  const int32_t L = m_.flevel[a - 1];
  if (L == 1) {
    out.push_back({1, name(a) == "(Intercept)" ? 1.0 : at(0)});
    return true;
  }
  involve(0);
  const double t = at(0);
  if (!missing(t)) {
    const int64_t l = static_cast<int64_t>(std::nearbyint(t));
    if (l >= 1 && l <= L) out.push_back({l, 1.0});
    return true;
  }
  if (const double* w = weights(0, L)) {
    for (int32_t i = 1; i <= L; ++i)
      if (w[i - 1] != 0.0) out.push_back({i, w[i - 1]});
  } else {
    for (int32_t i = 1; i <= L; ++i) out.push_back({i, 1.0 / L});
  }
  return true;
}

// Transforms of covariates, one equation per column (an averaged column
// takes its mean): sin, cos, sqrt, exp, inverse, log, the two steps, the
// absolute value (codes -16 .. -23, -36), and the power word 4 / 1000 of the
// value plus the constant (code -30).
bool TermWalk::transformed_columns(int32_t a, std::vector<Entry>& out) {
  const int32_t code = term(a, TermWord::Code), w3 = term(a, TermWord::Column),
                w4 = term(a, TermWord::Fourth);
  const int32_t L = m_.flevel[a - 1];
  const double c = m_.faconst[a - 1];
  for (int64_t k = 1; k <= L; ++k) {
    involve(w3 + k);
    double x = at(static_cast<int64_t>(w3) + k);
    if (missing(x)) x = mean(w3 + k);
    if (missing(x)) continue;
    if (code == TermCode::Power) {
      // As the design rows code it: whole powers 1 to 3 of any value, any
      // other power of a value below 1e-9 is 0.
      const double p = x + c;
      double v;
      if (w4 == 1000) {
        v = p;
      } else if (w4 == 2000) {
        v = p * p;
      } else if (w4 == 3000) {
        v = p * p * p;
      } else if (p < 1e-9) {
        v = 0.0;
      } else {
        v = w4 == -1000 ? 1.0 / p : std::pow(p, static_cast<double>(static_cast<float>(w4 * 0.001)));
      }
      out.push_back({k, v});
    } else {
      out.push_back({k, transformed(code, x, c)});
    }
  }
  return true;
}

// Code -15: indicator of level word 4, read where the design rows read it:
// the term's column when it has one, else the trait; averaged, 1 / word 2.
bool TermWalk::trait_indicator(int32_t a, std::vector<Entry>& out) {
  const int64_t p = m_.nlev[a - 1] == 1 ? static_cast<int64_t>(term(a, TermWord::Column)) + 1 : 0;
  involve(p);
  const double v = at(p);
  if (missing(v)) {
    if (term(a, TermWord::Second) > 0) out.push_back({1, 1.0 / term(a, TermWord::Second)});
    return true;
  }
  // A level given as a value, as a factor's: rounded.
  const double l = std::nearbyint(v);
  if (std::fabs(l) < 2147483647.0 && static_cast<int64_t>(l) == term(a, TermWord::Fourth))
    out.push_back({1, 1.0});
  return true;
}

// Code -26: w2 x1 + w4 x2 over two consecutive columns, the words read as
// reals.
bool TermWalk::linear_pair(int32_t a, std::vector<Entry>& out) {
  const int32_t w3 = term(a, TermWord::Column);
  float f2, f4;
  std::memcpy(&f2, &term_word(m_.inter, a, TermWord::Second), sizeof f2);
  std::memcpy(&f4, &term_word(m_.inter, a, TermWord::Fourth), sizeof f4);
  double x1 = at(static_cast<int64_t>(w3) + 1), x2 = at(static_cast<int64_t>(w3) + 2);
  involve(w3 + 1);
  involve(w3 + 2);
  if (missing(x1)) x1 = mean(w3 + 1);
  if (missing(x2)) x2 = mean(w3 + 2);
  if (!missing(x1) && !missing(x2))
    out.push_back({1, x1 * static_cast<double>(f2) + static_cast<double>(f4) * x2});
  return true;
}

// Code -32: the covariate (or factor) of the trait's own column: column
// word 3 + t for trait t.  With the traits averaged, the contributions of
// the traits are averaged by the trait's weights (one per trait), or
// equally.
bool TermWalk::trait_column(int32_t a, std::vector<Entry>& out) {
  const int32_t w3 = term(a, TermWord::Column);
  const int32_t L = m_.flevel[a - 1];
  auto trait_column = [&](int64_t t, double wt) {
    const int64_t p = static_cast<int64_t>(w3) + t;
    involve(p);
    double u = at(p);
    if (L <= 1) {
      if (missing(u)) u = mean(p);
      if (!missing(u)) out.push_back({1, wt * u});
      return;
    }
    if (missing(u)) {
      if (!(random_ && !included_))
        for (int32_t i = 1; i <= L; ++i) out.push_back({i, wt / L});
      return;
    }
    const int64_t l = std::fabs(u) < 2147483647.0 ? static_cast<int64_t>(u) : 0;
    if (l >= 1 && l <= L) out.push_back({l, wt});
  };
  involve(0);
  const double t = at(0);
  if (!missing(t)) {
    trait_column(static_cast<int64_t>(std::nearbyint(t)), 1.0);
    return true;
  }
  const int32_t n = std::max(m_.ntrt, 1);
  const double* w = weights(0, n);
  for (int32_t k = 1; k <= n; ++k) {
    const double wt = w != nullptr ? w[k - 1] : 1.0 / n;
    if (wt != 0.0) trait_column(k, wt);
  }
  return true;
}

// Codes -7, -13, -24: the columns stored for the nearest design point of
// the term's table; an external table's row of the key, none for a key it
// does not hold (as in the design rows).  The value cannot be averaged over.
bool TermWalk::table_row(int32_t a, std::vector<Entry>& out) {
  const int32_t code = term(a, TermWord::Code), w3 = term(a, TermWord::Column);
  const int32_t L = m_.flevel[a - 1];
  involve(w3 + 1);
  const double x = at(static_cast<int64_t>(w3) + 1);
  if (missing(x)) {
    out_.code = 7;  // cannot average over these terms
    return false;
  }
  Table t;
  if (!table(a, L, t)) return refuse(a, PredictionTerms::kTable);
  const int64_t i = code == TermCode::External
                        ? mbfrow_(x, m_.tables + t.st, static_cast<int32_t>(t.npts))
                        : nearest(t, x);
  if (i < 1) return true;
  for (int64_t k = 1; k <= L; ++k) {
    const double v = tv(t.d + i + (k - 1) * t.npts);
    if (!missing(v)) out.push_back({k, v});
  }
  return true;
}

// Code -5: a covariate used as a factor: its level is the nearest of its
// values; over a pair of coordinates, the point the two values name (within
// a squared distance of 1e-10).  The table holds the points' values, a pair
// per point when the term has two coordinates.
bool TermWalk::covariate_factor(int32_t a, std::vector<Entry>& out) {
  const int32_t w3 = term(a, TermWord::Column);
  const int32_t L = m_.flevel[a - 1];
  Table t;
  const int32_t c2 = m_.coord2 != nullptr ? m_.coord2[a - 1] : 0;
  if (!table(a, 0, t) || t.npts != (c2 > 0 ? 2 * static_cast<int64_t>(L) : L)) return refuse(a, PredictionTerms::kTable);
  if (c2 <= 0) return factor(a, out, [&](double v) { return nearest(t, v); });
  involve(c2);
  const double y = at(c2);
  const double x = at(static_cast<int64_t>(w3) + 1);
  if (missing(y) != missing(x)) {
    // One coordinate given: the points at that coordinate, averaged over the
    // other coordinate by the weights of its table factor (one per such
    // point) or equally.
    involve(static_cast<int64_t>(w3) + 1);
    const bool y_given = !missing(y);
    const double g = y_given ? y : x;
    std::vector<int64_t> points;
    for (int64_t i = 1; i <= L; ++i) {
      const double dg = g - tv(t.st + 2 * i - (y_given ? 0 : 1));
      if (dg * dg < 1e-10) points.push_back(i);
    }
    if (points.empty()) return true;
    std::vector<double> w;
    const Averaged how = level_weights(y_given ? static_cast<int64_t>(w3) + 1 : c2,
                                       static_cast<int64_t>(points.size()), w);
    if (how != kWeights) return how == kLeftOut;
    for (std::size_t k = 0; k < points.size(); ++k)
      if (w[k] != 0.0) out.push_back({points[k], w[k]});
    return true;
  }
  return factor(a, out, [&](double v) -> int64_t {
    for (int64_t i = 1; i <= L; ++i) {
      const double dx = v - tv(t.st + 2 * i - 1), dy = y - tv(t.st + 2 * i);
      if (dx * dx + dy * dy < 1e-10) return i;
    }
    return 0;
  });
}

// Codes -27, -37: a subset of a factor's levels or its levels combined in
// groups: the level's position in the subset list or its group.
bool TermWalk::subset_or_group(int32_t a, std::vector<Entry>& out) {
  const int32_t code = term(a, TermWord::Code), w4 = term(a, TermWord::Fourth);
  if (code == TermCode::Subset && m_.nlev[a - 1] > 1) return subset_columns(a, out);
  const double* list = level_table(a, w4);
  if (list == nullptr) return refuse(a, PredictionTerms::kTable);
  return factor(a, out, [&](double v) -> int64_t {
    return code == TermCode::Subset ? subsetfac_(v, list, w4) : groupfac_(v, list, w4);
  });
}

// Code -31: bisquare basis at the coordinates in positions word 3 + 1 and
// word 4; an averaged coordinate takes its mean, as the transforms do.
bool TermWalk::bisquare(int32_t a, std::vector<Entry>& out) {
  const int32_t w3 = term(a, TermWord::Column), w4 = term(a, TermWord::Fourth);
  const int32_t L = m_.flevel[a - 1];
  involve(w3 + 1);
  involve(w4);
  double x = at(static_cast<int64_t>(w3) + 1), y = at(w4);
  if (missing(x)) x = mean(w3 + 1);
  if (missing(y)) y = mean(w4);
  if (missing(x) || missing(y)) return true;
  std::vector<double> basis(static_cast<std::size_t>(std::max<int64_t>({L, bisqucom_.total, 1})));
  bisqubasisfun_(x, y, basis.data());
  for (int64_t k = 1; k <= L; ++k)
    if (basis[static_cast<std::size_t>(k - 1)] != 0.0) out.push_back({k, basis[static_cast<std::size_t>(k - 1)]});
  return true;
}

// Code -38: the marker covariate of the individual (the value at word 3 + 1,
// or the trait for a term of no column) and marker word 4; 0 averaged.
bool TermWalk::marker(int32_t a, std::vector<Entry>& out) {
  const int32_t w3 = term(a, TermWord::Column), w4 = term(a, TermWord::Fourth);
  const double u = m_.nlev[a - 1] == 1 ? (involve(w3 + 1), at(static_cast<int64_t>(w3) + 1)) : at(0);
  if (missing(u)) return true;
  const int32_t i = std::fabs(u) < 2147483647.0 ? static_cast<int32_t>(u) : 0;
  const double g = snp_(i, w4, m_.markers, m_.markers);
  if (!missing(g) && g != kMarkerMissing && g != 0.0) out.push_back({1, g});
  return true;
}

// Codes -33, -35: a level mapped to an equation by the term's table (n
// levels): the l-th entry of an integer table, or the (n + l)-th value of a
// table of reals rounded.  The level is read where the design rows read it:
// the term's column, or the trait for a term without one.  Averaged, each
// level's equation takes the factor's weight, else 1/n.
bool TermWalk::mapped_level(int32_t a, std::vector<Entry>& out) {
  const int32_t code = term(a, TermWord::Code), w2 = term(a, TermWord::Second),
                w3 = term(a, TermWord::Column);
  if (m_.kzbkey == nullptr || w2 < 1 || w2 > m_.nkey) return refuse(a, PredictionTerms::kTable);
  const int64_t st = m_.kzbkey[3 * (w2 - 1)], n = m_.kzbkey[3 * (w2 - 1) + 2];
  const bool ints = code == TermCode::LookupInt;
  if (st < 0 || n < 1 || n > 2147483647 || (ints && m_.itables == nullptr) ||
      (ints ? st + n > 2 * m_.ltables : st + 2 * n > m_.ltables))
    return refuse(a, PredictionTerms::kTable);
  auto mapped = [&](int64_t l) -> int64_t {
    if (ints) return m_.itables[st + l - 1];
    const double v = m_.tables[st + n + l - 1];
    return std::fabs(v) < 2147483647.0 ? static_cast<int64_t>(std::nearbyint(v)) : 0;
  };
  const int64_t p = m_.nlev[a - 1] == 1 ? static_cast<int64_t>(w3) + 1 : 0;
  involve(p);
  const double x = at(p);
  if (!missing(x)) {
    const int64_t l = std::fabs(x) < 2147483647.0 ? static_cast<int64_t>(x) : 0;
    if (l >= 1 && l <= n && mapped(l) >= 1) out.push_back({mapped(l), 1.0});
    return true;
  }
  const double* w = weights(p, static_cast<int32_t>(n));
  if (w == nullptr && random_ && !included_) return true;
  for (int64_t l = 1; l <= n; ++l) {
    const double v = w != nullptr ? w[l - 1] : 1.0 / static_cast<double>(n);
    if (mapped(l) >= 1 && v != 0.0) out.push_back({mapped(l), v});
  }
  return true;
}

// Code -25: a covariate given per level of the factor at word 3 + 1: the
// level's value, averaged by the factor's weights or as the mean of the
// values.
bool TermWalk::level_covariate(int32_t a, std::vector<Entry>& out) {
  const int32_t w3 = term(a, TermWord::Column), w4 = term(a, TermWord::Fourth);
  const double* tab = level_table(a, w4);
  if (tab == nullptr) return refuse(a, PredictionTerms::kTable);
  involve(w3 + 1);
  const double x = at(static_cast<int64_t>(w3) + 1);
  if (!missing(x)) {
    const int64_t k = std::fabs(x) < 2147483647.0 ? static_cast<int64_t>(x) : 0;
    if (k >= 1 && k <= w4) out.push_back({1, tab[k - 1]});
    return true;
  }
  const double* w = weights(w3 + 1, w4);
  double sum = 0.0;
  for (int32_t k = 1; k <= w4; ++k) sum += (w != nullptr ? w[k - 1] : 1.0 / w4) * tab[k - 1];
  out.push_back({1, sum});
  return true;
}

// The codes the design rows code by their general path, as they do: first
// by the term's data columns (one covariate per column when it has as many
// columns as equations, one factor per column when it has several
// columns), whatever its code; otherwise by the code: a pair of levels
// (-6), the trait factor (-8), the units factor (-9, whose level is a
// record's: no contribution at a point), and a factor read from one column
// for any other code.
bool TermWalk::columns(int32_t a, std::vector<Entry>& out) {
  const int32_t code = term(a, TermWord::Code), w3 = term(a, TermWord::Column),
                w4 = term(a, TermWord::Fourth);
  const int32_t L = m_.flevel[a - 1], nl = m_.nlev[a - 1];
  const double c = m_.faconst[a - 1];
  // Covariates: one equation per data column.
  if (nl == L && w4 >= 0) {
    for (int64_t k = 1; k <= L; ++k) {
      involve(w3 + k);
      double x = at(static_cast<int64_t>(w3) + k);
      if (missing(x)) {
        if (L > 1) {
          if (const double* w = weights(w3 + 1, L)) {
            out.push_back({k, w[k - 1]});
            continue;
          }
          if (random_ && !included_) continue;
        }
        x = mean(w3 + k);
        if (missing(x)) continue;
      }
      // The design rows' coding of a covariate value.
      if (x == 0) {
        if (c != 0) out.push_back({k, -c});
      } else {
        out.push_back({k, x});
      }
    }
    return true;
  }
  if (nl > 1 && w4 >= 0) {
    // A factor over nl data columns: the design rows code value v of column
    // k as equation q (k - 1) + v, q = L / nl (integer division), so each
    // column is a factor of q levels on its own block of equations and the
    // last column takes the rest, L - q (nl - 1) levels; with fewer levels
    // than columns (q = 0) every column is a factor of the same L levels.
    const int32_t q = L / nl;
    for (int32_t k = 1; k <= nl; ++k)
      if (!factor_at(a, static_cast<int64_t>(w3) + k, q == 0 ? L : k < nl ? q : L - q * (nl - 1),
                     static_cast<int64_t>(k - 1) * q, 0, out))
        return false;
    return true;
  }
  switch (code) {
    case ::code(TermCode::AdjacentPair): return adjacent_pair(a, out);
    case ::code(TermCode::Trait): return trait_factor(a, out);
    case ::code(TermCode::Units): return true;
    default: break;
  }
  if (nl == 1) return factor(a, out);
  return refuse(a, PredictionTerms::kColumns);  // the design rows have no rule either
}

bool TermWalk::node(int32_t a, int depth, std::vector<Entry>& out, int64_t& size) {
  for (;;) {
    if (depth > kDepth || !valid(a)) return refuse(valid(a) ? a : 0, PredictionTerms::kChain);
    size = m_.flevel[a - 1];
    if (size == 0) return true;
    const int32_t w1 = term(a, TermWord::Code), w2 = term(a, TermWord::Second),
                  w3 = term(a, TermWord::Column);
    if (w1 == TermCode::Placeholder) {
      if (w3 == 0) return true;
      a = w3;
      ++depth;
      continue;
    }
    if (w1 == TermCode::LevelValue && w3 >= m_.lbin) {
      a = w3 + 1;
      ++depth;
      continue;
    }
    if (w1 >= 1 && m_.nlev[a - 1] == 0) {
      if (!valid(w1)) return refuse(a, PredictionTerms::kChain);
      if (w3 < 0) {
        // Condition term: the rest applies at one level of factor w1 only
        // (the trait, or a factor read from its data column as the design
        // rows read it).  With that factor averaged, the rest is scaled by
        // the level's weight, or by 1/(number of levels) without weights;
        // a factor other than the trait is then held at that level for the
        // rest of the term, which is its value at every other level's
        // point, where the condition gives nothing.
        const bool trait = term(w1, TermWord::Code) == TermCode::Trait;
        const int64_t p = trait ? 0 : static_cast<int64_t>(term(w1, TermWord::Column)) + 1;
        const int32_t n = trait ? std::max(m_.ntrt, 1) : std::max(m_.flevel[w1 - 1], 1);
        involve(p);
        const double t = at(p);
        bool applies;
        if (missing(t)) {
          const double* w = weights(p, m_.flevel[w1 - 1]);
          if (!trait) {
            // A factor's weights as its averaging reads them: excess weights
            // are ignored, fewer than its levels are the weight fault.
            w = nullptr;
            if (const int32_t* r = record(p);
                r != nullptr && pfact(r, 1, Pfact::Averaging) > 0 && pfact(r, 1, Pfact::WeightCount) > 0) {
              if (pfact(r, 1, Pfact::WeightCount) < m_.flevel[w1 - 1]) {
                out_.code = 8;
                return false;
              }
              w = s_.pvals + pfact(r, 1, Pfact::Averaging) - 1;
            }
          }
          const double scale = w != nullptr && -w3 >= 1 && -w3 <= m_.flevel[w1 - 1] ? w[-w3 - 1] : 1.0 / n;
          condition_scale_ *= scale;
          applies = scale != 0.0;
          if (!trait) held_.emplace_back(p, static_cast<double>(-w3));
        } else {
          // The design rows take the integer part of a factor's value.
          const int64_t level = trait ? static_cast<int64_t>(std::nearbyint(t))
                                      : std::fabs(t) < 2147483647.0 ? static_cast<int64_t>(t) : 0;
          applies = level == -static_cast<int64_t>(w3);
        }
        if (!applies) return true;
        if (w2 <= 0) {
          out_.code = 6;
          return true;
        }
        a = w2;
        ++depth;
        continue;
      }
      std::vector<Entry> first, rest;
      int64_t n1 = 0, n2 = 0;
      if (!node(w1, depth + 1, first, n1) || !node(w2, depth + 1, rest, n2)) return false;
      for (const Entry& u : first)
        for (const Entry& v : rest) combine(u, v, n2, out);
      return true;
    }
    return leaf(a, out);
  }
}

bool TermWalk::row(PredictionRow& row) {
  int64_t e0 = 1;  // equation 1 is the response
  std::vector<Entry> entries;
  for (int32_t j = 1; j <= m_.nfactp; ++j) {
    const int32_t t = m_.neword[j - 1];
    if (!valid(t)) return refuse(0, PredictionTerms::kChain);
    const int32_t code = term(t, TermWord::Code);
    if (m_.submds != nullptr && m_.submds[j - 1] > 0 && m_.submds[j - 1] != m_.submod) {
      if (code != TermCode::AddedCoding) e0 += m_.flevel[t - 1];
      continue;
    }
    if (placeholder(t)) continue;
    const int32_t tl = s_.termlist != nullptr ? s_.termlist[j - 1] : 0;
    if (tl < 0) {
      if (code != TermCode::AddedCoding) e0 += m_.flevel[t - 1];
      continue;
    }
    double mult = 1.0;
    int32_t node_t = t;
    int64_t base;
    if (code == TermCode::AddedCoding) {
      mult = static_cast<float>(term(t, TermWord::Column)) *
             static_cast<float>(std::pow(10.0f, -static_cast<float>(term(t, TermWord::Fourth))));
      node_t = term(t, TermWord::Second);
      if (!valid(node_t)) return refuse(t, PredictionTerms::kChain);
      base = e0 - m_.flevel[node_t - 1];
    } else {
      base = e0;
      e0 += m_.flevel[t - 1];
    }
    random_ = m_.tyfact != nullptr && m_.tyfact[j - 1] != 0;
    included_ = tl == 1;
    condition_scale_ = 1.0;
    held_.clear();
    involved_.clear();
    entries.clear();
    int64_t size = 0;
    prev_assoc_ = 0;
    term_ = t;
    if (!node(node_t, 0, entries, size)) return false;
    double scale = mult * condition_scale_;
    if (s_.scale_weights && s_.wsums != nullptr)
      for (int32_t f = 1; f <= s_.nfinmd; ++f)
        if (std::find(involved_.begin(), involved_.end(), f) == involved_.end()) scale *= s_.wsums[f - 1];
    row.base = static_cast<int32_t>(base);
    for (const Entry& u : entries) {
      if (u.offset < 1 || base + u.offset > m_.neq) {
        row.overflow = true;  // an equation outside the model: an invalid design
        return true;
      }
      row.saveval(u.value * scale, static_cast<int32_t>(u.offset));
    }
  }
  return true;
}

}  // namespace

std::string model_factor_name(const PredictionModel& m, int32_t g, int32_t max_width) {
  const int32_t width = m.facnam != nullptr ? std::min(max_width, m.facnam_len) : 0;
  if (width <= 0 || g < 1 || g > m.nfact) return std::string();
  std::string n(m.facnam + static_cast<int64_t>(g - 1) * m.facnam_len, static_cast<std::size_t>(width));
  n.erase(n.find_last_not_of(' ') + 1);
  return n;
}

bool prdrow_(const PredictionModel& model, const PredictionStatement& st, const double* dvec,
             PredictionRow& row, PredictionTerms& out) {
  TermWalk w(model, st, dvec, out);
  return w.row(row);
}

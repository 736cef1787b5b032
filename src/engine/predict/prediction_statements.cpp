// The prediction design: for every prediction statement the cells of its
// hypertable are stepped, the model row at each cell's prediction point is
// formed and added into the predicted value the cell belongs to, and the
// code table groups the values into tables for their variances.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hooks.h"
#include "predict/predict.h"
#include "services/message_queue.h"
#include "services/output_units.h"

namespace {

struct Design {
  PrdDesign& d;
  explicit Design(PrdDesign& dd) : d(dd) {}

  int32_t& tab(int32_t ip, Stmt k) const { return stmt(d.nptabl, ip, k); }
  // Block 0 record of table factor f, and its record in statement ip.
  int32_t& b0(int32_t f, Pfact k) const { return pfact(d.npfact, f, k); }
  int32_t& rec(int32_t ip, int32_t f, Pfact k) const {
    return pfact(d.npfact, static_cast<int64_t>(ip) * d.nfinmd + f, k);
  }
  int32_t width(int32_t f) const {
    return std::max({1, -b0(f, Pfact::LevelsFrom1), -b0(f, Pfact::LevelsFrom2)});
  }
  int32_t term(int32_t a, TermWord k) const { return term_word(d.model.inter, a, k); }
  int32_t& pc(int64_t v, int k) const { return d.pcode[2 * (v - 1) + k - 1]; }

  void record(int32_t code) {
    if (d.nerrms < d.errcap) d.errmsg[d.nerrms++] = code;
  }
  void abandon_all() {
    for (int32_t ip = 1; ip <= d.npred; ++ip) tab(ip, Stmt::Status) = code(StmtStatus::PresentTooSmall);
  }

  // First equation (less one) and levels of the main effect of model factor
  // g: the first term that is g itself, or a one-column term on the same
  // data variable.  False when the model has none.
  bool main_effect(int32_t g, int64_t& start, int32_t& levels) const {
    const PredictionModel& m = d.model;
    if (g < 1 || g > m.nfact) return false;
    int64_t e = 1;
    for (int32_t j = 1; j <= m.nfactp; ++j) {
      const int32_t t = m.neword[j - 1];
      if (t < 1 || t > m.nfact) return false;
      if (t == g || (m.nlev[t - 1] == 1 && term(t, TermWord::Column) == term(g, TermWord::Column) &&
                     term(t, TermWord::Code) == term(g, TermWord::Code))) {
        start = e;
        levels = m.flevel[t - 1];
        return true;
      }
      if (term(t, TermWord::Code) != TermCode::AddedCoding) e += m.flevel[t - 1];
    }
    return false;
  }

  // Name of model factor g, trimmed, at most 48 characters ("" for none).
  std::string factor_name(int32_t g) const { return model_factor_name(d.model, g, 48); }

  void unbuilt(int32_t what, const char* text) {
    d.unbuilt = what;
    std::snprintf(d.unbuilt_text, sizeof d.unbuilt_text, "%s", text);
  }

  int32_t run();
  // Steps of one statement; false ends the design (result in `result`).
  bool statement(int32_t ip, int32_t& result);

  // What the steps of statement ip share.
  struct StatementRun {
    int32_t ip = 0;
    int32_t first = 0;          // its first value
    bool average_only = false;  // neither classify nor PRESENT factors: one summed value too
    int32_t mode = 0;           // stepping mode of the odometer
    double* wsum = nullptr;     // the sums of the factors' weights, then their working copy
    int64_t next_free = 0;      // next free place for generated weights (1-based)
    bool scale_weights = false;
    std::vector<double> traits;  // the trait values the cells are formed for
    int32_t trait_factor = 0;    // the table factor of the trait, 0 none
    bool trait_weighted = false;
    bool no_values = false;      // a classify factor without values
    bool present = false;        // a PRESENT statement
    bool trait_present = false;  // ... whose trait dimension is a PRESENT factor
    int32_t nested_warned = 0;
  };
  // What a step leaves: go on, skip to the next statement, or end the design.
  enum class Flow { go, next_statement, end_design };
  Flow skip(int32_t ip, StmtStatus status) {
    tab(ip, Stmt::Status) = code(status);
    return Flow::next_statement;
  }
  void statement_start(StatementRun& s);
  void statement_traits(StatementRun& s);
  Flow statement_factors(StatementRun& s);
  Flow equal_weights(StatementRun& s, int32_t f);
  void user_weights(StatementRun& s, int32_t f);
  Flow statement_association(StatementRun& s, int32_t& result);
  Flow statement_parallel(StatementRun& s);
  Flow statement_present(StatementRun& s, int32_t& result);
  Flow statement_values(StatementRun& s);
  PredictionStatement statement_terms(StatementRun& s);
  Flow statement_cells(StatementRun& s, int32_t& result);
  Flow cell_value(StatementRun& s, const PredictionStatement& st, PredictionRow& row,
                  DesignStore& store, int64_t v, double cell_weight, int32_t& result);
  void refused_term(const PredictionTerms& out);
  Flow statement_end(StatementRun& s, int32_t& result);

  int64_t invalid_ = 0;  // transformed values out of range, over the design

  // PRESENT averaging: the factors averaged over the level combinations in
  // the data (table factor, first equation less one and levels of its main
  // effect; the last factor the fastest digit of a cell), described to the
  // table routines by five integers each (levels, table factor, -, -, the
  // statement's averaging code).  The records are counted per cell in the
  // global table at the start of the PRESENT workspace (dense below pspace
  // cells, else a sorted list); a statement folds it into its two group
  // tables behind it and turns their counts into the divisors of the cell
  // weights, or takes the user's weights of group A's cells.
  struct PresentFactor {
    int32_t f;
    int64_t start;
    int32_t levels;
  };
  std::vector<PresentFactor> present_;
  std::vector<int32_t> desc_;
  int32_t gn_ = 0, gg_ = 0, gcap_ = 0;  // global table: positions, gaps, capacity
  bool gdense_ = false;
  int32_t* tabA_ = nullptr;
  int32_t* tabB_ = nullptr;
  int32_t nA_ = 1, nB_ = 1;             // entries of the group tables as getprwt_ reads them
  std::vector<int32_t> inA_, inB_;  // indexes into present_ of the groups' factors
  std::vector<double> prwts_;       // user weights of group A's cells (empty: none)
  int32_t* entry(int32_t* table, int64_t i) const { return table + 2 * (i - 1); }
  // ASSOCIATE: the entries (table factor, first equation less one and
  // levels of its main effect) in list order; group 1 the first na, group 2
  // the rest.  isum(4, e) records for a level of an entry the combined level
  // of the entries before it in its group.
  struct AssocEntry {
    int32_t f;
    int64_t S;
    int32_t NL;
    int64_t S0 = 0;   // a crossed entry: its own equations (start less one)
    int32_t NL0 = 0;  // and levels, read in the data
  };
  // The crossed entry (from 0; -1 none): the last entry of fewer levels
  // than the one before it in the list (its partner) stands for the two
  // crossed; its combined level (l0 of its own, l of the partner) is
  // l0 + (l - 1) NL0, and the combined levels have records, sums and counts
  // of their own behind the equations (xrec_, xds_, xkept_).  The partner
  // lies in its group, or, when the crossed entry begins the second group,
  // is the last entry of the first (the two groups are then linked through
  // it).
  int32_t crossed_ = -1;
  mutable std::vector<int32_t> xrec_, xkept_;
  mutable std::vector<double> xds_;
  std::vector<double> xw_;    // the cell's weights of the combined levels
  std::vector<double> xcnt_;  // the statement's recounts of the combined levels
  bool x_weighted_ = false;   // the crossed entry's group is averaged with user weights
  bool linked() const { return crossed_ >= 0 && crossed_ == na_ && na_ > 0; }
  int32_t group_first(int32_t k) const { return k < na_ ? 0 : na_; }
  // Own level and partner's level of combined level c of the crossed entry.
  int32_t own_level(int64_t c) const {
    return static_cast<int32_t>((c - 1) % assoc_[static_cast<std::size_t>(crossed_)].NL0) + 1;
  }
  int32_t partner_level(int64_t c) const {
    return static_cast<int32_t>((c - 1) / assoc_[static_cast<std::size_t>(crossed_)].NL0) + 1;
  }
  // Position of entry k's table factor in the prediction point.
  int32_t point_position(int32_t k) const {
    return b0(assoc_[static_cast<std::size_t>(k)].f, Pfact::PointPosition);
  }
  // The crossed entry's combinations restricted by the levels given at the
  // cell (its own, its partner's across groups), and what follows from them.
  void crossed_cell(int32_t ip, const std::vector<std::pair<int32_t, int32_t>>& gs,
                    const int32_t* stepped, const int32_t* levels);
  std::vector<AssocEntry> assoc_;
  int32_t na_ = 0, nb_ = 0;
  int32_t nesting_errors_ = 0;
  std::vector<int32_t> assoc_entry_, assoc_group_;  // per table factor: entry (from 1) and group
  // Per data row: the PRESENT levels (first and second) or the association
  // levels it touches, kept between rows so the data pass allocates nothing.
  std::vector<int32_t> first_, second_, levels_;
  std::vector<std::vector<double>> assoc_w_;  // per table factor: the cell's averaging weights
  std::vector<const double*> assoc_p_;
  int32_t& rec4(int64_t e) const {
    const int64_t neq = d.model.neq;
    return e > neq ? xrec_[static_cast<std::size_t>(e - neq - 1)] : d.isum[4 * (e - 1) + 3];
  }
  // The association sums and the kept counts (integer scratch) per equation.
  double& ads(int64_t e) const {
    const int64_t neq = d.model.neq;
    return e > neq ? xds_[static_cast<std::size_t>(e - neq - 1)] : d.dsum[e - 1];
  }
  int32_t& akept(int64_t e) const {
    const int64_t neq = d.model.neq;
    return e > neq ? xkept_[static_cast<std::size_t>(e - neq - 1)] : d.ccol[e - 1];
  }
  bool is_crossed(int32_t k) const { return k == crossed_ && k >= 0; }
  std::vector<std::pair<int32_t, int32_t>> groups() const {
    std::vector<std::pair<int32_t, int32_t>> g;  // [first, last) entries
    if (nb_ > 0) g.push_back({na_, na_ + nb_});
    if (na_ > 0) g.push_back({0, na_});
    return g;
  }
  bool assoc_setup();
  void association_block();
  void assoc_row(int64_t k);
  bool assoc_statement(int32_t ip);
  bool weighted_assoc(int32_t ip, int32_t first, int32_t last, int32_t s);
  void assoc_cell(int32_t ip);
  int32_t stepped_entry(int32_t ip, int32_t first, int32_t last) const;
  // Level of entry `target` in the combined level c recorded for a level of
  // entry j (target < j, both in the group starting at `first`).
  int32_t decode(int32_t j, int32_t target, int32_t first, int64_t c) const {
    for (int32_t m = j - 1; m >= target; --m) {
      const int32_t NL = assoc_[static_cast<std::size_t>(m)].NL;
      const int64_t l = m == first ? c : ((c - 1) % NL) + 1;
      if (m == target) return static_cast<int32_t>(l);
      c = (c - 1) / NL;
    }
    return 0;
  }
  bool present_setup(int32_t& result);
  int present_count(int64_t k);
  int present_tables(int32_t ip);
  void zeropden(int32_t* table, int64_t stride, int32_t levels, int64_t outer,
                const std::vector<char>& listed) const;
  void zeropspa(int32_t* table, int32_t n, int64_t stride, int32_t levels,
                const std::vector<char>& listed) const;
  void preswts(int32_t* table, int64_t ncells, int32_t n, const std::vector<int32_t>& group,
               int32_t ip) const;
  bool prwts(int32_t ip, int64_t combosA);
  double present_weight() const;
};

int32_t Design::run() {
  const PredictionModel& m = d.model;
  const int32_t neq = m.neq;
  if (d.lpreswk < 1000) {
    vprt_("****Insufficient space for setting up predict table\n");
    return 0;
  }
  d.npvals = d.nerrms = d.lenprc = 0;
  DesignStore store{d.store, d.eqwk, d.lenpd, d.mxlenpd};
  if (!store.reset(neq)) {
    abandon_all();
    return 1;
  }
  std::fill(d.dsum, d.dsum + neq, 0.0);
  std::fill(d.isum, d.isum + 4 * static_cast<int64_t>(neq), 0);
  if (d.pspace == 0) d.pspace = std::min(d.lpreswk / 4, 2000);

  {
    int32_t result = 0;
    if (d.npred >= 1 && tab(1, Stmt::Associate) != 0) assoc_setup();
    if (!present_setup(result)) return result;
  }

  // Data pass: per equation the records with coefficient -1, +1 and any,
  // and the sum of the coefficients.
  for (int32_t i = 0; i < d.nrow; ++i) {
    const int64_t k = d.keyd[i];
    if (k < 0 || k >= d.lyxz || d.yxz[k] == m.dpmv) continue;
    for (int64_t j = k + 1; j < d.lyxz && d.kyz[j] >= 2 && d.kyz[j] <= neq; ++j) {
      const int32_t e = d.kyz[j];
      const double c = d.yxz[j];
      d.dsum[e - 1] += c;
      int32_t* s = d.isum + 4 * static_cast<int64_t>(e - 1);
      s[2] += 1;
      if (c == 1.0) s[1] += 1;
      if (c == -1.0) s[0] += 1;
    }
    if (!present_.empty()) {
      const int counted = present_count(k);
      if (counted == 1) {  // a row touching a third level of a factor
        record(13);
        abandon_all();
      }
      if (counted != 0) return 1;
    }
    if (!assoc_.empty()) assoc_row(k);
  }
  if (nesting_errors_ > 0) return 0;  // the recorded codes end the fit
  if (!present_.empty() && !gdense_ && gg_ > 0) k7vprdt_(d.preswk, gn_, gg_);

  // The table factor at each position of a prediction point.
  std::fill(d.mdet, d.mdet + m.lbin + 1, 0);
  for (int32_t f = 1; f <= d.nfinmd; ++f)
    for (int32_t k = 0; k < width(f); ++k) {
      const int32_t p = b0(f, Pfact::PointPosition) + k;
      if (p >= 0 && p <= m.lbin) d.mdet[p] = f;
    }

  int32_t result = 0;
  for (int32_t ip = 1; ip <= d.npred; ++ip) {
    if (tab(ip, Stmt::Status) < 0) continue;
    if (!statement(ip, result)) return result;
  }

  if (d.debug > 0 && (neq < 100 || d.lenpd < neq + 200)) {
    unit_write(d.dvmdlu, " Predict design matrix for first %d predicted values\n", d.npvals);
    k7vpvd_(d.store, 1, neq, d.dvmdlu);
  }
  if (!assoc_.empty() && nb_ > 0) association_block();
  return 0;
}

// The association block, from the second word of the PRESENT workspace: 8,
// na, nb, the entries' table factors, starts and level counts (8 each),
// then the association record of every equation.  Written when the
// workspace holds it.
void Design::association_block() {
  const int64_t neq = d.model.neq, n = neq + 27;
  if (d.preswk == nullptr || 2 + n > 2 * static_cast<int64_t>(d.lpreswk)) return;
  int32_t* b = d.preswk + 2;
  std::fill(b, b + 27, 0);
  b[0] = 8;
  b[1] = na_;
  b[2] = nb_;
  for (std::size_t k = 0; k < assoc_.size() && k < 8; ++k) {
    const AssocEntry& a = assoc_[k];
    b[3 + k] = a.f;
    b[11 + k] = static_cast<int32_t>(a.S);
    b[19 + k] = a.NL;
  }
  for (int64_t e = 1; e <= neq; ++e) b[26 + e] = d.isum[4 * (e - 1) + 3];
  d.klassoc = static_cast<int32_t>(n);
}

// A statement: its factors' records and weights, the association and
// PARALLEL checks, the PRESENT tables, the values it reserves, the model row
// of every cell, and the end of the statement.
bool Design::statement(int32_t ip, int32_t& result) {
  StatementRun s;
  s.ip = ip;
  statement_start(s);
  statement_traits(s);
  Flow f = statement_factors(s);
  if (f == Flow::go) f = statement_association(s, result);
  if (f == Flow::go) f = statement_parallel(s);
  if (f == Flow::go && s.no_values) f = skip(ip, StmtStatus::Aborted);
  if (f == Flow::go) f = statement_present(s, result);
  if (f == Flow::go) f = statement_values(s);
  if (f == Flow::go) f = statement_cells(s, result);
  if (f == Flow::go) f = statement_end(s, result);
  return f != Flow::end_design;
}

// Status, first value, the sums of an average-only statement, the stepping
// mode, the prediction point and the weight work area (1.0 to start with;
// generated weights behind it).
void Design::statement_start(StatementRun& s) {
  const int32_t ip = s.ip, neq = d.model.neq, nf = d.nfinmd;
  tab(ip, Stmt::Status) = code(StmtStatus::Formed);
  s.first = d.npvals + 1;
  s.average_only = tab(ip, Stmt::VarSummary1) == 0 && tab(ip, Stmt::VarSummary2) == 0;
  if (s.average_only) {
    std::fill(d.sedsum, d.sedsum + neq, 0.0);
    if (tab(ip, Stmt::CodeHint) > 0) std::fill(d.refsum, d.refsum + neq, 0.0);
  }
  tab(ip, Stmt::Listing) = 0;
  s.mode = tab(ip, Stmt::Stepping);
  std::fill(d.dvec, d.dvec + d.model.lbin + 1, d.model.dpmv);
  s.wsum = d.pvals + d.lpwts - 1;
  for (int32_t k = 0; k < 2 * nf; ++k) s.wsum[k] = 1.0;
  s.next_free = static_cast<int64_t>(d.lpwts) + 2 * nf;
}

// Trait values of the statement: classified values, one value with the
// trait averaged by weights, or one per trait.
void Design::statement_traits(StatementRun& s) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  for (int32_t f = 1; f <= nf; ++f)
    if (b0(f, Pfact::PointPosition) == 0) s.trait_factor = f;
  if (s.trait_factor > 0) {
    const int32_t f = s.trait_factor;
    rec(ip, f, Pfact::Level) = -1;
    if (rec(ip, f, Pfact::Classify) > 0) {
      for (int32_t k = 0; k < rec(ip, f, Pfact::ValueCount); ++k)
        s.traits.push_back(d.pvals[rec(ip, f, Pfact::ValuesAt) - 1 + k]);
    } else if (rec(ip, f, Pfact::Averaging) > 0) {
      s.trait_weighted = true;
      s.traits.push_back(d.model.dpmv);
    }
  }
  if (s.traits.empty() && !s.trait_weighted)
    for (int32_t t = 1; t <= std::max(d.model.ntrt, 1); ++t) s.traits.push_back(t);
}

// The other table factors: classify factors and PRESENT factors are stepped
// (a classify factor without values is recorded), the rest averaged, with
// equal weights over the levels in the data or by the user's weights.
Design::Flow Design::statement_factors(StatementRun& s) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  for (int32_t f = 1; f <= nf; ++f) {
    if (f == s.trait_factor) continue;
    if (rec(ip, f, Pfact::Classify) > 0) {
      if (rec(ip, f, Pfact::ValueCount) < 1) {
        record(12);
        s.no_values = true;
        continue;
      }
      rec(ip, f, Pfact::Level) = 0;
      continue;
    }
    if (rec(ip, f, Pfact::Averaging) < 0) {
      rec(ip, f, Pfact::Level) = 0;  // a PRESENT factor is stepped through its listed levels
      continue;
    }
    rec(ip, f, Pfact::Level) = -1;
    if (rec(ip, f, Pfact::Averaging) > 0 && rec(ip, f, Pfact::WeightCount) == 0) {
      if (equal_weights(s, f) != Flow::go) return Flow::next_statement;
    } else if (rec(ip, f, Pfact::Averaging) > 0 && rec(ip, f, Pfact::WeightCount) > 0) {
      user_weights(s, f);
    }
  }
  return Flow::go;
}

// Equal weights of factor f over the levels of its model factor present in
// the data, written at the next free place; status -2 when they do not fit.
Design::Flow Design::equal_weights(StatementRun& s, int32_t f) {
  const PredictionModel& m = d.model;
  const int32_t ip = s.ip;
  int64_t start = 0;
  int32_t levels = 0;
  const int32_t g = b0(f, Pfact::ModelFactor);
  if (!main_effect(g, start, levels)) {
    levels = g >= 1 && g <= m.nfact ? m.flevel[g - 1] : 0;
    start = -1;
  }
  if (levels < 1 || s.next_free + levels - 1 > d.lnpvec) return skip(ip, StmtStatus::WeightsDoNotFit);
  int32_t present = 0;
  for (int32_t l = 1; l <= levels; ++l)
    if (start < 0 || d.isum[4 * (start + l - 1) + 2] > 0) ++present;
  for (int32_t l = 1; l <= levels; ++l) {
    const bool here = start < 0 || d.isum[4 * (start + l - 1) + 2] > 0;
    d.pvals[s.next_free + l - 2] = here && present > 0 ? 1.0 / present : 0.0;
  }
  rec(ip, f, Pfact::Averaging) = static_cast<int32_t>(s.next_free);
  rec(ip, f, Pfact::WeightCount) = levels;
  s.next_free += levels;
  return Flow::go;
}

// The sum of the user's weights of factor f, and whether the statement's
// weights are to be scaled (its first n weights do not sum to 1).
void Design::user_weights(StatementRun& s, int32_t f) {
  const PredictionModel& m = d.model;
  const int32_t ip = s.ip;
  const double* w = d.pvals + rec(ip, f, Pfact::Averaging) - 1;
  const int32_t given = rec(ip, f, Pfact::WeightCount);
  const int32_t g = b0(f, Pfact::ModelFactor);
  const int32_t n = g >= 1 && g <= m.nfact ? m.flevel[g - 1] : given;
  double all = 0.0, firstn = 0.0;
  for (int32_t k = 0; k < given; ++k) {
    all += w[k];
    if (k < n) firstn += w[k];
  }
  const bool associated = !assoc_entry_.empty() && assoc_entry_[static_cast<std::size_t>(f - 1)] > 0;
  s.wsum[f - 1] = firstn == 0.0 || associated ? 1.0 : all;
  if (std::fabs(firstn - 1.0) > 1e-5 && firstn != 0.0 && !associated) s.scale_weights = true;
}

// The association consistency test and weights.
Design::Flow Design::statement_association(StatementRun& s, int32_t& result) {
  if (assoc_.empty() || assoc_statement(s.ip)) return Flow::go;
  if (d.unbuilt != 0) {
    result = 1;
    return Flow::end_design;
  }
  return skip(s.ip, StmtStatus::Aborted);
}

// PARALLEL: the first table factor with values drives, later ones follow,
// all with the same number of levels.
Design::Flow Design::statement_parallel(StatementRun& s) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  if (s.mode == -1) {
    int32_t driver = 0;
    for (int32_t f = 1; f <= nf; ++f) {
      if (rec(ip, f, Pfact::ValueCount) <= 0 || f == s.trait_factor) continue;
      if (driver == 0) {
        driver = f;
        rec(ip, f, Pfact::Role) = 1;
      } else {
        rec(ip, f, Pfact::Role) = -1;
      }
    }
    s.mode = driver;
    tab(ip, Stmt::Stepping) = driver;
  }
  if (s.mode > 0) {
    const int32_t nd = rec(ip, s.mode, Pfact::ValueCount) / width(s.mode);
    bool same = nd > 0;
    for (int32_t f = 1; f <= nf; ++f)
      if (f != s.mode && rec(ip, f, Pfact::Role) < 0 &&
          rec(ip, f, Pfact::ValueCount) / width(f) != nd)
        same = false;
    if (!same) {
      vprt_("\nPARALLEL lists not all the same length.\n");
      record(5);
      return skip(ip, StmtStatus::Aborted);
    }
  }
  return Flow::go;
}

// A PRESENT statement's group tables.
Design::Flow Design::statement_present(StatementRun& s, int32_t& result) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  for (int32_t f = 1; f <= nf; ++f)
    if (rec(ip, f, Pfact::Averaging) < 0) s.present = true;
  // A PRESENT trait dimension takes part in a cell's weight through the
  // trait level of each value.
  for (const PresentFactor& p : present_)
    if (b0(p.f, Pfact::PointPosition) == 0 && rec(ip, p.f, Pfact::Averaging) < 0)
      s.trait_present = true;
  if (!s.present) return Flow::go;
  const int formed = present_tables(ip);
  if (formed == 1) {  // no room for the group tables of this statement
    tab(ip, Stmt::Status) = code(StmtStatus::PresentTooSmall);
    d.npred = ip;
    result = 0;
    return Flow::end_design;
  }
  if (formed == 2) {  // group tables that do not fit behind the counts
    abandon_all();
    result = 1;
    return Flow::end_design;
  }
  if (formed == 3) {  // user weights that cannot be used
    record(9);
    return skip(ip, StmtStatus::Aborted);
  }
  return Flow::go;
}

// The values of the statement, reserved in the code table.
Design::Flow Design::statement_values(StatementRun& s) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  int64_t nv = static_cast<int64_t>(s.traits.size());
  for (int32_t f = 1; f <= nf; ++f)
    if (f != s.trait_factor && rec(ip, f, Pfact::Classify) > 0 && rec(ip, f, Pfact::Role) >= 0)
      nv *= rec(ip, f, Pfact::ValueCount) / width(f);
  if (d.npvals + nv + 1 > d.lenpc) {
    static const char msg[] = "Predict table overflow. PREDICT statement(s) skipped.";
    k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
    return skip(ip, StmtStatus::CodeTableFull);
  }
  for (int64_t v = d.npvals + 1; v <= d.npvals + nv; ++v) pc(v, 1) = pc(v, 2) = 0;
  tab(ip, Stmt::Listing) = static_cast<int32_t>(d.npvals + nv);
  return Flow::go;
}

// What the model terms read of the statement at its prediction points: its
// records and weights, and the levels and weights of its associations.
PredictionStatement Design::statement_terms(StatementRun& s) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  PredictionStatement st;
  st.npfact = d.npfact + 8 * static_cast<int64_t>(ip) * nf;
  st.ip = ip;
  st.nfinmd = nf;
  st.pvals = d.pvals;
  st.termlist = tab(ip, Stmt::TermList) > 0 ? d.ivals + tab(ip, Stmt::TermList) - 1 : nullptr;
  st.random_rule = tab(ip, Stmt::RandomRule) == 1;
  st.scale_weights = s.scale_weights;
  st.wsums = s.wsum;
  st.mdet = d.mdet;
  if (!assoc_.empty()) {
    st.assoc = assoc_p_.data();
    st.assoc_entry = assoc_entry_.data();
    st.assoc_group = assoc_group_.data();
    st.assoc_outer = [this](int32_t inner, int32_t level, int32_t outer) {
      const int32_t j = assoc_entry_[static_cast<std::size_t>(inner - 1)] - 1;
      const int32_t k = assoc_entry_[static_cast<std::size_t>(outer - 1)] - 1;
      const AssocEntry& a = assoc_[static_cast<std::size_t>(j)];
      if (k < 0 || k >= j || level < 1 || level > a.NL) return 0;
      const int64_t c = rec4(a.S + level);
      const int32_t first = j < na_ ? 0 : na_;
      return c > 0 ? decode(j, k, first, c) : 0;
    };
    st.nested_warned = &s.nested_warned;
    if (crossed_ >= 0) {
      const AssocEntry& x = assoc_[static_cast<std::size_t>(crossed_)];
      st.crossed_factor = x.f;
      st.crossed_levels = x.NL0;
      st.crossed_links_groups = linked();
    }
    if (crossed_ >= 0)
      st.assoc_crossed = [this](int32_t inner, int32_t level, int32_t outer, int32_t outer_level) {
        const int32_t j = assoc_entry_[static_cast<std::size_t>(inner - 1)] - 1;
        const int32_t k = assoc_entry_[static_cast<std::size_t>(outer - 1)] - 1;
        if (!is_crossed(j) || k < 0 || k >= j) return -1.0;
        const AssocEntry& c = assoc_[static_cast<std::size_t>(j)];
        const AssocEntry& p = assoc_[static_cast<std::size_t>(j - 1)];
        if (level < 1 || level > c.NL0 || outer_level < 1) return 0.0;
        auto weight = [&](int32_t l) {
          return xw_[static_cast<std::size_t>((l - 1) * static_cast<int64_t>(c.NL0) + level - 1)];
        };
        if (k == j - 1) return outer_level <= p.NL ? weight(outer_level) : 0.0;
        const int32_t first = group_first(j - 1);  // the partner's group
        double w = 0.0;
        for (int32_t l = 1; l <= p.NL; ++l) {
          const int64_t r = rec4(p.S + l);
          if (r > 0 && decode(j - 1, k, first, r) == outer_level) w += weight(l);
        }
        return w;
      };
  }
  return st;
}

// The cells of the statement as the odometer steps them, each with its
// weight, and per trait value the model row at the cell's prediction point.
Design::Flow Design::statement_cells(StatementRun& s, int32_t& result) {
  const int32_t ip = s.ip, nf = d.nfinmd;
  PredictionStatement st = statement_terms(s);
  DesignStore store{d.store, d.eqwk, d.lenpd, d.mxlenpd};
  PredictionRow row(d.ccol, d.cval, d.model.neq);
  const std::vector<double>& traits = s.traits;
  const bool present = s.present;

  int32_t last = 0;
  while (last == 0) {
    int32_t cell = 0;
    if (k7vprm_(ip, last, cell, d.pvals, d.npfact, s.mode, d.dvec, nf) != 0) {
      record(9);
      return skip(ip, StmtStatus::Aborted);
    }
    if (!assoc_.empty()) assoc_cell(ip);
    double cell_weight = present && !s.trait_present ? present_weight() : 1.0;
    for (std::size_t ti = 0; ti < traits.size(); ++ti) {
      d.dvec[0] = traits[ti];
      if (s.trait_present) cell_weight = present_weight();
      const int64_t v = present ? (static_cast<int64_t>(cell) - 1) * static_cast<int64_t>(traits.size()) +
                                      s.first + static_cast<int64_t>(ti)
                                : static_cast<int64_t>(d.npvals) + 1;
      if (present && (cell_weight == 0.0 || v > tab(ip, Stmt::Listing))) continue;
      if (v > d.lenpc) return skip(ip, StmtStatus::CodeTableFull);
      st.value = static_cast<int32_t>(v);
      const Flow f = cell_value(s, st, row, store, v, cell_weight, result);
      if (f != Flow::go) return f;
    }
  }
  return Flow::go;
}

// The model row of value v at the prediction point, times the cell's
// weight, added into the design store (and the sums of an average-only
// statement).
Design::Flow Design::cell_value(StatementRun& s, const PredictionStatement& st, PredictionRow& row,
                                DesignStore& store, int64_t v, double cell_weight,
                                int32_t& result) {
  const int32_t ip = s.ip;
  row.clear();
  PredictionTerms out;
  const bool ok = prdrow_(d.model, st, d.dvec, row, out);
  if (out.invalid > 0) invalid_ += out.invalid;
  if (out.refused) {
    refused_term(out);
    result = 1;
    return Flow::end_design;
  }
  if (out.code == 6) record(6);
  if (!ok) {
    if (out.code == 7 || out.code == 8) record(out.code);
    record(9);
    return skip(ip, StmtStatus::Aborted);
  }
  if (row.overflow) {
    static const char msg[] = "Internal error: Invalid PREDICT design!";
    k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
    abandon_all();
    result = 1;
    return Flow::end_design;
  }
  if (pc(v, 2) == 0) pc(v, 2) = s.average_only ? static_cast<int32_t>(v) : s.first;
  if (static_cast<int64_t>(d.lenpd) + row.n > d.mxlenpd) return skip(ip, StmtStatus::DesignFull);
  for (int32_t k = 0; k < row.n; ++k) {
    const double c = cell_weight * row.cval[k];
    if (c == 0.0) continue;
    store.savecol(c, row.ccol[k], static_cast<int32_t>(v));
    if (s.average_only) d.sedsum[row.ccol[k] - 1] += c;
  }
  if (!s.present) d.npvals = static_cast<int32_t>(v);
  return Flow::go;
}

// The design cannot be built: a model term with no rule at prediction
// points, or a term record the design rows could not have coded.
void Design::refused_term(const PredictionTerms& out) {
  d.unbuilt = 3;
  const int32_t g = out.unbuilt_term;
  const std::string name = "the model term '" + factor_name(g).substr(0, 60) + "'";
  const std::string code = std::to_string(out.unbuilt);
  std::string t;
  switch (out.why) {
    case PredictionTerms::kRecordLevels:
      t = name + " (term code " + code + ", whose levels are record numbers) at prediction points";
      break;
    case PredictionTerms::kTable:
    case PredictionTerms::kColumns:
    case PredictionTerms::kChain:
      d.unbuilt = 4;  // not a missing rule: the term record itself is at fault
      t = "Internal error: " + name + " (term code " + code + ") cannot be evaluated at prediction points: " +
          (out.why == PredictionTerms::kTable     ? "its value table does not match the term"
           : out.why == PredictionTerms::kColumns ? "no rule for its data columns"
                                                  : "its record links no term");
      break;
    default:
      t = name + " (term code " + code + ") at prediction points";
      break;
  }
  std::snprintf(d.unbuilt_text, sizeof d.unbuilt_text, "%s", t.c_str());
}

// End of the statement (a PRESENT statement keeps all its reserved values):
// the room of its variances, and the summed value of an average-only
// statement.
Design::Flow Design::statement_end(StatementRun& s, int32_t& result) {
  const int32_t ip = s.ip, neq = d.model.neq;
  if (s.present) d.npvals = tab(ip, Stmt::Listing);
  tab(ip, Stmt::Listing) = d.npvals;
  if (!s.average_only) {
    const int64_t mm = static_cast<int64_t>(d.npvals) - s.first + 1;
    const int64_t total = static_cast<int64_t>(d.lenprc) + mm * (mm + 1) / 2;
    if (total > INT32_MAX || total <= 0) {
      abandon_all();
      result = 1;
      return Flow::end_design;
    }
    d.lenprc = static_cast<int32_t>(total);
    return Flow::go;
  }
  const int64_t v = static_cast<int64_t>(d.npvals) + 1;
  if (v > d.lenpc) return skip(ip, StmtStatus::CodeTableFull);
  if (static_cast<int64_t>(d.lenpd) + neq > d.mxlenpd) return skip(ip, StmtStatus::DesignFull);
  DesignStore store{d.store, d.eqwk, d.lenpd, d.mxlenpd};
  pc(v, 1) = 0;
  pc(v, 2) = static_cast<int32_t>(v);
  for (int32_t e = 1; e <= neq; ++e)
    if (d.sedsum[e - 1] != 0.0) store.savecol(d.sedsum[e - 1], e, static_cast<int32_t>(v));
  d.npvals = static_cast<int32_t>(v);
  const int64_t mm = v - s.first + 1;
  if (static_cast<int64_t>(d.lenprc) + mm > INT32_MAX) {
    abandon_all();
    result = 1;
    return Flow::end_design;
  }
  d.lenprc += static_cast<int32_t>(mm);
  return Flow::go;
}

bool Design::assoc_setup() {
  const int32_t p = tab(1, Stmt::Associate);
  auto fail = [&] {
    record(1);
    tab(1, Stmt::Associate) = 0;
    assoc_.clear();
    for (int32_t ip = 1; ip <= d.npred; ++ip) tab(ip, Stmt::Status) = code(StmtStatus::Aborted);
    return true;
  };
  if (p < 1 || p > d.livals) return fail();
  const int32_t code = d.ivals[p - 1];
  na_ = code / 10;
  nb_ = code % 10;
  if (code < 0 || na_ + nb_ > 8 || p + na_ + nb_ > d.livals) return fail();
  for (int32_t k = 1; k <= na_ + nb_; ++k) {
    const int32_t f = d.ivals[p - 1 + k];
    if (f < 1 || f > d.nfinmd || b0(f, Pfact::LevelsFrom1) + b0(f, Pfact::LevelsFrom2) == 0)
      return fail();
    int64_t S = 0;
    int32_t NL = 0;
    if (!main_effect(b0(f, Pfact::ModelFactor), S, NL) || NL < 2 || S + NL > d.model.neq)
      return fail();
    assoc_.push_back({f, S, NL});
  }
  crossed_ = -1;
  for (int32_t k = 1; k < na_ + nb_; ++k)
    if (assoc_[static_cast<std::size_t>(k)].NL < assoc_[static_cast<std::size_t>(k - 1)].NL) crossed_ = k;
  if (crossed_ >= 0) {
    AssocEntry& c = assoc_[static_cast<std::size_t>(crossed_)];
    const int64_t combined = static_cast<int64_t>(c.NL) * assoc_[static_cast<std::size_t>(crossed_ - 1)].NL;
    if (combined + d.model.neq > INT32_MAX) return fail();
    c.S0 = c.S;
    c.NL0 = c.NL;
    c.S = d.model.neq;
    c.NL = static_cast<int32_t>(combined);
    xrec_.assign(static_cast<std::size_t>(combined), 0);
    xkept_.assign(static_cast<std::size_t>(combined), 0);
    xds_.assign(static_cast<std::size_t>(combined), 0.0);
  }
  // The combined level recorded for an entry's level (below the product of
  // the level counts plus one of the entries before it) must fit the records.
  for (const auto& [first, last] : groups()) {
    int64_t code = 1;
    for (int32_t k = first; k < last - 1; ++k) {
      code *= static_cast<int64_t>(assoc_[static_cast<std::size_t>(k)].NL) + 1;
      if (code > INT32_MAX) return fail();
    }
  }
  for (const AssocEntry& a : assoc_)
    for (int32_t l = 1; l <= a.NL; ++l) rec4(a.S + l) = 0;
  assoc_entry_.assign(static_cast<std::size_t>(d.nfinmd), 0);
  assoc_group_.assign(static_cast<std::size_t>(d.nfinmd), 0);
  for (std::size_t k = 0; k < assoc_.size(); ++k) {
    const std::size_t f = static_cast<std::size_t>(assoc_[k].f - 1);
    if (assoc_entry_[f] != 0) continue;  // a factor listed twice: its first entry
    assoc_entry_[f] = static_cast<int32_t>(k) + 1;
    assoc_group_[f] = static_cast<int32_t>(k) < na_ ? 1 : 2;
  }
  assoc_w_.assign(static_cast<std::size_t>(d.nfinmd), {});
  assoc_p_.assign(static_cast<std::size_t>(d.nfinmd), nullptr);
  return true;
}

// Records for every level of an entry the combined level of the entries
// before it that the data row at offset k pairs it with; a row that pairs it
// otherwise than an earlier row did is a nesting fault.
void Design::assoc_row(int64_t k) {
  std::vector<int32_t>& level = levels_;
  level.assign(assoc_.size(), 0);
  for (int64_t j = k + 1; j < d.lyxz && d.kyz[j] >= 2 && d.kyz[j] <= d.model.neq; ++j)
    for (std::size_t q = 0; q < assoc_.size(); ++q) {
      const int64_t e = d.kyz[j];
      const AssocEntry& a = assoc_[q];
      const int64_t S = is_crossed(static_cast<int32_t>(q)) ? a.S0 : a.S;
      const int32_t NL = is_crossed(static_cast<int32_t>(q)) ? a.NL0 : a.NL;
      if (e > S && e <= S + NL) level[q] = static_cast<int32_t>(e - S);
    }
  if (crossed_ >= 0) {
    // The combined level of the crossed entry and the one before it, and
    // its count of records.
    const std::size_t c = static_cast<std::size_t>(crossed_);
    const int32_t l0 = level[c], l = level[c - 1];
    level[c] = l0 > 0 && l > 0 ? l0 + (l - 1) * assoc_[c].NL0 : 0;
    if (level[c] > 0) xds_[static_cast<std::size_t>(level[c] - 1)] += 1.0;
  }
  auto nesterr = [&] {
    record(1);
    ++nesting_errors_;
  };
  for (const auto& [first, last] : groups()) {
    const std::size_t f0 = static_cast<std::size_t>(first);
    if (level[f0] == 0) {
      for (int32_t j = first + 1; j < last; ++j)
        if (level[static_cast<std::size_t>(j)] != 0) {
          nesterr();
          break;
        }
      continue;
    }
    rec4(assoc_[f0].S + level[f0]) = level[f0];
    int64_t c = level[f0];
    for (int32_t j = first + 1; j < last; ++j) {
      const std::size_t q = static_cast<std::size_t>(j);
      if (level[q] == 0) {
        nesterr();
        break;
      }
      int32_t& r = rec4(assoc_[q].S + level[q]);
      if (r == 0)
        r = static_cast<int32_t>(c);
      else if (r != c)
        nesterr();
      if (j < last - 1) c = c * assoc_[q].NL + level[q];
    }
  }
}

int32_t Design::stepped_entry(int32_t ip, int32_t first, int32_t last) const {
  for (int32_t k = first; k < last; ++k) {
    const int32_t f = assoc_[static_cast<std::size_t>(k)].f;
    if ((rec(ip, f, Pfact::Classify) > 0 || rec(ip, f, Pfact::Averaging) < 0) && !is_crossed(k))
      return k + 1;  // from 1
  }
  return 0;
}

// The association weights of a statement: the entries' data counts recounted
// (a level of an earlier entry counts the levels of the group's last entry
// nested in it), then shared equally over the combinations in the data, or
// below the stepped entry equally within each of its levels.  A crossed
// entry averaged with fewer user weights than its own levels fails as a
// factor weight does.
bool Design::assoc_statement(int32_t ip) {
  x_weighted_ = false;
  if (crossed_ >= 0) {
    const AssocEntry& c = assoc_[static_cast<std::size_t>(crossed_)];
    if (rec(ip, c.f, Pfact::Classify) <= 0 && rec(ip, c.f, Pfact::Averaging) > 0 &&
        rec(ip, c.f, Pfact::WeightCount) > 0 && rec(ip, c.f, Pfact::WeightCount) < c.NL0) {
      record(8);
      record(9);
      return false;
    }
  }
  for (const auto& [first, last] : groups()) {
    int32_t stepped = 0;
    for (int32_t k = first; k < last; ++k) {
      const AssocEntry& a = assoc_[static_cast<std::size_t>(k)];
      if ((rec(ip, a.f, Pfact::Classify) > 0 || rec(ip, a.f, Pfact::Averaging) < 0) &&
          !is_crossed(k)) {
        if (stepped != 0) {
          char text[88 + 48 + 1];
          std::snprintf(text, sizeof text, "%-88s%-48s", " Predict !ASSOCIATE qualifier confusion ",
                        factor_name(b0(a.f, Pfact::ModelFactor)).c_str());
          k7verror_(text, 2, 88 + 48);
          return false;
        }
        stepped = k + 1;
      }
    }
    const AssocEntry& lastE = assoc_[static_cast<std::size_t>(last - 1)];
    for (int32_t k = first; k < last - 1; ++k) {
      const AssocEntry& a = assoc_[static_cast<std::size_t>(k)];
      for (int32_t l = 1; l <= a.NL; ++l) ads(a.S + l) = 0.0;
    }
    for (int32_t l = 1; l <= lastE.NL; ++l) {
      int64_t c = rec4(lastE.S + l);
      if (c <= 0) continue;
      for (int32_t m = last - 2; m >= first; --m) {
        const AssocEntry& a = assoc_[static_cast<std::size_t>(m)];
        const int64_t lm = m == first ? c : ((c - 1) % a.NL) + 1;
        if (m != first) c = (c - 1) / a.NL;
        if (lm >= 1 && lm <= a.NL) ads(a.S + lm) += 1.0;
      }
    }
    const AssocEntry& firstE = assoc_[static_cast<std::size_t>(first)];
    double T = 0.0;
    for (int32_t l = 1; l <= firstE.NL; ++l) T += ads(firstE.S + l);
    for (int32_t l = 1; l <= lastE.NL; ++l)
      if (ads(lastE.S + l) > 0) ads(lastE.S + l) = 1.0;
    // A group of one entry: its levels in the data, each once (its data
    // sums count records, not levels).
    if (last - first == 1) {
      T = 0.0;
      for (int32_t l = 1; l <= lastE.NL; ++l) T += ads(lastE.S + l);
    }
    const bool has_crossed = crossed_ >= first && crossed_ < last;
    if (has_crossed) {
      const AssocEntry& x = assoc_[static_cast<std::size_t>(crossed_)];
      xcnt_.resize(static_cast<std::size_t>(x.NL));
      for (int32_t l = 1; l <= x.NL; ++l) xcnt_[static_cast<std::size_t>(l - 1)] = ads(x.S + l);
    }
    if (weighted_assoc(ip, first, last, stepped)) {
      if (has_crossed) x_weighted_ = true;
      continue;
    }
    if (stepped == 0) {
      for (int32_t k = first; k < last; ++k) {
        const AssocEntry& a = assoc_[static_cast<std::size_t>(k)];
        for (int32_t l = 1; l <= a.NL; ++l)
          if (T > 0) ads(a.S + l) /= T;
      }
    } else {
      const int32_t s0 = stepped - 1;
      const AssocEntry& sE = assoc_[static_cast<std::size_t>(s0)];
      for (int32_t j = s0 + 1; j < last; ++j) {
        const AssocEntry& a = assoc_[static_cast<std::size_t>(j)];
        for (int32_t l = 1; l <= a.NL; ++l) {
          const int64_t e = a.S + l;
          const int32_t ls = decode(j, s0, first, rec4(e));
          if (rec4(e) == 0 || ls < 1 || ls > sE.NL) continue;
          const double n = ads(sE.S + ls);
          if (n > 0) ads(e) /= n;
        }
      }
    }
  }
  return true;
}

// Association weights of a group (entries first + 1 .. last, from 1) whose
// entry kw after the stepped one (s, 0 none) is averaged with weights: kw's
// levels take their weights (given, or equal over its levels in the data,
// or below s equal within each level of s), the entries before it the sums
// of the weights of their nested levels, the entries after it equal shares
// of the level they are nested in (weighted by their own counts when they
// carry weights themselves).  False, with nothing changed, when no entry
// after s is averaged with weights.
bool Design::weighted_assoc(int32_t ip, int32_t first, int32_t last, int32_t s) {
  auto A = [&](int32_t k) -> const AssocEntry& { return assoc_[static_cast<std::size_t>(k - 1)]; };
  auto ds = [&](int64_t e) -> double& { return ads(e); };
  auto kept = [&](int64_t e) -> int32_t& { return akept(e); };
  // Level of entry j within the combined level recorded for a level of kw.
  auto level = [&](int32_t k, int32_t j, int64_t c) { return decode(k - 1, j - 1, first, c); };
  int32_t kw = 0;
  for (int32_t k = std::max(first, s) + 1; k <= last && kw == 0; ++k)
    if (rec(ip, A(k).f, Pfact::Averaging) > 0) kw = k;
  if (kw == 0) return false;
  const AssocEntry& K = A(kw);
  const int32_t w4 = rec(ip, K.f, Pfact::Averaging), w5 = rec(ip, K.f, Pfact::WeightCount);
  int32_t n = 0;
  for (int32_t l = 1; l <= K.NL; ++l)
    if (rec4(K.S + l) > 0) ++n;
  auto clear = [&](int32_t from, int32_t to) {
    for (int32_t j = from; j <= to; ++j)
      for (int32_t l = 1; l <= A(j).NL; ++l) ds(A(j).S + l) = 0.0;
  };
  clear(s == 0 ? first + 1 : s, kw - 1);
  if (s > 0)
    for (int32_t l = 1; l <= K.NL; ++l) {
      const int64_t e = K.S + l;
      const int32_t ls = rec4(e) != 0 ? level(kw, s, rec4(e)) : 0;
      if (ls >= 1 && ls <= A(s).NL) ds(A(s).S + ls) += 1.0;
    }
  // The crossed entry's user weights are weights of its own levels: each
  // level takes its weight, shared by its combinations in the data in
  // proportion to their counts (within each level of the stepped entry, the
  // weights scaled to the levels found there).
  std::vector<double> crossed_w;
  if (kw - 1 == crossed_ && w5 > 0) {
    const int32_t NL0 = K.NL0;
    const int32_t NLs = s > 0 ? A(s).NL : 0;
    auto within = [&](int32_t c) -> int32_t {  // the level of the stepped entry, 0 none, -1 outside
      if (s == 0) return 0;
      const int32_t r = rec4(K.S + c) != 0 ? level(kw, s, rec4(K.S + c)) : 0;
      return r >= 1 && r <= NLs ? r : -1;
    };
    auto weight = [&](int32_t b) { return b <= w5 ? d.pvals[w4 + b - 2] : 0.0; };
    std::vector<double> count(static_cast<std::size_t>(NLs + 1) * NL0, 0.0), wsum(static_cast<std::size_t>(NLs + 1), 0.0);
    auto at = [&](int32_t r, int32_t b) -> double& { return count[static_cast<std::size_t>(r) * NL0 + b - 1]; };
    for (int32_t c = 1; c <= K.NL; ++c) {
      const int32_t r = within(c);
      if (ds(K.S + c) == 0.0 || rec4(K.S + c) <= 0 || r < 0) continue;
      at(r, own_level(c)) += ds(K.S + c);
    }
    for (int32_t r = 0; r <= NLs; ++r)
      for (int32_t b = 1; b <= NL0; ++b)
        if (at(r, b) > 0) wsum[static_cast<std::size_t>(r)] += weight(b);
    crossed_w.assign(static_cast<std::size_t>(K.NL), 0.0);
    for (int32_t c = 1; c <= K.NL; ++c) {
      const int32_t r = within(c), b = own_level(c);
      if (ds(K.S + c) == 0.0 || rec4(K.S + c) <= 0 || r < 0 || wsum[static_cast<std::size_t>(r)] == 0.0) continue;
      crossed_w[static_cast<std::size_t>(c - 1)] = weight(b) / wsum[static_cast<std::size_t>(r)] * (ds(K.S + c) / at(r, b));
    }
  }
  for (int32_t l = 1; l <= K.NL; ++l) {
    const int64_t e = K.S + l;
    kept(e) = static_cast<int32_t>(ds(e));
    if (ds(e) == 0.0) continue;
    double w = w5 > 0 ? (l <= w5 ? d.pvals[w4 + l - 2] : 0.0) : n > 0 ? 1.0 / n : 0.0;
    if (!crossed_w.empty()) w = crossed_w[static_cast<std::size_t>(l - 1)];
    if (s > 0 && w5 <= 0) {
      const int32_t ls = rec4(e) != 0 ? level(kw, s, rec4(e)) : 0;
      const double m = ls >= 1 && ls <= A(s).NL ? ds(A(s).S + ls) : 0.0;
      w = m > 0 ? 1.0 / m : 0.0;
    }
    ds(e) = w;
    if (rec4(e) == 0) continue;
    for (int32_t j = kw - 1; j >= (s == 0 ? first + 1 : s + 1); --j) {
      const int32_t lj = level(kw, j, rec4(e));
      if (lj >= 1 && lj <= A(j).NL) ds(A(j).S + lj) += w;
    }
  }
  for (int32_t j = kw + 1; j <= last; ++j) {
    const AssocEntry& J = A(j);
    const AssocEntry& P = A(j - 1);
    auto outer = [&](int64_t e) { return static_cast<int32_t>((rec4(e) - 1) % P.NL) + 1; };
    const bool own = rec(ip, J.f, Pfact::Averaging) > 0;
    if (own && j - 1 == crossed_ && rec(ip, J.f, Pfact::WeightCount) > 0) {
      // The crossed entry's own weights share each partner level's weight
      // among the partner level's combinations.
      const int32_t w4j = rec(ip, J.f, Pfact::Averaging), w5j = rec(ip, J.f, Pfact::WeightCount);
      auto weight = [&](int32_t b) { return b <= w5j ? d.pvals[w4j + b - 2] : 0.0; };
      std::vector<double> psum(static_cast<std::size_t>(P.NL) + 1, 0.0);
      for (int32_t l = 1; l <= J.NL; ++l)
        if (rec4(J.S + l) > 0) psum[static_cast<std::size_t>(outer(J.S + l))] += weight(own_level(l));
      for (int32_t l = 1; l <= J.NL; ++l) {
        const int64_t e = J.S + l;
        if (rec4(e) <= 0) continue;
        const int32_t p = outer(e);
        kept(e) = static_cast<int32_t>(ds(e));
        const double sum = psum[static_cast<std::size_t>(p)];
        ds(e) = sum != 0.0 ? ds(P.S + p) * (weight(own_level(l)) / sum) : 0.0;
      }
      continue;
    }
    if (own) {
      for (int32_t l = 1; l <= P.NL; ++l) kept(P.S + l) = 0;
      for (int32_t l = 1; l <= J.NL; ++l)
        if (rec4(J.S + l) > 0) ++kept(P.S + outer(J.S + l));
    }
    for (int32_t l = 1; l <= J.NL; ++l) {
      const int64_t e = J.S + l;
      if (rec4(e) <= 0) continue;
      const int64_t pe = P.S + outer(e);
      const double share = kept(pe) > 0 ? ds(pe) / kept(pe) : 0.0;
      const double mine = ds(e);
      kept(e) = static_cast<int32_t>(mine);
      ds(e) = own ? share : mine * share;
    }
  }
  return true;
}

// A cell of a statement with an association: the entries before a group's
// stepped entry take the levels the data nest its level in, and the entries
// averaged below it are weighted within that level only.  A crossed entry
// decoded so takes its own level, and across the groups its partner takes
// the partner's level, which then stands as the first group's stepped
// entry.  The weights of a crossed entry are those of its combined levels
// (kept for the terms that pair it with an entry before it), summed over
// its partner for its own levels; levels given at the cell restrict them
// (crossed_cell).
void Design::assoc_cell(int32_t ip) {
  std::fill(assoc_p_.begin(), assoc_p_.end(), nullptr);
  const auto gs = groups();
  int32_t stepped[2] = {0, 0}, levels[2] = {0, 0};
  int32_t partner = 0;  // the partner's level decoded in the second group
  for (std::size_t g = 0; g < gs.size(); ++g) {
    const auto [first, last] = gs[g];
    int32_t st = stepped_entry(ip, first, last);
    if (partner > 0 && linked() && crossed_ - 1 >= first && crossed_ - 1 < last) st = crossed_;
    stepped[g] = st;
    if (st == 0) continue;
    const int32_t k = st - 1;
    const AssocEntry& a = assoc_[static_cast<std::size_t>(k)];
    const long long l = std::llround(d.dvec[point_position(k)]);
    const int32_t ls = l >= 1 && l <= a.NL ? static_cast<int32_t>(l) : 0;
    levels[g] = ls;
    const int64_t c = ls > 0 ? rec4(a.S + ls) : 0;
    if (k > first && c > 0)
      for (int32_t m = k - 1; m >= first; --m) {
        const int32_t v = decode(k, m, first, c);
        if (!is_crossed(m)) {
          d.dvec[point_position(m)] = v;
          continue;
        }
        d.dvec[point_position(m)] = own_level(v);
        if (linked()) {
          partner = partner_level(v);
          d.dvec[point_position(m - 1)] = partner;
        }
      }
  }
  for (std::size_t g = 0; g < gs.size(); ++g) {
    const auto [first, last] = gs[g];
    const int32_t st = stepped[g], ls = levels[g];
    for (int32_t j = st > 0 ? st : first; j < last; ++j) {
      const AssocEntry& a = assoc_[static_cast<std::size_t>(j)];
      std::vector<double>& w = assoc_w_[static_cast<std::size_t>(a.f - 1)];
      w.assign(static_cast<std::size_t>(a.NL), 0.0);
      for (int32_t l = 1; l <= a.NL; ++l) {
        if (st > 0 && (rec4(a.S + l) == 0 || decode(j, st - 1, first, rec4(a.S + l)) != ls)) continue;
        w[static_cast<std::size_t>(l - 1)] = ads(a.S + l);
      }
      if (is_crossed(j)) {
        xw_ = w;
        w.assign(static_cast<std::size_t>(a.NL0), 0.0);
        for (int32_t l = 1; l <= a.NL; ++l) w[static_cast<std::size_t>((l - 1) % a.NL0)] += xw_[static_cast<std::size_t>(l - 1)];
      }
      assoc_p_[static_cast<std::size_t>(a.f - 1)] = w.data();
    }
  }
  if (crossed_ >= 0) crossed_cell(ip, gs, stepped, levels);
}

// The crossed entry's combinations at a cell where its own level is given
// (classified or PRESENT), or, across the groups, where its partner or an
// entry of the first group before it is given: the combinations that agree
// with the given levels keep their share of the group's averaging (the
// statement's counts, or its weights when the group is averaged with user
// weights), scaled to sum to 1.  The combined levels take these weights,
// its own levels their sums when it is averaged, the entries averaged below
// it their shares within the kept combinations, and, when its own level is
// given, the averaged entries between the stepped entry and it (across the
// groups: its partner and the first group's entries before it) the sums of
// the kept combinations they hold.  Nothing is restricted when the crossed
// entry itself was decoded from a stepped entry after it.
void Design::crossed_cell(int32_t ip, const std::vector<std::pair<int32_t, int32_t>>& gs,
                          const int32_t* stepped, const int32_t* levels) {
  const int32_t xk = crossed_, pk = crossed_ - 1;
  const AssocEntry& X = assoc_[static_cast<std::size_t>(xk)];
  const AssocEntry& P = assoc_[static_cast<std::size_t>(pk)];
  std::size_t gx = 0, g1 = 0;
  for (std::size_t g = 0; g < gs.size(); ++g) {
    if (xk >= gs[g].first && xk < gs[g].second) gx = g;
    if (pk >= gs[g].first && pk < gs[g].second) g1 = g;
  }
  const int32_t first = gs[gx].first, last = gs[gx].second;
  const int32_t st = stepped[gx], ls = levels[gx];
  if (st - 1 > xk) return;
  const bool given = rec(ip, X.f, Pfact::Classify) > 0 || rec(ip, X.f, Pfact::Averaging) < 0;
  const long long bb = given ? std::llround(d.dvec[point_position(xk)]) : 0;
  // Across the groups: the partner given at the point, or the first group's
  // stepped entry before it.
  int32_t lp = 0, k1 = -1, l1 = 0;
  if (linked()) {
    const long long l = std::llround(d.dvec[point_position(pk)]);
    if (d.dvec[point_position(pk)] != d.model.dpmv && l >= 1 && l <= P.NL) lp = static_cast<int32_t>(l);
    if (stepped[g1] > 0 && stepped[g1] - 1 < pk) {
      k1 = stepped[g1] - 1;
      l1 = levels[g1];
    }
  }
  if (!given && lp == 0 && k1 < 0) return;
  const std::vector<double> before = xw_;  // the combinations' weights at the cell so far
  std::vector<double> sel(static_cast<std::size_t>(X.NL), 0.0);
  double sum = 0.0;
  for (int32_t c = 1; c <= X.NL; ++c) {
    const int64_t r = rec4(X.S + c);
    if (r <= 0) continue;
    if (st > 0 && decode(xk, st - 1, first, r) != ls) continue;
    if (given && own_level(c) != bb) continue;
    if (lp > 0 && partner_level(c) != lp) continue;
    if (k1 >= 0 && decode(pk, k1, 0, rec4(P.S + partner_level(c))) != l1) continue;
    const double basis = x_weighted_ ? before[static_cast<std::size_t>(c - 1)] : xcnt_[static_cast<std::size_t>(c - 1)];
    sel[static_cast<std::size_t>(c - 1)] = basis;
    sum += basis;
  }
  for (double& v : sel) v = sum > 0 ? v / sum : 0.0;
  xw_ = sel;
  auto weights_of = [&](int32_t k) -> std::vector<double>& {
    const AssocEntry& a = assoc_[static_cast<std::size_t>(k)];
    std::vector<double>& w = assoc_w_[static_cast<std::size_t>(a.f - 1)];
    return w;
  };
  auto fresh = [&](int32_t k, int32_t n) -> std::vector<double>& {
    std::vector<double>& w = weights_of(k);
    w.assign(static_cast<std::size_t>(n), 0.0);
    assoc_p_[static_cast<std::size_t>(assoc_[static_cast<std::size_t>(k)].f - 1)] = w.data();
    return w;
  };
  if (!given) {
    std::vector<double>& w = fresh(xk, X.NL0);
    for (int32_t c = 1; c <= X.NL; ++c) w[static_cast<std::size_t>(own_level(c) - 1)] += sel[static_cast<std::size_t>(c - 1)];
  }
  // The entries after it in its group, within the kept combinations.
  for (int32_t j = xk + 1; j < last; ++j) {
    const AssocEntry& a = assoc_[static_cast<std::size_t>(j)];
    std::vector<double>& w = weights_of(j);
    for (int32_t l = 1; l <= a.NL && static_cast<std::size_t>(l) <= w.size(); ++l) {
      const int64_t r = rec4(a.S + l);
      const int32_t c = r > 0 ? decode(j, xk, first, r) : 0;
      const double b = c >= 1 && c <= X.NL ? before[static_cast<std::size_t>(c - 1)] : 0.0;
      w[static_cast<std::size_t>(l - 1)] = b > 0 ? w[static_cast<std::size_t>(l - 1)] * (sel[static_cast<std::size_t>(c - 1)] / b) : 0.0;
    }
  }
  if (!given) return;
  // Its own level given: the averaged entries it is nested in take the sums
  // of the kept combinations.
  if (!linked()) {
    const int32_t from = std::max(first, st);
    for (int32_t m = from; m < xk; ++m) fresh(m, assoc_[static_cast<std::size_t>(m)].NL);
    for (int32_t c = 1; c <= X.NL; ++c) {
      const double v = sel[static_cast<std::size_t>(c - 1)];
      if (v == 0.0) continue;
      for (int32_t m = xk - 1; m >= from; --m)
        weights_of(m)[static_cast<std::size_t>(decode(xk, m, first, rec4(X.S + c)) - 1)] += v;
    }
  } else if (lp == 0) {
    const int32_t from = k1 + 1;
    for (int32_t m = from; m <= pk; ++m) fresh(m, assoc_[static_cast<std::size_t>(m)].NL);
    for (int32_t c = 1; c <= X.NL; ++c) {
      const double v = sel[static_cast<std::size_t>(c - 1)];
      if (v == 0.0) continue;
      const int32_t p = partner_level(c);
      weights_of(pk)[static_cast<std::size_t>(p - 1)] += v;
      const int64_t r = rec4(P.S + p);
      for (int32_t m = pk - 1; m >= from && r > 0; --m)
        weights_of(m)[static_cast<std::size_t>(decode(pk, m, 0, r) - 1)] += v;
    }
  }
}

bool Design::present_setup(int32_t& result) {
  const int32_t nf = d.nfinmd;
  for (int32_t f = 1; f <= nf; ++f) {
    bool wanted = false;
    for (int32_t ip = 1; ip <= d.npred; ++ip)
      if (rec(ip, f, Pfact::Averaging) < 0) wanted = true;
    if (!wanted) continue;
    int32_t g = b0(f, Pfact::LevelsFrom1);
    const int32_t g5 = b0(f, Pfact::LevelsFrom2);
    const auto lev = [&](int32_t h) { return h >= 1 && h <= d.model.nfact ? d.model.flevel[h - 1] : 0; };
    if ((g < 1 || lev(g) == 1) && lev(g5) > 1) g = g5;
    if (g < 1) g = b0(f, Pfact::ModelFactor);
    int64_t start = 0;
    int32_t levels = 0;
    if (present_.size() >= 20 || !main_effect(g, start, levels) || levels < 1) {
      result = 1;  // a PRESENT factor without a main effect in the model
      return false;
    }
    present_.push_back({f, start, levels});
  }
  if (present_.empty()) return true;
  if (d.preswk == nullptr || d.lpreswk < 4) {
    result = 1;  // no PRESENT workspace to count in
    return false;
  }
  int64_t cells = 1;
  for (const auto& p : present_) {
    cells *= p.levels;
    if (cells > INT32_MAX) {
      result = 1;
      return false;
    }
  }
  desc_.assign(5 * present_.size(), 0);
  for (std::size_t q = 0; q < present_.size(); ++q) {
    desc_[5 * q] = present_[q].levels;
    desc_[5 * q + 1] = present_[q].f;
  }
  // The global counts: dense (one entry per cell) below pspace cells, else a
  // sorted list over the whole workspace (the group tables follow it).
  gdense_ = cells < std::min(d.pspace, d.lpreswk / 4);
  gg_ = 0;
  if (gdense_) {
    gn_ = gcap_ = static_cast<int32_t>(cells);
    std::fill(d.preswk, d.preswk + 2 * cells, 0);
  } else {
    gn_ = 0;
    gcap_ = d.lpreswk;
    std::fill(d.preswk, d.preswk + 2, 0);
  }
  return true;
}

// Counts the design row at offset k in the cell of the PRESENT levels it
// touches; a row touching a second level of a factor counts in both cells.
// 1 for a row touching a third level, 2 when the count list is full, else 0.
int Design::present_count(int64_t k) {
  const std::size_t n = present_.size();
  std::vector<int32_t>& first = first_;
  std::vector<int32_t>& second = second_;
  first.assign(n, 0);
  second.assign(n, 0);
  for (int64_t j = k + 1; j < d.lyxz && d.kyz[j] >= 2 && d.kyz[j] <= d.model.neq; ++j) {
    const int64_t e = d.kyz[j];
    for (std::size_t q = 0; q < n; ++q) {
      const PresentFactor& p = present_[q];
      if (e <= p.start || e > p.start + p.levels) continue;
      const int32_t l = static_cast<int32_t>(e - p.start);
      if (first[q] == 0 || first[q] == l) {
        first[q] = l;
      } else if (second[q] == 0 || second[q] == l) {
        second[q] = l;
      } else {
        return 1;
      }
    }
  }
  for (std::size_t q = 0; q < n; ++q)
    if (first[q] == 0) return 0;  // not in the table
  // Every combination of the first and second levels.
  std::vector<std::size_t> two;
  for (std::size_t q = 0; q < n; ++q)
    if (second[q] != 0) two.push_back(q);
  for (uint64_t mask = 0; mask < (uint64_t{1} << two.size()); ++mask) {
    int64_t cell = 0;
    for (std::size_t q = 0; q < n; ++q) {
      int32_t l = first[q];
      for (std::size_t i = 0; i < two.size(); ++i)
        if (two[i] == q && ((mask >> i) & 1U)) l = second[q];
      cell = cell * present_[q].levels + (l - 1);
    }
    const int32_t key = static_cast<int32_t>(cell + 1), inc = 1;
    if (k7vprds_(d.preswk, nullptr, gn_, key, inc, gcap_, gg_) != 0) return 2;
  }
  return 0;
}

// Sets to 0 the counts of a dense group table at the unlisted levels of one
// of its factors (stride: the combinations of the group's factors after it,
// outer: before it).
void Design::zeropden(int32_t* table, int64_t stride, int32_t levels, int64_t outer,
                      const std::vector<char>& listed) const {
  for (int32_t u = 0; u < levels; ++u) {
    if (listed[static_cast<std::size_t>(u) + 1]) continue;
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t i = 1; i <= stride; ++i) entry(table, o * stride * levels + u * stride + i)[0] = 0;
  }
}

// The same for a sorted group table of n entries.
void Design::zeropspa(int32_t* table, int32_t n, int64_t stride, int32_t levels,
                      const std::vector<char>& listed) const {
  for (int32_t i = 1; i <= n; ++i) {
    int32_t* e = entry(table, i);
    if (e[0] <= 0) continue;
    const int64_t level = ((e[0] - 1) / stride) % levels + 1;
    if (!listed[static_cast<std::size_t>(level)]) e[1] = 0;
  }
}

// Turns the counts of a group table into the divisors of its cells'
// weights: each non-empty entry takes the number of non-empty entries that
// share its classify levels.  A dense table (n = ncells) is marked -111.
void Design::preswts(int32_t* table, int64_t ncells, int32_t n, const std::vector<int32_t>& group,
                     int32_t ip) const {
  const bool dense = n == ncells;
  if (dense && n >= 1) table[1] = -111;
  auto count = [&](int64_t i) -> int32_t& { return dense ? entry(table, i)[0] : entry(table, i)[1]; };
  std::vector<int32_t> scratch(1, 0);
  for (int64_t i = 1; i <= n; ++i) {
    if (count(i) <= 0) continue;
    int64_t c = (dense ? i : entry(table, i)[0]) - 1, k = 1, mult = 1;
    for (std::size_t g = group.size(); g-- > 0;) {
      const PresentFactor& p = present_[static_cast<std::size_t>(group[g])];
      const int64_t level = c % p.levels;
      c /= p.levels;
      if (rec(ip, p.f, Pfact::Classify) > 0) {
        k += level * mult;
        mult *= p.levels;
      }
    }
    if (static_cast<std::size_t>(k) >= scratch.size()) scratch.resize(static_cast<std::size_t>(k) + 10, 0);
    count(i) = static_cast<int32_t>(k);
    ++scratch[static_cast<std::size_t>(k)];
  }
  for (int64_t i = 1; i <= n; ++i)
    if (count(i) > 0) count(i) = scratch[static_cast<std::size_t>(count(i))];
}

// Folds the counts into the statement's group tables (A: codes -100 .. -1,
// B: -101 and below), takes the user's weights of A's cells, drops the
// levels the statement does not list, and turns the counts into the
// divisors of the cell weights.  0 done; 1 no room for the group tables of
// this statement; 2 the tables do not fit; 3 unusable user weights.
int Design::present_tables(int32_t ip) {
  const std::size_t n = present_.size();
  inA_.clear();
  inB_.clear();
  for (std::size_t q = 0; q < n; ++q) {
    const int32_t code = rec(ip, present_[q].f, Pfact::Averaging);
    desc_[5 * q + 4] = code;
    if (code < 0 && code >= -100) inA_.push_back(static_cast<int32_t>(q));
    if (code <= -101) inB_.push_back(static_cast<int32_t>(q));
  }
  auto combos = [&](const std::vector<int32_t>& group) {
    int64_t c = 1;
    for (int32_t q : group) c *= present_[static_cast<std::size_t>(q)].levels;
    return c;
  };
  const int64_t combosA = combos(inA_), combosB = combos(inB_);
  const int64_t room = 2 * static_cast<int64_t>(gn_);
  if (room + 1 > d.lpreswk) return 1;
  // Dense when a group has at most 2n combinations, else a list of 2n.
  const bool denseA = combosA <= room, denseB = combosB <= room;
  const int64_t sizeA = denseA ? combosA : room + 1, sizeB = inB_.empty() ? 0 : denseB ? combosB : room + 1;
  if (gn_ + 1 + sizeA + sizeB > d.lpreswk) return 2;
  tabA_ = entry(d.preswk, gn_ + 2);
  tabB_ = entry(tabA_, sizeA + 1);
  int32_t gA = 0, gB = 0;
  int32_t capA = static_cast<int32_t>(sizeA), capB = static_cast<int32_t>(sizeB);
  nA_ = denseA ? capA : 0;
  nB_ = inB_.empty() ? 1 : denseB ? capB : 0;
  std::fill(tabA_, tabA_ + 2 * sizeA, 0);
  if (!inB_.empty()) std::fill(tabB_, tabB_ + 2 * sizeB, 0);
  const int32_t nd = static_cast<int32_t>(n);
  for (int32_t i = 1; i <= gn_; ++i) {
    const int32_t* e = entry(d.preswk, i);
    const int32_t cell = gdense_ ? i : e[0], count = gdense_ ? e[0] : e[1];
    if (cell <= 0 || count <= 0) continue;
    int32_t ia = 0, ib = 0;
    k7vprdp_(desc_.data(), nd, cell, ia, ib);
    const int32_t ka = ia + 1, kb = ib + 1;
    if (k7vprds_(tabA_, nullptr, nA_, ka, count, capA, gA) != 0) return 2;
    if (!inB_.empty() && k7vprds_(tabB_, nullptr, nB_, kb, count, capB, gB) != 0) return 2;
  }
  if (!denseA && gA > 0) k7vprdt_(tabA_, nA_, gA);
  if (!inB_.empty() && !denseB && gB > 0) k7vprdt_(tabB_, nB_, gB);

  prwts_.clear();
  if (tab(ip, Stmt::Prwts) > 0 && !prwts(ip, combosA)) return 3;

  // Only the levels the statement lists.
  for (auto* group : {&inA_, &inB_}) {
    if (group->empty()) continue;
    int32_t* table = group == &inA_ ? tabA_ : tabB_;
    const bool dense = group == &inA_ ? denseA : denseB;
    const int32_t entries = group == &inA_ ? nA_ : nB_;
    int64_t outer = 1, total = combos(*group);
    for (int32_t q : *group) {
      const PresentFactor& p = present_[static_cast<std::size_t>(q)];
      std::vector<char> listed(static_cast<std::size_t>(p.levels) + 1, 0);
      const int32_t w = width(p.f);
      for (int32_t k = 0; k < rec(ip, p.f, Pfact::ValueCount); k += w) {
        const long long l = std::llround(d.pvals[rec(ip, p.f, Pfact::ValuesAt) - 1 + k]);
        if (l >= 1 && l <= p.levels) listed[static_cast<std::size_t>(l)] = 1;
      }
      const int64_t stride = total / (outer * p.levels);
      if (dense)
        zeropden(table, stride, p.levels, outer, listed);
      else
        zeropspa(table, entries, stride, p.levels, listed);
      outer *= p.levels;
    }
  }
  preswts(tabA_, combosA, nA_, inA_, ip);
  if (combosB > 1) preswts(tabB_, combosB, nB_, inB_, ip);
  return 0;
}

// The user's weights of the cells of group A (PRWTS): put into the table's
// cell order when the factors were listed in another order, a short list
// spread over the non-empty cells, and weights of empty cells dropped.
// False when the list cannot be used.
bool Design::prwts(int32_t ip, int64_t combosA) {
  const int32_t p = tab(ip, Stmt::Prwts);
  const int64_t given = static_cast<int64_t>(d.pvals[p - 2]);
  const double* w = d.pvals + p - 1;
  const int32_t k = static_cast<int32_t>(inA_.size());
  if (k > 9) {
    static const char msg[] = "The PRWTS list has too many factors";
    k7vcormsg_(msg, 3, static_cast<int>(sizeof msg - 1));
    return false;
  }
  if (given >= 1 && w[given - 1] < 0) {
    static const char m1[] = "The PRWTS list is short and not in the order required";
    static const char m2[] = "Either expand the list or reorder !PRESENT list and !PRWTS list";
    k7vcormsg_(m1, 2, static_cast<int>(sizeof m1 - 1));
    k7vcormsg_(m2, 2, static_cast<int>(sizeof m2 - 1));
    return false;
  }
  // The user's order: the factors by their PRESENT codes -1, -2, ...
  std::vector<int32_t> order(static_cast<std::size_t>(k)), levels(static_cast<std::size_t>(k));
  for (int32_t i = 0; i < k; ++i) {
    order[static_cast<std::size_t>(i)] = i + 1;
    levels[static_cast<std::size_t>(i)] = present_[static_cast<std::size_t>(inA_[static_cast<std::size_t>(i)])].levels;
  }
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return -desc_[5 * static_cast<std::size_t>(inA_[static_cast<std::size_t>(a - 1)]) + 4] <
           -desc_[5 * static_cast<std::size_t>(inA_[static_cast<std::size_t>(b - 1)]) + 4];
  });
  bool reorder = false;
  for (int32_t i = 0; i < k; ++i) reorder = reorder || order[static_cast<std::size_t>(i)] != i + 1;
  const bool dense = nA_ == combosA;
  auto count = [&](int64_t cell) -> int32_t {  // cell from 0
    if (dense) return entry(tabA_, cell + 1)[0];
    int32_t v = 0;
    const int32_t key = static_cast<int32_t>(cell + 1);
    prnumber_(v, tabA_, nA_, key);
    return v;
  };
  prwts_.assign(static_cast<std::size_t>(combosA), 0.0);
  if (given >= combosA) {
    std::copy(w, w + combosA, prwts_.begin());
    if (reorder) {
      if (k >= 6) {
        static const char msg[] = "Too many terms in PRESENT for Reordering";
        k7vcormsg_(msg, 2, static_cast<int>(sizeof msg - 1));
        return false;
      }
      std::vector<int32_t> digits(static_cast<std::size_t>(k));
      std::vector<double> copy(static_cast<std::size_t>(combosA));
      k7vprdtr_(k, order.data(), levels.data(), digits.data(), prwts_.data(), copy.data());
    }
  } else {
    // A short list: over the non-empty cells in order.
    int64_t used = 0, nonempty = 0;
    for (int64_t c = 0; c < combosA; ++c) {
      if (count(c) <= 0) continue;
      ++nonempty;
      if (used < given) prwts_[static_cast<std::size_t>(c)] = w[used++];
    }
    if (nonempty != given) {
      static const char msg[] = "PRWTS list was short and does not match non-zero cell count";
      k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
    }
  }
  unit_write(11, " User supplied weights for PRESENT table %d\n", ip);
  for (int64_t c = 0; c < combosA; ++c) unit_write(11, " %g", prwts_[static_cast<std::size_t>(c)]);
  unit_write(11, "\n");
  unit_write(19, " Counts in PREDICT PRESENT table %d\n", ip);
  for (int64_t c = 0; c < combosA; ++c) unit_write(19, " %d", count(c));
  unit_write(19, "\n");
  int32_t reported = 0;
  for (int64_t c = 0; c < combosA; ++c) {
    if (count(c) > 0 || prwts_[static_cast<std::size_t>(c)] == 0.0) continue;
    if (++reported <= 10)
      vprt_(("Possible error in PRWTS list order [predict " + std::to_string(ip) + "] Weight " +
             std::to_string(prwts_[static_cast<std::size_t>(c)]) + " for empty cell " +
             std::to_string(c + 1) + " is treated as ZERO\n")
                .c_str());
    prwts_[static_cast<std::size_t>(c)] = 0.0;
  }
  if (reported > 0) {
    static const char msg[] = "Errors in PREDICT: weights for empty cells";
    k7verror_(msg, 2, static_cast<int>(sizeof msg - 1));
  }
  return true;
}

// Weight of the current cell: the user's weight of its group-A cell, or
// 1/(a b) from the two group tables at the cell's PRESENT levels; 0 for a
// level outside the factor or an empty entry.
double Design::present_weight() const {
  auto index = [&](const std::vector<int32_t>& group, int32_t& out) {
    int64_t i = 0;
    for (int32_t q : group) {
      const PresentFactor& p = present_[static_cast<std::size_t>(q)];
      const double x = d.dvec[b0(p.f, Pfact::PointPosition)];
      if (x == d.model.dpmv) continue;
      const long long l = std::llround(x);
      if (l < 1 || l > p.levels) return false;
      i = i * p.levels + (l - 1);
    }
    out = static_cast<int32_t>(i);
    return true;
  };
  int32_t iA = 0, iB = 0;
  if (!index(inA_, iA) || !index(inB_, iB)) return 0.0;
  if (!prwts_.empty()) return iA < static_cast<int64_t>(prwts_.size()) ? prwts_[static_cast<std::size_t>(iA)] : 0.0;
  double weight = 0.0;
  getprwt_(weight, tabA_, nA_, iA, tabB_, nB_, iB);
  return weight;
}

}  // namespace

int32_t k7vprd_(PrdDesign& d) {
  Design run(d);
  const int32_t r = run.run();
  if (run.invalid_ > 0) {
    static const char msg[] = "Invalid levels specified for sqrt/log/exp/inv functions.";
    k7verror_(msg, 3, static_cast<int>(sizeof msg - 1));
  }
  return r;
}

int32_t k7vprdw_(PrdDesign& d, int32_t& ifault) {
  const int32_t r = k7vprd_(d);
  ifault = r == 1 ? 1 : 0;
  return r;
}

void k7vpvd_(const double* store, const int32_t& first, const int32_t& last, const int32_t& unit) {
  int32_t used = last;
  const DesignStore s{const_cast<double*>(store), nullptr, used, last};
  for (int32_t e = first; e <= last; ++e) {
    if (s.value(e) == 0) continue;
    int64_t c = e;
    int32_t k = 0;
    unit_write(unit, "%6d", e);
    while (c != 0 && k <= last + 1000000) {
      if (k > 0 && k % 6 == 0) unit_write(unit, "\n      ");
      unit_write(unit, " %6d %12.5g", s.value(c), s.coef(c));
      c = s.next(c);
      ++k;
    }
    unit_write(unit, "\n");
  }
}

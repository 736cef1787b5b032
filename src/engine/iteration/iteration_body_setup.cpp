// The iteration body's set-up: the partition of the workspace and its
// checks, the working-variate list, the work areas, the residual model
// (missing-trait patterns, the sections on the general path, record weights)
// and the evaluation of the variance structures.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ai/ai.h"
#include "equations/equations.h"
#include "iteration_body_detail.h"
#include "services/output_units.h"
#include "services/services.h"
#include "structures/structures.h"

namespace iteration_body_detail {

void partition_workspace(const Design& d, const Tables& t, const Parameters& p, Options& o,
                         WorkAreas& w, WorkingVariates& v) {
  w.part = k7vitp_(w.lxfree, t.nainv, t.nstruc, p.ngamma, d.neq);
  o.opt(Opt::EngineOut31) = static_cast<int32_t>(std::min<int64_t>(w.part.slot31, INT32_MAX));
  double* x = w.x;
  w.kdet = x + w.part.kdet - 1;
  w.sdet = x + w.part.sdet - 1;
  w.ptrace = x + w.part.ptrace - 1;
  w.score = x + w.part.score - 1;
  w.strwork = x + w.part.strwork - 1;
  w.parwork = x + w.part.parwork - 1;
  w.eqtable = int32_view(x + w.part.lbeq - 1);
  v.wvmap = int32_view(x + w.part.wvmap - 1);
}

// The section tables must name parameters and cover the design rows.
bool check_sections(const Design& d, const Tables& t, const Parameters& p, int32_t& ifault) {
  int64_t rows = 0;
  for (int32_t s = 1; s <= d.nsect; ++s) {
    const int32_t* sec = &section_word(d.nrsect, s, SectionWord::Rows);
    if (section_word(sec, SectionWord::Rows) < 0 ||
        section_word(sec, SectionWord::ScaleParam) < 1 ||
        section_word(sec, SectionWord::ScaleParam) > p.ngamma ||
        section_word(sec, SectionWord::FirstStruc) < 1 ||
        section_word(sec, SectionWord::FirstStruc) > t.nstruc) {
      k7vflt_(ifault, 44);
      return false;
    }
    rows += section_word(sec, SectionWord::Rows);
  }
  if (d.nsect < 1 || rows != d.nrow) {
    k7vflt_(ifault, 44);
    return false;
  }
  return true;
}

// Scale parameter and the working-variate list.
void working_variate_list(const Design& d, Parameters& p, WorkingVariates& v) {
  k7vwvn_(p.ngamma, p.gamma, d.nfact, d.nsect, d.nrsect, p.tgamma, p.rgmstr, d.dpmv, v.wvmap,
          v.nwv);
  p.scale_par = section_word(d.nrsect, 1, SectionWord::ScaleParam);
  if (d.nsect > 1 && d.nfact >= 1)
    for (int32_t i = 1; i <= d.nfact && i <= p.ngamma; ++i)
      if (v.wvmap[2 * (i - 1)] != 0 && p.rgmstr[i - 1] == Con::Constrained &&
          p.gamma[i - 1] == 0.0) {
        p.scale_par = i;
        break;
      }
}

// Work-vector length (LENWK) and the work areas below the parameter areas;
// fault 6 when they do not fit.  The parameter areas are cleared.
bool reserve_work_areas(const Design& d, const Tables& t, const Parameters& p,
                        const WorkingVariates& v, Options& o, WorkAreas& w, int32_t& ifault) {
  const int32_t nstruc = t.nstruc, lstruc = t.lstruc, nainv = t.nainv, nrow = d.nrow;
  const int32_t* struc = t.struc;
  const int32_t* lcainv = t.lcainv;
  // LENWK: from the structures that have parameters.
  for (int32_t s = 1; s <= nstruc; ++s)
    if (word(struc, lstruc, s, Word::Params) >= 1 && word(struc, lstruc, s, Word::Class) >= 1)
      w.maxorder = std::max(w.maxorder, word(struc, lstruc, s, Word::Order));
  const int32_t maxorder = w.maxorder;
  // The rows of R^-1 and of a direct-product G^-1 are formed from rows of
  // every component, with or without parameters (the identity of the units
  // among them): their work areas take the widest component of any kind.
  w.row_work = residual_row_work_length(largest_structure_order(struc, lstruc, nstruc));
  const int64_t Sw = maxorder >= 1000 ? maxorder : int64_t(maxorder) * (maxorder + 1) / 2;
  // The row server keeps one cursor per row of a sparse known matrix.
  int64_t cursors = 64;
  for (int32_t s = 1; s <= nstruc; ++s)
    cursors = std::max<int64_t>(cursors, word(struc, lstruc, s, Word::Order));
  for (int32_t k = 1; k <= nainv; ++k)
    cursors = std::max<int64_t>(cursors, known_word(lcainv, k, KnownWord::Order));
  w.cursors = cursors;
  const int32_t nwv = v.nwv, neq = d.neq;
  const int64_t lenwk64 = std::max<int64_t>({5100, int64_t(nwv) * (nwv + 3) / 2, nrow, neq, Sw});
  w.lenwk = static_cast<int32_t>(std::min<int64_t>(lenwk64, INT32_MAX));
  if (o.trace) unit_write(o.unit, "LenWK set to %d %d %d %d\n", w.lenwk, nwv, p.ngamma, neq);
  int64_t kmax = 0;
  for (int32_t k = 1; k <= nainv; ++k)
    if (known_word(lcainv, k, KnownWord::Type) == Storage::Sparse)
      kmax = std::max<int64_t>(kmax, known_word(lcainv, k, KnownWord::Order));
  w.npvals = o.naiopt >= slot_number(Opt::Lenprc) ? std::max(o.opt(Opt::PredictedValues), 0) : 0;
  w.root_weights =
      o.opt(Opt::RecordWeights) >= 1 && nainv >= 1 && known_word(lcainv, 1, KnownWord::Rank) < 2;
  // Room for the missing-trait pattern table: at most one entry per unit and
  // per distinct pattern of each section, the same bound at every pass so
  // that the layout does not move.
  const int32_t ntrt = d.ntrt;
  int32_t pattern_bound = 0;
  if (ntrt >= 2) {
    const int64_t units = nrow / d.traits;
    const int64_t kinds = ntrt >= 30 ? units : std::min<int64_t>(units, (int64_t(1) << ntrt) - 1);
    pattern_bound =
        static_cast<int32_t>(std::min<int64_t>(int64_t(d.nsect) * kinds, INT32_MAX / 8));
  }
  w.work = iteration_work_areas(w.part, w.lenwk, w.npvals, ntrt, kmax,
                                ntrt >= 2 ? pattern_bound + 1 : t.necode, nrow, w.root_weights);
  if (w.work.T <= 5 * int64_t(neq) || w.work.free_top < 1) {
    k7vflt_(ifault, 6);
    return false;
  }
  double* x = w.x;
  if (t.necode < 1) x[w.work.pattern - 1] = 0.0;
  for (int64_t k = w.part.score; k < w.part.score + p.ngamma; ++k) x[k - 1] = 0.0;
  for (int32_t k = 0; k < nstruc; ++k) w.strwork[k] = 0.0;

  if (o.opt(OptVal::ArBound) <= 0.0 || o.opt(OptVal::ArBound) > static_cast<double>(0.98f))
    o.opt(OptVal::ArBound) = static_cast<double>(0.98f);
  return true;
}

// The initial equation table of the first iteration.
void first_iteration_table(const Design& d, Tables& t, const Options& o, WorkAreas& w) {
  if (o.trace) k7vtme_(6, " Getting Started", 16);
  const int32_t zero = 0;
  k7vmor_(d.nfact, d.nlfact, w.eqtable, d.neq, d.tyfact, zero);
  t.necode = 0;
}

// A cumulative multinomial model, or the missing-trait patterns of
// multivariate sections.
bool missing_trait_patterns(const Design& d, Tables& t, WorkAreas& w, ResidualModel& m,
                            int32_t& ifault) {
  const int32_t ntrt = d.ntrt, nsect = d.nsect, nspat = d.nspat, lstruc = t.lstruc;
  const int32_t* nrsect = d.nrsect;
  const int32_t* lcainv = t.lcainv;
  // A cumulative multinomial model: one section whose residual is the
  // tridiagonal multinomial weight record, one unit of ntrt rows per data
  // record; its rows are formed, and its working variates taken, through the
  // multivariate paths, which read the weights from the known record.
  m.multinomial = ntrt >= 2 && nsect == 1 && nspat == 1 && t.nainv >= 1 &&
                  word(t.struc, lstruc, section_word(nrsect, 1, SectionWord::FirstStruc),
                       Word::Class) == -1 &&  // known record 1
                  known_word(lcainv, 1, KnownWord::Type) == Storage::Pairs &&
                  known_word(lcainv, 1, KnownWord::Rank) == ntrt &&
                  section_word(nrsect, 1, SectionWord::Rows) % ntrt == 0;
  // Missing-trait patterns of multivariate sections: the table is laid down
  // from T with the pattern number of every unit above it, classified again
  // at every pass (the same table each time), and its links name the trait
  // structure of each section.
  if (ntrt >= 2 && !m.multinomial) {
    double* x = w.x;
    const IterationWork& work = w.work;
    const int64_t units = d.nrow / d.traits;
    const int64_t top_area = work.T;  // the area reserved for them: pattern .. T
    const int64_t T = top_area - (units + 1) / 2 - 1;
    std::fill(x + work.pattern - 1, x + top_area, 0.0);
    m.patno = int32_view(x + T);
    // The table is built within the area, which k7vemv_ is given as its
    // whole store, so that it stops at the area's bottom before a write.
    double* base = x + work.pattern - 1;
    const int64_t rows = d.nrow, room = 2 * (top_area - T);
    if (k7vemv_(d.yxz, d.keyd, nullptr, ntrt, base, T - work.pattern + 1, t.necode, m.patno, d.dpmv,
                nsect, nrsect, rows, room) != 0) {
      k7vflt_(ifault, 6);
      return false;
    }
    m.patterns = int64_view(x + T - kPatternEntryWords * t.necode);
    mv_pattern_owners(m.patterns, t.necode, t.struc, lstruc, t.nstruc, nspat, ntrt);
  }
  return true;
}

// What the general path of a multivariate section needs: a first structure
// that is an identity or a known matrix, a trait structure with parameters,
// and no record weights.
bool check_multivariate_sections(const Design& d, const Tables& t, Notes& notes, int32_t& ifault) {
  if (t.necode < 1) return true;
  for (int32_t s = 1; s <= d.nsect; ++s) {
    const int32_t first = section_word(d.nrsect, s, SectionWord::FirstStruc);
    if (word(t.struc, t.lstruc, first, Word::Class) > 0) {
      unavailable(notes, ifault,
                  "A multivariate residual section must start with the identity (or a "
                  "known matrix) of its units; other structures across units are not "
                  "available with several traits");
      return false;
    }
    // A known matrix of the units enters only as one weight per unit (a
    // diagonal) or as the multinomial pairs: the inverse of any other
    // would not enter the units' residual matrices.
    const int32_t cls = word(t.struc, t.lstruc, first, Word::Class);
    if (cls < 0 && (-cls > t.nainv ||
                    (known_word(t.lcainv, -cls, KnownWord::Type) != Storage::Diagonal &&
                     known_word(t.lcainv, -cls, KnownWord::Type) != Storage::Pairs))) {
      unavailable(notes, ifault,
                  "A multivariate residual section whose units carry a known matrix that is "
                  "not diagonal is not fitted by this version: the known matrix would not "
                  "enter the residual of its units; give the units the identity");
      return false;
    }
    const int32_t trait = mv_trait_structure(t.struc, t.lstruc, t.nstruc, first, d.nspat, d.ntrt);
    if (trait == 0) {
      unavailable(notes, ifault,
                  "A multivariate residual section needs a trait structure with "
                  "parameters of the order of the traits; without one, fits of "
                  "several traits are not available");
      return false;
    }
    // The inverse of a unit's residual is its pattern's trait matrix,
    // divided by the units' own parameter: a parameter of any other
    // structure of the section would not enter it.
    for (int32_t k = first + 1; k < first + d.nspat && k <= t.nstruc; ++k)
      if (k != trait && word(t.struc, t.lstruc, k, Word::Params) > 0) {
        unavailable(notes, ifault,
                    "A multivariate residual section takes parameters only in the "
                    "identity (or known matrix) of its units and in its trait structure; "
                    "other structures with parameters are not available with several traits");
        return false;
      }
  }
  return true;
}

// Sections on the general path of the data pass: from the first one that is
// not a scaled identity or a known diagonal without a parameter of its own,
// with one component (the single-row path takes each record alone, so a
// known matrix that couples records takes the general path).  The
// multinomial section is one of them: its weights couple the rows of a
// record.
void general_path_sections(const Design& d, const Tables& t, ResidualModel& m) {
  m.general_from = m.multinomial ? 1 : d.nsect + 1;
  for (int32_t s = 1; s <= d.nsect && !m.multinomial; ++s) {
    const int32_t* rec =
        t.struc + int64_t(section_word(d.nrsect, s, SectionWord::FirstStruc) - 1) * t.lstruc;
    const int32_t cls = word(rec, Word::Class);
    const bool diagonal = cls < 0 && -cls <= t.nainv &&
                          known_word(t.lcainv, -cls, KnownWord::Type) == Storage::Diagonal;
    if (!(d.nspat == 1 && t.necode < 1 &&
          (cls == Class::Identity || (diagonal && word(rec, Word::First) < 1)))) {
      m.general_from = s;
      break;
    }
  }
}

// Record weights of the sections on the general path: their residual is
// R = W^-1/2 C W^-1/2, served through the square roots of the weights
// (record r's at x(wroot + r)), and log|R| takes -log w of every record that
// enters.  A record whose weight is not positive is left out of the fit: a
// missing trait of several traits (zero_weight_traits_missing), a record
// that the structured sections leave out (left_out_records).  The count of
// the weights that are not positive goes to option slot 18.
bool record_weights(const Design& d, const Tables& t, ResidualModel& m, Options& o, WorkAreas& w,
                    Outputs& out, Notes& notes, int32_t& ifault) {
  const int32_t nsect = d.nsect, necode = t.necode, general_from = m.general_from;
  const int32_t* nrsect = d.nrsect;
  const int32_t* lcainv = t.lcainv;
  if (general_from <= nsect && o.opt(Opt::RecordWeights) >= 1 && !m.multinomial) {
    if (!w.root_weights || known_word(lcainv, 1, KnownWord::Order) < d.nrow || w.work.weights < 1) {
      unavailable(notes, ifault,
                  "Record weights with structured or multivariate residuals need one "
                  "weight per record; other weights are not available");
      return false;
    }
    const int64_t wroot = w.work.weights - 1;
    m.wroot = wroot;
    double* x = w.x;
    const double* weights = table_record_weights(t, o);
    int64_t row = 0;
    // Sections of one identity or known diagonal carry their weights in
    // that structure (a root weight of 1 here).
    auto weighted = [&](int32_t s) {
      const int32_t cls =
          word(t.struc, t.lstruc, section_word(nrsect, s, SectionWord::FirstStruc), Word::Class);
      return s >= general_from &&
             (necode >= 1 ||
              !(d.nspat == 1 &&
                (cls == Class::Identity ||
                 (cls < 0 && known_word(lcainv, -cls, KnownWord::Type) == Storage::Diagonal))));
    };
    for (int32_t s = 1; s <= nsect; ++s) {
      const bool rooted = weighted(s);
      for (int32_t k = 1; k <= section_word(nrsect, s, SectionWord::Rows); ++k, ++row) {
        if (!rooted) {
          x[wroot + row] = 1.0;
          continue;
        }
        // A record of weight 0 is left out (its root weight 0 marks it).
        if (!(weights[row] > 0.0)) {
          x[wroot + row] = 0.0;
          continue;
        }
        x[wroot + row] = std::sqrt(weights[row]);
        if (necode < 1 || d.yxz[d.keyd[row]] != d.dpmv) out.loglik -= std::log(weights[row]);
      }
    }
  }
  int32_t nzero_w = 0;
  if (o.opt(Opt::RecordWeights) >= 1) {
    // Record weights are served by the known-structure record of the
    // residual; the count of weights that are not positive is reported.
    const double* weights = table_record_weights(t, o);
    if (known_word(lcainv, 1, KnownWord::Rank) < 2)
      for (int32_t i = 0; i < known_word(lcainv, 1, KnownWord::Order); ++i)
        if (!(weights[i] > 0.0)) ++nzero_w;
  }
  o.opt(Opt::NegativeWeights) = nzero_w;
  o.opt(Opt::UsRepairs) = 0;
  return true;
}

// Several traits with record weights: a trait record whose weight is not
// positive is left out as a missing trait value, so that its unit takes the
// inverse of the traits it keeps (its missing-trait pattern).  The response
// of the design row becomes the missing-value code before the patterns are
// classified.
void zero_weight_traits_missing(const Design& d, const Tables& t, const Options& o) {
  if (d.ntrt < 2 || o.opt(Opt::RecordWeights) < 1 || t.nainv < 1 ||
      known_word(t.lcainv, 1, KnownWord::Type) != Storage::Diagonal ||
      known_word(t.lcainv, 1, KnownWord::Rank) >= 2 ||
      known_word(t.lcainv, 1, KnownWord::Start) != o.opt(Opt::RecordWeights) ||
      known_word(t.lcainv, 1, KnownWord::Order) < d.nrow)
    return;
  const double* weights = table_record_weights(t, o);
  double* y = const_cast<double*>(d.yxz);
  for (int32_t row = 0; row < d.nrow; ++row)
    if (!(weights[row] > 0.0)) y[d.keyd[row]] = d.dpmv;
}

// The records of weight 0 of structured sections: the tables through which
// the row server, the data pass and the scores leave them out.
bool left_out_records(const Design& d, const Tables& t, const ResidualModel& m, const Parameters& p,
                      const WorkAreas& w, Notes& notes, int32_t& ifault) {
  if (m.wroot <= 0 || t.necode >= 1 || m.multinomial) return true;
  removed_records::Layout in;
  in.nsect = d.nsect;
  in.nrsect = d.nrsect;
  in.struc = t.struc;
  in.lstruc = t.lstruc;
  in.nspat = d.nspat;
  in.general_from = m.general_from;
  in.roots = w.x + m.wroot;
  in.gamma = p.gamma;
  in.words = w.lxfree;
  const removed_records::RowSource rs{t.struc, t.lstruc, d.nspat, w.x,      t.strucm,
                                      t.lbri,  t.lcainv, t.ainv,  t.llainv, w.cursors};
  if (removed_records::build(in, rs, ifault) != 0) {
    if (ifault == 2111) notes.unavailable = removed_records::refusal();
    return false;
  }
  return true;
}

// Variance structures: every structure formed below the work areas, with the
// parameter bounds of this iteration (written by the spatial structures).
bool variance_structures(const Design& d, Tables& t, const ResidualModel& m, Parameters& p,
                         Options& o, WorkAreas& w, Notes& notes, int32_t& ifault) {
  w.ktop = w.work.free_top;
  int32_t nusrepair = 0;
  std::fill(w.parwork, w.parwork + p.ngamma, 0.0);
  {
    int64_t pattab = 0;
    const int64_t wpos = o.opt(Opt::RecordWeights);
    const bool dbg = o.debug != 0, extra = false;
    k7vvsf_(t.nstruc, t.struc, t.lstruc, p.gamma, p.pgamma, p.ngamma, w.x, w.ix, w.ktop, t.lbri,
            t.strucm, t.nainv, t.lcainv, w.kdet, t.ainv, t.llainv, p.rgmstr, p.tgamma, p.gequal,
            w.sdet, w.ptrace, m.patterns != nullptr ? m.patterns : &pattab, t.necode,
            o.opt(Opt::UsSwitch), o.opt(OptVal::ResidualAdjust), wpos, nullptr, d.ntrt, nullptr,
            w.parwork, d.nsect, d.nsect, o.opt(Opt::Loadings), o.opt(Opt::XfaControl),
            o.opt(OptVal::ArBound), o.opt(OptVal::LoglikChange), t.nrotate, t.reorder, d.nit,
            d.dpmv, dbg, extra, nusrepair, ifault, o.unit);
    if (ifault != 0) return false;
  }
  o.opt(Opt::UsRepairs) = nusrepair;
  // Every pattern must have been given the inverse of its traits.
  for (int32_t e = 0; e < t.necode; ++e)
    if (m.patterns[kPatternEntryWords * e + 2] != Storage::Dense) {
      unavailable(notes, ifault,
                  "The missing-trait patterns of a multivariate residual need an "
                  "unstructured trait matrix; other trait structures are not available");
      return false;
    }
  return true;
}

}  // namespace iteration_body_detail

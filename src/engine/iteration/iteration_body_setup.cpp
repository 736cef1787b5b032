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

void partition_workspace(IterationRun& r) {
  r.part = k7vitp_(r.lxfree, r.nainv, r.nstruc, r.ngamma, r.neq);
  r.slot(31) = static_cast<int32_t>(std::min<int64_t>(r.part.slot31, INT32_MAX));
  double* x = r.x;
  r.kdet = x + r.part.kdet - 1;
  r.sdet = x + r.part.sdet - 1;
  r.ptrace = x + r.part.ptrace - 1;
  r.score = x + r.part.score - 1;
  r.strwork = x + r.part.strwork - 1;
  r.parwork = x + r.part.parwork - 1;
  r.eqtable = int32_view(x + r.part.lbeq - 1);
  r.wvmap = int32_view(x + r.part.wvmap - 1);
}

// The section tables must name parameters and cover the design rows.
bool check_sections(IterationRun& r) {
  int64_t rows = 0;
  for (int32_t s = 1; s <= r.nsect; ++s) {
    const int32_t* sec = r.nrsect + 3 * (s - 1);
    if (sec[0] < 0 || sec[1] < 1 || sec[1] > r.ngamma || sec[2] < 1 || sec[2] > r.nstruc) {
      k7vflt_(r.ifault, 44);
      return false;
    }
    rows += sec[0];
  }
  if (r.nsect < 1 || rows != r.nrow) {
    k7vflt_(r.ifault, 44);
    return false;
  }
  return true;
}

// Scale parameter and the working-variate list.
void working_variate_list(IterationRun& r) {
  k7vwvn_(r.ngamma, r.gamma, r.nfact, r.nsect, r.nrsect, r.tgamma, r.rgmstr, r.dpmv, r.wvmap,
          r.nwv);
  r.scale_par = r.nrsect[1];
  if (r.nsect > 1 && r.nfact >= 1)
    for (int32_t i = 1; i <= r.nfact && i <= r.ngamma; ++i)
      if (r.wvmap[2 * (i - 1)] != 0 && r.rgmstr[i - 1] == 5 && r.gamma[i - 1] == 0.0) {
        r.scale_par = i;
        break;
      }
}

// Work-vector length (LENWK) and the work areas below the parameter areas;
// fault 6 when they do not fit.  The parameter areas are cleared.
bool reserve_work_areas(IterationRun& r) {
  const int32_t nstruc = r.nstruc, lstruc = r.lstruc, nainv = r.nainv, nrow = r.nrow;
  const int32_t* struc = r.struc;
  const int32_t* lcainv = r.lcainv;
  // LENWK: from the structures that have parameters.
  for (int32_t s = 0; s < nstruc; ++s) {
    const int32_t* rec = struc + int64_t(s) * lstruc;
    if (rec[1] >= 1 && rec[2] >= 1) r.maxorder = std::max(r.maxorder, rec[0]);
  }
  const int32_t maxorder = r.maxorder;
  // The rows of R^-1 and of a direct-product G^-1 are formed from rows of
  // every component, with or without parameters (the identity of the units
  // among them): their work areas take the widest component of any kind.
  r.row_work = residual_row_work_length(largest_structure_order(struc, lstruc, nstruc));
  const int64_t Sw = maxorder >= 1000 ? maxorder : int64_t(maxorder) * (maxorder + 1) / 2;
  // The row server keeps one cursor per row of a sparse known matrix.
  int64_t cursors = 64;
  for (int32_t s = 0; s < nstruc; ++s) cursors = std::max<int64_t>(cursors, struc[int64_t(s) * lstruc]);
  for (int32_t k = 0; k < nainv; ++k) cursors = std::max<int64_t>(cursors, lcainv[5 * int64_t(k)]);
  r.cursors = cursors;
  const int32_t nwv = r.nwv, neq = r.neq;
  const int64_t lenwk64 = std::max<int64_t>({5100, int64_t(nwv) * (nwv + 3) / 2, nrow, neq, Sw});
  r.lenwk = static_cast<int32_t>(std::min<int64_t>(lenwk64, INT32_MAX));
  if (r.trace) unit_write(r.unit, "LenWK set to %d %d %d %d\n", r.lenwk, nwv, r.ngamma, neq);
  int64_t kmax = 0;
  for (int32_t k = 0; k < nainv; ++k)
    if (lcainv[5 * int64_t(k) + 1] == 7) kmax = std::max<int64_t>(kmax, lcainv[5 * int64_t(k)]);
  r.npvals = r.naiopt >= 24 ? std::max(r.slot(20), 0) : 0;
  r.root_weights = r.slot(8) >= 1 && nainv >= 1 && lcainv[4] < 2;
  // Room for the missing-trait pattern table: at most one entry per unit and
  // per distinct pattern of each section, the same bound at every pass so
  // that the layout does not move.
  const int32_t ntrt = r.ntrt;
  r.traits = std::max(ntrt, 1);
  int32_t pattern_bound = 0;
  if (ntrt >= 2) {
    const int64_t units = nrow / r.traits;
    const int64_t kinds = ntrt >= 30 ? units : std::min<int64_t>(units, (int64_t(1) << ntrt) - 1);
    pattern_bound = static_cast<int32_t>(std::min<int64_t>(int64_t(r.nsect) * kinds, INT32_MAX / 8));
  }
  r.work = iteration_work_areas(r.part, r.lenwk, r.npvals, ntrt, kmax,
                                ntrt >= 2 ? pattern_bound + 1 : r.necode, nrow, r.root_weights);
  if (r.work.T <= 5 * int64_t(neq) || r.work.free_top < 1) {
    k7vflt_(r.ifault, 6);
    return false;
  }
  double* x = r.x;
  if (r.necode < 1) x[r.work.pattern - 1] = 0.0;
  for (int64_t k = r.part.score; k < r.part.score + r.ngamma; ++k) x[k - 1] = 0.0;
  for (int32_t k = 0; k < nstruc; ++k) r.strwork[k] = 0.0;

  if (r.ov(7) <= 0.0 || r.ov(7) > static_cast<double>(0.98f)) r.ov(7) = static_cast<double>(0.98f);
  return true;
}

// The initial equation table of the first iteration.
void first_iteration_table(IterationRun& r) {
  if (r.trace) k7vtme_(6, " Getting Started", 16);
  const int32_t zero = 0;
  k7vmor_(r.nfact, r.nlfact, r.eqtable, r.neq, r.tyfact, zero);
  r.necode = 0;
}

// A cumulative multinomial model, or the missing-trait patterns of
// multivariate sections.
bool missing_trait_patterns(IterationRun& r) {
  const int32_t ntrt = r.ntrt, nsect = r.nsect, nspat = r.nspat, lstruc = r.lstruc;
  const int32_t* nrsect = r.nrsect;
  const int32_t* lcainv = r.lcainv;
  // A cumulative multinomial model: one section whose residual is the
  // tridiagonal multinomial weight record, one unit of ntrt rows per data
  // record; its rows are formed, and its working variates taken, through the
  // multivariate paths, which read the weights from the known record.
  r.multinomial = ntrt >= 2 && nsect == 1 && nspat == 1 && r.nainv >= 1 &&
                  r.struc[int64_t(nrsect[2] - 1) * lstruc + 2] == -1 && lcainv[1] == 3 &&
                  lcainv[4] == ntrt && nrsect[0] % ntrt == 0;
  // Missing-trait patterns of multivariate sections: the table is laid down
  // from T with the pattern number of every unit above it, classified again
  // at every pass (the same table each time), and its links name the trait
  // structure of each section.
  if (ntrt >= 2 && !r.multinomial) {
    double* x = r.x;
    const IterationWork& work = r.work;
    const int64_t units = r.nrow / r.traits;
    const int64_t top_area = work.T;  // the area reserved for them: pattern .. T
    const int64_t T = top_area - (units + 1) / 2 - 1;
    std::fill(x + work.pattern - 1, x + top_area, 0.0);
    r.patno = int32_view(x + T);
    // The table is built within the area, which k7vemv_ is given as its
    // whole store, so that it stops at the area's bottom before a write.
    double* base = x + work.pattern - 1;
    const int64_t rows = r.nrow, room = 2 * (top_area - T);
    if (k7vemv_(r.yxz, r.keyd, nullptr, ntrt, base, T - work.pattern + 1, r.necode, r.patno,
                r.dpmv, nsect, nrsect, rows, room) != 0) {
      k7vflt_(r.ifault, 6);
      return false;
    }
    r.patterns = int64_view(x + T - kPatternEntryWords * r.necode);
    mv_pattern_owners(r.patterns, r.necode, r.struc, lstruc, r.nstruc, nspat, ntrt);
  }
  return true;
}

// What the general path of a multivariate section needs: a first structure
// that is an identity or a known matrix, a trait structure with parameters,
// and no record weights.
bool check_multivariate_sections(IterationRun& r) {
  if (r.necode < 1) return true;
  for (int32_t s = 1; s <= r.nsect; ++s) {
    const int32_t first = r.nrsect[3 * (s - 1) + 2];
    if (r.struc[int64_t(first - 1) * r.lstruc + 2] > 0) {
      unavailable(r,
                  "A multivariate residual section must start with the identity (or a "
                  "known matrix) of its units; other structures across units are not "
                  "available with several traits");
      return false;
    }
    const int32_t trait = mv_trait_structure(r.struc, r.lstruc, r.nstruc, first, r.nspat, r.ntrt);
    if (trait == 0) {
      unavailable(r,
                  "A multivariate residual section needs a trait structure with "
                  "parameters of the order of the traits; without one, fits of "
                  "several traits are not available");
      return false;
    }
    // The inverse of a unit's residual is its pattern's trait matrix,
    // divided by the units' own parameter: a parameter of any other
    // structure of the section would not enter it.
    for (int32_t k = first + 1; k < first + r.nspat && k <= r.nstruc; ++k)
      if (k != trait && r.struc[int64_t(k - 1) * r.lstruc + 1] > 0) {
        unavailable(r,
                    "A multivariate residual section takes parameters only in the "
                    "identity (or known matrix) of its units and in its trait structure; "
                    "other structures with parameters are not available with several traits");
        return false;
      }
  }
  return true;
}

// Sections on the general path of the data pass: from the first one that is
// not a scaled identity or a known matrix without a parameter of its own,
// with one component.  The multinomial section is one of them: its weights
// couple the rows of a record.
void general_path_sections(IterationRun& r) {
  r.general_from = r.multinomial ? 1 : r.nsect + 1;
  for (int32_t s = 1; s <= r.nsect && !r.multinomial; ++s) {
    const int32_t* rec = r.struc + int64_t(r.nrsect[3 * (s - 1) + 2] - 1) * r.lstruc;
    if (!(r.nspat == 1 && r.necode < 1 && (rec[2] == 0 || (rec[2] < 0 && rec[3] < 1)))) {
      r.general_from = s;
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
bool record_weights(IterationRun& r) {
  const int32_t nsect = r.nsect, necode = r.necode, general_from = r.general_from;
  const int32_t* nrsect = r.nrsect;
  const int32_t* lcainv = r.lcainv;
  if (general_from <= nsect && r.slot(8) >= 1 && !r.multinomial) {
    if (!r.root_weights || lcainv[0] < r.nrow || r.work.weights < 1) {
      unavailable(r,
                  "Record weights with structured or multivariate residuals need one "
                  "weight per record; other weights are not available");
      return false;
    }
    const int64_t wroot = r.work.weights - 1;
    r.wroot = wroot;
    double* x = r.x;
    const double* w = table_record_weights(r);
    int64_t row = 0;
    // Sections of one identity or known diagonal carry their weights in
    // that structure (a root weight of 1 here).
    auto weighted = [&](int32_t s) {
      const int32_t* rec = r.struc + int64_t(nrsect[3 * (s - 1) + 2] - 1) * r.lstruc;
      return s >= general_from &&
             (necode >= 1 ||
              !(r.nspat == 1 &&
                (rec[2] == 0 || (rec[2] < 0 && lcainv[5 * (-rec[2] - 1) + 1] == 8))));
    };
    for (int32_t s = 1; s <= nsect; ++s) {
      const bool rooted = weighted(s);
      for (int32_t k = 1; k <= nrsect[3 * (s - 1)]; ++k, ++row) {
        if (!rooted) {
          x[wroot + row] = 1.0;
          continue;
        }
        // A record of weight 0 is left out (its root weight 0 marks it).
        if (!(w[row] > 0.0)) {
          x[wroot + row] = 0.0;
          continue;
        }
        x[wroot + row] = std::sqrt(w[row]);
        if (necode < 1 || r.yxz[r.keyd[row]] != r.dpmv) r.loglik -= std::log(w[row]);
      }
    }
  }
  int32_t nzero_w = 0;
  if (r.slot(8) >= 1) {
    // Record weights are served by the known-structure record of the
    // residual; the count of weights that are not positive is reported.
    const double* w = table_record_weights(r);
    if (lcainv[4] < 2)
      for (int32_t i = 0; i < lcainv[0]; ++i)
        if (!(w[i] > 0.0)) ++nzero_w;
  }
  r.slot(18) = nzero_w;
  r.slot(10) = 0;
  return true;
}

// Several traits with record weights: a trait record whose weight is not
// positive is left out as a missing trait value, so that its unit takes the
// inverse of the traits it keeps (its missing-trait pattern).  The response
// of the design row becomes the missing-value code before the patterns are
// classified.
void zero_weight_traits_missing(IterationRun& r) {
  if (r.ntrt < 2 || r.slot(8) < 1 || r.nainv < 1 || r.lcainv[1] != 8 || r.lcainv[4] >= 2 ||
      r.lcainv[2] != r.slot(8) || r.lcainv[0] < r.nrow)
    return;
  const double* w = r.ainv + r.slot(8) - 1;
  double* y = const_cast<double*>(r.yxz);
  for (int32_t row = 0; row < r.nrow; ++row)
    if (!(w[row] > 0.0)) y[r.keyd[row]] = r.dpmv;
}

// The records of weight 0 of structured sections: the tables through which
// the row server, the data pass and the scores leave them out.
bool left_out_records(IterationRun& r) {
  if (r.wroot <= 0 || r.necode >= 1 || r.multinomial) return true;
  removed_records::Layout in;
  in.nsect = r.nsect;
  in.nrsect = r.nrsect;
  in.struc = r.struc;
  in.lstruc = r.lstruc;
  in.nspat = r.nspat;
  in.general_from = r.general_from;
  in.roots = r.x + r.wroot;
  in.gamma = r.gamma;
  in.words = r.lxfree;
  const removed_records::RowSource rs{r.struc,  r.lstruc, r.nspat, r.x,      r.strucm,
                                      r.lbri,   r.lcainv, r.ainv,  r.llainv, r.cursors};
  if (removed_records::build(in, rs, r.ifault) != 0) {
    if (r.ifault == 2111) r.statics.unavailable = removed_records::refusal();
    return false;
  }
  return true;
}

// Variance structures: every structure formed below the work areas, with the
// parameter bounds of this iteration (written by the spatial structures).
bool variance_structures(IterationRun& r) {
  r.ktop = r.work.free_top;
  int32_t nusrepair = 0;
  std::fill(r.parwork, r.parwork + r.ngamma, 0.0);
  {
    int64_t pattab = 0;
    const int64_t wpos = r.slot(8);
    const bool dbg = r.debug != 0, extra = false;
    k7vvsf_(r.nstruc, r.struc, r.lstruc, r.gamma, r.pgamma, r.ngamma, r.x, r.ix, r.ktop, r.lbri,
            r.strucm, r.nainv, r.lcainv, r.kdet, r.ainv, r.llainv, r.rgmstr, r.tgamma, r.gequal,
            r.sdet, r.ptrace, r.patterns != nullptr ? r.patterns : &pattab, r.necode, r.slot(9),
            r.ov(9), wpos, nullptr, r.ntrt, nullptr, r.parwork, r.nsect, r.nsect, r.slot(38),
            r.slot(55), r.ov(7), r.ov(18), r.nrotate, r.reorder, r.nit, r.dpmv, dbg, extra,
            nusrepair, r.ifault, r.unit);
    if (r.ifault != 0) return false;
  }
  r.slot(10) = nusrepair;
  // Every pattern must have been given the inverse of its traits.
  for (int32_t e = 0; e < r.necode; ++e)
    if (r.patterns[kPatternEntryWords * e + 2] != 9) {
      unavailable(r,
                  "The missing-trait patterns of a multivariate residual need an "
                  "unstructured trait matrix; other trait structures are not available");
      return false;
    }
  return true;
}

}  // namespace iteration_body_detail

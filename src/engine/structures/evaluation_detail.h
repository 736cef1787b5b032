// What the structure evaluation hands to the class branches (this folder only).
#pragma once
#include <cstdint>
#include <string>

#include "services/message_queue.h"
#include "services/vocabulary.h"

namespace structures_detail {

constexpr double kVarianceFloor = 1e-18;

// One structure being evaluated: its record, settled layout and the outputs
// the class branch writes.
struct StructureContext {
  int32_t* row;        // its struc row; row[s-1] is slot s
  int64_t m;           // effective order
  int32_t cls;         // class used for this evaluation
  int64_t p0;          // first parameter (0: none)
  int32_t n2;          // slot 2, number of parameters
  int64_t aux_m, aux_i;  // aux words of the matrix and the inverse side
  int32_t form_code;   // 1 variances, 2 variance ratios

  double* gammas;
  int32_t ngamma;
  int32_t* rgmstr;
  int32_t* tgamma;
  double* x;
  int32_t* ix = nullptr;  // the same storage as integers
  int64_t* ktop;
  int64_t* lbri;       // 6 words per parameter
  int64_t* strucm;     // the 6 words of structure i
  double* sdet;        // sdet(i)
  double* ptrace;      // ptrace(1..ngamma), 0-based pointer

  int32_t nainv;
  const int32_t* lcainv;
  const double* kdet;
  int32_t* ifault;

  double* ainv = nullptr;          // known and user-supplied matrices, coordinates
  const int32_t* llainv = nullptr;
  double* lowbound = nullptr;      // parameter lower bounds (1-based by parameter)
  bool debug = false;
  int32_t unit = 19;
  // Read and written by the factor-analytic classes.
  int32_t* nrotate = nullptr;
  int32_t* reorder = nullptr;
  int32_t* gequal = nullptr;
  int32_t* aiopt38 = nullptr;      // AIOPT(38), followed by AIOPT(39)
  int32_t aiopt55 = 0;
  double optvec18 = 0.0;
  int32_t index = 0;               // the structure's number
  const double* pgamma = nullptr;  // the parameters of the previous iteration
  int32_t nit = 0;                 // the iteration number

  // Missing-trait patterns of a residual section across traits: the table of
  // necode 40-byte entries, the number of traits, the weights switches and
  // the per-pattern values; the count of unstructured repairs.
  int64_t* pattab = nullptr;
  int32_t necode = 0, ntrt = 1, aiopt9 = 0;
  int64_t aiopt8 = 0;
  double optvec9 = 0.0;
  const double* patvals = nullptr;
  int32_t* nusrepair = nullptr;
  double ar_bound = 0.9800000190734863;  // bound of the AR(1) correlation
  // Structures 1 ... nresid are residual structures; nsect residual sections.
  int32_t nresid = 0, nsect = 1;

  int32_t& word(Word w) const { return ::word(row, w); }
  double& gamma(int64_t p) const { return gammas[p - 1]; }
  int64_t* lbri_row(int64_t p) const { return lbri + 6 * (p - 1); }
};

// Queues a message of the structure evaluation at a level of k7verror_.
inline void queue(const std::string& text, int32_t level) {
  k7verror_(text.c_str(), level, static_cast<int>(text.size()));
}

// Stores a locator of six words.
inline void set_locator(int64_t* loc, int64_t c1, int64_t a1, int64_t q1, int64_t c2,
                        int64_t a2, int64_t q2) {
  loc[0] = c1; loc[1] = a1; loc[2] = q1;
  loc[3] = c2; loc[4] = a2; loc[5] = q2;
}

// Parameter layouts of a structure: plain, an own scale (the last parameter
// scales the whole matrix) or heterogeneous variances (G = S R S).
enum class Layout { Plain, OwnScale, Heterogeneous };

// Settles the layout of structure s and the number of parameters of the
// structure proper, without pushing anything.  Returns 1 after a fault.
int32_t plan_layout(StructureContext& s, Layout& layout, int32_t& proper);
// Floors the scale or the variances and pushes them (and their reciprocals)
// onto the work stack; sets the aux words of s.  Returns 1 after a fault.
int32_t push_layout(StructureContext& s, Layout layout, double& scale);
// After the class branch: the derivative locators, traces and log-determinant
// terms of the own scale or the variances.
void wrap_tail(StructureContext& s, Layout layout, double scale);

// Class branches: return 0, or 1 after setting the fault.
int32_t eval_identity_known(StructureContext& s);
int32_t eval_diagonal(StructureContext& s);
int32_t eval_unstructured(StructureContext& s);
int32_t eval_own(StructureContext& s);
int32_t eval_spatial(StructureContext& s);
int32_t eval_fa(StructureContext& s);
int32_t eval_xfa(StructureContext& s);
int32_t eval_time_series(StructureContext& s);     // classes 1, 2, 3, 14
int32_t eval_correlation(StructureContext& s);     // class 5
int32_t eval_ldl(StructureContext& s);             // class 11
int32_t eval_antedependence(StructureContext& s);  // class 12

// Brings the cached log-determinants kdet of the known matrices up to date,
// using x(1 ... ktop) as scratch.  Returns 0, or 1 after setting the fault.
int32_t update_known_logdets(int32_t nainv, const int32_t* lcainv, double* kdet, double* ainv,
                             const int32_t* llainv, double* x, int64_t ktop, int32_t nit,
                             double dpmv, bool debug, int32_t unit, int32_t& ifault);

}  // namespace structures_detail

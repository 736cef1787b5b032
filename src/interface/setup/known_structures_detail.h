// The state that the steps of knownStruc share, and the steps: a sizing
// pass that reads and checks every known matrix and counts the tables, then
// a filling pass in the same order.
#pragma once
#include <string>
#include <vector>

#include "setup/setup.h"

namespace tamzel_r {

// The tables being filled, with a check before every write.
struct KnownTables {
  FIXED& k;
  void need_a(long long p, long long count, const char* what) const;
  void need_l(long long q, long long count, const char* what) const;
  void record(int r, int w1, int w2, long long w3, long long w4, int w5, const std::string& src,
              const std::string& trm) const;
};

// One entry of the `info` list of ginverse.
struct InfoEntry {
  int inverse = 0;
  std::string singG;
  double logdet = 0.0;
  int groups = 0;
};

struct KnownState {
  KnownState(FIXED& known_, MODEL& inter_, DATA& rdata_, SEXP Rparam_)
      : known(known_), inter(inter_), rdata(rdata_), Rparam(Rparam_), t{known_} {}

  FIXED& known;
  MODEL& inter;
  DATA& rdata;
  SEXP Rparam;
  KnownTables t;

  // Inputs.
  std::vector<int> sizes;  // residual section sizes
  long long N = 0;         // design rows
  R_xlen_t nsec = 0;       // residual sections
  std::vector<std::string> sec_names;
  SEXP obj = R_NilValue, info = R_NilValue;
  R_xlen_t nobj = 0;
  std::vector<std::string> obj_names, info_names;
  SEXP mixed = R_NilValue, resid = R_NilValue, fam = R_NilValue;

  // What the sizing pass found.
  long long na = 0, nl = 0;  // values and integer words
  int nrec = 0;
  bool weights = false, one_comp = false;
  int nfam = 0;
  bool multinomial = false;
  std::vector<KnownMatrix> mats;  // the matrices of obj, read and checked once
  std::vector<InfoEntry> infos;
  std::vector<int> first_of;  // earlier element of the same name
  struct Own {
    SEXP v;
    int n, np;
  };
  std::vector<Own> owns;
  struct Spatial {
    SEXP coords;
    int code;
    std::string src, trm;
    int order;
  };
  std::vector<Spatial> spatial;
  bool nested = false, nested_spatial = false;
  SEXP nest_v = R_NilValue, nest_sp = R_NilValue;
  std::vector<int> nest_s;

  // The filling pass: next value (p) and integer word (q), 0-based, and the
  // next record (r).
  long long p = 1, q = 0;
  int r = 0;
};

// Inputs (known_structures_tables.cpp).
void read_known_inputs(KnownState& s, SEXP model_frame, SEXP ginverse);

// Sizing pass.
void size_record_weights(KnownState& s);
void size_family_weights(KnownState& s);
void read_known_matrices(KnownState& s);  // known_structures.cpp
void size_own_structures(KnownState& s);
void size_spatial_structures(KnownState& s);
void size_nested_residual(KnownState& s);
bool allocate_known_tables(KnownState& s);

// Filling pass.
void fill_record_weights(KnownState& s);
void fill_family_weights(KnownState& s);
void fill_known_matrices(KnownState& s);  // known_structures.cpp
void fill_own_structures(KnownState& s);
void fill_spatial_structures(KnownState& s);
void fill_nested_residual(KnownState& s);

}  // namespace tamzel_r

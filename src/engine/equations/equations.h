// What the equations folder offers the rest of the engine.
#pragma once
#include <cstdint>

// ---- Design rows: factor coding, spline and basis tables, external -------
// ---- covariates and markers, the design rows themselves ---------------------

// Entries of one factor level from position lyxz + 1 on (npos 1, mode -1:
// indicator of a level in 1..nlevels, -coef in every column above).
void aixfac_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& npos, const int32_t& mode,
             const int32_t& level, const int32_t& nlevels, const double& coef,
             const int32_t& base);
// Helmert contrasts of one level of a factor of nlevels + 1 levels.
void aihelm_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& level,
             const int32_t& nlevels, const double& coef, const int32_t& base);
// 1-based index of value in list(1..n) (ascending when n >= 9), or 0.
int32_t subsetfac_(const double& value, const double* list, const int32_t& n);
// Group of level value (map rounded), or 0.
int32_t groupfac_(const double& value, const double* map, const int32_t& n);

// Orthonormal polynomial of degree k over x(1..n) (q: the previous one, with
// its degree and the mean of x at q(n+1), q(n+2)); fail 1 out of sequence,
// 3 no points or degenerate.
void gorpol_(const int32_t& k, const double* x, double* p, double* q, const int32_t& n,
             double* work, int32_t& fail);

// Design points and the basis table of a spline-type term (codes -3, -5, -7,
// -13).  `room` is the number of doubles the table may take from `table`;
// when it does not fit, nux = -1 on return.  The point map goes to pmap in
// reverse record order; plist receives the points that received data.
void spline_(double* dvec, int32_t& nwv, const int32_t& lk, const int32_t& lbin, int32_t* pmap,
             int32_t* plist, double* work, const int32_t& nrow, double* table,
             const int32_t& room, int32_t& ncz, int32_t& nux, int32_t* term, const int32_t* ibv,
             const int32_t* jbv, const double* splstp, const double& dpmv,
             const int32_t& knots, const int32_t& nsppoints, const double& splscale,
             const int32_t& nocheck, int32_t& gkrige, const double* points, const char* name,
             const int32_t& unit, const int32_t& dataswitch, const int32_t& silent,
             int name_len);

// Entries of a table term (kzbkey triple t) for record r.
void aixspl_(double* x, int32_t* cols, int32_t& lyxz, const int32_t& code, const int32_t& nlevels,
             const int32_t& t, const int32_t* kzbkey, const int32_t* kdta, const int32_t& r,
             const int32_t& v, const int32_t& base, int32_t& missing, const double& dpmv);

// Bisquare grid of the basis of code -31 (filled by nothing in a fit).
struct BisquareGrid {
  double d = 0, x0 = 0, y0 = 0, scratch = 0, r1sq = 0, r2sq = 0, r3sq = 0;
  int32_t nx = 0, ny = 0, fx = 0, fy = 0, start2 = 0, start3 = 0, total = 0;
};
extern BisquareGrid bisqucom_;
// Lays out the grid of a bisquare term from the data summary (4 values per
// data column); n := the number of basis values (0 without two coordinates).
void bisquare_(int32_t* term, const double* summary, int32_t& n);
// All basis values of the point (x, y).
void bisqubasisfun_(const double& x, const double& y, double* values);

// Matches every record to a row of an external covariate table by its key
// (exactly, within 1e-7; sbfzed_: the nearest row).
void mbfzed_(double* dvec, const int32_t& nwv, const int32_t& lk, const int32_t& lbin,
             int32_t* out, int32_t* ldta, double* work, const int32_t& nrow,
             const double* keys, const int32_t& half, int32_t& ncz, int32_t& nux,
             const int32_t* term, const int32_t* ibv, const double& dpmv, const double* points,
             const char* name, const int32_t& unit, int32_t& unmatched, int name_len);
void sbfzed_(double* dvec, const int32_t& nwv, const int32_t& lk, const int32_t& lbin,
             int32_t* out, int32_t* ldta, double* work, const int32_t& nrow,
             const double* keys, const int32_t& half, int32_t& ncz, int32_t& nux,
             const int32_t* term, const int32_t* ibv, const double& dpmv, const double* points,
             const char* name, const int32_t& unit, int32_t& unmatched, int name_len);

// Packed marker store (filled by nothing in a fit from R).
struct MarkerStore {
  int32_t markers = 0, individuals = 0, stride = 0, bits = 0, per_word = 0, limit = 0;
  float scale = 0.0f;
};
extern MarkerStore markercommon_;
// Covariate of individual i and marker j, or the missing code.
double snp_(const int32_t& i, const int32_t& j, const int32_t* store, const int32_t* store2);

// The design rows of all records and traits (see design_rows.cpp).
void aidsgn_(int32_t* ldta, int32_t* kdta, const int32_t& nrow, const int32_t& lbin,
             const int32_t& nfactp, const int32_t* kplusf, const int32_t* kplusn, int32_t* kuni,
             const int32_t& mvmeth, const int32_t& mvinclude, const int32_t& nycol,
             const int32_t& key, int32_t* iwork, int32_t& nrow_yxz, int32_t& lyxz,
             const int32_t& kyxz, const int32_t& kwt, const int32_t& kwtcol, const int32_t& ncol,
             const int32_t& ncol2, const int32_t& actrow, const int32_t& mkrdta,
             const int32_t* neword, const int32_t& kdbase, const int32_t& nan,
             const int32_t* submds, const int32_t& submod, const int32_t* kzbkey, int32_t& ifault,
             const int32_t& lenx, double* dvec, double* x, const double& dpmv, double* wts,
             const int32_t& nfact, const int32_t* plusnn, const int32_t& ntrt, int32_t* nlev,
             const int32_t* flevel, int32_t* inter, const double* faconst, const char* facnam,
             char* errtxt, const int32_t& debug, const int32_t& dvmdlu, const int32_t* rinter,
             int facnam_len, int errtxt_len);

// ---- end of design rows ------------------------------------------------------

// The registered .Call entry points of the library.
#pragma once
#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP aidata(SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam, SEXP Gparam,
            SEXP aiOptions, SEXP aiPredict);
// Debugging view of the set-up tables of a fit (internal, not exported).
SEXP aidata_tables(SEXP model_frame, SEXP tamInter, SEXP ginverse, SEXP Rparam, SEXP Gparam,
                   SEXP aiOptions);
SEXP ainverse(SEXP param);
SEXP sortped(SEXP params, SEXP oldped);
// Stand-alone utilities.
SEXP smisg(SEXP SG, SEXP TYP);
SEXP us2fa(SEXP vcov, SEXP qr, SEXP meth);
SEXP aimatrix(SEXP tam, SEXP aivec, SEXP locs2);
SEXP tamvgram(SEXP PARAMS);
SEXP spl_knots(SEXP PARAMS);
SEXP splinek(SEXP PARAMS);
}

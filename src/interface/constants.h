// Named constants of the interface layer: sizes of its records and tables and
// the special values it shares with the engine.
#pragma once
#include <cstdint>

#include "services/vocabulary.h"

namespace tamzel_r {

constexpr int _inter = kTermWords;  // integers per model-factor record in P_inter
constexpr int _summry = 4;      // minimum, mean, maximum, count per data column
constexpr int _struc = kStrucWords;  // integers per variance-structure record
constexpr int _strucm = 20;     // words per structure in strucm
constexpr int _nrsect = kSectionWords;  // values per residual section in nrsect
constexpr int _kzbkey = 3;      // integers per external covariate table
constexpr int _locainv = kKnownWords;  // integers per known-matrix record
constexpr int _aiopt = 70;      // slots of aiopt and optvec
constexpr int _splstp = 10;     // length of splstp
constexpr int _facwdth = 48;    // characters per factor name handed to the engine
constexpr int _avsed = 10;      // values of the average-SED component
constexpr int _tyfact = kTyfactStructured;  // multiplier of the structured-term codes in tyfact
constexpr int _errtxt = 61;     // characters of the design routine's text buffer
constexpr int _iwork = 5000;    // integers of the driver's work vector
constexpr int _lbri = 6;        // words per variance parameter in lbri
constexpr int _fvaldf = 4;      // values per dense term in fvaldf
constexpr int _aov = 7;         // columns of the Wald table
constexpr int _aod = 4;         // values per dense term of the analysis of deviance
constexpr double _dpmv = -1e-37;  // missing-value code inside numeric work arrays
constexpr int _nidr = 2;        // engine argument nidr
constexpr double _confla = 1e-22;  // start value of the second convergence quantity
constexpr int _softFail = 1;    // option fail = "soft": engine faults become warnings
constexpr int _hardFail = 2;    // otherwise: engine faults become R errors

}  // namespace tamzel_r

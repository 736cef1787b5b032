// What the engine services offer the rest of the engine: the fault setter and
// message queue, numbered output units, and the numerical library.
#pragma once
#include "services/message_queue.h"
#include "services/vocabulary.h"
#include "services/output_units.h"

// ---- Normal tail area, F distribution and F probabilities ------------------
#include <cstdint>

// Machine constants of IEEE single and double precision.
namespace constants_nswc {
int32_t ipmpar(const int32_t& i);  // integer and exponent limits, i = 1..10
float spmpar(const int32_t& i);    // single epsilon, tiny, huge (i = 1, 2, 3)
double dpmpar(const int32_t& i);   // double epsilon, tiny, huge (i = 1, 2, 3)
float epsln();                     // ln of the single epsilon
float exparg(const int32_t& l);    // largest (l = 0) / smallest exp argument, single
double depsln();                   // ln of the double epsilon
double dxparg(const int32_t& l);   // largest (l = 0) / smallest exp argument, double
}  // namespace constants_nswc

// Incomplete beta function ratio I_x(a, b) and its helpers (ACM TOMS 708,
// double precision).  Status of bratio: 0 success, 1..7 input errors, 9 the
// asymptotic expansion for large a and small b could not be formed.
namespace inc_beta {
void bratio(const double& a, const double& b, const double& x, const double& y,
            double& w, double& w1, int32_t& ierr);
double bup(const double& a, const double& b, const double& x, const double& y,
           const int32_t& n, const double& eps);
double brcmp1(const int32_t& mu, const double& a, const double& b, const double& x,
              const double& y);
double brcomp(const double& a, const double& b, const double& x, const double& y);
double bpser(const double& a, const double& b, const double& x, const double& eps);
double bfrac(const double& a, const double& b, const double& x, const double& y,
             const double& lambda, const double& eps);
void bgrat(const double& a, const double& b, const double& x, const double& y,
           double& w, const double& eps, int32_t& ierr);
double basym(const double& a, const double& b, const double& lambda, const double& eps);
double fpser(const double& a, const double& b, const double& x, const double& eps);
double apser(const double& a, const double& b, const double& x, const double& eps);
// P(a, x) and Q(a, x) for a <= 1, r = exp(-x) x^a / Gamma(a); p or q may be null.
void grat1(const double& a, const double& x, const double& r, double* p, double* q,
           const double& eps);
double rlog1(const double& x);   // x - ln(1 + x)
double gam1(const double& a);    // 1/Gamma(a + 1) - 1, -0.5 <= a <= 1.5
double gamln(const double& a);   // ln Gamma(a), a > 0
double gamln1(const double& a);  // ln Gamma(1 + a), -0.2 <= a <= 1.25
double gsumln(const double& a, const double& b);  // ln Gamma(a + b), a, b in [1, 2]
double betaln(const double& a0, const double& b0);
double algdiv(const double& a, const double& b);  // ln Gamma(b) / Gamma(a + b), b >= 8
double bcorr(const double& a0, const double& b0);
double alnrel(const double& a);  // ln(1 + a)
double esum(const int32_t& mu, const double& x);  // exp(mu + x)
double rexp(const double& x);    // exp(x) - 1
double erf(const double& x);
double erfc1(const int32_t& ind, const double& x);  // erfc(x), times exp(x^2) when ind != 0
double psi(const double& x);     // digamma
}  // namespace inc_beta

// P(F' > F) (`upper`) and its complement (`cdf`) for F' with (df1, df2)
// degrees of freedom.  Status 0 success, 1 a degree of freedom not positive,
// 2 F negative (both outputs NaN then), 9 as bratio.
void fprob_(const double& df1, const double& df2, const double& F, double& cdf,
            double& upper, int32_t& status);

// Tail area of the standard normal: P(Z > x) when the lowest bit of `upper` is
// set, else P(Z < x).
double alnorm_(const double& x, const int32_t& upper);

// P(F' <= f) for F' with (df1, df2) degrees of freedom.
double fish_(const double& f, const double& df1, const double& df2);
// ---- end of normal tail area, F distribution and F probabilities -----------

// ---- Output and zeroing utilities, dense packed inverses, sorting, random
// ---- numbers and in-place transposition.
#include <cstdint>

// Progress line: the text (up to 1023 characters) goes to the console with the
// time of day.  `unit` is not used.
void k7vtme_(const int32_t& unit, const char* text, int len);
// x(1..n) := 0 (nothing for n <= 0); 32-bit and 64-bit counts.
void k7vzro_(double* x, const int32_t& n);
void k7vzr8_(double* x, const int64_t& n);
// Debug listings on a numbered unit: x(1), the label, x(2..min(n, 91)).
void k7vplt_(const char* label, const double* x, const int32_t& n, const int32_t& unit, int len);
// The label, then x(1..min(n, m, 700)).
void k7vpdpv_(const char* label, const double* x, const int32_t& n, const int32_t& unit,
              const int32_t& m, int len);
// " Vector ", the label, then ix(1..min(n, m, 700)).
void k7vpiv_(const char* label, const int32_t* ix, const int32_t& n, const int32_t& unit,
             const int32_t& m, int len);
// Dump of an equation store: x holds the dense block (nx words) followed by the
// node values (node k at x(nx + k)); `links` the (column, next) pairs; rows of
// equations first+1 .. last, equation e in header node e - first.  mode 0 walks
// the linked rows; mode > 0 walks the pivot-row stack, where `mode` is the stack
// capacity NCAP and `last` the number of equations, so that the row start of
// equation e is word 2 of pair mode - last + e.
void k7vpll_(const char* label, const double* x, const int32_t& nx, const int32_t* links,
             const int32_t& first, const int32_t& last, const int32_t& mode,
             const int32_t& unit, int len);

// Pivoted L D L' inverse of a packed symmetric matrix in place (modes 0, -98,
// -99, -100); on return `mode` = rows left out, `n` = rank (except mode -100).
void k7vsmi_(double* A, const int32_t& ioff, const int32_t& iwoff, double& logdet,
             int32_t* iperm, int32_t* iperm2, int32_t& mode, int32_t& n, int32_t& nneg);
// Exchanges rows and columns i and j of a packed symmetric matrix of order n.
void k7vsmp_(double* A, const int32_t& ioff, const int32_t& i, const int32_t& j,
             const int32_t& n);

// Generalised inverse in place by elimination from the last row, with per-row
// tolerances; `list` gets +i per singular row and -i per negative pivot.
void k7vsmige_(double* A, const int32_t& ioff, const int32_t& iwoff, double& logdet,
               int32_t* list, int32_t& nsing, const int32_t& n, int32_t& nnpiv);
// Augmented generalised inverse of a possibly semi-definite matrix; A has room
// for the packed matrix of order 2NN, iwork for 2NN integers.
void k7vsmisg_(double* A, int32_t& NN, double* work, int32_t* iwork, double& ldet,
               int32_t& nneg, const int32_t& dvmdlu, int32_t& groups, const int32_t& nullsing,
               const double& eta, int32_t& nsing, int32_t& nnpiv);

// Index sorts: index(1..n) := the records in ascending key order (not stable).
void sortix_(const int32_t& n, const int32_t* data, int32_t* index);
void sortd1_(const int32_t& n, const double* data, int32_t* index);
void sortd2_(const int32_t& n, const double* xy, int32_t* index);  // by y, then x
void sortrx_(const int32_t& n, const float* data, int32_t* index);
void sortd3_(const int32_t& n, const int32_t& row, const int32_t& lda, const double* a,
             int32_t* index);
void sortax_(const int32_t& n, const char* data, const int32_t& len, int32_t* index);
// Records are sequences of 8-byte words of `words` (nwords words in all)
// starting at word key(k), compared word by word as unsigned bytes.
void sortav_(const int32_t& n, const char* words, const int32_t* key, int32_t* index,
             const int32_t& nwords);
// rank(i) := position of record i in ascending key order.
void keynkey_(const int32_t* key, int32_t* rank, const int32_t& n);

// Ten Wichmann-Hill streams and their normal deviates.
struct RandomStreams {
  static constexpr int kStreams = 10;
  int32_t seeded[kStreams] = {};      // 1 once a stream has seeds
  int32_t seed[kStreams][3] = {};     // x, y, z per stream
  int32_t default_seed = 0;           // used when seeding with 0
  int32_t current = 0;                // stream of k7vnrv_ (1..10; 0 = not chosen)
  double cached[kStreams] = {};       // second deviate of the last polar pair
  int32_t draw_next[kStreams] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2};  // 2 new pair, 0 cached
  void reset();
};
extern RandomStreams k7kcrn_;
void k7urnm_(double* u, const int32_t& n, const int32_t& s);
void k7ursi_(const int32_t& seed, const int32_t& s, int32_t& used);
double k7vnrv_(const double& var);

// In-place transpose of an M x N matrix stored by columns; IOK 0 done, -1 when
// MN is not M N.
void trans_(double* A, const int32_t& M, const int32_t& N, const int32_t& MN, int32_t& IOK);

// ---- Special functions: machine constants, Chebyshev series, gamma, digamma,
// ---- modified Bessel functions of real order.  All arguments by reference;
// ---- messages go to the queue with the "Matern:" prefix.
double d1mach_(const int32_t& i);
double r1mach_(const int32_t& i);
int32_t i1mach_(const int32_t& i);
int32_t i1machzz_(const int32_t& i);
double dint_(const double& x);

double dcsevl_(const double& x, const double* cs, const int32_t& n);
int32_t initds_(const double* os, const int32_t& nos, const float& eta);
double csevl_(const double& x, const double* cs, const int32_t& n);
int32_t inits_(const double* os, const int32_t& nos, const double& eta);

double dgamma_(const double& x);
double k7vgam_(const double& x);
void dgamlm_(double& xmin, double& xmax);
double d9lgmc_(const double& x);
double dpsi_(const double& x);
double dcot_(const double& x);
double psi_(const double& x);
double k7vgamzz_(const double& x);
void gamlim_(double& xmin, double& xmax);
double r9lgmc_(const double& x);
double dgammazz_(const double& x);

void ribesl_(const double& x, const double& alpha, const int32_t& nb, const int32_t& ize,
             double* b, int32_t& ncalc);
void rkbesl_(const double& x, const double& alpha, const int32_t& nb, const int32_t& ize,
             double* bk, int32_t& ncalc);

void dbesks_(const double& xnu, const double& x, const int32_t& nin, double* bk,
             const int32_t& ize);
void dbskes_(const double& xnu, const double& x, const int32_t& nin, double* bke);
void d9knus_(const double& xnu, const double& x, double& bknu, double& bknu1, int32_t& iswtch);
void besks_(const double& xnu, const double& x, const int32_t& nin, double* bk);
void beskes_(const double& xnu, const double& x, const int32_t& nin, double* bke);
void r9knus_(const double& xnu, const double& x, double& bknu, double& bknu1, int32_t& iswtch);
// ---- end of special functions -----------------------------------------------

// ---- Argument dump of the iteration body (debug runs, output unit 999) -------
// The named arguments of one call of the iteration body, in its order (the
// positions that the listing does not show are left out of this signature).
void printargs_(const int32_t& neq, const int32_t& nrow, const int64_t& lyxz, const double* yxz,
                const int32_t* kyxz, const int32_t* keyd, const int32_t* submds,
                const int32_t& submod, const int32_t& nspat, const int32_t& neqdf,
                const int32_t& neqd, const int32_t& nsect, const int32_t* nrsect,
                const int32_t& ntrt, const double& dpmv, const int32_t& necode,
                const int32_t& nainv, const int32_t* lcainv, const double* ainv,
                const int32_t* llainv, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* tyfact, const int32_t& nstruc, const int32_t* struc,
                const int32_t& lstruc, const int32_t& ngamma, const double* gamma,
                const double* pgamma, const int32_t* tgamma, const int32_t* rgmstr,
                const double& stepsz, const double& loglik, const int32_t* gequal,
                const double* gmcon, const int32_t& lgmcon, const int32_t& ngmcon,
                const int32_t* aiopt, const double* optvec, const int32_t& naiopt,
                const int32_t& nidr);
// ---- end of argument dump ------------------------------------------------------

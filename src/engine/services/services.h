// What the engine services offer the rest of the engine: the fault setter and
// message queue, numbered output units, and the numerical library.
#pragma once
#include "services/message_queue.h"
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

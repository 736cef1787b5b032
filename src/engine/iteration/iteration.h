// What the iteration subsystem offers the interface layer and the rest of the
// engine.
#pragma once
#include <cstdint>

// ---- Least-squares parameters of a linear variance constraint --------------
// Mt: M' as an n x m matrix by columns (M the m x n constraint matrix);
// P: receives (M'M)^-1 M' (n x m by columns); n: free parameters in, rank of
// M'M out; m: constrained parameters; W: work area of at least
// n(n+1)/2 + 5 max(n, m) doubles (packed inverse of M'M, M' sigma_m, sigma_n);
// gamma: the variance parameters, whose positions pos(1..m) (ascending,
// 1-based) are replaced by their least-squares fit M sigma_n; flag: 0 when
// M'M is positive definite, else singular plus negative pivots.
void xxxxe_(const double* Mt, double* P, int32_t& n, const int32_t& m, double* W, double* gamma,
            const int32_t* pos, int32_t& flag);
// ---- end of least-squares parameters of a linear variance constraint -------

# Reference values for the derivative-block tests (test_derivative_blocks.cpp):
# a small model y = X b + Z1 u1 + Z2 u2 + e (X: intercept and a covariate,
# u1 and u2 scaled identities), its mixed-model equations and, densely here,
# the derivatives of the fixed-effect information X'V^-1 X with respect to
# the variance parameters and the Kenward-Roger adjusted covariance of the
# fixed effects (checked against pbkrtest::vcovAdj at lme4's estimates).
# Run from this directory:
#   Rscript derivative_blocks_cases.R
# Writes derivative_blocks_cases.txt ("case <name>", "<key> <values...>",
# "end").
set.seed(20261215)
source("model_cases_common.R")

n <- 40L
f1 <- rep(1:5, length.out = n)
f2 <- sample(rep(1:4, length.out = n))
x <- round(runif(n, 0, 4), 2)
y <- round(3 + 0.7 * x + rnorm(5, 0, 1.2)[f1] + rnorm(4, 0, 0.8)[f2] + rnorm(n), 3)
X <- cbind(1, x)
Z1 <- incidence(f1, 5)
Z2 <- incidence(f2, 4)
packed <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, seq_len(i)]))
# A fixed-effect matrix bordered by the response row and column (zeros).
bordered <- function(M) packed(rbind(0, cbind(0, M)))

cases <- list()

# Mixed-model equations in the ratio scale (R = I): response, intercept,
# covariate (the dense part), then u1 and u2.  D_k = -d(X'H^-1 X)/d gamma_k,
# H = I + g1 Z1 Z1' + g2 Z2 Z2'.
g <- c(0.4, 1.7)
W <- cbind(y, X, Z1, Z2)
M <- crossprod(W)
M[4:8, 4:8] <- M[4:8, 4:8] + diag(1 / g[1], 5)
M[9:12, 9:12] <- M[9:12, 9:12] + diag(1 / g[2], 4)
H <- diag(n) + g[1] * tcrossprod(Z1) + g[2] * tcrossprod(Z2)
Hi <- solve(H)
D1 <- t(X) %*% Hi %*% tcrossprod(Z1) %*% Hi %*% X
D2 <- t(X) %*% Hi %*% tcrossprod(Z2) %*% Hi %*% X
cases[[1]] <- list(name = "two_scaled_identities", neqd = 3, nlfact = c(1, 1, 5, 4),
                   gamma = g, m = packed(M), d1 = bordered(D1),
                   d2 = bordered(D2))

# Kenward-Roger adjusted covariance at lme4's REML estimates, variance scale:
# V = t1 Z1 Z1' + t2 Z2 Z2' + t3 I.
d <- data.frame(y = y, x = x, f1 = factor(f1), f2 = factor(f2))
fit <- lme4::lmer(y ~ x + (1 | f1) + (1 | f2), d, REML = TRUE)
vc <- as.data.frame(lme4::VarCorr(fit))
th <- c(vc$vcov[vc$grp == "f1"], vc$vcov[vc$grp == "f2"], sigma(fit)^2)
G <- list(tcrossprod(Z1), tcrossprod(Z2), diag(n))
V <- Reduce(`+`, Map(`*`, th, G))
Vi <- solve(V)
Phi <- solve(t(X) %*% Vi %*% X)
P <- Vi - Vi %*% X %*% Phi %*% t(X) %*% Vi
Info <- outer(1:3, 1:3, Vectorize(function(i, j) 0.5 * sum(diag(P %*% G[[i]] %*% P %*% G[[j]]))))
Wc <- solve(Info)
Dk <- lapply(G, function(Gi) t(X) %*% Vi %*% Gi %*% Vi %*% X)
Q <- Reduce(`+`, lapply(1:3, function(i) Reduce(`+`, lapply(1:3, function(j)
  Wc[i, j] * t(X) %*% Vi %*% G[[i]] %*% Vi %*% G[[j]] %*% Vi %*% X))))
L <- Reduce(`+`, lapply(1:3, function(i) Reduce(`+`, lapply(1:3, function(j)
  Wc[i, j] * Dk[[i]] %*% Phi %*% Dk[[j]]))))
PhiA <- Phi + 2 * Phi %*% (Q - L) %*% Phi
if (requireNamespace("pbkrtest", quietly = TRUE)) {
  ref <- as.matrix(pbkrtest::vcovAdj(fit))
  stopifnot(isTRUE(all.equal(unname(PhiA), unname(ref), tolerance = 1e-5)))
}
cases[[2]] <- list(name = "adjusted_covariance", neqd = 3, phi = bordered(Phi),
                   d1 = bordered(Dk[[1]]), d2 = bordered(Dk[[2]]), d3 = bordered(Dk[[3]]),
                   q = bordered(Q), w = packed(Wc), phia = bordered(PhiA))

write_cases(cases, "derivative_blocks_cases.txt")

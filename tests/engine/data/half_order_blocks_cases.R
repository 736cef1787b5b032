# Reference values for the derivative blocks of half-order structures
# (test_derivative_blocks.cpp): the mixed-model equations of two small models
# with a half-order unstructured matrix H (order 2 at half order 4) that
# carries its own scale s, and densely here the derivatives D_q of the
# absorbed fixed-effect block with respect to H's elements and to s.  The
# inverse is [[0, I], [I, -H]] scaled by c = s (the scale word of the
# structure's matrix side), so the structure stands for H / s.
#   term: y = X b + Z u + e, u ~ (H / s) (x) I(5) over the first two of the
#         four levels of the half-order index, R = I;
#   residual: six units, each with two records and two auxiliary records
#         (response 0, an equation of their own, no variance), R^-1 =
#         I(6) (x) c [[0, I], [I, -H]], and the same with record weights.
# D_q = -d A / dq, A the equations of the intercept and the covariate with
# all others absorbed.  Run from this directory:
#   Rscript half_order_blocks_cases.R
# Writes half_order_blocks_cases.txt.
set.seed(20261217)
source("model_cases_common.R")

packed <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, seq_len(i)]))
bordered <- function(M) packed(rbind(0, cbind(0, M)))
H <- matrix(c(2, 0.5, 0.5, 1.5), 2)
s <- 2
B <- rbind(cbind(diag(0, 2), diag(2)), cbind(diag(2), -H))
E <- list(matrix(c(1, 0, 0, 0), 2), matrix(c(0, 1, 1, 0), 2), matrix(c(0, 0, 0, 1), 2))
pars <- c(H[1, 1], H[2, 1], H[2, 2], s)
# [[0, 0], [0, e]].
lower_block <- function(e) rbind(cbind(diag(0, 2), diag(0, 2)), cbind(diag(0, 2), e))

# D = -dA for dM, the derivative of the equations (response first, the
# dense equations 2 and 3, then the absorbed ones).
schur_derivative <- function(M, dM, d = 2:3) {
  a <- setdiff(seq_len(nrow(M))[-1], d)
  Mi <- solve(M[a, a])
  dA <- dM[d, d] - dM[d, a] %*% Mi %*% M[a, d] - M[d, a] %*% Mi %*% dM[a, d] +
    M[d, a] %*% Mi %*% dM[a, a] %*% Mi %*% M[a, d]
  -dA
}

cases <- list()

# The term: 60 records, half-order index slowest, the identity of 5 fastest.
n <- 60L
nI <- 5L
a <- sample(1:2, n, TRUE)
i <- sample(seq_len(nI), n, TRUE)
x <- round(runif(n, 0, 4), 2)
X <- cbind(1, x)
Z <- incidence((a - 1) * nI + i, 4 * nI)
G <- kronecker(H / s, diag(nI))
Zr <- Z[, seq_len(2 * nI)]
y <- round(drop(X %*% c(3, 0.7) + Zr %*% (t(chol(G)) %*% rnorm(2 * nI)) + rnorm(n)), 3)
W <- cbind(y, X, Z)
M <- crossprod(W)
idx <- 3 + seq_len(4 * nI)
M[idx, idx] <- M[idx, idx] + kronecker(s * B, diag(nI))
V <- diag(n) + Zr %*% G %*% t(Zr)
Vi <- solve(V)
dG <- c(lapply(E, function(e) e / s), list(-H / s^2))
D <- lapply(dG, function(g) t(X) %*% Vi %*% Zr %*% kronecker(g, diag(nI)) %*% t(Zr) %*% Vi %*% X)
# The scale's block also from the equations.
dM <- lapply(list(E[[1]], E[[2]], E[[3]], NULL), function(e) {
  m <- 0 * M
  m[idx, idx] <- kronecker(if (is.null(e)) B else s * lower_block(-e), diag(nI))
  m
})
stopifnot(isTRUE(all.equal(D[[4]], schur_derivative(M, dM[[4]]), tolerance = 1e-10)))
cases[[1]] <- list(name = "half_order_term", neqd = 3, nlfact = c(1, 1, 4 * nI), nI = nI,
                   pars = pars, m = packed(M), d1 = bordered(D[[1]]), d2 = bordered(D[[2]]),
                   d3 = bordered(D[[3]]), d4 = bordered(D[[4]]))

# The residual: six units of four records (unit slowest); the auxiliary
# records' equations follow the dense ones.
nu <- 6L
N <- 4L * nu
real <- rep(c(TRUE, TRUE, FALSE, FALSE), nu)
x <- round(runif(N, 0, 4), 2) * real
X <- cbind(as.numeric(real), x)
Aux <- matrix(0, N, 2 * nu)
Aux[cbind(which(!real), seq_len(2 * nu))] <- 1
y <- round(drop(X %*% c(3, 0.7) + kronecker(diag(nu), rbind(t(chol(H / s)), matrix(0, 2, 2))) %*%
                  rnorm(2 * nu)), 3) * real
W <- cbind(y, X, Aux)
rows <- lapply(seq_len(N), function(r) {
  nz <- which(W[r, ] != 0 | seq_len(ncol(W)) == 1)
  rbind(nz, W[r, nz])
})
# Without and with record weights w (R^-1 becomes W^1/2 R^-1 W^1/2).
for (weighted in c(FALSE, TRUE)) {
  w <- if (weighted) round(runif(N, 0.5, 2), 3) else rep(1, N)
  rw <- diag(sqrt(w))
  Rinv <- rw %*% kronecker(diag(nu), s * B) %*% rw
  M <- crossprod(W, Rinv %*% W)
  dR <- c(lapply(E, function(e) kronecker(diag(nu), s * lower_block(-e))),
          list(kronecker(diag(nu), B)))
  D <- lapply(dR, function(r) schur_derivative(M, crossprod(W, rw %*% r %*% rw %*% W)))
  if (!weighted) {
    # The absorbed equations are those of R = I(6) (x) H / s over the records.
    Vr <- kronecker(diag(nu), H / s)
    Xr <- X[real, ]
    stopifnot(isTRUE(all.equal(D[[1]], t(Xr) %*% solve(Vr) %*% kronecker(diag(nu), E[[1]] / s) %*%
                                 solve(Vr) %*% Xr, tolerance = 1e-10)))
  }
  cases[[length(cases) + 1]] <- list(
    name = if (weighted) "half_order_residual_weighted" else "half_order_residual",
    neqd = 3, nlfact = c(1, 1, 2 * nu), nu = nu, pars = pars, root_weights = sqrt(w),
    m = packed(M), d1 = bordered(D[[1]]), d2 = bordered(D[[2]]), d3 = bordered(D[[3]]),
    d4 = bordered(D[[4]]), row_len = vapply(rows, ncol, 1L),
    row_eq = unlist(lapply(rows, function(m) m[1, ])),
    row_val = unlist(lapply(rows, function(m) m[2, ])))
}

write_cases(cases, "half_order_blocks_cases.txt")

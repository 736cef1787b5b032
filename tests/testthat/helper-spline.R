# Cubic smoothing-spline basis in R: Q, the Cholesky factor L of R, and
# Z = Q (Q'Q)^-1 L at knots t.
spline_basis_R <- function(t) {
  K <- length(t); h <- diff(t)
  Q <- matrix(0, K, K - 2); R <- matrix(0, K - 2, K - 2)
  for (j in seq_len(K - 2)) {
    Q[j, j] <- 1 / h[j]; Q[j + 1, j] <- -1 / h[j] - 1 / h[j + 1]; Q[j + 2, j] <- 1 / h[j + 1]
    R[j, j] <- (h[j] + h[j + 1]) / 3
    if (j < K - 2) R[j, j + 1] <- R[j + 1, j] <- h[j + 1] / 6
  }
  L <- t(chol(R))
  list(Q = Q, L = L, Z = Q %*% solve(crossprod(Q)) %*% L)
}

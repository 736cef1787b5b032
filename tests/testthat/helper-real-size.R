# Fixtures of structured residuals at the sizes users fit: panels of
# subjects measured at equally spaced times with an AR(1) correlation within
# a subject, and the oracles they are checked against.

# An AR(1) correlation of order n (class 1 in correlation form).
ar1_component <- function(n, phi = 0.3) {
  s <- fixture_struc(n, 1L, 1L)
  s["code"] <- 1L
  list(struc = s, initial = c(phi = phi), con = "U", tgamma = 3L, model = "ar1")
}

# A fit of `y` on the covariates with one residual section: the identity of
# the subjects crossed with an AR(1) over the times (records subject by
# subject, time fastest) and the section variance estimated.
ar1_panel_fixture <- function(data, y, covariates, subject, nsub, ntime, options = list()) {
  a <- fixture_lmm(data, y, covariates = covariates, options = c(list(denDF = -1L), options))
  comps <- list(identity_component(nsub), ar1_component(ntime))
  names(comps) <- c(subject, "time")
  a$Rparam <- list(R = c(list(variance = list(model = "str", initial = c(R = 1), con = "P",
                                              tgamma = 1L, size = nrow(data))), comps))
  a
}

# Simulated panel: `nsub` subjects at `ntime` times, y = 1 + 0.5 x + e with
# e ~ AR(1)(rho) of variance 2 within a subject.
ar1_panel_case <- function(nsub = 500L, ntime = 6L, rho = 0.5, seed = 3L) {
  set.seed(seed)
  d <- data.frame(id = rep(seq_len(nsub), each = ntime), time = rep(seq_len(ntime), nsub))
  d$x <- round(rnorm(nrow(d)), 3)
  e <- as.vector(apply(matrix(rnorm(nsub * ntime), ntime), 2, function(z) {
    stats::filter(z * sqrt(2 * (1 - rho^2)), rho, method = "recursive")
  }))
  e[d$time == 1] <- e[d$time == 1] / sqrt(1 - rho^2)  # stationary start
  d$y <- round(1 + 0.5 * d$x + e, 4)
  d
}

# MASS::Sitka in the order of the residual: trees, then the five times; the
# treatment as its ozone indicator, Time as the covariate it is in gls.
sitka_data <- function() {
  testthat::skip_if_not_installed("MASS")
  S <- MASS::Sitka
  S <- S[order(S$tree, S$Time), ]
  S$ozone <- as.numeric(S$treat == "ozone")
  S
}

# REML log-likelihood (without the constant) of the bivariate sire model
# through its mixed-model equations: |V||X'V^-1 X| = |R||G||C|, so no
# matrix of the order of the records is formed.  `G` and `R` are the packed
# 2 x 2 matrices (1,1), (2,1), (2,2).
mme_reml_bivariate <- function(cs, G, R) {
  testthat::skip_if_not_installed("Matrix")
  d <- bivariate_design(cs)
  keep <- matrix(d$keep, 2)
  unit_of <- rep(seq_len(cs$n), each = 2)[d$keep]
  R0 <- matrix(c(R[1], R[2], R[2], R[3]), 2)
  G0 <- matrix(c(G[1], G[2], G[2], G[3]), 2)
  # R^-1 and log|R| unit by unit, over the traits observed in the unit.
  pattern <- colSums(keep * c(1, 2))  # 1 first trait, 2 second, 3 both
  inv <- list(matrix(1 / R0[1, 1]), matrix(1 / R0[2, 2]), solve(R0))
  ldet <- c(log(R0[1, 1]), log(R0[2, 2]), determinant(R0)$modulus)
  Ri <- Matrix::bdiag(lapply(pattern, function(p) inv[[p]]))
  W <- cbind(d$X, d$Z)
  C <- as.matrix(Matrix::crossprod(W, Ri %*% W))
  nz <- ncol(d$Z)
  ix <- ncol(d$X) + seq_len(nz)
  C[ix, ix] <- C[ix, ix] + kronecker(solve(G0), diag(cs$nsire))
  ry <- as.vector(Matrix::crossprod(W, Ri %*% d$y))
  yRy <- sum(d$y * as.vector(Ri %*% d$y))
  yPy <- yRy - sum(ry * solve(C, ry))
  -0.5 * (sum(ldet[pattern]) + cs$nsire * as.numeric(determinant(G0)$modulus) +
            as.numeric(determinant(C)$modulus) + yPy)
}

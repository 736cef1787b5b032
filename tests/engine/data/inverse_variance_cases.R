# Reference values for the tests of adding the inverse variance matrices
# (test_inverse_variance.cpp).  Run from this directory:
#   Rscript inverse_variance_cases.R
# Writes inverse_variance_cases.txt (blocks "case <name>", "<key> <values>",
# "end").  Matrices are written by rows.
set.seed(20261214)

source("model_cases_common.R")

cases <- list()
add <- function(cs) cases[[length(cases) + 1]] <<- cs

# A covariance matrix of order n with unit-order variances and correlations.
covariance <- function(n) {
  L <- matrix(rnorm(n * n, sd = 0.4), n, n)
  crossprod(L) + diag(runif(n, 0.5, 1.5))
}

# Known inverses: a sparse relationship inverse (storage 7), a diagonal
# (storage 8) and a dense inverse (storage 9); each alone and with a formed
# second component in both orders.
A7 <- ainverse(c(0, 0, 1, 1, 3), c(0, 0, 2, 0, 4))
A8 <- diag(c(1.5, 0.25, 2, 4, 0.8))
A9 <- solve(covariance(4))
S2 <- solve(covariance(2))
S3 <- solve(covariance(3))
S6 <- solve(covariance(6))
scale <- 2.5
for (k in list(list(7, A7), list(8, A8), list(9, A9))) {
  type <- k[[1]]
  Ainv <- k[[2]]
  nm <- paste0("known", type)
  add(list(name = paste0(nm, "_alone"), type = type, a = t(Ainv), scale = scale,
           order = 0, expect = t(scale * Ainv)))
  # The known matrix last: G^-1 = S^-1 x (scale A^-1).
  add(list(name = paste0(nm, "_last"), type = type, a = t(Ainv), scale = scale,
           s = t(S3), order = 2, expect = t(kronecker(S3, scale * Ainv))))
  # The known matrix first: larger than the other component ...
  add(list(name = paste0(nm, "_first"), type = type, a = t(Ainv), scale = scale,
           s = t(S2), order = 1, expect = t(kronecker(scale * Ainv, S2))))
  # ... and smaller than it.
  add(list(name = paste0(nm, "_first_small"), type = type, a = t(Ainv), scale = scale,
           s = t(S6), order = 1, expect = t(kronecker(scale * Ainv, S6))))
}

# A scaled identity of order 5 (variance 0.8) first, a formed inverse of
# order 3 last: G^-1 = I/0.8 x S^-1.
add(list(name = "identity_first", gamma = 0.8, levels = 5, s = t(S3),
         expect = t(kronecker(diag(5) / 0.8, S3))))

# Extended factor-analytic terms with zero specific variances.  Equations:
# 1 the response, a fixed term of 2 levels, the XFA term (XFA order n = p + k
# by the other component's L levels), a random identity term of 3 levels
# (variance g3).  The data part C has no entries on the factor equations.
# factor_data: leave data on the factor equations too (the substitution does
# not rely on their absence).
xfa_case <- function(name, mode, psi, k, factor_data = FALSE) {
  p <- length(psi)
  n <- p + k
  Lambda <- matrix(round(rnorm(p * k), 3), p, k)
  Lambda[Lambda == 0] <- 0.5
  t_psi <- ifelse(psi == 0, 0, 1 / psi)
  Gi <- rbind(cbind(diag(t_psi, p), -diag(t_psi, p) %*% Lambda),
              cbind(-t(Lambda) %*% diag(t_psi, p), diag(k) + t(Lambda) %*% diag(t_psi, p) %*% Lambda))
  So <- solve(covariance(2))
  L <- nrow(So)
  nfix <- 2
  nlast <- 3
  g3 <- 0.6
  first <- 1 + nfix
  neq <- 1 + nfix + n * L + nlast
  eq <- function(x, j) if (mode == 1) first + (x - 1) * L + j else first + (j - 1) * n + x
  factor_eqs <- unlist(lapply(seq_len(L), function(j) eq(p + seq_len(k), j)))
  # Data part: a random sparse symmetric matrix, nothing on factor equations.
  C <- matrix(0, neq, neq)
  for (i in seq_len(neq)) for (j in seq_len(i)) {
    if (i == j || runif(1) < 0.45) C[i, j] <- C[j, i] <- round(rnorm(1), 3)
  }
  diag(C) <- abs(diag(C)) + 3
  if (!factor_data) {
    C[factor_eqs, ] <- 0
    C[, factor_eqs] <- 0
  }
  # Zero-psi traits of one level linked in the data.
  zero <- which(psi == 0)
  if (length(zero) > 1) C[eq(zero[1], 1), eq(zero[2], 1)] <- C[eq(zero[2], 1), eq(zero[1], 1)] <- 0.75
  C[1, 1] <- 50
  Cfull <- C
  idx <- first + seq_len(n * L)
  Cfull[idx, idx] <- Cfull[idx, idx] + if (mode == 1) kronecker(Gi, So) else kronecker(So, Gi)
  lidx <- first + n * L + seq_len(nlast)
  Cfull[lidx, lidx] <- Cfull[lidx, lidx] + diag(1 / g3, nlast)
  # Substitution u_i = sum_f lambda_if f_f at every level for each zero psi:
  # C* = T' C T with T mapping the kept equations to all equations.
  closed <- unlist(lapply(which(psi == 0), function(i) vapply(seq_len(L), function(j) eq(i, j), 1)))
  keep <- setdiff(seq_len(neq), closed)
  Tm <- diag(neq)[, keep]
  for (i in which(psi == 0)) for (j in seq_len(L))
    for (f in seq_len(k)) Tm[eq(i, j), match(eq(p + f, j), keep)] <- Lambda[i, f]
  Cstar <- t(Tm) %*% Cfull %*% Tm
  # Solutions of the kept equations (response first, solution 0 for it).
  soln <- c(0, solve(Cstar[-1, -1], Cstar[-1, 1]))
  add(list(name = name, mode = mode, soln = soln, p = p, k = k, psi = psi, lambda = as.vector(Lambda),
           ginv_xfa = t(Gi), other = t(So), nfix = nfix, nlast = nlast, g3 = g3,
           c = t(C), closed = sort(closed), keep = keep, expect = t(Cstar)))
}
xfa_case("xfa_mode1", 1, c(0.5, 0, 0.7), 2)
xfa_case("xfa_mode2", 2, c(0.5, 0, 0.7), 2)
xfa_case("xfa_mode2_two_zero", 2, c(0, 0.4, 0), 2)
xfa_case("xfa_mode1_one_factor", 1, c(0.3, 0.9, 0), 1)
xfa_case("xfa_mode2_factor_data", 2, c(0, 0.6, 0.2), 2, factor_data = TRUE)

write_cases(cases, "inverse_variance_cases.txt")

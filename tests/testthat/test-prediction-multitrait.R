# Predictions of a bivariate sire model (trait means, sire effects with an
# unstructured 2 x 2 covariance, an unstructured residual covariance of a
# unit) against generalized least squares and the BLUP in dense algebra with
# the fit's covariance matrices.

test_that("trait means and sire-by-trait predictions equal dense GLS and BLUP", {
  cs <- bivariate_case(nsire = 12L, per = 5L, miss = 0.1)
  a <- bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L))
  req <- predict_request(a, c("trait", "sire"), list(
    list(classify = list(trait = 1:2)),
    list(classify = list(sire = c(1, 4, 7), trait = 1:2), sed = 1L),
    list(classify = list(sire = c(1, 4, 7)), weights = list(trait = c(0.3, 0.7)))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(fit$converge, 1L)
  g <- unname(fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"])
  G0 <- matrix(g[c(1, 2, 2, 3)], 2)
  R0 <- matrix(g[c(4, 5, 5, 6)], 2)

  # Records unit by unit, the trait fastest; sire effects trait by trait.
  ns <- cs$nsire
  yy <- as.vector(t(cs$y))
  keep <- !is.na(yy)
  X <- kronecker(matrix(1, cs$n, 1), diag(2))[keep, ]
  Z <- matrix(0, 2 * cs$n, 2 * ns)
  for (i in seq_len(cs$n)) for (t in 1:2) Z[2 * (i - 1) + t, (t - 1) * ns + cs$sire[i]] <- 1
  Z <- Z[keep, ]
  G <- kronecker(G0, diag(ns))
  V <- Z %*% G %*% t(Z) + kronecker(diag(cs$n), R0)[keep, keep]
  Vi <- solve(V)
  Cbb <- solve(t(X) %*% Vi %*% X)
  b <- Cbb %*% t(X) %*% Vi %*% yy[keep]
  u <- G %*% t(Z) %*% Vi %*% (yy[keep] - X %*% b)
  P <- Vi - Vi %*% X %*% Cbb %*% t(X) %*% Vi
  C <- rbind(cbind(Cbb, t(-G %*% t(Z) %*% Vi %*% X %*% Cbb)),
             cbind(-G %*% t(Z) %*% Vi %*% X %*% Cbb, G - G %*% t(Z) %*% P %*% Z %*% G))

  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, 1]), drop(b), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(Cbb)), tolerance = 1e-4)

  # Sires 1, 4, 7, each at both traits (the trait varies fastest).
  L <- do.call(rbind, lapply(c(1, 4, 7), function(s) {
    t(sapply(1:2, function(t) {
      l <- numeric(2 + 2 * ns)
      l[t] <- 1
      l[2 + (t - 1) * ns + s] <- 1
      l
    }))
  }))
  VL <- L %*% C %*% t(L)
  got <- predicted_table(fit, req, 2)
  expect_equal(unname(got[, 1]), drop(L %*% c(b, u)), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(VL)), tolerance = 1e-4)
  lowtri <- function(x) unlist(lapply(seq_len(nrow(x)), function(i) x[i, seq_len(i)]))
  # Behind the variances and the SED of the trait means.
  expect_equal(unname(fit$vpvmat)[4 + seq_len(21)], lowtri(VL), tolerance = 1e-4)
  # The traits averaged with weights 0.3 and 0.7.
  W <- kronecker(diag(3), matrix(c(0.3, 0.7), 1)) %*% L
  got <- predicted_table(fit, req, 3)
  expect_equal(unname(got[, 1]), drop(W %*% c(b, u)), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(W %*% C %*% t(W))), tolerance = 1e-4)
})

test_that("a classified trait that is also a PRESENT factor counts each trait's records on its own", {
  # Sire 1 has no record of trait 2; PRESENT weights the classified traits
  # each by its own present combinations, here one: the sire-by-trait values.
  cs <- bivariate_case(nsire = 12L, per = 5L, miss = 0.1)
  cs$y[cs$sire == 1, 2] <- NA
  a <- bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L))
  req <- predict_request(a, c("trait", "sire"), list(
    list(classify = list(sire = c(1, 4), trait = 1:2), present = "trait")))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(fit$converge, 1L)
  g <- unname(fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"])
  G0 <- matrix(g[c(1, 2, 2, 3)], 2)
  R0 <- matrix(g[c(4, 5, 5, 6)], 2)
  ns <- cs$nsire
  yy <- as.vector(t(cs$y))
  keep <- !is.na(yy)
  X <- kronecker(matrix(1, cs$n, 1), diag(2))[keep, ]
  Z <- matrix(0, 2 * cs$n, 2 * ns)
  for (i in seq_len(cs$n)) for (t in 1:2) Z[2 * (i - 1) + t, (t - 1) * ns + cs$sire[i]] <- 1
  Z <- Z[keep, ]
  G <- kronecker(G0, diag(ns))
  Vi <- solve(Z %*% G %*% t(Z) + kronecker(diag(cs$n), R0)[keep, keep])
  Cbb <- solve(t(X) %*% Vi %*% X)
  b <- Cbb %*% t(X) %*% Vi %*% yy[keep]
  u <- G %*% t(Z) %*% Vi %*% (yy[keep] - X %*% b)
  P <- Vi - Vi %*% X %*% Cbb %*% t(X) %*% Vi
  Cub <- -G %*% t(Z) %*% Vi %*% X %*% Cbb
  C <- rbind(cbind(Cbb, t(Cub)), cbind(Cub, G - G %*% t(Z) %*% P %*% Z %*% G))
  L <- do.call(rbind, lapply(c(1, 4), function(s) t(sapply(1:2, function(t) {
    l <- numeric(2 + 2 * ns)
    l[t] <- 1
    l[2 + (t - 1) * ns + s] <- 1
    l
  }))))
  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, 1]), drop(L %*% c(b, u)), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(L %*% C %*% t(L))), tolerance = 1e-4)
})

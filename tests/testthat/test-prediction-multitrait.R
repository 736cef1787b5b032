# Predictions of a bivariate sire model (trait means, sire effects with an
# unstructured 2 x 2 covariance, an unstructured residual covariance of a
# unit) against generalized least squares and the BLUP in dense algebra with
# the fit's covariance matrices.

# Dense GLS and BLUP at the fit's covariance matrices: the trait means b,
# the sire effects u (trait by trait), the trait means' covariance Cbb and
# the inverse coefficient matrix C of (b, u).  Records unit by unit, the
# trait fastest.
bivariate_dense <- function(cs, fit) {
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
  list(b = b, u = u, Cbb = Cbb,
       C = rbind(cbind(Cbb, t(Cub)), cbind(Cub, G - G %*% t(Z) %*% P %*% Z %*% G)))
}

# Rows of (b, u) for the given sires, each at both traits (the trait
# varying fastest).
sire_trait_rows <- function(sires, ns) {
  do.call(rbind, lapply(sires, function(s) t(sapply(1:2, function(t) {
    l <- numeric(2 + 2 * ns)
    l[t] <- 1
    l[2 + (t - 1) * ns + s] <- 1
    l
  }))))
}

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
  g <- bivariate_dense(cs, fit)
  b <- g$b
  u <- g$u
  C <- g$C

  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, 1]), drop(b), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(g$Cbb)), tolerance = 1e-4)

  # Sires 1, 4, 7, each at both traits (the trait varies fastest).
  L <- sire_trait_rows(c(1, 4, 7), cs$nsire)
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
  g <- bivariate_dense(cs, fit)
  L <- sire_trait_rows(c(1, 4), cs$nsire)
  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, 1]), drop(L %*% c(g$b, g$u)), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(L %*% g$C %*% t(L))), tolerance = 1e-4)
})

test_that("a covariate of each trait's own column averaged over the traits equals dense GLS", {
  # Trait t's covariate is column x_t (code -32): the traits averaged by
  # weights average each trait's mean at its own column's mean.
  cs <- bivariate_case(nsire = 12L, per = 5L, miss = 0.1)
  set.seed(21)
  x <- matrix(round(runif(2 * cs$n, 0, 4), 2), cs$n)
  cs$y <- cs$y + x %*% diag(c(0.8, -0.5))
  a <- bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L))
  a$model_frame$x1 <- x[, 1]
  a$model_frame$x2 <- x[, 2]
  ti <- a$tamInter
  ns <- cs$nsire
  ti <- with_bivariate_terms(ti, "tx", 1L, c(-32L, 0L, match("x1", names(a$model_frame)) - 1L, 0L),
                             c(fixed = 3L, fixed = 6L, random = 5L))  # trait, tx, trait:sire
  ti$neq <- 4L + 2L * ns
  ti$neqd <- 4L
  ti$equations$fixed <- matrix(c(2L, 4L, 2L, 1L), 2L, dimnames = list(c("trait", "tx"), NULL))
  ti$equations$random <- matrix(c(5L, 2L * ns), 1L, dimnames = list("trait:sire", NULL))
  a$tamInter <- ti
  w <- c(0.3, 0.7)
  req <- predict_request(a, "trait", list(list(classify = list(trait = 1:2)),
                                          list(classify = list(), weights = list(trait = w))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(fit$converge, 1L)

  # GLS of (trait means, covariate) at the fit's covariance matrices.
  g <- unname(fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"])
  G0 <- matrix(g[c(1, 2, 2, 3)], 2)
  R0 <- matrix(g[c(4, 5, 5, 6)], 2)
  yy <- as.vector(t(cs$y))
  keep <- !is.na(yy)
  X <- cbind(kronecker(matrix(1, cs$n, 1), diag(2)), as.vector(t(x)))[keep, ]
  Z <- matrix(0, 2 * cs$n, 2 * ns)
  for (i in seq_len(cs$n)) for (t in 1:2) Z[2 * (i - 1) + t, (t - 1) * ns + cs$sire[i]] <- 1
  Z <- Z[keep, ]
  Vi <- solve(Z %*% kronecker(G0, diag(ns)) %*% t(Z) + kronecker(diag(cs$n), R0)[keep, keep])
  Cbb <- solve(t(X) %*% Vi %*% X)
  b <- Cbb %*% t(X) %*% Vi %*% yy[keep]
  xm <- colMeans(x)
  L <- list(cbind(diag(2), xm), cbind(t(w), sum(w * xm)))
  for (ip in 1:2) {
    got <- predicted_table(fit, req, ip)
    expect_equal(unname(got[, 1]), drop(L[[ip]] %*% b), tolerance = 1e-6, label = ip)
    expect_equal(unname(got[, 2]), sqrt(diag(L[[ip]] %*% Cbb %*% t(L[[ip]]))), tolerance = 1e-4,
                 label = ip)
  }
})

test_that("a term conditioned on a trait level applies at that level, by the level's weight with the traits averaged", {
  # at(trait, 1):x: x for trait 1 only.  At trait 1 it is x (its mean when
  # averaged), at trait 2 nothing; with the traits averaged by weights, x
  # times trait 1's weight.  A condition that names no term to apply is
  # the prediction fault 6.
  cs <- bivariate_case(nsire = 12L, per = 5L, miss = 0.1)
  set.seed(22)
  x <- round(runif(cs$n, 0, 4), 2)
  cs$y[, 1] <- cs$y[, 1] + 0.8 * x
  conditioned <- function(applies) {
    a <- bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L))
    a$model_frame$x <- x
    ti <- a$tamInter
    ns <- cs$nsire
    # x (a factor outside the model), then trait (3) at level 1 applying x (6).
    ti <- with_bivariate_terms(ti, c("x", "at1:x"), c(1L, 0L),
                               c(0L, 0L, match("x", names(a$model_frame)) - 1L, 0L,
                                 3L, if (applies) 6L else 0L, -1L, 0L),
                               c(fixed = 3L, fixed = 7L, random = 5L))  # trait, at1:x, trait:sire
    ti$neq <- 4L + 2L * ns
    ti$neqd <- 4L
    ti$equations$fixed <- matrix(c(2L, 4L, 2L, 1L), 2L, dimnames = list(c("trait", "at1:x"), NULL))
    ti$equations$random <- matrix(c(5L, 2L * ns), 1L, dimnames = list("trait:sire", NULL))
    a$tamInter <- ti
    a
  }
  a <- conditioned(TRUE)
  w <- c(0.3, 0.7)
  req <- predict_request(a, c("trait", "x"), list(list(classify = list(trait = 1:2)),
                                                  list(classify = list(), weights = list(trait = w)),
                                                  list(classify = list(x = c(1, 3), trait = 1:2))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(fit$converge, 1L)

  # GLS of (trait means, x of trait 1) at the fit's covariance matrices.
  g <- unname(fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"])
  G0 <- matrix(g[c(1, 2, 2, 3)], 2)
  R0 <- matrix(g[c(4, 5, 5, 6)], 2)
  ns <- cs$nsire
  yy <- as.vector(t(cs$y))
  keep <- !is.na(yy)
  X <- cbind(kronecker(matrix(1, cs$n, 1), diag(2)), as.vector(rbind(x, 0)))[keep, ]
  Z <- matrix(0, 2 * cs$n, 2 * ns)
  for (i in seq_len(cs$n)) for (t in 1:2) Z[2 * (i - 1) + t, (t - 1) * ns + cs$sire[i]] <- 1
  Z <- Z[keep, ]
  Vi <- solve(Z %*% kronecker(G0, diag(ns)) %*% t(Z) + kronecker(diag(cs$n), R0)[keep, keep])
  Cbb <- solve(t(X) %*% Vi %*% X)
  b <- Cbb %*% t(X) %*% Vi %*% yy[keep]
  xm <- mean(x)
  L <- list(rbind(c(1, 0, xm), c(0, 1, 0)), rbind(c(w, w[1] * xm)),
            rbind(c(1, 0, 1), c(0, 1, 0), c(1, 0, 3), c(0, 1, 0)))
  for (ip in 1:3) {
    got <- predicted_table(fit, req, ip)
    expect_equal(unname(got[, 1]), drop(L[[ip]] %*% b), tolerance = 1e-6, label = ip)
    expect_equal(unname(got[, 2]), sqrt(diag(L[[ip]] %*% Cbb %*% t(L[[ip]]))), tolerance = 1e-4, label = ip)
  }

  a <- conditioned(FALSE)
  a$aiPredict <- predict_request(a, "trait", list(list(classify = list(trait = 1:2))))
  warns <- character(0)
  err <- withCallingHandlers(tryCatch({ run_aidata(a); "" }, error = function(e) conditionMessage(e)),
                             warning = function(x) { warns <<- c(warns, conditionMessage(x)); invokeRestart("muffleWarning") })
  expect_identical(err, "Predict terminated.")
  expect_true(any(startsWith(warns, "Predict: Unexpected old condition 250.")))
})

test_that("the trait means as an intercept and an indicator of trait 2 (code -15 on the trait) equal dense GLS and BLUP", {
  # Fixed terms (Intercept) and the indicator of trait level 2 read from the
  # trait itself (no data column): at trait t the indicator is 1 for t = 2;
  # with the traits averaged it is 1 / 2 (its word 2, the number of traits).
  # The same model as the trait means: the predictions are those of the
  # trait means, b1 and b2, and their average.
  cs <- bivariate_case(nsire = 12L, per = 5L, miss = 0.1)
  a <- bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L))
  ti <- a$tamInter
  ns <- cs$nsire
  ti <- with_bivariate_terms(ti, c("(Intercept)", "trait2"), c(0L, 0L),
                             c(-8L, 0L, 0L, 0L, -15L, 2L, 0L, 2L),
                             c(fixed = 6L, fixed = 7L, random = 5L))  # (Intercept), trait2, trait:sire
  ti$equations$fixed <- matrix(c(2L, 3L, 1L, 1L), 2L, dimnames = list(c("(Intercept)", "trait2"), NULL))
  a$tamInter <- ti
  req <- predict_request(a, c("trait", "sire"), list(
    list(classify = list(trait = 1:2)),
    list(classify = list(), generate = "trait"),
    list(classify = list(sire = c(1, 4), trait = 1:2))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(fit$converge, 1L)
  g <- bivariate_dense(cs, fit)
  bu <- c(g$b, g$u)
  L <- list(cbind(diag(2), matrix(0, 2, 2 * ns)), cbind(t(c(0.5, 0.5)), matrix(0, 1, 2 * ns)),
            sire_trait_rows(c(1, 4), ns))
  for (ip in 1:3) {
    got <- predicted_table(fit, req, ip)
    expect_equal(unname(got[, 1]), drop(L[[ip]] %*% bu), tolerance = 1e-6, label = ip)
    expect_equal(unname(got[, 2]), sqrt(diag(L[[ip]] %*% g$C %*% t(L[[ip]]))), tolerance = 1e-4,
                 label = ip)
  }
})

# Outlier statistics of the final pass (option aom) against their definition
# formed densely in R: for the records R^-1 e and diag(R^-1 - R^-1 W P W' R^-1),
# for the random effects G^-1 u and diag(G^-1 - G^-1 P_uu G^-1), where
# P = sigma2 C^-1 is the prediction-error variance of the solutions.

skip_if_not_installed("lme4")

outlier_dense <- function(f, dd, y, Ginv_ratio) {
  s2 <- f$sigma2
  C <- crossprod(dd$W)
  u <- dd$nfix + seq_len(nrow(Ginv_ratio))
  C[u, u] <- C[u, u] + Ginv_ratio
  P <- solve(C) * s2
  b <- f$coefficients[-1, 1]
  e <- y - drop(dd$W %*% b)
  Gv <- Ginv_ratio / s2  # G^-1 on the variance scale
  list(rinvE = e / s2,
       rvar = 1 / s2 - rowSums(dd$W * t(P %*% t(dd$W))) / s2^2,
       ginvU = drop(Gv %*% b[u]),
       gvar = diag(Gv - Gv %*% P[u, u] %*% Gv))
}

test_that("record and random-effect statistics single out a planted outlier", {
  data("Penicillin", package = "lme4", envir = environment())
  d <- Penicillin
  d$diameter[17] <- d$diameter[17] + 6
  r <- c("plate", "sample")
  f <- fit_at_estimates(fixture_lmm(d, "diameter", random = r, options = list(aom = 1L)), r)
  expect_equal(dim(f$residuals), c(nrow(d), 4L))
  expect_equal(dim(f$coefficients), c(32L, 3L))
  dd <- dense_design(d, random = r)
  g <- unname(f$gammas[r])
  ref <- outlier_dense(f, dd, d$diameter, diag(rep(1 / g, dd$nlev)))
  expect_equal(unname(f$residuals[, 2]), ref$rinvE, tolerance = 1e-8)
  expect_equal(unname(f$residuals[, 3]), ref$rvar, tolerance = 1e-8)
  expect_equal(unname(f$coefficients[-(1:2), 2]), ref$ginvU, tolerance = 1e-8)
  expect_equal(unname(f$coefficients[-(1:2), 3]), ref$gvar, tolerance = 1e-8)
  # Fixed equations keep 0.
  expect_equal(unname(f$coefficients[1:2, 2:3]), matrix(0, 2, 2))
  stat <- f$residuals[, 2] / sqrt(f$residuals[, 3])
  expect_identical(unname(which.max(abs(stat))), 17L)
  expect_gt(abs(stat[17]), 4)
  expect_lt(max(abs(stat[-17])), 3)
})

test_that("without aom the result vectors keep their ordinary lengths", {
  data("Dyestuff", package = "lme4", envir = environment())
  f <- run_aidata(fixture_lmm(Dyestuff, "Yield", random = "Batch"))
  expect_equal(NCOL(f$residuals), 1L)
  expect_equal(NCOL(f$coefficients), 1L)
})

test_that("random-effect statistics that run out of cells are NA, with two warnings", {
  # A term of many levels: in the smallest workspace that holds the fit, a
  # quarter of the free working-variate cells cannot take the term's
  # equations; a workspace twice as large can.
  set.seed(2)
  nl <- 3000L
  d <- data.frame(g = factor(rep(seq_len(nl), 2)), y = rnorm(2 * nl))
  fit_ws <- function(ws) {
    w <- character(0)
    f <- tryCatch(withCallingHandlers(
      run_aidata(fixture_lmm(d, "y", random = "g", options = list(aom = 1L, workspace = ws))),
      warning = function(x) {
        w <<- c(w, conditionMessage(x))
        invokeRestart("muffleWarning")
      }), error = function(e) NULL)
    list(f = f, w = w)
  }
  ws <- 1e5
  repeat {
    small <- fit_ws(ws)
    if (!is.null(small$f) || ws > 1e6) break
    ws <- ws + 1e4
  }
  expect_false(is.null(small$f))
  expect_true("Out of memory calculating outlier statistics." %in% small$w)
  expect_true(any(startsWith(small$w, paste("Increase workspace to get outlier statistics.",
                                            "aiOptions$workspace is"))))
  u <- 2L + seq_len(nl)
  expect_true(all(is.na(small$f$coefficients[u, 2:3])))
  expect_false(anyNA(small$f$coefficients[, 1]))
  expect_false(anyNA(small$f$residuals[, 2:3]))  # the record statistics are formed
  large <- fit_ws(2 * ws)
  expect_false(any(grepl("outlier statistics", large$w)))
  expect_false(anyNA(large$f$coefficients[u, 2:3]))
})

test_that("record statistics with record weights and with an AR(1) residual match the dense R^-1", {
  # R = s2 W^-1/2 C W^-1/2: a known diagonal of weights (one identity), or
  # subjects x AR(1) ages; the random subject effect enters C.  Parameters
  # are held at their estimates so that the final equations are those of
  # the returned values.
  Os <- orthodont_data("subject")
  set.seed(3)
  w <- round(runif(nrow(Os), 0.4, 2.5), 3)
  X <- cbind(1, Os$age, Os$sexF, Os$ageF)
  W <- cbind(X, model.matrix(~ 0 + factor(Os$Subject)))
  ar1 <- orthodont_correlation(1L, 1L, c(phi = 0.5), con = "F")
  cases <- list(list(name = "identity, weights", C = diag(4), w = w, comps = NULL),
                list(name = "AR(1)", C = 0.5^abs(outer(1:4, 1:4, "-")), w = rep(1, nrow(Os)),
                     comps = list(Subject = identity_component(27L), age = ar1)),
                list(name = "AR(1), weights", C = 0.5^abs(outer(1:4, 1:4, "-")), w = w,
                     comps = list(Subject = identity_component(27L), age = ar1)))
  for (k in cases) {
    a <- fixture_lmm(Os, "distance", covariates = c("age", "sexF", "ageF"), random = "Subject",
                     options = list(denDF = -1L, extra = 4L, aom = 1L))
    if (!is.null(k$comps)) a$Rparam <- orthodont_fixture(Os, k$comps, rcon = "P")$Rparam
    a <- with_record_weights(a, k$w)
    f <- fit_at_estimates(a, "Subject")
    s2 <- f$sigma2
    Dw <- diag(1 / sqrt(k$w))
    Ri <- solve(s2 * Dw %*% kronecker(diag(27), k$C) %*% Dw)
    Cm <- t(W) %*% Ri %*% W + diag(c(rep(0, 4), rep(1 / (f$gammas[["Subject"]] * s2), 27)))
    e <- unname(Os$distance - drop(W %*% solve(Cm, t(W) %*% Ri %*% Os$distance)))
    expect_equal(unname(f$residuals[, 1]), e, tolerance = 1e-8, info = k$name)
    expect_equal(unname(f$residuals[, 2]), unname(drop(Ri %*% e)), tolerance = 1e-8, info = k$name)
    expect_equal(unname(f$residuals[, 3]),
                 unname(diag(Ri - Ri %*% W %*% solve(Cm, t(W) %*% Ri))), tolerance = 1e-8, info = k$name)
  }
})

test_that("two traits: the record statistics are R^-1 e and diag(R^-1) of each unit's observed traits", {
  # R of a unit is the section variance times the residual trait matrix,
  # restricted to the unit's observed traits; missing traits are NA in every
  # column.
  cs <- bivariate_case(nsire = 8L, per = 3L, miss = 0.1)
  for (rv in c(1, 2)) {
    f <- run_aidata(bivariate_fixture(cs, rvar = rv, options = list(extra = 4L, denDF = -1L,
                                                                      aom = 1L)))
    expect_equal(dim(f$residuals), c(2L * cs$n, 4L))
    r0 <- unname(tail(f$gammas, 3))
    R0 <- rv * matrix(r0[c(1, 2, 2, 3)], 2)
    e <- unname(f$residuals[, 1])
    rinv_e <- rdiag <- rep(NA_real_, 2L * cs$n)
    for (i in seq_len(cs$n)) {
      rows <- 2L * (i - 1L) + 1:2
      obs <- which(!is.na(cs$y[i, ]))
      Ri <- solve(R0[obs, obs, drop = FALSE])
      rinv_e[rows[obs]] <- drop(Ri %*% e[rows[obs]])
      rdiag[rows[obs]] <- diag(Ri)
    }
    miss <- is.na(as.vector(t(cs$y)))
    expect_true(any(miss))
    expect_equal(unname(f$residuals[, 2]), rinv_e, tolerance = 1e-8, info = rv)
    expect_equal(unname(f$residuals[, 3]), rdiag, tolerance = 1e-8, info = rv)
    expect_equal(unname(f$residuals[!miss, 4]), rep(rv, sum(!miss)), info = rv)
    expect_true(all(is.na(f$residuals[miss, ])), info = rv)
  }
})

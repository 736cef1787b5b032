# Variance parameters the user holds ('F' fixed, 'B' at a boundary, 'C'
# constrained) keep the values given: the model fitted is the one asked.
# Ratios held in a model with a profiled residual scale are taken to the
# start of that scale; no repair of an unstructured start and no second
# start moves a held value.  A parameter given 'S' is named as the cause of
# the singularity it ends the fit with.

# y = A + x + B + C + e on 1500 records, B (60 levels) crossed with C (40).
crossed_case <- function(seed = 101L, n = 1500L) {
  set.seed(seed)
  d <- data.frame(A = factor(sample(1:4, n, TRUE)), B = factor(sample(1:60, n, TRUE)),
                  C = factor(sample(1:40, n, TRUE)), x = round(rnorm(n), 3))
  d$y <- 3 + as.numeric(d$A) * 0.4 + 0.5 * d$x + rnorm(60)[d$B] + rnorm(40, sd = 0.6)[d$C] + rnorm(n)
  d
}

# REML (without its constant) of the crossed model at the variance ratios
# gB and gC, through the mixed-model equations: |H| |X'H^-1 X| = |G| |C|
# with H = I + Z G Z', the residual variance profiled out.
crossed_reml <- function(d) {
  X <- model.matrix(~ A + x, d)
  ZB <- model.matrix(~ B - 1, d)
  ZC <- model.matrix(~ C - 1, d)
  W <- cbind(X, ZB, ZC)
  WW <- crossprod(W)
  Wy <- crossprod(W, d$y)
  np <- nrow(d) - ncol(X)
  iB <- ncol(X) + seq_len(ncol(ZB))
  iC <- ncol(X) + ncol(ZB) + seq_len(ncol(ZC))
  function(gB, gC) {
    C <- WW
    C[cbind(iB, iB)] <- C[cbind(iB, iB)] + 1 / gB
    C[cbind(iC, iC)] <- C[cbind(iC, iC)] + 1 / gC
    yPy <- sum(d$y^2) - sum(Wy * solve(C, Wy))
    -0.5 * (np * log(yPy / np) + length(iB) * log(gB) + length(iC) * log(gC) +
              as.numeric(determinant(C)$modulus) + np)
  }
}

# Its optimum over the ratio of C with the ratio of B held at gB.
crossed_reml_held_B <- function(d, gB) {
  ll <- crossed_reml(d)
  o <- optimize(function(l) ll(gB, exp(l)), c(-8, 3), maximum = TRUE, tol = 1e-10)
  list(gC = exp(o$maximum), loglik = o$objective)
}

set_start <- function(a, list_name, term, element, value = NULL, con = NULL) {
  el <- a[[list_name]][[term]][[element]]
  if (!is.null(value)) el$initial[] <- value
  if (!is.null(con)) el$con[] <- con
  a[[list_name]][[term]][[element]] <- el
  a
}

quiet_fit <- function(a) {
  w <- character(0)
  f <- withCallingHandlers(run_aidata(a), warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  attr(f, "warnings") <- w
  f
}

test_that("a held ratio is measured against the start of the profiled residual variance", {
  # One residual section whose variance is estimated: the ratios of the
  # random terms are taken to the section variance's start, the model held
  # with B at 0.1 is that of the ratio 0.1 / start, whatever the codes that
  # hold it.
  d <- crossed_case()
  base <- fixture_lmm(d, "y", fixed = "A", covariates = "x", random = c("B", "C"),
                      options = list(maxit = 60L))
  for (r0 in c(1, 100, 0.01)) {
    ref <- crossed_reml_held_B(d, 0.1 / r0)
    for (con in c("F", "B", "C")) {
      info <- sprintf("B held ('%s') at 0.1, residual variance started at %g", con, r0)
      a <- set_start(base, "Gparam", "B", "variance", value = 0.1, con = con)
      a <- set_start(a, "Rparam", "R", "variance", value = r0)
      f <- quiet_fit(a)
      expect_identical(f$converge, 1L, info = info)
      expect_equal(unname(f$gammas[["B"]]), 0.1 / r0, tolerance = 1e-12, info = info)
      expect_equal(unname(f$gammas[["C"]]), ref$gC, tolerance = 1e-4, info = info)
      expect_equal(f$loglik, ref$loglik, tolerance = 1e-7, info = info)
    }
  }
})

test_that("a held covariance of an unstructured start is kept, and refused when no matrix holds it", {
  # Two traits on 100 sires x 6 progeny (10 % missing): the genetic
  # covariance held at 0.1 with 'F'.  Started with variances of 0.01 the
  # matrix is not positive definite, and only the held covariance could be
  # moved: the start is refused by name instead of fitting another model.
  cs <- bivariate_case(nsire = 100L, per = 6L, miss = 0.1, seed = 11L)
  held_G <- function(v) {
    g <- us_component(2L, v = v, c = 0.1)
    g$con[2] <- "F"
    g
  }
  e <- tryCatch(run_aidata(bivariate_fixture(cs, gfirst = held_G(0.01))), error = conditionMessage)
  expect_match(e, "The starting values of the unstructured structure trait:sire!g1 (trait:sire) are not a positive definite matrix (1:1 = 0.01, 2:1 = 0.1, 2:2 = 0.01), and its held values (2:1) leave none even with the free covariances at 0",
               fixed = TRUE)
  # It says where the starts and the codes are given.
  expect_match(e, "start its variances higher in the 'initial' of component 'g1' of Gparam element trait:sire, or change the values held there (their 'initial', or their 'con' to free them)",
               fixed = TRUE)
  # From variances of 1 the fit reaches the REML optimum with the
  # covariance held, through the mixed-model equations in R.
  f <- quiet_fit(bivariate_fixture(cs, gfirst = held_G(1), options = list(maxit = 60L)))
  expect_identical(f$converge, 1L)
  g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
  expect_identical(unname(g[2]), 0.1)
  # REML of the sire model sire by sire (V is block diagonal over sires):
  # the genetic variances on the log scale (positive definite with the
  # covariance 0.1 while their product exceeds 0.01), R by its log-Cholesky
  # parameters.
  dd <- bivariate_design(cs)
  unit <- rep(seq_len(cs$n), each = 2)[dd$keep]
  trait <- rep(1:2, cs$n)[dd$keep]
  by_sire <- split(seq_along(dd$y), cs$sire[unit])
  ll <- function(th) {
    if (th[1] + th[2] <= log(0.01) || any(abs(th) > 20)) return(-1e10)
    G0 <- matrix(c(exp(th[1]), 0.1, 0.1, exp(th[2])), 2)
    L <- matrix(c(exp(th[3]), th[4], 0, exp(th[5])), 2)
    R0 <- tcrossprod(L)
    XVX <- matrix(0, 2, 2)
    XVy <- numeric(2)
    yVy <- 0
    ldet <- 0
    for (i in by_sire) {
      V <- G0[trait[i], trait[i]] + R0[trait[i], trait[i]] * outer(unit[i], unit[i], "==")
      Vi <- solve(V)
      X <- dd$X[i, , drop = FALSE]
      XVX <- XVX + crossprod(X, Vi %*% X)
      XVy <- XVy + drop(crossprod(X, Vi %*% dd$y[i]))
      yVy <- yVy + sum(dd$y[i] * (Vi %*% dd$y[i]))
      ldet <- ldet + as.numeric(determinant(V)$modulus)
    }
    -0.5 * (ldet + as.numeric(determinant(XVX)$modulus) + yVy - sum(XVy * solve(XVX, XVy)))
  }
  o <- optim(c(0, 0, 0, 0, 0), function(t) -ll(t), control = list(reltol = 1e-12, maxit = 5000))
  o <- optim(o$par, function(t) -ll(t), method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  expect_equal(f$loglik, -o$value, tolerance = 1e-7)
  expect_equal(unname(g[c(1, 3)]), exp(o$par[1:2]), tolerance = 1e-3)
})

test_that("a parameter linked to another starts from its linked value", {
  # vcc links C to B with the scale 2 (C = 2 B).  Started at 0.958 while B
  # is held at 0.1, C was evaluated there on the first pass, a model other
  # than the one asked, whose likelihood the linked passes fell from until
  # the fit was aborted.
  d <- crossed_case()
  ll <- crossed_reml(d)
  base <- fixture_lmm(d, "y", fixed = "A", covariates = "x", random = c("B", "C"),
                      options = list(maxit = 60L))
  attr(base$model_frame, "vcc") <- matrix(c(1, 1, 1, 2), 2, 2,
                                          dimnames = list(c("B", "C"), c("eq", "scale")))
  free <- optimize(function(l) ll(exp(l), 2 * exp(l)), c(-8, 3), maximum = TRUE, tol = 1e-10)
  for (C0 in c(0.958, 0.2, 1e-4)) for (con in c("F", "P")) {
    info <- sprintf("B '%s' from 0.1, C from %g", con, C0)
    a <- set_start(base, "Gparam", "B", "variance", value = 0.1, con = con)
    a <- set_start(a, "Gparam", "C", "variance", value = C0)
    f <- quiet_fit(a)
    expect_identical(f$converge, 1L, info = info)
    g <- f$gammas[c("B", "C")]
    expect_equal(unname(g[2]), 2 * unname(g[1]), tolerance = 1e-12, info = info)
    if (con == "F") {
      expect_identical(unname(g[1]), 0.1, info = info)
      expect_equal(f$loglik, ll(0.1, 0.2), tolerance = 1e-8, info = info)
    } else {
      expect_equal(unname(g[1]), exp(free$maximum), tolerance = 1e-4, info = info)
      expect_equal(f$loglik, free$objective, tolerance = 1e-7, info = info)
    }
  }
})

# REML (without its constant) of the trial of met_case with G = L L' + Psi
# (ratios to the residual variance, which is profiled out) and psi_held held
# at `value`, over the loadings and the other log specific variances from a
# common start; balanced, so every genotype has the same block H.
met_reml_held_psi <- function(cs, held, value) {
  d <- cs$data
  ne <- cs$ne
  ng <- cs$ng
  idx <- split(seq_len(nrow(d)), d$geno)
  Zg <- outer(as.integer(d$env[idx[[1]]]), seq_len(ne), "==") * 1
  Y <- vapply(idx, function(i) d$y[i], numeric(length(idx[[1]])))
  np <- nrow(d) - ne
  free <- setdiff(seq_len(ne), held)
  reml <- function(th) {
    psi <- numeric(ne)
    psi[held] <- value
    psi[free] <- exp(th[ne + seq_along(free)])
    H <- Zg %*% (tcrossprod(th[seq_len(ne)]) + diag(psi)) %*% t(Zg) + diag(nrow(Zg))
    Hi <- solve(H)
    XHX <- ng * crossprod(Zg, Hi %*% Zg)
    R <- Y - drop(Zg %*% solve(XHX, crossprod(Zg, Hi %*% rowSums(Y))))
    q <- sum(R * (Hi %*% R))
    -0.5 * (np * log(q / np) + ng * as.numeric(determinant(H)$modulus) +
              as.numeric(determinant(XHX)$modulus) + np)
  }
  th0 <- c(rep(0.8, ne), rep(log(0.5), length(free)))
  o <- optim(th0, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15, maxit = 3000))
  o <- optim(o$par, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15, maxit = 3000))
  list(loglik = -o$value, psi = exp(o$par[ne + seq_along(free)]))
}

test_that("the second start leaves a specific variance the user holds at a boundary where it is", {
  # XFA(1) of six environments x 120 genotypes, 1440 records: a specific
  # variance held at 0.5 with 'B' (the code of a parameter at a boundary)
  # is the model asked, as with 'F'.
  cs <- met_case(1L, ng = 120L, extra = 1L, seed = 3L)
  for (held in c(3L, 5L)) {
    ref <- met_reml_held_psi(cs, held, 0.5)
    for (con in c("B", "F")) {
      info <- sprintf("psi%d held ('%s') at 0.5", held, con)
      comp <- xfa_component(6L, 1L, rep(0.8, 6), rep(0.5, 6))
      comp$con[held] <- con
      f <- quiet_fit(met_fixture(cs, comp, options = list(maxit = 80L, extra = 0L)))
      expect_identical(f$converge, 1L, info = info)
      g <- f$gammas[paste0("xfa", 1:6)]
      expect_identical(unname(g[held]), 0.5, info = info)
      expect_equal(f$loglik, ref$loglik, tolerance = 1e-6, info = info)
      expect_equal(unname(g[-held]), ref$psi, tolerance = 2e-3, info = info)
    }
  }
})

test_that("a singular row of the AI matrix is put down to the constraint 'S' or to the starting values", {
  d <- crossed_case()
  base <- fixture_lmm(d, "y", fixed = "A", covariates = "x", random = c("B", "C"),
                      options = list(maxit = 60L))
  msg <- function(a) tryCatch({
    suppressWarnings(run_aidata(a))
    "no error"
  }, error = conditionMessage)
  e <- msg(set_start(base, "Gparam", "C", "variance", con = "S"))
  expect_match(e, "The variance parameter 'C' is given the constraint 'S', which marks it singular from the start",
               fixed = TRUE)
  expect_match(e, "in the 'con' of Gparam element C give 'F' to hold it at its start, or 'P' or 'U' to estimate it.",
               fixed = TRUE)
  expect_false(grepl("cannot be estimated from these data", e, fixed = TRUE))
  e <- msg(set_start(base, "Rparam", "R", "variance", con = "S"))
  expect_match(e, "The variance parameter 'R' is given the constraint 'S'", fixed = TRUE)
  expect_match(e, "in the 'con' of the variance of Rparam section R give 'F'", fixed = TRUE)
  # A variance started far beyond the data's (1e9 against a residual start of
  # 10): the row is singular at the start, which the fit carries as a ratio
  # to the profiled residual variance and names as one.
  a <- set_start(base, "Gparam", "C", "variance", value = 1e9, con = "U")
  e <- msg(set_start(a, "Rparam", "R", "variance", value = 10))
  expect_match(e, "The row of the variance parameter 'C' in the AI matrix is singular at its starting values (C = 1e+08 as a ratio to the residual variance)",
               fixed = TRUE)
  # A Matern range started far beyond the distances of the points (every
  # pair correlates nearly 1): the steps from there reach a range whose
  # row of the AI matrix is singular.
  sc <- spatial_case(seed = 4L, nx = 12L, ny = 10L, reps = 3L)
  e <- msg(spatial_fixture(sc, 9L, c(phi = 150, nu = 1.5), c("P", "F"), c(9L, 10L),
                           options = list(maxit = 60L, extra = 0L)))
  expect_match(e, "The row of the variance parameter 'phi' in the AI matrix is singular at its values of iteration [0-9]+ \\(phi = [0-9.e+]+\\): it cannot be estimated from these data, or not from these values; start it nearer its estimate\\.")
  # Started within the distances the same model converges.
  f <- quiet_fit(spatial_fixture(sc, 9L, c(phi = 1.5, nu = 1.5), c("P", "F"), c(9L, 10L),
                                 options = list(maxit = 60L, extra = 0L)))
  expect_identical(f$converge, 1L)
})

test_that("a first-order autoregressive correlation held inside its bound is the model fitted", {
  # 500 subjects x 6 times; the correlation held at 0.97, next to the bound
  # 0.98 the structure keeps it in (held beyond it, the start is refused:
  # test-setup-start-values.R), against gls with the correlation fixed.
  skip_if_not_installed("nlme")
  d <- ar1_panel_case()
  m <- nlme::gls(y ~ x, data = d, method = "REML",
                 correlation = nlme::corAR1(0.97, form = ~ 1 | id, fixed = TRUE))
  # The bound itself (0.98 in single precision, where a free fit ends and a
  # refit holds it) is left as it is: the model asked.
  at_bound <- 0.9800000190734863
  mb <- nlme::gls(y ~ x, data = d, method = "REML",
                  correlation = nlme::corAR1(at_bound, form = ~ 1 | id, fixed = TRUE))
  for (cc in list(list("F", 0.97, m), list("B", 0.97, m), list("F", at_bound, mb))) {
    con <- cc[[1]]
    info <- paste(con, cc[[2]])
    a <- ar1_panel_fixture(d, "y", "x", "id", 500L, 6L, options = list(maxit = 60L))
    a$Rparam$R$time$initial[] <- cc[[2]]
    a$Rparam$R$time$con <- con
    f <- quiet_fit(a)
    expect_identical(f$converge, 1L, info = info)
    expect_identical(unname(f$gammas[["phi"]]), cc[[2]], info = info)
    expect_equal(f$sigma2, cc[[3]]$sigma^2, tolerance = 1e-6, info = info)
    expect_equal(f$loglik, gls_loglik(cc[[3]], f), tolerance = 1e-8, info = info)
  }
  a <- ar1_panel_fixture(d, "y", "x", "id", 500L, 6L)
  a$Rparam$R$time$initial[] <- 0.99
  a$Rparam$R$time$con <- "F"
  expect_error(run_aidata(a), "phi is 0.99 .*held by its constraint lies within -0.98 and 0.98")
})

# Fits that the convergence test would accept at a point that is not an
# optimum of the model asked for: a time-series correlation held at the
# bound of its class, equations that change rank after the first pass, a
# variance held at its zero boundary while the likelihood rises into the
# interior, a distance correlation whose matrix is not positive definite;
# and a factor level above its count that fills the equations.

quiet_fit <- function(a) {
  w <- character(0)
  out <- console_lines(f <- withCallingHandlers(run_aidata(a), warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  }))
  attr(f, "warnings") <- w
  f
}

test_that("a fit held at a bound or changing rank ends unconverged with the cause", {
  pois <- counts_groups_glmm()
  y <- pois$model_frame$y
  i0 <- which(y == 0)[1]
  cases <- list(
    # Responses on a scale of 1e-6: binary "proportions" of 1e-6 and
    # counts of 1e-6 take the AR(1) correlation to its bound of 0.98.
    list(name = "binary AR(1), response x 1e-6",
         a = with_data_column(ar1_visits_glmm(2L, 41L), "y", function(v) v * 1e-6),
         warn = "phi \\(structure R!time, .*\\) is held at 0.98, the bound of its class"),
    list(name = "Poisson AR(1), response x 1e-6",
         a = with_data_column(ar1_visits_glmm(3L, 42L), "y", function(v) v * 1e-6),
         warn = "phi \\(structure R!time, .*\\) is held at 0.98, the bound of its class"),
    # A record of count 0 whose factor code 0 codes no level of A: the
    # intercept is estimated from it alone and runs off to minus infinity
    # until its equation turns singular in a late pass.
    list(name = "Poisson, one record of count 0 with code 0 of A",
         a = with_data_column(pois, "A", function(v) replace(as.integer(v), i0, 0L)),
         warn = "changed rank at iteration [0-9]+: an equation of \\(Intercept\\) became singular.*Likely cause: data record [0-9]+: .*A.* has the level -?[01] in data column"),
    list(name = "Poisson, the same record with code -1",
         a = with_data_column(pois, "A", function(v) replace(as.integer(v), i0, -1L)),
         warn = "changed rank at iteration [0-9]+: an equation of \\(Intercept\\) became singular.*Likely cause: data record [0-9]+: .*A.* has the level -?[01] in data column"),
    # The bases converge.
    list(name = "binary AR(1)", a = ar1_visits_glmm(2L, 41L), warn = NA),
    list(name = "Poisson", a = pois, warn = NA))
  for (cs in cases) {
    f <- quiet_fit(cs$a)
    w <- attr(f, "warnings")
    if (is.na(cs$warn)) {
      expect_identical(f$converge, 1L, info = cs$name)
      expect_false(any(grepl("bound of its class|changed rank", w)), info = cs$name)
    } else {
      expect_identical(f$converge, 0L, info = cs$name)
      expect_true(any(grepl(cs$warn, w)), info = paste(cs$name, paste(w, collapse = " | ")))
    }
  }
  # The count 0 alone determines the contrast of the intercept with the
  # levels of A: fitted as fixed effects (glm's Poisson fit, the groups
  # fixed too) its mean goes to 0, the linear predictor to minus infinity.
  A <- as.integer(pois$model_frame$A)
  XA <- outer(A, 1:3, "==") * 1
  XA[i0, ] <- 0
  X <- cbind(1, XA, pois$model_frame$x, outer(as.integer(pois$model_frame$B), 1:150, "==") * 1)
  g <- suppressWarnings(glm.fit(X, y, family = poisson()))
  expect_lt(g$fitted.values[i0], 1e-4)
  expect_gt(min(g$fitted.values[-i0]), 1e-2)
})

test_that("a linear distance correlation that ends not positive definite is not converged", {
  # A linear correlation of distance over a grid of plots is a correlation
  # matrix at some ranges only.  From 2.15 the updates settle at a range
  # where it has negative eigenvalues, and a likelihood far above the one
  # gls finds where it is positive definite: no REML optimum.
  cs <- grid_field()
  f <- quiet_fit(residual_spatial_fixture(cs, 7L, c(range = 2.15), "P", 8L))
  a <- f$gammas[["range"]]
  D <- as.matrix(dist(cs$xy))
  expect_lt(min(eigen(pmax(1 - D / a, 0), symmetric = TRUE, only.values = TRUE)$values), 0)
  expect_identical(f$converge, 0L)
  expect_match(attr(f, "warnings"),
               sprintf("^The correlation matrix of structure R!units \\(spatial finite-range\\) is not positive definite at the estimates \\(range = %s\\).*start the range elsewhere or choose a spherical model",
                       format(signif(a, 6))), all = FALSE)
  # Started where gls is, the fit ends at gls's optimum as before: positive
  # definite, converged.
  g <- quiet_fit(residual_spatial_fixture(cs, 7L, c(range = 2.5), "P", 8L))
  expect_identical(g$converge, 1L)
  expect_gt(min(eigen(pmax(1 - D / g$gammas[["range"]], 0), symmetric = TRUE, only.values = TRUE)$values), 0)
})

test_that("a factor-analytic specific variance held at zero is reopened to a KKT point of REML", {
  # The environment means left out (env at one level): the trial's
  # genotype-by-environment term takes them up.  The update takes the
  # specific variance of an environment to its zero boundary on the way;
  # reopened at the first convergence, the fit settles where the REML
  # gradient vanishes in the interior and points outward at zero.
  cs <- met_case(2L, ng = 250L, seed = 4L)
  a <- met_fixture(cs, fa_component(6L, 2L, cbind(rep(0.8, 6), c(0, rep(0.3, 5))), rep(0.5, 6), 7L))
  a <- with_data_column(a, "env", function(v) factor(rep(levels(v)[1], length(v)), levels = levels(v)))
  f <- quiet_fit(a)
  expect_identical(f$converge, 1L)
  g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
  s2 <- f$sigma2
  L <- matrix(g[1:12], 6) * sqrt(s2)
  psi <- g[13:18] * s2
  d <- cs$data
  idx <- split(seq_len(nrow(d)), d$geno)
  Zg <- outer(as.integer(d$env[idx[[1]]]), 1:6, "==") * 1
  X1 <- matrix(1, nrow(Zg), 1)
  reml <- function(L, psi, s2) {
    V <- Zg %*% (tcrossprod(L) + diag(psi)) %*% t(Zg) + s2 * diag(nrow(Zg))
    Vi <- solve(V)
    XVX <- length(idx) * sum(Vi)
    beta <- sum(vapply(idx, function(i) sum(Vi %*% d$y[i]), 0)) / XVX
    q <- sum(vapply(idx, function(i) { r <- d$y[i] - beta; sum(r * (Vi %*% r)) }, 0))
    -0.5 * (length(idx) * as.numeric(determinant(V)$modulus) + log(XVX) + q)
  }
  l0 <- reml(L, psi, s2)
  expect_lt(abs(l0 - f$loglik), 1e-6 * abs(f$loglik))
  h <- 1e-5
  grad_psi <- vapply(1:6, function(j) { p <- psi; p[j] <- p[j] + h; (reml(L, p, s2) - l0) / h }, 0)
  free <- psi > 1e-4
  expect_true(all(abs(grad_psi[free]) < 0.05), info = paste(signif(grad_psi, 3), collapse = " "))
  expect_true(all(grad_psi[!free] < 0.05), info = paste(signif(grad_psi, 3), collapse = " "))
  grad_L <- vapply(c(1:6, 8:12), function(j) { M <- L; M[j] <- M[j] + h; (reml(M, psi, s2) - l0) / h }, 0)
  expect_true(all(abs(grad_L) < 0.05), info = paste(signif(grad_L, 3), collapse = " "))
})

test_that("exhausted workspace names a factor level above its factor's level count", {
  cs <- met_case(2L, ng = 250L, seed = 4L)
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  cases <- list(
    list(a = met_fixture(cs, fa_component(6L, 2L, L0, rep(0.5, 6), 7L)), top = 1500L),
    list(a = met_fixture(met_case(2L, ng = 250L, seed = 4L, extra = 2L),
                         xfa_component(6L, 2L, L0, rep(0.5, 6), 7L)), top = 2000L))
  for (k in seq_along(cases)) {
    a <- with_data_column(cases[[k]]$a, "EG", function(v) replace(as.integer(v), 1017L, nlevels(v) + 1L))
    e <- tryCatch(quiet_fit(a), error = function(e) conditionMessage(e))
    expect_type(e, "character")
    expect_match(e, "^Insufficient memory; current workspace is approx", info = k)
    expect_match(e, sprintf("Likely cause: data record 1017: model term EG .* has the level %d in data column [0-9]+ \\(EG\\), above its %d levels",
                            cases[[k]]$top + 1L, cases[[k]]$top), info = k)
  }
})

test_that("a generalized fit whose log-likelihood swings between passes settles at the fixed point", {
  # The positive counts raised by 1000 (the zeros kept), far from their
  # model's means: the working variates weigh so much that a swing of the correlation by 1e-5 of its value moves the
  # log-likelihood by several hundredths; centred, the fit reaches the
  # point that a refit from its own estimates reaches.
  a <- with_data_column(ar1_visits_glmm(3L, 42L), "y", function(v) ifelse(v == 0, v, v + 1000))
  f <- quiet_fit(a)
  expect_identical(f$converge, 1L)
  b <- a
  b$Gparam$g$variance$initial[["g"]] <- f$gammas[["g"]]
  b$Rparam$R$time$initial[["phi"]] <- f$gammas[["phi"]]
  r <- quiet_fit(b)
  expect_identical(r$converge, 1L)
  expect_lt(abs(f$loglik - r$loglik), 1e-3)
  expect_equal(f$gammas[["phi"]], r$gammas[["phi"]], tolerance = 1e-5)
  expect_equal(f$gammas[["g"]], r$gammas[["g"]], tolerance = 1e-5)
})

test_that("a factor-analytic term whose records lie at few of its rows names them", {
  cs <- met_case(2L, ng = 250L, seed = 4L)
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  cases <- list(
    list(a = met_fixture(cs, fa_component(6L, 2L, L0, rep(0.5, 6), 7L)), envs = 1L, said = "only one"),
    list(a = met_fixture(met_case(2L, ng = 250L, seed = 4L, extra = 2L),
                         xfa_component(6L, 2L, L0, rep(0.5, 6), 7L)), envs = 2L, said = "2"))
  for (k in seq_along(cases)) {
    # Every record moved to the first environments, its genotype kept.
    n <- cases[[k]]$envs
    a <- with_data_column(cases[[k]]$a, "EG", function(v) {
      e <- as.integer(sub("^E([0-9]+):.*", "\\1", as.character(v)))
      factor(paste0("E", (e - 1L) %% n + 1L, ":", sub(".*:", "", as.character(v))), levels = levels(v))
    })
    e <- tryCatch(quiet_fit(a), error = function(e) conditionMessage(e))
    expect_type(e, "character")
    expect_match(e, "Singularities in the average information matrix", info = k)
    expect_match(e, sprintf("Likely cause: the records of the structured term EG lie at %s of the 6 rows of its structure EG!", cases[[k]]$said), info = k)
  }
})

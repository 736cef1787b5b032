# Generalized mixed models whose residual section is structured: the GLM
# step's iterative weights w enter the residual as R = s W^-1/2 C W^-1/2,
# compared with a REML-PQL loop on dense matrices (helper-pql.R).

# Successes out of 5 in 40 groups x 6 times (group slowest), with a random
# group intercept and a serially correlated latent term.
ar1_binomial_case <- function(ng = 40L, nt = 6L, seed = 21L) {
  set.seed(seed)
  g <- rep(seq_len(ng), each = nt)
  e <- as.vector(replicate(ng, arima.sim(list(ar = 0.8), nt, sd = 0.8)))
  x <- round(runif(ng * nt, -1, 1), 3)
  eta <- -0.3 + 0.8 * x + rnorm(ng, sd = 0.7)[g] + e
  n <- rep(5, ng * nt)
  list(ng = ng, nt = nt, n = n,
       data = data.frame(y = rbinom(ng * nt, 5, plogis(eta)) / 5, x = x, n = n,
                         g = factor(paste0("G", g), levels = paste0("G", seq_len(ng)))))
}

ar1_binomial_fixture <- function(cs, phi = 0.3) {
  a <- fixture_glm(cs$data, "y", 2, 2, covariates = "x", random = "g", total = "n",
                   options = list(maxit = 60L, extra = 4L))
  ar1 <- fixture_struc(cs$nt, 1L, 1L)
  ar1["code"] <- 1L
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L,
                    size = nrow(cs$data)),
    g = identity_component(cs$ng),
    time = list(struc = ar1, initial = c(phi = phi), con = "U", tgamma = 3L, model = "cor")))
  a
}

# Counts at 150 scattered points with a spatially correlated latent term.
spatial_poisson_case <- function(np = 150L, seed = 5L) {
  set.seed(seed)
  xy <- cbind(x = round(runif(np, 0, 10), 2), y = round(runif(np, 0, 8), 2))
  D <- as.matrix(dist(xy))
  e <- drop(t(chol(exp(-D / 2.5) + 1e-9 * diag(np))) %*% rnorm(np))
  x <- round(runif(np, 0, 2), 3)
  list(np = np, xy = xy, D = D,
       data = data.frame(y = rpois(np, exp(0.5 + 0.4 * x + e)), x = x))
}

spatial_poisson_fixture <- function(cs, rho = 0.5, scale = FALSE) {
  a <- fixture_glm(cs$data, "y", 3, 5, covariates = "x",
                   options = list(maxit = 60L, extra = 4L))
  s <- fixture_struc(cs$np, 1L, 6L)
  s[6] <- 3L  # exponential in Euclidean distance, rho^d
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = if (scale) "P" else "F",
                    tgamma = 1L, size = cs$np),
    units = list(struc = s, initial = c(rho = rho), con = "U", tgamma = 5L, model = "sp",
                 coords = t(cs$xy), facnam = "units")))
  a
}

test_that("a binomial GLMM with an AR(1) residual within groups agrees with dense REML-PQL", {
  cs <- ar1_binomial_case()
  d <- cs$data
  X <- cbind(1, d$x)
  Z <- outer(as.integer(d$g), seq_len(cs$ng), "==") * 1
  ar1 <- function(phi) kronecker(diag(cs$ng), phi^abs(outer(seq_len(cs$nt), seq_len(cs$nt), "-")))
  r <- pql_structured(d$y, d$n, X, Z, binomial(), ar1, 0.3, tanh, atanh)
  f <- suppressWarnings(fit_glm(ar1_binomial_fixture(cs)))
  expect_identical(f$converge, 1L)
  g <- f$gammas
  expect_equal(unname(c(g["g"], g[f$gammas.type == 3L])), unname(r$est[c("v", "rho")]),
               tolerance = 1e-4)
  eta <- drop(cbind(X, Z) %*% f$coefficients[-1][c(1, 2, 2 + seq_len(cs$ng))])
  expect_equal(eta, r$eta, tolerance = 1e-6)
})

test_that("a Poisson log model with a spatial exponential residual agrees with dense REML-PQL", {
  cs <- spatial_poisson_case()
  d <- cs$data
  X <- cbind(1, d$x)
  expcor <- function(rho) rho^cs$D
  for (scale in c(FALSE, TRUE)) {
    r <- pql_structured(d$y, rep(1, cs$np), X, NULL, poisson(), expcor, 0.5, plogis, qlogis,
                        scale = scale)
    f <- suppressWarnings(fit_glm(spatial_poisson_fixture(cs, scale = scale)))
    expect_identical(f$converge, 1L, info = paste("free scale", scale))
    est <- f$gammas[f$gammas.type == 5L]
    if (scale) est <- c(est, f$sigma2)
    expect_equal(unname(est), unname(r$est), tolerance = 1e-4, info = paste("free scale", scale))
    eta <- drop(X %*% f$coefficients[-1])
    expect_equal(eta, r$eta, tolerance = 1e-6, info = paste("free scale", scale))
  }
})

test_that("a binary response with an AR(1) residual across ages of Orthodont agrees with dense REML-PQL", {
  # Subjects x ages with the AR(1) across the ages and no random term.
  Os <- orthodont_data("subject")
  set.seed(1)
  Os$yb <- rbinom(nrow(Os), 1, plogis((Os$distance - 24) / 3))
  X <- cbind(1, Os$age)
  ar1 <- function(phi) kronecker(diag(27), phi^abs(outer(1:4, 1:4, "-")))
  r <- pql_structured(Os$yb, rep(1, nrow(Os)), X, NULL, binomial(), ar1, 0.3, tanh, atanh)
  a <- fixture_glm(Os, "yb", 2, 2, covariates = "age", options = list(maxit = 60L, extra = 4L))
  a$Rparam <- orthodont_fixture(Os, list(Subject = identity_component(27L),
                                         age = orthodont_correlation(1L, 1L, c(phi = 0.3))),
                                rcon = "F")$Rparam
  f <- suppressWarnings(fit_glm(a))
  expect_identical(f$converge, 1L)
  expect_equal(unname(f$gammas[f$gammas.type == 3L]), unname(r$est["rho"]), tolerance = 1e-4)
  expect_equal(drop(X %*% f$coefficients[-1]), r$eta, tolerance = 1e-6)
})

test_that("a binary trait with a normal trait and a units x traits residual agrees with dense REML-PQL", {
  # The first trait's weight w enters its row of each unit's residual,
  # W^-1/2 R0 W^-1/2 with W = diag(w, 1): the traits of a unit have weights
  # of their own.
  cs <- bivariate_case(nsire = 15L, per = 6L)
  cs$y[, 1] <- as.numeric(cs$y[, 1] > 10)
  r <- pql_bivariate(cs$y, cs$sire, cs$nsire)
  a <- bivariate_fixture(cs, options = list(maxit = 60L, extra = 4L))
  fam <- attr(a$model_frame, "family")
  fam[[1]]$id <- 2L
  fam[[1]]$link <- 2L
  attr(a$model_frame, "family") <- fam
  f <- suppressWarnings(fit_glm(a))
  expect_identical(f$converge, 1L)
  g <- unname(f$gammas)
  expect_equal(g[3:5], r$G0, tolerance = 1e-4)
  expect_equal(g[7:9], r$R0, tolerance = 1e-4)
  b <- f$coefficients[-1]
  eta <- as.vector(rbind(b[1] + b[2 + cs$sire], b[2] + b[2 + cs$nsire + cs$sire]))
  expect_equal(eta, r$eta, tolerance = 1e-6)
})

test_that("AR(1) residual starts near the bound reach the PQL optimum or end naming the start", {
  base <- list(poisson = ar1_visits_glmm(3L, 42L), binary = ar1_visits_glmm(2L, 41L))
  quiet <- function(a) suppressMessages(suppressWarnings(run_aidata(a)))
  ref <- lapply(base, quiet)
  expect_identical(ref$poisson$converge, 1L)
  expect_identical(ref$binary$converge, 1L)
  cases <- list(
    # From near the bound (or beyond, moved inside) the Poisson passes
    # come back to the optimum.
    list("poisson", 0.97, NA), list("poisson", 0.98, NA), list("poisson", 0.99, NA),
    list("poisson", 1, NA), list("poisson", -0.99, NA), list("binary", -0.99, NA),
    # From 0.9 the early passes take the subject variance to its boundary;
    # reopened at the first convergence it reaches the optimum.
    list("binary", 0.9, NA),
    # The binary passes run away: the fit ends, naming the start.
    list("binary", 0.97, "phi \\(R!time, 0.97 at the first iteration\\)"),
    list("binary", 0.98, "phi \\(R!time, 0.98 at the first iteration\\)"),
    list("binary", 0.995, "phi \\(R!time, 0.97[0-9]* at the first iteration\\)"))
  for (cs in cases) {
    a <- base[[cs[[1]]]]
    a$Rparam$R$time$initial[["phi"]] <- cs[[2]]
    info <- paste(cs[[1]], cs[[2]])
    if (is.na(cs[[3]])) {
      f <- quiet(a)
      r <- ref[[cs[[1]]]]
      expect_identical(f$converge, 1L, info = info)
      expect_lt(abs(f$loglik - r$loglik), 1e-3)
      expect_equal(f$gammas[["phi"]], r$gammas[["phi"]], tolerance = 1e-3, info = info)
      expect_equal(f$gammas[["g"]], r$gammas[["g"]], tolerance = 1e-3, info = info)
    } else {
      expect_error(suppressMessages(run_aidata(a)),
                   paste0("The PQL passes of the generalized model ran away: the REML log-likelihood ",
                          ".*Likely cause: the start of the residual first-order autoregressive ",
                          "correlation ", cs[[3]]), info = info)
      # With fail "soft" the fit ends unconverged with the same text.
      a$aiOptions$fail <- "soft"
      w <- character(0)
      f <- withCallingHandlers(suppressMessages(run_aidata(a)), warning = function(cond) {
        w <<- c(w, conditionMessage(cond)); invokeRestart("muffleWarning") })
      expect_identical(f$converge, 0L, info = info)
      expect_true(any(grepl("ran away", w)), info = info)
    }
  }
})

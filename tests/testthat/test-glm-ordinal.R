# Ordinal responses (cumulative multinomial, one design row per threshold):
# the linear predictors of every record and threshold, and minus the
# deviance, equal ordinal::clm on the same data.  The library's model is
# P(y <= k) = F(theta_k + x'b), clm's F(theta_k - x'beta).  Probit means come
# from the library's normal integral, accurate to about 1e-7.

ordinal_data <- function(seed, n = 60L, K = 2L) {
  set.seed(seed)
  d <- data.frame(A = factor(rep(1:3, length.out = n)), x = round(runif(n), 3))
  lp <- 0.8 * d$x + c(0, 0.5, -0.4)[as.integer(d$A)]
  th <- seq(-0.6, 0.9, length.out = K)
  u <- runif(n)
  d$y <- 1 + rowSums(outer(u, rep(1, K)) > plogis(outer(-lp, th, "+")))
  d
}

# Linear predictors, records by thresholds, of a fit of y ~ Trait + A + x.
ordinal_eta <- function(f, d, K) {
  b <- f$coefficients
  lp <- drop(cbind(model.matrix(~ A - 1, d), d$x) %*% b[(2 + K):(5 + K)])
  outer(lp, b[2:(1 + K)], "+")
}

clm_eta <- function(m, d) {
  outer(-drop(model.matrix(~ A + x, d)[, -1] %*% m$beta), m$alpha, "+")
}

test_that("ordinal fits equal ordinal::clm for the logit, probit and cloglog links", {
  skip_if_not_installed("ordinal")
  cases <- list(list(K = 2L, link = 2L, clm = "logit", seed = 4L),
                list(K = 2L, link = 3L, clm = "probit", seed = 4L),
                list(K = 3L, link = 2L, clm = "logit", seed = 9L),
                list(K = 4L, link = 3L, clm = "probit", seed = 11L),
                list(K = 3L, link = 4L, clm = "cloglog", seed = 3L))
  for (cs in cases) {
    d <- ordinal_data(cs$seed, K = cs$K)
    a <- fixture_ordinal(d, "y", cs$K, cs$link, fixed = "A", covariates = "x",
                         options = list(glmminloop = 10L))
    f <- suppressWarnings(fit_glm(a))
    m <- ordinal::clm(factor(y, ordered = TRUE) ~ A + x, data = d, link = cs$clm,
                      control = ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14))
    tol <- if (cs$link == 3L) 1e-6 else 1e-8
    label <- paste(cs$clm, cs$K, "thresholds")
    expect_equal(ordinal_eta(f, d, cs$K), clm_eta(m, d), tolerance = tol, label = label,
                 ignore_attr = TRUE)
    expect_equal(f$deviance, as.numeric(2 * logLik(m)), tolerance = tol, label = label)
    expect_identical(f$nedf, nrow(d) * cs$K - (cs$K + 3L), label = label)
  }
})

test_that("a totals column weights the records as clm's frequency weights", {
  skip_if_not_installed("ordinal")
  d <- ordinal_data(3L, K = 3L)
  d$w <- rep(c(1, 3, 2, 4), length.out = nrow(d))
  f <- suppressWarnings(fit_glm(fixture_ordinal(d, "y", 3L, 2L, fixed = "A", covariates = "x",
                                                total = "w", options = list(glmminloop = 10L))))
  m <- ordinal::clm(factor(y, ordered = TRUE) ~ A + x, data = d, weights = w,
                    control = ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14))
  expect_equal(ordinal_eta(f, d, 3L), clm_eta(m, d), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(f$deviance, as.numeric(2 * logLik(m)), tolerance = 1e-8)
})

test_that("the analysis-of-deviance refits of an ordinal model equal clm deviances", {
  skip_if_not_installed("ordinal")
  d <- ordinal_data(3L, K = 3L)
  f <- suppressWarnings(fit_glm(fixture_ordinal(d, "y", 3L, 2L, fixed = "A", covariates = "x",
                                                options = list(glmminloop = 10L, aodev = 1L))))
  dev <- function(rhs) {
    m <- ordinal::clm(as.formula(paste("factor(y, ordered = TRUE) ~", rhs)), data = d,
                      control = ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14))
    -2 * as.numeric(logLik(m))
  }
  # Thresholds only, then A, then x: the deviances of the dense terms in turn.
  expect_equal(-f$aodev[9:11], c(dev("1"), dev("A"), dev("A + x")), tolerance = 1e-8)
})

test_that("a record with a missing category is left out, as clm leaves it out", {
  skip_if_not_installed("ordinal")
  d <- ordinal_data(5L, K = 3L)
  d$y[c(4, 21)] <- NA
  f <- suppressWarnings(fit_glm(fixture_ordinal(d, "y", 3L, 2L, fixed = "A", covariates = "x",
                                                options = list(glmminloop = 10L))))
  m <- ordinal::clm(factor(y, ordered = TRUE) ~ A + x, data = d,
                    control = ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14))
  keep <- !is.na(d$y)
  expect_equal(ordinal_eta(f, d, 3L)[keep, ], clm_eta(m, d[keep, ]), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(f$deviance, as.numeric(2 * logLik(m)), tolerance = 1e-8)
  # The residual df and the log-likelihood count only the records used: as
  # the fit of the data without them.
  expect_identical(f$nedf, sum(keep) * 3L - (3L + 3L))
  g <- suppressWarnings(fit_glm(fixture_ordinal(d[keep, ], "y", 3L, 2L, fixed = "A",
                                                covariates = "x",
                                                options = list(glmminloop = 10L))))
  expect_identical(f$nedf, g$nedf)
  expect_equal(f$loglik, g$loglik, tolerance = 1e-10)
})

test_that("an ordinal level outside its categories ends the fit with the record named", {
  d <- ordinal_data(4L, K = 2L)
  for (cs in list(list(v = 4, text = "proportion ,4.000000/3.000000 in record 5"),
                  list(v = 0, text = "proportion ,0.000000/3.000000 in record 5"),
                  list(v = 1.5, text = "proportion ,1.500000/3.000000 in record 5"))) {
    d$y[5] <- cs$v
    r <- glm_error(fixture_ordinal(d, "y", 2L, 2L, fixed = "A", covariates = "x"))
    expect_identical(r$error, sprintf("Errors in GLM.\ndata record 5 has the ordinal response %g, which is no category (1 to 3)", cs$v),
                     label = cs$text)
    expect_true(grepl(paste0("Invalid Binomial/mltinomial ", cs$text), r$console, fixed = TRUE),
                label = cs$text)
  }
})

# Twelve groups of ten records with a random intercept of variance 0.64.
ordinal_random_data <- function(seed, K) {
  set.seed(seed)
  d <- data.frame(A = factor(rep(1:3, 40)), B = factor(rep(1:12, each = 10)),
                  x = round(runif(120), 3))
  lp <- 0.8 * d$x + c(0, 0.5, -0.4)[as.integer(d$A)] + rnorm(12, 0, 0.8)[as.integer(d$B)]
  th <- seq(-0.6, 0.9, length.out = K)
  u <- runif(nrow(d))
  d$y <- 1 + rowSums(outer(u, rep(1, K)) > plogis(outer(-lp, th, "+")))
  d
}

test_that("a random intercept of an ordinal model agrees with the REML-PQL loop to 1e-4", {
  # The weights couple the threshold rows of a record: the variance of the
  # random intercept needs the record's tridiagonal weight matrix in its
  # working variates, as the oracle has it.
  for (cs in list(list(K = 2L, link = 2L, name = "logit"),
                  list(K = 3L, link = 3L, name = "probit"))) {
    d <- ordinal_random_data(7L, cs$K)
    Z <- model.matrix(~ B - 1, d)
    r <- pql_ordinal(d$y, cs$K, model.matrix(~ A + x, d)[, -1], Z, cs$name)
    f <- suppressWarnings(fit_glm(fixture_ordinal(d, "y", cs$K, cs$link, fixed = "A",
                                                  covariates = "x", random = "B",
                                                  options = list(maxit = 50L))))
    expect_identical(f$converge, 1L, label = cs$name)
    expect_equal(unname(f$gammas["B"]), r$v, tolerance = 1e-4, label = cs$name)
    b <- f$coefficients
    eta <- ordinal_eta(f, d, cs$K) + drop(Z %*% b[(6 + cs$K):(17 + cs$K)])
    expect_equal(eta, r$eta, tolerance = 1e-4, label = cs$name, ignore_attr = TRUE)
    # clmm integrates the random intercept by the Laplace approximation: a
    # different estimate, close to the penalized one.
    if (!requireNamespace("ordinal", quietly = TRUE)) next
    m <- ordinal::clmm(factor(y, ordered = TRUE) ~ A + x + (1 | B), data = d, link = cs$name)
    expect_equal(unname(f$gammas["B"]), as.numeric(ordinal::VarCorr(m)$B), tolerance = 0.2,
                 label = cs$name)
  }
  # Without ordinal the comparisons with clmm were left out.
  skip_if_not_installed("ordinal")
})

test_that("ordinal models the library does not fit are refused by name", {
  d <- ordinal_data(4L, K = 2L)
  a <- fixture_ordinal(d, "y", 2L, 2L, fixed = "A", covariates = "x")
  attr(a$model_frame, "traits")$mvar.method <- ""
  r <- glm_error(a)
  expect_match(r$error, "A cumulative multinomial response needs one design row per threshold",
               fixed = TRUE)
  d$y <- ifelse(d$y > 1, 2, 1)
  r <- glm_error(fixture_ordinal(d, "y", 1L, 2L, fixed = "A", covariates = "x"))
  expect_match(r$error, "A cumulative multinomial response needs at least two thresholds",
               fixed = TRUE)
})

test_that("a residual fixed at another value than 1 leaves an ordinal fit as it is", {
  skip_if_not_installed("ordinal")
  # The scale multiplies the tridiagonal weights of every record alike, so
  # the solutions and the deviance stay those of clm (as for a binomial).
  d <- ordinal_data(4L, K = 2L)
  a <- fixture_ordinal(d, "y", 2L, 2L, fixed = "A", covariates = "x",
                       options = list(glmminloop = 10L))
  a$Rparam$R$variance$initial <- c(R = 2)
  f <- suppressWarnings(fit_glm(a))
  m <- ordinal::clm(factor(y, ordered = TRUE) ~ A + x, data = d,
                    control = ordinal::clm.control(gradTol = 1e-12, relTol = 1e-14))
  expect_equal(ordinal_eta(f, d, 2L), clm_eta(m, d), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(f$deviance, as.numeric(2 * logLik(m)), tolerance = 1e-8)
})

test_that("an ordinal model with several residual sections is refused by name", {
  d <- ordinal_data(4L, K = 2L)
  a <- fixture_ordinal(d, "y", 2L, 2L, fixed = "A", covariates = "x")
  a$Rparam <- list(R1 = idv_section(60L, "R1", "F"), R2 = idv_section(60L, "R2", "F"))
  r <- glm_error(a)
  expect_identical(r$error, paste0("Cumulative multinomial (ordinal) models with several residual ",
                                   "sections or a structured residual are not fitted by this ",
                                   "version."))
})

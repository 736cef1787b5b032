# Generalized models without random terms: the coefficients (through the
# linear predictor, which does not depend on the aliasing of the intercept)
# and minus the deviance equal glm() on the same data.  Ten passes of the GLM
# inner loop per iteration take the working variates to their fixed point
# well within the tolerance; glm() is run to machine precision.  The probit
# mean comes from the library's normal integral, accurate to about 1e-7, so
# probit fits agree to that accuracy.

glm_data <- function(seed = 7L, n = 60L) {
  set.seed(seed)
  d <- data.frame(A = factor(rep(1:3, length.out = n)), x = round(runif(n), 3))
  d$n <- sample(3:9, n, replace = TRUE)
  d$lp <- -0.3 + 0.4 * as.numeric(d$A) + 0.8 * d$x
  d
}

# Linear predictor of the fit at the data: intercept, the levels of A, x.
fit_eta <- function(f, d) {
  b <- f$coefficients
  X <- cbind(1, model.matrix(~ A - 1, d), d$x)
  unname(drop(X %*% b[2:6]))
}

glm_cases <- list(
  list(name = "binomial logit, proportions with totals", id = 2, link = 2,
       fam = binomial("logit"), y = function(d) rbinom(nrow(d), d$n, plogis(d$lp)) / d$n,
       total = "n"),
  list(name = "binomial probit, proportions with totals", id = 2, link = 3,
       fam = binomial("probit"), y = function(d) rbinom(nrow(d), d$n, pnorm(d$lp / 2)) / d$n,
       total = "n"),
  list(name = "binomial cloglog, proportions with totals", id = 2, link = 4,
       fam = binomial("cloglog"), y = function(d) rbinom(nrow(d), d$n, 1 - exp(-exp(d$lp / 2))) / d$n,
       total = "n"),
  list(name = "binomial logit, 0/1 data and an empty total", id = 2, link = 2,
       fam = binomial("logit"), y = function(d) rbinom(nrow(d), 1, plogis(d$lp)), total = ""),
  list(name = "binomial probit, 0/1 data", id = 2, link = 3,
       fam = binomial("probit"), y = function(d) rbinom(nrow(d), 1, pnorm(d$lp)), total = NULL),
  list(name = "Poisson log", id = 3, link = 5, fam = poisson("log"),
       y = function(d) rpois(nrow(d), exp(d$lp + 1))),
  list(name = "Poisson square root", id = 3, link = 6, fam = poisson("sqrt"),
       y = function(d) rpois(nrow(d), (d$lp + 2)^2)),
  list(name = "Poisson identity", id = 3, link = 1, fam = poisson("identity"),
       y = function(d) rpois(nrow(d), 5 + 2 * d$lp)),
  list(name = "Gamma inverse", id = 4, link = 7, fam = Gamma("inverse"),
       y = function(d) rgamma(nrow(d), shape = 3, rate = 3 * (1 + 0.5 * d$lp))),
  list(name = "Gamma log", id = 4, link = 5, fam = Gamma("log"),
       y = function(d) rgamma(nrow(d), shape = 3, rate = 3 / exp(d$lp))),
  list(name = "Gamma identity", id = 4, link = 1, fam = Gamma("identity"),
       y = function(d) rgamma(nrow(d), shape = 3, rate = 3 / (2 + d$lp))),
  # Censored normal without a censoring column: no record is censored.
  list(name = "censored normal, nothing censored", id = 1, link = 8, fam = gaussian(),
       y = function(d) 2 + d$lp + rnorm(nrow(d), 0, 0.3)),
  list(name = "gaussian log", id = 1, link = 5, fam = gaussian("log"),
       y = function(d) exp(d$lp + 1) + rnorm(nrow(d), 0, 0.3))
)

# The negative binomial family and its random numbers come from MASS.
nb_glm_cases <- function() list(
  list(name = "negative binomial log", id = 5, link = 5, phi = 2.5,
       fam = MASS::negative.binomial(2.5, link = "log"),
       y = function(d) MASS::rnegbin(nrow(d), exp(d$lp + 1), 2.5)),
  list(name = "negative binomial identity", id = 5, link = 1, phi = 2.5,
       fam = MASS::negative.binomial(2.5, link = "identity"),
       y = function(d) MASS::rnegbin(nrow(d), 5 + 2 * d$lp, 2.5))
)

test_that("fixed-effects GLMs equal glm() to 1e-8", {
  has_mass <- requireNamespace("MASS", quietly = TRUE)
  for (cs in c(glm_cases, if (has_mass) nb_glm_cases())) {
    d <- glm_data()
    d$y <- cs$y(d)
    phi <- if (is.null(cs$phi)) 1 else cs$phi
    a <- fixture_glm(d, "y", cs$id, cs$link, fixed = "A", covariates = "x", total = cs$total,
                     phi = phi, options = list(maxit = 30L, glmminloop = 10L))
    f <- suppressWarnings(fit_glm(a))
    w <- if (!is.null(cs$total) && nzchar(cs$total)) d[[cs$total]] else rep(1, nrow(d))
    g <- suppressWarnings(glm(y ~ A + x, family = cs$fam, data = d, weights = w,
                              control = glm.control(epsilon = 1e-30, maxit = 60)))
    tol <- if (cs$link == 3) 1e-6 else 1e-8
    expect_equal(fit_eta(f, d), unname(predict(g)), tolerance = tol, label = cs$name)
    expect_equal(f$deviance, -deviance(g), tolerance = tol, label = cs$name)
  }
  # Without MASS the negative binomial cases were left out.
  skip_if_not_installed("MASS")
})

test_that("the family description and the deviance report reach the console", {
  d <- glm_data()
  d$y <- rpois(nrow(d), exp(d$lp))
  f <- suppressWarnings(fit_glm(fixture_glm(d, "y", 3, 2, fixed = "A", covariates = "x")))
  out <- attr(f, "console")
  # Link 2 is no Poisson link: the family's default (log) is fitted.
  expect_true("Poisson; Log   Mu=exp(XB) V=Mu; " %in% out)
  expect_true(any(grepl("^Deviance from GLM fit: *[0-9.]+$", out)))
  expect_true(any(grepl("^\\(assuming 56 degrees of freedom\\)$", out)))
  g <- glm(y ~ A + x, poisson, d)
  expect_equal(fit_eta(f, d), unname(predict(g)), tolerance = 1e-8)
})

# Generalized models with a random intercept against a REML-PQL loop written
# in R (helper-pql.R), and close to MASS::glmmPQL.

random_glm_data <- function(seed) {
  set.seed(seed)
  d <- data.frame(A = factor(rep(1:3, 40)), B = factor(rep(1:12, each = 10)),
                  x = round(runif(120), 3))
  u <- rnorm(12, 0, 0.7)
  d$lp <- -0.2 + 0.3 * as.numeric(d$A) + 0.5 * d$x + u[as.integer(d$B)]
  d$n <- sample(2:6, 120, TRUE)
  d
}

random_cases <- list(
  list(name = "binomial logit with totals", id = 2, link = 2, fam = binomial(), total = "n",
       y = function(d) rbinom(nrow(d), d$n, plogis(d$lp)) / d$n),
  list(name = "binomial probit, 0/1 data", id = 2, link = 3, fam = binomial("probit"), total = NULL,
       y = function(d) rbinom(nrow(d), 1, pnorm(d$lp))),
  list(name = "Poisson log", id = 3, link = 5, fam = poisson(), total = NULL,
       y = function(d) rpois(nrow(d), exp(d$lp + 0.5)))
)

test_that("a random intercept agrees with the REML-PQL loop to 1e-4", {
  for (cs in random_cases) {
    d <- random_glm_data(11)
    d$y <- cs$y(d)
    w <- if (is.null(cs$total)) rep(1, nrow(d)) else d[[cs$total]]
    X <- model.matrix(~ A + x, d)
    Z <- model.matrix(~ B - 1, d)
    r <- pql_intercept(d$y, w, X, Z, cs$fam)
    a <- fixture_glm(d, "y", cs$id, cs$link, fixed = "A", covariates = "x", random = "B",
                     total = cs$total, options = list(maxit = 50L))
    f <- suppressWarnings(fit_glm(a))
    expect_identical(f$converge, 1L, label = cs$name)
    expect_equal(unname(f$gammas["B"]), r$v, tolerance = 1e-4, label = cs$name)
    b <- f$coefficients
    eta <- drop(cbind(1, model.matrix(~ A - 1, d), d$x, Z) %*% b[-1])
    tol <- if (cs$link == 3) 1e-3 else 1e-4
    expect_equal(unname(eta), r$eta, tolerance = tol, label = cs$name)
    # glmmPQL estimates a dispersion besides: close, not equal (its fitted
    # values are linear predictors).
    if (!requireNamespace("MASS", quietly = TRUE)) next
    g <- suppressWarnings(MASS::glmmPQL(y ~ A + x, random = ~ 1 | B, family = cs$fam, data = d,
                                        weights = w, verbose = FALSE))
    expect_equal(unname(eta), as.numeric(fitted(g)), tolerance = 0.1, label = cs$name)
  }
  # Without MASS the comparisons with glmmPQL were left out.
  skip_if_not_installed("MASS")
})

test_that("a generalized fit with more than 32768 random levels does not depend on the records' order", {
  # The working responses change every pass; with the records sorted by the
  # large term the passes read the design in sequence, in another order they
  # read it through a copy in the order they visit the records, which must
  # follow every change.
  set.seed(7)
  n <- 40000L
  np <- 34000L
  d <- data.frame(a = factor(sample(6, n, TRUE)),
                  plot = factor(sample(c(seq_len(np), sample(np, n - np, TRUE)))), x = runif(n))
  d$y <- rpois(n, exp(0.2 + 0.4 * d$x + 0.3 * rnorm(6)[d$a] + 0.5 * rnorm(np)[d$plot]))
  d <- d[order(d$plot), ]
  fit <- function(d) {
    suppressWarnings(fit_glm(fixture_glm(d, "y", 3, 5, covariates = "x", random = c("a", "plot"),
                                         options = list(workspace = 2e7, maxit = 40L))))
  }
  f1 <- fit(d)
  p <- sample(n)
  f2 <- fit(d[p, ])
  expect_identical(f1$converge, 1L)
  expect_equal(f2$gammas, f1$gammas, tolerance = 1e-8)
  expect_equal(f2$coefficients, f1$coefficients, tolerance = 1e-8)
  expect_equal(c(f2$residuals), c(f1$residuals)[p], tolerance = 1e-8)
  # The closing hat pass reads the rows through the same copy.
  expect_equal(c(f2$hat), c(f1$hat)[p], tolerance = 1e-8)
  expect_true(all(is.finite(f1$hat)))
})

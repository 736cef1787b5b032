# Responses a family cannot take end the fit with "Errors in GLM." after the
# message naming the value and its record; the family's dispersion divides
# the iterative weights.

small_glm_data <- function(y, n = NULL) {
  d <- data.frame(A = factor(rep(1:2, length.out = length(y))), y = y)
  if (!is.null(n)) d$n <- n
  d
}

test_that("invalid responses end the fit with the record named", {
  cases <- list(
    list(id = 3, link = 5, y = c(2, 0, 3, 1, 4, 2, -1, 5), total = NULL,
         text = "Invalid Poisson count -1.000000 in record 7",
         reason = "data record 7 has the Poisson count -1, below 0"),
    list(id = 4, link = 7, y = c(2, 0.5, 3, 1, -4, 2, 1, 5), total = NULL,
         text = "Invalid Gamma data -4.000000 in record 5",
         reason = "data record 5 has the Gamma response -4, below 0"),
    list(id = 5, link = 5, y = c(2, 0, 3, -2, 4, 2, 1, 5), total = NULL,
         text = "Invalid Negative Binomial count -2.000000in record 4",
         reason = "data record 4 has the negative binomial count -2, below 0"),
    # Counts against their totals: 12 successes of 5 in record 3.
    list(id = 2, link = 2, y = c(2, 3, 12, 1, 4, 2, 1, 5), n = rep(5, 8), total = "n",
         text = "Invalid Binomial/mltinomial proportion ,12.000000/5.000000 in record 3",
         reason = "data record 3 has the binomial count 12, outside 0 to its total 5"),
    # A value above 1 without totals: taken as a count of 1 trial, too many.
    list(id = 2, link = 2, y = c(0, 1, 1.2, 0, 1, 0, 1, 1), total = NULL,
         text = "Invalid Binomial/mltinomial proportion ,1.200000/1.000000 in record 3",
         reason = "data record 3 has the binomial count 1.2, outside 0 to its total 1"),
    # Two of them: the count and the first in the error itself.
    list(id = 3, link = 5, y = c(2, -3, 3, 1, 4, 2, -1, 5), total = NULL,
         text = "Invalid Poisson count -3.000000 in record 2",
         reason = "2 responses of y are invalid for the family; the first: data record 2 has the Poisson count -3, below 0")
  )
  for (cs in cases) {
    d <- small_glm_data(cs$y, cs$n)
    r <- glm_error(fixture_glm(d, "y", cs$id, cs$link, fixed = "A", total = cs$total))
    expect_identical(substr(r$error, 1, 15), "Errors in GLM.\n", label = cs$text)
    expect_true(startsWith(substring(r$error, 16), cs$reason), label = r$error)
    expect_true(grepl(cs$text, r$console, fixed = TRUE), label = cs$text)
  }
})

test_that("counts that fit their totals are fitted as proportions of them", {
  # The mean response is above 1, so the start-up takes the column as counts.
  d <- small_glm_data(c(2, 3, 5, 1, 4, 2, 0, 5), n = rep(5, 8))
  d$x <- seq_len(8) / 8
  a <- fixture_glm(d, "y", 2, 2, fixed = "A", total = "n", options = list(glmminloop = 10L))
  f <- suppressWarnings(fit_glm(a))
  g <- glm(cbind(y, n - y) ~ A, binomial, d)
  eta <- f$coefficients[2] + f$coefficients[2 + as.integer(d$A)]
  expect_equal(unname(eta), unname(predict(g)), tolerance = 1e-8)
})

test_that("the family's dispersion divides the weights; a non-positive one is refused", {
  set.seed(2)
  d <- data.frame(A = factor(rep(1:3, 10)), y = rpois(30, 4))
  f1 <- suppressWarnings(fit_glm(fixture_glm(d, "y", 3, 5, fixed = "A")))
  f2 <- suppressWarnings(fit_glm(fixture_glm(d, "y", 3, 5, fixed = "A", dispersion = 2)))
  expect_true(any(grepl("Using Overdispersion factor of 2.000000", attr(f2, "console"))))
  expect_equal(f2$coefficients, f1$coefficients, tolerance = 1e-10)
  est <- f1$vcoeff > 0
  expect_equal(unname(f2$vcoeff[est] / f1$vcoeff[est]), rep(2, sum(est)), tolerance = 1e-10)
  r <- glm_error(fixture_glm(d, "y", 3, 5, fixed = "A", dispersion = 0))
  expect_identical(r$error, "The dispersion of a generalized model must be a positive number.")
})

test_that("records with a missing response are left out, as glm() leaves them out", {
  set.seed(3)
  d <- data.frame(A = factor(rep(1:3, 20)), x = round(runif(60), 3))
  d$y <- rpois(60, exp(0.5 + 0.3 * as.numeric(d$A) + d$x))
  d$y[c(3, 17)] <- NA
  f <- suppressWarnings(fit_glm(fixture_glm(d, "y", 3, 5, fixed = "A", covariates = "x",
                                            options = list(glmminloop = 10L))))
  g <- glm(y ~ A + x, poisson, d, control = glm.control(epsilon = 1e-30, maxit = 60))
  eta <- drop(cbind(1, model.matrix(~ A - 1, d), d$x) %*% f$coefficients[2:6])
  expect_equal(unname(eta[!is.na(d$y)]), unname(predict(g)), tolerance = 1e-8)
  expect_equal(f$deviance, -deviance(g), tolerance = 1e-8)
  expect_identical(f$nedf, 54L)
})

test_that("a family code without a GLM step is refused, not fitted", {
  d <- small_glm_data(c(2, 0, 3, 1, 4, 2, 1, 5))
  # Codes 0 and below, 6 to 8 and beyond 9, with links whose product with
  # them would read as a normal model or overflow 32 bits.
  for (id in c(7L, 6L, 8L, 0L, -1L, -2L, 10L, 65536L, .Machine$integer.max)) {
    for (link in c(5L, 1L, -5L, 65536L)) {
      r <- glm_error(fixture_glm(d, "y", id, link, fixed = "A"))
      expect_identical(r$error, sprintf(paste(
        "model frame family 1: element 'id' is %d, which is no family this version fits; the family",
        "codes are 1 (normal), 2 (binomial), 3 (Poisson), 4 (Gamma), 5 (negative binomial) and 9",
        "(cumulative multinomial)"), id))
    }
  }
})

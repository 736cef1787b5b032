# Structured and several-trait residuals at the sizes users fit: the rows of
# R^-1 are formed from every component of the section, the identity of the
# subjects among them, in work areas sized for it (hundreds of subjects,
# thousands of records), and the fits agree with gls or a REML computed in R.

test_that("MASS::Sitka with an AR(1) residual by tree agrees with gls", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("nlme")
  S <- sitka_data()
  m <- nlme::gls(size ~ treat + Time, data = S, method = "REML",
                 correlation = nlme::corAR1(form = ~ 1 | tree))
  f <- run_aidata(ar1_panel_fixture(S, "size", c("ozone", "Time"), "tree", 79L, 5L,
                                    options = list(extra = 4L)))
  want <- c(m$sigma^2, coef(m$modelStruct$corStruct, unconstrained = FALSE))
  expect_lt(max(abs(c(f$sigma2, f$gammas[["phi"]]) / unname(want) - 1)), 1e-4)
  expect_lt(abs(f$loglik - gls_loglik(m, f)), 1e-5)
  expect_identical(f$converge, 1L)
  expect_equal(unname(f$coefficients[c("Time", "ozone"), 1]),
               unname(coef(m)[c("Time", "treatozone")]), tolerance = 1e-5)
})

test_that("500 subjects x AR(1) over 6 times agrees with gls", {
  skip_if_not_installed("nlme")
  d <- ar1_panel_case()
  m <- nlme::gls(y ~ x, data = d, method = "REML", correlation = nlme::corAR1(form = ~ 1 | id))
  f <- run_aidata(ar1_panel_fixture(d, "y", "x", "id", 500L, 6L, options = list(extra = 4L)))
  want <- c(m$sigma^2, coef(m$modelStruct$corStruct, unconstrained = FALSE))
  expect_lt(max(abs(c(f$sigma2, f$gammas[["phi"]]) / unname(want) - 1)), 1e-4)
  expect_lt(abs(f$loglik - gls_loglik(m, f)), 1e-5)
  expect_identical(f$converge, 1L)
})

test_that("two traits with US G and US R on 2,000 records, 10% missing, reach the REML optimum", {
  skip_if_not_installed("Matrix")
  cs <- bivariate_case(nsire = 100L, per = 10L, miss = 0.1, seed = 11L)
  f <- run_aidata(bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L)))
  est <- unname(f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"])
  G <- est[1:3]
  R <- est[4:6]
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, as.integer(sum(!is.na(cs$y)) - 2L))
  # The log-likelihood is the REML one at the estimates ...
  expect_lt(abs(f$loglik - mme_reml_bivariate(cs, G, R)), 1e-5)
  # ... and the estimates are its maximum: central differences of the REML
  # along each parameter, relative to its size, are flat.
  grad <- vapply(1:6, function(k) {
    h <- 1e-4 * max(abs(est[k]), 0.1)
    up <- est
    dn <- est
    up[k] <- up[k] + h
    dn[k] <- dn[k] - h
    (mme_reml_bivariate(cs, up[1:3], up[4:6]) - mme_reml_bivariate(cs, dn[1:3], dn[4:6])) /
      (2 * h) * max(abs(est[k]), 0.1)
  }, 0)
  expect_lt(max(abs(grad)), 1e-3)
  # A missing trait value keeps the missing-value code as its residual.
  expect_identical(sum(is.na(f$residuals)), sum(is.na(cs$y)))
})

test_that("two traits whose mvar.method is not ISMV are refused by name", {
  # The stored case: two traits, residual units x US(2).  With "ISMV" it
  # fits; with any other method a missing trait value would be taken for an
  # observation, so the value is refused.
  x <- readRDS(test_path("fixtures", "bivariate-units-by-trait.rds"))
  fit <- function(method) {
    attr(x[[1]], "traits")$mvar.method <- method
    tryCatch(do.call(.Call, c(list("aidata"), unname(x), PACKAGE = "aireml")),
             error = function(e) e)
  }
  f <- fit("ISMV")
  expect_false(inherits(f, "error"))
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, 398L)
  for (method in c("none", "", NA_character_, "ASMN")) {
    r <- fit(method)
    expect_s3_class(r, "error")
    expect_match(conditionMessage(r), "needs 'mvar.method' \"ISMV\"", fixed = TRUE, info = method)
  }
})

test_that("two gaussian traits with thrlevels 1 keep a residual for every trait value", {
  # thrlevels counts thresholds of a cumulative multinomial response only:
  # the fit and its residuals are those of the same model with thrlevels 0.
  cs <- readRDS(test_path("fixtures", "C02-two-traits-thrlevels-1.rds"))
  fit <- function(thr) {
    args <- cs$args
    attr(args[[1]], "traits")$thrlevels <- thr
    tryCatch(do.call(.Call, c(list("aidata"), unname(args), PACKAGE = "aireml")),
             error = function(e) e)
  }
  one <- fit(1L)
  none <- fit(0L)
  if (inherits(none, "error")) {
    expect_s3_class(one, "error")
    expect_identical(conditionMessage(one), conditionMessage(none))
  } else {
    expect_identical(length(one$residuals), 2L * nrow(cs$args[[1]]))
    expect_identical(one$residuals, none$residuals)
    expect_identical(one$loglik, none$loglik)
  }
})

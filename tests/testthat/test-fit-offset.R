# An offset column of a normal model: the model is fitted to response minus
# offset, as lme4 fits offset(); an offset that is not a finite number stops
# the fit with an error that names the record and the column.

skip_if_not_installed("lme4")

sleep_offset_fixture <- function(off) {
  data("sleepstudy", package = "lme4", envir = environment())
  a <- fixture_lmm(sleepstudy, "Reaction", covariates = "Days", random = "Subject")
  with_role_column(a, "off", off, "Offset.col")
}

test_that("a normal model fits its response minus the offset, as lme4 does", {
  data("sleepstudy", package = "lme4", envir = environment())
  set.seed(5)
  off <- round(3 * sleepstudy$Days + rnorm(nrow(sleepstudy), 0, 20), 2)
  f <- run_aidata(sleep_offset_fixture(off))
  m <- lme4::lmer(Reaction ~ Days + (1 | Subject) + offset(off),
                  cbind(sleepstudy, off = off), REML = TRUE)
  vc <- as.data.frame(lme4::VarCorr(m))$vcov
  expect_equal(unname(fit_components(f, "Subject")), vc, tolerance = 1e-4)
  expect_equal(f$loglik, as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi), tolerance = 1e-6)
  expect_equal(unname(f$coefficients[c("(Intercept)", "Days"), 1]), unname(lme4::fixef(m)),
               tolerance = 1e-6)
  expect_equal(as.vector(f$residuals), unname(residuals(m)), tolerance = 1e-5)
  # The linear predictors include the offset, as fitted() does.
  expect_equal(as.vector(f$linear.predictors), unname(fitted(m)), tolerance = 1e-6)
  # A zero offset is no offset.
  f0 <- run_aidata(sleep_offset_fixture(numeric(nrow(sleepstudy))))
  m0 <- lme4::lmer(Reaction ~ Days + (1 | Subject), sleepstudy, REML = TRUE)
  expect_equal(f0$loglik, as.numeric(logLik(m0)) + 0.5 * f0$nedf * log(2 * pi), tolerance = 1e-6)
})

test_that("an offset that is NA or infinite is refused, naming the record and the column", {
  for (bad in c(NA, Inf, -Inf, NaN)) {
    off <- rep(1, 180)
    off[7] <- bad
    expect_error(run_aidata(sleep_offset_fixture(off)),
                 "record 7 has the offset (NA|Inf|-Inf) \\(column 4, off\\)")
  }
})

test_that("an offset of a model with two traits is refused, never left out", {
  cs <- bivariate_case()
  a <- bivariate_fixture(cs)
  attr(a$model_frame, "Offset.col") <- ncol(a$model_frame)
  expect_error(run_aidata(a), "an offset of a normal model needs one untransformed response")
})

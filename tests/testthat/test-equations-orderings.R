# Every equation-ordering method only changes the elimination order of the
# mixed-model equations: the fit must be the one of the default method.

skip_if_not_installed("lme4")

test_that("every eqorder code gives the fit of the default ordering", {
  data("Penicillin", package = "lme4", envir = environment())
  base <- fixture_lmm(Penicillin, "diameter", fixed = character(0), covariates = character(0),
                      random = c("plate", "sample"))
  ref <- run_aidata(base)
  expect_identical(ref$ifault, 0L)
  for (code in c(-1L, 0L, 1L, 2L, 4L, 5L, 6L, 7L, 10L, 11L, 12L, 13L, 14L, 15L, 16L, 20L)) {
    a <- base
    a$aiOptions$eqorder <- code
    f <- run_aidata(a)
    info <- paste("eqorder", code)
    expect_identical(f$ifault, 0L, info = info)
    expect_equal(f$gammas, ref$gammas, tolerance = 1e-8, info = info)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-8, info = info)
    expect_equal(f$coefficients, ref$coefficients, tolerance = 1e-8, info = info)
  }
})

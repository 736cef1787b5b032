# Terms ordered last change only the elimination order of the mixed-model
# equations: the fit must be the same as without them.

skip_if_not_installed("lme4")

test_that("terms ordered last leave the fit unchanged", {
  data("Penicillin", package = "lme4", envir = environment())
  base <- fixture_lmm(Penicillin, "diameter", fixed = character(0), covariates = character(0),
                      random = c("plate", "sample"))
  cases <- list(
    one_term = list(sample = 6L),
    part_of_a_term = list(plate = 5L),
    two_terms = list(sample = 2L, plate = 24L),
    limit_zero = list(plate = 0L))
  ref <- run_aidata(base)
  for (name in names(cases)) {
    a <- base
    a$tamInter$last <- cases[[name]]
    f <- run_aidata(a)
    expect_identical(f$ifault, 0L, info = name)
    expect_equal(f$gammas, ref$gammas, tolerance = 1e-8, info = name)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-8, info = name)
    expect_equal(f$coefficients, ref$coefficients, tolerance = 1e-8, info = name)
  }
})

test_that("the list of equations ordered last is built before the fit", {
  data("Penicillin", package = "lme4", envir = environment())
  a <- fixture_lmm(Penicillin, "diameter", fixed = character(0), covariates = character(0),
                   random = c("plate", "sample"), options = list(debug = 1L))
  a$tamInter$last <- list(sample = 3L)
  out <- capture.output(f <- run_aidata(a))
  expect_true(any(grepl("^Eqhigh length \\(opt46\\) 3$", out)))
  a$tamInter$last <- setNames(list(), character(0))
  out <- capture.output(f <- run_aidata(a))
  expect_true(any(grepl("^Eqhigh length \\(opt46\\) 0$", out)))
})

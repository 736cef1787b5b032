# Hat values against the leverages formed densely in R on the engine's own
# design rows, and against lme4's hatvalues().  The component `hat` carries
# the residual scale: hat = sigma2 x diag(W C^-1 W') with C the coefficient
# matrix on the ratio scale, that is the variance of the fitted value's
# prediction error; the leverage itself is hat / sigma2.

skip_if_not_installed("lme4")

hat_cases <- function() {
  testthat::skip_if_not_installed("nlme")
  data("Penicillin", "Pastes", package = "lme4", envir = environment())
  Pastes$cask_in_batch <- factor(paste(Pastes$batch, Pastes$cask))
  Oats <- as.data.frame(nlme::Oats)
  Oats$Variety <- factor(as.character(Oats$Variety))
  Oats$Block <- factor(as.character(Oats$Block))
  Oats$BV <- factor(paste(Oats$Block, Oats$Variety))
  list(
    crossed = list(d = Penicillin, y = "diameter", r = c("plate", "sample"),
                   form = diameter ~ 1 + (1 | plate) + (1 | sample)),
    nested = list(d = Pastes, y = "strength", r = c("batch", "cask_in_batch"),
                  form = strength ~ 1 + (1 | batch) + (1 | cask_in_batch)),
    nested_fixed = list(d = Oats, y = "yield", r = c("Block", "BV"), f = "Variety", x = "nitro",
                        form = yield ~ nitro + Variety + (1 | Block) + (1 | BV)))
}

hat_fixture <- function(cs, options = list()) {
  fixture_lmm(cs$d, cs$y, fixed = if (is.null(cs[["f"]])) character(0) else cs[["f"]],
              covariates = if (is.null(cs[["x"]])) character(0) else cs[["x"]], random = cs$r,
              options = options)
}

test_that("hat values are sigma2 times the dense leverages and match lme4", {
  skip_if_not_installed("nlme")
  for (name in names(hat_cases())) {
    cs <- hat_cases()[[name]]
    f <- fit_at_estimates(hat_fixture(cs), cs$r)
    dd <- dense_design(cs$d, fixed = if (is.null(cs[["f"]])) character(0) else cs[["f"]],
                       covariates = if (is.null(cs[["x"]])) character(0) else cs[["x"]], random = cs$r)
    C <- dense_coefficients(dd, unname(f$gammas[cs$r]))
    lev <- rowSums(dd$W * t(solve(C, t(dd$W))))
    expect_equal(f$hat, lev * f$sigma2, tolerance = 1e-8, info = name)
    m <- suppressMessages(lme4::lmer(cs$form, cs$d, REML = TRUE))
    expect_equal(f$hat / f$sigma2, unname(hatvalues(m)), tolerance = 1e-4, info = name)
    # The leverages of a mixed model sum to the effective number of parameters.
    expect_equal(sum(f$hat / f$sigma2), sum(diag(solve(C, crossprod(dd$W)))), tolerance = 1e-8)
  }
})

test_that("a residual variance fixed at a value other than 1 gives the same hat values", {
  cs <- hat_cases()$crossed
  ref <- fit_at_estimates(hat_fixture(cs), cs$r)
  # The same model in the variance parameterisation, every variance fixed.
  a <- hat_fixture(cs, options = list(fixgammas = 1L))
  for (r in cs$r) a$Gparam[[r]]$variance$initial[] <- ref$gammas[[r]] * ref$sigma2
  a$Rparam$R$variance$initial[] <- ref$sigma2
  f <- run_aidata(a)
  expect_false(isTRUE(all.equal(ref$sigma2, 1)))
  expect_equal(f$hat, ref$hat, tolerance = 1e-8)
})

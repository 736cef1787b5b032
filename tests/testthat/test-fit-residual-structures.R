# Structured residual sections of one trait against nlme::gls(method =
# "REML") on Orthodont: heterogeneous variances by age in each of the forms
# the section can take.

skip_if_not_installed("nlme")

test_that("variances by age agree with gls(varIdent) as I x diag, diag x I and a linked diagonal", {
  m <- nlme::gls(distance ~ age * Sex, data = orthodont_data(),
                 weights = nlme::varIdent(form = ~ 1 | factor(age)), method = "REML")
  want <- unname(gls_age_variances(m))
  Os <- orthodont_data("subject")
  Oa <- orthodont_data("age")
  nm <- paste0("v", seq_len(108))
  linked <- orthodont_fixture(Oa, list(units = diagonal_component(108L, names = nm)))
  attr(linked$model_frame, "vcc") <-
    matrix(c(match(Oa$age, c(8, 10, 12, 14)), rep(1, 108)), 108, 2,
           dimnames = list(nm, c("eq", "scale")))
  forms <- list(
    "I x diag" = list(args = orthodont_fixture(Os, list(Subject = identity_component(27L),
                                                        age = diagonal_component(4L))),
                      at = 1:4),
    "diag x I" = list(args = orthodont_fixture(Oa, list(age = diagonal_component(4L),
                                                        Subject = identity_component(27L))),
                      at = 1:4),
    "one diagonal, variances linked by age" = list(args = linked, at = c(1, 28, 55, 82)))
  for (nm in names(forms)) {
    f <- run_aidata(forms[[nm]]$args)
    got <- unname(f$gammas[names(f$gammas) != "R" & f$gammas.type > 0L])[forms[[nm]]$at]
    expect_equal(got, want, tolerance = 1e-4, info = nm)
    expect_lt(abs(f$loglik - gls_loglik(m, f)), 1e-5)
    expect_identical(f$converge, 1L, info = nm)
  }
})

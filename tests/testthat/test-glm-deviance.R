# The analysis of deviance: the dense terms leave the model one at a time
# from the last; the deviances of the full model and of every reduced model
# equal those of anova(glm()), and the result belongs to the full model.
test_that("analysis-of-deviance refits agree with anova(glm())", {
  set.seed(5)
  d <- data.frame(A = factor(rep(1:3, 20)), x = round(runif(60), 3))
  cases <- list(
    list(id = 3, link = 5, fam = poisson(), y = function(d) rpois(60, exp(0.5 + 0.3 * as.numeric(d$A) + d$x))),
    list(id = 2, link = 2, fam = binomial(), y = function(d) rbinom(60, 1, plogis(-0.5 + 0.4 * as.numeric(d$A) - d$x))))
  for (cs in cases) {
    d$y <- cs$y(d)
    a <- fixture_glm(d, "y", cs$id, cs$link, fixed = "A", covariates = "x",
                     options = list(aodev = 1L, glmminloop = 10L))
    f <- suppressWarnings(fit_glm(a))
    tab <- anova(glm(y ~ A + x, cs$fam, d, control = glm.control(epsilon = 1e-30, maxit = 60)))
    # Positions 9, 10, 11: the intercept only, then A, then A and x.
    expect_equal(f$aodev[9:11], -tab[["Resid. Dev"]], tolerance = 1e-8)
    expect_equal(f$deviance, -tab[["Resid. Dev"]][3], tolerance = 1e-8)
    eta <- f$coefficients[2] + f$coefficients[2 + as.integer(d$A)] + f$coefficients[6] * d$x
    expect_equal(unname(eta), unname(predict(glm(y ~ A + x, cs$fam, d))), tolerance = 1e-6)
    out <- attr(f, "console")
    expect_identical(sum(grepl("^Deviance from GLM fit:", out)), 1L)
  }
})

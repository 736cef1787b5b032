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

test_that("refits after a model stopped by the iteration limit end, with the deviances of anova(glm())", {
  # Each model of the analysis of deviance may stop at the iteration limit
  # instead of converging; the refit that follows starts its GLM passes
  # afresh (with one inner pass a spent count used to repeat them without
  # end) and the deviances are still those of the models.
  set.seed(5)
  d <- data.frame(A = factor(rep(1:3, 20)), x = round(runif(60), 3))
  d$y <- rpois(60, exp(0.5 + 0.3 * as.numeric(d$A) + d$x))
  tab <- anova(glm(y ~ A + x, poisson(), d, control = glm.control(epsilon = 1e-30, maxit = 60)))
  cases <- list(c(glmminloop = 1L, maxit = 2L), c(glmminloop = 1L, maxit = 3L),
                c(glmminloop = 3L, maxit = 1L))
  args <- lapply(cases, function(cs) fixture_glm(d, "y", 3, 5, fixed = "A", covariates = "x",
                                                 options = list(aodev = 1L, maxit = cs[["maxit"]],
                                                                glmminloop = cs[["glmminloop"]])))
  res <- child_fits(args, timeout = 30)
  for (i in seq_along(cases)) {
    label <- paste(names(cases[[i]]), cases[[i]], collapse = " ")
    expect_identical(res[[i]]$status, "fit", label = label)
    if (!identical(res[[i]]$status, "fit")) next
    f <- suppressWarnings(fit_glm(args[[i]]))
    expect_equal(f$aodev[9:11], -tab[["Resid. Dev"]], tolerance = 1e-6, label = label)
    expect_equal(f$deviance, -tab[["Resid. Dev"]][3], tolerance = 1e-6, label = label)
  }
})

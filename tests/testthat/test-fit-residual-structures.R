# Structured residual sections of one trait against nlme::gls and nlme::lme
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

# A time-series or correlation component of order 4 in correlation form.
orthodont_correlation <- function(n2, cls, initial, tgamma = rep(3L, length(initial)),
                                  con = rep("U", length(initial))) {
  s <- fixture_struc(4L, n2, cls)
  s["code"] <- 1L
  list(struc = s, initial = initial, con = con, tgamma = as.integer(tgamma), model = "cor")
}

test_that("correlations within subjects agree with gls: AR(1), ARMA(1,1), uniform and general", {
  Os <- orthodont_data("subject")
  gls <- function(cor) nlme::gls(distance ~ age * Sex, data = Os, correlation = cor, method = "REML")
  # The general correlation's parameters come by rows of the strict lower
  # triangle, gls's by columns; the engine's moving-average coefficient has
  # the opposite sign of gls's.
  cases <- list(
    "AR(1)" = list(comp = orthodont_correlation(1L, 1L, c(phi = 0.3)),
                   m = gls(nlme::corAR1(form = ~ 1 | Subject)), map = function(g) g),
    "ARMA(1,1)" = list(comp = orthodont_correlation(2L, 3L, c(phi = 0.3, theta = 0.1)),
                       m = gls(nlme::corARMA(form = ~ 1 | Subject, p = 1, q = 1)),
                       map = function(g) c(g[1], -g[2])),
    "uniform" = list(comp = orthodont_correlation(1L, 5L, c(rho = 0.3)),
                     m = gls(nlme::corCompSymm(form = ~ 1 | Subject)), map = function(g) g),
    "general" = list(comp = orthodont_correlation(6L, 5L, setNames(rep(0.3, 6), paste0("r", 1:6))),
                     m = gls(nlme::corSymm(form = ~ 1 | Subject)),
                     map = function(g) g[c(1, 2, 4, 3, 5, 6)]))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    f <- run_aidata(orthodont_fixture(Os, list(Subject = identity_component(27L), age = k$comp),
                                      rvar = c(R = 1), rcon = "P", options = list(extra = 4L)))
    want <- c(k$m$sigma^2, coef(k$m$modelStruct$corStruct, unconstrained = FALSE))
    got <- c(f$sigma2, k$map(unname(f$gammas[names(k$comp$initial)])))
    expect_lt(max(abs(got / unname(want) - 1)), 1e-4)
    expect_lt(abs(f$loglik - gls_loglik(k$m, f)), 1e-5)
    expect_identical(f$converge, 1L, info = nm)
  }
})

test_that("an AR(1) with variances by age agrees with gls(corAR1, varIdent)", {
  Os <- orthodont_data("subject")
  m <- nlme::gls(distance ~ age * Sex, data = Os, correlation = nlme::corAR1(form = ~ 1 | Subject),
                 weights = nlme::varIdent(form = ~ 1 | factor(age)), method = "REML")
  init <- c(phi = 0.3, v1 = 5, v2 = 5, v3 = 5, v4 = 5)
  comp <- orthodont_correlation(5L, 1L, init, c(3L, 1L, 1L, 1L, 1L), c("U", "P", "P", "P", "P"))
  f <- run_aidata(orthodont_fixture(Os, list(Subject = identity_component(27L), age = comp),
                                    options = list(extra = 4L)))
  want <- c(coef(m$modelStruct$corStruct, unconstrained = FALSE), gls_age_variances(m))
  got <- unname(f$gammas[names(init)])
  expect_lt(max(abs(got / unname(want) - 1)), 1e-4)
  expect_lt(abs(f$loglik - gls_loglik(m, f)), 1e-5)
})

test_that("a random subject effect with an AR(1) residual agrees with lme", {
  Os <- orthodont_data("subject")
  m <- nlme::lme(distance ~ age * Sex, random = ~ 1 | Subject, data = Os,
                 correlation = nlme::corAR1(), method = "REML")
  a <- fixture_lmm(Os, "distance", covariates = c("age", "sexF", "ageF"), random = "Subject",
                   options = list(denDF = -1L, extra = 4L))
  a$Rparam <- orthodont_fixture(Os, list(Subject = identity_component(27L),
                                         age = orthodont_correlation(1L, 1L, c(phi = 0.3))),
                                rcon = "P")$Rparam
  f <- run_aidata(a)
  want <- c(as.numeric(nlme::VarCorr(m)[1, 1]), m$sigma^2,
            coef(m$modelStruct$corStruct, unconstrained = FALSE))
  got <- c(f$gammas[["Subject"]] * f$sigma2, f$sigma2, f$gammas[["phi"]])
  expect_lt(max(abs(got / unname(want) - 1)), 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
})

test_that("a separable AR(1) x AR(1) field trial agrees with the dense REML", {
  cs <- field_case()
  ref <- dense_reml_field(cs)
  f <- run_aidata(field_fixture(cs, list(extra = 4L)))
  got <- c(block = f$gammas[["block"]] * f$sigma2, residual = f$sigma2,
           rrow = f$gammas[["row!cor"]], rcol = f$gammas[["col!cor"]])
  expect_lt(max(abs(got / ref$par - 1)), 1e-4)
  expect_lt(abs(f$loglik - ref$loglik), 1e-5)
  expect_identical(f$converge, 1L)
})

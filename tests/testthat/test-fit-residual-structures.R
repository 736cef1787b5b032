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

test_that("record weights with an AR(1) residual agree with gls and lme (varFixed)", {
  # Weights w give R = W^-1/2 C W^-1/2, gls's varFixed(~ 1/w).  The forms
  # reach the residual scores by the identity-by-structure way (subjects x
  # ages), the general way (ages x subjects) and with variances by age.
  Os <- orthodont_data("subject")
  set.seed(3)
  Os$w <- round(runif(nrow(Os), 0.4, 2.5), 3)
  Os$iw <- 1 / Os$w
  Oa <- Os[order(Os$age, Os$Subject), ]
  ar1 <- orthodont_correlation(1L, 1L, c(phi = 0.3))
  gls <- function(weights) nlme::gls(distance ~ age * Sex, data = Os, method = "REML",
                                     correlation = nlme::corAR1(form = ~ 1 | Subject),
                                     weights = weights)
  m1 <- gls(nlme::varFixed(~ iw))
  m2 <- gls(nlme::varComb(nlme::varFixed(~ iw), nlme::varIdent(form = ~ 1 | factor(age))))
  init <- c(phi = 0.3, v1 = 5, v2 = 5, v3 = 5, v4 = 5)
  het <- orthodont_correlation(5L, 1L, init, c(3L, 1L, 1L, 1L, 1L), c("U", "P", "P", "P", "P"))
  ratios <- coef(m2$modelStruct$varStruct[[2]], unconstrained = FALSE, allCoef = TRUE)
  phi <- function(m) coef(m$modelStruct$corStruct, unconstrained = FALSE)
  cases <- list(
    "subjects x ages" = list(
      args = orthodont_fixture(Os, list(Subject = identity_component(27L), age = ar1),
                               rcon = "P", options = list(extra = 4L)),
      w = Os$w, m = m1, got = function(f) c(f$sigma2, f$gammas[["phi"]]),
      want = c(m1$sigma^2, phi(m1))),
    "ages x subjects" = list(
      args = orthodont_fixture(Oa, list(age = ar1, Subject = identity_component(27L)),
                               rcon = "P", options = list(extra = 4L)),
      w = Oa$w, m = m1, got = function(f) c(f$sigma2, f$gammas[["phi"]]),
      want = c(m1$sigma^2, phi(m1))),
    "variances by age" = list(
      args = orthodont_fixture(Os, list(Subject = identity_component(27L), age = het),
                               options = list(extra = 4L)),
      w = Os$w, m = m2, got = function(f) unname(f$gammas[names(init)]),
      want = c(phi(m2), (m2$sigma * ratios)^2)))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    f <- run_aidata(with_record_weights(k$args, k$w))
    expect_lt(max(abs(k$got(f) / unname(k$want) - 1)), 1e-4)
    expect_lt(abs(f$loglik - gls_loglik(k$m, f)), 1e-5)
    expect_identical(f$converge, 1L, info = nm)
  }

  # With a random subject effect, against lme (phi is near 0: absolute).
  m <- nlme::lme(distance ~ age * Sex, random = ~ 1 | Subject, data = Os, method = "REML",
                 correlation = nlme::corAR1(), weights = nlme::varFixed(~ iw))
  a <- fixture_lmm(Os, "distance", covariates = c("age", "sexF", "ageF"), random = "Subject",
                   options = list(denDF = -1L, extra = 4L))
  a$Rparam <- orthodont_fixture(Os, list(Subject = identity_component(27L), age = ar1),
                                rcon = "P")$Rparam
  f <- run_aidata(with_record_weights(a, Os$w))
  expect_lt(max(abs(c(f$gammas[["Subject"]] * f$sigma2, f$sigma2) /
                      c(as.numeric(nlme::VarCorr(m)[1, 1]), m$sigma^2) - 1)), 1e-4)
  expect_lt(abs(f$gammas[["phi"]] - phi(m)), 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
})

test_that("record weights of a later structured section are its own records' weights", {
  # Two sections (boys, then girls), each subjects x AR(1) with its own
  # variance and correlation; weights only on the girls' records, so a
  # section that read the first section's weights would see none.
  O <- orthodont_data("subject")
  O <- O[order(O$Sex, O$Subject, O$age), ]
  nM <- sum(O$Sex == "Male")
  nF <- nrow(O) - nM
  set.seed(2)
  w <- c(rep(1, nM), round(runif(nF, 0.3, 3), 3))
  section <- function(n, nm) {
    list(variance = list(model = "str", initial = setNames(3, nm), con = "P", tgamma = 1L, size = n),
         Subject = identity_component(n / 4L),
         age = orthodont_correlation(1L, 1L, c(phi = 0.3)))
  }
  a <- orthodont_fixture(O, list())
  a$Rparam <- list(M = section(nM, "M"), F = section(nF, "F"))
  f <- run_aidata(with_record_weights(a, w))
  got <- unname(tail(f$gammas, 4))  # M, phi, F, phi

  X <- cbind(1, O$age, O$sexF, O$ageF)
  reml <- function(p) {
    block <- function(rows, s, r) {
      ww <- w[rows]
      s * kronecker(diag(length(rows) / 4), r^abs(outer(1:4, 1:4, "-"))) / sqrt(outer(ww, ww))
    }
    V <- matrix(0, nrow(O), nrow(O))
    V[1:nM, 1:nM] <- block(1:nM, p[1], p[2])
    V[nM + 1:nF, nM + 1:nF] <- block(nM + 1:nF, p[3], p[4])
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
    -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) +
              drop(crossprod(O$distance, P %*% O$distance)))
  }
  o <- optim(c(3, 0.3, 3, 0.3), function(p) -reml(p), method = "L-BFGS-B",
             lower = c(0.01, -0.9, 0.01, -0.9), upper = c(100, 0.99, 100, 0.99),
             control = list(factr = 10))
  expect_identical(f$converge, 1L)
  expect_lt(max(abs(got / o$par - 1)), 1e-3)
  # The log-likelihood is that of the last pass's starting values.
  expect_lt(abs(f$loglik + o$value), 1e-4)
})

test_that("weighted sections of several whose identities have variances of their own are refused by name", {
  # Per-section weights exist only for sections of a scaled identity; an
  # identity with a variance of its own in such a section is refused.
  set.seed(5)
  w <- round(runif(40, 0.5, 2), 3)
  a <- two_section_fixture(-1L)
  own <- function(nm) list(
    variance = list(model = "str", initial = setNames(1, nm), con = "F", tgamma = 1L, size = 20L),
    units = list(struc = fixture_struc(20L, 1L, 0L), initial = setNames(1, paste0(nm, "u")),
                 con = "P", tgamma = 1L, model = "idv"))
  a$Rparam <- list(R1 = own("R1"), R2 = own("R2"))
  expect_error(run_aidata(with_record_weights(a, w)),
               "Rparam section 1 (R1): record weights in a model of several residual sections are available only for sections of a scaled identity",
               fixed = TRUE)
})

test_that("a generalized model of several traits is refused by name where a trait has no working variate", {
  # A binary first trait with a units x traits residual is fitted
  # (test-glm-structured-residuals.R); the GLM step forms the working variate
  # of the first trait only, so a later trait of another family, or totals
  # without one family per trait, are refused.
  cs <- bivariate_case(nsire = 10L, per = 4L)
  cs$y[, 1] <- as.numeric(cs$y[, 1] > 10)
  cs$y[, 2] <- round(abs(cs$y[, 2]))
  a <- bivariate_fixture(cs)
  fam <- attr(a$model_frame, "family")
  fam[[1]]$id <- 2L
  fam[[1]]$link <- 2L
  poisson2 <- fam
  poisson2[[2]]$id <- 3L
  poisson2[[2]]$link <- 5L
  attr(a$model_frame, "family") <- poisson2
  expect_match(glm_error(a)$error,
               "trait 2 (family 3, link 5) has no working variate", fixed = TRUE)
  one <- fam[1]
  one[[1]]$total <- "n"
  attr(a$model_frame, "family") <- one
  a <- with_role_column(a, "n", rep(1, cs$n), "Weights.col")
  expect_match(glm_error(a)$error,
               "The totals of a generalized model of 2 traits need one family per trait (1 given)",
               fixed = TRUE)
})

test_that("a residual component of a class that has no structure names it", {
  Os <- orthodont_data("subject")
  for (cls in c(4L, 16L)) {
    comp <- list(struc = fixture_struc(4L, 1L, cls), initial = c(p = 0.3), con = "U",
                 tgamma = 3L, model = "cor")
    expect_error(suppressWarnings(run_aidata(orthodont_fixture(
                   Os, list(Subject = identity_component(27L), age = comp), rcon = "P"))),
                 sprintf("component 2: structure class %d is not a variance structure class (struc word 3 of component 'age'); the classes are",
                         cls), fixed = TRUE)
  }
})

test_that("an AR(1) started at or beyond its bound moves inside it and reaches gls's optimum", {
  Os <- orthodont_data("subject")
  m <- nlme::gls(distance ~ age * Sex, data = Os, correlation = nlme::corAR1(form = ~ 1 | Subject),
                 method = "REML")
  want <- coef(m$modelStruct$corStruct, unconstrained = FALSE)
  fit <- function(phi) {
    run_aidata(orthodont_fixture(Os, list(Subject = identity_component(27L),
                                          age = orthodont_correlation(1L, 1L, c(phi = phi))),
                                 rvar = c(R = 1), rcon = "P", options = list(extra = 4L)))
  }
  ref <- fit(0.5)
  for (phi in c(0.995, -0.995, 0.99, -1, 1.5)) {
    info <- paste("start", phi)
    f <- fit(phi)
    expect_identical(f$converge, 1L, info = info)
    expect_identical(unname(f$gammas.con[["phi"]]), 3L, info = info)
    expect_equal(f$gammas[["phi"]], unname(want), tolerance = 1e-5, info = info)
    expect_equal(f$sigma2, m$sigma^2, tolerance = 1e-5, info = info)
    expect_lt(abs(f$loglik - gls_loglik(m, f)), 1e-5)
    expect_lt(abs(f$loglik - ref$loglik), 1e-6)
  }
})

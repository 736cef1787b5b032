# Unstructured and diagonal variance matrices crossed with the identity of a
# grouping factor, against lme4::lmer(REML = TRUE).

skip_if_not_installed("lme4")
skip_if_not_installed("nlme")

test_that("(0 + Machine | Worker) as an unstructured 3 x 3 crossed with Worker", {
  cs <- machines_us(options = list(extra = 4L))
  f <- run_aidata(cs$args)
  m <- suppressMessages(lme4::lmer(score ~ Machine + (0 + Machine | Worker), cs$data))
  S <- as.matrix(lme4::VarCorr(m)$Worker)
  # The packed lower triangle by rows: (1,1), (2,1), (2,2), (3,1), ...
  want <- c(S[1, 1], S[2, 1], S[2, 2], S[3, 1], S[3, 2], S[3, 3], sigma(m)^2)
  expect_equal(unname(structured_components(f)), want, tolerance = 1e-4)
  expect_lt(abs(f$loglik - lme4_loglik(m, f)), 1e-5)
  expect_identical(f$converge, 1L)
  expect_identical(unname(head(f$gammas.type[f$gammas.type > 0L], 6L)),
                   c(2L, 4L, 2L, 4L, 4L, 2L))
})

test_that("(Days | Subject) and (Days || Subject) as random regressions", {
  data("sleepstudy", package = "lme4", envir = environment())
  forms <- list(us = list(first = us_component(2L), form = Reaction ~ Days + (Days | Subject)),
                diag = list(first = us_component(2L, cls = 8L),
                            form = Reaction ~ Days + (Days || Subject)))
  for (nm in names(forms)) {
    f <- run_aidata(sleepstudy_regression(forms[[nm]]$first, list(extra = 4L)))
    m <- suppressMessages(lme4::lmer(forms[[nm]]$form, sleepstudy))
    vc <- as.data.frame(lme4::VarCorr(m))
    want <- if (nm == "us") vc$vcov[c(1, 3, 2, 4)] else vc$vcov
    expect_equal(unname(structured_components(f)), want, tolerance = 1e-4, info = nm)
    expect_lt(abs(f$loglik - lme4_loglik(m, f)), 1e-5)
    expect_identical(f$converge, 1L, info = nm)
  }
})

test_that("at lme4's estimates the random-regression solutions agree to 1e-8", {
  data("sleepstudy", package = "lme4", envir = environment())
  m <- suppressMessages(lme4::lmer(Reaction ~ Days + (Days | Subject), sleepstudy))
  S <- as.matrix(lme4::VarCorr(m)$Subject)
  s2 <- sigma(m)^2
  first <- us_component(2L)
  # With every parameter fixed the initial values are variances.
  first$initial[] <- c(S[1, 1], S[2, 1], S[2, 2])
  a <- sleepstudy_regression(first, list(fixgammas = 1L))
  a$Rparam$R$variance$initial[] <- s2
  f <- run_aidata(a)
  expect_equal(f$loglik, lme4_loglik(m, f), tolerance = 1e-8)
  expect_equal(unname(f$coefficients[2:3, 1]), unname(lme4::fixef(m)), tolerance = 1e-8)
  re <- lme4::ranef(m)$Subject
  expect_equal(unname(f$coefficients[-(1:3), 1]), c(re[, 1], re[, 2]), tolerance = 1e-8)
})

test_that("an extended factor-analytic structure whose parameters do not fit is refused", {
  s <- fixture_struc(4L, 2L, 15L)
  gp <- list(B = list(
    variance = list(model = "xfa", initial = c(v = NA_real_), con = "P", tgamma = 1L, size = 4L),
    B = list(struc = s, initial = c("B!a" = 0.5, "B!b" = 0.2), con = c("U", "P"),
             tgamma = c(3L, 1L), model = "xfa")))
  msg <- "Extended factor analytic structure cannot be formed"
  expect_error(suppressWarnings(run_aidata(fixture_aidata(
    gparam = gp, options = list(denDF = -1L, fail = "hard")))), msg, fixed = TRUE)
  # A soft failure warns with the same text.
  seen <- character(0)
  withCallingHandlers(
    tryCatch(run_aidata(fixture_aidata(gparam = gp, options = list(denDF = -1L, fail = "soft"))),
             error = function(e) NULL),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(any(grepl(msg, seen, fixed = TRUE)))
})

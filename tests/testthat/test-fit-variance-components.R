# REML fits of scaled-identity random terms against lme4::lmer(REML = TRUE):
# variance components, log-likelihood (lme4's plus the constant the engine
# leaves out), fixed effects, BLUPs, fitted values and their variances.

skip_if_not_installed("lme4")
skip_if_not_installed("nlme")

lmm_cases <- function() {
  data("Dyestuff", "Dyestuff2", "Penicillin", "Pastes", "sleepstudy", package = "lme4",
       envir = environment())
  Pastes$cask_in_batch <- factor(paste(Pastes$batch, Pastes$cask))
  Oats <- as.data.frame(nlme::Oats)
  Oats$Block <- factor(as.character(Oats$Block), levels = unique(as.character(Oats$Block)))
  Oats$Variety <- factor(as.character(Oats$Variety))
  Oats$BV <- factor(paste(Oats$Block, Oats$Variety))
  list(
    Dyestuff = list(d = Dyestuff, y = "Yield", r = "Batch",
                    form = Yield ~ 1 + (1 | Batch)),
    Penicillin = list(d = Penicillin, y = "diameter", r = c("plate", "sample"),
                      form = diameter ~ 1 + (1 | plate) + (1 | sample)),
    Pastes = list(d = Pastes, y = "strength", r = c("batch", "cask_in_batch"),
                  form = strength ~ 1 + (1 | batch) + (1 | cask_in_batch)),
    sleepstudy = list(d = sleepstudy, y = "Reaction", r = "Subject", x = "Days",
                      form = Reaction ~ Days + (1 | Subject)),
    Oats = list(d = Oats, y = "yield", r = c("Block", "BV"), f = "Variety", x = "nitro",
                form = yield ~ nitro + Variety + (1 | Block) + (1 | BV)),
    Dyestuff2 = list(d = Dyestuff2, y = "Yield", r = "Batch",
                     form = Yield ~ 1 + (1 | Batch)))
}

case_fixture <- function(cs, options = list()) {
  fixture_lmm(cs$d, cs$y, fixed = if (is.null(cs[["f"]])) character(0) else cs[["f"]],
              covariates = if (is.null(cs[["x"]])) character(0) else cs[["x"]], random = cs$r,
              options = options)
}

lme4_fit <- function(cs) {
  m <- suppressMessages(lme4::lmer(cs$form, cs$d, REML = TRUE))
  vc <- as.data.frame(lme4::VarCorr(m))
  list(m = m, vc = setNames(vc$vcov, c(vc$grp[-nrow(vc)], "residual")))
}

test_that("variance components and log-likelihood agree with lmer", {
  for (name in setdiff(names(lmm_cases()), "Dyestuff2")) {
    cs <- lmm_cases()[[name]]
    f <- run_aidata(case_fixture(cs))
    ref <- lme4_fit(cs)
    got <- fit_components(f, cs$r)
    expect_equal(got, ref$vc[names(got)], tolerance = 1e-4, info = name)
    expect_lt(abs(f$loglik - (as.numeric(logLik(ref$m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
    expect_identical(f$converge, 1L, info = name)
    expect_identical(f$ifault, 0L, info = name)
    # Fixed-effect variances: vcoeff on the ratio scale times sigma2.
    p <- length(lme4::fixef(ref$m))
    fe <- if (is.null(cs[["f"]])) 1 + seq_len(p) else NULL
    if (!is.null(fe))
      expect_equal(unname(f$vcoeff[fe]) * f$sigma2, unname(diag(as.matrix(vcov(ref$m)))),
                   tolerance = 1e-4, info = name)
  }
})

test_that("with the variances fixed at lmer's estimates the solutions agree to 1e-8", {
  for (name in c("Dyestuff", "Penicillin", "sleepstudy")) {
    cs <- lmm_cases()[[name]]
    ref <- lme4_fit(cs)
    a <- case_fixture(cs, options = list(fixgammas = 1L))
    for (r in cs$r) a$Gparam[[r]]$variance$initial[] <- ref$vc[[r]]
    a$Rparam$R$variance$initial[] <- ref$vc[["residual"]]
    f <- run_aidata(a)
    expect_true(all(f$gammas.con == 4L), info = name)
    expect_lt(abs(f$loglik - (as.numeric(logLik(ref$m)) + 0.5 * f$nedf * log(2 * pi))), 1e-8)
    expect_equal(f$linear.predictors, unname(fitted(ref$m)), tolerance = 1e-8, info = name)
    p <- length(lme4::fixef(ref$m))
    expect_equal(unname(f$coefficients[1 + seq_len(p), 1]), unname(lme4::fixef(ref$m)),
                 tolerance = 1e-8, info = name)
    blup <- unlist(lapply(cs$r, function(r) lme4::ranef(ref$m)[[r]][, 1]))
    expect_equal(unname(f$coefficients[-seq_len(1 + p), 1]), unname(blup), tolerance = 1e-8,
                 info = name)
  }
})

test_that("Dyestuff2 ends with the batch variance on its boundary", {
  cs <- lmm_cases()$Dyestuff2
  f <- run_aidata(case_fixture(cs))
  expect_identical(unname(f$gammas.con["Batch"]), 7L)
  expect_lt(f$gammas[["Batch"]], 1e-4)
  ref <- lme4_fit(cs)
  expect_equal(f$sigma2, ref$vc[["residual"]], tolerance = 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(ref$m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
})

test_that("the trace holds one column per pass and a closing column", {
  cs <- lmm_cases()$Dyestuff
  f <- run_aidata(case_fixture(cs))
  tr <- f$trace
  expect_identical(rownames(tr), c("LogLik", "Sigma2", "DF", "stepsz", "Batch", "R"))
  m <- ncol(tr)
  expect_identical(colnames(tr), as.character(seq_len(m)))
  expect_equal(tr["LogLik", m], f$loglik)
  expect_equal(tr["Batch", m], f$gammas[["Batch"]])
  expect_equal(unname(tr["DF", ]), rep(f$nedf, m))
  expect_equal(tr["Batch", 1], 0.1)  # the initial value of the first pass
  # The log-likelihood rises to its maximum.
  expect_true(all(diff(tr["LogLik", ]) > -1e-8))
})

test_that("a fit that reaches maxit warns and still returns the full list", {
  cs <- lmm_cases()$Penicillin
  a <- case_fixture(cs, options = list(maxit = 2L))
  expect_warning(expect_warning(f <- run_aidata(a), "Log-likelihood not converged"),
                 "changed by more than 1%")
  expect_length(f, 34L)
  expect_identical(f$converge, 0L)
  expect_identical(ncol(f$trace), 3L)
})

test_that("a fit does not depend on the fits before it", {
  cs <- lmm_cases()$Pastes
  a <- case_fixture(cs)
  alone <- run_aidata(a)
  run_aidata(case_fixture(lmm_cases()$Penicillin, options = list(maxit = 3L, step.size = 2))) |>
    suppressWarnings()
  expect_identical(run_aidata(a), alone)
})

test_that("no residual degrees of freedom is a clear fault", {
  # Three records and three fixed levels: nothing is left for the residual.
  a <- fixture_aidata(n = 3L, fixed = "A", covariates = character(0), random = "B",
                      levels = c(A = 3L, B = 2L))
  expect_error(expect_warning(run_aidata(a), "Residual SS is"), "Iteration failed; ifault: 2130")
})

test_that("solution labels name the term and its level", {
  cs <- lmm_cases()$Oats
  f <- run_aidata(case_fixture(cs))
  lab <- rownames(f$coefficients)
  expect_identical(lab[1:6], c("", "(Intercept)", "Variety_Golden Rain", "Variety_Marvellous",
                               "Variety_Victory", "nitro"))
  expect_identical(lab[7], "Block_I")
  expect_identical(names(f$vcoeff), lab)
})

test_that("at lmer's estimates the update takes no step", {
  # The scores the update receives carry both the trace and the quadratic
  # part, so the REML optimum is a fixed point of the iteration.
  ctrl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 2e-4, rhoend = 1e-12))
  for (name in c("Dyestuff", "Penicillin")) {
    cs <- lmm_cases()[[name]]
    m <- suppressMessages(lme4::lmer(cs$form, cs$d, REML = TRUE, control = ctrl))
    vc <- as.data.frame(lme4::VarCorr(m))
    s2 <- vc$vcov[nrow(vc)]
    a <- case_fixture(cs, options = list(maxit = 1L))
    for (i in seq_along(cs$r)) a$Gparam[[cs$r[i]]]$variance$initial[] <- vc$vcov[i] / s2
    f <- suppressWarnings(run_aidata(a))
    expect_lt(max(f$gammas.pc[cs$r]), 1e-4, label = name)  # percent change of the step
  }
})

test_that("Cfixed is the covariance matrix of the fixed effects", {
  cs <- lmm_cases()$sleepstudy
  f <- run_aidata(case_fixture(cs, options = list(Cfixed = 1L)))
  V <- as.matrix(vcov(lme4_fit(cs)$m))
  # Packed lower triangle by rows: C(1,1), C(2,1), C(2,2).
  expect_equal(f$Cfixed, c(V[1, 1], V[2, 1], V[2, 2]), tolerance = 1e-4)
})

test_that("the option score returns one score per AI row, near 0 at convergence", {
  cs <- lmm_cases()$Penicillin
  f <- run_aidata(case_fixture(cs, options = list(score = 1L)))
  expect_identical(names(f$score), c("plate", "sample", "R"))
  expect_lt(max(abs(f$score)), 1e-3)
  expect_equal(f$score[["R"]], 0)  # the scale parameter's score is set to 0
})

test_that("two residual sections fit on the variance scale as nlme's varIdent", {
  a <- two_section_fixture()
  df <- a$model_frame
  f <- run_aidata(a)
  df$grp <- factor(rep(1:2, each = 20))
  m <- nlme::lme(y ~ A, random = ~ 1 | B, weights = nlme::varIdent(form = ~ 1 | grp),
                 data = as.data.frame(df), method = "REML")
  s <- m$sigma
  r <- coef(m$modelStruct$varStruct, unconstrained = FALSE)
  want <- c(B = as.numeric(nlme::VarCorr(m)[1, 1]), R1 = s^2, R2 = unname((s * r)^2))
  expect_equal(f$gammas[c("B", "R1", "R2")], want, tolerance = 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
  expect_identical(f$sigma2, 1)
  expect_identical(unname(f$gammas.con[1]), 4L)  # the reserved scale placeholder is fixed
})

test_that("the result's ai holds the final AI matrix alone, with one or several sections", {
  # Two residual sections take the scale placeholder's row out of the AI
  # matrix after it is formed: nothing of the larger matrix may stay behind.
  one <- fixture_aidata(n = 40L, fixed = "A", covariates = character(0), random = "B",
                        levels = c(A = 2L, B = 5L), seed = 3)
  for (cs in list(list(a = one, nwv = 2L), list(a = two_section_fixture(), nwv = 3L))) {
    f <- run_aidata(cs$a)
    n <- cs$nwv * (cs$nwv + 1L) / 2L
    expect_identical(f$nwv, cs$nwv)
    expect_false(anyNA(f$ai[seq_len(n)]))
    expect_true(all(is.na(f$ai[-seq_len(n)])))
  }
})

test_that("an equality link fits the constrained optimum; its leader keeps its value", {
  # C = 2 B; the leader B carries a scale of 3 in the link table, which must
  # not multiply B itself.
  vcc <- matrix(c(1, 1, 2, 3, 2, 1), 3, 2, dimnames = list(c("B", "C", "R"), c("eq", "scale")))
  a <- fixture_aidata(n = 48L, random = c("B", "C"), levels = c(A = 3L, B = 6L, C = 4L),
                      vcc = vcc, seed = 5)
  df <- a$model_frame
  set.seed(9)
  df$y <- df$y + 2 * rnorm(6)[as.integer(df$B)] + 3 * rnorm(4)[as.integer(df$C)]
  a$model_frame <- df
  a$Gparam$B$variance$initial <- c(B = 0.3)
  a$Gparam$C$variance$initial <- c(C = 0.6)
  f <- run_aidata(a)
  X <- model.matrix(~ A + x, df)
  ZB <- model.matrix(~ B - 1, df)
  ZC <- model.matrix(~ C - 1, df)
  y <- df$y
  nu <- nrow(X) - ncol(X)
  prof <- function(g) {  # REML with sigma2 profiled out, V = sigma2 H
    H <- diag(nrow(X)) + g * tcrossprod(ZB) + 2 * g * tcrossprod(ZC)
    Hi <- solve(H)
    XHX <- t(X) %*% Hi %*% X
    P <- Hi - Hi %*% X %*% solve(XHX, t(X) %*% Hi)
    s2 <- drop(t(y) %*% P %*% y) / nu
    -0.5 * (determinant(H)$modulus + determinant(XHX)$modulus + nu * log(s2) + nu)
  }
  o <- optimize(prof, c(1e-6, 20), maximum = TRUE, tol = 1e-12)
  expect_equal(f$gammas[["B"]], o$maximum, tolerance = 1e-5)
  expect_equal(f$gammas[["C"]], 2 * f$gammas[["B"]])
  expect_identical(unname(f$gammas.con[c("B", "C")]), c(1L, 5L))
  expect_lt(abs(f$loglik - as.numeric(o$objective)), 1e-6)
})

test_that("the option trace prints a header and one line per pass", {
  cs <- lmm_cases()$Dyestuff
  out <- console_lines(f <- run_aidata(case_fixture(cs, options = list(trace = 1L))))
  expect_true(any(grepl("^ +LogLik +Sigma2 +DF +wall +cpu$", out)))
  lines <- grep("^ ?[0-9]+ +-", out, value = TRUE)
  expect_length(lines, ncol(f$trace) - 1L)
  first <- strsplit(trimws(lines[1]), " +")[[1]]
  expect_identical(first[1], "1")
  expect_lt(abs(as.numeric(first[2]) - f$trace["LogLik", 1]), 5e-4)  # printed with 3 decimals
  expect_identical(first[4], as.character(f$nedf))
  expect_match(first[5], "^[0-9]{2}:[0-9]{2}:[0-9]{2}$")
})

test_that("a fit with more than 32768 random levels does not depend on the records' order", {
  # So many equations that the per-record passes visit the records grouped
  # by their level of the largest term: residuals and hat values still
  # belong to their own records, and the estimates are those of the records
  # in another order up to rounding.
  set.seed(3)
  n <- 40000L
  np <- 34000L
  d <- data.frame(a = factor(sample(12, n, TRUE)), b = factor(sample(9, n, TRUE)),
                  plot = factor(sample(c(seq_len(np), sample(np, n - np, TRUE)))), x = rnorm(n))
  d$y <- 2 + 0.3 * d$x + rnorm(12)[d$a] + 0.6 * rnorm(9)[d$b] + 0.8 * rnorm(np)[d$plot] +
    rnorm(n)
  random <- c("a", "b", "plot")
  fit <- function(d) {
    suppressWarnings(run_aidata(fixture_lmm(d, "y", covariates = "x", random = random,
                                            options = list(workspace = 2e7, maxit = 30L))))
  }
  f1 <- fit(d)
  p <- sample(n)
  f2 <- fit(d[p, ])
  expect_equal(f1$converge, 1L)
  expect_equal(fit_components(f2, random), fit_components(f1, random), tolerance = 1e-8)
  expect_equal(c(f2$residuals), c(f1$residuals)[p], tolerance = 1e-8)
  expect_equal(c(f2$hat), c(f1$hat)[p], tolerance = 1e-8)
  expect_equal(f2$loglik, f1$loglik, tolerance = 1e-10)
})

test_that("a covariate on any scale gives the fit of lmer, never an aliased column", {
  # Oats: nitro scaled by 1e-8 .. 1e8.  The REML log-likelihood moves by the
  # log-Jacobian of the fixed design (-log s), in lmer's as in ours, so their
  # difference stays the constant the engine leaves out.
  cs <- lmm_cases()[["Oats"]]
  base <- NULL
  for (s in c(1e-8, 1e-6, 1, 1e4, 1e8)) {
    sc <- cs
    sc$d$nitro <- cs$d$nitro * s
    f <- run_aidata(case_fixture(sc))
    ref <- suppressWarnings(lme4_fit(sc))
    info <- paste("scale", s)
    p <- length(lme4::fixef(ref$m))
    expect_identical(f$nedf, nrow(sc$d) - p, info = info)
    got <- fit_components(f, sc$r)
    expect_equal(got, ref$vc[names(got)], tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - (as.numeric(logLik(ref$m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
    # Against our own fit on the original scale, much tighter.
    if (s == 1e-8) base <- list(vc = got, ll = f$loglik + log(s))
    expect_equal(got, base$vc, tolerance = 1e-8, info = info)
    expect_equal(f$loglik + log(s), base$ll, tolerance = 1e-10, info = info)
  }
})

test_that("a shift of the response leaves the fit unchanged", {
  # y'y and the response cross-products of a response far from 0 cancel to
  # the residual sum of squares; the fit must not see the shift.  Penicillin
  # has an intercept only; Oats a fixed factor that aliases the intercept.
  cases <- lmm_cases()[c("Penicillin", "Oats")]
  for (name in names(cases)) {
    cs <- cases[[name]]
    base <- run_aidata(case_fixture(cs))
    b0 <- base$coefficients[, 1]
    for (shift in c(1e6, 1e7, 1e8, -1e7)) {
      sc <- cs
      sc$d[[cs$y]] <- cs$d[[cs$y]] + shift
      f <- run_aidata(case_fixture(sc))
      info <- paste(name, shift)
      expect_identical(f$converge, 1L, info = info)
      expect_equal(fit_components(f, cs$r), fit_components(base, cs$r), tolerance = 1e-6,
                   info = info)
      expect_lt(abs(f$loglik - base$loglik), 1e-6)
      expect_close(f$residuals[, 1], base$residuals[, 1], 1e-6, label = info)
      # The fixed effects that carry the mean carry the shift.
      moved <- f$coefficients[, 1] - b0
      carry <- abs(moved) > 1
      expect_close(moved[carry], rep(shift, sum(carry)), abs(shift) * 1e-12, label = info)
      expect_close(moved[!carry], rep(0, sum(!carry)), 1e-6, label = info)
    }
  }
})

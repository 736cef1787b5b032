# Wald F tests of the fixed terms: incremental F against lme4/lmerTest,
# Kenward-Roger denominator df against lmerTest, pbkrtest and a dense R
# evaluation of the same formulas, and the stratum variance table against
# aov() with an Error() term.

skip_if_not_installed("lme4")
skip_if_not_installed("nlme")

oats_fit <- function(data = oats_data(), terms = list("Variety", "N", c("Variety", "N")),
                     options = list()) {
  a <- fixture_terms(data, "yield", terms, random = c("Block", "BV"), options = options)
  suppressWarnings(capture.output(f <- run_aidata(a)))
  f
}

test_that("balanced Oats: incremental F and Kenward-Roger df equal lmerTest's", {
  skip_if_not_installed("lmerTest")
  d <- oats_data()
  f <- oats_fit(d)
  tab <- wald_table(f)
  expect_identical(rownames(tab), c("(Intercept)", "Variety", "N", "Variety:N"))
  ref <- anova(lmerTest::lmer(yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), d),
               type = 1, ddf = "Kenward-Roger")
  got <- tab[-1, , drop = FALSE]
  expect_equal(unname(got[, "Finc"]), ref[["F value"]], tolerance = 1e-4)
  expect_equal(unname(got[, "denDF"]), ref[["DenDF"]], tolerance = 1e-3)
  expect_equal(unname(got[, "df"]), ref[["NumDF"]])
  expect_equal(unname(got[, "Fprob"]), ref[["Pr(>F)"]], tolerance = 1e-4)
  expect_equal(unname(got[, "Finc"]), c(1.485, 37.69, 0.303), tolerance = 2e-3)
  expect_equal(unname(got[, "denDF"]), c(10, 45, 45), tolerance = 1e-6)
})

test_that("balanced Oats: the stratum table equals aov() with Error(Block/Variety)", {
  d <- oats_data()
  f <- oats_fit(d)
  st <- f$appstvar
  expect_identical(colnames(st), c("Term", "df", "Variance", "Block", "BV", "R"))
  expect_identical(rownames(st), c("Block", "BV", "R"))
  s <- summary(aov(yield ~ Variety * N + Error(Block/Variety), d))
  ms <- function(stratum) {
    t <- s[[stratum]][[1]]
    t[trimws(rownames(t)) == "Residuals", c("Df", "Mean Sq")]
  }
  ref <- rbind(ms("Error: Block"), ms("Error: Block:Variety"), ms("Error: Within"))
  expect_equal(unname(st[, "Variance"]), ref[["Mean Sq"]], tolerance = 1e-4)
  expect_equal(unname(st[, "df"]), ref[["Df"]], tolerance = 1e-4)
  # Expected mean squares: Block 12 sB + 4 sBV + s, plots 4 sBV + s, within s.
  expect_equal(unname(st[, c("Block", "BV", "R")]),
               rbind(c(12, 4, 1), c(0, 4, 1), c(0, 0, 1)), tolerance = 1e-6)
})

# A fit with the variances fixed at lme4's estimates, so that only the tests
# are compared.
oats_at_lme4 <- function(d, m, options = list(), terms = list("Variety", "N", c("Variety", "N"))) {
  vc <- as.data.frame(lme4::VarCorr(m))
  vc <- setNames(vc$vcov, vc$grp)
  a <- fixture_terms(d, "yield", terms, random = c("Block", "BV"),
                     options = c(options, list(fixgammas = 1L)))
  a$Gparam$BV$variance$initial[] <- vc[["Block:Variety"]]
  a$Gparam$Block$variance$initial[] <- vc[["Block"]]
  a$Rparam$R$variance$initial[] <- vc[["Residual"]]
  a
}

# Oats with a few plots lost: unbalanced in every stratum.
oats_unbalanced <- function() {
  d <- oats_data()
  d[-c(2, 9, 23, 30, 44, 58, 61), ]
}

test_that("unbalanced: incremental F equals anova() of the lme4 fit", {
  d <- oats_unbalanced()
  m <- lme4::lmer(yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), d, REML = TRUE)
  f <- run_aidata(oats_at_lme4(d, m, list(denDF = -1L)))
  tab <- wald_table(f)
  ref <- anova(m)
  expect_equal(unname(tab[-1, "Finc"]), unname(ref[["F value"]]), tolerance = 1e-5)
  # Without denominator df there is no probability to report.
  expect_true(all(is.na(tab[, "denDF"])))
  expect_true(all(is.na(tab[, "Fprob"])))
})

# Kenward-Roger df of every fixed term, each tested in the model of the terms
# fitted up to it, by the formulas of the method evaluated densely in R at the
# fit's parameters with its covariance matrix of the parameters (the ratios
# and the residual scale relative to sigma2).
dense_kr_df <- function(f, d, terms) {
  g <- f$gammas
  n <- nrow(d)
  Z <- list(Block = model.matrix(~ Block - 1, d), BV = model.matrix(~ BV - 1, d))
  H <- diag(n) + g[["Block"]] * tcrossprod(Z$Block) + g[["BV"]] * tcrossprod(Z$BV)
  Hi <- solve(H)
  W <- matrix(0, 3, 3)
  W[upper.tri(W, TRUE)] <- f$ai[1:6]
  W[lower.tri(W)] <- t(W)[lower.tri(W)]
  form <- c("~ 1", paste("~", vapply(seq_along(terms), function(k)
    paste(vapply(terms[1:k], paste, "", collapse = ":"), collapse = " + "), "")))
  out <- fadj <- numeric(length(terms))
  for (k in seq_along(terms)) {
    X <- model.matrix(as.formula(form[k + 1]), d)
    X0 <- model.matrix(as.formula(form[k]), d)
    Lc <- which(!colnames(X) %in% colnames(X0))
    C <- solve(crossprod(X, Hi %*% X))
    dC <- lapply(Z, function(z) { u <- C %*% crossprod(X, Hi %*% z); tcrossprod(u) })
    G <- solve(C[Lc, Lc, drop = FALSE])
    M <- c(lapply(dC, function(dc) G %*% dc[Lc, Lc, drop = FALSE]), list(diag(length(Lc))))
    kr <- kr_df_from_m(M, W, length(Lc))
    out[k] <- kr[["m"]]
    fadj[k] <- kr[["fadj"]]
  }
  attr(out, "fadj") <- fadj
  out
}

test_that("unbalanced: Kenward-Roger df follow the dense formulas and pbkrtest", {
  d <- oats_unbalanced()
  terms <- list("Variety", "N", c("Variety", "N"))
  f <- oats_fit(d, terms = terms, options = list(denDF = 1L))
  tab <- wald_table(f)
  ref <- pmin(dense_kr_df(f, d, terms), f$nedf)
  # The table holds the df as computed (fractional); the probability uses
  # them rounded to the nearest integer.
  expect_equal(unname(tab[-1, "denDF"]), as.vector(ref), tolerance = 1e-3)
  expect_true(all(tab[-1, "denDF"] != round(tab[-1, "denDF"])))
  expect_equal(unname(tab[-1, "Fprob"]),
               unname(pf(tab[-1, "Finc"], tab[-1, "df"], round(tab[-1, "denDF"]),
                         lower.tail = FALSE)), tolerance = 1e-8)
  # The F values carry the Kenward-Roger factor e m / (m - 2).
  f0 <- oats_fit(d, terms = terms, options = list(denDF = -1L))
  expect_equal(unname(tab[-1, "Finc"] / wald_table(f0)[-1, "Finc"]), attr(ref, "fadj"),
               tolerance = 1e-5)
  skip_if_not_installed("pbkrtest")
  big <- lme4::lmer(yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), d, REML = TRUE)
  small <- update(big, . ~ . - Variety:N)
  kr <- pbkrtest::KRmodcomp(big, small)$stats
  expect_equal(ref[3], kr$ddf, tolerance = 1e-2)
  expect_equal(unname(tab[4, "denDF"]), kr$ddf, tolerance = 1e-2)
  # F scaled by the Kenward-Roger factor, as pbkrtest scales it.
  expect_equal(unname(tab[4, "Finc"]), kr$Fstat, tolerance = 1e-2)
})

# Wald F of the columns of `term` in the model of `form`, at the fit's
# (fixed) variances, densely in R.
dense_wald_f <- function(f, d, form, term) {
  g <- f$gammas / f$gammas[["R"]]
  Z <- list(model.matrix(~ Block - 1, d), model.matrix(~ BV - 1, d))
  H <- diag(nrow(d)) + g[["Block"]] * tcrossprod(Z[[1]]) + g[["BV"]] * tcrossprod(Z[[2]])
  X <- model.matrix(form, d)
  Hi <- solve(H)
  C <- solve(crossprod(X, Hi %*% X))
  b <- C %*% crossprod(X, Hi %*% d$yield)
  L <- which(attr(X, "assign") == match(term, attr(terms(form), "term.labels")))
  s2 <- if (f$gammas[["R"]] == 1) f$sigma2 else f$gammas[["R"]]
  drop(t(b[L]) %*% solve(C[L, L], b[L])) / length(L) / s2
}

oats_lme4 <- function(d) {
  lme4::lmer(yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), d, REML = TRUE)
}

test_that("conditional F leaves out the later terms that contain the tested one", {
  d <- oats_unbalanced()
  f <- run_aidata(oats_at_lme4(d, oats_lme4(d), list(denDF = -1L, ssType = 1L)))
  tab <- wald_table(f)
  ref <- c(dense_wald_f(f, d, yield ~ Variety + N, "Variety"),
           dense_wald_f(f, d, yield ~ Variety + N, "N"),
           dense_wald_f(f, d, yield ~ Variety * N, "Variety:N"))
  expect_equal(unname(tab[-1, "Fcon"]), ref, tolerance = 1e-6)
  # Marginality: the main effects below their interaction; the intercept
  # carries no code.
  expect_equal(unname(tab[, "M"]), c(0, 1, 1, 2))
  # The term fitted last is tested in the full model: F-con = F-inc.
  expect_equal(tab["Variety:N", "Fcon"], tab["Variety:N", "Finc"])
})

test_that("user F-test groups: computed with their own code, or refused with a warning", {
  d <- oats_unbalanced()
  terms <- list("Variety", "N", c("Variety", "N"))
  num <- function(a, nm) match(nm, a$tamInter$facnam)
  a <- oats_at_lme4(d, oats_lme4(d), list(denDF = -1L, ssType = 1L), terms)
  # N against Variety and the intercept: the model without Variety:N.
  a$aiOptions$Ftest <- c(5L, 3L, num(a, "N"), -num(a, "Variety"), -num(a, "(Intercept)"))
  f <- run_aidata(a)
  tab <- wald_table(f)
  expect_equal(tab["N", "M"], 15)
  expect_equal(tab["N", "Fcon"], dense_wald_f(f, d, yield ~ Variety + N, "N"), tolerance = 1e-6)
  # Variety against Variety:N: Variety:N loses rank once N leaves the model,
  # so the group cannot be computed; the usual test is given and the user
  # is told which group and why.
  a$aiOptions$Ftest <- c(4L, 2L, num(a, "Variety"), -num(a, "Variety:N"))
  expect_warning(f2 <- run_aidata(a), "F-test group 1 .*Variety")
  tab2 <- wald_table(f2)
  expect_equal(tab2["Variety", "M"], 1)
  expect_equal(tab2["Variety", "Fcon"], dense_wald_f(f2, d, yield ~ Variety + N, "Variety"),
               tolerance = 1e-6)
})

test_that("algebraic derivative blocks give the dense Kenward-Roger factor; numerical agrees", {
  d <- oats_unbalanced()
  terms <- list("Variety", "N", c("Variety", "N"))
  f <- oats_fit(d, terms = terms, options = list(denDF = 6L))
  # The tests belong to the final pass: its parameters are the last but one
  # column of the trace.
  tr <- f$trace
  fp <- f
  fp$gammas[c("Block", "BV", "R")] <- tr[c("Block", "BV", "R"), ncol(tr) - 1]
  ref <- dense_kr_df(fp, d, terms)
  Fd <- c(dense_wald_f(fp, d, yield ~ Variety, "Variety"),
          dense_wald_f(fp, d, yield ~ Variety + N, "N"),
          dense_wald_f(fp, d, yield ~ Variety * N, "Variety:N"))
  tab <- wald_table(f)
  expect_equal(unname(tab[-1, "Finc"]), Fd * attr(ref, "fadj"), tolerance = 1e-8)
  expect_equal(unname(tab[-1, "denDF"]), pmin(as.vector(ref), f$nedf), tolerance = 1e-6)
  num <- wald_table(oats_fit(d, terms = terms, options = list(denDF = 1L)))
  expect_equal(num[, "denDF"], tab[, "denDF"], tolerance = 1e-3)
  expect_equal(num[, "Finc"], tab[, "Finc"], tolerance = 1e-3)
})

test_that("a fixed variance takes no part in the denominator df", {
  # Block fixed at its estimate: only BV and the residual scale vary, in the
  # algebraic and the numerical method alike.
  d <- oats_unbalanced()
  terms <- list("Variety", "N", c("Variety", "N"))
  fit_with <- function(k) {
    a <- fixture_terms(d, "yield", terms, random = c("Block", "BV"), options = list(denDF = k))
    a$Gparam$Block$variance$initial[] <- 1.2
    a$Gparam$Block$variance$con <- "F"
    suppressWarnings(capture.output(f <- run_aidata(a)))
    f
  }
  alg <- fit_with(6L)
  expect_identical(unname(alg$gammas.con[7]), 4L)
  expect_false(anyNA(wald_table(alg)[, "denDF"]))
  num <- fit_with(1L)
  expect_equal(num$aov[, "denDF"], alg$aov[, "denDF"], tolerance = 1e-3)
  expect_equal(num$aov[, "Finc"], alg$aov[, "Finc"], tolerance = 1e-3)
})

test_that("the numerical method's passes leave the fit's own results untouched", {
  d <- oats_unbalanced()
  terms <- list("Variety", "N", c("Variety", "N"))
  with_df <- oats_fit(d, terms = terms, options = list(denDF = 1L))
  without <- oats_fit(d, terms = terms, options = list(denDF = -1L))
  for (k in c("gammas", "loglik", "sigma2", "ai", "coefficients", "vcoeff", "nedf", "yssqu"))
    expect_identical(with_df[[k]], without[[k]], info = k)
})

test_that("two residual sections: the AI rows after the scale placeholder keep their parameters", {
  # The final pass takes the placeholder's column out of the AI matrix; the
  # rows B, R1, R2 must meet their own derivative blocks, in both methods.
  a <- two_section_fixture(1L)
  suppressWarnings(capture.output(num <- run_aidata(a)))
  suppressWarnings(capture.output(none <- run_aidata(two_section_fixture(-1L))))
  ref <- dense_kr_two_sections(num, a)
  tab <- wald_table(num)
  expect_equal(tab["A", "denDF"], ref[["m"]], tolerance = 1e-2)
  expect_equal(tab["A", "Finc"] / wald_table(none)["A", "Finc"], ref[["fadj"]], tolerance = 1e-3)
  # The algebraic blocks of the section variances, at the final pass's
  # parameters (the last but one column of the trace).
  capture.output(expect_no_warning(alg <- run_aidata(two_section_fixture(6L))))
  fp <- alg
  tr <- alg$trace
  fp$gammas[c("B", "R1", "R2")] <- tr[c("B", "R1", "R2"), ncol(tr) - 1]
  ref6 <- dense_kr_two_sections(fp, a)
  expect_equal(wald_table(alg)["A", "denDF"], ref6[["m"]], tolerance = 1e-6)
  F0 <- dense_wald_sections(fp, a)
  expect_equal(wald_table(alg)["A", "Finc"], F0 * ref6[["fadj"]], tolerance = 1e-6)
  # The fits stop at slightly different passes: the methods' F factors agree.
  expect_equal(wald_table(alg)["A", "Finc"] / F0,
               tab["A", "Finc"] / wald_table(none)["A", "Finc"], tolerance = 1e-3)
})

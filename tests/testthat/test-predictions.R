# Predicted values, standard errors and standard errors of differences of
# fitted models against emmeans on the lme4 fit with the same variance
# parameters (asymptotic degrees of freedom).

skip_if_not_installed("lme4")
skip_if_not_installed("nlme")
skip_if_not_installed("emmeans")

# A fit with its variances fixed at lme4's, so that only the predictions are
# compared.
at_lme4 <- function(a, m) {
  vc <- as.data.frame(lme4::VarCorr(m))
  vc <- setNames(vc$vcov, vc$grp)
  a$aiOptions$fixgammas <- 1L
  for (g in setdiff(names(a$Gparam), "R")) {
    key <- if (g == "BV" && !"BV" %in% names(vc)) "Block:Variety" else g
    a$Gparam[[g]]$variance$initial[] <- vc[[key]]
  }
  a$Rparam$R$variance$initial[] <- vc[["Residual"]]
  a
}

# emmeans table and the minimum, mean and maximum SE of its pairwise
# differences.
emm <- function(m, spec, ...) {
  e <- suppressMessages(emmeans::emmeans(m, spec, lmer.df = "asymptotic", ...))
  s <- summary(e)
  p <- summary(pairs(e, by = NULL))$SE
  list(value = s$emmean, se = s$SE, sed = c(min(p), mean(p), max(p)))
}

expect_table <- function(fit, request, ip, ref, label) {
  got <- predicted_table(fit, request, ip)
  expect_equal(unname(got[, "predicted.value"]), ref$value, tolerance = 1e-6, label = label)
  expect_equal(unname(got[, "std.error"]), ref$se, tolerance = 1e-4, label = label)
  expect_true(all(got[, "status"] == 1), label = label)
  sed <- unname(fit$avsed[10 * (ip - 1) + 2:4])
  expect_equal(sed, ref$sed, tolerance = 1e-4, label = paste(label, "SED"))
}

oats_lme4 <- function(d) lme4::lmer(yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), d)

test_that("Oats: Variety, N and Variety:N tables equal emmeans", {
  d <- oats_data()
  m <- oats_lme4(d)
  a <- at_lme4(fixture_terms(d, "yield", list("Variety", "N", c("Variety", "N")),
                             random = c("Block", "BV")), m)
  req <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3)),
    list(classify = list(N = 1:4), sed = 2L),
    list(classify = list(N = 1:4, Variety = 1:3), sed = 1L),
    list(classify = list(Variety = 1:3), full = FALSE)))
  a$aiPredict <- req
  before <- unserialize(serialize(req, NULL))
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(a$aiPredict, before)
  expect_table(fit, req, 1, emm(m, ~Variety), "Variety")
  expect_table(fit, req, 2, emm(m, ~N), "N")
  expect_table(fit, req, 3, emm(m, ~Variety:N), "Variety:N")
  # The average-only statement: the root mean square SED in slot 1.
  ref <- emm(m, ~Variety)
  pr <- summary(pairs(emmeans::emmeans(m, ~Variety, lmer.df = "asymptotic")))$SE
  expect_equal(unname(fit$avsed[31]), sqrt(mean(pr^2)), tolerance = 1e-4)
  got <- predicted_table(fit, req, 4)
  expect_equal(unname(got[, 1]), ref$value, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), ref$se, tolerance = 1e-4)
  # vpvmat: the SED matrix of N, then the variance matrix of Variety:N.
  vN <- vcov(emmeans::emmeans(m, ~N, lmer.df = "asymptotic"))
  sedN <- sqrt(outer(diag(vN), diag(vN), "+") - 2 * vN)
  v12 <- vcov(emmeans::emmeans(m, ~Variety:N, lmer.df = "asymptotic"))
  # Variety's table asked for both matrices first.
  vV <- vcov(emmeans::emmeans(m, ~Variety, lmer.df = "asymptotic"))
  lowtri <- function(x, diag) unlist(lapply(seq_len(nrow(x)), function(i) x[i, seq_len(i - !diag)]))
  sedV <- sqrt(outer(diag(vV), diag(vV), "+") - 2 * vV)
  expected <- c(lowtri(vV, TRUE), lowtri(sedV, FALSE), lowtri(sedN, FALSE), lowtri(v12, TRUE))
  expect_equal(unname(fit$vpvmat), unname(expected), tolerance = 1e-4)
  expect_identical(names(fit$avsed)[1:4], c("overall", "min", "mean", "max"))
  expect_identical(colnames(fit$prdvals), c("predicted.value", "std.error", "status"))
  expect_true(any(grepl("simple averaging set: N", attr(fit$prdvals, "heading"))))
})

test_that("unbalanced data with a covariate: means and given values equal emmeans", {
  d <- oats_data()
  d <- d[-c(2, 9, 23, 30, 44, 58, 61), ]
  d$x <- round(sin(seq_len(nrow(d))) * 3 + 5, 2)
  m <- lme4::lmer(yield ~ Variety + N + x + (1 | Block) + (1 | BV), d)
  a <- at_lme4(fixture_lmm(d, "yield", fixed = c("Variety", "N"), covariates = "x",
                           random = c("Block", "BV")), m)
  req <- predict_request(a, c("Variety", "N", "x"), list(
    list(classify = list(Variety = 1:3)),
    list(classify = list(x = c(2, 6), Variety = 1:3)),
    list(classify = list(N = 1:4), weights = list(Variety = c(0.5, 0.3, 0.2)))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_table(fit, req, 1, emm(m, ~Variety), "Variety at the mean of x")
  ref <- emm(m, ~Variety | x, at = list(x = c(2, 6)))
  got <- predicted_table(fit, req, 2)
  expect_equal(unname(got[, 1]), ref$value, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), ref$se, tolerance = 1e-4)
  # N with Variety weighted 0.5, 0.3, 0.2: the same combination of the cell
  # means (Variety varies fastest in emmeans' grid).
  e <- emmeans::emmeans(m, ~Variety:N, lmer.df = "asymptotic")
  L <- kronecker(diag(4), matrix(c(0.5, 0.3, 0.2), 1))
  est <- summary(e)$emmean
  V <- vcov(e)
  got <- predicted_table(fit, req, 3)
  expect_equal(unname(got[, 1]), drop(L %*% est), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(L %*% V %*% t(L))), tolerance = 1e-4)
})

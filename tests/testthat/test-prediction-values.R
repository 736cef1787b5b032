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
emm <- function(m, terms, ...) {
  e <- suppressMessages(emmeans::emmeans(m, terms, lmer.df = "asymptotic", ...))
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

# The Oats interaction model fitted by lme4 to d and the fixture at its
# variances.
oats_interaction_case <- function(d) {
  m <- oats_lme4(d)
  list(m = m, a = at_lme4(fixture_terms(d, "yield", list("Variety", "N", c("Variety", "N")),
                                        random = c("Block", "BV")), m))
}

# Unbalanced Oats with a covariate x: the lme4 fit and the fixture at its
# variances.
oats_covariate_case <- function() {
  d <- oats_data()
  d <- d[-c(2, 9, 23, 30, 44, 58, 61), ]
  d$x <- round(sin(seq_len(nrow(d))) * 3 + 5, 2)
  m <- lme4::lmer(yield ~ Variety + N + x + (1 | Block) + (1 | BV), d)
  list(m = m, a = at_lme4(fixture_lmm(d, "yield", fixed = c("Variety", "N"), covariates = "x",
                                      random = c("Block", "BV")), m))
}

test_that("Oats: Variety, N and Variety:N tables equal emmeans", {
  d <- oats_data()
  oc <- oats_interaction_case(d)
  m <- oc$m
  a <- oc$a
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
  cs <- oats_covariate_case()
  m <- cs$m
  a <- cs$a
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

test_that("a term list leaves out the terms it marks, read one code per term in equation order", {
  cs <- oats_covariate_case()
  m <- cs$m
  a <- cs$a
  eqord <- a$tamInter$facnam[a$tamInter$neword]
  req <- predict_request(a, c("Variety", "N", "x"), list(
    list(classify = list(Variety = 1:3), terms = ifelse(eqord == "x", -1L, 0L))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  # The same linear functions of the lme4 coefficients without x.
  e <- suppressMessages(emmeans::emmeans(m, ~Variety, lmer.df = "asymptotic"))
  L <- e@linfct
  L[, "x"] <- 0
  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, 1]), drop(L %*% lme4::fixef(m)), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(L %*% as.matrix(vcov(m)) %*% t(L))), tolerance = 1e-4)
  expect_true(any(attr(fit$prdvals, "heading") == "- x is ignored in this prediction"))

  # Leaving out the interaction of the overparameterised Oats model gives
  # functions that are not estimable: status 3 and no standard error.
  d <- oats_data()
  a <- fixture_terms(d, "yield", list("Variety", "N", c("Variety", "N")), random = c("Block", "BV"))
  eqord <- a$tamInter$facnam[a$tamInter$neword]
  req <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), terms = ifelse(eqord == "Variety:N", -1L, 0L))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, "status"]), rep(3, 3))
  expect_equal(unname(got[, "std.error"]), rep(1e37, 3))
  expect_true(any(attr(fit$prdvals, "heading") == "- Aliased cells: 3"))
})

test_that("generalized models: back-transformed values equal emmeans on the response scale", {
  # (family code, link code, family, response, half-difference SE of the Part)
  half <- function(g) function(x, s) (g(x + s) - g(x - s)) / 2
  cases <- list(
    list("binomial logit", 2, 2, binomial("logit"), function(lp, n) rbinom(length(lp), n, plogis(lp)) / n,
         function(x, s) plogis(x) - plogis(x - s)),
    list("binomial probit", 2, 3, binomial("probit"), function(lp, n) rbinom(length(lp), n, pnorm(lp)) / n,
         half(pnorm)),
    list("binomial cloglog", 2, 4, binomial("cloglog"),
         function(lp, n) rbinom(length(lp), n, 1 - exp(-exp(lp / 2))) / n,
         half(function(u) 1 - exp(-exp(u)))),
    list("Poisson log", 3, 5, poisson("log"), function(lp, n) rpois(length(lp), exp(lp + 1)),
         half(exp)))
  for (cs in cases) {
    set.seed(7)
    n <- 60
    d <- data.frame(A = factor(rep(1:3, length.out = n)), x = round(runif(n), 3))
    d$n <- sample(3:9, n, replace = TRUE)
    d$y <- cs[[5]](-0.3 + 0.4 * as.numeric(d$A) + 0.8 * d$x, d$n)
    binom <- cs[[2]] == 2
    a <- fixture_glm(d, "y", cs[[2]], cs[[3]], fixed = "A", covariates = "x",
                     total = if (binom) "n" else NULL, options = list(maxit = 30L, glmminloop = 10L))
    req <- predict_request(a, c("A", "x"), list(list(classify = list(A = 1:3))), pvcol = 5L)
    a$aiPredict <- req
    f <- suppressWarnings(fit_glm(a))
    g <- if (binom) glm(y ~ A + x, cs[[4]], d, weights = n) else glm(y ~ A + x, cs[[4]], d)
    link <- summary(emmeans::emmeans(g, ~A))
    resp <- as.data.frame(summary(emmeans::emmeans(g, ~A, type = "response")))
    p <- f$prdvals
    expect_identical(colnames(p), c("predicted.value", "std.error", "status", "transformed.value",
                                    "approx.se"), label = cs[[1]])
    expect_equal(unname(p[, 1]), link$emmean, tolerance = 1e-6, label = cs[[1]])
    expect_equal(unname(p[, 2]), link$SE, tolerance = 1e-4, label = cs[[1]])
    expect_equal(unname(p[, 4]), resp[[2]], tolerance = 1e-6, label = cs[[1]])
    # The standard error on the response scale is a difference of the
    # inverse link over one standard error, close to the delta method's.
    expect_equal(unname(p[, 5]), abs(cs[[6]](link$emmean, link$SE)), tolerance = 1e-4, label = cs[[1]])
    expect_equal(unname(p[, 5]), resp$SE, tolerance = 0.05, label = cs[[1]])
  }
})

test_that("a prediction workspace too small for the design or its vectors ends the fit with a clear error", {
  d <- oats_data()
  a <- fixture_terms(d, "yield", list("Variety", "N", c("Variety", "N")), random = c("Block", "BV"))
  a$aiPredict <- predict_request(a, c("Variety", "N"),
                                 rep(list(list(classify = list(N = 1:4, Variety = 1:3))), 10))
  err <- function(pw) {
    a$aiOptions$pworkspace <- pw
    tryCatch({ suppressWarnings(run_aidata(a)); "" }, error = function(e) conditionMessage(e))
  }
  # The store fills up in statement 9: its values would have no variances.
  expect_match(err(7000), "^Prediction statement 9 does not fit in the prediction design store")
  expect_match(err(9000), "^The prediction design store is too small for the prediction vectors")
  fit <- suppressWarnings(run_aidata(a))
  expect_equal(dim(fit$prdvals), c(120L, 3L))
  expect_true(all(fit$prdvals[, "status"] == 1))
})

test_that("PRESENT averaging over the combinations in the data equals emmeans with flat weights", {
  d <- oats_data()
  # One Variety x N cell is empty, and a few plots more are lost.
  d <- d[-c(which(d$Variety == "Victory" & d$N == "0.6"), 2, 9, 23), ]
  oc <- oats_interaction_case(d)
  m <- oc$m
  a <- oc$a
  req <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), present = c("Variety", "N")),
    list(classify = list(N = 1:4), present = c("Variety", "N")),
    list(classify = list(Variety = 1:3))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_table(fit, req, 1, emm(m, ~Variety, weights = "flat"), "Variety over present N")
  expect_table(fit, req, 2, emm(m, ~N, weights = "flat"), "N over present Variety")
  h <- attr(fit$prdvals, "heading")
  expect_true(any(h == "- The present averaging set: N"))
  # Simple averaging over N cannot reach the empty cell: Victory is not
  # estimable, as in emmeans.
  got <- predicted_table(fit, req, 3)
  ref <- emm(m, ~Variety)
  expect_equal(unname(got[, "status"]), c(1, 1, 3))
  expect_equal(unname(got[1:2, 1]), ref$value[1:2], tolerance = 1e-6)
  expect_equal(unname(got[1:2, 2]), ref$se[1:2], tolerance = 1e-4)
  expect_equal(unname(got[3, 2]), 1e37)
  expect_true(any(h == "- Aliased cells: 1"))
})

test_that("ASSOCIATE averaging of nested factors equals emmeans with the nesting", {
  set.seed(3)
  d <- data.frame(Family = factor(rep(1:3, each = 2)), Line = factor(rep(1:2, 3)))
  d <- d[rep(1:6, times = c(3, 4, 5, 3, 4, 6)), ]
  d$Block <- factor(rep(1:5, length.out = nrow(d)))
  d$LineU <- factor(paste(d$Family, d$Line))  # lines numbered across families
  d$y <- 10 + as.numeric(d$Family) + rnorm(6)[as.integer(d$LineU)] +
    rnorm(5)[as.integer(d$Block)] + rnorm(nrow(d))
  m <- lme4::lmer(y ~ Family/Line + (1 | Block), d)
  a <- at_lme4(fixture_terms(d, "y", list("Family", "LineU"), random = "Block"), m)
  req <- predict_request(a, c("Family", "LineU"), list(
    list(classify = list(Family = 1:3)),
    list(classify = list(LineU = 1:6)),
    list(classify = list())), associate = c("Family", "LineU"))
  a$aiPredict <- req
  before <- unserialize(serialize(req, NULL))
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(a$aiPredict, before)
  em <- function(terms) {
    e <- suppressMessages(emmeans::emmeans(m, terms, lmer.df = "asymptotic"))
    s <- summary(e, by = NULL)
    list(value = s$emmean, se = s$SE)
  }
  # Family: its lines averaged within it; a line: at the family it is
  # nested in; the overall mean: every family's line average equally.
  cases <- list(list(1, em(~Family)), list(2, em(~Line | Family)), list(3, em(~1)))
  for (cs in cases) {
    got <- predicted_table(fit, req, cs[[1]])
    expect_equal(unname(got[, 1]), cs[[2]]$value, tolerance = 1e-6, label = cs[[1]])
    expect_equal(unname(got[, 2]), cs[[2]]$se, tolerance = 1e-4, label = cs[[1]])
  }
  expect_true(any(attr(fit$prdvals, "heading") == "- Associated factors: Family LineU "))

  # Weights on the nested factor: a family is its lines' weighted mean, the
  # overall mean every line by its weight.
  w <- c(0.3, 0.7, 0.5, 0.5, 0.9, 0.1)
  reqw <- predict_request(a, c("Family", "LineU"), list(
    list(classify = list(Family = 1:3), weights = list(LineU = w)),
    list(classify = list(), weights = list(LineU = w / 3))), associate = c("Family", "LineU"))
  a5 <- a
  a5$aiPredict <- reqw
  fit5 <- suppressWarnings(run_aidata(a5))
  e <- suppressMessages(emmeans::emmeans(m, ~Line | Family, lmer.df = "asymptotic"))
  cells <- summary(e, by = NULL)$emmean
  V <- vcov(e)
  for (cs in list(list(1, kronecker(diag(3), t(c(1, 1))) %*% diag(w)), list(2, t(w / 3)))) {
    got <- predicted_table(fit5, reqw, cs[[1]])
    L <- cs[[2]]
    expect_equal(unname(got[, 1]), drop(L %*% cells), tolerance = 1e-6, label = cs[[1]])
    expect_equal(unname(got[, 2]), sqrt(diag(L %*% V %*% t(L))), tolerance = 1e-4, label = cs[[1]])
  }

  # A term averaging both nested factors at once: the nested factor first
  # (LineU:Family) pairs each line with its family and weights it as a
  # line, the same tables as before, with a note on the console once.
  a4 <- at_lme4(fixture_terms(d, "y", list("Family", "LineU", c("LineU", "Family")), random = "Block"), m)
  a4$aiPredict <- req
  out <- console_lines(fit4 <- suppressWarnings(run_aidata(a4)))
  for (cs in cases) {
    got <- predicted_table(fit4, req, cs[[1]])
    expect_equal(unname(got[, 1]), cs[[2]]$value, tolerance = 1e-6, label = cs[[1]])
    expect_equal(unname(got[, 2]), cs[[2]]$se, tolerance = 1e-4, label = cs[[1]])
  }
  # Written for the first value of the statement that averages both.
  expect_identical(sum(grepl("Model term LineU:Family involves two associated factors", out)), 1L)
  # The outer factor first (Family:LineU) cannot be weighted: the statement
  # fails and the fit ends.
  a3 <- fixture_terms(d, "y", list("Family", "LineU", c("Family", "LineU")), random = "Block")
  a3$aiPredict <- predict_request(a3, c("Family", "LineU"), list(list(classify = list())),
                                  associate = c("Family", "LineU"))
  w3 <- character(0)
  out <- console_lines(err <- withCallingHandlers(
    tryCatch({ run_aidata(a3); "" }, error = function(e) conditionMessage(e)),
    warning = function(x) { w3 <<- c(w3, conditionMessage(x)); invokeRestart("muffleWarning") }))
  expect_identical(err, "Predict terminated.")
  expect_true(any(startsWith(w3, "Predict: K7VPRD failure 799.")))
  expect_true(any(grepl("Unable to properly weight Family:LineU", out, fixed = TRUE)))

  # A data set in which a line occurs in two families is no nesting.
  d2 <- d
  d2$LineU[1] <- d2$LineU[nrow(d2)]
  a2 <- fixture_terms(d2, "y", list("Family", "LineU"), random = "Block")
  a2$aiPredict <- predict_request(a2, c("Family", "LineU"), list(list(classify = list(Family = 1:3))),
                                  associate = c("Family", "LineU"))
  w <- character(0)
  err <- withCallingHandlers(
    tryCatch({ run_aidata(a2); "" }, error = function(e) conditionMessage(e)),
    warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
  expect_identical(err, "Predict terminated.")
  expect_true(any(startsWith(w, "Predict: Nesting error or failure to set up association.")))

  # An entry with fewer levels than the one before it stands for the two
  # crossed: Family after LineU is the line-by-family combination, and a
  # family classified alone takes the lines the data pair it with, equally.
  ax <- a
  ax$aiPredict <- predict_request(a, c("Family", "LineU"), list(list(classify = list(Family = 1:3))),
                                  associate = c("LineU", "Family"))
  got <- predicted_table(suppressWarnings(run_aidata(ax)), ax$aiPredict, 1)
  expect_equal(unname(got[, 1]), cases[[1]][[2]]$value, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), cases[[1]][[2]]$se, tolerance = 1e-4)
  # Averaged with equal weights, the families count equally, each the mean
  # of the lines the data pair it with: the overall mean of emmeans.
  ax$aiPredict <- predict_request(a, c("Family", "LineU"),
                                  list(list(classify = list(), weights = list(Family = rep(1 / 3, 3)))),
                                  associate = c("LineU", "Family"))
  got <- predicted_table(suppressWarnings(run_aidata(ax)), ax$aiPredict, 1)
  expect_equal(unname(got[, 1]), cases[[3]][[2]]$value, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), cases[[3]][[2]]$se, tolerance = 1e-4)

  # A classified factor C between the two nested factors of a term breaks
  # their pair: Family:C:LineU and LineU:C:Family are both evaluated, with
  # neither the weighting fault nor the note, and C's means average every
  # line equally (emmeans with the nesting).
  dc <- d
  dc$C <- factor(rep(1:2, length.out = nrow(dc)))
  dc$y <- dc$y + c(0, 1.5)[dc$C] + rnorm(nrow(dc), sd = 0.5)
  mc <- lme4::lmer(y ~ Family/Line + C + C:Family:Line + (1 | Block), dc)
  ref <- summary(suppressMessages(emmeans::emmeans(mc, ~C, lmer.df = "asymptotic")))
  for (term in list(c("Family", "C", "LineU"), c("LineU", "C", "Family"))) {
    ac <- at_lme4(fixture_terms(dc, "y", list("Family", "LineU", "C", term), random = "Block"), mc)
    ac$aiPredict <- predict_request(ac, c("Family", "LineU", "C"), list(list(classify = list(C = 1:2))),
                                    associate = c("Family", "LineU"))
    out <- console_lines(fitc <- run_aidata(ac))
    got <- predicted_table(fitc, ac$aiPredict, 1)
    label <- paste(term, collapse = ":")
    expect_equal(unname(got[, 1]), ref$emmean, tolerance = 1e-6, label = label)
    expect_equal(unname(got[, 2]), ref$SE, tolerance = 1e-4, label = label)
    expect_false(any(grepl("Unable to properly weight|involves two associated factors", out)), label = label)
  }
})

test_that("ASSOCIATE with a crossed entry (blocks numbered within sites) equals emmeans with the nesting", {
  # Blocks are numbered 1 .. 3 within each of 4 sites, two blocks a site:
  # Block after Site in the list stands for the site-by-block combination.
  set.seed(9)
  blocks <- list(1:2, 2:3, c(1, 3), 1:2)
  d <- do.call(rbind, lapply(1:4, function(s) data.frame(Site = s, Block = rep(blocks[[s]], each = 3))))
  d$Site <- factor(d$Site)
  d$Block <- factor(d$Block)
  d$SB <- factor(paste(d$Site, d$Block))
  d$y <- 10 + as.numeric(d$Site) + 0.5 * as.numeric(d$Block) + rnorm(nlevels(d$SB))[as.integer(d$SB)] +
    rnorm(nrow(d), 0, 0.5)
  present <- unique(d[, c("Site", "Block")])
  models <- list(
    list(what = "blocks random within sites",
         m = lme4::lmer(y ~ Site + Block + (1 | SB), d),
         a = function(m) at_lme4(fixture_terms(d, "y", list("Site", "Block"), random = "SB"), m),
         ips = 1:4),
    list(what = "a fixed block-by-site term",
         m = lm(y ~ Site + Block + Block:Site, d),
         a = function(m) fixture_terms(d, "y", list("Site", "Block", c("Block", "Site"))),
         ips = c(1, 3, 4)))
  for (md in models) {
    a <- md$a(md$m)
    req <- predict_request(a, c("Site", "Block"), list(
      list(classify = list(Site = 1:4)),
      list(classify = list(Site = 1:2, Block = 1:3)),
      list(classify = list()),
      list(classify = list(Block = 1:3))), associate = c("Site", "Block"))
    a$aiPredict <- req
    out <- utils::capture.output(fit <- suppressWarnings(run_aidata(a)))
    e <- suppressMessages(emmeans::emmeans(md$m, ~Block * Site, lmer.df = "asymptotic"))
    g <- suppressMessages(summary(e))
    cell <- function(s, b) as.numeric(g$Site == s & g$Block == b)
    is_present <- function(s, b) any(present$Site == s & present$Block == b)
    avg <- function(pairs) {
      pairs <- Filter(function(p) is_present(p[1], p[2]), pairs)
      Reduce(`+`, lapply(pairs, function(p) cell(p[1], p[2]))) / length(pairs)
    }
    L <- list(
      # A site: its own blocks, equally.
      t(sapply(1:4, function(s) avg(lapply(1:3, function(b) c(s, b))))),
      # Site and block given.
      t(sapply(1:6, function(i) cell((i - 1) %/% 3 + 1, (i - 1) %% 3 + 1))),
      # Every site-by-block combination in the data, equally.
      t(avg(lapply(seq_len(nrow(present)), function(i) as.numeric(present[i, ])))),
      # A block: the sites it is numbered in, equally.
      t(sapply(1:3, function(b) avg(lapply(1:4, function(s) c(s, b))))))
    # Cells absent from the data are not estimable under the fixed
    # block-by-site term; no row uses them.
    ok <- !is.na(g$emmean)
    V <- vcov(e)[ok, ok]
    for (ip in md$ips) {
      got <- predicted_table(fit, req, ip)
      label <- paste(md$what, "statement", ip)
      Lk <- L[[ip]][, ok, drop = FALSE]
      expect_true(all(L[[ip]][, !ok] == 0), label = label)
      expect_equal(unname(got[, 1]), drop(Lk %*% g$emmean[ok]), tolerance = 1e-6, label = label)
      expect_equal(unname(got[, 2]), sqrt(diag(Lk %*% V %*% t(Lk))), tolerance = 1e-4, label = label)
      expect_true(all(got[, "status"] == 1), label = label)
    }
  }
})

test_that("user weights of PRESENT cells weight each cell, in either factor order, a short list over the non-empty cells", {
  d <- oats_data()
  oc <- oats_interaction_case(d)
  m <- oc$m
  a <- oc$a
  w <- c(0.1, 0.2, 0.3, 0.4)
  req <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), present = c("Variety", "N"), prwts = rep(w, times = 3)),
    list(classify = list(Variety = 1:3), present = c("N", "Variety"), prwts = rep(w, each = 3))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  e <- emmeans::emmeans(m, ~Variety:N, lmer.df = "asymptotic")
  L <- kronecker(t(w), diag(3))  # Variety varies fastest in emmeans' grid
  for (ip in 1:2) {
    got <- predicted_table(fit, req, ip)
    expect_equal(unname(got[, 1]), drop(L %*% summary(e)$emmean), tolerance = 1e-6, label = ip)
    expect_equal(unname(got[, 2]), sqrt(diag(L %*% vcov(e) %*% t(L))), tolerance = 1e-4, label = ip)
  }
  expect_true(any(grepl("User supplied PRESENT weights", attr(fit$prdvals, "heading"))))

  # Without the Victory x 0.6 cell: 11 weights go to the 11 non-empty cells.
  d <- d[!(d$Variety == "Victory" & d$N == "0.6"), ]
  oc <- oats_interaction_case(d)
  m <- oc$m
  a <- oc$a
  w3 <- c(0.2, 0.3, 0.5)
  req <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), present = c("Variety", "N"), prwts = c(w, w, w3))))
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  e <- suppressMessages(emmeans::emmeans(m, ~Variety:N, lmer.df = "asymptotic"))
  s <- summary(e)
  ok <- !is.na(s$emmean)
  L <- rbind(c(w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4], 0, 0),
             c(0, w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4], 0),
             c(0, 0, w3[1], 0, 0, w3[2], 0, 0, w3[3], 0, 0, 0))[, ok]
  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[, 1]), drop(L %*% s$emmean[ok]), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(L %*% vcov(e)[ok, ok] %*% t(L))), tolerance = 1e-4)
})

test_that("a short PRESENT weight list that does not match the non-empty cells warns and weights them in order", {
  # Cells in the order of the PRESENT list (Variety, then N fastest); the
  # weights go to the non-empty cells in that order, the cells left over get
  # 0 and weights left over are not used.
  cases <- list(
    list(label = "one weight too few", w = (1:10) / 10,
         drop = list(c("Victory", "0.6"))),
    list(label = "one weight too many", w = (1:11) / 10,
         drop = list(c("Victory", "0.6"), c("Golden Rain", "0"))))
  for (cs in cases) {
    d <- oats_data()
    for (cell in cs$drop) d <- d[!(d$Variety == cell[1] & d$N == cell[2]), ]
    oc <- oats_interaction_case(d)
    a <- oc$a
    req <- predict_request(a, c("Variety", "N"), list(
      list(classify = list(Variety = 1:3), present = c("Variety", "N"), prwts = cs$w)))
    a$aiPredict <- req
    warns <- character(0)
    fit <- withCallingHandlers(run_aidata(a), warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_true("PRWTS list was short and does not match non-zero cell count" %in% warns,
                label = cs$label)
    cells <- expand.grid(N = levels(d$N), Variety = levels(d$Variety), stringsAsFactors = FALSE)
    full <- table(d$Variety, d$N)[cbind(cells$Variety, cells$N)] > 0
    cw <- numeric(nrow(cells))
    k <- min(length(cs$w), sum(full))
    cw[which(full)[seq_len(k)]] <- cs$w[seq_len(k)]
    e <- suppressMessages(emmeans::emmeans(oc$m, ~Variety:N, lmer.df = "asymptotic"))
    s <- summary(e)
    ok <- !is.na(s$emmean)
    at <- match(paste(s$Variety, s$N), paste(cells$Variety, cells$N))
    L <- t(sapply(levels(d$Variety), function(v) ifelse(s$Variety == v, cw[at], 0)))[, ok]
    got <- predicted_table(fit, req, 1)
    expect_equal(unname(got[, 1]), unname(drop(L %*% s$emmean[ok])), tolerance = 1e-6, label = cs$label)
    expect_equal(unname(got[, 2]), unname(sqrt(diag(L %*% vcov(e)[ok, ok] %*% t(L)))), tolerance = 1e-4,
                 label = cs$label)
  }
})

test_that("a Gamma model with the inverse link is back-transformed by the reciprocal", {
  set.seed(11)
  d <- data.frame(A = factor(rep(1:3, length.out = 60)), x = round(runif(60), 3))
  lp <- 0.2 + 0.15 * as.numeric(d$A) + 0.1 * d$x
  d$y <- rgamma(60, shape = 8, rate = 8 * lp)
  a <- fixture_glm(d, "y", 4L, 7L, fixed = "A", covariates = "x",
                   options = list(maxit = 30L, glmminloop = 10L))
  req <- predict_request(a, c("A", "x"), list(list(classify = list(A = 1:3))), pvcol = 5L)
  a$aiPredict <- req
  f <- suppressWarnings(fit_glm(a))
  g <- glm(y ~ A + x, Gamma("inverse"), d)
  p <- f$prdvals
  expect_equal(unname(p[, 1]), summary(emmeans::emmeans(g, ~A))$emmean, tolerance = 1e-6)
  expect_equal(unname(p[, 4]), unname(1 / p[, 1]), tolerance = 1e-12)
  expect_equal(unname(p[, 4]), summary(emmeans::emmeans(g, ~A, type = "response"))$response,
               tolerance = 1e-6)
  expect_equal(unname(p[, 5]), unname(abs(1 / (p[, 1] + p[, 2]) - 1 / (p[, 1] - p[, 2])) / 2), tolerance = 1e-12)
})

test_that("averaging weights: excess weights are ignored, too few end the fit with the weight warning", {
  d <- oats_data()
  oc <- oats_interaction_case(d)
  m <- oc$m
  a <- oc$a
  w <- c(0.1, 0.2, 0.3, 0.4)
  a$aiPredict <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), weights = list(N = w)),
    list(classify = list(Variety = 1:3), weights = list(N = c(w, 0.7)))))
  fit <- suppressWarnings(run_aidata(a))
  expect_equal(unname(predicted_table(fit, a$aiPredict, 2)), unname(predicted_table(fit, a$aiPredict, 1)))
  a$aiPredict <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), weights = list(N = c(0.5, 0.5)))))
  warns <- character(0)
  err <- withCallingHandlers(tryCatch(run_aidata(a), error = function(e) conditionMessage(e)),
                             warning = function(w) {
                               warns <<- c(warns, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_match(err, "Predict terminated.", fixed = TRUE)
  expect_true(any(grepl("Predict: Failed to determine factor weight.", warns, fixed = TRUE)))
})

test_that("a random factor averaged without weights is left out, with weights averaged, by either rule of statement slot 13", {
  # Unbalanced Oats, Block random.  Averaged without a weight position,
  # Block adds nothing (the rule of slot 13 excludes only such factors
  # anyway); with equal weights generated over the blocks in the data or
  # with the user's weights it adds their weighted BLUPs, whatever the
  # rule.  Against the mixed-model equations in dense algebra at the fit's
  # variances.
  d <- oats_data()
  set.seed(5)
  d <- d[-sample(nrow(d), 9), ]
  a <- fixture_terms(d, "yield", list("Variety", "N"), random = "Block")
  w <- c(0.3, 0.1, 0.1, 0.2, 0.2, 0.1)
  weights <- list(none = rep(0, 6), generated = rep(1 / 6, 6), user = w)
  stmts <- list()
  for (nm in names(weights))
    for (rule in 0:1) {
      s <- list(classify = list(Variety = 1:3), slot13 = rule)
      if (nm == "generated") s$generate <- "Block"
      if (nm == "user") s$weights <- list(Block = w)
      stmts <- c(stmts, list(s))
    }
  req <- predict_request(a, c("Variety", "Block"), stmts)
  a$aiPredict <- req
  fit <- suppressWarnings(run_aidata(a))
  expect_identical(fit$converge, 1L)
  X <- model.matrix(~ Variety + N, d)
  Z <- model.matrix(~ Block - 1, d)
  s2 <- fit$sigma2
  ratio <- fit$gammas[["Block"]]
  C <- s2 * solve(rbind(cbind(crossprod(X), crossprod(X, Z)),
                        cbind(crossprod(Z, X), crossprod(Z) + diag(1 / ratio, ncol(Z)))))
  sol <- C %*% c(crossprod(X, d$yield), crossprod(Z, d$yield)) / s2
  # Each variety with N averaged equally.
  Lx <- cbind(1, rbind(c(0, 0), c(1, 0), c(0, 1)), matrix(1 / 4, 3, 3))
  ip <- 0L
  for (nm in names(weights)) {
    L <- cbind(Lx, matrix(weights[[nm]], 3, 6, byrow = TRUE))
    for (rule in 0:1) {
      ip <- ip + 1L
      got <- predicted_table(fit, req, ip)
      label <- paste(nm, "weights, rule", rule)
      expect_equal(unname(got[, "predicted.value"]), drop(L %*% sol), tolerance = 1e-6, label = label)
      expect_equal(unname(got[, "std.error"]), sqrt(diag(L %*% C %*% t(L))), tolerance = 1e-4,
                   label = label)
    }
  }
})

# PRESENT averaging that cannot be formed (a workspace too small for a
# statement's tables or for the counts, a table too large to index, a data
# row touching three levels of a factor) and user PRESENT weights (PRWTS)
# that cannot be used or that fall on empty cells.

# A fit's outcome: its value or error text, the warnings and the console
# lines.
outcome <- function(a) {
  warns <- character(0)
  out <- console_lines(res <- withCallingHandlers(
    tryCatch(run_aidata(a), error = function(e) structure(conditionMessage(e), class = "fit-error")),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  list(fit = res, error = if (inherits(res, "fit-error")) unclass(res) else "", warnings = warns, out = out)
}

# A fixed factor A (3 levels) and two random factors F1, F2 (k1 x k2 levels,
# every combination once).
# The records come in the order of the PRESENT cells (F2 fastest), so the
# sparse count list grows by appending: it holds its k1 k2 cells in k1 k2 + 1
# words.  `keep`: the records kept.
grid_case <- function(k1, k2, statements, pworkspace, keep = NULL) {
  set.seed(5)
  d <- expand.grid(F2 = factor(seq_len(k2)), F1 = factor(seq_len(k1)))[, 2:1]
  if (!is.null(keep)) d <- d[keep, ]
  d$A <- factor(rep(1:3, length.out = nrow(d)))
  d$y <- round(rnorm(nrow(d)) + as.numeric(d$A), 3)
  a <- fixture_lmm(d, "y", fixed = "A", random = c("F1", "F2"),
                   options = list(maxit = 2L, pworkspace = pworkspace))
  a$aiPredict <- predict_request(a, c("A", "F1", "F2"), statements)
  a
}

# Words of the PRESENT workspace for a prediction workspace of pw words: what
# is left behind the design store (an eighth) and the code table (1000 + 2 neq).
present_words <- function(pw, neq) pw - (2 * (pw %/% 16) + 1) - (1000 + 2 * neq)

test_that("a PRESENT table that does not fit its workspace or cannot be indexed ends the fit", {
  st1 <- list(list(classify = list(A = 1:3), present = c("F1", "F2")))
  st2 <- c(list(list(classify = list(A = 1:3))), st1)
  neq <- grid_case(40, 40, st1, 1e5)$tamInter$neq
  # 1600 cells, every one counted: the sparse list needs 1601 words; the
  # statement's table beside it 2 x 1600 + 1; both fit from 3201 words on.
  err <- function(pw, st = st1, keep = NULL) outcome(grid_case(40, 40, st, pw, keep))$error
  expect_lte(present_words(3000, neq), 1600)
  expect_equal(err(3000), "Error forming prediction design.")  # the count list is full
  expect_gt(present_words(4000, neq), 1601)
  expect_lt(present_words(4000, neq), 3201)
  # The statement gets no PRESENT table (status -4): the tables stop, also
  # when no value at all was formed.  A statement before it is formed, but
  # the fit still ends at the tables.
  expect_equal(err(4000), "Prediction aborted")
  expect_equal(err(4000, st2), "Prediction aborted")
  expect_equal(err(4000, st2[1]), "")
  expect_gte(present_words(5000, neq), 3201)
  ok <- outcome(grid_case(40, 40, st2, 5000))
  expect_equal(ok$error, "")
  # The random factors are left out of the values: both tables are the
  # fixed effects' A means.
  req <- grid_case(40, 40, st2, 5000)$aiPredict
  expect_equal(unname(predicted_table(ok$fit, req, 2)[, 1]), unname(predicted_table(ok$fit, req, 1)[, 1]),
               tolerance = 1e-10)

  # 1000 of the 1600 cells in the data: the counts (1001 words) and the room
  # for the statement (2001) fit, the dense group table of 1600 cells behind
  # the counts does not (2601): every statement is abandoned.
  set.seed(9)
  keep <- sort(sample(1600, 1000))
  expect_true(present_words(4000, neq) >= 2001 && present_words(4000, neq) < 2601)
  expect_equal(err(4000, keep = keep), "Error forming prediction design.")
  expect_equal(err(4500, keep = keep), "")

  # Four factors of 216 levels: 216^4 cells pass 2^31 - 1, whatever the
  # workspace; three of them are counted.
  set.seed(2)
  n <- 216
  d <- data.frame(G1 = factor(1:n), G2 = factor(sample(n)), G3 = factor(sample(n)),
                  G4 = factor(sample(n)), A = factor(rep(1:3, 72)), y = round(rnorm(n), 3))
  a <- fixture_lmm(d, "y", fixed = "A", random = c("G1", "G2", "G3", "G4"),
                   options = list(maxit = 2L, pworkspace = 1e6, fixgammas = 1L))
  g <- c("G1", "G2", "G3", "G4")
  a$aiPredict <- predict_request(a, c("A", g), list(list(classify = list(A = 1:3), present = g)))
  expect_equal(outcome(a)$error, "Error forming prediction design.")
  a$aiPredict <- predict_request(a, c("A", g), list(list(classify = list(A = 1:3), present = g[1:3])))
  r <- outcome(a)
  expect_equal(r$error, "")
  expect_equal(unname(r$fit$prdvals[, "status"]), c(1, 1, 1))

  # A PRESENT factor without a main effect in the model (N only within
  # Variety:N) has no levels to count by.
  skip_if_not_installed("nlme")
  o <- oats_data()
  b <- fixture_terms(o, "yield", list("Variety", c("Variety", "N")), random = c("Block", "BV"))
  b$aiPredict <- predict_request(b, c("Variety", "N"),
                                 list(list(classify = list(Variety = 1:3), present = c("Variety", "N"))))
  expect_equal(outcome(b)$error, "Error forming prediction design.")
})

test_that("a data row on three levels of a PRESENT factor ends the prediction", {
  # b's equations take b's level and those of two scaled memberships b2
  # and b3 (code -12, factor 1): a row may touch two levels of b, in both
  # of whose cells it counts, but not three.
  n <- 24
  b <- rep(1:4, 6)
  b2 <- rep(c(1, 2, 3, 4, 2, 1), 4)
  b3 <- b
  u <- round(seq(0, 2, length.out = n), 2)
  terms <- list(list(name = "b", w3 = "b", flev = 4L),
                list(name = "b2", w3 = "b2", flev = 4L, model = FALSE),
                list(name = "b3", w3 = "b3", flev = 4L, model = FALSE),
                list(name = "W2", code = -12L, w2 = "b2", w3 = 1L, w4 = 0L, flev = 0L),
                list(name = "W3", code = -12L, w2 = "b3", w3 = 1L, w4 = 0L, flev = 0L),
                list(name = "u", w3 = "u", flev = 1L))
  make <- function(b3, prwts = NULL) {
    set.seed(4)
    A <- factor(rep(1:3, each = 8))
    y <- round(10 + as.numeric(A) + 0.3 * b + rnorm(n, 0, 0.5), 3)
    a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = character(0),
                        data = list(y = y, b = b, b2 = b2, b3 = b3, u = u), extra = terms)
    a$model_frame$A <- A
    req <- predict_request(a, c("A", "b", "b2", "b3", "u"),
                           list(list(classify = list(A = 1:3), present = "b", prwts = prwts)))
    req$npfact[8 * (2:5) + 4] <- 0L
    a$aiPredict <- req
    a
  }
  # b3 on b's own level: at most two levels per row, counted in the cell of
  # each (the counts are listed with user weights).
  r <- outcome(make(b3, prwts = rep(0.25, 4)))
  expect_equal(r$error, "")
  at <- match(" Counts in PREDICT PRESENT table 1", r$out)
  counts <- tabulate(unlist(lapply(seq_len(n), function(i) unique(c(b[i], b2[i])))), 4)
  expect_equal(scan(text = r$out[at + 1], quiet = TRUE), counts)
  b3[5] <- 3  # row 5: b 1, b2 2, b3 3
  r <- outcome(make(b3))
  expect_equal(r$error, "Predict terminated.")
  expect_length(r$warnings, 0)  # the code of this failure has no text
})

# Records on two-level factors f1 .. fk (all combinations of the first
# three, the others drawn), a fixed-effects model of their main effects.
binary_case <- function(k, statements) {
  set.seed(8)
  n <- 64
  d <- as.data.frame(lapply(setNames(seq_len(k), paste0("f", seq_len(k))), function(j) {
    factor(if (j <= 3) rep(rep(1:2, each = 2^(j - 1)), length.out = n) else sample(1:2, n, TRUE))
  }))
  d$y <- round(rnorm(n) + rowSums(sapply(d, as.numeric)), 3)
  a <- fixture_lmm(d, "y", fixed = names(d)[seq_len(k)])
  a$aiPredict <- predict_request(a, names(d)[seq_len(k)], statements)
  a
}

test_that("PRESENT weights that cannot be used end the prediction with the code of the design failure", {
  f <- paste0("f", 1:10)
  cases <- list(
    # the list's last weight negative: short and in another order
    list(k = 2, st = list(classify = list(f1 = 1:2), present = "f2", prwts = c(0.5, -1))),
    # the weights in another factor order than the table's, over 6 factors
    list(k = 7, st = list(classify = list(f7 = 1:2), present = rev(f[1:6]), prwts = rep(1 / 64, 64))),
    # more than 9 factors
    list(k = 10, st = list(classify = list(f1 = 1:2), present = f[1:10], prwts = rep(1 / 1024, 1024))))
  for (cs in cases) {
    r <- outcome(binary_case(cs$k, list(cs$st)))
    expect_equal(r$error, "Predict terminated.", label = cs$k)
    expect_equal(r$warnings, c(if (cs$k == 10) "The PRWTS list has too many factors",
                               "Predict: K7VPRD failure 799."), label = cs$k)
  }
  # Five factors in another order are reordered.
  r <- outcome(binary_case(6, list(list(classify = list(f6 = 1:2), present = rev(f[1:5]),
                                        prwts = rep(1 / 32, 32)))))
  expect_equal(r$error, "")
})

test_that("two PRESENT groups weight a cell by the product of their present levels", {
  # Oats without the Victory x 0.6 cell, Block fixed: Variety and N in
  # group A, Block in group B.  Each Variety is averaged over the N levels
  # present with it and over the Blocks, emmeans' flat weights over the
  # non-empty cells of Variety x N x Block.
  skip_if_not_installed("lme4")
  skip_if_not_installed("emmeans")
  d <- oats_data()
  d <- d[!(d$Variety == "Victory" & d$N == "0.6"), ]
  m <- lme4::lmer(yield ~ Variety * N + Block + (1 | Block:Variety), d)
  a <- fixture_terms(d, "yield", list("Variety", "N", c("Variety", "N"), "Block"), random = "BV")
  vc <- as.data.frame(lme4::VarCorr(m))
  vc <- setNames(vc$vcov, vc$grp)
  a$aiOptions$fixgammas <- 1L
  a$Gparam$BV$variance$initial[] <- vc[["Block:Variety"]]
  a$Rparam$R$variance$initial[] <- vc[["Residual"]]
  req <- predict_request(a, c("Variety", "N", "Block"), list(
    list(classify = list(Variety = 1:3), present = c("Variety", "N"), presentB = "Block")))
  a$aiPredict <- req
  r <- outcome(a)
  expect_equal(r$error, "")
  e <- summary(suppressMessages(emmeans::emmeans(m, ~Variety, weights = "flat", lmer.df = "asymptotic")))
  got <- predicted_table(r$fit, req, 1)
  expect_equal(unname(got[, 1]), e$emmean, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), e$SE, tolerance = 1e-4)
})

test_that("weights of empty PRESENT cells count as zero, with a notice for each of the first ten", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  skip_if_not_installed("emmeans")
  # Oats without the Victory x 0.6 cell, at lme4's variances.
  d <- oats_data()
  d <- d[!(d$Variety == "Victory" & d$N == "0.6"), ]
  m <- lme4::lmer(yield ~ Variety * N + (1 | Block) + (1 | Block:Variety), d)
  a <- fixture_terms(d, "yield", list("Variety", "N", c("Variety", "N")), random = c("Block", "BV"))
  vc <- as.data.frame(lme4::VarCorr(m))
  vc <- setNames(vc$vcov, vc$grp)
  a$aiOptions$fixgammas <- 1L
  a$Gparam$Block$variance$initial[] <- vc[["Block"]]
  a$Gparam$BV$variance$initial[] <- vc[["Block:Variety"]]
  a$Rparam$R$variance$initial[] <- vc[["Residual"]]
  e <- suppressMessages(emmeans::emmeans(m, ~Variety:N, lmer.df = "asymptotic"))
  s <- summary(e)
  ok <- !is.na(s$emmean)  # Variety fastest: cell (3, 4) is the last
  w <- c(0.1, 0.2, 0.3, 0.4)
  # The full list (Variety slowest, as the PRESENT list names it), and a
  # short one of 10 weights spread over the first 10 of the 11 non-empty
  # cells in order, the 11th taking 0.
  lists <- list(rep(w, times = 3), c(w, w, 0.2, 0.3))
  W <- list(rbind(c(w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4], 0, 0),
                  c(0, w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4], 0),
                  c(0, 0, w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4])),
            rbind(c(w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4], 0, 0),
                  c(0, w[1], 0, 0, w[2], 0, 0, w[3], 0, 0, w[4], 0),
                  c(0, 0, 0.2, 0, 0, 0.3, 0, 0, 0, 0, 0, 0)))
  counts <- as.vector(t(table(d$Variety, d$N)))
  for (k in 1:2) {
    req <- predict_request(a, c("Variety", "N"), list(
      list(classify = list(Variety = 1:3), present = c("Variety", "N"), prwts = lists[[k]])))
    a$aiPredict <- req
    r <- outcome(a)
    expect_equal(r$error, "", label = k)
    L <- W[[k]][, ok]
    got <- predicted_table(r$fit, req, 1)
    expect_equal(unname(got[, 1]), drop(L %*% s$emmean[ok]), tolerance = 1e-6, label = k)
    expect_equal(unname(got[, 2]), sqrt(diag(L %*% vcov(e)[ok, ok] %*% t(L))), tolerance = 1e-4, label = k)
    # The weights and the counts of the cells are listed on units 11 and 19,
    # the console without debug.
    at <- match(" User supplied weights for PRESENT table 1", r$out)
    expect_false(is.na(at), label = k)
    expect_equal(scan(text = r$out[at + 1], quiet = TRUE), c(lists[[k]], 0, 0)[1:12], label = k)
    at <- match(" Counts in PREDICT PRESENT table 1", r$out)
    expect_equal(scan(text = r$out[at + 1], quiet = TRUE), counts, label = k)
    notices <- grep("^Possible error in PRWTS list order", r$out, value = TRUE)
    expect_equal(notices, if (k == 1)
      "Possible error in PRWTS list order [predict 1] Weight 0.400000 for empty cell 12 is treated as ZERO"
      else character(0), label = k)
  }

  # Many empty cells with weights: six factors of two levels, 64 cells, the
  # records on fewer of them; a notice for each of the first ten only.
  f <- paste0("f", 1:6)
  a <- binary_case(7, list(list(classify = list(f7 = 1:2), present = f, prwts = rep(1 / 64, 64))))
  cells <- 1 + drop(as.matrix(sapply(a$model_frame[f], as.integer) - 1) %*% 2^(5:0))
  empty <- setdiff(1:64, cells)
  expect_gt(length(empty), 10)
  r <- outcome(a)
  expect_equal(r$error, "")
  notices <- grep("^Possible error in PRWTS list order", r$out, value = TRUE)
  expect_equal(notices, sprintf(paste("Possible error in PRWTS list order [predict 1] Weight %f for empty",
                                      "cell %d is treated as ZERO"), 1 / 64, empty[1:10]))
})

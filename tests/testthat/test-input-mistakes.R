# Common mistakes in the data a fit receives, each ending with an R error
# that names the column (or record), the term and what to change, or with
# the fit such data is due: R factors where numbers are read, text
# columns, factor codes beyond the levels, terms that read past the model
# frame.

# The fixture with column `name` of its data replaced by `value` (the
# frame's attributes kept).
with_column <- function(a, name, value) {
  df <- a$model_frame
  at <- attributes(df)
  df[[name]] <- value
  for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(df, k) <- at[[k]]
  a$model_frame <- df
  a
}
fit_error <- function(a) tryCatch({ run_aidata(a); NULL }, error = conditionMessage)
# Design rows of a fit (row x equation), from the option `design`.
design_matrix <- function(a) {
  a$aiOptions$design <- 1L
  d <- suppressWarnings(run_aidata(a))$design
  M <- matrix(0, max(d[, "row"]), a$tamInter$neq)
  M[cbind(d[, "row"], d[, "column"] + 1)] <- d[, "value"]
  M
}
eqs_of <- function(a, name) {
  m <- rbind(a$tamInter$equations$fixed, a$tamInter$equations$random)
  m[name, 1] + seq_len(m[name, 2]) - 1L
}

test_that("columns that a term or the response reads as numbers are not R factors or text", {
  base <- fixture_aidata()  # y, A (factor), x (covariate), B (random factor)
  w <- round(runif(12, 0.5, 2), 2)
  cases <- list(
    list("response read as a factor", with_column(base, "y", factor(base$model_frame$y)),
         "^Data column 1 \\(y\\) is an R factor \\(12 levels\\), but the response term y reads numbers from it \\(the response\\): its values would enter as the level codes 1 to 12; give the column as numbers"),
    list("covariate read from a text file as a factor",
         with_column(base, "x", factor(format(base$model_frame$x))),
         "^Data column 3 \\(x\\) is an R factor \\(12 levels\\), but model term x \\(factor 4\\) reads numbers from it \\(a covariate\\)"),
    list("covariate as text", with_column(base, "x", format(base$model_frame$x)),
         "^Data column 3 \\(x\\) is neither INT nor REAL; coerce to factor\\? It is a character vector, and model term x \\(factor 4\\) reads a covariate from it: give it as numbers"),
    list("covariate as TRUE/FALSE", with_column(base, "x", base$model_frame$x > 2),
         "^Data column 3 \\(x\\) is neither INT nor REAL; coerce to factor\\? It is a logical vector, and model term x \\(factor 4\\) reads a covariate"),
    list("factor as text", with_column(base, "A", as.character(base$model_frame$A)),
         "^Data column 2 \\(A\\) is neither INT nor REAL; coerce to factor\\? It is a character vector, and model term A \\(factor 3\\) reads level codes from it: give a factor or integer level codes"),
    list("random factor as text", with_column(base, "B", as.character(base$model_frame$B)),
         "^Data column 4 \\(B\\) is neither INT nor REAL; coerce to factor\\? .* model term B \\(factor 5\\) reads level codes"),
    list("weights as a factor", with_record_weights(base, factor(w)),
         "^Data column 5 \\(w\\) is an R factor \\(.* levels\\), but the weights column \\(model frame attribute 'Weights.col'\\) reads numbers from it \\(record weights\\)"),
    list("offset as a factor", with_role_column(base, "off", factor(w), "Offset.col"),
         "^Data column 5 \\(off\\) is an R factor \\(.* levels\\), but the offset column \\(model frame attribute 'Offset.col'\\) reads numbers from it \\(offsets\\)")
  )
  for (cs in cases) {
    err <- fit_error(cs[[2]])
    expect_false(is.null(err), label = cs[[1]])
    expect_match(err, cs[[3]], label = cs[[1]])
  }
})

test_that("the same data given as numbers give the least-squares fit", {
  # The covariate of the text-file case, once numeric: its slope is lm's.
  a <- fixture_aidata(n = 60L, random = character(0), seed = 7L)
  d <- a$model_frame
  f <- run_aidata(a)
  m <- lm(y ~ A + x, data = d)
  expect_equal(unname(f$coefficients[eqs_of(a, "x"), 1]), unname(coef(m)[["x"]]), tolerance = 1e-8)
  expect_equal(f$sigma2, summary(m)$sigma^2, tolerance = 1e-8)
})

test_that("factor columns read as levels, and a one-level factor read as its covariate, pass", {
  # An ordered factor as the response of an ordinal model: its codes are
  # the categories, and the fit is that of the integer codes.
  set.seed(9)
  d <- data.frame(A = factor(rep(1:3, length.out = 60L)), x = round(runif(60L), 3))
  d$y <- findInterval(0.8 * d$x + c(0, 0.5, -0.4)[as.integer(d$A)] + rlogis(60L), c(-0.3, 0.6)) + 1
  a <- fixture_ordinal(d, "y", 3L, 2L, fixed = "A", covariates = "x",
                       options = list(glmminloop = 10L))
  b <- with_column(a, "y", factor(d$y, levels = 1:3, ordered = TRUE))
  fa <- suppressWarnings(fit_glm(a))
  fb <- suppressWarnings(fit_glm(b))
  expect_identical(fb$coefficients, fa$coefficients)
  expect_identical(fb$deviance, fa$deviance)
  # A term of one level on a factor of one level: the indicator of its code.
  g <- fixture_aidata(covariates = "one", data = list(one = factor(rep("u", 12))))
  h <- fixture_aidata(covariates = "one", data = list(one = rep(1, 12)))
  expect_identical(run_aidata(g)$loglik, run_aidata(h)$loglik)
})

test_that("factor codes beyond the levels: codes the coding defines fit, others are refused by name", {
  base <- fixture_aidata(n = 24L, seed = 3L)  # A of 3 levels, B of 4
  codes <- as.integer(base$model_frame$A)
  with_code <- function(v, col = "A") {
    k <- codes
    k[5] <- v
    with_column(base, col, if (is.integer(v)) k else as.numeric(k))
  }
  # Any code above the level count is the level after the last: -1 in every
  # column of the term; 0 and below give the record no entry.
  ref_above <- run_aidata(with_code(4L))
  ref_none <- run_aidata(with_code(0L))
  for (v in list(5L, 1000L, .Machine$integer.max, 3e9, 1e300)) {
    f <- run_aidata(with_code(v))
    expect_identical(f$loglik, ref_above$loglik, label = format(v))
    expect_identical(f$coefficients, ref_above$coefficients, label = format(v))
  }
  for (v in list(-1L, -.Machine$integer.max, -3e9, 0.5)) {
    f <- run_aidata(with_code(v))
    expect_identical(f$loglik, ref_none$loglik, label = format(v))
  }
  M <- design_matrix(with_code(.Machine$integer.max))
  expect_equal(M[5, eqs_of(base, "A")], rep(-1, 3))
  M <- design_matrix(with_code(0L))
  expect_equal(M[5, eqs_of(base, "A")], rep(0, 3))
  # The same holds for a random factor of independent levels.
  kb <- as.integer(base$model_frame$B)
  kb[7] <- .Machine$integer.max
  M <- design_matrix(with_column(base, "B", kb))
  expect_equal(M[7, eqs_of(base, "B")], rep(-1, 4))

  # A term with a known relationship matrix has one effect per row of the
  # matrix: a code beyond them is refused, naming the record, term and level.
  G <- diag(4) + 0.2
  kn <- fixture_aidata(n = 24L, seed = 3L, known = list(B = fixture_known(G)))
  kn5 <- with_column(kn, "B", factor(replace(as.character(kn$model_frame$B), 9, "B5"),
                                     levels = paste0("B", 1:5)))
  expect_match(fit_error(kn5), paste0("^Data record 9: model term B \\(factor 5\\) has the level 5 in ",
                                      "data column 4 \\(B\\), above its 4 levels; its effects have the ",
                                      "known relationship matrix Gmat, whose rows are its levels 1 to 4"))
  expect_match(fit_error(with_column(kn, "B", replace(as.integer(kn$model_frame$B), 2, .Machine$integer.max))),
               "^Data record 2: model term B \\(factor 5\\) has the level 2147483647 in data column 4")
  # Code 0 there leaves the record without an effect of the term, as for
  # any factor.
  expect_type(run_aidata(with_column(kn, "B", replace(as.integer(kn$model_frame$B), 2, 0L)))$loglik,
              "double")
})

test_that("a term that reads past the model frame names the term, the record and the column", {
  a <- fixture_aidata(n = 200L, levels = c(A = 3L, B = 100L))
  i <- 4L * (5L - 1L)  # the term record of B (factor 5)
  far <- a
  far$tamInter$inter[i + 3L] <- 99L  # its data column (0-based)
  expect_match(fit_error(far), paste0("^Faulted forming design matrix \\(data record 1, term B \\(model ",
                                      "factor 5\\): it reads data column 100, but the model frame has 4 ",
                                      "columns \\(word 3 of its 'inter' record is 99, its 'nlev' 1"))
  wide <- a
  wide$tamInter$nlev[5] <- 5L  # five columns for a factor of one column
  expect_match(fit_error(wide), paste0("^Faulted forming design matrix \\(data record 1, term B \\(model ",
                                       "factor 5\\): it reads data column 5, but the model frame has 4 ",
                                       "columns \\(word 3 of its 'inter' record is 3, its 'nlev' 5, its ",
                                       "'flev' 100\\)"))
  none <- a
  none$tamInter$nlev[5] <- 0L  # a factor without a data column
  expect_match(fit_error(none), paste0("^Faulted forming design matrix \\(data record 1, term B \\(model ",
                                       "factor 5\\): its code 0 has no form for 'nlev' 0 with 'flev' 100"))
})

test_that("a term aliased with the terms fitted before it has no row in the Wald table", {
  # Terms are stored in the reverse of their fitting order: x, C, A and the
  # intercept are fitted in that order (as y ~ 0 + x + C + A + 1), and A
  # (pairs of the levels of C) and the intercept bring no effect of their own.
  n <- 48L
  set.seed(5)
  C <- rep(1:6, length.out = n)
  A <- (C + 1L) %/% 2L
  x <- round(runif(n, 0, 5), 2)
  y <- round(2 + 0.4 * x + c(0, 1, -1, 0.5, 2, 0)[C] + rnorm(n), 3)
  a <- fixture_aidata(n = n, fixed = c("A", "C"), random = character(0),
                      levels = c(A = 3L, C = 6L),
                      data = list(y = y, A = factor(A), C = factor(C), x = x))
  f <- run_aidata(a)
  expect_identical(unname(f$noeff[c("(Intercept)", "A")]), c(0L, 0L))
  expect_identical(rownames(f$aov), c("x", "C"))
  m <- anova(lm(y ~ 0 + x + factor(C) + factor(A)))
  expect_equal(unname(f$aov[, "df"]), m$Df[1:2])
  expect_equal(unname(f$aov[, "Finc"]), m$`F value`[1:2], tolerance = 1e-8)
  expect_equal(unname(f$aov[, "Fprob"]), m$`Pr(>F)`[1:2], tolerance = 1e-6)
})

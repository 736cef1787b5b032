# The prediction request of a fit: a request is checked against its vectors
# before anything is written, and the caller's request objects come out of a
# fit unchanged.

# prediction_request() (helper-fuzz.R): one statement predicting the three
# levels of fixed factor A of the default fixture.

with_request <- function(edit = identity) {
  a <- fixture_aidata()
  a$aiPredict <- edit(prediction_request())
  a
}

fit_error <- function(a) tryCatch({ run_aidata(a); NULL }, error = function(e) conditionMessage(e))

test_that("a statement marked to be skipped forms no values and leaves the request as it was", {
  a <- with_request(function(r) { r$nptabl[16] <- -1L; r })  # slot 16 is written by the design
  before <- unserialize(serialize(a$aiPredict, NULL))
  r <- suppressWarnings(run_aidata(a))
  expect_identical(a$aiPredict, before)
  expect_true(all(r$prdvals == 1e37))
  expect_equal(length(r$avsed), 10)
  # R goes on and a fit without statements is unaffected.
  r <- run_aidata(fixture_aidata())
  expect_null(r$prdvals)
  expect_null(r$avsed)
})

test_that("a request with a bad length or position is refused before the fit", {
  cases <- list(
    list("nptabl short for two statements", function(r) { r$npred <- 2L; r },
         "aiPredict: nptabl has 16 values; 2 statements need 32"),
    list("npfact short", function(r) { r$npfact <- r$npfact[1:12]; r },
         "aiPredict: npfact has 12 values; 1 statements of 1 table factors need 16"),
    list("lnpvec beyond pvals", function(r) { r$lnpvec <- 9L; r },
         "aiPredict: lnpvec (9) exceeds the length of pvals (8)"),
    list("weight work area beyond lnpvec", function(r) { r$lpwts <- 8L; r },
         "aiPredict: the weight work area (lpwts, up to lnpvec) refers to positions 8 to 9 of pvals"),
    list("level values beyond pvals", function(r) { r$npfact[10] <- 7L; r },
         "aiPredict: statement 1, table factor 1: the level values refers to positions 7 to 9"),
    list("averaging weights beyond pvals", function(r) { r$npfact[12:13] <- c(6L, 4L); r },
         "aiPredict: statement 1, table factor 1: the averaging weights refers to positions 6 to 9"),
    list("term list beyond ivals", function(r) { r$nptabl[14] <- 2L; r },
         "aiPredict: statement 1: the term list refers to positions 2 to 5 of ivals"),
    list("PRWTS count at position 0", function(r) { r$nptabl[8] <- 1L; r },
         "aiPredict: statement 1: the PRWTS count refers to positions 0 to 0"),
    list("PRWTS weights beyond pvals", function(r) { r$pvals[5] <- 4; r$nptabl[8] <- 6L; r },
         "aiPredict: statement 1: the PRWTS weights refers to positions 6 to 9"),
    list("ASSOCIATE list beyond ivals", function(r) { r$ivals <- c(0L, 0L, 0L, 0L, 11L);
         r$nptabl[9] <- 5L; r },
         "aiPredict: the ASSOCIATE list refers to positions 6 to 7 of ivals"),
    list("ASSOCIATE list of more than 8 entries", function(r) {
         r$ivals <- c(0L, 0L, 0L, 0L, 54L, rep(1L, 9)); r$nptabl[9] <- 5L; r },
         "aiPredict: the ASSOCIATE list has 9 entries; it holds at most 8"),
    list("ASSOCIATE naming no table factor", function(r) { r$ivals <- c(0L, 0L, 0L, 0L, 11L, 1L, 2L);
         r$nptabl[9] <- 5L; r },
         "aiPredict: the ASSOCIATE list names table factor 2; the request has 1"),
    list("table factor naming no model factor", function(r) { r$npfact[1] <- 99L; r },
         "aiPredict: table factor 1 names model factor 99"),
    list("values of a level beyond the prediction point", function(r) { r$npfact[4] <- -99L; r },
         "aiPredict: table factor 1 is at position 1 with 99 values per level"),
    list("stepping driver beyond the table factors", function(r) { r$nptabl[4] <- 2L; r },
         "aiPredict: statement 1 has stepping mode 2"),
    list("stepping order beyond the table factors", function(r) { r$npfact[16] <- 3L; r },
         "aiPredict: statement 1, table factor 1 has stepping order entry 3"),
    list("no table factors", function(r) { r$nfinmd <- 0L; r },
         "aiPredict: nfinmd must be at least 1"),
    list("missing pvals", function(r) { r$pvals <- NULL; r }, "aiPredict: element 'pvals'"),
    list("NA in npfact", function(r) { r$npfact[3] <- NA_integer_; r }, "aiPredict$npfact"),
    # A level is an equation offset within its term: one outside the factor's
    # levels would be taken from another term's equations.
    list("level beyond the factor's levels", function(r) { r$npfact[4] <- 3L; r$pvals[3] <- 4; r },
         "aiPredict: statement 1, table factor 1: value 3 (4) is not a level of model factor A (1 to 3)"),
    list("level 0", function(r) { r$npfact[4] <- 3L; r$pvals[1] <- 0; r },
         "aiPredict: statement 1, table factor 1: value 1 (0) is not a level of model factor A (1 to 3)"),
    list("NA level", function(r) { r$pvals[2] <- NA; r },
         "aiPredict: statement 1, table factor 1: value 2 is not a finite number"),
    list("lenVpvals at the integer maximum", function(r) { r$lenVpvals <- .Machine$integer.max; r },
         "aiPredict: lenVpvals (2147483647) exceeds the 9 variances and SEDs that lenPrdvals (3)"),
    list("infinite averaging weight", function(r) { r$pvals[5] <- Inf; r$npfact[12:13] <- c(5L, 1L); r },
         "aiPredict: statement 1, table factor 1: averaging weight 1 is not a finite number")
  )
  for (cs in cases) {
    a <- with_request(cs[[2]])
    before <- unserialize(serialize(a$aiPredict, NULL))
    err <- fit_error(a)
    expect_false(is.null(err), label = cs[[1]])
    if (!is.null(err))
      expect_true(startsWith(err, cs[[3]]), label = paste0(cs[[1]], ": got '", err, "'"))
    expect_identical(a$aiPredict, before, label = cs[[1]])
  }
})

test_that("a prediction workspace too small for its code table is refused", {
  a <- with_request()
  a$aiOptions$pworkspace <- 500
  expect_error(run_aidata(a), "pworkspace \\(500 words\\) is too small for the prediction workspace")
})

test_that("a table factor whose first level source has a single level takes its levels from the second", {
  # Block-0 slot 4 names the one-level intercept, slot 5 the factor A.
  second <- function(r) { r$npfact[4:5] <- c(2L, 3L); r }
  ref <- suppressWarnings(run_aidata(with_request()))
  got <- suppressWarnings(run_aidata(with_request(second)))
  expect_equal(got$prdvals, ref$prdvals)
  err <- fit_error(with_request(function(r) { r <- second(r); r$pvals[3] <- 4; r }))
  expect_true(startsWith(err, "aiPredict: statement 1, table factor 1: value 3 (4) is not a level of model factor A (1 to 3)"),
              label = err)
})

test_that("a term that has no rule at a prediction point ends the fit with an error naming it", {
  # Code -6 (a record's level and the next) is not evaluated at a point.
  a <- fixture_aidata(extra = list(list(name = "nb", code = -6L, w3 = 0L, flev = 13L)))
  a$aiPredict <- predict_request(a, "A", list(list(classify = list(A = 1:3))))
  before <- unserialize(serialize(a$aiPredict, NULL))
  expect_identical(fit_error(a), paste0("Predictions with the model term 'nb' (term code -6, whose levels ",
                                        "are record numbers) at prediction points are not built yet; ",
                                        "remove them from the prediction request"))
  expect_identical(a$aiPredict, before)
  expect_false(is.null(run_aidata(fixture_aidata())$gammas))  # R goes on
})

test_that("a contrast-coded factor's request takes its one level more than its equations", {
  # Helmert coding of 4 levels in 3 equations: level 4 is a level; 5 is not.
  set.seed(7)
  n <- 24L
  H <- rep(1:4, each = 6)
  y <- round(5 + rep_len(1:3, n) + c(0, 1, 3, 2)[H] + rnorm(n, 0, 0.5), 3)
  a <- fixture_aidata(n = n, fixed = "A", random = character(0), data = list(y = y, H = H),
                      extra = list(list(name = "H", w3 = "H", w4 = -29L, flev = 3L)))
  a$model_frame$A <- factor(rep_len(1:3, n))
  req <- predict_request(a, c("A", "H"), list(list(classify = list(H = 1:4))))
  a$aiPredict <- req
  got <- predicted_table(run_aidata(a), req, 1)
  expect_equal(nrow(got), 4L)
  expect_true(all(is.finite(got[, 1]) & got[, "status"] == 1))
  a$aiPredict <- predict_request(a, c("A", "H"), list(list(classify = list(H = c(1, 5)))))
  err <- tryCatch(run_aidata(a), error = function(e) conditionMessage(e))
  expect_match(err, "value 2 (5) is not a level of model factor H (1 to 4)", fixed = TRUE)
})

test_that("a statement whose table gives more cells than its request was sized for names them", {
  # Word 9 of npfact set to -1: the set-up sizes the statement for two values
  # and its table steps to a third.
  a <- fixture_aidata(n = 1500L, levels = c(A = 3L, B = 75L), seed = 5L)
  a$aiPredict <- prediction_request()
  a$aiPredict$npfact[9] <- -1L
  expect_error(run_aidata(a),
               "Inconsistent label count in predict: prediction statement 1 steps to value 3, beyond the 2 values its request was sized for; its table factors (aiPredict$npfact) and their values (aiPredict$pvals) give more cells than that",
               fixed = TRUE)
})

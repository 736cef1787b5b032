# The set-up of a fit: aidata reads its seven arguments and returns the
# allocated, named result list.

result_names <- c("gammas", "gammas.type", "gammas.con", "score", "loglik", "coefficients",
                  "vcoeff", "residuals", "linear.predictors", "hat", "sigma2", "deviance",
                  "nedf", "ai", "nwv", "noeff", "nsing", "yssqu", "Cfixed", "Csparse",
                  "appstvar", "aov", "prdvals", "vpvmat", "avsed", "ifault", "converge",
                  "trace", "errtxt", "det", "gammas.pc", "meff", "aodev", "design")

test_that("y ~ A + random B returns the 34 named components", {
  args <- fixture_aidata(n = 12L, fixed = "A", covariates = character(0), random = "B")
  r <- run_aidata(args)
  expect_type(r, "list")
  expect_identical(names(r), result_names)
  ti <- args$tamInter
  neq <- ti$neq  # response + intercept + 3 levels of A + 4 levels of B
  expect_equal(neq, 9L)
  nk <- 12L
  expect_length(r$coefficients, neq)
  expect_length(r$vcoeff, neq)
  expect_length(r$residuals, nk)
  expect_length(r$linear.predictors, nk)
  expect_length(r$hat, nk)
  expect_true(all(is.finite(r$hat)))
  expect_length(r$noeff, length(ti$neword))
  expect_length(r$yssqu, length(ti$neword))
  # One row per dense term with effects: here A, whose levels take the
  # intercept's effect too (the intercept is fitted after it).
  expect_identical(dim(r$aov), c(1L, 7L))
  expect_identical(rownames(r$aov), "A")
  expect_identical(colnames(r$aov), c("id", "df", "denDF", "Finc", "Fcon", "M", "Fprob"))
  expect_identical(r$Cfixed, 0)
  expect_identical(r$aodev, 0)
  expect_identical(r$ifault, 0L)
  expect_identical(r$nwv, 2L)
  # Components that no step of a plain fit fills stay NULL.
  for (k in c("score", "errtxt", "design", "meff", "prdvals", "vpvmat", "avsed", "Csparse"))
    expect_null(r[[k]])
})

test_that("the option-dependent components take their sizes from the options", {
  args <- fixture_aidata(options = list(Cfixed = 1L, aodev = 1L, aom = 1L))
  r <- run_aidata(args)
  neq <- args$tamInter$neq
  neqd <- args$tamInter$neqd
  nk <- nrow(args$model_frame)
  expect_length(r$Cfixed, (neqd - 1L) * neqd / 2L)
  expect_length(r$aodev, 4L * args$tamInter$aov$nfactdsub)
  expect_length(r$coefficients, 3L * neq)
  expect_length(r$residuals, 4L * nk)
})

test_that("record-wise components count traits as the model frame defines them", {
  # Only the sizes matter here: models the fit does not take end softly.
  run_soft <- function(a) {
    a$aiOptions$fail <- "soft"
    a$aiOptions$ai.sing <- 1L
    suppressWarnings(run_aidata(a))
  }
  n <- 10L
  # Two response names: two traits per record.  (The response names are the
  # first model terms, so a second name needs a second response term.)
  a2 <- bivariate_fixture(bivariate_case(nsire = 5L, per = 2L))
  expect_identical(nrow(a2$model_frame), n)
  expect_length(run_soft(a2)$hat, 2L * n)
  # Cumulative multinomial (family 9): thrlevels traits whatever the responses.
  a9 <- fixture_aidata(n = n)
  tr <- attr(a9$model_frame, "traits")
  tr$thrlevels <- 3L
  attr(a9$model_frame, "traits") <- tr
  fam <- attr(a9$model_frame, "family")
  fam[[1]]$id <- 9L
  attr(a9$model_frame, "family") <- fam
  expect_length(run_soft(a9)$hat, 3L * n)
  # Records kept: lenKeep() records, whatever the frame holds.
  ak <- fixture_aidata(n = n)
  attr(ak$model_frame, "keep") <- c(rep(1L, n), 0L, 0L)
  attr(ak$model_frame, "rkeep") <- seq_len(n)
  expect_length(run_soft(ak)$linear.predictors, n + 2L)
})

test_that("the fit never changes its R inputs and repeats exactly", {
  args <- fixture_aidata(options = list(score = 1L, denDF = 6L))
  before <- serialize(args[-1], NULL)
  mf_before <- args$model_frame
  r1 <- run_aidata(args)
  r2 <- run_aidata(args)
  expect_identical(serialize(args[-1], NULL), before)
  expect_identical(args$model_frame, mf_before)
  expect_identical(r1, r2)
})

test_that("the family of fixtures covers factors, covariates and several random terms", {
  cases <- list(
    list(fixed = character(0), covariates = character(0), random = "B"),
    list(fixed = "A", covariates = "x", random = c("B", "C")),
    list(fixed = c("A", "C"), covariates = c("x", "z"), random = character(0))
  )
  for (cs in cases) {
    args <- do.call(fixture_aidata, cs)
    r <- run_aidata(args)
    ti <- args$tamInter
    expect_identical(names(r), result_names)
    expect_length(r$coefficients, ti$neq)
    expect_equal(ti$neq, 1L + sum(ti$flev[ti$neword]))
    expect_length(r$noeff, length(ti$neword))
  }
})

test_that("debug output marks the milestones and lists the model", {
  out <- capture.output(run_aidata(fixture_aidata(options = list(debug = 1L))))
  expect_true(any(grepl("^>>>>Data initialised ", out)))
  expect_true(any(grepl("^>>>>Model terms and glm structures ", out)))
  expect_true(any(grepl("^>>>>AIdata exit ", out)))
  expect_true(any(grepl("INTER++++", out, fixed = TRUE)))
  # After the variance structures: the known matrices, the structures and the
  # constraints; after the fit the two milestones before the exit, in order.
  at <- function(pattern) match(TRUE, grepl(pattern, out))
  marks <- c(at("^>>>>Variance structures formed "), at("^AINV$"), at("^STRUC$"), at("^Kappa:"),
             at("^>>>>K7VITR finidhed "), at("^>>>>Solution vectors formed "),
             at("^>>>>AIdata exit "))
  expect_false(anyNA(marks))
  expect_false(is.unsorted(marks))
})

test_that("a data column with no observed value gets count 0 and the missing code as mean", {
  args <- fixture_aidata(n = 6L)
  args$model_frame$x <- NA_real_
  args$aiOptions$debug <- 2L
  # The model is listed after the set-up and again after the tables, before
  # the design rows, where the missing covariate ends the fit.
  out <- capture.output(expect_error(run_aidata(args), "Data record 1 has a missing value \\(column 3, x\\)"))
  line <- unique(grep("^ +x[-0-9]", out, value = TRUE))
  expect_length(line, 1L)
  vals <- as.numeric(regmatches(line, gregexpr("-?[0-9]+\\.[0-9]{2}", line))[[1]])
  # minimum and maximum keep their start values, the mean prints as -0.00
  expect_equal(vals, c(1e37, 0, -1e37, 0), tolerance = 1e-6)
})

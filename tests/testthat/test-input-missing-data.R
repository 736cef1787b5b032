# Missing values in the data that model terms read.  A missing covariate or
# factor value of a record whose response is observed ends the fit with an
# error that names the record and the column, never fitted as 0 or as a record
# without the term's effect; a missing weight is a weight of 0.

na_at <- function(a, col, rows) {
  a$model_frame[[col]][rows] <- NA
  a
}
dyestuff <- function() {
  skip_if_not_installed("lme4")
  d <- get(utils::data("Dyestuff", package = "lme4", envir = environment()))
  d$Batch <- as.character(d$Batch)
  d
}

missing_value_cases <- list(
  list("a covariate (double NA)", function() na_at(fixture_aidata(), "x", 5L),
       "Data record 5 has a missing value \\(column 3, x\\) in model term x; .*: 1 in all\\)"),
  list("a fixed factor (integer code NA)", function() na_at(fixture_aidata(), "A", c(4L, 9L)),
       "Data record 4 has a missing value \\(column 2, A\\) in model term A; .*: 2 in all\\)"),
  list("a random factor", function() na_at(fixture_aidata(), "B", 7L),
       "Data record 7 has a missing value \\(column 4, B\\) in model term B"),
  list("a random factor, every record of one level", function() {
         d <- dyestuff()
         d$Batch[d$Batch == "C"] <- NA
         fixture_lmm(d, "Yield", random = "Batch")
       },
       "Data record 11 has a missing value \\(column 2, Batch\\) in model term Batch; .*: 5 in all\\)"),
  list("a covariate of a generalized model", function() na_at(binomial_totals_fixture(), "x", 12L),
       "Data record 12 has a missing value \\(column 3, x\\) in model term x"),
  list("the factor of a random interaction in a model of two traits", function() {
         a <- bivariate_fixture(bivariate_case(nsire = 8L, per = 4L))
         na_at(a, "sire", 6L)
       },
       "Data record 6 has a missing value \\(column 3, sire\\) in model term trait:sire")
)

test_that("a missing covariate or factor value ends the fit naming its record and column", {
  for (cs in missing_value_cases) {
    err <- tryCatch({
      utils::capture.output(suppressWarnings(run_aidata(cs[[2]]())))
      "no error"
    }, error = conditionMessage)
    expect_match(err, cs[[3]], info = cs[[1]])
  }
})

test_that("a missing weight is a weight of 0: the fit is that of the other records", {
  set.seed(2)
  d <- data.frame(y = rnorm(40), A = factor(rep(1:3, length.out = 40)), x = runif(40),
                  B = factor(rep(1:8, 5)))
  d$y <- d$y + as.numeric(d$B) / 3
  w <- round(runif(40, 0.5, 2), 3)
  wna <- replace(w, 7, NA)
  a <- with_record_weights(fixture_lmm(d, "y", fixed = "A", covariates = "x", random = "B"), wna)
  fit <- function(a) {
    utils::capture.output(f <- suppressWarnings(run_aidata(a)))
    f
  }
  f <- fit(a)
  g <- fit(with_record_weights(
    fixture_lmm(d[-7, ], "y", fixed = "A", covariates = "x", random = "B"), w[-7]))
  expect_identical(f$nedf, g$nedf)
  expect_equal(f$loglik, g$loglik, tolerance = 1e-8)
  expect_equal(f$gammas[["B"]], g$gammas[["B"]], tolerance = 1e-5)
  expect_equal(f$sigma2, g$sigma2, tolerance = 1e-5)
})

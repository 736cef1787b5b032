# The algebraic denominator df take their derivative blocks from the absorbed
# equations and the design rows themselves, with no dense copy of the
# equations augmented by one row per record: a model whose equations and
# records together pass 10000 still gets them (a dense copy of that order
# would take 400 MB), and they are exact.

test_that("algebraic df of a model with more than 10000 equations and records are formed and exact", {
  # A between the 200 levels of the random B (A is the parity of B), two
  # residual sections of 5200 records with their own variances, every B in
  # both sections alike: the df of A are those of the B means, 200 - 2.
  big <- function(denDF) {
    n <- 10400L
    a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = "B",
                        levels = c(A = 2L, B = 200L), seed = 5, options = list(denDF = denDF))
    df <- a$model_frame
    set.seed(5)
    u <- rnorm(200, 0, 1.5)
    df$y <- round(10 + c(0, 0.8)[as.integer(df$A)] + u[as.integer(df$B)] +
                    rnorm(n) * rep(c(1, 2), each = n / 2), 3)
    a$model_frame <- df
    a$Rparam <- list(R1 = idv_section(n / 2, "R1"), R2 = idv_section(n / 2, "R2"))
    a$Gparam$B$variance$tgamma <- 1L
    a$Gparam$B$variance$initial[] <- 1
    a
  }
  a <- big(6L)
  expect_gt(a$tamInter$neq + nrow(a$model_frame), 10000)
  capture.output(expect_no_warning(alg <- run_aidata(a)))
  expect_identical(alg$converge, 1L)
  expect_equal(unname(wald_table(alg)["A", "denDF"]), 198, tolerance = 1e-6)
  capture.output(num <- suppressWarnings(run_aidata(big(1L))))
  expect_equal(unname(wald_table(num)["A", "denDF"]), 198, tolerance = 1e-5)
})

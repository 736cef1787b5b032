# Equality links (vcc) and the linear constraint matrix (vcm) among variance
# parameters.  With random B and C the parameters are B (6), C (7), R (8).

cfix <- function(vcc = NULL, vcm = NULL, B = 1, C = 3) {
  a <- fixture_aidata(random = c("B", "C"), vcc = vcc, vcm = vcm,
                      options = list(denDF = -1L))
  a$Gparam$B$variance$initial <- c(B = B)
  a$Gparam$C$variance$initial <- c(C = C)
  a
}

test_that("equality links lead each group from its first row", {
  vcc <- matrix(c(1, 1, 2, 1, 2, 1), 3, 2, dimnames = list(c("B", "C", "R"), c("eq", "scale")))
  tab <- setup_tables(cfix(vcc = vcc))
  expect_identical(tab$gequal, c(0L, 0L, 0L, 0L, 0L, 6L, 6L, 8L))
  expect_identical(tab$gmcon, c(0, 0, 0, 0, 0, 1, 2, 1, 0))
  expect_identical(tab$ngmcon, 2L)
  rownames(vcc)[2] <- "Z"
  expect_error(setup_tables(cfix(vcc = vcc)),
               "VCM: Z not found in vparameters. Row 2 of model frame attribute 'vcc' is named \"Z\", which is not a variance parameter of this model; its row names are parameter names (B, C, R)",
               fixed = TRUE)
  # A row without a name (an unnamed one-row matrix whose label is set).
  one <- matrix(c(1e-310, NA), 1, 2, dimnames = list("", c("eq", "scale")))
  expect_error(setup_tables(cfix(vcc = one)), "Row 1 of model frame attribute 'vcc' is named \"\"", fixed = TRUE)
  # No links and no matrix.
  tab <- setup_tables(cfix())
  expect_identical(tab$gequal, integer(8))
  expect_identical(tab$gmcon, numeric(9))
  expect_identical(tab$ngmcon, 0L)
})

test_that("a linear constraint starts its parameters at their least-squares fit", {
  M <- matrix(1, 2, 1, dimnames = list(c("B", "C"), "s"))
  tab <- setup_tables(cfix(vcm = M))
  expect_equal(tab$gammas[6:7], c(2, 2), tolerance = 1e-14)
  expect_identical(tab$gammas[8], 1)
  expect_identical(tab$gequal, c(0L, 0L, 0L, 0L, 0L, -6L, -6L, 0L))
  expect_identical(tab$ngmcon, 1L)
  # Header 1000 nc + nr, M by rows, P = (M'M)^-1 M', then the work area.
  expect_identical(tab$gmcon[9], 1002)
  expect_identical(tab$gmcon[10:11], c(1, 1))
  expect_equal(tab$gmcon[12:13], c(0.5, 0.5), tolerance = 1e-14)
  expect_length(tab$gmcon, 8 + 1 + 2 * 2 + 1 + 5 * 2)

  # Two free parameters for three rows, against R's least squares.
  M3 <- matrix(c(1, 0, 1, 0, 1, 1), 3, 2, dimnames = list(c("B", "C", "R"), c("s1", "s2")))
  a <- cfix(vcm = M3, B = 1, C = 2)
  g <- c(1, 2, 1)
  tab <- setup_tables(a)
  expect_equal(tab$gammas[6:8], unname(drop(M3 %*% qr.solve(M3, g))), tolerance = 1e-12)
  expect_equal(matrix(tab$gmcon[16:21], 2, 3), solve(crossprod(M3), t(M3)),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("rows out of parameter order are sorted on a copy", {
  M <- matrix(c(1, 2), 2, 1, dimnames = list(c("C", "B"), "s"))
  a <- cfix(vcm = M)
  before <- attr(a$model_frame, "vcm")
  expect_warning(tab <- setup_tables(a), "Sorting the rows of the vcm matrix to match vparameters.")
  expect_identical(attr(a$model_frame, "vcm"), before)
  expect_identical(tab$vcm_rows, c("B", "C"))
  expect_identical(tab$gmcon[10:11], c(2, 1))  # rows in the order B, C
  # Fit of (B, C) = (1, 3) to (2, 1) s: s = 1, so (2, 1).
  expect_equal(tab$gammas[6:7], c(2, 1), tolerance = 1e-14)
})

test_that("constraint matrices that cannot be used are R errors", {
  rn <- function(M, r) {
    dimnames(M) <- list(r, paste0("s", seq_len(ncol(M))))
    M
  }
  cases <- list(
    list("same row twice", rn(matrix(1, 2, 1), c("B", "B")),
         "VCM: not all rownames of M are in vparameters."),
    list("unknown row", rn(matrix(1, 2, 1), c("B", "X")),
         "VCM: row name X of M not in vparameters."),
    list("dependent columns", rn(matrix(1, 2, 2), c("B", "C")),
         "VCM matrix not positive definite."),
    # More columns than rows: M'M is singular; the work area holds it.
    list("more columns than rows", rn(matrix(c(1, 0, 0, 1, 1, 1), 2, 3), c("B", "C")),
         "VCM matrix not positive definite."),
    # The header n x 1000 + m holds at most 999 rows.
    list("1000 rows", rn(matrix(1, 1000, 1), paste0("p", 1:1000)),
         "model frame attribute 'vcm' may constrain at most 999 parameters"))
  for (cs in cases)
    expect_error(setup_tables(cfix(vcm = cs[[2]])), cs[[3]], fixed = TRUE, info = cs[[1]])
})

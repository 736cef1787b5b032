# The stand-alone utilities check the values they use, at the sizes users
# call them with: a value that is not finite or out of its range is refused
# naming the argument (and its place), instead of being used as it is,
# clamped without a word or passed into the result.

utility_bases <- function() fuzz_utility_bases(real = TRUE)

call_entry <- function(base, edit = identity) {
  args <- edit(base$args)
  suppressMessages(do.call(.Call, c(list(base$entry), unname(args), PACKAGE = "aireml"), quote = TRUE))
}

entry_error <- function(base, edit) {
  tryCatch({
    suppressWarnings(suppressMessages(call_entry(base, edit)))
    "no error"
  }, error = conditionMessage)
}

test_that("smisg refuses a missing or infinite value in either triangle of a square matrix", {
  b <- utility_bases()$smisg
  n <- nrow(b$args$SG$K)
  # Below the diagonal (the triangle the dense form does not store), above
  # it, and on it; typed pd or nsd.
  for (pos in list(c(5L, 3L), c(3L, 5L), c(n, n - 1L), c(7L, 7L)))
    for (v in c(NA, NaN, Inf, -Inf)) for (typ in c("pd", "nsd")) {
      msg <- entry_error(b, function(a) {
        a$SG$K[pos[1], pos[2]] <- v
        a$type <- typ
        a
      })
      expect_identical(msg, sprintf(paste0(
        "Known matrix K holds missing or infinite values.\nIts element (%d, %d) is %s; every element of a ",
        "square matrix must be finite"), pos[1], pos[2], format(v)), label = paste(pos, v, typ))
    }
  # The matrix as given is accepted and its order returned.
  expect_identical(as.vector(call_entry(b)), n)
})

test_that("spline knots refuse a spline step that is missing, infinite or negative", {
  bases <- utility_bases()
  for (entry in c("spl_knots", "splinek")) {
    b <- bases$spl_knots
    b$entry <- entry
    if (entry == "splinek")
      b$args$params <- c(b$args$params, list(ibv = integer(4), jbv = integer(4), silent = 1L))
    for (v in list(NA_real_, NaN, Inf, -5)) {
      msg <- entry_error(b, function(a) {
        a$params$splstp[3] <- v
        a
      })
      expect_identical(msg, sprintf(paste0(
        "%s: PARAMS element 'splstp' holds %s at position 3, which a term of code -3 reads as its spline ",
        "step; the step must be a finite number, 0 or above"), entry, format(v)), label = paste(entry, v))
    }
    # A step of 0 merges design points within 0.5, a value elsewhere in
    # splstp is not read: both are accepted.
    expect_true(is.list(call_entry(b, function(a) { a$params$splstp[3] <- 0; a })))
    expect_identical(call_entry(b, function(a) { a$params$splstp[1] <- NA; a }), call_entry(b))
  }
})

test_that("spline knots at an extreme scale say that the scale is the cause", {
  b <- utility_bases()$spl_knots
  x <- b$args$params$x
  for (edit in list(function(a) { a$params$x <- x * 1e-300; a },
                    function(a) { a$params$x[3] <- 1e300; a })) {
    msg <- entry_error(b, edit)
    expect_match(msg, paste0("^spl_knots: the spline basis could not be formed although 'x' has [0-9]+ ",
                             "distinct values: they range from .* rescale 'x' \\(or splinescale\\)"))
  }
  # Too few values or knots keep the plain reason, with the counts.
  expect_identical(entry_error(b, function(a) { a$params$x <- rep(c(1, 2), 500); a }),
                   paste("spl_knots: too few distinct values in 'x' (or knots) for a spline (2 distinct",
                         "values, 30 knots asked; a spline needs 3 at least)"))
  expect_identical(entry_error(b, function(a) { a$params$knots <- 2L; a }),
                   sprintf(paste("spl_knots: too few distinct values in 'x' (or knots) for a spline (%d distinct",
                                 "values, 2 knots asked; a spline needs 3 at least)"), length(unique(x))))
})

test_that("ainverse refuses inBreed outside 0 to 1 and base inbreeding that is negative or infinite", {
  b <- utility_bases()$ainverse
  for (v in c(-5, -1e-9, 1 + 1e-9, 1e300)) {
    msg <- entry_error(b, function(a) {
      a$params$inBreed <- v
      a
    })
    expect_identical(msg, sprintf(
      "ainverse: parameter (inBreed) is an inbreeding coefficient, from 0 to 1; it is %.15g", v))
  }
  # inbred lines too (where inBreed is every line's F).
  msg <- entry_error(b, function(a) { a$params$ibl <- 1L; a$params$inBreed <- 1e300; a })
  expect_match(msg, "^ainverse: parameter \\(inBreed\\) is an inbreeding coefficient, from 0 to 1")
  # Within [0, 1] the value is the F of every row with one known parent.
  r <- call_entry(b, function(a) { a$params$inBreed <- 0.25; a })
  pm <- matrix(b$args$params$pmat, 2)
  one <- xor(pm[1, ] == 0, pm[2, ] == 0)
  expect_true(any(one))
  expect_equal(attr(r, "inbreeding")[one], rep(0.25, sum(one)))
  for (v in c(-0.5, Inf)) {
    msg <- entry_error(b, function(a) {
      a$params$fmode <- 1L
      a$params$fgsx[9] <- v
      a
    })
    expect_identical(msg, sprintf(paste0(
      "ainverse: with fmode > 0, fgsx holds the base inbreeding (0 to 1) or the generations of selfing ",
      "(1 and above) of every row; row 9 has %s"), format(v)))
  }
})

test_that("sortped refuses a fourth column or fg that is no inbreeding or number of generations", {
  b <- utility_bases()$sortped
  nr <- nrow(b$args$pedigree)
  col4 <- rep(0.1, nr)
  for (v in c(Inf, -Inf, -0.5)) {
    msg <- entry_error(b, function(a) {
      a$params$col4 <- replace(col4, 3, v)
      a
    })
    expect_identical(msg, sprintf(paste0(
      "sortped: col4 holds %s in row 3; its values are inbreeding coefficients (0 to 1), generations of ",
      "selfing (1 and above) or NA"), format(v)))
  }
  msg <- entry_error(b, function(a) { a$params$col4 <- col4; a$params$fg <- Inf; a })
  expect_identical(msg, "sortped: fg is Inf; it is the value of the fourth column of inserted rows (0 and above) or NA")
  # NA takes fg where a parent is unknown, generations become inbreeding:
  # nothing infinite reaches the result.
  r <- call_entry(b, function(a) { a$params$col4 <- replace(col4, c(2, 5), c(NA, 3)); a })
  expect_false(any(is.infinite(r[[2]])))
  expect_true(all(r[[2]] >= 0 | is.na(r[[2]])))
})

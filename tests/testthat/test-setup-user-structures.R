# User-defined structures: the user's R function, called through `foo`,
# returns the matrix and one derivative per parameter; they are laid out in
# the structure's block of ainv.

ufix <- function(fun = "aireml_test_own", initial = c(k = 0.5)) {
  fixture_aidata(own = list(B = list(fun = fun, initial = initial)),
                 options = list(denDF = -1L))
}
with_own <- function(f, code) {
  assign("aireml_test_own", f, envir = globalenv())
  on.exit(rm("aireml_test_own", envir = globalenv()))
  force(code)
}
packed_lower <- function(M) t(M)[upper.tri(M, diag = TRUE)]
AR <- function(k) k^abs(outer(1:4, 1:4, "-"))
dAR <- function(k) abs(outer(1:4, 1:4, "-")) * k^pmax(abs(outer(1:4, 1:4, "-")) - 1, 0)

test_that("foo calls the function with order and kappa", {
  expect_identical(aireml::foo(function(order, kappa) order * 10 + kappa, 2L, 1), 21)
})

test_that("dense matrices and derivatives are laid out, as given or as inverses", {
  seen <- NULL
  f <- function(order, kappa) {
    seen <<- list(order = order, kappa = kappa)
    list(AR(kappa), dAR(kappa))
  }
  tab <- with_own(f, setup_tables(ufix()))
  expect_identical(seen, list(order = 4L, kappa = 0.5))
  expect_identical(tab$locainv, c(4L, 7001L, 2L, 1L, 0L))
  expect_identical(tab$ainv_src, "aireml_test_own")
  expect_identical(tab$struc[3], 7L)
  expect_equal(tab$ainv[2:21], c(packed_lower(AR(0.5)), packed_lower(dAR(0.5))))
  expect_identical(tab$llainv[1:2], c(9L, 0L))

  g <- function(order, kappa) structure(list(AR(kappa), dAR(kappa)), INVERSE = 1L)
  tab <- with_own(g, setup_tables(ufix()))
  expect_equal(tab$ainv[2:21], c(packed_lower(AR(0.5)), -packed_lower(dAR(0.5))))
  expect_identical(tab$llainv[1:2], c(9L, -1L))
})

test_that("diagonal vectors and triplets are laid out", {
  f <- function(order, kappa) list(rep(kappa, order), rep(1, order))
  tab <- with_own(f, setup_tables(ufix()))
  expect_identical(tab$ainv[2:9], c(rep(0.5, 4), rep(1, 4)))
  expect_identical(tab$llainv[1:2], c(8L, 2L))
  tr <- function(order, kappa) list(cbind(c(1, 2, 2, 3, 4), c(1, 1, 2, 3, 4), c(1, kappa, 1, 1, 1)),
                                    cbind(2, 1, 1))
  tab <- with_own(tr, setup_tables(ufix()))
  expect_identical(tab$ainv[2:11], c(1, 0.5, 1, 0, 0, 1, 0, 0, 0, 1))
  expect_identical(tab$ainv[12:21], c(0, 1, rep(0, 8)))
  expect_identical(tab$llainv[1:2], c(9L, 1L))
})

test_that("wrong returns are R errors and nothing is written", {
  cases <- list(
    list("list too short", function(order, kappa) list(diag(order)),
         "Function aireml_test_own must return a list of length 2."),
    list("not a list", function(order, kappa) diag(order),
         "Function aireml_test_own must return a list of length 2."),
    list("vector of wrong length", function(order, kappa) list(diag(order), rep(1, 3)),
         "returned a vector of 3 values"),
    list("dense of wrong order", function(order, kappa) list(diag(3), diag(4)),
         "Structure mismatch: 3 4"),
    list("triplet outside the order", function(order, kappa) list(diag(4), cbind(5, 1, 1)),
         "outside the lower triangle of order 4"),
    list("diagonal with a matrix", function(order, kappa) list(rep(1, order), diag(order)),
         "returned diagonal vectors together with matrices"),
    list("matrix with a diagonal", function(order, kappa) list(diag(order), rep(1, order)),
         "returned diagonal vectors together with matrices"),
    list("text", function(order, kappa) list(diag(4), "a"),
         "Invalid object returned by aireml_test_own."),
    list("error in the function", function(order, kappa) stop("user function failed"),
         "user function failed"))
  for (cs in cases)
    expect_error(with_own(cs[[2]], setup_tables(ufix())), cs[[3]], fixed = TRUE, info = cs[[1]])
  expect_error(setup_tables(ufix(fun = "aireml_no_such_function")),
               "No definition for function aireml_no_such_function.", fixed = TRUE)
  # R goes on working.
  expect_identical(1 + 1, 2)
})

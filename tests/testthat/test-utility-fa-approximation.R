# Factor-analytic approximation of an unstructured matrix.

fa_call <- function(V, q, meth) .Call("us2fa", V, q, meth, PACKAGE = "aireml")

test_that("a one-factor matrix is recovered exactly", {
  cases <- list(list(lam = c(0.9, 0.8, 0.7, 0.6), s = c(2, 3, 4, 5)),
                list(lam = c(0.9, -0.8, 0.7, -0.6, 0.5), s = c(1, 0.5, 2, 1.5, 3)),
                list(lam = c(0.3, 0.95, 0.5), s = c(1, 1, 1)))
  for (cs in cases) {
    n <- length(cs$lam)
    R <- outer(cs$lam, cs$lam); diag(R) <- 1
    V <- diag(cs$s) %*% R %*% diag(cs$s)
    sgn <- sign(cs$lam[which.max(abs(cs$lam))])  # the largest loading is positive
    out <- fa_call(V, 1L, 1L)
    expect_equal(out, c(cs$s^2 * (1 - cs$lam^2), sgn * cs$lam * cs$s), tolerance = 1e-12)
    out0 <- fa_call(V, 1L, 0L)
    expect_equal(out0, c(cs$s^2, sgn * cs$lam), tolerance = 1e-12)
  }
  # Equal correlations rho: loadings sqrt(rho).
  V <- matrix(0.49, 3, 3); diag(V) <- 1
  expect_equal(fa_call(V * 4, 1L, 1L), c(rep(4 * 0.51, 3), rep(2 * 0.7, 3)), tolerance = 1e-12)
})

test_that("the diagonal is kept for any number of factors", {
  set.seed(5)
  X <- matrix(rnorm(8 * 20), 20)
  V <- crossprod(X) / 20 + diag(seq(0.5, 2, length.out = 8))
  for (q in 1:3) {
    out <- fa_call(V, q, 1L)
    psi <- out[1:8]
    Lam <- matrix(out[-(1:8)], 8, q)
    expect_equal(diag(Lam %*% t(Lam)) + psi, diag(V), tolerance = 1e-12, info = q)
    expect_true(all(psi >= 0))
    expect_equal(fa_call(V, q, 0L)[1:8], diag(V), info = q)
  }
})

test_that("a loading above 0.99 is cut to 0.99", {
  lam <- c(0.999, 0.999, 0.5, 0.5)
  R <- outer(lam, lam); diag(R) <- 1
  out <- fa_call(R, 1L, 0L)
  expect_equal(out[5:6], c(0.99, 0.99))
})

test_that("too many factors give NULL; bad input ends with an R error", {
  expect_null(fa_call(diag(2), 1L, 1L))
  expect_null(fa_call(diag(4), 2L, 1L))
  expect_null(fa_call(diag(4), .Machine$integer.max, 1L))
  V <- diag(4) + 0.3
  expect_error(fa_call(V, 0L, 1L), "at least 1")
  expect_error(fa_call(V, -2L, 1L), "at least 1")
  expect_error(fa_call(V, NA_integer_, 1L), "qr")
  expect_error(fa_call(`[<-`(V, 2, 2, -0.5), 1L, 1L),
               "Diagonal elements must be positive. (us2fa: vcov[2, 2] is -0.5)", fixed = TRUE)
  expect_error(fa_call(`[<-`(V, 3, 1, NA), 1L, 1L), "missing or infinite")
  expect_error(fa_call(matrix(1, 3, 4), 1L, 1L), "square numeric matrix")
  expect_error(fa_call(letters, 1L, 1L), "square numeric matrix")
})

test_that("an argument of the wrong type or shape is refused by name", {
  V <- diag(4) + 0.3
  cases <- list(
    list("qr a factor", list(V, factor(2), 1L), "us2fa: qr (the number of factors) must be numeric, not a factor"),
    list("qr of two values", list(V, c(1L, 2L), 1L),
         "us2fa: qr (the number of factors) must be a single number; it has 2 values"),
    list("meth a factor", list(V, 1L, factor(0)), "us2fa: meth must be numeric, not a factor"),
    list("meth a matrix", list(V, 1L, diag(2)), "us2fa: meth must be a single number; it has 4 values"),
    list("vcov a data frame", list(as.data.frame(V), 1L, 1L),
         "us2fa: vcov must be a square numeric matrix; it is a data frame"),
    list("vcov not square", list(matrix(1, 3, 4), 1L, 1L), "us2fa: vcov must be a square numeric matrix; it is 3 x 4"))
  for (cs in cases) expect_error(do.call(fa_call, cs[[2]]), cs[[3]], fixed = TRUE, info = cs[[1]])
})

# Rescaling of the covariance matrix of ratio-scale parameters to the variance
# scale: J V J' with J a numerical Jacobian of the scale map built in R.

# Parameters on the variance scale from (gamma, sigma2 at position b): a
# variance (odd code) stays, a ratio (even) times sigma2, a loading (6) times
# sigma.
to_variance_scale <- function(theta, type, b) {
  s2 <- theta[b]
  out <- theta
  for (i in seq_along(theta)[-b]) {
    if (type[i] == 6) out[i] <- theta[i] * sqrt(s2)
    else if (type[i] %% 2 == 0) out[i] <- theta[i] * s2
  }
  out
}

num_jacobian <- function(f, x, h = 1e-6) {
  sapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, h * max(1, abs(x[j])))
    (f(x + e) - f(x - e)) / (2 * e[j])
  })
}

packed <- function(M) M[upper.tri(M, diag = TRUE)]  # lower triangle by rows

ai_fixture <- function(type, b, seed = 3) {
  set.seed(seed)
  k <- length(type)
  X <- matrix(rnorm(k * 12), 12)
  V <- crossprod(X) / 12
  gam <- runif(k, 0.2, 2); gam[b] <- 1.7
  list(V = V, gam = gam, type = as.integer(type), b = b)
}

test_that("the result equals J V J' for variances, ratios, loadings and sigma2", {
  cases <- list(last = list(type = c(1, 2, 6, 3, 4, 1), b = 6),
                first = list(type = c(1, 2, 6, 2, 7), b = 1),
                middle = list(type = c(2, 6, 1, 2, 8), b = 3))
  for (nm in names(cases)) {
    fx <- ai_fixture(cases[[nm]]$type, cases[[nm]]$b)
    J <- num_jacobian(function(t) to_variance_scale(t, fx$type, fx$b), fx$gam)
    want <- packed(J %*% fx$V %*% t(J))
    fit <- list(gammas = fx$gam, gammas.type = fx$type, sigma2 = fx$gam[fx$b])
    got <- .Call("aimatrix", fit, packed(fx$V), fx$b, PACKAGE = "aireml")
    expect_equal(got, want, tolerance = 1e-7, info = nm)
  }
})

test_that("all variances return the input; extra positions are zeros", {
  fx <- ai_fixture(c(1, 3, 5, 1), 4)
  tam <- list(vparameters = fx$gam, vparameters.type = fx$type, sigma2 = 2)
  expect_identical(.Call(aireml:::C_aimatrix, tam, packed(fx$V), 4L), packed(fx$V))
  got <- .Call(aireml:::C_aimatrix, tam, c(packed(fx$V), 9, 9), 4L)
  expect_identical(got, c(packed(fx$V), 0, 0))
  # One ratio gamma with sigma2 last: the closed form.
  V <- matrix(c(2, 0.3, 0.3, 0.5), 2)
  got <- .Call(aireml:::C_aimatrix, list(gammas = c(0.4, 3), gammas.type = c(2L, 1L), sigma2 = 3),
               packed(V), 2L)
  expect_equal(got, c(9 * 2 + 2 * 3 * 0.4 * 0.3 + 0.16 * 0.5, 3 * 0.3 + 0.4 * 0.5, 0.5))
})

test_that("bad arguments end with an R error", {
  fx <- ai_fixture(c(2, 6, 1), 3)
  fit <- list(gammas = fx$gam, gammas.type = fx$type, sigma2 = 1.7)
  call <- function(tam = fit, v = packed(fx$V), b = 3L) .Call(aireml:::C_aimatrix, tam, v, b)
  expect_error(call(tam = list(sigma2 = 1)), "no variance parameters")
  expect_error(call(tam = fit[c("gammas", "sigma2")]), "gammas.type")
  expect_error(call(tam = fit[c("gammas", "gammas.type")]), "sigma2")
  expect_error(call(tam = within(fit, gammas.type <- 1:2)), "differ in length")
  expect_error(call(tam = within(fit, sigma2 <- NA)), "sigma2")
  expect_error(call(tam = within(fit, sigma2 <- -1)), "positive to rescale loadings")
  expect_error(call(v = packed(fx$V)[1:5]), "aivec holds 5 values")
  for (b in list(0L, 4L, NA_integer_)) expect_error(call(b = b), "locs2")
  expect_error(call(tam = 1), "tam must be the list")
})

test_that("an argument of the wrong type or shape is refused by name", {
  fx <- ai_fixture(c(2, 6, 1), 3)
  fit <- list(gammas = fx$gam, gammas.type = fx$type, sigma2 = 1.7)
  call <- function(tam = fit, v = packed(fx$V), b = 3L) .Call(aireml:::C_aimatrix, tam, v, b)
  cases <- list(
    list("gammas NA", list(tam = within(fit, gammas[2] <- NA)),
         "aimatrix: tam element 'gammas' must hold finite numbers; value 2 is NA or NaN"),
    list("gammas a factor", list(tam = within(fit, gammas <- factor(gammas))),
         "aimatrix: tam element 'gammas' must be numeric, not a factor"),
    list("types a factor", list(tam = within(fit, gammas.type <- factor(gammas.type))),
         "aimatrix: tam element 'gammas.type' must be numeric, not a factor"),
    list("sigma2 of two values", list(tam = within(fit, sigma2 <- c(1.7, 2))),
         "aimatrix: tam element 'sigma2' must be a single number; it has 2 values"),
    list("aivec a factor", list(v = factor(packed(fx$V))), "aimatrix: aivec must be a numeric vector, not a factor"),
    list("locs2 of two values", list(b = c(3L, 1L)), "aimatrix: locs2 must be a single number; it has 2 values"),
    list("locs2 a factor", list(b = factor(3)), "aimatrix: locs2 must be numeric, not a factor"))
  for (cs in cases) expect_error(do.call(call, cs[[2]]), cs[[3]], fixed = TRUE, info = cs[[1]])
})

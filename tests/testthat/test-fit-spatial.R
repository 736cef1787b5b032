# A random location effect with a coordinate-based correlation (exponential,
# Matern with and without anisotropy) against a dense REML computed in R.

test_that("exponential correlation of locations agrees with a dense REML", {
  cs <- spatial_case()
  f <- run_aidata(spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L))
  expect_identical(f$converge, 1L)
  got <- spatial_estimates(f)
  dr <- dense_reml_spatial(cs, function(r) r^cs$D, c(got[1], log(got[2:3])))
  expect_equal(got, dr$par, tolerance = 1e-4)
  expect_equal(f$loglik, dr$loglik, tolerance = 1e-6)
  expect_identical(unname(f$gammas.type[f$gammas.type > 0L][1:2]), c(5L, 2L))
})

test_that("Matern correlations agree with a dense REML formed with besselK", {
  cs <- spatial_case()
  exp_fit <- spatial_estimates(run_aidata(spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L)))
  for (nu in c(0.5, 1.5, 2.5)) {
    f <- run_aidata(spatial_fixture(cs, 9L, c(phi = 1.5, nu = nu), c("P", "F"), c(9L, 10L)))
    expect_identical(f$converge, 1L)
    got <- spatial_estimates(f)[-2]  # phi, location and residual variances
    dr <- dense_reml_spatial(cs, function(p) matern_cor(cs$D, p, nu), c(got[1], log(got[2:3])))
    expect_equal(got, dr$par, tolerance = 1e-4, info = paste("nu", nu))
    expect_equal(f$loglik, dr$loglik, tolerance = 1e-6, info = paste("nu", nu))
    # nu = 1/2 is the exponential correlation with rho = exp(-1/phi).
    if (nu == 0.5) expect_equal(c(exp(-1 / got[1]), got[2:3]), exp_fit, tolerance = 1e-4)
  }
})

test_that("Matern anisotropy changes the fit as the rotated distances do", {
  cs <- spatial_case()
  Da <- aniso_dist(cs$xy, 1.6, 0.4)
  f <- run_aidata(spatial_fixture(cs, 9L, c(phi = 1.5, nu = 1.5, delta = 1.6, alpha = 0.4),
                                  c("P", "F", "F", "F"), c(9L, 10L, 11L, 12L)))
  got <- spatial_estimates(f)[-(2:4)]
  dr <- dense_reml_spatial(cs, function(p) matern_cor(Da, p, 1.5), c(got[1], log(got[2:3])))
  expect_equal(got, dr$par, tolerance = 1e-4)
  expect_equal(f$loglik, dr$loglik, tolerance = 1e-6)
  iso <- run_aidata(spatial_fixture(cs, 9L, c(phi = 1.5, nu = 1.5), c("P", "F"), c(9L, 10L)))
  expect_gt(abs(f$loglik - iso$loglik), 0.1)
})

test_that("estimated Matern anisotropy agrees with a dense REML over the rotated distances", {
  cs <- spatial_case()
  f <- run_aidata(spatial_fixture(cs, 9L, c(phi = 1.5, nu = 1.5, delta = 1.3, alpha = 0.3),
                                  c("P", "F", "P", "U"), c(9L, 10L, 11L, 12L)))
  expect_identical(f$converge, 1L)
  got <- spatial_estimates(f)[-2]  # phi, delta, alpha, location and residual variances
  # The dense REML starts from the isotropic direction, away from the fit.
  cor <- function(p) matern_cor(aniso_dist(cs$xy, p[2], p[3]), p[1], 1.5)
  dr <- dense_reml_spatial(cs, cor, c(1.2, 2, 0, log(c(1, 0.6))))
  expect_equal(got, dr$par, tolerance = 1e-4)
  expect_equal(f$loglik, dr$loglik, tolerance = 1e-6)
})

test_that("a held Matern range leaves the other parameters at the dense optimum", {
  cs <- spatial_case()
  f <- run_aidata(spatial_fixture(cs, 9L, c(phi = 1.2, nu = 1.5), c("F", "F"), c(9L, 10L)))
  got <- spatial_estimates(f)
  expect_identical(got[1:2], c(1.2, 1.5))
  R <- matern_cor(cs$D, 1.2, 1.5)
  Z <- outer(cs$loc, seq_len(cs$n), "==") * 1
  reml <- function(th) {
    V <- exp(th[1]) * Z %*% R %*% t(Z) + exp(th[2]) * diag(length(cs$y))
    Vi <- solve(V)
    X <- matrix(1, length(cs$y), 1)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(cs$y) %*% P %*% cs$y)
  }
  o <- optim(log(got[3:4]), function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15))
  expect_equal(got[3:4], exp(o$par), tolerance = 1e-4)
})

test_that("squared-distance and city-block exponential forms agree with a dense REML", {
  cs <- spatial_case()
  dx <- abs(outer(cs$xy[, 1], cs$xy[, 1], "-"))
  dy <- abs(outer(cs$xy[, 2], cs$xy[, 2], "-"))
  forms <- list(gaussian = list(code = 2L, start = 0.8, cor = function(r) r^(cs$D^2)),
                manhattan = list(code = 1L, start = 0.6, cor = function(r) r^(dx + dy)))
  for (nm in names(forms)) {
    fm <- forms[[nm]]
    f <- run_aidata(spatial_fixture(cs, fm$code, c(rho = fm$start), "U", 5L))
    expect_identical(f$converge, 1L, info = nm)
    got <- spatial_estimates(f)
    dr <- dense_reml_spatial(cs, fm$cor, c(got[1], log(got[2:3])))
    expect_equal(got, dr$par, tolerance = 1e-4, info = nm)
    expect_equal(f$loglik, dr$loglik, tolerance = 1e-6, info = nm)
  }
})

test_that("the centring of oscillating parameters is listed only in a debug run", {
  # This fit centres its range parameter at an even iteration.
  cs <- spatial_case()
  expect_silent(f <- run_aidata(spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L)))
  expect_identical(f$converge, 1L)
  out <- console_lines(fd <- run_aidata(spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L,
                                                         options = list(debug = 1L))))
  i <- grep("^Oscillating and diverging variance parameters centred$", out)
  expect_gte(length(i), 1L)
  expect_identical(out[i[1] + 1L], "Previous Current Next  ")
  expect_identical(fd$gammas, f$gammas)
})

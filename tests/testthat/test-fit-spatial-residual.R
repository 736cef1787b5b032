# Coordinate-based residual structures against nlme::gls(method = "REML").

skip_if_not_installed("nlme")

test_that("exponential residual correlations agree with gls: Euclidean and city-block", {
  cs <- residual_field()
  gls_fit <- function(metric) {
    nlme::gls(y ~ 1, cs$data, method = "REML",
              correlation = nlme::corExp(form = ~ x + yy, metric = metric))
  }
  cases <- list(euclidean = 3L, manhattan = 1L)
  for (nm in names(cases)) {
    m <- gls_fit(nm)
    f <- run_aidata(residual_spatial_fixture(cs, cases[[nm]], c(rho = 0.6), "U", 5L))
    expect_identical(f$converge, 1L, info = nm)
    range <- coef(m$modelStruct$corStruct, unconstrained = FALSE)
    rho <- unname(f$gammas[f$gammas.type == 5L])
    # R = rho^d = exp(-d / range).
    expect_equal(rho, unname(exp(-1 / range)), tolerance = 1e-4, info = nm)
    expect_equal(f$sigma2, m$sigma^2, tolerance = 1e-4, info = nm)
    expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
  }
  # Matern with nu = 1/2 is the same exponential correlation.
  mat <- run_aidata(residual_spatial_fixture(cs, 9L, c(phi = 1, nu = 0.5), c("P", "F"),
                                             c(9L, 10L)))
  m <- gls_fit("euclidean")
  expect_equal(unname(mat$gammas[mat$gammas.type == 9L]),
               unname(coef(m$modelStruct$corStruct, unconstrained = FALSE)), tolerance = 1e-4)
  expect_lt(abs(mat$loglik - (as.numeric(logLik(m)) + 0.5 * mat$nedf * log(2 * pi))), 1e-5)
})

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

test_that("finite-range and Gaussian correlations agree with gls, with and without nugget", {
  cs <- grid_field()
  gls_fit <- function(cor) nlme::gls(y ~ 1, cs$data, method = "REML", correlation = cor)
  gls_loglik <- function(m, f) as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi)
  check <- function(m, f, est, info) {
    # gls's correlation parameters (range, nugget) and residual variance.
    want <- c(coef(m$modelStruct$corStruct, unconstrained = FALSE), m$sigma^2)
    expect_identical(f$converge, 1L, info = info)
    expect_equal(unname(est), unname(want), tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - gls_loglik(m, f)), 1e-5)
  }
  # Spherical (code 4) and linear (code 7) residual correlations; the second
  # parameter s scales the off-diagonal correlations, so the nugget is 1 - s.
  finite <- list(spherical = list(code = 4L, cor = nlme::corSpher),
                 linear = list(code = 7L, cor = nlme::corLin))
  for (nm in names(finite)) {
    fm <- finite[[nm]]
    f <- run_aidata(residual_spatial_fixture(cs, fm$code, c(range = 2.5), "P", 8L))
    check(gls_fit(fm$cor(2.5, form = ~ x + yy)), f, c(f$gammas[f$gammas.type == 8L], f$sigma2), nm)
    f <- run_aidata(residual_spatial_fixture(cs, fm$code, c(range = 2.5, s = 0.8), c("P", "U"),
                                             c(8L, 5L)))
    g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
    check(gls_fit(fm$cor(c(2.5, 0.2), form = ~ x + yy, nugget = TRUE)), f,
          c(g[1], 1 - g[2], f$sigma2), paste(nm, "with nugget"))
  }
  # Gaussian: rho^(d^2) with rho = exp(-1 / range^2).
  range_of <- function(rho) sqrt(-1 / log(rho))
  f <- run_aidata(residual_spatial_fixture(cs, 2L, c(rho = 0.8), "U", 5L))
  check(gls_fit(nlme::corGaus(2.5, form = ~ x + yy)), f,
        c(range_of(f$gammas[f$gammas.type == 5L]), f$sigma2), "gaussian")
  # With a nugget: a Gaussian location effect beside an independent residual,
  # one record per location; gls's variance is their sum and its nugget the
  # residual's share.
  f <- run_aidata(spatial_fixture(cs, 2L, c(rho = 0.8), "U", 5L))
  e <- spatial_estimates(f)
  check(gls_fit(nlme::corGaus(c(2.5, 0.2), form = ~ x + yy, nugget = TRUE)), f,
        c(range_of(e[1]), e[3] / (e[2] + e[3]), e[2] + e[3]), "gaussian with nugget")
})

test_that("an exponential correlation with a nugget agrees with gls", {
  # A location effect beside an independent residual, one record per
  # location; on this field gls's nugget is inside its space.
  cs <- grid_field(seed = 6L)
  m <- nlme::gls(y ~ 1, cs$data, method = "REML",
                 correlation = nlme::corExp(c(2.5, 0.2), form = ~ x + yy, nugget = TRUE))
  f <- run_aidata(spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L))
  expect_identical(f$converge, 1L)
  e <- spatial_estimates(f)
  # rho^d = exp(-d / range).
  expect_equal(c(-1 / log(e[1]), e[3] / (e[2] + e[3]), e[2] + e[3]),
               unname(c(coef(m$modelStruct$corStruct, unconstrained = FALSE), m$sigma^2)),
               tolerance = 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
})

test_that("a spherical range that full steps swing about settles at gls's optimum", {
  # On this field full average-information steps of the range overshoot its
  # optimum and alternate between two values on either side of it.
  cs <- grid_field(seed = 2L)
  m <- nlme::gls(y ~ 1, cs$data, method = "REML",
                 correlation = nlme::corSpher(c(2.5, 0.2), form = ~ x + yy, nugget = TRUE))
  f <- run_aidata(residual_spatial_fixture(cs, 4L, c(range = 2.5, s = 0.8), c("P", "U"), c(8L, 5L)))
  expect_identical(f$converge, 1L)
  g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
  expect_equal(unname(c(g[1], 1 - g[2], f$sigma2)),
               unname(c(coef(m$modelStruct$corStruct, unconstrained = FALSE), m$sigma^2)),
               tolerance = 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
})

test_that("power exponential of power 1 is the exponential model; degenerate coordinates end naming the cause", {
  cs <- residual_field(seed = 12L, n = 300L)
  fx <- function(code, xy = cs$xy) {
    a <- residual_spatial_fixture(cs, code, c(rho = 0.6), "U", 5L)
    a$Rparam$R$units$coords <- t(xy)
    within_workspace(a, 2e7)
  }
  quiet <- function(a) suppressMessages(suppressWarnings(run_aidata(a)))
  # Code -100: rho^(d^1) over Euclidean distances, gls's exponential model.
  m <- nlme::gls(y ~ 1, cs$data, method = "REML", correlation = nlme::corExp(form = ~ x + yy))
  f <- quiet(fx(-100L))
  expect_identical(f$converge, 1L)
  expect_equal(unname(f$gammas[["rho"]]), unname(exp(-1 / coef(m$modelStruct$corStruct, unconstrained = FALSE))),
               tolerance = 1e-4)
  expect_lt(abs(f$loglik - (as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi))), 1e-5)
  pdf <- "Variance structure is not positive definite \\(structure R!units, spatial [a-z-]+, at its starting values rho = 0.6: change its starts or its model\\); likely cause: "
  same <- cs$xy
  same[c(7, 9), ] <- same[rep(3, 2), ]
  cases <- list(
    # The power-exponential family leaves repeated points where they are.
    list("points 3, 7 and 9 alike, code -100", fx(-100L, same),
         "points 3 and 7, 7 and 9 of the structure \\(its levels in order\\) have the same coordinates \\(the first at 9[.0-9]*, [.0-9]+\\)"),
    list("every point alike", fx(3L, cs$xy * 0), "all 300 points of the structure have the same coordinates \\(0, 0\\)"),
    list("every point alike, code -100", fx(-100L, cs$xy * 0), "all 300 points"),
    list("coordinates x 1e-300", fx(3L, cs$xy * 1e-300),
         "the coordinates of the points span [.0-9e-]+ only: the squares of their differences underflow"),
    list("coordinates x 1e-160, code -100", fx(-100L, cs$xy * 1e-160), "the coordinates of the points span .* underflow"))
  for (c in cases) expect_error(quiet(c[[2]]), paste0(pdf, c[[3]]), info = c[[1]])
})

test_that("a Matern fit at any response scale, or an error naming the start or the coordinates", {
  g <- grid_field(seed = 5L, nx = 15L, ny = 12L)  # 180 plots 1 apart
  fx <- function(y = g$y, xy = g$xy, par = c(phi = 1, nu = 0.5), con = c("P", "F"), tg = c(9L, 10L)) {
    cs <- list(n = g$n, xy = xy, data = data.frame(y = y))
    a <- residual_spatial_fixture(cs, 9L, par, con, tg)
    within_workspace(a, 2e7)
  }
  quiet <- function(a) suppressMessages(suppressWarnings(run_aidata(a)))
  r <- quiet(fx())
  # A response times 1e7: the same correlation, log-likelihood shifted by
  # -nedf log(1e7).
  f <- quiet(fx(y = g$y * 1e7))
  expect_identical(f$converge, 1L)
  expect_equal(f$gammas[["phi"]], r$gammas[["phi"]], tolerance = 1e-4)
  expect_lt(abs(f$loglik - (r$loglik - f$nedf * log(1e7))), 1e-4)
  two <- g$xy
  two[2, ] <- two[1, ]
  cases <- list(
    list("points 1 and 2 alike", fx(xy = two),
         "at its starting values phi = 1, nu = 0.5: change its starts or its model\\); likely cause: points 1 and 2 of the structure \\(its levels in order\\) have the same coordinates"),
    list("every point alike", fx(xy = g$xy * 0), "likely cause: all 180 points of the structure have the same coordinates"),
    list("coordinates x 1e-300", fx(xy = g$xy * 1e-300), "likely cause: the coordinates of the points span .* underflow"),
    list("smooth and long-ranged start", fx(par = c(phi = 3, nu = 5, delta = 10), con = c("P", "F", "P"), tg = c(9L, 10L, 11L)),
         "likely cause: at the range phi = 3 and smoothness nu = 5 the nearest points \\(1 apart\\) correlate 0.99[0-9]*: .*start the range or the smoothness lower"))
  for (c in cases)
    expect_error(quiet(c[[2]]), paste0("Variance structure is not positive definite \\(structure R!units, Matern, .*", c[[3]]),
                 info = c[[1]])
})

test_that("a Matern correlation matrix that cannot be inverted warns with the driver's text, then the fit ends naming the points", {
  # Two points at one place: their rows of the correlation matrix are equal,
  # so the structure's inverse has a singular pivot at every pass.
  cs <- residual_field(seed = 2L, n = 60L)
  fx <- function(xy) residual_spatial_fixture(list(n = cs$n, xy = xy, data = cs$data), 9L,
                                              c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L))
  run <- function(a) {
    warns <- character(0)
    res <- withCallingHandlers(tryCatch(run_aidata(a), error = conditionMessage), warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(res = res, warns = warns)
  }
  text <- "Tamzel failed to invert a spatially indexed corelation structure"
  two <- cs$xy
  two[2, ] <- two[1, ]
  bad <- run(fx(two))
  expect_true(text %in% bad$warns)
  expect_true(any(grepl("fault 1006", bad$warns, fixed = TRUE)))
  expect_match(bad$res, "points 1 and 2 of the structure \\(its levels in order\\) have the same coordinates")
  # With the points apart the fit converges without the warning.
  good <- run(fx(cs$xy))
  expect_identical(good$res$converge, 1L)
  expect_false(text %in% good$warns)
})

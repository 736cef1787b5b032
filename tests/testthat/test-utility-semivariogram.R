# Empirical semivariograms: the directional one against gstat, the lattice
# ones against sums over all pairs of grid points formed in R.

vgram <- function(...) .Call("tamvgram", list(...), PACKAGE = "aireml")

irregular_field <- function(n = 60, seed = 1) {
  set.seed(seed)
  x <- runif(n, 0, 10); y <- runif(n, 0, 10)
  z <- rnorm(n) + x / 3
  D <- as.matrix(dist(cbind(x, y)))
  list(x = x, y = y, z = z, u = D[lower.tri(D, diag = TRUE)], n = n)
}

test_that("the directional semivariogram equals gstat's", {
  skip_if_not_installed("gstat")
  f <- irregular_field()
  f$z[c(3, 17)] <- NA
  keep <- !is.na(f$z)
  # Directions counter-clockwise from the x axis; gstat's run clockwise from y.
  angle <- c(0, 45, 90, 135)
  for (lag in c(1, 0.75)) {
    r <- vgram(x = f$x, y = f$y, z = f$z, u = f$u, angle = angle, angle.tol = rep(45, 4),
               xlag = lag, n = f$n, nlag = 8L, type = 0L, maxdist = 0L, lag.tol = lag / 2)
    g <- gstat::variogram(z ~ 1, locations = ~x + y, data = data.frame(x = f$x, y = f$y, z = f$z)[keep, ],
                          alpha = (90 - angle) %% 180, tol.hor = 22.5, boundaries = lag * (0:8))
    g <- g[order(match(g$dir.hor, (90 - angle) %% 180), g$dist), ]
    expect_equal(r$np, g$np, info = lag)
    expect_equal(r$distance, g$dist, tolerance = 1e-12, info = lag)
    expect_equal(r$gamma, g$gamma, tolerance = 1e-12, info = lag)
    expect_equal(r$angle, angle[match(g$dir.hor, (90 - angle) %% 180)], info = lag)
  }
})

test_that("a window of 180 degrees takes every pair; coinciding points never pair", {
  f <- irregular_field(20, seed = 2)
  f$x[2] <- f$x[1]; f$y[2] <- f$y[1]
  D <- as.matrix(dist(cbind(f$x, f$y))); f$u <- D[lower.tri(D, diag = TRUE)]
  r <- vgram(x = f$x, y = f$y, z = f$z, u = f$u, angle = 0, angle.tol = 180, xlag = 100,
             n = f$n, nlag = 1L, type = 0L, maxdist = 0L, lag.tol = 50)
  d <- D[lower.tri(D)]
  dz <- outer(f$z, f$z, "-")[lower.tri(D)]
  expect_equal(r$np, sum(d > 0))
  expect_equal(r$distance, mean(d[d > 0]))
  expect_equal(r$gamma, 0.5 * mean(dz[d > 0]^2))
  # A pair at exactly the upper edge of its class is not counted.
  r2 <- vgram(x = c(0, 1), y = c(0, 0), z = c(0, 1), u = c(0, 1, 0), angle = 0, angle.tol = 10,
              xlag = 2, n = 2L, nlag = 1L, type = 0L, maxdist = 0L, lag.tol = 0)
  expect_equal(r2$np, 0L[0])
  r3 <- vgram(x = c(0, 1), y = c(0, 0), z = c(0, 1), u = c(0, 1, 0), angle = 0, angle.tol = 10,
              xlag = 2, n = 2L, nlag = 1L, type = 0L, maxdist = 0L, lag.tol = 0.01)
  expect_equal(r3$np, 1L)
})

# Lattice semivariogram from all pairs of points: a = first point, b = second;
# type 2 keys each pair by its signed lag, type 1 by the row lag and the
# absolute column lag of the pairs with b not before a in reading order.
lattice_oracle <- function(z, nx, ny, dx, dy, type) {
  n <- nx * ny
  pt <- data.frame(i = seq_len(n), r = (seq_len(n) - 1) %/% nx, c = (seq_len(n) - 1) %% nx)
  pr <- expand.grid(a = seq_len(n), b = seq_len(n))
  kr <- pt$r[pr$b] - pt$r[pr$a]; kc <- pt$c[pr$b] - pt$c[pr$a]
  m <- if (type == 2) 2 * n else n
  out <- list(x = numeric(m), y = numeric(m), gamma = numeric(m), np = integer(m))
  if (type == 2) {
    e <- ifelse(kr >= 0, kc + kr * nx + 1, n + kc - kr * nx + 1)
    use <- kc >= 0
    both <- use & kr == 0  # lag (kx, 0) also belongs to the second half
    e <- c(e[use], (n + kc + 1)[both]); a <- c(pr$a[use], pr$a[both]); b <- c(pr$b[use], pr$b[both])
    out$x <- rep(((0:(n - 1)) %% nx) * dx, 2)
    out$y <- c(((0:(n - 1)) %/% nx) * dy, -((0:(n - 1)) %/% nx) * dy)
  } else {
    use <- kr > 0 | (kr == 0 & kc >= 0)
    e <- (kr * nx + abs(kc) + 1)[use]; a <- pr$a[use]; b <- pr$b[use]
    out$x <- ((0:(n - 1)) %% nx) * dx
    out$y <- ((0:(n - 1)) %/% nx) * dy
  }
  ok <- !is.na(z[a]) & !is.na(z[b])
  cnt <- tabulate(e[ok], m)
  ss <- tapply((z[a] - z[b])[ok]^2, factor(e[ok], levels = seq_len(m)), sum)
  out$np <- as.integer(cnt)
  out$gamma <- ifelse(cnt > 0, 0.5 * ifelse(is.na(ss), 0, ss) / pmax(cnt, 1), 0)
  out
}

test_that("lattice semivariograms equal the sums over all pairs", {
  set.seed(4)
  for (shape in list(c(4, 3), c(5, 1), c(1, 4), c(3, 3))) {
    nx <- shape[1]; ny <- shape[2]; n <- nx * ny
    x <- rep(2 + 1.5 * (0:(nx - 1)), ny); y <- rep(1 + 0.5 * (0:(ny - 1)), each = nx)
    z <- rnorm(n); z[min(n, 5)] <- NA
    dx <- if (nx > 1) 1.5 else 0; dy <- if (ny > 1) 0.5 else 0
    for (type in 1:2) {
      r <- vgram(x = x, y = y, z = z, n = n, nlag = 1L, type = type, angle = 0, xlag = 0)
      want <- lattice_oracle(z, nx, ny, dx, dy, type)
      expect_equal(r, want, tolerance = 1e-12, info = paste(nx, ny, type))
    }
  }
  # The lag (0, 0) pairs every point with itself.
  r <- vgram(x = c(1, 2, 1, 2), y = c(1, 1, 2, 2), z = c(1, 4, 2, 8), n = 4L, nlag = 1L, type = 1L)
  expect_equal(r$np[1], 4L)
  expect_equal(r$gamma[1], 0)
})

test_that("bad arguments end with an R error", {
  f <- irregular_field(10)
  base <- list(x = f$x, y = f$y, z = f$z, u = f$u, angle = 0, angle.tol = 90, xlag = 1,
               n = f$n, nlag = 3L, type = 0L, maxdist = 0L, lag.tol = 0.5)
  call <- function(...) {
    p <- base; over <- list(...); p[names(over)] <- over
    .Call(aireml:::C_tamvgram, p)
  }
  expect_error(call(xlag = 0), "xlag")
  expect_error(call(xlag = -1), "xlag")
  expect_error(call(xlag = NA_real_), "xlag")
  expect_error(call(u = f$u[-1]), "'u' holds 54 values; 55 are needed")
  expect_error(call(z = f$z[1:9]), "'z' holds 9 values")
  expect_error(call(angle.tol = numeric(0)), "angle.tol")
  expect_error(call(n = 11L), "'x' holds 10 values")
  expect_error(call(x = replace(f$x, 2, NA)), "must be finite")
  expect_error(call(lag.tol = NULL), "lag.tol")
  expect_error(call(u = replace(f$u, 2, -1)), "must not be negative")
  # Classes are kept as they are reached: a huge nlag costs nothing.
  expect_identical(call(nlag = .Machine$integer.max, xlag = 100, lag.tol = 50),
                   call(nlag = 1L, xlag = 100, lag.tol = 50))
  expect_error(.Call(aireml:::C_tamvgram, 1), "PARAMS must be a named list")
  # Classes are kept only where pairs fall, so the largest nlag costs no memory:
  # a window of 180 degrees and classes far narrower than any distance.
  big <- call(nlag = .Machine$integer.max, xlag = 1e-8, lag.tol = 1, angle.tol = 180)
  expect_equal(sum(big$np), choose(f$n, 2))
  expect_equal(sum(big$distance * big$np), sum(f$u[f$u > 0]))
  # Another type names no semivariogram (its rows were all zeros): refused
  # with the types there are.
  for (type in c(3L, 7L, -1L, .Machine$integer.max))
    expect_error(call(type = type, angle = c(0, 90), angle.tol = c(90, 90)),
                 sprintf("tamvgram: PARAMS element 'type' is %d; the types are 0 (irregular points, by direction and distance class), 1 (a regular grid, column lags folded) and 2 (a regular grid, signed lags)", type),
                 fixed = TRUE)
  # A grid whose point count is not a multiple of its row length.
  expect_error(call(type = 1L, x = c(1, 2, 3, 1, 2), y = c(1, 1, 1, 2, 2), z = 1:5, n = 5L),
               "5 points do not fill rows of 3")
  # Signed lags with one direction and few classes: sized by what is written.
  r <- call(type = 2L, x = c(1, 2, 1, 2), y = c(1, 1, 2, 2), z = c(1, 2, 3, 5), n = 4L, nlag = 1L)
  expect_length(r$np, 8)
})

test_that("an argument of the wrong type or length is refused by name", {
  f <- irregular_field(10)
  base <- list(x = f$x, y = f$y, z = f$z, u = f$u, angle = 0, angle.tol = 90, xlag = 1,
               n = f$n, nlag = 3L, type = 0L, maxdist = 0L, lag.tol = 0.5)
  cases <- list(
    list("x longer than n", list(x = c(f$x, 1)), "PARAMS element 'x' holds 11 values; 10 are needed"),
    list("z longer than n", list(z = c(f$z, 1)), "PARAMS element 'z' holds 11 values; 10 are needed"),
    list("u longer than n(n+1)/2", list(u = c(f$u, 1)), "PARAMS element 'u' holds 56 values; 55 are needed"),
    list("one tolerance too many", list(angle.tol = c(90, 90)),
         "PARAMS element 'angle.tol' holds 2 values; 1 are needed"),
    list("z a factor", list(z = factor(round(f$z))), "PARAMS element 'z' must be numeric, not a factor"),
    list("xlag a factor", list(xlag = factor(2)), "PARAMS element 'xlag' must be numeric, not a factor"),
    list("n of two values", list(n = c(10L, 10L)), "PARAMS element 'n' must be a single number; it has 2 values"),
    list("nlag of two values", list(nlag = c(3L, 4L)), "PARAMS element 'nlag' must be a single number"),
    list("lag.tol of two values", list(lag.tol = c(0.5, 1)), "PARAMS element 'lag.tol' must be a single number"))
  for (cs in cases) {
    p <- base; p[names(cs[[2]])] <- cs[[2]]
    expect_error(.Call(aireml:::C_tamvgram, p), cs[[3]], fixed = TRUE, info = cs[[1]])
  }
})

test_that("a direction outside [0, 360) names the window of its remainder; a full-turn window holds every pair", {
  skip_if_not_installed("gstat")
  f <- irregular_field(400, seed = 8)
  d <- data.frame(x = f$x, y = f$y, z = f$z)
  lag <- 1
  call <- function(angle, tol) vgram(x = f$x, y = f$y, z = f$z, u = f$u, angle = angle, angle.tol = tol,
                                     xlag = lag, n = f$n, nlag = 8L, type = 0L, maxdist = 0L, lag.tol = lag / 2)
  same_as_gstat <- function(r, g, info) {
    expect_equal(r$np, g$np, info = info)
    expect_equal(r$distance, g$dist, tolerance = 1e-12, info = info)
    expect_equal(r$gamma, g$gamma, tolerance = 1e-12, info = info)
  }
  # Direction 260 (gstat's azimuth 10), written as -100, 620 and 260 + 360 * 1e6.
  g260 <- gstat::variogram(z ~ 1, locations = ~x + y, data = d, alpha = 10, tol.hor = 22.5,
                           boundaries = lag * (0:8))
  for (a in c(-100, 620, 260 + 360 * 1e6)) same_as_gstat(call(a, 45), g260, a)
  # Windows of a full turn and more: every pair, as gstat's omnidirectional.
  gall <- gstat::variogram(z ~ 1, locations = ~x + y, data = d, boundaries = lag * (0:8))
  for (tol in c(360, 720, 1e300)) same_as_gstat(call(0, tol), gall, tol)
  expect_identical(call(45, 360), call(45, 180))
  # A window of negative width is refused by name.
  expect_error(call(c(0, 45), c(45, -1)), "angle.tol (the width of each direction's window in degrees) must not be negative; value 2 is -1", fixed = TRUE)
})

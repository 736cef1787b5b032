# Spline knots and design points outside a fit: knots against their definition
# computed in R, the basis at the knots against dense linear algebra and the
# basis at the design points against splinefun(method = "natural").

spline_params <- function(x, knots = 0L, N = 80L, ...) {
  p <- list(x = x, inter = c(-3L, 0L, 0L, 0L), splstp = rep(1000, 10), knots = knots,
            nsppoints = 11L, splinescale = 1, N = N)
  over <- list(...)
  p[names(over)] <- over
  p
}

splinek_params <- function(...) {
  c(spline_params(...), list(ibv = integer(4), jbv = integer(4), silent = 1L))
}

# Knots from the distinct data values u (nd of them) and the knots request.
knots_in_r <- function(u, knots) {
  nd <- length(u)
  K <- if (knots > 0) min(knots, nd) else nd
  if (K == nd) return(u)
  if (K <= nd %/% 5) return(u[c(1, trunc(seq_len(K - 1) * nd / (K - 1) + 0.5))])
  seq(u[1], u[nd], length.out = K)
}

test_that("knots, design points and both bases match their definitions", {
  set.seed(2)
  x <- round(runif(40, 0, 20), 1)
  x[c(3, 9)] <- NA
  x0 <- x + 0  # a copy that shares no memory with x
  u <- sort(unique(x[!is.na(x)]))
  for (knots in c(0L, 5L, 12L)) {
    # Repeated values merge into one design point, which is reported.
    expect_message(r <- .Call("spl_knots", spline_params(x, knots), PACKAGE = "aireml"),
                  "Spline: design points closer than .* have been merged\\.")
    expect_identical(x, x0)  # the caller's vector is not changed
    k <- knots_in_r(u, knots)
    expect_equal(r$knotpoints, k, tolerance = 1e-12, info = knots)
    expect_equal(dim(r$zknots), c(length(k), length(k) - 2))
    expect_equal(r$zknots, spline_basis_R(k)$Z, tolerance = 1e-9, info = knots)
    expect_true(all(u %in% r$designpoints))
    expect_equal(dim(r$zdesign), c(length(r$designpoints), length(k) - 2))
    for (c in seq_len(ncol(r$zknots))) {
      f <- splinefun(k, r$zknots[, c], method = "natural")
      expect_equal(r$zdesign[, c], f(r$designpoints), tolerance = 1e-10, info = c(knots, c))
    }
    s <- .Call(aireml:::C_splinek, splinek_params(x, knots))
    expect_equal(s$knotpoints, k, tolerance = 1e-12)
    expect_identical(s$ncz, length(k) - 2L)
  }
})

test_that("a large N sizes the work areas by what can be written", {
  x <- c(0, 1, 3, 4, 7, 8, 10, 12)
  big <- .Call(aireml:::C_spl_knots, spline_params(x, N = .Machine$integer.max))
  expect_identical(big, .Call(aireml:::C_spl_knots, spline_params(x, N = 30L)))
  expect_identical(.Call(aireml:::C_splinek, splinek_params(x, N = .Machine$integer.max)),
                   .Call(aireml:::C_splinek, splinek_params(x, N = 30L)))
})

test_that("splinek takes user points and other table terms", {
  x <- c(1, 2, 4, 8, 9)
  p <- splinek_params(x, ibv = c(1L, 1L, 0L, 2L), points = c(3, 5))
  expect_equal(.Call(aireml:::C_splinek, p)$knotpoints, x)
  # An orthogonal-polynomial term: its design points, one column per degree.
  p <- splinek_params(x, inter = c(-7L, 0L, 0L, 2L), nsppoints = 1L)
  s <- .Call(aireml:::C_splinek, p)
  expect_equal(s$knotpoints, x)
  expect_identical(s$ncz, 3L)
  expect_error(.Call(aireml:::C_splinek, splinek_params(x, inter = c(-3L, 1L, 0L, 3L), points = 1:3)),
               "lie beyond 'points'")
  expect_error(.Call(aireml:::C_splinek, splinek_params(x, ibv = c(1L, 2L, 0L, 2L), points = 3)),
               "lie beyond 'points'")
})

test_that("bad arguments end with an R error", {
  x <- c(0, 1, 3, 4, 7, 8, 10, 12)
  call <- function(...) .Call(aireml:::C_spl_knots, spline_params(x, ...))
  expect_message(expect_error(call(N = 2L), "N \\(2\\) is too small"), "Memory overflow")
  expect_error(call(N = 0L), "N \\(0\\) must be at least 1")
  expect_error(call(N = -5L), "must be at least 1")
  for (nsp in c(0L, -3L)) expect_error(call(nsppoints = nsp), "nsppoints")
  # Many more regular points than N allows: refused, not run on.
  expect_message(expect_error(call(nsppoints = 100000000L), "is too small"), "Memory overflow")
  expect_error(call(inter = c(-7L, 0L, 0L, 2L)), "not a cubic smoothing spline")
  expect_error(call(inter = c(-3L, 0L, 2L, 0L)), "third word must be 0")
  expect_error(call(inter = 1:2), "holds 2 values; 4 are needed")
  expect_error(call(splstp = 1), "splstp")
  expect_error(call(splinescale = NA_real_), "splinescale")
  expect_error(.Call(aireml:::C_spl_knots, spline_params(rep(3, 5))), "too few distinct")
  expect_error(.Call(aireml:::C_spl_knots, spline_params(c(1, Inf, 2))), "infinite")
  expect_error(.Call(aireml:::C_spl_knots, spline_params(x)[-1]), "element 'x' is missing")
  expect_error(.Call(aireml:::C_splinek, spline_params(x)), "element 'ibv' is missing")
  expect_error(.Call(aireml:::C_spl_knots, 1), "PARAMS must be a named list")
})

test_that("an argument of the wrong type or length is refused by name", {
  x <- c(1, 2, 4, 7, 11, 16, 22)
  cases <- list(
    list("x a factor", list(x = factor(x)), "PARAMS element 'x' must be numeric, not a factor"),
    list("knots a factor", list(knots = factor(4)), "PARAMS element 'knots' must be numeric, not a factor"),
    list("N of two values", list(N = c(80L, 80L)), "PARAMS element 'N' must be a single number; it has 2 values"),
    list("knots of two values", list(knots = c(4L, 5L)), "PARAMS element 'knots' must be a single number"),
    list("splinescale a factor", list(splinescale = factor(1)),
         "PARAMS element 'splinescale' must be numeric, not a factor"),
    list("inter a factor", list(inter = factor(c(-3, 0, 0, 0))),
         "PARAMS element 'inter' must be numeric, not a factor"))
  for (cs in cases) {
    for (entry in c("spl_knots", "splinek")) {
      p <- do.call(if (entry == "splinek") splinek_params else spline_params, c(list(x), cs[[2]]))
      expect_error(.Call(getNativeSymbolInfo(entry, "aireml"), p), paste0(entry, ": ", cs[[3]]),
                   fixed = TRUE, info = paste(entry, cs[[1]]))
    }
  }
  p <- splinek_params(x); p$silent <- c(1L, 1L)
  expect_error(.Call(aireml:::C_splinek, p), "splinek: PARAMS element 'silent' must be a single number")
})

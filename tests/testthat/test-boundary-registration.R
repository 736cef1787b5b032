# Every native entry is registered and reachable both through its routine
# object (C_name) and by its name with PACKAGE = "aireml"; called with
# arguments of the wrong kind each ends with its own R error.
test_that("every registered entry is callable by routine object and by name", {
  routines <- getDLLRegisteredRoutines("aireml")$.Call
  expected <- c("aidata", "aidata_tables", "ainverse", "sortped", "smisg", "us2fa", "aimatrix",
                "tamvgram", "spl_knots", "splinek")
  expect_true(all(expected %in% names(routines)))
  ns <- asNamespace("aireml")
  for (nm in names(routines)) {
    nulls <- rep(list(NULL), routines[[nm]]$numParameters)
    by_object <- tryCatch(do.call(.Call, c(list(get(paste0("C_", nm), envir = ns)), nulls)),
                          error = conditionMessage)
    by_name <- tryCatch(do.call(.Call, c(list(nm), nulls, PACKAGE = "aireml")),
                        error = conditionMessage)
    expect_identical(by_name, by_object, info = nm)
    expect_false(grepl("not available|load table|symbol", by_name), info = nm)
  }
})

# R objects are values: no entry may write into the vectors it is given.  The
# reference copies are made with serialize(), so that they share no memory
# with the arguments (a plain `y <- x` would change along with x).
test_that("no entry changes the R objects it is given", {
  deep <- function(x) unserialize(serialize(x, NULL))
  unchanged <- function(nm, ...) {
    args <- list(...)
    before <- deep(args)
    invisible(capture.output(try(do.call(.Call, c(list(nm), args, PACKAGE = "aireml")),
                                 silent = TRUE)))
    expect_identical(args, before, info = nm)
  }
  x <- c(3.5, NA, 1, 7, 1, 12, 4.25, 9)
  sp <- list(x = x, inter = c(-3L, 0L, 0L, 0L), splstp = rep(1000, 10), knots = 0L,
             nsppoints = 11L, splinescale = 1, N = 80L)
  unchanged("spl_knots", sp)
  unchanged("splinek", c(sp, list(ibv = integer(4), jbv = integer(4), silent = 1L)))
  p1 <- c(0L, 0L, 1L, 1L, 3L); p2 <- c(0L, 0L, 2L, 2L, 4L)
  unchanged("ainverse", ped_param(p1, p2))
  unchanged("ainverse", ped_param(p1, p2, pmat = as.numeric(rbind(p1, p2))))
  unchanged("sortped", list(col4 = c(0, 0.5, 1), fg = 0, levels = c("s", "d", "x", "y")),
            matrix(c(3L, 4L, 1L, 1L, 2L, 2L), ncol = 3))
  V <- matrix(c(4, 1.2, 0.8, 1.2, 3, 0.6, 0.8, 0.6, 2), 3)
  unchanged("us2fa", V, 1L, 1L)
  unchanged("smisg", list(K = V, P = V[upper.tri(V, TRUE)]), c("pd", "pd"))
  set.seed(4)
  xy <- cbind(runif(20, 0, 10), runif(20, 0, 10))
  D <- as.matrix(dist(xy))
  f <- list(x = xy[, 1], y = xy[, 2], z = rnorm(20), u = D[lower.tri(D, diag = TRUE)], n = 20L)
  unchanged("tamvgram", list(x = f$x, y = f$y, z = f$z, u = f$u, angle = 0,
                             angle.tol = 90, xlag = 1, n = f$n, nlag = 3L, type = 0L,
                             maxdist = 0L, lag.tol = 0.5))
  unchanged("aimatrix", list(gammas = c(0.5, 1.7, 2), gammas.type = c(2L, 1L, 1L), sigma2 = 1.7),
            V[upper.tri(V, TRUE)], 2L)
  a <- fixture_aidata(n = 24L)
  unchanged("aidata", a$model_frame, a$tamInter, a$ginverse, a$Rparam, a$Gparam,
            a$aiOptions, a$aiPredict)
})

# Matern correlations at the size users fit: the smoothness nu estimated with
# the range, against a dense REML optimised in R, from a start near the
# optimum and from a poor one; and a start so poor that the fit moves away
# from it, which ends with a message naming a better start.

# 400 locations, one record each: y = 5 + u + e, u ~ N(0, 2 Matern(d; 2,
# 1.5)), e ~ N(0, 0.3).
matern_field <- function(seed = 1L, n = 400L) {
  set.seed(seed)
  xy <- cbind(x = sample(seq(0, 20, by = 0.01), n), y = round(runif(n, 0, 20), 2))
  D <- as.matrix(dist(xy))
  u <- drop(t(chol(2 * matern_cor(D, 2, 1.5) + 1e-9 * diag(n))) %*% rnorm(n))
  y <- 5 + u + rnorm(n, sd = sqrt(0.3))
  lev <- paste0("L", seq_len(n))
  list(xy = xy, D = D, loc = seq_len(n), y = y, n = n,
       data = data.frame(y = y, loc = factor(lev, levels = lev)))
}

# REML of y = 1 mu + u + e with Var = s2 (g R(phi, nu) + I), s2 profiled,
# maximised by optim over (log phi, log nu, log g) from th0, or over
# (log phi, log g) with nu held.
dense_matern_reml <- function(cs, th0, nu = NULL) {
  n <- cs$n
  X <- matrix(1, n, 1)
  full <- function(th) if (is.null(nu)) th else c(th[1], log(nu), th[2])
  prof <- function(th) {
    th <- full(th)
    V <- exp(th[3]) * matern_cor(cs$D, exp(th[1]), exp(th[2])) + diag(n)
    ch <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(ch)) return(-1e10)
    Xt <- backsolve(ch, X, transpose = TRUE)
    yt <- backsolve(ch, cs$y, transpose = TRUE)
    XVX <- crossprod(Xt)
    b <- solve(XVX, crossprod(Xt, yt))
    N <- n - 1
    s2 <- sum((yt - Xt %*% b)^2) / N
    -0.5 * (2 * sum(log(diag(ch))) + as.numeric(determinant(XVX)$modulus) + N * log(s2) + N)
  }
  o <- optim(th0, function(t) -prof(t), method = "BFGS", control = list(reltol = 1e-14))
  g <- exp(full(o$par))
  list(phi = g[1], nu = g[2], ratio = g[3], loglik = -o$value)
}

matern_fit <- function(cs, phi, nu, var, con = c("P", "P"), extra = 5L, maxit = 80L) {
  a <- spatial_fixture(cs, 9L, c(phi = phi, nu = nu), con, c(9L, 10L))
  a$Gparam$loc$loc$initial[["var"]] <- var
  a$aiOptions$workspace <- 2e7
  a$aiOptions$extra <- extra
  a$aiOptions$maxit <- maxit
  run_aidata(a)
}

test_that("an estimated Matern smoothness reaches the dense REML optimum from near and poor starts", {
  cs <- matern_field()
  # The dense optimum (from the simulated values, 2, 1.5 and 6.7, optim
  # reaches the same point in five times the time).
  dr <- dense_matern_reml(cs, log(c(1.16, 3.2, 7.1)))
  want <- c(dr$phi, dr$nu, dr$ratio)
  # The smoothness moves slowly along the ridge it forms with the range:
  # ten passes after the log-likelihood settles take it to the optimum.
  starts <- list(near = c(1.3, 3.5, 6), poor = c(4, 0.75, 3))
  for (nm in names(starts)) {
    st <- starts[[nm]]
    f <- suppressWarnings(matern_fit(cs, st[1], st[2], st[3], extra = 10L))
    expect_identical(f$converge, 1L, info = nm)
    e <- spatial_estimates(f)  # phi, nu, location and residual variances
    expect_lt(max(abs(c(e[1:2], e[3] / e[4]) / want - 1)), 1e-3)
    expect_lt(abs(f$loglik - dr$loglik), 1e-6)
  }
})

test_that("a Matern range started far from the optimum ends naming a better start", {
  # nu 2.5 held: from phi 4 (the locations' correlations nearly 1) the steps
  # overshoot, the log-likelihood falls and the AI matrix becomes singular;
  # the error names the best pass, from which the fit reaches the optimum.
  cs <- spatial_case(seed = 4L, nx = 20L, ny = 20L, reps = 1L)
  err <- tryCatch(suppressWarnings(matern_fit(cs, 4, 2.5, 0.4, c("P", "F"))),
                  error = conditionMessage)
  expect_match(err, "^Singularities in the average information matrix.\n", perl = TRUE)
  expect_match(err, "in the AI matrix is singular at the values the fit reached", fixed = TRUE)
  expect_match(err, "the starting values are likely too far from it; start nearer", fixed = TRUE)
  best <- regmatches(err, regexec("phi = ([0-9.e+-]+), var = ([0-9.e+-]+)\\.", err))[[1]]
  expect_length(best, 3L)
  restart <- suppressWarnings(matern_fit(cs, as.numeric(best[2]), 2.5, as.numeric(best[3]),
                                         c("P", "F")))
  expect_identical(restart$converge, 1L)
  got <- spatial_estimates(restart)[-2]  # phi, location and residual variances
  dr <- dense_matern_reml(cs, log(c(got[1], got[2] / got[3])), nu = 2.5)
  expect_equal(c(got[1], got[2] / got[3]), c(dr$phi, dr$ratio), tolerance = 1e-4)
  expect_lt(abs(restart$loglik - dr$loglik), 1e-6)
  # From phi 6 the restrained steps swing between two points below the
  # start until the iteration limit: the fit ends unconverged, and says why.
  ws <- character(0)
  f <- withCallingHandlers(matern_fit(cs, 6, 2.5, 0.4, c("P", "F"), maxit = 20L),
                           warning = function(w) {
                             ws <<- c(ws, conditionMessage(w))
                             invokeRestart("muffleWarning")
                           })
  expect_identical(f$converge, 0L)
  expect_true(any(startsWith(ws, "The log-likelihood fell from") &
                    grepl("(the starting values)", ws, fixed = TRUE) &
                    grepl("start nearer.", ws, fixed = TRUE)))
  expect_lt(f$loglik, restart$loglik - 10)
})

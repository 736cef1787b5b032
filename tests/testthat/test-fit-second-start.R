# Fits whose likelihood has several maxima converge to the one their start
# leads to: a factor-analytic structure whose specific variance the fit took
# to zero, and a spherical correlation whose likelihood rises and falls with
# the range.  After such a fit converges a second start is fitted, and the
# fit kept must be the global optimum of a dense REML in R; a fit already at
# its optimum is returned as the first fit left it.

# The fit, its warnings and its console messages.
fit_with_console <- function(a) {
  w <- character(0)
  m <- character(0)
  f <- withCallingHandlers(run_aidata(a),
                           warning = function(c) {
                             w <<- c(w, conditionMessage(c))
                             invokeRestart("muffleWarning")
                           },
                           message = function(c) {
                             m <<- c(m, conditionMessage(c))
                             invokeRestart("muffleMessage")
                           })
  list(fit = f, warnings = w, messages = m)
}

second_start_line <- "^A second start \\(.*\\) reached a higher log-likelihood than the first convergence"

# ---- Spherical residual correlation on 500 scattered points ------------------

# REML of y = mu + e, e ~ N(0, s2 R(a)), R spherical with range a, with s2
# profiled out (the fit's log-likelihood scale), and its global maximum over
# the range: a geometric grid over the upper ranges (below 1/25 of the
# largest distance the likelihood is far lower), then the best three
# local maxima of the grid refined by optimize().
spherical_profile <- function(cs) {
  D <- as.matrix(dist(cs$xy))
  y <- cs$data$y
  n <- length(y)
  prof <- function(a) {
    t <- D / a
    U <- chol(ifelse(t < 1, 1 - 1.5 * t + 0.5 * t^3, 0))
    ry <- backsolve(U, forwardsolve(t(U), y))
    r1 <- backsolve(U, forwardsolve(t(U), rep(1, n)))
    q <- sum(y * ry) - sum(ry)^2 / sum(r1)
    -0.5 * ((n - 1) * log(q / (n - 1)) + 2 * sum(log(diag(U))) + log(sum(r1)) + (n - 1))
  }
  grid <- exp(seq(log(max(D) / 25), log(max(D)), length.out = 110))
  L <- vapply(grid, prof, 0)
  peaks <- which(c(FALSE, diff(sign(diff(L))) < 0, FALSE))
  best <- list(maximum = NA, objective = -Inf)
  for (i in head(peaks[order(-L[peaks])], 3)) {
    o <- optimize(prof, grid[c(i - 1, i + 1)], maximum = TRUE, tol = 1e-7)
    if (o$objective > best$objective) best <- o
  }
  list(range = best$maximum, loglik = best$objective, prof = prof)
}

spherical_case <- function() {
  cs <- residual_field(seed = 12L, n = 500L)
  list(cs = cs, args = function(range) {
    a <- within_workspace(residual_spatial_fixture(cs, 4L, c(range = range), "P", 8L), 3e7)
    a$aiOptions$extra <- 2L
    a
  })
}

test_that("a spherical range converged at a local maximum is refitted to the global one", {
  sc <- spherical_case()
  or <- spherical_profile(sc$cs)
  r <- fit_with_console(sc$args(0.6))
  f <- r$fit
  expect_identical(f$converge, 1L)
  # The start 0.6 leads to the local maximum near 1.32 (log-likelihood
  # -72.1); the grid of ranges finds the one near 2.25 (-66.0).
  expect_lt(abs(f$loglik - or$loglik), 1e-3)
  expect_equal(unname(f$gammas[["range"]]), or$range, tolerance = 1e-3)
  line <- grep(second_start_line, r$messages, value = TRUE)
  expect_length(line, 1L)
  expect_match(line, "range from [0-9.]+\\)")
  expect_match(line, sprintf("\\(%s against -72.1", format(signif(f$loglik, 6))))
  # Every component comes from the kept fit: its trace starts at the grid
  # point it was started from and ends at its log-likelihood; the mean is
  # the generalised least-squares estimate at its range, and the residuals
  # are y minus that mean.
  start <- as.numeric(sub(".*range from ([0-9.]+)\\).*", "\\1", line))
  expect_equal(unname(f$trace["range", 1]), start, tolerance = 1e-5)
  expect_identical(unname(f$trace["LogLik", ncol(f$trace)]), f$loglik)
  D <- as.matrix(dist(sc$cs$xy))
  t <- D / f$gammas[["range"]]
  Ri <- solve(ifelse(t < 1, 1 - 1.5 * t + 0.5 * t^3, 0))
  mu <- sum(Ri %*% sc$cs$data$y) / sum(Ri)
  expect_equal(unname(f$coefficients[length(f$coefficients)]), mu, tolerance = 1e-6)
  expect_equal(as.vector(f$residuals), sc$cs$data$y - mu, tolerance = 1e-6)
  expect_equal(f$loglik, or$prof(f$gammas[["range"]]), tolerance = 1e-8)
  expect_false(any(grepl("decreased|not converged", r$warnings)))

  # Started at the global optimum, the grid finds nothing higher: the fit
  # is the first one as it ended (its trace starts at the start given), with
  # no message.
  g <- fit_with_console(sc$args(round(or$range, 2)))
  expect_identical(g$fit$converge, 1L)
  expect_lt(abs(g$fit$loglik - or$loglik), 1e-3)
  expect_identical(unname(g$fit$trace["range", 1]), round(or$range, 2))
  expect_false(any(grepl("second start", g$messages)))
})

# ---- Factor-analytic structures with a specific variance at zero -------------

# The trial of the fuzz bases with the fixed factor env reduced to one level:
# the environment means are left to the factor-analytic term, whose first
# specific variance a fit from the usual starts takes to zero.
one_level_met <- function(xfa) {
  cs <- met_case(2L, ng = 250L, seed = 4L, extra = if (xfa) 2L else 0L)
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  comp <- if (xfa) xfa_component(6L, 2L, L0, rep(0.5, 6), 7L) else fa_component(6L, 2L, L0, rep(0.5, 6), 7L)
  a <- with_data_column(met_fixture(cs, comp), "env",
                        function(v) factor(rep(levels(v)[1], length(v)), levels = levels(v)))
  list(cs = cs, args = a)
}

# Dense REML of the trial with an intercept alone (balanced: the same design
# per genotype) over the loadings (position 7 held at 0), the log specific
# variances and the log residual variance, by BFGS from several starts; the
# best optimum.
dense_reml_intercept <- function(cs, starts) {
  d <- cs$data
  ne <- cs$ne
  idx <- split(seq_len(nrow(d)), d$geno)
  Zg <- outer(as.integer(d$env[idx[[1]]]), seq_len(ne), "==") * 1
  Y <- vapply(idx, function(i) d$y[i], numeric(length(idx[[1]])))
  ng <- ncol(Y)
  free <- setdiff(seq_len(ne * 2L), 7L)
  reml <- function(th) {
    lv <- numeric(ne * 2L)
    lv[free] <- th[seq_along(free)]
    L <- matrix(lv, ne)
    G <- tcrossprod(L) + diag(exp(th[length(free) + 1:ne]))
    V <- Zg %*% G %*% t(Zg) + exp(th[length(th)]) * diag(nrow(Zg))
    Vi <- solve(V)
    one <- rep(1, nrow(Zg))
    xvx <- ng * sum(Vi %*% one)
    mu <- sum(crossprod(one, Vi %*% Y)) / xvx
    R <- Y - mu
    -0.5 * (ng * as.numeric(determinant(V)$modulus) + log(xvx) + sum(R * (Vi %*% R)))
  }
  best <- -Inf
  for (s in starts) {
    th0 <- c(as.vector(s$L)[free], log(pmax(s$psi, 1e-6)), log(s$s2))
    o <- optim(th0, function(t) tryCatch(-reml(t), error = function(e) 1e10), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 3000))
    best <- max(best, -o$value)
  }
  best
}

# Loadings, specific variances and residual variance of a fit on the data's
# scale, as dense REML starts.
fa_start <- function(f, xfa) {
  g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
  if (xfa) g <- c(g[6 + 1:12], g[1:6])
  list(L = matrix(g[1:12], 6) * sqrt(f$sigma2), psi = g[12 + 1:6] * f$sigma2, s2 = f$sigma2)
}

test_that("FA and XFA with a specific variance held at zero are refitted to the global optimum", {
  for (xfa in c(FALSE, TRUE)) {
    info <- if (xfa) "XFA" else "FA"
    m <- one_level_met(xfa)
    r <- fit_with_console(m$args)
    f <- r$fit
    expect_identical(f$converge, 1L, info = info)
    line <- grep(second_start_line, r$messages, value = TRUE)
    expect_length(line, 1L)
    # The first fit held the first specific variance at zero (-1673.55).
    expect_match(line, sprintf("\\(%sfa1%s from [0-9.]+\\)", if (xfa) "x" else "", if (xfa) "" else "3"),
                 info = info)
    expect_match(line, "against -1673.5", info = info)
    g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
    psi <- if (xfa) g[1:6] else g[13:18]
    expect_true(all(psi > 0.1), info = info)
    expect_true(all(f$gammas.con[names(psi)] == 1L), info = info)
    # The global optimum of the dense REML, from the kept fit's estimates,
    # from the truth of the simulation and from the starts of the fit.
    best <- dense_reml_intercept(m$cs, list(
      fa_start(f, xfa),
      list(L = cbind(c(1.0, 0.8, 0.6, 1.2, 0.9, 0.7), c(0, 0.5, -0.6, 0.4, -0.3, 0.6)),
           psi = c(0.3, 0.2, 0.4, 0.25, 0.35, 0.3) + 1, s2 = 0.49),
      list(L = cbind(rep(0.8, 6), c(0, rep(0.3, 5))), psi = rep(0.5, 6), s2 = 1)))
    expect_lt(abs(f$loglik - best), 1e-3)
    # The kept fit's own warnings only: the first fit stepped back.
    expect_false(any(grepl("-2506", r$warnings)), info = info)
    expect_identical(unname(f$trace["LogLik", ncol(f$trace)]), f$loglik)
  }
})

test_that("an FA fit already at its optimum is not refitted", {
  cs <- met_case(2L, ng = 250L, seed = 4L)
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  r <- fit_with_console(met_fixture(cs, fa_component(6L, 2L, L0, rep(0.5, 6), 7L)))
  expect_identical(r$fit$converge, 1L)
  expect_false(any(grepl("second start", r$messages)))
  expect_identical(unname(r$fit$trace["fa1", 1]), 0.8)
  g <- r$fit$gammas[r$fit$gammas.type > 0L & names(r$fit$gammas) != "R"]
  dr <- dense_reml_met(cs, 2L, matrix(g[1:12], 6) * sqrt(r$fit$sigma2), g[13:18] * r$fit$sigma2,
                       r$fit$sigma2, 7L)
  expect_equal(r$fit$loglik, dr$loglik, tolerance = 1e-6)
})

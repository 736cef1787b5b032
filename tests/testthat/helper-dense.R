# Dense oracles for a scaled-identity mixed model on the ratio scale: the
# design [X Z] with the response column left out, the coefficient matrix
# C = W'W + diag(0 for fixed, 1/gamma for random) and the leverages.
dense_design <- function(data, fixed = character(0), covariates = character(0),
                         random = character(0)) {
  data <- as.data.frame(data)
  cols <- list(matrix(1, nrow(data), 1))
  # Fixed factors in full-rank coding (first level dropped): the leverages
  # do not depend on which aliased equation the engine leaves out.
  for (f in fixed) cols <- c(cols, list(stats::model.matrix(~ factor(data[[f]]))[, -1, drop = FALSE]))
  for (v in covariates) cols <- c(cols, list(matrix(as.numeric(data[[v]]), ncol = 1)))
  nfix <- sum(vapply(cols, ncol, 1L))
  for (r in random) cols <- c(cols, list(stats::model.matrix(~ 0 + factor(data[[r]]))))
  W <- do.call(cbind, cols)
  dimnames(W) <- NULL
  list(W = W, nfix = nfix,
       nlev = vapply(random, function(r) nlevels(factor(data[[r]])), 1L))
}

# Coefficient matrix of the equations for ratios `gam` (one per random term).
dense_coefficients <- function(dd, gam) {
  pen <- c(rep(0, dd$nfix), rep(1 / gam, dd$nlev))
  crossprod(dd$W) + diag(pen, length(pen))
}

# A fit whose random-term ratios are held fixed at the estimates of a first
# fit, so that the returned ratios are those the final equations were formed
# with (a free ratio is updated once more after the last absorption).
fit_at_estimates <- function(a, random) {
  f0 <- run_aidata(a)
  for (r in random) {
    a$Gparam[[r]]$variance$initial[] <- f0$gammas[[r]]
    a$Gparam[[r]]$variance$con <- "F"
  }
  run_aidata(a)
}

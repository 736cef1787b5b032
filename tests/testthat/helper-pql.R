# A REML-PQL loop written in R for one random intercept: working variate and
# iterative weights from R's family functions, the REML variance of the
# random intercept (residual variance fixed at 1, weights w) maximised on
# dense matrices, iterated until the linear predictor stops changing.
reml_intercept <- function(z, w, X, Z) {
  ll <- function(lv) {
    cV <- chol(exp(lv) * tcrossprod(Z) + diag(1 / w))
    Vi <- chol2inv(cV)
    cX <- chol(crossprod(X, Vi %*% X))
    Viz <- Vi %*% z
    Pz <- Viz - Vi %*% X %*% chol2inv(cX) %*% crossprod(X, Viz)
    -0.5 * (2 * sum(log(diag(cV))) + 2 * sum(log(diag(cX))) + sum(z * Pz))
  }
  v <- exp(optimize(ll, c(-10, 5), maximum = TRUE, tol = 1e-12)$maximum)
  Vi <- solve(v * tcrossprod(Z) + diag(1 / w))
  b <- solve(crossprod(X, Vi %*% X), crossprod(X, Vi %*% z))
  u <- v * crossprod(Z, Vi %*% (z - X %*% b))
  list(v = v, b = drop(b), eta = unname(drop(X %*% b + Z %*% u)))
}

pql_intercept <- function(y, w, X, Z, fam, tol = 1e-12) {
  eta <- fam$linkfun(pmin(pmax((y * w + 0.5) / (w + 1), 0.01), if (fam$family == "binomial") 0.99 else Inf))
  for (it in 1:200) {
    mu <- fam$linkinv(eta)
    dmu <- fam$mu.eta(eta)
    r <- reml_intercept(eta + (y - mu) / dmu, w * dmu^2 / fam$variance(mu), X, Z)
    done <- max(abs(r$eta - eta)) < tol
    eta <- r$eta
    if (done) break
  }
  r
}

# A REML-PQL loop written in R for one random intercept: working variate and
# iterative weights from R's family functions, the REML variance of the
# random intercept (residual variance fixed at 1, weights w) maximised on
# dense matrices, iterated until the linear predictor stops changing.  w is
# a vector of weights or a weight matrix (the inverse residual covariance).
reml_intercept <- function(z, w, X, Z) {
  W <- if (is.matrix(w)) w else diag(w)
  # V = v ZZ' + W^-1 through the q x q matrix M = Z'WZ + I/v; log|W| is
  # left out of the likelihood, which does not depend on it.
  P <- cbind(X, z)
  WZ <- W %*% Z
  PWP <- crossprod(P, W %*% P)
  PWZ <- crossprod(P, WZ)
  ZWZ <- crossprod(Z, WZ)
  p <- ncol(X)
  ll <- function(lv) {
    cM <- chol(ZWZ + diag(exp(-lv), ncol(Z)))
    Q <- PWP - PWZ %*% chol2inv(cM) %*% t(PWZ)
    cX <- chol(Q[1:p, 1:p, drop = FALSE])
    h <- backsolve(cX, Q[1:p, p + 1], transpose = TRUE)
    -0.5 * (ncol(Z) * lv + 2 * sum(log(diag(cM))) + 2 * sum(log(diag(cX))) +
              Q[p + 1, p + 1] - sum(h^2))
  }
  v <- exp(optimize(ll, c(-10, 5), maximum = TRUE, tol = 1e-12)$maximum)
  Mi <- solve(ZWZ + diag(1 / v, ncol(Z)))
  Q <- PWP - PWZ %*% Mi %*% t(PWZ)
  b <- solve(Q[1:p, 1:p, drop = FALSE], Q[1:p, p + 1])
  u <- Mi %*% crossprod(WZ, z - X %*% b)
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

# The same loop for a cumulative-link (ordinal) model of K thresholds,
# P(y <= k) = F(theta_k + x'b + u), with one row per record and threshold
# (record by record): the working variate eta + (c - F(eta)) / f(eta) of the
# cumulative indicators c, and per record the weight matrix D S^-1 D with
# S the covariance of its cumulative indicators (S^-1 tridiagonal) and D the
# densities.  X holds the fixed effects without an intercept.
pql_ordinal <- function(y, K, X, Z, link = c("logit", "probit"), tol = 1e-10) {
  link <- match.arg(link)
  Fn <- if (link == "logit") plogis else pnorm
  fn <- if (link == "logit") dlogis else dnorm
  Qn <- if (link == "logit") qlogis else qnorm
  n <- length(y)
  rows <- rep(seq_len(n), each = K)
  Xr <- cbind(kronecker(rep(1, n), diag(K)), X[rows, , drop = FALSE])
  Zr <- Z[rows, , drop = FALSE]
  cum <- as.numeric(t(outer(y, seq_len(K), "<=")))
  eta <- rep(Qn(cumsum(tabulate(y, K + 1))[seq_len(K)] / (n + 1)), n)
  for (it in 1:200) {
    P <- Fn(eta)
    D <- fn(eta)
    W <- matrix(0, n * K, n * K)
    for (i in seq_len(n)) {
      j <- (i - 1) * K + seq_len(K)
      p <- diff(c(0, P[j], 1))
      Si <- diag((p[-(K + 1)] + p[-1]) / (p[-(K + 1)] * p[-1]), K)
      if (K > 1) for (k in 1:(K - 1)) Si[k, k + 1] <- Si[k + 1, k] <- -1 / p[k + 1]
      W[j, j] <- D[j] * Si * rep(D[j], each = K)
    }
    r <- reml_intercept(eta + (cum - P) / D, W, Xr, Zr)
    done <- max(abs(r$eta - eta)) < tol
    eta <- r$eta
    if (done) break
  }
  r$eta <- matrix(eta, n, K, byrow = TRUE)
  r
}

# The REML-PQL loop with a structured residual, on dense matrices: at every
# outer step the working variate z = eta + (y - mu)/dmu and the weights
# w = n dmu^2 / var(mu) give the linear mixed model z = X b + Z u + e with
# Var(u) = v I and Var(e) = s W^-1/2 C(rho) W^-1/2; its REML over the
# parameters is maximised from the previous estimates, and the loop stops
# when the linear predictor eta = X b + Z u stops changing.
#   cor(rho): the residual correlation matrix C; rho on the scale of `to_rho`
#   Z = NULL: no random term; scale = FALSE: s fixed at 1.
# Returns the estimates (v when Z is given, rho, s when free), b, eta.
reml_structured <- function(z, w, X, Z, cor, th, to_rho, scale) {
  n <- length(z)
  rw <- 1 / sqrt(w)
  nq <- if (is.null(Z)) 0L else ncol(Z)
  ZZ <- if (nq > 0) tcrossprod(Z) else NULL
  V_of <- function(th) {
    k <- 1L
    V <- rw * cor(to_rho(th[k])) * rep(rw, each = n)
    if (scale) V <- exp(th[k <- k + 1L]) * V
    if (nq > 0) V <- V + exp(th[k + 1L]) * ZZ
    V
  }
  parts <- function(th) {
    cV <- chol(V_of(th))
    Xt <- backsolve(cV, X, transpose = TRUE)
    zt <- backsolve(cV, z, transpose = TRUE)
    cX <- chol(crossprod(Xt))
    h <- backsolve(cX, crossprod(Xt, zt), transpose = TRUE)
    list(cV = cV, cX = cX, Xt = Xt, zt = zt, h = h,
         ll = -0.5 * (2 * sum(log(diag(cV))) + 2 * sum(log(diag(cX))) + sum(zt^2) - sum(h^2)))
  }
  o <- nlminb(th, function(t) {
    p <- tryCatch(parts(t), error = function(e) NULL)
    if (is.null(p)) Inf else -p$ll
  }, control = list(rel.tol = 1e-14, x.tol = 1e-12, iter.max = 500, eval.max = 1000))
  th <- o$par
  p <- parts(th)
  b <- drop(backsolve(p$cX, p$h))
  eta <- drop(X %*% b)
  if (nq > 0) {
    r <- backsolve(p$cV, p$zt - p$Xt %*% b)  # V^-1 (z - X b)
    eta <- eta + exp(th[length(th)]) * drop(ZZ %*% r)
  }
  est <- c(rho = to_rho(th[1]), if (scale) c(s = exp(th[2])), if (nq > 0) c(v = exp(th[length(th)])))
  list(th = th, est = est, b = b, eta = eta, ll = p$ll)
}

pql_structured <- function(y, n, X, Z, fam, cor, rho0, to_rho, from_rho, v0 = 0.1,
                           scale = FALSE, tol = 1e-10) {
  eta <- rep(fam$linkfun(sum(y * n) / sum(n)), length(y))
  th <- c(from_rho(rho0), if (scale) 0, if (!is.null(Z)) log(v0))
  for (it in 1:200) {
    mu <- fam$linkinv(eta)
    dmu <- fam$mu.eta(eta)
    r <- reml_structured(eta + (y - mu) / dmu, n * dmu^2 / fam$variance(mu), X, Z, cor, th,
                         to_rho, scale)
    done <- max(abs(r$eta - eta)) < tol
    eta <- r$eta
    th <- r$th
    if (done) break
  }
  r$iterations <- it
  r
}

# The loop for two traits on the units of sires: trait 1 binomial (logit, one
# trial) with its working variate and weight, trait 2 normal with its own
# values and weight 1; records unit by unit, trait fastest.  The model of a
# pass: z = trait means + Z u + e, u ~ G0 (x) I (sires), the residuals of
# unit i ~ W_i^-1/2 R0 W_i^-1/2 with W_i = diag(w_i, 1); G0 and R0 by their
# log-Cholesky factors.  Returns G0 and R0 as packed lower triangles and eta.
pql_bivariate <- function(y, sire, ns, tol = 1e-10) {
  n <- nrow(y)
  yv <- as.vector(t(y))
  t1 <- rep(c(TRUE, FALSE), n)
  X <- kronecker(rep(1, n), diag(2))
  Z <- matrix(0, 2 * n, 2 * ns)
  Z[cbind(seq_len(2 * n), rep((seq_len(2) - 1) * ns, n) + rep(sire, each = 2))] <- 1
  lc <- function(p) {
    L <- matrix(c(exp(p[1]), p[2], 0, exp(p[3])), 2)
    tcrossprod(L)
  }
  from_lc <- function(M) {
    L <- t(chol(M))
    c(log(L[1, 1]), L[2, 1], log(L[2, 2]))
  }
  fit_pass <- function(z, w, th) {
    rw <- 1 / sqrt(w)
    parts <- function(th) {
      G <- kronecker(lc(th[1:3]), diag(ns))
      R <- kronecker(diag(n), lc(th[4:6]))
      V <- Z %*% G %*% t(Z) + rw * R * rep(rw, each = 2 * n)
      cV <- chol(V)
      Xt <- backsolve(cV, X, transpose = TRUE)
      zt <- backsolve(cV, z, transpose = TRUE)
      cX <- chol(crossprod(Xt))
      h <- backsolve(cX, crossprod(Xt, zt), transpose = TRUE)
      list(G = G, cV = cV, cX = cX, Xt = Xt, zt = zt, h = h,
           ll = -0.5 * (2 * sum(log(diag(cV))) + 2 * sum(log(diag(cX))) + sum(zt^2) - sum(h^2)))
    }
    o <- nlminb(th, function(t) {
      p <- tryCatch(parts(t), error = function(e) NULL)
      if (is.null(p)) Inf else -p$ll
    }, control = list(rel.tol = 1e-14, x.tol = 1e-12, iter.max = 500, eval.max = 1000))
    p <- parts(o$par)
    b <- drop(backsolve(p$cX, p$h))
    r <- backsolve(p$cV, p$zt - p$Xt %*% b)
    list(th = o$par, eta = drop(X %*% b + Z %*% (p$G %*% crossprod(Z, r))))
  }
  eta <- ifelse(t1, qlogis(mean(y[, 1])), yv)
  th <- c(from_lc(diag(2)), from_lc(diag(2)))
  for (it in 1:200) {
    mu <- plogis(eta)
    dmu <- mu * (1 - mu)
    z <- ifelse(t1, eta + (yv - mu) / dmu, yv)
    w <- ifelse(t1, dmu, 1)
    r <- fit_pass(z, w, th)
    done <- max(abs(r$eta - eta)[t1]) < tol && it > 1
    eta <- ifelse(t1, r$eta, yv)
    th <- r$th
    if (done) break
  }
  packed <- function(M) M[lower.tri(M, diag = TRUE)]
  list(G0 = packed(lc(th[1:3])), R0 = packed(lc(th[4:6])), eta = r$eta, iterations = it)
}

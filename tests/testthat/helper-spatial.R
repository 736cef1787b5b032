# Fixtures and dense-REML oracles of coordinate-based and factor-analytic
# random terms: a random location effect with a spatial correlation on a
# simulated field, and genotype-by-environment effects of a simulated
# multi-environment trial with a factor-analytic covariance of environments.

# A field of nx x ny locations (jittered grid) with `reps` records each:
# y = 5 + u_loc + e, u ~ N(0, 1.5 exp(-d/1.8)).
spatial_case <- function(seed = 4L, nx = 6L, ny = 5L, reps = 3L) {
  set.seed(seed)
  xy <- as.matrix(expand.grid(x = seq_len(nx), y = seq_len(ny) * 1.3))
  xy <- xy + matrix(round(runif(length(xy), -0.2, 0.2), 2), ncol = 2)
  n <- nrow(xy)
  D <- as.matrix(dist(xy))
  u <- drop(t(chol(1.5 * exp(-D / 1.8))) %*% rnorm(n))
  loc <- rep(seq_len(n), each = reps)
  y <- 5 + u[loc] + rnorm(length(loc), sd = 0.8)
  list(xy = xy, D = D, loc = loc, y = y, n = n,
       data = data.frame(y = y, loc = factor(paste0("L", loc), levels = paste0("L", seq_len(n)))))
}

# The fit of y ~ 1 + random loc with the coordinate-based structure of model
# code `code` and correlation parameters `par` (constraint letters `con`,
# type codes `tgamma`), scaled by its own variance parameter.
spatial_fixture <- function(cs, code, par, con, tgamma, options = list()) {
  a <- fixture_lmm(cs$data, "y", random = "loc",
                   options = c(list(denDF = -1L, maxit = 80L, extra = 20L), options))
  mt <- attr(a$model_frame, "model.terms")
  s <- fixture_struc(cs$n, length(par) + 1L, 6L)
  s[6] <- as.integer(code)
  mt$mixed$Vars$loc$Struc <- unname(s)
  mt$mixed$Vars$loc$Coords <- t(cs$xy)  # one column per point
  attr(a$model_frame, "model.terms") <- mt
  s[13] <- 1L  # own scale: the last parameter
  a$Gparam$loc <- list(
    variance = list(model = "str", initial = c(v = NA_real_), con = "P", tgamma = 1L, size = cs$n),
    loc = list(struc = s, initial = c(par, var = 0.5), con = c(con, "P"),
               tgamma = as.integer(c(tgamma, 2L)), model = "sp"))
  a
}

# Dense REML of y = 1 mu + Z u + e, V = s_u Z R(theta) Z' + s_e I, over
# (theta, log s_u, log s_e) from th0; theta may hold several correlation
# parameters (all of th0 but its last two).
dense_reml_spatial <- function(cs, corfun, th0) {
  Z <- outer(cs$loc, seq_len(cs$n), "==") * 1
  X <- matrix(1, length(cs$y), 1)
  k <- length(th0) - 2L
  reml <- function(th) {
    V <- exp(th[k + 1]) * Z %*% corfun(th[seq_len(k)]) %*% t(Z) + exp(th[k + 2]) * diag(length(cs$y))
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(cs$y) %*% P %*% cs$y)
  }
  o <- optim(th0, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  list(par = c(o$par[seq_len(k)], exp(o$par[k + 1:2])), loglik = -o$value)
}

matern_cor <- function(D, phi, nu) {
  t <- D / phi
  ifelse(t > 0, t^nu * besselK(t, nu) / (2^(nu - 1) * gamma(nu)), 1)
}

# Distances after rotating by alpha and scaling the two axes by delta.
aniso_dist <- function(xy, delta, alpha) {
  dx <- outer(xy[, 1], xy[, 1], "-")
  dy <- outer(xy[, 2], xy[, 2], "-")
  u <- dx * cos(alpha) + dy * sin(alpha)
  w <- -dx * sin(alpha) + dy * cos(alpha)
  sqrt(delta * u^2 + w^2 / delta)
}

# The correlation parameters, the location variance and the residual
# variance of a spatial fit on the variance scale.
spatial_estimates <- function(fit) {
  g <- fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"]
  np <- length(g)
  unname(c(g[-np], g[np] * fit$sigma2, fit$sigma2))
}

# A multi-environment trial: ng genotypes in ne = 6 environments with `reps`
# records each; genotype effects u ~ N(0, G x I), G = L L' + Psi with k
# factors.  The term EG has the levels environment x genotype (environment
# slowest), and `extra` factor levels per genotype after the environments
# (the extended factor-analytic form).
met_case <- function(k = 1L, ng = 40L, reps = 2L, seed = 3L, extra = 0L) {
  set.seed(seed)
  ne <- 6L
  L <- cbind(c(1.0, 0.8, 0.6, 1.2, 0.9, 0.7), c(0, 0.5, -0.6, 0.4, -0.3, 0.6))[, seq_len(k), drop = FALSE]
  psi <- c(0.3, 0.2, 0.4, 0.25, 0.35, 0.3)
  u <- t(chol(tcrossprod(L) + diag(psi))) %*% matrix(rnorm(ne * ng), ne)
  d <- expand.grid(rep = seq_len(reps), geno = seq_len(ng), env = seq_len(ne))
  y <- 10 + c(0, 1, -1, 2, 0.5, -0.5)[d$env] + u[cbind(d$env, d$geno)] + rnorm(nrow(d), sd = 0.7)
  rows <- c(paste0("E", seq_len(ne)), if (extra > 0) paste0("F", seq_len(extra)))
  lev <- as.vector(t(outer(rows, paste0("G", seq_len(ng)), paste, sep = ":")))
  list(ne = ne, ng = ng,
       data = data.frame(y = y, env = factor(paste0("E", d$env)), geno = factor(paste0("G", d$geno)),
                         EG = factor(paste0("E", d$env, ":G", d$geno), levels = lev)))
}

# The fit of y ~ env + random EG with the structure `first` of the
# environments (or environments and factors) crossed with the identity of
# the genotypes.
met_fixture <- function(cs, first, options = list()) {
  a <- fixture_lmm(cs$data, "y", fixed = "env", random = "EG", keep_levels = TRUE,
                   options = c(list(denDF = -1L, maxit = 60L, extra = 6L), options))
  a$Gparam$EG <- direct_product_gparam(first, cs$ng, nlevels(cs$data$EG))
  a
}

# Factor-analytic covariance form (class 13) of order ne with k factors, the
# block already arranged: loadings L (ne x k), then the variances psi;
# `fixed` positions are held.
fa_component <- function(ne, k, L, psi, fixed = integer(0)) {
  s <- fixture_struc(ne, ne * (k + 1), 13L)
  s[6] <- k
  s[8] <- 1L
  con <- c(rep("U", ne * k), rep("P", ne))
  con[fixed] <- "F"
  list(struc = s, initial = setNames(c(L, psi), paste0("fa", seq_len(ne * (k + 1)))), con = con,
       tgamma = as.integer(c(rep(6L, ne * k), rep(1L, ne))), model = "fa")
}

# Extended factor-analytic form (class 15): the variances psi first, then the
# loadings; `fixed` are positions among the loadings.
xfa_component <- function(ne, k, L, psi, fixed = integer(0)) {
  s <- fixture_struc(ne + k, ne * (k + 1), 15L)
  s[6] <- k
  con <- c(rep("P", ne), rep("U", ne * k))
  con[ne + fixed] <- "F"
  list(struc = s, initial = setNames(c(psi, L), paste0("xfa", seq_len(ne * (k + 1)))), con = con,
       tgamma = as.integer(c(rep(1L, ne), rep(6L, ne * k))), model = "xfa")
}

# G of a fit on the variance scale from its loadings and variances.
fa_G <- function(fit, ne, k, xfa = FALSE) {
  g <- fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"]
  if (xfa) g <- c(g[ne + seq_len(ne * k)], g[seq_len(ne)])
  L <- matrix(g[seq_len(ne * k)], ne)
  (tcrossprod(L) + diag(g[ne * k + seq_len(ne)])) * fit$sigma2
}

# Dense REML of the trial (balanced: V is the same block per genotype) over
# the free loadings, the log variances and the log residual variance, from
# the estimates G0 (loadings L0, variances psi0) and s0 of a fit; the
# variances at positions `zero_psi` are held at 0 (a reduced-rank G).
dense_reml_met <- function(cs, k, L0, psi0, s0, fixed = integer(0), zero_psi = integer(0)) {
  d <- cs$data
  ne <- cs$ne
  ng <- cs$ng
  idx <- split(seq_len(nrow(d)), d$geno)
  Zg <- outer(as.integer(d$env[idx[[1]]]), seq_len(ne), "==") * 1
  free <- setdiff(seq_len(ne * k), fixed)
  kept <- setdiff(seq_len(ne), zero_psi)
  build <- function(th) {
    lv <- as.vector(L0)
    lv[free] <- th[seq_along(free)]
    L <- matrix(lv, ne)
    psi <- numeric(ne)
    psi[kept] <- exp(th[length(free) + seq_along(kept)])
    list(G = tcrossprod(L) + diag(psi), s2 = exp(th[length(free) + length(kept) + 1]))
  }
  reml <- function(th) {
    b <- build(th)
    V <- Zg %*% b$G %*% t(Zg) + b$s2 * diag(nrow(Zg))
    Vi <- solve(V)
    XVX <- ng * t(Zg) %*% Vi %*% Zg
    beta <- solve(XVX, Reduce(`+`, lapply(idx, function(i) t(Zg) %*% Vi %*% d$y[i])))
    q <- sum(vapply(idx, function(i) {
      r <- d$y[i] - Zg %*% beta
      sum(r * (Vi %*% r))
    }, 0))
    -0.5 * (ng * as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) + q)
  }
  th0 <- c(as.vector(L0)[free], log(psi0[kept]), log(s0))
  o <- optim(th0, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  b <- build(o$par)
  list(G = b$G, s2 = b$s2, loglik = -o$value)
}

# A residual-only model on 60 scattered points: y = 3 + e, e ~ N(0, 2
# exp(-d/2) + 0.09 I), with the points' coordinates.
residual_field <- function(seed = 9L, n = 60L) {
  set.seed(seed)
  xy <- cbind(x = round(runif(n, 0, 10), 2), y = round(runif(n, 0, 8), 2))
  D <- as.matrix(dist(xy))
  y <- 3 + drop(t(chol(2 * exp(-D / 2) + 1e-9 * diag(n))) %*% rnorm(n)) + rnorm(n, sd = 0.3)
  list(n = n, xy = xy, data = data.frame(y = y, x = xy[, 1], yy = xy[, 2]))
}

# y ~ 1 with a residual section of one coordinate-based structure of model
# code `code` scaled by the residual variance.
residual_spatial_fixture <- function(cs, code, par, con, tgamma) {
  a <- fixture_aidata(n = cs$n, fixed = character(0), covariates = character(0),
                      random = character(0), data = list(y = cs$data$y),
                      options = list(denDF = -1L, maxit = 60L, extra = 10L))
  s <- fixture_struc(cs$n, length(par), 6L)
  s[6] <- as.integer(code)
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "P", tgamma = 1L, size = cs$n),
    units = list(struc = s, initial = par, con = con, tgamma = as.integer(tgamma), model = "sp",
                 coords = t(cs$xy), facnam = "units")))
  a
}

# A regular nx x ny grid of plots (unit spacing) with one record each:
# y = 3 + u + e, u ~ N(0, 2 spherical(d / 4)), e ~ N(0, 0.3).  The few
# distinct distances of a grid keep the likelihood of a finite-range model
# smooth between them.
grid_field <- function(seed = 1L, nx = 8L, ny = 8L, range = 4, nugget = 0.3) {
  set.seed(seed)
  xy <- as.matrix(expand.grid(x = seq_len(nx), yy = seq_len(ny)))
  t <- as.matrix(dist(xy)) / range
  C <- 2 * ifelse(t < 1, 1 - 1.5 * t + 0.5 * t^3, 0)
  n <- nrow(xy)
  y <- 3 + drop(t(chol(C + 1e-9 * diag(n))) %*% rnorm(n)) + rnorm(n, sd = sqrt(nugget))
  lev <- paste0("L", seq_len(n))
  list(n = n, xy = xy, loc = seq_len(n), y = y,
       data = data.frame(y = y, x = xy[, 1], yy = xy[, 2], loc = factor(lev, levels = lev)))
}

# Environments (XFA of six, the first with no specific variance in the
# data) x years (AR(1) of two) x genotypes (identity of 40), two records a
# cell: the data, the level label, the XFA rows and the other two
# structures' components.  The seed is set by the caller.
env_year_geno_case <- function(sd) {
  ne <- 6L
  ny <- 2L
  ng <- 40L
  L0 <- c(1.0, 0.8, 0.6, 1.2, 0.9, 0.7)
  G0 <- kronecker(tcrossprod(L0) + diag(c(0, 0.8, 1.6, 1, 1.4, 1.2)), matrix(c(1, 0.5, 0.5, 1), 2))
  u <- t(chol(G0 + 1e-9 * diag(ne * ny))) %*% matrix(rnorm(ne * ny * ng), ne * ny)
  d <- expand.grid(rep = 1:2, geno = seq_len(ng), year = seq_len(ny), env = seq_len(ne))
  d$y <- 10 + c(0, 1, -1, 2, 0.5, -0.5)[d$env] + u[cbind((d$env - 1) * ny + d$year, d$geno)] +
    rnorm(nrow(d), sd = sd)
  ar1 <- local({
    s <- fixture_struc(ny, 1L, 1L)
    s["code"] <- 1L
    list(struc = s, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "ar1")
  })
  ident <- list(struc = fixture_struc(ng, 0L, 0L), initial = numeric(0), con = character(0),
                tgamma = integer(0), model = "id")
  list(ne = ne, ny = ny, ng = ng, d = d, lab = function(e, y, g) paste0(e, ":Y", y, ":G", g),
       rows = c(paste0("E", seq_len(ne)), "F1"), ar1 = ar1, ident = ident)
}

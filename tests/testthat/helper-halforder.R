# Half-order residual structures: units of records and their auxiliary
# partners, the residual's matrix H held in the augmented form over both,
# and the dense REML of the records alone that they stand for.

# nu units of m records and their m auxiliary records (response 0, an
# equation each, the covariate of their partner so that its equation is
# not eliminated at a zero pivot); a random group effect; the residual
# units x H given at half order (the matrix [[0, I], [I, -H]] over records
# and auxiliary records), H at `H` held (`con` "F") or estimated, or at full
# order over the records alone; `comp` another component in H's place.  An
# estimated H holds the residual scale at 1.
# `slowest` puts H's index before the units'.
halforder_residual_case <- function(nu, H, ng = 20L, seed = 1L) {
  set.seed(seed)
  m <- nrow(H)
  d <- data.frame(unit = rep(seq_len(nu), each = 2L * m), pos = rep(seq_len(2L * m), nu))
  real <- d$pos <= m
  d$grp <- ifelse(real, (d$unit - 1L) %% ng + 1L, 0L)
  d$x <- round(rnorm(nrow(d)), 3)
  d$x[!real] <- d$x[which(!real) - m]
  d$y <- 0
  d$y[real] <- 5 + 0.5 * d$x[real] + rnorm(ng, sd = 0.8)[d$grp[real]] +
    as.vector(t(chol(H)) %*% matrix(rnorm(m * nu), m))
  d$aux <- ifelse(real, 0L, cumsum(!real))
  list(d = d, real = real, nu = nu, m = m, ng = ng, H = H)
}

# The fit's arguments of a half-order case's data d: y ~ x (and, `half`,
# the auxiliary records' equations aux) + random grp, the factor codes
# straight from the data: 0 (no effect) for the auxiliary records' group
# and the records' auxiliary equation.
halforder_lmm <- function(d, half, options) {
  codes <- d[c("aux", "grp")]
  d$aux <- factor(pmax(d$aux, 1L))
  d$grp <- factor(pmax(d$grp, 1L))
  a <- fixture_lmm(d, "y", fixed = if (half) "aux", covariates = "x", random = "grp",
                   options = options)
  df <- a$model_frame
  at <- attributes(df)
  for (v in names(codes)) if (!is.null(df[[v]])) df[[v]] <- codes[[v]]
  for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(df, k) <- at[[k]]
  a$model_frame <- df
  a
}

# The residual component of H: diagonal (class 8) or unstructured (9) at H,
# or `comp` given; constraint `con`; at half order when `half`.
halforder_component <- function(H, con, half, comp = NULL) {
  if (is.null(comp)) {
    comp <- us_component(nrow(H), cls = if (all(H[lower.tri(H)] == 0)) 8L else 9L)
    comp$initial[] <- if (comp$struc[["class"]] == 8L) diag(H) else H[upper.tri(H, TRUE)]
  }
  comp$con[] <- con
  if (half) comp$struc[c("order", "half")] <- c(2L * nrow(H), 2L)
  comp
}

halforder_residual_fixture <- function(cs, half = TRUE, slowest = FALSE,
                                       options = list(denDF = -1L), con = "F", comp = NULL) {
  d <- if (half) cs$d else cs$d[cs$real, ]
  if (slowest) d <- d[order(d$pos, d$unit), ]
  a <- halforder_lmm(d, half, options)
  comp <- halforder_component(cs$H, con, half, comp)
  comps <- list(units = identity_component(cs$nu), pos = comp)
  # An estimated H takes the residual scale, which is held at 1.
  a$Rparam <- list(R = c(list(variance = list(model = "str", initial = c(R = 1),
                                              con = if (all(con == "F")) "P" else "F",
                                              tgamma = 1L, size = nrow(d))),
                         if (slowest) rev(comps) else comps))
  a$order <- if (slowest) order(cs$d$pos[if (half) TRUE else cs$real],
                                cs$d$unit[if (half) TRUE else cs$real]) else seq_len(nrow(d))
  a
}

# The fit of a half-order fixture with record weights w (over all records
# of the case, auxiliary ones included).
halforder_residual_fit <- function(cs, w, ...) {
  a <- halforder_residual_fixture(cs, ...)
  run_aidata(with_record_weights(a[names(a) != "order"], w[a$order]))
}


# Dense REML of the records of a case: V = I (x) H + g Z Z' over the units
# (the residual scale 1), each record's variance over its weight w, records
# of weight 0 and the auxiliary records left out.  `dH`: the derivatives of
# H by its parameters.  Returns the log-likelihood (without the constant),
# the scores and the AI matrix of (g, H's parameters).
halforder_dense <- function(cs, g, H, dH, w = rep(1, nrow(cs$d))) {
  d <- cs$d
  kept <- cs$real & w > 0
  at <- kept[cs$real]
  X <- cbind(1, d$x[kept])
  Z <- outer(d$grp[kept], seq_len(cs$ng), "==") * 1
  iw <- 1 / sqrt(w[kept])
  R <- function(M) kronecker(diag(cs$nu), M)[at, at, drop = FALSE] * outer(iw, iw)
  y <- d$y[kept]
  V <- R(H) + g * tcrossprod(Z)
  Vi <- solve(V)
  ViX <- Vi %*% X
  XVX <- crossprod(X, ViX)
  P <- Vi - ViX %*% solve(XVX, t(ViX))
  Py <- P %*% y
  dV <- c(list(tcrossprod(Z)), lapply(dH, R))
  # dV P y, and the traces of P dV without forming the products.
  u <- vapply(dV, function(D) as.vector(D %*% Py), numeric(length(y)))
  score <- vapply(seq_along(dV), function(k) -0.5 * (sum(P * dV[[k]]) - sum(Py * u[, k])), 0)
  list(loglik = -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + sum(y * Py)),
       score = score, ai = 0.5 * crossprod(u, P %*% u))
}

# The unit patterns dH/dh of an unstructured (or, `diagonal`, a diagonal)
# H of order m, its parameters in packed order (the lower triangle by rows).
halforder_units <- function(m, diagonal = FALSE) {
  out <- list()
  for (i in seq_len(m)) for (j in seq_len(i)) {
    if (diagonal && i != j) next
    E <- matrix(0, m, m)
    E[i, j] <- E[j, i] <- 1
    out[[length(out) + 1]] <- E
  }
  out
}

# Two half-order structures in one residual: units x H1 x H2, each unit
# holding the positions (p1, p2) of the two augmented forms (p2 fastest).
# The records are the positions with p1 <= m1 and p2 <= m2 (R = H1 x H2 on
# them); every other position is an auxiliary record with response 0, an
# equation of its own and the covariate of the record at its index pair.
two_halforder_case <- function(nu, H1, H2, ng = 20L, seed = 1L) {
  set.seed(seed)
  m1 <- nrow(H1)
  m2 <- nrow(H2)
  d <- expand.grid(p2 = seq_len(2L * m2), p1 = seq_len(2L * m1), unit = seq_len(nu))[, 3:1]
  real <- d$p1 <= m1 & d$p2 <= m2
  d$grp <- ifelse(real, (d$unit - 1L) %% ng + 1L, 0L)
  x <- round(rnorm(nrow(d)), 3)
  at <- (d$unit - 1L) * 4L * m1 * m2 + ((d$p1 - 1L) %% m1) * 2L * m2 + (d$p2 - 1L) %% m2 + 1L
  d$x <- x[at]
  d$y <- 0
  d$y[real] <- 5 + 0.5 * d$x[real] + rnorm(ng, sd = 0.8)[d$grp[real]] +
    as.vector(t(chol(kronecker(H1, H2))) %*% matrix(rnorm(m1 * m2 * nu), m1 * m2))
  d$aux <- ifelse(real, 0L, cumsum(!real))
  list(d = d, real = real, nu = nu, m1 = m1, m2 = m2, ng = ng, H1 = H1, H2 = H2)
}

# Its fit with record weights w (over all positions): H1 and H2 at half
# order, or (`half` FALSE, w over the records) their product at full order
# over the records; `con1` the constraint of H1's parameters (an estimated
# H1 holds the section's variance at 1), H2 held.
two_halforder_fit <- function(cs, w, half = TRUE, con1 = "F",
                              options = list(denDF = -1L, workspace = 2e7)) {
  d <- if (half) cs$d else cs$d[cs$real, ]
  a <- halforder_lmm(d, half, options)
  a$Rparam <- list(R = list(variance = list(model = "str", initial = c(R = 1),
                                             con = if (con1 == "F") "P" else "F",
                                             tgamma = 1L, size = nrow(d)),
                            units = identity_component(cs$nu),
                            h1 = halforder_component(cs$H1, con1, half),
                            h2 = halforder_component(cs$H2, "F", half)))
  run_aidata(with_record_weights(a, w))
}

# The REML log-likelihood (without its constant) of y ~ X b with variance V.
dense_reml_loglik <- function(V, X, y) {
  Vi <- solve(V)
  XVX <- crossprod(X, Vi %*% X)
  P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
  -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(y) %*% P %*% y)
}

# Dense REML of y = X b + Z u + e over records with V = s2 (R + g Z Z'):
# optim's result over (log s2, log g).
scaled_dense_reml <- function(R, Z, X, y) {
  optim(c(0, 0), function(p) -dense_reml_loglik(exp(p[1]) * (R + exp(p[2]) * tcrossprod(Z)), X, y),
        method = "BFGS", control = list(reltol = 1e-14))
}

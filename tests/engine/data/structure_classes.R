# Reference values for the time-series, correlation, L D L' and antedependence
# classes (test_structure_classes.cpp).
# Regenerate with:  Rscript structure_classes.R  (in this directory)
# Output: structure_classes.txt, one item per line:  <case> <item> <count> <values...>
# Per case: R (by rows), Rinv, logdet, and per parameter k: dR<k> (by rows),
# P<k> = R^-1 dR R^-1 and tr<k> = tr(R^-1 dR).  The derivatives are five-point
# central differences of the matrix function.
options(digits = 17)
out <- file("structure_classes.txt", "w")
put <- function(case, item, v) {
  v <- as.numeric(v)
  cat(case, item, length(v), sprintf("%.17g", v), "\n", file = out)
}
put_mat <- function(case, item, m) put(case, item, t(m))

deriv <- function(f, p, k, h = 1e-3) {
  at <- function(d) { q <- p; q[k] <- q[k] + d; f(q) }
  (-at(2 * h) + 8 * at(h) - 8 * at(-h) + at(-2 * h)) / (12 * h)
}
case <- function(name, f, p) {
  R <- f(p); Ri <- solve(R)
  put(name, "params", p)
  put_mat(name, "R", R); put_mat(name, "Rinv", Ri)
  put(name, "logdet", determinant(R)$modulus)
  for (k in seq_along(p)) {
    dR <- deriv(f, p, k)
    put_mat(name, paste0("dR", k), dR)
    put_mat(name, paste0("P", k), Ri %*% dR %*% Ri)
    put(name, paste0("tr", k), sum(diag(Ri %*% dR)))
  }
}

# Time series: y_t = sum phi_k y_t-k + e_t - sum theta_k e_t-k (R's MA sign
# is the opposite).  Correlation form by ARMAacf, unit-innovation form times
# the variance of the process, sum of the squared psi weights.
ts <- function(ar = numeric(0), ma = numeric(0), m, corr) {
  acf <- ARMAacf(ar = ar, ma = -ma, lag.max = m - 1)
  if (length(acf) > m) acf <- acf[seq_len(m)]
  g0 <- if (corr) 1 else sum(c(1, ARMAtoMA(ar = ar, ma = -ma, lag.max = 20000))^2)
  toeplitz(as.numeric(acf) * g0)
}
for (corr in c(TRUE, FALSE)) {
  sfx <- if (corr) "corr" else "unit"
  case(paste0("ar1_", sfx), function(p) ts(ar = p, m = 5, corr = corr), 0.6)
  case(paste0("ar2_", sfx), function(p) ts(ar = p, m = 5, corr = corr), c(0.5, 0.2))
  case(paste0("ma1_", sfx), function(p) ts(ma = p, m = 5, corr = corr), 0.5)
  case(paste0("ma1zero_", sfx), function(p) ts(ma = p, m = 4, corr = corr), 0)
  case(paste0("ma2_", sfx), function(p) ts(ma = p, m = 5, corr = corr), c(0.4, -0.3))
  case(paste0("arma_", sfx), function(p) ts(ar = p[1], ma = p[2], m = 5, corr = corr), c(0.6, 0.3))
  case(paste0("symar1_", sfx), function(p) ts(ar = c(p, -p^2 / 4), m = 6, corr = corr), 0.8)
}
case("ar1neg_unit", function(p) ts(ar = p, m = 2, corr = FALSE), -0.4)
case("ar3_corr", function(p) ts(ar = p, m = 6, corr = TRUE), c(0.4, 0.2, -0.1))
case("symar2_corr", function(p) ts(ar = c(p[1] + 2 * p[2], -p[2] * (p[2] + 2 * p[1]), p[1] * p[2]^2),
                                    m = 6, corr = TRUE), c(0.3, 0.5))
# AR(1) in subsections: levels {1,2,3}, {4}, {5,6}.
sub <- function(p, corr) {
  b <- function(n) ts(ar = p, m = n, corr = corr)
  m <- matrix(0, 6, 6); m[1:3, 1:3] <- b(3); m[4, 4] <- b(1); m[5:6, 5:6] <- b(2); m
}
case("ar1sub_corr", function(p) sub(p, TRUE), 0.5)
case("ar1sub_unit", function(p) sub(p, FALSE), 0.5)

# Correlation structures.
case("uniform", function(p) { m <- matrix(p, 4, 4); diag(m) <- 1; m }, 0.3)
case("uniform_neg", function(p) { m <- matrix(p, 4, 4); diag(m) <- 1; m }, -0.2)
case("banded", function(p) toeplitz(c(1, p)), c(0.5, 0.3, 0.1, -0.05))
gen <- function(p, n) {
  m <- diag(n); k <- 0
  for (i in 2:n) for (j in 1:(i - 1)) { k <- k + 1; m[i, j] <- m[j, i] <- p[k] }
  m
}
case("general", function(p) gen(p, 4), c(0.5, 0.3, 0.2, 0.1, -0.2, 0.4))

# L D L' (parameters packed by rows: d1, L21, d2, L31, L32, d3) and
# antedependence (delta1, U12, delta2, U13, U23, delta3).
packed_lower <- function(p, n) {
  m <- matrix(0, n, n); k <- 0
  for (i in 1:n) for (j in 1:i) { k <- k + 1; m[i, j] <- p[k] }
  m
}
ldl <- function(p) {
  S <- packed_lower(p, 3); L <- S; diag(L) <- 1
  L %*% diag(diag(S)) %*% t(L)
}
ante <- function(p) {
  S <- packed_lower(p, 3); U <- t(S); diag(U) <- 1
  solve(U %*% diag(diag(S)) %*% t(U))
}
case("ldl", ldl, c(2, 0.5, 1.5, -0.3, 0.4, 0.8))
case("ante", ante, c(0.5, -0.4, 0.8, 0.2, 0.3, 1.25))
# A very large delta: G has a pivot far below the others, where a pivoting
# factorisation of G exchanges rows.
# Its derivatives are formed analytically, dG = -G dGinv G, since differences
# would drown in the rounding of the large delta.
local({
  p <- c(1, 0.3, 1e9, 0.2, 0.4, 1); S <- packed_lower(p, 3)
  U <- t(S); diag(U) <- 1; d <- diag(S)
  Gi <- U %*% diag(d) %*% t(U); G <- solve(Gi)
  put("ante_wide", "params", p); put_mat("ante_wide", "R", G)
  put("ante_wide", "logdet", -sum(log(d)))
  k <- 0
  for (a in 1:3) for (c in 1:a) {
    k <- k + 1
    e <- diag(3)[, c]; u <- U[, a]
    dGi <- if (a == c) tcrossprod(u) else d[a] * (tcrossprod(e, u) + tcrossprod(u, e))
    put_mat("ante_wide", paste0("dR", k), -G %*% dGi %*% G)
  }
})

# Inverses of symmetric tridiagonal Toeplitz matrices (diagonal d, off e).
tri <- function(n, d, e) { m <- diag(d, n); if (n > 1) m[cbind(1:(n - 1), 2:n)] <- m[cbind(2:n, 1:(n - 1))] <- e; m }
packed <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, 1:i]))
for (k in list(c(1, 2, 0.5), c(2, 2, -0.7), c(5, 1.3, 0.4), c(6, 1, -0.45), c(4, 2, 0)))
  put(sprintf("tri_%g_%g_%g", k[1], k[2], k[3]), "inv", packed(solve(tri(k[1], k[2], k[3]))))
close(out)

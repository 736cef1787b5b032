# Reference values for the coordinate-based and factor-analytic structure
# tests (test_spatial_structures.cpp, test_fa_structures.cpp).
# Regenerate with:  Rscript spatial_reference.R  (in this directory)
# Output: spatial_reference.txt, one item per line:
#   <case> <item> <count> <values...>
# Matrices by rows; coordinates point by point.
options(digits = 17)
out <- file("spatial_reference.txt", "w")
put <- function(case, item, v) {
  v <- as.numeric(v)
  cat(case, item, length(v), sprintf("%.17g", v), "\n", file = out)
}
put_mat <- function(case, item, m) put(case, item, t(m))

set.seed(42)
xy <- cbind(round(runif(7, 0, 4), 2), round(runif(7, 0, 3), 2))
n <- nrow(xy)
dx <- outer(xy[, 1], xy[, 1], "-")
dy <- outer(xy[, 2], xy[, 2], "-")
de <- sqrt(dx^2 + dy^2)

# One case: its model code, parameters, R and dR/dtheta_p (closed forms).
spatial_case <- function(name, code, par, R, dR, coords = xy) {
  put(name, "coords", t(coords))
  put(name, "d", ncol(coords))
  put(name, "code", code)
  put(name, "par", par)
  put_mat(name, "R", R)
  for (p in seq_along(dR)) put_mat(name, paste0("dR", p), dR[[p]])
  put_mat(name, "Rinv", solve(R))
  put(name, "logdet", determinant(R)$modulus)
  put(name, "traces", sapply(dR, function(D) sum(diag(solve(R, D)))))
  for (p in seq_along(dR)) put_mat(name, paste0("prod", p), solve(R) %*% dR[[p]] %*% solve(R))
}
off <- function(m) { diag(m) <- 0; m }
with_diag <- function(m) { diag(m) <- 1; m }

# Exponential family: Euclidean distance (code 3), rho^d.
rho <- 0.6
spatial_case("exp3", 3, rho, rho^de, list(off(de * rho^de / rho)))
# City block with one rho per axis (code 1, two parameters).
r1 <- 0.7; r2 <- 0.5
R <- r1^abs(dx) * r2^abs(dy)
spatial_case("exp1v2", 1, c(r1, r2), R,
             list(off(abs(dx) * R / r1), off(abs(dy) * R / r2)))
# Squared distance (code 2): the Gaussian form.
R <- rho^(de^2)
spatial_case("exp2", 2, rho, R, list(off(de^2 * R / rho)))
# Power exponential, code 150: rho^(|dx|^1.5 + |dy|^1.5).
dp <- abs(dx)^1.5 + abs(dy)^1.5
R <- rho^dp
spatial_case("pow150", 150, rho, R, list(off(dp * R / rho)))
# Finite range: spherical with multiplier (code 4), circular (5), linear
# with slope (6) and with range (7).
a <- 2.5; s <- 0.9; t <- pmin(de / a, 1)
sph <- with_diag(s * (1 - 1.5 * t + 0.5 * t^3))
spatial_case("sph", 4, c(a, s), sph,
             list(off(ifelse(de < a, 1.5 * s * de * (1 - t^2) / a^2, 0)), off(sph / s)))
a <- 2.8; t <- pmin(de / a, 1)
# The engine holds 2/pi as 0.6366197722844561.
two_pi <- 0.6366197722844561
cir <- with_diag(ifelse(de < a, 1 - two_pi * (asin(t) + t * sqrt(1 - t^2)), 0))
spatial_case("cir", 5, a, cir, list(off(ifelse(de < a, t * two_pi * 2 * sqrt(1 - t^2) / a, 0))))
g <- 0.3
lin <- with_diag(pmax(1 - de * g, 0))
spatial_case("lin6", 6, g, lin, list(off(ifelse(de < 1 / g, -de, 0))))
a <- 3.5
lin <- with_diag(pmax(1 - de / a, 0))
spatial_case("lin7", 7, a, lin, list(off(ifelse(de < a, de / a^2, 0))))
put("lin6", "dmin", min(de[upper.tri(de)]))

# Matern with geometric anisotropy (power lambda = 2): R from besselK, the
# derivatives by central differences of the same function.
matern <- function(th, coords = xy) {
  phi <- th[1]; nu <- th[2]; delta <- th[3]; alpha <- th[4]
  ddx <- outer(coords[, 1], coords[, 1], "-")
  ddy <- outer(coords[, 2], coords[, 2], "-")
  u <- ddx * cos(alpha) + ddy * sin(alpha)
  w <- -ddx * sin(alpha) + ddy * cos(alpha)
  d <- sqrt(delta * u^2 + w^2 / delta)
  tt <- d / phi
  R <- ifelse(tt > 0, tt^nu * besselK(tt, nu) / (2^(nu - 1) * gamma(nu)), 1)
  R
}
num_deriv <- function(th, p, h = 1e-5) {
  a <- th; b <- th
  a[p] <- a[p] + h; b[p] <- b[p] - h
  off((matern(a) - matern(b)) / (2 * h))
}
for (cs in list(list("mat05", c(1.3, 0.5, 1, 0)),
                list("mat15", c(1.1, 1.5, 1.6, 0.4)),
                list("mat25", c(0.9, 2.5, 0.7, -0.3)),
                list("mat13", c(1.2, 1.3, 1.2, 0.25)),
                list("mat10", c(1.0, 1.0, 1.0, 0.0)))) {
  th <- cs[[2]]
  spatial_case(cs[[1]], 9, th, matern(th), lapply(1:4, function(p) num_deriv(th, p)))
}
put("mat05", "exp", t(exp(-de / 1.3)))

# Factor-analytic covariance form: G = L L' + Psi for n = 5, k = 2 and its
# derivatives with respect to loading (i, j) and psi_i.
nf <- 5
L <- cbind(c(1.2, 0.8, -0.5, 0.9, 0.3), c(0, 0.6, 0.7, -0.4, 0.5))
psi <- c(0.5, 0.4, 0.8, 0.3, 0.6)
G <- L %*% t(L) + diag(psi)
put("fa13", "par", c(L, psi))
put_mat("fa13", "G", G)
put_mat("fa13", "Ginv", solve(G))
put("fa13", "logdet", determinant(G)$modulus)
tr <- numeric(0)
for (j in 1:2) for (i in 1:nf) {
  D <- matrix(0, nf, nf); D[i, ] <- L[, j]; D[, i] <- D[, i] + L[, j]
  tr <- c(tr, sum(diag(solve(G, D))))
  if (i == 2 && j == 2) { put_mat("fa13", "dG7", D); put_mat("fa13", "GidGGi7", solve(G) %*% D %*% solve(G)) }
}
tr <- c(tr, diag(solve(G)))
put("fa13", "traces", tr)
# The correlation form: C = L* L*' with unit diagonal, G = D C D.
Ls <- cbind(c(0.8, 0.6, -0.5, 0.7, 0.3), c(0.1, 0.5, 0.6, -0.4, 0.5))
vv <- c(2, 1.5, 0.7, 1.2, 3)
C <- Ls %*% t(Ls); diag(C) <- 1
put("fa10", "par", c(Ls, vv))
put_mat("fa10", "C", C)
put_mat("fa10", "Cinv", solve(C))
put("fa10", "logdet", determinant(C)$modulus + sum(log(vv)))
# One factor from an unstructured start matrix (rank one plus diagonal).
G0 <- tcrossprod(c(1, 0.8, 0.6, 0.9)) + diag(c(0.5, 0.3, 0.4, 0.2))
put("fastart", "G0", G0[upper.tri(G0, diag = TRUE)])

# Extended factor-analytic: p = 4 traits, k = 2 factors.
p <- 4; k <- 2
Lx <- cbind(c(1.1, 0.7, -0.4, 0.9), c(0.3, -0.6, 0.8, 0.2))
px <- c(0.4, 0.3, 0.6, 0.2)
Gs <- rbind(cbind(Lx %*% t(Lx) + diag(px), Lx), cbind(t(Lx), diag(k)))
put("xfa", "par", c(px, Lx))
put_mat("xfa", "G", Gs)
put_mat("xfa", "Ginv", solve(Gs))
put("xfa", "logdet", determinant(Gs)$modulus)

# Approximation of an unstructured matrix by factors.
S <- matrix(c(4, 2, 1.5, 1, 2, 3, 1.2, 0.8, 1.5, 1.2, 2.5, 0.6, 1, 0.8, 0.6, 1.8), 4)
e <- eigen(S, symmetric = TRUE)
put("us2xfa", "G", S[upper.tri(S, diag = TRUE)])   # packed lower triangle by rows
put_mat("us2xfa", "vectors", e$vectors)
put("us2xfa", "values", e$values)
v1 <- c(1, 0.5, -0.7, 0.3)
put("us2xfa1", "G", tcrossprod(v1)[upper.tri(diag(4), diag = TRUE)])
put("us2xfa1", "v", v1)
close(out)

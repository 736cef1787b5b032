# Reference values for the variance-structure tests (test_row_server.cpp,
# test_structure_evaluation.cpp, test_known_logdet.cpp).
# Regenerate with:  Rscript structures_reference.R  (in this directory)
# Output: structures_reference.txt, one item per line:
#   <case> <item> <count> <values...>
# Matrices are written by rows (row 1 first), packed stores as the lower
# triangle by rows.
options(digits = 17)
out <- file("structures_reference.txt", "w")
put <- function(case, item, v) {
  v <- as.numeric(v)
  cat(case, item, length(v), sprintf("%.17g", v), "\n", file = out)
}
put_mat <- function(case, item, m) put(case, item, t(m))          # by rows
packed <- function(m) unlist(lapply(seq_len(nrow(m)), function(i) m[i, 1:i]))
unpack <- function(p, n) {
  m <- matrix(0, n, n); k <- 0
  for (i in 1:n) for (j in 1:i) { k <- k + 1; m[i, j] <- p[k]; m[j, i] <- p[k] }
  m
}
spd <- function(n, seed) {
  set.seed(seed)
  a <- matrix(rnorm(n * n), n)
  crossprod(a) + diag(n)
}

## Plain storage forms ------------------------------------------------------
# Symmetric Toeplitz (first row) and the run-list form: runs {1,2,3}, {4,5}.
tp <- c(2, 0.5, 0.25, 0.125)
put("toeplitz", "store", tp); put_mat("toeplitz", "dense", toeplitz(tp))
runs <- c(3, 1.5, 0.5, 4, -1)
m <- matrix(0, 5, 5); m[1:3, 1:3] <- toeplitz(runs[1:3]); m[4:5, 4:5] <- toeplitz(runs[4:5])
put("toeplitz_runs", "store", runs); put_mat("toeplitz_runs", "dense", m)

# Band matrices stored by diagonals, half-bandwidth 1 to 3, order 6.
for (b in 1:3) {
  n <- 6; s <- spd(n, 10 + b); s[abs(row(s) - col(s)) > b] <- 0
  st <- unlist(lapply(0:b, function(k) s[cbind(1:(n - k), (1 + k):n)]))
  put(paste0("band", b), "store", st); put_mat(paste0("band", b), "dense", s)
}

# Dense packed and its half-order form [[0, I], [I, -H]].
s <- spd(5, 21)
put("dense", "store", packed(s)); put_mat("dense", "dense", s)
h <- spd(3, 22)
m <- rbind(cbind(matrix(0, 3, 3), diag(3)), cbind(diag(3), -h))
put("dense_half", "store", packed(h)); put_mat("dense_half", "dense", m)
d <- c(1.5, 2.5, 4)
m <- rbind(cbind(matrix(0, 3, 3), diag(3)), cbind(diag(3), -diag(d)))
put("diag_half", "store", d); put_mat("diag_half", "dense", m)

# Blocked coordinate structure: blocks {1, 2} and {3, 4, 5}; one zero element.
b1 <- spd(2, 31); b2 <- spd(3, 32); b2[3, 1] <- b2[1, 3] <- 0
m <- matrix(0, 5, 5); m[1:2, 1:2] <- b1; m[3:5, 3:5] <- b2
put("blocked", "store", c(packed(b1), packed(b2))); put_mat("blocked", "dense", m)

## Heterogeneous variances G = S R S and an own scale G = s C ----------------
r <- cov2cor(spd(4, 41)); v <- c(2, 3, 0.5, 4)
G <- function(v) diag(sqrt(v)) %*% r %*% diag(sqrt(v))
put("het", "R", packed(r)); put("het", "Rinv", packed(solve(r))); put("het", "v", v)
put_mat("het", "G", G(v)); put_mat("het", "Ginv", solve(G(v)))
put("het", "logdetG", determinant(G(v))$modulus); put("het", "logdetR", determinant(r)$modulus)
for (p in 1:4) {
  e <- 1e-5 * v[p]; vp <- v; vm <- v; vp[p] <- v[p] + e; vm[p] <- v[p] - e
  dG <- (G(vp) - G(vm)) / (2 * e)                       # central difference
  dGi <- -(solve(G(vp)) - solve(G(vm))) / (2 * e)       # G^-1 dG G^-1 = -d(G^-1)
  put_mat("het", paste0("dG", p), dG); put_mat("het", paste0("GidGGi", p), dGi)
  put_mat("het", paste0("GidG", p), solve(G(v)) %*% dG)
  put("het", paste0("trace", p), sum(diag(solve(G(v)) %*% dG)))
}
C <- cov2cor(spd(3, 42)); sc <- 2.5
put("own", "C", packed(C)); put("own", "Cinv", packed(solve(C))); put("own", "s", sc)
Gs <- function(s) s * C
e <- 1e-5
put_mat("own", "G", Gs(sc)); put_mat("own", "Ginv", solve(Gs(sc)))
put_mat("own", "dG", (Gs(sc + e) - Gs(sc - e)) / (2 * e))
put_mat("own", "GidGGi", -(solve(Gs(sc + e)) - solve(Gs(sc - e))) / (2 * e))
put("own", "logdetG", determinant(Gs(sc))$modulus); put("own", "logdetC", determinant(C)$modulus)
put("own", "trace", sum(diag(solve(Gs(sc)) %*% ((Gs(sc + e) - Gs(sc - e)) / (2 * e)))))

## Diagonal and scaled identity -------------------------------------------------
d <- c(0.5, 2, 3, 7)
Gd <- function(d) diag(d)
put("diag", "d", d); put_mat("diag", "G", Gd(d)); put_mat("diag", "Ginv", solve(Gd(d)))
put("diag", "logdet", determinant(Gd(d))$modulus)
for (j in seq_along(d)) {
  e <- 1e-5 * d[j]; dp <- d; dm <- d; dp[j] <- d[j] + e; dm[j] <- d[j] - e
  put_mat("diag", paste0("dG", j), (Gd(dp) - Gd(dm)) / (2 * e))
  put_mat("diag", paste0("GidGGi", j), -(solve(Gd(dp)) - solve(Gd(dm))) / (2 * e))
  put("diag", paste0("trace", j), sum(diag(solve(Gd(d)) %*% ((Gd(dp) - Gd(dm)) / (2 * e)))))
}
put("identity", "logdet", determinant(1.7 * diag(5))$modulus)

## Known matrix: the inverse of a pedigree relationship matrix ----------------
sire <- c(0, 0, 1, 1, 3, 3, 0, 5, 5, 7, 8, 8)
dam  <- c(0, 0, 2, 2, 4, 4, 2, 6, 6, 6, 9, 10)
n <- length(sire); A <- matrix(0, n, n)
for (i in 1:n) {
  for (j in seq_len(i - 1)) {
    a <- 0
    if (sire[i] > 0) a <- a + A[j, sire[i]] / 2
    if (dam[i] > 0) a <- a + A[j, dam[i]] / 2
    A[i, j] <- A[j, i] <- a
  }
  A[i, i] <- 1 + if (sire[i] > 0 && dam[i] > 0) A[sire[i], dam[i]] / 2 else 0
}
Ai <- solve(A); Ai[abs(Ai) < 1e-9] <- 0
starts <- integer(0); cols <- integer(0); vals <- numeric(0)
for (i in 1:n) {
  starts <- c(starts, length(cols))
  js <- which(Ai[i, 1:i] != 0)
  cols <- c(cols, js); vals <- c(vals, Ai[i, js])
}
put("pedigree", "starts", starts); put("pedigree", "cols", cols); put("pedigree", "vals", vals)
put("pedigree", "packed", packed(Ai)); put_mat("pedigree", "Ainv", Ai)
put("pedigree", "logdetA", determinant(A)$modulus)
# A dense matrix given as sparse lower rows (too full for the row lists).
s <- spd(4, 51)
put("full_sparse", "vals", packed(s)); put("full_sparse", "logdet", determinant(s)$modulus)
put_mat("full_sparse", "dense", s)
# A diagonal inverse with a zero value (its logarithm is left out).
put("known_diag", "vals", c(2, 0, 0.25, 5))
put("known_diag", "logdet", -sum(log(c(2, 0.25, 5))))
# A matrix with a negative eigenvalue, and the sparse form of a diagonal one.
s <- spd(3, 61); s[3, 3] <- -s[3, 3]
put("indefinite", "packed", packed(s)); put("indefinite", "logdet", determinant(s)$modulus)
close(out)

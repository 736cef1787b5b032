# Reference values for the engine's dense inverses and uniform random streams.
# Regenerate from this directory with:  Rscript numlib_reference.R
# Writes symmetric_cases.txt and wichmann_hill.txt.

fmt <- function(x) formatC(x, digits = 17, format = "g")

# ---- Symmetric matrices with solve(), determinant() and the rank from qr().
set.seed(20261214)
cases <- list()
add <- function(name, A) cases[[length(cases) + 1]] <<- list(name = name, A = (A + t(A)) / 2)
pd <- function(n) { X <- matrix(rnorm(n * (n + 2)), n + 2); crossprod(X) }

add("pd_order1", matrix(2.5, 1, 1))
for (n in c(2, 5, 9, 16, 40)) add(paste0("pd_order", n), pd(n))
# Badly scaled: diagonals from 1e-3 to 1e3.
D <- diag(10^seq(-1.5, 1.5, length.out = 6)); add("pd_scaled", D %*% pd(6) %*% D)
# Indefinite, non-singular.
Q <- qr.Q(qr(matrix(rnorm(36), 6)))
add("indefinite6", Q %*% diag(c(3, -2, 1, -0.5, 4, -1)) %*% t(Q))
# Zero leading diagonal: the first pivot needs an exchange.
add("zero_lead3", matrix(c(0, 1, 2, 1, 3, 0, 2, 0, 5), 3))
# Positive semi-definite, rank deficient.
X <- matrix(rnorm(7 * 4), 7); add("psd7_rank4", X %*% t(X))
x <- rnorm(5); add("psd5_rank1", x %*% t(x))
# Rank deficient with a dependent row in the middle.
B <- pd(4); T <- diag(5)[, -3]; T[3, ] <- c(1, -1, 0.5, 2)
add("psd5_rank4_middle", T %*% B %*% t(T))
# Indefinite and singular.
Y <- matrix(rnorm(6 * 4), 6)
add("indefinite6_rank4", Y %*% diag(c(2, -1, 3, -0.5)) %*% t(Y))

out <- c("# name order rank logabsdet sign negative_eigenvalues; then A by rows; then solve(A) by rows when of full rank")
for (cs in cases) {
  A <- cs$A; n <- nrow(A)
  r <- qr(A, tol = 1e-9)$rank
  d <- determinant(A, logarithm = TRUE)
  ev <- eigen(A, symmetric = TRUE, only.values = TRUE)$values
  nneg <- sum(ev < -1e-9 * max(abs(ev)))
  out <- c(out, paste("case", cs$name, n, r, fmt(as.numeric(d$modulus)), d$sign, nneg))
  out <- c(out, paste(fmt(t(A)), collapse = " "))
  if (r == n) out <- c(out, paste(fmt(t(solve(A))), collapse = " "))
}
writeLines(out, "symmetric_cases.txt")

# ---- R's Wichmann-Hill stream from given seeds.
RNGkind("Wichmann-Hill")
set.seed(1)
out <- "# seed_x seed_y seed_z; then 200 uniforms of R's Wichmann-Hill generator"
for (s in list(c(219L, 874L, 536L), c(213L, 159L, 105L), c(1L, 30000L, 17L))) {
  rs <- .Random.seed
  rs[2:4] <- s
  .Random.seed <<- rs
  u <- runif(200)
  out <- c(out, paste("seeds", paste(s, collapse = " ")), paste(fmt(u), collapse = " "))
}
writeLines(out, "wichmann_hill.txt")

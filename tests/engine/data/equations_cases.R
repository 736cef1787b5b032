# Reference values for the equation-store tests (test_absorption.cpp):
# small mixed models whose mixed-model equations are formed, solved and
# reduced with dense linear algebra here.  Run from this directory:
#   Rscript equations_cases.R
# Writes equations_cases.txt: one block per case, "case <name>" then lines
# "<key> <values...>", ended by "end".
set.seed(20261214)

source("model_cases_common.R")

# Design rows of a model: response column 1 then one column per equation.
# terms: list of incidence matrices (records x levels); returns W.
build <- function(y, terms) cbind(y, do.call(cbind, terms))

cases <- list()
add_case <- function(name, y, terms, tyfact, gamma, sigma2, weights = NULL,
                     neqd, known = NULL, rinv = NULL, ginv = NULL, Rinv = NULL,
                     missing = NULL) {
  W <- build(y, terms)
  neq <- ncol(W)
  nlfact <- vapply(terms, ncol, 1L)
  w <- if (is.null(weights)) rep(1, length(y)) else weights
  M <- if (!is.null(Rinv)) crossprod(W, Rinv %*% W) / sigma2 else
    if (is.null(rinv)) crossprod(W, W * w) / sigma2 else
    crossprod(W, kronecker(rinv[[1]], rinv[[2]]) %*% W) / sigma2
  first <- 1 + c(0, cumsum(nlfact))[seq_along(nlfact)]
  for (t in seq_along(terms)) {
    idx <- first[t] + seq_len(nlfact[t])
    if (tyfact[t] > 0 && tyfact[t] <= 10000 && gamma[tyfact[t]] != 0)
      M[idx, idx] <- M[idx, idx] + diag(1 / gamma[tyfact[t]], nlfact[t])
    if (tyfact[t] > 10000 && !is.null(known))
      M[idx, idx] <- M[idx, idx] + known$scale * known$Ainv
    if (tyfact[t] > 10000 && !is.null(ginv))
      M[idx, idx] <- M[idx, idx] + kronecker(ginv[[1]], ginv[[2]])
  }
  C <- M[-1, -1, drop = FALSE]
  r <- M[-1, 1]
  rk <- qr(C, tol = 1e-9)$rank
  if (rk == nrow(C)) {
    b <- solve(C, r)
    logdet <- as.numeric(determinant(C)$modulus)
  } else {
    e <- eigen(C, symmetric = TRUE)
    keep <- e$values > 1e-9 * max(e$values)
    Cg <- e$vectors[, keep] %*% (t(e$vectors[, keep]) / e$values[keep])
    b <- as.vector(Cg %*% r)
    logdet <- NA
  }
  rss <- M[1, 1] - sum(r * b)
  rows <- lapply(seq_along(y), function(i) {
    nz <- which(W[i, ] != 0 | seq_len(neq) == 1)
    m <- rbind(nz, W[i, nz])
    if (i %in% missing) m[2, 1] <- -1e37
    m
  })
  case <- list(name = name, neqd = neqd, nlfact = nlfact, tyfact = tyfact,
               gamma = if (length(gamma)) gamma else 0, sigma2 = sigma2,
               weights = if (is.null(weights)) 0 else weights,
               row_len = vapply(rows, ncol, 1L),
               row_eq = unlist(lapply(rows, function(m) m[1, ])),
               row_val = unlist(lapply(rows, function(m) m[2, ])),
               rss = rss, logdet = if (is.na(logdet)) 0 else logdet,
               has_logdet = as.integer(!is.na(logdet)),
               nsing = nrow(C) - rk, soln = c(0, b),
               fitted = as.vector(W[, -1] %*% b))
  if (!is.null(known)) {
    L <- which(lower.tri(known$Ainv, diag = TRUE) & known$Ainv != 0, arr.ind = TRUE)
    L <- L[order(L[, 1], L[, 2]), , drop = FALSE]
    case$known_type <- known$type
    case$known_scale <- known$scale
    case$known_i <- L[, 1]
    case$known_j <- L[, 2]
    case$known_v <- known$Ainv[L]
  }
  for (k in seq_along(rinv)) case[[paste0("rinv", k)]] <- as.vector(t(rinv[[k]]))
  for (k in seq_along(ginv)) case[[paste0("ginv", k)]] <- as.vector(t(ginv[[k]]))
  cases[[name]] <<- case
}


# Crossed random factors with an intercept and a covariate in the dense block.
n <- 30
A <- sample(1:6, n, TRUE); B <- sample(1:4, n, TRUE); x <- round(rnorm(n), 3)
y <- round(10 + x + rnorm(6)[A] + rnorm(4)[B] + rnorm(n), 3)
terms <- list(matrix(1, n, 1), matrix(x, n, 1), incidence(A, 6), incidence(B, 4))
add_case("identity_crossed", y, terms, c(0, 0, 1, 2), c(0.8, 0.3), 1.7, neqd = 3)

# The same with known record weights.
wts <- round(runif(n, 0.5, 2), 3)
wts[c(4, 17)] <- 0
add_case("weighted", y, terms, c(0, 0, 1, 2), c(0.8, 0.3), 1.2, weights = wts, neqd = 3)

# Nested random terms: B within A, and a random level without records.
n <- 36
A <- rep(1:4, each = 9); B <- (A - 1) * 3 + sample(1:3, n, TRUE)
y <- round(5 + rnorm(4)[A] + rnorm(12)[B] + rnorm(n), 3)
terms <- list(matrix(1, n, 1), incidence(A, 5), incidence(B, 12))
add_case("nested", y, terms, c(0, 1, 2), c(1.5, 0.6), 0.9, neqd = 2)

# Animal model with a sparse A-inverse and a fixed sparse herd factor.
np <- 15
sire <- c(0, 0, 0, 0, 1, 1, 3, 3, 1, 5, 5, 7, 9, 10, 12)
dam  <- c(0, 0, 0, 0, 2, 2, 4, 4, 4, 6, 8, 8, 11, 11, 13)
Ainv <- ainverse(sire, dam)
n <- 25
animal <- sample(4:np, n, TRUE); herd <- sample(1:3, n, TRUE)
y <- round(20 + c(1, -1, 0.5)[herd] + rnorm(np)[animal] + rnorm(n), 3)
terms <- list(matrix(1, n, 1), incidence(herd, 3)[, 2:3], incidence(animal, np))
for (type in c(7, 9))
  add_case(paste0("ainv_type", type), y, terms, c(0, 0, 10001), numeric(0), 1.3,
           neqd = 2, known = list(type = type, scale = 1 / 0.7, Ainv = Ainv))

# Rank-deficient dense block: intercept plus both levels of a fixed factor.
n <- 20
sex <- sample(1:2, n, TRUE); A <- sample(1:5, n, TRUE)
y <- round(3 + sex + rnorm(5)[A] + rnorm(n), 3)
terms <- list(matrix(1, n, 1), incidence(sex, 2), incidence(A, 5))
add_case("singular_dense", y, terms, c(0, 0, 1), 0.5, 1.0, neqd = 4)

# Rank-deficient sparse part: a fixed sparse factor aliased with the
# intercept, and a random term with a zero variance parameter and no records.
herd <- sample(1:4, n, TRUE)
terms <- list(matrix(1, n, 1), incidence(herd, 4), incidence(A, 5),
              matrix(0, n, 2))
add_case("singular_sparse", y, terms, c(0, 0, 1, 2), c(0.5, 0), 1.0, neqd = 2)

# Structured residual R = sigma2 (S1 x S2) over 4 x 3 records and a random
# term with G^-1 = G1^-1 x G2^-1 over 2 x 3 levels (rows from the row server).
n <- 12
ar1 <- function(k, r) r^abs(outer(1:k, 1:k, "-"))
S1 <- ar1(4, 0.5)
S2 <- matrix(c(2, 0.5, 0.2, 0.5, 1.5, 0.3, 0.2, 0.3, 1), 3)
G1 <- matrix(c(1.2, 0.4, 0.4, 0.8), 2)
G2 <- ar1(3, -0.3) * 0.6
x <- round(rnorm(n), 3)
lev <- sample(1:6, n, TRUE)
y <- round(2 + x + rnorm(6)[lev] + rnorm(n), 3)
terms <- list(matrix(1, n, 1), matrix(x, n, 1), incidence(lev, 6))
add_case("structured", y, terms, c(0, 0, 20003), numeric(0), 1.4, neqd = 3,
         rinv = list(solve(S1), solve(S2)), ginv = list(solve(G1), solve(G2)))

# Bivariate residual: 12 units of two traits with a missing-trait pattern per
# unit, trait means in the dense block and a random group x trait term.
nu <- 12
Sigma <- matrix(c(1.5, 0.6, 0.6, 2.2), 2)
pinv <- list(solve(Sigma), diag(c(1 / Sigma[1, 1], 0)), diag(c(0, 1 / Sigma[2, 2])))
pat <- rep(1L, nu); pat[c(3, 7, 10)] <- 2L; pat[5] <- 3L
grp <- sample(1:4, nu, TRUE)
trait <- rep(1:2, nu); unit <- rep(1:nu, each = 2)
y <- round(c(3, 6)[trait] + rnorm(8)[(grp[unit] - 1) * 2 + trait] + rnorm(2 * nu), 3)
missing <- which((pat[unit] == 2 & trait == 2) | (pat[unit] == 3 & trait == 1))
y[missing] <- 0
Rinv <- matrix(0, 2 * nu, 2 * nu)
for (u in seq_len(nu)) Rinv[2 * u - 1:0, 2 * u - 1:0] <- pinv[[pat[u]]]
terms <- list(incidence(trait, 2), incidence((grp[unit] - 1) * 2 + trait, 8))
add_case("bivariate", y, terms, c(0, 1), 0.6, 2.0, neqd = 3, Rinv = Rinv, missing = missing)
cases$bivariate$ntrt <- 2
cases$bivariate$patno <- pat
for (k in 1:3) cases$bivariate[[paste0("pinv", k)]] <- as.vector(t(pinv[[k]]))

write_cases(cases, "equations_cases.txt")

# Dense blocks whose elimination needs an exchange of a zero pivot
# (a constraint equation) with a lower partner, where the exchanged pair is
# coupled to dense rows eliminated before the exchange (and, in the second
# case, to sparse rows).  Each case is given by its full coefficient matrix
# M (response first); written to dense_exchange_cases.txt with the solutions,
# residual sum of squares, log|det C|, the number of exchanges and the lower
# triangle of C^-1 by rows.
exchange_cases <- list()
add_exchange <- function(name, M, neqd, nlfact, nswap) {
  stopifnot(isSymmetric(M), sum(nlfact) == nrow(M) - 1)
  C <- M[-1, -1]; r <- M[-1, 1]
  b <- solve(C, r)
  Ci <- solve(C)
  exchange_cases[[name]] <<- list(
    name = name, neqd = neqd, nlfact = nlfact, nswap = nswap,
    m = M[lower.tri(M, diag = TRUE)][order(row(M)[lower.tri(M, diag = TRUE)])],
    soln = c(0, b), rss = M[1, 1] - sum(r * b),
    logdet = as.numeric(determinant(C)$modulus),
    cinv = Ci[lower.tri(Ci, diag = TRUE)][order(row(Ci)[lower.tri(Ci, diag = TRUE)])])
}
lower_fill <- function(n, entries) {
  M <- matrix(0, n, n)
  for (e in entries) M[e[1], e[2]] <- M[e[2], e[1]] <- e[3]
  M
}
# 1 response, 2 a, 3 a constraint on a (zero diagonal), 4 b coupled to a.
add_exchange("pair_under_dense_row",
             lower_fill(4, list(c(1, 1, 10), c(2, 1, 2), c(3, 1, 3), c(4, 1, 1),
                                c(2, 2, 4), c(3, 2, 1), c(4, 2, 2), c(4, 4, 5))),
             neqd = 4, nlfact = c(1L, 1L, 1L), nswap = 1)
# 1 response, 2 a1, 3 a2, 4 constraint a1 + a2, 5 m coupled to a1 and a2,
# then sparse 6 and 7 coupled to a1, a2, m and each other.
add_exchange("pair_under_dense_and_sparse_rows",
             lower_fill(7, list(c(1, 1, 30), c(2, 1, 2), c(3, 1, -1), c(4, 1, 0.5),
                                c(5, 1, 4), c(6, 1, 1.5), c(7, 1, -2),
                                c(2, 2, 6), c(3, 2, 1), c(3, 3, 5), c(4, 2, 1), c(4, 3, 1),
                                c(5, 2, 2), c(5, 3, -1), c(5, 5, 7),
                                c(6, 2, 1), c(6, 5, 0.5), c(6, 6, 4),
                                c(7, 3, 1.5), c(7, 5, 1), c(7, 6, -1), c(7, 7, 3))),
             neqd = 5, nlfact = c(2L, 1L, 1L, 2L), nswap = 1)
# 1 response, 2 b, 3 a1, 4 constraint on a1, 5 a2 coupled to a1 and b,
# 6 constraint on a2: two exchanges, the later one under the row of a2.
add_exchange("two_exchanges",
             lower_fill(6, list(c(1, 1, 20), c(2, 1, 1), c(3, 1, 2), c(4, 1, -1),
                                c(5, 1, 3), c(6, 1, 0.5),
                                c(2, 2, 5), c(3, 2, 1), c(5, 2, 1.5), c(3, 3, 4),
                                c(4, 3, 2), c(5, 3, 1), c(5, 5, 6), c(6, 5, 1))),
             neqd = 6, nlfact = c(1L, 1L, 1L, 1L, 1L), nswap = 2)

write_cases(exchange_cases, "dense_exchange_cases.txt")

# Reference values for the AI-matrix and score tests (test_ai_scores.cpp):
# small mixed models whose AI matrix, REML scores and inverse coefficient
# matrix are computed here with dense linear algebra.  Run from this
# directory:
#   Rscript ai_scores_cases.R
# Writes ai_scores_cases.txt in the block format of equations_cases.txt.
#
# Parameters: gamma = (random-term variances..., sigma2), all on the variance
# scale; V = sigma2 R0 + sum Z_t G_t Z_t', R0 = diag(1 / weights).
#   ai    = 0.5 WV' P WV / sigma2 (packed lower triangle by rows), WV the
#           working variates: y for sigma2, Z_t dG_t G_t^-1 u_t for gamma_t;
#   score = -0.5 tr(P dV/dtheta), the part of each score in the inverse;
#   cinv  = the inverse of the coefficient matrix over equations 2..neq;
#   aiblock = the inverse of the equations augmented by the working variates
#           over the dense equations 2..neqd (cases without a known matrix).
# A case with ratio = 1 forms the equations with sigma2 = 1 (V = sigma2 H)
# and scales the AI matrix by the residual mean square of that fit.
set.seed(20261215)

source("model_cases_common.R")
packed <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, 1:i]))

cases <- list()
# terms: incidence matrices; tyfact: 0 fixed, t for a scaled identity with
# variance gamma[t], 10001 for the known-matrix term (variance gamma[1] K).
add_case <- function(name, y, terms, tyfact, gamma, neqd, weights = NULL,
                     Kinv = NULL, known_type = 9, ratio = 0) {
  n <- length(y)
  w <- if (is.null(weights)) rep(1, n) else weights
  s2 <- gamma[length(gamma)]
  s2form <- if (ratio == 1) 1 else s2
  W <- cbind(y, do.call(cbind, terms))
  neq <- ncol(W)
  nlfact <- vapply(terms, ncol, 1L)
  first <- 1 + c(0, cumsum(nlfact))[seq_along(nlfact)]
  M <- crossprod(W, W * w) / s2form
  V <- s2form * diag(1 / w, n)
  G <- list()
  for (t in seq_along(terms)) {
    idx <- first[t] + seq_len(nlfact[t])
    Z <- terms[[t]]
    if (tyfact[t] > 0 && tyfact[t] <= 10000) {
      g <- gamma[tyfact[t]]
      M[idx, idx] <- M[idx, idx] + diag(1 / g, nlfact[t])
      V <- V + g * tcrossprod(Z)
      G[[t]] <- list(Z = Z, dG = diag(nlfact[t]), Ginv = diag(1 / g, nlfact[t]), pos = tyfact[t])
    }
    if (tyfact[t] > 10000) {
      g <- gamma[1]
      M[idx, idx] <- M[idx, idx] + Kinv / g
      K <- solve(Kinv)
      V <- V + g * Z %*% K %*% t(Z)
      G[[t]] <- list(Z = Z, dG = K, Ginv = Kinv / g, pos = 1)
    }
  }
  C <- M[-1, -1]
  Cinv <- solve(C)
  X <- do.call(cbind, terms[tyfact == 0])
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  np <- length(gamma)
  WV <- matrix(0, n, np)
  score <- numeric(np)
  WV[, np] <- y
  score[np] <- -0.5 * sum(diag(P %*% diag(1 / w, n)))
  for (t in seq_along(G)) {
    if (is.null(G[[t]])) next
    gt <- G[[t]]
    u <- gamma[gt$pos] * gt$dG %*% t(gt$Z) %*% P %*% y  # BLUP G Z' P y
    WV[, gt$pos] <- gt$Z %*% gt$dG %*% gt$Ginv %*% u
    score[gt$pos] <- -0.5 * sum(diag(P %*% gt$Z %*% gt$dG %*% t(gt$Z)))
  }
  # The dense AI block: the inverse of the equations augmented by the
  # working variates, [C, W'R^-1 WV; WV'R^-1 W, WV'R^-1 WV] on the scale the
  # equations were formed in, over the dense equations 2..neqd.
  Waug <- cbind(W[, -1, drop = FALSE], WV)
  Maug <- crossprod(Waug, Waug * w) / s2form
  Maug[seq_len(neq - 1), seq_len(neq - 1)] <- C
  dq <- seq_len(neqd - 1)
  aiblock <- solve(Maug)[dq, dq, drop = FALSE]
  nu <- n - qr(X)$rank
  s2ai <- if (ratio == 1) drop(t(y) %*% P %*% y) / nu else s2
  # P of the fit in which the equations were formed (H when ratio = 1).
  AI <- 0.5 * t(WV) %*% P %*% WV / s2ai
  rows <- lapply(seq_len(n), function(i) {
    nz <- which(W[i, ] != 0 | seq_len(neq) == 1)
    rbind(nz, W[i, nz])
  })
  case <- list(name = name, neqd = neqd, nlfact = nlfact, tyfact = tyfact,
               gamma = gamma, sigma2 = s2form, s2ai = s2ai, ratio = ratio, nu = nu,
               weights = if (is.null(weights)) 0 else weights,
               row_len = vapply(rows, ncol, 1L),
               row_eq = unlist(lapply(rows, function(m) m[1, ])),
               row_val = unlist(lapply(rows, function(m) m[2, ])),
               ai = packed(AI), score = score, cinv = as.vector(t(Cinv)),
               aiblock = as.vector(t(aiblock)),
               nwv_has_direct = as.integer(any(tyfact > 10000)))
  if (!is.null(Kinv)) {
    L <- which(lower.tri(Kinv, diag = TRUE) & Kinv != 0, arr.ind = TRUE)
    L <- L[order(L[, 1], L[, 2]), , drop = FALSE]
    case$known_type <- known_type
    case$known_scale <- 1 / gamma[1]
    case$known_i <- L[, 1]
    case$known_j <- L[, 2]
    case$known_v <- Kinv[L]
  }
  cases[[name]] <<- case
}

# One fixed factor in the dense block and one scaled-identity random term.
n <- 20
f <- sample(1:3, n, TRUE); A <- sample(1:5, n, TRUE)
y <- round(4 + c(0, 1, -1)[f] + rnorm(5)[A] + rnorm(n), 3)
add_case("one_random", y, list(incidence(f, 3), incidence(A, 5)), c(0, 1), c(0.7, 1.3), neqd = 4)

# Crossed random terms, intercept and covariate.
n <- 30
A <- sample(1:6, n, TRUE); B <- sample(1:4, n, TRUE); x <- round(rnorm(n), 3)
y <- round(10 + x + rnorm(6)[A] + rnorm(4)[B] + rnorm(n), 3)
crossed <- list(matrix(1, n, 1), matrix(x, n, 1), incidence(A, 6), incidence(B, 4))
add_case("crossed", y, crossed, c(0, 0, 1, 2), c(0.8, 0.3, 1.7), neqd = 3)
# The same in the ratio form: the AI diagonal of sigma2 is nu / 2.
add_case("crossed_ratio", y, crossed, c(0, 0, 1, 2), c(0.8 / 1.7, 0.3 / 1.7, 1.7), neqd = 3,
         ratio = 1)
# Residual with known record weights (a diagonal residual).
wts <- round(runif(n, 0.5, 2), 3)
add_case("weighted", y, crossed, c(0, 0, 1, 2), c(0.8, 0.3, 1.2), neqd = 3, weights = wts)
# A random term in the dense block.
add_case("dense_random", y, crossed, c(0, 0, 1, 2), c(0.8, 0.3, 1.7), neqd = 11)

# Known-matrix random term (A-inverse), dense and sparse storage.
np <- 15
sire <- c(0, 0, 0, 0, 1, 1, 3, 3, 1, 5, 5, 7, 9, 10, 12)
dam  <- c(0, 0, 0, 0, 2, 2, 4, 4, 4, 6, 8, 8, 11, 11, 13)
Ainv <- ainverse(sire, dam)
n <- 25
animal <- sample(4:np, n, TRUE); herd <- sample(1:3, n, TRUE)
y <- round(20 + c(1, -1, 0.5)[herd] + rnorm(np)[animal] + rnorm(n), 3)
terms <- list(matrix(1, n, 1), incidence(herd, 3)[, 2:3], incidence(animal, np))
for (type in c(7, 9))
  add_case(paste0("known_type", type), y, terms, c(0, 0, 10001), c(0.7, 1.3), neqd = 2,
           Kinv = Ainv, known_type = type)

# Structured terms: diagonal G (one structure), I x diagonal (two
# structures) and a diagonal residual.  The engine forms the equations with
# the term as fixed and adds the diagonal of G^-1 itself (diag_eq, diag_add).
# gamma = (gamma_B, sigma2, structure parameters...).
structured_case <- function(name, y, X, ZA, GA, ZB, gB, s2, D = NULL, neqd, Dt = NULL,
                            dGs = NULL, params = NULL) {
  n <- length(y)
  if (!is.null(Dt)) D <- rep(Dt, n / length(Dt))
  Rm <- s2 * (if (is.null(D)) diag(n) else diag(D))
  V <- Rm + ZA %*% GA %*% t(ZA) + gB * tcrossprod(ZB)
  Vi <- solve(V)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  W <- cbind(y, X, ZA, ZB)
  w <- if (is.null(D)) rep(1, n) else 1 / D
  C <- crossprod(W, W * w)[-1, -1] / s2
  a <- 1 + ncol(X) + seq_len(ncol(ZA))
  b <- 1 + ncol(X) + ncol(ZA) + seq_len(ncol(ZB))
  C[a - 1, a - 1] <- C[a - 1, a - 1] + solve(GA)
  C[b - 1, b - 1] <- C[b - 1, b - 1] + diag(1 / gB, ncol(ZB))
  dG <- function(i) { d <- diag(0, nrow(GA)); d[i, i] <- 1; d }
  # Parameters of GA: its distinct diagonal values in order (diagonal or
  # I x diagonal).
  q <- if (nrow(GA) == 6 && all(diag(GA)[1:3] == diag(GA)[4:6]) && name == "i_x_diag") 3 else nrow(GA)
  sc <- c(-0.5 * sum(diag(P %*% tcrossprod(ZB))),
          -0.5 * sum(diag(P %*% Rm / s2)))
  if (is.null(dGs)) {
    dGs <- lapply(seq_len(q), function(i)
      if (q == nrow(GA)) dG(i) else kronecker(diag(2), { d <- diag(0, 3); d[i, i] <- 1; d }))
    params <- diag(GA)[seq_len(q)]
  }
  for (dGA in dGs) sc <- c(sc, -0.5 * sum(diag(P %*% ZA %*% dGA %*% t(ZA))))
  if (!is.null(Dt)) {
    nt <- length(Dt)
    for (place in seq_len(nt))
      sc <- c(sc, -0.5 * s2 * sum(diag(P)[seq(place, n, by = nt)]))
  } else if (!is.null(D)) {
    for (i in seq_len(n)) sc <- c(sc, -0.5 * s2 * P[i, i])
  }
  rows <- lapply(seq_len(n), function(i) {
    nz <- which(W[i, ] != 0 | seq_len(ncol(W)) == 1)
    rbind(nz, W[i, nz])
  })
  nx <- ncol(X)
  cases[[name]] <<- list(
    name = name, neqd = neqd, nlfact = c(rep(1, nx), ncol(ZA), ncol(ZB)),
    tyfact = c(rep(0, nx), 0, 1), gamma = c(gB, s2), sigma2 = s2, s2ai = s2, ratio = 0,
    nu = n - qr(X)$rank, weights = if (is.null(D)) 0 else w,
    row_len = vapply(rows, ncol, 1L),
    row_eq = unlist(lapply(rows, function(m) m[1, ])),
    row_val = unlist(lapply(rows, function(m) m[2, ])),
    diag_eq = a, diag_add = diag(solve(GA)),
    gadiag = params, rdiag = if (is.null(D) || !is.null(Dt)) 0 else D,
    rtrait = if (is.null(Dt)) 0 else Dt,
    ai = 0.5 * drop(t(y) %*% P %*% y) / s2,
    score = sc, cinv = as.vector(t(solve(C))), nwv_has_direct = 1)
}
n <- 30
A <- sample(1:6, n, TRUE); B <- sample(1:4, n, TRUE); x <- round(rnorm(n), 3)
y <- round(10 + x + rnorm(6)[A] + rnorm(4)[B] + rnorm(n), 3)
X <- cbind(1, x)
GA <- diag(c(0.5, 0.9, 1.4, 0.7, 1.1, 0.6))
structured_case("diag_random", y, X, incidence(A, 6), GA, incidence(B, 4), 0.3, 1.7, neqd = 3)
structured_case("diag_random_dense", y, X, incidence(A, 6), GA, incidence(B, 4), 0.3, 1.7,
                neqd = 9)
GI <- kronecker(diag(2), diag(c(0.5, 0.9, 1.4)))
structured_case("i_x_diag", y, X, incidence(A, 6), GI, incidence(B, 4), 0.3, 1.7, neqd = 3)
D <- round(runif(n, 0.5, 2), 3)
structured_case("diag_residual", y, X, incidence(A, 6), GA, incidence(B, 4), 0.3, 1.7, D = D,
                neqd = 3)
# Residual I x T, T diagonal over two places of each unit of records.
structured_case("i_x_diag_residual", y, X, incidence(A, 6), GA, incidence(B, 4), 0.3, 1.7,
                Dt = c(0.8, 1.6), neqd = 3)
# General direct products: diagonal x diagonal, and a scaled identity x
# diagonal, every structure with parameters.
unit <- function(k, i) { d <- diag(0, k); d[i, i] <- 1; d }
a2 <- c(0.6, 1.3); b3 <- c(0.5, 0.9, 1.4)
structured_case("diag_x_diag", y, X, incidence(A, 6), kronecker(diag(a2), diag(b3)),
                incidence(B, 4), 0.3, 1.7, neqd = 3, params = c(a2, b3),
                dGs = c(lapply(1:2, function(i) kronecker(unit(2, i), diag(b3))),
                        lapply(1:3, function(j) kronecker(diag(a2), unit(3, j)))))
gI <- 0.8
structured_case("scale_x_diag", y, X, incidence(A, 6), gI * kronecker(diag(2), diag(b3)),
                incidence(B, 4), 0.3, 1.7, neqd = 3, params = c(gI, b3),
                dGs = c(list(kronecker(diag(2), diag(b3))),
                        lapply(1:3, function(j) gI * kronecker(diag(2), unit(3, j)))))
# Bivariate records with missing-trait patterns: units of two traits,
# patterns 1 (both observed), 2 (trait 1 only), 3 (trait 2 only); trait
# means in the dense block and a random group x trait term.  The residual
# inverse of a unit is the pattern's inverse (zero rows for missing traits).
nu <- 14
Sigma <- matrix(c(1.5, 0.6, 0.6, 2.2), 2)
pinv <- list(solve(Sigma), diag(c(1 / Sigma[1, 1], 0)), diag(c(0, 1 / Sigma[2, 2])))
pat <- rep(1L, nu); pat[c(3, 7, 10)] <- 2L; pat[c(5, 12)] <- 3L
grp <- sample(1:4, nu, TRUE)
trait <- rep(1:2, nu); unit <- rep(1:nu, each = 2)
y <- round(c(3, 6)[trait] + rnorm(8)[(grp[unit] - 1) * 2 + trait] + rnorm(2 * nu), 3)
miss <- which((pat[unit] == 2 & trait == 2) | (pat[unit] == 3 & trait == 1))
y[miss] <- 0
s2 <- 1.3; g <- 0.6
Xf <- incidence(trait, 2); Zg <- incidence((grp[unit] - 1) * 2 + trait, 8)
W <- cbind(y, Xf, Zg)
obs <- setdiff(seq_along(y), miss)
rows <- lapply(seq_along(y), function(i) {
  nz <- which(W[i, ] != 0 | seq_len(ncol(W)) == 1)
  m <- rbind(nz, W[i, nz])
  if (i %in% miss) m[2, 1] <- -1e37
  m
})
# The residual is s2 (I x Sigma) over the observed records, Sigma
# unstructured (tclass 9: parameters its packed lower triangle) or diagonal
# (tclass 8: its variances).  score = -0.5 tr(P dV) for (g, s2, the trait
# parameters); tptrace = sum over units of tr(Sigma_P^-1 dSigma_P), the
# trace terms the structure evaluation gives an unstructured Sigma.
mv_case <- function(name, Sigma, tclass) {
  pinv <- list(solve(Sigma), diag(c(1 / Sigma[1, 1], 0)), diag(c(0, 1 / Sigma[2, 2])))
  Rinv <- matrix(0, 2 * nu, 2 * nu)
  for (u in seq_len(nu)) Rinv[2 * u - 1:0, 2 * u - 1:0] <- pinv[[pat[u]]]
  M <- crossprod(W, Rinv %*% W) / s2
  M[4:11, 4:11] <- M[4:11, 4:11] + diag(1 / g, 8)
  blocks <- function(S) kronecker(diag(nu), S)[obs, obs]
  V <- s2 * blocks(Sigma) + (g * tcrossprod(Zg))[obs, obs]
  Vi <- solve(V)
  X <- Xf[obs, ]
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  dS <- if (tclass == 9) {
    list(matrix(c(1, 0, 0, 0), 2), matrix(c(0, 1, 1, 0), 2), matrix(c(0, 0, 0, 1), 2))
  } else list(diag(c(1, 0)), diag(c(0, 1)))
  tparams <- if (tclass == 9) Sigma[upper.tri(Sigma, diag = TRUE)][c(1, 2, 3)] else diag(Sigma)
  score <- c(-0.5 * sum(diag(P %*% tcrossprod(Zg[obs, ]))),
             -0.5 * sum(diag(P %*% blocks(Sigma))),
             vapply(dS, function(d) -0.5 * s2 * sum(diag(P %*% blocks(d))), 0))
  tptrace <- vapply(dS, function(d) sum(vapply(seq_len(nu), function(u)
    sum(diag(pinv[[pat[u]]] %*% d)), 0)), 0)
  cases[[name]] <<- list(
    name = name, neqd = 3, nlfact = c(2, 8), tyfact = c(0, 1), gamma = c(g, s2),
    sigma2 = s2, s2ai = s2, ratio = 0, nu = length(obs) - 2, weights = 0,
    row_len = vapply(rows, ncol, 1L),
    row_eq = unlist(lapply(rows, function(m) m[1, ])),
    row_val = unlist(lapply(rows, function(m) m[2, ])),
    ai = 0.5 * drop(t(y[obs]) %*% P %*% y[obs]) / s2,
    cinv = as.vector(t(solve(M[-1, -1]))), nwv_has_direct = 1,
    ntrt = 2, patno = pat, pinv1 = as.vector(t(pinv[[1]])), pinv2 = as.vector(t(pinv[[2]])),
    pinv3 = as.vector(t(pinv[[3]])), tclass = tclass, tparams = tparams, tptrace = tptrace,
    mvscore = score)
}
mv_case("bivariate", Sigma, 9)
mv_case("bivariate_diag", diag(c(1.5, 2.2)), 8)

# A larger crossed design (every level of A meets most levels of B): the
# rows eliminated last are complete, so the selected inverse forms them on
# its dense copy and the rows above read it.
n <- 160
A <- sample(1:14, n, TRUE); B <- sample(1:11, n, TRUE); x <- round(rnorm(n), 3)
y <- round(5 + 0.5 * x + rnorm(14)[A] + rnorm(11)[B] + rnorm(n), 3)
add_case("crossed_dense", y, list(matrix(1, n, 1), matrix(x, n, 1), incidence(A, 14),
                                  incidence(B, 11)), c(0, 0, 1, 2), c(0.9, 0.4, 1.3), neqd = 3)

write_cases(cases, "ai_scores_cases.txt")

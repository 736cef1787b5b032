# Pedigree fixtures and the oracle of the pedigree tests: the numerator
# relationship matrix built row by row by the tabular method, independently of
# the library's Henderson / ancestor-list algorithm.

# Argument list of C_ainverse for a pedigree given as parent vectors p1, p2
# (0 unknown); any element can be overridden through `...`.
ped_param <- function(p1, p2, ...) {
  nan <- length(p1)
  prm <- list(nan = nan, groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L,
              method = 1L, selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L,
              pmat = as.integer(rbind(p1, p2)), fgsx = numeric(nan))
  over <- list(...)
  prm[names(over)] <- over
  prm
}

ainverse <- function(p1, p2, ...) .Call(aireml:::C_ainverse, ped_param(p1, p2, ...))

# Dense symmetric matrix from the lower-triangle triplets of ainverse.
dense_from_triplets <- function(tr, n) {
  stopifnot(!anyDuplicated(tr[, 1:2, drop = FALSE]), all(tr[, 2] <= tr[, 1]))
  m <- matrix(0, n, n)
  m[tr[, 1:2, drop = FALSE]] <- tr[, 3]
  m[upper.tri(m)] <- t(m)[upper.tri(m)]
  m
}

# Relationship matrix by the tabular method.  Rows 1..ngrp are genetic groups:
# they act as unknown parents for A and their contributions are returned in Q.
#   model "auto": coefficients (1/2, 1/2); A_ii = 1 + A(p1, p2) / 2; with
#     selfing rate s > 0 an individual with only parent 1 known has
#     coefficient (1 + s) / 2 and A_ii = 1 + s A(p1, p1) / 2.
#   model "mgs": parent 2 is the maternal grandsire: coefficients (1/2, 1/4),
#     A_ii = 1 + A(p1, p2) / 4 (and the selfing rule above).
#   model "xlink": sex 1 male, 2 female; a male takes 1/2 of its dam and
#     nothing of its sire, a female all of its sire and 1/2 of its dam;
#     A_ii = 1/2 for a male, 1 + A(sire, dam) for a female.
#   model "ibl": inbred lines, coefficients (1/2, 1/2) and A_ii = 2.
# fadjust(i, Fnat, nknown) may replace the inbreeding 'A_ii - 1' of individual
# i (base inbreeding).
tabular_A <- function(p1, p2, model = "auto", sex = NULL, selfing = 0, ngrp = 0,
                      fadjust = NULL) {
  n <- length(p1)
  A <- matrix(0, n, n)
  Q <- matrix(0, n, max(ngrp, 0))
  known <- function(p) p > ngrp
  for (i in seq_len(n)) {
    if (i <= ngrp) next
    a <- p1[i]; b <- p2[i]
    ka <- known(a); kb <- known(b)
    ca <- 0.5; cb <- if (model == "mgs") 0.25 else 0.5
    if (model == "xlink") {
      ca <- if (sex[i] == 1) 0 else 1
      cb <- 0.5
    }
    selfed <- model %in% c("auto", "mgs") && selfing > 0 && a > 0 && b == 0
    if (selfed) ca <- (1 + selfing) / 2
    row <- numeric(n)
    if (ka) row <- row + ca * A[a, ]
    if (kb) row <- row + cb * A[b, ]
    if (ngrp > 0) {
      q <- numeric(ngrp)
      if (a > 0) q <- q + ca * (if (ka) Q[a, ] else diag(ngrp)[a, ])
      if (b > 0) q <- q + cb * (if (kb) Q[b, ] else diag(ngrp)[b, ])
      Q[i, ] <- q
    }
    A[i, ] <- row
    A[, i] <- row
    aab <- if (ka && kb) A[a, b] else 0
    Fi <- switch(model,
      auto = if (selfed) selfing * A[a, a] / 2 else aab / 2,
      mgs = if (selfed) selfing * A[a, a] / 2 else aab / 4,
      xlink = if (sex[i] == 1) -0.5 else aab,
      ibl = 1)
    if (!is.null(fadjust)) Fi <- fadjust(i, Fi, ka + kb)
    A[i, i] <- 1 + Fi
  }
  keep <- seq_len(n) > ngrp
  list(A = A[keep, keep, drop = FALSE], Q = Q[keep, , drop = FALSE])
}

# A random pedigree of n rows in order (parents first): nbase founders, then
# parents drawn from the last `pool` rows, so that inbreeding builds up.
# p_unknown: chance that a parent is unknown; p_fullsib: chance that a row
# repeats the parents of the row before; p_self: chance of p1 == p2;
# sex: optional sex codes (parent 1 then drawn among males, parent 2 among
# females); ngrp: rows 1..ngrp are groups, used in place of unknown parents.
random_pedigree <- function(n, nbase = 6, pool = 12, p_unknown = 0.1, p_fullsib = 0.2,
                            p_self = 0, sex = NULL, ngrp = 0, distinct = FALSE) {
  p1 <- p2 <- integer(n)
  pick <- function(cand) if (length(cand) == 0) 0L else cand[sample.int(length(cand), 1)]
  first <- ngrp + nbase + 1
  if (ngrp > 0) {  # founders descend from groups
    for (i in (ngrp + 1):(ngrp + nbase)) {
      p1[i] <- sample.int(ngrp, 1)
      p2[i] <- sample.int(ngrp, 1)
    }
  }
  for (i in seq_len(n)) {
    if (i < first) next
    if (i > first && runif(1) < p_fullsib) {
      p1[i] <- p1[i - 1]; p2[i] <- p2[i - 1]
      next
    }
    cand <- max(ngrp + 1, i - pool):(i - 1)
    c1 <- if (is.null(sex)) cand else cand[sex[cand] == 1]
    c2 <- if (is.null(sex)) cand else cand[sex[cand] == 2]
    p1[i] <- pick(c1)
    p2[i] <- if (runif(1) < p_self) p1[i] else pick(c2)
    if (distinct && p2[i] == p1[i]) p2[i] <- 0L
    unknown <- function() if (ngrp > 0) sample.int(ngrp, 1) else 0L
    if (runif(1) < p_unknown) p1[i] <- unknown()
    if (runif(1) < p_unknown) p2[i] <- unknown()
  }
  list(p1 = p1, p2 = p2)
}

# A deep pedigree of discrete generations of N rows (the first founders):
# every generation has `nsire` sires drawn from the previous one and dams
# from any of its rows; with chance p_fullsib a row repeats the parents of the
# row before, p_self makes the dam the sire, p_unknown drops each parent.
# Rows are sorted by parents within a generation, as in breeding files.
generational_pedigree <- function(G, N, nsire = 2, p_fullsib = 0.2, p_unknown = 0.05,
                                  p_self = 0) {
  p1 <- p2 <- integer(G * N)
  for (g in seq_len(G)[-1]) {
    prev <- (g - 2) * N + seq_len(N)
    s <- sample(sample(prev, nsire), N, replace = TRUE)
    d <- sample(prev, N, replace = TRUE)
    sib <- which(runif(N) < p_fullsib)
    sib <- sib[sib > 1]
    s[sib] <- s[sib - 1]; d[sib] <- d[sib - 1]
    self <- runif(N) < p_self
    d[self] <- s[self]
    o <- order(s, d)
    idx <- (g - 1) * N + seq_len(N)
    p1[idx] <- s[o]; p2[idx] <- d[o]
  }
  p1[runif(length(p1)) < p_unknown] <- 0L
  p2[runif(length(p2)) < p_unknown] <- 0L
  list(p1 = p1, p2 = p2)
}

# Largest absolute difference at most `tol` (same shape required).
expect_close <- function(actual, expected, tol, label = deparse(substitute(actual))) {
  same_shape <- length(actual) == length(expected) &&
    identical(dim(actual), dim(expected))
  err <- if (same_shape && length(actual)) max(abs(unclass(actual) - expected)) else 0
  testthat::expect(same_shape && is.finite(err) && err <= tol,
                   sprintf("%s: shape differs or largest difference %.3g exceeds %.3g",
                           label, err, tol))
  invisible(actual)
}

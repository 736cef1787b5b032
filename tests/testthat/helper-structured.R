# Fixtures and oracles of structured random terms: animal models on a
# simulated pedigree and the dense REML they are checked against.

# An animal model y ~ 1 + animal: `na` animals of which the first `nbase`
# have no records, `nrec` records.  Returns the data, the relationship matrix
# A and its sparse inverse from ainverse.
animal_case <- function(na = 200L, nbase = 20L, nrec = 260L, seed = 11L) {
  set.seed(seed)
  pd <- random_pedigree(na, nbase = nbase, pool = 40)
  A <- tabular_A(pd$p1, pd$p2)$A
  ainv <- ainverse(pd$p1, pd$p2)
  an <- c((nbase + 1L):na, sample((nbase + 1L):na, nrec - (na - nbase), replace = TRUE))
  u <- drop(t(chol(A)) %*% rnorm(na)) * sqrt(2)
  y <- 10 + u[an] + rnorm(nrec)
  list(na = na, nrec = nrec, an = an, y = y, A = A, ainv = ainv,
       levels = paste0("animal", seq_len(na)))
}

# Dense REML of y = X b + Z u + e, V = s_a Z A Z' + s_e I, maximised over
# the log variances with optim.  Returns the variances, the log-likelihood
# (without the constant) and the function itself.
dense_reml_animal <- function(cs) {
  Z <- outer(cs$an, seq_len(cs$na), "==") * 1
  X <- matrix(1, cs$nrec, 1)
  ZAZ <- Z %*% cs$A %*% t(Z)
  reml <- function(th) {
    V <- exp(th[1]) * ZAZ + exp(th[2]) * diag(cs$nrec)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(cs$y) %*% P %*% cs$y)
  }
  o <- optim(c(0, 0), function(t) -reml(t), control = list(reltol = 1e-14))
  o <- optim(o$par, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-14))
  vc <- exp(o$par)
  # Mixed-model solutions at the optimum.
  Ai <- solve(cs$A)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)),
             cbind(crossprod(Z, X), crossprod(Z) + Ai * vc[2] / vc[1]))
  sol <- solve(C, c(crossprod(X, cs$y), crossprod(Z, cs$y)))
  list(vc = vc, loglik = -o$value, reml = reml, b = sol[1], u = sol[-1])
}

# The fixture of the animal model with the known matrix `known` (a
# fixture_known) for the animal term.
animal_fixture <- function(cs, known, options = list()) {
  fixture_aidata(n = cs$nrec, fixed = character(0), covariates = character(0),
                 random = "animal", levels = c(animal = cs$na), known = list(animal = known),
                 data = list(y = cs$y, animal = factor(cs$levels[cs$an], levels = cs$levels)),
                 options = c(list(denDF = -1L), options))
}

# The sparse inverse of an animal case as the triplets a user passes.
animal_ainv <- function(cs, logdet = attr(cs$ainv, "logdet")) {
  tr <- cs$ainv
  attr(tr, "rowNames") <- cs$levels
  fixture_known(tr, 1L, logdet = logdet)
}

# A simulated field trial of rows x columns with a separable AR(1) x AR(1)
# residual, a variety factor and random blocks, and its dense REML.
field_case <- function(nr = 10L, nc = 6L, nvar = 12L, nblock = 5L, rr = 0.5, rc = 0.3, seed = 3L) {
  set.seed(seed)
  d <- expand.grid(col = seq_len(nc), row = seq_len(nr))  # col fastest
  d <- d[, c("row", "col")]
  d$variety <- factor(sample(rep(seq_len(nvar), length.out = nr * nc)))
  d$block <- factor((d$row - 1L) %/% (nr / nblock) + 1L)
  Rr <- rr^abs(outer(seq_len(nr), seq_len(nr), "-"))
  Rc <- rc^abs(outer(seq_len(nc), seq_len(nc), "-"))
  e <- drop(t(chol(kronecker(Rr, Rc))) %*% rnorm(nr * nc)) * sqrt(2)
  b <- rnorm(nblock) * 0.8
  d$y <- round(20 + as.integer(d$variety) * 0.3 + b[d$block] + e, 4)
  list(d = d, nr = nr, nc = nc)
}
dense_reml_field <- function(cs) {
  d <- cs$d
  X <- model.matrix(~ variety, d)
  Z <- model.matrix(~ 0 + block, d)
  lr <- abs(outer(seq_len(cs$nr), seq_len(cs$nr), "-"))
  lc <- abs(outer(seq_len(cs$nc), seq_len(cs$nc), "-"))
  reml <- function(th) {
    V <- exp(th[1]) * tcrossprod(Z) + exp(th[2]) * kronecker(tanh(th[3])^lr, tanh(th[4])^lc)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(d$y) %*% P %*% d$y)
  }
  o <- optim(c(0, 0, 0.3, 0.3), function(t) -reml(t), control = list(reltol = 1e-14, maxit = 5000))
  o <- optim(o$par, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  list(par = c(block = exp(o$par[1]), residual = exp(o$par[2]), rrow = tanh(o$par[3]), rcol = tanh(o$par[4])),
       loglik = -o$value)
}
field_fixture <- function(cs, options = list()) {
  a <- fixture_lmm(cs$d, "y", fixed = "variety", random = "block", options = c(list(denDF = -1L), options))
  ar1 <- function(n, nm) {
    s <- fixture_struc(n, 1L, 1L); s["code"] <- 1L
    list(struc = s, initial = setNames(0.2, nm), con = "U", tgamma = 3L, model = "ar1")
  }
  a$Rparam <- list(R = list(variance = list(model = "str", initial = c(R = 1), con = "P", tgamma = 1L,
                                            size = nrow(cs$d)),
                            row = ar1(cs$nr, "row!cor"), col = ar1(cs$nc, "col!cor")))
  a
}

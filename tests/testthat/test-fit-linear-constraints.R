# Linear constraints sigma_m = M sigma_n among variance parameters (the model
# frame attribute vcm), alone and with equality links, against dense REML
# maximised in R under the same constraint.

# Random B, C (and D, E) with effects added to the response so that every
# variance is clearly positive.
constraint_case <- function(random = c("B", "C"), vcm = NULL, vcc = NULL, start = 0.5) {
  lv <- c(A = 3L, B = 6L, C = 4L, D = 5L, E = 7L)
  a <- fixture_aidata(n = 60L, random = random, levels = lv[c("A", random)], vcm = vcm,
                      vcc = vcc, seed = 5, options = list(denDF = -1L))
  df <- a$model_frame
  set.seed(9)
  sd <- c(B = 2, C = 3, D = 1.5, E = 2.5)
  for (r in random) df$y <- df$y + sd[[r]] * rnorm(lv[[r]])[as.integer(df[[r]])]
  a$model_frame <- df
  for (r in random) a$Gparam[[r]]$variance$initial <- setNames(start, r)
  a
}

# REML with sigma2 profiled out for V = sigma2 (I + sum_r g_r Z_r Z_r'), the
# ratios g given by a function of the free parameters th.
dense_constrained <- function(a, random, ratios, npar) {
  df <- a$model_frame
  X <- model.matrix(~ A + x, df)
  Z <- lapply(random, function(r) model.matrix(as.formula(paste("~", r, "- 1")), df))
  y <- df$y
  nu <- nrow(X) - ncol(X)
  prof <- function(th) {
    g <- ratios(th)
    H <- diag(nrow(X))
    for (k in seq_along(Z)) H <- H + g[k] * tcrossprod(Z[[k]])
    Hi <- solve(H)
    XHX <- t(X) %*% Hi %*% X
    P <- Hi - Hi %*% X %*% solve(XHX, t(X) %*% Hi)
    s2 <- drop(t(y) %*% P %*% y) / nu
    -0.5 * (determinant(H)$modulus + determinant(XHX)$modulus + nu * log(s2) + nu)
  }
  if (npar == 1) {
    o <- optimize(function(t) prof(exp(t)), c(-10, 5), maximum = TRUE, tol = 1e-12)
    return(list(par = exp(o$maximum), loglik = as.numeric(o$objective)))
  }
  o <- optim(rep(0, npar), function(t) -prof(exp(t)), method = "BFGS",
             control = list(reltol = 1e-14))
  list(par = exp(o$par), loglik = -o$value)
}

test_that("vcm = I gives the unconstrained fit", {
  I2 <- diag(2)
  dimnames(I2) <- list(c("B", "C"), c("sB", "sC"))
  f0 <- run_aidata(constraint_case())
  f1 <- run_aidata(constraint_case(vcm = I2))
  expect_equal(f1$gammas, f0$gammas, tolerance = 1e-7)
  expect_equal(f1$loglik, f0$loglik, tolerance = 1e-10)
  expect_identical(f1$converge, 1L)
  expect_identical(unname(f1$gammas.con[c("B", "C")]), c(1L, 1L))
})

test_that("M = (1, 1)' gives one shared variance at the constrained REML optimum", {
  M <- matrix(1, 2, 1, dimnames = list(c("B", "C"), "s"))
  a <- constraint_case(vcm = M)
  f <- run_aidata(a)
  ref <- dense_constrained(a, c("B", "C"), function(t) c(t, t), 1)
  expect_equal(f$gammas[["B"]], ref$par, tolerance = 1e-5)
  # The dropped row follows as M sigma_n and carries the constraint code.
  expect_equal(f$gammas[["C"]], f$gammas[["B"]], tolerance = 1e-12)
  expect_identical(unname(f$gammas.con[c("B", "C")]), c(1L, 5L))
  expect_lt(abs(f$loglik - ref$loglik), 1e-6)
  expect_identical(f$converge, 1L)
})

test_that("an equality link with scale 2 and a linear constraint fit together", {
  rnd <- c("B", "C", "D", "E")
  # C = 2 B by the link; D = s, E = 3 s by the constraint matrix.
  vcc <- matrix(c(1, 1, 1, 2), 2, 2, dimnames = list(c("B", "C"), c("eq", "scale")))
  M <- matrix(c(1, 3), 2, 1, dimnames = list(c("D", "E"), "s"))
  a <- constraint_case(rnd, vcm = M, vcc = vcc)
  f <- run_aidata(a)
  ref <- dense_constrained(a, rnd, function(t) c(t[1], 2 * t[1], t[2], 3 * t[2]), 2)
  expect_equal(unname(f$gammas[c("B", "D")]), ref$par, tolerance = 1e-4)
  expect_equal(f$gammas[["C"]], 2 * f$gammas[["B"]], tolerance = 1e-12)
  expect_equal(f$gammas[["E"]], 3 * f$gammas[["D"]], tolerance = 1e-12)
  # The log-likelihood reported is that of the last iteration's start.
  expect_lt(abs(f$loglik - ref$loglik), 1e-5)
  expect_identical(f$converge, 1L)
})

test_that("more modelled rows than free columns: the extra rows follow M sigma_n", {
  rnd <- c("B", "C", "D")
  # B = s1, C = s2, D = s1 + s2.
  M <- matrix(c(1, 0, 1, 0, 1, 1), 3, 2, dimnames = list(rnd, c("s1", "s2")))
  a <- constraint_case(rnd, vcm = M)
  f <- run_aidata(a)
  ref <- dense_constrained(a, rnd, function(t) c(t[1], t[2], t[1] + t[2]), 2)
  expect_equal(unname(f$gammas[c("B", "C")]), ref$par, tolerance = 1e-4)
  expect_equal(f$gammas[["D"]], f$gammas[["B"]] + f$gammas[["C"]], tolerance = 1e-12)
  expect_identical(unname(f$gammas.con[rnd]), c(1L, 1L, 5L))
  expect_lt(abs(f$loglik - ref$loglik), 1e-5)
})

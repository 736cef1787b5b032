# Random terms whose variance is a time-series, correlation, L D L' or
# antedependence structure crossed with an identity: an AR(1) over times
# within subjects against a dense REML in R, and the three reparameterisations
# of an unstructured 3 x 3 against lme4::lmer(REML = TRUE).

skip_if_not_installed("lme4")
skip_if_not_installed("nlme")

# u[t, s] with an AR(1) correlation over `nt` times within each of `ns`
# subjects, `nrep` records per cell; the term's levels are time slowest.
ar1_case <- function(nt = 4L, ns = 30L, nrep = 2L, rho = 0.6, seed = 5L) {
  set.seed(seed)
  d <- expand.grid(rep = seq_len(nrep), s = seq_len(ns), t = seq_len(nt))
  R <- rho^abs(outer(seq_len(nt), seq_len(nt), "-"))
  u <- t(chol(R)) %*% matrix(rnorm(nt * ns), nt) * sqrt(2)
  d$TS <- factor(paste(d$t, d$s, sep = ":"),
                 levels = as.vector(t(outer(seq_len(nt), seq_len(ns), paste, sep = ":"))))
  d$y <- 10 + u[cbind(d$t, d$s)] + rnorm(nrow(d))
  list(d = d, nt = nt, ns = ns)
}

# The fixture: AR(1) correlation (form `code`) over times crossed with a
# scaled identity over subjects.
ar1_fixture <- function(cs, code = 1L, options = list(extra = 4L)) {
  a <- fixture_lmm(cs$d, "y", random = "TS", options = c(list(denDF = -1L), options))
  ar <- list(struc = fixture_struc(cs$nt, 1L, 1L), initial = c("TS!cor" = 0.3), con = "U",
             tgamma = 3L, model = "ar1")
  ar$struc["code"] <- code
  a$Gparam$TS <- list(
    variance = list(model = "str", initial = c(v = NA_real_), con = "P", tgamma = 1L,
                    size = cs$nt * cs$ns),
    g1 = ar,
    g2 = list(struc = fixture_struc(cs$ns, 1L, 0L), initial = c("TS!var" = 0.5), con = "P",
              tgamma = 2L, model = "id"))
  a
}

# Dense REML over (log variance of u, atanh rho, log residual variance).
ar1_dense_reml <- function(cs) {
  d <- cs$d
  Z <- outer(as.integer(d$TS), seq_len(cs$nt * cs$ns), "==") * 1
  X <- matrix(1, nrow(d), 1)
  lag <- abs(outer(seq_len(cs$nt), seq_len(cs$nt), "-"))
  reml <- function(th) {
    V <- exp(th[1]) * Z %*% kronecker(tanh(th[2])^lag, diag(cs$ns)) %*% t(Z) +
      exp(th[3]) * diag(nrow(d))
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(d$y) %*% P %*% d$y)
  }
  o <- optim(c(0, 0.5, 0), function(t) -reml(t), control = list(reltol = 1e-14))
  o <- optim(o$par, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-15))
  list(par = c(var = exp(o$par[1]), cor = tanh(o$par[2]), residual = exp(o$par[3])),
       loglik = -o$value)
}

test_that("an AR(1) over times crossed with subjects agrees with a dense REML", {
  cs <- ar1_case()
  f <- run_aidata(ar1_fixture(cs))
  ref <- ar1_dense_reml(cs)
  expect_identical(f$converge, 1L)
  got <- c(var = f$gammas[["TS!var"]] * f$sigma2, cor = f$gammas[["TS!cor"]],
           residual = f$sigma2)
  expect_equal(got, ref$par, tolerance = 1e-4)
  expect_lt(max(abs(got / ref$par - 1)), 1e-4)
  expect_lt(abs(f$loglik - ref$loglik), 1e-5)
  expect_identical(unname(f$gammas.type[c("TS!cor", "TS!var")]), c(3L, 2L))
})

test_that("correlation, L D L' and antedependence forms of an unstructured 3 x 3 agree with lme4", {
  m <- suppressMessages(lme4::lmer(score ~ Machine + (0 + Machine | Worker),
                                   machines_us()$data))
  S <- matrix(as.numeric(lme4::VarCorr(m)$Worker), 3L)
  s2 <- sigma(m)^2
  lower <- function(g) {
    M <- diag(3)
    M[lower.tri(M)] <- g[c(2, 4, 5)]
    M
  }
  forms <- list(
    # Correlations by pairs, then the variances (heterogeneous form).
    correlation = list(cls = 5L, tg = c(3L, 3L, 3L, 2L, 2L, 2L),
                       init = c(0.1, 0.1, 0.1, 1, 1, 1),
                       G = function(g) {
                         R <- diag(3)
                         R[lower.tri(R)] <- g[1:3]
                         R[upper.tri(R)] <- t(R)[upper.tri(R)]
                         diag(sqrt(g[4:6])) %*% R %*% diag(sqrt(g[4:6]))
                       }),
    # Starting values given as G (slot 8 = 0) are turned into factors.
    ldl = list(cls = 11L, tg = rep(7L, 6), init = c(1, 0.1, 1, 0.1, 0.1, 1),
               G = function(g) lower(g) %*% diag(g[c(1, 3, 6)]) %*% t(lower(g))),
    antedependence = list(cls = 12L, tg = rep(7L, 6), init = c(1, 0.1, 1, 0.1, 0.1, 1),
                          G = function(g) solve(t(lower(g)) %*% diag(g[c(1, 3, 6)]) %*% lower(g))))
  for (nm in names(forms)) {
    fm <- forms[[nm]]
    st <- fixture_struc(3L, 6L, fm$cls)
    st["code"] <- 3L  # no element of the factors held at zero
    first <- list(struc = st, initial = setNames(fm$init, paste0("p", 1:6)),
                  con = rep("U", 6), tgamma = fm$tg, model = nm)
    f <- run_aidata(machines_us(options = list(extra = 4L), first = first)$args)
    g <- unname(f$gammas[paste0("p", 1:6)])
    expect_identical(f$converge, 1L, info = nm)
    expect_equal(fm$G(g) * f$sigma2, S, tolerance = 1e-4, info = nm)
    expect_equal(f$sigma2, s2, tolerance = 1e-4, info = nm)
    expect_lt(abs(f$loglik - lme4_loglik(m, f)), 1e-5)
  }
})

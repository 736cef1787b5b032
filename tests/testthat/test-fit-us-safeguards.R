# Unstructured matrices that leave the positive-definite region, and the EM
# and PX-EM updates of the parameter update, on sleepstudy's (Days | Subject).

skip_if_not_installed("lme4")

# The 2 x 2 of (Days | Subject) with positive variances and a free covariance.
us_start <- function(values) {
  first <- us_component(2L)
  first$initial[] <- values
  first$con <- c("P", "U", "P")
  first
}

lme4_sleepstudy <- function() {
  data("sleepstudy", package = "lme4", envir = environment())
  m <- suppressMessages(lme4::lmer(Reaction ~ Days + (Days | Subject), sleepstudy))
  vc <- as.data.frame(lme4::VarCorr(m))
  list(m = m, want = vc$vcov[c(1, 3, 2, 4)])
}

# The mixed-model equations of sleepstudy's (Days | Subject) at the 2 x 2
# `start` (variance ratios), solved densely: the number of subjects L, the
# solutions u of the subjects divided by sigma, their block Cu of the inverse
# (coefficient slowest, as the term is laid out) and the subjects' equations.
sleepstudy_dense <- function(start) {
  data("sleepstudy", package = "lme4", envir = environment())
  d <- sleepstudy
  L <- nlevels(d$Subject)
  X <- cbind(1, d$Days)
  S <- model.matrix(~ 0 + Subject, d)
  Z <- cbind(S, S * d$Days)
  Gam <- matrix(start[c(1, 2, 2, 3)], 2)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)),
             cbind(crossprod(Z, X), crossprod(Z) + kronecker(solve(Gam), diag(L))))
  rhs <- c(crossprod(X, d$Reaction), crossprod(Z, d$Reaction))
  Ci <- solve(C)
  sol <- drop(Ci %*% rhs)
  s2 <- (sum(d$Reaction^2) - sum(sol * rhs)) / (nrow(d) - 2)
  list(L = L, G0 = Gam, u = sol[-(1:2)] / sqrt(s2), Cu = Ci[-(1:2), -(1:2)],
       lev = lapply(seq_len(L), function(l) c(l, L + l)))
}

test_that("a start that is not positive definite is moved inside and reaches lme4's estimates", {
  ref <- lme4_sleepstudy()
  # Covariance 2 with variances 1: the matrix has a negative root.
  cases <- list(list(start = c(1, 2, 1), pxem = 0L),
                list(start = c(1, 2, 1), pxem = 21L),
                # PX-EM forced in the first two iterations: its jump from the
                # repaired start lowers the log-likelihood, and the pass that
                # is repeated from values moved back must not force it again.
                list(start = c(1, 2, 1), pxem = 22L),
                list(start = c(1, 0.1, 1), pxem = 0L),
                list(start = c(1, 0.1, 1), pxem = 21L),
                list(start = c(1, 0.1, 1), pxem = 22L))
  for (cs in cases) {
    info <- paste("start", paste(cs$start, collapse = ","), "pxem", cs$pxem)
    a <- sleepstudy_regression(us_start(cs$start), list(extra = 4L, pxem = cs$pxem))
    f <- suppressWarnings(run_aidata(a))
    expect_equal(unname(structured_components(f)), ref$want, tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - lme4_loglik(ref$m, f)), 1e-5)
    expect_identical(f$converge, 1L, info = info)
  }
  # The start is moved inside before the fit (its covariance shrunk), with
  # a warning that names the structure.
  a <- sleepstudy_regression(us_start(c(1, 2, 1)), list(extra = 4L))
  w <- character(0)
  withCallingHandlers(run_aidata(a), warning = function(cond) {
    w <<- c(w, conditionMessage(cond))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("The starting values of the unstructured structure .* are not a positive definite matrix .*: its covariances start from [0-9.]+ times their values instead", w)))
  # A variance that is not positive cannot be moved inside so: refused.
  a <- sleepstudy_regression(us_start(c(1, 0.1, 0)), list(extra = 4L))
  expect_error(run_aidata(a), "The initial value of variance parameter .* is 0 \\(structure .* \\(unstructured\\), a variance on its diagonal\\)")
})

test_that("one single EM step equals (sum of u u' / sigma2 + C_uu) / L formed densely", {
  start <- c(1.2, 0.02, 0.07)
  dn <- sleepstudy_dense(start)
  G <- Reduce(`+`, lapply(dn$lev, function(i) tcrossprod(dn$u[i]) + dn$Cu[i, i])) / dn$L
  # pxem 15: EM forced at iteration 1 with the EM routine's single step
  # alone; pxem 10: the update's own single step from the scores.
  for (k in list(list(pxem = 15L, con = c(61L, 63L, 61L)), list(pxem = 10L, con = c(51L, 53L, 51L)))) {
    f <- suppressWarnings(run_aidata(sleepstudy_regression(us_start(start),
                                                           list(pxem = k$pxem, maxit = 1L))))
    expect_equal(unname(f$gammas[5:7]), c(G[1, 1], G[2, 1], G[2, 2]), tolerance = 1e-8,
                 info = paste("pxem", k$pxem))
    # Its parameters carry the mark of the step.
    expect_identical(unname(f$gammas.con[5:7]), k$con, info = paste("pxem", k$pxem))
  }
})

test_that("iterated EM and PX-EM of one update equal the per-level iteration formed densely", {
  start <- c(1.2, 0.02, 0.07)
  dn <- sleepstudy_dense(start)
  u <- dn$u
  Cu <- dn$Cu
  L <- dn$L
  lev <- dn$lev
  Gam <- dn$G0
  # Per level: b = C_l^-1 u_l and D = C_l^-1 - G0^-1, fixed over the iterations.
  b <- lapply(lev, function(i) solve(Cu[i, i], u[i]))
  D <- lapply(lev, function(i) solve(Cu[i, i]) - solve(Gam))
  dense <- function(code) {
    G <- Reduce(`+`, lapply(lev, function(i) tcrossprod(u[i]) + Cu[i, i])) / L
    if (code == 6) G <- Gam
    px <- code > 1 && code %% 2 == 0
    for (k in seq_len(if (code %/% 3 == 2) 1 else 10)) {
      Gi <- solve(G)
      T <- matrix(0, 2, 2)
      K <- matrix(0, 4, 4)
      r <- numeric(4)
      for (l in seq_len(L)) {
        Ck <- solve(D[[l]] + Gi)
        uk <- drop(Ck %*% b[[l]])
        M <- tcrossprod(uk) + Ck
        T <- T + M
        K <- K + kronecker(M, D[[l]])
        r <- r + as.vector(tcrossprod(b[[l]], uk))
      }
      G <- T / L
      if (px) {
        alpha <- matrix(solve(K, r), 2)
        G <- alpha %*% G %*% t(alpha)
      }
    }
    c(G[1, 1], G[2, 1], G[2, 2])
  }
  # Tens digit 1: EM forced at iteration 1; units digit: the variant.
  for (code in c(1L, 2L, 6L, 7L, 8L)) {
    f <- suppressWarnings(run_aidata(sleepstudy_regression(us_start(start),
                                                           list(pxem = 10L + code, maxit = 1L))))
    expect_equal(unname(f$gammas[5:7]), dense(code), tolerance = 1e-8, info = paste("code", code))
    expect_identical(unname(f$gammas.con[5:7]), c(61L, 63L, 61L), info = paste("code", code))
  }
})

test_that("a fixed covariance stays fixed whatever EM the update is asked for", {
  data("sleepstudy", package = "lme4", envir = environment())
  m <- suppressMessages(lme4::lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject),
                                   sleepstudy))
  want <- as.data.frame(lme4::VarCorr(m))$vcov
  first <- us_component(2L)
  first$initial[] <- c(1, 0, 0.07)
  first$con <- c("P", "F", "P")
  # 0: no forced EM; 10, 20: the update's single step forced; 15, 21, 22, 23:
  # the EM routine forced (23 updates every unstructured matrix).
  for (px in c(0L, 10L, 15L, 20L, 21L, 22L, 23L)) {
    f <- suppressWarnings(run_aidata(sleepstudy_regression(first, list(pxem = px))))
    info <- paste("pxem", px)
    expect_identical(unname(f$gammas[6]), 0, info = info)
    expect_identical(unname(f$gammas.con[5:7]), c(1L, 4L, 1L), info = info)
    expect_equal(unname(structured_components(f)[c(1, 3, 4)]), want, tolerance = 1e-4, info = info)
    expect_identical(f$converge, 1L, info = info)
  }
})

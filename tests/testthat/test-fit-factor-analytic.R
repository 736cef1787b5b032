# Factor-analytic covariances of environments crossed with the identity of
# genotypes in a simulated multi-environment trial, against a dense REML with
# G = L L' + Psi; the extended factor-analytic form with positive specific
# variances fits the same model.

test_that("FA(1) and FA(2) over six environments agree with a dense REML on G", {
  for (k in 1:2) {
    cs <- met_case(k)
    fixed <- if (k == 2L) 7L else integer(0)  # loading (1, 2) held at 0
    L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))[, seq_len(k), drop = FALSE]
    f <- suppressWarnings(run_aidata(met_fixture(cs, fa_component(6L, k, L0, rep(0.5, 6), fixed))))
    expect_identical(f$converge, 1L, info = paste("k", k))
    G <- fa_G(f, 6L, k)
    g <- f$gammas[f$gammas.type > 0L & names(f$gammas) != "R"]
    dr <- dense_reml_met(cs, k, matrix(g[seq_len(6 * k)], 6) * sqrt(f$sigma2),
                         g[6 * k + 1:6] * f$sigma2, f$sigma2, fixed)
    expect_lt(max(abs(G - dr$G)), 1e-4)
    expect_equal(f$sigma2, unname(dr$s2), tolerance = 1e-4)
    expect_equal(f$loglik, dr$loglik, tolerance = 1e-6)
  }
})

test_that("XFA with positive specific variances fits the FA model", {
  for (k in 1:2) {
    seed <- if (k == 1L) 3L else 7L
    cs <- met_case(k, seed = seed)
    csx <- met_case(k, seed = seed, extra = k)
    fixed <- if (k == 2L) 7L else integer(0)
    L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))[, seq_len(k), drop = FALSE]
    fa <- suppressWarnings(run_aidata(met_fixture(cs, fa_component(6L, k, L0, rep(0.5, 6), fixed))))
    xfa <- suppressWarnings(run_aidata(met_fixture(csx, xfa_component(6L, k, L0, rep(0.5, 6), fixed))))
    expect_identical(xfa$converge, 1L, info = paste("k", k))
    expect_lt(max(abs(fa_G(xfa, 6L, k, xfa = TRUE) - fa_G(fa, 6L, k))), 1e-4)
    expect_equal(xfa$loglik, fa$loglik, tolerance = 1e-6)
  }
})

test_that("a factor-analytic structure that cannot be formed names itself", {
  cs <- met_case(1L)
  # Six environments and five factors need 36 parameters; 12 are given.
  comp <- fa_component(6L, 1L, rep(0.8, 6), rep(0.5, 6))
  comp$struc[6] <- 5L
  expect_error(suppressWarnings(run_aidata(met_fixture(cs, comp))),
               "Factor analytic structure cannot be formed")
})

test_that("XFA loadings whose steps are damped still reach the optimum of the undamped fit", {
  cs <- met_case(1L, seed = 3L, extra = 1L)
  xfa_fit <- function(L0, psi) {
    a <- met_fixture(cs, xfa_component(6L, 1L, matrix(L0), psi), options = list(debug = 1L))
    out <- console_lines(f <- suppressWarnings(run_aidata(a)))
    list(fit = f, damped = sum(grepl("XFA loadings damped", out, fixed = TRUE)))
  }
  # From loadings near their values the steps are never damped.
  ref <- xfa_fit(rep(0.8, 6), rep(0.5, 6))
  expect_identical(ref$damped, 0L)
  # Loadings far too small or far too large: the loading step is damped.
  for (cs_start in list(list(L0 = rep(0.05, 6), psi = rep(5, 6)),
                        list(L0 = rep(10, 6), psi = rep(0.01, 6)),
                        list(L0 = rep(0.01, 6), psi = rep(0.01, 6)))) {
    info <- paste("loadings", cs_start$L0[1], "variances", cs_start$psi[1])
    r <- xfa_fit(cs_start$L0, cs_start$psi)
    expect_gt(r$damped, 0L, label = info)
    expect_identical(r$fit$converge, 1L, info = info)
    expect_lt(max(abs(fa_G(r$fit, 6L, 1L, xfa = TRUE) - fa_G(ref$fit, 6L, 1L, xfa = TRUE))), 2e-4)
    expect_lt(abs(r$fit$loglik - ref$fit$loglik), 1e-5)
  }
})

test_that("a rotated XFA(2) reaches the optimum of FA(2) and of the unrotated XFA(2)", {
  # On this trial the early steps of the rotated fit take one specific
  # variance to zero, while its optimum is a small positive value.
  cs <- met_case(2L, seed = 7L)
  csx <- met_case(2L, seed = 7L, extra = 2L)
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  fa <- suppressWarnings(run_aidata(met_fixture(cs, fa_component(6L, 2L, L0, rep(0.5, 6), 7L))))
  g <- fa$gammas[fa$gammas.type > 0L & names(fa$gammas) != "R"]
  dr <- dense_reml_met(cs, 2L, matrix(g[1:12], 6) * sqrt(fa$sigma2), g[13:18] * fa$sigma2,
                       fa$sigma2, 7L)
  unrotated <- suppressWarnings(run_aidata(met_fixture(csx, xfa_component(6L, 2L, L0, rep(0.5, 6), 7L))))
  for (maxit in c(60L, 200L)) {
    info <- paste("maxit", maxit)
    rot <- suppressWarnings(run_aidata(met_fixture(csx, xfa_component(6L, 2L, L0, rep(0.5, 6)),
                                                   options = list(maxit = maxit))))
    expect_identical(rot$converge, 1L, info = info)
    G <- fa_G(rot, 6L, 2L, xfa = TRUE)
    expect_lt(abs(rot$loglik - dr$loglik), 1e-6)
    expect_lt(abs(rot$loglik - unrotated$loglik), 1e-6)
    expect_lt(max(abs(G - dr$G)), 1e-5)
    expect_lt(max(abs(G - fa_G(fa, 6L, 2L))), 1e-5)
    expect_lt(max(abs(G - fa_G(unrotated, 6L, 2L, xfa = TRUE))), 3e-5)
  }
})

test_that("a rotated XFA(2) that nears its optimum slowly claims convergence only there", {
  # Here the first environment loads almost only on the first rotated
  # factor, so that the rotated loadings move towards the optimum slowly.
  csx <- met_case(2L, seed = 8L, extra = 2L)
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  unrotated <- suppressWarnings(run_aidata(met_fixture(csx, xfa_component(6L, 2L, L0, rep(0.5, 6), 7L))))
  expect_identical(unrotated$converge, 1L)
  for (maxit in c(60L, 200L)) {
    rot <- suppressWarnings(run_aidata(met_fixture(csx, xfa_component(6L, 2L, L0, rep(0.5, 6)),
                                                   options = list(maxit = maxit))))
    if (rot$converge == 1L)
      expect_lt(abs(rot$loglik - unrotated$loglik), 1e-4)
    if (maxit == 200L) expect_identical(rot$converge, 1L)
  }
})

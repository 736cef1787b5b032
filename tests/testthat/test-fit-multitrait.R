# Fits of two traits: trait means, an unstructured 2 x 2 covariance of sire
# effects and an unstructured 2 x 2 residual covariance of a unit, against a
# dense REML computed in R, with and without missing trait values.  The
# dense optima searched from zero are read from a table made by the same
# dense REML (fixtures/make-bivariate-dense-reml.R) and checked against the
# data of each test.

mv_components <- function(fit) {
  unname(fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"])
}

test_that("a bivariate sire model agrees with the dense REML, complete and with missing traits", {
  for (miss in c(0, 0.1)) {
    cs <- bivariate_case(miss = miss)
    ref <- dense_reml_table(miss)
    f <- run_aidata(bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L)))
    info <- paste("missing share", miss)
    expect_equal(mv_components(f), c(ref$G, ref$R), tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - ref$loglik), 1e-5)
    expect_identical(f$converge, 1L, info = info)
    # The records that enter: the observed trait values less the two means.
    expect_identical(f$nedf, as.integer(ref$nobs - 2L), info = info)
    # A missing trait value keeps the missing-value code as its residual.
    expect_identical(sum(is.na(f$residuals)), sum(is.na(cs$y)), info = info)
  }
})

test_that("a fixed section variance other than 1 enters log|R| with a positive sign", {
  # R of a unit is 2 R0: log|R| grows by log 2 for every observed value.
  cs <- bivariate_case(miss = 0.1)
  ref <- dense_reml_table(0.1, rscale = 2)
  f <- run_aidata(bivariate_fixture(cs, rvar = 2, options = list(extra = 4L, denDF = -1L)))
  expect_equal(mv_components(f), c(ref$G, ref$R), tolerance = 1e-4)
  expect_lt(abs(f$loglik - ref$loglik), 1e-5)
})

test_that("a held parameter of the units' identity scales R as the section variance does", {
  # R of a unit is u R0 with u held: the same model as a section variance u.
  cs <- bivariate_case(miss = 0.1)
  for (u in c(1, 2)) {
    ref <- dense_reml_table(0.1, rscale = u)
    rc <- list(units = list(struc = fixture_struc(cs$n, 1L, 0L), initial = c(u = u), con = "F",
                            tgamma = 1L, model = "idv"),
               trait = us_component(2L, v = 1, c = 0.1))
    f <- run_aidata(bivariate_fixture(cs, rcomps = rc, options = list(extra = 4L, denDF = -1L)))
    info <- paste("u =", u)
    expect_identical(f$converge, 1L, info = info)
    keep <- f$gammas.type > 0L & !names(f$gammas) %in% c("R", "u")
    expect_equal(unname(f$gammas[keep]), c(ref$G, ref$R), tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - ref$loglik), 1e-5)
  }
})

test_that("the missing-trait patterns belong to the trait matrix wherever it stands", {
  # units x (1 x 1 identity) x traits: the trait matrix is the section's
  # third structure, not the one after the first.
  cs <- bivariate_case(miss = 0.1)
  ref <- dense_reml_table(0.1)
  id <- function(n) list(struc = fixture_struc(n), initial = numeric(0), con = character(0),
                         tgamma = integer(0), model = "id")
  rc <- list(units = id(cs$n), one = id(1L), trait = us_component(2L, v = 1, c = 0.1))
  f <- run_aidata(bivariate_fixture(cs, rcomps = rc, options = list(extra = 4L, denDF = -1L)))
  expect_equal(mv_components(f), c(ref$G, ref$R), tolerance = 1e-4)
  expect_lt(abs(f$loglik - ref$loglik), 1e-5)
})

test_that("multivariate residual models that are not available say what is missing", {
  cs <- bivariate_case(nsire = 8L, per = 3L)
  id <- function(n) list(struc = fixture_struc(n), initial = numeric(0), con = character(0),
                         tgamma = integer(0), model = "id")
  cases <- list(
    list(rc = list(trait = us_component(2L), units = id(cs$n)),
         msg = "must start with the identity (or a known matrix) of its units"),
    list(rc = list(units = id(cs$n), trait = us_component(2L, cls = 8L)),
         msg = "missing-trait patterns of a multivariate residual need an unstructured trait matrix"),
    list(rc = list(units = id(cs$n), trait = id(2L)),
         msg = "needs a trait structure with parameters"),
    # A variance of a structure of order 1 beside the traits would not
    # enter the residual of the units.
    list(rc = list(units = id(cs$n),
                   one = list(struc = fixture_struc(1L, 1L, 0L), initial = c(v = 2), con = "F",
                              tgamma = 1L, model = "idv"),
                   trait = us_component(2L)),
         msg = "other structures with parameters are not available with several traits"),
    # A known matrix of the units that is not diagonal would not enter the
    # units' residual matrices.
    list(rc = list(units = list(struc = fixture_struc(cs$n, 0L, -7L, "Kmat"), initial = numeric(0),
                                con = character(0), tgamma = integer(0), model = "giv"),
                   trait = us_component(2L)),
         known = 0.5^abs(outer(seq_len(cs$n), seq_len(cs$n), "-")),
         msg = "whose units carry a known matrix that is not diagonal is not fitted"))
  for (k in cases)
    for (fail in c("hard", "soft"))
      expect_error(run_aidata(with_known_residual(
                     bivariate_fixture(cs, rcomps = k$rc, options = list(denDF = -1L, fail = fail)),
                     k$known)),
                   k$msg, fixed = TRUE)
})

test_that("trait scores at the start equal the derivatives of the dense REML, section variance 1 or 2", {
  # The scores of one iteration (before its update) against central
  # differences of the dense log-likelihood in the trait matrices' elements;
  # a fixed section variance of 2 scales R0 and must not rescale its scores.
  cs <- bivariate_case(miss = 0.1)
  d <- bivariate_design(cs)
  keep <- d$keep
  X <- d$X
  Z <- d$Z
  dense_ll <- function(p, rv) {
    V <- Z %*% kronecker(matrix(p[c(1, 2, 2, 3)], 2), diag(cs$nsire)) %*% t(Z) +
      kronecker(diag(cs$n), rv * matrix(p[c(4, 5, 5, 6)], 2))[keep, keep]
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus +
                        t(d$y) %*% P %*% d$y)
  }
  p0 <- c(1, 0.1, 1, 1, 0.1, 1)
  for (rv in c(1, 2)) {
    f <- suppressWarnings(run_aidata(bivariate_fixture(
      cs, rvar = rv, options = list(maxit = 1L, score = 1L, denDF = -1L))))
    want <- vapply(1:6, function(i) {
      h <- replace(numeric(6), i, 1e-5)
      (dense_ll(p0 + h, rv) - dense_ll(p0 - h, rv)) / 2e-5
    }, 0)
    got <- unname(f$score[names(f$score) != "R"])
    expect_equal(got, want, tolerance = 1e-6, info = paste("section variance", rv))
  }
})

test_that("record weights of the units agree with the dense REML, complete and with missing traits", {
  # R of unit i is R0 / w_i; a unit's missing trait leaves its weight out of log|R|.
  for (miss in c(0, 0.1)) {
    cs <- bivariate_case(miss = miss)
    set.seed(9)
    w <- round(runif(cs$n, 0.4, 2.5), 3)
    f <- run_aidata(with_record_weights(
      bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L)), w))
    ref <- dense_reml_bivariate(cs, w = w, start = mv_components(f))
    info <- paste("missing share", miss)
    expect_equal(mv_components(f), c(ref$G, ref$R), tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - ref$loglik), 1e-5)
    expect_identical(f$converge, 1L, info = info)
  }
})

test_that("the EM step of an unstructured residual matrix equals the dense EM of R0", {
  cs <- bivariate_case(nsire = 10L, per = 4L)
  id <- function(n) list(struc = fixture_struc(n), initial = numeric(0), con = character(0),
                         tgamma = integer(0), model = "id")
  G0 <- c(1, 0.3, 1.5)
  R0 <- c(1.5, 0.2, 1)
  # G held, so that only the residual matrix moves; R0 positive variances.
  g <- us_component(2L)
  g$initial[] <- G0
  g$con <- rep("F", 3)
  r <- us_component(2L)
  r$initial[] <- R0
  r$con <- c("P", "U", "P")
  # Dense EM: R0_new = sum over units of (e_i e_i' + R0 - (R P R)_ii) / N.
  n <- cs$n
  ns <- cs$nsire
  yy <- as.vector(t(cs$y))
  X <- kronecker(matrix(1, n, 1), diag(2))
  Z <- matrix(0, 2 * n, 2 * ns)
  for (i in seq_len(n)) for (t in 1:2) Z[2 * (i - 1) + t, (t - 1) * ns + cs$sire[i]] <- 1
  Gm <- matrix(G0[c(1, 2, 2, 3)], 2)
  Rm <- matrix(R0[c(1, 2, 2, 3)], 2)
  Rb <- kronecker(diag(n), Rm)
  Vi <- solve(Z %*% kronecker(Gm, diag(ns)) %*% t(Z) + Rb)
  P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
  e <- drop(Rb %*% P %*% yy)
  RPR <- Rb %*% P %*% Rb
  T <- Reduce(`+`, lapply(seq_len(n), function(i) {
    k <- 2 * (i - 1) + 1:2
    tcrossprod(e[k]) + Rm - RPR[k, k]
  }))
  want <- c(T[1, 1], T[2, 1], T[2, 2]) / n
  # pxem 10: the update's own single step (codes raised by 50); 15, 11, 12:
  # the EM routine's residual step, the same single step whatever the
  # variant (iterations are not run for residual matrices).
  for (k in list(list(pxem = 10L, con = c(51L, 53L, 51L)), list(pxem = 15L, con = c(61L, 63L, 61L)),
                 list(pxem = 11L, con = c(61L, 63L, 61L)), list(pxem = 12L, con = c(61L, 63L, 61L)))) {
    a <- bivariate_fixture(cs, gfirst = g, rcomps = list(units = id(n), trait = r),
                           options = list(pxem = k$pxem, maxit = 1L, denDF = -1L))
    f <- suppressWarnings(run_aidata(a))
    sel <- which(f$gammas.type > 0L & names(f$gammas) != "R")[4:6]  # the residual matrix
    expect_equal(unname(f$gammas[sel]), want, tolerance = 1e-8, info = paste("pxem", k$pxem))
    expect_identical(unname(f$gammas.con[sel]), k$con, info = paste("pxem", k$pxem))
  }
})

test_that("two residual sections with their own trait matrices agree with the dense REML", {
  # The units split into sections A (the first 60) and B, each R = v_s R_s
  # with its fixed variance v_s; with v_s other than 1 each section keeps
  # its own factor.
  cs <- bivariate_case(nsire = 12L, per = 5L, miss = 0.1)
  n1 <- 25L
  n2 <- cs$n - n1
  d <- bivariate_design(cs)
  keep <- d$keep
  X <- d$X
  Z <- d$Z
  y <- d$y
  chol2 <- function(th) tcrossprod(matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2))
  section <- function(nn, nm, v) {
    tr <- us_component(2L, v = 1, c = 0.1)
    names(tr$initial) <- paste0(nm, names(tr$initial))
    list(variance = list(model = "str", initial = setNames(v, paste0("R", nm)), con = "F",
                         tgamma = 1L, size = 2L * nn),
         units = list(struc = fixture_struc(nn), initial = numeric(0), con = character(0),
                      tgamma = integer(0), model = "id"),
         trait = tr)
  }
  for (v in list(c(1, 1), c(2, 3))) {
    reml <- function(th) {
      R <- matrix(0, 2 * cs$n, 2 * cs$n)
      R[1:(2 * n1), 1:(2 * n1)] <- kronecker(diag(n1), v[1] * chol2(th[4:6]))
      R[-(1:(2 * n1)), -(1:(2 * n1))] <- kronecker(diag(n2), v[2] * chol2(th[7:9]))
      V <- Z %*% kronecker(chol2(th[1:3]), diag(cs$nsire)) %*% t(Z) + R[keep, keep]
      Vi <- solve(V)
      XVX <- t(X) %*% Vi %*% X
      P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
      -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(y) %*% P %*% y)
    }
    a <- bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L))
    a$Rparam <- list(A = section(n1, "A", v[1]), B = section(n2, "B", v[2]))
    f <- run_aidata(a)
    got <- unname(f$gammas[f$gammas.type > 0L & !names(f$gammas) %in% c("R", "RA", "RB")])
    # The dense optimum, searched from the fit's values.
    th0 <- c(log_chol2(got[1:3]), log_chol2(got[4:6]), log_chol2(got[7:9]))
    o <- optim(th0, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
    want <- c(chol2(o$par[1:3])[c(1, 2, 4)], chol2(o$par[4:6])[c(1, 2, 4)],
              chol2(o$par[7:9])[c(1, 2, 4)])
    info <- paste("section variances", paste(v, collapse = ", "))
    expect_equal(got, want, tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik + o$value), 1e-5)
    expect_identical(f$converge, 1L, info = info)
  }
})

test_that("records left out of the data come back in their places, all their rows NA", {
  # The fit of the kept records with keep/rkeep naming their places among
  # all records equals the fit of those records alone, every record vector
  # spread back record by record (its traits or thresholds side by side); a
  # record listed as a missing unit has NA rows too.
  set.seed(3)
  od <- data.frame(A = factor(rep(1:3, 5)), x = round(runif(15), 3), y = rep(1:4, length.out = 15))
  bc <- bivariate_case(nsire = 10L, per = 4L, miss = 0.1)
  cases <- list(
    list(label = "two traits", n = bc$n, rows = 2L, drop = c(3L, 17L, 30L), mv = 8L,
         args = function(keep) {
           cs <- bc
           cs$n <- length(keep)
           cs$sire <- bc$sire[keep]
           cs$y <- bc$y[keep, ]
           bivariate_fixture(cs, options = list(extra = 4L, denDF = -1L, aom = 1L))
         }),
    list(label = "three thresholds", n = nrow(od), rows = 3L, drop = c(2L, 7L), mv = 0L,
         args = function(keep) {
           fixture_ordinal(od[keep, ], "y", 3L, 2L, fixed = "A", covariates = "x",
                           options = list(glmminloop = 10L))
         }))
  spread <- function(v, cs, keep) {
    m <- matrix(NA_real_, cs$rows, cs$n)
    m[, keep] <- v
    if (cs$mv > 0L) m[, cs$mv] <- NA_real_
    as.vector(m)
  }
  for (cs in cases) {
    keep <- setdiff(seq_len(cs$n), cs$drop)
    ref <- suppressWarnings(fit_glm(cs$args(keep)))
    a <- cs$args(keep)
    attr(a$model_frame, "keep") <- as.integer(seq_len(cs$n) %in% keep)
    attr(a$model_frame, "rkeep") <- keep
    attr(a$model_frame, "mvUnits") <- cs$mv
    f <- suppressWarnings(fit_glm(a))
    expect_equal(f$gammas, ref$gammas, tolerance = 1e-10, label = cs$label)
    expect_identical(dim(f$residuals), c(cs$rows * cs$n, ncol(ref$residuals)), label = cs$label)
    for (j in seq_len(ncol(ref$residuals)))
      expect_equal(unname(f$residuals[, j]), spread(ref$residuals[, j], cs, keep),
                   label = paste(cs$label, "residuals column", j))
    expect_equal(f$linear.predictors, spread(ref$linear.predictors, cs, keep), label = cs$label)
    expect_equal(f$hat, spread(ref$hat, cs, keep), label = cs$label)
  }
})

test_that("two traits far from 0 against their spread reach the optimum of the traits unshifted", {
  # Each trait's responses are formed less their mean (taken up by the
  # trait's mean equation); without it the sums of squares lost the residual
  # variation to cancellation and a shift of 1e6 aborted the fit.  REML is
  # invariant under the shift: the same variance parameters, log-likelihood,
  # random effects and residuals, and trait means moved by the shifts.
  a <- bivariate_fixture(bivariate_case(nsire = 100L, per = 20L, miss = 0.1),
                         options = list(denDF = -1L))
  ref <- run_aidata(a)
  expect_identical(ref$converge, 1L)
  shifted <- function(sh) {
    df <- a$model_frame
    at <- attributes(df)
    for (k in 1:2) {
      y <- df[[c("y1", "y2")[k]]]
      ok <- !is.na(y) & y != -1e-37
      y[ok] <- y[ok] + sh[k]
      df[[c("y1", "y2")[k]]] <- y
    }
    attributes(df) <- at
    b <- a
    b$model_frame <- df
    b
  }
  trait_eqs <- 2:3
  for (sh in list(c(1e6, 1e6), c(1e8, -1e8), c(1e6, 0), c(0, 1e3))) {
    f <- run_aidata(shifted(sh))
    info <- paste("shifts", paste(sh, collapse = ", "))
    expect_identical(f$converge, 1L, info = info)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-6, info = info)
    expect_equal(unname(f$gammas), unname(ref$gammas), tolerance = 1e-6, info = info)
    expect_equal(f$coefficients[trait_eqs] - sh, ref$coefficients[trait_eqs],
                 tolerance = 1e-6 * max(1, abs(sh)) / max(abs(ref$coefficients[trait_eqs])), info = info)
    expect_equal(f$coefficients[-c(1, trait_eqs)], ref$coefficients[-c(1, trait_eqs)], tolerance = 1e-6,
                 info = info)
    expect_equal(f$residuals, ref$residuals, tolerance = 1e-6, info = info)
  }
})

# Record weights of 0, below 0 and missing: a record of weight 0 is left out
# of the fit as if it were not in the data, with an independent, a
# structured (subject x AR(1), spatial, half-order) or a several-trait
# residual, and in a generalized model whose response is missing; negative
# and missing weights are fitted as 0 and reported.

skip_if_not_installed("nlme")

# y ~ time with subjects x AR(1) over the times (helper-fuzz.R), the
# subjects numbered in the data.
ar1_case <- function(ns = 300L, nt = 6L) {
  a <- fuzz_ar1_base(ns = ns, nt = nt)
  d <- data.frame(y = a$model_frame$y, time = a$model_frame$time,
                  subject = rep(seq_len(ns), each = nt))
  list(args = a, data = d, ns = ns, nt = nt)
}

gls_loglik <- function(m, n, p) as.numeric(logLik(m)) + 0.5 * (n - p) * log(2 * pi)

test_that("records of weight 0 in a subjects x AR(1) residual give gls's fit without them", {
  cs <- ar1_case()
  set.seed(3)
  w <- round(runif(nrow(cs$data), 0.4, 2.5), 2)
  # Records left out: the first and the last time of a subject, two
  # neighbours, one inside a subject, and a whole subject.
  out <- c(1L, 12L, 40L, 41L, 100L, 6L * 50L + 1:6)
  w[out] <- 0
  f <- run_aidata(with_record_weights(cs$args, w))
  d <- cs$data[-out, ]
  d$iw <- 1 / w[-out]
  m <- nlme::gls(y ~ time, d, correlation = nlme::corAR1(form = ~ time | subject),
                 weights = nlme::varFixed(~ iw), method = "REML")
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, nrow(d) - 2L)
  expect_equal(f$gammas[["phi"]], coef(m$modelStruct$corStruct, unconstrained = FALSE)[[1]],
               tolerance = 1e-4)
  expect_equal(f$sigma2, m$sigma^2, tolerance = 1e-4)
  expect_equal(unname(f$coefficients[2:3]), unname(coef(m)), tolerance = 1e-5)
  expect_lt(abs(f$loglik - gls_loglik(m, nrow(d), 2)), 1e-5)
  # Fitted without their weights, the records left out keep their residuals.
  expect_false(anyNA(f$residuals))
})

test_that("records of weight 0 with a random subject effect and an AR(1) residual give lme's fit", {
  # The scores and AI rows of a random term beside the structured residual
  # that leaves records out.
  set.seed(5)
  ns <- 250L
  nt <- 6L
  e <- t(chol(0.5^abs(outer(seq_len(nt), seq_len(nt), "-")))) %*% matrix(rnorm(ns * nt), nt)
  d <- data.frame(subject = factor(rep(seq_len(ns), each = nt)), time = rep(seq_len(nt), ns))
  d$y <- 10 + 0.3 * d$time + rnorm(ns, sd = 0.8)[as.integer(d$subject)] + as.vector(e)
  a <- fixture_lmm(d, "y", covariates = "time", random = "subject", options = list(denDF = -1L))
  ar <- fixture_struc(nt, 1L, 1L)
  ar["code"] <- 1L
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "P", tgamma = 1L, size = ns * nt),
    units = identity_component(ns),
    time = list(struc = ar, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "cor")))
  w <- round(runif(nrow(d), 0.5, 2), 2)
  out <- c(1L, 6L, 13:15, 100L, 301:306, 777L)
  w[out] <- 0
  f <- run_aidata(with_record_weights(a, w))
  k <- d[-out, ]
  k$iw <- 1 / w[-out]
  m <- nlme::lme(y ~ time, random = ~ 1 | subject, data = k,
                 correlation = nlme::corAR1(form = ~ time | subject), weights = nlme::varFixed(~ iw),
                 method = "REML", control = nlme::lmeControl(tolerance = 1e-10, msTol = 1e-10))
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, nrow(k) - 2L)
  expect_equal(f$gammas[["phi"]], coef(m$modelStruct$corStruct, unconstrained = FALSE)[[1]],
               tolerance = 1e-4)
  expect_equal(c(f$gammas[["subject"]] * f$sigma2, f$sigma2),
               c(as.numeric(nlme::VarCorr(m)[1, "Variance"]), m$sigma^2), tolerance = 1e-4)
  expect_lt(abs(f$loglik - gls_loglik(m, nrow(k), 2)), 1e-4)
})

test_that("records of weight 0 in a spatial residual give gls's fit without them", {
  # One block of correlated records: the section is the unit.
  set.seed(12)
  n <- 250L
  xy <- cbind(x = sample(seq(0, 12, by = 0.01), n), y = round(runif(n, 0, 10), 2))
  D <- as.matrix(dist(xy))
  y <- 3 + drop(t(chol(2 * exp(-D / 2))) %*% rnorm(n)) + rnorm(n, sd = 0.3)
  cs <- list(n = n, xy = xy, data = data.frame(y = y, x = xy[, 1], yy = xy[, 2]))
  out <- c(5L, 17L, 18L, 250L)
  w <- replace(rep(1, cs$n), out, 0)
  f <- run_aidata(with_record_weights(residual_spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L), w))
  m <- nlme::gls(y ~ 1, cs$data[-out, ], method = "REML",
                 correlation = nlme::corExp(form = ~ x + yy))
  expect_identical(f$converge, 1L)
  range <- coef(m$modelStruct$corStruct, unconstrained = FALSE)[[1]]
  expect_equal(f$gammas[f$gammas.type == 5L][[1]], exp(-1 / range), tolerance = 1e-4)
  expect_equal(f$sigma2, m$sigma^2, tolerance = 1e-4)
  expect_lt(abs(f$loglik - gls_loglik(m, cs$n - length(out), 1)), 1e-5)
})

test_that("records of weight 0 in two structured sections with variances of their own", {
  # Boys, then girls, each subjects x AR(1) with its own variance and
  # correlation (the variance parameterisation); records left out in both,
  # against a dense REML of the records kept.
  O <- orthodont_data("subject")
  O <- O[order(O$Sex, O$Subject, O$age), ]
  nM <- sum(O$Sex == "Male")
  nF <- nrow(O) - nM
  set.seed(2)
  w <- c(rep(1, nM), round(runif(nF, 0.3, 3), 3))
  out <- c(3L, 10L, nM + 5L, nM + 6L)
  w[out] <- 0
  section <- function(n, nm) {
    list(variance = list(model = "str", initial = setNames(3, nm), con = "P", tgamma = 1L, size = n),
         Subject = identity_component(n / 4L),
         age = orthodont_correlation(1L, 1L, c(phi = 0.3)))
  }
  a <- orthodont_fixture(O, list())
  a$Rparam <- list(M = section(nM, "M"), F = section(nF, "F"))
  f <- run_aidata(with_record_weights(a, w))
  X <- cbind(1, O$age, O$sexF, O$ageF)[-out, ]
  y <- O$distance[-out]
  reml <- function(p) {
    block <- function(rows, s, r) {
      ww <- replace(w[rows], w[rows] == 0, 1)  # the records left out are dropped below
      s * kronecker(diag(length(rows) / 4), r^abs(outer(1:4, 1:4, "-"))) / sqrt(outer(ww, ww))
    }
    V <- matrix(0, nrow(O), nrow(O))
    V[1:nM, 1:nM] <- block(1:nM, p[1], p[2])
    V[nM + 1:nF, nM + 1:nF] <- block(nM + 1:nF, p[3], p[4])
    V <- V[-out, -out]
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
    -0.5 * (as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) +
              drop(crossprod(y, P %*% y)))
  }
  o <- optim(c(3, 0.3, 3, 0.3), function(p) -reml(p), method = "L-BFGS-B",
             lower = c(0.01, -0.9, 0.01, -0.9), upper = c(100, 0.99, 100, 0.99),
             control = list(factr = 10))
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, length(y) - 4L)
  expect_lt(max(abs(unname(tail(f$gammas, 4)) / o$par - 1)), 1e-3)
  expect_lt(abs(f$loglik + o$value), 1e-4)
})

test_that("Kenward-Roger df with records of weight 0 agree with a dense evaluation on the records kept", {
  # Orthodont, subjects x AR(1) with and without a subject effect: the
  # derivative blocks are taken numerically (the user is told), at the
  # passes that leave the same records out.
  Os <- orthodont_data("subject")
  ar1 <- function(phi) phi^abs(outer(1:4, 1:4, "-"))
  dar1 <- function(phi) {
    d <- abs(outer(1:4, 1:4, "-"))
    ifelse(d == 0, 0, d * phi^pmax(d - 1, 0))
  }
  X <- cbind("(Intercept)" = 1, age = Os$age, sexF = Os$sexF, ageF = Os$ageF)
  Z <- model.matrix(~ Subject - 1, data.frame(Subject = factor(as.character(Os$Subject))))
  out <- c(2L, 7L, 8L, 50L, 101L)
  w <- replace(rep(1, nrow(Os)), out, 0)
  for (rnd in list(character(0), "Subject")) {
    a <- fixture_lmm(Os, "distance", covariates = c("age", "sexF", "ageF"), random = rnd,
                     options = list(denDF = 6L, extra = 4L))
    a$Rparam <- orthodont_fixture(Os, list(Subject = identity_component(27L),
                                           age = orthodont_correlation(1L, 1L, c(phi = 0.3))),
                                  rcon = "P")$Rparam
    f <- fit_with_warnings(with_record_weights(a, w))
    expect_true("Algebraic derivatives for denominator df not available." %in% attr(f, "warnings"))
    g <- final_pass_gammas(f)
    H <- kronecker(diag(27), ar1(g[["phi"]]))
    dH <- list(R = NULL, phi = kronecker(diag(27), dar1(g[["phi"]])))
    if (length(rnd)) {
      H <- H + g[["Subject"]] * tcrossprod(Z)
      dH <- c(list(Subject = tcrossprod(Z)), dH)
    }
    dH <- lapply(dH, function(h) if (is.null(h)) NULL else h[-out, -out])
    tab <- wald_table(f)
    ref <- dense_kr_incremental(X[-out, ], match(colnames(X), rownames(tab)), H[-out, -out], dH,
                                packed_to_full(f$ai, length(dH)), Os$distance[-out], g[["Sigma2"]])
    expect_equal(unname(tab[, "denDF"]), pmin(ref$m, f$nedf), tolerance = 1e-3, info = rnd)
    expect_equal(unname(tab[, "Finc"]), ref$wald * ref$fadj, tolerance = 1e-6, info = rnd)
  }
})

# The REML log-likelihood (without its constant) of y ~ X whose records at
# increasing positions have the correlation rho^|distance|, variance
# s2 / w: an exponential correlation on a line is a Markov chain, whose
# innovations whiten the records of any subset in closed form.  th = (rho, s2).
markov_reml <- function(pos, y, X, w = rep(1, length(y))) {
  function(th) {
    a <- th[1]^diff(pos)
    s <- sqrt(1 - a^2)
    white <- function(v) {
      v <- as.matrix(v * sqrt(w))
      rbind(v[1, , drop = FALSE], (v[-1, , drop = FALSE] - a * v[-nrow(v), , drop = FALSE]) / s)
    }
    yw <- white(y)
    Xw <- white(X)
    XtX <- crossprod(Xw)
    r <- yw - Xw %*% solve(XtX, crossprod(Xw, yw))
    -0.5 * (length(y) * log(th[2]) + 2 * sum(log(s)) - sum(log(w)) + as.numeric(determinant(XtX / th[2])$modulus) +
              sum(r^2) / th[2])
  }
}

# One series of n times, y ~ time with an AR(1) residual over the times.
long_ar1_fixture <- function(d) {
  a <- fixture_lmm(d, "y", covariates = "time", options = list(denDF = -1L))
  ar <- fixture_struc(nrow(d), 1L, 1L)
  ar["code"] <- 1L
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "P", tgamma = 1L, size = nrow(d)),
    time = list(struc = ar, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "cor")))
  a
}

test_that("records of weight 0 in one AR(1) block of 4000 records give the REML fit of the records kept", {
  # The records kept are an AR(1) chain with gaps: the dense REML of the
  # records kept in closed form, maximised in R.
  nt <- 4000L
  set.seed(1)
  d <- data.frame(time = seq_len(nt), y = as.numeric(arima.sim(list(ar = 0.5), nt)) + 3)
  out <- c(1L, 10L, 11L, 500L, 2501:2520, 3999L, 4000L)
  w <- round(runif(nt, 0.5, 2), 2)
  w[out] <- 0
  f <- run_aidata(with_record_weights(long_ar1_fixture(d), w))
  k <- d[-out, ]
  reml <- markov_reml(k$time, k$y, cbind(1, k$time), w[-out])
  o <- optim(c(0.4, 1), function(th) -reml(th), method = "L-BFGS-B", lower = c(-0.9, 0.01),
             upper = c(0.99, 100), control = list(factr = 1))
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, nrow(k) - 2L)
  expect_equal(c(f$gammas[["phi"]], f$sigma2), o$par, tolerance = 1e-4)
  expect_equal(f$loglik, -o$value, tolerance = 1e-6)
  # The log-likelihood of the parameters the fit reports.
  expect_equal(f$loglik, reml(c(f$gammas[["phi"]], f$sigma2)), tolerance = 1e-6)
  expect_false(anyNA(f$residuals))
})

test_that("records of weight 0 in a spatial block of 2100 records give the fit without them", {
  # Exponential correlation on a line (a dense inverse): the fit started at
  # the optimum of the records kept (the closed-form REML) stays there, with
  # the log-likelihood of the fit of the records kept.
  set.seed(12)
  n <- 2100L
  x <- sort(sample(seq(0, 3000, by = 0.01), n))
  a1 <- exp(-diff(x) / 2)
  e <- numeric(n)
  e[1] <- rnorm(1)
  for (i in 2:n) e[i] <- a1[i - 1] * e[i - 1] + sqrt(1 - a1[i - 1]^2) * rnorm(1)
  cs <- list(n = n, xy = cbind(x = x, y = 0), data = data.frame(y = 3 + sqrt(2) * e, x = x, yy = 0))
  out <- c(5L, 17L, 18L, 1200:1230, n)
  reml <- markov_reml(x[-out], cs$data$y[-out], matrix(1, n - length(out)))
  o <- optim(c(0.5, 1), function(th) -reml(th), method = "L-BFGS-B", lower = c(0.01, 0.01),
             upper = c(0.99, 100), control = list(factr = 1))
  a <- residual_spatial_fixture(cs, 3L, c(rho = o$par[1]), "U", 5L)
  a$Rparam$R$variance$initial[] <- o$par[2]
  a$aiOptions$workspace <- 4e7
  a$aiOptions$maxit <- 3L
  f <- run_aidata(with_record_weights(a, replace(rep(1, n), out, 0)))
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, n - length(out) - 1L)
  expect_equal(c(f$gammas[f$gammas.type == 5L][[1]], f$sigma2), o$par, tolerance = 1e-4)
  expect_equal(f$loglik, -o$value, tolerance = 1e-6)
})

test_that("the tables of records of weight 0 beyond the workspace end the fit with its size", {
  # A thousand records of weight 0 in one block of 4000: their rows of the
  # inverse and of its derivative take 16 million words.
  nt <- 4000L
  set.seed(1)
  d <- data.frame(time = seq_len(nt), y = as.numeric(arima.sim(list(ar = 0.5), nt)) + 3)
  w <- replace(rep(1, nt), seq(2L, nt, by = 4L), 0)
  expect_error(run_aidata(with_record_weights(long_ar1_fixture(d), w)),
               paste("^Insufficient workspace for the records of weight 0 of residual section 1:",
                     "the kept records' own inverse in its correlated blocks of 4000 records needs",
                     "[0-9]+ words, and the workspace has [0-9]+ words free; increase",
                     "aiOptions\\$workspace by [0-9]+ words or more\\.$"))
})

test_that("records of weight 0 in weighted identities with variances of their own give the fit without them", {
  # The record weights as a known diagonal scaled by a parameter of its own
  # (one section), and two sections each of its own variance: the records
  # left out take no part in log|R| nor in the traces of the scores.
  set.seed(4)
  n <- 300L
  d <- data.frame(A = factor(sample(1:4, n, TRUE)), B = factor(sample(1:30, n, TRUE)), x = rnorm(n))
  d$y <- 1 + as.numeric(d$A) * 0.3 + 0.5 * d$x + rnorm(30)[d$B] + rnorm(n)
  d <- d[order(d$x >= 0), ]
  w <- round(runif(n, 0.4, 2.5), 3)
  n1 <- sum(d$x < 0)
  models <- list(
    "own parameter" = function(k) list(R = list(
      variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L, size = nrow(k)),
      units = list(struc = fixture_struc(nrow(k), 1L, 0L), initial = c(u = 1), con = "P",
                   tgamma = 1L, model = "idv"))),
    "two sections" = function(k) list(S1 = idv_section(sum(k$x < 0), "S1"),
                                      S2 = idv_section(sum(k$x >= 0), "S2")))
  out <- c(3L, 50L, n1 + 1L, n1 + 60L, n)
  for (nm in names(models)) {
    fit <- function(k, wk) {
      a <- fixture_lmm(k, "y", fixed = "A", covariates = "x", random = "B", options = list(denDF = -1L))
      a$Rparam <- models[[nm]](k)
      run_aidata(with_record_weights(a, wk))
    }
    f <- fit(d, replace(w, out, 0))
    g <- fit(d[-out, ], w[-out])
    expect_identical(f$converge, 1L, info = nm)
    expect_identical(f$nedf, g$nedf, info = nm)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-8, info = nm)
    expect_equal(f$gammas, g$gammas, tolerance = 1e-6, info = nm)
    expect_equal(f$coefficients, g$coefficients, tolerance = 1e-6, info = nm)
  }
})

test_that("records of weight 0 beside a half-order residual structure give the fit without them", {
  # A record left out takes its auxiliary partner along; an auxiliary record
  # left out alone changes nothing.  Against the same residual at full order
  # (where the records are left out by the kept records' own inverse) and a
  # dense REML of the records kept.
  cs <- list(us = halforder_residual_case(100L, matrix(c(2, 0.8, 0.8, 1.5), 2)),
             diag = halforder_residual_case(100L, diag(c(2, 0.7)), seed = 2L))
  # Records and auxiliary records of units 2, 5, 9 and 30 (4 a unit).
  cases <- list(
    "a record, its unit's other record with its partner, an auxiliary record alone" =
      list(cs = "us", out = c(5L, 17L, 18L, 20L, 35L), weighted = FALSE),
    "weights elsewhere, one unit's records both, a record and its partner" =
      list(cs = "us", out = c(5L, 6L, 33L, 35L, 117L), weighted = TRUE),
    "diagonal, its index slowest" = list(cs = "diag", out = c(6L, 33L, 120L), slowest = TRUE,
                                         weighted = TRUE))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    ck <- cs[[k$cs]]
    set.seed(9)
    w <- if (k$weighted) round(runif(nrow(ck$d), 0.5, 2), 2) else rep(1, nrow(ck$d))
    w[k$out] <- 0
    slowest <- isTRUE(k$slowest)
    f <- halforder_residual_fit(ck, w, slowest = slowest)
    g <- halforder_residual_fit(ck, w[ck$real], half = FALSE, slowest = slowest)
    kept <- ck$real & w > 0
    expect_identical(f$converge, 1L, info = nm)
    expect_identical(f$nedf, sum(kept) - 2L, info = nm)
    expect_identical(g$nedf, f$nedf, info = nm)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-6, info = nm)
    expect_equal(c(f$sigma2, f$gammas[["grp"]]), c(g$sigma2, g$gammas[["grp"]]), tolerance = 1e-5,
                 info = nm)
    fixed <- function(fit) fit$coefficients[c("(Intercept)", "x")]
    expect_equal(fixed(f), fixed(g), tolerance = 1e-5, info = nm)
    # Dense REML of y = X b + Z u + e over the records kept, V = s2 (R + g Z Z'),
    # R = I x H over the units, each record's variance over its weight.
    d <- ck$d
    X <- cbind(1, d$x[kept])
    Z <- outer(d$grp[kept], seq_len(ck$ng), "==") * 1
    iw <- 1 / sqrt(w[kept])
    R <- kronecker(diag(ck$nu), ck$H)[kept[ck$real], kept[ck$real]] * outer(iw, iw)
    o <- scaled_dense_reml(R, Z, X, d$y[kept])
    expect_equal(f$loglik, -o$value, tolerance = 1e-6, info = nm)
    expect_equal(c(f$sigma2, f$gammas[["grp"]]), exp(o$par), tolerance = 1e-3, info = nm)
  }
})

test_that("records of weight 0 beside a half-order residual structure at real size", {
  # 1000 units: 2000 records and 2000 auxiliary records, against the same
  # residual at full order over the records.
  cs <- halforder_residual_case(1000L, matrix(c(2, 0.8, 0.8, 1.5), 2), ng = 60L, seed = 4L)
  set.seed(5)
  w <- round(runif(nrow(cs$d), 0.5, 2), 2)
  out <- c(sample(which(cs$real), 40L), sample(which(!cs$real), 10L), 401:404)
  w[out] <- 0
  opts <- list(denDF = -1L, workspace = 2e7)
  f <- halforder_residual_fit(cs, w, options = opts)
  g <- halforder_residual_fit(cs, w[cs$real], half = FALSE, options = opts)
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, sum(cs$real & w > 0) - 2L)
  expect_identical(g$nedf, f$nedf)
  expect_equal(f$loglik, g$loglik, tolerance = 1e-6)
  expect_equal(c(f$sigma2, f$gammas[["grp"]]), c(g$sigma2, g$gammas[["grp"]]), tolerance = 1e-5)
  expect_equal(f$coefficients[c("(Intercept)", "x")], g$coefficients[c("(Intercept)", "x")],
               tolerance = 1e-5)
})

test_that("an auxiliary record left out beside a variance held at 0 is refused as singular", {
  # H = diag(2, 0): the auxiliary record of the second place has a block of
  # its own of 0, which leaves no inverse to keep.
  cs <- halforder_residual_case(40L, diag(c(2, 0.5)))
  cs$H <- diag(c(2, 0))
  w <- replace(rep(1, nrow(cs$d)), 8L, 0)
  expect_error(halforder_residual_fit(cs, w),
               "records of weight 0 is singular at the current parameters", fixed = TRUE)
})

test_that("units of two traits of weight 0 give the fit without them", {
  cs <- bivariate_case(nsire = 100L, per = 20L, miss = 0.1)
  set.seed(4)
  w <- round(runif(cs$n, 0.5, 2), 3)
  out <- c(3L, 50L, 51L, 777L, cs$n)
  f <- run_aidata(with_record_weights(bivariate_fixture(cs), replace(w, out, 0)))
  kept <- cs
  kept$n <- cs$n - length(out)
  kept$sire <- cs$sire[-out]
  kept$y <- cs$y[-out, ]
  g <- run_aidata(with_record_weights(bivariate_fixture(kept), w[-out]))
  expect_identical(f$converge, 1L)
  expect_identical(f$nedf, g$nedf)
  expect_equal(f$gammas, g$gammas, tolerance = 1e-8)
  expect_equal(f$loglik, g$loglik, tolerance = 1e-8)
  expect_equal(f$coefficients, g$coefficients, tolerance = 1e-8)
})

# The warnings of a fit, and the fit.
with_warnings <- function(expr) {
  ws <- character(0)
  f <- withCallingHandlers(expr, warning = function(w) {
    ws <<- c(ws, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = f, warnings = ws)
}

test_that("negative and missing weights are fitted as 0, as their warnings say, in every model", {
  # Each model with a record's weight made negative or NA against the fit of
  # the data without that record (with the subjects x AR(1) residual, whose
  # units must stay whole, the fit with the weight 0 that the tests above
  # check against gls).  In a binomial model the weights are the totals.
  set.seed(2)
  n <- 1200L
  d <- data.frame(A = factor(rep(1:3, length.out = n)), B = factor(rep(seq_len(60), each = 20)),
                  x = round(runif(n), 3))
  d$y <- 1 + as.numeric(d$A) / 2 + d$x + rnorm(60)[as.integer(d$B)] + rnorm(n)
  d$w <- round(runif(n, 0.5, 2), 3)
  u <- rnorm(60, sd = 0.7)[as.integer(d$B)]
  d$p <- rbinom(n, 5, plogis(-0.2 + 0.3 * as.numeric(d$A) + 0.5 * d$x + u)) / 5
  d$n <- 5
  d$k <- rpois(n, exp(0.3 + 0.2 * as.numeric(d$A) + 0.5 * d$x + u))
  vc <- function(dd) with_record_weights(fixture_lmm(dd, "y", fixed = "A", covariates = "x",
                                                     random = "B"), dd$w)
  glmm <- function(y, id, link, total = NULL, ghq = NULL) function(dd) {
    a <- fixture_glm(dd, y, id, link, fixed = "A", covariates = "x", random = "B", total = total,
                     options = list(maxit = 30L))
    if (is.null(total)) a <- with_record_weights(a, dd$w)
    a$aiOptions$ghq <- ghq
    a
  }
  ar1 <- ar1_case(ns = 200L)
  ar1$data$w <- 1
  bv <- bivariate_case(nsire = 100L, per = 20L, miss = 0.1)
  bv_w <- round(runif(bv$n, 0.5, 2), 3)
  bivariate <- function(keep, w) {
    cs <- bv
    cs$n <- length(keep)
    cs$sire <- bv$sire[keep]
    cs$y <- bv$y[keep, , drop = FALSE]
    with_record_weights(bivariate_fixture(cs), w)
  }
  models <- list(
    list(name = "variance components", data = d, weight = "w", args = vc),
    list(name = "subjects x AR(1)", data = ar1$data, weight = "w",
         args = function(dd) with_record_weights(ar1$args, dd$w), whole_units = TRUE),
    list(name = "binomial totals", data = d, weight = "n", args = glmm("p", 2L, 2L, total = "n")),
    list(name = "Poisson", data = d, weight = "w", args = glmm("k", 3L, 5L)),
    list(name = "binomial quadrature", data = d, weight = "n",
         args = glmm("p", 2L, 2L, total = "n", ghq = list(factor = "B", points = 5L))),
    list(name = "two traits", data = data.frame(w = bv_w), weight = "w",
         args = function(dd) bivariate(seq_len(nrow(dd)), dd$w),
         without = function(r) bivariate(seq_len(bv$n)[-r], bv_w[-r])))
  bad <- list(list(value = -1, text = "1 negative weights may have been treated as zero"),
              list(value = NA, text = "1 missing (NA) weights were treated as zero"))
  # A fit with its warnings, its console output (the GLM summaries) dropped.
  quiet <- function(a) {
    utils::capture.output(r <- with_warnings(suppressMessages(run_aidata(a))))
    r
  }
  for (m in models) {
    r <- 9L
    ref <- if (isTRUE(m$whole_units)) {
      dd <- m$data
      dd[[m$weight]][r] <- 0
      m$args(dd)
    } else if (!is.null(m$without)) {
      m$without(r)
    } else {
      m$args(m$data[-r, ])
    }
    g <- quiet(ref)
    expect_false(any(grepl("weights", g$warnings)), info = m$name)
    for (b in bad) {
      dd <- m$data
      dd[[m$weight]][r] <- b$value
      got <- quiet(m$args(dd))
      what <- paste(m$name, b$value)
      expect_identical(grep("weights", got$warnings, value = TRUE), b$text, info = what)
      expect_identical(got$fit$nedf, g$fit$nedf, info = what)
      expect_equal(got$fit$loglik, g$fit$loglik, tolerance = 1e-8, info = what)
      expect_equal(got$fit$gammas, g$fit$gammas, tolerance = 1e-6, info = what)
      expect_equal(got$fit$coefficients, g$fit$coefficients, tolerance = 1e-6, info = what)
    }
  }
  # Several of each are counted, each by its own warning.
  dd <- d
  dd$w[c(3L, 50L)] <- c(-0.5, -2)
  dd$w[77L] <- NA
  got <- with_warnings(run_aidata(vc(dd)))
  expect_setequal(grep("weights", got$warnings, value = TRUE),
                  c("2 negative weights may have been treated as zero",
                    "1 missing (NA) weights were treated as zero"))
  expect_identical(got$fit$nedf, run_aidata(vc(d[-c(3L, 50L, 77L), ]))$nedf)
})

# Successes out of 5 in ng groups x 6 times with a random group intercept
# and an AR(1) latent term; the fit's residual is groups x AR(1).
binomial_ar1 <- function(ng = 60L, nt = 6L) {
  set.seed(21)
  g <- rep(seq_len(ng), each = nt)
  e <- as.vector(replicate(ng, arima.sim(list(ar = 0.7), nt, sd = 0.8)))
  x <- round(runif(ng * nt, -1, 1), 3)
  eta <- -0.3 + 0.8 * x + rnorm(ng, sd = 0.7)[g] + e
  d <- data.frame(y = rbinom(ng * nt, 5, plogis(eta)) / 5, x = x, n = 5,
                  g = factor(paste0("G", g), levels = paste0("G", seq_len(ng))))
  args <- function(dd) {
    a <- fixture_glm(dd, "y", 2, 2, covariates = "x", random = "g", total = "n",
                     options = list(maxit = 60L, extra = 4L))
    ar1 <- fixture_struc(nt, 1L, 1L)
    ar1["code"] <- 1L
    a$Rparam <- list(R = list(
      variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L, size = nrow(dd)),
      g = identity_component(ng),
      time = list(struc = ar1, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "cor")))
    a
  }
  list(data = d, ng = ng, nt = nt, args = args)
}

test_that("a missing response of a binomial GLMM with an AR(1) residual leaves its record out", {
  cs <- binomial_ar1()
  out <- c(8L, 9L, 200L)
  d <- cs$data
  d$y[out] <- NA
  f <- suppressWarnings(fit_glm(cs$args(d)))
  expect_identical(f$converge, 1L)
  # Dense REML-PQL on the records kept, with their part of the AR(1).
  k <- d[-out, ]
  X <- cbind(1, k$x)
  Z <- outer(as.integer(k$g), seq_len(cs$ng), "==") * 1
  ar1 <- function(phi) {
    kronecker(diag(cs$ng), phi^abs(outer(seq_len(cs$nt), seq_len(cs$nt), "-")))[-out, -out]
  }
  r <- pql_structured(k$y, k$n, X, Z, binomial(), ar1, 0.3, tanh, atanh)
  expect_equal(unname(c(f$gammas["g"], f$gammas[f$gammas.type == 3L])),
               unname(r$est[c("v", "rho")]), tolerance = 1e-4)
  eta <- drop(cbind(X, Z) %*% f$coefficients[-1][c(1, 2, 2 + seq_len(cs$ng))])
  expect_equal(eta, r$eta, tolerance = 1e-6)
  # No response at all: nothing to fit.
  d$y <- NA_real_
  expect_identical(glm_error(cs$args(d))$error,
                   "Every response of the model is missing (NA): there is no record to fit.")
})

test_that("a generalized model with two residual sections is refused as not fitted", {
  cs <- binomial_ar1(ng = 10L)
  a <- cs$args(cs$data)
  a$Rparam <- list(R1 = idv_section(30L, "R1", "F"), R2 = idv_section(30L, "R2", "F"))
  expect_identical(glm_error(a)$error,
                   paste("Generalized models with several residual sections are not fitted by",
                         "this version (Rparam has 2 sections; family code 2)."))
})

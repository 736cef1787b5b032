# Adaptive Gauss-Hermite quadrature over one random intercept (aiOptions key
# `ghq`) against lme4::glmer(nAGQ = k): one point is the Laplace fit.

quad_fit <- function(d, y, id, link, fixed = character(0), covariates = character(0),
                     random = "g", total = NULL, offset = NULL, ghq = NULL) {
  opts <- list(maxit = 50L)
  opts$ghq <- ghq
  a <- fixture_glm(d, y, id, link, fixed = fixed, covariates = covariates, random = random,
                   total = total, options = opts)
  if (!is.null(offset)) a <- with_role_column(a, "off", d[[offset]], "Offset.col")
  suppressWarnings(fit_glm(a))
}

# Log-likelihood of the saturated model: glmer leaves it out of logLik when
# nAGQ > 1 (it reports the deviance residuals' sum there).
saturated <- function(y, n, fam) {
  if (fam$family == "binomial") sum(dbinom(round(y * n), n, y, log = TRUE)) else sum(dpois(y, y, log = TRUE))
}

quad_cases <- function() {
  set.seed(34)
  G <- 200
  s <- data.frame(g = factor(rep(seq_len(G), each = 5)), x = round(rnorm(5 * G), 3))
  u <- rnorm(G, 0, 1.2)
  s$yb <- rbinom(nrow(s), 1, plogis(-0.4 + 0.8 * s$x + u[as.integer(s$g)]))
  s$off <- round(runif(nrow(s), -0.5, 0.5), 3)
  s$yp <- rpois(nrow(s), exp(0.3 + 0.5 * s$x + s$off + 0.7 * u[as.integer(s$g)]))
  cb <- lme4::cbpp
  cb$y <- cb$incidence / cb$size
  cb$g <- cb$herd
  list(
    list(name = "cbpp", d = cb, y = "y", id = 2, link = 2, fam = binomial(), fixed = "period",
         cov = character(0), total = "size", n = cb$size,
         formula = cbind(incidence, size - incidence) ~ period + (1 | g)),
    list(name = "binary, 5 records a group", d = s, y = "yb", id = 2, link = 2, fam = binomial(),
         fixed = character(0), cov = "x", total = NULL, n = rep(1, nrow(s)), formula = yb ~ x + (1 | g)),
    list(name = "Poisson with an offset", d = s, y = "yp", id = 3, link = 5, fam = poisson(),
         fixed = character(0), cov = "x", total = NULL, offset = "off", n = rep(1, nrow(s)),
         formula = yp ~ x + offset(off) + (1 | g)))
}

test_that("fixed effects, variance and log-likelihood agree with glmer(nAGQ = 1 and 7) to 1e-3", {
  skip_if_not_installed("lme4")
  for (cs in quad_cases()) {
    X <- model.matrix(lme4::nobars(cs$formula), cs$d)
    for (k in c(1L, 7L)) {
      lab <- paste(cs$name, "k =", k)
      f <- quad_fit(cs$d, cs$y, cs$id, cs$link, fixed = cs$fixed, covariates = cs$cov,
                    total = cs$total, offset = cs$offset, ghq = list(factor = "g", points = k))
      m <- suppressWarnings(lme4::glmer(cs$formula, data = cs$d, family = cs$fam, nAGQ = k))
      expect_true(any(grepl(sprintf("quadrature of %d point", k), attr(f, "console"))), label = lab)
      # The fixed part of the linear predictor (the fits code factors apart).
      b <- f$coefficients
      nfix <- 1L + sum(vapply(cs$fixed, function(v) nlevels(cs$d[[v]]), 1L)) + length(cs$cov)
      Xa <- cbind(1, do.call(cbind, lapply(cs$fixed, function(v) model.matrix(~ cs$d[[v]] - 1))),
                  as.matrix(cs$d[cs$cov]))
      fixed_eta <- drop(Xa %*% b[1 + seq_len(nfix)])
      # glmer's Laplace fit of a Poisson model stops its conditional modes
      # early enough to move the estimates by a few parts in 1e3 (the exact
      # Laplace approximation is checked by hand below).
      tol <- if (cs$id == 3 && k == 1) 5e-3 else 1e-3
      expect_equal(unname(fixed_eta), unname(drop(X %*% lme4::fixef(m))), tolerance = tol, label = lab)
      expect_equal(unname(f$gammas["g"]), lme4::VarCorr(m)$g[1], tolerance = tol, label = lab)
      want <- as.numeric(logLik(m)) + if (k > 1) saturated(cs$d[[cs$y]], cs$n, cs$fam) else 0
      expect_equal(f$loglik, want, tolerance = 1e-3, label = lab)
      # The variance of a covariate's effect: the inverse of the negative
      # Hessian of the log-likelihood, as glmer's.
      if (length(cs$cov) == 1)
        expect_equal(unname(f$vcoeff[1 + nfix]), as.numeric(vcov(m)[cs$cov, cs$cov]), tolerance = 1e-2, label = lab)
      # Linear predictors (without the offset) from the quadrature estimates.
      off <- if (is.null(cs$offset)) 0 else cs$d[[cs$offset]]
      expect_equal(unname(f$linear.predictors), unname(predict(m)) - off, tolerance = tol, label = lab)
      # The group effects are the conditional modes.
      re <- b[1 + nfix + seq_len(nlevels(cs$d$g))]
      expect_equal(unname(re), unname(lme4::ranef(m)$g[, 1]), tolerance = 2e-2, label = lab)
    }
  }
})

test_that("the quadrature fit of one point is the Laplace fit, and more points change it", {
  skip_if_not_installed("lme4")
  cs <- quad_cases()[[2]]
  fit <- function(k) quad_fit(cs$d, cs$y, cs$id, cs$link, covariates = cs$cov,
                               ghq = if (k > 0) list(factor = "g", points = k))
  f1 <- fit(1L)
  f7 <- fit(7L)
  f0 <- fit(0L)  # off: the PQL fit
  expect_false(isTRUE(all.equal(f1$gammas, f0$gammas, tolerance = 1e-3)))
  expect_false(isTRUE(all.equal(f1$loglik, f7$loglik, tolerance = 1e-4)))
  # The Laplace log-likelihood, by hand, at the fit's estimates.
  b <- f1$coefficients
  v <- unname(f1$gammas["g"])
  eta0 <- b[2] + b[3] * cs$d$x
  ll <- 0
  for (g in levels(cs$d$g)) {
    i <- cs$d$g == g
    h <- function(u) sum(dbinom(cs$d$yb[i], 1, plogis(eta0[i] + u), log = TRUE)) + dnorm(u, 0, sqrt(v), log = TRUE)
    u <- optimize(h, c(-10, 10), maximum = TRUE, tol = 1e-10)$maximum
    p <- plogis(eta0[i] + u)
    ll <- ll + h(u) + 0.5 * log(2 * pi) - 0.5 * log(sum(p * (1 - p)) + 1 / v)
  }
  expect_equal(f1$loglik, ll, tolerance = 1e-8)
})

test_that("a quadrature request the model cannot serve ends with an error naming it", {
  cs <- quad_cases()[[1]]
  d <- cs$d
  d$h2 <- factor(rep(1:3, length.out = nrow(d)))
  base <- function(ghq, random = "g", id = 2, link = 2, known = list()) {
    a <- fixture_glm(d, "y", id, link, fixed = "period", random = random, total = "size",
                     options = list(maxit = 30L))
    a$aiOptions$ghq <- ghq
    a
  }
  cases <- list(
    list(a = base(list(factor = "herd", points = 7L)), msg = "'herd'.*not a term of the model"),
    list(a = base(list(factor = "period", points = 7L)), msg = "'period'.*fixed term"),
    list(a = base(list(factor = "g", points = 0L)), msg = "'points' must be a whole number from 1 to 25"),
    list(a = base(list(factor = "g", points = 26L)), msg = "'points' must be a whole number from 1 to 25"),
    list(a = base(list(factor = "g", points = 2.5)), msg = "'points' must be a whole number"),
    list(a = base(list(factor = "g")), msg = "'points'"),
    list(a = base(list(points = 7L)), msg = "'factor' must name the grouping factor"),
    list(a = base(list(factor = "g", points = 7L, adaptive = TRUE)), msg = "element 'adaptive'"),
    list(a = base(7L), msg = "key 'ghq' must be a list"),
    list(a = base(list(factor = "g", points = 7L), random = c("g", "h2")),
         msg = "one random term.*second random term 'h2'"),
    list(a = base(list(factor = "g", points = 7L), id = 1, link = 1),
         msg = "binomial or Poisson"))
  # A structured variance for the grouping factor: a known relationship
  # matrix between the herds.
  ks <- base(list(factor = "g", points = 7L))
  nl <- nlevels(d$g)
  A <- diag(nl) + 0.2
  dimnames(A) <- list(levels(d$g), levels(d$g))
  kn <- fixture_known(A)
  ks$ginverse$obj <- setNames(list(kn$value), kn$name)
  ks$ginverse$info$g <- kn$info
  ks$Gparam$g <- c(ks$Gparam$g["variance"],
                   list(g = list(struc = fixture_struc(nl, 0L, -7L, kn$name), initial = numeric(0),
                                 con = character(0), tgamma = integer(0), model = "giv")))
  cases[[length(cases) + 1]] <- list(a = ks, msg = "'g'.*structured variance model")
  for (cs2 in cases) {
    e <- glm_error(cs2$a)
    expect_match(e$error, cs2$msg, label = cs2$msg)
    expect_match(e$error, "ghq", fixed = TRUE, label = cs2$msg)
  }
  # A misspelt key is refused with the key it resembles.
  a <- base(NULL)
  a$aiOptions$gqh <- list(factor = "g", points = 7L)
  expect_match(glm_error(a)$error, "did you mean 'ghq'")
})

test_that("the AI matrix, Wald table, deviance, hat values and predictions are those at the quadrature estimates", {
  skip_if_not_installed("lme4")
  cs <- quad_cases()[[1]]
  d <- cs$d
  X <- model.matrix(~ period, d)
  Z <- model.matrix(~ g - 1, d)
  T <- cbind(X, Z)
  L <- cbind(1, rbind(0, diag(3)))  # the period means on the link scale
  # glmer to its optimum: both fits then agree to about 1e-6, and the
  # comparisons below hold to 2e-5.
  ctl <- lme4::glmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-10), tolPwrss = 1e-12)
  for (k in c(1L, 7L)) {
    lab <- paste("cbpp, k =", k)
    a <- fixture_glm(d, "y", 2, 2, fixed = "period", random = "g", total = "size",
                     options = list(maxit = 50L, denDF = -1L, ghq = list(factor = "g", points = k)))
    a$aiPredict <- predict_request(a, "period", list(list(classify = list(period = 1:4))))
    f <- suppressWarnings(fit_glm(a))
    m <- lme4::glmer(cs$formula, data = d, family = binomial(), nAGQ = k, control = ctl)
    b <- lme4::fixef(m)
    # The inverse of the pass at the estimates is the curvature of the
    # penalised weighted least squares there: glmer's vcov without the Hessian.
    V <- as.matrix(suppressWarnings(vcov(m, use.hessian = FALSE)))
    # Wald: the intercept is aliased, so period's row tests the four means.
    expect_equal(unname(f$noeff["period"]), 4, label = lab)
    expect_equal(unname(f$aov["period", "Finc"]) * 4, drop(b %*% solve(V, b)), tolerance = 2e-5, label = lab)
    p <- predicted_table(f, a$aiPredict, 1)
    expect_equal(unname(p[, 1]), drop(L %*% b), tolerance = 2e-5, label = lab)
    expect_equal(unname(p[, 2]), sqrt(diag(L %*% V %*% t(L))), tolerance = 2e-5, label = lab)
    # Minus the binomial deviance at glmer's fitted values.
    mu <- fitted(m)
    expect_equal(-f$deviance, sum(binomial()$dev.resids(d$y, mu, d$size)), tolerance = 2e-5, label = lab)
    # Hat values: x' C^-1 x with C the weighted mixed-model equations at
    # glmer's estimates (the residual variance is 1).
    gam <- lme4::VarCorr(m)$g[1]
    w <- d$size * mu * (1 - mu)
    C <- crossprod(T, w * T) + diag(c(rep(0, ncol(X)), rep(1 / gam, ncol(Z))))
    expect_equal(f$hat, unname(rowSums(T * t(solve(C, t(T))))), tolerance = 2e-5, label = lab)
    # The AI matrix (the result holds its inverse) of the working model at
    # the estimates: working variates z and weights w of the linear predictors.
    z <- predict(m) + (d$y - mu) / (mu * (1 - mu))
    ZZ <- tcrossprod(Z)
    Vi <- solve(diag(1 / w) + gam * ZZ)
    P <- Vi - Vi %*% X %*% solve(crossprod(X, Vi %*% X), crossprod(X, Vi))
    ai <- 0.5 * drop(t(z) %*% P %*% ZZ %*% P %*% ZZ %*% P %*% z)
    expect_equal(f$ai[1], 1 / ai, tolerance = 2e-5, label = lab)
  }
})

test_that("a covariate far from 0 or of a large scale: the same quadrature fit, or an error naming it", {
  # 1500 binary records of 150 groups; x in (0, 1).
  set.seed(31)
  G <- 150L
  d <- data.frame(A = factor(rep(1:3, length.out = 10L * G)), g = factor(rep(seq_len(G), each = 10)),
                  x = round(runif(10L * G), 3))
  u <- rnorm(G, 0, 0.7)
  d$y <- rbinom(nrow(d), 1, plogis(-0.2 + 0.3 * as.numeric(d$A) + 0.5 * d$x + u[as.integer(d$g)]))
  fit <- function(x) {
    e <- d
    e$x <- x
    quad_fit(e, "y", 2, 2, fixed = "A", covariates = "x", ghq = list(factor = "g", points = 5L))
  }
  m <- suppressWarnings(lme4::glmer(y ~ A + x + (1 | g), data = d, family = binomial(), nAGQ = 5))
  f0 <- fit(d$x)
  slope <- function(f) f$coefficients["x", 1]
  expect_equal(slope(f0), unname(lme4::fixef(m)[["x"]]), tolerance = 1e-3)
  for (cs in list(list("x 1e3", d$x * 1e3, 1e-3), list("x 1e-3", d$x * 1e-3, 1e3),
                  list("x + 500", d$x + 500, 1))) {
    t0 <- proc.time()[[3]]
    f <- fit(cs[[2]])
    expect_lt(proc.time()[[3]] - t0, 30)
    expect_identical(f$converge, 1L, info = cs[[1]])
    expect_lt(abs(f$loglik - f0$loglik), 1e-5)
    expect_equal(slope(f), slope(f0) * cs[[3]], tolerance = 1e-5, info = cs[[1]])
    expect_equal(f$gammas[["g"]], f0$gammas[["g"]], tolerance = 1e-5, info = cs[[1]])
  }
  # Nearly a multiple of the constant: refused, naming the covariate.
  e <- d
  e$x <- d$x + 1e6
  expect_error(quad_fit(e, "y", 2, 2, fixed = "A", covariates = "x", ghq = list(factor = "g", points = 5L)),
               "The covariate x \\(data column [0-9]+\\) has the standard deviation 0.2[0-9]* about its mean 1e\\+06 .*centre the covariate")
})

# Fits of terms that hold a half-order structure next to other structures,
# and of residual sections whose half-order matrix H is estimated, against
# the dense REML likelihood in R.

# Sites crossed with an AR(1) over 30 times.  The sites' matrix is diagonal,
# given at half order (order 4: two sites, two auxiliary levels) or at full
# order; `held` holds the second site's variance at 0 (half order only);
# `fastest` puts the sites' matrix second in the product (sites fastest).
halforder_ar1_case <- function() {
  set.seed(3)
  nt <- 30L
  d <- expand.grid(rep = 1:5, Time = factor(sprintf("T%02d", seq_len(nt))),
                   Site = factor(c("S1", "S2")))
  d <- d[sample(nrow(d), 260), ]
  d$x <- rnorm(nrow(d))
  ar <- 0.6^abs(outer(seq_len(nt), seq_len(nt), "-"))
  u <- cbind(t(chol(2 * ar)) %*% rnorm(nt), t(chol(ar)) %*% rnorm(nt))
  d$y <- 10 + as.numeric(d$Site) + 0.5 * d$x +
    u[cbind(as.integer(d$Time), as.integer(d$Site))] + rnorm(nrow(d))
  d <- d[order(d$Site, d$Time), ]
  Z <- model.matrix(~ Site:Time - 1, d)
  Z <- Z[, as.vector(t(outer(paste0("Site", c("S1", "S2")), paste0("Time", levels(d$Time)),
                             paste, sep = ":")))]
  list(d = d, nt = nt, Z = Z, X = cbind(x = d$x, model.matrix(~ Site - 1, d)))
}

halforder_ar1_fixture <- function(cs, half = TRUE, held = FALSE, fastest = FALSE) {
  d <- cs$d
  sites <- c("S1", "S2", if (half) c("a1", "a2"))
  lev <- outer(sites, levels(d$Time), paste, sep = ":")
  lev <- as.vector(if (fastest) lev else t(lev))
  d$ST <- factor(paste(d$Site, d$Time, sep = ":"), levels = lev)
  a <- fixture_lmm(d, "y", fixed = "Site", covariates = "x", random = "ST", keep_levels = TRUE)
  first <- us_component(2L, v = 1, cls = 8L)
  if (half) first$struc[c("order", "half")] <- c(4L, 2L)
  if (held) {
    first$initial[2] <- 0
    first$con[2] <- "F"
  }
  s <- fixture_struc(cs$nt, 1L, 1L)
  s["code"] <- 1L
  ar1 <- list(struc = s, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "ar1")
  a$Gparam$ST <- list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                      tgamma = 1L, size = length(lev)),
                      g1 = if (fastest) ar1 else first, g2 = if (fastest) first else ar1)
  a
}

# Dense REML of V = s2 (Z (diag(v) (x) A(phi)) Z' + I); th = (v1, v2, phi, s2).
halforder_ar1_reml <- function(cs) {
  D <- abs(outer(seq_len(cs$nt), seq_len(cs$nt), "-"))
  X <- cs$X
  y <- cs$d$y
  function(th) {
    V <- th[4] * (cs$Z %*% kronecker(diag(th[1:2]), th[3]^D) %*% t(cs$Z) + diag(length(y)))
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(y) %*% P %*% y)
  }
}

test_that("a half-order diagonal crossed with an AR(1) reaches the REML optimum", {
  cs <- halforder_ar1_case()
  reml <- halforder_ar1_reml(cs)
  # The dense optimum over log variances and atanh(phi), the second variance
  # free or held at 0.
  dense <- function(held) {
    to_th <- function(p) {
      v2 <- if (held) 0 else exp(p[4])
      c(exp(p[1]), v2, tanh(p[2]), exp(p[3]))
    }
    p0 <- c(0, 0.5, 0, if (!held) 0)
    o <- optim(p0, function(p) -reml(to_th(p)), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 500))
    list(th = to_th(o$par), loglik = -o$value)
  }
  opt <- list(free = dense(FALSE), held = dense(TRUE))
  cases <- list(
    full = list(half = FALSE, held = FALSE),
    half = list(half = TRUE, held = FALSE),
    "half, sites fastest" = list(half = TRUE, held = FALSE, fastest = TRUE),
    "half, second variance held at 0" = list(half = TRUE, held = TRUE))
  for (nm in names(cases)) {
    fit <- fit_with_warnings(do.call(halforder_ar1_fixture, c(list(cs), cases[[nm]])))
    g <- final_pass_gammas(fit)
    ref <- opt[[if (cases[[nm]]$held) "held" else "free"]]
    expect_equal(as.integer(fit$converge), 1L, info = nm)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-6, info = nm)
    expect_equal(unname(c(g[["1:1"]], g[["2:2"]], g[["phi"]], g[["Sigma2"]])), ref$th,
                 tolerance = 1e-3, info = nm)
  }
})

# The residual's matrix H at half order, estimated: its parameters' working
# variates belong to the records (dH times the auxiliary records'
# residuals) and their scores to the records' half of the augmented form.

# An L D L' H of order m (its parameters d_1, l_21, d_2, ... in packed order,
# given as such), and the derivatives of L D L' by them.
halforder_ldl <- function(p) {
  m <- (sqrt(8 * length(p) + 1) - 1) / 2
  st <- fixture_struc(m, length(p), 11L)
  st[c("code", "w8")] <- c(m, 1L)
  comp <- list(struc = st, initial = setNames(p, paste0("p", seq_along(p))),
               con = rep("U", length(p)), tgamma = rep(7L, length(p)), model = "ldl")
  L <- diag(m)
  L[upper.tri(L, TRUE)] <- p
  L <- t(L)
  dd <- diag(L)
  diag(L) <- 1
  e <- diag(m)
  dH <- list()
  for (i in seq_len(m)) for (r in seq_len(i))
    dH[[length(dH) + 1]] <- if (i == r) tcrossprod(L[, r]) else
      dd[r] * (tcrossprod(e[, i], L[, r]) + tcrossprod(L[, r], e[, i]))
  list(comp = comp, H = L %*% diag(dd) %*% t(L), dH = dH)
}

test_that("an estimated half-order residual matrix has the dense REML scores and AI matrix", {
  # One iteration from the start: the scores and the AI matrix (from the
  # inverse the fit returns) of g and H's parameters against the dense REML
  # of the records, for a diagonal, unstructured and L D L' H, H's index
  # fastest or slowest, with record weights, some of them 0 (a record with
  # its partner, a record's partner alone).
  ldl <- halforder_ldl(c(1.6, 0.3, 1.2, -0.2, 0.25, 0.9))
  forms <- list(
    diagonal = list(H = diag(c(2, 0.7)), dH = halforder_units(2, diagonal = TRUE)),
    unstructured = list(H = matrix(c(2, 0.8, 0.8, 1.5), 2), dH = halforder_units(2)),
    "L D L'" = list(H = ldl$H, dH = ldl$dH, comp = ldl$comp))
  set.seed(9)
  w <- round(runif(200, 0.5, 2), 2)
  for (nm in names(forms)) for (slowest in c(FALSE, TRUE)) for (weights in c("none", "some 0")) {
    fm <- forms[[nm]]
    cs <- halforder_residual_case(30L, fm$H, ng = 5L, seed = 3L)
    m <- cs$m
    wk <- if (weights == "none") rep(1, nrow(cs$d)) else
      replace(w[seq_len(nrow(cs$d))], c(1, 1 + m, 6 * m + 2, 10 * m + 1 + m), 0)
    a <- halforder_residual_fixture(cs, slowest = slowest, con = "P", comp = fm$comp,
                                    options = list(denDF = -1L, maxit = 1L, score = 1L))
    a$Gparam$grp$variance$initial[] <- 0.2
    f <- suppressWarnings(run_aidata(with_record_weights(a[names(a) != "order"], wk[a$order])))
    ref <- halforder_dense(cs, 0.2, fm$H, fm$dH, wk)
    info <- paste(nm, if (slowest) "slowest", "weights:", weights)
    pars <- c("grp", names(a$Rparam$R[[if (slowest) 2L else 3L]]$initial))
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-10, info = info)
    expect_equal(unname(f$score[pars]), ref$score, tolerance = 1e-6, info = info)
    inv <- packed_to_full(f$ai, f$nwv)
    free <- diag(inv) != 0
    expect_equal(solve(inv[free, free]), ref$ai, tolerance = 1e-6, ignore_attr = TRUE,
                 info = info)
  }
})

test_that("an estimated half-order residual matrix reaches the REML optimum at real size", {
  # 400 units: 800 records and 800 auxiliary records.  Against the dense
  # REML optimum of the records (AI steps from a start of its own) and the
  # same residual at full order.
  forms <- list(diagonal = list(H = diag(c(2, 0.7)), dH = halforder_units(2, diagonal = TRUE)),
                unstructured = list(H = matrix(c(2, 0.8, 0.8, 1.5), 2), dH = halforder_units(2)))
  for (nm in names(forms)) {
    fm <- forms[[nm]]
    cs <- halforder_residual_case(400L, fm$H, ng = 40L, seed = 7L)
    fit <- function(half) {
      a <- halforder_residual_fixture(cs, half = half, con = "P",
                                      options = list(denDF = -1L, extra = 5L, workspace = 2e7))
      a$Rparam$R$pos$initial[] <- if (nm == "diagonal") c(1, 1) else c(1, 0.1, 1)
      run_aidata(a[names(a) != "order"])
    }
    f <- fit(TRUE)
    g <- fit(FALSE)
    pars <- function(fit) fit$gammas[c("grp", names(fit$gammas)[grepl(":", names(fit$gammas))])]
    th <- c(0.1, if (nm == "diagonal") c(1, 1) else c(1, 0.1, 1))
    Hof <- function(th) Reduce(`+`, Map(`*`, th[-1], fm$dH))
    for (it in 1:30) {
      ref <- halforder_dense(cs, th[1], Hof(th), fm$dH)
      step <- solve(ref$ai, ref$score)
      th <- th + step
      if (max(abs(step)) < 1e-10) break
    }
    ref <- halforder_dense(cs, th[1], Hof(th), fm$dH)
    expect_identical(f$converge, 1L, info = nm)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-6, info = nm)
    expect_equal(unname(pars(f)), th, tolerance = 1e-4, info = nm)
    expect_identical(g$converge, 1L, info = nm)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-8, info = nm)
    expect_equal(pars(f), pars(g), tolerance = 1e-6, info = nm)
  }
})

test_that("a half-order residual structure of another class or with its own scale is refused", {
  cs <- halforder_residual_case(20L, diag(c(1, 0.5)), ng = 5L)
  ar1 <- fixture_struc(4L, 1L, 1L)
  ar1["code"] <- 1L
  scaled <- us_component(2L, v = 1, cls = 8L)
  scaled$initial <- c(scaled$initial, s = 2)
  scaled$con <- c(scaled$con, "F")
  scaled$tgamma <- c(scaled$tgamma, 2L)
  scaled$struc[c("npar", "scale")] <- c(3L, 1L)
  cases <- list(
    "an autoregressive matrix" = list(
      comp = list(struc = ar1, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "ar1"),
      msg = "a half-order residual structure is a diagonal, unstructured or L D L' matrix"),
    "a diagonal matrix with its own scale" = list(
      comp = scaled, msg = "a half-order residual structure with its own scale is not fitted"))
  for (nm in names(cases)) {
    a <- halforder_residual_fixture(cs, comp = cases[[nm]]$comp, con = "P")
    a$Rparam$R$pos$con[] <- cases[[nm]]$comp$con
    expect_error(run_aidata(a[names(a) != "order"]), cases[[nm]]$msg, fixed = TRUE, info = nm)
  }
})

test_that("a half-order random structure of a class without a half-order form is refused", {
  # Their half-order evaluation is not the model's matrix: such fits ended
  # with a singular AI matrix or a wrong optimum.
  cs <- halforder_ar1_case()
  cases <- list(
    identity = list(cls = 0L, init = c(s = 1), code = 0L, tg = 2L),
    autoregressive = list(cls = 1L, init = c(phi = 0.3), code = 1L, tg = 3L),
    correlation = list(cls = 5L, init = c(r = 0.2), code = 1L, tg = 3L),
    antedependence = list(cls = 12L, init = c(d1 = 1, l = 0.1, d2 = 1), code = 1L,
                          tg = c(2L, 7L, 2L)))
  for (nm in names(cases)) {
    cc <- cases[[nm]]
    a <- halforder_ar1_fixture(cs)
    st <- a$Gparam$ST$g1$struc
    st[c("class", "npar", "code")] <- c(cc$cls, length(cc$init), cc$code)
    a$Gparam$ST$g1 <- list(struc = st, initial = cc$init, con = rep("U", length(cc$init)),
                           tgamma = cc$tg, model = nm)
    expect_error(run_aidata(a), sprintf(paste0(
      "is of half order (struc word 15 = 2), which a structure of class %d has not: a ",
      "half-order structure is a diagonal, unstructured or L D L' matrix (class 8, 9 or 11)"),
      cc$cls), fixed = TRUE, info = nm)
  }
})

# The residual units x H with the units correlated: an AR(1) of phi over
# the units (estimated) beside the half-order H, V = A(phi) (x) H + g Z Z'
# over the records (the residual scale held at 1).  The records' errors are
# drawn with that covariance.
halforder_ar1_units_case <- function(nu, H, phi, seed) {
  cs <- halforder_residual_case(nu, H, ng = 30L, seed = seed)
  A <- phi^abs(outer(seq_len(nu), seq_len(nu), "-"))
  d <- cs$d
  e <- t(chol(H)) %*% matrix(rnorm(cs$m * nu), cs$m) %*% chol(A)
  cs$d$y[cs$real] <- 5 + 0.5 * d$x[cs$real] + rnorm(cs$ng, sd = 0.8)[d$grp[cs$real]] +
    as.vector(e)
  cs
}

halforder_ar1_units_fixture <- function(cs, start, slowest = FALSE, options = list(denDF = -1L)) {
  a <- halforder_residual_fixture(cs, con = "P", slowest = slowest, options = options)
  s <- fixture_struc(cs$nu, 1L, 1L)
  s["code"] <- 1L
  a$Rparam$R$units <- list(struc = s, initial = c(phi = start[2]), con = "U", tgamma = 3L,
                           model = "ar1")
  a$Gparam$grp$variance$initial[] <- start[1]
  a$Rparam$R$pos$initial[] <- start[-(1:2)]
  a[names(a) != "order"]
}

# Dense REML of the records: th = (g, phi, H's parameters); the
# log-likelihood, the scores and the AI matrix.
halforder_ar1_units_dense <- function(cs, th, dH) {
  d <- cs$d
  D <- abs(outer(seq_len(cs$nu), seq_len(cs$nu), "-"))
  X <- cbind(1, d$x[cs$real])
  Z <- outer(d$grp[cs$real], seq_len(cs$ng), "==") * 1
  y <- d$y[cs$real]
  H <- Reduce(`+`, Map(`*`, th[-(1:2)], dH))
  A <- th[2]^D
  V <- kronecker(A, H) + th[1] * tcrossprod(Z)
  Vi <- solve(V)
  ViX <- Vi %*% X
  XVX <- crossprod(X, ViX)
  P <- Vi - ViX %*% solve(XVX, t(ViX))
  Py <- P %*% y
  dV <- c(list(tcrossprod(Z), kronecker(D * th[2]^pmax(D - 1, 0), H)),
          lapply(dH, function(E) kronecker(A, E)))
  u <- vapply(dV, function(M) as.vector(M %*% Py), numeric(length(y)))
  score <- vapply(seq_along(dV), function(k) -0.5 * (sum(P * dV[[k]]) - sum(Py * u[, k])), 0)
  list(loglik = -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + sum(y * Py)),
       score = score, ai = 0.5 * crossprod(u, P %*% u))
}

test_that("a half-order residual beside an estimated AR(1) of the units matches the dense REML", {
  # 300 units of two records and two auxiliary records.  One iteration from
  # the start (the log-likelihood, the scores and the AI matrix), H's index
  # fastest or slowest; then the REML optimum against dense AI steps.
  forms <- list(diagonal = list(H = diag(c(2, 0.7)), dH = halforder_units(2, diagonal = TRUE),
                                start = c(1, 1)),
                unstructured = list(H = matrix(c(2, 0.8, 0.8, 1.5), 2), dH = halforder_units(2),
                                    start = c(1, 0.1, 1)))
  for (nm in names(forms)) {
    fm <- forms[[nm]]
    cs <- halforder_ar1_units_case(300L, fm$H, phi = 0.5, seed = 11L)
    pars <- function(fit) fit$gammas[c("grp", "phi", grep(":", names(fit$gammas), value = TRUE))]
    th0 <- c(0.4, 0.3, fm$start)
    ref <- halforder_ar1_units_dense(cs, th0, fm$dH)
    for (slowest in c(FALSE, TRUE)) {
      info <- paste(nm, if (slowest) "slowest")
      f <- suppressWarnings(run_aidata(halforder_ar1_units_fixture(
        cs, th0, slowest = slowest,
        options = list(denDF = -1L, maxit = 1L, score = 1L, workspace = 2e7))))
      expect_equal(f$loglik, ref$loglik, tolerance = 1e-9, info = info)
      expect_equal(unname(f$score[names(pars(f))]), ref$score, tolerance = 1e-8, info = info)
      # The AI rows follow the variance parameters (the residual scale, held,
      # has an empty row); taken in the order of the reference.
      inv <- packed_to_full(f$ai, f$nwv)
      free <- diag(inv) != 0
      at <- match(names(pars(f)), utils::tail(names(f$gammas), f$nwv)[free])
      ai <- solve(inv[free, free])[at, at]
      expect_equal(ai, ref$ai, tolerance = 1e-8, ignore_attr = TRUE, info = info)
    }
    th <- th0
    for (it in 1:40) {
      r <- halforder_ar1_units_dense(cs, th, fm$dH)
      step <- solve(r$ai, r$score)
      th <- th + step
      if (max(abs(step)) < 1e-10) break
    }
    r <- halforder_ar1_units_dense(cs, th, fm$dH)
    f <- run_aidata(halforder_ar1_units_fixture(
      cs, th0, options = list(denDF = -1L, workspace = 2e7)))
    expect_identical(f$converge, 1L, info = nm)
    expect_equal(f$loglik, r$loglik, tolerance = 1e-6, info = nm)
    expect_equal(unname(pars(f)), th, tolerance = 1e-4, info = nm)
  }
})

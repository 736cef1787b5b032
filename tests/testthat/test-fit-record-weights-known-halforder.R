# Records of weight 0 beside a residual known matrix with a parameter of its
# own and beside two half-order residual structures: the fit leaves them out
# as if they were not in the data, as the fit of the records kept and a dense
# REML of them show.

# y ~ x + random g over nb blocks of three records; the residual theta K,
# K a known block-diagonal correlation (each block its own, or `Kb` in
# every block), theta estimated and the section's variance held at 1.
known_block_residual_case <- function(nb = 100L, Kb = NULL, seed = 1L) {
  set.seed(seed)
  n <- 3L * nb
  blocks <- if (is.null(Kb)) {
    lapply(runif(nb, 0.2, 0.7), function(r) r^abs(outer(1:3, 1:3, "-")))
  } else {
    rep(list(Kb), nb)
  }
  K <- matrix(0, n, n)
  for (b in seq_len(nb)) K[3L * b - 2:0, 3L * b - 2:0] <- blocks[[b]]
  d <- data.frame(x = round(rnorm(n), 3), g = factor(sample(1:20, n, TRUE)))
  d$y <- 1 + 0.5 * d$x + rnorm(20, sd = 0.7)[as.integer(d$g)] + drop(t(chol(2 * K)) %*% rnorm(n))
  list(d = d, K = K, Kb = Kb, n = n, nb = nb)
}

# Its fit over the records `keep` with weights w (of those records): K as a
# relationship matrix of the records, its inverse as sparse triplets, or
# (`units x block`, all records) the identity of the blocks times Kb.
# `own` FALSE: K without a parameter, the section's variance estimated.
known_residual_fit <- function(cs, w, form, keep = rep(TRUE, cs$n), own = TRUE) {
  d <- cs$d[keep, ]
  a <- fixture_lmm(d, "y", covariates = "x", random = "g", options = list(denDF = -1L))
  Kk <- cs$K[keep, keep]
  theta <- if (own) {
    list(initial = c(theta = 1.5), con = "P", tgamma = 1L, model = "giv")
  } else {
    list(initial = numeric(0), con = character(0), tgamma = integer(0), model = "giv")
  }
  comps <- switch(form,
    "dense" = {
      a <- with_known_residual(a, Kk, name = "K")
      list(units = c(list(struc = fixture_struc(nrow(d), as.integer(own), -7L, "K")), theta))
    },
    "sparse inverse" = {
      Ki <- solve(Kk)
      idx <- which(lower.tri(Ki, diag = TRUE) & abs(Ki) > 1e-12, arr.ind = TRUE)
      idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]
      a <- with_known_residual(a, cbind(row = idx[, 1], column = idx[, 2], value = Ki[idx]), 1L,
                               as.numeric(determinant(Kk)$modulus), name = "K")
      list(units = c(list(struc = fixture_struc(nrow(d), as.integer(own), -7L, "K")), theta))
    },
    "units x block" = {
      a <- with_known_residual(a, cs$Kb, name = "Kb", component = "blk")
      list(units = identity_component(cs$nb),
           blk = c(list(struc = fixture_struc(3L, as.integer(own), -7L, "Kb")), theta))
    })
  a$Rparam <- list(R = c(list(variance = list(model = "str", initial = c(R = 1),
                                               con = if (own) "F" else "P", tgamma = 1L,
                                               size = nrow(d))), comps))
  run_aidata(with_record_weights(a, w))
}

test_that("records of weight 0 beside a residual known matrix with a parameter of its own give the fit without them", {
  # The fit of the records kept (their own part of K) and the dense REML of
  # those records, V = theta K(kept) / sqrt(w w') + s_g Z Z'.
  cs <- list(blocks = known_block_residual_case(),
             block = known_block_residual_case(Kb = matrix(c(1, 0.5, 0.2, 0.5, 1, 0.4, 0.2, 0.4, 1), 3),
                                               seed = 2L))
  # Without a parameter of its own (the section's variance estimated) K
  # couples the records of the data pass too.
  cases <- list(list(cs = "blocks", form = "dense"), list(cs = "blocks", form = "sparse inverse"),
                list(cs = "block", form = "units x block"),
                list(cs = "blocks", form = "dense", own = FALSE))
  # Records left out: a block's first, a block's last two, a whole block, one
  # inside a block.
  out <- c(1L, 5L, 6L, 100L, 151:153, 299L)
  for (k in cases) {
    ck <- cs[[k$cs]]
    set.seed(3)
    w <- round(runif(ck$n, 0.5, 2), 2)
    w[out] <- 0
    keep <- w > 0
    own <- !isFALSE(k$own)
    info <- paste(k$form, if (!own) "without a parameter")
    f <- known_residual_fit(ck, w, k$form, own = own)
    # The records kept on their own: the known matrix their part of K.
    g <- known_residual_fit(ck, w[keep], if (k$form == "units x block") "dense" else k$form, keep,
                            own = own)
    expect_identical(f$converge, 1L, info = info)
    expect_identical(f$nedf, sum(keep) - 2L, info = info)
    expect_identical(f$nedf, g$nedf, info = info)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-8, info = info)
    expect_equal(f$gammas, g$gammas, tolerance = 1e-6, info = info)
    expect_equal(f$sigma2, g$sigma2, tolerance = 1e-6, info = info)
    expect_equal(f$coefficients, g$coefficients, tolerance = 1e-6, info = info)
    X <- cbind(1, ck$d$x[keep])
    Z <- outer(as.integer(ck$d$g[keep]), seq_len(20), "==") * 1
    iw <- 1 / sqrt(w[keep])
    Kw <- ck$K[keep, keep] * outer(iw, iw)
    y <- ck$d$y[keep]
    reml <- function(p) dense_reml_loglik(exp(p[1]) * Kw + exp(p[2]) * tcrossprod(Z), X, y)
    o <- optim(c(log(2), log(0.5)), function(p) -reml(p), method = "L-BFGS-B",
               lower = c(-3, -6), upper = c(3, 3), control = list(factr = 1))
    expect_lt(abs(f$loglik + o$value), 1e-5)
    # theta K + s_g Z Z', or sigma2 (K + gamma_g Z Z').
    est <- if (own) c(f$gammas[["theta"]], f$gammas[["g"]]) else f$sigma2 * c(1, f$gammas[["g"]])
    expect_equal(unname(est), exp(o$par), tolerance = 1e-4, info = info)
  }
})

test_that("records of weight 0 beside two half-order residual structures give the fit without them", {
  # units x H1 x H2, both at half order: the records are the positions in
  # the first halves of both; a record left out takes the auxiliary records
  # of its block along, an auxiliary record of either kind left out alone
  # changes nothing the records see.  Against H1 x H2 at full order over the
  # records (which leaves its records of weight 0 out by the kept records'
  # own inverse) and a dense REML of the records kept; 400 records.
  cs <- two_halforder_case(100L, matrix(c(2, 0.8, 0.8, 1.5), 2), diag(c(1, 0.6)))
  # Positions of unit u: 16 (u - 1) + 4 (p1 - 1) + p2.
  pos <- function(u, p1, p2) 16L * (u - 1L) + 4L * (p1 - 1L) + p2
  cases <- list(
    "two records of a unit, a record with an auxiliary record of its block" =
      list(out = c(pos(2, 1, 1), pos(2, 1, 2), pos(7, 2, 2), pos(7, 4, 4)), con1 = "F"),
    "auxiliary records alone, of each kind" =
      list(out = c(pos(3, 1, 3), pos(4, 3, 2), pos(5, 3, 3), pos(5, 4, 4)), con1 = "F"),
    "a whole unit, records in other units, H1 estimated" =
      list(out = c(pos(9, 1, 1), pos(9, 1, 2), pos(9, 2, 1), pos(9, 2, 2), pos(30, 2, 1),
                   pos(31, 1, 4), pos(60, 1, 2)), con1 = "U", weighted = TRUE))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    set.seed(9)
    w <- if (isTRUE(k$weighted)) round(runif(nrow(cs$d), 0.5, 2), 2) else rep(1, nrow(cs$d))
    w[k$out] <- 0
    f <- two_halforder_fit(cs, w, con1 = k$con1)
    g <- two_halforder_fit(cs, w[cs$real], half = FALSE, con1 = k$con1)
    kept <- cs$real & w > 0
    expect_identical(f$converge, 1L, info = nm)
    expect_identical(f$nedf, sum(kept) - 2L, info = nm)
    expect_identical(g$nedf, f$nedf, info = nm)
    expect_equal(f$loglik, g$loglik, tolerance = 1e-8, info = nm)
    free <- function(fit) fit$gammas[fit$gammas.con != 4L & fit$gammas != 0]
    expect_equal(free(f), free(g), tolerance = 1e-6, info = nm)
    fixed <- function(fit) fit$coefficients[c("(Intercept)", "x", grep("^grp", names(fit$coefficients), value = TRUE))]
    expect_equal(fixed(f), fixed(g), tolerance = 1e-6, info = nm)
    if (k$con1 == "F") {
      d <- cs$d
      X <- cbind(1, d$x[kept])
      Z <- outer(d$grp[kept], seq_len(cs$ng), "==") * 1
      iw <- 1 / sqrt(w[kept])
      R <- kronecker(diag(cs$nu), kronecker(cs$H1, cs$H2))[kept[cs$real], kept[cs$real]] *
        outer(iw, iw)
      o <- scaled_dense_reml(R, Z, X, d$y[kept])
      expect_lt(abs(f$loglik + o$value), 1e-5)
      expect_equal(c(f$sigma2, f$gammas[["grp"]]), exp(o$par), tolerance = 1e-4, info = nm)
    }
  }
})

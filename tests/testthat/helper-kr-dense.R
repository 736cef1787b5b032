# A dense evaluation of the Kenward-Roger denominator df and F factor of the
# incremental Wald tests, shared by the tests of structured models.
#
# V = sigma2 H(theta): `H` the matrix at the parameters of the final pass,
# `dH` the derivatives dH/dtheta in the order of the fit's AI rows, with NULL
# for the residual scale (its M is the identity); `W` the inverse AI matrix
# (the covariance of the parameters) in the same order.  `X` the fixed
# design, `assign` the term (in fitting order) of each column.  Each term is
# tested in the model of the terms fitted up to and including it.  Returns
# m and fadj by term in fitting order, and with the response `y` and the
# scale `sigma2` of the final pass the Wald F of each term (without the
# factor).
dense_kr_incremental <- function(X, assign, H, dH, W, y = NULL, sigma2 = 1) {
  Hi <- solve(H)
  nt <- max(assign)
  m <- fadj <- wald <- numeric(nt)
  for (k in seq_len(nt)) {
    cols <- which(assign <= k)
    Xk <- X[, cols, drop = FALSE]
    L <- which(assign[cols] == k)
    HiX <- Hi %*% Xk
    C <- solve(crossprod(Xk, HiX))
    M <- lapply(dH, function(h) {
      if (is.null(h)) return(diag(length(L)))
      dC <- C %*% crossprod(HiX, h %*% HiX) %*% C
      solve(C[L, L, drop = FALSE], dC[L, L, drop = FALSE])
    })
    kr <- kr_df_from_m(M, W, length(L))
    m[k] <- kr[["m"]]
    fadj[k] <- kr[["fadj"]]
    if (!is.null(y)) {
      b <- (C %*% crossprod(HiX, y))[L]
      wald[k] <- drop(b %*% solve(C[L, L, drop = FALSE], b)) / length(L) / sigma2
    }
  }
  list(m = m, fadj = fadj, wald = wald)
}

# The packed upper triangle `ai` (by columns) of order n as a full matrix.
packed_to_full <- function(ai, n) {
  W <- matrix(0, n, n)
  W[upper.tri(W, TRUE)] <- ai[seq_len(n * (n + 1) / 2)]
  W[lower.tri(W)] <- t(W)[lower.tri(W)]
  W
}

# The parameters of the final pass of a fit (the tests belong to it): the
# last but one column of its trace.
final_pass_gammas <- function(fit) {
  tr <- fit$trace
  tr[, ncol(tr) - 1]
}

# A fit with the warnings it raised (and its console output swallowed).
fit_with_warnings <- function(args) {
  msgs <- character(0)
  capture.output(f <- withCallingHandlers(run_aidata(args), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  attr(f, "warnings") <- msgs
  f
}

# The checks of an algebraic denominator-df fit `alg` against the numerical
# method (`num`) and the dense reference `ref` (dense_kr_incremental with the
# response, terms in fitting order as the table): the df, and the F values
# as the Wald F times the factor e m / (m - 2), whose departure from 1 is
# compared.  `num_tolerance`: that of the numerical method's forward
# differences.
expect_kr_matches <- function(alg, num, ref, info = NULL, num_tolerance = 1e-3) {
  expect_false(any(grepl("Algebraic derivatives", attr(alg, "warnings"))), info = info)
  tab <- wald_table(alg)
  expect_false(anyNA(tab[, "denDF"]), info = info)
  expect_equal(unname(tab[, "denDF"]), pmin(ref$m, alg$nedf), tolerance = 1e-6, info = info)
  expect_equal(unname(tab[, "Finc"]) / ref$wald - 1, ref$fadj - 1, tolerance = 1e-6, info = info)
  expect_equal(wald_table(num)[, "denDF"], tab[, "denDF"], tolerance = num_tolerance, info = info)
  expect_equal(wald_table(num)[, "Finc"], tab[, "Finc"], tolerance = num_tolerance, info = info)
}

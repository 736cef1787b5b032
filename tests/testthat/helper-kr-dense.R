# A dense evaluation of the Kenward-Roger denominator df and F factor of the
# incremental Wald tests, shared by the tests of structured models.
#
# V = sigma2 H(theta): `H` the matrix at the parameters of the final pass,
# `dH` the derivatives dH/dtheta in the order of the fit's AI rows, with NULL
# for the residual scale (its M is the identity); `W` the inverse AI matrix
# (the covariance of the parameters) in the same order.  `X` the fixed
# design, `assign` the term (in fitting order) of each column.  Each term is
# tested in the model of the terms fitted up to and including it.  Returns
# m and fadj by term in fitting order.
dense_kr_incremental <- function(X, assign, H, dH, W) {
  Hi <- solve(H)
  nt <- max(assign)
  m <- fadj <- numeric(nt)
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
  }
  list(m = m, fadj = fadj)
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
# method (`num`), a fit without df (`none`, for the F factor) and the dense
# reference `ref` (dense_kr_incremental, terms in fitting order as the table).
expect_kr_matches <- function(alg, num, none, ref, info = NULL) {
  expect_false(any(grepl("Algebraic derivatives", attr(alg, "warnings"))), info = info)
  tab <- wald_table(alg)
  expect_false(anyNA(tab[, "denDF"]), info = info)
  expect_equal(unname(tab[, "denDF"]), pmin(ref$m, alg$nedf), tolerance = 1e-6, info = info)
  expect_equal(unname(tab[, "Finc"] / wald_table(none)[, "Finc"]) - 1, ref$fadj - 1,
               tolerance = 1e-6, info = info)
  expect_equal(wald_table(num)[, "denDF"], tab[, "denDF"], tolerance = 1e-3, info = info)
  expect_equal(wald_table(num)[, "Finc"], tab[, "Finc"], tolerance = 1e-3, info = info)
}

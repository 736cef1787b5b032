# Prediction requests in the coded form the fit entry reads (`aiPredict`),
# built for a fixture from readable statements.
#
#   predict_request(a, c("Variety", "N"),
#                   list(list(classify = list(Variety = 1:3)),           # N averaged
#                        list(classify = list(N = 1:4), sed = 0L),      # average SED only
#                        list(classify = list(Variety = 1:3),
#                             weights = list(N = c(.1, .2, .3, .4)))))
#
# Table factors are data columns of the fixture's model frame; a factor's
# level values are its level numbers, a covariate's values are given as they
# are.  Per statement: `classify` (values of the classified factors, the
# first varying slowest), `weights` (averaging weights), `generate` (factors
# averaged with equal weights over the levels present in the data), `sed`
# (nptabl slot 6: 1 variances, 2 SEDs, 3 both, 0 with `full = FALSE` the
# average SED only), `terms` (one code per model term, or NULL), `present`
# and `presentB` (the factors of the two PRESENT groups; a PRESENT factor that
# is not classified takes all its levels), `prwts` (user weights of the cells
# of the `present` factors, the factor named last varying fastest).  `associate` names one group of
# nested table factors, the outer first.
predict_request <- function(a, factors, statements, pvcol = 3L, associate = NULL) {
  facnam <- a$tamInter$facnam
  nf <- length(factors)
  npred <- length(statements)
  block0 <- integer(8 * nf)
  for (f in seq_len(nf)) {
    g <- match(factors[f], facnam)
    col <- match(factors[f], names(a$model_frame))
    # The trait dimension of a multivariate fit is no data column: position 0.
    if (identical(factors[f], "trait") && is.na(col)) col <- 0L
    if (is.na(g) || is.na(col)) stop("no model factor or column ", factors[f])
    block0[8 * (f - 1) + 1:2] <- c(g, col)
    # A factor's levels are those of its model factor.
    if (col == 0L || is.factor(a$model_frame[[col]]) || a$tamInter$flev[g] > 1)
      block0[8 * (f - 1) + 4] <- g
  }
  npfact <- block0
  nptabl <- integer(16 * npred)
  pvals <- numeric(0)
  ivals <- integer(0)
  nvalues <- 0L
  lenv <- 0L
  for (ip in seq_len(npred)) {
    s <- statements[[ip]]
    full <- is.null(s$full) || isTRUE(s$full)
    sed <- if (is.null(s$sed)) 3L else as.integer(s$sed)
    recs <- integer(8 * nf)
    cls <- names(s$classify)
    # PRESENT groups: A (codes -1, -2, ...) and B (-101, -102, ...).
    pcode <- c(setNames(-seq_along(s$present), s$present),
               setNames(-100L - seq_along(s$presentB), s$presentB))
    n <- 1L
    for (f in seq_len(nf)) {
      r <- 8 * (f - 1)
      nm <- factors[f]
      if (nm %in% cls) {
        v <- as.numeric(s$classify[[nm]])
        recs[r + 1:3] <- c(1L, length(pvals) + 1L, length(v))
        pvals <- c(pvals, v)
        n <- n * length(v)
      } else if (nm %in% names(pcode)) {
        v <- seq_len(a$tamInter$flev[match(nm, facnam)])
        recs[r + 2:3] <- c(length(pvals) + 1L, length(v))
        pvals <- c(pvals, v)
      } else if (!is.null(s$weights[[nm]])) {
        w <- as.numeric(s$weights[[nm]])
        recs[r + 4:5] <- c(length(pvals) + 1L, length(w))
        pvals <- c(pvals, w)
      } else if (nm %in% s$generate) {
        recs[r + 4:5] <- c(1L, 0L)
      }
      if (nm %in% names(pcode)) recs[r + 4] <- pcode[[nm]]
      recs[r + 6] <- -1L
    }
    # Stepping order: the classify factors in the order given, the first
    # slowest (the last record names the factor stepped first).
    ord <- match(rev(cls), factors)
    ord <- c(ord, setdiff(seq_len(nf), ord))
    for (i in seq_len(nf)) recs[8 * (nf - i) + 8] <- ord[i]
    npfact <- c(npfact, recs)
    t <- 16 * (ip - 1)
    nptabl[t + 6] <- if (full) sed else 0L
    nptabl[t + 5] <- 0L
    if (full && sed == 0L) nptabl[t + 5] <- 1L
    if (!is.null(s$terms)) {
      nptabl[t + 14] <- length(ivals) + 1L
      ivals <- c(ivals, as.integer(s$terms))
    }
    if (!is.null(s$slot13)) nptabl[t + 13] <- as.integer(s$slot13)
    if (!is.null(s$prwts)) {
      # User weights of the PRESENT cells, their count in front.
      pvals <- c(pvals, length(s$prwts), s$prwts)
      nptabl[t + 8] <- length(pvals) - length(s$prwts) + 1L
    }
    nvalues <- nvalues + n + if (full) 0L else 1L
    if (full) lenv <- lenv + (if (sed %% 2 == 1) n * (n + 1) / 2 else 0) +
      (if (sed >= 2) n * (n - 1) / 2 else 0)
  }
  if (length(associate)) {
    # One group of nested table factors, the outer first.
    nptabl[9] <- length(ivals) + 1L
    ivals <- c(ivals, length(associate), match(associate, factors))
  }
  lpwts <- length(pvals) + 1L
  gen <- sum(vapply(statements, function(s) {
    sum(vapply(s$generate, function(g) a$tamInter$flev[match(g, facnam)], 1))
  }, 1))
  pvals <- c(pvals, rep(0, 2 * nf + gen))
  list(npred = as.integer(npred), nfinmd = as.integer(nf), lnpvec = length(pvals),
       lpwts = as.integer(lpwts), lenPrdvals = as.integer(nvalues), pvcol = as.integer(pvcol),
       lenVpvals = as.integer(lenv), nptabl = as.integer(nptabl), npfact = as.integer(npfact),
       ivals = if (length(ivals)) ivals else integer(1), pvals = pvals)
}

# The predicted values and standard errors of statement ip of a fit.
predicted_table <- function(fit, request, ip) {
  last <- request$nptabl[16 * (seq_len(request$npred) - 1) + 15]
  p <- fit$prdvals
  ends <- cumsum(vapply(seq_len(request$npred), function(i) {
    n <- 1
    recs <- request$npfact[8 * request$nfinmd * i + seq_len(8 * request$nfinmd)]
    for (f in seq_len(request$nfinmd))
      if (recs[8 * (f - 1) + 1] > 0) n <- n * recs[8 * (f - 1) + 3]
    n + (request$nptabl[16 * (i - 1) + 5] + request$nptabl[16 * (i - 1) + 6] == 0)
  }, 1))
  first <- c(0, ends)[ip] + 1
  n <- ends[ip] - first + 1 - (request$nptabl[16 * (ip - 1) + 5] + request$nptabl[16 * (ip - 1) + 6] == 0)
  p[first:(first + n - 1), , drop = FALSE]
}

# A fit of y on A (3 levels, in blocks) and the `extra` model terms over the
# numeric data columns `cols`, with the prediction `statements` over the
# table factors A and `values` (data columns given by value, not by level;
# a column that no extra term names becomes a model factor outside the
# model; `setup` the column list of a level subset over several columns).
# Returns the fit, the request and the data with A.
predict_extra_terms <- function(cols, extra, values, statements, setup = NULL, seed = 7L) {
  set.seed(seed)
  n <- length(cols[[1]])
  A <- factor(rep(1:3, each = ceiling(n / 3))[seq_len(n)])
  y <- round(10 + as.numeric(A) + 0.3 * Reduce(`+`, cols) + rnorm(n, 0, 0.5), 3)
  names_used <- vapply(extra, function(e) e$name, "")
  for (v in setdiff(values, names_used))
    extra <- c(extra, list(list(name = v, w3 = v, flev = 1L, model = FALSE)))
  a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = character(0),
                      data = c(list(y = y), cols), extra = extra)
  a$model_frame$A <- A
  if (!is.null(setup))
    attr(a$model_frame, "Subset") <- list(list(Lvls = structure("s", ilevels = unlist(setup))))
  req <- predict_request(a, c("A", values), statements)
  req$npfact[8 * seq_along(values) + 4] <- 0L
  a$aiPredict <- req
  list(fit = run_aidata(a), req = req, d = cbind(data.frame(y = y, A = A), as.data.frame(cols)))
}

# Predictions of the lm fit m at the means of its model-matrix rows over the
# rows of `grid` that share a value of `group` (in the order the groups first
# appear), with their standard errors; aliased coefficients are dropped.
lm_mean_rows <- function(m, grid, group) {
  X <- model.matrix(delete.response(terms(m)), grid, xlev = m$xlevels)
  g <- factor(group, levels = unique(group))
  L <- rowsum(X, g, reorder = TRUE) / as.vector(table(g))
  ok <- !is.na(coef(m))
  L <- L[, ok, drop = FALSE]
  list(value = unname(drop(L %*% coef(m)[ok])),
       se = unname(sqrt(diag(L %*% vcov(m, complete = FALSE) %*% t(L)))))
}

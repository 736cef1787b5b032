# Breakers of the fuzz pass: each element of a valid argument set is broken in
# turn (removed, mistyped, NA, extreme, non-finite, empty, resized).

fuzz_breakers <- list(
  drop = function(x) NULL,
  text = function(x) "a",
  na = function(x) { if (length(x) && is.atomic(x)) { x[1] <- NA; x } else NA },
  int_max = function(x) { if (length(x) && is.numeric(x)) { x[1] <- .Machine$integer.max; x } else .Machine$integer.max },
  negative = function(x) { if (length(x) && is.numeric(x)) { x[1] <- -1L; x } else -1L },
  inf = function(x) { if (length(x) && is.numeric(x)) { x[1] <- Inf; x } else Inf },
  nan = function(x) { if (length(x) && is.numeric(x)) { x[1] <- NaN; x } else NaN },
  huge = function(x) { if (length(x) && is.numeric(x)) { x[1] <- 1e308; x } else 1e308 },
  tiny = function(x) { if (length(x) && is.numeric(x)) { x[1] <- 1e-310; x } else 1e-310 },
  empty = function(x) if (is.null(x) || !is.vector(x) && !is.factor(x) && !is.data.frame(x)) list() else x[0],
  double = function(x) c(x, x),
  short = function(x) if (is.environment(x) || is.language(x)) list() else if (length(x) > 1) x[-length(x)] else x[0]
)

# Paths to every element worth breaking: the arguments themselves, the
# elements of the list arguments (two levels deep for the variance lists),
# the columns and attributes of the model frame and every term-record word.
fuzz_paths <- function(a) {
  paths <- lapply(names(a), function(n) list(arg = n))
  for (n in c("tamInter", "ginverse", "aiOptions", "aiPredict"))
    paths <- c(paths, lapply(names(a[[n]]), function(e) list(arg = n, elem = e)))
  for (n in c("Rparam", "Gparam"))
    for (s in names(a[[n]])) for (p in names(a[[n]][[s]])) for (e in names(a[[n]][[s]][[p]]))
      paths <- c(paths, list(list(arg = n, elem = c(s, p, e))))
  for (e in c(names(a$model_frame),
              setdiff(names(attributes(a$model_frame)), c("names", "row.names", "class"))))
    paths <- c(paths, list(list(arg = "model_frame", col = e)))
  for (w in seq_along(a$tamInter$inter)) paths <- c(paths, list(list(arg = "tamInter", word = w)))
  paths
}

fuzz_break <- function(a, path, breaker) {
  if (!is.null(path$word)) {
    # A term-record word takes the breaker's value when it is a whole number
    # in range, else NA (which the reader refuses).
    v <- breaker(a$tamInter$inter[path$word])
    ok <- length(v) == 1 && is.numeric(v) && is.finite(v) && abs(v) <= .Machine$integer.max
    a$tamInter$inter[path$word] <- if (ok) as.integer(v) else NA_integer_
    return(a)
  }
  if (!is.null(path$col)) {
    df <- a$model_frame
    if (path$col %in% names(df)) {
      v <- breaker(df[[path$col]])
      if (is.null(v) || length(v) == nrow(df)) df[[path$col]] <- v  # columns keep their length
    } else {
      attr(df, path$col) <- breaker(attr(df, path$col))
    }
    a$model_frame <- df
    return(a)
  }
  if (is.null(path$elem)) {
    a[path$arg] <- list(breaker(a[[path$arg]]))
    return(a)
  }
  v <- breaker(a[[path$arg]][[path$elem]])
  if (is.null(v) && length(path$elem) == 1) {
    a[[path$arg]][path$elem] <- NULL
  } else {
    a[[path$arg]][[path$elem]] <- v
  }
  a
}

fuzz_cases <- function(base, all = FALSE, args = names(base)) {
  paths <- Filter(function(p) p$arg %in% args, fuzz_paths(base))
  cases <- list()
  labels <- character(0)
  for (i in seq_along(paths)) {
    picks <- if (all) seq_along(fuzz_breakers) else (i - 1L) %% length(fuzz_breakers) + 1L
    for (k in picks) {
      p <- paths[[i]]
      cases[[length(cases) + 1L]] <- fuzz_break(base, p, fuzz_breakers[[k]])
      labels <- c(labels, paste(c(p$arg, p$elem, p$col, p$word, names(fuzz_breakers)[k]), collapse = "/"))
    }
  }
  list(cases = cases, labels = labels)
}

# Bases of the fuzz pass over the entries: valid argument sets of the fit
# entry for each kind of model (structured and spatial residuals, two traits,
# generalized models, a prediction request) and of each utility entry, at the
# sizes users fit (`real = TRUE`) or smaller.  A fit base is the seven
# arguments of `aidata`; a utility base is list(entry, args) with the entry's
# arguments named.

# y ~ time + subject x AR(1) over the times: `ns` subjects with `nt` records
# each, subject slowest, the AR(1) in correlation form scaled by the residual
# variance.
fuzz_ar1_base <- function(ns = 300L, nt = 6L, seed = 21L) {
  set.seed(seed)
  e <- t(chol(0.6^abs(outer(seq_len(nt), seq_len(nt), "-")))) %*% matrix(rnorm(ns * nt), nt)
  d <- data.frame(subject = factor(rep(seq_len(ns), each = nt)), time = rep(seq_len(nt), ns),
                  y = 10 + 0.3 * rep(seq_len(nt), ns) + as.vector(e))
  a <- fixture_lmm(d, "y", covariates = "time", options = list(denDF = -1L))
  ar <- fixture_struc(nt, 1L, 1L)
  ar["code"] <- 1L
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "P", tgamma = 1L, size = ns * nt),
    subject = identity_component(ns),
    time = list(struc = ar, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "cor")))
  a
}

within_workspace <- function(a, w) {
  a$aiOptions$workspace <- w
  a
}

fuzz_fit_bases <- function(real = TRUE) {
  n <- function(small, big) if (real) big else small
  glmm <- function(id, link, yfun) {
    set.seed(13)
    nb <- n(12L, 100L)
    d <- data.frame(A = factor(rep(1:3, length.out = 10L * nb)), B = factor(rep(seq_len(nb), each = 10)),
                    x = round(runif(10L * nb), 3))
    u <- rnorm(nb, 0, 0.7)
    d$y <- yfun(-0.2 + 0.3 * as.numeric(d$A) + 0.5 * d$x + u[as.integer(d$B)])
    fixture_glm(d, "y", id, link, fixed = "A", covariates = "x", random = "B",
                options = list(maxit = 30L))
  }
  predict_base <- function() {
    a <- fixture_aidata(n = n(60L, 1200L), levels = c(A = 3L, B = n(6L, 60L)))
    req <- prediction_request()
    a$aiPredict <- req
    a
  }
  list(
    ar1 = fuzz_ar1_base(ns = n(8L, 300L)),
    spatial = within_workspace(residual_spatial_fixture(residual_field(n = n(40L, 250L)), 3L,
                                                        c(rho = 0.6), "U", 5L), 2e7),
    bivariate = bivariate_fixture(bivariate_case(nsire = n(10L, 100L), per = n(6L, 20L),
                                                 miss = 0.1)),
    binomial = glmm(2L, 2L, function(lp) rbinom(length(lp), 1, plogis(lp))),
    poisson = glmm(3L, 5L, function(lp) rpois(length(lp), exp(lp + 0.5))),
    prediction = predict_base())
}

# One statement predicting the three levels of fixed factor A (model factor 3)
# of fixture_aidata; the term list covers the four model terms.
prediction_request <- function() {
  nptabl <- integer(16)
  nptabl[14] <- 1L                      # term list at ivals[1]
  npfact <- integer(16)                 # block 0 and statement 1, one table factor
  npfact[1:2] <- c(3L, 1L)              # model factor A, first value of a point
  npfact[9:16] <- c(1L, 1L, 3L, 0L, 0L, -1L, 0L, 1L)  # classify A at pvals[1:3]
  list(npred = 1L, nfinmd = 1L, lnpvec = 8L, lpwts = 4L, lenPrdvals = 3L, pvcol = 3L,
       lenVpvals = 6L, nptabl = nptabl, npfact = npfact, ivals = integer(4),
       pvals = c(1, 2, 3, 0, 0, 0, 0, 0))
}

fuzz_utility_bases <- function(real = TRUE) {
  n <- function(small, big) if (real) big else small
  set.seed(17)
  np <- n(60L, 2000L)
  pd <- random_pedigree(np, nbase = 20, pool = 200)
  # sortped: rows of a pedigree out of order, some parents without a row.
  ord <- sample(np)
  keep <- ord[!ord %in% intersect(seq_len(10L), c(pd$p1, pd$p2))]
  ped <- cbind(keep, pd$p1[keep], pd$p2[keep])
  field <- local({
    k <- n(30L, 400L)
    x <- runif(k, 0, 20)
    y <- runif(k, 0, 20)
    D <- as.matrix(dist(cbind(x, y)))
    list(x = x, y = y, z = rnorm(k) + x / 5, u = D[lower.tri(D, diag = TRUE)], n = k)
  })
  ne <- n(5L, 12L)
  X <- matrix(rnorm(ne * 30), 30)
  V <- crossprod(X) / 30 + diag(0.5, ne)
  nk <- n(20L, 300L)
  K <- crossprod(matrix(rnorm(nk * (nk + 5)), nk + 5)) / nk
  npar <- n(5L, 25L)
  type <- rep(c(1L, 2L, 6L, 3L, 4L), length.out = npar)
  B <- crossprod(matrix(rnorm(npar * 40), 40)) / 40
  list(
    ainverse = list(entry = "ainverse", args = list(params = ped_param(pd$p1, pd$p2))),
    sortped = list(entry = "sortped",
                   args = list(params = list(col4 = -1, fg = 0, levels = paste0("i", seq_len(np))),
                               pedigree = matrix(as.integer(ped), ncol = 3))),
    spl_knots = list(entry = "spl_knots",
                     args = list(params = list(x = round(runif(n(40L, 1000L), 0, 50), 2),
                                               inter = c(-3L, 0L, 0L, 0L), splstp = rep(1000, 10),
                                               knots = 30L, nsppoints = 11L, splinescale = 1,
                                               N = n(80L, 2000L)))),
    tamvgram = list(entry = "tamvgram",
                    args = list(params = list(x = field$x, y = field$y, z = field$z, u = field$u,
                                              angle = c(0, 45, 90, 135), angle.tol = rep(22.5, 4),
                                              xlag = 1, n = field$n, nlag = 10L, type = 0L,
                                              maxdist = 0L, lag.tol = 0.5))),
    us2fa = list(entry = "us2fa", args = list(V = V, q = 2L, meth = 1L)),
    smisg = list(entry = "smisg", args = list(SG = list(K = K), type = "pd")),
    aimatrix = list(entry = "aimatrix",
                    args = list(fit = list(gammas = runif(npar, 0.2, 2), gammas.type = type,
                                           sigma2 = 1.7),
                                V = B[upper.tri(B, diag = TRUE)], b = 4L)))
}

# Paths to the elements of a utility base worth breaking: each argument and,
# for a list argument, each of its elements.
fuzz_utility_paths <- function(args) {
  paths <- lapply(names(args), function(n) list(arg = n))
  for (n in names(args)) if (is.list(args[[n]]))
    paths <- c(paths, lapply(names(args[[n]]), function(e) list(arg = n, elem = e)))
  paths
}

# The cases of a base: `paths` of it, each met by the breakers `picks(i)`
# (indices into fuzz_breakers) for path i.
fuzz_utility_cases <- function(base, picks) {
  paths <- fuzz_utility_paths(base$args)
  cases <- list()
  labels <- character(0)
  for (i in seq_along(paths)) for (k in picks(i, length(paths))) {
    a <- fuzz_break(base$args, paths[[i]], fuzz_breakers[[k]])
    cases[[length(cases) + 1L]] <- list(entry = base$entry, args = a)
    labels <- c(labels, paste(c(paths[[i]]$arg, paths[[i]]$elem, names(fuzz_breakers)[k]), collapse = "/"))
  }
  list(cases = cases, labels = labels)
}

# Predictions of terms whose columns come from a value table (orthogonal and
# Legendre polynomials, covariates used as factors, smoothing splines) at
# given values of their covariate, against emmeans on the same model fitted
# by lm.

skip_if_not_installed("emmeans")
skip_if_not_installed("splines")

# 24 records: factor A (3 levels) and covariate x; `extra` names the table
# term of x, `covariates` a plain covariate of the same column.
table_term_case <- function(x, extra, covariates = character(0), options = list()) {
  set.seed(5)
  n <- length(x)
  A <- factor(rep_len(1:3, n))
  y <- round(10 + 0.8 * x - 0.15 * x^2 + as.numeric(A) + rnorm(n, 0, 0.5), 3)
  a <- fixture_aidata(n = n, fixed = "A", covariates = covariates, random = character(0),
                      data = list(y = y, x = x), options = options, extra = list(extra))
  a$model_frame$A <- A
  list(a = a, d = data.frame(y = y, A = A, x = x))
}

# Fit with one statement classifying x at `at` (A averaged) and return its
# table; the covariate x is given values, not levels.
predict_at <- function(cs, at, name_factor = FALSE) {
  a <- cs$a
  req <- predict_request(a, c("A", "x"), list(list(classify = list(x = at))))
  if (!name_factor) req$npfact[8 * 1 + 4] <- 0L
  a$aiPredict <- req
  fit <- run_aidata(a)
  predicted_table(fit, req, 1)
}

emm_at <- function(m, at, data) {
  e <- suppressMessages(emmeans::emmeans(m, ~x, at = list(x = at), data = data))
  list(e = e, s = summary(e))
}

test_that("polynomials at given values take the columns of the nearest design point", {
  x <- rep(1:6, 4)
  cases <- list(
    list(what = "orthogonal", term = list(name = "x", code = -7L, w3 = "x", w4 = -2L, flev = 2L)),
    list(what = "Legendre", term = list(name = "x", code = -13L, w3 = "x", w4 = -2L, flev = 2L)))
  for (cs in cases) {
    k <- table_term_case(x, cs$term, options = list(nsppoints = 6L))
    got <- predict_at(k, c(1, 3, 3.4, 3.6, 6.2))
    ref <- emm_at(lm(y ~ A + poly(x, 2), k$d), c(1, 3, 4, 6), k$d)$s[c(1, 2, 2, 3, 4), ]
    expect_equal(unname(got[, 1]), ref$emmean, tolerance = 1e-6, label = cs$what)
    expect_equal(unname(got[, 2]), ref$SE, tolerance = 1e-4, label = cs$what)
    expect_true(all(got[, "status"] == 1), label = cs$what)
  }
})

test_that("values of a table term are not read as levels of the model factor the request names", {
  # A caller names x's model factor in the table factor's record; x = 3.4
  # is a value of the polynomial's covariate, not one of its two levels.
  k <- table_term_case(rep(1:6, 4), list(name = "x", code = -7L, w3 = "x", w4 = -2L, flev = 2L),
                       options = list(nsppoints = 6L))
  at <- c(1, 3.4, 6.2)
  expect_equal(predict_at(k, at, name_factor = TRUE), predict_at(k, at))
})

test_that("averaging over a polynomial ends the predictions with the averaging warning", {
  k <- table_term_case(rep(1:6, 4), list(name = "x", code = -7L, w3 = "x", w4 = -2L, flev = 2L),
                       options = list(nsppoints = 6L))
  a <- k$a
  a$aiPredict <- predict_request(a, c("A", "x"), list(list(classify = list(A = 1:3))))
  warns <- character(0)
  err <- withCallingHandlers(tryCatch(run_aidata(a), error = function(e) conditionMessage(e)),
                             warning = function(w) {
                               warns <<- c(warns, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_true(any(grepl("Predict: Cannot average over pol, leg or mbf terms.", warns, fixed = TRUE)))
})

test_that("a covariate used as a factor predicts the level of the nearest value", {
  x <- rep(c(1, 2, 4, 7), 6)
  k <- table_term_case(x, list(name = "x", code = -5L, w3 = "x", w4 = 0L, flev = 4L),
                       options = list(nsppoints = 4L))
  got <- predict_at(k, c(1, 2.9, 3.1, 7, 9))
  k$d$xf <- factor(k$d$x)
  e <- suppressMessages(emmeans::emmeans(lm(y ~ A + xf, k$d), ~xf))
  ref <- summary(e)[c(1, 2, 3, 4, 4), ]
  expect_equal(unname(got[, 1]), ref$emmean, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), ref$SE, tolerance = 1e-4)
})

test_that("spline columns at a design point are its own, between points interpolated", {
  x <- c(0, 0.4, 1, 1.7, 2, 2.5, 3.1, 3.6, 4.2, 5, 5.5, 6.3, 7, 7.7, 8.4, 9, 9.6, 10.4, 11, 12)
  K <- 6L
  k <- table_term_case(x, list(name = "spl", code = -3L, w3 = "x", flev = K - 2L),
                       covariates = "x",
                       options = list(nsppoints = 2L, knots = K, spline.scale = 0,
                                      spline.step = list(spl = 1000, dev = 0, pol = 0)))
  # 2.2 lies 0.4 of the way from 2 to 2.5; 12 - 1e-11 is within 1e-10 of the
  # last point and takes its columns.
  got <- predict_at(k, c(0, 2, 5, 12, 2.2, 12 - 1e-11))
  kn <- seq(0, 12, length.out = K)[2:(K - 1)]
  m <- eval(bquote(lm(y ~ A + splines::ns(x, knots = .(kn), Boundary.knots = c(0, 12)),
                      data = .(k$d))))
  r <- emm_at(m, c(0, 2, 2.5, 5, 12), k$d)
  L <- rbind(diag(5)[c(1, 2, 4, 5), ], c(0, 0.6, 0.4, 0, 0), c(0, 0, 0, 0, 1))
  V <- vcov(r$e)
  expect_equal(unname(got[, 1]), drop(L %*% r$s$emmean), tolerance = 1e-6)
  expect_equal(unname(got[, 2]), sqrt(diag(L %*% V %*% t(L))), tolerance = 1e-4)
  # x averaged: the spline columns are their average over the design points
  # (here the data values), the covariate its mean, so the table of A is
  # averaged over a grid of x at the design points.
  a <- k$a
  req <- predict_request(a, c("A", "x"), list(list(classify = list(A = 1:3))))
  a$aiPredict <- req
  got <- predicted_table(run_aidata(a), req, 1)
  ref <- summary(suppressMessages(emmeans::emmeans(m, ~A, at = list(x = x), data = k$d)))
  expect_equal(unname(got[, 1]), ref$emmean, tolerance = 1e-6)
  expect_equal(unname(got[, 2]), ref$SE, tolerance = 1e-4)
})

# Predictions of a lm fit at rows of covariate values, each averaged over the
# levels of A: the mean model-matrix row of each point times the
# coefficients, and its standard error.
dense_at <- function(m, nd) {
  grid <- nd[rep(seq_len(nrow(nd)), each = 3), , drop = FALSE]
  grid$A <- factor(rep(1:3, nrow(nd)), levels = levels(m$model$A))
  X <- model.matrix(delete.response(terms(m)), grid, xlev = m$xlevels)
  L <- rowsum(X, rep(seq_len(nrow(nd)), each = 3)) / 3
  ok <- !is.na(coef(m))
  L <- L[, ok, drop = FALSE]
  list(value = drop(L %*% coef(m)[ok]), se = sqrt(diag(L %*% vcov(m) %*% t(L))))
}

test_that("level subsets, level groups, per-level values and external tables at given levels", {
  set.seed(11)
  tab <- data.frame(key = c(10, 20, 30, 40, 50), c1 = c(1.5, 0, 2.5, 3.5, 4.5),
                    c2 = c(-1, -2, -3, -4, 5))
  cases <- list(
    list(what = "subset", col = rep(c(1, 2, 5, 9), 6),
         term = list(name = "v", code = -27L, w2 = 1L, w3 = "v", w4 = 3L, flev = 3L),
         setup = function(a) {
           attr(a$model_frame, "Subset") <- list(list(Lvls = structure("v", ilevels = c(2L, 5L, 9L))))
           a
         },
         derive = function(v) data.frame(s2 = as.numeric(v == 2), s5 = as.numeric(v == 5),
                                         s9 = as.numeric(v == 9)),
         formula = y ~ A + s2 + s5 + s9, at = c(5, 1, 9),
         averaged = data.frame(s2 = 1 / 3, s5 = 1 / 3, s9 = 1 / 3)),
    list(what = "groups", col = rep(1:5, length.out = 24),
         term = list(name = "v", code = -37L, w2 = 1L, w3 = "v", w4 = 5L, flev = 3L),
         setup = function(a) {
           attr(a$model_frame, "Combine") <- list(list(Lvls = structure("v", ilevels = c(1L, 1L, 2L, 3L, 3L))))
           a
         },
         derive = function(v) data.frame(G = factor(c(1, 1, 2, 3, 3)[v], levels = 1:3)),
         formula = y ~ A + G, at = c(2, 3, 5),
         averaged = data.frame(G = factor(1:3, levels = 1:3))),
    list(what = "per-level values", col = rep(1:3, each = 8),
         term = list(name = "v", code = -25L, w2 = 1L, w3 = "v", w4 = 3L, flev = 1L),
         setup = function(a) {
           attr(a$model_frame, "Contr") <- list(c(3L, 5L, -1L))
           a
         },
         derive = function(v) data.frame(cv = c(3, 5, -1)[v]),
         formula = y ~ A + cv, at = c(2, 3), averaged = data.frame(cv = 7 / 3)),
    list(what = "external table", col = rep(c(10, 20, 30, 40, 50), length.out = 24),
         term = list(name = "v", code = -24L, w2 = 1L, w3 = "v", w4 = 2L, flev = 2L),
         setup = function(a) {
           env <- attr(a$model_frame, "mbf.env")
           assign("mbfAttr", list(list(nux = 5L, ncz = 2L)), envir = env)
           assign("mbFrames", list(tab), envir = env)
           a
         },
         derive = function(v) tab[match(v, tab$key), c("c1", "c2")],
         formula = y ~ A + c1 + c2, at = c(20, 50, 30)))
  for (cs in cases) {
    n <- length(cs$col)
    A <- factor(rep_len(1:3, n))
    d <- cbind(data.frame(A = A), cs$derive(cs$col))
    d$y <- round(10 + as.numeric(A) + rnorm(n), 3)
    a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = character(0),
                        data = list(y = d$y, v = cs$col), extra = list(cs$term))
    a$model_frame$A <- A
    a <- cs$setup(a)
    st <- list(list(classify = list(v = cs$at)))
    if (!is.null(cs$averaged)) st <- c(st, list(list(classify = list(A = 1:3))))
    req <- predict_request(a, c("A", "v"), st)
    req$npfact[8 * 1 + 4] <- 0L
    a$aiPredict <- req
    fit <- run_aidata(a)
    m <- lm(cs$formula, d)
    ref <- dense_at(m, cs$derive(cs$at))
    got <- predicted_table(fit, req, 1)
    expect_equal(unname(got[, 1]), unname(ref$value), tolerance = 1e-6, label = cs$what)
    expect_equal(unname(got[, 2]), unname(ref$se), tolerance = 1e-4, label = cs$what)
    if (is.null(cs$averaged)) next
    # v averaged: each A level at the mean row over the subset, groups or values.
    av <- cs$averaged
    grid <- av[rep(seq_len(nrow(av)), 3), , drop = FALSE]
    grid$A <- factor(rep(1:3, each = nrow(av)), levels = 1:3)
    X <- model.matrix(delete.response(terms(m)), grid, xlev = m$xlevels)
    L <- rowsum(X, rep(1:3, each = nrow(av))) / nrow(av)
    got <- predicted_table(fit, req, 2)
    expect_equal(unname(got[, 1]), unname(drop(L %*% coef(m))), tolerance = 1e-6, label = cs$what)
    expect_equal(unname(got[, 2]), unname(sqrt(diag(L %*% vcov(m) %*% t(L)))), tolerance = 1e-4,
                 label = cs$what)
  }
})

# Terms whose columns are a function of one data column v: the fit with
# two statements (v classified at given values with A averaged, and A
# classified with v averaged) against emmeans on lm(y ~ A + fun(v)), v
# averaged over the values `avg` (NULL: emmeans's mean of v).
derived_value_case <- function(cs) {
  set.seed(13)
  n <- length(cs$col)
  A <- factor(rep_len(1:3, n))
  fun <- cs$fun
  d <- data.frame(A = A, v = cs$col)
  d$y <- round(10 + as.numeric(A) + drop(as.matrix(fun(d$v)) %*% seq_len(NCOL(fun(d$v)))) +
                 rnorm(n, 0, 0.5), 3)
  a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = character(0),
                      data = list(y = d$y, v = d$v), extra = cs$terms)
  a$model_frame$A <- A
  if (!is.null(cs$setup)) a <- cs$setup(a)
  req <- predict_request(a, c("A", "v"), list(list(classify = list(v = cs$at)),
                                              list(classify = list(A = 1:3))))
  req$npfact[8 * 1 + 4] <- 0L  # v is given by value
  a$aiPredict <- req
  fit <- run_aidata(a)
  m <- lm(y ~ A + fun(v), d)
  at_v <- suppressMessages(emmeans::emmeans(m, ~v, at = list(v = cs$at), data = d))
  by_a <- suppressMessages(emmeans::emmeans(m, ~A, at = if (!is.null(cs$avg)) list(v = cs$avg),
                                            data = d))
  list(fit = fit, req = req, ref = list(summary(at_v), summary(by_a)))
}

expect_derived_value_case <- function(cs) {
  k <- derived_value_case(cs)
  for (ip in 1:2) {
    got <- predicted_table(k$fit, k$req, ip)
    label <- paste(cs$what, "statement", ip)
    expect_equal(unname(got[, 1]), k$ref[[ip]]$emmean, tolerance = 1e-6, label = label)
    expect_equal(unname(got[, 2]), k$ref[[ip]]$SE, tolerance = 1e-4, label = label)
    expect_true(all(got[, "status"] == 1), label = label)
  }
}

test_that("the absolute value of a covariate at given values and at its mean", {
  cs <- list(what = "absolute value", col = round(seq(-3, 4, length.out = 24) + 0.37, 2),
             terms = list(list(name = "v", code = -36L, w3 = "v", flev = 1L)),
             fun = abs, at = c(-2.5, 0.7, 3))
  expect_derived_value_case(cs)
})

test_that("a pair of adjacent levels at given levels and averaged over its levels", {
  # Level k codes k and k + 1; the last level's k + 1 lies beyond the
  # levels and codes -1 on every equation, as a level above a factor's.
  pairs_of <- function(v) {
    z <- matrix(0, length(v), 4L)
    for (i in seq_along(v)) for (l in trunc(v[i]) + 0:1) {
      if (l >= 1 && l <= 4) z[i, l] <- z[i, l] + 1 else if (l > 4) z[i, ] <- z[i, ] - 1
    }
    z
  }
  cs <- list(what = "adjacent pair", col = rep(1:4, 6),
             terms = list(list(name = "v", code = -6L, w3 = "v", flev = 4L)),
             fun = pairs_of, at = c(1, 3, 4), avg = 1:4)
  expect_derived_value_case(cs)
})

test_that("a sparse covariate table at the nearest point's row and averaged over its points", {
  # The table of an external covariate term (not in the model) over the
  # keys 1, 2, 4, 7 holds a sparse 4 x 3 matrix in the layout the design
  # rows read: behind the keys the offset o of the 32-bit row pointers,
  # the values of the entries from the table's word 11, their equations
  # among the 32-bit words.
  keys <- c(1, 2, 4, 7)
  rows <- rbind(c(1, 0, 0), c(0.5, 1, 0), c(0, 2, -1), c(0, 0, 1.5))
  tab <- numeric(28)  # 4 keys x (6 covariates + the key)
  tab[1:4] <- keys
  tab[5] <- 40                                          # o: row pointers from 32-bit word 41
  tab[11:16] <- c(1, 0.5, 1, 2, -1, 1.5)                # entries 11 .. 16
  ints <- integer(56)
  ints[41:45] <- 10L + c(0L, 1L, 3L, 5L, 6L)            # row i: entries ptr(i) + 1 .. ptr(i + 1)
  ints[51:56] <- c(1L, 1L, 2L, 2L, 3L, 3L)              # the entries' equations
  for (j in 21:28) tab[j] <- readBin(writeBin(ints[2 * j - 1:0], raw()), "double")
  nearest_row <- function(v) {
    i <- vapply(v, function(x) {
      j <- sum(keys < x)
      if (j == 0) 1L else if (j == length(keys)) j else if (x > (keys[j] + keys[j + 1]) / 2) j + 1L else j
    }, 1L)
    rows[i, , drop = FALSE]
  }
  cs <- list(what = "sparse covariate table", col = rep(keys, 6),
             terms = list(list(name = "tab", code = -24L, w2 = 1L, w3 = "v", w4 = 6L, flev = 6L,
                               model = FALSE),
                          list(name = "v", code = -34L, w2 = 1L, w3 = "v", flev = 3L)),
             setup = function(a) {
               env <- attr(a$model_frame, "mbf.env")
               assign("mbfAttr", list(list(nux = 4L, ncz = 6L)), envir = env)
               assign("mbFrames", list(tab), envir = env)
               a
             },
             fun = nearest_row, at = c(1, 2.9, 3.1, 7, 9), avg = keys)
  expect_derived_value_case(cs)
})

test_that("transforms of a covariate at given values and at its mean", {
  # sin and cos of 2 pi v / c (2 pi in single precision, as the design rows
  # take it), sqrt, exp, inverse and log of v + c, the indicators v > c and
  # v < c, and powers of v + c: whole powers of negative values, a power of
  # 1.5, of 0.5 and the inverse.
  twopi <- 6.2831854820251465
  v <- round(seq(0.3, 4.2, length.out = 24) + rep(c(0, 0.13, -0.07), 8), 2)
  cases <- list(
    list(-16L, 5, function(x) sin(x * twopi / 5)), list(-17L, 5, function(x) cos(x * twopi / 5)),
    list(-18L, 1, function(x) sqrt(x + 1)), list(-19L, 0.5, function(x) exp(x + 0.5)),
    list(-20L, 0.5, function(x) 1 / (x + 0.5)), list(-21L, 1, function(x) log(x + 1)),
    list(-22L, 2, function(x) as.numeric(x > 2)), list(-23L, 2, function(x) as.numeric(x < 2)),
    list(-30L, -3, function(x) (x - 3)^2, 2000L), list(-30L, -3, function(x) (x - 3)^3, 3000L),
    list(-30L, 0, function(x) x^1.5, 1500L), list(-30L, 0.5, function(x) sqrt(x + 0.5), 500L),
    list(-30L, 0.5, function(x) 1 / (x + 0.5), -1000L))
  for (tc in cases) {
    w4 <- if (length(tc) > 3) tc[[4]] else 0L
    cs <- list(what = sprintf("code %d, word 4 %d", tc[[1]], w4), col = v,
               terms = list(list(name = "v", code = tc[[1]], w3 = "v", w4 = w4, flev = 1L, faconst = tc[[2]])),
               fun = tc[[3]], at = c(0.4, 1.7, 2, 3.9))
    expect_derived_value_case(cs)
  }
})

test_that("a transform out of its range at a prediction point is 0, with one warning", {
  # log(v + 1) at v = -1 is not defined: 0, the value of v = 0; one warning
  # for the design however many points.
  v <- round(seq(0.3, 4.2, length.out = 24), 2)
  a <- fixture_aidata(n = 24L, fixed = "A", covariates = character(0), random = character(0),
                      data = list(v = v), extra = list(list(name = "v", code = -21L, w3 = "v", flev = 1L,
                                                            faconst = 1)))
  a$model_frame$A <- factor(rep_len(1:3, 24))
  req <- predict_request(a, c("A", "v"), list(list(classify = list(v = c(-1, 0, -2, 2)))))
  req$npfact[8 * 1 + 4] <- 0L
  a$aiPredict <- req
  warns <- character(0)
  fit <- withCallingHandlers(run_aidata(a), warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  got <- predicted_table(fit, req, 1)
  expect_equal(unname(got[c(1, 3), 1]), rep(got[2, 1], 2))
  expect_false(isTRUE(all.equal(got[4, 1], got[2, 1])))
  expect_identical(sum(warns == "Invalid levels specified for sqrt/log/exp/inv functions."), 1L)
})

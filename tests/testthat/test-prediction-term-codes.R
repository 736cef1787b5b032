# Predictions of model terms by their term codes, against the same model
# fitted by lm: emmeans where it has the table, else the mean model-matrix
# rows of the prediction points.  The codes that the design rows code by
# their general path (code 0, -14 and any other code without a rule of its
# own) are factors and covariates there; the special codes take their own
# rules.

skip_if_not_installed("emmeans")

expect_table_equal <- function(got, value, se, label) {
  expect_equal(unname(got[, 1]), unname(value), tolerance = 1e-6, label = label)
  expect_equal(unname(got[, 2]), unname(se), tolerance = 1e-4, label = label)
  expect_true(all(got[, "status"] == 1), label = label)
}

expect_emmeans <- function(fit, req, ip, e, label) {
  s <- summary(e)
  expect_table_equal(predicted_table(fit, req, ip), s$emmean, s$SE, label)
}

emm <- function(...) suppressMessages(emmeans::emmeans(...))

test_that("codes without a rule of their own predict as factors, with word 4's contrasts", {
  # A factor f of 4 levels (code 0, -14 and others; -2 reads its value as
  # the level and has no contrasts), or 3 equations of sum-to-zero (-1) or
  # Helmert (-29) contrasts: at its levels, averaged equally (contrasts:
  # nothing), and averaged by weights.
  f <- rep(c(1, 2, 3, 4, 2, 3), 4)
  w <- c(0.1, 0.2, 0.3, 0.4)
  cases <- list(list(code = 0L, w4 = 0L, flev = 4L), list(code = -14L, w4 = 0L, flev = 4L),
                list(code = -11L, w4 = 0L, flev = 4L), list(code = -39L, w4 = 0L, flev = 4L),
                list(code = 5L, w4 = 0L, flev = 4L), list(code = -2L, w4 = -29L, flev = 4L),
                list(code = -14L, w4 = -1L, flev = 3L), list(code = -14L, w4 = -29L, flev = 3L))
  st <- list(list(classify = list(f = 1:4)), list(classify = list(A = 1:3)),
             list(classify = list(A = 1:3), weights = list(f = w)))
  for (cs in cases) {
    term <- list(name = "f", code = cs$code, w3 = "f", w4 = cs$w4, flev = cs$flev)
    k <- predict_extra_terms(list(f = f), list(term), "f", st)
    d <- k$d
    d$F <- factor(d$f)
    m <- lm(y ~ A + F, d)
    label <- sprintf("code %d, word 4 %d", cs$code, cs$w4)
    expect_emmeans(k$fit, k$req, 1, emm(m, ~F), paste(label, "at its levels"))
    expect_emmeans(k$fit, k$req, 2, emm(m, ~A), paste(label, "averaged"))
    expect_emmeans(k$fit, k$req, 3, emm(m, ~A, weights = w), paste(label, "weighted"))
  }
})

test_that("codes without a rule of their own predict as covariates, -8 and -9 with a column included", {
  # One covariate column and one equation: the design rows code a value of
  # 0 as minus the constant (1.5 here) and any other value as it is, for
  # every code that has no rule of its own, and for the pair, trait and
  # units codes too once a term has a column per equation.
  set.seed(17)
  x <- round(runif(24, 0.2, 4), 2)
  x[c(3, 10, 17)] <- 0
  st <- list(list(classify = list(x = c(0, 2.5))), list(classify = list(A = 1:3)))
  for (code in c(0L, -14L, -11L, -8L, -9L, -6L, 5L)) {
    term <- list(name = "x", code = code, w3 = "x", flev = 1L, faconst = 1.5)
    k <- predict_extra_terms(list(x = x), list(term), "x", st)
    d <- k$d
    d$z <- ifelse(d$x == 0, -1.5, d$x)
    m <- lm(y ~ A + z, d)
    label <- sprintf("code %d", code)
    expect_emmeans(k$fit, k$req, 1, emm(m, ~z, at = list(z = c(-1.5, 2.5))), paste(label, "at values"))
    expect_emmeans(k$fit, k$req, 2, emm(m, ~A, at = list(z = mean(x))), paste(label, "at the mean"))
  }
})

test_that("a level indicator of a column, a combination of two columns, a one-record indicator and the record number", {
  # -15: 1 where the column's level is word 4 (2), averaged 1 / word 2 (3);
  # -26: 0.5 x1 + 2 x2; -28: 1 for record word 4 only and -9 of one level:
  # the record number, neither of which a prediction point has.
  set.seed(23)
  n <- 24
  s <- rep(c(1, 2, 3, 2), 6)
  x1 <- round(runif(n, 0, 3), 2)
  x2 <- round(runif(n, 1, 2), 2)
  f32 <- function(v) readBin(writeBin(v, raw(), size = 4), "integer")
  terms <- list(list(name = "s", code = -15L, w2 = 3L, w3 = "s", w4 = 2L, flev = 1L),
                list(name = "x1", code = -26L, w2 = f32(0.5), w3 = "x1", w4 = f32(2), flev = 1L, nlev = 2L),
                list(name = "one", code = -28L, w2 = 1L, w4 = 5L, flev = 1L, nlev = 0L),
                list(name = "rec", code = -9L, flev = 1L, nlev = 0L))
  st <- list(list(classify = list(s = 1:3)), list(classify = list(x1 = c(0.5, 2), x2 = c(1, 1.5))),
             list(classify = list(A = 1:3)))
  k <- predict_extra_terms(list(s = s, x1 = x1, x2 = x2), terms, c("s", "x1", "x2"), st)
  d <- k$d
  d$s2 <- as.numeric(d$s == 2)
  d$z <- 0.5 * d$x1 + 2 * d$x2
  d$one <- as.numeric(seq_len(n) == 5)
  d$rec <- seq_len(n)
  m <- lm(y ~ A + s2 + z + one + rec, d)
  # Each point's rows over the levels of A, averaged.
  at <- function(s2, z, A = NULL) {
    p <- data.frame(s2 = s2, z = z, one = 0, rec = 0)
    if (!is.null(A)) return(lm_mean_rows(m, cbind(p, A = factor(A, levels = 1:3)), seq_along(A)))
    grid <- p[rep(seq_len(nrow(p)), each = 3), ]
    grid$A <- factor(rep(1:3, nrow(p)), levels = 1:3)
    lm_mean_rows(m, grid, rep(seq_len(nrow(p)), each = 3))
  }
  mz <- mean(d$z)
  zs <- as.vector(t(outer(0.5 * c(0.5, 2), 2 * c(1, 1.5), `+`)))
  refs <- list(at(c(0, 1, 0), mz), at(1 / 3, zs), at(1 / 3, mz, A = 1:3))
  for (ip in 1:3)
    expect_table_equal(predicted_table(k$fit, k$req, ip), refs[[ip]]$value, refs[[ip]]$se,
                       paste("statement", ip))
})

test_that("a scaled term adds its multiple of another factor's coding to the equations before it", {
  # Two memberships: B's equations take B's level and 0.5 times B2's level
  # (code -12, 5 x 10^-1); each at given levels, or averaged equally.
  # A covariate u ends the dense block with a term of equations.
  set.seed(29)
  n <- 36
  b <- rep(1:4, 9)
  b2 <- rep(c(2, 3, 4, 1, 1, 3), 6)
  u <- round(runif(n, 0, 2), 2)
  terms <- list(list(name = "b", w3 = "b", flev = 4L),
                list(name = "b2", w3 = "b2", flev = 4L, model = FALSE),
                list(name = "W", code = -12L, w2 = "b2", w3 = 5L, w4 = 1L, flev = 0L),
                list(name = "u", w3 = "u", flev = 1L))
  st <- list(list(classify = list(b = 1:4)), list(classify = list(b2 = 1:4)),
             list(classify = list(b = c(1, 3), b2 = c(2, 4))))
  k <- predict_extra_terms(list(b = b, b2 = b2, u = u), terms, c("b", "b2"), st)
  d <- k$d
  onehot <- function(v) outer(v, 1:4, `==`) + 0
  M <- onehot(d$b) + 0.5 * onehot(d$b2)
  m <- lm(d$y ~ d$A + M + d$u)
  row_at <- function(bv, b2v) {
    mb <- if (is.na(bv)) rep(0.25, 4) else onehot(bv)[1, ]
    mb2 <- if (is.na(b2v)) rep(0.25, 4) else onehot(b2v)[1, ]
    c(1, 1 / 3, 1 / 3, mb + 0.5 * mb2, mean(u))  # A averaged over its three levels, u at its mean
  }
  L <- list(t(sapply(1:4, row_at, b2v = NA)), t(sapply(1:4, function(v) row_at(NA, v))),
            t(mapply(row_at, c(1, 1, 3, 3), c(2, 4, 2, 4))))
  ok <- !is.na(coef(m))
  for (ip in 1:3) {
    Lk <- L[[ip]][, ok, drop = FALSE]
    expect_table_equal(predicted_table(k$fit, k$req, ip), drop(Lk %*% coef(m)[ok]),
                       sqrt(diag(Lk %*% vcov(m, complete = FALSE) %*% t(Lk))), paste("statement", ip))
  }
})

test_that("level maps read the equation of a level from an external table", {
  # The second external table (reserved by a second external covariate
  # term; neither is in the model) maps its 3 levels: -35 level v to the
  # rounded value in row v of its first column (3, 1, 2); -33 level v to the
  # 32-bit integer at its start offset + v - 1, which lies among the first
  # table's values (2, 1, 2: two levels on one equation).  Each maps to the
  # equations of a term of 3; averaged, each level's equation takes 1/3.
  set.seed(31)
  n <- 24
  g <- rep(1:3, 8)
  h <- rep(c(1, 2, 3, 3), 6)
  map33 <- c(2L, 1L, 2L)
  map35 <- c(3, 1, 2)
  as_double <- function(i) readBin(writeBin(as.integer(i), raw()), "double")
  # Table 1: 4 keys and 3 columns (16 values); table 2 starts at value 17,
  # so its integers 1 .. 3 are the 32-bit words 17 .. 19, in values 9 and 10.
  tab1 <- c(1:4, rep(0, 4), as_double(map33[1:2]), as_double(c(map33[3], 0L)), rep(0, 6))
  tab2 <- c(1:3, map35)
  terms <- list(list(name = "t1", code = -24L, w2 = 1L, w3 = "g", w4 = 3L, flev = 3L, model = FALSE),
                list(name = "t1b", code = -24L, w2 = 1L, w3 = "g", w4 = 3L, flev = 3L, model = FALSE),
                list(name = "g", code = -33L, w2 = 2L, w3 = "g", flev = 3L),
                list(name = "h", code = -35L, w2 = 2L, w3 = "h", flev = 3L))
  A <- factor(rep(1:3, each = 8))
  y <- round(10 + as.numeric(A) + c(0, 1, 3)[map33[g]] + c(2, 0, -1)[map35[h]] + rnorm(n, 0, 0.5), 3)
  a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = character(0),
                      data = list(y = y, g = g, h = h), extra = terms)
  a$model_frame$A <- A
  env <- attr(a$model_frame, "mbf.env")
  assign("mbfAttr", list(list(nux = 4L, ncz = 3L), list(nux = 3L, ncz = 1L)), envir = env)
  assign("mbFrames", list(tab1, tab2), envir = env)
  req <- predict_request(a, c("A", "g", "h"), list(list(classify = list(g = 1:3)),
                                                     list(classify = list(h = 1:3)),
                                                     list(classify = list(A = 1:3))))
  req$npfact[8 * (1:2) + 4] <- 0L
  a$aiPredict <- req
  fit <- run_aidata(a)
  # Equation 3 of the -33 term has no data: G takes levels 1 and 2 only.
  d <- data.frame(y = y, A = A, G = factor(map33[g]), H = factor(map35[h]))
  m <- lm(y ~ A + G + H, d)
  # Model-matrix rows: A averaged (or level a), a mapped level given (or
  # every level with 1/3).
  ind <- function(map, v) if (is.na(v)) tabulate(map, 3) / 3 else tabulate(map[v], 3)
  row <- function(gv, hv, a = NA) {
    A23 <- if (is.na(a)) c(1, 1) / 3 else c(a == 2, a == 3)
    c(1, A23, ind(map33, gv)[2], ind(map35, hv)[2:3])
  }
  L <- list(t(sapply(1:3, row, hv = NA)), t(sapply(1:3, function(v) row(NA, v))),
            t(sapply(1:3, function(a) row(NA, NA, a))))
  for (ip in 1:3)
    expect_table_equal(predicted_table(fit, req, ip), drop(L[[ip]] %*% coef(m)),
                       sqrt(diag(L[[ip]] %*% vcov(m) %*% t(L[[ip]]))), paste("statement", ip))
})

test_that("a term conditioned on a level of a factor applies at that level, by its weight with the factor averaged", {
  # A2:u is u in the records at level 2 of A, as the design rows code it.
  # At a point it is u (its mean when u is averaged) where A is given at
  # level 2 and nothing at other levels; with A averaged, u's mean times the
  # weight of level 2 (1/3 without weights).  Oracle: lm with the same
  # column, rows of its model matrix at the points.
  set.seed(37)
  n <- 300
  A <- rep(1:3, length.out = n)
  u <- round(runif(n, 0, 3), 2)
  y <- round(5 + c(0, 1, -1)[A] + 0.7 * u * (A == 2) + rnorm(n), 3)
  a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = character(0),
                      data = list(y = y, u = u),
                      extra = list(list(name = "u", w3 = "u", flev = 1L, model = FALSE),
                                   list(name = "A2:u", code = "A", w2 = "u", w3 = -2L, w4 = 1L, flev = 1L,
                                        nlev = 0L)))
  a$model_frame$A <- factor(A)
  w <- c(0.2, 0.5, 0.3)
  req <- predict_request(a, c("A", "u"), list(list(classify = list(A = 1:3)),
                                               list(classify = list()),
                                               list(classify = list(), weights = list(A = w)),
                                               list(classify = list(A = 1:3, u = c(1, 2.5))),
                                               list(classify = list(), weights = list(A = c(w, 0.9)))))
  a$aiPredict <- req
  fit <- run_aidata(a)
  m <- lm(y ~ factor(A) + I(u * (A == 2)))
  ubar <- mean(u)
  row <- function(lev, uval = ubar) c(1, lev[2:3], lev[2] * uval)
  at <- function(k) replace(numeric(3), k, 1)
  L <- list(t(sapply(1:3, function(k) row(at(k)))), rbind(row(rep(1, 3) / 3)), rbind(row(w)),
            do.call(rbind, lapply(1:3, function(k) t(sapply(c(1, 2.5), function(uv) row(at(k), uv))))),
            rbind(row(w)))  # a weight beyond the levels is ignored
  for (ip in seq_along(L))
    expect_table_equal(predicted_table(fit, req, ip), drop(L[[ip]] %*% coef(m)),
                       sqrt(diag(L[[ip]] %*% vcov(m) %*% t(L[[ip]]))), paste("statement", ip))
  # Fewer weights than levels leave the condition's weight undetermined:
  # the factor weight fault, as for the factor itself.
  a$aiPredict <- predict_request(a, c("A", "u"), list(list(classify = list(), weights = list(A = w[1:2]))))
  err <- tryCatch({ suppressWarnings(run_aidata(a)); "" }, error = function(e) conditionMessage(e))
  expect_identical(err, "Predict terminated.")
})

test_that("random terms, the term list, weight scaling and a term of another submodel", {
  # y ~ A + x + z + random B with its variances fixed (B 0.1, residual 1),
  # z of submodel 2
  # while the fit's is 0 (left out of the fit and of the predictions, its
  # equations still counted).  B averaged is left out unless the term list
  # includes it or weights are given for it; A's weights summing to 0.6 scale
  # the terms that do not involve A.  The dense mixed-model equations in R
  # at the same variances are the reference.
  skip_if_not_installed("MASS")
  set.seed(41)
  n <- 24L
  a <- fixture_aidata(n = n, fixed = "A", covariates = c("x", "z"), random = "B",
                      options = list(fixgammas = 1L))
  eqord <- a$tamInter$facnam[a$tamInter$neword]
  a$tamInter$submds[match("z", eqord)] <- 2L
  wA <- c(0.2, 0.2, 0.2)
  wB <- c(0.1, 0.2, 0.3, 0.4)
  req <- predict_request(a, c("A", "x", "z", "B"), list(
    list(classify = list(A = 1:3)),
    list(classify = list(A = 1:3), terms = as.integer(eqord == "B")),
    list(classify = list(x = c(1, 3)), weights = list(A = wA)),
    list(classify = list(A = 1:3), weights = list(B = wB))))
  req$npfact[8 * 1:2 + 4] <- 0L
  a$aiPredict <- req
  fit <- run_aidata(a)
  d <- a$model_frame
  X <- cbind(1, outer(as.integer(d$A), 1:3, `==`) + 0, d$x)
  Z <- outer(as.integer(d$B), 1:4, `==`) + 0
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(4) / 0.1))
  Ci <- MASS::ginv(C)
  sol <- Ci %*% c(crossprod(X, d$y), crossprod(Z, d$y))
  expect_equal(fit$sigma2, 1)
  xm <- mean(d$x)
  A3 <- diag(3)
  L <- list(cbind(1, A3, xm, matrix(0, 3, 4)),
            cbind(1, A3, xm, matrix(0.25, 3, 4)),
            cbind(0.6, matrix(wA, 2, 3, byrow = TRUE), 0.6 * c(1, 3), matrix(0, 2, 4)),
            cbind(1, A3, xm, matrix(wB, 3, 4, byrow = TRUE)))
  for (ip in seq_along(L))
    expect_table_equal(predicted_table(fit, req, ip), drop(L[[ip]] %*% sol),
                       sqrt(diag(L[[ip]] %*% Ci %*% t(L[[ip]]))), paste("statement", ip))
})

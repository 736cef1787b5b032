# Predictions of terms over two coordinates or several data columns: a
# covariate used as a factor over a pair of coordinates, a factor over
# several columns (each column its own block of levels, the last column the
# levels left over; or every column on the same levels when there are fewer
# levels than columns), covariates of several columns, and a level subset
# over several columns (listed columns as covariates, or as factors sharing
# one block of levels), against the same models fitted by lm.  Each case
# has two statements: its columns classified at given values (A averaged),
# and A classified with its columns averaged.  The terms without a code of
# their own are read by their columns whatever their code (0 or -14).

test_that("terms over a pair of coordinates or several columns at given and averaged values", {
  n <- 24
  cx <- rep(c(1, 2, 1, 2, 1, 2), 4)
  cy <- rep(c(1, 1, 2, 2, 3, 3), 4)
  f1 <- rep(c(1, 2, 3, 1, 2, 3, 2, 3), 3)
  f2 <- rep(c(1, 1, 2, 3, 3, 2, 2, 1), 3)
  c3 <- rep(c(0.5, 1.5, 2, 3), 6)
  g2 <- rep(c(1, 4, 2, 3, 3, 2, 4, 1), 3)
  m1 <- rep(c(1, 2, 1, 2, 2, 1), 4)
  m2 <- rep(c(2, 1, 1, 2, 1, 2, 2, 1), 3)
  m3 <- rep(c(1, 1, 2, 2), 6)
  cases <- list(
    list(what = "a pair of coordinates",
         cols = list(cx = cx, cy = cy),
         extra = list(list(name = "cx", code = -5L, w3 = "cx", w4 = 4L, flev = 6L)),
         values = c("cx", "cy"),
         at = list(cx = c(1, 2 + 1e-7), cy = c(1, 2, 3)),
         derive = function(v) data.frame(P = factor(paste(round(v$cx, 5), round(v$cy, 5)))),
         formula = y ~ A + P,
         averaged = data.frame(P = factor(paste(c(1, 2, 1, 2, 1, 2), c(1, 1, 2, 2, 3, 3))))),
    list(what = "a factor over two columns",
         cols = list(f1 = f1, f2 = f2),
         extra = list(list(name = "f1", w3 = "f1", nlev = 2L, flev = 6L)),
         values = c("f1", "f2"),
         at = list(f1 = c(1, 3), f2 = c(2, 1, 3)),
         derive = function(v) data.frame(F1 = factor(v$f1, levels = 1:3), F2 = factor(v$f2, levels = 1:3)),
         formula = y ~ A + F1 + F2,
         averaged = data.frame(F1 = factor(rep(1:3, 3)), F2 = factor(rep(1:3, each = 3)))),
    list(what = "a factor over two uneven columns",
         cols = list(f1 = f1, f2 = g2),
         extra = list(list(name = "f1", w3 = "f1", nlev = 2L, flev = 7L)),
         values = c("f1", "f2"),
         at = list(f1 = c(1, 3), f2 = c(4, 1)),
         derive = function(v) data.frame(F1 = factor(v$f1, levels = 1:3), F2 = factor(v$f2, levels = 1:4)),
         formula = y ~ A + F1 + F2,
         averaged = data.frame(F1 = factor(rep(1:3, 4)), F2 = factor(rep(1:4, each = 3))),
         emm = ~A),
    list(what = "a factor of fewer levels than columns",
         cols = list(m1 = m1, m2 = m2, m3 = m3),
         extra = list(list(name = "m1", w3 = "m1", nlev = 3L, flev = 2L)),
         values = c("m1", "m2", "m3"),
         at = list(m1 = c(1, 2), m2 = 2, m3 = c(1, 2)),
         derive = function(v) data.frame(z1 = (v$m1 == 1) + (v$m2 == 1) + (v$m3 == 1),
                                         z2 = (v$m1 == 2) + (v$m2 == 2) + (v$m3 == 2)),
         formula = y ~ A + z1 + z2,
         averaged = data.frame(z1 = 1.5, z2 = 1.5)),
    list(what = "a subset of three columns as covariates",
         cols = list(f1 = f1, f2 = f2, c3 = c3),
         extra = list(list(name = "f1", code = -27L, w2 = 1L, w3 = "f1", w4 = 2L, nlev = 3L, flev = 2L)),
         setup = list(1L, 3L),
         values = c("f1", "c3"),
         at = list(f1 = c(1, 2.5), c3 = c(0, 2)),
         derive = function(v) data.frame(u1 = v$f1, u3 = v$c3),
         formula = y ~ A + u1 + u3,
         averaged = data.frame(u1 = mean(f1), u3 = mean(c3))),
    list(what = "a subset of three columns as factors on one block",
         cols = list(f1 = f1, c2 = c3, f2 = f2),
         extra = list(list(name = "f1", code = -27L, w2 = 1L, w3 = "f1", w4 = 2L, nlev = 3L, flev = 6L)),
         setup = list(1L, 3L),
         values = c("f1", "f2"),
         at = list(f1 = c(1, 2), f2 = c(3, 1)),
         derive = function(v) {
           z <- sapply(1:3, function(k) (v$f1 == k) + (v$f2 == k))
           data.frame(z1 = z[, 1], z2 = z[, 2], z3 = z[, 3])
         },
         formula = y ~ A + z1 + z2 + z3,
         averaged = data.frame(z1 = 2 / 3, z2 = 2 / 3, z3 = 2 / 3)),
    list(what = "covariates of two columns",
         cols = list(c1 = c3, c2 = cy),
         extra = list(list(name = "c1", w3 = "c1", nlev = 2L, flev = 2L)),
         values = c("c1", "c2"),
         at = list(c1 = c(0.5, 2), c2 = c(1, 3)),
         derive = function(v) data.frame(u1 = v$c1, u2 = v$c2),
         formula = y ~ A + u1 + u2,
         averaged = data.frame(u1 = mean(c3), u2 = mean(cy))))
  # The cases whose term has no code run again as code -14, after all.
  again <- lapply(Filter(function(cs) is.null(cs$extra[[1]]$code), cases), function(cs) {
    cs$extra[[1]]$code <- -14L
    cs$what <- paste(cs$what, "code -14")
    cs
  })
  cases <- c(cases, again)
  for (cs in cases) {
    st <- list(list(classify = cs$at), list(classify = list(A = 1:3)))
    k <- predict_extra_terms(cs$cols, cs$extra, cs$values, st, setup = cs$setup)
    d <- cbind(k$d, cs$derive(k$d))
    m <- lm(cs$formula, d)
    # Statement 1: each cell of the given values (the first varying slowest),
    # averaged over the levels of A.
    cells <- rev(expand.grid(rev(cs$at)))
    grid <- cs$derive(cells)[rep(seq_len(nrow(cells)), each = 3), , drop = FALSE]
    grid$A <- factor(rep(1:3, nrow(cells)), levels = 1:3)
    ref <- lm_mean_rows(m, grid, rep(seq_len(nrow(cells)), each = 3))
    got <- predicted_table(k$fit, k$req, 1)
    expect_equal(unname(got[, 1]), ref$value, tolerance = 1e-6, label = cs$what)
    expect_equal(unname(got[, 2]), ref$se, tolerance = 1e-4, label = cs$what)
    expect_true(all(got[, 3] == 1), label = cs$what)
    # Statement 2: each level of A at the mean row of the averaged columns.
    av <- cs$averaged
    grid <- av[rep(seq_len(nrow(av)), 3), , drop = FALSE]
    grid$A <- factor(rep(1:3, each = nrow(av)), levels = 1:3)
    ref <- lm_mean_rows(m, grid, rep(1:3, each = nrow(av)))
    got <- predicted_table(k$fit, k$req, 2)
    expect_equal(unname(got[, 1]), ref$value, tolerance = 1e-6, label = cs$what)
    expect_equal(unname(got[, 2]), ref$se, tolerance = 1e-4, label = cs$what)
    if (!is.null(cs$emm) && requireNamespace("emmeans", quietly = TRUE)) {
      ref <- summary(suppressMessages(emmeans::emmeans(m, cs$emm)))
      expect_equal(unname(got[, 1]), ref$emmean, tolerance = 1e-6, label = cs$what)
      expect_equal(unname(got[, 2]), ref$SE, tolerance = 1e-4, label = cs$what)
    }
  }
})

test_that("a pair of coordinates with one given averages the points at it over the other", {
  skip_if_not_installed("emmeans")
  cx <- rep(c(1, 2, 1, 2, 1, 2), 4)
  cy <- rep(c(1, 1, 2, 2, 3, 3), 4)
  w <- c(0.2, 0.3, 0.5)
  st <- list(list(classify = list(cx = c(1, 2))),
             list(classify = list(cy = c(1, 3))),
             list(classify = list(cx = c(1, 2)), weights = list(cy = w)))
  k <- predict_extra_terms(list(cx = cx, cy = cy),
                           list(list(name = "cx", code = -5L, w3 = "cx", w4 = 4L, flev = 6L)),
                           c("cx", "cy"), st)
  d <- k$d
  d$P <- factor(paste(d$cx, d$cy))
  e <- suppressMessages(emmeans::emmeans(lm(y ~ A + P, d), ~P))
  pts <- levels(d$P)
  at <- function(x, y) as.numeric(pts %in% paste(x, y))
  # Rows over the six points: cx given, cy equally; cy given, cx equally;
  # cx given, cy by its weights.
  L <- list(rbind(at(1, 1:3), at(2, 1:3)) / 3,
            rbind(at(1:2, 1), at(1:2, 3)) / 2,
            rbind(colSums(w * t(sapply(1:3, function(j) at(1, j)))),
                  colSums(w * t(sapply(1:3, function(j) at(2, j))))))
  for (ip in 1:3) {
    got <- predicted_table(k$fit, k$req, ip)
    expect_equal(unname(got[, 1]), drop(L[[ip]] %*% summary(e)$emmean), tolerance = 1e-6, label = ip)
    expect_equal(unname(got[, 2]), sqrt(diag(L[[ip]] %*% vcov(e) %*% t(L[[ip]]))), tolerance = 1e-4,
                 label = ip)
    expect_true(all(got[, 3] == 1), label = ip)
  }
})

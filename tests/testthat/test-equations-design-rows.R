# The design rows of a fit, returned by the option `design`, against matrices
# built in R from the same data.

# Dense design (rows x equations; column 1 the response) of a fixture.
design_of <- function(args) {
  args$aiOptions$design <- 1L
  # The fit of a design fixture may be degenerate: only its design is read.
  args$aiOptions$fail <- "soft"
  d <- suppressWarnings(run_aidata(args))$design
  expect_identical(colnames(d), c("row", "column", "value"))
  M <- matrix(0, max(d[, "row"]), args$tamInter$neq)
  M[cbind(d[, "row"], d[, "column"] + 1)] <- d[, "value"]
  attr(M, "triples") <- d
  M
}
# Equations of a term, by name.
cols_of <- function(args, name) {
  eq <- args$tamInter$equations
  m <- rbind(eq$fixed, eq$random)
  m[name, 1] - 1L + seq_len(m[name, 2])
}
# Rows of an R matrix picked by level (0 or NA: no entry).
pick <- function(M, k) {
  out <- matrix(0, length(k), ncol(M))
  ok <- !is.na(k) & k >= 1
  out[ok, ] <- M[k[ok], , drop = FALSE]
  out
}
no_vars <- list(fixed = character(0), covariates = character(0), random = character(0))
fixture_with <- function(...) do.call(fixture_aidata, modifyList(no_vars, list(...)))
# A missing-value term for k missing responses.  A missing data value ends the
# fit, except in a row whose response is missing too, where it gives no entry.
mv_term <- function(k = 1L) list(name = "mv", code = -4L, flev = as.integer(k), nlev = 0L)

test_that("plain factors, covariates and the intercept give indicators and values", {
  a <- fixture_aidata(n = 12L, fixed = "A", covariates = "x", random = "B")
  a$model_frame$x[3] <- 0
  M <- design_of(a)
  df <- a$model_frame
  X <- cbind(df$y, 1, model.matrix(~ A - 1, df), df$x, model.matrix(~ B - 1, df))
  expect_equal(M, X, ignore_attr = TRUE)
  # Within every row the equations ascend.
  d <- attr(M, "triples")
  expect_true(all(tapply(d[, "column"], d[, "row"], function(c) all(diff(c) > 0))))
})

test_that("sum-to-zero and Helmert codings follow contr.sum and contr.helmert", {
  k <- c(1, 2, 3, 4, 2, 4, 1, 3)
  a <- fixture_with(n = 8L, data = list(S = k, H = k),
                    extra = list(list(name = "S", w3 = "S", flev = 3L),
                                 list(name = "H", w3 = "H", w4 = -29L, flev = 3L)))
  M <- design_of(a)
  expect_equal(M[, cols_of(a, "S")], contr.sum(4)[k, ], ignore_attr = TRUE)
  expect_equal(M[, cols_of(a, "H")], contr.helmert(4)[k, ], ignore_attr = TRUE)
})

test_that("every transform matches its R expression, undefined values give no entry", {
  s <- c(-2, -0.5, 0, 0.7, 1.5, 3, 10, 40)
  cases <- list(
    list(-16L, 5, function(s, c) sin(s * 2 * pi / c)),
    list(-17L, 5, function(s, c) cos(s * 2 * pi / c)),
    list(-18L, 1, function(s, c) ifelse(s + c < 0, 0, sqrt(pmax(s + c, 0)))),
    list(-19L, 0.5, function(s, c) ifelse(abs(s + c) > 35, 0, exp(s + c))),
    list(-20L, 0.5, function(s, c) ifelse(s + c == 0, 0, 1 / (s + c))),
    list(-21L, 1, function(s, c) ifelse(s + c <= 0, 0, log(pmax(s + c, 1e-300)))),
    list(-22L, 1, function(s, c) as.numeric(s > c)),
    list(-23L, 1, function(s, c) as.numeric(s < c)),
    list(-36L, 0, function(s, c) abs(s)))
  extra <- lapply(cases, function(cs) list(name = paste0("t", -cs[[1]]), code = cs[[1]],
                                           w3 = "s", flev = 1L, faconst = cs[[2]]))
  a <- fixture_with(n = length(s), data = list(s = s), extra = extra)
  M <- design_of(a)
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    # sin and cos take 2 pi in single precision.
    expect_equal(M[, cols_of(a, extra[[i]]$name)], cs[[3]](s, cs[[2]]), tolerance = 1e-6,
                 label = paste("code", cs[[1]]))
  }
  # A missing value ends the fit; in a row whose response is missing it gives
  # no entry.
  s2 <- s; s2[2] <- NA
  a2 <- fixture_with(n = length(s), data = list(s = s2), extra = c(extra[6], list(mv_term())))
  expect_error(design_of(a2), "Data record 2 has a missing value \\(column 2, s\\) in model term t21")
  a2$model_frame$y[2] <- NA
  expect_equal(design_of(a2)[2, cols_of(a2, "t21")], 0)
})

test_that("power covariates follow their exponents", {
  s <- c(0.5, 1, 2, 4, NA, 9)
  cases <- list(list(1000L, function(p) p), list(2000L, function(p) p^2),
                list(3000L, function(p) p^3), list(500L, function(p) sqrt(p)),
                list(-1000L, function(p) 1 / p), list(1500L, function(p) p^1.5))
  extra <- lapply(seq_along(cases), function(i) list(name = paste0("p", i), code = -30L,
                  w3 = "s", w4 = cases[[i]][[1]], flev = 1L, faconst = 0))
  expect_error(design_of(fixture_with(n = length(s), data = list(s = s), extra = extra[1])),
               "Data record 5 has a missing value \\(column 2, s\\) in model term p1")
  a <- fixture_with(n = length(s), data = list(s = s), extra = c(extra, list(mv_term())))
  a$model_frame$y[5] <- NA
  M <- design_of(a)
  for (i in seq_along(cases)) {
    want <- cases[[i]][[2]](s)
    want[is.na(want)] <- 0
    expect_equal(M[, cols_of(a, paste0("p", i))], want, tolerance = 1e-7)
  }
})

test_that("interactions put the first component slowest, products with covariates", {
  set.seed(3)
  n <- 20L
  A <- sample(3, n, TRUE); B <- sample(4, n, TRUE); C <- sample(2, n, TRUE)
  x <- round(runif(n, 1, 5), 2)
  hid <- function(nm, L) list(name = nm, w3 = nm, flev = L, model = FALSE)
  a <- fixture_with(n = n, data = list(A = A, B = B, C = C, x = x), extra = list(
    hid("A", 3L), hid("B", 4L), hid("C", 2L), list(name = "x", w3 = "x", flev = 1L, model = FALSE),
    list(name = "A:B", code = "A", w2 = "B", w3 = 3L, w4 = 4L, flev = 12L, nlev = 0L),
    list(name = "AB", code = "A", w2 = "B", w3 = 3L, w4 = 4L, flev = 12L, nlev = 0L, model = FALSE),
    list(name = "A:B:C", code = "AB", w2 = "C", w3 = 12L, w4 = 2L, flev = 24L, nlev = 0L),
    list(name = "x:B", code = "x", w2 = "B", w3 = 1L, w4 = 4L, flev = 4L, nlev = 0L), mv_term()))
  M <- design_of(a)
  lex <- function(...) model.matrix(~ f - 1, data.frame(f = interaction(..., lex.order = TRUE)))
  fA <- factor(A, 1:3); fB <- factor(B, 1:4); fC <- factor(C, 1:2)
  expect_equal(M[, cols_of(a, "A:B")], lex(fA, fB), ignore_attr = TRUE)
  expect_equal(M[, cols_of(a, "A:B:C")], lex(fA, fB, fC), ignore_attr = TRUE)
  expect_equal(M[, cols_of(a, "x:B")], x * model.matrix(~ fB - 1), ignore_attr = TRUE)
  # A missing component ends the fit; in a row whose response is missing it
  # gives no entry, and the next term keeps its columns.
  B2 <- B; B2[1] <- NA
  a2 <- a; a2$model_frame$B <- B2
  expect_error(design_of(a2), "Data record 1 has a missing value \\(column 3, B\\) in model term A:B")
  a2$model_frame$y[1] <- NA
  M2 <- design_of(a2)
  expect_equal(M2[1, cols_of(a, "A:B")], numeric(12))
  expect_equal(M2[-1, ], M[-1, ])
})

test_that("orthogonal polynomials are poly() scaled to 1 at the first point", {
  x <- c(3, 1, 6, 2, 5, 4, 1, 6, 2)
  for (deg in c(2L, -3L)) {
    L <- abs(deg) + (deg >= 0)
    a <- fixture_with(n = length(x), data = list(x = x), options = list(nsppoints = 6L),
                      extra = list(list(name = "pol", code = -7L, w3 = "x", w4 = deg, flev = L)))
    M <- design_of(a)
    P <- poly(1:6, abs(deg))
    P <- sweep(P, 2, abs(P[1, ]), "/")
    want <- if (deg >= 0) cbind(1, P) else P
    expect_equal(M[, cols_of(a, "pol")], want[x, , drop = FALSE], ignore_attr = TRUE,
                 tolerance = 1e-10)
  }
})

test_that("Legendre polynomials are scaled by sqrt(k + 1/2) over [-1, 1]", {
  x <- c(0, 2.5, 5, 7.5, 10, 5, 0)
  a <- fixture_with(n = length(x), data = list(x = x), options = list(nsppoints = 5L),
                    extra = list(list(name = "leg", code = -13L, w3 = "x", w4 = 3L, flev = 4L)))
  M <- design_of(a)
  t <- 2 * x / 10 - 1
  P <- cbind(1, t, (3 * t^2 - 1) / 2, (5 * t^3 - 3 * t) / 2)
  want <- sweep(P, 2, sqrt(0:3 + 0.5), "*")
  expect_equal(M[, cols_of(a, "leg")], want, ignore_attr = TRUE, tolerance = 1e-7)
})

test_that("the spline basis at the knots satisfies Q'Z = L", {
  x <- c(0, 1.3, 2, 3.7, 5, 6.1, 8, 9.5, 11, 12, 5, 0)
  a <- fixture_with(n = length(x), data = list(x = x),
                    options = list(nsppoints = 2L, knots = 0L,
                                   spline.step = list(spl = 1000, dev = 0, pol = 0)),
                    extra = list(list(name = "spl", code = -3L, w3 = "x", flev = 8L)))
  expect_message(M <- design_of(a), "Spline: design points closer than 0.012 have been merged.")
  t <- sort(unique(x))
  B <- spline_basis_R(t)
  Zhat <- M[match(t, x), cols_of(a, "spl")]
  expect_equal(crossprod(B$Q, Zhat), B$L, tolerance = 1e-9)
  expect_equal(M[, cols_of(a, "spl")], B$Z[match(x, t), ], tolerance = 1e-9)
})

test_that("between knots the spline columns are natural splines through the knot values", {
  x <- c(0, 0.4, 1, 1.7, 2, 2.5, 3.1, 3.6, 4.2, 5, 5.5, 6.3, 7, 7.7, 8.4, 9, 9.6, 10.4, 11, 12)
  K <- 6L  # between nd/5 and nd: evenly spaced knots, spacing 1 after scaling
  a <- fixture_with(n = length(x), data = list(x = x),
                    options = list(nsppoints = 2L, knots = K, spline.scale = 0,
                                   spline.step = list(spl = 1000, dev = 0, pol = 0)),
                    extra = list(list(name = "spl", code = -3L, w3 = "x", flev = K - 2L)))
  M <- design_of(a)
  u <- (x - min(x)) * (K - 1) / (max(x) - min(x))
  t <- 0:(K - 1)
  Z <- spline_basis_R(t)$Z
  want <- sapply(seq_len(K - 2), function(c) splinefun(t, Z[, c], method = "natural")(u))
  expect_equal(M[, cols_of(a, "spl")], want, tolerance = 1e-9)
})

test_that("subsets and groups of levels code the listed levels", {
  v <- c(2, 5, 9, 1, 5, 3, 9, 4)
  g <- c(1, 2, 3, 4, 5, 2, 1, 5)
  a <- fixture_with(n = length(v), data = list(v = v, g = g), extra = list(
    list(name = "sub", code = -27L, w2 = 1L, w3 = "v", w4 = 3L, flev = 3L),
    list(name = "grp", code = -37L, w2 = 1L, w3 = "g", w4 = 5L, flev = 3L)))
  attr(a$model_frame, "Subset") <- list(list(Lvls = structure("v", ilevels = c(2L, 5L, 9L))))
  attr(a$model_frame, "Combine") <- list(list(Lvls = structure("g", ilevels = c(1L, 1L, 2L, 3L, 3L))))
  M <- design_of(a)
  expect_equal(M[, cols_of(a, "sub")], pick(diag(3), match(v, c(2, 5, 9))))
  expect_equal(M[, cols_of(a, "grp")], pick(diag(3), c(1, 1, 2, 3, 3)[g]))
})

test_that("external covariate tables give each record the row of its key", {
  tab <- data.frame(key = c(10, 20, 30, 40, 50), c1 = c(1.5, 0, 2.5, 3.5, 4.5),
                    c2 = c(-1, -2, -3, -4, -5))
  k <- c(20, 50, 10, 35, NA, 30, 20.00000005)
  a <- fixture_with(n = length(k), data = list(k = k), extra = list(
    list(name = "ext", code = -24L, w2 = 1L, w3 = "k", w4 = 2L, flev = 2L), mv_term()))
  env <- attr(a$model_frame, "mbf.env")
  assign("mbfAttr", list(list(nux = 5L, ncz = 2L)), envir = env)
  assign("mbFrames", list(tab), envir = env)
  # A missing key ends the fit; with the response of its record missing it
  # gives no entry.
  expect_error(design_of(a), "Data record 5 has a missing value \\(column 2, k\\) in model term ext")
  a$model_frame$y[5] <- NA
  M <- design_of(a)
  want <- pick(as.matrix(tab[, 2:3]), match(round(k, 4), tab$key))
  expect_equal(M[, cols_of(a, "ext")], want, ignore_attr = TRUE)
  # A key table that does not ascend is an input error.
  assign("mbFrames", list(tab[5:1, ]), envir = env)
  expect_error(run_aidata(a), "must be ascending")
})

test_that("missing values: kept responses, the missing-value term, no entries for data", {
  a <- fixture_aidata(n = 8L, fixed = "A", covariates = "x", random = character(0))
  a$model_frame$x[3] <- NA
  a$model_frame$A[4] <- NA
  # A missing covariate or factor ends the fit, naming the first one.
  expect_error(design_of(a), paste0("Data record 3 has a missing value \\(column 3, x\\) in model term x; ",
                                    ".*\\(Missing values in design variables/factors: 2 in all\\)"))
  # A missing response needs a missing-value term.
  a$model_frame$y[c(2, 5, 7)] <- NA
  expect_error(run_aidata(a), "Data record 2 has a missing response .* no missing-value term")
  # With a missing-value term the k-th missing response gets -1 at level k.
  b <- fixture_aidata(n = 8L, fixed = "A", covariates = "x", random = character(0),
                      extra = list(mv_term(3L)))
  b$model_frame$y[c(2, 5, 7)] <- NA
  # In a row whose response is missing a missing covariate or factor gives no
  # entry and the fit goes on.
  b$model_frame$x[5] <- NA
  b$model_frame$A[7] <- NA
  Mb <- design_of(b)
  expect_equal(Mb[c(2, 5, 7), 1], rep(-1e-37, 3))
  want <- matrix(0, 8, 3); want[cbind(c(2, 5, 7), 1:3)] <- -1
  expect_equal(Mb[, cols_of(b, "mv")], want)
  expect_equal(Mb[5, cols_of(b, "x")], 0)
  expect_equal(Mb[7, cols_of(b, "A")], numeric(3))
  # More missing responses than levels: the fault names the miscount.
  b$model_frame$y[1] <- NA
  expect_error(run_aidata(b), "Missing Value Miscount forming design")
})

test_that("a workspace too small for the design rows stops with a suggested size", {
  a <- fixture_aidata(n = 200L, fixed = "A", covariates = "x", random = "B",
                      options = list(workspace = 3000))
  err <- tryCatch(run_aidata(a), error = function(e) conditionMessage(e))
  expect_match(err, "^Insufficient memory; workspace is approx 0.024Mb, suggest [0-9.]+Mb")
  suggested <- as.numeric(sub(".*suggest ([0-9.]+)Mb.*", "\\1", err))
  expect_gt(suggested, 0.024)
  # The suggested size is enough for the design rows.
  a$aiOptions$workspace <- suggested * 1e6 / 8
  err <- tryCatch(run_aidata(a), error = function(e) conditionMessage(e))
  expect_false(is.character(err) && grepl("suggest", err))
})

test_that("a level beyond its term's range is a fault naming the term", {
  k <- c(1, 2, 5, 3)  # Helmert over 4 levels codes 3 columns; 5 is beyond
  a <- fixture_with(n = 4L, data = list(H = k),
                    extra = list(list(name = "H", w3 = "H", w4 = -29L, flev = 3L)))
  expect_error(run_aidata(a), paste0("^Data record 3: model term H \\(factor 3\\) has the level 5 in ",
                                     "data column 2 \\(H\\), above its 3 levels; its Helmert contrasts ",
                                     "code levels 1 to 4"))
  # A group number above the term's levels.
  b <- fixture_with(n = 3L, data = list(g = c(1, 2, 3)),
                    extra = list(list(name = "grp", code = -37L, w2 = 1L, w3 = "g", w4 = 3L, flev = 2L)))
  attr(b$model_frame, "Combine") <- list(list(Lvls = structure("g", ilevels = c(1L, 2L, 3L))))
  expect_error(expect_warning(run_aidata(b), "a level outside the 2 levels"),
               "Failed to properly form design for grp")
})

test_that("interactions nested deeper than ten components are a clear fault", {
  n <- 4L
  comps <- paste0("F", 1:12)
  data <- setNames(lapply(comps, function(f) rep(1, n)), comps)
  extra <- lapply(comps, function(f) list(name = f, w3 = f, flev = 1L, model = FALSE))
  # F1:(F2:(F3:...)) built from the right.
  prev <- "F12"
  for (k in 11:1) {
    nm <- paste0("I", k)
    extra[[length(extra) + 1L]] <- list(name = nm, code = paste0("F", k), w2 = prev, w3 = 1L,
                                        w4 = 1L, flev = 1L, nlev = 0L, model = k == 1L)
    prev <- nm
  }
  extra <- c(extra[1:12], rev(extra[13:23]))
  a <- fixture_with(n = n, data = data, extra = extra)
  expect_error(run_aidata(a), "Interaction nested more than 10 deep")
})

test_that("rows of codes -6 and -27 ascend: out-of-order entries are sorted and merged", {
  # Code -6 at the last level: its own indicator, then -1 in every column.
  a <- fixture_with(n = 3L, data = list(p = c(1, 2, 3)),
                    extra = list(list(name = "pair", code = -6L, w3 = "p", w4 = 0L, flev = 3L)))
  a$tamInter$inter[length(a$tamInter$inter) - 1L] <- 0L  # word 3 = 0: the level is the record
  M <- design_of(a)
  want <- rbind(c(1, 1, 0), c(0, 1, 1), c(-1, -1, 0))
  expect_equal(M[, cols_of(a, "pair")], want)
  d <- attr(M, "triples")
  expect_true(all(tapply(d[, "column"], d[, "row"], function(c) all(diff(c) > 0))))
})

test_that("debug listings show the design call and the design rows", {
  a <- fixture_aidata(n = 4L, fixed = character(0), covariates = "x", random = character(0),
                      options = list(debug = 2L))
  out <- capture.output(invisible(run_aidata(a)))
  expect_true("DESIGN YXZ: nrow 4 neq 3" %in% out)
  x <- a$model_frame$x
  want <- sprintf("%4d %4d %14.5g", rep(1:4, each = 3), rep(0:2, 4),
                  as.vector(rbind(a$model_frame$y, 1, x)))
  expect_true(all(want %in% out))
  out1 <- capture.output(invisible(run_aidata(modifyList(a, list(aiOptions = list(debug = 1L))))))
  for (head in c("LLAINV", "WORK+++++++++++++++", "Call to t4dsgn"))
    expect_true(head %in% out1, label = head)
  expect_true(any(grepl("^kyxz [0-9]+ lyxz 12 kfbase", out1)))
})

test_that("the other term codes give the entries their roles describe", {
  f32 <- function(v) readBin(writeBin(v, raw(), size = 4), "integer")
  n <- 5L
  dat <- list(s = c(1, 3, 2, 4, 1), u = c(0.5, 2, 0, 1.5, 3), v = c(1, 0, 1, 1, 1),
              c1 = c(1, 2, 3, 1, 0), c2 = c(3, 1, 0, 2, 2), A = c(1, 2, 2, 1, 2),
              w = c(2.5, 10, 2.5, 7, 10))
  onehot <- function(k, L) pick(diag(L), k)
  cases <- list(
    list(term = list(code = -25L, w2 = 1L, w3 = "s", w4 = 3L, flev = 1L),
         want = c(3, -1, 5, 0, 3)),                                # Contr values, 4 is beyond
    list(term = list(code = -9L, w3 = "s", flev = n, nlev = 0L), want = diag(n)),
    list(term = list(code = -9L, w3 = "v", flev = 4L), want = rbind(c(1, 0, 0, 0), 0,
         c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1))),            # counted units, v = 0 skipped
    list(term = list(code = -15L, w3 = "s", w4 = 1L, flev = 1L), want = c(1, 0, 0, 0, 1)),
    list(term = list(code = 0L, w3 = "c1", flev = 6L, nlev = 2L),
         want = cbind(onehot(dat$c1, 3), onehot(dat$c2, 3))),      # one factor per column
    list(term = list(code = 0L, w3 = "c1", flev = 2L, nlev = 2L, faconst = 0.5),
         want = cbind(ifelse(dat$c1 == 0, -0.5, dat$c1), ifelse(dat$c2 == 0, -0.5, dat$c2))),
    list(term = list(code = -26L, w2 = f32(0.5), w3 = "c1", w4 = f32(2), flev = 1L),
         want = 0.5 * dat$c1 + 2 * dat$c2),
    list(term = list(code = -28L, w2 = 1L, w4 = 3L, flev = 1L), want = c(0, 0, 1, 0, 0)),
    list(term = list(code = -32L, w3 = "c1", flev = 1L), want = dat$c1),  # column of trait 1
    list(term = list(code = -8L, flev = 3L, nlev = 0L), want = onehot(rep(1, n), 3)),
    list(term = list(code = -5L, w3 = "w", flev = 3L),
         want = onehot(match(dat$w, c(2.5, 7, 10)), 3)))           # factor of the design points
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    a <- fixture_with(n = n, data = dat, extra = list(c(list(name = "T"), cs$term)))
    attr(a$model_frame, "Contr") <- list(c(3L, 5L, -1L))
    M <- design_of(a)
    expect_equal(M[, cols_of(a, "T"), drop = FALSE], as.matrix(cs$want), ignore_attr = TRUE,
                 tolerance = 1e-7, label = paste("case", i, "code", cs$term$code))
  }
  # A conditional term: x where A is at level 2, nothing elsewhere.
  a <- fixture_with(n = n, data = dat, extra = list(
    list(name = "A", w3 = "A", flev = 2L, model = FALSE),
    list(name = "u", w3 = "u", flev = 1L, model = FALSE),
    list(name = "A2:u", code = "A", w2 = "u", w3 = -2L, w4 = 1L, flev = 1L, nlev = 0L)))
  expect_equal(design_of(a)[, cols_of(a, "A2:u")], dat$u * (dat$A == 2))
})

test_that("a response of categories gives one indicator row per trait", {
  a <- fixture_aidata(n = 4L, fixed = character(0), covariates = character(0),
                      random = character(0))
  a$model_frame$y <- c(1, 3, 2, NA)
  tr <- attr(a$model_frame, "traits"); tr$thrlevels <- 3L
  attr(a$model_frame, "traits") <- tr
  fam <- attr(a$model_frame, "family"); fam[[1]]$id <- 9L
  attr(a$model_frame, "family") <- fam
  a$tamInter$inter[1] <- 1L  # the response term codes y == trait
  a$aiOptions$denDF <- -1L    # no denominator df for this generalized model
  M <- design_of(a)
  expect_equal(M[, 1], as.numeric(rep(c(1, 3, 2, NA), each = 3) == rep(1:3, 4) &
                                     !is.na(rep(c(1, 3, 2, NA), each = 3))))
  expect_equal(M[, 2], rep(1, 12))
})

test_that("level codes, marker covariates and weighted terms on another term's equations", {
  dat <- list(A = c(1, 2, 3, 2), A2 = c(3, 2, 1, 1), k = c(2, 0, 3, 5))
  onehot <- function(k, L) pick(diag(L), k)
  a <- fixture_with(n = 4L, data = dat, extra = list(
    list(name = "lev", code = -2L, w3 = "k", flev = 4L),          # the value is the level
    list(name = "snp", code = -38L, w3 = "k", w4 = 1L, flev = 1L), # no marker store: no entry
    list(name = "A", w3 = "A", flev = 3L),
    list(name = "A2", w3 = "A2", flev = 3L, model = FALSE),
    list(name = "W", code = -12L, w2 = "A2", w3 = 5L, w4 = 1L, flev = 0L),
    list(name = "z", w3 = "k", flev = 1L)))  # the dense block ends with a term of equations
  M <- design_of(a)
  expect_equal(M[, cols_of(a, "lev")], onehot(c(2, 0, 3, NA), 4))
  expect_equal(M[, cols_of(a, "snp")], numeric(4))
  expect_equal(M[, cols_of(a, "A")], onehot(dat$A, 3) + 0.5 * onehot(dat$A2, 3))
  expect_equal(M[, cols_of(a, "z")], dat$k)
})

test_that("design points given with the model frame join the data points", {
  x <- c(0, 5, 10, 5, 0)
  a <- fixture_with(n = length(x), data = list(x = x), options = list(nsppoints = 2L),
                    extra = list(list(name = "pol", code = -7L, w3 = "x", w4 = 2L, flev = 3L)))
  env <- new.env()
  assign("IBV", c(1L, 1L, match("x", names(a$model_frame)) - 1L, 5L), envir = env)
  assign("JBV", integer(0), envir = env)
  assign("points", c(0, 2.5, 5, 7.5, 10), envir = env)
  attr(a$model_frame, "points.env") <- env
  M <- design_of(a)
  P <- poly(c(0, 2.5, 5, 7.5, 10), 2)
  P <- cbind(1, sweep(P, 2, abs(P[1, ]), "/"))
  expect_equal(M[, cols_of(a, "pol")], P[match(x, c(0, 2.5, 5, 7.5, 10)), ], ignore_attr = TRUE)
  # Points beyond those given are an input error.
  assign("IBV", c(1L, 3L, match("x", names(a$model_frame)) - 1L, 5L), envir = env)
  expect_error(run_aidata(a), "design points lie beyond the points of the model frame")
})

# ainverse: the sparse inverse relationship matrix of a pedigree, checked
# against solve(A) for A from the tabular method (helper-pedigree.R).

expect_inverse_of <- function(res, A, inbreeding, tol = 1e-10) {
  n <- nrow(A)
  expect_close(dense_from_triplets(res, n), solve(A), tol, "A-inverse")
  expect_close(attr(res, "inbreeding"), inbreeding, 1e-12, "inbreeding")
  expect_close(attr(res, "logdet"), as.numeric(determinant(A)$modulus), 1e-8, "logdet")
}

test_that("the worked example of two founders and their offspring", {
  res <- ainverse(c(0, 0, 1), c(0, 0, 2))
  expect_equal(unclass(res)[, 1:3],
               cbind(c(1, 2, 2, 3, 3, 3), c(1, 1, 2, 1, 2, 3), c(1.5, 0.5, 1.5, -1, -1, 2)),
               ignore_attr = TRUE)
  expect_equal(attr(res, "inbreeding"), c(0, 0, 0))
  expect_equal(attr(res, "logdet"), log(0.5))
})

test_that("one known parent: d = 0.75 and F = inBreed; full-sib mating gives F = 0.25", {
  res <- ainverse(c(0, 1), c(0, 0), inBreed = 0.1)
  expect_equal(res[res[, 1] == 2 & res[, 2] == 2, 3], 4 / 3)
  expect_equal(attr(res, "inbreeding"), c(0, 0.1))
  # 1 x 2 -> 3, 4 full sibs; 3 x 4 -> 5 (F 0.25); 5 x 1 -> 6 uses d from F(5)
  p1 <- c(0, 0, 1, 1, 3, 5); p2 <- c(0, 0, 2, 2, 4, 1)
  res <- ainverse(p1, p2)
  expect_equal(attr(res, "inbreeding")[5], 0.25)
  A <- tabular_A(p1, p2)$A
  expect_inverse_of(res, A, diag(A) - 1)
})

test_that("random autosomal pedigrees with inbreeding, selfed and full-sib rows", {
  for (seed in 1:4) {
    set.seed(seed)
    pd <- random_pedigree(120, pool = 10, p_self = 0.05)
    A <- tabular_A(pd$p1, pd$p2)$A
    expect_gt(max(diag(A)), 1.2)  # the fixture really is inbred
    expect_inverse_of(ainverse(pd$p1, pd$p2), A, diag(A) - 1)
  }
})

test_that("deep generational pedigrees of few sires: every animal related to most before it", {
  # Many generations of few sires make the offspring of a sire be done
  # together from the sire's relationships; the full sibs, selfed rows and
  # unknown parents among them take the same values as alone.
  cases <- list(
    list(seed = 1, args = list()),
    list(seed = 2, args = list(), p_self = 0.05, p_unknown = 0.1),
    list(seed = 3, args = list(mgs = 1), model = "mgs"),
    list(seed = 4, args = list(selfing = 0.4), selfing = 0.4, p_unknown = 0.15))
  for (cs in cases) {
    set.seed(cs$seed)
    pd <- generational_pedigree(G = 12, N = 40, nsire = 2,
                                p_unknown = if (is.null(cs$p_unknown)) 0.05 else cs$p_unknown,
                                p_self = if (is.null(cs$p_self)) 0 else cs$p_self)
    T <- tabular_A(pd$p1, pd$p2, model = if (is.null(cs$model)) "auto" else cs$model,
                   selfing = if (is.null(cs$selfing)) 0 else cs$selfing)
    expect_gt(max(diag(T$A)), 1.2)  # the fixture really is inbred
    res <- do.call(ainverse, c(list(pd$p1, pd$p2), cs$args))
    expect_inverse_of(res, T$A, diag(T$A) - 1)
  }
})

test_that("medium pedigrees: rows settled by sire blocks agree with the tabular method and with one ancestor pass per row", {
  # fmode = 1 without any base inbreeding given walks the ancestors of every
  # row on its own; fmode = 0 settles the offspring of two known parents by
  # blocks of sires.  Both must give the same matrix, F and logdet.
  same_as_per_row <- function(pd, ...) {
    a <- ainverse(pd$p1, pd$p2, ...)
    b <- ainverse(pd$p1, pd$p2, fmode = 1, fgsx = numeric(length(pd$p1)), ...)
    expect_identical(unclass(a)[, 1:2], unclass(b)[, 1:2])
    expect_close(a[, 3] / pmax(1, abs(b[, 3])), b[, 3] / pmax(1, abs(b[, 3])), 1e-12, "cells")
    expect_close(attr(a, "inbreeding"), attr(b, "inbreeding"), 1e-12, "inbreeding")
    expect_close(attr(a, "logdet") / abs(attr(b, "logdet")), attr(b, "logdet") / abs(attr(b, "logdet")),
                 1e-12, "logdet")
    a
  }
  # 1500 rows over 15 generations of 6 sires: full sibs, selfed rows and
  # unknown parents, against the dense oracle as well.
  set.seed(71)
  pd <- generational_pedigree(G = 15, N = 100, nsire = 6, p_unknown = 0.1, p_self = 0.02)
  A <- tabular_A(pd$p1, pd$p2)$A
  expect_gt(max(diag(A)), 1.3)
  res <- same_as_per_row(pd)
  expect_inverse_of(res, A, diag(A) - 1)
  T <- tabular_A(pd$p1, pd$p2, selfing = 0.3)
  expect_inverse_of(same_as_per_row(pd, selfing = 0.3), T$A, diag(T$A) - 1)
  # 20,000 rows of random mating in eight generations of 50 sires.
  set.seed(72)
  pd <- generational_pedigree(G = 8, N = 2500, nsire = 50, p_unknown = 0.05)
  res <- same_as_per_row(pd)
  expect_gt(max(attr(res, "inbreeding")), 0.2)
})

test_that("a shallow pedigree of random mating with many sires per generation and unknown parents", {
  # Four generations of 450 with 30 sires each: every generation's offspring
  # are settled in several blocks of sires, whose ancestors are a small part
  # of their mates' ancestors; about one row in ten has an unknown parent.
  set.seed(73)
  pd <- generational_pedigree(G = 4, N = 450, nsire = 30, p_fullsib = 0.1, p_unknown = 0.05)
  expect_gt(mean(pd$p1 == 0 | pd$p2 == 0), 0.25)  # founders and unknown parents
  A <- tabular_A(pd$p1, pd$p2)$A
  expect_gt(max(diag(A)), 1.1)
  expect_inverse_of(ainverse(pd$p1, pd$p2), A, diag(A) - 1)
})

test_that("lines related through few founders: mates unrelated to their sires, or related through one distant founder", {
  # Lines of 30 rows a generation, each from its own founders; two sires a
  # line and generation, dams from another line one time in three, unknown
  # parents one time in eight.  Many mates then share no founder with the
  # sires of their block, others share one or two, generations back; rows
  # with few founders (early generations, unknown parents) and rows with many
  # take part, and founders are mates too.
  lines_pedigree <- function(nline, N, G, p_cross, p_unknown) {
    n <- nline * N * G
    p1 <- p2 <- integer(n)
    row <- function(g, l) as.integer((g - 1) * nline * N + (l - 1) * N) + seq_len(N)
    for (g in seq_len(G)[-1]) {
      for (l in seq_len(nline)) {
        sires <- sample(row(g - 1, l), 2)
        other <- sample(seq_len(nline)[-l], N, replace = TRUE)
        dam_line <- ifelse(runif(N) < p_cross, other, l)
        idx <- row(g, l)
        p1[idx] <- sample(sires, N, replace = TRUE)
        p2[idx] <- vapply(dam_line, function(k) sample(row(g - 1, k), 1), 0L)
      }
    }
    p1[runif(n) < p_unknown] <- 0L
    p2[runif(n) < p_unknown] <- 0L
    list(p1 = p1, p2 = p2)
  }
  for (seed in c(74, 75)) {
    set.seed(seed)
    pd <- lines_pedigree(nline = 8, N = 30, G = 5, p_cross = 1 / 3, p_unknown = 1 / 8)
    A <- tabular_A(pd$p1, pd$p2)$A
    off <- pd$p1 > 0 & pd$p2 > 0
    between <- A[cbind(pd$p1[off], pd$p2[off])]
    expect_gt(mean(between == 0), 0.2)  # unrelated mates
    expect_gt(sum(between > 0 & between < 0.07), 10)  # distantly related mates
    expect_inverse_of(ainverse(pd$p1, pd$p2), A, diag(A) - 1)
  }
})

test_that("partial selfing of individuals whose second parent is unknown", {
  for (s in c(0.3, 1)) {
    set.seed(11)
    pd <- random_pedigree(100, pool = 10, p_unknown = 0.25)
    T <- tabular_A(pd$p1, pd$p2, selfing = s)
    expect_inverse_of(ainverse(pd$p1, pd$p2, selfing = s), T$A, diag(T$A) - 1)
  }
})

test_that("sire and maternal-grandsire pedigrees, also mixed with selfing and base inbreeding", {
  set.seed(21)
  pd <- random_pedigree(120, pool = 10, p_unknown = 0.15)
  A <- tabular_A(pd$p1, pd$p2, model = "mgs")$A
  expect_inverse_of(ainverse(pd$p1, pd$p2, mgs = 1), A, diag(A) - 1)
  # The selfing rows must not leak their coefficient into the next rows.
  T <- tabular_A(pd$p1, pd$p2, model = "mgs", selfing = 0.4)
  expect_inverse_of(ainverse(pd$p1, pd$p2, mgs = 1, selfing = 0.4), T$A, diag(T$A) - 1)
  # Base inbreeding switched on without any given: same matrix as without it.
  expect_inverse_of(ainverse(pd$p1, pd$p2, mgs = 1, fmode = 1), A, diag(A) - 1)
  # The coefficients of a row do not depend on the row before it.
  small <- ainverse(c(0, 0, 1, 1), c(0, 0, 0, 2), mgs = 1, selfing = 0.5)
  alone <- ainverse(c(0, 0, 1), c(0, 0, 2), mgs = 1)
  expect_equal(small[small[, 1] == 4, 3], alone[alone[, 1] == 3, 3])
})

test_that("sex-linked relationships", {
  for (seed in 31:33) {
    set.seed(seed)
    sex <- sample(1:2, 120, replace = TRUE)
    pd <- random_pedigree(120, pool = 12, sex = sex, p_unknown = 0.2)
    A <- tabular_A(pd$p1, pd$p2, model = "xlink", sex = sex)$A
    res <- ainverse(pd$p1, pd$p2, xlink = 1, fgsx = as.numeric(sex))
    expect_inverse_of(res, A, ifelse(sex == 1, 0, diag(A) - 1))
  }
  # A female whose sire has an unknown dam: the sire passes nothing of his own
  # sire, so she is not inbred.
  p1 <- c(0, 0, 1, 1, 3); p2 <- c(0, 0, 0, 2, 4); sex <- c(1, 2, 1, 2, 2)
  res <- ainverse(p1, p2, xlink = 1, fgsx = sex)
  A <- tabular_A(p1, p2, model = "xlink", sex = sex)$A
  expect_equal(attr(res, "inbreeding")[5], 0)
  expect_inverse_of(res, A, ifelse(sex == 1, 0, diag(A) - 1))
})

test_that("sex-linked input faults name the row", {
  expect_error(ainverse(c(0, 0, 1), c(0, 0, 2), xlink = 1, fgsx = c(1, 2, 3)),
               "Error forming A-inverse; code = 3")
  expect_error(ainverse(c(0, 0, 2), c(0, 0, 1), xlink = 1, fgsx = c(1, 2, 1)),
               "Error forming A-inverse; code = 3")
  expect_error(ainverse(c(0, 0, 1), c(0, 0, 2), xlink = 1, fgsx = c(1, NA, 1)),
               "Error forming A-inverse; code = 2")
})

test_that("inbred lines, also through a deep pedigree of many paths", {
  set.seed(41)
  pd <- random_pedigree(80, pool = 8, p_unknown = 0.1, distinct = TRUE)
  A <- tabular_A(pd$p1, pd$p2, model = "ibl")$A
  expect_inverse_of(ainverse(pd$p1, pd$p2, ibl = 1, inBreed = 0.5), A, rep(0.5, 80))
  # 40 generations of 20 lines, each a cross of two lines of the generation
  # before: the paths between two parents number about 2^80, so only a walk
  # that remembers the pairs it has seen finishes.
  w <- 20; G <- 40; n <- w * (G + 1)
  p1 <- p2 <- integer(n)
  for (g in 1:G) for (j in 1:w) {
    pr <- sample((g - 1) * w + 1:w, 2)
    p1[g * w + j] <- pr[1]; p2[g * w + j] <- pr[2]
  }
  res <- ainverse(p1, p2, ibl = 1, inBreed = 1)
  A <- tabular_A(p1, p2, model = "ibl")$A
  expect_inverse_of(res, A, rep(0.99999, n), tol = 1e-9)
  expect_error(ainverse(c(0, 1), c(0, 1), ibl = 1), "code = 2")
})

test_that("base inbreeding given per row or as generations of selfing", {
  set.seed(51)
  pd <- random_pedigree(60, pool = 10, p_unknown = 0.2)
  g <- round(runif(60, 0, 4)) * (runif(60) < 0.5)
  g[g == 0 & runif(60) < 0.3] <- 0.2
  rule <- function(i, Fnat, nknown) {
    gi <- g[i]
    if (nknown == 0) return(if (gi <= 0) 0 else if (gi <= 1) gi else 1 - 0.5^min(trunc(gi), 10))
    if (nknown == 1) return(if (gi >= 1) 1 - 0.5^trunc(gi) else gi)
    if (trunc(gi) <= 0) return(max(Fnat, gi))
    for (k in seq_len(trunc(gi))) Fnat <- (Fnat + 1) / 2
    Fnat
  }
  A <- tabular_A(pd$p1, pd$p2, fadjust = rule)$A
  expect_true(any(g == 1 & pd$p1 == 0 & pd$p2 == 0))  # a base row with F = 1
  expect_inverse_of(ainverse(pd$p1, pd$p2, fmode = 1, fgsx = g), A, pmin(diag(A) - 1, 0.99999))
})

test_that("repeated selfing: d stays at 5e-6 or more and F at 0.99999 or less", {
  n <- 25
  p <- c(0, seq_len(n - 1))
  res <- ainverse(p, p)
  f <- attr(res, "inbreeding")
  expect_equal(f[11], 1 - 0.5^10, tolerance = 1e-12)
  expect_true(all(f <= 0.99999))
  expect_equal(max(f), 0.99999)
  dg <- res[res[, 1] == res[, 2], 3]
  expect_lte(max(dg), 2 / 5e-6 * (1 + 1e-9))
  expect_gt(max(dg), 1e5)
})

test_that("genetic groups with a diagonal offset: the group-augmented inverse", {
  for (k in c(0.5, 2)) {
    set.seed(61)
    ngrp <- 3
    pd <- random_pedigree(100, ngrp = ngrp, pool = 10, p_unknown = 0.15)
    T <- tabular_A(pd$p1, pd$p2, ngrp = ngrp)
    Q <- T$Q
    S <- rbind(cbind(diag(ngrp) / k, t(Q) / k), cbind(Q / k, T$A + Q %*% t(Q) / k))
    res <- ainverse(pd$p1, pd$p2, groups = ngrp, groupOffset = k)
    expect_inverse_of(res, S, c(rep(-1, ngrp), diag(T$A) - 1))
    # logdet carries -ngrp log(k)
    expect_close(attr(res, "logdet"), as.numeric(determinant(T$A)$modulus) - ngrp * log(k), 1e-8)
  }
})

test_that("genetic groups without offset: the singular augmented matrix", {
  set.seed(62)
  ngrp <- 2
  pd <- random_pedigree(60, ngrp = ngrp, pool = 8)
  pd$p2[pd$p1 <= ngrp & pd$p2 <= ngrp & pd$p2 != pd$p1] <- pd$p1[pd$p1 <= ngrp & pd$p2 <= ngrp & pd$p2 != pd$p1]
  T <- tabular_A(pd$p1, pd$p2, ngrp = ngrp)
  Ai <- solve(T$A)
  expect_silent(res <- ainverse(pd$p1, pd$p2, groups = ngrp, groupOffset = 0))
  aug <- rbind(cbind(t(T$Q) %*% Ai %*% T$Q, -t(T$Q) %*% Ai), cbind(-Ai %*% T$Q, Ai))
  expect_close(dense_from_triplets(res, 60), aug, 1e-10)
})

test_that("an empty group after two others becomes a constraint on them", {
  # groups 1..3, group 3 has no progeny
  p1 <- c(0, 0, 0, 1, 2, 4); p2 <- c(0, 0, 0, 1, 2, 5)
  res <- ainverse(p1, p2, groups = 3, groupOffset = 0)
  row3 <- res[res[, 1] == 3, , drop = FALSE]
  expect_equal(unclass(row3)[, 2:3], cbind(1:3, c(1, 1, 0)), ignore_attr = TRUE)
  expect_equal(attr(res, "inbreeding")[1:3], c(-1, -1, -1))
  # negative offset leaves it alone
  res <- ainverse(p1, p2, groups = 3, groupOffset = -1)
  expect_equal(unclass(res[res[, 1] == 3, , drop = FALSE])[, 2:3], c(3, 0), ignore_attr = TRUE)
})

test_that("an individual with two different groups as parents is reported", {
  expect_message(ainverse(c(0, 0, 1, 1), c(0, 0, 2, 2), groups = 2, groupOffset = 0),
                "      2 direct progeny of groups 1 and 2")
  expect_error(ainverse(c(0, 1, 0), c(0, 1, 1), groups = 1, groupOffset = 1),
               "Error forming A-inverse; code = 3")
})

test_that("an empty pedigree gives a 0 x 3 matrix", {
  res <- .Call(aireml:::C_ainverse, ped_param(integer(0), integer(0)))
  expect_equal(dim(res), c(0L, 3L))
  expect_equal(attr(res, "inbreeding"), numeric(0))
  expect_equal(attr(res, "logdet"), 0)
})

test_that("bad parent codes and parameters are clear R errors", {
  cases <- list(
    list(p1 = c(0, 0, 4), p2 = c(0, 0, 1), msg = "out of range 0 to 3"),
    list(p1 = c(0, 0, -1), p2 = c(0, 0, 1), msg = "out of range 0 to 3"),
    list(p1 = c(0, 3, 0), p2 = c(0, 0, 0), msg = "does not come before its offspring"),
    list(p1 = c(0, 0, 3), p2 = c(0, 0, 1), msg = "does not come before its offspring"),
    list(p1 = c(0, 0, NA), p2 = c(0, 0, 1), msg = "missing \\(NA\\)"))
  for (cs in cases) expect_error(ainverse(cs$p1, cs$p2), cs$msg)
  prm <- ped_param(c(0, 0, 1), c(0, 0, 2))
  expect_error(.Call(aireml:::C_ainverse, within(prm, pmat <- pmat[1:4])), "pmat holds 4")
  expect_error(.Call(aireml:::C_ainverse, within(prm, rm(selfing))), "Parameter \\(selfing\\) missing")
  expect_error(.Call(aireml:::C_ainverse, within(prm, rm(mgs))), "Parameter \\(mgs\\) missing")
  expect_error(.Call(aireml:::C_ainverse, within(prm, selfing <- "a")),
               "The type of parameter \\(selfing\\) is incorrect")
  expect_error(.Call(aireml:::C_ainverse, within(prm, groups <- 4L)), "groups \\(4\\)")
  expect_error(.Call(aireml:::C_ainverse, within(prm, xlink <- 2L)), "xlink")
  expect_error(.Call(aireml:::C_ainverse, within(prm, { fmode <- 1L; fgsx <- 1 })), "fgsx")
  expect_equal(1 + 1, 2)  # R is alive
})

test_that("parent codes given as doubles are read like integer codes", {
  p1 <- c(0, 0, 1, 1, 3, 0); p2 <- c(0, 0, 2, 2, 4, 5)
  prm <- ped_param(p1, p2)
  dbl <- within(prm, pmat <- as.numeric(pmat))
  expect_identical(.Call(aireml:::C_ainverse, dbl), .Call(aireml:::C_ainverse, prm))
  expect_error(.Call(aireml:::C_ainverse, within(dbl, pmat[6] <- NA_real_)), "missing \\(NA\\)")
  expect_error(.Call(aireml:::C_ainverse, within(dbl, pmat[6] <- 3)), "does not come before")
})

test_that("the debug switch writes its trace line to fort.19", {
  skip_if_not_installed("withr")
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  res <- ainverse(c(0, 0, 1), c(0, 0, 2), debug = 1)
  expect_true(file.exists(file.path(dir, "fort.19")))
  expect_match(readLines(file.path(dir, "fort.19")), "K7VAIG +15 #IDs= 3")
})

test_that("pmat as a matrix of two rows is read like the vector; other shapes are refused", {
  set.seed(5)
  pd <- random_pedigree(40, pool = 10)
  prm <- ped_param(pd$p1, pd$p2)
  two_rows <- within(prm, pmat <- rbind(pd$p1, pd$p2))
  res <- .Call(aireml:::C_ainverse, two_rows)
  expect_identical(res, .Call(aireml:::C_ainverse, prm))
  A <- tabular_A(pd$p1, pd$p2)$A
  expect_inverse_of(res, A, diag(A) - 1)
  # Read by columns, a matrix of one row per individual would pair the codes
  # of two different individuals; a data frame holds no vector of codes.
  expect_error(.Call(aireml:::C_ainverse, within(prm, pmat <- cbind(pd$p1, pd$p2))),
               "ainverse: 'pmat' must be a numeric vector of 2 x nan parent codes in row order (parent 1 and parent 2 of row 1, then of row 2, ...), or a numeric matrix of 2 rows and nan columns; it is a matrix of 40 rows",
               fixed = TRUE)
  expect_error(.Call(aireml:::C_ainverse, within(prm, pmat <- data.frame(p1 = pd$p1, p2 = pd$p2))),
               "'pmat' must be a numeric vector of 2 x nan parent codes.*; it is a data frame")
  # The pedigree in place of the argument list.
  expect_error(.Call(aireml:::C_ainverse, data.frame(id = 1:40, p1 = pd$p1, p2 = pd$p2)),
               "ainverse: param must be the named list of the arguments (nan, groups, groupOffset, fmode, xlink, method, selfing, ibl, inBreed, mgs, debug, pmat, fgsx), not a data frame: give the pedigree's parent codes as its element 'pmat'",
               fixed = TRUE)
})

test_that("a scalar or vector argument of the wrong type or length is refused by name", {
  p1 <- c(0, 0, 1, 1, 3); p2 <- c(0, 0, 2, 2, 4)
  cases <- list(
    list("nan a factor", list(nan = factor(5)),
         "Parameter (nan) missing: ainverse: parameter 'nan' must be a single whole number; it is a factor"),
    list("nan of two values", list(nan = c(5L, 5L)),
         "Parameter (nan) missing: ainverse: parameter 'nan' must be a single whole number; it has 2 values"),
    list("nan NA", list(nan = NA_integer_),
         "Parameter (nan) missing: ainverse: parameter 'nan' must be a single whole number; it is NA"),
    list("xlink as text", list(xlink = "1"),
         "Parameter (xlink) missing: ainverse: parameter 'xlink' must be a single whole number; it is character"),
    list("groups a fraction", list(groups = 1.5), "ainverse: parameter 'groups' must be a whole number; it is 1.5"),
    list("selfing of two values", list(selfing = c(0, 0.5)),
         "ainverse: parameter 'selfing' must be a single number; it has 2 values"),
    list("inBreed a factor", list(inBreed = factor(0)),
         "The type of parameter (inBreed) is incorrect\nainverse: parameter 'inBreed' must be a single number; it is a factor"),
    list("pmat a factor", list(pmat = factor(as.integer(rbind(p1, p2)))), "; it is a factor"),
    list("pmat longer than 2 nan", list(pmat = c(as.integer(rbind(p1, p2)), 0L, 0L)),
         "ainverse: pmat holds 12 parent codes; 5 rows (nan) need 10"),
    list("fgsx longer than nan", list(fmode = 1L, fgsx = numeric(6)),
         "ainverse: fgsx must be a numeric vector of one number per row (nan = 5); it holds 6"),
    list("fgsx a factor", list(xlink = 1L, fgsx = factor(c(1, 2, 1, 2, 2))),
         "ainverse: fgsx must be a numeric vector of one number per row (nan = 5); it is a factor"))
  for (cs in cases)
    expect_error(.Call(aireml:::C_ainverse, do.call(ped_param, c(list(p1, p2), cs[[2]]))), cs[[3]],
                 fixed = TRUE, info = cs[[1]])
})

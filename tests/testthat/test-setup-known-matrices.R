# Known relationship matrices: every storage form, given as the inverse or as
# the relationship matrix, reaches the engine as the same tables.

G4 <- matrix(c(2, .5, .2, 0,
               .5, 2, .3, .1,
               .2, .3, 1.5, .4,
               0, .1, .4, 1), 4)
lower_triplets <- function(M, names = TRUE) {
  idx <- which(lower.tri(M, diag = TRUE) & M != 0, arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]
  tr <- cbind(idx, M[idx])
  if (names) colnames(tr) <- c("row", "column", "value")
  tr
}
packed_lower <- function(M) t(M)[upper.tri(M, diag = TRUE)]  # by rows
unpack <- function(v, n) {
  M <- matrix(0, n, n)
  M[upper.tri(M, diag = TRUE)] <- v
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  M
}
# The matrix the engine reads from record r, with its log-determinant word.
engine_matrix <- function(tab, r = 1L) {
  L <- tab$locainv[5L * (r - 1L) + 1:5]
  n <- L[1]
  if (L[2] == 9L) {
    M <- unpack(tab$ainv[L[3] - 1L + seq_len(n * (n + 1) / 2)], n)
  } else {
    stopifnot(L[2] == 7L)
    starts <- tab$llainv[L[4] - 1L + seq_len(n)]
    m <- length(tab$ainv) # upper bound; count from the row starts
    cols <- tab$llainv[-seq_len(L[4] - 1L + n)]
    M <- matrix(0, n, n)
    k <- 1L
    for (i in seq_len(n)) {
      cnt <- if (i < n) starts[i + 1] - starts[i] else NA
      repeat {
        if (!is.na(cnt) && k > starts[i] + cnt) break
        if (is.na(cnt) && (k > length(cols) || cols[k] == 0L)) break
        M[i, cols[k]] <- M[cols[k], i] <- tab$ainv[L[3] - 1L + k]
        k <- k + 1L
        if (is.na(cnt) && cols[k - 1L] == i) break
      }
    }
  }
  list(M = M, logdet = tab$ainv[L[3] - 1L], type = L[2])
}
# Fixtures without the default denominator-df method, whose warnings about
# known-matrix terms are not the subject here.
kfix <- function(...) fixture_aidata(..., options = list(denDF = -1L))
with_rownames <- function(x, n) {
  attr(x, "rowNames") <- paste0("id", seq_len(n))
  x
}

test_that("every storage form and both ways of giving it yield the same inverse", {
  Ginv <- solve(G4)
  ld <- as.numeric(determinant(G4)$modulus)
  forms <- list(
    "dense relationship"        = fixture_known(G4),
    "packed relationship"       = fixture_known(packed_lower(G4)),
    "triplet relationship"      = fixture_known(with_rownames(lower_triplets(G4), 4)),
    "unnamed triplets (4 rows)" = fixture_known(with_rownames(lower_triplets(G4, FALSE), 4)),
    "data frame relationship"   = fixture_known(with_rownames(
      as.data.frame(lower_triplets(G4)), 4)),
    "psd dense relationship"    = fixture_known(G4, singG = "psd"),
    "dense inverse"             = fixture_known(Ginv, 1L, logdet = ld),
    "packed inverse"            = fixture_known(packed_lower(Ginv), 1L, logdet = ld),
    "triplet inverse"           = fixture_known(lower_triplets(Ginv), 1L, logdet = ld),
    "data frame inverse"        = fixture_known(as.data.frame(lower_triplets(Ginv)), 1L,
                                                logdet = ld))
  for (nm in names(forms)) {
    tab <- suppressWarnings(setup_tables(kfix(known = list(B = forms[[nm]]))))
    e <- engine_matrix(tab)
    expect_equal(e$M, Ginv, tolerance = 1e-10, info = nm)
    expect_equal(e$logdet, ld, tolerance = 1e-10, info = nm)
    expect_identical(tab$ainv_src, "Gmat", info = nm)
    expect_identical(tab$ainv_trm, "B", info = nm)
    # The random term B uses record 1: class -1, and its term record points there.
    expect_identical(tab$struc[3], -1L, info = nm)
    expect_identical(tab$inter[4L * 4L + 4L], 1L, info = nm)
    expect_identical(tab$tyfact[4], 10001L, info = nm)
  }
})

test_that("records of dense and sparse matrices have the documented words", {
  ld <- as.numeric(determinant(G4)$modulus)
  d <- suppressWarnings(setup_tables(kfix(known = list(B = fixture_known(G4)))))
  expect_identical(d$locainv, c(4L, 9L, 3L, 2L, 0L))  # log-determinant at ainv[2]
  expect_equal(d$ainv[2], ld, tolerance = 1e-12)
  expect_length(d$ainv, 1L + 1L + 10L)
  expect_identical(d$nan, 4L)
  # A sparse inverse with rows 1,1,2,3,3,3: three rows, starts 0, 2, 3.
  tr <- cbind(row = c(1, 2, 2, 3, 3, 3), column = c(1, 1, 2, 1, 2, 3),
              value = c(4, -1, 3, -1, -1, 5))
  s <- suppressWarnings(setup_tables(kfix(
    levels = c(A = 3L, B = 3L), known = list(B = fixture_known(tr, 1L, logdet = 1.5,
                                                              geneticGroups = 2L)))))
  expect_identical(s$locainv, c(3L, 7L, 3L, 1L, 2L))
  expect_identical(s$llainv[1:9], c(0L, 1L, 3L, 1L, 1L, 2L, 1L, 2L, 3L))
  expect_identical(s$ainv, c(0, 1.5, 4, -1, 3, -1, -1, 5))
  # Rows 1,1,2,3,3,3 put two entries into row 1 of a lower triangle, which
  # has room for one: rejected rather than stored as a repeated element.
  tr2 <- cbind(row = c(1, 1, 2, 3, 3, 3), column = c(1, 1, 2, 1, 2, 3), value = 1:6)
  expect_error(setup_tables(kfix(levels = c(A = 3L, B = 3L),
                                           known = list(B = fixture_known(tr2, 1L)))),
               "out of order")
})

test_that("a small dense matrix is dense and a three-triplet table is triplets", {
  # 1 x 1, 2 x 2 and 3 x 3 dense matrices are read as dense, not as vectors or
  # triplets.
  for (n in 1:3) {
    G <- diag(n) + 0.25 * (n > 1) * (1 - diag(n))
    tab <- suppressWarnings(setup_tables(kfix(levels = c(A = 3L, B = n),
                                                        known = list(B = fixture_known(G)))))
    expect_identical(tab$locainv[1:2], c(n, 9L), info = n)
    expect_equal(engine_matrix(tab)$M, solve(G), tolerance = 1e-12, info = n)
  }
  # Three triplets marked by their column names: a sparse inverse of order 2.
  tr <- cbind(row = c(1, 2, 2), column = c(1, 1, 2), value = c(2, -1, 2))
  tab <- suppressWarnings(setup_tables(kfix(levels = c(A = 3L, B = 2L),
                                                      known = list(B = fixture_known(tr, 1L)))))
  expect_identical(tab$locainv[1:2], c(2L, 7L))
  # A matrix of two columns is none of the forms.
  expect_error(setup_tables(kfix(known = list(B = fixture_known(matrix(1, 5, 2))))),
               "Invalid G matrix object")
  expect_error(setup_tables(kfix(known = list(B = fixture_known(list(1, 2))))),
               "Invalid G matrix object")
})

test_that("malformed triplets and packed vectors are rejected before anything is written", {
  base <- lower_triplets(solve(G4))
  cases <- list(
    list("rows out of order", base[c(2, 1, 3:nrow(base)), ], 1L, "out of order"),
    list("row below 1", rbind(c(0, 1, 1), base), 1L, "outside the lower triangle"),
    list("column above the row", {b <- base; b[2, 2] <- 3; b}, 1L, "outside the lower triangle"),
    list("row without its diagonal", base[-3, ], 1L, "does not end with its diagonal"),
    list("relationship row beyond rowNames", with_rownames(lower_triplets(G4), 3), 0L,
         "outside the lower triangle of order 3"),
    list("relationship triplets without rowNames", lower_triplets(G4), 0L, "rowNames"),
    list("NA row", {b <- base; b[1, 1] <- NA; b}, 1L, "missing or not finite"),
    list("packed vector of wrong length", c(1, 0, 1, 0), 1L, "not a packed lower triangle"),
    list("missing value", {g <- G4; g[2, 2] <- NA; g}, 0L, "missing or infinite values"))
  for (cs in cases) {
    expect_error(setup_tables(kfix(known = list(B = fixture_known(cs[[2]], cs[[3]])))),
                 cs[[4]], info = cs[[1]])
  }
})

test_that("singular and indefinite matrices are rejected or accepted as declared", {
  sing <- matrix(1, 3, 3); sing[3, 3] <- 2       # rank 2
  indef <- matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)  # eigenvalues 3, 1, -1
  negdef <- -diag(c(1, 2, 3))
  run <- function(G, singG) setup_tables(kfix(levels = c(A = 3L, B = 3L),
    known = list(B = fixture_known(G, singG = singG))))

  expect_warning(expect_error(run(sing, "pd"),
                              "1 singularities in Gmat; recalculate or use PSD/NSD."),
                 "1 singularities, 0 negative pivots in Gmat.")
  expect_warning(expect_error(run(indef, "pd"),
                              "1 negative pivots in Gmat; recalculate or use PSD/NSD/ND"),
                 "0 singularities, 1 negative pivots in Gmat.")
  # Declared negative definite: the negative pivots are only reported.
  tab <- suppressWarnings(run(negdef, "nd"))
  expect_equal(engine_matrix(tab)$M, solve(negdef), tolerance = 1e-12)
  expect_warning(run(negdef, "nd"), "0 singularities, 3 negative pivots in Gmat.")
  # Declared positive semi-definite: a generalised inverse with log|G| of the
  # non-singular part.
  tab <- suppressWarnings(run(sing, "psd"))
  g <- engine_matrix(tab)$M
  expect_equal(sing %*% g %*% sing, sing, tolerance = 1e-10)
  expect_error(suppressWarnings(run(indef, "psd")), "1 negative pivots in Gmat.")
  # Any other text takes the semi-definite path and accepts negative pivots.
  expect_no_error(suppressWarnings(run(indef, "nsd")))
})

test_that("zero diagonals are reported row by row", {
  Z <- diag(c(1, 0, 2))
  expect_warning(setup_tables(kfix(levels = c(A = 3L, B = 3L),
                                             known = list(B = fixture_known(Z, singG = "psd")))),
                 "Gmat: Zero pivot in row 2.", fixed = TRUE)
  # A zero diagonal with a non-zero element in its row is no empty row: the
  # matrix is indefinite, which a semi-definite declaration other than "psd"
  # accepts.
  Z[3, 2] <- Z[2, 3] <- 0.5
  w <- capture_warnings(setup_tables(kfix(levels = c(A = 3L, B = 3L),
                                          known = list(B = fixture_known(Z, singG = "nsd")))))
  expect_true("Gmat: Zero pivot in row 2; non-zero element in column 3" %in% w)
  expect_false("Gmat: Zero pivot in row 2." %in% w)
})

test_that("weights, repeated matrices and empty tables give the documented records", {
  a <- kfix()
  tab <- setup_tables(a)
  expect_identical(tab$nainv, 0L)
  expect_identical(tab$ainv, 0)
  expect_identical(tab$llainv, c(0L, 0L))
  expect_identical(tab$locainv, integer(5))
  expect_identical(tab$locwts, -1L)

  aw <- kfix(n = 12L, weights = TRUE)
  tw <- setup_tables(aw)
  # Record 1 the record weights; the single residual section of one identity
  # component gets its slice of them as a second record.
  expect_identical(tw$locainv, c(12L, 8L, 2L, 0L, 0L, 12L, 8L, 15L, 0L, 0L))
  expect_identical(tw$ainv, c(0, aw$model_frame$w, 0, aw$model_frame$w))
  expect_identical(tw$locwts, 1L)
  expect_identical(tw$ainv_src, c("weights", "weights"))
  expect_identical(tw$ainv_trm, c("weights", "R"))
  # The single identity residual now reads the weights record.
  expect_identical(tw$struc[3], -1L)

  # Two terms sharing one matrix: the second record is a copy and takes no space.
  both <- kfix(random = c("B", "C"), levels = c(A = 3L, B = 4L, C = 4L),
                         known = list(B = fixture_known(G4), C = fixture_known(G4)))
  tb <- suppressWarnings(setup_tables(both))
  expect_identical(tb$nainv, 2L)
  expect_identical(tb$locainv[6:10], tb$locainv[1:5])
  expect_identical(tb$ainv_trm, c("B", "C"))
  expect_length(tb$ainv, 1L + 1L + 10L)
})

test_that("the marker-effect request is read", {
  M <- matrix(c(0, 1, 2, 1, 1, 0), 3, 2, dimnames = list(NULL, c("m1", "m2")))
  attr(M, "scale") <- 2
  a <- kfix()
  a$ginverse$mef <- list(effects = c("B", "C"), se = 1L, mk = M, mk = M + 1)
  tab <- setup_tables(a)
  expect_identical(tab$mefTerms, c("B", "C"))
  expect_identical(tab$mpev, 1L)
  expect_identical(tab$markers, "mk")
  a$ginverse$mef <- list(effects = "B", se = 0L)
  expect_identical(setup_tables(a)$markers, character(0))
  a$ginverse$mef <- list(mk = unname(M))
  expect_error(setup_tables(a), "column names")
})

test_that("generalised-model weights and coordinates get their records", {
  a <- kfix()
  fam <- attr(a$model_frame, "family")
  fam[[1]]$id <- 2L
  attr(a$model_frame, "family") <- fam
  tab <- setup_tables(a)
  expect_identical(tab$locainv, c(12L, 8L, 2L, 0L, 0L))
  expect_identical(tab$ainv, c(0, rep(1, 12)))
  expect_identical(tab$locwts, 1L)
  expect_identical(tab$ainv_src, "glm weights (NULL)")

  # Multinomial: (0, total) per record, word 5 the number of thresholds.
  fam[[1]]$id <- 9L
  fam[[1]]$total <- "x"
  attr(a$model_frame, "family") <- fam
  tr <- attr(a$model_frame, "traits")
  tr$thrlevels <- 3L
  attr(a$model_frame, "traits") <- tr
  tab <- setup_tables(a)
  expect_identical(tab$locainv, c(12L, 3L, 2L, 2L, 3L))
  expect_identical(tab$ainv[-1], as.vector(rbind(0, a$model_frame$x)))
  expect_identical(tab$ainv_src, "multinomial weights (x)")

  # A spatial random term: coordinates by point, model code and dimension.
  a <- kfix()
  xy <- rbind(c(0, 1, 0, 1), c(0, 0, 1, 1))
  mt <- attr(a$model_frame, "model.terms")
  s <- fixture_struc(4L, 1L, 6L)
  s[6] <- 2L
  mt$mixed$Vars$B$Struc <- unname(s)
  mt$mixed$Vars$B$Coords <- xy
  attr(a$model_frame, "model.terms") <- mt
  a$Gparam$B <- list(
    variance = list(model = "exp", initial = c(v = NA_real_), con = "P", tgamma = 1L, size = 4L),
    B = list(struc = s, initial = c(phi = 0.5), con = "P", tgamma = 3L, model = "exp"))
  tab <- setup_tables(a)
  expect_identical(tab$locainv, c(4L, 6001L, 2L, 1L, 1L))  # structure 1 added to 6000
  expect_identical(tab$ainv[-1], as.vector(xy))
  expect_identical(tab$llainv[1:6], c(2L, 2L, 0L, 0L, 0L, 0L))
})

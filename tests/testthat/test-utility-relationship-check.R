# The relationship-matrix check: counts of negative and zero pivots against the
# signs of eigen() for every storage form of a known matrix.

rel_forms <- function(M) {
  n <- nrow(M)
  ij <- which(lower.tri(M, diag = TRUE), arr.ind = TRUE)
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  tr <- cbind(ij, M[ij])
  list(dense = M, triplets = unname(tr),
       frame = data.frame(row = tr[, 1], column = tr[, 2], value = tr[, 3]),
       packed = M[upper.tri(M, diag = TRUE)])
}

rel_cases <- function() {
  set.seed(11)
  Q <- qr.Q(qr(matrix(rnorm(25), 5)))
  sym <- function(d) { M <- Q %*% diag(d) %*% t(Q); (M + t(M)) / 2 }
  list(pd = sym(c(3, 2, 1.5, 1, 0.5)),
       psd = sym(c(3, 2, 1, 0, 0)),
       indefinite = sym(c(3, -2, 1, -0.5, 0.7)),
       indefinite_singular = sym(c(2, -1, 0, 1, 1)))
}

test_that("negative and zero pivots match the eigenvalue signs in every form", {
  for (case in names(rel_cases())) {
    M <- rel_cases()[[case]]
    ev <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
    nneg <- sum(ev < -1e-8)
    nzero <- sum(abs(ev) <= 1e-8)
    forms <- rel_forms(M)
    res <- suppressWarnings(.Call("smisg", forms, rep("nsd", 4), PACKAGE = "aireml"))
    expect_equal(as.vector(res), rep(5L, 4), info = case)
    expect_equal(attr(res, "negative"), rep(nneg, 4), info = case)
    expect_equal(attr(res, "singular"), rep(nzero, 4), info = case)
  }
})

test_that("negative pivots are an error unless the matrix is typed nsd", {
  M <- rel_cases()$indefinite
  expect_warning(res <- .Call(aireml:::C_smisg, list(K = M), "nsd"), "2 negative pivots in K\\.")
  expect_equal(as.vector(res), 5L)
  for (typ in c("pd", "psd")) {
    expect_error(.Call(aireml:::C_smisg, list(ok = diag(2), K = M), c("pd", typ)),
                 "smisg: 2 negative pivots in K\\.")
  }
  expect_silent(.Call(aireml:::C_smisg, list(P = rel_cases()$pd), "pd"))
})

test_that("small dense matrices are read as dense, packed vectors by their length", {
  # A 3 x 3 identity and a 2 x 2 matrix are dense, not triplets or a vector.
  res <- .Call(aireml:::C_smisg, list(I3 = diag(3), D2 = matrix(c(2, 1, 1, 2), 2),
                                      v6 = c(1, 0, 1, 0, 0, 1)), rep("pd", 3))
  expect_equal(as.vector(res), c(3L, 2L, 3L))
  expect_equal(attr(res, "singular"), c(0L, 0L, 0L))
  # A 2 x 2 indefinite matrix read as a 2 x 2 matrix has one negative pivot.
  expect_error(.Call(aireml:::C_smisg, list(D = matrix(c(1, 2, 2, 1), 2)), "pd"), "1 negative pivots")
})

test_that("bad triplets, lengths and arguments end with an R error", {
  tr <- rel_forms(rel_cases()$pd)$triplets
  bad <- list(unsorted = tr[c(2, 1, 3:nrow(tr)), ],
              zero_index = rbind(c(0, 1, 1), tr),
              upper = rbind(tr[1:2, ], c(2, 3, 1), tr[-(1:2), ]),
              na_value = `[<-`(tr, 1, 3, NA))
  for (b in names(bad))
    expect_error(.Call(aireml:::C_smisg, list(K = bad[[b]]), "pd"), "Known matrix K", info = b)
  expect_error(.Call(aireml:::C_smisg, list(v = 1:5), "pd"), "not a packed lower triangle")
  expect_error(.Call(aireml:::C_smisg, list(a = diag(2), b = diag(2)), "pd"), "one type per matrix")
  expect_error(.Call(aireml:::C_smisg, diag(2), "pd"), "SG must be a list")
  expect_error(.Call(aireml:::C_smisg, list(a = "x"), "pd"), "Invalid G matrix")
  # A triplet that names a huge row is refused before its triangle is formed.
  expect_error(.Call(aireml:::C_smisg, list(K = cbind(1e6, 1, 1)), "pd"), "too large to be checked")
})

test_that("an element or type list of the wrong kind is refused by name", {
  cases <- list(
    list("NULL element", list(list(ok = diag(2), K = NULL), c("pd", "pd")), "smisg: SG element 'K' must be"),
    list("list element", list(list(K = list(1, 2)), "pd"), "smisg: SG element 'K' must be"),
    list("factor element", list(list(K = factor(c(1, 2, 3))), "pd"), "smisg: SG element 'K' is a factor"),
    list("one type too many", list(list(K = diag(2)), c("pd", "pd")),
         "smisg: TYP must be a character vector with one type per matrix of SG (1); it holds 2"),
    list("types not text", list(list(K = diag(2)), 1), "smisg: TYP must be a character vector with one type per matrix of SG (1); it is not character"))
  for (cs in cases) expect_error(do.call(.Call, c(list(aireml:::C_smisg), cs[[2]])), cs[[3]],
                                 fixed = TRUE, info = cs[[1]])
})

# Sparsity patterns for the ordering tests (test_ordering.cpp): grid, nested
# and pedigree (A-inverse) structures of a few thousand equations, with the
# fill of their Cholesky factor in reverse natural order and in Matrix's
# approximate-minimum-degree order.  Run from this directory:
#   Rscript ordering_patterns.R
# Writes ordering_patterns.txt in the case format of equations_cases.txt:
# n (equations), i and j (the strictly lower off-diagonal pattern), and the
# number of non-zeros of L for both orders.
suppressMessages(library(Matrix))
set.seed(7)

pattern_of <- function(M) {
  M <- as(M, "TsparseMatrix")
  keep <- M@i > M@j
  list(i = M@i[keep] + 1L, j = M@j[keep] + 1L)
}

nnzL <- function(n, i, j, perm) {
  deg <- tabulate(c(i, j), n)
  C <- sparseMatrix(i = c(i, seq_len(n)), j = c(j, seq_len(n)),
                    x = c(rep(-1, length(i)), deg + 1), symmetric = TRUE, dims = c(n, n))
  if (perm) {
    f <- Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE)
  } else {
    rev_n <- rev(seq_len(n))
    f <- Cholesky(C[rev_n, rev_n], perm = FALSE, LDL = FALSE, super = FALSE)
  }
  nnzero(as(f, "sparseMatrix"))
}

patterns <- list()
add <- function(name, M) {
  n <- nrow(M)
  p <- pattern_of(tril(M, -1))
  patterns[[name]] <<- list(name = name, n = n, i = p$i, j = p$j,
                            nnz_natural = nnzL(n, p$i, p$j, FALSE),
                            nnz_amd = nnzL(n, p$i, p$j, TRUE))
}

# 60 x 60 grid, five-point stencil.
k <- 60
idx <- matrix(seq_len(k * k), k, k)
e1 <- cbind(as.vector(idx[-1, ]), as.vector(idx[-k, ]))
e2 <- cbind(as.vector(idx[, -1]), as.vector(idx[, -k]))
E <- rbind(e1, e2)
G <- sparseMatrix(i = pmax(E[, 1], E[, 2]), j = pmin(E[, 1], E[, 2]), x = 1,
                  dims = c(k * k, k * k))
add("grid", G + t(G))

# Nested and crossed factors from records: A (80 levels), B within A (15 each),
# C crossed (40 levels); the pattern of Z'Z.
nrec <- 6000
A <- sample(80, nrec, TRUE)
B <- (A - 1) * 15 + sample(15, nrec, TRUE)
C <- sample(40, nrec, TRUE)
Z <- cbind(sparseMatrix(i = 1:nrec, j = A, x = 1, dims = c(nrec, 80)),
           sparseMatrix(i = 1:nrec, j = B, x = 1, dims = c(nrec, 1200)),
           sparseMatrix(i = 1:nrec, j = C, x = 1, dims = c(nrec, 40)))
add("nested", crossprod(Z))

# Pedigree of 4000 animals over 8 generations (parents from the previous
# generations, some unknown): the pattern of its A-inverse.
np <- 4000
gen <- sort(sample(0:7, np, TRUE))
sire <- dam <- integer(np)
for (a in seq_len(np)) {
  older <- which(gen < gen[a])
  if (length(older) >= 2) {
    par <- sample(older, 2)
    if (runif(1) < 0.9) sire[a] <- par[1]
    if (runif(1) < 0.8) dam[a] <- par[2]
  }
}
ii <- c(); jj <- c()
for (a in seq_len(np)) {
  p <- c(a, sire[a], dam[a]); p <- p[p > 0]
  if (length(p) > 1) {
    cmb <- combn(p, 2)
    ii <- c(ii, pmax(cmb[1, ], cmb[2, ])); jj <- c(jj, pmin(cmb[1, ], cmb[2, ]))
  }
}
P <- sparseMatrix(i = ii, j = jj, x = 1, dims = c(np, np))
P@x[] <- 1
add("pedigree", P + t(P))

con <- file("ordering_patterns.txt", "w")
for (p in patterns) {
  writeLines(paste("case", p$name), con)
  for (key in setdiff(names(p), "name"))
    writeLines(paste(key, paste(p[[key]], collapse = " ")), con)
  writeLines("end", con)
}
close(con)
for (p in patterns)
  cat(sprintf("%-9s n=%5d offdiag=%6d natural=%8d amd=%7d\n", p$name, p$n, length(p$i),
              p$nnz_natural, p$nnz_amd))

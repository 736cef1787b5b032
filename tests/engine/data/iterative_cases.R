# Small positive-definite systems for the iterative solver's tests
# (test_iterative_solver.cpp), solved here with solve().  Run from this
# directory:
#   Rscript iterative_cases.R
# Writes iterative_cases.txt: per case the full coefficient matrix with the
# response first (m: packed lower triangle by rows), the number of dense
# equations (neqd), the equations per term (nlfact), whether Gauss-Seidel
# converges fast enough to be held to the tolerance (gs), the solutions
# (response 0; a dense equation dependent on the later ones 0) and the
# residual sum of squares.
set.seed(20261215)
source("model_cases_common.R")

packed_rows <- function(M) unlist(lapply(seq_len(nrow(M)), function(i) M[i, seq_len(i)]))

# A sparse symmetric pattern with diagonal `dom` times the absolute row sums.
dominant <- function(n, density, dom) {
  A <- matrix(0, n, n)
  for (i in 2:n) for (j in 1:(i - 1)) if (runif(1) < density) A[i, j] <- A[j, i] <- rnorm(1)
  diag(A) <- dom * pmax(rowSums(abs(A)), 1) + runif(n)
  A
}

cases <- list()
add <- function(name, C, b, yy, neqd, nlfact, gs, drop = integer(0)) {
  n <- nrow(C)
  M <- rbind(c(yy, b), cbind(b, C))
  keep <- setdiff(seq_len(n), drop)
  x <- numeric(n)
  x[keep] <- solve(C[keep, keep], b[keep])
  cases[[name]] <<- list(name = name, neqd = neqd, nlfact = nlfact, gs = as.integer(gs),
                         m = packed_rows(M), soln = c(0, x), rss = yy - sum(b * x))
}

A <- dominant(14, 0.3, 40)
add("dominant_sparse", A, rnorm(14, 5), 500, 1, c(4, 10), TRUE)
A <- dominant(10, 0.5, 40)
add("dominant_dense", A, rnorm(10, 2), 300, 4, c(3, 7), TRUE)
B <- matrix(rnorm(110), 11, 10)
A <- crossprod(B) + diag(10)
add("general", A, rnorm(10), 200, 3, c(2, 8), FALSE)
# Equations 1 and 2 (store equations 2 and 3) identical: the dependence
# check drops the first of them.
A <- dominant(9, 0.6, 40)
A[1, ] <- A[2, ]
A[, 1] <- A[, 2]
b <- rnorm(9, 3)
b[1] <- b[2]
add("dependent_dense", A, b, 400, 4, c(3, 6), TRUE, drop = 1L)

write_cases(cases, "iterative_cases.txt")

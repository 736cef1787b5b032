# Benchmark data and peer figures for bench/absorb_large.cpp: an animal model
# with a pedigree of 100 000 animals (A-inverse) over ten generations, 200
# herds and 60 000 records.  Writes <dir>/pedigree.txt and <dir>/records.txt, then times the
# same equations in Matrix (approximate-minimum-degree Cholesky) and prints
# its fill, log-determinant and residual sum of squares.
#   Rscript absorb_large.R <dir>
suppressMessages(library(Matrix))
options(scipen = 100)  # plain integers in the data files
args <- commandArgs(TRUE)
dir <- if (length(args)) args[1] else tempdir()
scale <- if (length(args) > 1) as.numeric(args[2]) else 1
set.seed(11)
np <- 100000 * scale; nh <- max(10, round(200 * scale)); nrec <- 60000 * scale; gamma <- 0.5
# Ten generations of 10 000 animals in 200 herds; dams come from the same
# herd and sires from 30 sires of the previous generation (some unknown).
gen <- rep(0:9, each = np / 10)
hh <- sample(nh, np, TRUE)
sire <- dam <- integer(np)
for (g in 1:9) {
  a <- which(gen == g)
  prev <- which(gen == g - 1)
  sires <- sample(prev, 30)
  sire[a] <- sample(sires, length(a), TRUE) * (runif(length(a)) < 0.9)
  byherd <- split(prev, hh[prev])
  dam[a] <- vapply(a, function(i) {
    pool <- byherd[[as.character(hh[i])]]
    if (length(pool) && runif(1) < 0.8) pool[sample.int(length(pool), 1)] else 0L
  }, 1L)
}
dam[dam == sire] <- 0L
animal <- sample(np, nrec, TRUE)
herd <- hh[animal]
y <- round(10 + rnorm(nh)[herd] + rnorm(np)[animal] + rnorm(nrec), 3)
write.table(cbind(sire, dam), file.path(dir, "pedigree.txt"), row.names = FALSE, col.names = FALSE)
write.table(cbind(animal, herd, y), file.path(dir, "records.txt"), row.names = FALSE, col.names = FALSE)

t0 <- proc.time()[["elapsed"]]
# A-inverse without inbreeding.
k <- 4 / (2 + (sire == 0) + (dam == 0))
id <- seq_len(np)
trip <- function(a, b, v) list(i = a, j = b, x = v)
parts <- list(trip(id, id, k))
s <- sire > 0; d <- dam > 0
parts <- c(parts, list(
  trip(id[s], sire[s], -k[s] / 2), trip(sire[s], id[s], -k[s] / 2), trip(sire[s], sire[s], k[s] / 4),
  trip(id[d], dam[d], -k[d] / 2), trip(dam[d], id[d], -k[d] / 2), trip(dam[d], dam[d], k[d] / 4),
  trip(sire[s & d], dam[s & d], k[s & d] / 4), trip(dam[s & d], sire[s & d], k[s & d] / 4)))
Ainv <- sparseMatrix(i = unlist(lapply(parts, `[[`, "i")), j = unlist(lapply(parts, `[[`, "j")),
                     x = unlist(lapply(parts, `[[`, "x")), dims = c(np, np))
X <- cbind(1, sparseMatrix(i = seq_len(nrec), j = herd, x = 1, dims = c(nrec, nh)),
           sparseMatrix(i = seq_len(nrec), j = animal, x = 1, dims = c(nrec, np)))
# The intercept and the herds are aliased: the first herd is left out.
X <- X[, -2]
C <- forceSymmetric(crossprod(X) + bdiag(Diagonal(nh, 0), Ainv / gamma))
r <- as.vector(crossprod(X, y))
t1 <- proc.time()[["elapsed"]]
f <- Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE)
b <- solve(f, r, system = "A")
t2 <- proc.time()[["elapsed"]]
cat(sprintf("peer Matrix: equations %d  build %.2f s  factor+solve %.2f s  fill %d  logdet %.6f  rss %.6f\n",
            nrow(C), t1 - t0, t2 - t1, nnzero(as(f, "sparseMatrix")),
            2 * as.numeric(determinant(f, sqrt = TRUE)$modulus), sum(y^2) - sum(r * as.vector(b))))

# Benchmark: REML fit of an animal model y ~ herd + animal on a simulated
# pedigree (about ten generations, 10% unknown parents) with the sparse
# inverse relationship matrix from ainverse, against one sparse Cholesky
# factorisation plus solve of the same mixed-model equations with Matrix
# (Cholesky(perm = TRUE)) in the same run.  Prints the time per fit and per
# iteration, the peak memory of the process and the ratio of one iteration to
# the factorisation plus solve (goal: at most 4).
#   Rscript bench/fit-animal-model.R [animals] [records]
# Needs the package installed (the script looks in build/Rlib first) and
# Matrix.  The fit's arguments are built by the test fixture builder.
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)
library(Matrix)
for (f in c("helper-fixture.R", "helper-pedigree.R", "helper-structured.R"))
  source(file.path("tests/testthat", f))
args <- commandArgs(TRUE)
na <- if (length(args) >= 1) as.integer(args[1]) else 100000L
nrec <- if (length(args) >= 2) as.integer(args[2]) else 80000L
nherd <- 200L

# Pedigree: ten generations of na / 10 animals; parents from the generation
# before, each unknown with probability 0.1.
set.seed(2024)
gen <- 10L
per <- na %/% gen
p1 <- p2 <- integer(na)
for (g in 2:gen) {
  idx <- (g - 1L) * per + seq_len(per)
  prev <- (g - 2L) * per + seq_len(per)
  p1[idx] <- sample(prev, per, TRUE)
  p2[idx] <- sample(prev, per, TRUE)
  p1[idx][runif(per) < 0.1] <- 0L
  p2[idx][runif(per) < 0.1] <- 0L
}
t_ainv <- system.time(ainv <- .Call(aireml:::C_ainverse, ped_param(p1, p2)))[["elapsed"]]
Ainv <- sparseMatrix(i = ainv[, 1], j = ainv[, 2], x = ainv[, 3], dims = c(na, na),
                     symmetric = TRUE)

# Records on the animals of the last eight generations, a herd factor.
an <- sample((2L * per + 1L):na, nrec, TRUE)
herd <- sample(nherd, nrec, TRUE)
u <- as.numeric(solve(Cholesky(Ainv, perm = TRUE), rnorm(na), system = "Lt")) # var A
y <- 10 + rnorm(nherd)[herd] + u[an] * sqrt(0.4) + rnorm(nrec) * sqrt(0.6)

cs <- list(na = na, nrec = nrec, an = an, y = y, ainv = ainv,
           levels = paste0("animal", seq_len(na)))
known <- animal_ainv(cs)
a <- fixture_aidata(n = nrec, fixed = "H", covariates = character(0), random = "animal",
                    levels = c(H = nherd, animal = na), known = list(animal = known),
                    data = list(y = y, H = factor(paste0("H", herd), levels = paste0("H", 1:nherd)),
                                animal = factor(cs$levels[an], levels = cs$levels)),
                    options = list(denDF = -1L, workspace = 2e8, maxit = 30L))
invisible(gc(reset = TRUE))
t_fit <- system.time(f <- run_aidata(a))[["elapsed"]]
peak <- sum(gc()[, 6])  # Mb, the R heap's maximum since the reset
iters <- ncol(f$trace) - 1L
status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
vmhwm <- sub("^VmHWM:\\s*", "", grep("^VmHWM", status, value = TRUE))

# The same equations with Matrix: [X Z]'[X Z] + blockdiag(0, Ainv * lambda).
X <- sparseMatrix(i = seq_len(nrec), j = herd, x = 1, dims = c(nrec, nherd))
Z <- sparseMatrix(i = seq_len(nrec), j = an, x = 1, dims = c(nrec, na))
W <- cbind(X, Z)
lambda <- f$sigma2 / (f$gammas[["animal"]] * f$sigma2)
C <- crossprod(W) + bdiag(Matrix(0, nherd, nherd, sparse = TRUE), Ainv * lambda)
C <- forceSymmetric(C)
rhs <- crossprod(W, y)
t_chol <- system.time({
  L <- Cholesky(C, perm = TRUE, LDL = FALSE, Imult = 1e-10)
  sol <- solve(L, rhs)
})[["elapsed"]]

cat(sprintf("animals %d, records %d, herds %d, equations %d, converged %d, iterations %d\n",
            na, nrec, nherd, a$tamInter$neq, f$converge, iters))
cat(sprintf("variances: animal %.5f, residual %.5f (simulated 0.4, 0.6)\n",
            f$gammas[["animal"]] * f$sigma2, f$sigma2))
cat(sprintf("ainverse %.2f s\n", t_ainv))
cat(sprintf("fit %.2f s, per iteration %.3f s\n", t_fit, t_fit / iters))
cat(sprintf("peak memory: R heap %.0f Mb, process %s\n", peak, vmhwm))
cat(sprintf("Matrix Cholesky(perm = TRUE) + solve %.3f s\n", t_chol))
cat(sprintf("ratio iteration / (factorisation + solve) %.2f (goal <= 4)\n",
            t_fit / iters / t_chol))

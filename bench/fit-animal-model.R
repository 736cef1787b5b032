# Benchmark: REML fit of an animal model y ~ herd + animal on a simulated
# pedigree (about ten generations, 10% unknown parents) with the sparse
# inverse relationship matrix from ainverse, against one sparse Cholesky
# factorisation plus solve of the same mixed-model equations with Matrix
# (Cholesky(perm = TRUE)) in the same run.  Prints the time per fit and per
# iteration, the peak memory of the process and the ratio of one iteration to
# the factorisation plus solve (goal: at most 4).
#   Rscript bench/fit-animal-model.R [animals] [records]
# At 100,000 animals the fit takes about 15 s and 0.4 Gb; the workspace of
# 3e7 words (240 Mb) leaves room for the factor's fill (about 1.5 million
# entries with this pedigree).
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

# Pedigree with a herd structure, as in a breeding population: ten
# generations of na / 10 animals spread over `nherd` herds, half of them
# female.  The dam of an animal is a female of its own herd from one of the
# two generations before; its sire one of a limited team of `nsire` sires per
# generation, males of the generation before taken from any herd and used
# across herds.  Each parent of a non-base animal is unknown with probability
# 0.1; the base generation has no known parents.
set.seed(2024)
gen <- 10L
nherd <- 400L
nsire <- 150L
per <- na %/% gen
na <- per * gen
herd_of <- rep(sample(nherd, per, TRUE), gen)
female <- rep(c(TRUE, FALSE), length.out = na)
generation <- rep(seq_len(gen), each = per)
p1 <- p2 <- integer(na)
for (g in 2:gen) {
  idx <- which(generation == g)
  males <- which(generation == g - 1L & !female)
  team <- males[sample.int(length(males), min(nsire, length(males)))]
  p1[idx] <- team[sample.int(length(team), per, TRUE)]
  dams <- which(generation %in% c(g - 1L, g - 2L) & female)
  by_herd <- split(dams, factor(herd_of[dams], levels = seq_len(nherd)))
  for (h in seq_len(nherd)) {
    ih <- idx[herd_of[idx] == h]
    dh <- by_herd[[h]]
    if (length(ih) == 0L) next
    p2[ih] <- if (length(dh) == 0L) 0L else dh[sample.int(length(dh), length(ih), TRUE)]
  }
  p1[idx][runif(per) < 0.1] <- 0L
  p2[idx][runif(per) < 0.1] <- 0L
}
t_ainv <- system.time(ainv <- .Call(aireml:::C_ainverse, ped_param(p1, p2)))[["elapsed"]]
Ainv <- sparseMatrix(i = ainv[, 1], j = ainv[, 2], x = ainv[, 3], dims = c(na, na),
                     symmetric = TRUE)

# One record on each of nrec animals of generations 2 to 10, with the
# animal's herd as the fixed factor.
an <- sort(sample(which(generation >= 2L), nrec))
herd <- herd_of[an]
LA <- Cholesky(Ainv, perm = TRUE, LDL = FALSE)  # Ainv = P' L L' P
u <- as.numeric(solve(LA, solve(LA, rnorm(na), system = "Lt"), system = "Pt"))  # var A
y <- 10 + rnorm(nherd)[herd] + u[an] * sqrt(0.4) + rnorm(nrec) * sqrt(0.6)

cs <- list(na = na, nrec = nrec, an = an, y = y, ainv = ainv,
           levels = paste0("animal", seq_len(na)))
known <- animal_ainv(cs)
a <- fixture_aidata(n = nrec, fixed = "H", covariates = character(0), random = "animal",
                    levels = c(H = nherd, animal = na), known = list(animal = known),
                    data = list(y = y, H = factor(paste0("H", herd), levels = paste0("H", 1:nherd)),
                                animal = factor(cs$levels[an], levels = cs$levels)),
                    options = list(denDF = -1L, workspace = 3e7, maxit = 30L))
invisible(gc(reset = TRUE))
t_fit <- system.time(f <- run_aidata(a))[["elapsed"]]
# The same fit stopped after its first iteration: the difference is the cost
# of the later iterations alone, without the set-up (design, ordering).
a1 <- a
a1$aiOptions$maxit <- 1L
t_fit1 <- suppressWarnings(system.time(run_aidata(a1))[["elapsed"]])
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
per_iter <- if (iters > 1L) (t_fit - t_fit1) / (iters - 1L) else t_fit
cat(sprintf("fit %.2f s, per iteration %.3f s (fit / iterations); fit of one iteration %.2f s, each later iteration %.3f s\n",
            t_fit, t_fit / iters, t_fit1, per_iter))
cat(sprintf("peak memory: R heap %.0f Mb, process %s\n", peak, vmhwm))
cat(sprintf("Matrix Cholesky(perm = TRUE) + solve %.3f s\n", t_chol))
cat(sprintf("ratio iteration / (factorisation + solve) %.2f (fit / iterations), %.2f (later iterations) (goal <= 4)\n",
            t_fit / iters / t_chol, per_iter / t_chol))

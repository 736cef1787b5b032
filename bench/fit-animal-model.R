# Benchmark: REML fit of an animal model y ~ herd + animal (or herd-year +
# animal) on a simulated pedigree (ten generations, 10% unknown parents) with
# the sparse inverse relationship matrix from ainverse, against one sparse Cholesky
# factorisation plus solve of the same mixed-model equations with Matrix
# (Cholesky(perm = TRUE)) in the same run.  Prints the time per fit and per
# iteration, the peak memory of the process and the ratio of one iteration to
# the factorisation plus solve (goal: at most 1), with the load average
# beside each timing (the machine may be shared).
#   Rscript bench/fit-animal-model.R [animals] [records] [workspace] [fixed] [gremlin]
# e.g. 100000 80000 (the default) or 1000000 800000 NA herdyear.  The fixed
# factor is the herd (400 levels, the default), `herdyear` (herd by
# generation of birth, about 3600 levels, in the dense block of the
# equations as every fixed factor of the fixture) or `herdyear-sparse` (the
# same in the sparse part, ordered with the animals).  The workspace (in
# 8-byte words) is by default taken from the size of the problem: 300 words
# per animal, room for the factor's fill, and 5 words per element of the
# square of the fixed factor's levels (the dense block and its work areas),
# and at least 1e7 (a small model needs room beyond its size: at 10,000
# animals 3.8e6 words stop in the inverse with "PROGRAM failed in AIDGGI"):
# 3.1e7 at 100,000 animals with herds, 9.5e7 with herd-years.  The peak
# memory of the fit is the process's VmHWM with the peak reset just before
# the fit (so the set-up of the data and of the Matrix reference is not in it);
# its peak above the memory resident before it per equation and its
# fresh-page share are printed with their goals (bench/fit-memory.R).
# With a fifth argument `gremlin` (and gremlin and nadiv installed, e.g.
# R_LIBS=<their library>), the same model is also fitted by gremlin with the
# inverse relationship matrix from nadiv's makeAinv (det = FALSE), and the
# ratio of the two fits printed (gremlin's time grows fast with the animals:
# about 20 s at 10,000, not done in 30 minutes at 100,000 on one machine).
# Needs the package installed (the script looks in build/Rlib first) and
# Matrix.  The fit's arguments are built by the test fixture builder.
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)
library(Matrix)
t_start <- proc.time()[["elapsed"]]
for (f in c("helper-fixture.R", "helper-pedigree.R", "helper-structured.R"))
  source(file.path("tests/testthat", f))
source("bench/fit-memory.R")
source("bench/animal-pedigree.R")
args <- commandArgs(TRUE)
na <- if (length(args) >= 1) as.integer(args[1]) else 100000L
nrec <- if (length(args) >= 2) as.integer(args[2]) else 80000L
wsp <- if (length(args) >= 3) suppressWarnings(as.numeric(args[3])) else NA
fixed <- if (length(args) >= 4) args[4] else "herd"
with_gremlin <- length(args) >= 5 && args[5] == "gremlin"
if (!fixed %in% c("herd", "herdyear", "herdyear-sparse"))
  stop("the fourth argument is herd, herdyear or herdyear-sparse")
load_now <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

# Pedigree with a herd structure (bench/animal-pedigree.R).
set.seed(2024)
ped <- animal_pedigree(na)
na <- ped$na
gen <- ped$gen
nherd <- ped$nherd
herd_of <- ped$herd_of
generation <- ped$generation
p1 <- ped$p1
p2 <- ped$p2
t_ainv <- system.time(ainv <- .Call(aireml:::C_ainverse, ped_param(p1, p2)))[["elapsed"]]
Ainv <- sparseMatrix(i = ainv[, 1], j = ainv[, 2], x = ainv[, 3], dims = c(na, na),
                     symmetric = TRUE)

# One record on each of nrec animals of generations 2 to 10, with the
# animal's herd (or herd-year: herd by generation of birth) as the fixed
# factor.
an <- sort(sample(which(generation >= 2L), nrec))
herd <- herd_of[an]
hy_code <- if (fixed == "herd") herd else (herd - 1L) * gen + generation[an]
hy_levels <- sort(unique(hy_code))
hy <- if (fixed == "herd") herd else match(hy_code, hy_levels)
nhy <- if (fixed == "herd") nherd else length(hy_levels)
if (is.na(wsp)) wsp <- max(300 * na + 5 * nhy^2, 1e7)
LA <- Cholesky(Ainv, perm = TRUE, LDL = FALSE)  # Ainv = P' L L' P
u <- as.numeric(solve(LA, solve(LA, rnorm(na), system = "Lt"), system = "Pt"))  # var A
y <- 10 + rnorm(nherd)[herd] + (if (fixed == "herd") 0 else rnorm(nhy, sd = 0.5)[hy]) +
  u[an] * sqrt(0.4) + rnorm(nrec) * sqrt(0.6)

cs <- list(na = na, nrec = nrec, an = an, y = y, ainv = ainv,
           levels = paste0("animal", seq_len(na)))
known <- animal_ainv(cs)
a <- fixture_aidata(n = nrec, fixed = "H", covariates = character(0), random = "animal",
                    levels = c(H = nhy, animal = na), known = list(animal = known),
                    data = list(y = y, H = factor(paste0("H", hy), levels = paste0("H", 1:nhy)),
                                animal = factor(cs$levels[an], levels = cs$levels)),
                    options = list(denDF = -1L, workspace = wsp, maxit = 30L))
# The fixed factor's equations in the dense block of the equations (as every
# fixed factor of the fixture), or in the sparse part, ordered with the
# animals.
hy_dense <- fixed != "herdyear-sparse"
if (!hy_dense) {
  ti <- a$tamInter
  ti$neqd <- 2L
  ti$aov$nfactd <- ti$aov$nfactdsub <- 1L
  ti$aov$factd <- ti$aov$factdsub <- 1L
  ti$equations$sparse <- ti$equations$fixed[2, , drop = FALSE]
  ti$equations$fixed <- ti$equations$fixed[1, , drop = FALSE]
  a$tamInter <- ti
}
rm(Ainv, LA, u); invisible(gc())
invisible(gc(reset = TRUE))
load_fit <- load_now()
m_fit <- measure_fit(function() run_aidata(a))
f <- m_fit$value
keep_result(sprintf("animal-%d-%d-%s", na, nrec, fixed), f)
t_fit <- m_fit$elapsed
vmhwm <- sprintf("%.0f kB", m_fit$peak_kb)
# The same fit stopped after its first iteration: the difference is the cost
# of the later iterations alone, without the set-up (design, ordering).
a1 <- a
a1$aiOptions$maxit <- 1L
load_fit1 <- load_now()
t_fit1 <- suppressWarnings(system.time(run_aidata(a1))[["elapsed"]])
peak <- sum(gc()[, 6])  # Mb, the R heap's maximum since the reset
iters <- ncol(f$trace) - 1L

# The same equations with Matrix: [X Z]'[X Z] + blockdiag(0, Ainv * lambda).
Ainv <- sparseMatrix(i = ainv[, 1], j = ainv[, 2], x = ainv[, 3], dims = c(na, na),
                     symmetric = TRUE)
X <- sparseMatrix(i = seq_len(nrec), j = hy, x = 1, dims = c(nrec, nhy))
Z <- sparseMatrix(i = seq_len(nrec), j = an, x = 1, dims = c(nrec, na))
W <- cbind(X, Z)
lambda <- f$sigma2 / (f$gammas[["animal"]] * f$sigma2)
C <- crossprod(W) + bdiag(Matrix(0, nhy, nhy, sparse = TRUE), Ainv * lambda)
C <- forceSymmetric(C)
rhs <- crossprod(W, y)
load_chol <- load_now()
t_chol <- system.time({
  L <- Cholesky(C, perm = TRUE, LDL = FALSE, Imult = 1e-10)
  sol <- solve(L, rhs)
})[["elapsed"]]

if (with_gremlin) {
  suppressPackageStartupMessages({
    library(gremlin)
    library(nadiv)
  })
  ped <- data.frame(id = seq_len(na), dam = ifelse(p2 == 0L, NA, p2),
                    sire = ifelse(p1 == 0L, NA, p1))
  gd <- data.frame(y = y, H = factor(hy), animal = factor(an, levels = seq_len(na)))
  load_gr <- load_now()
  t_gr <- system.time({
    gA <- makeAinv(ped, det = FALSE)$Ainv
    g <- gremlin(y ~ H, random = ~ animal, data = gd, ginverse = list(animal = gA),
                 maxit = 30L, v = 0L)
  })[["elapsed"]]
}

cat(sprintf("animals %d, records %d, herds %d, equations %d, converged %d, iterations %d\n",
            na, nrec, nherd, a$tamInter$neq, f$converge, iters))
cat(sprintf("fixed factor %s, %d levels (%s), workspace %.3g words\n", fixed, nhy,
            if (hy_dense) "dense block" else "sparse", wsp))
cat(memory_line(m_fit, a$tamInter$neq, "the fit (the process's first)"), "\n", sep = "")
cat(sprintf("variances: animal %.5f, residual %.5f (simulated 0.4, 0.6)\n",
            f$gammas[["animal"]] * f$sigma2, f$sigma2))
cat(sprintf("ainverse %.2f s\n", t_ainv))
per_iter <- if (iters > 1L) (t_fit - t_fit1) / (iters - 1L) else t_fit
cat(sprintf("fit %.2f s, per iteration %.3f s (fit / iterations); fit of one iteration %.2f s, each later iteration %.3f s\n",
            t_fit, t_fit / iters, t_fit1, per_iter))
cat(sprintf("peak memory: R heap %.0f Mb, process %s (VmHWM of the fit; goal at 1e6 animals < 4 Gb, fit < 120 s)\n", peak, vmhwm))
cat(sprintf("Matrix Cholesky(perm = TRUE) + solve %.3f s\n", t_chol))
cat(sprintf("ratio iteration / (factorisation + solve) %.2f (fit / iterations), %.2f (later iterations) (goal <= 1: %s)\n",
            t_fit / iters / t_chol, per_iter / t_chol,
            if (per_iter / t_chol <= 1) "holds" else "DOES NOT HOLD"))
cat(sprintf("load average (1, 5, 15 min): fit %s; fit of one iteration %s; Matrix %s\n",
            load_fit, load_fit1, load_chol))
if (with_gremlin)
  cat(sprintf("gremlin (makeAinv + fit) %.2f s, loglik %.4f (aidata %.4f); ratio aidata fit / gremlin %.3f (goal <= 0.1); load %s\n",
              t_gr, as.numeric(logLik(g)), f$loglik, t_fit / t_gr, load_gr))

# Benchmark: a binary GLMM y ~ x + f + (1|g), f a fixed factor of 4 levels,
# with 50,000 records in 2,000 groups, fitted by aidata by PQL (aiOptions
# without `ghq`) and by adaptive Gauss-Hermite quadrature of 7 points
# (ghq = list(factor = "g", points = 7)), and by lme4::glmer(nAGQ = 7), in
# one run.  Prints the times, the fixed part of the linear predictor of
# each fixed-effect cell, the group variance and the log-likelihood of each
# fit (glmer's log-likelihood at nAGQ > 1 leaves out the saturated model's,
# which is added back here), and the largest relative differences between
# the quadrature fit and glmer.
#   Rscript bench/fit-quadrature.R [records] [groups] [points]
# Needs the package installed (the script looks in build/Rlib first); the
# fit's arguments are built by the test fixture builder.
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)
for (h in c("helper-fixture.R", "helper-lmm.R", "helper-glm.R")) source(file.path("tests/testthat", h))
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 50000L
G <- if (length(args) >= 2) as.integer(args[2]) else 2000L
k <- if (length(args) >= 3) as.integer(args[3]) else 7L
set.seed(111)
d <- data.frame(g = factor(sample(rep(seq_len(G), length.out = n))), x = round(rnorm(n), 4),
                f = factor(sample(4, n, TRUE)))
u <- rnorm(G, 0, 1)
d$y <- rbinom(n, 1, plogis(-0.5 + 0.6 * d$x + c(0, 0.3, -0.2, 0.5)[d$f] + u[d$g]))
cat(sprintf("records %d, groups %d, points %d, load %s\n", n, G, k,
            if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else "n/a"))

run <- function(ghq) {
  opts <- list(workspace = 2e7, maxit = 50L)
  opts$ghq <- ghq
  a <- fixture_glm(d, "y", 2, 2, fixed = "f", covariates = "x", random = "g", options = opts)
  t <- system.time(f <- suppressWarnings(suppressMessages(run_aidata(a))))[["elapsed"]]
  b <- f$coefficients
  cells <- expand.grid(f = levels(d$f), x = c(0, 1))
  eta <- b[2] + b[2 + as.integer(cells$f)] + b[7] * cells$x
  list(t = t, eta = unname(eta), v = unname(f$gammas["g"]), ll = f$loglik)
}
pql <- run(NULL)
agq <- run(list(factor = "g", points = k))
if (!requireNamespace("lme4", quietly = TRUE)) stop("lme4 is needed for the comparison")
t <- system.time(m <- lme4::glmer(y ~ x + f + (1 | g), data = d, family = binomial, nAGQ = k))[["elapsed"]]
cells <- expand.grid(f = levels(d$f), x = c(0, 1))
X <- model.matrix(~ x + f, cells)
gl <- list(t = t, eta = unname(drop(X %*% lme4::fixef(m))), v = lme4::VarCorr(m)$g[1],
           ll = as.numeric(logLik(m)) + if (k > 1) sum(dbinom(d$y, 1, d$y, log = TRUE)) else 0)
show <- function(name, r)
  cat(sprintf("%-22s %7.2f s  variance %.6f  loglik %.4f  eta %s\n", name, r$t, r$v, r$ll,
              paste(sprintf("%.5f", r$eta), collapse = " ")))
show("aidata PQL", pql)
show(sprintf("aidata quadrature k=%d", k), agq)
show(sprintf("glmer nAGQ=%d", k), gl)
rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-8))
cat(sprintf("quadrature vs glmer: largest relative difference eta %.2e, variance %.2e, loglik %.2e\n",
            rel(agq$eta, gl$eta), rel(agq$v, gl$v), rel(agq$ll, gl$ll)))

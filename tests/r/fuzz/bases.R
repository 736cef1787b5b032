.libPaths(c(Sys.getenv("AIREML_LIB", "build/devlib"), .libPaths())); suppressPackageStartupMessages(library(aireml))
# Ten fit bases at real size (fresh seeds) and the utility bases, built from
# the test fixture helpers.  Each fit base: list(entry = "aidata", args).
for (f in list.files("tests/testthat", "^helper-.*R$", full.names = TRUE)) source(f)
# y = A + x + B + C + e with B (120 levels) and C (45 levels) crossed.
vc_base <- function(n = 2500L) {
  set.seed(9L)
  i <- seq_len(n) - 1L
  y <- 10 + c(0, 1, -1, 0.5, 2)[i %% 5L + 1L] + rnorm(120, sd = 0.8)[i %% 120L + 1L] +
    rnorm(45, sd = 0.5)[i %% 45L + 1L] + rnorm(n)
  fixture_aidata(n = n, fixed = "A", covariates = "x", random = c("B", "C"),
                 levels = c(A = 5L, B = 120L, C = 45L), seed = 9L, data = list(y = round(y, 3)))
}
fit_bases <- function() {
  wrap <- function(a) list(entry = "aidata", args = a)
  glmm <- function(id, link, yfun, seed) {
    set.seed(seed)
    nb <- 150L
    d <- data.frame(A = factor(rep(1:3, length.out = 10L * nb)), B = factor(rep(seq_len(nb), each = 10)),
                    x = round(runif(10L * nb), 3))
    u <- rnorm(nb, 0, 0.7)
    d$y <- yfun(-0.2 + 0.3 * as.numeric(d$A) + 0.5 * d$x + u[as.integer(d$B)])
    fixture_glm(d, "y", id, link, fixed = "A", covariates = "x", random = "B",
                options = list(maxit = 40L))
  }
  ar1_glmm <- function(fam, seed) ar1_visits_glmm(fam, seed)
  ghq <- function(a) { a$aiOptions$ghq <- list(factor = "B", points = 5L); a }
  grid <- grid_field(seed = 5L, nx = 25L, ny = 20L)           # 500 plots
  binom <- glmm(2L, 2L, function(lp) rbinom(length(lp), 1, plogis(lp)), 31)
  pois <- glmm(3L, 5L, function(lp) rpois(length(lp), exp(lp + 0.5)), 32)
  pred <- fixture_aidata(n = 1500L, levels = c(A = 3L, B = 75L), seed = 5L,
                         data = list(y = 10 + rep(rnorm(75), length.out = 1500L) + rnorm(1500L)))
  pred$aiPredict <- prediction_request()
  L0 <- cbind(rep(0.8, 6), c(0, rep(0.3, 5)))
  list(
    vc = wrap(vc_base()),
    ar1 = wrap(fuzz_ar1_base(ns = 400L, nt = 6L, seed = 23L)),
    bivariate = wrap(bivariate_fixture(bivariate_case(nsire = 120L, per = 20L, miss = 0.1, seed = 11L))),
    sp_exp = wrap(within_workspace(residual_spatial_fixture(residual_field(seed = 12L, n = 500L), 3L,
                                                            c(rho = 0.6), "U", 5L), 3e7)),
    matern = wrap(within_workspace(residual_spatial_fixture(grid, 9L, c(phi = 1, nu = 0.5), c("P", "F"),
                                                            c(9L, 10L)), 3e7)),
    fa = wrap(met_fixture(met_case(2L, ng = 250L, seed = 4L),
                          fa_component(6L, 2L, L0, rep(0.5, 6), 7L))),
    xfa = wrap(met_fixture(met_case(2L, ng = 250L, seed = 4L, extra = 2L),
                           xfa_component(6L, 2L, L0, rep(0.5, 6), 7L))),
    animal = wrap(large_animal_fixture(na = 4000L, nrec = 3000L, seed = 3L)),
    binomial = wrap(binom),
    binomial_ar1 = wrap(ar1_glmm(2L, 41)),
    binomial_ghq = wrap(ghq(binom)),
    poisson = wrap(pois),
    poisson_ar1 = wrap(ar1_glmm(3L, 42)),
    poisson_ghq = wrap(ghq(pois)),
    prediction = wrap(pred))
}
utility_bases <- function() {
  u <- fuzz_utility_bases(real = TRUE)
  spk <- u$spl_knots
  spk$entry <- "splinek"
  spk$args$params <- c(spk$args$params, list(ibv = integer(4), jbv = integer(4), silent = 1L))
  c(u, list(splinek = spk))
}

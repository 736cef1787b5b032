# Marker effects of a genomic relationship term against the back-solution
# formed in R, a = s M' G^-1 u, and their standard errors against the dense
# formula from the prediction error variances of u; the same model's
# outlier statistics of the random effects (a structured term).

genomic_case <- function(nind = 12L, nmkr = 7L, reps = 3L, seed = 11L, scale = 0.25) {
  set.seed(seed)
  M <- matrix(as.numeric(sample(0:2, nind * nmkr, replace = TRUE)), nind, nmkr,
              dimnames = list(NULL, paste0("m", seq_len(nmkr))))
  Mc <- scale(M, scale = FALSE)
  G <- tcrossprod(Mc) / sum(apply(M, 2, var)) + diag(0.2, nind)
  attr(M, "scale") <- scale
  n <- nind * reps
  a <- fixture_aidata(n = n, fixed = character(0), covariates = character(0), random = "B",
                      levels = c(B = nind), known = list(B = fixture_known(G)),
                      options = list(denDF = -1L))
  bl <- a$model_frame$B
  a$model_frame$y <- round(10 + rnorm(nind)[as.integer(bl)] + rnorm(n), 3)
  list(a = a, M = M, G = G, scale = scale, B = bl)
}

test_that("marker effects and their standard errors equal the dense back-solution", {
  gc <- genomic_case()
  a <- gc$a
  a$ginverse$mef <- list(effects = "B", se = 1L, Gmat = gc$M)
  f <- suppressWarnings(fit_at_estimates(a, "B"))
  me <- f$meff
  expect_identical(names(me), "B")
  expect_identical(dimnames(me$B), list(colnames(gc$M), c("effect", "se")))
  Ginv <- solve(gc$G)
  u <- unname(f$coefficients[-(1:2), 1])
  expect_equal(unname(me$B[, "effect"]), unname(drop(gc$scale * t(gc$M) %*% Ginv %*% u)),
               tolerance = 1e-8)
  # Standard errors: PEV of u from the dense inverse of the equations.
  W <- cbind(1, stats::model.matrix(~ 0 + gc$B))
  gam <- f$gammas[["B"]]
  C <- crossprod(W)
  C[-1, -1] <- C[-1, -1] + Ginv / gam
  P <- solve(C)[-1, -1] * f$sigma2
  Bm <- Ginv %*% P %*% Ginv
  D <- scale(gc$M, scale = FALSE)
  gvar <- gam * f$sigma2
  v <- colSums(D * (Bm %*% D)) + gvar * (1 / gc$scale - colSums(D * (Ginv %*% D)))
  expect_equal(unname(me$B[, "se"]), unname(gc$scale * sqrt(v)), tolerance = 1e-8)
})

test_that("without a scale attribute, and without se, one column scaled by 1", {
  gc <- genomic_case()
  a <- gc$a
  M <- gc$M
  attr(M, "scale") <- NULL
  a$ginverse$mef <- list(effects = "B", se = 0L, Gmat = M)
  f <- suppressWarnings(fit_at_estimates(a, "B"))
  u <- unname(f$coefficients[-(1:2), 1])
  expect_identical(colnames(f$meff$B), "effect")
  expect_equal(unname(f$meff$B[, 1]), unname(drop(t(M) %*% solve(gc$G) %*% u)), tolerance = 1e-8)
})

test_that("marker requests that cannot be met stop with the system's texts", {
  gc <- genomic_case()
  cases <- list(
    list(mef = list(effects = "B", se = 0L, Gmat = gc$M[-1, ]),
         msg = "Meff: factor has 12 levels but marker matrix has 11 rows"),
    list(mef = list(effects = "B", se = 0L, Other = gc$M), msg = "Internal error, Gmat not found"))
  for (cs in cases) {
    a <- gc$a
    a$ginverse$mef <- cs$mef
    expect_error(suppressWarnings(run_aidata(a)), cs$msg, fixed = TRUE)
  }
  # A matrix named for the term but not serving it in the model is never
  # checked against the term's levels: it must not be read past its order.
  a <- gc$a
  a$ginverse$obj$Gmat <- gc$G[1:10, 1:10]
  a$Gparam$B <- a$Gparam$B["variance"]
  a$ginverse$mef <- list(effects = "B", se = 0L, Gmat = gc$M)
  expect_error(suppressWarnings(run_aidata(a)),
               "Known matrix Gmat has order 10, smaller than the 12 levels of term B", fixed = TRUE)
  a <- gc$a
  a$ginverse$mef <- list(effects = character(0), se = 0L, Gmat = gc$M)
  f <- suppressWarnings(run_aidata(a))
  expect_identical(length(f$meff), 0L)
})

test_that("outlier statistics of a term with a known relationship matrix", {
  gc <- genomic_case()
  a <- gc$a
  a$aiOptions$aom <- 1L
  f <- suppressWarnings(fit_at_estimates(a, "B"))
  Ginv <- solve(gc$G)
  W <- cbind(1, stats::model.matrix(~ 0 + gc$B))
  gam <- f$gammas[["B"]]
  C <- crossprod(W)
  C[-1, -1] <- C[-1, -1] + Ginv / gam
  P <- solve(C) * f$sigma2
  Gv <- Ginv / (gam * f$sigma2)
  u <- f$coefficients[-(1:2), 1]
  expect_equal(unname(f$coefficients[-(1:2), 2]), drop(Gv %*% u), tolerance = 1e-8)
  expect_equal(unname(f$coefficients[-(1:2), 3]), diag(Gv - Gv %*% P[-1, -1] %*% Gv),
               tolerance = 1e-8)
})

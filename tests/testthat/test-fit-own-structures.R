# User-defined structures through foo: a function that returns the matrix of
# a built-in structure reproduces that structure's fit.

skip_if_not_installed("nlme")

# The unstructured 3 x 3 crossed with the identity of six workers, from its
# six parameters (packed lower triangle by rows), and its derivatives: dense,
# or packed vectors when `packed`.
own_us_machines <- function(packed = FALSE) {
  force(packed)
  function(order, kappa) {
    G <- matrix(0, 3, 3)
    G[upper.tri(G, diag = TRUE)] <- kappa  # by rows of the lower triangle
    G <- t(G)
    G[upper.tri(G)] <- t(G)[upper.tri(G)]
    pieces <- c(list(kronecker(G, diag(order / 3))), lapply(seq_along(kappa), function(k) {
      E <- matrix(0, 3, 3)
      E[upper.tri(E, diag = TRUE)][k] <- 1
      E <- t(E)
      E <- E + t(E) - diag(diag(E))
      kronecker(E, diag(order / 3))
    }))
    if (packed) pieces <- lapply(pieces, function(M) t(M)[upper.tri(M, diag = TRUE)])
    pieces
  }
}

test_that("an own unstructured matrix reproduces the built-in unstructured fit", {
  cs <- machines_us(options = list(extra = 4L))
  ref <- run_aidata(cs$args)
  init <- cs$args$Gparam$MW$g1$initial
  on.exit(rm("aireml_test_own_us", envir = globalenv()))
  for (packed in c(FALSE, TRUE)) {
    assign("aireml_test_own_us", own_us_machines(packed), envir = globalenv())
    a <- as_own_term(cs$args, "MW", "aireml_test_own_us", 18L, init,
                     tgamma = cs$args$Gparam$MW$g1$tgamma, con = rep("U", 6))
    f <- run_aidata(a)
    expect_equal(unname(structured_components(f)), unname(structured_components(ref)),
                 tolerance = 1e-6, info = packed)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-6, info = packed)
    expect_equal(f$coefficients[, 1], ref$coefficients[, 1], tolerance = 1e-6, info = packed)
  }
})

test_that("diagonal and inverse forms reproduce a scaled identity", {
  skip_if_not_installed("lme4")
  data("Dyestuff", package = "lme4", envir = environment())
  a <- fixture_lmm(Dyestuff, "Yield", random = "Batch", options = list(extra = 4L, denDF = -1L))
  ref <- run_aidata(a)
  forms <- list(
    diagonal = function(order, kappa) list(rep(kappa, order), rep(1, order)),
    "diagonal inverse" = function(order, kappa)
      structure(list(rep(1 / kappa, order), rep(-1 / kappa^2, order)), INVERSE = 1L),
    "dense inverse" = function(order, kappa)
      structure(list(diag(order) / kappa, -diag(order) / kappa^2), INVERSE = 1L))
  on.exit(rm("aireml_test_own_id", envir = globalenv()))
  for (nm in names(forms)) {
    assign("aireml_test_own_id", forms[[nm]], envir = globalenv())
    o <- as_own_term(a, "Batch", "aireml_test_own_id", 6L, c(k = 0.1), tgamma = 2L)
    f <- run_aidata(o)
    expect_equal(f$gammas[["k"]] * f$sigma2, ref$gammas[["Batch"]] * ref$sigma2,
                 tolerance = 1e-6, info = nm)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-6, info = nm)
  }
})

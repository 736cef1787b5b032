# An extended factor-analytic term with a specific variance held at exactly
# zero: the trait is carried by its factor, G = L L' + Psi with psi_1 = 0.
# The fit must reach the same optimum as a tiny positive psi_1 and as a dense
# REML of the reduced-rank G, with the structure first or last in the term.

# The trial fitted with psi_1 held at `psi1`; `last` puts the genotype
# identity first and the XFA structure last (levels genotype by genotype).
xfa_psi1_fit <- function(cs, psi1, last = FALSE) {
  comp <- xfa_component(6L, 1L, rep(0.8, 6), c(psi1, rep(0.5, 5)))
  comp$con[1] <- "F"
  if (!last) return(suppressWarnings(run_aidata(met_fixture(cs, comp))))
  rows <- c(paste0("E", seq_len(cs$ne)), "F1")
  cs$data$EG <- factor(as.character(cs$data$EG),
                       levels = as.vector(outer(rows, paste0("G", seq_len(cs$ng)), paste, sep = ":")))
  a <- met_fixture(cs, comp)
  g <- a$Gparam$EG
  a$Gparam$EG <- list(variance = g$variance, g1 = g$g2, g2 = g$g1)
  suppressWarnings(run_aidata(a))
}

test_that("XFA with a zero specific variance fits the reduced-rank model", {
  cs <- met_case(1L, extra = 1L)
  dr <- NULL
  for (last in c(FALSE, TRUE)) {
    info <- if (last) "XFA last" else "XFA first"
    z <- xfa_psi1_fit(cs, 0, last)
    s <- xfa_psi1_fit(cs, 1e-7, last)
    expect_identical(z$converge, 1L, info = info)
    expect_identical(s$converge, 1L, info = info)
    g <- z$gammas[z$gammas.type > 0L & names(z$gammas) != "R"]
    expect_identical(unname(g[1]), 0, info = info)
    Gz <- fa_G(z, 6L, 1L, xfa = TRUE)
    expect_lt(max(abs(Gz - fa_G(s, 6L, 1L, xfa = TRUE))), 1e-4)
    expect_equal(z$loglik, s$loglik, tolerance = 1e-6, info = info)
    expect_lt(max(abs(z$coefficients - s$coefficients)), 1e-4)

    if (is.null(dr))
      dr <- dense_reml_met(cs, 1L, matrix(g[7:12], 6) * sqrt(z$sigma2), g[1:6] * z$sigma2,
                           z$sigma2, zero_psi = 1L)
    expect_lt(max(abs(Gz - dr$G)), 1e-4)
    expect_equal(z$sigma2, unname(dr$s2), tolerance = 1e-4, info = info)
    expect_equal(z$loglik, dr$loglik, tolerance = 1e-6, info = info)
  }
})

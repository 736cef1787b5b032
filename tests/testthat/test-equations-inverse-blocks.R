# The sparse blocks of the inverse coefficient matrix (Csparse) against the
# dense inverse formed in R on the fit's own variance ratios.

skip_if_not_installed("lme4")

test_that("Csparse holds sigma2 times the inverse within each requested term", {
  data("Dyestuff", "Penicillin", package = "lme4", envir = environment())
  cases <- list(Dyestuff = list(d = Dyestuff, y = "Yield", r = "Batch"),
                Penicillin = list(d = Penicillin, y = "diameter", r = c("plate", "sample")))
  for (name in names(cases)) {
    cs <- cases[[name]]
    a <- fixture_lmm(cs$d, cs$y, random = cs$r)
    terms <- match(cs$r, a$tamInter$facnam)
    a$tamInter$CfacNum <- terms
    f <- fit_at_estimates(a, cs$r)
    dd <- dense_design(cs$d, random = cs$r)
    Ci <- solve(dense_coefficients(dd, unname(f$gammas[cs$r]))) * f$sigma2
    cs_m <- f$Csparse
    expect_true(is.matrix(cs_m) && nrow(cs_m) > 0, info = name)
    expect_identical(colnames(cs_m), c("row", "column", "Cij"))
    first <- dd$nfix + c(0, cumsum(dd$nlev))
    for (k in seq_along(cs$r)) {
      m <- cs_m[rownames(cs_m) == cs$r[k], , drop = FALSE]
      idx <- first[k] + seq_len(dd$nlev[k])
      # Every level has its diagonal cell, and it is sigma2 x vcoeff.
      d <- m[m[, "row"] == m[, "column"], , drop = FALSE]
      expect_equal(unname(sort(d[, "row"])), seq_len(dd$nlev[k]), info = name)
      expect_equal(unname(d[order(d[, "row"]), "Cij"]),
                   unname(f$vcoeff[1 + idx]) * f$sigma2, tolerance = 1e-10, info = name)
      expect_true(all(m[, "column"] <= m[, "row"]), info = name)
      expect_equal(unname(m[, "Cij"]), Ci[cbind(idx[m[, "row"]], idx[m[, "column"]])],
                   tolerance = 1e-8, info = name)
    }
    # Penicillin's sample block is complete: its 21 cells of the lower triangle.
    if (name == "Penicillin") expect_equal(sum(rownames(cs_m) == "sample"), 21L)
  }
})

test_that("a term of the dense part adds nothing to Csparse", {
  data("Dyestuff", package = "lme4", envir = environment())
  a <- fixture_lmm(Dyestuff, "Yield", random = "Batch")
  a$tamInter$CfacNum <- match("(Intercept)", a$tamInter$facnam)
  f <- run_aidata(a)
  expect_equal(nrow(f$Csparse), 0L)
})

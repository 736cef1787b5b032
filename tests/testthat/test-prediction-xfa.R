# Predictions of a model with an extended factor-analytic term whose first
# specific variance is held at exactly 0: that variable's effects are
# carried by the factor, so a prediction on them must be carried by the
# factor too.  The same model with a tiny positive variance carries them in
# their own equations and gives the same table, with the structure first
# (XFA rows slowest) and last (fastest) in the term.

xfa_predict_fixture <- function(cs, psi1, last) {
  comp <- xfa_component(6L, 1L, rep(0.8, 6), c(psi1, rep(0.5, 5)))
  comp$con[1] <- "F"
  if (last) {
    rows <- c(paste0("E", seq_len(cs$ne)), "F1")
    cs$data$EG <- factor(as.character(cs$data$EG),
                         levels = as.vector(outer(rows, paste0("G", seq_len(cs$ng)), paste, sep = ":")))
  }
  a <- met_fixture(cs, comp)
  if (last) {
    g <- a$Gparam$EG
    a$Gparam$EG <- list(variance = g$variance, g1 = g$g2, g2 = g$g1)
  }
  # EG at levels of the variable with psi 0, of others, and of the factor;
  # the environments averaged.
  lev <- match(c("E1:G1", "E1:G2", "E1:G7", "E2:G1", "E4:G3", "F1:G1"),
               levels(a$model_frame$EG))
  a$aiPredict <- predict_request(a, "EG", list(list(classify = list(EG = lev))))
  a
}

test_that("predictions through a factor that carries a variable with zero specific variance", {
  cs <- met_case(1L, extra = 1L)
  for (last in c(FALSE, TRUE)) {
    info <- if (last) "XFA last" else "XFA first"
    az <- xfa_predict_fixture(cs, 0, last)
    z <- suppressWarnings(run_aidata(az))
    s <- suppressWarnings(run_aidata(xfa_predict_fixture(cs, 1e-7, last)))
    expect_identical(z$converge, 1L, info = info)
    pz <- predicted_table(z, az$aiPredict, 1)
    ps <- predicted_table(s, az$aiPredict, 1)
    expect_true(all(pz[, "status"] == 1), info = info)
    expect_lt(max(abs(pz[, 1] - ps[, 1])), 1e-4)
    expect_lt(max(abs(pz[, 2] - ps[, 2])), 1e-4)
    # The variable's effects are not 0: E1:G1 and E1:G2 differ.
    expect_gt(abs(pz[1, 1] - pz[2, 1]), 1e-3)
    expect_equal(unname(z$avsed[2:4]), unname(s$avsed[2:4]), tolerance = 1e-4, info = info)
  }
})

# The fit entry under malformed input: every element of a valid argument set
# is broken in turn (removed, mistyped, NA, extreme, non-finite, empty,
# resized), each case in its own child R process.  No case may crash or hang
# R, return a fit with non-finite numbers, or change what a following valid
# fit in the same process returns.  By default each element meets one
# breaker (chosen in rotation) so that the test stays short; with the
# environment variable AIREML_FUZZ=all every element meets every breaker.

test_that("malformed fit arguments never crash, hang, leave state or return a non-finite fit", {
  all <- identical(Sys.getenv("AIREML_FUZZ"), "all")
  good <- run_aidata(fixture_aidata())
  # Besides the plain fixture: a model with a known matrix, whose matrix and
  # variance list are broken too.
  base_known <- fixture_aidata(known = list(B = fixture_known(diag(4) + 0.1)))
  known_cases <- lapply(list(diag(3), matrix(NaN, 4, 4), -diag(4), matrix(1, 4, 4), diag(4)[, 1:3],
                             cbind(1:4, 1:4, c(1, 1, 1, Inf)), cbind(c(1, 2, 2, 9), c(1, 1, 2, 9), 1)),
                        function(G) { b <- base_known; b$ginverse$obj$Gmat <- G; b })
  f <- fuzz_cases(fixture_aidata(), all)
  k <- fuzz_cases(base_known, all, args = c("ginverse", "Gparam"))
  cases <- c(f$cases, k$cases, known_cases)
  labels <- c(f$labels, paste("known", k$labels), paste("known matrix", seq_along(known_cases)))
  res <- child_fits(cases, good = fixture_aidata(), timeout = 60)
  status <- vapply(res, function(r) r$status, "")
  bad <- status %in% c("crash", "hang")
  expect_false(any(bad), label = paste("crash or hang:", paste(labels[bad], collapse = ", ")))
  nonfinite <- vapply(res, function(r) identical(r$status, "fit") && !finite_fit(r$fit), TRUE)
  expect_false(any(nonfinite), label = paste("non-finite fit:", paste(labels[nonfinite], collapse = ", ")))
  silent <- vapply(res, function(r) identical(r$status, "error") && !nzchar(r$msg), TRUE)
  expect_false(any(silent), label = paste("error without text:", paste(labels[silent], collapse = ", ")))
  left <- vapply(res, function(r) !is.null(r$after) && !identical(r$after, good), TRUE) & !bad
  expect_false(any(left), label = paste("state left behind:", paste(labels[left], collapse = ", ")))
  # The cases reach both outcomes: most are refused, some are legal fits.
  expect_true(sum(status == "error") > 0 && sum(status == "fit") > 0)
})

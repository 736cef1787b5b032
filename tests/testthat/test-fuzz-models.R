# The fit entry and the utility entries under malformed input, over models
# other than the plain fixture (structured and spatial residuals, two traits,
# generalized models, a prediction request): each case in its own child R
# process; no case may crash or hang R or return non-finite numbers.

# By default a few elements of each base, drawn with a fixed seed, meet one
# breaker each; AIREML_FUZZ=all breaks every element with every breaker, a
# number n breaks n drawn elements of each base (both at the bases' full
# sizes).  A case passes when its child ends with an R error that has a text
# or with a result whose numbers are all finite.
fuzz_draws <- function(paths, n) {
  mode <- Sys.getenv("AIREML_FUZZ")
  if (identical(mode, "all")) return(function(i, np) seq_along(fuzz_breakers))
  k <- suppressWarnings(as.integer(mode))
  if (!is.na(k) && k > 0) n <- k
  set.seed(38)
  pick <- sample(paths, min(n, paths))
  brk <- setNames(sample(length(fuzz_breakers), length(pick), replace = TRUE), pick)
  function(i, np) if (i %in% pick) brk[[as.character(i)]] else integer(0)
}

expect_fuzz_passes <- function(res, labels, what) {
  status <- vapply(res, function(r) r$status, "")
  bad <- status %in% c("crash", "hang")
  expect_false(any(bad), label = paste(what, "crash or hang:", paste(labels[bad], collapse = ", ")))
  nonfinite <- vapply(res, function(r) identical(r$status, "fit") &&
                        !(isTRUE(r$fit$finite) && (is.null(r$fit$loglik) || finite_fit(r$fit))), TRUE)
  expect_false(any(nonfinite), label = paste(what, "non-finite result:", paste(labels[nonfinite], collapse = ", ")))
  unclear <- vapply(res, function(r) identical(r$status, "error") &&
                      (!nzchar(r$msg) || grepl("Internal error|PROGRAMMING error", r$msg)), TRUE)
  expect_false(any(unclear), label = paste(what, "error without a clear text:", paste(labels[unclear], collapse = ", ")))
  status
}

test_that("malformed structured, two-trait, generalized, prediction and utility arguments never crash, hang or return non-finite numbers", {
  real <- nzchar(Sys.getenv("AIREML_FUZZ"))
  fits <- fuzz_fit_bases(real)
  cases <- list()
  labels <- character(0)
  for (nm in names(fits)) {
    paths <- fuzz_paths(fits[[nm]])
    draw <- fuzz_draws(length(paths), 6L)
    for (i in seq_along(paths)) for (k in draw(i, length(paths))) {
      cases[[length(cases) + 1L]] <- fuzz_break(fits[[nm]], paths[[i]], fuzz_breakers[[k]])
      labels <- c(labels, paste(c(nm, paths[[i]]$arg, paths[[i]]$elem, paths[[i]]$col, paths[[i]]$word,
                                  names(fuzz_breakers)[k]), collapse = "/"))
    }
  }
  for (nm in names(fits)) {
    cases[[length(cases) + 1L]] <- fits[[nm]]
    labels <- c(labels, paste(nm, "unbroken"))
  }
  # Cases that once failed run every time: an infinite step size (carried
  # into the trace) and a response column word of 2^31 - 1 (an integer
  # overflow that the sanitizer build stops on).
  pinned <- list(c("ar1", "aiOptions", "step.size", "inf"), c("spatial", "tamInter", "3", "int_max"))
  for (p in pinned) {
    path <- if (p[2] == "tamInter") list(arg = "tamInter", word = as.integer(p[3])) else list(arg = p[2], elem = p[3])
    cases[[length(cases) + 1L]] <- fuzz_break(fits[[p[1]]], path, fuzz_breakers[[p[4]]])
    labels <- c(labels, paste(p, collapse = "/"))
  }
  utils <- fuzz_utility_bases(real)
  for (nm in names(utils)) {
    draw <- fuzz_draws(length(fuzz_utility_paths(utils[[nm]]$args)), 4L)
    u <- fuzz_utility_cases(utils[[nm]], draw)
    cases <- c(cases, u$cases, list(utils[[nm]]))
    labels <- c(labels, paste(nm, u$labels), paste(nm, "unbroken"))
  }
  res <- child_fits(cases, timeout = 120)
  status <- expect_fuzz_passes(res, labels, "")
  # The unbroken bases fit; the broken cases reach both outcomes.
  expect_true(all(status[grepl("unbroken$", labels)] == "fit"),
              label = paste(labels[grepl("unbroken$", labels) & status != "fit"], collapse = ", "))
  expect_true(sum(status == "error") > 0 && sum(status == "fit" & !grepl("unbroken$", labels)) > 0)
})

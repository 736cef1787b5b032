# The fit entry under malformed input: every element of a valid argument set
# is broken in turn (removed, mistyped, NA, extreme, non-finite, empty,
# resized), each case in its own child R process.  No case may crash or hang
# R, return a fit with non-finite numbers, or change what a following valid
# fit in the same process returns.  By default each element meets one
# breaker (chosen in rotation) so that the test stays short; with the
# environment variable AIREML_FUZZ=all every element meets every breaker.

fuzz_breakers <- list(
  drop = function(x) NULL,
  text = function(x) "a",
  na = function(x) { if (length(x) && is.atomic(x)) { x[1] <- NA; x } else NA },
  int_max = function(x) { if (length(x) && is.numeric(x)) { x[1] <- .Machine$integer.max; x } else .Machine$integer.max },
  negative = function(x) { if (length(x) && is.numeric(x)) { x[1] <- -1L; x } else -1L },
  inf = function(x) { if (length(x) && is.numeric(x)) { x[1] <- Inf; x } else Inf },
  nan = function(x) { if (length(x) && is.numeric(x)) { x[1] <- NaN; x } else NaN },
  huge = function(x) { if (length(x) && is.numeric(x)) { x[1] <- 1e308; x } else 1e308 },
  tiny = function(x) { if (length(x) && is.numeric(x)) { x[1] <- 1e-310; x } else 1e-310 },
  empty = function(x) if (is.null(x) || !is.vector(x) && !is.factor(x) && !is.data.frame(x)) list() else x[0],
  double = function(x) c(x, x),
  short = function(x) if (is.environment(x) || is.language(x)) list() else if (length(x) > 1) x[-length(x)] else x[0]
)

# Paths to every element worth breaking: the arguments themselves, the
# elements of the list arguments (two levels deep for the variance lists),
# the columns and attributes of the model frame and every term-record word.
fuzz_paths <- function(a) {
  paths <- lapply(names(a), function(n) list(arg = n))
  for (n in c("tamInter", "ginverse", "aiOptions", "aiPredict"))
    paths <- c(paths, lapply(names(a[[n]]), function(e) list(arg = n, elem = e)))
  for (n in c("Rparam", "Gparam"))
    for (s in names(a[[n]])) for (p in names(a[[n]][[s]])) for (e in names(a[[n]][[s]][[p]]))
      paths <- c(paths, list(list(arg = n, elem = c(s, p, e))))
  for (e in c(names(a$model_frame),
              setdiff(names(attributes(a$model_frame)), c("names", "row.names", "class"))))
    paths <- c(paths, list(list(arg = "model_frame", col = e)))
  for (w in seq_along(a$tamInter$inter)) paths <- c(paths, list(list(arg = "tamInter", word = w)))
  paths
}

fuzz_break <- function(a, path, breaker) {
  if (!is.null(path$word)) {
    # A term-record word takes the breaker's value when it is a whole number
    # in range, else NA (which the reader refuses).
    v <- breaker(a$tamInter$inter[path$word])
    ok <- length(v) == 1 && is.numeric(v) && is.finite(v) && abs(v) <= .Machine$integer.max
    a$tamInter$inter[path$word] <- if (ok) as.integer(v) else NA_integer_
    return(a)
  }
  if (!is.null(path$col)) {
    df <- a$model_frame
    if (path$col %in% names(df)) {
      v <- breaker(df[[path$col]])
      if (is.null(v) || length(v) == nrow(df)) df[[path$col]] <- v  # columns keep their length
    } else {
      attr(df, path$col) <- breaker(attr(df, path$col))
    }
    a$model_frame <- df
    return(a)
  }
  if (is.null(path$elem)) {
    a[path$arg] <- list(breaker(a[[path$arg]]))
    return(a)
  }
  v <- breaker(a[[path$arg]][[path$elem]])
  if (is.null(v) && length(path$elem) == 1) {
    a[[path$arg]][path$elem] <- NULL
  } else {
    a[[path$arg]][[path$elem]] <- v
  }
  a
}

fuzz_cases <- function(base, all = FALSE, args = names(base)) {
  paths <- Filter(function(p) p$arg %in% args, fuzz_paths(base))
  cases <- list()
  labels <- character(0)
  for (i in seq_along(paths)) {
    picks <- if (all) seq_along(fuzz_breakers) else (i - 1L) %% length(fuzz_breakers) + 1L
    for (k in picks) {
      p <- paths[[i]]
      cases[[length(cases) + 1L]] <- fuzz_break(base, p, fuzz_breakers[[k]])
      labels <- c(labels, paste(c(p$arg, p$elem, p$col, p$word, names(fuzz_breakers)[k]), collapse = "/"))
    }
  }
  list(cases = cases, labels = labels)
}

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

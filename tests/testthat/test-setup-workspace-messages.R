# A workspace too small for the model: every message gives the size of
# aiOptions$workspace in its own unit (8-byte words) and a size to set, the
# size it gives lets the fit go on, and no unlabelled line reaches the
# console.  The model: y ~ x + (1|a) + (1|b) + (1|a:b) on 20,000 records of
# two crossed factors of 300 levels, whose ordering needs room for its fill.

crossed_fit_args <- function(workspace) {
  set.seed(25)
  n <- 20000L
  nl <- 300L
  a <- sample(nl, n, TRUE)
  b <- sample(nl, n, TRUE)
  ab <- paste(a, b)
  cell <- match(ab, unique(ab))
  x <- rnorm(n)
  y <- 1 + 0.5 * x + rnorm(nl)[a] * 0.7 + rnorm(nl)[b] * 0.5 + rnorm(max(cell))[cell] * 0.5 + rnorm(n)
  d <- data.frame(y = y, x = x, a = factor(a), b = factor(b), ab = factor(ab))
  fixture_lmm(d, "y", covariates = "x", random = c("a", "b", "ab"),
              options = list(workspace = workspace, maxit = 30L, denDF = -1L))
}

# The fit of `a`: its value or error, its warnings and its console lines.
attempt <- function(a) {
  warns <- character(0)
  err <- NULL
  f <- NULL
  lines <- console_lines(withCallingHandlers(
    f <- tryCatch(run_aidata(a), error = function(e) { err <<- conditionMessage(e); NULL }),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  list(fit = f, error = err, warnings = warns, lines = lines)
}
suggested <- function(msg) as.numeric(sub(".*set aiOptions\\$workspace to ([0-9]+) words.*", "\\1", msg))

expect_sized_message <- function(r, label) {
  expect_match(r$error, "aiOptions\\$workspace is [0-9]+ words \\(8 bytes each, [0-9.]+ [MG]B\\)",
               label = label)
  expect_match(r$error, "set aiOptions\\$workspace to [0-9]+ words \\([0-9.]+ [MG]B\\) or more\\.$",
               label = label)
  # No line of bare numbers (engine state at a fault) on the console, and no
  # fault number without its meaning.
  expect_false(any(grepl("^[ 0-9.+-]+$", r$lines)), label = label)
  expect_false(any(grepl("fault [0-9]+ ; trying with reduced updates$", r$warnings)), label = label)
}

test_that("following the suggested sizes from a tiny workspace reaches the fit", {
  ws <- 2e4
  first <- NULL
  for (round in 1:5) {
    r <- attempt(crossed_fit_args(ws))
    if (is.null(r$error)) break
    if (is.null(first)) first <- r$error
    expect_sized_message(r, paste("workspace", ws))
    expect_match(r$error, paste0("aiOptions\\$workspace is ", format(ws, scientific = FALSE), " words"))
    nxt <- suggested(r$error)
    expect_gt(nxt, ws)
    ws <- nxt
  }
  expect_false(is.null(r$fit))
  expect_identical(r$fit$converge, 1L)
  # The design check keeps its text in megabytes, with the size in words after it.
  expect_match(first, "^Insufficient memory; workspace is approx 0.16Mb, suggest [0-9.]+Mb; aiOptions\\$workspace is 20000 words")
})

test_that("each step that runs out of room says so with the sizes, and its size lets the fit go on", {
  seen <- character(0)
  for (ws in c(9e5, 1.1e6, 1.2e6, 1.3e6)) {
    r <- attempt(crossed_fit_args(ws))
    if (is.null(r$error)) next
    label <- paste("workspace", ws)
    expect_sized_message(r, label)
    kind <- if (startsWith(r$error, "Failed ordering equations. Increase workspace; ")) "ordering" else
      if (startsWith(r$error, "Insufficient memory; current workspace is approx ")) "workspace" else r$error
    expect_true(kind %in% c("ordering", "workspace"), label = paste(label, kind))
    seen <- c(seen, kind)
    # An ordering short of room ends at once: a reduced update cannot help.
    if (kind == "ordering") expect_length(r$warnings, 0L)
    again <- attempt(crossed_fit_args(suggested(r$error)))
    expect_null(again$error, label = label)
  }
  expect_true(length(seen) >= 1L)
})

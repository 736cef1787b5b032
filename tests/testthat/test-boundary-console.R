# The notices and progress lines of a fit reach the user as R messages, with
# their texts unchanged: suppressMessages() silences them and a message
# handler sees them.  R errors and warnings carry no line end of their own.

# Oats with Kenward-Roger denominator df, the trace and a prediction over
# the PRESENT cells with user weights.
console_fit_args <- function() {
  a <- fixture_terms(oats_data(), "yield", list("Variety", "N", c("Variety", "N")),
                     random = c("Block", "BV"), options = list(denDF = 1L, trace = 1L))
  a$aiPredict <- predict_request(a, c("Variety", "N"), list(
    list(classify = list(Variety = 1:3), present = c("Variety", "N"),
         prwts = rep(c(0.1, 0.2, 0.3, 0.4), times = 3))))
  a
}

test_that("a fit's notices and progress lines are messages that suppressMessages silences", {
  a <- console_fit_args()
  expect_silent(quiet <- suppressWarnings(suppressMessages(run_aidata(a))))
  msgs <- capture_messages(shown <- suppressWarnings(run_aidata(a)))
  expect_identical(shown, quiet)
  for (text in c("^Tamzel 4\\.1\\.0 ", "^ +LogLik +Sigma2 +DF",
                 "^ ?1 +-[0-9.]+ ", "^Calculating denominator DF\n$",
                 "^ Counts in PREDICT PRESENT table 1\n$"))
    expect_true(any(grepl(text, msgs)), label = text)
  withCallingHandlers(expect_message(suppressWarnings(run_aidata(a)), "Calculating denominator DF"),
                      message = function(m) invokeRestart("muffleMessage"))
})

test_that("a message handler that leaves the fit ends it, and the next fit is as fresh", {
  a <- console_fit_args()
  fresh <- suppressWarnings(suppressMessages(run_aidata(a)))
  # Left at the first message (from the interface layer) and at one from the
  # engine, by an exiting handler and by an error in a calling handler.
  expect_identical(tryCatch(run_aidata(a), message = function(m) "left"), "left")
  err <- tryCatch(withCallingHandlers(suppressWarnings(run_aidata(a)), message = function(m) {
    if (startsWith(conditionMessage(m), "Calculating denominator DF")) stop("enough")
    invokeRestart("muffleMessage")
  }), error = conditionMessage)
  expect_identical(err, "enough")
  expect_identical(suppressWarnings(suppressMessages(run_aidata(a))), fresh)
})

test_that("errors and warnings raised in R end without a line end", {
  # A text column that no term reads.
  a <- fixture_aidata(data = list(note = rep("a", 12)))
  msg <- tryCatch(run_aidata(a), error = conditionMessage)
  expect_identical(msg, "Data column 5 (note) is neither INT nor REAL; coerce to factor?")
  # A fault of the fit as a warning (fail = "soft").
  w <- fixture_aidata(options = list(fail = "soft"))
  w$model_frame <- structure(w$model_frame, family = lapply(attr(w$model_frame, "family"), function(f) {
    f$id <- 9L
    f
  }))
  tr <- attr(w$model_frame, "traits")
  tr$thrlevels <- 1L
  attr(w$model_frame, "traits") <- tr
  warns <- character(0)
  withCallingHandlers(suppressMessages(run_aidata(w)), warning = function(x) {
    warns <<- c(warns, conditionMessage(x))
    invokeRestart("muffleWarning")
  })
  expect_true(paste("A cumulative multinomial response needs at least two thresholds ('thrlevels');",
                    "two categories are a binomial response.") %in% warns,
              label = paste(warns, collapse = " | "))
  expect_false(any(grepl("\n$", warns)), label = paste(warns, collapse = " | "))
})

# Runs tests/testthat (from the package root) against the package installed
# in AIREML_LIB and writes "passed failed" counts (expectations) to
# AIREML_COUNTS.  Called by tests/run; R CMD check runs tests/testthat.R.
lib <- Sys.getenv("AIREML_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(aireml)
filter <- Sys.getenv("AIREML_FILTER")
# testthat makes its snapshot directory at every test file and removes it
# only after a full run off CI; no test here takes snapshots, so an empty one
# that this run made goes.
snaps <- file.path("tests", "testthat", "_snaps")
had_snaps <- dir.exists(snaps)
res <- testthat::test_dir("tests/testthat", filter = if (nzchar(filter)) filter else NULL,
                          package = "aireml", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
if (!had_snaps && dir.exists(snaps) && !length(list.files(snaps, recursive = TRUE, all.files = TRUE)))
  unlink(snaps, recursive = TRUE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
counts <- Sys.getenv("AIREML_COUNTS")
if (nzchar(counts)) cat(passed, failed, "\n", file = counts) else cat(passed, "passed,", failed, "failed\n")

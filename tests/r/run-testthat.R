# Runs tests/testthat (from the package root) against the package installed
# in AIREML_LIB and writes "passed failed" counts (expectations) to
# AIREML_COUNTS.  Called by tests/run; R CMD check runs tests/testthat.R.
#
# Each test file runs in a process of its own, forked from this one after
# testthat and the package are loaded, AIREML_TEST_JOBS (default: the
# number of cores) at a time, so no file sees what another one left behind.
# The files that took longest in the last run (AIREML_TIMES, written at the
# end; else tests/r/file-times) start first; files without a time, by size.  Each file's
# report is printed when it ends; the failures in full at the end.
lib <- Sys.getenv("AIREML_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(aireml)
filter <- Sys.getenv("AIREML_FILTER")
jobs <- suppressWarnings(as.integer(Sys.getenv("AIREML_TEST_JOBS", "")))
if (is.na(jobs) || jobs < 1L) jobs <- max(1L, parallel::detectCores(), na.rm = TRUE)
times_file <- Sys.getenv("AIREML_TIMES")

dir <- file.path("tests", "testthat")
files <- list.files(dir, "^test.*\\.[rR]$")
if (nzchar(filter)) files <- files[grepl(filter, sub("^test-?", "", sub("\\.[rR]$", "", files)))]
# Without a record of this build directory, the record of a reference run
# kept beside this script.
times_file_in <- if (nzchar(times_file) && file.exists(times_file)) times_file else
  file.path("tests", "r", "file-times")
last <- if (file.exists(times_file_in))
  tryCatch(utils::read.table(times_file_in, col.names = c("file", "seconds")), error = function(e) NULL)
cost <- file.size(file.path(dir, files)) / 1e4
if (!is.null(last)) {
  known <- match(files, last$file)
  cost[!is.na(known)] <- last$seconds[known[!is.na(known)]]
}
files <- files[order(-cost)]

# testthat makes its snapshot directory at every test file and removes it
# only after a full run off CI; no test here takes snapshots, so an empty one
# that this run made goes.
snaps <- file.path(dir, "_snaps")
had_snaps <- dir.exists(snaps)

run_file <- function(f) {
  started <- Sys.time()
  text <- character(0)
  con <- textConnection("text", "w", local = TRUE)
  # Console output of the fits (debug listings, notices) joins the file's
  # report, printed only when the file fails.
  sink(con)
  sink(con, type = "message")
  res <- tryCatch({
    r <- testthat::test_file(file.path(dir, f), package = "aireml", load_package = "installed",
                             reporter = testthat::SummaryReporter$new(show_praise = FALSE,
                                                                      file = con),
                             stop_on_failure = FALSE)
    as.data.frame(r)
  }, error = function(e) {
    writeLines(paste("Error running the file:", conditionMessage(e)), con)
    NULL
  })
  sink(type = "message")
  sink()
  close(con)
  secs <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  if (is.null(res)) return(list(file = f, passed = 0, failed = 1, skipped = 0, secs = secs, text = text))
  list(file = f, passed = sum(res$passed), failed = sum(res$failed) + sum(res$error),
       skipped = sum(res$skipped), secs = secs, text = text)
}

report <- function(r) {
  mark <- if (r$failed > 0) "x" else "v"
  cat(sprintf("%s | %4d passed %3d failed %3d skipped | %-40s [%.1fs]\n", mark, r$passed,
              r$failed, r$skipped, sub("\\.[rR]$", "", sub("^test-?", "", r$file)), r$secs))
}

started <- Sys.time()
results <- vector("list", length(files))
jobs_running <- list()
next_file <- 1L
while (next_file <= length(files) || length(jobs_running)) {
  while (next_file <= length(files) && length(jobs_running) < jobs) {
    job <- parallel::mcparallel(run_file(files[next_file]), silent = FALSE)
    jobs_running[[as.character(job$pid)]] <- list(job = job, index = next_file)
    next_file <- next_file + 1L
  }
  done <- parallel::mccollect(lapply(jobs_running, `[[`, "job"), wait = FALSE, timeout = 1)
  for (pid in names(done)) {
    i <- jobs_running[[pid]]$index
    r <- done[[pid]]
    if (!is.list(r) || is.null(r$file))
      r <- list(file = files[i], passed = 0, failed = 1, skipped = 0, secs = NA,
                text = c("The file's process ended without a result:", format(r)))
    results[[i]] <- r
    report(r)
    jobs_running[[pid]] <- NULL
  }
}

if (!had_snaps && dir.exists(snaps) && !length(list.files(snaps, recursive = TRUE, all.files = TRUE)))
  unlink(snaps, recursive = TRUE)
failed_files <- Filter(function(r) r$failed > 0, results)
for (r in failed_files) {
  cat("\n== ", r$file, "\n", sep = "")
  writeLines(r$text)
}
passed <- sum(vapply(results, `[[`, 0, "passed"))
failed <- sum(vapply(results, `[[`, 0, "failed"))
skipped <- sum(vapply(results, `[[`, 0, "skipped"))
cat(sprintf("R tests: %d files, %d passed, %d failed, %d skipped, %.0f s on %d processes\n",
            length(files), passed, failed, skipped,
            as.numeric(difftime(Sys.time(), started, units = "secs")), jobs))
if (nzchar(times_file))
  utils::write.table(data.frame(vapply(results, `[[`, "", "file"),
                                vapply(results, function(r) if (is.na(r$secs)) 0 else r$secs, 0)),
                     times_file, row.names = FALSE, col.names = FALSE)
counts <- Sys.getenv("AIREML_COUNTS")
if (nzchar(counts)) cat(passed, failed, "\n", file = counts) else cat(passed, "passed,", failed, "failed\n")

# Records every value the library's entry points return while the R tests run,
# to check that a change leaves all results bit-identical.
#
#   Rscript tests/r/record-results.R <lib> <outdir> [jobs] [filter]
#       runs each tests/testthat file in its own R process against the package
#       installed in <lib> and writes <outdir>/<file>.rds: the list, in call
#       order, of (entry name, returned value or error text).
#   Rscript tests/r/record-results.R --compare <dirA> <dirB>
#       reports every call whose value differs between two recordings.
#
# Run it from the package root. Fits the tests start in child processes are
# not recorded; neither is console text.
args <- commandArgs(trailingOnly = TRUE)

compare <- function(a, b) {
  fa <- sort(list.files(a, "\\.rds$")); fb <- sort(list.files(b, "\\.rds$"))
  bad <- 0L; calls <- 0L
  for (f in setdiff(union(fa, fb), intersect(fa, fb))) {
    cat(f, ": recorded on one side only\n"); bad <- bad + 1L
  }
  for (f in intersect(fa, fb)) {
    x <- readRDS(file.path(a, f)); y <- readRDS(file.path(b, f))
    if (length(x) != length(y)) {
      cat(sprintf("%s: %d calls against %d\n", f, length(x), length(y))); bad <- bad + 1L
    }
    for (i in seq_len(min(length(x), length(y)))) {
      calls <- calls + 1L
      if (identical(x[[i]][c("entry", "value", "error")], y[[i]][c("entry", "value", "error")])) next
      bad <- bad + 1L
      why <- all.equal(x[[i]]$value, y[[i]]$value, tolerance = 0)
      if (!identical(x[[i]]$input, y[[i]]$input)) why <- c("(its arguments differ)", why)
      cat(sprintf("%s call %d (%s): %s\n", f, i, x[[i]]$entry,
                  paste(head(if (isTRUE(why)) "attributes differ" else why, 3), collapse = "; ")))
    }
  }
  cat(sprintf("%d calls compared, %d differ\n", calls, bad))
  invisible(bad == 0L)
}

record_one <- function(lib, file, out) {
  .libPaths(c(lib, .libPaths()))
  compiler::enableJIT(0)
  suppressPackageStartupMessages(library(testthat))
  library(aireml)
  calls <- list()
  prim <- .Primitive(".Call")
  wrapper <- function(.NAME, ...) {
    ours <- inherits(.NAME, "NativeSymbolInfo") && identical(.NAME$dll[["name"]], "aireml")
    if (!ours) return(prim(.NAME, ...))
    # A checksum of the arguments tells a changed result from a changed input.
    tmp <- tempfile()
    saveRDS(list(...), tmp, compress = FALSE)
    input <- unname(tools::md5sum(tmp))
    unlink(tmp)
    value <- withCallingHandlers(prim(.NAME, ...), error = function(e) {
      calls[[length(calls) + 1L]] <<- list(entry = .NAME$name, input = input,
                                           value = conditionMessage(e), error = TRUE)
    })
    calls[[length(calls) + 1L]] <<- list(entry = .NAME$name, input = input, value = value,
                                         error = FALSE)
    value
  }
  unlockBinding(".Call", baseenv())
  assign(".Call", wrapper, envir = baseenv())
  lockBinding(".Call", baseenv())
  on.exit(saveRDS(calls, out))
  invisible(testthat::test_file(file, package = "aireml", load_package = "installed",
                                reporter = "silent", stop_on_failure = FALSE))
}

if (length(args) >= 1 && args[1] == "--compare") {
  quit(status = if (compare(args[2], args[3])) 0 else 1)
} else if (length(args) >= 1 && args[1] == "--one") {
  record_one(args[2], args[3], args[4])
} else {
  lib <- normalizePath(args[1]); out <- args[2]
  jobs <- if (length(args) >= 3) as.integer(args[3]) else 2L
  filter <- if (length(args) >= 4) args[4] else "."
  dir.create(out, showWarnings = FALSE, recursive = TRUE)
  out <- normalizePath(out)
  files <- list.files("tests/testthat", "^test-.*\\.R$", full.names = TRUE)
  files <- files[grepl(filter, basename(files))]
  me <- normalizePath("tests/r/record-results.R")
  status <- parallel::mclapply(files, function(f) {
    target <- file.path(out, sub("\\.R$", ".rds", basename(f)))
    system2(file.path(R.home("bin"), "Rscript"), c(me, "--one", lib, normalizePath(f), target),
            stdout = FALSE, stderr = FALSE)
  }, mc.cores = jobs, mc.preschedule = FALSE)
  cat(sprintf("%d files recorded in %s\n", sum(unlist(status) == 0), out))
}

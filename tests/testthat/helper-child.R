# Fits in child R processes, for inputs that could crash or hang the session:
# each case runs in its own Rscript, at most `jobs` at a time (2 unless the
# environment variable AIREML_CHILD_JOBS asks for more), and reports
#   status  "error" (an R error, `msg` its text), "fit" (a result list),
#           "crash" (the process died without a report) or "hang" (killed
#           after `timeout` seconds);
#   fit     loglik, sigma2, the variance parameters, converge, ifault, and
#           `finite`, whether every double the fit returns is finite where
#           it is not NA;
#   after   the result of a second, valid fit in the same process (`good`),
#           to show that the first call left nothing behind.
# A case that is list(entry = name, args = list) calls that entry instead of
# the fit entry; its `fit` is list(finite) for the entry's whole result.
child_fits <- function(cases, good = NULL, timeout = 60, jobs = NULL) {
  testthat::skip_if_not_installed("processx")
  if (is.null(jobs)) {
    jobs <- suppressWarnings(as.integer(Sys.getenv("AIREML_CHILD_JOBS", "2")))
    if (is.na(jobs) || jobs < 1L) jobs <- 2L
  }
  dir <- tempfile("child-fits")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "io <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(aireml))",
    "cs <- readRDS(io[1])",
    "run <- function(a) do.call(.Call, c(list(aireml:::C_aidata), unname(a)))",
    "finite <- function(x) {",
    "  if (is.list(x)) return(all(vapply(x, finite, TRUE)))",
    "  !is.double(x) || all(is.finite(x[!is.na(x) | is.nan(x)]))",
    "}",
    "utility <- !is.null(cs$args$entry)",
    "out <- tryCatch(withCallingHandlers(if (utility) {",
    "    r <- do.call(.Call, c(list(cs$args$entry), unname(cs$args$args), PACKAGE = 'aireml'),",
    "                 quote = TRUE)",
    "    list(status = 'fit', fit = list(finite = finite(r)))",
    "  } else {",
    "    f <- run(cs$args)",
    "    g <- f$gammas[-seq_len(length(cs$args$tamInter$neword) + 0L)]",
    "    list(status = 'fit', fit = list(loglik = f$loglik, sigma2 = f$sigma2, gammas = g,",
    "                                    converge = f$converge, ifault = f$ifault,",
    "                                    finite = finite(unclass(f))))",
    "  }, warning = function(w) invokeRestart('muffleWarning')),",
    "  error = function(e) list(status = 'error', msg = conditionMessage(e)))",
    "if (!is.null(cs$good)) out$after <- tryCatch(run(cs$good), error = conditionMessage)",
    "saveRDS(out, io[2])"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  res <- vector("list", length(cases))
  running <- list()
  start <- function(i) {
    inp <- file.path(dir, sprintf("in-%d.rds", i))
    saveRDS(list(args = cases[[i]], good = good), inp)
    p <- processx::process$new(rscript, c("--vanilla", "--default-packages=NULL", script,
                                          inp, file.path(dir, sprintf("out-%d.rds", i))),
                               env = env, stdout = NULL, stderr = NULL)
    list(i = i, p = p, t0 = Sys.time())
  }
  finish <- function(job, hung) {
    out <- file.path(dir, sprintf("out-%d.rds", job$i))
    res[[job$i]] <<- if (hung) {
      job$p$kill()
      list(status = "hang")
    } else if (file.exists(out)) {
      readRDS(out)
    } else {
      list(status = "crash", exit = job$p$get_exit_status())
    }
  }
  nxt <- 1L
  while (nxt <= length(cases) || length(running) > 0) {
    while (length(running) < jobs && nxt <= length(cases)) {
      running[[length(running) + 1L]] <- start(nxt)
      nxt <- nxt + 1L
    }
    Sys.sleep(0.05)
    keep <- logical(length(running))
    for (k in seq_along(running)) {
      job <- running[[k]]
      hung <- as.numeric(Sys.time() - job$t0, units = "secs") > timeout
      if (job$p$is_alive() && !hung) {
        keep[k] <- TRUE
      } else {
        if (!hung) job$p$wait()
        finish(job, hung)
      }
    }
    running <- running[keep]
  }
  res
}

# TRUE when every number a fit reports as its result is finite.
finite_fit <- function(fit) {
  all(is.finite(c(fit$loglik, fit$sigma2, fit$gammas[!is.na(fit$gammas)])))
}

# Runs `lines` of R (after loading the package and the fixture builder) in a
# child Rscript whose address space is capped at `cap_kb` kilobytes; returns
# what it printed. Skipped where the cap cannot be set or would not hold.
capped_child <- function(lines, cap_kb) {
  testthat::skip_on_os("windows")
  # AddressSanitizer reserves more address space than the cap allows.
  testthat::skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "run under AddressSanitizer")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "library(aireml)",
               sprintf("source(%s)", deparse(normalizePath(testthat::test_path("helper-fixture.R")))),
               lines),
             script)
  rscript <- file.path(R.home("bin"), "Rscript")
  suppressWarnings(system2("bash", c("-c", shQuote(sprintf("ulimit -v %d; %s --vanilla %s", cap_kb,
                                                           shQuote(rscript), shQuote(script)))),
                           stdout = TRUE, stderr = TRUE))
}

# Interrupts a long call in a child Rscript as a user's Ctrl-C would.  `setup`
# (lines of R, run after loading the package and the fixture builders
# `helpers`) defines `long_call()` and `next_call()`.  The child runs
# long_call() inside tryCatch(interrupt = ) and is sent SIGINT `delay`
# seconds after it started; then it runs next_call().  Returns the condition
# class that ended long_call() ("finished" when none), the seconds from the
# signal to its return, the seconds long_call() ran, and next_call()'s value.
interrupted_child <- function(setup, helpers, delay = 0.5, timeout = 120) {
  testthat::skip_on_os("windows")
  testthat::skip_if_not_installed("processx")
  dir <- tempfile("interrupted-child")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out.rds")
  started <- file.path(dir, "started")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(aireml))",
    sprintf("for (f in %s) source(f)",
            paste(deparse(normalizePath(testthat::test_path(helpers))), collapse = "")),
    setup,
    sprintf("file.create(%s)", deparse(started)),
    "t0 <- Sys.time()",
    "ended <- tryCatch({ long_call(); 'finished' },",
    "                  interrupt = function(e) class(e)[1], error = function(e) conditionMessage(e))",
    "t1 <- Sys.time()",
    sprintf("saveRDS(list(ended = ended, t0 = t0, t1 = t1, after = next_call()), %s)", deparse(out))),
    script)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                             stdout = file.path(dir, "out.txt"), stderr = file.path(dir, "err.txt"))
  on.exit(if (p$is_alive()) p$kill(), add = TRUE, after = FALSE)
  t_start <- Sys.time()
  while (!file.exists(started) && p$is_alive() &&
         as.numeric(Sys.time() - t_start, units = "secs") < timeout)
    Sys.sleep(0.02)
  testthat::expect_true(file.exists(started))
  Sys.sleep(delay)
  t_signal <- Sys.time()
  p$interrupt()
  p$wait(timeout * 1000)
  if (p$is_alive()) p$kill()
  testthat::expect_true(file.exists(out),
                        info = paste(readLines(file.path(dir, "err.txt")), collapse = "\n"))
  if (!file.exists(out)) return(list(ended = "no report", delay = Inf, ran = NA, after = NULL))
  r <- readRDS(out)
  list(ended = r$ended, delay = as.numeric(r$t1 - t_signal, units = "secs"),
       ran = as.numeric(r$t1 - r$t0, units = "secs"), after = r$after)
}

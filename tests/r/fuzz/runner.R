# Runs list(entry, args) cases in child Rscripts (processx), `jobs` children
# at a time, each child a batch of up to `batch` cases (one result file per
# case).  A batch whose child dies or hangs has its unfinished cases rerun
# one per child, so that a crash or a hang is pinned to its case.
# Result per case: status error/fit/crash/hang, msg, warnings, and for fits
# loglik, converge, gammas, sigma2, gammas.pc, nedf, finite.
run_children <- function(cases, lib, timeout = 300, jobs = 3L, batch = 8L) {
  dir <- tempfile("kids", tmpdir = normalizePath("build/fuzz/tmp", mustWork = FALSE))
  dir.create(dir, recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  writeLines(c(
    "io <- commandArgs(TRUE)",
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(normalizePath(lib))),
    "suppressPackageStartupMessages(library(aireml))",
    "finite <- function(x) { if (is.list(x)) return(all(vapply(x, finite, TRUE)));",
    "  !is.double(x) || all(is.finite(x[!is.na(x) | is.nan(x)])) }",
    "for (k in seq(1, length(io), 2)) {",
    "cs <- readRDS(io[k])",
    "w <- character(0); m <- character(0)",
    "t0 <- proc.time()[[3]]",
    "out <- tryCatch(withCallingHandlers({",
    "    r <- do.call(.Call, c(list(cs$entry), unname(cs$args), PACKAGE = 'aireml'), quote = TRUE)",
    "    if (is.list(r) && !is.null(r$loglik))",
    "      list(status = 'fit', loglik = r$loglik, converge = r$converge, gammas = r$gammas,",
    "           gammas.type = r$gammas.type, gammas.con = r$gammas.con, sigma2 = r$sigma2, gammas.pc = r$gammas.pc,",
    "           prdvals = if (!is.null(r$prdvals)) as.vector(r$prdvals), nedf = r$nedf, finite = finite(unclass(r)))",
    "    else list(status = 'fit', finite = finite(r), value = if (object.size(r) < 2e5) r)",
    "  }, warning = function(c) { w <<- c(w, conditionMessage(c)); invokeRestart('muffleWarning') },",
    "     message = function(c) { m <<- c(m, conditionMessage(c)); invokeRestart('muffleMessage') }),",
    "  error = function(e) list(status = 'error', msg = conditionMessage(e)))",
    "out$warnings <- w; out$messages <- tail(m, 30); out$time <- proc.time()[[3]] - t0",
    "saveRDS(out, io[k + 1])",
    "}"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  res <- vector("list", length(cases))
  inp <- function(i) file.path(dir, sprintf("in-%d.rds", i))
  outp <- function(i) file.path(dir, sprintf("out-%d.rds", i))
  queue <- split(seq_along(cases), ceiling(seq_along(cases) / batch))
  running <- list()
  start <- function(ids) {
    for (i in ids) saveRDS(cases[[i]], inp(i))
    p <- processx::process$new(rscript, c("--vanilla", "--default-packages=methods,stats,utils", script,
                                          as.vector(rbind(inp(ids), outp(ids)))),
                               stdout = NULL, stderr = file.path(dir, sprintf("err-%d.txt", ids[1])))
    list(ids = ids, p = p, t0 = Sys.time(), done = 0L)
  }
  while (length(queue) || length(running)) {
    while (length(running) < jobs && length(queue)) {
      running[[length(running) + 1L]] <- start(queue[[1]]); queue <- queue[-1]
    }
    Sys.sleep(0.05)
    keep <- logical(length(running))
    for (k in seq_along(running)) {
      job <- running[[k]]
      # The clock restarts at each case the batch finishes: `timeout` is per case.
      ndone <- sum(file.exists(outp(job$ids)))
      if (ndone > job$done) { running[[k]]$done <- job$done <- ndone; running[[k]]$t0 <- job$t0 <- Sys.time() }
      hung <- as.numeric(Sys.time() - job$t0, units = "secs") > timeout
      if (job$p$is_alive() && !hung) { keep[k] <- TRUE; next }
      if (hung) job$p$kill() else job$p$wait()
      done <- file.exists(outp(job$ids))
      for (i in job$ids[done]) res[[i]] <- readRDS(outp(i))
      left <- job$ids[!done]
      if (length(left) == 0L) next
      if (length(job$ids) > 1L) {
        queue <- c(lapply(left, identity), queue)   # each alone
      } else {
        err <- file.path(dir, sprintf("err-%d.txt", job$ids[1]))
        res[[left]] <- if (hung) list(status = "hang") else
          list(status = "crash", exit = job$p$get_exit_status(), stderr = if (file.exists(err)) tail(readLines(err), 20))
      }
    }
    running <- running[keep]
  }
  res
}

# Memory figures of one fit, for the fit benchmarks (sourced by them).
#   measure_fit(run, neq) runs run() once and returns its value with the
#   figures of the fit: the peak resident memory of the process during the
#   fit (VmHWM, its mark reset just before), the memory resident before it,
#   the peak above that per equation, the minor page faults and the user and
#   system times.  Fresh pages (memory the process has not touched before)
#   are cleared by the system when first written, which the process pays in
#   system time: the fresh-page share is system time / (user + system time)
#   of the fit.  The figures describe a single fit only when it is the
#   process's first: later fits write into pages that earlier ones left held
#   (see ?aidata).  Linux only; elsewhere the memory figures are NA.
#   memory_line(m, neq) formats them, beside the goals of the crossed fit
#   (at most 1.2 kB per equation, a fresh-page share under 10%) with
#   goals = TRUE.
status_kb <- function(key) {
  s <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  v <- grep(paste0("^", key, ":"), s, value = TRUE)
  if (length(v) == 0) NA_real_ else as.numeric(gsub("[^0-9]", "", v))
}
minor_faults <- function() {
  s <- tryCatch(readLines("/proc/self/stat"), error = function(e) "")
  f <- strsplit(sub("^.*\\) ", "", s), " ")[[1]]
  if (length(f) < 8) NA_real_ else as.numeric(f[8])
}
measure_fit <- function(run) {
  invisible(gc())
  # Writing 5 to clear_refs resets the peak (VmHWM) to the resident memory.
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  base <- status_kb("VmRSS")
  flt <- minor_faults()
  t <- system.time(value <- run())
  list(value = value, base_kb = base, peak_kb = if (reset) status_kb("VmHWM") else NA_real_,
       minflt = minor_faults() - flt, elapsed = t[["elapsed"]], user = t[["user.self"]],
       system = t[["sys.self"]])
}
memory_line <- function(m, neq, what = "fit", goals = FALSE) {
  above <- (m$peak_kb - m$base_kb) * 1.024 / neq  # kB of 1000 bytes
  share <- m$system / (m$user + m$system)
  goal <- function(text, ok) {
    if (!goals) return("")
    sprintf(" (goal %s: %s)", text, if (is.na(ok)) "n/a" else if (ok) "holds" else "DOES NOT HOLD")
  }
  sprintf(paste0("memory of %s: peak %.0f MB, %.0f MB above the %.0f MB resident before it, ",
                 "%.3f kB per equation%s; user %.2f s, system %.2f s, elapsed %.2f s, ",
                 "%.0f minor page faults; fresh-page share (system / CPU time) %.1f%%%s"),
          what, m$peak_kb / 1024, (m$peak_kb - m$base_kb) / 1024, m$base_kb / 1024, above,
          goal("<= 1.2", above <= 1.2), m$user, m$system, m$elapsed, m$minflt, 100 * share,
          goal("< 10%", share < 0.1))
}

# keep_result(name, value): with AIREML_BENCH_KEEP naming a directory, saves
# a fit's value there as <name>.rds, so that two builds' fits can be compared
# with identical() (e.g. before and after a change that must leave every
# result bit-identical).
keep_result <- function(name, value) {
  dir <- Sys.getenv("AIREML_BENCH_KEEP")
  if (!nzchar(dir)) return(invisible(NULL))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  saveRDS(value, file.path(dir, paste0(name, ".rds")))
}

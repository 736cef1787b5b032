# Benchmark: the cost of a fixed factor of many levels in the dense block of
# the equations.  Runs bench/fit-animal-model.R twice, each in a fresh R
# process (so that each fit's peak memory is its own), on the same animals and
# records: with the herd (400 levels) and with the herd-year (about 3,600
# levels) as the fixed factor, and prints, beside each other, their fit
# times, the time of their fit stopped after the first iteration (the first
# pass: design, ordering, the first absorption), each later iteration, the
# peak memory of the fit and the load average of each fit, then the ratio of
# a later iteration herd-year / herd (goal <= 1.5) and the herd-year fit
# (goal at 1e6 animals: <= 50 s).  Each child's own report follows.
#   Rscript bench/fit-fixed-levels.R [animals] [records]
# e.g. 1000000 800000 (the default; each child takes about 2.5 GB and a
# few minutes, Matrix's reference factorisation included) or 300000 240000.
args <- commandArgs(TRUE)
na <- if (length(args) >= 1) args[1] else "1000000"
nrec <- if (length(args) >= 2) args[2] else "800000"
rscript <- file.path(R.home("bin"), "Rscript")

run_child <- function(fixed) {
  out <- system2(rscript, c("bench/fit-animal-model.R", na, nrec, "NA", fixed),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) {
    cat(out, sep = "\n")
    stop(sprintf("the %s fit stopped (status %d)", fixed, attr(out, "status")))
  }
  number <- function(pattern) {
    line <- grep(pattern, out, value = TRUE)
    if (length(line) == 0) return(NA_real_)
    as.numeric(sub(paste0(".*", pattern, "\\s*([0-9.]+).*"), "\\1", line[1]))
  }
  load <- grep("^load average", out, value = TRUE)
  list(out = out,
       fit = number("^fit "),
       first = number("fit of one iteration"),
       later = number("each later iteration"),
       peak_kb = number("Mb, process"),
       iterations = number("iterations"),
       load = if (length(load)) sub(";.*", "", sub(".*: fit ", "", load[1])) else NA)
}

h <- run_child("herd")
hy <- run_child("herdyear")
row <- function(name, r)
  sprintf("%-10s fit %7.2f s (%2.0f iterations), first pass %6.2f s, each later iteration %6.3f s, peak %5.0f MB, load %s",
          name, r$fit, r$iterations, r$first, r$later, r$peak_kb / 1024, r$load)
cat(sprintf("animals %s, records %s: the fixed factor herd and herd-year (in the dense block)\n",
            na, nrec))
cat(row("herd", h), "\n", row("herd-year", hy), "\n", sep = "")
ratio <- hy$later / h$later
cat(sprintf("later iteration herd-year / herd %.2f (goal <= 1.5: %s); herd-year fit %.2f s (goal at 1e6 animals <= 50 s: %s)\n",
            ratio, if (ratio <= 1.5) "holds" else "DOES NOT HOLD", hy$fit,
            if (hy$fit <= 50) "holds" else "DOES NOT HOLD"))
cat("\n-- herd --\n", h$out, "\n-- herd-year --\n", hy$out, sep = "\n")

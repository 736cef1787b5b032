# Benchmark: inverse relationship matrix of a simulated pedigree of 1e6
# animals (ainverse).  Prints the peak memory and page faults of the first
# call, then times the pedigree and one of a tenth of its size (same shape)
# alternately in the same run, and prints the medians of the repeats and the
# growth of the cost from the small to the large pedigree.
#   Rscript bench/pedigree-inverse.R [animals] [generations] [shape] [repeats]
# shape "shallow" (default): the given number of generations of random
# mating; "deep": generations of 20,000 animals with 200 sires each and 20%
# full sibs, as in breeding populations (the generations argument is then
# ignored).
# Needs the package installed (e.g. R CMD INSTALL -l build/Rlib .; the script
# looks in build/Rlib first).
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
G <- if (length(args) >= 2) as.integer(args[2]) else 10L
shape <- if (length(args) >= 3) args[3] else "shallow"
reps <- if (length(args) >= 4) as.integer(args[4]) else 5L

# Discrete generations of equal size; each generation's sires are 2% of the
# males of the generation before, dams are any of its females; 5% of the
# parents are unknown.  Animals are numbered in order of birth, so parents
# come first.
simulate <- function(n, G, seed = 1) {
  set.seed(seed)
  N <- n %/% G
  p1 <- p2 <- integer(N * G)
  for (g in 2:G) {
    prev <- (g - 2) * N + seq_len(N)
    males <- prev[seq(1, N, 2)]
    females <- prev[seq(2, N, 2)]
    sires <- sample(males, max(1, length(males) %/% 50))
    idx <- (g - 1) * N + seq_len(N)
    p1[idx] <- sample(sires, N, replace = TRUE)
    p2[idx] <- sample(females, N, replace = TRUE)
    # sort each generation by parents so that full sibs are adjacent
    o <- order(p1[idx], p2[idx])
    p1[idx] <- p1[idx][o]; p2[idx] <- p2[idx][o]
  }
  p1[runif(length(p1)) < 0.05] <- 0L
  p2[runif(length(p2)) < 0.05] <- 0L
  list(p1 = p1, p2 = p2)
}

# Generations of N = 20,000 animals; 200 sires of the generation before, dams
# any of its females, each mated once or, for 20% of the offspring, twice in
# a row (full sibs).  The first generation are founders; 5% of the parents
# are unknown.
simulate_deep <- function(n, seed = 1, N = 20000L, nsire = 200L) {
  set.seed(seed)
  G <- max(1L, n %/% N)
  p1 <- p2 <- integer(N * G)
  for (g in seq_len(G)[-1]) {
    prev <- (g - 2) * N + seq_len(N)
    males <- prev[seq(1, N, 2)]
    females <- prev[seq(2, N, 2)]
    sires <- sample(males, nsire)
    idx <- (g - 1) * N + seq_len(N)
    s <- sample(sires, N, replace = TRUE)
    d <- sample(females, N, replace = TRUE)
    sib <- which(runif(N) < 0.2)
    sib <- sib[sib > 1]
    s[sib] <- s[sib - 1]; d[sib] <- d[sib - 1]
    o <- order(s, d)
    p1[idx] <- s[o]; p2[idx] <- d[o]
  }
  p1[runif(length(p1)) < 0.05] <- 0L
  p2[runif(length(p2)) < 0.05] <- 0L
  list(p1 = p1, p2 = p2)
}

peak_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", s, value = TRUE)))
}
rss_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", s, value = TRUE)))
}
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
# Minor page faults of the process so far (first touches of fresh memory; on
# some virtual machines each costs tens of microseconds).
minflt <- function() {
  s <- strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
  as.numeric(s[8])
}

ped_of <- function(n) if (shape == "deep") simulate_deep(n) else simulate(n, G)
param_of <- function(ped) {
  list(nan = length(ped$p1), groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L, method = 1L,
       selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L, debug = 0L,
       pmat = as.integer(rbind(ped$p1, ped$p2)), fgsx = numeric(0))
}
ped <- ped_of(n)
if (shape == "deep") G <- length(ped$p1) %/% 20000L
nan <- length(ped$p1)
param <- param_of(ped)
param_small <- param_of(ped_of(n / 10))
invisible(gc())
base <- rss_kb()
reset_peak()
flt <- minflt()
tm <- system.time(res <- .Call(aireml:::C_ainverse, param))
flt <- minflt() - flt
peak <- peak_kb()
f <- attr(res, "inbreeding")
cells <- nrow(res)
logdet <- attr(res, "logdet")
rm(res)

# Both sizes alternately, so that both see the same load.
elapsed <- function(prm) {
  invisible(gc())
  system.time(.Call(aireml:::C_ainverse, prm))[["elapsed"]]
}
times <- matrix(NA_real_, reps, 2)
for (r in seq_len(reps)) {
  times[r, 1] <- elapsed(param_small)
  times[r, 2] <- elapsed(param)
}
med <- apply(times, 2, stats::median)

cat(sprintf("ainverse: %d animals in %d generations (%s pedigree)\n", nan, G, shape))
cat(sprintf("  first call:  %.2f s elapsed (%.2f s user, %.2f s system)\n", tm[["elapsed"]], tm[["user.self"]], tm[["sys.self"]]))
cat(sprintf("  peak memory: %.0f MB above the %.0f MB resident before the call\n",
            (peak - base) / 1024, base / 1024))
cat(sprintf("  page faults: %.0f (minor)\n", flt))
cat(sprintf("  result:      %d cells, mean F %.5f, max F %.5f, logdet %.2f\n",
            cells, mean(f), max(f), logdet))
cat(sprintf("  time:        %.3f s median of %d calls (%s)\n", med[2], reps,
            paste(sprintf("%.3f", times[, 2]), collapse = " ")))
cat(sprintf("  a tenth:     %d animals, %.3f s median (%s)\n", param_small$nan, med[1],
            paste(sprintf("%.3f", times[, 1]), collapse = " ")))
cat(sprintf("  growth:      x%.1f in time for x%.0f in animals\n", med[2] / med[1],
            param$nan / param_small$nan))

# Peer: nadiv::makeAinv, when that package is installed.  It is far slower
# on this kind of pedigree (about a minute for 1e4 animals here), so both are
# timed on a small pedigree of the same design, and their inbreeding and
# log-determinants are compared.
peer_n <- 5000
if (requireNamespace("nadiv", quietly = TRUE)) {
  small <- if (shape == "deep") simulate_deep(peer_n, N = 500L, nsire = 10L) else simulate(peer_n, G)
  prm <- param
  prm$nan <- length(small$p1)
  prm$pmat <- as.integer(rbind(small$p1, small$p2))
  ours <- system.time(mine <- .Call(aireml:::C_ainverse, prm))
  peddf <- data.frame(id = seq_along(small$p1),
                      dam = ifelse(small$p2 == 0, NA, small$p2),
                      sire = ifelse(small$p1 == 0, NA, small$p1))
  tp <- system.time(peer <- suppressWarnings(nadiv::makeAinv(peddf)))
  cat(sprintf("peer on %d animals: ainverse %.3f s, nadiv::makeAinv %.3f s elapsed\n",
              prm$nan, ours[["elapsed"]], tp[["elapsed"]]))
  cat(sprintf("  agreement: max |F - F(peer)| %.2e, logdet - logdet(peer) %.2e\n",
              max(abs(attr(mine, "inbreeding") - peer$f)),
              attr(mine, "logdet") - peer$logDet))
} else {
  cat("peer: package nadiv not installed, no peer figures\n")
}

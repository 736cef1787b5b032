# Benchmark: REML fit of y ~ x + (1|a) + (1|b) + (1|a:b) on a crossed design of
# 1e6 records (a and b with 1000 levels each, drawn independently, so that a:b
# has about 632,000 of its 1e6 cells, most with one or two records), fitted by
# aidata with the records in random order and again sorted by a:b, in the same
# run.  Prints the level counts, both times, their ratio and the largest
# difference of the estimates.  The two orders are fitted in the pattern
# random, sorted, sorted, random, ... for the given number of rounds (4 by
# default: each order as often first as second of a pair, so that what the
# position of a fit in a pair costs falls on both); every time is printed,
# and the medians and their ratio.  The process's first fit, which pays for
# the memory the later ones find held (see ?aidata), is a random-order one:
# with 4 or more rounds the medians leave that one slow fit out.
# With "lmer" as the fourth argument, lme4::lmer fits the same model to the
# records in random order once, after the rounds; its time, its ratio to the
# median random-order time of aidata and the largest relative difference of
# the variance components are printed.
# Before the rounds, one fit of the records in random order runs in a fresh R
# process of its own (the script again, with "single" as the first argument),
# so that it is a single fit that finds no memory held: its peak memory
# above what the process held before it, per equation, and the share of its
# CPU time that the system spent on fresh pages are printed with their goals
# (see bench/fit-memory.R).
#   Rscript bench/fit-crossed.R [records] [levels] [rounds] [lmer]
#   Rscript bench/fit-crossed.R single [records] [levels]
# Needs the package installed (the script looks in build/Rlib first).  The
# fit's arguments are built by the test fixture builder.
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)
source("tests/testthat/helper-fixture.R")
source("tests/testthat/helper-lmm.R")
source("bench/fit-memory.R")
args <- commandArgs(TRUE)
single <- length(args) >= 1 && args[1] == "single"
if (single) args <- args[-1]
n <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
nl <- if (length(args) >= 2) as.integer(args[2]) else 1000L
rounds <- if (length(args) >= 3) max(suppressWarnings(as.integer(args[3])), 1L, na.rm = TRUE) else 4L
with_lmer <- length(args) >= 4 && args[4] == "lmer"
set.seed(25)
a <- sample(nl, n, TRUE)
b <- sample(nl, n, TRUE)
ab <- paste(a, b)
x <- rnorm(n)
cell <- match(ab, unique(ab))
y <- 1 + 0.5 * x + rnorm(nl)[a] * 0.7 + rnorm(nl)[b] * 0.5 + rnorm(max(cell))[cell] * 0.5 +
  rnorm(n)
d <- data.frame(y = y, x = x, a = factor(a), b = factor(b), ab = factor(ab))
random <- c("a", "b", "ab")
fit_args <- function(d)
  fixture_lmm(d, "y", covariates = "x", random = random,
              options = list(workspace = 2e8, maxit = 30L, denDF = -1L))
fit <- function(d) {
  args <- fit_args(d)
  t <- system.time(f <- run_aidata(args))[["elapsed"]]
  list(t = t, f = f, neq = args$tamInter$neq)
}
if (single) {
  fa <- fit_args(d)
  rm(a, b, ab, x, cell, y, d)
  m <- measure_fit(function() run_aidata(fa))
  keep_result(sprintf("crossed-single-%d-%d", n, nl), m$value)
  cat(memory_line(m, fa$tamInter$neq, sprintf("a single fit in a fresh process (random order, %d equations)",
                                              fa$tamInter$neq), goals = TRUE), "\n", sep = "")
  quit(save = "no")
}
rscript <- file.path(R.home("bin"), "Rscript")
cat(system2(rscript, c("bench/fit-crossed.R", "single", n, nl), stdout = TRUE), sep = "\n")
load <- function() {
  if (!file.exists("/proc/loadavg")) return("n/a")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
ds <- d[order(d$ab), ]
tr <- ts <- numeric(0)
for (k in seq_len(rounds)) {
  if (k %% 2 == 1) {
    r <- fit(d)
    s <- fit(ds)
  } else {
    s <- fit(ds)
    r <- fit(d)
  }
  tr <- c(tr, r$t)
  ts <- c(ts, s$t)
  if (rounds > 1)
    cat(sprintf("round %d (%s first): random %.2f s, sorted %.2f s, load %s\n", k,
                if (k %% 2 == 1) "random" else "sorted", r$t, s$t, load()))
}
keep_result(sprintf("crossed-random-%d-%d", n, nl), r$f)
keep_result(sprintf("crossed-sorted-%d-%d", n, nl), s$f)
cr <- fit_components(r$f, random); cs <- fit_components(s$f, random)
cat(sprintf("records %d, levels a %d, b %d, a:b %d, equations %d, passes %d / %d\n", n,
            nlevels(d$a), nlevels(d$b), nlevels(d$ab), r$neq, ncol(r$f$trace) - 1L,
            ncol(s$f$trace) - 1L))
print(rbind(random = cr, sorted = cs))
cat(sprintf("largest relative difference of the estimates %.2e\n", max(abs(cr / cs - 1))))
cat(sprintf("time%s: random order %.2f s, sorted by a:b %.2f s, ratio %.3f (goal <= 1.1: %s)\n",
            if (rounds > 1) sprintf(" (medians of %d)", rounds) else "", median(tr), median(ts),
            median(tr) / median(ts), if (median(tr) / median(ts) <= 1.1) "holds" else "DOES NOT HOLD"))
if (with_lmer) {
  t_lm <- system.time(m <- lme4::lmer(y ~ x + (1 | a) + (1 | b) + (1 | ab), d,
                                      REML = TRUE))[["elapsed"]]
  vc <- as.data.frame(lme4::VarCorr(m))
  want <- setNames(vc$vcov, c("a", "b", "ab", "residual")[match(vc$grp,
                   c("a", "b", "ab", "Residual"))])
  cat(sprintf("largest relative difference from lmer's variance components %.2e\n",
              max(abs(cr / want[names(cr)] - 1))))
  cat(sprintf("lmer %.2f s, load %s; ratio aidata (random order) / lmer %.4f\n", t_lm, load(),
              median(tr) / t_lm))
}

# Benchmark: REML fit of lme4's InstEval, y ~ service + (1|s) + (1|d) +
# (1|dept:service), with aidata and with lme4::lmer in the same run.  Checks
# that the variance components agree to 1e-4 and prints both times and their
# ratio.  The two fits are repeated for the given number of rounds (3 by
# default), taking turns at going first (aidata, lmer; lmer, aidata; ...), so
# that the process's first fit does not always fall on the same side; every
# round is printed, then the medians and their ratio.
#   Rscript bench/fit-insteval.R [rounds]
# When gremlin is installed (e.g. R_LIBS=<its library>), the same model is also
# fitted with gremlin once per round, next to one more aidata fit, the two
# taking turns at going first, and its median time and ratio printed.  Each
# goal (aidata at most 1/20 of lmer, at most 1/10 of gremlin) is reported as
# holding or not.
# Needs the package installed (e.g. R CMD INSTALL -l build/Rlib .; the script
# looks in build/Rlib first) and lme4.  The fit's arguments are built by the
# test fixture builder (tests/testthat/helper-*.R).
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)
source("tests/testthat/helper-fixture.R")
source("tests/testthat/helper-lmm.R")
source("bench/fit-memory.R")
data("InstEval", package = "lme4")
d <- as.data.frame(InstEval)
d$y <- as.numeric(d$y)
d$service <- factor(d$service)
d$dept_service <- factor(paste(d$dept, d$service))
random <- c("s", "d", "dept_service")

args <- commandArgs(TRUE)
rounds <- if (length(args) >= 1) max(suppressWarnings(as.integer(args[1])), 1L, na.rm = TRUE) else 3L
a <- fixture_lmm(d, "y", fixed = "service", random = random,
                 options = list(workspace = 6e7, maxit = 30L))
# The first aidata fit is the process's first (round 1 starts with it): its
# memory figures are those of a single fit (bench/fit-memory.R).
m_first <- NULL
fit_ai <- function() {
  if (is.null(m_first)) {
    m_first <<- measure_fit(function() run_aidata(a))
    f <<- m_first$value
    keep_result("insteval", f)
    return(m_first$elapsed)
  }
  system.time(f <<- run_aidata(a))[["elapsed"]]
}
fit_lm <- function()
  system.time(m <<- lme4::lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept:service), d,
                               REML = TRUE))[["elapsed"]]
load <- function() {
  if (!file.exists("/proc/loadavg")) return("n/a")
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
with_gremlin <- suppressPackageStartupMessages(suppressWarnings(require("gremlin", quietly = TRUE)))
fit_gr <- function()
  system.time(g <<- gremlin(y ~ service, random = ~ s + d + dept_service, data = d,
                                     maxit = 30L, v = 0L))[["elapsed"]]
t_ai <- t_lm <- t_gr <- t_ai2 <- numeric(0)
for (k in seq_len(rounds)) {
  if (k %% 2 == 1) {
    t_ai <- c(t_ai, fit_ai())
    t_lm <- c(t_lm, fit_lm())
  } else {
    t_lm <- c(t_lm, fit_lm())
    t_ai <- c(t_ai, fit_ai())
  }
  cat(sprintf("round %d (%s first): aidata %.2f s, lmer %.2f s, ratio %.3f, load %s\n", k,
              if (k %% 2 == 1) "aidata" else "lmer", t_ai[k], t_lm[k], t_ai[k] / t_lm[k], load()))
  if (with_gremlin) {
    # gremlin before aidata's next fit in odd rounds, after it in even ones
    # (one more aidata fit, not counted in the medians of the rounds).
    if (k %% 2 == 1) {
      t_gr <- c(t_gr, fit_gr())
      t_next <- fit_ai()
    } else {
      t_next <- fit_ai()
      t_gr <- c(t_gr, fit_gr())
    }
    cat(sprintf("round %d (%s first): gremlin %.2f s, aidata %.2f s, ratio aidata / gremlin %.3f, load %s\n",
                k, if (k %% 2 == 1) "gremlin" else "aidata", t_gr[k], t_next, t_next / t_gr[k],
                load()))
    t_ai2 <- c(t_ai2, t_next)
  }
}
goal <- function(ok) if (ok) "holds" else "DOES NOT HOLD"
vc <- as.data.frame(lme4::VarCorr(m))
want <- setNames(vc$vcov, c("s", "d", "dept_service", "residual")[match(vc$grp,
                 c("s", "d", "dept:service", "Residual"))])
got <- fit_components(f, random)
rel <- abs(got / want[names(got)] - 1)
cat(sprintf("records %d, equations %d, passes %d, converged %d\n", nrow(d), a$tamInter$neq,
            ncol(f$trace) - 1L, f$converge))
cat(memory_line(m_first, a$tamInter$neq, "the first aidata fit (the process's first)"), "\n", sep = "")
print(rbind(aidata = got, lmer = want[names(got)], rel.diff = rel))
cat(sprintf("loglik: aidata %.6f, lmer + constant %.6f\n", f$loglik,
            as.numeric(logLik(m)) + 0.5 * f$nedf * log(2 * pi)))
cat(sprintf("time (medians of %d): aidata %.2f s, lmer %.2f s, ratio %.3f (goal <= 1/20: %s)\n",
            rounds, median(t_ai), median(t_lm), median(t_ai) / median(t_lm),
            goal(median(t_ai) / median(t_lm) <= 1 / 20)))
if (with_gremlin) {
  lg <- as.numeric(logLik(g))
  cat(sprintf("gremlin: loglik %.6f; time (median of %d) %.2f s, ratio aidata / gremlin %.3f (goal <= 1/10: %s)\n",
              lg, rounds, median(t_gr), median(t_ai2) / median(t_gr),
              goal(median(t_ai2) / median(t_gr) <= 1 / 10)))
} else {
  cat("gremlin not installed: its goal (aidata <= 1/10 of gremlin) not measured\n")
}
cat(if (all(rel < 1e-4)) "estimates agree to 1e-4\n" else "ESTIMATES DIFFER\n")

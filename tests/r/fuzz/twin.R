# Twin fits of the "other model" successes: each converged fit of a mutated
# call is refitted (the same call) from its own estimates and from a
# perturbed copy of them; classify.R requires the same loglik to 1e-3 and
# agreeing estimates.  When the estimates do not map onto the starts (the
# mutation changed the parameter count), the call's own starts, perturbed,
# take the place of both.
source("tests/r/fuzz/runner.R"); source("tests/r/fuzz/mutate.R")
x <- readRDS("build/fuzz/cases.rds"); cs <- x$cases
res <- readRDS(Sys.getenv("FUZZ_RES", "build/fuzz/res.rds"))
# A start moved off its value: a correlation-like parameter (codes 3, 4, 5)
# halved, a loading shrunk, a positive parameter raised by 60%.
perturb <- function(v, type) {
  if (!is.finite(v)) return(v)
  switch(as.character(type),
         "3" = , "5" = if (abs(v) < 1e-3) 0.3 else v * 0.5,
         "4" = v * 0.5,
         "6" = if (abs(v) < 1e-3) 0.2 else v * 0.8,
         "10" = v * 1.3,
         if (v <= 1e-6) 0.1 else v * 1.6)
}
twin_args <- function(a, r, how) {
  sl <- start_slots(a)
  val <- function(p) suppressWarnings(as.numeric(p$value))
  use <- which(vapply(sl, function(p) is.finite(val(p)), TRUE))
  keep <- r$gammas.type > 0
  g <- r$gammas[keep]; ty <- r$gammas.type[keep]; con <- r$gammas.con[keep]
  # Not moved: a parameter the fit held fixed where it was started (all of
  # them under fixgammas; a specific variance started at or near zero), and the scale
  # (a residual variance of exactly 1 in a model of ratios), whose start
  # would change the model or only its parametrisation.  A parameter the fit
  # moved and then held (at a bound) is moved: whether it returns there is
  # what the twin settles.
  fx <- suppressWarnings(as.numeric(a$aiOptions$fixgammas[1]))
  if (how == "perturbed" && length(fx) && !is.na(fx) && fx != 0) return(NULL)
  held_at <- function(j, p) (con[j] == 4L && isTRUE(val(p) == g[j] || abs(val(p)) < 1e-6 && abs(g[j]) < 1e-6)) ||
    g[j] == 1
  fixed <- function(p) identical(a[[p$arg]][[p$sec]][[p$elem]]$con[p$k], "F")
  if (length(g) == length(use) && length(use)) {
    for (j in seq_along(use)) {
      p <- sl[[use[j]]]
      if (fixed(p)) next
      v <- unname(g[j])
      a <- set_slot(a, p, if (how == "own" || held_at(j, p)) v else perturb(v, ty[j]))
    }
    return(list(args = a, how = how))
  }
  # The counts differ: the starts named as an estimate take its value.
  nms <- names(g)
  hit <- 0L
  for (j in use) {
    p <- sl[[j]]
    nm <- names(a[[p$arg]][[p$sec]][[p$elem]]$initial)[p$k]
    m <- if (is.null(nm) || !nzchar(nm)) integer(0) else which(nms == nm)
    if (length(m) != 1L || fixed(p)) next
    hit <- hit + 1L
    v <- unname(g[m])
    a <- set_slot(a, p, if (how == "own" || held_at(m, p)) v else perturb(v, ty[m]))
  }
  if (hit > 0L) return(list(args = a, how = paste(how, "by name")))
  if (how == "own" || !length(use)) return(NULL)
  for (j in use) {
    p <- sl[[j]]
    if (fixed(p)) next
    v <- val(p)
    if (v == 1) next
    a <- set_slot(a, p, if (abs(v) < 1) v * 0.7 else v * 1.3)
  }
  list(args = a, how = "own starts perturbed")
}
# FUZZ_ONLY (case numbers, comma-separated) reruns the twins of those cases
# and merges them into build/fuzz/twin-res.rds.
only <- as.integer(strsplit(Sys.getenv("FUZZ_ONLY", ""), ",")[[1]])
need <- which(vapply(seq_along(cs), function(j) {
  r <- res[[j]]
  cs[[j]]$entry == "aidata" && cs[[j]]$oracle == "other" && identical(r$status, "fit") &&
    isTRUE(r$finite) && identical(as.integer(r$converge), 1L)
}, TRUE))
if (length(only)) need <- intersect(need, only)
tw <- list(); key <- character(0)
for (j in need) for (how in c("own", "perturbed")) {
  t <- tryCatch(twin_args(cs[[j]]$args, res[[j]], how), error = function(e) NULL)
  if (is.null(t)) next
  tw[[length(tw) + 1L]] <- list(entry = "aidata", args = t$args)
  key <- c(key, paste(j, t$how, sep = "|"))
}
cat(length(need), "fits,", length(tw), "twins\n")
t0 <- Sys.time()
out <- run_children(tw, Sys.getenv("AIREML_LIB", "build/devlib"), timeout = 300,
                    jobs = as.integer(Sys.getenv("FUZZ_JOBS", "3")))
twins <- if (length(only) && file.exists("build/fuzz/twin-res.rds")) readRDS("build/fuzz/twin-res.rds") else list()
for (j in unique(sub("\\|.*", "", key))) twins[[j]] <- NULL
for (k in seq_along(key)) {
  j <- sub("\\|.*", "", key[k]); how <- sub(".*\\|", "", key[k])
  o <- out[[k]]; o$how <- how; o$start <- NULL
  twins[[j]] <- c(twins[[j]], list(o))
}
saveRDS(twins, "build/fuzz/twin-res.rds")
print(Sys.time() - t0)

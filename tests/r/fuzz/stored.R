# Replays every stored case of the fuzz4 folder in child processes against
# the package in `lib` and prints case -> outcome.
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1] else "build/devlib"
source("tests/r/fuzz/runner.R")
dir <- "/work/shared/repro/fuzz4"
files <- sort(list.files(dir, "\\.rds$"))
cs <- lapply(file.path(dir, files), readRDS)
res <- run_children(lapply(cs, function(x) list(entry = x$entry, args = x$args)), lib, timeout = 600, jobs = 1L)
base <- sub("__.*", "", files)
ref <- setNames(lapply(seq_along(files), function(i) if (grepl("__ref\\.rds$", files[i])) res[[i]]), base)
ref <- ref[grepl("__ref\\.rds$", files)]
tab <- data.frame(file = sub("\\.rds$", "", files), defect = vapply(cs, `[[`, "", "defect"),
                  role = vapply(cs, `[[`, "", "role"), status = vapply(res, `[[`, "", "status"),
                  conv = vapply(res, function(r) if (is.null(r$converge)) NA_integer_ else as.integer(r$converge), 1L),
                  loglik = vapply(res, function(r) if (is.null(r$loglik)) NA_real_ else r$loglik, 1),
                  dref = NA_real_, msg = vapply(res, function(r) if (is.null(r$msg)) "" else gsub("\n", " | ", r$msg), ""))
for (i in seq_along(files)) if (!is.null(ref[[base[i]]]$loglik) && !is.na(tab$loglik[i]))
  tab$dref[i] <- tab$loglik[i] - ref[[base[i]]]$loglik
saveRDS(list(tab = tab, res = res), "build/fuzz/stored-result.rds")
options(width = 250)
print(tab[, 1:7])
for (i in seq_along(files)) if (nzchar(tab$msg[i])) cat(tab$file[i], ":", substr(tab$msg[i], 1, 400), "\n")

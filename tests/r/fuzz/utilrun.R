# Checks every utility call the fuzz saw accepted (utilcheck.R) and writes
# build/fuzz/util-check.rds: one verdict list(ok, note) per case index.
.libPaths(c(Sys.getenv("AIREML_LIB", "build/devlib"), .libPaths()))
suppressPackageStartupMessages(library(aireml))
source("tests/r/fuzz/utilcheck.R")
x <- readRDS("build/fuzz/cases.rds"); cs <- x$cases
res <- readRDS(Sys.getenv("FUZZ_RES", "build/fuzz/res.rds"))
out <- list()
for (j in seq_along(cs)) {
  c <- cs[[j]]
  if (c$oracle != "util" || !identical(res[[j]]$status, "fit")) next
  v <- tryCatch(suppressWarnings(suppressMessages(
    do.call(.Call, c(list(c$entry), unname(c$args), PACKAGE = "aireml"), quote = TRUE))),
    error = function(e) structure(conditionMessage(e), class = "rerun-error"))
  out[[as.character(j)]] <- if (inherits(v, "rerun-error")) list(ok = NA, note = paste("rerun ended:", v)) else
    check_util(c$entry, c$args, v)
}
saveRDS(out, "build/fuzz/util-check.rds")
print(table(vapply(out, function(o) format(o$ok), ""), vapply(names(out), function(j) cs[[as.integer(j)]]$base, "")))

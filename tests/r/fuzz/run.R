source("tests/r/fuzz/runner.R")
x <- readRDS("build/fuzz/cases.rds")
cs <- x$cases
t0 <- Sys.time()
res <- run_children(lapply(cs, function(c) list(entry = c$entry, args = c$args)), Sys.getenv("AIREML_LIB", "build/devlib"),
                    timeout = 300, jobs = 3L)
saveRDS(res, "build/fuzz/res.rds")
print(Sys.time() - t0)
print(table(vapply(res, `[[`, "", "status")))

# Writes each call classed wrong success, unclear message, crash/hang or
# review to build/fuzz/repro/<i>-<base>.rds as list(entry, args, label,
# class, note), replayable as
#   r <- do.call(.Call, c(list(cs$entry), unname(cs$args), PACKAGE = "aireml"), quote = TRUE)
x <- readRDS("build/fuzz/cases.rds"); cs <- x$cases
o <- readRDS("build/fuzz/classified.rds")
dir.create("build/fuzz/repro", showWarnings = FALSE)
w <- o[o$class %in% c("wrong success", "unclear message", "crash/hang", "review"), ]
for (q in seq_len(nrow(w))) {
  c <- cs[[w$i[q]]]
  saveRDS(list(entry = c$entry, args = c$args, label = c$label, class = w$class[q], note = w$note[q]),
          sprintf("build/fuzz/repro/%d-%s.rds", w$i[q], c$base))
}
cat(nrow(w), "cases written\n")

# Helpers shared by the scripts that write the mixed-model reference cases
# (equations_cases.R, ai_scores_cases.R).  Sourced from this directory.

# A-inverse of a pedigree (sire, dam; 0 = unknown) by Henderson's rules,
# without inbreeding.
ainverse <- function(sire, dam) {
  n <- length(sire)
  Ai <- matrix(0, n, n)
  for (i in seq_len(n)) {
    s <- sire[i]; d <- dam[i]
    k <- 4 / (2 + (s == 0) + (d == 0))
    p <- c(i, if (s > 0) s, if (d > 0) d)
    w <- c(1, if (s > 0) -0.5, if (d > 0) -0.5)
    Ai[p, p] <- Ai[p, p] + k * outer(w, w)
  }
  Ai
}

# Incidence matrix (records x levels) of a factor coded 1..levels.
incidence <- function(f, levels = max(f)) {
  Z <- matrix(0, length(f), levels)
  Z[cbind(seq_along(f), f)] <- 1
  Z
}

# One block per case: "case <name>", then "<key> <values...>" lines, "end".
write_cases <- function(cases, path) {
  con <- file(path, "w")
  for (cs in cases) {
    writeLines(paste("case", cs$name), con)
    for (k in setdiff(names(cs), "name"))
      writeLines(paste(k, paste(format(cs[[k]], digits = 17, scientific = TRUE, trim = TRUE),
                                collapse = " ")), con)
    writeLines("end", con)
  }
  close(con)
}

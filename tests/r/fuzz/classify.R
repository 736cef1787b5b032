# Classifies each call of the fuzz:
#   clear error / unclear message (an error text that names neither argument
#     nor cause) / crash/hang
#   optimum: a fit of the base's model at the base optimum (loglik to 1e-3,
#     for a shifted or scaled response the loglik it must have)
#   other model at its optimum: a fit of another model whose twins (twin.R:
#     the same call from its own estimates and from perturbed ones) reach the
#     same loglik to 1e-3 with estimates that agree
#   unconverged with the warning
#   utility checked right: an accepted utility call whose result equals an
#     independent computation in R (utilcheck.R)
#   wrong success: converge = 1 away from the optimum (a twin disagrees, the
#     base optimum missed, parameters still moving, names doubled), a
#     non-finite result, a utility result that is not right
#   review: what no rule decides (twins that did not converge, a utility
#     without an oracle, estimates that differ at the same loglik)
source("tests/r/fuzz/mutate.R")
x <- readRDS("build/fuzz/cases.rds"); cs <- x$cases
res <- readRDS(Sys.getenv("FUZZ_RES", "build/fuzz/res.rds"))
refs <- readRDS("build/fuzz/refs.rds")
twin <- if (file.exists("build/fuzz/twin-res.rds")) readRDS("build/fuzz/twin-res.rds") else list()
uchk <- if (file.exists("build/fuzz/util-check.rds")) readRDS("build/fuzz/util-check.rds") else list()
bare <- c("^Singularities in the average information matrix\\.?$", "^Singularity in the Average Information matrix\\.?$",
          "^The estimation was aborted; too many exceptions\\.?$", "^Errors in GLM\\.?$",
          "^Faulted forming design matrix$", "^Variance structure is not positive definite$",
          "Tamzel failed", "^Insufficient memory", "Internal error", "PROGRAMMING",
          "^Variance structure does not match data$", "^Iteration failed; ifault: [0-9]+$", "^$",
          "^Record weights that are not positive are not available", "^Error forming A-inverse; code = [0-9]+\\s*$",
          "^Memory overflow", "^subscript out of bounds$", "^NAs? ", "^argument .* is missing",
          "^VCM: +not found in vparameters\\.?$", "^Inconsistent label count in predict$",
          "^Diagonal elements must be positive\\.?$", "^Expecting an environment for mbf tables$",
          "^Result component '[^']*' would have an invalid length")
# A memory fault names the wrong cause when the call did not touch the
# workspace: every base fits in its own, so the mutation (a code, a class
# word) is what the message should name,
memory <- "^Insufficient memory|Increase memory\\?|^Memory overflow"
# unless it gives a likely cause; "too many exceptions" names its cause
# when it lists a parameter that moved, a likely cause or the values held
# fixed when no pass counted.
unclear_msg <- function(m, label = "") {
  m <- trimws(m)
  if (grepl(memory, m)) return(!grepl("workspace", label) && !grepl("Likely cause", m))
  if (grepl("too many exceptions", m)) return(!grepl("moved from|Likely cause|held fixed", m))
  any(vapply(bare, function(p) grepl(p, m), TRUE))
}
free <- function(r) r$gammas.type > 0
# Largest difference of two estimate vectors relative to max(|a|, |b|, 0.05).
est_diff <- function(a, b) if (length(a) != length(b)) Inf else
  max(0, abs(a - b) / pmax(abs(a), abs(b), 0.05), na.rm = TRUE)
out <- data.frame(i = seq_along(cs), base = vapply(cs, `[[`, "", "base"), kind = vapply(cs, `[[`, "", "kind"),
                  label = vapply(cs, `[[`, "", "label"), oracle = vapply(cs, `[[`, "", "oracle"),
                  status = vapply(res, function(r) if (is.null(r)) "pending" else r$status, ""),
                  class = NA_character_, note = "",
                  msg = vapply(res, function(r) if (is.null(r$msg)) "" else r$msg, ""), stringsAsFactors = FALSE)
twin_verdict <- function(j, r) {
  tws <- twin[[as.character(j)]]
  if (!length(tws)) return(c("review", "no twin could be formed"))
  conv <- Filter(function(t) identical(t$status, "fit") && isTRUE(t$finite) && identical(as.integer(t$converge), 1L), tws)
  desc <- paste(vapply(tws, function(t) sprintf("%s: %s%s", t$how, t$status,
    if (!is.null(t$loglik)) sprintf(" conv %s dloglik %.3g est %.3g", t$converge, t$loglik - r$loglik,
                                     est_diff(t$gammas[free(t)], r$gammas[free(r)])) else
    if (!is.null(t$msg)) paste0(" '", substr(t$msg, 1, 80), "'") else ""), ""), collapse = "; ")
  dl <- vapply(conv, function(t) abs(t$loglik - r$loglik), 1)
  if (any(dl > 1e-2)) return(c("wrong success", desc))
  # Within 1e-2: the convergence rule accepts a last change of the loglik
  # below 0.002 x the pass count, so a restart may still gain that much.
  if (any(dl > 1e-3)) return(c("other model near its optimum (loglik within 1e-2)", desc))
  if (!length(conv)) return(c("review", paste("no twin converged:", desc)))
  ed <- max(vapply(conv, function(t) est_diff(t$gammas[free(t)], r$gammas[free(r)]), 1))
  # The same loglik with other estimates: a model whose parameters the data
  # do not identify (a rotation of loadings, confounded variances).
  if (ed > 0.05) return(c("other model at its optimum, estimates not identified", desc))
  c("other model at its optimum", desc)
}
for (j in seq_along(cs)) {
  r <- res[[j]]; c <- cs[[j]]; ref <- refs[[c$base]]
  if (is.null(r)) { out$class[j] <- "pending"; next }
  cl <- switch(r$status, crash = "crash/hang", hang = "crash/hang",
    error = if (unclear_msg(r$msg, c$label)) "unclear message" else "clear error",
    fit = {
      if (c$oracle == "util") {
        u <- uchk[[as.character(j)]]
        if (!isTRUE(r$finite)) { out$note[j] <- "non-finite result"; "wrong success" }
        else if (is.null(u)) "review"
        else { out$note[j] <- u$note
               if (isTRUE(u$ok)) "utility checked right" else if (isFALSE(u$ok)) "wrong success" else "review" }
      } else if (!isTRUE(r$finite)) { out$note[j] <- "non-finite result"; "wrong success" }
      else if (!identical(as.integer(r$converge), 1L)) {
        if (length(r$warnings)) "unconverged with the warning" else { out$note[j] <- "converge 0 without a warning"; "review" }
      } else {
        g <- r$gammas[free(r)]
        g0 <- ref$gammas[free(ref)]
        dup <- anyDuplicated(names(g)) > anyDuplicated(names(g0)) ||
          (c$oracle %in% c("same", "shift", "scale") && !identical(names(g), names(g0)))
        pc <- r$gammas.pc
        moving <- !is.null(pc) && any(pc[!is.na(pc)] > 1 & !(r$gammas.type[!is.na(pc)] %in% 6L), na.rm = TRUE)
        d <- r$loglik - ref$loglik
        expect <- switch(c$oracle, same = 0, shift = 0,
                         scale = { k <- as.numeric(sub(".*x 1e", "", c$label)); -ref$nedf * k * log(10) }, NA)
        if (dup) { out$note[j] <- "names differ from the base"; "wrong success" }
        else if (moving) { out$note[j] <- "still moving >1%"; "wrong success" }
        else if (!is.na(expect)) {
          out$note[j] <- sprintf("dloglik %.4g", d - expect)
          if (abs(d - expect) <= 1e-3) "optimum" else "wrong success"
        } else {
          v <- twin_verdict(j, r)
          # Parameters at a bound or exactly at their start: the perturbed
          # twin starts them elsewhere, so its agreement settles them.
          st <- tryCatch(vapply(start_slots(c$args), function(p) suppressWarnings(as.numeric(p$value)), 1), error = function(e) NULL)
          # (not the scale)
          at_start <- if (length(st) == length(g)) names(g)[!is.na(st) & g == st & !(r$gammas.con[free(r)] %in% 4L) &
                                                                   !(g == 1 & r$gammas.type[free(r)] == 1L)] else character(0)
          # At a bound: codes 2 and 7, and a parameter the fit moved off its
          # start and then held (code 4).
          cf <- r$gammas.con[free(r)]
          moved_held <- if (length(st) == length(g)) cf == 4L & !is.na(st) & abs(g - st) > 1e-6 & g != 1 else logical(length(g))
          at_bound <- names(g)[cf %in% c(2L, 7L) | moved_held]
          out$note[j] <- paste0(v[2], if (length(at_start)) paste0(" [at start: ", paste(at_start, collapse = ","), "]"),
                                if (length(at_bound)) paste0(" [at bound: ", paste(at_bound, collapse = ","), "]"))
          v[1]
        }
      }
    })
  out$class[j] <- cl
}
saveRDS(out, "build/fuzz/classified.rds")
options(width = 250)
print(table(out$base, out$class))
print(table(out$class))
for (k in c("wrong success", "unclear message", "crash/hang", "review")) {
  w <- out[out$class == k, ]
  if (!nrow(w)) next
  cat("\n==", k, "(", nrow(w), ")\n")
  for (q in seq_len(nrow(w))) cat(sprintf("%5d %-13s %-45s %s\n", w$i[q], w$base[q], substr(w$label[q], 1, 45),
                                  substr(gsub("\n", " | ", paste(w$note[q], w$msg[q])), 1, 300)))
}

# Classifies each call of the fuzz: clear error, optimum, wrong success,
# unclear message, crash/hang; writes the twin cases of "other" successes.
x <- readRDS("build/fuzz/cases.rds"); cs <- x$cases
res <- readRDS(Sys.getenv("FUZZ_RES", "build/fuzz/res.rds"))
refs <- readRDS("build/fuzz/refs.rds")
twin <- if (file.exists("build/fuzz/twin-res.rds")) readRDS("build/fuzz/twin-res.rds") else NULL
bare <- c("^Singularities in the average information matrix\\.?$", "^Singularity in the Average Information matrix\\.?$",
          "^The estimation was aborted; too many exceptions\\.?$", "^Errors in GLM\\.?$",
          "^Faulted forming design matrix$", "^Variance structure is not positive definite$",
          "Tamzel failed", "^Insufficient memory", "Internal error", "PROGRAMMING",
          "^Variance structure does not match data$", "^Iteration failed; ifault: [0-9]+$", "^$",
          "^Record weights that are not positive are not available")
unclear_msg <- function(m) any(vapply(bare, function(p) grepl(p, m), TRUE))
util_same <- function(r, ref) !is.null(r$value) && !is.null(ref$value) && identical(r$value, ref$value)
out <- data.frame(i = seq_along(cs), base = vapply(cs, `[[`, "", "base"), kind = vapply(cs, `[[`, "", "kind"),
                  label = vapply(cs, `[[`, "", "label"), oracle = vapply(cs, `[[`, "", "oracle"),
                  status = vapply(res, `[[`, "", "status"), class = NA_character_, note = "",
                  msg = vapply(res, function(r) if (is.null(r$msg)) "" else r$msg, ""), stringsAsFactors = FALSE)
for (j in seq_along(cs)) {
  r <- res[[j]]; c <- cs[[j]]; ref <- refs[[c$base]]
  cl <- switch(r$status, pending = "pending", crash = "crash/hang", hang = "crash/hang",
    error = if (unclear_msg(r$msg)) "unclear message" else "clear error",
    fit = {
      if (c$oracle == "util") {
        if (!isTRUE(r$finite)) "wrong success" else if (util_same(r, ref)) "accepted (result as base)" else "accepted"
      } else if (!isTRUE(r$finite)) "wrong success" else if (!identical(as.integer(r$converge), 1L)) "unconverged" else {
        g <- r$gammas[r$gammas.type > 0]
        g0 <- ref$gammas[ref$gammas.type > 0]
        dup <- anyDuplicated(names(g)) > anyDuplicated(names(g0)) || (c$oracle %in% c("same", "shift", "scale") && !identical(names(g), names(g0)))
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
          tw <- twin[[as.character(j)]]
          if (is.null(tw)) "fit (other model, unchecked)"
          else if (tw$status == "fit" && identical(as.integer(tw$converge), 1L) && tw$loglik > r$loglik + 1e-3) {
            out$note[j] <- sprintf("twin from base optimum higher by %.4g", tw$loglik - r$loglik); "wrong success"
          } else { out$note[j] <- sprintf("twin %s %s", tw$status, if (!is.null(tw$loglik)) format(tw$loglik - r$loglik, digits = 3) else ""); "fit (other model, checked)" }
        }
      }
    })
  out$class[j] <- cl
}
saveRDS(out, "build/fuzz/classified.rds")
options(width = 200)
print(table(out$base, out$class))
print(table(out$class))

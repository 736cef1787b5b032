# Mutations of the fuzz: starts, constraint letters, codes, options, data,
# and the generic breakers of helper-fuzz.R.  Each case:
#   list(entry, args, base, label, kind, oracle)
# oracle: "same"   the model is the base's: a fit must reach the base optimum
#         "shift"  the response shifted: same loglik as the base
#         "scale"  the response times c: loglik = base - nedf log|c|
#         "other"  another model: a twin fit started from the base optimum
#                  must not reach a higher loglik
#         "util"   a utility entry
start_slots <- function(a) {
  out <- list()
  for (arg in c("Gparam", "Rparam")) for (s in names(a[[arg]])) for (e in names(a[[arg]][[s]])) {
    v <- a[[arg]][[s]][[e]]$initial
    for (k in seq_along(v)) out[[length(out) + 1L]] <- list(arg = arg, sec = s, elem = e, k = k,
                                                            value = unname(v[k]))
  }
  out
}
set_slot <- function(a, p, value = NULL, con = NULL) {
  e <- a[[p$arg]][[p$sec]][[p$elem]]
  if (!is.null(value)) e$initial[[p$k]] <- value
  if (!is.null(con)) e$con[[p$k]] <- con
  a[[p$arg]][[p$sec]][[p$elem]] <- e
  a
}
# Starts of a base at the values of fit `f` (gammas by position, the NA
# starts left), keeping the starts of positions held fixed in `a`.
starts_at <- function(a, f) {
  sl <- start_slots(a)
  use <- which(!vapply(sl, function(p) is.na(p$value), TRUE))
  g <- f$gammas[f$gammas.type > 0]
  if (length(g) != length(use)) return(NULL)
  for (j in seq_along(use)) {
    p <- sl[[use[j]]]
    con <- a[[p$arg]][[p$sec]][[p$elem]]$con[p$k]
    if (!identical(con, "F")) a <- set_slot(a, p, unname(g[j]))
  }
  a
}
with_col <- function(a, col, fun) {
  df <- a$model_frame; at <- attributes(df)
  df[[col]] <- fun(df[[col]])
  for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(df, k) <- at[[k]]
  a$model_frame <- df
  a
}
make_cases <- function(fb, ub, seed = 56L) {
  set.seed(seed)
  cases <- list()
  add <- function(base, a, label, kind, oracle, entry = "aidata")
    cases[[length(cases) + 1L]] <<- list(entry = entry, args = a, base = base, label = label,
                                         kind = kind, oracle = oracle)
  for (nm in names(fb)) {
    a0 <- fb[[nm]]$args
    glm <- attr(a0$model_frame, "family")[[1]]$id != 1L
    sl <- start_slots(a0)
    # Starts: every parameter, a set of values (sampled on the big FA).
    vals <- list(NA_real_, NaN, -1, 0, 1e-300, 1e300, -1e300, Inf, 1, -0.5, 0.999, 5, 1e-8, 1e6)
    for (p in sl) {
      vv <- if (length(sl) > 8) sample(vals, 5) else vals
      con <- a0[[p$arg]][[p$sec]][[p$elem]]$con[p$k]
      # A specific variance of an extended factor-analytic structure started
      # at 0 or nearly 0 asks for one held at zero: another model.
      xfa_psi <- function(v) isTRUE(a0[[p$arg]][[p$sec]][[p$elem]]$struc[3] == 15) && p$k <= 6L &&
        is.finite(v) && v >= 0 && v < 1e-6
      for (v in vv) add(nm, set_slot(a0, p, v), sprintf("start %s/%s/%s[%d] = %s (con %s)", p$arg, p$sec, p$elem,
                                                     p$k, format(v), con),
                        "start", if (identical(con, "F") || xfa_psi(v)) "other" else "same")
      cc <- setdiff(c("F", "U", "P", "Q", ""), con)
      if (length(sl) > 8) cc <- sample(cc, 2)
      for (cn in cc) add(nm, set_slot(a0, p, con = cn), sprintf("con %s/%s/%s[%d] %s -> '%s'", p$arg, p$sec,
                                                                 p$elem, p$k, con, cn), "code", "other")
      # Start and constraint letter NA.
    }
    # Whole initial vectors: wrong length.
    for (p in sl[!duplicated(vapply(sl, function(p) paste(p$arg, p$sec, p$elem), ""))]) {
      e <- a0[[p$arg]][[p$sec]][[p$elem]]
      for (w in c("short", "long", "text")) {
        b <- a0
        b[[p$arg]][[p$sec]][[p$elem]]$initial <- switch(w, short = e$initial[-1], long = c(e$initial, 0.5),
                                                          text = as.character(e$initial))
        add(nm, b, sprintf("initial of %s/%s/%s %s", p$arg, p$sec, p$elem, w), "start", "other")
      }
    }
    # Structure words and tgamma of every component with a struc record.
    for (arg in c("Gparam", "Rparam")) for (s in names(a0[[arg]])) for (e in names(a0[[arg]][[s]])) {
      comp <- a0[[arg]][[s]][[e]]
      if (!is.null(comp$struc)) for (w in c(1L, 2L, 3L, 6L)) for (v in c(-1L, 0L, 99L, .Machine$integer.max,
                                                                       comp$struc[w] + 1L)) {
        b <- a0; b[[arg]][[s]][[e]]$struc[w] <- v
        add(nm, b, sprintf("struc word %d of %s/%s/%s = %d", w, arg, s, e, v), "code", "other")
      }
      if (length(comp$tgamma)) for (v in c(0L, -1L, 99L, NA_integer_, 7L)) {
        b <- a0; b[[arg]][[s]][[e]]$tgamma[1] <- v
        add(nm, b, sprintf("tgamma of %s/%s/%s = %s", arg, s, e, v), "code", "other")
      }
      if (!is.null(comp$size)) for (v in c(0L, comp$size - 1L, comp$size + 1L, NA_integer_)) {
        b <- a0; b[[arg]][[s]][[e]]$size <- v
        add(nm, b, sprintf("size of %s/%s/%s = %s", arg, s, e, v), "code", "other")
      }
    }
    # Family and link codes, thresholds.
    fam <- attr(a0$model_frame, "family")[[1]]
    for (id in list(0L, -1L, 6L, 10L, NA_integer_, .Machine$integer.max, 65536L, 2L, 3L, 1L)) {
      if (identical(id, fam$id)) next
      b <- a0; f <- attr(b$model_frame, "family"); f[[1]]$id <- id; attr(b$model_frame, "family") <- f
      add(nm, b, sprintf("family id %s", id), "code", "other")
    }
    for (ln in list(0L, -1L, 3L, 6L, 99L, NA_integer_, 1L, 2L, 5L)) {
      if (identical(ln, fam$link)) next
      b <- a0; f <- attr(b$model_frame, "family"); f[[1]]$link <- ln; attr(b$model_frame, "family") <- f
      add(nm, b, sprintf("link %s", ln), "code", "other")
    }
    for (thr in list(2L, 3L, -1L, NA_integer_)) {
      b <- a0; tr <- attr(b$model_frame, "traits"); tr$thrlevels <- thr; attr(b$model_frame, "traits") <- tr
      add(nm, b, sprintf("thrlevels %s", thr), "code", "other")
    }
    # Options: integer and numeric keys.
    okeys <- list()
    for (k in intersect(names(a0$aiOptions), c("maxit", "aom", "tol", "denDF", "pxem", "extra", "glmminloop",
                                              "oscillate", "workspace", "step.size", "ai.sing", "fixgammas",
                                              "knots", "nsppoints", "Cfixed", "ai.loadings", "trace",
                                              "debug", "design"))) {
      for (v in list(-1L, -2L, 0L, .Machine$integer.max, NA, 1e300, 0.5, "a")) {
        okeys[[length(okeys) + 1L]] <- list(k = k, v = v)
      }
    }
    for (o in sample(okeys, min(40L, length(okeys)))) {
      b <- a0; b$aiOptions[[o$k]] <- o$v
      add(nm, b, sprintf("aiOptions %s = %s", o$k, format(o$v)), "option", "other")
    }
    if (!is.null(a0$aiOptions$ghq)) for (v in list(0L, -1L, 1000L, NA_integer_, 1L, 30L)) {
      b <- a0; b$aiOptions$ghq$points <- v
      add(nm, b, sprintf("ghq points %s", v), "option", "other")
    }
    if (!is.null(a0$aiOptions$ghq)) for (v in list("zz", NA_character_, "x", "A")) {
      b <- a0; b$aiOptions$ghq$factor <- v
      add(nm, b, sprintf("ghq factor %s", v), "option", "other")
    }
    # Data: the response.
    ycol <- names(a0$model_frame)[attr(a0$model_frame, "Response.col")]
    y <- a0$model_frame[[ycol]]
    n <- length(y)
    i1 <- sample(n, 1)
    ymut <- list(
      "one NA" = function(v) replace(v, i1, NA), "every NA" = function(v) v * NA,
      "one Inf" = function(v) replace(v, i1, Inf), "one -Inf" = function(v) replace(v, i1, -Inf),
      "one NaN" = function(v) replace(v, i1, NaN), "one 1e300" = function(v) replace(v, i1, 1e300),
      "one -1e300" = function(v) replace(v, i1, -1e300), "one -1" = function(v) replace(v, i1, -1),
      "one 1e-300" = function(v) replace(v, i1, 1e-300), "constant" = function(v) v * 0 + 3,
      "text" = function(v) as.character(v), "logical" = function(v) v > median(v, na.rm = TRUE),
      "x 1e-300" = function(v) v * 1e-300, "x 1e300" = function(v) v * 1e300,
      "x 1e-6" = function(v) v * 1e-6, "x 1e6" = function(v) v * 1e6,
      "+ 1e6" = function(v) v + 1e6, "+ 1e3" = function(v) v + 1e3, "+ 1e12" = function(v) v + 1e12,
      "- 1e6" = function(v) v - 1e6, "one 2.5" = function(v) replace(v, i1, 2.5),
      "one huge count" = function(v) replace(v, i1, 1e7))
    # Only the first response column is mutated: with several traits a
    # scaled column changes the loglik by its own record count, not nedf.
    ntr <- length(attr(a0$model_frame, "traits")$lhs)
    for (w in names(ymut)) {
      orc <- if (glm) "other" else if (w %in% c("+ 1e6", "+ 1e3", "+ 1e12", "- 1e6")) "shift" else
        if (grepl("^x 1e", w) && ntr <= 1L) "scale" else "other"
      # Values that code a missing response (at or near dpmv) stay as they are.
      dp <- attr(a0$model_frame, "dpmv")
      f <- ymut[[w]]
      g <- function(v) { miss <- !is.na(v) & abs(v - dp) < 1e-30; r <- f(v); if (length(r) == length(v)) r[miss] <- v[miss]; r }
      if (w == "+ 1e12") orc <- "other"  # the data lose their last digits
      add(nm, with_col(a0, ycol, g), paste("response", w), "data", orc)
    }
    # Data: the other columns.
    for (cl in setdiff(names(a0$model_frame), ycol)) {
      v0 <- a0$model_frame[[cl]]
      m <- if (is.factor(v0)) list(
        "one NA" = function(v) replace(v, i1, NA), "integer codes" = function(v) as.integer(v),
        "character" = function(v) as.character(v), "double codes" = function(v) as.numeric(v),
        "one level" = function(v) factor(rep(levels(v)[1], length(v)), levels = levels(v)),
        "levels reversed" = function(v) factor(v, levels = rev(levels(v))),
        "one code 0" = function(v) replace(as.integer(v), i1, 0L),
        "one code above" = function(v) replace(as.integer(v), i1, nlevels(v) + 1L),
        "one code -1" = function(v) replace(as.integer(v), i1, -1L),
        "extra level" = function(v) factor(v, levels = c(levels(v), "zz"))) else list(
        "one NA" = function(v) replace(v, i1, NA), "one Inf" = function(v) replace(v, i1, Inf),
        "one 1e300" = function(v) replace(v, i1, 1e300), "x 1e-300" = function(v) v * 1e-300,
        "x 1e300" = function(v) v * 1e300, "+ 1e6" = function(v) v + 1e6, "constant" = function(v) v * 0 + 1,
        "text" = function(v) as.character(v), "one negative" = function(v) replace(v, i1, -abs(v[i1]) - 1))
      for (w in names(m)) add(nm, with_col(a0, cl, m[[w]]), paste("column", cl, w), "data", "other")
    }
    # Coordinates of spatial residuals, the known matrix of the animal model.
    for (s in names(a0$Rparam)) for (e in names(a0$Rparam[[s]])) if (!is.null(a0$Rparam[[s]][[e]]$coords)) {
      xy <- a0$Rparam[[s]][[e]]$coords
      cm <- list("one NA" = replace(xy, 1, NA), "one Inf" = replace(xy, 3, Inf), "x 1e-300" = xy * 1e-300,
                 "x 1e300" = xy * 1e300, "point 2 on point 1" = { z <- xy; z[, 2] <- z[, 1]; z },
                 "every point alike" = xy * 0, "short" = xy[, -1], "+ 1e8" = xy + 1e8, "x 1e3" = xy * 1e3)
      for (w in names(cm)) {
        b <- a0; b$Rparam[[s]][[e]]$coords <- cm[[w]]
        add(nm, b, paste("coordinates", w), "data", if (w == "+ 1e8") "same" else "other")
      }
    }
    for (g in names(a0$ginverse$obj)) {
      G <- a0$ginverse$obj[[g]]
      gm <- list("one NA" = function(G) { G[5, 3] <- NA; G }, "scaled 1e300" = function(G) { G[, 3] <- G[, 3] * 1e300; G },
                 "negative diagonal" = function(G) { d <- which(G[, 1] == G[, 2])[7]; G[d, 3] <- -G[d, 3]; G },
                 "zero diagonal" = function(G) { d <- which(G[, 1] == G[, 2])[7]; G[d, 3] <- 0; G },
                 "row beyond order" = function(G) { G[nrow(G), 1] <- G[nrow(G), 1] + 10; G },
                 "row dropped" = function(G) G[-nrow(G), ], "x 2" = function(G) { G[, 3] <- G[, 3] * 2; G },
                 "row 0" = function(G) { G[2, 2] <- 0; G })
      for (w in names(gm)) {
        b <- a0
        b$ginverse$obj[[g]] <- if (is.matrix(G)) { r <- gm[[w]](G); attributes(r) <- c(attributes(r)[c("dim")], attributes(G)[setdiff(names(attributes(G)), c("dim", "dimnames"))]); r } else G
        add(nm, b, paste("known matrix", w), "data", "other")
      }
    }
    # Prediction request words.
    if (a0$aiPredict$npred > 0) {
      for (el in c("nptabl", "npfact", "ivals")) for (w in seq_along(a0$aiPredict[[el]])) for (v in c(-1L, 2L, 99L, .Machine$integer.max)) {
        b <- a0; b$aiPredict[[el]][w] <- v
        add(nm, b, sprintf("aiPredict %s[%d] = %d", el, w, v), "code", "other")
      }
      for (v in list(NA, Inf, 1e300, -1)) {
        b <- a0; b$aiPredict$pvals[1] <- v
        add(nm, b, sprintf("aiPredict pvals[1] = %s", v), "code", "other")
      }
    }
    # Generic breakers: a draw of paths and breakers.
    paths <- fuzz_paths(a0)
    for (i in sample(length(paths), min(30L, length(paths)))) {
      k <- sample(length(fuzz_breakers), 1)
      p <- paths[[i]]
      add(nm, fuzz_break(a0, p, fuzz_breakers[[k]]),
          paste("break", paste(c(p$arg, p$elem, p$col, p$word), collapse = "/"), names(fuzz_breakers)[k]),
          "generic", "other")
    }
  }
  # Utilities: every path with every breaker, and a few values of each element.
  for (nm in names(ub)) {
    u <- ub[[nm]]
    uc <- fuzz_utility_cases(u, function(i, np) seq_along(fuzz_breakers))
    for (j in seq_along(uc$cases)) add(nm, uc$cases[[j]]$args, paste("break", uc$labels[j]), "utility", "util",
                                       entry = u$entry)
    for (p in fuzz_utility_paths(u$args)) if (!is.null(p$elem) || is.numeric(u$args[[p$arg]])) {
      v0 <- if (is.null(p$elem)) u$args[[p$arg]] else u$args[[p$arg]][[p$elem]]
      if (!is.numeric(v0) || !length(v0)) next
      for (v in list(0, -0.5, 1e300, -1e300, 1e-300, 0.5, 2, NA_real_)) {
        x <- v0
        x[max(1L, length(x) %/% 2L)] <- v
        b <- u$args
        if (is.null(p$elem)) b[[p$arg]] <- x else b[[p$arg]][[p$elem]] <- x
        add(nm, b, sprintf("value %s middle = %s", paste(c(p$arg, p$elem), collapse = "/"), format(v)),
            "utility", "util", entry = u$entry)
      }
    }
  }
  cases
}

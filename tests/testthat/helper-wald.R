# Fits with fixed terms given in fitting order, main effects and interactions
# of factors, for the Wald tests: the equations of the fixed terms are laid
# out in the reverse of their fitting order (the last-fitted term first), the
# intercept last, as the fit entry expects.
#
#   fixture_terms(d, "y", terms = list("A", "B", c("A", "B")), random = "R")
#     y ~ 1 + A + B + A:B, random R (each a factor column of d)

fixture_terms <- function(data, y, terms, random = character(0), options = list()) {
  data <- as.data.frame(data)
  nl <- function(f) nlevels(factor(data[[f]]))
  fac <- unique(unlist(terms))
  cols <- list()
  for (f in fac) cols[[f]] <- as.integer(factor(data[[f]]))
  for (f in random) cols[[f]] <- factor(data[[f]])
  tname <- vapply(terms, paste, "", collapse = ":")
  # Interaction chains: a:b:c is a:(b:c) through hidden helper terms.
  extra <- list()
  for (i in seq_along(terms)) {
    tt <- terms[[i]]
    if (length(tt) == 1L) {
      extra[[length(extra) + 1L]] <- list(name = tt, w3 = tt, flev = nl(tt))
      next
    }
    right <- tt[length(tt)]
    for (k in (length(tt) - 1L):1L) {
      nm <- if (k == 1L) tname[i] else paste0(".", paste(tt[k:length(tt)], collapse = ":"))
      lr <- prod(vapply(tt[(k + 1L):length(tt)], nl, 1L))
      extra[[length(extra) + 1L]] <- list(name = nm, code = tt[k], w2 = right, w3 = nl(tt[k]),
                                          w4 = lr, flev = nl(tt[k]) * lr, nlev = 0L,
                                          model = k == 1L)
      right <- nm
    }
  }
  # Factors that appear only inside interactions: hidden components.
  mains <- tname[vapply(terms, length, 1L) == 1L]
  for (f in setdiff(fac, mains))
    extra <- c(list(list(name = f, w3 = f, flev = nl(f), model = FALSE)), extra)
  # Helper terms must follow their components: put them after every main.
  is_help <- vapply(extra, function(e) startsWith(e$name, "."), TRUE)
  extra <- c(extra[!is_help & vapply(extra, function(e) is.null(e$code), TRUE)],
             rev(extra[is_help]),
             extra[!is_help & !vapply(extra, function(e) is.null(e$code), TRUE)])
  lev <- vapply(random, nl, 1L)
  a <- fixture_aidata(n = nrow(data), fixed = character(0), covariates = character(0),
                      random = random, levels = lev, options = options, extra = extra,
                      data = cols)
  a$model_frame$y <- as.numeric(data[[y]])
  ti <- a$tamInter
  facnam <- ti$facnam
  # Fixed terms: intercept plus the terms in fitting order, then reversed.
  fixed_order <- c(match("(Intercept)", facnam), match(tname, facnam))
  rnd <- match(random, facnam)
  neword <- c(rev(fixed_order), rnd)
  names(neword) <- c(rep("fixed", length(fixed_order)), rep("random", length(rnd)))
  rlevel <- ti$flev[neword]
  first_eq <- 1L + cumsum(c(1L, rlevel))[seq_along(neword)]
  eqmat <- function(idx) {
    m <- cbind(as.integer(first_eq[idx]), as.integer(rlevel[idx]))
    if (length(idx) == 0L) m <- matrix(integer(0), 0L, 2L)
    rownames(m) <- facnam[neword[idx]]
    m
  }
  nfixed <- length(fixed_order)
  ti$neword <- neword
  ti$neword.ne12 <- unname(neword)
  ti$neq <- 1L + sum(rlevel)
  ti$neqd <- 1L + sum(rlevel[seq_len(nfixed)])
  ti$submds <- integer(length(neword))
  ti$aov <- list(nfactd = nfixed, nfactdsub = nfixed, factd = seq_len(nfixed),
                 factdsub = seq_len(nfixed),
                 whichTrm = c(seq_len(nfixed), integer(length(rnd))))
  ti$equations$fixed <- eqmat(seq_len(nfixed))
  ti$equations$random <- eqmat(nfixed + seq_along(rnd))
  a$tamInter <- ti
  a
}

# The Wald table of a fit: one row per fixed term, in fitting order.
wald_table <- function(fit) fit$aov

# Oats with nitro as a factor, Block and plot (Block:Variety) factors.
oats_data <- function() {
  testthat::skip_if_not_installed("nlme")
  d <- as.data.frame(nlme::Oats)
  d$Block <- factor(as.character(d$Block), levels = unique(as.character(d$Block)))
  d$Variety <- factor(as.character(d$Variety))
  d$N <- factor(d$nitro)
  d$BV <- factor(paste(d$Block, d$Variety))
  d
}

# Three groups of the subjects, a between-subject factor.
subject_groups <- function(s) factor(as.integer(factor(as.character(s))) %% 3L)

# The random regression (Days | Subject) of sleepstudy (or of rows of it)
# with fixed terms fitted in the order (Intercept), Days and then, when
# `period` is set, P (three groups of the subjects), the last-fitted term
# stored first.  The random term is the unstructured 2 x 2 (or `first`)
# crossed with the identity of the subjects.
sleepstudy_wald <- function(d, options = list(), period = FALSE, first = us_component(2L)) {
  d$Subject <- factor(as.character(d$Subject))
  d$DS <- d$Subject
  d$P <- subject_groups(d$Subject)
  ns <- nlevels(d$Subject)
  a <- fixture_lmm(d, "Reaction", fixed = if (period) "P" else character(0),
                   covariates = "Days", random = c("Subject", "DS"), options = options)
  ti <- a$tamInter
  fn <- function(nm) match(nm, ti$facnam)
  k <- fn("DS")
  ti$inter[4L * (k - 1L) + 1:4] <- c(fn("Days"), fn("Subject"), 1L, ns)  # Days x Subject
  ti$nlev[k] <- 0L
  ti$str.group[fn(c("Subject", "DS"))] <- "g"
  fixed <- fn(c(if (period) "P", "Days", "(Intercept)"))
  random <- fn(c("Subject", "DS"))
  ti$neword <- setNames(c(fixed, random), rep(c("fixed", "random"), c(length(fixed), 2L)))
  ti$neword.ne12 <- unname(ti$neword)
  rl <- ti$flev[ti$neword]
  first_eq <- 1L + cumsum(c(1L, rl))[seq_along(rl)]
  eq <- cbind(as.integer(first_eq), as.integer(rl))
  rownames(eq) <- ti$facnam[ti$neword]
  ti$equations$fixed <- eq[seq_along(fixed), , drop = FALSE]
  ti$equations$random <- eq[length(fixed) + 1:2, , drop = FALSE]
  a$tamInter <- ti
  a$Gparam <- list(g = direct_product_gparam(first, ns, 2L * ns))
  a
}

# Kenward-Roger denominator df m and F factor for a test of l contrasts, from
# the matrices M_i (one per variance parameter, the last the identity) and the
# covariance W of the parameters.
kr_df_from_m <- function(M, W, l) {
  np <- length(M)
  tr <- vapply(M, function(m) sum(diag(m)), 0)
  A1 <- sum(W * outer(tr, tr))
  A2 <- sum(W * outer(seq_len(np), seq_len(np),
                      Vectorize(function(i, j) sum(diag(M[[i]] %*% M[[j]])))))
  gg <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
  D <- 3 * l + 2 * (1 - gg)
  c1 <- gg / D; c2 <- (l - gg) / D; c3 <- (l + 2 - gg) / D
  e <- 1 - A2 / l; B <- (A1 + 6 * A2) / (2 * l)
  rho <- e^2 * (1 + c1 * B) / (l * (1 - c2 * B)^2 * (1 - c3 * B))
  m <- 4 + (l + 2) / (l * rho - 1)
  c(m = m, fadj = e * m / (m - 2))
}

# Kenward-Roger df and F factor of the fixed terms of a sleepstudy_wald fit
# (in storage order), each in the model of the terms fitted up to it, by the
# method's formulas evaluated densely in R at the parameters `g` (ratios to
# sigma2) with the covariance `W` of the parameters (the AI rows 1:1, 2:1,
# 2:2 and the residual scale).
dense_kr_sleep <- function(d, g, W, period = FALSE) {
  d$Subject <- factor(as.character(d$Subject))
  d$P <- subject_groups(d$Subject)
  ns <- nlevels(d$Subject)
  Z <- model.matrix(~ Subject - 1, d)
  Z2 <- cbind(Z, d$Days * Z)
  S <- matrix(c(g[["1:1"]], g[["2:1"]], g[["2:1"]], g[["2:2"]]), 2)
  Hi <- solve(Z2 %*% kronecker(S, diag(ns)) %*% t(Z2) + diag(nrow(d)))
  E <- list(diag(c(1, 0)), matrix(c(0, 1, 1, 0), 2), diag(c(0, 1)))
  dH <- lapply(E, function(e) Z2 %*% kronecker(e, diag(ns)) %*% t(Z2))
  forms <- c(if (period) list(~ Days + P), list(~ Days, ~ 1))
  tested <- c(if (period) "P", "Days", "(Intercept)")
  out <- fadj <- numeric(length(forms))
  for (k in seq_along(forms)) {
    X <- model.matrix(forms[[k]], d)
    Lc <- which(colnames(X) == tested[k] | startsWith(colnames(X), tested[k]))
    if (tested[k] == "(Intercept)") Lc <- 1L
    C <- solve(crossprod(X, Hi %*% X))
    M <- c(lapply(dH, function(h) {
      dC <- C %*% crossprod(X, Hi %*% h %*% Hi %*% X) %*% C
      solve(C[Lc, Lc, drop = FALSE], dC[Lc, Lc, drop = FALSE])
    }), list(diag(length(Lc))))
    kr <- kr_df_from_m(M, W, length(Lc))
    out[k] <- kr[["m"]]
    fadj[k] <- kr[["fadj"]]
  }
  attr(out, "fadj") <- fadj
  out
}

# A residual section of `size` units: an identity scaled by its own variance
# `nm` (starting at 1, constraint `con`).
idv_section <- function(size, nm, con = "P") {
  list(variance = list(model = "idv", initial = setNames(1, nm), con = con, tgamma = 1L,
                       size = size),
       units = list(struc = fixture_struc(size), initial = numeric(0), con = character(0),
                    tgamma = integer(0), model = "id"))
}

# A fixed factor A (fitted first) and a random factor B with two residual
# sections of 20 records each on the variance scale (the residual scale is
# the fixed placeholder at a reserved factor position).
two_section_fixture <- function(denDF = 0L) {
  n <- 40L
  a <- fixture_aidata(n = n, fixed = "A", covariates = character(0), random = "B",
                      levels = c(A = 2L, B = 5L), seed = 3, options = list(denDF = denDF))
  df <- a$model_frame
  df$y[21:40] <- df$y[21:40] + rnorm(20, 0, 3)  # a noisier second section
  a$model_frame <- df
  a$Rparam <- list(R1 = idv_section(20L, "R1"), R2 = idv_section(20L, "R2"))
  a$Gparam$B$variance$tgamma <- 1L
  a$Gparam$B$variance$initial[] <- 0.5
  a
}

# Kenward-Roger df and F factor of A (model ~ A - 1) in a two_section_fixture
# fit, densely in R at its variances with W its inverse AI matrix (rows B,
# R1, R2).
dense_kr_two_sections <- function(f, a) {
  df <- a$model_frame
  Z <- model.matrix(~ B - 1, df)
  X <- model.matrix(~ A - 1, df)
  g <- f$gammas
  G <- list(tcrossprod(Z), diag(rep(1:0, each = 20)), diag(rep(0:1, each = 20)))
  Vi <- solve(Reduce(`+`, Map(`*`, c(g[["B"]], g[["R1"]], g[["R2"]]), G)))
  Phi <- solve(t(X) %*% Vi %*% X)
  W <- matrix(0, 3, 3)
  W[upper.tri(W, TRUE)] <- f$ai[1:6]
  W[lower.tri(W)] <- t(W)[lower.tri(W)]
  M <- lapply(G, function(Gi) solve(Phi, Phi %*% t(X) %*% Vi %*% Gi %*% Vi %*% X %*% Phi))
  kr_df_from_m(M, W, 2)
}

# Wald F of A (model ~ A - 1) in a two_section_fixture fit at its variances.
dense_wald_sections <- function(f, a) {
  df <- a$model_frame
  Z <- model.matrix(~ B - 1, df)
  X <- model.matrix(~ A - 1, df)
  g <- f$gammas
  V <- g[["B"]] * tcrossprod(Z) + diag(rep(c(g[["R1"]], g[["R2"]]), each = 20))
  Vi <- solve(V)
  C <- solve(t(X) %*% Vi %*% X)
  b <- C %*% t(X) %*% Vi %*% df$y
  drop(t(b) %*% solve(C, b)) / 2
}

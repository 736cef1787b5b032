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
  d <- as.data.frame(nlme::Oats)
  d$Block <- factor(as.character(d$Block), levels = unique(as.character(d$Block)))
  d$Variety <- factor(as.character(d$Variety))
  d$N <- factor(d$nitro)
  d$BV <- factor(paste(d$Block, d$Variety))
  d
}

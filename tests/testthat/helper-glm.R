# Generalized models through the fixture builder: the model frame carries the
# family (code `id`, link `link`, scale `phi`, totals column `total`), the
# residual variance is fixed at 1, and a totals column doubles as the
# weights column that the GLM step reads.
#
# Family codes: 1 normal, 2 binomial, 3 Poisson, 4 Gamma, 5 negative
# binomial, 9 cumulative multinomial.  Link codes: 1 identity, 2 logit,
# 3 probit, 4 complementary log-log, 5 log, 6 square root, 7 inverse,
# 8 censored normal, 15 LNR, 17 INR.
fixture_glm <- function(data, y, id, link, fixed = character(0), covariates = character(0),
                        random = character(0), total = NULL, phi = 1, dispersion = NA_real_,
                        options = list()) {
  a <- fixture_lmm(data, y, fixed = fixed, covariates = covariates, random = random,
                   options = options)
  df <- a$model_frame
  if (!is.null(total) && nzchar(total)) {
    df[[total]] <- as.numeric(data[[total]])
    attrs <- attributes(a$model_frame)
    for (k in setdiff(names(attrs), c("names", "row.names", "class"))) attr(df, k) <- attrs[[k]]
    attr(df, "Weights.col") <- match(total, names(df))
  }
  attr(df, "family") <- list(list(id = as.integer(id), link = as.integer(link),
                                  dispersion = dispersion, phi = phi,
                                  total = if (is.null(total)) character(0) else total))
  a$model_frame <- df
  a$Rparam$R$variance$con <- "F"
  a$Rparam$R$variance$initial <- c(R = 1)
  a
}

# A binomial logit model of proportions with a totals column: 60 records,
# a fixed factor A of 3 levels and a covariate x.
binomial_totals_fixture <- function() {
  set.seed(3L)
  d <- data.frame(A = factor(rep(1:3, 20)), x = round(runif(60), 3), n = sample(3:9, 60, TRUE))
  d$y <- rbinom(60, d$n, plogis(-0.3 + 0.4 * as.numeric(d$A))) / d$n
  fixture_glm(d, "y", 2, 2, fixed = "A", covariates = "x", total = "n")
}

# Fits a fixture quietly (the family description goes to the console).
fit_glm <- function(a) {
  out <- console_lines(f <- run_aidata(a))
  attr(f, "console") <- out
  f
}

# The error of a fit that fails, and what it printed.
glm_error <- function(a) {
  out <- console_lines(e <- suppressWarnings(tryCatch(run_aidata(a), error = function(e) e)))
  list(error = if (inherits(e, "error")) conditionMessage(e) else "", console = paste(out, collapse = "\n"))
}

# An ordinal (cumulative multinomial, family 9) model of K thresholds on one
# column of categories 1..K+1: one design row per record and threshold, the
# trait factor (model factor 2, K levels) carrying the thresholds in place of
# the intercept, and a residual section of one unit per design row.
fixture_ordinal <- function(data, y, K, link, ...) {
  K <- as.integer(K)
  a <- fixture_glm(data, y, 9, link, ...)
  tr <- attr(a$model_frame, "traits")
  tr$thrlevels <- K
  tr$mvar.method <- "ASMN"
  attr(a$model_frame, "traits") <- tr
  ti <- a$tamInter
  ti$flev[2] <- K
  ti$facnam[2] <- "Trait"
  names(ti$varLevels)[2] <- "Trait"
  ti$varLevels[[2]] <- paste0("T", seq_len(K))
  ti$neq <- ti$neq + K - 1L
  ti$neqd <- ti$neqd + K - 1L
  fx <- ti$equations$fixed
  fx[1, 2] <- K
  fx[-1, 1] <- fx[-1, 1] + K - 1L
  rownames(fx)[1] <- "Trait"
  ti$equations$fixed <- fx
  rd <- ti$equations$random
  if (nrow(rd) > 0) rd[, 1] <- rd[, 1] + K - 1L
  ti$equations$random <- rd
  a$tamInter <- ti
  a$Rparam$R$variance$size <- nrow(data) * K
  a$Rparam$R$units$struc[1] <- nrow(data) * K
  a
}

# Binary or count visits (family 2 or 3): ns subjects x nt visits with a random subject
# intercept and a first-order autoregressive latent term within subjects.
ar1_visits_glmm <- function(fam, seed, ns = 120L, nt = 5L) {
  set.seed(seed)
  g <- rep(seq_len(ns), each = nt)
  e <- as.vector(replicate(ns, arima.sim(list(ar = 0.5), nt, sd = 0.6)))
  x <- round(runif(ns * nt, -1, 1), 3)
  eta <- 0.2 + 0.6 * x + rnorm(ns, sd = 0.6)[g] + e
  y <- if (fam == 2) rbinom(ns * nt, 1, plogis(eta)) else rpois(ns * nt, exp(eta))
  d <- data.frame(y = y, x = x, g = factor(paste0("G", g), levels = paste0("G", seq_len(ns))))
  a <- fixture_glm(d, "y", fam, if (fam == 2) 2 else 5, covariates = "x", random = "g",
                   options = list(maxit = 60L, extra = 4L))
  ar1 <- fixture_struc(nt, 1L, 1L)
  ar1["code"] <- 1L
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L, size = nrow(d)),
    g = identity_component(ns),
    time = list(struc = ar1, initial = c(phi = 0.2), con = "U", tgamma = 3L, model = "cor")))
  a
}

# Counts (family 3, log link) of 1500 records: a fixed factor A of 3 levels,
# a covariate x and a random intercept of 150 groups B.
counts_groups_glmm <- function(seed = 32L, nb = 150L) {
  set.seed(seed)
  d <- data.frame(A = factor(rep(1:3, length.out = 10L * nb)), B = factor(rep(seq_len(nb), each = 10)),
                  x = round(runif(10L * nb), 3))
  u <- rnorm(nb, 0, 0.7)
  lp <- -0.2 + 0.3 * as.numeric(d$A) + 0.5 * d$x + u[as.integer(d$B)]
  d$y <- rpois(length(lp), exp(lp + 0.5))
  fixture_glm(d, "y", 3L, 5L, fixed = "A", covariates = "x", random = "B", options = list(maxit = 40L))
}


# A fit of a real data set through the fixture builder: response `y`, fixed
# factors and covariates, random factors (each a scaled-identity term), all
# columns of `data`.  Interaction random terms are given as new factor
# columns of `data`.  With `keep_levels` a factor keeps levels that no record
# uses (as the factor levels of an extended factor-analytic term).
fixture_lmm <- function(data, y, fixed = character(0), covariates = character(0),
                        random = character(0), options = list(), keep_levels = FALSE) {
  data <- as.data.frame(data)
  as_fac <- function(x) if (keep_levels && is.factor(x)) x else factor(x)
  lev <- vapply(c(fixed, random), function(f) nlevels(as_fac(data[[f]])), 1L)
  a <- fixture_aidata(n = nrow(data), fixed = fixed, covariates = covariates, random = random,
                      levels = lev, options = options)
  df <- a$model_frame
  df$y <- as.numeric(data[[y]])
  for (v in covariates) df[[v]] <- as.numeric(data[[v]])
  for (f in c(fixed, random)) {
    fac <- as_fac(data[[f]])
    df[[f]] <- fac
    a$tamInter$varLevels[[f]] <- levels(fac)
  }
  for (f in random) a$model_frame_levels <- NULL
  attrs <- attributes(a$model_frame)
  for (k in setdiff(names(attrs), c("names", "row.names", "class"))) attr(df, k) <- attrs[[k]]
  for (f in random) {
    mv <- attr(df, "model.terms")$mixed$Vars[[f]]
    mv$Lvls <- levels(df[[f]])
    mt <- attr(df, "model.terms")
    mt$mixed$Vars[[f]] <- mv
    attr(df, "model.terms") <- mt
  }
  a$model_frame <- df
  a
}

# Variance components of a fit on the variance scale: the random-term ratios
# times sigma2, and sigma2 itself.
fit_components <- function(fit, random) {
  g <- fit$gammas
  c(setNames(unname(g[random]) * fit$sigma2, random), residual = fit$sigma2)
}

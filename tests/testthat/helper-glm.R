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

# Fits a fixture quietly (the family description goes to the console).
fit_glm <- function(a) {
  out <- utils::capture.output(f <- run_aidata(a))
  attr(f, "console") <- out
  f
}

# nlme's Orthodont as a fit of distance ~ age * Sex with a residual section
# of structures across subjects and ages, for comparison with nlme::gls.

# The data in the order of the residual's Kronecker product: "subject" puts
# the ages of a subject together (subject slowest), "age" the subjects of an
# age.  The fixed part is the model matrix of age * Sex as covariates.
orthodont_data <- function(slowest = c("subject", "age")) {
  testthat::skip_if_not_installed("nlme")
  O <- as.data.frame(nlme::Orthodont)
  O <- if (match.arg(slowest) == "subject") O[order(O$Subject, O$age), ] else O[order(O$age, O$Subject), ]
  O$sexF <- as.numeric(O$Sex == "Female")
  O$ageF <- O$age * O$sexF
  O
}

# The fit's arguments: `rcomps` the residual section's structures in order
# and `rvar` its variance with its constraint letter.
orthodont_fixture <- function(O, rcomps, rvar = c(R = 1), rcon = "F", options = list()) {
  a <- fixture_lmm(O, "distance", covariates = c("age", "sexF", "ageF"),
                   options = c(list(denDF = -1L), options))
  a$Rparam <- list(R = c(list(variance = list(model = "str", initial = rvar, con = rcon,
                                              tgamma = 1L, size = nrow(O))), rcomps))
  a
}

# An identity component of order n, and a diagonal one of n variances.
identity_component <- function(n) {
  list(struc = fixture_struc(n), initial = numeric(0), con = character(0),
       tgamma = integer(0), model = "id")
}
diagonal_component <- function(n, v = 5, names = paste0(seq_len(n), ":", seq_len(n))) {
  list(struc = fixture_struc(n, n, 8L), initial = setNames(rep(v, n), names),
       con = rep("P", n), tgamma = rep(1L, n), model = "diag")
}

# A time-series or correlation component of order 4 in correlation form.
orthodont_correlation <- function(n2, cls, initial, tgamma = rep(3L, length(initial)),
                                  con = rep("U", length(initial))) {
  s <- fixture_struc(4L, n2, cls)
  s["code"] <- 1L
  list(struc = s, initial = initial, con = con, tgamma = as.integer(tgamma), model = "cor")
}

# gls's variances by age of a varIdent fit, and its loglik on the engine's
# scale (without the constant).
gls_age_variances <- function(m) {
  r <- coef(m$modelStruct$varStruct, unconstrained = FALSE, allCoef = TRUE)
  (m$sigma * r)^2
}
gls_loglik <- function(m, fit) as.numeric(logLik(m)) + 0.5 * fit$nedf * log(2 * pi)

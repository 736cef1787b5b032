# Input that once ended in an engine fault number, an internal-error text, a
# crash or a non-finite success: each ends with an R error that names the
# argument (and what it may hold), or gives the right answer.  The fits run
# in child processes, so that a crash or a hang fails the test instead of
# ending the session.

with_frame <- function(a, edit) {
  df <- a$model_frame
  at <- attributes(df)
  df <- edit(df)
  for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(df, k) <- at[[k]]
  a$model_frame <- df
  a
}
with_frame_attr <- function(a, name, edit) {
  attr(a$model_frame, name) <- edit(attr(a$model_frame, name))
  a
}
weighted <- function(w) with_record_weights(fixture_aidata(), w)

stored_fit_cases <- list(
  list("zero records", {
         a <- with_frame(fixture_aidata(), function(df) df[0, ])
         a$Rparam$R$variance$size <- 0L
         a$Rparam$R$units$struc[1] <- 0L
         a },
       "^The model frame holds no records \\(0 rows\\)"),
  list("one record and an intercept",
       fixture_aidata(n = 1L, fixed = character(0), covariates = character(0), random = character(0)),
       "^Iteration failed; ifault: 2130\nNo or Negative residual variation: the residual sum of squares is 0 on 0 residual degrees of freedom"),
  list("every weight 0", weighted(rep(0, 12)),
       "^No record has a positive weight in column 5 \\(w\\), the weights column \\(model frame attribute 'Weights.col'\\)"),
  list("an infinite weight", weighted(replace(rep(1, 12), 3, Inf)),
       "^Data record 3 has the weight Inf in column 5 \\(w\\), the weights column"),
  list("residual component of order 0", {
         a <- fixture_aidata(); a$Rparam$R$units$struc[1] <- 0L; a },
       "^Rparam section 1 component 1: its order 0 does not fit the section's 12 units; a component's order \\(word 1 of 'struc'\\) is from 1 to 12"),
  list("structure record given as a factor", {
         a <- fixture_aidata(); s <- a$Rparam$R$units$struc
         a$Rparam$R$units$struc <- factor(s); a },
       "^Rparam section 1 component 1: element 'struc' must be an integer vector of 16 words, not a factor"),
  list("aov nfactd 0", { a <- fixture_aidata(); a$tamInter$aov$nfactd <- 0L; a },
       "^tamInter element 'aov': 'nfactd' is 0, .*; 'nfactd' must be 3"),
  list("aov nfactdsub below the Wald table", { a <- fixture_aidata(); a$tamInter$aov$nfactdsub <- 1L; a },
       "^tamInter element 'aov': 'nfactdsub' is 1, but the Wald table has 2 rows"),
  list("known matrix whose info names another term", {
         a <- fixture_aidata(known = list(B = fixture_known(diag(4))))
         names(a$ginverse$info) <- "other"; a },
       "^Known matrix Gmat of term B is not among the known matrices of the fit \\(ginverse elements 'obj' and 'info' give Gmat for other\\): 'obj' must hold a matrix named Gmat and 'info' an element named B"),
  list("binomial total naming a missing column",
       with_frame_attr(binomial_totals_fixture(), "family", function(f) { f[[1]]$total <- "nowhere"; f }),
       "^model frame family 1: element 'total' names the column nowhere, which is not in the data"),
  list("binomial without residual sections", {
         a <- fuzz_fit_bases(real = FALSE)$binomial
         a$Rparam <- setNames(list(), character(0)); a },
       "^Rparam: the residual sections of a generalized model carry its working weights"),
  list("Gparam without names", { a <- fixture_aidata(); names(a$Gparam) <- NULL; a },
       "^Gparam has no element named B"),
  list("residual section without any initial value", {
         a <- fixture_aidata(); a$Rparam$R$variance$initial <- numeric(0); a },
       "^Rparam section 1: no initial values"),
  list("model.terms Vars as an integer vector",
       with_frame_attr(fixture_aidata(), "model.terms", function(m) { m$mixed$Vars <- 1:3; m }),
       "^model frame attribute 'model.terms': element 'mixed' element 'Vars' must be a list"),
  list("response name given twice",
       with_frame_attr(binomial_totals_fixture(), "traits", function(t) { t$lhs <- c("y", "y"); t }),
       "^model frame attribute 'traits' element 'lhs': name 2 is y, but model term 2 is \\(Intercept\\)"),
  list("no response name",
       with_frame_attr(binomial_totals_fixture(), "traits", function(t) { t$lhs <- character(0); t }),
       "^model frame attribute 'traits' element 'lhs' is empty"),
  list("link code beyond the link table",
       with_frame_attr(fixture_aidata(), "family", function(f) { f[[1]]$link <- .Machine$integer.max; f }),
       "^model frame family 1: element 'link' is 2147483647, which is no link code; the codes are 1 \\(identity\\)")
)

test_that("stored bad fit input ends with an R error naming the argument", {
  res <- child_fits(lapply(stored_fit_cases, `[[`, 2))
  for (i in seq_along(stored_fit_cases)) {
    r <- res[[i]]
    label <- paste0(stored_fit_cases[[i]][[1]], ": ", r$status, " ", if (is.null(r$msg)) "" else r$msg)
    expect_identical(r$status, "error", label = label)
    expect_match(if (is.null(r$msg)) "" else r$msg, stored_fit_cases[[i]][[3]], label = label)
  }
})

test_that("a residual section whose variance has no start takes its first component's value", {
  a <- field_fixture(field_case())
  b <- a
  b$Rparam$R$variance$initial <- numeric(0)
  ref <- run_aidata(a)
  f <- suppressWarnings(run_aidata(b))
  expect_identical(f$converge, 1L)
  expect_equal(f$loglik, ref$loglik, tolerance = 1e-6)
  expect_equal(unname(f$gammas), unname(ref$gammas), tolerance = 1e-3)
})

test_that("pedigree inputs that the inverse cannot take name the argument and its values", {
  expect_error(ainverse(c(0, 0, 1), c(0, 0, 2), xlink = 1L, fgsx = c(0, 0, 0)),
               "Error forming A-inverse; code = 1\nwith xlink = 1, fgsx holds the sex code of every row: 1 \\(male\\) or 2 \\(female\\); row 1 has 0")
  expect_error(ainverse(c(0, 0, 1), c(0, 0, 2), xlink = 1L, fgsx = c(1, 2, 7)),
               "code = 3\nwith xlink = 1, fgsx holds the sex code .*; row 3 has 7")
  expect_error(ainverse(c(0, 0, 2), c(0, 0, 1), xlink = 1L, fgsx = c(1, 2, 1)),
               "code = 3\nwith xlink = 1, parent 1 in pmat must be male \\(sex code 1 in fgsx\\); parent 2 of row 3 has sex code 2")
  expect_error(ainverse(c(0, 0), c(0, 0), groups = 1L),
               "code = 2\nwith genetic groups \\(groups = 1\\), parent 1 in pmat must be a group \\(1 to 1\\) or an earlier individual, never 0")
  # A selfing rate beyond 1 made the log-determinant NaN.
  expect_error(ainverse(c(0, 1), c(0, 0), selfing = 1e308),
               "ainverse: parameter \\(selfing\\) is the selfing rate, from 0 to 1; it is 1e\\+308")
  expect_error(ainverse(c(0, 1), c(0, 0), selfing = -0.5), "selfing rate, from 0 to 1")
  r <- ainverse(c(0, 1, 1), c(0, 0, 0), selfing = 1)
  expect_true(all(is.finite(r)) && is.finite(attr(r, "logdet")))
  # A duplicated individual names it.
  expect_error(.Call(aireml:::C_sortped, list(col4 = -1, fg = 0, levels = c("a", "b")),
                     matrix(c(1L, 1L, 0L, 0L, 0L, 0L), 2)),
               "^Error: nrow\\(pedigree\\)\\+insertions != number of individuals: individual \"a\" has more than one row in the pedigree \\(rows 1 and 2\\)")
  expect_error(.Call(aireml:::C_sortped, list(col4 = -1, fg = 0, levels = c("a", "b", "c")),
                     matrix(c(1L, 2L, 0L, 0L, 0L, 0L), 2)),
               "level 3 \\(\"c\"\\) occurs nowhere in the pedigree")
})

test_that("utilities refuse finite input whose results would not be finite", {
  x <- c(1, 5, 10, 7, 10, 8, 8, 0, NA, 2, 9, 0, 3, 1, NA, 3, 4, 9, 4, 6, 6, 5, 2, 1e308)
  spl <- list(x = x, inter = c(-3L, 0L, 0L, 0L), splstp = c(0, 0, 50, 0, 50, 0, 50, 0, 0, 0),
              knots = 50L, nsppoints = 11L, splinescale = 1, N = 60L)
  expect_error(capture.output(.Call(aireml:::C_spl_knots, spl)),
               "spl_knots: the spline basis is not finite: 'x' ranges from 0 to 1e\\+308")
  spl$x[24] <- 11
  r <- NULL
  capture.output(r <- .Call(aireml:::C_spl_knots, spl))
  expect_true(all(is.finite(unlist(r))))

  tam <- list(vparameters = c(0.3, 1.4, 0.05, 1), vparameters.type = c(2L, 2L, 2L, 1L), sigma2 = 1e308)
  V <- c(6.9, -2, 12.4, -0.5, -3.1, 8, 0.2, 0.1, 0.3, 6)
  expect_error(.Call(aireml:::C_aimatrix, tam, V, 4L),
               "aimatrix: element \\(1, 1\\) of the rescaled matrix overflows: sigma2 \\(1e\\+308\\)")
  tam$sigma2 <- 2
  expect_true(all(is.finite(.Call(aireml:::C_aimatrix, tam, V, 4L))))
  for (bad in c(Inf, NaN, NA))
    expect_error(.Call(aireml:::C_aimatrix, tam, replace(V, 3, bad), 4L),
                 "aimatrix: aivec must hold finite numbers; value 3 is")

  set.seed(2L)
  vg <- list(x = rep(seq(0, 7.5, 1.5), 5), y = rep(seq(2, 10, 2), each = 6), z = runif(30),
             u = 0, angle = c(0, 1), angle.tol = c(180, 180), xlag = 1, n = 30L, nlag = 1L,
             type = 1L, maxdist = 0L, lag.tol = 0.5)
  expect_true(all(is.finite(.Call(aireml:::C_tamvgram, vg)$gamma)))
  vg$z[1] <- 1e308
  expect_error(.Call(aireml:::C_tamvgram, vg),
               "tamvgram: the semivariance of class [0-9]+ is not finite: the squared differences of z overflow")
  vg$z[1] <- Inf
  expect_error(.Call(aireml:::C_tamvgram, vg), "tamvgram: z must hold finite numbers or NA; point 1 has Inf")
})

# Counts of 24 groups of 10 records with one count of 1e6: the linear
# predictor of its group starts far beyond the bound of the log link.
large_count_data <- function() {
  set.seed(1L)
  d <- data.frame(grp = factor(rep(1:24, each = 10)), g = factor(sample(c("a", "b", "c"), 240, TRUE)),
                  x = round(runif(240, -1, 1), 3))
  u <- rnorm(24, 0, 0.75)
  d$y <- rpois(240, exp(1 + 0.6 * d$x + u[d$grp]))
  d$y[1] <- 1e6
  d
}

test_that("a Poisson count of 1e6 fits as glm() and glmer() fit it", {
  d <- large_count_data()
  # Groups as fixed effects: glm() to 1e-8.
  a <- fixture_glm(d, "y", 3, 5, fixed = c("g", "grp"), covariates = "x",
                   options = list(maxit = 50L, glmminloop = 10L))
  f <- suppressWarnings(fit_glm(a))
  g <- glm(y ~ g + grp + x, family = poisson(), data = d,
           control = glm.control(epsilon = 1e-30, maxit = 100))
  expect_equal(f$deviance, -deviance(g), tolerance = 1e-8)
  # Groups as a random term: converged, and the fixed effects of glmer() (a
  # Laplace fit, where this fit is quasi-likelihood) to 1e-4.
  skip_if_not_installed("lme4")
  a <- fixture_glm(d, "y", 3, 5, fixed = "g", covariates = "x", random = "grp",
                   options = list(maxit = 50L))
  f <- suppressWarnings(fit_glm(a))
  expect_identical(f$converge, 1L)
  expect_true(finite_fit(f) && is.finite(f$deviance))
  m <- lme4::glmer(y ~ g + x + (1 | grp), family = poisson, data = d)
  b <- f$coefficients[c("g_a", "g_b", "g_c", "x"), 1]
  expect_equal(unname(c(b[2:3] - b[1], b[4])), unname(lme4::fixef(m)[c("gb", "gc", "x")]), tolerance = 1e-4)
})

test_that("a Poisson count at the smallest double gives a finite deviance", {
  set.seed(6L)
  d <- data.frame(A = factor(rep(1:3, 20)), x = round(runif(60), 3))
  d$y <- rpois(60, exp(0.5 + 0.3 * as.numeric(d$A) + d$x))
  d$y[60] <- 0
  fit_y <- function(v) {
    d$y[60] <- v
    suppressWarnings(fit_glm(fixture_glm(d, "y", 3, 5, fixed = "A", covariates = "x",
                                         options = list(maxit = 30L, glmminloop = 10L))))
  }
  tiny <- fit_y(4.9e-324)
  zero <- fit_y(0)
  expect_true(is.finite(tiny$deviance))
  expect_equal(tiny$deviance, zero$deviance, tolerance = 1e-12)
  expect_equal(tiny$loglik, zero$loglik, tolerance = 1e-12)
})

# Bad input ends the fit with a clear R error and never crashes R or returns a
# wrong fit as a success.  Each case runs in a child R process, so that a
# crash or a hang fails the test instead of ending the session.

set_word <- function(a, k, v) {
  a$tamInter$inter[k] <- as.integer(v)
  a
}
set_opt <- function(a, ...) {
  a$aiOptions[names(list(...))] <- list(...)
  a
}
set_y <- function(a, v) {
  a$model_frame$y[3] <- v
  a
}
known_B <- function(value, inverse = 0L) fixture_aidata(known = list(B = fixture_known(value, inverse)))

bad_cases <- list(
  # Term records checked against the kind of each term before labelling:
  # words 9-12 are factor A, 13-16 covariate x, 17-20 the random factor B.
  list("factor with word 2 set", set_word(fixture_aidata(), 10, 1),
       "term 3 \\(A\\) is a factor or covariate: word 2 must be 0 or -1, not 1"),
  list("factor with word 2 beyond the factors", set_word(fixture_aidata(), 10, 9),
       "term 3 \\(A\\) is a factor or covariate: word 2 must be 0 or -1, not 9"),
  list("covariate with word 2 set", set_word(fixture_aidata(), 14, 2),
       "term 4 \\(x\\) is a factor or covariate"),
  list("random factor with word 2 set", set_word(fixture_aidata(), 18, 1),
       "term 5 \\(B\\) is a factor or covariate"),
  list("intercept turned into an interaction", set_word(fixture_aidata(), 5, 3),
       "term 2 \\(\\(Intercept\\)\\) is an interaction whose word 2 holds 0"),
  list("interaction of itself", {
         a <- set_word(set_word(fixture_aidata(), 17, 5), 18, 3); a$tamInter$nlev[5] <- 0L; a },
       "term 5 \\(B\\) is an interaction whose word 1 holds 5"),
  list("data column at the integer maximum", set_word(fixture_aidata(), 19, .Machine$integer.max),
       "term 5 \\(B\\) has word 3 = 2147483647, beyond every data column"),
  list("response beyond the data columns", set_word(fixture_aidata(), 3, 9),
       "term 1 \\(y\\) is a response whose word 3 holds 9"),
  # Known matrices smaller than their term (B has 4 levels).
  list("dense relationship matrix of order 3", known_B(diag(3)),
       "Known matrix Gmat has order 3, smaller than the 4 levels of term B"),
  list("dense inverse of order 3", known_B(diag(3), inverse = 1L),
       "Known matrix Gmat has order 3, smaller than the 4 levels of term B"),
  list("triplet inverse of order 3", known_B(cbind(1:3, 1:3, 1), inverse = 1L),
       "Known matrix Gmat has order 3, smaller than the 4 levels of term B"),
  # Integer options out of range.
  list("ai.penalty at the integer maximum", set_opt(fixture_aidata(), ai.penalty = .Machine$integer.max),
       "aiOptions: key 'ai.penalty' must lie between -1000000000 and 1000000000; it is 2147483647"),
  list("glmminloop at the integer maximum", set_opt(fixture_aidata(), glmminloop = .Machine$integer.max),
       "aiOptions: key 'glmminloop' must lie between"),
  list("negative maxit", set_opt(fixture_aidata(), maxit = -1L),
       "aiOptions: key 'maxit' must lie between 0 and"),
  list("tolerance exponent beyond single precision", set_opt(fixture_aidata(), tol = c(99L, 0L)),
       "aiOptions: key 'tol' must lie between -30 and 30; it is 99"),
  # Responses and starting values.
  list("NaN response", set_y(fixture_aidata(), NaN),
       "Data record 3 has the response NaN \\(column 1, y\\); a response must be a finite number or NA"),
  list("infinite response", set_y(fixture_aidata(), Inf), "Data record 3 has the response Inf"),
  list("negative infinite response", set_y(fixture_aidata(), -Inf), "Data record 3 has the response -Inf"),
  list("response whose squares overflow", set_y(fixture_aidata(), 1e308),
       "The log-likelihood at the starting values is not finite"),
  list("NA response without a missing-value term", set_y(fixture_aidata(), NA),
       "Data record 3 has a missing response \\(column 1, y\\), and the model has no missing-value term"),
  list("infinite random-term start", fixture_aidata(gparam = list(B = list(variance = list(
         model = "idv", initial = c(B = Inf), con = "P", tgamma = 2L, size = 4L)))),
       "The initial value of variance parameter B is not finite"),
  list("infinite residual start", {
         a <- fixture_aidata(); a$Rparam$R$variance$initial[] <- -Inf; a },
       "The initial value of variance parameter R is not finite"),
  # Sizes checked against each other before anything is allocated.
  list("residual section of 2^31 - 1 units", {
         a <- fixture_aidata(); a$Rparam$R$variance$size <- .Machine$integer.max; a },
       "Rparam: the residual sections hold 2147483647 units, more than the 12 the data give"),
  list("residual component of order 2^31 - 1", {
         a <- fixture_aidata(); a$Rparam$R$units$struc[1] <- .Machine$integer.max; a },
       "Rparam section 1 component 1: its order 2147483647 does not fit the section's 12 units"),
  list("neq at the integer maximum", {
         a <- fixture_aidata(); a$tamInter$neq <- .Machine$integer.max; a },
       "tamInter: 'neq' is 2147483647, but the response and the terms have 10 equations"),
  list("neq one above the equations", {
         a <- fixture_aidata(); a$tamInter$neq <- 11L; a },
       "tamInter: 'neq' is 11, but the response and the terms have 10 equations"),
  list("neq one below the equations", {
         a <- fixture_aidata(); a$tamInter$neq <- 9L; a },
       "tamInter: 'neq' is 9, but the response and the terms have 10 equations")
)

# Structured, coordinate-based and constrained models: codes, sizes and
# values that the variance set-up reads from R.
with_coords <- function(a, edit) {
  mt <- attr(a$model_frame, "model.terms")
  mt$mixed$Vars$loc$Coords <- edit(mt$mixed$Vars$loc$Coords)
  attr(a$model_frame, "model.terms") <- mt
  a
}
field_ar1 <- function(edit) {
  a <- field_fixture(field_case())
  a$Rparam$R$row <- edit(a$Rparam$R$row)
  a
}
spatial_exp <- spatial_fixture(spatial_case(), 3L, c(rho = 0.6), "U", 5L)
field_resid <- residual_spatial_fixture(residual_field(n = 20L), 9L, c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L))
two_random <- function(vcm = NULL, vcc = NULL) {
  fixture_aidata(n = 24L, random = c("B", "C"), levels = c(A = 3L, B = 4L, C = 3L), vcm = vcm, vcc = vcc)
}
bad_cases <- c(bad_cases, list(
  list("NA coordinate of a random term", with_coords(spatial_exp, function(x) { x[1, 1] <- NA; x }),
       "Spatial structure loc: coordinate 1 of point 1 is not a finite number"),
  list("infinite coordinate of a random term", with_coords(spatial_exp, function(x) { x[2, 3] <- Inf; x }),
       "Spatial structure loc: coordinate 2 of point 3 is not a finite number"),
  list("NaN coordinate of a residual component", {
         a <- field_resid; a$Rparam$R$units$coords[1, 2] <- NaN; a },
       "Spatial structure units: coordinate 1 of point 2 is not a finite number"),
  list("coordinates of one point fewer than the levels", with_coords(spatial_exp, function(x) x[, -1]),
       "Spatial structure loc: the coordinates give 29 points; the structure has order 30"),
  list("residual coordinates of one point more than the units", {
         a <- field_resid; a$Rparam$R$units$coords <- cbind(a$Rparam$R$units$coords, 0); a },
       "Spatial structure units: the coordinates give 21 points; the structure has order 20"),
  list("residual components whose orders do not multiply to the section", field_ar1(function(r) {
         r$struc[1] <- 5L; r }),
       "Rparam section 1: the orders of its components \\(5 x 6\\) do not multiply to the section's 60 units"),
  list("residual structure class at the integer maximum", field_ar1(function(r) {
         r$struc[3] <- .Machine$integer.max; r }),
       "Rparam section 1 component 1: structure class 2147483647 is not a variance structure class"),
  list("residual structure class far below the known-matrix code", field_ar1(function(r) {
         r$struc[3] <- -.Machine$integer.max; r }),
       "Rparam section 1 component 1: structure class -2147483647 is not a variance structure class"),
  list("random-term structure class beyond the classes", {
         a <- spatial_exp; a$Gparam$loc$loc$struc[3] <- 1000L; a },
       "Gparam element loc component 1: structure class 1000 is not a variance structure class"),
  list("symmetric autoregressive structure with three parameters", field_ar1(function(r) {
         r$struc[3] <- 14L; r$initial <- c(a = 0.2, b = 0.1, c = 0.1); r$con <- rep("U", 3)
         r$tgamma <- rep(3L, 3); r }),
       "Variance structure is not positive definite"),
  list("infinite value of the constraint matrix",
       two_random(vcm = matrix(c(1, Inf), 2, 1, dimnames = list(c("B", "C"), "s"))),
       "model frame attribute 'vcm': row C holds a value that is not finite"),
  list("NA scale of an equality link",
       two_random(vcc = matrix(c(1, 1, 1, NA), 2, 2, dimnames = list(c("B", "C"), c("eq", "scale")))),
       "model frame attribute 'vcc': the scale of parameter C is not finite")
))

# Structured random terms of a small trial (6 environments x 10 genotypes,
# one extra factor level per genotype): the XFA structure of the environments
# and factors crossed with the identity of the genotypes.
small_met <- met_case(1L, ng = 10L, extra = 1L)
xfa_trial <- function(edit = identity, second = 10L) {
  a <- met_fixture(small_met, edit(xfa_component(6L, 1L, matrix(rep(0.8, 6)), rep(0.5, 6))))
  a$Gparam$EG$g2$struc[1] <- as.integer(second)
  a
}
with_dpmv <- function(v) {
  a <- fixture_aidata()
  attr(a$model_frame, "dpmv") <- v
  a
}
us_without_starts <- function(n) {
  u <- us_component(n)
  u$initial[] <- NA
  u
}
links <- function(eq, scale) {
  two_random(vcc = matrix(c(eq, scale), 2, 2, dimnames = list(c("B", "C"), c("eq", "scale"))))
}
bad_cases <- c(bad_cases, list(
  list("missing XFA specific variance among given starts", xfa_trial(function(s) {
         s$initial[2] <- NA; s }),
       "The initial value of variance parameter xfa2 is missing; a structure with starting values needs a value for every parameter"),
  list("missing XFA loading among given starts", xfa_trial(function(s) { s$initial[9] <- NaN; s }),
       "The initial value of variance parameter xfa9 is missing"),
  list("second component one level short", xfa_trial(second = 9L),
       "Gparam element EG: the orders of its components \\(7 x 9\\) do not multiply to the term's 70 levels"),
  list("second component one level long", xfa_trial(second = 11L),
       "Gparam element EG: the orders of its components \\(7 x 11\\) do not multiply to the term's 70 levels"),
  list("XFA order without the factor levels", xfa_trial(function(s) { s$struc[1] <- 6L; s }),
       "Gparam element EG: the orders of its components \\(6 x 10\\) do not multiply to the term's 70 levels"),
  list("component of order 0", xfa_trial(second = 0L),
       "Gparam element EG: the orders of its components \\(7 x 0\\)"),
  list("negative scale of a linked variance", links(c(1, 1), c(1, -2)),
       "model frame attribute 'vcc': the scale of parameter C is -2; a variance is linked by a positive scale"),
  list("negative scale of the leading variance", links(c(1, 1), c(-1, 1)),
       "model frame attribute 'vcc': the scale of parameter B is -1"),
  list("missing group label of a later link", links(c(1, NA), c(1, 2)),
       "model frame attribute 'vcc': the group label 'eq' of parameter C is missing"),
  list("missing group label of the first link only", links(c(NA, 1), c(1, 2)),
       "model frame attribute 'vcc': the group label 'eq' of parameter B is missing"),
  list("NA as the missing-value code", with_dpmv(NA_real_),
       "model frame: attribute 'dpmv' \\(the missing-value code\\) must be a number, not NA"),
  list("NaN as the missing-value code", with_dpmv(NaN),
       "model frame: attribute 'dpmv' \\(the missing-value code\\) must be a number, not NA"),
  list("infinite covariate", { a <- fixture_aidata(); a$model_frame$x[2] <- Inf; a },
       "Data record 2 has the value Inf in column 3 \\(x\\), which a model term reads; data values must be finite numbers or NA"),
  list("NaN covariate", { a <- fixture_aidata(); a$model_frame$x[5] <- NaN; a },
       "Data record 5 has the value NaN in column 3 \\(x\\)"),
  list("infinite code of a factor held as doubles", {
         a <- fixture_aidata(); a$model_frame$A <- as.numeric(a$model_frame$A); a$model_frame$A[4] <- -Inf; a },
       "Data record 4 has the value -Inf in column 2 \\(A\\)"),
  list("levels of a factor at the integer maximum", {
         a <- fixture_aidata(); a$tamInter$flev[1] <- .Machine$integer.max; a },
       "Factor 1 \\(y\\) has 2147483647 levels \\(tamInter element 'flev'\\), more than the 1000000 words of the workspace"),
  list("link of a random structure to a known record that does not exist", xfa_trial(function(s) {
         s$struc[9] <- -.Machine$integer.max; s }),
       "Gparam element EG component 1: word 9 of its structure record \\(-2147483647\\) links it to known record 2147483647; there are 0"),
  list("link of the residual structure to a known record that does not exist", {
         a <- fixture_aidata(); a$Rparam$R$units$struc[9] <- -3L; a },
       "Rparam section 1 component 1: word 9 of its structure record \\(-3\\) links it to known record 3; there are 0"),
  # Covariates whose sums of squares overflow: by one square, or by a sum of
  # finite squares (which used to drop the covariate as singular).
  list("covariate whose square overflows", { a <- fixture_aidata(); a$model_frame$x[2] <- 1e308; a },
       "Data record 2 has the value 1e\\+308 in column 3 \\(x\\), a covariate whose sum of squares overflows"),
  list("covariate whose finite squares overflow their sum", {
         a <- fixture_aidata(); a$model_frame$x[c(1, 4)] <- -1e154; a },
       "Data record 4 has the value -1e\\+154 in column 3 \\(x\\), a covariate whose sum of squares overflows"),
  # Unstructured terms left without any starting value.
  list("unstructured term of one structure without starting values", {
         a <- fixture_aidata()
         a$Gparam$B <- list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                            tgamma = 1L, size = 4L), B = us_without_starts(4L))
         a },
       "Gparam element B: all initial values of its structures are missing; component 1 \\(us\\) needs starting values"),
  list("unstructured by identity without starting values", met_fixture(small_met, us_without_starts(7L)),
       "Gparam element EG: all initial values of its structures are missing; component 1 \\(us\\) needs starting values")
))

test_that("bad fit input gives its R error, in a process that goes on working", {
  good <- run_aidata(fixture_aidata())
  res <- child_fits(lapply(bad_cases, `[[`, 2), good = fixture_aidata())
  for (i in seq_along(bad_cases)) {
    r <- res[[i]]
    label <- paste0(bad_cases[[i]][[1]], ": ", r$status, " ", if (is.null(r$msg)) "" else r$msg)
    expect_identical(r$status, "error", label = label)
    expect_match(if (is.null(r$msg)) "" else r$msg, bad_cases[[i]][[3]], label = label)
    expect_identical(r$after, good, label = bad_cases[[i]][[1]])
  }
})

test_that("legal extremes still fit: tiny responses, and a large iteration limit that is not reserved", {
  a <- set_y(fixture_aidata(), 1e-310)
  r <- run_aidata(a)
  b <- set_y(fixture_aidata(), 0)
  expect_equal(r$loglik, run_aidata(b)$loglik)
  # 1e8 iterations allowed: nothing is reserved for them, so the fit runs in a
  # process capped at 1.5 GB of address space.
  out <- capped_child(c("a <- fixture_aidata(options = list(maxit = 1e8))",
                        "r <- run_aidata(a)",
                        "cat('converge', r$converge, 'passes', ncol(r$trace), '\\n')"),
                      1500000)
  expect_true(any(grepl("converge 1 passes [0-9]+", out)), label = paste(out, collapse = "\n"))
})

test_that("covariances may be linked by a negative scale", {
  # Only a variance times a negative scale is refused: the covariances 2:1
  # and 3:1 of an unstructured matrix may be tied with opposite signs.
  a <- met_fixture(met_case(1L), us_component(6L))
  attr(a$model_frame, "vcc") <- matrix(c(1, 1, 1, -1), 2, 2,
                                       dimnames = list(c("2:1", "3:1"), c("eq", "scale")))
  f <- suppressWarnings(run_aidata(a))
  expect_true(finite_fit(f))
  expect_identical(f$converge, 1L)
  expect_equal(f$gammas[["3:1"]], -f$gammas[["2:1"]])
  expect_identical(unname(f$gammas.con["3:1"]), 5L)
})

test_that("pedigree codes must be whole numbers", {
  expect_error(ainverse(c(0, 0, 1), c(0, 0, 2), pmat = c(0, 0, 0, 0, 1.5, 2)),
               "ainverse: parent code 1.5 of row 3 is not a whole number")
  ped <- cbind(c(1, 2, 3), c(0, 0, 1), c(0, 0, 2.25))
  expect_error(.Call(aireml:::C_sortped, list(col4 = -1, fg = 0, levels = c("a", "b", "c")), ped),
               "sortped: the parent 2 code in row 3 is 2.25; codes are whole numbers")
  # Whole numbers given as doubles are taken.
  expect_silent(ainverse(c(0, 0, 1), c(0, 0, 2), pmat = c(0, 0, 0, 0, 1, 2)))
})

test_that("extreme positive starts reach the REML optimum with the design's own rank", {
  skip_if_not_installed("lme4")
  data("Dyestuff", package = "lme4", envir = environment())
  ref <- lme4::lmer(Yield ~ 1 + (1 | Batch), Dyestuff, REML = TRUE)
  vc <- as.data.frame(lme4::VarCorr(ref))$vcov
  ll <- as.numeric(logLik(ref)) + 0.5 * 29 * log(2 * pi)
  starts <- list(c(R = 1e-10, B = 0.1), c(R = 1e-9, B = 0.1), c(R = 1e8, B = 0.1),
                 c(R = 1e10, B = 0.1), c(R = 1, B = 1e-7), c(R = 1, B = 1e7),
                 c(R = 2.5, B = 0.1))
  for (s in starts) {
    a <- fixture_lmm(Dyestuff, "Yield", random = "Batch")
    a$Rparam$R$variance$initial[] <- s[["R"]]
    a$Gparam$Batch$variance$initial[] <- s[["B"]]
    far <- s[["B"]] / s[["R"]] < 1e-4 || s[["B"]] / s[["R"]] > 1e4
    warns <- character(0)
    fit <- withCallingHandlers(run_aidata(a), warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    label <- paste(names(s), s, collapse = " ")
    expect_identical(warns, if (far) grep("starting value of variance parameter Batch", warns, value = TRUE)
                            else character(0), label = label)
    expect_identical(length(warns), as.integer(far), label = label)
    expect_equal(fit$loglik, ll, tolerance = 1e-6, label = label)
    expect_identical(fit$nedf, 29L, label = label)
    expect_identical(fit$converge, 1L, label = label)
    expect_equal(unname(fit_components(fit, "Batch")), vc, tolerance = 1e-4, label = label)
  }
})

test_that("a covariate nearly a multiple of the constant is refused by name; a smaller shift fits the same model", {
  # Normal, binomial and Poisson models of 1000 to 2500 records with a fixed
  # factor and a covariate x in (0, 1) (0 to 5 for the normal one).
  b <- fuzz_fit_bases(real = TRUE)
  set.seed(9L)
  i <- seq_len(2500L) - 1L
  y <- 10 + c(0, 1, -1, 0.5, 2)[i %% 5L + 1L] + rnorm(120, sd = 0.8)[i %% 120L + 1L] + rnorm(2500L)
  b$vc <- fixture_aidata(n = 2500L, fixed = "A", covariates = "x", random = "B",
                         levels = c(A = 5L, B = 120L), seed = 9L, data = list(y = round(y, 3)))
  quiet <- function(a) suppressMessages(suppressWarnings(run_aidata(a)))
  shift <- function(a, c) {
    at <- attributes(a$model_frame)
    a$model_frame$x <- a$model_frame$x + c
    for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(a$model_frame, k) <- at[[k]]
    a
  }
  for (nm in c("vc", "binomial", "poisson")) {
    r <- quiet(b[[nm]])
    for (c in c(1e3, -2e3)) {
      f <- quiet(shift(b[[nm]], c))
      # A shift of the covariate is a reparameterisation: the same REML
      # log-likelihood and slope.
      expect_lt(abs(f$loglik - r$loglik), 1e-4)
      expect_equal(f$coefficients["x", 1], r$coefficients["x", 1], tolerance = 1e-5, info = paste(nm, c))
    }
    for (c in c(1e6, -1e8))
      expect_error(quiet(shift(b[[nm]], c)),
                   "The covariate x \\(data column [0-9]+\\) has the standard deviation .* about its mean -?1e\\+0[68] .*nearly a multiple of the constant.*centre the covariate",
                   info = paste(nm, c))
  }
})

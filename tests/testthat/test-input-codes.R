# Codes that come from R (family and link, thresholds, prediction term-list
# codes, control options, semivariogram types) are checked against the
# values they have a meaning for: any other value is refused by name, with
# the values accepted, on every kind of model, instead of being fitted as
# another model.

code_error <- function(a) {
  tryCatch({
    suppressWarnings(suppressMessages(run_aidata(a)))
    "no error"
  }, error = conditionMessage)
}

with_family <- function(a, id = NULL, link = NULL, trait = 1L) {
  f <- attr(a$model_frame, "family")
  while (length(f) < trait) f[[length(f) + 1L]] <- f[[1]]
  if (!is.null(id)) f[[trait]]$id <- as.integer(id)
  if (!is.null(link)) f[[trait]]$link <- as.integer(link)
  attr(a$model_frame, "family") <- f
  a
}

# The fuzz bases, an animal model and a Matern residual, at real size.
matern_base <- function()
  within_workspace(residual_spatial_fixture(residual_field(seed = 2L, n = 250L), 9L,
                                            c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L)), 2e7)
code_bases <- function() {
  b <- fuzz_fit_bases(real = TRUE)
  b$animal <- large_animal_fixture(5000L, 4000L)
  b$matern <- matern_base()
  b
}

test_that("family codes outside the families fitted are refused on every kind of model", {
  bases <- code_bases()
  fam <- paste("element 'id' is %d, which is no family this version fits; the family codes are",
               "1 (normal), 2 (binomial), 3 (Poisson), 4 (Gamma), 5 (negative binomial) and 9",
               "(cumulative multinomial)")
  # 0 and -1 with any link read as a normal model (their product with the
  # link is not above 1); 65536 with link 65536 overflows 32 bits to 0;
  # 6 to 8 have no GLM step.
  codes <- list(c(0L, 1L), c(0L, 5L), c(-1L, 1L), c(-1L, -5L), c(65536L, 65536L),
                c(.Machine$integer.max, 2L), c(7L, 1L), c(10L, 1L))
  for (nm in names(bases)) for (cl in codes) {
    msg <- code_error(with_family(bases[[nm]], cl[1], cl[2]))
    expect_identical(msg, paste0("model frame family 1: ", sprintf(fam, cl[1])),
                     label = paste(nm, cl[1], cl[2]))
  }
  # A link that is no link code, for a family that is one.
  msg <- code_error(with_family(bases$binomial, 2L, 0L))
  expect_match(msg, "^model frame family 1: element 'link' is 0, which is no link code; the codes are 1")
})

test_that("a later trait of another family than the normal one is refused, whatever the first", {
  a <- fuzz_fit_bases(real = TRUE)$bivariate  # one family per trait
  for (first in list(c(1L, 1L), c(2L, 2L))) {
    b <- with_family(with_family(a, first[1], first[2]), 2L, 2L, trait = 2L)
    expect_identical(code_error(b), paste(
      "Generalized models of several traits take the family of the first trait only; trait 2",
      "(family 2, link 2) has no working variate (later traits must be normal with the identity link)"),
      label = paste("first trait family", first[1]))
  }
  # Two normal traits with the identity link are the model fitted.
  ok <- with_family(a, 1L, 1L, trait = 2L)
  expect_identical(run_aidata(ok)$converge, 1L)
})

test_that("thresholds are refused for families that have none", {
  bases <- code_bases()
  for (nm in names(bases)) for (thr in c(2L, 3L, -1L)) {
    a <- bases[[nm]]
    tr <- attr(a$model_frame, "traits")
    tr$thrlevels <- thr
    attr(a$model_frame, "traits") <- tr
    id <- attr(a$model_frame, "family")[[1]]$id
    expect_identical(code_error(a), sprintf(paste0(
      "model frame attribute 'traits' element 'thrlevels' is %d; only a cumulative multinomial ",
      "response (family 9) has thresholds: for family %d give 0 or 1"), thr, id),
      label = paste(nm, thr))
  }
})

test_that("prediction term-list codes other than negative, 0 and 1 are refused", {
  a <- fuzz_fit_bases(real = TRUE)$prediction
  a$aiPredict$nptabl[14] <- 1L
  nf <- length(a$tamInter$neword)
  ref <- suppressWarnings(run_aidata(a))
  for (code in c(2L, 5L, 99L, .Machine$integer.max)) {
    b <- a
    b$aiPredict$ivals <- c(rep(0L, nf - 1L), code)
    term <- a$tamInter$facnam[a$tamInter$neword[nf]]
    expect_identical(code_error(b), sprintf(paste0(
      "aiPredict: statement 1: the term list (ivals %d) gives model term %d (%s) the code %d; a code is ",
      "negative (the term is left out), 0 (the default rules) or 1 (the term is used, also where it ",
      "is random)"), nf, nf, term, code), label = code)
  }
  # The codes that have a meaning: 0 is the default rules (as no list); a
  # negative code leaves the random term out (as 0 does for a random term
  # averaged without weights); 1 adds its average, which is 0 at the BLUPs'
  # mean of 0 only up to rounding.
  values <- function(f) as.vector(f$prdvals)
  b <- a
  b$aiPredict$ivals <- rep(0L, nf)
  expect_equal(values(suppressWarnings(run_aidata(b))), values(ref))
  b$aiPredict$ivals <- c(rep(0L, nf - 1L), -1L)
  expect_equal(values(suppressWarnings(run_aidata(b))), values(ref))
  b$aiPredict$ivals <- c(rep(0L, nf - 1L), 1L)
  expect_equal(values(suppressWarnings(run_aidata(b)))[1:3], values(ref)[1:3], tolerance = 1e-8)
})

test_that("control codes outside their values are refused with the values they take", {
  a <- fixture_aidata()
  for (v in c(-2L, -100L)) {
    a$aiOptions$denDF <- v
    expect_identical(code_error(a), sprintf(paste0(
      "aiOptions: key 'denDF' is %d; it takes -1 (no denominator df), 0 (the default method), 1 ",
      "(numerical derivatives) or 2 and above (algebraic derivatives)"), v))
  }
  a <- fixture_aidata()
  for (v in c(-1L, 100L)) {
    a$aiOptions$pxem <- v
    expect_identical(code_error(a), sprintf(paste0(
      "aiOptions: key 'pxem' is %d; it takes two digits: the tens the iterations of forced PX-EM, ",
      "the units the EM variant"), v))
  }
  a <- fixture_aidata()
  for (v in list(NA_real_, -1, Inf)) {
    a$aiOptions$spline.step <- list(spl = v, dev = 0, pol = 0)
    expect_identical(code_error(a), sprintf(paste0(
      "aiOptions: key 'spline.step' element 'spl' is %s; a spline step is a finite number, 0 or above"),
      format(v)))
  }
})

# A fit that cannot go on ends with the system's message and what the
# library knows of its cause: the variance parameters whose rows of the AI
# matrix are singular (by name) and the likely cause in the data, each failed
# pass of a fit aborted after too many of them, the invalid response of a
# generalized model, residual sections that cover no design rows, and a known
# inverse that is not what it is declared to be.  The cases are the failures
# users meet on every kind of model, at real size.

one_level <- function(a, col, level = 1L)
  with_data_column(a, col, function(x) factor(rep(levels(x)[level], length(x)), levels = levels(x)))
constant_response <- function(a) with_data_column(a, attr(a$model_frame, "traits")$lhs[1], function(x) rep(3, length(x)))
fit_message <- function(a) {
  tryCatch({
    suppressWarnings(suppressMessages(run_aidata(a)))
    "no error"
  }, error = conditionMessage)
}

test_that("singularities of the AI matrix name the parameters and the likely cause on every kind of model", {
  b <- fuzz_fit_bases(real = TRUE)
  animal <- large_animal_fixture(5000L, 4000L)
  matern <- within_workspace(residual_spatial_fixture(residual_field(seed = 2L, n = 250L), 9L,
                                                      c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L)), 2e7)
  n <- nrow(b$prediction$model_frame)
  per_record <- fixture_aidata(n = n, levels = c(A = 3L, B = n))
  per_record$model_frame$B <- factor(seq_len(n))
  sing <- "^Singularit(ies|y) in the (average information|Average Information) matrix\\.\n"
  cases <- list(
    list("variance components, B at one level", one_level(b$prediction, "B"),
         "The row of the variance parameter 'B' in the AI matrix is singular: it cannot be estimated from these data.\nLikely cause: the random term B has records at only one of its 60 levels"),
    list("binomial GLMM, B at one level", one_level(b$binomial, "B", 7L),
         "'B' in the AI matrix is singular.*Likely cause: the random term B has records at only one of its 100 levels"),
    list("Poisson GLMM, B at one level", one_level(b$poisson, "B"),
         "'B' in the AI matrix is singular.*the random term B has records at only one of its 100 levels"),
    list("two traits, sire at one level", one_level(b$bivariate, "sire"),
         "'1:1' of trait:sire!g1, '2:1' of trait:sire!g1 and '2:2' of trait:sire!g1 in the AI matrix are singular.*the random term trait:sire has records at only one of its 100 levels"),
    list("animal model, one animal", one_level(animal, "animal", 2000L),
         "'animal' in the AI matrix is singular.*the random term animal has records at only one of its 5000 levels"),
    list("B with one record per level", per_record,
         "'R' in the AI matrix is singular.*the random term B has one record at each of its 1200 levels used"),
    list("two traits, the second missing", with_data_column(b$bivariate, "y2", function(x) rep(NA_real_, length(x))),
         "'2:2' of R!trait in the AI matrix are singular.*Likely cause: the response y2 is missing in every record"),
    list("Poisson GLMM, constant response", constant_response(b$poisson),
         "'B' in the AI matrix is singular.*the response y is constant \\(3 in every record with a value\\)"),
    list("AR1 residual, weights 1e-300", with_record_weights(b$ar1, rep(1e-300, nrow(b$ar1$model_frame))),
         "'phi' in the AI matrix is singular.*the record weights \\(column w\\) are all 1e-300"),
    list("Matern residual, weights 1e-300", with_record_weights(matern, rep(1e-300, 250)),
         "'phi' in the AI matrix is singular.*the record weights \\(column w\\) are all 1e-300"),
    list("variance components, one weight 1e300",
         with_record_weights(b$prediction, c(1e300, rep(1, n - 1))),
         "'B' in the AI matrix is singular.*the record weights \\(column w\\) range from 1 to 1e\\+300"))
  for (cs in cases) {
    msg <- fit_message(cs[[2]])
    expect_match(msg, sing, label = cs[[1]])
    expect_match(msg, cs[[3]], label = paste(cs[[1]], ":", msg))
  }
})

test_that("a constant response is named where the log-likelihood at the start is not finite", {
  b <- fuzz_fit_bases(real = TRUE)
  b$matern <- within_workspace(residual_spatial_fixture(residual_field(seed = 2L, n = 250L), 9L,
                                                        c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L)), 2e7)
  for (nm in c("ar1", "spatial", "matern", "prediction"))
    expect_identical(fit_message(constant_response(b[[nm]])), paste0(
      "The log-likelihood at the starting values is not finite; check the scale of the response and ",
      "of the starting values\nLikely cause: the response y is constant (3 in every record with a value): ",
      "it has no variation to fit."), label = nm)
})

test_that("a fit aborted after too many exceptions lists each failed pass and its parameter", {
  b <- fuzz_fit_bases(real = TRUE)$bivariate
  a <- with_data_column(b, "y2", function(x) ifelse(x == -1e-37, x, 7))
  msg <- fit_message(a)
  lines <- strsplit(msg, "\n")[[1]]
  expect_identical(lines[1:2], c("The estimation was aborted; too many exceptions.",
                                 "The passes that failed, each stepped back from with a smaller step:"))
  expect_length(grep("^iteration [0-9]+: the log-likelihood fell from -?[0-9.e+]+ to -?[0-9.e+]+ after '[^']+' of [^ ]+ moved from", lines), 4L)
  expect_identical(lines[7], "Likely cause: the response y2 is constant (7 in every record with a value): it has no variation to fit.")
  # With fail = "soft" the same text is the warning and the fit returns.
  a$aiOptions$fail <- "soft"
  w <- character(0)
  f <- withCallingHandlers(suppressMessages(run_aidata(a)),
                           warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
  expect_true(msg %in% w)
  expect_identical(f$converge, 0L)
})

test_that("a fit none of whose passes counts names the values held fixed", {
  # The residual variance of two traits held at 1e-300: every pass from the
  # start is an exception, with nothing it fell from.
  a <- bivariate_fixture(bivariate_case(nsire = 60L, per = 5L))
  a$Rparam[[1]]$variance$initial[] <- 1e-300
  a$Rparam[[1]]$variance$con <- "F"
  lines <- strsplit(fit_message(a), "\n")[[1]]
  expect_length(grep("^iteration 1: the log-likelihood at the starting values is -[0-9.]+e\\+30[0-9]$", lines), 4L)
  expect_identical(lines[length(lines)],
                   paste0("No pass from the starting values counted: check the starting values against the scale ",
                          "of the response, and the values held fixed (con \"F\"), which no step changes: 'R' = 1e-300"))
})

test_that("a Matern range the update takes below 0 is named as the cause, at the value that failed", {
  # One response of 1e7 among 500 plots: the first step overshoots phi past
  # 0; the message gives that value, not the one the fit stepped back to.
  cs <- grid_field(seed = 5L, nx = 25L, ny = 20L)
  cs$data$y[430] <- 1e7
  a <- residual_spatial_fixture(cs, 9L, c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L))
  a$aiOptions$workspace <- 3e7
  msg <- fit_message(a)
  expect_match(msg, paste0("^Variance structure is not positive definite \\(structure R!units, Matern, ",
                           "at phi = -[0-9.e-]+, nu = 0.5\\); likely cause: the update took phi to -[0-9.e-]+, ",
                           "outside its range \\(above 0\\)"))
})

test_that("invalid responses of a generalized model name the record and the reason in the error", {
  b <- fuzz_fit_bases(real = TRUE)
  big <- with_data_column(b$binomial, "y", function(y) replace(y, 5, 1e300))
  expect_identical(fit_message(big), paste0(
    "Errors in GLM.\ndata record 5 has the binomial count 1e+300, outside 0 to its total 1 (a response ",
    "above 1 makes every response a count of its total; proportions lie from 0 to 1)"))
  half <- with_data_column(b$binomial, "y", function(y) replace(y, c(5, 9), c(2.5, 3)))
  expect_identical(fit_message(half), paste0(
    "Errors in GLM.\n2 responses of y are invalid for the family; the first: data record 5 has the ",
    "binomial count 2.5, outside 0 to its total 1 (a response above 1 makes every response a count of its ",
    "total; proportions lie from 0 to 1)"))
  neg <- with_data_column(b$poisson, "y", function(y) replace(y, 800, -2))
  expect_identical(fit_message(neg), "Errors in GLM.\ndata record 800 has the Poisson count -2, below 0")
})

test_that("residual sections that cover no design rows are explained", {
  b <- fuzz_fit_bases(real = TRUE)
  for (nm in c("ar1", "bivariate", "prediction")) {
    a <- b[[nm]]
    a$Rparam <- list()
    rows <- nrow(a$model_frame) * length(attr(a$model_frame, "traits")$lhs)
    expect_identical(fit_message(a), sprintf(paste0(
      "Variance structure does not match data\nRparam holds no residual section: a fit needs one at least, ",
      "whose sizes cover the %d design rows (records with a response, times traits)"), rows), label = nm)
  }
  # Sections that cover too few rows, the structure sized to match.
  a <- b$prediction
  a$Rparam$R$variance$size <- 1100L
  a$Rparam$R$units$struc[1] <- 1100L
  expect_identical(fit_message(a), paste0(
    "Variance structure does not match data\nThe residual sections of Rparam cover 1100 design rows ",
    "(their 'size'), but the data give 1200 (records with a response, times traits)"))
})

test_that("a known inverse declared positive definite with a diagonal of 0 or below is refused by its row", {
  a <- large_animal_fixture(5000L, 4000L)
  ref <- run_aidata(a)
  tr <- a$ginverse$obj$Gmat
  diag_at <- which(tr[, 1] == tr[, 2])
  # The sire with the most offspring, as a user's sign error would hit.
  row <- 1050L
  for (v in c(-12, 0, NA)) {
    b <- a
    b$ginverse$obj$Gmat[diag_at[row], 3] <- if (is.na(v)) -tr[diag_at[row], 3] else v
    shown <- if (is.na(v)) format(-tr[diag_at[row], 3]) else format(v)
    expect_identical(fit_message(b), sprintf(paste0(
      "Known matrix Gmat is given as an inverse declared positive definite (singG \"pd\"), but its ",
      "diagonal element of row %d (animal%d) is %s: the diagonal of a positive definite matrix is ",
      "positive; recalculate the inverse"), row, row, shown))
  }
  # The same inverse as a dense matrix (a small one) and as a packed vector.
  cs <- animal_case(na = 60L, nbase = 10L, nrec = 80L)
  dense <- as.matrix(dense_from_triplets(cs$ainv, cs$na))
  dense[7, 7] <- -dense[7, 7]
  for (form in list(dense, dense[upper.tri(dense, diag = TRUE)])) {
    kn <- fixture_known(form, 1L, logdet = attr(cs$ainv, "logdet"))
    expect_match(fit_message(animal_fixture(cs, kn)),
                 "^Known matrix Gmat is given as an inverse declared positive definite .*row 7 is -[0-9.]+:")
  }
  # Declared otherwise, or rows of genetic groups, are not checked here.
  expect_identical(ref$converge, 1L)
})

# Every native entry is registered and reachable both through its routine
# object (C_name) and by its name with PACKAGE = "aireml"; called with
# arguments of the wrong kind each ends with its own R error.
test_that("every registered entry is callable by routine object and by name", {
  routines <- getDLLRegisteredRoutines("aireml")$.Call
  expected <- c("aidata", "aidata_tables", "ainverse", "sortped", "smisg", "us2fa", "aimatrix",
                "tamvgram", "spl_knots", "splinek")
  expect_true(all(expected %in% names(routines)))
  ns <- asNamespace("aireml")
  for (nm in names(routines)) {
    nulls <- rep(list(NULL), routines[[nm]]$numParameters)
    by_object <- tryCatch(do.call(.Call, c(list(get(paste0("C_", nm), envir = ns)), nulls)),
                          error = conditionMessage)
    by_name <- tryCatch(do.call(.Call, c(list(nm), nulls, PACKAGE = "aireml")),
                        error = conditionMessage)
    expect_identical(by_name, by_object, info = nm)
    expect_false(grepl("not available|load table|symbol", by_name), info = nm)
  }
})

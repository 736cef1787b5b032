test_that("an entry that fails raises an R error and leaves R usable", {
  expect_error(.Call(aireml:::C_sortped, list(), list()), "sortped")
  expect_equal(1 + 1, 2)
})

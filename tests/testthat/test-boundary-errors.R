# The .Call boundary: an entry that fails raises an R error with the entry's
# text after its C++ frames have unwound, and leaves nothing behind: the next
# call of the same entry runs as in a fresh session, with the same result and
# nothing on the console (no warning or message of the failed call, no note
# of R's that the call left the protection stack unbalanced).

ordered_ped <- function() {
  list(list(col4 = -1, fg = 0, levels = letters[1:4]),
       matrix(c(1L, 0L, 0L, 2L, 0L, 0L, 3L, 1L, 2L, 4L, 3L, 2L), ncol = 3, byrow = TRUE))
}

test_that("an entry that fails raises an R error and leaves R usable", {
  args <- ordered_ped()
  before <- .Call(aireml:::C_sortped, args[[1]], args[[2]])
  err <- expect_error(.Call(aireml:::C_sortped, list(), list()), "sortped")
  expect_s3_class(err, "error")
  # A failure whose arguments were read half-way (the levels are there, the
  # pedigree is not a matrix) ends the same way.
  expect_error(.Call(aireml:::C_sortped, args[[1]], 1:5), "sortped")
  console <- capture.output(
    expect_silent(after <- .Call(aireml:::C_sortped, args[[1]], args[[2]])), type = "message")
  expect_identical(console, character(0))
  expect_identical(after, before)
  expect_equal(matrix(after[[1]], ncol = 3), args[[2]], ignore_attr = TRUE)
})

# sortped: pedigree ordering (parents before offspring), insertion of
# parent-only individuals and the fourth column.

sortped <- function(ped, levels, col4 = -1, fg = 0) {
  .Call(aireml:::C_sortped, list(col4 = col4, fg = fg, levels = levels),
        matrix(as.integer(ped), ncol = 3))
}

as_rows <- function(res) matrix(res[[1]], ncol = 3)

test_that("an ordered pedigree comes back unchanged and silently", {
  ped <- rbind(c(1, 0, 0), c(2, 0, 0), c(3, 1, 2), c(4, 3, 2))
  expect_silent(res <- sortped(ped, letters[1:4]))
  expect_equal(as_rows(res), ped, ignore_attr = TRUE)
  expect_null(res[[2]])
})

test_that("parents without rows are inserted first, the given rows follow in order", {
  ped <- rbind(c(3, 1, 2), c(4, 1, 2))
  msgs <- capture_messages(res <- sortped(ped, c("s", "d", "x", "y")))
  expect_equal(msgs, "Pedigree ordered: 2 inserted, 0 moved, 2 passes\n")
  expect_equal(as_rows(res), rbind(c(1, 0, 0), c(2, 0, 0), c(3, 1, 2), c(4, 1, 2)),
               ignore_attr = TRUE)
})

test_that("a parent listed after its offspring moves to the front, over several passes", {
  ped <- rbind(c(3, 1, 2), c(1, 0, 0), c(2, 0, 0))
  out <- capture_messages(res <- sortped(ped, c("p", "q", "o")))
  expect_equal(out, "Pedigree ordered: 0 inserted, 2 moved, 2 passes\n")
  expect_equal(as_rows(res), rbind(c(1, 0, 0), c(2, 0, 0), c(3, 1, 2)), ignore_attr = TRUE)
  # a <- b <- c listed child first: c moves in two passes, one summary line
  ped <- rbind(c(1, 2, 0), c(2, 3, 0), c(3, 0, 0))
  out <- capture_messages(res <- sortped(ped, c("a", "b", "c")))
  expect_equal(out, "Pedigree ordered: 0 inserted, 2 moved, 3 passes\n")
  expect_equal(as_rows(res), rbind(c(3, 0, 0), c(2, 3, 0), c(1, 2, 0)), ignore_attr = TRUE)
})

test_that("with debug set, every insertion and move of every pass goes to fort.19", {
  skip_if_not_installed("withr")
  withr::local_dir(withr::local_tempdir())
  ped <- rbind(c(1, 2, 0), c(2, 3, 0), c(3, 4, 0))
  params <- list(col4 = -1, fg = 0, levels = c("a", "b", "c", "d"), debug = 1)
  out <- capture_messages(res <- .Call(aireml:::C_sortped, params, matrix(as.integer(ped), ncol = 3)))
  expect_equal(out, "Pedigree ordered: 1 inserted, 2 moved, 4 passes\n")
  expect_equal(readLines("fort.19"),
               c("Pedigree  order (P1): Individual \"b\" moved to record 1",
                 "Pedigree  order (P1): Individual \"c\" moved to record 2",
                 "Pedigree insert: Individual \"d\" inserted at record 3",
                 "Pedigree  order (P1): Individual \"c\" moved to record 1",
                 "Pedigree  order (P1): Individual \"d\" moved to record 2",
                 "Pedigree  order (P1): Individual \"d\" moved to record 1"))
  expect_equal(as_rows(res), rbind(c(4, 0, 0), c(3, 4, 0), c(2, 3, 0), c(1, 2, 0)), ignore_attr = TRUE)
  expect_error(.Call(aireml:::C_sortped, modifyList(params, list(debug = c(1, 1))),
                     matrix(as.integer(ped), ncol = 3)), "sortped: debug")
})

# The passes as the ordering rule states them, one pass at a time in R: the
# individuals without a row or after one of their offspring go to the front in
# level order, the others keep their order, until a pass moves nothing.
passes_in_r <- function(ped, n) {
  rows <- matrix(as.integer(ped), ncol = 3)
  passes <- 0
  repeat {
    passes <- passes + 1
    r <- match(seq_len(n), rows[, 1])
    a <- match(seq_len(n), rows[, 2]); b <- match(seq_len(n), rows[, 3])
    ins <- is.na(r) & (!is.na(a) | !is.na(b))
    mv <- ins | (!is.na(r) & ((!is.na(a) & a < r) | (!is.na(b) & b < r)))
    if (!any(mv)) break
    front <- which(mv)
    par <- rows[match(front, rows[, 1]), 2:3, drop = FALSE]
    par[is.na(par)] <- 0L
    rows <- rbind(cbind(front, par), rows[!rows[, 1] %in% front, , drop = FALSE])
  }
  list(rows = unname(rows), passes = passes)
}

test_that("shuffled chains and pedigrees come out as the passes order them", {
  set.seed(11)
  pd <- random_pedigree(1500, pool = 40)
  chain <- cbind(1:400, c(0, 1:399), 0)
  # descending codes down the chain: a parent after its offspring in level order
  rev_chain <- cbind(400:1, c(0, 400:2), 0)
  cases <- list(
    chain = list(ped = chain[sample(400), ], n = 400),
    rev_chain = list(ped = rev_chain[sample(400), ], n = 400),
    two_chains = list(ped = rbind(chain, rev_chain + cbind(400, 400 * (rev_chain[, 2] > 0), 0))[sample(800), ],
                      n = 800),
    pedigree = list(ped = cbind(1:1500, pd$p1, pd$p2)[sample(1500), ], n = 1500),
    # founders only as parents: inserted, and the rest shuffled
    inserted = list(ped = cbind(1:1500, pd$p1, pd$p2)[-(1:6), ][sample(1494), ], n = 1500))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    want <- passes_in_r(cs$ped, cs$n)
    msg <- capture_messages(res <- sortped(cs$ped, as.character(seq_len(cs$n))))
    expect_equal(as_rows(res), want$rows, ignore_attr = TRUE, info = nm)
    expect_match(msg, sprintf(" moved, %d passes\n$", want$passes), info = nm)
    # the passes followed record by record give the same rows
    dbg <- local({
      old <- setwd(tempdir())
      on.exit(setwd(old))
      suppressMessages(.Call(aireml:::C_sortped,
                             list(col4 = -1, fg = 0, levels = as.character(seq_len(cs$n)), debug = 1),
                             matrix(as.integer(cs$ped), ncol = 3)))
    })
    expect_identical(dbg, res, info = nm)
  }
})

test_that("the fourth column travels with its rows; generations of selfing become F", {
  ped <- rbind(c(3, 1, 2), c(1, 0, 0), c(2, 0, 0))
  suppressMessages(r <- sortped(ped, c("p", "q", "o"), col4 = c(0.1, 3, NA)))
  expect_equal(r[[2]], c(1 - 0.5^3, 0, 0.1))
  r <- sortped(rbind(c(1, 0, 0), c(2, 1, 0)), c("a", "b"), col4 = c(3, 2), fg = NA)
  expect_equal(r[[2]], c(3, 2))
  # inserted individuals get fg
  suppressMessages(r <- sortped(rbind(c(2, 1, 0)), c("a", "b"), col4 = 0.5, fg = 0.25))
  expect_equal(r[[2]], c(0.25, 0.5))
  expect_null(sortped(rbind(c(1, 0, 0)), "a", col4 = -1)[[2]])
  # converted once, however many passes the rows take: 60 generations give 1
  ped <- rbind(c(3, 2, 0), c(2, 1, 0), c(1, 0, 0))
  suppressMessages(r <- sortped(ped, c("a", "b", "c"), col4 = c(0, 0, 60), fg = 0))
  expect_equal(as_rows(r), ped[3:1, ], ignore_attr = TRUE)
  expect_identical(r[[2]], c(1 - 0.5^60, 0, 0))
})

test_that("a shuffled random pedigree is ordered, keeps its codes and inverts", {
  set.seed(7)
  pd <- random_pedigree(150, pool = 12)
  n <- 150
  founders <- which(pd$p1 == 0 & pd$p2 == 0)
  parents <- founders[founders %in% c(pd$p1, pd$p2)]
  keep <- setdiff(seq_len(n), parents[1:3])        # three founders only as parents
  ped <- cbind(keep, pd$p1[keep], pd$p2[keep])[sample(length(keep)), ]
  suppressMessages(res <- sortped(ped, sprintf("id%03d", 1:n)))
  rows <- as_rows(res)
  expect_setequal(rows[, 1], 1:n)
  pos <- match(0:n, c(0, rows[, 1])) - 1           # new row of each code, 0 for unknown
  expect_true(all(pos[rows[, 2] + 1] < seq_len(n)))
  expect_true(all(pos[rows[, 3] + 1] < seq_len(n)))
  expect_equal(rows[match(keep, rows[, 1]), 2:3], cbind(pd$p1[keep], pd$p2[keep]),
               ignore_attr = TRUE)
  # The order is what ainverse needs: recoded by row, the inverse matches.
  q1 <- pos[rows[, 2] + 1]; q2 <- pos[rows[, 3] + 1]
  A <- tabular_A(q1, q2)$A
  expect_close(dense_from_triplets(ainverse(q1, q2), n), solve(A), 1e-10)
})

test_that("cycles, bad codes and inconsistent rows are clear R errors", {
  cyc <- "sortped: the pedigree is cyclic: individual \"(a|b|c)\" is its own ancestor"
  expect_error(sortped(rbind(c(1, 1, 0)), "a"), "individual \"a\" is its own ancestor")
  expect_error(sortped(rbind(c(1, 3, 0), c(2, 1, 0), c(3, 0, 2)), c("a", "b", "c")), cyc)
  # a cycle above otherwise fine rows, not reachable from the first row
  expect_error(sortped(rbind(c(4, 0, 0), c(1, 2, 0), c(2, 3, 0), c(3, 0, 1)),
                       c("a", "b", "c", "d")), cyc)
  cases <- list(
    list(ped = rbind(c(1, 0, 0), c(2, 3, 0)), lev = c("a", "b"), msg = "parent 1 code in row 2 is 3"),
    list(ped = rbind(c(1, 0, 0), c(2, 0, -1)), lev = c("a", "b"), msg = "parent 2 code in row 2 is -1"),
    list(ped = rbind(c(0, 0, 0)), lev = "a", msg = "individual code in row 1 is 0"),
    list(ped = rbind(c(1, 0, 0), c(2, NA, 0)), lev = c("a", "b"), msg = "is NA"),
    list(ped = rbind(c(1, 0, 0), c(1, 0, 0)), lev = c("a", "b"), msg = "nrow\\(pedigree\\)\\+insertions"),
    list(ped = rbind(c(1, 0, 0)), lev = c("a", "b"), msg = "nrow\\(pedigree\\)\\+insertions"),
    list(ped = rbind(c(1, 0, 0), c(1, 0, 0), c(2, 0, 0)), lev = c("a", "b", "c"),
         msg = "nrow\\(pedigree\\)\\+insertions"))
  for (cs in cases) expect_error(sortped(cs$ped, cs$lev), cs$msg)
  expect_error(.Call(aireml:::C_sortped, list(col4 = -1, fg = 0, levels = "a"), c(1, 0, 0)),
               "matrix of 3 columns")
  expect_error(.Call(aireml:::C_sortped, list(col4 = -1, fg = 0), matrix(1L, 1, 3)),
               "'levels' is missing")
  expect_error(sortped(rbind(c(1, 0, 0), c(2, 1, 0)), c("a", "b"), col4 = 1), "col4 holds 1")
  expect_equal(sortped(rbind(c(1, 0, 0)), "a")[[1]], c(1L, 0L, 0L))  # R is alive
})

test_that("an argument of the wrong type or shape is refused by name", {
  ped <- rbind(c(1, 0, 0), c(2, 0, 0), c(3, 1, 2))
  lev <- c("a", "b", "c")
  call <- function(params, oldped = matrix(as.integer(ped), ncol = 3)) .Call(aireml:::C_sortped, params, oldped)
  base <- list(col4 = -1, fg = 0, levels = lev)
  cases <- list(
    list("fg of two values", list(modifyList(base, list(fg = c(0, 1)))),
         "sortped: fg must be a single number; it has 2 values"),
    list("fg a factor", list(modifyList(base, list(fg = factor(0)))), "sortped: fg must be numeric, not a factor"),
    list("col4 a factor", list(modifyList(base, list(col4 = factor(c(0, 0, 1))))),
         "sortped: col4 must be a numeric vector, not a factor"),
    list("col4 longer than the rows", list(modifyList(base, list(col4 = c(0, 0, 0, 0)))),
         "sortped: col4 holds 4 values for 3 pedigree rows"),
    list("oldped a data frame", list(base, as.data.frame(ped)),
         "sortped: oldped must be a numeric matrix of 3 columns (individual, parent 1, parent 2); it is a data frame"),
    list("oldped of 4 columns", list(base, cbind(ped, 0)),
         "sortped: oldped must be a numeric matrix of 3 columns (individual, parent 1, parent 2); it has 4 columns"))
  for (cs in cases) expect_error(do.call(call, cs[[2]]), cs[[3]], fixed = TRUE, info = cs[[1]])
})

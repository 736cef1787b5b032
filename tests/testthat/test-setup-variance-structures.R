# Variance-structure set-up: parameters with names, types and constraint
# codes, 16-word structure records, residual sections and the factor codes.

vfix <- function(...) fixture_aidata(..., options = list(denDF = -1L))
struc_rec <- function(tab, s) tab$struc[16L * (s - 1L) + 1:16]

test_that("scaled-identity random terms and an identity residual", {
  tab <- setup_tables(vfix())                      # model factors: 1, A, x, B
  expect_identical(tab$nfrstg, 5L)
  expect_identical(tab$ngamma, 6L)
  expect_identical(tab$gammas, c(0, 0, 0, 0, 0.1, 1))
  expect_identical(tab$gnames, c(rep("<NA>", 4), "B", "R"))
  expect_identical(tab$tgamma, c(0L, 0L, 0L, 0L, 2L, 1L))
  expect_identical(tab$gmcstr, c(0L, 0L, 0L, 0L, 1L, 1L))
  expect_identical(tab$rgmstr, tab$gmcstr)
  expect_identical(tab$tyfact, c(0L, 0L, 0L, 5L))  # nfactp + 1
  expect_identical(tab$nrsect, c(12L, 6L, 1L))     # size, nfactp + 2, first structure
  expect_identical(tab$nstruc, 1L)
  expect_identical(tab$nsect, 1L)
  expect_identical(tab$nspat, 1L)
  expect_identical(tab$snames, "R!units")
  expect_identical(struc_rec(tab, 1), c(12L, integer(15)))

  two <- setup_tables(vfix(random = c("B", "C")))  # factors 1, A, x, B, C
  expect_identical(two$tyfact, c(0L, 0L, 0L, 6L, 7L))
  expect_identical(two$gammas, c(0, 0, 0, 0, 0, 0.1, 0.1, 1))
  expect_identical(two$nrsect, c(12L, 8L, 1L))
})

test_that("a structured random term gets its record, parameters and factor code", {
  s <- fixture_struc(4L, 2L, 3L)
  s[13] <- 1L  # asks for the position of the last parameter
  gp <- list(B = list(
    variance = list(model = "ar1v", initial = c(v = NA_real_), con = "P", tgamma = 1L, size = 4L),
    B = list(struc = s, initial = c("B!cor" = 0.5, "B!var" = 0.2), con = c("U", "P"),
             tgamma = c(3L, 1L), model = "ar1")))
  tab <- setup_tables(vfix(gparam = gp))
  bad <- gp
  bad$B$B$con <- c("U", "X")  # a letter outside the table is refused, not taken as no constraint
  expect_error(setup_tables(vfix(gparam = bad)),
               "Gparam element B element 'con': the constraint letter 'X' is not one of", fixed = TRUE)
  expect_identical(tab$gammas, c(0, 0, 0, 0, 0.5, 0.2, 1))
  expect_identical(tab$gnames[5:7], c("B!cor", "B!var", "R"))
  expect_identical(tab$tgamma[5:7], c(3L, 1L, 1L))
  expect_identical(tab$gmcstr[5:7], c(3L, 1L, 1L))
  expect_identical(tab$tyfact[4], 10001L)
  expect_identical(tab$snames, c("B!B", "R!units"))
  expect_identical(struc_rec(tab, 1)[1:4], c(4L, 2L, 3L, 5L))
  expect_identical(struc_rec(tab, 1)[13], 6L)
  # The residual's structure is number 2, its variance at position 7.
  expect_identical(tab$nrsect, c(12L, 7L, 2L))
})

test_that("grouped terms share one variance model; missing initial values place nothing", {
  a <- vfix(random = c("B", "C"), levels = c(A = 3L, B = 4L, C = 4L))
  sg <- a$tamInter$str.group
  sg[match(c("B", "C"), a$tamInter$facnam)] <- "g"
  a$tamInter$str.group <- sg
  a$Gparam <- list(g = list(
    variance = list(model = "str", initial = c(v = NA_real_), con = "P", tgamma = 1L, size = 8L),
    g1 = list(struc = fixture_struc(2L, 3L, 9L), initial = c(a = 1, b = 0.1, c = 1),
              con = rep("P", 3), tgamma = c(1L, 4L, 1L), model = "us"),
    g2 = list(struc = fixture_struc(4L, 0L, 0L), initial = c(x = NA_real_), con = "P",
              tgamma = 1L, model = "id")))
  tab <- setup_tables(a)
  expect_identical(tab$tyfact[4:5], c(20001L, -1L))
  expect_identical(tab$gammas[6:9], c(1, 0.1, 1, 1))
  expect_identical(struc_rec(tab, 1)[c(2, 4)], c(3L, 6L))
  expect_identical(struc_rec(tab, 2)[c(2, 4)], c(0L, 0L))
  expect_identical(tab$snames, c("g!g1", "g!g2", "R!units"))
  expect_identical(tab$nrsect, c(12L, 9L, 3L))
})

test_that("a missing start of a residual structure is refused; an identity places nothing", {
  a <- vfix()
  a$Rparam$R$units <- list(struc = fixture_struc(12L, 3L, 2L),
                           initial = c(r1 = 1, r2 = NA, r3 = 3), con = c("P", "P", "F"),
                           tgamma = c(1L, 1L, 1L), model = "ma")
  # Dropping r2 would fit a moving average of another order.
  expect_error(setup_tables(a), paste0("The initial value of variance parameter r2 (Rparam section 1 ",
                                       "component 'units', moving-average structure) is missing"),
               fixed = TRUE)
  # An identity has no parameter of its own to lose: its missing start places
  # nothing.
  a$Rparam$R$units <- list(struc = fixture_struc(12L, 0L, 0L), initial = c(r1 = NA), con = "P",
                           tgamma = 1L, model = "id")
  tab <- setup_tables(a)
  expect_identical(tab$gammas, c(0, 0, 0, 0, 0.1, 1))
  expect_identical(struc_rec(tab, 1)[1:4], c(12L, 0L, 0L, 0L))
})

test_that("set-up errors of the variance lists", {
  a <- vfix()
  a$Gparam <- list()
  expect_error(setup_tables(a), "Gparam has no element named B: every random term needs its variance model in Gparam", fixed = TRUE)
  a <- vfix()
  a$Rparam$R$units$struc <- 1:12
  expect_error(setup_tables(a), "must hold 16 values")
  a <- vfix()
  a$Gparam$B$variance$initial <- c(B = NA_real_)
  expect_error(setup_tables(a), "Gparam element B: no initial values")
  # A known-matrix component that names no known matrix.
  a <- vfix(known = list(B = fixture_known(diag(4))))
  names(a$Gparam$B$B$struc)[3] <- "other"
  expect_error(setup_tables(a), "cannot match source other or term B in locainv", fixed = TRUE)
})

test_that("the default denominator-df method follows the model", {
  kw <- function(a) setup_tables(a)$kenwrd
  expect_identical(kw(fixture_aidata(options = list(denDF = -1L))), -1L)
  expect_identical(kw(fixture_aidata()), 6L)
  expect_warning(k <- kw(fixture_aidata(options = list(denDF = 3L, maxit = 1L))),
                 "Algebraic derivatives for denominator df not available.")
  expect_identical(k, 1L)
  # A known matrix keeps the algebraic method: the final pass forms its blocks.
  expect_warning(k <- kw(fixture_aidata(known = list(B = fixture_known(diag(4))))), NA)
  expect_identical(k, 6L)
  # Twelve non-zero parameters: numerical derivatives.
  gp <- list(B = list(
    variance = list(model = "x", initial = c(v = NA_real_), con = "P", tgamma = 1L, size = 4L),
    B = list(struc = fixture_struc(4L, 11L, 3L), initial = setNames(rep(0.1, 11), letters[1:11]),
             con = rep("P", 11), tgamma = rep(1L, 11), model = "x")))
  expect_identical(kw(fixture_aidata(gparam = gp)), 1L)
  # A zero specific variance of an extended factor-analytic structure.
  gp$B$B$struc <- fixture_struc(4L, 11L, 15L)
  gp$B$B$initial[2] <- 0
  expect_warning(k <- kw(fixture_aidata(gparam = gp)), "Kenward adjustments not done")
  expect_identical(k, 0L)
})

# A user's interrupt (Ctrl-C) stops long work within a fraction of a second,
# reaches R as an "interrupt" condition, and leaves nothing behind: the next
# call gives what a fresh session gives.

helpers <- c("helper-fixture.R", "helper-pedigree.R", "helper-structured.R")
next_call <- function() {
  cs <- animal_case()
  list(fit = suppressWarnings(run_aidata(animal_fixture(cs, animal_ainv(cs)))),
       ainv = ainverse(c(0L, 0L, 1L, 1L, 3L), c(0L, 0L, 2L, 2L, 4L)))
}
fresh <- next_call()

test_that("an interrupt stops a long fit, pedigree inverse and semivariogram at once, and the next call is as fresh", {
  cases <- list(
    fit = c("a <- large_animal_fixture(150000L, 120000L)",
            "long_call <- function() suppressWarnings(run_aidata(a))"),
    ainverse = c("set.seed(1)",
                 "pd <- generational_pedigree(G = 100, N = 10000, nsire = 200)",
                 "long_call <- function() ainverse(pd$p1, pd$p2)"),
    semivariogram = c("g <- expand.grid(x = as.numeric(1:300), y = as.numeric(1:200))",
                      paste("long_call <- function() .Call(aireml:::C_tamvgram, list(x = g$x, y = g$y,",
                            "z = rnorm(nrow(g)), n = nrow(g), nlag = 1L, type = 1L))")))
  for (k in names(cases)) {
    r <- interrupted_child(c(cases[[k]], deparse(call("<-", quote(next_call), next_call))),
                           helpers = helpers)
    expect_identical(r$ended, "interrupt", label = k)
    expect_lt(r$delay, 1, label = paste(k, "seconds from the interrupt to the return"))
    expect_identical(r$after, fresh, label = paste(k, ": the next calls"))
  }
})

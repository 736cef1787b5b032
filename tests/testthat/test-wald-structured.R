# Kenward-Roger denominator df of models with a structured random term (an
# unstructured or diagonal 2 x 2 crossed with the identity of the subjects):
# the algebraic derivative blocks against the numerical method, a dense R
# evaluation of the method's formulas and pbkrtest/lmerTest.

skip_if_not_installed("lme4")

sleep_fit <- function(d, denDF, period = FALSE, first = us_component(2L)) {
  a <- sleepstudy_wald(d, list(denDF = denDF, extra = 4L), period = period, first = first)
  suppressWarnings(capture.output(f <- run_aidata(a)))
  f
}

sleep_rows <- function() {
  data("sleepstudy", package = "lme4", envir = environment())
  set.seed(3)
  sleepstudy[sort(sample(nrow(sleepstudy), 150)), ]
}

test_that("(Days | Subject): algebraic blocks give the dense Kenward-Roger df; numerical agrees", {
  d <- sleep_rows()
  alg <- sleep_fit(d, 6L, period = TRUE)
  num <- sleep_fit(d, 1L, period = TRUE)
  none <- sleep_fit(d, -1L, period = TRUE)
  tab <- wald_table(alg)
  expect_identical(rownames(tab), c("(Intercept)", "Days", "P"))
  # The tests belong to the final pass: its parameters are the last but one
  # column of the trace; W is the inverse AI matrix of that pass.
  tr <- alg$trace
  nm <- c("1:1", "2:1", "2:2")
  g <- tr[nm, ncol(tr) - 1]
  W <- matrix(0, 4, 4)
  W[upper.tri(W, TRUE)] <- alg$ai[1:10]
  W[lower.tri(W)] <- t(W)[lower.tri(W)]
  ref <- dense_kr_sleep(d, g, W, period = TRUE)
  # Storage order P, Days, (Intercept); the table is in fitting order.
  expect_equal(unname(tab[, "denDF"]), rev(pmin(as.vector(ref), alg$nedf)), tolerance = 1e-6)
  # The F factor e m / (m - 2) differs from 1 only by about 1e-4 here: its
  # departure from 1 is what is compared.
  expect_equal(unname(tab[, "Finc"] / wald_table(none)[, "Finc"]) - 1,
               rev(attr(ref, "fadj")) - 1, tolerance = 1e-6)
  expect_gt(abs(attr(ref, "fadj")[1] - 1), 1e-5)
  expect_equal(wald_table(num)[, "denDF"], tab[, "denDF"], tolerance = 1e-3)
  expect_equal(wald_table(num)[, "Finc"], tab[, "Finc"], tolerance = 1e-3)
})

test_that("(Days || Subject) with a diagonal 2 x 2: algebraic and numerical agree", {
  d <- sleep_rows()
  first <- us_component(2L, cls = 8L)
  alg <- sleep_fit(d, 6L, period = TRUE, first = first)
  num <- sleep_fit(d, 1L, period = TRUE, first = first)
  expect_false(anyNA(wald_table(alg)[, "denDF"]))
  expect_equal(wald_table(num)[, "denDF"], wald_table(alg)[, "denDF"], tolerance = 1e-3)
  expect_equal(wald_table(num)[, "Finc"], wald_table(alg)[, "Finc"], tolerance = 1e-3)
})

test_that("balanced sleepstudy: the test of Days matches lmerTest and pbkrtest", {
  skip_if_not_installed("pbkrtest")
  skip_if_not_installed("lmerTest")
  data("sleepstudy", package = "lme4", envir = environment())
  f <- sleep_fit(sleepstudy, 6L)
  tab <- wald_table(f)
  m <- lme4::lmer(Reaction ~ Days + (Days | Subject), sleepstudy, REML = TRUE)
  kr <- pbkrtest::KRmodcomp(m, update(m, . ~ . - Days))$stats
  lt <- anova(lmerTest::as_lmerModLmerTest(m), ddf = "Kenward-Roger")
  # The fractional df as pbkrtest and lmerTest give them.
  expect_equal(tab["Days", "denDF"], kr$ddf, tolerance = 1e-4)
  expect_equal(kr$ddf, lt[["DenDF"]], tolerance = 1e-6)
  expect_equal(tab["Days", "denDF"], lt[["DenDF"]], tolerance = 1e-4)
  expect_equal(tab["Days", "Finc"], kr$Fstat, tolerance = 1e-4)
})

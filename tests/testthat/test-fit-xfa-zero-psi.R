# An extended factor-analytic term with a specific variance held at exactly
# zero: the trait is carried by its factor, G = L L' + Psi with psi_1 = 0.
# The fit must reach the same optimum as a tiny positive psi_1 and as a dense
# REML of the reduced-rank G, with the structure first or last in the term.

# The trial fitted with psi_1 held at `psi1`; `last` puts the genotype
# identity first and the XFA structure last (levels genotype by genotype).
xfa_psi1_fit <- function(cs, psi1, last = FALSE) {
  comp <- xfa_component(6L, 1L, rep(0.8, 6), c(psi1, rep(0.5, 5)))
  comp$con[1] <- "F"
  if (!last) return(suppressWarnings(run_aidata(met_fixture(cs, comp))))
  rows <- c(paste0("E", seq_len(cs$ne)), "F1")
  cs$data$EG <- factor(as.character(cs$data$EG),
                       levels = as.vector(outer(rows, paste0("G", seq_len(cs$ng)), paste, sep = ":")))
  a <- met_fixture(cs, comp)
  g <- a$Gparam$EG
  a$Gparam$EG <- list(variance = g$variance, g1 = g$g2, g2 = g$g1)
  suppressWarnings(run_aidata(a))
}

test_that("XFA with a zero specific variance fits the reduced-rank model", {
  cs <- met_case(1L, extra = 1L)
  dr <- NULL
  for (last in c(FALSE, TRUE)) {
    info <- if (last) "XFA last" else "XFA first"
    z <- xfa_psi1_fit(cs, 0, last)
    s <- xfa_psi1_fit(cs, 1e-7, last)
    expect_identical(z$converge, 1L, info = info)
    expect_identical(s$converge, 1L, info = info)
    g <- z$gammas[z$gammas.type > 0L & names(z$gammas) != "R"]
    expect_identical(unname(g[1]), 0, info = info)
    Gz <- fa_G(z, 6L, 1L, xfa = TRUE)
    expect_lt(max(abs(Gz - fa_G(s, 6L, 1L, xfa = TRUE))), 1e-4)
    expect_equal(z$loglik, s$loglik, tolerance = 1e-6, info = info)
    expect_lt(max(abs(z$coefficients - s$coefficients)), 1e-4)

    if (is.null(dr))
      dr <- dense_reml_met(cs, 1L, matrix(g[7:12], 6) * sqrt(z$sigma2), g[1:6] * z$sigma2,
                           z$sigma2, zero_psi = 1L)
    expect_lt(max(abs(Gz - dr$G)), 1e-4)
    expect_equal(z$sigma2, unname(dr$s2), tolerance = 1e-4, info = info)
    expect_equal(z$loglik, dr$loglik, tolerance = 1e-6, info = info)
  }
})

test_that("a zero specific variance of an XFA structure in the middle of three structures is refused by name", {
  # Years (AR(1)) x environments (XFA(1)) x genotypes (identity), 960
  # records; the first environment has no specific variance in the data.
  set.seed(1)
  list2env(env_year_geno_case(sd = 0.3), environment())  # ne, ny, ng, d, lab, rows, ar1, ident
  # The term with the XFA structure in the middle (years slowest) or first.
  make <- function(psi1, con1 = "P", first = FALSE, maxit = 60L) {
    xc <- xfa_component(ne, 1L, matrix(rep(0.8, ne)), replace(rep(0.5, ne), 1, psi1))
    xc$con[1] <- con1
    lev <- if (first) {
      with(expand.grid(g = seq_len(ng), y = seq_len(ny), x = rows), lab(x, y, g))
    } else {
      with(expand.grid(g = seq_len(ng), x = rows, y = seq_len(ny)), lab(x, y, g))
    }
    dd <- data.frame(y = d$y, env = factor(paste0("E", d$env)),
                     EYG = factor(lab(paste0("E", d$env), d$year, d$geno), levels = lev))
    a <- fixture_lmm(dd, "y", fixed = "env", random = "EYG", keep_levels = TRUE,
                     options = list(maxit = maxit))
    comps <- if (first) list(g1 = xc, g2 = ar1, g3 = ident) else list(g1 = ar1, g2 = xc, g3 = ident)
    a$Gparam$EYG <- c(list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                           tgamma = 1L, size = length(lev))), comps)
    a
  }
  # Held at zero from the start (nearly 0 and free, or 0 and fixed): refused
  # before the fit; set to zero by the fit itself: refused at that pass.
  cases <- list(
    list(psi1 = 1e-7, con1 = "P", msg = "structure 2 of 3 and holds its specific variance xfa1 at zero"),
    list(psi1 = 0, con1 = "F", msg = "structure 2 of 3 and holds its specific variance xfa1 at zero"),
    list(psi1 = 0.3, con1 = "P", msg = "the fit set the specific variance xfa1 of its structure EYG!g2 .*structure 2 of 3.* to zero at pass")
  )
  for (cs in cases) {
    info <- paste("start", cs$psi1, cs$con1)
    err <- tryCatch(suppressWarnings(run_aidata(make(cs$psi1, cs$con1))), error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), cs$msg, info = info)
    expect_match(conditionMessage(err), paste("an extended factor-analytic structure with a specific",
                                              "variance at zero is fitted only as the first or last",
                                              "structure of its term"), fixed = TRUE, info = info)
  }
  # The remedy the message names: the same model with the XFA structure
  # first and its variance held at zero fits, at the REML log-likelihood of
  # the middle arrangement with that variance at zero, evaluated densely at
  # its estimates.
  f <- suppressWarnings(run_aidata(make(0, "F", first = TRUE)))
  expect_equal(f$converge, 1L)
  g <- final_pass_gammas(f)
  expect_identical(unname(g[["xfa1"]]), 0)
  Gs <- tcrossprod(g[paste0("xfa", 7:12)]) + diag(g[paste0("xfa", 1:6)])
  C <- g[["phi"]]^abs(outer(1:ny, 1:ny, "-"))
  mid <- with(expand.grid(g = seq_len(ng), x = seq_len(ne), y = seq_len(ny)), lab(x, y, g))
  at <- match(lab(d$env, d$year, d$geno), mid)
  H <- kronecker(kronecker(C, Gs), diag(ng))[at, at] + diag(nrow(d))
  X <- model.matrix(~ factor(env) - 1, d)
  np <- nrow(d) - ncol(X)
  Hi <- solve(H)
  XHX <- crossprod(X, Hi %*% X)
  r <- d$y - X %*% solve(XHX, crossprod(X, Hi %*% d$y))
  s2 <- drop(crossprod(r, Hi %*% r)) / np
  ll <- -0.5 * (as.numeric(determinant(H)$modulus) + as.numeric(determinant(XHX)$modulus) +
                  np * log(s2) + np)
  expect_equal(f$loglik, ll, tolerance = 1e-6)
  expect_equal(f$sigma2, s2, tolerance = 1e-6)

  # The same arrangement with the variance free from 0.3: the fit sets it to
  # zero, reopens it once at its first convergence, and the steps from
  # there hold it at a small positive value with a lower log-likelihood
  # (by 0.003); the fit must end at the optimum, not there.
  o <- suppressWarnings(run_aidata(make(0.3, "P", first = TRUE)))
  expect_identical(o$converge, 1L)
  expect_lt(abs(o$loglik - ll), 1e-4)
  go <- final_pass_gammas(o)
  expect_identical(unname(go[["xfa1"]]), 0)
  expect_lt(max(abs(go[paste0("xfa", 2:12)] - g[paste0("xfa", 2:12)])), 1e-3 * max(abs(g)))
  # With no passes left to go back (the limit one pass after it settles),
  # the poorer point is not reported as converged.
  w <- character(0)
  o16 <- withCallingHandlers(run_aidata(make(0.3, "P", first = TRUE, maxit = 16L)),
                             warning = function(e) {
                               w <<- c(w, conditionMessage(e))
                               invokeRestart("muffleWarning")
                             })
  expect_identical(o16$converge, 0L)
  expect_true(any(grepl("could not return there: it is not at the optimum", w, fixed = TRUE)))
})

test_that("a zero specific variance of an XFA term among the dense equations is refused by name", {
  cs <- met_case(1L, extra = 1L)
  comp <- xfa_component(6L, 1L, rep(0.8, 6), c(0, rep(0.5, 5)))
  comp$con[1] <- "F"
  a <- met_fixture(cs, comp)
  # The XFA term's equations follow the fixed terms' inside the dense block.
  ti <- a$tamInter
  eq <- ti$equations
  ti$equations$dense <- eq$random[1, , drop = FALSE]
  ti$equations$random <- eq$random[-1, , drop = FALSE]
  ti$neqd <- ti$neqd + eq$random[1, 2]
  a$tamInter <- ti
  err <- tryCatch(suppressWarnings(run_aidata(a)), error = function(e) e)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err),
               "holds its specific variance xfa1 at zero, whose trait its factors carry only when",
               fixed = TRUE)
  expect_match(conditionMessage(err), "not in the dense part", fixed = TRUE)
  # Among the sparse equations the same model fits.
  expect_identical(suppressWarnings(run_aidata(met_fixture(cs, comp)))$converge, 1L)
})

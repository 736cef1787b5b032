# Random terms with a known relationship matrix, given as its sparse inverse
# or as the dense matrix, against a dense REML computed in R.

cs <- animal_case()
ref <- dense_reml_animal(cs)

test_that("an animal model agrees with the dense REML in every storage form", {
  forms <- list(
    "sparse inverse from ainverse" = animal_ainv(cs),
    "sparse inverse without its log-determinant" = animal_ainv(cs, logdet = 0),
    "dense relationship matrix" = fixture_known(cs$A),
    "dense inverse" = fixture_known(solve(cs$A), 1L))
  for (nm in names(forms)) {
    f <- run_aidata(animal_fixture(cs, forms[[nm]], list(extra = 4L)))
    got <- c(f$gammas[["animal"]] * f$sigma2, f$sigma2)
    expect_equal(got, ref$vc, tolerance = 1e-4, info = nm)
    expect_lt(abs(f$loglik - ref$loglik), 1e-5)
    expect_identical(f$converge, 1L, info = nm)
  }
})

test_that("at the dense optimum the solutions agree to 1e-8", {
  for (kn in list(animal_ainv(cs), fixture_known(cs$A))) {
    a <- animal_fixture(cs, kn, list(fixgammas = 1L))
    a$Gparam$animal$variance$initial[] <- ref$vc[1]
    a$Rparam$R$variance$initial[] <- ref$vc[2]
    f <- run_aidata(a)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-10)
    expect_equal(unname(f$coefficients[2, 1]), ref$b, tolerance = 1e-8)
    expect_equal(unname(f$coefficients[-(1:2), 1]), ref$u, tolerance = 1e-8)
  }
})

test_that("an unstructured 2 x 2 crossed with a pedigree inverse agrees with the dense REML", {
  rc <- animal_regression_case()
  rref <- dense_reml_regression(rc)
  tr <- rc$ainv
  attr(tr, "rowNames") <- rc$levels
  forms <- list("sparse inverse" = fixture_known(tr, 1L, logdet = attr(rc$ainv, "logdet")),
                "dense relationship matrix" = fixture_known(rc$A))
  for (nm in names(forms)) {
    f <- run_aidata(animal_regression_fixture(rc, forms[[nm]], list(extra = 4L)))
    expect_equal(unname(structured_components(f)), rref$vc, tolerance = 1e-4, info = nm)
    expect_lt(abs(f$loglik - rref$loglik), 1e-5)
  }
})

test_that("genetic groups of a known inverse take residual degrees of freedom", {
  # The groups' effects carry no variance: the model is y = 1 mu + Z Q g + Z u + e
  # with g fixed.  One group is aliased with the intercept; two groups add
  # one fixed effect.  Oracle: dense REML with the fixed design [1, Z Q].
  na <- 150L
  nrec <- 200L
  for (ngrp in 0:2) {
    set.seed(21)
    pd <- random_pedigree(na + ngrp, nbase = 12, pool = 30, ngrp = ngrp, p_unknown = 0.1)
    both <- pd$p1 <= ngrp & pd$p2 <= ngrp & pd$p1 > 0
    pd$p2[both] <- pd$p1[both]  # founders within one group
    tab <- tabular_A(pd$p1, pd$p2, ngrp = ngrp)
    ai <- ainverse(pd$p1, pd$p2, groups = ngrp, groupOffset = 0)
    lev <- paste0("a", seq_len(na + ngrp))
    an <- ngrp + sample(na, nrec, replace = TRUE)
    y <- 10 + rnorm(nrec) + rnorm(na)[an - ngrp]
    if (ngrp > 0) y <- y + drop(tab$Q %*% seq(0, 3, length.out = ngrp))[an - ngrp]
    tr <- ai
    attr(tr, "rowNames") <- lev
    kn <- fixture_known(tr, 1L, logdet = attr(ai, "logdet"), geneticGroups = ngrp)
    f <- run_aidata(fixture_aidata(
      n = nrec, fixed = character(0), covariates = character(0), random = "animal",
      levels = c(animal = na + ngrp), known = list(animal = kn),
      data = list(y = y, animal = factor(lev[an], levels = lev)),
      options = list(denDF = -1L, extra = 4L)))

    Z <- outer(an - ngrp, seq_len(na), "==") * 1
    X <- cbind(1, Z %*% tab$Q)
    qx <- qr(X)
    X <- X[, qx$pivot[seq_len(qx$rank)], drop = FALSE]
    ZAZ <- Z %*% tab$A %*% t(Z)
    reml <- function(th) {
      V <- exp(th[1]) * ZAZ + exp(th[2]) * diag(nrec)
      Vi <- solve(V)
      XVX <- crossprod(X, Vi %*% X)
      P <- Vi - Vi %*% X %*% solve(XVX, crossprod(X, Vi))
      -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(y) %*% P %*% y)
    }
    o <- optim(c(0, 0), function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-14))
    info <- paste(ngrp, "groups")
    expect_identical(f$nedf, nrec - ncol(X), info = info)
    expect_equal(unname(c(f$gammas[["animal"]] * f$sigma2, f$sigma2)), exp(o$par),
                 tolerance = 1e-4, info = info)
    expect_lt(abs(f$loglik - -o$value), 1e-5)
  }
})

test_that("sparse inverses of the same order fitted one after the other each give their own fit", {
  # Two pedigrees of 120 animals, each crossed with an unstructured 2 x 2:
  # the second fit's workspace can lie where the first one's did, so nothing
  # the first fit learned about its matrix may serve the second.
  # The reference of each is its fit with the dense relationship matrix,
  # which is stored and served another way.
  cases <- list(animal_regression_case(), animal_regression_case(seed = 17L))
  refs <- lapply(cases, function(rc)
    run_aidata(animal_regression_fixture(rc, fixture_known(rc$A), list(extra = 4L))))
  for (k in c(1L, 2L, 1L, 2L)) {
    rc <- cases[[k]]
    tr <- rc$ainv
    attr(tr, "rowNames") <- rc$levels
    kn <- fixture_known(tr, 1L, logdet = attr(rc$ainv, "logdet"))
    f <- run_aidata(animal_regression_fixture(rc, kn, list(extra = 4L)))
    expect_equal(structured_components(f), structured_components(refs[[k]]), tolerance = 1e-4,
                 info = k)
    expect_lt(abs(f$loglik - refs[[k]]$loglik), 1e-5)
  }
})

test_that("a known correlation matrix of the residual gives the dense REML fit", {
  # 300 records correlated by a known dense matrix K (R = sigma2 K), given
  # as the matrix or as its inverse, AR(1) blocks given by the sparse
  # triplets of their inverse, and K = 2 I, whose fit is the one of the
  # identity with sigma2 halved: against the dense REML with K.
  cs <- known_residual_case()
  blocks <- kronecker(diag(cs$n / 6), 0.6^abs(outer(1:6, 1:6, "-")))
  bi <- solve(blocks)
  at <- which(abs(bi) > 1e-12 & row(bi) >= col(bi), arr.ind = TRUE)
  at <- at[order(at[, 1], at[, 2]), ]
  triplets <- cbind(at, bi[at])
  attr(triplets, "rowNames") <- as.character(seq_len(cs$n))
  cases <- list("dense matrix" = list(K = cs$K, inverse = 0L),
                "its inverse" = list(K = cs$K, inverse = 1L),
                "sparse inverse of AR(1) blocks" = list(K = blocks, inverse = 1L, given = triplets),
                "twice the identity" = list(K = 2 * diag(cs$n), inverse = 0L))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    a <- cs$fixture(k$K, k$inverse)
    if (!is.null(k$given)) a$ginverse$obj$Kmat <- k$given
    f <- run_aidata(a)
    ref <- cs$dense_reml(k$K)
    expect_identical(f$converge, 1L, label = nm)
    expect_identical(f$nedf, cs$n - 4L, label = nm)
    expect_equal(c(f$gammas[["B"]], f$sigma2), c(ref$ratio, ref$sigma2), tolerance = 1e-4,
                 label = nm)
    # Equations: the intercept (aliased), A (3 levels), x.
    expect_equal(unname(f$coefficients[3:6]),
                 unname(c(ref$b[1], ref$b[1] + ref$b[2:3], ref$b[4])), tolerance = 1e-5,
                 label = nm)
    expect_lt(abs(f$loglik - ref$loglik), 1e-5)
  }
})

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

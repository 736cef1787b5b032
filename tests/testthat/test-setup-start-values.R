# Starting values against the space of their parameters, on every kind of
# model at the size users fit: a start the fit cannot use ends with an R
# error that names the parameter, its start and its structure; a start that
# can be moved inside its space is moved and the fit reaches the optimum of
# the model from its ordinary start.

# A binary response of 120 subjects at 5 times with a random subject
# intercept and a positive first-order autoregressive residual.
binary_ar1_fixture <- function(seed = 41L, ns = 120L, nt = 5L) ar1_visits_glmm(2L, seed, ns, nt)

bases <- local({
  b <- fuzz_fit_bases(real = TRUE)
  grid <- grid_field(nx = 18L, ny = 15L)  # 270 plots 1 apart, at most 22 apart
  ws <- function(a) within_workspace(a, 2e7)
  list(
    ar1 = b$ar1,                                            # 300 subjects x 6 times
    exponential = b$spatial,                                # 250 points
    matern = ws(residual_spatial_fixture(grid, 9L, c(phi = 1, nu = 0.5), c("P", "F"), c(9L, 10L))),
    spherical = ws(residual_spatial_fixture(grid, 4L, c(range = 2.5, s = 0.8), c("P", "U"), c(8L, 5L))),
    bivariate = b$bivariate,                                # 100 sires, 2000 units
    binomial = b$binomial,                                  # 100 groups, 1000 records
    poisson = b$poisson,
    animal = large_animal_fixture(na = 3000L, nrec = 2500L),
    # FA(2) of 6 environments x 200 genotypes, loading (1, 2) held at 0.
    fa = met_fixture(met_case(2L, ng = 200L),
                     fa_component(6L, 2L, cbind(rep(0.8, 6), c(0, rep(0.3, 5))), rep(0.5, 6), 7L)),
    # The same in the extended form (variances first): not rotated, since
    # a loading is held.
    xfa = met_fixture(met_case(2L, ng = 200L, extra = 2L),
                      xfa_component(6L, 2L, cbind(rep(0.8, 6), c(0, rep(0.3, 5))), rep(0.5, 6), 7L)),
    binary_ar1 = binary_ar1_fixture())
})

# A Poisson model of counts of 60 subjects at 5 visits with a random subject
# intercept and a first-order autoregressive residual within subjects whose
# correlation is negative (an epilepsy trial's layout).
visits_case <- function(seed = 1L, ns = 60L, nt = 5L) {
  set.seed(seed)
  g <- rep(seq_len(ns), each = nt)
  e <- as.vector(replicate(ns, arima.sim(list(ar = -0.3), nt, sd = 0.8)))
  x <- round(rep(runif(ns, -1, 1), each = nt), 3)
  v <- rep(0:(nt - 1), ns) / nt
  eta <- 2 + 0.5 * x - 0.3 * v + rnorm(ns, sd = 0.6)[g] + e
  list(ns = ns, nt = nt,
       data = data.frame(y = rpois(ns * nt, exp(eta)), x = x, v = v,
                         g = factor(paste0("S", g), levels = paste0("S", seq_len(ns)))))
}

visits_fixture <- function(cs, phi = 0.1) {
  a <- fixture_glm(cs$data, "y", 3, 5, covariates = c("x", "v"), random = "g",
                   options = list(maxit = 60L, extra = 4L))
  ar1 <- fixture_struc(cs$nt, 1L, 1L)
  ar1["code"] <- 1L
  a$Rparam <- list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L, size = nrow(cs$data)),
    g = identity_component(cs$ns),
    time = list(struc = ar1, initial = c(phi = phi), con = "U", tgamma = 3L, model = "cor")))
  a
}

# The start k of an element of a variance list (argument, section,
# element), with its constraint letter when `con` is given.
set_start <- function(a, path, value, con = NULL) {
  k <- path$k
  e <- a[[path$arg]][[path$sec]][[path$elem]]
  e$initial[[k]] <- value
  if (!is.null(con)) e$con[[k]] <- con
  a[[path$arg]][[path$sec]][[path$elem]] <- e
  a
}
at <- function(arg, sec, elem, k = 1L) list(arg = arg, sec = sec, elem = elem, k = k)
ar1_phi <- at("Rparam", "R", "time")
ar1_var <- at("Rparam", "R", "variance")
sp_par <- function(k) at("Rparam", "R", "units", k)
biv_g <- function(k) at("Gparam", "trait:sire", "g1", k)
biv_r <- function(k) at("Rparam", "R", "trait", k)
glmm_var <- at("Gparam", "B", "variance")
animal_var <- at("Gparam", "animal", "variance")
fa_par <- function(k) at("Gparam", "EG", "g1", k)  # loadings 1-12, specific variances 13-18

quiet_fit <- function(a) suppressMessages(suppressWarnings(run_aidata(a)))

# Word w of the `struc` vector of an element of a variance list.
set_word <- function(a, path, w, value) {
  a[[path$arg]][[path$sec]][[path$elem]]$struc[[w]] <- value
  a
}
xfa_par <- function(k) at("Gparam", "EG", "g1", k)  # specific variances 1-6, loadings 7-18

test_that("structure classes and spatial model codes outside their sets are refused by name", {
  not_class <- function(v, comp) sprintf(
    "structure class %s is not a variance structure class \\(struc word 3 of component '%s'\\); the classes are -7 \\(known matrix\\)",
    v, comp)
  not_code <- function(v) sprintf("spatial model code %s \\(struc word 6\\) is not a spatial model code; the codes are -10 to 10", v)
  one_par <- "has 3 initial values; a structure of class 0 \\(identity\\) has one parameter, its scale"
  cases <- list(
    list("residual AR(1) class -1", "ar1", ar1_phi, 3L, -1L, not_class(-1, "time")),
    list("residual identity class -1", "ar1", at("Rparam", "R", "subject"), 3L, -1L, not_class(-1, "subject")),
    list("unstructured class -1", "bivariate", biv_g(1), 3L, -1L, not_class(-1, "g1")),
    list("unstructured class 4", "bivariate", biv_g(1), 3L, 4L, not_class(4, "g1")),
    list("factor-analytic class 16", "fa", fa_par(1), 3L, 16L, not_class(16, "g1")),
    list("known matrix class -6", "animal", at("Gparam", "animal", "animal"), 3L, -6L, not_class(-6, "animal")),
    list("extended factor-analytic class -1", "xfa", xfa_par(1), 3L, -1L, not_class(-1, "g1")),
    list("unstructured read as an identity", "bivariate", biv_g(1), 3L, 0L, paste("structure trait:sire!g1 \\(identity\\)", one_par)),
    list("residual unstructured read as an identity", "bivariate", biv_r(1), 3L, 0L, paste("residual structure R!trait \\(identity\\)", one_par)),
    list("spatial code at the integer maximum", "exponential", sp_par(1), 6L, .Machine$integer.max, not_code(.Machine$integer.max)),
    list("spatial code far below", "exponential", sp_par(1), 6L, -.Machine$integer.max, not_code(-.Machine$integer.max)),
    list("power-exponential code of a power above 2", "exponential", sp_par(1), 6L, 201L, not_code(201)))
  for (cs in cases)
    expect_error(quiet_fit(set_word(bases[[cs[[2]]]], cs[[3]], cs[[4]], cs[[5]])), cs[[6]], info = cs[[1]])
  # An unstructured matrix given one start fewer than its triangle.
  short <- function(a, path) {
    e <- a[[path$arg]][[path$sec]][[path$elem]]
    e$initial <- e$initial[-1]; e$con <- e$con[-1]; e$tgamma <- e$tgamma[-1]
    a[[path$arg]][[path$sec]][[path$elem]] <- e
    a
  }
  expect_error(quiet_fit(short(bases$bivariate, biv_g(1))),
               "structure trait:sire!g1 \\(unstructured\\) has 2 initial values for its matrix; an unstructured matrix of order 2 takes 3")
  expect_error(quiet_fit(short(bases$bivariate, biv_r(1))), "residual structure R!trait \\(unstructured\\) has 2 initial values")
})

test_that("starts outside the space of their parameter are refused by name", {
  mis <- "is missing \\(NA or NaN\\); without it the structure would lose the parameter"
  cases <- list(
    # A missing start would drop the parameter: another model.
    list("AR(1) correlation NA", "ar1", ar1_phi, NA, NULL,
         paste0("variance parameter phi \\(Rparam section 1 component 'time', autoregressive structure\\) ", mis)),
    list("AR(1) correlation NaN, fixed", "ar1", ar1_phi, NaN, "F", paste("variance parameter phi .*", mis)),
    list("exponential correlation NA", "exponential", sp_par(1), NA, NULL,
         paste("variance parameter rho .*spatial exponential structure\\)", mis)),
    list("Matern range NaN", "matern", sp_par(1), NaN, NULL,
         paste("variance parameter phi .*Matern structure\\)", mis)),
    list("residual unstructured variance NA", "bivariate", biv_r(1), NA, NULL,
         paste("variance parameter 1:1 .*unstructured structure\\)", mis)),
    list("residual section variance NA", "ar1", ar1_var, NA, NULL,
         "variance parameter R \\(Rparam section 1 'R', the variance of the residual section\\) is missing"),
    # A residual variance that is not positive.
    list("residual variance -1, unconstrained", "ar1", ar1_var, -1, "U",
         "variance parameter R is -1 \\(the variance of residual section R\\): a variance starts from a positive value"),
    list("residual variance 0", "exponential", ar1_var, 0, NULL,
         "variance parameter R is 0 \\(the variance of residual section R\\): a variance of 0 makes its matrix singular"),
    # Correlation parameters of distance models outside (0, 1), held fixed
    # beyond a first-order bound.
    list("exponential correlation -1", "exponential", sp_par(1), -1, NULL,
         "variance parameter rho is -1 \\(residual structure R!units \\(spatial exponential\\)\\): the correlation parameter of an exponential model lies in \\(0, 1\\)"),
    list("exponential correlation 1e300", "exponential", sp_par(1), 1e300, NULL, "rho is 1e\\+300 .*lies in \\(0, 1\\)"),
    list("exponential correlation 0", "exponential", sp_par(1), 0, NULL, "rho is 0 .*lies in \\(0, 1\\)"),
    list("exponential correlation 1", "exponential", sp_par(1), 1, NULL, "rho is 1 .*lies in \\(0, 1\\)"),
    list("Matern range -2", "matern", sp_par(1), -2, NULL,
         "phi is -2 \\(residual structure R!units \\(Matern\\)\\): the range of a Matern correlation is positive"),
    list("Matern smoothness 0, fixed", "matern", sp_par(2), 0, NULL,
         "nu is 0 .*: the smoothness of a Matern correlation is positive"),
    list("spherical multiplier 1.5", "spherical", sp_par(2), 1.5, NULL,
         "s is 1.5 .*spatial finite-range.*: the multiplier of the correlations of a finite-range model lies in \\(0, 1\\]"),
    list("spherical multiplier -0.2", "spherical", sp_par(2), -0.2, NULL, "s is -0.2 .*lies in \\(0, 1\\]"),
    list("spherical multiplier 1e-310", "spherical", sp_par(2), 1e-310, NULL, "s is 1e-310 .*lies in \\(0, 1\\]"),
    # Ranges far beyond the distances of the points: every pair alike.
    list("spherical range 1e300", "spherical", sp_par(1), 1e300, NULL,
         "range is 1e\\+300 .*leaves every pair of points within range, far beyond their largest distance 22.0227"),
    list("Matern range 1e300", "matern", sp_par(1), 1e300, NULL,
         "phi is 1e\\+300 .*distances run from 1 to 22.0227 .*nearly one"),
    list("Matern range 1e-3", "matern", sp_par(1), 1e-3, NULL, "phi is 0.001 .*nearly nil"),
    list("AR(1) correlation fixed at 1.2", "ar1", ar1_phi, 1.2, "F",
         "phi is 1.2 .*: a first-order autoregressive correlation held by its constraint lies within -0.98 and 0.98"),
    # Held beyond the bound the structure keeps it in, it would be held at
    # the bound.
    list("AR(1) correlation fixed at 0.99", "ar1", ar1_phi, 0.99, "F",
         "phi is 0.99 .*: a first-order autoregressive correlation held by its constraint lies within -0.98 and 0.98, the bound the structure keeps it in"),
    list("AR(1) correlation at a boundary at -0.985", "ar1", ar1_phi, -0.985, "B",
         "phi is -0.985 .*: a first-order autoregressive correlation held by its constraint lies within -0.98 and 0.98"),
    # Variances of random terms: below zero with a positive constraint, or 0.
    list("binomial variance -1", "binomial", glmm_var, -1, NULL,
         "variance parameter B is -1 \\(the variance of random term B\\): a variance starts from a positive value"),
    list("Poisson variance 0, unconstrained", "poisson", glmm_var, 0, "U",
         "variance parameter B is 0 \\(the variance of random term B\\): a variance of 0 makes its matrix singular"),
    list("animal variance 0", "animal", animal_var, 0, NULL,
         "variance parameter animal is 0 \\(structure animal!animal \\(known-matrix\\)\\): a variance of 0"),
    list("animal variance -0.5", "animal", animal_var, -0.5, NULL, "animal is -0.5 .*starts from a positive value"),
    # Unstructured matrices with a variance that is not positive.
    list("genetic unstructured variance -1", "bivariate", biv_g(1), -1, NULL,
         "variance parameter 1:1 is -1 \\(structure trait:sire!g1 \\(unstructured\\), a variance on its diagonal\\)"),
    list("residual unstructured variance 0", "bivariate", biv_r(3), 0, NULL,
         "variance parameter 2:2 is 0 \\(residual structure R!trait \\(unstructured\\), a variance on its diagonal\\)"),
    # A held covariance that no matrix with its variances holds: the message
    # says where its starts and codes are given.
    list("residual covariance held at 1e3", "bivariate", biv_r(2), 1e3, "F",
         "The starting values of the unstructured structure R!trait \\(R\\) are not a positive definite matrix .*and its held values \\(2:1\\) leave none .*start its variances higher in the 'initial' of component 'trait' of Rparam section R, or change the values held there"),
    # Factor-analytic structures: free specific variances positive, loadings
    # within reach of the scale.
    list("FA specific variance -1", "fa", fa_par(13), -1, NULL,
         "fa13 is -1 \\(structure EG!g1 \\(factor-analytic\\), a specific variance\\): a free specific variance starts from a positive value"),
    list("FA specific variance 0", "fa", fa_par(18), 0, NULL, "fa18 is 0 .*a free specific variance starts from a positive value"),
    list("FA loading 1e308", "fa", fa_par(3), 1e308, NULL,
         "fa3 is 1e\\+308 \\(a factor loading\\): its square is more than 10000 times the residual variance"),
    list("generalized model's residual variance held at 1e6", "poisson", ar1_var, 1e6, NULL,
         "R is 1e\\+06 \\(the variance of the residual section of a generalized model, held fixed\\)"),
    # A binary model's residual correlation at or beyond its bound is moved
    # inside, where the PQL passes still run away: the fit ends naming it.
    list("binary AR(1) correlation 1", "binary_ar1", ar1_phi, 1, NULL,
         "The PQL passes of the generalized model ran away.*Likely cause: the start of the residual first-order autoregressive correlation phi \\(R!time, 0.97[0-9]* at the first iteration\\)"),
    list("binary AR(1) correlation 0.99", "binary_ar1", ar1_phi, 0.99, NULL, "ran away.*correlation phi \\(R!time"),
    list("binary AR(1) correlation 1e300", "binary_ar1", ar1_phi, 1e300, NULL, "ran away.*correlation phi \\(R!time"),
    # A free loading of an extended factor-analytic structure started at 0:
    # the first pass would hold it there (the structure is not rotated).
    list("XFA free loading 0", "xfa", xfa_par(10), 0, NULL,
         "xfa10 is 0 \\(structure EG!g1 \\(extended factor-analytic\\), a loading\\): a loading started at 0 is held at 0 in a structure that is not rotated"),
    list("XFA free loading 0 of the second factor", "xfa", xfa_par(18), 0, NULL, "xfa18 is 0 .*a loading started at 0 is held at 0"),
    # A residual variance far below the other of its matrix: the first
    # pass cannot form the matrix; the message names it and its starts.
    list("residual unstructured variance 1e-8", "bivariate", biv_r(1), 1e-8, NULL,
         "Variance structure is not positive definite \\(structure R!trait, unstructured, at its starting values 1:1 = 1e-08, .*: change its starts or its model\\)")
  )
  for (cs in cases) {
    a <- set_start(bases[[cs[[2]]]], cs[[3]], cs[[4]], cs[[5]])
    expect_error(quiet_fit(a), cs[[6]], info = cs[[1]])
  }
})

test_that("starts that can be moved inside their space reach the model's optimum", {
  cases <- list(
    # A free AR(1) correlation beyond its bound starts inside it.
    list("AR(1) correlation 1.5", "ar1", ar1_phi, 1.5, NA_character_),
    list("binary AR(1) correlation -5", "binary_ar1", ar1_phi, -5, NA_character_),
    # Covariances too large for the variances are shrunk.
    list("genetic covariance 2", "bivariate", biv_g(2), 2, "not a positive definite matrix"),
    list("residual covariance -2", "bivariate", biv_r(2), -2, "not a positive definite matrix"),
    # A variance of a generalized model far below its scale would be held at
    # zero from the second iteration: it starts within 1e-4 of the scale.
    list("binomial variance 1e-300", "binomial", glmm_var, 1e-300, "too far from it for the fit to move from"),
    list("Poisson variance 1e-300", "poisson", glmm_var, 1e-300, "too far from it for the fit to move from"),
    # A specific variance near zero would be held there from the second pass.
    list("FA specific variance 1e-300", "fa", fa_par(15), 1e-300, "too far from it for the fit to move from"),
    list("FA residual variance 1e4", "fa", ar1_var, 1e4, NA_character_),
    # A covariance nearly 0 against its variances starts from 0: from 1e-16
    # the update's bounded growth per pass left it near 0, reported converged.
    list("genetic covariance 1e-16", "bivariate", biv_g(2), 1e-16, NA_character_),
    list("residual covariance -1e-300", "bivariate", biv_r(2), -1e-300, NA_character_),
    list("residual variance 1e6", "ar1", ar1_var, 1e6, NA_character_))
  ref <- lapply(bases[unique(vapply(cases, `[[`, "", 2))], quiet_fit)
  for (cs in cases) {
    w <- character(0)
    f <- withCallingHandlers(suppressMessages(run_aidata(set_start(bases[[cs[[2]]]], cs[[3]], cs[[4]]))),
                             warning = function(cond) {
                               w <<- c(w, conditionMessage(cond))
                               invokeRestart("muffleWarning")
                             })
    r <- ref[[cs[[2]]]]
    expect_identical(f$converge, 1L, info = cs[[1]])
    expect_lt(abs(f$loglik - r$loglik), 1e-3)
    # The same variance matrices (the factor-analytic ones as L L' + Psi).
    if (cs[[2]] == "fa")
      expect_equal(fa_G(f, 6L, 2L), fa_G(r, 6L, 2L), tolerance = 1e-3, info = cs[[1]])
    else
      expect_equal(unname(f$gammas / f$gammas[["R"]] * f$sigma2), unname(r$gammas / r$gammas[["R"]] * r$sigma2),
                   tolerance = 1e-3, info = cs[[1]])
    if (!is.na(cs[[5]])) expect_true(any(grepl(cs[[5]], w, fixed = TRUE)), info = cs[[1]])
  }
})

test_that("parameter names stay unique when a residual section takes a component's start", {
  a <- bases$ar1
  a$Rparam$R$variance$initial <- numeric(0)  # the variance starts from phi's start
  f <- quiet_fit(a)
  r <- quiet_fit(bases$ar1)
  g <- f$gammas[f$gammas.type > 0L]
  expect_false(anyDuplicated(names(g)) > 0)
  expect_identical(names(g), c("R", "phi"))
  expect_lt(abs(f$loglik - r$loglik), 1e-6)
  expect_equal(g[["phi"]], r$gammas[["phi"]], tolerance = 1e-5)
})

test_that("a residual variance held fixed without a value of its own is refused by name", {
  # Held at the component's start it would fit a dispersion nobody asked for.
  for (a in list(binary_ar1_fixture(), bases$ar1)) {
    a$Rparam$R$variance$con <- "F"
    a$Rparam$R$variance$initial <- numeric(0)
    expect_error(quiet_fit(a), "holds its variance fixed \\(con \"F\"\\) but gives it no value.*'initial' of its variance is empty")
  }
})

test_that("quadrature refuses a residual that correlates the records", {
  a <- visits_fixture(visits_case())
  a$aiOptions$ghq <- list(factor = "g", points = 5L)
  expect_error(quiet_fit(a),
               "key 'ghq' \\(factor 'g', 5 points\\): the quadrature integrates records that are independent given the random term; the residual has the autoregressive structure R!time")
})

test_that("a Poisson GLMM whose negative AR(1) correlation alternates ends at the REML-PQL optimum", {
  # Full steps of this fit swing the correlation about its optimum: without
  # the centring of the swing the fit claimed convergence 3e-3 away from it.
  cs <- visits_case()
  d <- cs$data
  X <- cbind(1, d$x, d$v)
  Z <- outer(as.integer(d$g), seq_len(cs$ns), "==") * 1
  ar1 <- function(phi) kronecker(diag(cs$ns), phi^abs(outer(seq_len(cs$nt), seq_len(cs$nt), "-")))
  r <- pql_structured(d$y, rep(1, nrow(d)), X, Z, poisson(), ar1, 0.1, tanh, atanh)
  expect_lt(r$est[["rho"]], -0.1)
  for (phi in c(0.1, -0.5)) {
    f <- quiet_fit(visits_fixture(cs, phi))
    # Ending unconverged would be the other sound outcome; from the usual
    # start the fit gets there.
    if (phi == 0.1) expect_identical(f$converge, 1L)
    if (f$converge != 1L) next
    g <- f$gammas
    expect_lt(abs(g[["g"]] / r$est[["v"]] - 1), 1e-3)
    expect_lt(abs(g[["phi"]] / r$est[["rho"]] - 1), 1e-3)
    eta <- drop(cbind(X, Z) %*% f$coefficients[-1][c(1, 2, 3, 3 + seq_len(cs$ns))])
    expect_lt(max(abs(eta - r$eta)), 1e-4)
    # Converged means settled: no parameter moves by 1 % on the last pass.
    expect_true(all(is.na(f$gammas.pc) | f$gammas.pc <= 1))
  }
})

test_that("the loadings of a factor-analytic correlation form are taken as correlations at any scale", {
  # Class 10: the loadings are correlations (type 6, as covariance loadings
  # are), the row variances scale the matrix.  A response in units whose
  # variance is 1e-6 has the same correlations; only the variances scale.
  fit_at <- function(sc) {
    cs <- met_case(1L)
    cs$data$y <- cs$data$y * sc
    comp <- fa_component(6L, 1L, rep(0.8, 6), rep(0.5 * sc^2, 6))
    comp$struc[3] <- 10L
    a <- met_fixture(cs, comp)
    a$Rparam$R$variance$initial[] <- 0.5 * sc^2
    quiet_fit(a)
  }
  one <- fit_at(1)
  small <- fit_at(1e-3)
  expect_identical(small$converge, one$converge)
  g1 <- one$gammas[one$gammas.type > 0L]
  gs <- small$gammas[small$gammas.type > 0L]
  expect_equal(unname(gs[1:6]), unname(g1[1:6]), tolerance = 1e-4)  # the loadings
  expect_equal(unname(gs[-(1:6)] * small$sigma2), unname(g1[-(1:6)] * one$sigma2) * 1e-6, tolerance = 1e-4)
})

test_that("a Matern range restarts from its optimum below the smallest distance", {
  # A weak spatial field on a grid of unit spacing: the REML range of a
  # Matern correlation of smoothness 2.5 lies near a fifth of the smallest
  # distance.  A fit from there (a start carried over from the first fit)
  # reaches the same optimum; a range that leaves even the nearest points
  # uncorrelated is still refused.
  g <- grid_field(seed = 3L, nx = 15L, ny = 12L, range = 1.5, nugget = 0.3)
  fit_from <- function(phi) {
    quiet_fit(residual_spatial_fixture(g, 9L, c(phi = phi, nu = 2.5), c("P", "F"), c(9L, 10L)))
  }
  first <- fit_from(1)
  expect_identical(first$converge, 1L)
  expect_lt(first$gammas[["phi"]], 0.25)
  again <- fit_from(first$gammas[["phi"]])
  expect_identical(again$converge, 1L)
  expect_lt(abs(again$loglik - first$loglik), 1e-6)
  expect_equal(again$gammas[["phi"]], first$gammas[["phi"]], tolerance = 1e-4)
  expect_error(fit_from(0.04), "phi is 0.04 .*a twentieth of the smallest .*nearly nil")
})

test_that("a finite-range model moves from a range a few times the largest distance", {
  # A spherical field of range 4 on a 12 x 10 grid (largest distance 14.2):
  # a start of 50 reaches the optimum that a start of 2.5 reaches; one
  # hundreds of times beyond the points is refused.
  g <- grid_field(nx = 12L, ny = 10L, range = 4)
  fit_from <- function(r0) {
    quiet_fit(residual_spatial_fixture(g, 4L, c(range = r0, s = 0.8), c("P", "U"), c(8L, 5L)))
  }
  near <- fit_from(2.5)
  far <- fit_from(50)
  expect_identical(far$converge, 1L)
  expect_lt(abs(far$loglik - near$loglik), 1e-6)
  expect_equal(far$gammas[["range"]], near$gammas[["range"]], tolerance = 1e-4)
  expect_error(fit_from(5000), "range is 5000 .*far beyond their largest distance 14.2127.*below 284.25")
})

test_that("loadings are measured against a residual variance held fixed", {
  # FA loadings scale with the square root of the variances: with the
  # residual fixed at 100, a loading of 200 (square 400 times the residual)
  # is a start like any other; one of 2e4 (square 4e6 times) is refused.
  fixed_at <- function(load) set_start(set_start(bases$fa, ar1_var, 100, "F"), fa_par(3), load)
  err <- tryCatch({ quiet_fit(fixed_at(200)); "" }, error = conditionMessage)
  expect_false(grepl("factor loading", err), info = err)
  expect_error(quiet_fit(fixed_at(2e4)),
               "fa3 is 20000 \\(a factor loading\\): its square is more than 10000 times the residual variance")
})

test_that("a structure of a class formed from parameters but given none is refused by name", {
  # The identity component of a direct product given the class of a
  # correlation or a matrix of variances: no parameter to form it from.
  cases <- list(
    list(base = "bivariate", term = "trait:sire", elem = "g2", class = 1L, label = "autoregressive"),
    list(base = "fa", term = "EG", elem = "g2", class = 1L, label = "autoregressive"),
    list(base = "fa", term = "EG", elem = "g2", class = 9L, label = "unstructured"),
    list(base = "xfa", term = "EG", elem = "g2", class = 8L, label = "diagonal"))
  for (cs in cases) {
    a <- bases[[cs$base]]
    expect_length(a$Gparam[[cs$term]][[cs$elem]]$initial, 0L)
    a$Gparam[[cs$term]][[cs$elem]]$struc[3] <- cs$class
    expect_error(suppressWarnings(run_aidata(a)),
                 sprintf("Variance structure %s!%s has class %d \\(%s[^)]*\\) but no initial values",
                         cs$term, cs$elem, cs$class, cs$label),
                 info = paste(cs$base, cs$class))
  }
})

# The residual of the AR(1) base (300 subjects x 6 times) given a time-series
# structure of class `cls` with the starts `init` and constraints `con`.
time_series_base <- function(cls, init, con) {
  a <- bases$ar1
  e <- a$Rparam$R$time
  e$struc[["npar"]] <- length(init)
  e$struc[["class"]] <- as.integer(cls)
  e$initial <- init
  e$con <- con
  e$tgamma <- rep(3L, length(init))
  a$Rparam$R$time <- e
  a
}

test_that("a held time-series parameter its structure would move is refused by name", {
  held <- "it is held by its constraint, and"
  cases <- list(
    list("AR(2) both held, sum beyond 0.99", 1L, c(phi1 = 0.6, phi2 = 0.5), c("F", "F"),
         paste("phi1 is 0.6 \\(residual structure R!time \\(autoregressive\\)\\):", held,
               "a second-order autoregressive structure keeps \\|phi1 \\+ phi2\\| and \\|phi2 - phi1\\| within 0.99.*would set it to 0.54")),
    # The free start moves the held one with it.
    list("AR(2) first held, free second takes the sum beyond", 1L, c(phi1 = 0.7, phi2 = 0.4), c("B", "U"),
         "phi1 is 0.7 .*with these starts \\(phi1 = 0.7, free phi2 = 0.4\\) the structure would set it to 0.63"),
    list("AR(2) difference beyond 0.99", 1L, c(phi1 = -0.6, phi2 = 0.5), c("U", "F"),
         "phi2 is 0.5 .*\\|phi2 - phi1\\| within 0.99"),
    list("MA(1) held at 1.2", 2L, c(theta = 1.2), "F",
         "theta is 1.2 .*a first-order moving-average parameter held by its constraint lies within -0.99 and 0.99, or is \\+-0.995"),
    list("MA(1) held at -0.993", 2L, c(theta = -0.993), "B", "theta is -0.993 .*moving-average"),
    list("MA(2) first held at 0", 2L, c(t1 = 0, t2 = 0.3), c("F", "U"),
         "t1 is 0 .*second-order moving-average structure keeps its first parameter other than 0 .*would set it to 0.00999"),
    # A start below the smallest normal double is taken as 0.
    list("MA(2) first held at a subnormal value", 2L, c(t1 = 1e-320, t2 = 0.3), c("F", "U"),
         "t1 is 9.99[0-9]*e-321 .*keeps its first parameter other than 0 .*starts \\(t1 = 0, free t2 = 0.3\\)"),
    list("MA(2) both held and equal", 2L, c(t1 = 0.3, t2 = 0.3), c("F", "F"),
         "t2 is 0.3 .*its second other than the first .*would set it to 0.26999"),
    list("ARMA phi held beyond 0.999", 3L, c(phi = 1, theta = 0.2), c("F", "U"),
         "phi is 1 \\(residual structure R!time \\(ARMA\\)\\):.*ARMA\\(1,1\\) structure keeps phi other than 0 .*within -0.999 and 0.999.*would set it to 0.999"),
    list("ARMA theta held beyond 0.995", 3L, c(phi = 0.5, theta = -0.999), c("U", "B"),
         "theta is -0.999 .*theta other than phi .*within -0.995 and 0.995"),
    list("ARMA phi held at 0", 3L, c(phi = 0, theta = 0.2), c("F", "F"), "phi is 0 .*would set it to 0.00999"),
    list("ARMA theta held equal to phi", 3L, c(phi = 0.4, theta = 0.4), c("U", "F"), "theta is 0.4 .*would set it to 0.35999"),
    list("symmetric AR held at 0.999", 14L, c(theta = 0.999), "F",
         "theta is 0.999 \\(residual structure R!time \\(symmetric autoregressive\\)\\):.*keeps its parameter within -0.995 and 0.995"),
    list("symmetric AR two held equal", 14L, c(a = 0.4, b = 0.4), c("F", "F"),
         "b is 0.4 .*keeps its two parameters apart .*would set it to 0.392"))
  for (cs in cases)
    expect_error(quiet_fit(time_series_base(cs[[2]], cs[[3]], cs[[4]])), cs[[5]], info = cs[[1]])
  # A first-order moving average of order 1 keeps its form and its rule:
  # the 1800 records as units, each with its own MA(1) of one time.
  a <- time_series_base(2L, c(theta = 1.2), "F")
  a$Rparam$R$subject$struc[["order"]] <- 1800L
  a$Rparam$R$time$struc[["order"]] <- 1L
  expect_error(quiet_fit(a), "theta is 1.2 .*a first-order moving-average parameter held by its constraint",
               info = "MA(1) of order 1")
})

test_that("held time-series parameters the structure leaves as they are are fitted at their values", {
  f32 <- function(x) as.numeric(readBin(writeBin(x, raw(), size = 4), "double", size = 4))
  cases <- list(
    list("AR(2) held inside", 1L, c(phi1 = 0.5, phi2 = 0.2), c("F", "F")),
    list("AR(2) first held, second free", 1L, c(phi1 = 0.5, phi2 = 0.1), c("F", "U")),
    list("AR(3) held: no rule", 1L, c(phi1 = 0.5, phi2 = 0.1, phi3 = 0.05), c("F", "B", "F")),
    list("MA(2) held inside", 2L, c(t1 = -0.5, t2 = -0.2), c("F", "F")),
    list("ARMA phi held at its bound", 3L, c(phi = f32(0.999), theta = 0.3), c("F", "U")),
    list("ARMA held inside", 3L, c(phi = 0.7, theta = 0.2), c("F", "F")),
    list("symmetric AR held at its bound", 14L, c(theta = f32(0.995)), "F"),
    list("symmetric AR two held apart", 14L, c(a = 0.3, b = 0.2), c("F", "F")))
  for (cs in cases) {
    f <- quiet_fit(time_series_base(cs[[2]], cs[[3]], cs[[4]]))
    expect_identical(f$converge, 1L, info = cs[[1]])
    h <- names(cs[[3]])[cs[[4]] != "U"]
    expect_identical(f$gammas[h], cs[[3]][h], info = cs[[1]])
  }
})

test_that("an ARMA(1,1) residual with phi held is fitted at the REML optimum of theta", {
  # Dense REML over the 300 subjects with the autocorrelations of R's
  # ARMAacf (its moving-average sign is the opposite of the structure's),
  # the residual variance profiled out.
  nt <- 6L
  set.seed(21L)  # the data of fuzz_ar1_base
  e <- t(chol(0.6^abs(outer(seq_len(nt), seq_len(nt), "-")))) %*% matrix(rnorm(300 * nt), nt)
  y <- 10 + 0.3 * rep(seq_len(nt), 300) + as.vector(e)
  Y <- matrix(y, nt)
  Xi <- cbind(1, seq_len(nt))
  reml <- function(phi, theta) {
    R <- toeplitz(ARMAacf(ar = phi, ma = -theta, lag.max = nt - 1L))
    Ri <- solve(R)
    XRX <- 300 * crossprod(Xi, Ri %*% Xi)
    XRy <- crossprod(Xi, Ri %*% rowSums(Y))
    yRy <- sum(Y * (Ri %*% Y))
    yPy <- yRy - sum(XRy * solve(XRX, XRy))
    np <- length(y) - 2
    -0.5 * (np * log(yPy / np) + 300 * as.numeric(determinant(R)$modulus) +
              as.numeric(determinant(XRX)$modulus))
  }
  for (phi in c(0.3, 0.8)) {
    o <- optimize(function(t) reml(phi, t), c(-0.95, 0.95), maximum = TRUE, tol = 1e-10)
    f <- quiet_fit(time_series_base(3L, c(phi = phi, theta = 0.1), c("F", "U")))
    expect_identical(f$converge, 1L, info = paste("phi", phi))
    expect_identical(f$gammas[["phi"]], phi)
    expect_equal(f$gammas[["theta"]], o$maximum, tolerance = 1e-4, info = paste("phi", phi))
  }
})

test_that("a held time-series parameter that free ones take out of its region ends the fit unconverged", {
  # Held inside the region at the start, but the free parameter's estimate
  # lies where the structure's rules divide both: the fit is not of the
  # model asked and says so.
  cases <- list(
    list("AR(2) phi1 held at 0.9", 1L, c(phi1 = 0.9, phi2 = 0), c("F", "U"), "phi1", 0.9),
    list("MA(2) t1 held at -0.8", 2L, c(t1 = -0.8, t2 = 0), c("B", "U"), "t1", -0.8),
    # The held value leads a group of linked parameters (here one of its own).
    list("AR(2) phi1 held at 0.9, leading a vcc group", 1L, c(phi1 = 0.9, phi2 = 0), c("F", "U"),
         "phi1", 0.9, vcc = TRUE))
  for (cs in cases) {
    a <- time_series_base(cs[[2]], cs[[3]], cs[[4]])
    if (isTRUE(cs$vcc))
      attr(a$model_frame, "vcc") <- matrix(c(1, 1), 1, 2, dimnames = list(cs[[5]], c("eq", "scale")))
    w <- character(0)
    f <- withCallingHandlers(suppressMessages(run_aidata(a)),
                             warning = function(cond) {
                               w <<- c(w, conditionMessage(cond))
                               invokeRestart("muffleWarning")
                             })
    expect_identical(f$converge, 0L, info = cs[[1]])
    expect_true(any(grepl(sprintf("Variance parameter %s \\(structure R!time, [a-z-]+\\) is held by its constraint at %s, but the fit moved the free parameters of its structure .*the estimates are of another model and the fit is not converged",
                                  cs[[5]], cs[[6]]), w)), info = cs[[1]])
  }
})

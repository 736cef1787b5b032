# Kenward-Roger denominator df by algebraic derivative blocks for models
# with residual structures, several traits and factor-analytic terms: the
# algebraic method against a dense R evaluation of the method's formulas
# (to 1e-6) and against the numerical method (to its 1e-3), without falling
# back to the numerical method.

skip_if_not_installed("nlme")

# The two fits of a fixture builder `make(denDF)`: algebraic and numerical.
kr_fits <- function(make) list(alg = fit_with_warnings(make(6L)), num = fit_with_warnings(make(1L)))

test_that("AR(1) residual of repeated measures (Orthodont), with and without a subject effect", {
  Os <- orthodont_data("subject")
  ar1 <- function(phi, n = 4L) phi^abs(outer(seq_len(n), seq_len(n), "-"))
  dar1 <- function(phi, n = 4L) {
    d <- abs(outer(seq_len(n), seq_len(n), "-"))
    ifelse(d == 0, 0, d * phi^pmax(d - 1, 0))
  }
  X <- cbind("(Intercept)" = 1, age = Os$age, sexF = Os$sexF, ageF = Os$ageF)
  Z <- model.matrix(~ Subject - 1, data.frame(Subject = factor(as.character(Os$Subject))))
  I27 <- diag(27)
  for (rnd in list(character(0), "Subject")) {
    make <- function(k) {
      a <- fixture_lmm(Os, "distance", covariates = c("age", "sexF", "ageF"), random = rnd,
                       options = list(denDF = k, extra = 4L))
      a$Rparam <- orthodont_fixture(Os, list(Subject = identity_component(27L),
                                             age = orthodont_correlation(1L, 1L, c(phi = 0.3))),
                                    rcon = "P")$Rparam
      a
    }
    f <- kr_fits(make)
    g <- final_pass_gammas(f$alg)
    H <- kronecker(I27, ar1(g[["phi"]]))
    dH <- list(R = NULL, phi = kronecker(I27, dar1(g[["phi"]])))
    if (length(rnd)) {
      H <- H + g[["Subject"]] * tcrossprod(Z)
      dH <- c(list(Subject = tcrossprod(Z)), dH)
    }
    tab <- wald_table(f$alg)
    ref <- dense_kr_incremental(X, match(colnames(X), rownames(tab)), H, dH,
                                packed_to_full(f$alg$ai, length(dH)), Os$distance,
                                final_pass_gammas(f$alg)[["Sigma2"]])
    expect_kr_matches(f$alg, f$num, ref, info = paste("random:", rnd))
  }
})

test_that("heterogeneous and other correlated residuals of Orthodont", {
  Os <- orthodont_data("subject")
  X <- cbind("(Intercept)" = 1, age = Os$age, sexF = Os$sexF, ageF = Os$ageF)
  I27 <- diag(27)
  # Variances by age (the section variance fixed at 1): dense reference.
  f <- kr_fits(function(k) {
    orthodont_fixture(Os, list(Subject = identity_component(27L), age = diagonal_component(4L)),
                      options = list(denDF = k, extra = 4L))
  })
  v <- final_pass_gammas(f$alg)[paste0(1:4, ":", 1:4)]
  dH <- c(list(R = 0 * diag(108)), lapply(1:4, function(i) kronecker(I27, diag(diag(4)[, i]))))
  ref <- dense_kr_incremental(X, match(colnames(X), rownames(wald_table(f$alg))),
                              kronecker(I27, diag(v)), dH, packed_to_full(f$alg$ai, 5L),
                              Os$distance, final_pass_gammas(f$alg)[["Sigma2"]])
  expect_kr_matches(f$alg, f$num, ref, info = "diagonal")
  # An AR(1) with variances by age and a general correlation: against the
  # numerical method.
  init <- c(phi = 0.3, v1 = 5, v2 = 5, v3 = 5, v4 = 5)
  cases <- list(
    "heterogeneous AR(1)" = list(comp = orthodont_correlation(5L, 1L, init, c(3L, 1L, 1L, 1L, 1L),
                                                              c("U", "P", "P", "P", "P")),
                                 con = "F"),
    general = list(comp = orthodont_correlation(6L, 5L, setNames(rep(0.3, 6), paste0("r", 1:6))),
                   con = "P"))
  for (nm in names(cases)) {
    f <- kr_fits(function(k) {
      orthodont_fixture(Os, list(Subject = identity_component(27L), age = cases[[nm]]$comp),
                        rcon = cases[[nm]]$con, options = list(denDF = k, extra = 4L))
    })
    expect_false(any(grepl("Algebraic derivatives", attr(f$alg, "warnings"))), info = nm)
    expect_equal(wald_table(f$num)[, "denDF"], wald_table(f$alg)[, "denDF"], tolerance = 1e-3,
                 info = nm)
    expect_equal(wald_table(f$num)[, "Finc"], wald_table(f$alg)[, "Finc"], tolerance = 1e-3,
                 info = nm)
  }
})

test_that("two residual sections of their own variances with record weights", {
  # The weights make each section a known diagonal matrix scaled by the
  # section's variance.
  set.seed(5)
  w <- round(runif(40, 0.5, 2), 3)
  f <- kr_fits(function(k) with_record_weights(two_section_fixture(k), w))
  g <- final_pass_gammas(f$alg)
  a <- two_section_fixture()
  Z <- model.matrix(~ B - 1, a$model_frame)
  X <- model.matrix(~ A - 1, a$model_frame)
  dH <- list(tcrossprod(Z), diag(rep(1:0, each = 20) / w), diag(rep(0:1, each = 20) / w))
  H <- Reduce(`+`, Map(`*`, c(g[["B"]], g[["R1"]], g[["R2"]]), dH))
  ref <- dense_kr_incremental(X, rep(1L, 2), H, dH, packed_to_full(f$alg$ai, 3L),
                              a$model_frame$y)
  # The term A; the table's second row is the aliased intercept.  The
  # numerical method's forward differences are off by about 3e-3 here.
  keep <- function(fit) {
    fit$aov <- wald_table(fit)[1, , drop = FALSE]
    fit
  }
  expect_kr_matches(keep(f$alg), keep(f$num), ref, num_tolerance = 1e-2)
})

test_that("spatial exponential residual with a trend in x", {
  cs <- residual_field(seed = 5L, n = 150L)
  make <- function(k) {
    a <- fixture_lmm(cs$data, "y", covariates = "x",
                     options = list(denDF = k, maxit = 60L, extra = 10L))
    a$Rparam <- residual_spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L)$Rparam
    a
  }
  f <- kr_fits(make)
  rho <- final_pass_gammas(f$alg)[["rho"]]
  D <- as.matrix(dist(cs$xy))
  X <- cbind("(Intercept)" = 1, x = cs$data$x)
  tab <- wald_table(f$alg)
  ref <- dense_kr_incremental(X, match(colnames(X), rownames(tab)), rho^D,
                              list(R = NULL, rho = D * rho^(D - 1)),
                              packed_to_full(f$alg$ai, 2L), cs$data$y,
                              final_pass_gammas(f$alg)[["Sigma2"]])
  expect_kr_matches(f$alg, f$num, ref)
})

test_that("two traits with unstructured G and R, missing trait values and record weights", {
  cs <- bivariate_case(nsire = 40L, per = 8L, miss = 0.1)
  set.seed(9)
  weights <- list(none = rep(1, cs$n), units = round(runif(cs$n, 0.4, 2.5), 3))
  for (nm in names(weights)) {
    w <- weights[[nm]]
    make <- function(k) {
      a <- bivariate_fixture(cs, options = list(denDF = k))
      if (nm == "none") a else with_record_weights(a, w)
    }
    f <- kr_fits(make)
    # The final pass's G (1:1, 2:1, 2:2), the fixed section variance, and R;
    # R of unit i is R0 / w_i.
    g <- unname(final_pass_gammas(f$alg)[5:11])
    d <- bivariate_design(cs)
    us <- function(v) matrix(v[c(1, 2, 2, 3)], 2)
    unit <- list(diag(c(1, 0)), matrix(c(0, 1, 1, 0), 2), diag(c(0, 1)))
    Gpart <- function(m) d$Z %*% kronecker(m, diag(cs$nsire)) %*% t(d$Z)
    Rpart <- function(m) kronecker(diag(1 / w), m)[d$keep, d$keep]
    H <- Gpart(us(g[1:3])) + g[4] * Rpart(us(g[5:7]))
    dH <- c(lapply(unit, Gpart), list(0 * H), lapply(unit, Rpart))
    ref <- dense_kr_incremental(d$X, c(1L, 1L), H, dH, packed_to_full(f$alg$ai, 7L), d$y)
    expect_kr_matches(f$alg, f$num, ref, info = nm)
  }
})

test_that("XFA(1) of environments crossed with the identity of genotypes", {
  cs <- met_case(1L, seed = 3L, extra = 1L)
  make <- function(k) met_fixture(cs, xfa_component(6L, 1L, matrix(rep(0.8, 6)), rep(0.5, 6)),
                                  options = list(denDF = k))
  f <- kr_fits(make)
  g <- final_pass_gammas(f$alg)[paste0("xfa", 1:12)]
  psi <- g[1:6]
  lam <- g[7:12]
  ne <- 6L
  Z <- model.matrix(~ EG - 1, cs$data)[, seq_len(ne * cs$ng)]
  part <- function(m) Z %*% kronecker(m, diag(cs$ng)) %*% t(Z)
  e <- diag(ne)
  H <- part(tcrossprod(lam) + diag(psi)) + diag(nrow(cs$data))
  dH <- c(lapply(1:6, function(i) part(diag(e[, i]))),
          lapply(1:6, function(i) part(tcrossprod(e[, i], lam) + tcrossprod(lam, e[, i]))),
          list(R = NULL))
  X <- model.matrix(~ env - 1, cs$data)
  ref <- dense_kr_incremental(X, rep(1L, ne), H, dH, packed_to_full(f$alg$ai, 13L), cs$data$y,
                              final_pass_gammas(f$alg)[["Sigma2"]])
  # The environments are the tested term; the intercept after them is aliased.
  keep <- function(fit) {
    fit$aov <- wald_table(fit)["env", , drop = FALSE]
    fit
  }
  expect_kr_matches(keep(f$alg), keep(f$num), ref)
})

test_that("XFA(1) and XFA(2) with a specific variance at zero, the structure first or last", {
  # The zero psi starts below the small-variance threshold, so the first
  # iteration sets it to exactly 0 and holds it: the trait is carried by its
  # factors (and the withdrawal for a zero start value does not apply).
  ne <- 6L
  # Record weights make the residual a known diagonal (a structured section).
  cases <- list(list(k = 1L, last = FALSE, zero = 1L, w = FALSE),
                list(k = 1L, last = TRUE, zero = 1L, w = FALSE),
                list(k = 1L, last = FALSE, zero = 1L, w = TRUE),
                list(k = 2L, last = FALSE, zero = 3L, w = FALSE))
  for (cc in cases) {
    k <- cc$k
    info <- sprintf("XFA(%d) %s, psi_%d = 0%s", k, if (cc$last) "last" else "first", cc$zero,
                    if (cc$w) ", record weights" else "")
    cs <- met_case(k, seed = 3L, extra = k)
    set.seed(5)
    w <- if (cc$w) round(runif(nrow(cs$data), 0.5, 2), 3) else rep(1, nrow(cs$data))
    L0 <- cbind(rep(0.8, ne), c(0, 0.4, -0.4, 0.3, -0.3, 0.4))[, seq_len(k), drop = FALSE]
    psi0 <- replace(rep(0.5, ne), cc$zero, 1e-7)
    make <- function(denDF) {
      c2 <- cs
      if (cc$last) {
        rows <- c(paste0("E", seq_len(ne)), paste0("F", seq_len(k)))
        c2$data$EG <- factor(as.character(cs$data$EG),
                             levels = as.vector(outer(rows, paste0("G", seq_len(cs$ng)), paste, sep = ":")))
      }
      a <- met_fixture(c2, xfa_component(ne, k, L0, psi0), options = list(denDF = denDF))
      if (cc$last) {
        g <- a$Gparam$EG
        a$Gparam$EG <- list(variance = g$variance, g1 = g$g2, g2 = g$g1)
      }
      if (cc$w) with_record_weights(a, w) else a
    }
    f <- kr_fits(make)
    np <- ne * (k + 1)
    g <- final_pass_gammas(f$alg)[paste0("xfa", seq_len(np))]
    expect_identical(unname(g[cc$zero]), 0, info = info)
    psi <- g[seq_len(ne)]
    lam <- matrix(g[ne + seq_len(ne * k)], ne)
    # The records' design in the environment-major order of the reference.
    EG <- factor(paste0("E", as.integer(cs$data$env), ":G", as.integer(cs$data$geno)),
                 levels = as.vector(t(outer(paste0("E", seq_len(ne)), paste0("G", seq_len(cs$ng)),
                                            paste, sep = ":"))))
    Z <- model.matrix(~ EG - 1, data.frame(EG = EG))
    part <- function(m) Z %*% kronecker(m, diag(cs$ng)) %*% t(Z)
    e <- diag(ne)
    # V uses G = L L' + Psi with the zero psi (held: its AI row is 0).
    H <- part(tcrossprod(lam) + diag(psi)) + diag(1 / w)
    dl <- function(i, f) part(tcrossprod(e[, i], lam[, f]) + tcrossprod(lam[, f], e[, i]))
    dH <- c(lapply(seq_len(ne), function(i) part(diag(e[, i]))),
            unlist(lapply(seq_len(k), function(f) lapply(seq_len(ne), dl, f = f)), recursive = FALSE),
            list(R = NULL))
    X <- model.matrix(~ env - 1, cs$data)
    ref <- dense_kr_incremental(X, rep(1L, ne), H, dH, packed_to_full(f$alg$ai, np + 1L),
                                cs$data$y, final_pass_gammas(f$alg)[["Sigma2"]])
    keep <- function(fit) {
      fit$aov <- wald_table(fit)["env", , drop = FALSE]
      fit
    }
    expect_kr_matches(keep(f$alg), keep(f$num), ref, info = info)
  }
})

test_that("XFA(1) with a specific variance at zero, first or last of three structures", {
  # Environments (XFA), years (AR(1), its correlation estimated) and
  # genotypes (identity): the trait of the zero psi is carried by its factor
  # at every level of the other two structures.
  set.seed(11)
  list2env(env_year_geno_case(sd = 0.7), environment())  # ne, ny, ng, d, lab, rows, ar1, ident
  xc <- xfa_component(ne, 1L, matrix(rep(0.8, ne)), replace(rep(0.5, ne), 1, 1e-7))
  # Levels with the first structure slowest; the records' levels in the
  # environment-major order of the reference.
  levels_of <- function(x, y, g) with(expand.grid(g = g, y = y, x = x), lab(x, y, g))
  env_major <- levels_of(paste0("E", seq_len(ne)), seq_len(ny), seq_len(ng))
  at <- match(lab(paste0("E", d$env), d$year, d$geno), env_major)
  X <- model.matrix(~ env - 1, data.frame(env = factor(paste0("E", d$env))))
  e <- diag(ne)
  for (last in c(FALSE, TRUE)) {
    info <- if (last) "XFA last" else "XFA first"
    lev <- if (last) {
      with(expand.grid(x = rows, y = seq_len(ny), g = seq_len(ng)), lab(x, y, g))
    } else {
      levels_of(rows, seq_len(ny), seq_len(ng))
    }
    dd <- data.frame(y = d$y, env = factor(paste0("E", d$env)),
                     EYG = factor(lab(paste0("E", d$env), d$year, d$geno), levels = lev))
    f <- kr_fits(function(k) {
      a <- fixture_lmm(dd, "y", fixed = "env", random = "EYG", keep_levels = TRUE,
                       options = list(denDF = k, maxit = 60L, extra = 6L))
      comps <- if (last) list(g1 = ident, g2 = ar1, g3 = xc) else list(g1 = xc, g2 = ar1, g3 = ident)
      a$Gparam$EYG <- c(list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                             tgamma = 1L, size = length(lev))), comps)
      a
    })
    g <- final_pass_gammas(f$alg)
    expect_identical(unname(g[["xfa1"]]), 0, info = info)
    psi <- g[paste0("xfa", 1:6)]
    lam <- g[paste0("xfa", 7:12)]
    C <- g[["phi"]]^abs(outer(1:ny, 1:ny, "-"))
    part <- function(m, cm = C) kronecker(kronecker(m, cm), diag(ng))[at, at]
    Gs <- tcrossprod(lam) + diag(psi)
    dxfa <- c(lapply(1:6, function(i) part(diag(e[, i]))),
              lapply(1:6, function(i) part(tcrossprod(e[, i], lam) + tcrossprod(lam, e[, i]))))
    dphi <- list(phi = part(Gs, matrix(c(0, 1, 1, 0), 2)))
    # AI rows in the order of the structures.
    dH <- c(if (last) c(dphi, dxfa) else c(dxfa, dphi), list(R = NULL))
    ref <- dense_kr_incremental(X, rep(1L, ne), part(Gs) + diag(nrow(d)), dH,
                                packed_to_full(f$alg$ai, length(dH)), d$y,
                                g[["Sigma2"]])
    keep <- function(fit) {
      fit$aov <- wald_table(fit)["env", , drop = FALSE]
      fit
    }
    expect_kr_matches(keep(f$alg), keep(f$num), ref, info = info)
  }
})

test_that("animal model: a known relationship matrix with its own variance parameter", {
  cs <- animal_case()
  f <- kr_fits(function(k) animal_fixture(cs, animal_ainv(cs), options = list(denDF = k)))
  g <- final_pass_gammas(f$alg)
  Z <- outer(cs$an, seq_len(cs$na), "==") * 1
  ZAZ <- Z %*% cs$A %*% t(Z)
  X <- matrix(1, cs$nrec, 1, dimnames = list(NULL, "(Intercept)"))
  ref <- dense_kr_incremental(X, 1L, g[["animal"]] * ZAZ + diag(cs$nrec), list(ZAZ, NULL),
                              packed_to_full(f$alg$ai, 2L), cs$y, g[["Sigma2"]])
  expect_kr_matches(f$alg, f$num, ref)
})

test_that("a known correlation matrix of the residual beside a random term", {
  # R = sigma2 K with K known and dense: the section takes no block of its
  # own (its variance is the scale), B's block is formed through the rows
  # of K^-1.
  cs <- known_residual_case()
  f <- kr_fits(function(k) cs$fixture(options = list(denDF = k)))
  g <- final_pass_gammas(f$alg)
  ZZ <- tcrossprod(cs$Z)
  # Fitting order x, A; the intercept after them is aliased.
  X <- cbind(x = cs$d$x, model.matrix(~ A - 1, cs$d))
  ref <- dense_kr_incremental(X, c(1L, 2L, 2L, 2L), g[["B"]] * ZZ + cs$K, list(ZZ, NULL),
                              packed_to_full(f$alg$ai, 2L), cs$d$y, g[["Sigma2"]])
  keep <- function(fit) {
    fit$aov <- wald_table(fit)[c("x", "A"), , drop = FALSE]
    fit
  }
  expect_kr_matches(keep(f$alg), keep(f$num), ref)
})

test_that("a random term in the dense part gives the df of its sparse placement", {
  d <- oats_data()
  set.seed(2)
  d <- d[-sample(nrow(d), 12), ]
  make <- function(k, dense) {
    a <- fixture_terms(d, "yield", list("Variety", "N"), random = c("Block", "BV"),
                       options = list(denDF = k))
    if (dense) {
      # Block's equations follow the fixed terms' inside the dense block.
      ti <- a$tamInter
      eq <- ti$equations
      ti$equations$dense <- eq$random["Block", , drop = FALSE]
      ti$equations$random <- eq$random["BV", , drop = FALSE]
      ti$neqd <- ti$neqd + eq$random["Block", 2]
      a$tamInter <- ti
    }
    a
  }
  sparse <- fit_with_warnings(make(6L, FALSE))
  alg <- fit_with_warnings(make(6L, TRUE))
  num <- fit_with_warnings(make(1L, TRUE))
  expect_false(any(grepl("Algebraic derivatives", attr(alg, "warnings"))))
  expect_equal(wald_table(alg)[, "denDF"], wald_table(sparse)[, "denDF"], tolerance = 1e-6)
  expect_equal(wald_table(alg)[, "Finc"], wald_table(sparse)[, "Finc"], tolerance = 1e-6)
  expect_equal(wald_table(num)[, "denDF"], wald_table(alg)[, "denDF"], tolerance = 1e-3)
})

test_that("record weights with a residual identity of its own variance (a known diagonal scaled by its parameter)", {
  set.seed(4)
  n <- 300L
  d <- data.frame(A = factor(sample(1:4, n, TRUE)), B = factor(sample(1:30, n, TRUE)), x = rnorm(n))
  d$y <- 1 + as.numeric(d$A) * 0.3 + 0.5 * d$x + rnorm(30)[d$B] + rnorm(n)
  w <- round(runif(n, 0.4, 2.5), 3)
  f <- kr_fits(function(k) {
    a <- fixture_lmm(d, "y", fixed = "A", covariates = "x", random = "B",
                     options = list(denDF = k))
    a$Rparam <- list(R = list(
      variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L, size = n),
      units = list(struc = fixture_struc(n, 1L, 0L), initial = c(u = 1), con = "P", tgamma = 1L,
                   model = "idv")))
    with_record_weights(a, w)
  })
  g <- final_pass_gammas(f$alg)
  ZZ <- tcrossprod(model.matrix(~ B - 1, d))
  dH <- list(B = ZZ, R = NULL, u = diag(1 / w))
  # Fitting order x, A; the intercept after them is aliased.
  X <- cbind(x = d$x, model.matrix(~ A - 1, d))
  ref <- dense_kr_incremental(X, c(1L, 2L, 2L, 2L, 2L), g[["B"]] * ZZ + g[["u"]] * dH$u, dH,
                              packed_to_full(f$alg$ai, 3L), d$y, g[["Sigma2"]])
  keep <- function(fit) {
    fit$aov <- wald_table(fit)[c("x", "A"), , drop = FALSE]
    fit
  }
  expect_kr_matches(keep(f$alg), keep(f$num), ref)
})

test_that("half-order diagonal, unstructured and L D L' matrices of machines crossed with workers", {
  # A half-order structure of order 6 holds the 3 x 3 matrix H of the
  # machines in the form [[0, I], [I, -H]]: the data reach the first three
  # machine levels, the last three are auxiliary.  Its df equal those of the
  # same matrix at full order and the dense formulas.
  set.seed(7)
  nw <- 50L
  d <- expand.grid(rep = 1:2, Machine = factor(c("A", "B", "C")),
                   Worker = factor(sprintf("W%02d", seq_len(nw))))
  d <- d[sample(nrow(d), 260), ]
  d <- d[order(d$Worker, d$Machine), ]
  d$x <- rnorm(nrow(d))
  u <- t(chol(matrix(c(4, 2, 1, 2, 5, 2, 1, 2, 3), 3))) %*% matrix(rnorm(3 * nw), 3)
  d$score <- 50 + 2 * as.numeric(d$Machine) + 0.8 * d$x +
    u[cbind(as.integer(d$Machine), as.integer(d$Worker))] + rnorm(nrow(d), 0, 1.5)
  lower <- function(g) {
    M <- diag(3)
    M[lower.tri(M)] <- g[c(2, 4, 5)]
    M
  }
  e <- diag(3)
  unit <- function(i, j) if (i == j) tcrossprod(e[, i]) else tcrossprod(e[, i], e[, j]) + tcrossprod(e[, j], e[, i])
  pairs <- list(c(1, 1), c(2, 1), c(2, 2), c(3, 1), c(3, 2), c(3, 3))
  ldl <- function(g) {
    L <- lower(g)
    dd <- g[c(1, 3, 6)]
    lapply(pairs, function(p) {
      lk <- L[, p[2]]
      if (p[1] == p[2]) tcrossprod(lk)
      else dd[p[2]] * (tcrossprod(e[, p[1]], lk) + tcrossprod(lk, e[, p[1]]))
    })
  }
  held <- us_component(3L, v = 3, cls = 8L)
  held$initial[3] <- 0
  held$con[3] <- "F"
  forms <- list(
    diagonal = list(comp = us_component(3L, v = 3, cls = 8L),
                    G = function(g) diag(g), dG = function(g) lapply(1:3, function(i) unit(i, i))),
    # A variance held at 0, which only the half-order form allows.
    "diagonal with a zero" = list(comp = held, G = function(g) diag(g), full = FALSE,
                                  dG = function(g) lapply(1:3, function(i) unit(i, i))),
    unstructured = list(comp = us_component(3L, v = 3, c = 1),
                        G = function(g) {
                          M <- diag(3)
                          M[upper.tri(M, TRUE)] <- g
                          M[lower.tri(M)] <- t(M)[lower.tri(M)]
                          M
                        },
                        dG = function(g) lapply(pairs, function(p) unit(p[1], p[2]))),
    ldl = list(comp = local({
      st <- fixture_struc(3L, 6L, 11L)
      st["code"] <- 3L
      list(struc = st, initial = setNames(c(3, 0.3, 3, 0.3, 0.3, 3), paste0("p", 1:6)),
           con = rep("U", 6), tgamma = rep(7L, 6), model = "ldl")
    }), G = function(g) lower(g) %*% diag(g[c(1, 3, 6)]) %*% t(lower(g)), dG = ldl))
  X <- cbind(x = d$x, model.matrix(~ Machine - 1, d))
  for (nm in names(forms)) for (slowest in c("machine", "worker")) {
    fm <- forms[[nm]]
    info <- paste(nm, "slowest:", slowest)
    # The machines' matrix crossed with the identity of the workers, in
    # either order.
    make <- function(k, half = TRUE) {
      mach <- c(levels(d$Machine), if (half) paste0("aux", 1:3))
      lev <- outer(mach, levels(d$Worker), paste, sep = ":")
      lev <- as.vector(if (slowest == "machine") t(lev) else lev)
      d$MW <- factor(paste(d$Machine, d$Worker, sep = ":"), levels = lev)
      a <- fixture_lmm(d, "score", fixed = "Machine", covariates = "x", random = "MW",
                       options = list(denDF = k), keep_levels = TRUE)
      first <- fm$comp
      if (half) first$struc[c("order", "half")] <- c(6L, 2L)
      gp <- direct_product_gparam(first, nw, length(lev))
      if (slowest == "worker") gp <- list(variance = gp$variance, g1 = gp$g2, g2 = gp$g1)
      a$Gparam$MW <- gp
      a
    }
    f <- kr_fits(make)
    g <- final_pass_gammas(f$alg)
    g <- unname(g[names(fm$comp$initial)])
    Z <- model.matrix(~ Machine:Worker - 1, d)
    Z <- Z[, as.vector(t(outer(paste0("Machine", levels(d$Machine)),
                               paste0("Worker", levels(d$Worker)), paste, sep = ":")))]
    part <- function(m) Z %*% kronecker(m, diag(nw)) %*% t(Z)
    dH <- c(lapply(fm$dG(g), part), list(R = NULL))
    ref <- dense_kr_incremental(X, c(1L, 2L, 2L, 2L), part(fm$G(g)) + diag(nrow(d)), dH,
                                packed_to_full(f$alg$ai, length(dH)), d$score,
                                final_pass_gammas(f$alg)[["Sigma2"]])
    keep <- function(fit) {
      fit$aov <- wald_table(fit)[c("x", "Machine"), , drop = FALSE]
      fit
    }
    expect_kr_matches(keep(f$alg), keep(f$num), ref, info = info)
    if (isFALSE(fm$full)) next
    full <- fit_with_warnings(make(6L, half = FALSE))
    expect_equal(wald_table(f$alg)[, "denDF"], wald_table(full)[, "denDF"], tolerance = 1e-6,
                 info = info)
  }
})

test_that("a half-order unstructured matrix with its own scale held", {
  # Machines (order 6: three machines, three auxiliary levels) crossed with
  # the identity of the workers; the structure's own scale s is held at 2.
  # The row server scales the half-order inverse [[0, I], [I, -H]] by the
  # scale word of the structure's matrix side, so the machines' matrix is
  # G = H / s.  The fit itself does not converge (the working variates of
  # a half-order structure leave its scale out); the df belong to the
  # parameters of its final pass.
  set.seed(7)
  nw <- 50L
  d <- expand.grid(rep = 1:2, Machine = factor(c("A", "B", "C")),
                   Worker = factor(sprintf("W%02d", seq_len(nw))))
  d <- d[sample(nrow(d), 260), ]
  d <- d[order(d$Worker, d$Machine), ]
  d$x <- rnorm(nrow(d))
  u <- t(chol(matrix(c(4, 2, 1, 2, 5, 2, 1, 2, 3), 3))) %*% matrix(rnorm(3 * nw), 3)
  d$score <- 50 + 2 * as.numeric(d$Machine) + 0.8 * d$x +
    u[cbind(as.integer(d$Machine), as.integer(d$Worker))] + rnorm(nrow(d), 0, 1.5)
  comp <- us_component(3L, v = 1, c = 0.3)
  comp$initial <- c(comp$initial, s = 2)
  comp$con <- c(comp$con, "F")
  comp$tgamma <- c(comp$tgamma, 2L)
  comp$struc[c("order", "npar", "scale", "half")] <- c(6L, 7L, 1L, 2L)
  lev <- as.vector(t(outer(c(levels(d$Machine), paste0("aux", 1:3)), levels(d$Worker), paste,
                           sep = ":")))
  d$MW <- factor(paste(d$Machine, d$Worker, sep = ":"), levels = lev)
  f <- kr_fits(function(k) {
    a <- fixture_lmm(d, "score", fixed = "Machine", covariates = "x", random = "MW",
                     options = list(denDF = k, maxit = 5L), keep_levels = TRUE)
    a$Gparam$MW <- direct_product_gparam(comp, nw, length(lev))
    a
  })
  g <- final_pass_gammas(f$alg)
  s <- g[["s"]]
  H <- diag(3)
  H[upper.tri(H, TRUE)] <- g[c("1:1", "2:1", "2:2", "3:1", "3:2", "3:3")]
  H[lower.tri(H)] <- t(H)[lower.tri(H)]
  at <- match(paste(d$Machine, d$Worker, sep = ":"),
              as.vector(t(outer(levels(d$Machine), levels(d$Worker), paste, sep = ":"))))
  part <- function(m) kronecker(m, diag(nw))[at, at]
  e <- diag(3)
  unit <- function(i, j) if (i == j) tcrossprod(e[, i]) else tcrossprod(e[, i], e[, j]) + tcrossprod(e[, j], e[, i])
  pairs <- list(c(1, 1), c(2, 1), c(2, 2), c(3, 1), c(3, 2), c(3, 3))
  # The held scale keeps its AI row.
  dH <- c(lapply(pairs, function(p) part(unit(p[1], p[2])) / s), list(s = -part(H) / s^2),
          list(R = NULL))
  X <- cbind(x = d$x, model.matrix(~ Machine - 1, d))
  ref <- dense_kr_incremental(X, c(1L, 2L, 2L, 2L), part(H / s) + diag(nrow(d)), dH,
                              packed_to_full(f$alg$ai, length(dH)), d$score,
                              g[["Sigma2"]])
  keep <- function(fit) {
    fit$aov <- wald_table(fit)[c("x", "Machine"), , drop = FALSE]
    fit
  }
  expect_kr_matches(keep(f$alg), keep(f$num), ref)
})

test_that("two traits whose residual identity of the units carries a held parameter of its own", {
  cs <- bivariate_case(nsire = 40L, per = 8L, miss = 0.1)
  f <- kr_fits(function(k) {
    rc <- list(units = list(struc = fixture_struc(cs$n, 1L, 0L), initial = c(u = 1), con = "F",
                            tgamma = 1L, model = "idv"),
               trait = us_component(2L, v = 1, c = 0.1))
    bivariate_fixture(cs, rcomps = rc, options = list(denDF = k))
  })
  # The final pass's G (1:1, 2:1, 2:2), the section variance, u and R0.
  g <- unname(final_pass_gammas(f$alg)[5:12])
  d <- bivariate_design(cs)
  us <- function(v) matrix(v[c(1, 2, 2, 3)], 2)
  unit <- list(diag(c(1, 0)), matrix(c(0, 1, 1, 0), 2), diag(c(0, 1)))
  Gpart <- function(m) d$Z %*% kronecker(m, diag(cs$nsire)) %*% t(d$Z)
  Rpart <- function(m) kronecker(diag(cs$n), m)[d$keep, d$keep]
  H <- Gpart(us(g[1:3])) + g[4] * g[5] * Rpart(us(g[6:8]))
  dH <- c(lapply(unit, Gpart), list(0 * H, 0 * H), lapply(unit, Rpart))
  ref <- dense_kr_incremental(d$X, c(1L, 1L), H, dH, packed_to_full(f$alg$ai, 8L), d$y)
  expect_kr_matches(f$alg, f$num, ref)
})

test_that("two traits whose residual holds a structure of order 1 beside the units and the traits", {
  # units x (1 x 1 identity) x traits and units x traits x (1 x 1 identity)
  # are the covariance of units x traits: the same blocks, the same dense
  # reference.
  cs <- bivariate_case(nsire = 40L, per = 8L, miss = 0.1)
  id <- function(n) list(struc = fixture_struc(n), initial = numeric(0), con = character(0),
                         tgamma = integer(0), model = "id")
  d <- bivariate_design(cs)
  us <- function(v) matrix(v[c(1, 2, 2, 3)], 2)
  unit <- list(diag(c(1, 0)), matrix(c(0, 1, 1, 0), 2), diag(c(0, 1)))
  Gpart <- function(m) d$Z %*% kronecker(m, diag(cs$nsire)) %*% t(d$Z)
  Rpart <- function(m) kronecker(diag(cs$n), m)[d$keep, d$keep]
  orders <- list("units x one x traits" = c("units", "one", "trait"),
                 "units x traits x one" = c("units", "trait", "one"))
  for (nm in names(orders)) {
    rc <- list(units = id(cs$n), one = id(1L), trait = us_component(2L, v = 1, c = 0.1))[orders[[nm]]]
    f <- kr_fits(function(k) bivariate_fixture(cs, rcomps = rc, options = list(denDF = k)))
    # G (1:1, 2:1, 2:2), the fixed section variance, then R.
    g <- unname(final_pass_gammas(f$alg)[5:11])
    H <- Gpart(us(g[1:3])) + g[4] * Rpart(us(g[5:7]))
    dH <- c(lapply(unit, Gpart), list(0 * H), lapply(unit, Rpart))
    ref <- dense_kr_incremental(d$X, c(1L, 1L), H, dH, packed_to_full(f$alg$ai, 7L), d$y)
    expect_kr_matches(f$alg, f$num, ref, info = nm)
  }
})

test_that("a half-order diagonal crossed with an AR(1) of its own parameter", {
  # Sites (a half-order diagonal of order 4) crossed with an AR(1) over 30
  # times, against the dense formulas at the parameters of the final pass
  # and against the numerical method.
  set.seed(3)
  nt <- 30L
  d <- expand.grid(rep = 1:5, Time = factor(sprintf("T%02d", seq_len(nt))), Site = factor(c("S1", "S2")))
  d <- d[sample(nrow(d), 260), ]
  d$x <- rnorm(nrow(d))
  ar <- 0.6^abs(outer(seq_len(nt), seq_len(nt), "-"))
  u <- cbind(t(chol(2 * ar)) %*% rnorm(nt), t(chol(ar)) %*% rnorm(nt))
  d$y <- 10 + as.numeric(d$Site) + 0.5 * d$x + u[cbind(as.integer(d$Time), as.integer(d$Site))] +
    rnorm(nrow(d))
  d <- d[order(d$Site, d$Time), ]
  lev <- as.vector(t(outer(c("S1", "S2", "a1", "a2"), levels(d$Time), paste, sep = ":")))
  d$ST <- factor(paste(d$Site, d$Time, sep = ":"), levels = lev)
  a <- fixture_lmm(d, "y", fixed = "Site", covariates = "x", random = "ST",
                   options = list(denDF = 6L), keep_levels = TRUE)
  first <- us_component(2L, v = 1, cls = 8L)
  first$struc[c("order", "half")] <- c(4L, 2L)
  s <- fixture_struc(nt, 1L, 1L)
  s["code"] <- 1L
  a$Gparam$ST <- list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                      tgamma = 1L, size = length(lev)),
                      g1 = first, g2 = list(struc = s, initial = c(phi = 0.3), con = "U",
                                            tgamma = 3L, model = "ar1"))
  f <- fit_with_warnings(a)
  expect_false(any(grepl("Algebraic derivatives", attr(f, "warnings"))))
  g <- final_pass_gammas(f)
  v <- g[c("1:1", "2:2")]
  D <- abs(outer(seq_len(nt), seq_len(nt), "-"))
  A <- g[["phi"]]^D
  dA <- ifelse(D == 0, 0, D * g[["phi"]]^pmax(D - 1, 0))
  Z <- model.matrix(~ Site:Time - 1, d)
  Z <- Z[, as.vector(t(outer(paste0("Site", c("S1", "S2")), paste0("Time", levels(d$Time)),
                             paste, sep = ":")))]
  part <- function(m) Z %*% m %*% t(Z)
  dH <- list(part(kronecker(diag(c(1, 0)), A)), part(kronecker(diag(c(0, 1)), A)),
             part(kronecker(diag(v), dA)), R = NULL)
  X <- cbind(x = d$x, model.matrix(~ Site - 1, d))
  ref <- dense_kr_incremental(X, c(1L, 2L, 2L), part(kronecker(diag(v), A)) + diag(nrow(d)), dH,
                              packed_to_full(f$ai, 4L), d$y, g[["Sigma2"]])
  tab <- wald_table(f)[c("x", "Site"), ]
  expect_equal(unname(tab[, "denDF"]), ref$m, tolerance = 1e-6)
  expect_equal(unname(tab[, "Finc"]) / ref$wald - 1, ref$fadj - 1, tolerance = 1e-6)
  a$aiOptions$denDF <- 1L
  num <- wald_table(fit_with_warnings(a))[c("x", "Site"), ]
  expect_equal(unname(num[, "denDF"]), unname(tab[, "denDF"]), tolerance = 1e-3)
  expect_equal(unname(num[, "Finc"]), unname(tab[, "Finc"]), tolerance = 1e-3)
})

test_that("an ordinal model's multinomial residual, which holds nothing that moves, keeps the algebraic blocks", {
  # A random intercept of a cumulative logit model (three categories, 240
  # records): the residual of a record's threshold rows is its fixed
  # multinomial weight matrix, so only the intercept's variance has a block.
  set.seed(7)
  d <- data.frame(A = factor(rep(1:3, 80)), B = factor(rep(1:24, each = 10)),
                  x = round(runif(240), 3))
  lp <- 0.8 * d$x + c(0, 0.5, -0.4)[as.integer(d$A)] + rnorm(24, 0, 0.8)[as.integer(d$B)]
  d$y <- 1 + rowSums(outer(runif(240), c(1, 1)) > plogis(outer(-lp, c(-0.6, 0.9), "+")))
  f <- kr_fits(function(k) {
    fixture_ordinal(d, "y", 2L, 2L, fixed = "A", covariates = "x", random = "B",
                    options = list(maxit = 50L, denDF = k))
  })
  expect_false(any(grepl("Algebraic derivatives", attr(f$alg, "warnings"))))
  expect_equal(wald_table(f$num)[, "denDF"], wald_table(f$alg)[, "denDF"], tolerance = 1e-3)
  expect_equal(wald_table(f$num)[, "Finc"], wald_table(f$alg)[, "Finc"], tolerance = 1e-3)
  expect_lt(wald_table(f$alg)["x", "denDF"], f$alg$nedf)  # the intercept's variance counts
})

test_that("with debug, the final pass lists the sign pattern of the data part and the derivative blocks", {
  # One line per equation: its number, a character per element of its row
  # ("+", "-", blank for 0) and the diagonal value, on unit 19, which is the
  # console when no debug file is written.  The data part is the equations
  # before the inverse variance matrices are added: [y X Z]'[y X Z] here.
  a <- fixture_aidata(n = 12L, fixed = "A", covariates = "x", random = "B",
                      options = list(denDF = 6L, debug = 1L))
  a$model_frame$x <- a$model_frame$x - 0.5  # covariate values of both signs
  d <- a
  d$aiOptions$design <- 1L
  d$aiOptions$debug <- 0L
  rows <- suppressWarnings(run_aidata(d))$design
  neq <- a$tamInter$neq
  M <- matrix(0, max(rows[, "row"]), neq)
  M[cbind(rows[, "row"], rows[, "column"] + 1)] <- rows[, "value"]
  W <- crossprod(M)
  out <- console_lines(f <- suppressWarnings(run_aidata(a)))
  pat <- regmatches(out, regexec("^ *([0-9]+) ([ +-]*) (\\S+)$", out))
  pat <- do.call(rbind, pat[lengths(pat) == 4L])
  listing <- pat[, 1]
  # Listed in the final pass: the data part, then the data part with the
  # sparse equations eliminated.
  expect_equal(as.integer(pat[, 2]), rep(seq_len(neq), 2))
  elim <- pat[neq + seq_len(neq), ]
  pat <- pat[seq_len(neq), ]
  want <- vapply(seq_len(neq), function(i) {
    paste(c("-", " ", "+")[sign(W[i, seq_len(i)]) + 2], collapse = "")
  }, "")
  expect_identical(pat[, 3], want)
  expect_equal(as.numeric(pat[, 4]), diag(W), tolerance = 1e-5)
  expect_false(anyNA(wald_table(f)[, "denDF"]))
  # Then each derivative block formed, its packed values from element 2 on:
  # one, of B's variance ratio g, T'T with T = C_BB^-1 Z'X / g the rows of
  # B in the data part with B eliminated (X the dense equations 1 to 6, the
  # response's row and column 0).  The residual variance is the scale.
  blocks <- grep("^ Block [0-9]+:", out, value = TRUE)
  expect_length(blocks, 1L)
  vals <- scan(text = sub("^ Block [0-9]+:", "", blocks), quiet = TRUE)
  g <- f$gammas[["B"]]
  X <- M[, 1:6]
  X[, 1] <- 0
  Z <- M[, 7:neq]
  T <- solve(crossprod(Z) + diag(1 / g, ncol(Z)), crossprod(Z, X)) / g
  D <- crossprod(T)
  expect_equal(vals, unlist(lapply(1:6, function(i) D[i, 1:i]))[-1], tolerance = 1e-4)
  # The eliminated copy is W - W_.S C_SS^-1 W_S. with C_SS = Z'Z + I/g (S
  # the equations of B); the response's row and column stay as formed.
  S <- 7:neq
  Css <- W[S, S] + diag(1 / g, length(S))
  E <- W
  E[-1, -1] <- W[-1, -1] - W[-1, S] %*% solve(Css, W[S, -1])
  expect_equal(as.numeric(elim[, 4]), diag(E), tolerance = 1e-5)
  big <- abs(E) > 1e-6 * max(abs(E))
  got <- do.call(rbind, lapply(strsplit(elim[, 3], ""), function(ch) c(ch, rep(" ", neq - length(ch)))))
  for (i in seq_len(neq)) for (j in seq_len(i)) if (big[i, j])
    expect_identical(got[i, j], c("-", " ", "+")[sign(E[i, j]) + 2], info = paste(i, j))
  # Each eliminated row, from the last position up: its pivot, then its
  # (row, value) entries.  The pivots multiply to det(C_SS); the first row
  # eliminated is its equation's column of W as formed.
  rows <- grep("^ Eliminated row ", out, value = TRUE)
  expect_length(rows, length(S))
  num <- lapply(strsplit(sub("^ Eliminated row ", "", sub(" pivot", "", sub(":", "", rows))), " +"),
                as.numeric)
  expect_equal(vapply(num, `[`, 0, 1), rev(S))
  expect_equal(prod(vapply(num, `[`, 0, 2)), det(Css), tolerance = 1e-4)
  first <- matrix(num[[1]][-(1:2)], 2)
  e <- S[vapply(S, function(e) {
    nz <- which(W[, e] != 0 & seq_len(neq) >= 2)
    length(nz) == ncol(first) && all(nz == first[1, ]) && isTRUE(all.equal(W[nz, e], first[2, ], tolerance = 1e-5))
  }, TRUE)]
  expect_length(e, 1L)
  # The block table: block 0 (B's ratio) is made from B's 4 equations, after
  # the response and the 5 fixed equations, by its rows themselves (-1).
  at <- grep("^ Block table$", out)
  expect_length(at, 1L)
  tab <- read.table(text = out[at + 1:2])
  expect_equal(unname(unlist(tab[1, ])), c(0, 6, 4, -1))
  expect_equal(unname(unlist(tab[2, ])), c(1, 0, 0, 0))
  # Not without debug.
  a$aiOptions$debug <- 0L
  out <- console_lines(suppressWarnings(run_aidata(a)))
  expect_false(any(listing %in% out))
  expect_false(any(grepl("^ Block [0-9]+:", out)))
  expect_false(any(grepl("^ (Eliminated row|Block table)", out)))
})

test_that("with debug, the blocks of a residual section are listed only for fewer than 20 dense equations", {
  # A random term B and a spatial residual whose correlation parameter has a
  # block of its own (the residual variance is the scale: no block); the
  # block table tells the section's blocks by the rows before them, all the
  # equations.  The blocks of model terms are listed below 40 dense
  # equations, those of the section below 20.
  cs <- residual_field(seed = 5L, n = 150L)
  for (nf in c(5L, 25L)) {
    set.seed(3)
    d <- cs$data
    d$F <- factor(rep(seq_len(nf), length.out = cs$n))
    d$B <- factor(sample(rep(1:10, length.out = cs$n)))
    d$y <- d$y + rnorm(10)[as.integer(d$B)] + as.integer(d$F) / nf
    a <- fixture_lmm(d, "y", fixed = "F", covariates = "x", random = "B",
                     options = list(denDF = 6L, debug = 1L, maxit = 60L, extra = 10L))
    a$Rparam <- residual_spatial_fixture(cs, 3L, c(rho = 0.6), "U", 5L)$Rparam
    neq <- a$tamInter$neq
    neqd <- a$tamInter$neqd
    expect_true(if (nf == 5L) neqd < 20 else neqd >= 20 && neqd < 40, label = nf)
    out <- console_lines(f <- suppressWarnings(run_aidata(a)))
    expect_false(anyNA(wald_table(f)[, "denDF"]))
    at <- grep("^ Block table$", out)
    expect_length(at, 1L)
    tab <- read.table(text = out[at + seq_len(3L)])
    term <- tab[tab[, 2] < neq & tab[, 3] > 0, 1]
    section <- tab[tab[, 2] >= neq & tab[, 4] > 0, 1]
    expect_length(term, 1L)
    expect_length(section, 1L)
    listed <- as.integer(sub("^ Block ([0-9]+):.*", "\\1", grep("^ Block [0-9]+:", out, value = TRUE)))
    expect_identical(listed, if (nf == 5L) sort(c(term, section)) else term, label = nf)
  }
})

test_that("derivative blocks that do not fit in the workspace left by the equations give no denominator df", {
  # 200 fixed levels and 1500 random ones: the eliminated rows of the
  # blocks take 1500 x 200 words, more than the absorbed equations leave
  # free in a workspace of 3e5 words, which is enough for the fit itself.
  set.seed(3)
  n <- 3000
  d <- data.frame(F = factor(rep(1:200, length.out = n)), R = factor(sample(rep(1:1500, 2))))
  d$y <- round(rnorm(n) + as.numeric(d$F) / 20 + rnorm(1500)[as.integer(d$R)], 3)
  fit <- function(ws, denDF = 6L) {
    fit_with_warnings(fixture_lmm(d, "y", fixed = "F", random = "R",
                                  options = list(denDF = denDF, workspace = ws)))
  }
  small <- fit(3e5)
  expect_identical(attr(small, "warnings"), "Insufficient workspace to calculate denominator df.")
  # The table follows without denominator df: the F values as without
  # them, the fit itself unchanged.
  none <- fit(3e5, -1L)
  expect_identical(attr(none, "warnings"), character(0))
  expect_true(all(is.na(wald_table(small)[, "denDF"])))
  # (A fit with denominator df converges a little apart: to 1e-6.)
  expect_equal(wald_table(small)[, c("df", "Finc")], wald_table(none)[, c("df", "Finc")], tolerance = 1e-5)
  expect_equal(small$gammas, none$gammas, tolerance = 1e-6)
  expect_equal(small$loglik, none$loglik, tolerance = 1e-9)
  # With room, the algebraic df.
  big <- fit(1e6)
  expect_identical(attr(big, "warnings"), character(0))
  expect_false(anyNA(wald_table(big)[, "denDF"]))
  expect_equal(big$gammas, small$gammas, tolerance = 1e-10)
})

test_that("a debug run whose data part has 10000 rows or more lists no eliminated copy, with the warning, and the same df", {
  # 9994 random levels: 10000 equations with the response, the limit of the
  # listings' dense copy.  The blocks need no copy: the df are those of the
  # run without debug.
  make <- function(debug) {
    set.seed(4)
    nl <- 9994L
    d <- data.frame(F = factor(rep(1:4, length.out = 2 * nl)), R = factor(rep(seq_len(nl), each = 2)))
    d$y <- round(rnorm(2 * nl) + as.numeric(d$F) / 4 + rnorm(nl)[as.integer(d$R)], 3)
    fixture_lmm(d, "y", fixed = "F", random = "R", options = list(denDF = 6L, debug = debug))
  }
  a <- make(1L)
  expect_identical(a$tamInter$neq, 10000L)
  warns <- character(0)
  out <- console_lines(f <- withCallingHandlers(run_aidata(a), warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  expect_true("Failed to allocated Space for DDF calcs" %in% warns)
  expect_false(any(grepl("^ Eliminated row ", out)))
  expect_length(grep("^ Block table$", out), 1L)
  plain <- fit_with_warnings(make(0L))
  expect_false("Failed to allocated Space for DDF calcs" %in% attr(plain, "warnings"))
  expect_false(anyNA(wald_table(f)[, "denDF"]))
  expect_equal(wald_table(f)[, "denDF"], wald_table(plain)[, "denDF"], tolerance = 1e-8)
})

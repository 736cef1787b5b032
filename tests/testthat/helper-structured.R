# Fixtures and oracles of structured random terms: animal models on a
# simulated pedigree and the dense REML they are checked against.

# An animal model y ~ 1 + animal: `na` animals of which the first `nbase`
# have no records, `nrec` records.  Returns the data, the relationship matrix
# A and its sparse inverse from ainverse.
animal_case <- function(na = 200L, nbase = 20L, nrec = 260L, seed = 11L) {
  set.seed(seed)
  pd <- random_pedigree(na, nbase = nbase, pool = 40)
  A <- tabular_A(pd$p1, pd$p2)$A
  ainv <- ainverse(pd$p1, pd$p2)
  an <- c((nbase + 1L):na, sample((nbase + 1L):na, nrec - (na - nbase), replace = TRUE))
  u <- drop(t(chol(A)) %*% rnorm(na)) * sqrt(2)
  y <- 10 + u[an] + rnorm(nrec)
  list(na = na, nrec = nrec, an = an, y = y, A = A, ainv = ainv,
       levels = paste0("animal", seq_len(na)))
}

# Dense REML of y = X b + Z u + e, V = s_a Z A Z' + s_e I, maximised over
# the log variances with optim.  Returns the variances, the log-likelihood
# (without the constant) and the function itself.
dense_reml_animal <- function(cs) {
  Z <- outer(cs$an, seq_len(cs$na), "==") * 1
  X <- matrix(1, cs$nrec, 1)
  ZAZ <- Z %*% cs$A %*% t(Z)
  reml <- function(th) {
    V <- exp(th[1]) * ZAZ + exp(th[2]) * diag(cs$nrec)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(cs$y) %*% P %*% cs$y)
  }
  o <- optim(c(0, 0), function(t) -reml(t), control = list(reltol = 1e-14))
  o <- optim(o$par, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-14))
  vc <- exp(o$par)
  # Mixed-model solutions at the optimum.
  Ai <- solve(cs$A)
  C <- rbind(cbind(crossprod(X), crossprod(X, Z)),
             cbind(crossprod(Z, X), crossprod(Z) + Ai * vc[2] / vc[1]))
  sol <- solve(C, c(crossprod(X, cs$y), crossprod(Z, cs$y)))
  list(vc = vc, loglik = -o$value, reml = reml, b = sol[1], u = sol[-1])
}

# The fixture of the animal model with the known matrix `known` (a
# fixture_known) for the animal term.
animal_fixture <- function(cs, known, options = list()) {
  fixture_aidata(n = cs$nrec, fixed = character(0), covariates = character(0),
                 random = "animal", levels = c(animal = cs$na), known = list(animal = known),
                 data = list(y = cs$y, animal = factor(cs$levels[cs$an], levels = cs$levels)),
                 options = c(list(denDF = -1L), options))
}

# The sparse inverse of an animal case as the triplets a user passes.
animal_ainv <- function(cs, logdet = attr(cs$ainv, "logdet")) {
  tr <- cs$ainv
  attr(tr, "rowNames") <- cs$levels
  fixture_known(tr, 1L, logdet = logdet)
}

# A structured variance section of a term: `first` a structure record with
# its parameters (names, initial values, type codes) and `second` the identity
# of the levels; the term's own variance has no parameter.
direct_product_gparam <- function(first, second_order, size) {
  list(variance = list(model = "str", initial = c(v = NA_real_), con = "P", tgamma = 1L,
                       size = as.integer(size)),
       g1 = first,
       g2 = list(struc = fixture_struc(second_order, 0L, 0L), initial = numeric(0),
                 con = character(0), tgamma = integer(0), model = "id"))
}

# An unstructured (class 9) or diagonal (class 8) structure of order n with
# initial variances `v` and covariances `c`.
us_component <- function(n, v = 1, c = 0.1, cls = 9L) {
  n <- as.integer(n)
  if (cls == 9L) {
    lab <- unlist(lapply(seq_len(n), function(i) paste0(i, ":", seq_len(i))))
    diagonal <- unlist(lapply(seq_len(n), function(i) seq_len(i) == i))
    init <- ifelse(diagonal, v, c)
    tg <- ifelse(diagonal, 2L, 4L)
  } else {
    lab <- paste0(seq_len(n), ":", seq_len(n))
    init <- rep(v, n)
    tg <- rep(2L, n)
  }
  list(struc = fixture_struc(n, length(init), cls), initial = setNames(init, lab),
       con = rep("U", length(init)), tgamma = as.integer(tg), model = "us")
}

# The random regression (Days | Subject) of sleepstudy: the factors Subject
# and Days:Subject grouped into one term of 2 x 18 levels, coefficient
# slowest, with the variance `first` (a 2 x 2 structure) crossed with the
# identity of the subjects.
sleepstudy_regression <- function(first, options = list()) {
  testthat::skip_if_not_installed("lme4")
  data("sleepstudy", package = "lme4", envir = environment())
  d <- sleepstudy
  d$DS <- d$Subject
  a <- fixture_lmm(d, "Reaction", covariates = "Days", random = c("Subject", "DS"),
                   options = c(list(denDF = -1L), options))
  ti <- a$tamInter
  fn <- function(nm) match(nm, ti$facnam)
  k <- fn("DS")
  ti$inter[4L * (k - 1L) + 1:4] <- c(fn("Days"), fn("Subject"), 1L, 18L)  # Days x Subject
  ti$nlev[k] <- 0L
  ti$str.group[fn(c("Subject", "DS"))] <- "g"
  a$tamInter <- ti
  a$Gparam <- list(g = direct_product_gparam(first, 18L, 36L))
  a
}

# The random term (0 + Machine | Worker) of nlme's Machines as one factor of
# Machine x Worker levels (machine slowest) with an unstructured 3 x 3 crossed
# with the identity of the workers.
machines_us <- function(options = list(), first = us_component(3L)) {
  testthat::skip_if_not_installed("nlme")
  M <- as.data.frame(nlme::Machines)
  M$Worker <- factor(as.character(M$Worker))
  M$Machine <- factor(as.character(M$Machine))
  lev <- as.vector(t(outer(levels(M$Machine), levels(M$Worker), paste, sep = ":")))
  M$MW <- factor(paste(M$Machine, M$Worker, sep = ":"), levels = lev)
  a <- fixture_lmm(M, "score", fixed = "Machine", random = "MW",
                   options = c(list(denDF = -1L), options))
  a$Gparam$MW <- direct_product_gparam(first, nlevels(M$Worker), length(lev))
  list(args = a, data = M)
}

# Variance parameters of a structured term on the variance scale.
structured_components <- function(fit) {
  g <- fit$gammas[fit$gammas.type > 0L & names(fit$gammas) != "R"]
  c(g * fit$sigma2, residual = fit$sigma2)
}

# lme4's loglik on the engine's scale (the engine leaves out the constant).
lme4_loglik <- function(m, fit) as.numeric(logLik(m)) + 0.5 * fit$nedf * log(2 * pi)

# Makes `term` of a fixture a user-defined structure (class 7) of order n
# whose R function `fun` takes the parameters `initial`.
as_own_term <- function(a, term, fun, n, initial, tgamma = rep(1L, length(initial)),
                        con = rep("P", length(initial))) {
  mt <- attr(a$model_frame, "model.terms")
  cl <- call("own", as.name(term))
  attr(cl, "OWN") <- fun
  mt$mixed$Vars[[term]]$Fun <- "own"
  mt$mixed$Vars[[term]]$Struc <- unname(fixture_struc(n, length(initial), 7L))
  mt$mixed$Vars[[term]]$Call <- cl
  attr(a$model_frame, "model.terms") <- mt
  np <- length(initial)
  a$Gparam[[term]] <- list(
    variance = list(model = "own", initial = c(v = NA_real_), con = "P", tgamma = 1L,
                    size = as.integer(n)))
  a$Gparam[[term]][[term]] <- list(struc = fixture_struc(n, np, 7L, fun), initial = initial,
                                   con = con, tgamma = as.integer(tgamma), model = "own")
  a
}

# A random regression on animals: y = 5 + 0.5 x + a_i + x b_i + e with
# (a, b) ~ N(0, S (x) A), three records per animal with a record.  The term
# is the factors animal and x:animal grouped, an unstructured 2 x 2 crossed
# with the known matrix `known` of the animals.
animal_regression_case <- function(na = 120L, nb = 20L, seed = 5L) {
  set.seed(seed)
  pd <- random_pedigree(na, nbase = nb, pool = 30)
  A <- tabular_A(pd$p1, pd$p2)$A
  an <- rep((nb + 1L):na, each = 3)
  x <- rep(c(0, 1, 2), na - nb)
  L <- t(chol(kronecker(matrix(c(2, 0.5, 0.5, 0.6), 2), A)))
  u <- drop(L %*% rnorm(2 * na))
  y <- 5 + 0.5 * x + u[an] + x * u[na + an] + rnorm(length(an))
  list(na = na, an = an, x = x, y = y, A = A, ainv = ainverse(pd$p1, pd$p2),
       levels = paste0("animal", seq_len(na)))
}

# Dense REML of the random regression: S by its log variances and the
# correlation's atanh, the residual by its log.
dense_reml_regression <- function(cs) {
  n <- length(cs$y)
  Z <- outer(cs$an, seq_len(cs$na), "==") * 1
  Z1 <- cbind(Z, cs$x * Z)
  X <- cbind(1, cs$x)
  reml <- function(th) {
    s11 <- exp(th[1]); s22 <- exp(th[3]); s12 <- tanh(th[2]) * sqrt(s11 * s22)
    V <- Z1 %*% kronecker(matrix(c(s11, s12, s12, s22), 2), cs$A) %*% t(Z1) + exp(th[4]) * diag(n)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(cs$y) %*% P %*% cs$y)
  }
  o <- optim(c(0, 0, 0, 0), function(t) -reml(t), control = list(reltol = 1e-14, maxit = 5000))
  o <- optim(o$par, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-14))
  th <- o$par
  s11 <- exp(th[1]); s22 <- exp(th[3])
  list(vc = c(s11, tanh(th[2]) * sqrt(s11 * s22), s22, exp(th[4])), loglik = -o$value)
}

animal_regression_fixture <- function(cs, known, options = list()) {
  lv <- cs$levels
  f <- factor(lv[cs$an], levels = lv)
  a <- fixture_aidata(n = length(cs$y), fixed = character(0), covariates = "x",
                      random = c("animal", "DA"), levels = c(animal = cs$na, DA = cs$na),
                      known = list(animal = known),
                      data = list(y = cs$y, x = cs$x, animal = f, DA = f),
                      options = c(list(denDF = -1L), options))
  ti <- a$tamInter
  fn <- function(nm) match(nm, ti$facnam)
  k <- fn("DA")
  ti$inter[4L * (k - 1L) + 1:4] <- c(fn("x"), fn("animal"), 1L, cs$na)  # x by animal
  ti$nlev[k] <- 0L
  ti$str.group[fn(c("animal", "DA"))] <- "g"
  a$tamInter <- ti
  # The known component carries the name of the factor it belongs to.
  comp <- list(struc = fixture_struc(cs$na, 0L, -7L, known$name), initial = numeric(0),
               con = character(0), tgamma = integer(0), model = "giv")
  a$Gparam <- list(g = list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                            tgamma = 1L, size = 2L * cs$na),
                            g1 = us_component(2L), animal = comp))
  a
}

# An animal model y ~ herd + animal at the size of a breeding population:
# `gen` generations of na / gen animals, each sired by one of `nsire` males of
# the generation before and out of a female of one of the two generations
# before; `nrec` records on animals of generations 2 on.
large_animal_fixture <- function(na, nrec, gen = 10L, nherd = 200L, nsire = 100L, seed = 1L,
                                 options = list()) {
  set.seed(seed)
  per <- na %/% gen
  na <- per * gen
  herd_of <- rep(sample(nherd, per, TRUE), gen)
  generation <- rep(seq_len(gen), each = per)
  female <- rep(c(TRUE, FALSE), length.out = na)
  p1 <- p2 <- integer(na)
  for (g in 2:gen) {
    idx <- which(generation == g)
    males <- which(generation == g - 1L & !female)
    p1[idx] <- sample(males, nsire)[sample.int(nsire, per, TRUE)]
    dams <- which(generation %in% c(g - 1L, g - 2L) & female)
    p2[idx] <- dams[sample.int(length(dams), per, TRUE)]
  }
  an <- sort(sample(which(generation >= 2L), nrec))
  y <- 10 + rnorm(nherd)[herd_of[an]] + rnorm(nrec)
  cs <- list(na = na, nrec = nrec, an = an, y = y, ainv = ainverse(p1, p2),
             levels = paste0("animal", seq_len(na)))
  hl <- paste0("H", seq_len(nherd))
  fixture_aidata(n = nrec, fixed = "H", covariates = character(0), random = "animal",
                 levels = c(H = nherd, animal = na), known = list(animal = animal_ainv(cs)),
                 data = list(y = y, H = factor(hl[herd_of[an]], levels = hl),
                             animal = factor(cs$levels[an], levels = cs$levels)),
                 options = c(list(denDF = -1L, workspace = 3e7, maxit = 30L), options))
}

# Fixtures and oracles of multivariate fits: two traits measured on the
# progeny of sires, y = trait mean + sire effect + residual, with
# (sire effects) ~ G0 (x) I and (residuals of a unit) ~ R0.

# Simulated data: `nsire` sires with `per` progeny each; `miss` the share of
# trait values set missing (never both traits of a unit).
bivariate_case <- function(nsire = 25L, per = 6L, miss = 0, seed = 7L,
                           G0 = matrix(c(1, 0.5, 0.5, 2), 2), R0 = matrix(c(2, 0.6, 0.6, 1.5), 2)) {
  set.seed(seed)
  n <- nsire * per
  sire <- rep(seq_len(nsire), each = per)
  u <- matrix(rnorm(2 * nsire), nsire) %*% chol(G0)
  e <- matrix(rnorm(2 * n), n) %*% chol(R0)
  y <- cbind(10, 20)[rep(1, n), ] + u[sire, ] + e
  if (miss > 0) {
    k <- sample(n, round(miss * 2 * n))
    y[cbind(k, sample(2L, length(k), replace = TRUE))] <- NA
  }
  list(n = n, nsire = nsire, sire = sire, y = round(y, 4))
}

# The fit's arguments: the trait means (a trait factor of two levels), the
# random term trait:sire with `gfirst` (2 x 2) crossed with the identity of
# the sires, and one residual section of units x traits with the structures
# `rcomps` (a list of components in Kronecker order, units fastest last) and
# the section variance `rvar` (fixed).
bivariate_fixture <- function(cs, gfirst = us_component(2L, v = 1, c = 0.1),
                              rcomps = NULL, rvar = 1, options = list()) {
  n <- cs$n
  ns <- cs$nsire
  slev <- paste0("s", seq_len(ns))
  y <- cs$y
  y[is.na(y)] <- -1e-37
  df <- data.frame(y1 = y[, 1], y2 = y[, 2], sire = factor(slev[cs$sire], levels = slev))
  col0 <- function(name) match(name, names(df)) - 1L
  facnam <- c("y1", "y2", "trait", "sire", "trait:sire")
  fn <- function(nm) match(nm, facnam)
  flev <- c(1L, 1L, 2L, ns, 2L * ns)
  nlev <- c(1L, 1L, 0L, 1L, 0L)
  inter <- c(0L, 0L, col0("y1"), 0L,
             0L, 0L, col0("y2"), 0L,
             -8L, 0L, 0L, 0L,
             0L, 0L, col0("sire"), 0L,
             fn("trait"), fn("sire"), 0L, 0L)  # sire fastest, trait slowest
  neword <- c(fixed = 3L, random = 5L)
  eqs <- function(first, n, nm) matrix(c(first, n), 1L, dimnames = list(nm, NULL))
  varLevels <- list(y1 = "y1", y2 = "y2", trait = c("y1", "y2"), sire = slev,
                    "trait:sire" = as.vector(outer(slev, c("y1", "y2"), paste, sep = ":")))
  tamInter <- list(
    varLevels = varLevels, flev = flev, neword = neword, neword.ne12 = unname(neword),
    neq = 3L + 2L * ns, neqd = 3L, submod = 0L, inter = inter, nlev = nlev,
    submds = integer(2), faconst = numeric(5), facnam = facnam, str.group = character(5),
    CfacNum = 0L,
    aov = list(nfactd = 1L, nfactdsub = 1L, factd = 1L, factdsub = 1L, whichTrm = c(1L, 0L)),
    equations = list(hidden = list(), fixed = eqs(2L, 2L, "trait"),
                     random = eqs(4L, 2L * ns, "trait:sire"),
                     sparse = matrix(integer(0), 0L, 2L), dense = matrix(integer(0), 0L, 2L)),
    last = setNames(list(), character(0)))

  vars <- function(f, order) list(Fun = "id", Struc = unname(fixture_struc(order)), FacNam = f,
                                  Coords = NULL, Call = call("id", as.name(f)), Lvls = f)
  mbf <- new.env(parent = emptyenv())
  assign("mbfAttr", list(), envir = mbf)
  assign("mbFrames", list(), envir = mbf)
  attr(df, "traits") <- list(lhs = c("y1", "y2"), family = "gaussian", mvar.method = "ISMV",
                             thrlevels = 0L)
  attr(df, "Response.col") <- 1L
  attr(df, "Offset.col") <- NA_integer_
  attr(df, "Weights.col") <- NA_integer_
  fam <- list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1, total = character(0))
  attr(df, "family") <- list(fam, fam)
  attr(df, "dpmv") <- -1e-37
  attr(df, "keep") <- rep(1L, n)
  attr(df, "rkeep") <- seq_len(n)
  attr(df, "mvUnits") <- 0L
  attr(df, "model.terms") <- list(
    mixed = list(Vars = list("trait:sire" = vars("trait:sire", 2L * ns))),
    residual = list(Vars = list(units = vars("units", n), trait = vars("trait", 2L))))
  attr(df, "Subset") <- list()
  attr(df, "Combine") <- list()
  attr(df, "Contr") <- list()
  attr(df, "vcc") <- matrix(NA_real_, 1L, 2L, dimnames = list("", c("eq", "scale")))
  attr(df, "vcm") <- matrix(0, 1L, 1L)
  attr(df, "mbf.env") <- mbf

  if (is.null(rcomps))
    rcomps <- list(units = list(struc = fixture_struc(n), initial = numeric(0),
                                con = character(0), tgamma = integer(0), model = "id"),
                   trait = us_component(2L, v = 1, c = 0.1))
  Rparam <- list(R = c(list(variance = list(model = "str", initial = c(R = rvar), con = "F",
                                            tgamma = 1L, size = 2L * n)), rcomps))
  Gparam <- list("trait:sire" = direct_product_gparam(gfirst, ns, 2L * ns))
  aiPredict <- list(npred = 0L, nfinmd = 0L, lnpvec = 0L, lpwts = 0L, lenPrdvals = 0L,
                    pvcol = 0L, lenVpvals = 0L, nptabl = integer(16), npfact = integer(8),
                    ivals = integer(1), pvals = numeric(1))
  aiOptions <- fixture_default_options()
  aiOptions[names(options)] <- options
  list(model_frame = df, tamInter = tamInter, ginverse = list(obj = list(), info = list(), mef = list()),
       Rparam = Rparam, Gparam = Gparam, aiOptions = aiOptions, aiPredict = aiPredict)
}

# Dense REML of the bivariate sire model: observations unit by unit, trait
# fastest, missing values dropped; G0 and R0 by their log-Cholesky factors.
# `rscale` multiplies R0 (a fixed section variance); `w` are record weights
# of the units, R of unit i being R0 / w_i.  With `start` (G0 and R0 as the
# six packed elements) the search starts there and goes by BFGS only.
# The dense design of a bivariate case, records unit by unit with trait
# values side by side: the observed values y, which of the 2n values are
# observed (keep), the trait means X and the sire-by-trait incidence Z.
bivariate_design <- function(cs) {
  yy <- as.vector(t(cs$y))
  keep <- !is.na(yy)
  X <- kronecker(matrix(1, cs$n, 1), diag(2))[keep, , drop = FALSE]
  Z <- matrix(0, 2 * cs$n, 2 * cs$nsire)
  for (i in seq_len(cs$n)) for (t in 1:2) Z[2 * (i - 1) + t, (t - 1) * cs$nsire + cs$sire[i]] <- 1
  list(y = yy[keep], keep = keep, X = X, Z = Z[keep, , drop = FALSE])
}

dense_reml_bivariate <- function(cs, rscale = 1, w = rep(1, cs$n), start = NULL) {
  d <- bivariate_design(cs)
  keep <- d$keep
  X <- d$X
  Z <- d$Z
  y <- d$y
  ns <- cs$nsire
  chol2 <- function(th) {
    L <- matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2)
    L %*% t(L)
  }
  reml <- function(th) {
    G0 <- chol2(th[1:3])
    R0 <- chol2(th[4:6])
    V <- Z %*% kronecker(G0, diag(ns)) %*% t(Z) +
      (kronecker(diag(1 / w), rscale * R0))[keep, keep, drop = FALSE]
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(y) %*% P %*% y)
  }
  th0 <- if (is.null(start)) {
    optim(c(0, 0, 0, 0, 0, 0), function(t) -reml(t), control = list(reltol = 1e-13, maxit = 5000))$par
  } else {
    c(log_chol2(start[1:3]), log_chol2(start[4:6]))
  }
  o <- optim(th0, function(t) -reml(t), method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  G0 <- chol2(o$par[1:3])
  R0 <- chol2(o$par[4:6])
  list(G = G0[c(1, 2, 4)], R = R0[c(1, 2, 4)], loglik = -o$value, reml = reml, nobs = sum(keep))
}

# The log-Cholesky parameters of a 2 x 2 matrix given by its packed elements
# (1,1), (2,1), (2,2).
log_chol2 <- function(m) {
  l11 <- sqrt(m[1])
  l21 <- m[2] / l11
  c(log(l11), l21, log(sqrt(m[3] - l21^2)))
}

# The dense REML optimum of bivariate_case(miss = miss) with R0 scaled by
# `rscale`, as dense_reml_bivariate returns it, read from the table that
# fixtures/make-bivariate-dense-reml.R writes with that function (its search
# from zero takes minutes).  The stored optimum is checked against this
# data: the dense REML there equals the stored log-likelihood and its
# gradient in the log-Cholesky parameters vanishes.
dense_reml_table <- function(miss, rscale = 1) {
  tab <- utils::read.csv(testthat::test_path("fixtures", "bivariate-dense-reml.csv"))
  row <- tab[tab$miss == miss & tab$rscale == rscale, ]
  if (nrow(row) != 1L) stop("no stored dense REML for miss = ", miss, ", rscale = ", rscale)
  cs <- bivariate_case(miss = miss)
  G <- unlist(row[c("G11", "G21", "G22")], use.names = FALSE)
  R <- unlist(row[c("R11", "R21", "R22")], use.names = FALSE)
  d <- bivariate_design(cs)
  chol2 <- function(th) tcrossprod(matrix(c(exp(th[1]), th[2], 0, exp(th[3])), 2))
  reml <- function(th) {
    V <- d$Z %*% kronecker(chol2(th[1:3]), diag(cs$nsire)) %*% t(d$Z) +
      kronecker(diag(cs$n), rscale * chol2(th[4:6]))[d$keep, d$keep]
    Vi <- solve(V)
    XVX <- t(d$X) %*% Vi %*% d$X
    P <- Vi - Vi %*% d$X %*% solve(XVX, t(d$X) %*% Vi)
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(d$y) %*% P %*% d$y)
  }
  th <- c(log_chol2(G), log_chol2(R))
  grad <- vapply(1:6, function(i) {
    h <- replace(numeric(6), i, 1e-5)
    (reml(th + h) - reml(th - h)) / 2e-5
  }, 0)
  if (abs(reml(th) - row$loglik) > 1e-8 || max(abs(grad)) > 1e-4 || sum(d$keep) != row$nobs)
    stop("the stored dense REML optimum does not fit this data (miss = ", miss, ", rscale = ",
         rscale, "): rerun fixtures/make-bivariate-dense-reml.R")
  list(G = G, R = R, loglik = row$loglik, reml = reml, nobs = row$nobs)
}

# The bivariate fixture's interface list `ti` with model terms appended (one
# level each in flev, `nlev` levels, words `inter` of their design codes) and
# the fitted terms `neword` in place of trait and sire: two dense terms and
# the trait:sire term, none in a submodel.
with_bivariate_terms <- function(ti, names, nlev, inter, neword) {
  k <- length(names)
  ti$facnam <- c(ti$facnam, names)
  ti$flev <- c(ti$flev, rep(1L, k))
  ti$nlev <- c(ti$nlev, as.integer(nlev))
  ti$faconst <- c(ti$faconst, rep(0, k))
  ti$str.group <- c(ti$str.group, rep("", k))
  for (nm in names) ti$varLevels[[nm]] <- nm
  ti$inter <- c(ti$inter, inter)
  ti$neword <- neword
  ti$neword.ne12 <- unname(neword)
  ti$submds <- integer(3)
  ti$aov <- list(nfactd = 2L, nfactdsub = 2L, factd = 1:2, factdsub = 1:2, whichTrm = c(1L, 2L, 0L))
  ti
}

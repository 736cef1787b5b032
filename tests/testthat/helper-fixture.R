# Fixture builder: the seven arguments of the fit entry `aidata`, in order,
# for a small family of models: one response; an intercept; fixed factors and
# covariates; random factors with a scaled-identity variance; a scalar
# residual; every control key at its default.
#
#   fixture_aidata()                          y ~ A + x + random B
#   fixture_aidata(fixed = "A", covariates = character(0))   y ~ A + random B
#   fixture_aidata(random = c("B", "C"))      two random factors
#   fixture_aidata(options = list(maxit = 5)) overrides of control keys
#   fixture_aidata(known = list(B = fixture_known(G)))   B with a known matrix
#   fixture_aidata(own = list(B = list(fun = "f", initial = c(k = 1))))
#                                             B with a user-defined structure
#   fixture_aidata(gparam = list(B = ...))    any variance section of a term
#   fixture_aidata(weights = TRUE)            a record-weights column "w"
#   fixture_aidata(vcc = m, vcm = M)          constraint attributes
#
# Model factors are numbered: 1 the response, 2 the intercept, then the fixed
# factors, the covariates and the random factors.  Equation 1 is the response;
# the equations of the terms follow in the order of `neword`.

fixture_default_options <- function() {
  list(
    maxit = 20L, extra = 0L, knots = 50L, nsppoints = 21L, aom = 0L,
    debug = 0L, trace = 0L, step.size = 0.316, spline.scale = 1,
    workspace = 1e6, pworkspace = 1e5, design = 0L, denDF = 0L, ssType = 0L,
    kenadj = 0L, aodev = 0L, Ftest = 0L, ai.loadings = 0L, ai.penalty = 0L,
    ai.sing = 0L, Cfixed = 0L, fixgammas = 0L, glmminloop = 1L, oscillate = 0L,
    spline.step = list(spl = 0, dev = 0, pol = 0), fail = "hard", eqorder = 3L,
    pxem = 0L, tol = c(0L, 0L), threads = 1L, ai.scale = 0L, score = 0L
  )
}

# A 16-word structure record as R hands it over.  Word 1 the order, word 2 the
# number of parameters, word 3 the class (0 identity); the third name carries
# the known-matrix name for known-matrix classes and is "class" here.
fixture_struc <- function(order, npar = 0L, class = 0L, name3 = "class") {
  s <- integer(16)
  s[1] <- as.integer(order)
  s[2] <- as.integer(npar)
  s[3] <- as.integer(class)
  names(s) <- c("order", "npar", name3, "start", "nproper", "code", "w7", "w8",
                "known", "copy", "repeats", "repairs", "scale", "w14", "half", "w16")
  s
}

# A residual section of `size` independent units with a variance of its own
# named `nm` (constraint `con`), as the Rparam list holds it.
idv_section <- function(size, nm, con = "P") {
  list(variance = list(model = "idv", initial = setNames(1, nm), con = con, tgamma = 1L,
                       size = size),
       units = list(struc = fixture_struc(size), initial = numeric(0), con = character(0),
                    tgamma = integer(0), model = "id"))
}

# A known matrix for a random term: `value` in any storage form; `inverse`
# 1 when it is the inverse; `name` the matrix's name in ginverse$obj.
fixture_known <- function(value, inverse = 0L, singG = "pd", name = "Gmat", logdet = 0,
                          geneticGroups = 0L) {
  list(value = value, info = list(inverse = as.integer(inverse), singG = singG,
                                  logdet = logdet, geneticGroups = as.integer(geneticGroups)),
       name = name)
}

# The fit's arguments `a` with `K` (NULL: none) as the known matrix `name`
# of the residual component `component`; `inverse` 1 when K is the inverse
# (of log-determinant `logdet`).
with_known_residual <- function(a, K, inverse = 0L, logdet = 0, name = "Kmat",
                                component = "units") {
  if (is.null(K)) return(a)
  kn <- fixture_known(K, inverse, name = name, logdet = logdet)
  a$ginverse <- list(obj = setNames(list(kn$value), kn$name),
                     info = setNames(list(kn$info), component), mef = list())
  a
}

# A residual known matrix: y = A + x + B + e on `n` records, e ~ sigma2 K
# with K a known correlation matrix (AR(1) blocks of 6 records plus a weak
# exponential decay over all records: dense).  `fixture(K, inverse)` gives
# the fit's arguments with K (or its inverse) as the known matrix "Kmat" of
# the residual component "units"; `dense_reml(K)` the REML of that model in
# dense algebra (the variance ratio of B, sigma2, the fixed effects and the
# log-likelihood without its constant).
known_residual_case <- function(n = 300L, seed = 3L) {
  set.seed(seed)
  K <- 0.8 * kronecker(diag(n / 6L), 0.6^abs(outer(1:6, 1:6, "-"))) +
    0.2 * exp(-abs(outer(seq_len(n), seq_len(n), "-")) / 40)
  a <- fixture_aidata(n = n, fixed = "A", covariates = "x", random = "B",
                      levels = c(A = 3L, B = 20L))
  d <- a$model_frame
  d$y <- 10 + as.numeric(d$A) + 0.5 * d$x + rnorm(20, sd = 0.7)[as.integer(d$B)] +
    1.3 * drop(t(chol(K)) %*% rnorm(n))
  a$model_frame$y <- d$y
  X <- model.matrix(~ A + x, d)
  Z <- model.matrix(~ B - 1, d)
  fixture <- function(Km = K, inverse = 0L, options = list()) {
    comp <- list(struc = fixture_struc(n, 0L, -7L, "Kmat"), initial = numeric(0),
                 con = character(0), tgamma = integer(0), model = "giv")
    a$Rparam <- list(R = list(variance = list(model = "idv", initial = c(R = 1), con = "P",
                                              tgamma = 1L, size = n),
                              units = comp))
    a <- with_known_residual(a, if (inverse == 1L) solve(Km) else Km, inverse)
    a$aiOptions[names(options)] <- options
    a
  }
  dense_reml <- function(Km = K) {
    parts <- function(lg) {
      H <- exp(lg) * tcrossprod(Z) + Km
      Hi <- solve(H)
      XHX <- crossprod(X, Hi %*% X)
      b <- solve(XHX, crossprod(X, Hi %*% d$y))
      r <- d$y - X %*% b
      np <- n - ncol(X)
      s2 <- drop(crossprod(r, Hi %*% r)) / np
      list(b = drop(b), s2 = s2,
           ll = -0.5 * (as.numeric(determinant(H)$modulus) + as.numeric(determinant(XHX)$modulus) +
                          np * log(s2) + np))
    }
    o <- optimize(function(lg) parts(lg)$ll, c(-8, 3), maximum = TRUE, tol = 1e-10)
    p <- parts(o$maximum)
    list(ratio = exp(o$maximum), sigma2 = p$s2, b = p$b, loglik = p$ll)
  }
  list(n = n, K = K, d = d, X = X, Z = Z, fixture = fixture, dense_reml = dense_reml)
}

fixture_aidata <- function(n = 12L, fixed = "A", covariates = "x", random = "B",
                           levels = c(A = 3L, B = 4L, C = 2L), seed = 1L,
                           options = list(), known = list(), own = list(), gparam = list(),
                           weights = FALSE, vcc = NULL, vcm = NULL, extra = list(),
                           data = list()) {
  n <- as.integer(n)
  set.seed(seed)
  nlev_of <- function(f) {
    l <- levels[[f]]
    if (is.null(l)) 3L else as.integer(l)
  }
  mk_factor <- function(f) {
    k <- nlev_of(f)
    factor(paste0(f, (seq_len(n) - 1L) %% k + 1L), levels = paste0(f, seq_len(k)))
  }

  # Data: response, fixed factors, covariates, random factors.
  cols <- list(y = round(rnorm(n, 10, 2), 3))
  for (f in fixed) cols[[f]] <- mk_factor(f)
  for (v in covariates) cols[[v]] <- round(runif(n, 0, 5), 3)
  for (f in random) cols[[f]] <- mk_factor(f)
  if (weights) cols[["w"]] <- round(runif(n, 0.5, 2), 3)
  for (v in names(data)) cols[[v]] <- data[[v]]
  df <- as.data.frame(cols, stringsAsFactors = FALSE)
  col0 <- function(name) match(name, names(df)) - 1L  # 0-based data column

  # Model factors: response, intercept, fixed factors, covariates, the extra
  # terms, random factors.  An extra term is a list with `name`, the words
  # `code`, `w2`, `w3`, `w4` (a factor name in `code` or `w2` becomes its
  # factor number, a data column name in `w3` its 0-based column), `flev`,
  # `nlev`, `faconst` and `model` (FALSE: a component of interactions only).
  xname <- vapply(extra, function(e) e$name, "")
  facnam <- c("y", "(Intercept)", fixed, covariates, xname, random)
  nfact <- length(facnam)
  fnum <- function(w) if (is.character(w)) match(w, facnam) else as.integer(w)
  xget <- function(e, k, d) if (is.null(e[[k]])) d else e[[k]]
  flev <- c(1L, 1L, vapply(fixed, nlev_of, 1L), rep(1L, length(covariates)),
            vapply(extra, function(e) as.integer(e$flev), 1L), vapply(random, nlev_of, 1L))
  nlev <- c(1L, 0L, rep(1L, length(fixed) + length(covariates)),
            vapply(extra, function(e) as.integer(xget(e, "nlev", 1L)), 1L),
            rep(1L, length(random)))
  faconst <- c(numeric(2L + length(fixed) + length(covariates)),
               vapply(extra, function(e) as.numeric(xget(e, "faconst", 0)), 0),
               numeric(length(random)))
  # Term records (code, word 2, data column, word 4): the response and plain
  # factors and covariates have code 0 (value from their column), the
  # intercept the trait-factor code -8 with one level.
  inter <- c(0L, 0L, col0("y"), 0L,
             -8L, 0L, 0L, 0L)
  for (f in c(fixed, covariates)) inter <- c(inter, 0L, 0L, col0(f), 0L)
  for (e in extra) {
    w3 <- xget(e, "w3", 0L)
    inter <- c(inter, fnum(xget(e, "code", 0L)), fnum(xget(e, "w2", 0L)),
               if (is.character(w3)) col0(w3) else as.integer(w3), as.integer(xget(e, "w4", 0L)))
  }
  for (f in random) inter <- c(inter, 0L, 0L, col0(f), 0L)
  in_model <- c(FALSE, TRUE, rep(TRUE, length(fixed) + length(covariates)),
                vapply(extra, function(e) isTRUE(xget(e, "model", TRUE)), TRUE),
                rep(TRUE, length(random)))
  neword <- which(in_model)
  nfixed <- sum(neword <= nfact - length(random))
  names(neword) <- c(rep("fixed", nfixed), rep("random", length(random)))
  nfactp <- length(neword)
  rlevel <- flev[neword]
  first_eq <- 1L + cumsum(c(1L, rlevel))[seq_len(nfactp)]  # equation 1 is the response
  neq <- 1L + sum(rlevel)
  neqd <- 1L + sum(rlevel[seq_len(nfixed)])
  eqmat <- function(idx) {
    m <- cbind(as.integer(first_eq[idx]), as.integer(rlevel[idx]))
    if (length(idx) == 0L) m <- matrix(integer(0), 0L, 2L)
    rownames(m) <- facnam[neword[idx]]
    m
  }
  varLevels <- lapply(facnam, function(f) {
    if (!is.null(df[[f]]) && is.factor(df[[f]])) levels(df[[f]]) else f
  })
  names(varLevels) <- facnam
  tamInter <- list(
    varLevels = varLevels,
    flev = flev,
    neword = neword,
    neword.ne12 = unname(neword),
    neq = neq, neqd = neqd, submod = 0L,
    inter = inter,
    nlev = nlev,
    submds = integer(nfactp),
    faconst = faconst,
    facnam = facnam,
    str.group = character(nfact),
    CfacNum = 0L,
    aov = list(nfactd = nfixed, nfactdsub = nfixed,
               factd = seq_len(nfixed), factdsub = seq_len(nfixed),
               whichTrm = c(seq_len(nfixed), integer(length(random)))),
    equations = list(hidden = list(),
                     fixed = eqmat(seq_len(nfixed)),
                     random = eqmat(nfixed + seq_along(random)),
                     sparse = matrix(integer(0), 0L, 2L),
                     dense = matrix(integer(0), 0L, 2L)),
    last = setNames(list(), character(0))
  )

  # Model-frame attributes.
  vars <- function(f, order) list(Fun = "id", Struc = unname(fixture_struc(order)),
                                  FacNam = f, Coords = NULL, Call = call("id", as.name(f)),
                                  Lvls = if (!is.null(df[[f]]) && is.factor(df[[f]])) levels(df[[f]]) else f)
  mbf <- new.env(parent = emptyenv())
  assign("mbfAttr", list(), envir = mbf)
  assign("mbFrames", list(), envir = mbf)
  attr(df, "traits") <- list(lhs = "y", family = "gaussian", mvar.method = "", thrlevels = 0L)
  attr(df, "Response.col") <- 1L
  attr(df, "Offset.col") <- NA_integer_
  attr(df, "Weights.col") <- if (weights) match("w", names(df)) else NA_integer_
  attr(df, "family") <- list(list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1,
                                  total = character(0)))
  attr(df, "dpmv") <- -1e-37
  attr(df, "keep") <- rep(1L, n)
  attr(df, "rkeep") <- seq_len(n)
  attr(df, "mvUnits") <- 0L
  mixed_vars <- setNames(lapply(random, function(f) vars(f, nlev_of(f))), random)
  for (f in names(own)) {
    o <- own[[f]]
    cl <- call("own", as.name(f))
    attr(cl, "OWN") <- o$fun
    mixed_vars[[f]]$Fun <- "own"
    mixed_vars[[f]]$Struc <- unname(fixture_struc(nlev_of(f), length(o$initial), 7L))
    mixed_vars[[f]]$Call <- cl
  }
  attr(df, "model.terms") <- list(
    mixed = list(Vars = mixed_vars),
    residual = list(Vars = list(units = vars("units", n))))
  attr(df, "Subset") <- list()
  attr(df, "Combine") <- list()
  attr(df, "Contr") <- list()
  attr(df, "vcc") <- if (is.null(vcc)) {
    matrix(NA_real_, 1L, 2L, dimnames = list("", c("eq", "scale")))
  } else vcc
  attr(df, "vcm") <- if (is.null(vcm)) matrix(0, 1L, 1L) else vcm
  attr(df, "mbf.env") <- mbf

  # Known relationship matrices: one per term of `known`.
  ginverse <- list(obj = list(), info = list(), mef = list())
  for (f in names(known)) {
    ginverse$obj <- c(ginverse$obj, setNames(list(known[[f]]$value), known[[f]]$name))
    ginverse$info[[f]] <- known[[f]]$info
  }

  # Residual: one section of n units, identity structure, one variance.
  Rparam <- list(R = list(
    variance = list(model = "idv", initial = c(R = 1), con = "P", tgamma = 1L, size = n),
    units = list(struc = fixture_struc(n), initial = numeric(0), con = character(0),
                 tgamma = integer(0), model = "id")))
  # Random factors: one scaled-identity variance (a ratio to the residual) each.
  Gparam <- setNames(lapply(random, function(f) list(variance = list(
    model = "idv", initial = setNames(0.1, f), con = "P", tgamma = 2L,
    size = nlev_of(f)))), random)
  for (f in names(known)) {
    comp <- list(struc = fixture_struc(nlev_of(f), 0L, -7L, known[[f]]$name),
                 initial = numeric(0), con = character(0), tgamma = integer(0), model = "giv")
    Gparam[[f]] <- c(Gparam[[f]]["variance"], setNames(list(comp), f))
  }
  for (f in names(own)) {
    o <- own[[f]]
    np <- length(o$initial)
    comp <- list(struc = fixture_struc(nlev_of(f), np, 7L, o$fun), initial = o$initial,
                 con = rep("P", np), tgamma = rep(1L, np), model = "own")
    Gparam[[f]] <- list(variance = list(model = "own", initial = c(v = NA_real_), con = "P",
                                        tgamma = 1L, size = nlev_of(f)))
    Gparam[[f]][[f]] <- comp
  }
  Gparam[names(gparam)] <- gparam

  # No prediction request.
  aiPredict <- list(npred = 0L, nfinmd = 0L, lnpvec = 0L, lpwts = 0L, lenPrdvals = 0L,
                    pvcol = 0L, lenVpvals = 0L, nptabl = integer(16), npfact = integer(8),
                    ivals = integer(1), pvals = numeric(1))

  aiOptions <- fixture_default_options()
  aiOptions[names(options)] <- options

  list(model_frame = df, tamInter = tamInter, ginverse = ginverse, Rparam = Rparam,
       Gparam = Gparam, aiOptions = aiOptions, aiPredict = aiPredict)
}

# Calls the fit entry on a fixture (or any list of the seven arguments).
run_aidata <- function(args = fixture_aidata()) {
  do.call(.Call, c(list(aireml:::C_aidata), unname(args)))
}

# A fixture with the values `x` in a new data column `name`, which the model
# frame attribute `role` (e.g. "Weights.col", "Offset.col") names.
with_role_column <- function(args, name, x, role) {
  df <- args$model_frame
  at <- attributes(df)
  df[[name]] <- x
  for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(df, k) <- at[[k]]
  attr(df, role) <- match(name, names(df))
  args$model_frame <- df
  args
}

# A fixture whose data column `col` is replaced by fun(column), the
# model frame's attributes kept.
with_data_column <- function(a, col, fun) {
  df <- a$model_frame
  at <- attributes(df)
  df[[col]] <- fun(df[[col]])
  for (k in setdiff(names(at), c("names", "row.names", "class"))) attr(df, k) <- at[[k]]
  a$model_frame <- df
  a
}

# A fixture with the record weights `w` in a weights column of its data.
with_record_weights <- function(args, w) with_role_column(args, "w", w, "Weights.col")

# The engine's set-up tables of a fixture (internal debugging entry): the
# known-matrix tables, the variance structures and the constraints.
setup_tables <- function(args = fixture_aidata()) {
  do.call(.Call, c(list(aireml:::C_aidata_tables), unname(args[1:6])))
}

# What an expression shows on the console, as lines: its printed output and
# its messages (the package's notices and progress lines) in the order shown.
# Assignments in `expr` take effect in the caller's frame.
console_lines <- function(expr) {
  utils::capture.output(withCallingHandlers(expr, message = function(m) {
    cat(conditionMessage(m))
    invokeRestart("muffleMessage")
  }))
}

# Fits of terms that hold a half-order structure next to other structures,
# and of residual sections with held or own-variance identities, against the
# dense REML likelihood maximised in R.

# Sites crossed with an AR(1) over 30 times.  The sites' matrix is diagonal,
# given at half order (order 4: two sites, two auxiliary levels) or at full
# order; `held` holds the second site's variance at 0 (half order only);
# `fastest` puts the sites' matrix second in the product (sites fastest).
halforder_ar1_case <- function() {
  set.seed(3)
  nt <- 30L
  d <- expand.grid(rep = 1:5, Time = factor(sprintf("T%02d", seq_len(nt))),
                   Site = factor(c("S1", "S2")))
  d <- d[sample(nrow(d), 260), ]
  d$x <- rnorm(nrow(d))
  ar <- 0.6^abs(outer(seq_len(nt), seq_len(nt), "-"))
  u <- cbind(t(chol(2 * ar)) %*% rnorm(nt), t(chol(ar)) %*% rnorm(nt))
  d$y <- 10 + as.numeric(d$Site) + 0.5 * d$x +
    u[cbind(as.integer(d$Time), as.integer(d$Site))] + rnorm(nrow(d))
  d <- d[order(d$Site, d$Time), ]
  Z <- model.matrix(~ Site:Time - 1, d)
  Z <- Z[, as.vector(t(outer(paste0("Site", c("S1", "S2")), paste0("Time", levels(d$Time)),
                             paste, sep = ":")))]
  list(d = d, nt = nt, Z = Z, X = cbind(x = d$x, model.matrix(~ Site - 1, d)))
}

halforder_ar1_fixture <- function(cs, half = TRUE, held = FALSE, fastest = FALSE) {
  d <- cs$d
  sites <- c("S1", "S2", if (half) c("a1", "a2"))
  lev <- outer(sites, levels(d$Time), paste, sep = ":")
  lev <- as.vector(if (fastest) lev else t(lev))
  d$ST <- factor(paste(d$Site, d$Time, sep = ":"), levels = lev)
  a <- fixture_lmm(d, "y", fixed = "Site", covariates = "x", random = "ST", keep_levels = TRUE)
  first <- us_component(2L, v = 1, cls = 8L)
  if (half) first$struc[c("order", "half")] <- c(4L, 2L)
  if (held) {
    first$initial[2] <- 0
    first$con[2] <- "F"
  }
  s <- fixture_struc(cs$nt, 1L, 1L)
  s["code"] <- 1L
  ar1 <- list(struc = s, initial = c(phi = 0.3), con = "U", tgamma = 3L, model = "ar1")
  a$Gparam$ST <- list(variance = list(model = "str", initial = c(v = NA_real_), con = "P",
                                      tgamma = 1L, size = length(lev)),
                      g1 = if (fastest) ar1 else first, g2 = if (fastest) first else ar1)
  a
}

# Dense REML of V = s2 (Z (diag(v) (x) A(phi)) Z' + I); th = (v1, v2, phi, s2).
halforder_ar1_reml <- function(cs) {
  D <- abs(outer(seq_len(cs$nt), seq_len(cs$nt), "-"))
  X <- cs$X
  y <- cs$d$y
  function(th) {
    V <- th[4] * (cs$Z %*% kronecker(diag(th[1:2]), th[3]^D) %*% t(cs$Z) + diag(length(y)))
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    P <- Vi - Vi %*% X %*% solve(XVX, t(X) %*% Vi)
    -0.5 * as.numeric(determinant(V)$modulus + determinant(XVX)$modulus + t(y) %*% P %*% y)
  }
}

test_that("a half-order diagonal crossed with an AR(1) reaches the REML optimum", {
  cs <- halforder_ar1_case()
  reml <- halforder_ar1_reml(cs)
  # The dense optimum over log variances and atanh(phi), the second variance
  # free or held at 0.
  dense <- function(held) {
    to_th <- function(p) {
      v2 <- if (held) 0 else exp(p[4])
      c(exp(p[1]), v2, tanh(p[2]), exp(p[3]))
    }
    p0 <- c(0, 0.5, 0, if (!held) 0)
    o <- optim(p0, function(p) -reml(to_th(p)), method = "BFGS",
               control = list(reltol = 1e-14, maxit = 500))
    list(th = to_th(o$par), loglik = -o$value)
  }
  opt <- list(free = dense(FALSE), held = dense(TRUE))
  cases <- list(
    full = list(half = FALSE, held = FALSE),
    half = list(half = TRUE, held = FALSE),
    "half, sites fastest" = list(half = TRUE, held = FALSE, fastest = TRUE),
    "half, second variance held at 0" = list(half = TRUE, held = TRUE))
  for (nm in names(cases)) {
    fit <- fit_with_warnings(do.call(halforder_ar1_fixture, c(list(cs), cases[[nm]])))
    g <- final_pass_gammas(fit)
    ref <- opt[[if (cases[[nm]]$held) "held" else "free"]]
    expect_equal(as.integer(fit$converge), 1L, info = nm)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-6, info = nm)
    expect_equal(unname(c(g[["1:1"]], g[["2:2"]], g[["phi"]], g[["Sigma2"]])), ref$th,
                 tolerance = 1e-3, info = nm)
  }
})

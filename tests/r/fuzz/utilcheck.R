# Independent checks of the utility calls the fuzz saw accepted: each call is
# run again here (it ran without a crash in its child) and its result is
# compared with a computation in R of what it must be, or with a property it
# must have.  check_util(entry, args, value) returns list(ok, note); ok NA
# when no oracle applies (listed for review).
for (f in list.files("tests/testthat", "^helper-(pedigree|spline)\\.R$", full.names = TRUE)) source(f)
int1 <- function(x) suppressWarnings(as.integer(x[1]))
num1 <- function(x) suppressWarnings(as.numeric(x[1]))
close <- function(a, b, tol) length(a) == length(b) && all(is.finite(a) == is.finite(b)) &&
  all(abs(a - b)[is.finite(a)] <= tol * pmax(1, abs(b[is.finite(a)])))
verdict <- function(ok, note) list(ok = ok, note = note)

# A-inverse by Henderson's rules from parents' F in R, the F of rows with two
# known parents from the relationship matrix these d's imply (tabular), the F
# of rows with one known parent `dib`, partial selfing as its own rule.
henderson_oracle <- function(p1, p2, dib = 0, s = 0) {
  n <- length(p1)
  A <- matrix(0, n, n); Fv <- numeric(n); d <- numeric(n)
  Ti <- vector("list", n)
  Fp <- function(p) if (p > 0) Fv[p] else -1
  for (i in seq_len(n)) {
    a <- p1[i]; b <- p2[i]
    pr <- c(0.5, 0.5)
    if (a == 0 && b == 0) { d[i] <- 1; Fv[i] <- 0 }
    else if (a > 0 && b == 0 && s > 0) {
      pr[1] <- (1 + s) / 2; d[i] <- 1 - (s^2 + 1) / 4 * (1 + Fv[a]); Fv[i] <- s * (1 + Fv[a]) / 2
    } else {
      d[i] <- 0.5 - (Fp(a) + Fp(b)) / 4
    }
    row <- numeric(n)
    if (a > 0) row <- row + pr[1] * A[a, ]
    if (b > 0) row <- row + pr[2] * A[b, ]
    A[i, ] <- row; A[, i] <- row
    aa <- if (a > 0) A[a, a] else 0; bb <- if (b > 0) A[b, b] else 0
    ab <- if (a > 0 && b > 0) A[a, b] else 0
    A[i, i] <- d[i] + (if (a > 0) pr[1]^2 * aa else 0) + (if (b > 0) pr[2]^2 * bb else 0) +
      (if (a > 0 && b > 0) (if (a == b) 2 * pr[1] * pr[2] * aa else 2 * pr[1] * pr[2] * ab) else 0)
    if (a > 0 && b > 0) Fv[i] <- A[i, i] - 1  # the ancestor pass: sum of x^2 d over the ancestors
    if (xor(a > 0, b > 0) && !(a > 0 && b == 0 && s > 0)) Fv[i] <- dib
    Ti[[i]] <- c(i = i, a = a, b = b, pa = pr[1], pb = pr[2])
  }
  dc <- pmax(d, 5e-6)
  M <- matrix(0, n, n)
  for (i in seq_len(n)) {
    t <- Ti[[i]]; w <- 1 / dc[i]
    v <- numeric(n); v[i] <- 1
    if (t["a"] > 0) v[t["a"]] <- v[t["a"]] - t["pa"]
    if (t["b"] > 0) v[t["b"]] <- v[t["b"]] - t["pb"]
    nz <- which(v != 0)
    M[nz, nz] <- M[nz, nz] + w * tcrossprod(v[nz])
  }
  list(Ainv = M, F = pmin(Fv, 0.99999), logdet = sum(log(dc)))
}
oracle_cache <- list()
check_ainverse <- function(a, v) {
  p <- a$params
  nan <- int1(p$nan); grp <- int1(p$groups); fm <- int1(p$fmode); xl <- int1(p$xlink)
  ibl <- int1(p$ibl); mgs <- int1(p$mgs); dib <- num1(p$inBreed); s <- num1(p$selfing)
  pm <- suppressWarnings(as.integer(p$pmat))
  if (!is.matrix(v) || ncol(v) != 3) return(verdict(FALSE, "not a 3-column matrix"))
  if (length(pm) != 2 * nan) return(verdict(NA, sprintf("pmat holds %d codes for %d rows", length(pm), nan)))
  p1 <- pm[c(TRUE, FALSE)]; p2 <- pm[c(FALSE, TRUE)]
  if (any(!is.finite(c(dib, s))) || any(is.na(c(grp, fm, xl, ibl, mgs))))
    return(verdict(FALSE, "accepted a non-finite option"))
  if (grp != 0 || xl != 0 || !(ibl %in% 0:1) || !(mgs %in% 0:1) || (fm > 0 && any(p$fgsx != 0)))
    return(verdict(NA, sprintf("options groups %d xlink %d ibl %d mgs %d fmode %d: no oracle here", grp, xl, ibl, mgs, fm)))
  key <- paste(c(pm, dib, s, ibl, mgs, fm > 0), collapse = ",")
  o <- oracle_cache[[key]]
  if (is.null(o)) {
    if (ibl == 1) {
      A <- tabular_A(p1, p2, model = "ibl")$A
      o <- list(Ainv = solve(A), F = rep(min(dib, 0.99999), nan), logdet = as.numeric(determinant(A)$modulus))
    } else if (mgs == 1) {
      if (dib != 0) return(verdict(NA, "mgs with inBreed: no oracle here"))
      A <- tabular_A(p1, p2, model = "mgs", selfing = s)$A
      o <- list(Ainv = solve(A), F = pmin(diag(A) - 1, 0.99999), logdet = as.numeric(determinant(A)$modulus))
    } else o <- henderson_oracle(p1, p2, if (fm > 0) 0 else dib, s)
    oracle_cache[[key]] <<- o
  }
  Ai <- o$Ainv; Fw <- o$F; ld <- o$logdet
  # Cells against the oracle at their places; no cell twice, none in the upper
  # triangle, and the cells' absolute sum that of the oracle's lower triangle.
  ij <- unclass(v)[, 1:2, drop = FALSE]
  shape <- !anyDuplicated(ij) && all(ij[, 2] <= ij[, 1]) && all(ij >= 1 & ij <= nan)
  cells_ok <- shape && close(v[, 3], Ai[ij], 1e-8) &&
    abs(sum(abs(v[, 3])) - sum(abs(Ai[lower.tri(Ai, diag = TRUE)]))) <= 1e-8 * sum(abs(v[, 3]))
  bad <- c(if (!cells_ok) "A-inverse differs from the oracle",
           if (!close(attr(v, "inbreeding"), Fw, 1e-10)) sprintf("inbreeding off by %.3g", max(abs(attr(v, "inbreeding") - Fw))),
           if (!close(attr(v, "logdet"), ld, 1e-8)) sprintf("logdet %.6g, want %.6g", attr(v, "logdet"), ld))
  verdict(!length(bad), if (length(bad)) paste(bad, collapse = "; ") else "A-inverse, F and logdet as in R")
}

# sortped: a valid order (every parent in an earlier row), the rows given
# plus one row per parent-only individual, each individual once, the fourth
# column carried with its row.
# The passes of the ordering in R: individuals without a row, or after one of
# their offspring, go to the front in level order until a pass moves nothing.
passes_in_r <- function(ped, n) {
  rows <- matrix(as.integer(ped), ncol = 3)
  repeat {
    r <- match(seq_len(n), rows[, 1])
    a <- match(seq_len(n), rows[, 2]); b <- match(seq_len(n), rows[, 3])
    ins <- is.na(r) & (!is.na(a) | !is.na(b))
    mv <- ins | (!is.na(r) & ((!is.na(a) & a < r) | (!is.na(b) & b < r)))
    if (!any(mv)) break
    front <- which(mv)
    par <- rows[match(front, rows[, 1]), 2:3, drop = FALSE]
    par[is.na(par)] <- 0L
    rows <- rbind(cbind(front, par), rows[!rows[, 1] %in% front, , drop = FALSE])
  }
  unname(rows)
}
check_sortped <- function(a, v) {
  ped <- matrix(suppressWarnings(as.integer(a$pedigree)), ncol = 3)
  lv <- a$params$levels; nan <- length(lv)
  if (!is.list(v) || length(v) != 2) return(verdict(FALSE, "not a list of two"))
  r <- matrix(v[[1]], ncol = 3)
  if (nrow(r) != nan) return(verdict(FALSE, sprintf("%d rows for %d levels", nrow(r), nan)))
  bad <- character(0)
  if (anyDuplicated(r[, 1]) || !setequal(r[, 1], seq_len(nan))) bad <- c(bad, "individuals not each once")
  pos <- match(seq_len(nan), r[, 1])
  for (k in 2:3) { q <- r[, k]; if (any(q > 0 & (is.na(pos[pmax(q, 1)]) | pos[pmax(q, 1)] >= seq_len(nan)))) bad <- c(bad, "a parent after its offspring") }
  if (!length(bad) && !identical(unname(r), passes_in_r(ped, nan))) bad <- c(bad, "not the order the passes give")
  key <- function(m) apply(m, 1, paste, collapse = " ")
  given <- key(ped); ins <- setdiff(unique(c(ped[, 2], ped[, 3])), c(0L, ped[, 1]))
  want <- c(given, key(cbind(ins, 0L, 0L)))
  if (!setequal(key(r), want) || length(want) != nan) bad <- c(bad, "rows not the rows given plus the inserted parents")
  c4 <- a$params$col4; fg <- num1(a$params$fg)
  if (!length(c4) || !is.na(c4[1]) && c4[1] <= -1) { if (!is.null(v[[2]])) bad <- c(bad, "fourth column not NULL") }
  else if (length(c4) == nrow(ped)) {
    w <- c4[match(r[, 1], ped[, 1])]
    unk <- r[, 2] == 0 | r[, 3] == 0
    w[is.na(match(r[, 1], ped[, 1]))] <- fg
    w[is.na(w) & unk] <- fg
    conv <- !is.na(w) & unk & w >= 1 & !is.na(fg)
    w[conv] <- 1 - 0.5^w[conv]
    if (!identical(is.na(v[[2]]), is.na(w)) || !close(v[[2]][!is.na(w)], w[!is.na(w)], 1e-12))
      bad <- c(bad, "fourth column not carried with its rows")
  } else return(verdict(NA, sprintf("col4 of %d values for %d rows", length(c4), nrow(ped))))
  verdict(!length(bad), if (length(bad)) paste(bad, collapse = "; ") else "valid order, rows and fourth column")
}

knots_in_r <- function(u, knots) {
  nd <- length(u)
  K <- if (knots > 0) min(knots, nd) else nd
  if (K == nd) return(u)
  if (K <= nd %/% 5) return(u[c(1, trunc(seq_len(K - 1) * nd / (K - 1) + 0.5))])
  seq(u[1], u[nd], length.out = K)
}
check_spline <- function(entry, a, v) {
  p <- a$params
  x <- suppressWarnings(as.numeric(p$x)); u <- sort(unique(x[!is.na(x)]))
  kn <- int1(p$knots); inter <- suppressWarnings(as.integer(p$inter))
  sc <- num1(p$splinescale)
  if (length(inter) < 4 || any(inter[c(1, 3, 4)] != c(-3L, 0L, 0L)) || !is.null(p$points) && entry == "splinek" ||
      !is.finite(sc) || entry == "splinek" && identical(int1(p$ibv), 1L))
    return(verdict(NA, "term record or user points other than the base's: no oracle here"))
  # Word 2 names user points, word 4 of them: none here.
  # Knot spacings are multiplied by the scale; a scale of 0 or below takes
  # 9 / (range of the data).
  if (sc <= 0) sc <- 9 / diff(range(u))
  # Data values closer than a thousandth of their range merge into one design
  # point; the knots are taken from the design points.
  tol <- diff(range(u)) / 1000
  # splinek: the design points of spl_knots on the same elements (checked
  # there against this oracle).
  dp <- if (entry == "spl_knots") v$designpoints else tryCatch(suppressMessages(
    .Call("spl_knots", p[c("x", "inter", "splstp", "knots", "nsppoints", "splinescale", "N")],
          PACKAGE = "aireml"))$designpoints, error = function(e) NULL)
  if (!is.null(dp)) {
    if (is.unsorted(dp, strictly = TRUE) || any(vapply(u, function(w) min(abs(dp - w)), 1) > tol))
      return(verdict(FALSE, "design points do not cover the data values"))
    k <- knots_in_r(dp, if (is.na(kn)) 0L else kn)
  } else k <- v$knotpoints
  if (!close(v$knotpoints, k, 1e-10) || any(vapply(k, function(w) min(abs(u - w)), 1) > tol) && is.null(dp))
    return(verdict(FALSE, sprintf("knots: %d, want %d (first diff %.4g)", length(v$knotpoints), length(k),
                                  if (length(k) == length(v$knotpoints)) max(abs(v$knotpoints - k)) else NA)))
  if (entry == "splinek") return(verdict(identical(v$ncz, length(k) - 2L), "knots as defined, ncz"))
  Z <- spline_basis_R(k * sc)$Z
  if (!close(v$zknots, Z, 1e-7)) return(verdict(FALSE, "Z at the knots differs from dense algebra"))
  for (c in seq_len(ncol(Z))) {
    f <- splinefun(k, v$zknots[, c], method = "natural")
    if (!close(v$zdesign[, c], f(v$designpoints), 1e-8)) return(verdict(FALSE, "Z at the design points is not the natural spline"))
  }
  verdict(TRUE, "knots, Z at knots and design points as defined")
}

theta <- function(dx, dy) {
  a <- atan(dy / dx) * 180 / 3.141593
  ifelse(is.nan(a), 0, ifelse(dx >= 0 & dy >= 0, a, ifelse(dx >= 0 & dy <= 0, a + 360, ifelse(dx <= 0, a + 180, 0))))
}
# A direction modulo 360 exactly, also beyond 2^53 where R's %% loses the
# digits: a = m 2^e with m a whole number below 2^53.
mod360 <- function(a) {
  if (abs(a) < 2^52) return(a %% 360)
  e <- floor(log2(abs(a))) - 52
  m <- abs(a) / 2^e
  p2 <- 1; for (i in seq_len(e)) p2 <- (2 * p2) %% 360
  r <- ((m %% 360) * p2) %% 360
  if (a < 0) (360 - r) %% 360 else r
}
check_vgram <- function(a, v) {
  p <- a$params
  ty <- int1(p$type); n <- int1(p$n)
  if (ty %in% 1:2) return(check_lattice(p, v, ty, n))
  if (is.na(ty) || ty != 0L) return(verdict(NA, sprintf("type %s: no oracle here", ty)))
  x <- p$x; y <- p$y; z <- p$z; u <- p$u
  if (any(p$angle.tol < 0)) return(verdict(FALSE, "accepted a negative window"))
  if (length(x) != n || length(y) != n || length(z) != n || length(u) != n * (n + 1) / 2)
    return(verdict(FALSE, "lengths do not match n"))
  ij <- which(upper.tri(matrix(0, n, n)), arr.ind = TRUE); pp <- ij[, 1]; qq <- ij[, 2]
  dx <- x[qq] - x[pp]; dy <- y[qq] - y[pp]
  dist <- u[(pp - 1) * n - (pp - 1) * pp / 2 + qq]
  keep0 <- abs(dx) >= 1e-10 | abs(dy) >= 1e-10
  t1 <- theta(dx, dy); t2 <- theta(-dx, -dy)
  xlag <- num1(p$xlag); nlag <- int1(p$nlag); ltol <- num1(p$lag.tol)
  # Circular distance of a direction from the window's direction.
  cdist <- function(t, a) { r <- abs(t - a) %% 360; pmin(r, 360 - r) }
  out <- list(angle = numeric(0), distance = numeric(0), gamma = numeric(0), np = integer(0))
  for (k in seq_along(p$angle)) {
    a <- p$angle[k]
    a <- mod360(a)
    half <- (p$angle.tol[k] + 1e-8) / 2
    inw <- half >= 90 | cdist(t1, a) <= half | cdist(t2, a) <= half
    cl <- trunc(dist / xlag) + 1
    ok <- keep0 & inw & cl <= nlag & (cl - 0.5) * xlag - ltol <= dist & dist < (cl - 0.5) * xlag + ltol &
      !is.na(z[pp]) & !is.na(z[qq])
    if (!any(ok)) next
    f <- factor(cl[ok])
    np <- as.integer(table(f)); ds <- tapply(dist[ok], f, sum); ss <- tapply((z[pp] - z[qq])[ok]^2, f, sum)
    out$angle <- c(out$angle, rep(p$angle[k], length(np))); out$distance <- c(out$distance, ds / np)
    out$gamma <- c(out$gamma, 0.5 * ss / np); out$np <- c(out$np, np)
  }
  ok <- identical(as.integer(v$np), out$np) && close(v$distance, unname(out$distance), 1e-10) &&
    close(v$gamma, unname(out$gamma), 1e-10) && close(v$angle, out$angle, 0)
  verdict(ok, if (ok) "classes, counts and semivariances as computed in R" else
    sprintf("differs from R: %d classes, want %d", length(v$np), length(out$np)))
}

# Lattice semivariograms from all pairs of grid points (a = first point, b =
# second): type 2 keys each pair by its signed lag, type 1 by the row lag and
# the absolute column lag of the pairs with b not before a in reading order.
lattice_oracle <- function(z, nx, ny, dx, dy, type) {
  n <- nx * ny
  pt <- data.frame(i = seq_len(n), r = (seq_len(n) - 1) %/% nx, c = (seq_len(n) - 1) %% nx)
  pr <- expand.grid(a = seq_len(n), b = seq_len(n))
  kr <- pt$r[pr$b] - pt$r[pr$a]; kc <- pt$c[pr$b] - pt$c[pr$a]
  m <- if (type == 2) 2 * n else n
  out <- list(x = numeric(m), y = numeric(m), gamma = numeric(m), np = integer(m))
  if (type == 2) {
    e <- ifelse(kr >= 0, kc + kr * nx + 1, n + kc - kr * nx + 1)
    use <- kc >= 0
    both <- use & kr == 0
    e <- c(e[use], (n + kc + 1)[both]); a <- c(pr$a[use], pr$a[both]); b <- c(pr$b[use], pr$b[both])
    out$x <- rep(((0:(n - 1)) %% nx) * dx, 2)
    out$y <- c(((0:(n - 1)) %/% nx) * dy, -((0:(n - 1)) %/% nx) * dy)
  } else {
    use <- kr > 0 | (kr == 0 & kc >= 0)
    e <- (kr * nx + abs(kc) + 1)[use]; a <- pr$a[use]; b <- pr$b[use]
    out$x <- ((0:(n - 1)) %% nx) * dx
    out$y <- ((0:(n - 1)) %/% nx) * dy
  }
  ok <- !is.na(z[a]) & !is.na(z[b])
  cnt <- tabulate(e[ok], m)
  ss <- tapply((z[a] - z[b])[ok]^2, factor(e[ok], levels = seq_len(m)), sum)
  out$np <- as.integer(cnt)
  out$gamma <- ifelse(cnt > 0, 0.5 * ifelse(is.na(ss), 0, ss) / pmax(cnt, 1), 0)
  out
}
check_lattice <- function(p, v, ty, n) {
  x <- p$x; y <- p$y
  dec <- which(diff(x) <= 0)
  nx <- if (length(dec)) dec[1] else n; ny <- n %/% nx
  if (nx * ny != n) return(verdict(FALSE, sprintf("%d points accepted as rows of %d", n, nx)))
  dx <- if (nx >= 2) (x[n] - x[1]) / (nx - 1) else x[n] - x[1]
  dy <- if (ny >= 2) (y[n] - y[1]) / (ny - 1) else y[n] - y[1]
  w <- lattice_oracle(p$z, nx, ny, dx, dy, ty)
  m <- length(w$np); extra <- seq_along(v$np) > m
  ok <- length(v$np) >= m && all(v$np[extra] == 0) && all(v$gamma[extra] == 0) &&
    identical(as.integer(v$np[!extra]), w$np) && close(v$gamma[!extra], w$gamma, 1e-10) &&
    close(v$x[!extra], w$x, 1e-10) && close(v$y[!extra], w$y, 1e-10)
  verdict(ok, sprintf("lattice %d x %d, type %d: %s", nx, ny, ty, if (ok) "as the pairs give" else "differs from the pairs"))
}

# The factor-analytic approximation as its algorithm states it.
us2fa_r <- function(V, q, meth) {
  n <- nrow(V)
  if (as.numeric(n) + as.numeric(n) * q > n * (n + 1) / 2) return(NULL)
  s <- sqrt(diag(V)); R <- V / outer(s, s); R[upper.tri(R)] <- t(R)[upper.tri(R)]
  L <- matrix(0, n, q)
  for (l in seq_len(q)) {
    Lk <- vapply(seq_len(n), function(k) sum(log(pmax(0.001, abs(R[k, -k])))), 1)
    T <- sum(Lk) / (2 * (n - 1)); lam <- exp((Lk - T) / (n - 2))
    big <- lam^2 > diag(R); lam[big] <- 0.99 * sqrt(diag(R)[big])
    m <- which.max(lam)
    ell <- pmin(0.99, lam) * ifelse(R[, m] >= 0, 1, -1)
    R <- R - tcrossprod(ell)
    L[, l] <- if (meth != 0) ell * s else ell
  }
  c(if (meth != 0) s^2 * diag(R) else s^2, as.vector(L))
}
check_us2fa <- function(a, v) {
  V <- a$V; q <- as.numeric(int1(a$q)); meth <- int1(a$meth)
  if (!is.matrix(V) || !is.numeric(V)) return(verdict(NA, "vcov not a numeric matrix"))
  V[upper.tri(V)] <- t(V)[upper.tri(V)]
  w <- us2fa_r(V, q, meth)
  if (is.null(w)) return(verdict(is.null(v), "NULL for too many factors"))
  ok <- close(v, w, 1e-9)
  verdict(ok, if (ok) "as the algorithm computed in R" else sprintf("off by %.3g", max(abs(v - w))))
}

check_smisg <- function(a, v) {
  K <- a$SG$K; ty <- a$type
  if (!is.matrix(K) || nrow(K) != ncol(K)) return(verdict(NA, "not a dense square matrix"))
  K[lower.tri(K)] <- t(K)[lower.tri(K)]   # a dense matrix is read by its upper triangle
  if (any(!is.finite(K))) return(verdict(FALSE, "accepted a non-finite element in the triangle used"))
  d <- diag(K)
  S <- if (all(d > 0)) t(t(K / sqrt(d)) / sqrt(d)) else K   # scaled to unit diagonal
  ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  tol <- 1e-8 * max(1, abs(ev))
  nneg <- sum(ev < -tol); nzero <- sum(abs(ev) <= tol)
  ok <- identical(as.integer(v), nrow(K)) && identical(as.integer(attr(v, "negative")), as.integer(nneg)) &&
    identical(as.integer(attr(v, "singular")), as.integer(nzero)) && (nneg == 0 || identical(ty, "nsd"))
  verdict(ok, sprintf("order %s negative %s singular %s; eigen: %d negative %d zero", format(v),
                      format(attr(v, "negative")), format(attr(v, "singular")), nneg, nzero))
}

to_variance_scale <- function(theta, type, b) {
  s2 <- theta[b]; out <- theta
  for (i in seq_along(theta)[-b]) {
    if (type[i] == 6) out[i] <- theta[i] * sqrt(s2) else if (type[i] %% 2 == 0) out[i] <- theta[i] * s2
  }
  out
}
check_aimatrix <- function(a, v) {
  f <- a$fit; b <- int1(a$b); g <- f$gammas; ty <- suppressWarnings(as.integer(f$gammas.type))
  k <- length(g); V <- a$V
  if (length(V) < k * (k + 1) / 2) return(verdict(FALSE, "accepted a short aivec"))
  M <- matrix(0, k, k); M[upper.tri(M, diag = TRUE)] <- V[seq_len(k * (k + 1) / 2)]
  M[lower.tri(M)] <- t(M)[lower.tri(M)]
  th <- g; th[b] <- f$sigma2
  if (any(!is.finite(th))) return(verdict(FALSE, "accepted a non-finite parameter"))
  # The Jacobian of the map to the variance scale, by hand: a ratio times
  # sigma2, a loading times sigma, the others as they are.
  s2 <- th[b]; J <- diag(k)
  for (i in seq_len(k)[-b]) {
    if (ty[i] == 6) { J[i, i] <- sqrt(s2); J[i, b] <- th[i] / (2 * sqrt(s2)) }
    else if (ty[i] %% 2 == 0) { J[i, i] <- s2; J[i, b] <- th[i] }
  }
  W <- J %*% M %*% t(J)
  want <- c(W[upper.tri(W, diag = TRUE)], numeric(length(V) - k * (k + 1) / 2))
  ok <- close(v, want, 1e-6)
  verdict(ok, if (ok) "J V J' in R" else sprintf("off by %.3g", max(abs(v - want))))
}

check_util <- function(entry, a, v) tryCatch(switch(entry,
  ainverse = check_ainverse(a, v), sortped = check_sortped(a, v),
  spl_knots = check_spline(entry, a, v), splinek = check_spline(entry, a, v),
  tamvgram = check_vgram(a, v), us2fa = check_us2fa(a, v), smisg = check_smisg(a, v),
  aimatrix = check_aimatrix(a, v), verdict(NA, "no check")),
  error = function(e) verdict(NA, paste("check failed:", conditionMessage(e))))

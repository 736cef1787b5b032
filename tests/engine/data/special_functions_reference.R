# Reference values of R's gamma, digamma, besselI and besselK for the engine's
# special-function tests.  Regenerate from this directory with
#   Rscript special_functions_reference.R
# Writes gamma_digamma.tsv and bessel_ik.tsv (tab-separated, 17 significant digits).

fmt <- function(v) sprintf("%.17g", v)

## gamma and digamma ---------------------------------------------------------
gx <- c(1e-300, 1e-10, 1e-3, 0.1, 0.5, 0.9, 1, 1.2, 1.5, 2, 2.5, 3, 5, 7.25, 9.99, 10,
        10.01, 12.3, 20, 33.3, 34.9, 50.5, 100, 150.75, 171.5,
        -1e-10, -0.3, -0.5, -0.999, -1.5, -2.5, -3.2, -7.7, -9.5, -10.5, -12.7,
        -33.3, -50.25, -100.5, -150.3, -170.2)
dx <- c(1e-8, 1e-3, 0.1, 0.5, 1, 1.4616321449683623, 1.5, 1.99, 2, 2.01, 3.7, 9.9, 10,
        10.5, 15, 100, 1000, 4095, 4096, 1e5, 1e10,
        -1e-6, -0.25, -0.5, -0.9, -1.2, -1.5, -1.9, -2.5, -3.3, -9.7, -10.5, -15.3, -100.25)
gd <- rbind(data.frame(fn = "gamma", x = gx, value = gamma(gx)),
            data.frame(fn = "digamma", x = dx, value = digamma(dx)))
write.table(data.frame(fn = gd$fn, x = fmt(gd$x), value = fmt(gd$value)),
            "gamma_digamma.tsv", sep = "\t", row.names = FALSE, quote = FALSE)

## Bessel I and K of real order ----------------------------------------------
# Orders: the fractional parts the engine sees, each carried up to large orders
# so that the tests also check long sequences.
# Order nu = alpha + n: alpha the fractional part, n the integral part.
alphas <- c(0, 0.2, 0.5, 0.75, 0.999)
ns <- c(0, 1, 2, 5, 10, 30, 100, 300, 1000)

ix <- c(0, 1e-9, 5e-5, 1e-4, 0.03, 0.3, 1, 2.5, 7, 15.3, 30, 60, 87.9, 88,
        150, 700, 3000, 1e4)
kx <- c(1e-12, 1e-10, 2e-10, 1e-6, 0.05, 0.5, 1, 1.5, 3, 4, 4.5, 10, 25, 100, 300,
        700, 705, 1000, 1e5)

rows <- list()
for (x in ix) for (alpha in alphas) for (n in ns) for (sc in c(FALSE, TRUE)) {
  if (!sc && x > 88) next                # the I routine's unscaled range
  v <- suppressWarnings(besselI(x, alpha + n, expon.scaled = sc))
  # values the I routine sets to 0 by its underflow guards are not compared:
  # below 1e-30, and in the small-x series (x < 1e-4) a leading term
  # (x/2)^nu / Gamma(nu + 1) at most (nu + 1) 1.2e-37 / (x^2/4)
  if (!is.finite(v) || (x > 0 && v < 1e-30)) next
  nu <- alpha + n
  if (x > 0 && x < 1e-4 && n > 0 &&
      (x / 2)^nu / gamma(nu + 1) <= (nu + 1) * 1.2e-37 / (x^2 / 4)) next
  rows[[length(rows) + 1]] <- data.frame(kind = "I", x = x, alpha = alpha, n = n, scaled = as.integer(sc), value = v)
}
for (x in kx) for (alpha in alphas) for (n in ns) for (sc in c(FALSE, TRUE)) {
  if (!sc && x > 705) next               # the K routine's unscaled range
  v <- suppressWarnings(besselK(x, alpha + n, expon.scaled = sc))
  if (!is.finite(v) || v > 1e300 || v < 1e-300) next
  rows[[length(rows) + 1]] <- data.frame(kind = "K", x = x, alpha = alpha, n = n, scaled = as.integer(sc), value = v)
}
ik <- do.call(rbind, rows)
write.table(data.frame(kind = ik$kind, x = fmt(ik$x), alpha = fmt(ik$alpha), n = ik$n,
                       scaled = ik$scaled, value = fmt(ik$value)),
            "bessel_ik.tsv", sep = "\t", row.names = FALSE, quote = FALSE)

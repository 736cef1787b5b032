# Reference values of R's pf and pbeta for the engine tests of the F
# probabilities and the incomplete beta ratio (test_f_probability.cpp,
# test_incomplete_beta.cpp).  Regenerate from this directory with
#   Rscript f_probability.R
# Writes f_probability.tsv, beta_ratio.tsv and beta_helpers.tsv (17
# significant digits).

num <- function(v) ifelse(is.infinite(v), ifelse(v > 0, "Inf", "-Inf"),
                          sprintf("%.17g", v))
write_tsv <- function(d, file) {
  out <- as.data.frame(lapply(d, num))
  write.table(out, file, sep = "\t", quote = FALSE, row.names = FALSE)
}

# F distribution: both tails on the grid of degrees of freedom and statistics.
f <- expand.grid(F = c(0, 1e-8, 0.5, 1, 3, 1e4, Inf),
                 df2 = c(1, 4.2, 60, 1e5),
                 df1 = c(1, 2, 3.5, 30, 1000))[, c("df1", "df2", "F")]
f$lower <- pf(f$F, f$df1, f$df2)
f$upper <- pf(f$F, f$df1, f$df2, lower.tail = FALSE)
write_tsv(f, "f_probability.tsv")

# Incomplete beta ratio: tiny, moderate and large shape parameters, x from
# the far lower to the far upper end, both tails.
shapes <- c(1e-20, 1e-10, 1e-3, 0.1, 0.5, 1, 1.5, 5, 14.5, 16, 45, 150, 1000, 1e5)
xs <- c(1e-300, 1e-10, 1e-3, 0.05, 0.2, 0.29, 0.31, 0.5, 0.69, 0.71, 0.9, 0.999,
        1 - 1e-10)
b <- expand.grid(x = xs, b = shapes, a = shapes)[, c("a", "b", "x")]
b <- b[!(b$a < 1e-18 & b$b < 1e-18), ]   # both tiny: closed form, tested apart
# Near the mean of large shapes (asymptotic expansion for a and b large).
near_mean <- data.frame(a = c(150, 1000, 1e5, 1e5, 1000, 300),
                        b = c(1000, 150, 1000, 1e5, 1e5, 200),
                        x = c(0.13, 0.87, 0.99, 0.5005, 0.0099, 0.6))
# a below eps b with b x <= 1, b huge and moderate (the series for a small).
small_a <- data.frame(a = c(1e-20, 1e-17), b = c(1e15, 2), x = c(1e-16, 0.4))
b <- rbind(b, near_mean, small_a)
b$lower <- pbeta(b$x, b$a, b$b)
b$upper <- pbeta(b$x, b$a, b$b, lower.tail = FALSE)
write_tsv(b, "beta_ratio.tsv")

# Helpers of the ratio, one row per value: function, arguments, R's value.
helper <- function(fn, x1, x2, value) data.frame(fn = fn, x1 = x1, x2 = x2, value = value)
erfc_r <- function(x) 2 * pnorm(-x * sqrt(2))
a <- c(-0.5, -0.3, 0.2, 0.5, 0.8, 1.2, 1.5)
h <- helper("gam1", a, 0, 1 / gamma(a + 1) - 1)
a <- c(-0.2, 0.1, 0.4, 0.6, 0.9, 1.25)
h <- rbind(h, helper("gamln1", a, 0, lgamma(1 + a)))
a <- c(0.3, 0.8, 1.5, 2.25, 3.7, 9.5, 10, 50, 1e4)
h <- rbind(h, helper("gamln", a, 0, lgamma(a)))
p <- rbind(c(0.5, 3), c(0.5, 20), c(1.5, 1.7), c(1.5, 5), c(1.5, 30), c(4.5, 6),
           c(4.5, 30), c(4.5, 2000), c(20, 30), c(3, 1e6), c(1.8, 1.9))
h <- rbind(h, helper("betaln", p[, 1], p[, 2], lbeta(p[, 1], p[, 2])))
p <- rbind(c(0.5, 10), c(20, 8.5), c(3, 100))
h <- rbind(h, helper("algdiv", p[, 1], p[, 2], lgamma(p[, 2]) - lgamma(p[, 1] + p[, 2])))
a <- c(-0.5, -0.3, -1e-5, 1e-10, 0.2, 0.375, 2)
h <- rbind(h, helper("alnrel", a, 0, log1p(a)))
a <- c(-0.5, -0.3, -0.1, 0.1, 0.3, 0.5, 2)
h <- rbind(h, helper("rlog1", a, 0, a - log1p(a)))
a <- c(-40, -5, -0.1, 1e-8, 0.1, 0.5, 5)
h <- rbind(h, helper("rexp", a, 0, expm1(a)))
a <- c(-5, -2, -0.3, 0.1, 0.5, 1, 3, 4.5, 6)
h <- rbind(h, helper("erf", a, 0, 1 - erfc_r(a)))
a <- c(-6, -4.5, -1, 0.2, 0.5, 2, 4.5, 10, 30)
h <- rbind(h, helper("erfc", a, 0, erfc_r(a)))
a <- c(-1, 0.3, 2, 4.5, 10)
h <- rbind(h, helper("erfcx", a, 0, exp(a^2 + log(2) + pnorm(-a * sqrt(2), log.p = TRUE))))
a <- c(-2.5, -0.3, 1e-10, 0.7, 2, 3.5, 50)
h <- rbind(h, helper("psi", a, 0, digamma(a)))
g <- expand.grid(x = c(0.1, 0.2, 0.9, 2, 10), a = c(0.3, 0.5, 0.9))
h <- rbind(h, helper("grat1_p", g$a, g$x, pgamma(g$x, g$a)),
           helper("grat1_q", g$a, g$x, pgamma(g$x, g$a, lower.tail = FALSE)))
h[-1] <- lapply(h[-1], num)
write.table(h, "beta_helpers.tsv", sep = "\t", quote = FALSE, row.names = FALSE)

# Reference values of R's pf for the engine tests of the F distribution
# function fish_ (test_f_distribution.cpp).  Regenerate from this directory with
#   Rscript f_distribution.R
# Writes f_distribution.tsv: f, df1, df2, P(F' <= f) and the kind of
# evaluation the degrees of freedom select:
#   1 whole, at least one even (finite sum)      2 whole, both odd (arc form)
#   3 not whole, small (incomplete beta ratio)   4 large or non-whole df2 > 10
#                                                   with df1 > 2 (normal approx.)

num <- function(v) sprintf("%.17g", v)
fs <- c(1e-4, 0.05, 0.3, 0.999, 1, 1.001, 2.5, 10, 19.9)
block <- function(df, kind) {
  g <- expand.grid(f = fs, k = seq_len(nrow(df)))
  data.frame(f = g$f, df1 = df[g$k, 1], df2 = df[g$k, 2], kind = kind)
}
even <- rbind(c(2, 4), c(2, 1), c(4, 7), c(6, 2), c(10, 10), c(3, 8), c(30, 60), c(1, 12))
odd <- rbind(c(1, 1), c(1, 5), c(3, 1), c(3, 7), c(9, 3), c(29, 59), c(15, 21))
frac <- rbind(c(3.5, 4.2), c(0.5, 7), c(0.3, 0.5), c(1.7, 45.3), c(12.4, 10.1), c(2, 9.5))
approx <- rbind(c(31, 10), c(45, 60), c(10, 61), c(100, 100), c(12, 25.5), c(1000, 1e5))
d <- rbind(block(even, 1), block(odd, 2), block(frac, 3), block(approx, 4))
d$lower <- pf(d$f, d$df1, d$df2)
d <- d[, c("f", "df1", "df2", "lower", "kind")]
d[1:4] <- lapply(d[1:4], num)
write.table(d, "f_distribution.tsv", sep = "\t", quote = FALSE, row.names = FALSE)

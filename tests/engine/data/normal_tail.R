# Reference values of R's pnorm for the engine tests of the normal tail area
# alnorm_ (test_normal_tail.cpp).  Regenerate from this directory with
#   Rscript normal_tail.R
# Writes normal_tail.tsv: x, P(Z > x), P(Z < x), for |x| up to 14.66 (beyond
# it the upper tail is taken as 0), including both sides of the switch
# points 1.28 and 7.

num <- function(v) sprintf("%.17g", v)
x <- seq(0, 14.65, by = 0.05)
x <- c(x, 1.28 - 1e-9, 1.28, 1.28 + 1e-9, 7 - 1e-9, 7, 7 + 1e-9, 1.96, 14.66)
x <- sort(unique(c(-x, x)))
d <- data.frame(x = num(x), upper = num(pnorm(x, lower.tail = FALSE)),
                lower = num(pnorm(x)))
write.table(d, "normal_tail.tsv", sep = "\t", quote = FALSE, row.names = FALSE)

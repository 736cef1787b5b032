# Reference values of test_em_updates.cpp: a one-way model y = mu + u + e with
# four levels, its mixed-model equations at the variance ratio gamma, the
# REML score of gamma (sigma2 profiled), and the EM step
# (u'u / sigma2 + tr C_uu) / L.  Run: Rscript tests/engine/data/em_single_variance.R
y <- c(3.1, 4.2, 2.8, 5.0, 6.1, 5.5, 4.4, 3.9, 7.2, 6.6, 5.8)
lev <- c(1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4)
gamma <- 0.7
n <- length(y); L <- 4
X <- matrix(1, n, 1); Z <- outer(lev, 1:L, "==") * 1
C <- rbind(cbind(crossprod(X), crossprod(X, Z)), cbind(crossprod(Z, X), crossprod(Z) + diag(L) / gamma))
rhs <- c(crossprod(X, y), crossprod(Z, y))
Ci <- solve(C); sol <- drop(Ci %*% rhs)
s2 <- (sum(y^2) - sum(sol * rhs)) / (n - 1)
u <- sol[-1]; Cu <- Ci[-1, -1]
score <- -0.5 * (L / gamma - (sum(u^2) / s2 + sum(diag(Cu))) / gamma^2)
em <- (sum(u^2) / s2 + sum(diag(Cu))) / L
cat(sprintf("%.17g", c(s2, u, diag(Cu), score, em)), sep = ",\n")
# One PX-EM iteration from gamma: alpha from the 1 x 1 normal equation, then
# alpha^2 times the EM step.
us <- u / sqrt(s2)
b <- us / diag(Cu); D <- 1 / diag(Cu) - 1 / gamma; M <- us^2 + diag(Cu)
alpha <- sum(b * us) / sum(M * D)
cat(sprintf("%.17g", alpha^2 * em), sep = ",\n")

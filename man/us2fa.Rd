\name{us2fa}
\alias{us2fa}
\alias{C_us2fa}
\title{Factor-analytic approximation of an unstructured covariance matrix}
\description{
Turns an unstructured covariance matrix into the specific variances and
loadings of a factor-analytic model with \code{qr} factors, as starting
values of a factor-analytic variance structure.  Each factor is fitted as a
rank-one approximation of the current residual correlation matrix from the
logarithms of the absolute correlations (correlations below 0.001 in
absolute value count as 0.001, loadings are at most 0.99 in absolute value
on the correlation scale), then removed before the next factor is fitted.
A native routine, reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_us2fa, vcov, qr, meth)}
\special{.Call("us2fa", vcov, qr, meth, PACKAGE = "aireml")}
}
\arguments{
\item{vcov}{an \eqn{n \times n}{n x n} numeric covariance matrix; only
  its lower triangle is read; its diagonal must be positive.}
\item{qr}{the number of factors \eqn{q}, at least 1.}
\item{meth}{0: loadings on the correlation scale, and the variances
  as the first part of the result; any other value: loadings on the
  covariance scale and specific variances.}
}
\value{
A double vector of \eqn{n + nq} values: the \eqn{n} specific variances (or,
with \code{meth = 0}, the variances), then the loadings of factor 1 for
variables 1 to \eqn{n}, then those of factor 2, and so on.  \code{NULL} when
\eqn{n + nq} exceeds \eqn{n(n+1)/2} (more parameters than distinct
elements).  A non-positive diagonal ends with the R error
\dQuote{Diagonal elements must be positive.}
}
\examples{
## Equal correlations 0.5: one factor reproduces them exactly.
s <- c(2, 1.5, 1)
V <- diag(s) \%*\% (matrix(0.5, 3, 3) + diag(0.5, 3)) \%*\% diag(s)
fa <- .Call("us2fa", V, 1L, 1L, PACKAGE = "aireml")
fa                                     # psi, then loadings s * sqrt(0.5)
L <- fa[4:6]
all.equal(tcrossprod(L) + diag(fa[1:3]), V)
}

\name{aimatrix}
\alias{aimatrix}
\alias{C_aimatrix}
\title{Rescale a parameter covariance matrix from variance ratios to variances}
\description{
For a fit with variance ratios (every variance parameter \eqn{\gamma_i} a
ratio to the residual variance \eqn{\sigma^2}), turns the packed symmetric
matrix \eqn{V} reported for the parameters on the ratio scale into the
matrix of the parameters on the variance scale, \eqn{s_i = \gamma_i
\sigma^2}, by the delta method: \eqn{J V J'} with \eqn{\partial s_i /
\partial\gamma_i = \sigma^2} and \eqn{\partial s_i / \partial\sigma^2 =
\gamma_i} for a ratio, the identity for a parameter already on the variance
scale.  A native routine, reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_aimatrix, tam, aivec, locs2)}
\special{.Call("aimatrix", tam, aivec, locs2, PACKAGE = "aireml")}
}
\arguments{
\item{tam}{a list (for instance the result of \code{\link{aidata}})
  with the \eqn{k} parameter values \code{gammas} and their type codes
  \code{gammas.type} (or \code{vparameters} and \code{vparameters.type}):
  an odd code marks a variance, an even code a ratio; and \code{sigma2},
  \eqn{\sigma^2}.}
\item{aivec}{the packed lower triangle by rows of the \eqn{k \times
  k}{k x k} matrix \eqn{V}, element \eqn{(r, c)}, \eqn{c \le r}{c <= r}, at
  \eqn{r(r-1)/2 + c}.}
\item{locs2}{the position \eqn{b} of \eqn{\sigma^2} among the
  parameters (1 to \eqn{k}).}
}
\value{
A double vector as long as \code{aivec}: the packed lower triangle by rows of
\eqn{J V J'}.  Missing list elements, a short \code{aivec} or a
\code{locs2} out of range end with an R error.
}
\examples{
## A ratio gamma = 0.4 and sigma2 = 2 (position 2): V on the ratio scale.
V <- matrix(c(0.5, 0.1, 0.1, 0.2), 2)
packed <- V[upper.tri(V, diag = TRUE)]       # (1,1), (2,1), (2,2)
r <- .Call("aimatrix", list(gammas = c(0.4, 2), gammas.type = c(2L, 1L),
                            sigma2 = 2), packed, 2L, PACKAGE = "aireml")
J <- matrix(c(2, 0, 0.4, 1), 2)               # d(gamma sigma2, sigma2) / d(gamma, sigma2)
W <- J \%*\% V \%*\% t(J)
all.equal(r, W[upper.tri(W, diag = TRUE)])
}

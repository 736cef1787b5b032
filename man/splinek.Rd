\name{splinek}
\alias{splinek}
\alias{C_splinek}
\title{Knot points of a spline or other table term}
\description{
Computes, outside a fit, the knot points of a cubic smoothing spline term
(or the design points of another table term) and its number of basis
columns, as a fit builds them from the covariate.  A native routine,
reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_splinek, PARAMS)}
\special{.Call("splinek", PARAMS, PACKAGE = "aireml")}
}
\arguments{
\item{PARAMS}{a named list with the elements of the argument of
  \code{\link{spl_knots}} (\code{x}, \code{inter}, \code{splstp},
  \code{knots}, \code{nsppoints}, \code{splinescale}, \code{N}), where the
  term code in \code{inter} may also be -5 (a factor of the design points),
  -7 (orthogonal polynomials of degree \code{inter[4]}) or -13 (Legendre
  polynomials), and:
  \describe{
  \item{\code{ibv}, \code{jbv}}{the term's two index records, four integers
    each (all 0 for none; \code{ibv = c(1, s, 0, m)} takes \code{m} user
    points from \code{points[s]} on).}
  \item{\code{points}}{user-given points (optional).}
  \item{\code{silent}}{1: no console note about merged points.}
  }}
}
\value{
A named list: \code{knotpoints}, the knot points of a spline term (the
design points of the other codes), and \code{ncz}, the number of basis
columns (integer).
}
\seealso{\code{\link{spl_knots}} for the basis itself.}
\examples{
x <- c(1, 2, 4, 8, 9)
p <- list(x = x, inter = c(-3L, 0L, 0L, 0L), splstp = rep(1000, 10),
          knots = 0L, nsppoints = 11L, splinescale = 1, N = 30L,
          ibv = integer(4), jbv = integer(4), silent = 1L)
.Call("splinek", p, PACKAGE = "aireml")
## Orthogonal polynomials of degree 2: three columns.
p$inter <- c(-7L, 0L, 0L, 2L)
p$nsppoints <- 1L
.Call("splinek", p, PACKAGE = "aireml")$ncz
}

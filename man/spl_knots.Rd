\name{spl_knots}
\alias{spl_knots}
\alias{C_spl_knots}
\title{Knots, design points and basis of a cubic smoothing spline}
\description{
Computes, outside a fit, what a cubic smoothing spline term of a fit builds
from its covariate: the knot points, the design points (the distinct
covariate values, values closer than the merge tolerance merged, and
regularly spaced points between them) and the spline basis \eqn{Z} at the
knots and at the design points.  Each basis column is a natural cubic
spline in the knots.  Merged points are reported on the console.  A native
routine, reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_spl_knots, PARAMS)}
\special{.Call("spl_knots", PARAMS, PACKAGE = "aireml")}
}
\arguments{
\item{PARAMS}{a named list:
  \describe{
  \item{\code{x}}{the covariate values (\code{NA} allowed; the caller's
    vector is not changed).}
  \item{\code{inter}}{the term record, four integers: the term code -3
    (cubic smoothing spline), 0, 0, and the number of knots (0 leaves it to
    \code{knots}).}
  \item{\code{splstp}}{spline step settings: element 3 sets the merge
    tolerance, \eqn{\min(0.5, (\max x - \min x) / (2\,splstp_3))}{min(0.5,
    (max x - min x) / (2 splstp[3]))}.}
  \item{\code{knots}}{the number of knots asked for; 0 or less: every
    distinct value is a knot.}
  \item{\code{nsppoints}}{the number of regularly spaced points over the
    range of \code{x}.}
  \item{\code{splinescale}}{the scale of the covariate, 0 or less for
    \eqn{9 / (\max x - \min x)}{9 / (max x - min x)}.}
  \item{\code{N}}{the size of the work areas: at least the number of design
    points.}
  }}
}
\value{
A named list: \code{knotpoints} (the \eqn{K} knots), \code{zknots} (the
\eqn{K \times (K-2)}{K x (K - 2)} basis at the knots), \code{designpoints}
and \code{zdesign} (the basis at the design points, one row each).  Bad
arguments, or an \code{N} too small for the basis, end with an R error.
}
\seealso{\code{\link{splinek}} for the knots alone.}
\examples{
x <- c(1, 2, 2, 4, 7, 8, 10)
sp <- .Call("spl_knots", list(x = x, inter = c(-3L, 0L, 0L, 0L),
            splstp = rep(1000, 10), knots = 0L, nsppoints = 11L,
            splinescale = 1, N = 30L), PACKAGE = "aireml")
str(sp)
## The basis at the design points is the natural spline through its values
## at the knots.
f <- splinefun(sp$knotpoints, sp$zknots[, 1], method = "natural")
all.equal(sp$zdesign[, 1], f(sp$designpoints))
}

\name{tamvgram}
\alias{tamvgram}
\alias{C_tamvgram}
\title{Empirical semivariogram}
\description{
Computes empirical semivariograms of a variable \eqn{z} observed at points
\eqn{(x, y)}, for choosing and checking spatial variance models: by
direction and distance class for irregularly placed points (type 0), or by
lag in the two grid directions for points on a regular grid (types 1 and
2).  The semivariance of a class is half the mean squared difference of the
pairs in it; pairs with a missing \eqn{z} are left out.  A native routine,
reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_tamvgram, PARAMS)}
\special{.Call("tamvgram", PARAMS, PACKAGE = "aireml")}
}
\arguments{
\item{PARAMS}{a named list:
  \describe{
  \item{\code{x}, \code{y}, \code{z}}{coordinates and the variable, \code{n}
    values each; \code{z} may hold \code{NA}.}
  \item{\code{n}}{the number of points.}
  \item{\code{type}}{0 irregular points; 1 a grid, lags folded in x; 2 a
    grid, signed lags.  Grid points come in rows of constant \code{y} with
    \code{x} increasing along a row.}
  \item{\code{u}}{(type 0) the distances: the upper triangle of the
    \eqn{n \times n}{n x n} distance matrix with its diagonal, by rows (the
    lower triangle by columns, as \code{D[lower.tri(D, diag = TRUE)]}).}
  \item{\code{angle}, \code{angle.tol}}{(type 0) directions in degrees and
    the full width of each direction's window in degrees.}
  \item{\code{xlag}, \code{nlag}, \code{lag.tol}}{(type 0) width and number
    of the distance classes, and the half-width of the accepted band around
    a class midpoint \eqn{(c - 0.5)\,xlag}{(c - 0.5) xlag}.}
  \item{\code{maxdist}}{accepted and not used.}
  }}
}
\value{
A list of four vectors of equal length: for type 0 \code{angle},
\code{distance} (the mean distance of the class), \code{gamma} (the
semivariance) and \code{np} (the number of pairs), one entry per direction
and class with pairs; for the grid types \code{x}, \code{y} (the lag),
\code{gamma} and \code{np}, one entry per lag (lags without pairs have
\code{np} 0 and \code{gamma} 0).
}
\examples{
set.seed(4)
x <- runif(20, 0, 10); y <- runif(20, 0, 10)
D <- as.matrix(dist(cbind(x, y)))
vg <- .Call("tamvgram", list(x = x, y = y, z = rnorm(20) + x / 5,
            u = D[lower.tri(D, diag = TRUE)], angle = 0, angle.tol = 180,
            xlag = 2, n = 20L, nlag = 5L, type = 0L, maxdist = 0L,
            lag.tol = 1), PACKAGE = "aireml")
as.data.frame(vg)
## A 4 x 3 grid, lags folded in x.
g <- expand.grid(x = 1:4, y = 1:3)
as.data.frame(.Call("tamvgram", list(x = g$x, y = g$y, z = as.numeric(1:12),
                                     n = 12L, type = 1L), PACKAGE = "aireml"))
}

\name{smisg}
\alias{smisg}
\alias{C_smisg}
\title{Check relationship matrices for negative pivots}
\description{
Checks user relationship matrices, in the forms that a fit accepts as known
structures, before a fit: each is inverted by generalised inversion (pivot
tolerance \eqn{10^{-7}}{1e-7}), and a matrix with negative pivots is rejected
unless it was declared negative semi-definite.  A native routine, reached
through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_smisg, SG, TYP)}
\special{.Call("smisg", SG, TYP, PACKAGE = "aireml")}
}
\arguments{
\item{SG}{a named list of matrices, each one of: a data frame or a
  three-column numeric matrix of (row, column, value) triplets of the lower
  triangle, the last triplet carrying the largest row (a \eqn{3 \times 3}{3 x 3}
  matrix is read as triplets only when its column names are \code{"row"},
  \code{"column"}, \code{"value"}); a dense square matrix; or a numeric
  vector holding the lower triangle by rows.}
\item{TYP}{a character vector with one type per element of
  \code{SG} (\code{"pd"}, \code{"psd"}, \code{"nsd"}, \dots); only
  \code{"nsd"} is treated apart.}
}
\value{
An integer vector with the order of each matrix, in list order, with the
attributes \code{"negative"} and \code{"singular"}: the counts of negative
pivots and of singularities of each.  Negative pivots in a matrix typed
\code{"nsd"} give the warning \dQuote{smisg: \emph{k} negative pivots in
\emph{name}.}; in any other matrix the same text is an R error.
}
\examples{
K <- matrix(c(2, 1, 1, 2), 2)
.Call("smisg", list(K = K, P = c(1, 0.5, 1)), c("pd", "pd"), PACKAGE = "aireml")
## An indefinite matrix declared negative semi-definite: a warning.
N <- matrix(c(1, 2, 2, 1), 2)
.Call("smisg", list(N = N), "nsd", PACKAGE = "aireml")
}

\docType{package}
\name{aireml-package}
\alias{aireml}
\alias{aireml-package}
\title{aireml: sparse average-information REML}
\description{
Computational core for fitting linear mixed models by residual maximum
likelihood with the average-information algorithm on sparse mixed-model
equations.  The package offers the library's native entry points, registered
and reached through \code{.Call}; it has no modelling functions of its own:
R code outside it builds their arguments and reads the lists they return.
Each entry has its own topic: the fit \code{\link{aidata}} and its set-up
tables \code{\link{aidata_tables}}; the utilities \code{\link{ainverse}},
\code{\link{sortped}}, \code{\link{smisg}}, \code{\link{spl_knots}},
\code{\link{splinek}}, \code{\link{tamvgram}}, \code{\link{us2fa}} and
\code{\link{aimatrix}}; \code{\link{foo}} evaluates user-defined variance
structures for the fit.
}
\keyword{internal}

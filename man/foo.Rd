\name{foo}
\alias{foo}
\title{Calls a user-defined variance function}
\description{
The fit calls this before every iteration for each user-defined variance
structure: it evaluates \code{fun(order = ord, kappa = x)} in the global
environment and returns the value, a list of the variance matrix and one
derivative matrix per parameter.
}
\usage{
foo(fun, ord, x)
}
\arguments{
\item{fun}{the user's function (or its name).}
\item{ord}{the order of the structure.}
\item{x}{the current values of the structure's parameters.}
}
\value{
The value of the call: a list whose first element is the variance matrix
(\code{ord} by \code{ord}) and whose further elements are its derivatives
with respect to the parameters, one matrix each.
}
\examples{
## A correlation structure of order 3 with one parameter (AR1-like).
ar1 <- function(order, kappa) {
  d <- abs(outer(seq_len(order), seq_len(order), "-"))
  list(kappa^d, d * kappa^pmax(d - 1, 0))
}
str(foo(ar1, 3L, 0.5))
}

\name{sortped}
\alias{sortped}
\alias{C_sortped}
\title{Order a pedigree so that parents come first}
\description{
Reorders a coded pedigree so that every parent comes before its offspring,
inserts a row for every individual that occurs only as a parent, and carries
an optional fourth column (an inbreeding value or a number of generations of
selfing) along with the rows.  When the order changes, one line on the
console (a message) gives the individuals inserted and moved and the passes
taken; with \code{debug} set, every insertion and move of every pass is
written to the file \file{fort.19}.  The order is the one that \code{\link{ainverse}} needs.  A
native routine, reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_sortped, params, oldped)}
\special{.Call("sortped", params, oldped, PACKAGE = "aireml")}
}
\arguments{
\item{params}{a named list:
  \describe{
  \item{\code{levels}}{character vector: the names of all individuals; its
    length is the number of rows of the result.}
  \item{\code{col4}}{double vector, one value per row of \code{oldped}: the
    fourth column, inbreeding coefficients (0 to 1), generations of selfing
    (1 and above) or \code{NA}; absent when its first value is \eqn{-1} or
    less.  Otherwise a negative or infinite value ends with an R
    error.}
  \item{\code{fg}}{the fourth-column value of inserted individuals and of
    rows with an unknown parent whose value is \code{NA}; when not \code{NA}
    a value \eqn{v \ge 1}{v >= 1} of a row with an unknown parent is taken
    as generations of selfing and becomes \eqn{1 - 0.5^v}.  0 and above, or
    \code{NA}.}
  \item{\code{debug}}{optional integer: not 0 writes every insertion and
    move of every pass to \file{fort.19}.}
  }}
\item{oldped}{an integer matrix with three columns: the individual's
  code and the codes of parent 1 and parent 2; codes are 1-based positions
  in \code{levels}, 0 is unknown.}
}
\value{
A list of two elements: the new pedigree as an integer vector of
\code{3 * length(levels)} codes, column by column (individual, parent 1,
parent 2; 0 unknown), and the new fourth column (\code{NULL} when absent).
A pedigree whose rows and insertions do not add up to the levels, or in
which an individual is its own ancestor, ends with an R error.
}
\examples{
## The calf is listed first; its dam has no row of its own.
old <- matrix(c(3L, 1L, 2L,
                1L, 0L, 0L), ncol = 3, byrow = TRUE)
res <- .Call("sortped", list(col4 = -1, fg = 0, levels = c("sire", "dam", "calf")),
             old, PACKAGE = "aireml")
matrix(res[[1]], ncol = 3)
}

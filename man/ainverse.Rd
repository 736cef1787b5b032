\name{ainverse}
\alias{ainverse}
\alias{C_ainverse}
\title{Inverse relationship matrix of a pedigree}
\description{
Computes the inverse of the numerator relationship matrix \eqn{A} of a
pedigree by Henderson's rules, with the inbreeding coefficient of every
individual (Meuwissen and Luo) and the log-determinant of \eqn{A}.  Options
add genetic groups, sex-linked (X-chromosome) relationships, sire and
maternal-grandsire pedigrees, partial selfing, inbred lines and base
inbreeding.  A native routine, reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_ainverse, param)}
\special{.Call("ainverse", param, PACKAGE = "aireml")}
}
\arguments{
\item{param}{a named list; every element below is required, the
  scalars are read as their first value:
  \describe{
  \item{\code{nan}}{number of pedigree rows, genetic groups included.}
  \item{\code{groups}}{number of genetic groups; they are rows 1 to
    \code{groups}.}
  \item{\code{groupOffset}}{value put on the diagonal of every group row
    when positive; 0 puts a constraint on empty groups; negative leaves
    them alone.}
  \item{\code{fmode}}{above 0: \code{fgsx} holds base inbreeding (a value in
    (0, 1]) or a number of generations of selfing (a value of 1 or more).}
  \item{\code{xlink}}{1: sex-linked relationships, \code{fgsx} holds the sex
    codes (1 male, 2 female); else 0.}
  \item{\code{method}}{required, without effect on the result.}
  \item{\code{selfing}}{the selfing rate used for individuals whose second
    parent is unknown (0 none).}
  \item{\code{ibl}}{1: the individuals are inbred lines; else 0.}
  \item{\code{inBreed}}{inbreeding given to inbred lines and, in the
    ordinary model, to individuals with exactly one known parent.}
  \item{\code{mgs}}{1: the second parent column holds the maternal
    grandsire; 0: an ordinary pedigree.}
  \item{\code{debug}}{odd: one trace line on the debug unit 19.}
  \item{\code{pmat}}{integer vector of \code{2 * nan} parent codes, row by
    row: (parent 1, parent 2) of row 1, then of row 2, \dots; 0 unknown;
    every parent's row must come before its offspring's (see
    \code{\link{sortped}}); codes 1 to \code{groups} are genetic groups.}
  \item{\code{fgsx}}{double vector of \code{nan} values, read with
    \code{xlink} or \code{fmode} (see above).}
  }}
}
\value{
A double matrix with one row per non-zero cell of the lower triangle of
\eqn{A^{-1}} and three columns (row, column, value), ordered by row and,
within a row, by column with the diagonal last.  Attributes:
\code{"inbreeding"}, the inbreeding coefficient of each row (\eqn{-1} for
group rows), and \code{"logdet"}, \eqn{\log|A|}{log|A|} (natural logarithm;
with a positive \code{groupOffset} it includes
\eqn{-groups \log(groupOffset)}{-groups log(groupOffset)}).  A pedigree the
routine cannot take (a row with genetic groups whose parent 1 is unknown, an
inbred line mated with itself, a wrong sex code) ends with the R error
\dQuote{Error forming A-inverse; code = \emph{row}}.
}
\seealso{\code{\link{sortped}} to order a pedigree first.}
\examples{
## Two unrelated parents and their offspring.
param <- list(nan = 3L, groups = 0L, groupOffset = 0, fmode = 0L, xlink = 0L,
              method = 1L, selfing = 0, ibl = 0L, inBreed = 0, mgs = 0L,
              debug = 0L, pmat = c(0L, 0L,  0L, 0L,  1L, 2L),
              fgsx = numeric(3))
Ainv <- .Call("ainverse", param, PACKAGE = "aireml")
Ainv
## The dense inverse and the relationship matrix it inverts.
M <- matrix(0, 3, 3)
M[Ainv[, 1:2]] <- Ainv[, 3]
M[upper.tri(M)] <- t(M)[upper.tri(M)]
solve(M)
all.equal(attr(Ainv, "logdet"), c(determinant(solve(M))$modulus))
}

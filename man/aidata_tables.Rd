\name{aidata_tables}
\alias{aidata_tables}
\alias{C_aidata_tables}
\title{Set-up tables of a fit, for checking a model description}
\description{
Reads the first six arguments of \code{\link{aidata}} exactly as a fit does
(control options, model frame, model terms, known relationship matrices,
variance structures and their constraints, one evaluation of user-defined
structures), runs no iteration, and returns the tables the engine would
receive.  It is meant for checking and debugging the R code that builds the
arguments: input errors give the same R errors as the fit.  A native
routine, reached through \code{.Call}.
}
\usage{
\special{.Call(aireml:::C_aidata_tables, model_frame, tamInter, ginverse,
      Rparam, Gparam, aiOptions)}
\special{.Call("aidata_tables", model_frame, tamInter, ginverse, Rparam,
      Gparam, aiOptions, PACKAGE = "aireml")}
}
\arguments{
\item{model_frame, tamInter, ginverse, Rparam,
  Gparam, aiOptions}{as for \code{\link{aidata}}.}
}
\value{
A named list.  The known-matrix tables: \code{nainv}, \code{nan},
\code{locwts} (0-based position of the record weights in \code{ainv}),
\code{locainv} (five integers per known matrix: order, storage type, start
in \code{ainv}, start in \code{llainv}, count for the log-determinant),
\code{ainv_src}, \code{ainv_trm}, \code{llainv}, \code{ainv},
\code{mefTerms}, \code{mpev}, \code{markers}.  The variance structures:
\code{nstruc}, \code{nspat}, \code{nsect}, \code{ngamma}, \code{nfrstg},
\code{gammas} (initial values), \code{gnames}, \code{snames},
\code{tgamma} (type codes), \code{gmcstr} and \code{rgmstr} (constraint
codes), \code{struc} (16 integers per structure), \code{tyfact},
\code{nrsect}, \code{gequal}, \code{gmcon}, \code{ngmcon},
\code{vcm_rows}.  Also \code{inter} (the term records) and \code{kenwrd}
(the denominator-df method that the fit would use).
}
\examples{
## The builder and data of the first example of aidata.
example("aidata", package = "aireml", echo = FALSE)
a <- lmm_args(d, "y", covariates = "x", random = "B")
tab <- do.call(.Call, c(list("aidata_tables"), unname(a[1:6]), PACKAGE = "aireml"))
tab[c("ngamma", "gnames", "gammas", "tgamma", "gmcstr")]
}

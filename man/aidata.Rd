\name{aidata}
\alias{aidata}
\alias{C_aidata}
\title{Fit a linear or generalized linear mixed model by AI-REML}
\description{
The fit entry of the library: estimates the variance parameters of a linear
mixed model by residual maximum likelihood (REML) with the average-information
(AI) algorithm on sparse mixed-model equations, or of a generalized linear
mixed model through working variates and weights, and returns every result
of the fit in one named list.  It is a native routine, reached through
\code{.Call}; the seven arguments are built by R code outside the package
(see the example for a complete small set).
}
\section{Usage}{
\preformatted{.Call(aireml:::C_aidata, model_frame, tamInter, ginverse,
      Rparam, Gparam, aiOptions, aiPredict)
.Call("aidata", model_frame, tamInter, ginverse, Rparam, Gparam,
      aiOptions, aiPredict, PACKAGE = "aireml")}
}
\section{Arguments}{
\describe{
\item{\code{model_frame}}{the data: a data frame whose columns are integer
  (factors give their level codes) or double vectors, missing values as
  \code{NA}, with these attributes: \code{traits} (a list with \code{lhs},
  the response names; \code{family}; \code{mvar.method}, \code{"ISMV"} for
  several traits; \code{thrlevels}, the thresholds of an ordinal response);
  \code{Response.col}, \code{Offset.col}, \code{Weights.col} (1-based column
  numbers, \code{NA} for none); \code{family} (per trait a list with
  \code{id}, \code{link}, \code{dispersion}, \code{phi} and \code{total});
  \code{dpmv} (the missing-value code, \code{-1e-37}); \code{keep} (one
  value per record, above 0 for a record that the fit uses), \code{rkeep}
  (the 1-based record numbers of the kept records) and \code{mvUnits} (units
  whose records are all missing, or 0); \code{model.terms} (the variance
  terms: \code{mixed} and \code{residual}, each with \code{Vars});
  \code{Subset}, \code{Combine}, \code{Contr}; \code{vcc} (equality links
  among variance parameters, columns \code{eq} and \code{scale}) and
  \code{vcm} (a linear constraint matrix); \code{mbf.env} (an environment
  holding \code{mbfAttr} and \code{mbFrames}); optionally \code{points.env}
  (an environment holding \code{points}, \code{IBV}, \code{JBV}).}
\item{\code{tamInter}}{the model terms: \code{varLevels}, \code{flev},
  \code{neword} (the terms in equation order, named \code{"fixed"} and
  \code{"random"}), \code{neword.ne12}, \code{neq}, \code{neqd},
  \code{submod}, \code{inter} (four integers per model factor: term code and
  three code-dependent words, for a plain factor or covariate its 0-based
  data column in the third word), \code{nlev}, \code{submds},
  \code{faconst}, \code{facnam}, \code{str.group}, \code{CfacNum}, the dense
  fixed-term counts and lists in \code{aov} (\code{nfactd},
  \code{nfactdsub}, \code{factd}, \code{factdsub}, \code{whichTrm}),
  \code{equations} (\code{hidden}, \code{fixed}, \code{random},
  \code{sparse}, \code{dense}: first equation and count per term) and
  \code{last} (terms whose equations are ordered last).  Equation 1 is the
  response.}
\item{\code{ginverse}}{the known relationship matrices: a list with
  \code{obj} (the matrices, dense, as (row, column, value) triplets in a
  three-column matrix or data frame, or as packed lower triangles by rows),
  \code{info} (per matrix \code{inverse}, \code{singG} such as \code{"pd"},
  \code{"psd"} or \code{"nd"}, \code{rowNames}, \code{logdet},
  \code{geneticGroups}) and \code{mef} (the marker-effect request).}
\item{\code{Rparam}, \code{Gparam}}{the residual and the random-term
  variance parameters: per section or term a list of structures, each with
  its code record \code{struc} (16 integers: order, number of parameters,
  class, \dots), \code{initial} (named initial values), \code{con}
  (constraint letters, e.g. \code{"P"} positive, \code{"U"} unconstrained,
  \code{"F"} fixed), \code{tgamma} (type codes: 1 a variance, 2 a ratio to
  the residual variance, \dots), \code{model}, and for the section variance
  \code{size}.}
\item{\code{aiOptions}}{the control list; every key is required:
  \code{maxit}, \code{extra}, \code{knots}, \code{nsppoints}, \code{aom},
  \code{debug}, \code{trace}, \code{step.size}, \code{spline.scale},
  \code{workspace} and \code{pworkspace} (sizes in 8-byte words),
  \code{design}, \code{denDF}, \code{ssType}, \code{kenadj}, \code{aodev},
  \code{Ftest}, \code{ai.loadings}, \code{ai.penalty}, \code{ai.sing},
  \code{Cfixed}, \code{fixgammas}, \code{glmminloop}, \code{oscillate},
  \code{spline.step} (a list with \code{spl}, \code{dev}, \code{pol}),
  \code{fail} (\code{"soft"} or \code{"hard"}), \code{eqorder}, \code{pxem},
  \code{tol} (two integers), \code{threads}, \code{ai.scale},
  \code{score}.  One key is optional: \code{ghq =
  list(factor = "<term>", points = k)} fits a binomial or Poisson model
  whose only random term is a random intercept with one variance by
  adaptive Gauss-Hermite quadrature of \code{k} points (1 to 25; 1 is the
  Laplace approximation) over that term, by maximum likelihood: after the
  PQL fit the fixed effects and the standard deviation of the group effect
  are taken to the maximum of the quadrature log-likelihood by Newton
  steps; \code{coefficients} then hold the fixed effects and the
  conditional modes of the group effects, \code{vcoeff} their variances,
  \code{gammas} the group variance and \code{loglik} the quadrature
  log-likelihood.  Absent or \code{NULL}, the default, leaves it off.}
\item{\code{aiPredict}}{the prediction request: \code{npred},
  \code{nfinmd}, \code{lnpvec}, \code{lpwts}, \code{lenPrdvals},
  \code{pvcol}, \code{lenVpvals}, \code{nptabl} (16 integers per prediction
  statement), \code{npfact} (8 integers per factor, one block for the
  factors and one per statement), \code{ivals}, \code{pvals};
  \code{npred = 0} asks for no predictions.}
}
}
\value{
A list of 34 components, in this order:
\item{gammas}{the variance parameters after the last update, named.}
\item{gammas.type, gammas.con}{their type codes (1 a variance, 2 a ratio to
  the residual variance, \dots) and constraint codes (e.g. 1 positive,
  3 unconstrained, 4 fixed).}
\item{score}{the REML scores of the parameters (option \code{score}), else
  \code{NULL}.}
\item{loglik}{the REML log-likelihood of the last iteration, natural
  logarithm, see Details.}
\item{coefficients}{the solutions of the mixed-model equations, one row per
  equation (row 1 the response), column \code{"bu"}; with option \code{aom}
  also \code{"ginvU"} and \code{"stdCondBlup"}.}
\item{vcoeff}{variances of the solutions (prediction error variances of the
  random effects).}
\item{residuals}{residuals, one row per record and trait (\code{NA} for records
  the fit did not use); with \code{aom} also the outlier statistics
  \code{"rinvE"} and \code{"stdCondRes"}.}
\item{linear.predictors, hat}{response minus residual, and hat values, per
  record.}
\item{sigma2}{the residual variance: estimated from the residual sum of
  squares when the other parameters are ratios, else 1 (or the fixed
  value).}
\item{deviance}{the deviance of a generalized model.}
\item{nedf}{the residual degrees of freedom: records used less the rank of
  the fixed-effects design.}
\item{ai}{the AI matrix, packed lower triangle by rows.}
\item{nwv, noeff, nsing, yssqu}{number of variance parameters in the AI
  matrix; effects per term; singularities; sums of squares per term.}
\item{Cfixed, Csparse}{the dense block of the inverse coefficient matrix
  (option \code{Cfixed}) and requested sparse elements of it.}
\item{appstvar, aov}{the approximate stratum variance table and the Wald F
  table (columns \code{id}, \code{df}, \code{denDF}, \code{Finc},
  \code{Fcon}, \code{M}, \code{Fprob}).}
\item{prdvals, vpvmat, avsed}{predicted values with standard errors, their
  variance matrix and average standard errors of differences.}
\item{ifault, converge}{the engine's fault code (0 none) and 1 when the
  log-likelihood converged.}
\item{trace}{the iteration trace: per iteration \code{LogLik}, \code{Sigma2},
  \code{DF}, \code{stepsz} and the parameters.}
\item{errtxt}{\code{NULL}.}
\item{det}{the log-determinant of the absorbed equations.}
\item{gammas.pc}{the change of each parameter in the last step, in percent.}
\item{meff}{marker effects, or \code{NULL}.}
\item{aodev}{deviances of the analysis of deviance (option \code{aodev}).}
\item{design}{the design rows (option \code{design}), a (row, column,
  value) matrix, or \code{NULL}.}
}
\details{
\code{loglik} is the REML log-likelihood without its constant: with
\eqn{V} the variance matrix of the data, \eqn{X} the fixed-effects design
and \eqn{P = V^{-1} - V^{-1}X(X'V^{-1}X)^{-1}X'V^{-1}},
\deqn{loglik = -\frac{1}{2}\left(\log|V| + \log|X'V^{-1}X| + y'Py\right),}{
loglik = -0.5 (log|V| + log|X'V^-1 X| + y'Py),}
computed from the sparse equations as
\eqn{-\frac{1}{2}(\log|R| + \log|G| + \log|C| + y'Py)}{-0.5 (log|R| + log|G| + log|C| + y'Py)}
(\eqn{C} the coefficient matrix of the mixed-model equations).  The term
\eqn{-\frac{1}{2}\,nedf\,\log(2\pi)}{-0.5 nedf log(2 pi)} is left out, so
\code{loglik - 0.5 * nedf * log(2 * pi)} is the REML log-likelihood that
other software commonly reports (for instance \code{logLik} of a REML fit of
\pkg{lme4}).  When the variance parameters are ratios to the residual
variance, \code{sigma2} is the residual sum of squares divided by
\code{nedf} and the expression is evaluated at that value.  It is the value
at the parameters with which the last iteration started; \code{-1e37} when
no iteration completed.

A fit that does not converge still returns the whole list, after the
warning \dQuote{Log-likelihood not converged}.  Input errors end the call
with an R error; engine faults become an R error or a warning according to
\code{fail}.

Memory: after a fit the package holds part of the memory it wrote, for the
next fit of a model of about the same size (on Linux): at most 1 GB, or a
sixteenth of the machine's memory where that is less.  The system may take
it back whenever it runs short; what the next fit does not use is freed at
the end of that fit's iterations, and everything held is freed when the
package is unloaded.
}
\seealso{
\code{\link{aidata_tables}} for the set-up tables of the same arguments,
\code{\link{foo}} for user-defined variance structures,
\code{\link{aimatrix}} to rescale the AI matrix.
}
\examples{
## A one-way random model y ~ 1 + random(B): 12 records in 4 groups.
set.seed(1)
B <- factor(rep(paste0("b", 1:4), each = 3))
y <- round(10 + rnorm(4)[B] + rnorm(12), 3)
n <- length(y)
df <- data.frame(y = y, B = B)
## Model factors: 1 the response, 2 the intercept, 3 B; a term record is
## (code, word 2, 0-based data column, word 4); code -8 is the intercept.
facnam <- c("y", "(Intercept)", "B")
struc <- function(order) c(order = order, npar = 0L, class = 0L, integer(13))
tamInter <- list(
  varLevels = list(y = "y", "(Intercept)" = "(Intercept)", B = levels(B)),
  flev = c(1L, 1L, 4L), neword = c(fixed = 2L, random = 3L), neword.ne12 = 2:3,
  neq = 6L, neqd = 2L, submod = 0L,
  inter = c(0L, 0L, 0L, 0L,  -8L, 0L, 0L, 0L,  0L, 0L, 1L, 0L),
  nlev = c(1L, 0L, 1L), submds = integer(2), faconst = numeric(3),
  facnam = facnam, str.group = character(3), CfacNum = 0L,
  aov = list(nfactd = 1L, nfactdsub = 1L, factd = 1L, factdsub = 1L,
             whichTrm = c(1L, 0L)),
  equations = list(hidden = list(),
    fixed = matrix(c(2L, 1L), 1, dimnames = list("(Intercept)", NULL)),
    random = matrix(c(3L, 4L), 1, dimnames = list("B", NULL)),
    sparse = matrix(integer(0), 0, 2), dense = matrix(integer(0), 0, 2)),
  last = setNames(list(), character(0)))
vars <- function(f, order, lv)
  list(Fun = "id", Struc = unname(struc(order)), FacNam = f, Coords = NULL,
       Call = call("id", as.name(f)), Lvls = lv)
mbf <- new.env()
assign("mbfAttr", list(), envir = mbf)
assign("mbFrames", list(), envir = mbf)
attr(df, "traits") <- list(lhs = "y", family = "gaussian", mvar.method = "",
                           thrlevels = 0L)
attr(df, "Response.col") <- 1L
attr(df, "Offset.col") <- NA_integer_
attr(df, "Weights.col") <- NA_integer_
attr(df, "family") <- list(list(id = 1L, link = 1L, dispersion = NA_real_,
                                phi = 1, total = character(0)))
attr(df, "dpmv") <- -1e-37
attr(df, "keep") <- rep(1L, n)
attr(df, "rkeep") <- seq_len(n)
attr(df, "mvUnits") <- 0L
attr(df, "model.terms") <- list(
  mixed = list(Vars = list(B = vars("B", 4L, levels(B)))),
  residual = list(Vars = list(units = vars("units", n, "units"))))
attr(df, "Subset") <- list()
attr(df, "Combine") <- list()
attr(df, "Contr") <- list()
attr(df, "vcc") <- matrix(NA_real_, 1, 2, dimnames = list("", c("eq", "scale")))
attr(df, "vcm") <- matrix(0, 1, 1)
attr(df, "mbf.env") <- mbf
ginverse <- list(obj = list(), info = list(), mef = list())
## Residual: n independent units with variance R (estimated); B: a scaled
## identity whose parameter is a ratio to R.
Rparam <- list(R = list(
  variance = list(model = "idv", initial = c(R = 1), con = "P", tgamma = 1L,
                  size = n),
  units = list(struc = struc(n), initial = numeric(0), con = character(0),
               tgamma = integer(0), model = "id")))
Gparam <- list(B = list(variance = list(model = "idv", initial = c(B = 0.1),
                                        con = "P", tgamma = 2L, size = 4L)))
aiOptions <- list(maxit = 20L, extra = 0L, knots = 50L, nsppoints = 21L,
  aom = 0L, debug = 0L, trace = 0L, step.size = 0.316, spline.scale = 1,
  workspace = 1e6, pworkspace = 1e5, design = 0L, denDF = 0L, ssType = 0L,
  kenadj = 0L, aodev = 0L, Ftest = 0L, ai.loadings = 0L, ai.penalty = 0L,
  ai.sing = 0L, Cfixed = 0L, fixgammas = 0L, glmminloop = 1L, oscillate = 0L,
  spline.step = list(spl = 0, dev = 0, pol = 0), fail = "hard", eqorder = 3L,
  pxem = 0L, tol = c(0L, 0L), threads = 1L, ai.scale = 0L, score = 0L)
aiPredict <- list(npred = 0L, nfinmd = 0L, lnpvec = 0L, lpwts = 0L,
  lenPrdvals = 0L, pvcol = 0L, lenVpvals = 0L, nptabl = integer(16),
  npfact = integer(8), ivals = integer(1), pvals = numeric(1))

fit <- .Call("aidata", df, tamInter, ginverse, Rparam, Gparam, aiOptions,
             aiPredict, PACKAGE = "aireml")
fit[c("gammas", "loglik", "sigma2", "nedf", "converge")]

## loglik against the dense REML formula at the estimates.
Z <- model.matrix(~ B - 1)
X <- matrix(1, n)
V <- fit$sigma2 * (fit$gammas[["B"]] * tcrossprod(Z) + diag(n))
Vi <- solve(V)
XVX <- crossprod(X, Vi \%*\% X)
P <- Vi - Vi \%*\% X \%*\% solve(XVX, crossprod(X, Vi))
ll <- -0.5 * c(determinant(V)$modulus + determinant(XVX)$modulus +
               crossprod(y, P \%*\% y))
all.equal(fit$loglik, ll)
## With the constant: the usual REML log-likelihood.
fit$loglik - 0.5 * fit$nedf * log(2 * pi)
}
